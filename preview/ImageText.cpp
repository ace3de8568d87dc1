/*
 * Rasterises wide text with FreeType and the embedded font into one byte per pixel. The
 * constructor splits the text at line feeds and measures each line by its glyph advances. It sizes
 * the bitmap from the widest line and the stacked line boxes, then renders each glyph in
 * monochrome and marks the bytes it covers. Coverage answers lookups with y counted from the
 * bottom, over rows stored top first. Any failure leaves the sizes at 0, so IsValid is false.
 */
#include "preview/ImageText.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <new>
#include <string>

#include "preview/EmbeddedFont.h"

namespace {

constexpr FT_UInt kPixelsPerEm = 11;  // 8 points at 96 dots per inch
constexpr int kLineGap = 3;

// One FreeType library and face per rasteriser: nothing shared between threads.
class Face {
public:
    Face()
    {
        if (FT_Init_FreeType(&library_) != 0) {
            library_ = nullptr;
            return;
        }
        const EmbeddedBytes font = EmbeddedFont();
        // On failure face_ is only cleared; FT_Done_FreeType in the destructor still disposes of
        // any face the library created.
        if (FT_New_Memory_Face(library_, font.data, static_cast<FT_Long>(font.size), 0, &face_) != 0 ||
            FT_Set_Pixel_Sizes(face_, 0, kPixelsPerEm) != 0)
            face_ = nullptr;
    }
    ~Face()
    {
        if (face_)
            FT_Done_Face(face_);
        if (library_)
            FT_Done_FreeType(library_);
    }
    Face(const Face&) = delete;
    Face& operator=(const Face&) = delete;

    FT_Face Get() const { return face_; }

private:
    FT_Library library_ = nullptr;
    FT_Face face_ = nullptr;
};

// Sums glyph advances, kept in 26.6 fixed point, as whole pixels. The first glyph that fails to
// load fails the whole line, which the caller then leaves out of the height and the drawing.
bool Measure(FT_Face face, const std::wstring& line, long& width)
{
    width = 0;
    for (wchar_t c : line) {
        if (FT_Load_Char(face, static_cast<FT_ULong>(c), FT_LOAD_DEFAULT | FT_LOAD_TARGET_MONO) != 0)
            return false;
        // Shifting by 6 drops the fraction of each glyph on its own: an advance of 448 gives 7
        // pixels.
        width += face->glyph->advance.x >> 6;
    }
    return true;
}

// Gives a multiple of 4 strictly above v: 37 gives 40, and 40 gives 44.
int32_t RoundUp4(long v)
{
    return static_cast<int32_t>(v / 4 * 4 + 4);
}

}  // namespace

KVRImgTextGDI::KVRImgTextGDI(const wchar_t* text)
{
    if (!text || !*text)
        return;
    std::vector<std::wstring> lines(1);
    bool onlyFeeds = true;
    for (const wchar_t* c = text; *c; ++c) {
        if (*c == L'\n') {
            lines.emplace_back();
        } else {
            lines.back().push_back(*c);
            onlyFeeds = false;
        }
    }
    if (onlyFeeds)
        return;
    Face face;
    FT_Face f = face.Get();
    if (!f)
        return;
    const long ascender = f->size->metrics.ascender >> 6;
    const long descender = f->size->metrics.descender >> 6;  // negative
    // The box spans the ascent plus the descent: ascender 11 and descender -3 give a line of 14.
    const long line = ascender - descender;
    long widest = 0, total = 0;
    bool first = true;
    std::vector<bool> measured(lines.size(), false);
    for (size_t i = 0; i < lines.size(); ++i) {
        long w = 0;
        if (!Measure(f, lines[i], w))
            continue;
        measured[i] = true;
        widest = std::max(widest, w);
        total += first ? line : line + kLineGap;
        first = false;
    }
    if (first)
        return;
    const int32_t w = RoundUp4(widest), h = RoundUp4(total);
    try {
        // An allocation failure returns before the sizes are set, which keeps IsValid false.
        bits.assign(size_t(w) * size_t(h), 0);
    } catch (const std::bad_alloc&) {
        return;
    }
    width = w;
    height = h;
    lineHeight = static_cast<int32_t>(line);

    // Lines hang from their box bottoms: the first at y = line height, each following
    // line (empty ones too) line height + 3 further down.
    long bottom = line;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            bottom += line + kLineGap;
        if (!measured[i])
            continue;
        // Adding the negative descender lifts the baseline above the box bottom: bottom 14 and
        // descender -3 give baseline 11.
        const long baseline = bottom + descender;
        long pen = 0;
        for (wchar_t c : lines[i]) {
            if (FT_Load_Char(f, static_cast<FT_ULong>(c), FT_LOAD_RENDER | FT_LOAD_TARGET_MONO) != 0)
                continue;
            const FT_GlyphSlot g = f->glyph;
            const FT_Bitmap& bm = g->bitmap;
            for (unsigned row = 0; row < bm.rows; ++row) {
                // bitmap_top is the glyph's top above the baseline, so row 0 lands that far above
                // it.
                const long y = baseline - g->bitmap_top + long(row);
                if (y < 0 || y >= h)
                    continue;
                const unsigned char* src = bm.buffer + long(row) * bm.pitch;
                for (unsigned col = 0; col < bm.width; ++col) {
                    const long x = pen + g->bitmap_left + long(col);
                    if (x < 0 || x >= w)
                        continue;
                    // Monochrome bitmaps pack 8 pixels per byte, most significant bit first. Other
                    // modes count values of 128 and up as covered.
                    const bool on = bm.pixel_mode == FT_PIXEL_MODE_MONO ? (src[col >> 3] >> (7 - (col & 7))) & 1
                                                                         : src[col] >= 128;
                    if (on)
                        bits[size_t(y) * size_t(w) + size_t(x)] = 1;
                }
            }
            // A glyph that failed to render was skipped above without moving the pen.
            pen += g->advance.x >> 6;
        }
    }
}

bool KVRImgTextGDI::Coverage(const int32_t* point) const
{
    if (!point || !IsValid())
        return false;
    const int32_t x = point[0], y = point[1];
    if (x < 0 || x >= width || y < 0 || y >= height)
        return false;
    // Lookups count y from the bottom while rows are stored top first, so y 0 reads row height -
    // 1.
    return bits[size_t(height - 1 - y) * size_t(width) + size_t(x)] != 0;
}

KVRImgText* KVRImgTextGDICreate(const wchar_t* text)
{
    // Null only when the object cannot be allocated. Text that yields nothing still gives an
    // object whose IsValid is false.
    return new (std::nothrow) KVRImgTextGDI(text);
}
