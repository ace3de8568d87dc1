// Run-length blocks of data whose value stretches and zero runs are short (one to a few
// dozen codes), long, or cut at the boundaries where the codec changes how it works: a
// stage of codes, a buffer of codes, the longest run. Every block must be the one an
// independent value-by-value fold makes, and must decode to the quantised values into
// an output of exactly the count (so a store past it shows under the address sanitizer).

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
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

float Inverse(float scale) { return scale == 0.0f ? 0.0f : 1.0f / scale; }

// Quantisers as the format states them (truncate, then clamp), in double.
uint16_t RefSigned(float v, float scale)
{
    const float p = v * Inverse(scale);
    if (std::isnan(p)) return 0;
    const double t = std::clamp(std::trunc(static_cast<double>(p)), -32767.0, 32766.0);
    return static_cast<uint16_t>(static_cast<int16_t>(t));
}

uint16_t RefUnsigned(float v, float scale)
{
    const float p = v * Inverse(scale);
    if (std::isnan(p)) return 0;
    return static_cast<uint16_t>(std::clamp(std::trunc(static_cast<double>(p)), 0.0, 65534.0));
}

uint32_t RefFloatCode(float v)
{
    if (v == 0.0f) return 0;
    const uint32_t bits = std::bit_cast<uint32_t>(v);
    return bits == 0x7F7FFFFFu ? 0x7F7FFFEEu : bits;
}

/// The codes of a channel before folding; 0 is a zero.
std::vector<uint32_t> Codes(Kind k, const std::vector<float>& v, const std::vector<uint16_t>& raw, float scale)
{
    std::vector<uint32_t> c;
    if (k == Kind::Raw)
        for (uint16_t r : raw) c.push_back(r == 0xFFFF ? 0xFFFE : r);
    else
        for (float x : v)
            c.push_back(k == Kind::Float ? RefFloatCode(x) : k == Kind::Short ? RefSigned(x, scale) : RefUnsigned(x, scale));
    return c;
}

/// Values and zero-run pairs, one code at a time; runs are cut at the longest run.
std::vector<uint32_t> RefFold(Kind k, const std::vector<uint32_t>& codes)
{
    const uint32_t marker = k == Kind::Float ? 0x7F7FFFFFu : k == Kind::Short ? 0x7FFFu : 0xFFFFu;
    auto runCode = [&](uint32_t r) { return k == Kind::Float ? std::bit_cast<uint32_t>(float(r)) : r; };
    std::vector<uint32_t> out;
    uint32_t pending = 0;
    auto emit = [&] {
        if (pending == 1) out.push_back(0);
        if (pending >= 2) {
            out.push_back(marker);
            out.push_back(runCode(pending));
        }
        pending = 0;
    };
    for (uint32_t c : codes) {
        if (c == 0) {
            if (++pending == kRleMaxRun) emit();
        } else {
            emit();
            out.push_back(c);
        }
    }
    emit();
    return out;
}

struct Channel {
    std::vector<float> values;
    std::vector<uint16_t> raw;
    float scale = 0.01f;
};

/// Alternating value stretches and zero runs with lengths drawn from `lengths`;
/// values of every sign and magnitude, including the marker values of each kind.
Channel Stretches(size_t count, const std::vector<uint32_t>& lengths, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(-300.0f, 300.0f);
    Channel c;
    bool zeros = rng() % 2 == 0;
    while (c.values.size() < count) {
        const uint32_t n = lengths[rng() % lengths.size()];
        for (uint32_t i = 0; i < n && c.values.size() < count; ++i) {
            float v = 0.0f;
            if (!zeros) {
                v = value(rng);
                const uint32_t odd = rng() % 97;
                if (odd == 0) v = FLT_MAX;
                if (odd == 1) v = -0.0f;  // a zero inside a stretch
                if (odd == 2) v = std::numeric_limits<float>::quiet_NaN();
                if (odd == 3) v = 1e-6f;  // quantises to a zero code in the 16-bit kinds
                if (v == 0.0f && odd > 3) v = 1.0f;
            }
            c.values.push_back(v);
            const float a = std::fabs(v);
            c.raw.push_back(a == a && a < 65535.0f ? static_cast<uint16_t>(a) : uint16_t{0xFFFF});
        }
        zeros = !zeros;
    }
    return c;
}

std::vector<uint32_t> EncodedCodes(Kind k, const Channel& c, bool lend, int& result)
{
    MemoryRleOutput out;
    const size_t n = c.values.size();
    std::vector<int16_t> work(lend ? 2 * n : 0);
    int16_t* w = lend ? work.data() : nullptr;
    switch (k) {
    case Kind::Float: result = EncodeFloatRLE(out, c.values.data(), n); break;
    case Kind::Short: result = EncodeShortRLE(out, w, c.values.data(), n, c.scale); break;
    case Kind::UShort: result = EncodeUShortRLE(out, reinterpret_cast<uint16_t*>(w), c.values.data(), n, c.scale); break;
    case Kind::Raw: result = EncodeRawShortRLE(out, w, c.raw.data(), n); break;
    }
    const std::span<const uint8_t> b = out.Bytes();
    std::vector<uint32_t> codes;
    const size_t width = k == Kind::Float ? 4 : 2;
    if (b.size() < 24) return codes;
    uint64_t count = 0;
    std::memcpy(&count, b.data() + 16, 8);
    EXPECT_EQ(b.size(), 24 + count * width) << "the count names every code";
    for (size_t at = 24; at + width <= b.size(); at += width) {
        uint32_t v = 0;
        std::memcpy(&v, b.data() + at, width);
        codes.push_back(v);
    }
    return codes;
}

/// The decoded values as bits (floats) or widened (raw), from an output of exactly n.
std::vector<uint32_t> Decoded(Kind k, const Channel& c, bool lend, int& result)
{
    MemoryRleOutput enc;
    const size_t n = c.values.size();
    switch (k) {
    case Kind::Float: EncodeFloatRLE(enc, c.values.data(), n); break;
    case Kind::Short: EncodeShortRLE(enc, nullptr, c.values.data(), n, c.scale); break;
    case Kind::UShort: EncodeUShortRLE(enc, nullptr, c.values.data(), n, c.scale); break;
    case Kind::Raw: EncodeRawShortRLE(enc, nullptr, c.raw.data(), n); break;
    }
    MemoryRleInput in(enc.Bytes().data(), enc.Bytes().size());
    std::vector<uint16_t> work(lend ? n : 0);
    uint16_t* w = lend ? work.data() : nullptr;
    std::vector<uint32_t> bits;
    if (k == Kind::Raw) {
        std::vector<uint16_t> out(n, 0x5555);
        result = DecodeRawShortRLE(in, w, out.data(), n, 41);
        bits.assign(out.begin(), out.end());
        return bits;
    }
    std::vector<float> out(n, 123.0f);
    if (k == Kind::Float) result = DecodeFloatRLE(in, out.data(), n, 41);
    if (k == Kind::Short) result = DecodeShortRLE(in, reinterpret_cast<int16_t*>(w), out.data(), n, c.scale, uint16_t{41});
    if (k == Kind::UShort) result = DecodeUShortRLE(in, w, out.data(), n, c.scale, 41);
    for (float v : out) bits.push_back(std::bit_cast<uint32_t>(v));
    return bits;
}

std::vector<uint32_t> ExpectedValues(Kind k, const Channel& c)
{
    const std::vector<uint32_t> codes = Codes(k, c.values, c.raw, c.scale);
    std::vector<uint32_t> e;
    for (uint32_t code : codes) {
        if (k == Kind::Short) e.push_back(std::bit_cast<uint32_t>(float(int16_t(code)) * c.scale));
        else if (k == Kind::UShort) e.push_back(std::bit_cast<uint32_t>(float(code) * c.scale));
        else e.push_back(code);
    }
    return e;
}

struct Case {
    const char* name;
    size_t count;
    std::vector<uint32_t> lengths;
};

const std::vector<Case>& Cases()
{
    static const std::vector<Case> cases = {
        {"speckled 1-4", 50000, {1, 2, 3, 4}},
        {"short 1-8", 70001, {1, 2, 3, 5, 7, 8}},
        {"around sixteen", 90000, {14, 15, 16, 17, 18, 31, 32, 33}},
        {"single codes", 20000, {1}},
        {"mixed with long", 300000, {1, 2, 3, 4, 16, 100, 4095, 4096, 4097, 70000}},
        {"longest runs", 200000, {1, 2, 32762, 32763, 32764, 65526, 65527}},
        {"tiny", 5, {1, 2}},
        {"one", 1, {1}},
        {"seventeen", 17, {1, 16}},
        {"around eight", 60003, {1, 6, 7, 8, 9, 10}},
        {"speckled 1-8 across buffers", 300005, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"longest runs inside groups", 400000, {1, 3, 7, 32756, 32760, 32762, 32763, 32764, 32769, 65526}},
        {"seven", 7, {1, 2}},
        {"thirty-one", 31, {1, 2, 3}},
        {"thirty-two", 32, {1, 2, 3}},
        {"thirty-three", 33, {1, 2, 3}},
    };
    return cases;
}

TEST(RleShortRuns, BlocksAreTheValueByValueFold)
{
    uint32_t seed = 1;
    for (const Case& c : Cases())
        for (int repeat = 0; repeat < 3; ++repeat) {
            const Channel ch = Stretches(c.count, c.lengths, seed++);
            for (Kind k : kKinds)
                for (bool lend : {false, true}) {
                    SCOPED_TRACE(std::string(c.name) + " / " + Name(k) + (lend ? " / lent" : "") + " / seed " +
                                 std::to_string(seed - 1));
                    int result = 0;
                    const std::vector<uint32_t> got = EncodedCodes(k, ch, lend, result);
                    ASSERT_EQ(result, 1);
                    ASSERT_EQ(got, RefFold(k, Codes(k, ch.values, ch.raw, ch.scale)));
                }
        }
}

TEST(RleShortRuns, BlocksDecodeToTheQuantisedValues)
{
    uint32_t seed = 1000;
    for (const Case& c : Cases())
        for (int repeat = 0; repeat < 2; ++repeat) {
            const Channel ch = Stretches(c.count, c.lengths, seed++);
            for (Kind k : kKinds)
                for (bool lend : {false, true}) {
                    SCOPED_TRACE(std::string(c.name) + " / " + Name(k) + (lend ? " / lent" : ""));
                    int result = 0;
                    const std::vector<uint32_t> got = Decoded(k, ch, lend, result);
                    ASSERT_EQ(result, 1);
                    ASSERT_EQ(got, ExpectedValues(k, ch));
                }
        }
}

// A block whose codes would fill more values than the caller's count, by one short
// stretch or one short run at the very end, fails without writing past the output.
TEST(RleShortRuns, OneValueTooManyAtTheEndFails)
{
    for (uint32_t tail : {1u, 2u, 3u, 15u, 16u, 17u})
        for (bool zerosLast : {false, true}) {
            std::vector<float> v;
            for (int i = 0; i < 40; ++i) v.push_back(i % 5 < 2 ? 0.0f : float(i + 1));
            for (uint32_t i = 0; i < tail; ++i) v.push_back(zerosLast ? 0.0f : 7.0f);
            MemoryRleOutput enc;
            ASSERT_EQ(EncodeFloatRLE(enc, v.data(), v.size()), 1);
            for (size_t shortBy : {size_t{1}, size_t{tail}}) {
                const size_t n = v.size() - shortBy;
                std::vector<float> out(n);
                MemoryRleInput in(enc.Bytes().data(), enc.Bytes().size());
                EXPECT_EQ(DecodeFloatRLE(in, out.data(), n, 41), 0) << tail << " " << zerosLast << " " << shortBy;
            }
        }
}

}  // namespace KVR_UNITY_ID
