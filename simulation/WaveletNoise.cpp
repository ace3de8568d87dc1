// The wavelet filters and the tile's derivatives. Every sum runs over its taps in
// ascending order from 0, so a filter applied to many lines at once (the drivers below,
// the tile generation) gives the same bits as the one-line form.
#include "simulation/WaveletNoise.h"

#include <algorithm>
#include <cmath>

#include "core/SmokeDynamicsMem.h"

namespace {

// ---- Periodic filters --------------------------------------------------------------------

void DownPeriodic(const float* a, const float* in, float* out, int n, int64_t stride)
{
    if (n < 2) return;
    const int mask = n - 1;
    for (int j = 0; j < n / 2; ++j) {
        float sum = 0.0f;
        for (int m = 0; m < 32; ++m) sum += a[m] * in[int64_t{(2 * j - 16 + m) & mask} * stride];
        out[int64_t{j} * stride] = sum;
    }
}

void UpPeriodic(const float* c, const float* in, float* out, int n, int64_t stride)
{
    if (n < 2) return;
    const int half = n / 2, mask = half - 1;
    for (int i = 0; i < n; ++i) {
        const int k = i / 2;
        float sum = 0.0f;
        sum += c[2 + i - 2 * k] * in[int64_t{k & mask} * stride];
        sum += c[i - 2 * k] * in[int64_t{(k + 1) & mask} * stride];
        out[int64_t{i} * stride] = sum;
    }
}

// ---- Clamped filters, one line or a sheet of `width` neighbouring lines -------------------

/// Lines start at in + w (w < width, contiguous), elements `stride` apart. With width 1
/// this is the one-line filter.
void DownClampedSheet(const float* a, const float* in, float* out, int n, int64_t stride, int width)
{
    if (n < 2) return;
    for (int i = 0; i < n / 2; ++i) {
        float* o = out + int64_t{i} * stride;
        for (int w = 0; w < width; ++w) o[w] = 0.0f;
        for (int k = 2 * i - 16; k <= 2 * i + 15; ++k) {
            const float weight = a[k - 2 * i + 16];
            const float* src = in + int64_t{std::clamp(k, 0, n - 1)} * stride;
            for (int w = 0; w < width; ++w) o[w] += weight * src[w];
        }
    }
}

void UpClampedSheet(const float* c, const float* in, float* out, int n, int64_t stride, int width)
{
    if (n < 2) return;
    const int last = n / 2 - 1;
    for (int i = 0; i < n; ++i) {
        const int k = i / 2;
        const float c0 = c[2 + i - 2 * k], c1 = c[i - 2 * k];
        const float* s0 = in + int64_t{std::min(k, last)} * stride;
        const float* s1 = in + int64_t{std::min(k + 1, last)} * stride;
        float* o = out + int64_t{i} * stride;
        for (int w = 0; w < width; ++w) {
            float sum = 0.0f;
            sum += c0 * s0[w];
            sum += c1 * s1[w];
            o[w] = sum;
        }
    }
}

bool GridUsable(const SmokeDynamicsMem& o, const float* out, const float* in)
{
    return out && in && o.Nx() > 0 && o.Ny() > 0 && o.Nz() > 0;
}

// ---- Tile evaluation ---------------------------------------------------------------------

/// The quadratic B-spline's three taps along one axis: wrapped tile indices, value
/// weights and derivative weights.
struct Taps {
    int index[3];
    float w[3];
    float d[3];
};

/// False for a non-finite coordinate. mid is reduced modulo the tile in float (exact
/// for every finite value), so a point far outside the tile wraps as an integer would.
bool MakeTaps(float p, Taps& taps)
{
    if (!std::isfinite(p)) return false;
    const float q = p - 0.5f;
    // ceil and the reduction through integers where they are exact (every float of
    // magnitude 2^23 or more is an integer already; every integer below 2^31 converts
    // exactly, and & wraps negative ones as the modulo does); the general forms beyond.
    float mid = q;
    if (std::fabs(q) < 8388608.0f) {
        int i = static_cast<int>(q);
        if (static_cast<float>(i) < q) ++i;
        mid = static_cast<float>(i);
    }
    const float t = mid - q;
    int m;
    if (std::fabs(mid) < 2147483648.0f) {
        m = static_cast<int>(mid) & (kNoiseTileSize - 1);
    } else {
        float r = std::fmod(mid, static_cast<float>(kNoiseTileSize));
        if (r < 0.0f) r += static_cast<float>(kNoiseTileSize);
        m = static_cast<int>(r);
    }
    for (int f = -1; f <= 1; ++f) taps.index[f + 1] = (m + f) & (kNoiseTileSize - 1);
    taps.w[0] = t * t * 0.5f;
    taps.w[2] = (1.0f - t) * (1.0f - t) * 0.5f;
    taps.w[1] = 1.0f - taps.w[0] - taps.w[2];
    taps.d[0] = -t;
    taps.d[1] = 2.0f * t - 1.0f;
    taps.d[2] = 1.0f - t;
    return true;
}

inline float TileAt(const float* tile, const Taps& x, const Taps& y, const Taps& z, int fx, int fy, int fz)
{
    return tile[x.index[fx] + kNoiseTileSize * y.index[fy] + kNoiseTileSize * kNoiseTileSize * z.index[fz]];
}

/// One derivative: the weights of each axis are the value weights (w) or, on the axis
/// `along`, the derivative weights.
float Derivative(const float p[3], const float* tile, int along)
{
    if (!tile) return 0.0f;
    Taps t[3];
    for (int a = 0; a < 3; ++a)
        if (!MakeTaps(p[a], t[a])) return 0.0f;
    const float* wx = along == 0 ? t[0].d : t[0].w;
    const float* wy = along == 1 ? t[1].d : t[1].w;
    const float* wz = along == 2 ? t[2].d : t[2].w;
    float sum = 0.0f;
    for (int fx = 0; fx < 3; ++fx)
        for (int fy = 0; fy < 3; ++fy)
            for (int fz = 0; fz < 3; ++fz) sum += wx[fx] * wy[fy] * wz[fz] * TileAt(tile, t[0], t[1], t[2], fx, fy, fz);
    return sum;
}

/// Two derivatives at one point in one walk over its 27 tile values: along kFirst and
/// along kSecond, each summed exactly as Derivative sums it (same products, same
/// order). The axes are template arguments so the weights stay in registers.
template <int kFirst, int kSecond>
inline void DerivativePair(const Taps& x, const Taps& y, const Taps& z, const float* tile, float* a, float* b)
{
    const float* w1x = kFirst == 0 ? x.d : x.w;
    const float* w1y = kFirst == 1 ? y.d : y.w;
    const float* w1z = kFirst == 2 ? z.d : z.w;
    const float* w2x = kSecond == 0 ? x.d : x.w;
    const float* w2y = kSecond == 1 ? y.d : y.w;
    const float* w2z = kSecond == 2 ? z.d : z.w;
    int offset[3][3];
    for (int fy = 0; fy < 3; ++fy)
        for (int fz = 0; fz < 3; ++fz)
            offset[fy][fz] = kNoiseTileSize * y.index[fy] + kNoiseTileSize * kNoiseTileSize * z.index[fz];
    float s1 = 0.0f, s2 = 0.0f;
    for (int fx = 0; fx < 3; ++fx) {
        const float* column = tile + x.index[fx];
        for (int fy = 0; fy < 3; ++fy) {
            const float p1 = w1x[fx] * w1y[fy];
            const float p2 = w2x[fx] * w2y[fy];
            for (int fz = 0; fz < 3; ++fz) {
                const float v = column[offset[fy][fz]];
                s1 += p1 * w1z[fz] * v;
                s2 += p2 * w2z[fz] * v;
            }
        }
    }
    *a = s1;
    *b = s2;
}

}  // namespace

void WaveletDownsamplePeriodic(const SmokeDynamicsMem& o, const float* in, float* out, int n)
{
    DownPeriodic(o.noiseDownCoeffs, in, out, n, 1);
}
void WaveletDownsamplePeriodicY(const SmokeDynamicsMem& o, const float* in, float* out, int n)
{
    DownPeriodic(o.noiseDownCoeffs, in, out, n, kNoiseTileSize);
}
void WaveletDownsamplePeriodicZ(const SmokeDynamicsMem& o, const float* in, float* out, int n)
{
    DownPeriodic(o.noiseDownCoeffs, in, out, n, int64_t{kNoiseTileSize} * kNoiseTileSize);
}
void WaveletUpsamplePeriodic(const SmokeDynamicsMem& o, const float* in, float* out, int n)
{
    UpPeriodic(o.noiseUpCoeffs, in, out, n, 1);
}
void WaveletUpsamplePeriodicY(const SmokeDynamicsMem& o, const float* in, float* out, int n)
{
    UpPeriodic(o.noiseUpCoeffs, in, out, n, kNoiseTileSize);
}
void WaveletUpsamplePeriodicZ(const SmokeDynamicsMem& o, const float* in, float* out, int n)
{
    UpPeriodic(o.noiseUpCoeffs, in, out, n, int64_t{kNoiseTileSize} * kNoiseTileSize);
}

void WaveletDownsampleClamped(const SmokeDynamicsMem& o, const float* in, float* out, int n, int64_t stride)
{
    DownClampedSheet(o.noiseDownCoeffs, in, out, n, stride, 1);
}

void WaveletUpsampleClamped(const SmokeDynamicsMem& o, const float* in, float* out, int n, int64_t stride)
{
    UpClampedSheet(o.noiseUpCoeffs, in, out, n, stride, 1);
}

// The X drivers take the lines of one y row together (their starts are the row's Nz
// neighbouring cells), the Y drivers those of one x plane; the Z lines are contiguous.

void WaveletDownsampleClampedX(SmokeDynamicsMem& o, int t, int count, float* out, const float* in)
{
    if (!GridUsable(o, out, in) || count < 1) return;
    const int nz = o.Nz();
    for (int y = t; y < o.Ny(); y += count)
        DownClampedSheet(o.noiseDownCoeffs, in + int64_t{y} * nz, out + int64_t{y} * nz, o.Nx(), o.strideX, nz);
}

void WaveletDownsampleClampedY(SmokeDynamicsMem& o, int t, int count, float* out, const float* in)
{
    if (!GridUsable(o, out, in) || count < 1) return;
    for (int x = t; x < o.Nx(); x += count)
        DownClampedSheet(o.noiseDownCoeffs, in + int64_t{x} * o.strideX, out + int64_t{x} * o.strideX, o.Ny(), o.Nz(),
                         o.Nz());
}

void WaveletDownsampleClampedZ(SmokeDynamicsMem& o, int t, int count, float* out, const float* in)
{
    if (!GridUsable(o, out, in) || count < 1) return;
    const int nz = o.Nz();
    for (int x = t; x < o.Nx(); x += count)
        for (int y = 0; y < o.Ny(); ++y) {
            const int64_t start = int64_t{x} * o.strideX + int64_t{y} * nz;
            DownClampedSheet(o.noiseDownCoeffs, in + start, out + start, nz, 1, 1);
        }
}

void WaveletUpsampleClampedX(SmokeDynamicsMem& o, int t, int count, float* out, const float* in)
{
    if (!GridUsable(o, out, in) || count < 1) return;
    const int nz = o.Nz();
    for (int y = t; y < o.Ny(); y += count)
        UpClampedSheet(o.noiseUpCoeffs, in + int64_t{y} * nz, out + int64_t{y} * nz, o.Nx(), o.strideX, nz);
}

void WaveletUpsampleClampedY(SmokeDynamicsMem& o, int t, int count, float* out, const float* in)
{
    if (!GridUsable(o, out, in) || count < 1) return;
    for (int x = t; x < o.Nx(); x += count)
        UpClampedSheet(o.noiseUpCoeffs, in + int64_t{x} * o.strideX, out + int64_t{x} * o.strideX, o.Ny(), o.Nz(),
                       o.Nz());
}

void WaveletUpsampleClampedZ(SmokeDynamicsMem& o, int t, int count, float* out, const float* in)
{
    if (!GridUsable(o, out, in) || count < 1) return;
    const int nz = o.Nz();
    for (int x = t; x < o.Nx(); x += count)
        for (int y = 0; y < o.Ny(); ++y) {
            const int64_t start = int64_t{x} * o.strideX + int64_t{y} * nz;
            UpClampedSheet(o.noiseUpCoeffs, in + start, out + start, nz, 1, 1);
        }
}

float WaveletNoiseDX(const float p[3], const float* tile) { return Derivative(p, tile, 0); }
float WaveletNoiseDY(const float p[3], const float* tile) { return Derivative(p, tile, 1); }
float WaveletNoiseDZ(const float p[3], const float* tile) { return Derivative(p, tile, 2); }

SDPoint3 WaveletNoiseCurl(const SmokeDynamicsMem& o, const SDPoint3& p)
{
    const float* tile = o.noiseTile;
    if (!tile) return {};
    // The three shifted points share all but one coordinate with p, so each axis needs
    // its taps at the coordinate and at the coordinate + 64 only; each point gives the
    // two derivatives the curl takes from it.
    Taps base[3], shifted[3];
    for (int a = 0; a < 3; ++a)
        if (!MakeTaps(p[a], base[a]) || !MakeTaps(p[a] + 64.0f, shifted[a])) return {};
    float dz1, dy1, dz2, dx2, dy3, dx3;
    DerivativePair<2, 1>(shifted[0], base[1], base[2], tile, &dz1, &dy1);  // p1 = p + (64, 0, 0)
    DerivativePair<2, 0>(base[0], shifted[1], base[2], tile, &dz2, &dx2);  // p2 = p + (0, 64, 0)
    DerivativePair<1, 0>(base[0], base[1], shifted[2], tile, &dy3, &dx3);  // p3 = p + (0, 0, 64)
    return {dy3 - dz2, dz1 - dx3, dx2 - dy1};
}

// ---- Four points at once ------------------------------------------------------------------
//
// The same arithmetic as above with the four points in the lanes of a vector: every
// lane computes each weight, product and sum exactly as the one-point form does (the
// lanes never mix), so each result is bit for bit that of WaveletNoiseCurl.

namespace {

typedef float V4 __attribute__((vector_size(16)));
typedef int32_t I4 __attribute__((vector_size(16)));

struct Taps4 {
    I4 index[3];
    V4 w[3];
    V4 d[3];
};

/// MakeTaps for four coordinates whose magnitude is below 2^22 (so that p - 0.5 and
/// p + 64 keep to the integer path); false otherwise, and the caller takes the
/// one-point form.
bool MakeTaps4(V4 p, Taps4& taps)
{
    const V4 q = p - 0.5f;
    for (int l = 0; l < 4; ++l)
        if (!(std::fabs(q[l]) < 4194304.0f)) return false;  // also catches NaN and infinities
    I4 i = __builtin_convertvector(q, I4);
    i -= (__builtin_convertvector(i, V4) < q);  // a true comparison is -1: one up
    const V4 mid = __builtin_convertvector(i, V4);
    const V4 t = mid - q;
    const I4 m = i & (kNoiseTileSize - 1);
    for (int f = -1; f <= 1; ++f) taps.index[f + 1] = (m + f) & (kNoiseTileSize - 1);
    const V4 one = {1.0f, 1.0f, 1.0f, 1.0f};
    taps.w[0] = t * t * 0.5f;
    taps.w[2] = (one - t) * (one - t) * 0.5f;
    taps.w[1] = one - taps.w[0] - taps.w[2];
    taps.d[0] = -t;
    taps.d[1] = 2.0f * t - one;
    taps.d[2] = one - t;
    return true;
}

template <int kFirst, int kSecond>
inline void DerivativePair4(const Taps4& x, const Taps4& y, const Taps4& z, const float* tile, V4* a, V4* b)
{
    const V4* w1x = kFirst == 0 ? x.d : x.w;
    const V4* w1y = kFirst == 1 ? y.d : y.w;
    const V4* w1z = kFirst == 2 ? z.d : z.w;
    const V4* w2x = kSecond == 0 ? x.d : x.w;
    const V4* w2y = kSecond == 1 ? y.d : y.w;
    const V4* w2z = kSecond == 2 ? z.d : z.w;
    I4 offset[3][3];
    for (int fy = 0; fy < 3; ++fy)
        for (int fz = 0; fz < 3; ++fz)
            offset[fy][fz] = kNoiseTileSize * y.index[fy] + kNoiseTileSize * kNoiseTileSize * z.index[fz];
    V4 s1 = {0.0f, 0.0f, 0.0f, 0.0f}, s2 = s1;
    for (int fx = 0; fx < 3; ++fx) {
        const I4 column = x.index[fx];
        for (int fy = 0; fy < 3; ++fy) {
            const V4 p1 = w1x[fx] * w1y[fy];
            const V4 p2 = w2x[fx] * w2y[fy];
            for (int fz = 0; fz < 3; ++fz) {
                const I4 at = column + offset[fy][fz];
                const V4 v = {tile[at[0]], tile[at[1]], tile[at[2]], tile[at[3]]};
                s1 += p1 * w1z[fz] * v;
                s2 += p2 * w2z[fz] * v;
            }
        }
    }
    *a = s1;
    *b = s2;
}

}  // namespace

void WaveletNoiseCurl4(const SmokeDynamicsMem& o, const SDPoint3 p[4], SDPoint3 out[4])
{
    const float* tile = o.noiseTile;
    Taps4 base[3], shifted[3];
    bool vector = tile != nullptr;
    for (int a = 0; a < 3 && vector; ++a) {
        const V4 c = {p[0][a], p[1][a], p[2][a], p[3][a]};
        vector = MakeTaps4(c, base[a]) && MakeTaps4(c + 64.0f, shifted[a]);
    }
    if (!vector) {
        for (int l = 0; l < 4; ++l) out[l] = WaveletNoiseCurl(o, p[l]);
        return;
    }
    V4 dz1, dy1, dz2, dx2, dy3, dx3;
    DerivativePair4<2, 1>(shifted[0], base[1], base[2], tile, &dz1, &dy1);
    DerivativePair4<2, 0>(base[0], shifted[1], base[2], tile, &dz2, &dx2);
    DerivativePair4<1, 0>(base[0], base[1], shifted[2], tile, &dy3, &dx3);
    const V4 cx = dy3 - dz2, cy = dz1 - dx3, cz = dx2 - dy1;
    for (int l = 0; l < 4; ++l) out[l] = SDPoint3(cx[l], cy[l], cz[l]);
}
