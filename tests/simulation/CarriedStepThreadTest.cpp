// A step's team carried by fewer real threads than it has members (fibres, see
// platform/CarriedTeam.h) must leave exactly the bytes of the same team on one thread
// per member: without the projection those are one thread's bytes, with it (whose
// sums follow the member order) the bytes of the same count on its own threads.
#include <gtest/gtest.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "support/Watchdog.h"
#include "tests/simulation/StepFixture.h"

namespace KVR_UNITY_ID {

using namespace steptest;

void Prepare(Scene& s, bool projection)
{
    s.host.skipAnswer[RecordingHost::kSkipProjection] = projection ? 0 : 1;
    s.Blob(12.0f, 10.0f, 13.0f, 5.0f);
    s.UniformVelocity(0.4f, -0.3f, 0.7f);
    solvertest::AddBall(s.o, s.g, 15, 11, 13, 3);
    for (int x = 3; x < 6; ++x)
        for (int y = 3; y < 6; ++y)
            for (int k = 3; k < 6; ++k) s.o.GetFieldU16(FIELD_FLAGS)[s.I(x, y, k)] |= VOXEL_SOURCE;
}

std::vector<std::vector<uint8_t>> Steps(int threads, int carriers, bool projection)
{
    Scene s(30, 22, 26);
    Prepare(s, projection);
    s.o.stepCarriers = carriers;
    RunBounded([&] {
        for (int k = 0; k < 2; ++k) EXPECT_EQ(s.o.RunStep(threads, k), 1);
    });
    EXPECT_EQ(s.o.lastStepCarriers, threads > 1 ? carriers : 1);
    return s.Snapshot();
}

TEST(CarriedStepThread, StepBytesDoNotDependOnHowManyThreadsCarryTheTeam)
{
    for (bool projection : {false, true}) {
        const auto alone = Steps(1, 1, projection);
        for (int threads : {2, 3, 8}) {
            const auto own = Steps(threads, threads, projection);
            if (!projection) {
                EXPECT_EQ(own, alone) << threads << " threads";
            }
            for (int carriers = 1; carriers < threads; ++carriers)
                EXPECT_EQ(Steps(threads, carriers, projection), own)
                    << threads << " members on " << carriers << " carriers, projection " << projection;
        }
    }
}

// Left to itself, a step on a grid too small to pay for a second carrier runs every
// member on the calling thread, and the team still counts all of them.
TEST(CarriedStepThread, SmallGridIsCarriedByTheCallingThread)
{
    Scene s(20, 20, 20);
    s.host.skipAnswer[RecordingHost::kSkipProjection] = 0;
    s.Blob(10.0f, 10.0f, 10.0f, 4.0f);
    std::thread::id caller;
    RunBounded([&] {
        caller = std::this_thread::get_id();
        EXPECT_EQ(s.o.RunStep(8, 0), 1);
    });
    EXPECT_EQ(s.o.lastStepCarriers, 1);
    const auto events = s.host.Events();
    EXPECT_FALSE(events.empty());
    for (const auto& e : events) EXPECT_EQ(e.thread, caller) << "host call off the caller";
}

/// Starts every thread; the join of thread `failing` fails, after joining it or while
/// it may still run (as a wait that the system refuses at once).
ThreadStarter FailingJoin(int failing, bool joinFirst)
{
    return [=](int index, std::function<void()> body) -> TeamThread {
        std::thread t(std::move(body));
        if (index != failing) return TeamThread(std::move(t));
        return TeamThread(std::move(t), [joinFirst](std::thread& started) {
            if (joinFirst) started.join();
            throw std::system_error(std::make_error_code(std::errc::invalid_argument), "join");
        });
    };
}

int Count(const std::vector<RecordingHost::LogLine>& logs, const std::wstring& text)
{
    int n = 0;
    for (const auto& line : logs) n += line.text == text && line.emphasis == 0;
    return n;
}

// A join that fails ends neither the step nor its work: every thread had ended its part,
// so the fields are a complete step's, the host hears "Thread WAIT_FAILED" once and the
// step's result is 0; the next step is as usual. On a carried team and on one thread per
// member alike.
TEST(CarriedStepThread, AFailedJoinIsLoggedAndMakesTheStepResultZero)
{
    constexpr int kThreads = 4;
    Scene reference(30, 22, 26);
    Prepare(reference, false);
    reference.o.stepCarriers = kThreads;
    RunBounded([&] {
        for (int k = 0; k < 2; ++k) EXPECT_EQ(reference.o.RunStep(kThreads, k), 1);
    });
    const auto expected = reference.Snapshot();
    for (int carriers : {2, kThreads})
        for (bool joinFirst : {true, false}) {
            SCOPED_TRACE(testing::Message() << carriers << " carriers, joined first " << joinFirst);
            Scene s(30, 22, 26);
            Prepare(s, false);
            s.o.stepCarriers = carriers;
            RunBounded([&] {
                EXPECT_EQ(s.o.RunStep(kThreads, 0, FailingJoin(1, joinFirst)), 0);
                EXPECT_EQ(Count(s.host.Logs(), L"Thread WAIT_FAILED"), 1);
                EXPECT_EQ(s.o.RunStep(kThreads, 1), 1);
            });
            EXPECT_EQ(Count(s.host.Logs(), L"Thread WAIT_FAILED"), 1);
            EXPECT_EQ(s.o.teamJoinFailures, 1u);
            EXPECT_EQ(s.Snapshot(), expected);
        }
}

}  // namespace KVR_UNITY_ID
