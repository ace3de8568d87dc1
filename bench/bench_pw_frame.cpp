// The phases of a foreground render of an unchanged 128^3 scene at 640 x 360, each on
// its own: the texel build (rebuilt at every render), the upload of the parameters
// table and the value volume, the ray march (glFinish included) and the read-back.
// The shares of a frame are each phase's time over the sum of the four.

#include <benchmark/benchmark.h>

#include <GL/glew.h>

#include <cstdlib>
#include <vector>

#include "core/ChannelMask.h"
#include "core/FieldIds.h"
#include "core/SmokeDynamicsMem.h"
#include "gl/GLContext.h"
#include "gl/ZQGLError.h"
#include "gl/ZQGLGrid.h"
#include "platform/Processors.h"
#include "preview/KvrImage.h"
#include "preview/PWGLScene.h"
#include "preview/PWRenderState.h"
#include "preview/PWVolume.h"
#include "preview/ShadeParamsTable.h"
#include "preview/PWUnitBoxScene.h"

namespace {

// The surface size must agree with the context's Create and Resize, the viewport in March and the
// whole-surface crop in ReadBack.
constexpr int kSide = 128, kWidth = 640, kHeight = 360;

// The sampling, mesh and update hooks do nothing and report success or no change. Only
// GetShaderParams does work: it fills the parameters table from a plain smoke shading built from
// one gradient colour and one curve value.
class SmokeSource : public GPUPWDataSource {
public:
    SmokeSource() : GPUPWDataSource(false) {}
    bool SampleDeformed(int32_t, float*, SDPoint3*) override { return true; }
    bool SampleValue(int32_t, float*, SDPoint3*) override { return true; }
    bool MeshesChanged(const PWSceneItems&, int32_t, bool, int32_t*) override { return false; }
    void GetMeshes(const PWSceneItems&, int32_t, bool, PW_MESH**) override {}
    int32_t Update(float, float, uint32_t, bool*) override { return 1; }
    bool GetShaderParams(KVRBUF3DBase& table, int32_t, bool) override
    {
        const ShadeParams p = PlainSmokeShading(gradient, curve);
        // The table's byte size over sizeof(float) is the number of floats the fill may write.
        return FillShadeParamsTable(reinterpret_cast<float*>(table.data), table.byteSize / sizeof(float), p);
    }
    void BeginUpdate(float) override {}
    void EndUpdate(float) override {}
    void HostSlot9() override {}
    void HostSlot10() override {}
    SDAColor gradient[1] = {{0.8f, 0.8f, 0.8f, 1.0f}};
    float curve[1] = {1.0f};
};

struct Frame {
    PW_GLCONTEXT context;
    SmokeDynamicsMem grid;
    PW_RENDER_STATE state{KVRPW_STATE::AccessorDefault, new SmokeSource};
    PW_VOLUME volume;
    ZQGLGrid* marcher = nullptr;

    Frame()
    {
        // Abort, since the build, the uploads, the marcher and the read-back all run on this
        // context.
        if (context.Create(kWidth, kHeight) != 0 || context.Resize(kWidth, kHeight) != 0) std::abort();
        grid.AllocateChannelFields(kSide, kSide, kSide, kSide, kSide, kSide, 1.0f, CHANNEL_SMOKE);
        auto* smoke = static_cast<float*>(grid.fieldData[FIELD_OUT_SMOKE]);
        for (int x = 0; x < kSide; ++x)
            for (int y = 0; y < kSide; ++y)
                for (int z = 0; z < kSide; ++z) {
                    // Solid ball of radius 50 centred at cell 64: 2500 is 50 squared. For example,
                    // cell (114, 64, 64) gives 2500, which is not below 2500, so it is 0. Cell
                    // (113, 64, 64) gives 2401, so it is 1.
                    const float dx = x - 64.0f, dy = y - 64.0f, dz = z - 64.0f;
                    smoke[x * grid.strideX + y * kSide + z] = dx * dx + dy * dy + dz * dz < 2500.0f ? 1.0f : 0.0f;
                }
        // One scene item and one zero-filled record, pointing at this grid and sampling its smoke.
        state.sceneItems.assign(1, nullptr);
        state.records = static_cast<PW_VolumeRecord*>(std::calloc(1, sizeof(PW_VolumeRecord)));
        state.records[0].grid = &grid;
        state.records[0].sampleSelector = SAMPLE_SMOKE;
        for (uint64_t& d : state.gridDimensions) d = kSide;
        for (int i = 0; i < 4; ++i) state.transforms[i] = SDMatrix3::Identity;
        state.PopulateComplexMatrices();
        state.PopulateInverseMatrices();
        ShowUnitBoxAlongZ(state);
        state.surfaceWidth = kWidth;
        state.surfaceHeight = kHeight;
        state.quality = 2;  // 128 per axis
        state.setSamplingStep(SDPoint3(kSide, kSide, kSide), 1.0f);
        ZQGLError err;
        // The marcher reports failure through err rather than a return value.
        marcher = new ZQGLGrid(&err);
        if (err.set) std::abort();
        // Built and uploaded once here, so March and ReadBack find valid textures even when run
        // alone.
        Build();
        Upload();
    }
    void Build()
    {
        if (state.sceneData.UpdateVolumeTexture(state, 1024, true) != 0) std::abort();
    }
    void Upload()
    {
        if (volume.UpdateParamsTexture(state) != 0 || volume.UpdateVolumeTexture(state, true) != 0) std::abort();
        // Waits for the GPU, so the timed upload includes the transfer and not only the queued
        // commands.
        glFinish();
    }
    void March()
    {
        glViewport(0, 0, kWidth, kHeight);
        // glClear honours the depth mask, and the previous March left it off, so it must be turned
        // back on before clearing depth.
        glDepthMask(GL_TRUE);
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        // Uses the value and parameters textures from the last Upload and the three view matrices
        // of the render state.
        ZQGLSetGridParams(marcher, &state.normalizedStep, &state.stepLength, &state.gamma, false, false, true,
                          state.views[0].m, state.views[1].m, state.views[2].m, volume.valueTexture, 0, 0,
                          volume.paramsTexture);
        glEnable(GL_BLEND);
        // Premultiplied-alpha blending: the source is added in full and the destination is scaled
        // by one minus the source alpha.
        glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        glEnable(GL_DEPTH_TEST);
        // Depth is tested but not written while the volume is marched.
        glDepthMask(GL_FALSE);
        glDepthFunc(GL_LEQUAL);
        ZQGLError err;
        marcher->Render(false, &err);
        glDisable(GL_BLEND);
        glFinish();
    }
};

Frame& TheFrame()
{
    // Created on first use, before any timed loop, and never destroyed, so every phase shares one
    // context and scene.
    static Frame* frame = new Frame;
    return *frame;
}

void TexelBuild(benchmark::State& st)
{
    Frame& f = TheFrame();
    for (auto _ : st) f.Build();
    // Only reports a count; the build here is not given a thread number.
    st.counters["threads"] = std::min(ProcessorCount(), 48);
}

void Upload(benchmark::State& st)
{
    Frame& f = TheFrame();
    for (auto _ : st) {
        // The rebuild is untimed, so each timed upload follows a fresh build, as in a render.
        st.PauseTiming();
        f.Build();
        st.ResumeTiming();
        f.Upload();
    }
}

void March(benchmark::State& st)
{
    Frame& f = TheFrame();
    for (auto _ : st) f.March();
}

void ReadBack(benchmark::State& st)
{
    TheFrame();  // the GL context and surface that the read-back reads
    const int32_t crop[4] = {0, 0, kWidth, kHeight};
    for (auto _ : st) {
        KVRIMG image;
        if (PWReadBackCropped(kWidth, kHeight, crop, &image) != 0) st.SkipWithError("read-back failed");
    }
}

}  // namespace

// Real time is used because GPU work and glFinish waits do not show as CPU time of the benchmark
// thread.
BENCHMARK(TexelBuild)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Upload)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(March)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReadBack)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    // Cleared before any context exists, since TheFrame first runs inside a benchmark, after main
    // has started.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    // LP_NUM_THREADS sets the thread count of Mesa's llvmpipe software rasterizer when that driver
    // is used.
    setenv("LP_NUM_THREADS", "2", 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
