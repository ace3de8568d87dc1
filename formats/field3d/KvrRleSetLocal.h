// The set_local step of filter 641: HDF5 calls it when a dataset with the filter is
// created, and it records the chunk's decoded byte count as client value 2, so that any
// reader's decoder can refuse a chunk that would decode to another size. Built into the
// core library and into the plugin, like the codec.
#pragma once

#include <hdf5.h>

#include "platform/Export.h"

extern "C" {
/// H5Z_set_local_func_t of filter 641. Keeps client values 0 (type) and 1 as they are
/// (1 is added as 0 when missing) and sets value 2 to the chunk's byte count. When the
/// count cannot be known (a size-changing filter runs before ours) any value 2 is
/// dropped. Fails (negative) on a chunk above the decoder's 4 MiB bound or a
/// pipeline without type value.
KVR_API herr_t KvrRleSetLocal(hid_t dcpl, hid_t type, hid_t space);
}
