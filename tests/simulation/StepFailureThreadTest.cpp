// However a step ends (cancel at any point, a refused allocation, a thread that cannot
// start, a host callback or a stage that throws), the workers are gone, borrowed arrays
// are back, the outputs show the simulation fields and the next step runs. Pauses
// change nothing and always come in pairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>

#include "core/VfError.h"
#include "platform/FieldMemory.h"
#include "support/Watchdog.h"
#include "tests/simulation/StepFixture.h"

namespace KVR_UNITY_ID {

using namespace steptest;
using namespace std::chrono_literals;

// Runs single steps of a small Scene from StepFixture and ends them early by cancelling at a
// chosen ContinueRunning call or from another thread, refusing a field allocation through
// SetFieldMemoryFaults, failing a thread start, or throwing from a host callback. After each one,
// ExpectFieldRule checks the fields against the projection spare pointer taken before the step,
// and a second RunStep must return 1. Every step runs inside RunBounded. MakeScene builds the same
// scene in every test, and ContinueRunningCallsOfOneStep counts the host polls of an uncancelled
// step so cancel points can be spread over it. CountPausePairs reads the host log to check that
// pauses and resumes alternate.
std::unique_ptr<Scene> MakeScene(int threads)
{
    // Adds the oxygen, fuel, fire output and colour fields to the base set, so a step also touches
    // those paths.
    auto fields = BaseFields();
    for (FieldId id : {FIELD_OXYGEN, FIELD_FUEL, FIELD_OUT_FIRE, FIELD_COLOR_R, FIELD_COLOR_G, FIELD_COLOR_B})
        fields.push_back(id);
    auto s = std::make_unique<Scene>(16, 14, 12, fields);
    s->Blob(8, 7, 6, 3);
    s->UniformVelocity(0.4f, 0.2f, -0.1f);
    // Oxygen and red colour are set only in the blob's centre cell. The colour is a 16-bit field.
    s->F(FIELD_OXYGEN)[s->I(8, 7, 6)] = 0.5f;
    s->o.GetFieldU16(FIELD_COLOR_R)[s->I(8, 7, 6)] = 50000;
    s->o.velocityDiffusion = 0.02f;
    s->o.maxIterations = 20;
    (void)threads;
    return s;
}

int ContinueRunningCallsOfOneStep(int threads)
{
    auto s = MakeScene(threads);
    // A full step at time 1 with no cancel; the count of host polls it made is returned.
    EXPECT_EQ(s->o.RunStep(threads, 1), 1);
    return s->host.continueRunningCalls.load();
}

void CountPausePairs(const RecordingHost& host)
{
    // The number of pauses not yet resumed, which may only ever be 0 or 1.
    int open = 0;
    for (const auto& l : host.Logs()) {
        if (l.text == L"Simulation Paused") {
            EXPECT_EQ(open, 0) << "a pause inside a pause";
            ++open;
        } else if (l.text == L"Simulation Resumed") {
            EXPECT_EQ(open, 1) << "a resume without a pause";
            --open;
        }
    }
    EXPECT_EQ(open, 0);
}

TEST(StepFailureThread, CancelAtAnyContinueRunningCallEndsTheStepCleanly)
{
    for (int threads : {1, 4}) {
        const int calls = ContinueRunningCallsOfOneStep(threads);
        ASSERT_GT(calls, 10);
        // About forty cancel points per count, spread over the whole step.
        const int stride = std::max(1, calls / 40);
        for (int k = 1; k <= calls; k += stride) {
            SCOPED_TRACE(testing::Message() << threads << " threads, cancel at call " << k);
            auto s = MakeScene(threads);
            // Taken before the step, so ExpectFieldRule can compare the spare after it.
            void* spare = s->o.fieldData[FIELD_PROJECTION_SPARE];
            s->host.onContinueRunning = [&] {
                // Cancels exactly when the k-th poll is made.
                if (s->host.continueRunningCalls.load() == k) s->host.keepRunning = false;
            };
            RunBounded([&] { EXPECT_EQ(s->o.RunStep(threads, 1), 0); });
            ExpectFieldRule(s->o, spare, "cancelled");
            s->host.onContinueRunning = nullptr;
            // Clearing the cancel lets the next step, at time 2, run to completion.
            s->host.keepRunning = true;
            RunBounded([&] { EXPECT_EQ(s->o.RunStep(threads, 2), 1); });
            ExpectFieldRule(s->o, spare, "next step");
        }
    }
}

TEST(StepFailureThread, RandomCancelsAndPausesFromAnotherThread)
{
    std::mt19937 rng(1234);
    for (int round = 0; round < 14; ++round) {
        // Thread counts cycle through 2 to 8.
        const int threads = 2 + round % 7;
        SCOPED_TRACE(testing::Message() << "round " << round << ", " << threads << " threads");
        auto s = MakeScene(threads);
        void* spare = s->o.fieldData[FIELD_PROJECTION_SPARE];
        const int cancelAfterUs = std::uniform_int_distribution<int>(0, 30000)(rng);
        // Every third round never cancels, so its step must finish with 1.
        const bool cancel = round % 3 != 2;
        // Each round's toggler draws from its own seed, so all rounds repeat from the fixed 1234.
        const unsigned seed = rng();
        RunBounded([&] {
            std::atomic<bool> done{false};
            std::thread toggler([&] {
                std::mt19937 r(seed);
                const auto start = std::chrono::steady_clock::now();
                bool cancelled = false;
                while (!done.load()) {
                    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(200, 4000)(r)));
                    // Each turn pauses, may cancel while paused, then resumes, so a pause is
                    // always followed by a resume.
                    s->o.SetPause(1);
                    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(50, 3000)(r)));
                    if (cancel && !cancelled &&
                        std::chrono::steady_clock::now() - start > std::chrono::microseconds(cancelAfterUs)) {
                        s->host.keepRunning = false;
                        cancelled = true;
                    }
                    s->o.SetPause(0);
                }
            });
            const int r = s->o.RunStep(threads, 1);
            // done is set only after RunStep returns. The toggler ends its current turn with
            // SetPause(0) before join returns.
            done = true;
            toggler.join();
            EXPECT_TRUE(r == 0 || r == 1);
            if (!cancel) { EXPECT_EQ(r, 1); }
        });
        // Leaves the object unpaused before the field checks and the next step.
        s->o.SetPause(0);
        ExpectFieldRule(s->o, spare, "after the toggled step");
        CountPausePairs(s->host);
        s->host.keepRunning = true;
        RunBounded([&] { EXPECT_EQ(s->o.RunStep(threads, 2), 1); });
        ExpectFieldRule(s->o, spare, "next step");
        CountPausePairs(s->host);
    }
}

TEST(StepFailureThread, PausingChangesNoByte)
{
    for (int threads : {2, 5, 8}) {
        SCOPED_TRACE(threads);
        // The same scene stepped with no pauses gives the reference bytes.
        auto plain = MakeScene(threads);
        ASSERT_EQ(plain->o.RunStep(threads, 1), 1);
        auto paused = MakeScene(threads);
        RunBounded([&] {
            std::atomic<bool> done{false};
            std::thread toggler([&] {
                while (!done.load()) {
                    paused->o.SetPause(1);
                    // Paused for 3 ms out of every 4, so most of the step meets a pause.
                    std::this_thread::sleep_for(3ms);
                    paused->o.SetPause(0);
                    std::this_thread::sleep_for(1ms);
                }
            });
            EXPECT_EQ(paused->o.RunStep(threads, 1), 1);
            done = true;
            toggler.join();
        });
        EXPECT_EQ(paused->Snapshot(), plain->Snapshot());
        CountPausePairs(paused->host);
    }
}

TEST(StepFailureThread, CancelWhileThreadZeroWaitsAtABarrierInAPause)
{
    // A worker is held at its pause point while thread 0 already waits at the next
    // barrier: thread 0 must still ask the host, and a cancel must end the pause.
    SmokeDynamicsMem o;
    RecordingHost host;
    o.SetHost(&host);
    RunBounded(
        [&] {
            // Paused before the threads start, so worker 1 stops at its pause point while thread 0
            // goes on to Sync.
            o.SetPause(1);
            host.keepRunning = false;
            o.RunThreaded(2, [&](int t, int n) {
                if (t == 1) o.PausePoint(t, n);
                o.Sync(t, n);
            });
        },
        std::chrono::seconds(60));
    // The cancel is recorded and the pause is cleared.
    EXPECT_EQ(o.cancelFlag.load(), 1);
    EXPECT_EQ(o.pauseFlag.load(), 0);
    CountPausePairs(host);
    EXPECT_TRUE(host.HasLog(L"Simulation Paused"));
}

TEST(StepFailureThread, RefusedWorkFieldCancelsTheStep)
{
    for (int threads : {1, 3}) {
        auto s = MakeScene(threads);
        // Skips the projection and turns off velocity diffusion.
        s->host.skipAnswer[RecordingHost::kSkipProjection] = 1;
        s->o.velocityDiffusion = 0.0f;
        void* spare = s->o.fieldData[FIELD_PROJECTION_SPARE];
        const std::vector<float> oxygen(s->F(FIELD_OXYGEN), s->F(FIELD_OXYGEN) + s->g.Cells());
        SetFieldMemoryFaults({1, 1, 0});  // the oxygen work field is the step's first allocation
        RunBounded([&] { EXPECT_EQ(s->o.RunStep(threads, 1), 0); });
        SetFieldMemoryFaults({});
        EXPECT_TRUE(s->host.HasLog(L"WARNING: Couldn't allocate field 36!"));
        ExpectFieldRule(s->o, spare, "refused field 36");
        // The refused step must leave the oxygen values as they were.
        EXPECT_EQ(std::vector<float>(s->F(FIELD_OXYGEN), s->F(FIELD_OXYGEN) + s->g.Cells()), oxygen);
        RunBounded([&] { EXPECT_EQ(s->o.RunStep(threads, 2), 1); });
        ExpectFieldRule(s->o, spare, "next step");
    }
}

TEST(StepFailureThread, RefusedColourMaskOfTheTransportCancelsTheStep)
{
    auto s = MakeScene(3);
    s->host.skipAnswer[RecordingHost::kSkipProjection] = 1;
    s->o.velocityDiffusion = 0.0f;
    s->o.advectionType = ADVECTION_CONSERVATIVE;
    void* spare = s->o.fieldData[FIELD_PROJECTION_SPARE];
    // The mask is the first allocation after the question about the field advection.
    s->host.onEvent = [&](const std::wstring& name) {
        // Faults are armed only once the host is asked SkipAdvectFields.
        if (name == L"SkipAdvectFields") SetFieldMemoryFaults({1, 0, 0});
    };
    RunBounded([&] { EXPECT_EQ(s->o.RunStep(3, 2), 0); });
    SetFieldMemoryFaults({});
    s->host.onEvent = nullptr;
    EXPECT_TRUE(s->host.HasLog(L"WARNING: Couldn't allocate the colour mask!"));
    ExpectFieldRule(s->o, spare, "refused mask");
    RunBounded([&] { EXPECT_EQ(s->o.RunStep(3, 3), 1); });
}

TEST(StepFailureThread, AThreadThatCannotStartRunsTheStepOnTheCallingThread)
{
    auto reference = MakeScene(1);
    ASSERT_EQ(reference->o.RunStep(1, 1), 1);
    auto s = MakeScene(6);
    s->o.stepCarriers = 6;  // a thread per member: the start of thread 4 is tried
    ThreadStarter starter = [](int index, std::function<void()> body) {
        // Throws the error std::thread gives when the system cannot start another thread.
        if (index == 4) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::move(body));
    };
    RunBounded([&] { EXPECT_EQ(s->o.RunStep(6, 1, starter), 1); });
    // The result must match the one-thread reference byte for byte.
    EXPECT_EQ(s->Snapshot(), reference->Snapshot());
}

TEST(StepFailureThread, ThrowingHostCallbacksLeaveTheFieldsRight)
{
    // Host events plus one log line; each is made to throw in turn.
    const std::wstring names[] = {L"OnGridUpdated",         L"SkipApplyForces",     L"OnForcesDone",
                                  L"SkipAdvectVelocities",  L"OnAdvectVelocitiesDone", L"SkipProjection",
                                  L"OnProjectionDone",      L"SkipAdvectFields",    L"OnAdvectFieldsDone",
                                  L"OnDissipationDone",     L"SkipBurn",            L"OnBurnDone",
                                  L"Log: Advect fields done."};
    for (int threads : {1, 4}) {
        for (const auto& name : names) {
            SCOPED_TRACE(testing::Message() << threads << " threads, throw at " << std::string(name.begin(), name.end()));
            auto s = MakeScene(threads);
            void* spare = s->o.fieldData[FIELD_PROJECTION_SPARE];
            s->host.onEvent = [&](const std::wstring& n) {
                if (n == name) throw std::runtime_error("host failed");
            };
            // The exception must leave RunStep, not be swallowed.
            RunBounded([&] { EXPECT_THROW(s->o.RunStep(threads, 1), std::runtime_error); });
            s->host.onEvent = nullptr;
            ExpectFieldRule(s->o, spare, "thrown");
            RunBounded([&] { EXPECT_EQ(s->o.RunStep(threads, 2), 1); });
        }
        // ContinueRunning throws early, in the middle and late in the step.
        for (int k : {1, 5, 20}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, ContinueRunning throws at call " << k);
            auto s = MakeScene(threads);
            void* spare = s->o.fieldData[FIELD_PROJECTION_SPARE];
            s->host.onContinueRunning = [&] {
                if (s->host.continueRunningCalls.load() == k) throw std::runtime_error("host failed");
            };
            RunBounded([&] { EXPECT_THROW(s->o.RunStep(threads, 1), std::runtime_error); });
            s->host.onContinueRunning = nullptr;
            ExpectFieldRule(s->o, spare, "thrown");
            RunBounded([&] { EXPECT_EQ(s->o.RunStep(threads, 2), 1); });
        }
    }
}

}  // namespace KVR_UNITY_ID
