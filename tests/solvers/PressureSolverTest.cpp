// The pressure solvers against an independent sparse solve, and the projection as a
// whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "PressureSystem.h"
#include "core/SmokeDynamicsMem.h"
#include "support/RecordingHost.h"
#include "support/Watchdog.h"

#include "EigenReference.h"

namespace KVR_UNITY_ID {

using namespace solvertest;

void RunSolver(SmokeDynamicsMem& o, int type, int threads)
{
    // QCG runs only for SOLVER_QCG; any other type value runs CG.
    const int used = o.RunThreaded(threads, [&](int i, int n) {
        if (type == SOLVER_QCG)
            o.QCG(i, n);
        else
            o.CG(i, n);
    });
    // ASSERT here returns only from this helper, not from the calling test, which then goes on to
    // check results.
    ASSERT_EQ(used, threads);
}

#ifdef KVR_HAVE_EIGEN

// name labels failures. tolerance bounds the largest error relative to the largest reference
// value.
struct SolveCase {
    const char* name;
    PressureProblem problem;
    int type;
    double tolerance;
};

TEST(PressureSolver, PlainFormMatchesSparseCholesky)
{
    // QCG cases are held to 1e-4, CG cases to 1e-3.
    const SolveCase cases[] = {
        {"CG 8^3", {{8, 8, 8}, true, true, false, false}, SOLVER_CG, 1e-3},
        {"QCG 8^3", {{8, 8, 8}, true, true, false, false}, SOLVER_QCG, 1e-4},
        {"CG 20x14x17 source", {{20, 14, 17}, true, true, true, false}, SOLVER_CG, 1e-3},
        {"QCG 20x14x17 source", {{20, 14, 17}, true, true, true, false}, SOLVER_QCG, 1e-4},
        {"CG 24^3 all open", {{24, 24, 24}, false, true, false, false}, SOLVER_CG, 1e-3},
        {"QCG 32^3", {{32, 32, 32}, true, true, false, false}, SOLVER_QCG, 1e-4},
    };
    RunBounded(
        [&] {
            for (const SolveCase& c : cases) {
                SmokeDynamicsMem o;
                const Grid g = SetUpPressure(o, c.problem);
                SmoothRhs(o, g);
                // b is taken before the solve, so the reference system uses the input right-hand
                // side.
                const std::vector<float> b = Copy(o, FIELD_DIVERGENCE);
                o.solverQuality = 10;
                o.maxIterations = 3000;
                o.solverType = c.type;
                RunSolver(o, c.type, 3);

                int n = 0;
                // Unknowns gives each cell an index below n, or a negative value for cells outside
                // the system. Cells with id < 0 are skipped both when assembling rhs and when
                // measuring error.
                const std::vector<int> id = Unknowns(o, g, &n);
                std::vector<double> rhs(n), want;
                for (int64_t i = 0; i < g.Cells(); ++i)
                    if (id[i] >= 0) rhs[id[i]] = b[i];
                // ASSERT stops this test if the reference factorisation fails, since want would
                // then be unusable.
                ASSERT_TRUE(SolveLDLT(AssembleOperator(o, g, id), n, rhs, &want)) << c.name;
                const float* x = o.GetField(FIELD_PRESSURE);
                // Worked: err 0.002 against scale 5 gives 4e-4. That passes the CG bound of 1e-3
                // but fails the QCG bound of 1e-4.
                double err = 0.0, scale = 0.0;
                for (int64_t i = 0; i < g.Cells(); ++i) {
                    if (id[i] < 0) continue;
                    err = std::max(err, std::fabs(x[i] - want[id[i]]));
                    scale = std::max(scale, std::fabs(want[id[i]]));
                }
                EXPECT_LT(err / scale, c.tolerance) << c.name << " err " << err << " scale " << scale;
            }
        },
        std::chrono::seconds(120));
}

// The density form divides the operator by the cell's density, so what it solves is
// L x = rho b; it is checked by that residual.
TEST(PressureSolver, DensityFormSolvesTheWeightedSystem)
{
    RunBounded(
        [] {
            for (int type : {SOLVER_CG, SOLVER_QCG}) {
                SmokeDynamicsMem o;
                RecordingHost host;
                o.SetHost(&host);
                const Grid g = SetUpPressure(o, {{16, 12, 14}, true, true, false, false});
                o.AllocateField(FIELD_SMOKE);
                o.AllocateField(FIELD_TEMPERATURE);
                float* smoke = o.GetField(FIELD_SMOKE);
                float* temp = o.GetField(FIELD_TEMPERATURE);
                for (int64_t i = 0; i < g.Cells(); ++i) {
                    // Smoke and temperature both lie in [0, 1]. The moduli 97 and 89 give two
                    // patterns that do not line up with each other.
                    smoke[i] = 0.5f + 0.5f * std::sin(0.3f * float(i % 97));
                    temp[i] = 0.5f + 0.5f * std::cos(0.2f * float(i % 89));
                }
                // These two weights reappear as 0.3 and 0.2 in the residual below and must change
                // together.
                o.smokeDensityWeight = 0.3f;
                o.temperatureDensityWeight = 0.2f;
                o.useDensityWeights = 1;
                SmoothRhs(o, g);
                const std::vector<float> b = Copy(o, FIELD_DIVERGENCE);
                o.solverQuality = 8;
                o.maxIterations = 2000;
                o.solverType = type;
                RunSolver(o, type, 2);

                int n = 0;
                const std::vector<int> id = Unknowns(o, g, &n);
                std::vector<double> x(n), rb(n);
                for (int64_t i = 0; i < g.Cells(); ++i) {
                    if (id[i] < 0) continue;
                    x[id[i]] = o.GetField(FIELD_PRESSURE)[i];
                    // The factor 1 + 0.3 smoke - 0.2 temp lies in [0.8, 1.3]. For example, smoke
                    // 1, temp 0 gives 1.3b, while smoke 0, temp 1 gives 0.8b.
                    rb[id[i]] = (1.0 + smoke[i] * 0.3 - temp[i] * 0.2) * b[i];
                }
                const double rel = RelativeResidual(AssembleOperator(o, g, id), n, x, rb);
                EXPECT_LT(rel, 2e-2) << "type " << type;
                // The factor never drops below 0.8, so no flooring line is expected in the log.
                EXPECT_FALSE(host.HasLog(L"Projection: density floored"));
            }
        },
        std::chrono::seconds(60));
}

#endif  // KVR_HAVE_EIGEN

/// The central-difference divergence the projection removes, summed as |D| over the
/// fluid cells that lie two cells inside the grid.
double Divergence(SmokeDynamicsMem& o, const Grid& g)
{
    const float* u = o.GetField(FIELD_VELOCITY_X);
    const float* v = o.GetField(FIELD_VELOCITY_Y);
    const float* w = o.GetField(FIELD_VELOCITY_Z);
    const uint16_t* f = o.GetFieldU16(FIELD_FLAGS);
    double total = 0.0;
    // Starting at 2 keeps every ±1 neighbour well inside the grid.
    for (int x = 2; x < g.nx - 2; ++x)
        for (int y = 2; y < g.ny - 2; ++y)
            for (int z = 2; z < g.nz - 2; ++z) {
                const int64_t i = g.Index(x, y, z);
                if (f[i] & (VOXEL_SOLID_OR_SOURCE | VOXEL_NEAR_OBSTACLE)) continue;
                // These strides imply a layout with x slowest and z fastest. The central
                // differences are summed without halving.
                const int64_t sx = g.ny * g.nz, sy = g.nz;
                total += std::fabs((u[i + sx] - u[i - sx]) + (v[i + sy] - v[i - sy]) + (w[i + 1] - w[i - 1]));
            }
    return total;
}

TEST(Projection, RemovesMostOfTheDivergenceAndKeepsSolidCells)
{
    RunBounded(
        [] {
            const PressureProblem problems[] = {{{24, 24, 24}, false, false, false, false},
                                                {{24, 24, 24}, true, false, false, false},
                                                {{24, 24, 24}, true, true, true, false}};
            for (const PressureProblem& problem : problems) {
            for (int type : {SOLVER_CG, SOLVER_QCG}) {
                SmokeDynamicsMem o;
                const Grid g = SetUpPressure(o, problem);
                float* vel[3] = {o.GetField(FIELD_VELOCITY_X), o.GetField(FIELD_VELOCITY_Y),
                                 o.GetField(FIELD_VELOCITY_Z)};
                for (int x = 0; x < g.nx; ++x)
                    for (int y = 0; y < g.ny; ++y)
                        for (int z = 0; z < g.nz; ++z) {
                            // u, v and w are the coordinates scaled into [0, 1).
                            const float u = float(x) / g.nx, v = float(y) / g.ny, w = float(z) / g.nz;
                            const int64_t i = g.Index(x, y, z);
                            vel[0][i] = std::sin(3.14159f * u) * std::cos(3.14159f * v) + 0.3f * w;
                            vel[1][i] = std::sin(6.2831f * v) * 0.5f + 0.2f * std::cos(3.14159f * w);
                            vel[2][i] = std::sin(3.14159f * w) * std::sin(3.14159f * u) + 0.1f;
                            // Solid cells stand still, as the obstacle stage leaves them.
                            if (o.GetFieldU16(FIELD_FLAGS)[i] & VOXEL_SOLID) vel[0][i] = vel[1][i] = vel[2][i] = 0.0f;
                        }
                // Copies taken before the projection are the reference for the solid and source
                // cells.
                std::vector<std::vector<float>> before;
                for (FieldId id : {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z})
                    before.push_back(Copy(o, id));
                const double d0 = Divergence(o, g);
                o.solverType = type;
                o.solverQuality = 8;
                o.maxIterations = 500;
                const int used = o.RunThreaded(4, [&](int i, int n) { o.Project(i, n); });
                ASSERT_EQ(used, 4);
                const double d1 = Divergence(o, g);
                // The divergence must drop below a twentieth of its start. For example, d0 = 100
                // requires d1 < 5.
                EXPECT_LT(d1 * 20.0, d0) << "type " << type << " before " << d0 << " after " << d1;
                const uint16_t* f = o.GetFieldU16(FIELD_FLAGS);
                for (int a = 0; a < 3; ++a) {
                    // FieldId(a) for a = 0..2 relies on the three velocity ids being 0, 1 and 2 in
                    // the same order as before.
                    const float* now = o.GetField(FieldId(a));
                    for (int64_t i = 0; i < g.Cells(); ++i) {
                        if (f[i] & VOXEL_SOLID_OR_SOURCE) {
                            // memcmp is bit-exact, so even a sign change of zero counts as a
                            // change.
                            ASSERT_EQ(std::memcmp(&now[i], &before[a][i], 4), 0) << i;
                        }
                    }
                }
            }
            }
        },
        std::chrono::seconds(60));
}

// The preconditioner's wavefront gives every cell the same operands in the same order
// whatever the split into bands.
TEST(PressureSolverThread, SSORIsBitIdenticalForEveryThreadCount)
{
    RunBounded([] {
        SmokeDynamicsMem o;
        const Grid g = SetUpPressure(o, {{13, 11, 12}, true, true, true, false});
        SmoothRhs(o, g);
        // The spare field gets a copy of the divergence and serves as the preconditioner's input.
        std::memcpy(o.GetField(FIELD_PROJECTION_SPARE), o.GetField(FIELD_DIVERGENCE), g.Cells() * 4);
        std::vector<float> first;
        for (int threads : {1, 2, 3, 7, 48}) {
            float* z = o.GetField(FIELD_PRESSURE);
            // The output is refilled with 123 before each run, so leftovers from the previous run
            // cannot make two runs agree.
            std::fill(z, z + g.Cells(), 123.0f);
            const int used = o.RunThreaded(threads, [&](int i, int n) {
                o.PreconditionSSOR(i, n, 1.5f, o.GetField(FIELD_PROJECTION_SPARE), z);
            });
            ASSERT_EQ(used, threads);
            const std::vector<float> now = Copy(o, FIELD_PRESSURE);
            if (first.empty()) {
                first = now;
                // A positive entry rules out an all-zero or all-negative reference that would make
                // the equality checks trivial.
                EXPECT_GT(*std::max_element(first.begin(), first.end()), 0.0f);
            } else {
                EXPECT_EQ(0, std::memcmp(now.data(), first.data(), now.size() * 4)) << threads << " threads";
            }
        }
    });
}

TEST(PressureSolverThread, SolutionsAgreeAcrossThreadCounts)
{
    RunBounded(
        [] {
            for (int type : {SOLVER_CG, SOLVER_QCG}) {
                std::vector<float> first;
                // The 1-thread solution is the reference for 2, 5 and 8 threads.
                for (int threads : {1, 2, 5, 8}) {
                    SmokeDynamicsMem o;
                    const Grid g = SetUpPressure(o, {{18, 16, 14}, true, true, false, false});
                    SmoothRhs(o, g);
                    o.solverQuality = 7;
                    o.solverType = type;
                    RunSolver(o, type, threads);
                    const std::vector<float> x = Copy(o, FIELD_PRESSURE);
                    if (first.empty()) {
                        first = x;
                        continue;
                    }
                    float scale = 0.0f, err = 0.0f;
                    for (size_t i = 0; i < x.size(); ++i) {
                        scale = std::max(scale, std::fabs(first[i]));
                        err = std::max(err, std::fabs(first[i] - x[i]));
                    }
                    // The bound is 1e-4 of the largest reference magnitude, for example 1e-4 when
                    // that magnitude is 1.
                    EXPECT_LT(err, 1e-4f * scale) << "type " << type << " threads " << threads;
                }
            }
        },
        std::chrono::seconds(60));
}

}  // namespace KVR_UNITY_ID
