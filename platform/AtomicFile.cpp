#include "platform/AtomicFile.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/LastError.h"
#include "platform/WideString.h"
#include "platform/WriteKillPoint.h"

namespace {

constexpr size_t kStreamBuffer = size_t(1) << 20;
/// The disk is set to write what the writer wrote each time this much more is written,
/// so that the commit's sync finds most of the file on its way and the writer's own
/// work (a frame being encoded) runs while the disk writes.
constexpr uint64_t kWriteBehind = uint64_t{8} << 20;
constexpr std::string_view kTempMark = ".tmp-";
constexpr size_t kSuffixLength = 6;
constexpr int kNameAttempts = 100;

std::atomic<int64_t> g_failAfterBytes{-1};
std::atomic<int64_t> g_commitsBeforeFault{-1};

/// Whether the commit fault strikes this commit (counting it either way).
bool CommitFaultStrikes()
{
    int64_t left = g_commitsBeforeFault.load(std::memory_order_relaxed);
    while (left >= 0) {
        if (g_commitsBeforeFault.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return left == 0;
    }
    return false;
}
std::atomic<uint64_t> g_nameCounter{0};

/// The temporaries the writers of this process have made and not yet renamed, removed
/// or kept, for RemoveOpenTemporaries. Never destroyed: a stop signal may come while
/// the process runs its exit.
struct OpenTemporaries {
    std::mutex lock;
    std::vector<std::string> paths;
};

OpenTemporaries& Temporaries()
{
    static auto* open = new OpenTemporaries;
    return *open;
}

/// Takes `path` off the list, removing the file first when `remove` is set (under the
/// list's lock, so that a stop signal's removal never misses it).
void ForgetTemporary(const std::filesystem::path& path, bool remove)
{
    OpenTemporaries& listed = Temporaries();
    std::lock_guard<std::mutex> hold(listed.lock);
    if (remove) unlink(path.c_str());
    const auto at = std::find(listed.paths.begin(), listed.paths.end(), path.native());
    if (at != listed.paths.end()) {
        *at = std::move(listed.paths.back());
        listed.paths.pop_back();
    }
}

uint64_t Mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

/// Six name characters that differ between processes, threads and attempts; the
/// exclusive create, not this, is what guarantees a fresh file.
std::string UniqueSuffix()
{
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const uint64_t clock =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    uint64_t bits = Mix(g_nameCounter.fetch_add(1, std::memory_order_relaxed) ^
                        (static_cast<uint64_t>(getpid()) << 40) ^ Mix(clock));
    std::string suffix(kSuffixLength, 'X');
    for (char& c : suffix) {
        c = kChars[bits % 62];
        bits /= 62;
    }
    return suffix;
}

/// More links than this in one chain are taken for a loop, as the system itself does.
constexpr int kMaxLinks = 40;

/// The path that `target`'s chain of symbolic links ends at: `target` itself when it is
/// no link (or cannot be looked at; creating the temporary then reports why), else the
/// path the last link names, whether that exists or not. A relative link is read from
/// the link's own folder. False, with errno ELOOP, for a chain that does not end.
bool FollowLinks(const std::filesystem::path& target, std::filesystem::path& out)
{
    std::filesystem::path at = target;
    for (int links = 0; links <= kMaxLinks; ++links) {
        struct stat info {};
        if (lstat(at.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            out = std::move(at);
            return true;
        }
        std::string named(info.st_size > 0 ? static_cast<size_t>(info.st_size) + 1 : 256, '\0');
        for (;;) {
            const ssize_t n = readlink(at.c_str(), named.data(), named.size());
            if (n < 0) {  // gone or changed meanwhile: take the path as it stands
                out = std::move(at);
                return true;
            }
            if (static_cast<size_t>(n) < named.size()) {
                named.resize(static_cast<size_t>(n));
                break;
            }
            named.resize(named.size() * 2);  // the link grew since lstat
        }
        std::filesystem::path next(named);
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    errno = ELOOP;
    return false;
}

/// Gives the new temporary what the user set on the file it replaces: owner and group
/// where the process may set them (a refusal is no failure), then the mode bits. A new
/// file keeps the mode its creation gave it. False with errno set when the mode cannot
/// be set.
bool TakeOverAttributes(int fd, const std::filesystem::path& replaced)
{
    struct stat old {};
    if (stat(replaced.c_str(), &old) != 0 || !S_ISREG(old.st_mode)) return true;
    struct stat now {};
    // The owner first: changing it may clear set-id bits that the mode then restores.
    if (fstat(fd, &now) == 0 && (now.st_uid != old.st_uid || now.st_gid != old.st_gid)) {
        if (fchown(fd, old.st_uid, old.st_gid) != 0) (void)fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    }
    return fchmod(fd, old.st_mode & 07777) == 0;
}

/// Whether an entry of this kind may be renamed over. A regular file may; a folder is
/// left to the rename, which never puts a file in a folder's place (so a complete
/// temporary can still be kept for the user). Anything else (a device, a named pipe, a
/// socket, or a link that appeared where a file was) is never replaced: a rename would
/// take that name from the system or the program that owns it.
bool Replaceable(mode_t mode) { return S_ISREG(mode) || S_ISDIR(mode); }

/// What the entry at `path` is, without following a final link; false when nothing is
/// there (or it cannot be looked at: creating or renaming then reports why).
bool EntryMode(const std::filesystem::path& path, mode_t& mode)
{
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return false;
    mode = info.st_mode;
    return true;
}

/// The kind of a non-regular entry, for the failure line.
const wchar_t* KindOf(mode_t mode)
{
    if (S_ISFIFO(mode)) return L"a named pipe";
    if (S_ISCHR(mode)) return L"a character device";
    if (S_ISBLK(mode)) return L"a block device";
    if (S_ISSOCK(mode)) return L"a socket";
    if (S_ISLNK(mode)) return L"a symbolic link";
    if (S_ISDIR(mode)) return L"a folder";
    return L"a special file";
}

void SyncFolder(const std::filesystem::path& folder)
{
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)fsync(fd);  // durability of the rename only; the data is already synced
        close(fd);
    }
}

/// Takes the proof of a live writer on `fd`, a temporary this writer has just created.
/// The lock can only be taken after the file exists, so a sweep may see the new file
/// unlocked for a moment, take its lock and remove it. The sweep removes a file only
/// while it holds the lock, so once this writer has the lock, the file is either still
/// linked (no sweep took it, and none can now) or already unlinked (a sweep took it
/// first): the writer checks which, and makes another file in the second case, as it
/// does when a sweep still holds the lock. True when the file is this writer's, locked
/// (or on a file system that locks nothing, where no sweep can take a lock either);
/// false when the writer must make another.
bool ProveWriterLives(int fd)
{
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) return errno != EWOULDBLOCK && errno != EINTR;
    struct stat info {};
    return fstat(fd, &info) != 0 || info.st_nlink > 0;
}

} // namespace

bool TakeAbandonedTemporary(int fd)
{
    return flock(fd, LOCK_EX | LOCK_NB) == 0;
}

bool AtomicFileDestination(const std::filesystem::path& target, std::filesystem::path& destination)
{
    return FollowLinks(target, destination);
}

/// The file descriptor behind the FILE*, with the injected fault's byte budget.
struct AtomicFileWriter::Sink {
    int fd = -1;
    /// The stream's buffer: the C library sizes a buffer it allocates itself by its own
    /// measure (8 KiB for a stream like this one), whatever size setvbuf asks for.
    std::unique_ptr<char[]> buffer;
    int64_t budget = -1;  // bytes this writer may still write; negative: no limit
    int error = 0;
    uint64_t position = 0;  // where the next write goes
    uint64_t end = 0;       // the end of what was written
    uint64_t started = 0;   // the disk was set to write everything before this

    /// Starts the disk's writing of what was written since the last start, once there is
    /// enough of it; neither waits for the disk nor fails a write (the commit's sync
    /// tells every error).
    void WriteBehind()
    {
        if (end - started < kWriteBehind) return;
        const int saved = errno;
        (void)sync_file_range(fd, static_cast<off64_t>(started), static_cast<off64_t>(end - started),
                              SYNC_FILE_RANGE_WRITE);
        errno = saved;
        started = end;
    }

    static ssize_t WriteCall(void* cookie, const char* data, size_t size)
    {
        auto* sink = static_cast<Sink*>(cookie);
        size_t allowed = size;
        if (sink->budget >= 0 && static_cast<uint64_t>(sink->budget) < size)
            allowed = static_cast<size_t>(sink->budget);
        size_t done = 0;
        while (done < allowed) {
            const ssize_t n = ::write(sink->fd, data + done, allowed - done);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                sink->error = errno;
                return 0;  // the stream reads 0 as an error and sets its error flag
            }
            done += static_cast<size_t>(n);
        }
        if (sink->budget >= 0)
            sink->budget -= static_cast<int64_t>(done);
        sink->position += done;
        if (sink->position > sink->end) sink->end = sink->position;
        if (done == size) sink->WriteBehind();
        if (done < size) {
            sink->error = errno = ENOSPC;
            return 0;
        }
        return static_cast<ssize_t>(done);
    }

    static int SeekCall(void* cookie, off64_t* offset, int whence)
    {
        auto* sink = static_cast<Sink*>(cookie);
        const off_t at = lseek(sink->fd, static_cast<off_t>(*offset), whence);
        if (at < 0)
            return -1;
        *offset = at;
        sink->position = static_cast<uint64_t>(at);
        return 0;
    }

    static int CloseCall(void* cookie)
    {
        auto* sink = static_cast<Sink*>(cookie);
        const int result = close(sink->fd);
        sink->fd = -1;
        return result;
    }
};

AtomicFileWriter::~AtomicFileWriter()
{
    Abandon();
}

AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&& other) noexcept
    : target_(std::move(other.target_)),
      destination_(std::move(other.destination_)),
      tempPath_(std::move(other.tempPath_)),
      keptTemp_(std::move(other.keptTemp_)),
      keepIfRenameFails_(other.keepIfRenameFails_),
      file_(std::exchange(other.file_, nullptr)),
      sink_(std::exchange(other.sink_, nullptr)),
      lockFd_(std::exchange(other.lockFd_, -1)),
      error_(std::exchange(other.error_, 0)),
      failedStep_(std::exchange(other.failedStep_, Step::None)),
      refusedMode_(std::exchange(other.refusedMode_, 0u))
{
    // The moved-from paths are left valid but unspecified; the other writer must not
    // remove a temporary that is now this one's.
    other.tempPath_.clear();
    other.keptTemp_.clear();
}

bool AtomicFileWriter::Flush()
{
    if (!file_) {
        Fail(EBADF);
        return false;
    }
    if (std::fflush(file_) != 0 || std::ferror(file_)) Fail(sink_->error);
    return error_ == 0;
}

void AtomicFileWriter::Fail(int error, Step step)
{
    if (error_ == 0) {
        error_ = error != 0 ? error : EIO;
        failedStep_ = step;
    }
}

bool AtomicFileWriter::Open(const std::filesystem::path& target)
{
    if (file_ || !tempPath_.empty()) {
        Fail(EBUSY, Step::Create);
        return false;
    }
    error_ = 0;
    failedStep_ = Step::None;
    keptTemp_.clear();
    target_ = target;
    destination_ = target;
    auto named = [](const std::filesystem::path& p) {
        const std::string name = p.filename().native();
        return !(name.empty() || name == "." || name == "..");
    };
    if (!named(target)) {
        Fail(EISDIR, Step::Create);
        return false;
    }
    // The data goes where the target's links lead; the links themselves stay.
    if (!FollowLinks(target, destination_)) {
        Fail(errno, Step::Links);
        return false;
    }
    if (!named(destination_)) {
        Fail(EISDIR, Step::Create);
        return false;
    }
    // A device or a pipe at the end of the links is refused before any byte is made;
    // the writer never opens the destination itself, only its new temporary.
    if (RefuseSpecial(destination_)) return false;
    const std::string name = destination_.filename().native();
    const std::filesystem::path folder = destination_.parent_path();
    std::string prefix(".");
    prefix.append(AtomicTempNamePart(name)).append(kTempMark);

    int fd = -1;
    int error = 0;
    {
        // The temporary is listed as it is made, so that a stop signal's removal never
        // misses one.
        OpenTemporaries& listed = Temporaries();
        std::lock_guard<std::mutex> hold(listed.lock);
        try {
            listed.paths.reserve(listed.paths.size() + 1);
        } catch (const std::bad_alloc&) {
            Fail(ENOMEM, Step::Create);
            return false;
        }
        for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
            std::filesystem::path candidate = folder / (prefix + UniqueSuffix());
            // 0666 lets the umask decide, as for any new file the user creates.
            fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0 && !ProveWriterLives(fd)) {
                // A sweep took the new file for abandoned; it removes it.
                close(fd);
                fd = -1;
                errno = EEXIST;
            }
            if (fd >= 0) {
                tempPath_ = std::move(candidate);
                listed.paths.push_back(tempPath_.native());  // room was reserved
            } else if (errno != EEXIST) {
                break;
            }
        }
        error = errno;
    }
    if (fd < 0) {
        Fail(error, Step::Create);
        return false;
    }
    lockFd_ = fd;
    // Before any data goes in, so a private file's new contents are never readable by
    // others.
    if (!TakeOverAttributes(fd, destination_)) {
        Fail(errno, Step::Create);
        Abandon();
        return false;
    }
    // The stream closes its own copy of the descriptor when the data is complete; the
    // lock stays with `fd` until the rename.
    const int written = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (written < 0) {
        Fail(errno, Step::Create);
        Abandon();
        return false;
    }

    sink_ = new Sink;
    sink_->fd = written;
    sink_->budget = g_failAfterBytes.load(std::memory_order_relaxed);
    cookie_io_functions_t calls{};
    calls.write = &Sink::WriteCall;
    calls.seek = &Sink::SeekCall;
    calls.close = &Sink::CloseCall;
    file_ = fopencookie(sink_, "w", calls);
    if (!file_) {
        Fail(errno);
        close(written);
        Abandon();
        return false;
    }
    // Without its own buffer the stream would pass small writes one by one.
    sink_->buffer.reset(new (std::nothrow) char[kStreamBuffer]);
    if (sink_->buffer) setvbuf(file_, sink_->buffer.get(), _IOFBF, kStreamBuffer);
    return true;
}

bool AtomicFileWriter::Write(const void* data, size_t bytes)
{
    if (!file_) {
        Fail(EBADF);
        return false;
    }
    if (error_ != 0)
        return false;
    if (bytes != 0 && std::fwrite(data, 1, bytes, file_) != bytes) {
        Fail(sink_->error);
        return false;
    }
    return true;
}

bool AtomicFileWriter::Commit()
{
    if (!file_) {
        Fail(EBADF);
        return false;
    }
    Flush();
    if (error_ == 0 && CommitFaultStrikes())
        Fail(EIO);
    if (error_ == 0 && fsync(sink_->fd) != 0)
        Fail(errno);
    if (std::fclose(file_) != 0)
        Fail(sink_->error != 0 ? sink_->error : errno);
    file_ = nullptr;
    delete sink_;
    sink_ = nullptr;
    if (error_ == 0) FileSystemWriteDone();  // the complete temporary

    // Looked at again just before the rename: the destination may have been swapped for
    // a device or a pipe while the data was written. What remains is the moment
    // between this look and the rename itself, which no system call closes.
    if (error_ == 0 && RefuseSpecial(destination_)) {
        if (keepIfRenameFails_) {
            ForgetTemporary(tempPath_, false);
            keptTemp_ = tempPath_;
            tempPath_.clear();
            ReleaseLock();
        } else {
            Abandon();
        }
        return false;
    }
    if (error_ == 0 && !ReplaceFile(tempPath_, destination_)) {
        Fail(errno, Step::Rename);
        if (keepIfRenameFails_) {
            // Everything is on the disk; only the name is wrong. Removing the file
            // would lose data the caller can no longer write again.
            ForgetTemporary(tempPath_, false);
            keptTemp_ = tempPath_;
            tempPath_.clear();
            ReleaseLock();
            return false;
        }
    }
    if (error_ != 0) {
        Abandon();
        return false;
    }
    ForgetTemporary(tempPath_, false);  // renamed: a stop signal now leaves the new file
    tempPath_.clear();
    ReleaseLock();  // after the rename: until then the temporary is a live writer's
    SyncFolder(destination_.parent_path().empty() ? std::filesystem::path(".") : destination_.parent_path());
    FileSystemWriteDone();
    return true;
}

bool AtomicFileWriter::RefuseSpecial(const std::filesystem::path& path)
{
    mode_t mode = 0;
    if (!EntryMode(path, mode) || Replaceable(mode)) return false;
    refusedMode_ = static_cast<unsigned>(mode);
    Fail(ENODEV, Step::NotRegular);
    return true;
}

void AtomicFileWriter::Abandon()
{
    // A write through File() that the system refused is the writer's failure too, so
    // that the caller can still name it once the stream is gone.
    if (sink_ && sink_->error != 0) Fail(sink_->error);
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    delete sink_;
    sink_ = nullptr;
    if (!tempPath_.empty()) {
        ForgetTemporary(tempPath_, true);
        tempPath_.clear();
    }
    ReleaseLock();  // after the removal, so that no sweep ever finds it unlocked
}

void AtomicFileWriter::ReleaseLock()
{
    if (lockFd_ >= 0) close(lockFd_);
    lockFd_ = -1;
}

void RemoveOpenTemporaries()
{
    // Never unlocked: the process is ending, and no writer may make another meanwhile.
    OpenTemporaries& listed = Temporaries();
    listed.lock.lock();
    for (const std::string& path : listed.paths) unlink(path.c_str());
}

std::wstring AtomicFileWriter::ErrorText() const
{
    // The system's text for the error number chosen here ("No such device") would
    // mislead about a named pipe.
    if (error_ != 0 && failedStep_ == Step::NotRegular) return L"not a regular file";
    return ::ErrorText(error_);
}

std::wstring AtomicFileWriter::FailureText() const
{
    if (error_ == 0) return {};
    const std::wstring cause = L" (" + ErrorText() + L")";
    switch (failedStep_) {
    case Step::Links:
        return L"the symbolic links of " + FromPath(target_) + L" form a loop" + cause;
    case Step::Create: {
        const std::filesystem::path folder = destination_.parent_path();
        return L"cannot create a temporary file in the folder " + FromPath(folder.empty() ? "." : folder) + cause;
    }
    case Step::Rename:
        return L"cannot rename the complete temporary over " + FromPath(destination_) + cause;
    case Step::NotRegular: {
        std::wstring text = L"will not replace " + FromPath(destination_);
        if (destination_ != target_) text += L" (named by " + FromPath(target_) + L")";
        return text + L": it is " + KindOf(static_cast<mode_t>(refusedMode_)) + L", not a regular file";
    }
    case Step::Write:
    case Step::None:
        break;
    }
    return L"cannot write " + FromPath(destination_) + cause;
}

bool ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to)
{
    return std::rename(from.c_str(), to.c_str()) == 0;
}

void SetAtomicFileWriteFault(int64_t failAfterBytes)
{
    g_failAfterBytes.store(failAfterBytes < 0 ? -1 : failAfterBytes, std::memory_order_relaxed);
}

void SetAtomicFileCommitFault(int64_t commitsBefore)
{
    g_commitsBeforeFault.store(commitsBefore < 0 ? -1 : commitsBefore, std::memory_order_relaxed);
}

std::string_view AtomicTempTargetPart(std::string_view entry)
{
    // "." + NAME + ".tmp-" + the suffix's letters or digits, NAME not empty.
    if (entry.size() < 1 + 1 + kTempMark.size() + kSuffixLength || entry[0] != '.') return {};
    for (char c : entry.substr(entry.size() - kSuffixLength))
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return {};
    if (entry.compare(entry.size() - kSuffixLength - kTempMark.size(), kTempMark.size(), kTempMark) != 0) return {};
    const std::string_view name = entry.substr(1, entry.size() - 1 - kTempMark.size() - kSuffixLength);
    return name.size() <= kAtomicTempNameBytes ? name : std::string_view();
}
