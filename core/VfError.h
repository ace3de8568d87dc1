// The object's own failure type: a wide-string message, thrown from deep inside the
// voxel-flow object (field allocation, memory release, threading) and caught by the
// callers that can report it (the converter, the frame loop, the host).
#pragma once

#include <string>
#include <utility>

#include "platform/Export.h"

class KVR_API VfError {
public:
    VfError() = default;
    explicit VfError(std::wstring message) : message_(std::move(message)) {}

    const std::wstring& Message() const noexcept { return message_; }
    const wchar_t* what() const noexcept { return message_.c_str(); }

private:
    std::wstring message_;
};
