/*
 * Compares two lights one test at a time and builds the default illumination-map light from a
 * position and a grid transform. The comparison stops at the first field that differs, so its
 * result also names that field.
 */
#include "preview/PWLight.h"

#include <cmath>

namespace {

float Distance(const SDPoint3& a, const SDPoint3& b) { return (a - b).Length(); }

}  // namespace

// The tests run in a fixed order, and the number returned is the position of the failing test in
// that order. A light's frames, param5, params6to9 and switch2 are never compared, so lights that
// differ only there compare equal.
int PWCompareIMLights(const PW_Light& a, const PW_Light& b, float tolerance)
{
    if (a.flags != b.flags) return 1;
    if (Distance(a.imVector, b.imVector) >= tolerance) return 2;
    if (a.type != b.type) return 3;
    if (Distance(a.position, b.position) > tolerance) return 4;
    if (Distance(a.direction, b.direction) > tolerance) return 5;
    if (Distance(a.color, b.color) >= tolerance) return 6;
    if (std::fabs(a.intensity - b.intensity) >= tolerance) return 7;
    if (std::fabs(a.param1 - b.param1) >= tolerance) return 8;
    if (std::fabs(a.param2 - b.param2) >= tolerance) return 9;
    if (std::fabs(a.param3 - b.param3) >= tolerance) return 10;
    if (a.switch1 != b.switch1) return 11;
    if (a.param4 != b.param4) return 12;
    if (a.param10 != b.param10) return 13;
    if (std::fabs(a.param11 - b.param11) >= tolerance) return 14;
    return 0;
}

PW_Light PWDefaultIMLight(uint8_t flags, const SDPoint3& position, const SDMatrix3& grid)
{
    PW_Light light;
    // p is the position under the grid, t translates p to the origin, and gridT is the grid
    // followed by that translation. frameB and frameC take gridT and t, and frameA and shadowView
    // take their inverses.
    const SDPoint3 p = position * grid;
    SDMatrix3 t = SDMatrix3::Identity;
    t.Translate(-p);
    const SDMatrix3 gridT = MultiplyMatrix(grid, t);
    light.position = position;
    const float length = position.Length();
    // The light points from its position toward the origin as a unit vector, so (0,0,2) gives
    // length 2 and direction (0,0,-1). A light at the origin has no such direction, so +x is used
    // instead of dividing by zero.
    light.direction = length == 0.0f ? SDPoint3(1.0f, 0.0f, 0.0f) : -position / length;
    light.frameA = Inverse(gridT);
    light.frameB = gridT;
    light.shadowView = Inverse(t);
    light.frameC = t;
    light.imVector = SDPoint3(1.0f, 1.0f, 1.0f);
    light.color = SDPoint3(1.0f, 1.0f, 1.0f);
    light.intensity = 1.0f;
    light.param1 = 100.0f;
    light.param2 = 96.0f;
    light.param3 = 0.0f;
    light.switch1 = 1;
    light.type = 0;
    light.param5 = 1.0f;
    light.flags = static_cast<uint8_t>(flags | 3);
    return light;
}
