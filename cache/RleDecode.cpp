// Run-length decoders and block skipping.
//
// The decoders trust nothing in the block: the output is bounded by the caller's count
// alone, never by the code count or the run lengths read from the stream, and the code
// buffer is sized from the caller's count, never from the stream.

#include <bit>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KVR_RLE_WINDOWS 1
/// Functions of the windowed path use AVX2; they run only when the processor has it.
#define KVR_AVX2 __attribute__((target("avx2")))
/// Functions of the widest windowed path; they run only when the processor has these.
#define KVR_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512vl,bmi2,popcnt")))
#endif

#include "cache/RleCodeBuffer.h"
#include "cache/RleCodecPaths.h"
#include "cache/RunLengthCodec.h"

static_assert(std::endian::native == std::endian::little,
              "blocks are little-endian and read straight into memory");

namespace {

using namespace rle_detail;

#if KVR_RLE_WINDOWS
// The narrowing and widening steps of the widest windows name their unused merge
// source (zero, with every lane kept) instead of leaving it undefined as the plain
// intrinsics do: the compiler's flow analysis cannot see that an undefined source with
// every lane kept is never read, and would report it at each use.
KVR_AVX512 inline __m256i NarrowTo16(__m512i v) { return _mm512_maskz_cvtepi32_epi16(0xFFFF, v); }
KVR_AVX512 inline __m128i NarrowTo8(__m256i v) { return _mm256_maskz_cvtepi32_epi8(0xFF, v); }
KVR_AVX512 inline __m512i ZeroExtend(__m256i v) { return _mm512_maskz_inserti64x4(0xFF, _mm512_setzero_si512(), v, 0); }
#endif

/// Stretches of values and runs of zeros up to this long are stored as one block of
/// this many outputs; the outputs past the stretch are overwritten by what follows.
constexpr size_t kShortStretch = 16;

/// Reads the marker and the code count. wideCount: a u64 count, else a u32 one.
bool ReadHeader(RleInput& in, bool wideCount, uint64_t& codes)
{
    uint32_t marker[4];
    if (in.Read(marker, sizeof marker) != sizeof marker || marker[0] != RleBlockMarker[0]) return false;
    if (wideCount) {
        return in.Read(&codes, sizeof codes) == sizeof codes;
    }
    uint32_t narrow = 0;
    if (in.Read(&narrow, sizeof narrow) != sizeof narrow) return false;
    codes = narrow;
    return true;
}

bool IsWide(uint16_t version)
{
    return version >= kRleWideCountVersion;
}

// Kinds: the code type, its marker, how a run length reads and how a value expands.
// RunLength gives false for a run length that cannot stand for a number of zeros.

struct FloatDecode {
    using Code = uint32_t;
    using Out = float;
    static constexpr Code kMarker = kRleFloatMarkerBits;
    static bool RunLength(Code code, uint64_t& run)
    {
        const float r = std::bit_cast<float>(code);
        // Negative, NaN and absurdly long runs come only from damaged files; a length
        // below 1 truncates to no zeros at all.
        if (!(r >= 0.0f) || r >= 9.2e18f) return false;
        run = static_cast<uint64_t>(r);
        return true;
    }
    void Expand(const Code* codes, size_t n, Out* out) const { std::memcpy(out, codes, n * sizeof(Code)); }
#if KVR_RLE_WINDOWS
    static constexpr bool kWindows = true;
    KVR_AVX2 static __m256i Widen(const Code* c) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c)); }
    /// Lengths from 0 up to 8 are taken here; negative ones (-0 as well), NaN and longer
    /// ones are `bad` and left to the code-by-code path.
    KVR_AVX2 static __m256i Lengths(__m256i w, __m256i& bad)
    {
        bad = _mm256_or_si256(_mm256_cmpgt_epi32(w, _mm256_set1_epi32(0x41000000)), // 8.0f
                              _mm256_cmpgt_epi32(_mm256_setzero_si256(), w));
        return _mm256_cvttps_epi32(_mm256_castsi256_ps(w));
    }
    KVR_AVX2 __m256i Values(__m256i w) const { return w; }
    KVR_AVX2 static void StoreEight(const Code*, __m256i values, Out* o)
    {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), values);
    }
    KVR_AVX512 static void StoreSixteen(__m512i outputs, Out* o) { _mm512_storeu_si512(o, outputs); }
#endif
};

/// Expands exactly kShortStretch codes: one fixed-size copy or loop the compiler turns
/// into a few vector operations, where a stretch of a few values would otherwise cost a
/// library call.
template <class Kind>
inline void ExpandShort(const Kind& kind, const typename Kind::Code* codes, typename Kind::Out* out)
{
    kind.Expand(codes, kShortStretch, out);
}

struct ShortDecode {
    using Code = uint16_t; // i16 codes, handled as their bits
    using Out = float;
    static constexpr Code kMarker = kRleShortMarker;
    static bool RunLength(Code code, uint64_t& run)
    {
        const int16_t r = static_cast<int16_t>(code);
        run = r > 0 ? static_cast<uint64_t>(r) : 0; // a length that is not positive adds nothing
        return true;
    }
    void Expand(const Code* codes, size_t n, Out* out) const
    {
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(static_cast<int16_t>(codes[i])) * scale;
    }
#if KVR_RLE_WINDOWS
    static constexpr bool kWindows = true;
    KVR_AVX2 static __m256i Widen(const Code* c)
    {
        return _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c)));
    }
    /// Lengths up to 8 are taken here (a length that is not positive adds nothing), longer ones are `bad`.
    KVR_AVX2 static __m256i Lengths(__m256i w, __m256i& bad)
    {
        bad = _mm256_cmpgt_epi32(w, _mm256_set1_epi32(8));
        return _mm256_max_epi32(w, _mm256_setzero_si256());
    }
    /// The same conversion and product as Expand.
    KVR_AVX2 __m256i Values(__m256i w) const
    {
        return _mm256_castps_si256(_mm256_mul_ps(_mm256_cvtepi32_ps(w), _mm256_set1_ps(scale)));
    }
    KVR_AVX2 static void StoreEight(const Code*, __m256i values, Out* o)
    {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), values);
    }
    KVR_AVX512 static void StoreSixteen(__m512i outputs, Out* o) { _mm512_storeu_si512(o, outputs); }
#endif
    float scale;
};

struct UShortDecode {
    using Code = uint16_t;
    using Out = float;
    static constexpr Code kMarker = kRleUShortMarker;
    static bool RunLength(Code code, uint64_t& run)
    {
        run = code;
        return true;
    }
    void Expand(const Code* codes, size_t n, Out* out) const
    {
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(codes[i]) * scale;
    }
#if KVR_RLE_WINDOWS
    static constexpr bool kWindows = true;
    KVR_AVX2 static __m256i Widen(const Code* c)
    {
        return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c)));
    }
    /// Lengths up to 8 are taken here (none is negative), longer ones are `bad`.
    KVR_AVX2 static __m256i Lengths(__m256i w, __m256i& bad)
    {
        bad = _mm256_cmpgt_epi32(w, _mm256_set1_epi32(8));
        return w;
    }
    /// The same conversion and product as Expand.
    KVR_AVX2 __m256i Values(__m256i w) const
    {
        return _mm256_castps_si256(_mm256_mul_ps(_mm256_cvtepi32_ps(w), _mm256_set1_ps(scale)));
    }
    KVR_AVX2 static void StoreEight(const Code*, __m256i values, Out* o)
    {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), values);
    }
    KVR_AVX512 static void StoreSixteen(__m512i outputs, Out* o) { _mm512_storeu_si512(o, outputs); }
#endif
    float scale;
};

struct RawDecode {
    using Code = uint16_t;
    using Out = uint16_t;
    static constexpr Code kMarker = kRleUShortMarker;
    static bool RunLength(Code code, uint64_t& run)
    {
        run = code;
        return true;
    }
    void Expand(const Code* codes, size_t n, Out* out) const { std::memcpy(out, codes, n * sizeof(Code)); }
#if KVR_RLE_WINDOWS
    static constexpr bool kWindows = true;
    KVR_AVX2 static __m256i Widen(const Code* c)
    {
        return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c)));
    }
    /// Lengths up to 8 are taken here (none is negative), longer ones are `bad`.
    KVR_AVX2 static __m256i Lengths(__m256i w, __m256i& bad)
    {
        bad = _mm256_cmpgt_epi32(w, _mm256_set1_epi32(8));
        return w;
    }
    KVR_AVX2 __m256i Values(__m256i w) const { return w; }
    KVR_AVX2 static void StoreEight(const Code* c, __m256i, Out* o)
    {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_loadu_si128(reinterpret_cast<const __m128i*>(c)));
    }
    /// The outputs were widened to 32 bits; narrowing them back loses nothing.
    KVR_AVX512 static void StoreSixteen(__m512i outputs, Out* o)
    {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), NarrowTo16(outputs));
    }
#endif
};

struct ByteDecode {
    using Code = uint8_t;
    using Out = uint16_t;
    static constexpr Code kMarker = kRleByteMarker;
#if KVR_RLE_WINDOWS
    static constexpr bool kWindows = false; // only in files of old versions
#endif
    static bool RunLength(Code code, uint64_t& run)
    {
        run = code;
        return true;
    }
    void Expand(const Code* codes, size_t n, Out* out) const
    {
        for (size_t i = 0; i < n; ++i) out[i] = codes[i];
    }
};

#if KVR_RLE_WINDOWS
/// Writes one output and seven zeros after it (the zeros of a short run, or room that
/// the following outputs overwrite).
KVR_AVX2 inline void StoreOne(float* o, uint32_t bits)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(bits))));
}

KVR_AVX2 inline void StoreOne(uint16_t* o, uint32_t bits)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_cvtsi32_si128(static_cast<int>(bits & 0xFFFFu)));
}

/// Outputs a window may need: its runs of up to eight zeros, its values, and the seven
/// zeros the last store writes past them.
constexpr uint64_t kWindowRoom = 64;
#endif

/// The first index in [i, n) holding `marker`, or n. Stretches of values run long in
/// smooth channels, so the search goes a vector of codes at a time.
template <class Code>
size_t FindMarker(const Code* c, size_t i, size_t n, Code marker)
{
#if defined(__SSE2__)
    if constexpr (sizeof(Code) == 2 || sizeof(Code) == 4) {
        constexpr size_t kLanes = 16 / sizeof(Code);
        const __m128i m = sizeof(Code) == 2 ? _mm_set1_epi16(static_cast<int16_t>(marker))
                                            : _mm_set1_epi32(static_cast<int32_t>(marker));
        for (; i + 2 * kLanes <= n; i += 2 * kLanes) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i + kLanes));
            __m128i ea, eb;
            if constexpr (sizeof(Code) == 2) {
                ea = _mm_cmpeq_epi16(a, m);
                eb = _mm_cmpeq_epi16(b, m);
            } else {
                ea = _mm_cmpeq_epi32(a, m);
                eb = _mm_cmpeq_epi32(b, m);
            }
            const unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(ea)) |
                                  (static_cast<unsigned>(_mm_movemask_epi8(eb)) << 16);
            if (hits != 0) return i + static_cast<size_t>(std::countr_zero(hits)) / sizeof(Code);
        }
    }
#endif
    while (i < n && c[i] != marker) ++i;
    return i;
}

/// Expands `codes` codes from the stream into exactly `count` values of out.
template <class Kind>
class BlockReader {
public:
    using Code = typename Kind::Code;
    using Out = typename Kind::Out;

    BlockReader(const Kind& kind, Out* out, uint64_t count)
        : kind_(kind), out_(out), count_(count), path_(RleActivePath()) {}

    /// Walks `codes` codes that lie in memory.
    bool WalkAll(const Code* c, size_t codes)
    {
        return Walk(c, codes) && !pendingMarker_ && produced_ == count_;
    }

    bool Read(RleInput& in, CodeBuffer<Code>& buffer, uint64_t codes)
    {
        while (codes > 0) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(codes, buffer.capacity));
            if (in.Read(buffer.data, n * sizeof(Code)) != n * sizeof(Code)) return false;
            codes -= n;
            if (!Walk(buffer.data, n)) return false;
        }
        // A marker without its run length is a cut block, even when the count matches.
        return !pendingMarker_ && produced_ == count_;
    }

private:
    bool Walk(const Code* c, size_t n)
    {
        size_t i = 0;
        if (pendingMarker_) {
            if (n == 0) return true;
            pendingMarker_ = false;
            if (!PutZeros(c[0])) return false;
            i = 1;
        }
        while (i < n) {
#if KVR_RLE_WINDOWS
            if constexpr (Kind::kWindows) {
                if (path_ != RlePath::Scalar) {
                    bool lengthNext = false;
                    i = path_ == RlePath::Avx512 ? WideWindows(c, i, n, lengthNext) : Windows(c, i, n, lengthNext);
                    if (lengthNext) { // the window path stopped right after a marker
                        if (i == n) {
                            pendingMarker_ = true;
                            break;
                        }
                        if (!PutZeros(c[i])) return false;
                        ++i;
                        continue;
                    }
                    if (i == n) break;
                }
            }
#endif
            // One stretch of values and the run after it, code by code.
            const size_t j = FindMarker<Code>(c, i, n, Kind::kMarker);
            const size_t values = j - i;
            if (values > count_ - produced_) return false;
            if (values <= kShortStretch && i + kShortStretch <= n && count_ - produced_ >= kShortStretch)
                ExpandShort(kind_, c + i, out_ + produced_);
            else if (values > 0)
                kind_.Expand(c + i, values, out_ + produced_);
            produced_ += values;
            if (j == n) break;
            if (j + 1 == n) { // the run length is the first code of the next chunk
                pendingMarker_ = true;
                break;
            }
            if (!PutZeros(c[j + 1])) return false;
            i = j + 2;
        }
        return true;
    }

#if KVR_RLE_WINDOWS
    /// Expands windows of eight codes from i on while each holds values and runs of at
    /// most eight zeros, with a fixed step per window and no branch per run: every code
    /// stores its output at its offset (a prefix sum of what the codes before it stand
    /// for) with seven zeros after it, in code order, so later outputs overwrite the
    /// spare zeros and a run's zeros are written by its length code. Stops where the
    /// next window needs the code-by-code path (a longer run, a marker standing where a
    /// length belongs, the last codes of the chunk or of the output) and returns there;
    /// lengthNext: the code there is the length of a marker before it.
    KVR_AVX2 size_t Windows(const Code* c, size_t i, size_t n, bool& lengthNext)
    {
        const __m256i marker = _mm256_set1_epi32(static_cast<int32_t>(Kind::kMarker));
        const __m256i one = _mm256_set1_epi32(1);
        // Lanes of the window before: its last lane tells whether lane 0 is a length.
        __m256i before = _mm256_setzero_si256();
        unsigned carry = 0;
        alignas(32) uint32_t values[8];
        alignas(32) uint32_t offsets[8];
        uint64_t produced = produced_;
        while (i + 8 <= n && count_ - produced >= kWindowRoom) {
            const __m256i w = Kind::Widen(c + i);
            const __m256i isMarker = _mm256_cmpeq_epi32(w, marker);
            const unsigned markers = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(isMarker)));
            Out* const o = out_ + produced;
            if ((markers | carry) == 0) {
                Kind::StoreEight(c + i, kind_.Values(w), o);
                produced += 8;
                i += 8;
                before = isMarker;
                continue;
            }
            // The lanes after a marker: the markers moved up one lane.
            const __m256i isLength =
                _mm256_alignr_epi8(isMarker, _mm256_permute2x128_si256(before, isMarker, 0x21), 12);
            __m256i bad;
            const __m256i len = Kind::Lengths(w, bad);
            // A marker where a length belongs, or a length the window cannot take.
            if (!_mm256_testz_si256(isLength, _mm256_or_si256(isMarker, bad))) break;
            // What each code stands for: a value 1, a length its run, a marker nothing.
            const __m256i part = _mm256_or_si256(_mm256_and_si256(isLength, len),
                                                 _mm256_andnot_si256(_mm256_or_si256(isMarker, isLength), one));
            __m256i sum = _mm256_add_epi32(part, _mm256_slli_si256(part, 4));
            sum = _mm256_add_epi32(sum, _mm256_slli_si256(sum, 8));
            sum = _mm256_add_epi32(sum, _mm256_shuffle_epi32(_mm256_permute2x128_si256(sum, sum, 0x08), 0xFF));
            _mm256_store_si256(reinterpret_cast<__m256i*>(offsets), _mm256_sub_epi32(sum, part));
            // A length's output is the first zero of its run; a marker's is overwritten
            // by its length's.
            _mm256_store_si256(reinterpret_cast<__m256i*>(values), _mm256_andnot_si256(isLength, kind_.Values(w)));
            for (int k = 0; k < 8; ++k) StoreOne(o + offsets[k], values[k]);
            produced += static_cast<uint32_t>(_mm256_extract_epi32(sum, 7));
            i += 8;
            carry = markers >> 7;
            before = isMarker;
        }
        produced_ = produced;
        lengthNext = carry != 0;
        return i;
    }

    /// Windows as above, each expanded with a few stores of sixteen outputs instead of a
    /// store per code: the window's outputs are its values in order with zeros between
    /// them, so the values are packed together and then spread by a mask of where they
    /// go. The mask comes from one byte per code holding as many set bits as the code
    /// stands for (a value 1, a length its run, a marker none): those bits, gathered
    /// together, are the window's outputs, and a value's bit is the first of its byte.
    /// A window of eight codes stands for at most 32 outputs (a length takes a marker
    /// before it), so two stores hold them all.
    KVR_AVX512 size_t WideWindows(const Code* c, size_t i, size_t n, bool& lengthNext)
    {
        const __m256i marker = _mm256_set1_epi32(static_cast<int32_t>(Kind::kMarker));
        const __m256i one = _mm256_set1_epi32(1);
        const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        unsigned carry = 0;
        uint64_t produced = produced_;
        while (i + 8 <= n && count_ - produced >= kWindowRoom) {
            const __m256i w = Kind::Widen(c + i);
            const unsigned markers = _mm256_cmpeq_epi32_mask(w, marker);
            Out* const o = out_ + produced;
            if ((markers | carry) == 0) {
                Kind::StoreEight(c + i, kind_.Values(w), o);
                produced += 8;
                i += 8;
                continue;
            }
            const unsigned lengths = ((markers << 1) | carry) & 0xFFu;
            __m256i bad;
            const __m256i len = Kind::Lengths(w, bad);
            // A marker where a length belongs, or a length the window cannot take.
            const unsigned badLanes = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(bad)));
            if ((lengths & (markers | badLanes)) != 0) break;
            const unsigned values = ~(markers | lengths) & 0xFFu;
            const __m256i parts = _mm256_mask_mov_epi32(_mm256_maskz_mov_epi32(static_cast<__mmask8>(lengths), len),
                                                        static_cast<__mmask8>(values), one);
            const __m256i spans = _mm256_sub_epi32(_mm256_sllv_epi32(one, parts), one);
            const uint64_t span = static_cast<uint64_t>(_mm_cvtsi128_si64(NarrowTo8(spans)));
            const uint64_t where = _pext_u64(_pdep_u64(values, 0x0101010101010101ull), span);
            const __m256i packed = _mm256_maskz_compress_epi32(static_cast<__mmask8>(values), kind_.Values(w));
            Kind::StoreSixteen(
                _mm512_maskz_expand_epi32(static_cast<__mmask16>(where), ZeroExtend(packed)), o);
            const unsigned total = static_cast<unsigned>(std::popcount(span));
            if (total > 16) { // rare in speckled data: only runs of several zeros get here
                // The values the first store did not take, moved down to lane 0.
                const int taken = std::popcount(static_cast<uint16_t>(where));
                const __m256i rest =
                    _mm256_permutexvar_epi32(_mm256_add_epi32(lanes, _mm256_set1_epi32(taken)), packed);
                Kind::StoreSixteen(
                    _mm512_maskz_expand_epi32(static_cast<__mmask16>(where >> 16), ZeroExtend(rest)),
                    o + 16);
            }
            produced += total;
            i += 8;
            carry = markers >> 7;
        }
        produced_ = produced;
        lengthNext = carry != 0;
        return i;
    }
#endif

    bool PutZeros(Code lengthCode)
    {
        uint64_t run = 0;
        if (!Kind::RunLength(lengthCode, run) || run > count_ - produced_) return false;
        // A run of zeros is all zero bits, for 0.0f as for 0.
        if (run <= kShortStretch && count_ - produced_ >= kShortStretch)
            std::memset(out_ + produced_, 0, kShortStretch * sizeof(Out));
        else if (run > 0)
            std::memset(out_ + produced_, 0, static_cast<size_t>(run) * sizeof(Out));
        produced_ += run;
        return true;
    }

    const Kind& kind_;
    Out* out_;
    uint64_t count_;
    uint64_t produced_ = 0;
    bool pendingMarker_ = false;
    RlePath path_;
};

/// The shared frame of the decoders: header, code buffer, expansion.
template <class Kind>
int DecodeBlock(RleInput& in, const Kind& kind, typename Kind::Code* lent, typename Kind::Out* out, uint64_t count,
                bool wideCount, size_t want, size_t floor)
{
    if (out == nullptr && count > 0) return 0;
    using Code = typename Kind::Code;
    uint64_t codes = 0;
    if (!ReadHeader(in, wideCount, codes)) return 0;
    BlockReader<Kind> reader(kind, out, count);
    if (codes > 0 && codes <= std::numeric_limits<size_t>::max() / sizeof(Code)) {
        const size_t bytes = static_cast<size_t>(codes) * sizeof(Code);
        if (const void* at = in.Borrow(bytes)) {
            // Codes aligned as codes are walked where they lie; others are copied.
            if (reinterpret_cast<uintptr_t>(at) % alignof(Code) == 0)
                return reader.WalkAll(static_cast<const Code*>(at), static_cast<size_t>(codes)) ? 1 : 0;
            MemoryRleInput rest(at, bytes);
            CodeBuffer<Code> buffer;
            if (!buffer.Acquire(lent, count, want, floor)) return 0;
            return reader.Read(rest, buffer, codes) ? 1 : 0;
        }
    }
    CodeBuffer<Code> buffer;
    // A lent buffer holds one code per value.
    if (!buffer.Acquire(lent, count, want, floor)) return 0;
    return reader.Read(in, buffer, codes) ? 1 : 0;
}

/// An own buffer of a 16-bit decoder: one code per value, up to one chunk.
size_t ShortWant(uint64_t count)
{
    return static_cast<size_t>(std::min<uint64_t>(count, kChunkCodes));
}

/// Counts the values a block's codes stand for, as BlockReader would produce them and
/// with the same refusals, piece by piece.
template <class Kind>
class BlockCounter {
public:
    using Code = typename Kind::Code;

    explicit BlockCounter(uint64_t count) : count_(count) {}

    /// Counts the next `n` codes; false once they stand for more than the count.
    bool Count(const Code* c, size_t n)
    {
        size_t i = 0;
        if (pendingMarker_ && n > 0) {
            pendingMarker_ = false;
            if (!Zeros(c[0])) return false;
            i = 1;
        }
        while (i < n) {
            const size_t j = FindMarker<Code>(c, i, n, Kind::kMarker);
            if (j - i > count_ - produced_) return false;
            produced_ += j - i;
            if (j == n) break;
            if (j + 1 == n) {
                pendingMarker_ = true;
                break;
            }
            if (!Zeros(c[j + 1])) return false;
            i = j + 2;
        }
        return true;
    }
    /// Whether the codes counted stand for exactly the count (a marker without its run
    /// length is a cut block).
    bool Whole() const { return !pendingMarker_ && produced_ == count_; }

private:
    bool Zeros(Code lengthCode)
    {
        uint64_t run = 0;
        if (!Kind::RunLength(lengthCode, run) || run > count_ - produced_) return false;
        produced_ += run;
        return true;
    }

    uint64_t count_;
    uint64_t produced_ = 0;
    bool pendingMarker_ = false;
};

/// Counts `codes` codes read from the input through a buffer of fixed size.
template <class Kind>
int CountCodes(RleInput& in, BlockCounter<Kind>& counter, uint64_t codes)
{
    using Code = typename Kind::Code;
    constexpr size_t kCountChunk = size_t{1} << 14;
    std::unique_ptr<Code[]> buffer(new (std::nothrow) Code[kCountChunk]);
    if (!buffer) return 0;
    while (codes > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(codes, kCountChunk));
        if (in.Read(buffer.get(), n * sizeof(Code)) != n * sizeof(Code)) return 0;
        codes -= n;
        if (!counter.Count(buffer.get(), n)) return 0;
    }
    return counter.Whole() ? 1 : 0;
}

/// The values of one block counted as BlockReader would produce them, with the same
/// refusals: where the codes lie when the input holds them in memory, else over a buffer
/// of one chunk.
template <class Kind>
int CountBlock(RleInput& in, uint64_t count, bool wideCount)
{
    using Code = typename Kind::Code;
    uint64_t codes = 0;
    if (!ReadHeader(in, wideCount, codes)) return 0;
    BlockCounter<Kind> counter(count);
    if (codes > 0 && codes <= std::numeric_limits<size_t>::max() / sizeof(Code)) {
        const size_t bytes = static_cast<size_t>(codes) * sizeof(Code);
        if (const void* at = in.Borrow(bytes)) {
            // Codes aligned as codes are counted where they lie; others are copied.
            if (reinterpret_cast<uintptr_t>(at) % alignof(Code) == 0)
                return counter.Count(static_cast<const Code*>(at), static_cast<size_t>(codes)) && counter.Whole() ? 1 : 0;
            MemoryRleInput rest(at, bytes);
            return CountCodes(rest, counter, codes);
        }
    }
    return CountCodes(in, counter, codes);
}
} // namespace

int CheckRLECount(RleInput& in, RleCodeKind kind, uint64_t count, uint16_t version)
{
    const bool wide = IsWide(version);
    switch (kind) {
    case RleCodeKind::Float: return CountBlock<FloatDecode>(in, count, wide);
    case RleCodeKind::Signed: return CountBlock<ShortDecode>(in, count, wide);
    case RleCodeKind::Unsigned: return CountBlock<UShortDecode>(in, count, wide);
    case RleCodeKind::Raw: return CountBlock<RawDecode>(in, count, wide);
    case RleCodeKind::Bytes: return CountBlock<ByteDecode>(in, count, false);  // a u32 count in every version
    }
    return 0;
}

int DecodeFloatRLE(RleInput& in, float* out, uint64_t count, uint16_t version)
{
    return DecodeBlock(in, FloatDecode{}, nullptr, out, count, IsWide(version), kChunkCodes, kFloatFloor);
}

int DecodeShortRLE(RleInput& in, int16_t* work, float* out, uint64_t count, float scale, uint16_t version)
{
    return DecodeBlock(in, ShortDecode{scale}, reinterpret_cast<uint16_t*>(work), out, count, IsWide(version),
                       ShortWant(count), kShortFloor);
}

int DecodeUShortRLE(RleInput& in, uint16_t* work, float* out, uint64_t count, float scale, uint16_t version)
{
    return DecodeBlock(in, UShortDecode{scale}, work, out, count, IsWide(version), ShortWant(count), kShortFloor);
}

int DecodeRawShortRLE(RleInput& in, uint16_t* work, uint16_t* out, uint64_t count, uint16_t version)
{
    return DecodeBlock(in, RawDecode{}, work, out, count, IsWide(version), ShortWant(count), kShortFloor);
}

int DecodeBYTERLE_KVR2(RleInput& in, uint16_t* out, uint64_t count)
{
    return DecodeBlock(in, ByteDecode{}, nullptr, out, count, false, kChunkCodes, kShortFloor);
}

int SkipRLE(RleInput& in, uint16_t version, unsigned elementSize)
{
    uint64_t codes = 0;
    if (!ReadHeader(in, IsWide(version), codes)) return 0;
    if (elementSize != 0 && codes > std::numeric_limits<uint64_t>::max() / elementSize) return 0;
    if (!in.Skip(codes * elementSize)) return 0;
    return static_cast<int>(static_cast<uint32_t>(codes));
}

int DecodeFloatRLE(FILE* file, float* out, uint64_t count, uint16_t version)
{
    if (file == nullptr) return 0;
    FileRleInput in(file);
    return DecodeFloatRLE(in, out, count, version);
}

int DecodeShortRLE(FILE* file, int16_t* work, float* out, uint64_t count, float scale, uint16_t version)
{
    if (file == nullptr) return 0;
    FileRleInput in(file);
    return DecodeShortRLE(in, work, out, count, scale, version);
}

int DecodeShortRLE(FILE* file, int16_t* work, float* out, uint64_t count, float scale, int version)
{
    return DecodeShortRLE(file, work, out, count, scale, static_cast<uint16_t>(version));
}

int DecodeUShortRLE(FILE* file, uint16_t* work, float* out, uint64_t count, float scale, uint16_t version)
{
    if (file == nullptr) return 0;
    FileRleInput in(file);
    return DecodeUShortRLE(in, work, out, count, scale, version);
}

int DecodeRawShortRLE(FILE* file, uint16_t* work, uint16_t* out, uint64_t count, uint16_t version)
{
    if (file == nullptr) return 0;
    FileRleInput in(file);
    return DecodeRawShortRLE(in, work, out, count, version);
}

int DecodeRawShortRLE(FILE* file, uint16_t* out, uint64_t count, uint16_t version)
{
    return DecodeRawShortRLE(file, nullptr, out, count, version);
}

int DecodeBYTERLE_KVR2(FILE* file, uint16_t* out, uint64_t count)
{
    if (file == nullptr) return 0;
    FileRleInput in(file);
    return DecodeBYTERLE_KVR2(in, out, count);
}

int SkipRLE(FILE* file, uint16_t version, unsigned elementSize)
{
    if (file == nullptr) return 0;
    FileRleInput in(file);
    return SkipRLE(in, version, elementSize);
}
