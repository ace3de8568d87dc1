// The entry of every step thread.
#pragma once

#include "core/SmokeDynamicsMem.h"
#include "platform/Export.h"

/// Runs the Extra Detail step (PBV) when the record has a base object, else the step
/// body (SimulateStep), for the record's thread; always 0.
KVR_API int StepThreadProc(StepThreadArgs* args);
