// Causes of frame failures from their paths (see FrameCause.h).
#include "tools/kvrsim/FrameCause.h"

#include <sys/stat.h>

#include <memory>

#include "converter/FailureReason.h"
#include "core/SmokeDynamicsMem.h"
#include "platform/WideString.h"

namespace simscene {


namespace {

bool NamesFolder(const std::wstring& path)
{
    struct stat info {};
    return stat(NarrowPath(path).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::wstring ReadCause(const std::wstring& path)
{
    // The header, which every reader checks against the file, read as a load reads it:
    // its failure is worded as every program words that load's.
    const auto scratch = std::make_unique<SmokeDynamicsMem>();
    int frame = 0, adaptive = 0;
    float voxel = 0.0f, size[3] = {};
    if (scratch->GetOutputInfo(path.c_str(), nullptr, &frame, &adaptive, &voxel, &size[0], &size[1], &size[2]))
        return L"";
    return LoadFailureReason(scratch->ioFailure, path);
}

std::wstring WriteCause(const std::wstring& path)
{
    if (NamesFolder(path)) return L"is a folder";
    return OutputFailureReason(path);
}

}  // namespace simscene
