// Threads that help with the independent items of a pass (the blocks of a frame being
// decoded or encoded, the ranges of a scale pass), kept for the life of the process.
//
// A conversion passes through many frames and each frame through several windows of
// blocks: starting and joining fresh threads for every one of them costs more than
// the smaller windows' work, and on a busy machine each fresh thread waits for the
// scheduler before it can help. The pool's threads are started once, on first need,
// and sleep on a condition variable between jobs (they never poll).
//
// A job's work takes its items from state it shares (a counter), so it is correct on
// any number of threads: the calling thread always runs it, and helpers that are busy
// with another caller's job, or that could not be started, only leave their share to
// the others. A pool thread may itself run a job (nesting cannot deadlock, since no
// caller waits for a helper that has not started its work).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Export.h"
#include "platform/FunctionRef.h"

class KVR_API HelperPool {
public:
    /// The most helpers one job gets.
    static constexpr size_t kMaxHelpers = 47;

    /// The pool of the process.
    static HelperPool& Shared();

    HelperPool() = default;
    ~HelperPool();
    HelperPool(const HelperPool&) = delete;
    HelperPool& operator=(const HelperPool&) = delete;

    /// Runs `work` on the calling thread and on up to `helpers` pool threads at once;
    /// returns when every thread that started it has returned. An exception of `work`
    /// on any thread is rethrown here (the first one), after every thread is done.
    void Run(size_t helpers, FunctionRef<void()> work);

    /// Pool threads started so far.
    size_t Threads() const;

private:
    struct Job {
        FunctionRef<void()> work;
        size_t tickets = 0;  ///< helpers that may still join
        size_t running = 0;  ///< helpers inside work
        std::exception_ptr error;
        std::condition_variable done;
    };

    void Loop();
    /// Starts pool threads until `want` exist, as far as the system allows.
    void Grow(size_t want);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job*> jobs_;  ///< jobs with tickets left, oldest first
    std::vector<std::thread> threads_;
    bool stop_ = false;
};
