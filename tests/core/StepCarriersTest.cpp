#include "core/StepCarriers.h"

#include <gtest/gtest.h>

namespace KVR_UNITY_ID {

TEST(StepCarriers, CarriersAreBoundedByTheGridTheIdleProcessorsAndTheTeam)
{
    constexpr int64_t k64 = 64 * 64 * 64, k32 = 32 * 32 * 32, k256 = 256 * 256 * 256;
    struct Case {
        int count;
        int64_t cells;
        int idle, expected;
    } cases[] = {
        {8, k256, 8, 8},      // quiet machine, large grid: one carrier per member
        {8, k64, 8, 4},       // 64^3 pays for four
        {8, k32, 8, 1},       // 32^3 for one
        {8, 65535, 8, 1},     // just under one carrier's cells
        {8, 131072, 8, 2},
        {4, k256, 8, 4},      // never more than the team
        {8, k256, 4, 4},      // four idle processors
        {8, k256, 0, 1},      // none idle: the caller carries all
        {8, k256, -3, 1},     // still at least one
        {8, k256, 2, 2},      // affinity of two processors
        {1, k256, 8, 1},      // a team of one
        {0, k256, 8, 1},
        {48, int64_t(1) << 30, 64, 48},
        {3, k256, 2, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StepCarriers(c.count, c.cells, c.idle), c.expected) << c.count << " " << c.cells << " " << c.idle;
}

}  // namespace KVR_UNITY_ID
