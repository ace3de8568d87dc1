// How long a path the tools hand to the voxel-flow object may be. The object makes each
// frame's file name into a buffer of kVfNameBufferChars wide characters and refuses a
// name that does not fit; the tools refuse such a path on their command line instead,
// saying that it is too long, where the object's refusal would come out as a missing
// file long after the run began.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "cache/FileNaming.h"
#include "platform/WideString.h"

namespace tooloptions {

/// Bytes of a file name the object takes: its name buffer less the terminating null.
/// A byte is at most one wide character, so a path within this many bytes always fits.
inline constexpr size_t kObjectPathBytes = kVfNameBufferChars - 1;

/// "<option> is longer than <limit> bytes" when `path` is; empty when it fits.
inline std::string PathLengthFault(std::string_view option, std::string_view path,
                                   size_t limit = kObjectPathBytes)
{
    if (path.size() <= limit) return {};
    return std::string(option) + " is longer than " + std::to_string(limit) + " bytes";
}

/// As PathLengthFault, for the base name of a series whose frames first to last are
/// named from it (the frame number goes in before the extension): the longest of
/// those names must fit.
inline std::string SeriesPathLengthFault(std::string_view option, const std::string& base, int first, int last,
                                         size_t limit = kObjectPathBytes)
{
    if (base.size() > limit) return PathLengthFault(option, base, limit);
    const std::wstring wide = WidenBytes(base);
    size_t longest = 0;
    for (int frame : {first, last})
        longest = std::max(longest, NarrowPath(MakeOutputName(wide, frame)).size());
    if (longest <= limit) return {};
    return std::string(option) + " with its frame numbers is longer than " + std::to_string(limit) + " bytes";
}

}  // namespace tooloptions
