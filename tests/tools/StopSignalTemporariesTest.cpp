// A program stopped by Ctrl-C or SIGTERM while a file of its is half made (its
// temporary complete, not yet renamed) ends by that signal and leaves no temporary:
// the generator, the processing tool and the kernel tool, each stopped after its first
// write. The converter's own table (every write of a series) is with its commit order.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/RunProgram.h"
#include "support/SeriesFolder.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

namespace fs = std::filesystem;

const std::string kTools = KVR_TOOLS_DIR;

struct Program {
    const char* name;
    /// Its arguments: `in` a generated series of two frames ("in_.kvc"), `out` a folder.
    std::vector<std::string> (*args)(const fs::path& in, const fs::path& out);
};

const Program kPrograms[] = {
    {"kvrgen",
     [](const fs::path&, const fs::path& out) {
         return std::vector<std::string>{"--out", (out / "g_.kvc").string(), "--frames", "1", "2", "--size", "16"};
     }},
    {"kvrprocess",
     [](const fs::path& in, const fs::path& out) {
         return std::vector<std::string>{"--in", (in / "in_.kvc").string(), "--out", (out / "p_.kvc").string(),
                                         "--frames", "1", "2"};
     }},
    {"kvrkernel",
     [](const fs::path& in, const fs::path& out) {
         return std::vector<std::string>{"--in",   (in / "in_0001.kvc").string(), "--kernel", "step", "--steps", "1",
                                         "--skip", "forces", "--save", (out / "saved.kvc").string()};
     }},
};

std::set<std::string> Names(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

class StopSignalTemporaries : public SeriesFolderTest {
protected:
    void SetUp() override { MakeSeries("kvr-stop-temporaries", 2); }
};

TEST_F(StopSignalTemporaries, EachProgramStoppedAfterItsFirstWriteEndsByTheSignalWithoutATemporary)
{
    RunBounded([&] {
        for (const Program& program : kPrograms) {
            for (const int signal : {SIGINT, SIGTERM}) {
                SCOPED_TRACE(std::string(program.name) + ", " + strsignal(signal));
                const fs::path out = dir_ / (std::string(program.name) + "-" + std::to_string(signal));
                fs::create_directories(out);
                RunControl control;
                control.environment = {"KVR_TEST_KILL_AFTER_WRITES=1", "KVR_TEST_KILL_SIGNAL=" + std::to_string(signal)};
                const RunResult r = RunProgram(kTools + "/" + program.name, program.args(dir_ / "in", out), control);
                EXPECT_EQ(r.signal, signal) << r.out << r.err;
                for (const std::string& name : Names(out)) EXPECT_NE(name.front(), '.') << name;
            }
        }
    });
}

}  // namespace KVR_UNITY_ID
