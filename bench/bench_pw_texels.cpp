// The preview's texel build of a 256^3 object with one record and no host sampling,
// against a plain loop calling SampleAtGrid at the same points on one thread (the
// baseline: what the build costs beyond the sampling itself). The team runs on 1 and
// on N = min(processors, 8) threads; the run prints N. Ratios: Texels/1 over
// PlainLoop (the overhead, wanted at most 1.3), Texels/1 over Texels/N (the speed-up,
// wanted at least 0.75 N).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/ChannelMask.h"
#include "core/FieldIds.h"
#include "core/SmokeDynamicsMem.h"
#include "platform/Processors.h"
#include "preview/PWRenderState.h"
#include "preview/PWSceneData.h"

namespace {

// 256^3 is 16,777,216 cells. The texel buffer holds four uint16 values per cell: 67,108,864
// values, or 128 MiB.
constexpr int kSide = 256;

// Every hook succeeds or reports no change without sampling anything, so the build's cost is only
// its own work on the grid.
class NoHost : public GPUPWDataSource {
public:
    NoHost() : GPUPWDataSource(false) {}
    bool SampleDeformed(int32_t, float*, SDPoint3*) override { return true; }
    bool SampleValue(int32_t, float*, SDPoint3*) override { return true; }
    bool MeshesChanged(const PWSceneItems&, int32_t, bool, int32_t*) override { return false; }
    void GetMeshes(const PWSceneItems&, int32_t, bool, PW_MESH**) override {}
    int32_t Update(float, float, uint32_t, bool*) override { return 0; }
    bool GetShaderParams(KVRBUF3DBase&, int32_t, bool) override { return true; }
    void BeginUpdate(float) override {}
    void EndUpdate(float) override {}
    void HostSlot9() override {}
    void HostSlot10() override {}
};

struct Scene {
    SmokeDynamicsMem grid;
    KVRPW_STATE state{KVRPW_STATE::AccessorDefault, new NoHost};
    std::vector<uint16_t> texels;

    Scene()
    {
        // Fire is allocated as well, but only smoke is filled and sampled.
        grid.AllocateChannelFields(kSide, kSide, kSide, kSide, kSide, kSide, 1.0f, CHANNEL_SMOKE | CHANNEL_FIRE);
        auto* smoke = static_cast<float*>(grid.fieldData[FIELD_OUT_SMOKE]);
        // Repeats every 97 cells over 0 to 0.96, so neighbouring cells differ. For example, i =
        // 100 gives 3 × 0.01 = 0.03.
        for (int64_t i = 0; i < int64_t{kSide} * kSide * kSide; ++i) smoke[i] = static_cast<float>(i % 97) * 0.01f;
        state.sceneItems.assign(1, nullptr);
        state.records = static_cast<PW_VolumeRecord*>(std::calloc(1, sizeof(PW_VolumeRecord)));
        state.records[0].grid = &grid;
        state.records[0].sampleSelector = SAMPLE_SMOKE;
        for (uint64_t& d : state.gridDimensions) d = kSide;
        for (int i = 0; i < 4; ++i) state.transforms[i] = SDMatrix3::Identity;
        state.PopulateComplexMatrices();
        state.PopulateInverseMatrices();
        // Four texels per cell, matching the job's 256^3 resolution.
        texels.resize(size_t{4} * kSide * kSide * kSide);
    }
};

Scene& TheScene()
{
    // Built once on first use, outside any timed loop, and shared by both benchmarks.
    static Scene scene;
    return scene;
}

// Capped at 8: 16 processors give 8, and 4 give 4.
int TeamSize() { return std::min(ProcessorCount(), 8); }

void PlainLoop(benchmark::State& st)
{
    Scene& s = TheScene();
    float sink = 0.0f;
    for (auto _ : st) {
        VoxelSample sample{};
        for (int z = 0; z < kSide; ++z)
            for (int y = 0; y < kSide; ++y)
                for (int x = 0; x < kSide; ++x) {
                    // Reset at every point, so no value from the previous sample carries over.
                    InitVoxelSample(&sample);
                    const SDPoint3 p(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f,
                                     static_cast<float>(z) + 0.5f);
                    // Only samples reported as valid are summed. The sink is kept through
                    // DoNotOptimize, so the loop cannot be dropped.
                    if (s.grid.SampleAtGrid(p, SAMPLE_SMOKE, &sample)) sink += sample.smoke;
                }
        benchmark::DoNotOptimize(sink);
    }
    st.SetItemsProcessed(st.iterations() * int64_t{kSide} * kSide * kSide);
}

void Texels(benchmark::State& st)
{
    Scene& s = TheScene();
    // Argument 0 selects the team size, so the two runs are /1 and /N.
    const int threads = st.range(0) == 0 ? TeamSize() : static_cast<int>(st.range(0));
    PWTexelJob job;
    job.state = &s.state;
    job.resolution[0] = job.resolution[1] = job.resolution[2] = kSide;
    job.value = s.texels.data();
    // The result is kept from elimination but not checked.
    for (auto _ : st) benchmark::DoNotOptimize(PWBuildTexels(job, threads));
    st.counters["threads"] = threads;
    st.SetItemsProcessed(st.iterations() * int64_t{kSide} * kSide * kSide);
}

}  // namespace

BENCHMARK(PlainLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
// Real time is used because the team's threads do work that the calling thread's CPU time would
// not count.
BENCHMARK(Texels)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    std::printf("N = %d\n", TeamSize());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
