// The object's interpolation operations in grid coordinates: thin wrappers that pick
// the fields, the kernel (trilinear or limited cubic) and the colour weights, and call
// the free kernels of core/Interpolation.h. They only read the object; any number of
// worker threads call them at once.
#include <atomic>

#include "core/Interpolation.h"
#include "core/KernelGrid.h"
#include "core/SmokeDynamicsMem.h"

namespace {

// A field without storage gives null here; every caller checks the pointer before reading through
// it.
const float* FloatField(const SmokeDynamicsMem& o, FieldId id) { return static_cast<const float*>(o.fieldData[id]); }

const uint16_t* U16Field(const SmokeDynamicsMem& o, FieldId id)
{
    return static_cast<const uint16_t*>(o.fieldData[id]);
}

// A null output pointer means the caller does not want that value, so it is dropped rather than
// written.
inline void Put(float* out, float value)
{
    if (out) *out = value;
}

/// Three components of one vector field set at a position; a component without
/// storage reads 0.
void SampleTriple(const SmokeDynamicsMem& o, FieldId first, bool cubic, float x, float y, float z, float* a, float* b,
                  float* c)
{
    GridDims d;
    // When KernelGridOf fails, control falls to the second loop, where every wanted component
    // reads 0 and nothing is sampled.
    const bool ready = KernelGridOf(o, d);
    float* out[3] = {a, b, c};
    // One trilinear placement serves all three components because they share the grid; the cubic
    // path places each call inside SampleCubic.
    if (!cubic && ready) {
        const GridPlacement p = PlaceInGrid(d, x, y, z);
        for (int n = 0; n < 3; ++n) {
            // The three components are taken as the consecutive FieldId values first, first + 1
            // and first + 2.
            const float* v = FloatField(o, static_cast<FieldId>(first + n));
            Put(out[n], v ? TrilinearAt(v, d, p) : 0.0f);
        }
        return;
    }
    for (int n = 0; n < 3; ++n) {
        const float* v = FloatField(o, static_cast<FieldId>(first + n));
        Put(out[n], v && ready ? SampleCubic(v, d, x, y, z) : 0.0f);
    }
}

}  // namespace

void SmokeDynamicsMem::InterpolateColor(SDPoint3* out, const uint16_t* red, const uint16_t* green,
                                        const uint16_t* blue, float x, float y, float z)
{
    // The object's own colour fields must exist even though the arrays sampled are the ones passed
    // in; otherwise out is left untouched.
    if (!fieldData[FIELD_COLOR_R] || !fieldData[FIELD_COLOR_G] || !fieldData[FIELD_COLOR_B]) return;
    GridDims d;
    if (!out || !red || !green || !blue || !KernelGridOf(*this, d)) return;
    float rgb[3];
    // The weights come from workMaskU16: a cell with a zero mask word is left out of the blend.
    SampleMaskedRGB(red, green, blue, workMaskU16, d, x, y, z, rgb);
    *out = SDPoint3{rgb[0], rgb[1], rgb[2]};
}

void SmokeDynamicsMem::InterpolateU16(float* out, const uint16_t* values, float x, float y, float z)
{
    GridDims d;
    // out keeps its previous value when the pointers are null or the grid is not usable.
    if (!out || !values || !KernelGridOf(*this, d)) return;
    *out = SampleMaskedU16(values, workMaskU16, d, x, y, z);
}

void SmokeDynamicsMem::InterpolateFields(float* fuel, float* oxygen, float* temperature, float* smoke,
                                         SDPoint3* color, float x, float y, float z)
{
    GridDims d;
    if (!KernelGridOf(*this, d)) return;
    // The channel set is read once, so every output of this call follows the same set even if
    // another thread changes it meanwhile.
    const uint32_t active = activeChannels.load(std::memory_order_relaxed);
    // This one placement serves both the colour blend and every trilinear scalar below.
    const GridPlacement p = PlaceInGrid(d, x, y, z);

    // Colour is never cubic: its weights would not survive the cubic's wider stencil.
    const uint16_t* red = U16Field(*this, FIELD_COLOR_R);
    const uint16_t* green = U16Field(*this, FIELD_COLOR_G);
    const uint16_t* blue = U16Field(*this, FIELD_COLOR_B);
    if ((active & CHANNEL_COL) && color && red && green && blue) {
        const uint16_t* const channels[3] = {red, green, blue};
        float rgb[3];
        // weightBits 0xFFFF admits any cell whose mask word has a bit set, the same test as the
        // non-zero rule of SampleMaskedU16.
        BlendMaskedU16(channels, 3, workMaskU16, 0xFFFF, d, p, kMaskedColorGain, rgb);
        *color = SDPoint3{rgb[0], rgb[1], rgb[2]};
    }

    const bool cubic = cubicInterpolation != 0;
    const struct {
        ChannelMask bit;
        FieldId id;
        float* out;
    } scalars[] = {{CHANNEL_FIRE, FIELD_FUEL, fuel},
                   {CHANNEL_OXY, FIELD_OXYGEN, oxygen},
                   {CHANNEL_TEMP, FIELD_TEMPERATURE, temperature},
                   {CHANNEL_SMOKE, FIELD_SMOKE, smoke}};
    for (const auto& s : scalars) {
        const float* v = FloatField(*this, s.id);
        // An output is left as it was when its channel is off, the caller passed null, or the
        // field has no storage.
        if (!(active & s.bit) || !s.out || !v) continue;
        *s.out = cubic ? SampleCubic(v, d, x, y, z) : TrilinearAt(v, d, p);
    }
}

void SmokeDynamicsMem::InterpolateArray(float* out, const float* values, float x, float y, float z, bool allowCubic)
{
    GridDims d;
    // allowCubic lets a caller force trilinear even while the object asks for cubic interpolation.
    if (!out || !values || !KernelGridOf(*this, d)) return;
    *out = cubicInterpolation != 0 && allowCubic ? SampleCubic(values, d, x, y, z) : SampleTrilinear(values, d, x, y, z);
}

void SmokeDynamicsMem::SampleVelocity(float* vx, float* vy, float* vz, float x, float y, float z, bool allowCubic)
{
    SampleTriple(*this, FIELD_VELOCITY_X, cubicInterpolation != 0 && allowCubic, x, y, z, vx, vy, vz);
}

void SmokeDynamicsMem::SampleTexture(float* u, float* v, float* w, float x, float y, float z)
{
    // Unlike velocity, the texture coordinates always follow the object's cubic setting.
    SampleTriple(*this, FIELD_TEXTURE_X, cubicInterpolation != 0, x, y, z, u, v, w);
}

void SmokeDynamicsMem::SampleTextureB(float* u, float* v, float* w, float x, float y, float z)
{
    SampleTriple(*this, FIELD_TEXTURE_BX, cubicInterpolation != 0, x, y, z, u, v, w);
}

float SmokeDynamicsMem::LimitedCubic(float pMinus1, float p0, float p1, float p2, float t)
{
    return LimitedCubic1D(pMinus1, p0, p1, p2, t);
}

// GridDims is built straight from the geometry here, without the usability check of KernelGridOf.
void SmokeDynamicsMem::ClipSegmentToGrid(float x0, float y0, float z0, float* x1, float* y1, float* z1,
                                         float* fraction)
{
    ::ClipSegmentToGrid(GridDims{Nx(), Ny(), Nz(), strideX}, x0, y0, z0, x1, y1, z1, fraction);
}

// voxelSize sets the threshold below which an axis counts as having no motion.
void SmokeDynamicsMem::ClipStepToCell(float x0, float y0, float z0, float* x1, float* y1, float* z1)
{
    ::ClipStepToCell(voxelSize, x0, y0, z0, x1, y1, z1);
}
