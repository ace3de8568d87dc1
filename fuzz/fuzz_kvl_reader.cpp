// Fuzzes the illumination map's KVL reader with arbitrary files.
//
// Each input is written to a temporary ".kvl" file and loaded into the begun map of an
// object whose grid is 8 x 8 x 9 cells (the size of the seed). A load either succeeds
// or fails with all three channels zero; a crash, a sanitizer report, a leak or a
// failed load that leaves values behind is a finding.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/FuzzInputFile.h"
#include "core/ChannelMask.h"
#include "core/SmokeDynamicsMem.h"

namespace {

constexpr size_t kMaxInput = 8192;

SmokeDynamicsMem& Object()
{
    static SmokeDynamicsMem* object = [] {
        auto* o = new SmokeDynamicsMem();
        o->AllocateChannelFields(8, 8, 9, 8.0f, 8.0f, 9.0f, 1.0f, CHANNEL_SMOKE);
        if (o->BeginIllumMap(nullptr, nullptr) != 1) std::abort();
        return o;
    }();
    return *object;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxInput) return 0;
    const std::string& path = fuzz::WriteInputFile("fuzz_kvl_reader", ".kvl", data, size);

    SmokeDynamicsMem& o = Object();
    for (float* a : {o.illumRed, o.illumGreen, o.illumBlue})
        for (int64_t i = 0; i < o.cellCount; ++i) a[i] = 1.0f;
    o.illumMapPath = path;
    if (!o.LoadIllumMap()) {
        // A file of another size leaves the arrays alone; any other refusal zeroes them.
        const bool untouched = o.illumRed[0] == 1.0f;
        for (const float* a : {o.illumRed, o.illumGreen, o.illumBlue})
            for (int64_t i = 0; i < o.cellCount; ++i)
                if (a[i] != (untouched ? 1.0f : 0.0f)) std::abort();
    }
    return 0;
}
