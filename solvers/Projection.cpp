// Pressure projection: the right-hand side from the velocity divergence, the pressure
// solve, the open-face boundaries and the gradient subtraction.
#include "solvers/SolverCommon.h"

using namespace solvers;

// Applies the unweighted stencil at one cell, building the grid view on each call.
float SmokeDynamicsMem::ApplyPoissonOperator(const float* values, uint64_t cell)
{
    const StencilGrid g(*this);
    return PlainOperator(g, values, int64_t(cell));
}

// Uses FromSettings because no solve has taken the density terms; the floor in Density::At still
// applies and marks densityFloorHit.
float SmokeDynamicsMem::ApplyPoissonOperatorDensity(const float* values, uint64_t cell)
{
    const StencilGrid g(*this);
    const Density rho = Density::FromSettings(*this);
    return PlainOperator(g, values, int64_t(cell)) / rho.At(int64_t(cell));
}

// Writes b = p - 0.5·div u for the interior cells of the thread's planes, using central
// differences along each axis. Example: u[i+sx] = 1, u[i-sx] = 0, the other differences 0 and p =
// 0 give d = 1 and b = -0.5.
void SmokeDynamicsMem::ComputeDivergence(int threadIndex, int threadCount)
{
    const StencilGrid g(*this);
    const float* u = GetField(FIELD_VELOCITY_X);
    const float* v = GetField(FIELD_VELOCITY_Y);
    const float* w = GetField(FIELD_VELOCITY_Z);
    const float* p = GetField(FIELD_PRESSURE);
    float* b = GetField(FIELD_DIVERGENCE);
    if (u && v && w && p && b && g.flags) {
        ForPlanes(*this, g, threadIndex, threadCount, [&](int x) {
            for (int y = 1; y < g.ny - 1; ++y) {
                const int64_t row = g.Index(x, y, 0);
                for (int64_t i = row + 1; i < row + g.nz - 1; ++i) {
                    const uint16_t f = g.flags[i];
                    if (f & VOXEL_SOLID) {
                        // Solid cells get b = 0 and take no part in the divergence.
                        b[i] = 0.0f;
                        continue;
                    }
                    float d;
                    if (f & VOXEL_SOURCE) {
                        // A source next to an obstacle pushes against it with its own velocity.
                        auto at = [&](const float* c, int64_t j) {
                            return (g.flags[j] & VOXEL_OBSTACLE) ? c[i] : c[j];
                        };
                        d = (at(u, i + g.sx) - at(u, i - g.sx)) + (at(v, i + g.sy) - at(v, i - g.sy)) +
                            (at(w, i + 1) - at(w, i - 1));
                    } else {
                        d = (u[i + g.sx] - u[i - g.sx]) + (v[i + g.sy] - v[i - g.sy]) + (w[i + 1] - w[i - 1]);
                    }
                    b[i] = p[i] - 0.5f * d;
                }
            }
        });
    }
    // This barrier runs even when a field is missing, so every thread passes it and the team stays
    // in step.
    Sync(threadIndex, threadCount);
}

// Lowers each velocity component by 0.5·(p[i+s] - p[i-s]), divided by the density in the weighted
// form; solid and source cells keep their velocity. Example: p[i+s] = 2 and p[i-s] = 0 lower the
// component by 1.
void SmokeDynamicsMem::SubtractPressureGradient(int threadIndex, int threadCount)
{
    const StencilGrid g(*this);
    float* vel[3] = {GetField(FIELD_VELOCITY_X), GetField(FIELD_VELOCITY_Y), GetField(FIELD_VELOCITY_Z)};
    const float* p = GetField(FIELD_PRESSURE);
    // Returns with no barrier; the Sync that follows in Project keeps the team in step.
    if (!vel[0] || !vel[1] || !vel[2] || !p || !g.flags) return;
    const Density rho(*this);
    const bool weighted = solverRun.useDensity != 0;
    const int64_t steps[3] = {g.sx, g.sy, 1};
    ForPlanes(*this, g, threadIndex, threadCount, [&](int x) {
        for (int y = 1; y < g.ny - 1; ++y) {
            const int64_t row = g.Index(x, y, 0);
            for (int64_t i = row + 1; i < row + g.nz - 1; ++i) {
                const uint16_t f = g.flags[i];
                if (f & VOXEL_SOLID_OR_SOURCE) continue;
                const float m = weighted ? 0.5f / rho.At(i) : 0.5f;
                const bool near = (f & VOXEL_NEAR_OBSTACLE) != 0;
                for (int a = 0; a < 3; ++a) {
                    const int64_t s = steps[a];
                    float hi = p[i + s], lo = p[i - s];
                    // A closed neighbour (solid, source or wall, as in the operator) has
                    // no pressure of its own: the cell's stands in for it. Wall cells keep
                    // the cleared pressure 0, which would otherwise pull fluid into walls.
                    if (near) {
                        if (g.flags[i + s] & VOXEL_SOLID_OR_SOURCE) hi = p[i];
                        if (g.flags[i - s] & VOXEL_SOLID_OR_SOURCE) lo = p[i];
                    }
                    vel[a][i] -= m * (hi - lo);
                }
            }
        }
    });
}

void SmokeDynamicsMem::Project(int threadIndex, int threadCount)
{
    const int t = threadIndex, n = threadCount;
    Sync(t, n, [&] {
        TakeSolverSettings(*this);
        solverRun.skip = !HaveFields(*this, {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z, FIELD_DIVERGENCE,
                                             FIELD_PRESSURE, FIELD_FLAGS, FIELD_PROJECTION_SPARE,
                                             FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z});
    });
    // skip was set in the serial section, so all threads return together.
    if (solverRun.skip) return;
    const int32_t type = solverRun.solverType;

    ComputeDivergence(t, n);
    Sync(t, n, [&] { CheckCancel(0, n); });
    if (TeamCancelled()) return;

    if (type == SOLVER_QCG) {
        QCG(t, n);
        // This barrier joins the team after QCG, including after an early return that skips QCG's
        // closing barrier, before the cancel check.
        Sync(t, n);
    } else {
        CG(t, n);
    }

    Sync(t, n, [&] { CheckCancel(0, n); });
    if (TeamCancelled()) return;
    // Pressure walls are set before the barrier, because the gradient reads p across planes owned
    // by other threads.
    ApplyWallBoundary(t, n, GetField(FIELD_PRESSURE), BOUNDARY_DAMPED, 1, 0);
    Sync(t, n);
    SubtractPressureGradient(t, n);
    Sync(t, n);
    // The velocity walls run only after every thread has finished its gradient updates.
    for (FieldId id : {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z})
        ApplyWallBoundary(t, n, GetField(id), BOUNDARY_DAMPED, 1, 0);
    // Thread 0 logs the density floor at most once per object.
    Sync(t, n, [&] { ReportDensityFloor(*this); });
    Sync(t, n);
}
