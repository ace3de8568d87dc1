// Grid minimizing: crops a loaded frame's grid to the box of cells that hold data, so
// that the frame is saved smaller.
//
// A cell holds data when a kept channel has it there: temperature, smoke or fire of
// magnitude 0.01 or more, or any colour component not 0. The grid shrinks per axis to
// that box grown by one cell, when that leaves at least 8 cells; the flags, every kept
// channel, both texture sets and HFenergy move into the smaller grid, and the origin
// follows the new grid offset so every world point keeps its value.
//
// The object's operation (MinimizeGrid) splits large grids between a few threads; the
// entry point below lets a caller choose the team and how its threads are started. The
// result never depends on the thread count.
#pragma once

#include "core/ChannelMask.h"
#include "platform/Export.h"
#include "platform/ThreadTeam.h"

class SmokeDynamicsMem;

/// MinimizeGrid(keep) on min(max(threads, 1), 48) threads of the object's team (fewer
/// when a thread cannot be started). Needs the work fields of BeginProcessing(3), and
/// makes them again when the grid has grown past what they were made for; when they or
/// a field to be moved are missing, the grid stays as it is and a warning is logged.
/// `startThread` is a test seam (empty: std::thread).
KVR_API void MinimizeGridOnThreads(SmokeDynamicsMem& object, ChannelMask keep, int threads,
                                   const ThreadStarter& startThread = {});
