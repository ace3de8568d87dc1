// The volume's GPU objects: textures uploaded from the texels and the host's table,
// the codes of missing data, the illumination texture replaced without a leak, and
// nothing left alive after the GL worker goes.
#include <gtest/gtest.h>

#include <GL/glew.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "IllumFixture.h"
#include "PWFixture.h"
#include "gl/GLContext.h"
#include "preview/KvrImage.h"
#include "preview/PW3DDataTexture.h"
#include "preview/PWGLScene.h"
#include "preview/PWRenderState.h"
#include "preview/PWSceneTextures.h"
#include "preview/PWThrCom.h"
#include "preview/PWVolume.h"
#include "preview/ShadeParamsTable.h"
#include "preview/PWUnitBoxScene.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

using pwtest::FakeSource;

/// A state over one 12 x 10 x 8 smoke grid whose texels are built.
struct Scene {
    // The grid that records[0] points into; it lives as long as the Scene, so the record's pointer
    // stays good for the whole test.
    SmokeDynamicsMem grid;
    // The test keeps this pointer after handing it to the state, so it can set shaderParamsOk to
    // make the table fill fail.
    FakeSource* source = new FakeSource;
    // Declared after grid and source: members are built in declaration order, so source is set
    // before the state is built from it.
    PW_RENDER_STATE state{KVRPW_STATE::AccessorDefault, source};

    // colour sets PW_CHANNEL_COLOR on the single record; the first test passes true because it
    // reads back colour texels as well as value texels.
    explicit Scene(bool colour = false)
    {
        illumtest::MakeGrid(grid, 12, 10, 8);
        float* smoke = illumtest::Field(grid, FIELD_OUT_SMOKE);
        // Smoke runs through -2, -1, 0, 1, 2, 3, 4 and repeats (i = 0 gives -2, i = 6 gives 4), so
        // the texels vary and include negative values.
        for (int i = 0; i < 12 * 10 * 8; ++i) smoke[i] = static_cast<float>(i % 7) - 2.0f;
        // One scene item and one record, whose grid is this Scene's grid.
        state.sceneItems.assign(1, nullptr);
        state.records = pwtest::NewRecords(1);
        state.records[0].grid = &grid;
        state.records[0].sampleSelector = SAMPLE_SMOKE | SAMPLE_COLOR;
        state.records[0].channelFlags = colour ? PW_CHANNEL_COLOR : 0;
        state.gridDimensions[0] = 12;
        state.gridDimensions[1] = 10;
        state.gridDimensions[2] = 8;
        state.surfaceWidth = 16;
        state.surfaceHeight = 16;
        state.volumeShown = 1;
        // All four transforms are identity; the complex and inverse matrices are then derived from
        // them.
        for (int i = 0; i < 4; ++i) state.transforms[i] = SDMatrix3::Identity;
        state.PopulateComplexMatrices();
        state.PopulateInverseMatrices();
    }
    // ASSERT in a helper returns only from the helper, not from the test. Texels are rebuilt
    // before each upload because a successful upload frees them.
    void BuildTexels() { ASSERT_EQ(state.sceneData.UpdateVolumeTexture(state, 256, true), 0); }
};

// value starts at -1, so a query that writes nothing reads as -1 rather than as garbage.
GLint GetInt(GLenum name)
{
    GLint value = -1;
    glGetIntegerv(name, &value);
    return value;
}

TEST(PWVolumeGL, UploadedTexturesHoldTheTexelsAndTheTable)
{
    PW_GLCONTEXT context;
    ASSERT_EQ(context.Create(16, 16), 0);
    // The baseline count; after both updates it should be 3 more: the parameters, value and colour
    // textures.
    const int64_t live = PWLiveSceneTextures();
    {
        Scene scene(true);
        scene.BuildTexels();
        const PW_SCENEDATA& d = scene.state.sceneData;
        // Four 16-bit channels per cell over 12 x 10 x 8 = 960 cells gives 3840 values.
        const size_t count = size_t{4} * 12 * 10 * 8;
        // Copied now because the upload below frees d.value.data; these copies are what the
        // read-back is compared with.
        const std::vector<uint16_t> value(d.value.data, d.value.data + count);
        const std::vector<uint16_t> colour(d.color.data, d.color.data + count);
        PW_VOLUME volume;
        ASSERT_EQ(volume.UpdateParamsTexture(scene.state), 0);
        ASSERT_EQ(volume.UpdateVolumeTexture(scene.state, true), 0);
        EXPECT_EQ(d.value.data, nullptr) << "the CPU texels are freed after the upload";
        EXPECT_EQ(PWLiveSceneTextures(), live + 3);

        for (const auto& [name, expected] : {std::pair(volume.valueTexture, &value), std::pair(volume.colorTexture, &colour)}) {
            // Prefilled with 0xabcd, so a read-back that writes nothing cannot match the expected
            // texels.
            std::vector<uint16_t> back(count, 0xabcd);
            glBindTexture(GL_TEXTURE_3D, name);
            GLint format = 0;
            glGetTexLevelParameteriv(GL_TEXTURE_3D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
            EXPECT_EQ(format, GL_RGBA16);
            // Pack alignment 1 keeps the rows tight in back, matching the layout of the CPU copy.
            glPixelStorei(GL_PACK_ALIGNMENT, 1);
            glGetTexImage(GL_TEXTURE_3D, 0, GL_RGBA, GL_UNSIGNED_SHORT, back.data());
            EXPECT_TRUE(back == *expected);
        }
        // A 1024 x 1024 RGBA float table: 4,194,304 floats.
        std::vector<float> table(size_t{4} * 1024 * 1024);
        glBindTexture(GL_TEXTURE_2D, volume.paramsTexture);
        glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_FLOAT, table.data());
        // Row 7, column 5 of the 1024-wide table, times 4 channels: (7 * 1024 + 5) * 4 = 28692.
        const size_t mark = (size_t{7} * 1024 + 5) * 4;
        EXPECT_EQ(table[mark], 1.0f);
        EXPECT_EQ(table[mark + 3], 4.0f);

        // Needed again with the CPU texels gone: 6; the colour alone: 7.
        EXPECT_EQ(volume.UpdateVolumeTexture(scene.state, true), PWERR_NO_VALUE_DATA);
        // The value texels are rebuilt and only the colour buffer is removed, so the update fails
        // on the colour alone.
        scene.BuildTexels();
        std::free(scene.state.sceneData.color.data);
        // The emptied buffer is what makes UpdateVolumeTexture report missing colour data.
        scene.state.sceneData.color = PWTexelBuffer{};
        EXPECT_EQ(volume.UpdateVolumeTexture(scene.state, true), PWERR_NO_COLOR_DATA);
        // With this flag cleared the fake source refuses the table, and the parameters update
        // fails.
        scene.source->shaderParamsOk = false;
        EXPECT_EQ(volume.UpdateParamsTexture(scene.state), PWERR_SHADER_PARAMS);
        // Release(true) must delete every texture this volume made, so the live count returns to
        // the baseline.
        volume.Release(true);
        EXPECT_EQ(PWLiveSceneTextures(), live);
        EXPECT_EQ(glGetError(), GL_NO_ERROR);
    }
    // The scene and volume go out of scope above, while the context is still current; the context
    // is destroyed only after that.
    context.Destroy(0);
}

TEST(PWVolumeGL, ASecondIlluminationMapDeletesTheFirst)
{
    PW_GLCONTEXT context;
    ASSERT_EQ(context.Create(16, 16), 0);
    const int64_t live = PWLiveSceneTextures();
    PW_VOLUME volume;
    // Two names: the second SetIllumTexture call must delete the first name's texture.
    uint32_t names[2];
    for (uint32_t& name : names) {
        // Made through PWGenSceneTexture so they show in the live count checked at the end.
        name = PWGenSceneTexture();
        glBindTexture(GL_TEXTURE_3D, name);  // a name becomes a texture when first bound
        glBindTexture(GL_TEXTURE_3D, 0);
        volume.SetIllumTexture(name);
    }
    EXPECT_FALSE(glIsTexture(names[0]));
    EXPECT_TRUE(glIsTexture(names[1]));
    volume.SetIllumTexture(names[1]);  // the same name again is kept
    EXPECT_TRUE(glIsTexture(names[1]));
    volume.SetIllumTexture(0);  // a failed render stores 0: the old map goes too
    EXPECT_FALSE(glIsTexture(names[1]));
    // Both names, including the one cleared by passing 0, have been deleted.
    EXPECT_EQ(PWLiveSceneTextures(), live);
    context.Destroy(0);
}

TEST(PWVolumeGL, IlluminationGridReadsBackOnlyAtItsOwnSize)
{
    PW_GLCONTEXT context;
    ASSERT_EQ(context.Create(16, 16), 0);
    // A 4 x 3 x 2 RGB float texture: 24 texels, 72 floats.
    std::vector<float> rgb(size_t{3} * 4 * 3 * 2);
    // Multiples of 0.25 are exact in float, so memcmp can compare the round trip bit for bit.
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = 0.25f * static_cast<float>(i);
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_3D, texture);
    glTexImage3D(GL_TEXTURE_3D, 0, GL_RGB32F, 4, 3, 2, 0, GL_RGB, GL_FLOAT, rgb.data());
    glBindTexture(GL_TEXTURE_3D, 0);

    PW_3D_DATA<float, SDColor> grid;
    EXPECT_FALSE(grid.ReadTexture(texture)) << "an empty grid";
    // Reading succeeds only once the grid's size equals the texture's 4 x 3 x 2.
    ASSERT_TRUE(grid.Resize(4, 3, 2));
    ASSERT_TRUE(grid.ReadTexture(texture));
    EXPECT_EQ(std::memcmp(grid.data, rgb.data(), rgb.size() * sizeof(float)), 0);
    // 2 x 3 x 2 is 12 cells against the texture's 24; reading the texture into it is refused.
    ASSERT_TRUE(grid.Resize(2, 3, 2));
    std::memset(grid.data, 0, grid.byteSize);
    EXPECT_FALSE(grid.ReadTexture(texture)) << "a smaller grid would be overrun";
    glDeleteTextures(1, &texture);
    EXPECT_EQ(glGetError(), GL_NO_ERROR);
    context.Destroy(0);
}

// Level 0 of a 3D texture read back as RGB or RGBA in bytes, shorts or floats: rows
// tight at the odd width (pack alignment 1, or 4 for floats), no byte swapping, the 3D
// binding and the pack state as they were; a buffer the level would overrun, or another
// component count or type, is refused with nothing written.
TEST(PWVolumeGL, Tex3DImageReadsEachLayoutTight)
{
    PW_GLCONTEXT context;
    ASSERT_EQ(context.Create(16, 16), 0);
    // An odd width of 5 makes RGB byte rows 15 bytes long, not a multiple of 4, so any row padding
    // on read-back would show.
    constexpr int W = 5, H = 3, D = 2;
    struct Layout {
        GLenum internal, type;
        int components;
        size_t bytes;  // per component
    } layouts[] = {
        {GL_RGB8, GL_UNSIGNED_BYTE, 3, 1},   {GL_RGBA8, GL_UNSIGNED_BYTE, 4, 1}, {GL_RGB16, GL_UNSIGNED_SHORT, 3, 2},
        {GL_RGBA16, GL_UNSIGNED_SHORT, 4, 2}, {GL_RGB32F, GL_FLOAT, 3, 4},       {GL_RGBA32F, GL_FLOAT, 4, 4},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(std::to_string(l.components) + " components of " + std::to_string(l.bytes) + " bytes");
        // For example GL_RGB8 is 5 * 3 * 2 * 3 * 1 = 90 bytes, and GL_RGBA32F is 5 * 3 * 2 * 4 * 4
        // = 480 bytes.
        const size_t size = size_t{W} * H * D * l.components * l.bytes;
        std::vector<uint8_t> stored(size);
        // Byte i holds (i * 7 + 3) mod 256, so neighbouring bytes differ and a shift shows in
        // memcmp.
        for (size_t i = 0; i < size; ++i) stored[i] = static_cast<uint8_t>(i * 7 + 3);
        if (l.type == GL_FLOAT)  // finite floats that survive the round trip exactly
            for (size_t i = 0; i < size / 4; ++i) {
                // Values -3, -2.5, -2 and on: halves that float holds exactly.
                const float v = static_cast<float>(i) * 0.5f - 3.0f;
                std::memcpy(stored.data() + 4 * i, &v, 4);
            }
        GLuint texture = 0, previous = 0;
        glGenTextures(1, &texture);
        // A second texture bound as the 3D binding, to check that the read restores it.
        glGenTextures(1, &previous);
        // Unpack alignment 1 makes the upload read stored tight, the same layout the read-back is
        // expected to give.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glBindTexture(GL_TEXTURE_3D, texture);
        glTexImage3D(GL_TEXTURE_3D, 0, static_cast<GLint>(l.internal), W, H, D, 0, l.components == 3 ? GL_RGB : GL_RGBA,
                     l.type, stored.data());
        glBindTexture(GL_TEXTURE_3D, previous);
        // Pack alignment 8 and byte swapping are set on purpose; had the read used them, its bytes
        // would be misplaced or swapped, and both must still be in place after it.
        glPixelStorei(GL_PACK_ALIGNMENT, 8);
        glPixelStorei(GL_PACK_SWAP_BYTES, GL_TRUE);

        // 16 guard bytes of 0xee past the level reveal any write beyond size.
        std::vector<uint8_t> read(size + 16, 0xee);
        ASSERT_TRUE(PWGetTex3DImage(read.data(), size, texture, l.components, l.type));
        EXPECT_EQ(std::memcmp(read.data(), stored.data(), size), 0);
        EXPECT_EQ(read[size], 0xee) << "nothing beyond the level";
        EXPECT_EQ(GetInt(GL_TEXTURE_BINDING_3D), static_cast<GLint>(previous));
        EXPECT_EQ(GetInt(GL_PACK_ALIGNMENT), 8);
        EXPECT_EQ(GetInt(GL_PACK_SWAP_BYTES), GL_TRUE);

        // One byte short of the level: refused, and every byte must still be 0xee.
        std::vector<uint8_t> small(size - 1, 0xee);
        EXPECT_FALSE(PWGetTex3DImage(small.data(), small.size(), texture, l.components, l.type));
        EXPECT_EQ(std::count(small.begin(), small.end(), 0xee), static_cast<long>(small.size()));
        // Two components, or GL_INT as the type, are outside the accepted layouts and are refused
        // with the binding kept.
        EXPECT_FALSE(PWGetTex3DImage(read.data(), read.size(), texture, 2, l.type));
        EXPECT_FALSE(PWGetTex3DImage(read.data(), read.size(), texture, l.components, GL_INT));
        EXPECT_EQ(GetInt(GL_TEXTURE_BINDING_3D), static_cast<GLint>(previous));

        // Back to the defaults before this layout's textures are deleted and the next one runs.
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        glPixelStorei(GL_PACK_SWAP_BYTES, GL_FALSE);
        glBindTexture(GL_TEXTURE_3D, 0);
        glDeleteTextures(1, &texture);
        glDeleteTextures(1, &previous);
    }
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    context.Destroy(0);
}

// Memory that cannot be had for the parameters table or for the illumination map's
// result grid fails the volume's update with 1 and leaves no texture or stale grid
// behind; the next update with memory succeeds.
TEST(PWVolumeGL, OutOfMemoryForTheTableOrTheResultGridGivesOne)
{
    PW_GLCONTEXT context;
    ASSERT_EQ(context.Create(16, 16), 0);
    const int64_t live = PWLiveSceneTextures();
    // static so the capture-less lambda given to allocationFails can read it without capturing it.
    static int refused = -1;
    for (const int which : {0, 1}) {
        SCOPED_TRACE(which == 0 ? "parameters table" : "result grid");
        {
            Scene scene;
            scene.state.illumination = 1;
            scene.state.illumMapWanted = 1;
            PW_VOLUME volume;
            scene.BuildTexels();
            // A first update with memory succeeds and fills the illumination map at the grid's
            // width, 12.
            ASSERT_EQ(volume.Update(scene.state, true, true, true, nullptr), PWERR_NO_ERROR);
            ASSERT_EQ(scene.state.illumMap.nx, 12u);
            refused = which;
            // The hook refuses the allocation whose index equals refused: 0 for the table, 1 for
            // the result grid.
            volume.allocationFails = [](int w) { return w == refused; };
            // Texels are rebuilt before each update because the previous upload freed them.
            scene.BuildTexels();
            EXPECT_EQ(volume.Update(scene.state, true, true, true, nullptr), PWERR_NO_MEMORY);
            if (which == 0) {
                EXPECT_EQ(volume.paramsTexture, 0u);
            } else {
                EXPECT_EQ(scene.state.illumMap.data, nullptr);
                EXPECT_EQ(scene.state.illumMap.nx, 0u);
            }
            volume.allocationFails = nullptr;
            scene.BuildTexels();
            EXPECT_EQ(volume.Update(scene.state, true, true, true, nullptr), PWERR_NO_ERROR);
            EXPECT_NE(volume.paramsTexture, 0u);
            EXPECT_EQ(scene.state.illumMap.nx, 12u);
            // Released inside the scope so the live count below is back at the baseline.
            volume.Release(true);
        }
        EXPECT_EQ(PWLiveSceneTextures(), live);
    }
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    context.Destroy(0);
}

TEST(PWVolumeTexturesThread, FramesUploadAndTheWorkerLeavesNoTextureBehind)
{
    RunBounded(
        [] {
            const int64_t live = PWLiveSceneTextures();
            {
                Scene scene;
                // Destroyed at the end of the block; the check after the block needs every texture
                // gone by then.
                PW_THRCOM com(nullptr);
                const int32_t crop[4] = {0, 0, 16, 16};
                scene.BuildTexels();
                // Data only: the textures are made, nothing is drawn.
                EXPECT_EQ(com.Render(&scene.state, true, crop, nullptr, nullptr, true, 2 | 4 | 16), 0);
                EXPECT_EQ(PWLiveSceneTextures(), live + 2);  // parameters and value
                // A drawn frame with the volume shown.
                KVRIMG image;
                scene.BuildTexels();
                EXPECT_EQ(com.Render(&scene.state, false, crop, nullptr, &image, false, 2 | 4 | 16), 0);
                EXPECT_EQ(image.width, 16u);
                // Texels needed but gone: 6, then a good frame again.
                EXPECT_EQ(com.Render(&scene.state, false, crop, nullptr, nullptr, true, 2 | 4 | 16),
                          PWERR_NO_VALUE_DATA);
                scene.source->shaderParamsOk = false;
                EXPECT_EQ(com.Render(&scene.state, false, crop, nullptr, nullptr, true, 2 | 16), PWERR_SHADER_PARAMS);
                scene.source->shaderParamsOk = true;
                scene.BuildTexels();
                EXPECT_EQ(com.Render(&scene.state, false, crop, nullptr, nullptr, true, 2 | 4 | 16), 0);
                // With the volume hidden and flags 16 alone, a frame draws without any rebuilt
                // texels.
                scene.state.volumeShown = 0;
                EXPECT_EQ(com.Render(&scene.state, false, crop, nullptr, &image, false, 16), 0);
                EXPECT_EQ(image.width, 16u);
            }
            EXPECT_EQ(PWLiveSceneTextures(), live) << "every texture deleted on the GL thread";
        },
        std::chrono::seconds(120));
}

TEST(PWReadBackGL, CropIsTheRectangleOfTheWholeImageTopDown)
{
    PW_GLCONTEXT context;
    ASSERT_EQ(context.Create(40, 30), 0);
    ASSERT_EQ(context.Resize(40, 30), 0);
    // The viewport covers the whole 40 x 30 surface, so scissor rectangles are in window pixels.
    glViewport(0, 0, 40, 30);
    // A pattern that tells every row and column apart: scissored clears.
    glEnable(GL_SCISSOR_TEST);
    for (int i = 0; i < 8; ++i) {
        // Rectangle i starts at column 5i and row 7i mod 30; for example i = 3 covers columns 15
        // to 23 and rows 21 to 27.
        glScissor(i * 5, (i * 7) % 30, 9, 4 + i);
        glClearColor(i / 8.0f, (7 - i) / 8.0f, (i % 3) / 3.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    glDisable(GL_SCISSOR_TEST);
    const int32_t whole[4] = {0, 0, 40, 30};
    KVRIMG all;
    // The whole image is the reference each crop is compared with.
    ASSERT_EQ(PWReadBackCropped(40, 30, whole, &all), 0);
    ASSERT_EQ(all.width, 40u);
    // Crops include a one-column strip, the last pixel alone, a block reaching the right and
    // bottom edges, and a single row.
    const int32_t crops[][4] = {{4, 2, 20, 12}, {0, 0, 1, 30}, {39, 29, 40, 30}, {13, 5, 40, 30}, {0, 17, 40, 18}};
    for (const auto& c : crops) {
        KVRIMG part;
        ASSERT_EQ(PWReadBackCropped(40, 30, c, &part), 0);
        // For {4, 2, 20, 12} this gives a 16 x 10 crop.
        const uint32_t w = static_cast<uint32_t>(c[2] - c[0]), h = static_cast<uint32_t>(c[3] - c[1]);
        ASSERT_EQ(part.width, w);
        ASSERT_EQ(part.height, h);
        ASSERT_EQ(part.CheckFormat(all.channels, all.bgr, all.flipped), false) << "same layout as the whole";
        for (uint32_t y = 0; y < h; ++y)
            ASSERT_EQ(std::memcmp(part.pixels + size_t{y} * part.rowBytes,
                                  all.pixels + (y + static_cast<size_t>(c[1])) * all.rowBytes + static_cast<size_t>(c[0]) * 4, size_t{w} * 4),
                      0)
                << c[0] << "," << c[1] << " row " << y;
    }
    EXPECT_EQ(glGetError(), GL_NO_ERROR);
    context.Destroy(0);
}

/// A source whose parameters table shows smoke (opacity 1, grey, density 0.05 to 2).
class SmokeSource : public FakeSource {
public:
    // The table is filled as floats, byteSize / sizeof(float) of them, from the plain smoke
    // shading of the gradient and curve below.
    bool GetShaderParams(KVRBUF3DBase& table, int32_t, bool) override
    {
        const ShadeParams p = PlainSmokeShading(gradient, curve);
        return FillShadeParamsTable(reinterpret_cast<float*>(table.data), table.byteSize / sizeof(float), p);
    }
    // One grey, fully opaque stop and a single curve value of 1.
    SDAColor gradient[1] = {{0.9f, 0.9f, 0.9f, 1.0f}};
    float curve[1] = {1.0f};
};

TEST(PWSceneDrawThread, SmokeSphereShowsInTheBoxAndAnUnsetStepDrawsNothing)
{
    RunBounded(
        [] {
            // A 24-cell cube grid drawn into a 64 x 64 image.
            constexpr int n = 24, w = 64;
            SmokeDynamicsMem grid;
            illumtest::MakeGrid(grid, n, n, n);
            float* smoke = illumtest::Field(grid, FIELD_OUT_SMOKE);
            for (int x = 0; x < n; ++x)
                for (int y = 0; y < n; ++y)
                    for (int z = 0; z < n; ++z) {
                        // Offsets run from each cell's centre to the grid's centre, so the sphere
                        // sits symmetric in the grid.
                        const float dx = x + 0.5f - n / 2.0f, dy = y + 0.5f - n / 2.0f, dz = z + 0.5f - n / 2.0f;
                        // Density 2 inside radius 7 (7 squared is 49), 0 outside; z varies fastest
                        // and y steps by n.
                        smoke[x * grid.strideX + y * n + z] = dx * dx + dy * dy + dz * dz < 49.0f ? 2.0f : 0.0f;
                    }
            auto* source = new SmokeSource;
            PW_RENDER_STATE s(KVRPW_STATE::AccessorDefault, source);
            s.sceneItems.assign(1, nullptr);
            s.records = pwtest::NewRecords(1);
            s.records[0].grid = &grid;
            s.records[0].sampleSelector = SAMPLE_SMOKE;
            for (uint64_t& d : s.gridDimensions) d = n;
            for (int i = 0; i < 4; ++i) s.transforms[i] = SDMatrix3::Identity;
            s.PopulateComplexMatrices();
            s.PopulateInverseMatrices();
            ShowUnitBoxAlongZ(s);
            s.surfaceWidth = s.surfaceHeight = w;
            // Pure blue: in the BGRA read-back byte 0 is 255 and byte 2 is 0.
            s.background = SDColor(0.0f, 0.0f, 1.0f);
            const int32_t crop[4] = {0, 0, w, w};
            PW_THRCOM com(nullptr);

            // Never set: a step of 0 draws nothing, and the frame still ends.
            KVRIMG empty;
            // The texels are built before each render because each upload consumes them.
            ASSERT_EQ(s.sceneData.UpdateVolumeTexture(s, 256, true), 0);
            ASSERT_EQ(com.Render(&s, true, crop, nullptr, &empty, false, 2 | 4 | 16), 0);
            ASSERT_EQ(empty.width, static_cast<uint32_t>(w));
            // Every pixel's blue byte must be 255: nothing was drawn over the background.
            for (uint32_t i = 0; i < empty.pixelCount; ++i)
                ASSERT_EQ(empty.pixels[4 * i + 0], 255) << "background blue everywhere, pixel " << i;

            // Setting the step gives normalizedStep a positive value, so this render samples the
            // volume.
            s.setSamplingStep(SDPoint3(n, n, n), 1.0f);
            ASSERT_GT(s.normalizedStep, 0.0f);
            KVRIMG image;
            ASSERT_EQ(s.sceneData.UpdateVolumeTexture(s, 256, true), 0);
            ASSERT_EQ(com.Render(&s, false, crop, nullptr, &image, false, 2 | 4 | 16), 0);
            // Byte address of pixel (x, y) in rows of w pixels, 4 bytes each.
            const auto bgra = [&](int x, int y) { return image.pixels + (size_t{static_cast<size_t>(y)} * w + x) * 4; };
            // The sphere's centre: smoke over the blue background.
            EXPECT_GT(bgra(w / 2, w / 2)[2], 100) << "red of the grey smoke";
            // Outside the box, and inside the box but outside the sphere: background.
            for (const auto& [x, y] : {std::pair(2, 2), std::pair(w - 3, w / 2), std::pair(w / 4 + 1, w / 4 + 1)}) {
                EXPECT_EQ(bgra(x, y)[0], 255) << x << "," << y;
                EXPECT_EQ(bgra(x, y)[2], 0) << x << "," << y;
            }
        },
        std::chrono::seconds(120));
}

}  // namespace KVR_UNITY_ID
