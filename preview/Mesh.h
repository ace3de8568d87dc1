// PW_MESH: shadow-casting geometry handed to the preview, and the registry that
// shares chains of meshes between the preview's states and GL threads.
//
// A mesh keeps its vertices, per-part normals and per-part triangle indices in one
// block, a 4 x 4 transform and its world box. Meshes link into a chain that is drawn,
// boxed and destroyed as a whole; every walk along a chain is a loop, so a chain of any
// length fits the stack.
#pragma once

#include <cstdint>

#include "core/SDBox.h"
#include "core/SDMatrix3.h"
#include "core/SDPoint3.h"
#include "gl/ZQGLMeshView.h"
#include "preview/Buffer3D.h"
#include "platform/Export.h"

class ZQGLGeometry;
class ZQGLError;

class KVR_API PW_MESH {
public:
    static constexpr unsigned kMaxParts = kZQGLMeshMaxParts;

    /// Takes the first min(partCount, 33) triangle counts. No vertices, no parts, more
    /// than 33 parts, a vertex or index count above 2^31 - 1 (what one GL draw can
    /// address) or a block that cannot be had leave a cleared mesh.
    PW_MESH(unsigned vertexCount, unsigned partCount, const unsigned triangleCounts[33], const float transform[16],
            const SDBox& worldBox);
    /// Deletes the rest of the chain too.
    virtual ~PW_MESH();
    PW_MESH(const PW_MESH&) = delete;
    PW_MESH& operator=(const PW_MESH&) = delete;

    /// Appends `mesh` after the last mesh of the chain; false for null.
    bool Add(PW_MESH* mesh);
    /// The vertex array and the per-part normal and index arrays; false (nothing
    /// written) for a mesh without vertices.
    bool GetBuffers(SDPoint3** vertices, SDPoint3*** normals, unsigned*** indices);
    /// This mesh's box grown by the boxes of every following mesh.
    SDBox GetWBBox() const;
    const float* GetTM() const { return transform; }
    /// Draws the chain from its tail to its head with the geometry renderer.
    void RenderChain(ZQGLGeometry* geometry, ZQGLError* chain) const;
    /// RenderChain between the preview's mesh states: back faces culled, depth test
    /// LESS with writes, no stencil, no blending; culling off afterwards.
    void DrawChain(ZQGLGeometry* geometry, ZQGLError* chain) const;
    /// An orthographic projection-view (16 floats, column-major) that looks down the
    /// light's -z axis (the third row of `lightTM`) from `eye` and fits the chain's
    /// world box exactly into the clip cube: x and y of the box to [-1, 1], the box's
    /// nearest point to the light at depth -1 and its farthest at +1. An empty box or a
    /// degenerate light axis gives the identity.
    void Get2dmapProjMatrix(float out[16], const SDMatrix3& lightTM, const SDPoint3& eye) const;

    /// The renderer's view of this mesh's arrays (valid while the mesh lives).
    ZQGLMeshView View() const;

    KVRBUF3D<0, 0> storage;
    uint32_t indexCount = 0;  ///< 3 x the sum of the parts' triangle counts
    SDPoint3* vertices = nullptr;
    float colour[4] = {0.5f, 0.5f, 0.5f, 1.0f};
    SDBox worldBox;
    SDPoint3* normals[kMaxParts] = {};
    uint32_t* indices[kMaxParts] = {};
    uint32_t triangleCounts[kMaxParts] = {};
    uint32_t vertexCount = 0;
    uint32_t partCount = 0;
    PW_MESH* next = nullptr;
    float transform[16] = {};
    float parameter = 30.0f;
    uint64_t reserved = 0;

private:
    void Clear();
};

/// The process-wide registry of mesh chains, keyed by a running 64-bit number with a
/// reference count per chain. Made on first use; every chain it still holds is deleted
/// at exit. All operations are serialised by one lock.
class KVR_API PW_MESHREGISTRY {
public:
    static constexpr uint64_t kNoKey = ~uint64_t{0};

    /// The next key (the first is 1).
    static uint64_t NewKey();
    /// A new key takes the chain with count 1, after every part's indices are checked
    /// once: a part that names a vertex out of range keeps 0 triangles (and leaves a
    /// trace entry). An existing key gets count + 1; an offered chain other than the
    /// one registered is deleted, the registered chain itself is kept.
    static void Insert(uint64_t key, PW_MESH* chain);
    static void AddRef(uint64_t key);
    /// The chain, or null for an unknown key.
    static PW_MESH* Find(uint64_t key);
    /// Count - 1; at 0 the chain is deleted and the key forgotten.
    static void Release(uint64_t key);
    /// The key's reference count, 0 when unknown (for tests).
    static uint64_t Count(uint64_t key);
};
