// Interpolation of per-cell arrays at fractional grid positions.
//
// Plain data and free functions over raw arrays, so that the solvers, the retiming and
// the point queries share one set of kernels and tests need no object. A position is
// measured in cells from the grid's lower corner; the value of cell (i, j, k) stands at
// its centre (i + 0.5, j + 0.5, k + 0.5).
//
// Every kernel accepts any float position: the decision which edge a coordinate falls
// on is taken in float before anything is converted to an integer, so NaN and -inf take
// the low edge, +inf and huge values the high one, and no index ever leaves the grid.
#pragma once

#include <algorithm>
#include <cstdint>

#include "platform/Export.h"

/// The shape of a field array: cell (i, j, k) is element i * strideX + j * nz + k.
struct GridDims {
    int32_t nx = 0;
    int32_t ny = 0;
    int32_t nz = 0;
    int64_t strideX = 0;  ///< ny * nz

    /// The kernels read two cells per axis; a smaller or inconsistent shape is not
    /// sampled at all.
    bool Usable() const { return nx >= 2 && ny >= 2 && nz >= 2 && strideX == int64_t{ny} * nz; }
    int64_t CellCount() const { return nx * strideX; }
    int64_t Index(int32_t i, int32_t j, int32_t k) const { return i * strideX + int64_t{j} * nz + k; }
};

/// Base cell and fraction on one axis: the value lies between cells i and i + 1.
struct AxisPlacement {
    int32_t i = 0;
    float t = 0.0f;
};

/// Base cell and fractions on all three axes.
struct GridPlacement {
    int32_t i = 0, j = 0, k = 0;
    float tx = 0.0f, ty = 0.0f, tz = 0.0f;
};

/// Placement of the grid kernels on an axis of n >= 2 cells. Up to the first cell
/// centre the value is that of cell 0; from n - 1 on (not n - 0.5: just below n - 1
/// the fraction is still under 0.5) it is that of cell n - 1.
inline AxisPlacement PlaceOnAxis(float g, int32_t n)
{
    if (!(g > 0.5f)) return {0, 0.0f};  // also NaN and -inf
    if (g >= static_cast<float>(n - 1)) return {n - 2, 1.0f};
    const float s = g - 0.5f;  // in (0, n - 1.5): safe to convert
    const int32_t i = static_cast<int32_t>(s);
    return {i, s - static_cast<float>(i)};
}

inline GridPlacement PlaceInGrid(const GridDims& d, float x, float y, float z)
{
    const AxisPlacement px = PlaceOnAxis(x, d.nx), py = PlaceOnAxis(y, d.ny), pz = PlaceOnAxis(z, d.nz);
    return {px.i, py.i, pz.i, px.t, py.t, pz.t};
}

/// The eight cells i..i+1, j..j+1, k..k+1 weighted by the fractions. Blended along z
/// first (neighbouring elements), then y, then x; (1 - t) * a + t * b keeps the edge
/// values exact at t = 0 and t = 1.
template <typename T>
inline float TrilinearAt(const T* v, const GridDims& d, const GridPlacement& p)
{
    const int64_t c = d.Index(p.i, p.j, p.k);
    const int64_t sx = d.strideX, sy = d.nz;
    const float uz = 1.0f - p.tz, uy = 1.0f - p.ty, ux = 1.0f - p.tx;
    const float z00 = uz * static_cast<float>(v[c]) + p.tz * static_cast<float>(v[c + 1]);
    const float z01 = uz * static_cast<float>(v[c + sy]) + p.tz * static_cast<float>(v[c + sy + 1]);
    const float z10 = uz * static_cast<float>(v[c + sx]) + p.tz * static_cast<float>(v[c + sx + 1]);
    const float z11 = uz * static_cast<float>(v[c + sx + sy]) + p.tz * static_cast<float>(v[c + sx + sy + 1]);
    const float y0 = uy * z00 + p.ty * z01;
    const float y1 = uy * z10 + p.ty * z11;
    return ux * y0 + p.tx * y1;
}

/// Trilinear value of a float array at a grid position.
inline float SampleTrilinear(const float* v, const GridDims& d, float x, float y, float z)
{
    return TrilinearAt(v, d, PlaceInGrid(d, x, y, z));
}

/// One-dimensional cubic through four consecutive samples at t in 0..1 between p0 and
/// p1. Hermite with central tangents when both tangents share the slope's sign, else
/// the same curve with flat tangents; the result never leaves the range of the four
/// samples, so the cubic adds no new extremes (no ringing at sharp fronts).
inline float LimitedCubic1D(float pm1, float p0, float p1, float p2, float t)
{
    const float d = p1 - p0;
    if (d == 0.0f) return p0;
    const float m0 = (p1 - pm1) * 0.5f;
    const float m1 = (p2 - p0) * 0.5f;
    float u;
    // A zero tangent counts as a different sign.
    const bool sameSign = d > 0.0f ? (m0 > 0.0f && m1 > 0.0f) : (m0 < 0.0f && m1 < 0.0f);
    if (sameSign)
        u = ((m0 + m1 - 2.0f * d) * t * t + (3.0f * d - 2.0f * m0 - m1) * t + m0) * t;
    else
        u = 3.0f * d * t * t - 2.0f * d * t * t * t;
    const float lo = std::min(std::min(pm1, p0), std::min(p1, p2));
    const float hi = std::max(std::max(pm1, p0), std::max(p1, p2));
    const float r = p0 + u;
    if (r > hi) return hi;
    if (r < lo) return lo;
    return r;
}

/// Separable limited cubic over the 4 x 4 x 4 cells around a grid position: along x,
/// then y, then z. Next to an edge the missing neighbour repeats the edge cell.
KVR_API float SampleCubic(const float* v, const GridDims& d, float x, float y, float z);

/// Interpolation of 16-bit channels over only the cells a weight word admits, so that
/// cells without colour do not darken the result. A cell takes part when
/// (weight[cell] & weightBits) != 0. Per (x, y) column the two cells blend when both
/// take part, else the one that does (the upper one when neither does); columns and
/// then planes combine the same way by their counts. Each result is multiplied by gain
/// and limited to 65535. All channels share the weights; a null weight array lets every
/// cell take part. out receives channelCount floats in the 0..65535 scale.
KVR_API void BlendMaskedU16(const uint16_t* const* channels, int channelCount, const uint16_t* weight,
                            uint16_t weightBits, const GridDims& d, const GridPlacement& p, float gain, float* out);

/// The colour gain of the masked interpolation: a blend of 16-bit values loses a
/// little on rounding, which the slight boost makes up.
constexpr float kMaskedColorGain = 1.001f;

/// One 16-bit array at a grid position, weighted by mask (non-zero: the cell takes
/// part), boosted by kMaskedColorGain and limited to 65535.
KVR_API float SampleMaskedU16(const uint16_t* values, const uint16_t* mask, const GridDims& d, float x, float y,
                              float z);

/// Red, green and blue at a grid position with the same weights; out[0..2].
KVR_API void SampleMaskedRGB(const uint16_t* red, const uint16_t* green, const uint16_t* blue, const uint16_t* mask,
                             const GridDims& d, float x, float y, float z, float out[3]);

/// Moves the end of a traced segment that left the grid back to just short of the
/// first face the segment crosses. fraction receives the share of the segment kept,
/// by which the caller scales what it samples at the clipped point.
KVR_API void ClipSegmentToGrid(const GridDims& d, float x0, float y0, float z0, float* x1, float* y1, float* z1,
                               float* fraction);

/// Steps the end of a segment out of its (solid) cell back across the face the
/// segment entered through, a hundredth of the segment further. Axes with almost no
/// motion take the start's coordinate. voxelSize sets that threshold.
KVR_API void ClipStepToCell(float voxelSize, float x0, float y0, float z0, float* x1, float* y1, float* z1);
