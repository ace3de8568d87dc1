// The barrier that keeps the threads of one threaded operation in lockstep.
//
// Thread i of a team of n owns entry i of three event arrays: done, go and pause.
// At a barrier a worker (i > 0) signals done[i], waits for go[i] and re-arms it;
// thread 0 signals done[0], re-arms go[0], waits for the done events of the other
// threads, re-arms all done events, runs the serial section alone and then releases
// the workers through their go events. With a team of one the serial section simply
// runs inline.
//
// A worker may leave the team early (its kernel returned or threw). Leave() marks it
// gone and signals its done event, so thread 0 stops waiting for it at this and
// every later barrier; only one thread index leaves, the others go on meeting.
//
// The events live as long as the barrier (normally as long as the object that owns
// it); Begin() re-arms them for each new team. Only one team may use a barrier at a
// time; RunTeam (platform/ThreadTeam.h) enforces that through TryClaim()/Release().
#pragma once

#include <array>
#include <atomic>

#include "platform/Export.h"
#include "platform/FunctionRef.h"
#include "platform/ManualResetEvent.h"

class KVR_API StepBarrier {
public:
    static constexpr int kMaxThreads = 48;

    StepBarrier() = default;
    StepBarrier(const StepBarrier&) = delete;
    StepBarrier& operator=(const StepBarrier&) = delete;

    /// Prepares the barrier for a new team of `count` threads: every event
    /// non-signalled, nobody gone, thread 0 running. Not to be called while a team
    /// uses the barrier.
    void Begin(int count);

    /// One barrier for thread `index` of a team of `count` (0 <= index < count <= 48).
    /// `serial` runs on thread 0 while every other thread of the team waits. When it
    /// throws, the workers are still released before the exception leaves Pass, so
    /// nobody is left waiting for a go that never comes.
    void Pass(int index, int count, FunctionRef<void()> serial = {});

    /// Worker `index` (> 0) leaves the team: thread 0 no longer waits for it. Leave(0)
    /// does nothing; thread 0 stays until the team ends.
    void Leave(int index);

    /// Whether any of the workers 1 to count - 1 has not left yet.
    bool AnyWorkerActive(int count) const;

    /// The pause event of thread `index`.
    ManualResetEvent& PauseEvent(int index) { return pause_[index]; }

    /// Worker side of a pause: waits until thread 0 releases this worker's pause event
    /// (or thread 0 has left its kernel for good, see MarkLeaderDone), then re-arms it.
    void WaitPause(int index);

    /// Thread 0's side of a pause: releases the pause events of workers 1 to count - 1.
    void ReleasePauses(int count);

    /// Called by the team runner once thread 0 has left its kernel: from now on no
    /// worker waits in a pause, since thread 0 will never release it there.
    void MarkLeaderDone();
    /// Whether thread 0 has left its kernel for good (a pause wait of a worker should
    /// end then; MarkLeaderDone notifies the pause events).
    bool IsLeaderDone() const { return leaderDone_.load(std::memory_order_acquire); }

    /// One team at a time: TryClaim() is false while another team holds the barrier.
    bool TryClaim() { return !busy_.exchange(true, std::memory_order_acquire); }
    void Release() { busy_.store(false, std::memory_order_release); }
    bool IsBusy() const { return busy_.load(std::memory_order_acquire); }

private:
    std::array<ManualResetEvent, kMaxThreads> done_;
    std::array<ManualResetEvent, kMaxThreads> go_;
    std::array<ManualResetEvent, kMaxThreads> pause_;
    std::array<std::atomic<bool>, kMaxThreads> left_{};
    std::atomic<bool> leaderDone_{false};
    std::atomic<bool> busy_{false};
};
