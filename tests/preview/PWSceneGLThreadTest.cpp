// The GL scene end to end on a GL thread: the illumination-map pipeline, meshes lit
// with their shadow maps, the overlay text, and no GL object left after the worker.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "PWSceneFixture.h"
#include "preview/Mesh.h"
#include "preview/PWLight.h"
#include "preview/PWSceneTextures.h"
#include "preview/PWThrCom.h"
#include "preview/PWVolume.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

using pwscene::Pixel;
using pwscene::Scene;

// Shading, texels, lights and redraw together, so every Render in these tests rebuilds all of
// them.
constexpr uint32_t kAll = PW_CHANGE_SHADING | PW_CHANGE_TEXELS | PW_CHANGE_LIGHTS | PW_CHANGE_REDRAW;

/// One white omni light at `position` (unit box) lighting record 0.
void LightAt(PW_RENDER_STATE& s, const SDPoint3& position)
{
    PW_Light light = PWDefaultIMLight(0x2, position, SDMatrix3::Identity);
    // Type 0 makes the light omni.
    light.type = 0;
    // Only record 0 is lit, by this one light.
    s.records[0].lightCount = 1;
    s.records[0].lights[0] = light;
}

/// A mesh of axis-aligned quads facing +z: (x0, y0, x1, y1, z) each, one part each.
PW_MESH* Quads(const std::vector<std::array<float, 5>>& quads)
{
    // Each part holds two triangles. The array has 33 entries, so at most 33 quads fit.
    unsigned counts[33] = {};
    for (size_t q = 0; q < quads.size(); ++q) counts[q] = 2;
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // Four vertices and one part for each quad, with an identity transform and the unit box as
    // bounds.
    auto* mesh = new PW_MESH(static_cast<unsigned>(4 * quads.size()), static_cast<unsigned>(quads.size()), counts,
                             identity, SDBox({0, 0, 0}, {1, 1, 1}));
    SDPoint3* vertices;
    SDPoint3** normals;
    unsigned** indices;
    EXPECT_TRUE(mesh->GetBuffers(&vertices, &normals, &indices));
    for (size_t q = 0; q < quads.size(); ++q) {
        const auto [x0, y0, x1, y1, z] = quads[q];
        // Corners run counterclockwise seen from +z. Quad q uses vertices 4q to 4q + 3, split into
        // triangles (0, 1, 2) and (0, 2, 3) of them.
        const SDPoint3 corners[4] = {{x0, y0, z}, {x1, y0, z}, {x1, y1, z}, {x0, y1, z}};
        std::memcpy(vertices + 4 * q, corners, sizeof corners);
        const unsigned base = static_cast<unsigned>(4 * q);
        const unsigned tri[6] = {base, base + 1, base + 2, base, base + 2, base + 3};
        std::memcpy(indices[q], tri, sizeof tri);
    }
    // Every part gets the +z normal for every vertex.
    for (size_t p = 0; p < quads.size(); ++p)
        for (size_t v = 0; v < 4 * quads.size(); ++v) normals[p][v] = {0, 0, 1};
    const float grey[4] = {0.8f, 0.8f, 0.8f, 1.0f};
    std::memcpy(mesh->colour, grey, sizeof grey);
    return mesh;
}

// Mean of the B, G and R bytes, 0 to 255; alpha is ignored.
float Luminance(const uint8_t* bgra) { return (bgra[0] + bgra[1] + bgra[2]) / 3.0f; }

TEST(PWIllumPipelineThread, MapHasTheTextureSizeAndIsBrighterTowardsTheLight)
{
    // A spot light sees only what lies in front of its own origin plane (its n2l): a
    // frame matrix that lost its translation would end every march at once and leave
    // the smoke unattenuated.
    struct Case {
        const char* name;
        int32_t type;
        SDPoint3 position;
        int axis;  ///< the light lies beyond the box's face on this axis
    } cases[] = {
        {"omni", 0, SDPoint3(3.0f, 0.5f, 0.5f), 0},
        {"spot", 1, SDPoint3(0.5f, 0.5f, 3.0f), 2},
    };
    RunBounded(
        [&] {
            // A 16-cell grid drawn on a 16-pixel surface, with the smoke at 1 everywhere.
            constexpr int n = 16;
            PW_THRCOM com(nullptr);
            for (const Case& c : cases) {
                Scene scene(n, 16, [](float, float, float) { return 1.0f; });
                PW_RENDER_STATE& s = scene.state;
                LightAt(s, c.position);
                s.records[0].lights[0].type = c.type;  // overshoot on: no cone
                s.illumination = 1;
                s.illumMapWanted = 1;
                const int32_t crop[4] = {0, 0, 16, 16};
                scene.BuildTexels();
                ASSERT_EQ(com.Render(&s, true, crop, nullptr, nullptr, true, kAll), 0) << c.name;
                // The illumination map has the grid's size on every axis.
                ASSERT_EQ(s.illumMap.nx, static_cast<uint32_t>(n)) << c.name;
                ASSERT_EQ(s.illumMap.ny, static_cast<uint32_t>(n)) << c.name;
                ASSERT_EQ(s.illumMap.nz, static_cast<uint32_t>(n)) << c.name;
                // Sums R, G and B over the whole layer k along the case's axis. Each voxel is
                // three floats (12 bytes). For the omni case (axis 0, k = 15), i is {15, a, b}.
                const auto slab = [&](uint32_t k) {
                    double sum = 0.0;
                    for (uint32_t a = 0; a < n; ++a)
                        for (uint32_t b = 0; b < n; ++b) {
                            uint32_t i[3] = {a, b, b};
                            i[c.axis] = k;
                            i[(c.axis + 1) % 3] = a;
                            i[(c.axis + 2) % 3] = b;
                            const uint8_t* voxel = s.illumMap.data + i[2] * s.illumMap.sliceBytes +
                                                   i[1] * s.illumMap.rowBytes + i[0] * 12;
                            const float* rgb = reinterpret_cast<const float*>(voxel);
                            for (int ch = 0; ch < 3; ++ch) {
                                EXPECT_TRUE(std::isfinite(rgb[ch])) << c.name;
                                sum += rgb[ch];
                            }
                        }
                    return sum;
                };
                // The light lies beyond the face at index n - 1, so that layer is the lit one and
                // layer 0 is the far one; the smoke between them must make lit more than 1.5 times
                // far.
                const double lit = slab(n - 1), far = slab(0);
                EXPECT_GT(lit, 0.0) << c.name;
                EXPECT_GT(lit, 1.5 * far) << c.name << ": the smoke between shades the far side";

                // The switch off: the wanted map is an empty grid and the frame succeeds.
                s.illumination = 0;
                scene.BuildTexels();
                ASSERT_EQ(com.Render(&s, true, crop, nullptr, nullptr, true, kAll), 0) << c.name;
                EXPECT_EQ(s.illumMap.data, nullptr) << c.name;
                EXPECT_EQ(s.illumMap.nx, 0u) << c.name;
            }
        },
        std::chrono::seconds(240));
}

TEST(PWMeshSceneThread, MeshesAreShadowedOnlyWithIlluminationAndNoGLObjectOutlivesTheWorker)
{
    RunBounded(
        [] {
            constexpr int w = 128;
            // Counts of live scene textures and renderers before the worker, compared after its
            // scope ends.
            const int64_t textures = PWLiveSceneTextures(), renderers = PWLiveSceneRenderers();
            {
                // An empty volume: the frame shows the meshes only.
                Scene scene(8, w, [](float, float, float) { return 0.0f; });
                PW_RENDER_STATE& s = scene.state;
                LightAt(s, SDPoint3(0.5f, 0.5f, 1.0f));
                // A floor at z = 0.2 and a blocker at z = 0.7 under the light: its shadow
                // covers x 0.23..0.77 of the floor, beyond the blocker's own 0.4..0.6.
                scene.source->makeChain = [] {
                    return Quads({{0.0f, 0.0f, 1.0f, 1.0f, 0.2f}, {0.4f, 0.4f, 0.6f, 0.6f, 0.7f}});
                };
                // Builds the meshes from makeChain and registers them with a key of at least 1.
                s.sceneData.UpdateMeshes(s, true);
                ASSERT_GE(s.sceneData.registeredMeshKey, 1);
                s.meshesShown = 1;
                const int32_t crop[4] = {0, 0, w, w};
                PW_THRCOM com(nullptr);
                // Unit box x or y of u is pixel w / 4 + u w / 2 (rows top first: y mirrored).
                const auto at = [](float u) { return static_cast<int>(w / 4 + u * w / 2); };
                const int row = w - 1 - at(0.5f);
                struct Shot {
                    float shadowed, lit;
                };
                const auto shoot = [&](uint8_t illumination) {
                    s.illumination = illumination;
                    scene.BuildTexels();
                    KVRIMG image;
                    EXPECT_EQ(com.Render(&s, true, crop, L"mesh", &image, false, kAll), 0);
                    EXPECT_EQ(image.width, static_cast<uint32_t>(w));
                    // Returns zeros rather than reading pixels of an image with the wrong size.
                    if (image.width != static_cast<uint32_t>(w)) return Shot{0, 0};
                    const uint8_t* floor = Pixel(image, at(0.05f), row);
                    // floor[0] is blue. The blue background would be 255 there, so a lower value
                    // shows the floor.
                    EXPECT_LT(floor[0], 250) << "the floor hides the blue background";
                    return Shot{Luminance(Pixel(image, at(0.32f), row)), Luminance(Pixel(image, at(0.1f), row))};
                };
                // Without illumination there are no shadow maps, so the shadowed point stays at
                // least 0.8 of the lit one.
                const Shot plain = shoot(0);
                EXPECT_GT(plain.lit, 20.0f);
                EXPECT_GT(plain.shadowed, 0.8f * plain.lit) << "no maps: the floor under the blocker is lit";
                const Shot shadows = shoot(1);
                EXPECT_GT(shadows.lit, 20.0f);
                EXPECT_LT(shadows.shadowed, 0.5f * shadows.lit) << "the blocker's shadow map darkens the floor";
                // Scene renderers are live while the worker exists.
                EXPECT_GT(PWLiveSceneRenderers(), renderers);
            }
            // Leaving the scope ends com and the scene, so both counts must be back at their
            // starting values.
            EXPECT_EQ(PWLiveSceneTextures(), textures) << "every texture deleted with the worker";
            EXPECT_EQ(PWLiveSceneRenderers(), renderers) << "every renderer deleted with the worker";
        },
        std::chrono::seconds(300));
}

TEST(PWOverlayTextThread, GreyThatStandsOutOnlyInTheCropsTopLeftBox)
{
    struct Case {
        const char* name;
        SDColor background;
        bool dark;  ///< the text darker than the background
    } cases[] = {
        {"white", SDColor(1.0f, 1.0f, 1.0f), true},
        {"dark grey", SDColor(0.3f, 0.3f, 0.3f), false},
    };
    RunBounded(
        [&] {
            PW_THRCOM com(nullptr);
            for (const Case& c : cases) {
                Scene scene(8, 64, [](float, float, float) { return 0.0f; });
                PW_RENDER_STATE& s = scene.state;
                s.volumeShown = 0;
                s.surfaceHeight = 48;
                s.background = c.background;
                // The crop (8, 6) to (60, 44) gives the 52 x 38 image checked below.
                const int32_t crop[4] = {8, 6, 60, 44};
                KVRIMG image;
                ASSERT_EQ(com.Render(&s, true, crop, L"MW\nWM", &image, false, kAll), 0) << c.name;
                ASSERT_EQ(image.width, 52u) << c.name;
                ASSERT_EQ(image.height, 38u) << c.name;
                // The background's byte value; pixels within 2 of it on every channel are skipped
                // as background.
                const uint8_t bg = static_cast<uint8_t>(std::lround(c.background.r * 255.0f));
                // Two lines of two glyphs: at most 12 pixels a glyph, 13 a line.
                int inFirst = 0, inSecond = 0;
                // Starts at the far end, so the min or max below finds the most contrasting text
                // pixel.
                float extreme = c.dark ? 255.0f : 0.0f;
                for (int y = 0; y < 38; ++y)
                    for (int x = 0; x < 52; ++x) {
                        const uint8_t* p = Pixel(image, x, y);
                        if (std::abs(p[0] - bg) <= 2 && std::abs(p[1] - bg) <= 2 && std::abs(p[2] - bg) <= 2) continue;
                        // Text may only lie in the crop's top-left box: 25 pixels wide, 30 high.
                        EXPECT_TRUE(x < 1 + 2 * 12 && y < 2 * 13 + 4)
                            << c.name << " text pixel outside at " << x << "," << y;
                        EXPECT_TRUE(p[0] == p[1] && p[1] == p[2]) << c.name << " grey at " << x << "," << y;
                        (y < 14 ? inFirst : inSecond) += 1;
                        extreme = c.dark ? std::min(extreme, Luminance(p)) : std::max(extreme, Luminance(p));
                    }
                EXPECT_GT(inFirst, 10) << c.name;
                EXPECT_GT(inSecond, 10) << c.name << ": the second line lower";
                if (c.dark) {
                    EXPECT_LT(extreme, 100.0f) << c.name << ": dark grey (0.2) on white";
                } else {
                    EXPECT_GT(extreme, 150.0f) << c.name << ": light grey (0.8) on dark grey";
                }
            }
        },
        std::chrono::seconds(180));
}

}  // namespace KVR_UNITY_ID
