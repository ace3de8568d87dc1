// The fixed 12-pixel font's data and the glyph-atlas font operations (no GL needed).
#include "gl/ZQGLFont.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace KVR_UNITY_ID {

const ZQGLGlyph& Glyph(const ZQGLFontBase& font, unsigned code)
{
    // Dereferences the result directly, which relies on GetGlyph returning the default glyph
    // rather than null for codes it lacks.
    return *font.GetGlyph(&code);
}

// The string in a heap block of exactly its bytes, so ASan sees any read past it.
int Extent(const ZQGLFontBase& font, const std::string& text)
{
    // An empty string still gets a one-byte block, while the length passed stays 0.
    std::unique_ptr<char[]> bytes(new char[text.size() == 0 ? 1 : text.size()]);
    std::memcpy(bytes.get(), text.data(), text.size());
    // The -1 starting values make the checks fail if GetStringExtent leaves an output unwritten;
    // 10 and 2 equal info[2] and info[3] above.
    int width = -1, ascent = -1, descent = -1;
    font.GetStringExtent(bytes.get(), static_cast<int>(text.size()), &width, &ascent, &descent);
    EXPECT_EQ(ascent, 10);
    EXPECT_EQ(descent, 2);
    return width;
}

TEST(Fixed12Font, InfoAndListedGlyphMetrics)
{
    const ZQGLFontBase& font = ZQGLFixed12Font();
    const int* info = font.GetInfo();
    EXPECT_EQ(info[0], 256);
    EXPECT_EQ(info[1], 128);
    EXPECT_EQ(info[2], 10);
    EXPECT_EQ(info[3], 2);
    EXPECT_EQ(font.GetBitmap(), ZQGLFixed12FontData().atlas);

    struct Listed {
        unsigned code;
        int width, height, xOffset, yOffset, advance;
    };
    // The records the font keeps exactly (the rasterised "j" is 3 x 10, not listed here).
    const Listed listed[] = {
        {32, 0, 0, 0, 0, 6},  {65, 5, 7, 0, 0, 6},   {103, 5, 7, 0, -2, 6}, {127, 0, 0, 0, 0, 0},
        {159, 0, 0, 0, 0, 0}, {160, 0, 0, 0, 0, 6}, {200, 5, 10, 0, 0, 6},
    };
    // The listed records cover a space that draws nothing but advances 6, a glyph reaching 2
    // pixels below the baseline (103), the zero-advance ends of the 127–159 range, and 160, which
    // advances again.
    for (const Listed& l : listed) {
        const ZQGLGlyph& g = Glyph(font, l.code);
        EXPECT_EQ(g.code, static_cast<int>(l.code));
        EXPECT_EQ(g.width, l.width) << l.code;
        EXPECT_EQ(g.height, l.height) << l.code;
        EXPECT_EQ(g.xOffset, l.xOffset) << l.code;
        EXPECT_EQ(g.yOffset, l.yOffset) << l.code;
        EXPECT_EQ(g.advance, l.advance) << l.code;
    }
    EXPECT_EQ(Glyph(font, 106).yOffset, -2);  // descenders reach -2
    EXPECT_EQ(Glyph(font, 106).advance, 6);
}

TEST(Fixed12Font, EveryGlyphFitsItsCellAndTheAtlas)
{
    const ZQGLFontData& data = ZQGLFixed12FontData();
    const ZQGLFontBase& font = ZQGLFixed12Font();
    // One entry per atlas pixel, indexed y * 256 + x; -1 until a glyph's rectangle claims it. This
    // catches overlapping glyphs, and afterwards any inked pixel that no glyph claims.
    std::vector<int> owner(256 * 256, -1);
    for (unsigned code = 0; code < 256; ++code) {
        const ZQGLGlyph& g = Glyph(font, code);
        ASSERT_EQ(g.code, static_cast<int>(code));
        // Codes 127 to 159 advance 0; every other code, control characters below 32 included,
        // advances 6.
        const bool control = code >= 127 && code <= 159;
        EXPECT_EQ(g.advance, control ? 0 : 6) << code;
        if (code > 32 && code < 127) {
            EXPECT_GT(g.width, 0) << "printable ASCII " << code << " is drawn";
        }
        if (code >= 'A' && code <= 'Z') {
            EXPECT_EQ(g.yOffset + g.height, 7) << "capitals are 7 pixels high: " << char(code);
        }
        // Zero-width glyphs own no atlas pixels, so they skip the bounds and ink checks.
        if (g.width == 0)
            continue;
        EXPECT_GE(g.xOffset, 0) << code;
        EXPECT_LE(g.xOffset + g.width, 6) << code;
        // Each glyph must fit a 6-pixel cell spanning 2 below to 10 above the baseline, matching
        // the font's descent and ascent.
        EXPECT_GE(g.yOffset, -2) << code;
        EXPECT_LE(g.yOffset + g.height, 10) << code;
        ASSERT_GE(g.atlasX, 0);
        ASSERT_LE(g.atlasX + g.width, data.info.atlasWidth) << code;
        ASSERT_GE(g.atlasY, 0);
        ASSERT_LE(g.atlasY + g.height, data.info.atlasHeight) << code;
        bool inked = false;
        for (int y = g.atlasY; y < g.atlasY + g.height; ++y)
            for (int x = g.atlasX; x < g.atlasX + g.width; ++x) {
                EXPECT_EQ(owner[y * 256 + x], -1) << "glyphs " << owner[y * 256 + x] << " and " << code << " overlap";
                owner[y * 256 + x] = static_cast<int>(code);
                unsigned char c = data.atlas[y * 256 + x];
                // The atlas holds only fully off (0) or fully on (255) pixels.
                EXPECT_TRUE(c == 0 || c == 255);
                inked = inked || c != 0;
            }
        EXPECT_TRUE(inked) << code;
    }
    // Nothing outside the glyphs' rectangles is inked.
    size_t stray = 0;
    for (int i = 0; i < 256 * 256; ++i)
        if (owner[i] < 0 && data.atlas[i] != 0)
            ++stray;
    EXPECT_EQ(stray, 0u);
}

TEST(Fixed12Font, MissingCodesGiveTheDefaultGlyph)
{
    const ZQGLFontBase& font = ZQGLFixed12Font();
    // 256 is the first code past the 256 records; 0xFFFFFFFF checks that the largest unsigned code
    // also falls back safely.
    for (unsigned code : {256u, 1000u, 0xFFFFFFFFu}) {
        const ZQGLGlyph& g = Glyph(font, code);
        EXPECT_EQ(&g, &ZQGLDefaultGlyph);
    }
    EXPECT_EQ(font.GetGlyph(nullptr), &ZQGLDefaultGlyph);
    EXPECT_EQ(ZQGLDefaultGlyph.code, -1);
    EXPECT_EQ(ZQGLDefaultGlyph.width, 0);
    EXPECT_EQ(ZQGLDefaultGlyph.height, 0);
    // The default glyph advances 4, not 6, so a missing code is visible in extents (see the last
    // test).
    EXPECT_EQ(ZQGLDefaultGlyph.advance, 4);
}

TEST(Fixed12Font, StringExtentSkipsMarkup)
{
    const ZQGLFontBase& font = ZQGLFixed12Font();
    const std::string esc = "\x1b";
    struct Case {
        std::string text;
        int width;
    };
    // Each measured glyph adds 6. ESC followed by F, L, T or M skips a fixed run of 14, 8, 8 or 5
    // bytes in all. After ESC X, two of the three bytes are measured, giving 12. The last case
    // gives 12 for codes 200 and 255, so bytes above 127 are read as unsigned codes.
    const Case cases[] = {
        {"", 0},
        {"AB", 12},
        {esc + "F" + std::string(12, 'x') + "A", 6},  // 14 markup bytes, then A
        {esc + "XA", 12},                             // an unknown selector counts
        {esc + "L" + std::string(6, 'x') + "A", 6},
        {esc + "T" + std::string(6, 'x') + "AA", 12},
        {esc + "M" + "xyz" + "A", 6},
        {"A" + esc, 6},                   // a final ESC: nothing read past it
        {"A" + esc + "F" + "xx", 6},      // a cut sequence ends the text
        {std::string("\x7f\x9f\xa0", 3), 6},  // 127 and 159 advance 0, 160 advances 6
        {std::string("\xc8\xff", 2), 12},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Extent(font, c.text), c.width) << "case of " << c.text.size() << " bytes";

    int width = -1;
    // A null text or a negative length yields width 0; null ascent and descent pointers are
    // accepted.
    font.GetStringExtent(nullptr, 5, &width, nullptr, nullptr);
    EXPECT_EQ(width, 0);
    font.GetStringExtent("AB", -3, &width, nullptr, nullptr);
    EXPECT_EQ(width, 0);
}

TEST(Fixed12Font, FontLackingACodeAdvancesByTheDefault)
{
    // Works on a copy, so editing a record leaves the shared fixed font untouched.
    auto data = std::make_unique<ZQGLFontData>(ZQGLFixed12FontData());
    data->glyphs[65].code = 1065;  // the record no longer answers for "A"
    ZQGLCachedFont<256, 256, 256> font(data.get());
    // The lookup goes by each record's stored code, not its index. Code 65 now finds nothing and
    // gets the default advance 4, while 1065 finds the former A record (width 5). So "AB" measures
    // 4 + 6 = 10.
    EXPECT_EQ(Glyph(font, 65).advance, 4);
    EXPECT_EQ(Glyph(font, 1065).width, 5);
    EXPECT_EQ(Extent(font, "AB"), 10);
}

}  // namespace KVR_UNITY_ID
