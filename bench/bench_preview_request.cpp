// A background request of the preview renderer, from the request to its callback,
// against a foreground render of the same scene (a smoke ball on a 24^3 grid, 160 x
// 120). Both start from SetForceRedraw and a data-source Update that reports a change
// (100), so each redraws without rebuilding the texels. Goal: background / foreground at
// most 1.2, plus the thread start and the background surface's resize that every
// request pays.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "core/FieldIds.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VoxelSample.h"
#include "preview/Buffer3D.h"
#include "preview/KvrImage.h"
#include "preview/PWDataSource.h"
#include "preview/PWRenderer.h"
#include "preview/ShadeParamsTable.h"
#include "preview/ShadingTypes.h"
#include "preview/PWUnitBoxScene.h"

namespace {

constexpr int kCells = 24;

SmokeDynamicsMem& Ball()
{
    static SmokeDynamicsMem* grid = [] {
        auto* g = new SmokeDynamicsMem;
        g->AllocateChannelFields(kCells, kCells, kCells, kCells, kCells, kCells, 1.0f, CHANNEL_SMOKE);
        float* smoke = static_cast<float*>(g->fieldData[FIELD_OUT_SMOKE]);
        for (int x = 0; x < kCells; ++x)
            for (int y = 0; y < kCells; ++y)
                for (int z = 0; z < kCells; ++z) {
                    const float dx = x + 0.5f - kCells / 2.0f, dy = y + 0.5f - kCells / 2.0f,
                                dz = z + 0.5f - kCells / 2.0f;
                    smoke[x * g->strideX + y * kCells + z] = dx * dx + dy * dy + dz * dz < 49.0f ? 2.0f : 0.0f;
                }
        return g;
    }();
    return *grid;
}

class BallSource : public GPUPWDataSource {
public:
    BallSource() : GPUPWDataSource(false) {}
    bool SampleDeformed(int32_t, float*, SDPoint3*) override { return true; }
    bool SampleValue(int32_t, float*, SDPoint3*) override { return true; }
    bool MeshesChanged(const PWSceneItems&, int32_t, bool, int32_t*) override { return false; }
    void GetMeshes(const PWSceneItems&, int32_t, bool, PW_MESH**) override {}
    int32_t Update(float, float, uint32_t, bool*) override
    {
        KVRPW_STATE& s = *State();
        if (!s.records) {
            s.sceneItems.assign(1, nullptr);
            s.records = static_cast<PW_VolumeRecord*>(std::calloc(1, sizeof(PW_VolumeRecord)));
            s.records[0].grid = &Ball();
            s.records[0].sampleSelector = SAMPLE_SMOKE;
            for (uint64_t& d : s.gridDimensions) d = kCells;
            for (int i = 0; i < 4; ++i) s.transforms[i] = SDMatrix3::Identity;
            s.PopulateComplexMatrices();
            s.PopulateInverseMatrices();
            ShowUnitBoxAlongZ(s);
            s.setSamplingStep(SDPoint3(kCells, kCells, kCells), 1.0f);
        }
        return 100;
    }
    bool GetShaderParams(KVRBUF3DBase& table, int32_t, bool) override
    {
        const ShadeParams p = PlainSmokeShading(gradient_, curve_);
        return FillShadeParamsTable(reinterpret_cast<float*>(table.data), table.byteSize / sizeof(float), p);
    }
    void BeginUpdate(float) override {}
    void EndUpdate(float) override {}
    void HostSlot9() override {}
    void HostSlot10() override {}

private:
    SDAColor gradient_[1] = {{0.9f, 0.9f, 0.9f, 1.0f}};
    float curve_[1] = {1.0f};
};

PWInfo View()
{
    PWInfo info;
    info.imageWidth = info.surfaceWidth = info.cropRight = 160;
    info.imageHeight = info.surfaceHeight = info.cropBottom = 120;
    return info;
}

struct Done {
    std::mutex lock;
    std::condition_variable cv;
    int count = 0;
    int32_t error = 0;
};

bool Finished(int32_t error, float, const KVRIMG&, const PW_3D_DATA<float, SDColor>&,
              const PW_3D_DATA<unsigned char, SDAColor>&, void* user, void*)
{
    auto* d = static_cast<Done*>(user);
    std::lock_guard<std::mutex> g(d->lock);
    ++d->count;
    d->error = error;
    d->cv.notify_all();
    return true;
}

void BM_Foreground(benchmark::State& st)
{
    std::recursive_mutex caller;
    KVRPW_RENDERER r(nullptr, KVRPW_STATE::AccessorDefault, new BallSource, nullptr, nullptr, nullptr, nullptr,
                     nullptr, &caller);
    const PWInfo view = View();
    KVRIMG image;
    if (r.Render(view, 0.0f, L"", &image) != PWERR_NO_ERROR) {
        st.SkipWithError("the first render failed");
        return;
    }
    for (auto _ : st) {
        r.SetForceRedraw();
        if (r.Render(view, 0.0f, L"", &image) != PWERR_NO_ERROR) {
            st.SkipWithError("render failed");
            return;
        }
    }
}

void BM_Background(benchmark::State& st)
{
    std::recursive_mutex caller;
    KVRPW_RENDERER r(nullptr, KVRPW_STATE::AccessorDefault, nullptr, new BallSource, nullptr, nullptr, nullptr,
                     nullptr, &caller);
    const PWInfo view = View();
    Done done;
    auto request = [&]() -> bool {
        int before;
        {
            std::lock_guard<std::mutex> g(done.lock);
            before = done.count;
        }
        r.SetForceRedraw();
        if (r.RenderBG(view, 0.0f, 0, new BallSource, L"", &Finished, &done, nullptr) != PWERR_NO_ERROR) return false;
        std::unique_lock<std::mutex> g(done.lock);
        done.cv.wait(g, [&] { return done.count > before; });
        return done.error == 0;
    };
    if (!request()) {
        st.SkipWithError("the first request failed");
        return;
    }
    for (auto _ : st)
        if (!request()) {
            st.SkipWithError("request failed");
            return;
        }
}

BENCHMARK(BM_Foreground)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Background)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
