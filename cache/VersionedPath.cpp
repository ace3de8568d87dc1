// Operation 56: the path of the next version of a cache.
//
// A host starting a new version of a cache bumps a "vNN" tag in its folder or file name
// (NN + 1, at most 99), or adds "v01" when there is none. Main caches carry the tag at
// the end ("cachev07/", "smokev07_"); Extra Detail and post-processed caches carry it
// before their "_wt_" or "_pp_" suffix ("smokev07_wt_").
#include <cwchar>
#include <string>

#include "cache/FileNaming.h"
#include "core/SmokeDynamicsMem.h"

namespace {

constexpr int kKindMain = 0;
constexpr int kKindDetail = 2;
constexpr int kKindPost = 3;
constexpr int kMaxVersion = 99;

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

std::wstring TwoDigits(int n)
{
    wchar_t text[8];
    std::swprintf(text, 8, L"%.2d", n);
    return text;
}

/// Bumps or adds the tag in part; tagAt is how far from the end the 'v' stands (4 for
/// main caches, 7 before a suffix); suffix follows the new number; fresh replaces the
/// last `replaced` characters when there is no tag.
void Bump(std::wstring& part, size_t tagAt, const std::wstring& suffix, size_t replaced, const std::wstring& fresh)
{
    const size_t n = part.size();
    if (n >= tagAt + 1 && part[n - tagAt] == L'v' && IsDigit(part[n - tagAt + 1]) && IsDigit(part[n - tagAt + 2])) {
        const int current = (part[n - tagAt + 1] - L'0') * 10 + (part[n - tagAt + 2] - L'0');
        const int next = current + 1 > kMaxVersion ? kMaxVersion : current + 1;
        part = part.substr(0, n - tagAt + 1) + TwoDigits(next) + suffix;
    } else if (n >= replaced) {
        part = part.substr(0, n - replaced) + fresh;
    }
}

}  // namespace

int SmokeDynamicsMem::MakeVersionedOutputPath(const wchar_t* mainPath, const wchar_t* wtPath, const wchar_t* ppPath,
                                              int kind, int onFileName, wchar_t* out)
{
    if (kind == 1) kind = kKindMain;
    const wchar_t* source = kind == kKindDetail ? wtPath : (kind == kKindPost ? ppPath : mainPath);
    if (source == nullptr || source[0] == L'\0' || out == nullptr) return 0;

    FramePathParts parts = SplitFramePath(source);
    const bool onName = onFileName != 0;
    std::wstring& part = onName ? parts.name : parts.directory;
    if (kind == kKindMain) {
        Bump(part, 4, onName ? L"_" : L"", 1, onName ? L"v01_" : L"v01");
    } else {
        const std::wstring suffix = !onName ? L"" : (kind == kKindDetail ? L"_wt_" : L"_pp_");
        Bump(part, 7, suffix, 4, L"v01" + suffix);
    }

    std::wstring result = parts.directory;
    if (!result.empty() && result.back() != L'/') result += L'/';
    result += parts.name;
    result += parts.extension;
    // The caller's buffer holds kVfNameBufferChars characters; a longer path is refused
    // rather than cut into the name of another file.
    if (result.size() + 1 > kVfNameBufferChars) return 0;
    std::wmemcpy(out, result.c_str(), result.size() + 1);
    return 1;
}
