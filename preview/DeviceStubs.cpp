/*
 * Both stubs return 0 and leave their pointer arguments untouched.
 */
#include "preview/DeviceStubs.h"

int SDcudaGetDeviceCount(int*) { return 0; }

int SDcudaGetDeviceProperties(void*, int) { return 0; }
