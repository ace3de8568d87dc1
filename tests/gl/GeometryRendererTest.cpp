// The geometry renderer: its programs' interface, its refusals and edge cases, light
// counts, and the shadows it casts against an analytic projection.
#include <GL/glew.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "GLTestSupport.h"
#include "GeometryFixtures.h"
#include "gl/GLContext.h"
#include "gl/ZQGLGeometry.h"

namespace KVR_UNITY_ID {

// True if any set record along the chain contains text; unset records are skipped, so a chain that
// was never filled matches nothing.
bool ChainHas(const ZQGLError& chain, const std::string& text)
{
    for (const ZQGLError* e = &chain; e; e = e->next.get())
        if (e->set && e->message.find(text) != std::string::npos)
            return true;
    return false;
}

// Returns the layer count of a 2D array texture as level 0's depth, and leaves the array target
// unbound afterwards.
int Layers(GLuint texture)
{
    GLint depth = 0;
    glBindTexture(GL_TEXTURE_2D_ARRAY, texture);
    glGetTexLevelParameteriv(GL_TEXTURE_2D_ARRAY, 0, GL_TEXTURE_DEPTH, &depth);
    glBindTexture(GL_TEXTURE_2D_ARRAY, 0);
    return depth;
}

/// The red values of an x-by-y window at the centre of one layer of an array texture.
std::vector<float> ReadLayer(GLuint texture, int layer, int size, int window)
{
    // The layer is attached to a temporary read framebuffer, so it can be read back without
    // changing the draw binding.
    GLuint fbo = 0;
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    glFramebufferTextureLayer(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, texture, 0, layer);
    std::vector<float> red(static_cast<size_t>(window) * window);
    // The window is centred, so size 128 and window 16 give at = 56 and read pixels 56 to 71 on
    // each axis.
    const int at = (size - window) / 2;
    // The red channel is read as float, so stored distances such as 100 can be compared directly.
    glReadPixels(at, at, window, window, GL_RED, GL_FLOAT, red.data());
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo);
    return red;
}

// Any target other than 3D or 2D is taken as a 2D array.
GLenum SamplerType(GLenum target)
{
    return target == GL_TEXTURE_3D ? GL_SAMPLER_3D : target == GL_TEXTURE_2D ? GL_SAMPLER_2D : GL_SAMPLER_2D_ARRAY;
}

// Gives the GL type an active uniform must have for a descriptor. INT_FROM_BYTE uploads as an int,
// and a type not listed gives 0, which no active uniform matches.
GLenum GLType(const ZQGLUniformDesc& d, const ZQGLGeometryValues& values)
{
    switch (d.type) {
    case ZQGL_INT:
    case ZQGL_INT_FROM_BYTE:
        return GL_INT;
    case ZQGL_FLOAT:
        return GL_FLOAT;
    case ZQGL_VEC2:
        return GL_FLOAT_VEC2;
    case ZQGL_VEC3:
        return GL_FLOAT_VEC3;
    case ZQGL_VEC4:
        return GL_FLOAT_VEC4;
    case ZQGL_MAT4:
        return GL_FLOAT_MAT4;
    case ZQGL_SAMPLER: {
        ZQGLTextureBinding b;
        // For a sampler, the target is read from the ZQGLTextureBinding stored at byte offset
        // d.value inside values; memcpy makes no assumption about that offset's alignment.
        std::memcpy(&b, reinterpret_cast<const unsigned char*>(&values) + d.value, sizeof b);
        return SamplerType(b.target);
    }
    default:
        return 0;
    }
}

// For an array descriptor, the first '#' becomes the element index, so "a#b" with e = 3 gives
// "a3b". A single uniform keeps its name unchanged.
std::string ElementName(const char* name, uint64_t e, bool array)
{
    std::string s(name);
    const size_t hash = s.find('#');
    if (array && hash != std::string::npos)
        s.replace(hash, 1, std::to_string(e));
    return s;
}

class GeometryTest : public ::testing::Test {
protected:
    // All tests here draw into a 128 x 128 surface.
    static constexpr int kSize = 128;
    void SetUp() override
    {
        ASSERT_EQ(context.Create(kSize, kSize), 0);
        ASSERT_EQ(context.Resize(kSize, kSize), 0);
        glViewport(0, 0, kSize, kSize);
    }

    PW_GLCONTEXT context;
};

// Every uniform of the three tables is an active uniform of its program with the type
// the table uploads, and neither a shading nor a shadow pass reports any name missing.
TEST_F(GeometryTest, EveryTableNameIsActiveWithItsType)
{
    ZQGLError chain;
    ZQGLGeometry geometry(&chain);
    ASSERT_FALSE(chain.set) << chain.message;
    // These are the number of descriptors in the table of each of programs 0, 1 and 2.
    const unsigned counts[3] = {36, 3, 4};
    for (unsigned p = 0; p < 3; ++p) {
        const GLuint program = geometry.Program(p);
        ASSERT_NE(program, 0u);
        std::map<std::string, GLenum> active;
        GLint n = 0;
        glGetProgramiv(program, GL_ACTIVE_UNIFORMS, &n);
        for (GLint i = 0; i < n; ++i) {
            char name[128];
            GLint size = 0;
            GLenum type = 0;
            glGetActiveUniform(program, static_cast<GLuint>(i), sizeof name, nullptr, &size, &type, name);
            std::string s(name);
            // GL lists a plain array as "name[0]" with a size above 1, so the suffix is dropped to
            // match the table's element names; a one-element "x[0]" keeps it.
            if (s.size() > 3 && s.compare(s.size() - 3, 3, "[0]") == 0 && size > 1)
                s.resize(s.size() - 3);  // a plain array reports its first element
            active[s] = type;
        }
        const ZQGLUniformDesc* table = ZQGLGeometry::UniformDescriptors(p);
        for (unsigned u = 0; u < counts[p]; ++u) {
            const ZQGLUniformDesc& d = table[u];
            const bool array = d.outerCount * d.perGroupCount > 1;
            // Every element of an array descriptor must be active on its own, not just the first.
            for (uint64_t e = 0; e < d.outerCount * d.perGroupCount; ++e) {
                const std::string name = ElementName(d.name, e, array);
                auto found = active.find(name);
                ASSERT_NE(found, active.end()) << "program " << p << " lacks " << name;
                EXPECT_EQ(found->second, GLType(d, geometry.values)) << name;
            }
        }
    }
    // Only program 0 needs normals; all three take positions.
    EXPECT_GE(glGetAttribLocation(geometry.Program(0), "vertNorm3d"), 0);
    for (unsigned p = 0; p < 3; ++p)
        EXPECT_GE(glGetAttribLocation(geometry.Program(p), "vertPos3d"), 0);

    // One shadow pass and one shading pass are run so that any uniform lookup that fails prints
    // "not found" and is caught below.
    TestMesh plane = PlaneMesh(100.0f);
    std::vector<ZQGLMeshView> meshes{plane.View()};
    const int types[2] = {0, 2};
    const auto m0 = LightMatrix({0, 0, 50}, {0, 0, -1});
    const auto m1 = LightMatrix({0, 0, 0}, {0, 0, -1});
    float matrices[32];
    // 64 bytes is the 16 floats of one matrix, so light 1's matrix starts at float 16.
    std::memcpy(matrices, m0.data(), 64);
    std::memcpy(matrices + 16, m1.data(), 64);
    GLuint cube = 0, flat = 0;
    testing::internal::CaptureStdout();
    // Light 0 of type 0 renders into the cube-map array and light 1 of type 2 into the 2D array.
    // Both handles are then passed to the light block for shading.
    geometry.RenderFromLights(meshes, 2, types, matrices, &cube, &flat, &chain);
    ZQGLLightBlock block = ZQGLDefaultLightBlock;
    block.nlights = 2;
    block.lights[0] = ShadowLight(0, {0, 0, 50}, {0, 0, -1}, 0.5f);
    block.lights[1] = ShadowLight(2, {0, 0, 0}, {0, 0, -1}, 0.5f);
    block.texCubeMaps = cube;
    block.tex2DMaps = flat;
    const auto P = TopOrtho(100, 100);
    ZQGLSetPolyParams(&geometry, false, 2.2f, P.data(), nullptr, nullptr, &block, 0, 0);
    geometry.RenderPoly(&meshes[0], &chain);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("not found"), std::string::npos) << out;
    EXPECT_FALSE(chain.set) << chain.message;
    glDeleteTextures(1, &cube);
    glDeleteTextures(1, &flat);
}

struct EdgeCase {
    const char* name;
    std::function<void(ZQGLGeometry&, ZQGLError*, std::vector<TestMesh>&)> run;
    const char* message;  ///< expected report, or null for none
};

// RenderFromLights' refusals and the renderer's edge cases: each either reports its
// message or nothing, and never leaves a pass half done.
TEST_F(GeometryTest, RefusalsAndEdgeCases)
{
    // Eight copies of one matrix, so any light count up to eight has a matrix for each light.
    const auto light = LightMatrix({0, 0, 50}, {0, 0, -1});
    std::vector<float> matrices;
    for (int i = 0; i < 8; ++i)
        matrices.insert(matrices.end(), light.begin(), light.end());
    static const int kPoint[1] = {0};
    // View refreshes the mesh's internal pointers, so views are built only once the mesh vector
    // will no longer reallocate.
    auto views = [](std::vector<TestMesh>& meshes) {
        std::vector<ZQGLMeshView> v;
        for (TestMesh& m : meshes)
            v.push_back(m.View());
        return v;
    };
    // Builds a case that withholds one output when its flag is false and checks that neither
    // output texture was created.
    auto render = [&](int count, const int* types, const float* m, bool cubeOut, bool flatOut) {
        return [=](ZQGLGeometry& g, ZQGLError* chain, std::vector<TestMesh>& meshes) {
            GLuint cube = 0, flat = 0;
            g.RenderFromLights(views(meshes), count, types, m, cubeOut ? &cube : nullptr, flatOut ? &flat : nullptr,
                               chain);
            EXPECT_EQ(cube, 0u);  // refused before any texture is made
            EXPECT_EQ(flat, 0u);
        };
    };
    const float* m = matrices.data();
    const std::vector<EdgeCase> cases = {
        {"no meshes",
         [&](ZQGLGeometry& g, ZQGLError* chain, std::vector<TestMesh>&) {
             GLuint cube = 0, flat = 0;
             // An empty mesh list is refused before any light is looked at.
             g.RenderFromLights({}, 1, kPoint, m, &cube, &flat, chain);
         },
         "[ZQGLGeometry::RenderFromLights] No meshes given!"},
        {"no cube output", render(1, kPoint, m, false, true),
         "[ZQGLGeometry::RenderFromLights] No cube map texture array output given!"},
        {"no 2D output", render(1, kPoint, m, true, false),
         "[ZQGLGeometry::RenderFromLights] No 2D map texture array output given!"},
        {"no lights", render(0, kPoint, m, true, true), "[ZQGLGeometry::RenderFromLights] No lights to render from!"},
        {"negative light count", render(-2, kPoint, m, true, true),
         "[ZQGLGeometry::RenderFromLights] No lights to render from!"},
        {"no types", render(1, nullptr, m, true, true), "[ZQGLGeometry::RenderFromLights] No light types given!"},
        {"no matrices", render(1, kPoint, nullptr, true, true),
         "[ZQGLGeometry::RenderFromLights] No light transformations given!"},
        {"null mesh",
         [](ZQGLGeometry& g, ZQGLError* chain, std::vector<TestMesh>&) { g.RenderPoly(nullptr, chain); },
         "[ZQGLGeometry::RenderPoly] Empty mesh"},
        {"wrong type for a directional map",
         [&](ZQGLGeometry& g, ZQGLError* chain, std::vector<TestMesh>& meshes) {
             // Type 0 is not accepted by the directional pass.
             EXPECT_FALSE(g._renderFromLightDir(views(meshes), 0, 0, 0, m, chain));
         },
         "[ZQGLGeometry::_renderFromLightDir] Invalid directional light type!"},
        {"wrong type for a cube map",
         [&](ZQGLGeometry& g, ZQGLError* chain, std::vector<TestMesh>& meshes) {
             // Type 2 is not accepted by the positioned pass.
             EXPECT_FALSE(g._renderFromLightPos(views(meshes), 0, 0, 2, m, chain));
         },
         "[ZQGLGeometry::_renderFromLightPos] Invalid positioned light type!"},
        {"parts without triangles or arrays draw nothing",
         [&](ZQGLGeometry& g, ZQGLError* chain, std::vector<TestMesh>& meshes) {
             // Clearing colour and alpha to 0 makes any fragment drawn by the views below show up
             // in the read-back.
             glClearColor(0, 0, 0, 0);
             glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
             ZQGLMeshView none = meshes[0].View();
             none.partCount = 0;
             ZQGLMeshView empty = meshes[0].View();
             const uint32_t zero = 0;
             // The part exists but its triangle count is 0.
             empty.triangleCounts = &zero;
             const auto P = TopOrtho(100, 100);
             ZQGLLightBlock block = ZQGLDefaultLightBlock;
             block.nlights = 1;
             block.lights[0] = ShadowLight(2, {0, 0, 0}, {0, 0, -1}, 1.0f);
             // Shadows are off, so shading needs no map textures.
             block.lights[0].doShadows = 0;
             ZQGLSetPolyParams(&g, false, 1.0f, P.data(), nullptr, nullptr, &block, 0, 0);
             // Views whose arrays cannot back their counts are not drawn either.
             ZQGLMeshView noNormals = meshes[0].View();
             noNormals.normals = nullptr;
             ZQGLMeshView huge = meshes[0].View();
             // This triangle count is far beyond what the plane's six indices can back.
             const uint32_t tooMany = 0xFFFFFFFFu;
             huge.triangleCounts = &tooMany;
             ZQGLMeshView noIndices = meshes[0].View();
             noIndices.indices = nullptr;
             for (const ZQGLMeshView* v : {&none, &empty, &noNormals, &huge, &noIndices})
                 g.RenderPoly(v, chain);
             // Every byte, alpha included, must still be the cleared 0.
             for (unsigned char c : ReadPixels(kSize, kSize))
                 ASSERT_EQ(c, 0);
             GLuint cube = 0, flat = 0;
             g.RenderFromLights({none, empty, huge, noIndices}, 1, kPoint, m, &cube, &flat, chain);
             // Layer 5 is the last cube face of light 0, and it must hold only zeros because
             // nothing was drawn into it.
             const std::vector<float> red = ReadLayer(cube, 5, kZQGLCubeMapSize, 16);
             EXPECT_TRUE(std::all_of(red.begin(), red.end(), [](float v) { return v == 0.0f; }));
             glDeleteTextures(1, &cube);
             glDeleteTextures(1, &flat);
         },
         nullptr},
        {"light 7 fills cube layers 42 to 47 and 2D layer 7; type 3 gets none",
         [&](ZQGLGeometry& g, ZQGLError* chain, std::vector<TestMesh>&) {
             // A closed box around the light: every face of its cube sees a wall.
             std::vector<TestMesh> room{BoxMesh({-100, -100, -100}, {100, 100, 100})};
             for (const int last : {0, 2}) {
                 // Lights 0 to 6 have type 3, which fills no map, so every layer written comes
                 // from light 7.
                 const int types[8] = {3, 3, 3, 3, 3, 3, 3, last};
                 GLuint cube = 0, flat = 0;
                 g.RenderFromLights(views(room), 8, types, m, &cube, &flat, chain);
                 if (last == 0) {
                     // A positioned light i owns cube layers 6 * i to 6 * i + 5, so light 7 needs
                     // 48 layers and writes 42 to 47. The unused 2D array still holds one layer.
                     ASSERT_EQ(Layers(cube), 48);
                     EXPECT_EQ(Layers(flat), 1);
                     for (int layer = 42; layer < 48; ++layer) {
                         const std::vector<float> red = ReadLayer(cube, layer, kZQGLCubeMapSize, 8);
                         for (float v : red)
                             ASSERT_NEAR(v, 100.0f, 80.0f) << "layer " << layer;  // a wall 100 to 173 away
                     }
                 } else {
                     // A directional light i owns 2D layer i, so light 7 needs 8 layers.
                     ASSERT_EQ(Layers(flat), 8);
                     EXPECT_EQ(Layers(cube), 1);
                     const std::vector<float> red = ReadLayer(flat, 7, kZQGL2DMapSize, 8);
                     for (float v : red)  // the box's top face, nearest to a light looking down
                         ASSERT_NEAR(v, 10000.0f - 100.0f, 0.01f);
                 }
                 glDeleteTextures(1, &cube);
                 glDeleteTextures(1, &flat);
             }
         },
         nullptr},
        {"a map kind other than 1 keeps its 2D projection",
         [&](ZQGLGeometry& g, ZQGLError* chain, std::vector<TestMesh>& meshes) {
             ZQGLLightBlock block = ZQGLDefaultLightBlock;
             block.nlights = 2;
             block.lights[0] = ShadowLight(0, {0, 0, 50}, {0, 0, -1}, 1.0f);
             block.lights[1] = ShadowLight(2, {0, 0, 0}, {1, 0, -1}, 1.0f);
             ZQGLSetPolyParams(&g, false, 1.0f, nullptr, nullptr, nullptr, &block, 0, 0);
             // Every 2D projection is filled with 7 as a marker, to see which ones RenderPoly
             // recomputes.
             for (auto& pv : g.values.PV_2dmap)
                 std::fill(std::begin(pv), std::end(pv), 7.0f);
             const ZQGLMeshView view = meshes[0].View();
             // Light 1 has type 2 and map kind 1, so its projection is recomputed. Light 0 has map
             // kind 2, so its projection keeps the marker.
             g.RenderPoly(&view, chain);
             EXPECT_TRUE(std::all_of(std::begin(g.values.PV_2dmap[0]), std::end(g.values.PV_2dmap[0]),
                                     [](float v) { return v == 7.0f; }));
             EXPECT_NE(g.values.PV_2dmap[1][0], 7.0f);
         },
         nullptr},
    };
    for (const EdgeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ZQGLError chain;
        // Each case gets its own renderer and chain, so one case's report cannot satisfy another.
        ZQGLGeometry geometry(&chain);
        ASSERT_FALSE(chain.set) << chain.message;
        std::vector<TestMesh> meshes{PlaneMesh(50.0f)};
        testing::internal::CaptureStdout();
        c.run(geometry, &chain, meshes);
        testing::internal::GetCapturedStdout();
        if (c.message) {
            EXPECT_TRUE(ChainHas(chain, c.message)) << chain.message;
        } else {
            EXPECT_FALSE(chain.set) << chain.message;
        }
        // Whether a case reports or not, no program, vertex array or draw framebuffer is left
        // bound.
        EXPECT_EQ(GetInteger(GL_CURRENT_PROGRAM), 0);
        EXPECT_EQ(GetInteger(GL_VERTEX_ARRAY_BINDING), 0);
        EXPECT_EQ(GetInteger(GL_DRAW_FRAMEBUFFER_BINDING), 0);
    }
}

// More lights than the block holds: RenderFromLights renders eight, and a light count
// outside 0-8 in the block is read as the nearest of 0 and 8.
TEST_F(GeometryTest, NineLightsAreReadAsEight)
{
    ZQGLError chain;
    ZQGLGeometry geometry(&chain);
    ASSERT_FALSE(chain.set) << chain.message;
    TestMesh plane = PlaneMesh(100.0f);
    std::vector<ZQGLMeshView> meshes{plane.View()};
    int types[9];
    std::vector<float> matrices;
    for (int i = 0; i < 9; ++i) {
        // Even-numbered lights are positioned (type 0) and odd-numbered ones directional (type 2).
        types[i] = i % 2 == 0 ? 0 : 2;
        const auto m = LightMatrix({float(i), 0, 50}, {0, 0, -1});
        matrices.insert(matrices.end(), m.begin(), m.end());
    }
    GLuint cube = 0, flat = 0;
    // Nine lights are given but only the first eight are used. Light 8, a positioned one, is
    // ignored, so the cube array ends at light 6's layers.
    geometry.RenderFromLights(meshes, 9, types, matrices.data(), &cube, &flat, &chain);
    EXPECT_FALSE(chain.set) << chain.message;
    EXPECT_EQ(Layers(cube), 42);  // light 6 is the last positioned one of the eight
    // Light 7 is directional, so the 2D array holds layers 0 to 7.
    EXPECT_EQ(Layers(flat), 8);

    // Eight dim lights, each adding 0.1: a count of 9 shades as 8, a count of -3 as 0.
    ZQGLLightBlock block = ZQGLDefaultLightBlock;
    for (int i = 0; i < 8; ++i) {
        block.lights[i] = ShadowLight(2, {0, 0, 0}, {0, 0, -1}, 0.1f);
        block.lights[i].doShadows = 0;
    }
    const auto P = TopOrtho(100, 100);
    auto shade = [&](int count) {
        block.nlights = count;
        ZQGLSetPolyParams(&geometry, false, 1.0f, P.data(), nullptr, nullptr, &block, 0, 0);
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        geometry.RenderPoly(&meshes[0], &chain);
        // Returns the red byte at the centre pixel, offset (64 * 128 + 64) * 4.
        return ReadPixels(kSize, kSize)[(kSize / 2 * kSize + kSize / 2) * 4];
    };
    // Eight lights at 0.1 each sum to 0.8, and 0.8 * 255 is 204.
    EXPECT_NEAR(shade(8), 204, 1);
    EXPECT_EQ(shade(9), shade(8));
    EXPECT_EQ(shade(1000), shade(8));
    // A negative count shades with no lights, leaving the cleared black.
    EXPECT_EQ(shade(-3), 0);
    EXPECT_FALSE(chain.set) << chain.message;
    glDeleteTextures(1, &cube);
    glDeleteTextures(1, &flat);
}

}  // namespace KVR_UNITY_ID
