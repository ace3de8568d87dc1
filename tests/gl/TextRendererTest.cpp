// RenderTXF drawing the fixed 12-pixel font into a 64 x 64 surface, read back and
// compared with the glyphs' own atlas pixels.
#include "gl/RenderTXF.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "GLTestSupport.h"

namespace KVR_UNITY_ID {

// Side of the square test surface; every readback in Mask and Draw covers exactly kSize x kSize
// pixels, so pixel index i is column i % kSize, row i / kSize.
constexpr int kSize = 64;

/// Lit pixels of one drawing (red above half), row 0 at the bottom.
struct Mask {
    // Row-major, row y starting at y * kSize; all unlit at first, so a drawing that touches
    // nothing has Count 0.
    std::vector<bool> lit = std::vector<bool>(kSize * kSize, false);
    bool At(int x, int y) const { return lit[y * kSize + x]; }
    int Count() const { return static_cast<int>(std::count(lit.begin(), lit.end(), true)); }
    // Scans column by column, so the first lit pixel found lies in the leftmost lit column; -1
    // when the mask is empty.
    int MinX() const
    {
        for (int x = 0; x < kSize; ++x)
            for (int y = 0; y < kSize; ++y)
                if (At(x, y))
                    return x;
        return -1;
    }
    // Scans row by row from the bottom; -1 when the mask is empty.
    int MinY() const
    {
        for (int y = 0; y < kSize; ++y)
            for (int x = 0; x < kSize; ++x)
                if (At(x, y))
                    return y;
        return -1;
    }
};

class TextRendererTest : public GLTest {
protected:
    // The renderer reports construction failure through err, so code 0 and a nonzero program are
    // asserted before any test draws. White is the default colour so every inked pixel reads red
    // 255.
    void SetUp() override
    {
        GLTest::SetUp();
        renderer = std::make_unique<RenderTXF>(&err);
        ASSERT_EQ(err.code, 0) << err.message;
        ASSERT_NE(renderer->Program(), 0u);
        renderer->SetFont(&ZQGLFixed12Font(), kWhite);
    }

    // Each call clears to opaque black first, so the masks of successive calls never carry over.
    // glFinish waits for the draw to complete before the readback.
    Mask Draw(const std::string& text, int line, int x, int y)
    {
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT);
        ZQGLError chain;
        // EXPECT rather than ASSERT, so a failed draw still returns a mask for the caller's
        // checks.
        EXPECT_TRUE(renderer->RenderString(text, line, x, y, &chain));
        EXPECT_EQ(chain.code, 0) << chain.message;
        glFinish();
        std::vector<unsigned char> pixels = ReadPixels(kSize, kSize);
        Mask mask;
        // Four bytes per pixel; only red is tested, and anything at or below half counts as unlit.
        for (int i = 0; i < kSize * kSize; ++i)
            mask.lit[i] = pixels[i * 4] > 127;
        return mask;
    }

    static constexpr float kWhite[4] = {1, 1, 1, 1};
    ZQGLError err;
    std::unique_ptr<RenderTXF> renderer;
};

// The glyph's inked atlas pixels, relative to its lower left corner.
std::vector<std::pair<int, int>> AtlasInk(unsigned code)
{
    // Ink coordinates are relative to the glyph's cell at (atlasX, atlasY); the atlas is indexed
    // with a row stride of 256 bytes, and any nonzero byte counts as ink.
    const ZQGLGlyph& g = *ZQGLFixed12Font().GetGlyph(&code);
    const ZQGLFontData& data = ZQGLFixed12FontData();
    std::vector<std::pair<int, int>> ink;
    for (int y = 0; y < g.height; ++y)
        for (int x = 0; x < g.width; ++x)
            if (data.atlas[(g.atlasY + y) * 256 + g.atlasX + x])
                ink.emplace_back(x, y);
    return ink;
}

// The drawing holds exactly the glyph's atlas pixels, placed at (x0, y0).
void ExpectGlyphAt(const Mask& mask, unsigned code, int x0, int y0)
{
    // Together the two counts prove the mask equals the ink set: every ink pixel is lit, and
    // nothing else is lit.
    std::vector<std::pair<int, int>> ink = AtlasInk(code);
    // A glyph without ink would pass both counts trivially.
    ASSERT_FALSE(ink.empty());
    int matched = 0;
    for (auto [x, y] : ink)
        matched += mask.At(x0 + x, y0 + y) ? 1 : 0;
    EXPECT_EQ(matched, static_cast<int>(ink.size())) << "glyph " << code;
    EXPECT_EQ(mask.Count(), static_cast<int>(ink.size())) << "glyph " << code;
}

TEST_F(TextRendererTest, GlyphsLandOnTheirPensWithTheirAtlasPixels)
{
    // Anchoring at the drawing's lowest and leftmost lit pixels matches only if the glyph's ink
    // reaches column 0 and row 0 of its cell.
    Mask a = Draw("A", 0, 10, 20);
    int ax = a.MinX(), ay = a.MinY();
    EXPECT_NEAR(ax, 10, 1);
    EXPECT_NEAR(ay, 20, 1);
    ExpectGlyphAt(a, 'A', ax, ay);

    // With the pen at 10 and B expected near 16, the space's advance plus B's xOffset comes to
    // about 6 pixels.
    Mask b = Draw(" B", 0, 10, 20);  // B with its pen one advance on
    EXPECT_NEAR(b.MinX(), 16, 1);
    ExpectGlyphAt(b, 'B', b.MinX(), b.MinY());

    // Union equality plus the summed count mean A and B never overlap, and that B after A lands
    // exactly where B after a space does.
    Mask ab = Draw("AB", 0, 10, 20);
    EXPECT_EQ(ab.Count(), a.Count() + b.Count());
    for (int i = 0; i < kSize * kSize; ++i)
        ASSERT_EQ(ab.lit[i], a.lit[i] || b.lit[i]) << "pixel " << i % kSize << "," << i / kSize;

    // A descender sits 2 rows below the baseline.
    Mask g = Draw("g", 0, 10, 20);
    // Pen y 20 minus the 2 descender rows gives 18.
    EXPECT_NEAR(g.MinY(), 18, 1);
    ExpectGlyphAt(g, 'g', g.MinX(), g.MinY());
}

TEST_F(TextRendererTest, LinesAreTwelvePixelsApart)
{
    Mask line0 = Draw("E", 0, 4, 3);
    Mask line2 = Draw("E", 2, 4, 3);
    ASSERT_GE(line0.MinY(), 0);
    EXPECT_NEAR(line2.MinY() - line0.MinY(), 24, 1);
    // Changing the line moves the glyph only vertically and draws the same pixels.
    EXPECT_EQ(line2.MinX(), line0.MinX());
    EXPECT_EQ(line2.Count(), line0.Count());
}

TEST_F(TextRendererTest, HighBytesDrawTheirGlyphsAndControlCodesNothing)
{
    // The byte must be taken as unsigned to reach glyph 200 where char is signed.
    Mask high = Draw("\xc8", 0, 20, 20);  // code 200
    ExpectGlyphAt(high, 200, high.MinX(), high.MinY());
    // 127 to 159 are empty and advance 0: the next glyph lands on the same pen.
    Mask after = Draw(std::string("\x80\x9f", 2) + "A", 0, 10, 20);
    Mask plain = Draw("A", 0, 10, 20);
    EXPECT_EQ(after.lit, plain.lit);
    // An empty string must still return true (checked inside Draw) and light nothing.
    EXPECT_EQ(Draw("", 0, 10, 20).Count(), 0);

    // An empty viewport draws nothing and raises no GL error.
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    // Restored right after the call so the readback and later draws use the full surface again.
    glViewport(0, 0, 0, 0);
    ZQGLError chain;
    EXPECT_TRUE(renderer->RenderString("AB", 0, 10, 20, &chain));
    glViewport(0, 0, kSize, kSize);
    std::vector<unsigned char> pixels = ReadPixels(kSize, kSize);
    // After the black clear only alpha bytes are 255, so exactly kSize x kSize such bytes means no
    // pixel changed.
    EXPECT_EQ(std::count(pixels.begin(), pixels.end(), 255), kSize * kSize);  // alpha only
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(TextRendererTest, TextTakesTheFontColourOverTheBackground)
{
    // Green 0.5 converts to 127 or 128 in an 8-bit channel, hence the tolerance of one around 128.
    const float orange[4] = {1.0f, 0.5f, 0.0f, 1.0f};
    renderer->SetFont(&ZQGLFixed12Font(), orange);
    // Blue background: any pixel that is neither exact orange nor exact blue counts as other, so
    // blended edges would fail.
    glClearColor(0, 0, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ZQGLError chain;
    ASSERT_TRUE(renderer->RenderString("H", 0, 8, 8, &chain));
    std::vector<unsigned char> pixels = ReadPixels(kSize, kSize);
    int text = 0, background = 0, other = 0;
    for (int i = 0; i < kSize * kSize; ++i) {
        const unsigned char* p = &pixels[i * 4];
        if (p[0] == 255 && std::abs(p[1] - 128) <= 1 && p[2] == 0)
            ++text;
        else if (p[0] == 0 && p[1] == 0 && p[2] == 255)
            ++background;
        else
            ++other;
    }
    // The orange pixels must number exactly the glyph's ink.
    EXPECT_EQ(text, static_cast<int>(AtlasInk('H').size()));
    EXPECT_EQ(other, 0);
    EXPECT_EQ(text + background, kSize * kSize);
}

TEST_F(TextRendererTest, FontLackingACodeDrawsNothingThereAndAdvancesFour)
{
    // A copy, so the shared built-in font data stays untouched; the code 1065 in slot 65 means the
    // font no longer holds 'A'.
    auto data = std::make_unique<ZQGLFontData>(ZQGLFixed12FontData());
    data->glyphs[65].code = 1065;
    ZQGLCachedFont<256, 256, 256> lacking(data.get());
    // The real font is set back before lacking and data go out of scope, since the renderer keeps
    // the font pointer.
    renderer->SetFont(&lacking, kWhite);
    Mask missingA = Draw("AB", 0, 10, 20);
    renderer->SetFont(&ZQGLFixed12Font(), kWhite);
    // Pen 10 plus the 4-pixel advance for the missing code gives 14; B must draw something so the
    // equality below is not two blanks.
    Mask bAt14 = Draw("B", 0, 14, 20);
    EXPECT_GT(bAt14.Count(), 0);
    EXPECT_EQ(missingA.lit, bAt14.lit);
}

TEST_F(TextRendererTest, NullFontKeepsColourAndAtlasAndRefusesToDraw)
{
    const float grey[4] = {0.2f, 0.2f, 0.2f, 1.0f};
    renderer->SetFont(&ZQGLFixed12Font(), grey);
    GLuint atlas = renderer->AtlasTexture();
    ASSERT_NE(atlas, 0u);
    EXPECT_TRUE(glIsTexture(atlas));

    const float red[4] = {1, 0, 0, 1};
    // A null font clears values.font but leaves both the colour and the atlas texture from the
    // grey call in place.
    renderer->SetFont(nullptr, red);
    EXPECT_EQ(renderer->AtlasTexture(), atlas);
    EXPECT_EQ(renderer->values.font_color4d[0], 0.2f);
    EXPECT_EQ(renderer->values.font, nullptr);

    ZQGLError chain;
    testing::internal::CaptureStdout();
    // With no font the call fails, sets the chain message with the method's name in front, and
    // prints the same text to stdout.
    EXPECT_FALSE(renderer->RenderString("A", 0, 1, 1, &chain));
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(chain.message, "[RenderTXF::RenderString] Invalid argument txf!");
    EXPECT_NE(printed.find("Invalid argument txf!"), std::string::npos);

    // The same font again keeps drawing from an atlas, and the same font twice in a
    // row does not rebuild it.
    renderer->SetFont(&ZQGLFixed12Font(), grey);
    // Setting the font after a null one must leave an atlas texture to draw from.
    GLuint again = renderer->AtlasTexture();
    EXPECT_NE(again, 0u);
    // Same font with only a new colour: the atlas texture name must not change.
    renderer->SetFont(&ZQGLFixed12Font(), kWhite);
    EXPECT_EQ(renderer->AtlasTexture(), again);
    EXPECT_GT(Draw("A", 0, 10, 10).Count(), 0);
}

TEST_F(TextRendererTest, EveryNameOfTheProgramIsActive)
{
    // A name the linked program lacks is reported at every pass as "not found".
    testing::internal::CaptureStdout();
    // Stdout is captured across a full draw, so a "not found" report for any name would show up in
    // printed.
    Mask m = Draw("Kx", 0, 5, 5);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_GT(m.Count(), 0);
    EXPECT_EQ(printed.find("not found"), std::string::npos) << printed;
    GLuint program = renderer->Program();
    // Each of the two uniforms and two attributes must resolve in the linked program, and none of
    // the queries may raise a GL error.
    EXPECT_GE(glGetUniformLocation(program, "fonttex"), 0);
    EXPECT_GE(glGetUniformLocation(program, "font_color4d"), 0);
    EXPECT_GE(glGetAttribLocation(program, "scrcoord2d"), 0);
    EXPECT_GE(glGetAttribLocation(program, "texcoord2d"), 0);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(TextRendererTest, HostileFontDataStaysInsideItsAtlasAndPen)
{
    // Extreme metrics: an atlas claimed far taller than the 256 rows stored, advances
    // and offsets at the ends of their range, a line number that overflows 32 bits.
    auto data = std::make_unique<ZQGLFontData>(ZQGLFixed12FontData());
    // The texture height is read back below to show the upload keeps the 256 stored rows whatever
    // height is claimed.
    data->info.atlasHeight = 1000;
    data->info.ascent = std::numeric_limits<int32_t>::max();
    data->glyphs[unsigned('A')].advance = std::numeric_limits<int32_t>::max();
    data->glyphs[unsigned('B')].xOffset = std::numeric_limits<int32_t>::min();
    data->glyphs[unsigned('B')].atlasY = std::numeric_limits<int32_t>::max();
    ZQGLCachedFont<256, 256, 256> hostile(data.get());
    renderer->SetFont(&hostile, kWhite);
    GLint height = 0;
    glBindTexture(GL_TEXTURE_2D, renderer->AtlasTexture());
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
    glBindTexture(GL_TEXTURE_2D, 0);
    EXPECT_EQ(height, 256);

    ZQGLError chain;
    // Maximum line number and pen x: the call must still return true rather than fail on the
    // overflowing position.
    EXPECT_TRUE(renderer->RenderString("AAB", std::numeric_limits<int>::max(), std::numeric_limits<int>::max(), 0,
                                       &chain));
    EXPECT_TRUE(renderer->RenderString("AABA", 0, 10, 10, &chain));
    // Checked after both calls, so neither may have put an error into chain.
    EXPECT_EQ(chain.code, 0) << chain.message;
    int width = 0;
    // Four advances of INT32_MAX must saturate at INT_MAX rather than wrap; the null pointers skip
    // the outputs not wanted.
    hostile.GetStringExtent("AAAA", 4, &width, nullptr, nullptr);
    EXPECT_EQ(width, std::numeric_limits<int>::max());
}

TEST_F(TextRendererTest, GlyphsStayWholeAnywhereInAWideViewport)
{
    // The quad spans exactly the glyph's pixels wherever the pen falls between pixel
    // edges, so no column or row of the atlas is lost or doubled.
    const int width = 640, height = 480;
    // The viewport matches the resized surface so pen coordinates map one to one onto pixels.
    ASSERT_EQ(context.Resize(width, height), 0);
    glViewport(0, 0, width, height);
    for (unsigned code : {unsigned('W'), unsigned('M'), 200u, unsigned('j')}) {
        std::vector<std::pair<int, int>> ink = AtlasInk(code);
        // Pens at the left edge, the middle and near the right edge of the 640-pixel width.
        for (int x : {0, 317, 600, 633}) {
            glClearColor(0, 0, 0, 1);
            glClear(GL_COLOR_BUFFER_BIT);
            ZQGLError chain;
            // Code 200 narrows to the same byte in a char.
            ASSERT_TRUE(renderer->RenderString(std::string(1, static_cast<char>(code)), 0, x, 460, &chain));
            std::vector<unsigned char> pixels = ReadPixels(width, height);
            int minX = width, minY = height, count = 0;
            for (int y = 0; y < height; ++y)
                for (int px = 0; px < width; ++px)
                    if (pixels[(static_cast<size_t>(y) * width + px) * 4] > 127) {
                        minX = std::min(minX, px);
                        minY = std::min(minY, y);
                        ++count;
                    }
            // The inked pixels' lower left corner against the glyph's own.
            int inkMinX = width, inkMinY = height;
            for (auto [ix, iy] : ink) {
                inkMinX = std::min(inkMinX, ix);
                inkMinY = std::min(inkMinY, iy);
            }
            const ZQGLGlyph& g = *ZQGLFixed12Font().GetGlyph(&code);
            // The cell's left edge is the pen x plus the glyph's xOffset, within one pixel.
            EXPECT_NEAR(minX - inkMinX, x + g.xOffset, 1) << code << " at " << x;
            const int x0 = minX - inkMinX, y0 = minY - inkMinY;
            int matched = 0;
            for (auto [ix, iy] : ink)
                matched += pixels[(static_cast<size_t>(y0 + iy) * width + x0 + ix) * 4] > 127 ? 1 : 0;
            EXPECT_EQ(matched, static_cast<int>(ink.size())) << code << " at " << x;
            EXPECT_EQ(count, static_cast<int>(ink.size())) << code << " at " << x;
        }
    }
}

}  // namespace KVR_UNITY_ID
