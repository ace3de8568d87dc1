/*
 * Holds the process-wide sink in an atomic pointer, so any thread may install or report.
 */
#include "platform/DebugOutput.h"

#include <atomic>

namespace {
std::atomic<DebugOutputSink> g_sink{nullptr};
}  // namespace

DebugOutputSink SetDebugOutputSink(DebugOutputSink sink)
{
    return g_sink.exchange(sink);
}

void DebugOutput(const char* line)
{
    if (DebugOutputSink sink = g_sink.load())
        sink(line);
}
