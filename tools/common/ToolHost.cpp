// Why a tool's file failed (see ToolHost.h).
#include "tools/common/ToolHost.h"

#include "converter/FailureReason.h"
#include "platform/WideString.h"

std::string ToolHost::FailureCause(const SmokeDynamicsMem& o, const std::wstring& path, bool writing)
{
    // A load is worded as the converter words it, whichever program met it.
    if (!writing) return NarrowPath(LoadFailureReason(o.ioFailure, path));
    // And a save too, with the system's error when it stopped the save.
    return NarrowPath(SaveFailureReason(o, path));
}
