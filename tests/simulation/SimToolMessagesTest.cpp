// kvrsim as a user meets it: each failure names the file and the cause once, a run
// never replaces what it reads nor a finished cache by surprise, sizes that cannot be
// had are refused before anything is allocated, resumes go on from the file the user
// named, and the help. The reproductions are tables of command lines with the exit
// code and the whole standard error.
//
// Forces and combustion are skipped in every run here (--skip forces,burn), on small
// grids: the messages, not the plume, are under test.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "RunFixture.h"
#include "support/RunProgram.h"
#include "support/Watchdog.h"
#include "ToolTable.h"

namespace KVR_UNITY_ID {

namespace fs = std::filesystem;
using runtest::Frame;
using runtest::TempFolder;

// The kvrsim program under test, from the folder the build passes as KVR_TOOLS_DIR.
const std::string kSim = std::string(KVR_TOOLS_DIR) + "/kvrsim";
// A 16 x 16 x 16 grid on 2 threads with forces and combustion skipped; these words lead every Sim
// command line, and the expected messages below count on them, such as the --threads 2 that ends a
// suggested command.
const std::vector<std::string> kSmall = {"--size", "16", "16", "16", "--threads", "2", "--skip", "forces,burn"};

/// Runs kvrsim on the small scene; an option given again in `args` (a later --size)
/// overrides the scene's.
RunResult Sim(std::vector<std::string> args)
{
    // args is taken by value, so the prefix goes in front without touching the caller's row.
    args.insert(args.begin(), kSmall.begin(), kSmall.end());
    return RunProgram(kSim, args);
}

std::string Usage()
{
    // The short usage that follows every refused command line: the start of --help.
    const RunResult help = RunProgram(kSim, {"--help"});
    // Everything up to the first blank line, keeping the newline that ends the usage's last line;
    // if --help printed no blank line, npos + 1 wraps to 0 and the usage comes back empty.
    return help.out.substr(0, help.out.find("\n\n") + 1);
}

// The machine's memory as the tool reports it: physical pages times page size, in decimal
// gigabytes with one decimal.
std::string MachineGb()
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f",
                  static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e9);
    return text;
}

using tooltable::Row;

// Each row holds a name, the command's words, the exit code and the whole standard error expected;
// Sim puts the small scene in front of each row's words.
void RunTable(const std::vector<Row>& rows) { tooltable::RunRows(rows, Sim); }

// Runs without RunBounded: each command is refused on its words before any grid is made.
TEST(SimToolMessages, SizesThatCannotBeHadAreRefusedBeforeAnythingIsAllocated)
{
    TempFolder f;
    const std::string out = (f.path / "o_.kvc").string();
    const std::string base = (f.path / "b_.kvc").string(), fine = (f.path / "d_.kvc").string();
    // Read once from --help, since every refused --factor message ends with it.
    const std::string usage = Usage();
    const std::string factor = "kvrsim: --factor needs a number from 1 to 64\n" + usage;
    // 4096^3 cells at 108 bytes; the detail grid of 16^3 at factor 64 is 1024^3 cells,
    // with its base grid beside it.
    char huge[64], detail[64];
    // 4096^3 = 68719476736 cells times 108 bytes is 7421703487488 bytes, printed as 7421.7 GB.
    std::snprintf(huge, sizeof huge, "%.1f", 4096.0 * 4096.0 * 4096.0 * 108.0 / 1e9);
    // 1024^3 + 4096 = 1073745920 cells times 108 bytes is 115964559360 bytes, printed as 116.0 GB;
    // the 4096 is the 16^3 base grid of kSmall.
    std::snprintf(detail, sizeof detail, "%.1f", (1024.0 * 1024.0 * 1024.0 + 4096.0) * 108.0 / 1e9);
    // Ends with --factor, so withFactor only has to add the value.
    const std::vector<std::string> detailArgs = {"--mode", "detail", "--out", base, "--detail-out", fine,
                                                 "--frames", "1", "2", "--factor"};
    auto withFactor = [&](const std::string& f) {
        std::vector<std::string> a = detailArgs;
        a.push_back(f);
        return a;
    };
    // Fractions, a value that rounds to zero, 0, 65 and nan all get the one range message followed
    // by the usage, while a grid too big gets a single line with no usage. The machine rows hold
    // on any machine with less memory than the grid needs, and the memoryCap row counts cells, not
    // bytes: 68719476736 against a cap of 1000.
    RunTable({
        {"factor 0.5", withFactor("0.5"), 2, factor},
        {"factor 1e-30", withFactor("1e-30"), 2, factor},
        {"factor 0", withFactor("0"), 2, factor},
        {"factor 65", withFactor("65"), 2, factor},
        {"factor nan", withFactor("nan"), 2, factor},
        {"grid above the machine",
         {"--out", out, "--frames", "1", "1", "--size", "4096", "4096", "4096"},
         2,
         std::string("kvrsim: the grid needs ") + huge + " GB, this machine has " + MachineGb() + " GB\n"},
        {"detail grid above the machine", withFactor("64"), 2,
         std::string("kvrsim: the grid needs ") + detail + " GB, this machine has " + MachineGb() + " GB\n"},
        {"grid above memoryCap",
         {"--out", out, "--frames", "1", "1", "--size", "4096", "4096", "4096", "--set", "memoryCap=1000"},
         2,
         "kvrsim: the grid has 68719476736 cells, above memoryCap=1000\n"},
    });
    // Nothing was written or created.
    EXPECT_TRUE(fs::is_empty(f.path));
}

TEST(SimToolMessages, FailuresNameTheFileAndTheCauseOnce)
{
    RunBounded(
        [] {
            TempFolder f;
            const fs::path p = f.path;
            // Each fixture stands in the way of a write or a read: a FIFO and a folder at frame
            // 1's name, a folder and a FIFO to read from, and two regular files that are neither a
            // cache nor a snapshot.
            mkfifo((p / "fifo_0001.kvc").c_str(), 0644);
            fs::create_directories(p / "dir_0001.kvc");
            fs::create_directories(p / "folder.kvc");
            std::ofstream(p / "file") << "a file";
            std::ofstream(p / "junk.kvc") << "not a cache at all, but long enough to hold a header of some size";
            std::ofstream(p / "junk.kvs") << "not a snapshot at all, but long enough to hold a header of some size";
            mkfifo((p / "pipe.kvc").c_str(), 0644);
            const std::string fifo = Frame(p, "fifo_", 1), dir = Frame(p, "dir_", 1);
            const std::string c = (p / "c_.kvc").string();
            // Printed first for every failed read of a resume, before the tool's own line.
            const std::string noData = "File Error: Cannot find data to continue.\nPlease check preferences dialog.\n";
            // A continue of c_ frames 2 to 3 from the given file; it never gets as far as writing.
            auto from = [&](const std::string& file) {
                return std::vector<std::string>{"--out", c, "--frames", "2", "3", "--mode", "continue", "--from", file};
            };
            auto notStarted = [&](const std::string& file, const std::string& cause) {
                return noData + "kvrsim: the simulation did not start: cannot read " + file + ": " + cause + "\n";
            };
            // missing does not exist, and throughFile has a regular file where its folder should
            // be.
            const std::string missing = (p / "nothere.kvc").string(), throughFile = (p / "file" / "x.kvc").string();
            // A cause comes in one of two ways: the system's own text where it refused, such as No
            // such file or directory, or the tool's wording where it checked the kind of file
            // first, such as not a regular file or is a folder. A write through a file fails
            // before the simulation starts; a FIFO or a folder at the frame's name fails only when
            // frame 1 is saved.
            RunTable({
                {"a FIFO as the frame",
                 {"--out", (p / "fifo_.kvc").string(), "--frames", "1", "1", "--yes"},
                 1,
                 "Disk Error: Cannot write to file:\n" + fifo + "\nkvrsim: frame 1 failed: cannot write " + fifo +
                     ": not a regular file\n"},
                {"a folder as the frame",
                 {"--out", (p / "dir_.kvc").string(), "--frames", "1", "1", "--yes"},
                 1,
                 "kvrsim: frame 1 failed: cannot write " + dir + ": is a folder\n"},
                {"a file on the output's way",
                 {"--out", (p / "file" / "o_.kvc").string(), "--frames", "1", "1"},
                 1,
                 "kvrsim: the simulation did not start: cannot write " + Frame(p / "file", "o_", 1) +
                     ": Not a directory\n"},
                {"a missing --from", from(missing), 1, notStarted(missing, "No such file or directory")},
                {"--from through a file", from(throughFile), 1, notStarted(throughFile, "Not a directory")},
                {"--from a folder", from((p / "folder.kvc").string()), 1,
                 notStarted((p / "folder.kvc").string(), "not a regular file")},
                {"--from a FIFO", from((p / "pipe.kvc").string()), 1,
                 notStarted((p / "pipe.kvc").string(), "not a regular file")},
                {"--from a damaged frame", from((p / "junk.kvc").string()), 1,
                 notStarted((p / "junk.kvc").string(), "damaged cache header")},
                {"--from a damaged snapshot", from((p / "junk.kvs").string()), 1,
                 notStarted((p / "junk.kvs").string(), "damaged snapshot")},
                {"no snapshot beside the output",
                 {"--out", c, "--frames", "2", "3", "--mode", "continue"},
                 1,
                 notStarted((p / "c_.kvs").string(), "No such file or directory")},
            });
            // With the object's log on standard error its text is there once, and the
            // tool's line adds the file and the cause without repeating it.
            const RunResult logged = Sim({"--out", (p / "dir_.kvc").string(), "--frames", "1", "1", "--yes", "--log"});
            EXPECT_EQ(logged.exitCode, 1);
            size_t count = 0;
            // Counts each place the failure line occurs, searching on from one past the last hit.
            for (size_t at = logged.err.find("Saving cache data FAILED."); at != std::string::npos;
                 at = logged.err.find("Saving cache data FAILED.", at + 1))
                ++count;
            EXPECT_EQ(count, 1u) << logged.err;
            // The tool's line must come last, after the log, on a line of its own.
            const std::string last = "\nkvrsim: frame 1 failed: cannot write " + dir + ": is a folder\n";
            // Guards the substr below, which would throw out_of_range if err were shorter than the
            // line.
            ASSERT_GE(logged.err.size(), last.size());
            EXPECT_EQ(logged.err.substr(logged.err.size() - last.size()), last) << logged.err;
            // No log line claims that the failed save succeeded.
            EXPECT_EQ(logged.err.find("Saving cache data OK."), std::string::npos) << logged.err;

            // None of the failed continues left a frame of c_, and the FIFO and the folder in the
            // way are still what they were.
            EXPECT_FALSE(fs::exists(p / "c_0002.kvc"));
            EXPECT_TRUE(fs::is_fifo(p / "fifo_0001.kvc"));
            EXPECT_TRUE(fs::is_directory(p / "dir_0001.kvc"));
        },
        std::chrono::seconds(900));
}

TEST(SimToolMessages, ADeniedAccessIsNamedAsTheCause)
{
    // Root passes permission checks, so the program must run as another user, and only root can
    // start it as one.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
    RunBounded(
        [] {
            TempFolder f;
            // The uid held in nobody is not root's 0, so the permission bits set below apply to
            // each run made as it.
            const uid_t nobody = 65534;
            // rwxr-xr-x on the temporary folder: the other user can enter and list it but cannot
            // write into it.
            fs::permissions(f.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
            fs::create_directories(f.path / "ro");
            // ro is r-xr-xr-x, so only root can make anything in it.
            fs::permissions(f.path / "ro", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                               fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
            const std::string secret = (f.path / "secret.kvc").string();
            std::ofstream(secret) << "unreadable";
            // secret is read-write for its owner, root, alone, so the other user cannot open it.
            fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
            // Built by hand the way Sim builds it, since Sim runs the program as the current user.
            std::vector<std::string> args = kSmall;
            const std::vector<std::string> write = {"--out", (f.path / "ro" / "o_.kvc").string(), "--frames", "1", "1"};
            args.insert(args.end(), write.begin(), write.end());
            const RunResult w = RunProgram(kSim, args, nobody);
            EXPECT_EQ(w.exitCode, 1);
            EXPECT_EQ(w.err, "kvrsim: the simulation did not start: cannot write " + Frame(f.path / "ro", "o_", 1) +
                                 ": Permission denied\n");
            // A folder to be made in it: the cause is why it cannot be made, not that it
            // is missing.
            for (const fs::path& missing : {f.path / "ro" / "new", f.path / "ro" / "new" / "deeper"}) {
                args = kSmall;
                const std::vector<std::string> made = {"--out", (missing / "o_.kvc").string(), "--frames", "1", "1"};
                args.insert(args.end(), made.begin(), made.end());
                const RunResult m = RunProgram(kSim, args, nobody);
                EXPECT_EQ(m.exitCode, 1);
                EXPECT_EQ(m.err, "kvrsim: the simulation did not start: cannot write " + Frame(missing, "o_", 1) +
                                     ": Permission denied\n");
                // Neither run left behind the folder it could not make.
                EXPECT_FALSE(fs::exists(f.path / "ro" / "new"));
            }
            // The same for the Extra Detail output of a base run that reads well.
            const std::string base = (f.path / "base_.kvc").string();
            // The base run is made as root and succeeds, so the detail run's only obstacle is its
            // output folder.
            ASSERT_EQ(Sim({"--out", base, "--frames", "1", "1"}).exitCode, 0);
            args = kSmall;
            const fs::path detail = f.path / "ro" / "new" / "d_.kvc";
            const std::vector<std::string> fine = {"--mode", "detail", "--out", base, "--detail-out", detail.string(),
                                                   "--factor", "2", "--frames", "1", "1"};
            args.insert(args.end(), fine.begin(), fine.end());
            const RunResult d = RunProgram(kSim, args, nobody);
            EXPECT_EQ(d.exitCode, 1);
            EXPECT_EQ(d.err, "kvrsim: the simulation did not start: cannot write " +
                                 Frame(f.path / "ro" / "new", "d_", 1) + ": Permission denied\n");
            args = kSmall;
            // rw is open to all, so the output is not the cause and the read of secret is.
            fs::create_directories(f.path / "rw");
            fs::permissions(f.path / "rw", fs::perms::all);
            const std::vector<std::string> read = {"--out", (f.path / "rw" / "c_.kvc").string(), "--frames", "2", "3",
                                                   "--mode", "continue", "--from", secret};
            args.insert(args.end(), read.begin(), read.end());
            const RunResult r = RunProgram(kSim, args, nobody);
            EXPECT_EQ(r.exitCode, 1);
            // The same two lines as any failed read of a resume, with the system's Permission
            // denied as the cause.
            EXPECT_EQ(r.err, "File Error: Cannot find data to continue.\nPlease check preferences dialog.\n"
                             "kvrsim: the simulation did not start: cannot read " + secret + ": Permission denied\n");
        },
        std::chrono::seconds(600));
}

TEST(SimToolMessages, ANewRunDoesNotReplaceACacheWithoutYes)
{
    RunBounded(
        [] {
            TempFolder f;
            const std::string out = (f.path / "o_.kvc").string();
            // An earlier run of frames 2 to 3, whose record lists them.
            ASSERT_EQ(Sim({"--out", out, "--frames", "2", "3"}).exitCode, 0);
            const std::string before = runtest::ReadBytes(Frame(f.path, "o_", 3));
            const std::string snapOut = (f.path / "s_.kvc").string();
            // A snapshot with no record beside it, at the name that runs of s_.kvc would write.
            std::ofstream(f.path / "s_.kvs") << "a snapshot";
            // A new run beside frames of another run is refused wherever they lie (how a
            // farm resubmits the rest of a job), naming them and the command that goes
            // on from them; a snapshot of the names it writes is another run's too.
            const std::string goOn = "; to go on from them: kvrsim --out " + out + " --mode continue --from " +
                                     Frame(f.path, "o_", 3) + " --frames 4 ";
            const std::string frames = "kvrsim: 2 frames (" + Frame(f.path, "o_", 2) + " to " + Frame(f.path, "o_", 3) +
                                       ") of an earlier run exist; a new run replaces them only with --yes";
            const std::string snapshot = "kvrsim: the snapshot " + (f.path / "s_.kvs").string() +
                                         " of an earlier run exists; a new run replaces it only with --yes; the run "
                                         "record " + snapOut + ".kvrun is missing, so which run made it cannot be "
                                         "told and no command goes on from it; --yes starts the run over\n";
            RunTable({
                {"frames that exist", {"--out", out, "--frames", "1", "4"}, 2, frames + goOn + "4 --threads 2\n"},
                {"frames after them", {"--out", out, "--frames", "9", "20"}, 2, frames + goOn + "20 --threads 2\n"},
                // The way on lies past the frames of the command and of the record: none is offered.
                {"frames before them", {"--out", out, "--frames", "1", "1"}, 2,
                 frames + "; the way on from them lies past the frames of this command and of " + out + ".kvrun\n"},
                {"a snapshot that exists", {"--out", snapOut, "--frames", "1", "2", "--snapshot-at", "2"}, 2, snapshot},
                {"a snapshot not asked for", {"--out", snapOut, "--frames", "1", "1"}, 2, snapshot},
            });
            // No refused row wrote anything: frame 1 is still missing and frame 3 keeps its bytes.
            EXPECT_FALSE(fs::exists(Frame(f.path, "o_", 1)));
            EXPECT_EQ(runtest::ReadBytes(Frame(f.path, "o_", 3)), before);
            // --yes replaces the cache as a whole: what the earlier run's record lists and
            // the new run does not write goes. A file no record lists is nobody's to remove.
            const RunResult snapYes = Sim({"--out", snapOut, "--frames", "1", "1", "--yes"});
            EXPECT_EQ(snapYes.exitCode, 0) << snapYes.err;
            EXPECT_EQ(snapYes.err, "");
            EXPECT_EQ(runtest::ReadBytes(f.path / "s_.kvs"), "a snapshot");
            // A --yes start of frames 3 to 4: frame 3 is rewritten, and frame 2, listed by the
            // earlier record but not written by the new run, is removed and named.
            const RunResult yes = Sim({"--out", out, "--frames", "3", "4", "--yes"});
            EXPECT_EQ(yes.exitCode, 0) << yes.err;
            EXPECT_EQ(yes.err, "kvrsim: the earlier run's 1 frame (" + Frame(f.path, "o_", 2) +
                                   ") was removed: --yes replaces the cache\n");
            EXPECT_FALSE(fs::exists(Frame(f.path, "o_", 2)));
            // The same command again (a farm's task requeued) finds its frames made.
            const std::string four = runtest::ReadBytes(Frame(f.path, "o_", 4));
            const RunResult again = Sim({"--out", out, "--frames", "3", "4", "--yes"});
            EXPECT_EQ(again.exitCode, 0) << again.err;
            // The whole of err, word for word: the command is found in the record, and every file
            // it lists has the listed bytes.
            EXPECT_EQ(again.err, "kvrsim: frames 3 to 4 are already in " + out +
                                     ".kvrun as this command makes them, and their files are those it lists: nothing "
                                     "to simulate\n");
            // Nothing on standard output, where frame progress would appear.
            EXPECT_EQ(again.out, "");
            EXPECT_EQ(runtest::ReadBytes(Frame(f.path, "o_", 4)), four);
        },
        std::chrono::seconds(900));
}

TEST(SimToolMessages, ResumingAsTheReadmeShows)
{
    RunBounded(
        [] {
            TempFolder f;
            const fs::path s = f.path / "s";
            const std::string first = (s / "s_.kvc").string(), c = (s / "c_.kvc").string();
            // Frames 1 to 3, with the snapshot taken at frame 2.
            const RunResult straight = Sim({"--out", first, "--frames", "1", "3", "--snapshot-at", "2"});
            ASSERT_EQ(straight.exitCode, 0) << straight.err;
            // Where the snapshot went, by its real name.
            EXPECT_NE(straight.out.find("frame 2: snapshot saved to " + (s / "s_.kvs").string() + "\n"),
                      std::string::npos)
                << straight.out;
            const std::string from = Frame(s, "s_", 3);
            // As the README shows it: no --size.
            auto resume = [&](std::vector<std::string> extra) {
                std::vector<std::string> a = {"--out", c,    "--frames",  "4", "6",      "--mode",
                                              "continue", "--from", from, "--threads", "2", "--skip", "forces,burn"};
                a.insert(a.end(), extra.begin(), extra.end());
                return RunProgram(kSim, a);
            };
            // Naming --from answers the question; without --size the file's grid is taken.
            const RunResult taken = resume({});
            EXPECT_EQ(taken.exitCode, 0) << taken.err;
            EXPECT_EQ(taken.err, "kvrsim: the run goes on as recorded in " + (s / "s_.kvc.kvrun").string() +
                                     " for frame 3: 16 x 16 x 16 cells of 1; skip forces,burn; 2 threads\n");
            // Each new frame loads, and its grid is the file's 16^3 rather than the help's default
            // of 48 48 64.
            for (int frame = 4; frame <= 6; ++frame) {
                SmokeDynamicsMem o;
                ASSERT_EQ(o.LoadOutput(WidenBytes(Frame(s, "c_", frame)).c_str(), nullptr, 0, CHANNEL_ALL, 0), 1);
                EXPECT_EQ(o.Nx() * o.Ny() * o.Nz(), 16 * 16 * 16);
            }
            // The file's grid is the one measured against memoryCap.
            const RunResult capped = resume({"--set", "memoryCap=4095"});
            EXPECT_EQ(capped.exitCode, 2);
            EXPECT_EQ(capped.err, "kvrsim: the grid has 4096 cells, above memoryCap=4095\n");
            // The same grid asked for is the same command, whose frames are there.
            const RunResult again = resume({"--size", "16", "16", "16"});
            EXPECT_EQ(again.exitCode, 0) << again.err;
            EXPECT_EQ(again.err, "kvrsim: frames 4 to 6 are already in " + (s / "c_.kvc.kvrun").string() +
                                     " as this command makes them, and their files are those it lists: nothing to "
                                     "simulate\n");
            // Another grid asked for is refused, naming both.
            const std::string before = runtest::ReadBytes(Frame(s, "c_", 4));
            // A grid that differs from the file's is refused with exit 2, and frame 4 keeps its
            // bytes.
            const RunResult other = resume({"--size", "24", "16", "16"});
            EXPECT_EQ(other.exitCode, 2);
            EXPECT_EQ(other.err, "kvrsim: --size 24 16 16 differs from the run's grid in " + (s / "s_.kvc.kvrun").string() +
                                     ", 16 x 16 x 16 cells of 1\n");
            EXPECT_EQ(runtest::ReadBytes(Frame(s, "c_", 4)), before);
            // A resume from the snapshot beside the output goes on after its frame.
            const RunResult beside = Sim({"--out", first, "--frames", "1", "5", "--mode", "continue"});
            EXPECT_EQ(beside.exitCode, 0) << beside.err;
            EXPECT_EQ(beside.err, "kvrsim: the run resumes after frame 2 of the snapshot " + (s / "s_.kvs").string() +
                                      " and simulates frames 3 to 5; it replaces " +
                                      Frame(s, "s_", 3) + "\n");
            // Frame 2 is not simulated again, and the run reaches frame 5.
            EXPECT_EQ(beside.out.find("frame 2:"), std::string::npos);
            EXPECT_NE(beside.out.find("frame 5: done"), std::string::npos);
        },
        std::chrono::seconds(900));
}

TEST(SimToolMessages, ARunNeverReplacesWhatItReads)
{
    RunBounded(
        [] {
            TempFolder f;
            const fs::path base = f.path / "base";
            const std::string out = (base / "p_.kvc").string();
            // The base frames 1 to 3 that every detail row reads.
            ASSERT_EQ(Sim({"--out", out, "--frames", "1", "3", "--set", "eigMode=1"}).exitCode, 0);
            // A link to the base folder, a detail frame name linked to base frame 2, and a detail
            // snapshot name linked to base frame 1.
            fs::create_directory_symlink(base, f.path / "link");
            fs::create_directories(f.path / "other");
            fs::create_symlink(base / "p_0002.kvc", f.path / "other" / "q_0002.kvc");
            fs::create_symlink(base / "p_0001.kvc", f.path / "other" / "r_.kvs");
            std::vector<Row> rows;
            // Four spellings of --out's own path: as given, through ., through the link and
            // through ..; each leads to the base frames, and the message repeats the spelling
            // given.
            for (const std::string& detail :
                 {out, (base / "." / "p_.kvc").string(), (f.path / "link" / "p_.kvc").string(),
                  (base / ".." / "base" / "p_.kvc").string()}) {
                rows.push_back({"--detail-out " + detail,
                                {"--mode", "detail", "--out", out, "--detail-out", detail, "--factor", "2", "--frames",
                                 "1", "3", "--yes"},
                                2,
                                "kvrsim: --detail-out " + detail + " names the frames of --out " + out +
                                    ", which the detail run reads\n"});
            }
            const std::string q = (f.path / "other" / "q_.kvc").string(), r = (f.path / "other" / "r_.kvc").string();
            // q_'s frame 2 name is a link to base frame 2, so writing it would write the base.
            rows.push_back({"a detail frame linked to a base frame",
                            {"--mode", "detail", "--out", out, "--detail-out", q, "--factor", "2", "--frames", "1",
                             "3", "--yes"},
                            2,
                            "kvrsim: " + (f.path / "other" / "q_0002.kvc").string() + " is a frame of --out " + out +
                                ", which the detail run reads\n"});
            // Only with --snapshot-at 2 does the run write r_.kvs, the link to base frame 1.
            rows.push_back({"the detail snapshot linked to a base frame",
                            {"--mode", "detail", "--out", out, "--detail-out", r, "--factor", "2", "--frames", "1",
                             "3", "--snapshot-at", "2", "--yes"},
                            2,
                            "kvrsim: " + (f.path / "other" / "r_.kvs").string() + " is a frame of --out " + out +
                                ", which the detail run reads\n"});
            // The state a snapshot run starts from is not written over by that run.
            rows.push_back({"--from among the frames written",
                            {"--mode", "snapshot", "--out", out, "--from", Frame(base, "p_", 2), "--frames", "1", "3",
                             "--size", "16", "16", "16", "--yes"},
                            2,
                            "kvrsim: " + Frame(base, "p_", 2) + " is frame 2 of the run, which would replace it\n"});
            // After every refused row, base frame 2 still has its bytes, and q_0002 is still a
            // link rather than a file written through it.
            const std::string before = runtest::ReadBytes(Frame(base, "p_", 2));
            RunTable(rows);
            EXPECT_EQ(runtest::ReadBytes(Frame(base, "p_", 2)), before);
            EXPECT_TRUE(fs::is_symlink(f.path / "other" / "q_0002.kvc"));
        },
        std::chrono::seconds(900));
}

TEST(SimToolMessages, AFrameWhoseFieldsBecameNonFiniteFailsAndIsNotSaved)
{
    RunBounded(
        [] {
            TempFolder f;
            // Finite settings that drive a step past what a float holds.
            for (const std::string setting : {"buoyancyFactor1=1e38", "timeScale=1e30", "gravityStrength=1e38"}) {
                SCOPED_TRACE(setting);
                const std::string out = (f.path / "o_.kvc").string();
                const RunResult r = RunProgram(kSim, {"--out", out, "--frames", "1", "3", "--size", "16", "16", "16",
                                                      "--set", setting, "--yes"});
                EXPECT_EQ(r.exitCode, 1) << r.out;
                EXPECT_EQ(r.err, "kvrsim: frame 1 failed: the velocity became non-finite\n");
                EXPECT_NE(r.out.find("frame 1: failed"), std::string::npos) << r.out;
                // Frame 1 was not saved and no record or other file stays in the folder, so each
                // setting starts with it empty.
                EXPECT_TRUE(fs::is_empty(f.path));
            }
        },
        std::chrono::seconds(900));
}

TEST(SimToolMessages, MissingFoldersOfTheOutputsAreCreated)
{
    RunBounded(
        [] {
            TempFolder f;
            const std::string out = (f.path / "a" / "b" / "o_.kvc").string();
            // Neither a nor a/b exists before this run.
            const RunResult base = Sim({"--out", out, "--frames", "1", "2", "--set", "eigMode=1"});
            EXPECT_EQ(base.exitCode, 0) << base.err;
            EXPECT_TRUE(fs::is_regular_file(Frame(f.path / "a" / "b", "o_", 2)));
            // The detail output goes to c/d, another pair of missing folders.
            const RunResult detail = Sim({"--mode", "detail", "--out", out, "--detail-out",
                                          (f.path / "c" / "d" / "d_.kvc").string(), "--factor", "2", "--frames", "1",
                                          "1"});
            EXPECT_EQ(detail.exitCode, 0) << detail.err;
            EXPECT_TRUE(fs::is_regular_file(Frame(f.path / "c" / "d", "d_", 1)));
        },
        std::chrono::seconds(900));
}

TEST(SimToolMessages, HelpGivesEveryOptionItsDefaultAndTheExitCodes)
{
    const RunResult help = RunProgram(kSim, {"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.err, "");
    // Both aliases print exactly what --help prints.
    for (const std::string alias : {"-h", "-?"}) {
        const RunResult r = RunProgram(kSim, {alias});
        EXPECT_EQ(r.exitCode, 0) << alias;
        EXPECT_EQ(r.out, help.out) << alias;
    }
    // The options used by the tests here; each must start a help line indented by two spaces and
    // be followed by a space.
    for (const std::string option : {"--out", "--frames", "--size", "--voxel", "--threads", "--set", "--skip", "--mode",
                                     "--from", "--detail-out", "--factor", "--snapshot-at", "--yes", "--log"}) {
        // Each option is explained on a line of its own after the usage.
        EXPECT_NE(help.out.find("\n  " + option + " "), std::string::npos) << option;
    }
    // Each fact is matched as plain text anywhere in the help: defaults, ranges and the exit codes
    // the tool ends with.
    for (const std::string fact : {"default 48 48 64", "default 1;", "default none", "at most 8", "1 to 64",
                                   "Exit codes: 0", "1 the start or a frame failed", "2 a bad command line",
                                   "3 cancelled", "75 busy", "status 130", "out_.kvs for\n"}) {
        EXPECT_NE(help.out.find(fact), std::string::npos) << fact;
    }
}

}  // namespace KVR_UNITY_ID
