// Perlin gradient noise: compile-time tables, lattice set-up and the four evaluators.
#include "simulation/PerlinNoise.h"

#include <cmath>

namespace {

/// Largest integer whose square is at most n.
constexpr uint64_t IntegerSqrt(uint64_t n)
{
    uint64_t lo = 0, hi = uint64_t{1} << 32;
    while (hi - lo > 1) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (mid * mid <= n) lo = mid; else hi = mid;
    }
    return lo;
}

/// sqrt(n) rounded to the nearest float (ties to even), for 0 < n < 2^20: the same value
/// an IEEE sqrtf gives, computed exactly with integers so the tables can be constant.
constexpr float FloatSqrtOfInteger(uint32_t n)
{
    // Scale n by 4^s so that the integer root has 25 bits: 24 for the float's
    // significand and one rounding bit; any remainder is the sticky bit.
    int s = 0;
    uint64_t scaled = n;
    while (IntegerSqrt(scaled) < (uint64_t{1} << 24)) {
        scaled <<= 2;
        ++s;
    }
    const uint64_t q = IntegerSqrt(scaled);
    uint64_t m = q >> 1;
    const bool half = (q & 1) != 0;
    const bool sticky = q * q != scaled;
    if (half && (sticky || (m & 1))) ++m;
    // sqrt(n) = q / 2^s = m / 2^(s - 1); m < 2^25 and the power of two are exact.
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

float noise4(const float* vec, float w)
{
    if (!std::isfinite(vec[0]) || !std::isfinite(vec[1]) || !std::isfinite(vec[2]) || !std::isfinite(w))
        return 0.0f;
    const Lattice lx = Setup(vec[0]), ly = Setup(vec[1]), lz = Setup(vec[2]), lw = Setup(w);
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
