// A 3D texture's read-back under a host's own pixel-pack state: a row length, image
// height or skips that space the rows wider than the level, and a pack buffer bound,
// neither change what is read nor where it goes, and the host finds its state as it
// left it.
#include <gtest/gtest.h>

#include <GL/glew.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gl/GLContext.h"
#include "preview/PW3DDataTexture.h"

namespace KVR_UNITY_ID {

GLint GetInt(GLenum name)
{
    GLint v = -1;
    glGetIntegerv(name, &v);
    return v;
}

/// A host's pack state: the pixel-store values and whether a pack buffer is bound.
struct HostPack {
    const char* name;
    GLint alignment = 4, swapBytes = GL_FALSE, rowLength = 0, imageHeight = 0, skipPixels = 0, skipRows = 0,
          skipImages = 0;
    bool packBuffer = false;
};

const GLenum kStores[] = {GL_PACK_ALIGNMENT,   GL_PACK_SWAP_BYTES, GL_PACK_ROW_LENGTH, GL_PACK_IMAGE_HEIGHT,
                          GL_PACK_SKIP_PIXELS, GL_PACK_SKIP_ROWS,  GL_PACK_SKIP_IMAGES};

std::vector<GLint> Values(const HostPack& p)
{
    return {p.alignment, p.swapBytes, p.rowLength, p.imageHeight, p.skipPixels, p.skipRows, p.skipImages};
}

std::vector<GLint> CurrentStores()
{
    std::vector<GLint> v;
    for (GLenum name : kStores) v.push_back(GetInt(name));
    return v;
}

TEST(Tex3DPackState, TheHostsPackStateChangesNeitherTheBytesReadNorTheirPlaceAndIsRestored)
{
    PW_GLCONTEXT context;
    ASSERT_EQ(context.Create(16, 16), 0);
    // An odd width, so that no alignment above 1 divides a byte row, and odd values
    // that each widen the spacing of rows or images, or move the first voxel.
    constexpr int W = 5, H = 3, D = 2;
    const HostPack hosts[] = {
        {"row length", 4, GL_FALSE, 17},
        {"image height", 4, GL_FALSE, 0, 9},
        {"skip pixels", 4, GL_FALSE, 0, 0, 3},
        {"skip rows", 4, GL_FALSE, 0, 0, 0, 2},
        {"skip images", 4, GL_FALSE, 0, 0, 0, 0, 1},
        {"pack buffer", 4, GL_FALSE, 0, 0, 0, 0, 0, true},
        {"all at once", 8, GL_TRUE, 13, 7, 1, 1, 1, true},
    };
    const struct Layout {
        GLenum internal, type;
        int components;
        size_t bytes;  // per component
    } layouts[] = {{GL_RGB8, GL_UNSIGNED_BYTE, 3, 1}, {GL_RGBA16, GL_UNSIGNED_SHORT, 4, 2}, {GL_RGB32F, GL_FLOAT, 3, 4}};

    for (const Layout& l : layouts) {
        const size_t size = size_t{W} * H * D * l.components * l.bytes;
        std::vector<uint8_t> stored(size);
        for (size_t i = 0; i < size; ++i) stored[i] = static_cast<uint8_t>(i * 7 + 3);
        if (l.type == GL_FLOAT)  // floats that survive the round trip exactly
            for (size_t i = 0; i < size / 4; ++i) {
                const float v = static_cast<float>(i) * 0.25f - 2.0f;
                std::memcpy(stored.data() + 4 * i, &v, 4);
            }
        GLuint texture = 0;
        glGenTextures(1, &texture);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glBindTexture(GL_TEXTURE_3D, texture);
        glTexImage3D(GL_TEXTURE_3D, 0, static_cast<GLint>(l.internal), W, H, D, 0,
                     l.components == 3 ? GL_RGB : GL_RGBA, l.type, stored.data());
        glBindTexture(GL_TEXTURE_3D, 0);
        ASSERT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

        for (const HostPack& host : hosts) {
            SCOPED_TRACE(std::string(host.name) + ", " + std::to_string(l.components) + " components of " +
                         std::to_string(l.bytes) + " bytes");
            // The host's pack buffer, larger than the level, filled with a mark that a
            // read into it would overwrite.
            GLuint packBuffer = 0;
            const std::vector<uint8_t> mark(size * 4, 0x5a);
            if (host.packBuffer) {
                glGenBuffers(1, &packBuffer);
                glBindBuffer(GL_PIXEL_PACK_BUFFER, packBuffer);
                glBufferData(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(mark.size()), mark.data(), GL_STATIC_READ);
            }
            const std::vector<GLint> values = Values(host);
            for (size_t i = 0; i < values.size(); ++i) glPixelStorei(kStores[i], values[i]);
            ASSERT_EQ(CurrentStores(), values);
            ASSERT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

            // Room far past the level, so that rows spaced wider land in marked memory
            // the test owns rather than beyond the allocation.
            std::vector<uint8_t> read(size * 64, 0xee);
            ASSERT_TRUE(PWGetTex3DImage(read.data(), size, texture, l.components, l.type));
            EXPECT_EQ(std::memcmp(read.data(), stored.data(), size), 0) << "the level, tight, from the first byte";
            size_t beyond = 0;
            for (size_t i = size; i < read.size(); ++i) beyond += read[i] != 0xee;
            EXPECT_EQ(beyond, 0u) << "bytes written past the level";

            EXPECT_EQ(CurrentStores(), values) << "the host's pixel-store values";
            EXPECT_EQ(GetInt(GL_PIXEL_PACK_BUFFER_BINDING), static_cast<GLint>(packBuffer));
            if (host.packBuffer) {
                std::vector<uint8_t> after(mark.size(), 0);
                glGetBufferSubData(GL_PIXEL_PACK_BUFFER, 0, static_cast<GLsizeiptr>(after.size()), after.data());
                EXPECT_TRUE(after == mark) << "the host's pack buffer is untouched";
                glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
                glDeleteBuffers(1, &packBuffer);
            }
            EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
            for (GLenum name : kStores) glPixelStorei(name, name == GL_PACK_ALIGNMENT ? 4 : 0);
        }
        glDeleteTextures(1, &texture);
    }
    context.Destroy(0);
}

}  // namespace KVR_UNITY_ID
