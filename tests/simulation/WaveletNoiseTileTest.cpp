// The wavelet-noise tile and its evaluation: known tile values, checked against a
// reference built here in double precision from the construction's steps; periodicity
// of the derivatives; a divergence-free curl; the generation's memory failure.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "core/SmokeDynamicsMem.h"
#include "simulation/WaveletNoise.h"
#include "support/RecordingHost.h"

namespace KVR_UNITY_ID {

// Edge length of the periodic noise tile. The tile holds 128^3 floats laid out x fastest, so (x,
// y, z) sits at x + kS*y + kS*kS*z, the same layout N() and the tests use.
constexpr int kS = 128;

/// Generates the tile of an object once for the whole suite (32 MB of work).
const SmokeDynamicsMem& TileObject()
{
    // The function-local static is built on the first call only, so every later test reads the
    // same generated tile and must not write to it. The tests that change a tile make their own
    // SmokeDynamicsMem.
    static std::unique_ptr<SmokeDynamicsMem> o = [] {
        auto p = std::make_unique<SmokeDynamicsMem>();
        p->GenerateNoiseTile();
        return p;
    }();
    return *o;
}

/// The composite one-axis operator "refine the analysis" of a periodic line of 128 as
/// a dense matrix in double: K[i][l] = sum over j of U[i][j] D[j][l].
std::vector<double> CoarsePartMatrix(const SmokeDynamicsMem& o)
{
    // d is the 64x128 analysis matrix, u the 128x64 refinement matrix and k their 128x128 product,
    // all row-major.
    std::vector<double> d(64 * kS, 0.0), u(kS * 64, 0.0), k(kS * kS, 0.0);
    // Each coarse sample j takes 32 taps starting at fine index 2j-16, wrapped into [0,128). For
    // example, j=0, m=0 gives -16 % 128 = -16, then +128 = 112. j=63, m=31 gives 141, which wraps
    // to 13. Taps landing on the same column add up.
    for (int j = 0; j < 64; ++j)
        for (int m = 0; m < 32; ++m) d[j * kS + (((2 * j - 16 + m) % kS) + kS) % kS] += o.noiseDownCoeffs[m];
    // Each fine sample i draws on coarse samples i/2 and i/2+1, the second wrapped mod 64, with
    // coefficient index 2+i-2kk, so only coefficients 0 to 3 are used. For i=0 that is up[2] and
    // up[0]. For i=127 it is up[3] from coarse 63 and up[1] from coarse 64, which wraps to 0.
    for (int i = 0; i < kS; ++i)
        for (int kk = i / 2; kk <= i / 2 + 1; ++kk) u[i * 64 + (kk % 64)] += o.noiseUpCoeffs[2 + i - 2 * kk];
    for (int i = 0; i < kS; ++i)
        for (int j = 0; j < 64; ++j)
            for (int l = 0; l < kS; ++l) k[i * kS + l] += u[i * 64 + j] * d[j * kS + l];
    return k;
}

/// The tile element at (x, y, z) from the construction's steps, in double.
class ReferenceTile {
public:
    // k_ is declared before gauss_, so it is built first. gauss_ holds 128^3 samples drawn in
    // index order.
    explicit ReferenceTile(const SmokeDynamicsMem& o) : k_(CoarsePartMatrix(o)), gauss_(size_t(kS) * kS * kS)
    {
        // The fixed seed makes the reference deterministic. The recorded table values agree with
        // it only if the tile is drawn from the same sequence.
        std::mt19937 mt(123456u);
        for (double& g : gauss_) {
            const double u1 = mt(), u2 = mt();
            // (u1 + 0.5) / 2^32 lies strictly inside (0,1), so the log argument is never 0 and r
            // stays finite.
            const double r = std::sqrt(-2.0 * std::log(1.0 - (u1 + 0.5) / 4294967296.0));
            // r cos(2 pi u2) is one Box-Muller sample; only one of the pair is used per draw of
            // two numbers. The float cast rounds it to single precision before it is kept as a
            // double.
            g = static_cast<float>(r * std::cos(2.0 * M_PI * (u2 / 4294967296.0)));
        }
    }

    double At(int x, int y, int z) const
    {
        // The element is the fine part at the point plus the fine part at the axis-swapped point
        // shifted by 65 on each axis. For example, At(5,17,99) adds Fine(36,82,70), and At(0,0,0)
        // adds Fine(65,65,65).
        return Fine(x, y, z) + Fine((z + 65) % kS, (y + 65) % kS, (x + 65) % kS);
    }

private:
    double N(int x, int y, int z) const { return gauss_[size_t(x) + size_t(kS) * y + size_t(kS) * kS * z]; }
    /// Gaussian value minus its coarse part.
    double Fine(int x, int y, int z) const
    {
        double coarse = 0.0;
        for (int c = 0; c < kS; ++c) {
            const double kz = k_[z * kS + c];
            // Zero weights are skipped at every level, so the cost depends only on the non-zero
            // entries of each row, not on all 128^3 products.
            if (kz == 0.0) continue;
            for (int b = 0; b < kS; ++b) {
                const double ky = k_[y * kS + b];
                if (ky == 0.0) continue;
                for (int a = 0; a < kS; ++a) {
                    const double kx = k_[x * kS + a];
                    if (kx != 0.0) coarse += kx * ky * kz * N(a, b, c);
                }
            }
        }
        // Fine part = Gaussian sample minus its separable coarse part, sum of K[x][a] K[y][b]
        // K[z][c] N(a,b,c).
        return N(x, y, z) - coarse;
    }

    std::vector<double> k_;
    std::vector<double> gauss_;
};

struct Element {
    int x, y, z;
    double value;
};

// Each listed element must match both the recorded value and the double-precision reference to an
// absolute 1e-5.
TEST(WaveletNoiseTile, KnownElementsMatchTheConstructionAndTheRecordedValues)
{
    const SmokeDynamicsMem& o = TileObject();
    ASSERT_NE(o.noiseTile, nullptr);
    const ReferenceTile reference(o);
    const Element table[] = {{0, 0, 0, 0.9844965},     {1, 0, 0, 1.4574422},      {127, 0, 0, -0.8384755},
                             {0, 1, 0, -2.2293925},    {0, 0, 1, -1.2622083},     {5, 17, 99, -0.0229466},
                             {64, 64, 64, -0.3139239}, {127, 127, 127, -0.4383808}};
    for (const Element& e : table) {
        const float got = o.noiseTile[e.x + kS * e.y + kS * kS * e.z];
        EXPECT_NEAR(got, e.value, 1e-5) << e.x << "," << e.y << "," << e.z;
        EXPECT_NEAR(got, reference.At(e.x, e.y, e.z), 1e-5) << e.x << "," << e.y << "," << e.z;
    }
}

TEST(WaveletNoiseTile, SumOfSquaresMatchesInFloatAndDouble)
{
    const SmokeDynamicsMem& o = TileObject();
    double sumD = 0.0;
    float sumF = 0.0f;
    // Float sums by planes, so the float total does not drown its small terms.
    for (int z = 0; z < kS; ++z) {
        float plane = 0.0f;
        for (int i = 0; i < kS * kS; ++i) {
            const float v = o.noiseTile[z * kS * kS + i];
            plane += v * v;
            // The double total squares the stored float values exactly, so it serves as the
            // yardstick for the float total.
            sumD += double(v) * v;
        }
        sumF += plane;
    }
    // The tolerance is relative: 1e-5 of the expected total.
    EXPECT_NEAR(sumD, 3673522.8, 3673522.8 * 1e-5);
    // The plane-wise float total must agree with the double total to one part in a million.
    EXPECT_NEAR(double(sumF) / sumD, 1.0, 1e-6);
}

TEST(WaveletNoiseTile, SecondGenerationKeepsTheTile)
{
    SmokeDynamicsMem o;
    o.GenerateNoiseTile();
    float* first = o.noiseTile;
    ASSERT_NE(first, nullptr);
    first[12345] = 42.0f;  // a generation that ran again would overwrite it
    o.GenerateNoiseTile();
    // Pointer equality together with the untouched marker shows the second call neither
    // reallocated nor regenerated.
    EXPECT_EQ(o.noiseTile, first);
    EXPECT_EQ(o.noiseTile[12345], 42.0f);
    o.FreeNoiseTile();
    EXPECT_EQ(o.noiseTile, nullptr);
}

// The index of the allocation to fail. With -1, FailOne matches no index.
int g_failingAllocation = -1;
bool FailOne(int which) { return which == g_failingAllocation; }

TEST(WaveletNoiseTile, AnyFailedAllocationLogsAbortsAndLeavesNoTile)
{
    // Each pass fails a different one of indices 0 to 3. Every one must end the same way: one
    // abort, the memory log line and a null tile.
    for (int which = 0; which < 4; ++which) {
        SCOPED_TRACE(which);
        SmokeDynamicsMem o;
        RecordingHost host;
        o.SetHost(&host);
        g_failingAllocation = which;
        o.noiseAllocationFails = &FailOne;
        o.GenerateNoiseTile();
        EXPECT_EQ(o.noiseTile, nullptr);
        EXPECT_EQ(host.abortCalls, 1);
        EXPECT_TRUE(host.HasLog(L"Not enough memory for noise generation."));
        // Without a host the failure is silent, and nothing is left behind either.
        o.SetHost(nullptr);
        o.GenerateNoiseTile();
        EXPECT_EQ(o.noiseTile, nullptr);
        // abortCalls stays 1 because the host was detached before the second call.
        EXPECT_EQ(host.abortCalls, 1);
    }
}

using Derivative = float (*)(const float*, const float*);
// The periodicity and non-finite tests run each check over all three derivatives through this
// table.
constexpr Derivative kDerivatives[3] = {&WaveletNoiseDX, &WaveletNoiseDY, &WaveletNoiseDZ};

TEST(WaveletNoiseTile, DerivativesArePeriodicOnEveryAxis)
{
    const float* tile = TileObject().noiseTile;
    std::mt19937 mt(7);
    std::uniform_real_distribution<float> any(-300.0f, 300.0f);
    // Integers in [-8192, 8192] divided by 64 give points in [-128, 128] with steps of 1/64. These
    // points and their +128 shifts are exact floats.
    std::uniform_int_distribution<int> sixtyfourths(-128 * 64, 128 * 64);
    for (int i = 0; i < 200; ++i) {
        // Multiples of 1/64 move by 128 without rounding: exactly equal; others within 1e-5.
        const bool exact = i % 2 == 0;
        float p[3];
        for (float& c : p) c = exact ? float(sixtyfourths(mt)) / 64.0f : any(mt);
        for (int axis = 0; axis < 3; ++axis) {
            float q[3] = {p[0], p[1], p[2]};
            // Only one axis moves, by a whole tile period, so each derivative is checked for
            // periodicity along each axis separately.
            q[axis] += 128.0f;
            for (Derivative d : kDerivatives) {
                if (exact) {
                    EXPECT_EQ(d(p, tile), d(q, tile)) << i << " axis " << axis;
                } else {
                    EXPECT_NEAR(d(p, tile), d(q, tile), 1e-5) << i << " axis " << axis;
                }
            }
        }
    }
}

TEST(WaveletNoiseTile, PointsFarOutsideWrapAndNonFinitePointsGiveZero)
{
    const float* tile = TileObject().noiseTile;
    // 2^31 + 2^24 lies beyond the int range and is a multiple of 128; floats that large
    // have no fraction, so it lies on a knot (t = 0), as 0.5 does.
    const float far = 2147483648.0f + 16777216.0f;
    const float p[3] = {0.5f, 3.0f, 5.0f}, q[3] = {far, 3.0f, 5.0f}, r[3] = {-far, 3.0f, 5.0f};
    for (Derivative d : kDerivatives) {
        EXPECT_EQ(d(p, tile), d(q, tile));
        EXPECT_EQ(d(p, tile), d(r, tile));
    }
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // Each non-finite value goes onto each axis in turn with the other coordinates finite. All
    // three derivatives and the curl must be exactly zero.
    for (float bad : {nan, inf, -inf})
        for (int axis = 0; axis < 3; ++axis) {
            float s[3] = {1.25f, 2.5f, 3.75f};
            s[axis] = bad;
            for (Derivative d : kDerivatives) EXPECT_EQ(d(s, tile), 0.0f);
            const SDPoint3 c = WaveletNoiseCurl(TileObject(), SDPoint3(s[0], s[1], s[2]));
            EXPECT_EQ(c.x, 0.0f);
            EXPECT_EQ(c.y, 0.0f);
            EXPECT_EQ(c.z, 0.0f);
        }
}

TEST(WaveletNoiseTile, FourPointCurlIsBitForBitTheOnePointCurl)
{
    const SmokeDynamicsMem& o = TileObject();
    std::mt19937 mt(19);
    // near stays inside the range the vector path handles. far reaches 1e7, beyond the 2^22
    // mentioned below.
    std::uniform_real_distribution<float> near(-300.0f, 300.0f), far(-1e7f, 1e7f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int i = 0; i < 2000; ++i) {
        SDPoint3 p[4], got[4];
        for (int l = 0; l < 4; ++l) p[l] = SDPoint3(near(mt), near(mt), near(mt));
        // Some batches hold a point the vector lanes cannot take: beyond 2^22, or NaN.
        if (i % 7 == 3) p[i % 4].y = far(mt);
        if (i % 11 == 5) p[(i + 1) % 4].z = nan;
        if (i % 13 == 6) p[0].x = 5e6f;
        WaveletNoiseCurl4(o, p, got);
        for (int l = 0; l < 4; ++l) {
            const SDPoint3 want = WaveletNoiseCurl(o, p[l]);
            // memcmp compares the bytes, so NaN results and the sign of zero must match too. A
            // float EXPECT_EQ would always fail on NaN.
            ASSERT_EQ(std::memcmp(&got[l], &want, sizeof want), 0) << i << " lane " << l;
        }
    }
}

TEST(WaveletNoiseTile, CurlIsDivergenceFreeAndNoTileGivesZero)
{
    const SmokeDynamicsMem& o = TileObject();
    std::mt19937 mt(11);
    // Cells from -40 to 200 cover negative points and points past one period of 128, so the
    // wrapping is exercised as well.
    std::uniform_int_distribution<int> cell(-40, 200);
    std::uniform_real_distribution<float> frac(0.05f, 0.95f);  // half-integer knots stay 0.05 away
    const float h = 0.01f;
    double divergence = 0.0, partials = 0.0;
    int terms = 0;
    for (int i = 0; i < 300; ++i) {
        SDPoint3 p;
        // The point is a cell, plus 0.5, plus a fraction in [0.05, 0.95]. Each coordinate
        // therefore stays at least 0.05 from the nearest half-integer, and the ±0.01 steps never
        // cross one.
        for (int a = 0; a < 3; ++a) p[a] = float(cell(mt)) + 0.5f + frac(mt);
        double div = 0.0;
        for (int a = 0; a < 3; ++a) {
            SDPoint3 plus = p, minus = p;
            plus[a] += h;
            minus[a] -= h;
            const SDPoint3 cp = WaveletNoiseCurl(o, plus), cm = WaveletNoiseCurl(o, minus);
            // The real float distance between plus and minus is used, because rounding p ± h makes
            // it differ from 2h.
            const double step = double(plus[a]) - double(minus[a]);
            for (int c = 0; c < 3; ++c) {
                const double partial = (double(cp[c]) - double(cm[c])) / step;
                partials += std::fabs(partial);
                ++terms;
                // Only the diagonal partials, d curl_a / d a, enter the divergence. All nine feed
                // the mean magnitude.
                if (c == a) div += partial;
            }
        }
        divergence = std::max(divergence, std::fabs(div));
    }
    const double mean = partials / terms;
    // A mean partial above 0.1 shows the curl is not trivially flat. The divergence bound on the
    // next line is then relative to a real scale.
    ASSERT_GT(mean, 0.1);
    EXPECT_LT(divergence, 1e-3 * mean);

    // This object never called GenerateNoiseTile, so the curl must come out as zero.
    SmokeDynamicsMem none;
    const SDPoint3 z = WaveletNoiseCurl(none, SDPoint3(1.0f, 2.0f, 3.0f));
    EXPECT_EQ(z.x, 0.0f);
    EXPECT_EQ(z.y, 0.0f);
    EXPECT_EQ(z.z, 0.0f);
}

}  // namespace KVR_UNITY_ID
