#include "platform/StepBarrier.h"

#include <algorithm>
#include <cassert>
#include <chrono>

namespace {

int ClampCount(int count)
{
    return std::clamp(count, 1, StepBarrier::kMaxThreads);
}

} // namespace

void StepBarrier::Begin(int count)
{
    count = ClampCount(count);
    for (int i = 0; i < kMaxThreads; ++i) {
        done_[i].Reset();
        go_[i].Reset();
        pause_[i].Reset();
        left_[i].store(false, std::memory_order_relaxed);
    }
    leaderDone_.store(false, std::memory_order_release);
}

void StepBarrier::Pass(int index, int count, FunctionRef<void()> serial)
{
    count = ClampCount(count);
    assert(index >= 0 && index < count);
    if (count == 1) {
        if (serial)
            serial();
        return;
    }
    if (index > 0) {
        done_[index].Set();
        go_[index].Wait();
        go_[index].Reset();
        return;
    }

    done_[0].Set();
    go_[0].Reset();
    // A worker that leaves signals its done event after marking itself gone, so a
    // wait that began before it left still ends, and a later barrier skips it.
    for (int i = 1; i < count; ++i) {
        if (!left_[i].load(std::memory_order_acquire))
            done_[i].Wait();
    }
    for (int i = 0; i < count; ++i)
        done_[i].Reset();

    auto release = [&] {
        for (int i = 1; i < count; ++i)
            go_[i].Set();
    };
    if (serial) {
        try {
            serial();
        } catch (...) {
            release();
            throw;
        }
    }
    release();
}

void StepBarrier::Leave(int index)
{
    if (index <= 0 || index >= kMaxThreads)
        return;
    left_[index].store(true, std::memory_order_release);
    done_[index].Set();
}

bool StepBarrier::AnyWorkerActive(int count) const
{
    count = ClampCount(count);
    for (int i = 1; i < count; ++i) {
        if (!left_[i].load(std::memory_order_acquire))
            return true;
    }
    return false;
}

void StepBarrier::WaitPause(int index)
{
    pause_[index].WaitUntil([this] { return IsLeaderDone(); },
                            std::chrono::milliseconds(100));
    pause_[index].Reset();
}

void StepBarrier::ReleasePauses(int count)
{
    count = ClampCount(count);
    for (int i = 1; i < count; ++i)
        pause_[i].Set();
}

void StepBarrier::MarkLeaderDone()
{
    leaderDone_.store(true, std::memory_order_release);
    for (auto& event : pause_)
        event.Notify();
}
