// The files of a simulation run (see RunFiles.h).
#include "tools/common/RunFiles.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>

#include "cache/FileNaming.h"
#include "platform/WideString.h"

namespace simscene {

// Lists base's folder once and keeps each entry whose name is base's name, a run of decimal
// digits, then base's output extension, whose number lies in first..last, and whose full path is
// exactly what MakeOutputName gives for that number. The result is empty when first > last or the
// folder cannot be opened.
std::vector<int> ExistingFrames(const std::wstring& base, int first, int last)
{
    std::vector<int> found;
    if (first > last) return found;
    const FramePathParts parts = SplitFramePath(base);
    const std::wstring extension = L"." + OutputExtensionOf(base);
    const std::string folder = parts.directory.empty() ? "." : NarrowPath(parts.directory);
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), &closedir);
    if (!dir) return found;
    while (const dirent* entry = readdir(dir.get())) {
        const std::wstring name = WidenBytes(entry->d_name);
        // name + digits + extension; the frame's own name is made again to compare, so
        // that only the spelling the run writes counts.
        if (name.size() <= parts.name.size() + extension.size() || name.compare(0, parts.name.size(), parts.name) != 0 ||
            name.compare(name.size() - extension.size(), extension.size(), extension) != 0)
            continue;
        const std::wstring digits =
            name.substr(parts.name.size(), name.size() - parts.name.size() - extension.size());
        // Nine digits at most keep the number below INT_MAX (999999999), so stoi cannot throw
        // out_of_range.
        if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; }))
            continue;
        const int frame = std::stoi(digits);
        if (frame < first || frame > last) continue;
        // This drops other spellings of the same number: "p_1.kvc" parses as frame 1, but the run
        // writes it padded to four digits, so it does not count.
        if (MakeOutputName(base, frame) != parts.directory + name) continue;
        found.push_back(frame);
    }
    // readdir gives no order, so the frames are sorted ascending.
    std::sort(found.begin(), found.end());
    return found;
}

// Resolves only the folder with realpath, so links and ".." in it are resolved while the file
// itself need not exist. The file name is appended as given, and the path comes back unchanged
// when the folder cannot be resolved.
std::wstring ResolvedFolderAndName(const std::wstring& path)
{
    const FramePathParts parts = SplitFramePath(path);
    const std::string folder = parts.directory.empty() ? "." : NarrowPath(parts.directory);
    const std::unique_ptr<char, decltype(&free)> resolved(realpath(folder.c_str(), nullptr), &free);
    if (!resolved) return path;
    std::wstring out = WidenBytes(resolved.get());
    // realpath of the root gives "/", and that case must not get a second slash.
    if (out.empty() || out.back() != L'/') out += L'/';
    return out + parts.name + parts.extension;
}

// Compares device and inode after stat, which follows links. False when either path cannot be
// stat'ed.
bool SameFile(const std::wstring& a, const std::wstring& b)
{
    struct stat x {}, y {};
    return stat(NarrowPath(a).c_str(), &x) == 0 && stat(NarrowPath(b).c_str(), &y) == 0 && x.st_dev == y.st_dev &&
           x.st_ino == y.st_ino;
}

// lstat does not follow a link, so a dangling link still counts as existing.
bool Exists(const std::wstring& path)
{
    struct stat info {};
    return lstat(NarrowPath(path).c_str(), &info) == 0;
}

}  // namespace simscene
