#include "platform/TeamStart.h"

#include <algorithm>
#include <atomic>
#include <bitset>
#include <condition_variable>
#include <mutex>

#include "platform/ManualResetEvent.h"

// What a started thread touches besides `run`: owned jointly by the start and by every
// thread, so a thread that is let go after a failed join never touches freed memory.
struct GatedStart::Shared {
    ManualResetEvent gate;
    std::atomic<bool> dismissed{false};
    std::mutex mutex;
    std::condition_variable endedChanged;
    std::bitset<kMaxThreads> ended;

    void MarkEnded(int index)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ended.set(static_cast<size_t>(index));
        }
        endedChanged.notify_all();
    }

    void WaitEnded(int index)
    {
        std::unique_lock<std::mutex> lock(mutex);
        endedChanged.wait(lock, [&] { return ended.test(static_cast<size_t>(index)); });
    }
};

GatedStart::GatedStart(int threads, FunctionRef<void(int)> run, const ThreadStarter& starter)
    : shared_(std::make_shared<Shared>())
{
    threads = std::clamp(threads, 1, kMaxThreads);
    for (int i = 1; i < threads; ++i) {
        // The task is built inside the try as well: its allocation can fail like the
        // start itself, and either failure leaves the threads started so far to be
        // dismissed (an exception out of here would destroy them still joinable).
        try {
            std::function<void()> body = [shared = shared_, run, i] {
                // Marks the end however the thread leaves, as the last use of the team.
                struct EndMark {
                    Shared& s;
                    int index;
                    ~EndMark() { s.MarkEnded(index); }
                } mark{*shared, i};
                shared->gate.Wait();
                if (!shared->dismissed.load(std::memory_order_acquire)) run(i);
            };
            threads_[static_cast<size_t>(i)] = starter ? starter(i, std::move(body)) : TeamThread(std::thread(std::move(body)));
        } catch (...) {
            allStarted_ = false;
            break;
        }
    }
}

GatedStart::~GatedStart()
{
    if (!opened_) {
        shared_->dismissed.store(true, std::memory_order_release);
        shared_->gate.Set();
    }
    JoinAll();
}

void GatedStart::Open()
{
    if (opened_) return;
    opened_ = true;
    if (!allStarted_) shared_->dismissed.store(true, std::memory_order_release);
    shared_->gate.Set();
    if (!allStarted_) JoinAll();
}

bool GatedStart::JoinAll()
{
    bool ok = true;
    for (size_t i = 1; i < threads_.size(); ++i) {
        TeamThread& t = threads_[i];
        if (!t.thread.joinable()) continue;
        try {
            if (t.join)
                t.join(t.thread);
            else
                t.thread.join();
        } catch (...) {
            ok = false;
        }
        if (t.thread.joinable()) {
            // The join failed with the thread still ours: wait for its end mark; after
            // that it only returns, so it may go on its own.
            shared_->WaitEnded(static_cast<int>(i));
            t.thread.detach();
        }
    }
    if (!ok) joinFailed_ = true;
    return ok;
}
