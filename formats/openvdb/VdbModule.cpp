// What this library hands the cache dispatch when it opens it on the first OpenVDB frame.
#include "cache/FormatDispatch.h"
#include "formats/openvdb/VdbCacheFile.h"
#include "platform/Export.h"

namespace {

bool IsOwnVdbFile(const char* path) { return IsKavoraCacheVDB(path); }

}  // namespace

extern "C" KVR_API const ForeignFormatEntry* KvrVdbFormatEntry()
{
    static const ForeignFormatEntry entry{sizeof(ForeignFormatEntry), SaveVdbFrame, LoadVdbFrame, ReadVdbHeader,
                                          IsOwnVdbFile, nullptr};
    return &entry;
}
