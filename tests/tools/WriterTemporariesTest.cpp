// The temporaries of a writer that is gone are removed, those of a live writer never
// are. A program killed by SIGKILL after it made a complete temporary leaves it (nothing
// runs after SIGKILL); the same command given again removes it and ends as the
// uninterrupted run, for the converter in every format, the generator and the
// processing tool. A live writer held before its rename keeps its temporary while
// kvrsim, kvrgen, kvrconvert and kvrprocess write the same names, and then finishes.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "support/HeldRun.h"
#include "support/RunProgram.h"
#include "support/SeriesFolder.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

namespace fs = std::filesystem;

const std::string kTools = KVR_TOOLS_DIR;

std::set<std::string> Names(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

std::set<std::string> Hidden(const fs::path& folder)
{
    std::set<std::string> hidden;
    for (const std::string& name : Names(folder))
        if (name.front() == '.') hidden.insert(name);
    return hidden;
}

std::string ReadBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class WriterTemporaries : public SeriesFolderTest {
protected:
    void SetUp() override { MakeSeries("kvr-writer-temporaries", 2); }
};

struct Command {
    const char* what;
    std::string program;
    /// Its arguments: `in` holds in_0001.kvc and in_0002.kvc, `out` is its output folder.
    std::vector<std::string> (*args)(const fs::path& in, const fs::path& out);
};

std::vector<std::string> ConvertTo(const fs::path& in, const fs::path& out, const char* name)
{
    return {"-i", (in / "in_.kvc").string(), "-o", (out / name).string(), "-r", "1", "2", "1"};
}

TEST_F(WriterTemporaries, AKilledWritersTemporaryIsRemovedByTheSameCommandGivenAgain)
{
    const std::vector<Command> commands = {
        {"kvrconvert to .kvc", "kvrconvert", [](const fs::path& in, const fs::path& out) { return ConvertTo(in, out, "o_.kvc"); }},
        {"kvrconvert to .vdb", "kvrconvert", [](const fs::path& in, const fs::path& out) { return ConvertTo(in, out, "o_.vdb"); }},
        {"kvrconvert to .f3d", "kvrconvert", [](const fs::path& in, const fs::path& out) { return ConvertTo(in, out, "o_.f3d"); }},
        {"kvrgen", "kvrgen",
         [](const fs::path&, const fs::path& out) {
             return std::vector<std::string>{"--out", (out / "g_.kvc").string(), "--frames", "1", "2", "--size", "16"};
         }},
        {"kvrprocess", "kvrprocess",
         [](const fs::path& in, const fs::path& out) {
             return std::vector<std::string>{"--in", (in / "in_.kvc").string(), "--out", (out / "p_.kvc").string(),
                                             "--frames", "1", "2"};
         }},
    };
    RunBounded([&] {
        int index = 0;
        for (const Command& command : commands) {
            const fs::path clean = dir_ / ("clean-" + std::to_string(index));
            fs::create_directories(clean);
            const RunResult whole = RunProgram(kTools + "/" + command.program, command.args(dir_ / "in", clean));
            ASSERT_EQ(whole.exitCode, 0) << command.what << "\n" << whole.out << whole.err;
            // After the first frame's complete temporary; for the first command, also
            // after a later write, with a frame in place.
            for (const int n : {1, 3}) {
                if (n != 1 && index != 0) continue;
                SCOPED_TRACE(std::string(command.what) + ", killed after write " + std::to_string(n));
                const fs::path out = dir_ / ("out-" + std::to_string(index) + "-" + std::to_string(n));
                fs::create_directories(out);
                RunControl control;
                control.environment = {"KVR_TEST_KILL_AFTER_WRITES=" + std::to_string(n)};
                const RunResult killed = RunProgram(kTools + "/" + command.program, command.args(dir_ / "in", out), control);
                ASSERT_EQ(killed.signal, SIGKILL) << killed.out << killed.err;
                if (n == 1) {
                    EXPECT_FALSE(Hidden(out).empty()) << "the kill left no temporary to remove";
                }

                const RunResult again = RunProgram(kTools + "/" + command.program, command.args(dir_ / "in", out));
                EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
                EXPECT_EQ(Hidden(out), std::set<std::string>{});
                EXPECT_EQ(Names(out), Names(clean));
                // Same bytes as the uninterrupted run (the native writer is deterministic).
                if (command.program != "kvrconvert" || command.what == std::string("kvrconvert to .kvc")) {
                    for (const std::string& name : Names(clean)) {
                        EXPECT_TRUE(ReadBytes(out / name) == ReadBytes(clean / name)) << name;
                    }
                }
            }
            ++index;
        }
    });
}

TEST_F(WriterTemporaries, ALiveWritersTemporaryStaysWhileOtherProgramsWriteTheSameNames)
{
    RunBounded([&] {
        // A simulated cache, minimized in place by kvrprocess while kvrsim goes on with it.
        const fs::path sim = dir_ / "s";
        fs::create_directories(sim);
        const std::string base = (sim / "p_.kvc").string();
        const RunResult made = RunProgram(kTools + "/kvrsim", {"--out", base, "--frames", "1", "2", "--size", "16",
                                                               "16", "16"});
        ASSERT_EQ(made.exitCode, 0) << made.err;

        // Held by SIGSTOP right after its first write: frame 1's temporary complete, not
        // yet renamed.
        HeldRun held(kTools + "/kvrprocess", {"--in", base, "--out", base, "--frames", "1", "2", "--minimize"},
                     {"KVR_TEST_KILL_AFTER_WRITES=1", "KVR_TEST_KILL_SIGNAL=" + std::to_string(SIGSTOP)},
                     (dir_ / "held.log").string());
        ASSERT_TRUE(held.WaitStopped()) << ReadBytes(dir_ / "held.log");
        const std::set<std::string> live = Hidden(sim);
        ASSERT_EQ(live.size(), 1u);
        ASSERT_EQ(live.begin()->rfind(".p_0001.kvc.tmp-", 0), 0u) << *live.begin();

        const std::vector<std::pair<std::string, std::vector<std::string>>> sweepers = {
            // kvrsim goes on to frame 3, removing what stopped runs left of the frames its
            // record lists.
            {"kvrsim", {"--out", base, "--mode", "continue", "--from", (sim / "p_0002.kvc").string(), "--frames", "3", "3"}},
            {"kvrgen", {"--out", base, "--frames", "1", "1", "--size", "16"}},
            {"kvrconvert", {"-i", (dir_ / "in" / "in_.kvc").string(), "-o", base, "-r", "1", "2", "1"}},
            {"kvrprocess", {"--in", (dir_ / "in" / "in_.kvc").string(), "--out", base, "--frames", "1", "2"}},
        };
        for (const auto& [program, args] : sweepers) {
            SCOPED_TRACE(program);
            const RunResult r = RunProgram(kTools + "/" + program, args);
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            EXPECT_EQ(Hidden(sim), live);
        }

        EXPECT_EQ(held.Resume(), 0) << ReadBytes(dir_ / "held.log");
        EXPECT_EQ(Hidden(sim), std::set<std::string>{});
        // What it wrote is a frame every program reads.
        const RunResult check =
            RunProgram(kTools + "/kvrconvert", {"-i", (sim / "p_0001.kvc").string(), "-o", (dir_ / "check.kvc").string()});
        EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    });
}

}  // namespace KVR_UNITY_ID
