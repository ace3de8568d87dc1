// Field3D save and load of bench_frame_io's 256^3 plume frame (smoke, temperature, fuel,
// velocity), with our filter 641 and with deflate, against the native KVC save and load
// of the same frame in the same run. Read the results as ratios to the native ones.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/SimulationHost.h"
#include "core/SmokeDynamicsMem.h"
#include "platform/WideString.h"
#include "tools/common/ToolHost.h"
#include "BenchFolder.h"
#include "BenchPlume.h"

namespace {

// Saves and loads one synthetic 256^3 plume frame three ways (native KVC, Field3D without the
// deflate host, and Field3D with deflate) and reports each as throughput over the frame's raw
// size. Fixture fills the frame once behind Shared. PathOf gives each kind its own file in the
// bench folder. SaveAs writes that file, lending the frame a DeflateHost only for the deflate
// kind. Load calls SaveAs once before its timed loop, so it always reads a file written by this
// run.
constexpr int kN = 256;
constexpr ChannelMask kMask = CHANNEL_SMOKE | CHANNEL_TEMP | CHANNEL_FIRE | CHANNEL_VEL;


/// A host that only asks for deflate in Field3D files.
class DeflateHost final : public ToolHost {
public:
    DeflateHost() { quiet = true; }
    float GetScale() override { return 0.0f; }
    bool UseDeflate() override { return true; }
};

struct Fixture {
    bench::Folder folder;
    // Binds to the member declared just above, so folder must stay declared before dir.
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
    // A function-local static, so the plume is built on the first call and every benchmark saves
    // or loads the same frame.
    static Fixture f;
    return f;
}

// 256^3 cells times 4 bytes times 6 gives 402,653,184 bytes (about 403 MB) credited per iteration,
// whatever the file's actual size.
int64_t RawBytes() { return int64_t{kN} * kN * kN * 4 * 6; }

enum Kind { kNative, kKvrrle, kDeflate };

std::filesystem::path PathOf(Kind kind)
{
    return Shared().dir / (kind == kNative ? "frame.kvc" : kind == kKvrrle ? "frame.f3d" : "frame_deflate.f3d");
}

bool SaveAs(Kind kind)
{
    Fixture& f = Shared();
    DeflateHost host;
    if (kind == kDeflate) f.frame->SetHost(&host);
    vfFrameIOInfo info;
    const bool ok = f.frame->SaveOutput(FromPath(PathOf(kind)).c_str(), kMask, &info, 2) == 1;
    // host lives only in this call, so the frame's pointer to it is cleared before returning, for
    // every kind.
    f.frame->SetHost(nullptr);
    return ok;
}

void Save(benchmark::State& state, Kind kind)
{
    for (auto _ : state)
        if (!SaveAs(kind)) state.SkipWithError("save failed");
    state.SetBytesProcessed(state.iterations() * RawBytes());
    // Reports the size of the last file written, in units of 1e6 bytes.
    state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(PathOf(kind))) / 1e6;
}

void Load(benchmark::State& state, Kind kind)
{
    // Done outside the timed loop so that only loading is measured.
    if (!SaveAs(kind)) state.SkipWithError("save failed");
    const std::wstring path = FromPath(PathOf(kind));
    SmokeDynamicsMem o;
    vfFrameIOInfo info;
    for (auto _ : state)
        if (o.LoadOutput(path.c_str(), &info, 0, 0xFFFFF, 0) != 1) state.SkipWithError("load failed");
    state.SetBytesProcessed(state.iterations() * RawBytes());
}

void BM_NativeSave(benchmark::State& s) { Save(s, kNative); }
void BM_F3DSaveKvrrle(benchmark::State& s) { Save(s, kKvrrle); }
void BM_F3DSaveDeflate(benchmark::State& s) { Save(s, kDeflate); }
void BM_NativeLoad(benchmark::State& s) { Load(s, kNative); }
void BM_F3DLoadKvrrle(benchmark::State& s) { Load(s, kKvrrle); }
void BM_F3DLoadDeflate(benchmark::State& s) { Load(s, kDeflate); }

}  // namespace

BENCHMARK(BM_NativeSave)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_F3DSaveKvrrle)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_F3DSaveDeflate)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_NativeLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_F3DLoadKvrrle)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_F3DLoadDeflate)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

BENCHMARK_MAIN();
