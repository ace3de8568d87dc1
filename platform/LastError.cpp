#include "platform/LastError.h"

#include <cerrno>
#include <cstring>

#include "platform/WideString.h"

namespace {

/// strerror_r exists in two forms (GNU returns the text, XSI fills the buffer); the
/// overloads pick whichever this C library declares.
[[maybe_unused]] const char* PickText(const char* text, const char*) { return text; }
[[maybe_unused]] const char* PickText(int failed, const char* buffer)
{
    return failed == 0 ? buffer : "Unknown error";
}

const char* FormatError(int error, char* buffer, size_t size)
{
    return PickText(strerror_r(error, buffer, size), buffer);
}

} // namespace

void LogLastError()
{
    const int saved = errno;
    char buffer[256];
    (void)FormatError(saved, buffer, sizeof(buffer));
    errno = saved;
}

std::wstring ErrorText(int error)
{
    char buffer[256];
    return WidenBytes(FormatError(error, buffer, sizeof(buffer)));
}

std::wstring LastErrorText()
{
    const int saved = errno;
    std::wstring text = ErrorText(saved);
    errno = saved;
    return text;
}
