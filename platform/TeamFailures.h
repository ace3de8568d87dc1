// What a team keeps of its members' failures: the first exception, rethrown on the
// caller after the join, and a call of the owner's failure hook for every one (the
// hook typically sets the cancel flag that the other members branch on).
#pragma once

#include <exception>
#include <functional>
#include <mutex>

#include "platform/FunctionRef.h"

class TeamFailures {
public:
    explicit TeamFailures(const std::function<void()>& onFailure) : onFailure_(onFailure) {}

    /// Keeps `error` if it is the first and tells the owner. Safe from any thread.
    void Fail(std::exception_ptr error) noexcept
    {
        Keep(std::move(error));
        if (!onFailure_)
            return;
        try {
            onFailure_();
        } catch (...) {
            Keep(std::current_exception());
        }
    }

    /// Runs kernel(index, count); an exception ends in the latch, never further.
    void Run(FunctionRef<void(int, int)> kernel, int index, int count) noexcept
    {
        try {
            kernel(index, count);
        } catch (...) {
            Fail(std::current_exception());
        }
    }

    /// A join of one of the team's threads failed (platform/TeamStart.h).
    void MarkJoinFailed() noexcept { joinFailed_ = true; }
    bool JoinFailed() const noexcept { return joinFailed_; }

    void RethrowFirst()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (first_)
            std::rethrow_exception(first_);
    }

private:
    void Keep(std::exception_ptr error) noexcept
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!first_)
            first_ = std::move(error);
    }

    const std::function<void()>& onFailure_;
    std::mutex mutex_;
    std::exception_ptr first_;
    bool joinFailed_ = false;  ///< the calling thread only
};
