// The host's side of the volume shading and the illumination maps.
//
// A host renderer implements the three abstract classes (its lights, its modulation
// maps and its illumination shader) and fills the three records; the object calls the
// classes through their tables of operations and reads the records by member offset.
// So the slot order of the operations, the member order and the layouts checked below
// are part of the interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/SDColor.h"
#include "core/SDPoint3.h"
#include "core/VoxelSample.h"
#include "platform/Export.h"

/// The host's light list.
class KVR_API ShadeLights {
public:
    virtual ~ShadeLights();
    /// Writes into `out` (which the caller zeroed) the colour of light `light` that
    /// arrives at `point`. `parameter` is passed on unchanged from the shading
    /// parameters (or the classification bit of an illumination map).
    virtual void Illuminate(const SDPoint3& point, int light, SDColor* out, uint32_t parameter) = 0;

    int32_t count = 0;  ///< lights 0 to count - 1
};

/// The host's modulation maps: map 0 modulates fire, map 1 smoke.
class KVR_API ShadeMaps {
public:
    virtual ~ShadeMaps();
    /// Non-zero when `map` is active.
    virtual int IsMapOn(int map) = 0;
    /// Writes the map's colour at `point` into `out` and returns out. textureSpace 1:
    /// `point` holds texture coordinates; 0: the caller passes `point` (the member below).
    virtual SDColor* EvalMap(SDColor* out, int map, const SDPoint3* point, int textureSpace) = 0;

    int32_t reserved = 0;  ///< the host's own
    SDPoint3 point;        ///< where a lookup without texture coordinates samples
};

struct IllumEmission;

/// The host's illumination shader: what a voxel contributes to the illumination map.
class KVR_API IllumShader {
public:
    virtual ~IllumShader();
    /// Classification byte of a voxel (sample kind 2); bit 1 is spread to the voxel's
    /// neighbours and passed to the lights as their parameter.
    virtual uint8_t Classify(VoxelSample* sample) = 0;
    /// The light a voxel (sample kind 1) gives off. Called from one thread at a time.
    virtual void Emit(VoxelSample* sample, IllumEmission* out) = 0;
};

/// Result of IllumShader::Emit. The caller sets request 1 and empty, reserved and the
/// colour to 0 before each call.
struct IllumEmission {
    int32_t request = 1;
    int32_t empty = 0;            ///< non-zero: the voxel contributes nothing
    float reserved[3] = {};
    float color[3] = {};          ///< emitted colour, red, green, blue
    float hostData[3] = {};       ///< the host's own
    float emissionWeight = 0.0f;  ///< weight of the emitted colour
    float scatterWeight = 0.0f;   ///< weight of the illumination already in the map
};

/// A sphere or box region fitted to the container (GetRegionFade).
struct FadeRegion {
    int32_t hostData[4] = {};  ///< the host's own
    int32_t type = 0;          ///< 1 sphere, 2 box
};

/// The shading parameters a host owns and fills (ShadeSample). Counts are the number
/// of entries of the array beside them; gradients are read for r, g and b.
struct ShadeParams {
    // Fire.
    int32_t fireOn = 0;
    float fireIntensity = 1.0f;
    float blackbodyWeight = 0.0f;    ///< weight of the radiance ratio in blackbody mode
    float fireOpacity = 0.0f;
    float fireBoost = 1.0f;
    float fireMatteFactor = 0.0f;
    int32_t fireMapMode = 0;          ///< 0 none, 1 two texture-space lookups, other: one lookup
    float fireMapAmount = 0.0f;
    int32_t fireColorMode = 0;        ///< 0 gradient, 1 gradient x sample colour, 2 blackbody, 3 by temperature
    int32_t fireGradientCount = 0;
    const SDAColor* fireGradient = nullptr;
    int32_t fireOpacityCount = 0;
    const float* fireOpacityCurve = nullptr;
    float temperatureScale = 1.0f;    ///< kelvin = temperature x scale + 273
    float temperatureOffset = 0.0f;
    float temperatureMin = 0.0f;      ///< kelvin
    float temperatureMax = 0.0f;      ///< kelvin
    float temperatureFadeRange = 0.0f;
    int32_t fireOpacityMode = 0;      ///< 0 constant, 1 by smoke density
    int32_t blackbodyCurveCount = 0;
    const float* blackbodyCurve = nullptr;
    // Smoke.
    int32_t smokeOn = 0;
    float smokeMin = 0.0f;
    float smokeMax = 1.0f;
    float smokeAmbient[3] = {};
    float smokeOpacity = 0.0f;
    float smokeExtinction = 0.0f;        ///< with lights
    float smokeShadowExtinction = 0.0f;  ///< without lights
    float smokeBoost = 1.0f;
    int32_t smokeShadowPass = 0;
    uint32_t smokeLightParameter = 0;
    int32_t smokeMapMode = 0;
    float smokeMapAmount = 0.0f;
    int32_t smokeColorMode = 0;          ///< 1 multiplies by the sample colour
    int32_t smokeGradientCount = 0;
    const SDAColor* smokeGradient = nullptr;
    int32_t smokeOpacityCount = 0;
    const float* smokeOpacityCurve = nullptr;
    // Unburnt fuel.
    int32_t fuelOn = 0;
    int32_t fuelColorMode = 0;           ///< 1 multiplies by the sample colour
    float fuelColor[3] = {};
    float fuelOpacity = 0.0f;
    float fuelExtinction = 0.0f;
    float fuelBoost = 1.0f;
    int32_t fuelShadowPass = 0;
    uint32_t fuelLightParameter = 0;
};

// Hosts read and write these records by offset.
static_assert(std::is_standard_layout_v<IllumEmission> && std::is_standard_layout_v<FadeRegion> &&
              std::is_standard_layout_v<ShadeParams>);
static_assert(offsetof(IllumEmission, empty) == 4 && offsetof(IllumEmission, color) == 20 &&
              offsetof(IllumEmission, emissionWeight) == 44 && offsetof(IllumEmission, scatterWeight) == 48 &&
              sizeof(IllumEmission) == 52);
static_assert(offsetof(FadeRegion, type) == 16 && sizeof(FadeRegion) == 20);
static_assert(offsetof(ShadeParams, fireIntensity) == 4 && offsetof(ShadeParams, fireGradient) == 40 &&
              offsetof(ShadeParams, temperatureScale) == 64 && offsetof(ShadeParams, blackbodyCurve) == 96 &&
              offsetof(ShadeParams, smokeOn) == 104 && offsetof(ShadeParams, smokeLightParameter) == 148 &&
              offsetof(ShadeParams, smokeGradient) == 168 && offsetof(ShadeParams, smokeOpacityCurve) == 184 &&
              offsetof(ShadeParams, fuelOn) == 192 && offsetof(ShadeParams, fuelLightParameter) == 228 &&
              sizeof(ShadeParams) == 232);
// The count member follows the table pointer.
static_assert(sizeof(ShadeLights) == 16 && sizeof(ShadeMaps) == 24);
