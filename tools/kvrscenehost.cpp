// kvrscenehost: a host program built only against the public headers. It makes three
// voxel-flow objects, places a heat source, a force field and a nested-simulation
// bridge in the scene of one of them, runs the source pass (operation 68) through the
// object's interface, finds its nodes again with dynamic_cast, and checks what the
// pass wrote. Prints one summary line; exit code 0 when everything is as expected,
// 1 when something is not, 2 a bad command line.
#include <cmath>
#include <cstdio>
#include <memory>
#include <string_view>

#include "core/Factories.h"
#include "core/NSimBridge.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VoxelFlags.h"
#include "platform/FileSizeSignal.h"
#include "platform/QuotedInput.h"
#include "sources/SceneNodes.h"

namespace {

// Printed alone for a lone --help or -h, and after the error line for any other argument.
const char kUsage[] =
    "Usage: kvrscenehost\n"
    "  Checks that a program built only against the public headers can host the voxel-flow\n"
    "  object: it makes three objects, puts a heat source, a force field and a nested-\n"
    "  simulation bridge into the scene of one, runs the source pass through the object's\n"
    "  interface and checks what the pass wrote. Takes no options; prints one summary line.\n"
    "  Exit codes: 0 everything as expected, 1 something is not, 2 a bad command line.\n";

/// A box of heat in the middle of the container.
class HeatSource : public ApplyBaseKVRSource {
public:
    // A node that is always active, always a box, and sets only temperature while leaving fuel,
    // oxygen, smoke and colour as they are.
    int NodeType() override { return NODE_SOURCE; }
    int IsSourceActive(int) override { return 1; }
    int GetSourceType(int) override { return kSourceTypeBox; }
    int FuelType() override { return CHANNEL_MODE_LEAVE; }
    int OxygenType() override { return CHANNEL_MODE_LEAVE; }
    int TempType() override { return CHANNEL_MODE_SET; }
    int SmokeType() override { return CHANNEL_MODE_LEAVE; }
    int ColorType() override { return CHANNEL_MODE_LEAVE; }
    void SimulationStart(int, KVRStatusWindow*, float, float, INode*) override {}
    void SetKavoraToWorldTM(const SDMatrix3&) override {}
    void SimulationUpdate(int, KVRStatusWindow*, const SDBox&, INode*, INode*) override {}
    void SimulationEnd(INode*) override {}
    // The box runs from (-2, -2, 2) to (2, 2, 6). Its space is taken as the world's, because the
    // simulations' transforms are identity.
    void GetWorldBoundingBox(int, SDBox& out) override { out = SDBox({-2, -2, 2}, {2, 2, 6}); }
    void GetBoundingBoxInKVRSpace(int t, SDBox& out) override { GetWorldBoundingBox(t, out); }
    void BeginApply(INode*, const SDBox&, float) override {}
    void EndApply() override {}
    // Each call writes 500 to the voxel it is asked about. main requires the centre cell to hold
    // exactly 500 afterwards.
    int ApplySource(int, uint64_t, const VoxelDataIN*, VoxelDataOUT* out) override
    {
        out->temperature = 500.0f;
        ++answers;
        return 1;
    }
    int GetSampleSetCount() override { return 0; }
    void GetSampleSetSize(int, int*, int*, int*) override {}
    int GetSamplePosition(int, uint64_t, int, int, int, SDPoint3*, SDPoint3*) override { return 0; }
    // Counts the ApplySource calls. The final check requires exactly 125.
    int answers = 0;
};

/// A uniform upward force.
class Updraft : public ApplyForceField {
public:
    int NodeType() override { return NODE_FORCE_FIELD; }
    bool FillsVelocityGrid(int) override { return false; }
    // The same small upward push at every point. main checks the centre cell's z velocity against
    // 2.0.
    SDPoint3 GetForce(int, const SDPoint3&) override { return {0.0f, 0.0f, 0.001f}; }
    void FillVelocity(float*, float*, float*) override {}
    void EndSimulation() override {}
};

// Frees objects through DeleteSmokeDynamicsMem, the counterpart of the factory that made them.
struct ObjectDeleter {
    void operator()(BaseVoxelFlow* o) const { DeleteSmokeDynamicsMem(o); }
};
using Object = std::unique_ptr<BaseVoxelFlow, ObjectDeleter>;

// Gives null when creation, the 16 x 16 x 16 allocation, or the cast to SmokeDynamicsMem fails.
// main treats any null as exit 1.
Object MakeObject()
{
    Object o(CreateSmokeDynamicsMem());
    if (!o || !o->AllocateSimulationFields(16, 16, 16, 16.0f, 16.0f, 16.0f, 1.0f, false, true, 0)) return nullptr;
    auto* sim = dynamic_cast<SmokeDynamicsMem*>(o.get());
    if (sim == nullptr) return nullptr;
    // One step of 0.5, with identity transforms so that world coordinates are grid coordinates.
    sim->dt = 0.5f;
    sim->stepCount = 1;
    sim->simToWorld = sim->worldToSim = SDMatrix3::Identity;
    return o;
}

}  // namespace

int main(int argc, char** argv)
{
    IgnoreFileSizeSignal();
    // With one argument, --help or -h prints the usage and exits 0. Otherwise the offending word
    // is quoted and the exit is 2: after a help word it is the word that follows (kvrscenehost -h
    // x names 'x'), else the first.
    if (argc > 1) {
        const std::string_view first = argv[1];
        const bool help = first == "--help" || first == "-h";
        if (help && argc == 2) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        std::fprintf(stderr, "kvrscenehost: unexpected argument '%s'\n%s", QuotedInput(argv[help ? 2 : 1]).c_str(),
                     kUsage);
        return 2;
    }
    // The first object hosts the scene; a and b are the two simulations the bridge joins.
    Object object = MakeObject(), a = MakeObject(), b = MakeObject();
    if (!object || !a || !b) {
        std::fprintf(stderr, "kvrscenehost: the objects could not be made\n");
        return 1;
    }
    auto* simA = dynamic_cast<SmokeDynamicsMem*>(a.get());
    auto* simB = dynamic_cast<SmokeDynamicsMem*>(b.get());
    // A and B are made alike, so A's cell count also bounds B's field. Their temperatures, 100 and
    // 300, tell which side the bridged cell took its value from.
    for (int64_t i = 0; i < simA->cellCount; ++i) {
        simA->GetField(FIELD_TEMPERATURE)[i] = 100.0f;
        simB->GetField(FIELD_TEMPERATURE)[i] = 300.0f;
    }

    HeatSource heat;
    Updraft updraft;
    NSimBridge bridge;
    bridge.simulationA = simA;
    bridge.simulationB = simB;
    bridge.worldToA = bridge.worldToB = bridge.velocityRotationA = bridge.velocityRotationB = SDMatrix3::Identity;
    bridge.axis = 2;
    bridge.voxelSize = 1.0f;
    // Only temperature crosses the bridge, inside the box from (4, 4, 10) to (6, 6, 14).
    bridge.channelFlags = CHANNEL_TEMP;
    bridge.box = SDBox({4, 4, 10}, {6, 6, 14});
    bridge.threadCount = 4;
    // The bridge is started before the pass runs.
    bridge.SimulationStart(0, nullptr, 0.0f, 0.0f, nullptr);

    // The transforms and host nodes are sized to the three nodes, one entry each.
    object->nodes = {&heat, &updraft, &bridge};
    object->nodeTransforms.assign(3, SDMatrix3::Identity);
    object->hostNodes.assign(3, nullptr);
    const int result = object->ApplySources(0, nullptr, nullptr);

    int sources = 0, bridges = 0, fields = 0;
    // The check expects two sources (the heat box and the bridge), one bridge and one force field.
    for (BaseKVRNode* node : object->nodes) {
        sources += dynamic_cast<ApplyBaseKVRSource*>(node) != nullptr;
        bridges += dynamic_cast<NSimBridge*>(node) != nullptr;
        fields += dynamic_cast<ApplyForceField*>(node) != nullptr;
    }
    auto* sim = dynamic_cast<SmokeDynamicsMem*>(object.get());
    // Cell (8, 8, 4), with 16 as the row length on the middle axis. z = 4 lies inside the heat
    // box's 2 to 6.
    const int64_t centre = 8 * sim->strideX + 8 * 16 + 4;  // inside the heat box
    const int64_t bridged = 13 * sim->strideX + 13 * 16 + 13;  // inside the bridge box, top layer
    const float heatT = sim->GetField(FIELD_TEMPERATURE)[centre];
    const float bridgeT = sim->GetField(FIELD_TEMPERATURE)[bridged];
    const float lift = sim->GetField(FIELD_VELOCITY_Z)[centre];
    // The pass is expected to mark the bridged cell with VOXEL_NSIM.
    const bool nsim = (sim->GetFieldU16(FIELD_FLAGS)[bridged] & VOXEL_NSIM) != 0;
    // heat, updraft and bridge are destroyed before object, so the object must not keep pointers
    // to them.
    object->nodes.clear();

    // Temperature and lift are compared with tolerances, and the heat value exactly, since the
    // source writes it directly.
    const bool ok = result == 1 && sources == 2 && bridges == 1 && fields == 1 && heatT == 500.0f &&
                    std::fabs(bridgeT - 300.0f) < 1e-3f && nsim && std::fabs(lift - 2.0f) < 1e-4f && heat.answers == 125;
    std::printf("pass %d, sources %d, bridges %d, force fields %d, heat %.1f, bridged %.1f, lift %.4f: %s\n", result,
                sources, bridges, fields, heatT, bridgeT, lift, ok ? "ok" : "unexpected");
    return ok ? 0 : 1;
}
