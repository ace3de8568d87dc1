// The spline-follow force: what one computation shares with its workers, and the
// per-voxel mathematics of its two passes.
//
// Pass 1 turns the candidate segments of every voxel of an 8x8x8 block into a force
// vector (a follow term along and around the curve, a swirl term, and with motion
// following the curve's own motion), writes the radial carry velocity and marks the
// voxel. Pass 2 blends the velocity of every marked voxel toward the force field, with
// the difference between the voxel's force and the force upstream rotated into place.
// Everything here belongs to one call of SmokeDynamicsMem::ComputeSplineFollow, so two
// objects may compute at once.
#pragma once

#include <atomic>
#include <deque>
#include <cstdint>
#include <vector>

#include "core/SDPoint3.h"
#include "core/SceneTypes.h"
#include "platform/Export.h"
#include "platform/ThreadTeam.h"
#include "sources/CurveSegments.h"
#include "sources/SegmentRStarTree.h"
#include "sources/SplineCurve.h"

class SmokeDynamicsMem;
struct SplineFollowTrack;

/// Number of entries of every profile.
constexpr int kSplineProfileSize = 1023;

/// The settings of one call as the workers read them.
struct SplineFollowParams {
    float radius = 0.0f;         ///< effective radius of action (profile maximum applied)
    float radiusSquared = 0.0f;
    float rawRadius = 0.0f;      ///< the setting
    float rawRadiusSquared = 0.0f;
    float speedSquared = 0.0f;
    float follow = 0.0f;  ///< strengths times the step factor
    float radial = 0.0f;
    float swirl = 0.0f;
    float stepFactor = 1.0f;
    const float* radiusProfile = nullptr;
    const float* speedProfile = nullptr;
    const float* followProfile = nullptr;
    const float* followFalloff = nullptr;
    const float* radialProfile = nullptr;
    const float* swirlProfile = nullptr;
    const float* swirlFalloff = nullptr;
    float curvatureBlend = 0.0f;
    float velocityTolerance = 0.0f;
    float blendRate = 0.0f;
    bool followMotion = false;
};

/// The motion of the curve since the last call: the previous track and the new one
/// (tables of curve parameters at equal arc-length steps, and their curves).
struct SplineFollowMotion {
    const float* previousTable = nullptr;
    int32_t previousCount = 0;
    SplineCurveView previousCurve;
    const float* newTable = nullptr;
    int32_t newCount = 0;
    SplineCurveView newCurve;
};

/// Read by every worker of one computation; written only before the workers start.
struct SplineFollowShared {
    SmokeDynamicsMem* object = nullptr;
    const SplineFollowParams* params = nullptr;
    const CurveSegmentContext* curve = nullptr;
    const std::vector<SplineSegment>* segments = nullptr;
    std::vector<SplineCurveView> segmentViews;  ///< segment k in the segment store
    float chordTolerance = 0.0f;
    float voxelSize = 1.0f;
    float halfVoxelSquared = 0.25f;
    float dt = 1.0f;
    float stride = 1.0f;  ///< advectionStride as the traces use it

    // Geometry: the grid and the box of voxels the force may touch. Box cell c on an
    // axis is grid cell offset + 1 + c.
    int32_t N[3] = {};
    int64_t strideX = 0;
    SDPoint3 boxMin;  ///< world position of box cell 0's lower corner
    int32_t offset[3] = {};
    int32_t size[3] = {};
    int32_t blocks[3] = {};
    int64_t blockCount = 0;

    // Arrays of the grid (cell count elements each).
    float* velocity[3] = {};
    const uint16_t* flags = nullptr;
    float* force[3] = {};
    uint8_t* mask = nullptr;
    float* guide[3] = {};       ///< null: no motion term this call
    uint16_t* carry = nullptr;  ///< null: no carry codes this call
    int64_t corners[4] = {};    ///< trilinear corner offsets beyond +1, +Nz, +strideX

    const SplineFollowMotion* motion = nullptr;  ///< null: no motion term
};

/// What one worker owns: its copy of the flat tree (the search reorders it), its
/// sampler (evaluation scratch, closest-point copies) and the block's lists.
struct SplineFollowThreadState {
    explicit SplineFollowThreadState(int degree) : sampler(degree) {}
    KVR_RStarTree3DFlat tree;
    SplineCurveSampler sampler;
    std::vector<SDPoint3> positions;
    std::vector<std::vector<SegmentCandidate>> candidates;
};

/// Step factor of the strengths for the step time dt (> 0): from n = 1/dt + 0.5
/// (compared in double before it is made an integer): 1 -> 1.0, 2 -> 0.94, 3 -> 0.91,
/// 4 -> 0.90, 5 and 6 -> 0.89, anything else 0.88.
KVR_API float SplineFollowStepFactor(float dt);

/// Index of a profile entry for a fraction in [0, 1]: (int)(f * 1022 + 0.5), clamped to
/// [0, 1022]; NaN gives 0.
KVR_API int SplineProfileIndex(float fraction);

/// A profile entry (non-finite entries count as 0); a missing profile counts as 1.
inline float SplineProfileValue(const float* profile, float fraction);

/// Pass 1 of one block: the force, mask, guide velocity and carry codes of the block's
/// voxels (first box cell `first`, `count` cells per axis), from the candidate lists
/// the search left in `state`.
KVR_API void ComputeVoxelCurveForce(const SplineFollowShared& shared, SplineFollowThreadState& state,
                                    const int32_t first[3], const int32_t count[3]);

/// The masked trilinear sample of the force arrays at a grid position; f0 when no
/// corner takes part.
KVR_API KVR_Point SampleForceTrilinear(const SplineFollowShared& shared, float x, float y, float z,
                                       const KVR_Point& f0);

/// Pass 2 of one marked voxel (grid cell x, y, z; element v): the velocity blended
/// toward the force field.
KVR_API void UpdateVoxelVelocity(const SplineFollowShared& shared, int32_t x, int32_t y, int32_t z, int64_t v);

/// Runs pass 1 over the blocks (one shared block counter), a barrier, and pass 2 over
/// the x planes, on min(threads, states.size()) threads of the object's team. Returns
/// the thread count the team used (0 when the cancel flag was 1 and nothing ran).
KVR_API int RunSplineFollowThreads(SplineFollowShared& shared, std::deque<SplineFollowThreadState>& states,
                                   int threads, const ThreadStarter& startThread = {});

inline float SplineProfileValue(const float* profile, float fraction)
{
    if (profile == nullptr) return 1.0f;
    const float v = profile[SplineProfileIndex(fraction)];
    return v - v == 0.0f ? v : 0.0f;  // NaN and infinities count as 0
}
