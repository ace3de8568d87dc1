// Run-length encoders and the quantisation scales they are given.

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cache/RleCodeBuffer.h"
#include "cache/RunLengthCodec.h"

static_assert(std::endian::native == std::endian::little,
              "blocks are little-endian and written straight from memory");

namespace {

using namespace rle_detail;

/// Values turned into codes per pass, before the zero runs are folded.
constexpr size_t kStageCodes = 4096;

struct FloatKind {
    using Code = uint32_t;
    static constexpr Code kMarker = kRleFloatMarkerBits;
    static constexpr size_t kFloor = kFloatFloor;
    static Code RunCode(uint32_t run) { return std::bit_cast<Code>(static_cast<float>(run)); }
};

struct ShortKind {
    using Code = uint16_t; // i16 codes, handled as their bits
    static constexpr Code kMarker = kRleShortMarker;
    static constexpr size_t kFloor = kShortFloor;
    static Code RunCode(uint32_t run) { return static_cast<Code>(run); }
};

struct UShortKind {
    using Code = uint16_t;
    static constexpr Code kMarker = kRleUShortMarker;
    static constexpr size_t kFloor = kShortFloor;
    static Code RunCode(uint32_t run) { return static_cast<Code>(run); }
};

/// The end of the stretch that starts at i and holds only zero codes (kZeros) or only
/// non-zero ones. Smooth channels alternate long zero regions and long value stretches,
/// so the scan goes a vector at a time.
template <class Code, bool kZeros>
size_t StretchEnd(const Code* c, size_t i, size_t n)
{
#if defined(__SSE2__)
    constexpr size_t kLanes = 16 / sizeof(Code);
    const __m128i zero = _mm_setzero_si128();
    for (; i + kLanes <= n; i += kLanes) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i));
        __m128i isZero;
        if constexpr (sizeof(Code) == 2) isZero = _mm_cmpeq_epi16(x, zero);
        else isZero = _mm_cmpeq_epi32(x, zero);
        // One bit per byte of the lanes that end the stretch.
        unsigned ends = static_cast<unsigned>(_mm_movemask_epi8(isZero));
        if (kZeros) ends ^= 0xFFFFu;
        if (ends != 0) return i + static_cast<size_t>(std::countr_zero(ends)) / sizeof(Code);
    }
#endif
    while (i < n && (c[i] == 0) == kZeros) ++i;
    return i;
}

/// Folds a stream of codes into values and zero-run pairs and writes it out buffer by
/// buffer, counting the codes written.
template <class Kind>
class BlockWriter {
public:
    using Code = typename Kind::Code;

    BlockWriter(RleOutput& out, CodeBuffer<Code>& buffer)
        : out_(out), buf_(buffer.data), capacity_(buffer.capacity) {}

    /// Appends n codes, 0 meaning a zero value. Stages whose values and zeros alternate
    /// often (speckled data) are folded code by code without a branch on the data. In
    /// others, with room for the stage and a few codes more, stretches go straight into
    /// the buffer, short ones as one fixed-size copy each instead of a library call; a
    /// tiny lent buffer takes them piece by piece. All give the same codes.
    bool Put(const Code* codes, size_t n)
    {
        if (n > 1 && capacity_ >= n + 2 && Alternations(codes, n) * 16 > n) return PutFolded(codes, n);
        if (capacity_ >= n + 2 + kShortStretch) return PutDirect(codes, n);
        return PutStretches(codes, n);
    }

private:
    /// How often a zero follows a value or a value a zero.
    static size_t Alternations(const Code* c, size_t n)
    {
        size_t count = 0;
        for (size_t i = 0; i + 1 < n; ++i) count += (c[i] == 0) != (c[i + 1] == 0);
        return count;
    }

    /// Folds n codes into values and zero-run pairs: every code writes its candidate
    /// output and moves the end by how many of them count. A run is written at its last
    /// zero, or the moment it reaches the longest run; a run still open at the end of
    /// the stage stays pending.
    bool PutFolded(const Code* c, size_t n)
    {
        if (run_ != 0 && c[0] != 0 && !PutPendingRun()) return false;
        if (capacity_ - used_ < n + 2 && !Drain()) return false;
        Code* o = buf_ + used_;
        Code* const start = o;
        uint32_t run = run_;
        // Masks made from 0/1 values, so the compiler has no branch to make of it and
        // the chain from one code to the next stays a few single-cycle operations.
        for (size_t i = 0; i < n; ++i) {
            const Code v = c[i];
            const uint32_t zero = v == 0;
            run = (run + 1) & (0u - zero);
            const uint32_t nextZero = i + 1 < n ? c[i + 1] == 0 : 1u;
            const uint32_t full = run == kRleMaxRun;
            const uint32_t single = run == 1;
            const uint32_t ends = zero & ((nextZero ^ 1u) | full);
            o[0] = static_cast<Code>(v | (Kind::kMarker & (Code{0} - static_cast<Code>(zero & (single ^ 1u)))));
            o[1] = Kind::RunCode(run);
            o += (zero ^ 1u) + ((2u - single) & (0u - ends));
            run &= full - 1u;
        }
        used_ += static_cast<size_t>(o - start);
        run_ = run;
        return true;
    }

    /// Stretches this short are copied as one block of kShortStretch codes; the codes
    /// past the stretch are overwritten by what follows, or lie past the end.
    static constexpr size_t kShortStretch = 16;

    /// Writes n codes' values and runs with at most n + 2 + kShortStretch codes of room
    /// (the pending run, the codes themselves, the overrun of a short copy). A run is
    /// written when a value ends it, or the moment it reaches the longest run; a run
    /// still open at the end of the stage stays pending.
    bool PutDirect(const Code* c, size_t n)
    {
        if (capacity_ - used_ < n + 2 + kShortStretch && !Drain()) return false;
        Code* o = buf_ + used_;
        uint32_t run = run_;
        size_t i = 0;
        while (i < n) {
            if (c[i] == 0) {
                const size_t j = StretchEnd<Code, true>(c, i, n);
                uint64_t r = uint64_t{run} + (j - i);
                for (; r >= kRleMaxRun; r -= kRleMaxRun) {
                    o[0] = Kind::kMarker;
                    o[1] = Kind::RunCode(kRleMaxRun);
                    o += 2;
                }
                run = static_cast<uint32_t>(r);
                i = j;
                if (i == n) break;
            }
            // A single zero is cheaper as one zero code than as a pair.
            if (run != 0) {
                o[0] = run == 1 ? Code{0} : Kind::kMarker;
                o[1] = Kind::RunCode(run);
                o += run == 1 ? 1 : 2;
                run = 0;
            }
            const size_t j = StretchEnd<Code, false>(c, i, n);
            const size_t len = j - i;
            if (len <= kShortStretch && i + kShortStretch <= n)
                std::memcpy(o, c + i, kShortStretch * sizeof(Code));
            else
                std::memcpy(o, c + i, len * sizeof(Code));
            o += len;
            i = j;
        }
        used_ = static_cast<size_t>(o - buf_);
        run_ = run;
        return true;
    }

    bool PutStretches(const Code* codes, size_t n)
    {
        size_t i = 0;
        while (i < n) {
            if (codes[i] == 0) {
                const size_t j = StretchEnd<Code, true>(codes, i, n);
                uint64_t run = run_ + (j - i);
                // A run is cut into pairs the moment it reaches the longest run.
                for (; run >= kRleMaxRun; run -= kRleMaxRun)
                    if (!PutPair(kRleMaxRun)) return false;
                run_ = static_cast<uint32_t>(run);
                i = j;
                continue;
            }
            if (run_ != 0 && !PutPendingRun()) return false;
            const size_t j = StretchEnd<Code, false>(codes, i, n);
            while (i < j) {
                if (used_ == capacity_ && !Drain()) return false;
                const size_t k = std::min(capacity_ - used_, j - i);
                std::memcpy(buf_ + used_, codes + i, k * sizeof(Code));
                used_ += k;
                i += k;
            }
        }
        return true;
    }

public:
    /// Emits the pending run, writes the rest and patches the code count at countAt.
    bool Finish(uint64_t countAt)
    {
        if (run_ != 0 && !PutPendingRun()) return false;
        if (!Drain()) return false;
        uint64_t end = 0;
        if (!out_.Tell(end) || !out_.Seek(countAt)) return false;
        if (!out_.Write(&total_, sizeof total_)) return false;
        return out_.Seek(end) && out_.Flush();
    }

private:
    bool Room(size_t n) { return capacity_ - used_ >= n || Drain(); }

    bool PutPair(uint32_t run)
    {
        if (!Room(2)) return false;
        buf_[used_++] = Kind::kMarker;
        buf_[used_++] = Kind::RunCode(run);
        return true;
    }

    /// A single zero is cheaper as one zero code than as a pair.
    bool PutPendingRun()
    {
        const uint32_t run = run_;
        run_ = 0;
        if (run >= 2) return PutPair(run);
        if (!Room(1)) return false;
        buf_[used_++] = 0;
        return true;
    }

    bool Drain()
    {
        if (used_ == 0) return true;
        if (!out_.Write(buf_, used_ * sizeof(Code)) || !out_.Flush()) return false;
        total_ += used_;
        used_ = 0;
        return true;
    }

    RleOutput& out_;
    Code* buf_;
    size_t capacity_;
    size_t used_ = 0;
    uint32_t run_ = 0;
    uint64_t total_ = 0;
};

/// Writes a whole block; stage(first, n, codes) turns values [first, first + n) into codes.
template <class Kind, class Stage>
int EncodeBlock(RleOutput& out, typename Kind::Code* lent, uint64_t count, Stage stage)
{
    using Code = typename Kind::Code;
    uint64_t countAt = 0;
    const uint64_t placeholder = 0;
    if (!out.Write(RleBlockMarker, sizeof RleBlockMarker) || !out.Tell(countAt) ||
        !out.Write(&placeholder, sizeof placeholder))
        return 0;

    // A lent buffer holds two codes per value.
    const uint64_t lentCapacity = count > std::numeric_limits<uint64_t>::max() / 2
                                      ? std::numeric_limits<uint64_t>::max()
                                      : 2 * count;
    CodeBuffer<Code> buffer;
    if (!buffer.Acquire(lent, lentCapacity, kChunkCodes, Kind::kFloor)) return 0;

    BlockWriter<Kind> writer(out, buffer);
    Code staged[kStageCodes];
    for (uint64_t first = 0; first < count;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kStageCodes, count - first));
        stage(first, n, staged);
        if (!writer.Put(staged, n)) return 0;
        first += n;
    }
    return writer.Finish(countAt) ? 1 : 0;
}

/// The factor values are multiplied by before truncation; a zero scale stores zeros.
float InverseScale(float scale)
{
    return scale == 0.0f ? 0.0f : 1.0f / scale;
}

/// Comparisons in float keep the conversion defined: NaN becomes 0 and everything else
/// is clamped into [Lo, Hi] before it is truncated, which for every product that fits
/// the code range is exactly the truncation itself.
template <int Lo, int Hi>
inline int32_t Quantise(float value, float inverse)
{
    float p = value * inverse;
    p = p == p ? p : 0.0f;
    p = p < static_cast<float>(Lo) ? static_cast<float>(Lo) : p;
    p = p > static_cast<float>(Hi) ? static_cast<float>(Hi) : p;
    return static_cast<int32_t>(p);
}

#if defined(__SSE2__)
/// Quantise for four values at once; the same IEEE operations in the same order, so the
/// same codes as the scalar form.
template <int Lo, int Hi>
inline __m128i Quantise4(const float* v, __m128 inverse)
{
    __m128 p = _mm_mul_ps(_mm_loadu_ps(v), inverse);
    p = _mm_and_ps(p, _mm_cmpord_ps(p, p));
    p = _mm_min_ps(_mm_max_ps(p, _mm_set1_ps(static_cast<float>(Lo))), _mm_set1_ps(static_cast<float>(Hi)));
    return _mm_cvttps_epi32(p);
}
#endif

void StageSigned(const float* v, size_t n, float inverse, uint16_t* codes)
{
    size_t i = 0;
#if defined(__SSE2__)
    const __m128 inv = _mm_set1_ps(inverse);
    for (; i + 8 <= n; i += 8) {
        // In range after the clamp, so the saturating pack packs exactly.
        const __m128i packed =
            _mm_packs_epi32(Quantise4<-32767, 32766>(v + i, inv), Quantise4<-32767, 32766>(v + i + 4, inv));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + i), packed);
    }
#endif
    for (; i < n; ++i) codes[i] = static_cast<uint16_t>(Quantise<-32767, 32766>(v[i], inverse));
}

void StageUnsigned(const float* v, size_t n, float inverse, uint16_t* codes)
{
    size_t i = 0;
#if defined(__SSE2__)
    const __m128 inv = _mm_set1_ps(inverse);
    const __m128i bias = _mm_set1_epi32(32768);
    const __m128i flip = _mm_set1_epi16(static_cast<int16_t>(0x8000));
    for (; i + 8 <= n; i += 8) {
        // Shifted into the signed range for the saturating pack, then shifted back.
        const __m128i a = _mm_sub_epi32(Quantise4<0, 65534>(v + i, inv), bias);
        const __m128i b = _mm_sub_epi32(Quantise4<0, 65534>(v + i + 4, inv), bias);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + i), _mm_xor_si128(_mm_packs_epi32(a, b), flip));
    }
#endif
    for (; i < n; ++i) codes[i] = static_cast<uint16_t>(Quantise<0, 65534>(v[i], inverse));
}

void StageFloat(const float* v, size_t n, uint32_t* codes)
{
    for (size_t i = 0; i < n; ++i) {
        uint32_t bits;
        std::memcpy(&bits, v + i, sizeof bits);
        bits = (bits << 1) == 0 ? 0u : bits; // -0 is a zero as well
        codes[i] = bits == kRleFloatMarkerBits ? kRleFloatMaxStandInBits : bits;
    }
}

void StageRaw(const uint16_t* v, size_t n, uint16_t* codes)
{
    for (size_t i = 0; i < n; ++i) codes[i] = v[i] == kRleUShortMarker ? uint16_t{0xFFFE} : v[i];
}

} // namespace

namespace {

/// The largest finite value of |v| (kAbs) or v, starting from 0. The order of a maximum
/// does not change it, so the vector lanes give exactly the scalar answer.
template <bool kAbs>
float MaxFiniteOf(const float* values, uint64_t count)
{
    constexpr float kMax = std::numeric_limits<float>::max();
    uint64_t i = 0;
    float best = 0.0f;
#if defined(__SSE2__)
    const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const __m128 largest = _mm_set1_ps(kMax);
    __m128 lanes = _mm_setzero_ps();
    for (; i + 4 <= count; i += 4) {
        __m128 v = _mm_loadu_ps(values + i);
        if (kAbs) v = _mm_and_ps(v, absMask);
        // +inf and NaN fail the test and become +0; the maximum takes `lanes` on ties, so
        // a -0 never replaces the +0 it starts from.
        v = _mm_and_ps(v, _mm_cmple_ps(v, largest));
        lanes = _mm_max_ps(v, lanes);
    }
    float lane[4];
    _mm_storeu_ps(lane, lanes);
    for (float l : lane) best = l > best ? l : best;
#endif
    for (; i < count; ++i) {
        const float v = kAbs ? std::fabs(values[i]) : values[i];
        best = (v <= kMax && v > best) ? v : best;
    }
    return best;
}

} // namespace

float MaxAbsFinite(const float* values, uint64_t count)
{
    return MaxFiniteOf<true>(values, count);
}

float MaxFinite(const float* values, uint64_t count)
{
    return MaxFiniteOf<false>(values, count);
}

int EncodeFloatRLE(RleOutput& out, const float* values, uint64_t count)
{
    if (values == nullptr && count > 0) return 0;
    return EncodeBlock<FloatKind>(out, nullptr, count, [values](uint64_t first, size_t n, uint32_t* codes) {
        StageFloat(values + first, n, codes);
    });
}

int EncodeShortRLE(RleOutput& out, int16_t* work, const float* values, uint64_t count, float scale)
{
    if (values == nullptr && count > 0) return 0;
    const float inverse = InverseScale(scale);
    return EncodeBlock<ShortKind>(out, reinterpret_cast<uint16_t*>(work), count,
                                  [values, inverse](uint64_t first, size_t n, uint16_t* codes) {
                                      StageSigned(values + first, n, inverse, codes);
                                  });
}

int EncodeUShortRLE(RleOutput& out, uint16_t* work, const float* values, uint64_t count, float scale)
{
    if (values == nullptr && count > 0) return 0;
    const float inverse = InverseScale(scale);
    return EncodeBlock<UShortKind>(out, work, count, [values, inverse](uint64_t first, size_t n, uint16_t* codes) {
        StageUnsigned(values + first, n, inverse, codes);
    });
}

int EncodeRawShortRLE(RleOutput& out, int16_t* work, const uint16_t* values, uint64_t count)
{
    if (values == nullptr && count > 0) return 0;
    return EncodeBlock<UShortKind>(out, reinterpret_cast<uint16_t*>(work), count,
                                   [values](uint64_t first, size_t n, uint16_t* codes) {
                                       StageRaw(values + first, n, codes);
                                   });
}

int EncodeFloatRLE(FILE* file, const float* values, uint64_t count)
{
    if (file == nullptr) return 0;
    FileRleOutput out(file);
    return EncodeFloatRLE(out, values, count);
}

int EncodeShortRLE(FILE* file, int16_t* work, const float* values, uint64_t count, float scale)
{
    if (file == nullptr) return 0;
    FileRleOutput out(file);
    return EncodeShortRLE(out, work, values, count, scale);
}

int EncodeUShortRLE(FILE* file, uint16_t* work, const float* values, uint64_t count, float scale)
{
    if (file == nullptr) return 0;
    FileRleOutput out(file);
    return EncodeUShortRLE(out, work, values, count, scale);
}

int EncodeRawShortRLE(FILE* file, int16_t* work, const uint16_t* values, uint64_t count)
{
    if (file == nullptr) return 0;
    FileRleOutput out(file);
    return EncodeRawShortRLE(out, work, values, count);
}
