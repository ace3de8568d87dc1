// The grid ray marcher on llvmpipe against the tests' CPU reference marcher: a 512 x
// 512 view of a 128^3 smoke sphere, orthographic along z so every ray crosses the box
// in 300 samples, no lights. Texture uploads happen once before timing; each GL run
// ends with glFinish. Both sides use min(processors, 8) threads (LP_NUM_THREADS for
// llvmpipe). A second GL view puts the box on a quarter of the screen with the same
// chord per ray: the stencil pass must keep the march off the other pixels.
//
// Goals: GL full view at least 1.5x faster than the CPU reference; quarter coverage at
// least 2.5x faster than the full view.

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gl/GLContext.h"
#include "tests/gl/GridTestSupport.h"

namespace {

constexpr int kSize = 512;
constexpr int kVoxels = 128;
constexpr int kSamples = 300;

int Threads()
{
    const unsigned n = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(n == 0 ? 1u : n, 1u, 8u));
}

/// Orthographic along -z; the box covers the whole view (scale 2) or its middle
/// quarter (scale 1). z_ndc = 0.5 - z either way, so every chord through the box is 1.
GridCamera Ortho(float scale)
{
    GridCamera c;
    const float p[16] = {scale, 0, 0, 0, 0, scale, 0, 0, 0, 0, -1, 0, -scale / 2, -scale / 2, 0.5f, 1};
    std::memcpy(c.P, p, sizeof p);
    return c;
}

struct Fixture {
    PW_GLCONTEXT context;
    ShadeParams params;
    std::vector<SDAColor> gradient{{0.7f, 0.6f, 0.5f, 1}, {0.5f, 0.5f, 0.6f, 1}};
    std::vector<float> curve{1.0f, 0.7f};
    ReferenceVolume volume;
    std::unique_ptr<GridTextures> textures;
    std::unique_ptr<ZQGLGrid> grid;
    bool ready = false;
};

Fixture& Get()
{
    static Fixture f;
    static bool tried = false;
    if (tried) return f;
    tried = true;
    if (f.context.Create(kSize, kSize) != 0) return f;
    ShadeParams& p = f.params;
    p.smokeOn = 1;
    p.smokeOpacity = 1.5f;
    p.smokeExtinction = 1.0f;
    p.smokeMin = 0.01f;
    p.smokeMax = 2.0f;
    p.smokeGradient = f.gradient.data();
    p.smokeGradientCount = 2;
    p.smokeOpacityCurve = f.curve.data();
    p.smokeOpacityCount = 2;
    ReferenceVolume& v = f.volume;
    v.nx = v.ny = v.nz = kVoxels;
    v.texels.resize(static_cast<size_t>(kVoxels) * kVoxels * kVoxels);
    for (int z = 0; z < kVoxels; ++z)
        for (int y = 0; y < kVoxels; ++y)
            for (int x = 0; x < kVoxels; ++x) {
                const float px = (x + 0.5f) / kVoxels - 0.5f, py = (y + 0.5f) / kVoxels - 0.5f,
                            pz = (z + 0.5f) / kVoxels - 0.5f;
                const float r = std::sqrt(px * px + py * py + pz * pz);
                v.texels[(static_cast<size_t>(z) * kVoxels + y) * kVoxels + x] =
                    ZQGLMakeVolumeTexel(2.0f * std::max(0.0f, 1.0f - r / 0.48f), 0.0f, 1.0f, 0);
            }
    f.textures = std::make_unique<GridTextures>();
    f.textures->Upload(v, p);
    ZQGLError err;
    f.grid = std::make_unique<ZQGLGrid>(&err);
    f.ready = err.code == 0;
    return f;
}

double RunGL(Fixture& f, float scale)
{
    SetGrid(*f.grid, Ortho(scale), *f.textures, 1.0f / kSamples, 2.0f / kSamples, 1.0f, false, true);
    const auto start = std::chrono::steady_clock::now();
    ZQGLError err;
    RenderGrid(*f.grid, kSize, kSize, false, &err);  // ends with glFinish
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double RunCPU(Fixture& f)
{
    SetGrid(*f.grid, Ortho(2.0f), *f.textures, 1.0f / kSamples, 2.0f / kSamples, 1.0f, false, true);
    const ReferenceView view = ViewOf(*f.grid, kSize, kSize);
    const auto start = std::chrono::steady_clock::now();
    std::vector<float> image = ReferenceMarch(f.volume, f.params, view, Threads());
    benchmark::DoNotOptimize(image.data());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_GridMarchGL(benchmark::State& state)
{
    Fixture& f = Get();
    if (!f.ready) {
        state.SkipWithError("no context or no grid renderer");
        return;
    }
    const float scale = state.range(0) == 100 ? 2.0f : 1.0f;
    for (auto _ : state)
        state.SetIterationTime(RunGL(f, scale));
    state.SetLabel(state.range(0) == 100 ? "full view" : "quarter view");
}
BENCHMARK(BM_GridMarchGL)->Arg(100)->Arg(25)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_GridMarchCpuReference(benchmark::State& state)
{
    Fixture& f = Get();
    if (!f.ready) {
        state.SkipWithError("no context or no grid renderer");
        return;
    }
    for (auto _ : state)
        state.SetIterationTime(RunCPU(f));
    state.SetLabel("full view, " + std::to_string(Threads()) + " threads");
}
BENCHMARK(BM_GridMarchCpuReference)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

double Best(int runs, const std::function<double()>& run)
{
    double best = 1e30;
    for (int i = 0; i < runs; ++i)
        best = std::min(best, run());
    return best;
}

void PrintLoad(const char* when)
{
    double load[3] = {};
    if (getloadavg(load, 3) == 3) std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

}  // namespace

int main(int argc, char** argv)
{
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setenv("LP_NUM_THREADS", std::to_string(Threads()).c_str(), 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();

    // The goals as ratios of the best runs, with the machine's load.
    Fixture& f = Get();
    if (!f.ready) return 1;
    PrintLoad("before the summary");
    RunGL(f, 2.0f);  // warm: program variants compiled on first use
    // Interleaved, so a burst of load from elsewhere hits both views alike.
    double full = 1e30, quarter = 1e30;
    for (int i = 0; i < 7; ++i) {
        full = std::min(full, RunGL(f, 2.0f));
        quarter = std::min(quarter, RunGL(f, 1.0f));
    }
    const double cpu = Best(3, [&] { return RunCPU(f); });
    PrintLoad("after the summary");
    std::printf("threads %d; GL full %.1f ms, GL quarter %.1f ms, CPU reference %.1f ms\n", Threads(), full * 1e3,
                quarter * 1e3, cpu * 1e3);
    std::printf("CPU reference / GL full = %.2f (goal >= 1.5); GL full / GL quarter = %.2f (goal >= 2.5)\n",
                cpu / full, full / quarter);
    benchmark::Shutdown();
    return 0;
}
