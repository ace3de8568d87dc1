// A manual-reset event: once set it stays set, releasing every waiter, until reset.
//
// The building block of the step barrier. Besides the plain waits it offers a wait
// that also ends when an outside condition becomes true (a pause that must end when
// the pause switch is cleared or the run is cancelled); whoever changes such a
// condition calls Notify() so the waiter looks again at once instead of at its next
// re-check.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/Export.h"

class KVR_API ManualResetEvent {
public:
    ManualResetEvent() = default;
    ManualResetEvent(const ManualResetEvent&) = delete;
    ManualResetEvent& operator=(const ManualResetEvent&) = delete;

    /// Signals the event and wakes every waiter.
    void Set();
    /// Returns the event to non-signalled.
    void Reset();
    /// Whether the event is signalled now.
    bool IsSet() const;

    /// Waits without time limit until the event is signalled.
    void Wait();
    /// Waits at most `timeout`; true when the event was signalled.
    bool WaitFor(std::chrono::milliseconds timeout);

    /// Waits until the event is signalled (returns true) or `stop()` returns true
    /// (returns false). `stop` is called without the event's lock held, first before
    /// any waiting, then after every Notify() and at least every `recheck`.
    template <class Pred>
    bool WaitUntil(Pred stop, std::chrono::milliseconds recheck);

    /// Wakes the waiters of WaitUntil so they call their `stop` again; does not
    /// signal the event. Plain waits are not affected.
    void Notify();

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    uint64_t notifyCount_ = 0;
    bool set_ = false;
};

template <class Pred>
bool ManualResetEvent::WaitUntil(Pred stop, std::chrono::milliseconds recheck)
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (set_)
            return true;
        // Taken before stop() runs: a Notify() that follows a change of the
        // condition can then never slip between the test and the wait.
        const uint64_t seen = notifyCount_;
        lock.unlock();
        const bool stopNow = stop();
        lock.lock();
        if (set_)
            return true;
        if (stopNow)
            return false;
        cv_.wait_for(lock, recheck, [&] { return set_ || notifyCount_ != seen; });
    }
}
