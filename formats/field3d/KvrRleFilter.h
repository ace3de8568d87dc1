// HDF5 filter 641 "kvrrle": the run-length codec of the Field3D layer datasets.
//
// A chunk of floats is quantised to 16-bit codes scaled by the chunk's largest finite
// magnitude, and runs of zero codes are folded into an escape and a run length; 16-bit
// data (colour, flags) is run-length coded as it is. Floats come back as multiples of the
// chunk's scale.
//
// Encoded chunk, little-endian:
//   0  f32 scale (encoding types 0 and 1; 0.0 for type 2)
//   4  u32 reserved, written as 0, ignored on reading
//   8  u64 bytes of the decoded chunk (values x 4 for types 0 and 1, x 2 for type 2)
//   16 16-bit codes to the end of the chunk
//
// | type | values                  | value codes        | escape | longest run |
// |  0   | float, signed codes     | -32766 .. 32766    | 0x7FFF | 32766       |
// |  1   | float >= 0, unsigned    | 1 .. 65534         | 0xFFFF | 65534       |
// |  2   | u16 as codes            | 1 .. 65534         | 0xFFFF | 65534       |
// A code 0 is one zero; two or more zeros are the escape followed by the run length.
//
// Outside values are handled as in the native codec: the scale comes from the largest
// finite value, and the product value x (1 / scale) is clamped in float to the code
// range before it is rounded half away from zero (NaN gives 0, infinities saturate,
// negatives under type 1 give 0). Finite data within range codes exactly as before.
// Every chunk whose scale is a positive normal float is quantised, however faint its
// values; only a zero or subnormal scale codes the chunk as zeros.
//
// The decoders never trust the chunk: a chunk under 16 bytes or of odd length, a trailing
// escape, a zero or negative run, codes that give another count than the header, or a
// decoded size that is no whole number of values or above 4 MiB fail (result 0).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Export.h"

/// HDF5's number for the filter and the name it is registered under.
inline constexpr int kKvrRleFilterId = 641;
inline constexpr char kKvrRleFilterName[] = "kvrrle";

/// Client value 0 of a dataset: the encoding type.
enum KvrRleType : unsigned { KVRRLE_FLOAT_SIGNED = 0, KVRRLE_FLOAT_UNSIGNED = 1, KVRRLE_U16 = 2 };

/// Size of the encoded chunk's header.
inline constexpr size_t kKvrRleHeaderSize = 16;
/// Largest decoded chunk accepted: the writer's chunk of 1,048,576 floats.
inline constexpr uint64_t kKvrRleMaxDecodedBytes = uint64_t{4} << 20;

/// Longest zero run one escape stands for, by type.
inline constexpr int32_t kKvrRleSignedMaxRun = 32766;
inline constexpr int32_t kKvrRleUnsignedMaxRun = 65534;

/// The chunk's scale by type 0 (largest finite |v| / 32766) and type 1 (largest finite
/// v, from 0, / 65534).
KVR_API float KvrRleScaleSigned(const float* values, uint64_t count);
KVR_API float KvrRleScaleUnsigned(const float* values, uint64_t count);

/// Encoders: `out` receives a malloc block of header + codes, `outBytes` its valid
/// size. 1 on success, 0 on failure (no values, allocation failure; `out` then null).
KVR_API int KvrRleEncodeFloatToShort(const float* values, uint64_t count, void** out, size_t* outBytes);
KVR_API int KvrRleEncodeFloatToUShort(const float* values, uint64_t count, void** out, size_t* outBytes);
KVR_API int KvrRleEncodeUShort(const uint16_t* values, uint64_t count, void** out, size_t* outBytes);

/// Decoders of one encoded chunk of `bytes` bytes: `out` receives a malloc block of the
/// header's decoded size, `outCount` the number of values. 1 on success, 0 on any
/// inconsistency (`out` then null). expectedBytes, when not 0, is the only decoded size
/// accepted.
KVR_API int KvrRleDecodeShortToFloat(const void* chunk, size_t bytes, uint64_t expectedBytes, float** out,
                                     uint64_t* outCount);
KVR_API int KvrRleDecodeUShortToFloat(const void* chunk, size_t bytes, uint64_t expectedBytes, float** out,
                                      uint64_t* outCount);
KVR_API int KvrRleDecodeUShort(const void* chunk, size_t bytes, uint64_t expectedBytes, uint16_t** out,
                               uint64_t* outCount);

/// Decodes a chunk of `type` into out, storing only its first `limit` values (the part of
/// an edge chunk inside the dataset); the whole chunk is checked all the same. 1 or 0.
KVR_API int KvrRleDecodeInto(const void* chunk, size_t bytes, unsigned type, uint64_t expectedBytes, void* out,
                             uint64_t limit);

/// The decoded size the filter accepts on this thread while a reader of ours reads a
/// dataset (its chunk bytes); 0 accepts any valid size. Restores the previous value
/// when it goes.
class KVR_API KvrRleExpectedChunk {
public:
    explicit KvrRleExpectedChunk(uint64_t bytes);
    ~KvrRleExpectedChunk();
    KvrRleExpectedChunk(const KvrRleExpectedChunk&) = delete;
    KvrRleExpectedChunk& operator=(const KvrRleExpectedChunk&) = delete;

private:
    uint64_t previous_;
};

extern "C" {
/// The HDF5 filter function (H5Z_func_t): decodes with H5Z_FLAG_REVERSE (0x100) in
/// flags, else encodes with the type of client value 0. Returns the valid bytes of the
/// new buffer, 0 on failure (the caller's buffer then stays as it was). With three or
/// more client values, value 2 (the chunk's byte count, recorded by set_local) is the
/// only decoded size accepted. A decoded chunk is handed back in a zero-filled buffer
/// of the full 4 MiB bound, since HDF5 copies a whole chunk out of it whatever size is
/// returned: files without the recorded size stay inside the buffer for every chunk up
/// to that bound.
KVR_API size_t _H5Z_filter_kvr(unsigned flags, size_t clientCount, const unsigned clientValues[], size_t bytes,
                               size_t* bufferSize, void** buffer);
}
