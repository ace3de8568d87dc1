// A background request of the preview renderer, from the request to its callback,
// against a foreground render of the same scene (a smoke ball on a 24^3 grid, 160 x
// 120). Both start from SetForceRedraw and a data-source Update that reports a change
// (100): the parameter table is uploaded again and the image redrawn. Goal: background
// / foreground at most 1.2, plus the thread start and the background surface's resize.
//
// The interleaved benchmark also runs at 640 x 360, the size of kvrpreview's movies.
//
// The foreground does more work: its GL upload forgets the texture resolution, so
// each foreground preparation builds the texels again, while a request starts from the
// background state, which keeps it. texels_ms is that preparation on its own, start_ms
// the start of a thread (to its first instruction) in the same loop, and
// ratio_same_work = (bg_ms - start_ms) / (fg_ms - texels_ms) the goal's comparison:
// a request less its thread start against a foreground render less its texels. Being
// made of differences of medians it is the noisiest of the numbers.
//
// BM_RequestAgainstForeground interleaves the two kinds in one renderer, so that the
// load of a shared machine falls on both alike, and reports medians (a busy machine's
// tails would otherwise decide the means): fg_ms, bg_ms and ratio = bg_ms / fg_ms.
// BM_ThreadStart is what every request pays to start its thread (start to first
// instruction, start_ms, and the whole start and join); BM_SurfaceResize a real
// resize of an off-screen surface and a clear of it (a request pays the resize only
// when the view's size changed), BM_SurfaceSameSize the same clear after the check
// that a request of an unchanged view pays. BM_ParamsTexture is the parameter table's
// fill and upload that every render of a change pays, of both kinds.

#include <benchmark/benchmark.h>

#include <GL/glew.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "core/FieldIds.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VoxelSample.h"
#include "gl/GLContext.h"
#include "preview/Buffer3D.h"
#include "preview/KvrImage.h"
#include "preview/PWDataSource.h"
#include "preview/PWRenderState.h"
#include "preview/PWRenderer.h"
#include "preview/PWVolume.h"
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

PWInfo View(int width = 160, int height = 120)
{
    PWInfo info;
    info.imageWidth = info.surfaceWidth = info.cropRight = width;
    info.imageHeight = info.surfaceHeight = info.cropBottom = height;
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

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v)
{
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

/// Sends one background request and waits for its callback; false when it failed.
bool AwaitRequest(KVRPW_RENDERER& r, const PWInfo& view, Done& done)
{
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
    if (!AwaitRequest(r, view, done)) {
        st.SkipWithError("the first request failed");
        return;
    }
    for (auto _ : st)
        if (!AwaitRequest(r, view, done)) {
            st.SkipWithError("request failed");
            return;
        }
}

void BM_RequestAgainstForeground(benchmark::State& st)
{
    std::recursive_mutex caller;
    KVRPW_RENDERER r(nullptr, KVRPW_STATE::AccessorDefault, new BallSource, new BallSource, nullptr, nullptr,
                     nullptr, nullptr, &caller);
    const PWInfo view = View(static_cast<int>(st.range(0)), static_cast<int>(st.range(1)));
    KVRIMG image;
    Done done;
    if (r.Render(view, 0.0f, L"", &image) != PWERR_NO_ERROR || !AwaitRequest(r, view, done)) {
        st.SkipWithError("the first renders failed");
        return;
    }
    // What a foreground preparation rebuilds: the texels of a state whose resolution
    // was forgotten (the probe ran before the loop).
    PW_RENDER_STATE prepared(KVRPW_STATE::AccessorDefault, new BallSource);
    uint32_t first = PW_CHANGE_REDRAW;
    if (PWPrepareRender(view, 0.0f, prepared, &first) != PWERR_NO_ERROR) {
        st.SkipWithError("the first preparation failed");
        return;
    }
    std::vector<double> fg, bg, texels, start;
    for (auto _ : st) {
        const Clock::time_point t0 = Clock::now();
        r.SetForceRedraw();
        if (r.Render(view, 0.0f, L"", &image) != PWERR_NO_ERROR) {
            st.SkipWithError("render failed");
            return;
        }
        const Clock::time_point t1 = Clock::now();
        if (!AwaitRequest(r, view, done)) {
            st.SkipWithError("request failed");
            return;
        }
        const Clock::time_point t2 = Clock::now();
        prepared.sceneData.FreeBuffers(false);
        uint32_t flags = PW_CHANGE_REDRAW;
        if (PWPrepareRender(view, 0.0f, prepared, &flags) != PWERR_NO_ERROR || !prepared.rebuild) {
            st.SkipWithError("the texels were not prepared");
            return;
        }
        const Clock::time_point t3 = Clock::now();
        Clock::time_point running;
        std::thread([&running] { running = Clock::now(); }).join();
        fg.push_back(Milliseconds(t1 - t0));
        bg.push_back(Milliseconds(t2 - t1));
        texels.push_back(Milliseconds(t3 - t2));
        start.push_back(Milliseconds(running - t3));
    }
    const double f = Median(fg), b = Median(bg), t = Median(texels), s = Median(start);
    st.counters["fg_ms"] = f;
    st.counters["bg_ms"] = b;
    st.counters["ratio"] = f > 0.0 ? b / f : 0.0;
    st.counters["texels_ms"] = t;
    st.counters["start_ms"] = s;
    st.counters["ratio_same_work"] = f > t ? (b - s) / (f - t) : 0.0;
}

void BM_ThreadStart(benchmark::State& st)
{
    std::vector<double> start;
    for (auto _ : st) {
        Clock::time_point running;
        const Clock::time_point t0 = Clock::now();
        std::thread t([&running] { running = Clock::now(); });
        t.join();
        start.push_back(Milliseconds(running - t0));
    }
    st.counters["start_ms"] = Median(start);
}

/// A context of the view's size on the benchmark's own thread.
PW_GLCONTEXT* SurfaceContext(benchmark::State& st)
{
    auto* c = new PW_GLCONTEXT;
    if (c->Create(160, 120) != 0) {
        st.SkipWithError("no context");
        delete c;
        return nullptr;
    }
    return c;
}

/// A surface's buffers are made when first drawn into: a clear and a finish count them.
void Touch()
{
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    glFinish();
}

void BM_SurfaceResize(benchmark::State& st)
{
    PW_GLCONTEXT* c = SurfaceContext(st);
    if (!c) return;
    int width = 160;
    for (auto _ : st) {
        width = width == 160 ? 161 : 160;
        if (c->Resize(width, 120) != 0) {
            st.SkipWithError("resize failed");
            break;
        }
        Touch();
    }
    delete c;
}

void BM_SurfaceSameSize(benchmark::State& st)
{
    PW_GLCONTEXT* c = SurfaceContext(st);
    if (!c) return;
    for (auto _ : st) {
        if (c->Resize(160, 120) != 0) {
            st.SkipWithError("resize failed");
            break;
        }
        Touch();
    }
    delete c;
}

/// The upload of the host's parameter table that every render of a change pays, on
/// the benchmark's own thread: the source's fill, the upload and a finish.
void BM_ParamsTexture(benchmark::State& st)
{
    PW_GLCONTEXT* c = SurfaceContext(st);
    if (!c) return;
    {
        PW_RENDER_STATE state(KVRPW_STATE::AccessorDefault, new BallSource);
        PW_VOLUME volume;
        for (auto _ : st) {
            if (volume.UpdateParamsTexture(state) != PWERR_NO_ERROR) {
                st.SkipWithError("upload failed");
                break;
            }
            glFinish();
        }
        volume.Release(true);
    }
    delete c;
}

BENCHMARK(BM_Foreground)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Background)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RequestAgainstForeground)
    ->Args({160, 120})
    ->Args({640, 360})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);
BENCHMARK(BM_ThreadStart)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SurfaceResize)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SurfaceSameSize)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ParamsTexture)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
