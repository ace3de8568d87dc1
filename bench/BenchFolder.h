// A folder of its own for a benchmark's files, removed with the object. It lies under
// the system's temporary folder, or under KVR_BENCH_DIR when set (the build tree may
// sit on another disk than the one to be measured).
#pragma once

#include <dirent.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace bench {

struct Folder {
    std::filesystem::path dir;

    Folder()
    {
        const char* base = std::getenv("KVR_BENCH_DIR");
        std::string pattern = (std::filesystem::path(base ? base : "/tmp") / "kvrbench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        dir = pattern;
    }
    ~Folder()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
};

/// One plain listing of `dir`: the entries whose names do not begin with a dot. The
/// baseline of the benchmarks that read a folder.
inline size_t CountEntries(const std::filesystem::path& dir)
{
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) std::abort();
    size_t n = 0;
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

}  // namespace bench
