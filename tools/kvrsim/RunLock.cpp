// The lock of a cache's writer and the temporaries a killed writer left (see RunLock.h).
#include "tools/kvrsim/RunLock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/LastError.h"
#include "platform/WideString.h"
#include "platform/WriteKillPoint.h"

namespace simscene {

long FlockHolderIn(std::string_view table, unsigned major, unsigned minor, unsigned long long inode, long self)
{
    long exact = 0, byInode = 0;
    bool deviceListed = false;  // some line names the file's own device
    size_t at = 0;
    while (at < table.size() && exact == 0) {
        const size_t end = std::min(table.find('\n', at), table.size());
        const std::string line(table.substr(at, end - at));
        at = end + 1;
        // "1: FLOCK  ADVISORY  WRITE 8318 fe:00:10953166 0 EOF"; waiters are "1: -> FLOCK".
        char kind[16], mode[16], access[16];
        long pid = 0;
        unsigned maj = 0, min = 0;
        unsigned long long ino = 0;
        const char* colon = std::strchr(line.c_str(), ':');
        if (colon == nullptr || line.find("->") != std::string::npos) continue;
        if (std::sscanf(colon + 1, "%15s %15s %15s %ld %x:%x:%llu", kind, mode, access, &pid, &maj, &min, &ino) != 7)
            continue;
        if (maj == major && min == minor) deviceListed = true;
        if (std::strcmp(kind, "FLOCK") != 0 || ino != inode || (self >= 0 && pid == self)) continue;
        // The kernel prints 0 for a holder outside this process's pid namespace (another
        // container on the same volume): held all the same, by a run it cannot name.
        const long holder = pid > 0 ? pid : kUnknownHolder;
        if (maj == major && min == minor) exact = holder;
        // The table names the device of the file system's own superblock, which stat
        // gives otherwise on some (btrfs subvolumes, overlays): the inode alone is taken
        // as the file's, the safe side (a lock taken as held is never overwritten) - but
        // only where the table names the file's device on no line: there it names it as
        // stat does, and an inode of another device is another file system's file.
        else if (byInode == 0) byInode = holder;
    }
    return exact != 0 ? exact : deviceListed ? 0 : byInode;
}

namespace {

/// A lock file replaced this many times while one Take was under way means something
/// other than runs taking turns is at work on the folder.
constexpr int kTakeAttempts = 100;

bool SameInode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

/// Whether this process runs in a pid namespace other than the system's first (in a
/// container): the system's table of locks then leaves out, or shows without a number,
/// the holders outside it.
bool InNestedPidNamespace()
{
    // The first pid namespace's inode number is fixed by the kernel (PROC_PID_INIT_INO).
    constexpr ino_t kInitialPidNamespace = 0xEFFFFFFCu;
    struct stat ns {};
    return stat("/proc/self/ns/pid", &ns) == 0 && ns.st_ino != kInitialPidNamespace;
}

/// The process that holds an flock on the file `held` (with `othersOnly`, a process
/// other than this one), from the system's table of locks (FlockHolderIn): its number,
/// 0 when none holds it, -1 when the table cannot be read, kUnknownHolder when the table
/// does not name it.
long FlockHolder(const struct stat& held, bool othersOnly)
{
    std::FILE* table = std::fopen("/proc/locks", "re");
    if (table == nullptr) return -1;
    std::string text;
    char chunk[4096];
    for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, table)) > 0;) text.append(chunk, got);
    std::fclose(table);
    return FlockHolderIn(text, major(held.st_dev), minor(held.st_dev), held.st_ino,
                         othersOnly ? static_cast<long>(getpid()) : -1);
}

/// " (process N)" of the holder of the lock file open as `fd`: from the system's table
/// of locks, which a holder that could not write its number (a read-only lock file of
/// another user) is in too; else from the file; empty when neither says.
std::string HolderText(int fd)
{
    struct stat held {};
    if (fstat(fd, &held) == 0) {
        const long holder = FlockHolder(held, false);
        if (holder > 0) return " (process " + std::to_string(holder) + ")";
        if (holder == kUnknownHolder || (holder == 0 && InNestedPidNamespace()))
            return std::string(" (") + kUnknownHolderText + ")";
        if (holder == 0) return {};
    }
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
        bool writable = true;
        do {
            fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0644);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
            // A lock file that another user's run left: an flock needs only read access.
            const int error = errno;
            do {
                fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
            } while (fd < 0 && errno == EINTR);
            if (fd < 0) return failed("cannot make the lock file", errno == ENOENT ? error : errno);
            writable = false;
        }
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
        const ssize_t written = !writable                    ? static_cast<ssize_t>(pid.size())
                                : ftruncate(fd, 0) == 0 ? pwrite(fd, pid.data(), pid.size(), 0)
                                                        : -1;
        if (written != static_cast<ssize_t>(pid.size())) {
            const int error = written < 0 ? errno : ENOSPC;
            // Held and still at the name: no one else can be using this file.
            unlink(path.c_str());
            close(fd);
            return failed("cannot write the lock file", error);
        }
        fd_ = fd;
        path_ = path;
        FileSystemWriteDone();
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
    if (fstat(fd_, &held) == 0 && lstat(path_.c_str(), &named) == 0 && SameInode(held, named) &&
        unlink(path_.c_str()) == 0)
        FileSystemWriteDone();
    close(fd_);
    fd_ = -1;
    path_.clear();
}

namespace {

/// The process other than this one that holds the lock of `base` (FlockHolder): 0 when
/// none does or there is no lock file, -1 when the table cannot be read. Told without
/// taking the lock, so a run looking at its neighbours never makes one of them refuse to
/// start.
long OtherHolderOf(const std::wstring& base)
{
    const std::string path = NarrowPath(base + L".lock");
    struct stat named {};
    if (lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return 0;
    const long holder = FlockHolder(named, false);
    if (holder == static_cast<long>(getpid())) return 0;
    if (holder != 0 || !InNestedPidNamespace()) return holder;
    // Seen from a pid namespace of its own (a container), the table leaves out the locks
    // of processes outside it: the lock is tried for a moment instead, shared, so that
    // it is let go at once. A run starting just then may find it busy and refuse; no
    // cache is ever written by two.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return 0;
    const bool busy = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return busy ? kUnknownHolder : 0;
}

}  // namespace

// A table that cannot be read is taken as held, never free.
bool LockHeldByAnother(const std::wstring& base) { return OtherHolderOf(base) != 0; }

std::string LockBusyText(const std::wstring& base)
{
    const long holder = OtherHolderOf(base);
    if (holder == 0) return {};
    return NarrowPath(base) + " is being written by another kvrsim" +
           (holder > 0                ? " (process " + std::to_string(holder) + ")"
            : holder == kUnknownHolder ? std::string(" (") + kUnknownHolderText + ")"
                                       : std::string());
}

}  // namespace simscene
