// The hooks every team of the object runs with: a failing member cancels the object's
// work, thread 0 latches the host's cancel and pause in each serial section, and a
// failed join is counted in the object and, for the operations whose users hear of
// it (the step, the output filters and the spline-follow force), told to the host as
// "Thread WAIT_FAILED"; the frame processing and the grid's minimizing count it
// without a word (JoinReport::Quiet). The operation itself goes on: every thread has
// ended its part by then (platform/TeamStart.h). The empty-voxel marking is no team:
// it runs on the shared helper pool (platform/HelperPool.h) and does not come here.
#pragma once

#include "core/SimulationHost.h"
#include "core/SmokeDynamicsMem.h"
#include "platform/ThreadTeam.h"

inline TeamHooks ObjectTeamHooks(SmokeDynamicsMem& o, const ThreadStarter& startThread,
                                 JoinReport report = JoinReport::Log)
{
    TeamHooks hooks;
    hooks.onFailure = [&o] { o.cancelFlag.store(1, std::memory_order_relaxed); };
    hooks.drainSerial = [&o] {
        o.latchedCancel = o.cancelFlag.load(std::memory_order_relaxed) != 0 ? 1 : 0;
        o.latchedPause = o.pauseFlag.load(std::memory_order_relaxed);
    };
    hooks.onJoinFailure = [&o, report] {
        ++o.teamJoinFailures;
        if (report == JoinReport::Log && o.host) o.host->Log(L"Thread WAIT_FAILED", 0);
    };
    hooks.startThread = startThread;
    return hooks;
}
