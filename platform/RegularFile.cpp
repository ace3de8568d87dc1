#include "platform/RegularFile.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/// Error for a file of the kind in `mode` that is not a regular file.
int NotRegularError(mode_t mode) { return S_ISDIR(mode) ? EISDIR : ENODEV; }

/// A descriptor open for reading on a regular file, or -1 with errno set.
int OpenRegularDescriptor(const std::filesystem::path& path)
{
    // A look before the open keeps devices from being opened at all (opening some has
    // effects of its own); the check on the descriptor below is the one that holds.
    struct stat before {};
    if (stat(path.c_str(), &before) == 0 && !S_ISREG(before.st_mode)) {
        errno = NotRegularError(before.st_mode);
        return -1;
    }
    // Without O_NONBLOCK opening a pipe waits until someone opens it for writing.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat info {};
    int error = 0;
    if (fstat(fd, &info) != 0) error = errno;
    else if (!S_ISREG(info.st_mode)) error = NotRegularError(info.st_mode);
    if (error != 0) {
        close(fd);
        errno = error;
        return -1;
    }
    // Reads of a regular file never wait anyway; blocking mode is what stdio expects.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

}  // namespace

FILE* OpenRegularFile(const std::filesystem::path& path)
{
    const int fd = OpenRegularDescriptor(path);
    if (fd < 0) return nullptr;
    FILE* file = fdopen(fd, "rb");
    if (!file) {
        const int error = errno;
        close(fd);
        errno = error;
    }
    return file;
}

bool RegularFileOpens(const std::filesystem::path& path)
{
    const int fd = OpenRegularDescriptor(path);
    if (fd < 0) return false;
    close(fd);
    return true;
}
