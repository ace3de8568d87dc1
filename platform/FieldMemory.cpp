#include "platform/FieldMemory.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <malloc.h>
#include <sys/mman.h>

namespace {

std::atomic<int> g_failHeapAllocs{0};
std::atomic<int> g_failMapAllocs{0};
std::atomic<int> g_failMapFrees{0};

/// Takes one pending fault of a kind; true when this call is to fail.
bool TakeFault(std::atomic<int>& pending)
{
    int left = pending.load(std::memory_order_relaxed);
    while (left > 0) {
        if (pending.compare_exchange_weak(left, left - 1, std::memory_order_relaxed))
            return true;
    }
    return false;
}

constexpr size_t kHugePage = size_t{2} << 20;

/// Asks for huge pages over the whole 2 MiB pages inside [memory, memory + bytes), before
/// anything touches them. Only advice: a system that says no changes nothing.
void AdviseHugePages(void* memory, size_t bytes)
{
    if (memory == nullptr || bytes < 2 * kHugePage) return;
    const auto begin = reinterpret_cast<uintptr_t>(memory);
    const uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
    if (last > first) {
        const int saved = errno;
        (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
        errno = saved;
    }
}

} // namespace

void* HeapAllocZeroed(size_t bytes)
{
    if (TakeFault(g_failHeapAllocs)) {
        errno = ENOMEM;
        return nullptr;
    }
    // calloc(0) may answer null, which would read as a failure. Large requests come from
    // fresh mappings that calloc leaves untouched, so the advice still comes in time.
    void* memory = std::calloc(1, bytes == 0 ? 1 : bytes);
    AdviseHugePages(memory, bytes);
    return memory;
}

void HeapFree(void* memory)
{
    std::free(memory);
}

size_t HeapUsableBytes(void* memory)
{
    return memory == nullptr ? 0 : malloc_usable_size(memory);
}

void* MapAllocZeroed(size_t bytes)
{
    if (TakeFault(g_failMapAllocs)) {
        errno = ENOMEM;
        return nullptr;
    }
    if (bytes == 0) {
        errno = EINVAL;
        return nullptr;
    }
    void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    AdviseHugePages(memory, bytes);
    return memory;
}

bool MapFree(void* memory, size_t bytes)
{
    if (memory == nullptr)
        return true;
    if (TakeFault(g_failMapFrees)) {
        errno = EINVAL;
        return false;
    }
    return munmap(memory, bytes) == 0;
}

void SetFieldMemoryFaults(const FieldMemoryFaults& faults)
{
    g_failHeapAllocs.store(faults.failNextHeapAllocs, std::memory_order_relaxed);
    g_failMapAllocs.store(faults.failNextMapAllocs, std::memory_order_relaxed);
    g_failMapFrees.store(faults.failNextMapFrees, std::memory_order_relaxed);
}

FieldMemoryFaults PendingFieldMemoryFaults()
{
    FieldMemoryFaults faults;
    faults.failNextHeapAllocs = g_failHeapAllocs.load(std::memory_order_relaxed);
    faults.failNextMapAllocs = g_failMapAllocs.load(std::memory_order_relaxed);
    faults.failNextMapFrees = g_failMapFrees.load(std::memory_order_relaxed);
    return faults;
}
