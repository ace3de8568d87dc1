// Default advection: exact translation, the trace's edge rules (clipping, obstacles,
// sources, sub-steps, the spline-follow term, texture from position), wild velocities
// and strides, and results that do not depend on the thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "solvers/AdvectionFixture.h"
#include "support/RecordingHost.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

using advtest::Grid;

void RunFields(Grid& g, int threads = 1)
{
    g.Run(threads, [&](int t, int n) { g.o.AdvectFieldsDefault(t, n, 0); });
}
void RunVelocity(Grid& g, int threads = 1)
{
    g.Run(threads, [&](int t, int n) { g.o.AdvectVelocityDefault(t, n); });
}

float Random01(std::mt19937& rng) { return std::uniform_real_distribution<float>(0.0f, 1.0f)(rng); }

TEST(AdvectDefault, UniformTranslationByWholeCellsIsExactAwayFromTheFaces)
{
    const int shift[3] = {2, 1, -1};
    const float h = 0.5f, dt = 0.25f;
    Grid g(20, 18, 16, h);
    g.AllocateScalars();
    g.AllocateTextures();
    g.o.dt = dt;
    g.UniformVelocity(shift[0] * h / dt, shift[1] * h / dt, shift[2] * h / dt);
    std::mt19937 rng(7);
    for (FieldId id : {FIELD_SMOKE, FIELD_TEMPERATURE, FIELD_FUEL, FIELD_OXYGEN})
        g.Fill(id, [&](float, float, float) { return Random01(rng) - 0.25f; });
    g.PositionTextures();
    g.PrepareStage();
    const std::vector<float> smoke = g.Copy(FIELD_SMOKE), temp = g.Copy(FIELD_TEMPERATURE),
                             fuel = g.Copy(FIELD_FUEL), oxy = g.Copy(FIELD_OXYGEN);
    const std::vector<float> vx = g.Copy(FIELD_VELOCITY_X);

    RunFields(g);
    RunVelocity(g);

    const int margin = 2 + 2;  // largest shift + 2
    int checked = 0;
    for (int x = margin; x < g.Nx() - margin; ++x)
        for (int y = margin; y < g.Ny() - margin; ++y)
            for (int z = margin; z < g.Nz() - margin; ++z) {
                const int64_t i = g.Index(x, y, z), from = g.Index(x - shift[0], y - shift[1], z - shift[2]);
                ASSERT_NEAR(g.F(FIELD_SMOKE)[i], smoke[from], 1e-5f) << x << " " << y << " " << z;
                ASSERT_NEAR(g.F(FIELD_TEMPERATURE)[i], temp[from], 1e-5f);
                ASSERT_NEAR(g.F(FIELD_FUEL)[i], fuel[from], 1e-5f);
                ASSERT_NEAR(g.F(FIELD_OXYGEN)[i], oxy[from], 1e-5f);
                ASSERT_NEAR(g.F(FIELD_TEXTURE_X)[i], x + 0.5f - shift[0], 1e-5f);
                ASSERT_NEAR(g.F(FIELD_TEXTURE_Y)[i], y + 0.5f - shift[1], 1e-5f);
                ASSERT_NEAR(g.F(FIELD_TEXTURE_BZ)[i], 100.0f + z + 0.5f - shift[2], 1e-4f);
                ASSERT_NEAR(g.F(FIELD_VELOCITY_X)[i], vx[i], 1e-5f);
                ++checked;
            }
    EXPECT_GT(checked, 500);

    // Edge cells, each a row of its own: their traces leave through the lower x face.
    // An independent walk of one voxel per sub-step along the uniform velocity gives
    // the end; the value is the smoke sampled at the clipped point times the share of
    // the segment inside the grid.
    const double len = std::sqrt(6.0);
    const double u[3] = {-shift[0] / len, -shift[1] / len, -shift[2] / len};
    for (int x = 1; x <= 2; ++x) {
        const int y = 8, z = 8;
        const double c[3] = {x + 0.5, y + 0.5, z + 0.5};
        double p[3] = {c[0], c[1], c[2]};
        for (int step = 0; step < 3 && p[0] >= 0.0; ++step)
            for (int a = 0; a < 3; ++a) p[a] += std::min(1.0, len - step) * u[a];
        if (x == 2) {
            // Ends on the centre of a border cell: still the exact translation.
            EXPECT_NEAR(g.F(FIELD_SMOKE)[g.Index(x, y, z)], smoke[g.Index(x - shift[0], y - shift[1], z - shift[2])],
                        1e-5f);
            continue;
        }
        ASSERT_LT(p[0], 0.0) << "the walk must leave the grid for this row";
        const double d[3] = {p[0] - c[0], p[1] - c[1], p[2] - c[2]};
        const double f = c[0] / (std::fabs(d[0]) + 0.0001);  // the x face comes first
        double q[3];
        for (int a = 0; a < 3; ++a) q[a] = c[a] + d[a] * (f - 0.0001);
        // Trilinear weights between the cell centres (x: cell 0 alone).
        const int j0 = static_cast<int>(std::floor(q[1] - 0.5)), k0 = static_cast<int>(std::floor(q[2] - 0.5));
        const double ty = q[1] - 0.5 - j0, tz = q[2] - 0.5 - k0;
        const auto at = [&](int j, int k) { return static_cast<double>(smoke[g.Index(0, j, k)]); };
        const double sampled = (1 - ty) * ((1 - tz) * at(j0, k0) + tz * at(j0, k0 + 1)) +
                               ty * ((1 - tz) * at(j0 + 1, k0) + tz * at(j0 + 1, k0 + 1));
        EXPECT_NEAR(g.F(FIELD_SMOKE)[g.Index(x, y, z)], sampled * f, 1e-5) << "edge cell x=" << x;
    }
}

/// One row of the edge cases: a setup, the cell looked at and what it must hold.
TEST(AdvectDefault, EdgeCasesOfTheTrace)
{
    // A segment clipped at half its length: half the smoke, the full colour.
    {
        Grid g(12, 12, 12);
        g.AllocateScalars();
        g.AllocateColor();
        g.o.advectionStride = 3.0f;  // one sub-step of three cells
        g.o.dt = 1.0f;
        g.UniformVelocity(3.0f, 0.0f, 0.0f);
        g.Fill(FIELD_SMOKE, [](float, float, float) { return 1.0f; });
        g.FillU16(FIELD_COLOR_R, [](int, int, int) { return uint16_t{1000}; });
        g.FillU16(FIELD_COLOR_G, [](int, int, int) { return uint16_t{2000}; });
        g.FillU16(FIELD_COLOR_B, [](int, int, int) { return uint16_t{3000}; });
        g.PrepareStage();
        RunFields(g);
        const int64_t i = g.Index(1, 6, 6);
        EXPECT_NEAR(g.F(FIELD_SMOKE)[i], 1.5f / 3.0001f, 1e-6f);
        EXPECT_EQ(g.U(FIELD_COLOR_R)[i], 1001);  // the masked blend's gain, not faded
        EXPECT_EQ(g.U(FIELD_COLOR_G)[i], 2002);
        EXPECT_EQ(g.U(FIELD_COLOR_B)[i], 3003);
        EXPECT_NEAR(g.F(FIELD_SMOKE)[g.Index(6, 6, 6)], 1.0f, 1e-6f);  // a free interior cell
    }
    // An obstacle keeps its scalars and colour, but its texture is traced again; a
    // source is not traced and samples at its own centre.
    {
        Grid g(12, 12, 12);
        g.AllocateScalars();
        g.AllocateTextures();
        g.AllocateColor();
        g.UniformVelocity(1.0f, 0.0f, 0.0f);
        g.Fill(FIELD_SMOKE, [](float x, float, float) { return x; });
        g.FillU16(FIELD_COLOR_R, [](int x, int, int) { return uint16_t(100 * x + 50); });
        g.PositionTextures();
        const int64_t obstacle = g.Index(6, 6, 6), source = g.Index(6, 3, 3);
        g.Flags()[obstacle] = VOXEL_OBSTACLE;
        g.Flags()[source] = VOXEL_SOURCE;
        g.PrepareStage();
        RunFields(g);
        EXPECT_EQ(g.F(FIELD_SMOKE)[obstacle], 6.5f);
        EXPECT_EQ(g.U(FIELD_COLOR_R)[obstacle], 650);
        EXPECT_NEAR(g.F(FIELD_TEXTURE_X)[obstacle], 5.5f, 1e-5f);
        EXPECT_NEAR(g.F(FIELD_SMOKE)[source], 6.5f, 1e-5f);
        EXPECT_NEAR(g.F(FIELD_TEXTURE_X)[source], 5.5f, 1e-5f);
        // The cell behind the obstacle stops at it and samples pulled back out of it.
        const float behind = g.F(FIELD_SMOKE)[g.Index(7, 6, 6)];
        EXPECT_GE(behind, 7.0f);
        EXPECT_LT(behind, 7.5f);
    }
    // The sub-steps follow the stride: a velocity that grows along x, traced with
    // strides 1, 0.5 and 2 against an independent Euler walk with the same rule.
    std::vector<float> byStride;
    for (float stride : {1.0f, 0.5f, 2.0f}) {
        Grid g(24, 10, 10);
        g.AllocateScalars();
        g.o.advectionStride = stride;
        g.o.dt = 4.0f;
        g.Fill(FIELD_VELOCITY_X, [](float x, float, float) { return 0.1f * x + 0.5f; });
        g.Fill(FIELD_SMOKE, [](float x, float, float) { return x; });
        g.PrepareStage();
        RunFields(g);
        for (int x = 10; x < 20; ++x) {
            double p = x + 0.5, t = 4.0, v = 0.1 * p + 0.5;
            int c = 0;
            do {
                if (c != 0) v = 0.1 * p + 0.5;
                ++c;
                const double k = std::min(stride / std::fabs(v), t);
                p -= k * v;
                t -= k;
            } while (t > 1e-7);
            EXPECT_NEAR(g.F(FIELD_SMOKE)[g.Index(x, 5, 5)], p, 2e-4) << "stride " << stride << " x " << x;
        }
        byStride.push_back(g.F(FIELD_SMOKE)[g.Index(15, 5, 5)]);
    }
    // Halving the stride doubles the sub-steps and so moves the end of the walk.
    EXPECT_GT(std::fabs(byStride[0] - byStride[1]), 1e-2f);
    // The spline-follow term: the all-ones exponent adds 2048 h with its sign,
    // looked up in the buffer's own box; the field kernel frees the buffer.
    for (uint16_t code : {uint16_t{0x7C00}, uint16_t{0x7FFF}, uint16_t{0xFC00}, uint16_t{0x5000}}) {
        const float h = 0.5f;
        Grid g(16, 10, 10, h, 3, 0, 2);
        g.AllocateScalars();
        g.o.dt = 2.0f / 2048.0f;
        g.Fill(FIELD_SMOKE, [](float x, float, float) { return x; });
        const int32_t box[6] = {20, 12, 14, 1, 0, 1};  // size and offset in the container
        auto* buffer = new uint16_t[3 * 20 * 12 * 14]();
        const int gx = 8, gy = 5, gz = 5;
        const int64_t e = 3 * ((int64_t{gx + 3 - 1} * 12 + (gy + 0 - 0)) * 14 + (gz + 2 - 1));
        buffer[e] = code;
        g.o.splineFollowVelocity = buffer;
        g.o.splineFollowActive = 1;
        std::memcpy(g.o.splineFollowBox, box, sizeof box);
        g.PrepareStage();
        RunFields(g);
        const float move = code == 0x5000 ? 1.0f * 2.0f / 2048.0f : (code & 0x8000 ? -2.0f : 2.0f);
        EXPECT_NEAR(g.F(FIELD_SMOKE)[g.Index(gx, gy, gz)], gx + 0.5f - move, 1e-5f) << std::hex << code;
        EXPECT_NEAR(g.F(FIELD_SMOKE)[g.Index(gx + 1, gy, gz)], gx + 1.5f, 1e-6f);  // no term there
        EXPECT_EQ(g.o.splineFollowVelocity, nullptr);
    }
    // Texture from position: under grid motion a cell whose shifted centre lies at or
    // beyond the edge takes its position through simToWorld (scaled in EIG mode).
    for (int eig : {0, 1}) {
        const float h = 0.25f;
        Grid g(12, 12, 12, h, 2, 3, 4);
        g.AllocateScalars();
        g.AllocateTextures();
        g.PositionTextures();
        g.o.gridMotion = 1;
        g.o.gridMotionOffset[0] = 1.5f;
        g.o.eigMode = eig;
        g.o.dt = 0.5f;
        g.UniformVelocity(0.0f, 0.0f, 0.0f);
        g.o.simToWorld = SDMatrix3({0, 2, 0}, {1, 0, 0}, {0, 0, 3}, {10, 20, 30});
        g.PrepareStage();
        RunFields(g);
        const float s = eig ? 1.0f / (g.o.gridAxis[2].Lmax) : 1.0f;  // Lmax z = 20 cells is the largest
        ASSERT_EQ(g.o.gridAxis[2].Lmax, std::max({g.o.gridAxis[0].Lmax, g.o.gridAxis[1].Lmax, g.o.gridAxis[2].Lmax}));
        const int x = 1, y = 5, z = 6;
        const float q[3] = {(2 + x) * h * s, (3 + y) * h * s, (4 + z) * h * s};
        const float world[3] = {q[1] * 1 + 10, q[0] * 2 + 20, q[2] * 3 + 30};
        for (int a = 0; a < 3; ++a) {
            EXPECT_FLOAT_EQ(g.F(static_cast<FieldId>(FIELD_TEXTURE_X + a))[g.Index(x, y, z)], world[a]) << a;
            EXPECT_FLOAT_EQ(g.F(static_cast<FieldId>(FIELD_TEXTURE_BX + a))[g.Index(x, y, z)], world[a]) << a;
        }
        // A cell further in samples its texture at the shifted centre.
        EXPECT_NEAR(g.F(FIELD_TEXTURE_X)[g.Index(5, y, z)], 4.0f, 1e-5f);
    }
}

TEST(AdvectDefault, VelocityKernelStopsAtObstaclesNotWallsAndLeavesWallsAlone)
{
    Grid g(14, 10, 10);
    g.UniformVelocity(2.0f, 0.0f, 0.0f);
    // A small y component that tells where along x the velocity was sampled.
    g.Fill(FIELD_VELOCITY_Y, [](float x, float, float) { return 0.01f * x; });
    const int64_t wall = g.Index(5, 5, 5), obstacle = g.Index(9, 5, 5), source = g.Index(9, 3, 3);
    g.Flags()[wall] = VOXEL_WALL;
    g.Flags()[obstacle] = VOXEL_OBSTACLE;
    g.Flags()[source] = VOXEL_SOURCE;
    g.F(FIELD_OUT_VELOCITY_Y)[wall] = 42.0f;  // what the output held before
    const float obstacleOwn = g.F(FIELD_VELOCITY_Y)[obstacle], sourceOwn = g.F(FIELD_VELOCITY_Y)[source];
    g.PrepareStage();
    RunVelocity(g);
    EXPECT_EQ(g.F(FIELD_VELOCITY_Y)[wall], 42.0f);
    EXPECT_EQ(g.F(FIELD_VELOCITY_Y)[obstacle], obstacleOwn);
    EXPECT_EQ(g.F(FIELD_VELOCITY_Y)[source], sourceOwn);
    // Through the wall: x = 6 traces back two cells to about 4.5.
    EXPECT_NEAR(g.F(FIELD_VELOCITY_Y)[g.Index(6, 5, 5)], 0.045f, 2e-4f);
    // Into the obstacle: x = 10 stops in cell 9 and is pulled back just behind it.
    const float pulled = g.F(FIELD_VELOCITY_Y)[g.Index(10, 5, 5)];
    EXPECT_GE(pulled, 0.1f);
    EXPECT_LT(pulled, 0.105f);
}

/// Wild inputs: every kernel ends, reads nothing outside the grid (the sanitizer
/// build checks) and writes no NaN into a field whose input held none.
TEST(AdvectDefault, WildVelocitiesAndStridesEndWithoutNaN)
{
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    struct Row {
        const char* name;
        float velocity;  ///< put into a block of cells
        float stride;
    } rows[] = {{"NaN velocity", nan, 1.0f},  {"+inf velocity", inf, 1.0f},  {"-inf velocity", -inf, 1.0f},
                {"1e30 velocity", 1e30f, 1.0f}, {"stride 0", 2.0f, 0.0f},    {"stride -1", 2.0f, -1.0f},
                {"stride NaN", 2.0f, nan},    {"1e30 and stride 0", 1e30f, 0.0f}};
    for (const Row& r : rows) {
        RunBounded([&] {
            Grid g(12, 11, 10);
            g.AllocateScalars();
            g.AllocateTextures();
            g.AllocateColor();
            g.o.advectionStride = r.stride;
            g.o.dt = 3.0f;
            g.Fill(FIELD_VELOCITY_X, [](float x, float y, float) { return 0.7f * (y - 5.5f) + 0.01f * x; });
            g.Fill(FIELD_VELOCITY_Y, [](float x, float, float) { return -0.7f * (x - 6.0f); });
            for (int x = 4; x < 8; ++x)
                for (int y = 4; y < 7; ++y)
                    for (int z = 3; z < 6; ++z) {
                        g.F(FIELD_VELOCITY_X)[g.Index(x, y, z)] = r.velocity;
                        g.F(FIELD_VELOCITY_Z)[g.Index(x, y, z)] = -r.velocity;
                    }
            g.Fill(FIELD_SMOKE, [](float x, float, float z) { return x * z; });
            g.Fill(FIELD_TEMPERATURE, [](float, float y, float) { return y; });
            g.FillU16(FIELD_COLOR_G, [](int x, int, int) { return uint16_t(x * 1000); });
            g.PositionTextures();
            g.Flags()[g.Index(3, 3, 3)] = VOXEL_OBSTACLE;
            g.o.gridMotion = r.stride == 1.0f ? 0 : 1;
            g.o.gridMotionOffset[1] = 0.25f;
            g.PrepareStage();
            RunFields(g, 3);
            RunVelocity(g, 3);
            for (FieldId id : {FIELD_SMOKE, FIELD_TEMPERATURE, FIELD_FUEL, FIELD_OXYGEN, FIELD_TEXTURE_X, FIELD_TEXTURE_Y,
                               FIELD_TEXTURE_Z, FIELD_TEXTURE_BX, FIELD_TEXTURE_BY, FIELD_TEXTURE_BZ})
                EXPECT_FALSE(advtest::HasNaN(g.F(id), g.Cells())) << r.name << " field " << id;
            if (std::isfinite(r.velocity) && std::fabs(r.velocity) < 1e3f) {
                for (FieldId id : {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z})
                    EXPECT_FALSE(advtest::HasNaN(g.F(id), g.Cells())) << r.name << " field " << id;
            }
        });
    }
}

/// A swirl with obstacles, a source, colour, textures and a spline-follow term.
void SwirlSetup(Grid& g, bool moving)
{
    g.AllocateScalars();
    g.AllocateTextures();
    g.AllocateColor();
    g.o.dt = 2.5f;
    g.o.advectionStride = 0.75f;
    g.o.cubicInterpolation = 1;
    const float cx = g.Nx() / 2.0f, cy = g.Ny() / 2.0f;
    g.Fill(FIELD_VELOCITY_X, [=](float, float y, float z) { return -(y - cy) * 0.4f + 0.05f * z; });
    g.Fill(FIELD_VELOCITY_Y, [=](float x, float, float) { return (x - cx) * 0.4f; });
    g.Fill(FIELD_VELOCITY_Z, [=](float x, float y, float) { return 0.3f * std::sin(x + y); });
    g.Fill(FIELD_SMOKE, [](float x, float y, float z) { return std::fmax(0.0f, std::sin(x * 0.5f) * std::cos(y * 0.3f + z)); });
    g.Fill(FIELD_TEMPERATURE, [](float x, float y, float z) { return x - y + 0.5f * z; });
    g.Fill(FIELD_FUEL, [](float x, float, float z) { return x > 8 ? 0.5f * z : -0.25f; });
    g.Fill(FIELD_OXYGEN, [](float, float y, float) { return y * 0.1f; });
    g.FillU16(FIELD_COLOR_R, [](int x, int y, int) { return uint16_t(x > 5 && y < 9 ? 30000 + 97 * x : 0); });
    g.FillU16(FIELD_COLOR_B, [](int x, int, int z) { return uint16_t((x * 131 + z * 7919) % 65536); });
    g.PositionTextures();
    for (int y = 6; y < 9; ++y) g.Flags()[g.Index(10, y, 5)] = VOXEL_OBSTACLE;
    g.Flags()[g.Index(4, 4, 4)] = VOXEL_SOURCE;
    for (int z = 0; z < g.Nz(); ++z) g.Flags()[g.Index(0, 0, z)] = VOXEL_WALL;
    auto* buffer = new uint16_t[3 * g.Cells()]();
    for (int64_t i = 0; i < 3 * g.Cells(); i += 7) buffer[i] = static_cast<uint16_t>(0x4C00 + (i % 512));
    g.o.splineFollowVelocity = buffer;
    g.o.splineFollowActive = 1;
    const int32_t box[6] = {g.Nx(), g.Ny(), g.Nz(), 0, 0, 0};
    std::memcpy(g.o.splineFollowBox, box, sizeof box);
    g.o.gridMotion = moving ? 1 : 0;
    g.o.gridMotionOffset[0] = 0.6f;
    g.o.gridMotionOffset[2] = -0.3f;
    g.o.simToWorld = SDMatrix3::Identity;
}

TEST(AdvectDefaultThread, ResultsAreBitIdenticalForOneThreeAndEightThreads)
{
    RunBounded([] {
        for (bool moving : {false, true}) {
            std::vector<std::vector<unsigned char>> reference;
            for (int threads : {1, 3, 8}) {
                Grid g(19, 17, 13);
                SwirlSetup(g, moving);
                g.PrepareStage();
                RunFields(g, threads);
                RunVelocity(g, threads);
                std::vector<std::vector<unsigned char>> bytes;
                for (int id = 0; id < kFieldCount; ++id) {
                    if (!g.o.fieldData[id] || id == FIELD_DIVERGENCE || id == FIELD_PRESSURE) continue;
                    const auto* p = static_cast<const unsigned char*>(g.o.fieldData[id]);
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

TEST(AdvectDefaultThread, CancelStopsThePlanesButStillExchanges)
{
    RunBounded([] {
        Grid g(16, 12, 12);
        RecordingHost host;
        g.o.host = &host;
        SwirlSetup(g, false);
        g.PrepareStage();
        void* smokeBefore = g.o.fieldData[FIELD_SMOKE];
        void* outBefore = g.o.fieldData[FIELD_OUT_SMOKE];
        int calls = 0;
        host.onContinueRunning = [&] {
            if (++calls == 3) host.keepRunning = false;
        };
        RunFields(g, 4);
        EXPECT_EQ(g.o.fieldData[FIELD_SMOKE], outBefore);
        EXPECT_EQ(g.o.fieldData[FIELD_OUT_SMOKE], smokeBefore);
        EXPECT_EQ(g.o.cancelFlag.load(), 1);
        EXPECT_EQ(g.o.splineFollowVelocity, nullptr);
        g.o.host = nullptr;
    });
}

}  // namespace KVR_UNITY_ID
