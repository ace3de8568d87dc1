// Colours: SDColor (r, g, b floats) and SDAColor (r, g, b, a floats).
//
// Plain value types with public members; hosts hand arrays of them to the shading
// and the preview, so the layout is fixed.
#pragma once

#include "platform/Export.h"

// Three floats and nothing else, so an array of n colours is 3n consecutive floats. A
// default-constructed colour is (0, 0, 0), which equals Black.
class KVR_API SDColor {
public:
    float r = 0.0f;
    float g = 0.0f;
    float b = 0.0f;

    static const SDColor White;   ///< (1, 1, 1)
    static const SDColor Gray50;  ///< (0.5, 0.5, 0.5)
    static const SDColor Red;     ///< (1, 0, 0)
    static const SDColor Green;   ///< (0, 1, 0)
    static const SDColor Blue;    ///< (0, 0, 1)
    static const SDColor Black;   ///< (0, 0, 0)

    constexpr SDColor() = default;
    constexpr SDColor(float cr, float cg, float cb) : r(cr), g(cg), b(cb) {}

    // The compound forms change this colour in place and return it, so they can be chained.
    // Channels are never clamped: scaling (1, 1, 1) by 2 gives (2, 2, 2).
    constexpr SDColor& operator+=(const SDColor& o) { r += o.r; g += o.g; b += o.b; return *this; }
    constexpr SDColor& operator*=(float s) { r *= s; g *= s; b *= s; return *this; }
};

constexpr SDColor operator+(const SDColor& a, const SDColor& c) { return {a.r + c.r, a.g + c.g, a.b + c.b}; }
constexpr SDColor operator-(const SDColor& a, const SDColor& c) { return {a.r - c.r, a.g - c.g, a.b - c.b}; }
constexpr SDColor operator*(const SDColor& a, float s) { return {a.r * s, a.g * s, a.b * s}; }
constexpr SDColor operator*(float s, const SDColor& a) { return {a.r * s, a.g * s, a.b * s}; }
/// Component-wise product (a filter colour applied to a light colour).
constexpr SDColor operator*(const SDColor& a, const SDColor& c) { return {a.r * c.r, a.g * c.g, a.b * c.b}; }
// Channels are compared exactly, with no tolerance, so two colours that differ only by float
// rounding compare unequal.
constexpr bool operator==(const SDColor& a, const SDColor& c) { return a.r == c.r && a.g == c.g && a.b == c.b; }
constexpr bool operator!=(const SDColor& a, const SDColor& c) { return !(a == c); }

// Adds an alpha channel, but only equality is defined for it, with no arithmetic. Its default is
// (0, 0, 0, 0), which equals BlackTransparent, not BlackOpaque.
class KVR_API SDAColor {
public:
    float r = 0.0f;
    float g = 0.0f;
    float b = 0.0f;
    float a = 0.0f;

    static const SDAColor White;             ///< (1, 1, 1, 1)
    static const SDAColor BlackOpaque;       ///< (0, 0, 0, 1)
    static const SDAColor Gray50;            ///< (0.5, 0.5, 0.5, 1)
    static const SDAColor Red;               ///< (1, 0, 0, 1)
    static const SDAColor Green;             ///< (0, 1, 0, 1)
    static const SDAColor Blue;              ///< (0, 0, 1, 1)
    static const SDAColor BlackTransparent;  ///< (0, 0, 0, 0)

    constexpr SDAColor() = default;
    constexpr SDAColor(float cr, float cg, float cb, float ca) : r(cr), g(cg), b(cb), a(ca) {}
};

// All four channels are compared exactly, alpha included, so BlackOpaque and BlackTransparent are
// unequal.
constexpr bool operator==(const SDAColor& p, const SDAColor& q)
{
    return p.r == q.r && p.g == q.g && p.b == q.b && p.a == q.a;
}
constexpr bool operator!=(const SDAColor& p, const SDAColor& q) { return !(p == q); }

// These checks fail the build if padding or an added member changes the layout that arrays of
// colours are read with.
static_assert(sizeof(SDColor) == 12, "SDColor is three packed floats");
static_assert(sizeof(SDAColor) == 16, "SDAColor is four packed floats");
