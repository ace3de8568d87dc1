// Field3D layer descriptions, the listing of a file's layers and the test for the own
// layout; the checks of an import list.
#pragma once

#include <cstdint>

#include "formats/ChannelCode.h"
#include "formats/field3d/KVCFrame.h"
#include "platform/Export.h"

/// Field3D layer classes.
enum F3DLayerClass : int32_t { F3D_CLASS_NONE = 0, F3D_DENSE = 1, F3D_SPARSE = 2, F3D_MAC = 3 };

/// One Field3D layer (narrow strings). The listing fills partition, layer, class,
/// components and code (-1); import lists fill the rest.
struct F3DChannelDesc {
    char partition[256];
    char layer[256];
    int32_t layerClass;
    int32_t components;      ///< 1 or 3
    int32_t componentIndex;  ///< 0..2 one component, 3 the whole vector
    int32_t code;            ///< ChannelCode, -1 when not mapped
    int32_t floatData;       ///< low byte nonzero: a 16-bit channel is read as floats
    float voxelSize;         ///< only the first entry's is read
    int32_t reserved;
};

/// Lists every layer of the file: 0 with a malloc array of *count entries (null and 0
/// when there is none), negative on failure (a group whose links cannot be walked, or
/// that lists a link its index cannot find, among them). *out must be null on entry.
/// Partitions are the root's groups (kept when "is_field3d_partition" reads "1", or,
/// without it, when "class_type" reads "field3d_layer"), layers their groups by the same
/// rule with a known "class_name" and 1 or 3 "components". Only hard links are followed,
/// two levels deep. With statesOwn, also whether the file states the own layout in its
/// metadata (StatesOwnF3DLayout of F3DReader.h).
KVR_API int ListF3DLayers(const char* path, F3DChannelDesc** out, uint64_t* count, bool* statesOwn = nullptr);

/// Every entry is one-component dense in "Frame.0" and named after an own layer.
KVR_API bool IsOwnF3DLayout(const F3DChannelDesc* list, uint64_t count);

/// How a file is read: as one of the own layout (its layers are all own ones, or it
/// states the own layout), as a foreign one (through a host's channel mapping), or not
/// at all: a file that states the own layout but lists a layer outside it (a layer or
/// partition name changed by damage) would otherwise lose that channel.
enum class F3DLayoutKind { Own, Foreign, Damaged };
KVR_API F3DLayoutKind F3DLayoutOf(const F3DChannelDesc* list, uint64_t count, bool statesOwn);

/// Whether the file at path is in the own layout; false when it cannot be listed.
KVR_API bool IsKavoraCacheF3D(const char* path);

/// The address of the frame's array pointer for a code, or null for codes without one
/// (8, 12, 16, 20, -1 and any other).
KVR_API void** ChannelCodeToFrameBuffer(int32_t code, KVCFrame& frame);

/// Codes 1, 3 and 4 each at most once, and 1 never with 3 or 4.
KVR_API bool ValidateF3DChannelCodes(const F3DChannelDesc* list, uint64_t count);
/// The shape rules of one import entry (component index, code, components, class).
KVR_API bool IsValidF3DMapping(const F3DChannelDesc& entry);
