// Fuzzes the OpenVDB cache readers with arbitrary files.
//
// The structural check sees every input; inputs it accepts are written to a temporary
// ".vdb" file and read by the header load and the frame load of a fresh object, as the
// converter reads a frame. Every load must end in one of its results; a crash, a
// sanitizer report or a leak is a finding. The voxel decoding itself is the library's:
// what the fuzzer reaches there is reached through our readers' calls.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/SmokeDynamicsMem.h"
#include "core/VfError.h"
#include "formats/openvdb/VdbFileCheck.h"
#include "platform/WideString.h"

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
    const std::wstring wide = WidenBytes(path);

    auto object = std::make_unique<SmokeDynamicsMem>();
    vfCacheHeader header;
    const int headerResult = object->LoadOutputHeader(wide.c_str(), &header);
    if (headerResult != 0 && headerResult != 1) std::abort();
    vfFrameIOInfo info;
    int result = -1;
    try {
        result = object->LoadOutput(wide.c_str(), &info, 0xFFFFF, 0xFFFFF, 0);
    } catch (const VfError&) {
        return 0;  // a frame whose fields cannot be had is refused by the allocation
    }
    if (result != 1 && result != 8) std::abort();
    return 0;
}
