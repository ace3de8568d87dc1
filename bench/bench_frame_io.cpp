// Native frame save and load of a 256^3 frame with smoke, temperature, fuel and
// velocity, against writing and reading the same float arrays raw to the same disk.
//
// The raw baselines: the six arrays written through the atomic writer and given up
// before its commit (page cache only), the same committed (synced and renamed: the
// durability a cache save has), and fread into freshly allocated arrays
// and into arrays already in memory, on one thread and split over all processors. The
// loads run in an object that has held a frame of the size, as in a conversion, on one
// processor and on all. Read the results as ratios of the frame operations to these
// baselines (goals: a load on one processor at most 1.3x the one-thread read in place;
// load and marking on all processors at most 1.5x the read in place on all).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchBaselines.h"

#include "core/SmokeDynamicsMem.h"
#include "platform/AtomicFile.h"
#include "platform/WideString.h"
#include "BenchFolder.h"
#include "BenchPlume.h"

namespace {

constexpr int kN = 256;
constexpr FieldId kSaved[] = {FIELD_OUT_SMOKE,      FIELD_OUT_TEMPERATURE, FIELD_OUT_FIRE,
                              FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y,  FIELD_OUT_VELOCITY_Z};
constexpr ChannelMask kMask = CHANNEL_SMOKE | CHANNEL_TEMP | CHANNEL_FIRE | CHANNEL_VEL;


struct Fixture {
    bench::Folder folder;
    const std::filesystem::path& dir = folder.dir;
    std::unique_ptr<SmokeDynamicsMem> frame;
    Fixture()
    {
        frame = std::make_unique<SmokeDynamicsMem>();
        bench::FillPlume(*frame, kN, kMask);
    }
};

Fixture& Shared()
{
    static Fixture f;
    return f;
}

int64_t RawBytes() { return int64_t{kN} * kN * kN * 4 * 6; }

void BM_SaveOutput(benchmark::State& state)
{
    Fixture& f = Shared();
    const std::wstring path = FromPath(f.dir / "frame_0001.kvc");
    vfFrameIOInfo info;
    for (auto _ : state)
        if (f.frame->SaveOutput(path.c_str(), kMask, &info, 2) != 1) state.SkipWithError("save failed");
    state.SetBytesProcessed(state.iterations() * RawBytes());
    state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(f.dir / "frame_0001.kvc")) / 1e6;
}

/// The six arrays, raw, as the file the raw reads read.
bool WriteRaw(Fixture& f, const std::string& path)
{
    AtomicFileWriter out;
    bool ok = out.Open(path);
    for (FieldId id : kSaved)
        ok = ok && out.Write(f.frame->fieldData[id], sizeof(float) * static_cast<size_t>(f.frame->cellCount));
    return ok && out.Commit();
}

void RawWrite(benchmark::State& state, bool sync)
{
    Fixture& f = Shared();
    const std::string path = (f.dir / "raw.bin").string();
    for (auto _ : state) {
        std::filesystem::remove(path);  // a new file each time, as a cache save makes one
        AtomicFileWriter out;
        bool ok = out.Open(path);
        for (FieldId id : kSaved)
            ok = ok && out.Write(f.frame->fieldData[id], sizeof(float) * static_cast<size_t>(f.frame->cellCount));
        if (sync)
            ok = ok && out.Commit();
        else
            ok = ok && std::fflush(out.File()) == 0;
        if (!ok) state.SkipWithError("write failed");
        out.Abandon();
    }
    state.SetBytesProcessed(state.iterations() * RawBytes());
}
void BM_RawWrite(benchmark::State& state) { RawWrite(state, false); }
void BM_RawWriteSync(benchmark::State& state) { RawWrite(state, true); }

/// The argument is the number of processors the process may use (0: all it has), so
/// the load's own threads and the baselines' agree.
int CpusOf(benchmark::State& state) { return state.range(0) > 0 ? static_cast<int>(state.range(0)) : bench::AllowedCpus(); }

void Load(benchmark::State& state, int emptySelector)
{
    Fixture& f = Shared();
    const std::wstring path = FromPath(f.dir / "frame_0001.kvc");
    vfFrameIOInfo info;
    if (f.frame->SaveOutput(path.c_str(), kMask, &info, 2) != 1) state.SkipWithError("save failed");
    const bench::PinnedCpus pinned(CpusOf(state));
    // An object that has held a frame of this size, as in a conversion.
    SmokeDynamicsMem o;
    if (o.LoadOutput(path.c_str(), &info, emptySelector, 0xFFFFF, 0) != 1) state.SkipWithError("load failed");
    for (auto _ : state)
        if (o.LoadOutput(path.c_str(), &info, emptySelector, 0xFFFFF, 0) != 1) state.SkipWithError("load failed");
    state.SetBytesProcessed(state.iterations() * RawBytes());
}
void BM_LoadOutput(benchmark::State& state) { Load(state, 0); }
void BM_LoadOutputMarkingEmpty(benchmark::State& state) { Load(state, 0xFFFFF); }

void RawRead(benchmark::State& state, bool fresh)
{
    Fixture& f = Shared();
    const std::string path = (f.dir / "raw.bin").string();
    if (!WriteRaw(f, path)) state.SkipWithError("write failed");
    const size_t n = static_cast<size_t>(f.frame->cellCount);
    std::vector<std::unique_ptr<float[]>> kept;
    for (int c = 0; c < 6; ++c) kept.emplace_back(new float[n]());
    for (auto _ : state) {
        std::vector<std::unique_ptr<float[], decltype(&std::free)>> made;
        FILE* file = std::fopen(path.c_str(), "rb");
        for (int c = 0; c < 6; ++c) {
            float* out = kept[c].get();
            if (fresh) {
                made.emplace_back(static_cast<float*>(std::calloc(n, sizeof(float))), &std::free);
                out = made.back().get();
            }
            if (std::fread(out, sizeof(float), n, file) != n) state.SkipWithError("short read");
        }
        std::fclose(file);
        benchmark::DoNotOptimize(made);
    }
    state.SetBytesProcessed(state.iterations() * RawBytes());
}
void BM_RawReadFresh(benchmark::State& state) { RawRead(state, true); }
void BM_RawReadInPlace(benchmark::State& state) { RawRead(state, false); }

/// The raw arrays read into memory already held, each array cut into one range per
/// processor and the ranges read side by side (pread), on the processors of the
/// argument.
void BM_RawReadInPlaceThreads(benchmark::State& state)
{
    Fixture& f = Shared();
    const std::string path = (f.dir / "raw.bin").string();
    if (!WriteRaw(f, path)) state.SkipWithError("write failed");
    const int threads = CpusOf(state);
    const size_t bytes = static_cast<size_t>(f.frame->cellCount) * sizeof(float);
    std::vector<std::vector<uint8_t>> kept;
    for (int c = 0; c < 6; ++c) kept.push_back(bench::Touched(bytes));
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_RDONLY);
        auto share = [&](int t) {
            const size_t begin = bytes * static_cast<size_t>(t) / static_cast<size_t>(threads);
            const size_t end = bytes * static_cast<size_t>(t + 1) / static_cast<size_t>(threads);
            for (int c = 0; c < 6; ++c)
                if (pread(fd, kept[c].data() + begin, end - begin, static_cast<off_t>(c * bytes + begin)) !=
                    static_cast<ssize_t>(end - begin))
                    std::abort();
        };
        std::vector<std::thread> team;
        for (int t = 1; t < threads; ++t) team.emplace_back(share, t);
        share(0);
        for (std::thread& th : team) th.join();
        close(fd);
    }
    state.SetBytesProcessed(state.iterations() * RawBytes());
}

}  // namespace

BENCHMARK(BM_RawWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RawWriteSync)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SaveOutput)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RawReadFresh)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RawReadInPlace)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
// Argument: processors (0: all).
BENCHMARK(BM_RawReadInPlaceThreads)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_LoadOutput)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_LoadOutputMarkingEmpty)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

BENCHMARK_MAIN();
