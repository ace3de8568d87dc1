// The debugger channel of the OpenGL wrapper's error lines.
//
// A Windows build hands these lines to the attached debugger. Here they go to one
// process-wide sink that a host (or a test) installs; without a sink they are dropped,
// because the same line has already been printed to standard output.
#pragma once

#include "platform/Export.h"

/// Receives one zero-terminated line; called on the thread that reported it.
using DebugOutputSink = void (*)(const char* line);

/// Installs `sink` (null removes it); returns the previous one.
KVR_API DebugOutputSink SetDebugOutputSink(DebugOutputSink sink);

/// Passes `line` to the installed sink, if any.
KVR_API void DebugOutput(const char* line);
