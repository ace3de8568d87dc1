// The geometry renderer on one llvmpipe context.
//
// Shadow maps: RenderFromLights with a directional light 0 and a point light 1 over a
// cube, once with the arrays sized to the layers the lights use and once with the full
// 48 + 8 layers. Goals: at least 2.5x faster, at most 1/6 of the memory, and the used
// layers identical (checked before timing and printed).
//
// Mesh drawing: RenderPoly of a 200,000-triangle mesh against glBufferData of the same
// three arrays and glDrawElements with POLY_GEO bound and its uniforms set once, at
// 640 x 480. Goal: RenderPoly / direct at most 1.2.
//
// Each timed loop ends with glFinish, so the GPU work is inside the time.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "gl/GLContext.h"
#include "gl/ZQGLGeometry.h"
#include "tests/gl/GeometryFixtures.h"

namespace {

// Gives the one-minute load average, or -1 when getloadavg cannot supply that one value; each row
// records it so a slow result can be read against how busy the machine was.
double LoadAverage()
{
    double load[1];
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// All rows share one context and renderer, built by GL(); ready turns true only after the context,
// the renderer, both light matrices and the big mesh all exist.
struct Fixture {
    PW_GLCONTEXT context;
    std::unique_ptr<ZQGLGeometry> geometry;
    TestMesh cube = BoxMesh({-100, -100, 0}, {100, 100, 200});
    TestMesh big;
    // The light types handed to RenderFromLights, one per light, in the same order as the
    // matrices.
    int types[2] = {2, 0};
    // Two 4x4 light matrices back to back: light 0 in floats 0 to 15, light 1 in floats 16 to 31.
    float matrices[32];
    bool ready = false;
};

/// A grid of n x n quads (2 n^2 triangles) over [-1, 1]^2 facing +z.
TestMesh GridMesh(int n)
{
    // Vertices are laid out row by row, (n+1)^2 of them, vertex (i, j) at index j * (n + 1) + i.
    TestMesh m;
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) {
            m.positions.push_back({-1.0f + 2.0f * i / n, -1.0f + 2.0f * j / n, 0.0f});
            m.normals.push_back({0, 0, 1});
        }
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            // a is the quad's lower left corner, b the one to its right, d the one above a, c
            // above b; the quad splits into a-b-c and a-c-d. With n = 2, quad (0, 0) gives a = 0,
            // b = 1, c = 4, d = 3.
            const uint32_t a = j * (n + 1) + i, b = a + 1, c = a + n + 2, d = a + n + 1;
            for (uint32_t k : {a, b, c, a, c, d})
                m.indices.push_back(k);
            m.triangles += 2;
        }
    return m;
}

Fixture& GL()
{
    // tried makes setup run on the first call only: after a failure every later call gets the same
    // fixture with ready still false, and the rows skip instead of retrying.
    static Fixture f;
    static bool tried = false;
    if (tried)
        return f;
    tried = true;
    // Any nonzero result from Create stops setup here and leaves ready false.
    if (f.context.Create(640, 480) != 0)
        return f;
    glViewport(0, 0, 640, 480);
    ZQGLError err;
    f.geometry = std::make_unique<ZQGLGeometry>(&err);
    // A set error after construction means the renderer is unusable, so setup stops.
    if (err.set)
        return f;
    const auto dir = LightMatrix({0, 0, 0}, {-0.6f, -0.3f, -1.0f});
    const auto point = LightMatrix({120, -80, 400}, {0, 0, -1});
    std::copy(dir.begin(), dir.end(), f.matrices);
    std::copy(point.begin(), point.end(), f.matrices + 16);
    // The one mesh both draw rows use, 2 * 317 * 317 triangles.
    f.big = GridMesh(317);  // 201,978 triangles
    f.ready = true;
    return f;
}

size_t ArrayBytes(GLuint texture, int size)
{
    // Level 0's layer count times size * size * 4 bytes per texel; for instance 8 layers at 1024
    // give 32 MiB. The binding is reset to 0 afterwards.
    GLint layers = 0;
    glBindTexture(GL_TEXTURE_2D_ARRAY, texture);
    glGetTexLevelParameteriv(GL_TEXTURE_2D_ARRAY, 0, GL_TEXTURE_DEPTH, &layers);
    glBindTexture(GL_TEXTURE_2D_ARRAY, 0);
    return static_cast<size_t>(layers) * size * size * 4;
}

std::vector<float> Layer(GLuint texture, int layer, int size)
{
    // One layer goes onto a temporary read framebuffer and its red channel is read back as size *
    // size floats; the framebuffer is then unbound and deleted.
    GLuint fbo = 0;
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    glFramebufferTextureLayer(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, texture, 0, layer);
    std::vector<float> red(static_cast<size_t>(size) * size);
    glReadPixels(0, 0, size, size, GL_RED, GL_FLOAT, red.data());
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo);
    return red;
}

/// The used layers of both sizings hold the same maps.
void CompareUsedLayers()
{
    Fixture& f = GL();
    if (!f.ready)
        return;
    std::vector<ZQGLMeshView> meshes{f.cube.View()};
    GLuint cube[2] = {}, flat[2] = {};
    // Both sizings render into their own pair of textures, so the arrays can be compared after
    // both passes; the flag goes back to false when they are done.
    for (int full = 0; full < 2; ++full) {
        f.geometry->fullShadowArrays = full != 0;
        f.geometry->RenderFromLights(meshes, 2, f.types, f.matrices, &cube[full], &flat[full], nullptr);
    }
    f.geometry->fullShadowArrays = false;
    bool same = Layer(flat[0], 0, kZQGL2DMapSize) == Layer(flat[1], 0, kZQGL2DMapSize);
    // Only light 0's flat layer 0 and cube layers 6 to 11 are compared, and the values must match
    // exactly.
    for (int layer = 6; layer < 12; ++layer)
        same = same && Layer(cube[0], layer, kZQGLCubeMapSize) == Layer(cube[1], layer, kZQGLCubeMapSize);
    std::printf("used layers identical: %s\n", same ? "yes" : "NO");
    glDeleteTextures(2, cube);
    glDeleteTextures(2, flat);
}

void Shadows(benchmark::State& state, bool full)
{
    Fixture& f = GL();
    if (!f.ready) {
        state.SkipWithError("no context or renderer");
        return;
    }
    // The static initializer runs the comparison once, before the first shadow row times anything,
    // whichever row comes first.
    static const bool compared = (CompareUsedLayers(), true);
    (void)compared;
    f.geometry->fullShadowArrays = full;
    std::vector<ZQGLMeshView> meshes{f.cube.View()};
    // The handles persist across iterations, and array_MiB is read from them after the loop, so it
    // measures the last arrays rendered.
    GLuint cube = 0, flat = 0;
    for (auto _ : state) {
        f.geometry->RenderFromLights(meshes, 2, f.types, f.matrices, &cube, &flat, nullptr);
        glFinish();
    }
    state.counters["array_MiB"] =
        static_cast<double>(ArrayBytes(cube, kZQGLCubeMapSize) + ArrayBytes(flat, kZQGL2DMapSize)) / (1 << 20);
    state.counters["load_avg"] = LoadAverage();
    glDeleteTextures(1, &cube);
    glDeleteTextures(1, &flat);
    // Restored so the next row begins from the used-layer sizing.
    f.geometry->fullShadowArrays = false;
}

void BM_ShadowsUsedLayers(benchmark::State& state) { Shadows(state, false); }
void BM_ShadowsFullArrays(benchmark::State& state) { Shadows(state, true); }
BENCHMARK(BM_ShadowsUsedLayers)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_ShadowsFullArrays)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void SetUpShading(Fixture& f)
{
    // One light pointing straight down -z; both draw rows call this, so they shade with the same
    // parameters, depth test and clear values.
    ZQGLLightBlock block = ZQGLDefaultLightBlock;
    block.nlights = 1;
    block.lights[0].type = 2;
    block.lights[0].dirW[0] = 0;
    block.lights[0].dirW[2] = -1;
    ZQGLSetPolyParams(f.geometry.get(), false, 2.2f, nullptr, nullptr, nullptr, &block, 0, 0);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    glClearColor(0, 0, 0, 1);
    glClearDepth(1.0);
}

/// Both draws start from the same cleared image, so they shade the same fragments.
void Clear()
{
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
}

void BM_RenderPoly200k(benchmark::State& state)
{
    Fixture& f = GL();
    if (!f.ready) {
        state.SkipWithError("no context or renderer");
        return;
    }
    SetUpShading(f);
    const ZQGLMeshView view = f.big.View();
    ZQGLError err;
    for (auto _ : state) {
        Clear();
        f.geometry->RenderPoly(&view, &err);
        glFinish();
    }
    // The error is checked only once the loop ends, so a failing RenderPoly still runs every timed
    // iteration.
    if (err.set)
        state.SkipWithError(err.message.c_str());
    state.counters["load_avg"] = LoadAverage();
}
BENCHMARK(BM_RenderPoly200k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_DirectDraw200k(benchmark::State& state)
{
    Fixture& f = GL();
    if (!f.ready) {
        state.SkipWithError("no context or renderer");
        return;
    }
    SetUpShading(f);
    ZQGLGeometry& g = *f.geometry;
    const GLuint program = g.Program(ZQGLGeometry::kPolyGeo);
    // PVM is given PV's value before SetAll uploads the program's uniforms; that upload happens
    // once, outside the timed loop.
    std::memcpy(g.values.PVM, g.values.PV, sizeof g.values.PVM);
    GLuint vao = 0, buffers[3] = {};
    glGenVertexArrays(1, &vao);
    glGenBuffers(3, buffers);
    glUseProgram(program);
    g.Uniforms(ZQGLGeometry::kPolyGeo)->SetAll(nullptr);
    glBindVertexArray(vao);
    const GLint pos = glGetAttribLocation(program, "vertPos3d"), nor = glGetAttribLocation(program, "vertNorm3d");
    const GLsizeiptr vertexBytes = static_cast<GLsizeiptr>(f.big.positions.size() * 12);
    const GLsizeiptr indexBytes = static_cast<GLsizeiptr>(f.big.indices.size() * 4);
    // The element buffer binding lives in the bound vertex array, so binding it once here holds
    // for every iteration.
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[2]);
    for (auto _ : state) {
        Clear();
        glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
        // Each iteration uploads positions, normals and indices again, matching the uploads
        // RenderPoly is measured with; the stride of 12 is three floats.
        glBufferData(GL_ARRAY_BUFFER, vertexBytes, f.big.positions.data(), GL_DYNAMIC_DRAW);
        glVertexAttribPointer(pos, 3, GL_FLOAT, GL_FALSE, 12, nullptr);
        glEnableVertexAttribArray(pos);
        glBindBuffer(GL_ARRAY_BUFFER, buffers[1]);
        glBufferData(GL_ARRAY_BUFFER, vertexBytes, f.big.normals.data(), GL_DYNAMIC_DRAW);
        glVertexAttribPointer(nor, 3, GL_FLOAT, GL_FALSE, 12, nullptr);
        glEnableVertexAttribArray(nor);
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, indexBytes, f.big.indices.data(), GL_DYNAMIC_DRAW);
        glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(f.big.indices.size()), GL_UNSIGNED_INT, nullptr);
        glFinish();
    }
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glUseProgram(0);
    glDeleteBuffers(3, buffers);
    glDeleteVertexArrays(1, &vao);
    state.counters["load_avg"] = LoadAverage();
}
BENCHMARK(BM_DirectDraw200k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv)
{
    // Without these display variables the context cannot attach to a display server;
    // LP_NUM_THREADS becomes 2 only when it is not already set.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    if (!std::getenv("LP_NUM_THREADS"))
        setenv("LP_NUM_THREADS", "2", 1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
