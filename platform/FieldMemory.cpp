#include "platform/FieldMemory.h"
#include "platform/Sanitizers.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <sys/mman.h>
#include <unistd.h>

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

/// Length of the mapping that gives `bytes` bytes: storage that can take huge pages is
/// mapped in whole huge pages, so that its last part takes one too, not hundreds of small
/// pages (each a fault of its own). The room past `bytes` is never touched by the caller.
size_t MappedLength(size_t bytes)
{
    if (bytes < 2 * kHugePage || bytes > SIZE_MAX - kHugePage) return bytes;
    return (bytes + kHugePage - 1) & ~(kHugePage - 1);
}

/// An anonymous private mapping of MappedLength(bytes) bytes; large mappings start on a
/// huge-page boundary and ask for huge pages before anything touches them (only advice:
/// a system that says no changes nothing). Null on failure.
void* MapPages(size_t bytes)
{
    const size_t length = MappedLength(bytes);
    if (length == bytes) {
        void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return memory == MAP_FAILED ? nullptr : memory;
    }
    // One huge page more than needed, and what lies outside the aligned part goes back:
    // a mapping that starts off a boundary could use small pages only up to the first.
    void* reserved = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserved == MAP_FAILED) {
        // The room for the alignment is not to be had (an address-space limit, a full
        // overcommit budget): the storage itself may still be, without huge pages first.
        void* memory = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) return nullptr;
        const int saved = errno;
        (void)madvise(memory, length, MADV_HUGEPAGE);
        errno = saved;
        return memory;
    }
    const auto begin = reinterpret_cast<uintptr_t>(reserved);
    const uintptr_t aligned = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const int saved = errno;
    if (aligned > begin) (void)munmap(reserved, aligned - begin);
    const uintptr_t end = begin + length + kHugePage;
    if (end > aligned + length) (void)munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
    (void)madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
    errno = saved;
    return reinterpret_cast<void*>(aligned);
}

} // namespace

namespace {

// Heap storage starts with a small header that says how it was obtained. Large storage
// is mapped here rather than by the C library: the library serves requests below a
// threshold that it raises after large frees from its arenas, which zero every byte of
// a request (the room a field keeps for a growing grid included) and keep what is freed,
// so a series of growing frames would pile up memory. Under the address sanitizer the
// library's allocator is kept, so that it checks every access.
struct HeapHeader {
    uint64_t bytes;   // as requested
    uint64_t mapped;  // the length mapped here (MappedLength of bytes + header), 0: from calloc
};
// The storage after it keeps the alignment the C library's allocator gives.
static_assert(sizeof(HeapHeader) == 16);
constexpr size_t kHeader = sizeof(HeapHeader);
#if KVR_ASAN
constexpr size_t kMapFrom = SIZE_MAX;
#else
constexpr size_t kMapFrom = size_t{1} << 20;
#endif

HeapHeader* HeaderOf(void* memory) { return reinterpret_cast<HeapHeader*>(static_cast<char*>(memory) - kHeader); }

} // namespace

void* HeapAllocZeroed(size_t bytes)
{
    if (TakeFault(g_failHeapAllocs)) {
        errno = ENOMEM;
        return nullptr;
    }
    if (bytes > SIZE_MAX - kHeader - 4096) {
        errno = ENOMEM;
        return nullptr;
    }
    const size_t total = bytes + kHeader;
    void* block = nullptr;
    uint64_t mapped = 0;
    if (bytes >= kMapFrom) {
        // Fresh mappings are untouched, so the advice for huge pages comes in time.
        block = MapPages(total);
        mapped = MappedLength(total);
    }
    if (!block) {
        block = std::calloc(1, total);
        mapped = 0;
    }
    if (!block) return nullptr;
    auto* header = static_cast<HeapHeader*>(block);
    header->bytes = bytes;
    header->mapped = mapped;
    return static_cast<char*>(block) + kHeader;
}

void HeapFree(void* memory)
{
    if (memory == nullptr) return;
    HeapHeader* header = HeaderOf(memory);
    if (header->mapped)
        (void)munmap(header, static_cast<size_t>(header->mapped));  // only a bad pointer fails
    else
        std::free(header);
}

size_t HeapUsableBytes(void* memory)
{
    return memory == nullptr ? 0 : static_cast<size_t>(HeaderOf(memory)->bytes);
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
    return MapPages(bytes);
}

bool MapFree(void* memory, size_t bytes)
{
    if (memory == nullptr)
        return true;
    if (TakeFault(g_failMapFrees)) {
        errno = EINVAL;
        return false;
    }
    return munmap(memory, MappedLength(bytes)) == 0;
}

void TouchStorage(void* memory, size_t bytes)
{
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels answer EINVAL
#endif
    if (memory == nullptr || bytes == 0) return;
    const auto pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<uintptr_t>(memory);
    // Whole pages only: the partial pages at either end are shared with other storage or
    // its header and are touched by their first use anyway.
    const uintptr_t first = (begin + pageSize - 1) & ~(pageSize - 1);
    const uintptr_t last = (begin + bytes) & ~(pageSize - 1);
    if (last <= first) return;
    const int saved = errno;
    (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
    errno = saved;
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
