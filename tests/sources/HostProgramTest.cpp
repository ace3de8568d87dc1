// A host program built against the public headers drives operation 68 and finds its
// nodes again across the library boundary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/RunProgram.h"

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
