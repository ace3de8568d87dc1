// A stop signal that reaches a program during its last frame's save ends it by that
// signal, even when the save, and with it the work, finishes before the thread that
// takes the signals gets to run (as on a busy farm node): the farm reads the signal's
// status, never success. What the program leaves is whole: each frame old or new, no
// temporary.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "support/RunProgram.h"
#include "support/SeriesFolder.h"
#include "support/Watchdog.h"

namespace fs = std::filesystem;

namespace KVR_UNITY_ID {

const std::string kTools = KVR_TOOLS_DIR;

std::string ReadBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::set<std::string> Names(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

struct Writer {
    const char* program;
    /// Its arguments: `in` holds in_0001.kvc to in_0003.kvc, `out` its output folder.
    std::vector<std::string> (*args)(const fs::path& in, const fs::path& out);
};

const Writer kWriters[] = {
    {"kvrconvert",
     [](const fs::path& in, const fs::path& out) {
         return std::vector<std::string>{"-i", (in / "in_.kvc").string(), "-o", (out / "o_.kvc").string(), "-r", "1", "3", "1"};
     }},
    {"kvrgen",
     [](const fs::path&, const fs::path& out) {
         return std::vector<std::string>{"--out", (out / "o_.kvc").string(), "--frames", "1", "3", "--size", "16"};
     }},
    {"kvrprocess",
     [](const fs::path& in, const fs::path& out) {
         return std::vector<std::string>{"--in", (in / "in_.kvc").string(), "--out", (out / "o_.kvc").string(),
                                         "--frames", "1", "3"};
     }},
};

class StopSignalStatus : public SeriesFolderTest {
protected:
    void SetUp() override { MakeSeries("kvr-stop-status", 3); }
};

TEST_F(StopSignalStatus, ASignalDuringTheLastFramesSaveEndsTheProgramByItWithTheOutputsWhole)
{
    RunBounded([&] {
        for (const Writer& writer : kWriters) {
            const std::string program = kTools + "/" + writer.program;
            const fs::path clean = dir_ / (std::string("clean-") + writer.program);
            fs::create_directories(clean);
            ASSERT_EQ(RunProgram(program, writer.args(dir_ / "in", clean)).exitCode, 0) << writer.program;
            const std::set<std::string> outputs = Names(clean);
            ASSERT_EQ(outputs.size(), 3u);

            // The run's writes, counted: a kill after each write ends it there, and the
            // first count that ends in success is one past the last.
            int writes = 0;
            for (int n = 1;; ++n) {
                ASSERT_LE(n, 20) << writer.program;
                const fs::path out = dir_ / (std::string("count-") + writer.program + "-" + std::to_string(n));
                fs::create_directories(out);
                RunControl control;
                control.environment = {"KVR_TEST_KILL_AFTER_WRITES=" + std::to_string(n)};
                const RunResult r = RunProgram(program, writer.args(dir_ / "in", out), control);
                if (r.signal == 0) {
                    ASSERT_EQ(r.exitCode, 0) << r.err;
                    writes = n - 1;
                    break;
                }
                ASSERT_EQ(r.signal, SIGKILL) << r.err;
            }
            ASSERT_GE(writes, 3) << writer.program;

            // The last frame's complete temporary, its rename: the signal comes then, and
            // the thread that takes it is slow to run, so that the work ends first.
            for (const int signal : {SIGTERM}) {
                for (const int n : {writes - 1, writes}) {
                    SCOPED_TRACE(std::string(writer.program) + ", " + strsignal(signal) + " after write " +
                                 std::to_string(n) + " of " + std::to_string(writes));
                    const fs::path out = dir_ / (std::string("stopped-") + writer.program + "-" + std::to_string(signal) +
                                                 "-" + std::to_string(n));
                    fs::create_directories(out);
                    for (const std::string& name : outputs) std::ofstream(out / name, std::ios::binary) << "old";
                    RunControl control;
                    control.environment = {"KVR_TEST_KILL_AFTER_WRITES=" + std::to_string(n),
                                           "KVR_TEST_KILL_SIGNAL=" + std::to_string(signal),
                                           "KVR_TEST_STOP_SIGNAL_DELAY_MS=300"};
                    const RunResult r = RunProgram(program, writer.args(dir_ / "in", out), control);
                    EXPECT_EQ(r.signal, signal) << r.out << r.err;
                    EXPECT_EQ(r.exitCode, 128 + signal);
                    EXPECT_EQ(Names(out), outputs);
                    for (const std::string& name : outputs) {
                        const std::string bytes = ReadBytes(out / name);
                        EXPECT_TRUE(bytes == "old" || bytes == ReadBytes(clean / name)) << name;
                    }
                }
            }
        }
    });
}

}  // namespace KVR_UNITY_ID
