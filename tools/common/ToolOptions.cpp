// The settings table and the option parsing the command-line tools share.
#include "tools/common/ToolOptions.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "core/SmokeDynamicsMem.h"
#include "platform/QuotedInput.h"
#include "tools/common/SimScene.h"

namespace tooloptions {

// Reads a decimal int with std::from_chars and accepts it only when the parse succeeded and used
// up the whole non-empty text. So "12" gives true and 12, while "12x", " 12", "+12" and "" give
// false. A value outside int's range makes from_chars report result_out_of_range, which also gives
// false. On "12x", from_chars has already stored 12 before the end check fails, so a caller must
// not read *value after false.
bool ParseInt(std::string_view text, int* value)
{
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return ec == std::errc() && ptr == text.data() + text.size() && !text.empty();
}

// Same rule for a float. from_chars in its general format takes "0.5", "1e-3", "nan" and "inf",
// but not a leading '+' or spaces. A value too large or too small for a float returns
// result_out_of_range and so false here. Check parses the text again to tell that case apart from
// text that is no number at all.
bool ParseFloat(std::string_view text, float* value)
{
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return ec == std::errc() && ptr == text.data() + text.size() && !text.empty();
}

// Splits "name=value" at the first '=', so the value may itself hold '=': "a=b=c" gives name "a"
// and value "b=c". Text without '=', or starting with it as in "=5", is refused and leaves both
// outputs untouched. An empty value, as in "dt=", is accepted here and left for the setting check
// to refuse.
bool SplitPair(std::string_view text, std::string* name, std::string* value)
{
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    *name = std::string(text.substr(0, eq));
    *value = std::string(text.substr(eq + 1));
    return true;
}

namespace {

using Getter = double (*)(const SmokeDynamicsMem&);

// A row's setter takes the whole number and the float alike; these adapt a setter of
// the one kind the row needs. The setter is a template argument (its lambda's type) so
// that each row's adapter stays a plain function pointer.
template <class Set>
constexpr SettingRow Whole(const char* name, int least, int most, const char* values, const char* meaning, Set,
                           Getter get)
{
    // Builds an integer row. The setter argument itself is dropped and only its type is kept. The
    // stored lambda captures nothing, so it converts to the row's function pointer, and it
    // default-constructs Set at each call, which works because every lambda in the table captures
    // nothing. It forwards only the int and ignores the float.
    return {name, false, [](SmokeDynamicsMem& o, int i, float) { Set{}(o, i); }, get, least, most, values, meaning};
}

template <class Set>
constexpr SettingRow Real(const char* name, const char* meaning, Set, Getter get)
{
    // A float row forwards only the float. Its least and most stay 0 and values stays null.
    // RangeText and Check test isFloat before they look at least or most, so those zeros are never
    // read as a range.
    return {name, true, [](SmokeDynamicsMem& o, int, float f) { Set{}(o, f); }, get, 0, 0, nullptr, meaning};
}

// Adding a setting: one row, named as the member it writes (an array member by the
// member's name and the axis). A whole-number setting gets the range a user can mean:
// a switch 0 or 1, a type among those that exist, a count or radius from 1 up to what
// a run could use; a float setting takes any finite number (the object answers for
// the rest, as it does for every host).
// Its meaning is one line a user reads under the row in the reference: what the
// setting shapes and its unit (lengths in world units, times in the units of
// timeScale, temperatures in degrees), short enough for a terminal.
const SettingRow kSettings[] = {
    Whole("solverType", 0, 1, "0 CG, 1 QCG",
          "the pressure solver, which keeps the flow free of divergence",
          [](SmokeDynamicsMem& o, int i) { o.solverType = i; },
          [](const SmokeDynamicsMem& o) { return double(o.solverType); }),
    Whole("maxIterations", 1, 100000, nullptr,
          "most iterations of the pressure solve in one step",
          [](SmokeDynamicsMem& o, int i) { o.maxIterations = i; },
          [](const SmokeDynamicsMem& o) { return double(o.maxIterations); }),
    Whole("solverQuality", 1, 10, "the solve stops at a scaled residual of 10^-quality",
          "accuracy at which the pressure solve stops; higher is slower and more exact",
          [](SmokeDynamicsMem& o, int i) { o.solverQuality = i; },
          [](const SmokeDynamicsMem& o) { return double(o.solverQuality); }),
    Real("smokeDensityWeight", "density that smoke adds in the pressure solve (1 + smoke x weight); 0 off",
         [](SmokeDynamicsMem& o, float f) { o.smokeDensityWeight = f; },
         [](const SmokeDynamicsMem& o) { return double(o.smokeDensityWeight); }),
    Real("temperatureDensityWeight", "density that heat takes away in the pressure solve (1 - degrees x weight); 0 off",
         [](SmokeDynamicsMem& o, float f) { o.temperatureDensityWeight = f; },
         [](const SmokeDynamicsMem& o) { return double(o.temperatureDensityWeight); }),
    Real("dt", "time of one step; a frame sets it to timeScale / its steps, a frame without flow keeps it",
         [](SmokeDynamicsMem& o, float f) { o.dt = f; },
         [](const SmokeDynamicsMem& o) { return double(o.dt); }),
    Real("spatialScale", "scale of the scene: multiplies gravity, divides the cell size in diffusion and burn noise",
         [](SmokeDynamicsMem& o, float f) { o.spatialScale = f; },
         [](const SmokeDynamicsMem& o) { return double(o.spatialScale); }),
    Whole("wallTypeX", 0, 3, "walls: 0 none, 1 low face, 2 high face, 3 both",
          "closed faces of the grid along x: walls the flow does not pass",
          [](SmokeDynamicsMem& o, int i) { o.wallType[0] = i; },
          [](const SmokeDynamicsMem& o) { return double(o.wallType[0]); }),
    Whole("wallTypeY", 0, 3, "as wallTypeX",
          "closed faces of the grid along y: walls the flow does not pass",
          [](SmokeDynamicsMem& o, int i) { o.wallType[1] = i; },
          [](const SmokeDynamicsMem& o) { return double(o.wallType[1]); }),
    Whole("wallTypeZ", 0, 3, "as wallTypeX",
          "closed faces of the grid along z: walls the flow does not pass (1: a floor)",
          [](SmokeDynamicsMem& o, int i) { o.wallType[2] = i; },
          [](const SmokeDynamicsMem& o) { return double(o.wallType[2]); }),
    Whole("adaptiveWallTypeX", 0, 3, "open sides of the container: 0 none, 1 low, 2 high, 3 both",
          "container sides along x past which an adaptive grid may grow",
          [](SmokeDynamicsMem& o, int i) { o.adaptiveWallType[0] = i; },
          [](const SmokeDynamicsMem& o) { return double(o.adaptiveWallType[0]); }),
    Whole("adaptiveWallTypeY", 0, 3, "as adaptiveWallTypeX",
          "container sides along y past which an adaptive grid may grow",
          [](SmokeDynamicsMem& o, int i) { o.adaptiveWallType[1] = i; },
          [](const SmokeDynamicsMem& o) { return double(o.adaptiveWallType[1]); }),
    Whole("adaptiveWallTypeZ", 0, 3, "as adaptiveWallTypeX",
          "container sides along z past which an adaptive grid may grow",
          [](SmokeDynamicsMem& o, int i) { o.adaptiveWallType[2] = i; },
          [](const SmokeDynamicsMem& o) { return double(o.adaptiveWallType[2]); }),
    Whole("advectionType", 0, 4, "0 Default, 1 Advanced (fields), 2 Advanced (all), 3 Forward, 4 Conservative",
          "scheme that carries the velocity and the fields along the flow",
          [](SmokeDynamicsMem& o, int i) { o.advectionType = i; },
          [](const SmokeDynamicsMem& o) { return double(o.advectionType); }),
    Whole("cubicInterpolation", 0, 1, "0 linear, 1 cubic",
          "how fields are sampled between cells along a trace; cubic keeps more detail",
          [](SmokeDynamicsMem& o, int i) { o.cubicInterpolation = i; },
          [](const SmokeDynamicsMem& o) { return double(o.cubicInterpolation); }),
    Real("velocityFilterAmount", "sharpening of the speed along grid lines at the end of a frame (0 to 1; 0 off)",
         [](SmokeDynamicsMem& o, float f) { o.velocityFilterAmount = f; },
         [](const SmokeDynamicsMem& o) { return double(o.velocityFilterAmount); }),
    Whole("velocityFilterRadius", 1, 1000, "cells",
          "width of the window the speed's sharpening averages over, in cells",
          [](SmokeDynamicsMem& o, int i) { o.velocityFilterRadius = i; },
          [](const SmokeDynamicsMem& o) { return double(o.velocityFilterRadius); }),
    Real("smokeFilterAmount", "sharpening of the smoke along grid lines at the end of a frame (0 to 1; 0 off)",
         [](SmokeDynamicsMem& o, float f) { o.smokeFilterAmount = f; },
         [](const SmokeDynamicsMem& o) { return double(o.smokeFilterAmount); }),
    Whole("smokeFilterRadius", 1, 1000, "cells",
          "width of the window the smoke's sharpening averages over, in cells",
          [](SmokeDynamicsMem& o, int i) { o.smokeFilterRadius = i; },
          [](const SmokeDynamicsMem& o) { return double(o.smokeFilterRadius); }),
    Real("temperatureFilterAmount",
         "sharpening of the temperature along grid lines at the end of a frame (0 to 1; 0 off)",
         [](SmokeDynamicsMem& o, float f) { o.temperatureFilterAmount = f; },
         [](const SmokeDynamicsMem& o) { return double(o.temperatureFilterAmount); }),
    Whole("temperatureFilterRadius", 1, 1000, "cells",
          "width of the window the temperature's sharpening averages over, in cells",
          [](SmokeDynamicsMem& o, int i) { o.temperatureFilterRadius = i; },
          [](const SmokeDynamicsMem& o) { return double(o.temperatureFilterRadius); }),
    Real("advectionStride", "longest sub-step of an advection trace, in cells; smaller is slower and more exact",
         [](SmokeDynamicsMem& o, float f) { o.advectionStride = f; },
         [](const SmokeDynamicsMem& o) { return double(o.advectionStride); }),
    Whole("gridMotion", 0, 1, nullptr,
          "the grid moves with its container: traces start shifted by gridMotionOffset",
          [](SmokeDynamicsMem& o, int i) { o.gridMotion = i; },
          [](const SmokeDynamicsMem& o) { return double(o.gridMotion); }),
    Real("gridMotionOffsetX", "the grid's move along x during a step, in cells (with gridMotion)",
         [](SmokeDynamicsMem& o, float f) { o.gridMotionOffset[0] = f; },
         [](const SmokeDynamicsMem& o) { return double(o.gridMotionOffset[0]); }),
    Real("gridMotionOffsetY", "the grid's move along y during a step, in cells (with gridMotion)",
         [](SmokeDynamicsMem& o, float f) { o.gridMotionOffset[1] = f; },
         [](const SmokeDynamicsMem& o) { return double(o.gridMotionOffset[1]); }),
    Real("gridMotionOffsetZ", "the grid's move along z during a step, in cells (with gridMotion)",
         [](SmokeDynamicsMem& o, float f) { o.gridMotionOffset[2] = f; },
         [](const SmokeDynamicsMem& o) { return double(o.gridMotionOffset[2]); }),
    Whole("eigMode", 0, 1, nullptr,
          "keeps the channels an Extra Detail run reads from its base (1 for a detail run's base)",
          [](SmokeDynamicsMem& o, int i) { o.eigMode = i; },
          [](const SmokeDynamicsMem& o) { return double(o.eigMode); }),
    Real("velocityDiffusion",
         "viscosity: 100 x value is the velocity's diffusion, in (length / spatialScale)^2 per time",
         [](SmokeDynamicsMem& o, float f) { o.velocityDiffusion = f; },
         [](const SmokeDynamicsMem& o) { return double(o.velocityDiffusion); }),
    Real("smokeDiffusion", "spread of smoke: 100 x value is its diffusion, in (length / spatialScale)^2 per time",
         [](SmokeDynamicsMem& o, float f) { o.smokeDiffusion = f; },
         [](const SmokeDynamicsMem& o) { return double(o.smokeDiffusion); }),
    Real("temperatureDiffusion", "spread of heat: 100 x value is its diffusion, in (length / spatialScale)^2 per time",
         [](SmokeDynamicsMem& o, float f) { o.temperatureDiffusion = f; },
         [](const SmokeDynamicsMem& o) { return double(o.temperatureDiffusion); }),
    Real("fuelDiffusion", "spread of fuel: 100 x value is its diffusion, in (length / spatialScale)^2 per time",
         [](SmokeDynamicsMem& o, float f) { o.fuelDiffusion = f; },
         [](const SmokeDynamicsMem& o) { return double(o.fuelDiffusion); }),
    Real("oxygenDiffusion", "spread of oxygen: 100 x value is its diffusion, in (length / spatialScale)^2 per time",
         [](SmokeDynamicsMem& o, float f) { o.oxygenDiffusion = f; },
         [](const SmokeDynamicsMem& o) { return double(o.oxygenDiffusion); }),
    Real("smokeDissipation", "smoke thinner than this fades at smokeDissipationFactor",
         [](SmokeDynamicsMem& o, float f) { o.smokeDissipation = f; },
         [](const SmokeDynamicsMem& o) { return double(o.smokeDissipation); }),
    Real("smokeDissipationFactor", "percent of thin smoke lost per unit of time",
         [](SmokeDynamicsMem& o, float f) { o.smokeDissipationFactor = f; },
         [](const SmokeDynamicsMem& o) { return double(o.smokeDissipationFactor); }),
    Real("temperatureDissipation", "temperatures below this, in degrees, cool at temperatureDissipationFactor",
         [](SmokeDynamicsMem& o, float f) { o.temperatureDissipation = f; },
         [](const SmokeDynamicsMem& o) { return double(o.temperatureDissipation); }),
    Real("temperatureDissipationFactor", "percent of such a temperature lost per unit of time",
         [](SmokeDynamicsMem& o, float f) { o.temperatureDissipationFactor = f; },
         [](const SmokeDynamicsMem& o) { return double(o.temperatureDissipationFactor); }),
    Whole("textureCycling", 0, 1, nullptr,
          "the two texture-coordinate sets are reset in turns and blended, so textures do not smear",
          [](SmokeDynamicsMem& o, int i) { o.textureCycling = i; },
          [](const SmokeDynamicsMem& o) { return double(o.textureCycling); }),
    Whole("textureCyclePeriod", 0, 100000, "0 cycling off",
          "time between two resets of a texture-coordinate set",
          [](SmokeDynamicsMem& o, int i) { o.textureCyclePeriod = i; },
          [](const SmokeDynamicsMem& o) { return double(o.textureCyclePeriod); }),
    Whole("useSimToWorld", 0, 1, nullptr,
          "texture coordinates and turbulence are taken through the simulation-to-world transform",
          [](SmokeDynamicsMem& o, int i) { o.useSimToWorld = i; },
          [](const SmokeDynamicsMem& o) { return double(o.useSimToWorld); }),
    Whole("smoothSources", 0, 1, nullptr,
          "each step averages smoke, fuel and oxygen over neighbouring source cells",
          [](SmokeDynamicsMem& o, int i) { o.smoothSources = i; },
          [](const SmokeDynamicsMem& o) { return double(o.smoothSources); }),
    Whole("randomSeedBase", INT32_MIN, INT32_MAX, nullptr,
          "each step seeds the random numbers with this plus the frame number",
          [](SmokeDynamicsMem& o, int i) { o.randomSeedBase = i; },
          [](const SmokeDynamicsMem& o) { return double(o.randomSeedBase); }),
    Whole("memoryCap", 0, INT32_MAX, "cells of a grid; 0 no limit",
          "most cells a grid may hold; an adaptive grid grows no further",
          [](SmokeDynamicsMem& o, int i) { o.memoryCap = i < 0 ? 0u : uint64_t(i); },
          [](const SmokeDynamicsMem& o) { return double(o.memoryCap); }),
    // Extra Detail, under both of their names.
    Real("detailFactor", "fine cells per base cell of an Extra Detail run; its start writes it (kvrsim --factor)",
         [](SmokeDynamicsMem& o, float f) { o.detailFactor = f; },
         [](const SmokeDynamicsMem& o) { return double(o.detailFactor); }),
    Whole("upresWeightFire", 0, 1, nullptr,
          "Extra Detail adds noise velocity where fire burns",
          [](SmokeDynamicsMem& o, int i) { o.upresWeightFire = i; },
          [](const SmokeDynamicsMem& o) { return double(o.upresWeightFire); }),
    Whole("detailFireOn", 0, 1, nullptr,
          "Extra Detail adds noise velocity where fire burns (the member upresWeightFire)",
          [](SmokeDynamicsMem& o, int i) { o.upresWeightFire = i; },
          [](const SmokeDynamicsMem& o) { return double(o.upresWeightFire); }),
    Whole("upresWeightSmoke", 0, 1, nullptr,
          "Extra Detail adds noise velocity where there is smoke and no fire",
          [](SmokeDynamicsMem& o, int i) { o.upresWeightSmoke = i; },
          [](const SmokeDynamicsMem& o) { return double(o.upresWeightSmoke); }),
    Whole("detailSmokeOn", 0, 1, nullptr,
          "Extra Detail adds noise velocity where there is smoke and no fire (upresWeightSmoke)",
          [](SmokeDynamicsMem& o, int i) { o.upresWeightSmoke = i; },
          [](const SmokeDynamicsMem& o) { return double(o.upresWeightSmoke); }),
    Whole("upresWeightAll", 0, 1, nullptr,
          "Extra Detail adds noise velocity where unburnt fuel lies (fuel below 0)",
          [](SmokeDynamicsMem& o, int i) { o.upresWeightAll = i; },
          [](const SmokeDynamicsMem& o) { return double(o.upresWeightAll); }),
    Whole("detailFuelOn", 0, 1, nullptr,
          "Extra Detail adds noise velocity where unburnt fuel lies (the member upresWeightAll)",
          [](SmokeDynamicsMem& o, int i) { o.upresWeightAll = i; },
          [](const SmokeDynamicsMem& o) { return double(o.upresWeightAll); }),
    Real("detailFireThreshold", "least Extra Detail strength a fire cell needs to get noise velocity",
         [](SmokeDynamicsMem& o, float f) { o.upresRange[0][0] = f; },
         [](const SmokeDynamicsMem& o) { return double(o.upresRange[0][0]); }),
    Real("detailFireStrength", "Extra Detail noise in fire cells, times the base's high-frequency energy",
         [](SmokeDynamicsMem& o, float f) { o.upresRange[0][1] = f; },
         [](const SmokeDynamicsMem& o) { return double(o.upresRange[0][1]); }),
    Real("detailSmokeThreshold", "least Extra Detail strength a smoke cell needs to get noise velocity",
         [](SmokeDynamicsMem& o, float f) { o.upresRange[1][0] = f; },
         [](const SmokeDynamicsMem& o) { return double(o.upresRange[1][0]); }),
    Real("detailSmokeStrength", "Extra Detail noise in smoke cells, times the base's high-frequency energy",
         [](SmokeDynamicsMem& o, float f) { o.upresRange[1][1] = f; },
         [](const SmokeDynamicsMem& o) { return double(o.upresRange[1][1]); }),
    Real("detailFuelThreshold", "least Extra Detail strength a cell of unburnt fuel needs to get noise velocity",
         [](SmokeDynamicsMem& o, float f) { o.upresRange[2][0] = f; },
         [](const SmokeDynamicsMem& o) { return double(o.upresRange[2][0]); }),
    Real("detailFuelStrength", "Extra Detail noise in cells of unburnt fuel, times the base's high-frequency energy",
         [](SmokeDynamicsMem& o, float f) { o.upresRange[2][1] = f; },
         [](const SmokeDynamicsMem& o) { return double(o.upresRange[2][1]); }),
    // Time stepping and run settings.
    Real("timeScale", "time of one frame: the unit of every time here (kvrsim: 1, a frame)",
         [](SmokeDynamicsMem& o, float f) { o.timeScale = f; },
         [](const SmokeDynamicsMem& o) { return double(o.timeScale); }),
    Real("cflFactor", "cells the fastest flow may cross in one step before a frame takes more steps",
         [](SmokeDynamicsMem& o, float f) { o.cflFactor = f; },
         [](const SmokeDynamicsMem& o) { return double(o.cflFactor); }),
    Whole("minStepsPerFrame", 1, 1000, "at most maxStepsPerFrame",
          "least steps a frame is cut into",
          [](SmokeDynamicsMem& o, int i) { o.minStepsPerFrame = i; },
          [](const SmokeDynamicsMem& o) { return double(o.minStepsPerFrame); }),
    Whole("maxStepsPerFrame", 1, 1000, "at least minStepsPerFrame",
          "most steps a frame is cut into when the flow is fast (cflFactor)",
          [](SmokeDynamicsMem& o, int i) { o.maxStepsPerFrame = i; },
          [](const SmokeDynamicsMem& o) { return double(o.maxStepsPerFrame); }),
    Whole("adaptive", 0, 1, nullptr,
          "the grid grows and shrinks to what it holds, within the container",
          [](SmokeDynamicsMem& o, int i) { o.adaptive = i != 0; },
          [](const SmokeDynamicsMem& o) { return double(o.adaptive); }),
    Whole("adaptiveChannel", 0, 5,
          "occupied by: 0 temperature, smoke or fuel, 1 fire, 2 fuel, 3 smoke, 4 temperature, 5 speed",
          "what counts as occupied when the adaptive grid is fitted",
          [](SmokeDynamicsMem& o, int i) { o.adaptiveChannel = i; },
          [](const SmokeDynamicsMem& o) { return double(o.adaptiveChannel); }),
    Real("adaptiveThreshold", "least value of adaptiveChannel's field that counts as occupied",
         [](SmokeDynamicsMem& o, float f) { o.adaptiveThreshold = f; },
         [](const SmokeDynamicsMem& o) { return double(o.adaptiveThreshold); }),
    // Forces.
    Whole("vorticityType", 0, 1, "0 Vorticity I, 1 Vorticity II",
          "form of the vorticity confinement",
          [](SmokeDynamicsMem& o, int i) { o.vorticityType = i; },
          [](const SmokeDynamicsMem& o) { return double(o.vorticityType); }),
    Real("vorticityIIBase", "Vorticity II's constant part: above 0 it smooths the swirl, below 0 it strengthens it",
         [](SmokeDynamicsMem& o, float f) { o.vorticityIIBase = f; },
         [](const SmokeDynamicsMem& o) { return double(o.vorticityIIBase); }),
    Real("vorticityAmount", "vorticity confinement: puts back the small swirls the grid smooths away; 0 off",
         [](SmokeDynamicsMem& o, float f) { o.vorticityAmount = f; },
         [](const SmokeDynamicsMem& o) { return double(o.vorticityAmount); }),
    Real("gravityStrength", "strength of gravity; every lift below is in proportion to it",
         [](SmokeDynamicsMem& o, float f) { o.gravityStrength = f; },
         [](const SmokeDynamicsMem& o) { return double(o.gravityStrength); }),
    Whole("gravityType", 0, 1, "0 directional, 1 point",
          "whether gravity pulls along a direction or toward a point",
          [](SmokeDynamicsMem& o, int i) { o.gravityType = i; },
          [](const SmokeDynamicsMem& o) { return double(o.gravityType); }),
    Real("gravityDirectionX", "x of gravity's direction (type 0) or of its point, in container lengths (type 1)",
         [](SmokeDynamicsMem& o, float f) { o.gravityDirection[0] = f; },
         [](const SmokeDynamicsMem& o) { return double(o.gravityDirection[0]); }),
    Real("gravityDirectionY", "y of gravity's direction (type 0) or of its point, in container lengths (type 1)",
         [](SmokeDynamicsMem& o, float f) { o.gravityDirection[1] = f; },
         [](const SmokeDynamicsMem& o) { return double(o.gravityDirection[1]); }),
    Real("gravityDirectionZ", "z of gravity's direction (type 0) or of its point, in container lengths (type 1)",
         [](SmokeDynamicsMem& o, float f) { o.gravityDirection[2] = f; },
         [](const SmokeDynamicsMem& o) { return double(o.gravityDirection[2]); }),
    Real("buoyancyFactor1", "lift of heat: 0.001 x gravityStrength x value per degree above 100, in length/time^2",
         [](SmokeDynamicsMem& o, float f) { o.buoyancyFactor1 = f; },
         [](const SmokeDynamicsMem& o) { return double(o.buoyancyFactor1); }),
    Real("buoyancyFactor2", "lift of smoke: 0.002 x gravityStrength x value per unit of smoke, in length/time^2",
         [](SmokeDynamicsMem& o, float f) { o.buoyancyFactor2 = f; },
         [](const SmokeDynamicsMem& o) { return double(o.buoyancyFactor2); }),
    Real("fuelBuoyancy", "lift of unburnt fuel: gravityStrength x value per unit of fuel, in length/time^2",
         [](SmokeDynamicsMem& o, float f) { o.fuelBuoyancy = f; },
         [](const SmokeDynamicsMem& o) { return double(o.fuelBuoyancy); }),
    Real("velocityDamping", "share of the velocity lost per unit of time (0 to 1)",
         [](SmokeDynamicsMem& o, float f) { o.velocityDamping = f; },
         [](const SmokeDynamicsMem& o) { return double(o.velocityDamping); }),
    Real("noiseAmountX", "turbulence: noise added to the x velocity, in length/time^2 at full noise",
         [](SmokeDynamicsMem& o, float f) { o.noiseAmount[0] = f; },
         [](const SmokeDynamicsMem& o) { return double(o.noiseAmount[0]); }),
    Real("noiseAmountY", "turbulence: noise added to the y velocity, in length/time^2 at full noise",
         [](SmokeDynamicsMem& o, float f) { o.noiseAmount[1] = f; },
         [](const SmokeDynamicsMem& o) { return double(o.noiseAmount[1]); }),
    Real("noiseAmountZ", "turbulence: noise added to the z velocity, in length/time^2 at full noise",
         [](SmokeDynamicsMem& o, float f) { o.noiseAmount[2] = f; },
         [](const SmokeDynamicsMem& o) { return double(o.noiseAmount[2]); }),
    Real("noiseSize", "size of the features of the turbulence and burn noise, in length",
         [](SmokeDynamicsMem& o, float f) { o.noiseSize = f; },
         [](const SmokeDynamicsMem& o) { return double(o.noiseSize); }),
    Real("noiseOctaves", "layers of noise, each half the size of the last; a fraction weights a last layer",
         [](SmokeDynamicsMem& o, float f) { o.noiseOctaves = f; },
         [](const SmokeDynamicsMem& o) { return double(o.noiseOctaves); }),
    Real("noisePhase", "time coordinate of the noise: change it from frame to frame to make the noise move",
         [](SmokeDynamicsMem& o, float f) { o.noisePhase = f; },
         [](const SmokeDynamicsMem& o) { return double(o.noisePhase); }),
    // Combustion.
    Whole("combustionModel2", 0, 1, nullptr,
          "burn by the second model: fuel, oxidizer and products, limited by the oxygen",
          [](SmokeDynamicsMem& o, int i) { o.combustionModel2 = i != 0; },
          [](const SmokeDynamicsMem& o) { return double(o.combustionModel2); }),
    Real("ignitionTemperature", "temperature at which fuel catches fire, in degrees",
         [](SmokeDynamicsMem& o, float f) { o.ignitionTemperature = f; },
         [](const SmokeDynamicsMem& o) { return double(o.ignitionTemperature); }),
    Real("burnRate", "share of the burning fuel burnt per unit of time (0 to 1; 0 no burning)",
         [](SmokeDynamicsMem& o, float f) { o.burnRate = f; },
         [](const SmokeDynamicsMem& o) { return double(o.burnRate); }),
    Real("burnNoiseAmount", "how much the noise varies the burn from place to place (0 none)",
         [](SmokeDynamicsMem& o, float f) { o.burnNoiseAmount = f; },
         [](const SmokeDynamicsMem& o) { return double(o.burnNoiseAmount); }),
    Real("burnHeat", "degrees added per unit of fuel burnt",
         [](SmokeDynamicsMem& o, float f) { o.burnHeat = f; },
         [](const SmokeDynamicsMem& o) { return double(o.burnHeat); }),
    Real("burnExpansion", "expansion of the gas per unit of fuel burnt: the pressure solve pushes it outward",
         [](SmokeDynamicsMem& o, float f) { o.burnExpansion = f; },
         [](const SmokeDynamicsMem& o) { return double(o.burnExpansion); }),
    Whole("burnSmoke", 0, 1, nullptr,
          "burning makes smoke",
          [](SmokeDynamicsMem& o, int i) { o.burnSmoke = i; },
          [](const SmokeDynamicsMem& o) { return double(o.burnSmoke); }),
    Whole("burnSmokeByTemperature", 0, 1, nullptr,
          "smoke is made where burning reaches burnSmokeTemperature, else once as the fuel runs out",
          [](SmokeDynamicsMem& o, int i) { o.burnSmokeByTemperature = i; },
          [](const SmokeDynamicsMem& o) { return double(o.burnSmokeByTemperature); }),
    Real("burnSmokeTemperature", "temperature from which burning makes smoke, in degrees (with burnSmokeByTemperature)",
         [](SmokeDynamicsMem& o, float f) { o.burnSmokeTemperature = f; },
         [](const SmokeDynamicsMem& o) { return double(o.burnSmokeTemperature); }),
    Real("burnSmokeAmount", "smoke made per unit of fuel burnt (per running out without burnSmokeByTemperature)",
         [](SmokeDynamicsMem& o, float f) { o.burnSmokeAmount = f; },
         [](const SmokeDynamicsMem& o) { return double(o.burnSmokeAmount); }),
};

/// "from 1 to 1000", "0 or 1", "any whole number".
std::string RangeText(const SettingRow& row)
{
    // Cases are tried in this order: a float row has no range, and the full int32 span reads as
    // unlimited (randomSeedBase). Two neighbouring bounds read as a pair, so 0 and 1 give "0 or
    // 1". Any other span is spelled out: 1 and 1000 give "from 1 to 1000", and memoryCap gives
    // "from 0 to 2147483647".
    if (row.isFloat) return "any finite number";
    if (row.least == INT32_MIN && row.most == INT32_MAX) return "any whole number";
    if (row.most == row.least + 1) return std::to_string(row.least) + " or " + std::to_string(row.most);
    return "from " + std::to_string(row.least) + " to " + std::to_string(row.most);
}

/// A value as the reference prints it: whole numbers without a fraction, floats in the
/// shortest form that reads back the same.
std::string ValueText(const SettingRow& row, double v)
{
    // snprintf cuts the text to the 64 bytes rather than writing past them. This first print is
    // the fallback: %.9g for float rows, and %.0f for whole-number rows, whose getters return a
    // whole value widened to double.
    char text[64];
    if (row.isFloat)
        std::snprintf(text, sizeof text, "%.9g", v);
    else
        std::snprintf(text, sizeof text, "%.0f", v);
    // %.9g prints 4e-05 as 3.99999999e-05: take the shortest that gives the float back.
    // A whole number a user would type reads as one (350, not 3.5e+02).
    if (row.isFloat && v == std::floor(v) && std::fabs(v) < 1e7) {
        std::snprintf(text, sizeof text, "%.0f", v);
        return text;
    }
    if (row.isFloat) {
        // Tries 1 to 9 significant digits and returns the first text that strtof reads back to the
        // same float. A getter widens a float member to double exactly, so 4e-05f, which %.9g
        // spells with nine digits, already matches at one digit and prints "4e-05". Nine
        // significant digits round-trip any finite float, and "inf" reads back as itself. So only
        // a value that never compares equal, such as NaN, falls through.
        for (int digits = 1; digits <= 9; ++digits) {
            char shorter[64];
            std::snprintf(shorter, sizeof shorter, "%.*g", digits, v);
            if (std::strtof(shorter, nullptr) == static_cast<float>(v)) return shorter;
        }
    }
    // Whole-number rows, and a float that never matched in the loop, keep the first print.
    return text;
}

/// The object a tool writes its settings into, as it stands before them: a fresh
/// object, or one with the generated scene's settings. The scene's nodes leave the
/// object's lists with the scene.
std::unique_ptr<SmokeDynamicsMem> BaseObject(SettingBase base)
{
    // A default-constructed object is the whole base for any SettingBase other than SimScene.
    auto o = std::make_unique<SmokeDynamicsMem>();
    if (base == SettingBase::SimScene) {
        // The scene base is always a 48 by 48 by 64 cell scene built with a second argument of
        // 1.0f. The defaults printed and checked for that base are therefore those this scene's
        // Install writes.
        const int cells[3] = {48, 48, 64};
        simscene::Scene scene(cells, 1.0f);
        scene.Install(*o);
        // The three node lists are emptied while the scene still exists, so what the object keeps
        // from Install is its settings alone.
        o->nodes.clear();
        o->nodeTransforms.clear();
        o->hostNodes.clear();
    }
    return o;
}

}  // namespace

// The span views the static table in its written order, which is the order the reference prints.
// It stays valid for the whole run.
std::span<const SettingRow> Settings() { return kSettings; }

// Linear search comparing the whole name exactly, case included; the first matching row wins.
// Alias rows such as detailFireOn and upresWeightFire are separate entries that write the same
// member, so either name is found. An unknown name gives null, which Check maps to
// kSettingUnknown.
const SettingRow* FindSetting(std::string_view name)
{
    for (const SettingRow& row : kSettings)
        if (name == row.name) return &row;
    return nullptr;
}

namespace {

/// CheckSetting, with the parsed value.
int Check(const SettingRow* row, std::string_view value, int* i, float* f)
{
    // Returns one of six codes. On kSettingOk the parsed value is in *i for an integer row or in
    // *f for a float row. An unknown name is reported before the value is looked at, so every
    // later code comes with a non-null row.
    if (row == nullptr) return kSettingUnknown;
    if (row->isFloat) {
        if (!ParseFloat(value, f)) {
            // A number a float cannot hold (1e39, or 1e-46, which would round to 0) is
            // a number all the same: saying it is none would send the user looking for
            // a typing mistake.
            float probe = 0.0f;
            // The probe repeats the read only to learn why it failed. result_out_of_range with the
            // whole text used up means a well-formed number outside float's range, such as "1e39".
            // "1e39x" stops before the 'x', and "abc" gives invalid_argument; both come back as
            // kSettingNotNumber.
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), probe);
            if (ec == std::errc::result_out_of_range && end == value.data() + value.size())
                return kSettingOutOfFloatRange;
            return kSettingNotNumber;
        }
        // from_chars reads "nan" and "inf": a step would carry them into every field.
        return std::isfinite(*f) ? kSettingOk : kSettingNotFinite;
    }
    // Integer rows take no fraction or exponent: "2.0" stops at the '.' and so counts as no
    // number. Text past int's range also fails ParseInt and comes back as kSettingNotNumber.
    if (!ParseInt(value, i)) return kSettingNotNumber;
    // Both bounds are inclusive. For wallTypeX (0 to 3), "3" passes and "4" gives
    // kSettingOutOfRange, with 4 left in *i for the message.
    return *i < row->least || *i > row->most ? kSettingOutOfRange : kSettingOk;
}

}  // namespace

// Checks a name and value without touching any object; the parsed value lands in locals and is
// dropped. The codes match those of ApplySetting, so a whole list can be checked before any of it
// is applied.
int CheckSetting(std::string_view name, std::string_view value)
{
    int i = 0;
    float f = 0.0f;
    return Check(FindSetting(name), value, &i, &f);
}

// Turns Check's code into the message a tool shows. An empty string means the pair is valid, so a
// caller tests for emptiness. reference is put into the unknown-name message as given, pointing
// the user at where the names are listed.
std::string SettingFault(std::string_view name, std::string_view value, std::string_view reference)
{
    const SettingRow* row = FindSetting(name);
    int i = 0;
    float f = 0.0f;
    // The name and the value come from a command line or a run record: quoted so that
    // neither can drive the terminal or stretch the refusal over kilobytes.
    const std::string setting = "setting '" + QuotedInput(name) + "'";
    // Check returns only six codes, so default is reached only by kSettingOutOfRange. Check
    // reports a null row as kSettingUnknown before anything else, so every branch that uses row->
    // has a found row.
    switch (Check(row, value, &i, &f)) {
    case kSettingOk: return "";
    case kSettingUnknown:
        return "no setting named '" + QuotedInput(name) + "' (" + std::string(reference) + " names them)";
    case kSettingNotNumber:
        // The hint follows the row's kind. A float row asks for a number. An integer row also
        // states its range: wallTypeX=abc asks for "a whole number from 0 to 3", then shows the
        // quoted bad value.
        return setting + " needs " + (row->isFloat ? "a number" : "a whole number " + RangeText(*row)) + ", not '" +
               QuotedInput(value) + "'";
    case kSettingNotFinite: return setting + " needs a finite number, not '" + QuotedInput(value) + "'";
    case kSettingOutOfFloatRange: return setting + " is out of the float range: '" + QuotedInput(value) + "'";
    // Prints i, the parsed number, through std::to_string rather than the typed text, so it needs
    // no quoting.
    default: return setting + " must be a whole number " + RangeText(*row) + ", not " + std::to_string(i);
    }
}

// Writes the value only after it passes Check, so on any failure the object is unchanged and the
// returned code says why. The row's adapter receives both parsed outputs and uses the one its kind
// needs. An alias row writes the same member as its twin.
int ApplySetting(SmokeDynamicsMem& o, std::string_view name, std::string_view value)
{
    const SettingRow* row = FindSetting(name);
    int i = 0;
    float f = 0.0f;
    const int checked = Check(row, value, &i, &f);
    // Every failing code, a null row's included, returns here before row is used.
    if (checked != kSettingOk) return checked;
    row->set(o, i, f);
    return kSettingOk;
}

// Applies the whole list in order to a fresh base object, to check what no single setting can:
// that minStepsPerFrame ends no larger than maxStepsPerFrame. A later entry overwrites an earlier
// one, even through an alias, so only the final values count. Returns an empty string when the two
// agree.
std::string SettingListFault(const SettingList& settings, SettingBase base)
{
    const auto o = BaseObject(base);
    bool minGiven = false, maxGiven = false;
    for (const auto& [name, value] : settings) {
        // An entry that fails Check is passed over and leaves the base value in place. A rejected
        // entry also does not count as given, so the message then marks that number as the base's.
        if (ApplySetting(*o, name, value) != kSettingOk) continue;
        minGiven = minGiven || name == "minStepsPerFrame";
        maxGiven = maxGiven || name == "maxStepsPerFrame";
    }
    if (o->minStepsPerFrame <= o->maxStepsPerFrame) return "";
    // Example: on the default base, minStepsPerFrame=8 and maxStepsPerFrame=4 both given yield
    // "minStepsPerFrame (8) must be at most maxStepsPerFrame (4)". If only the minimum was given,
    // the maximum's number is followed by ", the default", or by ", the scene's" on the scene
    // base.
    const char* const otherwise = base == SettingBase::SimScene ? "the scene's" : "the default";
    return "minStepsPerFrame (" + std::to_string(o->minStepsPerFrame) + (minGiven ? "" : std::string(", ") + otherwise) +
           ") must be at most maxStepsPerFrame (" + std::to_string(o->maxStepsPerFrame) +
           (maxGiven ? "" : std::string(", ") + otherwise) + ")";
}

// Reads each default back, through the row's getter, from the same kind of base object
// SettingListFault starts from. The default column therefore shows what a run gets when the
// setting is left out.
void PrintSettingReference(std::FILE* out, SettingBase base)
{
    const auto o = BaseObject(base);
    // The units once, so that each meaning stays one short line.
    std::fprintf(out,
                 "Lengths are in world units (a cell is one voxel size), times in the units of timeScale\n"
                 "(the time of one frame), temperatures in degrees. Each setting's meaning is indented\n"
                 "under its row.\n");
    std::fprintf(out, "settings (--set name=value): name, kind, default, values\n");
    for (const SettingRow& row : kSettings) {
        // Columns are padded: name to 28, kind to 7, default to 10, then the range. For example an
        // integer row with bounds 0 and 3 ends in "from 0 to 3", followed by its values note in
        // parentheses when the row has one.
        std::fprintf(out, "  %-28s %-7s %-10s %s", row.name, row.isFloat ? "float" : "integer",
                     ValueText(row, row.get(*o)).c_str(), RangeText(row).c_str());
        if (row.values) std::fprintf(out, " (%s)", row.values);
        std::fprintf(out, "\n      %s\n", row.meaning);
    }
}

// Reads comma-separated names into a bit mask, setting bit i for kSkipNames[i] over its first five
// entries; the names at indexes 0 and 2 give 5. "none" gives 0 and true, and so does empty text,
// since the loop never runs. A repeated name just sets its bit again.
bool ParseSkip(std::string_view text, unsigned* skip)

{
    *skip = 0;
    if (text == "none") return true;
    while (!text.empty()) {
        const size_t comma = text.find(',');
        const std::string_view name = text.substr(0, comma);
        bool known = false;
        // All five entries are compared without stopping at a match, so a name equal to more than
        // one entry sets each of their bits.
        for (int i = 0; i < 5; ++i)
            if (name == kSkipNames[i]) {
                *skip |= 1u << i;
                known = true;
            }
        // An unknown name ends the parse with false. Bits set by earlier names stay in *skip, so a
        // caller must not use it after false.
        if (!known) return false;
        // The last name has no comma after it, which ends the list with success.
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
        // A comma must be followed by a name, so a list ending in a comma is refused here.
        if (text.empty()) return false;
    }
    return true;
}

}  // namespace tooloptions
