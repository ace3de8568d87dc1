// What the container holds at a point: single- and multi-field queries at world
// points, at grid coordinates and at cells, and the ray clip against the grid's box.
//
// Each query places the point once for all channels it reads. Whether a point is
// inside is decided on the float coordinate before any conversion, so NaN, infinite
// and absurdly large points are simply outside and never index memory. The queries
// only read the object; any number of threads may call them at once.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <type_traits>

#include "core/CentredPlacement.h"
#include "core/GridMapping.h"
#include "core/Interpolation.h"
#include "core/KernelGrid.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VoxelFlags.h"

// The record is read and written by member offset on the host's side.
static_assert(std::is_standard_layout_v<VoxelSample> && std::is_trivially_copyable_v<VoxelSample>);
// Each member's byte offset and the total size are pinned here, so reordering, resizing or
// inserting a member of VoxelSample fails the build instead of silently moving what the host
// reads. For example, color at 68 and flags at 80 leave 12 bytes, room for three 4-byte floats.
static_assert(offsetof(VoxelSample, reserved) == 0 && sizeof(VoxelSample::reserved) == 8);
static_assert(offsetof(VoxelSample, shadeMode) == 8);
static_assert(offsetof(VoxelSample, shadeSwitch) == 12);
static_assert(offsetof(VoxelSample, reserved2) == 16);
static_assert(offsetof(VoxelSample, shadeColor) == 20);
static_assert(offsetof(VoxelSample, reserved3) == 32);
static_assert(offsetof(VoxelSample, fuel) == 44);
static_assert(offsetof(VoxelSample, oxygen) == 48);
static_assert(offsetof(VoxelSample, smoke) == 52);
static_assert(offsetof(VoxelSample, temperature) == 56);
static_assert(offsetof(VoxelSample, vorticity) == 60);
static_assert(offsetof(VoxelSample, shadeStep) == 64);
static_assert(offsetof(VoxelSample, color) == 68);
// flags is 4 bytes wide, although the cell flags copied into it below are 16-bit values.
static_assert(offsetof(VoxelSample, flags) == 80 && sizeof(VoxelSample::flags) == 4);
static_assert(offsetof(VoxelSample, velocity) == 84);
static_assert(offsetof(VoxelSample, texture) == 96);
static_assert(offsetof(VoxelSample, textureB) == 108);
static_assert(offsetof(VoxelSample, shadeWeights) == 120);
static_assert(offsetof(VoxelSample, reserved4) == 128);
static_assert(offsetof(VoxelSample, sourceWeight) == 132);
// shadeAccum ends exactly at byte 184 (136 + 48), the total size, so the record has no trailing
// padding.
static_assert(offsetof(VoxelSample, shadeAccum) == 136 && sizeof(VoxelSample::shadeAccum) == 48);
static_assert(sizeof(VoxelSample) == 184);

namespace {

// Casts the untyped fieldData slot to floats. Callers throughout treat a null result as a field
// that is not allocated.
const float* FloatField(const SmokeDynamicsMem& o, FieldId id) { return static_cast<const float*>(o.fieldData[id]); }

const uint16_t* U16Field(const SmokeDynamicsMem& o, FieldId id)
{
    return static_cast<const uint16_t*>(o.fieldData[id]);
}

// The reference-to-array parameter accepts only a three-element array. A vector set counts as
// usable only when no component pointer is null.
template <typename T>
bool AllThree(const T* const (&a)[3])
{
    return a[0] && a[1] && a[2];
}

// ---- Placements (one axis of n cells) ---------------------------------------------

/// Simple placement: inside from the first cell centre to half a cell beyond the upper
/// face, fading to 0 over that last stretch; no fade at the lower side.
bool PlaceSimple(float g, int32_t n, int32_t& b, float& t, float& fade)
{
    // Cell b has its centre at grid coordinate b + 0.5, and t is the offset from that centre. The
    // negated range test also rejects NaN, because every comparison with NaN is false. With n =
    // 10: g = 3.7 gives h = 4.2, b = 3, t = 0.2; g = 9.7 gives b = 9, clamped to 8 with t = 1 and
    // fade multiplied by 10.5 - 9.7 = 0.8. At g = 10.5, h = 11 fails the test, so the fade reaches
    // 0 exactly at the outer limit.
    const float h = g + 0.5f;
    if (!(h >= 1.0f && h < static_cast<float>(n) + 1.0f)) return false;
    b = static_cast<int32_t>(h) - 1;
    if (b > n - 2) {
        b = n - 2;
        t = 1.0f;
        fade *= static_cast<float>(n) + 0.5f - g;
    } else {
        t = g - static_cast<float>(b) - 0.5f;
    }
    return true;
}

/// The containing cell (truncated toward zero), moved in from the outermost layer so
/// that the boundary cells, which the solvers overwrite, are never read.
bool PlaceNearestInward(float g, int32_t n, int32_t& i)
{
    // The range -1 < g < n admits the thin strip below the lower face, which truncates to 0. With
    // n = 10: g = -0.5 becomes cell 1, g = 9.9 becomes cell 8, and g = 4.3 stays cell 4.
    if (!(g > -1.0f && g < static_cast<float>(n))) return false;
    i = static_cast<int32_t>(g);
    if (i == 0)
        i = 1;
    else if (i == n - 1)
        i = n - 2;
    return true;
}

/// The cell whose centre is nearest (coordinate + 0.5 truncated toward zero).
bool PlaceRounded(float g, int32_t n, int32_t& i)
{
    // With n = 10: g = -1.2 gives h = -0.7 and cell 0; g = 9.4 gives h = 9.9 and cell 9; g = 9.5
    // gives h = 10, which is outside. The result therefore always lies in 0..n-1.
    const float h = g + 0.5f;
    if (!(h > -1.0f && h < static_cast<float>(n))) return false;
    i = static_cast<int32_t>(h);
    return true;
}

/// The cell truncated toward zero, when it lies in the grid.
bool PlaceContaining(float g, int32_t n, int32_t& i)
{
    // g = -0.5 truncates toward zero to cell 0, so the strip just below the lower face counts as
    // cell 0 rather than being rejected.
    if (!(g > -1.0f && g < static_cast<float>(n))) return false;
    i = static_cast<int32_t>(g);
    return true;
}

bool PlaceSimple3(const GridDims& d, const SDPoint3& g, GridPlacement& p, float& fade)
{
    fade = 1.0f;
    return PlaceSimple(g.x, d.nx, p.i, p.tx, fade) && PlaceSimple(g.y, d.ny, p.j, p.ty, fade) &&
           PlaceSimple(g.z, d.nz, p.k, p.tz, fade);
}

// ---- Fields of a multi-field query --------------------------------------------------

/// The arrays a query reads: the simulation or the output set, with the shared colour
/// and flags. A vector set counts as present only when all three components exist.
struct SampleFields {
    // Any of these pointers may be null when the field is not allocated, and each query checks
    // before reading.
    const float* fuel;
    const float* oxygen;
    const float* smoke;
    const float* temperature;
    const float* velocity[3];
    const float* texture[3];
    const float* textureB[3];
    const uint16_t* color[3];
};

SampleFields FieldsFor(const SmokeDynamicsMem& o, VoxelSampleMask mask)
{
    // SAMPLE_SIMULATION chooses the simulation set; otherwise the output set is used, whose fire
    // field fills the fuel slot. The colour fields are the same in both sets.
    const bool sim = (mask & SAMPLE_SIMULATION) != 0;
    SampleFields f;
    f.fuel = FloatField(o, sim ? FIELD_FUEL : FIELD_OUT_FIRE);
    f.oxygen = FloatField(o, sim ? FIELD_OXYGEN : FIELD_OUT_OXYGEN);
    f.smoke = FloatField(o, sim ? FIELD_SMOKE : FIELD_OUT_SMOKE);
    f.temperature = FloatField(o, sim ? FIELD_TEMPERATURE : FIELD_OUT_TEMPERATURE);
    const FieldId velocity = sim ? FIELD_VELOCITY_X : FIELD_OUT_VELOCITY_X;
    const FieldId texture = sim ? FIELD_TEXTURE_X : FIELD_OUT_TEXTURE_X;
    const FieldId textureB = sim ? FIELD_TEXTURE_BX : FIELD_OUT_TEXTURE_BX;
    for (int n = 0; n < 3; ++n) {
        // The components are reached as base + n, which relies on the X, Y and Z field ids being
        // consecutive. Colour relies on the same ordering from FIELD_COLOR_R.
        f.velocity[n] = FloatField(o, static_cast<FieldId>(velocity + n));
        f.texture[n] = FloatField(o, static_cast<FieldId>(texture + n));
        f.textureB[n] = FloatField(o, static_cast<FieldId>(textureB + n));
        f.color[n] = U16Field(o, static_cast<FieldId>(FIELD_COLOR_R + n));
    }
    return f;
}

// Written to a texture triple when texture is not requested or not fully allocated, as opposed to
// a zero vector.
const SDPoint3 kNoTextureSet{kNoTexture, kNoTexture, kNoTexture};

SDPoint3 TrilinearTriple(const float* const (&v)[3], const GridDims& d, const GridPlacement& p, float fade)
{
    // All three components share one placement and are scaled by the same edge fade.
    return {TrilinearAt(v[0], d, p) * fade, TrilinearAt(v[1], d, p) * fade, TrilinearAt(v[2], d, p) * fade};
}

SDPoint3 CellTriple(const float* const (&v)[3], int64_t cell) { return {v[0][cell], v[1][cell], v[2][cell]}; }

/// Magnitude of the velocity's curl at cell (i, j, k) by central differences in cell
/// units; every index must have a neighbour on both sides.
float CurlMagnitude(const float* const (&v)[3], const GridDims& d, int32_t i, int32_t j, int32_t k)
{
    // The neighbour strides follow the same layout that GetSampleAtIndex decodes: z neighbours are
    // 1 apart, y neighbours d.nz apart and x neighbours d.strideX apart. The 0.5 turns each
    // difference across two cells into a per-cell derivative.
    const int64_t c = d.Index(i, j, k);
    const int64_t sx = d.strideX, sy = d.nz;
    const float* vx = v[0];
    const float* vy = v[1];
    const float* vz = v[2];
    const float cx = ((vz[c + sy] - vz[c - sy]) - (vy[c + 1] - vy[c - 1])) * 0.5f;
    const float cy = ((vx[c + 1] - vx[c - 1]) - (vz[c + sx] - vz[c - sx])) * 0.5f;
    const float cz = ((vy[c + sx] - vy[c - sx]) - (vx[c + sy] - vx[c - sy])) * 0.5f;
    return std::sqrt(cx * cx + cy * cy + cz * cz);
}

/// SampleAt and SampleAtGrid: centre placement with edge fade at grid coordinate g.
/// markedColor: colour weighted by VOXEL_MARKED in the 0..65535 scale (as the GPU
/// preview packs it) instead of plain trilinear in the 0..1 scale.
bool SampleCentredAt(const SmokeDynamicsMem& o, const SDPoint3& g, VoxelSampleMask mask, VoxelSample* s,
                     bool markedColor)
{
    // Any missing prerequisite returns false before the sample is touched: flag field, output
    // pointer or grid.
    const uint16_t* flags = U16Field(o, FIELD_FLAGS);
    GridDims d;
    if (!flags || !s || !KernelGridOf(o, d)) return false;
    GridPlacement p;
    float fade;
    if (!PlaceCentred3(d, g, p, fade)) return false;

    // Inside means 0 <= g < n on each axis, so the truncations are in range.
    const uint16_t cellFlags =
        flags[d.Index(static_cast<int32_t>(g.x), static_cast<int32_t>(g.y), static_cast<int32_t>(g.z))];
    // Flags are stored before the empty test, so a caller that asked for them receives them even
    // when the call then returns false.
    if (mask & SAMPLE_FLAGS) s->flags = cellFlags;
    // Empty voxels count as a miss unless the caller asks for them with SAMPLE_EMPTY_VOXELS.
    if ((cellFlags & VOXEL_EMPTY) && !(mask & SAMPLE_EMPTY_VOXELS)) return false;

    const SampleFields f = FieldsFor(o, mask);
    // An unrequested or absent scalar is written as 0 rather than left as it was, unlike
    // GetSampleAtIndex, which leaves such members untouched.
    const auto scalar = [&](VoxelSampleMask bit, const float* v) {
        return (mask & bit) && v ? TrilinearAt(v, d, p) * fade : 0.0f;
    };
    s->fuel = scalar(SAMPLE_FUEL, f.fuel);
    s->oxygen = scalar(SAMPLE_OXYGEN, f.oxygen);
    s->smoke = scalar(SAMPLE_SMOKE, f.smoke);
    s->temperature = scalar(SAMPLE_TEMPERATURE, f.temperature);
    // sourceWeight is written only when fuel is both requested and allocated; otherwise it keeps
    // whatever the caller had in it.
    if ((mask & SAMPLE_FUEL) && f.fuel) s->sourceWeight = SourceShare(flags, d, p);

    if ((mask & SAMPLE_COLOR) && AllThree(f.color)) {
        float rgb[3];
        if (markedColor) {
            BlendMaskedU16(f.color, 3, flags, VOXEL_MARKED, d, p, 1.0f, rgb);
        } else {
            // Colour is stored as 16-bit values, and dividing by 65535 brings the interpolated
            // value into the 0..1 scale.
            for (int n = 0; n < 3; ++n) rgb[n] = TrilinearAt(f.color[n], d, p) / 65535.0f;
        }
        for (int n = 0; n < 3; ++n) s->color[n] = rgb[n] * fade;
    } else {
        s->color[0] = -1.0f;  // no colour
        s->color[1] = s->color[2] = 0.0f;
    }

    const bool hasVelocity = AllThree(f.velocity);
    s->velocity = (mask & SAMPLE_VELOCITY) && hasVelocity ? TrilinearTriple(f.velocity, d, p, fade) : SDPoint3{};
    const bool textures = (mask & SAMPLE_TEXTURE) != 0;
    s->texture = textures && AllThree(f.texture) ? TrilinearTriple(f.texture, d, p, fade) : kNoTextureSet;
    s->textureB = textures && AllThree(f.textureB) ? TrilinearTriple(f.textureB, d, p, fade) : kNoTextureSet;

    // Vorticity is taken at the placement's base cell rather than interpolated, and only when that
    // cell has a lower neighbour on every axis; otherwise it is 0.
    const bool curl = (mask & SAMPLE_VORTICITY) && hasVelocity && p.i >= 1 && p.j >= 1 && p.k >= 1;
    s->vorticity = curl ? CurlMagnitude(f.velocity, d, p.i, p.j, p.k) : 0.0f;
    return true;
}

}  // namespace

bool SmokeDynamicsMem::SampleAt(const SDPoint3& worldPoint, VoxelSampleMask mask, VoxelSample* sample)
{
    // Converts the world point to grid coordinates first and uses plain trilinear colour.
    return SampleCentredAt(*this, WorldToGrid(*this, worldPoint), mask, sample, false);
}

bool SmokeDynamicsMem::SampleAtGrid(const SDPoint3& gridPoint, VoxelSampleMask mask, VoxelSample* sample)
{
    // Takes grid coordinates as given, with no world conversion, and uses the VOXEL_MARKED colour
    // blend.
    return SampleCentredAt(*this, gridPoint, mask, sample, true);
}

// Reads one cell with no interpolation, fade, empty-voxel test, flags or vorticity. Requested
// fields that are missing are written as 0, and so is colour, instead of the -1 marker
// SampleCentredAt uses.
bool SmokeDynamicsMem::LookupSampleAt(const SDPoint3& worldPoint, VoxelSampleMask mask, VoxelSample* sample)
{
    GridDims d;
    if (!sample || !KernelGridOf(*this, d)) return false;
    const SDPoint3 g = WorldToGrid(*this, worldPoint);
    int32_t i, j, k;
    if (!PlaceNearestInward(g.x, d.nx, i) || !PlaceNearestInward(g.y, d.ny, j) || !PlaceNearestInward(g.z, d.nz, k))
        return false;
    const int64_t cell = d.Index(i, j, k);
    const SampleFields f = FieldsFor(*this, mask);
    const auto scalar = [&](VoxelSampleMask bit, const float* v) { return (mask & bit) && v ? v[cell] : 0.0f; };
    sample->fuel = scalar(SAMPLE_FUEL, f.fuel);
    sample->oxygen = scalar(SAMPLE_OXYGEN, f.oxygen);
    sample->smoke = scalar(SAMPLE_SMOKE, f.smoke);
    sample->temperature = scalar(SAMPLE_TEMPERATURE, f.temperature);
    const bool color = (mask & SAMPLE_COLOR) && AllThree(f.color);
    for (int n = 0; n < 3; ++n) sample->color[n] = color ? f.color[n][cell] / 65535.0f : 0.0f;
    sample->velocity = (mask & SAMPLE_VELOCITY) && AllThree(f.velocity) ? CellTriple(f.velocity, cell) : SDPoint3{};
    const bool textures = (mask & SAMPLE_TEXTURE) != 0;
    sample->texture = textures && AllThree(f.texture) ? CellTriple(f.texture, cell) : kNoTextureSet;
    sample->textureB = textures && AllThree(f.textureB) ? CellTriple(f.textureB, cell) : kNoTextureSet;
    return true;
}

// Reads one cell by flat index. Only fields that are both requested and allocated are written, so
// the caller's existing values survive in the rest.
bool SmokeDynamicsMem::GetSampleAtIndex(uint64_t index, VoxelSampleMask mask, VoxelSample* sample)
{
    const uint16_t* flags = U16Field(*this, FIELD_FLAGS);
    GridDims d;
    if (!flags || !sample || !KernelGridOf(*this, d)) return false;
    // The index must lie below both the object's cellCount and the grid's own cell count, so
    // neither bound alone can let it run past an array.
    if (index >= static_cast<uint64_t>(cellCount) || index >= static_cast<uint64_t>(d.CellCount())) return false;
    const int64_t cell = static_cast<int64_t>(index);
    // Empty cells are rejected before flags are stored, the reverse of SampleCentredAt's order, so
    // here a rejected call writes nothing.
    if (flags[cell] & VOXEL_EMPTY) return false;
    if (mask & SAMPLE_FLAGS) sample->flags = flags[cell];

    const SampleFields f = FieldsFor(*this, mask);
    const auto scalar = [&](VoxelSampleMask bit, const float* v, float& out) {
        if ((mask & bit) && v) out = v[cell];
    };
    scalar(SAMPLE_FUEL, f.fuel, sample->fuel);
    scalar(SAMPLE_OXYGEN, f.oxygen, sample->oxygen);
    scalar(SAMPLE_SMOKE, f.smoke, sample->smoke);
    scalar(SAMPLE_TEMPERATURE, f.temperature, sample->temperature);
    const bool hasVelocity = AllThree(f.velocity);
    if ((mask & SAMPLE_VELOCITY) && hasVelocity) sample->velocity = CellTriple(f.velocity, cell);
    if (mask & SAMPLE_TEXTURE) {
        if (AllThree(f.texture)) sample->texture = CellTriple(f.texture, cell);
        if (AllThree(f.textureB)) sample->textureB = CellTriple(f.textureB, cell);
    }
    if ((mask & SAMPLE_COLOR) && AllThree(f.color))
        for (int n = 0; n < 3; ++n) sample->color[n] = f.color[n][cell] / 65535.0f;
    if ((mask & SAMPLE_VORTICITY) && hasVelocity) {
        // Decodes the flat index with z fastest. If strideX is 100 and nz is 10, cell 345 gives i
        // = 3, j = 45 / 10 = 4, k = 5.
        const int32_t i = static_cast<int32_t>(cell / d.strideX);
        const int32_t j = static_cast<int32_t>(cell % d.strideX / d.nz);
        const int32_t k = static_cast<int32_t>(cell % d.nz);
        // This requires a neighbour on both sides of every axis, which is stricter than the
        // lower-side check in SampleCentredAt; boundary cells report 0.
        const bool interior = i >= 1 && i <= d.nx - 2 && j >= 1 && j <= d.ny - 2 && k >= 1 && k <= d.nz - 2;
        sample->vorticity = interior ? CurlMagnitude(f.velocity, d, i, j, k) : 0.0f;
    }
    return true;
}

// Uses two placements: the containing cell for the empty test, then the simple placement for
// interpolation. A point can pass the first and fail the second; g.x = 0.2 lies in cell 0 but
// below the first centre at 0.5, so it returns false. When out is null, the call serves only as an
// inside test.
bool SmokeDynamicsMem::SampleArrayAt(const SDPoint3& worldPoint, const float* values, float* out, bool skipEmpty)
{
    GridDims d;
    if (!values || !KernelGridOf(*this, d)) return false;
    const SDPoint3 g = WorldToGrid(*this, worldPoint);
    int32_t ci, cj, ck;
    if (!PlaceContaining(g.x, d.nx, ci) || !PlaceContaining(g.y, d.ny, cj) || !PlaceContaining(g.z, d.nz, ck))
        return false;
    const uint16_t* flags = U16Field(*this, FIELD_FLAGS);
    if (skipEmpty && flags && (flags[d.Index(ci, cj, ck)] & VOXEL_EMPTY)) return false;
    GridPlacement p;
    float fade;
    if (!PlaceSimple3(d, g, p, fade)) return false;
    if (out) *out = TrilinearAt(values, d, p) * fade;
    return true;
}

SDPoint3 SmokeDynamicsMem::SampleVectorAt(const SDPoint3& worldPoint, const float* x, const float* y, const float* z)
{
    GridDims d;
    GridPlacement p;
    float fade;
    // Outside points, and a missing grid, give a zero vector. A null component array gives 0 for
    // just that component, and empty voxels are not tested.
    if (!KernelGridOf(*this, d) || !PlaceSimple3(d, WorldToGrid(*this, worldPoint), p, fade)) return {};
    const auto component = [&](const float* v) { return v ? TrilinearAt(v, d, p) * fade : 0.0f; };
    return {component(x), component(y), component(z)};
}

SDPoint3 SmokeDynamicsMem::SampleTextureAt(const SDPoint3& worldPoint)
{
    const float* const texture[3] = {FloatField(*this, FIELD_OUT_TEXTURE_X), FloatField(*this, FIELD_OUT_TEXTURE_Y),
                                     FloatField(*this, FIELD_OUT_TEXTURE_Z)};
    GridDims d;
    GridPlacement p;
    float fade;
    if (!AllThree(texture) || !KernelGridOf(*this, d) || !PlaceSimple3(d, WorldToGrid(*this, worldPoint), p, fade))
        return {};
    const uint16_t* flags = U16Field(*this, FIELD_FLAGS);
    // The empty test uses the interpolation base cell, not the containing cell as in
    // SampleArrayAt. Missing fields, an outside point and an empty voxel all give a zero vector
    // rather than kNoTextureSet.
    if (flags && (flags[d.Index(p.i, p.j, p.k)] & VOXEL_EMPTY)) return {};
    return TrilinearTriple(texture, d, p, fade);
}

bool SmokeDynamicsMem::SampleVelocityAt(const SDPoint3& worldPoint, SDPoint3* out)
{
    const float* const velocity[3] = {FloatField(*this, FIELD_OUT_VELOCITY_X), FloatField(*this, FIELD_OUT_VELOCITY_Y),
                                      FloatField(*this, FIELD_OUT_VELOCITY_Z)};
    GridDims d;
    GridPlacement p;
    float fade;
    if (!AllThree(velocity) || !KernelGridOf(*this, d) || !PlaceSimple3(d, WorldToGrid(*this, worldPoint), p, fade)) {
        // On failure the output is zeroed, so the caller never reads a stale vector.
        if (out) *out = SDPoint3{};
        return false;
    }
    if (out) *out = TrilinearTriple(velocity, d, p, fade);
    return true;
}

namespace {

bool SampleOutputScalar(const SmokeDynamicsMem& o, FieldId id, const SDPoint3& worldPoint, float* out)
{
    const float* v = FloatField(o, id);
    GridDims d;
    GridPlacement p;
    float fade;
    if (!v || !KernelGridOf(o, d) || !PlaceSimple3(d, WorldToGrid(o, worldPoint), p, fade)) {
        // Zeroed on failure for the same reason as in SampleVelocityAt, giving the caller a
        // defined value.
        if (out) *out = 0.0f;
        return false;
    }
    if (out) *out = TrilinearAt(v, d, p) * fade;
    return true;
}

}  // namespace

bool SmokeDynamicsMem::SampleSmokeAt(const SDPoint3& worldPoint, float* out)
{
    return SampleOutputScalar(*this, FIELD_OUT_SMOKE, worldPoint, out);
}

bool SmokeDynamicsMem::SampleTemperatureAt(const SDPoint3& worldPoint, float* out)
{
    return SampleOutputScalar(*this, FIELD_OUT_TEMPERATURE, worldPoint, out);
}

// Reads the cell with the nearest centre, with no interpolation. It returns true for any point
// inside even when the velocity or smoke field is absent, and in that case the matching output
// keeps its prior value.
bool SmokeDynamicsMem::LookupVelocitySmokeAt(const SDPoint3& worldPoint, SDPoint3* velocity, float* smoke)
{
    GridDims d;
    if (!KernelGridOf(*this, d)) return false;
    const SDPoint3 g = WorldToGrid(*this, worldPoint);
    int32_t i, j, k;
    if (!PlaceRounded(g.x, d.nx, i) || !PlaceRounded(g.y, d.ny, j) || !PlaceRounded(g.z, d.nz, k)) return false;
    const int64_t cell = d.Index(i, j, k);
    const float* const v[3] = {FloatField(*this, FIELD_OUT_VELOCITY_X), FloatField(*this, FIELD_OUT_VELOCITY_Y),
                               FloatField(*this, FIELD_OUT_VELOCITY_Z)};
    if (velocity && AllThree(v)) *velocity = CellTriple(v, cell);
    const float* s = FloatField(*this, FIELD_OUT_SMOKE);
    if (smoke && s) *smoke = s[cell];
    return true;
}

bool SmokeDynamicsMem::IntersectRay(const SDPoint3& origin, const SDPoint3& direction, float* tNear, float* tFar)
{
    const SDBox& box = worldBounds;
    // An empty box (no geometry yet) is met by no ray; a ray with a non-finite
    // component has no place to start or no direction to go.
    if (box.IsEmpty()) return false;
    for (int a = 0; a < 3; ++a)
        if (!std::isfinite(origin[a]) || !std::isfinite(direction[a])) return false;

    // The slab method starts from an effectively unbounded parameter interval and narrows it axis
    // by axis.
    float nearT = -1e15f, farT = 1e15f;
    for (int a = 0; a < 3; ++a) {
        const float o = origin[a], dir = direction[a];
        // A ray parallel to this pair of faces either stays between them for its whole length or
        // never meets the box.
        if (dir == 0.0f) {
            if (o < box.min[a] || o > box.max[a]) return false;
            continue;
        }
        // Box 0..10 on x, origin -5, direction 2: t1 = 2.5 and t2 = 7.5. A negative direction
        // yields them reversed, hence the swap.
        float t1 = (box.min[a] - o) / dir;
        float t2 = (box.max[a] - o) / dir;
        if (t1 > t2) std::swap(t1, t2);
        nearT = std::max(nearT, t1);
        farT = std::min(farT, t2);
        // An empty interval misses the box. A far value below 0 means the box lies wholly behind
        // the origin.
        if (nearT > farT || farT < 0.0f) return false;
    }
    // An origin inside the box has a negative near value that is reported as 0. Origin 5,
    // direction 1, box 0..10 gives t1 = -5, t2 = 5, so tNear = 0 and tFar = 5.
    if (tNear) *tNear = nearT < 0.0f ? 0.0f : nearT;
    if (tFar) *tFar = farT;
    return true;
}
