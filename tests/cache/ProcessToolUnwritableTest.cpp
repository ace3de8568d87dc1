// kvrprocess asked to write where no file can be made: the write fails, the tool says
// so and ends with a failure, instead of retrying for ever on behalf of a user who is
// not there.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "cache/KvcTestFile.h"
#include "support/RunProgram.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

const std::string kTool = std::string(KVR_TOOLS_DIR) + "/kvrprocess";
const std::string kGenerator = std::string(KVR_TOOLS_DIR) + "/kvrgen";

class ProcessToolUnwritable : public ::testing::TestWithParam<const char*> {};

TEST_P(ProcessToolUnwritable, FailsInsteadOfRetryingForEver)
{
    kvctest::TempDir dir;
    const std::string in = (dir / "gen_.kvc").string();
    const RunResult gen = RunProgram(kGenerator, {"--out", in, "--frames", "1", "2", "--size", "12"});
    ASSERT_EQ(gen.exitCode, 0) << gen.err;
    const std::string out = (dir / GetParam()).string();

    RunResult r;
    RunBounded([&] { r = RunProgram(kTool, {"--in", in, "--out", out, "--frames", "1", "2"}); },
               std::chrono::seconds(120));
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Disk Error: Cannot write to file:"), std::string::npos) << r.out;
    // One question, answered once: the failure is not repeated.
    const size_t first = r.out.find("Disk Error:");
    EXPECT_EQ(r.out.find("Disk Error:", first + 1), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Outputs, ProcessToolUnwritable,
                         ::testing::Values("missing/out_.kvc", "gen_0001.kvc/out_.kvc"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.index == 0 ? "MissingFolder" : "BelowAFile");
                         });

}  // namespace KVR_UNITY_ID
