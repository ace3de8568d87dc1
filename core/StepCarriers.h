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
/// cells and no more than the `processors` the machine's other runnable threads leave
/// idle; at least 1, at most `count`. `runnable` is the machine's count of runnable
/// threads with the caller among them (negative when unknown: no others).
inline int StepCarriers(int count, int64_t cells, int runnable, int processors)
{
    if (count <= 1) return 1;
    const int64_t others = runnable < 0 ? 0 : std::max(runnable - 1, 0);
    int64_t carriers = std::min<int64_t>(count, cells / kCarrierCells);
    carriers = std::min<int64_t>(carriers, int64_t{processors} - others);
    return static_cast<int>(std::clamp<int64_t>(carriers, 1, count));
}
