// Time for timings and time-outs.
//
// MilliClock() is a 32-bit millisecond counter that wraps about every 49.7 days:
// compare two readings only through their unsigned difference
// (uint32_t(now - then)), never with < or >.
#pragma once

#include <chrono>
#include <cstdint>

/// Milliseconds of a monotonic clock, truncated to 32 bits.
inline uint32_t MilliClock()
{
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

/// Measures elapsed time from its construction or its last Restart().
class Stopwatch {
public:
    Stopwatch() : start_(std::chrono::steady_clock::now()) {}

    void Restart() { start_ = std::chrono::steady_clock::now(); }

    double Seconds() const
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

    int64_t Milliseconds() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start_)
            .count();
    }

private:
    std::chrono::steady_clock::time_point start_;
};
