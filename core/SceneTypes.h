// Scene-side types that the voxel-flow object's interface names: the base of every
// scene node it holds, the host's opaque node and window types, the nested-simulation
// bridge record of a loaded frame, effector list links and the arguments of the
// object's worker threads.
#pragma once

#include <cstdint>

#include "core/CacheRecords.h"
#include "core/SDBox.h"
#include "core/SDMatrix3.h"
#include "core/SDPoint3.h"
#include "platform/Export.h"

class SmokeDynamicsMem;

/// The host's scene node (opaque to the object; only passed back to the host).
class INode;
/// The host's status window (opaque; passed on to the source pass).
class KVRStatusWindow;
/// A host effector: modifies a quantity voxel by voxel (subsystem of sources).
class vfEffector;
/// The nested-simulation bridge node (node kind 2), implemented by the sources.
class NSimBridge;

/// What a source learns about one voxel, and what it answers (sources/SceneNodes.h).
struct VoxelDataIN;
struct VoxelDataOUT;

/// Base of every scene node the object holds in `nodes`. Hosts call nodes by table
/// position, so the destructor is operation 0 and NodeType operation 1. The source pass
/// rewrites nodeTransform from the object's transform vector before it calls any other
/// operation of the node, so a node always sees the transform of the current pass.
class KVR_API BaseKVRNode {
public:
    /// Node kind that marks a nested-simulation bridge (an NSimBridge).
    static constexpr int kNSimBridgeKind = 2;

    virtual ~BaseKVRNode();
    /// The node kind (KVRNodeType in sources/SceneNodes.h); 2 marks an NSimBridge.
    virtual int NodeType() = 0;

    /// Threads the node may use for its own work (only a bridge reads it).
    int32_t threadCount = 1;
    /// Node space to world space.
    SDMatrix3 nodeTransform;
};

/// A source node (kind 0) and the nested-simulation bridge (kind 2): the box, sampled
/// and clearing walks ask it about voxels. Implemented by the host, except NSimBridge.
/// Channel modes: 0 leave the channel, 1 add (value x step time), 2 set. Boxes are in
/// the object's simulation space unless named world; a box asked for arrives empty, and
/// one left with a minimum above its maximum means no box.
class KVR_API ApplyBaseKVRSource : public BaseKVRNode {
public:
    ~ApplyBaseKVRSource() override;
    /// Non-zero while the source emits at host time t.
    virtual int IsSourceActive(int t) = 0;
    /// 0x1 walk the voxels of the box; 0x4 clear over the whole grid; neither: walk
    /// the sample positions. 0x1 is tested first.
    virtual int GetSourceType(int t) = 0;
    virtual int FuelType() = 0;
    virtual int OxygenType() = 0;
    virtual int TempType() = 0;
    virtual int SmokeType() = 0;
    virtual int ColorType() = 0;
    virtual void SimulationStart(int t, KVRStatusWindow* window, float a, float value, INode* node) = 0;
    /// The object's simulation-to-world transform.
    virtual void SetKavoraToWorldTM(const SDMatrix3& simToWorld) = 0;
    /// box: the union of the container and the current grid; grid: the grid's host
    /// node; self: this node's host node.
    virtual void SimulationUpdate(int t, KVRStatusWindow* window, const SDBox& box, INode* grid, INode* self) = 0;
    virtual void SimulationEnd(INode* node) = 0;
    virtual void GetWorldBoundingBox(int t, SDBox& out) = 0;
    virtual void GetBoundingBoxInKVRSpace(int t, SDBox& out) = 0;
    /// Before a walk: the host node (or null), the box of the voxel centres to visit
    /// (or empty), the voxel size.
    virtual void BeginApply(INode* node, const SDBox& centres, float voxelSize) = 0;
    virtual void EndApply() = 0;
    /// Non-zero when the source writes the voxel; index runs over the walk.
    virtual int ApplySource(int t, uint64_t index, const VoxelDataIN* in, VoxelDataOUT* out) = 0;
    virtual int GetSampleSetCount() = 0;
    virtual void GetSampleSetSize(int set, int* ni, int* nj, int* nk) = 0;
    /// Non-zero when the sample exists.
    virtual int GetSamplePosition(int set, uint64_t index, int i, int j, int k, SDPoint3* position,
                                  SDPoint3* direction) = 0;
};

/// One nested-simulation region of a loaded frame, as a renderer blends with it.
/// Exported; no virtual operations, so its layout is the host's too.
class KVR_API renderNSimBridge {
public:
    float extent[3] = {0.0f, 0.0f, 0.0f};  ///< PMax - PMin + 1e-6 per axis
    int32_t axis = 0;                      ///< 0 x, 1 y, 2 z
    int32_t inverted = 0;
    float PMin[3] = {3.4028235e38f, 3.4028235e38f, 3.4028235e38f};
    float PMax[3] = {-3.4028235e38f, -3.4028235e38f, -3.4028235e38f};

    /// Sets extent from PMin and PMax; the loaders call it after filling a bridge.
    void UpdateExtents();
    /// Blend weight in [0, 1] of a point in the box's space.
    float NSimBlendFactor(SDPoint3 p) const;
};

static_assert(sizeof(renderNSimBridge) == 44, "renderNSimBridge is eleven 32-bit members");

/// One link of an effector list: the host builds the lists, the stages walk them, the
/// end of a simulation frees the links (never the effectors).
struct EffectorListNode {
    EffectorListNode* next = nullptr;
    vfEffector* effector = nullptr;  ///< may be null; not owned
};

/// Number of effector lists, one per modifiable quantity.
constexpr int kEffectorListCount = 31;

/// A control point of a follow curve.
struct KVR_Point {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

/// The argument of one step thread.
struct StepThreadArgs {
    SmokeDynamicsMem* sim = nullptr;   ///< the object being simulated
    SmokeDynamicsMem* base = nullptr;  ///< low-detail base object of an Extra Detail run, or null
    int32_t index = 0;                 ///< thread index, 0 for the calling thread
    int32_t count = 1;                 ///< threads of this step
};

/// The argument of one thread of the per-frame cache processing.
struct ProcessThreadArgs {
    SmokeDynamicsMem* object = nullptr;       ///< work object A (the later input frame)
    SmokeDynamicsMem* current = nullptr;      ///< the object holding the earlier input frame
    SmokeDynamicsMem* destination = nullptr;  ///< work object B (the output frame)
    float fraction = 0.0f;                    ///< f
    float step = 0.0f;                        ///< passed on; nothing computes with it
    int32_t retime = 0;
    int32_t index = 0;
    int32_t count = 1;
};
