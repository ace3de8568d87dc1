// Scene-node doubles for the tests of the source pass, the walks and appliers, the
// effector lists and the step stages: a scripted source (box, sampled or clearing), an
// object with elements, a force field in both forms, a recording effector that accepts
// concurrent calls, and a spline-follow stub.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "core/SmokeDynamicsMem.h"
#include "sources/SceneNodes.h"

namespace scenetest {

/// A source whose every answer comes from the test. Records what the walks ask.
class ScriptedSource : public ApplyBaseKVRSource {
public:
    using Answer = std::function<int(uint64_t index, const VoxelDataIN& in, VoxelDataOUT& out)>;
    struct Sample {
        SDPoint3 position;
        SDPoint3 direction;
        bool exists = true;
    };

    // --- script ---
    int kind = NODE_SOURCE;
    int active = 1;
    int sourceType = kSourceTypeBox;
    int fuelMode = 0, oxygenMode = 0, tempMode = 0, smokeMode = 0, colorMode = 0;
    SDBox simBox;    ///< GetBoundingBoxInKVRSpace
    SDBox worldBox;  ///< GetWorldBoundingBox
    Answer answer;   ///< empty: answers 0
    std::vector<std::vector<Sample>> sampleSets;  ///< each set is ni = size, nj = nk = 1

    // --- records ---
    int updates = 0, begins = 0, ends = 0;
    SDBox beginBox;
    INode* beginNode = nullptr;
    std::vector<uint64_t> indices;
    std::vector<VoxelDataIN> seen;
    SDMatrix3 toWorld;
    bool recordSeen = true;

    int NodeType() override { return kind; }
    int IsSourceActive(int) override { return active; }
    int GetSourceType(int) override { return sourceType; }
    int FuelType() override { return fuelMode; }
    int OxygenType() override { return oxygenMode; }
    int TempType() override { return tempMode; }
    int SmokeType() override { return smokeMode; }
    int ColorType() override { return colorMode; }
    void SimulationStart(int, KVRStatusWindow*, float, float, INode*) override {}
    void SetKavoraToWorldTM(const SDMatrix3& tm) override { toWorld = tm; }
    void SimulationUpdate(int, KVRStatusWindow*, const SDBox&, INode*, INode*) override { ++updates; }
    void SimulationEnd(INode*) override {}
    void GetWorldBoundingBox(int, SDBox& out) override { out = worldBox; }
    void GetBoundingBoxInKVRSpace(int, SDBox& out) override { out = simBox; }
    void BeginApply(INode* node, const SDBox& box, float) override
    {
        ++begins;
        beginBox = box;
        beginNode = node;
    }
    void EndApply() override { ++ends; }
    int ApplySource(int, uint64_t index, const VoxelDataIN* in, VoxelDataOUT* out) override
    {
        if (recordSeen) {
            indices.push_back(index);
            seen.push_back(*in);
        }
        return answer ? answer(index, *in, *out) : 0;
    }
    int GetSampleSetCount() override { return static_cast<int>(sampleSets.size()); }
    void GetSampleSetSize(int set, int* ni, int* nj, int* nk) override
    {
        *ni = static_cast<int>(sampleSets[set].size());
        *nj = 1;
        *nk = 1;
    }
    int GetSamplePosition(int set, uint64_t, int i, int, int, SDPoint3* position, SDPoint3* direction) override
    {
        const Sample& s = sampleSets[set][i];
        *position = s.position;
        *direction = s.direction;
        return s.exists ? 1 : 0;
    }
};

/// An object of elements, each stamping a footprint cube.
class ElementObject : public ApplyBaseKVRObject {
public:
    struct Element {
        SDPoint3 position;
        SDPoint3 velocity;
        SDPoint3 motion;
        uint16_t flags = 0;
        int32_t hasVelocity = 1;
        bool exists = true;
    };
    int active = 1;
    int affectsBounds = 1;
    int footprint = 1;
    uint64_t elementCount = 0;  ///< used when elements is empty (every element at `position`)
    std::vector<Element> elements;
    SDBox worldBox;
    int updates = 0;
    std::atomic<uint64_t> valueCalls{0};

    int NodeType() override { return NODE_OBJECT; }
    int IsActive(int) override { return active; }
    void UpdateObject(int, KVRStatusWindow*, const SDBox&, INode*) override { ++updates; }
    int AffectsGridBounds(int) override { return affectsBounds; }
    void GetWorldBoundingBox(int, SDBox& out) override { out = worldBox; }
    int GetVoxelFootprint(int) override { return footprint; }
    uint64_t GetNumElements() override { return elements.empty() ? elementCount : elements.size(); }
    int GetElementPosition(int, uint64_t e, SDPoint3* position, void*) override
    {
        const Element& el = At(e);
        *position = el.position;
        return el.exists ? 1 : 0;
    }
    void GetVoxelValues(int, uint64_t e, SDPoint3* velocity, SDPoint3* motion, uint16_t* flags,
                        int32_t* hasVelocity) override
    {
        ++valueCalls;
        const Element& el = At(e);
        *velocity = el.velocity;
        *motion = el.motion;
        *flags = el.flags;
        *hasVelocity = el.hasVelocity;
    }

private:
    const Element& At(uint64_t e) const { return elements.empty() ? bulk_ : elements[e]; }
    Element bulk_{};
};

/// A force field: per-position forces from a function, or whole velocity grids.
class ForceFieldDouble : public ApplyForceField {
public:
    bool fillsGrid = false;
    std::function<SDPoint3(const SDPoint3&)> force;
    float fillValue = 0.0f;
    uint64_t fillCells = 0;  ///< cells FillVelocity writes
    int forceCalls = 0, fills = 0;

    int NodeType() override { return NODE_FORCE_FIELD; }
    bool FillsVelocityGrid(int) override { return fillsGrid; }
    SDPoint3 GetForce(int, const SDPoint3& p) override
    {
        ++forceCalls;
        return force ? force(p) : SDPoint3{};
    }
    void FillVelocity(float* vx, float* vy, float* vz) override
    {
        ++fills;
        for (uint64_t i = 0; i < fillCells; ++i) vx[i] = vy[i] = vz[i] = fillValue;
    }
    void EndSimulation() override {}
};

/// An effector that changes a value by a fixed rule and counts its calls; safe for
/// concurrent calls from the step threads.
class RecordingEffector : public vfEffector {
public:
    enum class Rule { Add, Multiply, Set };
    Rule rule = Rule::Add;
    float amount = 0.0f;
    int active = 1;
    std::atomic<int> scalarCalls{0}, colorCalls{0}, vectorCalls{0}, updates{0};
    /// Identity of the last call's record (the last writer wins; for single-thread checks).
    std::atomic<const VoxelDataIN*> lastIn{nullptr};

    float Change(float v) const
    {
        switch (rule) {
        case Rule::Add: return v + amount;
        case Rule::Multiply: return v * amount;
        case Rule::Set: return amount;
        }
        return v;
    }

    int NodeType() override { return NODE_EFFECTOR; }
    int IsActive(int) override { return active; }
    void UpdateEffector(int, KVRStatusWindow*, const SDBox&, INode*, INode*) override { ++updates; }
    void ApplyVector(const VoxelDataIN* in, float* x, float* y, float* z) override
    {
        ++vectorCalls;
        lastIn = in;
        *x = Change(*x);
        *y = Change(*y);
        *z = Change(*z);
    }
    void ApplyColor(const VoxelDataIN* in, float* rgb) override
    {
        ++colorCalls;
        lastIn = in;
        for (int c = 0; c < 3; ++c) rgb[c] = Change(rgb[c]);
    }
    void ApplyScalar(const VoxelDataIN* in, float* value) override
    {
        ++scalarCalls;
        lastIn = in;
        *value = Change(*value);
    }
};

/// A spline-follow node: when active it sets the flag and makes the carry buffer for
/// the object's grid (once; kept while the flag stays set), then runs `prepare`.
class SplineFollowStub : public ApplySplineFollow {
public:
    int active = 1;
    bool setFlag = true;
    std::function<void(SmokeDynamicsMem*)> prepare;
    int updates = 0, prepares = 0;
    uint16_t* lastBuffer = nullptr;

    int NodeType() override { return NODE_SPLINE_FOLLOW; }
    int IsActive(int) override { return active; }
    void UpdateSplineFollow(int, KVRStatusWindow*, const SDBox&, INode*, INode*) override { ++updates; }
    void PrepareSplineFollow(int, SmokeDynamicsMem* object, INode*, uint8_t* flag, uint16_t** buffer) override
    {
        ++prepares;
        if (!setFlag) return;
        *flag = 1;
        if (*buffer == nullptr) *buffer = AllocateSplineFollowBuffer(static_cast<uint64_t>(object->cellCount));
        lastBuffer = *buffer;
        if (prepare) prepare(object);
    }
};

/// Puts nodes into an object's three vectors with identity transforms and null host nodes.
inline void SetNodes(SmokeDynamicsMem& o, std::vector<BaseKVRNode*> list)
{
    o.nodes = list;
    o.nodeTransforms.assign(list.size(), SDMatrix3::Identity);
    o.hostNodes.assign(list.size(), nullptr);
}

}  // namespace scenetest
