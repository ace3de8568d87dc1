#include "core/StageThreads.h"

#include <gtest/gtest.h>

namespace KVR_UNITY_ID {

TEST(StageThreads, BoundedByTheWorkAndNeverAboveTheTeam)
{
    struct Case {
        int64_t cells;
        int threads;
        int64_t perThread;
        int want;
    } cases[] = {
        {32 * 32 * 32, 8, kMemoryStageCells, 1},       // a small grid's copy: one thread
        {32 * 32 * 32, 8, kComputeStageCells, 8},      // its advection: the whole team
        {64 * 64 * 64, 8, kMemoryStageCells, 8},
        {3 * kMemoryStageCells - 1, 8, kMemoryStageCells, 2},
        {0, 8, kMemoryStageCells, 1},                  // an empty grid still has thread 0
        {int64_t{1} << 40, 48, kMemoryStageCells, 48}, // 64-bit cell counts
        {1000, 1, kMemoryStageCells, 1},
        {1000, 0, kMemoryStageCells, 1},
        {1000, 5, 0, 5},                               // no floor: the whole team
    };
    for (const Case& c : cases) EXPECT_EQ(StageThreads(c.cells, c.threads, c.perThread), c.want) << c.cells;
}

}  // namespace KVR_UNITY_ID
