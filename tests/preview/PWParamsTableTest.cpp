// The host's parameter table on the GPU when it is uploaded again and again: each
// upload holds exactly what the source wrote into a cleared table (nothing of an
// earlier fill), a refusal or a resized table leaves no texture, and a texture that
// lost its storage is made again.
#include <gtest/gtest.h>

#include <GL/glew.h>

#include <cstring>
#include <functional>
#include <vector>

#include "PWFixture.h"
#include "gl/GLContext.h"
#include "preview/Buffer3D.h"
#include "preview/PWRenderState.h"
#include "preview/PWSceneTextures.h"
#include "preview/PWVolume.h"

namespace KVR_UNITY_ID {

constexpr size_t kTableFloats = size_t{4} * 1024 * 1024;

/// A source whose table fill is the test's to choose.
class TableSource : public pwtest::FakeSource {
public:
    std::function<bool(KVRBUF3DBase&)> fill;
    bool GetShaderParams(KVRBUF3DBase& table, int32_t, bool) override { return fill ? fill(table) : false; }
};

/// Writes value v into element (x, y) of a 16-byte-per-element table.
void Put(KVRBUF3DBase& table, uint64_t x, uint64_t y, float v)
{
    const float e[4] = {v, v + 1.0f, v + 2.0f, v + 3.0f};
    std::memcpy(table.Element(x, y, 0), e, sizeof(e));
}

/// The same writes into a plain zeroed table: what the texture must hold.
std::vector<float> Expected(const std::vector<std::pair<uint64_t, uint64_t>>& at, float v)
{
    std::vector<float> t(kTableFloats, 0.0f);
    for (const auto& [x, y] : at)
        for (int c = 0; c < 4; ++c) t[(y * 1024 + x) * 4 + c] = v + static_cast<float>(c);
    return t;
}

std::vector<float> ReadTable(uint32_t texture)
{
    std::vector<float> t(kTableFloats, -1.0f);
    glBindTexture(GL_TEXTURE_2D, texture);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_FLOAT, t.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    return t;
}

struct Fixture {
    PW_GLCONTEXT context;
    TableSource* source = new TableSource;
    PW_RENDER_STATE state{KVRPW_STATE::AccessorDefault, source};
};

TEST(PWParamsTableGL, EachUploadHoldsOnlyTheLatestFill)
{
    Fixture f;
    ASSERT_EQ(f.context.Create(16, 16), 0);
    const int64_t live = PWLiveSceneTextures();
    {
        PW_VOLUME volume;
        // Fills that write different elements: a cell of an earlier fill that the later
        // one leaves alone must read 0 again, in the table and on the GPU.
        const std::vector<std::vector<std::pair<uint64_t, uint64_t>>> fills = {
            {{5, 7}, {1023, 1023}, {0, 0}},
            {{9, 3}},
            {},
            {{5, 7}, {512, 600}},
        };
        for (size_t i = 0; i < fills.size(); ++i) {
            SCOPED_TRACE(i);
            const float v = 10.0f * static_cast<float>(i + 1);
            f.source->fill = [&, v](KVRBUF3DBase& table) {
                for (const auto& [x, y] : fills[i]) Put(table, x, y, v);
                return true;
            };
            ASSERT_EQ(volume.UpdateParamsTexture(f.state), 0);
            ASSERT_NE(volume.paramsTexture, 0u);
            EXPECT_EQ(PWLiveSceneTextures(), live + 1) << "one parameters texture, however often filled";
            GLint format = 0;
            glBindTexture(GL_TEXTURE_2D, volume.paramsTexture);
            glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
            EXPECT_EQ(format, GL_RGBA32F);
            EXPECT_TRUE(ReadTable(volume.paramsTexture) == Expected(fills[i], v));
        }
        volume.Release(true);
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
    EXPECT_EQ(PWLiveSceneTextures(), live);
    f.context.Destroy(0);
}

TEST(PWParamsTableGL, RefusedOrResizedTablesLeaveNoTextureAndALaterFillWorks)
{
    Fixture f;
    ASSERT_EQ(f.context.Create(16, 16), 0);
    const int64_t live = PWLiveSceneTextures();
    {
        PW_VOLUME volume;
        const auto good = [](KVRBUF3DBase& table) {
            Put(table, 3, 4, 7.0f);
            return true;
        };
        struct Case {
            const char* what;
            std::function<bool(KVRBUF3DBase&)> fill;
        };
        const Case cases[] = {
            {"refused", [](KVRBUF3DBase& table) {
                 Put(table, 3, 4, 99.0f);
                 return false;
             }},
            // The upload reads 16 MiB: a table the source shrank must not reach it.
            {"shrunk", [](KVRBUF3DBase& table) { return table.Resize(16, 8, 8, 1) != nullptr; }},
            {"grown", [](KVRBUF3DBase& table) { return table.Resize(16, 1024, 1025, 1) != nullptr; }},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            f.source->fill = good;
            ASSERT_EQ(volume.UpdateParamsTexture(f.state), 0);
            EXPECT_EQ(PWLiveSceneTextures(), live + 1);
            f.source->fill = c.fill;
            EXPECT_EQ(volume.UpdateParamsTexture(f.state), PWERR_SHADER_PARAMS);
            EXPECT_EQ(volume.paramsTexture, 0u);
            EXPECT_EQ(PWLiveSceneTextures(), live);
            f.source->fill = good;
            ASSERT_EQ(volume.UpdateParamsTexture(f.state), 0);
            EXPECT_TRUE(ReadTable(volume.paramsTexture) == Expected({{3, 4}}, 7.0f));
        }
        volume.Release(true);
    }
    EXPECT_EQ(PWLiveSceneTextures(), live);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    f.context.Destroy(0);
}

TEST(PWParamsTableGL, ATextureThatLostItsStorageIsMadeAgain)
{
    Fixture f;
    ASSERT_EQ(f.context.Create(16, 16), 0);
    const int64_t live = PWLiveSceneTextures();
    {
        PW_VOLUME volume;
        f.source->fill = [](KVRBUF3DBase& table) {
            Put(table, 100, 200, 5.0f);
            return true;
        };
        ASSERT_EQ(volume.UpdateParamsTexture(f.state), 0);
        // Someone left the name with a 1 x 1 image (as a failed allocation leaves none):
        // refilling 1024 x 1024 into it would be an error on every later frame.
        const float one[4] = {1, 1, 1, 1};
        glBindTexture(GL_TEXTURE_2D, volume.paramsTexture);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, 1, 1, 0, GL_RGBA, GL_FLOAT, one);
        glBindTexture(GL_TEXTURE_2D, 0);
        ASSERT_EQ(volume.UpdateParamsTexture(f.state), 0);
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        EXPECT_EQ(PWLiveSceneTextures(), live + 1);
        GLint width = 0;
        glBindTexture(GL_TEXTURE_2D, volume.paramsTexture);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
        EXPECT_EQ(width, 1024);
        EXPECT_TRUE(ReadTable(volume.paramsTexture) == Expected({{100, 200}}, 5.0f));
        volume.Release(true);
    }
    EXPECT_EQ(PWLiveSceneTextures(), live);
    f.context.Destroy(0);
}

}  // namespace KVR_UNITY_ID
