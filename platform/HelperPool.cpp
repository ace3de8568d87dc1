#include "platform/HelperPool.h"

#include <algorithm>

HelperPool& HelperPool::Shared()
{
    static HelperPool pool;
    return pool;
}

HelperPool::~HelperPool()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_)
        if (t.joinable()) t.join();
}

size_t HelperPool::Threads() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_.size();
}

void HelperPool::Grow(size_t want)
{
    want = std::min(want, kMaxHelpers);
    while (threads_.size() < want) {
        try {
            threads_.emplace_back([this] { Loop(); });
        } catch (...) {
            return;  // fewer helpers; the callers still run every item themselves
        }
    }
}

void HelperPool::Run(size_t helpers, FunctionRef<void()> work)
{
    helpers = std::min(helpers, kMaxHelpers);
    if (helpers == 0) {
        work();
        return;
    }
    Job job;
    job.work = work;
    job.tickets = helpers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Grow(helpers);
        jobs_.push_back(&job);
    }
    // One waking per ticket: waking every sleeping helper for a job of a few tickets
    // would send the others through the scheduler only to find nothing to take.
    for (size_t i = 0; i < helpers; ++i) wake_.notify_one();

    std::exception_ptr own;
    try {
        work();
    } catch (...) {
        own = std::current_exception();
    }

    std::unique_lock<std::mutex> lock(mutex_);
    // The caller has taken every item it could: helpers that have not joined yet would
    // find nothing left, so they are not waited for.
    if (job.tickets != 0) {
        job.tickets = 0;
        jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
    }
    job.done.wait(lock, [&] { return job.running == 0; });
    lock.unlock();
    if (own) std::rethrow_exception(own);
    if (job.error) std::rethrow_exception(job.error);
}

void HelperPool::Loop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // stopping, and nobody waits for a helper
        Job* job = jobs_.front();
        if (--job->tickets == 0) jobs_.pop_front();
        ++job->running;
        lock.unlock();
        std::exception_ptr error;
        try {
            job->work();
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        if (error && !job->error) job->error = error;
        // The caller may return as soon as it sees the count drop; the job is not
        // touched after this.
        if (--job->running == 0) job->done.notify_all();
    }
}
