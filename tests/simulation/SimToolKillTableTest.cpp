// A farm node stopped at any moment: kvrsim ended by SIGKILL right after each of its
// file-system writes in turn (the writer's test fault, KVR_TEST_KILL_AFTER_WRITES), then
// the same command given again, as a farm gives it after a preemption. Whatever the write
// it stopped after, the folder must end byte for byte as the uninterrupted command leaves
// it, the cache of a neighbour included; and the command given once more, finished, says
// there is nothing to simulate and touches nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "RunFixture.h"
#include "support/RunProgram.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

namespace fs = std::filesystem;
using runtest::ReadBytes;
using runtest::TempFolder;

const std::string kSim = std::string(KVR_TOOLS_DIR) + "/kvrsim";
constexpr auto kLimit = std::chrono::seconds(900);
/// More writes than any command here makes: the kill never comes.
constexpr int kMostWrites = 200;

/// Every file under `root` (its path below root) and its bytes; folders as empty texts.
std::map<std::string, std::string> Tree(const fs::path& root)
{
    std::map<std::string, std::string> tree;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(e.path(), root).string();
        tree[name] = e.is_regular_file() ? ReadBytes(e.path()) : std::string();
    }
    return tree;
}

/// Times of every file, to tell a command that touched none. (A folder's own time
/// changes with the lock file every run makes and removes.)
std::map<std::string, long long> Times(const fs::path& root)
{
    std::map<std::string, long long> times;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        if (lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            times[fs::relative(e.path(), root).string()] = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    }
    return times;
}

/// What differs between two trees, one name a line; empty when they are the same.
std::string Differences(const std::map<std::string, std::string>& want, const std::map<std::string, std::string>& got)
{
    std::string text;
    for (const auto& [name, bytes] : want) {
        const auto it = got.find(name);
        if (it == got.end()) text += "missing " + name + "\n";
        else if (it->second != bytes) text += "differs " + name + "\n";
    }
    for (const auto& [name, bytes] : got)
        if (!want.count(name)) text += "extra " + name + "\n";
    return text;
}

RunResult Sim(const std::vector<std::string>& args, int killAfter = 0)
{
    RunControl control;
    if (killAfter > 0) control.environment.push_back("KVR_TEST_KILL_AFTER_WRITES=" + std::to_string(killAfter));
    return RunProgram(kSim, args, control);
}

const std::vector<std::string> kGrid = {"--size", "8", "8", "8", "--threads", "1"};
/// Without --threads: the command resolves the count once and keeps it when given again.
const std::vector<std::string> kGridOwnThreads = {"--size", "8", "8", "8"};

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string Line(const std::vector<std::string>& words)
{
    std::string line;
    for (const std::string& w : words) line += (line.empty() ? "" : " ") + w;
    return line;
}

/// One command of a farm's job: the runs that made the folder it finds (each run to the
/// end, in order), and its own arguments. Paths are below the folder `{W}`.
struct Row {
    std::string name;
    std::vector<std::vector<std::string>> before;
    std::vector<std::string> command;
};

std::vector<std::string> At(const fs::path& w, std::vector<std::string> args)
{
    for (std::string& a : args)
        for (size_t at = a.find("{W}"); at != std::string::npos; at = a.find("{W}"))
            a.replace(at, 3, w.string());
    return args;
}

/// Kills the command after its 1st, 2nd, ... write until it ends by itself; after each
/// kill the command is given again once: it must exit 0 and leave the tree of the
/// uninterrupted command.
void ExpectEveryKillEndsAsTheUninterruptedRun(const Row& row, const fs::path& root)
{
    SCOPED_TRACE(row.name);
    const fs::path start = root / "start", w = root / "w";
    fs::remove_all(start);
    fs::remove_all(w);
    fs::create_directories(w / "m");
    // A neighbour in the cache's folder, whose files no run of another cache touches.
    ASSERT_EQ(Sim(Join({"--out", (w / "m" / "q_.kvc").string(), "--frames", "1", "2", "--snapshot-at", "2"}, kGrid))
                  .exitCode,
              0);
    for (const auto& args : row.before) {
        const RunResult r = Sim(At(w, args));
        ASSERT_EQ(r.exitCode, 0) << Line(At(w, args)) << "\n" << r.err;
    }
    fs::copy(w, start, fs::copy_options::recursive);
    const std::vector<std::string> command = At(w, row.command);
    SCOPED_TRACE(Line(command));

    // The uninterrupted command, in the same folder: its files name no other path.
    const RunResult straight = Sim(command);
    ASSERT_EQ(straight.exitCode, 0) << straight.err;
    const auto want = Tree(w);

    int kills = 0;
    for (int n = 1; n <= kMostWrites; ++n) {
        SCOPED_TRACE("killed after write " + std::to_string(n));
        fs::remove_all(w);
        fs::copy(start, w, fs::copy_options::recursive);
        const RunResult killed = Sim(command, n);
        if (killed.exitCode == 0) break;  // it made fewer writes: every one was taken
        ASSERT_EQ(killed.signal, SIGKILL) << killed.exitCode << "\n" << killed.err;
        ++kills;
        const RunResult again = Sim(command);
        ASSERT_NE(again.signal, SIGABRT) << again.err;
        ASSERT_EQ(again.exitCode, 0) << again.err;
        EXPECT_EQ(Differences(want, Tree(w)), "") << again.err;
    }
    EXPECT_GT(kills, 5);

    // Requeued once finished: nothing to do, nothing touched.
    const auto tree = Tree(w);
    const auto times = Times(w);
    const RunResult requeued = Sim(command);
    EXPECT_EQ(requeued.exitCode, 0) << requeued.err;
    EXPECT_NE(requeued.err.find("nothing to simulate"), std::string::npos) << requeued.err;
    EXPECT_EQ(requeued.out, "");
    EXPECT_EQ(Differences(tree, Tree(w)), "");
    EXPECT_TRUE(times == Times(w));
}

const std::string kOut = "{W}/m/p_.kvc";

TEST(SimToolKillTable, AStartChunkKilledAfterAnyWriteEndsAsTheUninterruptedRun)
{
    RunBounded(
        [] {
            TempFolder f;
            ExpectEveryKillEndsAsTheUninterruptedRun(
                {"a start chunk with a snapshot, on the threads it resolves",
                 {},
                 Join({"--out", kOut, "--frames", "1", "3", "--snapshot-at", "3"}, kGridOwnThreads)},
                f.path);
            // Field3D frames share the snapshot's name with the native cache beside them.
            ExpectEveryKillEndsAsTheUninterruptedRun(
                {"a Field3D start chunk with a snapshot",
                 {},
                 Join({"--out", "{W}/m/p_.f3d", "--frames", "1", "2", "--snapshot-at", "2"}, kGrid)},
                f.path);
        },
        kLimit);
}

TEST(SimToolKillTable, AContinueChunkKilledAfterAnyWriteEndsAsTheUninterruptedRun)
{
    RunBounded(
        [] {
            TempFolder f;
            const std::vector<std::string> first = Join({"--out", kOut, "--frames", "1", "3", "--snapshot-at", "3"}, kGrid);
            // Replacing the snapshot it went on from at the end, and inside its range.
            ExpectEveryKillEndsAsTheUninterruptedRun(
                {"a continue chunk", {first}, {"--out", kOut, "--mode", "continue", "--frames", "4", "6", "--snapshot-at", "6"}},
                f.path);
            ExpectEveryKillEndsAsTheUninterruptedRun({"a continue chunk with its snapshot inside its range",
                                                      {first},
                                                      {"--out", kOut, "--mode", "continue", "--frames", "4", "6",
                                                       "--snapshot-at", "5"}},
                                                     f.path);
        },
        kLimit);
}

TEST(SimToolKillTable, ASnapshotModeAndAYesRunKilledAfterAnyWriteEndAsTheUninterruptedRun)
{
    RunBounded(
        [] {
            TempFolder f;
            ExpectEveryKillEndsAsTheUninterruptedRun(
                {"a run from another cache's snapshot",
                 {Join({"--out", "{W}/src/s_.kvc", "--frames", "1", "3", "--snapshot-at", "3"}, kGrid)},
                 {"--out", kOut, "--mode", "snapshot", "--from", "{W}/src/s_.kvs", "--frames", "4", "6"}},
                f.path);
            ExpectEveryKillEndsAsTheUninterruptedRun(
                {"a --yes start over an earlier run",
                 {Join({"--out", kOut, "--frames", "1", "5", "--snapshot-at", "2"}, kGrid)},
                 Join({"--out", kOut, "--frames", "1", "3", "--set", "vorticityAmount=3", "--yes"}, kGrid)},
                f.path);
        },
        kLimit);
}

TEST(SimToolKillTable, DetailRunsKilledAfterAnyWriteEndAsTheUninterruptedRun)
{
    RunBounded(
        [] {
            TempFolder f;
            const std::vector<std::string> base =
                Join({"--out", kOut, "--frames", "1", "4", "--set", "eigMode=1"}, kGrid);
            const std::vector<std::string> detail = {"--out", kOut, "--mode", "detail", "--detail-out", "{W}/m/d_.kvc",
                                                     "--factor", "2", "--frames", "1", "2", "--snapshot-at", "2"};
            ExpectEveryKillEndsAsTheUninterruptedRun({"a detail run", {base}, detail}, f.path);
            ExpectEveryKillEndsAsTheUninterruptedRun({"a detail-continue chunk",
                                                      {base, detail},
                                                      {"--out", kOut, "--mode", "detail-continue", "--detail-out",
                                                       "{W}/m/d_.kvc", "--frames", "3", "4", "--snapshot-at", "4"}},
                                                     f.path);
        },
        kLimit);
}

}  // namespace KVR_UNITY_ID
