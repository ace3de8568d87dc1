// The settings log of the simulation start. Its texts are read by people comparing
// runs and by scripts, so they are kept exactly, the spacing of "Exporting:" included.
#include "simulation/StartLog.h"

#include "core/ChannelMask.h"
#include "simulation/StepSupport.h"

namespace {

// Maps an index to its name in the list; a negative index or one past the end gives "?", so
// solverType 1 logs "QCG" and 2 logs "?".
const wchar_t* OneOf(int32_t value, std::initializer_list<const wchar_t*> names)
{
    if (value < 0 || value >= static_cast<int32_t>(names.size())) return L"?";
    return names.begin()[value];
}

}  // namespace

void LogStartSettings(SmokeDynamicsMem& o, int startFrame, int endFrame)
{
    // The channel lines below are read through the host, so without one nothing at all is logged.
    if (!o.host) return;
    SimulationHost& h = *o.host;
    step::Log(o, 0, L"#START#");
    switch (o.mode) {
    case MODE_START: step::Log(o, 0, L"Starting simulation (%d - %d).", startFrame, endFrame); break;
    case MODE_CONTINUE: step::Log(o, 0, L"Continuing simulation (%d - %d).", startFrame, endFrame); break;
    case MODE_FROM_SNAPSHOT:
        step::Log(o, 0, L"Starting simulation from snapshot (%d - %d).", startFrame, endFrame);
        break;
    // An unknown mode still writes one line, an empty one.
    default: step::Log(o, 0, L""); break;
    }
    step::Log(o, 0, L" ");
    // Extra Detail counts as simulated when texture cycling or EIG mode is on, rather than from a
    // host channel.
    const bool detail = o.textureCycling != 0 || o.eigMode != 0;
    // An absent channel writes an empty string but keeps its space, so a smoke-only run logs
    // "Simulating:  Smoke ".
    step::Log(o, 0, L"Simulating: %ls %ls %ls", h.IsSimulated(CHANNEL_FIRE) ? L"Fuel" : L"",
              h.IsSimulated(CHANNEL_SMOKE) ? L"Smoke" : L"", detail ? L"Extra Detail" : L"");
    step::Log(o, 0, L"Exporting:  %ls %ls %ls %ls %ls", h.IsExported(CHANNEL_FIRE) ? L"Fuel" : L"",
              h.IsExported(CHANNEL_SMOKE) ? L"Smoke" : L"", h.IsExported(CHANNEL_TEX) ? L"Extra Detail" : L"",
              h.IsExported(CHANNEL_TEMP) ? L"Temp." : L"", h.IsExported(CHANNEL_VEL) ? L"Vel." : L"");
    step::Log(o, 0, L" ");
    step::Log(o, 0, L"Solver=%ls, Quality=%d, Max. iterations=%d", OneOf(o.solverType, {L"CG", L"QCG"}),
              o.solverQuality, o.maxIterations);
    step::Log(o, 0, L"Max. simulation steps=%d", o.maxStepsPerFrame);
    step::Log(o, 0, L"Vorticity type=%ls", OneOf(o.vorticityType, {L"Vorticity I", L"Vorticity II"}));
    step::Log(o, 0, L"Advection=%ls, %ls interpolation",
              OneOf(o.advectionType,
                    {L"Default", L"Advanced (fields)", L"Advanced (all)", L"Forward", L"Conservative"}),
              OneOf(o.cubicInterpolation, {L"Linear", L"Cubic"}));
    // Only these three advection types log a stride; Forward and Advanced (all) skip the line.
    if (o.advectionType == ADVECTION_DEFAULT || o.advectionType == ADVECTION_ADVANCED_FIELDS ||
        o.advectionType == ADVECTION_CONSERVATIVE)
        step::Log(o, 0, L"Advection stride=%.2f", static_cast<double>(o.advectionStride));
    // Floats are widened to double because %f takes a double in a variadic call.
    step::Log(o, 0, L"Time scale=%.2f", static_cast<double>(o.timeScale));
    step::Log(o, 0, L" ");
}
