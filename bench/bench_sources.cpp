// The source walks, the object applier and the bridge fill against plain loops in the
// same run.
//
// Walks: a 128^3 box of a constant add-mode source, 10^6 samples of a sampled source (one
// per cell, in memory order) and an object of 10^6 one-cell elements, each against a loop that reads every array the
// walk describes a voxel from, calls the same source double once per voxel and adds its
// answer (BM_WalkBaseline/<cells>). Ratio = baseline time / walk time per item.
//
// Bridge: filling a 128^3 bridge grid between two 256^3 objects on 1 and 8 threads
// (Arg = threads) against two nearest-voxel reads and the blend on one thread.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "core/NSimBridge.h"
#include "core/SmokeDynamicsMem.h"
#include "sources/SceneNodes.h"

namespace {

/// A source that answers every voxel with the same heat and smoke, in add mode.
class ConstantSource : public ApplyBaseKVRSource {
public:
    SDBox box;
    std::vector<SDPoint3> samples;
    int NodeType() override { return NODE_SOURCE; }
    int IsSourceActive(int) override { return 1; }
    int GetSourceType(int) override { return samples.empty() ? kSourceTypeBox : 0; }
    int FuelType() override { return 0; }
    int OxygenType() override { return 0; }
    int TempType() override { return 1; }
    int SmokeType() override { return 1; }
    int ColorType() override { return 0; }
    void SimulationStart(int, KVRStatusWindow*, float, float, INode*) override {}
    void SetKavoraToWorldTM(const SDMatrix3&) override {}
    void SimulationUpdate(int, KVRStatusWindow*, const SDBox&, INode*, INode*) override {}
    void SimulationEnd(INode*) override {}
    void GetWorldBoundingBox(int, SDBox& out) override { out = box; }
    void GetBoundingBoxInKVRSpace(int, SDBox& out) override { out = box; }
    void BeginApply(INode*, const SDBox&, float) override {}
    void EndApply() override {}
    int ApplySource(int, uint64_t, const VoxelDataIN* in, VoxelDataOUT* out) override
    {
        out->temperature = 1.0f + in->smoke * 0.0f;
        out->smoke = 0.5f;
        return 1;
    }
    int GetSampleSetCount() override { return samples.empty() ? 0 : 1; }
    void GetSampleSetSize(int, int* ni, int* nj, int* nk) override
    {
        *ni = static_cast<int>(samples.size());
        *nj = *nk = 1;
    }
    int GetSamplePosition(int, uint64_t, int i, int, int, SDPoint3* p, SDPoint3* d) override
    {
        *p = samples[static_cast<size_t>(i)];
        *d = {};
        return 1;
    }
};

/// An object whose elements sit one per cell along the grid.
class CellObject : public ApplyBaseKVRObject {
public:
    std::vector<SDPoint3> positions;
    int NodeType() override { return NODE_OBJECT; }
    int IsActive(int) override { return 1; }
    void UpdateObject(int, KVRStatusWindow*, const SDBox&, INode*) override {}
    int AffectsGridBounds(int) override { return 0; }
    void GetWorldBoundingBox(int, SDBox&) override {}
    int GetVoxelFootprint(int) override { return 1; }
    uint64_t GetNumElements() override { return positions.size(); }
    int GetElementPosition(int, uint64_t e, SDPoint3* p, void*) override
    {
        *p = positions[e];
        return 1;
    }
    void GetVoxelValues(int, uint64_t, SDPoint3* v, SDPoint3*, uint16_t* flags, int32_t* has) override
    {
        *v = {0, 0, 1};
        *flags = 0;
        *has = 1;
    }
};

std::unique_ptr<SmokeDynamicsMem> MakeObject(int n)
{
    auto o = std::make_unique<SmokeDynamicsMem>();
    o->AllocateSimulationFields(n, n, n, float(n), float(n), float(n), 1.0f, false, true, 0);
    for (FieldId id : {FIELD_SMOKE, FIELD_FUEL, FIELD_OXYGEN, FIELD_COLOR_R, FIELD_COLOR_G, FIELD_COLOR_B})
        o->AllocateField(id);
    o->dt = 0.04f;
    o->stepCount = 1;
    o->simToWorld = o->worldToSim = SDMatrix3::Identity;
    return o;
}

SmokeDynamicsMem& Grid128()
{
    static std::unique_ptr<SmokeDynamicsMem> o = MakeObject(128);
    return *o;
}

/// The baseline of every walk: describe `cells` cells (in memory order, wrapping) from
/// every array, ask the source, add its answer.
void BM_WalkBaseline(benchmark::State& state)
{
    SmokeDynamicsMem& o = Grid128();
    ConstantSource src;
    ApplyBaseKVRSource* s = &src;
    benchmark::DoNotOptimize(s);  // a call through the table, as the walks make it
    const int64_t cells = state.range(0);
    float* fuel = o.GetField(FIELD_FUEL);
    float* oxygen = o.GetField(FIELD_OXYGEN);
    float* smoke = o.GetField(FIELD_SMOKE);
    float* temp = o.GetField(FIELD_TEMPERATURE);
    uint16_t* c[3] = {o.GetFieldU16(FIELD_COLOR_R), o.GetFieldU16(FIELD_COLOR_G), o.GetFieldU16(FIELD_COLOR_B)};
    uint16_t* flags = o.GetFieldU16(FIELD_FLAGS);
    float* v[3] = {o.GetField(FIELD_VELOCITY_X), o.GetField(FIELD_VELOCITY_Y), o.GetField(FIELD_VELOCITY_Z)};
    VoxelDataIN in{};
    VoxelDataOUT out{};
    for (auto _ : state) {
        for (int64_t k = 0; k < cells; ++k) {
            const int64_t i = k % o.cellCount;
            in.fuel = fuel[i];
            in.oxygen = oxygen[i];
            in.smoke = smoke[i];
            in.temperature = temp[i];
            for (int n = 0; n < 3; ++n) in.color[n] = c[n][i] * (1.0f / 65535.0f);
            in.flags = flags[i];
            in.velocity = {v[0][i], v[1][i], v[2][i]};
            in.position = {float(k), 0, 0};
            if (s->ApplySource(0, uint64_t(k), &in, &out)) {
                temp[i] += out.temperature * o.dt;
                smoke[i] += out.smoke * o.dt;
            }
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * cells);
}
BENCHMARK(BM_WalkBaseline)->Arg(128 * 128 * 128)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_BoxWalk128(benchmark::State& state)
{
    SmokeDynamicsMem& o = Grid128();
    ConstantSource src;
    src.box = SDBox({-63.9f, -63.9f, 0.1f}, {63.9f, 63.9f, 127.9f});
    for (auto _ : state) o.ApplyBoxSource(&src, nullptr, SDMatrix3::Identity, 0, 0);
    state.SetItemsProcessed(state.iterations() * 128 * 128 * 128);
}
BENCHMARK(BM_BoxWalk128)->Unit(benchmark::kMillisecond);

void BM_SampledWalk1M(benchmark::State& state)
{
    SmokeDynamicsMem& o = Grid128();
    ConstantSource src;
    // A surface's samples come in the order of its cells: one sample per cell, jittered
    // inside it, in memory order (the baseline's order).
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> jitter(0.05f, 0.95f);
    src.samples.resize(1000000);
    for (int k = 0; k < 1000000; ++k) {
        const int x = k / (128 * 128), y = k / 128 % 128, zz = k % 128;
        src.samples[size_t(k)] = {x - 64 + jitter(rng), y - 64 + jitter(rng), zz + jitter(rng)};
    }
    for (auto _ : state) o.ApplySampledSource(&src, SDMatrix3::Identity, 0, 0);
    state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_SampledWalk1M)->Unit(benchmark::kMillisecond);

void BM_ApplyObject1M(benchmark::State& state)
{
    SmokeDynamicsMem& o = Grid128();
    CellObject obj;
    obj.positions.reserve(1000000);
    for (int k = 0; k < 1000000; ++k) {
        const int x = k / (128 * 128) % 128, y = k / 128 % 128, zz = k % 128;
        obj.positions.push_back({x - 63.5f, y - 63.5f, zz + 0.5f});
    }
    for (auto _ : state) o.ApplyObject(&obj, 0);
    state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_ApplyObject1M)->Unit(benchmark::kMillisecond);

// ---- Bridge fill ----------------------------------------------------------------------

struct BridgeScene {
    std::unique_ptr<SmokeDynamicsMem> a = MakeObject(256), b = MakeObject(256);
    BridgeScene()
    {
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        for (SmokeDynamicsMem* o : {a.get(), b.get()})
            for (FieldId id : {FIELD_SMOKE, FIELD_TEMPERATURE, FIELD_FUEL, FIELD_VELOCITY_X})
                for (int64_t i = 0; i < o->cellCount; ++i) o->GetField(id)[i] = u(rng);
    }
};

BridgeScene& Bridges()
{
    static BridgeScene s;
    return s;
}

void Configure(NSimBridge& br, BridgeScene& s, int threads)
{
    br.simulationA = s.a.get();
    br.simulationB = s.b.get();
    br.worldToA = br.worldToB = br.velocityRotationA = br.velocityRotationB = SDMatrix3::Identity;
    br.axis = 0;
    br.voxelSize = 1.0f;
    br.channelFlags = 0xAE;
    br.box = SDBox({-64, -64, 64}, {64, 64, 192});
    br.threadCount = threads;
    br.SimulationStart(0, nullptr, 0, 0, nullptr);
}

void BM_BridgeFill128(benchmark::State& state)
{
    BridgeScene& s = Bridges();
    NSimBridge br;
    Configure(br, s, static_cast<int>(state.range(0)));
    int t = 0;
    for (auto _ : state) br.SimulationUpdate(++t, nullptr, SDBox(), nullptr, nullptr);
    state.SetItemsProcessed(state.iterations() * 128 * 128 * 128);
}
BENCHMARK(BM_BridgeFill128)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

/// Two nearest-voxel reads of every channel the bridge keeps, and the blend.
void BM_BridgeBaseline(benchmark::State& state)
{
    BridgeScene& s = Bridges();
    NSimBridge br;
    Configure(br, s, 1);
    SmokeDynamicsMem& A = *s.a;
    SmokeDynamicsMem& B = *s.b;
    const float* fa[4] = {A.GetField(FIELD_FUEL), A.GetField(FIELD_SMOKE), A.GetField(FIELD_TEMPERATURE), nullptr};
    const float* fb[4] = {B.GetField(FIELD_FUEL), B.GetField(FIELD_SMOKE), B.GetField(FIELD_TEMPERATURE), nullptr};
    const float* va[3] = {A.GetField(FIELD_VELOCITY_X), A.GetField(FIELD_VELOCITY_Y), A.GetField(FIELD_VELOCITY_Z)};
    const float* vb[3] = {B.GetField(FIELD_VELOCITY_X), B.GetField(FIELD_VELOCITY_Y), B.GetField(FIELD_VELOCITY_Z)};
    const uint16_t* ca[3] = {A.GetFieldU16(FIELD_COLOR_R), A.GetFieldU16(FIELD_COLOR_G), A.GetFieldU16(FIELD_COLOR_B)};
    const uint16_t* cb[3] = {B.GetFieldU16(FIELD_COLOR_R), B.GetFieldU16(FIELD_COLOR_G), B.GetFieldU16(FIELD_COLOR_B)};
    float* out[3] = {br.fuel, br.smoke, br.temperature};
    for (auto _ : state) {
        for (int x = 0; x < 128; ++x)
            for (int y = 0; y < 128; ++y)
                for (int z = 0; z < 128; ++z) {
                    const int64_t i = x * br.xStride + y * 128 + z;
                    // Nearest voxel of the cell centre in each object (both 256^3, voxel 1).
                    const float px = -64 + x + 0.5f + 128.0f, py = -64 + y + 0.5f + 128.0f, pz = 64 + z + 0.5f;
                    const int64_t j = int64_t(px) * A.strideX + int64_t(py) * 256 + int64_t(pz);
                    const float t = x / 127.0f, w = 1.0f - t;
                    for (int k = 0; k < 3; ++k) out[k][i] = w * fa[k][j] + t * fb[k][j];
                    for (int k = 0; k < 3; ++k) br.velocity[k][i] = w * va[k][j] + t * vb[k][j];
                    for (int k = 0; k < 3; ++k)
                        br.color[k][i] = static_cast<uint16_t>(w * ca[k][j] + t * cb[k][j]);
                }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 128 * 128 * 128);
}
BENCHMARK(BM_BridgeBaseline)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
