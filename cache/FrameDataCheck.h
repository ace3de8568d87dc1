// Whether a load of a cache file can fail for anything but memory, told before the
// memory of its grid is weighed.
//
// A header states the grid, and the header rules cannot pin every count: one flipped
// bit of a fixed grid's N claims a grid thousands of times the one the file's data
// fills. The loads count the coded data against the header before they allocate
// (BlockCount.h); a program that weighs the memory of the header's grid before it loads
// would tell the user the machine is too small for a file that is damaged. It asks this
// first: the same reading as the load's, without the load's allocations.
#pragma once

#include "core/IoFailure.h"
#include "platform/Export.h"

class SmokeDynamicsMem;

/// What a load of the cache frame or snapshot (".kvs") at `path` would fail on before
/// it takes memory for the grid, as the load itself names it: Missing, NotFrame,
/// DamagedHeader, DamagedData (a frame whose coded data cannot fill the grid its header
/// states, or a Field3D layer whose stored data does not fill its window), or
/// DamagedSnapshot; None when nothing but memory (or a cancel) could stop the load. A
/// frame is read as a load into the simulation set reads it. Sets object.ioFailure to
/// the value, so a host words it as it words a load's, and logs a refusal through the
/// object's host as the load would; nothing else of the object changes, and nothing of
/// the file's grid is allocated.
KVR_API IoFailure CheckFrameData(SmokeDynamicsMem& object, const wchar_t* path);

/// CheckFrameData's part for a snapshot (Snapshot.cpp): its header rules and every block
/// counted against the header's cells, as LoadSim holds them.
IoFailure CheckSnapshotData(SmokeDynamicsMem& object, const wchar_t* path);
