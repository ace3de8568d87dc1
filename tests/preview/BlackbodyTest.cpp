// The blackbody colour table against physics and against the observer data Debian
// ships, and the lookup's interpolation, extrapolation and bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "preview/Blackbody.h"
#include "preview/CieObserver1931.h"

namespace KVR_UNITY_ID {

/// Chromaticity x, y of a spectrum given per observer sample.
template <class Spectrum>
void Chromaticity(Spectrum power, double& x, double& y)
{
    // Sums each observer function weighted by the spectrum's power at that sample's wavelength.
    // The power function takes the wavelength as an int, so the first test's lambda can ignore it
    // and give a flat spectrum.
    double X = 0, Y = 0, Z = 0;
    for (int k = 0; k < kCieSamples; ++k) {
        const double p = power(kCieFirstNm + kCieStepNm * k);
        X += kCie1931XBar[k] * p;
        Y += kCie1931YBar[k] * p;
        Z += kCie1931ZBar[k] * p;
    }
    // Dividing by X + Y + Z makes x and y independent of the spectrum's overall scale.
    x = X / (X + Y + Z);
    y = Y / (X + Y + Z);
}

TEST(Blackbody, EqualEnergyWhiteIsAtTheCentreOfTheDiagram)
{
    double x, y;
    // A flat spectrum lands at x = y = 1/3 only when the three observer functions have equal sums,
    // so this checks the table's columns against each other.
    Chromaticity([](int) { return 1.0; }, x, y);
    EXPECT_NEAR(x, 1.0 / 3.0, 2e-4);
    EXPECT_NEAR(y, 1.0 / 3.0, 2e-4);
}

TEST(Blackbody, PlanckAt2856KelvinIsIlluminantA)
{
    float xyz[3];
    // BlackbodyChromaticity fills x, y and z with x + y + z = 1, so the third value follows from
    // the first two.
    BlackbodyChromaticity(2856.0f, xyz);
    EXPECT_NEAR(xyz[0], 0.44757, 5e-4);
    EXPECT_NEAR(xyz[1], 0.40745, 5e-4);
    EXPECT_NEAR(xyz[0] + xyz[1] + xyz[2], 1.0, 1e-6);
}

// Kim et al. (2002): cubic spline approximation of the Planckian locus.
void KimLocus(double T, double& x, double& y)
{
    const double t = 1e3 / T, t2 = t * t, t3 = t2 * t;
    // x switches polynomials at 4000 K; y switches at 2222 K and at 4000 K, tested on the same T.
    if (T <= 4000.0)
        x = -0.2661239 * t3 - 0.2343589 * t2 + 0.8776956 * t + 0.179910;
    else
        x = -3.0258469 * t3 + 2.1070379 * t2 + 0.2226347 * t + 0.240390;
    const double x2 = x * x, x3 = x2 * x;
    if (T <= 2222.0)
        y = -1.1063814 * x3 - 1.34811020 * x2 + 2.18555832 * x - 0.20219683;
    else if (T <= 4000.0)
        y = -0.9549476 * x3 - 1.37418593 * x2 + 2.09137015 * x - 0.16748867;
    else
        y = 3.0817580 * x3 - 5.87338670 * x2 + 3.75112997 * x - 0.37001483;
}

TEST(Blackbody, ChromaticityFollowsThePlanckianLocus)
{
    // Samples every 37 K from 1667 K up to 5256 K, the last step not above 5273 K, which is the
    // temperature of the table's last entry.
    for (int T = 1667; T <= 5273; T += 37) {
        float xyz[3];
        BlackbodyChromaticity(static_cast<float>(T), xyz);
        double x, y;
        KimLocus(T, x, y);
        EXPECT_NEAR(xyz[0], x, 2e-3) << T << " K";
        EXPECT_NEAR(xyz[1], y, 2e-3) << T << " K";
    }
}

TEST(Blackbody, EveryEntryIsNormalisedAndNonNegative)
{
    const SDColor* table = BlackbodyTable();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table, BlackbodyTable());  // built once
    for (int i = 0; i < kBlackbodyEntries; ++i) {
        const SDColor& c = table[i];
        // Each entry is scaled so that its largest channel is exactly 1, so entries carry no
        // absolute brightness.
        EXPECT_EQ(std::max({c.r, c.g, c.b}), 1.0f) << i;
        EXPECT_GE(std::min({c.r, c.g, c.b}), 0.0f) << i;
    }
    // Cold bodies are red, hot ones approach white with blue rising.
    EXPECT_EQ(table[0].r, 1.0f);
    EXPECT_LT(table[0].g, 1e-3f);
    EXPECT_EQ(table[0].b, 0.0f);
    // Entry i holds 273 + i kelvin, as the lookup test traces: entry 0 is 273 K and entry 5000 is
    // 5273 K.
    EXPECT_EQ(table[5000].r, 1.0f);
    EXPECT_GT(table[5000].g, 0.6f);
    EXPECT_GT(table[5000].b, 0.4f);
    // Blue must rise across every 100-entry step, from 2900 to 3000 up to 4900 to 5000.
    for (int i = 3000; i < kBlackbodyEntries; i += 100) EXPECT_GT(table[i].b, table[i - 100].b) << i;
}

TEST(Blackbody, LookupInterpolatesAndExtrapolates)
{
    const SDColor* table = BlackbodyTable();
    // A temperature on an entry returns it unchanged, at index T - 273.
    EXPECT_EQ(blackbodyToRGB(273.0f), table[0]);
    EXPECT_EQ(blackbodyToRGB(5273.0f), table[5000]);
    // 1000.5 K lies halfway between entries 727 and 728, so each channel is their mean.
    const SDColor mid = blackbodyToRGB(1000.5f);
    const SDColor& a = table[1000 - 273];
    const SDColor& b = table[1001 - 273];
    EXPECT_FLOAT_EQ(mid.r, 0.5f * (a.r + b.r));
    EXPECT_FLOAT_EQ(mid.g, 0.5f * (a.g + b.g));
    EXPECT_FLOAT_EQ(mid.b, 0.5f * (a.b + b.b));
    // 6000 K: i = 4999, f = 728.
    const SDColor hot = blackbodyToRGB(6000.0f);
    const SDColor &e0 = table[4999], &e1 = table[5000];
    // Past the top the index stays at the last pair and the fraction runs on: 6000 - 273 - 4999 =
    // 728, a linear extension of entries 4999 and 5000.
    EXPECT_FLOAT_EQ(hot.g, (1.0f - 728.0f) * e0.g + 728.0f * e1.g);
    EXPECT_FLOAT_EQ(hot.b, (1.0f - 728.0f) * e0.b + 728.0f * e1.b);
    // Below the table: from the first two entries.
    const SDColor cold = blackbodyToRGB(100.0f);
    // Below 273 K the fraction goes negative: 100 - 273 = -173, which gives weights 1 + 173 on
    // entry 0 and -173 on entry 1.
    EXPECT_FLOAT_EQ(cold.g, (1.0f + 173.0f) * table[0].g - 173.0f * table[1].g);
}

TEST(Blackbody, BadTemperaturesGiveDefinedColours)
{
    // The index is chosen in float: the sanitizers' float-to-int check stays silent.
    EXPECT_EQ(blackbodyToRGB(std::nanf("")), SDColor::Black);
    // Huge finite temperatures of either sign must still give finite channels.
    for (float k : {1e30f, -1e30f, 3e9f, -3e9f}) {
        const SDColor c = blackbodyToRGB(k);
        EXPECT_TRUE(std::isfinite(c.r) && std::isfinite(c.g) && std::isfinite(c.b)) << k;
    }
    (void)blackbodyToRGB(INFINITY);
    (void)blackbodyToRGB(-INFINITY);
}

TEST(Blackbody, StefanBoltzmann)
{
    // At 1000 K, T^4 is 1e12, and the Stefan-Boltzmann constant of about 5.67e-8 gives 56700; the
    // tolerance is one part per million.
    EXPECT_NEAR(stefan_boltzman(1000.0f, 4.0f), 56700.0, 56700.0 * 1e-6);
    // The second argument must not change the result: 4 and 17 give equal values.
    EXPECT_EQ(stefan_boltzman(1000.0f, 4.0f), stefan_boltzman(1000.0f, 17.0f));
    EXPECT_EQ(stefan_boltzman(0.0f, 4.0f), 0.0);
}

TEST(Blackbody, ObserverTableEqualsTheCopyDebianShips)
{
    std::ifstream in("/usr/share/colord/cmf/CIE1931-2deg-XYZ.cmf");
    ASSERT_TRUE(in) << "colord-data is not installed (scripts/setup installs it)";
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The data starts after the marker; the 11 below skips the marker's ten letters and its
    // newline.
    const size_t begin = text.find("BEGIN_DATA\n");
    const size_t end = text.find("END_DATA", begin + 1);
    ASSERT_NE(begin, std::string::npos);
    std::istringstream data(text.substr(begin + 11, end - begin - 11));
    // The header must declare samples from 360 nm in 95 bands, the layout this comparison assumes.
    EXPECT_NE(text.find("SPECTRAL_START_NM\t360.0"), std::string::npos);
    EXPECT_NE(text.find("SPECTRAL_BANDS\t95"), std::string::npos);
    const double* rows[3] = {kCie1931XBar, kCie1931YBar, kCie1931ZBar};
    // Words are read as all x-bar samples, then y-bar, then z-bar. Each must parse to exactly the
    // stored double, not merely a close one.
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < kCieSamples; ++k) {
            std::string word;
            ASSERT_TRUE(data >> word) << r << " " << k;
            EXPECT_EQ(std::strtod(word.c_str(), nullptr), rows[r][k]) << "row " << r << " sample " << k;
        }
    std::string extra;
    // Nothing may follow the last sample before END_DATA.
    EXPECT_FALSE(data >> extra);
    // Checks the table's first value on its own, apart from the file.
    EXPECT_EQ(kCie1931XBar[0], 0.0001299);
}

}  // namespace KVR_UNITY_ID
