// Glyph-atlas fonts of the text renderer.
//
// A font is static data: a small info record, one glyph record per 8-bit code and a
// coverage atlas that becomes one texture. ZQGLCachedFont looks the glyphs up through
// an ordered map keyed by each record's code field, so a record whose code field is
// not its slot (a font lacking a code) falls back to the default glyph.
#pragma once

#include <cstdint>
#include <map>

#include "platform/Export.h"

struct ZQGLFontInfo {
    int32_t reserved0;
    int32_t glyphCount;   ///< not read
    int32_t atlasWidth;   ///< texels of the atlas texture
    int32_t atlasHeight;  ///< rows of the atlas texture (at most the stored 256)
    int32_t ascent;
    int32_t descent;
    int32_t reserved1;
};

/// One glyph in pixels; the offsets place its lower left corner relative to the pen, y up.
struct ZQGLGlyph {
    int32_t code;
    int32_t width;
    int32_t height;
    int32_t xOffset;
    int32_t yOffset;
    int32_t advance;
    int32_t atlasX;
    int32_t atlasY;
};

constexpr int kZQGLFontGlyphs = 256;
constexpr int kZQGLFontAtlasSide = 256;

struct ZQGLFontData {
    ZQGLFontInfo info;
    ZQGLGlyph glyphs[kZQGLFontGlyphs];
    /// One coverage byte (0 or 255) per texel, rows of 256, bottom row first.
    unsigned char atlas[kZQGLFontAtlasSide * kZQGLFontAtlasSide];
};

class KVR_API ZQGLFontBase {
public:
    virtual ~ZQGLFontBase() = default;
    /// The record of *code, or the default glyph (advance 4, nothing drawn) for a code
    /// the font lacks or a null pointer.
    virtual const ZQGLGlyph* GetGlyph(const unsigned* code) const = 0;
    /// Width = the advances of the text's bytes with markup skipped; ascent and descent
    /// from the font info. Any output pointer may be null.
    virtual void GetStringExtent(const char* text, int length, int* width, int* ascent, int* descent) const = 0;
    /// Atlas width, atlas height, ascent, descent.
    virtual const int* GetInfo() const = 0;
    virtual const unsigned char* GetBitmap() const = 0;
};

/// The glyph returned for a code that a font lacks.
KVR_API extern const ZQGLGlyph ZQGLDefaultGlyph;

/// Bytes that a string's markup spans from its ESC (27) at `text[i]`: 14 for "F",
/// 8 for "L" and "T", 5 for "M", else 1 (the ESC alone, also when it ends the text).
/// Never more than the bytes left, so a cut sequence cannot run past the text.
KVR_API int ZQGLMarkupLength(const char* text, int i, int length);

namespace zqgl_detail {
KVR_API void FontStringExtent(const ZQGLFontBase& font, const char* text, int length, int* width, int* ascent,
                              int* descent);
}

/// A font over static ZQGLFontData. The parameters are the glyph count and the atlas
/// storage the data must have.
template <unsigned Glyphs, unsigned AtlasWidth, unsigned AtlasRows>
class ZQGLCachedFont : public ZQGLFontBase {
    static_assert(Glyphs == kZQGLFontGlyphs && AtlasWidth == kZQGLFontAtlasSide && AtlasRows == kZQGLFontAtlasSide,
                  "the font data holds 256 glyphs and a 256 x 256 atlas");

public:
    explicit ZQGLCachedFont(const ZQGLFontData* data) : data_(data)
    {
        for (unsigned i = 0; i < Glyphs; ++i)
            glyphs_[static_cast<uint32_t>(data->glyphs[i].code)] = data->glyphs[i];
    }
    ~ZQGLCachedFont() override { glyphs_.clear(); }
    ZQGLCachedFont(const ZQGLCachedFont&) = delete;
    ZQGLCachedFont& operator=(const ZQGLCachedFont&) = delete;

    const ZQGLGlyph* GetGlyph(const unsigned* code) const override
    {
        if (!code)
            return &ZQGLDefaultGlyph;
        auto found = glyphs_.find(*code);
        return found == glyphs_.end() ? &ZQGLDefaultGlyph : &found->second;
    }
    void GetStringExtent(const char* text, int length, int* width, int* ascent, int* descent) const override
    {
        zqgl_detail::FontStringExtent(*this, text, length, width, ascent, descent);
    }
    const int* GetInfo() const override { return &data_->info.atlasWidth; }
    const unsigned char* GetBitmap() const override { return data_->atlas; }

private:
    std::map<uint32_t, ZQGLGlyph> glyphs_;
    const ZQGLFontData* data_;
};

/// The fixed 12-pixel font: 6-pixel cells, ascent 10, descent 2, ISO-8859-1 codes.
class KVR_API ZQGLCachedFontFixed12 : public ZQGLCachedFont<256, 256, 256> {
public:
    ZQGLCachedFontFixed12();
};

/// The one fixed 12-pixel font, built on first use (safe from any thread) and emptied
/// at exit; immutable in between.
KVR_API const ZQGLCachedFontFixed12& ZQGLFixed12Font();

/// The data of the fixed 12-pixel font, generated at build time from a monospaced
/// outline font.
KVR_API const ZQGLFontData& ZQGLFixed12FontData();
