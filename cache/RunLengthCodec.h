// Run-length blocks: how every per-voxel channel of the native cache files is stored.
//
// A block is a 16-byte marker, a count of codes (u64 from file version 41 on, u32
// before) and the codes. A code is a value or a zero-run marker followed by a run
// length; long runs of zeros are what the format compresses, every other value takes
// one code. Four code kinds exist: f32 values as they are, signed and unsigned 16-bit
// codes of values quantised by a scale (value = code x scale), raw u16 values, and, in
// files below version 31 only, bytes.
//
// The encoders and decoders return 1 on success and 0 on failure. A decoder never
// writes more than `count` values and never reads past its input: a block that is cut
// short, carries a wrong marker, or whose runs would give more or fewer values than
// `count` fails (the output may then hold a partial result). An encoder that fails has left an incomplete
// block behind; the caller discards the file.
//
// Each function comes twice: over an open C stream, as the cache files and the
// illumination maps call it, and over an RleOutput / RleInput (memory, tests, fuzzing).
// The bytes are the same either way.
#pragma once

#include <cstdint>
#include <cstdio>

#include "cache/RleStream.h"
#include "platform/Export.h"

/// The 16-byte marker that opens every block. Readers check only the first word.
inline constexpr uint32_t RleBlockMarker[4] = {0xAAAAAAAAu, 0xBBBBBBBBu, 0xCCCCCCCCu, 0xDDDDDDDDu};

/// First file version whose blocks carry a u64 code count (earlier ones: u32).
inline constexpr uint16_t kRleWideCountVersion = 41;

/// Longest zero run one marker pair stands for; longer runs take several pairs.
inline constexpr uint32_t kRleMaxRun = 32763;

/// Zero-run markers of the code kinds.
inline constexpr uint32_t kRleFloatMarkerBits = 0x7F7FFFFFu; // FLT_MAX
inline constexpr uint16_t kRleShortMarker = 0x7FFF;
inline constexpr uint16_t kRleUShortMarker = 0xFFFF;
inline constexpr uint8_t kRleByteMarker = 0xFF;

/// FLT_MAX itself is stored as this value, so that a value can never read as a marker.
inline constexpr uint32_t kRleFloatMaxStandInBits = 0x7F7FFFEEu;

// --- Quantisation scales ------------------------------------------------------------
//
// A quantised channel is stored with scale = largest magnitude / code range, so that its
// largest value maps to the top code. Infinities and NaN take no part in the maximum
// (they would make every finite value quantise to 0); the encoders saturate them.

/// Code range of the signed 16-bit kind: scale = MaxAbsFinite(...) / kRleSignedRange.
inline constexpr float kRleSignedRange = 32767.0f;
/// Code range of the unsigned 16-bit kind: scale = MaxFinite(...) / kRleUnsignedRange.
inline constexpr float kRleUnsignedRange = 65535.0f;

/// The largest |v| over the finite values; 0 when there are none.
KVR_API float MaxAbsFinite(const float* values, uint64_t count);
/// The largest v over the finite values, starting from 0 (so never negative).
KVR_API float MaxFinite(const float* values, uint64_t count);

// --- Encoders -----------------------------------------------------------------------
//
// Encoders always write a u64 code count. A 16-bit encoder may be lent a work buffer of
// 2 x count codes (null: it allocates its own). Quantisation: code = value x (1 / scale)
// truncated toward zero (scale 0 gives factor 0), clamped to -32767..32766 (signed) or
// 0..65534 (unsigned) before the conversion; NaN gives 0 and infinities saturate by sign.

/// A float block of the values as they are (±0 count as zero; FLT_MAX is stored as
/// kRleFloatMaxStandInBits).
KVR_API int EncodeFloatRLE(FILE* file, const float* values, uint64_t count);
KVR_API int EncodeFloatRLE(RleOutput& out, const float* values, uint64_t count);

/// A signed 16-bit block of the values quantised by scale.
KVR_API int EncodeShortRLE(FILE* file, int16_t* work, const float* values, uint64_t count, float scale);
KVR_API int EncodeShortRLE(RleOutput& out, int16_t* work, const float* values, uint64_t count, float scale);

/// An unsigned 16-bit block of the values quantised by scale.
KVR_API int EncodeUShortRLE(FILE* file, uint16_t* work, const float* values, uint64_t count, float scale);
KVR_API int EncodeUShortRLE(RleOutput& out, uint16_t* work, const float* values, uint64_t count, float scale);

/// An unsigned 16-bit block of u16 values without scaling (colour, voxel flags); 0xFFFF
/// is stored as 0xFFFE.
KVR_API int EncodeRawShortRLE(FILE* file, int16_t* work, const uint16_t* values, uint64_t count);
KVR_API int EncodeRawShortRLE(RleOutput& out, int16_t* work, const uint16_t* values, uint64_t count);

// --- Decoders -----------------------------------------------------------------------
//
// `version` is the version word of the file being read; it decides the width of the
// code count. A 16-bit decoder may be lent a work buffer of count codes (null: it
// allocates its own, whatever the size of the grid).

/// A float block into out.
KVR_API int DecodeFloatRLE(FILE* file, float* out, uint64_t count, uint16_t version);
KVR_API int DecodeFloatRLE(RleInput& in, float* out, uint64_t count, uint16_t version);

/// A signed 16-bit block into out as code x scale.
KVR_API int DecodeShortRLE(FILE* file, int16_t* work, float* out, uint64_t count, float scale, uint16_t version);
KVR_API int DecodeShortRLE(FILE* file, int16_t* work, float* out, uint64_t count, float scale, int version);
KVR_API int DecodeShortRLE(RleInput& in, int16_t* work, float* out, uint64_t count, float scale, uint16_t version);

/// An unsigned 16-bit block into out as code x scale.
KVR_API int DecodeUShortRLE(FILE* file, uint16_t* work, float* out, uint64_t count, float scale, uint16_t version);
KVR_API int DecodeUShortRLE(RleInput& in, uint16_t* work, float* out, uint64_t count, float scale, uint16_t version);

/// An unsigned 16-bit block into out without scaling.
KVR_API int DecodeRawShortRLE(FILE* file, uint16_t* work, uint16_t* out, uint64_t count, uint16_t version);
KVR_API int DecodeRawShortRLE(FILE* file, uint16_t* out, uint64_t count, uint16_t version);
KVR_API int DecodeRawShortRLE(RleInput& in, uint16_t* work, uint16_t* out, uint64_t count, uint16_t version);

/// A byte block (voxel flags of files below version 31) into out, each byte widened. Its
/// code count is a u32 whatever the version.
KVR_API int DecodeBYTERLE_KVR2(FILE* file, uint16_t* out, uint64_t count);
KVR_API int DecodeBYTERLE_KVR2(RleInput& in, uint16_t* out, uint64_t count);

/// The code kinds above, for walking a block without decoding it.
enum class RleCodeKind { Float, Signed, Unsigned, Raw, Bytes };

/// Whether the block at the input stands for exactly `count` values, found as its
/// decoder would find it (marker, code count, run lengths, a marker left without its
/// length) but without writing a value, through a buffer of fixed size whatever `count`
/// says. 1 when it does (the input then stands after the block), else 0. A loader asks
/// this of a file's blocks before it allocates the fields its header's cells ask for:
/// one damaged bit of a cell count must not cost gigabytes before the data is found
/// short.
KVR_API int CheckRLECount(RleInput& in, RleCodeKind kind, uint64_t count, uint16_t version);

/// Moves past one block whose codes are elementSize bytes each (2 for 16-bit blocks, 4
/// for float blocks). Returns the low 32 bits of the code count when the block's marker
/// is right and the stream holds the whole block, else 0.
KVR_API int SkipRLE(FILE* file, uint16_t version, unsigned elementSize);
KVR_API int SkipRLE(RleInput& in, uint16_t version, unsigned elementSize);
