// Four floats computed lane by lane with exactly the operations a scalar loop would
// use (same rounding, no contraction): the vorticity passes run four z cells at once
// this way. The square root goes through the processor's lane instruction where there
// is one (std::sqrt keeps errno semantics the compiler cannot vectorise).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace lanes {

typedef float F4 __attribute__((vector_size(16)));
typedef int32_t M4 __attribute__((vector_size(16)));

inline F4 Load(const float* p)
{
    F4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void Store(float* p, F4 v) { std::memcpy(p, &v, sizeof v); }

inline F4 Splat(float v) { return F4{v, v, v, v}; }

/// Correctly rounded square root of each lane.
inline F4 Sqrt(F4 v)
{
#if defined(__SSE__)
    return reinterpret_cast<F4>(_mm_sqrt_ps(reinterpret_cast<__m128>(v)));
#else
    return F4{std::sqrt(v[0]), std::sqrt(v[1]), std::sqrt(v[2]), std::sqrt(v[3])};
#endif
}

/// a where the mask lane is all ones, b where it is 0, bit for bit.
inline F4 Select(M4 mask, F4 a, F4 b)
{
    return reinterpret_cast<F4>((reinterpret_cast<M4>(a) & mask) | (reinterpret_cast<M4>(b) & ~mask));
}

/// All ones in the lanes whose flags have none of `bits`.
inline M4 Without(const uint16_t* flags, uint16_t bits)
{
    if (!flags) return M4{-1, -1, -1, -1};
    return M4{(flags[0] & bits) ? 0 : -1, (flags[1] & bits) ? 0 : -1, (flags[2] & bits) ? 0 : -1,
              (flags[3] & bits) ? 0 : -1};
}

}  // namespace lanes
