// The debug trace of the GL layer and the GPU preview, and the scoped call tracer.
// It lives in the platform layer because both gl/ and preview/ write to it and gl/
// may not include the preview above it.
//
// The trace appends one line of four hexadecimal numbers per mark to a file the host
// selects; with no file selected a mark costs one atomic load. KVRDBG keeps a stack of
// open scope names per channel and tells a host's callbacks when scopes open and close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stack>
#include <string>

#include "platform/Export.h"

/// How much of a trace file's path GPUPWDBG_SetFile keeps, in bytes.
inline constexpr size_t kTracePathBytes = 260;

/// Selects the trace file (at most kTracePathBytes are kept) and appends the header
/// line "[build date][build time]"; null turns tracing off. False when the file cannot
/// be opened; tracing then stays on and every later mark tries the file again.
KVR_API bool GPUPWDBG_SetFile(const char* path);

/// Appends "0x%02X 0x%02X 0x%02X 0x%08X\n" (class, operation, step, mark). False when
/// tracing is off or the file cannot be opened. Lines of concurrent callers never mix.
KVR_API bool GPUPWDBG_Log(uint8_t classCode, uint8_t operation, uint8_t step, uint32_t mark);

/// Scoped tracer: pushes `name` on the channel's stack for its lifetime.
class KVR_API KVRDBG {
public:
    using NameStack = std::stack<std::string>;
    /// Called with the channel's stack (this scope's name on top), the channel and the
    /// callback's user value.
    using Callback = void (*)(const NameStack& names, int channel, void* user);

    KVRDBG(int channel, const std::string& name, Callback enter, void* enterUser, Callback leave, void* leaveUser);
    ~KVRDBG();
    KVRDBG(const KVRDBG&) = delete;
    KVRDBG& operator=(const KVRDBG&) = delete;

private:
    int32_t channel_;
    size_t depth_;  ///< the stack's depth before this scope was pushed
    Callback enter_;
    Callback leave_;
    void* enterUser_;
    void* leaveUser_;
    NameStack* names_;
};
