#include "platform/CommitQueue.h"

#include <system_error>
#include <utility>

CommitQueue::CommitQueue() = default;

CommitQueue::~CommitQueue() { Settle(); }

void CommitQueue::Settle()
{
    if (!inFlight_) return;
    if (thread_.joinable()) thread_.join();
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
    committed_ = false;
    auto commit = [this] {
        try {
            committed_ = inFlight_->Commit();
        } catch (...) {
            committed_ = false;  // the writer's destructor removes the temporary
        }
    };
    try {
        thread_ = std::thread(commit);
    } catch (const std::system_error&) {
        commit();  // no thread to be had: the commit is made here, as without a queue
    }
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
