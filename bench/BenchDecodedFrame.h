// How big a cache frame is once decoded: the yardstick of the converter's memory figures.
#pragma once

#include <string>

#include "core/BaseVoxelFlow.h"
#include "core/Factories.h"
#include "core/FieldIds.h"
#include "core/SmokeDynamicsMem.h"
#include "platform/WideString.h"

namespace bench {

/// Bytes of the fields a load of the native frame at `path` fills (every channel wanted,
/// into the output fields, as the converter loads); 0 when it cannot be loaded.
inline double DecodedFrameBytes(const std::string& path)
{
    BaseVoxelFlow* object = CreateSmokeDynamicsMem();
    auto* o = static_cast<SmokeDynamicsMem*>(object);
    vfFrameIOInfo info;
    const std::wstring wide = WidenBytes(path);
    double bytes = 0;
    if (object->LoadOutput(wide.c_str(), &info, 0xFFFFF, 0xFFFFF, 0) == 1)
        for (int id = 0; id < kFieldCount; ++id)
            if (o->fieldData[id] != nullptr)
                bytes += static_cast<double>(o->cellCount) * FieldElementSize(static_cast<FieldId>(id));
    DeleteSmokeDynamicsMem(object);
    return bytes;
}

}  // namespace bench
