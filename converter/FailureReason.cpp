#include "converter/FailureReason.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "cache/CacheFormat.h"
#include "cache/FileNaming.h"
#include "cache/FormatDispatch.h"
#include "core/CacheRecords.h"
#include "core/SmokeDynamicsMem.h"
#include "platform/WideString.h"

namespace {

/// The system's text for an error number, fixed for the common ones so that the words
/// do not change with the user's locale.
std::wstring ErrorText(int error)
{
    switch (error) {
    case ENOENT: return L"No such file or directory";
    case ENOTDIR: return L"Not a directory";
    case EACCES: return L"Permission denied";
    case EPERM: return L"Operation not permitted";
    case EROFS: return L"Read-only file system";
    case ELOOP: return L"Too many levels of symbolic links";
    case ENAMETOOLONG: return L"File name too long";
    case EFBIG: return L"File too large";
    case EDQUOT: return L"Disk quota exceeded";
    case ENOSPC: return L"No space left on device";
    case EIO: return L"Input/output error";
    default: break;
    }
    char buffer[256] = {};
    // The GNU form returns the text, which may or may not be the buffer.
    return WidenBytes(strerror_r(error, buffer, sizeof buffer));
}

constexpr const wchar_t* kNotRegular = L"not a regular file";

/// The folder a file of `path` is created in ("." for a bare name, "/" for one at the root).
std::string FolderOf(const std::string& path) { return NarrowPath(FolderOfPath(WidenBytes(path))); }

/// The file a chain of links ending in nothing names (the path itself when it is no
/// link): a save creates that file, in that file's folder.
std::string DanglingLinkEnd(std::string path)
{
    constexpr int kMaxLinks = 40;  // the kernel's own limit on a chain
    for (int i = 0; i < kMaxLinks; ++i) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::string target(PATH_MAX, '\0');
        const ssize_t n = readlink(path.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<size_t>(n) >= target.size()) return path;
        target.resize(static_cast<size_t>(n));
        path = target[0] == '/' ? target : FolderOf(path) + "/" + target;
    }
    return path;
}

}  // namespace

std::wstring InputFailureReason(const std::wstring& path)
{
    const std::string bytes = NarrowPath(path);
    struct stat st {};
    if (stat(bytes.c_str(), &st) != 0) return ErrorText(errno);
    if (!S_ISREG(st.st_mode)) return kNotRegular;
    const int fd = open(bytes.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return ErrorText(errno);
    close(fd);
    return L"";
}

std::wstring OutputFailureReason(const std::wstring& path)
{
    const std::string bytes = NarrowPath(path);
    // The file a save replaces is the one the links name; a new file goes into the
    // folder of the given name (a dangling link is left to the writer).
    std::string destination = bytes;
    struct stat st {};
    if (stat(bytes.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return kNotRegular;
        const std::unique_ptr<char, decltype(&free)> resolved(realpath(bytes.c_str(), nullptr), &free);
        if (resolved) destination = resolved.get();
    } else if (errno != ENOENT) {
        return ErrorText(errno);
    } else {
        destination = DanglingLinkEnd(bytes);
    }
    const std::string folder = FolderOf(destination);
    struct stat fs {};
    if (stat(folder.c_str(), &fs) != 0) return ErrorText(errno);
    if (!S_ISDIR(fs.st_mode)) return ErrorText(ENOTDIR);
    // The writer creates a temporary in the folder and renames it over the target.
    if (access(folder.c_str(), W_OK | X_OK) != 0) return ErrorText(errno);
    return L"";
}

bool NamesNonRegularFile(const std::wstring& path)
{
    struct stat st {};
    return stat(NarrowPath(path).c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

std::wstring SystemErrorText(int error) { return ErrorText(error); }

std::wstring SaveErrorReason(const SmokeDynamicsMem& object)
{
    if (object.ioFailure != IoFailure::WriteFailed) return L"";
    if (object.ioErrno != 0) return ErrorText(object.ioErrno);
    // The save's own refusal: the frame held a grid its reader would refuse.
    if (!object.ioSaveRefusal.empty())
        return L"its reader would refuse the frame's grid (" + object.ioSaveRefusal + L")";
    return L"";
}

std::wstring SaveFailureReason(const SmokeDynamicsMem& object, const std::wstring& path)
{
    // The path first: a folder in the way or a pipe at the name is the cause whatever
    // the save made of it (the writer's own error for a pipe would read "No such device").
    std::wstring reason = OutputFailureReason(path);
    if (reason.empty()) reason = ForeignFormatProblem(CacheFormatOf(path));
    if (reason.empty()) reason = SaveErrorReason(object);
    if (reason.empty()) reason = WidenBytes(IoFailureText(object.ioFailure));
    return reason;
}

namespace {

/// Whether `path` is a Field3D or OpenVDB file of another program, whose header reads
/// but whose channels only a host's mapping gives.
bool IsUnmappedForeignFile(const std::wstring& path)
{
    if (CacheFormatOf(path) == CacheFormat::Native) return false;
    const auto scratch = std::make_unique<SmokeDynamicsMem>();
    vfCacheHeader header;
    return scratch->LoadOutputHeader(path.c_str(), &header) == 1 && header.ownLayout == 0;
}

}  // namespace

std::wstring LoadFailureReason(IoFailure failure, const std::wstring& path)
{
    // The path first: a missing file or a folder in the way is the cause whatever the
    // load made of it.
    std::wstring reason = InputFailureReason(path);
    if (reason.empty()) reason = ForeignFormatProblem(CacheFormatOf(path));
    if (reason.empty() && failure == IoFailure::NotFrame && IsUnmappedForeignFile(path))
        reason = kUnmappedForeignReason;
    if (reason.empty()) reason = WidenBytes(IoFailureText(failure));
    return reason;
}
