// Records exchanged by the cache readers and writers: the cache header, the channel
// descriptions of the Field3D and OpenVDB code, the frame I/O record and the
// nested-simulation record.
//
// These are in-memory records with fixed-width members. Files are never written by
// dumping them: every reader and writer goes field by field.
#pragma once

#include <cstdint>
#include <vector>

#include "core/ChannelMask.h"
#include "core/SDMatrix3.h"

/// One channel of a cache file as the host sees it, or one entry of the host's
/// channel mapping list.
struct vfChannelInfo {
    wchar_t source[256] = {};  ///< Field3D partition name ("Frame.0"), or "OpenVDB"
    wchar_t name[256] = {};    ///< layer name (Field3D) or grid name (OpenVDB)
    /// Field3D: layer class, 1 DenseField, 2 SparseField, 3 MACField (0 in a host
    /// mapping: take the class from the file). OpenVDB: the grid's integer-data flag.
    int32_t kind = 0;
    int32_t components = 0;      ///< 1 or 3
    int32_t componentIndex = 0;  ///< 0 to 2 for one component, 3 for the whole vector
    float voxelSize = 0.0f;      ///< host mapping lists only (the import's voxel size)
    int32_t code = -1;           ///< ChannelCode, -1 when not mapped
};

/// The header of a cache frame: frame number, geometry and channels. The geometry
/// helpers of the object copy their members to and from it.
struct vfCacheHeader {
    int32_t frame = 0;  ///< "Step"; the native reader leaves what the caller set
    uint8_t adaptive = 0;
    float voxelSize = 0.0f;
    float Lmax[3] = {};  ///< container size
    float L[3] = {};     ///< grid size
    int32_t N[3] = {};   ///< grid cells
    int32_t N0[3] = {};  ///< grid offset in container cells
    int32_t Nmax[3] = {};
    ChannelMask channelMask = 0;
    uint8_t ownLayout = 0;  ///< set by the Field3D and OpenVDB readers for this system's own layout
    /// Channels a foreign Field3D or OpenVDB file offers; empty for native files.
    std::vector<vfChannelInfo> channels;
};

/// Passed to the frame save and load: the grid transform and a buffer selector.
struct vfFrameIOInfo {
    /// The selector value that makes the writer save the buffers that
    /// LinkSimToOutputFields links.
    static constexpr int32_t kLinkedBuffers = 512;

    SDMatrix3 transform;         ///< grid transform (twelve floats and the flags word)
    int32_t bufferSelector = -1;
    int32_t reserved = 0;
};

/// One nested-simulation region as stored in every cache format (32 bytes on disk).
struct NSimRecord {
    int32_t axis = 0;      ///< 0 x, 1 y, 2 z
    int32_t inverted = 0;  ///< 0 or 1
    float PMin[3] = {};    ///< lower corner of the region
    float PMax[3] = {};    ///< upper corner of the region
};

/// Size of an NSimRecord in a file.
constexpr int kNSimRecordFileSize = 32;
static_assert(sizeof(NSimRecord) == kNSimRecordFileSize, "NSimRecord has no padding");
