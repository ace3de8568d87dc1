// Every conversion between the three cache formats through the real kvrconvert, on
// series written by the real kvrgen: each output frame read back by the object must
// hold the input frame within the precision of the target format. A row per source and
// target format, for a plume frame, a flags-only frame and an empty frame.
//
// What a format keeps: KVC and Field3D quantise each channel to 16 bits of its largest
// magnitude and keep the flags; OpenVDB keeps the inner block (the outermost cell layer
// is dropped), values of at least 1e-4 as halves, and no flags (a reader sees zeros).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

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

/// The formats, by extension. A format whose writer is not in this build is skipped.
const char* const kFormats[] = {"kvc", "f3d", "vdb"};

enum class Kind { Plume, FlagsOnly, Empty };

const char* KindName(Kind k) { return k == Kind::Plume ? "plume" : k == Kind::FlagsOnly ? "flags" : "empty"; }

struct Row {
    std::string from, to;
    Kind kind;
};

std::string RowName(const ::testing::TestParamInfo<Row>& info)
{
    return info.param.from + "_to_" + info.param.to + "_" + KindName(info.param.kind);
}

std::vector<Row> AllRows()
{
    std::vector<Row> rows;
    for (Kind k : {Kind::Plume, Kind::FlagsOnly, Kind::Empty})
        for (const char* from : kFormats)
            for (const char* to : kFormats) rows.push_back({from, to, k});
    return rows;
}

/// A folder shared by the whole suite.
class SuiteDir {
public:
    SuiteDir()
    {
        std::string pattern = (fs::temp_directory_path() / "kvr-formats-XXXXXX").string();
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~SuiteDir()
    {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

/// A frame read back by the object; marking the empty voxels as the converter does
/// when asked.
struct Frame {
    std::unique_ptr<SmokeDynamicsMem> o = std::make_unique<SmokeDynamicsMem>();
    int result = 0;
    Frame(const std::string& path, int selector)
    {
        vfFrameIOInfo info;
        result = o->LoadOutput(WidenBytes(path).c_str(), &info, selector, 0xFFFFF, 0);
    }
    const float* F(FieldId id) const { return static_cast<const float*>(o->fieldData[id]); }
    const uint16_t* U(FieldId id) const { return static_cast<const uint16_t*>(o->fieldData[id]); }
};

const FieldId kFloatFields[] = {FIELD_OUT_SMOKE,      FIELD_OUT_TEMPERATURE, FIELD_OUT_FIRE,
                                FIELD_OUT_OXYGEN,     FIELD_OUT_VELOCITY_X,  FIELD_OUT_VELOCITY_Y,
                                FIELD_OUT_VELOCITY_Z, FIELD_OUT_TEXTURE_X,   FIELD_OUT_TEXTURE_Y,
                                FIELD_OUT_TEXTURE_Z,  FIELD_OUT_TEXTURE_BX,  FIELD_OUT_TEXTURE_BY,
                                FIELD_OUT_TEXTURE_BZ};

float MaxAbs(const float* v, int64_t n)
{
    float m = 0.0f;
    for (int64_t i = 0; i < n; ++i) m = std::max(m, std::fabs(v[i]));
    return m;
}

/// Converts with the real program; the exit code and what it printed.
RunResult Convert(const std::string& in, const std::string& out, const std::vector<std::string>& extra = {})
{
    std::vector<std::string> args = {"-i", in, "-o", out};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunProgram(kConverter, args);
}

const std::vector<std::string> kExcludeAll = {"-x", "smoke", "-x", "fire", "-x", "temp", "-x", "col",
                                              "-x", "oxy",   "-x", "tex",  "-x", "vel"};

class ConvertFormatsEndToEnd : public ::testing::TestWithParam<Row> {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new SuiteDir;
        // A format is available when kvrgen can write a frame in it.
        for (const char* ext : kFormats) {
            const std::string base = *dir_ / (std::string("gen_") + ext + "_." + ext);
            const RunResult r = RunProgram(kGenerator, {"--out", base, "--frames", "3", "3", "--size", "16"});
            available_[ext] = r.exitCode == 0;
            log_[ext] = r.out + r.err;
        }
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }

    /// The input frame of a row in its source format.
    std::string MakeInput(const Row& row)
    {
        const std::string plume = *dir_ / ("gen_" + row.from + "_0003." + row.from);
        if (row.kind == Kind::Plume) return plume;
        const std::string path = *dir_ / (std::string(KindName(row.kind)) + "_" + row.to + "_in." + row.from);
        if (row.kind == Kind::FlagsOnly) {
            const RunResult r = Convert(plume, path, kExcludeAll);
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            return path;
        }
        // Empty: every channel present and zero, no flags set.
        Frame f(plume, 0);
        EXPECT_EQ(f.result, 1);
        for (int id = 0; id < kFieldCount; ++id)
            if (f.o->fieldData[id]) std::fill_n(static_cast<uint8_t*>(f.o->fieldData[id]),
                                                f.o->cellCount * static_cast<int64_t>(FieldElementSize(id)), 0);
        vfFrameIOInfo info;
        EXPECT_EQ(f.o->SaveOutput(WidenBytes(path).c_str(), 0xFFFFF, &info, 2), 1);
        return path;
    }

    static SuiteDir* dir_;
    static std::map<std::string, bool> available_;
    static std::map<std::string, std::string> log_;
};

SuiteDir* ConvertFormatsEndToEnd::dir_ = nullptr;
std::map<std::string, bool> ConvertFormatsEndToEnd::available_;
std::map<std::string, std::string> ConvertFormatsEndToEnd::log_;

TEST_P(ConvertFormatsEndToEnd, KeepsEveryChannelWithinTheTargetsPrecision)
{
    const Row row = GetParam();
    for (const std::string& ext : {row.from, row.to})
        if (!available_[ext]) GTEST_SKIP() << ext << " is not in this build: " << log_[ext];
    ASSERT_TRUE(available_["kvc"]) << log_["kvc"];

    const std::string in = MakeInput(row);
    const std::string out = *dir_ / (std::string("out_") + row.from + "_" + KindName(row.kind) + "." + row.to);
    const RunResult r = Convert(in, out);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

    const Frame source(in, 0);
    const Frame marked(in, 0xFFFFF);  // the flags the converter saved (native targets)
    const Frame result(out, 0);
    ASSERT_EQ(source.result, 1);
    ASSERT_EQ(result.result, 1);
    const SmokeDynamicsMem& a = *source.o;
    const SmokeDynamicsMem& b = *result.o;
    for (int ax = 0; ax < 3; ++ax) {
        ASSERT_EQ(b.gridCells[ax].N, a.gridCells[ax].N) << ax;
        EXPECT_EQ(b.gridCells[ax].N0, a.gridCells[ax].N0) << ax;
        EXPECT_EQ(b.gridCells[ax].Nmax, a.gridCells[ax].Nmax) << ax;
        EXPECT_EQ(b.gridAxis[ax].Lmax, a.gridAxis[ax].Lmax) << ax;
    }
    EXPECT_EQ(b.voxelSize, a.voxelSize);
    EXPECT_EQ(b.adaptive, a.adaptive);
    EXPECT_EQ(b.frame, a.frame);
    ASSERT_EQ(b.bridges.size(), a.bridges.size());
    for (size_t i = 0; i < a.bridges.size(); ++i) {
        EXPECT_EQ(b.bridges[i]->axis, a.bridges[i]->axis);
        EXPECT_EQ(b.bridges[i]->inverted, a.bridges[i]->inverted);
        EXPECT_EQ(b.bridges[i]->PMax[2], a.bridges[i]->PMax[2]);
    }

    const bool toVdb = row.to == "vdb";
    const int n[3] = {a.Nx(), a.Ny(), a.Nz()};
    auto inner = [&](int x, int y, int z) {
        return x >= 1 && y >= 1 && z >= 1 && x <= n[0] - 2 && y <= n[1] - 2 && z <= n[2] - 2;
    };
    int channelsCompared = 0;
    for (FieldId id : kFloatFields) {
        const float* va = source.F(id);
        const float* vb = result.F(id);
        if (row.kind == Kind::FlagsOnly) {
            EXPECT_EQ(vb, nullptr) << "field " << id;
            continue;
        }
        if (va == nullptr) {
            // A channel that is zero everywhere may be left out (KVC drops it); then the
            // output holds nothing or zeros.
            ASSERT_EQ(row.kind, Kind::Empty) << "field " << id;
            if (vb) { EXPECT_EQ(MaxAbs(vb, b.cellCount), 0.0f) << "field " << id; }
            continue;
        }
        if (vb == nullptr && row.kind == Kind::Empty) {
            EXPECT_EQ(MaxAbs(va, a.cellCount), 0.0f) << "field " << id;
            continue;
        }
        ASSERT_NE(vb, nullptr) << "field " << id;
        ++channelsCompared;
        // KVC and Field3D quantise the three velocity components with one scale.
        float largest = MaxAbs(va, a.cellCount);
        if (id >= FIELD_OUT_VELOCITY_X && id <= FIELD_OUT_VELOCITY_Z)
            for (int c = 0; c < 3; ++c)
                largest = std::max(largest, MaxAbs(source.F(static_cast<FieldId>(FIELD_OUT_VELOCITY_X + c)), a.cellCount));
        const float step = largest / (id == FIELD_OUT_SMOKE ? 65534.0f : 32766.0f);
        int bad = 0;
        for (int x = 0; x < n[0]; ++x)
            for (int y = 0; y < n[1]; ++y)
                for (int z = 0; z < n[2]; ++z) {
                    const int64_t i = (int64_t{x} * n[1] + y) * n[2] + z;
                    float want = va[i], tolerance = 1.01f * step;
                    if (toVdb) {
                        want = inner(x, y, z) && std::fabs(va[i]) >= 1e-4f
                                   ? static_cast<float>(Imath::half(va[i]))
                                   : 0.0f;
                        tolerance = 1e-4f + 1e-6f * std::fabs(want);
                    }
                    if (std::fabs(vb[i] - want) > tolerance && ++bad <= 3)
                        ADD_FAILURE() << "field " << id << " cell " << x << "," << y << "," << z << ": " << va[i]
                                      << " became " << vb[i];
                }
        EXPECT_EQ(bad, 0) << "field " << id;
    }
    if (row.kind == Kind::Plume) { EXPECT_EQ(channelsCompared, 13); }

    for (FieldId id : {FIELD_COLOR_R, FIELD_COLOR_G, FIELD_COLOR_B}) {
        if (row.kind == Kind::FlagsOnly) {
            EXPECT_EQ(result.U(id), nullptr);
            continue;
        }
        if (source.U(id) == nullptr) {
            ASSERT_EQ(row.kind, Kind::Empty);
            if (result.U(id)) { EXPECT_EQ(*std::max_element(result.U(id), result.U(id) + b.cellCount), 0); }
            continue;
        }
        if (result.U(id) == nullptr && row.kind == Kind::Empty) {
            EXPECT_EQ(*std::max_element(source.U(id), source.U(id) + a.cellCount), 0);
            continue;
        }
        ASSERT_NE(result.U(id), nullptr);
        int bad = 0;
        for (int x = 0; x < n[0]; ++x)
            for (int y = 0; y < n[1]; ++y)
                for (int z = 0; z < n[2]; ++z) {
                    const int64_t i = (int64_t{x} * n[1] + y) * n[2] + z;
                    const int v = source.U(id)[i];
                    const int want = toVdb && !(inner(x, y, z) && v >= 7) ? 0 : v;
                    const int slack = toVdb ? want / 1024 + 1 : 0;  // half of v / 65535, truncated
                    bad += std::abs(result.U(id)[i] - want) > slack;
                }
        EXPECT_EQ(bad, 0) << "field " << id;
    }

    ASSERT_NE(result.U(FIELD_FLAGS), nullptr);
    ASSERT_NE(marked.U(FIELD_FLAGS), nullptr);
    int badFlags = 0;
    for (int64_t i = 0; i < a.cellCount; ++i)
        badFlags += result.U(FIELD_FLAGS)[i] != (toVdb ? 0 : marked.U(FIELD_FLAGS)[i]);
    EXPECT_EQ(badFlags, 0);
}

INSTANTIATE_TEST_SUITE_P(AllFormats, ConvertFormatsEndToEnd, ::testing::ValuesIn(AllRows()), RowName);

TEST(ConvertForeignInput, ForeignFileWithoutMappingIsAnError)
{
    SuiteDir dir;
    // A foreign OpenVDB file: written by the library's Python module, no own metadata.
    const std::string in = dir / "foreign.vdb";
    const RunResult made = RunProgram("/usr/bin/python3",
                                      {"-c", "import pyopenvdb as v\ng = v.FloatGrid()\ng.name = 'density'\n"
                                             "g.getAccessor().setValueOn((1, 2, 3), 0.5)\nv.write('" +
                                                 in + "', grids=[g])\n"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const RunResult r = Convert(in, dir / "out.kvc");
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find("error on cache load\n"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir / "out.kvc"));
}

// A frame of ours saved again by Debian's pyopenvdb with its metadata kept
// (`metadata=pyopenvdb.readMetadata(original)`): that module cannot read or write the
// Int32 flags grid, so the copy has every other grid and no flags. It converts, holding
// every channel of the original, with the flags rebuilt as for a foreign file (zero).
// A copy whose grids also leave the header's cells is refused naming the missing grid.
TEST(ConvertForeignInput, OwnFileRewrittenWithoutItsFlagsGridConverts)
{
    // The rewritten copy can only be made by that module; a python3 without it has
    // nothing to say about the converter.
    const RunResult module = RunProgram("/usr/bin/python3", {"-c", "import pyopenvdb"});
    if (module.exitCode != 0) {
        std::string said = module.err.substr(0, module.err.find_last_not_of('\n') + 1);
        said = said.substr(said.find_last_of('\n') + 1);  // the error, without the traceback
        GTEST_SKIP() << "python3 has no pyopenvdb module (Debian's python3-openvdb) to rewrite the frame with: "
                     << said;
    }
    SuiteDir dir;
    const RunResult gen = RunProgram(kGenerator, {"--out", dir / "g_.vdb", "--frames", "2", "2", "--size", "16"});
    ASSERT_EQ(gen.exitCode, 0) << gen.out << gen.err;
    const std::string original = dir / "g_0002.vdb";
    const std::string script =
        "import sys, pyopenvdb as v\n"
        "src, dst, shift = sys.argv[1], sys.argv[2], int(sys.argv[3])\n"
        "grids = []\n"
        "for n in ('ColorB ColorG ColorR FireFuel Flags Oxygen Smoke Temperature TextureBX TextureBY '\n"
        "          'TextureBZ TextureX TextureY TextureZ VelocitiesX VelocitiesY VelocitiesZ').split():\n"
        "    try:\n"
        "        g = v.read(src, n)\n"
        "    except Exception as e:\n"
        "        print(n, 'not read:', e)\n"
        "        continue\n"
        "    if shift and n == 'Smoke':\n"
        "        g.getAccessor().setValueOn((-50, -50, -50), 1.0)\n"
        "    grids.append(g)\n"
        "v.write(dst, grids=grids, metadata=v.readMetadata(src))\n";
    const std::string copy = dir / "r_0002.vdb";
    const RunResult rewrite = RunProgram("/usr/bin/python3", {"-c", script, original, copy, "0"});
    ASSERT_EQ(rewrite.exitCode, 0) << rewrite.err;
    // The binding really drops the flags grid, which is what this test is about.
    ASSERT_NE(rewrite.out.find("Flags not read"), std::string::npos) << rewrite.out;

    // The flags grid is never read from a .vdb (a reader sees zeros and the converter
    // marks the empty voxels), so the copy converts to the header and scalar channels
    // the original converts to. (The binding's metadata round trip loses the
    // nested-simulation records, and its vector grids are not compared here.)
    const RunResult r = Convert(copy, dir / "r_0002.kvc");
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const RunResult o = Convert(original, dir / "g_0002.kvc");
    ASSERT_EQ(o.exitCode, 0) << o.out << o.err;
    auto bytes = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string converted = bytes(dir / "r_0002.kvc"), reference = bytes(dir / "g_0002.kvc");
    ASSERT_GT(converted.size(), 79u);
    ASSERT_GT(reference.size(), 79u);
    EXPECT_EQ(converted.substr(0, 79), reference.substr(0, 79));
    Frame want(dir / "g_0002.kvc", 0), got(dir / "r_0002.kvc", 0);
    ASSERT_EQ(want.result, 1);
    ASSERT_EQ(got.result, 1);
    ASSERT_EQ(got.o->cellCount, want.o->cellCount);
    for (FieldId id : {FIELD_OUT_SMOKE, FIELD_OUT_TEMPERATURE, FIELD_OUT_FIRE, FIELD_OUT_OXYGEN}) {
        SCOPED_TRACE(static_cast<int>(id));
        ASSERT_NE(want.F(id), nullptr);
        ASSERT_NE(got.F(id), nullptr);
        EXPECT_TRUE(std::equal(want.F(id), want.F(id) + want.o->cellCount, got.F(id)));
    }
    EXPECT_TRUE(std::equal(want.U(FIELD_FLAGS), want.U(FIELD_FLAGS) + want.o->cellCount, got.U(FIELD_FLAGS)));

    // A copy with a voxel outside the header's cells: refused, with the cause logged.
    const std::string stray = dir / "s_0002.vdb";
    ASSERT_EQ(RunProgram("/usr/bin/python3", {"-c", script, original, stray, "1"}).exitCode, 0);
    const RunResult refused = Convert(stray, dir / "s_0002.kvc");
    EXPECT_EQ(refused.exitCode, 1) << refused.out;
    EXPECT_FALSE(fs::exists(dir / "s_0002.kvc"));
}

}  // namespace KVR_UNITY_ID
