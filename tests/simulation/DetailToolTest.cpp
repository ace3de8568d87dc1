// kvrsim's Extra Detail modes from the shell: a low-detail run with eigMode, a detail
// run at factor 2 over its caches, its continue from the snapshot beside the detail
// output, and a detail run over caches that lack the channels it needs.
//
// Combustion is skipped in every run here (--skip burn); forces move the smoke, so the
// base velocity is not zero.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "RunFixture.h"
#include "core/VoxelFlags.h"
#include "core/VoxelSample.h"
#include "support/RunProgram.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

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
/// measured once on this scene (the largest of frames 2 to 4: 0.155, 0.058, 0.0008).
constexpr double kMeasuredSmokeOff = 0.155;

struct VelocityCheck {
    int64_t compared = 0;
    double worst = 0.0;  ///< largest difference relative to the largest base speed
};

/// In the interior fluid voxels of `fine` whose centre lies inside the base grid and
/// whose base cell is not marked 0x100, compares the velocity with the base's sample.
VelocityCheck UnmarkedVelocity(Cache& fine, Cache& base)
{
    VelocityCheck out;
    SmokeDynamicsMem& o = fine.o;
    SmokeDynamicsMem& b = base.o;
    const uint16_t* flags = o.GetFieldU16(FIELD_FLAGS);
    const uint16_t* baseFlags = b.GetFieldU16(FIELD_FLAGS);
    const float* v[3] = {static_cast<const float*>(o.fieldData[FIELD_OUT_VELOCITY_X]),
                         static_cast<const float*>(o.fieldData[FIELD_OUT_VELOCITY_Y]),
                         static_cast<const float*>(o.fieldData[FIELD_OUT_VELOCITY_Z])};
    if (!flags || !baseFlags || !v[0] || !v[1] || !v[2]) return out;
    const int nx = o.Nx(), ny = o.Ny(), nz = o.Nz();
    for (int x = 1; x < nx - 1; ++x)
        for (int y = 1; y < ny - 1; ++y)
            for (int z = 1; z < nz - 1; ++z) {
                const int64_t i = int64_t{x} * o.strideX + int64_t{y} * nz + z;
                if (flags[i] & (VOXEL_OBSTACLE | VOXEL_WALL)) continue;
                const float p[3] = {o.gridAxis[0].origin - o.halfLmax[0] + (x + 0.5f) * o.voxelSize,
                                    o.gridAxis[1].origin - o.halfLmax[1] + (y + 0.5f) * o.voxelSize,
                                    o.gridAxis[2].origin + (z + 0.5f) * o.voxelSize};
                int cell[3];
                bool inside = true;
                for (int a = 0; a < 3; ++a) {
                    const float shift = a < 2 ? b.halfLmax[a] : 0.0f;
                    const float g = (p[a] + shift - b.gridAxis[a].origin) / b.voxelSize;
                    const int n = a == 0 ? b.Nx() : a == 1 ? b.Ny() : b.Nz();
                    inside = inside && g >= 0.0f && g < float(n);
                    cell[a] = static_cast<int>(g);
                }
                if (!inside) continue;
                const int64_t bi = int64_t{cell[0]} * b.strideX + int64_t{cell[1]} * b.Nz() + cell[2];
                if (baseFlags[bi] & VOXEL_EIG_MARKED) continue;
                VoxelSample s;
                InitVoxelSample(&s);
                if (!b.SampleAt(SDPoint3(p[0], p[1], p[2]), SAMPLE_VELOCITY | SAMPLE_EMPTY_VOXELS, &s)) continue;
                const float want[3] = {s.velocity.x, s.velocity.y, s.velocity.z};
                for (int a = 0; a < 3; ++a) out.worst = std::max(out.worst, std::fabs(double(v[a][i]) - want[a]));
                ++out.compared;
            }
    double top = 0.0;
    for (int64_t i = 0; i < b.cellCount; ++i) {
        double s2 = 0.0;
        for (FieldId id : {FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z}) {
            const double c = static_cast<const float*>(b.fieldData[id])[i];
            s2 += c * c;
        }
        top = std::max(top, s2);
    }
    out.worst = top > 0.0 ? out.worst / std::sqrt(top) : out.worst;
    return out;
}

const std::vector<std::string> kScene = {"--size", "32", "32", "32", "--threads", "2", "--skip", "burn"};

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
                                          "2", "--frames", "2", "4", "--snapshot-at", "3"});
            ASSERT_EQ(detail.exitCode, 0) << detail.out << detail.err;
            ASSERT_TRUE(fs::exists(fine / "d_.kvs"));
            for (int frame = 2; frame <= 4; ++frame) {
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
                // Where the base cell is not marked the velocity is the base's own, sampled
                // at the fine voxel (the frame's last step reads the base frame of its end);
                // the base frame before differs by more than half the top speed here.
                const VelocityCheck vc = UnmarkedVelocity(c, coarse);
                std::printf("frame %d: %lld unmarked voxels, worst %.3g of the top speed\n", frame,
                            static_cast<long long>(vc.compared), vc.worst);
                EXPECT_GT(vc.compared, 1000);
                EXPECT_LE(vc.worst, 1e-3);
            }
            // Nothing of the detail run went to the low-detail caches.
            EXPECT_FALSE(fs::exists(low / "l_0000.kvc"));

            const RunResult more = Sim({"--out", lowOut, "--detail-out", fineOut, "--mode", "detail-continue",
                                        "--factor", "2", "--frames", "2", "6", "--yes"});
            ASSERT_EQ(more.exitCode, 0) << more.out << more.err;
            EXPECT_EQ(more.out.find("frame 3:"), std::string::npos) << more.out;
            for (int frame = 4; frame <= 6; ++frame) {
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
                Sim({"--out", lowOut, "--detail-out", fineOut, "--mode", "detail", "--factor", "2", "--frames", "2", "2"});
            EXPECT_EQ(detail.exitCode, 1) << detail.out << detail.err;
            // The object's message once (the base lacks the energy channel, so the object
            // takes it for a Fluid Mapping run), then the tool's line naming the base frame
            // the first step read and the remedy.
            EXPECT_EQ(detail.err,
                      "Channel(s) missing: Low detail Kavora grid was simulated with Extra Detail set to Fluid Mapping "
                      "instead of Wavelet Turbulence.\nPlease run Default Simulation again with Extra Detail set to "
                      "Wavelet Turbulence.\nkvrsim: frame 2 failed: the base frame " +
                          FrameName(f.path, "l_", 1) +
                          " lacks the Extra Detail channels: simulate the base with --set eigMode=1\n");
            EXPECT_FALSE(fs::exists(f.path / "d_0002.kvc"));
        },
        std::chrono::seconds(600));
}

// A detail cache whose base was simulated again without eigMode: the refusal offers no
// new detail run, which would remove the detail cache and then fail at its first step.
TEST(DetailTool, NoNewDetailRunIsOfferedOverABaseWithoutItsChannels)
{
    RunBounded(
        [] {
            TempFolder f;
            const std::string base = (f.path / "b" / "p_.kvc").string(), detail = (f.path / "d" / "e_.kvc").string();
            const std::vector<std::string> grid = {"--size", "8", "8", "10", "--threads", "1"};
            auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
                a.insert(a.end(), b.begin(), b.end());
                return a;
            };
            ASSERT_EQ(Sim(with({"--out", base, "--frames", "1", "4", "--set", "eigMode=1"}, grid)).exitCode, 0);
            ASSERT_EQ(Sim({"--out", base, "--mode", "detail", "--detail-out", detail, "--factor", "2", "--frames", "1",
                           "2", "--snapshot-at", "2"})
                          .exitCode,
                      0);
            ASSERT_EQ(Sim(with({"--out", base, "--frames", "1", "4", "--yes"}, grid)).exitCode, 0);
            const RunResult r =
                Sim({"--out", base, "--mode", "detail-continue", "--detail-out", detail, "--frames", "3", "4"});
            EXPECT_EQ(r.exitCode, 2) << r.err;
            EXPECT_EQ(r.err.find("kvrsim --out"), std::string::npos) << r.err;
            EXPECT_TRUE(fs::exists(f.path / "d" / "e_.kvs"));
        },
        std::chrono::seconds(600));
}

// A base run starts at its first frame: the steps of the detail run's first frame
// that fall before it read that first frame, so a detail run can start where its
// base starts. A frame whose base frame is missing names it.
TEST(DetailTool, ADetailRunStartsAtTheBaseRunsFirstFrame)
{
    RunBounded(
        [] {
            TempFolder f;
            const std::string lowOut = (f.path / "base" / "p_.kvc").string();
            const std::string fineOut = (f.path / "d" / "p_.kvc").string();
            const RunResult lowRun = Sim({"--out", lowOut, "--frames", "1", "3", "--set", "eigMode=1"});
            ASSERT_EQ(lowRun.exitCode, 0) << lowRun.out << lowRun.err;
            ASSERT_FALSE(fs::exists(FrameName(f.path / "base", "p_", 0)));

            const RunResult detail =
                Sim({"--out", lowOut, "--detail-out", fineOut, "--mode", "detail", "--factor", "2", "--frames", "1", "4"});
            EXPECT_EQ(detail.exitCode, 1) << detail.out;
            // Frame 1 took several steps, so some of them fell before the base's first frame.
            int steps = 0;
            const size_t first = detail.out.find("frame 1: done");
            ASSERT_NE(first, std::string::npos) << detail.out;
            ASSERT_EQ(std::sscanf(detail.out.c_str() + first, "frame 1: done, %d steps", &steps), 1) << detail.out;
            EXPECT_GT(steps, 1) << detail.out;
            for (int frame = 1; frame <= 3; ++frame) {
                SCOPED_TRACE(frame);
                EXPECT_NE(detail.out.find("frame " + std::to_string(frame) + ": done"), std::string::npos);
                Cache c(FrameName(f.path / "d", "p_", frame));
                ASSERT_EQ(c.loaded, 1);
                EXPECT_EQ(c.o.Nx(), 64);
                EXPECT_GT(c.SmokeTotal(), 0.0);
            }
            // The finer pass takes the base run's settings, and says so.
            EXPECT_EQ(detail.err, "kvrsim: the detail run takes the base run's settings from " +
                                      (f.path / "base" / "p_.kvc.kvrun").string() +
                                      ": eigMode=1\nkvrsim: frame 4 failed: cannot read the base frame " +
                                      FrameName(f.path / "base", "p_", 4) + ": No such file or directory\n");
            EXPECT_FALSE(fs::exists(FrameName(f.path / "d", "p_", 4)));
            // Before the base run begins there is nothing to fill the fine grid from.
            const RunResult early = Sim({"--out", lowOut, "--detail-out", (f.path / "e" / "p_.kvc").string(), "--mode",
                                         "detail", "--factor", "2", "--frames", "0", "2"});
            EXPECT_EQ(early.exitCode, 1) << early.out;
            EXPECT_EQ(early.err, "kvrsim: the simulation did not start: cannot read the base frame " +
                                     FrameName(f.path / "base", "p_", 0) +
                                     ": No such file or directory; the base run begins at frame 1, the first that "
                                     "can be simulated\n");
            // Nothing was written beside the base run.
            EXPECT_FALSE(fs::exists(FrameName(f.path / "base", "p_", 0)));

            // Where the frame before the first exists it is the one read, as always: a
            // frame without the Extra Detail channels there stops the run at frame 1.
            const RunResult plain = Sim({"--out", (f.path / "plain" / "q_.kvc").string(), "--frames", "1", "1"});
            ASSERT_EQ(plain.exitCode, 0) << plain.err;
            fs::copy_file(FrameName(f.path / "plain", "q_", 1), FrameName(f.path / "base", "p_", 0));
            const RunResult before = Sim({"--out", lowOut, "--detail-out", (f.path / "g" / "p_.kvc").string(),
                                          "--mode", "detail", "--factor", "2", "--frames", "1", "2"});
            EXPECT_EQ(before.exitCode, 1) << before.out;
            EXPECT_NE(before.err.find("kvrsim: frame 1 failed: the base frame " + FrameName(f.path / "base", "p_", 0) +
                                      " lacks the Extra Detail channels"),
                      std::string::npos)
                << before.err;
        },
        std::chrono::seconds(1200));
}

}  // namespace KVR_UNITY_ID
