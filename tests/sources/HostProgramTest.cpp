// A host program built against the public headers drives operation 68 and finds its
// nodes again across the library boundary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simulation/ToolTable.h"
#include "support/RunProgram.h"

namespace KVR_UNITY_ID {

TEST(HostProgram, FillsTheNodeVectorsRunsTheSourcePassAndCastsItsNodes)
{
    const RunResult r = RunProgram(std::string(KVR_TOOLS_DIR) + "/kvrscenehost", {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(": ok"), std::string::npos) << r.out;
}

// --help prints what the program is instead of running it; anything else is refused.
TEST(HostProgram, HelpPrintsTheUsageAndOtherArgumentsAreRefused)
{
    const std::string program = std::string(KVR_TOOLS_DIR) + "/kvrscenehost";
    for (const char* help : {"--help", "-h"}) {
        const RunResult r = RunProgram(program, {help});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out.rfind("Usage: kvrscenehost\n", 0), 0u) << r.out;
        EXPECT_EQ(r.out.find(": ok"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
    struct Row {
        std::vector<std::string> args;
        std::string first;
    };
    const Row rows[] = {{{"--bogus"}, "--bogus"}, {{"--help", "extra"}, "extra"}, {{"run"}, "run"}};
    for (const Row& row : rows) {
        const RunResult r = RunProgram(program, row.args);
        EXPECT_EQ(r.exitCode, 2) << row.first;
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "kvrscenehost: unexpected argument '" + row.first + "'");
        EXPECT_NE(r.err.find("Usage: kvrscenehost"), std::string::npos);
        EXPECT_EQ(r.out, "");
    }
}

// The refused argument is quoted on one line: an ESC sequence written out, never sent to
// the terminal, and a long argument cut after 80 bytes.
TEST(HostProgram, RefusedArgumentsAreQuotedOnOneLine)
{
    const std::string program = std::string(KVR_TOOLS_DIR) + "/kvrscenehost";
    const std::string usage = RunProgram(program, {"--help"}).out;
    const std::string pre = "kvrscenehost: unexpected argument '";
    const std::vector<tooltable::Row> rows = {
        {"ESC sequence", {"\x1b]0;title\x07"}, 2, pre + "\\x1b]0;title\\x07'\n" + usage},
        {"ESC sequence after --help", {"--help", "\x1b[2J"}, 2, pre + "\\x1b[2J'\n" + usage},
        {"3000 characters", {std::string(3000, 'r')}, 2, pre + std::string(80, 'r') + "...'\n" + usage},
    };
    tooltable::RunRows(rows, [&](const std::vector<std::string>& args) { return RunProgram(program, args); });
}

}  // namespace KVR_UNITY_ID
