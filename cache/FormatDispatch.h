// Where the cache operations hand a Field3D or OpenVDB path over.
//
// SaveOutput, LoadOutput, GetOutputInfo, LoadOutputHeader and ApplyOutputHeader decide
// the format by CacheFormatOf(path) and call the functions below for ".f3d" and ".vdb";
// the native KVC format they handle themselves. Each function here answers exactly as
// the operation that calls it answers, so the operation returns its result unchanged.
//
// The definitions live with their format (formats/field3d, formats/openvdb), each built
// as a library of its own that the dispatch opens on the first frame of that format
// (cache/FormatModules.cpp): a program that never touches a Field3D or OpenVDB file never
// loads HDF5 or OpenVDB.
#pragma once

#include <cstdint>
#include <string>

#include "cache/CacheFormat.h"
#include "core/CacheRecords.h"
#include "core/ChannelMask.h"
#include "core/IoFailure.h"

class SmokeDynamicsMem;

/// The whole save of operation 1 (after the read-only check and the buffer link).
int64_t SaveField3DFrame(SmokeDynamicsMem& object, const wchar_t* path, ChannelMask mask, vfFrameIOInfo* info,
                         int source);
int64_t SaveVdbFrame(SmokeDynamicsMem& object, const wchar_t* path, ChannelMask mask, vfFrameIOInfo* info,
                     int source);

/// The frame load of operation 2 (after the wait for the cache).
int LoadField3DFrame(SmokeDynamicsMem& object, const wchar_t* path, vfFrameIOInfo* info, int emptySelector,
                     ChannelMask wanted, int intoSimulation);
int LoadVdbFrame(SmokeDynamicsMem& object, const wchar_t* path, vfFrameIOInfo* info, int emptySelector,
                 ChannelMask wanted, int intoSimulation);

/// Fills header from the file's header: 1 read, 0 not read (object.ioFailure then says
/// why, as the frame load would).
int ReadField3DHeader(SmokeDynamicsMem& object, const wchar_t* path, vfCacheHeader& header);
int ReadVdbHeader(SmokeDynamicsMem& object, const wchar_t* path, vfCacheHeader& header);

/// The Field3D part of CheckFrameData (cache/FrameDataCheck.h): the header, and whether
/// each layer's stored data fills the window its header states.
IoFailure CheckField3DFrameData(SmokeDynamicsMem& object, const wchar_t* path);

/// What a format library hands the dispatch: the functions above for its format, and
/// whether a file of the format was written by this system.
struct ForeignFormatEntry {
    uint32_t size;  ///< sizeof(ForeignFormatEntry) of the build that made the library
    int64_t (*save)(SmokeDynamicsMem& object, const wchar_t* path, ChannelMask mask, vfFrameIOInfo* info, int source);
    int (*load)(SmokeDynamicsMem& object, const wchar_t* path, vfFrameIOInfo* info, int emptySelector,
                ChannelMask wanted, int intoSimulation);
    int (*readHeader)(SmokeDynamicsMem& object, const wchar_t* path, vfCacheHeader& header);
    bool (*isOwnFile)(const char* path);
    /// CheckFrameData for the format; null for a format whose header states no size its
    /// stored data must fill (an OpenVDB grid is sparse: its tiles may stand for any
    /// number of cells), for which the header read is the whole check.
    IoFailure (*checkData)(SmokeDynamicsMem& object, const wchar_t* path);
};

/// The names of the function each format library exports, returning its entry.
#define KVR_VDB_ENTRY_NAME "KvrVdbFormatEntry"
#define KVR_F3D_ENTRY_NAME "KvrF3DFormatEntry"

/// The entry of a foreign format, its library opened on the first call (thread-safe);
/// null when the library cannot be opened, which ForeignFormatProblem then explains.
const ForeignFormatEntry* ForeignFormatOf(CacheFormat format);

/// Why frames of `format` can be neither read nor written in this process: the format
/// library could not be loaded (the text names it and the loader's reason). Empty when
/// they can, and for the native format. Opens the library if no call has yet.
KVR_API std::wstring ForeignFormatProblem(CacheFormat format);

/// Whether the Field3D or OpenVDB file at `path` (its bytes) was written by this system;
/// false when the format's library cannot be loaded, or for the native format.
bool IsOwnForeignFile(CacheFormat format, const std::string& path);

/// The foreign format functions above by format (Native is not a foreign format).
int64_t SaveForeignFrame(CacheFormat format, SmokeDynamicsMem& object, const wchar_t* path, ChannelMask mask,
                         vfFrameIOInfo* info, int source);
int LoadForeignFrame(CacheFormat format, SmokeDynamicsMem& object, const wchar_t* path, vfFrameIOInfo* info,
                     int emptySelector, ChannelMask wanted, int intoSimulation);
int ReadForeignHeader(CacheFormat format, SmokeDynamicsMem& object, const wchar_t* path, vfCacheHeader& header);
IoFailure CheckForeignFrameData(CacheFormat format, SmokeDynamicsMem& object, const wchar_t* path);
