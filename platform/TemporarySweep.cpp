#include "platform/TemporarySweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "platform/AtomicFile.h"

namespace {

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

bool RemoveAbandonedTemporary(int folderFd, const char* name)
{
    // Looked at before it is opened: opening a device may act on it, even without waiting.
    struct stat seen {};
    if (fstatat(folderFd, name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode)) return false;
    // Any open mode carries an flock; a temporary the sweeping user may only write is
    // opened for writing (no byte is written, nothing is truncated).
    constexpr int kFlags = O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    int fd = openat(folderFd, name, O_RDONLY | kFlags);
    if (fd < 0 && errno == EACCES) fd = openat(folderFd, name, O_WRONLY | kFlags);
    if (fd < 0) return false;
    struct stat opened {};
    bool removed = false;
    // The lock is held across the removal: a writer that made the file and locks it
    // after this sees it unlinked and makes another (AtomicFile.cpp).
    if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && SameFile(opened, seen) &&
        TakeAbandonedTemporary(fd)) {
        struct stat now {};
        removed = fstatat(folderFd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(now, opened) &&
                  unlinkat(folderFd, name, 0) == 0;
    }
    close(fd);
    return removed;
}

std::vector<std::filesystem::path> SweepTemporaries(const std::filesystem::path& folder,
                                                    FunctionRef<bool(std::string_view name)> owns)
{
    std::vector<std::filesystem::path> removed;
    const std::filesystem::path listed = folder.empty() ? std::filesystem::path(".") : folder;
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(listed.c_str()), &closedir);
    if (!dir) return removed;
    const int folderFd = dirfd(dir.get());
    while (const dirent* entry = readdir(dir.get())) {
        const std::string_view part = AtomicTempTargetPart(entry->d_name);
        if (part.empty() || part.size() >= kAtomicTempNameBytes || !owns(part)) continue;
        if (RemoveAbandonedTemporary(folderFd, entry->d_name)) removed.push_back(folder / entry->d_name);
    }
    return removed;
}

namespace {

/// The folder and file name `target`'s writer uses; false when it has none.
bool WriterPlace(const std::filesystem::path& target, std::filesystem::path& folder, std::string& name)
{
    std::filesystem::path destination;
    if (!AtomicFileDestination(target, destination)) return false;
    name = destination.filename().native();
    folder = destination.parent_path();
    return !(name.empty() || name == "." || name == ".." || name.size() >= kAtomicTempNameBytes);
}

}  // namespace

std::vector<std::filesystem::path> SweepTemporariesOf(const std::filesystem::path& target)
{
    std::filesystem::path folder;
    std::string name;
    if (!WriterPlace(target, folder, name)) return {};
    return SweepTemporaries(folder, [&](std::string_view part) { return part == name; });
}

std::vector<std::filesystem::path> TemporarySweep::Of(const std::filesystem::path& target)
{
    std::filesystem::path folder;
    std::string name;
    std::vector<std::filesystem::path> removed;
    if (!WriterPlace(target, folder, name)) return removed;
    auto listed = folders_.find(folder);
    if (listed == folders_.end()) {
        listed = folders_.emplace(folder, std::multimap<std::string, std::string>()).first;
        const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.empty() ? "." : folder.c_str()), &closedir);
        while (const dirent* entry = dir ? readdir(dir.get()) : nullptr) {
            const std::string_view part = AtomicTempTargetPart(entry->d_name);
            if (!part.empty() && part.size() < kAtomicTempNameBytes) listed->second.emplace(std::string(part), entry->d_name);
        }
    }
    const auto [first, last] = listed->second.equal_range(name);
    if (first == last) return removed;
    const int folderFd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) return removed;
    for (auto it = first; it != last; ++it)
        if (RemoveAbandonedTemporary(folderFd, it->second.c_str())) removed.push_back(folder / it->second);
    close(folderFd);
    // Asked once: a live writer's temporary is its own business when it is renamed, and
    // this program writes the name only once.
    listed->second.erase(first, last);
    return removed;
}
