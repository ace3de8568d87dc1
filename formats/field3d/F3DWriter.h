// The writer of the own Field3D layout.
//
// File layout (HDF5, default format bounds so HDF5 1.8 reads it; objects in creation
// order):
//   root attribute "version_number" i32[3] {1, 3, 2}
//   group "field3d_global_metadata": "Version" i32 3, "Adaptive" i32, "Nmax" f32[3],
//     "L" f32[3], "Lmax" f32[3] (vectors z, y, x), "Scale", "Spacing" f32, "Step" i32,
//     "PhaseA", "PhaseB", "PhaseTime" f32, "NSimCount" i32 and per record i
//     "NSim_InterpolationAxis.i", "NSim_Inverted.i" i32, "NSim_PMin.i", "NSim_PMax.i"
//     f32[3] (x, y, z)
//   group "Frame.0" (string "is_field3d_partition" = "1"): one group per present layer
//     in F3DLayer order, then "mapping"
//   layer group: strings "class_name" = "DenseField", "class_type" = "field3d_layer";
//     i32 "components" 1, i32[6] "data_window" {N0.z, N0.y, N0.x, N0.z+N.z-1, ...},
//     i32[6] "extents" {0, 0, 0, Nmax.z-1, ...}, i32 "version" 1, dataset "data" (the
//     channel array as it is: N.x*N.y*N.z f32, or u16 stored as 16-bit signed, chunks of
//     min(count, 1048576) values, deflate level 2 or filter 641, never shuffle), empty
//     group "metadata"
//   group "mapping": "mapping_type" = "MatrixFieldMapping", "num_time_samples" 1,
//     "time_0" f32 1.0, "matrix_0" f64 {4, 4}
// The object's cell order (z fastest) is Field3D's x-fastest order with the axes
// swapped, which is why every vector attribute lists z first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "formats/field3d/KVCFrame.h"
#include "platform/FunctionRef.h"
#include "platform/Export.h"

/// How layer data is compressed: 1 deflate level 2, 3 filter 641 (0 none, 2 szip:
/// refused); shuffle is never added.
struct F3DCompression {
    int32_t compression = 3;
    uint8_t shuffle = 0;
};

/// Chunk of a layer dataset: min(count, 1048576) values.
inline constexpr uint64_t kF3DChunkValues = uint64_t{1} << 20;

/// A whole file in memory.
struct F3DImage {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
};

/// Builds the whole file with HDF5's in-memory driver and hands its bytes to sink in
/// consecutive pieces: copyImage takes them through H5Fget_file_image (one piece),
/// otherwise mostly straight from the driver's buffer (the same bytes, one copy fewer).
/// False on any failure, the sink's included.
KVR_API bool WriteF3DBytes(const KVCFrame& frame, F3DCompression compression, bool copyImage,
                           FunctionRef<bool(const void*, size_t)> sink);

/// The whole file as bytes (HDF5's in-memory driver); false on any failure.
KVR_API bool WriteF3DImage(const KVCFrame& frame, F3DCompression compression, F3DImage& image);
