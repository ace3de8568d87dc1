// Runs one kernel on a team of threads that meet at a StepBarrier.
//
// The calling thread is thread 0; threads 1 to n-1 are started for the call and
// joined before it returns, so no thread outlives it. Every thread calls
// kernel(index, count) with the same count.
//
// Failures:
// - A thread that cannot be started: the threads already started never run the
//   kernel (they wait behind a gate and are dismissed), and the whole operation runs
//   on the calling thread alone with count 1.
// - A kernel that throws, on any thread: the first exception is kept, onFailure()
//   runs on that thread (typically it sets the owner's cancel flag) and the thread
//   leaves the team. Thread 0 keeps serving barriers, running drainSerial as the
//   serial section, until every worker has left, so no worker waits forever. After
//   the join the first exception is rethrown on the calling thread.
// - A join that fails: the team still ends normally once every thread has ended its
//   part (platform/TeamStart.h), and onJoinFailure() tells the owner, once per team, on
//   the calling thread.
// - A second team on the same barrier while one runs: TeamBusyError, and the running
//   team's events are not touched.
#pragma once

#include <functional>
#include <stdexcept>
#include <thread>

#include "platform/Export.h"
#include "platform/FunctionRef.h"
#include "platform/StepBarrier.h"
#include "platform/TeamStart.h"

/// Thrown by RunTeam when the barrier already serves a running team.
class KVR_API TeamBusyError : public std::runtime_error {
public:
    TeamBusyError() : std::runtime_error("a threaded operation is already running") {}
};

struct TeamHooks {
    /// Runs on the thread whose kernel threw, once per throwing kernel, possibly on
    /// several threads at once; must be thread-safe. Exceptions from it are kept like
    /// kernel exceptions.
    std::function<void()> onFailure;
    /// Serial section of the barriers thread 0 serves after its own kernel ended
    /// while workers are still running (e.g. latching the cancel flag that the
    /// workers branch on).
    std::function<void()> drainSerial;
    /// Runs on the calling thread once the team has ended, when the join of any of its
    /// threads failed. An exception from it is kept like a kernel exception.
    std::function<void()> onJoinFailure;
    /// Test seam: how worker threads are started (and joined); empty means std::thread.
    ThreadStarter startThread;
    /// Real threads that carry the team (platform/CarriedTeam.h): 1 .. count - 1 run
    /// several members on each thread as fibres; 0 or count and above, one thread per
    /// member. The members, their indexes and the count they see are the same either way.
    int carriers = 0;
};

/// Runs `kernel` on min(max(requestedCount, 1), 48) threads and returns the count
/// actually used (1 when a thread could not be started; a team on carriers falls back
/// to one carrier instead, keeping its count).
KVR_API int RunTeam(StepBarrier& barrier, int requestedCount,
                    FunctionRef<void(int index, int count)> kernel, const TeamHooks& hooks = {});
