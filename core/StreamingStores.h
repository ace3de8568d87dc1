// Copying and clearing large arrays past the caches (internal to the grid moves).
//
// A grid move writes whole arrays that the step reads only later, long after they
// have left the caches. Ordinary stores first read every destination line into the
// cache (a third of the traffic of a copy) and then push out lines that are still
// wanted; streaming stores write whole lines straight to memory. The bytes written are
// the same either way. A thread that streamed calls StreamFence before another thread
// may read what it wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__SSE2__)
#include <emmintrin.h>
#define KVR_STREAMING_STORES 1
#endif

namespace stream_detail {

#if defined(KVR_STREAMING_STORES)
/// Bytes up to the next 16-byte boundary of p, at most n.
inline size_t HeadBytes(const void* p, size_t n)
{
    const size_t head = (16 - (reinterpret_cast<uintptr_t>(p) & 15)) & 15;
    return head < n ? head : n;
}
#endif

}  // namespace stream_detail

/// memcpy of n bytes with streaming stores for the aligned middle of the destination.
inline void StreamCopy(void* dst, const void* src, size_t n)
{
#if defined(KVR_STREAMING_STORES)
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    const size_t head = stream_detail::HeadBytes(d, n);
    std::memcpy(d, s, head);
    d += head;
    s += head;
    n -= head;
    for (; n >= 64; n -= 64, d += 64, s += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
        const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48));
        _mm_stream_si128(reinterpret_cast<__m128i*>(d), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + 48), e);
    }
    for (; n >= 16; n -= 16, d += 16, s += 16)
        _mm_stream_si128(reinterpret_cast<__m128i*>(d), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)));
    std::memcpy(d, s, n);
#else
    std::memcpy(dst, src, n);
#endif
}

/// memset(dst, 0, n) with streaming stores for the aligned middle.
inline void StreamZero(void* dst, size_t n)
{
#if defined(KVR_STREAMING_STORES)
    auto* d = static_cast<unsigned char*>(dst);
    const size_t head = stream_detail::HeadBytes(d, n);
    std::memset(d, 0, head);
    d += head;
    n -= head;
    const __m128i zero = _mm_setzero_si128();
    for (; n >= 64; n -= 64, d += 64) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(d), zero);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + 16), zero);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + 32), zero);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + 48), zero);
    }
    for (; n >= 16; n -= 16, d += 16) _mm_stream_si128(reinterpret_cast<__m128i*>(d), zero);
    std::memset(d, 0, n);
#else
    std::memset(dst, 0, n);
#endif
}

/// Orders the streaming stores of this thread before its later stores (and so before
/// whatever tells another thread that the data is there).
inline void StreamFence()
{
#if defined(KVR_STREAMING_STORES)
    _mm_sfence();
#endif
}
