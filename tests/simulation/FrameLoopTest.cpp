// The frame loop on a started run: the step count from the CFL test, the step times
// given to the host, what a frame keeps when nothing moves, the ways a frame ends
// without a file, the save results, the illumination-map delete, the end of a run and
// the frame statistics.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "RunFixture.h"
#include "simulation/FrameSteps.h"

namespace KVR_UNITY_ID {

using runtest::SimRun;
namespace fs = std::filesystem;

/// Sets every velocity of the simulation to (0, 0, w).
void UniformUpdraft(SmokeDynamicsMem& o, float w)
{
    // Every cell of all three velocity fields is overwritten, so the fastest speed anywhere in the
    // grid is exactly |w|. The tests below rely on this to fix Vmax at 1.
    float* z = o.GetField(FIELD_VELOCITY_Z);
    for (int64_t i = 0; i < o.cellCount; ++i) {
        o.GetField(FIELD_VELOCITY_X)[i] = 0.0f;
        o.GetField(FIELD_VELOCITY_Y)[i] = 0.0f;
        z[i] = w;
    }
}

TEST(FrameLoop, CflStepCountFollowsTheThresholds)
{
    struct Row {
        float e;
        int steps;
    };
    // The rows fit this rule: the count is the smallest n for which e is at least 1/n, with 30 as
    // the cap, except that a single step already begins at 0.75. So 0.74 gives 2, 0.34 gives 3
    // (1/3 is about 0.333), 0.0345 gives 29 and 0.0344 gives 30. Zero and NaN pass no threshold
    // and fall to the cap of 30.
    for (const Row& row : {Row{10.0f, 1}, Row{0.75f, 1}, Row{0.74f, 2}, Row{0.5f, 2}, Row{0.34f, 3},
                           Row{0.0345f, 29}, Row{0.0344f, 30}, Row{0.0f, 30},
                           Row{std::numeric_limits<float>::quiet_NaN(), 30}})
        EXPECT_EQ(CflStepCount(row.e), row.steps) << row.e;
    // Each threshold is the single-precision 1/n: e just at it takes n steps, just below n + 1.
    for (int n = 2; n <= 29; ++n) {
        // The threshold is built in float, so it matches a single-precision comparison bit for
        // bit. nextafter toward 0 gives the largest float just under it.
        const float t = 1.0f / static_cast<float>(n);
        EXPECT_EQ(CflStepCount(t), n);
        EXPECT_EQ(CflStepCount(std::nextafter(t, 0.0f)), n + 1);
    }
}

TEST(FrameLoop, StepsOfFrameKeepToTheLimitsAndNeverFallBelowOne)
{
    struct Row {
        int n, minSteps, maxSteps, steps;
    };
    // The rows fit the minimum being checked before the maximum. When the limits cross, an n below
    // the minimum takes the minimum (3 with limits 4..2 gives 4), and any other n above the
    // maximum takes the maximum (5 gives 2). A result under 1 then becomes 1, as with 5 and limits
    // 0..0.
    for (const Row& row : {Row{2, 4, 8, 4}, Row{12, 4, 8, 8}, Row{3, 4, 2, 4}, Row{5, 4, 2, 2}, Row{1, 1, 1, 1},
                           Row{30, 1, 30, 30}, Row{5, 0, 0, 1}, Row{5, -2, -7, 1}, Row{1, 0, 5, 1}})
        EXPECT_EQ(StepsOfFrame(row.n, row.minSteps, row.maxSteps), row.steps)
            << row.n << " " << row.minSteps << " " << row.maxSteps;
}

TEST(FrameLoop, TheFastestVelocityChoosesTheStepsAndDt)
{
    struct Row {
        float cfl;  ///< e, with a speed of 1 and voxel size 1
        int minSteps, maxSteps;
        int steps;
        const wchar_t* line;
    };
    // dtReq is cflFactor over the speed of 1, printed to two decimals, so 0.0344 shows as 0.03.
    // The steps come from the CFL count and then the frame limits. In every row CFL' equals
    // 1/steps: 4 steps give 0.25. The last row's limits 1..0 cut 2 steps to 0, which rises to 1.
    const Row rows[] = {
        {0.75f, 1, 40, 1, L"Vmax=1.000, dtReq=0.75, steps=1, CFL'=1.00"},
        {0.5f, 1, 40, 2, L"Vmax=1.000, dtReq=0.50, steps=2, CFL'=0.50"},
        {0.0344f, 1, 40, 30, L"Vmax=1.000, dtReq=0.03, steps=30, CFL'=0.03"},
        {0.5f, 4, 8, 4, L"Vmax=1.000, dtReq=0.50, steps=4, CFL'=0.25"},
        {0.0344f, 4, 8, 8, L"Vmax=1.000, dtReq=0.03, steps=8, CFL'=0.12"},
        {0.5f, 1, 0, 1, L"Vmax=1.000, dtReq=0.50, steps=1, CFL'=1.00"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.steps);
        SimRun r;
        // A frame's time is split evenly over its steps, so dt is 2/steps. A time scale of 2 keeps
        // the one-step dt apart from the default dt of 1.
        r.o.timeScale = 2.0f;
        r.o.cflFactor = row.cfl;
        r.o.minStepsPerFrame = row.minSteps;
        r.o.maxStepsPerFrame = row.maxSteps;
        ASSERT_EQ(r.Start(1, 5), 1);
        UniformUpdraft(r.o, 1.0f);
        r.host.progressAnswer = 0;  // the frame ends at its first step, after the count
        EXPECT_EQ(r.o.SimulateFrame(1, 1, nullptr, nullptr), 0);
        EXPECT_EQ(r.o.stepCount, row.steps);
        // An exact float compare holds because both sides divide the same two floats.
        EXPECT_EQ(r.o.dt, 2.0f / static_cast<float>(row.steps));
        EXPECT_TRUE(r.host.HasLog(row.line));
        // The frame stopped at its first progress report, so the save never ran.
        EXPECT_FALSE(fs::exists(r.Frame(1)));
    }
}

TEST(FrameLoop, StepTimesOfThreeStepsInFrameOne)
{
    SimRun r;
    r.host.ticksPerFrame = 4800;
    // 1/0.4 is 2.5, so 0.4 first passes the threshold 1/3, which gives 3 steps. The cap of 10
    // leaves that count as it is.
    r.o.cflFactor = 0.4f;  // 3 steps at speed 1
    r.o.maxStepsPerFrame = 10;
    ASSERT_EQ(r.Start(1, 5), 1);
    UniformUpdraft(r.o, 1.0f);
    ASSERT_EQ(r.o.SimulateFrame(1, 1, nullptr, nullptr), 1);
    // Each report is 1600 ticks (a third of 4800) after the one before, starting at 1601.
    EXPECT_EQ(r.host.progressTicks, (std::vector<int>{1601, 3201, 4801}));
    EXPECT_TRUE(r.host.HasLog(L"Starting step 3/3"));
    EXPECT_EQ(r.o.lastStepOfFrame, 1);
    EXPECT_TRUE(fs::exists(r.Frame(1)));
}

TEST(FrameLoop, AFrameWithoutMotionTakesOneStepAndKeepsDtAndStepCount)
{
    SimRun r;
    r.o.timeScale = 4.0f;
    r.o.maxStepsPerFrame = 8;
    r.o.cflFactor = 0.5f;
    ASSERT_EQ(r.Start(1, 10), 1);
    // A new object's first frame: nothing moves yet, so it runs at the default dt.
    ASSERT_EQ(r.o.SimulateFrame(1, 0, nullptr, nullptr), 1);
    EXPECT_EQ(r.o.dt, 1.0f);
    EXPECT_EQ(r.o.stepCount, 0);
    EXPECT_FALSE(r.Logged(L"Vmax="));
    // With no motion a single step runs, so the host gets exactly one progress report.
    EXPECT_EQ(r.host.progressTicks.size(), 1u);
    // The source moves the smoke: the second frame chooses its own steps.
    ASSERT_EQ(r.o.SimulateFrame(2, 0, nullptr, nullptr), 1);
    EXPECT_TRUE(r.Logged(L"Vmax="));
    const float dtOfFrame2 = r.o.dt;
    const int stepsOfFrame2 = r.o.stepCount;
    // The second frame's dt is the time scale of 4 over its own step count; 2 steps, for example,
    // would give 2.
    EXPECT_EQ(dtOfFrame2, 4.0f / static_cast<float>(stepsOfFrame2));
    // A NaN among zeros is no speed: dt and the count stay.
    UniformUpdraft(r.o, 0.0f);
    r.o.GetField(FIELD_VELOCITY_X)[5] = std::numeric_limits<float>::quiet_NaN();
    // With the nodes removed, no source adds motion in frame 3. The NaN cell is then the only
    // nonzero value in the velocity fields.
    r.o.nodes.clear();
    ASSERT_EQ(r.o.SimulateFrame(3, 0, nullptr, nullptr), 1);
    EXPECT_EQ(r.o.dt, dtOfFrame2);
    EXPECT_EQ(r.o.stepCount, stepsOfFrame2);

    // A second run of the object starts at the last dt, not at 1.
    r.o.EndSimulation();
    // EndSimulation leaves the object idle, and frame 3 ran without nodes. So the mode and the
    // source are both put back before the new start.
    r.o.mode = MODE_START;
    scenetest::SetNodes(r.o, {&r.source});
    ASSERT_EQ(r.Start(1, 10), 1);
    ASSERT_EQ(r.o.SimulateFrame(1, 0, nullptr, nullptr), 1);
    EXPECT_EQ(r.o.dt, dtOfFrame2);
}

TEST(FrameLoop, FramesThatEndEarlyWriteNoFileAndTheObjectGoesOn)
{
    struct Row {
        const char* name;
        std::function<void(SimRun&)> setup;
        std::function<void(SimRun&)> undo;
        const wchar_t* logged;  ///< part of a log line; null: none expected
    };
    const Row rows[] = {
        {"progress 0", [](SimRun& r) { r.host.progressAnswer = 0; }, [](SimRun& r) { r.host.progressAnswer = 1; },
         nullptr},
        {"cancelled in the step",
         [](SimRun& r) {
             // The stop is raised from inside the continue-running check, so the cancel arrives
             // during the step, not before the frame begins.
             r.host.onContinueRunning = [&r] { r.host.keepRunning = false; };
         },
         [](SimRun& r) {
             r.host.onContinueRunning = nullptr;
             r.host.keepRunning = true;
         },
         nullptr},
        {"a source that throws a standard exception",
         [](SimRun& r) {
             // The exception's what() text is expected to reach the log.
             r.source.answer = [](uint64_t, const VoxelDataIN&, VoxelDataOUT&) -> int {
                 throw std::runtime_error("source node broke");
             };
         },
         [](SimRun& r) { r.source.answer = nullptr; }, L"source node broke"},
        {"a source that throws a text",
         [](SimRun& r) {
             r.source.answer = [](uint64_t, const VoxelDataIN&, VoxelDataOUT&) -> int {
                 // A bare string literal is thrown here, not an exception object, yet its text is
                 // still expected in the log.
                 throw "pointer data not allocated";
             };
         },
         [](SimRun& r) { r.source.answer = nullptr; }, L"pointer data not allocated"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SimRun r;
        ASSERT_EQ(r.Start(1, 5), 1);
        // Frame 1 is saved first, so out_0001.kvc is the one file allowed in the folder
        // afterwards.
        ASSERT_EQ(r.Frames(1, 1), 0);
        row.setup(r);
        // Only log lines written after this point are searched, so nothing frame 1 logged can
        // satisfy a check.
        const size_t before = r.host.Logs().size();
        EXPECT_EQ(r.o.SimulateFrame(2, 1, nullptr, nullptr), 0);
        const auto logs = r.LogTexts();
        auto loggedSince = [&](const std::wstring& part) {
            for (size_t i = before; i < logs.size(); ++i)
                if (logs[i].find(part) != std::wstring::npos) return true;
            return false;
        };
        if (row.logged) { EXPECT_TRUE(loggedSince(row.logged)); }
        EXPECT_FALSE(loggedSince(L"Saving cache data"));
        // No frame file and no temporary beside it.
        for (const auto& entry : fs::directory_iterator(r.folder.path))
            EXPECT_EQ(entry.path().filename(), "out_0001.kvc");
        row.undo(r);
        // After a throw the fields are gone; a new start brings them back. Otherwise the
        // same object simulates the frame at once.
        if (r.o.fieldsAllocated == 0) { ASSERT_EQ(r.Start(2, 5), 1); }
        EXPECT_EQ(r.o.SimulateFrame(2, 1, nullptr, nullptr), 1);
        EXPECT_TRUE(fs::exists(r.Frame(2)));
    }
}

TEST(FrameLoop, AFailedSourcePassEndsTheFrame)
{
    SimRun r;
    r.o.adaptive = 1;
    // Open sides and a source far larger than any grid: no grid can hold its box.
    for (int a = 0; a < 3; ++a) r.o.adaptiveWallType[a] = 3;
    r.source.simBox = r.source.worldBox = SDBox({-1e8f, -1e8f, -1e8f}, {1e8f, 1e8f, 1e8f});
    ASSERT_EQ(r.Start(1, 5), 1);
    // The frame returns 0 before any step result is saved, so neither a file nor a save line
    // appears.
    EXPECT_EQ(r.o.SimulateFrame(1, 1, nullptr, nullptr), 0);
    EXPECT_FALSE(fs::exists(r.Frame(1)));
    EXPECT_FALSE(r.Logged(L"Saving cache data"));
}

TEST(FrameLoop, SaveFailuresSetTheCancelFlagWithTheirLines)
{
    struct Row {
        const char* name;
        std::function<void(SimRun&)> breakSave;
        const wchar_t* line;
    };
    const Row rows[] = {
        {"the folder went away: the disk dialog is given up", [](SimRun& r) { fs::remove_all(r.folder.path); },
         L"User cancelled. Not enough disk space."},
        {"a name that does not fit",
         [](SimRun& r) { r.host.outputPath = r.folder.W(std::string(5000, 'n') + "_.kvc"); },
         L"Saving cache data FAILED."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SimRun r;
        ASSERT_EQ(r.Start(1, 5), 1);
        row.breakSave(r);
        EXPECT_EQ(r.o.SimulateFrame(1, 1, nullptr, nullptr), 0);
        EXPECT_TRUE(r.host.HasLog(row.line));
        // The total-smoke and I/O-time lines still appear, so the frame reaches the save before it
        // fails.
        EXPECT_TRUE(r.Logged(L"Total Grid Smoke="));
        EXPECT_TRUE(r.Logged(L"I/O done in "));
        // Each failure returns 0 and sets cancelFlag to 1, with no OK line logged.
        EXPECT_EQ(r.o.cancelFlag.load(), 1);
        EXPECT_FALSE(r.host.HasLog(L"Saving cache data OK."));
    }
}

TEST(FrameLoop, SavingOffStillDeletesTheFramesIlluminationMap)
{
    SimRun r;
    r.host.illumPath = r.folder.W("light_.kvl");
    ASSERT_EQ(r.Start(1, 5), 1);
    // Two old maps sit in the folder, and only the one numbered like the simulated frame may go.
    std::ofstream(r.folder.path / "light_0001.kvl") << "old map";
    std::ofstream(r.folder.path / "light_0002.kvl") << "old map";
    // A second argument of 0 writes no frame file, yet the log still reports the save as OK.
    ASSERT_EQ(r.o.SimulateFrame(1, 0, nullptr, nullptr), 1);
    EXPECT_FALSE(fs::exists(r.folder.path / "light_0001.kvl"));
    EXPECT_TRUE(fs::exists(r.folder.path / "light_0002.kvl"));
    EXPECT_FALSE(fs::exists(r.Frame(1)));
    EXPECT_TRUE(r.host.HasLog(L"Saving cache data OK."));

    // Without a map path no map is deleted, not even one in the current folder.
    r.host.illumPath.clear();
    // A file named by frame 2's number alone is placed in the folder, which becomes the working
    // directory. A relative name would therefore land on it.
    std::ofstream(r.folder.path / "0002.kvl") << "someone's file";
    const fs::path before = fs::current_path();
    fs::current_path(r.folder.path);
    const int saved = r.o.SimulateFrame(2, 0, nullptr, nullptr);
    // The working directory is restored before any expectation runs, so later tests see the
    // original one.
    fs::current_path(before);
    EXPECT_EQ(saved, 1);
    EXPECT_TRUE(fs::exists(r.folder.path / "0002.kvl"));
}

TEST(FrameLoop, TheTotalSmokeIsTheTotalBeforeTheSteps)
{
    SimRun r;
    ASSERT_EQ(r.Start(1, 5), 1);
    ASSERT_EQ(r.Frames(1, 1), 0);
    double before = 0.0;
    // The sum after frame 1 is the grid's state at the start of frame 2, and frame 2's log must
    // show this sum.
    for (int64_t i = 0; i < r.o.cellCount; ++i) before += r.o.GetField(FIELD_SMOKE)[i];
    ASSERT_EQ(r.Frames(2, 2), 0);
    wchar_t line[64];
    // The expected line is formatted with the same two-decimal pattern, so rounding matches the
    // log.
    std::swprintf(line, 64, L"Total Grid Smoke=%.2f", before);
    EXPECT_TRUE(r.host.HasLog(line)) << NarrowPath(line);
}

TEST(FrameLoop, NoHostOrBrokenScalesRefuseTheFrame)
{
    struct Row {
        const char* name;
        std::function<void(SimRun&)> setup;
        int frame;
    };
    const Row rows[] = {
        {"no host", [](SimRun& r) { r.o.SetHost(nullptr); }, 1},
        {"time scale 0", [](SimRun& r) { r.o.timeScale = 0.0f; }, 1},
        {"time scale NaN", [](SimRun& r) { r.o.timeScale = std::numeric_limits<float>::quiet_NaN(); }, 1},
        {"spatial scale -1", [](SimRun& r) { r.o.spatialScale = -1.0f; }, 1},
        {"frame x ticks beyond 32 bits", [](SimRun&) {}, INT_MAX / 160},
        {"frame INT_MAX", [](SimRun&) {}, INT_MAX},
        {"frame INT_MIN", [](SimRun&) {}, INT_MIN},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SimRun r;
        ASSERT_EQ(r.Start(1, 5), 1);
        row.setup(r);
        EXPECT_EQ(r.o.SimulateFrame(row.frame, 1, nullptr, nullptr), 0);
        // No progress report and an empty folder show the frame was refused before its first step
        // and before any file was written.
        EXPECT_TRUE(r.host.progressTicks.empty());
        EXPECT_TRUE(fs::is_empty(r.folder.path));
    }
}

TEST(FrameLoop, EndSimulationClearsTheColourWorkPointersAndGoesIdle)
{
    SimRun r;
    ASSERT_EQ(r.Start(1, 5), 1);
    struct EndCounting : scenetest::ForceFieldDouble {
        int endCalls = 0;
        void EndSimulation() override { ++endCalls; }
    } field;
    scenetest::SetNodes(r.o, {&r.source, &field});
    uint16_t scratch[3] = {};
    // The pointers lead into a local array, and EndSimulation must set every one of them to null.
    for (int c = 0; c < 3; ++c) r.o.colorScratch[c] = &scratch[c];
    r.o.phaseTime = 3.0f;
    r.o.phaseA = 0.5f;
    r.o.phaseB = 0.25f;
    // The texture-blend reset returns 0 and sets the three phase values to zero.
    EXPECT_EQ(r.o.ResetTextureBlend(), 0);
    EXPECT_EQ(r.o.phaseTime, 0.0f);
    EXPECT_EQ(r.o.phaseA, 0.0f);
    EXPECT_EQ(r.o.phaseB, 0.0f);
    r.o.EndSimulation();
    // Every node is told once that the run ended, the counting force field included.
    EXPECT_EQ(field.endCalls, 1);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(r.o.colorScratch[c], nullptr);
    EXPECT_EQ(r.o.mode, MODE_IDLE);
}

TEST(FrameStatistics, StoreAndEstimateIgnoreIndexesOutsideTheVectors)
{
    SmokeDynamicsMem o;
    o.ResizeFrameStats(5);
    ASSERT_EQ(o.frameStatValues.size(), 5u);
    // 5 equals the size and is out of range. Each index here must neither store a value nor give
    // an estimate other than 0.
    for (int k : {-1, 5, 6, INT_MAX, INT_MIN}) {
        o.StoreFrameStats(k, 7.0f);
        EXPECT_EQ(o.EstimateRemaining(k), 0) << k;
    }
    // The stored values are still the zeros the resize gave.
    EXPECT_EQ(o.frameStatValues, std::vector<int32_t>(5, 0));
    // Values are truncated and kept inside 32 bits.
    o.StoreFrameStats(0, 2.9f);
    o.StoreFrameStats(1, -2.9f);
    o.StoreFrameStats(2, 1e20f);
    o.StoreFrameStats(3, -1e20f);
    o.StoreFrameStats(4, std::numeric_limits<float>::quiet_NaN());
    // Values are truncated toward zero (2.9 gives 2, -2.9 gives -2), clamped to the int32 range,
    // and NaN is stored as 0.
    EXPECT_EQ(o.frameStatValues, (std::vector<int32_t>{2, -2, INT32_MAX, INT32_MIN, 0}));
    // A negative count empties.
    o.ResizeFrameStats(-3);
    EXPECT_TRUE(o.frameStatValues.empty());
    EXPECT_TRUE(o.frameStatRatios.empty());
    EXPECT_EQ(o.EstimateRemaining(0), 0);
}

TEST(FrameStatistics, TheRatioIsTheGridShareOfTheContainer)
{
    SmokeDynamicsMem o;
    o.StartAdaptiveGrid(16.0f, 16.0f, 32.0f, 1.0f);  // 8 x 8 x 8 of 16 x 16 x 32
    o.ResizeFrameStats(3);
    o.StoreFrameStats(1, 10.0f);
    // 8 × 8 × 8 is 512 cells of the 16 × 16 × 32 = 8192 container, a ratio of 1/16. The value 10.0
    // is kept as 10.
    EXPECT_EQ(o.frameStatRatios[1], 512.0f / 8192.0f);
    EXPECT_EQ(o.frameStatValues[1], 10);
}

TEST(FrameStatistics, EstimateEdgeCases)
{
    struct Row {
        const char* name;
        std::vector<int32_t> values;
        std::vector<float> ratios;
        int k;
        int64_t low, high;  ///< the estimate lies in [low, high]
    };
    // The frames left after k is the count of values beyond k. With 6 values and k 2 that is 3, so
    // a value of 10 gives 30. Rows that project the ratio forward give a range rather than one
    // value.
    const Row rows[] = {
        {"one frame", {40}, {0.5f}, 0, 0, 0},
        {"last frame", {1, 2, 3, 4, 5}, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f}, 4, 0, 0},
        {"one before the last", {1, 2, 3, 4, 5}, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f}, 3, 4, 4},
        {"the first: V[0] x N, 64-bit", std::vector<int32_t>(6, INT32_MAX), std::vector<float>(6, 0.5f), 0,
         int64_t{INT32_MAX} * 6, int64_t{INT32_MAX} * 6},
        {"a ratio of 0: last value x frames left", {10, 10, 10, 10, 10, 10}, {0, 0, 0, 0, 0, 0}, 2, 30, 30},
        {"a negative ratio: the same", {10, 10, 10, 10, 10, 10}, {-1, -1, -1, -1, -1, -1}, 2, 30, 30},
        {"a NaN ratio: the same", {10, 10, 10, 10, 10, 10}, std::vector<float>(6, std::nanf("")), 2, 30, 30},
        {"a constant ratio: about the last value per frame left",
         {10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10}, std::vector<float>(11, 0.25f), 4, 60, 70},
        {"a ratio falling to 0 by frame 10 of 21: half a triangle",
         std::vector<int32_t>(21, 100), {1.0f, 0.9f, 0.8f, 0.7f, 0.6f, 0.5f, 0.4f, 0.3f, 0.2f, 0.1f, 0.0f,
                                          0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         5, 200, 250},
        {"huge values stay inside 32 bits", std::vector<int32_t>(21, INT32_MAX),
         {0.01f, 0.02f, 0.03f, 0.04f, 0.05f, 0.06f, 0.07f, 0.08f, 0.09f, 0.1f, 0.11f,
          0.12f, 0.13f, 0.14f, 0.15f, 0.16f, 0.17f, 0.18f, 0.19f, 0.2f, 0.21f},
         10, INT32_MIN, INT32_MAX},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SmokeDynamicsMem o;
        o.frameStatValues = row.values;
        o.frameStatRatios = row.ratios;
        // The estimate is int64, so the first-frame row can hold INT32_MAX × 6. The last row
        // checks that huge values still land inside 32 bits.
        const int64_t e = o.EstimateRemaining(row.k);
        EXPECT_GE(e, row.low);
        EXPECT_LE(e, row.high);
    }
}

}  // namespace KVR_UNITY_ID
