// The plume of tests/support rises under buoyancy and stays put without it.
#include <gtest/gtest.h>

#include "support/PlumeFixture.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

using plumetest::kPlume;
using plumetest::Plume;
using plumetest::PlumeSettings;

// Builds a plume from the settings, runs 24 steps on the given number of threads inside
// RunBounded, and returns how far the smoke centroid moved in z; a positive value means the smoke
// rose.
double Rise(const PlumeSettings& settings, int threads)
{
    Plume p(settings);
    const double start = p.SmokeCentroidZ();
    RunBounded([&] {
        // A failing ASSERT_EQ returns only from the lambda, so the remaining steps are skipped but
        // the rise is still measured and returned.
        for (int k = 0; k < 24; ++k) ASSERT_EQ(p.o.RunStep(threads, k), 1) << "step " << k;
    });
    return p.SmokeCentroidZ() - start;
}

TEST(PlumeThread, HotSmokeRises)
{
    const double rise = Rise(kPlume, 4);
    RecordProperty("rise", std::to_string(rise));
    EXPECT_GE(rise, 8.0);
}

TEST(PlumeThread, WithoutBuoyancyOrNoiseTheSmokeStays)
{
    PlumeSettings still = kPlume;
    still.temperatureBuoyancy = 0.0f;
    still.smokeBuoyancy = 0.0f;
    still.noiseAmount = 0.0f;
    // With both buoyancies and the noise at zero, the centroid should move less than 1 over the
    // same 24 steps.
    const double rise = Rise(still, 4);
    RecordProperty("rise", std::to_string(rise));
    EXPECT_LT(std::fabs(rise), 1.0);
}

}  // namespace KVR_UNITY_ID
