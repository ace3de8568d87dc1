// Run-length decoding of blocks made code by code, well-formed or not, against an
// independent reader that walks the codes one at a time. The decoders take windows of
// codes at once where runs are short, and hand over to a code-by-code path at long runs,
// odd lengths, a marker where a length belongs, buffer ends and the end of the output;
// whichever path a block takes, it must succeed or fail as the plain walk does, and give
// the same values when it succeeds. Outputs are sized exactly, so a store past them shows
// under the address sanitizer.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cache/RunLengthCodec.h"

namespace KVR_UNITY_ID {

enum class Kind { Float, Short, UShort, Raw };
constexpr Kind kKinds[] = {Kind::Float, Kind::Short, Kind::UShort, Kind::Raw};
const char* Name(Kind k)
{
    return k == Kind::Float ? "float" : k == Kind::Short ? "short" : k == Kind::UShort ? "ushort" : "raw";
}

constexpr float kScale = 0.37f;

uint32_t Marker(Kind k)
{
    return k == Kind::Float ? kRleFloatMarkerBits : k == Kind::Short ? kRleShortMarker : kRleUShortMarker;
}

/// The values of a block as output bits (floats) or widened (raw), walking one code at
/// a time as the format reads; nothing when the block must be refused for every count
/// up to `cap`. A block is read with a count exactly when this gives that many values.
std::optional<std::vector<uint32_t>> Walk(Kind k, const std::vector<uint32_t>& codes, size_t cap)
{
    std::vector<uint32_t> out;
    for (size_t i = 0; i < codes.size(); ++i) {
        const uint32_t c = codes[i];
        if (c == Marker(k)) {
            if (i + 1 == codes.size()) return std::nullopt; // a marker without its length
            const uint32_t l = codes[++i];
            double run = 0;
            if (k == Kind::Float) {
                const float r = std::bit_cast<float>(l);
                if (!(r >= 0.0f) || r >= 9.2e18f) return std::nullopt;
                run = std::trunc(double(r));
            } else if (k == Kind::Short) {
                run = std::max(0, int(int16_t(l)));
            } else {
                run = l;
            }
            if (run > double(cap - out.size())) return std::nullopt;
            out.insert(out.end(), size_t(run), 0u);
            continue;
        }
        if (out.size() == cap) return std::nullopt;
        if (k == Kind::Short) out.push_back(std::bit_cast<uint32_t>(float(int16_t(c)) * kScale));
        else if (k == Kind::UShort) out.push_back(std::bit_cast<uint32_t>(float(c) * kScale));
        else out.push_back(c);
    }
    return out;
}

/// How many values the codes stand for, lengths that cannot be read counting none.
size_t Outputs(Kind k, const std::vector<uint32_t>& codes)
{
    size_t produced = 0;
    for (size_t i = 0; i < codes.size(); ++i) {
        if (codes[i] != Marker(k) || i + 1 == codes.size()) {
            ++produced;
            continue;
        }
        const uint32_t l = codes[++i];
        if (k == Kind::Float) {
            const float r = std::bit_cast<float>(l);
            if (r >= 0.0f && r < 1e9f) produced += size_t(r);
        } else if (k == Kind::Short) {
            produced += size_t(std::max(0, int(int16_t(l))));
        } else {
            produced += l;
        }
    }
    return produced;
}

std::vector<uint8_t> Block(Kind k, const std::vector<uint32_t>& codes)
{
    const size_t width = k == Kind::Float ? 4 : 2;
    std::vector<uint8_t> b(16 + 8 + codes.size() * width);
    std::memcpy(b.data(), RleBlockMarker, 16);
    const uint64_t n = codes.size();
    std::memcpy(b.data() + 16, &n, 8);
    for (size_t i = 0; i < codes.size(); ++i) std::memcpy(b.data() + 24 + i * width, &codes[i], width);
    return b;
}

/// How a block reaches the decoder: in memory (walked in place), in memory at an address
/// its codes are not aligned to (copied), or read through a stream a buffer at a time.
enum class Via { Memory, Misaligned, Stream };
constexpr Via kVias[] = {Via::Memory, Via::Misaligned, Via::Stream};
const char* Name(Via v)
{
    return v == Via::Memory ? "memory" : v == Via::Misaligned ? "misaligned" : "stream";
}

/// An input that only reads, as a file does.
class StreamInput final : public RleInput {
public:
    StreamInput(const void* data, size_t size) : in_(data, size) {}
    size_t Read(void* data, size_t bytes) override { return in_.Read(data, bytes); }
    bool Skip(uint64_t bytes) override { return in_.Skip(bytes); }

private:
    MemoryRleInput in_;
};

/// Decodes into an output of exactly count; bits as Walk gives them.
int Decode(Kind k, const std::vector<uint8_t>& block, size_t count, bool lend, std::vector<uint32_t>& bits,
           Via via = Via::Memory)
{
    std::vector<uint8_t> shifted(block.size() + 1);
    std::memcpy(shifted.data() + 1, block.data(), block.size());
    MemoryRleInput memory(block.data(), block.size());
    MemoryRleInput misaligned(shifted.data() + 1, block.size());
    StreamInput stream(block.data(), block.size());
    RleInput& in = via == Via::Memory ? static_cast<RleInput&>(memory)
                   : via == Via::Misaligned ? static_cast<RleInput&>(misaligned)
                                            : static_cast<RleInput&>(stream);
    std::vector<uint16_t> work(lend ? count : 0);
    uint16_t* w = lend ? work.data() : nullptr;
    bits.clear();
    int result = 0;
    if (k == Kind::Raw) {
        std::vector<uint16_t> out(count);
        result = DecodeRawShortRLE(in, w, out.data(), count, 41);
        bits.assign(out.begin(), out.end());
        return result;
    }
    std::vector<float> out(count);
    if (k == Kind::Float) result = DecodeFloatRLE(in, out.data(), count, 41);
    if (k == Kind::Short) result = DecodeShortRLE(in, reinterpret_cast<int16_t*>(w), out.data(), count, kScale, uint16_t{41});
    if (k == Kind::UShort) result = DecodeUShortRLE(in, w, out.data(), count, kScale, 41);
    for (float v : out) bits.push_back(std::bit_cast<uint32_t>(v));
    return result;
}

/// A length code of a run of n zeros.
uint32_t Length(Kind k, uint32_t n)
{
    return k == Kind::Float ? std::bit_cast<uint32_t>(float(n)) : n;
}

/// A value code that is neither zero nor the marker.
uint32_t Value(Kind k, std::mt19937& rng)
{
    if (k == Kind::Float) {
        const float v = std::uniform_real_distribution<float>(-500.0f, 500.0f)(rng);
        return v == 0.0f ? std::bit_cast<uint32_t>(1.0f) : std::bit_cast<uint32_t>(v);
    }
    uint32_t c = 1 + rng() % 0xFFFD;
    return c == Marker(k) ? 1u : c;
}

/// Codes of a block: values, single zero codes and runs, drawn from `runs` (a run of 1
/// is written as a pair here, as other writers may), plus odd length codes when
/// `hostile`: lengths that are negative, -0, fractions, NaN, huge, or the marker itself.
std::vector<uint32_t> Codes(Kind k, size_t items, const std::vector<uint32_t>& runs, bool hostile, std::mt19937& rng)
{
    std::vector<uint32_t> codes;
    for (size_t i = 0; i < items; ++i) {
        const uint32_t pick = rng() % 8;
        if (pick < 4) {
            codes.push_back(Value(k, rng));
        } else if (pick == 4) {
            codes.push_back(0);
        } else {
            codes.push_back(Marker(k));
            uint32_t len = Length(k, runs[rng() % runs.size()]);
            if (hostile && rng() % 6 == 0) {
                const uint32_t odd[] = {Marker(k),
                                        k == Kind::Float ? 0x80000000u : 0x8000u,              // -0 / most negative
                                        k == Kind::Float ? std::bit_cast<uint32_t>(-3.0f) : 0xFFFDu, // negative
                                        k == Kind::Float ? std::bit_cast<uint32_t>(0.5f) : 0u,       // no zeros
                                        k == Kind::Float ? std::bit_cast<uint32_t>(8.9f) : 9u,
                                        k == Kind::Float ? 0x7FC00000u : 300u,                  // NaN / long
                                        k == Kind::Float ? std::bit_cast<uint32_t>(1e30f) : 1000u};
                len = odd[rng() % (sizeof odd / sizeof odd[0])];
            }
            codes.push_back(len);
        }
    }
    return codes;
}

struct Case {
    const char* name;
    size_t items;
    std::vector<uint32_t> runs;
    bool hostile;
};

const std::vector<Case>& Cases()
{
    static const std::vector<Case> cases = {
        {"runs 1-8", 3000, {1, 2, 3, 4, 5, 6, 7, 8}, false},
        {"runs 0-9", 3000, {0, 1, 2, 7, 8, 9}, false},
        {"runs near sixteen", 2000, {8, 15, 16, 17}, false},
        {"long and short", 2000, {1, 2, 8, 9, 100, 5000}, false},
        {"hostile runs", 3000, {1, 2, 3, 8}, true},
        {"few", 9, {1, 2}, false},
        {"few hostile", 9, {1, 2}, true},
    };
    return cases;
}

// Blocks read exactly as the code-by-code walk reads them, with the caller's count right,
// one short and one over, cut by up to two codes, walked in place, copied or streamed.
TEST(RleDecodeReference, DecodersAgreeWithTheCodeByCodeWalk)
{
    uint32_t seed = 7;
    for (const Case& c : Cases())
        for (Kind k : kKinds) {
            std::mt19937 rng(seed++);
            const std::vector<uint32_t> codes = Codes(k, c.items, c.runs, c.hostile, rng);
            const size_t count = Outputs(k, codes);
            for (size_t cut : {size_t{0}, size_t{1}, size_t{2}}) {
                if (cut > codes.size()) continue;
                const std::vector<uint32_t> kept(codes.begin(), codes.end() - static_cast<std::ptrdiff_t>(cut));
                const std::optional<std::vector<uint32_t>> walked = Walk(k, kept, count + 1);
                const std::vector<uint8_t> block = Block(k, kept);
                for (size_t want : {count, count - (count > 0), count + 1})
                    for (Via via : kVias)
                    for (bool lend : {false, true}) {
                        SCOPED_TRACE(std::string(c.name) + " / " + Name(k) + " / count " + std::to_string(want) +
                                     " of " + std::to_string(count) + " / cut " + std::to_string(cut) + " / " +
                                     Name(via) + (lend ? " / lent" : "") + " / seed " + std::to_string(seed - 1));
                        const bool readable = walked && walked->size() == want;
                        std::vector<uint32_t> got;
                        ASSERT_EQ(Decode(k, block, want, lend, got, via), readable ? 1 : 0);
                        if (readable) {
                            ASSERT_EQ(got, *walked);
                        }
                    }
            }
        }
}

// Every code of a short block, replaced in turn by a marker or by a hostile length, still
// reads as the walk reads it: the window path meets each position of a window, and the
// hand-over at every position.
TEST(RleDecodeReference, EveryPositionOfAWindowMayHoldAMarker)
{
    for (Kind k : kKinds) {
        std::mt19937 rng(99);
        const std::vector<uint32_t> base = Codes(k, 90, {1, 2, 3, 8}, false, rng);
        const size_t count = Outputs(k, base);
        const uint32_t replacements[] = {Marker(k), Length(k, 9), Length(k, 8), 0u,
                                         k == Kind::Float ? 0x80000000u : 0x8000u};
        for (size_t at = 0; at < base.size(); ++at)
            for (uint32_t r : replacements)
                for (size_t want : {count, count + 1, count + 8}) {
                    std::vector<uint32_t> codes = base;
                    codes[at] = r;
                    SCOPED_TRACE(std::string(Name(k)) + " / at " + std::to_string(at) + " / code " +
                                 std::to_string(r) + " / count " + std::to_string(want));
                    const std::optional<std::vector<uint32_t>> walked = Walk(k, codes, want);
                    const bool readable = walked && walked->size() == want;
                    for (Via via : kVias) {
                        std::vector<uint32_t> got;
                        ASSERT_EQ(Decode(k, Block(k, codes), want, false, got, via), readable ? 1 : 0) << Name(via);
                        if (readable) {
                            ASSERT_EQ(got, *walked) << Name(via);
                        }
                    }
                }
    }
}

}  // namespace KVR_UNITY_ID
