// The grid interpolation kernels: placement, trilinear, limited cubic, masked 16-bit
// colour and the two clipping helpers, first as free functions over plain arrays, then
// through the object's operations (which fields, which kernel, what is written).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/ChannelMask.h"
#include "core/Interpolation.h"
#include "core/SmokeDynamicsMem.h"

namespace KVR_UNITY_ID {

// Non-finite coordinates must place on an edge in every kernel; see the placement rows and the
// KernelCoordinates test.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The fourth value is strideX = ny * nz, so x varies slowest, the same layout the object uses.
GridDims Dims(int nx, int ny, int nz) { return GridDims{nx, ny, nz, int64_t{ny} * nz}; }

/// Distance to the next float above |v|: one unit in the last place.
float Ulp(float v)
{
    // The tolerances below are written in ulps of the largest value involved, so they scale with
    // the data.
    const float a = std::fabs(v);
    return std::nextafter(a, kInf) - a;
}

// The caller's generator fills the field, so a fixed seed gives the same field on every run.
std::vector<float> RandomField(const GridDims& d, std::mt19937& rng, float lo, float hi)
{
    std::uniform_real_distribution<float> value(lo, hi);
    std::vector<float> v(static_cast<size_t>(d.CellCount()));
    for (float& f : v) f = value(rng);
    return v;
}

// ---- Placement -------------------------------------------------------------------------

TEST(GridPlacement, EdgesClampAndSnapAndNonFiniteTakesAnEdge)
{
    // Each row is a grid coordinate, the base cell expected and the fraction toward the next cell.
    struct Row {
        float g;
        int i;
        float t;
    };
    // Cell centres sit at i + 0.5, so g = 0.75 places on cell 0 with t = 0.25. Below the first
    // centre t clamps to 0. The base cell never passes N - 2 = 8, and t reaches 1 from g = 9 = N -
    // 1 on, so 8.99 still gives i = 8 and t = 0.49. NaN and minus infinity take the low edge; plus
    // infinity and 1e30 take the high one.
    const int n = 10;
    const Row rows[] = {
        {0.5f, 0, 0.0f},    {0.2f, 0, 0.0f},   {-7.0f, 0, 0.0f},   {0.75f, 0, 0.25f}, {1.75f, 1, 0.25f},
        {8.49f, 7, 0.99f},  {8.99f, 8, 0.49f}, {9.0f, 8, 1.0f},    {9.7f, 8, 1.0f},   {25.0f, 8, 1.0f},
        {kNaN, 0, 0.0f},    {-kInf, 0, 0.0f},  {kInf, 8, 1.0f},    {1e30f, 8, 1.0f},  {-1e30f, 0, 0.0f},
    };
    for (const Row& r : rows) {
        const AxisPlacement p = PlaceOnAxis(r.g, n);
        EXPECT_EQ(p.i, r.i) << "g=" << r.g;
        EXPECT_NEAR(p.t, r.t, 2e-6f) << "g=" << r.g;
    }
}

// ---- Trilinear -------------------------------------------------------------------------

TEST(Trilinear, ReproducesLinearFunctionsBetweenTheOuterCentres)
{
    const GridDims d = Dims(9, 12, 10);
    std::mt19937 rng(11);
    // Dyadic coefficients keep the stored centre values exact, so any error is the kernel's.
    std::uniform_int_distribution<int> coefficient(-64, 64);
    // Eight random linear functions are each checked at 20000 random points.
    for (int set = 0; set < 8; ++set) {
        const float c0 = coefficient(rng) * 0.5f, cx = coefficient(rng) * 0.125f, cy = coefficient(rng) * 0.125f,
                    cz = coefficient(rng) * 0.125f;
        const auto f = [&](double x, double y, double z) { return c0 + cx * x + cy * y + cz * z; };
        std::vector<float> v(static_cast<size_t>(d.CellCount()));
        for (int i = 0; i < d.nx; ++i)
            for (int j = 0; j < d.ny; ++j)
                for (int k = 0; k < d.nz; ++k) v[d.Index(i, j, k)] = static_cast<float>(f(i + 0.5, j + 0.5, k + 0.5));
        // 0.5 <= g < N - 1 on every axis: below the snap at N - 1.
        std::uniform_real_distribution<float> gx(0.5f, d.nx - 1.0f), gy(0.5f, d.ny - 1.0f), gz(0.5f, d.nz - 1.0f);
        for (int n = 0; n < 20000; ++n) {
            float x = gx(rng), y = gy(rng), z = gz(rng);
            // A float uniform distribution can return its upper bound after rounding, so such
            // points are skipped rather than allowed past the snap.
            if (x >= d.nx - 1.0f || y >= d.ny - 1.0f || z >= d.nz - 1.0f) continue;
            const double exact = f(x, y, z);
            const float got = SampleTrilinear(v.data(), d, x, y, z);
            // A few units in the last place of the largest of the eight cells read.
            const GridPlacement p = PlaceInGrid(d, x, y, z);
            float largest = 0.0f;
            for (int a = 0; a < 2; ++a)
                for (int b = 0; b < 2; ++b)
                    for (int c = 0; c < 2; ++c)
                        largest = std::max(largest, std::fabs(v[d.Index(p.i + a, p.j + b, p.k + c)]));
            // The error is measured against the exact double value of the linear function.
            ASSERT_LE(std::fabs(got - exact), 4 * Ulp(largest)) << x << " " << y << " " << z;
        }
    }
}

// At a centre the fraction on every axis is 0, so exactly one cell has weight 1 and the value must
// match bit for bit.
TEST(Trilinear, CellCentresGiveTheCellValuesExactly)
{
    const GridDims d = Dims(8, 9, 11);
    std::mt19937 rng(5);
    const std::vector<float> v = RandomField(d, rng, -100.0f, 100.0f);
    for (int i = 0; i < d.nx; ++i)
        for (int j = 0; j < d.ny; ++j)
            for (int k = 0; k < d.nz; ++k)
                ASSERT_EQ(SampleTrilinear(v.data(), d, i + 0.5f, j + 0.5f, k + 0.5f), v[d.Index(i, j, k)])
                    << i << " " << j << " " << k;
}

// The field rises by exactly 1 per x cell, so the fraction shows up directly in the sampled value.
TEST(Trilinear, ClampBelowTheFirstCentreAndSnapAtNMinusOne)
{
    const GridDims d = Dims(8, 9, 10);
    std::vector<float> v(static_cast<size_t>(d.CellCount()));
    for (int i = 0; i < d.nx; ++i)
        for (int j = 0; j < d.ny; ++j)
            for (int k = 0; k < d.nz; ++k) v[d.Index(i, j, k)] = static_cast<float>(i) + 0.01f * j + 0.0001f * k;
    const float y = 3.5f, z = 4.5f;
    const float first = v[d.Index(0, 3, 4)], last = v[d.Index(7, 3, 4)];
    EXPECT_EQ(SampleTrilinear(v.data(), d, 0.5f, y, z), first);
    EXPECT_EQ(SampleTrilinear(v.data(), d, 0.1f, y, z), first);
    EXPECT_EQ(SampleTrilinear(v.data(), d, -3.0f, y, z), first);
    // From N - 1 on the value is that of cell N - 1 ...
    EXPECT_EQ(SampleTrilinear(v.data(), d, 7.0f, y, z), last);
    EXPECT_EQ(SampleTrilinear(v.data(), d, 7.9f, y, z), last);
    EXPECT_EQ(SampleTrilinear(v.data(), d, 100.0f, y, z), last);
    // ... while just below it the fraction is still under 0.5 (0.49 at N - 1.01).
    EXPECT_NEAR(SampleTrilinear(v.data(), d, 6.99f, y, z), v[d.Index(6, 3, 4)] + 0.49f, 1e-5f);
}

// ---- Limited cubic -----------------------------------------------------------------------

TEST(LimitedCubic, KnownValuesFlatSegmentsEndsAndLimits)
{
    // Each row is four samples, t and the exact result. The free function and the static member
    // must both give it, so they cannot drift apart.
    struct Row {
        float pm1, p0, p1, p2, t, expected;
        const char* what;
    };
    const Row rows[] = {
        {0, 0, 1, 1, 0.25f, 0.203125f, "Hermite, equal tangents"},
        {0, 0, 1, 1, 0.5f, 0.5f, "Hermite midpoint"},
        {1, 0, 1, 0, 0.25f, 0.15625f, "zero tangent takes the smoothstep branch"},
        {1, 0, 1, 0, 0.5f, 0.5f, "smoothstep midpoint"},
        {1, 0, 1, 2, 0.25f, 0.15625f, "one zero tangent is enough for the smoothstep branch"},
        {-1, 0, 1, 0, 0.25f, 0.15625f, "one zero tangent is enough for the smoothstep branch"},
        {5, 2, 2, -3, 0.7f, 2, "flat segment returns p0 whatever the neighbours"},
        {-1, 3, 3, 9, 0.3f, 3, "flat segment returns p0 whatever the neighbours"},
        {7, 1, 4, 2, 0.0f, 1, "t = 0 gives p0"},
        {0, 0, 1, 1, 1.0f, 1, "t = 1 gives p1 (Hermite)"},
        {1, 0, 1, 0, 1.0f, 1, "t = 1 gives p1 (smoothstep)"},
        {0, 1, 1.01f, 1.02f, 0.5f, 1.02f, "overshoot above the largest sample is limited"},
        {0, -1, -1.01f, -1.02f, 0.5f, -1.02f, "undershoot below the smallest sample is limited"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(LimitedCubic1D(r.pm1, r.p0, r.p1, r.p2, r.t), r.expected) << r.what;
        EXPECT_EQ(SmokeDynamicsMem::LimitedCubic(r.pm1, r.p0, r.p1, r.p2, r.t), r.expected) << r.what;
    }
}

// Over 200000 random sets of four samples and values of t, the result must lie within the samples'
// range.
TEST(LimitedCubic, NeverLeavesTheRangeOfItsFourSamples)
{
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> value(-50.0f, 50.0f), t(0.0f, 1.0f);
    std::uniform_int_distribution<int> pick(0, 3);
    for (int n = 0; n < 200000; ++n) {
        float p[4];
        for (float& s : p) s = value(rng);
        // A quarter of the sets copy p[1] into one slot, much as clamped edge taps repeat a cell.
        if (pick(rng) == 0) p[pick(rng)] = p[1];  // also repeated samples, as at an edge
        const float r = LimitedCubic1D(p[0], p[1], p[2], p[3], t(rng));
        ASSERT_GE(r, *std::min_element(p, p + 4));
        ASSERT_LE(r, *std::max_element(p, p + 4));
    }
}

/// The separable cubic written out with clamped indices everywhere, as the edges need.
float ReferenceCubic(const std::vector<float>& v, const GridDims& d, float x, float y, float z)
{
    // Taps i - 1 .. i + 2 are clamped into 0 .. n - 1, so the edge cells repeat instead of being
    // read out of bounds.
    const auto taps = [](float g, int n, int idx[4], float& t) {
        const AxisPlacement p = PlaceOnAxis(g, n);
        t = p.t;
        for (int m = 0; m < 4; ++m) idx[m] = std::clamp(p.i - 1 + m, 0, n - 1);
    };
    int ix[4], iy[4], iz[4];
    float tx, ty, tz;
    taps(x, d.nx, ix, tx);
    taps(y, d.ny, iy, ty);
    taps(z, d.nz, iz, tz);
    // The reduction runs along x first, then y, then z. That order must match SampleCubic, because
    // the results are compared exactly.
    float alongY[4];
    for (int c = 0; c < 4; ++c) {
        float alongX[4];
        for (int b = 0; b < 4; ++b) {
            float p[4];
            for (int a = 0; a < 4; ++a) p[a] = v[d.Index(ix[a], iy[b], iz[c])];
            alongX[b] = LimitedCubic1D(p[0], p[1], p[2], p[3], tx);
        }
        alongY[c] = LimitedCubic1D(alongX[0], alongX[1], alongX[2], alongX[3], ty);
    }
    return LimitedCubic1D(alongY[0], alongY[1], alongY[2], alongY[3], tz);
}

// The grid range is widened by a cell on each side so that every clamped edge case is sampled.
TEST(Cubic, StaysInItsSamplesRangeAndRepeatsEdgeCells)
{
    const GridDims d = Dims(8, 10, 9);
    std::mt19937 rng(17);
    const std::vector<float> v = RandomField(d, rng, -10.0f, 10.0f);
    // Points across the whole grid and a little beyond, so that every edge case is hit.
    std::uniform_real_distribution<float> gx(-1.0f, d.nx + 1.0f), gy(-1.0f, d.ny + 1.0f), gz(-1.0f, d.nz + 1.0f);
    for (int n = 0; n < 50000; ++n) {
        const float x = gx(rng), y = gy(rng), z = gz(rng);
        const float got = SampleCubic(v.data(), d, x, y, z);
        // The fixed-offset interior path gives what the clamped indices give.
        ASSERT_EQ(got, ReferenceCubic(v, d, x, y, z)) << x << " " << y << " " << z;
        float lo = kInf, hi = -kInf;
        const AxisPlacement px = PlaceOnAxis(x, d.nx), py = PlaceOnAxis(y, d.ny), pz = PlaceOnAxis(z, d.nz);
        // The bounds are taken over the same clamped 4 x 4 x 4 block the kernel reads.
        for (int a = -1; a <= 2; ++a)
            for (int b = -1; b <= 2; ++b)
                for (int c = -1; c <= 2; ++c) {
                    const float s = v[d.Index(std::clamp(px.i + a, 0, d.nx - 1), std::clamp(py.i + b, 0, d.ny - 1),
                                              std::clamp(pz.i + c, 0, d.nz - 1))];
                    lo = std::min(lo, s);
                    hi = std::max(hi, s);
                }
        ASSERT_GE(got, lo);
        ASSERT_LE(got, hi);
    }
}

// A limited cubic reproduces a linear function only where all four taps on every axis are real
// cells.
TEST(Cubic, ReproducesLinearFunctionsAwayFromTheEdges)
{
    const GridDims d = Dims(10, 9, 12);
    std::vector<float> v(static_cast<size_t>(d.CellCount()));
    const auto f = [](double x, double y, double z) { return 2.0 + 0.75 * x - 1.25 * y + 0.5 * z; };
    for (int i = 0; i < d.nx; ++i)
        for (int j = 0; j < d.ny; ++j)
            for (int k = 0; k < d.nz; ++k) v[d.Index(i, j, k)] = static_cast<float>(f(i + 0.5, j + 0.5, k + 0.5));
    std::mt19937 rng(23);
    // Base cell i with i - 1 and i + 2 inside: 1.5 <= g < N - 1.5.
    std::uniform_real_distribution<float> gx(1.5f, d.nx - 1.5f), gy(1.5f, d.ny - 1.5f), gz(1.5f, d.nz - 1.5f);
    for (int n = 0; n < 20000; ++n) {
        const float x = gx(rng), y = gy(rng), z = gz(rng);
        const float got = SampleCubic(v.data(), d, x, y, z);
        // The field's magnitude stays below 20, so 8 ulps of 20 bound the rounding error.
        ASSERT_NEAR(got, f(x, y, z), 8 * Ulp(20.0f)) << x << " " << y << " " << z;
    }
}

// ---- Masked 16-bit ----------------------------------------------------------------------

struct MaskedGrid {
    // The values span the full 16-bit range, and the mask marks each cell 1 (weighted) or 0.
    GridDims d = Dims(8, 9, 10);
    std::vector<uint16_t> values, mask;

    // weightedPercent is the chance, in percent, that a cell's mask is 1; 0 gives no weights and
    // 100 gives all.
    explicit MaskedGrid(std::mt19937& rng, int weightedPercent)
    {
        std::uniform_int_distribution<int> value(0, 65535), percent(0, 99);
        values.resize(static_cast<size_t>(d.CellCount()));
        mask.resize(values.size());
        for (size_t c = 0; c < values.size(); ++c) {
            values[c] = static_cast<uint16_t>(value(rng));
            mask[c] = percent(rng) < weightedPercent ? 1 : 0;
        }
    }
    /// The eight cells the kernel reads.
    std::vector<int64_t> Block(float x, float y, float z) const
    {
        const GridPlacement p = PlaceInGrid(d, x, y, z);
        std::vector<int64_t> cells;
        for (int a = 0; a < 2; ++a)
            for (int b = 0; b < 2; ++b)
                for (int c = 0; c < 2; ++c) cells.push_back(d.Index(p.i + a, p.j + b, p.k + c));
        return cells;
    }
};

// Cells with mask 0 must not affect the result, so scrambling only those cells must leave it
// unchanged.
TEST(MaskedU16, IgnoresMaskedOutCells)
{
    std::mt19937 rng(29);
    MaskedGrid g(rng, 50);
    std::uniform_real_distribution<float> gx(-1.0f, 9.0f), gy(-1.0f, 10.0f), gz(-1.0f, 11.0f);
    std::uniform_int_distribution<int> value(0, 65535);
    int checked = 0;
    for (int n = 0; n < 20000; ++n) {
        const float x = gx(rng), y = gy(rng), z = gz(rng);
        const std::vector<int64_t> block = g.Block(x, y, z);
        const bool anyWeighted = std::any_of(block.begin(), block.end(), [&](int64_t c) { return g.mask[c] != 0; });
        if (!anyWeighted) continue;  // the all-unweighted block has a row of its own
        const float before = SampleMaskedU16(g.values.data(), g.mask.data(), g.d, x, y, z);
        std::vector<uint16_t> scrambled = g.values;
        // Only the unweighted cells of the eight the kernel reads are changed.
        for (int64_t c : block)
            if (g.mask[c] == 0) scrambled[c] = static_cast<uint16_t>(value(rng));
        ASSERT_EQ(SampleMaskedU16(scrambled.data(), g.mask.data(), g.d, x, y, z), before);
        // And the result lies within the weighted cells' values (times the gain).
        float lo = kInf, hi = -kInf;
        for (int64_t c : block)
            if (g.mask[c] != 0) {
                lo = std::min<float>(lo, g.values[c]);
                hi = std::max<float>(hi, g.values[c]);
            }
        // The gain scales the range of the weighted values, and the upper bound is also clipped at
        // 65535.
        ASSERT_GE(before, lo * kMaskedColorGain * (1 - 1e-6f));
        ASSERT_LE(before, std::min(hi * kMaskedColorGain * (1 + 1e-6f), 65535.0f));
        ++checked;
    }
    // With half the cells weighted, most blocks have at least one weight, so more than half of the
    // draws are checked.
    EXPECT_GT(checked, 10000);
}

// With every cell weighted, the result must equal trilinear over the same values times
// kMaskedColorGain, clipped at 65535, bit for bit.
TEST(MaskedU16, FullMaskIsTrilinearWithTheGain)
{
    std::mt19937 rng(31);
    MaskedGrid g(rng, 100);
    std::vector<float> asFloat(g.values.begin(), g.values.end());
    std::uniform_real_distribution<float> gx(0.0f, 8.0f), gy(0.0f, 9.0f), gz(0.0f, 10.0f);
    for (int n = 0; n < 5000; ++n) {
        const float x = gx(rng), y = gy(rng), z = gz(rng);
        const float expected = std::min(SampleTrilinear(asFloat.data(), g.d, x, y, z) * kMaskedColorGain, 65535.0f);
        ASSERT_EQ(SampleMaskedU16(g.values.data(), g.mask.data(), g.d, x, y, z), expected);
    }
}

TEST(MaskedU16, SingleWeightedCellNoWeightAndFullScale)
{
    std::mt19937 rng(37);
    MaskedGrid g(rng, 0);
    // x = 3.3 lies past the centre 2.5 of cell 2, so the base is 2 with t = 0.8; y and z work the
    // same way.
    const float x = 3.3f, y = 4.6f, z = 5.8f;  // base cell (2, 4, 5)
    const std::vector<int64_t> block = g.Block(x, y, z);
    // Without any weight: the upper corner (i+1, j+1, k+1), boosted.
    EXPECT_FLOAT_EQ(SampleMaskedU16(g.values.data(), g.mask.data(), g.d, x, y, z),
                    std::min(g.values[g.d.Index(3, 5, 6)] * kMaskedColorGain, 65535.0f));
    // Each corner alone: that corner's value, boosted and limited.
    for (int64_t c : block) {
        // Only one corner is weighted in each pass, so the result must be that corner alone.
        std::fill(g.mask.begin(), g.mask.end(), 0);
        g.mask[c] = 1;
        g.values[c] = 30000;
        EXPECT_FLOAT_EQ(SampleMaskedU16(g.values.data(), g.mask.data(), g.d, x, y, z), 30000 * kMaskedColorGain);
        // 65535 times the gain goes past full scale and is clipped to 65535.
        g.values[c] = 65535;
        EXPECT_EQ(SampleMaskedU16(g.values.data(), g.mask.data(), g.d, x, y, z), 65535.0f);
    }
    // Full scale everywhere stays full scale whatever the mask.
    std::fill(g.values.begin(), g.values.end(), 65535);
    // The two passes leave every third cell weighted and the rest mostly unweighted, so both kinds
    // of block are covered.
    for (int weighted : {0, 1})
        for (size_t c = 0; c < g.mask.size(); c += 3) g.mask[c] = static_cast<uint16_t>(weighted);
    // One array serves all three channels, so each channel must come out at full scale.
    const uint16_t* rgb[3] = {g.values.data(), g.values.data(), g.values.data()};
    float out[3];
    SampleMaskedRGB(rgb[0], rgb[1], rgb[2], g.mask.data(), g.d, x, y, z, out);
    for (float c : out) EXPECT_EQ(c, 65535.0f);
}

// ---- Non-finite and huge coordinates ------------------------------------------------------

TEST(KernelCoordinates, NonFiniteAndHugeTakeAnEdgeAndNeverIndexOutside)
{
    const GridDims d = Dims(8, 9, 10);
    std::mt19937 rng(41);
    const std::vector<float> v = RandomField(d, rng, -5.0f, 5.0f);
    MaskedGrid masked(rng, 60);
    // The lambdas capture nothing, so they convert to plain function pointers and one loop can
    // drive all three kernels.
    struct Kernel {
        const char* name;
        float (*sample)(const std::vector<float>&, const MaskedGrid&, float, float, float);
    };
    const Kernel kernels[] = {
        {"trilinear", [](const std::vector<float>& f, const MaskedGrid& m, float x, float y, float z) {
             return SampleTrilinear(f.data(), m.d, x, y, z);
         }},
        {"cubic", [](const std::vector<float>& f, const MaskedGrid& m, float x, float y, float z) {
             return SampleCubic(f.data(), m.d, x, y, z);
         }},
        {"masked", [](const std::vector<float>&, const MaskedGrid& m, float x, float y, float z) {
             return SampleMaskedU16(m.values.data(), m.mask.data(), m.d, x, y, z);
         }},
    };
    struct Coordinate {
        float bad;
        bool high;  // which edge it must land on
    };
    // NaN and the negative values must take the low edge; +inf and 1e30 the high one.
    const Coordinate coordinates[] = {{kNaN, false}, {-kInf, false}, {kInf, true}, {1e30f, true}, {-1e30f, false}};
    const float inside[3] = {3.3f, 4.7f, 6.1f};
    const int n[3] = {d.nx, d.ny, d.nz};
    for (const Kernel& k : kernels)
        for (const Coordinate& c : coordinates) {
            for (int axis = 0; axis < 3; ++axis) {
                float bad[3] = {inside[0], inside[1], inside[2]};
                float edge[3] = {inside[0], inside[1], inside[2]};
                bad[axis] = c.bad;
                // The low edge is the first centre 0.5, and the high edge is N - 1, where the
                // placement snaps to t = 1.
                edge[axis] = c.high ? n[axis] - 1.0f : 0.5f;
                EXPECT_EQ(k.sample(v, masked, bad[0], bad[1], bad[2]), k.sample(v, masked, edge[0], edge[1], edge[2]))
                    << k.name << " axis " << axis << " coordinate " << c.bad;
            }
            // All three axes bad at once must give the matching corner of the grid.
            const float e = c.high ? 1.0f : 0.0f;
            EXPECT_EQ(k.sample(v, masked, c.bad, c.bad, c.bad),
                      k.sample(v, masked, c.high ? d.nx - e : 0.5f, c.high ? d.ny - e : 0.5f, c.high ? d.nz - e : 0.5f))
                << k.name << " all axes " << c.bad;
        }
}

// ---- Clipping helpers -------------------------------------------------------------------

TEST(ClipSegmentToGrid, StopsJustShortOfTheFirstFaceCrossed)
{
    // x runs from 2 to 10 and leaves through the face at 8 after 6 of 8 units, so fraction is
    // 0.75. The end is pulled back to 0.7499 of the segment, x = 7.9992, which is inside the grid.
    const GridDims d = Dims(8, 10, 12);
    // Leaves through the upper x face at three quarters of its length.
    float x = 10.0f, y = 5.0f, z = 6.0f, fraction = -1.0f;
    ClipSegmentToGrid(d, 2.0f, 5.0f, 6.0f, &x, &y, &z, &fraction);
    EXPECT_FLOAT_EQ(fraction, 0.75f);
    EXPECT_FLOAT_EQ(x, 2.0f + 0.7499f * 8.0f);
    EXPECT_EQ(y, 5.0f);
    EXPECT_EQ(z, 6.0f);

    // Any segment from inside to outside ends inside the grid, on the segment.
    std::mt19937 rng(43);
    // The starts are scaled per axis so that they stay inside the 8 x 10 x 12 grid.
    std::uniform_real_distribution<float> start(0.5f, 7.5f), step(-20.0f, 20.0f);
    int clipped = 0;
    for (int n = 0; n < 20000; ++n) {
        const float s[3] = {start(rng), start(rng) * 1.25f, start(rng) * 1.5f};
        float e[3] = {s[0] + step(rng), s[1] + step(rng), s[2] + step(rng)};
        const bool outside = e[0] < 0 || e[0] >= d.nx || e[1] < 0 || e[1] >= d.ny || e[2] < 0 || e[2] >= d.nz;
        // Ends inside the grid are not clipped, so only segments that leave are checked.
        if (!outside) continue;
        const float original[3] = {e[0], e[1], e[2]};
        ClipSegmentToGrid(d, s[0], s[1], s[2], &e[0], &e[1], &e[2], &fraction);
        ASSERT_GT(fraction, 0.0f);
        ASSERT_LT(fraction, 1.0f);
        const int n3[3] = {d.nx, d.ny, d.nz};
        for (int a = 0; a < 3; ++a) {
            ASSERT_GE(e[a], 0.0f);
            ASSERT_LT(e[a], static_cast<float>(n3[a]));
            // The end must lie on the segment, 0.0001 of its length short of the crossing.
            ASSERT_NEAR(e[a], s[a] + (original[a] - s[a]) * (fraction - 0.0001f), 1e-4f);
        }
        ++clipped;
    }
    // This guards against the random draws producing too few clipped segments to mean anything.
    EXPECT_GT(clipped, 5000);
}

TEST(ClipStepToCell, StepsBackAcrossTheEntryFace)
{
    // e is a ten-thousandth of a voxel; it enlarges the denominator of the step-back fraction.
    const float voxelSize = 0.5f, e = voxelSize * 0.0001f;
    // Along +x only; the end lies 0.3 cells into its cell, y and z off the cell faces.
    {
        // The end x = 5.3 is 0.3 past the face at 5.0 = 10 * 0.5. The move back is (0.3 / 2.80005
        // + 0.01) * 2.8, about 0.328, which gives about 4.972.
        const float x0 = 2.5f, dx = 2.8f;
        float x = x0 + dx, y = 4.25f, z = 1.75f;  // end x = 5.3
        ClipStepToCell(voxelSize, x0, 4.25f, 1.75f, &x, &y, &z);
        const float r = 5.3f - 5.0f;
        EXPECT_NEAR(x, 5.3f - (r / (dx + e) + 0.01f) * dx, 1e-5f);
        EXPECT_LT(x, 5.0f);  // back in the cell it came from
        EXPECT_EQ(y, 4.25f);
        EXPECT_EQ(z, 1.75f);
    }
    // An axis without motion lying exactly on a cell face has a step of 0: the end
    // moves back by 0.01 of the segment only.
    {
        float x = 6.4f, y = 3.0f, z = 2.6f;
        ClipStepToCell(voxelSize, 4.0f, 3.0f, 1.0f, &x, &y, &z);
        EXPECT_NEAR(x, 6.4f - 0.01f * 2.4f, 1e-6f);
        EXPECT_EQ(y, 3.0f);
        EXPECT_NEAR(z, 2.6f - 0.01f * 1.6f, 1e-6f);
    }
    // Moving towards -y: the entry face is the cell's upper y face.
    {
        float x = 1.5f, y = 2.2f, z = 3.5f;
        // The segment runs from y = 5.0 down to 2.2, so y moves back up, here past 3.0.
        ClipStepToCell(voxelSize, 1.5f, 5.0f, 3.5f, &x, &y, &z);
        EXPECT_GT(y, 3.0f);
        EXPECT_NEAR(y, 2.2f + (0.8f / (2.8f + e) + 0.01f) * 2.8f, 1e-5f);
    }
}

// ---- The object's operations ------------------------------------------------------------

/// An object with a small grid whose fields are the test's own arrays.
class InterpolationOps : public ::testing::Test {
protected:
    // Only the grid sizes, the strides and the working mask are set on the object; geometry is not
    // set through SetGeometry.
    SmokeDynamicsMem o;
    GridDims d = Dims(8, 9, 10);
    std::mt19937 rng{47};
    // Storage for the field arrays the test attaches to the object; each inner vector's buffer is
    // what fieldData points at.
    std::vector<std::vector<float>> floatStore;
    std::vector<std::vector<uint16_t>> u16Store;
    std::vector<uint16_t> mask;

    // About two thirds of the mask cells are 1, because two of the three values of bit map to 1.
    void SetUp() override
    {
        o.gridCells[0].N = d.nx;
        o.gridCells[1].N = d.ny;
        o.gridCells[2].N = d.nz;
        o.strideX = d.strideX;
        o.cellCount = d.CellCount();
        floatStore.reserve(kFieldCount);
        u16Store.reserve(kFieldCount);
        std::uniform_int_distribution<int> bit(0, 2);
        mask.resize(static_cast<size_t>(d.CellCount()));
        for (uint16_t& m : mask) m = bit(rng) != 0 ? 1 : 0;
        o.workMaskU16 = mask.data();
    }
    // The pointers are cleared after each test so that nothing in the object still points at
    // arrays about to be freed.
    void TearDown() override
    {
        // The arrays belong to the test, not to the object.
        for (void*& p : o.fieldData) p = nullptr;
        o.workMaskU16 = nullptr;
    }
    // The field is marked ALLOC_ALIAS, and the returned pointer lets the test compute what the
    // object should produce.
    const float* AttachFloat(FieldId id)
    {
        floatStore.push_back(RandomField(d, rng, -3.0f, 3.0f));
        o.fieldData[id] = floatStore.back().data();
        o.allocMethod[id] = ALLOC_ALIAS;
        return floatStore.back().data();
    }
    const uint16_t* AttachU16(FieldId id)
    {
        std::uniform_int_distribution<int> value(0, 65535);
        u16Store.emplace_back(static_cast<size_t>(d.CellCount()));
        for (uint16_t& v : u16Store.back()) v = static_cast<uint16_t>(value(rng));
        o.fieldData[id] = u16Store.back().data();
        o.allocMethod[id] = ALLOC_ALIAS;
        return u16Store.back().data();
    }
};

// No interpolated value is expected to equal this sentinel, so a match means the output was not
// written.
constexpr float kUntouched = -12345.0f;

// All 32 combinations of the five channel bits are tried with both kernels. Outputs 0..3 are fuel,
// oxygen, temperature and smoke. An inactive channel must leave its output at the sentinel, and an
// active one must match the chosen kernel bit for bit.
TEST_F(InterpolationOps, InterpolateFieldsWritesExactlyTheActiveChannels)
{
    const float* fuel = AttachFloat(FIELD_FUEL);
    const float* oxygen = AttachFloat(FIELD_OXYGEN);
    const float* temperature = AttachFloat(FIELD_TEMPERATURE);
    const float* smoke = AttachFloat(FIELD_SMOKE);
    const uint16_t* red = AttachU16(FIELD_COLOR_R);
    const uint16_t* green = AttachU16(FIELD_COLOR_G);
    const uint16_t* blue = AttachU16(FIELD_COLOR_B);
    const float x = 2.3f, y = 7.7f, z = 0.9f;

    const ChannelMask bits[] = {CHANNEL_FIRE, CHANNEL_OXY, CHANNEL_TEMP, CHANNEL_SMOKE, CHANNEL_COL};
    for (int cubic : {0, 1})
        for (uint32_t active = 0; active < 32; ++active) {
            ChannelMask channels = 0;
            for (int b = 0; b < 5; ++b)
                if (active & (1u << b)) channels |= bits[b];
            o.activeChannels = channels;
            o.cubicInterpolation = cubic;
            float out[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
            SDPoint3 color{kUntouched, kUntouched, kUntouched};
            o.InterpolateFields(&out[0], &out[1], &out[2], &out[3], &color, x, y, z);

            const float* arrays[4] = {fuel, oxygen, temperature, smoke};
            for (int s = 0; s < 4; ++s) {
                const float expected = !(channels & bits[s]) ? kUntouched
                                       : cubic           ? SampleCubic(arrays[s], d, x, y, z)
                                                         : SampleTrilinear(arrays[s], d, x, y, z);
                EXPECT_EQ(out[s], expected) << "channels " << channels << " cubic " << cubic << " output " << s;
            }
            float rgb[3] = {kUntouched, kUntouched, kUntouched};
            // Colour uses the masked kernel with the object's workMaskU16 whatever
            // cubicInterpolation says, and stays at the sentinel when CHANNEL_COL is off.
            if (channels & CHANNEL_COL) SampleMaskedRGB(red, green, blue, mask.data(), d, x, y, z, rgb);
            EXPECT_EQ(color, (SDPoint3{rgb[0], rgb[1], rgb[2]})) << "colour is masked and never cubic";
        }
}

// Every channel is active but only smoke has storage. Fuel stays untouched, oxygen and temperature
// take null outputs without fault, and colour is skipped because no colour fields exist.
TEST_F(InterpolationOps, InterpolateFieldsSkipsAnActiveChannelWithoutStorage)
{
    AttachFloat(FIELD_SMOKE);
    o.activeChannels = CHANNEL_ALL;
    float fuel = kUntouched, smoke = kUntouched;
    SDPoint3 color{kUntouched, 0, 0};
    o.InterpolateFields(&fuel, nullptr, nullptr, &smoke, &color, 3, 3, 3);
    EXPECT_EQ(fuel, kUntouched);
    EXPECT_NE(smoke, kUntouched);
    EXPECT_EQ(color.x, kUntouched);
}

// InterpolateColor reads the arrays passed to it, but only once all three colour fields are
// attached. Because each array is uniform, the mask has no effect and the result is the constant
// times the gain.
TEST_F(InterpolationOps, ColourOperationsUseTheGivenArraysOnlyWhenTheObjectHasColour)
{
    std::vector<uint16_t> r(static_cast<size_t>(d.CellCount()), 1000), g(r.size(), 2000), b(r.size(), 3000);
    SDPoint3 out{kUntouched, kUntouched, kUntouched};
    o.InterpolateColor(&out, r.data(), g.data(), b.data(), 3.2f, 4.4f, 5.6f);
    EXPECT_EQ(out, (SDPoint3{kUntouched, kUntouched, kUntouched})) << "no colour fields: untouched";

    AttachU16(FIELD_COLOR_R);
    AttachU16(FIELD_COLOR_G);
    o.InterpolateColor(&out, r.data(), g.data(), b.data(), 3.2f, 4.4f, 5.6f);
    EXPECT_EQ(out.x, kUntouched) << "one colour field missing: untouched";

    AttachU16(FIELD_COLOR_B);
    o.InterpolateColor(&out, r.data(), g.data(), b.data(), 3.2f, 4.4f, 5.6f);
    EXPECT_FLOAT_EQ(out.x, 1000 * kMaskedColorGain);
    EXPECT_FLOAT_EQ(out.y, 2000 * kMaskedColorGain);
    EXPECT_FLOAT_EQ(out.z, 3000 * kMaskedColorGain);

    float single = kUntouched;
    // A null array leaves the output untouched.
    o.InterpolateU16(&single, nullptr, 1, 2, 3);
    EXPECT_EQ(single, kUntouched);
    o.InterpolateU16(&single, g.data(), 1, 2, 3);
    EXPECT_FLOAT_EQ(single, 2000 * kMaskedColorGain);
    o.InterpolateU16(&single, r.data(), 4.1f, 2.2f, 7.3f);
    EXPECT_EQ(single, SampleMaskedU16(r.data(), mask.data(), d, 4.1f, 2.2f, 7.3f));
}

// InterpolateArray and SampleVelocity use cubic only when both cubicInterpolation and the caller's
// allow flag are set. The texture samplers take no flag and follow cubicInterpolation alone. Only
// the y output of each texture sampler is compared.
TEST_F(InterpolationOps, CubicOnlyWhereTheSettingAndTheCallerAllowIt)
{
    const float* values = AttachFloat(FIELD_WORK3);
    const float* vx = AttachFloat(FIELD_VELOCITY_X);
    const float* vy = AttachFloat(FIELD_VELOCITY_Y);
    const float* vz = AttachFloat(FIELD_VELOCITY_Z);
    const float* t1 = AttachFloat(FIELD_TEXTURE_Y);
    AttachFloat(FIELD_TEXTURE_X);
    AttachFloat(FIELD_TEXTURE_Z);
    AttachFloat(FIELD_TEXTURE_BX);
    const float* t2 = AttachFloat(FIELD_TEXTURE_BY);
    AttachFloat(FIELD_TEXTURE_BZ);
    const float x = 1.3f, y = 6.2f, z = 8.4f;
    for (int setting : {0, 1})
        for (bool allow : {false, true}) {
            o.cubicInterpolation = setting;
            const bool cubic = setting != 0 && allow;
            const auto expect = [&](const float* v, bool c) {
                return c ? SampleCubic(v, d, x, y, z) : SampleTrilinear(v, d, x, y, z);
            };
            float out = kUntouched;
            o.InterpolateArray(&out, values, x, y, z, allow);
            EXPECT_EQ(out, expect(values, cubic)) << setting << allow;
            float a, b, c;
            o.SampleVelocity(&a, &b, &c, x, y, z, allow);
            EXPECT_EQ(a, expect(vx, cubic));
            EXPECT_EQ(b, expect(vy, cubic));
            EXPECT_EQ(c, expect(vz, cubic));
            o.SampleTexture(&a, &b, &c, x, y, z);
            EXPECT_EQ(b, expect(t1, setting != 0)) << "texture set 1 follows the setting alone";
            o.SampleTextureB(&a, &b, &c, x, y, z);
            EXPECT_EQ(b, expect(t2, setting != 0)) << "texture set 2 follows the setting alone";
        }
    // A null array must leave the output at the sentinel even when cubic is allowed.
    float out = kUntouched;
    o.InterpolateArray(&out, nullptr, x, y, z, true);
    EXPECT_EQ(out, kUntouched);
}

// The object versions must match the free functions when given its grid (Nx = 8, from the fixture)
// and its voxelSize.
TEST_F(InterpolationOps, ObjectClipHelpersUseItsGridAndVoxelSize)
{
    float x = 10.0f, y = 5.0f, z = 6.0f, fraction = 0.0f;
    o.ClipSegmentToGrid(2.0f, 5.0f, 6.0f, &x, &y, &z, &fraction);
    EXPECT_FLOAT_EQ(fraction, 0.75f);  // Nx = 8
    o.voxelSize = 0.5f;
    float a = 5.3f, b = 4.25f, c = 1.75f, a2 = a, b2 = b, c2 = c;
    o.ClipStepToCell(2.5f, 4.25f, 1.75f, &a, &b, &c);
    ClipStepToCell(0.5f, 2.5f, 4.25f, 1.75f, &a2, &b2, &c2);
    EXPECT_EQ(a, a2);
}

// With NaN, the infinities and ±1e30 as coordinates, both kernels must still give finite smoke,
// colour and velocity. Unused outputs are passed as null.
TEST_F(InterpolationOps, NonFiniteCoordinatesThroughTheOperations)
{
    AttachFloat(FIELD_SMOKE);
    AttachFloat(FIELD_VELOCITY_X);
    AttachFloat(FIELD_VELOCITY_Y);
    AttachFloat(FIELD_VELOCITY_Z);
    AttachU16(FIELD_COLOR_R);
    AttachU16(FIELD_COLOR_G);
    AttachU16(FIELD_COLOR_B);
    o.activeChannels = CHANNEL_ALL;
    for (int cubic : {0, 1}) {
        o.cubicInterpolation = cubic;
        for (float bad : {kNaN, kInf, -kInf, 1e30f, -1e30f}) {
            float smoke = kUntouched, vx, vy, vz;
            SDPoint3 color;
            o.InterpolateFields(nullptr, nullptr, nullptr, &smoke, &color, bad, 2.0f, bad);
            EXPECT_TRUE(std::isfinite(smoke)) << bad;
            EXPECT_TRUE(std::isfinite(color.x)) << bad;
            o.SampleVelocity(&vx, &vy, &vz, 3.0f, bad, bad, true);
            EXPECT_TRUE(std::isfinite(vx) && std::isfinite(vy) && std::isfinite(vz)) << bad;
        }
    }
}

}  // namespace KVR_UNITY_ID
