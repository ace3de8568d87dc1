// The hand-over to the Field3D and OpenVDB caches by file format; the per-format
// functions live in formats/field3d and formats/openvdb.
#include "cache/FormatDispatch.h"

#include "core/SmokeDynamicsMem.h"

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

