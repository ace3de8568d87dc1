// kvrsim run on a farm's terms: a cache resumed under another name, in another folder,
// with a base name ending in a digit, on a node with another processor count, a job
// resubmitted over a longer run or beside it, and a second run started on a cache
// that is being written. Each either refuses, saying what would work, or reproduces
// the uninterrupted run: byte for byte from a snapshot.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "RunFixture.h"
#include "core/ChannelMask.h"
#include "core/SmokeDynamicsMem.h"
#include "platform/WideString.h"
#include "support/BackgroundRun.h"
#include "support/RunProgram.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

namespace fs = std::filesystem;
using runtest::ReadBytes;
using runtest::SmokeTotal;
using runtest::Frame;
using runtest::TempFolder;

const std::string kSim = std::string(KVR_TOOLS_DIR) + "/kvrsim";

/// kvrsim as a farm node runs it: no --threads unless the command line says so.
RunResult Sim(const std::vector<std::string>& args) { return RunProgram(kSim, args); }

/// Copies `from/name` to `to/renamed` for each pair (made when missing).
void Copy(const fs::path& from, const fs::path& to, const std::vector<std::pair<std::string, std::string>>& names)
{
    fs::create_directories(to);
    for (const auto& [name, renamed] : names)
        fs::copy_file(from / name, to / renamed, fs::copy_options::overwrite_existing);
}

// The straight run: a base name ending in a digit, three step threads (none of the
// machines here has three processors, so a resume that takes the default differs), six
// settings' worth of a studio plume cut down, a snapshot after frame 3.
const std::vector<std::string> kShape = {"--size", "16", "16", "24", "--voxel", "0.5", "--skip", "burn",
                                         "--set", "vorticityAmount=2", "--set", "buoyancyFactor1=1.5"};

TEST(SimToolRunFiles, ResumesOfAMovedRenamedOrCopiedCacheReproduceTheUninterruptedRun)
{
    RunBounded(
        [] {
            TempFolder f;
            const fs::path a = f.path / "a";
            std::vector<std::string> straightArgs = {"--out", (a / "shot3.kvc").string(), "--frames", "1", "5",
                                                     "--threads", "3", "--snapshot-at", "3"};
            straightArgs.insert(straightArgs.end(), kShape.begin(), kShape.end());
            const RunResult straight = Sim(straightArgs);
            ASSERT_EQ(straight.exitCode, 0) << straight.err;
            const std::vector<std::pair<std::string, std::string>> upTo3 = {
                {"shot30001.kvc", "shot30001.kvc"}, {"shot30002.kvc", "shot30002.kvc"},
                {"shot30003.kvc", "shot30003.kvc"}, {"shot3.kvs", "shot3.kvs"}, {"shot3.kvc.kvrun", "shot3.kvc.kvrun"}};

            struct Row {
                std::string name;
                fs::path folder;
                std::string base;  ///< the cache's name there
                std::vector<std::pair<std::string, std::string>> files;
                std::vector<std::string> extra;  ///< options beyond --out, --mode and --frames
                std::string err;                 ///< what kvrsim says
                bool exact;                      ///< from the snapshot: byte for byte
            };
            const fs::path b = f.path / "moved", c = f.path / "renamed", d = f.path / "fromframe";
            std::vector<std::pair<std::string, std::string>> renamed;
            for (const auto& [name, ignored] : upTo3) {
                std::string to = name;
                to.replace(0, 5, "shot010_");
                renamed.emplace_back(name, to);
            }
            // The settings by name, whatever order the command gave them in.
            const std::string recorded = " for frame 3: 16 x 16 x 24 cells of 0.5; buoyancyFactor1=1.5, "
                                         "vorticityAmount=2; skip burn; 3 threads\n";
            const std::vector<Row> rows = {
                {"moved to another folder, from its snapshot", b, "shot3", upTo3, {},
                 "kvrsim: the run goes on as recorded in " + (b / "shot3.kvc.kvrun").string() + recorded +
                     "kvrsim: the run resumes after frame 3 of the snapshot " + (b / "shot3.kvs").string() +
                     " and simulates frames 4 to 5\n",
                 true},
                {"renamed with its record", c, "shot010_", renamed, {},
                 "kvrsim: the run record " + (c / "shot010_.kvc.kvrun").string() +
                     " names the cache shot3.kvc: its cache line is brought up to date\nkvrsim: the run goes on as "
                     "recorded in " + (c / "shot010_.kvc.kvrun").string() + recorded +
                     "kvrsim: the run resumes after frame 3 of the snapshot " + (c / "shot010_.kvs").string() +
                     " and simulates frames 4 to 5\n",
                 true},
                {"from a frame of a name ending in a digit", d, "shot3", upTo3,
                 {"--from", Frame(d, "shot3", 3)},
                 "kvrsim: the run goes on as recorded in " + (d / "shot3.kvc.kvrun").string() + recorded,
                 false},
            };
            for (const Row& row : rows) {
                SCOPED_TRACE(row.name);
                Copy(a, row.folder, row.files);
                std::vector<std::string> args = {"--out", (row.folder / (row.base + ".kvc")).string(), "--mode",
                                                 "continue", "--frames", "4", "5"};
                args.insert(args.end(), row.extra.begin(), row.extra.end());
                const RunResult r = Sim(args);
                EXPECT_EQ(r.exitCode, 0) << r.err;
                EXPECT_EQ(r.err, row.err);
                for (int frame = 4; frame <= 5; ++frame) {
                    const std::string mine = Frame(row.folder, row.base, frame), theirs = Frame(a, "shot3", frame);
                    if (row.exact) {
                        EXPECT_EQ(ReadBytes(mine), ReadBytes(theirs)) << frame;
                    } else {
                        const double s = SmokeTotal(theirs);
                        EXPECT_LT(std::fabs(SmokeTotal(mine) - s), 1e-3 * s) << frame;
                    }
                }
                // The record now holds what the resume wrote, under the cache's own name.
                const std::string record = ReadBytes(row.folder / (row.base + ".kvc.kvrun"));
                EXPECT_NE(record.find("\ncache " + row.base + ".kvc\n"), std::string::npos) << record;
                EXPECT_NE(record.find("\nframe 5 "), std::string::npos) << record;
            }

            // Another thread count, named, is taken and recorded from the resume on.
            const fs::path e = f.path / "threads";
            Copy(a, e, upTo3);
            const RunResult other =
                Sim({"--out", (e / "shot3.kvc").string(), "--mode", "continue", "--frames", "4", "4", "--threads", "2"});
            EXPECT_EQ(other.exitCode, 0) << other.err;
            EXPECT_NE(other.err.find("kvrsim: --threads 2 differs from the 3 step threads recorded in " +
                                     (e / "shot3.kvc.kvrun").string() +
                                     ": the frames from here on will differ from a run on 3 threads\n"),
                      std::string::npos)
                << other.err;
            EXPECT_NE(ReadBytes(e / "shot3.kvc.kvrun").find("\nat 4 threads 2\n"), std::string::npos);

            // Frames copied without their record: refused, saying how to go on anyway.
            const fs::path g = f.path / "copied";
            Copy(a, g, {{"shot30003.kvc", "shot30003.kvc"}, {"shot3.kvs", "shot3.kvs"}});
            for (const std::vector<std::string>& extra :
                 {std::vector<std::string>{}, std::vector<std::string>{"--from", Frame(g, "shot3", 3)}}) {
                std::vector<std::string> args = {"--out", (g / "shot3.kvc").string(), "--mode", "continue", "--frames",
                                                 "4", "5"};
                args.insert(args.end(), extra.begin(), extra.end());
                const RunResult r = Sim(args);
                EXPECT_EQ(r.exitCode, 2);
                EXPECT_EQ(r.err, "kvrsim: no run record " + (g / "shot3.kvc.kvrun").string() + " for " +
                                     (extra.empty() ? (g / "shot3.kvs").string() : extra[1]) +
                                     ": the record is missing, so the settings that made it are unknown; --yes goes on with the scene's "
                                     "settings and those given by --set\n");
            }
            EXPECT_FALSE(fs::exists(Frame(g, "shot3", 4)));
        },
        std::chrono::seconds(1200));
}

TEST(SimToolRunFiles, AYesRunReplacesTheCacheAndItsHistoryHoldsEachSettingFromItsFrame)
{
    RunBounded(
        [] {
            TempFolder f;
            const fs::path a = f.path / "a", keep = f.path / "keep";
            const std::string out = (a / "p_.kvc").string();
            std::vector<std::string> first = {"--out", out, "--frames", "1", "6", "--threads", "2", "--snapshot-at",
                                              "5"};
            first.insert(first.end(), kShape.begin(), kShape.end());
            ASSERT_EQ(Sim(first).exitCode, 0);
            Copy(a, keep, {{"p_0005.kvc", "p_0005.kvc"}, {"p_.kvs", "p_.kvs"}});

            // A shorter job resubmitted with --yes replaces the cache as a whole.
            std::vector<std::string> shorter = {"--out", out, "--frames", "1", "3", "--threads", "2", "--yes"};
            shorter.insert(shorter.end(), kShape.begin(), kShape.end());
            const RunResult yes = Sim(shorter);
            EXPECT_EQ(yes.exitCode, 0) << yes.err;
            EXPECT_EQ(yes.err, "kvrsim: the earlier run's 3 frames (" + Frame(a, "p_", 4) + " to " + Frame(a, "p_", 6) +
                                   ") and snapshot " + (a / "p_.kvs").string() +
                                   " were removed: --yes replaces the cache\n");
            for (int frame = 4; frame <= 6; ++frame) EXPECT_FALSE(fs::exists(Frame(a, "p_", frame)));
            // The earlier run's files put back are not this run's.
            Copy(keep, a, {{"p_0005.kvc", "p_0005.kvc"}, {"p_.kvs", "p_.kvs"}});
            const RunResult fromOld = Sim({"--out", out, "--mode", "continue", "--frames", "6", "7"});
            EXPECT_EQ(fromOld.exitCode, 2);
            EXPECT_EQ(fromOld.err, "kvrsim: " + (a / "p_.kvs").string() + " is not a file of the run recorded in " +
                                       (a / "p_.kvc.kvrun").string() +
                                       " (the run wrote no snapshot that it still holds); to go on from the run's "
                                       "last file: kvrsim --out " + out + " --mode continue --from " +
                                       Frame(a, "p_", 3) + " --frames 4 7\n");
            const RunResult fromOldFrame =
                Sim({"--out", out, "--mode", "continue", "--from", Frame(a, "p_", 5), "--frames", "6", "7"});
            EXPECT_EQ(fromOldFrame.exitCode, 2);
            EXPECT_NE(fromOldFrame.err.find("(the record holds no frame 5)"), std::string::npos) << fromOldFrame.err;
            fs::remove(a / "p_.kvs");
            fs::remove(Frame(a, "p_", 5));

            // Resumes that change a setting hold it from their frame on; one from an
            // earlier frame takes what was in force there, as the run that made it.
            const RunResult at4 = Sim({"--out", out, "--mode", "continue", "--from", Frame(a, "p_", 3), "--frames",
                                       "4", "5", "--set", "vorticityAmount=0.5"});
            ASSERT_EQ(at4.exitCode, 0) << at4.err;
            const RunResult at2 =
                Sim({"--out", out, "--mode", "continue", "--from", Frame(a, "p_", 2), "--frames", "3", "4", "--yes"});
            ASSERT_EQ(at2.exitCode, 0) << at2.err;
            EXPECT_NE(at2.err.find("for frame 2: 16 x 16 x 24 cells of 0.5; buoyancyFactor1=1.5, vorticityAmount=2;"),
                      std::string::npos)
                << at2.err;
            const std::string record = ReadBytes(a / "p_.kvc.kvrun");
            EXPECT_EQ(record.find("vorticityAmount=0.5"), std::string::npos) << record;
            // Frame 4 is the run's again, not the 0.5 resume's: as close as frame 2's
            // 16-bit channels allow to the straight run of these settings.
            const fs::path s = f.path / "straight";
            std::vector<std::string> again = {"--out", (s / "p_.kvc").string(), "--frames", "1", "4", "--threads", "2"};
            again.insert(again.end(), kShape.begin(), kShape.end());
            ASSERT_EQ(Sim(again).exitCode, 0);
            const double want = SmokeTotal(Frame(s, "p_", 4));
            EXPECT_LT(std::fabs(SmokeTotal(Frame(a, "p_", 4)) - want), 1e-3 * want);
        },
        std::chrono::seconds(1200));
}

TEST(SimToolRunFiles, ADetailContinueOfAFactorThatIsNotWholeReproducesTheRun)
{
    RunBounded(
        [] {
            TempFolder f;
            const std::string base = (f.path / "b" / "p_.kvc").string();
            ASSERT_EQ(Sim({"--out", base, "--frames", "1", "3", "--size", "16", "16", "24", "--threads", "2",
                           "--set", "eigMode=1"})
                          .exitCode,
                      0);
            const fs::path d = f.path / "d", e = f.path / "e";
            const RunResult straight = Sim({"--out", base, "--detail-out", (d / "q_.kvc").string(), "--mode", "detail",
                                            "--factor", "1.7", "--frames", "1", "3", "--snapshot-at", "1"});
            ASSERT_EQ(straight.exitCode, 0) << straight.err;
            Copy(d, e, {{"q_0001.kvc", "q_0001.kvc"}, {"q_.kvs", "q_.kvs"}, {"q_.kvc.kvrun", "q_.kvc.kvrun"}});
            const RunResult more = Sim({"--out", base, "--detail-out", (e / "q_.kvc").string(), "--mode",
                                        "detail-continue", "--frames", "2", "3"});
            ASSERT_EQ(more.exitCode, 0) << more.err;
            for (int frame = 2; frame <= 3; ++frame)
                EXPECT_EQ(ReadBytes(Frame(e, "q_", frame)), ReadBytes(Frame(d, "q_", frame))) << frame;
            // A continue of the detail cache alone would simulate it without its base.
            const RunResult mixed = Sim({"--out", (e / "q_.kvc").string(), "--mode", "continue", "--frames", "4", "4"});
            EXPECT_EQ(mixed.exitCode, 2);
            EXPECT_EQ(mixed.err, "kvrsim: " + (e / "q_.kvc.kvrun").string() +
                                     " records an Extra Detail run (factor 1.7): go on with --mode detail-continue, "
                                     "--detail-out " + (e / "q_.kvc").string() + " and the base run's --out\n");
        },
        std::chrono::seconds(1200));
}

TEST(SimToolRunFiles, OneRunWritesACacheAtATimeAndTheNextCleansWhatAKilledOneLeft)
{
    RunBounded(
        [] {
            TempFolder f;
            const fs::path a = f.path / "a";
            const std::string out = (a / "p_.kvc").string();
            BackgroundRun first(kSim, {"--out", out, "--frames", "1", "100000", "--size", "24", "24", "32",
                                       "--threads", "1", "--snapshot-at", "1"});
            ASSERT_GT(first.pid, 0);
            ASSERT_TRUE(first.ReadUntil("frame 1: snapshot saved")) << first.text;
            // A double dispatch, and a resume started while the run goes on.
            const std::string held = "kvrsim: " + out + " is being written by another kvrsim (process " +
                                     std::to_string(first.pid) +
                                     "); the same command can be given again once it has ended\n";
            for (const std::vector<std::string>& args :
                 {std::vector<std::string>{"--out", out, "--frames", "1", "3", "--yes"},
                  std::vector<std::string>{"--out", out, "--mode", "continue", "--frames", "2", "3"}}) {
                const RunResult second = Sim(args);
                EXPECT_EQ(second.exitCode, 75);
                EXPECT_EQ(second.err, held);
            }
            EXPECT_EQ(first.Stop(), 3);
            EXPECT_FALSE(fs::exists(a / "p_.kvc.lock"));

            // A temporary of a save that a SIGKILL cut short of a frame the next run writes,
            // one of a frame neither that run writes nor the record lists (another
            // cache's, for all the name says), and another cache's.
            std::ofstream(a / ".p_0002.kvc.tmp-Ab12Cd");
            std::ofstream(a / ".p_99999.kvc.tmp-Ab12Cd");
            std::ofstream(a / ".q_0008.kvc.tmp-Ab12Cd");
            // (Two threads where one was recorded: frame 2 is simulated again.)
            const RunResult resumed =
                Sim({"--out", out, "--mode", "continue", "--frames", "2", "2", "--threads", "2", "--yes"});
            EXPECT_EQ(resumed.exitCode, 0) << resumed.err;
            EXPECT_NE(resumed.err.find("kvrsim: removed 1 temporary file that a stopped run left (" +
                                       (a / ".p_0002.kvc.tmp-Ab12Cd").string() + ")\n"),
                      std::string::npos)
                << resumed.err;
            EXPECT_FALSE(fs::exists(a / ".p_0002.kvc.tmp-Ab12Cd"));
            EXPECT_TRUE(fs::exists(a / ".p_99999.kvc.tmp-Ab12Cd"));
            EXPECT_TRUE(fs::exists(a / ".q_0008.kvc.tmp-Ab12Cd"));
        },
        std::chrono::seconds(900));
}

TEST(SimToolRunFiles, ACancelNamesTheCommandThatGoesOnFromTheSnapshotWhenItHoldsTheLastFrame)
{
    RunBounded(
        [] {
            TempFolder f;
            const std::string out = (f.path / "p_.kvc").string();
            RunControl control;
            control.signalWhen = "frame 2: snapshot saved";
            control.signals = {SIGTERM};
            const RunResult r = RunProgram(kSim, {"--out", out, "--frames", "1", "100000", "--size", "24", "24", "32",
                                                  "--threads", "1", "--snapshot-at", "2"},
                                           control);
            ASSERT_EQ(r.exitCode, 3) << r.err;
            // The signal came after the snapshot of frame 2; later frames may have been
            // saved before it was seen.
            int last = 0;
            for (size_t at = r.out.find(": done"); at != std::string::npos; at = r.out.find(": done", at + 1))
                last = std::atoi(r.out.c_str() + r.out.rfind("frame ", at) + 6);
            ASSERT_GE(last, 2) << r.out;
            const std::string saved = "frames 1 to " + std::to_string(last) + " are saved (" + Frame(f.path, "p_", 1) +
                                      " to " + Frame(f.path, "p_", last) + ")";
            // The same command: given again it does what is left of it, exactly.
            const std::string command =
                "kvrsim --out " + out + " --frames 1 100000 --size 24 24 32 --threads 1 --snapshot-at 2";
            EXPECT_EQ(r.err, "kvrsim: cancelled; " + saved + "; to go on: " + command + "\n");
            const std::string cancelled = "frame " + std::to_string(last + 1) + ": cancelled, ";
            // No steps are shown for the frame that was cancelled.
            EXPECT_NE(r.out.find(cancelled), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("steps, ", r.out.find(": cancelled")), std::string::npos) << r.out;
        },
        std::chrono::seconds(900));
}

TEST(SimToolRunFiles, AFullDiskIsNamedWithTheCommandThatGoesOnOnceThereIsRoom)
{
    RunBounded(
        [] {
            TempFolder f;
            const std::string disk = f.path.string();
            // A small file system of its own, in a mount table of its own: the frames fill
            // it after a few.
            const std::string script =
                "mount -t tmpfs -o size=1000k tmpfs \"$0\" || exit 100; \"$1\" --out \"$0/p_.kvc\" --frames 1 9 "
                "--size 24 24 24 --threads 1; rc=$?; ls -a \"$0\"; exit $rc";
            const RunResult r = RunProgram("/usr/bin/unshare", {"-m", "--propagation", "private", "sh", "-c", script,
                                                                disk, kSim});
            if (r.exitCode == 100 || r.err.find("unshare failed") != std::string::npos)
                GTEST_SKIP() << "no file system of its own can be mounted here: " << r.err;
            ASSERT_EQ(r.exitCode, 1) << r.out << r.err;
            const size_t failed = r.out.find(": failed, ");
            ASSERT_NE(failed, std::string::npos) << r.out;
            const int frame = std::atoi(r.out.c_str() + r.out.rfind("frame ", failed) + 6);
            ASSERT_GT(frame, 1) << r.out;
            const std::string cause = "kvrsim: frame " + std::to_string(frame) + " failed: cannot write " +
                                      Frame(f.path, "p_", frame) + ": no space left on " + disk + "/, ";
            const size_t at = r.err.find(cause);
            ASSERT_NE(at, std::string::npos) << r.err;
            EXPECT_NE(r.err.find(" free, the frame needs about ", at), std::string::npos) << r.err;
            // The object's dialog, which asks to free space and click Retry, is not the
            // farm log's: kvrsim's line alone says it.
            for (const std::string dialog : {"Disk Error!", "Not enough free disk space!", "click Retry"}) {
                EXPECT_EQ(r.err.find(dialog), std::string::npos) << r.err;
                EXPECT_EQ(r.out.find(dialog), std::string::npos) << r.out;
            }
            const std::string last = Frame(f.path, "p_", frame - 1);
            const std::string goOn = "kvrsim: frames 1 to " + std::to_string(frame - 1) + " are saved (" +
                                     Frame(f.path, "p_", 1) + " to " + last + "); to go on: kvrsim --out " + disk +
                                     "/p_.kvc --frames 1 9 --size 24 24 24 --threads 1\n";
            ASSERT_GE(r.err.size(), goOn.size());
            EXPECT_EQ(r.err.substr(r.err.size() - goOn.size()), goOn);
            // Nothing of the failed frame, no temporary, the saved frames and their record.
            EXPECT_EQ(r.out.find(".tmp-"), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("p_" + std::string(frame < 10 ? "000" : "00") + std::to_string(frame)),
                      std::string::npos)
                << r.out;
            EXPECT_NE(r.out.find("p_.kvc.kvrun\n"), std::string::npos) << r.out;
        },
        std::chrono::seconds(900));
}

}  // namespace KVR_UNITY_ID
