/*
 * Builds the three illumination-map programs over one shared value block and renders the map slice
 * by slice into 3D textures. The constructor first builds each program's uniform and attribute
 * tables over `values`, then deciphers, compiles and links the stored sources. SetStates must then
 * succeed, because RenderIllum refuses while framebuffer 0's size differs from the stored map
 * size. RenderIllum runs the IM loop into texIM; with multiple scattering it then runs the L0 loop
 * into the 8 x 8 x 8 texL0 and the IT loop into a fresh texture. Each iteration sets d for its
 * slice, uploads every uniform from `values`, draws the quad and copies the framebuffer into that
 * slice.
 */
#include "gl/ZQGLIllumMap.h"

#include <cstddef>
#include <cstring>
#include <string>

#include "IllumMapShaders.h"
#include "gl/ZQGLShaderKeys.h"

namespace {

// Byte offset of a member within ZQGLIllumMapValues; each table entry's last field is such an
// offset into the value block handed to _initializeVars.
#define IM_OFF(member) static_cast<uint64_t>(offsetof(ZQGLIllumMapValues, member))
// Offset of a field of the first light; per-light entries carry kLight, the byte size of one
// light, as their third field.
#define IM_LIGHT(field) (IM_OFF(lights.lights[0].field))
constexpr uint64_t kLight = sizeof(ZQGLShaderLight);
constexpr uint64_t kBinding = sizeof(ZQGLTextureBinding);

// The set builds each table with the count from its program descriptor, not from the array, so
// this entry count must equal kIM's uniformCount.
const ZQGLUniformDesc kIMUniforms[] = {
    {1, 1, 64, "M", ZQGL_MAT4, IM_OFF(M)},
    {1, 1, 64, "P_2dmap", ZQGL_MAT4, IM_OFF(P_2dmap)},
    {1, 1, 4, "d", ZQGL_FLOAT, IM_OFF(d)},
    {1, 1, kBinding, "texVal", ZQGL_SAMPLER, IM_OFF(texVal)},
    {1, 1, kBinding, "texParams", ZQGL_SAMPLER, IM_OFF(texParams)},
    {8, 1, kLight, "lgMaps[#].useTexCubeMap", ZQGL_INT, IM_LIGHT(useTexCubeMap)},
    {8, 1, kLight, "lgMaps[#].useTex2DMap", ZQGL_INT, IM_LIGHT(useTex2DMap)},
    {1, 1, kBinding, "lgCubeMaps", ZQGL_SAMPLER, IM_OFF(lgCubeMaps)},
    {1, 1, kBinding, "lg2DMaps", ZQGL_SAMPLER, IM_OFF(lg2DMaps)},
    {1, 1, 4, "isMV", ZQGL_INT, IM_OFF(isMV)},
    {8, 1, kLight, "lights[#].type", ZQGL_INT, IM_LIGHT(type)},
    {8, 1, kLight, "lights[#].doShadows", ZQGL_INT, IM_LIGHT(doShadows)},
    {8, 1, kLight, "lights[#].shape", ZQGL_INT, IM_LIGHT(shape)},
    {8, 1, kLight, "lights[#].aspect", ZQGL_FLOAT, IM_LIGHT(aspect)},
    {8, 1, kLight, "lights[#].fhSize", ZQGL_VEC2, IM_LIGHT(fhSize)},
    {8, 1, kLight, "lights[#].spotDropoff", ZQGL_FLOAT, IM_LIGHT(spotDropoff)},
    {8, 1, kLight, "lights[#].overshoot", ZQGL_INT, IM_LIGHT(overshoot)},
    {8, 1, kLight, "lights[#].decayType", ZQGL_INT, IM_LIGHT(decayType)},
    {8, 1, kLight, "lights[#].decayRadius", ZQGL_FLOAT, IM_LIGHT(decayRadius)},
    {8, 1, kLight, "lights[#].nearAttenDo", ZQGL_INT_FROM_BYTE, IM_LIGHT(nearAttenDo)},
    {8, 1, kLight, "lights[#].farAttenDo", ZQGL_INT_FROM_BYTE, IM_LIGHT(farAttenDo)},
    {8, 1, kLight, "lights[#].nearSEndFarSEAtten", ZQGL_VEC4, IM_LIGHT(nearSEndFarSEAtten)},
    {8, 1, kLight, "lights[#].color", ZQGL_VEC4, IM_LIGHT(color)},
    {8, 1, kLight, "lights[#].posW", ZQGL_VEC3, IM_LIGHT(posW)},
    {8, 1, kLight, "lights[#].dirW", ZQGL_VEC3, IM_LIGHT(dirW)},
    {8, 1, kLight, "lights[#].posN", ZQGL_VEC3, IM_LIGHT(posN)},
    {8, 1, kLight, "lights[#].dirN", ZQGL_VEC3, IM_LIGHT(dirN)},
    {8, 1, kLight, "lights[#].dsNW", ZQGL_VEC2, IM_LIGHT(dsNW)},
    {8, 1, kLight, "lights[#].w2l", ZQGL_MAT4, IM_LIGHT(w2l)},
    {8, 1, kLight, "lights[#].n2l", ZQGL_MAT4, IM_LIGHT(n2l)},
    {1, 1, 4, "nlights", ZQGL_INT, IM_OFF(lights.nlights)},
    {8, 8, 4, "gSuppLgt[#]", ZQGL_INT, IM_OFF(lights.gSuppLgt)},
};
// Keeps this table and kIM's count of 32 in step.
static_assert(sizeof(kIMUniforms) / sizeof(kIMUniforms[0]) == 32);

// Six entries, as kL0 declares; besides the volume, colour and parameters textures this program
// samples texIM.
const ZQGLUniformDesc kL0Uniforms[] = {
    {1, 1, 4, "d", ZQGL_FLOAT, IM_OFF(d)},
    {1, 1, 4, "isMV", ZQGL_INT, IM_OFF(isMV)},
    {1, 1, kBinding, "texVal", ZQGL_SAMPLER, IM_OFF(texVal)},
    {1, 1, kBinding, "texCol", ZQGL_SAMPLER, IM_OFF(texCol)},
    {1, 1, kBinding, "texIM", ZQGL_SAMPLER, IM_OFF(texIM)},
    {1, 1, kBinding, "texParams", ZQGL_SAMPLER, IM_OFF(texParams)},
};

// Six entries, as kIT declares; this program samples texL0 in place of texCol.
const ZQGLUniformDesc kITUniforms[] = {
    {1, 1, 4, "d", ZQGL_FLOAT, IM_OFF(d)},
    {1, 1, 4, "isMV", ZQGL_INT, IM_OFF(isMV)},
    {1, 1, kBinding, "texVal", ZQGL_SAMPLER, IM_OFF(texVal)},
    {1, 1, kBinding, "texIM", ZQGL_SAMPLER, IM_OFF(texIM)},
    {1, 1, kBinding, "texL0", ZQGL_SAMPLER, IM_OFF(texL0)},
    {1, 1, kBinding, "texParams", ZQGL_SAMPLER, IM_OFF(texParams)},
};

#undef IM_OFF
#undef IM_LIGHT

// One position attribute of three floats, 12 bytes apart, matching the quad _update_buffers
// uploads; all three programs use this table.
const ZQGLAttributeDesc kQuadAttributes[] = {{"vertPos3d", 3, GL_FLOAT, 12, 0, 0}};

const ZQGLProgramDesc kIM{"MAPS_IM", 1, 32};
const ZQGLProgramDesc kL0{"MAPS_MS_L0", 1, 6};
const ZQGLProgramDesc kIT{"MAPS_MS_IT", 1, 6};
// Indexed by kMapsIM, kMapsL0 and kMapsIT, so this order fixes which program each constant names.
const ZQGLProgramDesc* const kPrograms[3] = {&kIM, &kL0, &kIT};

// Both framebuffers attach only a colour texture (flags 1). SetStates sizes framebuffer 0;
// _update_FBOs sizes framebuffer 1 at kL0Size.
const ZQGLFBODesc kFBOs[2] = {
    {GL_RGB16, GL_RGB, GL_UNSIGNED_SHORT, 0, 0, 0, 1},  // a slice of the map
    {GL_RGBA, GL_RGBA, GL_UNSIGNED_INT, 0, 0, 0, 1},    // a slice of the 8 x 8 x 8 order
};

// Starting values: identity M, each sampler on its own texture unit with no texture yet, and the
// default lights. No binding uses unit 0, which _draw_loop relies on when it binds the output
// texture there.
ZQGLIllumMapValues MakeTemplate()
{
    ZQGLIllumMapValues v{};
    static const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    std::memcpy(v.M, kIdentity, sizeof v.M);
    ZQGL2DMapProjection(v.P_2dmap);
    v.texVal = {0, 1, GL_TEXTURE_3D};
    v.texCol = {0, 2, GL_TEXTURE_3D};
    v.texIM = {0, 3, GL_TEXTURE_3D};
    v.texL0 = {0, 4, GL_TEXTURE_3D};
    v.texParams = {0, 5, GL_TEXTURE_2D};
    v.lgCubeMaps = {0, 13, GL_TEXTURE_2D_ARRAY};
    v.lg2DMaps = {0, 21, GL_TEXTURE_2D_ARRAY};
    v.isMV = 0;
    v.lights = ZQGLDefaultLightBlock;
    // This 4 x 4 x 4 size is never rendered: slice_ stays 0 x 0 until SetStates, so RenderIllum
    // refuses first.
    v.width = v.height = v.depth = 4;
    v.d = -1.0f;
    return v;
}

// Deletes only a texture that exists and zeroes the name, so a later call or the destructor finds
// 0 and deletes nothing.
void DeleteTexture(ZQGLTextureBinding& binding)
{
    if (binding.texture != 0) {
        glDeleteTextures(1, &binding.texture);
        binding.texture = 0;
    }
}

}  // namespace

const ZQGLIllumMapValues& ZQGLIllumMap::Template()
{
    // Built on the first call, so the default light block it copies already exists.
    static const ZQGLIllumMapValues kTemplate = MakeTemplate();
    return kTemplate;
}

ZQGLIllumMap::ZQGLIllumMap(ZQGLError* chain) : ZQGLProgramSet(kPrograms, kFBOs, kZQGLKeyIllumMap), values(Template())
{
    // With this set, _initialize ends by uploading the quad once the buffers exist.
    initUploadsBuffers = true;
    const ZQGLAttributeDesc* const attributes[3] = {kQuadAttributes, kQuadAttributes, kQuadAttributes};
    const ZQGLUniformDesc* const uniformTables[3] = {kIMUniforms, kL0Uniforms, kITUniforms};
    // The tables must exist before _initializeStored, because _initialize refuses a program whose
    // tables are null.
    if (!_initializeVars(attributes, uniformTables, &values, chain)) {
        ZQGLReportError(chain, 1, "[ZQGLIllumMap::ZQGLIllumMap] Cannot initialize program variables!");
        return;
    }
    // The two scattering programs share one vertex source.
    const ZQGLStoredSource* const vertex[3] = {&kStored_MAPS_IM_vert, &kStored_MAPS_MS_L0_vert,
                                               &kStored_MAPS_MS_L0_vert};
    const ZQGLStoredSource* const fragment[3] = {&kStored_MAPS_IM_frag, &kStored_MAPS_MS_L0_frag,
                                                 &kStored_MAPS_MS_IT_frag};
    // On failure the programs stay 0, and RenderIllum reports the missing program instead of
    // drawing.
    if (!_initializeStored(vertex, fragment, chain))
        ZQGLReportError(chain, 1, "[ZQGLIllumMap::ZQGLIllumMap] Cannot initialize MAPS!");
}

ZQGLIllumMap::~ZQGLIllumMap()
{
    DeleteTexture(values.texL0);
    DeleteTexture(values.texIM);  // kept after a multiple-scattering render
}

bool ZQGLIllumMap::SetStates(bool isMV, const float M[16], const ZQGLLightBlock* lights, GLuint volumeTexture,
                             GLuint colourTexture, GLuint paramsTexture, int width, int height, int depth,
                             ZQGLError* chain)
{
    GLint largest = 0;
    glGetIntegerv(GL_MAX_3D_TEXTURE_SIZE, &largest);
    // The slice coordinate divides by depth - 1; a texture larger than the GL allows
    // would leave the map unmade without an error.
    if (depth < 2 || width < 1 || height < 1 || width > largest || height > largest || depth > largest) {
        ZQGLReportError(chain, 1,
                        "[ZQGLIllumMap::SetStates] Invalid map size " + std::to_string(width) + " x " +
                            std::to_string(height) + " x " + std::to_string(depth) +
                            ": the depth must be at least 2, the width and height at least 1, none above " +
                            std::to_string(largest) + "!");
        return false;
    }
    // Nothing is stored until both the size and pointer checks pass.
    if (!M || !lights) {
        ZQGLReportError(chain, 1, "[ZQGLIllumMap::SetStates] No transformation or light block given!");
        return false;
    }
    values.isMV = isMV ? 1 : 0;
    std::memcpy(values.M, M, sizeof values.M);
    values.lights = *lights;
    values.texVal.texture = volumeTexture;
    values.texCol.texture = colourTexture;
    values.texParams.texture = paramsTexture;
    values.width = width;
    values.height = height;
    values.depth = depth;
    // Example: 64 x 64 x 32 followed by 64 x 64 x 16 changes only the depth, so framebuffer 0 is
    // kept.
    if (slice_[0] == width && slice_[1] == height)
        return true;
    // Zeroed before the remake, so a failed one leaves RenderIllum refusing rather than drawing
    // into a framebuffer of the wrong size.
    slice_[0] = slice_[1] = 0;
    if (!fboSet.ZQGLCreateFBO(0, width, height, chain)) {
        ZQGLReportError(chain, 1, "[ZQGLIllumMap::SetStates] Cannot update output map slice FBO!");
        return false;
    }
    slice_[0] = width;
    slice_[1] = height;
    return true;
}

GLuint ZQGLIllumMap::RenderIllum(bool multipleScattering, ZQGLError* chain)
{
    static const char* const kWhere = "[ZQGLIllumMap::RenderIllum] ";
    auto fail = [&](const char* text) {
        ZQGLReportError(chain, 1, std::string(kWhere) + text);
        return GLuint{0};
    };
    if (programs[kMapsIM] == 0)
        return fail("Shader program IM not initialized!");
    if (multipleScattering && (programs[kMapsL0] == 0 || programs[kMapsIT] == 0))
        return fail("Shader program MS not initialized!");
    if (values.texVal.texture == 0)
        return fail("Invalid Volume Data 3D texture!");
    if (values.texParams.texture == 0)
        return fail("Invalid 2D parameters texture!");
    // This also catches a SetStates that stored a new width or height but could not remake
    // framebuffer 0.
    if (slice_[0] != values.width || slice_[1] != values.height)
        return fail("No map size set: SetStates must come first!");

    const int width = values.width, height = values.height, depth = values.depth;
    // Remade at the map's size on each call, replacing whatever texIM held.
    ZQGLCreateTexture(&values.texIM.texture, GL_TEXTURE_3D, GL_RGB16, width, height, depth, GL_RGB,
                      GL_UNSIGNED_SHORT, GL_LINEAR, nullptr);
    GLint savedRead = 0, savedDraw = 0, savedViewport[4] = {};
    // The caller's framebuffer bindings and viewport are saved once and restored on every exit
    // below.
    ZQGLSaveFBOState(&savedRead, &savedDraw, savedViewport);
    auto restore = [&] { ZQGLRestoreFBOState(savedRead, savedDraw, savedViewport); };

    ZQGLBindFBO(fboSet.framebuffers[0]);
    glViewport(0, 0, width, height);
    ZQGLRenderParamsMaps record;
    record.kind = kMapsIM;
    record.outputTexture = values.texIM.texture;
    // sliceCount feeds the slice coordinate d; the IM loop refreshes the quad buffers first.
    record.sliceCount = depth;
    if (!_renderLoop<kMapsIM, true>(&record, static_cast<unsigned>(depth), chain)) {
        ZQGLReportError(chain, 1, std::string(kWhere) + "Couldn't render IM 3D map!");
        DeleteTexture(values.texIM);
        restore();
        return 0;
    }
    if (!multipleScattering) {
        GLuint map = values.texIM.texture;
        values.texIM.texture = 0;  // the caller's now
        restore();
        return map;
    }

    // texL0 is deleted after every IT pass, so this normally makes it afresh.
    if (values.texL0.texture == 0)
        ZQGLCreateTexture(&values.texL0.texture, GL_TEXTURE_3D, GL_RGBA, kL0Size, kL0Size, kL0Size, GL_RGBA,
                          GL_UNSIGNED_INT, GL_LINEAR, nullptr);
    // Framebuffer 1 was sized at kL0Size by _update_FBOs during construction.
    ZQGLBindFBO(fboSet.framebuffers[1]);
    glViewport(0, 0, kL0Size, kL0Size);
    record.kind = kMapsL0;
    record.outputTexture = values.texL0.texture;
    record.sliceCount = kL0Size;
    if (!_renderLoop<kMapsL0, false>(&record, kL0Size, chain)) {
        ZQGLReportError(chain, 1, std::string(kWhere) + "Couldn't render MS L0 3D map!");
        DeleteTexture(values.texL0);
        restore();
        return 0;
    }

    // texIM stays in values for the IT pass to sample; the IT output goes into this new texture.
    GLuint result = 0;
    ZQGLCreateTexture(&result, GL_TEXTURE_3D, GL_RGBA, width, height, depth, GL_RGBA, GL_UNSIGNED_INT, GL_LINEAR,
                      nullptr);
    ZQGLBindFBO(fboSet.framebuffers[0]);
    glViewport(0, 0, width, height);
    record.kind = kMapsIT;
    record.outputTexture = result;
    record.sliceCount = depth;
    const bool ok = _renderLoop<kMapsIT, false>(&record, static_cast<unsigned>(depth), chain);
    // texL0 is freed whatever the outcome, while texIM stays with the renderer.
    DeleteTexture(values.texL0);
    restore();
    if (ok)
        return result;
    ZQGLReportError(chain, 1, std::string(kWhere) + "Couldn't render MS IT 3D map!");
    glDeleteTextures(1, &result);
    return 0;
}

// This renderer draws only through _renderLoop, which calls neither _set_uniforms nor _draw, so
// both are empty.
void ZQGLIllumMap::_set_uniforms(unsigned, ZQGLRenderParams*) {}

void ZQGLIllumMap::_set_loop_uniforms(unsigned program, unsigned iteration, ZQGLRenderParams* params)
{
    const auto* record = static_cast<const ZQGLRenderParamsMaps*>(params);
    // Maps iterations 0 to sliceCount - 1 onto -1 to 1; with 4 slices, iterations 0, 1, 2, 3 give
    // -1, -1/3, 1/3, 1. The L0 loop uses 8 slices.
    values.d = static_cast<float>(iteration) * 2.0f / static_cast<float>(record->sliceCount - 1) - 1.0f;
    // Only MAPS_IM has the light-map samplers; their texture names come from the light block that
    // SetStates copied.
    if (program == kMapsIM) {
        values.lgCubeMaps.texture = values.lights.texCubeMaps;
        values.lg2DMaps.texture = values.lights.tex2DMaps;
    }
}

void ZQGLIllumMap::_update_buffers(ZQGLRenderParams*)
{
    // Four corners, three floats each to match kQuadAttributes, and two triangles over them,
    // uploaded into the single vertex and index buffer that all programs share.
    static const float kQuad[12] = {1, -1, -1, 1, 1, -1, -1, 1, -1, -1, -1, -1};
    static const GLuint kIndices[6] = {0, 3, 2, 2, 1, 0};
    ZQGLUploadVBO(vertexBuffers.names[0], sizeof kQuad, kQuad, GL_STATIC_DRAW);
    ZQGLUploadIBO(indexBuffers.names[0], sizeof kIndices, kIndices, GL_STATIC_DRAW);
}

bool ZQGLIllumMap::_update_FBOs(ZQGLError* err)
{
    if (fboSet.ZQGLCreateFBO(1, kL0Size, kL0Size, err))
        return true;
    ZQGLReportError(err, 1, "[ZQGLIllumMap::_update_FBOs] Cannot update MS_L0 FBO!");
    return false;
}

void ZQGLIllumMap::_draw(unsigned, ZQGLRenderParams*) {}

void ZQGLIllumMap::_draw_loop(unsigned program, unsigned iteration, ZQGLRenderParams* params)
{
    const auto* record = static_cast<const ZQGLRenderParamsMaps*>(params);
    // The clear colour is 0 (_enable_states), so each slice starts empty before the quad is drawn.
    glClear(GL_COLOR_BUFFER_BIT);
    glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_INT, nullptr);
    // Unit 0 carries no sampler of these programs, so the copy leaves their bindings.
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_3D, record->outputTexture);
    // The copy size follows the framebuffer drawn into: 8 x 8 for L0, the map's width and height
    // otherwise.
    const GLsizei w = program == kMapsL0 ? kL0Size : values.width;
    const GLsizei h = program == kMapsL0 ? kL0Size : values.height;
    // Copies the framebuffer's pixels into layer `iteration` of the output texture at mip level 0.
    glCopyTexSubImage3D(GL_TEXTURE_3D, 0, 0, 0, static_cast<GLint>(iteration), 0, 0, w, h);
    glBindTexture(GL_TEXTURE_3D, 0);
}

void ZQGLIllumMap::_enable_states(unsigned)
{
    // Culling, depth, stencil and blending are off, so each pixel of the quad takes exactly what
    // the shader outputs.
    glDisable(GL_CULL_FACE);
    glDisable(GL_DEPTH_TEST);
    glDepthMask(GL_FALSE);
    glDisable(GL_STENCIL_TEST);
    glDisable(GL_BLEND);
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
}

void ZQGLIllumMap::_disable_states(unsigned)
{
    // Turns culling, depth testing, depth writes and blending back on after the loop; stencil
    // testing stays off.
    glEnable(GL_CULL_FACE);
    glEnable(GL_DEPTH_TEST);
    glDepthMask(GL_TRUE);
    glEnable(GL_BLEND);
}
