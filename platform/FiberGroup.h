// Fibres that take turns on one real thread.
//
// A group runs bodies 0 .. count - 1, each on a stack of its own, on the thread that
// owns the group (its carrier). Resume(i) runs fibre i until it calls Yield() or its
// body returns; nothing runs at the same time, so the fibres of a group need no
// synchronisation among themselves. Switching costs a few nanoseconds: registers are
// saved and the stack pointer changed (the assembly switch of boost::context), with no
// system call.
//
// The sanitizers are told about every switch, so that AddressSanitizer knows which
// stack a fibre runs on and ThreadSanitizer sees each fibre as a thread of its own
// whose switches order what it did before them.
//
// A body must not let an exception escape (the process ends); it may throw and catch
// within itself. Every fibre must have ended before the group is destroyed.
#pragma once

#include <vector>

#include "platform/Export.h"
#include "platform/FiberStacks.h"
#include "platform/FunctionRef.h"

class KVR_API FiberGroup {
public:
    /// Fibres 0 .. count - 1 run body(i) on stacks[i]; none has started yet. To be
    /// made, resumed and destroyed on the carrier thread. `body` must outlive the group.
    FiberGroup(const FiberStacks::Stack* stacks, int count, FunctionRef<void(int index)> body);
    ~FiberGroup();
    FiberGroup(const FiberGroup&) = delete;
    FiberGroup& operator=(const FiberGroup&) = delete;

    /// Carrier: runs fibre `index` until it yields or ends; true once it has ended.
    /// Not for a fibre that has ended.
    bool Resume(int index);
    /// From inside the running fibre: back to the carrier, until resumed again.
    void Yield();
    /// The fibre running now (inside a body), else -1.
    int Current() const { return current_; }
    int Count() const { return static_cast<int>(fibres_.size()); }
    bool Ended(int index) const { return fibres_[static_cast<size_t>(index)].ended; }

private:
    struct Fibre {
        void* context = nullptr;  ///< where it resumes (boost::context's fcontext_t)
        FiberStacks::Stack stack;
        void* fakeStack = nullptr;   ///< AddressSanitizer's frames of the fibre while it is away
        void* tsanFiber = nullptr;   ///< ThreadSanitizer's record of the fibre
        bool ended = false;
    };

    static void Entry(void* transfer, void* group);
    void Run();

    std::vector<Fibre> fibres_;
    FunctionRef<void(int)> body_;
    int current_ = -1;
    void* back_ = nullptr;  ///< the carrier's context while a fibre runs
    // The carrier's stack and sanitizer records, for the switches back to it.
    const void* carrierBottom_ = nullptr;
    size_t carrierSize_ = 0;
    void* carrierFake_ = nullptr;
    void* carrierTsan_ = nullptr;
};
