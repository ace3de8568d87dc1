// kvrpreview's movie as a user runs it: 48 frames of the sample generator's plume
// (frames 1 to 48, --size 40) rendered at 640 x 360 in the foreground and written as an
// MSVC or a "DIB " movie, against the same run with --render-only (the same loads and
// foreground renders, nothing written). The tool is timed as a whole process, since its
// movie code lives in the tool; every run pays the same start, GL set-up and loads.
//
// BM_MovieAgainstRenders runs the three kinds in turn within each iteration, so a change
// of the machine's load falls on all of them alike, and reports the real seconds of each
// and the ratios. Goals: MSVC at most 1.10 of the renders alone, "DIB " at most 1.05.
// The movies go to KVR_BENCH_DIR (default /tmp).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchBaselines.h"
#include "BenchChild.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFirst = 1, kLast = 48;
constexpr const char* kSize = "640x360";

/// The real seconds `program` with `args` took, or a negative number when it did not
/// end with 0.
double RunTimed(const std::string& program, const std::vector<std::string>& args)
{
    const bench::ChildUse use = bench::RunChild(program, args);
    return use.ok ? use.realSeconds : -1.0;
}

/// The generator's frames in a folder of their own, removed at exit.
struct Frames {
    fs::path dir;
    bool ok = false;

    Frames()
    {
        const char* base = std::getenv("KVR_BENCH_DIR");
        std::string pattern = (fs::path(base ? base : "/tmp") / "kvrmovie-XXXXXX").string();
        if (!mkdtemp(pattern.data())) return;
        dir = pattern;
        ok = RunTimed(KVRGEN_PATH, {"--out", Base(), "--frames", std::to_string(kFirst), std::to_string(kLast),
                                    "--size", "40"}) >= 0.0;
    }
    ~Frames()
    {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
    std::string Base() const { return (dir / "plume_.kvc").string(); }
};

Frames& Series()
{
    static Frames frames;
    return frames;
}

enum Kind { kRenderOnly, kMsvc, kDib, kKinds };

std::vector<std::string> MovieArgs(const Frames& f, Kind kind)
{
    std::vector<std::string> args = {"movie", "--in", f.Base(), "--frames", std::to_string(kFirst),
                                     std::to_string(kLast), "--size", kSize, "--fps", "12"};
    if (kind == kRenderOnly) {
        args.push_back("--render-only");
    } else {
        args.insert(args.end(), {"--codec", kind == kMsvc ? "MSVC" : "DIB ", "--out", (f.dir / "movie.avi").string()});
    }
    return args;
}

void BM_MovieAgainstRenders(benchmark::State& state)
{
    Frames& f = Series();
    if (!f.ok) {
        state.SkipWithError("the generator's frames could not be written");
        return;
    }
    // One run of each first: the frames are in the page cache and Mesa's shader cache warm.
    for (int k = 0; k < kKinds; ++k)
        if (RunTimed(KVRPREVIEW_PATH, MovieArgs(f, static_cast<Kind>(k))) < 0.0) {
            state.SkipWithError("kvrpreview movie failed");
            return;
        }
    double seconds[kKinds] = {0, 0, 0};
    const double loadBefore = bench::LoadAverage1();
    int turn = 0;
    for (auto _ : state) {
        for (int i = 0; i < kKinds; ++i) {
            const Kind kind = static_cast<Kind>((turn + i) % kKinds);  // each kind goes first in turn
            const double took = RunTimed(KVRPREVIEW_PATH, MovieArgs(f, kind));
            if (took < 0.0) {
                state.SkipWithError("kvrpreview movie failed");
                return;
            }
            seconds[kind] += took;
            std::error_code ec;
            fs::remove(f.dir / "movie.avi", ec);
        }
        ++turn;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["render_only_s"] = seconds[kRenderOnly] / n;
    state.counters["msvc_s"] = seconds[kMsvc] / n;
    state.counters["dib_s"] = seconds[kDib] / n;
    state.counters["msvc_ratio"] = seconds[kMsvc] / seconds[kRenderOnly];
    state.counters["dib_ratio"] = seconds[kDib] / seconds[kRenderOnly];
    state.counters["load_before"] = loadBefore;
    state.counters["load_after"] = bench::LoadAverage1();
}

BENCHMARK(BM_MovieAgainstRenders)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
