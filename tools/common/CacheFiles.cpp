// The files of a cache as the tools ask about them (see CacheFiles.h).
#include "tools/common/CacheFiles.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "cache/FileNaming.h"
#include "platform/WideString.h"

namespace simscene {

std::vector<int> ExistingFrames(const std::wstring& base, int first, int last)
{
    std::vector<int> found;
    // An empty range returns at once, without opening the folder.
    if (first > last) return found;
    // The handle is closed by closedir on every return, since the unique_ptr owns it.
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(NarrowPath(FolderOfPath(base)).c_str()), &closedir);
    // A folder that cannot be opened gives no frames rather than an error.
    if (!dir) return found;
    while (const dirent* entry = readdir(dir.get())) {
        int frame = 0;
        // Names that do not parse as a frame of base, or fall outside first to last, are skipped;
        // readdir gives no order, hence the sort below.
        if (ParseFrameName(base, WidenBytes(entry->d_name), &frame) && frame >= first && frame <= last)
            found.push_back(frame);
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::wstring ResolvedFolderAndName(const std::wstring& path)
{
    // Only the folder is resolved, so the file itself need not exist; realpath allocates the
    // result, which free releases.
    const std::unique_ptr<char, decltype(&free)> resolved(realpath(NarrowPath(FolderOfPath(path)).c_str(), nullptr), &free);
    if (!resolved) return path;
    std::wstring out = WidenBytes(resolved.get());
    // A root folder already ends in a slash, so none is doubled.
    if (out.empty() || out.back() != L'/') out += L'/';
    return out + FileNameOfPath(path);
}

bool SameFile(const std::wstring& a, const std::wstring& b)
{
    struct stat x {}, y {};
    // stat follows links, so a link and its target match; either stat failing gives false.
    return stat(NarrowPath(a).c_str(), &x) == 0 && stat(NarrowPath(b).c_str(), &y) == 0 && x.st_dev == y.st_dev &&
           x.st_ino == y.st_ino;
}

bool Exists(const std::wstring& path)
{
    struct stat info {};
    // lstat does not follow the last link, so a dangling link still counts as existing.
    return lstat(NarrowPath(path).c_str(), &info) == 0;
}

}  // namespace simscene
