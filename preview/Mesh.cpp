/*
 * Builds meshes whose vertices, per-part normals and per-part indices share one storage block,
 * links them into chains, and draws, boxes and projects a chain as a whole. A failed construction
 * and the destructor both go through Clear, which empties every pointer and count, so GetBuffers
 * and RenderChain treat such a mesh as empty. Chain walks either collect the meshes into a vector
 * or loop in place, and RenderChain feeds each mesh's View to the geometry renderer from the tail
 * back.
 */
#include "preview/Mesh.h"

#include <GL/glew.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "gl/ZQGLGeometry.h"
#include "platform/DebugTrace.h"

namespace {

constexpr uint8_t kTraceClass = 15;
constexpr uint8_t kOpConstruct = 1, kOpDestruct = 2, kOpRenderChain = 6;
// What one GL draw or buffer can address: counts above it cannot be drawn.
constexpr uint64_t kMaxCount = 0x7FFFFFFFu;

}  // namespace

PW_MESH::PW_MESH(unsigned vertexCount_, unsigned partCount_, const unsigned triangleCounts_[33],
                 const float transform_[16], const SDBox& worldBox_)
    : worldBox(worldBox_)
{
    GPUPWDBG_Log(kTraceClass, kOpConstruct, 1, 0xF01);
    if (transform_)
        std::memcpy(transform, transform_, sizeof transform);
    if (triangleCounts_)
        std::memcpy(triangleCounts, triangleCounts_, sizeof triangleCounts);
    // Sizes in 64 bits: 33 parts of 2^32 - 1 triangles wrap a 32-bit index count.
    uint64_t indexTotal = 0;
    // Only min(partCount_, 33) counts are summed, so an oversized partCount_ never reads past
    // triangleCounts before it is rejected.
    for (unsigned p = 0; p < std::min(partCount_, kMaxParts); ++p)
        indexTotal += 3 * uint64_t{triangleCounts[p]};
    const bool usable = vertexCount_ != 0 && partCount_ >= 1 && partCount_ <= kMaxParts &&
                        vertexCount_ <= kMaxCount && indexTotal <= kMaxCount;
    if (!usable) {
        // Clear also zeroes the triangle counts just copied, so a rejected mesh reports no parts
        // and no triangles.
        Clear();
        GPUPWDBG_Log(kTraceClass, kOpConstruct, 2, 0xF02);
        return;
    }
    // Layout: the vertices, then one normal array per part, then each part's indices back to back
    // at 12 bytes per triangle. For 100 vertices and parts of 10 and 20 triangles: vertexBytes
    // 1200, indexTotal 90, bytes 2400 + 360 + 1200 = 3960.
    const uint64_t vertexBytes = uint64_t{vertexCount_} * 12;
    const uint64_t bytes = vertexBytes * partCount_ + indexTotal * 4 + vertexBytes;
    uint8_t* block = static_cast<uint8_t*>(storage.Resize(bytes, 1, 1, 1));
    if (!block) {
        Clear();
        GPUPWDBG_Log(kTraceClass, kOpConstruct, 3, 0xF03);
        return;
    }
    indexCount = static_cast<uint32_t>(indexTotal);
    vertexCount = vertexCount_;
    partCount = partCount_;
    vertices = reinterpret_cast<SDPoint3*>(block);
    uint8_t* normalAt = block + vertexBytes;
    // In that example the normals sit at 1200 and 2400, indices[0] at 3600 and indices[1] at 3720,
    // ending exactly at 3960.
    uint8_t* indexAt = block + vertexBytes * (1 + uint64_t{partCount});
    for (unsigned p = 0; p < partCount; ++p) {
        normals[p] = reinterpret_cast<SDPoint3*>(normalAt);
        indices[p] = reinterpret_cast<uint32_t*>(indexAt);
        normalAt += vertexBytes;
        indexAt += uint64_t{triangleCounts[p]} * 12;
    }
    GPUPWDBG_Log(kTraceClass, kOpConstruct, 2, 0xF02);
}

PW_MESH::~PW_MESH()
{
    GPUPWDBG_Log(kTraceClass, kOpDestruct, 1, 0xF11);
    // Unlink the rest first and delete it one mesh at a time: each deleted mesh sees
    // no chain behind it, so nothing recurses.
    PW_MESH* rest = next;
    next = nullptr;
    while (rest) {
        PW_MESH* after = rest->next;
        rest->next = nullptr;
        delete rest;
        rest = after;
    }
    Clear();
    GPUPWDBG_Log(kTraceClass, kOpDestruct, 2, 0xF12);
}

void PW_MESH::Clear()
{
    storage.Resize(0, 0, 0, 0);
    indexCount = 0;
    vertices = nullptr;
    std::fill(std::begin(normals), std::end(normals), nullptr);
    std::fill(std::begin(indices), std::end(indices), nullptr);
    std::fill(std::begin(triangleCounts), std::end(triangleCounts), 0u);
    vertexCount = 0;
    partCount = 0;
}

bool PW_MESH::Add(PW_MESH* mesh)
{
    if (!mesh)
        return false;
    // The whole chain headed by mesh is appended, since its next link is kept.
    PW_MESH* last = this;
    while (last->next)
        last = last->next;
    last->next = mesh;
    return true;
}

bool PW_MESH::GetBuffers(SDPoint3** vertices_, SDPoint3*** normals_, unsigned*** indices_)
{
    // A cleared mesh writes nothing; the normal and index arrays handed out are this mesh's own
    // members, valid while it lives.
    if (vertexCount == 0)
        return false;
    if (vertices_)
        *vertices_ = vertices;
    if (normals_)
        *normals_ = normals;
    if (indices_)
        *indices_ = indices;
    return true;
}

SDBox PW_MESH::GetWBBox() const
{
    // Each mesh's box includes the box of everything after it, from the tail back, so
    // an empty box anywhere grows exactly as box inclusion says.
    std::vector<const PW_MESH*> meshes;
    for (const PW_MESH* m = this; m; m = m->next)
        meshes.push_back(m);
    // The vector always holds this mesh; for A, B, C the box is C, then B grown by C, then A grown
    // by that.
    SDBox box = meshes.back()->worldBox;
    for (size_t k = meshes.size() - 1; k-- > 0;) {
        SDBox grown = meshes[k]->worldBox;
        grown.IncludeBox(box);
        box = grown;
    }
    return box;
}

ZQGLMeshView PW_MESH::View() const
{
    ZQGLMeshView view;
    view.transform = transform;
    view.colour = colour;
    view.vertexCount = vertexCount;
    view.positions = vertices;
    view.partCount = std::min(partCount, kMaxParts);
    view.triangleCounts = triangleCounts;
    view.normals = normals;
    view.indices = indices;
    return view;
}

void PW_MESH::RenderChain(ZQGLGeometry* geometry, ZQGLError* chain) const
{
    GPUPWDBG_Log(kTraceClass, kOpRenderChain, 1, 0xF61);
    if (geometry) {
        std::vector<const PW_MESH*> meshes;
        for (const PW_MESH* m = this; m; m = m->next)
            meshes.push_back(m);
        for (auto it = meshes.rbegin(); it != meshes.rend(); ++it) {
            const PW_MESH& m = **it;
            // Cleared or failed meshes have no vertices or parts and are skipped; a null geometry
            // draws nothing at all.
            if (m.vertexCount == 0 || m.partCount == 0)
                continue;
            const ZQGLMeshView view = m.View();
            geometry->RenderPoly(&view, chain);
        }
    }
    GPUPWDBG_Log(kTraceClass, kOpRenderChain, 2, 0xF62);
}

void PW_MESH::DrawChain(ZQGLGeometry* geometry, ZQGLError* chain) const
{
    glEnable(GL_CULL_FACE);
    glCullFace(GL_BACK);
    glFrontFace(GL_CCW);
    glDisable(GL_STENCIL_TEST);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    glDepthMask(GL_TRUE);
    glDisable(GL_BLEND);
    // Depth test and depth writes stay on afterwards.
    RenderChain(geometry, chain);
    glDisable(GL_CULL_FACE);
    glFrontFace(GL_CCW);
}

void PW_MESH::Get2dmapProjMatrix(float out[16], const SDMatrix3& lightTM, const SDPoint3& eye) const
{
    static const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    std::memcpy(out, kIdentity, sizeof kIdentity);
    const SDBox box = GetWBBox();
    SDPoint3 z = lightTM.GetRow(2);
    SDPoint3 x = lightTM.GetRow(0);
    // Written as !(> 0) so a NaN length also yields the identity.
    if (box.IsEmpty() || !(z.Length() > 0.0f))
        return;
    z = z / z.Length();
    // Removes x's part along z so x, z × x and z are orthonormal; an x parallel to z leaves
    // nothing and yields the identity.
    x = x - z * Dot(x, z);
    if (!(x.Length() > 0.0f))
        return;
    x = x / x.Length();
    const SDPoint3 y = Cross(z, x);
    const SDPoint3 axes[3] = {x, y, z};
    float lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
        lo[a] = std::numeric_limits<float>::max();
        hi[a] = -std::numeric_limits<float>::max();
    }
    // Bits 0, 1 and 2 of corner pick min or max on x, y and z, visiting all eight corners.
    for (int corner = 0; corner < 8; ++corner) {
        const SDPoint3 p{(corner & 1) ? box.max.x : box.min.x, (corner & 2) ? box.max.y : box.min.y,
                         (corner & 4) ? box.max.z : box.min.z};
        for (int a = 0; a < 3; ++a) {
            const float v = Dot(p - eye, axes[a]);
            lo[a] = std::min(lo[a], v);
            hi[a] = std::max(hi[a], v);
        }
    }
    // x and y span [-1, 1]; along the view (-z) the nearest point maps to -1.
    for (int a = 0; a < 3; ++a) {
        // Maps lo to -1 and hi to +1: lo 2 and hi 6 give scale 0.5 and offset -2, so 2 becomes -1
        // and 6 becomes 1. A flat extent uses 1, sending its single value to 0. For z both are
        // negated, so hi maps to -1.
        const float extent = hi[a] > lo[a] ? hi[a] - lo[a] : 1.0f;
        float scale = 2.0f / extent;
        float offset = -(hi[a] + lo[a]) / extent;
        if (a == 2) {
            scale = -scale;
            offset = -offset;
        }
        // Column c, row a holds the scaled axis; with the translation each output is
        // scale·Dot(axis, p - eye) + offset.
        for (int c = 0; c < 3; ++c)
            out[4 * c + a] = scale * axes[a][c];
        out[12 + a] = scale * -Dot(axes[a], eye) + offset;
    }
}
