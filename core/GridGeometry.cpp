// Grid geometry: the header round trip, world bounds, the world-to-cell questions and
// the wall faces of the grid.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/GridMapping.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VoxelFlags.h"

void SmokeDynamicsMem::GetGeometry(vfCacheHeader& header)
{
    header.frame = frame;
    header.adaptive = adaptive;
    header.voxelSize = voxelSize;
    for (int a = 0; a < 3; ++a) {
        header.Lmax[a] = gridAxis[a].Lmax;
        header.L[a] = gridAxis[a].L;
        header.N[a] = gridCells[a].N;
        header.N0[a] = gridCells[a].N0;
        header.Nmax[a] = gridCells[a].Nmax;
    }
}

void SmokeDynamicsMem::SetGeometry(const vfCacheHeader& header)
{
    frame = header.frame;
    adaptive = header.adaptive;
    voxelSize = header.voxelSize;
    for (int a = 0; a < 3; ++a) {
        gridAxis[a].Lmax = header.Lmax[a];
        gridAxis[a].L = header.L[a];
        gridCells[a].N = header.N[a];
        gridCells[a].N0 = header.N0[a];
        gridCells[a].Nmax = header.Nmax[a];
        gridAxis[a].origin = static_cast<float>(gridCells[a].N0) * voxelSize;
        halfLmax[a] = gridAxis[a].Lmax * 0.5f;
    }
    strideX = int64_t{Ny()} * int64_t{Nz()};
    cellCount = int64_t{Nx()} * strideX;
    UpdateWorldBounds();
}

void SmokeDynamicsMem::UpdateWorldBounds()
{
    if (adaptive) {
        worldBounds.min = {gridAxis[0].origin - halfLmax.x, gridAxis[1].origin - halfLmax.y, gridAxis[2].origin};
        worldBounds.max = {gridAxis[0].origin + gridAxis[0].L - halfLmax.x,
                           gridAxis[1].origin + gridAxis[1].L - halfLmax.y, gridAxis[2].origin + gridAxis[2].L};
    } else {
        // A fixed grid fills the container.
        worldBounds.min = {-halfLmax.x, -halfLmax.y, 0.0f};
        worldBounds.max = {halfLmax.x, halfLmax.y, gridAxis[2].L};
    }
}

float* SmokeDynamicsMem::GetWorldBounds(float out[6])
{
    out[0] = worldBounds.min.x;
    out[1] = worldBounds.min.y;
    out[2] = worldBounds.min.z;
    out[3] = worldBounds.max.x;
    out[4] = worldBounds.max.y;
    out[5] = worldBounds.max.z;
    return out;
}

void SmokeDynamicsMem::SizeToCells(float lx, float ly, float lz, float cellSize, int* nx, int* ny, int* nz)
{
    // Rounded to the nearest cell count; a size or voxel size that makes no sense
    // (NaN, infinite, zero voxels) still converts without overflow.
    auto cells = [cellSize](float size) {
        return CellIndexFromPosition(static_cast<double>(size) / static_cast<double>(cellSize) + 0.5);
    };
    if (nx) *nx = cells(lx);
    if (ny) *ny = cells(ly);
    if (nz) *nz = cells(lz);
}

bool SmokeDynamicsMem::IsOutside(const SDPoint3& worldPoint, bool strict)
{
    const SDPoint3 g = WorldToGrid(*this, worldPoint);
    for (int a = 0; a < 3; ++a) {
        if (!std::isfinite(g[a])) return true;
        // Truncation toward zero: a point a little below the first layer still lies in it.
        const int32_t c = CellIndexFromPosition(g[a]);
        const int32_t n = gridCells[a].N;
        if (strict) {
            if (c <= 0 || c >= n - 1) return true;
        } else {
            if (c < 0 || c >= n) return true;
        }
    }
    return false;
}

SDPoint3* SmokeDynamicsMem::GetSnapOffset(SDPoint3* out, const SDPoint3& a, const SDPoint3& b)
{
    for (int axis = 0; axis < 3; ++axis) {
        const float f = (b[axis] - a[axis]) / voxelSize;
        float frac = f - std::floor(f);
        // Distances within a thousandth of a cell count as already on the grid.
        if (frac < 0.001f || frac > 0.999f) frac = 0.0f;
        (*out)[axis] = voxelSize * (frac > 0.5f ? frac - 1.0f : frac);
    }
    return out;
}

bool SmokeDynamicsMem::FitBoxToContainer(const SDBox& box, const SDMatrix3& tm, SDBox& out, int* axis, int* flag)
{
    halfLmax.x = gridAxis[0].Lmax * 0.5f;
    halfLmax.y = gridAxis[1].Lmax * 0.5f;
    const SDBox container =
        SDBox({-halfLmax.x, -halfLmax.y, 0.0f}, {halfLmax.x, halfLmax.y, gridAxis[2].Lmax}).Transform(tm);

    const float v = voxelSize;
    const float hx = halfLmax.x, hy = halfLmax.y;
    constexpr float kBig = std::numeric_limits<float>::max();
    SDPoint3 lo{kBig, kBig, kBig};
    SDPoint3 hi{-kBig, -kBig, -kBig};
    bool any = false;
    const int32_t nmaxX = gridCells[0].Nmax, nmaxY = gridCells[1].Nmax, nmaxZ = gridCells[2].Nmax;
    for (int32_t i = 0; i < nmaxX; ++i) {
        const float fi = static_cast<float>(i);
        for (int32_t j = 0; j < nmaxY; ++j) {
            const float fj = static_cast<float>(j);
            for (int32_t k = 0; k < nmaxZ; ++k) {
                const float fk = static_cast<float>(k);
                const SDPoint3 centre{(fi + 0.5f) * v - hx, (fj + 0.5f) * v - hy, (fk + 0.5f) * v};
                if (!box.Contains(PointTransform(centre, tm))) continue;
                const SDPoint3 corner = PointTransform(SDPoint3{fi * v - hx, fj * v - hy, fk * v}, tm);
                for (int a = 0; a < 3; ++a) {
                    lo[a] = std::min(lo[a], corner[a]);
                    hi[a] = std::max(hi[a], corner[a]);
                }
                any = true;
            }
        }
    }
    if (!any) return false;

    out.min = lo;
    out.max = hi + SDPoint3{v, v, v};
    const float margin = 2.0f * v;
    for (int a = 0; a < 3; ++a) {
        // The fitted box stays clear of the container on one side and of the given box
        // on the other: the container can be moved along this axis.
        const bool room = (out.min[a] - container.min[a] > margin && box.max[a] - out.max[a] > margin) ||
                          (out.min[a] - box.min[a] > margin && container.max[a] - out.max[a] > margin);
        if (!room) continue;
        if (axis) *axis = a;
        if (flag && container.max[a] > box.max[a]) *flag = 1;
    }
    return true;
}

void SmokeDynamicsMem::SetWallFlags(int wallX, int wallY, int wallZ)
{
    auto* flags = static_cast<uint16_t*>(fieldData[FIELD_FLAGS]);
    // The fields a solid face empties: simulation smoke, temperature, fuel, oxygen and
    // velocity, each where it exists.
    float* cleared[7] = {};
    int clearedCount = 0;
    for (FieldId id : {FIELD_SMOKE, FIELD_TEMPERATURE, FIELD_FUEL, FIELD_OXYGEN, FIELD_VELOCITY_X, FIELD_VELOCITY_Y,
                       FIELD_VELOCITY_Z})
        if (fieldData[id]) cleared[clearedCount++] = static_cast<float*>(fieldData[id]);

    const int32_t n[3] = {Nx(), Ny(), Nz()};
    const int64_t nz = n[2];
    auto markCell = [&](int64_t index) {
        if (flags) flags[index] |= VOXEL_OBSTACLE;
        for (int f = 0; f < clearedCount; ++f) cleared[f][index] = 0.0f;
    };
    // Every cell whose coordinate on `faceAxis` is `layer`.
    auto markFace = [&](int faceAxis, int32_t layer) {
        for (int32_t x = 0; x < n[0]; ++x) {
            if (faceAxis == 0 && x != layer) continue;
            for (int32_t y = 0; y < n[1]; ++y) {
                if (faceAxis == 1 && y != layer) continue;
                const int64_t row = x * strideX + y * nz;
                if (faceAxis == 2) {
                    markCell(row + layer);
                } else {
                    for (int64_t z = 0; z < nz; ++z) markCell(row + z);
                }
            }
        }
    };

    const int walls[3] = {wallX, wallY, wallZ};
    for (int a = 0; a < 3; ++a) {
        const bool askMin = walls[a] == 1 || walls[a] == 3;
        const bool askMax = walls[a] == 2 || walls[a] == 3;
        const GridAxisCells& c = gridCells[a];
        // A side the container bounds has its wall at the container face, so the grid
        // face is solid only once the grid reaches it; on an open side the grid face is
        // the edge of the domain wherever it stands.
        if (askMin && (c.N0 == 0 || MinSideOpen(adaptiveWallType[a]))) markFace(a, 0);
        if (askMax && (int64_t{c.N0} + c.N == c.Nmax || MaxSideOpen(adaptiveWallType[a]))) markFace(a, n[a] - 1);
    }
}
