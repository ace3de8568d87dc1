// Cache format by path ending.
#include "cache/CacheFormat.h"

namespace {
// ASCII only: the endings are ASCII, and a locale-dependent fold could map some other
// letter onto one of them.
constexpr wchar_t FoldAscii(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }
}  // namespace

bool EndsWithNoCase(std::wstring_view path, std::wstring_view ending)
{
    if (path.size() < ending.size())
        return false;
    const std::wstring_view tail = path.substr(path.size() - ending.size());
    for (size_t i = 0; i < ending.size(); ++i)
        if (FoldAscii(tail[i]) != FoldAscii(ending[i]))
            return false;
    return true;
}

CacheFormat CacheFormatOf(std::wstring_view path)
{
    if (EndsWithNoCase(path, L".f3d"))
        return CacheFormat::Field3D;
    if (EndsWithNoCase(path, L".vdb"))
        return CacheFormat::OpenVdb;
    return CacheFormat::Native;
}

bool HasNativeCacheEnding(std::wstring_view path) { return EndsWithNoCase(path, L".kvc"); }
