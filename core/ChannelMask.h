// Channel bits: which quantities a cache frame holds, a load asks for or a save writes.
//
// The same bits are used in the native frame header, the snapshot header, the
// converter's exclusion list and the host's IsExported/IsSimulated questions, so their
// values are fixed.
#pragma once

#include <cstdint>

using ChannelMask = uint32_t;

constexpr ChannelMask CHANNEL_FIRE = 0x2;       ///< fuel: positive where it burns, negative below ignition
constexpr ChannelMask CHANNEL_TEMP = 0x4;       ///< temperature
constexpr ChannelMask CHANNEL_SMOKE = 0x8;      ///< smoke density
constexpr ChannelMask CHANNEL_TEX = 0x10;       ///< texture coordinates (both sets)
constexpr ChannelMask CHANNEL_VEL = 0x20;       ///< velocity
constexpr ChannelMask CHANNEL_FLAGS = 0x40;     ///< voxel flags; always present in a saved frame
constexpr ChannelMask CHANNEL_COL = 0x80;       ///< colour, three 16-bit components
constexpr ChannelMask CHANNEL_HFENERGY = 0x100; ///< HFenergy replaces the second texture set
constexpr ChannelMask CHANNEL_OXY = 0x200;      ///< oxygen

/// Every channel bit above.
constexpr ChannelMask CHANNEL_ALL = CHANNEL_FIRE | CHANNEL_TEMP | CHANNEL_SMOKE | CHANNEL_TEX | CHANNEL_VEL |
                                    CHANNEL_FLAGS | CHANNEL_COL | CHANNEL_HFENERGY | CHANNEL_OXY;
