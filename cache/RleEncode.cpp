// Run-length encoders and the quantisation scales they are given.

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KVR_RLE_GROUPS 1
/// Functions of the grouped paths use AVX2; they run only when the processor has it.
#define KVR_AVX2 __attribute__((target("avx2")))
#endif

#include "cache/RleCodeBuffer.h"
#include "cache/RleCodecPaths.h"
#include "cache/RunLengthCodec.h"

static_assert(std::endian::native == std::endian::little,
              "blocks are little-endian and written straight from memory");

namespace {

using namespace rle_detail;

/// Values turned into codes per pass, before the zero runs are folded.
constexpr size_t kStageCodes = 4096;

/// Codes of room claimed beyond two per value: what the folding paths may write past
/// the codes they keep, and the group paths' smallest buffer.
constexpr uint64_t kRoomSlack = 96;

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

#if KVR_RLE_GROUPS
/// How one group of eight codes folds, by its zero mask (bit i: code i is zero). Its
/// leading zeros join the run pending before it and its trailing zeros start the next
/// run; between them lie values and zero runs closed on both sides, which fold into the
/// same codes whatever came before: values and single zeros as they are, longer runs as
/// a marker and a length. The groups replace a decision per code by one table look-up
/// per eight codes, so speckled data folds without a branch on each run.
template <class Code>
struct GroupTable {
    /// Per mask, the source code of each output slot (16-bit codes: pshufb byte
    /// indices, 0x80 for a slot filled from `fill`; 32-bit: vpermd lane indices).
    alignas(32) std::conditional_t<sizeof(Code) == 2, uint8_t[256][16], uint32_t[256][8]> source;
    /// Per mask, 0 in slots taken from the codes, else the marker (all ones for 16-bit
    /// codes, masked by the kind's marker) or a run length code.
    alignas(32) Code fill[256][8];
    uint8_t count[256]; ///< codes written between the leading and the trailing zeros
    uint8_t lead[256];  ///< leading zeros
    uint8_t tail[256];  ///< trailing zeros

    GroupTable()
    {
        for (unsigned m = 0; m < 256; ++m) {
            const unsigned lo = static_cast<unsigned>(std::countr_one(m));
            const unsigned hi = static_cast<unsigned>(std::countl_one(static_cast<uint8_t>(m)));
            lead[m] = static_cast<uint8_t>(lo);
            tail[m] = static_cast<uint8_t>(hi);
            unsigned k = 0;
            auto put = [&](int from, Code with) {
                if constexpr (sizeof(Code) == 2) {
                    source[m][2 * k] = from < 0 ? 0x80 : static_cast<uint8_t>(2 * from);
                    source[m][2 * k + 1] = from < 0 ? 0x80 : static_cast<uint8_t>(2 * from + 1);
                } else {
                    source[m][k] = from < 0 ? 0u : static_cast<uint32_t>(from);
                }
                fill[m][k] = with;
                ++k;
            };
            for (unsigned j = lo; m != 0xFF && j < 8 - hi;) {
                unsigned len = 0;
                while (((m >> (j + len)) & 1u) != 0) ++len;
                if (len == 0) {
                    put(static_cast<int>(j), 0);
                    ++j;
                } else if (len == 1) {
                    put(static_cast<int>(j), 0); // the zero code itself
                    ++j;
                } else {
                    if constexpr (sizeof(Code) == 2) {
                        put(-1, 0xFFFF);
                        put(-1, static_cast<Code>(len));
                    } else {
                        put(-1, kRleFloatMarkerBits);
                        put(-1, std::bit_cast<uint32_t>(static_cast<float>(len)));
                    }
                    j += len;
                }
            }
            count[m] = static_cast<uint8_t>(k);
            for (; k < 8; ++k) {
                if constexpr (sizeof(Code) == 2) source[m][2 * k] = source[m][2 * k + 1] = 0x80;
                else source[m][k] = 0;
                fill[m][k] = 0;
            }
        }
    }
};

template <class Code>
const GroupTable<Code>& Groups()
{
    static const GroupTable<Code> table;
    return table;
}

/// Codes a group write at most: a longest-run pair, the pending run's pair and one
/// store of eight codes.
constexpr size_t kGroupRoom = 12;
/// Buffers below this take the code-by-code paths.
constexpr size_t kGroupMinCapacity = 64;
#endif

/// Folds a stream of codes into values and zero-run pairs and writes it out buffer by
/// buffer, counting the codes written. The buffer is either the caller's, written out
/// when full, or room the output lends, committed when full and claimed again.
template <class Kind>
class BlockWriter {
public:
    using Code = typename Kind::Code;

    BlockWriter(RleOutput& out, CodeBuffer<Code>& buffer)
        : out_(out), buf_(buffer.data), capacity_(buffer.capacity) {}

    /// Fills `capacity` codes of room claimed from `out` at `room`.
    BlockWriter(RleOutput& out, Code* room, size_t capacity)
        : out_(out), buf_(room), capacity_(capacity), claimed_(true), lent_(true) {}

    ~BlockWriter()
    {
        if (claimed_) out_.Commit(0); // a block given up half way gives its room back
    }

    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;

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

#if KVR_RLE_GROUPS
public:
    /// Folds the codes `source` makes of values [first, first + 8 x groups), eight at a
    /// time, straight from the values: the codes are made, tested and folded in
    /// registers, with no array of codes in between. Gives the codes Put gives.
    template <class Source>
    KVR_AVX2 bool PutGroups(const Source& source, uint64_t first, uint64_t groups)
    {
        const GroupTable<Code>& t = Groups<Code>();
        constexpr Code marker = Kind::kMarker;
        Code* o = buf_ + used_;
        Code* limit = buf_ + capacity_ - kGroupRoom;
        uint32_t run = run_;
        for (uint64_t g = 0; g < groups; ++g) {
            if (o > limit) {
                used_ = static_cast<size_t>(o - buf_);
                if (!Drain()) return false;
                o = buf_;
                limit = buf_ + capacity_ - kGroupRoom;
            }
            unsigned m = 0;
            const auto codes = source.Group(first + 8 * g, m);
            if (m == 0 && run == 0) { // a stretch of values goes as it is
                Store(o, codes);
                o += 8;
                continue;
            }
            if (m == 0xFF) {
                run += 8;
                if (run >= kRleMaxRun) {
                    o[0] = marker;
                    o[1] = Kind::RunCode(kRleMaxRun);
                    o += 2;
                    run -= kRleMaxRun;
                }
                continue;
            }
            uint32_t total = run + t.lead[m];
            if (total >= kRleMaxRun) {
                o[0] = marker;
                o[1] = Kind::RunCode(kRleMaxRun);
                o += 2;
                total -= kRleMaxRun;
            }
            // The pending run: nothing, one zero code, or a pair; written in any case
            // and kept by how far the end moves.
            o[0] = total == 1 ? Code{0} : marker;
            o[1] = Kind::RunCode(total);
            o += static_cast<size_t>(total != 0) + static_cast<size_t>(total > 1);
            Store(o, Fold(codes, t, m));
            o += t.count[m];
            run = t.tail[m];
        }
        used_ = static_cast<size_t>(o - buf_);
        run_ = run;
        return true;
    }

private:
    KVR_AVX2 static void Store(uint16_t* o, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v); }
    KVR_AVX2 static void Store(uint32_t* o, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), v); }

    KVR_AVX2 static __m128i Fold(__m128i codes, const GroupTable<uint16_t>& t, unsigned m)
    {
        const __m128i picked =
            _mm_shuffle_epi8(codes, _mm_load_si128(reinterpret_cast<const __m128i*>(t.source[m])));
        const __m128i fill = _mm_load_si128(reinterpret_cast<const __m128i*>(t.fill[m]));
        // Run lengths inside a group are below 8, so the mask leaves them as they are.
        return _mm_or_si128(picked, _mm_and_si128(fill, _mm_set1_epi16(static_cast<int16_t>(Kind::kMarker))));
    }

    KVR_AVX2 static __m256i Fold(__m256i codes, const GroupTable<uint32_t>& t, unsigned m)
    {
        const __m256i picked =
            _mm256_permutevar8x32_epi32(codes, _mm256_load_si256(reinterpret_cast<const __m256i*>(t.source[m])));
        const __m256i fill = _mm256_load_si256(reinterpret_cast<const __m256i*>(t.fill[m]));
        const __m256i keep = _mm256_cmpeq_epi32(fill, _mm256_setzero_si256());
        return _mm256_or_si256(_mm256_and_si256(picked, keep), fill);
    }

public:
#endif

public:
    /// Emits the pending run, writes the rest and patches the code count at countAt.
    bool Finish(uint64_t countAt)
    {
        if (run_ != 0 && !PutPendingRun()) return false;
        if (!Drain(false)) return false;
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

    /// Hands the buffer's codes to the output; lent room is claimed again unless the
    /// block ends (`more` false).
    bool Drain(bool more = true)
    {
        if (lent_) {
            out_.Commit(used_ * sizeof(Code));
            claimed_ = false;
            total_ += used_;
            used_ = 0;
            if (!more) return true;
            void* room = out_.Claim(capacity_ * sizeof(Code));
            claimed_ = true;
            buf_ = static_cast<Code*>(room);
            return room != nullptr && reinterpret_cast<uintptr_t>(room) % alignof(Code) == 0;
        }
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
    bool claimed_ = false; ///< room claimed from the output is not committed yet
    bool lent_ = false;    ///< the buffer is room the output lends
};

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

// Sources: how the values of a kind become codes, either `n` at a time into an array
// (Stage) or eight at a time into a register with their zero mask (Group). Both give
// the same codes.

struct FloatSource {
    const float* v;
    void Stage(uint64_t first, size_t n, uint32_t* codes) const { StageFloat(v + first, n, codes); }
#if KVR_RLE_GROUPS
    KVR_AVX2 __m256i Group(uint64_t at, unsigned& zeros) const
    {
        __m256i bits = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + at));
        // -0 is a zero as well.
        const __m256i zero = _mm256_cmpeq_epi32(_mm256_slli_epi32(bits, 1), _mm256_setzero_si256());
        zeros = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(zero)));
        bits = _mm256_andnot_si256(zero, bits);
        const __m256i isMarker = _mm256_cmpeq_epi32(bits, _mm256_set1_epi32(static_cast<int32_t>(kRleFloatMarkerBits)));
        return _mm256_sub_epi32(
            bits, _mm256_and_si256(isMarker, _mm256_set1_epi32(kRleFloatMarkerBits - kRleFloatMaxStandInBits)));
    }
#endif
};

#if KVR_RLE_GROUPS
/// The zero mask of eight 16-bit codes, one bit per code.
KVR_AVX2 inline unsigned ZeroMask16(__m128i codes)
{
    const __m128i zero = _mm_cmpeq_epi16(codes, _mm_setzero_si128());
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(zero, _mm_setzero_si128())));
}
#endif

struct SignedSource {
    const float* v;
    float inverse;
    void Stage(uint64_t first, size_t n, uint16_t* codes) const { StageSigned(v + first, n, inverse, codes); }
#if KVR_RLE_GROUPS
    KVR_AVX2 __m128i Group(uint64_t at, unsigned& zeros) const
    {
        const __m128 inv = _mm_set1_ps(inverse);
        const __m128i codes =
            _mm_packs_epi32(Quantise4<-32767, 32766>(v + at, inv), Quantise4<-32767, 32766>(v + at + 4, inv));
        zeros = ZeroMask16(codes);
        return codes;
    }
#endif
};

struct UnsignedSource {
    const float* v;
    float inverse;
    void Stage(uint64_t first, size_t n, uint16_t* codes) const { StageUnsigned(v + first, n, inverse, codes); }
#if KVR_RLE_GROUPS
    KVR_AVX2 __m128i Group(uint64_t at, unsigned& zeros) const
    {
        const __m128 inv = _mm_set1_ps(inverse);
        const __m128i bias = _mm_set1_epi32(32768);
        const __m128i a = _mm_sub_epi32(Quantise4<0, 65534>(v + at, inv), bias);
        const __m128i b = _mm_sub_epi32(Quantise4<0, 65534>(v + at + 4, inv), bias);
        const __m128i codes = _mm_xor_si128(_mm_packs_epi32(a, b), _mm_set1_epi16(static_cast<int16_t>(0x8000)));
        zeros = ZeroMask16(codes);
        return codes;
    }
#endif
};

struct RawSource {
    const uint16_t* v;
    void Stage(uint64_t first, size_t n, uint16_t* codes) const { StageRaw(v + first, n, codes); }
#if KVR_RLE_GROUPS
    KVR_AVX2 __m128i Group(uint64_t at, unsigned& zeros) const
    {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + at));
        // The marker value becomes 0xFFFE: adding the all-ones of the comparison.
        const __m128i codes = _mm_add_epi16(x, _mm_cmpeq_epi16(x, _mm_set1_epi16(-1)));
        zeros = ZeroMask16(codes);
        return codes;
    }
#endif
};

/// Writes a whole block of the codes `source` makes of `count` values.
template <class Kind, class Source>
int EncodeBlock(RleOutput& out, typename Kind::Code* lent, uint64_t count, const Source& source)
{
    using Code = typename Kind::Code;
    uint64_t countAt = 0;
    const uint64_t placeholder = 0;
    if (!out.Write(RleBlockMarker, sizeof RleBlockMarker) || !out.Tell(countAt) ||
        !out.Write(&placeholder, sizeof placeholder))
        return 0;

    const RlePath path = RleActivePath();
    auto encode = [&](BlockWriter<Kind>& writer, size_t capacity) {
        uint64_t first = 0;
#if KVR_RLE_GROUPS
        if (capacity >= kGroupMinCapacity && path >= RlePath::Avx2) {
            const uint64_t groups = count / 8;
            if (!writer.PutGroups(source, 0, groups)) return 0;
            first = 8 * groups;
        }
#else
        (void)capacity;
        (void)path;
#endif
        Code staged[kStageCodes];
        while (first < count) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(kStageCodes, count - first));
            source.Stage(first, n, staged);
            if (!writer.Put(staged, n)) return 0;
            first += n;
        }
        return writer.Finish(countAt) ? 1 : 0;
    };

    // Outputs in memory lend room for the codes. A block never holds more than two codes
    // per value, so a small block claims no more than it can fill.
    const uint64_t most = count > (std::numeric_limits<uint64_t>::max() - kRoomSlack) / 2
                              ? std::numeric_limits<uint64_t>::max()
                              : 2 * count + kRoomSlack;
    const size_t claim = static_cast<size_t>(std::min<uint64_t>(kChunkCodes, most));
    if (void* room = out.Claim(claim * sizeof(Code))) {
        if (reinterpret_cast<uintptr_t>(room) % alignof(Code) == 0) {
            BlockWriter<Kind> writer(out, static_cast<Code*>(room), claim);
            return encode(writer, claim);
        }
        out.Commit(0);
    }

    // A lent buffer holds two codes per value.
    const uint64_t lentCapacity = count > std::numeric_limits<uint64_t>::max() / 2
                                      ? std::numeric_limits<uint64_t>::max()
                                      : 2 * count;
    CodeBuffer<Code> buffer;
    if (!buffer.Acquire(lent, lentCapacity, kChunkCodes, Kind::kFloor)) return 0;
    BlockWriter<Kind> writer(out, buffer);
    return encode(writer, buffer.capacity);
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
    return EncodeBlock<FloatKind>(out, nullptr, count, FloatSource{values});
}

int EncodeShortRLE(RleOutput& out, int16_t* work, const float* values, uint64_t count, float scale)
{
    if (values == nullptr && count > 0) return 0;
    const float inverse = InverseScale(scale);
    return EncodeBlock<ShortKind>(out, reinterpret_cast<uint16_t*>(work), count, SignedSource{values, inverse});
}

int EncodeUShortRLE(RleOutput& out, uint16_t* work, const float* values, uint64_t count, float scale)
{
    if (values == nullptr && count > 0) return 0;
    const float inverse = InverseScale(scale);
    return EncodeBlock<UShortKind>(out, work, count, UnsignedSource{values, inverse});
}

int EncodeRawShortRLE(RleOutput& out, int16_t* work, const uint16_t* values, uint64_t count)
{
    if (values == nullptr && count > 0) return 0;
    return EncodeBlock<UShortKind>(out, reinterpret_cast<uint16_t*>(work), count, RawSource{values});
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
