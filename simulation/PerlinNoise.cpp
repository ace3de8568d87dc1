// Perlin gradient noise: compile-time tables, lattice set-up and the four evaluators.
#include "simulation/PerlinNoise.h"

#include <cmath>

namespace {

/// Number of significant bits of n (0 for 0).
constexpr int BitLength(uint64_t n)
{
    int b = 0;
    while (n) {
        n >>= 1;
        ++b;
    }
    return b;
}

/// Largest integer whose square is at most n, by Newton's iteration from a power of two
/// above the root (a handful of steps, so the tables stay cheap to build at compile
/// time on any compiler).
constexpr uint64_t IntegerSqrt(uint64_t n)
{
    if (n < 2) return n;
    uint64_t x = uint64_t{1} << ((BitLength(n) + 1) / 2);
    for (;;) {
        const uint64_t y = (x + n / x) / 2;
        if (y >= x) return x;
        x = y;
    }
}

/// sqrt(n) rounded to the nearest float (ties to even), for 0 < n < 2^20: the same value
/// an IEEE sqrtf gives, computed exactly with integers so the tables can be constant.
constexpr float FloatSqrtOfInteger(uint32_t n)
{
    // Scale n by 4^s so that the integer root has 25 bits (n * 4^s in [2^48, 2^50)):
    // 24 for the float's significand and one rounding bit; any remainder is sticky.
    const int bits = BitLength(n);
    const int s = bits >= 49 ? 0 : (49 - bits + 1) / 2;
    const uint64_t scaled = uint64_t{n} << (2 * s);
    const uint64_t q = IntegerSqrt(scaled);
    uint64_t m = q >> 1;
    const bool half = (q & 1) != 0;
    const bool sticky = q * q != scaled;
    if (half && (sticky || (m & 1))) ++m;
    // sqrt(n) = q / 2^s = m / 2^(s - 1); m <= 2^24 and the power of two are exact.
    float r = static_cast<float>(m);
    for (int i = 1; i < s; ++i) r *= 0.5f;
    return r;
}

/// One gradient component: ((rand mod 512) - 256) / 256, exactly k / 256.
constexpr int DrawComponent(NoiseRandom& g) { return g.Next() % 512 - 256; }

/// Draws a vector of `dims` components until its length is in (0, 1] and divides it by
/// its length. The components are k / 256, so the squared length is the integer sum of
/// k^2 over 65536 and the length is sqrt(sum) / 256, exact in its scaling.
template <int dims, class Sqrt>
constexpr void DrawUnit(NoiseRandom& g, float* out, Sqrt&& sqrtOfSum)
{
    for (;;) {
        int k[dims] = {};
        uint32_t sum = 0;
        for (int c = 0; c < dims; ++c) {
            k[c] = DrawComponent(g);
            sum += static_cast<uint32_t>(k[c] * k[c]);
        }
        // Longer than 1, or the zero vector (no direction to normalise): draw again.
        if (sum > 65536u || sum == 0u) continue;
        const float length = sqrtOfSum(sum) / 256.0f;
        for (int c = 0; c < dims; ++c) out[c] = (static_cast<float>(k[c]) / 256.0f) / length;
        return;
    }
}

template <class Sqrt>
constexpr void FillTables(NoiseTables& t, Sqrt&& sqrtOfSum)
{
    NoiseRandom g(kNoiseSeed);
    for (int i = 0; i < 256; ++i) {
        t.p[i] = i;
        t.g1[i] = static_cast<float>(DrawComponent(g)) / 256.0f;
        DrawUnit<2>(g, t.g2[i], sqrtOfSum);
        DrawUnit<3>(g, t.g3[i], sqrtOfSum);
        DrawUnit<4>(g, t.g4[i], sqrtOfSum);
    }
    for (int i = 255; i > 0; --i) {
        const int k = t.p[i];
        const int j = g.Next() % 256;
        t.p[i] = t.p[j];
        t.p[j] = k;
    }
    for (int i = 0; i < 258; ++i) {
        t.p[256 + i] = t.p[i];
        t.g1[256 + i] = t.g1[i];
        for (int c = 0; c < 2; ++c) t.g2[256 + i][c] = t.g2[i][c];
        for (int c = 0; c < 3; ++c) t.g3[256 + i][c] = t.g3[i][c];
        for (int c = 0; c < 4; ++c) t.g4[256 + i][c] = t.g4[i][c];
    }
}

constexpr NoiseTables CompileTimeTables()
{
    NoiseTables t{};
    FillTables(t, [](uint32_t n) { return FloatSqrtOfInteger(n); });
    return t;
}

constinit const NoiseTables kTables = CompileTimeTables();

/// Lattice cell and offsets of one coordinate.
struct Lattice {
    int b0, b1;
    float r0, r1;
};

/// t = c + 10000 in double; the cell is t truncated, masked to 0..255. Where the
/// truncated value does not fit an int it is reduced modulo 256 in double (exact for
/// every integer-valued double), so a huge coordinate still gives a valid cell.
inline Lattice Setup(float c)
{
    const double t = static_cast<double>(c) + 10000.0;
    Lattice l;
    if (t > -2147483648.0 && t < 2147483648.0) {
        const int n = static_cast<int>(t);
        l.b0 = n & 255;
        l.r0 = static_cast<float>(t - n);
    } else {
        const double n = std::trunc(t);
        l.b0 = static_cast<int>(std::fmod(n, 256.0)) & 255;
        l.r0 = static_cast<float>(t - n);
    }
    l.b1 = (l.b0 + 1) & 255;
    l.r1 = l.r0 - 1.0f;
    return l;
}

/// Four floats computed lane by lane with the same IEEE operations as scalars.
typedef float Lanes __attribute__((vector_size(16)));

/// Setup for |c| < 2e9: t fits an int.
inline Lattice PlainSetup(float c)
{
    const double t = static_cast<double>(c) + 10000.0;
    const int n = static_cast<int>(t);
    Lattice l;
    l.b0 = n & 255;
    l.r0 = static_cast<float>(t - n);
    l.b1 = (l.b0 + 1) & 255;
    l.r1 = l.r0 - 1.0f;
    return l;
}

inline float Fade(float r) { return r * r * (3.0f - 2.0f * r); }
inline float Lerp(float s, float a, float b) { return a + s * (b - a); }

}  // namespace

const NoiseTables& PerlinNoiseTables() { return kTables; }

void BuildNoiseTables(NoiseTables& out)
{
    FillTables(out, [](uint32_t n) { return std::sqrt(static_cast<float>(n)); });
}

float noise1(float x)
{
    if (!std::isfinite(x)) return 0.0f;
    const Lattice lx = Setup(x);
    const NoiseTables& t = kTables;
    const float u = lx.r0 * t.g1[t.p[lx.b0]];
    const float v = lx.r1 * t.g1[t.p[lx.b1]];
    return Lerp(Fade(lx.r0), u, v);
}

float noise2(const float* vec)
{
    if (!std::isfinite(vec[0]) || !std::isfinite(vec[1])) return 0.0f;
    const Lattice lx = Setup(vec[0]), ly = Setup(vec[1]);
    const NoiseTables& t = kTables;
    const int i = t.p[lx.b0], j = t.p[lx.b1];
    const int b00 = t.p[i + ly.b0], b10 = t.p[j + ly.b0], b01 = t.p[i + ly.b1], b11 = t.p[j + ly.b1];
    const float sx = Fade(lx.r0), sy = Fade(ly.r0);
    auto at = [&](int b, float rx, float ry) { return rx * t.g2[b][0] + ry * t.g2[b][1]; };
    const float a = Lerp(sx, at(b00, lx.r0, ly.r0), at(b10, lx.r1, ly.r0));
    const float b = Lerp(sx, at(b01, lx.r0, ly.r1), at(b11, lx.r1, ly.r1));
    return Lerp(sy, a, b);
}

float noise3(const float* vec)
{
    if (!std::isfinite(vec[0]) || !std::isfinite(vec[1]) || !std::isfinite(vec[2])) return 0.0f;
    const Lattice lx = Setup(vec[0]), ly = Setup(vec[1]), lz = Setup(vec[2]);
    const NoiseTables& t = kTables;
    const int i = t.p[lx.b0], j = t.p[lx.b1];
    const int b00 = t.p[i + ly.b0], b10 = t.p[j + ly.b0], b01 = t.p[i + ly.b1], b11 = t.p[j + ly.b1];
    const float sx = Fade(lx.r0), sy = Fade(ly.r0), sz = Fade(lz.r0);
    auto at = [&](int b, float rx, float ry, float rz) {
        return rx * t.g3[b][0] + ry * t.g3[b][1] + rz * t.g3[b][2];
    };
    auto side = [&](int bz, float rz) {
        const float a = Lerp(sx, at(b00 + bz, lx.r0, ly.r0, rz), at(b10 + bz, lx.r1, ly.r0, rz));
        const float b = Lerp(sx, at(b01 + bz, lx.r0, ly.r1, rz), at(b11 + bz, lx.r1, ly.r1, rz));
        return Lerp(sy, a, b);
    };
    const float c = side(lz.b0, lz.r0);
    const float d = side(lz.b1, lz.r1);
    return Lerp(sz, c, d);
}

namespace {

/// noise4 with the lattice set-up `setup`: the plain one where every coordinate is
/// well inside the int range, the reducing one elsewhere.
template <Lattice (*setup)(float)>
inline float Noise4With(const float* vec, float w)
{
    const Lattice lx = setup(vec[0]), ly = setup(vec[1]), lz = setup(vec[2]), lw = setup(w);
    const NoiseTables& t = kTables;
    const int i = t.p[lx.b0], j = t.p[lx.b1];
    const int b00 = t.p[i + ly.b0], b10 = t.p[j + ly.b0], b01 = t.p[i + ly.b1], b11 = t.p[j + ly.b1];
    const float sx = Fade(lx.r0), sy = Fade(ly.r0), sz = Fade(lz.r0), sw = Fade(lw.r0);
    auto at = [&](int b, float rx, float ry, float rz, float rw) {
        return rx * t.g4[b][0] + ry * t.g4[b][1] + rz * t.g4[b][2] + rw * t.g4[b][3];
    };
    // One w side: the corners of both z sides, interpolated along x, y, then z.
    auto wside = [&](int bw, float rw) {
        auto zside = [&](int bz, float rz) {
            const int c00 = t.p[b00 + bz], c10 = t.p[b10 + bz], c01 = t.p[b01 + bz], c11 = t.p[b11 + bz];
            const float a = Lerp(sx, at(c00 + bw, lx.r0, ly.r0, rz, rw), at(c10 + bw, lx.r1, ly.r0, rz, rw));
            const float b = Lerp(sx, at(c01 + bw, lx.r0, ly.r1, rz, rw), at(c11 + bw, lx.r1, ly.r1, rz, rw));
            return Lerp(sy, a, b);
        };
        return Lerp(sz, zside(lz.b0, lz.r0), zside(lz.b1, lz.r1));
    };
    return Lerp(sw, wside(lw.b0, lw.r0), wside(lw.b1, lw.r1));
}

}  // namespace

float noise4(const float* vec, float w)
{
    // One test covers the non-finite and the huge coordinates (NaN fails it too).
    const float limit = 2.0e9f;
    if (std::fabs(vec[0]) < limit && std::fabs(vec[1]) < limit && std::fabs(vec[2]) < limit && std::fabs(w) < limit)
        return Noise4With<PlainSetup>(vec, w);
    if (!std::isfinite(vec[0]) || !std::isfinite(vec[1]) || !std::isfinite(vec[2]) || !std::isfinite(w)) return 0.0f;
    return Noise4With<Setup>(vec, w);
}

float OctaveNoise4(const float* p, float phase, float octaves)
{
    float sum = 0.0f;
    float w = 1.0f;
    float k = octaves;
    int full = 0;
    for (; k >= 1.0f && full < kMostNoiseOctaves; ++full) {
        const float q[3] = {p[0] * w, p[1] * w, p[2] * w};
        sum += noise4(q, phase) / w;
        w *= 2.0f;
        k -= 1.0f;
    }
    if (full < kMostNoiseOctaves && k > 0.0f && k < 1.0f) {
        const float q[3] = {p[0] * w, p[1] * w, p[2] * w};
        sum += k * noise4(q, phase) / w;
    }
    return sum;
}

void TurbulenceNoise4(const float* p, float phase, float octaves, float* out)
{
    const float py[3] = {p[0] + kTurbulenceOffsetY[0], p[1] + kTurbulenceOffsetY[1], p[2] + kTurbulenceOffsetY[2]};
    const float pz[3] = {p[0] + kTurbulenceOffsetZ[0], p[1] + kTurbulenceOffsetZ[1], p[2] + kTurbulenceOffsetZ[2]};
    out[0] = OctaveNoise4(p, phase, octaves);
    out[1] = OctaveNoise4(py, phase, octaves);
    out[2] = OctaveNoise4(pz, phase, octaves);
}

void Noise4Row::Start(float x, float y, float w, float zStep)
{
    valid_ = std::isfinite(x) && std::isfinite(y) && std::isfinite(w);
    keep_ = !(std::fabs(zStep) >= 0.5f);
    cell_ = -1;
    if (!valid_) return;
    const Lattice lx = Setup(x), ly = Setup(y), lw = Setup(w);
    const NoiseTables& t = kTables;
    const int i = t.p[lx.b0], j = t.p[lx.b1];
    b00_ = t.p[i + ly.b0];
    b10_ = t.p[j + ly.b0];
    b01_ = t.p[i + ly.b1];
    b11_ = t.p[j + ly.b1];
    bw0_ = lw.b0;
    bw1_ = lw.b1;
    rx0_ = lx.r0;
    rx1_ = lx.r1;
    ry0_ = ly.r0;
    ry1_ = ly.r1;
    rw0_ = lw.r0;
    rw1_ = lw.r1;
    sx_ = Fade(lx.r0);
    sy_ = Fade(ly.r0);
    sw_ = Fade(lw.r0);
}

void Noise4Row::Corners(int bz0, int bz1)
{
    const NoiseTables& t = kTables;
    const int xy[4] = {b00_, b10_, b01_, b11_};
    for (int f = 0; f < 2; ++f) {
        const int bw = f ? bw1_ : bw0_;
        const float rw = f ? rw1_ : rw0_;
        for (int e = 0; e < 2; ++e) {
            const int bz = e ? bz1 : bz0;
            const int lane = f * 2 + e;
            for (int k = 0; k < 4; ++k) {
                const float* g = t.g4[t.p[xy[k] + bz] + bw];
                const float rx = (k & 1) ? rx1_ : rx0_;
                const float ry = (k & 2) ? ry1_ : ry0_;
                xy_[k][lane] = rx * g[0] + ry * g[1];
                gz_[k][lane] = g[2];
                wterm_[k][lane] = rw * g[3];
            }
        }
    }
    cell_ = bz0;
}

float Noise4Row::Direct(int bz0, int bz1, float rz0, float rz1, float sz) const
{
    const NoiseTables& t = kTables;
    auto at = [&](int b, float rx, float ry, float rz, float rw) {
        return rx * t.g4[b][0] + ry * t.g4[b][1] + rz * t.g4[b][2] + rw * t.g4[b][3];
    };
    auto wside = [&](int bw, float rw) {
        auto zside = [&](int bz, float rz) {
            const int c00 = t.p[b00_ + bz], c10 = t.p[b10_ + bz], c01 = t.p[b01_ + bz], c11 = t.p[b11_ + bz];
            const float a = Lerp(sx_, at(c00 + bw, rx0_, ry0_, rz, rw), at(c10 + bw, rx1_, ry0_, rz, rw));
            const float b = Lerp(sx_, at(c01 + bw, rx0_, ry1_, rz, rw), at(c11 + bw, rx1_, ry1_, rz, rw));
            return Lerp(sy_, a, b);
        };
        return Lerp(sz, zside(bz0, rz0), zside(bz1, rz1));
    };
    return Lerp(sw_, wside(bw0_, rw0_), wside(bw1_, rw1_));
}

float Noise4Row::At(float z)
{
    if (!valid_ || !std::isfinite(z)) return 0.0f;
    const Lattice lz = Setup(z);
    if (lz.b0 != cell_) {
        if (!keep_) return Direct(lz.b0, lz.b1, lz.r0, lz.r1, Fade(lz.r0));
        Corners(lz.b0, lz.b1);
    }
    // The four (w, z) sides at once, each lane with noise4's operations in its order:
    // the dot product ((rx g0 + ry g1) + rz g2) + rw g3, then x, y, z and w lerps.
    const Lanes rz = {lz.r0, lz.r1, lz.r0, lz.r1};
    Lanes v[4];
    for (int k = 0; k < 4; ++k) v[k] = (xy_[k] + rz * gz_[k]) + wterm_[k];
    const Lanes a = v[0] + sx_ * (v[1] - v[0]);
    const Lanes b = v[2] + sx_ * (v[3] - v[2]);
    const Lanes zs = a + sy_ * (b - a);
    const float sz = Fade(lz.r0);
    return Lerp(sw_, Lerp(sz, zs[0], zs[1]), Lerp(sz, zs[2], zs[3]));
}

void OctaveNoiseRow::Start(float x, float y, float phase, float octaves, float zStep)
{
    float k = octaves;
    int full = 0;
    for (; k >= 1.0f && full < kMostNoiseOctaves; ++full) k -= 1.0f;
    full_ = full;
    fraction_ = full < kMostNoiseOctaves && k > 0.0f && k < 1.0f;
    k_ = k;
    float w = 1.0f;
    for (int o = 0; o < full_ + (fraction_ ? 1 : 0); ++o, w *= 2.0f) rows_[o].Start(x * w, y * w, phase, zStep * w);
}

float OctaveNoiseRow::At(float z)
{
    float sum = 0.0f;
    float w = 1.0f;
    for (int o = 0; o < full_; ++o) {
        sum += rows_[o].At(z * w) / w;
        w *= 2.0f;
    }
    if (fraction_) sum += k_ * rows_[full_].At(z * w) / w;
    return sum;
}
