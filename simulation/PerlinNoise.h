// Perlin gradient noise in one to four dimensions, and the octave sums (fractal
// Brownian motion) that the force, turbulence and burn stages build from noise4.
//
// The tables come from a private 15-bit linear congruential generator, so the noise
// never depends on (or disturbs) the process's rand(). They are constant-initialised:
// a host's static initialiser may call the functions before any dynamic
// initialisation of this library has run, and no call pays for a first-use guard.
#pragma once

#include <cstdint>

#include "platform/Export.h"

/// The generator behind the tables: state := state * 214013 + 2531011 (mod 2^32),
/// each draw gives bits 16..30 of the new state (0..32767).
struct NoiseRandom {
    uint32_t state = 1;
    constexpr explicit NoiseRandom(uint32_t seed) : state(seed) {}
    constexpr int Next()
    {
        state = state * 214013u + 2531011u;
        return static_cast<int>((state >> 16) & 0x7FFFu);
    }
};

/// Seed of the noise tables.
constexpr uint32_t kNoiseSeed = 548485u;

/// Table length: 256 entries and a repeat of the first 258, so that the sum of two
/// lattice indices (at most 510) needs no second mask.
constexpr int kNoiseTableSize = 514;

/// The process-wide permutation and gradients; g2..g4 hold unit vectors.
struct NoiseTables {
    int32_t p[kNoiseTableSize];
    float g1[kNoiseTableSize];
    float g2[kNoiseTableSize][2];
    float g3[kNoiseTableSize][3];
    float g4[kNoiseTableSize][4];
};

/// The tables every noise function reads (built at compile time).
KVR_API const NoiseTables& PerlinNoiseTables();

/// Builds the tables again at run time with the same steps (std::sqrt for the lengths),
/// so a test can check the compile-time build against the library's sqrt.
KVR_API void BuildNoiseTables(NoiseTables& out);

/// Gradient noise at x; 0 at integers, period 256; 0 for a non-finite x.
KVR_API float noise1(float x);
/// Gradient noise at (v[0], v[1]); 0 when a coordinate is not finite.
KVR_API float noise2(const float* v);
/// Gradient noise at (v[0], v[1], v[2]); 0 when a coordinate is not finite.
KVR_API float noise3(const float* v);
/// Gradient noise at (v[0], v[1], v[2], w); 0 when a coordinate is not finite.
KVR_API float noise4(const float* v, float w);

/// Most full octaves an octave sum adds: doubling the frequency beyond 2^64 only
/// samples noise at non-finite or lattice-aligned points, and a huge count (1e9, for
/// which k - 1 == k in float) would otherwise never end.
constexpr int kMostNoiseOctaves = 64;

/// Octave sum of noise4 at p: for weights w = 1, 2, 4, ... while at least one octave
/// remains, add noise4(p * w, phase) / w; a remaining fraction k in (0, 1) adds
/// k * noise4(p * w, phase) / w once with the final w. After kMostNoiseOctaves full
/// octaves nothing more is added. NaN or no octaves give 0.
KVR_API float OctaveNoise4(const float* p, float phase, float octaves);

/// The offsets that decorrelate the y and z components of the turbulence vector from
/// its x component (added to the point before the octave weights scale it).
inline constexpr float kTurbulenceOffsetY[3] = {789433.0f, 1201.0f, 123112.0f};
inline constexpr float kTurbulenceOffsetZ[3] = {254346.0f, 23542.0f, 452345.0f};

/// The turbulence vector at point p: OctaveNoise4 at p, p + kTurbulenceOffsetY and
/// p + kTurbulenceOffsetZ, written to out[0..2].
KVR_API void TurbulenceNoise4(const float* p, float phase, float octaves, float* out);
