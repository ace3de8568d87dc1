/*
 * Maps each channel code 0..23 to its name and channel bit through one table indexed by the code.
 * The two lookups by number check the range first, and the lookup by name skips unnamed rows, so
 * codes 3 and 4 (fire rows without a name) are reachable by number but never by name.
 */
#include "formats/ChannelCode.h"

#include <cstring>

namespace {

// One row per code; a null name marks a code that has no name.
struct CodeRow {
    const char* name;
    ChannelMask mask;
};

// Indexed by code 0..23.
constexpr CodeRow kCodes[kChannelCodeCount] = {
    {"Flags", CHANNEL_FLAGS},        {"FireFuel", CHANNEL_FIRE},       {"Oxygen", CHANNEL_OXY},
    {nullptr, CHANNEL_FIRE},         {nullptr, CHANNEL_FIRE},          {"Smoke", CHANNEL_SMOKE},
    {"Temperature", CHANNEL_TEMP},   {"HFenergy", CHANNEL_HFENERGY},   {"Velocities", CHANNEL_VEL},
    {"VelocitiesX", CHANNEL_VEL},    {"VelocitiesY", CHANNEL_VEL},     {"VelocitiesZ", CHANNEL_VEL},
    {"Texture", CHANNEL_TEX},        {"TextureX", CHANNEL_TEX},        {"TextureY", CHANNEL_TEX},
    {"TextureZ", CHANNEL_TEX},       {"TextureB", CHANNEL_TEX},        {"TextureBX", CHANNEL_TEX},
    {"TextureBY", CHANNEL_TEX},      {"TextureBZ", CHANNEL_TEX},       {"Color", CHANNEL_COL},
    {"ColorR", CHANNEL_COL},         {"ColorG", CHANNEL_COL},          {"ColorB", CHANNEL_COL},
};

}  // namespace

ChannelMask ChannelCodeToMask(int32_t code)
{
    return code >= 0 && code < kChannelCodeCount ? kCodes[code].mask : 0;
}

const char* ChannelCodeName(int32_t code)
{
    return code >= 0 && code < kChannelCodeCount ? kCodes[code].name : nullptr;
}

int32_t ChannelCodeFromName(const char* name)
{
    if (name == nullptr) return CODE_NONE;
    for (int32_t code = 0; code < kChannelCodeCount; ++code) {
        // A linear scan where the first exact, case-sensitive match wins; null names are skipped
        // so strcmp never sees a null pointer. Example: "TextureBX" gives 17.
        if (kCodes[code].name != nullptr && std::strcmp(kCodes[code].name, name) == 0) return code;
    }
    return CODE_NONE;
}
