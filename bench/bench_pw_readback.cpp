// Read-back and crop of a 1920 x 1080 surface (whole, and a centred 1280 x 720 crop)
// through the preview's read-back, against glReadPixels of the surface in the same
// format (BGRA bytes) plus one memcpy of its bytes, in the same context. Ratio:
// ReadBack over Baseline for each size, wanted at most 1.3.

#include <benchmark/benchmark.h>

#include <GL/glew.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "gl/GLContext.h"
#include "preview/KvrImage.h"
#include "preview/PWGLScene.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

PW_GLCONTEXT& Context()
{
    static PW_GLCONTEXT* context = [] {
        auto* c = new PW_GLCONTEXT;
        if (c->Create(kWidth, kHeight) != 0 || c->Resize(kWidth, kHeight) != 0) std::abort();
        glClearColor(0.25f, 0.5f, 0.75f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glFinish();
        return c;
    }();
    return *context;
}

const int32_t kWhole[4] = {0, 0, kWidth, kHeight};
const int32_t kCentre[4] = {320, 180, 1600, 900};

void ReadBack(benchmark::State& st)
{
    Context();
    const int32_t* crop = st.range(0) ? kCentre : kWhole;
    for (auto _ : st) {
        KVRIMG image;
        if (PWReadBackCropped(kWidth, kHeight, crop, &image) != 0) st.SkipWithError("read-back failed");
        benchmark::DoNotOptimize(image.pixels);
    }
}

void Baseline(benchmark::State& st)
{
    Context();
    std::vector<uint8_t> surface(size_t{4} * kWidth * kHeight), copy(surface.size());
    for (auto _ : st) {
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        glReadPixels(0, 0, kWidth, kHeight, GL_BGRA, GL_UNSIGNED_BYTE, surface.data());
        std::memcpy(copy.data(), surface.data(), surface.size());
        benchmark::DoNotOptimize(copy.data());
    }
}

}  // namespace

BENCHMARK(ReadBack)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Baseline)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setenv("LP_NUM_THREADS", "2", 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
