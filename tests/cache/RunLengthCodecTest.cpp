// Run-length blocks: layouts checked against an independent value-by-value reference,
// round trips for every code kind and count width, saturation of values that do not fit
// a code, and damaged blocks that must fail without touching memory outside the output.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "cache/RunLengthCodec.h"

namespace KVR_UNITY_ID {

using Bytes = std::vector<uint8_t>;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---------------------------------------------------------------------------------
// Independent reference: the block format built value by value, no buffering.

void AppendLE(Bytes& b, uint64_t v, int width)
{
    for (int i = 0; i < width; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t ReadLE(const Bytes& b, size_t at, int width)
{
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v |= uint64_t{b.at(at + i)} << (8 * i);
    return v;
}

/// A block from raw codes: marker (first word as given), count of `countWidth` bytes, codes.
template <class Code>
Bytes MakeBlock(const std::vector<Code>& codes, int countWidth = 8, uint32_t firstMarkerWord = 0xAAAAAAAAu)
{
    Bytes b;
    AppendLE(b, firstMarkerWord, 4);
    AppendLE(b, 0xBBBBBBBBu, 4);
    AppendLE(b, 0xCCCCCCCCu, 4);
    AppendLE(b, 0xDDDDDDDDu, 4);
    AppendLE(b, codes.size(), countWidth);
    for (Code c : codes) AppendLE(b, static_cast<uint64_t>(c), sizeof(Code));
    return b;
}

/// Codes of a block, checking marker, count and that the block fills `bytes` exactly.
template <class Code>
std::vector<Code> ParseBlock(const Bytes& bytes, int countWidth = 8)
{
    EXPECT_EQ(ReadLE(bytes, 0, 4), 0xAAAAAAAAu);
    EXPECT_EQ(ReadLE(bytes, 4, 4), 0xBBBBBBBBu);
    EXPECT_EQ(ReadLE(bytes, 8, 4), 0xCCCCCCCCu);
    EXPECT_EQ(ReadLE(bytes, 12, 4), 0xDDDDDDDDu);
    const uint64_t n = ReadLE(bytes, 16, countWidth);
    const size_t head = 16 + countWidth;
    EXPECT_EQ(bytes.size(), head + n * sizeof(Code));
    std::vector<Code> codes;
    for (size_t at = head; at + sizeof(Code) <= bytes.size(); at += sizeof(Code))
        codes.push_back(static_cast<Code>(ReadLE(bytes, at, sizeof(Code))));
    return codes;
}

/// The same block with a u32 count, as files before the wide counts carry it.
Bytes ToNarrowCount(const Bytes& wide)
{
    const uint64_t n = ReadLE(wide, 16, 8);
    EXPECT_LT(n, uint64_t{1} << 32);
    Bytes b(wide.begin(), wide.begin() + 16);
    AppendLE(b, n, 4);
    b.insert(b.end(), wide.begin() + 24, wide.end());
    return b;
}

/// Folds codes (0 = zero) into values and zero-run pairs, one value at a time.
template <class Code>
std::vector<Code> RefFold(const std::vector<Code>& codes, Code marker, const std::function<Code(uint32_t)>& runCode)
{
    std::vector<Code> out;
    uint32_t pending = 0;
    auto emit = [&] {
        if (pending == 1) out.push_back(0);
        if (pending >= 2) {
            out.push_back(marker);
            out.push_back(runCode(pending));
        }
        pending = 0;
    };
    for (Code c : codes) {
        if (c == 0) {
            if (++pending == 32763) emit();
        } else {
            emit();
            out.push_back(c);
        }
    }
    emit();
    return out;
}

float Inverse(float scale) { return scale == 0.0f ? 0.0f : 1.0f / scale; }

// Quantisers in the order the format describes them (truncate, then clamp), in double
// so that no conversion can overflow.
uint16_t RefSigned(float v, float scale)
{
    const float p = v * Inverse(scale);
    if (std::isnan(p)) return 0;
    double t = std::trunc(static_cast<double>(p));
    if (t >= 32767.0) t = 32766.0;
    if (t < -32767.0) t = -32767.0;
    return static_cast<uint16_t>(static_cast<int16_t>(t));
}

uint16_t RefUnsigned(float v, float scale)
{
    const float p = v * Inverse(scale);
    if (std::isnan(p)) return 0;
    double t = std::trunc(static_cast<double>(p));
    if (t >= 65535.0) t = 65534.0;
    if (t < 0.0) t = 0.0;
    return static_cast<uint16_t>(t);
}

uint32_t RefFloatCode(float v)
{
    if (v == 0.0f) return 0;
    const uint32_t bits = std::bit_cast<uint32_t>(v);
    return bits == 0x7F7FFFFFu ? 0x7F7FFFEEu : bits;
}

// ---------------------------------------------------------------------------------
// The four kinds behind one face, so every case runs for each.

enum class Kind { Float, Short, UShort, Raw };

const char* Name(Kind k)
{
    switch (k) {
    case Kind::Float: return "float";
    case Kind::Short: return "short";
    case Kind::UShort: return "ushort";
    case Kind::Raw: return "raw";
    }
    return "?";
}

constexpr Kind kKinds[] = {Kind::Float, Kind::Short, Kind::UShort, Kind::Raw};

struct Channel {
    std::vector<float> values; // Float, Short, UShort
    std::vector<uint16_t> raw; // Raw
    float scale = 1.0f;
    uint64_t Count(Kind k) const { return k == Kind::Raw ? raw.size() : values.size(); }
};

/// Raw values made from float ones, so that every data set serves the raw kind too.
Channel Make(std::vector<float> values, float scale)
{
    Channel c;
    c.values = std::move(values);
    c.scale = scale;
    for (float v : c.values) {
        const float a = std::fabs(v);
        c.raw.push_back(a == a && a < 65535.0f ? static_cast<uint16_t>(a) : uint16_t{0xFFFF});
    }
    return c;
}

int ElementSize(Kind k) { return k == Kind::Float ? 4 : 2; }

Bytes Encode(Kind k, const Channel& c, bool lend)
{
    MemoryRleOutput out;
    std::vector<int16_t> work(lend ? 2 * c.Count(k) : 0);
    int16_t* w = lend ? work.data() : nullptr;
    int r = 0;
    switch (k) {
    case Kind::Float: r = EncodeFloatRLE(out, c.values.data(), c.values.size()); break;
    case Kind::Short: r = EncodeShortRLE(out, w, c.values.data(), c.values.size(), c.scale); break;
    case Kind::UShort:
        r = EncodeUShortRLE(out, reinterpret_cast<uint16_t*>(w), c.values.data(), c.values.size(), c.scale);
        break;
    case Kind::Raw: r = EncodeRawShortRLE(out, w, c.raw.data(), c.raw.size()); break;
    }
    EXPECT_EQ(r, 1) << Name(k);
    return Bytes(out.Bytes().begin(), out.Bytes().end());
}

/// Expected codes of a channel, folded.
std::vector<uint32_t> RefCodes(Kind k, const Channel& c)
{
    if (k == Kind::Float) {
        std::vector<uint32_t> codes;
        for (float v : c.values) codes.push_back(RefFloatCode(v));
        return RefFold<uint32_t>(codes, 0x7F7FFFFFu, [](uint32_t r) { return std::bit_cast<uint32_t>(float(r)); });
    }
    std::vector<uint16_t> codes;
    if (k == Kind::Raw)
        for (uint16_t v : c.raw) codes.push_back(v == 0xFFFF ? 0xFFFE : v);
    else
        for (float v : c.values) codes.push_back(k == Kind::Short ? RefSigned(v, c.scale) : RefUnsigned(v, c.scale));
    const uint16_t marker = k == Kind::Short ? 0x7FFF : 0xFFFF;
    const auto folded = RefFold<uint16_t>(codes, marker, [](uint32_t r) { return static_cast<uint16_t>(r); });
    return {folded.begin(), folded.end()};
}

std::vector<uint32_t> CodesOf(Kind k, const Bytes& block, int countWidth = 8)
{
    if (k == Kind::Float) return ParseBlock<uint32_t>(block, countWidth);
    const auto c = ParseBlock<uint16_t>(block, countWidth);
    return {c.begin(), c.end()};
}

/// What a decoder yields, as bits, so that NaN and the sign of zero compare exactly. (A
/// zero run gives +0 and a single zero code 0 x scale: the same for the positive scales
/// used here.)
std::vector<uint32_t> Expected(Kind k, const Channel& c)
{
    std::vector<uint32_t> e;
    for (size_t i = 0; i < c.Count(k); ++i) {
        switch (k) {
        case Kind::Float: e.push_back(RefFloatCode(c.values[i])); break;
        case Kind::Short: {
            const uint16_t code = RefSigned(c.values[i], c.scale);
            e.push_back(std::bit_cast<uint32_t>(float(int16_t(code)) * c.scale));
            break;
        }
        case Kind::UShort:
            e.push_back(std::bit_cast<uint32_t>(float(RefUnsigned(c.values[i], c.scale)) * c.scale));
            break;
        case Kind::Raw: e.push_back(c.raw[i] == 0xFFFF ? 0xFFFE : c.raw[i]); break;
        }
    }
    return e;
}

struct Decoded {
    int result = 0;
    std::vector<uint32_t> bits; // values as bits (floats) or widened (u16)
    size_t consumed = 0;
};

/// Decodes into an output of exactly `count` values (and a lent buffer of exactly count
/// codes), so that any write past either shows under the address sanitizer.
Decoded Decode(Kind k, const Bytes& block, uint64_t count, uint16_t version, float scale, bool lend)
{
    MemoryRleInput in(block.data(), block.size());
    Decoded d;
    std::vector<uint16_t> work(lend ? count : 0);
    uint16_t* w = lend ? work.data() : nullptr;
    if (k == Kind::Raw) {
        std::vector<uint16_t> out(count, 0x5555);
        d.result = DecodeRawShortRLE(in, w, out.data(), count, version);
        d.bits.assign(out.begin(), out.end());
    } else {
        std::vector<float> out(count, 123.0f);
        switch (k) {
        case Kind::Float: d.result = DecodeFloatRLE(in, out.data(), count, version); break;
        case Kind::Short:
            d.result = DecodeShortRLE(in, reinterpret_cast<int16_t*>(w), out.data(), count, scale, version);
            break;
        default: d.result = DecodeUShortRLE(in, w, out.data(), count, scale, version); break;
        }
        for (float v : out) d.bits.push_back(std::bit_cast<uint32_t>(v));
    }
    d.consumed = in.Position();
    return d;
}

// ---------------------------------------------------------------------------------
// Data sets

std::vector<float> RandomValues(size_t n, uint32_t seed, double zeroShare)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(-1000.0f, 1000.0f);
    std::bernoulli_distribution zero(zeroShare);
    std::vector<float> v(n);
    for (float& x : v) x = zero(rng) ? 0.0f : value(rng);
    return v;
}

/// Zero runs and value stretches of random lengths, some longer than one marker pair holds.
std::vector<float> Runs(uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<float> v;
    const int zeroLengths[] = {1, 2, 3, 32762, 32763, 32764, 65526, 65527, 70001};
    for (int round = 0; round < 24; ++round) {
        const int zeros = round < 9 ? zeroLengths[round] : int(rng() % 5000) + 1;
        v.insert(v.end(), zeros, 0.0f);
        const int values = int(rng() % 300) + 1;
        for (int i = 0; i < values; ++i) v.push_back(float(int(rng() % 2000) - 1000) * 0.37f + 0.5f);
    }
    return v;
}

/// Speckled stretches (values and zeros in runs of one to four, as noisy edges look)
/// between zero runs around the longest run a pair holds, placed so that runs start in
/// a speckled stretch and go on past the encoder's stages.
std::vector<float> Speckled(uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<float> v;
    const int longRuns[] = {32761, 32762, 32763, 32764, 65526, 65527, 3, 1};
    for (int round = 0; round < 8; ++round) {
        const size_t speckle = 4096 * (1 + rng() % 3) + rng() % 4096;
        for (size_t done = 0; done < speckle;) {
            const int values = 1 + int(rng() % 4), zeros = 1 + int(rng() % 4);
            for (int k = 0; k < values; ++k, ++done) v.push_back(float(int(rng() % 2000) - 1000) * 0.37f + 0.5f);
            for (int k = 0; k < zeros; ++k, ++done) v.push_back(0.0f);
        }
        v.insert(v.end(), longRuns[round], 0.0f);
    }
    return v;
}

std::vector<float> Alternating(size_t n)
{
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = (i % 2) ? 0.0f : 7.25f;
    return v;
}

/// Values that do not fit a code, scattered among ordinary ones.
std::vector<float> Unruly(size_t n, uint32_t seed)
{
    std::vector<float> v = RandomValues(n, seed, 0.3);
    const float wild[] = {kInf, -kInf, kNaN, 1e30f, -1e30f, 3e9f, -3e9f, FLT_MAX, -FLT_MAX, 65535.0f, -0.0f};
    std::mt19937 rng(seed);
    for (size_t i = 0; i < n / 4; ++i) v[rng() % n] = wild[rng() % std::size(wild)];
    return v;
}

struct DataSet {
    std::string name;
    Channel channel;
};

std::vector<DataSet> DataSets()
{
    return {
        {"empty", Make({}, 1.0f)},
        {"one zero", Make({0.0f}, 1.0f)},
        {"one value", Make({3.0f}, 1.0f)},
        {"random", Make(RandomValues(5000, 1, 0.3), 1000.0f / 32767.0f)},
        {"random large", Make(RandomValues(300000, 2, 0.6), 0.05f)},
        {"runs", Make(Runs(3), 0.01f)},
        {"zeros", Make(std::vector<float>(100000, 0.0f), 1.0f)},
        {"constant", Make(std::vector<float>(70000, 3.5f), 0.5f)},
        {"alternating", Make(Alternating(9999), 0.25f)},
        {"speckled", Make(Speckled(21), 0.01f)},
        {"signed zeros", Make({-0.0f, 1.0f, -0.0f, -0.0f, 2.0f}, 1.0f)},
        {"unruly", Make(Unruly(20000, 12), 0.01f)},
    };
}

// ---------------------------------------------------------------------------------
// Golden layouts of tiny blocks, worked out by hand from the format.

TEST(RunLengthCodecLayout, GoldenBlocks)
{
    struct Case {
        const char* what;
        Kind kind;
        Channel channel;
        std::vector<uint32_t> codes;
    };
    auto raw = [](std::vector<uint16_t> r) {
        Channel c;
        c.raw = std::move(r);
        return c;
    };
    const Case cases[] = {
        {"single zero between values", Kind::Float, Make({1.0f, 0.0f, 2.0f}, 1.0f),
         {0x3F800000, 0x00000000, 0x40000000}},
        {"two zeros make a pair", Kind::Float, Make({1.0f, 0.0f, 0.0f, 2.0f}, 1.0f),
         {0x3F800000, 0x7F7FFFFF, 0x40000000, 0x40000000}},
        {"FLT_MAX and -0", Kind::Float, Make({FLT_MAX, -0.0f}, 1.0f), {0x7F7FFFEE, 0x00000000}},
        {"signed truncation and saturation", Kind::Short, Make({1.25f, -1.25f, 0.0f, 0.0f, 0.0f, 5e8f}, 0.5f),
         {0x0002, 0xFFFE, 0x7FFF, 0x0003, 0x7FFE}},
        {"unsigned top code", Kind::UShort, Make({65535.0f, 0.0f, 3.0f}, 1.0f), {0xFFFE, 0x0000, 0x0003}},
        {"raw 0xFFFF and a pair", Kind::Raw, raw({0xFFFF, 0, 0, 7}), {0xFFFE, 0xFFFF, 0x0002, 0x0007}},
        {"100000 zeros", Kind::Raw, raw(std::vector<uint16_t>(100000, 0)),
         {0xFFFF, 32763, 0xFFFF, 32763, 0xFFFF, 32763, 0xFFFF, 1711}},
        {"nothing", Kind::Float, Make({}, 1.0f), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes block = Encode(c.kind, c.channel, false);
        Bytes expected;
        if (c.kind == Kind::Float) expected = MakeBlock<uint32_t>(c.codes);
        else expected = MakeBlock<uint16_t>({c.codes.begin(), c.codes.end()});
        EXPECT_EQ(block, expected);
    }
}

TEST(RunLengthCodecLayout, MatchesReferenceOnEveryDataSet)
{
    for (const DataSet& set : DataSets())
        for (Kind k : kKinds)
            for (bool lend : {false, true}) {
                SCOPED_TRACE(set.name + " / " + Name(k) + (lend ? " / lent buffer" : ""));
                EXPECT_EQ(CodesOf(k, Encode(k, set.channel, lend)), RefCodes(k, set.channel));
            }
}

// ---------------------------------------------------------------------------------
// Round trips

TEST(RunLengthCodecRoundTrip, EveryKindCountWidthAndBuffer)
{
    for (const DataSet& set : DataSets())
        for (Kind k : kKinds) {
            const Bytes wide = Encode(k, set.channel, false);
            const Bytes narrow = ToNarrowCount(wide);
            const auto expected = Expected(k, set.channel);
            const uint64_t count = set.channel.Count(k);
            for (uint16_t version : {uint16_t{40}, uint16_t{41}, uint16_t{300}})
                for (bool lend : {false, true}) {
                    SCOPED_TRACE(set.name + " / " + Name(k) + " / version " + std::to_string(version) +
                                 (lend ? " / lent buffer" : ""));
                    const Bytes& block = version >= 41 ? wide : narrow;
                    const Decoded d = Decode(k, block, count, version, set.channel.scale, lend);
                    EXPECT_EQ(d.result, 1);
                    EXPECT_EQ(d.consumed, block.size());
                    EXPECT_TRUE(d.bits == expected);
                }
        }
}

TEST(RunLengthCodecRoundTrip, QuantisedValuesComeBackWithinOneStep)
{
    // The scale a writer derives from the data puts every finite value within one code
    // step of itself, whatever infinities or NaN the data holds.
    std::vector<float> v = RandomValues(20000, 9, 0.5);
    v[10] = kInf;
    v[11] = -kInf;
    v[12] = kNaN;
    v[13] = 1e6f; // the largest finite magnitude
    const float signedScale = MaxAbsFinite(v.data(), v.size()) / kRleSignedRange;
    const float unsignedScale = MaxFinite(v.data(), v.size()) / kRleUnsignedRange;
    EXPECT_EQ(signedScale, 1e6f / 32767.0f);
    EXPECT_EQ(unsignedScale, 1e6f / 65535.0f);

    for (Kind k : {Kind::Short, Kind::UShort}) {
        SCOPED_TRACE(Name(k));
        const float scale = k == Kind::Short ? signedScale : unsignedScale;
        const Bytes block = Encode(k, Make(v, scale), false);
        std::vector<float> out(v.size());
        MemoryRleInput in(block.data(), block.size());
        ASSERT_EQ(k == Kind::Short ? DecodeShortRLE(in, nullptr, out.data(), v.size(), scale, 41)
                                   : DecodeUShortRLE(in, nullptr, out.data(), v.size(), scale, 41),
                  1);
        for (size_t i = 0; i < v.size(); ++i) {
            if (!std::isfinite(v[i])) continue;
            const float target = k == Kind::UShort && v[i] < 0.0f ? 0.0f : v[i];
            // One code step, and the rounding of the product near the largest value.
            ASSERT_LE(std::fabs(out[i] - target), scale + std::fabs(target) * 1e-6f) << i;
        }
        const float top = (k == Kind::Short ? 32766.0f : 65534.0f) * scale;
        EXPECT_EQ(out[10], top);
        EXPECT_EQ(out[11], k == Kind::Short ? -32767.0f * scale : 0.0f);
        EXPECT_EQ(out[12], 0.0f);
    }
}

TEST(RunLengthCodecRoundTrip, ScalesIgnoreNonFiniteValues)
{
    const float v[] = {1.0f, -3.0f, kInf, kNaN, -kInf, 2.0f};
    EXPECT_EQ(MaxAbsFinite(v, 6), 3.0f);
    EXPECT_EQ(MaxFinite(v, 6), 2.0f);
    const float negative[] = {-1.0f, -kInf};
    EXPECT_EQ(MaxFinite(negative, 2), 0.0f);
    const float none[] = {kNaN, kInf};
    EXPECT_EQ(MaxAbsFinite(none, 2), 0.0f);

    // Long arrays against a plain loop, the largest value at every position in turn.
    for (size_t n : {size_t{7}, size_t{64}, size_t{1001}}) {
        std::vector<float> v = Unruly(n, uint32_t(n));
        for (float& x : v) x = std::isfinite(x) && std::fabs(x) > 1000.0f ? 0.0f : x;
        for (size_t at = 0; at < n * 2; at += 1 + n / 17) {
            std::vector<float> w = v;
            w[at % n] = at < n ? 5000.0f : -5000.0f;
            float maxAbs = 0.0f, max = 0.0f;
            for (float x : w) {
                if (!std::isfinite(x)) continue;
                maxAbs = std::max(maxAbs, std::fabs(x));
                max = std::max(max, x);
            }
            EXPECT_EQ(MaxAbsFinite(w.data(), n), maxAbs) << n << " " << at;
            EXPECT_EQ(MaxFinite(w.data(), n), max) << n << " " << at;
        }
    }
    // All values below zero: +0, not -0.
    const std::vector<float> negatives(9, -0.0f);
    EXPECT_FALSE(std::signbit(MaxFinite(negatives.data(), negatives.size())));
}

// ---------------------------------------------------------------------------------
// Values that do not fit a code: every kind, each row once.

TEST(RunLengthCodecSaturation, NonFiniteAndOutOfRangeValues)
{
    struct Row {
        Kind kind;
        float value;
        float scale;
        uint32_t code; // the stored code (0: a zero code)
    };
    const Row rows[] = {
        {Kind::Float, kInf, 1.0f, 0x7F800000},
        {Kind::Float, -kInf, 1.0f, 0xFF800000},
        {Kind::Float, kNaN, 1.0f, 0x7FC00000},
        {Kind::Float, -FLT_MAX, 1.0f, 0xFF7FFFFF},
        {Kind::Short, kInf, 1.0f, 0x7FFE},
        {Kind::Short, -kInf, 1.0f, 0x8001},
        {Kind::Short, kNaN, 1.0f, 0},
        {Kind::Short, 1e30f, 1.0f, 0x7FFE},
        {Kind::Short, -1e30f, 1.0f, 0x8001},
        {Kind::Short, 3e9f, 1.0f, 0x7FFE},   // beyond 32-bit integers: no wrap to the negative end
        {Kind::Short, -32768.5f, 1.0f, 0x8001},
        {Kind::Short, 32766.9f, 1.0f, 0x7FFE},
        {Kind::Short, -2.5f, 1.0f, 0xFFFE},
        {Kind::Short, 5.0f, 0.0f, 0},        // a zero scale stores zeros
        {Kind::Short, kInf, 0.0f, 0},
        {Kind::Short, 1.0f, kInf, 0},
        {Kind::Short, 1.0f, kNaN, 0},
        {Kind::UShort, kInf, 1.0f, 0xFFFE},
        {Kind::UShort, -kInf, 1.0f, 0},
        {Kind::UShort, kNaN, 1.0f, 0},
        {Kind::UShort, -5.0f, 1.0f, 0},      // clamps instead of wrapping to 0xFFFB
        {Kind::UShort, 70000.0f, 1.0f, 0xFFFE},
        {Kind::UShort, 1e20f, 1.0f, 0xFFFE},
        {Kind::UShort, 65534.5f, 1.0f, 0xFFFE},
        {Kind::UShort, 65533.9f, 1.0f, 0xFFFD},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(Name(r.kind)) + " value " + std::to_string(r.value) + " scale " +
                     std::to_string(r.scale));
        // A block of one value holds exactly its code (a zero is a single zero code).
        const Channel c = Make({r.value}, r.scale);
        const auto codes = CodesOf(r.kind, Encode(r.kind, c, false));
        EXPECT_EQ(codes, std::vector<uint32_t>{r.code});
        // The reference quantisers agree on every row, also where values go many at a time.
        EXPECT_EQ(RefCodes(r.kind, c), codes);
        const Channel many = Make(std::vector<float>(37, r.value), r.scale);
        EXPECT_EQ(CodesOf(r.kind, Encode(r.kind, many, false)), RefCodes(r.kind, many));
    }
}

// ---------------------------------------------------------------------------------
// C streams: same bytes, back-to-back blocks, skipping with the file's count width.

struct TempFile {
    FILE* f = std::tmpfile();
    ~TempFile()
    {
        if (f) std::fclose(f);
    }
    Bytes All()
    {
        std::fflush(f);
        std::rewind(f);
        Bytes b;
        for (int ch; (ch = std::fgetc(f)) != EOF;) b.push_back(static_cast<uint8_t>(ch));
        return b;
    }
};

TEST(RunLengthCodecFile, SameBytesAsMemoryAndBlocksFollowEachOther)
{
    const Channel c = Make(Runs(5), 0.01f);
    TempFile t;
    ASSERT_NE(t.f, nullptr);
    const uint64_t n = c.values.size();
    ASSERT_EQ(EncodeShortRLE(t.f, nullptr, c.values.data(), n, c.scale), 1);
    ASSERT_EQ(EncodeFloatRLE(t.f, c.values.data(), n), 1);
    ASSERT_EQ(EncodeRawShortRLE(t.f, nullptr, c.raw.data(), n), 1);
    ASSERT_EQ(EncodeUShortRLE(t.f, nullptr, c.values.data(), n, c.scale), 1);

    Bytes expected = Encode(Kind::Short, c, false);
    for (Kind k : {Kind::Float, Kind::Raw, Kind::UShort}) {
        const Bytes b = Encode(k, c, false);
        expected.insert(expected.end(), b.begin(), b.end());
    }
    EXPECT_EQ(t.All(), expected);

    // Read them back in order: skip, decode, skip, decode.
    std::rewind(t.f);
    std::vector<float> floats(n);
    std::vector<uint16_t> raw(n);
    EXPECT_EQ(SkipRLE(t.f, 41, 2), static_cast<int>(CodesOf(Kind::Short, Encode(Kind::Short, c, false)).size()));
    EXPECT_EQ(DecodeFloatRLE(t.f, floats.data(), n, 41), 1);
    EXPECT_EQ(DecodeRawShortRLE(t.f, raw.data(), n, 41), 1);
    EXPECT_NE(SkipRLE(t.f, 41, 2), 0);
    EXPECT_EQ(std::fgetc(t.f), EOF);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(floats[i], c.values[i]) << i;
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(raw[i], c.raw[i]) << i;
}

TEST(RunLengthCodecFile, NarrowCountsAndTheIntVersionOverload)
{
    // Two signed blocks with u32 counts, as a version-40 file holds them.
    const Channel c = Make(RandomValues(3000, 4, 0.7), 0.1f);
    const Bytes one = ToNarrowCount(Encode(Kind::Short, c, false));
    TempFile t;
    ASSERT_NE(t.f, nullptr);
    ASSERT_EQ(std::fwrite(one.data(), 1, one.size(), t.f), one.size());
    ASSERT_EQ(std::fwrite(one.data(), 1, one.size(), t.f), one.size());
    std::rewind(t.f);

    std::vector<float> out(c.values.size());
    EXPECT_NE(SkipRLE(t.f, 40, 2), 0);
    // The int overload keeps only the low 16 bits of the version word.
    EXPECT_EQ(DecodeShortRLE(t.f, nullptr, out.data(), out.size(), c.scale, 0x10000 + 40), 1);
    EXPECT_EQ(std::fgetc(t.f), EOF);
    const auto expected = Expected(Kind::Short, c);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(std::bit_cast<uint32_t>(out[i]), expected[i]) << i;

    // Read with the wrong width, the count swallows four code bytes and the block fails.
    std::rewind(t.f);
    EXPECT_EQ(DecodeShortRLE(t.f, nullptr, out.data(), out.size(), c.scale, uint16_t{41}), 0);
}

TEST(RunLengthCodecFile, NullStreamAndUnwritableStream)
{
    const float v[] = {1.0f, 0.0f};
    float out[2];
    EXPECT_EQ(EncodeFloatRLE(static_cast<FILE*>(nullptr), v, 2), 0);
    EXPECT_EQ(DecodeFloatRLE(static_cast<FILE*>(nullptr), out, 2, 41), 0);
    EXPECT_EQ(SkipRLE(static_cast<FILE*>(nullptr), 41, 4), 0);

    TempFile t;
    ASSERT_NE(t.f, nullptr);
    FILE* readOnly = fdopen(dup(fileno(t.f)), "r");
    ASSERT_NE(readOnly, nullptr);
    EXPECT_EQ(EncodeFloatRLE(readOnly, v, 2), 0);
    std::fclose(readOnly);
}

// ---------------------------------------------------------------------------------
// Lent work buffers

TEST(RunLengthCodecBuffers, DecodersWithoutWorkBufferOnSmallAndLargeGrids)
{
    for (size_t n : {size_t{1}, size_t{1000}, size_t{49999}, size_t{50001}, size_t{200000}}) {
        SCOPED_TRACE(n);
        const Channel c = Make(RandomValues(n, 11, 0.5), 0.1f);
        for (Kind k : {Kind::Short, Kind::UShort, Kind::Raw}) {
            const Decoded d = Decode(k, Encode(k, c, false), n, 41, c.scale, false);
            EXPECT_EQ(d.result, 1) << Name(k);
            EXPECT_TRUE(d.bits == Expected(k, c)) << Name(k);
        }
    }
}

TEST(RunLengthCodecBuffers, TinyLentBuffersAreNeverOverrun)
{
    // Lent buffers sized exactly as the callers size them; the sanitizer watches the ends.
    for (size_t n = 0; n < 40; ++n)
        for (Kind k : {Kind::Short, Kind::UShort, Kind::Raw}) {
            SCOPED_TRACE(std::to_string(n) + " " + Name(k));
            const Channel c = Make(RandomValues(n, uint32_t(n), 0.5), 1.0f);
            const Bytes lent = Encode(k, c, true);
            EXPECT_EQ(lent, Encode(k, c, false));
            const Decoded d = Decode(k, lent, n, 41, c.scale, true);
            EXPECT_EQ(d.result, 1);
            EXPECT_TRUE(d.bits == Expected(k, c));
        }
}

// ---------------------------------------------------------------------------------
// Damaged blocks

TEST(RunLengthCodecDamage, EveryTruncationFails)
{
    const Channel c = Make({1.0f, 0.0f, 0.0f, 0.0f, 2.0f, 0.0f, 3.0f, 0.0f, 0.0f}, 0.5f);
    for (Kind k : kKinds)
        for (int width : {8, 4}) {
            const Bytes wide = Encode(k, c, false);
            const Bytes full = width == 8 ? wide : ToNarrowCount(wide);
            const uint16_t version = width == 8 ? 41 : 40;
            for (size_t len = 0; len < full.size(); ++len) {
                SCOPED_TRACE(std::string(Name(k)) + " count width " + std::to_string(width) + " cut at " +
                             std::to_string(len));
                const Bytes cut(full.begin(), full.begin() + len);
                for (bool lend : {false, true})
                    EXPECT_EQ(Decode(k, cut, c.Count(k), version, c.scale, lend).result, 0);
                MemoryRleInput in(cut.data(), cut.size());
                EXPECT_EQ(SkipRLE(in, version, ElementSize(k)), 0);
            }
        }
}

TEST(RunLengthCodecDamage, ForgedCodeStreamsFail)
{
    const uint16_t M = 0xFFFF;
    struct Case {
        const char* what;
        std::vector<uint16_t> codes;
        uint64_t count;
        int result;
    };
    const Case cases[] = {
        {"well formed", {5, M, 3, 6}, 5, 1},
        {"run longer than the output", {M, 5}, 4, 0},
        {"runs adding up past the output", {M, 3, M, 3}, 5, 0},
        {"more values than the output", {1, 2, 3}, 2, 0},
        {"fewer values than the output", {1}, 2, 0},
        {"marker as the last code", {1, M}, 1, 0},
        {"marker as the only code", {M}, 0, 0},
        {"longest run into a tiny output", {M, 0xFFFE}, 3, 0},
        {"zero-length run adds nothing", {M, 0, 1}, 1, 1},
        {"no codes, no values", {}, 0, 1},
        {"no codes, values expected", {}, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (Kind k : {Kind::UShort, Kind::Raw})
            for (bool lend : {false, true})
                EXPECT_EQ(Decode(k, MakeBlock(c.codes), c.count, 41, 1.0f, lend).result, c.result) << Name(k);
    }
    // Signed runs are i16: a negative length adds nothing, like a zero one.
    EXPECT_EQ(Decode(Kind::Short, MakeBlock<uint16_t>({0x7FFF, 0xFFFD, 1}), 1, 41, 1.0f, false).result, 1);
    EXPECT_EQ(Decode(Kind::Short, MakeBlock<uint16_t>({0x7FFF, 0x7FFE}), 100, 41, 1.0f, false).result, 0);
}

TEST(RunLengthCodecDamage, ForgedFloatRunLengthsFail)
{
    const uint32_t M = 0x7F7FFFFF;
    auto bits = [](float f) { return std::bit_cast<uint32_t>(f); };
    struct Case {
        const char* what;
        uint32_t run;
        int result;
    };
    const Case cases[] = {
        {"run of 2", bits(2.0f), 1},
        {"fraction truncates", bits(2.9f), 1},
        {"NaN", bits(kNaN), 0},
        {"negative", bits(-2.0f), 0},
        {"minus infinity", bits(-kInf), 0},
        {"infinity", bits(kInf), 0},
        {"huge", bits(1e30f), 0},
        {"just too long", bits(3.0f), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Output of three values: a value, then the run of two zeros.
        const Decoded d = Decode(Kind::Float, MakeBlock<uint32_t>({bits(1.0f), M, c.run}), 3, 41, 1.0f, false);
        EXPECT_EQ(d.result, c.result);
    }
}

TEST(RunLengthCodecDamage, HeaderFaults)
{
    const std::vector<uint16_t> codes = {1, 2};
    // Only the first marker word is checked.
    EXPECT_EQ(Decode(Kind::Raw, MakeBlock(codes, 8, 0xAAAAAAAB), 2, 41, 1.0f, false).result, 0);
    Bytes otherWords = MakeBlock(codes);
    otherWords[5] = 0x12;
    EXPECT_EQ(Decode(Kind::Raw, otherWords, 2, 41, 1.0f, false).result, 1);

    // A code count far beyond the data: fails on the short read, allocates nothing for it.
    Bytes huge = MakeBlock(codes);
    for (int i = 0; i < 8; ++i) huge[16 + i] = i == 7 ? 0x7F : 0xFF;
    for (Kind k : kKinds) EXPECT_EQ(Decode(k, huge, 2, 41, 1.0f, false).result, 0) << Name(k);
    MemoryRleInput in(huge.data(), huge.size());
    EXPECT_EQ(SkipRLE(in, 41, 4), 0);
}

TEST(RunLengthCodecDamage, MarkersOnEveryChunkBoundary)
{
    // Pairs at every even and every odd code position: whatever the decoder's chunk
    // size, some marker is the last code of a chunk and its run length the first of the
    // next.
    for (bool leading : {false, true}) {
        std::vector<uint16_t> codes;
        if (leading) codes.push_back(9);
        while (codes.size() < 300000) {
            codes.push_back(0xFFFF);
            codes.push_back(2);
        }
        const uint64_t count = (leading ? 1 : 0) + (codes.size() - (leading ? 1 : 0)) / 2 * 2;
        for (bool lend : {false, true}) {
            const Decoded d = Decode(Kind::Raw, MakeBlock(codes), count, 41, 1.0f, lend);
            EXPECT_EQ(d.result, 1);
            EXPECT_EQ(d.bits[0], leading ? 9u : 0u);
            // Cut the last run length off: the block now ends on a marker.
            std::vector<uint16_t> cut(codes.begin(), codes.end() - 1);
            EXPECT_EQ(Decode(Kind::Raw, MakeBlock(cut), count - 2, 41, 1.0f, lend).result, 0);
        }
    }
}

// ---------------------------------------------------------------------------------
// Counting a block before the output exists: the same answer as decoding it, whether the
// codes are counted where they lie in memory (aligned as codes or not) or read from a
// stream piece by piece.

/// An input that only reads (a file's way): lends nothing.
class ReadOnlyInput final : public RleInput {
public:
    explicit ReadOnlyInput(const Bytes& b) : in_(b.data(), b.size()) {}
    size_t Read(void* data, size_t bytes) override { return in_.Read(data, bytes); }
    bool Skip(uint64_t bytes) override { return in_.Skip(bytes); }

private:
    MemoryRleInput in_;
};

RleCodeKind CountKind(Kind k)
{
    switch (k) {
    case Kind::Float: return RleCodeKind::Float;
    case Kind::Short: return RleCodeKind::Signed;
    case Kind::UShort: return RleCodeKind::Unsigned;
    case Kind::Raw: return RleCodeKind::Raw;
    }
    return RleCodeKind::Raw;
}

/// CheckRLECount of `block` through each kind of input; all must agree with `expected`.
void ExpectCount(Kind k, const Bytes& block, uint64_t count, int expected)
{
    MemoryRleInput aligned(block.data(), block.size());
    EXPECT_EQ(CheckRLECount(aligned, CountKind(k), count, 41), expected) << Name(k) << " in memory";
    // One byte further on: the codes lie off their alignment and are copied to be counted.
    Bytes shifted(block.size() + 1);
    std::copy(block.begin(), block.end(), shifted.begin() + 1);
    MemoryRleInput offset(shifted.data() + 1, block.size());
    EXPECT_EQ(CheckRLECount(offset, CountKind(k), count, 41), expected) << Name(k) << " off alignment";
    ReadOnlyInput stream(block);
    EXPECT_EQ(CheckRLECount(stream, CountKind(k), count, 41), expected) << Name(k) << " through reads";
}

TEST(RunLengthCodecCount, AgreesWithTheDecoderOnEveryInput)
{
    const uint16_t M = 0xFFFF;
    const std::vector<std::pair<std::vector<uint16_t>, uint64_t>> streams = {
        {{5, M, 3, 6}, 5},  {{M, 5}, 4},  {{M, 3, M, 3}, 5}, {{1, 2, 3}, 2},   {{1}, 2},
        {{1, M}, 1},        {{M}, 0},     {{M, 0xFFFE}, 3},  {{M, 0, 1}, 1},   {{}, 0},
        {{}, 3},
    };
    for (const auto& [codes, count] : streams)
        for (Kind k : {Kind::UShort, Kind::Raw}) {
            const Bytes block = MakeBlock(codes);
            ExpectCount(k, block, count, Decode(k, block, count, 41, 1.0f, false).result);
        }
    // Runs across every piece a stream is counted in, whole and cut after a marker.
    std::vector<uint16_t> codes;
    while (codes.size() < 100000) {
        codes.push_back(7);
        codes.push_back(M);
        codes.push_back(3);
    }
    const uint64_t count = codes.size() / 3 * 4;
    ExpectCount(Kind::Raw, MakeBlock(codes), count, 1);
    codes.pop_back();
    ExpectCount(Kind::Raw, MakeBlock(codes), count - 3, 0);
    // A code count beyond the data: refused whichever way it is read.
    Bytes huge = MakeBlock<uint16_t>({1, 2});
    huge[16 + 7] = 0x7F;
    for (Kind k : kKinds) ExpectCount(k, huge, 2, 0);
}

// ---------------------------------------------------------------------------------
// Byte blocks of old files

TEST(RunLengthCodecBytes, DecodesWithNarrowCountAndFailsOnDamage)
{
    const Bytes ok = MakeBlock<uint8_t>({5, 0xFF, 3, 7, 0xFE, 0xFF, 0}, 4);
    std::vector<uint16_t> out(6, 0x5555);
    MemoryRleInput in(ok.data(), ok.size());
    EXPECT_EQ(DecodeBYTERLE_KVR2(in, out.data(), out.size()), 1);
    EXPECT_EQ(out, (std::vector<uint16_t>{5, 0, 0, 0, 7, 0xFE}));
    EXPECT_EQ(in.Position(), ok.size());

    // Long runs cross chunk boundaries like the other kinds.
    std::vector<uint8_t> many;
    for (int i = 0; i < 100001; ++i) {
        many.push_back(0xFF);
        many.push_back(255);
    }
    std::vector<uint16_t> big(100001 * 255, 1);
    const Bytes manyBlock = MakeBlock(many, 4);
    MemoryRleInput bigIn(manyBlock.data(), manyBlock.size());
    EXPECT_EQ(DecodeBYTERLE_KVR2(bigIn, big.data(), big.size()), 1);
    EXPECT_EQ(std::count(big.begin(), big.end(), 0), static_cast<long>(big.size()));

    for (size_t len = 0; len < ok.size(); ++len) {
        const Bytes cut(ok.begin(), ok.begin() + len);
        MemoryRleInput c(cut.data(), cut.size());
        EXPECT_EQ(DecodeBYTERLE_KVR2(c, out.data(), out.size()), 0) << len;
    }
    struct Case {
        std::vector<uint8_t> codes;
        uint64_t count;
    };
    const Case bad[] = {{{0xFF, 9}, 8}, {{1, 2, 3}, 2}, {{1, 0xFF}, 1}, {{1}, 2}};
    for (const Case& c : bad) {
        std::vector<uint16_t> o(c.count);
        const Bytes b = MakeBlock(c.codes, 4);
        MemoryRleInput i(b.data(), b.size());
        EXPECT_EQ(DecodeBYTERLE_KVR2(i, o.data(), c.count), 0);
    }
}

// ---------------------------------------------------------------------------------
// Encoder failures

/// An output that refuses to write beyond a byte budget or cannot tell its position.
class LimitedOutput final : public RleOutput {
public:
    LimitedOutput(size_t budget, bool canTell) : budget_(budget), canTell_(canTell) {}
    bool Write(const void* data, size_t bytes) override
    {
        if (written_ + bytes > budget_) return false;
        written_ += bytes;
        return inner_.Write(data, bytes);
    }
    bool Tell(uint64_t& p) override { return canTell_ && inner_.Tell(p); }
    bool Seek(uint64_t p) override { return inner_.Seek(p); }
    bool Flush() override { return true; }

private:
    MemoryRleOutput inner_;
    size_t budget_;
    size_t written_ = 0;
    bool canTell_;
};

TEST(RunLengthCodecEncoderFailure, ShortWritesAndUnseekableOutputFail)
{
    const Channel c = Make(Runs(7), 0.01f);
    for (Kind k : kKinds) {
        SCOPED_TRACE(Name(k));
        const size_t full = Encode(k, c, false).size() + 8; // the count is written twice
        auto run = [&](RleOutput& out) {
            switch (k) {
            case Kind::Float: return EncodeFloatRLE(out, c.values.data(), c.values.size());
            case Kind::Short: return EncodeShortRLE(out, nullptr, c.values.data(), c.values.size(), c.scale);
            case Kind::UShort: return EncodeUShortRLE(out, nullptr, c.values.data(), c.values.size(), c.scale);
            case Kind::Raw: return EncodeRawShortRLE(out, nullptr, c.raw.data(), c.raw.size());
            }
            return -1;
        };
        for (size_t budget : {size_t{0}, size_t{16}, size_t{24}, full / 2, full - 8, full - 1}) {
            LimitedOutput out(budget, true);
            EXPECT_EQ(run(out), 0) << budget;
        }
        LimitedOutput enough(full, true);
        EXPECT_EQ(run(enough), 1);
        LimitedOutput blind(full, false);
        EXPECT_EQ(run(blind), 0);
    }
}

}  // namespace KVR_UNITY_ID
