// Wavelet noise: the periodic 128^3 tile's filters, its derivatives and curl, and the
// clamped filters and their grid drivers that split an energy field into a smooth part
// and a remainder.
//
// The filters take the coefficients of the object they work for (its analysis and
// refinement tables), so an object with other tables filters with those.
#pragma once

#include <cstdint>

#include "core/SDPoint3.h"
#include "platform/Export.h"

class SmokeDynamicsMem;

/// Edge of the noise tile in cells; the tile is periodic with this period on every axis.
constexpr int kNoiseTileSize = 128;
constexpr int64_t kNoiseTileCells = int64_t{kNoiseTileSize} * kNoiseTileSize * kNoiseTileSize;

// ---- Periodic filters (n a power of two, 128 in every use) ------------------------------

/// out[j] = sum over m of a[m] * in[(2j - 16 + m) mod n], j < n/2 (stride 1, 128, 16384).
KVR_API void WaveletDownsamplePeriodic(const SmokeDynamicsMem& o, const float* in, float* out, int n);
KVR_API void WaveletDownsamplePeriodicY(const SmokeDynamicsMem& o, const float* in, float* out, int n);
KVR_API void WaveletDownsamplePeriodicZ(const SmokeDynamicsMem& o, const float* in, float* out, int n);
/// out[2m] = c[2] in[m] + c[0] in[m+1], out[2m+1] = c[3] in[m] + c[1] in[m+1] (m+1 mod n/2).
KVR_API void WaveletUpsamplePeriodic(const SmokeDynamicsMem& o, const float* in, float* out, int n);
KVR_API void WaveletUpsamplePeriodicY(const SmokeDynamicsMem& o, const float* in, float* out, int n);
KVR_API void WaveletUpsamplePeriodicZ(const SmokeDynamicsMem& o, const float* in, float* out, int n);

// ---- Clamped filters on a line of any length ---------------------------------------------

/// The first n/2 elements of the output line: the analysis filter with the line's ends
/// repeated beyond them. The rest of the output line is not written. A line of fewer
/// than 2 elements has no coarse part: nothing is written.
KVR_API void WaveletDownsampleClamped(const SmokeDynamicsMem& o, const float* in, float* out, int n, int64_t stride);
/// All n elements of the output line from the first n/2 of the input line (the coarse
/// part), the last coarse value repeated. Nothing for fewer than 2 elements.
KVR_API void WaveletUpsampleClamped(const SmokeDynamicsMem& o, const float* in, float* out, int n, int64_t stride);

/// The clamped filters over every line of the object's grid along one axis, thread t of
/// count: the X drivers take the y rows t, t + count, ..., the others the x planes.
/// No barrier: the caller separates the passes.
KVR_API void WaveletDownsampleClampedX(SmokeDynamicsMem& o, int t, int count, float* out, const float* in);
KVR_API void WaveletDownsampleClampedY(SmokeDynamicsMem& o, int t, int count, float* out, const float* in);
KVR_API void WaveletDownsampleClampedZ(SmokeDynamicsMem& o, int t, int count, float* out, const float* in);
KVR_API void WaveletUpsampleClampedX(SmokeDynamicsMem& o, int t, int count, float* out, const float* in);
KVR_API void WaveletUpsampleClampedY(SmokeDynamicsMem& o, int t, int count, float* out, const float* in);
KVR_API void WaveletUpsampleClampedZ(SmokeDynamicsMem& o, int t, int count, float* out, const float* in);

// ---- Tile evaluation -------------------------------------------------------------------

/// Partial derivative along x, y or z of the tile's quadratic B-spline at p (in tile
/// cells). A point with a non-finite coordinate gives 0; any finite point wraps into
/// the tile, however far outside it lies.
KVR_API float WaveletNoiseDX(const float p[3], const float* tile);
KVR_API float WaveletNoiseDY(const float p[3], const float* tile);
KVR_API float WaveletNoiseDZ(const float p[3], const float* tile);
/// A divergence-free vector: the curl of three decorrelated copies of the noise (the
/// tile read 64 cells apart on x, y and z). Zero without a tile.
KVR_API SDPoint3 WaveletNoiseCurl(const SmokeDynamicsMem& o, const SDPoint3& p);
/// The curl at four points, each bit for bit as WaveletNoiseCurl gives it (the points
/// share the arithmetic's vector lanes).
KVR_API void WaveletNoiseCurl4(const SmokeDynamicsMem& o, const SDPoint3 p[4], SDPoint3 out[4]);
