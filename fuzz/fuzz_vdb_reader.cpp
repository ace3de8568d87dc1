// Fuzzes the structural check of OpenVDB files, the opening of the cache file object and
// the reading of frames.
//
// The structural check sees every input; inputs it accepts are written to a temporary
// ".vdb" file and opened as the readers open a file: the library reads the header, the
// file metadata, the grid descriptors and every grid's metadata and transform, and the
// queries run on the result. Then the frame's header and every channel are read twice,
// as an own file and through a table that maps every grid the file holds, so the
// library decodes each grid's topology and buffers, which the check walked first. A
// crash, a sanitizer report or a leak is a finding.
//
// The seeds of each value type and compression (float_blosc, vec3d_blosc, vec_zip,
// wide_mask) hold per grid 19 single active voxels in leaves of their own, one inactive
// voxel off the background and seven active leaf-sized tiles, in 72 x 72 x 13 cells. An
// active tile of the upper internal level would span 128^3 cells, whose frame takes
// seconds to read under the sanitizers: the budget would go to the seeds alone, for
// code a leaf-sized tile reaches as well.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/FuzzInputFile.h"
#include "formats/openvdb/VdbCacheFile.h"
#include "formats/openvdb/VdbFileCheck.h"
#include "formats/openvdb/VdbFrame.h"

namespace {

constexpr size_t kMaxInput = 32768;
constexpr uint64_t kMaxCells = uint64_t{1} << 22;

/// A table that maps each grid of the file to a channel of its kind: scalar grids in
/// turn to the float channels, vector grids whole to velocity, integer grids to flags.
VDBChannelTable MapEveryGrid(const VDBChannelTable& listed)
{
    static const int32_t kScalarCodes[] = {CODE_SMOKE, CODE_TEMPERATURE, CODE_FIRE_FUEL, CODE_OXYGEN,
                                           CODE_HFENERGY, CODE_COLOR_R};
    VDBChannelTable table;
    size_t scalar = 0;
    bool vector = false, flags = false;
    for (VDBChannelDesc d : listed) {
        if (d.components == 3) {
            if (vector) continue;
            vector = true;
            d.component = 3;
            d.code = d.integerData ? CODE_COLOR : CODE_VELOCITIES;
        } else if (d.integerData) {
            if (flags) continue;
            flags = true;
            d.code = CODE_FLAGS;
        } else {
            if (scalar == std::size(kScalarCodes)) continue;
            d.code = kScalarCodes[scalar++];
        }
        table.push_back(std::move(d));
    }
    return table;
}

void ReadFrames(const std::string& path)
{
    VDBChannelTable mapped;
    {
        VDBCacheFile probe;
        if (!probe.OpenRead(path)) return;
        mapped = MapEveryGrid(probe.GetChannelTable());
    }
    for (bool own : {true, false}) {
        const VDBChannelTable table = own ? GetDefaultVDBChannelTable() : mapped;
        if (table.empty()) continue;
        VDBCacheFile file;
        file.Open(path, table, false);
        VDBFrameHeader headerOnly;
        if (file.ReadHeaderOnly(1.0f, headerOnly) != 0) continue;
        // The frame's memory bound is a share of the machine, far above what a fuzzing
        // run may take: larger frames are left to the tests of that bound.
        if (headerOnly.CellCount() > kMaxCells) continue;
        VDBFrameHeader h;
        (void)file.ReadHeader(h, ~ChannelMask{0}, 1.0f, own);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxInput) return 0;
    if (!CheckVdbBytesStructure(data, size)) return 0;
    const std::string& path = fuzz::WriteInputFile("fuzz_vdb_reader", ".vdb", data, size);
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
    ReadFrames(path);
    return 0;
}
