#include "platform/CommitQueue.h"

#include <atomic>
#include <system_error>
#include <utility>

namespace {

std::atomic<bool> g_holdCommits{false};

/// The writer's commit; an exception (no memory for its texts) is a failed commit.
bool CommitCaught(AtomicFileWriter& writer)
{
    try {
        return writer.Commit();
    } catch (...) {
        return false;  // the writer's destructor removes the temporary
    }
}

}  // namespace

CommitQueue::CommitQueue() = default;

CommitQueue::~CommitQueue()
{
    Settle();
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(lock_);
            ending_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
}

void CommitQueue::Commits()
{
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
        changed_.wait(lock, [this] {
            return (committing_ && !g_holdCommits.load(std::memory_order_relaxed)) || ending_;
        });
        if (!committing_) return;
        begun_ = true;
        lock.unlock();
        const bool committed = CommitCaught(*inFlight_);
        lock.lock();
        committed_ = committed;
        committing_ = false;
        begun_ = false;
        if (settling_) changed_.notify_all();
    }
}

void CommitQueue::Settle()
{
    if (!inFlight_) return;
    bool takenBack = false;
    {
        std::unique_lock<std::mutex> lock(lock_);
        if (committing_ && !begun_) {
            // The thread has not been given a processor since the commit was handed (a
            // busy machine): waiting for the scheduler to run it would cost more than
            // the commit, which is made here instead.
            committing_ = false;
            takenBack = true;
        } else {
            settling_ = true;
            changed_.wait(lock, [this] { return !committing_; });
            settling_ = false;
        }
    }
    if (takenBack) committed_ = CommitCaught(*inFlight_);
    if (!committed_ && !failed_) {
        failed_ = true;
        failedHand_ = handed_;  // only the last writer handed is ever in flight
        error_ = inFlight_->ErrorNumber();
        failure_ = inFlight_->FailureText();
    }
    inFlight_.reset();  // a writer that failed removes its temporary here
}

bool CommitQueue::Hand(AtomicFileWriter& writer)
{
    if (!writer.Flush()) return false;
    Settle();
    ++handed_;
    if (failed_) {
        // A loop that commits as it goes would have stopped at the failure.
        writer.Abandon();
        return true;
    }
    inFlight_ = std::make_unique<AtomicFileWriter>(std::move(writer));
    // One thread for the queue's life, started by its first commit: a queue that is
    // never handed a writer costs none.
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([this] { Commits(); });
        } catch (const std::system_error&) {
            // No thread to be had: the commit is made here, as without a queue.
            committed_ = CommitCaught(*inFlight_);
            return true;
        }
    }
    {
        std::lock_guard<std::mutex> lock(lock_);
        committing_ = true;
    }
    changed_.notify_all();
    return true;
}

bool CommitQueue::Wait()
{
    Settle();
    const bool ok = !failed_;
    failed_ = false;
    if (ok) {
        failedHand_ = 0;
        error_ = 0;
        failure_.clear();
    }
    return ok;
}

void SetCommitQueueHold(bool hold) { g_holdCommits.store(hold, std::memory_order_relaxed); }

bool CommitOrHand(CommitQueue* queue, AtomicFileWriter& writer)
{
    return queue != nullptr ? queue->Hand(writer) : writer.Commit();
}
