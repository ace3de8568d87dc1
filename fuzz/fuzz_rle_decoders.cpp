// Fuzzes every run-length decoder and block skipping with arbitrary blocks.
//
// Input layout: byte 0 chooses the operation and its options, byte 1 the version word,
// bytes 2-3 the number of values expected; the rest is the stream. Outputs and lent work
// buffers are sized exactly as the cache readers size them, so any write past them, or
// any read past the input, shows under the address sanitizer. Blocks in memory are also
// decoded on every instruction path the processor has, which must agree.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cache/RleCodecPaths.h"
#include "cache/RunLengthCodec.h"

namespace {

enum Op { kFloat, kShort, kUShort, kRaw, kByte, kSkip2, kSkip4, kOpCount };

/// Raw blocks survive a second trip unchanged: what decodes, re-encodes to the same values.
void CheckRawRoundTrip(const std::vector<uint16_t>& values)
{
    MemoryRleOutput out;
    if (EncodeRawShortRLE(out, nullptr, values.data(), values.size()) != 1) std::abort();
    std::vector<uint16_t> again(values.size());
    MemoryRleInput in(out.Bytes().data(), out.Bytes().size());
    if (DecodeRawShortRLE(in, nullptr, again.data(), again.size(), 41) != 1 || again != values) std::abort();
}

int Run(Op op, RleInput& in, uint16_t version, uint64_t count, bool lend, float scale)
{
    std::vector<uint16_t> work(lend ? count : 0);
    uint16_t* w = lend ? work.data() : nullptr;
    switch (op) {
    case kFloat: {
        std::vector<float> out(count);
        return DecodeFloatRLE(in, out.data(), count, version);
    }
    case kShort: {
        std::vector<float> out(count);
        return DecodeShortRLE(in, reinterpret_cast<int16_t*>(w), out.data(), count, scale, version);
    }
    case kUShort: {
        std::vector<float> out(count);
        return DecodeUShortRLE(in, w, out.data(), count, scale, version);
    }
    case kRaw: {
        std::vector<uint16_t> out(count);
        const int ok = DecodeRawShortRLE(in, w, out.data(), count, version);
        if (ok == 1) CheckRawRoundTrip(out);
        return ok;
    }
    case kByte: {
        std::vector<uint16_t> out(count);
        return DecodeBYTERLE_KVR2(in, out.data(), count);
    }
    case kSkip2: return SkipRLE(in, version, 2);
    case kSkip4: return SkipRLE(in, version, 4);
    default: return 0;
    }
}

/// Decodes the block on one path; the outputs' bytes.
int DecodeOn(RlePath path, Op op, const uint8_t* stream, size_t size, uint16_t version, uint64_t count, float scale,
             std::vector<uint8_t>& bytes)
{
    const RlePath before = RleLimitPath(path);
    MemoryRleInput in(stream, size);
    int ok = 0;
    if (op == kRaw) {
        std::vector<uint16_t> out(count);
        ok = DecodeRawShortRLE(in, nullptr, out.data(), count, version);
        bytes.assign(reinterpret_cast<const uint8_t*>(out.data()), reinterpret_cast<const uint8_t*>(out.data() + count));
    } else {
        std::vector<float> out(count);
        if (op == kFloat) ok = DecodeFloatRLE(in, out.data(), count, version);
        if (op == kShort) ok = DecodeShortRLE(in, nullptr, out.data(), count, scale, version);
        if (op == kUShort) ok = DecodeUShortRLE(in, nullptr, out.data(), count, scale, version);
        bytes.assign(reinterpret_cast<const uint8_t*>(out.data()), reinterpret_cast<const uint8_t*>(out.data() + count));
    }
    RleLimitPath(before);
    return ok;
}

/// Every instruction path accepts and refuses the same blocks, and gives the same values.
void CheckPathsAgree(Op op, const uint8_t* stream, size_t size, uint16_t version, uint64_t count, float scale)
{
    if (op != kFloat && op != kShort && op != kUShort && op != kRaw) return;
    std::vector<uint8_t> widest, other;
    const int ok = DecodeOn(RleWidestPath(), op, stream, size, version, count, scale, widest);
    for (int p = 0; p < static_cast<int>(RleWidestPath()); ++p) {
        const int okHere = DecodeOn(static_cast<RlePath>(p), op, stream, size, version, count, scale, other);
        if (okHere != ok || (ok == 1 && other != widest)) std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4) return 0;
    const uint8_t options = data[0];
    const Op op = static_cast<Op>(options % kOpCount);
    const bool lend = (options & 0x10) != 0;
    const bool viaFile = (options & 0x20) != 0;
    const float scale = (options & 0x40) != 0 ? 0.5f : -3.0e38f;
    // Versions on both sides of the count width, and now and then any word at all.
    const uint16_t version = (data[1] & 0x80) != 0 ? uint16_t(data[1] * 517u) : uint16_t(40 + (data[1] & 1));
    const uint64_t count = uint64_t{data[2]} | uint64_t{data[3]} << 8;
    const uint8_t* stream = data + 4;
    const size_t streamSize = size - 4;

    if (viaFile && streamSize > 0) {
        FILE* f = fmemopen(const_cast<uint8_t*>(stream), streamSize, "rb");
        if (f == nullptr) return 0;
        FileRleInput in(f);
        Run(op, in, version, count, lend, scale);
        std::fclose(f);
    } else {
        MemoryRleInput in(stream, streamSize);
        Run(op, in, version, count, lend, scale);
        CheckPathsAgree(op, stream, streamSize, version, count, scale);
    }
    return 0;
}
