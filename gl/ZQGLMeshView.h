// A plain view of one mesh's arrays, as the geometry renderer reads them.
//
// The meshes themselves (PW_MESH) keep their arrays in a preview buffer, and gl/ sits
// below preview/: the renderer therefore draws from this view, which the mesh fills
// with pointers into its own storage. A view owns nothing and lives for one call.
#pragma once

#include <cstdint>

#include "core/SDPoint3.h"

/// The most parts a mesh has.
constexpr unsigned kZQGLMeshMaxParts = 33;

struct ZQGLMeshView {
    /// 16 floats: the mesh's transform in row-vector convention (translation in
    /// elements 12 to 14), which is what a column-major "M" uniform reads.
    const float* transform = nullptr;
    const float* colour = nullptr;  ///< red, green, blue, opacity
    uint32_t vertexCount = 0;
    const SDPoint3* positions = nullptr;  ///< vertexCount points
    uint32_t partCount = 0;               ///< at most kZQGLMeshMaxParts
    const uint32_t* triangleCounts = nullptr;   ///< partCount entries
    const SDPoint3* const* normals = nullptr;   ///< per part, vertexCount normals
    const uint32_t* const* indices = nullptr;   ///< per part, 3 x triangle count indices
};
