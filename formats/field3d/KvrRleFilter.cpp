// The "kvrrle" codec and its HDF5 filter function. Plain functions over memory: the same
// file is built into the core library and into the HDF5 plugin (plugins/kvrrle) that
// other programs load, so both read and write the same bytes.
#include "formats/field3d/KvrRleFilter.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cache/RunLengthCodec.h"

static_assert(std::endian::native == std::endian::little, "chunks are little-endian and written from memory");

namespace {

constexpr unsigned kReverseFlag = 0x100;  // H5Z_FLAG_REVERSE
constexpr float kSignedRange = 32766.0f;
constexpr float kUnsignedRange = 65534.0f;
constexpr uint16_t kSignedEscape = 0x7FFF;
constexpr uint16_t kUnsignedEscape = 0xFFFF;

thread_local uint64_t t_expectedChunkBytes = 0;

/// Every chunk whose scale is a positive normal float is quantised, however faint: a
/// chunk of only faint smoke keeps its wisps instead of turning into zeros. A zero or
/// subnormal scale (largest value under about 3.9e-34 signed, 7.7e-34 unsigned) codes
/// as zeros, since its inverse would overflow.
float InverseOf(float scale)
{
    return scale >= std::numeric_limits<float>::min() && scale <= std::numeric_limits<float>::max() ? 1.0f / scale
                                                                                                     : 0.0f;
}

void PutHeader(uint8_t* p, float scale, uint64_t decodedBytes)
{
    std::memcpy(p, &scale, 4);
    std::memset(p + 4, 0, 4);
    std::memcpy(p + 8, &decodedBytes, 8);
}

/// Appends codes and folds zero runs; the buffer is sized for the worst case, one code
/// per value, so it never grows.
class CodeWriter {
public:
    CodeWriter(uint16_t* codes, uint16_t escape, uint32_t maxRun) : codes_(codes), escape_(escape), maxRun_(maxRun) {}

    /// n more zeros; a run that reaches the longest run is written at once.
    void Zeros(uint64_t n)
    {
        while (n > 0) {
            const uint64_t take = n < maxRun_ - run_ ? n : maxRun_ - run_;
            run_ += static_cast<uint32_t>(take);
            n -= take;
            if (run_ == maxRun_) Flush();
        }
    }
    void Zero() { Zeros(1); }
    void Value(uint16_t code)
    {
        if (run_) Flush();
        codes_[n_++] = code;
    }
    /// n codes that are all nonzero, as they are.
    void Values(const uint16_t* codes, size_t n)
    {
        if (run_) Flush();
        std::memcpy(codes_ + n_, codes, n * sizeof(uint16_t));
        n_ += n;
    }
    void Flush()
    {
        if (run_ == 1) {
            codes_[n_++] = 0;
        } else if (run_ > 1) {
            codes_[n_++] = escape_;
            codes_[n_++] = static_cast<uint16_t>(run_);
        }
        run_ = 0;
    }
    uint64_t Count() const { return n_; }

private:
    uint16_t* codes_;
    uint16_t escape_;
    uint32_t maxRun_;
    uint32_t run_ = 0;
    uint64_t n_ = 0;
};

/// Room for the header and one code per value (at least three values' worth).
uint8_t* AllocateEncoded(uint64_t count)
{
    const uint64_t codes = count < 3 ? 3 : count;
    if (codes > (SIZE_MAX - kKvrRleHeaderSize) / 2) return nullptr;
    return static_cast<uint8_t*>(std::malloc(kKvrRleHeaderSize + codes * 2));
}

/// Code of a float under a type's clamp: the product is clamped in float before it is
/// rounded half away from zero, so NaN gives 0 and infinities saturate.
template <int Lo, int Hi>
inline int32_t RoundCode(float value, float inverse)
{
    float q = value * inverse;
    q = q == q ? q : 0.0f;
    q = q < static_cast<float>(Lo) ? static_cast<float>(Lo) : q;
    q = q > static_cast<float>(Hi) ? static_cast<float>(Hi) : q;
    return q >= 0.0f ? static_cast<int32_t>(q + 0.5f) : static_cast<int32_t>(q - 0.5f);
}

#if defined(__SSE2__)
/// RoundCode for four values at once: the same IEEE operations in the same order (the
/// clamp, then q + 0.5 or q - 0.5 by the sign of q, then truncation), so the same codes.
template <int Lo, int Hi>
inline __m128i RoundCode4(const float* v, __m128 inverse)
{
    __m128 q = _mm_mul_ps(_mm_loadu_ps(v), inverse);
    q = _mm_and_ps(q, _mm_cmpord_ps(q, q));
    q = _mm_min_ps(_mm_max_ps(q, _mm_set1_ps(static_cast<float>(Lo))), _mm_set1_ps(static_cast<float>(Hi)));
    const __m128 negative = _mm_cmplt_ps(q, _mm_setzero_ps());
    const __m128 half = _mm_or_ps(_mm_set1_ps(0.5f), _mm_and_ps(negative, _mm_set1_ps(-0.0f)));
    return _mm_cvttps_epi32(_mm_add_ps(q, half));
}
#endif

/// Codes of n values into codes (16 bits each).
template <int Lo, int Hi>
void StageCodes(const float* v, size_t n, float inverse, uint16_t* codes)
{
    size_t i = 0;
#if defined(__SSE2__)
    const __m128 inv = _mm_set1_ps(inverse);
    for (; i + 4 <= n; i += 4) {
        alignas(16) int32_t c[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(c), RoundCode4<Lo, Hi>(v + i, inv));
        for (int k = 0; k < 4; ++k) codes[i + k] = static_cast<uint16_t>(c[k]);
    }
#endif
    for (; i < n; ++i) codes[i] = static_cast<uint16_t>(RoundCode<Lo, Hi>(v[i], inverse));
}

/// The end of the span from i whose codes are all zero (zero set) or all nonzero.
inline size_t SpanEnd(const uint16_t* codes, size_t i, size_t n, bool zero)
{
#if defined(__SSE2__)
    const __m128i zeros = _mm_setzero_si128();
    while (i + 8 <= n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + i));
        // Two mask bits per code: set where the code is zero.
        int mask = _mm_movemask_epi8(_mm_cmpeq_epi16(v, zeros));
        if (!zero) mask = ~mask & 0xFFFF;
        if (mask != 0xFFFF) return i + static_cast<size_t>(std::countr_one(static_cast<unsigned>(mask))) / 2;
        i += 8;
    }
#endif
    while (i < n && (codes[i] == 0) == zero) ++i;
    return i;
}

/// Folds staged codes into the writer: values as they are, zeros as runs.
void FoldCodes(const uint16_t* codes, size_t n, CodeWriter& w)
{
    size_t i = 0;
    while (i < n) {
        const bool zero = codes[i] == 0;
        const size_t j = SpanEnd(codes, i, n, zero);
        if (zero) w.Zeros(j - i);
        else w.Values(codes + i, j - i);
        i = j;
    }
}

constexpr size_t kStageValues = 4096;

template <int Lo, int Hi>
int EncodeFloat(const float* values, uint64_t count, float scale, uint16_t escape, uint32_t maxRun, void** out,
                size_t* outBytes)
{
    *out = nullptr;
    *outBytes = 0;
    if (values == nullptr || count == 0) return 0;
    uint8_t* buffer = AllocateEncoded(count);
    if (!buffer) return 0;
    PutHeader(buffer, scale, count * 4);
    const float inverse = InverseOf(scale);
    CodeWriter w(reinterpret_cast<uint16_t*>(buffer + kKvrRleHeaderSize), escape, maxRun);
    uint16_t staged[kStageValues];
    for (uint64_t first = 0; first < count; first += kStageValues) {
        const size_t n = static_cast<size_t>(count - first < kStageValues ? count - first : kStageValues);
        StageCodes<Lo, Hi>(values + first, n, inverse, staged);
        FoldCodes(staged, n, w);
    }
    w.Flush();
    *out = buffer;
    *outBytes = kKvrRleHeaderSize + w.Count() * 2;
    return 1;
}

/// Reads and checks the header; the decoded value count, or 0 when the chunk is refused.
uint64_t CheckedValueCount(const void* chunk, size_t bytes, uint64_t elementSize, uint64_t expectedBytes,
                           float* scale)
{
    if (chunk == nullptr || bytes < kKvrRleHeaderSize || (bytes - kKvrRleHeaderSize) % 2 != 0) return 0;
    const auto* p = static_cast<const uint8_t*>(chunk);
    uint64_t decoded;
    std::memcpy(scale, p, 4);
    std::memcpy(&decoded, p + 8, 8);
    if (decoded == 0 || decoded > kKvrRleMaxDecodedBytes || decoded % elementSize != 0) return 0;
    if (expectedBytes != 0 && decoded != expectedBytes) return 0;
    return decoded / elementSize;
}

/// Walks the codes of a chunk of `count` values, storing the first `limit` of them in out;
/// valueOf(code) gives a non-escape code's value. False when the codes do not give
/// exactly `count` values.
template <class T, bool kSignedRuns, class ValueOf>
bool Expand(const uint8_t* codes, uint64_t codeCount, uint16_t escape, T* out, uint64_t count, uint64_t limit,
            ValueOf valueOf)
{
    uint64_t written = 0;
    for (uint64_t i = 0; i < codeCount; ++i) {
        uint16_t code;
        std::memcpy(&code, codes + 2 * i, 2);
        if (code == escape) {
            if (++i == codeCount) return false;  // an escape without its length
            uint16_t raw;
            std::memcpy(&raw, codes + 2 * i, 2);
            const int64_t run = kSignedRuns ? int64_t{static_cast<int16_t>(raw)} : int64_t{raw};
            if (run <= 0 || static_cast<uint64_t>(run) > count - written) return false;
            if (written < limit) {
                const uint64_t stored = std::min<uint64_t>(static_cast<uint64_t>(run), limit - written);
                std::memset(out + written, 0, static_cast<size_t>(stored) * sizeof(T));
            }
            written += static_cast<uint64_t>(run);
        } else {
            if (written == count) return false;
            if (written < limit) out[written] = valueOf(code);
            ++written;
        }
    }
    return written == count;
}

template <class T, bool kSignedRuns, class ValueOf>
int Decode(const void* chunk, size_t bytes, uint64_t expectedBytes, uint16_t escape, T** out, uint64_t* outCount,
           ValueOf valueOf)
{
    *out = nullptr;
    *outCount = 0;
    float scale = 0.0f;
    const uint64_t count = CheckedValueCount(chunk, bytes, sizeof(T), expectedBytes, &scale);
    if (count == 0) return 0;
    T* values = static_cast<T*>(std::malloc(count * sizeof(T)));
    if (!values) return 0;
    const auto* codes = static_cast<const uint8_t*>(chunk) + kKvrRleHeaderSize;
    const uint64_t codeCount = (bytes - kKvrRleHeaderSize) / 2;
    if (!Expand<T, kSignedRuns>(codes, codeCount, escape, values, count, count,
                                [&](uint16_t c) { return valueOf(c, scale); })) {
        std::free(values);
        return 0;
    }
    *out = values;
    *outCount = count;
    return 1;
}

float SignedValue(uint16_t c, float s) { return static_cast<float>(static_cast<int16_t>(c)) * s; }
float UnsignedValue(uint16_t c, float s) { return static_cast<float>(c) * s; }

}  // namespace

float KvrRleScaleSigned(const float* values, uint64_t count) { return MaxAbsFinite(values, count) / kSignedRange; }

float KvrRleScaleUnsigned(const float* values, uint64_t count) { return MaxFinite(values, count) / kUnsignedRange; }

int KvrRleEncodeFloatToShort(const float* values, uint64_t count, void** out, size_t* outBytes)
{
    const float scale = values ? KvrRleScaleSigned(values, count) : 0.0f;
    return EncodeFloat<-32766, 32766>(values, count, scale, kSignedEscape, kKvrRleSignedMaxRun, out, outBytes);
}

int KvrRleEncodeFloatToUShort(const float* values, uint64_t count, void** out, size_t* outBytes)
{
    const float scale = values ? KvrRleScaleUnsigned(values, count) : 0.0f;
    return EncodeFloat<0, 65534>(values, count, scale, kUnsignedEscape, kKvrRleUnsignedMaxRun, out, outBytes);
}

int KvrRleEncodeUShort(const uint16_t* values, uint64_t count, void** out, size_t* outBytes)
{
    *out = nullptr;
    *outBytes = 0;
    if (values == nullptr || count == 0) return 0;
    uint8_t* buffer = AllocateEncoded(count);
    if (!buffer) return 0;
    PutHeader(buffer, 0.0f, count * 2);
    CodeWriter w(reinterpret_cast<uint16_t*>(buffer + kKvrRleHeaderSize), kUnsignedEscape, kKvrRleUnsignedMaxRun);
    uint16_t staged[kStageValues];
    for (uint64_t first = 0; first < count; first += kStageValues) {
        const size_t n = static_cast<size_t>(count - first < kStageValues ? count - first : kStageValues);
        for (size_t i = 0; i < n; ++i) {
            const uint16_t v = values[first + i];
            staged[i] = v == kUnsignedEscape ? uint16_t{0xFFFE} : v;
        }
        FoldCodes(staged, n, w);
    }
    w.Flush();
    *out = buffer;
    *outBytes = kKvrRleHeaderSize + w.Count() * 2;
    return 1;
}

int KvrRleDecodeShortToFloat(const void* chunk, size_t bytes, uint64_t expectedBytes, float** out,
                             uint64_t* outCount)
{
    return Decode<float, true>(chunk, bytes, expectedBytes, kSignedEscape, out, outCount, SignedValue);
}

int KvrRleDecodeUShortToFloat(const void* chunk, size_t bytes, uint64_t expectedBytes, float** out,
                              uint64_t* outCount)
{
    return Decode<float, false>(chunk, bytes, expectedBytes, kUnsignedEscape, out, outCount, UnsignedValue);
}

int KvrRleDecodeUShort(const void* chunk, size_t bytes, uint64_t expectedBytes, uint16_t** out, uint64_t* outCount)
{
    return Decode<uint16_t, false>(chunk, bytes, expectedBytes, kUnsignedEscape, out, outCount,
                                   [](uint16_t c, float) { return c; });
}

int KvrRleDecodeInto(const void* chunk, size_t bytes, unsigned type, uint64_t expectedBytes, void* out,
                     uint64_t limit)
{
    if (type > KVRRLE_U16 || out == nullptr) return 0;
    const uint64_t elementSize = type == KVRRLE_U16 ? 2 : 4;
    float scale = 0.0f;
    const uint64_t count = CheckedValueCount(chunk, bytes, elementSize, expectedBytes, &scale);
    if (count == 0 || limit > count) return 0;
    const auto* codes = static_cast<const uint8_t*>(chunk) + kKvrRleHeaderSize;
    const uint64_t codeCount = (bytes - kKvrRleHeaderSize) / 2;
    switch (type) {
    case KVRRLE_FLOAT_SIGNED:
        return Expand<float, true>(codes, codeCount, kSignedEscape, static_cast<float*>(out), count, limit,
                                   [scale](uint16_t c) { return SignedValue(c, scale); });
    case KVRRLE_FLOAT_UNSIGNED:
        return Expand<float, false>(codes, codeCount, kUnsignedEscape, static_cast<float*>(out), count, limit,
                                    [scale](uint16_t c) { return UnsignedValue(c, scale); });
    default:
        return Expand<uint16_t, false>(codes, codeCount, kUnsignedEscape, static_cast<uint16_t*>(out), count, limit,
                                       [](uint16_t c) { return c; });
    }
}

KvrRleExpectedChunk::KvrRleExpectedChunk(uint64_t bytes) : previous_(t_expectedChunkBytes)
{
    t_expectedChunkBytes = bytes;
}

KvrRleExpectedChunk::~KvrRleExpectedChunk() { t_expectedChunkBytes = previous_; }

extern "C" size_t _H5Z_filter_kvr(unsigned flags, size_t clientCount, const unsigned clientValues[], size_t bytes,
                                  size_t* bufferSize, void** buffer)
{
    // Failures are answered by the result alone: HDF5 then fails the chunk's read or
    // write, and the save or load reports it.
    if (clientCount < 1 || clientValues == nullptr || buffer == nullptr || bufferSize == nullptr ||
        *buffer == nullptr)
        return 0;
    const unsigned type = clientValues[0];
    if (type > KVRRLE_U16) return 0;

    void* result = nullptr;
    size_t resultBytes = 0;
    size_t resultAllocated = 0;
    if (flags & kReverseFlag) {
        // The chunk's byte count, recorded as value 2 by set_local, and the one a reader of
        // ours expects: a chunk decoding to any other size is refused.
        uint64_t expected = t_expectedChunkBytes;
        if (clientCount >= 3) {
            const uint64_t recorded = clientValues[2];
            if (recorded == 0 || (expected != 0 && expected != recorded)) return 0;
            expected = recorded;
        }
        const uint64_t elementSize = type == KVRRLE_U16 ? 2 : 4;
        float scale = 0.0f;
        const uint64_t count = CheckedValueCount(*buffer, bytes, elementSize, expected, &scale);
        if (count == 0) return 0;
        resultBytes = static_cast<size_t>(count * elementSize);
        // HDF5 copies a whole chunk out of our buffer whatever size we return, and a
        // hostile file may record a wrong size or none: the buffer always has the full
        // bound, zeros past the values, so every chunk up to that bound is read inside it.
        // Only the touched pages of the zeroed block cost memory.
        resultAllocated = static_cast<size_t>(kKvrRleMaxDecodedBytes);
        result = std::calloc(resultAllocated, 1);
        if (!result) return 0;
        if (!KvrRleDecodeInto(*buffer, bytes, type, expected, result, count)) {
            std::free(result);
            return 0;
        }
    } else {
        int ok = 0;
        if (type == KVRRLE_U16) {
            if (bytes % 2 != 0) return 0;
            ok = KvrRleEncodeUShort(static_cast<const uint16_t*>(*buffer), bytes / 2, &result, &resultBytes);
        } else {
            if (bytes % 4 != 0) return 0;
            const auto* values = static_cast<const float*>(*buffer);
            ok = type == KVRRLE_FLOAT_SIGNED ? KvrRleEncodeFloatToShort(values, bytes / 4, &result, &resultBytes)
                                             : KvrRleEncodeFloatToUShort(values, bytes / 4, &result, &resultBytes);
        }
        if (!ok) return 0;
        resultAllocated = resultBytes;
    }
    std::free(*buffer);
    *buffer = result;
    *bufferSize = resultAllocated;
    return resultBytes;
}
