// Why a frame file could not be read or written, in words a user can act on. The
// object only says that a load or save failed; the converter looks at the paths itself.
#pragma once

#include <string>

#include "core/IoFailure.h"

class SmokeDynamicsMem;

/// The cause of a Field3D or OpenVDB file of another program that nothing maps to the
/// object's channels: its load gives an empty frame, which no program takes for a frame.
inline constexpr const wchar_t* kUnmappedForeignReason = L"not written by kvrconvert: a host's channel mapping is needed";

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

/// The system's text for an error number ("File too large", "Disk quota exceeded",
/// "Input/output error", "Permission denied", ...), in the same words whatever the
/// user's locale for the common ones.
std::wstring SystemErrorText(int error);

/// What the system said when the object's last save failed (its ioFailure WriteFailed
/// with an ioErrno), as SystemErrorText words it; without one, why the save refused its
/// frame (its ioSaveRefusal: a grid the frame's reader would refuse); empty when the
/// save failed for another reason. After a failed start: what kept the output's folder
/// from being made.
std::wstring SaveErrorReason(const SmokeDynamicsMem& object);

/// Why the object's last save of `path` failed, in the words every program gives for
/// it: what keeps the path from being written (OutputFailureReason), else why its
/// format cannot be written in this process, else the system's error that stopped the
/// save (SaveErrorReason), else the save's own failure value ("not enough free disk
/// space"). Empty when none of them says anything. The one wording of a save failure.
std::wstring SaveFailureReason(const SmokeDynamicsMem& object, const std::wstring& path);

/// Why the load of `path` failed (a frame's, a snapshot's, or a header read's alone), in
/// the words every program gives for it: what keeps the path from being read
/// (InputFailureReason), else why its format cannot be read in this process (its
/// library could not be loaded), else the load's own failure value, as IoFailureText
/// words it ("damaged cache header", "damaged cache data", "damaged snapshot", "not a
/// cache frame", ...), or kUnmappedForeignReason for a load of another program's file
/// that nothing maps (NotFrame from a file whose header reads as such). Empty when none
/// of them says anything. The one wording of a load failure: a file gives one cause
/// whichever program or load met it.
std::wstring LoadFailureReason(IoFailure failure, const std::wstring& path);
