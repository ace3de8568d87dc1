// EIG: marks with VOXEL_EIG_MARKED the voxels whose advected texture coordinates are
// only mildly deformed, so that an Extra Detail run adds noise there and nowhere else.
// The deformation is the Jacobian of texture set 1 from limited differences; a voxel
// counts as mild when every root magnitude of its characteristic cubic lies in
// (0.5, 2).
#include <algorithm>
#include <cmath>

#include "simulation/EigenDeformation.h"
#include "simulation/StepSupport.h"

using namespace step;

namespace {

constexpr float kTiny = 1.1920929e-7f;  // 2^-23
constexpr float kThird = 0.33333334f;
constexpr float kOne27th = 0.037037037f;
constexpr float kSqrt3 = 1.7320508f;

/// The real cube root as x^(1/3) through powf (cbrtf would round differently).
float CubeRoot(float x) { return x > 0.0f ? std::pow(x, kThird) : -std::pow(-x, kThird); }

/// DifferenceLimiter's arithmetic from the three values around a cell, for a cell that
/// is neither of the two next to an end: the same expressions, so the same bits.
inline float LimitedInside(float before, float v, float after, float s)
{
    const float f = (v - before) * s;
    const float g = (after - v) * s;
    const float h = (after - before) * s * 0.5f;
    const float m = std::fabs(g) > std::fabs(h) ? h : g;
    return std::fabs(f) > std::fabs(m) ? m : f;
}

}  // namespace

float DifferenceLimiter(const SmokeDynamicsMem& o, int a, const float* field, int64_t cell, int n, int64_t stride)
{
    const float s = o.eigDifferenceScale;
    const float v = field[cell];
    const bool back = a > 0, ahead = a + 1 < n;
    const float f = back ? (v - field[cell - stride]) * s : 0.0f;
    const float g = ahead ? (field[cell + stride] - v) * s : 0.0f;
    if (a <= 1) return ahead ? g : f;
    if (a >= n - 2) return f;
    const float h = (field[cell + stride] - field[cell - stride]) * s * 0.5f;
    const float m = std::fabs(g) > std::fabs(h) ? h : g;
    return std::fabs(f) > std::fabs(m) ? m : f;
}

void SolveCubic(float out[3], float b2, float b1, float b0)
{
    const float p = (3.0f * b1 - b2 * b2) * kThird;
    const float q = (2.0f * b2 * b2 * b2 - 9.0f * b2 * b1 + 27.0f * b0) * kOne27th;
    const float d = p * p * p * kOne27th + q * q * 0.25f;
    if (std::fabs(p) < kTiny && std::fabs(q) < kTiny && std::fabs(d) < kTiny) {
        out[0] = out[1] = out[2] = std::fabs(CubeRoot(b0));
        return;
    }
    const float s = -b2 * kThird;
    if (d < 0.0f) {
        const float rho = std::sqrt(q * q / 4.0f - d);
        const float g = CubeRoot(rho);
        // Rounding can put the ratio a little past +-1, where acos has no value.
        float c = -(q / 2.0f) / rho;
        if (c > 1.0f) c = 1.0f;
        if (c < -1.0f) c = -1.0f;
        const float theta = std::acos(c) / 3.0f;
        const float ct = std::cos(theta), st = std::sin(theta);
        out[0] = std::fabs(2.0f * g * ct + s);
        out[1] = std::fabs(s - g * (ct + kSqrt3 * st));
        out[2] = std::fabs(s - g * (ct - kSqrt3 * st));
        return;
    }
    const float e = std::sqrt(d);
    const float g = CubeRoot(e - q / 2.0f);
    const float h = CubeRoot(-e - q / 2.0f);
    out[0] = std::fabs(g + h + s);
    const float l = (g - h) * kSqrt3 / 2.0f;
    const float m = s - (g + h) / 2.0f;
    out[1] = out[2] = std::sqrt(l * l + m * m);
}

int SmokeDynamicsMem::EIG(int threadIndex, int threadCount)
{
    const int t = threadIndex, n = threadCount < 1 ? 1 : threadCount;
    const int mode = (stepExchanges & kStepOpen) ? stepRun.eigMode : eigMode;
    if (mode == 0) return 0;

    const float* tex[3] = {F(*this, FIELD_TEXTURE_X), F(*this, FIELD_TEXTURE_Y), F(*this, FIELD_TEXTURE_Z)};
    uint16_t* flags = U16(*this, FIELD_FLAGS);
    // Texture set 1 exists only when the host exports texture; without it nothing can
    // be measured. Every thread sees the same fields, so all return here alike.
    if (!tex[0] || !tex[1] || !tex[2] || !flags) {
        if (t == 0)
            Log(*this, 0, !flags ? L"EIG skipped: the voxel flags are missing."
                                 : L"EIG skipped: the Texture channel (texture coordinates) is not exported.");
        return 1;
    }

    Sync(t, n, [&] {
        eigDifferenceScale =
            static_cast<float>(std::max({gridCells[0].Nmax, gridCells[1].Nmax, gridCells[2].Nmax}));
    });

    const float scale = eigDifferenceScale;
    const int nx = Nx(), ny = Ny(), nz = Nz();
    const int64_t sx = strideX;
    // A row of z is taken in chunks: first the nine derivatives of every voxel of the
    // chunk, one derivative at a time (plain loops over neighbouring cells that the
    // compiler can run side by side), then the roots voxel by voxel.
    constexpr int kChunk = 64;
    ForPlanes(*this, t, n, 1, [&](int x) {
        const bool xInside = x > 1 && x < nx - 2;
        for (int y = 1; y < ny - 1; ++y) {
            const bool yInside = y > 1 && y < ny - 2;
            const int64_t row = int64_t{x} * sx + int64_t{y} * nz;
            for (int z0 = 1; z0 < nz - 1; z0 += kChunk) {
                const int z1 = std::min(z0 + kChunk, nz - 1);
                float jr[3][3][kChunk];
                // Interior z of the chunk: both neighbours along z are at least 2 from the ends.
                const int in0 = std::max(z0, 2), in1 = std::min(z1, nz - 2);
                for (int a = 0; a < 3; ++a) {
                    const float* f = tex[a] + row;
                    float* dx = jr[a][0];
                    float* dy = jr[a][1];
                    float* dz = jr[a][2];
                    if (xInside)
                        for (int z = z0; z < z1; ++z) dx[z - z0] = LimitedInside(f[z - sx], f[z], f[z + sx], scale);
                    else
                        for (int z = z0; z < z1; ++z) dx[z - z0] = DifferenceLimiter(*this, x, tex[a], row + z, nx, sx);
                    if (yInside)
                        for (int z = z0; z < z1; ++z) dy[z - z0] = LimitedInside(f[z - nz], f[z], f[z + nz], scale);
                    else
                        for (int z = z0; z < z1; ++z) dy[z - z0] = DifferenceLimiter(*this, y, tex[a], row + z, ny, nz);
                    for (int z = z0; z < z1; ++z)
                        if (z < in0 || z >= in1) dz[z - z0] = DifferenceLimiter(*this, z, tex[a], row + z, nz, 1);
                    for (int z = in0; z < in1; ++z) dz[z - z0] = LimitedInside(f[z - 1], f[z], f[z + 1], scale);
                }
                for (int z = z0; z < z1; ++z) {
                    const int k = z - z0;
                    float j[3][3];
                    for (int a = 0; a < 3; ++a)
                        for (int b = 0; b < 3; ++b) j[a][b] = jr[a][b][k];
                    const float det = j[0][0] * (j[1][1] * j[2][2] - j[1][2] * j[2][1]) -
                                      j[0][1] * (j[1][0] * j[2][2] - j[1][2] * j[2][0]) +
                                      j[0][2] * (j[1][0] * j[2][1] - j[1][1] * j[2][0]);
                    // The smallest root above 0.5 and the largest below 2: every root in
                    // between (a NaN root, from non-finite coordinates, is in no range). A
                    // singular Jacobian counts as roots 0.1 and 10.
                    bool mild = false;
                    if (std::fabs(det) >= kTiny) {
                        const float trace = j[0][0] + j[1][1] + j[2][2];
                        const float minors = (j[0][0] * j[1][1] - j[0][1] * j[1][0]) +
                                             (j[0][0] * j[2][2] - j[0][2] * j[2][0]) +
                                             (j[1][1] * j[2][2] - j[1][2] * j[2][1]);
                        float roots[3];
                        SolveCubic(roots, -trace, minors, -det);
                        mild = true;
                        for (float r : roots) mild = mild && r > 0.5f && r < 2.0f;
                    }
                    const int64_t i = row + z;
                    flags[i] = static_cast<uint16_t>((flags[i] & ~VOXEL_EIG_MARKED) | (mild ? VOXEL_EIG_MARKED : 0));
                }
            }
        }
    });
    return 1;
}
