// Filter 641 as a table of chunks: exact codes of the edge cases, round trips within the
// quantisation, outside values, and forged chunks the decoders must refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "formats/field3d/KvrRleFilter.h"

namespace KVR_UNITY_ID {

// Fields of one encoded chunk as the tests read it: the float scale from bytes 0-3, the decoded
// size in bytes from bytes 8-15, and the 16-bit codes from byte 16 on. The bytes field keeps the
// whole chunk so it can be fed back to a decoder.
struct Encoded {
    float scale = 0.0f;
    uint64_t decodedBytes = 0;
    std::vector<uint16_t> codes;
    std::vector<uint8_t> bytes;
};

// Copies an encoder's output into an Encoded and frees the buffer with std::free, so each call
// consumes one malloc'd chunk. The chunk must hold at least the 16 header bytes.
Encoded Split(void* data, size_t bytes)
{
    Encoded e;
    auto* p = static_cast<uint8_t*>(data);
    e.bytes.assign(p, p + bytes);
    std::memcpy(&e.scale, p, 4);
    std::memcpy(&e.decodedBytes, p + 8, 8);
    // Every two bytes after the header are one code, e.g. a 24-byte chunk gives four codes.
    e.codes.resize((bytes - 16) / 2);
    std::memcpy(e.codes.data(), p + 16, bytes - 16);
    std::free(data);
    return e;
}

Encoded EncodeSigned(const std::vector<float>& v)
{
    void* out = nullptr;
    size_t bytes = 0;
    EXPECT_EQ(KvrRleEncodeFloatToShort(v.data(), v.size(), &out, &bytes), 1);
    return Split(out, bytes);
}

Encoded EncodeUnsigned(const std::vector<float>& v)
{
    void* out = nullptr;
    size_t bytes = 0;
    EXPECT_EQ(KvrRleEncodeFloatToUShort(v.data(), v.size(), &out, &bytes), 1);
    return Split(out, bytes);
}

Encoded EncodeU16(const std::vector<uint16_t>& v)
{
    void* out = nullptr;
    size_t bytes = 0;
    EXPECT_EQ(KvrRleEncodeUShort(v.data(), v.size(), &out, &bytes), 1);
    return Split(out, bytes);
}

// Builds a chunk by hand in the same layout, leaving bytes 4-7 zero, so the refusal cases can
// state any header and codes.
std::vector<uint8_t> Chunk(float scale, uint64_t decodedBytes, const std::vector<uint16_t>& codes)
{
    std::vector<uint8_t> b(16 + codes.size() * 2, 0);
    std::memcpy(b.data(), &scale, 4);
    std::memcpy(b.data() + 8, &decodedBytes, 8);
    if (!codes.empty()) std::memcpy(b.data() + 16, codes.data(), codes.size() * 2);
    return b;
}

// The expected size is passed on to the decoder; every case but the last forged one uses the
// default 0. Whatever the decoder allocated is copied out and freed.
std::vector<float> DecodeSigned(const std::vector<uint8_t>& chunk, int* ok, uint64_t expected = 0)
{
    float* out = nullptr;
    uint64_t n = 0;
    *ok = KvrRleDecodeShortToFloat(chunk.data(), chunk.size(), expected, &out, &n);
    std::vector<float> v;
    if (out) v.assign(out, out + n);
    std::free(out);
    return v;
}

// Reinterprets a negative code as its 16-bit two's complement pattern, e.g. S(-32766) is 0x8002,
// to compare with raw codes.
uint16_t S(int v) { return static_cast<uint16_t>(static_cast<int16_t>(v)); }

TEST(KvrRleFilterTest, EdgeCasesEncodeToTheDocumentedCodes)
{
    Encoded e = EncodeSigned({1.0f, 0.0f, 0.0f, -1.0f});
    // The largest magnitude, 1, maps to code 32766, so the scale is 1/32766. The two zeros become
    // escape 0x7FFF followed by a run length of 2.
    EXPECT_FLOAT_EQ(e.scale, 1.0f / 32766.0f);
    EXPECT_EQ(e.decodedBytes, 16u);
    EXPECT_EQ(e.codes, (std::vector<uint16_t>{32766, 0x7FFF, 2, S(-32766)}));
    int ok = 0;
    EXPECT_EQ(DecodeSigned(e.bytes, &ok), (std::vector<float>{1.0f, 0.0f, 0.0f, -1.0f}));
    EXPECT_EQ(ok, 1);

    Encoded u = EncodeU16({0xFFFF, 0, 7});
    EXPECT_EQ(u.scale, 0.0f);
    EXPECT_EQ(u.decodedBytes, 6u);
    // 0xFFFF is the unsigned escape, so a literal 0xFFFF is stored as 0xFFFE; the scale stays 0
    // for the integer type.
    EXPECT_EQ(u.codes, (std::vector<uint16_t>{0xFFFE, 0, 7}));

    // Runs at and past the longest run of one escape.
    EXPECT_EQ(EncodeSigned(std::vector<float>(32766, 0.0f)).codes, (std::vector<uint16_t>{0x7FFF, 32766}));
    // One escape carries at most 32766 zeros; the single zero left over is written as a plain code
    // 0, not as a second escape.
    EXPECT_EQ(EncodeSigned(std::vector<float>(32767, 0.0f)).codes, (std::vector<uint16_t>{0x7FFF, 32766, 0}));
    EXPECT_EQ(EncodeSigned(std::vector<float>(32766 * 2 + 5, 0.0f)).codes,
              (std::vector<uint16_t>{0x7FFF, 32766, 0x7FFF, 32766, 0x7FFF, 5}));
    EXPECT_EQ(EncodeUnsigned(std::vector<float>(65535, 0.0f)).codes, (std::vector<uint16_t>{0xFFFF, 65534, 0}));
    // 65536 zeros give one full run of 65534, then the remaining 2 as a second escape run.
    EXPECT_EQ(EncodeU16(std::vector<uint16_t>(65536, 0)).codes, (std::vector<uint16_t>{0xFFFF, 65534, 0xFFFF, 2}));

    // A faint chunk (scale below 2^-23, still a normal float) quantises like any other.
    const float tiny = 1e-7f * 32766.0f * 0.5f;
    // tiny is about 1.638e-3, so the scale is tiny/32766, about 5e-8, under 2^-23, yet the values
    // still reach the extreme codes.
    Encoded t = EncodeSigned({tiny, -tiny, tiny});
    EXPECT_EQ(t.codes, (std::vector<uint16_t>{32766, S(-32766), 32766}));
}

TEST(KvrRleFilterTest, FloatsComeBackWithinHalfAScaleStep)
{
    std::vector<float> v(5000);
    // Every seventh value is zero, so runs appear between sine values of up to 250. The tolerance
    // adds a relative slack to half a scale step.
    for (size_t i = 0; i < v.size(); ++i) v[i] = (i % 7 == 0) ? 0.0f : std::sin(i * 0.37f) * 250.0f;
    Encoded e = EncodeSigned(v);
    int ok = 0;
    const std::vector<float> back = DecodeSigned(e.bytes, &ok);
    ASSERT_EQ(ok, 1);
    ASSERT_EQ(back.size(), v.size());
    for (size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(back[i], v[i], e.scale * 0.5f + std::fabs(v[i]) * 2e-7f) << i;

    std::vector<float> positive(3000);
    // Alternating blocks of 100 ramp values and 100 zeros exercise long runs under the unsigned
    // type.
    for (size_t i = 0; i < positive.size(); ++i) positive[i] = (i / 100 % 2) ? 0.0f : i * 0.01f;
    Encoded p = EncodeUnsigned(positive);
    float* out = nullptr;
    uint64_t n = 0;
    ASSERT_EQ(KvrRleDecodeUShortToFloat(p.bytes.data(), p.bytes.size(), 0, &out, &n), 1);
    ASSERT_EQ(n, positive.size());
    for (size_t i = 0; i < n; ++i) EXPECT_NEAR(out[i], positive[i], p.scale * 0.5f + positive[i] * 2e-7f);
    std::free(out);
}

// Each decoded value is exactly its code times the scale, the code being the product
// clamped in float and rounded half away from zero, for every value of a long chunk
// (the vector and scalar paths of the encoder alike).
TEST(KvrRleFilterTest, CodesFollowTheRoundingRuleEverywhere)
{
    std::vector<float> v(10007);
    uint32_t x = 12345;
    for (float& f : v) {
        // A fixed linear congruential generator gives the same chunk on each run. The top 24 bits
        // give r in [0, 1), so about a quarter of the values are zero and the rest lie in [-3.5,
        // 3.5).
        x = x * 1664525u + 1013904223u;
        const float r = static_cast<float>(x >> 8) / 16777216.0f;
        f = (x & 3) == 0 ? 0.0f : (r - 0.5f) * 7.0f;
    }
    // Places 3.5, the largest magnitude the generator can reach, so the scale is 3.5/32766.
    v[17] = 3.5f * 32766.0f / 32766.0f;
    Encoded e = EncodeSigned(v);
    int ok = 0;
    const std::vector<float> back = DecodeSigned(e.bytes, &ok);
    ASSERT_EQ(ok, 1);
    const float inverse = 1.0f / e.scale;
    for (size_t i = 0; i < v.size(); ++i) {
        float q = v[i] * inverse;
        q = std::min(std::max(q, -32766.0f), 32766.0f);
        // Rounds half away from zero: a q of 2.5 gives 3 and -2.5 gives -3.
        const int code = q >= 0.0f ? static_cast<int>(q + 0.5f) : static_cast<int>(q - 0.5f);
        ASSERT_EQ(back[i], static_cast<float>(code) * e.scale) << i;
    }
}

TEST(KvrRleFilterTest, OutsideValuesAreClampedNotWrapped)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Scale from the finite values only; NaN 0, infinities saturate.
    Encoded e = EncodeSigned({2.0f, nan, inf, -inf, -2.0f});
    // NaN and the infinities are left out of the largest magnitude, so 2 sets the scale.
    EXPECT_FLOAT_EQ(e.scale, 2.0f / 32766.0f);
    EXPECT_EQ(e.codes, (std::vector<uint16_t>{32766, 0, 32766, S(-32766), S(-32766)}));
    // Negatives under the unsigned type give 0, never an escape.
    Encoded u = EncodeUnsigned({-5.0f, 3.0f, -inf, inf, nan});
    // The finite 3 sets the scale to 3/65534. NaN and negatives give 0; inf saturates at 65534.
    EXPECT_EQ(u.codes, (std::vector<uint16_t>{0, 65534, 0, 65534, 0}));
    // Nothing finite: scale 0 and every value a zero.
    Encoded z = EncodeSigned({inf, nan, -inf});
    EXPECT_EQ(z.scale, 0.0f);
}

TEST(KvrRleFilterTest, ForgedChunksAreRefused)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> chunk;
        uint64_t expected;
    };
    // A valid 20-byte chunk plus one byte gives an odd length that 16-bit codes cannot fill.
    std::vector<uint8_t> odd = Chunk(1.0f, 8, {1, 2});
    odd.push_back(0);
    // Each forged header disagrees with its codes or states a size the decoder refuses: zero, not
    // a multiple of 4, 4 MiB plus 4, or different from the expected size passed in.
    const std::vector<Case> cases = {
        {"under 16 bytes", std::vector<uint8_t>(15, 0), 0},
        {"odd length", odd, 0},
        {"trailing escape", Chunk(1.0f, 12, {5, 0x7FFF}), 0},
        {"more values than the header", Chunk(1.0f, 8, {1, 2, 3}), 0},
        {"fewer values than the header", Chunk(1.0f, 16, {1, 2, 3}), 0},
        {"run past the header", Chunk(1.0f, 16, {1, 0x7FFF, 4}), 0},
        {"negative run", Chunk(1.0f, 16, {0x7FFF, S(-4)}), 0},
        {"zero run", Chunk(1.0f, 4, {1, 0x7FFF, 0}), 0},
        {"size no whole number of floats", Chunk(1.0f, 6, {1, 2}), 0},
        {"size above 4 MiB", Chunk(0.0f, (uint64_t{4} << 20) + 4, {0x7FFF, 1}), 0},
        {"size zero", Chunk(1.0f, 0, {}), 0},
        {"size other than the dataset's chunk", Chunk(1.0f, 8, {1, 2}), 12},
    };
    for (const Case& c : cases) {
        int ok = -1;
        DecodeSigned(c.chunk, &ok, c.expected);
        EXPECT_EQ(ok, 0) << c.what;
    }
    // The filter function answers 0 and leaves the caller's buffer alone.
    std::vector<uint8_t> bad = Chunk(1.0f, 12, {5, 0x7FFF});
    void* buffer = std::malloc(bad.size());
    std::memcpy(buffer, bad.data(), bad.size());
    size_t size = bad.size();
    const unsigned client[2] = {0, 0};
    // Flag 0x100 is HDF5's reverse direction, so this decodes; client[0] selects type 0, signed
    // floats. A return of 0 is HDF5's failure answer, and size and buffer must stay as they were
    // given.
    EXPECT_EQ(_H5Z_filter_kvr(0x100, 2, client, bad.size(), &size, &buffer), 0u);
    EXPECT_EQ(size, bad.size());
    EXPECT_EQ(std::memcmp(buffer, bad.data(), bad.size()), 0);
    const unsigned unknown[2] = {3, 0};
    // Type 3 is none of the three types used below, so even encoding is refused.
    EXPECT_EQ(_H5Z_filter_kvr(0, 2, unknown, bad.size(), &size, &buffer), 0u);
    std::free(buffer);
}

TEST(KvrRleFilterTest, FilterFunctionRoundTripsEachType)
{
    std::vector<float> f = {0.5f, 0.0f, 0.0f, 0.0f, -0.25f, 3.0f};
    std::vector<uint16_t> u = {1, 0xFFFF, 0, 0, 9};
    for (unsigned type : {0u, 1u, 2u}) {
        // Types 0 and 1 take floats, signed and unsigned; type 2 takes 16-bit integers of 2 bytes
        // each.
        const bool u16 = type == 2;
        const size_t bytes = u16 ? u.size() * 2 : f.size() * 4;
        void* buffer = std::malloc(bytes);
        std::memcpy(buffer, u16 ? static_cast<void*>(u.data()) : static_cast<void*>(f.data()), bytes);
        size_t size = bytes;
        const unsigned client[2] = {type, 0};
        // Encoding replaces buffer and size in place; the returned length is then handed back with
        // 0x100 to decode the same buffer.
        const size_t encoded = _H5Z_filter_kvr(0, 2, client, bytes, &size, &buffer);
        ASSERT_GT(encoded, 16u) << type;
        const size_t decoded = _H5Z_filter_kvr(0x100, 2, client, encoded, &size, &buffer);
        ASSERT_EQ(decoded, bytes) << type;
        if (u16) {
            // The literal 0xFFFF comes back as 0xFFFE, because the encoder keeps it below the
            // escape.
            EXPECT_EQ(static_cast<uint16_t*>(buffer)[1], 0xFFFE);
            EXPECT_EQ(static_cast<uint16_t*>(buffer)[4], 9);
        } else {
            const float* back = static_cast<float*>(buffer);
            EXPECT_NEAR(back[5], 3.0f, 1e-3f);
            EXPECT_EQ(back[1], 0.0f);
            // Type 1 clears negatives, so -0.25 survives only under type 0.
            if (type == 0) { EXPECT_NEAR(back[4], -0.25f, 1e-3f); }
            else EXPECT_EQ(back[4], 0.0f);  // negatives under type 1
        }
        std::free(buffer);
    }
}

}  // namespace KVR_UNITY_ID
