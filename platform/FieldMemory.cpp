#include "platform/FieldMemory.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>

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

} // namespace

void* HeapAllocZeroed(size_t bytes)
{
    if (TakeFault(g_failHeapAllocs)) {
        errno = ENOMEM;
        return nullptr;
    }
    // calloc(0) may answer null, which would read as a failure.
    return std::calloc(1, bytes == 0 ? 1 : bytes);
}

void HeapFree(void* memory)
{
    std::free(memory);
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
    return memory == MAP_FAILED ? nullptr : memory;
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
