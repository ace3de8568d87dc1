// One simulation step on 1 to 48 threads: the host sees the stages in order from the
// frame thread, the outputs alias the simulation fields, a uniform flow carries smoke
// by v dt / h, one projection removes the divergence, and the result does not depend on
// the thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "simulation/StepThreadProc.h"
#include "support/Watchdog.h"
#include "tests/simulation/StepFixture.h"

namespace KVR_UNITY_ID {

using namespace steptest;

// Thread counts every test here runs on: one thread, a few, and 48, which is the count the runner
// tests show when 60 are requested (47 workers plus the calling thread).
const int kThreadCounts[] = {1, 2, 3, 8, 48};

// Host events expected from one step whose host skips forces, projection and burn. Entries are
// matched with Matches, so a trailing '*' stands for any ending, such as the measured time in
// "Log: in ...". A skipped projection shows only as its skip query and its done event, with no log
// line between them.
const std::vector<std::wstring> kStepOrder = {
    L"Log: TestBoundaries done in *",
    L"OnGridUpdated",
    L"SkipApplyForces",
    L"Log: ApplyForces skipped.",
    L"OnForcesDone",
    L"SkipAdvectVelocities",
    L"Log: Advect velocities done.",
    L"Log: in *",
    L"OnAdvectVelocitiesDone",
    L"SkipProjection",
    L"OnProjectionDone",
    L"SkipAdvectFields",
    L"Log: Advect fields done.",
    L"Log: in *",
    L"OnAdvectFieldsDone",
    L"Log: DissipateRoTemp done in *",
    L"OnDissipationDone",
    L"SkipBurn",
    L"OnBurnDone",
};

// Checks two things: that each event matches its entry in order, and that each event came from
// frameThread. The size is asserted first, so the loop never reads past either vector. A mismatch
// reports its index and the event name, narrowed to a std::string for the message.
void ExpectOrder(const std::vector<RecordingHost::Event>& events, const std::vector<std::wstring>& order,
                 std::thread::id frameThread)
{
    ASSERT_EQ(events.size(), order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_TRUE(Matches(events[i].name, order[i])) << i << ": " << std::string(events[i].name.begin(), events[i].name.end());
        EXPECT_EQ(events[i].thread, frameThread) << i;
    }
}

TEST(StepPipelineThread, HostSeesTheStagesInOrderFromTheFrameThreadOnEveryCount)
{
    for (int threads : kThreadCounts) {
        SCOPED_TRACE(threads);
        Scene s(48, 48, 64);
        // Projection is skipped so the events match kStepOrder, which has no projection log lines.
        s.host.skipAnswer[RecordingHost::kSkipProjection] = 1;
        s.Blob(20, 24, 32, 5);
        s.UniformVelocity(0.5f, 0, 0);
        // The spare field's address is taken before the step so ExpectFieldRule can check that the
        // step leaves it where it was.
        void* spare = s.o.fieldData[FIELD_PROJECTION_SPARE];
        RunBounded([&] {
            // The id is read inside the lambda, so events are compared against whichever thread
            // actually calls RunStep.
            const auto me = std::this_thread::get_id();
            EXPECT_EQ(s.o.RunStep(threads, 3), 1);
            ExpectOrder(s.host.Events(), kStepOrder, me);
        });
        ExpectFieldRule(s.o, spare, "after the step");
        const auto logs = s.host.Logs();
        for (const auto& l : logs) {
            // Lines whose text starts with "in ", "TestBoundaries" or "DissipateRoTemp" are timing
            // lines and must carry emphasis 1. Every other line, such as "ApplyForces skipped.",
            // must carry 0.
            const bool timing = l.text.rfind(L"in ", 0) == 0 || l.text.rfind(L"TestBoundaries", 0) == 0 ||
                                l.text.rfind(L"DissipateRoTemp", 0) == 0;
            EXPECT_EQ(l.emphasis, timing ? 1 : 0) << std::string(l.text.begin(), l.text.end());
        }
        // The frame argument given to RunStep becomes o.frame, and one step leaves stepCounter at
        // 1.
        EXPECT_EQ(s.o.stepCounter, 1);
        EXPECT_EQ(s.o.frame, 3);
    }
}

TEST(StepPipelineThread, UniformFlowMovesTheSmokeCentroidByVdtOverH)
{
    for (int threads : kThreadCounts) {
        SCOPED_TRACE(threads);
        Scene s(48, 48, 64);
        s.host.skipAnswer[RecordingHost::kSkipProjection] = 1;
        s.o.smokeDissipation = 0.0f;  // no fading: the centroid moves only with the flow
        s.Blob(18, 24, 32, 4);
        const float v = 0.6f;
        s.UniformVelocity(v, 0, 0);
        s.o.dt = 1.25f;
        double before = s.SmokeCentroidX();
        RunBounded([&] {
            for (int k = 0; k < 3; ++k) {
                ASSERT_EQ(s.o.RunStep(threads, k), 1);
                const double after = s.SmokeCentroidX();
                // The expected shift per step is v * dt / voxelSize. For example, 0.6 * 1.25 =
                // 0.75 cells when voxelSize is 1. Each step is measured from the previous
                // centroid, so the 0.05 tolerance applies to each step alone and errors do not
                // pile up over the three.
                EXPECT_NEAR(after - before, v * s.o.dt / s.o.voxelSize, 0.05) << "step " << k;
                before = after;
            }
        });
    }
}

TEST(StepPipelineThread, FieldsAreByteIdenticalAcrossThreadCountsAndRuns)
{
    // Each run builds a fresh scene, so thread count is the only thing that differs between runs.
    // Snapshot copies the raw bytes of every allocated field, so any difference in summation order
    // or scheduling shows up as a mismatch.
    auto run = [](int threads) {
        Scene s(48, 48, 64);
        s.host.skipAnswer[RecordingHost::kSkipProjection] = 1;
        s.Blob(20, 22, 30, 6);
        s.UniformVelocity(0.4f, -0.3f, 0.7f);
        // A few obstacles and a source box, so the obstacle stages have work.
        solvertest::AddBall(s.o, s.g, 30, 24, 32, 4);
        // Marks a 4x4x4 box at (10..13) as source by OR-ing VOXEL_SOURCE into the flags, keeping
        // whatever flags the cells already had.
        for (int x = 10; x < 14; ++x)
            for (int y = 10; y < 14; ++y)
                for (int z = 10; z < 14; ++z) s.o.GetFieldU16(FIELD_FLAGS)[s.I(x, y, z)] |= VOXEL_SOURCE;
        RunBounded([&] {
            for (int k = 0; k < 2; ++k) EXPECT_EQ(s.o.RunStep(threads, k), 1);
        });
        return s.Snapshot();
    };
    const auto reference = run(1);
    // Two single-thread runs must agree first, so a later mismatch points to the thread count
    // rather than run-to-run drift.
    EXPECT_EQ(run(1), reference) << "a run twice";
    for (int threads : kThreadCounts) EXPECT_EQ(run(threads), reference) << threads << " threads";
}

// Projection and diffusion run here, and their solves are compared within a tolerance rather than
// byte for byte.
TEST(StepPipelineThread, ProjectionViscosityAndDiffusionAgreeAcrossThreadCounts)
{
    auto run = [](int threads) {
        Scene s(32, 32, 40);
        s.Blob(14, 16, 20, 5);
        s.UniformVelocity(0.4f, -0.3f, 0.7f);
        solvertest::AddBall(s.o, s.g, 20, 16, 20, 4);
        s.o.velocityDiffusion = 0.05f;
        s.o.smokeDiffusion = 0.05f;
        s.o.temperatureDiffusion = 0.05f;
        s.o.maxIterations = 50;
        RunBounded([&] {
            for (int k = 0; k < 3; ++k) EXPECT_EQ(s.o.RunStep(threads, k), 1);
        });
        return s.Snapshot();
    };
    const auto reference = run(1);
    for (int threads : {2, 3, 8, 48}) {
        SCOPED_TRACE(threads);
        const auto got = run(threads);
        for (int id = 0; id < kFieldCount; ++id) {
            // Fields that are not float, and fields the scene never allocated, are left out of the
            // comparison.
            if (!IsFloatField(id) || reference[id].empty()) continue;
            ASSERT_EQ(got[id].size(), reference[id].size()) << id;
            const auto* a = reinterpret_cast<const float*>(reference[id].data());
            const auto* b = reinterpret_cast<const float*>(got[id].data());
            const size_t n = reference[id].size() / 4;
            float largest = 0.0f;
            for (size_t i = 0; i < n; ++i) largest = std::max(largest, std::fabs(a[i]));
            float worst = 0.0f;
            for (size_t i = 0; i < n; ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
            // The bound is relative to the field's largest magnitude. A field peaking at 2.0 may
            // differ by 0.002, and an all-zero field must match exactly.
            EXPECT_LE(worst, 1e-3f * largest) << "field " << id;
        }
    }
}

/// RMS of the central divergence over interior fluid cells away from the faces.
double RmsDivergence(Scene& s)
{
    const float* u = s.F(FIELD_VELOCITY_X);
    const float* v = s.F(FIELD_VELOCITY_Y);
    const float* w = s.F(FIELD_VELOCITY_Z);
    const uint16_t* f = s.o.GetFieldU16(FIELD_FLAGS);
    // Indexing assumes z is contiguous: y steps by nz and x by strideX, so i ± 1 moves along z.
    const int64_t sx = s.o.strideX, sy = s.g.nz;
    double sum = 0.0;
    int64_t count = 0;
    // Starting at 2 and stopping at n - 2 keeps every i ± stride read inside the grid and off the
    // boundary cells.
    for (int x = 2; x < s.g.nx - 2; ++x)
        for (int y = 2; y < s.g.ny - 2; ++y)
            for (int z = 2; z < s.g.nz - 2; ++z) {
                const int64_t i = s.I(x, y, z);
                if (f[i] & VOXEL_SOLID_OR_SOURCE) continue;
                // Central differences span two cells, hence the 0.5, with a cell size of 1.
                const double d = 0.5 * ((u[i + sx] - u[i - sx]) + (v[i + sy] - v[i - sy]) + (w[i + 1] - w[i - 1]));
                sum += d * d;
                ++count;
            }
    return std::sqrt(sum / double(count));
}

TEST(StepPipelineThread, OneProjectedStepRemovesTheDivergenceOfARadialField)
{
    for (int solver : {SOLVER_CG, SOLVER_QCG}) {
        for (int threads : kThreadCounts) {
            SCOPED_TRACE(testing::Message() << "solver " << solver << ", " << threads << " threads");
            Scene s(48, 48, 64);
            // Both advections are skipped so that projection is the only stage changing the
            // velocity.
            s.host.skipAnswer[RecordingHost::kSkipAdvectVelocities] = 1;
            s.host.skipAnswer[RecordingHost::kSkipAdvectFields] = 1;
            s.o.solverType = solver;
            s.o.solverQuality = 10;
            s.o.maxIterations = 200;
            float* u = s.F(FIELD_VELOCITY_X);
            float* v = s.F(FIELD_VELOCITY_Y);
            float* w = s.F(FIELD_VELOCITY_Z);
            for (int x = 0; x < 48; ++x)
                for (int y = 0; y < 48; ++y)
                    for (int z = 0; z < 64; ++z) {
                        // A radial field u = (x - c) * exp(-r^2/100) * 0.1 centred at (24, 24,
                        // 32), which is strongly divergent near the centre. For example, at (25,
                        // 24, 32) u is 0.1 * exp(-0.01), about 0.099.
                        const float dx = x - 24.0f, dy = y - 24.0f, dz = z - 32.0f;
                        const float g = std::exp(-(dx * dx + dy * dy + dz * dz) / 100.0f);
                        u[s.I(x, y, z)] = dx * g * 0.1f;
                        v[s.I(x, y, z)] = dy * g * 0.1f;
                        w[s.I(x, y, z)] = dz * g * 0.1f;
                    }
            const double before = RmsDivergence(s);
            RunBounded([&] { EXPECT_EQ(s.o.RunStep(threads, 1), 1); });
            // One projected step must cut the RMS divergence to at most 5 % of its starting value.
            EXPECT_LE(RmsDivergence(s), 0.05 * before) << "before " << before;
        }
    }
}

}  // namespace KVR_UNITY_ID
