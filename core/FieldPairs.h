// The simulation fields and their partners in the output set.
//
// Thirteen pairs: velocity, smoke, fuel, oxygen, temperature and both texture sets.
// Linking, unlinking and exchanging the two sets walk this table, so the order is the
// order in which those operations visit the fields.
#pragma once

#include "core/FieldIds.h"

struct SimOutputPair {
    FieldId simulation;
    FieldId output;
};

constexpr int kSimOutputPairCount = 13;

constexpr SimOutputPair kSimOutputPairs[kSimOutputPairCount] = {
    {FIELD_VELOCITY_X, FIELD_OUT_VELOCITY_X}, {FIELD_VELOCITY_Y, FIELD_OUT_VELOCITY_Y},
    {FIELD_VELOCITY_Z, FIELD_OUT_VELOCITY_Z}, {FIELD_SMOKE, FIELD_OUT_SMOKE},
    {FIELD_FUEL, FIELD_OUT_FIRE},             {FIELD_OXYGEN, FIELD_OUT_OXYGEN},
    {FIELD_TEMPERATURE, FIELD_OUT_TEMPERATURE}, {FIELD_TEXTURE_X, FIELD_OUT_TEXTURE_X},
    {FIELD_TEXTURE_Y, FIELD_OUT_TEXTURE_Y},   {FIELD_TEXTURE_Z, FIELD_OUT_TEXTURE_Z},
    {FIELD_TEXTURE_BX, FIELD_OUT_TEXTURE_BX}, {FIELD_TEXTURE_BY, FIELD_OUT_TEXTURE_BY},
    {FIELD_TEXTURE_BZ, FIELD_OUT_TEXTURE_BZ},
};

/// Whether id is the simulation side of one of the pairs.
constexpr bool IsLinkableSimField(int32_t id)
{
    for (const SimOutputPair& pair : kSimOutputPairs)
        if (pair.simulation == id) return true;
    return false;
}
