// Where the cache operations hand a Field3D or OpenVDB path over.
//
// SaveOutput, LoadOutput, GetOutputInfo, LoadOutputHeader and ApplyOutputHeader decide
// the format by CacheFormatOf(path) and call the functions below for ".f3d" and ".vdb";
// the native KVC format they handle themselves. Each function here answers exactly as
// the operation that calls it answers, so the operation returns its result unchanged.
//
// The definitions live with their format (formats/field3d, formats/openvdb).
#pragma once

#include <cstdint>

#include "cache/CacheFormat.h"
#include "core/CacheRecords.h"
#include "core/ChannelMask.h"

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

/// Fills header from the file's header: 1 read, 0 not read.
int ReadField3DHeader(SmokeDynamicsMem& object, const wchar_t* path, vfCacheHeader& header);
int ReadVdbHeader(SmokeDynamicsMem& object, const wchar_t* path, vfCacheHeader& header);

/// The foreign format functions above by format (Native is not a foreign format).
int64_t SaveForeignFrame(CacheFormat format, SmokeDynamicsMem& object, const wchar_t* path, ChannelMask mask,
                         vfFrameIOInfo* info, int source);
int LoadForeignFrame(CacheFormat format, SmokeDynamicsMem& object, const wchar_t* path, vfFrameIOInfo* info,
                     int emptySelector, ChannelMask wanted, int intoSimulation);
int ReadForeignHeader(CacheFormat format, SmokeDynamicsMem& object, const wchar_t* path, vfCacheHeader& header);
