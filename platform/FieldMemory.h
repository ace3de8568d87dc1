// Zeroed storage for large per-voxel arrays, from the heap or straight from the
// system's page allocator. Large storage asks for transparent huge pages (where the
// system leaves that to the program), so touching it takes few page faults.
//
// The two kinds must be released the way they were obtained: the caller remembers,
// per array, which function gave it (heap or map) and, for mapped storage, the
// length it asked for, and passes the same length to MapFree.
//
// Tests can make the next allocations or releases fail (SetFieldMemoryFaults) to
// exercise the fall-back and error paths of their callers.
#pragma once

#include <cstddef>

#include "platform/Export.h"

/// Heap storage of `bytes` zero bytes; null when the heap cannot give it.
KVR_API void* HeapAllocZeroed(size_t bytes);
/// Releases storage of HeapAllocZeroed; null is ignored.
KVR_API void HeapFree(void* memory);
/// Bytes usable at storage of HeapAllocZeroed (at least what was asked for); 0 for null.
KVR_API size_t HeapUsableBytes(void* memory);

/// Anonymous private mapping of `bytes` zero bytes; null on failure or for 0 bytes.
KVR_API void* MapAllocZeroed(size_t bytes);
/// Unmaps storage of MapAllocZeroed; `bytes` is the length given to the allocation.
/// False on failure (errno tells why; the storage then stays mapped). Null is
/// accepted and released nothing.
KVR_API bool MapFree(void* memory, size_t bytes);

/// Makes the pages of [memory, memory + bytes) present and writable now, in one pass,
/// without changing a byte: storage about to be used whole is faulted in at once instead
/// of page by page. Only an optimisation: where the system cannot, nothing happens.
KVR_API void TouchStorage(void* memory, size_t bytes);

/// Faults to inject: each count makes that many of the next calls of its kind fail.
struct FieldMemoryFaults {
    int failNextHeapAllocs = 0;
    int failNextMapAllocs = 0;
    int failNextMapFrees = 0;
};

/// Replaces the pending faults (process-wide, safe from any thread); pass {} to clear.
KVR_API void SetFieldMemoryFaults(const FieldMemoryFaults& faults);
/// The faults not consumed yet.
KVR_API FieldMemoryFaults PendingFieldMemoryFaults();
