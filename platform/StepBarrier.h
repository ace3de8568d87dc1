// The barrier that keeps the threads of one threaded operation in lockstep.
//
// At a barrier a worker (i > 0) counts itself in and waits for thread 0's release;
// thread 0 waits until every worker of the team has counted in (or left), runs the
// serial section alone and then releases the workers together. With a team of one
// the serial section simply runs inline.
//
// Waiting polls briefly and then blocks in the kernel (a futex on the counter it waits
// for): a sweep like the SSOR wavefront passes a barrier every few microseconds, where
// a mutex and condition variable per round trip cost more than the work, while a team
// with more threads than cores must not burn the cores its late members need. Polling
// only pays while the members have processors of their own, so each barrier learns
// from its waiters how they should wait (platform/BarrierWaitChoice.h): they poll while
// their polls find the release in time and block once most polls are wasted, and
// polling is tried again later. What a barrier learned carries over to its next teams
// (the next step); a new barrier starts polling unless the team is larger than the
// processors the process may use.
//
// A worker may leave the team early (its kernel returned or threw). Leave() marks it
// gone and counts it in for this and every later barrier, so thread 0 stops waiting
// for it; only that thread index leaves, the others go on meeting.
//
// Each thread also owns a manual-reset pause event (the pause point of the object).
// The state lives as long as the barrier (normally as long as the object that owns
// it); Begin() re-arms it for each new team. Only one team may use a barrier at a
// time; RunTeam (platform/ThreadTeam.h) enforces that through TryClaim()/Release().
//
// A team may also be carried: fewer real threads (carriers) than members, each carrier
// running several members as fibres (platform/CarriedTeam.h). Pass then hands the
// member to its carrier, and the carriers meet at this barrier with their own indexes
// (PassThreads). The fibres' stacks are kept here, so they last from step to step.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "platform/Export.h"
#include "platform/FiberStacks.h"
#include "platform/FunctionRef.h"
#include "platform/ManualResetEvent.h"

/// Where the members of a carried team arrive at a barrier (platform/CarriedTeam.cpp).
class CarriedArrival {
public:
    virtual void Arrive(int index, FunctionRef<void()> serial, FunctionRef<void()> tick) = 0;

protected:
    ~CarriedArrival() = default;
};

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
    /// nobody is left waiting for a go that never comes. `tick`, when given, runs on
    /// thread 0 about every 100 ms while it waits for the workers (a pause or cancel
    /// check that must not wait for the slowest worker); it does not slow the wait.
    void Pass(int index, int count, FunctionRef<void()> serial = {}, FunctionRef<void()> tick = {});

    /// Pass among the real threads of the team, never handed to a carrier: the
    /// carriers' own barrier (index and count are the carriers').
    void PassThreads(int index, int count, FunctionRef<void()> serial = {}, FunctionRef<void()> tick = {});

    /// While a carried team runs, where Pass sends its members (nullptr: nowhere).
    /// Set and cleared by the team runner while no member runs.
    void SetCarried(CarriedArrival* carried) { carried_ = carried; }
    /// The stacks of a carried team's fibres, kept from team to team.
    FiberStacks& Stacks() { return stacks_; }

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

    /// How waiters wait: Auto learns it from the waiters (poll while their polls find
    /// the release in time, block once most polls of a judged window are wasted, try
    /// polling again later; platform/BarrierWaitChoice.h); Poll and Block fix the
    /// choice (benchmarks and tests compare the two).
    enum class WaitMode : uint8_t { Auto, Poll, Block };
    void SetWaitMode(WaitMode mode) { mode_ = mode; }
    /// Whether waiters of the running team poll before they block.
    bool Polling() const { return poll_.load(std::memory_order_relaxed); }

    /// Whether a team of `count` threads, `ownAwake` of which are running now, fits the
    /// idle processors of this process (IdleProcessors, platform/Processors.h). A
    /// blocking team that fits tries polling again without waiting for its next trial.
    static bool TeamFitsIdleProcessors(int count, int ownAwake);

    /// One team at a time: TryClaim() is false while another team holds the barrier.
    bool TryClaim() { return !busy_.exchange(true, std::memory_order_acquire); }
    void Release() { busy_.store(false, std::memory_order_release); }
    bool IsBusy() const { return busy_.load(std::memory_order_acquire); }

private:
    /// Thread 0's wait until the workers 1 to count - 1 have all counted in or left:
    /// the one place where thread 0 waits at a barrier.
    void WaitForWorkers(int count, FunctionRef<void()> tick);
    /// Thread 0: starts the next round and wakes the workers waiting for this one.
    void ReleaseWorkers();
    /// Thread 0, at each of its arrivals: decides again whether waiters poll (or, when
    /// a team begins, takes the first guess of a new barrier).
    void ReviewPolling(int count, bool begin);
    /// Thread 0: starts a fresh window of what the waiters do, counted from `round`.
    void RestartWindow(uint32_t round);
    /// Whether a waiter of `round` counts its wasted poll.
    bool Counted(uint32_t round) const
    {
        return static_cast<int32_t>(round - countFrom_.load(std::memory_order_relaxed)) >= 0;
    }

    // Each counter on its own cache line: workers write arrived_, thread 0 writes
    // generation_, and neither should slow the other's spinning reads.
    alignas(64) std::atomic<uint32_t> arrived_{0};      ///< workers counted in this round, gone ones included
    alignas(64) std::atomic<uint32_t> generation_{0};   ///< round number; thread 0 bumps it to release
    alignas(64) std::atomic<uint32_t> leaderSleeping_{0};
    std::atomic<uint32_t> workersSleeping_{0};
    std::atomic<uint32_t> gone_{0};  ///< workers that left the team
    // Read by every waiter, written by thread 0 a few times a second.
    alignas(64) std::atomic<bool> poll_{true};
    WaitMode mode_ = WaitMode::Auto;
    // Thread 0 only (and Begin, before the workers start).
    bool guessed_ = false;     ///< the first team's guess has been taken
    bool trial_ = false;       ///< polling again on trial, not yet over a whole window
    int failedTrials_ = 0;     ///< trials of polling in a row that failed
    int64_t nextLook_ = 0;     ///< steady-clock nanoseconds of the next look at the machine
    int64_t nextTrial_ = 0;    ///< when blocking waiters try polling again
    uint64_t rounds_ = 0;      ///< rounds of the current window
    // Written by a waiter only when its polling was wasted.
    alignas(64) std::atomic<uint32_t> wastedPolls_{0};
    /// The first round whose polls count: not the rounds of a team's start or of a
    /// change from blocking, whose waits include threads starting or waking.
    std::atomic<uint32_t> countFrom_{0};
    std::array<ManualResetEvent, kMaxThreads> pause_;
    std::array<std::atomic<bool>, kMaxThreads> left_{};
    std::atomic<bool> leaderDone_{false};
    std::atomic<bool> busy_{false};
    CarriedArrival* carried_ = nullptr;
    FiberStacks stacks_;
};
