// The bounds of what shapes a kvrsim run, in one table read by the command line and
// by the run record: a record edited by hand is held to what the command line takes,
// so nothing it says reaches the object unchecked (a factor of 1e30 would overflow the
// fine grid's cell counts).
#pragma once

#include <cmath>
#include <string>

namespace simscene {

inline constexpr int kMinCells = 8;
inline constexpr int kMaxCells = 4096;
inline constexpr float kMinFactor = 1.0f;  // below 1 the finer grid would be coarser
inline constexpr float kMaxFactor = 64.0f;
inline constexpr int kMinThreads = 1;
inline constexpr int kMaxThreads = 48;
inline constexpr int kFirstFrame = 0;
inline constexpr int kLastFrame = 9999999;

inline bool CellsInBounds(int cells) { return cells >= kMinCells && cells <= kMaxCells; }
inline bool VoxelInBounds(float voxel) { return std::isfinite(voxel) && voxel > 0.0f; }
inline bool FactorInBounds(float factor) { return factor >= kMinFactor && factor <= kMaxFactor; }
inline bool ThreadsInBounds(int threads) { return threads >= kMinThreads && threads <= kMaxThreads; }
inline bool FrameInBounds(int frame) { return frame >= kFirstFrame && frame <= kLastFrame; }

/// The words that say each bound, as the command line's refusals and the record's
/// damaged-line causes give them.
inline const char* kCellsBound = "three cell counts from 8 to 4096";
inline const char* kVoxelBound = "a size above 0";
inline const char* kFactorBound = "a number from 1 to 64";
inline const char* kThreadsBound = "a count from 1 to 48";
inline const char* kFrameBound = "a frame number from 0 to 9999999";

}  // namespace simscene
