// ZQGLGeometry: draws shadow-casting meshes lit by the light block and renders the
// lights' shadow maps.
//
// Three programs: "POLY_GEO" shades a mesh part (Lambert over the lights, shadowed by
// the maps, optionally attenuated by the volume), "POLY_CUBE" writes the six cube faces
// of a positioned light and "POLY_2D" the 2D map of a directional light.
//
// What the maps hold: a cube face texel stores in red the distance from the light's
// position to the nearest surface (at least 0.2, the near plane); a 2D map texel stores
// 10000 + the distance along the light's direction from the origin plane. A cleared
// texel (0) has no caster and is lit; otherwise a receiver is lit when its own value
// is at most the stored one plus map_bias.
//
// Light-record matrices (w2l, its inverse, n2l) are in the light matrix layout
// (element 4r + c is row r, column c; translation in 3, 7, 11); the shaders read them
// transposed, as row vectors times the matrix.
#pragma once

#include <GL/glew.h>

#include <cstdint>
#include <vector>

#include "gl/ZQGLMeshView.h"
#include "gl/ZQGLProgramSet.h"
#include "gl/ZQGLRenderParams.h"
#include "platform/Export.h"

/// The renderer's value block: every uniform of its three programs reads it.
struct ZQGLGeometryValues {
    float M[16];
    float PVM[16];
    float V[16];
    float P[16];
    float PV[16];
    float V2N[16];
    float P_cube[16];
    float P_2d[16];
    float PV_2dmap[kZQGLMaxLights][16];
    float map_bias;
    ZQGLTextureBinding texVal;
    ZQGLTextureBinding texParams;
    ZQGLTextureBinding lgCubeMaps;
    ZQGLTextureBinding lg2DMaps;
    int32_t isMV;
    int32_t doTraceGrid;
    float camera_gamma;
    float meshCol[4];
    ZQGLLightBlock lights;
    float lPosW[3];
    float lDirW[3];
    float pPosW[3];
};

/// Sizes of the shadow maps: cube faces and the 2D map.
constexpr int kZQGLCubeMapSize = 1024;
constexpr int kZQGL2DMapSize = 4096;

class KVR_API ZQGLGeometry : public ZQGLProgramSet<3, 2, 1, 7> {
public:
    static constexpr unsigned kPolyGeo = 0, kPolyCube = 1, kPoly2D = 2;

    /// Per-pass record of the renderer's programs.
    class KVR_API ZQGLRenderParamsPoly : public ZQGLRenderParams {
    public:
        ZQGLRenderParamsPoly();
        const ZQGLMeshView* mesh = nullptr;
        uint32_t part = 0;
        uint32_t outputTexture = 0;  ///< shadow-map array the pass copies into
        int32_t light = 0;           ///< 2D-map layer; cube layers are light x 6 + face
        bool normals = false;        ///< also upload the part's normals
        int32_t reserved = 0;
        float lightMatrix[16];
        float map2DProjView[16];
        float cubeFaceProjView[6][16];
    };

    /// A caller tests `chain` to learn whether the renderer is usable.
    explicit ZQGLGeometry(ZQGLError* chain);
    ~ZQGLGeometry() override = default;

    /// The values every new renderer starts from: made on first use, after the
    /// default light block exists (P_cube, P_2d and the default lights filled in).
    static const ZQGLGeometryValues& Template();

    /// Draws every part of `mesh` with "POLY_GEO" into the current framebuffer with the
    /// GL states the caller set.
    void RenderPoly(const ZQGLMeshView* mesh, ZQGLError* chain);

    /// Renders the shadow map of every light from all meshes. At most 8 lights are
    /// rendered. The two arrays are (re)created on every call, each with as many layers
    /// as the highest light of its kind uses (light x 6 + 6 cube layers, light + 1 2D
    /// layers; one layer when no light uses it); the caller deletes them.
    void RenderFromLights(const std::vector<ZQGLMeshView>& meshes, int lightCount, const int* lightTypes,
                          const float* lightMatrices, GLuint* cubeMapArray, GLuint* mapArray2D, ZQGLError* chain);

    bool _renderFromLightDir(const std::vector<ZQGLMeshView>& meshes, GLuint mapArray2D, unsigned light, int type,
                             const float m[16], ZQGLError* chain);
    bool _renderFromLightPos(const std::vector<ZQGLMeshView>& meshes, GLuint cubeMapArray, unsigned light, int type,
                             const float m[16], ZQGLError* chain);

    ZQGLGeometryValues values;
    /// Allocates every layer eight lights could use (48 cube, 8 2D) instead of the
    /// layers the lights use: the comparison point of the benchmarks.
    bool fullShadowArrays = false;

    /// The uniform descriptors of program p (0 to 2), null otherwise.
    static const ZQGLUniformDesc* UniformDescriptors(unsigned p);

    /// For tests: the program names and the GL framebuffer of cube face f (6: 2D map).
    GLuint Program(unsigned p) const { return programs[p]; }
    ZQGLUniformsBase* Uniforms(unsigned p) const { return uniforms[p]; }
    GLuint Framebuffer(unsigned f) const { return fboSet.framebuffers[f]; }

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
    void DrawPart(const ZQGLRenderParamsPoly& record);
};

/// Per-frame values: gamma, the caller's matrices, the whole light block and the two
/// volume textures (both set: the shading is attenuated by the volume).
KVR_API void ZQGLSetPolyParams(ZQGLGeometry* geometry, bool isMV, float gamma, const float P[16], const float V[16],
                               const float V2N[16], const ZQGLLightBlock* lights, GLuint volumeTexture,
                               GLuint paramsTexture);
