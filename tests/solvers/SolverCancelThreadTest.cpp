// Cancel at a random plane and pause/resume from another thread, over the projection
// and the diffusion on 1 to 8 threads: every run ends, and what it leaves is sane.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>

#include "PressureSystem.h"
#include "core/SmokeDynamicsMem.h"
#include "support/RecordingHost.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

using namespace solvertest;
using namespace std::chrono_literals;

// Selects the solve each run exercises; the two projection kinds differ only in the solverType
// that PrepareKernel writes.
enum class Kernel { ProjectCG, ProjectQCG, Diffuse };

void PrepareKernel(SmokeDynamicsMem& o, Kernel k)
{
    // A 20x18x16 box with a wall-flagged floor, the ball and the source block, and no closed box,
    // so the projection runs on a system with obstacles, a source and open faces.
    const Grid g = SetUpPressure(o, {{20, 18, 16}, true, true, true, false});
    o.AllocateField(FIELD_SMOKE);
    o.AllocateField(FIELD_OUT_VELOCITY_X);
    float* vel[3] = {o.GetField(FIELD_VELOCITY_X), o.GetField(FIELD_VELOCITY_Y), o.GetField(FIELD_VELOCITY_Z)};
    float* smoke = o.GetField(FIELD_SMOKE);
    // Deterministic non-uniform fields. Smoke is (i % 17) * 0.1, so it runs from 0 up to 1.6 at i
    // % 17 == 16; the range check after a cancelled diffusion relies on this bound.
    for (int64_t i = 0; i < g.Cells(); ++i) {
        vel[0][i] = std::sin(0.1f * float(i % 101));
        vel[1][i] = std::cos(0.07f * float(i % 89));
        vel[2][i] = 0.3f;
        smoke[i] = float(i % 17) * 0.1f;
    }
    o.solverType = k == Kernel::ProjectQCG ? SOLVER_QCG : SOLVER_CG;
    o.solverQuality = 10;
    o.maxIterations = 400;
}

void RunKernel(SmokeDynamicsMem& o, Kernel k, int threads)
{
    // RunThreaded returns the number of workers it used; the assertion makes sure each thread
    // count is exercised rather than quietly reduced.
    const int used = o.RunThreaded(threads, [&](int i, int n) {
        if (k == Kernel::Diffuse)
            o.Diffuse(i, n, FIELD_SMOKE, FIELD_DIVERGENCE, FIELD_OUT_VELOCITY_X, 0.05f);
        else
            o.Project(i, n);
    });
    ASSERT_EQ(used, threads);
}

TEST(SolverCancelThread, CancelAtARandomPlaneEndsEveryRun)
{
    std::mt19937 rng(11);
    int cancelled = 0;
    RunBounded(
        [&] {
            for (Kernel k : {Kernel::ProjectCG, Kernel::ProjectQCG, Kernel::Diffuse})
                for (int threads = 1; threads <= 8; ++threads) {
                    SmokeDynamicsMem o;
                    RecordingHost host;
                    o.SetHost(&host);
                    PrepareKernel(o, k);
                    // The draw lands in 1..300 and comes from the generator seeded with 11, so the
                    // cancel points repeat from run to run.
                    const int cancelAt = 1 + int(rng() % 300);
                    // The hook clears keepRunning once the host has seen cancelAt continue-running
                    // calls; a run that ends earlier never reaches the cancel.
                    host.onContinueRunning = [&] {
                        if (host.continueRunningCalls.load() >= cancelAt) host.keepRunning = false;
                    };
                    RunKernel(o, k, threads);
                    // The object's cancel flag must be 1 exactly when the host asked to stop, and
                    // 0 when the run finished before cancelAt.
                    EXPECT_EQ(o.cancelFlag.load(), host.keepRunning.load() ? 0 : 1);
                    cancelled += o.cancelFlag.load();
                    if (k == Kernel::Diffuse) {
                        // The copy pass always completes, so the result stays in range.
                        for (float v : Copy(o, FIELD_SMOKE)) ASSERT_TRUE(v >= 0.0f && v <= 1.6f + 1e-5f) << v;
                    }
                }
        },
        std::chrono::seconds(120));
    // There are 24 runs (3 kernels x 8 thread counts), so more than 12 cancelled means most runs
    // were still working at their cancel point.
    EXPECT_GT(cancelled, 12);  // most runs are still going at the cancel
}

TEST(SolverCancelThread, PauseAndResumeFromAnotherThread)
{
    RunBounded(
        [] {
            for (Kernel k : {Kernel::ProjectCG, Kernel::ProjectQCG, Kernel::Diffuse})
                for (int threads : {1, 2, 4, 8}) {
                    SmokeDynamicsMem o;
                    RecordingHost host;
                    o.SetHost(&host);
                    PrepareKernel(o, k);
                    std::atomic<bool> done{false};
                    // Pauses the solve up to three times, 2 ms apart for 3 ms each, and stops
                    // early once the solve has returned.
                    std::thread driver([&] {
                        for (int round = 0; round < 3 && !done.load(); ++round) {
                            std::this_thread::sleep_for(2ms);
                            o.SetPause(1);
                            std::this_thread::sleep_for(3ms);
                            o.SetPause(0);
                        }
                    });
                    RunKernel(o, k, threads);
                    // done is set only after the solve returns and the driver is joined, so the
                    // driver never touches o or host after they go out of scope.
                    done = true;
                    driver.join();
                    // A pause, however often it occurs, must never be recorded as a cancel.
                    EXPECT_EQ(o.cancelFlag.load(), 0);
                    for (FieldId id : {FIELD_PRESSURE, FIELD_VELOCITY_X, FIELD_SMOKE})
                        for (float v : Copy(o, id)) ASSERT_TRUE(std::isfinite(v));
                }
        },
        std::chrono::seconds(120));
}

}  // namespace KVR_UNITY_ID
