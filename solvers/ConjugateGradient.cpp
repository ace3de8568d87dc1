// Unpreconditioned conjugate gradients in single precision on the pressure system.
//
// Each thread sums its own x planes in double and leaves the sum, as a float, in its
// slot; thread 0 adds the slots in thread order inside a barrier's serial section and
// forms every value the team branches on there.
#include <cstring>

#include "platform/Clock.h"
#include "solvers/SolverCommon.h"

using namespace solvers;

namespace {

constexpr FieldId kB = FIELD_DIVERGENCE;          // b, later the inverse density
constexpr FieldId kX = FIELD_PRESSURE;            // x
constexpr FieldId kR = FIELD_PROJECTION_SPARE;    // r
constexpr FieldId kQ = FIELD_OUT_VELOCITY_Y;      // q = A d
constexpr FieldId kD = FIELD_OUT_VELOCITY_Z;      // d

float SumSlots(const float* slots, int n)
{
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) sum += slots[i];
    return sum;
}

}  // namespace

void SmokeDynamicsMem::CG(int threadIndex, int threadCount)
{
    const int t = threadIndex, n = threadCount;
    CGSolverState& s = cgState;

    // Serial section run once before the loop. q and d are zeroed whole so that cells the row
    // loops never write hold 0 when the operator and the wall boundary read them. The skip flag is
    // set here, so every thread sees the same value after the barrier.
    Sync(t, n, [&] {
        TakeSolverSettings(*this);
        solverRun.skip = !HaveFields(*this, {kB, kX, kR, kQ, kD, FIELD_FLAGS});
        if (!solverRun.skip) {
            std::memset(fieldData[kQ], 0, size_t(cellCount) * sizeof(float));
            std::memset(fieldData[kD], 0, size_t(cellCount) * sizeof(float));
        }
        s.Reset();
        s.startTime = MilliClock();
        CheckCancel(0, n);
    });
    // Every thread tests the same shared flags after the barrier, so the whole team returns
    // together.
    if (solverRun.skip || TeamCancelled()) return;

    const StencilGrid g(*this);
    const Density rho(*this);
    const bool weighted = solverRun.useDensity != 0;
    float* b = GetField(kB);
    float* x = GetField(kX);
    float* r = GetField(kR);
    float* q = GetField(kQ);
    float* d = GetField(kD);
    // quality counts from 1, so quality 1 selects the first threshold.
    const float threshold = kSolverQualityThresholds[solverRun.quality - 1];
    const int maxIterations = solverRun.maxIterations;
    auto excluded = [&](int64_t i) { return (g.flags[i] & VOXEL_SOLID_OR_SOURCE) != 0; };

    int k = 0;
    // With maxIterations below 1 the loop never runs, k stays 0 and x is left as it was.
    while (maxIterations >= 1) {
        // The residual tested is the one formed at the end of the previous iteration. The negated
        // comparison also stops the loop on a NaN norm, since NaN > threshold is false.
        if (!(ResidualNorm(s.residual, *this) > threshold) || s.breakdown) break;
        ++k;
        // First iteration only: r = b - A x and d = r, with rho = r·r summed over the non-excluded
        // cells.
        if (k == 1) {
            double sum = 0.0;
            float maxAbs = 0.0f;
            ForPlanes(*this, g, t, n, [&](int px) {
                for (int y = 1; y < g.ny - 1; ++y) {
                    const int64_t row = g.Index(px, y, 0);
                    for (int64_t i = row + 1; i < row + g.nz - 1; ++i) {
                        if (excluded(i)) {
                            // Excluded cells start with r and d at 0. The later run loops skip
                            // them, so both stay 0.
                            r[i] = d[i] = 0.0f;
                            continue;
                        }
                        float ax = PlainOperator(g, x, i);
                        if (weighted) ax /= rho.At(i);
                        const float ri = b[i] - ax;
                        r[i] = d[i] = ri;
                        sum += double(ri) * ri;
                        // The largest |b| over the team tells an all-zero right-hand side apart
                        // from a small one.
                        maxAbs = std::max(maxAbs, std::fabs(b[i]));
                    }
                }
            });
            solverPartialSums[t] = float(sum);
            solverPartialMaxima[t] = maxAbs;
            Sync(t, n, [&] {
                s.rho = SumSlots(solverPartialSums, n);
                float m = 0.0f;
                for (int i = 0; i < n; ++i) m = std::max(m, solverPartialMaxima[i]);
                s.maxRhs = m;
            });
            // Every thread reads maxRhs after the barrier. A zero b ends the solve here, before b
            // is overwritten, so x is unchanged.
            if (s.maxRhs == 0.0f) break;
            // From here on field 12 holds the inverse density.
            ForPlanes(*this, g, t, n, [&](int px) {
                for (int y = 1; y < g.ny - 1; ++y) {
                    const int64_t row = g.Index(px, y, 0);
                    // Overwrites b, so b serves as the right-hand side only in the first
                    // iteration. Later weighted products multiply by it instead of dividing by the
                    // density.
                    for (int64_t i = row + 1; i < row + g.nz - 1; ++i) b[i] = 1.0f / rho.At(i);
                }
            });
        } else {
            // beta = rho / prevRho, where prevRho is the r·r of the iteration before; for example
            // rho 0.5 and prevRho 2 give beta 0.25.
            const float beta = s.rho / s.prevRho;
            ForPlanes(*this, g, t, n, [&](int px) {
                for (int y = 1; y < g.ny - 1; ++y) {
                    const int64_t row = g.Index(px, y, 0);
                    // Only non-excluded runs update d, keeping d at 0 in excluded cells.
                    ForRuns(
                        g.flags, row + 1, row + g.nz - 1, VOXEL_SOLID_OR_SOURCE,
                        [&](int64_t a, int64_t e) {
                            for (int64_t i = a; i < e; ++i) d[i] = beta * d[i] + r[i];
                        },
                        [](int64_t) {});
                }
            });
        }

        // The barriers on both sides of the wall update make every plane's d final before the
        // boundary reads it, and the boundary values final before neighbouring planes apply the
        // operator.
        Sync(t, n);
        ApplyWallBoundary(t, n, d, BOUNDARY_DAMPED, 1, 1);
        Sync(t, n);

        {
            double sum = 0.0;
            ForPlanes(*this, g, t, n, [&](int px) {
                for (int y = 1; y < g.ny - 1; ++y) {
                    const int64_t row = g.Index(px, y, 0);
                    // q = A d for the row. In the weighted case it is scaled per cell by b, which
                    // now holds 1/density.
                    OperatorRow(g, d, q, row);
                    if (weighted)
                        for (int64_t i = row + 1; i < row + g.nz - 1; ++i) q[i] *= b[i];
                    // d is 0 in excluded cells, so they add nothing.
                    sum += Dot(q, d, row + 1, row + g.nz - 1);
                }
            });
            solverPartialSums[t] = float(sum);
        }
        PausePoint(t, n);
        // alpha = rho / (d·q). A zero denominator leaves alpha at 0, and every thread then leaves
        // the loop at the check below.
        Sync(t, n, [&] {
            float alpha = SumSlots(solverPartialSums, n);
            if (alpha != 0.0f) {
                alpha = s.rho / alpha;
            } else {
                Log(*this, 0, L"CG cg_alpha = 0, aborting!");
            }
            s.alpha = alpha;
            CheckCancel(0, n);
        });
        if (s.alpha == 0.0f) break;

        {
            const float alpha = s.alpha;
            double sum = 0.0;
            ForPlanes(*this, g, t, n, [&](int px) {
                for (int y = 1; y < g.ny - 1; ++y) {
                    const int64_t row = g.Index(px, y, 0);
                    const int64_t begin = row + 1, end = row + g.nz - 1;
                    ForRuns(
                        g.flags, begin, end, VOXEL_SOLID_OR_SOURCE,
                        [&](int64_t a, int64_t e) {
                            for (int64_t i = a; i < e; ++i) {
                                // x and r move together along the same runs, so excluded cells
                                // keep their x and a zero r.
                                x[i] += alpha * d[i];
                                r[i] = r[i] - alpha * q[i];
                            }
                        },
                        [](int64_t) {});
                    // r is held at 0 in excluded cells.
                    sum += Dot(r, r, begin, end);
                }
            });
            solverPartialSums[t] = float(sum);
        }
        // All planes must finish writing x before the wall boundary reads it.
        Sync(t, n);
        ApplyWallBoundary(t, n, x, BOUNDARY_DAMPED, 1, 1);
        // The new r·r becomes rho, and the old rho is kept for the next beta. minResidual follows
        // the smallest residual seen.
        Sync(t, n, [&] {
            s.residual = SumSlots(solverPartialSums, n);
            s.prevRho = s.rho;
            s.rho = s.residual;
            if (!(s.residual > s.minResidual)) s.minResidual = s.residual;
            // A reset is flagged when alpha drops below -1 after the first iteration, or when the
            // residual norm exceeds the smallest norm by more than 1 (norms 3.5 against 2.2 give
            // 1.3). The loop then ends at its next top check.
            s.breakdown = k > 1 && s.alpha < -1.0f;
            if (ResidualNorm(s.residual, *this) - ResidualNorm(s.minResidual, *this) > 1.0 || s.breakdown) {
                s.breakdown = true;
                Log(*this, 1, L"><> CG RESET <><");
            }
            CheckCancel(0, n);
        });
        // The iteration cap is tested after the update, so exactly maxIterations updates can run.
        if (TeamCancelled() || k >= maxIterations) break;
    }

    Sync(t, n, [&] {
        const uint32_t elapsed = MilliClock() - s.startTime;
        const double mvops = Mvops(g, elapsed, k);
        // Reports are logged only when plain CG is the selected solver type.
        const bool logs = solverRun.solverType == SOLVER_CG;
        if (s.breakdown) {
            // After a reset the slots still hold the last r·r partials, since the loop ended at
            // its top check without writing them again.
            s.finalResidual = SumSlots(solverPartialSums, n);
            if (logs) {
                Log(*this, 0, L"CG stopped after %d iterations (%.3f MVOPS).", k, mvops);
                Log(*this, 0, L"CG res e:%.3f m:%.3f r:%.3f", ResidualNorm(s.residual, *this),
                    ResidualNorm(s.minResidual, *this), ResidualNorm(s.finalResidual, *this));
            }
        } else if (logs) {
            Log(*this, 0, L"CG done in %.2f sec with %d iterations (%.3f MVOPS).", double(elapsed) / 1000.0, k,
                mvops);
            Log(*this, 0, L"CG res e:%.3f m:%.3f", ResidualNorm(s.residual, *this), ResidualNorm(s.minResidual, *this));
        }
        ReportDensityFloor(*this);
    });
}
