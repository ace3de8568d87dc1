// Entries that are not regular files, made in a private folder, for the tests that
// show a writer leaves them alone: a named pipe, a character device (the null device's
// numbers, so a stray write does no harm) and a listening-free socket.
#pragma once

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace nonregular {

enum class Kind { Fifo, CharDevice, Socket };

inline const char* Name(Kind kind)
{
    switch (kind) {
    case Kind::Fifo: return "fifo";
    case Kind::CharDevice: return "char device";
    case Kind::Socket: return "socket";
    }
    return "?";
}

/// Makes an entry of `kind` at `path`; false when the system refuses (a character
/// device needs the right to make nodes: such rows are skipped).
inline bool Make(Kind kind, const std::filesystem::path& path)
{
    switch (kind) {
    case Kind::Fifo:
        return mkfifo(path.c_str(), 0644) == 0;
    case Kind::CharDevice:
        return mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
    case Kind::Socket: {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.native().size() >= sizeof address.sun_path) return false;
        std::memcpy(address.sun_path, path.c_str(), path.native().size());
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0) return false;
        const bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        close(fd);  // the socket's name stays in the folder
        return ok;
    }
    }
    return false;
}

/// What identifies an entry: its kind, its node and, for a device, its numbers.
struct Identity {
    bool exists = false;
    mode_t mode = 0;
    dev_t device = 0;
    ino_t inode = 0;
    dev_t numbers = 0;
    off_t size = 0;

    bool operator==(const Identity& o) const
    {
        return exists == o.exists && mode == o.mode && device == o.device && inode == o.inode &&
               numbers == o.numbers && size == o.size;
    }
};

/// The entry at `path` itself (a link is not followed).
inline Identity Look(const std::filesystem::path& path)
{
    struct stat info {};
    Identity id;
    if (lstat(path.c_str(), &info) != 0) return id;
    id.exists = true;
    id.mode = info.st_mode;
    id.device = info.st_dev;
    id.inode = info.st_ino;
    id.numbers = info.st_rdev;
    id.size = S_ISREG(info.st_mode) ? info.st_size : 0;
    return id;
}

/// A private folder (mode 0700 from mkdtemp), removed with everything in it.
class PrivateFolder {
public:
    explicit PrivateFolder(const char* stem = "kvr-nonregular")
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~PrivateFolder()
    {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    bool Made() const { return !path_.empty(); }
    const std::filesystem::path& Path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace nonregular
