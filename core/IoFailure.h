// Why the object's last load or save of a file failed, as a value its hosts read after
// the call: the object's own messages stay as they are, and a host names the cause in
// its words without reading them back out of the log.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Export.h"

enum class IoFailure : int32_t {
    None = 0,         ///< the last load or save succeeded (or none was made)
    Missing,          ///< the file could not be opened: the path says why
    NotFrame,         ///< not a cache frame (a foreign file without the object's grids, another ending)
    DamagedHeader,    ///< the header breaks the writers' rules
    DamagedData,      ///< the frame's coded data does not hold what its header says
    DamagedSnapshot,  ///< a snapshot whose header or data is short or inconsistent
    NoMemory,         ///< storage for the file's grid could not be allocated
    Cancelled,        ///< the host cancelled the load or save
    NoSpace,          ///< the disk has less room than the save reckoned it needs (ioNeededBytes)
    WriteFailed,      ///< the file could not be written: the path says why
};

/// The cause in a user's words: "damaged cache data", "damaged snapshot", "not a cache
/// frame", "not enough memory for the frame's grid", ...; empty for None and for the
/// failures whose cause the path gives (Missing, WriteFailed).
KVR_API const char* IoFailureText(IoFailure failure);
