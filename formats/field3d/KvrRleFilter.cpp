// The "kvrrle" codec and its HDF5 filter function. Plain functions over memory: the same
// file is built into the core library and into the HDF5 plugin (plugins/kvrrle) that
// other programs load, so both read and write the same bytes.
#include "formats/field3d/KvrRleFilter.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#include "cache/RunLengthCodec.h"

static_assert(std::endian::native == std::endian::little, "chunks are little-endian and written from memory");

namespace {

constexpr unsigned kReverseFlag = 0x100;  // H5Z_FLAG_REVERSE
constexpr float kSignedRange = 32766.0f;
constexpr float kUnsignedRange = 65534.0f;
constexpr float kTinyScale = 1.1920929e-7f;  // 2^-23
constexpr uint16_t kSignedEscape = 0x7FFF;
constexpr uint16_t kUnsignedEscape = 0xFFFF;

thread_local uint64_t t_expectedChunkBytes = 0;

float InverseOf(float scale)
{
    const float magnitude = scale < 0.0f ? -scale : scale;
    return magnitude > kTinyScale ? 1.0f / scale : 0.0f;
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

    void Zero()
    {
        if (++run_ == maxRun_) Flush();
    }
    void Value(uint16_t code)
    {
        if (run_) Flush();
        codes_[n_++] = code;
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
    for (uint64_t i = 0; i < count; ++i) {
        const int32_t code = RoundCode<Lo, Hi>(values[i], inverse);
        if (code == 0) w.Zero();
        else w.Value(static_cast<uint16_t>(code));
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

/// Walks the codes into out (count values); Value(code) gives a non-escape code's value.
template <class T, bool kSignedRuns, class ValueOf>
bool Expand(const uint8_t* codes, uint64_t codeCount, uint16_t escape, T* out, uint64_t count, ValueOf valueOf)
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
            std::memset(out + written, 0, static_cast<size_t>(run) * sizeof(T));
            written += static_cast<uint64_t>(run);
        } else {
            if (written == count) return false;
            out[written++] = valueOf(code);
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
    if (!Expand<T, kSignedRuns>(codes, codeCount, escape, values, count, [&](uint16_t c) { return valueOf(c, scale); })) {
        std::free(values);
        return 0;
    }
    *out = values;
    *outCount = count;
    return 1;
}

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
    for (uint64_t i = 0; i < count; ++i) {
        const uint16_t v = values[i];
        if (v == 0) w.Zero();
        else w.Value(v == kUnsignedEscape ? uint16_t{0xFFFE} : v);
    }
    w.Flush();
    *out = buffer;
    *outBytes = kKvrRleHeaderSize + w.Count() * 2;
    return 1;
}

int KvrRleDecodeShortToFloat(const void* chunk, size_t bytes, uint64_t expectedBytes, float** out,
                             uint64_t* outCount)
{
    return Decode<float, true>(chunk, bytes, expectedBytes, kSignedEscape, out, outCount,
                               [](uint16_t c, float s) { return static_cast<float>(static_cast<int16_t>(c)) * s; });
}

int KvrRleDecodeUShortToFloat(const void* chunk, size_t bytes, uint64_t expectedBytes, float** out,
                              uint64_t* outCount)
{
    return Decode<float, false>(chunk, bytes, expectedBytes, kUnsignedEscape, out, outCount,
                                [](uint16_t c, float s) { return static_cast<float>(c) * s; });
}

int KvrRleDecodeUShort(const void* chunk, size_t bytes, uint64_t expectedBytes, uint16_t** out, uint64_t* outCount)
{
    return Decode<uint16_t, false>(chunk, bytes, expectedBytes, kUnsignedEscape, out, outCount,
                                   [](uint16_t c, float) { return c; });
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
    if (flags & kReverseFlag) {
        uint64_t count = 0;
        int ok = 0;
        if (type == KVRRLE_U16) {
            uint16_t* v = nullptr;
            ok = KvrRleDecodeUShort(*buffer, bytes, t_expectedChunkBytes, &v, &count);
            result = v;
            resultBytes = static_cast<size_t>(count * 2);
        } else {
            float* v = nullptr;
            ok = type == KVRRLE_FLOAT_SIGNED
                     ? KvrRleDecodeShortToFloat(*buffer, bytes, t_expectedChunkBytes, &v, &count)
                     : KvrRleDecodeUShortToFloat(*buffer, bytes, t_expectedChunkBytes, &v, &count);
            result = v;
            resultBytes = static_cast<size_t>(count * 4);
        }
        if (!ok) return 0;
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
    }
    std::free(*buffer);
    *buffer = result;
    *bufferSize = resultBytes;
    return resultBytes;
}
