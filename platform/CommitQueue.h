// Commits of AtomicFileWriters finished on a thread of their own.
//
// A program that writes file after file (the converter, a frame at a time) spends much
// of each file waiting for the disk: the sync of the temporary, its rename over the old
// file (which frees the old file's blocks) and the sync of the folder. Handed to a
// CommitQueue, that wait overlaps the work on the next file. Nothing is weaker: a file
// is replaced only once its bytes are on the disk, and a failed commit removes its
// temporary and leaves the target as it was, exactly as Commit does. What changes is
// when the caller learns the outcome, which it must learn before it tells anyone that
// the file was written.
//
// The queue keeps the order of a loop that commits each file before it writes the next:
// one commit is in flight at a time, and once one has failed, every file handed after it
// is abandoned (its target left as it was) until Wait.
//
// The queue belongs to one caller thread, and commits on one thread of its own, started
// by its first commit and ended with the queue. A commit that the thread has not begun
// by the time the caller waits for it (a busy machine has not given the thread a
// processor yet) is made on the caller's thread instead: the caller never waits for the
// scheduler to run a thread that would only do what the caller can do at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/AtomicFile.h"
#include "platform/Export.h"

class KVR_API CommitQueue {
public:
    CommitQueue();
    /// Waits for the commit in flight (its outcome is lost, so callers Wait first) and
    /// ends the queue's thread.
    ~CommitQueue();
    CommitQueue(const CommitQueue&) = delete;
    CommitQueue& operator=(const CommitQueue&) = delete;

    /// Flushes `writer` here: a write that fails, fails now, and the writer keeps its
    /// failure and its temporary for the caller to abandon (false). Otherwise waits for
    /// the commit in flight, then takes the writer and commits it on the queue's thread,
    /// or abandons it when a commit since the last Wait failed (true either way).
    bool Hand(AtomicFileWriter& writer);

    /// How many writers Hand has taken since the queue was made.
    uint64_t Handed() const { return handed_; }
    /// Whether every commit but the one in flight was made since the last Wait.
    bool SettledOk() const { return !failed_; }

    /// Waits for the commit in flight. True when every writer handed since the last Wait
    /// was committed; otherwise the first failure is what FailedHand, ErrorNumber and
    /// FailureText tell, until the next Wait.
    bool Wait();

    /// The failed commit's number in Handed's count (1 for the first writer handed).
    uint64_t FailedHand() const { return failedHand_; }
    int ErrorNumber() const { return error_; }
    const std::wstring& FailureText() const { return failure_; }

private:
    /// Waits for the commit in flight and takes its outcome.
    void Settle();
    /// The queue's thread: commits each writer handed, until the queue ends.
    void Commits();

    std::unique_ptr<AtomicFileWriter> inFlight_;  ///< the thread's while committing_
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool committing_ = false;  ///< guarded by lock_: a commit is handed and not yet made
    bool begun_ = false;       ///< guarded by lock_: the thread has begun the commit handed
    bool settling_ = false;    ///< guarded by lock_: the caller waits for the commit in flight
    bool ending_ = false;      ///< guarded by lock_
    bool committed_ = false;   ///< written by the thread before it clears committing_
    bool failed_ = false;      ///< a commit since the last Wait failed
    uint64_t handed_ = 0;
    uint64_t failedHand_ = 0;
    int error_ = 0;
    std::wstring failure_;
};

/// Test hook: while set, a queue's thread begins no commit, as a thread that a busy
/// machine never gives a processor: each commit is made when the caller waits for it,
/// after whatever the caller does before (as on a slow disk or a busy machine).
KVR_API void SetCommitQueueHold(bool hold);

/// Commits `writer` through `queue` (Hand) or, with no queue, before it returns (Commit).
KVR_API bool CommitOrHand(CommitQueue* queue, AtomicFileWriter& writer);
