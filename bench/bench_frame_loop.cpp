// The frame loop on the simulation tool's scene (a walled container open at the top, a
// box source of smoke, heat and fuel, a box obstacle; Default advection, CG of 100
// iterations, Vorticity I, combustion model 1), against its parts in the same run.
//
//   BM_FrameVsParts/size/threads   frames of SimulateFrame (saved to a temporary
//                                  folder) alternating with frames made of the same
//                                  calls by hand: the source passes, the RunStep calls
//                                  and the SaveOutput, each timed alone. Counter
//                                  frame_over_parts: the median frame's time over the
//                                  median of the parts' sums.
//   BM_StepRate/size/threads/proj  voxel-steps per second of a step: proj 0 every stage
//                                  but the projection, proj 1 the projection alone.
//   BM_CopyRate/size/threads       memcpy over the same team of the step's float
//                                  fields (the baseline of the step's speed-up).
//   BM_CancelLatency/size/threads  ContinueRunning answering false half a step into a
//                                  frame, to SimulateFrame returning. Counter
//                                  share_of_step: the latency over one step's time.
//
// Forces and combustion are used when the build has them: a one-frame trial decides,
// and the stages it cannot run are skipped (printed once). Each row prints the load
// average before it runs.
//
// Goals: frame_over_parts <= 1.05; at 256^3 the step's speed-up from 1 thread at least
// 0.8 of BM_CopyRate's; share_of_step <= 0.05.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchBaselines.h"
#include "cache/FileNaming.h"
#include "core/SmokeDynamicsMem.h"
#include "platform/WideString.h"
#include "simulation/FrameSteps.h"
#include "tools/common/SimScene.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

/// A folder for the frames of one row, removed with it.
struct ScratchFolder {
    fs::path path;
    ScratchFolder()
    {
        char name[] = "/tmp/kvr-bench-frames-XXXXXX";
        if (mkdtemp(name)) path = name;
    }
    ~ScratchFolder()
    {
        std::error_code ignored;
        if (!path.empty()) fs::remove_all(path, ignored);
    }
};

/// The scene on an object, started and ready for frames from 1 on.
struct SceneRun {
    std::unique_ptr<SmokeDynamicsMem> o = std::make_unique<SmokeDynamicsMem>();
    simscene::SimHost host;
    std::unique_ptr<simscene::Scene> scene;
    ScratchFolder folder;
    int threads = 1;
    int nextFrame = 1;
    bool started = false;

    SceneRun(int n, int teamThreads, unsigned skip) : threads(teamThreads)
    {
        const int cells[3] = {n, n, n};
        scene = std::make_unique<simscene::Scene>(cells, 1.0f);
        host.skip = skip;
        host.SetPath(0, FromPath(folder.path / "f_.kvc"));
        o->SetHost(&host);
        scene->Install(*o);
        SimulationStartPaths paths;
        int startTime = 0, first = 1, last = 1000000, adjusted = 0;
        started = o->StartSimulation(&startTime, &first, &last, scene->container[0], scene->container[1],
                                     scene->container[2], 1.0f, 1.0f, 0, &paths, true, 0, last, threads,
                                     &adjusted) == 1;
    }
    ~SceneRun() { o->nodes.clear(); }

    bool Frame(int save = 1) { return o->SimulateFrame(nextFrame++, save, nullptr, nullptr) == 1; }
};

/// The stages the build can run: a frame of a small scene with each left in.
unsigned SkipsOfThisBuild()
{
    static const unsigned skip = [] {
        unsigned bits = 0;
        for (unsigned stage : {0x1u, 0x10u}) {
            SceneRun trial(16, 1, 0x11u & ~stage);
            if (!trial.started || !trial.Frame(0) || !trial.Frame(0)) bits |= stage;
        }
        std::fprintf(stderr, "stages skipped (not in this build): %s%s%s\n", bits & 0x1 ? "forces " : "",
                     bits & 0x10 ? "burn" : "", bits == 0 ? "none" : "");
        return bits;
    }();
    return skip;
}

int TeamSizes(int i) { return i == 0 ? 1 : i == 1 ? 2 : std::min(bench::AllowedCpus(), 8); }

void BM_FrameVsParts(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    bench::RowLoad load("BM_FrameVsParts", false);
    SceneRun run(n, threads, SkipsOfThisBuild());
    if (!run.started) {
        state.SkipWithError("the scene did not start");
        return;
    }
    SmokeDynamicsMem& o = *run.o;
    SimulationHost& host = run.host;
    // A few frames first, so the plume moves and the steps of a frame are settled.
    for (int i = 0; i < 3; ++i) run.Frame(0);
    std::vector<double> frames, parts;
    for (auto _ : state) {
        const auto a = Clock::now();
        if (!run.Frame()) {
            state.SkipWithError("a frame failed");
            return;
        }
        const double frameTime = Seconds(a, Clock::now());
        frames.push_back(frameTime);
        state.SetIterationTime(frameTime);

        // The next frame by hand: the same calls, only these timed.
        const int frame = run.nextFrame++;
        float largest = 0.0f;
        double total = 0.0;
        o.GetVmax(&largest, &total);
        int count = 1;
        if (largest > 0.0f) {
            count = StepsOfFrame(CflStepCount(o.voxelSize * o.cflFactor / largest), o.minStepsPerFrame,
                                 o.maxStepsPerFrame);
            o.stepCount = count;
            o.dt = o.timeScale / static_cast<float>(count);
        }
        double spent = 0.0;
        const int ticks = host.GetTicksPerFrame();
        for (int i = 0; i < count; ++i) {
            o.lastStepOfFrame = i == count - 1;
            o.ClearFlags();
            const int t = static_cast<int>(((static_cast<float>(i) + 1.001f) / static_cast<float>(count) +
                                            static_cast<float>(frame - 1)) *
                                           static_cast<float>(ticks));
            const auto s0 = Clock::now();
            o.ApplySources(t, nullptr, nullptr);
            const auto s1 = Clock::now();
            o.RunStep(o.threadCount, frame);
            spent += Seconds(s0, s1) + Seconds(s1, Clock::now());
        }
        const std::wstring name = MakeOutputName(host.GetPath(0), frame);
        vfFrameIOInfo io;
        io.transform = o.simToWorld;
        const auto w0 = Clock::now();
        o.SaveOutput(name.c_str(), host.GetSaveChannelMask(), &io, 1);
        spent += Seconds(w0, Clock::now());
        parts.push_back(spent);
    }
    // Medians: a frame that another process slowed down does not decide the ratio.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    const double partsMedian = median(parts);
    state.counters["frame_over_parts"] = partsMedian > 0.0 ? median(frames) / partsMedian : 0.0;
    state.counters["load1"] = load.Load1();
}

void BM_StepRate(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const int threads = TeamSizes(static_cast<int>(state.range(1)));
    const bool projectionOnly = state.range(2) == 1;
    bench::RowLoad load("BM_StepRate", false);
    const unsigned buildSkips = SkipsOfThisBuild();
    SceneRun run(n, threads, buildSkips);
    if (!run.started) {
        state.SkipWithError("the scene did not start");
        return;
    }
    for (int i = 0; i < 2; ++i) run.Frame(0);
    // Projection alone: every other stage skipped; the rest: the projection skipped.
    run.host.skip = projectionOnly ? (0x1 | 0x2 | 0x8 | 0x10) : (buildSkips | 0x4);
    int frame = run.nextFrame;
    for (auto _ : state) run.o->RunStep(threads, frame++);
    state.counters["threads"] = threads;
    state.counters["voxel_steps_per_s"] =
        benchmark::Counter(static_cast<double>(run.o->cellCount), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["load1"] = load.Load1();
}

void BM_CopyRate(benchmark::State& state)
{
    const size_t cells = static_cast<size_t>(state.range(0)) * state.range(0) * state.range(0);
    const int threads = TeamSizes(static_cast<int>(state.range(1)));
    bench::RowLoad load("BM_CopyRate", false);
    // The step's velocity, scalar and output fields: eight float fields.
    std::vector<std::vector<uint8_t>> from, to;
    std::vector<std::pair<const void*, void*>> arrays;
    for (int f = 0; f < 8; ++f) {
        from.push_back(bench::Touched(cells * sizeof(float)));
        to.push_back(bench::Touched(cells * sizeof(float), 2));
    }
    for (int f = 0; f < 8; ++f) arrays.emplace_back(from[f].data(), to[f].data());
    for (auto _ : state) bench::ParallelCopy(arrays, cells * sizeof(float), threads);
    state.counters["threads"] = threads;
    state.counters["voxels_per_s"] =
        benchmark::Counter(static_cast<double>(cells), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["load1"] = load.Load1();
}

void BM_CancelLatency(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    bench::RowLoad load("BM_CancelLatency", false);
    SceneRun run(n, threads, SkipsOfThisBuild());
    if (!run.started) {
        state.SkipWithError("the scene did not start");
        return;
    }
    for (int i = 0; i < 2; ++i) run.Frame(0);
    // One step's time on this scene, the unit of the latency.
    const auto s0 = Clock::now();
    run.o->RunStep(threads, run.nextFrame);
    const double step = Seconds(s0, Clock::now());
    double latency = 0.0;
    int samples = 0;
    for (auto _ : state) {
        run.host.stop = false;
        std::atomic<int64_t> refusedAt{0};
        std::thread refuser([&] {
            std::this_thread::sleep_for(std::chrono::duration<double>(step / 2.0));
            refusedAt = Clock::now().time_since_epoch().count();
            run.host.stop = true;
        });
        run.o->SimulateFrame(run.nextFrame, 0, nullptr, nullptr);
        const auto returned = Clock::now();
        refuser.join();
        const double seconds =
            std::max(0.0, std::chrono::duration<double>(returned.time_since_epoch() -
                                                        Clock::duration(refusedAt.load()))
                              .count());
        latency += seconds;
        ++samples;
        state.SetIterationTime(seconds);
    }
    run.host.stop = false;
    state.counters["step_ms"] = step * 1000.0;
    state.counters["share_of_step"] = samples > 0 && step > 0.0 ? latency / samples / step : 0.0;
    state.counters["load1"] = load.Load1();
}

void FrameRows(benchmark::internal::Benchmark* b)
{
    for (int n : {128}) b->Args({n, std::min(bench::AllowedCpus(), 8)});
}

void RateRows(benchmark::internal::Benchmark* b)
{
    for (int n : {128, 256})
        for (int t = 0; t < 3; ++t)
            for (int projection = 0; projection < 2; ++projection) b->Args({n, t, projection});
}

void CopyRows(benchmark::internal::Benchmark* b)
{
    for (int n : {128, 256})
        for (int t = 0; t < 3; ++t) b->Args({n, t});
}

}  // namespace

BENCHMARK(BM_FrameVsParts)->Apply(FrameRows)->Iterations(11)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StepRate)->Apply(RateRows)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyRate)->Apply(CopyRows)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CancelLatency)->Args({128, 2})->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
