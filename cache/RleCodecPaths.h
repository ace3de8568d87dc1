// Which instruction paths the run-length codec takes.
//
// The encoders and decoders have a plain path that runs everywhere and wider ones that
// run when the processor has the instructions (checked once at run time). Every path
// writes the same bytes and values; the widest one available is taken unless a test or
// a benchmark lowers the limit to compare the paths with each other.
#pragma once

#include "platform/Export.h"

/// The codec's paths, narrowest first.
enum class RlePath : int {
    Scalar = 0, ///< code by code, any processor
    Avx2 = 1,   ///< eight codes at a time in 256-bit registers
    Avx512 = 2, ///< decoders: windows expanded with 512-bit compress/expand and BMI2 (encoders use Avx2)
};

/// The widest path this processor and this build can run.
KVR_API RlePath RleWidestPath();

/// The path blocks are encoded and decoded with now: the widest one, or the limit when
/// that is narrower.
KVR_API RlePath RleActivePath();

/// Sets the widest path the codec may take from now on (RlePath::Avx512 lifts the
/// limit); returns the previous limit. For tests and benchmarks: the limit is shared by
/// the whole process, so it is set before blocks are coded, not while they are.
KVR_API RlePath RleLimitPath(RlePath widest);
