// Pieces the advection kernels share: the spline-follow term of a cell, texture
// coordinates made from a cell's position, and small field accessors.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/KernelGrid.h"
#include "core/SmokeDynamicsMem.h"
#include "core/TraceGuards.h"
#include "core/VoxelFlags.h"
#include "sources/SplineHalf.h"

namespace advection {

/// Below this, a time or a squared speed counts as zero.
constexpr float kTinyTime = 1e-7f;

inline float* FloatField(SmokeDynamicsMem& o, FieldId id) { return static_cast<float*>(o.fieldData[id]); }
inline uint16_t* U16Field(SmokeDynamicsMem& o, FieldId id) { return static_cast<uint16_t*>(o.fieldData[id]); }

/// The spline-follow velocity of the grid's cells as the source pass left it: three
/// codes per cell of its own box, which may lie elsewhere in the container than the
/// current grid.
struct SplineFollow {
    const uint16_t* buffer = nullptr;  ///< null: no term
    int32_t size[3] = {};
    int64_t shift[3] = {};  ///< grid cell + shift = box cell
    float voxelSize = 1.0f;

    /// The term added to a trace that starts in grid cell (x, y, z): the decoded value
    /// times the voxel size, or zero outside the box.
    void TermOf(int32_t x, int32_t y, int32_t z, float term[3]) const
    {
        term[0] = term[1] = term[2] = 0.0f;
        if (!buffer) return;
        const int64_t e = SplineFollowElement(x + shift[0], y + shift[1], z + shift[2], size);
        if (e < 0) return;
        for (int a = 0; a < 3; ++a) term[a] = HalfToFloat(buffer[e + a]) * voxelSize;
    }
};

inline SplineFollow SplineFollowOf(const SmokeDynamicsMem& o)
{
    SplineFollow s;
    if (!o.splineFollowActive || !o.splineFollowVelocity) return s;
    s.buffer = o.splineFollowVelocity;
    for (int a = 0; a < 3; ++a) {
        s.size[a] = o.splineFollowBox[a];
        s.shift[a] = int64_t{o.gridCells[a].N0} - o.splineFollowBox[3 + a];
    }
    s.voxelSize = o.voxelSize;
    return s;
}

/// Texture coordinates of grid cell (x, y, z) made from its position: the cell's
/// lower corner in container units, scaled by 1 / max(Lmax) in EIG mode, through
/// simToWorld.
inline void TextureFromPosition(const SmokeDynamicsMem& o, int32_t x, int32_t y, int32_t z, float out[3])
{
    float scale = 1.0f;
    if (o.eigMode) {
        const float lmax = std::max(o.gridAxis[0].Lmax, std::max(o.gridAxis[1].Lmax, o.gridAxis[2].Lmax));
        scale = 1.0f / lmax;
    }
    const float h = o.voxelSize;
    const float q[3] = {static_cast<float>(o.gridCells[0].N0 + x) * h * scale,
                        static_cast<float>(o.gridCells[1].N0 + y) * h * scale,
                        static_cast<float>(o.gridCells[2].N0 + z) * h * scale};
    const SDMatrix3& m = o.simToWorld;
    for (int a = 0; a < 3; ++a) out[a] = q[0] * m.m[0][a] + q[1] * m.m[1][a] + q[2] * m.m[2][a] + m.m[3][a];
}

/// Whether a shifted start lies at or beyond a grid edge: at most 0 or at least N - 1
/// on some axis (NaN counts as beyond).
inline bool AtOrBeyondEdge(const GridDims& d, float x, float y, float z)
{
    const auto inner = [](float p, int32_t n) { return p > 0.0f && p < static_cast<float>(n - 1); };
    return !(inner(x, d.nx) && inner(y, d.ny) && inner(z, d.nz));
}

/// A float colour value (0..65535 scale) stored truncated to 16 bits.
inline uint16_t ColorToU16(float v)
{
    if (!(v > 0.0f)) return 0;
    if (v >= 65535.0f) return 65535;
    return static_cast<uint16_t>(v);
}

#if defined(__SSE2__)

/// Four traces side by side: every operation below is the one the per-cell path
/// applies to a single value (IEEE addition, multiplication, division and square root
/// round the same in every lane), in the same order, and each comparison and select
/// reproduces the scalar branch, NaN included, so every lane's result is bit-identical
/// to that path's.
namespace lanes4 {

inline __m128 Select(__m128 mask, __m128 a, __m128 b) { return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b)); }
inline __m128i Select(__m128i mask, __m128i a, __m128i b)
{
    return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

/// PlaceOnAxis on four coordinates: base cells (stored) and fractions.
inline __m128 PlaceOnAxis(__m128 g, int32_t n, int32_t base[4])
{
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 low = _mm_castsi128_ps(_mm_xor_si128(_mm_castps_si128(_mm_cmpgt_ps(g, half)), _mm_set1_epi32(-1)));
    const __m128 high = _mm_cmpge_ps(g, _mm_set1_ps(static_cast<float>(n - 1)));
    const __m128 s = _mm_sub_ps(g, half);
    const __m128i i = _mm_cvttps_epi32(s);  // lanes outside (0, n - 1.5) are replaced below
    const __m128 t = _mm_sub_ps(s, _mm_cvtepi32_ps(i));
    const __m128i placed =
        Select(_mm_castps_si128(low), _mm_setzero_si128(),
               Select(_mm_castps_si128(high), _mm_set1_epi32(n - 2), i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(base), placed);
    return Select(low, _mm_setzero_ps(), Select(high, _mm_set1_ps(1.0f), t));
}

/// PlaceInGrid on four positions: the element of each lane's base cell and the
/// fractions.
struct Placement {
    int64_t c[4];
    __m128 tx, ty, tz;
};

inline Placement PlaceInGrid(const GridDims& d, __m128 x, __m128 y, __m128 z)
{
    alignas(16) int32_t i[4], j[4], k[4];
    Placement p;
    p.tx = PlaceOnAxis(x, d.nx, i);
    p.ty = PlaceOnAxis(y, d.ny, j);
    p.tz = PlaceOnAxis(z, d.nz, k);
    for (int l = 0; l < 4; ++l) p.c[l] = d.Index(i[l], j[l], k[l]);
    return p;
}

/// Elements e and e + 1 of four lanes as (values at e, values at e + 1).
inline void Pairs(const float* v, const int64_t c[4], int64_t offset, __m128& lo, __m128& hi)
{
    __m128 a = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(v + c[0] + offset));
    a = _mm_loadh_pi(a, reinterpret_cast<const __m64*>(v + c[1] + offset));
    __m128 b = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(v + c[2] + offset));
    b = _mm_loadh_pi(b, reinterpret_cast<const __m64*>(v + c[3] + offset));
    lo = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    hi = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
}

/// TrilinearAt on four lanes.
inline __m128 TrilinearAt(const float* v, const GridDims& d, const Placement& p)
{
    const int64_t sx = d.strideX, sy = d.nz;
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 uz = _mm_sub_ps(one, p.tz), uy = _mm_sub_ps(one, p.ty), ux = _mm_sub_ps(one, p.tx);
    __m128 lo, hi;
    Pairs(v, p.c, 0, lo, hi);
    const __m128 z00 = _mm_add_ps(_mm_mul_ps(uz, lo), _mm_mul_ps(p.tz, hi));
    Pairs(v, p.c, sy, lo, hi);
    const __m128 z01 = _mm_add_ps(_mm_mul_ps(uz, lo), _mm_mul_ps(p.tz, hi));
    Pairs(v, p.c, sx, lo, hi);
    const __m128 z10 = _mm_add_ps(_mm_mul_ps(uz, lo), _mm_mul_ps(p.tz, hi));
    Pairs(v, p.c, sx + sy, lo, hi);
    const __m128 z11 = _mm_add_ps(_mm_mul_ps(uz, lo), _mm_mul_ps(p.tz, hi));
    const __m128 y0 = _mm_add_ps(_mm_mul_ps(uy, z00), _mm_mul_ps(p.ty, z01));
    const __m128 y1 = _mm_add_ps(_mm_mul_ps(uy, z10), _mm_mul_ps(p.ty, z11));
    return _mm_add_ps(_mm_mul_ps(ux, y0), _mm_mul_ps(p.tx, y1));
}

}  // namespace lanes4

#endif

}  // namespace advection
