/*
 * A CPU reference for the grid ray marcher. ReferenceMarch splits the image rows among threads and
 * hands each pixel to MarchPixel. MarchPixel unprojects the pixel's near and far points, clips the
 * ray to the unit box and the depth buffer, and steps through it. At each step ReferenceShadeAt
 * samples the texels trilinearly, decodes them, fills a VoxelSample and calls ShadeSample. The
 * results are composited in the order the sign of eye_ds[3] picks.
 */
#include "VolumeMarcherReference.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "core/SmokeDynamicsMem.h"
#include "core/VoxelSample.h"

namespace {

// Illuminate adds nothing, so ShadeSample gets no direct light; any light reaches the sample only
// through shadeColor.
class NoLights : public ShadeLights {
public:
    void Illuminate(const SDPoint3&, int, SDColor*, uint32_t) override {}
};

/// GL's linear rule along one axis, clamped to the edge: the two texels and the weight
/// of the second.
struct Axis {
    int i0, i1;
    float a;
};

// Worked example, s=0.5 and n=4: u=1.5, so i0=1, i1=2, a=0.5. At s=0, u=-0.5, so f=-1 and both
// texels clamp to 0, giving the edge value. Clamping f to ±1e9 first keeps the int cast in range
// when s is huge.
Axis Linear(float s, int n)
{
    const float u = s * static_cast<float>(n) - 0.5f;
    const float f = std::floor(u);
    Axis r;
    r.a = u - f;
    const int i = static_cast<int>(std::fmax(std::fmin(f, 1e9f), -1e9f));
    r.i0 = std::clamp(i, 0, n - 1);
    r.i1 = std::clamp(i + 1, 0, n - 1);
    return r;
}

/// Trilinear blend of `channels` floats fetched by `at(index, channel)`.
template <typename Fetch>
void Trilinear(const ReferenceVolume& v, const float p[3], int channels, float* out, Fetch at)
{
    // The eight weights sum to 1. The index runs x fastest, then y, then z, as ReferenceVolume
    // stores them.
    const Axis x = Linear(p[0], v.nx), y = Linear(p[1], v.ny), z = Linear(p[2], v.nz);
    for (int c = 0; c < channels; ++c)
        out[c] = 0.0f;
    const int xs[2] = {x.i0, x.i1}, ys[2] = {y.i0, y.i1}, zs[2] = {z.i0, z.i1};
    const float wx[2] = {1.0f - x.a, x.a}, wy[2] = {1.0f - y.a, y.a}, wz[2] = {1.0f - z.a, z.a};
    for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 2; ++j)
            for (int i = 0; i < 2; ++i) {
                const float w = wx[i] * wy[j] * wz[k];
                const size_t index = (static_cast<size_t>(zs[k]) * v.ny + ys[j]) * v.nx + xs[i];
                for (int c = 0; c < channels; ++c)
                    out[c] += w * at(index, c);
            }
}

// A w of 0 yields infinities here; MarchPixel catches them through its isfinite test on the ray
// length.
void Unproject(const float m[16], float x, float y, float z, float out[3])
{
    // Column-major: out = M · (x, y, z, 1).
    float r[4];
    for (int i = 0; i < 4; ++i)
        r[i] = m[i] * x + m[4 + i] * y + m[8 + i] * z + m[12 + i];
    for (int i = 0; i < 3; ++i)
        out[i] = r[i] / r[3];
}

std::array<float, 4> MarchPixel(const ReferenceVolume& volume, const ShadeParams& params, const ReferenceView& view,
                                int px, int py)
{
    const std::array<float, 4> empty = {0, 0, 0, 0};
    // The magnitude of eye_ds[3] is the step and its sign the order. A zero or non-finite step
    // gives a transparent black pixel.
    const float step = std::fabs(view.eye_ds[3]);
    const float worldStep = view.gammaShadowsDsW[3];
    if (!(step > 0.0f) || !std::isfinite(step) || !std::isfinite(worldStep)) return empty;
    // Pixel centre to normalised device coordinates, e.g. px=0 with width 4 gives -0.75.
    const float nx = 2.0f * (static_cast<float>(px) + 0.5f) / static_cast<float>(view.width) - 1.0f;
    const float ny = 2.0f * (static_cast<float>(py) + 0.5f) / static_cast<float>(view.height) - 1.0f;
    float origin[3], far[3];
    Unproject(view.PVMinv, nx, ny, -1.0f, origin);
    Unproject(view.PVMinv, nx, ny, 1.0f, far);
    float chord[3] = {far[0] - origin[0], far[1] - origin[1], far[2] - origin[2]};
    const float length = std::sqrt(chord[0] * chord[0] + chord[1] * chord[1] + chord[2] * chord[2]);
    if (!(length > 0.0f) || !std::isfinite(length)) return empty;
    float dir[3] = {chord[0] / length, chord[1] / length, chord[2] / length};

    // Window depth in 0..1 maps to NDC z as 2d-1. tDepth is that point's distance along the ray,
    // so samples stop at the drawn geometry.
    const float depth = view.depth ? view.depth[static_cast<size_t>(py) * view.width + px] : 1.0f;
    float q[3];
    Unproject(view.PVMinv, nx, ny, 2.0f * depth - 1.0f, q);
    const float tDepth = (q[0] - origin[0]) * dir[0] + (q[1] - origin[1]) * dir[1] + (q[2] - origin[2]) * dir[2];

    // Slab test against the unit box. A ray parallel to an axis and outside that slab gets
    // tOut=-1, so n becomes 0.
    float tIn = 0.0f, tOut = length;
    for (int k = 0; k < 3; ++k) {
        if (std::fabs(dir[k]) < 1e-20f) {
            if (origin[k] < 0.0f || origin[k] > 1.0f) tOut = -1.0f;
        } else {
            const float t0 = (0.0f - origin[k]) / dir[k];
            const float t1 = (1.0f - origin[k]) / dir[k];
            tIn = std::max(tIn, std::min(t0, t1));
            tOut = std::min(tOut, std::max(t0, t1));
        }
    }
    const float tEnd = std::min(tOut, tDepth);
    // Example: tEnd-tIn=1 and step=0.25 give span=3.5, so n=4, with samples at tIn+0.125, 0.375,
    // 0.625 and 0.875. n is capped at kZQGLGridMaxSteps.
    const float span = (tEnd - tIn) / step - 0.5f;
    const int n = span > 0.0f ? static_cast<int>(std::min(std::ceil(span), static_cast<float>(kZQGLGridMaxSteps))) : 0;

    // Rounds gammaShadowsDsW[2]*3 to the nearest integer; e.g. a value of 1/3 gives code 1, which
    // turns on the illumination map.
    const int code = static_cast<int>(view.gammaShadowsDsW[2] * 3.0f + 0.5f);
    const bool illuminated = (code & 1) == 1;
    const bool backToFront = view.eye_ds[3] < 0.0f;
    float colour[3] = {0, 0, 0};
    float transmittance = 1.0f;
    // s[3] is the sample's transmittance. Front to back adds each colour times the transmittance
    // so far; back to front scales what lies behind by s[3]. Both give the same premultiplied
    // result.
    for (int i = 0; i < n; ++i) {
        const int k = backToFront ? n - 1 - i : i;
        const float t = tIn + (static_cast<float>(k) + 0.5f) * step;
        const float p[3] = {origin[0] + dir[0] * t, origin[1] + dir[1] * t, origin[2] + dir[2] * t};
        const std::array<float, 4> s = ReferenceShadeAt(volume, params, p, worldStep, illuminated);
        for (int c = 0; c < 3; ++c)
            colour[c] = backToFront ? s[c] + s[3] * colour[c] : colour[c] + transmittance * s[c];
        transmittance *= s[3];
    }
    std::array<float, 4> out;
    // Gain times colour raised to a gamma, with negative colour clamped to 0 before pow. Alpha is
    // what the ray lost.
    for (int c = 0; c < 3; ++c)
        out[c] = view.gammaShadowsDsW[0] * std::pow(std::max(colour[c], 0.0f), view.gammaShadowsDsW[1]);
    out[3] = 1.0f - transmittance;
    return out;
}

}  // namespace

// No colour or illumination volume, so samples are white and, when illuminated, lit by black.
ReferenceVolume ReferenceVolume::Uniform(int n, const ZQGLVolumeTexel& texel)
{
    ReferenceVolume v;
    v.nx = v.ny = v.nz = n;
    v.texels.assign(static_cast<size_t>(n) * n * n, texel);
    return v;
}

std::array<float, 4> ReferenceShadeAt(const ReferenceVolume& volume, const ShadeParams& params, const float p[3],
                                      float worldStep, bool illuminated)
{
    float value[3];
    // Codes are normalised by 65535 as a normalised 16-bit texture reads. They are decoded after
    // interpolation; the weight channel is used undecoded.
    Trilinear(volume, p, 3, value, [&](size_t i, int c) {
        const ZQGLVolumeTexel& t = volume.texels[i];
        const uint16_t codes[3] = {t.density, t.fire, t.weight};
        return static_cast<float>(codes[c]) / 65535.0f;
    });
    const float S = ZQGLDecodeVolumeValue(value[0]);
    const float fire = ZQGLDecodeVolumeValue(value[1]);
    const float weight = value[2];

    VoxelSample s{};
    InitVoxelSample(&s);
    s.shadeMode = 0;
    s.shadeSwitch = 0;
    s.sourceWeight = 0.0f;
    s.smoke = S;
    const bool byTemperature = params.fireColorMode == 2 || params.fireColorMode == 3;
    if (byTemperature) {
        // The channel holds kelvin / 100; the shading turns the temperature back into kelvin.
        const float kelvin = fire / kZQGLFireKelvinScale;
        // A temperatureScale of zero gives temperature 0 instead of dividing by it.
        s.temperature = params.temperatureScale != 0.0f ? (kelvin - 273.0f) / params.temperatureScale : 0.0f;
        s.fuel = 0.0f;
    } else {
        s.fuel = fire;
    }
    if (volume.colour.empty()) {
        s.color[0] = s.color[1] = s.color[2] = 1.0f;
    } else {
        float rgb[3];
        Trilinear(volume, p, 3, rgb,
                  [&](size_t i, int c) { return static_cast<float>(volume.colour[i][c]) / 65535.0f; });
        for (int c = 0; c < 3; ++c)
            s.color[c] = rgb[c];
    }
    if (illuminated) {
        float light[3] = {0, 0, 0};
        if (!volume.illum.empty())
            Trilinear(volume, p, 3, light, [&](size_t i, int c) { return volume.illum[i * 3 + c]; });
        for (int c = 0; c < 3; ++c)
            s.shadeColor[c] = light[c];
    } else {
        s.shadeColor[0] = s.shadeColor[1] = s.shadeColor[2] = 1.0f;
    }
    s.shadeStep = worldStep * weight;

    // The shading reads none of the object's members: one object serves every thread.
    static SmokeDynamicsMem object;
    NoLights lights;
    SDColor colour, transmittance;
    float matte = 0.0f;
    int boost = 0;
    // If ShadeSample fails, the sample adds no colour and lets all light through.
    if (!object.ShadeSample(SDPoint3(p[0], p[1], p[2]), params, s, &lights, nullptr, &colour, &transmittance, &matte,
                            &boost))
        return {0.0f, 0.0f, 0.0f, 1.0f};
    return {colour.r, colour.g, colour.b, transmittance.r};
}

std::vector<float> ReferenceMarch(const ReferenceVolume& volume, const ShadeParams& params, const ReferenceView& view,
                                  int threads)
{
    std::vector<float> image(static_cast<size_t>(view.width) * view.height * 4, 0.0f);
    // The thread starting at row t draws rows t, t+stride and so on. Each pixel writes only its
    // own four floats, so no two threads write the same place in the image.
    auto rows = [&](int first, int stride) {
        for (int y = first; y < view.height; y += stride)
            for (int x = 0; x < view.width; ++x) {
                const std::array<float, 4> px = MarchPixel(volume, params, view, x, y);
                std::copy(px.begin(), px.end(), image.begin() + (static_cast<size_t>(y) * view.width + x) * 4);
            }
    };
    // Zero or negative counts run on the calling thread alone. Otherwise the caller takes row set
    // 0 while the others take 1 to threads-1.
    threads = std::max(1, threads);
    if (threads == 1) {
        rows(0, 1);
        return image;
    }
    std::vector<std::thread> team;
    for (int t = 1; t < threads; ++t)
        team.emplace_back(rows, t, threads);
    rows(0, threads);
    for (std::thread& t : team)
        t.join();
    return image;
}
