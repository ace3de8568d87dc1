/*
 * Builds the grid renderer's two programs from stored sources and draws the volume in two passes
 * over one shared vertex table. The stencil program rasterises the unit box to set a stencil bit,
 * and the ray-marching program then draws a full-screen quad only where that bit is set.
 * ZQGLSetGridParams fills the value block that both programs' uniform descriptors point into.
 * Render checks that both programs and the volume and parameter textures exist, refreshes the
 * depth texture, and then runs the stencil pass before the march. The file also holds the
 * double-precision 4 x 4 inverse used for the unprojection matrices.
 */
#include "gl/ZQGLGrid.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "GridShaders.h"
#include "gl/ZQGLShaderKeys.h"

namespace {

// Byte offset of a member inside ZQGLGridValues; each descriptor pairs a shader name with the
// place of its value in the block handed to _initializeVars.
#define GV_OFF(member) static_cast<uint64_t>(offsetof(ZQGLGridValues, member))

// The third field is 64 for each mat4 and 16 for each vec4, their byte sizes. The eight entries
// match the uniform count 8 in kRayMarchProgram.
const ZQGLUniformDesc kRayMarchUniforms[] = {
    {1, 1, 64, "PVMinv", ZQGL_MAT4, GV_OFF(PVMinv)},
    {1, 1, 12, "texVal", ZQGL_SAMPLER, GV_OFF(texVal)},
    {1, 1, 12, "texCol", ZQGL_SAMPLER, GV_OFF(texCol)},
    {1, 1, 12, "texIM", ZQGL_SAMPLER, GV_OFF(texIM)},
    {1, 1, 12, "texParams", ZQGL_SAMPLER, GV_OFF(texParams)},
    {1, 1, 12, "texDepth", ZQGL_SAMPLER, GV_OFF(texDepth)},
    {1, 1, 16, "eye_ds", ZQGL_VEC4, GV_OFF(eye_ds)},
    {1, 1, 16, "Gamma_DoShadows_dsW", ZQGL_VEC4, GV_OFF(Gamma_DoShadows_dsW)},
};

const ZQGLUniformDesc kStencilUniforms[] = {
    {1, 1, 64, "PVM", ZQGL_MAT4, GV_OFF(PVM)},
};

#undef GV_OFF

// Three floats per vertex with a 12-byte stride from offset 0. Both programs read positions from
// the same table.
const ZQGLAttributeDesc kPosition[] = {{"vertPos3d", 3, GL_FLOAT, 12, 0, 0}};

const ZQGLProgramDesc kRayMarchProgram{"GRID_RM", 1, 8};
const ZQGLProgramDesc kStencilProgram{"GRID_ST", 1, 1};
// Order must follow kRayMarch = 0 and kStencil = 1, the indices used into programs[].
const ZQGLProgramDesc* const kPrograms[2] = {&kRayMarchProgram, &kStencilProgram};

// Corners 0-7 of the unit box, then a full-screen quad at z = -1 (8-11).
const float kVertices[36] = {1, 1, 0, 0, 1, 0, 0, 0, 0, 1,  0,  0,  1, 0,  1,  1,  1, 1,
                             0, 1, 1, 0, 0, 1, 1, -1, -1, 1, 1, -1, -1, 1, -1, -1, -1, -1};
// Vertices 8 to 11 are (1,-1), (1,1), (-1,1) and (-1,-1) at z = -1, so triangles 8-11-10 and
// 10-9-8 cover the whole [-1,1] square.
const GLuint kQuadIndices[6] = {8, 11, 10, 10, 9, 8};
// Twelve triangles over corners 0 to 7, two per face of the unit box; _draw relies on this count
// of 36.
const GLuint kBoxIndices[36] = {0, 1, 2, 2, 3, 0, 0, 3, 4, 4, 5, 0, 0, 5, 6, 6, 1, 0,
                                1, 6, 7, 7, 2, 1, 7, 4, 3, 3, 2, 7, 4, 7, 6, 6, 5, 4};

void Copy16(float out[16], const float in[16])
{
    std::memcpy(out, in, 16 * sizeof(float));
}

}  // namespace

void ZQGLInvertMatrix4(float out[16], const float in[16])
{
    // Cofactors from 2 x 2 sub-determinants of the top and bottom row pairs, in double
    // so that the unprojection of a far plane keeps its digits.
    double m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = in[i];
    // The s terms are 2 x 2 determinants from elements 0 to 7, and the c terms come from elements
    // 8 to 15. For the identity only s0 and c5 are 1, so det = 1 and r[0] = m[5]·c5 = 1.
    const double s0 = m[0] * m[5] - m[4] * m[1], s1 = m[0] * m[6] - m[4] * m[2], s2 = m[0] * m[7] - m[4] * m[3];
    const double s3 = m[1] * m[6] - m[5] * m[2], s4 = m[1] * m[7] - m[5] * m[3], s5 = m[2] * m[7] - m[6] * m[3];
    const double c5 = m[10] * m[15] - m[14] * m[11], c4 = m[9] * m[15] - m[13] * m[11];
    const double c3 = m[9] * m[14] - m[13] * m[10], c2 = m[8] * m[15] - m[12] * m[11];
    const double c1 = m[8] * m[14] - m[12] * m[10], c0 = m[8] * m[13] - m[12] * m[9];
    const double det = s0 * c5 - s1 * c4 + s2 * c3 + s3 * c2 - s4 * c1 + s5 * c0;
    const double k = 1.0 / det;
    double r[16];
    r[0] = (m[5] * c5 - m[6] * c4 + m[7] * c3) * k;
    r[1] = (-m[1] * c5 + m[2] * c4 - m[3] * c3) * k;
    r[2] = (m[13] * s5 - m[14] * s4 + m[15] * s3) * k;
    r[3] = (-m[9] * s5 + m[10] * s4 - m[11] * s3) * k;
    r[4] = (-m[4] * c5 + m[6] * c2 - m[7] * c1) * k;
    r[5] = (m[0] * c5 - m[2] * c2 + m[3] * c1) * k;
    r[6] = (-m[12] * s5 + m[14] * s2 - m[15] * s1) * k;
    r[7] = (m[8] * s5 - m[10] * s2 + m[11] * s1) * k;
    r[8] = (m[4] * c4 - m[5] * c2 + m[7] * c0) * k;
    r[9] = (-m[0] * c4 + m[1] * c2 - m[3] * c0) * k;
    r[10] = (m[12] * s4 - m[13] * s2 + m[15] * s0) * k;
    r[11] = (-m[8] * s4 + m[9] * s2 - m[11] * s0) * k;
    r[12] = (-m[4] * c3 + m[5] * c1 - m[6] * c0) * k;
    r[13] = (m[0] * c3 - m[1] * c1 + m[2] * c0) * k;
    r[14] = (-m[12] * s3 + m[13] * s1 - m[14] * s0) * k;
    r[15] = (m[8] * s3 - m[9] * s1 + m[10] * s0) * k;
    // Narrowed to float only here, after every cofactor and the determinant were formed in double.
    for (int i = 0; i < 16; ++i)
        out[i] = static_cast<float>(r[i]);
}

ZQGLGrid::ZQGLGrid(ZQGLError* err) : ZQGLProgramSet(kPrograms, nullptr, kZQGLKeyGrid)
{
    initUploadsBuffers = true;
    // Both programs take the same single position attribute because they draw from the same vertex
    // buffer.
    const ZQGLAttributeDesc* const attributeTables[2] = {kPosition, kPosition};
    const ZQGLUniformDesc* const uniformTables[2] = {kRayMarchUniforms, kStencilUniforms};
    // On failure the shaders are never built, and Render later refuses to draw because a program
    // name is 0.
    if (!_initializeVars(attributeTables, uniformTables, &values, err)) {
        ZQGLReportError(err, 1, "[ZQGLGrid::ZQGLGrid] Cannot initialize program variables!");
        return;
    }
    const ZQGLStoredSource* const vertex[2] = {&kStored_GRID_RM_vert, &kStored_GRID_ST_vert};
    const ZQGLStoredSource* const fragment[2] = {&kStored_GRID_RM_frag, &kStored_GRID_ST_frag};
    if (!_initializeStored(vertex, fragment, err))
        ZQGLReportError(err, 1, "[ZQGLGrid::ZQGLGrid] Cannot initialize GRID!");
}

// texDepth is created by ReadDepth. The other texture names come from the caller through
// ZQGLSetGridParams and are not deleted here.
ZQGLGrid::~ZQGLGrid()
{
    if (values.texDepth.texture != 0) {
        glDeleteTextures(1, &values.texDepth.texture);
        values.texDepth.texture = 0;
    }
}

void ZQGLGrid::_update_buffers(ZQGLRenderParams*)
{
    // Index buffer 0 holds the quad's 6 indices and buffer 1 the box's 36. The counts drawn in
    // _draw must match these sizes.
    ZQGLUploadVBO(vertexBuffers.names[0], sizeof kVertices, kVertices, GL_STATIC_DRAW);
    ZQGLUploadIBO(indexBuffers.names[0], sizeof kQuadIndices, kQuadIndices, GL_STATIC_DRAW);
    ZQGLUploadIBO(indexBuffers.names[1], sizeof kBoxIndices, kBoxIndices, GL_STATIC_DRAW);
}

void ZQGLGrid::_draw(unsigned program, ZQGLRenderParams*)
{
    if (program == kStencil) {
        // Mask 1 limits both the clear and later writes to stencil bit 0, so other stencil bits
        // are left as they were.
        glStencilMask(1);
        glClearStencil(0);
        glClear(GL_STENCIL_BUFFER_BIT);
        glEnable(GL_STENCIL_TEST);
        // A box fragment passes only while the bit is still 0, and INVERT sets it to 1 on a depth
        // pass. Later fragments at that pixel then fail the stencil test and KEEP it, so each
        // pixel flips at most once.
        glStencilFunc(GL_EQUAL, 0, 1);
        glStencilOp(GL_KEEP, GL_KEEP, GL_INVERT);
        // Colour and depth writes are off so the box leaves no image and does not cover the scene
        // depth; both are switched back on before returning.
        glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
        glDepthMask(GL_FALSE);
        glDrawElements(GL_TRIANGLES, 36, GL_UNSIGNED_INT, nullptr);
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        glDepthMask(GL_TRUE);
        return;
    }
    // The march draws only where the stencil pass set the bit, and stencil values stay unchanged.
    glStencilFunc(GL_EQUAL, 1, 1);
    glStencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
    glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_INT, nullptr);
    glDisable(GL_STENCIL_TEST);
}

void ZQGLGrid::ReadDepth(bool hasDepth)
{
    if (hasDepth) {
        GLint viewport[4] = {};
        glGetIntegerv(GL_VIEWPORT, viewport);
        const int w = viewport[2], h = viewport[3];
        if (w < 1 || h < 1)
            return;
        // Computed in size_t so that w × h floats cannot overflow int. A 4096 x 4096 viewport
        // needs 64 MiB.
        const size_t count = static_cast<size_t>(w) * static_cast<size_t>(h);
        auto* depth = static_cast<float*>(std::malloc(count * sizeof(float)));
        if (!depth)
            return;  // the old depth stays
        // Each row of floats is a multiple of 4 bytes, so alignment 4 adds no padding and the
        // count floats in the buffer fit exactly.
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        glPixelStorei(GL_PACK_SWAP_BYTES, GL_FALSE);
        glReadPixels(0, 0, w, h, GL_DEPTH_COMPONENT, GL_FLOAT, depth);
        // ZQGLCreateTexture deletes the previous texture first, so each call replaces texDepth.
        // Nearest filtering keeps neighbouring depths from being blended.
        ZQGLCreateTexture(&values.texDepth.texture, GL_TEXTURE_2D, GL_RGBA32F, w, h, 1, GL_RED, GL_FLOAT, GL_NEAREST,
                          depth);
        std::free(depth);
        return;
    }
    // Without scene depth a 4 x 4 texture of 1.0, the far plane, stands in, so no ray is stopped
    // early.
    static const float kFar[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    ZQGLCreateTexture(&values.texDepth.texture, GL_TEXTURE_2D, GL_RGBA32F, 4, 4, 1, GL_RED, GL_FLOAT, GL_NEAREST,
                      kFar);
}

bool ZQGLGrid::Render(bool hasDepth, ZQGLError* err)
{
    if (programs[kRayMarch] == 0 || programs[kStencil] == 0) {
        ZQGLReportError(err, 1, "[ZQGLGrid::Render] Shader program not initialized!");
        return false;
    }
    if (values.texVal.texture == 0) {
        ZQGLReportError(err, 1, "[ZQGLGrid::Render] Invalid Volume Data 3D texture!");
        return false;
    }
    if (values.texParams.texture == 0) {
        ZQGLReportError(err, 1, "[ZQGLGrid::Render] Invalid 2D parameters texture!");
        return false;
    }
    // Depth is read first, from the scene the caller has already drawn, before these passes add to
    // the framebuffer.
    ReadDepth(hasDepth);
    if (!_render<kStencil, false>(nullptr, err)) {
        // The pass may fail before _draw restores its states, so the stencil test, colour writes
        // and depth writes are reset here.
        glDisable(GL_STENCIL_TEST);
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        glDepthMask(GL_TRUE);
        ZQGLReportError(err, 1, "[ZQGLGrid::Render] Grid stencil rendering failure");
        return false;
    }
    if (!_render<kRayMarch, false>(nullptr, err)) {
        glDisable(GL_STENCIL_TEST);
        ZQGLReportError(err, 1, "[ZQGLGrid::Render] Grid raymarching rendering failure");
        return false;
    }
    return true;
}

void ZQGLSetGridParams(ZQGLGrid* grid, const float* step, const float* worldStep, const float* gamma, bool shadow1,
                       bool shadow2, bool positiveStep, const float P[16], const float V[16], const float M[16],
                       GLuint volumeTexture, GLuint colourTexture, GLuint illumTexture, GLuint paramsTexture)
{
    if (!grid)
        return;
    // A null grid returns above without touching anything.
    ZQGLGridValues& v = grid->values;
    // A missing step is an unset one (nothing drawn); a missing gamma is 1.
    const float s = step ? *step : 0.0f;
    v.eye_ds[3] = positiveStep ? s : -s;
    const float g = gamma ? *gamma : 1.0f;
    // Example: γ = 2.2 gives (1, 0.4545), while γ = 0.5 gives (0.5, 1).
    if (g > 1.0f) {
        v.Gamma_DoShadows_dsW[0] = 1.0f;
        v.Gamma_DoShadows_dsW[1] = 1.0f / g;
    } else {
        v.Gamma_DoShadows_dsW[0] = g;
        v.Gamma_DoShadows_dsW[1] = 1.0f;
    }
    float code = 0.0f;
    if (shadow1)
        code += 0.333f;
    if (shadow2)
        code += 0.666f;
    // 0 for no shadows, 0.333 or 0.666 for one kind, and 0.999 for both.
    v.Gamma_DoShadows_dsW[2] = code;
    v.Gamma_DoShadows_dsW[3] = worldStep ? *worldStep : 0.0f;

    static const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    Copy16(v.P, P ? P : kIdentity);
    Copy16(v.V, V ? V : kIdentity);
    Copy16(v.M, M ? M : kIdentity);
    // Inverses are taken of the stored matrices, so a missing one inverts to the identity and a
    // singular one makes PVMinv non-finite.
    ZQGLInvertMatrix4(v.Minv, v.M);
    ZQGLInvertMatrix4(v.Vinv, v.V);
    ZQGLInvertMatrix4(v.Pinv, v.P);
    ZQGLMatMul4(v.VM, v.M, v.V);
    ZQGLMatMul4(v.PVM, v.VM, v.P);
    ZQGLMatMul4(v.VMinv, v.Vinv, v.Minv);
    ZQGLMatMul4(v.PVMinv, v.Pinv, v.VMinv);
    // Elements 12 to 14 are the translation of the column-major inverse of view and model, which
    // is the camera origin in normalised grid space. Identity V and M give (0, 0, 0).
    v.eye_ds[0] = v.VMinv[12];
    v.eye_ds[1] = v.VMinv[13];
    v.eye_ds[2] = v.VMinv[14];

    // Only the names are stored; these textures stay the caller's and must remain alive while
    // Render runs.
    v.texVal.texture = volumeTexture;
    v.texCol.texture = colourTexture;
    v.texIM.texture = illumTexture;
    v.texParams.texture = paramsTexture;
}
