// ZQGLIllumMap: the container's illumination map on the GPU, slice by slice into a 3D
// texture.
//
// "MAPS_IM" lights every texel of a slice from up to eight lights (colour x decay x
// near/far ramps x spot cone x mesh shadow x the volume's transmittance towards the
// light); with multiple scattering "MAPS_MS_L0" reduces the result to an 8 x 8 x 8
// first scattering order and "MAPS_MS_IT" adds scatter x that order x density to it.
// Each slice is one full-screen quad drawn into framebuffer 0 (1 for the 8 x 8 order)
// and copied into its slice of the 3D texture. Texel (i, j, k) of a map of W x H x D
// is the light at ((i + 0.5) / W, (j + 0.5) / H, k / (D - 1)) of the grid's unit box.
//
// The light march steps through texVal by at most dsNW.y in the unit box, in equal
// steps ending at the box's face, at a directional light's side, or dsNW.x short of a
// positioned light, at most 512 of them; the extinction per unit-box length is smoke
// density x smoke opacity x opacity curve x smoke extinction plus unburnt fuel's |X| x
// fuel opacity x fuel extinction, times the texel's weight (gl/ZQGLVolumeContract.h).
// Decay, ramps, spot cones and shadow maps follow the mesh shading's rules (world
// space, shadow bias 0.1). A step that is 0, negative or not finite leaves the light
// unattenuated.
#pragma once

#include <GL/glew.h>

#include <cstdint>

#include "gl/ZQGLProgramSet.h"
#include "gl/ZQGLRenderParams.h"
#include "platform/Export.h"

/// The renderer's value block: every uniform of its three programs reads it.
struct ZQGLIllumMapValues {
    float M[16];
    float P_2dmap[16];
    ZQGLTextureBinding texVal;
    ZQGLTextureBinding texCol;
    ZQGLTextureBinding texIM;
    ZQGLTextureBinding texL0;
    ZQGLTextureBinding texParams;
    ZQGLTextureBinding lgCubeMaps;
    ZQGLTextureBinding lg2DMaps;
    int32_t isMV;
    ZQGLLightBlock lights;
    int32_t width;
    int32_t height;
    int32_t depth;
    float d;
};

class KVR_API ZQGLIllumMap : public ZQGLProgramSet<3, 1, 1, 2> {
public:
    static constexpr unsigned kMapsIM = 0, kMapsL0 = 1, kMapsIT = 2;
    /// Side of the first scattering order, whatever the map's size.
    static constexpr int kL0Size = 8;

    /// Per-slice-loop record: the map kind (the program index), the 3D texture the
    /// slices are copied into and the slice count.
    class KVR_API ZQGLRenderParamsMaps : public ZQGLRenderParams {
    public:
        int32_t kind = 0;
        uint32_t outputTexture = 0;
        int32_t sliceCount = 0;
    };

    /// A caller tests `chain` to learn whether the renderer is usable.
    explicit ZQGLIllumMap(ZQGLError* chain);
    /// Deletes the textures the renderer still holds (texIM, texL0), then the set.
    ~ZQGLIllumMap() override;

    /// The values every new renderer starts from: made on first use, after the default
    /// light block exists.
    static const ZQGLIllumMapValues& Template();

    /// The map's inputs and size. Refused with a report (nothing stored) for a depth
    /// below 2, a width or height below 1, a size above the largest 3D texture, or a
    /// null matrix or light block. Framebuffer 0 is made again only when the size
    /// differs from the one it was made at.
    bool SetStates(bool isMV, const float M[16], const ZQGLLightBlock* lights, GLuint volumeTexture,
                   GLuint colourTexture, GLuint paramsTexture, int width, int height, int depth, ZQGLError* chain);

    /// A new 3D texture holding the map, owned by the caller; 0 on failure. Without
    /// multiple scattering it is GL_RGB16; with it GL_RGBA (texIM then stays with the
    /// renderer until the next call).
    GLuint RenderIllum(bool multipleScattering, ZQGLError* chain);

    ZQGLIllumMapValues values;

    /// For tests.
    GLuint Program(unsigned p) const { return programs[p]; }
    GLuint Framebuffer(unsigned f) const { return fboSet.framebuffers[f]; }
    GLuint FramebufferTexture(unsigned f) const { return fboSet.colourTextures[f]; }

protected:
    void _set_uniforms(unsigned program, ZQGLRenderParams* params) override;
    void _set_loop_uniforms(unsigned program, unsigned iteration, ZQGLRenderParams* params) override;
    void _update_buffers(ZQGLRenderParams* params) override;
    bool _update_FBOs(ZQGLError* err) override;
    void _draw(unsigned program, ZQGLRenderParams* params) override;
    void _draw_loop(unsigned program, unsigned iteration, ZQGLRenderParams* params) override;
    void _enable_states(unsigned program) override;
    void _disable_states(unsigned program) override;

private:
    /// Width and height framebuffer 0 was made at; 0 x 0 until a SetStates made it.
    int slice_[2] = {0, 0};
};
