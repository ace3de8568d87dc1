// Writing a file so that it is either completely replaced or left as it was.
//
// AtomicFileWriter writes into a new temporary file beside the target (same folder,
// so the final rename stays on one file system) and renames it over the target only
// after everything reached the disk. The temporary is a hidden dot-name,
// ".<target name>.tmp-XXXXXX", that no frame-name pattern matches; it is created
// exclusively, so two writers into one folder never share a temporary. Until Commit
// succeeds the target is untouched; a failed or abandoned writer removes its
// temporary.
//
// A temporary carries the proof that its writer lives: an flock the writer holds on it
// from before anyone may take the file for abandoned until after its rename or removal.
// The system drops the lock when the process ends, however it ends (SIGKILL included),
// so a temporary whose lock can be had was left by a writer that is gone, and only such
// a one is ever swept away (platform/TemporarySweep.h). An flock belongs to the open
// file, not to the process: a sweep in the writer's own process sees it too, and no
// other close of the same file drops it.
//
// Replacing keeps what the user set on the file: the temporary takes the mode bits of
// the file it replaces (and its owner and group where the process may set them) before
// any data goes in, so a private frame stays private. A target that is a symbolic link
// (or a chain of them) stays a link: the data goes to the file the last link names, the
// temporary is made beside that file and renamed over it. A dangling link names the
// file to create. Only a regular file is ever replaced: when the file the links name
// is a device, a named pipe or a socket, Open fails before anything is written, and
// Commit looks again just before its rename (a folder is left to the rename, which
// cannot put a file in its place). Another hard link to the replaced file keeps the
// old contents: a rename gives the name a new file, which is what makes the
// replacement atomic.
//
// Callers write through Write() or through the buffered FILE* of File(); either way
// every byte passes the same checked path, including the test fault below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/Export.h"

class KVR_API AtomicFileWriter {
public:
    AtomicFileWriter() = default;
    ~AtomicFileWriter();  ///< An uncommitted writer removes its temporary.
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
    /// Takes over an open writer, its temporary and its failure, so that another thread
    /// may commit it (CommitQueue); `other` is left as a new writer.
    AtomicFileWriter(AtomicFileWriter&& other) noexcept;

    /// Creates the temporary for `target`, beside the file its links name; false (with
    /// ErrorNumber set) when the links loop (ELOOP), they end at something that is not
    /// a regular file (ENODEV; the destination is never opened), the temporary cannot
    /// be created or this writer is still open. After Commit or Abandon the writer may
    /// be opened again.
    bool Open(const std::filesystem::path& target);

    /// The buffered stream of the temporary (1 MiB buffer); null when not open.
    FILE* File() const { return file_; }

    /// Appends `bytes` bytes; false when the stream failed now or earlier.
    bool Write(const void* data, size_t bytes);

    /// Passes what the stream still buffers to the temporary; false when the stream
    /// failed now or earlier (the failure stays the writer's, as in Commit).
    bool Flush();

    /// Flushes, checks the stream, syncs to disk, closes and renames over the target,
    /// unless the target has meanwhile become something other than a regular file.
    /// On any failure the temporary is removed (or kept, see below), the target is
    /// unchanged and the result is false.
    bool Commit();

    /// Gives up: closes and removes the temporary. A write through File() that failed
    /// becomes the writer's failure (ErrorNumber), as it does in Commit.
    void Abandon();

    /// With keep set, a Commit whose data all reached the disk but whose final rename
    /// failed or was refused leaves the complete temporary in place for the user to
    /// recover, instead of removing it; KeptTempPath() then names it and the writer
    /// forgets it (and its lock: a later sweep of the name takes it for a gone writer's).
    /// Any earlier failure still removes the temporary. Off by default.
    void KeepTempIfRenameFails(bool keep) { keepIfRenameFails_ = keep; }
    /// The complete temporary the last Commit kept; empty when none was kept.
    const std::filesystem::path& KeptTempPath() const { return keptTemp_; }

    bool IsOpen() const { return file_ != nullptr; }
    const std::filesystem::path& TempPath() const { return tempPath_; }
    const std::filesystem::path& Target() const { return target_; }
    /// The file a Commit replaces: the target, or the file its symbolic links name.
    const std::filesystem::path& Destination() const { return destination_; }

    /// errno of the first failure (0 when none) and its text ("not a regular file" when
    /// the destination was refused).
    int ErrorNumber() const { return error_; }
    std::wstring ErrorText() const;
    /// One line for the log on the first failure: what failed, the path or folder it
    /// failed on and the system's text for the error; empty when nothing failed.
    std::wstring FailureText() const;

private:
    struct Sink;
    /// The step a failure happened in, for FailureText.
    enum class Step { None, Links, Create, NotRegular, Write, Rename };
    void Fail(int error, Step step = Step::Write);
    /// Fails (Step::NotRegular) when something other than a regular file or a folder
    /// stands at `path`; true when it did.
    bool RefuseSpecial(const std::filesystem::path& path);
    /// Closes the temporary's own descriptor, and with it the proof of a live writer.
    void ReleaseLock();

    std::filesystem::path target_;
    std::filesystem::path destination_;
    std::filesystem::path tempPath_;
    std::filesystem::path keptTemp_;
    bool keepIfRenameFails_ = false;
    FILE* file_ = nullptr;
    Sink* sink_ = nullptr;
    /// The temporary's own descriptor, which holds its lock: closed only once the
    /// temporary has been renamed or removed (the stream writes through a copy).
    int lockFd_ = -1;
    int error_ = 0;
    Step failedStep_ = Step::None;
    unsigned refusedMode_ = 0;  ///< st_mode of the refused destination, for FailureText
};

/// How much of the target's file name a temporary's name holds: its first bytes, so that
/// ".<name>.tmp-XXXXXX" stays under NAME_MAX.
inline constexpr size_t kAtomicTempNameBytes = 200;

/// The part of `name` (a target's file name) that the names of its temporaries hold.
inline std::string_view AtomicTempNamePart(std::string_view name) { return name.substr(0, kAtomicTempNameBytes); }

/// When `entry` (a file name in a folder) has the form of a writer's temporary, the part
/// of its target's name it holds; empty otherwise. For finding what a killed writer left.
KVR_API std::string_view AtomicTempTargetPart(std::string_view entry);


/// The file a writer of `target` replaces and beside which it makes its temporaries:
/// `target` itself, or the file its chain of symbolic links names (whether that exists or
/// not). False with errno ELOOP for a chain that does not end.
KVR_API bool AtomicFileDestination(const std::filesystem::path& target, std::filesystem::path& destination);

/// Takes, on `fd` (a temporary opened by another than its writer), the lock a live
/// writer holds on its temporary; true when it was had, and so the writer is gone. The
/// lock is then this descriptor's until it is closed. False with errno set otherwise
/// (EWOULDBLOCK while a writer holds it).
KVR_API bool TakeAbandonedTemporary(int fd);

/// Removes every temporary that a writer of this process has made and not yet renamed,
/// removed or kept (a complete file kept after a failed rename stays), and holds off
/// every writer from making another: for a process about to end by a stop signal.
KVR_API void RemoveOpenTemporaries();

/// Renames `from` over `to` in one step; false with errno set on failure.
KVR_API bool ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

/// Test fault: every writer opened while it is set fails its writes once it has
/// written `failAfterBytes` bytes to its temporary (ENOSPC, like a full disk).
/// A negative value switches the fault off. Process-wide, safe from any thread.
KVR_API void SetAtomicFileWriteFault(int64_t failAfterBytes);

/// Test fault: after `commitsBefore` more commits (of any writer) the next one fails at
/// its sync to disk, with EIO, like a disk that lost the data; the fault then switches
/// itself off. A negative value switches it off. Process-wide, safe from any thread.
KVR_API void SetAtomicFileCommitFault(int64_t commitsBefore);
