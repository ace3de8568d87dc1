// The hand-over to the Field3D and OpenVDB caches. The per-format functions below are
// placeholders until their format is built: delete a line when its definition lands in
// formats/.
#include "cache/FormatDispatch.h"

#include "core/SmokeDynamicsMem.h"
#include "core/VfError.h"

int64_t SaveForeignFrame(CacheFormat format, SmokeDynamicsMem& object, const wchar_t* path, ChannelMask mask,
                         vfFrameIOInfo* info, int source)
{
    return format == CacheFormat::Field3D ? SaveField3DFrame(object, path, mask, info, source)
                                          : SaveVdbFrame(object, path, mask, info, source);
}

int LoadForeignFrame(CacheFormat format, SmokeDynamicsMem& object, const wchar_t* path, vfFrameIOInfo* info,
                     int emptySelector, ChannelMask wanted, int intoSimulation)
{
    return format == CacheFormat::Field3D
               ? LoadField3DFrame(object, path, info, emptySelector, wanted, intoSimulation)
               : LoadVdbFrame(object, path, info, emptySelector, wanted, intoSimulation);
}

int ReadForeignHeader(CacheFormat format, SmokeDynamicsMem& object, const wchar_t* path, vfCacheHeader& header)
{
    return format == CacheFormat::Field3D ? ReadField3DHeader(object, path, header)
                                          : ReadVdbHeader(object, path, header);
}

// ---- Not built yet ------------------------------------------------------------------
int64_t SaveVdbFrame(SmokeDynamicsMem&, const wchar_t*, ChannelMask, vfFrameIOInfo*, int) { ThrowNotAvailable(L"OpenVDB cache save"); }
int LoadVdbFrame(SmokeDynamicsMem&, const wchar_t*, vfFrameIOInfo*, int, ChannelMask, int) { ThrowNotAvailable(L"OpenVDB cache load"); }
int ReadVdbHeader(SmokeDynamicsMem&, const wchar_t*, vfCacheHeader&) { ThrowNotAvailable(L"OpenVDB cache header"); }
