// A save that refuses its own frame: every writer checks the grid it is about to store
// against its format's reader before it commits the file, and a frame the reader would
// refuse is a failed save that replaces nothing.
#pragma once

#include <cstdint>
#include <string>

#include "cache/NativeFrameLayout.h"
#include "core/CacheRecords.h"
#include "core/IoFailure.h"
#include "core/SimulationHost.h"
#include "core/SmokeDynamicsMem.h"

/// Marks the object's save of `path` as failed because its reader would refuse the
/// frame's grid for `why`: WriteFailed with the cause in ioSaveRefusal (which the
/// programs' line of a failed save gives), and one line to the host's log.
inline void RefuseFrameGeometry(SmokeDynamicsMem& o, const wchar_t* path, const wchar_t* why)
{
    o.ioFailure = IoFailure::WriteFailed;
    o.ioErrno = 0;
    o.ioSaveRefusal = why;
    if (!o.host) return;
    const std::wstring text =
        std::wstring(L"File error: frame not written, its reader would refuse its grid (") + why + L"): " + path;
    o.host->Log(text.c_str(), 0);
}

/// Why the native reader would refuse a frame of the grid in `grid` (KvcHeaderRefusal
/// without the bound of cells per file byte), or null: the one rule of a frame's
/// geometry, which the Field3D and OpenVDB writers keep too, so that what they write
/// converts to a native frame that reads.
inline const wchar_t* FrameGridRefusal(const vfCacheHeader& grid)
{
    return KvcHeaderRefusal(KvcHeaderFor(grid, 0.0f, CHANNEL_FLAGS), UINT64_MAX);
}
