// Reading Field3D files: layer headers, whole datasets, the mapping, the own layout and
// (F3DForeign.cpp) foreign files. Every function answers with a status of F3DHdf5.h.
#pragma once

#include <hdf5.h>

#include <cstdint>

#include "core/ChannelMask.h"
#include "formats/field3d/F3DLayerList.h"
#include "formats/field3d/KVCFrame.h"
#include "platform/Export.h"
#include "platform/MachineMemory.h"

class SimulationHost;

/// The block description of a SparseField layer.
struct F3DSparseBlocks {
    int32_t bitsPerComponent = 0;  ///< 16, 32 or 64
    int32_t blockOrder = 0;        ///< 1 to 7
    int32_t blockSize = 0;         ///< 2^blockOrder
    int32_t blockRes[3] = {};      ///< blocks per Field3D axis x, y, z
    int32_t blockCount = 0;
    int32_t occupiedCount = 0;
};

/// What a layer group's attributes say.
struct F3DLayerHeader {
    int32_t N[3] = {};        ///< cells per frame axis (frame x is Field3D z)
    int32_t N0[3] = {};       ///< offset of the window in the extents, frame order
    int32_t extents[3] = {};  ///< cells of the extents, frame order
    int32_t components = 0;
    int32_t layerClass = 0;
    F3DSparseBlocks sparse;
};

/// Cells of a window, in 64 bits.
inline uint64_t CellsOf(const int32_t (&n)[3])
{
    return uint64_t(uint32_t(n[0])) * uint64_t(uint32_t(n[1])) * uint64_t(uint32_t(n[2]));
}

/// Largest cell count a read accepts: half the machine's memory in cells of 2 bytes.
KVR_API uint64_t MaxF3DCells();

/// Reads and checks a layer header: kOk, kInvalidObject, kUnsupported,
/// kAttributeMissing or kBadWindow. version > 2 measures N0 from the extents' minimum.
KVR_API int ReadF3DLayerHeader(hid_t layer, int version, F3DLayerHeader& out);

/// The memory a frame's read holds at once, all channels together: every buffer is
/// taken from the frame's share of the machine's memory before it is allocated.
struct F3DFrameBudget {
    uint64_t left = FrameMemoryBudgetBytes();
    /// Takes bytes from what is left; false (nothing taken) when they do not fit.
    bool Take(uint64_t bytes)
    {
        if (bytes > left) return false;
        left -= bytes;
        return true;
    }
    void Give(uint64_t bytes) { left += bytes; }
};

/// Opens and checks a whole one-dimensional dataset of exactly `values` elements without
/// reading it: kOk, or the status ReadF3DDataset would give before reading.
int CheckF3DDataset(hid_t loc, const char* name, uint64_t values);

/// Reads a whole one-dimensional dataset of exactly `values` elements in memType into
/// `into`. kOk, kInvalidObject (no such dataset), kBadWindow (another size or shape),
/// kReadFailure.
int ReadF3DDataset(hid_t loc, const char* name, hid_t memType, uint64_t values, void* into);

/// The partition's "mapping" matrix (identity when absent or not a matrix mapping).
void ReadF3DMapping(hid_t partition, double (&matrix)[16]);

/// The attribute of "field3d_global_metadata" in which the own writer states the layers
/// it wrote: their names, separated by spaces ("Flags" left out: a file saved again
/// without it still loads).
inline constexpr char kF3DLayersKey[] = "KVRF3DLayers";

/// Whether the file says it is of the own layout: its "field3d_global_metadata" group
/// holds the attributes the own writer always puts there ("Version", "Step" and
/// "NSimCount"), which another program's metadata does not hold together, or the
/// statement of its layers (kF3DLayersKey). In such a file every layer named after an
/// own one is ours, so one that cannot be read is damage, not an absent channel, and a
/// layer of any other name is damage, not a sign of a foreign file.
bool StatesOwnF3DLayout(hid_t file);

/// Whether every layer the file states (kF3DLayersKey) is there as written: a group of
/// the partition holding its data set. kOk when it is, and for a file without the
/// statement (an older writer's); kReadFailure when a stated layer is gone, or the
/// statement cannot be read or names no own layer: a layer group removed would
/// otherwise read as a channel never written.
int StatedF3DLayersHeld(hid_t file);

/// Reads an own-layout file into frame: the wanted layers ("Flags" too when wanted is
/// not 0; zero-filled when absent) and the presence bits of the layers that exist.
/// kOk or a status: a layer or data set that the partition's or the layer's links list
/// but a lookup by its name cannot find fails the read (kReadFailure), wanted or not; so
/// does, in a file that states the own layout (StatesOwnF3DLayout), a layer of an own
/// name that is there but is no group HDF5 can open, or holds no data set.
KVR_API int ReadOwnF3DFile(const char* path, KVCFrame* frame, ChannelMask wanted, ChannelMask* presence,
                   SimulationHost* host);

/// Reads a foreign file through an import list (all codes -1: geometry only).
KVR_API int ReadForeignF3DFile(const char* path, KVCFrame* frame, ChannelMask wanted, ChannelMask* presence,
                       const F3DChannelDesc* list, uint64_t count, SimulationHost* host);
