// A CPU ray marcher that gives what the grid ray marcher ("GRID_RM") should draw: the
// same 16-bit texels, GL's trilinear rule on their normalised codes (clamped to the
// edge), the decoder of gl/ZQGLVolumeContract.h, the CPU volume shading per sample and
// the same compositing. The GL tests compare images against it, the preview core's
// tests can render their texels with it, and the benchmark races it.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "gl/ZQGLVolumeContract.h"
#include "preview/ShadingTypes.h"

/// The three volumes of a march, each x fastest, then y, then z.
struct ReferenceVolume {
    int nx = 0, ny = 0, nz = 0;
    std::vector<ZQGLVolumeTexel> texels;
    /// Colour texels (r, g, b, 0); empty: no colour volume, the sample colour is white.
    std::vector<std::array<uint16_t, 4>> colour;
    /// Illumination map, three floats per texel of the same grid; empty reads black,
    /// as an unbound texture does.
    std::vector<float> illum;

    /// A volume of n x n x n texels filled with `texel`.
    static ReferenceVolume Uniform(int n, const ZQGLVolumeTexel& texel);
};

/// What the marcher's value block holds, and the pixels to draw.
struct ReferenceView {
    int width = 0, height = 0;
    float PVMinv[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float eye_ds[4] = {};
    float gammaShadowsDsW[4] = {1, 1, 0, 0};
    /// Window depth per pixel (row 0 at the bottom); null: 1.0 everywhere.
    const float* depth = nullptr;
};

/// Colour (r, g, b) and transmittance (a) of one sample at p (unit box) as the shader
/// computes it: trilinear texels, decoded, ShadeSample with the weighted step.
std::array<float, 4> ReferenceShadeAt(const ReferenceVolume& volume, const ShadeParams& params, const float p[3],
                                      float worldStep, bool illuminated);

/// Premultiplied RGBA floats per pixel, row 0 at the bottom (as glReadPixels reads),
/// on `threads` threads (rows interleaved). Pixels whose ray misses the box are 0.
std::vector<float> ReferenceMarch(const ReferenceVolume& volume, const ShadeParams& params, const ReferenceView& view,
                                  int threads = 1);
