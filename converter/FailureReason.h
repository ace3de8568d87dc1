// Why a frame file could not be read or written, in words a user can act on. The
// object only says that a load or save failed; the converter looks at the paths itself.
#pragma once

#include <string>

/// What keeps `path` from being read as a frame: the system's text for a missing file,
/// a missing or non-folder path component or a denied access ("No such file or
/// directory", "Not a directory", "Permission denied"), or "not a regular file" for a
/// folder, pipe, device or socket. Empty when it is a regular file this process can
/// open for reading, so the fault lies in its contents. Never opens anything but a
/// regular file (a pipe would block).
std::wstring InputFailureReason(const std::wstring& path);

/// What keeps `path` from being written as a frame: "not a regular file" when it names
/// (through its links) something else; the system's text when a folder on its way is
/// missing, is no folder or refuses the access; in the folder that receives the file, a
/// denied write or a read-only file system. Empty when none of these applies.
std::wstring OutputFailureReason(const std::wstring& path);

/// Whether `path` names (through its links) something that exists and is not a regular
/// file: a folder, pipe, device or socket, which a save must never replace.
bool NamesNonRegularFile(const std::wstring& path);
