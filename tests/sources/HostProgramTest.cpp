// A host program built against the public headers drives operation 68 and finds its
// nodes again across the library boundary.
#include <gtest/gtest.h>

#include "support/RunProgram.h"

TEST(HostProgram, FillsTheNodeVectorsRunsTheSourcePassAndCastsItsNodes)
{
    const RunResult r = RunProgram(std::string(KVR_TOOLS_DIR) + "/kvrscenehost", {});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(": ok"), std::string::npos) << r.out;
}
