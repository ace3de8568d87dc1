// A sound native frame of any size whose every cell is zero, written without a field of
// that size: a fixed grid of smoke and flags, each block runs of zeros that stand for
// every cell (a run pair stands for at most 65,535 zeros, so a block of 2^36 cells takes
// about 4 MB). For the tests of a frame too large for memory that is not damaged.
#pragma once

#include <cstdint>
#include <string>

#include "cache/NativeFrameLayout.h"
#include "cache/RunLengthCodec.h"

inline std::string ZeroRunFrame(const int32_t (&n)[3], int32_t frame)
{
    const uint64_t cells = uint64_t(n[0]) * uint64_t(n[1]) * uint64_t(n[2]);
    KvcHeader h;
    h.frame = frame;
    h.voxelSize = 1.0f;
    for (int a = 0; a < 3; ++a) {
        h.N[a] = h.Nmax[a] = n[a];
        h.L[a] = h.Lmax[a] = static_cast<float>(n[a]);
    }
    h.mask = CHANNEL_SMOKE;
    uint8_t head[kKvcHeaderSize];
    EncodeKvcHeader(h, head);
    std::string bytes(reinterpret_cast<const char*>(head), sizeof head);
    auto put32 = [&](uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); };
    auto zeros = [&] {
        for (uint32_t m : RleBlockMarker) put32(m);
        const uint64_t pairs = (cells + 65534) / 65535, codes = 2 * pairs;
        bytes.append(reinterpret_cast<const char*>(&codes), 8);
        bytes.reserve(bytes.size() + pairs * 4);
        for (uint64_t i = 0; i + 1 < pairs; ++i) bytes.append(4, '\xff');  // the marker 0xFFFF, a run of 65,535
        const uint16_t last[2] = {0xFFFF, static_cast<uint16_t>(cells - (pairs - 1) * 65535)};
        bytes.append(reinterpret_cast<const char*>(last), 4);
    };
    put32(0);            // no nested-simulation records
    put32(0x3f800000u);  // the smoke's scale, 1
    zeros();             // smoke
    zeros();             // flags
    return bytes;
}
