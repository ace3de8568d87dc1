// The wavelet filters: what the clamped forms read and write at odd and tiny counts,
// the analysis gain of the coefficient table, and the grid drivers against the
// one-line filters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#include "core/SmokeDynamicsMem.h"
#include "simulation/WaveletNoise.h"
#include "solvers/SolverFixture.h"

namespace KVR_UNITY_ID {

// Each output starts out as this value. An element still equal to it after a call was never
// written.
constexpr float kSentinel = -777.0f;
// Poison for inputs that must never be read. Any NaN that reaches an output makes the float
// comparisons fail.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(WaveletFilter, ClampedCountNineWritesFourAndRefinementReadsOnlyThem)
{
    SmokeDynamicsMem o;
    std::vector<float> in = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::vector<float> out(9, kSentinel);
    // A count of 9 with stride 1 gives 9/2 = 4 coarse outputs, in integer division.
    WaveletDownsampleClamped(o, in.data(), out.data(), 9, 1);
    for (int i = 0; i < 4; ++i) {
        double expect = 0.0;
        // Output i is a 32-tap sum, with k running from 2i-16 to 2i+15 and the coefficient index
        // k-2i+16 running from 0 to 31. The input index is clamped to [0, 8]. For i = 0, every k
        // below 0 reads in[0] and every k above 8 reads in[8].
        for (int k = 2 * i - 16; k <= 2 * i + 15; ++k)
            expect += double(o.noiseDownCoeffs[k - 2 * i + 16]) * in[std::clamp(k, 0, 8)];
        EXPECT_NEAR(out[i], expect, 1e-5) << i;
    }
    // Elements 4 to 8 must keep the sentinel, because the filter writes only the first n/2
    // outputs.
    for (int i = 4; i < 9; ++i) EXPECT_EQ(out[i], kSentinel) << i;

    // Elements 4 to 8 of the refinement's input are poison: none may reach the output.
    std::vector<float> coarse = {1, 2, 3, 4, kNaN, kNaN, kNaN, kNaN, kNaN};
    std::vector<float> fine(9, kSentinel);
    WaveletUpsampleClamped(o, coarse.data(), fine.data(), 9, 1);
    // fine[2j] = 0.75 c[j] + 0.25 c[j+1] and fine[2j+1] = 0.25 c[j] + 0.75 c[j+1], with j clamped
    // to the last of the 4 coarse values. Elements 6 to 8 therefore read only c[3] = 4.
    const float expect[9] = {0.75f * 1 + 0.25f * 2, 0.25f * 1 + 0.75f * 2, 0.75f * 2 + 0.25f * 3,
                             0.25f * 2 + 0.75f * 3, 0.75f * 3 + 0.25f * 4, 0.25f * 3 + 0.75f * 4,
                             4.0f,                  4.0f,                  4.0f};
    for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(fine[i], expect[i]) << i;
}

TEST(WaveletFilter, ConstantLineKeepsTheCoefficientSumPerAnalysisPass)
{
    SmokeDynamicsMem o;
    // The 32 coefficients are expected to sum to 0.999999, not to exactly 1.
    const float sum = std::accumulate(o.noiseDownCoeffs, o.noiseDownCoeffs + 32, 0.0f);
    EXPECT_NEAR(sum, 0.999999f, 1e-7f);
    const float c = 3.0f;
    // A stride other than 1 as the drivers use it.
    for (int n : {2, 9, 40, 128}) {
        SCOPED_TRACE(n);
        std::vector<float> in(size_t(n) * 3, c), half(size_t(n) * 3, kSentinel), back(size_t(n) * 3, kSentinel);
        WaveletDownsampleClamped(o, in.data(), half.data(), n, 3);
        // Clamping reads c at every tap, so each output is c times the coefficient sum.
        for (int i = 0; i < n / 2; ++i) EXPECT_NEAR(half[size_t(i) * 3] / c, 0.999999, 1e-6) << i;
        WaveletUpsampleClamped(o, half.data(), back.data(), n, 3);
        // The refinement weights sum to 1 (0.75 + 0.25), so a constant coarse line comes back as
        // half[0] everywhere. This holds even for n = 2, which has one coarse value.
        for (int i = 0; i < n; ++i) EXPECT_FLOAT_EQ(back[size_t(i) * 3], half[0]) << i;
    }
    std::vector<float> line(128, c), coarse(128, kSentinel), fine(128, kSentinel);
    WaveletDownsamplePeriodic(o, line.data(), coarse.data(), 128);
    for (int j = 0; j < 64; ++j) EXPECT_NEAR(coarse[j] / c, 0.999999, 1e-6) << j;
    // The periodic analysis of 128 elements writes only the first 64.
    for (int j = 64; j < 128; ++j) EXPECT_EQ(coarse[j], kSentinel) << j;
    WaveletUpsamplePeriodic(o, coarse.data(), fine.data(), 128);
    for (int i = 0; i < 128; ++i) EXPECT_FLOAT_EQ(fine[i], coarse[0]) << i;
}

TEST(WaveletFilter, ClampedCountsBelowTwoDoNothing)
{
    SmokeDynamicsMem o;
    for (int n : {0, 1}) {
        // Exactly n readable elements (none for 0), so a read at index -1 or 1 is caught.
        std::vector<float> in(size_t(n), 5.0f);
        std::vector<float> out(1, kSentinel);
        // For n = 0 the input is null, so the filter must not dereference it.
        WaveletDownsampleClamped(o, n ? in.data() : nullptr, out.data(), n, 1);
        EXPECT_EQ(out[0], kSentinel) << n;
        WaveletUpsampleClamped(o, n ? in.data() : nullptr, out.data(), n, 1);
        EXPECT_EQ(out[0], kSentinel) << n;
    }
}

/// The one-line filter over every line of one axis of a grid.
using LineFilter = void (*)(const SmokeDynamicsMem&, const float*, float*, int, int64_t);
using Driver = void (*)(SmokeDynamicsMem&, int, int, float*, const float*);

TEST(WaveletFilter, DriversEqualTheLineFilterOnEveryLineForAnySplit)
{
    SmokeDynamicsMem o;
    // A 9 by 8 by 11 grid. The three axes have different lengths, so mixing up an axis with its
    // length or stride shows.
    const solvertest::Grid g = solvertest::LayOutBox(o, 9, 8, 11, 1.0f, {});
    const int64_t cells = o.cellCount;
    std::vector<float> in(static_cast<size_t>(cells), 0.0f);
    // Built from a sine plus a ramp of period 13, so no two lines hold the same values.
    for (int64_t i = 0; i < cells; ++i) in[size_t(i)] = std::sin(0.37f * float(i)) + 0.01f * float(i % 13);
    const struct {
        const char* name;
        Driver driver;
        LineFilter line;
        int axis;
    } table[] = {{"down x", &WaveletDownsampleClampedX, &WaveletDownsampleClamped, 0},
                 {"down y", &WaveletDownsampleClampedY, &WaveletDownsampleClamped, 1},
                 {"down z", &WaveletDownsampleClampedZ, &WaveletDownsampleClamped, 2},
                 {"up x", &WaveletUpsampleClampedX, &WaveletUpsampleClamped, 0},
                 {"up y", &WaveletUpsampleClampedY, &WaveletUpsampleClamped, 1},
                 {"up z", &WaveletUpsampleClampedZ, &WaveletUpsampleClamped, 2}};
    const int n[3] = {g.nx, g.ny, g.nz};
    // The x stride comes from the object. The y stride is nz, and z is contiguous.
    const int64_t stride[3] = {o.strideX, g.nz, 1};
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        std::vector<float> expect(size_t(cells), kSentinel);
        for (int x = 0; x < g.nx; ++x)
            for (int y = 0; y < g.ny; ++y)
                for (int z = 0; z < g.nz; ++z) {
                    const int pos[3] = {x, y, z};
                    // Only cells with coordinate 0 along the filtered axis start a line. For the y
                    // axis that gives 9 × 11 = 99 starts, each covering 8 cells with stride 11.
                    if (pos[row.axis] != 0) continue;
                    const int64_t start = g.Index(x, y, z);
                    row.line(o, in.data() + start, expect.data() + start, n[row.axis], stride[row.axis]);
                }
        for (int count : {1, 2, 3, 8}) {
            std::vector<float> got(size_t(cells), kSentinel);
            // Calling part t of count for every t in turn must cover all lines exactly once,
            // whatever the split.
            for (int t = 0; t < count; ++t) row.driver(o, t, count, got.data(), in.data());
            // memcmp compares bits, so cells neither result writes must keep the sentinel in both.
            EXPECT_EQ(std::memcmp(got.data(), expect.data(), got.size() * sizeof(float)), 0) << count;
        }
    }
}

}  // namespace KVR_UNITY_ID
