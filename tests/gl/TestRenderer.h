// A renderer over ZQGLProgramSet with tables and a value block of its own, built from
// the test programs the build stores enciphered (tests/gl/shaders).
//
// Program 0 "TEST_FLAT" draws a full-viewport quad in the colour of its value block;
// program 1 "TEST_GEO" declares the geometry program's 36 uniforms (197 elements);
// program 2 "TEST_SUPP" reads the light block's gSuppLgt and per-light fields.
#pragma once

#include <GL/glew.h>

#include <cstddef>
#include <vector>

#include "TestShaders.h"
#include "gl/ZQGLProgramSet.h"
#include "gl/ZQGLRenderParams.h"
#include "gl/ZQGLShaderKeys.h"

// The value block the uniform descriptors read by byte offset. Field sizes must match the
// descriptors: 16 bytes for vec4, 64 for mat4 and 12 for a texture binding.
struct TestValues {
    float colour[4] = {0, 0, 0, 1};
    float M[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float PVM[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float V2N[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    ZQGLTextureBinding texVal{0, 1, GL_TEXTURE_3D};
    ZQGLTextureBinding texParams{0, 2, GL_TEXTURE_2D};
    ZQGLTextureBinding lgCubeMaps{0, 3, GL_TEXTURE_2D_ARRAY};
    ZQGLTextureBinding lg2DMaps{0, 11, GL_TEXTURE_2D_ARRAY};
    // One matrix per light, read with a 64-byte stride by lgMaps[#].PV_2dmap.
    float PV2d[kZQGLMaxLights][16] = {};
    float mapBias = 0.1f;
    int32_t doTraceGrid = 0;
    int32_t isMV = 0;
    float meshCol[4] = {1, 1, 1, 1};
    float cameraGamma = 2.2f;
    // A copy of the default block, so tests can edit it freely.
    ZQGLLightBlock lights = ZQGLDefaultLightBlock;
};

namespace test_renderer {

// Produces an offset in TestValues as the 64-bit value the descriptors store.
#define TV_OFF(member) static_cast<uint64_t>(offsetof(TestValues, member))
// Gives the offset of a field in light record 0. Element n adds n × kLight.
#define TV_LIGHT(field) (TV_OFF(lights.lights[0].field))
// Stride between light records, 408 bytes as the layout tests show.
constexpr uint64_t kLight = sizeof(ZQGLShaderLight);

// Each entry is {outer count, inner count, stride, name with # for the index, type, byte offset in
// TestValues}.
inline const ZQGLUniformDesc kFlatUniforms[] = {
    {1, 1, 16, "colour", ZQGL_VEC4, TV_OFF(colour)},
};

// The 36 entries here must match the 36 uniforms declared in kGeo.
inline const ZQGLUniformDesc kGeoUniforms[] = {
    {1, 1, 64, "M", ZQGL_MAT4, TV_OFF(M)},
    {1, 1, 64, "PVM", ZQGL_MAT4, TV_OFF(PVM)},
    {1, 1, 64, "V2N", ZQGL_MAT4, TV_OFF(V2N)},
    {1, 1, 12, "texVal", ZQGL_SAMPLER, TV_OFF(texVal)},
    {1, 1, 12, "texParams", ZQGL_SAMPLER, TV_OFF(texParams)},
    {8, 1, kLight, "lgMaps[#].useTexCubeMap", ZQGL_INT, TV_LIGHT(useTexCubeMap)},
    {8, 1, kLight, "lgMaps[#].useTex2DMap", ZQGL_INT, TV_LIGHT(useTex2DMap)},
    {1, 1, 12, "lgCubeMaps", ZQGL_SAMPLER, TV_OFF(lgCubeMaps)},
    {1, 1, 12, "lg2DMaps", ZQGL_SAMPLER, TV_OFF(lg2DMaps)},
    {8, 1, 64, "lgMaps[#].PV_2dmap", ZQGL_MAT4, TV_OFF(PV2d)},
    {1, 1, 4, "map_bias", ZQGL_FLOAT, TV_OFF(mapBias)},
    {1, 1, 4, "doTraceGrid", ZQGL_INT, TV_OFF(doTraceGrid)},
    {1, 1, 4, "isMV", ZQGL_INT, TV_OFF(isMV)},
    {1, 1, 16, "mesh.col", ZQGL_VEC4, TV_OFF(meshCol)},
    {8, 1, kLight, "lights[#].type", ZQGL_INT, TV_LIGHT(type)},
    {8, 1, kLight, "lights[#].doShadows", ZQGL_INT, TV_LIGHT(doShadows)},
    {8, 1, kLight, "lights[#].shape", ZQGL_INT, TV_LIGHT(shape)},
    {8, 1, kLight, "lights[#].aspect", ZQGL_FLOAT, TV_LIGHT(aspect)},
    {8, 1, kLight, "lights[#].fhSize", ZQGL_VEC2, TV_LIGHT(fhSize)},
    {8, 1, kLight, "lights[#].spotDropoff", ZQGL_FLOAT, TV_LIGHT(spotDropoff)},
    {8, 1, kLight, "lights[#].overshoot", ZQGL_INT, TV_LIGHT(overshoot)},
    {8, 1, kLight, "lights[#].decayType", ZQGL_INT, TV_LIGHT(decayType)},
    {8, 1, kLight, "lights[#].decayRadius", ZQGL_FLOAT, TV_LIGHT(decayRadius)},
    {8, 1, kLight, "lights[#].nearAttenDo", ZQGL_INT_FROM_BYTE, TV_LIGHT(nearAttenDo)},
    {8, 1, kLight, "lights[#].farAttenDo", ZQGL_INT_FROM_BYTE, TV_LIGHT(farAttenDo)},
    {8, 1, kLight, "lights[#].nearSEndFarSEAtten", ZQGL_VEC4, TV_LIGHT(nearSEndFarSEAtten)},
    {8, 1, kLight, "lights[#].color", ZQGL_VEC4, TV_LIGHT(color)},
    {8, 1, kLight, "lights[#].posW", ZQGL_VEC3, TV_LIGHT(posW)},
    {8, 1, kLight, "lights[#].dirW", ZQGL_VEC3, TV_LIGHT(dirW)},
    {8, 1, kLight, "lights[#].posN", ZQGL_VEC3, TV_LIGHT(posN)},
    {8, 1, kLight, "lights[#].dirN", ZQGL_VEC3, TV_LIGHT(dirN)},
    {8, 1, kLight, "lights[#].dsNW", ZQGL_VEC2, TV_LIGHT(dsNW)},
    {8, 1, kLight, "lights[#].w2l", ZQGL_MAT4, TV_LIGHT(w2l)},
    {8, 1, kLight, "lights[#].n2l", ZQGL_MAT4, TV_LIGHT(n2l)},
    {1, 1, 4, "nlights", ZQGL_INT, TV_OFF(lights.nlights)},
    {1, 1, 4, "camera_gamma", ZQGL_FLOAT, TV_OFF(cameraGamma)},
};

inline const ZQGLUniformDesc kSuppUniforms[] = {
    {8, 8, 4, "gSuppLgt[#]", ZQGL_INT, TV_OFF(lights.gSuppLgt)},
    {8, 1, kLight, "lights[#].posW", ZQGL_VEC3, TV_LIGHT(posW)},
    {8, 1, kLight, "lights[#].nearAttenDo", ZQGL_INT_FROM_BYTE, TV_LIGHT(nearAttenDo)},
    {8, 1, kLight, "lights[#].farAttenDo", ZQGL_INT_FROM_BYTE, TV_LIGHT(farAttenDo)},
};

#undef TV_OFF
#undef TV_LIGHT

inline const ZQGLAttributeDesc kPositionOnly[] = {{"vertPos3d", 3, GL_FLOAT, 12, 0, 0}};
inline const ZQGLAttributeDesc kPositionNormal[] = {{"vertPos3d", 3, GL_FLOAT, 12, 0, 0},
                                                    {"vertNorm3d", 3, GL_FLOAT, 12, 0, 1}};

// The counts per program, 1/1, 2/36 and 1/4, match the attribute and uniform tables given to
// _initializeVars.
inline const ZQGLProgramDesc kFlat{"TEST_FLAT", 1, 1};
inline const ZQGLProgramDesc kGeo{"TEST_GEO", 2, 36};
inline const ZQGLProgramDesc kSupp{"TEST_SUPP", 1, 4};
inline const ZQGLProgramDesc* const kPrograms[3] = {&kFlat, &kGeo, &kSupp};

inline const ZQGLFBODesc kFBOs[1] = {
    {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, GL_DEPTH_COMPONENT24, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT, 3},
};

}  // namespace test_renderer

class TestRenderer : public ZQGLProgramSet<3, 2, 1, 1> {
public:
    enum class Variant { Good, BrokenFragment, DroppedUniform };
    static constexpr unsigned kFlatProgram = 0, kGeoProgram = 1, kSuppProgram = 2;

    explicit TestRenderer(ZQGLError* err, Variant variant = Variant::Good)
        : ZQGLProgramSet(test_renderer::kPrograms, test_renderer::kFBOs, kZQGLKeyTest)
    {
        using namespace test_renderer;
        // With this set, the build also uploads the buffers once, which is why bufferUpdates
        // starts at 1.
        initUploadsBuffers = true;
        const ZQGLAttributeDesc* const attributes[3] = {kPositionOnly, kPositionNormal, kPositionOnly};
        const ZQGLUniformDesc* const uniformTables[3] = {kFlatUniforms, kGeoUniforms, kSuppUniforms};
        // If any table fails, no shader is built and every program stays 0.
        if (!_initializeVars(attributes, uniformTables, &values, err))
            return;
        // The variant swaps only program 0's fragment source.
        const ZQGLStoredSource* flatFragment = variant == Variant::BrokenFragment   ? &kStored_TEST_FLAT_broken_frag
                                               : variant == Variant::DroppedUniform ? &kStored_TEST_FLAT_drop_frag
                                                                                    : &kStored_TEST_FLAT_frag;
        const ZQGLStoredSource* const vertex[3] = {&kStored_TEST_FLAT_vert, &kStored_TEST_GEO_vert,
                                                   &kStored_TEST_SUPP_vert};
        const ZQGLStoredSource* const fragment[3] = {flatFragment, &kStored_TEST_GEO_frag, &kStored_TEST_SUPP_frag};
        _initializeStored(vertex, fragment, err);
    }

    bool RenderFlat(ZQGLError* err) { return _render<kFlatProgram, false>(nullptr, err); }
    bool RenderGeo(ZQGLError* err) { return _render<kGeoProgram, false>(nullptr, err); }
    bool RenderSupp(ZQGLError* err) { return _render<kSuppProgram, false>(nullptr, err); }
    bool RenderFlatLoop(unsigned count, ZQGLError* err) { return _renderLoop<kFlatProgram, true>(nullptr, count, err); }
    bool UpdateGeoVars(ZQGLError* err) { return _update_vars<kGeoProgram>(err); }

    GLuint Program(unsigned p) const { return programs[p]; }
    ZQGLUniformsBase* Uniforms(unsigned p) const { return uniforms[p]; }
    ZQGLAttributesBase<2>* Attributes(unsigned p) const { return attributes[p]; }
    GLuint VertexBuffer(unsigned i) const { return vertexBuffers.names[i]; }
    GLuint Framebuffer() const { return fboSet.framebuffers[0]; }
    bool CreateFBO(int width, int height, ZQGLError* err) { return fboSet.ZQGLCreateFBO(0, width, height, err); }

    TestValues values;
    unsigned draws = 0, loopDraws = 0, enables = 0, disables = 0, bufferUpdates = 0;
    /// The loop iteration whose variables fail to update (none by default).
    unsigned failIteration = ~0u;

protected:
    void _set_uniforms(unsigned, ZQGLRenderParams*) override {}
    // Hides the program's uniform table for the chosen iteration, which makes _update_vars fail.
    // _disable_states puts it back.
    void _set_loop_uniforms(unsigned program, unsigned iteration, ZQGLRenderParams*) override
    {
        if (iteration == failIteration) {
            hidden_ = uniforms[program];
            uniforms[program] = nullptr;  // _update_vars then finds no table
        }
    }
    void _update_buffers(ZQGLRenderParams*) override
    {
        // Four corners at z = 0 spanning -1 to 1, drawn as triangles (0, 1, 2) and (0, 2, 3),
        // cover the whole viewport.
        static const float quad[12] = {-1, -1, 0, 1, -1, 0, 1, 1, 0, -1, 1, 0};
        static const float normals[12] = {0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1};
        static const GLuint indices[6] = {0, 1, 2, 0, 2, 3};
        ZQGLUploadVBO(vertexBuffers.names[0], sizeof quad, quad, GL_STATIC_DRAW);
        ZQGLUploadVBO(vertexBuffers.names[1], sizeof normals, normals, GL_STATIC_DRAW);
        ZQGLUploadIBO(indexBuffers.names[0], sizeof indices, indices, GL_STATIC_DRAW);
        ++bufferUpdates;
    }
    // Each call recreates FBO 0 at 16×16.
    bool _update_FBOs(ZQGLError* err) override { return fboSet.ZQGLCreateFBO(0, 16, 16, err); }
    void _draw(unsigned, ZQGLRenderParams*) override
    {
        glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_INT, nullptr);
        ++draws;
    }
    void _draw_loop(unsigned, unsigned, ZQGLRenderParams*) override
    {
        glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_INT, nullptr);
        ++loopDraws;
    }
    void _enable_states(unsigned) override
    {
        glEnable(GL_BLEND);
        ++enables;
    }
    void _disable_states(unsigned program) override
    {
        glDisable(GL_BLEND);
        ++disables;
        // Restores a table hidden by _set_loop_uniforms, so a failed loop leaves the set usable.
        if (hidden_) {
            uniforms[program] = hidden_;
            hidden_ = nullptr;
        }
    }

private:
    ZQGLUniformsBase* hidden_ = nullptr;
};
