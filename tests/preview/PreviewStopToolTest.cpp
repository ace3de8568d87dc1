// kvrpreview stopped by real signals while it writes a movie. One Ctrl-C, SIGTERM,
// SIGHUP (a closed terminal) or SIGQUIT ends the run after the frame in hand with 3 and
// one line; a second one ends it at once, by that signal. Either way the folder holds
// what it held before: the older movie untouched, no hidden temporary, no still. A
// signal the tool was started with ignored (a script's background job, `trap '' INT`)
// stays ignored.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "support/RunProgram.h"
#include "support/Watchdog.h"

namespace fs = std::filesystem;

namespace KVR_UNITY_ID {

const std::string kTool = std::string(KVR_TOOLS_DIR) + "/kvrpreview";
const std::string kGenerator = std::string(KVR_TOOLS_DIR) + "/kvrgen";
constexpr auto kLimit = std::chrono::seconds(600);

std::set<std::string> NamesIn(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

std::string Contents(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// Forty frames of the generator's plume, enough that a movie is still running when
/// the signals arrive after its second frame.
class PreviewStopTool : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = fs::path(::testing::TempDir()) / ("kvrpreview_stop_" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "in");
        RunResult r;
        RunBounded([&] { r = RunProgram(kGenerator, {"--out", Base(), "--frames", "1", "40", "--size", "24"}); },
                   kLimit);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }
    static std::string Base() { return (dir_ / "in" / "plume_.kvc").string(); }
    static fs::path Dir() { return dir_; }

private:
    static fs::path dir_;
};

fs::path PreviewStopTool::dir_;

TEST_F(PreviewStopTool, SignalsDuringAMovieLeaveTheFolderAsItWas)
{
    enum Outcome { kStops, kEndsBySignal, kCompletes };
    struct Case {
        const char* name;
        std::vector<int> ignored;  // at the tool's start, as its parent left them
        std::vector<int> signals;  // sent after the second frame
        Outcome outcome;           // kStops: exit 3 with one line
    };
    const Case cases[] = {
        {"one Ctrl-C", {}, {SIGINT}, kStops},
        {"one SIGTERM", {}, {SIGTERM}, kStops},
        {"one SIGHUP", {}, {SIGHUP}, kStops},
        {"one SIGQUIT", {}, {SIGQUIT}, kStops},
        // Two kinds never merge into one pending signal: the second always counts.
        {"Ctrl-C, then SIGTERM", {}, {SIGINT, SIGTERM}, kEndsBySignal},
        {"SIGTERM, then Ctrl-C", {}, {SIGTERM, SIGINT}, kEndsBySignal},
        {"SIGHUP, then SIGQUIT", {}, {SIGHUP, SIGQUIT}, kEndsBySignal},
        {"SIGQUIT, then SIGHUP", {}, {SIGQUIT, SIGHUP}, kEndsBySignal},
        // Ignored at the start: not taken, and not counted as the first either.
        {"Ctrl-C ignored", {SIGINT}, {SIGINT}, kCompletes},
        {"every stop signal ignored", {SIGINT, SIGTERM, SIGHUP, SIGQUIT}, {SIGHUP, SIGINT, SIGQUIT, SIGTERM}, kCompletes},
        {"Ctrl-C ignored, then SIGTERM", {SIGINT}, {SIGINT, SIGTERM}, kStops},
        {"SIGHUP ignored, then Ctrl-C", {SIGHUP}, {SIGHUP, SIGINT}, kStops},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = Dir() / ("out" + std::to_string(n++));
        fs::create_directories(out);
        { std::ofstream(out / "m.avi") << "older"; }
        const fs::path movie = out / "m.avi", still = out / "m.png";
        RunControl control;
        control.ignored = c.ignored;
        control.signalWhen = "frame 2 |";
        control.signals = c.signals;
        RunResult r;
        RunBounded(
            [&] {
                r = RunProgram(kTool,
                               {"movie", "--in", Base(), "--frames", "1", "40", "--size", "160x96", "--fps", "12",
                                "--out", movie.string(), "--still", still.string()},
                               control);
            },
            kLimit);
        ASSERT_TRUE(r.signalled) << "the run never printed frame 2\n" << r.out << r.err;
        const std::string stopLine = "kvrpreview: " + movie.string() + ": stopped by a signal; nothing was written\n";
        if (c.outcome == kCompletes) {
            ASSERT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_NE(r.out.find("frame 40 |"), std::string::npos) << r.out;
            EXPECT_EQ(NamesIn(out), (std::set<std::string>{"m.avi", "m.png"}));
            EXPECT_EQ(Contents(movie).substr(0, 4), "RIFF");
            continue;
        }
        if (c.outcome == kEndsBySignal) {
            // The first signal may already have stopped the run and printed its line
            // when the second is taken; which of the two is taken first is the
            // system's choice when both are pending.
            ASSERT_NE(r.signal, 0) << r.exitCode << "\n" << r.err;
            EXPECT_NE(std::find(c.signals.begin(), c.signals.end(), r.signal), c.signals.end()) << r.signal;
            EXPECT_TRUE(r.err.empty() || r.err == stopLine) << r.err;
        } else {
            ASSERT_EQ(r.signal, 0) << r.signal << "\n" << r.err;
            EXPECT_EQ(r.exitCode, 3) << r.err;
            EXPECT_EQ(r.err, stopLine);
        }
        EXPECT_EQ(r.out.find("frame 40 |"), std::string::npos) << "the run was stopped early";
        EXPECT_EQ(NamesIn(out), std::set<std::string>{"m.avi"}) << "no temporary and no still";
        EXPECT_EQ(Contents(movie), "older");
    }
}

// The same run without a signal writes the movie and the still over what was there:
// what the rows above keep is the signal's doing.
TEST_F(PreviewStopTool, WithoutASignalTheMovieAndTheStillAreWritten)
{
    const fs::path out = Dir() / "plain";
    fs::create_directories(out);
    { std::ofstream(out / "m.avi") << "older"; }
    RunResult r;
    RunBounded(
        [&] {
            r = RunProgram(kTool, {"movie", "--in", Base(), "--frames", "1", "3", "--size", "160x96", "--fps", "12",
                                   "--out", (out / "m.avi").string(), "--still", (out / "m.png").string()});
        },
        kLimit);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(NamesIn(out), (std::set<std::string>{"m.avi", "m.png"}));
    EXPECT_EQ(Contents(out / "m.avi").substr(0, 4), "RIFF");
}

}  // namespace KVR_UNITY_ID
