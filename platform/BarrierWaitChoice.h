// How the waiters of a barrier should wait, judged from what they were seen doing.
//
// A waiter that polls sees the release within a cache-line transfer, but only pays
// while the member it waits for has a processor: on a busy machine its polling burns
// a processor that a descheduled member needs. A waiter that sleeps on the futex costs
// a wake-up (a system call for the waker and, on a virtual machine, up to a few hundred
// microseconds for the sleeper), but leaves the processor to whoever needs it.
//
// So waiters poll while their polls find the release (or the last arrival) in time,
// and count the polls that were wasted: ran out, or ended only after the waiter had
// lost its processor. Once half the polls of a judged window were wasted, waiters block;
// polling is tried again after a pause that doubles with every trial that fails (and
// at once when the machine's idle processors show room for the team), so a team the
// machine starves stops paying for trials while one that was only crowded for a moment
// soon polls again.
#pragma once

#include <algorithm>
#include <cstdint>

/// What the polling waiters of one window did.
struct WaitWindow {
    uint64_t waits = 0;   ///< waits of polling waiters (thread 0's and the workers')
    uint64_t wasted = 0;  ///< polls that ran out or lost their processor
};

/// Waits a window needs before it is judged, and the most it holds before its record
/// starts afresh (so that the verdict follows the machine as it changes).
inline constexpr uint64_t kJudgedWaits = 64;
inline constexpr uint64_t kWindowWaits = 4096;

enum class WaitVerdict : uint8_t {
    Keep,     ///< go on polling, adding to the window
    Passed,   ///< polling has paid over a whole window: go on with a fresh one
    Block,    ///< polling does not pay: block
};

/// Polling is given up once half the polls of a judged window were wasted: a wasted
/// poll costs a poll's time and then the sleep that blocking would have cost anyway,
/// so polling wins while most polls find what they wait for. (In a team of two where
/// one member always comes late, the other's every poll is wasted: half the waits.)
inline WaitVerdict JudgePolling(const WaitWindow& w)
{
    if (w.waits >= kJudgedWaits && w.wasted * 2 >= w.waits) return WaitVerdict::Block;
    return w.waits >= kWindowWaits ? WaitVerdict::Passed : WaitVerdict::Keep;
}

/// The most doublings of the pause before a trial of polling.
inline constexpr int kMaxTrialDoublings = 6;

/// Pause before the next trial of polling after `failedTrials` trials in a row failed:
/// `period` doubled for each, at most kMaxTrialDoublings times.
inline int64_t TrialPause(int64_t period, int failedTrials)
{
    return period << std::clamp(failedTrials, 0, kMaxTrialDoublings);
}
