// A file-size limit (RLIMIT_FSIZE, `ulimit -f`, as a farm's job wrapper sets it) that a
// write passes ends the process by SIGXFSZ by default: no line, a temporary left. Every
// program ignores the signal instead, so that the write fails with EFBIG ("File too
// large"), which the writer reports as any other failed write, naming the file, and
// removes its temporary.
#pragma once

#include "platform/Export.h"

/// Sets SIGXFSZ to be ignored. The first call of each program's main, before it writes
/// anything; programs it starts inherit the setting.
KVR_API void IgnoreFileSizeSignal();
