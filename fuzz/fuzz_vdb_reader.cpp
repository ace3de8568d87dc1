// Fuzzes the structural check of OpenVDB files and the opening of the cache file object.
//
// The structural check sees every input; inputs it accepts are written to a temporary
// ".vdb" file and opened as the readers open a file: the library reads the header, the
// file metadata, the grid descriptors and every grid's metadata and transform (the
// parts the check bounds), and the queries run on the result. A crash, a sanitizer
// report or a leak is a finding. Decoding voxel data is the library's own code and
// trusts the compressed sizes it finds, which nothing outside it can bound; the frame
// loads are tested on damaged files in tests/formats instead.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "formats/openvdb/VdbCacheFile.h"
#include "formats/openvdb/VdbFileCheck.h"

namespace {

constexpr size_t kMaxInput = 32768;

std::string g_path;

void RemoveTemp()
{
    if (!g_path.empty()) unlink(g_path.c_str());
}

const std::string& TempPath()
{
    if (g_path.empty()) {
        std::string pattern = "/tmp/fuzz_vdb_reader-XXXXXX.vdb";
        const int fd = mkstemps(pattern.data(), 4);
        if (fd < 0) std::abort();
        close(fd);
        g_path = pattern;
        std::atexit(RemoveTemp);
    }
    return g_path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxInput) return 0;
    if (!CheckVdbBytesStructure(data, size)) return 0;
    const std::string& path = TempPath();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
    VDBCacheFile file;
    if (file.OpenRead(path)) {
        int32_t step = 0;
        ChannelMask mask = 0;
        (void)file.GetFileKind();
        (void)file.GetVersion();
        (void)file.HasOwnVersion();
        (void)file.GetStep(&step);
        (void)file.GetChannelMask(&mask);
        if (file.GetChannelTable().empty()) std::abort();  // an open file has a table
    }
    return 0;
}
