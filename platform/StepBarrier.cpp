#include "platform/StepBarrier.h"

#include "platform/BarrierWaitChoice.h"
#include "platform/Processors.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <climits>
#include <ctime>

namespace {

int ClampCount(int count)
{
    return std::clamp(count, 1, StepBarrier::kMaxThreads);
}

// How long a waiter polls before it sleeps. While the team has processors to itself, a
// barrier's wait is the imbalance of the phase before it, mostly a few microseconds,
// and a poll sees the release within a cache-line transfer; a futex wake costs the
// waker a system call and the sleeper tens of microseconds to come back from an idle
// processor. So waiters poll with pauses only (a yield is a system call that gives
// nothing back on an idle machine) for up to kPollNanoseconds, then sleep.
constexpr int64_t kPollNanoseconds = 50000;
// The clock is read once every kPollsPerLook pauses.
constexpr uint32_t kPollsPerLook = 64;
// The shortest pause before blocking waiters try polling again (doubled while trials
// fail, platform/BarrierWaitChoice.h), and how often a blocking team looks at the
// machine's idle processors meanwhile (reading the count costs a few microseconds).
constexpr std::chrono::milliseconds kTrialPeriod{25};
// Thread 0 of a blocking team reads the clock once every kRoundsPerLook rounds.
constexpr uint64_t kRoundsPerLook = 16;
// How often thread 0 runs the tick of a barrier while it waits for the workers.
constexpr std::chrono::milliseconds kTickPeriod{100};

inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The counters are plain 32-bit words in memory, as the futex calls need.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

void FutexWait(std::atomic<uint32_t>& word, uint32_t expected)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void FutexWaitFor(std::atomic<uint32_t>& word, uint32_t expected, std::chrono::steady_clock::duration wait)
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, &ts, nullptr, 0);
}

void FutexWake(std::atomic<uint32_t>& word, int waiters)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, waiters, nullptr, nullptr, 0);
}

int64_t SteadyNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A team with more members than the processors its threads may use waits mostly for
// members of its own that have no processor: a waiter about to sleep hands its
// processor over with up to kYields yields first, since a futex sleep and wake-up per
// member and round would cost far more than the turn the yield gives away.
constexpr int kYields = 16;

/// Yields while `done()` is false, at most kYields times, when the team of `count` is
/// larger than the processors the calling thread may use (read only then: a waiter
/// that gets here is about to sleep anyway). True when done.
template <class Done>
bool YieldToCrowdedTeam(int count, Done done)
{
    if (count <= ProcessorCount()) return false;
    for (int k = 0; k < kYields; ++k) {
        sched_yield();
        if (done()) return true;
    }
    return false;
}

/// How a waiter's polling went: done while polling, done but only after much longer
/// than a poll may take (the waiter lost its processor meanwhile), or run out (the
/// waiter must sleep).
enum class Spin { Done, Wasted, Out };

/// Polls `done()` with pauses for up to kPollNanoseconds. Without `poll` one look.
template <class Done>
Spin SpinUntil(bool poll, Done done)
{
    if (!poll)
        return done() ? Spin::Done : Spin::Out;
    int64_t start = -1;
    for (uint32_t i = 1;; ++i) {
        if (done()) {
            if (start < 0)
                return Spin::Done;
            return SteadyNanoseconds() - start > 2 * kPollNanoseconds ? Spin::Wasted : Spin::Done;
        }
        CpuRelax();
        if (i % kPollsPerLook == 0) {
            const int64_t now = SteadyNanoseconds();
            if (start < 0)
                start = now;
            else if (now - start > kPollNanoseconds)
                return done() ? Spin::Wasted : Spin::Out;
        }
    }
}

} // namespace

void StepBarrier::Begin(int count)
{
    (void)ClampCount(count);
    for (int i = 0; i < kMaxThreads; ++i) {
        pause_[i].Reset();
        left_[i].store(false, std::memory_order_relaxed);
    }
    arrived_.store(0, std::memory_order_relaxed);
    gone_.store(0, std::memory_order_relaxed);
    leaderSleeping_.store(0, std::memory_order_relaxed);
    workersSleeping_.store(0, std::memory_order_relaxed);
    leaderDone_.store(false, std::memory_order_release);
    wastedPolls_.store(0, std::memory_order_relaxed);
    rounds_ = 0;
    ReviewPolling(count, true);
}

bool StepBarrier::TeamFitsIdleProcessors(int count, int ownAwake)
{
    return count <= IdleProcessors(std::max(ownAwake, 1));
}

void StepBarrier::RestartWindow(uint32_t round)
{
    rounds_ = 0;
    wastedPolls_.store(0, std::memory_order_relaxed);
    countFrom_.store(round, std::memory_order_relaxed);
}

void StepBarrier::ReviewPolling(int count, bool begin)
{
    if (mode_ != WaitMode::Auto) {
        poll_.store(mode_ == WaitMode::Poll, std::memory_order_relaxed);
        return;
    }
    const int64_t period = std::chrono::duration_cast<std::chrono::nanoseconds>(kTrialPeriod).count();
    const uint32_t round = generation_.load(std::memory_order_relaxed);
    if (begin) {
        if (!guessed_) {
            guessed_ = true;
            // Nothing seen yet: poll, unless the team cannot have a processor per member.
            poll_.store(ClampCount(count) <= ProcessorCount(), std::memory_order_relaxed);
            const int64_t now = SteadyNanoseconds();
            nextLook_ = now + period;
            nextTrial_ = now + period;
        }
        // The first round's waits are the threads starting.
        RestartWindow(round + 1);
        return;
    }
    if (poll_.load(std::memory_order_relaxed)) {
        // Rounds whose polls do not count are not judged either.
        if (!Counted(round)) return;
        ++rounds_;
        WaitWindow window;
        window.waits = rounds_ * static_cast<uint64_t>(ClampCount(count));
        window.wasted = wastedPolls_.load(std::memory_order_relaxed);
        switch (JudgePolling(window)) {
        case WaitVerdict::Keep:
            return;
        case WaitVerdict::Passed:
            trial_ = false;
            failedTrials_ = 0;
            RestartWindow(round);
            return;
        case WaitVerdict::Block: {
            poll_.store(false, std::memory_order_relaxed);
            if (trial_) failedTrials_ = std::min(failedTrials_ + 1, kMaxTrialDoublings);
            trial_ = false;
            const int64_t now = SteadyNanoseconds();
            nextTrial_ = now + TrialPause(period, failedTrials_);
            nextLook_ = now + period;
            RestartWindow(round);
            return;
        }
        }
        return;
    }
    // Blocking: the clock only every few rounds (a blocking round takes a wake-up).
    if (++rounds_ % kRoundsPerLook != 0) return;
    const int64_t now = SteadyNanoseconds();
    bool trial = now >= nextTrial_;
    if (!trial && now >= nextLook_) {
        nextLook_ = now + period;
        trial = TeamFitsIdleProcessors(ClampCount(count), 1);
    }
    if (!trial) return;
    poll_.store(true, std::memory_order_relaxed);
    trial_ = true;
    // This round's sleepers are still to be woken, and the next round waits for them.
    RestartWindow(round + 2);
}

void StepBarrier::Pass(int index, int count, FunctionRef<void()> serial, FunctionRef<void()> tick)
{
    if (carried_ != nullptr && count > 1) {
        carried_->Arrive(index, serial, tick);
        return;
    }
    PassThreads(index, count, serial, tick);
}

void StepBarrier::PassThreads(int index, int count, FunctionRef<void()> serial, FunctionRef<void()> tick)
{
    count = ClampCount(count);
    assert(index >= 0 && index < count);
    if (count == 1) {
        if (serial)
            serial();
        return;
    }
    if (index > 0) {
        // The round is read before counting in: once the last worker is in, thread 0
        // may release at any moment.
        const uint32_t round = generation_.load(std::memory_order_acquire);
        // Only the arrival that completes the count wakes a sleeping thread 0; an
        // earlier wake would only send it back to sleep.
        const uint32_t in = arrived_.fetch_add(1, std::memory_order_seq_cst) + 1;
        if (in >= static_cast<uint32_t>(count - 1) && leaderSleeping_.load(std::memory_order_seq_cst) != 0)
            FutexWake(arrived_, 1);
        auto released = [&] { return generation_.load(std::memory_order_acquire) != round; };
        const bool poll = poll_.load(std::memory_order_relaxed);
        const Spin spin = SpinUntil(poll, released);
        if (poll && spin != Spin::Done && Counted(round))
            wastedPolls_.fetch_add(1, std::memory_order_relaxed);
        if (spin != Spin::Out || YieldToCrowdedTeam(count, released))
            return;
        workersSleeping_.fetch_add(1, std::memory_order_seq_cst);
        while (generation_.load(std::memory_order_seq_cst) == round)
            FutexWait(generation_, round);
        workersSleeping_.fetch_sub(1, std::memory_order_relaxed);
        return;
    }

    ReviewPolling(count, false);
    WaitForWorkers(count, tick);
    // Every worker still in the team now waits for the release, so none can leave
    // before the count restarts: the gone ones count in for the next round at once.
    arrived_.store(gone_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    if (serial) {
        try {
            serial();
        } catch (...) {
            ReleaseWorkers();
            throw;
        }
    }
    ReleaseWorkers();
}

void StepBarrier::WaitForWorkers(int count, FunctionRef<void()> tick)
{
    const uint32_t target = static_cast<uint32_t>(count - 1);
    auto allIn = [&] { return arrived_.load(std::memory_order_acquire) >= target; };
    const bool poll = poll_.load(std::memory_order_relaxed);
    const Spin spin = SpinUntil(poll, allIn);
    if (poll && spin != Spin::Done && Counted(generation_.load(std::memory_order_relaxed)))
        wastedPolls_.fetch_add(1, std::memory_order_relaxed);
    if (spin != Spin::Out || YieldToCrowdedTeam(count, allIn))
        return;
    leaderSleeping_.store(1, std::memory_order_seq_cst);
    auto next = std::chrono::steady_clock::now() + kTickPeriod;
    for (;;) {
        const uint32_t seen = arrived_.load(std::memory_order_seq_cst);
        if (seen >= target)
            break;
        if (!tick) {
            FutexWait(arrived_, seen);
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= next) {
            // The tick may block (a pause); the workers only count in meanwhile.
            tick();
            next = std::chrono::steady_clock::now() + kTickPeriod;
            continue;
        }
        FutexWaitFor(arrived_, seen, next - now);
    }
    leaderSleeping_.store(0, std::memory_order_relaxed);
    // Synchronises with every worker's count, whichever load saw the last one.
    (void)arrived_.load(std::memory_order_acquire);
}

void StepBarrier::ReleaseWorkers()
{
    generation_.fetch_add(1, std::memory_order_seq_cst);
    if (workersSleeping_.load(std::memory_order_seq_cst) != 0)
        FutexWake(generation_, INT_MAX);
}

void StepBarrier::Leave(int index)
{
    if (index <= 0 || index >= kMaxThreads)
        return;
    if (left_[index].exchange(true, std::memory_order_acq_rel))
        return;
    gone_.fetch_add(1, std::memory_order_relaxed);
    arrived_.fetch_add(1, std::memory_order_seq_cst);
    if (leaderSleeping_.load(std::memory_order_seq_cst) != 0)
        FutexWake(arrived_, 1);
}

bool StepBarrier::AnyWorkerActive(int count) const
{
    count = ClampCount(count);
    for (int i = 1; i < count; ++i) {
        if (!left_[i].load(std::memory_order_acquire))
            return true;
    }
    return false;
}

void StepBarrier::WaitPause(int index)
{
    pause_[index].WaitUntil([this] { return IsLeaderDone(); },
                            std::chrono::milliseconds(100));
    pause_[index].Reset();
}

void StepBarrier::ReleasePauses(int count)
{
    count = ClampCount(count);
    for (int i = 1; i < count; ++i)
        pause_[i].Set();
}

void StepBarrier::MarkLeaderDone()
{
    leaderDone_.store(true, std::memory_order_release);
    for (auto& event : pause_)
        event.Notify();
}
