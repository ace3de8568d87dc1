// Small meshes, lights and cameras for the geometry renderer's tests and benchmarks.
#pragma once

#include <GL/glew.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "gl/ZQGLGeometry.h"

/// One mesh part's arrays and the renderer's view of them.
struct TestMesh {
    std::vector<SDPoint3> positions;
    std::vector<SDPoint3> normals;
    std::vector<uint32_t> indices;
    float transform[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float colour[4] = {1, 1, 1, 1};
    uint32_t triangles = 0;
    const SDPoint3* normalArrays[1] = {};
    const uint32_t* indexArrays[1] = {};

    /// Adds a quad a, b, c, d (counter-clockwise seen from its normal's side).
    void Quad(SDPoint3 a, SDPoint3 b, SDPoint3 c, SDPoint3 d, SDPoint3 n)
    {
        const uint32_t base = static_cast<uint32_t>(positions.size());
        for (const SDPoint3& p : {a, b, c, d}) {
            positions.push_back(p);
            normals.push_back(n);
        }
        for (uint32_t k : {0u, 1u, 2u, 0u, 2u, 3u})
            indices.push_back(base + k);
        triangles += 2;
    }

    ZQGLMeshView View()
    {
        normalArrays[0] = normals.data();
        indexArrays[0] = indices.data();
        ZQGLMeshView v;
        v.transform = transform;
        v.colour = colour;
        v.vertexCount = static_cast<uint32_t>(positions.size());
        v.positions = positions.data();
        v.partCount = 1;
        v.triangleCounts = &triangles;
        v.normals = normalArrays;
        v.indices = indexArrays;
        return v;
    }
};

/// The square [-half, half]^2 at height z, facing +z.
inline TestMesh PlaneMesh(float half, float z = 0.0f)
{
    TestMesh m;
    m.Quad({-half, -half, z}, {half, -half, z}, {half, half, z}, {-half, half, z}, {0, 0, 1});
    return m;
}

/// The axis-aligned box lo..hi with outward faces.
inline TestMesh BoxMesh(SDPoint3 lo, SDPoint3 hi)
{
    TestMesh m;
    const float x0 = lo.x, y0 = lo.y, z0 = lo.z, x1 = hi.x, y1 = hi.y, z1 = hi.z;
    m.Quad({x0, y0, z1}, {x1, y0, z1}, {x1, y1, z1}, {x0, y1, z1}, {0, 0, 1});
    m.Quad({x0, y1, z0}, {x1, y1, z0}, {x1, y0, z0}, {x0, y0, z0}, {0, 0, -1});
    m.Quad({x1, y0, z0}, {x1, y1, z0}, {x1, y1, z1}, {x1, y0, z1}, {1, 0, 0});
    m.Quad({x0, y1, z0}, {x0, y0, z0}, {x0, y0, z1}, {x0, y1, z1}, {-1, 0, 0});
    m.Quad({x1, y1, z0}, {x0, y1, z0}, {x0, y1, z1}, {x1, y1, z1}, {0, 1, 0});
    m.Quad({x0, y0, z0}, {x1, y0, z0}, {x1, y0, z1}, {x0, y0, z1}, {0, -1, 0});
    return m;
}

inline SDPoint3 Normalised(SDPoint3 v)
{
    return v / v.Length();
}

/// A light matrix (rows: x, y, z axes' components and the position in column 3) for a
/// light at `position` whose -z axis points along `direction`.
inline std::array<float, 16> LightMatrix(SDPoint3 position, SDPoint3 direction)
{
    const SDPoint3 z = Normalised(-direction);
    const SDPoint3 helper = std::fabs(z.z) < 0.9f ? SDPoint3{0, 0, 1} : SDPoint3{1, 0, 0};
    const SDPoint3 x = Normalised(Cross(helper, z));
    const SDPoint3 y = Cross(z, x);
    return {x.x, y.x, z.x, position.x, x.y, y.y, z.y, position.y, x.z, y.z, z.z, position.z, 0, 0, 0, 1};
}

/// The inverse of a rigid light matrix, in the same layout.
inline std::array<float, 16> InverseRigid(const std::array<float, 16>& m)
{
    std::array<float, 16> r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r[4 * i + j] = m[4 * j + i];
    for (int i = 0; i < 3; ++i)
        r[4 * i + 3] = -(r[4 * i] * m[3] + r[4 * i + 1] * m[7] + r[4 * i + 2] * m[11]);
    r[15] = 1;
    return r;
}

/// A light record that casts shadows, white times `intensity`.
inline ZQGLShaderLight ShadowLight(int type, SDPoint3 position, SDPoint3 direction, float intensity)
{
    ZQGLShaderLight l;
    l.type = type;
    l.doShadows = 1;
    l.mapKind = type == 2 ? 1 : 2;
    l.useTex2DMap = type == 2 ? 1 : 0;
    l.useTexCubeMap = type == 2 ? 0 : 1;
    for (int c = 0; c < 3; ++c)
        l.color[c] = intensity;
    const SDPoint3 d = Normalised(direction);
    l.dirW[0] = d.x;
    l.dirW[1] = d.y;
    l.dirW[2] = d.z;
    l.posW[0] = position.x;
    l.posW[1] = position.y;
    l.posW[2] = position.z;
    const auto m = LightMatrix(position, direction);
    const auto inv = InverseRigid(m);
    std::memcpy(l.w2lInverse, m.data(), sizeof l.w2lInverse);
    std::memcpy(l.w2l, inv.data(), sizeof l.w2l);
    return l;
}

/// Looking down -z at the square [-half, half]^2, depths -depth..depth.
inline std::array<float, 16> TopOrtho(float half, float depth)
{
    return {1 / half, 0, 0, 0, 0, 1 / half, 0, 0, 0, 0, -1 / depth, 0, 0, 0, 0, 1};
}
