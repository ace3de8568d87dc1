// Which channels hold data, for the Extra Detail step's advection (it samples only
// those) and its saving.
#include <algorithm>
#include <cmath>

#include "core/VoxelFlags.h"
#include "simulation/ExtraDetail.h"

ChannelMask ComputeNonEmptyChannelMask(const float* smoke, const float* fuel, const float* oxygen,
                                       const float* temperature, const uint16_t* red, const uint16_t* green,
                                       const uint16_t* blue, const uint16_t* flags, int64_t cellCount)
{
    constexpr float kEmpty = 1e-6f;
    ChannelMask mask = 0;
    for (int64_t i = 0; i < cellCount; ++i) {
        if (flags && (flags[i] & (VOXEL_OBSTACLE | VOXEL_WALL))) continue;
        if (smoke && std::fabs(smoke[i]) > kEmpty) mask |= CHANNEL_SMOKE;
        if (fuel && std::fabs(fuel[i]) > kEmpty) mask |= CHANNEL_FIRE;
        if (oxygen && std::fabs(oxygen[i]) > kEmpty) mask |= CHANNEL_OXY;
        if (temperature && std::fabs(temperature[i]) > kEmpty) mask |= CHANNEL_TEMP;
        if ((red && red[i]) || (green && green[i]) || (blue && blue[i])) mask |= CHANNEL_COL;
    }
    return mask;
}

int DetailOctaves(float factor)
{
    // log2 in double is exact at powers of two, where a ratio of two logarithms in
    // float can fall just short of the integer and lose an octave.
    const double octaves = std::log2(static_cast<double>(factor)) + 1.0;
    if (!(octaves >= 1.0)) return 0;
    return static_cast<int>(std::min(octaves, 128.0));
}

uint16_t ColorComponentToU16(float value)
{
    const float scaled = value * 65535.0f;
    if (!(scaled > 0.0f)) return 0;
    if (scaled >= 65535.0f) return 65535;
    return static_cast<uint16_t>(scaled);
}
