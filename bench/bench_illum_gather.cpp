// The emission gather on a 96^3 scene (voxel size 1, level limit 7, a fixed-seed 5%
// scatter of emitters and one 6^3 cluster) against the brute force: every emitter's
// colour through the same falloff table, at every 4th voxel per axis.
//
// Both run on one thread, so the counters compare time per receiver directly:
// ns_per_receiver of Gather/f (every receiver of the grid) against that of Brute/f
// (the subsampled receivers). Brute/f also reports rel_L1 = sum |gather - brute| /
// sum |brute| over its receivers, the gather's error at falloff f.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "core/ChannelMask.h"
#include "core/FieldIds.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VoxelFlags.h"
#include "preview/ShadingTypes.h"

namespace {

// 96^3 is 884,736 receivers for Gather.
constexpr int kSide = 96;

class FireShader : public IllumShader {
public:
    uint8_t Classify(VoxelSample*) override { return 0; }
    // Fuel at or below zero gives no light. Otherwise the colour is fuel, fuel * 0.5, fuel * 0.25
    // at weight 1, the same ratios Brute gives its emitters.
    void Emit(VoxelSample* s, IllumEmission* e) override
    {
        if (s->fuel <= 0.0f) {
            e->empty = 1;
            return;
        }
        e->color[0] = s->fuel;
        e->color[1] = s->fuel * 0.5f;
        e->color[2] = s->fuel * 0.25f;
        e->emissionWeight = 1.0f;
    }
};

void MakeScene(SmokeDynamicsMem& o, float falloff)
{
    o.AllocateChannelFields(kSide, kSide, kSide, kSide, kSide, kSide, 1.0f, CHANNEL_FIRE | CHANNEL_SMOKE);
    // The fixed seed makes every call build the same scatter, so the gather that Brute runs
    // afterwards sees the same emitters it collected.
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    auto* fire = static_cast<float*>(o.fieldData[FIELD_OUT_FIRE]);
    // About 5% of cells get fire in [0.5, 2.0); the value takes a second draw, so the stream stays
    // the same from run to run.
    for (int64_t i = 0; i < o.cellCount; ++i) fire[i] = u(rng) < 0.05f ? 0.5f + 1.5f * u(rng) : 0.0f;
    // c0 = 32: the cluster fills cells 32 to 37 on each axis with 3.0 and overwrites any scattered
    // values there.
    const int c0 = kSide / 3;
    for (int x = c0; x < c0 + 6; ++x)
        for (int y = c0; y < c0 + 6; ++y)
            for (int z = c0; z < c0 + 6; ++z) fire[(int64_t{x} * kSide + y) * kSide + z] = 3.0f;
    FireShader shader;
    o.BeginIllumMap(&shader, nullptr);
    o.illumGatherOn = true;
    o.illumEmissionGain = 1.0f;
    o.illumFalloff = falloff;
    o.illumLevelLimit = 7;
    // One gather thread, to match the single-threaded brute force.
    o.illumGatherThreads = 1;
}

/// The gathered light alone (the map starts black).
std::vector<SDColor> GatherOnce(float falloff, double* seconds)
{
    // Each call makes a fresh object, so the map starts black and the scene setup stays outside
    // the timed span.
    SmokeDynamicsMem o;
    MakeScene(o, falloff);
    FireShader shader;
    const auto t0 = std::chrono::steady_clock::now();
    o.RunIllumGather(&shader);
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::vector<SDColor> out(static_cast<size_t>(o.cellCount));
    for (size_t i = 0; i < out.size(); ++i) out[i] = SDColor(o.illumRed[i], o.illumGreen[i], o.illumBlue[i]);
    return out;
}

void Gather(benchmark::State& state)
{
    const float falloff = static_cast<float>(state.range(0));
    double total = 0;
    for (auto _ : state) {
        double s = 0;
        benchmark::DoNotOptimize(GatherOnce(falloff, &s));
        state.SetIterationTime(s);
        total += s;
    }
    const double receivers = static_cast<double>(kSide) * kSide * kSide;
    // For example, 0.5 s over 2 iterations gives 0.5e9 / (884,736 * 2), about 283 ns per receiver.
    state.counters["ns_per_receiver"] = total * 1e9 / (receivers * static_cast<double>(state.iterations()));
}
BENCHMARK(Gather)->Arg(1)->Arg(20)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

void Brute(benchmark::State& state)
{
    const float falloff = static_cast<float>(state.range(0));
    SmokeDynamicsMem o;
    MakeScene(o, falloff);
    const auto* fire = static_cast<const float*>(o.fieldData[FIELD_OUT_FIRE]);
    struct Emitter {
        SDPoint3 p;
        SDColor c;
    };
    std::vector<Emitter> emitters;
    for (int x = 0; x < kSide; ++x)
        for (int y = 0; y < kSide; ++y)
            for (int z = 0; z < kSide; ++z) {
                const float f = fire[(int64_t{x} * kSide + y) * kSide + z];
                if (f > 0.0f) emitters.push_back({SDPoint3(x, y, z), SDColor(f, f * 0.5f, f * 0.25f)});
            }
    // The gather's table: 30 entries per voxel of distance.
    std::vector<float> table(static_cast<size_t>(kSide * (30 * 1.8)));
    for (size_t i = 0; i < table.size(); ++i)
        table[i] = 0.01f * std::exp(static_cast<float>(i) / 30.0f * falloff * -0.01f);

    std::vector<SDColor> brute;
    double seconds = 0;
    for (auto _ : state) {
        brute.clear();
        const auto t0 = std::chrono::steady_clock::now();
        // Every 4th voxel per axis gives 24^3 = 13,824 receivers, pushed in the x, y, z order that
        // k follows below.
        for (int x = 0; x < kSide; x += 4)
            for (int y = 0; y < kSide; y += 4)
                for (int z = 0; z < kSide; z += 4) {
                    const SDPoint3 r(x, y, z);
                    SDColor sum;
                    for (const Emitter& e : emitters) {
                        const SDPoint3 d = r - e.p;
                        // The distance times 30 is truncated to an index; anything past the end
                        // uses the last entry.
                        const size_t i = std::min(static_cast<size_t>(std::sqrt(d.LengthSquared()) * 30.0f),
                                                  table.size() - 1);
                        sum += e.c * table[i];
                    }
                    brute.push_back(sum);
                }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        seconds += s;
    }
    const double receivers = static_cast<double>(brute.size());
    state.counters["ns_per_receiver"] = seconds * 1e9 / (receivers * static_cast<double>(state.iterations()));
    state.counters["emitters"] = static_cast<double>(emitters.size());

    double unused = 0;
    // An untimed gather with the same seed and falloff supplies the values to compare.
    const std::vector<SDColor> gathered = GatherOnce(falloff, &unused);
    double diff = 0, sum = 0;
    size_t k = 0;
    for (int x = 0; x < kSide; x += 4)
        for (int y = 0; y < kSide; y += 4)
            for (int z = 0; z < kSide; z += 4, ++k) {
                // The gathered result covers the whole grid, so its index is computed from the
                // full-grid layout, while brute is read in the order it was filled.
                const SDColor& g = gathered[static_cast<size_t>((int64_t{x} * kSide + y) * kSide + z)];
                const SDColor& b = brute[k];
                diff += std::fabs(g.r - b.r) + std::fabs(g.g - b.g) + std::fabs(g.b - b.b);
                sum += std::fabs(b.r) + std::fabs(b.g) + std::fabs(b.b);
            }
    state.counters["rel_L1"] = diff / sum;
}
BENCHMARK(Brute)->Arg(1)->Arg(20)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
