// The black-body colour table and its lookup.
#include "preview/Blackbody.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>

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

/// The table's entries. Static storage, never freed: a lookup on another thread may
/// have taken the table just before the exit handler releases it, and must still read
/// sound entries. (Constant-initialised, so no start-up order can wipe what an early
/// lookup built, and no destructor runs at exit.)
SDColor g_entries[kBlackbodyEntries];
/// The table, or null while it is not built or after the exit handler released it.
std::atomic<SDColor*> g_table{nullptr};
/// Set by the release: a lookup after it (a thread still shading while the program
/// ends, a static destructor) gets black instead of building the table again.
std::atomic<bool> g_released{false};
std::mutex g_buildLock;

/// Fills the 5001 entries of `table`.
void BuildBlackbodyTable(SDColor* table)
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
        table[i] = SDColor(rgb[0], rgb[1], rgb[2]);
    }
}

}  // namespace

void ReleaseBlackbodyTable()
{
    // Only the table's publication ends: the entries stay where a lookup in flight
    // reads them.
    std::lock_guard<std::mutex> lock(g_buildLock);
    g_released.store(true);
    g_table.store(nullptr, std::memory_order_release);
}

const SDColor* BlackbodyTable()
{
    if (SDColor* table = g_table.load(std::memory_order_acquire)) return table;
    std::lock_guard<std::mutex> lock(g_buildLock);
    if (g_released.load()) return nullptr;
    if (SDColor* table = g_table.load()) return table;
    BuildBlackbodyTable(g_entries);
    // Registered once the table exists, so it runs before the static destructors of
    // everything made earlier, which may still shade while the program ends.
    static const bool registered = std::atexit(ReleaseBlackbodyTable) == 0;
    (void)registered;
    g_table.store(g_entries, std::memory_order_release);
    return g_entries;
}

SDColor blackbodyToRGB(float kelvin)
{
    const float t = kelvin - kBlackbodyFirstKelvin;
    if (std::isnan(t)) return SDColor::Black;
    const SDColor* table = BlackbodyTable();
    if (!table) return SDColor::Black;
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
