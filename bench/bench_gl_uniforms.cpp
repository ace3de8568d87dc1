// One pass's uniform uploads through a program's table against the same glUniform*
// calls replayed from a prepared flat list, on one llvmpipe context; and the cost of
// creating a context, the first one (display, driver and GLEW loading) apart.
//
// The table is the geometry program's shape (36 uniforms, 197 elements, all active in
// the test program: checked before timing). Goal: table / flat list at most 1.2, which
// holds only when a pass does no name lookup and no allocation.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "gl/GLContext.h"
#include "tests/gl/TestRenderer.h"

namespace {

struct Upload {
    GLint location;
    uint32_t type;
    const void* value;
};

struct Fixture {
    PW_GLCONTEXT context;
    std::unique_ptr<TestRenderer> renderer;
    std::vector<Upload> flat;
    bool ready = false;
};

Fixture& GL()
{
    static Fixture f;
    if (!f.ready) {
        if (f.context.Create(64, 64) != 0)
            return f;
        ZQGLError err;
        f.renderer = std::make_unique<TestRenderer>(&err);
        if (err.code != 0)
            return f;
        ZQGLUniformsBase* table = f.renderer->Uniforms(TestRenderer::kGeoProgram);
        const auto* block = reinterpret_cast<const unsigned char*>(&f.renderer->values);
        for (unsigned i = 0; i < 36; ++i) {
            const ZQGLUniformDesc& d = test_renderer::kGeoUniforms[i];
            for (unsigned g = 0; g < d.outerCount; ++g) {
                GLint location = table->GetLocation(i, g, 0);
                if (location < 0)
                    return f;  // not all active: the comparison would be meaningless
                f.flat.push_back({location, d.type, block + d.value + g * d.stride});
            }
        }
        f.ready = f.flat.size() == 197;
    }
    return f;
}

void Replay(const std::vector<Upload>& list)
{
    for (const Upload& u : list) {
        switch (u.type) {
        case ZQGL_INT: glUniform1iv(u.location, 1, static_cast<const GLint*>(u.value)); break;
        case ZQGL_INT_FROM_BYTE: {
            GLint v = *static_cast<const unsigned char*>(u.value);
            glUniform1iv(u.location, 1, &v);
            break;
        }
        case ZQGL_FLOAT: glUniform1fv(u.location, 1, static_cast<const GLfloat*>(u.value)); break;
        case ZQGL_VEC2: glUniform2fv(u.location, 1, static_cast<const GLfloat*>(u.value)); break;
        case ZQGL_VEC3: glUniform3fv(u.location, 1, static_cast<const GLfloat*>(u.value)); break;
        case ZQGL_VEC4: glUniform4fv(u.location, 1, static_cast<const GLfloat*>(u.value)); break;
        case ZQGL_MAT4: glUniformMatrix4fv(u.location, 1, GL_FALSE, static_cast<const GLfloat*>(u.value)); break;
        case ZQGL_SAMPLER: {
            const auto* b = static_cast<const ZQGLTextureBinding*>(u.value);
            glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(b->unit));
            glBindTexture(b->target, b->texture);
            glUniform1i(u.location, b->unit);
            break;
        }
        default: break;
        }
    }
}

void BM_UniformTablePass(benchmark::State& state)
{
    Fixture& f = GL();
    if (!f.ready) {
        state.SkipWithError("no context or not every uniform is active");
        return;
    }
    ZQGLUseProgram(f.renderer->Program(TestRenderer::kGeoProgram));
    ZQGLUniformsBase* table = f.renderer->Uniforms(TestRenderer::kGeoProgram);
    for (auto _ : state)
        table->SetAll(nullptr);
    glFinish();
    ZQGLUseProgram(0);
    state.SetItemsProcessed(state.iterations() * 197);
}
BENCHMARK(BM_UniformTablePass);

void BM_FlatListReplay(benchmark::State& state)
{
    Fixture& f = GL();
    if (!f.ready) {
        state.SkipWithError("no context or not every uniform is active");
        return;
    }
    ZQGLUseProgram(f.renderer->Program(TestRenderer::kGeoProgram));
    for (auto _ : state)
        Replay(f.flat);
    glFinish();
    ZQGLUseProgram(0);
    state.SetItemsProcessed(state.iterations() * 197);
}
BENCHMARK(BM_FlatListReplay);

// A later Create on a holder of this thread (display and GLEW already loaded).
void BM_ContextCreate(benchmark::State& state)
{
    PW_GLCONTEXT holder;
    for (auto _ : state) {
        if (holder.Create(64, 64) != 0) {
            state.SkipWithError("Create failed");
            break;
        }
    }
    holder.Destroy(1);
    GL().context.MakeCurrent();
}
BENCHMARK(BM_ContextCreate)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setenv("LP_NUM_THREADS", "2", 1);
    // The first Create of the process opens the display, loads the driver and GLEW.
    auto start = std::chrono::steady_clock::now();
    {
        PW_GLCONTEXT first;
        int status = first.Create(64, 64);
        auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        std::printf("first PW_GLCONTEXT::Create: %.1f ms (status %d)\n", ms, status);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
