// What the source walks and node appliers share: the object's fields and geometry
// taken once per call, the cell of a host position, the trail line, the fuel rule and
// the colour code. Internal to the library.
//
// Host positions may be anything (±FLT_MAX, NaN, far away): they become cells in
// double precision, NaN is refused, and the result is clamped before any conversion
// to an integer.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "core/SDBox.h"
#include "core/SDMatrix3.h"
#include "core/SmokeDynamicsMem.h"
#include "platform/FieldMemory.h"
#include "sources/SceneNodes.h"

namespace sources {

/// The fields and geometry of the object as one call sees them.
struct VoxelView {
    int n[3] = {};
    int n0[3] = {};
    double shift[3] = {};  ///< Lmax/2 for x and y, 0 for z
    double inv = 1.0;      ///< 1 / voxel size
    float voxel = 1.0f;
    float half[3] = {};    ///< halfLmax x, y (float, as the centres use it); 0 for z
    int64_t strideX = 0;
    int64_t nz = 0;
    uint16_t* flags = nullptr;
    float* fuel = nullptr;
    float* oxygen = nullptr;
    float* smoke = nullptr;
    float* temperature = nullptr;
    uint16_t* color[3] = {};  ///< all three or none
    float* velocity[3] = {};  ///< all three or none
    float* texture[3] = {};   ///< all three or none
    float* texture2[3] = {};  ///< all three or none

    explicit VoxelView(SmokeDynamicsMem& o)
    {
        for (int a = 0; a < 3; ++a) {
            n[a] = o.gridCells[a].N;
            n0[a] = o.gridCells[a].N0;
        }
        shift[0] = o.halfLmax.x;
        shift[1] = o.halfLmax.y;
        half[0] = o.halfLmax.x;
        half[1] = o.halfLmax.y;
        voxel = o.voxelSize;
        inv = o.invVoxelSize;
        nz = n[2];
        strideX = static_cast<int64_t>(n[1]) * n[2];
        // Only a grid whose arrays match the geometry is written into.
        const bool sized = n[0] > 0 && n[1] > 0 && n[2] > 0 &&
                           static_cast<int64_t>(n[0]) * strideX == o.cellCount;
        if (!sized) {
            n[0] = n[1] = n[2] = 0;
            return;
        }
        // The storage itself, not the virtual accessors: stages build a view per voxel.
        const auto f = [&](FieldId id) { return static_cast<float*>(o.fieldData[id]); };
        const auto u = [&](FieldId id) { return static_cast<uint16_t*>(o.fieldData[id]); };
        flags = u(FIELD_FLAGS);
        fuel = f(FIELD_FUEL);
        oxygen = f(FIELD_OXYGEN);
        smoke = f(FIELD_SMOKE);
        temperature = f(FIELD_TEMPERATURE);
        Take3(u(FIELD_COLOR_R), u(FIELD_COLOR_G), u(FIELD_COLOR_B), color);
        Take3(f(FIELD_VELOCITY_X), f(FIELD_VELOCITY_Y), f(FIELD_VELOCITY_Z), velocity);
        Take3(f(FIELD_TEXTURE_X), f(FIELD_TEXTURE_Y), f(FIELD_TEXTURE_Z), texture);
        Take3(f(FIELD_TEXTURE_BX), f(FIELD_TEXTURE_BY), f(FIELD_TEXTURE_BZ), texture2);
    }

    template <class T>
    static void Take3(T* a, T* b, T* c, T* out[3])
    {
        if (a && b && c) {
            out[0] = a;
            out[1] = b;
            out[2] = c;
        }
    }

    bool HasColor() const { return color[0] != nullptr; }
    bool HasVelocity() const { return velocity[0] != nullptr; }
    bool Empty() const { return n[0] == 0; }
    int64_t Index(int x, int y, int z) const { return x * strideX + y * nz + z; }

    /// Centre of cell (x, y, z) in simulation space.
    SDPoint3 Centre(int x, int y, int z) const
    {
        return {(static_cast<float>(n0[0] + x) + 0.5f) * voxel - half[0],
                (static_cast<float>(n0[1] + y) + 0.5f) * voxel - half[1],
                (static_cast<float>(n0[2] + z) + 0.5f) * voxel};
    }

    /// The grid cell along axis a of simulation coordinate v, truncated towards zero
    /// and clamped to [-1, N]; false for NaN.
    bool AxisCell(int a, float v, int* cell) const
    {
        int64_t c;
        if (!AxisCellWide(a, v, &c)) return false;
        *cell = static_cast<int>(std::clamp<int64_t>(c, -1, n[a]));
        return true;
    }

    /// The same without the clamp to the grid, within ±2^40 cells.
    bool AxisCellWide(int a, float v, int64_t* cell) const
    {
        const double t = (static_cast<double>(v) + shift[a]) * inv;
        if (t != t) return false;  // NaN
        constexpr double kFar = 1099511627776.0;  // 2^40
        // The conversion truncates towards zero; the clamp keeps it in range.
        const double c = t < -kFar ? -kFar : (t > kFar ? kFar : t);
        *cell = static_cast<int64_t>(c) - n0[a];
        return true;
    }

    /// The cell of point p; false for NaN.
    bool PointCell(const SDPoint3& p, int c[3]) const
    {
        return AxisCell(0, p.x, &c[0]) && AxisCell(1, p.y, &c[1]) && AxisCell(2, p.z, &c[2]);
    }

    bool Inside(const int c[3]) const
    {
        return c[0] >= 0 && c[0] < n[0] && c[1] >= 0 && c[1] < n[1] && c[2] >= 0 && c[2] < n[2];
    }

    /// The cell range of a box, clipped to the grid; false when the box is empty, holds
    /// NaN or lies outside the grid.
    bool CellRange(const SDBox& box, int lo[3], int hi[3]) const
    {
        if (Empty()) return false;
        for (int a = 0; a < 3; ++a) {
            if (!AxisCell(a, box.min[a], &lo[a]) || !AxisCell(a, box.max[a], &hi[a])) return false;
            if (lo[a] >= n[a] || hi[a] < 0 || lo[a] > hi[a]) return false;
            lo[a] = std::max(lo[a], 0);
            hi[a] = std::min(hi[a], n[a] - 1);
        }
        return true;
    }

    /// The trail end of axis a: (int)(from + offset + 0.5) clamped to the grid; false
    /// for NaN.
    bool TrailEnd(int a, int from, double offset, int* end) const
    {
        const double v = static_cast<double>(from) + offset + 0.5;
        if (v != v) return false;  // NaN
        const double top = static_cast<double>(n[a] - 1);
        *end = static_cast<int>(v < 0.0 ? 0.0 : (v > top ? top : v));  // truncates towards zero
        return true;
    }
};

/// One zeroed byte per cell for the length of a call (visit or trail marks).
struct CellMarks {
    uint8_t* bytes;
    explicit CellMarks(int64_t cells) : bytes(static_cast<uint8_t*>(HeapAllocZeroed(static_cast<size_t>(cells)))) {}
    ~CellMarks() { HeapFree(bytes); }
    CellMarks(const CellMarks&) = delete;
    CellMarks& operator=(const CellMarks&) = delete;
    explicit operator bool() const { return bytes != nullptr; }
    uint8_t& operator[](int64_t i) { return bytes[i]; }
};

/// Visits the cells of the line from s to e (both in the grid): |d| + 1 cells along the
/// driving axis (x, then y, then z on ties), the other axes stepping by their error
/// terms, s first.
template <class Visit>
void TrailLine(const int s[3], const int e[3], Visit&& visit)
{
    int d[3], ad[3], step[3];
    for (int a = 0; a < 3; ++a) {
        d[a] = e[a] - s[a];
        ad[a] = std::abs(d[a]);
        step[a] = d[a] > 0 ? 1 : (d[a] < 0 ? -1 : 0);
    }
    const int drive = (ad[0] >= ad[1] && ad[0] >= ad[2]) ? 0 : (ad[1] >= ad[2] ? 1 : 2);
    const int o1 = drive == 0 ? 1 : 0;
    const int o2 = drive == 2 ? 1 : 2;
    int64_t err1 = 2 * int64_t{ad[o1]} - ad[drive];
    int64_t err2 = 2 * int64_t{ad[o2]} - ad[drive];
    int c[3] = {s[0], s[1], s[2]};
    for (int i = 0; i <= ad[drive]; ++i) {
        visit(c[0], c[1], c[2]);
        if (err1 > 0) {
            c[o1] += step[o1];
            err1 -= 2 * int64_t{ad[drive]};
        }
        if (err2 > 0) {
            c[o2] += step[o2];
            err2 -= 2 * int64_t{ad[drive]};
        }
        err1 += 2 * int64_t{ad[o1]};
        err2 += 2 * int64_t{ad[o2]};
        c[drive] += step[drive];
    }
}

/// Set with v: the voxel's fuel keeps its sign (above 0: v in [0, 1]; else -v in [-1, 0]).
inline float FuelSet(float current, float v)
{
    return current > 0.0f ? std::clamp(v, 0.0f, 1.0f) : std::clamp(-v, -1.0f, 0.0f);
}

/// Add a = v x dt, keeping the sign.
inline float FuelAdd(float current, float v, float dt)
{
    const float a = v * dt;
    return current > 0.0f ? std::clamp(current + a, 0.0f, 1.0f) : std::clamp(current - a, -1.0f, 0.0f);
}

/// A colour component 0 to 1 as its 16-bit code: clamped to [0, 1], NaN as 0.
inline uint16_t ColorCode(float c)
{
    if (!(c > 0.0f)) return 0;
    if (c >= 1.0f) return 65535;
    return static_cast<uint16_t>(c * 65535.0f);
}

/// A channel mode as the walks use it: 1 add, 2 set, anything else leave.
inline int Mode(int m) { return m == 1 || m == 2 ? m : 0; }

/// Steps of the frame: below 1 (the frame loop has not written it yet) counts as 1.
inline int StepsOfFrame(const SmokeDynamicsMem& o) { return o.stepCount > 0 ? o.stepCount : 1; }

/// Whether a motion is exactly zero (no trail, whatever the voxel size): the common case,
/// tested before any arithmetic on it.
inline bool Still(const SDPoint3& m) { return m.x == 0.0f && m.y == 0.0f && m.z == 0.0f; }

/// |m|^2 > voxel^2, in double so that huge motions do not overflow; false for NaN.
inline bool MovesMoreThanVoxel(const SDPoint3& m, float voxel)
{
    const double s = double{m.x} * m.x + double{m.y} * m.y + double{m.z} * m.z;
    return s > double{voxel} * voxel;
}

/// Describes cell (x, y, z) of the view (see FillVoxelDataIN).
inline void DescribeCell(const VoxelView& v, int64_t i, int x, int y, int z, bool fillOxygen, bool corner,
                         VoxelDataIN* in)
{
    in->fuel = v.fuel ? v.fuel[i] : 0.0f;
    if (fillOxygen) in->oxygen = v.oxygen ? v.oxygen[i] : 0.0f;
    in->smoke = v.smoke ? v.smoke[i] : 0.0f;
    in->temperature = v.temperature ? v.temperature[i] : 0.0f;
    for (int c = 0; c < 3; ++c) in->color[c] = v.color[c] ? v.color[c][i] * (1.0f / 65535.0f) : 0.0f;
    in->flags = v.flags ? v.flags[i] : 0;
    in->velocity = v.HasVelocity() ? SDPoint3{v.velocity[0][i], v.velocity[1][i], v.velocity[2][i]} : SDPoint3{};
    if (corner)
        in->position = {static_cast<float>(v.n0[0] + x) * v.voxel - v.half[0],
                        static_cast<float>(v.n0[1] + y) * v.voxel - v.half[1],
                        static_cast<float>(v.n0[2] + z) * v.voxel};
    else
        in->position = v.Centre(x, y, z);
}

/// The transform words of a VoxelDataIN from a matrix.
inline void StoreTransform(const SDMatrix3& m, VoxelDataIN* in)
{
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 3; ++c) in->transform[r][c] = m.m[r][c];
}

}  // namespace sources
