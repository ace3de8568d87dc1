// Saving and loading a 128^3 illumination map as a KVL file, against writing and
// reading the raw floats of the three channels in the same folder, each synced to
// disk like the save is. The map is a smooth lit field with black regions, as the
// passes leave it.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/ChannelMask.h"
#include "core/SmokeDynamicsMem.h"
#include "platform/AtomicFile.h"
#include "preview/ShadingTypes.h"

namespace {

// 128^3 is 2,097,152 cells; the three float channels give 12 bytes per cell, about 25 MB, which is
// the figure every benchmark here passes to SetBytesProcessed.
constexpr int kSide = 128;

// Every voxel is classified 0 and every emission is marked empty, so BeginIllumMap gets a shader
// while the channel values that are saved are only those MakeMap writes itself.
class NoShader : public IllumShader {
public:
    uint8_t Classify(VoxelSample*) override { return 0; }
    void Emit(VoxelSample*, IllumEmission* e) override { e->empty = 1; }
};

std::filesystem::path Folder()
{
    // Built once per process, and named by the process id so that runs at the same time do not
    // share files; Cleanup removes it when the program exits.
    static const std::filesystem::path dir = [] {
        auto d = std::filesystem::temp_directory_path() / ("kvr_bench_kvl_" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

void MakeMap(SmokeDynamicsMem& o)
{
    o.AllocateChannelFields(kSide, kSide, kSide, kSide, kSide, kSide, 1.0f, CHANNEL_SMOKE);
    NoShader shader;
    o.BeginIllumMap(&shader, nullptr);
    // The index follows x outermost and z innermost, so i = (x * 128 + y) * 128 + z.
    int64_t i = 0;
    for (int x = 0; x < kSide; ++x)
        for (int y = 0; y < kSide; ++y)
            for (int z = 0; z < kSide; ++z, ++i) {
                // The black regions are the slab z < 20 and the column x > 90, y > 90. Elsewhere v
                // = 50 / (1 + 0.001 r^2) around (40, 60): v = 50 there, and at (0, 0) r^2 = 5200,
                // so v = 50 / 6.2, about 8.06.
                const bool dark = z < 20 || (x > 90 && y > 90);
                const float v = dark ? 0.0f : 50.0f / (1.0f + 0.001f * ((x - 40) * (x - 40) + (y - 60) * (y - 60)));
                o.illumRed[i] = v;
                o.illumGreen[i] = 0.8f * v;
                o.illumBlue[i] = 0.5f * v + 0.01f * z;
            }
    o.illumMapPath = (Folder() / "map.kvl").string();
}

void SaveKvl(benchmark::State& state)
{
    SmokeDynamicsMem o;
    MakeMap(o);
    for (auto _ : state)
        if (!o.SaveIllumMap()) state.SkipWithError("save failed");
    // This is the size of the file left by the last save, to set beside the raw 12 bytes per cell
    // that WriteRaw writes.
    state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(o.illumMapPath));
    state.SetBytesProcessed(state.iterations() * o.cellCount * 12);
}
BENCHMARK(SaveKvl)->Unit(benchmark::kMillisecond)->UseRealTime();

void LoadKvl(benchmark::State& state)
{
    SmokeDynamicsMem o;
    MakeMap(o);
    // This untimed save gives the loop a file to load.
    o.SaveIllumMap();
    for (auto _ : state)
        if (!o.LoadIllumMap()) state.SkipWithError("load failed");
    state.SetBytesProcessed(state.iterations() * o.cellCount * 12);
}
BENCHMARK(LoadKvl)->Unit(benchmark::kMillisecond)->UseRealTime();

/// The three arrays, raw, through the atomic writer: a synced temporary renamed over
/// the target, as the map's own save does.
bool WriteArrays(const SmokeDynamicsMem& o, const std::string& target, size_t n)
{
    AtomicFileWriter out;
    bool ok = out.Open(target);
    // Because of the short-circuit, once Open or a Write fails no further writes are made and
    // Commit is skipped.
    for (const float* a : {o.illumRed, o.illumGreen, o.illumBlue}) ok = ok && out.Write(a, sizeof(float) * n);
    return ok && out.Commit();
}

void WriteRaw(benchmark::State& state)
{
    SmokeDynamicsMem o;
    MakeMap(o);
    const std::string target = (Folder() / "raw.bin").string();
    const size_t n = static_cast<size_t>(o.cellCount);
    for (auto _ : state)
        if (!WriteArrays(o, target, n)) state.SkipWithError("write failed");
    state.SetBytesProcessed(state.iterations() * o.cellCount * 12);
}
BENCHMARK(WriteRaw)->Unit(benchmark::kMillisecond)->UseRealTime();

void ReadRaw(benchmark::State& state)
{
    SmokeDynamicsMem o;
    MakeMap(o);
    const std::string target = (Folder() / "raw.bin").string();
    const size_t n = static_cast<size_t>(o.cellCount);
    // The file is written once, untimed. The loop then reads it back into the same arrays MakeMap
    // filled, and the float count is kept so the reads stay in place.
    if (!WriteArrays(o, target, n)) state.SkipWithError("write failed");
    for (auto _ : state) {
        FILE* f = std::fopen(target.c_str(), "rb");
        size_t got = 0;
        for (float* a : {o.illumRed, o.illumGreen, o.illumBlue}) got += std::fread(a, sizeof(float), n, f);
        std::fclose(f);
        benchmark::DoNotOptimize(got);
    }
    state.SetBytesProcessed(state.iterations() * o.cellCount * 12);
}
BENCHMARK(ReadRaw)->Unit(benchmark::kMillisecond)->UseRealTime();

// A static object whose destructor removes the folder at program exit.
struct Cleanup {
    ~Cleanup() { std::filesystem::remove_all(Folder()); }
} cleanup;

}  // namespace

BENCHMARK_MAIN();
