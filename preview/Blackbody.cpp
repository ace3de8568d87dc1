// The black-body colour table and its lookup.
#include "preview/Blackbody.h"

#include <cmath>
#include <type_traits>

#include "preview/CieObserver1931.h"

double PlanckRadiance(int nm, float T)
{
    const double lambda = static_cast<double>(nm) * 1e-9;
    const double t = static_cast<double>(T);
    return 3.7402e-16 / (std::pow(lambda, 5.0) * (std::exp(0.014387769721 / (lambda * t)) - 1.0));
}

void BlackbodyChromaticity(float T, float xyz[3])
{
    double X = 0.0, Y = 0.0, Z = 0.0;
    for (int k = 0; k < kCieSamples; ++k) {
        const double p = PlanckRadiance(kCieFirstNm + kCieStepNm * k, T);
        X += kCie1931XBar[k] * p;
        Y += kCie1931YBar[k] * p;
        Z += kCie1931ZBar[k] * p;
    }
    const double sum = X + Y + Z;
    xyz[0] = static_cast<float>(X / sum);
    xyz[1] = static_cast<float>(Y / sum);
    xyz[2] = static_cast<float>(Z / sum);
}

void XYZToLinearRGB(const float xyz[3], float rgb[3])
{
    const double x = xyz[0], y = xyz[1], z = xyz[2];
    rgb[0] = static_cast<float>(3.2404542 * x - 1.5371385 * y - 0.4985314 * z);
    rgb[1] = static_cast<float>(-0.969266 * x + 1.8760108 * y + 0.041556 * z);
    rgb[2] = static_cast<float>(0.0556434 * x - 0.2040259 * y + 1.0572252 * z);
}

float Max3(float a, float b, float c)
{
    float m = a;
    if (b > m) m = b;
    if (c > m) m = c;
    return m;
}

namespace {

/// The entries, one per whole kelvin from 273 K, computed where they are stored: the
/// table is 60 KB, and the first lookup may come on a thread with a small stack.
struct BlackbodyEntries {
    SDColor entry[kBlackbodyEntries];

    BlackbodyEntries()
    {
        for (int i = 0; i < kBlackbodyEntries; ++i) {
            const float T = static_cast<float>(i) + kBlackbodyFirstKelvin;
            float xyz[3], rgb[3];
            BlackbodyChromaticity(T, xyz);
            XYZToLinearRGB(xyz, rgb);
            const float m = Max3(rgb[0], rgb[1], rgb[2]);
            if (m > 0.0f)
                for (float& c : rgb) c /= m;
            // The clamp comes after the normalisation, so the largest component stays 1.
            for (float& c : rgb)
                if (c < 0.0f) c = 0.0f;
            entry[i] = SDColor(rgb[0], rgb[1], rgb[2]);
        }
    }
};
// Nothing to run when the program ends: the table outlives every lookup, however late.
static_assert(std::is_trivially_destructible_v<BlackbodyEntries>);

}  // namespace

const SDColor* BlackbodyTable()
{
    // Built once by the first caller, whichever thread and however late (the language
    // makes the others wait); having no destructor, it is never taken away.
    static const BlackbodyEntries table;
    return table.entry;
}

SDColor blackbodyToRGB(float kelvin)
{
    const float t = kelvin - kBlackbodyFirstKelvin;
    if (std::isnan(t)) return SDColor::Black;
    const SDColor* table = BlackbodyTable();
    // The index is chosen in float, so a huge or infinite temperature never reaches an
    // integer conversion; the fraction then extrapolates from the end entries.
    constexpr int kLast = kBlackbodyEntries - 1;
    int i;
    if (t >= static_cast<float>(kLast))
        i = kLast - 1;
    else if (t < 0.0f)
        i = 0;
    else
        i = static_cast<int>(t);
    const float f = t - static_cast<float>(i);
    const float g = 1.0f - f;
    const SDColor& a = table[i];
    const SDColor& b = table[i + 1];
    return SDColor(g * a.r + f * b.r, g * a.g + f * b.g, g * a.b + f * b.b);
}

double stefan_boltzman(float T, float /*n*/)
{
    const float t2 = T * T;
    const float t4 = t2 * t2;
    return static_cast<double>(5.67e-8f * t4);
}
