// Frame file names of caches, illumination maps, preview images and snapshots.
//
// A cache is a sequence of files, one per frame: the base path's file name with the
// frame number appended, then an extension. "/caches/smoke_.kvc" with frame 7 names
// "/caches/smoke_0007.kvc". Frames of 0 or more get at least four digits, zero
// padded; negative frames are written with their sign and no padding ("smoke_-3").
//
// Paths are split the Linux way: '/' is the only separator ('\\' is an ordinary
// character of a name) and there is no drive. The directory is everything up to and
// including the last '/'. The base path's own extension, dropped from the name, runs
// from the last '.' of the file-name part to its end, except that leading dots belong
// to the name: ".hidden" and ".." have no extension, ".hidden.kvc" has ".kvc". Dots in
// directory names never start an extension ("/a.b/c" has none).
//
// The std::wstring functions are the core and cannot fail short of running out of
// memory. The vf* functions are the exported C-style entry points: they write into
// the caller's buffer only when the whole name fits and return false otherwise, so a
// name is never truncated into the name of some other file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Export.h"

/// Size, in wide characters including the terminating null, of the buffer that the
/// three-argument vf* functions write into. Callers of those must provide at least
/// this many; a name that does not fit is refused, never cut short.
constexpr size_t kVfNameBufferChars = 4096;

/// A path taken apart. directory ends in '/' unless it is empty; extension starts with
/// '.' unless it is empty; directory + name + extension is the path.
struct FramePathParts {
    std::wstring directory;
    std::wstring name;
    std::wstring extension;
};

KVR_API FramePathParts SplitFramePath(std::wstring_view path);

/// The folder a file of `path` lies in, as the system takes it: "." for a bare name,
/// "/" for one at the root, else the path up to its last '/'.
KVR_API std::wstring FolderOfPath(std::wstring_view path);
/// The file name of `path`: what follows its last '/'.
KVR_API std::wstring FileNameOfPath(std::wstring_view path);

/// The frame number as it is appended to a name: at least four digits, zero padded,
/// for frames of 0 or more; sign and digits only for negative frames.
KVR_API std::wstring FormatFrameNumber(int frame);

/// directory + name + frame number + '.' + extension, from path's directory and name
/// (its own extension dropped). extension is given without the dot; a leading dot is
/// accepted and not doubled; an empty extension adds nothing.
KVR_API std::wstring MakeFrameFileName(std::wstring_view path, int frame, std::wstring_view extension);

/// Extension of a cache frame built from path: "f3d" when path is longer than four
/// characters and ends in ".f3d", "vdb" when it ends in ".vdb", otherwise the native
/// "kvc". Endings are recognised in any ASCII case and a recognised one keeps the
/// path's spelling ("out_.VDB" gives "VDB", "out_.KVC" gives "KVC").
KVR_API std::wstring OutputExtensionOf(std::wstring_view path);

/// A cache frame, extension by OutputExtensionOf.
KVR_API std::wstring MakeOutputName(std::wstring_view path, int frame);
/// An illumination map frame, extension "kvl".
KVR_API std::wstring MakeIllumMapName(std::wstring_view path, int frame);
/// A preview image frame, extension "png".
KVR_API std::wstring MakePNGName(std::wstring_view path, int frame);
/// A simulation snapshot frame, extension "kvs".
KVR_API std::wstring MakeSnapshotName(std::wstring_view path, int frame);

/// The snapshot of a cache, which a run writes beside its frames: the base path's
/// directory and name with ".kvs" (o/p_.kvs for o/p_.kvc).
KVR_API std::wstring SnapshotBeside(std::wstring_view base);

/// Whether a path names a snapshot, as the simulation's start tells one: its last
/// three characters are exactly "kvs". Anything else is read as a cache frame.
KVR_API bool IsSnapshotName(std::wstring_view path);

/// The record of the run that wrote a cache: the base path with ".kvrun" appended
/// (o/p_.kvc.kvrun), so caches of one name in several formats keep records of their own.
KVR_API std::wstring RunRecordBeside(std::wstring_view base);

/// The frame whose file, as MakeOutputName(base, frame) names it, has the file name
/// `fileName` (no folder): the name's start, the frame number exactly as
/// FormatFrameNumber writes it for a frame of 0 or more, and the cache's ending, in its
/// spelling. False for any other name. The one reader of a frame's name: what a run
/// counts, removes or cleans up is asked of it.
KVR_API bool ParseFrameName(std::wstring_view base, std::wstring_view fileName, int* frame);

/// A series a frame file may belong to: MakeOutputName(base, frame) is the file.
struct FrameSeriesSplit {
    std::wstring base;
    int frame = 0;
};

/// Every way of reading `file` as a frame of a series, the shortest frame number first:
/// "r/shot30002.kvc" is frame 2 of "r/shot3.kvc" and frame 30002 of "r/shot.kvc". Frame
/// numbers of 0 or more only, as FormatFrameNumber writes them (so "r/shot0002.kvc" is
/// never frame 2 of "r/shot0.kvc").
KVR_API std::vector<FrameSeriesSplit> FrameSeriesSplits(std::wstring_view file);

/// C-style entry points. out must hold outChars wide characters (kVfNameBufferChars
/// for the three-argument forms). They return true and write the null-terminated name
/// when it fits; otherwise, or for a null out or path, they return false and leave out
/// untouched.
KVR_API bool vfMakeOutputName(wchar_t* out, const wchar_t* path, int frame);
KVR_API bool vfMakeOutputName(wchar_t* out, size_t outChars, const wchar_t* path, int frame);
KVR_API bool vfMakeIllumMapName(wchar_t* out, const wchar_t* path, int frame);
KVR_API bool vfMakeIllumMapName(wchar_t* out, size_t outChars, const wchar_t* path, int frame);
KVR_API bool vfMakePNGName(wchar_t* out, const wchar_t* path, int frame);
KVR_API bool vfMakePNGName(wchar_t* out, size_t outChars, const wchar_t* path, int frame);
KVR_API bool vfMakeSnapshotName(wchar_t* out, const wchar_t* path, int frame);
KVR_API bool vfMakeSnapshotName(wchar_t* out, size_t outChars, const wchar_t* path, int frame);
