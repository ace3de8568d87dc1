// The memory of the in-memory HDF5 file a Field3D frame is built in, kept by the thread
// from frame to frame.
//
// HDF5's core driver takes fresh memory for every file and zeroes each step it grows
// by; for a frame of a hundred megabytes the page faults of that memory cost more than
// the rest of the save. Through HDF5's file-image callbacks the driver grows the image
// in storage the calling thread keeps instead, which a series of frames faults in once
// (and again only when a frame outgrows it). A second image open on the same thread at
// the same time gets memory of its own from the heap, as without the callbacks.
#pragma once

#include <cstddef>

#include <hdf5.h>

#include "platform/Export.h"

namespace f3d {

/// Sets the core-driver file-access list `fapl` to grow its image in the calling
/// thread's kept storage; false when HDF5 refuses (the list then keeps HDF5's own
/// memory, and saves work as before).
KVR_API bool KeepImageMemory(hid_t fapl);

/// Bytes of storage the calling thread keeps for its next image (0 when none).
KVR_API size_t KeptImageBytes();

}  // namespace f3d
