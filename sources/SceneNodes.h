// The host's side of the scene: node kinds, the node classes a host implements, the two
// per-voxel records a source or effector exchanges with the grid, the spline-follow
// records, and the exported helpers hosts and stages share (effector links and walkers,
// the spline-follow carry buffer, the voxel record of a cell, TimeToFrame).
//
// A host builds against this header. It fills the object's three parallel node vectors
// (`nodes`, `nodeTransforms`, `hostNodes`; index i describes one node), and the source
// pass (operation 68) calls its nodes by kind. The object owns none of the nodes.
//
// Operations are listed in table order; a slot the system never calls is a reserved
// virtual with an empty body, so a host's table lines up with the system's.
//
// Coordinates: "simulation space" is the object's container space (x and y centred on
// 0, z standing on 0); world space maps to it through the object's worldToSim.
//
// Spline follow: the host's node (kind 7) calls operation 157 (ComputeSplineFollow)
// from its PrepareSplineFollow; follow curves and radii are in container coordinates.
// A bridge's entry in the transform vector is the identity (its box is in world space).
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/CarryBuffer.h"
#include "core/NSimBridge.h"
#include "core/SDBox.h"
#include "core/SDMatrix3.h"
#include "core/SDPoint3.h"
#include "core/SceneTypes.h"
#include "platform/Export.h"

class SimulationHost;

/// The values of BaseKVRNode::NodeType. 5 and 6 are unused; every pass ignores a node
/// of a kind not listed here.
enum KVRNodeType : int {
    NODE_SOURCE = 0,          ///< ApplyBaseKVRSource: box, sampled or clearing walk
    NODE_OBJECT = 1,          ///< ApplyBaseKVRObject: object applier
    NODE_NSIM_BRIDGE = 2,     ///< NSimBridge: updated first, then the box walk
    NODE_FORCE_FIELD = 3,     ///< ApplyForceField: force-field applier
    NODE_EFFECTOR = 4,        ///< vfEffector: updated by the pass; acts through the effector lists
    NODE_SPLINE_FOLLOW = 7,   ///< ApplySplineFollow: updated and prepared by the pass
};

/// Channel modes of ApplyBaseKVRSource's *Type operations.
enum KVRChannelMode : int { CHANNEL_MODE_LEAVE = 0, CHANNEL_MODE_ADD = 1, CHANNEL_MODE_SET = 2 };

/// Source-type bits of ApplyBaseKVRSource::GetSourceType.
constexpr int kSourceTypeBox = 0x1;
constexpr int kSourceTypeClearing = 0x4;

/// What a source or effector learns about one voxel. A channel whose field does not
/// exist reads 0. Host-visible layout (checked below).
struct VoxelDataIN {
    float time;            ///< step time (dt)
    float fuel;            ///< signed: the appliers keep the sign
    float oxygen;          ///< 0 to 1
    float smoke;
    float temperature;
    float color[3];        ///< 0 to 1 (the 16-bit colour / 65535)
    uint16_t flags;        ///< VoxelFlags
    SDPoint3 velocity;     ///< simulation space
    SDPoint3 position;     ///< cell centre (box and clearing walks, effectors) or sample position
    float transform[4][3]; ///< simulation space to the node's space; identity for effectors
};

/// What a source answers for one voxel. The box and sampled walks clear it once per
/// walk, not per voxel: a member the source does not write keeps the previous voxel's
/// value. Host-visible layout (checked below).
struct VoxelDataOUT {
    uint8_t velocityValid;     ///< non-zero: write the velocity
    uint8_t textureValid;      ///< non-zero: write both texture triples
    uint32_t channelsToLeave;  ///< ChannelMask bits the box walk leaves: 0x2, 0x4, 0x8, 0x200
    float fuel;
    float oxygen;
    float smoke;
    float temperature;
    float color[3];            ///< 0 to 1
    uint16_t flags;            ///< added; 2 alone (box walk) or 32 alone (sampled walk) replaces
    SDPoint3 texture;
    SDPoint3 texture2;
    SDPoint3 motion;           ///< movement of the emitting surface over one frame
    SDPoint3 velocity;
};

static_assert(offsetof(VoxelDataIN, time) == 0);
static_assert(offsetof(VoxelDataIN, color) == 20);
static_assert(offsetof(VoxelDataIN, flags) == 32);
static_assert(offsetof(VoxelDataIN, velocity) == 36);
static_assert(offsetof(VoxelDataIN, position) == 48);
static_assert(offsetof(VoxelDataIN, transform) == 60);
static_assert(sizeof(VoxelDataIN) == 108);
static_assert(offsetof(VoxelDataOUT, textureValid) == 1);
static_assert(offsetof(VoxelDataOUT, channelsToLeave) == 4);
static_assert(offsetof(VoxelDataOUT, fuel) == 8);
static_assert(offsetof(VoxelDataOUT, temperature) == 20);
static_assert(offsetof(VoxelDataOUT, color) == 24);
static_assert(offsetof(VoxelDataOUT, flags) == 36);
static_assert(offsetof(VoxelDataOUT, texture) == 40);
static_assert(offsetof(VoxelDataOUT, texture2) == 52);
static_assert(offsetof(VoxelDataOUT, motion) == 64);
static_assert(offsetof(VoxelDataOUT, velocity) == 76);
static_assert(sizeof(VoxelDataOUT) == 88);

/// An object node (kind 1): stamps its elements into the grid as velocity and flags.
class KVR_API ApplyBaseKVRObject : public BaseKVRNode {
public:
    ~ApplyBaseKVRObject() override;
    virtual int IsActive(int t) = 0;
    virtual void Reserved3();
    /// gridBox: the grid's box in simulation space.
    virtual void UpdateObject(int t, KVRStatusWindow* window, const SDBox& gridBox, INode* grid) = 0;
    virtual void Reserved5();
    /// Non-zero when its box counts for the adaptive grid.
    virtual int AffectsGridBounds(int t) = 0;
    virtual void GetWorldBoundingBox(int t, SDBox& out) = 0;
    /// Cube edge, in cells, stamped per element (below 1 counts as 1).
    virtual int GetVoxelFootprint(int t) = 0;
    virtual uint64_t GetNumElements() = 0;
    /// Non-zero when the element exists; position in simulation space. scratch is
    /// never read by the caller.
    virtual int GetElementPosition(int t, uint64_t element, SDPoint3* position, void* scratch) = 0;
    /// Outputs are cleared before the call. motion: over one frame.
    virtual void GetVoxelValues(int t, uint64_t element, SDPoint3* velocity, SDPoint3* motion, uint16_t* flags,
                                int32_t* hasVelocity) = 0;
};

/// A force field (kind 3).
class KVR_API ApplyForceField : public BaseKVRNode {
public:
    ~ApplyForceField() override;
    /// True: the field writes whole velocity grids (FillVelocity) instead of forces.
    virtual bool FillsVelocityGrid(int t) = 0;
    /// The world force at a world position.
    virtual SDPoint3 GetForce(int t, const SDPoint3& worldPosition) = 0;
    virtual void FillVelocity(float* vx, float* vy, float* vz) = 0;
    virtual void EndSimulation() = 0;
};

/// An effector (kind 4): modifies values in place, voxel by voxel, for the stage whose
/// effector list holds it. The stages call it on every worker thread at once, so each
/// Apply* must accept concurrent calls for different voxels. ApplyScalar is slot 9.
class KVR_API vfEffector : public BaseKVRNode {
public:
    ~vfEffector() override;
    virtual int IsActive(int t) = 0;
    virtual void Reserved3();
    virtual void UpdateEffector(int t, KVRStatusWindow* window, const SDBox& box, INode* grid, INode* self) = 0;
    virtual void Reserved5();
    virtual void Reserved6();
    virtual void ApplyVector(const VoxelDataIN* in, float* x, float* y, float* z) = 0;
    /// rgb: three floats 0 to 1.
    virtual void ApplyColor(const VoxelDataIN* in, float* rgb) = 0;
    virtual void ApplyScalar(const VoxelDataIN* in, float* value) = 0;
};

/// A spline-follow node (kind 7).
class KVR_API ApplySplineFollow : public BaseKVRNode {
public:
    ~ApplySplineFollow() override;
    virtual int IsActive(int t) = 0;
    virtual void UpdateSplineFollow(int t, KVRStatusWindow* window, const SDBox& box, INode* grid,
                                    INode* self) = 0;
    virtual void Reserved4();
    virtual void Reserved5();
    /// Sets *active (a byte) and makes the carry buffer in *buffer (with
    /// AllocateSplineFollowBuffer) when the force acts in this step; typically calls
    /// object->ComputeSplineFollow.
    virtual void PrepareSplineFollow(int t, SmokeDynamicsMem* object, INode* grid, uint8_t* active,
                                     uint16_t** buffer) = 0;
};

// ---- Spline-follow records (the host's, read by ComputeSplineFollow) -----------------

/// A follow curve: degree, control points, knots (points + degree + 1 of them).
struct SplineFollowCurve {
    int32_t degree = 0;
    std::vector<KVR_Point> points;
    std::vector<float> knots;
};

/// The table of a curve kept between two calls of the force (made by the force, kept
/// by the host through SplineFollowSettings::trackPlace).
struct SplineFollowTrack {
    float* table = nullptr;
    int32_t entryCount = 0;
    SplineFollowCurve curve;  ///< the curve it describes, copied
};

/// Frees a track the force made, whole: its table, its curve copy and the record
/// (null is ignored). A track that a later call replaced has already lost its table
/// (its pointer is null then); the record is still the host's to free with this.
KVR_API void FreeSplineFollowTrack(SplineFollowTrack* track);

/// ComputeSplineFollow reports one failure to the host, a missing previous curve, by
/// throwing this narrow text itself (a `const char*`), which hosts catch as such.
inline constexpr const char* kSplineFollowNoPreviousCurve = "pointer data not allocated";

/// Settings of one spline-follow call, in the order hosts fill them. Profiles hold
/// 1023 floats or are null.
struct SplineFollowSettings {
    const float* radiusProfile = nullptr;
    const float* speedProfile = nullptr;
    const float* followProfile = nullptr;
    const float* followFalloff = nullptr;
    const float* radialProfile = nullptr;
    const float* swirlProfile = nullptr;
    const float* swirlFalloff = nullptr;
    float followStrength = 0.0f;
    float radialStrength = 0.0f;
    float swirlStrength = 0.0f;
    float radius = 0.0f;
    float speed = 0.0f;
    float curvatureBlend = 0.0f;
    float velocityTolerance = 0.0f;
    float blendRate = 0.0f;
    uint8_t followMotion = 0;
    uint8_t usePreviousCurve = 0;
    SplineFollowTrack** trackPlace = nullptr;  ///< the host's place of the current track
};

// ---- Effector links and walkers -------------------------------------------------------

/// A new link holding effector (not owned), followed by next. Null when memory runs out.
KVR_API EffectorListNode* MakeEffectorLink(vfEffector* effector, EffectorListNode* next = nullptr);
/// Deletes one link made by MakeEffectorLink (not the links after it); null is ignored.
KVR_API void FreeEffectorLink(EffectorListNode* link);
/// Deletes every link after link and clears link's next and effector; link itself
/// stays. Null is ignored. Returns 0.
KVR_API int FreeEffectorList(EffectorListNode* link);

/// From link (a list's head, may be null) through the list, every non-null effector
/// changes *value in place, in list order.
KVR_API void ApplyEffectorsScalar(const EffectorListNode* link, const VoxelDataIN* in, float* value);
/// The same for a colour (three floats 0 to 1).
KVR_API void ApplyEffectorsColor(const EffectorListNode* link, const VoxelDataIN* in, float* rgb);
/// The same for a vector.
KVR_API void ApplyEffectorsVector(const EffectorListNode* link, const VoxelDataIN* in, float* x, float* y, float* z);

// ---- The voxel record of a cell ---------------------------------------------------------

/// How FillVoxelDataIN describes a cell.
struct VoxelDataInOptions {
    bool storeTime = true;    ///< time = the object's dt (else untouched)
    bool fillOxygen = true;   ///< oxygen from its field (else untouched)
    bool cellCorner = false;  ///< position at the cell's low corner instead of its centre
};

/// Describes cell (x, y, z) (index = its cell index) of the simulation fields: fuel,
/// smoke, temperature, colour, flags and velocity (0 where a field is missing), oxygen
/// and time as the options say, and the position in simulation space. The transform
/// is not touched.
KVR_API void FillVoxelDataIN(SmokeDynamicsMem& object, uint64_t index, int x, int y, int z,
                             const VoxelDataInOptions& options, VoxelDataIN* in);
/// The identity transform of a VoxelDataIN (what the stages hand to effectors).
KVR_API void SetIdentityTransform(VoxelDataIN* in);

// ---- Time ---------------------------------------------------------------------------

/// The frame of host time t: t / ticks per frame rounded towards minus infinity. A host
/// answering 0 or fewer ticks counts as 1; no host counts as 1.
KVR_API int TimeToFrame(int time, SimulationHost* host);
