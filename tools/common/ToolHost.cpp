// Why a tool's file failed (see ToolHost.h).
#include "tools/common/ToolHost.h"

#include "converter/FailureReason.h"
#include "platform/WideString.h"

std::string ToolHost::FailureCause(const SmokeDynamicsMem& o, const std::wstring& path, bool writing)
{
    // The path first: a missing file or a folder in the way is the cause whatever the
    // object's load or save made of it.
    const std::wstring reason = writing ? OutputFailureReason(path) : InputFailureReason(path);
    if (!reason.empty()) return NarrowPath(reason);
    return IoFailureText(o.ioFailure);
}
