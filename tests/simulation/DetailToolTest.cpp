// kvrsim's Extra Detail modes from the shell: a low-detail run with eigMode, a detail
// run at factor 2 over its caches, its continue from the snapshot beside the detail
// output, and a detail run over caches that lack the channels it needs.
//
// Forces and combustion are skipped in every run here (--skip forces,burn).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "RunFixture.h"
#include "core/VoxelFlags.h"
#include "support/RunProgram.h"
#include "support/Watchdog.h"

namespace {

namespace fs = std::filesystem;
using runtest::TempFolder;

const std::string kSim = std::string(KVR_TOOLS_DIR) + "/kvrsim";

std::string FrameName(const fs::path& folder, const std::string& base, int frame)
{
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04d", frame);
    return (folder / (base + digits + ".kvc")).string();
}

/// A cache frame read back into the output fields of a fresh object.
struct Cache {
    SmokeDynamicsMem o;
    int loaded = 0;
    explicit Cache(const std::string& path)
    {
        vfFrameIOInfo io;
        io.transform = SDMatrix3::Zero;
        loaded = o.LoadOutput(WidenBytes(path).c_str(), &io, 0, CHANNEL_ALL, 0);
    }
    int64_t Flagged(uint16_t flag)
    {
        const uint16_t* f = o.GetFieldU16(FIELD_FLAGS);
        int64_t n = 0;
        for (int64_t i = 0; f && i < o.cellCount; ++i) n += (f[i] & flag) != 0;
        return n;
    }
    double SmokeTotal()
    {
        const float* s = static_cast<const float*>(o.fieldData[FIELD_OUT_SMOKE]);
        double t = 0.0;
        for (int64_t i = 0; s && i < o.cellCount; ++i) t += s[i];
        return t;
    }
};

/// |fine smoke total - 8 x coarse total| / (8 x coarse total) of the detail run below,
/// measured once on this scene (frames 1 to 3 all gave 0.0577).
constexpr double kMeasuredSmokeOff = 0.0577;

const std::vector<std::string> kScene = {"--size", "32", "32", "32", "--threads", "2", "--skip", "forces,burn"};

RunResult Sim(std::vector<std::string> args)
{
    args.insert(args.end(), kScene.begin(), kScene.end());
    return RunProgram(kSim, args);
}

TEST(DetailTool, ADetailRunOverAnEigModeRunWritesTheFinerGridAndContinuesFromItsSnapshot)
{
    RunBounded(
        [] {
            TempFolder f;
            const fs::path low = f.path / "low", fine = f.path / "fine";
            fs::create_directories(low);
            fs::create_directories(fine);
            const std::string lowOut = (low / "l_.kvc").string(), fineOut = (fine / "d_.kvc").string();

            const RunResult lowRun = Sim({"--out", lowOut, "--frames", "1", "10", "--set", "eigMode=1"});
            ASSERT_EQ(lowRun.exitCode, 0) << lowRun.out << lowRun.err;
            for (int frame = 1; frame <= 10; ++frame) {
                SCOPED_TRACE(frame);
                Cache c(FrameName(low, "l_", frame));
                ASSERT_EQ(c.loaded, 1);
                EXPECT_NE(c.o.channelMask & CHANNEL_HFENERGY, 0u);
                EXPECT_GT(c.Flagged(VOXEL_EIG_MARKED), 0);
            }

            const RunResult detail = Sim({"--out", lowOut, "--detail-out", fineOut, "--mode", "detail", "--factor",
                                          "2", "--frames", "1", "3", "--snapshot-at", "2"});
            ASSERT_EQ(detail.exitCode, 0) << detail.out << detail.err;
            ASSERT_TRUE(fs::exists(fine / "d_.kvs"));
            for (int frame = 1; frame <= 3; ++frame) {
                SCOPED_TRACE(frame);
                Cache c(FrameName(fine, "d_", frame));
                ASSERT_EQ(c.loaded, 1);
                EXPECT_EQ(c.o.Nx(), 64);
                EXPECT_EQ(c.o.Ny(), 64);
                EXPECT_EQ(c.o.Nz(), 64);
                Cache coarse(FrameName(low, "l_", frame));
                const double fineTotal = c.SmokeTotal(), coarseTotal = coarse.SmokeTotal();
                ASSERT_GT(coarseTotal, 0.0);
                // A fine cell holds an eighth of a coarse cell's volume.
                const double off = std::fabs(fineTotal - 8.0 * coarseTotal) / (8.0 * coarseTotal);
                std::printf("frame %d: fine smoke %.6g, 8 x coarse %.6g, off by %.3g\n", frame, fineTotal,
                            8.0 * coarseTotal, off);
                EXPECT_LE(off, 1.5 * kMeasuredSmokeOff);
                EXPECT_LE(off, 0.2);
            }
            // Nothing of the detail run went to the low-detail caches.
            EXPECT_FALSE(fs::exists(low / "l_0000.kvc"));

            const RunResult more = Sim({"--out", lowOut, "--detail-out", fineOut, "--mode", "detail-continue",
                                        "--factor", "2", "--frames", "1", "5", "--yes"});
            ASSERT_EQ(more.exitCode, 0) << more.out << more.err;
            EXPECT_EQ(more.out.find("frame 2:"), std::string::npos) << more.out;
            for (int frame = 3; frame <= 5; ++frame) {
                SCOPED_TRACE(frame);
                EXPECT_NE(more.out.find("frame " + std::to_string(frame) + ": done"), std::string::npos) << more.out;
                Cache c(FrameName(fine, "d_", frame));
                ASSERT_EQ(c.loaded, 1);
                EXPECT_EQ(c.o.Nx(), 64);
            }
        },
        std::chrono::seconds(1200));
}

TEST(DetailTool, ADetailRunOverCachesWithoutEigModeSaysWhichChannelsAreMissing)
{
    RunBounded(
        [] {
            TempFolder f;
            const std::string lowOut = (f.path / "l_.kvc").string(), fineOut = (f.path / "d_.kvc").string();
            const RunResult lowRun = Sim({"--out", lowOut, "--frames", "1", "2"});
            ASSERT_EQ(lowRun.exitCode, 0) << lowRun.out << lowRun.err;
            const RunResult detail =
                Sim({"--out", lowOut, "--detail-out", fineOut, "--mode", "detail", "--factor", "2", "--frames", "1", "2"});
            EXPECT_EQ(detail.exitCode, 1) << detail.out << detail.err;
            EXPECT_NE(detail.err.find("Channel(s) missing"), std::string::npos) << detail.err;
            EXPECT_FALSE(fs::exists(f.path / "d_0001.kvc"));
        },
        std::chrono::seconds(600));
}

}  // namespace
