/*
 * Reads a small GL framebuffer and two textures back through KVRIMG and checks the results byte
 * for byte. The fixture clears a 16x8 context to one colour with depth 0.999, then clears only the
 * bottom two rows to red, so every pixel is predictable. ExpectPicture walks a read-back using its
 * channels, bgr and flipped fields, so one checker serves every layout. The depth tests derive
 * their expected byte from pow(depth, 200) * 255, using the depth GL actually stored.
 */
#include "preview/KvrImage.h"

#include <GL/glew.h>

#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "gl/GLContext.h"

namespace KVR_UNITY_ID {

class KvrImageGLTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The context, the viewport and every load in this file use the same 16x8 size, which
        // ExpectPicture also assumes.
        ASSERT_EQ(context.Create(16, 8), 0);
        ASSERT_EQ(context.Resize(16, 8), 0);
        glViewport(0, 0, 16, 8);
        // Colour A everywhere, colour B on the bottom two rows.
        glClearColor(0.2f, 0.4f, 0.6f, 0.8f);
        // A clear depth below 1 keeps pow(depth, 200) inside the byte range: 0.999^200 is about
        // 0.819, so the byte is about 208 rather than 255.
        glClearDepth(0.999);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        // The scissor limits the second clear to rows 0 and 1, counted from GL's bottom-left
        // origin, across all 16 columns.
        glEnable(GL_SCISSOR_TEST);
        glScissor(0, 0, 16, 2);
        glClearColor(1.0f, 0.0f, 0.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glDisable(GL_SCISSOR_TEST);
    }

    PW_GLCONTEXT context;
};

// The first clear colour in bytes: 0.2, 0.4, 0.6 and 0.8 times 255 give 51, 102, 153 and 204.
const uint8_t kA[4] = {51, 102, 153, 204};
const uint8_t kB[4] = {255, 0, 0, 255};

// Checks every pixel of a read-back: rows 0-1 from the bottom are B, the rest A.
void ExpectPicture(const KVRIMG& img, uint32_t channels, bool bgr, bool flipped)
{
    ASSERT_EQ(img.channels, channels);
    EXPECT_EQ(img.bgr, bgr);
    EXPECT_EQ(img.flipped, flipped);
    ASSERT_EQ(img.width, 16u);
    ASSERT_EQ(img.height, 8u);
    for (uint32_t row = 0; row < 8; ++row) {
        // A flipped image stores the top row first. For example, memory row 6 of a flipped image
        // is row 1 from the bottom and so expects kB.
        uint32_t fromBottom = flipped ? 7 - row : row;
        const uint8_t* want = fromBottom < 2 ? kB : kA;
        for (uint32_t x = 0; x < 16; ++x) {
            // Steps by rowBytes rather than width * channels, so rows with padding are still read
            // correctly.
            const uint8_t* p = img.pixels + row * img.rowBytes + x * channels;
            // Rebuilds the pixel in RGBA order whatever the layout; a 3-channel image borrows the
            // expected alpha, so only its colour is compared.
            uint8_t rgb[4] = {bgr ? p[2] : p[0], p[1], bgr ? p[0] : p[2], channels == 4 ? p[3] : want[3]};
            ASSERT_EQ(0, std::memcmp(rgb, want, 4)) << "row " << row << " x " << x;
        }
    }
}

TEST_F(KvrImageGLTest, EveryLayoutReadsBackByteExact)
{
    // The same img is loaded in turn with each layout, so each Load must replace what the previous
    // one left.
    for (bool flip : {false, true}) {
        KVRIMG img;
        ASSERT_TRUE(img.LoadFromOGL_BGR(16, 8, flip));
        ExpectPicture(img, 3, true, flip);
        ASSERT_TRUE(img.LoadFromOGL_BGRA(16, 8, flip));
        ExpectPicture(img, 4, true, flip);
        ASSERT_TRUE(img.LoadFromOGL_RGB(16, 8, flip));
        ExpectPicture(img, 3, false, flip);
        ASSERT_TRUE(img.LoadFromOGL_RGBA(16, 8, flip));
        ExpectPicture(img, 4, false, flip);
    }
    KVRIMG always;
    // The plain loader is expected to give 4-channel BGR rows stored top row first, even though
    // false is passed for the flip.
    ASSERT_TRUE(always.LoadFromOGL(16, 8, false));
    ExpectPicture(always, 4, true, true);
    KVRIMG bad;
    // A zero width must fail and leave the image empty. The check on the next lines also shows
    // that no read left a GL error behind.
    EXPECT_FALSE(bad.LoadFromOGL_RGB(0, 8, false));
    EXPECT_TRUE(bad.IsEmpty());
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(KvrImageGLTest, DepthReadBackSpreadsWithThePower200)
{
    float depth = 0;
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    // Reads the depth GL really stored at one pixel; with a single float, the pack alignment makes
    // no difference.
    glReadPixels(3, 3, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &depth);
    ASSERT_NEAR(depth, 0.999f, 1e-5f);
    // Deriving the byte from the stored value makes the check independent of the depth buffer's
    // precision.
    const int expected = int(std::pow(depth, 200.0f) * 255.0f);
    EXPECT_GT(expected, 150);
    for (bool asFloat : {true, false}) {
        KVRIMG img;
        ASSERT_TRUE(img.LoadFromOGLDepth(16, 8, asFloat));
        // A depth read-back comes out as 3-channel RGB data; the loop below expects every byte to
        // hold the same value.
        EXPECT_EQ(img.channels, 3u);
        EXPECT_FALSE(img.bgr);
        // The float read must match exactly; the integer read may be off by one from rounding.
        for (uint32_t i = 0; i < img.byteSize; ++i)
            ASSERT_NEAR(img.pixels[i], expected, asFloat ? 0 : 1) << i;
    }
}

TEST_F(KvrImageGLTest, TexturesReadBack)
{
    // Holds 4x3 RGBA pixels, 48 bytes; i * 5 gives the values 0 to 235, so any misplaced byte
    // shows.
    std::vector<uint8_t> rgba(4 * 3 * 4);
    for (size_t i = 0; i < rgba.size(); ++i)
        rgba[i] = static_cast<uint8_t>(i * 5);
    GLuint textures[2] = {};
    glGenTextures(2, textures);
    glBindTexture(GL_TEXTURE_2D, textures[0]);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 4, 3, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    glBindTexture(GL_TEXTURE_2D, textures[1]);
    std::vector<float> depths(4 * 3, 0.998f);
    // Every texel is 0.998, so each read byte should be 0.998^200 * 255, about 0.670 * 255, which
    // is 170.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT32F, 4, 3, 0, GL_DEPTH_COMPONENT, GL_FLOAT, depths.data());
    glBindTexture(GL_TEXTURE_2D, 0);

    KVRIMG img;
    ASSERT_TRUE(img.LoadFromOGLTex2D(textures[0]));
    EXPECT_EQ(img.channels, 4u);
    EXPECT_EQ(img.width, 4u);
    EXPECT_EQ(0, std::memcmp(img.pixels, rgba.data(), rgba.size()));
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

    KVRIMG depth;
    ASSERT_TRUE(depth.LoadFromOGLDepthTex2D(textures[1]));
    const int expected = int(std::pow(0.998f, 200.0f) * 255.0f);
    for (uint32_t i = 0; i < depth.byteSize; ++i)
        ASSERT_EQ(depth.pixels[i], expected);
    // Fails on a depth texture and on texture 0, even though img already holds data from the first
    // read.
    EXPECT_FALSE(img.LoadFromOGLTex2D(textures[1]));  // not a colour format
    EXPECT_FALSE(img.LoadFromOGLTex2D(0));
    // Both the successful and the failing reads leave the 2D texture binding at 0, the value it
    // had before.
    GLint bound = -1;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(bound, 0);
    glDeleteTextures(2, textures);
}

}  // namespace KVR_UNITY_ID
