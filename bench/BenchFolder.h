// A folder of its own for a benchmark's files, removed with the object. It lies under
// the system's temporary folder, or under KVR_BENCH_DIR when set (the build tree may
// sit on another disk than the one to be measured).
#pragma once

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

}  // namespace bench
