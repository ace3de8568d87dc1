// The settings log that opens every simulation start.
#pragma once

class SmokeDynamicsMem;

/// Logs "#START#", the mode line with the frame range, what is simulated and
/// exported, and the solver, step, vorticity, advection and time-scale settings,
/// each line with emphasis 0. Numbers are written the "C" way whatever the locale.
void LogStartSettings(SmokeDynamicsMem& o, int startFrame, int endFrame);
