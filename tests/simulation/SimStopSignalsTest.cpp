// kvrsim and the signals of a closed terminal (SIGHUP) and of Ctrl-\ (SIGQUIT), taken as
// SIGTERM is, and a signal its parent left ignored (a script's background job, nohup),
// which stays ignored. Each case sends its signals once frame 2 is done, while frame 3
// is simulated or saved: a first signal cancels (3), a second ends the program by that
// signal; either way the folder holds only whole frames and the run's record.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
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

TEST(SimStopSignals, HangupAndQuitStopTheRunAndIgnoredSignalsStayIgnored)
{
    enum Outcome { kCancels, kEndsBySignal, kCompletes };
    struct Case {
        const char* name;
        std::vector<int> ignored;  // at the start, as the parent left them
        std::vector<int> signals;
        Outcome outcome;
    };
    const Case cases[] = {
        {"one SIGHUP", {}, {SIGHUP}, kCancels},
        {"one SIGQUIT", {}, {SIGQUIT}, kCancels},
        {"SIGHUP, then SIGQUIT", {}, {SIGHUP, SIGQUIT}, kEndsBySignal},
        {"SIGQUIT, then SIGTERM", {}, {SIGQUIT, SIGTERM}, kEndsBySignal},
        {"SIGHUP ignored (nohup)", {SIGHUP}, {SIGHUP}, kCompletes},
        {"Ctrl-C and SIGTERM ignored", {SIGINT, SIGTERM}, {SIGINT, SIGTERM}, kCompletes},
        {"Ctrl-C ignored, then SIGHUP", {SIGINT}, {SIGINT, SIGHUP}, kCancels},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder f;
        const std::string out = (f.path / "o_.kvc").string();
        // A run that completes has four frames; the others far more than any case waits for.
        const std::string last = c.outcome == kCompletes ? "4" : "100000";
        RunControl control;
        control.ignored = c.ignored;
        control.signalWhen = "frame 2: done";
        control.signals = c.signals;
        RunResult r;
        RunBounded(
            [&] {
                r = RunProgram(kSim,
                               {"--out", out, "--frames", "1", last, "--size", "32", "32", "32", "--skip", "forces,burn"},
                               control);
            },
            std::chrono::seconds(600));
        ASSERT_TRUE(r.signalled) << r.out << r.err;
        switch (c.outcome) {
        case kCompletes:
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_NE(r.out.find("frame 4: done"), std::string::npos) << r.out;
            break;
        case kCancels:
            EXPECT_EQ(r.signal, 0) << r.err;
            EXPECT_EQ(r.exitCode, 3) << r.err;
            EXPECT_EQ(r.err.rfind("kvrsim: cancelled; frames 1 to ", 0), 0u) << r.err;
            break;
        case kEndsBySignal:
            EXPECT_NE(std::find(c.signals.begin(), c.signals.end(), r.signal), c.signals.end())
                << r.exitCode << "\n" << r.err;
            break;
        }
        int frames = 0;
        for (const auto& e : fs::directory_iterator(f.path)) {
            const std::string name = e.path().filename().string();
            if (name == "o_.kvc.kvrun") continue;  // the run's record
            ++frames;
            EXPECT_EQ(name.size(), std::string("o_0001.kvc").size()) << name;
            EXPECT_EQ(name.substr(0, 2), "o_") << name;
            EXPECT_EQ(e.path().extension(), ".kvc") << name;
        }
        EXPECT_GE(frames, 2);
        if (c.outcome == kCompletes) {
            EXPECT_EQ(frames, 4);
        }
    }
}

}  // namespace KVR_UNITY_ID
