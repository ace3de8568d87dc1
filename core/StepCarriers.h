// How many real threads carry a step's team.
//
// The step's solver stages keep the step's thread count (their reductions add the
// threads' parts in thread order), so the team's count never changes; what changes is
// how many processors run it (platform/CarriedTeam.h). A carrier pays only with work
// enough to cover its wake-ups at every barrier, and only while it has a processor
// to itself: a member that the machine deschedules holds every barrier of the step
// for a time slice, longer than a small step's whole stage.
#pragma once

#include <algorithm>
#include <cstdint>

/// Cells each carrier should have at least (a quarter of a 64^3 grid).
inline constexpr int64_t kCarrierCells = int64_t{1} << 16;

/// Carriers for a team of `count` on `cells` cells: at most one per kCarrierCells
/// cells and no more than the `idleProcessors` this process finds (IdleProcessors(),
/// platform/Processors.h, the calling thread counted as running); at least 1, at most
/// `count`.
inline int StepCarriers(int count, int64_t cells, int idleProcessors)
{
    if (count <= 1) return 1;
    int64_t carriers = std::min<int64_t>(count, cells / kCarrierCells);
    carriers = std::min<int64_t>(carriers, idleProcessors);
    return static_cast<int>(std::clamp<int64_t>(carriers, 1, count));
}
