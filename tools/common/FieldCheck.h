// Whether a simulated frame is fit to be saved: a setting that drives a step beyond
// what a float holds leaves infinities and NaNs in the fields, which the writers would
// store as zeros, a still and empty frame that looks like a result.
#pragma once

#include "core/SmokeDynamicsMem.h"

namespace simscene {

/// The name of the first simulation field holding a value that is not finite ("the
/// velocity", "the temperature", "the smoke", "the fuel", "the texture coordinates",
/// "the oxygen", "the Extra Detail energy"), or null when every value is finite.
const char* NonFiniteField(SmokeDynamicsMem& o);

}  // namespace simscene
