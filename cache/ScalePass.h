// The scale pass of a frame save: the largest finite magnitude of several arrays in one
// pass (internal to the cache code).
//
// A save needs one maximum per quantised array before it can encode any of them. All
// arrays are scanned together, split between a few threads by cell ranges; maxima are
// exact, so the result does not depend on the split. Infinities and NaN take no part.
#pragma once

#include <cstdint>
#include <vector>

struct ScaleScan {
    float* values = nullptr;     ///< null: the result is 0
    bool clampNegative = false;  ///< negative values become 0 in the array (smoke)
    float largest = 0.0f;        ///< out: largest finite |v| (after the clamp)
};

/// Fills `largest` of every scan over `count` values each.
void ScanLargest(std::vector<ScaleScan>& scans, uint64_t count);
