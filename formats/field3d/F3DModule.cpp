// What this library hands the cache dispatch when it opens it on the first Field3D frame.
#include "cache/FormatDispatch.h"
#include "formats/field3d/F3DHdf5.h"
#include "formats/field3d/F3DLayerList.h"
#include "platform/Export.h"

extern "C" KVR_API const ForeignFormatEntry* KvrF3DFormatEntry()
{
    // The dispatch asks for the entry before this library reads a frame; in the programs
    // nothing else has called HDF5 by then.
    f3d::SkipHdf5TeardownAtExit();
    static const ForeignFormatEntry entry{sizeof(ForeignFormatEntry), SaveField3DFrame, LoadField3DFrame,
                                          ReadField3DHeader, IsKavoraCacheF3D, CheckField3DFrameData};
    return &entry;
}
