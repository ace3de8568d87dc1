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
// (".p_0001.kvc.tmp-Ab12Cd"). The next run that holds the lock knows no one else is
// writing that cache and removes them.
#pragma once

#include <string>
#include <vector>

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
    /// has it (without the number when its file does not say it yet), or "cannot make
    /// the lock file o/p_.kvc.lock: Permission denied" for a file-system failure. The
    /// cache's folder must exist (the caller makes it).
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

/// Removes the temporaries an ended-by-force writer left of the cache `base`: files
/// named ".NAME.tmp-XXXXXX" (NAME cut at 200 bytes, as platform/AtomicFile.cpp names
/// them) in base's folder, where NAME is a frame of base (MakeOutputName(base, n) for a
/// frame number n >= 0), the snapshot beside it (base's directory and name with ".kvs")
/// or the run record (base's file name + ".kvrun"). Only regular files are removed
/// (links are never followed); the folder is listed once. Call it while holding the
/// RunLock of `base`: a live writer's temporary looks the same.
///
/// A NAME of 200 bytes or more is cut in its temporary's name, so a temporary of
/// another cache whose names share those first 200 bytes cannot be told from this
/// one's; with names that long, two caches in one folder should differ early.
///
/// Returns the paths removed (for one line saying how many).
std::vector<std::wstring> RemoveLeftTemporaries(const std::wstring& base);

}  // namespace simscene
