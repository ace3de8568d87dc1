// Fuzzes the Field3D frame loads with arbitrary files.
//
// Each input is written to a temporary ".f3d" file and read by the header load and the
// frame load of a fresh object, as the converter reads a frame: HDF5 opens the file and
// our readers walk its groups, attributes and datasets through filter 641 or deflate.
// Every load must end in one of its results (header 0 or 1, frame 1 loaded or 8
// refused); a crash, a sanitizer report, a leak or any other result is a finding.
// Findings whose frames all lie inside the HDF5 library are listed in
// fuzz/KNOWN_HDF5_FINDINGS.md and their leaks suppressed by scripts/lsan-fuzz.supp.
//
// Inputs are bounded: an own file of one small channel takes 16 KiB, and a stored chunk
// of filter 641 may still decode to 4 MiB, so larger inputs would only measure the
// memory of the machine.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/FuzzInputFile.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VfError.h"
#include "platform/WideString.h"

namespace {

constexpr size_t kMaxInput = 65536;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxInput) return 0;
    const std::string& path = fuzz::WriteInputFile("fuzz_f3d_loader", ".f3d", data, size);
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
        std::abort();  // within the frame's memory bound every field can be had
    }
    if (result != 1 && result != 8) std::abort();
    return 0;
}
