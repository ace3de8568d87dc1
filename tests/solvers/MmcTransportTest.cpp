// The MMC transports: conservation in a closed box, the pair step, the end-point
// movements, the edge cases of sources, solids, walls and missing channels, thread
// counts, cancellation and a failed allocation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "core/VfError.h"
#include "platform/FieldMemory.h"
#include "solvers/AdvectionFixture.h"
#include "solvers/MmcMachinery.h"
#include "support/RecordingHost.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

using advtest::Grid;

/// What the advection stage prepares for the transport: outputs and fields 12, 13
/// zero-filled, the colour mask allocated and filled, the active channels.
void PrepareMmc(Grid& g)
{
    g.PrepareStage();  // outputs, active channels (and a carved mask we replace)
    // PrepareStage runs first so that everything after it overrides what it set. The three colour
    // scratch pointers and the mask pointer are cleared so the transport sees only the mask built
    // below, or none when the grid has no colour.
    g.o.colorScratch[0] = g.o.colorScratch[1] = g.o.colorScratch[2] = nullptr;
    g.o.workMaskU16 = nullptr;
    // The cell count is cast to size_t before it is scaled by the element size, so the byte count
    // is computed in the width memset takes.
    std::memset(g.o.fieldData[FIELD_DIVERGENCE], 0, static_cast<size_t>(g.Cells()) * sizeof(float));
    std::memset(g.o.fieldData[FIELD_PRESSURE], 0, static_cast<size_t>(g.Cells()) * sizeof(float));
    // Only the red pointer is tested, yet the loop reads green and blue too. Red therefore stands
    // in for all three colour channels, which must be allocated together.
    if (g.o.fieldData[FIELD_COLOR_R]) {
        g.o.workMaskU16 = static_cast<uint16_t*>(HeapAllocZeroed(static_cast<size_t>(g.Cells()) * 2));
        // A cell is masked in (1) when any of its three channels exceeds 1. For example, R=1, G=0,
        // B=0 gives 0, while R=2 alone gives 1.
        for (int64_t i = 0; i < g.Cells(); ++i)
            g.o.workMaskU16[i] =
                (g.U(FIELD_COLOR_R)[i] > 1 || g.U(FIELD_COLOR_G)[i] > 1 || g.U(FIELD_COLOR_B)[i] > 1) ? 1 : 0;
    }
}

void RunScalar(Grid& g, int threads)
{
    // Run's two lambda arguments are passed straight through to the transport, so a test varies
    // only the thread count.
    g.Run(threads, [&](int t, int n) { g.o.MMCScalarDiffusion(t, n); });
}
void RunVelocity(Grid& g, int threads)
{
    // This is the velocity counterpart of RunScalar, with the same pass-through of Run's
    // arguments.
    g.Run(threads, [&](int t, int n) { g.o.MMCVectorDiffusion(t, n); });
}

/// A closed box: the outer layer walls, a swirl inside.
void SwirlBox(Grid& g, float dt = 1.5f)
{
    g.AllocateScalars();
    g.o.dt = dt;
    // The centre is computed in float, so an odd size gives a half-cell centre; for example, Nx 17
    // gives cx 8.5.
    const float cx = g.Nx() / 2.0f, cy = g.Ny() / 2.0f;
    // Together with the next line this rotates the flow about (cx, cy) at rate 0.35. At (cx + 1,
    // cy) the in-plane velocity is (0, 0.35), and at (cx, cy + 1) it is (-0.35, 0). The 0.1 sin(z)
    // term adds a shear that varies with depth.
    g.Fill(FIELD_VELOCITY_X, [=](float, float y, float z) { return -(y - cy) * 0.35f + 0.1f * std::sin(z); });
    g.Fill(FIELD_VELOCITY_Y, [=](float x, float, float) { return (x - cx) * 0.35f; });
    // Z velocity depends on x + y, so parcels also cross z layers and the trace is fully
    // three-dimensional.
    g.Fill(FIELD_VELOCITY_Z, [=](float x, float y, float) { return 0.4f * std::sin(0.7f * (x + y)); });
    // sin times cos lies in [-1, 1], so smoke starts in [0, 2] and is never negative at the start.
    g.Fill(FIELD_SMOKE, [](float x, float y, float z) { return 1.0f + std::sin(x * 0.6f) * std::cos(y * 0.4f + z); });
    // Temperature is a linear ramp that can go negative; for example, (0, 10) gives -5. The
    // transport is therefore also exercised on a signed channel.
    g.Fill(FIELD_TEMPERATURE, [](float x, float y, float) { return x - 0.5f * y; });
    // Every cell on any of the six faces is set to VOXEL_WALL, replacing whatever flag it had.
    // This closes the box whose interior total the conservation test measures.
    for (int x = 0; x < g.Nx(); ++x)
        for (int y = 0; y < g.Ny(); ++y)
            for (int z = 0; z < g.Nz(); ++z)
                if (x == 0 || y == 0 || z == 0 || x == g.Nx() - 1 || y == g.Ny() - 1 || z == g.Nz() - 1)
                    g.Flags()[g.Index(x, y, z)] = VOXEL_WALL;
}

/// Interior smoke outside solids, summed independently of the transport's own total.
double InteriorSum(Grid& g, FieldId id)
{
    double s = 0.0;
    // The loops skip index 0 and N-1 on every axis, so the wall layer never enters the sum. The
    // sum is kept in double so thousands of float additions do not drift.
    for (int x = 1; x < g.Nx() - 1; ++x)
        for (int y = 1; y < g.Ny() - 1; ++y)
            for (int z = 1; z < g.Nz() - 1; ++z) {
                const int64_t i = g.Index(x, y, z);
                // Any cell carrying a VOXEL_SOLID bit is left out of the total.
                if (!(g.Flags()[i] & VOXEL_SOLID)) s += g.F(id)[i];
            }
    return s;
}

TEST(MmcTransport, ClosedBoxConservesSmokeAndKeepsItNonNegative)
{
    // The same three steps run once with one thread and once with four, on a fresh grid each time.
    for (int threads : {1, 4}) {
        Grid g(18, 16, 14);
        SwirlBox(g);
        // One interior cell starts at exactly 0, a cell already on the non-negativity floor.
        g.F(FIELD_SMOKE)[g.Index(9, 8, 7)] = 0.0f;
        // PrepareMmc is repeated every step because the checks after this loop expect the mask and
        // scratch pointers to be null again after a run.
        for (int step = 0; step < 3; ++step) {
            PrepareMmc(g);
            const double before = InteriorSum(g, FIELD_SMOKE);
            RunScalar(g, threads);
            const double after = InteriorSum(g, FIELD_SMOKE);
            // The tolerance is relative to the total. With 16*14*12 = 2688 interior cells of mean
            // near 1, 1e-5 of it allows a drift of about 0.027.
            EXPECT_NEAR(after, before, 1e-5 * before) << threads << " threads, step " << step;
            // ASSERT leaves the test at the first negative cell and reports its index, rather than
            // flooding the log.
            for (int64_t i = 0; i < g.Cells(); ++i) ASSERT_GE(g.F(FIELD_SMOKE)[i], 0.0f) << i;
            EXPECT_GT(g.o.mmcSweeps, 0);
        }
        // After the last step the two scratch buffers and the mask are expected to have been
        // released.
        EXPECT_EQ(g.o.mmcRemainder, nullptr);
        EXPECT_EQ(g.o.mmcGamma, nullptr);
        EXPECT_EQ(g.o.workMaskU16, nullptr);
    }
}

TEST(MmcTransport, PairStepsConserveContentAndGamma)
{
    // The fixed seed makes the 2000 random rounds the same on every run.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> gammaDist(0.0f, 3.0f), valueDist(-5.0f, 5.0f);
    for (int round = 0; round < 2000; ++round) {
        float gamma[2] = {gammaDist(rng), gammaDist(rng)};
        // Every seventh round forces equal gammas, the case where the values of a must come back
        // exactly unchanged.
        if (round % 7 == 0) gamma[1] = gamma[0];
        // a spans both signs while b is made non-negative with fabs, so both kinds of channel are
        // redistributed in the same step.
        float a[2] = {valueDist(rng), valueDist(rng)}, b[2] = {std::fabs(valueDist(rng)), std::fabs(valueDist(rng))};
        mmc::Moved m;
        // Both arrays are registered in m in order, which raises count to 2.
        m.a[m.count++] = a;
        m.a[m.count++] = b;
        // The sums are captured before the step so the conservation checks compare against the
        // input.
        const float gsum = gamma[0] + gamma[1], asum = a[0] + a[1], bsum = b[0] + b[1];
        const float a0 = a[0], a1 = a[1];
        const bool equal = gamma[0] == gamma[1];
        mmc::PairStep(gamma, m, 0, 1);
        // The bound is four float epsilons scaled by the magnitude. The 1e-30 keeps the bound
        // positive when the sum is exactly zero.
        const auto ulps = [](float x) { return 4.0f * std::numeric_limits<float>::epsilon() * std::fabs(x) + 1e-30f; };
        // denorm_min is added because gamma values near 0 can produce sums in the subnormal range.
        EXPECT_NEAR(gamma[0] + gamma[1], gsum, ulps(gsum) + 4 * std::numeric_limits<float>::denorm_min());
        // The bound uses |a0| + |a1| instead of |asum| because a can cancel. For example, a = {4,
        // -4} sums to 0, yet the rounding error scales with 4.
        EXPECT_NEAR(a[0] + a[1], asum, 4.0f * std::numeric_limits<float>::epsilon() * (std::fabs(a0) + std::fabs(a1)));
        EXPECT_NEAR(b[0] + b[1], bsum, ulps(bsum));
        // After any pair step both gammas must be exactly equal, not just close.
        EXPECT_EQ(gamma[0], gamma[1]);
        if (equal) {
            EXPECT_EQ(a[0], a0);
            EXPECT_EQ(a[1], a1);
        }
    }
    // Two cells without weight: skipped, no NaN.
    float gamma[2] = {0.0f, 0.0f}, a[2] = {1.0f, 2.0f};
    mmc::Moved m;
    // Only one channel is registered here, so count is 1.
    m.a[m.count++] = a;
    mmc::PairStep(gamma, m, 0, 1);
    EXPECT_EQ(a[0], 1.0f);
    EXPECT_EQ(a[1], 2.0f);
}

TEST(MmcTransport, EndPointMovements)
{
    Grid g(10, 10, 10);
    // A trace that leaves through the low x face first ends 0.0001 of the trace short.
    float ex = -2.5f, ey = 5.5f, ez = 6.5f;
    // The trace runs from (5.5, 5.5, 5.5) to (-2.5, 5.5, 6.5), so dx = -8, dy = 0 and dz = 1.
    g.o.MMCClampToDomain(5.5f, 5.5f, 5.5f, &ex, &ey, &ez);
    // Worked: t = 5.5/8 - 0.0001 = 0.6874. That gives ex = 5.5 - 8*0.6874 = 0.0008 and ez = 5.5 +
    // 0.6874 = 6.1874, because the same fraction scales every axis.
    EXPECT_NEAR(ex, 5.5f - 8.0f * (5.5f / 8.0f - 0.0001f), 1e-5f);
    EXPECT_NEAR(ez, 5.5f + 1.0f * (5.5f / 8.0f - 0.0001f), 1e-5f);
    // dy is 0, so y stays exactly at its start.
    EXPECT_EQ(ey, 5.5f);
    EXPECT_GE(ex, 0.0f);
    // Through a corner region: inside on every axis.
    ex = 12.0f, ey = 11.0f, ez = -3.0f;
    // All three axes leave the grid. z falls to 0 at 1.5/4.5 ≈ 0.33 of the trace, earlier than x
    // or y reaches 10, so one shared fraction brings all three inside.
    g.o.MMCClampToDomain(8.5f, 8.5f, 1.5f, &ex, &ey, &ez);
    EXPECT_TRUE(ex >= 0 && ex < 10 && ey >= 0 && ey < 10 && ez >= 0 && ez < 10) << ex << " " << ey << " " << ez;

    // Stepping out: past the face back toward the start plus 0.01 of the trace.
    ex = 7.3f, ey = 5.5f, ez = 5.5f;
    g.o.MMCStepOutOfObstacle(5.5f, 5.5f, 5.5f, &ex, &ey, &ez);
    // Worked: 0.3/1.8 = 0.1667, plus 0.01 gives 0.1767 of the 1.8 trace. So ex = 7.3 - 0.318 =
    // 6.982, just inside cell 6.
    EXPECT_NEAR(ex, 7.3f - (0.3f / 1.8f + 0.01f) * 1.8f, 1e-5f);
    EXPECT_EQ(static_cast<int>(ex), 6);
    // dy is 0, so y is unchanged.
    EXPECT_EQ(ey, 5.5f);
    // Diagonal, the y face comes first on the way back (moving toward lower y).
    ex = 3.9f, ey = 2.2f, ez = 5.5f;
    g.o.MMCStepOutOfObstacle(5.5f, 5.5f, 5.5f, &ex, &ey, &ez);
    // fx = 1 - 0.9 = 0.1 over |dx| 1.6 = 0.0625; fy = 1 - 0.2 = 0.8 over 3.3: x first.
    const float w = 0.1f / 1.6f + 0.01f;
    // Worked: w = 0.0625 + 0.01 = 0.0725. So ex = 3.9 + 0.116 = 4.016, back over the x face into
    // cell 4, and ey = 2.2 + 0.239 = 2.439, with both axes moved by the same fraction.
    EXPECT_NEAR(ex, 3.9f + w * 1.6f, 1e-5f);
    EXPECT_NEAR(ey, 2.2f + w * 3.3f, 1e-5f);
    EXPECT_EQ(static_cast<int>(ex), 4);
}

TEST(MmcTransport, EdgeCasesOfCells)
{
    // Sources keep their input, solids end with 0, a missing channel is not touched.
    {
        // g only holds the inputs. Each thread count below builds a fresh grid h from copies of
        // them, so one run never sees another's output.
        Grid g(14, 12, 12);
        // FIELD_FUEL is not allocated, and the checks below expect it to stay null.
        g.Allocate({FIELD_SMOKE, FIELD_TEMPERATURE, FIELD_OUT_SMOKE, FIELD_OUT_TEMPERATURE, FIELD_OUT_FIRE});
        g.AllocateColor();
        g.UniformVelocity(0.8f, 0.3f, 0.0f);
        g.Fill(FIELD_SMOKE, [](float x, float, float) { return 0.5f + 0.1f * x; });
        g.Fill(FIELD_TEMPERATURE, [](float, float y, float) { return 10.0f + y; });
        // Red is 1000 + 10x, above 1 everywhere, so every cell is masked in through red.
        g.FillU16(FIELD_COLOR_R, [](int x, int, int) { return uint16_t(1000 + 10 * x); });
        const int64_t source = g.Index(5, 5, 5), obstacle = g.Index(8, 6, 6);
        g.Flags()[source] = VOXEL_SOURCE;
        g.Flags()[obstacle] = VOXEL_OBSTACLE;
        // These are read from g before any run. Each h copies g's fields, so they equal h's
        // inputs.
        const float sourceSmoke = g.F(FIELD_SMOKE)[source], sourceTemp = g.F(FIELD_TEMPERATURE)[source];
        const uint16_t sourceRed = g.U(FIELD_COLOR_R)[source];
        for (int threads : {1, 3}) {
            Grid h(14, 12, 12);
            std::memcpy(h.o.fieldData[FIELD_FLAGS], g.o.fieldData[FIELD_FLAGS], g.Cells() * 2);
            h.Allocate({FIELD_SMOKE, FIELD_TEMPERATURE, FIELD_OUT_SMOKE, FIELD_OUT_TEMPERATURE, FIELD_OUT_FIRE});
            h.AllocateColor();
            // The byte counts assume 4-byte float fields here and 2-byte entries for the flags and
            // colour copies.
            for (FieldId id : {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z, FIELD_SMOKE, FIELD_TEMPERATURE})
                std::memcpy(h.o.fieldData[id], g.o.fieldData[id], g.Cells() * 4);
            std::memcpy(h.o.fieldData[FIELD_COLOR_R], g.o.fieldData[FIELD_COLOR_R], g.Cells() * 2);
            PrepareMmc(h);
            // The output fire pointer is kept so the check below can tell it was not swapped for
            // another buffer.
            void* outFire = h.o.fieldData[FIELD_OUT_FIRE];
            RunScalar(h, threads);
            EXPECT_EQ(h.F(FIELD_SMOKE)[source], sourceSmoke) << threads;
            EXPECT_EQ(h.F(FIELD_TEMPERATURE)[source], sourceTemp) << threads;
            EXPECT_EQ(h.U(FIELD_COLOR_R)[source], sourceRed) << threads;
            EXPECT_EQ(h.F(FIELD_SMOKE)[obstacle], 0.0f) << threads;
            EXPECT_EQ(h.F(FIELD_TEMPERATURE)[obstacle], 0.0f) << threads;
            EXPECT_EQ(h.U(FIELD_COLOR_R)[obstacle], 0) << threads;
            // The absent fuel channel must still be null, so the transport did not allocate it.
            EXPECT_EQ(h.o.fieldData[FIELD_FUEL], nullptr);
            EXPECT_EQ(h.o.fieldData[FIELD_OUT_FIRE], outFire) << "not swapped";
            // HasNaN runs first, so a NaN is reported as such before the exact-zero loop.
            EXPECT_FALSE(advtest::HasNaN(h.F(FIELD_OUT_FIRE), h.Cells()));
            for (int64_t i = 0; i < h.Cells(); ++i) ASSERT_EQ(h.F(FIELD_OUT_FIRE)[i], 0.0f);
        }
    }
    // Velocity: an obstacle keeps its velocity exactly, a wall ends with 0, a source
    // with its input.
    for (int threads : {1, 3}) {
        Grid g(14, 12, 12);
        g.Fill(FIELD_VELOCITY_X, [](float, float y, float) { return 0.6f + 0.05f * y; });
        g.Fill(FIELD_VELOCITY_Y, [](float x, float, float) { return -0.3f + 0.02f * x; });
        g.Fill(FIELD_VELOCITY_Z, [](float, float, float z) { return 0.1f * z; });
        // One cell of each kind sits at a separate place in the moving flow.
        const int64_t obstacle = g.Index(6, 6, 6), wall = g.Index(9, 4, 4), source = g.Index(4, 8, 8);
        g.Flags()[obstacle] = VOXEL_OBSTACLE;
        g.Flags()[wall] = VOXEL_WALL;
        g.Flags()[source] = VOXEL_SOURCE;
        float keep[3], feed[3];
        for (int a = 0; a < 3; ++a) {
            // FIELD_VELOCITY_X + a relies on the three velocity ids being consecutive in X, Y, Z
            // order.
            keep[a] = g.F(static_cast<FieldId>(FIELD_VELOCITY_X + a))[obstacle];
            feed[a] = g.F(static_cast<FieldId>(FIELD_VELOCITY_X + a))[source];
        }
        PrepareMmc(g);
        RunVelocity(g, threads);
        for (int a = 0; a < 3; ++a) {
            const float* v = g.F(static_cast<FieldId>(FIELD_VELOCITY_X + a));
            // Exact equality: the obstacle's velocity must come back bit for bit, not merely
            // close.
            EXPECT_EQ(v[obstacle], keep[a]) << threads;
            EXPECT_EQ(v[wall], 0.0f) << threads;
            EXPECT_EQ(v[source], feed[a]) << threads;
        }
    }
}

TEST(MmcTransport, LogLinesAndAQuietGrid)
{
    Grid g(10, 10, 10);
    g.AllocateScalars();
    RecordingHost host;
    // The host receives the log lines that are searched below.
    g.o.host = &host;
    // Only temperature is filled. Smoke gets no values, which is why the loss line below reads
    // zero percent.
    g.Fill(FIELD_TEMPERATURE, [](float x, float, float) { return x; });
    PrepareMmc(g);
    RunScalar(g, 2);
    // No motion: every cell gathers itself with weight 1, one sweep, no smoke at all.
    EXPECT_TRUE(host.HasLog(L"MMC smoke loss = 0.0000 percent"));
    bool found = false;
    // rfind(text, 0) == 0 is a prefix test, so the timing text at the end of the line can vary.
    for (const auto& line : host.Logs())
        found = found || line.text.rfind(L"MMC scalar diffusion done in 1 steps with gamma 1.0000/1.0000 in ", 0) == 0;
    EXPECT_TRUE(found);
    // host is declared after g and so is destroyed before it. Clearing the pointer keeps g from
    // holding it during its own destruction.
    g.o.host = nullptr;
}

/// Colour at most 1 (mask 0) is neither splat nor gathered: with no motion such a
/// cell ends with colour 0, while a masked-in colour comes back unchanged; a solid
/// cell ends with colour 0; a source keeps its colour.
TEST(MmcTransport, ColourFollowsTheMask)
{
    for (int threads : {1, 2}) {
        Grid g(10, 10, 10);
        g.AllocateScalars();
        g.AllocateColor();
        // Red is 1 for x < 5 and 5000 elsewhere.
        g.FillU16(FIELD_COLOR_R, [](int x, int, int) { return uint16_t(x < 5 ? 1 : 5000); });
        // Cells with x < 5 and y < 4 then have red 1 and blue 0, at most 1, and these are the
        // cells expected to end at 0. For example, (7, 2) has red 5000 and is masked in.
        g.FillU16(FIELD_COLOR_B, [](int, int y, int) { return uint16_t(y < 4 ? 0 : y * 300); });
        const int64_t obstacle = g.Index(7, 3, 3), source = g.Index(2, 6, 6);
        g.Flags()[obstacle] = VOXEL_OBSTACLE;
        g.Flags()[source] = VOXEL_SOURCE;
        // Copies are taken before PrepareMmc and the run, so they hold the input colours.
        const std::vector<uint16_t> red = g.CopyU16(FIELD_COLOR_R), blue = g.CopyU16(FIELD_COLOR_B);
        PrepareMmc(g);
        RunScalar(g, threads);
        for (int x = 1; x < 9; ++x)
            for (int y = 1; y < 9; ++y)
                for (int z = 1; z < 9; ++z) {
                    const int64_t i = g.Index(x, y, z);
                    // The obstacle (7, 3, 3) and the source (2, 6, 6) are tested before the region
                    // branches, so their rules override the mask rule.
                    if (i == obstacle) {
                        EXPECT_EQ(g.U(FIELD_COLOR_R)[i], 0);
                        EXPECT_EQ(g.U(FIELD_COLOR_B)[i], 0);
                    } else if (i == source) {
                        EXPECT_EQ(g.U(FIELD_COLOR_R)[i], red[i]);
                        EXPECT_EQ(g.U(FIELD_COLOR_B)[i], blue[i]);
                    } else if (x < 5 && y < 4) {
                        EXPECT_EQ(g.U(FIELD_COLOR_R)[i], 0) << x << " " << y << " " << z;
                    } else {
                        // Masked in: the cell gathers itself with weight 1.
                        EXPECT_NEAR(g.U(FIELD_COLOR_R)[i], red[i], 1) << x << " " << y << " " << z;
                        EXPECT_NEAR(g.U(FIELD_COLOR_B)[i], blue[i], 1) << x << " " << y << " " << z;
                    }
                }
        // The mask built by PrepareMmc is expected to be released by the transport.
        EXPECT_EQ(g.o.workMaskU16, nullptr);
    }
}

/// Wild velocities and strides: both transports end, index nothing outside the grid
/// (the sanitizer build checks) and write no NaN into the scalars.
TEST(MmcTransport, WildVelocitiesAndStridesEndWithoutNaN)
{
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    struct Row {
        float velocity, stride;
    } rows[] = {{nan, 1.0f}, {inf, 1.0f}, {-inf, 1.0f}, {1e30f, 1.0f}, {2.0f, 0.0f}, {2.0f, -1.0f}, {2.0f, nan}};
    for (const Row& r : rows) {
        for (int threads : {1, 3}) {
            RunBounded([&] {
                Grid g(12, 11, 10);
                SwirlBox(g);
                g.o.advectionStride = r.stride;
                // A 3x2 block gets x velocity v on layer z=4 and z velocity -v on layer z=5 just
                // above it.
                for (int x = 4; x < 7; ++x)
                    for (int y = 4; y < 6; ++y) {
                        g.F(FIELD_VELOCITY_X)[g.Index(x, y, 4)] = r.velocity;
                        g.F(FIELD_VELOCITY_Z)[g.Index(x, y, 5)] = -r.velocity;
                    }
                PrepareMmc(g);
                RunScalar(g, threads);
                // The velocity transport runs after the scalar one, on fields the scalar run has
                // already written.
                RunVelocity(g, threads);
                // Only smoke and temperature are checked for NaN; velocity is not.
                for (FieldId id : {FIELD_SMOKE, FIELD_TEMPERATURE})
                    EXPECT_FALSE(advtest::HasNaN(g.F(id), g.Cells()))
                        << r.velocity << " stride " << r.stride << " field " << id << " threads " << threads;
            });
        }
    }
}

/// A swirl with obstacles, sources and colour, for the thread tests.
void BusySetup(Grid& g)
{
    // dt 2.0 instead of SwirlBox's 1.5 gives longer traces.
    SwirlBox(g, 2.0f);
    g.Allocate({FIELD_FUEL, FIELD_OUT_FIRE});
    g.AllocateColor();
    // Fuel is nonzero only where x > 8, as 0.2z.
    g.Fill(FIELD_FUEL, [](float x, float, float z) { return x > 8 ? 0.2f * z : 0.0f; });
    // Red is 30000 + 97x where x > 5 and y < 9, else 0. For example, x=10 gives 30970.
    g.FillU16(FIELD_COLOR_R, [](int x, int y, int) { return uint16_t(x > 5 && y < 9 ? 30000 + 97 * x : 0); });
    // The % 65536 keeps the value within uint16_t. For example, x=5, z=3 gives 655 + 23757 =
    // 24412.
    g.FillU16(FIELD_COLOR_G, [](int x, int, int z) { return uint16_t((x * 131 + z * 7919) % 65536); });
    // Four obstacle cells form a short bar at x=10, z=6, for y from 5 to 8.
    for (int y = 5; y < 9; ++y) g.Flags()[g.Index(10, y, 6)] = VOXEL_OBSTACLE;
    g.Flags()[g.Index(4, 4, 4)] = VOXEL_SOURCE;
    g.Flags()[g.Index(12, 9, 5)] = VOXEL_SOURCE;
}

// Snapshots every allocated field as raw bytes in field-id order, skipping null pointers, so two
// snapshots can be compared byte for byte.
std::vector<std::vector<unsigned char>> AllBytes(Grid& g)
{
    std::vector<std::vector<unsigned char>> bytes;
    for (int id = 0; id < kFieldCount; ++id) {
        if (!g.o.fieldData[id]) continue;
        const auto* p = static_cast<const unsigned char*>(g.o.fieldData[id]);
        // FieldElementSize sizes each copy, so 2-byte and 4-byte fields are both copied whole.
        bytes.emplace_back(p, p + g.Cells() * FieldElementSize(static_cast<FieldId>(id)));
    }
    return bytes;
}

TEST(MmcTransportThread, BitIdenticalForTwoFourAndSevenThreads)
{
    RunBounded([] {
        // Both values of gridMotion are run, each with its own reference.
        for (int moving : {0, 1}) {
            std::vector<std::vector<unsigned char>> reference;
            for (int threads : {2, 4, 7}) {
                Grid g(19, 16, 13);
                BusySetup(g);
                g.o.gridMotion = moving;
                g.o.gridMotionOffset[1] = 0.4f;
                PrepareMmc(g);
                RunScalar(g, threads);
                RunVelocity(g, threads);
                const auto bytes = AllBytes(g);
                // The 2-thread result becomes the reference. The 4- and 7-thread results must
                // match it byte for byte, so any dependence on the split into threads fails the
                // test.
                if (reference.empty())
                    reference = bytes;
                else
                    EXPECT_TRUE(bytes == reference) << threads << " threads, moving " << moving;
            }
        }
    }, std::chrono::seconds(60));
}

TEST(MmcTransportThread, SingleAndThreadedFormsAgreeToRounding)
{
    RunBounded([] {
        // a and b get the same setup in the loop below and differ only in thread count.
        Grid a(17, 15, 12), b(17, 15, 12);
        for (Grid* g : {&a, &b}) {
            SwirlBox(*g);
            for (int y = 5; y < 8; ++y) g->Flags()[g->Index(9, y, 6)] = VOXEL_OBSTACLE;
            g->Flags()[g->Index(4, 4, 4)] = VOXEL_SOURCE;
            PrepareMmc(*g);
        }
        RunScalar(a, 1);
        RunScalar(b, 3);
        RunVelocity(a, 1);
        RunVelocity(b, 3);
        for (FieldId id : {FIELD_SMOKE, FIELD_TEMPERATURE, FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z}) {
            double worst = 0.0;
            for (int64_t i = 0; i < a.Cells(); ++i)
                worst = std::max(worst, std::fabs(double(a.F(id)[i]) - b.F(id)[i]) / (1.0 + std::fabs(a.F(id)[i])));
            EXPECT_LT(worst, 1e-4) << "field " << id;
        }
    }, std::chrono::seconds(60));
}

TEST(MmcTransportThread, CancelAtAnyPlaneLeavesNoNaN)
{
    RunBounded([] {
        std::mt19937 rng(11);
        for (int round = 0; round < 6; ++round) {
            Grid g(16, 14, 12);
            BusySetup(g);
            RecordingHost host;
            g.o.host = &host;
            // The seeded generator picks the cancel point, from 1 to 25, in the same sequence on
            // each run.
            const int cancelAt = std::uniform_int_distribution<int>(1, 25)(rng);
            int calls = 0;
            // On the cancelAt-th call the host is told to stop, which cancels the run partway
            // through.
            host.onContinueRunning = [&] {
                if (++calls == cancelAt) host.keepRunning = false;
            };
            PrepareMmc(g);
            // The thread count cycles through 2, 3 and 4 over the rounds.
            const int threads = 2 + round % 3;
            RunScalar(g, threads);
            // keepRunning, cancelFlag and the call counter are all reset, so the velocity run gets
            // its own cancellation at the same call count.
            host.keepRunning = true;
            g.o.cancelFlag = 0;
            calls = 0;
            RunVelocity(g, threads);
            for (int id = 0; id < kFieldCount; ++id) {
                // Only 4-byte fields are checked for NaN; 2-byte fields are skipped.
                if (!g.o.fieldData[id] || FieldElementSize(static_cast<FieldId>(id)) != 4) continue;
                EXPECT_FALSE(advtest::HasNaN(g.F(static_cast<FieldId>(id)), g.Cells()))
                    << "field " << id << ", cancel at call " << cancelAt;
            }
            EXPECT_EQ(g.o.mmcRemainder, nullptr);
            g.o.host = nullptr;
        }
    }, std::chrono::seconds(60));
}

TEST(MmcTransportThread, FailedAllocationLeavesTheFieldsAndThrows)
{
    RunBounded([] {
        for (int failures : {1, 2}) {
            for (int threads : {1, 4}) {
                Grid g(16, 14, 12);
                BusySetup(g);
                PrepareMmc(g);
                const auto before = AllBytes(g);
                // The pointers are kept so the check below can tell that no field buffer was
                // swapped or replaced.
                std::vector<void*> pointers(g.o.fieldData, g.o.fieldData + kFieldCount);
                SetFieldMemoryFaults({failures, 0, 0});
                EXPECT_THROW(g.o.RunThreaded(threads, [&](int t, int n) { g.o.MMCScalarDiffusion(t, n); }), VfError);
                // cancelFlag is cleared between the two runs, as in the cancel test.
                g.o.cancelFlag = 0;
                // The same fault setting is armed again before the velocity run and cleared after
                // it, so later allocations are unaffected.
                SetFieldMemoryFaults({failures, 0, 0});
                EXPECT_THROW(g.o.RunThreaded(threads, [&](int t, int n) { g.o.MMCVectorDiffusion(t, n); }), VfError);
                SetFieldMemoryFaults({});
                // After both throws, every field must be byte-identical to its state after
                // PrepareMmc.
                EXPECT_TRUE(AllBytes(g) == before) << failures << " " << threads;
                EXPECT_TRUE(std::vector<void*>(g.o.fieldData, g.o.fieldData + kFieldCount) == pointers);
                EXPECT_EQ(g.o.mmcRemainder, nullptr);
                EXPECT_EQ(g.o.mmcGamma, nullptr);
                EXPECT_EQ(g.o.mmcColorWeight, nullptr);
            }
        }
    }, std::chrono::seconds(60));
}

}  // namespace KVR_UNITY_ID
