// Build step: rasterises the fixed 12-pixel font of the text renderer.
//
//   kvrfontatlas FONT.ttf OUT.cpp
//
// Every ISO-8859-1 code is drawn from the monospaced outline font with FreeType's
// monochrome renderer at a 10-pixel em (capitals 7 pixels high) into its own 6 x 12
// cell of a 256 x 128 atlas, and the glyph records and atlas are written as the
// ZQGLFontData definition kZQGLFixed12Data. Codes 127 to 159 are empty with advance
// 0, every other code advances 6; a code the font lacks is empty. The output is
// generated at every build from the installed font and never kept in the sources.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "gl/ZQGLFont.h"
#include "platform/AtomicFile.h"

namespace {

constexpr int kEm = 10;
constexpr int kAdvance = 6;
constexpr int kCellWidth = 6;
constexpr int kCellHeight = 12;
constexpr int kAscent = 10;
constexpr int kDescent = 2;
constexpr int kAtlasWidth = 256;
constexpr int kAtlasHeight = 128;
constexpr int kCellsPerRow = kAtlasWidth / kCellWidth;

struct Bitmap {
    int width = 0, height = 0;
    int left = 0;    // pixels from the pen to the first column
    int bottom = 0;  // pixels from the baseline up to the lowest row
    std::vector<unsigned char> rows;  // top row first, one byte per pixel (0 or 1)
    bool At(int x, int y) const { return rows[static_cast<size_t>(y) * width + x] != 0; }
};

// The glyph's monochrome bitmap without its empty border rows and columns.
bool Render(FT_Face face, unsigned long code, Bitmap& out)
{
    FT_UInt index = FT_Get_Char_Index(face, code);
    if (index == 0)
        return false;
    if (FT_Load_Glyph(face, index, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO | FT_LOAD_MONOCHROME) != 0)
        return false;
    const FT_Bitmap& b = face->glyph->bitmap;
    if (b.pixel_mode != FT_PIXEL_MODE_MONO || b.rows == 0 || b.width == 0)
        return false;
    int w = static_cast<int>(b.width), h = static_cast<int>(b.rows);
    std::vector<unsigned char> full(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            full[static_cast<size_t>(y) * w + x] = (b.buffer[y * b.pitch + x / 8] >> (7 - x % 8)) & 1;
    int x0 = w, x1 = -1, y0 = h, y1 = -1;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (full[static_cast<size_t>(y) * w + x]) {
                x0 = std::min(x0, x);
                x1 = std::max(x1, x);
                y0 = std::min(y0, y);
                y1 = std::max(y1, y);
            }
    if (x1 < 0)
        return false;
    out.width = x1 - x0 + 1;
    out.height = y1 - y0 + 1;
    out.left = face->glyph->bitmap_left + x0;
    out.bottom = face->glyph->bitmap_top - (y1 + 1);
    out.rows.resize(static_cast<size_t>(out.width) * out.height);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x)
            out.rows[static_cast<size_t>(y) * out.width + x] = full[static_cast<size_t>(y + y0) * w + x + x0];
    return true;
}

// Keeps the part of the glyph inside its cell: columns 0 to 5 from the pen, rows
// from the descent to the ascent.
void ClipToCell(Bitmap& g)
{
    int cx0 = std::max(0, -g.left), cx1 = std::min(g.width, kCellWidth - g.left);
    int cy0 = std::max(0, g.bottom + g.height - kAscent);  // rows cut at the top
    int cy1 = std::min(g.height, g.bottom + g.height + kDescent);
    if (cx0 >= cx1 || cy0 >= cy1) {
        g.width = g.height = 0;
        return;
    }
    Bitmap c;
    c.width = cx1 - cx0;
    c.height = cy1 - cy0;
    c.left = g.left + cx0;
    c.bottom = g.bottom + (g.height - cy1);
    c.rows.resize(static_cast<size_t>(c.width) * c.height);
    for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x)
            c.rows[static_cast<size_t>(y) * c.width + x] = g.At(x + cx0, y + cy0);
    g = c;
}

bool WriteFile(const std::string& path, const std::string& text)
{
    // A generated source is replaced whole or not at all, as every output is.
    AtomicFileWriter out;
    return out.Open(path) && out.Write(text.data(), text.size()) && out.Commit();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: kvrfontatlas FONT.ttf OUT.cpp\n");
        return 2;
    }
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    if (FT_Init_FreeType(&library) != 0 || FT_New_Face(library, argv[1], 0, &face) != 0 ||
        FT_Set_Pixel_Sizes(face, 0, kEm) != 0) {
        std::fprintf(stderr, "kvrfontatlas: cannot load the font %s\n", argv[1]);
        return 1;
    }
    static ZQGLFontData data = {};
    data.info = {0, kZQGLFontGlyphs, kAtlasWidth, kAtlasHeight, kAscent, kDescent, kZQGLFontGlyphs};
    int drawn = 0;
    for (int code = 0; code < kZQGLFontGlyphs; ++code) {
        ZQGLGlyph& g = data.glyphs[code];
        g = {code, 0, 0, 0, 0, (code >= 127 && code <= 159) ? 0 : kAdvance, 0, 0};
        Bitmap bitmap;
        if (code < 33 || (code >= 127 && code <= 160) || !Render(face, static_cast<unsigned long>(code), bitmap))
            continue;
        ClipToCell(bitmap);
        if (bitmap.width == 0)
            continue;
        // A full-width letter starts at the pen, so the cell's last column is the gap
        // between letters (capitals and most lower case are 5 pixels wide).
        if (bitmap.width == kCellWidth - 1)
            bitmap.left = 0;
        int cellX = (code % kCellsPerRow) * kCellWidth;
        int cellY = (code / kCellsPerRow) * kCellHeight;
        g.width = bitmap.width;
        g.height = bitmap.height;
        g.xOffset = bitmap.left;
        g.yOffset = bitmap.bottom;
        g.atlasX = cellX;
        g.atlasY = cellY;
        for (int y = 0; y < bitmap.height; ++y)  // atlas rows run bottom up
            for (int x = 0; x < bitmap.width; ++x)
                if (bitmap.At(x, bitmap.height - 1 - y))
                    data.atlas[static_cast<size_t>(cellY + y) * kZQGLFontAtlasSide + cellX + x] = 255;
        ++drawn;
    }
    FT_Done_Face(face);
    FT_Done_FreeType(library);
    if (drawn < 150) {
        std::fprintf(stderr, "kvrfontatlas: %s drew only %d glyphs\n", argv[1], drawn);
        return 1;
    }

    std::ostringstream out;
    out << "// Generated by kvrfontatlas from " << argv[1] << "; do not edit.\n"
        << "#include \"gl/ZQGLFont.h\"\n\nextern const ZQGLFontData kZQGLFixed12Data;\n"
        << "const ZQGLFontData kZQGLFixed12Data = {\n  {";
    const ZQGLFontInfo& i = data.info;
    out << i.reserved0 << ", " << i.glyphCount << ", " << i.atlasWidth << ", " << i.atlasHeight << ", " << i.ascent
        << ", " << i.descent << ", " << i.reserved1 << "},\n  {\n";
    for (const ZQGLGlyph& g : data.glyphs)
        out << "    {" << g.code << ", " << g.width << ", " << g.height << ", " << g.xOffset << ", " << g.yOffset
            << ", " << g.advance << ", " << g.atlasX << ", " << g.atlasY << "},\n";
    out << "  },\n  {";
    // Only the rows in use; the rest of the array is zero.
    int lastRow = 0;
    for (int y = 0; y < kZQGLFontAtlasSide; ++y)
        for (int x = 0; x < kZQGLFontAtlasSide; ++x)
            if (data.atlas[static_cast<size_t>(y) * kZQGLFontAtlasSide + x])
                lastRow = y;
    size_t used = static_cast<size_t>(lastRow + 1) * kZQGLFontAtlasSide;
    for (size_t k = 0; k < used; ++k)
        out << ((k % 32) == 0 ? "\n   " : "") << static_cast<int>(data.atlas[k]) << ",";
    out << "\n  },\n};\n";
    if (!WriteFile(argv[2], out.str())) {
        std::fprintf(stderr, "kvrfontatlas: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
