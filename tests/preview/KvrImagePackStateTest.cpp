// A read-back leaves the host's pixel-pack state as it found it, and what it reads does
// not depend on that state.
#include "preview/KvrImage.h"

#include <GL/glew.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gl/GLContext.h"

namespace KVR_UNITY_ID {

// The two pixel-pack parameters a read-back could disturb, as the host had them.
struct PackState {
    GLint alignment;
    GLint swapBytes;
};

PackState CurrentPackState()
{
    // Starts at -1 so that a query which writes nothing is visible.
    PackState s{-1, -1};
    glGetIntegerv(GL_PACK_ALIGNMENT, &s.alignment);
    glGetIntegerv(GL_PACK_SWAP_BYTES, &s.swapBytes);
    return s;
}

class KvrImagePackState : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An odd width makes rows whose length no alignment above 1 divides.
        ASSERT_EQ(context.Create(13, 7), 0);
        // A 13-pixel width gives 39-byte RGB rows and 52-byte RGBA rows, neither of which is a
        // multiple of 8.
        ASSERT_EQ(context.Resize(13, 7), 0);
        glViewport(0, 0, 13, 7);
        glClearColor(0.2f, 0.4f, 0.6f, 0.8f);
        glClearDepth(0.999);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        glEnable(GL_SCISSOR_TEST);
        // Colours a 5x3 block in the bottom-left corner, so the image is not uniform and a row
        // shifted by padding would show.
        glScissor(0, 0, 5, 3);
        glClearColor(1.0f, 0.0f, 0.5f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glDisable(GL_SCISSOR_TEST);

        // Holds 5x3 RGB texels, 45 bytes in 15-byte rows.
        std::vector<uint8_t> rgb(3 * 5 * 3);
        for (size_t i = 0; i < rgb.size(); ++i)
            rgb[i] = static_cast<uint8_t>(i * 7 + 1);
        std::vector<float> depths(5 * 3, 0.998f);
        glGenTextures(2, textures);
        // Without an unpack alignment of 1, GL would expect each 15-byte row padded to 16 bytes
        // and would read 48 bytes from a 45-byte vector.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glBindTexture(GL_TEXTURE_2D, textures[0]);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB8, 5, 3, 0, GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
        glBindTexture(GL_TEXTURE_2D, textures[1]);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT32F, 5, 3, 0, GL_DEPTH_COMPONENT, GL_FLOAT, depths.data());
        glBindTexture(GL_TEXTURE_2D, 0);
        // The fixture fails here if any setup call raised an error, so later error checks reflect
        // only the read-backs.
        ASSERT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
    // Runs while the context member still exists, so the textures are deleted in the context that
    // made them.
    void TearDown() override { glDeleteTextures(2, textures); }

    PW_GLCONTEXT context;
    // Element 0 is the RGB texture and element 1 is the depth texture; the table rows index them
    // this way.
    GLuint textures[2] = {};
};

// One row per loader call: a trace name, the call itself given the fixture's textures, and whether
// it should return true.
struct ReadBack {
    const char* name;
    std::function<bool(KVRIMG&, const GLuint*)> read;
    bool succeeds;
};

const std::vector<ReadBack>& ReadBacks()
{
    // A function-local static table, built on first use and shared by both tests.
    static const std::vector<ReadBack> rows = {
        {"BGR", [](KVRIMG& i, const GLuint*) { return i.LoadFromOGL_BGR(13, 7, false); }, true},
        {"BGRA flipped", [](KVRIMG& i, const GLuint*) { return i.LoadFromOGL_BGRA(13, 7, true); }, true},
        {"RGB", [](KVRIMG& i, const GLuint*) { return i.LoadFromOGL_RGB(13, 7, false); }, true},
        {"RGBA", [](KVRIMG& i, const GLuint*) { return i.LoadFromOGL_RGBA(13, 7, false); }, true},
        {"default", [](KVRIMG& i, const GLuint*) { return i.LoadFromOGL(13, 7, false); }, true},
        {"depth float", [](KVRIMG& i, const GLuint*) { return i.LoadFromOGLDepth(13, 7, true); }, true},
        {"depth integer", [](KVRIMG& i, const GLuint*) { return i.LoadFromOGLDepth(13, 7, false); }, true},
        {"colour texture", [](KVRIMG& i, const GLuint* t) { return i.LoadFromOGLTex2D(t[0]); }, true},
        {"depth texture", [](KVRIMG& i, const GLuint* t) { return i.LoadFromOGLDepthTex2D(t[1]); }, true},
        // Early exits restore the state as well.
        {"empty framebuffer", [](KVRIMG& i, const GLuint*) { return i.LoadFromOGL_RGB(0, 7, false); }, false},
        {"empty depth", [](KVRIMG& i, const GLuint*) { return i.LoadFromOGLDepth(13, 0, true); }, false},
        {"depth as colour", [](KVRIMG& i, const GLuint* t) { return i.LoadFromOGLTex2D(t[1]); }, false},
        {"no texture", [](KVRIMG& i, const GLuint*) { return i.LoadFromOGLTex2D(0); }, false},
    };
    return rows;
}

TEST_F(KvrImagePackState, EveryReadBackRestoresTheHostsPackState)
{
    // The host states cover alignments 1, 2, 4 and 8, each paired with a swap setting; 4 with no
    // swap is GL's default.
    const PackState hostStates[] = {{4, GL_FALSE}, {1, GL_TRUE}, {8, GL_FALSE}, {2, GL_TRUE}};
    for (const ReadBack& row : ReadBacks()) {
        for (const PackState& host : hostStates) {
            SCOPED_TRACE(std::string(row.name) + ", alignment " + std::to_string(host.alignment) + ", swap " +
                         std::to_string(host.swapBytes));
            // The host state is set anew before every call, so each check compares against a known
            // value and not one left by an earlier row.
            glPixelStorei(GL_PACK_ALIGNMENT, host.alignment);
            glPixelStorei(GL_PACK_SWAP_BYTES, host.swapBytes);
            KVRIMG img;
            // Runs every row, including the early exits, under every host state; each must restore
            // both values and leave no GL error.
            EXPECT_EQ(row.read(img, textures), row.succeeds);
            const PackState after = CurrentPackState();
            EXPECT_EQ(after.alignment, host.alignment);
            EXPECT_EQ(after.swapBytes, host.swapBytes);
            EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        }
    }
}

TEST_F(KvrImagePackState, WhatIsReadDoesNotDependOnTheHostsPackState)
{
    for (const ReadBack& row : ReadBacks()) {
        // Rows that fail produce no image and so have nothing to compare.
        if (!row.succeeds) continue;
        SCOPED_TRACE(row.name);
        // The default state serves as the reference read.
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        glPixelStorei(GL_PACK_SWAP_BYTES, GL_FALSE);
        KVRIMG plain;
        ASSERT_TRUE(row.read(plain, textures));
        // Under alignment 8, a 39-byte RGB row would be padded to 40 and a 52-byte RGBA row to 56,
        // so any read that honoured the host state would differ from the reference.
        glPixelStorei(GL_PACK_ALIGNMENT, 8);
        glPixelStorei(GL_PACK_SWAP_BYTES, GL_TRUE);
        KVRIMG odd;
        ASSERT_TRUE(row.read(odd, textures));
        ASSERT_EQ(odd.byteSize, plain.byteSize);
        // Guards against two empty images passing the memcmp by comparing zero bytes.
        ASSERT_GT(plain.byteSize, 0u);
        EXPECT_EQ(0, std::memcmp(odd.pixels, plain.pixels, plain.byteSize));
    }
}

}  // namespace KVR_UNITY_ID
