// The error chain of the OpenGL wrapper.
//
// Every ZQGL operation that can fail takes a ZQGLError* (possibly null) as its last
// argument, appends one record per failure to it and prints the same text as an error
// line. A render pass hands one head through all its calls and tests the head's code
// afterwards instead of checking each call.
#pragma once

#include <memory>
#include <string>

#include "platform/Export.h"

class KVR_API ZQGLError {
public:
    /// A head holding no report: code 0, not set, "No error".
    ZQGLError() = default;
    /// A record holding one report.
    ZQGLError(int code, std::string message);
    ~ZQGLError() { Clear(); }
    ZQGLError(const ZQGLError&) = delete;
    ZQGLError& operator=(const ZQGLError&) = delete;

    /// Records a report at the end of the chain that starts here: a last record that
    /// holds none takes it, otherwise a new record is linked after it. A record that
    /// cannot be allocated is not recorded.
    void Append(int code, const std::string& message);

    /// Releases every record after this one (iteratively, so long chains cannot
    /// exhaust the stack).
    void Clear();

    int code = 0;
    bool set = false;
    std::string message = "No error";
    std::unique_ptr<ZQGLError> next;
};

/// Appends the report to `chain` (when given) and writes
/// "[ERROR] [0x%04X] \"%s\"\n", cut to 1023 characters, to standard output and to the
/// debugger channel (platform/DebugOutput.h).
KVR_API void ZQGLReportError(ZQGLError* chain, int code, const std::string& message);
