/*
 * A mutex-guarded count that Release raises up to a fixed maximum and Wait or WaitFor lower by
 * one, with waiters parked on a condition variable until it is above 0.
 */
#include "platform/Semaphore.h"

#include <algorithm>

Semaphore::Semaphore(int32_t initial, int32_t maximum)
    : count_(std::clamp(initial, 0, std::max(maximum, 1))), maximum_(std::max(maximum, 1))
{
}

bool Semaphore::Release(int32_t count)
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Written as a difference so count_ + count cannot overflow; with maximum 1 and count_ 1,
        // Release(1) sees 1 > 0 and is refused.
        if (count < 1 || count > maximum_ - count_) return false;
        count_ += count;
    }
    // The notify comes after the lock is dropped; a release of one can satisfy only one waiter.
    if (count == 1) available_.notify_one();
    else available_.notify_all();
    return true;
}

void Semaphore::Wait()
{
    std::unique_lock<std::mutex> guard(lock_);
    available_.wait(guard, [this] { return count_ > 0; });
    --count_;
}

bool Semaphore::WaitFor(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> guard(lock_);
    if (!available_.wait_for(guard, timeout, [this] { return count_ > 0; })) return false;
    --count_;
    return true;
}

int32_t Semaphore::Count() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return count_;
}
