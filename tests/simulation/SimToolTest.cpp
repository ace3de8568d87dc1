// kvrsim from the shell: its command line, Ctrl-C, the caches it writes in every
// format (read back by the converter), and runs continued from a cache frame or a
// snapshot against the same run made straight through.
//
// Forces and combustion are skipped in every run here (--skip forces,burn).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "RunFixture.h"
#include "support/RunProgram.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

namespace fs = std::filesystem;
using runtest::TempFolder;

const std::string kSim = std::string(KVR_TOOLS_DIR) + "/kvrsim";
const std::string kConvert = KVRCONVERT_PATH;

TEST(SimTool, BadCommandLinesExitWith2)
{
    TempFolder f;
    const std::string out = (f.path / "o_.kvc").string();
    const std::vector<std::vector<std::string>> rows = {
        {},
        {"--frames", "1", "2"},
        {"--out", (f.path / "o_.txt").string(), "--frames", "1", "2"},
        {"--out", out},
        {"--out", out, "--frames", "5", "1"},
        {"--out", out, "--frames", "1"},
        {"--out", out, "--frames", "1", "2", "--size", "4", "48", "48"},
        {"--out", out, "--frames", "1", "2", "--size", "48", "48"},
        {"--out", out, "--frames", "1", "2", "--voxel", "0"},
        {"--out", out, "--frames", "1", "2", "--voxel", "nan"},
        {"--out", out, "--frames", "1", "2", "--threads", "0"},
        {"--out", out, "--frames", "1", "2", "--set", "noSuchSetting=1"},
        {"--out", out, "--frames", "1", "2", "--set", "maxIterations=many"},
        {"--out", out, "--frames", "1", "2", "--set", "timeScale"},
        {"--out", out, "--frames", "1", "2", "--skip", "wings"},
        {"--out", out, "--frames", "1", "2", "--skip", "forces,"},
        {"--out", out, "--frames", "1", "2", "--mode", "sideways"},
        {"--out", out, "--frames", "1", "2", "--mode", "snapshot"},
        {"--out", out, "--frames", "1", "2", "--mode", "detail"},
        {"--out", out, "--frames", "1", "2", "--mode", "detail", "--detail-out", out, "--factor", "-1"},
        {"--out", out, "--frames", "1", "2", "--snapshot-at", "7"},
        {"--out", (f.path / "sub" / (std::string(300, 'o') + "_.kvc")).string(), "--frames", "1", "2"},
        {"--out", out, "--frames", "1", "2", "--bogus"},
        // Frames of a cache named by its ending alone (o/.vdb0001.vdb) are another cache's
        // too (o/.vdb.vdb), and its record would be found by neither.
        {"--out", (f.path / ".vdb").string(), "--frames", "1", "2"},
        {"--out", (f.path / ".KVC").string(), "--frames", "1", "2"},
        {"--out", out, "--frames", "1", "2", "--mode", "detail", "--detail-out", (f.path / ".f3d").string(),
         "--factor", "2"},
    };
    for (const auto& args : rows) {
        std::string line;
        for (const auto& a : args) line += a + " ";
        SCOPED_TRACE(line);
        const RunResult r = RunProgram(kSim, args);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find("kvrsim: "), std::string::npos) << r.err;
        EXPECT_TRUE(fs::is_empty(f.path));
    }
}

/// Starts kvrsim on a run far longer than any test waits for, its standard output into
/// the pipe (and its standard error into `errFile` when given); -1 when the process
/// cannot be made.
pid_t StartLongRun(const std::string& out, const int pipeFds[2], const std::string& errFile = "")
{
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], 1);
        if (!errFile.empty()) {
            const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err >= 0) dup2(err, 2);
        }
        close(pipeFds[0]);
        const std::vector<std::string> args = {kSim,   "--out", out,  "--frames", "1",      "100000",
                                               "--size", "32",  "32", "32",       "--skip", "forces,burn"};
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(kSim.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

TEST(SimTool, CtrlCCancelsTheFrameAndExitsWith3)
{
    TempFolder f, errors;
    const std::string out = (f.path / "o_.kvc").string();
    const std::string errFile = (errors.path / "err.txt").string();
    RunBounded(
        [&] {
            int pipeFds[2];
            ASSERT_EQ(pipe(pipeFds), 0);
            const pid_t pid = StartLongRun(out, pipeFds, errFile);
            ASSERT_GE(pid, 0);
            close(pipeFds[1]);
            std::string text;
            bool interrupted = false;
            char buffer[4096];
            for (;;) {
                const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
                if (n <= 0) break;
                text.append(buffer, static_cast<size_t>(n));
                // Once two frames are done the run is in its loop: interrupt it.
                if (!interrupted && text.find("frame 2: done") != std::string::npos) {
                    kill(pid, SIGINT);
                    interrupted = true;
                }
            }
            close(pipeFds[0]);
            int status = 0;
            waitpid(pid, &status, 0);
            ASSERT_TRUE(interrupted) << text;
            ASSERT_TRUE(WIFEXITED(status)) << text;
            EXPECT_EQ(WEXITSTATUS(status), 3) << text;
            // Every file is a frame reported done; the cancelled frame left nothing.
            int done = 0;
            for (size_t at = text.find(": done"); at != std::string::npos; at = text.find(": done", at + 1)) ++done;
            // The interrupted frame is reported as cancelled, not as a failure.
            EXPECT_NE(text.find(": cancelled, "), std::string::npos) << text;
            EXPECT_EQ(text.find(": failed"), std::string::npos) << text;
            int files = 0;
            for (const auto& e : fs::directory_iterator(f.path)) {
                if (e.path().filename() == "o_.kvc.kvrun") continue;  // the run's record
                ++files;
                const std::string name = e.path().filename().string();
                EXPECT_EQ(name.substr(0, 2), "o_") << name;
                EXPECT_EQ(e.path().extension(), ".kvc") << name;
            }
            EXPECT_EQ(files, done);
            // The frames saved, and the command that goes on from them: given only the
            // names and frames, it takes the grid from the run's record.
            ASSERT_GE(done, 2);
            auto frame = [&](int n) {
                char digits[16];
                std::snprintf(digits, sizeof digits, "%04d", n);
                return (f.path / ("o_" + std::string(digits) + ".kvc")).string();
            };
            // The same command, with the step threads it resolved (named in its first line).
            int threads = 0;
            ASSERT_EQ(std::sscanf(text.c_str(), "simulating frames 1 to 100000 on %d step thread", &threads), 1) << text;
            const std::string goOn = "kvrsim --out " + out + " --frames 1 100000 --size 32 32 32 --threads " +
                                     std::to_string(threads) + " --skip forces,burn";
            EXPECT_EQ(runtest::ReadBytes(errFile), "kvrsim: cancelled; frames 1 to " + std::to_string(done) +
                                                       " are saved (" + frame(1) + " to " + frame(done) +
                                                       "); to go on: " + goOn + "\n");
            const RunResult next = RunProgram(kSim, {"--out", out, "--mode", "continue", "--from", frame(done),
                                                     "--frames", std::to_string(done + 1), std::to_string(done + 1)});
            EXPECT_EQ(next.exitCode, 0) << next.err;
            EXPECT_NE(next.err.find("32 x 32 x 32 cells of 1"), std::string::npos) << next.err;
        },
        std::chrono::seconds(600));
}

/// Whether a SIGINT sent to the process waits to be taken (a signal sent again before
/// the first is taken would merge with it).
bool SigintPending(pid_t pid)
{
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (f == nullptr) return false;
    char line[256];
    unsigned long long pending = 0;
    bool zombie = false;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "ShdPnd:", 7) == 0 || std::strncmp(line, "SigPnd:", 7) == 0)
            pending |= std::strtoull(line + 7, nullptr, 16);
        if (std::strncmp(line, "State:", 6) == 0 && std::strchr(line, 'Z') != nullptr) zombie = true;
    }
    std::fclose(f);
    return !zombie && (pending & (1ull << (SIGINT - 1))) != 0;
}

/// Whether process `pid` has not ended (a child not yet waited for is a zombie).
bool Running(pid_t pid)
{
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (f == nullptr) return false;
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    const char* end = std::strrchr(line, ')');  // the state follows the name in parentheses
    return read && end != nullptr && end[1] == ' ' && end[2] != 'Z' && end[2] != 'X';
}

/// Whether the main thread of process `pid` is inside a write to its standard output
/// (/proc/PID/syscall: the call's number, then its first argument).
bool WritesToStdout(pid_t pid)
{
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/syscall").c_str(), "r");
    if (f == nullptr) return false;
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    return read && std::strncmp(line, "1 0x1 ", 6) == 0;  // write(1, ...) on x86-64
}

TEST(SimTool, ASecondCtrlCEndsTheProgramBySigint)
{
    TempFolder f, errors;
    const std::string out = (f.path / "o_.kvc").string();
    const std::string errFile = (errors.path / "err.txt").string();
    RunBounded(
        [&] {
            int pipeFds[2];
            ASSERT_EQ(pipe(pipeFds), 0);
            const pid_t pid = StartLongRun(out, pipeFds, errFile);
            ASSERT_GE(pid, 0);
            std::string text;
            char buffer[4096];
            while (text.find("frame 2: done") == std::string::npos) {
                const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
                if (n <= 0) break;
                text.append(buffer, static_cast<size_t>(n));
            }
            ASSERT_NE(text.find("frame 2: done"), std::string::npos) << text;
            // Fill the output pipe from this end, so that the program cannot print its
            // next line, and so cannot end, before the second signal arrives.
            // (A description of its own: the program's stdout must stay blocking.)
            const int fill = open(("/proc/self/fd/" + std::to_string(pipeFds[1])).c_str(), O_WRONLY | O_NONBLOCK);
            ASSERT_GE(fill, 0);
            const std::string filler(4096, 'x');
            while (write(fill, filler.data(), filler.size()) > 0) {
            }
            while (write(fill, filler.data(), 1) > 0) {
            }
            close(fill);
            // Each signal is sent while the program waits to print a line, between
            // frames: the second then ends it there, not inside a frame's save.
            while (Running(pid) && !WritesToStdout(pid)) usleep(1000);
            kill(pid, SIGINT);
            // The first Ctrl-C is taken before the second is sent.
            while (SigintPending(pid)) usleep(1000);
            while (Running(pid) && !WritesToStdout(pid)) usleep(1000);
            kill(pid, SIGINT);
            close(pipeFds[1]);
            while (read(pipeFds[0], buffer, sizeof buffer) > 0) {
            }
            close(pipeFds[0]);
            int status = 0;
            waitpid(pid, &status, 0);
            // Death by SIGINT, which a shell reports as 130.
            ASSERT_TRUE(WIFSIGNALED(status)) << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
            EXPECT_EQ(WTERMSIG(status), SIGINT);
            // Every frame left is whole: only the frames' own names (and the run's
            // record) are in the folder.
            for (const auto& e : fs::directory_iterator(f.path)) {
                const std::string name = e.path().filename().string();
                if (name == "o_.kvc.kvrun") continue;
                EXPECT_EQ(name.substr(0, 2), "o_") << name;
                EXPECT_EQ(e.path().extension(), ".kvc") << name;
            }
        },
        std::chrono::seconds(600));
}

// A farm that stops a job it has only just started: the stop signal reaches kvrsim as
// its libraries are initialised, before its main (sent from a library preloaded into
// it). It is taken as one sent later is: the run is cancelled before any frame (3),
// never ended by the signal.
TEST(SimTool, AStopSignalAsTheProgramStartsCancelsTheRun)
{
    for (const int signal : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        TempFolder f;
        RunControl control;
        control.environment = {std::string("LD_PRELOAD=") + KVR_SIGNAL_AT_START,
                               "KVR_TEST_SIGNAL_AT_START=" + std::to_string(signal)};
        RunResult r;
        RunBounded(
            [&] {
                r = RunProgram(kSim,
                               {"--out", (f.path / "o_.kvc").string(), "--frames", "1", "2", "--size", "8", "8", "8",
                                "--skip", "forces,burn"},
                               control);
            },
            std::chrono::seconds(600));
        EXPECT_EQ(r.signal, 0) << r.err;
        EXPECT_EQ(r.exitCode, 3) << r.err;
        EXPECT_NE(r.err.find("kvrsim: cancelled; no frame was saved\n"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(f.path / "o_0001.kvc"));
    }
}

// Without --threads a run takes the processors it may use (its affinity, as `taskset`
// or a container sets it), not the machine's: two nodes given the same command and the
// same processors make the same cache.
TEST(SimTool, WithoutThreadsARunTakesTheProcessorsItMayUse)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    for (const size_t count : {size_t{1}, size_t{2}}) {
        if (cpus.size() < count) continue;
        SCOPED_TRACE(std::to_string(count) + " processors allowed");
        TempFolder f;
        RunResult r;
        // The child takes the affinity of the thread that starts it: the watchdog's.
        RunBounded(
            [&] {
                cpu_set_t set;
                CPU_ZERO(&set);
                for (size_t i = 0; i < count; ++i) CPU_SET(cpus[i], &set);
                ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
                r = RunProgram(kSim, {"--out", (f.path / "o_.kvc").string(), "--frames", "1", "1", "--size", "8",
                                      "8", "8", "--skip", "forces,burn"});
            },
            std::chrono::seconds(600));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::string record = runtest::ReadBytes(f.path / "o_.kvc.kvrun");
        EXPECT_NE(record.find("\nthreads " + std::to_string(count) + "\n"), std::string::npos) << record;
    }
}

/// Loads a cache frame into the output fields of a new object; null when it cannot.
std::unique_ptr<SmokeDynamicsMem> LoadFrame(const fs::path& p)
{
    auto o = std::make_unique<SmokeDynamicsMem>();
    const std::wstring w = FromPath(p);
    if (o->LoadOutput(w.c_str(), nullptr, 0, CHANNEL_ALL, 0) != 1) return nullptr;
    return o;
}

const FieldId kCompared[] = {FIELD_OUT_SMOKE, FIELD_OUT_TEMPERATURE, FIELD_OUT_FIRE, FIELD_OUT_VELOCITY_X,
                             FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z};

TEST(SimTool, TwelveFramesInEveryFormatReadBackThroughTheConverter)
{
    TempFolder f;
    for (const std::string ext : {"kvc", "f3d", "vdb"}) {
        SCOPED_TRACE(ext);
        const std::string base = (f.path / ("plume_." + ext)).string();
        const RunResult sim = RunProgram(kSim, {"--out", base, "--frames", "1", "12", "--size", "24", "24", "32",
                                                "--threads", "2", "--skip", "forces,burn"});
        ASSERT_EQ(sim.exitCode, 0) << sim.out << sim.err;
        for (int frame = 1; frame <= 12; ++frame) {
            char name[32];
            std::snprintf(name, sizeof name, "plume_%04d.%s", frame, ext.c_str());
            EXPECT_TRUE(fs::exists(f.path / name)) << name;
            EXPECT_NE(sim.out.find("frame " + std::to_string(frame) + ": done"), std::string::npos);
        }
        const std::string converted = (f.path / ("conv_" + ext + "_.kvc")).string();
        const RunResult conv = RunProgram(kConvert, {"-i", base, "-o", converted, "-r", "1", "12", "1"});
        ASSERT_EQ(conv.exitCode, 0) << conv.out << conv.err;
        const auto o = LoadFrame(f.path / ("conv_" + ext + "_0012.kvc"));
        ASSERT_NE(o, nullptr);
        double smoke = 0.0;
        for (FieldId id : kCompared) {
            const float* v = o->GetField(id);
            if (v == nullptr) continue;
            for (int64_t i = 0; i < o->cellCount; ++i) ASSERT_TRUE(std::isfinite(v[i])) << id << " " << i;
        }
        // Every channel of the source arrives: smoke, heat and unburnt (negative) fuel.
        const float* s = o->GetField(FIELD_OUT_SMOKE);
        const float* t = o->GetField(FIELD_OUT_TEMPERATURE);
        const float* fuel = o->GetField(FIELD_OUT_FIRE);
        ASSERT_NE(s, nullptr);
        ASSERT_NE(t, nullptr);
        ASSERT_NE(fuel, nullptr);
        float hottest = 0.0f, lowestFuel = 0.0f;
        for (int64_t i = 0; i < o->cellCount; ++i) {
            smoke += s[i];
            hottest = std::max(hottest, t[i]);
            lowestFuel = std::min(lowestFuel, fuel[i]);
        }
        EXPECT_GT(smoke, 0.0);
        EXPECT_GT(hottest, 100.0f);
        EXPECT_LT(lowestFuel, -0.5f);
    }
}

/// The relative L2 distance of two frames over the compared channels.
double RelativeL2(const fs::path& a, const fs::path& b)
{
    const auto x = LoadFrame(a), y = LoadFrame(b);
    EXPECT_NE(x, nullptr) << a;
    EXPECT_NE(y, nullptr) << b;
    if (!x || !y) return INFINITY;
    EXPECT_EQ(x->cellCount, y->cellCount);
    if (x->cellCount != y->cellCount) return INFINITY;
    double diff = 0.0, norm = 0.0;
    for (FieldId id : kCompared) {
        const float* u = x->GetField(id);
        const float* v = y->GetField(id);
        EXPECT_EQ(u == nullptr, v == nullptr) << id;
        if (!u || !v) continue;
        for (int64_t i = 0; i < x->cellCount; ++i) {
            diff += (double(u[i]) - v[i]) * (double(u[i]) - v[i]);
            norm += double(v[i]) * v[i];
        }
    }
    return norm > 0.0 ? std::sqrt(diff / norm) : std::sqrt(diff);
}

// Relative L2 of frame 10 continued from frame 5's cache against the straight run,
// measured once with this scene (forces and combustion skipped, diffusion on): the cache's 16-bit
// quantisation of the restart state is all that differs.
constexpr double kMeasuredCacheContinueL2 = 8.55e-5;

TEST(SimTool, ContinuedRunsFollowTheStraightRun)
{
    TempFolder f;
    // Without forces nothing moves; diffusion spreads the source's smoke and heat, so the
    // restart state is a field of many values, not the source's few.
    const std::vector<std::string> scene = {"--size",  "24",    "24",
                                            "32",      "--threads", "2",
                                            "--skip",  "forces,burn", "--set",
                                            "smokeDiffusion=0.3", "--set", "temperatureDiffusion=0.3"};
    auto run = [&](const fs::path& folder, std::vector<std::string> args) {
        fs::create_directories(folder);
        args.insert(args.end(), scene.begin(), scene.end());
        const RunResult r = RunProgram(kSim, args);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        return r;
    };
    const fs::path straight = f.path / "straight", cached = f.path / "cached", snap = f.path / "snap";
    run(straight, {"--out", (straight / "o_.kvc").string(), "--frames", "1", "10", "--snapshot-at", "5"});
    ASSERT_TRUE(fs::exists(straight / "o_.kvs"));
    run(cached, {"--out", (cached / "o_.kvc").string(), "--frames", "1", "5"});

    // Naming --from answers the continue's question: no --yes is needed, and the
    // question is not printed.
    const RunResult fromCache = run(cached, {"--out", (cached / "o_.kvc").string(), "--frames", "1", "10", "--mode",
                                             "continue", "--from", (cached / "o_0005.kvc").string()});
    EXPECT_EQ(fromCache.err.find("Stop/Continue"), std::string::npos) << fromCache.err;
    EXPECT_EQ(fromCache.out.find("frame 5:"), std::string::npos) << fromCache.out;
    EXPECT_NE(fromCache.out.find("frame 6: done"), std::string::npos) << fromCache.out;
    run(snap, {"--out", (snap / "o_.kvc").string(), "--frames", "1", "10", "--mode", "continue", "--from",
               (straight / "o_.kvs").string(), "--yes"});

    const double l2Cache = RelativeL2(cached / "o_0010.kvc", straight / "o_0010.kvc");
    const double l2Snapshot = RelativeL2(snap / "o_0010.kvc", straight / "o_0010.kvc");
    std::printf("relative L2 at frame 10: from the cache %.3g, from the snapshot %.3g\n", l2Cache, l2Snapshot);
    EXPECT_LE(l2Cache, 1.5 * kMeasuredCacheContinueL2);
    EXPECT_LE(l2Cache, 0.02);
    EXPECT_LE(l2Snapshot, 1e-5);
}

}  // namespace KVR_UNITY_ID
