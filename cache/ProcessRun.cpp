/*
 * Allocates zeroed storage from the heap, falling back to mapped pages, and records which source
 * served so that Release frees it the same way.
 */
#include "cache/ProcessRun.h"

#include <cstddef>
#include <limits>

#include "platform/FieldMemory.h"

bool ProcessBuffer::Allocate(uint64_t bytes)
{
    // Frees any earlier storage first, so reallocating a buffer drops its old contents.
    Release();
    // Sizes that do not fit in size_t are refused.
    if (bytes == 0 || bytes > std::numeric_limits<size_t>::max()) return false;
    const auto size = static_cast<size_t>(bytes);
    data_ = HeapAllocZeroed(size);
    mapped_ = false;
    if (!data_) {
        data_ = MapAllocZeroed(size);
        // Only a successful mapping is marked, so a failed one is never unmapped.
        mapped_ = data_ != nullptr;
    }
    bytes_ = data_ ? bytes : 0;
    return data_ != nullptr;
}

void ProcessBuffer::Release()
{
    if (!data_) return;
    if (mapped_)
        MapFree(data_, static_cast<size_t>(bytes_));  // a failed unmap only leaks the pages
    else
        HeapFree(data_);
    data_ = nullptr;
    bytes_ = 0;
    mapped_ = false;
}
