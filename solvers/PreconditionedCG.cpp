// SSOR-preconditioned conjugate gradients (QCG): float vectors, double scalars, with
// the preconditioner run as a wavefront over the x planes.
#include <cmath>
#include <cstring>

#include "platform/Clock.h"
#include "solvers/SolverCommon.h"

using namespace solvers;

namespace {

// Five existing fields serve as the solver's vectors, so a solve overwrites the divergence field
// and the two output velocity fields; QCG zeroes q and d before it starts.
constexpr FieldId kZ = FIELD_DIVERGENCE;        // b until the first preconditioning, then z
constexpr FieldId kX = FIELD_PRESSURE;          // x
constexpr FieldId kR = FIELD_PROJECTION_SPARE;  // r
constexpr FieldId kQ = FIELD_OUT_VELOCITY_Y;    // q = A d
constexpr FieldId kD = FIELD_OUT_VELOCITY_Z;    // d

// kTiny guards the divisions and ends the solve when the right-hand side or a step vanishes;
// kStagnation is the smallest change of r·r between iterations that still counts as progress once
// six iterations have run.
constexpr double kTiny = 2.220446049250313e-16;       // 2^-52
constexpr double kStagnation = 1.7763568394002505e-15;  // 2^-49

// Adds the per-thread partial sums in slot order, so runs with the same thread count add them in
// the same order.
double SumSlots(const double* slots, int n)
{
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += slots[i];
    return sum;
}

/// The relaxation factor of the grid: 2 / (1 + sin(pi / ((Nx + Ny + Nz)/3 - 1))).
float RelaxationFactor(int nx, int ny, int nz)
{
    // Example: a 34-cube grid gives m = 33, sin(pi/33) ≈ 0.095 and omega ≈ 1.83; larger grids push
    // omega toward 2.
    const double m = double(nx + ny + nz) / 3.0 - 1.0;
    return float(2.0 / (1.0 + std::sin(3.14159265358979323846 / m)));
}

}  // namespace

// Computes z from r by a forward relaxation sweep, a scaling pass and a backward sweep, with every
// thread of the team taking part. Each thread owns a band of y rows across all x planes, and
// barriers order the bands into a wavefront. With null r or z, no flags, or a pending cancel, the
// threads skip the arithmetic but still meet every barrier.
void SmokeDynamicsMem::PreconditionSSOR(int threadIndex, int threadCount, float omega, const float* r, float* z)
{
    const int t = threadIndex, n = threadCount;
    const StencilGrid g(*this);
    // Clearing z in the serial section means every cell the sweeps never write reads 0, including
    // boundary cells and enclosed cells.
    Sync(t, n, [&] {
        if (z) std::memset(z, 0, size_t(cellCount) * sizeof(float));
    });
    // Every thread passes the same barriers below, whatever it has to do.
    const bool work = r && z && g.flags;
    const uint16_t* flags = g.flags;
    const int rows = g.ny - 2;
    // Example: with ny = 10 and n = 3, rows = 8 and band = 3, giving rows 1–3, 4–6 and 7–8.
    // Threads past the last row get y0 = y1 = ny - 1, which is an empty band.
    const int band = int(std::ceil(float(rows) / float(n)));
    const int y0 = std::min(g.ny - 1, t * band + 1);
    const int y1 = std::min(g.ny - 1, (t + 1) * band + 1);
    // A plain cell has D = 6 open neighbours, so omega times the sum divided by D reduces to this
    // factor.
    const float sixth = omega * (1.0f / 6.0f);
    const int64_t sx = g.sx, sy = g.sy;

    // Counts the open neighbours of a cell; this is the divisor D of a near-obstacle cell.
    auto openCount = [&](int64_t i) {
        int c = 0;
        for (int64_t s : {-sx, sx, -sy, sy, int64_t{-1}, int64_t{1}}) c += (flags[i + s] & VOXEL_SOLID_OR_SOURCE) ? 0 : 1;
        return float(c);
    };
    auto live = [&] { return work && cancelFlag.load(std::memory_order_relaxed) == 0; };

    // Forward sweep: band t works on plane x one barrier after band t - 1, so the rows
    // below its first row are final when it reads them.
    for (int i = 0; i < t; ++i) Sync(t, n);
    // Thread t first waits t barriers, so it works plane x at step t + x - 1, one step after band
    // t - 1. With the n - t - 1 trailing barriers, every thread passes nx - 2 + n - 1 barriers;
    // for example, with n = 4 and t = 1 that is 1 + (nx - 2) + 2.
    for (int x = 1; x < g.nx - 1; ++x) {
        if (live()) {
            for (int y = y0; y < y1; ++y) {
                const int64_t row = g.Index(x, y, 0);
                ForRuns(
                    flags, row + 1, row + g.nz - 1, kStencilFlags,
                    [&](int64_t a, int64_t e) {
                        // z[i - 1] carried in a register along the run.
                        float prev = z[a - 1];
                        for (int64_t i = a; i < e; ++i) {
                            // Only the lower neighbours (-x, -y, -z) appear. They already hold
                            // this sweep's values, while the higher ones are still 0.
                            prev = sixth * (r[i] + z[i - sx] + z[i - sy] + prev);
                            z[i] = prev;
                        }
                    },
                    [&](int64_t i) {
                        if (flags[i] & VOXEL_SOLID_OR_SOURCE) return;
                        const float D = openCount(i);
                        float S = 0.0f;
                        for (int64_t s : {sx, sy, int64_t{1}})
                            if (!(flags[i - s] & VOXEL_SOLID_OR_SOURCE)) S += z[i - s];
                        // D below 0.001 means there is no open neighbour; such a cell keeps its
                        // cleared 0.
                        if (D >= 0.001f) z[i] = omega * (S + r[i]) / D;
                    });
            }
        }
        Sync(t, n);
    }
    for (int i = 0; i < n - t - 1; ++i) Sync(t, n);

    // With omega = 1 the factor is 4; at omega ≈ 1.83 it is about 0.38.
    const float scale = 4.0f * (2.0f - omega) / omega;
    if (work)
        ForPlanes(*this, g, t, n, [&](int x) {
            for (int y = 1; y < g.ny - 1; ++y) {
                const int64_t row = g.Index(x, y, 0);
                // z is 0 in excluded cells, so scaling them changes nothing.
                for (int64_t i = row + 1; i < row + g.nz - 1; ++i) z[i] *= scale;
            }
        });
    Sync(t, n);

    // Backward sweep: the reverse wavefront, rows and cells descending.
    for (int i = 0; i < n - t - 1; ++i) Sync(t, n);
    for (int x = g.nx - 2; x >= 1; --x) {
        if (live()) {
            for (int y = y1 - 1; y >= y0; --y) {
                const int64_t row = g.Index(x, y, 0);
                ForRunsDescending(
                    flags, row + 1, row + g.nz - 1, kStencilFlags,
                    [&](int64_t a, int64_t e) {
                        // z[e] is the cell just past the run. It is either a cell this sweep
                        // already updated, since cells go in descending order, or the row's end
                        // cell.
                        float next = z[e];
                        for (int64_t i = e - 1; i >= a; --i) {
                            next = sixth * (z[i] + z[i + sx] + z[i + sy] + next);
                            z[i] = next;
                        }
                    },
                    [&](int64_t i) {
                        if (flags[i] & VOXEL_SOLID_OR_SOURCE) return;
                        const float D = openCount(i);
                        float S = 0.0f;
                        for (int64_t s : {sx, sy, int64_t{1}})
                            if (!(flags[i + s] & VOXEL_SOLID_OR_SOURCE)) S += z[i + s];
                        // Here z[i] holds the scaled forward value, which takes the place of r in
                        // the backward step.
                        if (D >= 0.001f) z[i] = omega * (S + z[i]) / D;
                    });
            }
        }
        Sync(t, n);
    }
    for (int i = 0; i < t; ++i) Sync(t, n);
}

// Solves A x = b by preconditioned conjugate gradients. x starts from the pressure field and b
// comes from the divergence field. Each dot product is summed per thread into a qcgState slot and
// combined by thread 0 in a serial section. Every thread therefore reads the same alpha, beta,
// residual and stop flags, and takes the same branches and barriers.
void SmokeDynamicsMem::QCG(int threadIndex, int threadCount)
{
    const int t = threadIndex, n = threadCount;
    QCGSolverState& s = qcgState;

    Sync(t, n, [&] {
        TakeSolverSettings(*this);
        // Missing storage sets skip for the whole team; the test after the serial section makes
        // every thread return together.
        solverRun.skip = !HaveFields(*this, {kZ, kX, kR, kQ, kD, FIELD_FLAGS});
        if (!solverRun.skip) {
            std::memset(fieldData[kQ], 0, size_t(cellCount) * sizeof(float));
            std::memset(fieldData[kD], 0, size_t(cellCount) * sizeof(float));
        }
        s.Reset();
        s.startTime = MilliClock();
        CheckCancel(0, n);
    });
    if (solverRun.skip || TeamCancelled()) return;

    const StencilGrid g(*this);
    const Density rho(*this);
    const bool weighted = solverRun.useDensity != 0;
    float* z = GetField(kZ);
    float* x = GetField(kX);
    float* r = GetField(kR);
    float* q = GetField(kQ);
    float* d = GetField(kD);
    const float omega = RelaxationFactor(g.nx, g.ny, g.nz);
    // Quality is clamped to 1–10, so the index is 0–9. Quality 5, for example, stops once
    // r·r/(cellCount·h²) falls to 1e-5.
    const double threshold = kSolverQualityThresholds[solverRun.quality - 1];
    const int maxIterations = solverRun.maxIterations;
    auto excluded = [&](int64_t i) { return (g.flags[i] & VOXEL_SOLID_OR_SOURCE) != 0; };
    auto A = [&](const float* v, int64_t i) {
        const float a = PlainOperator(g, v, i);
        return weighted ? a / rho.At(i) : a;
    };
    // body(begin, end) for each interior row [begin, end) of the thread's planes.
    auto forRows = [&](auto&& body) {
        ForPlanes(*this, g, t, n, [&](int px) {
            for (int y = 1; y < g.ny - 1; ++y) {
                const int64_t row = g.Index(px, y, 0);
                body(row + 1, row + g.nz - 1);
            }
        });
    };
    auto forInterior = [&](auto&& cell) {
        ForPlanes(*this, g, t, n, [&](int px) {
            for (int y = 1; y < g.ny - 1; ++y) {
                const int64_t row = g.Index(px, y, 0);
                for (int64_t i = row + 1; i < row + g.nz - 1; ++i) cell(i);
            }
        });
    };

    int k = 0;
    // The loop runs only when at least one iteration is allowed. Its top stops on a residual not
    // above the threshold, including a zero residual whose log is minus infinity, or on a
    // breakdown set by the previous iteration.
    while (maxIterations >= 1) {
        if (!(ResidualNorm(s.residual, *this) > threshold) || s.breakdown) break;
        ++k;
        // The first iteration sets r = b - A x and d = r, then replaces z, which holds b, with the
        // preconditioned r.
        if (k == 1) {
            double rr = 0.0, maxAbs = 0.0;
            forInterior([&](int64_t i) {
                if (excluded(i)) {
                    r[i] = d[i] = 0.0f;
                    return;
                }
                const float ri = z[i] - A(x, i);
                r[i] = d[i] = ri;
                rr += double(ri) * ri;
                // The largest |b| lets the solve stop at once when the right-hand side is all but
                // zero.
                maxAbs = std::max(maxAbs, double(std::fabs(z[i])));
            });
            s.partialA[t] = rr;
            s.partialMax[t] = maxAbs;
            // All threads must finish reading b from z and writing r before the preconditioner
            // clears z and reads r by bands.
            Sync(t, n);
            PreconditionSSOR(t, n, omega, r, z);
            ApplyWallBoundary(t, n, z, BOUNDARY_DAMPED, 1, 1);
            Sync(t, n, [&] { std::memcpy(d, z, size_t(cellCount) * sizeof(float)); });
            double zr = 0.0;
            forInterior([&](int64_t i) {
                if (excluded(i)) {
                    r[i] = 0.0f;
                    return;
                }
                zr += double(z[i]) * r[i];
            });
            s.partialB[t] = zr;
            Sync(t, n, [&] {
                s.lastResidual = SumSlots(s.partialA, n);
                s.rho = SumSlots(s.partialB, n);
                double m = 0.0;
                for (int i = 0; i < n; ++i) m = std::max(m, s.partialMax[i]);
                s.maxRhs = m;
            });
            // maxRhs is set in the serial section, so every thread breaks here together, and the
            // closing log reports completion.
            if (s.maxRhs < kTiny) break;
        } else {
            // beta is the ratio of the new z·r to the previous one; the direction becomes d = z +
            // beta·d.
            const float beta = float(s.rho / s.prevRho);
            forRows([&](int64_t begin, int64_t end) {
                for (int64_t i = begin; i < end; ++i) d[i] = beta * d[i] + z[i];
            });
        }

        // d must be complete before the wall pass, and before q = A d reads neighbouring planes.
        Sync(t, n);
        ApplyWallBoundary(t, n, d, BOUNDARY_DAMPED, 1, 1);
        Sync(t, n, [&] { CheckCancel(0, n); });

        double qd = 0.0;
        forRows([&](int64_t begin, int64_t end) {
            if (!weighted) {
                // Excluded cells get 0 here; d is 0 there, so the sum is the same.
                OperatorRow(g, d, q, begin - 1);
            } else {
                for (int64_t i = begin; i < end; ++i) q[i] = A(d, i);
            }
            qd += Dot(q, d, begin, end);
        });
        s.partialA[t] = qd;
        Sync(t, n, [&] {
            const double sum = SumSlots(s.partialA, n);
            // alpha = z·r / (d·A d), or 0 when the denominator is below kTiny.
            s.alpha = std::fabs(sum) >= kTiny ? s.rho / sum : 0.0;
            CheckCancel(0, n);
        });
        // A vanishing step leaves at once: no end barrier, no log line.
        if (std::fabs(s.alpha) < kTiny || std::fabs(s.rho) < kTiny) return;

        const float alpha = float(s.alpha);
        double rr = 0.0;
        forRows([&](int64_t begin, int64_t end) {
            ForRuns(
                g.flags, begin, end, VOXEL_SOLID_OR_SOURCE,
                [&](int64_t a, int64_t e) {
                    for (int64_t i = a; i < e; ++i) {
                        // Excluded cells get r = 0 and keep their x; splitting into runs keeps the
                        // plain loop free of branches.
                        r[i] = r[i] - alpha * q[i];
                        x[i] += alpha * d[i];
                    }
                },
                [&](int64_t i) { r[i] = 0.0f; });
            rr += Dot(r, r, begin, end);
        });
        s.partialA[t] = rr;
        // r and x must be complete before the wall pass on x and before the preconditioner reads r
        // by bands.
        Sync(t, n);
        ApplyWallBoundary(t, n, x, BOUNDARY_DAMPED, 1, 1);
        PreconditionSSOR(t, n, omega, r, z);
        ApplyWallBoundary(t, n, z, BOUNDARY_DAMPED, 1, 1);
        Sync(t, n);

        double zr = 0.0;
        // z·r over the new r gives the rho for the next beta and alpha.
        forRows([&](int64_t begin, int64_t end) { zr += Dot(z, r, begin, end); });
        s.partialB[t] = zr;
        Sync(t, n, [&] {
            // prevRho must take rho before rho is overwritten by the new sum.
            s.prevRho = s.rho;
            s.residual = SumSlots(s.partialA, n);
            s.rho = SumSlots(s.partialB, n);
            s.prevResidual = s.lastResidual;
            s.lastResidual = s.residual;
            // Keeps the smallest r·r seen; the negated test also replaces a minimum that compares
            // false, as NaN does.
            if (!(s.residual > s.minResidual)) s.minResidual = s.residual;
            // Breakdown marks a residual more than one decade above its best, or a change in r·r
            // below kStagnation from the sixth iteration on. The next loop top then stops.
            s.breakdown = ResidualNorm(s.residual, *this) - ResidualNorm(s.minResidual, *this) > 1.0 ||
                          (std::fabs(s.prevResidual - s.residual) < kStagnation && k >= 6);
            CheckCancel(0, n);
        });
        if (TeamCancelled() || k >= maxIterations) break;
    }

    Sync(t, n, [&] {
        const uint32_t elapsed = MilliClock() - s.startTime;
        const double mvops = Mvops(g, elapsed, k);
        if (s.breakdown) {
            // partialA still holds the last iteration's r·r slots, so finalResidual is that r·r.
            s.finalResidual = SumSlots(s.partialA, n);
            Log(*this, 0, L"QCG stopped after %d iterations (%.3f MVOPS).", k, mvops);
            Log(*this, 0, L"QCG res e:%.3f m:%.3f r:%.3f", ResidualNorm(s.residual, *this),
                ResidualNorm(s.minResidual, *this), ResidualNorm(s.finalResidual, *this));
        } else {
            Log(*this, 0, L"QCG done in %.2f sec with %d iterations (%.3f MVOPS).", double(elapsed) / 1000.0, k,
                mvops);
            Log(*this, 0, L"QCG res e:%.3f m:%.3f", ResidualNorm(s.residual, *this),
                ResidualNorm(s.minResidual, *this));
        }
        ReportDensityFloor(*this);
    });
}
