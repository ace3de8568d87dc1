// The finiteness check of a simulated frame (see FieldCheck.h).
#include "tools/common/FieldCheck.h"

#include <cmath>
#include <cstdint>

#include "core/FieldIds.h"

namespace simscene {

namespace {

struct Named {
    FieldId id;
    const char* name;
};

// The order here decides which field is reported when several hold bad values; the velocity and
// texture components share one name, so the message names the field, not the axis.
const Named kFields[] = {
    {FIELD_VELOCITY_X, "the velocity"},         {FIELD_VELOCITY_Y, "the velocity"},
    {FIELD_VELOCITY_Z, "the velocity"},         {FIELD_TEMPERATURE, "the temperature"},
    {FIELD_SMOKE, "the smoke"},                 {FIELD_FUEL, "the fuel"},
    {FIELD_OXYGEN, "the oxygen"},               {FIELD_TEXTURE_X, "the texture coordinates"},
    {FIELD_TEXTURE_Y, "the texture coordinates"}, {FIELD_TEXTURE_Z, "the texture coordinates"},
    {FIELD_HFENERGY, "the Extra Detail energy"},
};

}  // namespace

const char* NonFiniteField(SmokeDynamicsMem& o)
{
    for (const Named& f : kFields) {
        const float* v = o.GetField(f.id);
        // A field the frame does not hold is skipped, not counted as a failure.
        if (v == nullptr) continue;
        // Every one of the cellCount values of a present field is checked; the first NaN or
        // infinity ends the search.
        for (int64_t i = 0; i < o.cellCount; ++i)
            if (!std::isfinite(v[i])) return f.name;
    }
    return nullptr;
}

}  // namespace simscene
