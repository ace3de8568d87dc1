// Advanced advection: more accurate than the default on a rotation, a limiter that
// adds no new extremes, the trace's edge rules, wild inputs, and results that do not
// depend on the thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "solvers/AdvectTraces.h"
#include "solvers/AdvectionFixture.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

using advtest::Grid;

/// Carves the colour buffers and mask out of fields 12 and 13 on thread 0, as the
/// advection stage does before the colour kernel.
void CarveColor(Grid& g)
{
    // Both fields are zeroed over Cells() floats each. That is room for 2*Cells() uint16 values
    // apiece, so every carved buffer and the mask start at zero.
    std::memset(g.o.fieldData[FIELD_DIVERGENCE], 0, static_cast<size_t>(g.Cells()) * sizeof(float));
    std::memset(g.o.fieldData[FIELD_PRESSURE], 0, static_cast<size_t>(g.Cells()) * sizeof(float));
    uint16_t* a = g.U(FIELD_DIVERGENCE);
    uint16_t* b = g.U(FIELD_PRESSURE);
    // Field 12 is split into two uint16 halves for the first two scratch buffers. Field 13's first
    // half is the third buffer and its second half is the mask.
    g.o.colorScratch[0] = a;
    g.o.colorScratch[1] = a + g.Cells();
    g.o.colorScratch[2] = b;
    g.o.workMaskU16 = b + g.Cells();
    // The mask is 1 where any colour channel exceeds 1, and 0 otherwise.
    for (int64_t i = 0; i < g.Cells(); ++i)
        g.o.workMaskU16[i] =
            (g.U(FIELD_COLOR_R)[i] > 1 || g.U(FIELD_COLOR_G)[i] > 1 || g.U(FIELD_COLOR_B)[i] > 1) ? 1 : 0;
}

/// The advanced advection stage: scalars, colour, textures, and with velocity the
/// three components into 16 to 18, exchanged afterwards.
void RunAdvancedStage(Grid& g, int threads, bool velocity)
{
    // The lambda runs once per thread, with t the thread index and n the thread count, and each
    // kernel gets the same pair.
    g.Run(threads, [&](int t, int n) {
        SmokeDynamicsMem& o = g.o;
        const FieldId pairs[4][2] = {{FIELD_SMOKE, FIELD_OUT_SMOKE},
                                     {FIELD_FUEL, FIELD_OUT_FIRE},
                                     {FIELD_OXYGEN, FIELD_OUT_OXYGEN},
                                     {FIELD_TEMPERATURE, FIELD_OUT_TEMPERATURE}};
        // Kind 1 is used for the scalars, 2 for textures and 0 for velocity. FIELD_DIVERGENCE is
        // passed to every call as the extra buffer.
        for (const auto& p : pairs)
            if (o.fieldData[p[0]]) o.AdvectFieldAdvanced(t, n, 1, p[0], p[1], FIELD_DIVERGENCE);
        if (o.fieldData[FIELD_COLOR_R]) {
            // Carving goes through Sync rather than running on every thread, because it rewrites
            // shared pointers and buffers that AdvectColorAdvanced then reads.
            o.Sync(t, n, [&] { CarveColor(g); });
            o.AdvectColorAdvanced(t, n);
        }
        // Each texture output sits 16 ids after its input. The loop depends on that enum spacing.
        for (int id = FIELD_TEXTURE_X; id <= FIELD_TEXTURE_BZ; ++id)
            if (o.fieldData[id])
                o.AdvectFieldAdvanced(t, n, 2, static_cast<FieldId>(id), static_cast<FieldId>(id + 16),
                                      FIELD_DIVERGENCE);
        if (velocity) {
            for (int a = 0; a < 3; ++a)
                o.AdvectFieldAdvanced(t, n, 0, static_cast<FieldId>(FIELD_VELOCITY_X + a),
                                      static_cast<FieldId>(FIELD_OUT_VELOCITY_X + a), FIELD_DIVERGENCE);
            // All three components are advected before any swap, so none of the three kernels sees
            // an input field that has already been exchanged.
            o.Sync(t, n, [&] {
                for (int a = 0; a < 3; ++a)
                    o.SwapFields(static_cast<FieldId>(FIELD_VELOCITY_X + a), static_cast<FieldId>(FIELD_OUT_VELOCITY_X + a));
            });
        }
    });
}

/// Sum of the absolute differences over the interior cells.
double InteriorL1(Grid& g, const float* a, const std::vector<float>& b)
{
    // The one-cell border on every axis is excluded. b is indexed with the same Index as the
    // grid's own field.
    double s = 0.0;
    for (int x = 1; x < g.Nx() - 1; ++x)
        for (int y = 1; y < g.Ny() - 1; ++y)
            for (int z = 1; z < g.Nz() - 1; ++z) {
                const int64_t i = g.Index(x, y, z);
                s += std::fabs(static_cast<double>(a[i]) - b[i]);
            }
    return s;
}

TEST(AdvectAdvanced, SolidBodyRotationLosesLessThanTheDefault)
{
    // One turn in 150 steps; where the smoke is, |v| dt / h stays below 1.
    const int steps = 150;
    // The angular step is 2 pi / 150, so 150 steps make one full turn around the centre (22, 22).
    const float omega = 2.0f * 3.14159265f / steps;
    double error[2];
    // Pass 0 uses the default kernel and pass 1 the advanced one, each on a freshly built,
    // identical grid.
    for (int advanced = 0; advanced < 2; ++advanced) {
        Grid g(44, 44, 8);
        g.AllocateScalars();
        const float c = 22.0f;
        // The velocity is rigid rotation: v = omega x (r - c), giving (-omega (y - c), omega (x -
        // c)).
        g.Fill(FIELD_VELOCITY_X, [=](float, float y, float) { return -omega * (y - c); });
        g.Fill(FIELD_VELOCITY_Y, [=](float x, float, float) { return omega * (x - c); });
        // The Gaussian blob sits 9 cells right of the centre. Its integral over one z layer is
        // about 8 pi, roughly 25.1.
        g.Fill(FIELD_SMOKE, [=](float x, float y, float) {
            const float r2 = (x - c - 9.0f) * (x - c - 9.0f) + (y - c) * (y - c);
            return std::exp(-r2 / 8.0f);
        });
        const std::vector<float> start = g.Copy(FIELD_SMOKE);
        for (int s = 0; s < steps; ++s) {
            // PrepareStage runs before each step's advection.
            g.PrepareStage();
            if (advanced)
                g.Run(1, [&](int t, int n) {
                    g.o.AdvectFieldAdvanced(t, n, 1, FIELD_SMOKE, FIELD_OUT_SMOKE, FIELD_DIVERGENCE);
                });
            else
                g.Run(1, [&](int t, int n) { g.o.AdvectFieldsDefault(t, n, 0); });
        }
        // After a full turn the exact solution equals the start, so the interior L1 distance
        // measures each method's error.
        error[advanced] = InteriorL1(g, g.F(FIELD_SMOKE), start);
        double mass = 0.0;
        for (int64_t i = 0; i < g.Cells(); ++i) mass += g.F(FIELD_SMOKE)[i];
        // The threshold is half of 6 x 8 pi, about 75.4.
        EXPECT_GT(mass, 0.5 * 6 * 3.14159 * 8.0) << "the blob must survive the turn";  // 6 z layers of about 8 pi
    }
    // The advanced error must be below 80% of the default error.
    EXPECT_LT(error[1], error[0] * 0.8) << "default " << error[0] << ", advanced " << error[1];
}

/// Inputs on a swirl with obstacles: for kind 1 every interior cell stays in the
/// input's range when that range holds 0, and every cell that is not marked
/// VOXEL_TRACE_LIMITED stays in it in any case.
TEST(AdvectAdvanced, LimiterAddsNoNewExtremes)
{
    // With low = -0.5 the input range holds 0, so every interior cell is checked. With low = 1.0
    // it does not, so only unmarked cells are checked.
    for (float low : {-0.5f, 1.0f}) {
        Grid g(20, 18, 14);
        g.AllocateScalars();
        g.o.dt = 1.7f;
        const float cx = 10.0f, cy = 9.0f;
        g.Fill(FIELD_VELOCITY_X, [=](float, float y, float z) { return -(y - cy) * 0.3f + 0.1f * (z - 7.0f); });
        g.Fill(FIELD_VELOCITY_Y, [=](float x, float, float) { return (x - cx) * 0.3f; });
        g.Fill(FIELD_VELOCITY_Z, [=](float x, float y, float) { return 0.4f * std::sin(0.5f * (x + y)); });
        std::mt19937 rng(3);
        // Rough data: steps and noise between low and 2.
        g.Fill(FIELD_TEMPERATURE, [&](float x, float y, float) {
            // Outside the block the value is exactly low. Inside, it is 2 - 0.3 (2 - low) U with U
            // in [0, 1). For low = 1 that gives (1.7, 2], so all values lie in [low, 2].
            const float base = (x > 9 && y < 12) ? 2.0f : low;
            return base - 0.3f * (base - low) * std::uniform_real_distribution<float>(0.0f, 1.0f)(rng);
        });
        // An obstacle column at x=12, y 4 to 7, z=7, plus one source cell, makes traces stop.
        for (int y = 4; y < 8; ++y) g.Flags()[g.Index(12, y, 7)] = VOXEL_OBSTACLE;
        g.Flags()[g.Index(6, 6, 6)] = VOXEL_SOURCE;
        const std::vector<float> input = g.Copy(FIELD_TEMPERATURE);
        // lo and hi are taken over the whole grid, border included, as the bounds no output may
        // pass.
        const float lo = *std::min_element(input.begin(), input.end());
        const float hi = *std::max_element(input.begin(), input.end());
        g.PrepareStage();
        // The kernel runs on two threads.
        g.Run(2, [&](int t, int n) {
            g.o.AdvectFieldAdvanced(t, n, 1, FIELD_TEMPERATURE, FIELD_OUT_TEMPERATURE, FIELD_DIVERGENCE);
        });
        int limited = 0;
        for (int x = 1; x < g.Nx() - 1; ++x)
            for (int y = 1; y < g.Ny() - 1; ++y)
                for (int z = 1; z < g.Nz() - 1; ++z) {
                    const int64_t i = g.Index(x, y, z);
                    const float v = g.F(FIELD_TEMPERATURE)[i];
                    const bool marked = (g.Flags()[i] & VOXEL_TRACE_LIMITED) != 0;
                    limited += marked;
                    if (low < 0.0f || !marked) {
                        ASSERT_GE(v, lo) << x << " " << y << " " << z;
                        ASSERT_LE(v, hi) << x << " " << y << " " << z;
                    }
                }
        // At least one marked cell is required, so the low = 1 pass really tests the marked
        // exemption.
        EXPECT_GT(limited, 0);
    }
}

/// Smoke and temperature with the same data: where the corrected value falls below 0,
/// smoke stores 0 while temperature keeps the negative value (when the limiter lets
/// it) or falls back to the forward value.
TEST(AdvectAdvanced, CorrectedSmokeBelowZeroIsZeroButTemperatureIsNot)
{
    Grid g(22, 12, 10);
    g.AllocateScalars();
    g.o.dt = 1.0f;
    g.UniformVelocity(0.6f, 0.25f, 0.0f);
    // Inside the block the value is 1. Elsewhere it is -0.02 x: 0 at x=0 and more negative further
    // along x.
    const auto profile = [](float x, float y, float) { return (x > 8 && x < 13 && y > 3 && y < 8) ? 1.0f : -0.02f * x; };
    g.Fill(FIELD_SMOKE, profile);
    g.Fill(FIELD_TEMPERATURE, profile);
    g.PrepareStage();
    std::vector<float> forward;
    g.Run(1, [&](int t, int n) {
        g.o.AdvectFieldAdvanced(t, n, 1, FIELD_SMOKE, FIELD_OUT_SMOKE, FIELD_DIVERGENCE);
        // The smoke call leaves its forward result in FIELD_DIVERGENCE. It is copied here because
        // the temperature call overwrites that buffer.
        g.o.Sync(t, n, [&] { forward = g.Copy(FIELD_DIVERGENCE); });
        g.o.AdvectFieldAdvanced(t, n, 1, FIELD_TEMPERATURE, FIELD_OUT_TEMPERATURE, FIELD_DIVERGENCE);
    });
    // Both fields start from the same data, so their forward results must be identical.
    EXPECT_EQ(g.Copy(FIELD_DIVERGENCE), forward) << "both fields have the same forward result";
    int clampedToZero = 0, negativeTemperature = 0;
    for (int x = 1; x < g.Nx() - 1; ++x)
        for (int y = 1; y < g.Ny() - 1; ++y)
            for (int z = 1; z < g.Nz() - 1; ++z) {
                const int64_t i = g.Index(x, y, z);
                const float smoke = g.F(FIELD_SMOKE)[i], temp = g.F(FIELD_TEMPERATURE)[i];
                // A negative temperature that differs from the forward value is a corrected value
                // the limiter kept. Smoke at the same cell must be 0 or the forward value.
                if (temp < 0.0f && temp != forward[i]) {
                    ++negativeTemperature;
                    EXPECT_TRUE(smoke == 0.0f || smoke == forward[i]) << x << " " << y << " " << z;
                    clampedToZero += smoke == 0.0f;
                } else if (smoke != temp) {
                    // The temperature's negative correction left the range, the smoke's 0 did not.
                    EXPECT_EQ(smoke, 0.0f) << x << " " << y << " " << z;
                    EXPECT_EQ(temp, forward[i]);
                    ++clampedToZero;
                }
            }
    // Both branches must occur at least once, or the checks above prove nothing.
    EXPECT_GT(clampedToZero, 0);
    EXPECT_GT(negativeTemperature, 0);
}

TEST(AdvectAdvanced, EdgeCasesOfTheTraces)
{
    // A trace that leaves the grid: marked, and its forward value is scaled by the
    // share of the segment inside the grid; the colour is not faded.
    {
        Grid g(12, 12, 12);
        g.AllocateScalars();
        g.AllocateColor();
        // At 3 cells per unit along x, the trace of cell x=1 leaves through the lower x face.
        g.UniformVelocity(3.0f, 0.0f, 0.0f);
        g.Fill(FIELD_SMOKE, [](float, float, float) { return 1.0f; });
        g.FillU16(FIELD_COLOR_R, [](int, int, int) { return uint16_t{1000}; });
        g.PrepareStage();
        RunAdvancedStage(g, 1, false);
        const int64_t edge = g.Index(1, 6, 6);
        // One voxel per sub-step: 1.5, 0.5, -0.5 leaves; the segment is 2 long.
        const float share = 1.5f / 2.0001f;
        EXPECT_TRUE(g.Flags()[edge] & VOXEL_TRACE_LIMITED);
        EXPECT_NEAR(g.F(FIELD_SMOKE)[edge], share, 1e-6f);
        // The colour gains one step, from 1000 to 1001, instead of being scaled down by the share.
        EXPECT_EQ(g.U(FIELD_COLOR_R)[edge], 1001);
        EXPECT_FALSE(g.Flags()[g.Index(6, 6, 6)] & VOXEL_TRACE_LIMITED);
        // A free interior cell of the uniform field stays 1 and is not marked.
        EXPECT_NEAR(g.F(FIELD_SMOKE)[g.Index(6, 6, 6)], 1.0f, 1e-6f);
    }
    // Texture component 2 walks through obstacles and sources; 0 and 1 stop there.
    // Obstacle and wall cells keep their values through both passes.
    {
        Grid g(14, 10, 10);
        g.AllocateTextures();
        g.UniformVelocity(2.0f, 0.0f, 0.0f);
        for (int id = FIELD_TEXTURE_X; id <= FIELD_TEXTURE_Z; ++id)
            g.Fill(static_cast<FieldId>(id), [](float x, float, float) { return x; });
        const int64_t obstacle = g.Index(6, 5, 5), wall = g.Index(6, 3, 3);
        g.Flags()[obstacle] = VOXEL_OBSTACLE;
        g.Flags()[wall] = VOXEL_WALL;
        g.Flags()[g.Index(6, 7, 7)] = VOXEL_SOURCE;
        std::vector<float> out0(g.Cells()), out2(g.Cells());
        g.Run(1, [&](int t, int n) {
            // Component 0 traces texture X and component 2 traces texture Z, both over a time of
            // 1.0.
            AdvectTraceTexture(&g.o, t, n, 0, 1.0f, g.F(FIELD_TEXTURE_X), out0.data());
            AdvectTraceTexture(&g.o, t, n, 2, 1.0f, g.F(FIELD_TEXTURE_Z), out2.data());
        });
        const int64_t behindObstacle = g.Index(7, 5, 5), behindSource = g.Index(7, 7, 7);
        // From cell 7 (centre 7.5) the trace moves 2 cells straight through the obstacle, reaching
        // 5.5.
        EXPECT_NEAR(out2[behindObstacle], 5.5f, 1e-5f);
        EXPECT_NEAR(out2[behindSource], 5.5f, 1e-5f);
        // Component 0 stops in the obstacle at cell 6 and samples just behind it, in [7, 7.5).
        EXPECT_GE(out0[behindObstacle], 7.0f);  // stopped and pulled back out of it
        EXPECT_LT(out0[behindObstacle], 7.5f);
        EXPECT_NEAR(out0[behindSource], 6.5f, 1e-5f);  // stopped in the source
        EXPECT_TRUE(g.Flags()[behindObstacle] & VOXEL_TRACE_LIMITED);
        // The obstacle cell keeps its own value, 6.5.
        EXPECT_EQ(out0[obstacle], 6.5f);
        g.PrepareStage();
        RunAdvancedStage(g, 1, true);
        EXPECT_EQ(g.F(FIELD_TEXTURE_Y)[obstacle], 6.5f);
        EXPECT_EQ(g.F(FIELD_TEXTURE_Y)[wall], 6.5f);
        // The velocity in the obstacle stays at its uniform 2.
        EXPECT_EQ(g.F(FIELD_VELOCITY_X)[obstacle], 2.0f);
    }
    // Texture from position under grid motion: the forward trace of a cell whose
    // shifted centre lies at or beyond the edge takes its position through simToWorld
    // and is marked.
    {
        const float h = 0.5f;
        // The trailing numbers are an offset in cells. The expected texture below adds 4 to the x
        // index.
        Grid g(12, 12, 12, h, 4, 0, 0);
        g.AllocateTextures();
        g.PositionTextures();
        g.o.gridMotion = 1;
        g.o.gridMotionOffset[1] = -1.0f;  // y + 1: cells with y >= 10 start at the upper edge
        // The axes are the identity and the translation is (-3, 0, 7). For cell (3,10,4) the x
        // texture is (4 + 3) x 0.5 - 3 = 0.5.
        g.o.simToWorld = SDMatrix3({1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-3, 0, 7});
        g.PrepareStage();
        std::vector<float> out(g.Cells());
        g.Run(1, [&](int t, int n) { AdvectTraceTexture(&g.o, t, n, 0, 1.0f, g.F(FIELD_TEXTURE_X), out.data()); });
        const int64_t edge = g.Index(3, 10, 4);
        EXPECT_FLOAT_EQ(out[edge], (4 + 3) * h - 3.0f);
        EXPECT_TRUE(g.Flags()[edge] & VOXEL_TRACE_LIMITED);
        // A cell well inside the grid keeps its normal trace and is not marked.
        EXPECT_FALSE(g.Flags()[g.Index(3, 5, 4)] & VOXEL_TRACE_LIMITED);
    }
}

TEST(AdvectAdvanced, WildVelocitiesEndWithoutNaN)
{
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // Four wild values times two grid-motion settings give eight runs.
    for (float wild : {nan, inf, -inf, 1e30f}) {
        for (int moving : {0, 1}) {
            RunBounded([&] {
                Grid g(12, 11, 10);
                g.AllocateScalars();
                g.AllocateTextures();
                g.AllocateColor();
                g.o.dt = 3.0f;
                g.o.gridMotion = moving;
                g.o.gridMotionOffset[0] = 0.5f;
                g.Fill(FIELD_VELOCITY_X, [](float, float y, float) { return 0.7f * (y - 5.5f); });
                g.Fill(FIELD_VELOCITY_Y, [](float x, float, float) { return -0.7f * (x - 6.0f); });
                for (int x = 4; x < 8; ++x)
                    for (int y = 4; y < 7; ++y) {
                        // Velocity X at z=4 and velocity Z at z=5 get opposite wild values over a
                        // 4x3 block.
                        g.F(FIELD_VELOCITY_X)[g.Index(x, y, 4)] = wild;
                        g.F(FIELD_VELOCITY_Z)[g.Index(x, y, 5)] = -wild;
                    }
                g.Fill(FIELD_SMOKE, [](float x, float, float z) { return x * z; });
                g.Fill(FIELD_TEMPERATURE, [](float, float y, float) { return y; });
                g.FillU16(FIELD_COLOR_B, [](int x, int, int) { return uint16_t(x * 1000); });
                g.PositionTextures();
                g.PrepareStage();
                RunAdvancedStage(g, 3, false);
                // Only the scalars and textures are checked for NaN. The velocity fields
                // themselves hold the wild inputs.
                for (FieldId id : {FIELD_SMOKE, FIELD_TEMPERATURE, FIELD_FUEL, FIELD_OXYGEN, FIELD_TEXTURE_X,
                                   FIELD_TEXTURE_Y, FIELD_TEXTURE_Z, FIELD_TEXTURE_BX, FIELD_TEXTURE_BY, FIELD_TEXTURE_BZ})
                    EXPECT_FALSE(advtest::HasNaN(g.F(id), g.Cells())) << wild << " moving " << moving << " field " << id;
            });
        }
    }
}

TEST(AdvectAdvancedThread, ResultsAreBitIdenticalForOneThreeAndEightThreads)
{
    RunBounded([] {
        for (int moving : {0, 1}) {
            // The one-thread run of each motion setting becomes the reference for the 3- and
            // 8-thread runs.
            std::vector<std::vector<unsigned char>> reference;
            for (int threads : {1, 3, 8}) {
                Grid g(19, 17, 13);
                g.AllocateScalars();
                g.AllocateTextures();
                g.AllocateColor();
                g.o.dt = 2.5f;
                g.o.cubicInterpolation = 1;
                g.o.gridMotion = moving;
                g.o.gridMotionOffset[0] = 0.6f;
                g.o.simToWorld = SDMatrix3::Identity;
                g.Fill(FIELD_VELOCITY_X, [](float, float y, float z) { return -(y - 8.5f) * 0.4f + 0.05f * z; });
                g.Fill(FIELD_VELOCITY_Y, [](float x, float, float) { return (x - 9.5f) * 0.4f; });
                g.Fill(FIELD_VELOCITY_Z, [](float x, float y, float) { return 0.3f * std::sin(x + y); });
                g.Fill(FIELD_SMOKE, [](float x, float y, float z) { return std::fmax(0.0f, std::sin(x * 0.5f) * std::cos(y * 0.3f + z)); });
                g.Fill(FIELD_TEMPERATURE, [](float x, float y, float z) { return x - y + 0.5f * z; });
                g.Fill(FIELD_FUEL, [](float x, float, float z) { return x > 8 ? 0.5f * z : -0.25f; });
                g.FillU16(FIELD_COLOR_R, [](int x, int y, int) { return uint16_t(x > 5 && y < 9 ? 30000 + 97 * x : 0); });
                g.PositionTextures();
                for (int y = 6; y < 9; ++y) g.Flags()[g.Index(10, y, 5)] = VOXEL_OBSTACLE;
                g.Flags()[g.Index(4, 4, 4)] = VOXEL_SOURCE;
                g.PrepareStage();
                RunAdvancedStage(g, threads, true);
                std::vector<std::vector<unsigned char>> bytes;
                // Every allocated field is compared, scratch fields 12 and 13 included, and the
                // velocities after their swap.
                for (int id = 0; id < kFieldCount; ++id) {
                    if (!g.o.fieldData[id]) continue;
                    const auto* p = static_cast<const unsigned char*>(g.o.fieldData[id]);
                    // The byte length comes from FieldElementSize, so uint16 colour fields are
                    // copied at their own size.
                    bytes.emplace_back(p, p + g.Cells() * FieldElementSize(static_cast<FieldId>(id)));
                }
                if (reference.empty())
                    reference = bytes;
                else
                    EXPECT_TRUE(bytes == reference) << threads << " threads, moving " << moving;
            }
        }
    });
}

}  // namespace KVR_UNITY_ID
