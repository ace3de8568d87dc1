// The hooks every team of the object runs with: a failing member cancels the object's
// work, and thread 0 latches the host's cancel and pause in each serial section.
#pragma once

#include "core/SmokeDynamicsMem.h"
#include "platform/ThreadTeam.h"

inline TeamHooks ObjectTeamHooks(SmokeDynamicsMem& o, const ThreadStarter& startThread)
{
    TeamHooks hooks;
    hooks.onFailure = [&o] { o.cancelFlag.store(1, std::memory_order_relaxed); };
    hooks.drainSerial = [&o] {
        o.latchedCancel = o.cancelFlag.load(std::memory_order_relaxed) != 0 ? 1 : 0;
        o.latchedPause = o.pauseFlag.load(std::memory_order_relaxed);
    };
    hooks.startThread = startThread;
    return hooks;
}
