// Run-length codec throughput on one 256^3 channel against memcpy of the same bytes.
//
// The channel is smooth with 60% of its voxels exactly zero, in connected regions, as a
// smoke or fuel channel of a simulation frame looks. Every benchmark reports the bytes of
// the float channel per second, so each codec figure divided by the memcpy figure is
// the ratio to plain copying (goal: at least 0.25 for every encoder and decoder).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "cache/RunLengthCodec.h"

namespace {

constexpr int kSide = 256;
constexpr size_t kCount = size_t{kSide} * kSide * kSide;
constexpr int64_t kChannelBytes = static_cast<int64_t>(kCount * sizeof(float));

/// A smooth field, shifted down so that its lowest 60% are cut to exactly zero.
const std::vector<float>& Channel()
{
    static const std::vector<float> channel = [] {
        std::vector<float> v(kCount);
        for (int x = 0; x < kSide; ++x)
            for (int y = 0; y < kSide; ++y)
                for (int z = 0; z < kSide; ++z) {
                    const float fx = x * 0.031f, fy = y * 0.027f, fz = z * 0.023f;
                    v[(size_t(x) * kSide + y) * kSide + z] =
                        std::sin(fx) * std::cos(fy + 0.5f) + 0.6f * std::sin(fz + fx * 0.7f) + 0.3f * std::cos(fy * 1.9f);
                }
        std::vector<float> sorted(v);
        auto cut = sorted.begin() + static_cast<std::ptrdiff_t>(kCount * 6 / 10);
        std::nth_element(sorted.begin(), cut, sorted.end());
        const float threshold = *cut;
        for (float& f : v) f = f > threshold ? (f - threshold) * 40.0f : 0.0f;
        return v;
    }();
    return channel;
}

float SignedScale()
{
    static const float scale = MaxAbsFinite(Channel().data(), kCount) / kRleSignedRange;
    return scale;
}

float UnsignedScale()
{
    static const float scale = MaxFinite(Channel().data(), kCount) / kRleUnsignedRange;
    return scale;
}

enum Kind { kFloat, kShort, kUShort };

int EncodeKind(Kind kind, RleOutput& out)
{
    const float* v = Channel().data();
    switch (kind) {
    case kFloat: return EncodeFloatRLE(out, v, kCount);
    case kShort: return EncodeShortRLE(out, nullptr, v, kCount, SignedScale());
    case kUShort: return EncodeUShortRLE(out, nullptr, v, kCount, UnsignedScale());
    }
    return 0;
}

const std::vector<uint8_t>& Encoded(Kind kind)
{
    static std::vector<uint8_t> blocks[3];
    if (blocks[kind].empty()) {
        MemoryRleOutput out;
        EncodeKind(kind, out);
        blocks[kind] = out.Bytes();
    }
    return blocks[kind];
}

void BM_Memcpy(benchmark::State& state)
{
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
    MemoryRleOutput out;
    out.Reserve(kChannelBytes + 64);
    for (auto _ : state) {
        out.Clear();
        if (EncodeKind(kind, out) != 1) state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(out.Bytes().data());
    }
    state.SetBytesProcessed(state.iterations() * kChannelBytes);
    state.counters["size_ratio"] = double(out.Bytes().size()) / double(kChannelBytes);
}

void BM_Decode(benchmark::State& state)
{
    const Kind kind = static_cast<Kind>(state.range(0));
    const std::vector<uint8_t>& block = Encoded(kind);
    std::vector<float> dst(kCount);
    const float scale = kind == kShort ? SignedScale() : UnsignedScale();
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
    b->ArgName("kind(0=float,1=short,2=ushort)");
    for (int k : {kFloat, kShort, kUShort}) b->Arg(k);
}

} // namespace

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Encode)->Apply(Kinds)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Decode)->Apply(Kinds)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
