// kvrsim's journal as one rule, end to end: a command given again is known by what it
// means whatever its spelling and wherever its job folder is mounted, a file is the
// run's only by its bytes (before it is removed, gone on from or adopted), a staged
// snapshot another record names is that cache's, a journal line is never trusted over
// the command's own words, and a record that cannot be read is never replaced silently.
#include <gtest/gtest.h>

#include <zlib.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <string>
#include <vector>

#include "RunFixture.h"
#include "support/RunProgram.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

namespace fs = std::filesystem;
using runtest::Frame;
using runtest::ReadBytes;
using runtest::TempFolder;

// The kvrsim program under test, taken from the folder the build passes as KVR_TOOLS_DIR; every
// run below starts it anew.
const std::string kSim = std::string(KVR_TOOLS_DIR) + "/kvrsim";
// The bound handed to RunBounded for each test body below, each of which starts several kvrsim
// runs one after another on 8 x 8 x 8 grids.
constexpr auto kLimit = std::chrono::seconds(600);

// Runs kvrsim with the given words and nothing added; the checks read the result's exitCode, out
// and err.
RunResult Sim(const std::vector<std::string>& args) { return RunProgram(kSim, args); }

// a is taken by value, so the caller's vector stays as it was and the result is a followed by b,
// in order.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Binary mode keeps the bytes exact, and the default open mode truncates a file already there; the
// temporary stream closes at the end of the statement, so the file is complete before the next
// line reads it or runs kvrsim over it.
void Write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

/// `text` with `from` replaced by `to` once; fails the test when `from` is not there.
std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    // Only the first match is replaced, so a marker that occurs twice changes only at its first
    // place.
    const size_t at = text.find(from);
    // EXPECT rather than ASSERT: a missing marker fails the test, but the text comes back
    // unchanged and the test goes on.
    EXPECT_NE(at, std::string::npos) << "no '" << from << "' in\n" << text;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

/// "7 9465 8832ebf0": frame or snapshot `frame` of the file's bytes, as a record lists it.
std::string Listing(int frame, const fs::path& file)
{
    const std::string bytes = ReadBytes(file);
    char line[96];
    // Frame in decimal, size in bytes, then the zlib CRC-32 of the whole file, started from 0, as
    // eight lowercase hex digits; the cast to uInt holds for the small files here, and 96 chars is
    // ample for the three fields.
    std::snprintf(line, sizeof line, "%d %zu %08lx", frame, bytes.size(),
                  crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
    return line;
}

/// Every file of a folder and its bytes.
std::map<std::string, std::string> Tree(const fs::path& root)
{
    // A std::map keeps the names sorted, so two trees compare equal with == exactly when they hold
    // the same names with the same bytes.
    std::map<std::string, std::string> tree;
    // Only the folder's own level is walked; subfolders and anything that is not a regular file
    // stay out of the tree.
    for (const auto& e : fs::directory_iterator(root))
        if (e.is_regular_file()) tree[e.path().filename().string()] = ReadBytes(e.path());
    return tree;
}

// Two spellings of one command, differing only in the order of their --set words, must be seen as
// the same run once the first is made, even after a later chunk has gone on from it.
TEST(SimToolJournal, OneMeaningOneOutcomeWhateverTheOrderOfItsSettings)
{
    RunBounded(
        [] {
            TempFolder f;
            // The folder o does not exist yet; the first run makes it.
            const std::string out = (f.path / "o" / "p_.kvc").string();
            const std::vector<std::string> head = {"--out", out, "--frames", "1", "3", "--size", "8", "8", "8",
                                                   "--threads", "2"};
            // --yes lets the first run start with nothing in its way; given again, it must not
            // count as asking to start over.
            const auto given = Join(head, {"--set", "vorticityAmount=0.5", "--set", "dt=0.5", "--yes"});
            const auto swapped = Join(head, {"--set", "dt=0.5", "--set", "vorticityAmount=0.5", "--yes"});
            ASSERT_EQ(Sim(given).exitCode, 0);
            // A later chunk of the same cache, going on from frame 3, so the record holds a
            // command after the first and frames 4 to 6 lie beside 1 to 3.
            const RunResult later = Sim({"--out", out, "--mode", "continue", "--from", Frame(f.path / "o", "p_", 3),
                                         "--frames", "4", "6"});
            ASSERT_EQ(later.exitCode, 0) << later.err;
            // Taken after the later chunk, so any rewrite or removal of frames 4 to 6 by the
            // repeated commands shows up as a difference.
            const auto tree = Tree(f.path / "o");
            for (const auto& command : {given, swapped}) {
                // Each spelling in turn: first the words exactly as first given, then the swapped
                // --set order.
                const RunResult again = Sim(command);
                EXPECT_EQ(again.exitCode, 0) << again.err;
                EXPECT_NE(again.err.find("nothing to simulate"), std::string::npos) << again.err;
                EXPECT_TRUE(Tree(f.path / "o") == tree) << "the later chunk's frames were touched";
            }
        },
        kLimit);
}

TEST(SimToolJournal, TheSameWordsOverAnotherBaseAreAnotherDetailRun)
{
    RunBounded(
        [] {
            TempFolder f;
            // Two base runs of the same settings whose frames 1 and 2 differ: b began a frame earlier.
            for (const char* base : {"a", "b"}) {
                // Base a covers frames 1 to 2 and base b frames 0 to 2; with the same settings,
                // b's extra frame makes its frame 2 a different state.
                const RunResult r = Sim({"--out", (f.path / base / "p_.kvc").string(), "--frames", base[0] == 'a' ? "1" : "0",
                                         "2", "--size", "8", "8", "8", "--threads", "1", "--set", "eigMode=1"});
                ASSERT_EQ(r.exitCode, 0) << r.err;
            }
            // Without this difference the two bases could not be told apart by their bytes, and
            // the refusal below would prove nothing.
            ASSERT_NE(ReadBytes(Frame(f.path / "a", "p_", 2)), ReadBytes(Frame(f.path / "b", "p_", 2)));
            // The same detail words for either base; only --out changes, and both write into the
            // one detail folder d.
            auto detail = [&](const char* base) {
                return Sim({"--out", (f.path / base / "p_.kvc").string(), "--mode", "detail", "--detail-out",
                            (f.path / "d" / "e_.kvc").string(), "--factor", "2", "--frames", "1", "2", "--threads", "1"});
            };
            // The detail run over a is made first, so d holds its frames and its record.
            ASSERT_EQ(detail("a").exitCode, 0);
            const auto tree = Tree(f.path / "d");
            const RunResult other = detail("b");
            // Exit 2 with the --yes hint: d's frames belong to a run over another base, so this is
            // a new run and not the same one given again, and d must be left byte for byte.
            EXPECT_EQ(other.exitCode, 2) << other.err;
            EXPECT_NE(other.err.find("only with --yes"), std::string::npos) << other.err;
            EXPECT_TRUE(Tree(f.path / "d") == tree);
            // Over its own base, given again, it is done.
            const RunResult again = detail("a");
            EXPECT_EQ(again.exitCode, 0) << again.err;
            EXPECT_NE(again.err.find("nothing to simulate"), std::string::npos) << again.err;
        },
        kLimit);
}

TEST(SimToolJournal, ACommandGoingOnFromAFileIsTheSameAfterItsJobFolderMoved)
{
    RunBounded(
        [] {
            TempFolder f;
            // job is where the run is made; moved is the name it is renamed to, in the same
            // temporary folder.
            const fs::path job = f.path / "job", moved = f.path / "elsewhere";
            // The snapshot-mode command spelled from a given root: it reads p_.kvs and writes s_
            // frames 4 to 5, both inside that root.
            auto command = [](const fs::path& root) {
                return std::vector<std::string>{"--out", (root / "k" / "s_.kvc").string(), "--mode", "snapshot",
                                                "--from", (root / "k" / "p_.kvs").string(), "--frames", "4", "5"};
            };
            // The base run writes p_ frames 1 to 3 and, at frame 3, the snapshot p_.kvs that the
            // command reads.
            ASSERT_EQ(Sim({"--out", (job / "k" / "p_.kvc").string(), "--frames", "1", "3", "--snapshot-at", "3",
                           "--size", "8", "8", "8", "--threads", "1"})
                          .exitCode,
                      0);
            const RunResult made = Sim(command(job));
            ASSERT_EQ(made.exitCode, 0) << made.err;
            // The records hold no folder of this machine.
            for (const char* record : {"p_.kvc.kvrun", "s_.kvc.kvrun"})
                EXPECT_EQ(ReadBytes(job / "k" / record).find(f.path.string()), std::string::npos)
                    << ReadBytes(job / "k" / record);
            // The whole job folder moves, records and frames included, so only a stored absolute
            // path could tell the two places apart.
            fs::rename(job, moved);
            const auto tree = Tree(moved / "k");
            // The same command with every path under the new place; the moved records must show it
            // as done.
            const RunResult again = Sim(command(moved));
            EXPECT_EQ(again.exitCode, 0) << again.err;
            EXPECT_NE(again.err.find("nothing to simulate"), std::string::npos) << again.err;
            EXPECT_TRUE(Tree(moved / "k") == tree);
        },
        kLimit);
}

TEST(SimToolJournal, AStagedSnapshotAnotherRecordNamesIsThatCachesAndItsCommandFinishesIt)
{
    RunBounded(
        [] {
            TempFolder f;
            const fs::path m = f.path / "m", reference = f.path / "reference";
            // A Field3D cache whose snapshot at frame 2 is p_.kvs, the same name a native cache
            // p_.kvc in that folder would write.
            const auto f3d = [](const fs::path& folder) {
                return std::vector<std::string>{"--out", (folder / "p_.f3d").string(), "--frames", "1", "2",
                                                "--snapshot-at", "2", "--size", "8", "8", "8", "--threads", "1"};
            };
            // The uninterrupted run, in its own folder, gives the bytes of frames, snapshot and
            // record that the finished command must leave.
            ASSERT_EQ(Sim(f3d(reference)).exitCode, 0);
            // Killed between its staged snapshot and putting it in place: the record names
            // the staged file as the snapshot about to be, and the command as under way.
            fs::create_directories(m);
            for (const char* name : {"p_0001.f3d", "p_0002.f3d"}) fs::copy_file(reference / name, m / name);
            // The finished snapshot's bytes, under the hidden staged name beside the place it
            // would be put.
            fs::copy_file(reference / "p_.kvs", m / ".p_.kvs.new");
            std::string record = ReadBytes(reference / "p_.f3d.kvrun");
            const std::string snapshot = "snapshot " + Listing(2, reference / "p_.kvs") + "\n";
            // The record loses the line that lists the snapshot as made, and its done line becomes
            // a task line, so the command reads as under way.
            record = Replace(record, snapshot, "");
            record = Replace(record, "\ndone ", "\ntask ");
            // The staged snapshot listed by frame, size and CRC; the staged copy has the
            // reference's bytes, so the listing matches it.
            record += "task-snapshot " + Listing(2, reference / "p_.kvs") + "\n";
            Write(m / "p_.f3d.kvrun", record);
            // A native cache of the same name would write that snapshot: refused, the staged
            // file left.
            const RunResult kvc = Sim({"--out", (m / "p_.kvc").string(), "--frames", "1", "2", "--snapshot-at", "2",
                                       "--size", "8", "8", "8", "--threads", "1"});
            EXPECT_EQ(kvc.exitCode, 2) << kvc.err;
            EXPECT_NE(kvc.err.find("the snapshot of " + (m / "p_.f3d").string()), std::string::npos) << kvc.err;
            EXPECT_TRUE(fs::exists(m / ".p_.kvs.new"));
            // Refused before its first frame, so nothing of p_.kvc was written.
            EXPECT_FALSE(fs::exists(m / "p_0001.kvc"));
            // The killed command given again ends as it would have.
            const RunResult again = Sim(f3d(m));
            EXPECT_EQ(again.exitCode, 0) << again.err;
            // The staged file is now p_.kvs and the record is the reference's byte for byte: the
            // killed command is finished as if it had never stopped.
            EXPECT_EQ(ReadBytes(m / "p_.kvs"), ReadBytes(reference / "p_.kvs"));
            EXPECT_FALSE(fs::exists(m / ".p_.kvs.new"));
            EXPECT_EQ(ReadBytes(m / "p_.f3d.kvrun"), ReadBytes(reference / "p_.f3d.kvrun"));
        },
        kLimit);
}

TEST(SimToolJournal, ASnapshotAnotherCachesRecordListsIsNeverAdopted)
{
    RunBounded(
        [] {
            TempFolder f;
            const fs::path m = f.path / "m";
            const std::vector<std::string> grid = {"--size", "8", "8", "8", "--threads", "1"};
            // p_.kvc made with a snapshot at frame 2, so p_.kvs and its listing are in p_.kvc's
            // record.
            ASSERT_EQ(Sim(Join({"--out", (m / "p_.kvc").string(), "--frames", "1", "2", "--snapshot-at", "2"}, grid))
                          .exitCode,
                      0);
            // p_.f3d's frames 1 to 2 in the same folder, with no snapshot of its own.
            ASSERT_EQ(Sim(Join({"--out", (m / "p_.f3d").string(), "--frames", "1", "2"}, grid)).exitCode, 0);
            // A line in p_.f3d's record naming p_.kvc's snapshot as its own being put in place.
            std::string record = ReadBytes(m / "p_.f3d.kvrun");
            // p_.f3d's command now reads as under way, with a task-snapshot line whose listing
            // matches p_.kvs's bytes exactly, so only which record owns the file can tell them
            // apart.
            record = Replace(record, "\ndone ", "\ntask ");
            record += "task-snapshot " + Listing(2, m / "p_.kvs") + "\n";
            Write(m / "p_.f3d.kvrun", record);
            // Kept to show that the refused continue leaves p_.kvc's snapshot byte for byte.
            const std::string snapshot = ReadBytes(m / "p_.kvs");
            // A continue of p_.f3d that would read a snapshot and write a new one at frame 4; exit
            // 2 means it was refused before any frame, so no frame 3 exists.
            const RunResult f3d = Sim({"--out", (m / "p_.f3d").string(), "--mode", "continue", "--frames", "3", "4",
                                       "--snapshot-at", "4"});
            EXPECT_EQ(f3d.exitCode, 2) << f3d.err;
            EXPECT_FALSE(fs::exists(m / "p_0003.f3d"));
            EXPECT_EQ(ReadBytes(m / "p_.kvs"), snapshot);
            // p_.kvc still goes on from its own snapshot.
            const RunResult kvc = Sim({"--out", (m / "p_.kvc").string(), "--mode", "continue", "--frames", "3", "4"});
            EXPECT_EQ(kvc.exitCode, 0) << kvc.err;
        },
        kLimit);
}

TEST(SimToolJournal, YesRemovesOnlyFilesWhoseBytesAreListed)
{
    RunBounded(
        [] {
            TempFolder f;
            const fs::path o = f.path / "o";
            const std::vector<std::string> grid = {"--size", "8", "8", "8", "--threads", "1"};
            const std::string out = (o / "p_.kvc").string();
            // Frames 1 to 4 are made, and the record lists each with its size and CRC.
            ASSERT_EQ(Sim(Join({"--out", out, "--frames", "1", "4"}, grid)).exitCode, 0);
            // Frame 4's name holds another file of its size.
            std::string other = ReadBytes(Frame(o, "p_", 4));
            // The middle byte is changed by XOR with a nonzero value, so the file keeps its size
            // but no longer matches the CRC its listing holds.
            other[other.size() / 2] = static_cast<char>(other[other.size() / 2] ^ 0x5a);
            Write(Frame(o, "p_", 4), other);
            // A --yes start of frames 1 to 2 over the run of 1 to 4: frames 1 and 2 are rewritten,
            // while frames 3 and 4 are listed but not written.
            const RunResult yes = Sim(Join({"--out", out, "--frames", "1", "2", "--yes"}, grid));
            EXPECT_EQ(yes.exitCode, 0) << yes.err;
            // Frame 4 keeps its changed bytes, since they are not the listed ones.
            EXPECT_EQ(ReadBytes(Frame(o, "p_", 4)), other) << yes.err;
            EXPECT_FALSE(fs::exists(Frame(o, "p_", 3))) << "frame 3, as listed, goes with --yes";

            // A journal line naming a file to remove by a CRC that is not its own.
            TempFolder g;
            const fs::path q = g.path / "o";
            const std::string outQ = (q / "p_.kvc").string();
            // A second cache in a folder of its own, of frames 1 to 2 only; the changed frame 4 is
            // copied in beside it.
            ASSERT_EQ(Sim(Join({"--out", outQ, "--frames", "1", "2"}, grid)).exitCode, 0);
            fs::copy_file(Frame(o, "p_", 4), Frame(q, "p_", 4));
            std::string record = ReadBytes(q / "p_.kvc.kvrun");
            // The copied frame's size is kept and its CRC replaced, so the line matches the file
            // by frame and size but not by CRC.
            const std::string listing = Listing(4, Frame(q, "p_", 4));
            // The added task line spells the same command given below, with its defaults written
            // out, and the task-remove line asks for frame 4 to be removed.
            record += "task 1 2 --mode start --frames 1 2 --size 8 8 8 --voxel 1 --threads 1 --skip none --yes\n"
                      "task-remove " + listing.substr(0, listing.rfind(' ')) + " 00000000\n";
            // The done line for frames 1 to 2 no longer reads as one, so only the task line speaks
            // for this command.
            record = Replace(record, "\ndone 1 2 ", "\n#done 1 2 ");
            Write(q / "p_.kvc.kvrun", record);
            // A frame of its own gone: the command is under way again, from its start.
            fs::remove(Frame(q, "p_", 2));
            const RunResult again = Sim(Join({"--out", outQ, "--frames", "1", "2", "--yes"}, grid));
            // The command succeeds, but frame 4 stays because the task-remove listing does not
            // match its bytes.
            EXPECT_EQ(again.exitCode, 0) << again.err;
            EXPECT_TRUE(fs::exists(Frame(q, "p_", 4))) << again.err;
        },
        kLimit);
}

TEST(SimToolJournal, AJournalLineIsNeverTrustedOverTheCommandsOwnFrames)
{
    RunBounded(
        [] {
            TempFolder f;
            const fs::path o = f.path / "o";
            const std::string out = (o / "p_.kvc").string();
            // Frames 1 to 3, with the snapshot at 3 that the chunk goes on from.
            ASSERT_EQ(Sim({"--out", out, "--frames", "1", "3", "--snapshot-at", "3", "--size", "8", "8", "8",
                           "--threads", "1"})
                          .exitCode,
                      0);
            const std::vector<std::string> chunk = {"--out", out, "--mode", "continue", "--frames", "4", "6"};
            // The continue chunk of frames 4 to 6 is made once, so the record holds a done line
            // for it.
            ASSERT_EQ(Sim(chunk).exitCode, 0);
            const std::string record = ReadBytes(o / "p_.kvc.kvrun");
            // Its done line now claims frames 4 to 9999, frames the command itself never named.
            Write(o / "p_.kvc.kvrun", Replace(record, "\ndone 4 6 ", "\ndone 4 9999 "));
            // Given again, the same chunk must read its record as damaged and exit 1, rather than
            // treat frames 4 to 6 as done or go on past 6.
            const RunResult r = Sim(chunk);
            EXPECT_EQ(r.exitCode, 1) << r.err;
            EXPECT_NE(r.err.find("damaged run record"), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(Frame(o, "p_", 7)));
        },
        kLimit);
}

TEST(SimToolJournal, AResumeIntoANewCacheCarriesNoneOfTheOtherCachesCommands)
{
    RunBounded(
        [] {
            TempFolder f;
            const fs::path o = f.path / "o";
            // Frames 1 to 3 of p_ with no --snapshot-at, so the resume reads frame 3's file
            // itself.
            ASSERT_EQ(Sim({"--out", (o / "p_.kvc").string(), "--frames", "1", "3", "--size", "8", "8", "8",
                           "--threads", "1"})
                          .exitCode,
                      0);
            // A new cache c_ going on from p_'s frame 3.
            const RunResult r = Sim({"--out", (o / "c_.kvc").string(), "--mode", "continue", "--from",
                                     Frame(o, "p_", 3), "--frames", "4", "5"});
            ASSERT_EQ(r.exitCode, 0) << r.err;
            const std::string record = ReadBytes(o / "c_.kvc.kvrun");
            // c_'s record holds no line of p_'s command, and it names --from by the file's name
            // alone, without its folder.
            EXPECT_EQ(record.find("\ndone 1 3 "), std::string::npos) << record;
            EXPECT_NE(record.find("\ndone 4 5 --mode continue --from p_0003.kvc "), std::string::npos) << record;
        },
        kLimit);
}

TEST(SimToolJournal, ADamagedRecordReplacedByYesIsNamedWithWhatStays)
{
    RunBounded(
        [] {
            TempFolder f;
            const fs::path o = f.path / "o";
            const std::string out = (o / "p_.kvc").string();
            const std::vector<std::string> grid = {"--size", "8", "8", "8", "--threads", "1"};
            // Frames 1 to 3 are made and listed.
            ASSERT_EQ(Sim(Join({"--out", out, "--frames", "1", "3"}, grid)).exitCode, 0);
            // A line the record cannot read is appended, so the whole record counts as damaged.
            Write(o / "p_.kvc.kvrun", ReadBytes(o / "p_.kvc.kvrun") + "frame two\n");
            // A --yes start of frames 1 to 2: it may replace the damaged record, and must say so.
            const RunResult r = Sim(Join({"--out", out, "--frames", "1", "2", "--yes"}, grid));
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_NE(r.err.find("--yes replaces the damaged run record " + (o / "p_.kvc.kvrun").string()),
                      std::string::npos)
                << r.err;
            // Frame 3 lies outside the new run's frames, and with the record unreadable no record
            // lists it, so it is kept and named.
            EXPECT_NE(r.err.find("1 frame (" + Frame(o, "p_", 3) + ") stays, listed in no record"), std::string::npos)
                << r.err;
            EXPECT_TRUE(fs::exists(Frame(o, "p_", 3)));
        },
        kLimit);
}

}  // namespace KVR_UNITY_ID
