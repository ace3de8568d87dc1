/*
 * Maps each stack with an inaccessible guard page below it and unmaps them all only when the owner
 * is destroyed.
 */
#include "platform/FiberStacks.h"

#include <sys/mman.h>
#include <unistd.h>

#include "platform/Sanitizers.h"

#if KVR_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

size_t PageBytes()
{
    const long page = sysconf(_SC_PAGESIZE);
    // A failed query falls back to 4096 bytes.
    return page > 0 ? static_cast<size_t>(page) : 4096;
}

}  // namespace

FiberStacks::~FiberStacks()
{
    const size_t guard = PageBytes();
    // Each mapping begins one guard page below bottom, so the unmap starts there and covers guard
    // plus stack.
    for (const Stack& s : stacks_) munmap(static_cast<char*>(s.bottom) - guard, s.size + guard);
}

bool FiberStacks::Reserve(int count)
{
    const size_t guard = PageBytes();
    while (Count() < count) {
        // The whole range without access first, then everything above the guard page
        // made usable: the guard is never readable or writable.
        void* base = mmap(nullptr, kStackBytes + guard, PROT_NONE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (base == MAP_FAILED) return false;
        char* bottom = static_cast<char*>(base) + guard;
        if (mprotect(bottom, kStackBytes, PROT_READ | PROT_WRITE) != 0) {
            // The mapping is undone so that a failed Reserve leaves no stack half made.
            munmap(base, kStackBytes + guard);
            return false;
        }
        stacks_.push_back({bottom, kStackBytes});
    }
    return true;
}

void FiberStacks::Returned(const Stack& stack)
{
#if KVR_ASAN
    __asan_unpoison_memory_region(stack.bottom, stack.size);
#else
    (void)stack;
#endif
}
