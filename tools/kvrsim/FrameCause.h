// Why a frame file of a simulation run could not be read or written, worked out from
// the path: the object only says that a load or save failed, and the user needs the
// file and the cause to act.
#pragma once

#include <string>

namespace simscene {

/// What keeps `path` (a cache frame or a snapshot) from being read: when its header
/// cannot be read, the cause the converter gives for that read (LoadFailureReason: "No
/// such file or directory", "not a regular file", "damaged cache header", "damaged
/// snapshot", ...). Empty when the header reads.
std::wstring ReadCause(const std::wstring& path);

/// What keeps `path` from being written as a frame or snapshot ("not a regular file",
/// "is a folder" when it names a folder, or the system's text for the folder on its
/// way); empty when nothing on the path is in the way.
std::wstring WriteCause(const std::wstring& path);

}  // namespace simscene
