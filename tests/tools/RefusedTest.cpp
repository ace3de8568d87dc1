// The check of an expected refusal takes only the refusal: a run ended by a signal, one
// whose stderr holds a sanitizer's report (with the refusal's own exit code 1, as a
// sanitizer exits without abort_on_error), another exit code or another line all fail it.
#include <gtest/gtest.h>

#include <string>

#include "support/PeakMemory.h"
#include "support/Refusal.h"
#include "support/RunProgram.h"

namespace KVR_UNITY_ID {

const char kLine[] = "tool: in.kvc: damaged cache data";

TEST(Refused, TakesOnlyTheExpectedExitAndLineWithoutAReport)
{
    const struct {
        const char* name;
        const char* script;  // for /bin/sh -c
        int exitCode;        // expected by the check
        const char* failure;  // what its message holds; null: the check holds
    } rows[] = {
        {"the refusal", "echo 'tool: in.kvc: damaged cache data' >&2; exit 1", 1, nullptr},
        {"among other lines", "echo start >&2; echo 'tool: in.kvc: damaged cache data' >&2; echo end >&2; exit 2", 2,
         nullptr},
        {"another exit code", "echo 'tool: in.kvc: damaged cache data' >&2; exit 2", 1, "exit code 2, expected 1"},
        {"another line", "echo 'tool: in.kvc: not found' >&2; exit 1", 1, "no line of stderr is"},
        {"the line within a longer one", "echo 'tool: in.kvc: damaged cache data, and more' >&2; exit 1", 1,
         "no line of stderr is"},
        {"the line on stdout only", "echo 'tool: in.kvc: damaged cache data'; exit 1", 1, "no line of stderr is"},
        {"an abort after the line", "echo 'tool: in.kvc: damaged cache data' >&2; ulimit -c 0; kill -ABRT $$", 1,
         "ended by signal 6"},
        {"a kill", "kill -KILL $$", 1, "ended by signal 9"},
        {"AddressSanitizer exiting 1",
         "echo 'tool: in.kvc: damaged cache data' >&2; echo '==7==ERROR: AddressSanitizer: heap-buffer-overflow' >&2;"
         " exit 1",
         1, "a sanitizer reported (exit code 1)"},
        {"UndefinedBehaviorSanitizer exiting 1",
         "echo 'a.cpp:3:5: runtime error: signed integer overflow' >&2; echo 'tool: in.kvc: damaged cache data' >&2;"
         " exit 1",
         1, "a sanitizer reported"},
        {"LeakSanitizer's exit code", "echo 'tool: in.kvc: damaged cache data' >&2; echo 'ERROR: LeakSanitizer:' >&2;"
         " exit 23",
         23, "a sanitizer reported (exit code 23)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const RunResult r = RunProgram("/bin/sh", {"-c", row.script});
        const ::testing::AssertionResult checked = Refused(r, row.exitCode, kLine);
        if (!row.failure) {
            EXPECT_TRUE(checked);
        } else {
            EXPECT_FALSE(checked);
            EXPECT_NE(std::string(checked.message()).find(row.failure), std::string::npos) << checked.message();
        }
    }
}

// A measured run, its stderr kept apart: the same signal and report checks, and a run the
// watchdog stopped is no refusal.
TEST(Refused, MeasuredRunsAreCheckedAlike)
{
    std::string err;
    ChildPeak peak = RunWithPeakMemory("/bin/sh", {"-c", "echo 'tool: in.kvc: damaged cache data' >&2; exit 1"}, &err);
    EXPECT_TRUE(Refused(peak, err, 1, kLine));
    peak = RunWithPeakMemory(
        "/bin/sh", {"-c", "echo 'tool: in.kvc: damaged cache data' >&2; ulimit -c 0; kill -ABRT $$"}, &err);
    const ::testing::AssertionResult aborted = Refused(peak, err, 1, kLine);
    EXPECT_FALSE(aborted);
    EXPECT_NE(std::string(aborted.message()).find("ended by signal 6"), std::string::npos) << aborted.message();
    peak.exitCode = 1;
    peak.stopped = true;
    EXPECT_FALSE(Refused(peak, "tool: in.kvc: damaged cache data\n", 1, kLine));
}

}  // namespace KVR_UNITY_ID
