// The hand-over to the Field3D and OpenVDB caches by file format, through the entry of
// each format's library (cache/FormatModules.cpp).
#include "cache/FormatDispatch.h"

#include "core/SimulationHost.h"
#include "core/SmokeDynamicsMem.h"

namespace {

// What each operation answers when it cannot reach its format at all: the same as for a
// file that cannot be opened.
constexpr int64_t kSaveFailed = 0;
constexpr int kLoadNotOpened = 4;
constexpr int kHeaderNotRead = 0;

/// The entry of a foreign format, or null after telling the object's host why.
const ForeignFormatEntry* EntryFor(CacheFormat format, SmokeDynamicsMem& object)
{
    const ForeignFormatEntry* entry = ForeignFormatOf(format);
    if (!entry && object.host) object.host->Log(ForeignFormatProblem(format).c_str(), 0);
    return entry;
}

}  // namespace

int64_t SaveForeignFrame(CacheFormat format, SmokeDynamicsMem& object, const wchar_t* path, ChannelMask mask,
                         vfFrameIOInfo* info, int source)
{
    const ForeignFormatEntry* entry = EntryFor(format, object);
    return entry ? entry->save(object, path, mask, info, source) : kSaveFailed;
}

int LoadForeignFrame(CacheFormat format, SmokeDynamicsMem& object, const wchar_t* path, vfFrameIOInfo* info,
                     int emptySelector, ChannelMask wanted, int intoSimulation)
{
    const ForeignFormatEntry* entry = EntryFor(format, object);
    if (entry) return entry->load(object, path, info, emptySelector, wanted, intoSimulation);
    // The file cannot be opened as its format; ForeignFormatProblem says why.
    object.ioFailure = IoFailure::Missing;
    return kLoadNotOpened;
}

int ReadForeignHeader(CacheFormat format, SmokeDynamicsMem& object, const wchar_t* path, vfCacheHeader& header)
{
    const ForeignFormatEntry* entry = EntryFor(format, object);
    if (entry) return entry->readHeader(object, path, header);
    object.ioFailure = IoFailure::Missing;  // as the frame load says it
    return kHeaderNotRead;
}

IoFailure CheckForeignFrameData(CacheFormat format, SmokeDynamicsMem& object, const wchar_t* path)
{
    const ForeignFormatEntry* entry = EntryFor(format, object);
    if (!entry) {
        object.ioFailure = IoFailure::Missing;
    } else if (entry->checkData) {
        object.ioFailure = entry->checkData(object, path);
    } else {
        vfCacheHeader header;
        header.voxelSize = object.voxelSize;
        if (entry->readHeader(object, path, header) == 1) object.ioFailure = IoFailure::None;
    }
    return object.ioFailure;
}

bool IsOwnForeignFile(CacheFormat format, const std::string& path)
{
    const ForeignFormatEntry* entry = format == CacheFormat::Native ? nullptr : ForeignFormatOf(format);
    return entry && entry->isOwnFile(path.c_str());
}
