// The file a fuzz target hands its input to when the code under test reads by path.
//
// One temporary per process, made once with the extension the reader dispatches on and
// removed at exit; every input overwrites it whole.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

inline std::string& InputPathStorage()
{
    static std::string path;
    return path;
}

inline void RemoveInputFile()
{
    const std::string& path = InputPathStorage();
    if (!path.empty()) unlink(path.c_str());
}

/// Writes `data` to the process's temporary "/tmp/<stem>-XXXXXX<extension>" and
/// returns its path; aborts when the file cannot be written (the run would test nothing).
inline const std::string& WriteInputFile(const char* stem, const char* extension, const uint8_t* data,
                                         size_t size)
{
    std::string& path = InputPathStorage();
    if (path.empty()) {
        const std::string ext = extension;
        std::string pattern = std::string("/tmp/") + stem + "-XXXXXX" + ext;
        const int fd = mkstemps(pattern.data(), static_cast<int>(ext.size()));
        if (fd < 0) std::abort();
        close(fd);
        path = pattern;
        std::atexit(RemoveInputFile);
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    if (std::fclose(f) != 0) std::abort();
    return path;
}

}  // namespace fuzz
