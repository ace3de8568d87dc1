// Implicit diffusion of one float field by Jacobi sweeps.
//
// Solves (e + n) x_i - sum of the neighbours = e x0_i over the interior, ping-ponging
// between two scratch fields and testing for convergence every fifth sweep. Every
// iterate is a weighted mean of x0 values, so the result keeps the field's range.
#include <cmath>

#include "platform/Clock.h"
#include "solvers/SolverCommon.h"

using namespace solvers;

namespace {

constexpr int kMaxSweeps = 1500;

/// The plain update over cells [begin, end) without obstacle, wall or near-obstacle
/// flags, free of branches.
void JacobiRun(const StencilGrid& g, const float* __restrict cur, const float* __restrict src, float* __restrict next,
               float c, int64_t begin, int64_t end)
{
    const int64_t sx = g.sx, sy = g.sy;
    for (int64_t i = begin; i < end; ++i)
        next[i] = (cur[i - sx] + cur[i + sx] + cur[i - sy] + cur[i + sy] + cur[i - 1] + cur[i + 1] + src[i]) * c;
}

/// The update of a near-obstacle cell: obstacle neighbours are left out of the sum and
/// the divisor (any other cell takes the plain update).
inline float NearObstacleUpdate(const StencilGrid& g, const float* cur, const float* src, const float inv[7], int64_t i)
{
    if (!(g.flags[i] & VOXEL_NEAR_OBSTACLE))
        return (cur[i - g.sx] + cur[i + g.sx] + cur[i - g.sy] + cur[i + g.sy] + cur[i - 1] + cur[i + 1] + src[i]) *
               inv[6];
    int m = 6;
    float s = 0.0f;
    for (int64_t st : {-g.sx, g.sx, -g.sy, g.sy, int64_t{-1}, int64_t{1}}) {
        if (g.flags[i + st] & VOXEL_OBSTACLE)
            --m;
        else
            s += cur[i + st];
    }
    return (s + src[i]) * inv[m];
}

}  // namespace

void SmokeDynamicsMem::Diffuse(int threadIndex, int threadCount, FieldId field, FieldId scratchA, FieldId scratchB,
                               float rate)
{
    const int t = threadIndex, n = threadCount;
    const StencilGrid g(*this);
    const float h = voxelSize;

    Sync(t, n, [&] {
        solverRun.startTime = MilliClock();
        const float hs = h / spatialScale;
        const float e = (hs * hs) / (100.0f * rate * dt);
        solverRun.diffuseFactor = e;
        solverRun.diffuseTotal = 0.0;
        // Nothing to do for a zero or negative rate or time step, a zero scale or voxel
        // size (e is then 0, infinite or NaN), or fields that are missing.
        solverRun.skip = !(100.0f * rate > 0.0f) || !(e > 0.0f) || !std::isfinite(e) || !IsFloatField(field) ||
                         !IsFloatField(scratchA) || !IsFloatField(scratchB) || field == scratchA ||
                         field == scratchB || scratchA == scratchB ||
                         !HaveFields(*this, {field, scratchA, scratchB}) || !g.flags;
    });
    if (solverRun.skip) return;
    const float e = solverRun.diffuseFactor;
    float inv[7];
    for (int k = 0; k < 7; ++k) inv[k] = 1.0f / (e + float(k));

    float* src = GetField(field);
    float* cur = GetField(scratchA);
    float* next = GetField(scratchB);

    // Copy pass over every cell, boundary layer included: x0 into both scratch arrays,
    // e*x0 into the field as the source term. It runs to its end even when a cancel
    // comes, since the result taken from scratchA must be at least x0.
    for (int x = t; x < g.nx; x += n) {
        CheckCancel(t, n);
        PausePoint(t, n);
        const int64_t begin = int64_t(x) * g.sx, end = begin + g.sx;
        for (int64_t i = begin; i < end; ++i) {
            const float x0 = src[i];
            cur[i] = x0;
            next[i] = x0;
            src[i] = e * x0;
        }
    }
    Sync(t, n);

    const double limit = 30.0 / (double(h) * double(h));
    int k = 0;
    for (;;) {
        Sync(t, n, [&] { CheckCancel(0, n); });
        if (TeamCancelled()) break;
        const bool testing = k % 5 == 1;
        double sum = 0.0;
        ForPlanes(*this, g, t, n, [&](int x) {
            for (int y = 1; y < g.ny - 1; ++y) {
                const int64_t row = g.Index(x, y, 0);
                // Sums the relative change of cells [a, e) in a testing sweep, in cell order.
                auto addChange = [&](int64_t a, int64_t e) {
                    for (int64_t i = a; i < e; ++i) {
                        const float v = next[i];
                        if (v > 0.0001f) sum += std::fabs((v - cur[i]) / v);
                    }
                };
                ForRuns(
                    g.flags, row + 1, row + g.nz - 1, VOXEL_SOLID | VOXEL_NEAR_OBSTACLE,
                    [&](int64_t a, int64_t e) {
                        JacobiRun(g, cur, src, next, inv[6], a, e);
                        if (testing) addChange(a, e);
                    },
                    [&](int64_t i) {
                        if (g.flags[i] & VOXEL_SOLID) return;
                        next[i] = NearObstacleUpdate(g, cur, src, inv, i);
                        if (testing) addChange(i, i + 1);
                    });
            }
        });
        solverPartialSums[t] = testing ? float(sum) : 0.0f;
        Sync(t, n, [&] {
            double total = 0.0;
            for (int i = 0; i < n; ++i) total += solverPartialSums[i];
            solverRun.diffuseTotal = total;
            solverRun.stop = testing && limit > total;
        });
        if (solverRun.stop) break;
        std::swap(cur, next);
        std::swap(scratchA, scratchB);
        ++k;
        if (k >= kMaxSweeps) break;
    }

    Sync(t, n, [&] {
        const uint32_t elapsed = MilliClock() - solverRun.startTime;
        const double mvops = Mvops(g, elapsed, k);
        Log(*this, 1, L"Diffuse done in %.2f sec with %d iterations (%.3f MVOPS).", double(elapsed) / 1000.0, k,
            mvops);
        Log(*this, 1, L"Diffuse res e:%.3f", std::log10(solverRun.diffuseTotal / (double(h) * h)));
        SwapFields(field, scratchA);
    });
}
