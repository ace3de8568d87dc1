// RenderTXF: draws single-line strings of 8-bit codes from a glyph-atlas font.
//
// One program "FONT" draws one textured quad per glyph into the current framebuffer:
// the atlas' coverage (red channel) becomes the alpha of the text colour, blended over
// what is there. The renderer owns the atlas texture of the font it was last given.
#pragma once

#include <GL/glew.h>

#include <cstdint>
#include <string>

#include "gl/ZQGLFont.h"
#include "gl/ZQGLProgramSet.h"
#include "gl/ZQGLRenderParams.h"
#include "platform/Export.h"

/// The renderer's value block. `vertices` is also the data of vertex buffer 0: per
/// corner x, y, 0 in normalised device coordinates and s, t, 0 in the atlas.
struct RenderTXFValues {
    float vertices[4][6];
    const ZQGLFontBase* font;
    ZQGLTextureBinding fonttex;
    float font_color4d[4];
};

class KVR_API RenderTXF : public ZQGLProgramSet<1, 1, 1, 0> {
public:
    /// Per-glyph record of a pass.
    class KVR_API ZQGLRenderParamsTXF : public ZQGLRenderParams {
    public:
        const ZQGLGlyph* glyph = nullptr;
        int32_t viewportWidth = 0;
        int32_t viewportHeight = 0;
        int32_t penX = 0;  ///< pixels from the viewport's lower left corner
        int32_t penY = 0;
        int32_t glyphWidth = 0;
        int32_t glyphHeight = 0;
    };

    /// A caller tests `chain` to learn whether the renderer is usable. No font is set.
    explicit RenderTXF(ZQGLError* chain);
    ~RenderTXF() override;

    /// Selects the font and the text colour. A null font clears the selection and keeps
    /// the colour and the atlas texture; the atlas is rebuilt only for another font.
    void SetFont(const ZQGLFontBase* font, const float colour[4]);

    /// Draws `text` with its pen starting at (x, y + line x (ascent + descent)) in
    /// viewport pixels from the lower left corner, every byte a glyph (escape bytes
    /// too). False only without a font or program; a glyph that fails leaves a gap.
    bool RenderString(const std::string& text, int line, int x, int y, ZQGLError* chain);

    RenderTXFValues values;

    /// For tests.
    GLuint Program() const { return programs[0]; }
    GLuint AtlasTexture() const { return values.fonttex.texture; }

protected:
    void _set_uniforms(unsigned program, ZQGLRenderParams* params) override;
    void _set_loop_uniforms(unsigned program, unsigned iteration, ZQGLRenderParams* params) override;
    void _update_buffers(ZQGLRenderParams* params) override;
    bool _update_FBOs(ZQGLError* err) override;
    void _draw(unsigned program, ZQGLRenderParams* params) override;
    void _draw_loop(unsigned program, unsigned iteration, ZQGLRenderParams* params) override;
    void _enable_states(unsigned program) override;
    void _disable_states(unsigned program) override;
};
