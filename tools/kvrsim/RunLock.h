// One writer per cache: a run that writes the frames of a base path holds a lock beside
// them for its whole length, so that a second run started on the same base (a second
// terminal, a script started twice) is refused with the process that holds it instead
// of both replacing each other's frames, snapshot and record.
//
// The lock is an flock on base + ".lock" (o/p_.kvc.lock) holding the holder's process
// id. The system drops it when its holder ends, however it ends, so a killed run never
// leaves a cache locked; the file it leaves behind is taken over by the next run.
//
// What a run ended by force does leave are the temporaries of the files it was writing
// (".p_0001.kvc.tmp-Ab12Cd"); the next run that holds the lock removes those of its
// own files (RunFiles.h).
#pragma once

#include <string>
#include <string_view>

namespace simscene {

/// Held for the whole of a run that writes the cache whose base path is `base` (o/p_.kvc):
/// an flock on the lock file beside it, base + ".lock" (o/p_.kvc.lock), holding the
/// holder's process id.
///
/// flock belongs to an open file, not to a process: a second RunLock on the same base
/// in the same process is refused as another process's would be.
class RunLock {
public:
    RunLock() = default;
    RunLock(RunLock&& other) noexcept;
    RunLock& operator=(RunLock&& other) noexcept;
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;
    ~RunLock();  ///< releases

    /// Takes the lock without waiting (a lock already held by this object is released
    /// first). True when held; false with `refusal` (when not null) set to one line:
    /// "o/p_.kvc is being written by another kvrsim (process 1234)" when another holder
    /// has it (the number from the system's table of locks, else from the file; none when
    /// neither says), or "cannot make the lock file o/p_.kvc.lock: Permission denied"
    /// for a file-system failure. The cache's folder must exist (the caller makes it). A lock file this process may
    /// not write (another user's killed run left it) is locked through a read-only
    /// open: an flock needs no more.
    bool Take(const std::wstring& base, std::string* refusal);

    bool Held() const { return fd_ >= 0; }

    /// Whether the last Take was refused because another holder has the lock (rather
    /// than for a file-system failure, where nothing can be written anyway).
    bool HeldByAnother() const { return heldByAnother_; }

    /// The lock file's path while held, for a program that must remove it on its way
    /// out by a signal; empty otherwise.
    const std::string& Path() const { return path_; }

    /// Removes the lock file while still holding it, then lets go: a taker that opened
    /// the file before it went sees, once it gets the lock, that the name is no longer
    /// its file and tries again on a new one. Nothing when not held.
    void Release();

private:
    int fd_ = -1;
    std::string path_;  ///< the lock file's bytes, while held
    bool heldByAnother_ = false;
};

/// Whether another process holds the lock of the cache `base` now (its lock file is
/// there and locked): that cache is being written, so its files are not another
/// run's to count, remove or go on from. Told from the system's table of locks, so
/// looking never takes the lock from under a run that is starting.
bool LockHeldByAnother(const std::wstring& base);

/// A holder the system's table of locks lists without a number: a process in another
/// pid namespace (another container on the same volume).
inline constexpr long kUnknownHolder = -2;
inline constexpr const char* kUnknownHolderText = "a process of another pid namespace, such as another container, which the system does not number";

/// The holder of an flock on the file of device `major`:`minor` and `inode` in the text of
/// /proc/locks, a process other than `self` (-1: any): its number, kUnknownHolder when the
/// table gives it as 0, 0 when no line holds the file. A line of the inode on another
/// device is taken only when no line of the table names the file's own device (the table
/// and stat may name the device of one file system differently; where the table names it
/// as stat does, an inode on another device is another file).
long FlockHolderIn(std::string_view table, unsigned major, unsigned minor, unsigned long long inode, long self);

/// When another process holds the lock of `base`, the line a Take would refuse with
/// ("o/p_.kvs is being written by another kvrsim (process 1234)"); else empty.
std::string LockBusyText(const std::wstring& base);

}  // namespace simscene
