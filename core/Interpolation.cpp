#include "core/Interpolation.h"

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

/// The four cells of the cubic on one axis, as element offsets along that axis.
struct CubicAxis {
    int64_t o[4];
    float t;
};

inline CubicAxis CubicTaps(float g, int32_t n, int64_t stride)
{
    const AxisPlacement p = PlaceOnAxis(g, n);
    CubicAxis a;
    a.t = p.t;
    const int64_t base = p.i * stride;
    if (p.i >= 1 && p.i <= n - 3) {
        // Away from the edges the neighbours lie at fixed offsets.
        a.o[0] = base - stride;
        a.o[1] = base;
        a.o[2] = base + stride;
        a.o[3] = base + 2 * stride;
    } else {
        // At an edge the missing neighbour repeats the edge cell.
        const int32_t below = p.i > 0 ? p.i - 1 : 0;
        const int32_t above = p.i + 2 <= n - 1 ? p.i + 2 : p.i + 1;
        a.o[0] = below * stride;
        a.o[1] = base;
        a.o[2] = base + stride;
        a.o[3] = above * stride;
    }
    return a;
}

#if defined(__SSE2__)

/// LimitedCubic1D on four rows at once, operation for operation the same, so the
/// results are bit-identical to the one-row form: each min, max and select takes its
/// operands in the order that gives the scalar answer for NaN and signed zeros.
inline __m128 LimitedCubic4(__m128 pm1, __m128 p0, __m128 p1, __m128 p2, __m128 t)
{
    const __m128 zero = _mm_setzero_ps();
    const __m128 two = _mm_set1_ps(2.0f), three = _mm_set1_ps(3.0f), half = _mm_set1_ps(0.5f);
    const __m128 d = _mm_sub_ps(p1, p0);
    const __m128 m0 = _mm_mul_ps(_mm_sub_ps(p1, pm1), half);
    const __m128 m1 = _mm_mul_ps(_mm_sub_ps(p2, p0), half);
    const __m128 up = _mm_and_ps(_mm_and_ps(_mm_cmpgt_ps(d, zero), _mm_cmpgt_ps(m0, zero)), _mm_cmpgt_ps(m1, zero));
    const __m128 down = _mm_and_ps(_mm_and_ps(_mm_cmplt_ps(d, zero), _mm_cmplt_ps(m0, zero)), _mm_cmplt_ps(m1, zero));
    const __m128 sameSign = _mm_or_ps(up, down);
    // ((m0 + m1 - 2d) * t * t + (3d - 2m0 - m1) * t + m0) * t
    const __m128 a = _mm_mul_ps(_mm_mul_ps(_mm_sub_ps(_mm_add_ps(m0, m1), _mm_mul_ps(two, d)), t), t);
    const __m128 b = _mm_mul_ps(_mm_sub_ps(_mm_sub_ps(_mm_mul_ps(three, d), _mm_mul_ps(two, m0)), m1), t);
    const __m128 hermite = _mm_mul_ps(_mm_add_ps(_mm_add_ps(a, b), m0), t);
    // 3d * t * t - 2d * t * t * t
    const __m128 smooth = _mm_sub_ps(_mm_mul_ps(_mm_mul_ps(_mm_mul_ps(three, d), t), t),
                                     _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(_mm_mul_ps(two, d), t), t), t));
    const __m128 u = _mm_or_ps(_mm_and_ps(sameSign, hermite), _mm_andnot_ps(sameSign, smooth));
    // std::min(x, y) is _mm_min_ps(y, x) and std::max(x, y) is _mm_max_ps(y, x).
    const __m128 lo = _mm_min_ps(_mm_min_ps(p2, p1), _mm_min_ps(p0, pm1));
    const __m128 hi = _mm_max_ps(_mm_max_ps(p2, p1), _mm_max_ps(p0, pm1));
    const __m128 r = _mm_add_ps(p0, u);
    // r > hi ? hi : (r < lo ? lo : r), and p0 itself on a flat segment.
    const __m128 aboveHi = _mm_cmpgt_ps(r, hi), belowLo = _mm_cmplt_ps(r, lo);
    __m128 limited = _mm_or_ps(_mm_and_ps(belowLo, lo), _mm_andnot_ps(belowLo, r));
    limited = _mm_or_ps(_mm_and_ps(aboveHi, hi), _mm_andnot_ps(aboveHi, limited));
    const __m128 flat = _mm_cmpeq_ps(d, zero);
    return _mm_or_ps(_mm_and_ps(flat, p0), _mm_andnot_ps(flat, limited));
}

#endif

}  // namespace

float SampleCubic(const float* v, const GridDims& d, float x, float y, float z)
{
    const CubicAxis ax = CubicTaps(x, d.nx, d.strideX);
    const CubicAxis ay = CubicTaps(y, d.ny, d.nz);
    const CubicAxis az = CubicTaps(z, d.nz, 1);
    // First the 16 cubics along x, one per (y tap b, z tap c), then the 4 along y (one
    // per z tap), then the one along z.
#if defined(__SSE2__)
    // Lanes are the four z taps, which away from the z edges are four neighbouring
    // elements: one load each.
    const bool zRun = az.o[1] == az.o[0] + 1 && az.o[3] == az.o[0] + 3;
    const auto zTaps = [&](int64_t row) {
        const float* p = v + row;
        return zRun ? _mm_loadu_ps(p + az.o[0]) : _mm_setr_ps(p[az.o[0]], p[az.o[1]], p[az.o[2]], p[az.o[3]]);
    };
    const __m128 tx = _mm_set1_ps(ax.t);
    __m128 alongX[4];
    for (int b = 0; b < 4; ++b)
        alongX[b] = LimitedCubic4(zTaps(ax.o[0] + ay.o[b]), zTaps(ax.o[1] + ay.o[b]), zTaps(ax.o[2] + ay.o[b]),
                                  zTaps(ax.o[3] + ay.o[b]), tx);
    alignas(16) float alongY[4];
    _mm_store_ps(alongY, LimitedCubic4(alongX[0], alongX[1], alongX[2], alongX[3], _mm_set1_ps(ay.t)));
#else
    float alongY[4];
    for (int c = 0; c < 4; ++c) {
        float alongX[4];
        for (int b = 0; b < 4; ++b) {
            const int64_t row = ay.o[b] + az.o[c];
            alongX[b] = LimitedCubic1D(v[row + ax.o[0]], v[row + ax.o[1]], v[row + ax.o[2]], v[row + ax.o[3]], ax.t);
        }
        alongY[c] = LimitedCubic1D(alongX[0], alongX[1], alongX[2], alongX[3], ay.t);
    }
#endif
    return LimitedCubic1D(alongY[0], alongY[1], alongY[2], alongY[3], az.t);
}

void BlendMaskedU16(const uint16_t* const* channels, int channelCount, const uint16_t* weight, uint16_t weightBits,
                    const GridDims& d, const GridPlacement& p, float gain, float* out)
{
    const int64_t c = d.Index(p.i, p.j, p.k);
    // The four (x, y) columns: (i, j), (i, j+1), (i+1, j), (i+1, j+1); each holds k and k+1.
    const int64_t column[4] = {c, c + d.nz, c + d.strideX, c + d.strideX + d.nz};
    bool lower[4];  // cell k of the column takes part
    int count[4];
    for (int q = 0; q < 4; ++q) {
        if (weight == nullptr) {
            lower[q] = true;
            count[q] = 2;
            continue;
        }
        lower[q] = (weight[column[q]] & weightBits) != 0;
        count[q] = (lower[q] ? 1 : 0) + ((weight[column[q] + 1] & weightBits) != 0 ? 1 : 0);
    }
    const int countA = count[0] + count[1];
    const int countB = count[2] + count[3];
    const float uz = 1.0f - p.tz, uy = 1.0f - p.ty, ux = 1.0f - p.tx;

    for (int ch = 0; ch < channelCount; ++ch) {
        const uint16_t* v = channels[ch];
        float col[4];
        for (int q = 0; q < 4; ++q) {
            const float vk = v[column[q]], vk1 = v[column[q] + 1];
            if (count[q] == 2)
                col[q] = uz * vk + p.tz * vk1;
            else
                col[q] = lower[q] ? vk : vk1;  // the upper cell also when neither takes part
        }
        const auto combine = [](float a, int ca, float b, int cb, float ua, float t) {
            if (ca != 0 && cb != 0) return ua * a + t * b;
            return ca != 0 ? a : b;
        };
        const float planeA = combine(col[0], count[0], col[1], count[1], uy, p.ty);
        const float planeB = combine(col[2], count[2], col[3], count[3], uy, p.ty);
        const float r = combine(planeA, countA, planeB, countB, ux, p.tx) * gain;
        out[ch] = r > 65535.0f ? 65535.0f : r;
    }
}

float SampleMaskedU16(const uint16_t* values, const uint16_t* mask, const GridDims& d, float x, float y, float z)
{
    float out;
    BlendMaskedU16(&values, 1, mask, 0xFFFF, d, PlaceInGrid(d, x, y, z), kMaskedColorGain, &out);
    return out;
}

void SampleMaskedRGB(const uint16_t* red, const uint16_t* green, const uint16_t* blue, const uint16_t* mask,
                     const GridDims& d, float x, float y, float z, float out[3])
{
    const uint16_t* const channels[3] = {red, green, blue};
    BlendMaskedU16(channels, 3, mask, 0xFFFF, d, PlaceInGrid(d, x, y, z), kMaskedColorGain, out);
}

void ClipSegmentToGrid(const GridDims& d, float x0, float y0, float z0, float* x1, float* y1, float* z1,
                       float* fraction)
{
    const float start[3] = {x0, y0, z0};
    float* end[3] = {x1, y1, z1};
    const int32_t n[3] = {d.nx, d.ny, d.nz};
    float delta[3];
    float f = 0.0f;
    for (int a = 0; a < 3; ++a) {
        delta[a] = *end[a] - start[a];
        // Towards the face at 0 the small term keeps a zero length finite.
        const float fa = delta[a] > 0.0f ? (static_cast<float>(n[a]) - start[a]) / delta[a]
                                         : start[a] / (std::fabs(delta[a]) + 0.0001f);
        f = a == 0 ? fa : std::min(f, fa);
    }
    *fraction = f;
    for (int a = 0; a < 3; ++a) *end[a] = *end[a] - delta[a] * (1.0001f - f);
}

void ClipStepToCell(float voxelSize, float x0, float y0, float z0, float* x1, float* y1, float* z1)
{
    const float e = voxelSize * 0.0001f;
    const float start[3] = {x0, y0, z0};
    float* end[3] = {x1, y1, z1};
    float delta[3];
    float s = 0.0f;
    for (int a = 0; a < 3; ++a) {
        delta[a] = *end[a] - start[a];
        const float g = *end[a];
        // Position inside the end point's cell; truncated in float, so no coordinate is
        // ever converted to an integer.
        float r = g - std::trunc(g);
        if (g < 0.0f) r += 1.0f;
        const float len = std::fabs(delta[a]) + e;
        const float sa = delta[a] < 0.0f ? (1.0f - r) / len : r / len;
        s = a == 0 ? sa : std::min(s, sa);
    }
    s += 0.01f;
    for (int a = 0; a < 3; ++a) {
        *end[a] = *end[a] - s * delta[a];
        if (std::fabs(delta[a]) < e) *end[a] = start[a];
    }
}
