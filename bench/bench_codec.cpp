// Run-length codec throughput on one 256^3 channel (64 MiB of floats) against memcpy of
// the same 64 MiB on the same single core.
//
// Three kinds of data (second argument): 0 smooth, a channel with 60% of its voxels
// exactly zero in connected regions, as smoke or fuel look; 1 dense, the same field with
// no zeros at all, as temperature or velocity inside a plume look; 2 speckled, short
// runs of one to four values and one to four zeros, as the noisy edges of smoke look.
// Every benchmark reports the bytes of the float channel per second, so each codec
// figure divided by the memcpy figure is the ratio to plain copying (goals on one
// core: encode at least 0.5 and decode at least 1 on smooth data, both at least 0.4 on
// speckled data). Run it pinned to one core (taskset -c N). The load average is printed
// before each row.
//
// KVR_BENCH_RLE_PATH=scalar|avx2|avx512 limits the codec to that instruction path (the
// widest the processor has when unset), so the paths can be compared on one machine.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <random>
#include <vector>

#include "bench/BenchBaselines.h"
#include "cache/RleCodecPaths.h"
#include "cache/RunLengthCodec.h"

namespace {

constexpr int kSide = 256;
constexpr size_t kCount = size_t{kSide} * kSide * kSide;
constexpr int64_t kChannelBytes = static_cast<int64_t>(kCount * sizeof(float));
constexpr int kDataKinds = 3;

std::vector<float> SmoothField()
{
    std::vector<float> v(kCount);
    for (int x = 0; x < kSide; ++x)
        for (int y = 0; y < kSide; ++y)
            for (int z = 0; z < kSide; ++z) {
                const float fx = x * 0.031f, fy = y * 0.027f, fz = z * 0.023f;
                v[(size_t(x) * kSide + y) * kSide + z] =
                    std::sin(fx) * std::cos(fy + 0.5f) + 0.6f * std::sin(fz + fx * 0.7f) + 0.3f * std::cos(fy * 1.9f);
            }
    return v;
}

/// The channel of a data kind (see the top of the file).
const std::vector<float>& Channel(int data = 0)
{
    static const std::vector<float> channels[kDataKinds] = {
        [] {
            // Shifted down so that its lowest 60% are cut to exactly zero.
            std::vector<float> v = SmoothField();
            std::vector<float> sorted(v);
            auto cut = sorted.begin() + static_cast<std::ptrdiff_t>(kCount * 6 / 10);
            std::nth_element(sorted.begin(), cut, sorted.end());
            const float threshold = *cut;
            for (float& f : v) f = f > threshold ? (f - threshold) * 40.0f : 0.0f;
            return v;
        }(),
        [] {
            std::vector<float> v = SmoothField();
            for (float& f : v) f = 3.0f + f;  // never zero
            return v;
        }(),
        [] {
            std::vector<float> v = SmoothField();
            std::mt19937 rng(5);
            for (size_t i = 0; i < kCount;) {
                const size_t values = 1 + rng() % 4, zeros = 1 + rng() % 4;
                for (size_t k = 0; k < values && i < kCount; ++k, ++i) v[i] = 3.0f + v[i];
                for (size_t k = 0; k < zeros && i < kCount; ++k, ++i) v[i] = 0.0f;
            }
            return v;
        }(),
    };
    return channels[data];
}

float SignedScale(int data)
{
    static float scales[kDataKinds] = {-1.0f, -1.0f, -1.0f};
    if (scales[data] < 0.0f) scales[data] = MaxAbsFinite(Channel(data).data(), kCount) / kRleSignedRange;
    return scales[data];
}

float UnsignedScale(int data)
{
    static float scales[kDataKinds] = {-1.0f, -1.0f, -1.0f};
    if (scales[data] < 0.0f) scales[data] = MaxFinite(Channel(data).data(), kCount) / kRleUnsignedRange;
    return scales[data];
}

enum Kind { kFloat, kShort, kUShort };

int EncodeKind(Kind kind, int data, RleOutput& out)
{
    const float* v = Channel(data).data();
    switch (kind) {
    case kFloat: return EncodeFloatRLE(out, v, kCount);
    case kShort: return EncodeShortRLE(out, nullptr, v, kCount, SignedScale(data));
    case kUShort: return EncodeUShortRLE(out, nullptr, v, kCount, UnsignedScale(data));
    }
    return 0;
}

const std::vector<uint8_t>& Encoded(Kind kind, int data)
{
    static std::vector<uint8_t> blocks[3][kDataKinds];
    if (blocks[kind][data].empty()) {
        MemoryRleOutput out;
        EncodeKind(kind, data, out);
        blocks[kind][data].assign(out.Bytes().begin(), out.Bytes().end());
    }
    return blocks[kind][data];
}

void BM_Memcpy(benchmark::State& state)
{
    bench::RowLoad row("memcpy", false);
    const std::vector<float>& src = Channel();
    std::vector<float> dst(kCount);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), kChannelBytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kChannelBytes);
}

void BM_Encode(benchmark::State& state)
{
    const Kind kind = static_cast<Kind>(state.range(0));
    const int data = static_cast<int>(state.range(1));
    bench::RowLoad row("encode", false);
    Channel(data);
    MemoryRleOutput out;
    out.Reserve(2 * kChannelBytes + 64);
    EncodeKind(kind, data, out);  // every page of the output touched once before timing
    for (auto _ : state) {
        out.Clear();
        if (EncodeKind(kind, data, out) != 1) state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(out.Bytes().data());
    }
    state.SetBytesProcessed(state.iterations() * kChannelBytes);
    state.counters["size_ratio"] = double(out.Bytes().size()) / double(kChannelBytes);
}

void BM_Decode(benchmark::State& state)
{
    const Kind kind = static_cast<Kind>(state.range(0));
    const int data = static_cast<int>(state.range(1));
    bench::RowLoad row("decode", false);
    const std::vector<uint8_t>& block = Encoded(kind, data);
    std::vector<float> dst(kCount);
    const float scale = kind == kShort ? SignedScale(data) : UnsignedScale(data);
    for (auto _ : state) {
        MemoryRleInput in(block.data(), block.size());
        int ok = 0;
        switch (kind) {
        case kFloat: ok = DecodeFloatRLE(in, dst.data(), kCount, 41); break;
        case kShort: ok = DecodeShortRLE(in, nullptr, dst.data(), kCount, scale, uint16_t{41}); break;
        case kUShort: ok = DecodeUShortRLE(in, nullptr, dst.data(), kCount, scale, 41); break;
        }
        if (ok != 1) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kChannelBytes);
}

void Kinds(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"kind(0=float,1=short,2=ushort)", "data(0=smooth,1=dense,2=speckled)"});
    for (int data = 0; data < kDataKinds; ++data)
        for (int k : {kFloat, kShort, kUShort}) b->Args({k, data});
}

} // namespace

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Encode)->Apply(Kinds)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Decode)->Apply(Kinds)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    if (const char* want = std::getenv("KVR_BENCH_RLE_PATH")) {
        const std::string w = want;
        RlePath path = RlePath::Avx512;
        if (w == "scalar" || w == "0") path = RlePath::Scalar;
        else if (w == "avx2" || w == "1") path = RlePath::Avx2;
        else if (w != "avx512" && w != "2") {
            std::fprintf(stderr, "KVR_BENCH_RLE_PATH: scalar, avx2 or avx512, not %s\n", want);
            return 2;
        }
        RleLimitPath(path);
    }
    static const char* const kNames[] = {"scalar", "avx2", "avx512"};
    std::fprintf(stderr, "codec path: %s (widest here: %s)\n", kNames[static_cast<int>(RleActivePath())],
                 kNames[static_cast<int>(RleWidestPath())]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
