// The plane loops of the force and vorticity stages. They compute for every cell
// (noise, effectors, curls), so a small grid is still shared among the team: one
// thread per kComputeStageCells cells, like the advection traces.
#pragma once

#include <atomic>

#include "core/SmokeDynamicsMem.h"
#include "core/StageThreads.h"

namespace forces {

/// Runs body(x) for thread t's x planes from `first` (0: all, 1: the inner ones) with
/// thread 0's cancel check (a pending cancel ends the loop) and the pause point.
template <class Body>
inline void ForComputePlanes(SmokeDynamicsMem& o, int t, int n, int first, Body&& body)
{
    const int m = StageThreads(o.cellCount, n, kComputeStageCells);
    if (t >= m) return;
    const int end = first ? o.Nx() - 1 : o.Nx();
    for (int x = t + first; x < end; x += m) {
        o.CheckCancel(t, n);
        if (o.cancelFlag.load(std::memory_order_relaxed) != 0) break;
        o.PausePoint(t, n);
        body(x);
    }
}

/// The inner planes with the pause point but no cancel check: passes whose output is
/// exchanged whole once they have begun.
template <class Body>
inline void ForComputePlanesPauseOnly(SmokeDynamicsMem& o, int t, int n, Body&& body)
{
    const int m = StageThreads(o.cellCount, n, kComputeStageCells);
    if (t >= m) return;
    for (int x = t + 1; x < o.Nx() - 1; x += m) {
        o.PausePoint(t, n);
        body(x);
    }
}

}  // namespace forces
