// The step count of a frame, from the CFL test of its fastest velocity.
#pragma once

#include "platform/Export.h"

/// Steps the CFL test asks for when a velocity may cross e cells per step: 1 when
/// e >= 0.75, else the smallest n from 2 to 29 with e >= 1/n (1/n in single
/// precision), else 30. A NaN e gives 30.
KVR_API int CflStepCount(float e);

/// The steps of a frame: minSteps when n is below it, else min(n, maxSteps); never
/// below 1.
KVR_API int StepsOfFrame(int n, int minSteps, int maxSteps);
