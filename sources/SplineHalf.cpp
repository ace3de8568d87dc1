// Conversions of the spline-follow half format, done on the bits so that no
// float-to-integer conversion can meet an out-of-range value.
#include "sources/SplineHalf.h"

#include <bit>

namespace {

constexpr uint32_t kFloatMantissaBits = 23;
constexpr uint32_t kHalfMantissaBits = 10;
constexpr uint32_t kDroppedBits = kFloatMantissaBits - kHalfMantissaBits;  // 13
constexpr int kFloatBias = 127;
constexpr int kHalfMaxExponent = 30;  // 31 is the saturated 2048
constexpr int kSmallestNormal = 1 - kSplineHalfBias;  // 2^-19
constexpr int kSmallestSubnormal = kSmallestNormal - static_cast<int>(kHalfMantissaBits);  // 2^-29

}  // namespace

uint16_t FloatToHalf(float value)
{
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
    const uint32_t biased = (bits >> kFloatMantissaBits) & 0xFFu;
    const uint32_t mantissa = bits & 0x7FFFFFu;

    if (biased == 0xFFu) return static_cast<uint16_t>(sign | (mantissa != 0 ? kSplineHalfNaN : kSplineHalfInfinity));
    // Float subnormals lie far below the smallest half subnormal.
    if (biased == 0) return sign;

    const int exponent = static_cast<int>(biased) - kFloatBias;  // value = 1.m * 2^exponent
    if (exponent > kHalfMaxExponent - kSplineHalfBias) return static_cast<uint16_t>(sign | kSplineHalfInfinity);
    if (exponent < kSmallestSubnormal) return sign;

    uint32_t code;
    if (exponent >= kSmallestNormal) {
        uint32_t halfExponent = static_cast<uint32_t>(exponent + kSplineHalfBias);
        uint32_t halfMantissa = mantissa >> kDroppedBits;
        if ((mantissa >> (kDroppedBits - 1)) & 1u) ++halfMantissa;
        if (halfMantissa == (1u << kHalfMantissaBits)) {
            halfMantissa = 0;
            ++halfExponent;
        }
        // Rounding 2047.5 and up must not turn a finite value into infinity.
        if (halfExponent > static_cast<uint32_t>(kHalfMaxExponent)) return static_cast<uint16_t>(sign | 0x7BFFu);
        code = (halfExponent << kHalfMantissaBits) | halfMantissa;
    } else {
        // Subnormal: m = value / 2^-29 with the implicit bit made explicit. A carry to
        // m = 1024 is exactly the smallest normal value's bits.
        const uint32_t full = mantissa | (1u << kFloatMantissaBits);
        const int shift = kSmallestSubnormal - exponent + static_cast<int>(kFloatMantissaBits);  // 14..23
        code = full >> shift;
        if ((full >> (shift - 1)) & 1u) ++code;
    }
    return static_cast<uint16_t>(sign | code);
}

float HalfToFloat(uint16_t half)
{
    const bool negative = (half & 0x8000u) != 0;
    const uint32_t exponent = (half >> kHalfMantissaBits) & 0x1Fu;
    const uint32_t mantissa = half & 0x3FFu;
    uint32_t bits;
    if (exponent == 0x1Fu) {
        bits = std::bit_cast<uint32_t>(kSplineHalfSaturated);
    } else if (exponent == 0) {
        // m * 2^-29; both factors are exact floats, so is the product.
        const float magnitude = static_cast<float>(mantissa) * std::bit_cast<float>(uint32_t{(127u - 29u) << 23});
        bits = std::bit_cast<uint32_t>(magnitude);
    } else {
        const uint32_t biased = exponent - static_cast<uint32_t>(kSplineHalfBias) + static_cast<uint32_t>(kFloatBias);
        bits = (biased << kFloatMantissaBits) | (mantissa << kDroppedBits);
    }
    if (negative) bits |= 0x80000000u;
    return std::bit_cast<float>(bits);
}
