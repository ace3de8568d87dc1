// kvrsim runs that go on from files: a resume or a detail run given only the mode,
// the names and the frames builds the scene of the run it goes on from (its record
// beside the cache, or without one the file's grid), options given again are checked
// against the files, and a snapshot or frame of another run is never taken for this
// one. Every run here is on a grid other than the default, where a scene built from
// the defaults shows at once.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <zlib.h>

#include "RunFixture.h"
#include "core/ChannelMask.h"
#include "core/SmokeDynamicsMem.h"
#include "platform/WideString.h"
#include "support/RunProgram.h"
#include "support/Watchdog.h"
#include "ToolTable.h"

namespace KVR_UNITY_ID {

namespace fs = std::filesystem;
using runtest::ReadBytes;
using runtest::SmokeTotal;
using runtest::Frame;
using runtest::TempFolder;

const std::string kSim = std::string(KVR_TOOLS_DIR) + "/kvrsim";

RunResult Sim(const std::vector<std::string>& args)
{
    std::vector<std::string> a = {"--threads", "2"};
    a.insert(a.end(), args.begin(), args.end());
    return RunProgram(kSim, a);
}

ChannelMask ChannelsOf(const std::string& path)
{
    SmokeDynamicsMem o;
    if (o.LoadOutput(WidenBytes(path).c_str(), nullptr, 0, CHANNEL_ALL, 0) != 1) return 0;
    return o.channelMask;
}

/// Copies the named files of one folder into another (made when missing).
void CopyFiles(const fs::path& from, const fs::path& to, const std::vector<std::string>& names)
{
    fs::create_directories(to);
    for (const std::string& n : names) fs::copy_file(from / n, to / n, fs::copy_options::overwrite_existing);
}

using tooltable::Row;

void RunTable(const std::vector<Row>& rows) { tooltable::RunRows(rows, Sim); }

// The uninterrupted run: a grid and voxel size other than the defaults, settings and a
// skipped stage, and a snapshot after frame 2.
const std::vector<std::string> kFirstRun = {"--size",  "24",        "24", "40", "--voxel",           "0.5",
                                            "--skip", "burn",      "--set", "vorticityAmount=1.2"};

TEST(SimToolResume, AResumeGivenOnlyItsNamesAndFramesReproducesTheRun)
{
    RunBounded(
        [] {
            TempFolder f;
            const fs::path a = f.path / "a";
            std::vector<std::string> first = {"--out", (a / "p_.kvc").string(), "--frames", "1", "4",
                                              "--snapshot-at", "2"};
            first.insert(first.end(), kFirstRun.begin(), kFirstRun.end());
            const RunResult straight = Sim(first);
            ASSERT_EQ(straight.exitCode, 0) << straight.err;
            EXPECT_EQ(straight.err, "");
            // The record beside the frames says what shaped them, and which files the
            // run wrote: each frame and the snapshot by size and CRC-32.
            const std::string record = ReadBytes(a / "p_.kvc.kvrun");
            const std::string shape =
                "# kvrsim run record: what shaped the frames beside it; a run that goes on takes it from here\n"
                "version 6\ncache p_.kvc\nscene plume\ncells 24 24 40\nvoxel 0.5\nfactor 1\nthreads 2\nskip burn\n"
                "set vorticityAmount=1.2\n";
            EXPECT_EQ(record.substr(0, shape.size()), shape);
            for (int frame = 1; frame <= 4; ++frame) {
                char line[64];
                const std::string bytes = ReadBytes(Frame(a, "p_", frame));
                std::snprintf(line, sizeof line, "frame %d %zu %08lx\n", frame, bytes.size(),
                              crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
                EXPECT_NE(record.find(line), std::string::npos) << line << record;
            }
            EXPECT_NE(record.find("snapshot 2 " + std::to_string(ReadBytes(a / "p_.kvs").size()) + " "),
                      std::string::npos)
                << record;
            const double straightSmoke = SmokeTotal(Frame(a, "p_", 4));
            ASSERT_GT(straightSmoke, 0.0);

            // From the snapshot: byte for byte.
            const fs::path b = f.path / "b";
            CopyFiles(a, b, {"p_0001.kvc", "p_0002.kvc", "p_.kvs", "p_.kvc.kvrun"});
            const RunResult fromSnapshot = Sim({"--out", (b / "p_.kvc").string(), "--mode", "continue", "--frames",
                                                "3", "4"});
            EXPECT_EQ(fromSnapshot.exitCode, 0) << fromSnapshot.err;
            EXPECT_EQ(fromSnapshot.err, "kvrsim: the run goes on as recorded in " + (b / "p_.kvc.kvrun").string() +
                                            " for frame 2: 24 x 24 x 40 cells of 0.5; vorticityAmount=1.2; skip burn; "
                                            "2 threads\nkvrsim: the run resumes after frame 2 of the snapshot " +
                                            (b / "p_.kvs").string() + " and simulates frames 3 to 4\n");
            for (int frame = 3; frame <= 4; ++frame)
                EXPECT_EQ(ReadBytes(Frame(b, "p_", frame)), ReadBytes(Frame(a, "p_", frame))) << frame;

            // From a frame with its record: as close as the frame's 16-bit channels allow.
            const fs::path c = f.path / "c";
            CopyFiles(a, c, {"p_0001.kvc", "p_0002.kvc", "p_.kvc.kvrun"});
            const RunResult fromFrame = Sim({"--out", (c / "p_.kvc").string(), "--mode", "continue", "--from",
                                             Frame(c, "p_", 2), "--frames", "3", "4"});
            EXPECT_EQ(fromFrame.exitCode, 0) << fromFrame.err;
            const double frameSmoke = SmokeTotal(Frame(c, "p_", 4));
            EXPECT_LT(std::fabs(frameSmoke - straightSmoke), 1e-3 * straightSmoke) << frameSmoke << " " << straightSmoke;

            // A copied frame without its record: the record is missing, so the settings that made it are unknown,
            // so it goes on only when told to (--yes), with the file's grid and the
            // scene's settings unless given; given again, they bring it as close.
            const fs::path d = f.path / "d";
            CopyFiles(a, d, {"p_0001.kvc", "p_0002.kvc"});
            std::vector<std::string> bareArgs = {"--out", (d / "p_.kvc").string(), "--mode", "continue", "--from",
                                                 Frame(d, "p_", 2), "--frames", "3", "4", "--skip", "burn", "--set",
                                                 "vorticityAmount=1.2"};
            const RunResult refused = Sim(bareArgs);
            EXPECT_EQ(refused.exitCode, 2);
            EXPECT_EQ(refused.err, "kvrsim: no run record " + (d / "p_.kvc.kvrun").string() + " for " + Frame(d, "p_", 2) +
                                       ": the record is missing, so the settings that made it are unknown; --yes goes on with the scene's "
                                       "settings and those given by --set\n");
            EXPECT_FALSE(fs::exists(Frame(d, "p_", 3)));
            EXPECT_FALSE(fs::exists(d / "p_.kvc.kvrun"));
            bareArgs.push_back("--yes");
            const RunResult bare = Sim(bareArgs);
            EXPECT_EQ(bare.exitCode, 0) << bare.err;
            EXPECT_EQ(bare.err, "kvrsim: no run record " + (d / "p_.kvc.kvrun").string() + ": the grid was taken from " +
                                    Frame(d, "p_", 2) +
                                    ", 24 x 24 x 40 cells of 0.5; the settings are the scene's and those given (--yes)\n");
            EXPECT_LT(std::fabs(SmokeTotal(Frame(d, "p_", 4)) - straightSmoke), 1e-3 * straightSmoke);
            // It leaves a record for the next resume that says from which frame it holds.
            EXPECT_NE(ReadBytes(d / "p_.kvc.kvrun").find("\nsince 3\n"), std::string::npos);

            // Options given again are checked against the files; a setting that differs is
            // applied and named, and recorded for the next resume.
            const std::string rec = (b / "p_.kvc.kvrun").string();
            auto resumeB = [&](std::vector<std::string> extra) {
                std::vector<std::string> args = {"--out", (b / "p_.kvc").string(), "--mode", "continue", "--from",
                                                 Frame(b, "p_", 2), "--frames", "3", "5", "--yes"};
                args.insert(args.end(), extra.begin(), extra.end());
                return args;
            };
            // (Frames 3 and 4 are there as the record lists them: a resume that stopped at
            // frame 4 would have nothing to do.)
            auto replaces = [&](int last) {
                return "kvrsim: the run resumes after frame 2 of " + Frame(b, "p_", 2) +
                       " and simulates frames 3 to 5; it replaces " + Frame(b, "p_", 3) + " to " + Frame(b, "p_", last) +
                       "\n";
            };
            RunTable({
                {"every option again, agreeing", resumeB(kFirstRun), 0, replaces(4)},
                {"another grid", resumeB({"--size", "24", "24", "41"}), 2,
                 "kvrsim: --size 24 24 41 differs from the run's grid in " + rec + ", 24 x 24 x 40 cells of 0.5\n"},
                {"another voxel size", resumeB({"--voxel", "1"}), 2,
                 "kvrsim: --voxel 1 differs from the run's voxel size in " + rec + ", 0.5\n"},
                {"a setting that differs", resumeB({"--size", "24", "24", "40", "--voxel", "0.5", "--skip", "burn",
                                                    "--set", "vorticityAmount=1.5"}),
                 0,
                 "kvrsim: settings that differ from " + rec +
                     ", applied from frame 3 on: vorticityAmount=1.5 (was 1.2)\n" + replaces(5)},
            });
            EXPECT_NE(ReadBytes(rec).find("\nat 3 set vorticityAmount=1.5\n"), std::string::npos) << ReadBytes(rec);
        },
        std::chrono::seconds(1200));
}

TEST(SimToolResume, SettingsOfTheBaseAreRestoredSoItsDetailPassStillWorks)
{
    RunBounded(
        [] {
            TempFolder f;
            const fs::path a = f.path / "a";
            const std::string out = (a / "p_.kvc").string();
            const RunResult base = Sim({"--out", out, "--frames", "1", "2", "--size", "16", "16", "24", "--skip",
                                        "burn", "--set", "eigMode=1"});
            ASSERT_EQ(base.exitCode, 0) << base.err;
            // Ctrl-C after frame 2: resumed with nothing but the names and frames.
            const RunResult resumed = Sim({"--out", out, "--mode", "continue", "--from", Frame(a, "p_", 2),
                                           "--frames", "3", "4"});
            ASSERT_EQ(resumed.exitCode, 0) << resumed.err;
            for (int frame = 3; frame <= 4; ++frame)
                EXPECT_NE(ChannelsOf(Frame(a, "p_", frame)) & CHANNEL_HFENERGY, 0u) << frame;
            // The detail pass takes the base's grid too: 16 x 16 x 24 cells, twice as fine.
            const fs::path d = f.path / "d";
            const RunResult detail = Sim({"--out", out, "--detail-out", (d / "q_.kvc").string(), "--mode", "detail",
                                          "--factor", "2", "--frames", "1", "4"});
            EXPECT_EQ(detail.exitCode, 0) << detail.err;
            EXPECT_EQ(detail.err, "kvrsim: the detail run's grid was taken from the base run's record " +
                                      (a / "p_.kvc.kvrun").string() +
                                      ": 16 x 16 x 24 cells of 1, factor 2\nkvrsim: the detail run takes the base "
                                      "run's settings from " + (a / "p_.kvc.kvrun").string() +
                                      ": eigMode=1; skip burn\n");
            SmokeDynamicsMem o;
            ASSERT_EQ(o.LoadOutput(WidenBytes(Frame(d, "q_", 4)).c_str(), nullptr, 0, CHANNEL_ALL, 0), 1);
            EXPECT_EQ(o.Nx(), 32);
            EXPECT_EQ(o.Ny(), 32);
            EXPECT_EQ(o.Nz(), 48);
            // Its memory is told from the base's grid, not the default container.
            const RunResult capped = Sim({"--out", out, "--detail-out", (f.path / "e" / "q_.kvc").string(), "--mode",
                                          "detail", "--factor", "16", "--frames", "1", "2", "--set",
                                          "memoryCap=1000000"});
            EXPECT_EQ(capped.exitCode, 2);
            EXPECT_EQ(capped.err, "kvrsim: the grid has 25165824 cells, above memoryCap=1000000\n");
        },
        std::chrono::seconds(1200));
}

TEST(SimToolResume, ADetailContinueReproducesTheUninterruptedDetailRun)
{
    RunBounded(
        [] {
            TempFolder f;
            const std::string out = (f.path / "base" / "p_.kvc").string();
            ASSERT_EQ(Sim({"--out", out, "--frames", "1", "4", "--size", "12", "12", "20", "--skip", "burn", "--set",
                           "eigMode=1"})
                          .exitCode,
                      0);
            const fs::path d = f.path / "d", e = f.path / "e";
            const RunResult straight = Sim({"--out", out, "--detail-out", (d / "q_.kvc").string(), "--mode", "detail",
                                            "--factor", "2", "--frames", "1", "4", "--snapshot-at", "2"});
            ASSERT_EQ(straight.exitCode, 0) << straight.err;
            CopyFiles(d, e, {"q_0001.kvc", "q_0002.kvc", "q_.kvs", "q_.kvc.kvrun"});
            const RunResult more = Sim({"--out", out, "--detail-out", (e / "q_.kvc").string(), "--mode",
                                        "detail-continue", "--frames", "3", "4"});
            ASSERT_EQ(more.exitCode, 0) << more.err;
            EXPECT_EQ(more.err, "kvrsim: the run goes on as recorded in " + (e / "q_.kvc.kvrun").string() +
                                    " for frame 2: 12 x 12 x 20 cells of 1, factor 2; eigMode=1; skip burn; 2 threads\n"
                                    "kvrsim: the run resumes after frame 2 of the snapshot " + (e / "q_.kvs").string() +
                                    " and simulates frames 3 to 4\n");
            for (int frame = 3; frame <= 4; ++frame)
                EXPECT_EQ(ReadBytes(Frame(e, "q_", frame)), ReadBytes(Frame(d, "q_", frame))) << frame;
            // A factor given again must be the run's.
            std::remove(Frame(e, "q_", 4).c_str());
            const RunResult other = Sim({"--out", out, "--detail-out", (e / "q_.kvc").string(), "--mode",
                                         "detail-continue", "--frames", "3", "4", "--factor", "3"});
            EXPECT_EQ(other.exitCode, 2);
            EXPECT_EQ(other.err, "kvrsim: --factor 3 differs from the run's factor in " + (e / "q_.kvc.kvrun").string() +
                                     ", 2\n");
            EXPECT_FALSE(fs::exists(Frame(e, "q_", 4)));
        },
        std::chrono::seconds(1200));
}

TEST(SimToolResume, SnapshotsAndRecordsOfOneRunAreNotAnothers)
{
    RunBounded(
        [] {
            TempFolder f;
            const fs::path e = f.path / "e";
            const std::string out = (e / "o_.kvc").string();
            ASSERT_EQ(Sim({"--out", out, "--frames", "1", "4", "--size", "16", "16", "16", "--skip", "forces,burn",
                           "--snapshot-at", "2", "--set", "eigMode=1"})
                          .exitCode,
                      0);
            const std::string snapshot = (e / "o_.kvs").string(), record = (e / "o_.kvc.kvrun").string();
            const std::string before = ReadBytes(snapshot);
            // Another run's snapshot where this cache's belongs.
            const fs::path g = f.path / "g";
            ASSERT_EQ(Sim({"--out", (g / "o_.kvc").string(), "--frames", "1", "2", "--size", "16", "16", "24",
                           "--skip", "forces,burn", "--snapshot-at", "2"})
                          .exitCode,
                      0);
            const fs::path h = f.path / "h";
            CopyFiles(e, h, {"o_0001.kvc", "o_0002.kvc", "o_.kvc.kvrun"});
            fs::copy_file(g / "o_.kvs", h / "o_.kvs");
            fs::create_directories(f.path / "x" / "p_.kvs");
            const fs::path z = f.path / "z";
            CopyFiles(e, z, {"o_.kvc.kvrun"});
            RunTable({
                {"a detail cache of the base's name",
                 {"--out", out, "--detail-out", (e / "o_.vdb").string(), "--mode", "detail", "--factor", "2",
                  "--frames", "1", "2", "--snapshot-at", "2", "--yes"},
                 2,
                 "kvrsim: --detail-out " + (e / "o_.vdb").string() + " and --out " + out +
                     " would share the snapshot " + snapshot + ": give the detail cache a name of its own\n"},
                {"another run's snapshot",
                 {"--out", (h / "o_.kvc").string(), "--mode", "continue", "--frames", "3", "4"},
                 2,
                 "kvrsim: " + (h / "o_.kvs").string() + " is not a file of the run recorded in " +
                     (h / "o_.kvc.kvrun").string() + " (it differs from the snapshot the run wrote); to go on from "
                     "the run's last file (the frames it makes will differ from the run's): kvrsim --out " + (h / "o_.kvc").string() + " --mode continue --from " +
                     Frame(h, "o_", 2) + " --frames 3 4 --threads 2\n"},
                {"a new run from a snapshot over a finished cache",
                 {"--out", out, "--mode", "snapshot", "--from", snapshot, "--frames", "1", "4"},
                 2,
                 "kvrsim: 4 frames (" + Frame(e, "o_", 1) + " to " + Frame(e, "o_", 4) +
                     ") of an earlier run exist; a new run replaces them only with --yes; to go on from them: "
                     "kvrsim --out " + out + " --mode continue --frames 3 4 --threads 2\n"},
                {"a snapshot before the first frame a resume simulates",
                 {"--out", out, "--mode", "continue", "--frames", "1", "4", "--snapshot-at", "2"},
                 2,
                 "kvrsim: --snapshot-at 2 lies before frame 3, the first the run simulates (it resumes after frame "
                 "2 of " + snapshot + ")\n"},
                {"a new run over another run's record",
                 {"--out", (z / "o_.kvc").string(), "--frames", "5", "5", "--size", "16", "16", "24"},
                 2,
                 "kvrsim: " + (z / "o_.kvc.kvrun").string() +
                     " is the record of another run; a new run replaces it only with --yes\n"},
                {"a folder at the snapshot's name",
                 {"--out", (f.path / "x" / "p_.kvc").string(), "--frames", "1", "1", "--snapshot-at", "1"},
                 1,
                 "kvrsim: cannot write the snapshot " + (f.path / "x" / "p_.kvs").string() + ": is a folder\n"},
                {"--factor in start mode",
                 {"--out", (f.path / "y" / "p_.kvc").string(), "--frames", "1", "1", "--factor", "2"},
                 2,
                 "kvrsim: --factor is for --mode detail and detail-continue\n"},
                {"--from in start mode",
                 {"--out", (f.path / "y" / "p_.kvc").string(), "--frames", "1", "1", "--from", Frame(e, "o_", 1)},
                 2,
                 "kvrsim: --from is for --mode continue and snapshot; this mode reads no file to go on from\n"},
            });
            EXPECT_EQ(ReadBytes(snapshot), before);
            EXPECT_FALSE(fs::exists(Frame(f.path / "x", "p_", 1)));
            EXPECT_FALSE(fs::exists(f.path / "y"));
            EXPECT_FALSE(fs::exists(Frame(h, "o_", 3)));

            // Continuing in chunks replaces the snapshot resumed from, and says so.
            const RunResult chunk = Sim({"--out", out, "--mode", "continue", "--frames", "3", "3", "--snapshot-at",
                                         "3"});
            EXPECT_EQ(chunk.exitCode, 0) << chunk.err;
            EXPECT_NE(chunk.err.find("kvrsim: the run resumes after frame 2 of the snapshot " + snapshot +
                                     " and simulates frame 3; it replaces " + Frame(e, "o_", 3) + "; " +
                                     Frame(e, "o_", 4) +
                                     " stays in the record only if the frames the run rewrites come out as it lists "
                                     "them; the snapshot it resumes from is replaced after frame 3\n"),
                      std::string::npos)
                << chunk.err;
            EXPECT_NE(ReadBytes(snapshot), before);
            // From its snapshot the chunk rewrote frame 3 byte for byte: frame 4 is still
            // the run's, and the record lists it with the new snapshot.
            EXPECT_NE(chunk.err.find("kvrsim: frame 3 came out as " + record + " listed it, so it keeps the run's "
                                     "later frame " + Frame(e, "o_", 4) + "\n"),
                      std::string::npos)
                << chunk.err;
            const std::string kept = ReadBytes(record);
            EXPECT_NE(kept.find("\nframe 4 "), std::string::npos) << kept;
            EXPECT_NE(kept.find("\nsnapshot 3 "), std::string::npos) << kept;
        },
        std::chrono::seconds(1200));
}

TEST(SimToolResume, AFrameTheStepCapCutSaysSo)
{
    RunBounded(
        [] {
            TempFolder f;
            const RunResult r = Sim({"--out", (f.path / "p_.kvc").string(), "--frames", "1", "6", "--size", "16",
                                     "16", "24", "--skip", "burn", "--set", "maxStepsPerFrame=1", "--set",
                                     "buoyancyFactor1=4"});
            ASSERT_EQ(r.exitCode, 0) << r.err;
            // The first frame has no velocity to be capped by.
            EXPECT_NE(r.out.find("frame 1: done, 1 steps, "), std::string::npos) << r.out;
            const size_t capped = r.out.find(" steps, capped; CFL ");
            ASSERT_NE(capped, std::string::npos) << r.out;
            float cfl = 0.0f;
            ASSERT_EQ(std::sscanf(r.out.c_str() + capped, " steps, capped; CFL %f", &cfl), 1);
            EXPECT_GT(cfl, 0.75f);
        },
        std::chrono::seconds(900));
}

// A frame's header is read as its load will read it: counts that a damaged bit made far
// larger than the grid's size (the size says 16 cells across, the count 65552) are held
// against the frame's data before the grid is weighed, so the frame is damaged, not
// above the cap; and a size the writers' rules give away as damaged is refused as such.
TEST(SimToolResume, AResumeIsMeasuredByWhatLoadingItsFrameAllocates)
{
    RunBounded(
        [] {
            TempFolder f;
            const std::string out = (f.path / "m_.kvc").string();
            const RunResult first = Sim({"--out", out, "--frames", "1", "2", "--size", "16", "16", "24", "--voxel", "1"});
            ASSERT_EQ(first.exitCode, 0) << first.err;
            std::string frame = ReadBytes(Frame(f.path, "m_", 2));
            ASSERT_GT(frame.size(), 79u);
            auto damaged = [&](const std::string& name, size_t byte, uint8_t bit) {
                std::string bytes = frame;
                bytes[byte] = static_cast<char>(bytes[byte] ^ bit);
                const std::string path = (f.path / name).string();
                std::ofstream(path, std::ios::binary) << bytes;
                return path;
            };
            const std::string counted = damaged("counted.kvc", 40, 0x01);  // N.x bit 16
            const std::string sized = damaged("sized.kvc", 17, 0x40);      // L.x exponent
            auto resume = [&](const std::string& from) {
                return std::vector<std::string>{"--out", out, "--mode", "continue", "--from", from, "--frames", "3", "3",
                                                "--yes"};
            };
            // A cap far above the grid's 6,144 cells and far below the damaged count's: the
            // same on every machine.
            std::vector<std::string> capped = resume(counted);
            capped.insert(capped.end(), {"--set", "memoryCap=20000"});
            RunTable({
                {"counts", capped, 1,
                 "kvrsim: the simulation did not start: cannot read " + counted + ": damaged cache data\n"},
                {"size", resume(sized), 1,
                 "File Error: Cannot find data to continue.\nPlease check preferences dialog.\nkvrsim: the simulation did "
                 "not start: cannot read " + sized + ": damaged cache header\n"},
            });
            EXPECT_FALSE(fs::exists(Frame(f.path, "m_", 3)));
        },
        std::chrono::seconds(900));
}

}  // namespace KVR_UNITY_ID
