/*
 * Fills the error chain and prints each report. ZQGLReportError hands the report to Append and
 * then writes one formatted line to standard output and the debugger channel. Append walks to the
 * tail and fills a record that holds no report before it links a new one.
 */
#include "gl/ZQGLError.h"

#include <cstdio>
#include <new>

#include "platform/DebugOutput.h"

ZQGLError::ZQGLError(int code_, std::string message_)
    : code(code_), set(true), message(std::move(message_))
{
}

void ZQGLError::Append(int code_, const std::string& message_)
{
    ZQGLError* last = this;
    while (last->next)
        last = last->next.get();
    if (!last->set) {
        last->code = code_;
        last->message = message_;
        last->set = true;
        return;
    }
    try {
        last->next = std::make_unique<ZQGLError>(code_, message_);
    } catch (const std::bad_alloc&) {
        // The printed line still tells the developer; the chain just misses this one.
    }
}

void ZQGLError::Clear()
{
    // Each record's next is moved out before that record is destroyed, so no destructor follows
    // the chain further.
    std::unique_ptr<ZQGLError> rest = std::move(next);
    while (rest)
        rest = std::move(rest->next);
}

void ZQGLReportError(ZQGLError* chain, int code, const std::string& message)
{
    if (chain)
        chain->Append(code, message);
    char line[1024] = {};
    std::snprintf(line, sizeof line, "[ERROR] [0x%04X] \"%s\"\n", static_cast<unsigned>(code), message.c_str());
    std::fputs(line, stdout);
    DebugOutput(line);
}
