// Channel identities shared by the Field3D and OpenVDB caches.
//
// Both foreign formats name a frame's channels by a small integer code, exchanged with
// the host in vfChannelInfo records (core/CacheRecords.h). Vector codes (8, 12, 16, 20)
// stand for a whole three-component layer whose components 0, 1, 2 become the X, Y, Z
// (or R, G, B) arrays; codes 3 and 4 read fuel as a value clamped to 0..1, the second
// negated. The numbers are stored in host mapping lists, so they are fixed.
#pragma once

#include <cstdint>

#include "core/ChannelMask.h"
#include "platform/Export.h"

enum ChannelCode : int32_t {
    CODE_NONE = -1,
    CODE_FLAGS = 0,
    CODE_FIRE_FUEL = 1,
    CODE_OXYGEN = 2,
    CODE_FUEL_CLAMPED = 3,
    CODE_FUEL_NEGATED = 4,
    CODE_SMOKE = 5,
    CODE_TEMPERATURE = 6,
    CODE_HFENERGY = 7,
    CODE_VELOCITIES = 8,
    CODE_VELOCITIES_X = 9,
    CODE_VELOCITIES_Y = 10,
    CODE_VELOCITIES_Z = 11,
    CODE_TEXTURE = 12,
    CODE_TEXTURE_X = 13,
    CODE_TEXTURE_Y = 14,
    CODE_TEXTURE_Z = 15,
    CODE_TEXTURE_B = 16,
    CODE_TEXTURE_BX = 17,
    CODE_TEXTURE_BY = 18,
    CODE_TEXTURE_BZ = 19,
    CODE_COLOR = 20,
    CODE_COLOR_R = 21,
    CODE_COLOR_G = 22,
    CODE_COLOR_B = 23,
};

/// Number of codes 0..23.
constexpr int kChannelCodeCount = 24;

/// The channel bit of a code; 0 for -1 and any code outside 0..23.
KVR_API ChannelMask ChannelCodeToMask(int32_t code);

/// The name the system's tables give a code ("Flags", "FireFuel", ..., "ColorB"), or
/// null for codes without a name (3, 4, -1 and any code outside 0..23).
const char* ChannelCodeName(int32_t code);

/// The code whose name is exactly `name`, or CODE_NONE.
int32_t ChannelCodeFromName(const char* name);

/// Whether the code stands for a whole three-component layer (8, 12, 16, 20).
constexpr bool IsVectorChannelCode(int32_t code)
{
    return code == CODE_VELOCITIES || code == CODE_TEXTURE || code == CODE_TEXTURE_B || code == CODE_COLOR;
}

/// Whether the channel is stored as 16-bit values (flags and colour); all others are float.
constexpr bool IsU16ChannelCode(int32_t code)
{
    return code == CODE_FLAGS || (code >= CODE_COLOR && code <= CODE_COLOR_B);
}

/// The code of component `component` (0..2) of a vector code, or CODE_NONE.
constexpr int32_t VectorComponentCode(int32_t vectorCode, int component)
{
    return IsVectorChannelCode(vectorCode) && component >= 0 && component <= 2 ? vectorCode + 1 + component
                                                                              : CODE_NONE;
}
