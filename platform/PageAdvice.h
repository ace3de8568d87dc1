// Advice to the system about how large arrays will be used.
//
// Per-voxel arrays run to hundreds of megabytes and are written front to back right
// after they are made. Backing them with large pages makes the first touch of each
// 2 MiB cost one fault instead of 512, which is most of the price of a fresh array.
#pragma once

#include <cstddef>

#include "platform/Export.h"

/// Asks for large pages over the whole 2 MiB blocks inside [memory, memory + bytes).
/// Only advice: contents are unchanged, unsupported systems and small or null ranges
/// are ignored, and nothing is reported.
KVR_API void AdviseLargePages(void* memory, size_t bytes);
