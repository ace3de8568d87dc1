// Which of the three cache formats a path names, decided by its ending alone.
//
// Every place that dispatches on a cache path (header load, frame load, save, frame
// file naming) asks CacheFormatOf, so that a path can never be written as one format
// and read back as another. Endings are compared without regard to ASCII case:
// "frame_0001.VDB" is an OpenVDB file just as "frame_0001.vdb" is.
#pragma once

#include <string>
#include <string_view>

#include "platform/Export.h"

enum class CacheFormat {
    Native,   ///< ".kvc", and every ending that is not one of the others
    Field3D,  ///< ".f3d"
    OpenVdb,  ///< ".vdb"
};

/// The format by the last four characters of path, compared ignoring ASCII case.
KVR_API CacheFormat CacheFormatOf(std::wstring_view path);

/// True when path ends in ending, comparing ASCII letters without regard to case
/// (other characters must match exactly).
KVR_API bool EndsWithNoCase(std::wstring_view path, std::wstring_view ending);

/// True when path ends in ".kvc" in any ASCII case: the ending the native header
/// reader insists on, as opposed to "anything that is not .f3d or .vdb".
KVR_API bool HasNativeCacheEnding(std::wstring_view path);
