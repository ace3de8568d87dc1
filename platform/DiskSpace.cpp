/*
 * Answers with statvfs, asked about the folder or the folder holding the file.
 */
#include "platform/DiskSpace.h"

#include <sys/statvfs.h>

std::optional<uint64_t> FreeDiskBytes(const std::filesystem::path& dirOrFile)
{
    std::error_code error;
    std::filesystem::path folder = dirOrFile;
    if (!std::filesystem::is_directory(folder, error)) {
        folder = dirOrFile.parent_path();
        // A bare file name has an empty parent: the current folder is asked.
        if (folder.empty())
            folder = ".";
    }
    struct statvfs info {};
    if (statvfs(folder.c_str(), &info) != 0)
        return std::nullopt;
    return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
}
