// The calling thread's last system error.
//
// The threaded operations go on after a failed event or thread call; they hand the
// error to LogLastError, which shows nothing (the operation's own result tells the
// caller), so it must stay cheap. LastErrorText is for callers that do report it.
#pragma once

#include <string>

#include "platform/Export.h"

/// Takes errno and formats its text, then drops it; errno is left unchanged.
KVR_API void LogLastError();

/// The text of errno (or of `error`), e.g. L"No space left on device".
KVR_API std::wstring LastErrorText();
KVR_API std::wstring ErrorText(int error);
