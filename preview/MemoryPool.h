// The process-wide pool of scratch blocks.
//
// Image conversions and the preview's 3D buffers need blocks of similar sizes again
// and again; returned blocks wait here and are handed out again. Blocks are ordinary
// malloc blocks, so one from the pool may also be freed directly. The pool lives for
// the whole process: what it holds at exit stays allocated.
#pragma once

#include <cstddef>

#include "platform/Export.h"

/// A block of at least *size bytes; *size becomes its real size (up to 1.5 times the
/// request), or 0 when nothing could be allocated. Null for a null pointer or 0.
KVR_API void* KVRGetFromGlobalMemoryPool(size_t* size);

/// Gives a block back with its size; size 0 frees it, a null block is ignored.
KVR_API void KVRAddToGlobalMemoryPool(void* block, size_t size);

/// The request with an explicit largest acceptable size: a larger pooled block is
/// trimmed to *size bytes. Null when limit < *size.
KVR_API void* GlobalMemoryPoolTake(size_t* size, size_t limit);

/// Test hook: while set, growing a too-small pooled block fails as if out of memory.
KVR_API void SetGlobalMemoryPoolGrowthFault(bool fail);

/// Blocks the pool holds now (for tests).
KVR_API size_t GlobalMemoryPoolCount();
