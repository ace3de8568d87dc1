// A step's team carried by fewer real threads than it has members (fibres, see
// platform/CarriedTeam.h) must leave exactly the bytes of the same team on one thread
// per member: without the projection those are one thread's bytes, with it (whose
// sums follow the member order) the bytes of the same count on its own threads.
#include <gtest/gtest.h>

#include <thread>

#include "support/Watchdog.h"
#include "tests/simulation/StepFixture.h"

using namespace steptest;

namespace {

std::vector<std::vector<uint8_t>> Steps(int threads, int carriers, bool projection)
{
    Scene s(30, 22, 26);
    s.host.skipAnswer[RecordingHost::kSkipProjection] = projection ? 0 : 1;
    s.Blob(12.0f, 10.0f, 13.0f, 5.0f);
    s.UniformVelocity(0.4f, -0.3f, 0.7f);
    solvertest::AddBall(s.o, s.g, 15, 11, 13, 3);
    for (int x = 3; x < 6; ++x)
        for (int y = 3; y < 6; ++y)
            for (int k = 3; k < 6; ++k) s.o.GetFieldU16(FIELD_FLAGS)[s.I(x, y, k)] |= VOXEL_SOURCE;
    s.o.stepCarriers = carriers;
    RunBounded([&] {
        for (int k = 0; k < 2; ++k) EXPECT_EQ(s.o.RunStep(threads, k), 1);
    });
    EXPECT_EQ(s.o.lastStepCarriers, threads > 1 ? carriers : 1);
    return s.Snapshot();
}

}  // namespace

TEST(CarriedStepThread, StepBytesDoNotDependOnHowManyThreadsCarryTheTeam)
{
    for (bool projection : {false, true}) {
        const auto alone = Steps(1, 1, projection);
        for (int threads : {2, 3, 8}) {
            const auto own = Steps(threads, threads, projection);
            if (!projection) { EXPECT_EQ(own, alone) << threads << " threads"; }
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
