// kvrsim on a farm that people also touch: a three-chunk job whose files someone changed
// afterwards (a frame of each chunk removed, the snapshot removed, the cache converted in
// place). Whichever chunk the farm gives again, it either makes the job's files again
// exactly, or refuses with one line that names what is gone or changed and prints one
// command, accepted as printed; and once every chunk was given again the folder is the
// uninterrupted job's, byte for byte.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "RunFixture.h"
#include "support/BackgroundRun.h"
#include "support/RunProgram.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

namespace fs = std::filesystem;
using runtest::Frame;
using runtest::ReadBytes;
using runtest::Words;
using runtest::TempFolder;

const std::string kSim = std::string(KVR_TOOLS_DIR) + "/kvrsim";
const std::string kConvert = std::string(KVR_TOOLS_DIR) + "/kvrconvert";


/// The job's three chunks, writing k/p_.kvc below `root`.
std::vector<std::vector<std::string>> Chunks(const fs::path& root)
{
    const std::string out = (root / "k" / "p_.kvc").string();
    return {{"--out", out, "--frames", "1", "4", "--snapshot-at", "4", "--size", "8", "8", "8", "--threads", "1"},
            {"--out", out, "--mode", "continue", "--frames", "5", "8", "--snapshot-at", "8"},
            {"--out", out, "--mode", "continue", "--frames", "9", "12", "--snapshot-at", "12"}};
}

/// The job's files: frames and snapshot by name and bytes, and the record's lines (in
/// any order: a command given again writes its done line last).
std::map<std::string, std::string> Files(const fs::path& folder)
{
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.ends_with(".kvrun")) {
            const std::string text = ReadBytes(e.path());
            for (size_t at = 0; at < text.size();) {
                const size_t end = text.find('\n', at);
                files["record: " + text.substr(at, end - at)] = "";
                at = end + 1;
            }
        } else {
            files[name] = ReadBytes(e.path());
        }
    }
    return files;
}

std::string Difference(const std::map<std::string, std::string>& want, const std::map<std::string, std::string>& got)
{
    std::string text;
    for (const auto& [name, bytes] : want)
        if (!got.count(name)) text += "missing " + name + "\n";
        else if (got.at(name) != bytes) text += "differs " + name + "\n";
    for (const auto& [name, bytes] : got)
        if (!want.count(name)) text += "extra " + name + "\n";
    return text;
}

struct Touch {
    const char* name;
    void (*apply)(const fs::path& k);
};

TEST(SimToolTouched, EveryChunkGivenAgainRestoresTheJobOrRefusesWithOneCommandThatDoes)
{
    RunBounded(
        [] {
            TempFolder f;
            const fs::path reference = f.path / "reference", state = f.path / "state", work = f.path / "w";
            for (const auto& chunk : Chunks(reference)) {
                const RunResult r = RunProgram(kSim, chunk);
                ASSERT_EQ(r.exitCode, 0) << r.err;
            }
            const auto want = Files(reference / "k");
            const std::vector<Touch> touches = {
                {"a frame of the first chunk removed", [](const fs::path& k) { fs::remove(Frame(k, "p_", 2)); }},
                {"a frame of the second chunk removed", [](const fs::path& k) { fs::remove(Frame(k, "p_", 6)); }},
                {"a frame of the last chunk removed", [](const fs::path& k) { fs::remove(Frame(k, "p_", 11)); }},
                {"the snapshot removed", [](const fs::path& k) { fs::remove(k / "p_.kvs"); }},
                {"the cache converted in place",
                 [](const fs::path& k) {
                     const std::string cache = (k / "p_.kvc").string();
                     const RunResult r = RunProgram(kConvert, {"-i", cache, "-o", cache, "-r", "1", "12"});
                     EXPECT_EQ(r.exitCode, 0) << r.err;
                 }},
            };
            for (const Touch& touch : touches) {
                SCOPED_TRACE(touch.name);
                fs::remove_all(state);
                fs::copy(reference, state, fs::copy_options::recursive);
                touch.apply(state / "k");
                ASSERT_NE(Difference(want, Files(state / "k")), "") << "the touch changed nothing";
                for (size_t given = 0; given < 3; ++given) {
                    SCOPED_TRACE("chunk " + std::to_string(given + 1) + " given again");
                    fs::remove_all(work);
                    fs::copy(state, work, fs::copy_options::recursive);
                    const std::vector<std::vector<std::string>> chunks = Chunks(work);
                    const RunResult r = RunProgram(kSim, chunks[given]);
                    if (r.exitCode != 0) {
                        ASSERT_EQ(r.exitCode, 2) << r.err;
                        // One line, naming what is gone or changed, with one command.
                        ASSERT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
                        EXPECT_TRUE(r.err.find(" is missing") != std::string::npos ||
                                    r.err.find(" changed since the run wrote ") != std::string::npos)
                            << r.err;
                        const size_t at = r.err.find(": kvrsim --out ");
                        ASSERT_NE(at, std::string::npos) << r.err;
                        std::vector<std::string> printed = Words(r.err.substr(at + 2, r.err.size() - at - 3));
                        printed.erase(printed.begin());
                        const RunResult p = RunProgram(kSim, printed);
                        EXPECT_EQ(p.exitCode, 0) << r.err << p.err;
                    }
                    // The farm gives every chunk again: each is accepted, and the job's files
                    // are the uninterrupted job's.
                    for (const auto& chunk : chunks) {
                        const RunResult again = RunProgram(kSim, chunk);
                        EXPECT_EQ(again.exitCode, 0) << again.err;
                    }
                    EXPECT_EQ(Difference(want, Files(work / "k")), "");
                }
            }
        },
        std::chrono::seconds(900));
}

TEST(SimToolTouched, ARestoreKilledAfterAnyWriteEndsAsTheUninterruptedJobWhenGivenAgain)
{
    RunBounded(
        [] {
            TempFolder f;
            const fs::path reference = f.path / "reference", state = f.path / "state", work = f.path / "w";
            for (const auto& chunk : Chunks(reference)) ASSERT_EQ(RunProgram(kSim, chunk).exitCode, 0);
            const auto want = Files(reference / "k");
            // The first chunk making its frame again; the last making frames of the first two
            // chunks and the snapshot again.
            const std::vector<std::pair<size_t, std::vector<std::string>>> cases = {
                {0, {"p_0002.kvc"}}, {2, {"p_0002.kvc", "p_0006.kvc", "p_.kvs"}}};
            for (const auto& [given, removed] : cases) {
                SCOPED_TRACE("chunk " + std::to_string(given + 1));
                fs::remove_all(state);
                fs::copy(reference, state, fs::copy_options::recursive);
                for (const std::string& name : removed) fs::remove(state / "k" / name);
                int kills = 0;
                for (int n = 1; n <= 60; ++n) {
                    SCOPED_TRACE("killed after write " + std::to_string(n));
                    fs::remove_all(work);
                    fs::copy(state, work, fs::copy_options::recursive);
                    const std::vector<std::string> command = Chunks(work)[given];
                    RunControl control;
                    control.environment.push_back("KVR_TEST_KILL_AFTER_WRITES=" + std::to_string(n));
                    const RunResult killed = RunProgram(kSim, command, control);
                    if (killed.exitCode == 0) break;
                    ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
                    ++kills;
                    const RunResult again = RunProgram(kSim, command);
                    ASSERT_EQ(again.exitCode, 0) << again.err;
                    EXPECT_EQ(Difference(want, Files(work / "k")), "") << again.err;
                }
                EXPECT_GE(kills, 2);
            }
        },
        std::chrono::seconds(900));
}

/// A run of frames 1 to 4 in `k`, then a chunk of frames 5 to 8 that went on from the
/// saved frame 4 (not from a snapshot) and saved the snapshot of frame 8; the chunk's
/// command, empty when a run failed.
std::vector<std::string> SecondChunkFromAFrame(const fs::path& k)
{
    const std::string out = (k / "p_.kvc").string();
    const RunResult first =
        RunProgram(kSim, {"--out", out, "--frames", "1", "4", "--size", "16", "16", "16", "--threads", "1"});
    EXPECT_EQ(first.exitCode, 0) << first.err;
    const std::vector<std::string> second = {"--out", out, "--mode", "continue", "--from", Frame(k, "p_", 4),
                                             "--frames", "5", "8", "--snapshot-at", "8"};
    const RunResult made = RunProgram(kSim, second);
    EXPECT_EQ(made.exitCode, 0) << made.err;
    return first.exitCode == 0 && made.exitCode == 0 ? second : std::vector<std::string>{};
}

/// The chunk after it, from that snapshot.
std::vector<std::string> ThirdChunk(const fs::path& k)
{
    return {"--out", (k / "p_.kvc").string(), "--mode", "continue", "--frames", "9", "10", "--snapshot-at", "10"};
}

TEST(SimToolTouched, AChunkThatWentOnFromAFrameMakesARemovedFrameAgainFromIt)
{
    RunBounded(
        [] {
            TempFolder f;
            const fs::path k = f.path / "k";
            // From the frame the second chunk went on from, still as it was, its frames
            // come out as it made them.
            const std::vector<std::string> second = SecondChunkFromAFrame(k);
            ASSERT_FALSE(second.empty());
            // A later chunk went on from its snapshot: its files and snapshot stay.
            ASSERT_EQ(RunProgram(kSim, ThirdChunk(k)).exitCode, 0);
            const auto job = Files(k);
            const std::string six = ReadBytes(Frame(k, "p_", 6));
            const auto seven = fs::last_write_time(Frame(k, "p_", 7));
            fs::remove(Frame(k, "p_", 6));
            const RunResult r = RunProgram(kSim, second);
            ASSERT_EQ(r.exitCode, 0) << r.err;
            EXPECT_NE(r.err.find("simulated again from " + Frame(k, "p_", 4) + ", the frame its chunk went on from"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(ReadBytes(Frame(k, "p_", 6)), six) << r.err;
            // Its files that are as listed are not written again.
            EXPECT_EQ(fs::last_write_time(Frame(k, "p_", 7)), seven);
            EXPECT_EQ(Difference(job, Files(k)), "") << r.err;
            const RunResult again = RunProgram(kSim, second);
            EXPECT_EQ(again.exitCode, 0) << again.err;
            EXPECT_NE(again.err.find("nothing to simulate"), std::string::npos) << again.err;

            // The later chunk's frame is not made again as one run with the chunk it went
            // on from (the two part ways): it refuses, saying its way on differs.
            const fs::path later = f.path / "later";
            fs::copy(k, later, fs::copy_options::recursive);
            fs::remove(Frame(later, "p_", 10));
            const RunResult third = RunProgram(kSim, ThirdChunk(later));
            EXPECT_EQ(third.exitCode, 2) << third.err;
            EXPECT_NE(third.err.find("the frames it makes will differ from the run's"), std::string::npos)
                << third.err;

            // Killed after any of its writes, the same command given again ends as the
            // chunk did.
            const fs::path state = f.path / "state";
            fs::copy(k, state, fs::copy_options::recursive);
            fs::remove(state / "p_0006.kvc");
            const auto want = Files(k);
            int kills = 0;
            for (int n = 1; n <= 40; ++n) {
                SCOPED_TRACE("killed after write " + std::to_string(n));
                fs::remove_all(k);
                fs::copy(state, k, fs::copy_options::recursive);
                RunControl control;
                control.environment.push_back("KVR_TEST_KILL_AFTER_WRITES=" + std::to_string(n));
                const RunResult killed = RunProgram(kSim, second, control);
                if (killed.exitCode == 0) break;
                ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
                ++kills;
                const RunResult given = RunProgram(kSim, second);
                ASSERT_EQ(given.exitCode, 0) << given.err;
                EXPECT_EQ(Difference(want, Files(k)), "") << given.err;
            }
            EXPECT_GE(kills, 2);
        },
        std::chrono::seconds(600));
}

TEST(SimToolTouched, WithoutAnExactWayTheRefusalSaysTheFramesWillDifferAndItsCommandIsAccepted)
{
    RunBounded(
        [] {
            TempFolder f;
            const fs::path k = f.path / "k";
            const std::vector<std::string> second = SecondChunkFromAFrame(k);
            ASSERT_FALSE(second.empty());
            // The frame the chunk went on from is another now: no run makes its frames.
            fs::remove(Frame(k, "p_", 4));
            fs::copy_file(Frame(k, "p_", 3), Frame(k, "p_", 4));
            fs::remove(Frame(k, "p_", 6));
            const RunResult r = RunProgram(kSim, second);
            ASSERT_EQ(r.exitCode, 2) << r.err;
            EXPECT_NE(r.err.find(Frame(k, "p_", 6) + " is missing"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("the frames it makes will differ from the run's"), std::string::npos) << r.err;
            const size_t at = r.err.find(": kvrsim --out ");
            ASSERT_NE(at, std::string::npos) << r.err;
            std::vector<std::string> printed = Words(r.err.substr(at + 2, r.err.size() - at - 3));
            printed.erase(printed.begin());
            EXPECT_EQ(std::find(printed.begin(), printed.end(), "--from") + 1 < printed.end()
                          ? *(std::find(printed.begin(), printed.end(), "--from") + 1)
                          : std::string(),
                      Frame(k, "p_", 3));
            const RunResult p = RunProgram(kSim, printed);
            EXPECT_EQ(p.exitCode, 0) << p.err;
            EXPECT_TRUE(fs::exists(Frame(k, "p_", 6)));
        },
        std::chrono::seconds(600));
}

TEST(SimToolTouched, ADetailChunkWhoseBaseFrameIsNotWrittenYetIsBusy)
{
    RunBounded(
        [] {
            TempFolder f;
            const fs::path b = f.path / "b";
            fs::create_directories(b);
            const std::string base = (b / "p_.kvc").string();
            ASSERT_EQ(RunProgram(kSim, {"--out", base, "--frames", "1", "2", "--size", "8", "8", "8", "--threads", "1",
                                        "--set", "eigMode=1"})
                          .exitCode,
                      0);
            // The base run is being written on: its lock is held, frame 3 not there yet.
            BackgroundRun holder(kSim, {"--out", base, "--frames", "3", "100000", "--mode", "continue", "--from",
                                        Frame(b, "p_", 2)});
            ASSERT_GT(holder.pid, 0);
            ASSERT_TRUE(holder.ReadUntil("frame 3: done")) << holder.text;
            const RunResult r = RunProgram(kSim, {"--out", base, "--mode", "detail", "--detail-out",
                                                  (f.path / "d" / "e_.kvc").string(), "--factor", "2", "--frames",
                                                  "99990", "99991", "--threads", "1"});
            holder.Stop();
            EXPECT_EQ(r.exitCode, 75) << r.err;
            EXPECT_NE(r.err.find("is not written yet: " + base + " is being written by another kvrsim (process "),
                      std::string::npos)
                << r.err;
            EXPECT_NE(r.err.find("; the same command can be given again once it has written it\n"), std::string::npos)
                << r.err;
        },
        std::chrono::seconds(300));
}

}  // namespace KVR_UNITY_ID
