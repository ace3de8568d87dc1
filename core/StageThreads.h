// How many of a team's threads take part in a stage whose result does not depend on how
// its planes are shared out (fills, copies, marking, advection).
//
// Waking a thread and passing its planes to it costs more than zeroing or copying a few
// tens of kilobytes, and a member that the machine has descheduled holds the stage's
// barrier for a whole time slice: a stage uses one thread per `cellsPerThread` cells at
// most. The other members only meet the barriers. Solver stages keep the whole team,
// since their reductions follow the thread order.
#pragma once

#include <algorithm>
#include <cstdint>

/// Cells per thread below which a memory-bound stage (fill, copy, flag pass) uses fewer
/// threads: 128 KiB of a float field.
inline constexpr int64_t kMemoryStageCells = int64_t{1} << 15;
/// The same for a stage that computes for every cell (advection traces).
inline constexpr int64_t kComputeStageCells = int64_t{1} << 12;

/// Threads 0 .. StageThreads(...) - 1 of a team of `threads` do the stage's planes.
inline int StageThreads(int64_t cells, int threads, int64_t cellsPerThread)
{
    if (threads <= 1 || cellsPerThread <= 0) return std::max(threads, 1);
    const int64_t bounded = std::max<int64_t>(cells / cellsPerThread, 1);
    return static_cast<int>(std::min<int64_t>(bounded, threads));
}
