// Two exports that hosts of the preview still link against from the days when the
// preview could run on a compute device. Nothing here uses such a device: both keep
// their names and slots so those hosts load, write nothing and report success.
#pragma once

#include "platform/Export.h"

/// Writes nothing to `count`; returns 0.
extern "C" KVR_API int SDcudaGetDeviceCount(int* count);
/// Writes nothing to `properties`; returns 0.
extern "C" KVR_API int SDcudaGetDeviceProperties(void* properties, int device);
