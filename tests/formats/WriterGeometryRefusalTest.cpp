// Every writer of frames (native, Field3D, OpenVDB) checks the grid it is about to
// store against its reader before it commits the file: over a table of grids, a save
// either fails, naming the cause and leaving the old file byte for byte with no
// temporary beside it, or writes a file its reader loads. The real kvrconvert, given a
// frame whose grid no native reader takes, fails that save with exit 1 and one line
// naming the output and the cause.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "converter/FailureReason.h"
#include "core/SmokeDynamicsMem.h"
#include "support/RecordingHost.h"
#include "support/RunProgram.h"
#include "VdbTestSupport.h"

namespace KVR_UNITY_ID {

using namespace vdbtest;

const std::string kConverter = KVRCONVERT_PATH;

std::string FileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> FolderNames(const std::filesystem::path& dir)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

int64_t Save(SmokeDynamicsMem& o, const std::string& path)
{
    vfFrameIOInfo info;
    return o.SaveOutput(W(path).c_str(), 0xFFFFF, &info, 2);
}

/// A grid the test frame is given before its save; the cells stay those of the fields.
struct GridCase {
    const char* name;
    void (*change)(vfCacheHeader&);
    bool refused[3];  ///< by the .kvc, .f3d and .vdb writer
};

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

const GridCase kCases[] = {
    {"the grid as it is", [](vfCacheHeader&) {}, {false, false, false}},
    // What minimizing a minimized fixed grid made: a crop whose offset and cells run past
    // the container it states (its size that of the grid).
    {"a fixed crop past its container",
     [](vfCacheHeader& g) {
         g.adaptive = 0;
         for (int a = 0; a < 3; ++a) g.Lmax[a] = g.L[a];
     },
     {true, true, true}},
    {"an adaptive grid's size not its cells times the voxel size", [](vfCacheHeader& g) { g.L[0] *= 1.5f; },
     {true, true, true}},
    {"a grid ending past the range of cell offsets", [](vfCacheHeader& g) { g.N0[2] = 1 << 30; },
     {true, true, true}},
    {"a container size that is not a number", [](vfCacheHeader& g) { g.Lmax[1] = kNaN; }, {true, true, true}},
    {"a voxel size of 0", [](vfCacheHeader& g) { g.voxelSize = 0.0f; }, {true, true, true}},
    {"a frame number past the last", [](vfCacheHeader& g) { g.frame = 10000000; }, {true, true, true}},
    // An adaptive container is open: only a format that stores the container's cells as
    // a span of its own (Field3D's extents, OpenVDB's mirrored offset) refuses these.
    {"a container of one cell", [](vfCacheHeader& g) { g.Nmax[0] = 1; }, {false, true, false}},
    {"container cells far below zero", [](vfCacheHeader& g) { g.Nmax[1] = -(1 << 30); }, {false, true, true}},
};

const char* const kEndings[3] = {"kvc", "f3d", "vdb"};

TEST(WriterGeometryRefusal, ASaveWritesOnlyWhatItsReaderLoadsAndOtherwiseReplacesNothing)
{
    for (int format = 0; format < 3; ++format) {
        for (const GridCase& c : kCases) {
            SCOPED_TRACE(std::string(kEndings[format]) + ": " + c.name);
            TempDir dir;
            const std::string path = dir / (std::string("frame.") + kEndings[format]);
            RecordingHost host;
            SmokeDynamicsMem o;
            o.SetHost(&host);
            MakeFrame(o);
            ASSERT_EQ(Save(o, path), 1);
            const std::string old = FileBytes(path);

            vfCacheHeader g;
            o.GetGeometry(g);
            c.change(g);
            o.SetGeometry(g);
            const int64_t saved = Save(o, path);
            if (c.refused[format]) {
                EXPECT_EQ(saved, 0);
                EXPECT_EQ(o.ioFailure, IoFailure::WriteFailed);
                EXPECT_EQ(o.ioErrno, 0);
                EXPECT_FALSE(o.ioSaveRefusal.empty());
                // The programs' line of a failed save gives the cause.
                EXPECT_EQ(SaveFailureReason(o, W(path)),
                          L"its reader would refuse the frame's grid (" + o.ioSaveRefusal + L")");
                bool logged = false;
                for (const auto& line : host.Logs())
                    logged = logged || (line.text.find(o.ioSaveRefusal) != std::wstring::npos &&
                                        line.text.find(W(path)) != std::wstring::npos);
                EXPECT_TRUE(logged);
                EXPECT_TRUE(FileBytes(path) == old) << "the old file changed";
                EXPECT_EQ(FolderNames(dir.Path()), std::vector<std::string>{std::string("frame.") + kEndings[format]});
            } else {
                ASSERT_EQ(saved, 1);
                EXPECT_TRUE(o.ioSaveRefusal.empty());
                SmokeDynamicsMem back;
                vfFrameIOInfo info;
                ASSERT_EQ(back.LoadOutput(W(path).c_str(), &info, 0, 0xFFFFF, 0), 1);
                vfCacheHeader r;
                back.GetGeometry(r);
                for (int a = 0; a < 3; ++a) {
                    EXPECT_EQ(r.N[a], g.N[a]);
                    EXPECT_EQ(r.N0[a], g.N0[a]);
                    EXPECT_EQ(r.Nmax[a], g.Nmax[a]);
                }
            }
        }
    }
}

TEST(WriterGeometryRefusal, KvrconvertFailsTheSaveOfAGridNoNativeReaderTakesAndKeepsTheOldFile)
{
    TempDir dir;
    const std::string input = dir / "in.f3d";
    const std::string output = dir / "out.kvc";
    SmokeDynamicsMem o;
    MakeFrame(o);  // adaptive, offset 2 3 4 in a container of 20 24 30 cells
    ASSERT_EQ(Save(o, input), 1);
    ASSERT_EQ(Save(o, output), 1);
    const std::string old = FileBytes(output);
    // The Field3D reader takes a fixed grid whose stated container is its own size while
    // it lies at an offset; the native reader does not.
    const RunResult edit = RunProgram("/usr/bin/python3", {"-c",
        "import sys, h5py, numpy as np\n"
        "f = h5py.File(sys.argv[1], 'r+')\n"
        "m = f['field3d_global_metadata']\n"
        "m.attrs.modify('Adaptive', np.int32(0))\n"
        "m.attrs.modify('Lmax', np.array(m.attrs['L'], dtype=np.float32))\n"
        "f.close()\n",
        input});
    ASSERT_EQ(edit.exitCode, 0) << edit.err;

    const RunResult r = RunProgram(kConverter, {"-i", input, "-o", output});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(output), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("fixed grid neither fills its container nor lies inside it"), std::string::npos) << r.err;
    EXPECT_TRUE(FileBytes(output) == old) << "the old file changed";
    EXPECT_EQ(FolderNames(dir.Path()), (std::vector<std::string>{"in.f3d", "out.kvc"}));
}

}  // namespace KVR_UNITY_ID
