// kvrpreview stopped by real signals while it writes a movie. One Ctrl-C or SIGTERM
// ends the run after the frame in hand with 3 and one line; a second one ends it at
// once, by that signal. Either way the folder holds what it held before: the older
// movie untouched, no hidden temporary, no still.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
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

namespace {

const std::string kTool = std::string(KVR_TOOLS_DIR) + "/kvrpreview";
const std::string kGenerator = std::string(KVR_TOOLS_DIR) + "/kvrgen";
constexpr auto kLimit = std::chrono::seconds(600);

struct Stopped {
    int status = 0;  ///< as waitpid gives it
    std::string out, err;
};

/// Runs the tool; once its standard output holds `ready`, sends `signals` one after the
/// other, then collects both streams until it ends.
Stopped RunAndSignal(const std::vector<std::string>& args, const std::string& ready, const std::vector<int>& signals)
{
    Stopped s;
    int outPipe[2], errPipe[2];
    EXPECT_EQ(pipe(outPipe), 0);
    EXPECT_EQ(pipe(errPipe), 0);
    const pid_t pid = fork();
    EXPECT_GE(pid, 0);
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(errPipe[0]);
        std::vector<char*> argv{const_cast<char*>(kTool.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(kTool.c_str(), argv.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&s.out, &s.err};
    bool sent = false;
    int open = 2;
    while (open > 0 && poll(fds, 2, -1) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
        if (!sent && s.out.find(ready) != std::string::npos) {
            for (int signal : signals) kill(pid, signal);
            sent = true;
        }
    }
    waitpid(pid, &s.status, 0);
    EXPECT_TRUE(sent) << "the run never printed " << ready << "\n" << s.out << s.err;
    return s;
}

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

}  // namespace

TEST_F(PreviewStopTool, SignalsDuringAMovieLeaveTheFolderAsItWas)
{
    struct Case {
        const char* name;
        std::vector<int> signals;
        bool endsBySignal;  // else exit 3 with one line
    };
    const Case cases[] = {
        {"one Ctrl-C", {SIGINT}, false},
        {"one SIGTERM", {SIGTERM}, false},
        // Two kinds never merge into one pending signal: the second always counts.
        {"Ctrl-C, then SIGTERM", {SIGINT, SIGTERM}, true},
        {"SIGTERM, then Ctrl-C", {SIGTERM, SIGINT}, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = Dir() / ("out" + std::to_string(n++));
        fs::create_directories(out);
        { std::ofstream(out / "m.avi") << "older"; }
        const fs::path movie = out / "m.avi", still = out / "m.png";
        Stopped s;
        RunBounded(
            [&] {
                s = RunAndSignal({"movie", "--in", Base(), "--frames", "1", "40", "--size", "160x96", "--fps", "12",
                                  "--out", movie.string(), "--still", still.string()},
                                 "frame 2 |", c.signals);
            },
            kLimit);
        const std::string stopLine = "kvrpreview: " + movie.string() + ": stopped by a signal; nothing was written\n";
        if (c.endsBySignal) {
            // The first signal may already have stopped the run and printed its line
            // when the second is taken; which of the two is taken first is the
            // system's choice when both are pending.
            ASSERT_TRUE(WIFSIGNALED(s.status)) << s.status << "\n" << s.err;
            EXPECT_TRUE(WTERMSIG(s.status) == SIGINT || WTERMSIG(s.status) == SIGTERM) << WTERMSIG(s.status);
            EXPECT_TRUE(s.err.empty() || s.err == stopLine) << s.err;
        } else {
            ASSERT_TRUE(WIFEXITED(s.status)) << s.status << "\n" << s.err;
            EXPECT_EQ(WEXITSTATUS(s.status), 3) << s.err;
            EXPECT_EQ(s.err, stopLine);
        }
        EXPECT_EQ(s.out.find("frame 40 |"), std::string::npos) << "the run was stopped early";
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
