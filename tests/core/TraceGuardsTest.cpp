// The trace guards: which positions count as inside, which cell a wild position maps
// to, the stride and sub-step limits, the pull-back cap and the spline buffer index.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/TraceGuards.h"

namespace KVR_UNITY_ID {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

const GridDims kDims{8, 10, 12, 120};

TEST(TraceGuards, InsideIsHalfOpenAndNaNIsOutside)
{
    struct Row {
        float p;
        bool inside;
    } rows[] = {{0.0f, true},  {-0.0f, true},        {7.999f, true}, {8.0f, false},
                {-1e-7f, false}, {kNaN, false},      {kInf, false},  {-kInf, false},
                {1e30f, false},  {std::nextafter(8.0f, 0.0f), true}};
    // Inside means 0 <= p < 8. So -0.0 is inside, the float just below 8 is inside, 8 is outside,
    // and NaN fails every comparison.
    for (const Row& r : rows) EXPECT_EQ(TraceInsideAxis(r.p, 8), r.inside) << r.p;
    EXPECT_TRUE(TraceInsideGrid(kDims, 7.5f, 9.5f, 11.5f));
    // A y of 10 equals the y size, so the position is outside.
    EXPECT_FALSE(TraceInsideGrid(kDims, 7.5f, 10.0f, 11.5f));
    EXPECT_FALSE(TraceInsideGrid(kDims, 1.0f, 1.0f, kNaN));
}

TEST(TraceGuards, CellOfAnyPositionStaysInTheGrid)
{
    // The fallback cell, used when a position is not finite.
    const int64_t start = kDims.Index(3, 4, 5);
    struct Row {
        float x, y, z;
        int64_t expected;
    } rows[] = {
        {2.5f, 3.5f, 4.5f, kDims.Index(2, 3, 4)},
        {-0.5f, 3.5f, 4.5f, kDims.Index(0, 3, 4)},      // truncation toward zero, then clamp
        {-1e30f, 1e30f, 4.5f, kDims.Index(0, 9, 4)},    // huge values clamp to the edges
        {kInf, -kInf, 11.99f, kDims.Index(3, 4, 5)},    // not finite: the start cell
        {kNaN, 3.5f, 4.5f, start},
        {8.0f, 10.0f, 12.0f, kDims.Index(7, 9, 11)},
    };
    // Finite values truncate toward zero and clamp to the last cell: 1e30 on y gives 9, and 8, 10,
    // 12 give 7, 9, 11. Any infinite or NaN coordinate returns the start, whatever the others are.
    for (const Row& r : rows) EXPECT_EQ(TraceCellIndex(kDims, r.x, r.y, r.z, start), r.expected) << r.x << " " << r.y;
}

TEST(TraceGuards, StrideAndSubStepLimit)
{
    EXPECT_EQ(TraceStride(0.5f), 0.5f);
    EXPECT_EQ(TraceStride(3.0f), 3.0f);
    // Zero, negative and non-finite strides all fall back to 1.
    for (float bad : {0.0f, -0.0f, -1.0f, kNaN, kInf, -kInf}) EXPECT_EQ(TraceStride(bad), 1.0f) << bad;
    // 4 (8 + 10 + 12) = 120 sub-steps per voxel of stride.
    EXPECT_EQ(TraceSubStepLimit(kDims, 1.0f), 120);
    EXPECT_EQ(TraceSubStepLimit(kDims, 0.5f), 240);
    // 120 / 4 = 30, raised to the floor of 64.
    EXPECT_EQ(TraceSubStepLimit(kDims, 4.0f), 64);  // never below 64
    EXPECT_EQ(TraceSubStepLimit(kDims, kNaN), 120);
    // 120 / 1e-30 is far beyond 32 bits; the limit still comes back large and positive.
    EXPECT_GT(TraceSubStepLimit(kDims, 1e-30f), int64_t{1} << 40);  // no overflow
}

TEST(TraceGuards, SubStepCounterEndsOnStalledTimeAndAtItsLimit)
{
    TraceSubSteps steps(3);
    EXPECT_TRUE(steps.Advance(1.0f, 0.5f));
    EXPECT_TRUE(steps.Advance(0.5f, 0.25f));
    // The budget ends it even though the time is still shrinking.
    EXPECT_FALSE(steps.Advance(0.25f, 0.125f));  // the third of three
    EXPECT_EQ(steps.Taken(), 3);

    TraceSubSteps stalled(100);
    // Time that does not decrease ends the sub-steps at once, as does NaN.
    EXPECT_FALSE(stalled.Advance(1.0f, 1.0f));
    TraceSubSteps nan(100);
    EXPECT_FALSE(nan.Advance(1.0f, kNaN));
}

TEST(TraceGuards, PullBackEndsAtTheStartAfterItsCap)
{
    float x = 5.0f, y = 5.0f, z = 5.0f;
    int blockedCalls = 0;
    // A step that never leaves the blocked region.
    const int calls = TracePullBack(
        1.0f, 2.0f, 3.0f, &x, &y, &z, [&](float, float, float) { return ++blockedCalls < 1000; },
        [](float, float, float, float* px, float*, float*) { *px += 0.0f; });
    // The predicate stays true for 1000 calls, but the loop stops at its cap and puts the position
    // back at the start, 1, 2, 3.
    EXPECT_EQ(calls, kTracePullBackLimit);
    EXPECT_EQ(x, 1.0f);
    EXPECT_EQ(y, 2.0f);
    EXPECT_EQ(z, 3.0f);

    // A loop that ends by itself is untouched.
    x = 5.0f;
    const int few = TracePullBack(
        0.0f, 0.0f, 0.0f, &x, &y, &z, [](float px, float, float) { return px > 3.0f; },
        [](float, float, float, float* px, float*, float*) { *px -= 1.0f; });
    // From x = 5, it steps to 4 and then to 3, where 3 > 3 fails. That is two calls, ending at x =
    // 3, with the start unused.
    EXPECT_EQ(few, 2);
    EXPECT_EQ(x, 3.0f);
}

TEST(TraceGuards, SplineBufferIndexIsSixtyFourBit)
{
    const int32_t small[3] = {4, 5, 6};
    EXPECT_EQ(SplineFollowElement(0, 0, 0, small), 0);
    // (1 * 5 + 2) * 6 + 3 = 45 cells, times 3 values per cell gives 135.
    EXPECT_EQ(SplineFollowElement(1, 2, 3, small), 3 * ((1 * 5 + 2) * 6 + 3));
    // Any axis out of its range gives -1.
    EXPECT_EQ(SplineFollowElement(-1, 0, 0, small), -1);
    EXPECT_EQ(SplineFollowElement(0, 5, 0, small), -1);
    EXPECT_EQ(SplineFollowElement(0, 0, 6, small), -1);
    const int32_t big[3] = {2000, 2000, 2000};
    // The last of 8e9 cells, times 3, is about 2.4e10, which is past the 32-bit range.
    EXPECT_EQ(SplineFollowElement(1999, 1999, 1999, big), int64_t{3} * (int64_t{2000} * 2000 * 2000 - 1));
}

TEST(TraceGuards, FlagBitsSetAndCleared)
{
    uint16_t flags[2] = {0x22, 0x04};
    TraceSetFlags(flags, 1, 0x08);
    // 0x04 | 0x08 = 0x0C. Clearing 0x08 gives back 0x04, and element 0 is not touched.
    EXPECT_EQ(TraceLoadFlags(flags, 1), 0x0C);
    TraceClearFlags(flags, 1, 0x08);
    EXPECT_EQ(flags[1], 0x04);
    EXPECT_EQ(TraceLoadFlags(flags, 0), 0x22);
}

}  // namespace KVR_UNITY_ID
