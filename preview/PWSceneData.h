// PW_SCENEDATA: the CPU side of a pipeline's scene until the GL thread uploads it:
// the volume texels built from the host's grids, the texture resolution and the
// registered chain of shadow-casting meshes.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>

#include "core/SDPoint3.h"
#include "platform/Export.h"
#include "platform/ThreadTeam.h"

class KVRPW_STATE;
class BaseVoxelFlow;

/// A texel buffer: four 16-bit channels per texel, x fastest, then y, then z.
struct PWTexelBuffer {
    uint64_t rowBytes = 0;
    uint64_t sliceBytes = 0;
    uint16_t* data = nullptr;  ///< malloc'd
};

class KVR_API PW_SCENEDATA {
public:
    PW_SCENEDATA() = default;
    /// Releases the registered chain and frees both buffers.
    ~PW_SCENEDATA();
    PW_SCENEDATA(const PW_SCENEDATA&) = delete;
    PW_SCENEDATA& operator=(const PW_SCENEDATA&) = delete;

    /// Fetches the meshes again when forced or when the source says they changed.
    void UpdateMeshes(const KVRPW_STATE& state, bool force);
    /// Rebuilds the texels when forced or when the resolution changed: 0, or 1 when the
    /// buffers cannot be had (both freed), or 19 when a worker failed (a host sampling
    /// call threw; both freed).
    int32_t UpdateVolumeTexture(const KVRPW_STATE& state, int32_t largest3D, bool force);
    /// The resolution per axis for the state's grid and quality, and the scale grid /
    /// resolution; true when it differs from what `resolution` held.
    static bool ChooseResolution(const KVRPW_STATE& state, int32_t largest3D, uint32_t resolution[3],
                                 SDPoint3* scale);
    /// Frees both buffers; without keepSizes the resolution, scale, row and slice sizes
    /// are forgotten too and the resolution marked changed, so the next preparation
    /// builds the texels again.
    void FreeBuffers(bool keepSizes);
    /// Releases the registered chain (key -1); without keepKeys also the source's mesh
    /// key becomes -1 and the mesh-update mark is set, so the meshes are fetched again.
    void ReleaseMeshes(bool keepKeys);
    /// Unless keep, FreeBuffers(false); then ReleaseMeshes(keep). Reset(false) leaves
    /// the scene data as a new one is (what a failed texel build must leave).
    void Reset(bool keep);
    /// Every field into `destination` but the texels: its buffer pointers stay null
    /// (its own buffers are freed), the registered chain is shared with a reference
    /// taken.
    void CopyTo(PW_SCENEDATA* destination) const;

    uint32_t resolution[3] = {0, 0, 0};
    SDPoint3 scale;
    PWTexelBuffer value;
    PWTexelBuffer color;  ///< only when some record carries colour data
    uint8_t resolutionChanged = 1;
    uint8_t complete = 0;
    int64_t registeredMeshKey = -1;
    int32_t sourceMeshKey = -1;
    int32_t meshUpdateMark = 1;  ///< set when meshes were fetched; the preparation clears it
    /// Test seam of UpdateVolumeTexture: true makes the texel buffers fail as if their
    /// memory could not be had. Null: the buffers are allocated. Not copied.
    bool (*texelAllocationFails)() = nullptr;
};

/// What the texel workers fill.
struct PWTexelJob {
    const KVRPW_STATE* state = nullptr;
    uint32_t resolution[3] = {0, 0, 0};
    uint16_t* value = nullptr;  ///< 4 channels per texel, x fastest
    uint16_t* color = nullptr;  ///< same layout, or null
};

/// Fills every texel of the job on a team of `threads` (1 to 48; the caller is index 0
/// and thread i takes the z slices i, i + n, ...). A thread that cannot start leaves
/// the work to the caller. Returns the team size used. A host sampling call that
/// throws is rethrown here after the team has left.
KVR_API int PWBuildTexels(const PWTexelJob& job, int threads, const ThreadStarter& startThread = {});

/// One texel: (f(density), fire code, weight, tag) sampled from `grid` at the grid
/// point; the colour (the grid's 0..65535 scale) through `colour` when given (zeros
/// when no sample). (0.5, 0.5, 0, 0) and no tag when the grid yields nothing.
KVR_API void PWSampleTexel(const KVRPW_STATE& state, float colour[3], const SDPoint3& point, BaseVoxelFlow* grid,
                           uint32_t record, float weight, float out[4], bool* sampled);
