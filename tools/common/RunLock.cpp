// The lock of a cache's writer and the temporaries a killed writer left (see RunLock.h).
#include "tools/common/RunLock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <utility>

#include "cache/FileNaming.h"
#include "platform/AtomicFile.h"
#include "platform/LastError.h"
#include "platform/WideString.h"

namespace simscene {

namespace {

/// A lock file replaced this many times while one Take was under way means something
/// other than runs taking turns is at work on the folder.
constexpr int kTakeAttempts = 100;

bool SameInode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

/// " (process N)" from the holder's lock file; empty when it does not say (a holder
/// that has the lock but has not written its number yet, or a file of someone else).
std::string HolderText(int fd)
{
    char text[32];
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return {};
    size_t digits = 0;
    while (digits < static_cast<size_t>(n) && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0 || digits > 9) return {};
    for (size_t i = digits; i < static_cast<size_t>(n); ++i)
        if (text[i] != '\n') return {};
    return " (process " + std::string(text, digits) + ")";
}

bool StartsWith(std::string_view text, std::string_view start)
{
    return text.size() >= start.size() && text.compare(0, start.size(), start) == 0;
}

/// Whether `inTemp` (the NAME part of a temporary's name) is the temporary name of a
/// frame file of the cache: `prefix` is the frames' name before their number (p_),
/// `base` the cache's base path. A frame name of 200 bytes or more is cut in its
/// temporary, possibly inside its number.
bool IsFrameTempName(std::string_view inTemp, std::string_view prefix, const std::wstring& base)
{
    if (inTemp.size() <= prefix.size()) return inTemp.size() == kAtomicTempNameBytes && StartsWith(prefix, inTemp);
    if (!StartsWith(inTemp, prefix)) return false;
    const std::string_view rest = inTemp.substr(prefix.size());
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0) return false;
    if (digits == rest.size()) {
        // Cut inside or right after the number: any four digits are a frame's, and a
        // longer number is one without padding.
        if (inTemp.size() != kAtomicTempNameBytes) return false;
        if (digits < 4) return true;
    }
    if (digits > 10) return false;
    const long long frame = std::stoll(std::string(rest.substr(0, digits)));
    if (frame > INT_MAX) return false;
    const std::wstring path = MakeOutputName(base, static_cast<int>(frame));
    const FramePathParts parts = SplitFramePath(path);
    const std::string name = NarrowPath(parts.name + parts.extension);
    if (NarrowPath(FormatFrameNumber(static_cast<int>(frame))) != rest.substr(0, digits)) return false;
    return AtomicTempNamePart(name) == inTemp || (digits == rest.size() && StartsWith(name, inTemp));
}

}  // namespace

RunLock::RunLock(RunLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

RunLock& RunLock::operator=(RunLock&& other) noexcept
{
    if (this != &other) {
        Release();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

RunLock::~RunLock() { Release(); }

bool RunLock::Take(const std::wstring& base, std::string* refusal)
{
    Release();
    heldByAnother_ = false;
    const std::string path = NarrowPath(base + L".lock");
    auto refuse = [&](std::string text) {
        if (refusal) *refusal = std::move(text);
        return false;
    };
    auto failed = [&](const char* what, int error) {
        return refuse(std::string(what) + " " + path + ": " + NarrowPath(ErrorText(error)));
    };
    for (int attempt = 0; attempt < kTakeAttempts; ++attempt) {
        // No link is followed (a link planted at the name would have the run write its
        // number wherever it points), and a pipe or a device at the name neither blocks
        // the open nor becomes the terminal.
        int fd = -1;
        do {
            fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0644);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return failed("cannot make the lock file", errno);
        struct stat held {};
        if (fstat(fd, &held) != 0) {
            const int error = errno;
            close(fd);
            return failed("cannot make the lock file", error);
        }
        if (!S_ISREG(held.st_mode)) {
            close(fd);
            return refuse("cannot make the lock file " + path + ": not a regular file");
        }
        int locked = 0;
        do {
            locked = flock(fd, LOCK_EX | LOCK_NB);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            const int error = errno;
            if (error == EWOULDBLOCK) {
                const std::string holder = HolderText(fd);
                close(fd);
                heldByAnother_ = true;
                return refuse(NarrowPath(base) + " is being written by another kvrsim" + holder);
            }
            close(fd);
            return failed("cannot lock the lock file", error);
        }
        // The holder before may have removed the file (Release) between this open and
        // this flock, and the next taker made a new one at the name: the lock held now is
        // on a file no later taker opens. Only the file the name still gives counts.
        struct stat named {};
        if (lstat(path.c_str(), &named) != 0) {
            const int error = errno;
            close(fd);
            if (error == ENOENT) continue;
            return failed("cannot make the lock file", error);
        }
        if (!SameInode(named, held)) {
            close(fd);
            continue;
        }
        const std::string pid = std::to_string(getpid()) + "\n";
        const ssize_t written = ftruncate(fd, 0) == 0 ? pwrite(fd, pid.data(), pid.size(), 0) : -1;
        if (written != static_cast<ssize_t>(pid.size())) {
            const int error = written < 0 ? errno : ENOSPC;
            // Held and still at the name: no one else can be using this file.
            unlink(path.c_str());
            close(fd);
            return failed("cannot write the lock file", error);
        }
        fd_ = fd;
        path_ = path;
        return true;
    }
    return refuse("cannot make the lock file " + path + ": it was replaced " + std::to_string(kTakeAttempts) +
                  " times while it was being taken");
}

void RunLock::Release()
{
    if (fd_ < 0) return;
    // Removed before letting go, so that no taker can lock this file after it was
    // released and take it for the live one; a file put at the name by someone else is
    // left alone.
    struct stat held {}, named {};
    if (fstat(fd_, &held) == 0 && lstat(path_.c_str(), &named) == 0 && SameInode(held, named)) unlink(path_.c_str());
    close(fd_);
    fd_ = -1;
    path_.clear();
}

std::vector<std::wstring> RemoveLeftTemporaries(const std::wstring& base)
{
    std::vector<std::wstring> removed;
    const FramePathParts parts = SplitFramePath(base);
    const std::string prefix = NarrowPath(parts.name);
    const std::string snapshot = NarrowPath(parts.name + L".kvs");
    const std::string record = NarrowPath(parts.name + parts.extension + L".kvrun");
    const std::string folder = parts.directory.empty() ? "." : NarrowPath(parts.directory);
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), &closedir);
    if (!dir) return removed;
    const int dirFd = dirfd(dir.get());
    while (const dirent* entry = readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        const std::string_view inTemp = AtomicTempTargetPart(name);
        if (inTemp.empty()) continue;
        const bool ours = inTemp == AtomicTempNamePart(snapshot) || inTemp == AtomicTempNamePart(record) ||
                          IsFrameTempName(inTemp, prefix, base);
        if (!ours) continue;
        struct stat info {};
        if (fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
        if (unlinkat(dirFd, entry->d_name, 0) == 0) removed.push_back(parts.directory + WidenBytes(name));
    }
    return removed;
}

}  // namespace simscene
