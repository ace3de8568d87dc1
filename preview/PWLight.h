// PW_Light: one light as the host describes it to the preview.
//
// Hosts fill it field by field and the preview hands parts of it raw to the shaders,
// so the member order and the byte layout are fixed (checked below). The padding
// after each 8-bit switch is explicit and always zero in what the preview makes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/SDMatrix3.h"
#include "core/SDPoint3.h"
#include "platform/Export.h"

struct PW_Light {
    SDPoint3 position;
    SDPoint3 direction;
    SDMatrix3 frameA;      ///< carried
    SDMatrix3 frameB;      ///< the shader record's n2l
    SDMatrix3 shadowView;  ///< the view of the light's shadow map
    SDMatrix3 frameC;      ///< the shader record's w2l
    SDPoint3 imVector;
    SDPoint3 color;
    float intensity = 0.0f;
    float param1 = 0.0f;
    float param2 = 0.0f;
    float param3 = 0.0f;
    uint8_t switch1 = 0;
    uint8_t pad1[3] = {};
    int32_t param4 = 0;
    int32_t type = 0;  ///< 0 and 1: cube shadow map; 2: a 2D shadow map
    float param5 = 0.0f;
    uint32_t params6to9[4] = {};
    uint8_t switch2 = 0;
    uint8_t pad2[3] = {};
    int32_t param10 = 0;
    float param11 = 0.0f;
    uint8_t flags = 0;  ///< bit 1: the light casts shadows
    uint8_t pad3[3] = {};
};

static_assert(offsetof(PW_Light, frameA) == 24 && offsetof(PW_Light, frameC) == 180);
static_assert(offsetof(PW_Light, imVector) == 232 && offsetof(PW_Light, intensity) == 256);
static_assert(offsetof(PW_Light, switch1) == 272 && offsetof(PW_Light, type) == 280);
static_assert(offsetof(PW_Light, params6to9) == 288 && offsetof(PW_Light, switch2) == 304);
static_assert(offsetof(PW_Light, param11) == 312 && offsetof(PW_Light, flags) == 316);
static_assert(sizeof(PW_Light) == 320, "PW_Light is read by hosts by member offset");

/// The tolerance the preview compares lights and transforms with.
constexpr float kPWTolerance = 0.000001f;

/// 0 when the two lights give the same illumination map, else the number (1 to 14)
/// of the first test that tells them apart. Positions and directions differ only
/// beyond the tolerance, every other distance already at it.
KVR_API int PWCompareIMLights(const PW_Light& a, const PW_Light& b, float tolerance);

/// The default illumination-map light at `position` under the grid transform: white,
/// intensity 1, type 0, the given flags with bits 0 and 1 set, and its frames placed
/// by the translation that moves position · grid to the origin.
KVR_API PW_Light PWDefaultIMLight(uint8_t flags, const SDPoint3& position, const SDMatrix3& grid);
