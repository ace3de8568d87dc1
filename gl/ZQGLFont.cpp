#include "gl/ZQGLFont.h"

#include <algorithm>
#include <limits>

// Built by the font tool at build time (tools/build/kvrfontatlas.cpp).
extern const ZQGLFontData kZQGLFixed12Data;

const ZQGLGlyph ZQGLDefaultGlyph = {-1, 0, 0, 0, 0, 4, 0, 0};

int ZQGLMarkupLength(const char* text, int i, int length)
{
    if (i + 1 >= length)
        return 1;  // a final ESC: there is no selector byte to read
    int span;
    switch (text[i + 1]) {
    case 'F': span = 14; break;
    case 'L':
    case 'T': span = 8; break;
    case 'M': span = 5; break;
    default: span = 1; break;
    }
    return span < length - i ? span : length - i;
}

namespace zqgl_detail {

namespace {
constexpr long long kLimit = std::numeric_limits<int>::max();
}

void FontStringExtent(const ZQGLFontBase& font, const char* text, int length, int* width, int* ascent, int* descent)
{
    long long sum = 0;  // a font's advances are its own data: keep their sum from overflowing
    for (int i = 0; text && i < length;) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte == 27) {
            i += ZQGLMarkupLength(text, i, length);
            continue;
        }
        unsigned code = byte;
        sum += font.GetGlyph(&code)->advance;
        sum = std::clamp(sum, -kLimit, kLimit);
        ++i;
    }
    const int* info = font.GetInfo();
    if (width)
        *width = static_cast<int>(sum);
    if (ascent)
        *ascent = info[2];
    if (descent)
        *descent = info[3];
}

}  // namespace zqgl_detail

ZQGLCachedFontFixed12::ZQGLCachedFontFixed12() : ZQGLCachedFont(&kZQGLFixed12Data) {}

const ZQGLCachedFontFixed12& ZQGLFixed12Font()
{
    static const ZQGLCachedFontFixed12 font;
    return font;
}

const ZQGLFontData& ZQGLFixed12FontData()
{
    return kZQGLFixed12Data;
}
