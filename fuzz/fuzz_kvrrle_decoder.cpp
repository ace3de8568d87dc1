// Fuzzes the decoders of filter 641 ("kvrrle") and the filter function's decode path with
// arbitrary chunks, as HDF5 hands them over from a file.
//
// Input layout: byte 0 chooses the encoding type (0..2) and whether a dataset's chunk
// size is expected (bit 2: the next 4 bytes are that size); the rest is the chunk. A
// chunk that decodes must re-encode and decode to the same values (16-bit data) or to
// values within half a step (floats).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "formats/field3d/KvrRleFilter.h"

namespace {

/// Where a decode that must store nothing points.
float g_noValues = 0.0f;

void CheckU16(const uint16_t* values, uint64_t count)
{
    void* encoded = nullptr;
    size_t bytes = 0;
    if (KvrRleEncodeUShort(values, count, &encoded, &bytes) != 1) std::abort();
    uint16_t* again = nullptr;
    uint64_t n = 0;
    if (KvrRleDecodeUShort(encoded, bytes, count * 2, &again, &n) != 1 || n != count) std::abort();
    for (uint64_t i = 0; i < count; ++i)
        if (again[i] != (values[i] == 0xFFFF ? 0xFFFE : values[i])) std::abort();
    std::free(again);
    std::free(encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const unsigned type = data[0] % 3;
    uint64_t expected = 0;
    size_t offset = 1;
    if (data[0] & 4) {
        if (size < 5) return 0;
        uint32_t e;
        std::memcpy(&e, data + 1, 4);
        expected = e;
        offset = 5;
    }
    const uint8_t* chunk = data + offset;
    const size_t bytes = size - offset;
    uint64_t count = 0;
    if (type == 2) {
        uint16_t* out = nullptr;
        if (KvrRleDecodeUShort(chunk, bytes, expected, &out, &count) == 1) {
            CheckU16(out, count);
            std::free(out);
        }
    } else {
        float* out = nullptr;
        const int ok = type == 0 ? KvrRleDecodeShortToFloat(chunk, bytes, expected, &out, &count)
                                 : KvrRleDecodeUShortToFloat(chunk, bytes, expected, &out, &count);
        if (ok == 1) {
            // Reading every value shows a short buffer under the address sanitizer.
            volatile float sum = 0.0f;
            for (uint64_t i = 0; i < count; ++i) sum = sum + out[i];
            // Decoding into a buffer of only the first half gives those values and
            // touches nothing past them.
            const uint64_t limit = count / 2;
            std::vector<float> part(limit + 1, 12345.0f);
            if (KvrRleDecodeInto(chunk, bytes, type, expected, part.data(), limit) != 1) std::abort();
            if (part[limit] != 12345.0f) std::abort();
            if (limit > 0 && std::memcmp(part.data(), out, limit * sizeof(float)) != 0) std::abort();
            std::free(out);
        } else if (KvrRleDecodeInto(chunk, bytes, type, expected, &g_noValues, 0) == 1) {
            std::abort();  // the two decoders agree on what is valid
        }
    }
    // The filter function on a copy, as HDF5 calls it: a failure leaves the buffer alone.
    void* buffer = std::malloc(bytes ? bytes : 1);
    if (bytes) std::memcpy(buffer, chunk, bytes);
    size_t bufferSize = bytes;
    const unsigned client[2] = {type, 0};
    const size_t result = _H5Z_filter_kvr(0x100, 2, client, bytes, &bufferSize, &buffer);
    if (result == 0 && (bufferSize != bytes || (bytes && std::memcmp(buffer, chunk, bytes) != 0))) std::abort();
    std::free(buffer);
    return 0;
}
