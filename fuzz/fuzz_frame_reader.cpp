// Fuzzes the native frame readers with arbitrary files.
//
// Each input is written to a temporary ".kvc" file and read by the header load and the
// frame load of a fresh object, as the converter reads a frame. Every load must end in
// one of its results (1 loaded, 8 refused), and a frame that loads must have a header
// that keeps the writers' rules; a crash, a sanitizer report, a leak or any other
// result is a finding.
//
// Inputs are bounded: a frame may hold up to 8,192 cells per file byte (zero runs), so
// a 2 KiB file can still describe 16 million cells; larger inputs would only measure
// the memory of the machine.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/FuzzInputFile.h"
#include "cache/NativeFrameLayout.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VfError.h"
#include "platform/WideString.h"

namespace {

constexpr size_t kMaxInput = 2048;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxInput) return 0;
    const std::string& path = fuzz::WriteInputFile("fuzz_frame_reader", ".kvc", data, size);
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
        std::abort();  // within the bound every frame's fields can be had
    }
    if (result != 1 && result != 8) std::abort();
    // A header the header load refuses is refused by the frame load as well.
    if (headerResult == 0 && result == 1) std::abort();
    // A frame that loads has a header some writer could have written.
    if (result == 1) {
        if (size < kKvcHeaderSize) std::abort();
        uint8_t bytes[kKvcHeaderSize];
        std::memcpy(bytes, data, sizeof bytes);
        if (KvcWriterRuleError(DecodeKvcHeader(bytes)) != nullptr) std::abort();
    }
    return 0;
}
