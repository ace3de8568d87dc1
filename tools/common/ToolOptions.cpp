// The settings table and the option parsing the command-line tools share.
#include "tools/common/ToolOptions.h"

#include <charconv>
#include <cstdint>

#include "core/SmokeDynamicsMem.h"

namespace tooloptions {

bool ParseInt(std::string_view text, int* value)
{
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return ec == std::errc() && ptr == text.data() + text.size() && !text.empty();
}

bool ParseFloat(std::string_view text, float* value)
{
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return ec == std::errc() && ptr == text.data() + text.size() && !text.empty();
}

bool SplitPair(std::string_view text, std::string* name, std::string* value)
{
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    *name = std::string(text.substr(0, eq));
    *value = std::string(text.substr(eq + 1));
    return true;
}

namespace {

// Adding a setting: one row, named as the member it writes (an array member by the
// member's name and the axis).
const SettingRow kSettings[] = {

    {"solverType", false, [](SmokeDynamicsMem& o, int i, float) { o.solverType = i; }},
    {"maxIterations", false, [](SmokeDynamicsMem& o, int i, float) { o.maxIterations = i; }},
    {"solverQuality", false, [](SmokeDynamicsMem& o, int i, float) { o.solverQuality = i; }},
    {"smokeDensityWeight", true, [](SmokeDynamicsMem& o, int, float f) { o.smokeDensityWeight = f; }},
    {"temperatureDensityWeight", true, [](SmokeDynamicsMem& o, int, float f) { o.temperatureDensityWeight = f; }},
    {"dt", true, [](SmokeDynamicsMem& o, int, float f) { o.dt = f; }},
    {"spatialScale", true, [](SmokeDynamicsMem& o, int, float f) { o.spatialScale = f; }},
    {"wallTypeX", false, [](SmokeDynamicsMem& o, int i, float) { o.wallType[0] = i; }},
    {"wallTypeY", false, [](SmokeDynamicsMem& o, int i, float) { o.wallType[1] = i; }},
    {"wallTypeZ", false, [](SmokeDynamicsMem& o, int i, float) { o.wallType[2] = i; }},
    {"adaptiveWallTypeX", false, [](SmokeDynamicsMem& o, int i, float) { o.adaptiveWallType[0] = i; }},
    {"adaptiveWallTypeY", false, [](SmokeDynamicsMem& o, int i, float) { o.adaptiveWallType[1] = i; }},
    {"adaptiveWallTypeZ", false, [](SmokeDynamicsMem& o, int i, float) { o.adaptiveWallType[2] = i; }},
    {"advectionType", false, [](SmokeDynamicsMem& o, int i, float) { o.advectionType = i; }},
    {"cubicInterpolation", false, [](SmokeDynamicsMem& o, int i, float) { o.cubicInterpolation = i; }},
    {"velocityFilterAmount", true, [](SmokeDynamicsMem& o, int, float f) { o.velocityFilterAmount = f; }},
    {"velocityFilterRadius", false, [](SmokeDynamicsMem& o, int i, float) { o.velocityFilterRadius = i; }},
    {"smokeFilterAmount", true, [](SmokeDynamicsMem& o, int, float f) { o.smokeFilterAmount = f; }},
    {"smokeFilterRadius", false, [](SmokeDynamicsMem& o, int i, float) { o.smokeFilterRadius = i; }},
    {"temperatureFilterAmount", true, [](SmokeDynamicsMem& o, int, float f) { o.temperatureFilterAmount = f; }},
    {"temperatureFilterRadius", false, [](SmokeDynamicsMem& o, int i, float) { o.temperatureFilterRadius = i; }},
    {"advectionStride", true, [](SmokeDynamicsMem& o, int, float f) { o.advectionStride = f; }},
    {"gridMotion", false, [](SmokeDynamicsMem& o, int i, float) { o.gridMotion = i; }},
    {"gridMotionOffsetX", true, [](SmokeDynamicsMem& o, int, float f) { o.gridMotionOffset[0] = f; }},
    {"gridMotionOffsetY", true, [](SmokeDynamicsMem& o, int, float f) { o.gridMotionOffset[1] = f; }},
    {"gridMotionOffsetZ", true, [](SmokeDynamicsMem& o, int, float f) { o.gridMotionOffset[2] = f; }},
    {"eigMode", false, [](SmokeDynamicsMem& o, int i, float) { o.eigMode = i; }},
    {"velocityDiffusion", true, [](SmokeDynamicsMem& o, int, float f) { o.velocityDiffusion = f; }},
    {"smokeDiffusion", true, [](SmokeDynamicsMem& o, int, float f) { o.smokeDiffusion = f; }},
    {"temperatureDiffusion", true, [](SmokeDynamicsMem& o, int, float f) { o.temperatureDiffusion = f; }},
    {"fuelDiffusion", true, [](SmokeDynamicsMem& o, int, float f) { o.fuelDiffusion = f; }},
    {"oxygenDiffusion", true, [](SmokeDynamicsMem& o, int, float f) { o.oxygenDiffusion = f; }},
    {"smokeDissipation", true, [](SmokeDynamicsMem& o, int, float f) { o.smokeDissipation = f; }},
    {"smokeDissipationFactor", true, [](SmokeDynamicsMem& o, int, float f) { o.smokeDissipationFactor = f; }},
    {"temperatureDissipation", true, [](SmokeDynamicsMem& o, int, float f) { o.temperatureDissipation = f; }},
    {"temperatureDissipationFactor", true,
     [](SmokeDynamicsMem& o, int, float f) { o.temperatureDissipationFactor = f; }},
    {"textureCycling", false, [](SmokeDynamicsMem& o, int i, float) { o.textureCycling = i; }},
    {"textureCyclePeriod", false, [](SmokeDynamicsMem& o, int i, float) { o.textureCyclePeriod = i; }},
    {"useSimToWorld", false, [](SmokeDynamicsMem& o, int i, float) { o.useSimToWorld = i; }},
    {"smoothSources", false, [](SmokeDynamicsMem& o, int i, float) { o.smoothSources = i; }},
    {"randomSeedBase", false, [](SmokeDynamicsMem& o, int i, float) { o.randomSeedBase = i; }},
    {"memoryCap", false, [](SmokeDynamicsMem& o, int i, float) { o.memoryCap = i < 0 ? 0u : uint64_t(i); }},
    // Extra Detail, under both of their names.
    {"detailFactor", true, [](SmokeDynamicsMem& o, int, float f) { o.detailFactor = f; }},
    {"upresWeightFire", false, [](SmokeDynamicsMem& o, int i, float) { o.upresWeightFire = i; }},
    {"detailFireOn", false, [](SmokeDynamicsMem& o, int i, float) { o.upresWeightFire = i; }},
    {"upresWeightSmoke", false, [](SmokeDynamicsMem& o, int i, float) { o.upresWeightSmoke = i; }},
    {"detailSmokeOn", false, [](SmokeDynamicsMem& o, int i, float) { o.upresWeightSmoke = i; }},
    {"upresWeightAll", false, [](SmokeDynamicsMem& o, int i, float) { o.upresWeightAll = i; }},
    {"detailFuelOn", false, [](SmokeDynamicsMem& o, int i, float) { o.upresWeightAll = i; }},
    {"detailFireThreshold", true, [](SmokeDynamicsMem& o, int, float f) { o.upresRange[0][0] = f; }},
    {"detailFireStrength", true, [](SmokeDynamicsMem& o, int, float f) { o.upresRange[0][1] = f; }},
    {"detailSmokeThreshold", true, [](SmokeDynamicsMem& o, int, float f) { o.upresRange[1][0] = f; }},
    {"detailSmokeStrength", true, [](SmokeDynamicsMem& o, int, float f) { o.upresRange[1][1] = f; }},
    {"detailFuelThreshold", true, [](SmokeDynamicsMem& o, int, float f) { o.upresRange[2][0] = f; }},
    {"detailFuelStrength", true, [](SmokeDynamicsMem& o, int, float f) { o.upresRange[2][1] = f; }},
    // Time stepping and run settings.
    {"timeScale", true, [](SmokeDynamicsMem& o, int, float f) { o.timeScale = f; }},
    {"cflFactor", true, [](SmokeDynamicsMem& o, int, float f) { o.cflFactor = f; }},
    {"minStepsPerFrame", false, [](SmokeDynamicsMem& o, int i, float) { o.minStepsPerFrame = i; }},
    {"maxStepsPerFrame", false, [](SmokeDynamicsMem& o, int i, float) { o.maxStepsPerFrame = i; }},
    {"adaptive", false, [](SmokeDynamicsMem& o, int i, float) { o.adaptive = i != 0; }},
    {"adaptiveChannel", false, [](SmokeDynamicsMem& o, int i, float) { o.adaptiveChannel = i; }},
    {"adaptiveThreshold", true, [](SmokeDynamicsMem& o, int, float f) { o.adaptiveThreshold = f; }},
    // Forces.
    {"vorticityType", false, [](SmokeDynamicsMem& o, int i, float) { o.vorticityType = i; }},
    {"vorticityIIBase", true, [](SmokeDynamicsMem& o, int, float f) { o.vorticityIIBase = f; }},
    {"vorticityAmount", true, [](SmokeDynamicsMem& o, int, float f) { o.vorticityAmount = f; }},
    {"gravityStrength", true, [](SmokeDynamicsMem& o, int, float f) { o.gravityStrength = f; }},
    {"gravityType", false, [](SmokeDynamicsMem& o, int i, float) { o.gravityType = i; }},
    {"gravityDirectionX", true, [](SmokeDynamicsMem& o, int, float f) { o.gravityDirection[0] = f; }},
    {"gravityDirectionY", true, [](SmokeDynamicsMem& o, int, float f) { o.gravityDirection[1] = f; }},
    {"gravityDirectionZ", true, [](SmokeDynamicsMem& o, int, float f) { o.gravityDirection[2] = f; }},
    {"buoyancyFactor1", true, [](SmokeDynamicsMem& o, int, float f) { o.buoyancyFactor1 = f; }},
    {"buoyancyFactor2", true, [](SmokeDynamicsMem& o, int, float f) { o.buoyancyFactor2 = f; }},
    {"fuelBuoyancy", true, [](SmokeDynamicsMem& o, int, float f) { o.fuelBuoyancy = f; }},
    {"velocityDamping", true, [](SmokeDynamicsMem& o, int, float f) { o.velocityDamping = f; }},
    {"noiseAmountX", true, [](SmokeDynamicsMem& o, int, float f) { o.noiseAmount[0] = f; }},
    {"noiseAmountY", true, [](SmokeDynamicsMem& o, int, float f) { o.noiseAmount[1] = f; }},
    {"noiseAmountZ", true, [](SmokeDynamicsMem& o, int, float f) { o.noiseAmount[2] = f; }},
    {"noiseSize", true, [](SmokeDynamicsMem& o, int, float f) { o.noiseSize = f; }},
    {"noiseOctaves", true, [](SmokeDynamicsMem& o, int, float f) { o.noiseOctaves = f; }},
    {"noisePhase", true, [](SmokeDynamicsMem& o, int, float f) { o.noisePhase = f; }},
    // Combustion.
    {"combustionModel2", false, [](SmokeDynamicsMem& o, int i, float) { o.combustionModel2 = i != 0; }},
    {"ignitionTemperature", true, [](SmokeDynamicsMem& o, int, float f) { o.ignitionTemperature = f; }},
    {"burnRate", true, [](SmokeDynamicsMem& o, int, float f) { o.burnRate = f; }},
    {"burnNoiseAmount", true, [](SmokeDynamicsMem& o, int, float f) { o.burnNoiseAmount = f; }},
    {"burnHeat", true, [](SmokeDynamicsMem& o, int, float f) { o.burnHeat = f; }},
    {"burnExpansion", true, [](SmokeDynamicsMem& o, int, float f) { o.burnExpansion = f; }},
    {"burnSmoke", false, [](SmokeDynamicsMem& o, int i, float) { o.burnSmoke = i; }},
    {"burnSmokeByTemperature", false, [](SmokeDynamicsMem& o, int i, float) { o.burnSmokeByTemperature = i; }},
    {"burnSmokeTemperature", true, [](SmokeDynamicsMem& o, int, float f) { o.burnSmokeTemperature = f; }},
    {"burnSmokeAmount", true, [](SmokeDynamicsMem& o, int, float f) { o.burnSmokeAmount = f; }},
};

}  // namespace

std::span<const SettingRow> Settings() { return kSettings; }

const SettingRow* FindSetting(std::string_view name)
{
    for (const SettingRow& row : kSettings)
        if (name == row.name) return &row;
    return nullptr;
}

int CheckSetting(std::string_view name, std::string_view value)
{
    const SettingRow* row = FindSetting(name);
    if (row == nullptr) return 1;
    int i = 0;
    float f = 0.0f;
    return (row->isFloat ? ParseFloat(value, &f) : ParseInt(value, &i)) ? 0 : 2;
}

int ApplySetting(SmokeDynamicsMem& o, std::string_view name, std::string_view value)
{
    const int checked = CheckSetting(name, value);
    if (checked != 0) return checked;
    const SettingRow* row = FindSetting(name);
    int i = 0;
    float f = 0.0f;
    if (row->isFloat)
        ParseFloat(value, &f);
    else
        ParseInt(value, &i);
    row->set(o, i, f);
    return 0;
}

bool ParseSkip(std::string_view text, unsigned* skip)
{
    *skip = 0;
    if (text == "none") return true;
    while (!text.empty()) {
        const size_t comma = text.find(',');
        const std::string_view name = text.substr(0, comma);
        bool known = false;
        for (int i = 0; i < 5; ++i)
            if (name == kSkipNames[i]) {
                *skip |= 1u << i;
                known = true;
            }
        if (!known) return false;
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
        if (text.empty()) return false;
    }
    return true;
}

}  // namespace tooloptions
