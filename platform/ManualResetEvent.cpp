/*
 * Each operation reads or changes the flag and the notify count under one mutex, and every waiter
 * sleeps on the one shared condition variable.
 */
#include "platform/ManualResetEvent.h"

void ManualResetEvent::Set()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        set_ = true;
    }
    cv_.notify_all();
}

void ManualResetEvent::Reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = false;
}

bool ManualResetEvent::IsSet() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return set_;
}

void ManualResetEvent::Wait()
{
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return set_; });
}

bool ManualResetEvent::WaitFor(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return set_; });
}

void ManualResetEvent::Notify()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A count rather than a flag lets each WaitUntil waiter see any Notify since its snapshot.
        ++notifyCount_;
    }
    cv_.notify_all();
}
