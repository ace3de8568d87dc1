// Stacks for fibres, mapped once and kept.
//
// A step that carries several logical threads on one real thread runs each of them on
// a stack of its own. Each stack is as large as a thread's default (8 MiB) and mapped
// without reserving swap, so only the pages a fibre touches cost memory; a page below
// it stays unmapped so that an overflow faults instead of writing into the next stack.
// The owner keeps the stacks from team to team: a step maps nothing once the first
// one has run.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/Export.h"

class KVR_API FiberStacks {
public:
    /// Usable bytes of each stack (the guard page comes on top).
    static constexpr size_t kStackBytes = size_t{8} << 20;

    struct Stack {
        void* bottom = nullptr;  ///< lowest usable address
        size_t size = 0;         ///< usable bytes above `bottom`
        void* Top() const { return static_cast<char*>(bottom) + size; }
    };

    FiberStacks() = default;
    FiberStacks(const FiberStacks&) = delete;
    FiberStacks& operator=(const FiberStacks&) = delete;
    ~FiberStacks();

    /// Makes at least `count` stacks available; false (the ones mapped so far kept)
    /// when the system refuses a mapping.
    bool Reserve(int count);
    /// How many stacks are mapped.
    int Count() const { return static_cast<int>(stacks_.size()); }
    /// Stack `index` (< Count()).
    const Stack& At(int index) const { return stacks_[static_cast<size_t>(index)]; }

    /// Called when a fibre that ran on `stack` has ended: under AddressSanitizer the
    /// marks its frames left are cleared, so that the next fibre on it starts clean.
    static void Returned(const Stack& stack);

private:
    std::vector<Stack> stacks_;
};
