/*
 * Drives three shader programs over mesh parts. POLY_GEO draws lit geometry into the current
 * target. POLY_CUBE renders each positioned light into six cube faces, and POLY_2D renders each
 * directional light into one 2D map. The descriptor tables tie uniform names to offsets in the
 * shared values record, which the constructor seeds from a template and ZQGLSetPolyParams
 * refreshes. Each hook reads a ZQGLRenderParamsPoly record naming the mesh and part, which
 * RenderPoly and the light passes hand to _render and _renderLoop.
 */
#include "gl/ZQGLGeometry.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "GeometryShaders.h"
#include "gl/ZQGLShaderKeys.h"

namespace {

// Byte offset of a member of ZQGLGeometryValues; GV_LIGHT gives a field's offset inside the first
// light record, and the rows using it carry the light record size kLight.
#define GV_OFF(member) static_cast<uint64_t>(offsetof(ZQGLGeometryValues, member))
#define GV_LIGHT(field) (GV_OFF(lights.lights[0].field))
constexpr uint64_t kLight = sizeof(ZQGLShaderLight);

// The static_assert below pins this table at 36 rows, the uniform count the POLY_GEO descriptor
// declares; the cube and 2D tables likewise match their counts of 3 and 4.
const ZQGLUniformDesc kGeoUniforms[] = {
    {1, 1, 64, "M", ZQGL_MAT4, GV_OFF(M)},
    {1, 1, 64, "PVM", ZQGL_MAT4, GV_OFF(PVM)},
    {1, 1, 64, "V2N", ZQGL_MAT4, GV_OFF(V2N)},
    {1, 1, 12, "texVal", ZQGL_SAMPLER, GV_OFF(texVal)},
    {1, 1, 12, "texParams", ZQGL_SAMPLER, GV_OFF(texParams)},
    {8, 1, kLight, "lgMaps[#].useTexCubeMap", ZQGL_INT, GV_LIGHT(useTexCubeMap)},
    {8, 1, kLight, "lgMaps[#].useTex2DMap", ZQGL_INT, GV_LIGHT(useTex2DMap)},
    {1, 1, 12, "lgCubeMaps", ZQGL_SAMPLER, GV_OFF(lgCubeMaps)},
    {1, 1, 12, "lg2DMaps", ZQGL_SAMPLER, GV_OFF(lg2DMaps)},
    {8, 1, 64, "lgMaps[#].PV_2dmap", ZQGL_MAT4, GV_OFF(PV_2dmap)},
    {1, 1, 4, "map_bias", ZQGL_FLOAT, GV_OFF(map_bias)},
    {1, 1, 4, "doTraceGrid", ZQGL_INT, GV_OFF(doTraceGrid)},
    {1, 1, 4, "isMV", ZQGL_INT, GV_OFF(isMV)},
    {1, 1, 16, "mesh.col", ZQGL_VEC4, GV_OFF(meshCol)},
    {8, 1, kLight, "lights[#].type", ZQGL_INT, GV_LIGHT(type)},
    {8, 1, kLight, "lights[#].doShadows", ZQGL_INT, GV_LIGHT(doShadows)},
    {8, 1, kLight, "lights[#].shape", ZQGL_INT, GV_LIGHT(shape)},
    {8, 1, kLight, "lights[#].aspect", ZQGL_FLOAT, GV_LIGHT(aspect)},
    {8, 1, kLight, "lights[#].fhSize", ZQGL_VEC2, GV_LIGHT(fhSize)},
    {8, 1, kLight, "lights[#].spotDropoff", ZQGL_FLOAT, GV_LIGHT(spotDropoff)},
    {8, 1, kLight, "lights[#].overshoot", ZQGL_INT, GV_LIGHT(overshoot)},
    {8, 1, kLight, "lights[#].decayType", ZQGL_INT, GV_LIGHT(decayType)},
    {8, 1, kLight, "lights[#].decayRadius", ZQGL_FLOAT, GV_LIGHT(decayRadius)},
    {8, 1, kLight, "lights[#].nearAttenDo", ZQGL_INT_FROM_BYTE, GV_LIGHT(nearAttenDo)},
    {8, 1, kLight, "lights[#].farAttenDo", ZQGL_INT_FROM_BYTE, GV_LIGHT(farAttenDo)},
    {8, 1, kLight, "lights[#].nearSEndFarSEAtten", ZQGL_VEC4, GV_LIGHT(nearSEndFarSEAtten)},
    {8, 1, kLight, "lights[#].color", ZQGL_VEC4, GV_LIGHT(color)},
    {8, 1, kLight, "lights[#].posW", ZQGL_VEC3, GV_LIGHT(posW)},
    {8, 1, kLight, "lights[#].dirW", ZQGL_VEC3, GV_LIGHT(dirW)},
    {8, 1, kLight, "lights[#].posN", ZQGL_VEC3, GV_LIGHT(posN)},
    {8, 1, kLight, "lights[#].dirN", ZQGL_VEC3, GV_LIGHT(dirN)},
    {8, 1, kLight, "lights[#].dsNW", ZQGL_VEC2, GV_LIGHT(dsNW)},
    {8, 1, kLight, "lights[#].w2l", ZQGL_MAT4, GV_LIGHT(w2l)},
    {8, 1, kLight, "lights[#].n2l", ZQGL_MAT4, GV_LIGHT(n2l)},
    {1, 1, 4, "nlights", ZQGL_INT, GV_OFF(lights.nlights)},
    {1, 1, 4, "camera_gamma", ZQGL_FLOAT, GV_OFF(camera_gamma)},
};
static_assert(sizeof(kGeoUniforms) / sizeof(kGeoUniforms[0]) == 36);

const ZQGLUniformDesc kCubeUniforms[] = {
    {1, 1, 64, "M", ZQGL_MAT4, GV_OFF(M)},
    {1, 1, 64, "PVM", ZQGL_MAT4, GV_OFF(PVM)},
    {1, 1, 12, "lPosW", ZQGL_VEC3, GV_OFF(lPosW)},
};

const ZQGLUniformDesc k2DUniforms[] = {
    {1, 1, 64, "M", ZQGL_MAT4, GV_OFF(M)},
    {1, 1, 64, "PVM", ZQGL_MAT4, GV_OFF(PVM)},
    {1, 1, 12, "lDirW", ZQGL_VEC3, GV_OFF(lDirW)},
    {1, 1, 12, "pPosW", ZQGL_VEC3, GV_OFF(pPosW)},
};

#undef GV_OFF
#undef GV_LIGHT

// Position sits at location 0 and normal at location 1, each three floats 12 bytes apart. POLY_GEO
// takes both, while the two map programs take positions only, matching the attribute counts 2, 1
// and 1.
const ZQGLAttributeDesc kPositionNormal[] = {{"vertPos3d", 3, GL_FLOAT, 12, 0, 0},
                                             {"vertNorm3d", 3, GL_FLOAT, 12, 0, 1}};
const ZQGLAttributeDesc kPositionOnly[] = {{"vertPos3d", 3, GL_FLOAT, 12, 0, 0}};

const ZQGLProgramDesc kGeo{"POLY_GEO", 2, 36};
const ZQGLProgramDesc kCube{"POLY_CUBE", 1, 3};
const ZQGLProgramDesc k2D{"POLY_2D", 1, 4};
// The order geo, cube, 2D is the one the constructor uses for its attribute, uniform and source
// arrays.
const ZQGLProgramDesc* const kPrograms[3] = {&kGeo, &kCube, &k2D};

// Cube faces 0 to 5 and the 2D map: a red float colour and a float depth, both attached.
constexpr ZQGLFBODesc kShadowFBO{GL_R32F, GL_RGBA, GL_FLOAT, GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT, GL_FLOAT, 3};
// Indices 0 to 5 are the cube faces and index 6 is the 2D map, as _update_FBOs, _draw and
// _draw_loop use them.
const ZQGLFBODesc kFBOs[7] = {kShadowFBO, kShadowFBO, kShadowFBO, kShadowFBO, kShadowFBO, kShadowFBO, kShadowFBO};

constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Swaps rows and columns of a row-major 4x4 matrix: m[1] (row 0, column 1) lands in out[4].
void Transpose(float out[16], const float m[16])
{
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            out[4 * c + r] = m[4 * r + c];
}

// The values every ZQGLGeometry starts from. Matrices start as identity and meshCol as opaque
// white. All sampler textures start at 0, which keeps doTraceGrid off until both volume textures
// are set.
ZQGLGeometryValues MakeTemplate()
{
    ZQGLGeometryValues v{};
    for (float* m : {v.M, v.PVM, v.V, v.P, v.PV, v.V2N})
        std::memcpy(m, kIdentity, sizeof kIdentity);
    for (auto& m : v.PV_2dmap)
        std::memcpy(m, kIdentity, sizeof kIdentity);
    ZQGLCubeProjection(v.P_cube);
    ZQGL2DMapProjection(v.P_2d);
    v.map_bias = 0.1f;
    v.texVal = {0, 1, GL_TEXTURE_3D};
    v.texParams = {0, 2, GL_TEXTURE_2D};
    v.lgCubeMaps = {0, 3, GL_TEXTURE_2D_ARRAY};
    v.lg2DMaps = {0, 11, GL_TEXTURE_2D_ARRAY};
    v.camera_gamma = 1.0f;
    for (float& c : v.meshCol)
        c = 1.0f;
    v.lights = ZQGLDefaultLightBlock;
    v.lDirW[0] = 1.0f;
    return v;
}

// A part that can be drawn without reading past any array: the mesh's view may come
// from anywhere, and GL reads whatever the buffers hold.
bool Drawable(const ZQGLMeshView& mesh, uint32_t part, bool normals)
{
    // The mesh's counts and pointers are checked before they are read, and any missing array or an
    // empty vertex set rejects the part.
    if (part >= mesh.partCount || part >= kZQGLMeshMaxParts || !mesh.triangleCounts || !mesh.indices ||
        !mesh.positions || mesh.vertexCount == 0)
        return false;
    const uint32_t triangles = mesh.triangleCounts[part];
    // Caps triangles so that triangles * 3 fits a GLsizei in DrawPart. The cap is 715827882; one
    // more triangle would need 2147483649 indices.
    if (triangles == 0 || triangles > 0x7FFFFFFFu / 3 || !mesh.indices[part])
        return false;
    // Normals are required only for the geometry pass; the shadow passes draw positions alone.
    return !normals || (mesh.normals && mesh.normals[part]);
}

int ClampedLightCount(int32_t count)
{
    // An out-of-range count is clamped into 0..kZQGLMaxLights: -3 reads as 0.
    return std::clamp<int32_t>(count, 0, kZQGLMaxLights);
}

}  // namespace

ZQGLGeometry::ZQGLRenderParamsPoly::ZQGLRenderParamsPoly()
{
    // Identity defaults make a record that was never filled draw untransformed.
    std::memcpy(lightMatrix, kIdentity, sizeof kIdentity);
    std::memcpy(map2DProjView, kIdentity, sizeof kIdentity);
    for (auto& m : cubeFaceProjView)
        std::memcpy(m, kIdentity, sizeof kIdentity);
}

const ZQGLUniformDesc* ZQGLGeometry::UniformDescriptors(unsigned p)
{
    // Any index other than the three programs gives null.
    return p == kPolyGeo ? kGeoUniforms : p == kPolyCube ? kCubeUniforms : p == kPoly2D ? k2DUniforms : nullptr;
}

const ZQGLGeometryValues& ZQGLGeometry::Template()
{
    // Built once on first call and shared by every instance afterwards.
    static const ZQGLGeometryValues kTemplate = MakeTemplate();
    return kTemplate;
}

ZQGLGeometry::ZQGLGeometry(ZQGLError* chain)
    : ZQGLProgramSet(kPrograms, kFBOs, kZQGLKeyGeometry), values(Template())
{
    const ZQGLAttributeDesc* const attributes[3] = {kPositionNormal, kPositionOnly, kPositionOnly};
    const ZQGLUniformDesc* const uniformTables[3] = {kGeoUniforms, kCubeUniforms, k2DUniforms};
    // Program variables are set up before any source is deciphered; if they fail, no program is
    // built from the stored sources.
    if (!_initializeVars(attributes, uniformTables, &values, chain)) {
        ZQGLReportError(chain, 1, "[ZQGLGeometry::ZQGLGeometry] Cannot initialize program variables!");
        return;
    }
    // "POLY_2D" shares the vertex source of "POLY_CUBE", deciphered a second time.
    const ZQGLStoredSource* const vertex[3] = {&kStored_POLY_GEO_vert, &kStored_POLY_CUBE_vert,
                                               &kStored_POLY_CUBE_vert};
    const ZQGLStoredSource* const fragment[3] = {&kStored_POLY_GEO_frag, &kStored_POLY_CUBE_frag,
                                                 &kStored_POLY_2D_frag};
    if (!_initializeStored(vertex, fragment, chain))
        ZQGLReportError(chain, 1, "[ZQGLGeometry::ZQGLGeometry] Cannot initialize POLY!");
}

void ZQGLGeometry::_set_uniforms(unsigned program, ZQGLRenderParams* params)
{
    // Every caller in this file passes a ZQGLRenderParamsPoly, which this cast relies on; a record
    // without a mesh sets nothing.
    auto* record = static_cast<ZQGLRenderParamsPoly*>(params);
    const ZQGLMeshView* mesh = record ? record->mesh : nullptr;
    if (!mesh)
        return;
    // A mesh without its own transform is drawn with the identity model matrix.
    const float* tm = mesh->transform ? mesh->transform : kIdentity;
    if (program == kPolyGeo) {
        std::memcpy(values.M, tm, sizeof values.M);
        // PV was built by ZQGLSetPolyParams, so the parameters must be set before rendering for
        // PVM to be current.
        ZQGLMatMul4(values.PVM, values.M, values.PV);
        if (mesh->colour)
            std::memcpy(values.meshCol, mesh->colour, sizeof values.meshCol);
        // The grid trace is turned on only when both the volume texture and the parameter texture
        // have non-zero names.
        values.doTraceGrid = values.texVal.texture != 0 && values.texParams.texture != 0 ? 1 : 0;
        values.lgCubeMaps.texture = values.lights.texCubeMaps;
        values.lg2DMaps.texture = values.lights.tex2DMaps;
        // A count outside 0-8 is read clamped: the block has eight records.
        const int count = ClampedLightCount(values.lights.nlights);
        // Only lights whose mapKind is 1 get their 2D-map projection-view rebuilt from the inverse
        // light transform; every other entry of PV_2dmap keeps its previous value.
        for (int i = 0; i < count; ++i) {
            const ZQGLShaderLight& light = values.lights.lights[i];
            if (light.mapKind != 1)
                continue;
            float view[16], viewT[16];
            ZQGLLightDirView(view, light.w2lInverse);
            Transpose(viewT, view);
            ZQGLMatMul4(values.PV_2dmap[i], values.P_2d, viewT);
        }
    } else if (program == kPoly2D) {
        const float* m = record->lightMatrix;
        // The light points along the negated third column of the row-major light matrix (elements
        // 2, 6 and 10). A column of (0, 0, 2) gives (0, 0, -1) after normalising, and a zero
        // column is passed on unnormalised.
        float d[3] = {-m[2], -m[6], -m[10]};
        const float length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        for (int k = 0; k < 3; ++k)
            values.lDirW[k] = length > 0.0f ? d[k] / length : d[k];
        values.pPosW[0] = values.pPosW[1] = values.pPosW[2] = 0.0f;
        std::memcpy(values.M, tm, sizeof values.M);
        ZQGLMatMul4(values.PVM, values.M, record->map2DProjView);
    }
}

void ZQGLGeometry::_set_loop_uniforms(unsigned program, unsigned iteration, ZQGLRenderParams* params)
{
    auto* record = static_cast<ZQGLRenderParamsPoly*>(params);
    if (program != kPolyCube || !record || !record->mesh || iteration >= 6)
        return;
    const float* m = record->lightMatrix;
    // The light position is the translation column of the row-major light matrix.
    values.lPosW[0] = m[3];
    values.lPosW[1] = m[7];
    values.lPosW[2] = m[11];
    std::memcpy(values.M, record->mesh->transform ? record->mesh->transform : kIdentity, sizeof values.M);
    // Each face combines the model matrix with the projection-view that _renderFromLightPos built
    // for face `iteration`.
    ZQGLMatMul4(values.PVM, values.M, record->cubeFaceProjView[iteration]);
}

void ZQGLGeometry::_update_buffers(ZQGLRenderParams* params)
{
    auto* record = static_cast<ZQGLRenderParamsPoly*>(params);
    if (!record || !record->mesh || record->part >= record->mesh->partCount)
        return;
    const ZQGLMeshView& mesh = *record->mesh;
    // Both sizes are 12 bytes per item: three floats per vertex, matching the attribute stride,
    // and three 32-bit indices per triangle, matching GL_UNSIGNED_INT in DrawPart. For example,
    // 100 vertices upload 1200 bytes.
    const GLsizeiptr vertexBytes = static_cast<GLsizeiptr>(mesh.vertexCount) * 12;
    const GLsizeiptr indexBytes = static_cast<GLsizeiptr>(mesh.triangleCounts[record->part]) * 12;
    ZQGLUploadVBO(vertexBuffers.names[0], vertexBytes, mesh.positions, GL_DYNAMIC_DRAW);
    // Normals go into buffer 1, the vertNorm3d location. Positions are shared by all parts, while
    // normals and indices are taken per part.
    if (record->normals && mesh.normals)
        ZQGLUploadVBO(vertexBuffers.names[1], vertexBytes, mesh.normals[record->part], GL_DYNAMIC_DRAW);
    ZQGLUploadIBO(indexBuffers.names[0], indexBytes, mesh.indices[record->part], GL_DYNAMIC_DRAW);
}

bool ZQGLGeometry::_update_FBOs(ZQGLError* err)
{
    // Creates the six cube-face targets at cube-map size, then the 2D target at index 6, and stops
    // at the first failure.
    for (unsigned f = 0; f < 6; ++f)
        if (!fboSet.ZQGLCreateFBO(f, kZQGLCubeMapSize, kZQGLCubeMapSize, err))
            return false;
    return fboSet.ZQGLCreateFBO(6, kZQGL2DMapSize, kZQGL2DMapSize, err);
}

void ZQGLGeometry::DrawPart(const ZQGLRenderParamsPoly& record)
{
    // Drawable has capped the triangle count, so the product stays within a GLsizei.
    const GLsizei count = static_cast<GLsizei>(record.mesh->triangleCounts[record.part] * 3u);
    glDrawElements(GL_TRIANGLES, count, GL_UNSIGNED_INT, nullptr);
}

void ZQGLGeometry::_draw(unsigned program, ZQGLRenderParams* params)
{
    auto* record = static_cast<ZQGLRenderParamsPoly*>(params);
    if (!record || !record->mesh)
        return;
    if (program == kPolyGeo) {
        DrawPart(*record);
        return;
    }
    if (program != kPoly2D)
        return;
    // The 2D pass uses GREATER depth testing, which pairs with the clear depth of 0 in
    // _renderFromLightDir.
    ZQGLBindFBO(fboSet.framebuffers[6]);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_GREATER);
    glDepthMask(GL_TRUE);
    glDisable(GL_CULL_FACE);
    glDisable(GL_BLEND);
    glViewport(0, 0, kZQGL2DMapSize, kZQGL2DMapSize);
    DrawPart(*record);
    glBindTexture(GL_TEXTURE_2D_ARRAY, record->outputTexture);
    // Copies the framebuffer into layer `light` of the output array. The target is cleared once
    // per light, so each part's copy also holds the parts drawn before it, and the last copy holds
    // all of them.
    glCopyTexSubImage3D(GL_TEXTURE_2D_ARRAY, 0, 0, 0, record->light, 0, 0, kZQGL2DMapSize, kZQGL2DMapSize);
    glBindTexture(GL_TEXTURE_2D_ARRAY, 0);
    // Culling and blending are turned back on after the map draw.
    glEnable(GL_CULL_FACE);
    glEnable(GL_BLEND);
}

void ZQGLGeometry::_draw_loop(unsigned program, unsigned iteration, ZQGLRenderParams* params)
{
    auto* record = static_cast<ZQGLRenderParamsPoly*>(params);
    if (program != kPolyCube || !record || !record->mesh || iteration >= 6)
        return;
    ZQGLBindFBO(fboSet.framebuffers[iteration]);
    glViewport(0, 0, kZQGLCubeMapSize, kZQGLCubeMapSize);
    DrawPart(*record);
    glBindTexture(GL_TEXTURE_2D_ARRAY, record->outputTexture);
    // Face `iteration` of light `light` goes to layer light * 6 + iteration: light 2, face 4 lands
    // in layer 16.
    glCopyTexSubImage3D(GL_TEXTURE_2D_ARRAY, 0, 0, 0, record->light * 6 + static_cast<GLint>(iteration), 0, 0,
                        kZQGLCubeMapSize, kZQGLCubeMapSize);
    glBindTexture(GL_TEXTURE_2D_ARRAY, 0);
}

void ZQGLGeometry::_enable_states(unsigned program)
{
    if (program != kPolyCube)
        return;
    // LESS depth testing for the cube pass pairs with the clear depth of 1 in _renderFromLightPos;
    // the 2D pass sets its own state inside _draw.
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    glDepthMask(GL_TRUE);
    glDisable(GL_CULL_FACE);
    glDisable(GL_BLEND);
}

void ZQGLGeometry::_disable_states(unsigned program)
{
    if (program != kPolyCube)
        return;
    glEnable(GL_CULL_FACE);
    glEnable(GL_BLEND);
}

void ZQGLGeometry::RenderPoly(const ZQGLMeshView* mesh, ZQGLError* chain)
{
    if (programs[kPolyGeo] == 0) {
        ZQGLReportError(chain, 1, "[ZQGLGeometry::RenderPoly] Shader geometry program not initialized");
        return;
    }
    if (!mesh) {
        ZQGLReportError(chain, 1, "[ZQGLGeometry::RenderPoly] Empty mesh");
        return;
    }
    ZQGLRenderParamsPoly record;
    record.mesh = mesh;
    record.normals = true;
    // At most kZQGLMeshMaxParts parts are drawn. Parts that fail Drawable are skipped without a
    // report, and the first failing draw ends the call.
    const uint32_t parts = std::min<uint32_t>(mesh->partCount, kZQGLMeshMaxParts);
    for (uint32_t part = 0; part < parts; ++part) {
        if (!Drawable(*mesh, part, true))
            continue;
        record.part = part;
        if (!_render<kPolyGeo, true>(&record, chain)) {
            ZQGLReportError(chain, 1, "[ZQGLGeometry::RenderPoly] Polygon rendering failure");
            return;
        }
    }
}

namespace {

// Layers the lights of one kind use: the highest such light's last layer plus one.
int LayersUsed(int lightCount, const int* lightTypes, bool positioned)
{
    // With types {2, 0, 2}, the positioned count is 1 * 6 + 6 = 12 layers and the directional
    // count is 2 + 1 = 3. Lights of the other kind leave the count unchanged.
    int layers = 0;
    for (int i = 0; i < lightCount; ++i) {
        const int type = lightTypes[i];
        if (positioned && (type == 0 || type == 1))
            layers = i * 6 + 6;
        else if (!positioned && type == 2)
            layers = i + 1;
    }
    return std::max(layers, 1);  // a texture without layers is not complete
}

}  // namespace

void ZQGLGeometry::RenderFromLights(const std::vector<ZQGLMeshView>& meshes, int lightCount, const int* lightTypes,
                                    const float* lightMatrices, GLuint* cubeMapArray, GLuint* mapArray2D,
                                    ZQGLError* chain)
{
    static const char* const kWhere = "[ZQGLGeometry::RenderFromLights] ";
    auto report = [&](const char* text) { ZQGLReportError(chain, 1, std::string(kWhere) + text); };
    // The checks run in order; the first one that fails reports and returns without touching
    // either texture.
    if (programs[kPolyCube] == 0)
        return report("Shader cube map program not initialized!");
    if (programs[kPoly2D] == 0)
        return report("Shader 2d map program not initialized!");
    if (meshes.empty())
        return report("No meshes given!");
    if (!cubeMapArray)
        return report("No cube map texture array output given!");
    if (!mapArray2D)
        return report("No 2D map texture array output given!");
    if (lightCount <= 0)
        return report("No lights to render from!");
    if (!lightTypes)
        return report("No light types given!");
    if (!lightMatrices)
        return report("No light transformations given!");
    // The block holds eight lights, and the maps' layers follow the light index.
    const int count = std::min(lightCount, kZQGLMaxLights);

    // Only the layers the lights use: the full arrays (48 cube and 8 2D layers, 704 MiB)
    // cost most of a call in allocation alone.
    const int cubeLayers = fullShadowArrays ? 6 * kZQGLMaxLights : LayersUsed(count, lightTypes, true);
    const int layers2D = fullShadowArrays ? kZQGLMaxLights : LayersUsed(count, lightTypes, false);
    // Both arrays are made on each call, sized to the layer counts above, with no initial data.
    ZQGLCreateTexture(cubeMapArray, GL_TEXTURE_2D_ARRAY, GL_R32F, kZQGLCubeMapSize, kZQGLCubeMapSize, cubeLayers,
                      GL_RED, GL_FLOAT, GL_LINEAR, nullptr);
    ZQGLCreateTexture(mapArray2D, GL_TEXTURE_2D_ARRAY, GL_R32F, kZQGL2DMapSize, kZQGL2DMapSize, layers2D, GL_RED,
                      GL_FLOAT, GL_LINEAR, nullptr);
    // Types other than 0, 1 and 2 produce no map. Light i writes layers 6i to 6i+5 of the cube
    // array, or layer i of the 2D array.
    for (int i = 0; i < count; ++i) {
        const int type = lightTypes[i];
        // The light matrices are packed 16 floats per light, so the caller supplies at least count
        // * 16 of them.
        const float* m = lightMatrices + 16 * i;
        if (type == 0 || type == 1) {
            if (!_renderFromLightPos(meshes, *cubeMapArray, static_cast<unsigned>(i), type, m, chain)) {
                report("Cannot render from light into cube map!");
                return;
            }
        } else if (type == 2) {
            if (!_renderFromLightDir(meshes, *mapArray2D, static_cast<unsigned>(i), type, m, chain)) {
                report("Cannot render from light into 2D map!");
                return;
            }
        }
    }
}

bool ZQGLGeometry::_renderFromLightDir(const std::vector<ZQGLMeshView>& meshes, GLuint mapArray2D, unsigned light,
                                       int type, const float m[16], ZQGLError* chain)
{
    static const char* const kWhere = "[ZQGLGeometry::_renderFromLightDir] ";
    if (programs[kPoly2D] == 0) {
        ZQGLReportError(chain, 1, std::string(kWhere) + "Shader 2d map program not initialized!");
        return false;
    }
    if (meshes.empty()) {
        ZQGLReportError(chain, 1, std::string(kWhere) + "No meshes given!");
        return false;
    }
    if (type != 2) {
        ZQGLReportError(chain, 1, std::string(kWhere) + "Invalid directional light type!");
        return false;
    }
    // The caller's framebuffer bindings and viewport are saved here and restored on the way out.
    ZQGLSaveFBOState(&fboSet.savedRead, &fboSet.savedDraw, fboSet.savedViewport);
    ZQGLBindFBO(fboSet.framebuffers[6]);
    // A clear depth of 0 pairs with the GREATER depth test that _draw sets for this pass.
    glClearDepth(0.0);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);

    ZQGLRenderParamsPoly record;
    std::memcpy(record.lightMatrix, m, sizeof record.lightMatrix);
    record.outputTexture = mapArray2D;
    record.light = static_cast<int32_t>(light);
    record.normals = false;
    float view[16];
    ZQGLLightDirView(view, m);
    // The projection-view is built once per light; _set_uniforms combines it with each mesh's
    // model matrix.
    ZQGLMatMul4(record.map2DProjView, view, values.P_2d);
    for (const ZQGLMeshView& mesh : meshes) {
        record.mesh = &mesh;
        const uint32_t parts = std::min<uint32_t>(mesh.partCount, kZQGLMeshMaxParts);
        for (uint32_t part = 0; part < parts; ++part) {
            if (!Drawable(mesh, part, false))
                continue;
            record.part = part;
            if (!_render<kPoly2D, true>(&record, chain)) {
                ZQGLRestoreFBOState(fboSet.savedRead, fboSet.savedDraw, fboSet.savedViewport);
                glBindTexture(GL_TEXTURE_2D_ARRAY, 0);
                ZQGLReportError(chain, 1, std::string(kWhere) + "Cannot render from directional light perspective!");
                return true;
            }
        }
    }
    ZQGLRestoreFBOState(fboSet.savedRead, fboSet.savedDraw, fboSet.savedViewport);
    return true;
}

bool ZQGLGeometry::_renderFromLightPos(const std::vector<ZQGLMeshView>& meshes, GLuint cubeMapArray, unsigned light,
                                       int type, const float m[16], ZQGLError* chain)
{
    static const char* const kWhere = "[ZQGLGeometry::_renderFromLightPos] ";
    if (programs[kPolyCube] == 0) {
        ZQGLReportError(chain, 1, std::string(kWhere) + "Shader cube map program not initialized!");
        return false;
    }
    if (meshes.empty()) {
        ZQGLReportError(chain, 1, std::string(kWhere) + "No meshes given!");
        return false;
    }
    if (type >= 2 || type < 0) {
        ZQGLReportError(chain, 1, std::string(kWhere) + "Invalid positioned light type!");
        return false;
    }
    // A clear depth of 1 pairs with the LESS depth test set in _enable_states.
    ZQGLSaveFBOState(&fboSet.savedRead, &fboSet.savedDraw, fboSet.savedViewport);
    glClearDepth(1.0);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    // All six faces are cleared once before any mesh is drawn, so every part adds to the same
    // faces.
    for (unsigned f = 0; f < 6; ++f) {
        ZQGLBindFBO(fboSet.framebuffers[f]);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    }

    ZQGLRenderParamsPoly record;
    std::memcpy(record.lightMatrix, m, sizeof record.lightMatrix);
    record.outputTexture = cubeMapArray;
    record.light = static_cast<int32_t>(light);
    record.normals = false;
    // The six face projection-views are computed once per light and read per face by
    // _set_loop_uniforms.
    for (unsigned f = 0; f < 6; ++f) {
        float view[16];
        ZQGLCubeFaceView(view, f, m);
        ZQGLMatMul4(record.cubeFaceProjView[f], view, values.P_cube);
    }
    for (const ZQGLMeshView& mesh : meshes) {
        record.mesh = &mesh;
        const uint32_t parts = std::min<uint32_t>(mesh.partCount, kZQGLMeshMaxParts);
        for (uint32_t part = 0; part < parts; ++part) {
            if (!Drawable(mesh, part, false))
                continue;
            record.part = part;
            if (!_renderLoop<kPolyCube, true>(&record, 6, chain)) {
                ZQGLRestoreFBOState(fboSet.savedRead, fboSet.savedDraw, fboSet.savedViewport);
                glBindTexture(GL_TEXTURE_2D_ARRAY, 0);
                ZQGLReportError(chain, 1, std::string(kWhere) + "Cannot render from positional light perspective!");
                return true;
            }
        }
    }
    ZQGLRestoreFBOState(fboSet.savedRead, fboSet.savedDraw, fboSet.savedViewport);
    return true;
}

void ZQGLSetPolyParams(ZQGLGeometry* geometry, bool isMV, float gamma, const float P[16], const float V[16],
                       const float V2N[16], const ZQGLLightBlock* lights, GLuint volumeTexture, GLuint paramsTexture)
{
    if (!geometry)
        return;
    ZQGLGeometryValues& v = geometry->values;
    v.camera_gamma = gamma;
    v.isMV = isMV ? 1 : 0;
    // A null matrix is replaced by the identity.
    std::memcpy(v.P, P ? P : kIdentity, sizeof v.P);
    std::memcpy(v.V, V ? V : kIdentity, sizeof v.V);
    std::memcpy(v.V2N, V2N ? V2N : kIdentity, sizeof v.V2N);
    // PV is recomputed here, while PVM is derived per mesh in _set_uniforms.
    ZQGLMatMul4(v.PV, v.V, v.P);
    // A null light block keeps the lights from the previous call.
    if (lights)
        v.lights = *lights;
    // A texture name of 0 turns the grid trace off at the next geometry draw.
    v.texVal.texture = volumeTexture;
    v.texParams.texture = paramsTexture;
}
