// Where a converted .vdb puts each cell, as a reader that knows nothing of ours sees it:
// kvrgen writes a plume frame, the real kvrconvert turns it into OpenVDB, and the
// OpenVDB module of Debian's python3 lists every active voxel of a few grids. Container
// cell (x, y, z) must be VDB voxel (x, z, Nmax.y - 1 - y), with the velocity components
// kept as the simulation's own (VelocitiesZ the vertical one). The plume leans and
// drifts, so a swapped or unmirrored axis moves values onto cells that hold others.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>

#include <Imath/half.h>

#include "core/CacheRecords.h"
#include "core/FieldIds.h"
#include "core/SmokeDynamicsMem.h"
#include "platform/WideString.h"
#include "support/RunProgram.h"

namespace fs = std::filesystem;

namespace KVR_UNITY_ID {

const std::string kConverter = KVRCONVERT_PATH;
const std::string kGenerator = std::string(KVR_TOOLS_DIR) + "/kvrgen";

struct Grid {
    const char* name;
    FieldId field;
};

// The grids compared; each must hold some values above the writer's threshold.
const Grid kGrids[] = {{"Smoke", FIELD_OUT_SMOKE},
                       {"Temperature", FIELD_OUT_TEMPERATURE},
                       {"FireFuel", FIELD_OUT_FIRE},
                       {"VelocitiesY", FIELD_OUT_VELOCITY_Y},
                       {"VelocitiesZ", FIELD_OUT_VELOCITY_Z}};

class TempFolder {
public:
    TempFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "kvr-vdbaxes-XXXXXX").string();
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempFolder()
    {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

using Voxel = std::tuple<int, int, int>;

/// Every active voxel of the named grids, tiles spread into their voxels.
std::map<std::string, std::map<Voxel, double>> ReadActiveVoxels(const std::string& path, std::string* error)
{
    std::ostringstream script;
    script << "import pyopenvdb as vdb\n"
           << "for name in (";
    for (const Grid& g : kGrids) script << "'" << g.name << "', ";
    script << "):\n"
           << "    for item in vdb.read('" << path << "', name).citerOnValues():\n"
           << "        (x0, y0, z0), (x1, y1, z1) = item['min'], item['max']\n"
           << "        for x in range(x0, x1 + 1):\n"
           << "            for y in range(y0, y1 + 1):\n"
           << "                for z in range(z0, z1 + 1):\n"
           << "                    print(name, x, y, z, repr(item['value']))\n";
    const RunResult r = RunProgram("/usr/bin/python3", {"-c", script.str()});
    std::map<std::string, std::map<Voxel, double>> voxels;
    if (r.exitCode != 0) {
        *error = "python3 exited with " + std::to_string(r.exitCode) + ": " + r.err;
        return voxels;
    }
    std::istringstream lines(r.out);
    std::string name;
    int x, y, z;
    double value;
    while (lines >> name >> x >> y >> z >> value) voxels[name][{x, y, z}] = value;
    return voxels;
}

TEST(ConvertVdbAxesEndToEnd, ContainerCellXYZIsVoxelXZMirroredY)
{
    const TempFolder dir;
    const RunResult gen = RunProgram(kGenerator, {"--out", dir / "plume_.kvc", "--frames", "9", "9", "--size", "16"});
    ASSERT_EQ(gen.exitCode, 0) << gen.out << gen.err;
    const std::string kvc = dir / "plume_0009.kvc";
    const std::string vdb = dir / "plume_0009.vdb";
    const RunResult conv = RunProgram(kConverter, {"-i", kvc, "-o", vdb});
    ASSERT_EQ(conv.exitCode, 0) << conv.out << conv.err;

    auto source = std::make_unique<SmokeDynamicsMem>();
    vfFrameIOInfo info;
    ASSERT_EQ(source->LoadOutput(WidenBytes(kvc).c_str(), &info, 0, 0xFFFFF, 0), 1);
    const SmokeDynamicsMem& a = *source;
    int n[3], n0[3];
    for (int ax = 0; ax < 3; ++ax) {
        n[ax] = a.gridCells[ax].N;
        n0[ax] = a.gridCells[ax].N0;
    }
    const int nmaxY = a.gridCells[1].Nmax;
    // The adaptive grid sits away from the container's corner, so N0 takes part.
    ASSERT_TRUE(n0[0] > 0 || n0[1] > 0 || n0[2] > 0) << "the frame's grid starts at the container's corner";

    std::string error;
    const auto voxels = ReadActiveVoxels(vdb, &error);
    ASSERT_TRUE(error.empty()) << error;

    for (const Grid& g : kGrids) {
        SCOPED_TRACE(g.name);
        const float* v = static_cast<const float*>(a.fieldData[g.field]);
        ASSERT_NE(v, nullptr);
        auto local = [&](int x, int y, int z) { return (int64_t{x} * n[1] + y) * n[2] + z; };
        auto found = voxels.find(g.name);
        ASSERT_NE(found, voxels.end()) << "no active voxel in the grid";
        const std::map<Voxel, double>& grid = found->second;

        // Every active voxel comes from an inner cell holding its value.
        int bad = 0;
        for (const auto& [voxel, value] : grid) {
            const auto [X, Y, Z] = voxel;
            const int x = X - n0[0], y = nmaxY - 1 - Z - n0[1], z = Y - n0[2];
            const bool inner = x >= 1 && y >= 1 && z >= 1 && x <= n[0] - 2 && y <= n[1] - 2 && z <= n[2] - 2;
            if (!inner) {
                if (++bad <= 3) ADD_FAILURE() << "voxel " << X << "," << Y << "," << Z << " lies outside the grid";
                continue;
            }
            const float want = static_cast<float>(Imath::half(v[local(x, y, z)]));
            if (std::fabs(value - want) > 1e-4 + 1e-6 * std::fabs(want) && ++bad <= 3)
                ADD_FAILURE() << "voxel " << X << "," << Y << "," << Z << " holds " << value << ", cell "
                              << n0[0] + x << "," << n0[1] + y << "," << n0[2] + z << " holds " << want;
        }
        // Every inner cell well above the threshold is there.
        int expected = 0;
        for (int x = 1; x + 1 < n[0]; ++x)
            for (int y = 1; y + 1 < n[1]; ++y)
                for (int z = 1; z + 1 < n[2]; ++z) {
                    if (std::fabs(v[local(x, y, z)]) < 1e-3f) continue;
                    ++expected;
                    const Voxel at{n0[0] + x, n0[2] + z, nmaxY - 1 - (n0[1] + y)};
                    if (grid.count(at) == 0 && ++bad <= 6)
                        ADD_FAILURE() << "cell " << n0[0] + x << "," << n0[1] + y << "," << n0[2] + z
                                      << " is missing from the file";
                }
        EXPECT_EQ(bad, 0);
        EXPECT_GT(expected, 0) << "the frame holds nothing to compare";
    }
}

}  // namespace KVR_UNITY_ID
