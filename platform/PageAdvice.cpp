#include "platform/PageAdvice.h"

#include <cstdint>

#include <sys/mman.h>

void AdviseLargePages(void* memory, size_t bytes)
{
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t kLargePage = uintptr_t{2} << 20;
    if (memory == nullptr || bytes < kLargePage) return;
    // Only whole large pages inside the range: the rest of a page may belong to
    // someone else's allocation.
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(memory) + kLargePage - 1) & ~(kLargePage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(memory) + bytes) & ~(kLargePage - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)memory;
    (void)bytes;
#endif
}
