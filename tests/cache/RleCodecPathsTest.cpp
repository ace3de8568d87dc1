// The codec's instruction paths against each other: every path the processor can run
// must write the same block bytes and decode the same values (or refuse the same
// blocks), whether the encoder fills room lent by the output or stages its codes, and
// whether the decoder walks the block in place, copies it or streams it.

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "cache/RleCodecPaths.h"
#include "cache/RunLengthCodec.h"

namespace KVR_UNITY_ID {

enum class Kind { Float, Short, UShort, Raw };
constexpr Kind kKinds[] = {Kind::Float, Kind::Short, Kind::UShort, Kind::Raw};
const char* Name(Kind k)
{
    return k == Kind::Float ? "float" : k == Kind::Short ? "short" : k == Kind::UShort ? "ushort" : "raw";
}
const char* Name(RlePath p)
{
    return p == RlePath::Scalar ? "scalar" : p == RlePath::Avx2 ? "avx2" : "avx512";
}

/// The paths this machine can run, narrowest first.
std::vector<RlePath> Paths()
{
    std::vector<RlePath> paths;
    for (int p = 0; p <= static_cast<int>(RleWidestPath()); ++p) paths.push_back(static_cast<RlePath>(p));
    return paths;
}

/// Limits the codec to one path while alive.
class PathLimit {
public:
    explicit PathLimit(RlePath p) : before_(RleLimitPath(p)) {}
    ~PathLimit() { RleLimitPath(before_); }

private:
    RlePath before_;
};

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------------
// Encoders

/// A channel: values for the quantising kinds and raw u16 values made of the same pattern.
struct Channel {
    std::vector<float> values;
    std::vector<uint16_t> raw;
};

/// Stretches of values and zero runs whose lengths are drawn from the two lists; values
/// include the specials the encoders must map (NaN, infinities, -0, FLT_MAX, tiny ones).
Channel Pattern(size_t count, const std::vector<uint32_t>& stretches, const std::vector<uint32_t>& runs, uint32_t seed)
{
    std::mt19937 rng(seed);
    Channel c;
    const float specials[] = {FLT_MAX, -FLT_MAX, INFINITY, -INFINITY, NAN, -0.0f, 1e-40f, 0.25f};
    while (c.values.size() < count) {
        const uint32_t n = stretches[rng() % stretches.size()];
        for (uint32_t i = 0; i < n && c.values.size() < count; ++i) {
            float v = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
            if (rng() % 16 == 0) v = specials[rng() % 8];
            c.values.push_back(v == 0.0f ? 0.5f : v);
            uint16_t r = static_cast<uint16_t>(rng());
            if (rng() % 16 == 0) r = 0xFFFF;
            c.raw.push_back(r == 0 ? 1 : r);
        }
        const uint32_t z = runs[rng() % runs.size()];
        for (uint32_t i = 0; i < z && c.values.size() < count; ++i) {
            c.values.push_back(0.0f);
            c.raw.push_back(0);
        }
    }
    return c;
}

int Encode(Kind k, const Channel& c, RleOutput& out)
{
    const uint64_t n = c.values.size();
    switch (k) {
    case Kind::Float: return EncodeFloatRLE(out, c.values.data(), n);
    case Kind::Short: return EncodeShortRLE(out, nullptr, c.values.data(), n, 1.0f / 30000.0f);
    case Kind::UShort: return EncodeUShortRLE(out, nullptr, c.values.data(), n, 1.0f / 60000.0f);
    case Kind::Raw: return EncodeRawShortRLE(out, nullptr, c.raw.data(), n);
    }
    return -1;
}

/// An output that keeps its bytes in memory but lends no room, so encoders stage.
class StagingOutput final : public RleOutput {
public:
    bool Write(const void* data, size_t bytes) override { return inner.Write(data, bytes); }
    bool Tell(uint64_t& p) override { return inner.Tell(p); }
    bool Seek(uint64_t p) override { return inner.Seek(p); }
    bool Flush() override { return true; }
    MemoryRleOutput inner;
};

/// An output that lends room at an address no code may sit at; encoders must give it
/// back and stage instead.
class MisalignedRoomOutput final : public RleOutput {
public:
    bool Write(const void* data, size_t bytes) override { return inner.Write(data, bytes); }
    void* Claim(size_t bytes) override
    {
        room_.resize(bytes + 1);
        ++claims;
        return room_.data() + 1;
    }
    void Commit(size_t bytes) override
    {
        ++commits;
        committed += bytes;
    }
    bool Tell(uint64_t& p) override { return inner.Tell(p); }
    bool Seek(uint64_t p) override { return inner.Seek(p); }
    bool Flush() override { return true; }
    MemoryRleOutput inner;
    int claims = 0, commits = 0;
    size_t committed = 0;

private:
    std::vector<uint8_t> room_;
};

Bytes ToBytes(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

Bytes FileBytes(Kind k, const Channel& c, int& result)
{
    FILE* f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    if (!f) return {};
    switch (k) {
    case Kind::Float: result = EncodeFloatRLE(f, c.values.data(), c.values.size()); break;
    case Kind::Short: result = EncodeShortRLE(f, nullptr, c.values.data(), c.values.size(), 1.0f / 30000.0f); break;
    case Kind::UShort: result = EncodeUShortRLE(f, nullptr, c.values.data(), c.values.size(), 1.0f / 60000.0f); break;
    case Kind::Raw: result = EncodeRawShortRLE(f, nullptr, c.raw.data(), c.raw.size()); break;
    }
    Bytes b(static_cast<size_t>(ftello(f)));
    std::rewind(f);
    EXPECT_EQ(std::fread(b.data(), 1, b.size(), f), b.size());
    std::fclose(f);
    return b;
}

struct EncodeCase {
    const char* name;
    size_t count;
    std::vector<uint32_t> stretches, runs;
};

const std::vector<EncodeCase>& EncodeCases()
{
    static const std::vector<EncodeCase> cases = {
        {"empty", 0, {1}, {1}},
        {"one value", 1, {1}, {0}},
        {"one zero", 1, {0}, {1}},
        {"seven", 7, {1, 2}, {1, 2}},
        {"nine", 9, {1, 3}, {1, 4}},
        {"speckled", 5001, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {"runs around a group", 6007, {1, 7, 8, 9}, {6, 7, 8, 9, 15, 16, 17}},
        {"dense, more codes than one room", 200003, {1000}, {0}},
        {"zeros past the longest run", 3 * 32763 + 11, {1}, {32762, 32763, 32764, 65527}},
        {"long and short", 120001, {1, 2, 40, 3000}, {1, 2, 9, 500, 40000}},
    };
    return cases;
}

// Each path writes the same block through each kind of output; the narrowest path into
// memory is the reference.
TEST(RleCodecPaths, EncodersWriteTheSameBytesOnEveryPathAndOutput)
{
    uint32_t seed = 11;
    for (const EncodeCase& ec : EncodeCases()) {
        const Channel c = Pattern(ec.count, ec.stretches, ec.runs, seed++);
        for (Kind k : kKinds) {
            SCOPED_TRACE(std::string(ec.name) + " " + Name(k));
            Bytes reference;
            for (RlePath p : Paths()) {
                SCOPED_TRACE(Name(p));
                PathLimit limit(p);
                MemoryRleOutput memory;
                ASSERT_EQ(Encode(k, c, memory), 1);
                if (p == RlePath::Scalar) reference = ToBytes(memory.Bytes());
                EXPECT_EQ(ToBytes(memory.Bytes()), reference);

                // After bytes already written, into a buffer that must grow on the way.
                MemoryRleOutput after;
                after.Reserve(8);
                const char head[] = "HEAD";
                ASSERT_TRUE(after.Write(head, 4));
                ASSERT_EQ(Encode(k, c, after), 1);
                const Bytes both = ToBytes(after.Bytes());
                ASSERT_EQ(both.size(), reference.size() + 4);
                EXPECT_EQ(Bytes(both.begin() + 4, both.end()), reference);

                StagingOutput staged;
                ASSERT_EQ(Encode(k, c, staged), 1);
                EXPECT_EQ(ToBytes(staged.inner.Bytes()), reference);

                MisalignedRoomOutput odd;
                ASSERT_EQ(Encode(k, c, odd), 1);
                EXPECT_EQ(ToBytes(odd.inner.Bytes()), reference);
                EXPECT_EQ(odd.claims, odd.commits);
                EXPECT_EQ(odd.committed, 0u);

                int result = 0;
                EXPECT_EQ(FileBytes(k, c, result), reference);
                EXPECT_EQ(result, 1);
            }
        }
    }
}

// Reusing one output for many blocks (as the savers do) leaves nothing of the block
// before in the next, on every path.
TEST(RleCodecPaths, ReusedOutputHoldsOnlyTheLastBlock)
{
    const Channel big = Pattern(70000, {1, 2, 3}, {1, 2, 3}, 3);
    const Channel small = Pattern(50, {2}, {5}, 4);
    for (RlePath p : Paths()) {
        PathLimit limit(p);
        for (Kind k : kKinds) {
            SCOPED_TRACE(std::string(Name(p)) + " " + Name(k));
            MemoryRleOutput fresh;
            ASSERT_EQ(Encode(k, small, fresh), 1);
            MemoryRleOutput reused;
            ASSERT_EQ(Encode(k, big, reused), 1);
            reused.Clear();
            ASSERT_EQ(Encode(k, small, reused), 1);
            EXPECT_EQ(ToBytes(reused.Bytes()), ToBytes(fresh.Bytes()));
        }
    }
}

// ---------------------------------------------------------------------------------
// Decoders

uint32_t Marker(Kind k)
{
    return k == Kind::Float ? kRleFloatMarkerBits : k == Kind::Short ? kRleShortMarker : kRleUShortMarker;
}

uint32_t Length(Kind k, uint32_t n) { return k == Kind::Float ? std::bit_cast<uint32_t>(float(n)) : n; }

/// Length codes no writer makes: negative, -0, fractions, NaN, huge, the marker itself.
uint32_t OddLength(Kind k, std::mt19937& rng)
{
    const uint32_t f[] = {0x80000000u, std::bit_cast<uint32_t>(-2.0f), std::bit_cast<uint32_t>(0.75f),
                          std::bit_cast<uint32_t>(8.5f), 0x7FC00000u, std::bit_cast<uint32_t>(1e20f), kRleFloatMarkerBits};
    const uint32_t s[] = {0x8000u, 0xFFF0u, 0u, 9u, 8u, 40000u, Marker(k)};
    return k == Kind::Float ? f[rng() % 7] : s[rng() % 7];
}

/// A stream of codes whose markers fall on every lane of a window: values, single zero
/// codes, pairs with lengths from `runs`, and, when hostile, odd lengths, markers back
/// to back and a marker as the very last code.
std::vector<uint32_t> CodeStream(Kind k, size_t items, const std::vector<uint32_t>& runs, bool hostile, std::mt19937& rng)
{
    std::vector<uint32_t> codes;
    for (size_t i = 0; i < items; ++i) {
        const uint32_t pick = rng() % 10;
        if (pick < 5) {
            uint32_t v = k == Kind::Float ? std::bit_cast<uint32_t>(std::uniform_real_distribution<float>(0.5f, 9.0f)(rng))
                                          : 1 + rng() % 0xFFFD;
            if (v == Marker(k)) v = 1;
            codes.push_back(v);
        } else if (pick == 5) {
            codes.push_back(0);
        } else {
            codes.push_back(Marker(k));
            codes.push_back(hostile && rng() % 5 == 0 ? OddLength(k, rng) : Length(k, runs[rng() % runs.size()]));
        }
    }
    if (hostile && rng() % 2 == 0) codes.push_back(Marker(k));
    return codes;
}

/// What a well-formed code stream expands to, counted code by code.
size_t Outputs(Kind k, const std::vector<uint32_t>& codes)
{
    size_t n = 0;
    for (size_t i = 0; i < codes.size(); ++i) {
        if (codes[i] != Marker(k)) {
            ++n;
        } else if (i + 1 < codes.size()) {
            const uint32_t c = codes[++i];
            if (k == Kind::Float) {
                const float r = std::bit_cast<float>(c);
                n += r >= 0.0f && r < 1e9f ? static_cast<size_t>(r) : 0;
            } else if (k == Kind::Short) {
                n += static_cast<int16_t>(c) > 0 ? static_cast<size_t>(static_cast<int16_t>(c)) : 0;
            } else {
                n += c;
            }
        }
    }
    return n;
}

Bytes Block(Kind k, const std::vector<uint32_t>& codes, bool wide)
{
    Bytes b(16);
    std::memcpy(b.data(), RleBlockMarker, 16);
    const uint64_t n = codes.size();
    // Appended by resize and copy: GCC 12 takes an insert from a pointer range for one
    // past any object's size.
    const auto append = [&b](const void* from, size_t bytes) {
        const size_t at = b.size();
        b.resize(at + bytes);
        std::memcpy(b.data() + at, from, bytes);
    };
    append(&n, wide ? 8 : 4);
    const size_t width = k == Kind::Float ? 4 : 2;
    for (uint32_t c : codes) append(&c, width);
    return b;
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

enum class Via { Memory, Misaligned, Stream };

/// Decodes into an output of exactly count (a store past it shows under the address
/// sanitizer); the outputs' bits.
int Decode(Kind k, const Bytes& block, size_t count, bool wide, Via via, std::vector<uint32_t>& bits)
{
    Bytes shifted(block.size() + 1);
    std::memcpy(shifted.data() + 1, block.data(), block.size());
    MemoryRleInput memory(block.data(), block.size());
    MemoryRleInput misaligned(shifted.data() + 1, block.size());
    StreamInput stream(block.data(), block.size());
    RleInput& in = via == Via::Memory       ? static_cast<RleInput&>(memory)
                   : via == Via::Misaligned ? static_cast<RleInput&>(misaligned)
                                            : static_cast<RleInput&>(stream);
    const uint16_t version = wide ? 41 : 40;
    bits.clear();
    int result = 0;
    if (k == Kind::Raw) {
        std::vector<uint16_t> out(count);
        result = DecodeRawShortRLE(in, nullptr, out.data(), count, version);
        bits.assign(out.begin(), out.end());
        return result;
    }
    std::vector<float> out(count);
    if (k == Kind::Float) result = DecodeFloatRLE(in, out.data(), count, version);
    if (k == Kind::Short) result = DecodeShortRLE(in, nullptr, out.data(), count, 0.125f, version);
    if (k == Kind::UShort) result = DecodeUShortRLE(in, nullptr, out.data(), count, 0.125f, version);
    for (float v : out) bits.push_back(std::bit_cast<uint32_t>(v));
    return result;
}

struct DecodeCase {
    const char* name;
    size_t items;
    std::vector<uint32_t> runs;
    bool hostile;
};

// Every path gives the same answer for every block and count: the same values when it
// accepts, a refusal when another refuses. Blocks well-formed and hostile, the count
// right, one short or one over, the block cut, wide and narrow code counts, walked in
// place, copied or streamed through buffers smaller than the block.
TEST(RleCodecPaths, DecodersAgreeOnEveryPath)
{
    const DecodeCase cases[] = {
        {"runs up to a window", 4000, {0, 1, 2, 3, 4, 5, 6, 7, 8}, false},
        {"runs across the window limit", 4000, {7, 8, 9, 16, 17, 33}, false},
        {"long runs", 1500, {1, 2, 100, 4000}, false},
        {"more codes than one buffer", 48000, {1, 2, 3, 4}, false},
        {"hostile", 4000, {1, 2, 8}, true},
        {"hostile, few", 12, {1, 8}, true},
    };
    std::mt19937 rng(19);
    for (const DecodeCase& dc : cases)
        for (Kind k : kKinds)
            for (int round = 0; round < (dc.hostile ? 8 : 2); ++round) {
                SCOPED_TRACE(std::string(dc.name) + " " + Name(k) + " round " + std::to_string(round));
                const std::vector<uint32_t> codes = CodeStream(k, dc.items, dc.runs, dc.hostile, rng);
                // Odd lengths may stand for huge runs; such blocks are refused by a smaller count.
                const size_t exact =
                    dc.hostile ? std::min<size_t>(Outputs(k, codes), 40 * dc.items + 64) : Outputs(k, codes);
                const bool wide = round % 2 == 0;
                Bytes block = Block(k, codes, wide);
                std::vector<Bytes> blocks = {block};
                const size_t width = k == Kind::Float ? 4 : 2;
                if (block.size() >= 24 + 3 * width) // cut inside the codes: one code, then a part of one
                    blocks.push_back(Bytes(block.begin(), block.end() - static_cast<std::ptrdiff_t>(width)));
                for (const Bytes& b : blocks)
                    for (size_t count : {exact, exact + 1, exact > 0 ? exact - 1 : 0})
                        for (Via via : {Via::Memory, Via::Misaligned, Via::Stream}) {
                            int first = -1;
                            std::vector<uint32_t> expected;
                            for (RlePath p : Paths()) {
                                PathLimit limit(p);
                                std::vector<uint32_t> bits;
                                const int result = Decode(k, b, count, wide, via, bits);
                                if (first < 0) {
                                    first = result;
                                    expected = bits;
                                    if (!dc.hostile && count == exact && b.size() == block.size()) {
                                        EXPECT_EQ(result, 1) << "a well-formed block decodes";
                                    }
                                    continue;
                                }
                                ASSERT_EQ(result, first) << Name(p) << " count " << count << " via " << int(via);
                                // A refused block may leave different partial outputs behind.
                                if (result == 1) { ASSERT_EQ(bits, expected) << Name(p) << " via " << int(via); }
                            }
                        }
            }
}

// Blocks from the encoders decode on every path to what was encoded (the quantised
// values), whichever path encoded them.
TEST(RleCodecPaths, BlocksRoundTripAcrossPaths)
{
    const Channel c = Pattern(30011, {1, 2, 3, 4, 9}, {1, 2, 3, 4, 8, 9, 100}, 23);
    for (RlePath encodePath : Paths()) {
        Bytes block;
        {
            PathLimit limit(encodePath);
            MemoryRleOutput out;
            ASSERT_EQ(EncodeShortRLE(out, nullptr, c.values.data(), c.values.size(), 1.0f / 30000.0f), 1);
            block = ToBytes(out.Bytes());
        }
        std::vector<float> expected;
        for (RlePath decodePath : Paths()) {
            PathLimit limit(decodePath);
            std::vector<float> out(c.values.size());
            MemoryRleInput in(block.data(), block.size());
            ASSERT_EQ(DecodeShortRLE(in, nullptr, out.data(), out.size(), 1.0f / 30000.0f, uint16_t{41}), 1);
            if (expected.empty()) {
                expected = out;
                for (size_t i = 0; i < out.size(); ++i) {
                    // Each value within one code of what was stored, zeros exactly zero.
                    const float v = c.values[i];
                    if (v == 0.0f) { ASSERT_EQ(out[i], 0.0f) << i; }
                    else if (std::isfinite(v) && std::fabs(v) <= 1.0f) { ASSERT_NEAR(out[i], v, 1.0f / 30000.0f) << i; }
                }
            }
            ASSERT_EQ(std::memcmp(out.data(), expected.data(), out.size() * sizeof(float)), 0)
                << Name(encodePath) << " then " << Name(decodePath);
        }
    }
}

TEST(RleCodecPaths, LimitNamesThePathTaken)
{
    const RlePath widest = RleWidestPath();
    for (RlePath p : {RlePath::Scalar, RlePath::Avx2, RlePath::Avx512}) {
        PathLimit limit(p);
        EXPECT_EQ(RleActivePath(), static_cast<int>(p) < static_cast<int>(widest) ? p : widest);
    }
    EXPECT_EQ(RleActivePath(), widest);
}

}  // namespace KVR_UNITY_ID
