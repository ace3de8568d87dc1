/*
 * Draws text as one textured quad per byte, using a single shader program from the base program
 * set. The constructor registers the vertex layout and the uniform tables against the values
 * block, then compiles the stored shaders, reporting failures through the chain. SetFont uploads
 * the font's atlas into a texture the renderer owns, and sets the colour. RenderString fills a
 * per-glyph record with the clamped pen position and hands it to _render. The overrides below then
 * write that glyph's quad in _update_buffers and issue the draw in _draw; the remaining hooks do
 * nothing.
 */
#include "gl/RenderTXF.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "FontShaders.h"
#include "gl/ZQGLShaderKeys.h"

namespace {

// Gives a member's byte offset inside RenderTXFValues, so the uniform table can find its value
// relative to the values block passed to _initializeVars.
#define TXF_OFF(member) static_cast<uint64_t>(offsetof(RenderTXFValues, member))

// 16 bytes is the size of font_color4d, four 4-byte floats.
const ZQGLUniformDesc kFontUniforms[] = {
    {1, 1, sizeof(ZQGLTextureBinding), "fonttex", ZQGL_SAMPLER, TXF_OFF(fonttex)},
    {1, 1, 16, "font_color4d", ZQGL_VEC4, TXF_OFF(font_color4d)},
};

#undef TXF_OFF

// The stride of 24 bytes is six floats per corner. Texture coordinates start at byte 12, the
// fourth float, matching the corner layout written in _update_buffers.
const ZQGLAttributeDesc kFontAttributes[] = {
    {"scrcoord2d", 2, GL_FLOAT, 24, 0, 0},
    {"texcoord2d", 2, GL_FLOAT, 24, 12, 0},
};

const ZQGLProgramDesc kFont{"FONT", 2, 2};
const ZQGLProgramDesc* const kPrograms[1] = {&kFont};

// The starting values draw white text with no atlas texture, since texture 0 is what SetFont and
// the destructor test for.
RenderTXFValues MakeTemplate()
{
    RenderTXFValues v{};
    v.fonttex = {0, 1, GL_TEXTURE_2D};
    for (float& c : v.font_color4d)
        c = 1.0f;
    return v;
}

const RenderTXFValues& Template()
{
    static const RenderTXFValues kTemplate = MakeTemplate();
    return kTemplate;
}

}  // namespace

// values is copied from the template before its address is registered. If registration fails, the
// shaders are never compiled.
RenderTXF::RenderTXF(ZQGLError* chain) : ZQGLProgramSet(kPrograms, nullptr, kZQGLKeyFont), values(Template())
{
    const ZQGLAttributeDesc* const attributes[1] = {kFontAttributes};
    const ZQGLUniformDesc* const uniformTables[1] = {kFontUniforms};
    if (!_initializeVars(attributes, uniformTables, &values, chain)) {
        ZQGLReportError(chain, 1, "[RenderTXF::RenderTXF] Cannot initialize program variables!");
        return;
    }
    const ZQGLStoredSource* const vertex[1] = {&kStored_FONT_vert};
    const ZQGLStoredSource* const fragment[1] = {&kStored_FONT_frag};
    if (!_initializeStored(vertex, fragment, chain))
        ZQGLReportError(chain, 1, "[RenderTXF::RenderTXF] Cannot initialize TXF!");
}

// Deleting the texture is a GL call, so this thread's context must be current.
RenderTXF::~RenderTXF()
{
    if (values.fonttex.texture != 0)
        glDeleteTextures(1, &values.fonttex.texture);
}

void RenderTXF::SetFont(const ZQGLFontBase* font, const float colour[4])
{
    // The comparison is made before the assignment, so it sees the previous font.
    const bool changed = font != values.font;
    values.font = font;
    if (!font)
        return;
    // The atlas is rebuilt for the first font and for a different font pointer. The same pointer
    // with a changed bitmap keeps the old atlas.
    if (values.fonttex.texture == 0 || changed) {
        // The stored atlas is 256 x 256 bytes whatever the info claims: a texture never
        // reads beyond it. Rows are 256 bytes, so a narrower atlas still reads its own.
        const int* info = font->GetInfo();
        // For example, an info width of 1000 becomes kZQGLFontAtlasSide, and 0 or a negative width
        // becomes 1.
        const int width = std::clamp(info[0], 1, kZQGLFontAtlasSide);
        const int height = std::clamp(info[1], 1, kZQGLFontAtlasSide);
        ZQGLCreateTexture(&values.fonttex.texture, GL_TEXTURE_2D, GL_RGBA, width, height, 1, GL_RED,
                          GL_UNSIGNED_BYTE, GL_NEAREST, nullptr);
        glBindTexture(GL_TEXTURE_2D, values.fonttex.texture);
        GLint unpackAlignment = 4, rowLength = 0;
        glGetIntegerv(GL_UNPACK_ALIGNMENT, &unpackAlignment);
        glGetIntegerv(GL_UNPACK_ROW_LENGTH, &rowLength);
        // Alignment 1 lets single-byte rows of any width upload. The caller's unpack state is
        // saved above and restored below, so later uploads keep their settings.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, kZQGLFontAtlasSide);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RED, GL_UNSIGNED_BYTE, font->GetBitmap());
        glPixelStorei(GL_UNPACK_ALIGNMENT, unpackAlignment);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, rowLength);
        glBindTexture(GL_TEXTURE_2D, 0);
    }
    // A null colour keeps the previous one.
    if (colour)
        std::memcpy(values.font_color4d, colour, sizeof values.font_color4d);
}

bool RenderTXF::RenderString(const std::string& text, int line, int x, int y, ZQGLError* chain)
{
    if (!values.font) {
        ZQGLReportError(chain, 1, "[RenderTXF::RenderString] Invalid argument txf!");
        return false;
    }
    if (programs[0] == 0) {
        ZQGLReportError(chain, 1, "[RenderTXF::RenderString] Shader program not initialized!");
        return false;
    }
    GLint viewport[4] = {};
    glGetIntegerv(GL_VIEWPORT, viewport);
    if (viewport[2] < 1 || viewport[3] < 1)
        return true;  // an empty viewport shows nothing (and would divide by its size)
    const int* info = values.font->GetInfo();
    // 64-bit, and kept within ±2^24 pixels when handed on: a hostile line number or
    // font cannot overflow the pen, and a glyph that far out lies off the viewport.
    constexpr long long kFar = 1LL << 24;
    long long penX = x;
    // For example, y = 10, line = 2 and an ascent plus descent of 12 + 4 give penY = 10 + 2 × 16 =
    // 42. A larger line number moves the pen up, since the origin is the lower left corner.
    const long long lineHeight = static_cast<long long>(info[2]) + info[3];
    const long long penY = static_cast<long long>(y) + static_cast<long long>(line) * lineHeight;
    for (unsigned char byte : text) {
        unsigned code = byte;
        const ZQGLGlyph* glyph = values.font->GetGlyph(&code);
        ZQGLRenderParamsTXF record;
        record.glyph = glyph;
        record.viewportWidth = viewport[2];
        record.viewportHeight = viewport[3];
        record.penX = static_cast<int32_t>(std::clamp(penX, -kFar, kFar));
        record.penY = static_cast<int32_t>(std::clamp(penY, -kFar, kFar));
        record.glyphWidth = glyph->width;
        record.glyphHeight = glyph->height;
        // A failed glyph is reported, but the loop goes on and the pen still advances.
        if (!_render<0, true>(&record, chain))
            ZQGLReportError(chain, 1, "[RenderTXF::RenderString] Glyph rendering failure");
        penX = std::clamp(penX + glyph->advance, -kFar, kFar);
    }
    return true;
}

// This renderer has no uniform work of its own per program or per iteration.
void RenderTXF::_set_uniforms(unsigned, ZQGLRenderParams*) {}
void RenderTXF::_set_loop_uniforms(unsigned, unsigned, ZQGLRenderParams*) {}

// Positions divide by W - 1 but sizes divide by W. For a 101-pixel viewport with penX 50, xOffset
// 0 and width 10: gx = 0.5, left = 0, and right = 2 × (0.5 + 10/101) - 1 ≈ 0.198.
void RenderTXF::_update_buffers(ZQGLRenderParams* params)
{
    if (!params || !values.font)
        return;
    const auto& r = *static_cast<const ZQGLRenderParamsTXF*>(params);
    const ZQGLGlyph& g = *r.glyph;
    const int* info = values.font->GetInfo();
    // A viewport of one pixel would divide by zero in W - 1.
    const float W = static_cast<float>(r.viewportWidth), H = static_cast<float>(r.viewportHeight);
    const float spanX = W > 1.0f ? W - 1.0f : 1.0f, spanY = H > 1.0f ? H - 1.0f : 1.0f;
    // The atlas texture's own size (SetFont keeps it within the stored 256 x 256).
    const float A = static_cast<float>(std::clamp(info[0], 1, kZQGLFontAtlasSide));
    const float B = static_cast<float>(std::clamp(info[1], 1, kZQGLFontAtlasSide));
    // In double: a font's offsets and atlas places are its own data and may be extreme.
    const float gx = static_cast<float>((static_cast<double>(g.xOffset) + r.penX) / spanX);
    const float gy = static_cast<float>((static_cast<double>(g.yOffset) + r.penY) / spanY);
    const float left = 2.0f * gx - 1.0f, right = 2.0f * (gx + static_cast<float>(r.glyphWidth) / W) - 1.0f;
    const float bottom = 2.0f * gy - 1.0f, top = 2.0f * (gy + static_cast<float>(r.glyphHeight) / H) - 1.0f;
    // The atlas size uses the same clamp as SetFont, so coordinates match the texture. For
    // example, atlasX 32, width 16 and A 256 give s from 0.125 to 0.1875.
    const float s0 = static_cast<float>(g.atlasX / static_cast<double>(A));
    const float s1 = static_cast<float>((static_cast<double>(g.atlasX) + r.glyphWidth) / A);
    const float t0 = static_cast<float>(g.atlasY / static_cast<double>(B));
    const float t1 = static_cast<float>((static_cast<double>(g.atlasY) + r.glyphHeight) / B);
    const float corners[4][6] = {
        {left, bottom, 0, s0, t0, 0},
        {right, bottom, 0, s1, t0, 0},
        {right, top, 0, s1, t1, 0},
        {left, top, 0, s0, t1, 0},
    };
    std::memcpy(values.vertices, corners, sizeof corners);
    // Two counter-clockwise triangles, 0-1-2 and 2-3-0, matching the front face set in _draw.
    static const GLuint kIndices[6] = {0, 1, 2, 2, 3, 0};
    // Both buffers are uploaded again for every glyph.
    ZQGLUploadVBO(vertexBuffers.names[0], sizeof values.vertices, values.vertices, GL_DYNAMIC_DRAW);
    ZQGLUploadIBO(indexBuffers.names[0], sizeof kIndices, kIndices, GL_DYNAMIC_DRAW);
}

bool RenderTXF::_update_FBOs(ZQGLError*)
{
    return true;
}

void RenderTXF::_draw(unsigned, ZQGLRenderParams*)
{
    // These states stay set after the draw, because _disable_states does nothing. The depth test
    // is off so the text ignores scene depth, and blending uses the text's alpha.
    glFrontFace(GL_CCW);
    glDisable(GL_DEPTH_TEST);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    // Six unsigned-int indices read from the start of the bound index buffer.
    glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_INT, nullptr);
}

void RenderTXF::_draw_loop(unsigned, unsigned, ZQGLRenderParams*) {}
void RenderTXF::_enable_states(unsigned) {}
void RenderTXF::_disable_states(unsigned) {}
