// Starting the real threads of a team behind a gate, and joining them.
//
// A team's threads are all started before any of them runs its part: when one cannot
// be started, the operation can still run on the calling thread alone, and the threads
// already started are dismissed without running anything. The plain thread team
// (platform/ThreadTeam.cpp) and the carried team (platform/CarriedTeam.cpp) start their
// threads this way.
//
// A join that fails (the system refuses to wait for the thread) does not end the
// operation with an exception: the thread is waited for through the end mark it sets
// as its last use of anything the team shares, then let go, and the failed join is
// reported to the team's owner (TeamHooks::onJoinFailure). So no thread is still
// inside the operation's work when the operation returns, whichever way its join went.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <thread>

#include "platform/Export.h"
#include "platform/FunctionRef.h"

/// A started thread of a team. `join`, when given, joins it in place of
/// std::thread::join: a test seam for a join that fails (it may throw, as a failed
/// join throws std::system_error, with the thread joined or not).
struct TeamThread {
    std::thread thread;
    std::function<void(std::thread&)> join;

    TeamThread() = default;
    TeamThread(std::thread started) : thread(std::move(started)) {}  // NOLINT: a plain thread is a team thread
    TeamThread(std::thread started, std::function<void(std::thread&)> joiner)
        : thread(std::move(started)), join(std::move(joiner))
    {
    }
};

/// Starts a thread for worker `index` running `body`. May throw (std::system_error)
/// when the thread cannot be started.
using ThreadStarter = std::function<TeamThread(int index, std::function<void()> body)>;

class KVR_API GatedStart {
public:
    static constexpr int kMaxThreads = 48;

    /// Starts a thread for each index 1 .. threads − 1 (at most 47) that waits at the
    /// gate and then runs run(index); `starter` empty means std::thread. Stops at the
    /// first start that fails. `run` must outlive the threads (they are joined by
    /// Open's caller through JoinAll, or by the destructor).
    GatedStart(int threads, FunctionRef<void(int index)> run, const ThreadStarter& starter);
    ~GatedStart();
    GatedStart(const GatedStart&) = delete;
    GatedStart& operator=(const GatedStart&) = delete;

    /// Whether every thread could be started.
    bool AllStarted() const { return allStarted_; }

    /// Lets the threads run. Without AllStarted() none of them runs `run`: they are
    /// dismissed and joined here, and the caller goes on alone.
    void Open();

    /// Joins every thread still joinable; false when any join failed (every thread has
    /// ended its part all the same). Remembers a failure for JoinFailed().
    bool JoinAll();

    /// Whether any join of this start failed so far.
    bool JoinFailed() const { return joinFailed_; }

private:
    struct Shared;

    std::shared_ptr<Shared> shared_;
    std::array<TeamThread, kMaxThreads> threads_;
    bool allStarted_ = true;
    bool opened_ = false;
    bool joinFailed_ = false;
};
