// A counting semaphore with an initial count and a maximum.
//
// The GL request threads hand one command at a time to their thread through two of
// these (initial 0, maximum 1): a release beyond the maximum is refused and reported,
// so a second command posted while one is in flight shows up as an error instead of
// silently queueing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/Export.h"

class KVR_API Semaphore {
public:
    /// 0 <= initial <= maximum, maximum >= 1 (other values are clamped into that).
    Semaphore(int32_t initial, int32_t maximum);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    /// Adds `count` (>= 1); false, with the count unchanged, when it would pass the
    /// maximum.
    bool Release(int32_t count = 1);
    /// Waits without time limit until the count is above 0, then takes one.
    void Wait();
    /// Takes one when the count is above 0 within `timeout`; false otherwise.
    bool WaitFor(std::chrono::milliseconds timeout);
    int32_t Count() const;

private:
    mutable std::mutex lock_;
    std::condition_variable available_;
    int32_t count_;
    const int32_t maximum_;
};
