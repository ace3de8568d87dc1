// ZQGLGrid: draws the container's volume into the current framebuffer by ray marching.
//
// A stencil pass ("GRID_ST") marks the pixels where the unit box of the normalised grid
// lies in front of the scene; a full-screen pass ("GRID_RM") marches those pixels only.
// Each ray runs from the near plane through the box, samples at the middle of steps of
// the normalised step length, stops at the scene depth, and shades every sample as the
// CPU volume shading does (gl/ZQGLVolumeContract.h states what the textures hold). The
// result is premultiplied: rgb' = x rgb^y, alpha 1 - transmittance.
//
// The march is bounded to 2048 steps; a step that is 0 or not finite draws nothing.
#pragma once

#include <GL/glew.h>

#include "gl/ZQGLError.h"
#include "gl/ZQGLHelpers.h"
#include "gl/ZQGLProgramSet.h"
#include "gl/ZQGLRenderParams.h"
#include "gl/ZQGLVolumeContract.h"
#include "platform/Export.h"

/// The values the two programs read, in this order; matrices column-major.
struct ZQGLGridValues {
    float M[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};  ///< normalised grid to world
    float V[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float P[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float Minv[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float Vinv[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float Pinv[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float VM[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};      ///< V · M
    float PVM[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};     ///< P · V · M
    float VMinv[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};   ///< M⁻¹ · V⁻¹
    float PVMinv[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};  ///< M⁻¹ · V⁻¹ · P⁻¹
    ZQGLTextureBinding texVal{0, 1, GL_TEXTURE_3D};
    ZQGLTextureBinding texCol{0, 2, GL_TEXTURE_3D};
    ZQGLTextureBinding texIM{0, 3, GL_TEXTURE_3D};
    ZQGLTextureBinding texParams{0, 4, GL_TEXTURE_2D};
    ZQGLTextureBinding texDepth{0, 5, GL_TEXTURE_2D};  ///< owned by the renderer
    float eye_ds[4] = {};               ///< eye in normalised grid space; w the signed normalised step
    float Gamma_DoShadows_dsW[4] = {};  ///< min(γ, 1); 1/γ when γ > 1 else 1; shadow code; world step
};

class KVR_API ZQGLGrid : public ZQGLProgramSet<2, 1, 2, 0> {
public:
    static constexpr unsigned kRayMarch = 0, kStencil = 1;

    /// Builds both programs; a caller tests the chain to learn whether it is usable.
    explicit ZQGLGrid(ZQGLError* err);
    /// Also deletes the depth texture, which the program set does not own.
    ~ZQGLGrid() override;

    /// Stencil pass and ray-marching pass into the current framebuffer. Afterwards the
    /// stencil test is off and colour and depth writes are on.
    bool Render(bool hasDepth, ZQGLError* err);
    /// Refreshes texDepth: the viewport's depth, or 1.0 (the far plane) without one.
    void ReadDepth(bool hasDepth);

    ZQGLGridValues values;

    GLuint Program(unsigned p) const { return programs[p]; }
    ZQGLUniformsBase* Uniforms(unsigned p) const { return uniforms[p]; }
    GLint AttributeLocation(unsigned p) const { return attributes[p] ? attributes[p]->GetLocation(0) : -1; }

protected:
    void _set_uniforms(unsigned, ZQGLRenderParams*) override {}
    void _set_loop_uniforms(unsigned, unsigned, ZQGLRenderParams*) override {}
    void _update_buffers(ZQGLRenderParams* params) override;
    bool _update_FBOs(ZQGLError*) override { return true; }
    void _draw(unsigned program, ZQGLRenderParams* params) override;
    void _draw_loop(unsigned, unsigned, ZQGLRenderParams*) override {}
    void _enable_states(unsigned) override {}
    void _disable_states(unsigned) override {}
};

/// Fills the value block (all but texDepth): eye_ds.w = *step, negated unless
/// positiveStep; the gamma pair, the shadow code (0.333 for shadow1 plus 0.666 for
/// shadow2) and the world step; the matrices, their inverses and products; the eye
/// (translation of M⁻¹ · V⁻¹); the four texture names. A null step or world step is
/// taken as 0 (nothing is drawn), a null gamma as 1, a null matrix as the identity.
KVR_API void ZQGLSetGridParams(ZQGLGrid* grid, const float* step, const float* worldStep, const float* gamma,
                               bool shadow1, bool shadow2, bool positiveStep, const float P[16], const float V[16],
                               const float M[16], GLuint volumeTexture, GLuint colourTexture, GLuint illumTexture,
                               GLuint paramsTexture);

/// The inverse of a 4 x 4 matrix by cofactors (the layout does not matter: the inverse
/// of the transpose is the transpose of the inverse). A singular matrix gives
/// non-finite elements, as the preview's inverse does.
KVR_API void ZQGLInvertMatrix4(float out[16], const float in[16]);
