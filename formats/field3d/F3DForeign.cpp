#include "formats/field3d/F3DHdf5.h"
#include "formats/field3d/F3DReader.h"

int ReadForeignF3DFile(const char*, KVCFrame*, ChannelMask, ChannelMask*, const F3DChannelDesc*, uint64_t,
                       SimulationHost*)
{
    return f3d::kBadRequest;
}
