// The trace kernels of the advanced advection: each interior cell of the calling
// thread's planes walks one voxel per sub-step along a straight line, against the
// velocity for a positive signedStep and along it for a negative one, and samples the
// input where the walk ends. A walk cut short by the grid's border, an obstacle or a
// source, or whose end had to be clipped into the grid or pulled out of a solid cell,
// marks its cell VOXEL_TRACE_LIMITED. Only the sign of signedStep is used; the time
// is the object's dt. No barrier inside; thread 0 asks for cancellation first and at
// every plane.
#pragma once

#include <cstdint>

#include "platform/Export.h"

class SmokeDynamicsMem;

/// A velocity component (kind 0, cubic where the object allows it) or a scalar.
KVR_API void AdvectTraceField(SmokeDynamicsMem* object, int threadIndex, int threadCount, int kind, float signedStep,
                              const float* from, float* to);
/// One texture-coordinate component (0, 1, 2). Component 2 walks through obstacles
/// and sources; under grid motion, cells entering from beyond the edge take their
/// position.
KVR_API void AdvectTraceTexture(SmokeDynamicsMem* object, int threadIndex, int threadCount, int component,
                                float signedStep, const float* from, float* to);
/// The three colour channels, weighted by the object's colour mask, never faded.
KVR_API void AdvectColorTrace(SmokeDynamicsMem* object, int threadIndex, int threadCount, float signedStep,
                              const uint16_t* fromR, uint16_t* toR, const uint16_t* fromG, uint16_t* toG,
                              const uint16_t* fromB, uint16_t* toB);
