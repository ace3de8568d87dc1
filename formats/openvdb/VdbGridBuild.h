// Dense channel arrays to sparse grids and back, for the cache writer and reader (and
// the benchmarks that weigh them against the library's own dense tools).
//
// The block is the object's N grid placed in the file's index space: cell (x, y, z) is
// the index (n0x + x, n0z + z, n0yStored + N.y - 1 - y). Builders and decoders work a
// leaf (8^3 voxels) at a time on the library's worker threads; every leaf is filled by
// one thread, so the result does not depend on the thread count.
#pragma once

#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <cstdint>
#include <optional>

#include <openvdb/openvdb.h>

#include "formats/openvdb/VdbFrame.h"
#include "platform/Export.h"

/// Under ThreadSanitizer the grid loops (leaf builders, decoders, prunes) run on the
/// calling thread. TBB's scheduler is not instrumented, so the checker
/// cannot see the ordering it gives its workers, and silencing what it then reports
/// would silence races of ours as well. Every leaf is one task's either way, so the
/// grids and the bytes written are the same.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kVdbSerialLoops = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kVdbSerialLoops = true;
#else
inline constexpr bool kVdbSerialLoops = false;
#endif
#else
inline constexpr bool kVdbSerialLoops = false;
#endif

/// tbb::parallel_for, or the whole range on the calling thread under kVdbSerialLoops.
template <typename Range, typename Body>
void VdbParallelFor(const Range& range, const Body& body)
{
    if constexpr (kVdbSerialLoops)
        body(range);
    else
        tbb::parallel_for(range, body);
}

/// Under kVdbSerialLoops, holds TBB to the calling thread for as long as it
/// lives, so that the library's own parallel work inside a save or a load (the grid
/// statistics it writes, its tree reductions) runs there too. Otherwise nothing.
class VdbSerialScope {
public:
    VdbSerialScope()
    {
        if constexpr (kVdbSerialLoops) limit_.emplace(tbb::global_control::max_allowed_parallelism, 1);
    }

private:
    std::optional<tbb::global_control> limit_;
};

struct VdbBlock {
    int64_t N[3] = {};
    int64_t n0x = 0;        ///< index x of cell x = 0
    int64_t n0z = 0;        ///< index y of cell z = 0
    int64_t n0yStored = 0;  ///< index z of cell y = N.y - 1

    static VdbBlock Of(const VDBFrameHeader& h)
    {
        VdbBlock b;
        for (int a = 0; a < 3; ++a) b.N[a] = h.N[a];
        b.n0x = h.N0[0];
        b.n0z = h.N0[2];
        b.n0yStored = h.N0[1];
        return b;
    }
    uint64_t Cells() const { return static_cast<uint64_t>(N[0] * N[1] * N[2]); }
};

/// Float channel: a voxel is active with its value (clamped to the half range, as it
/// is saved as half) where |value| >= 1e-4, on the inner block only (the outermost
/// cell layer is never written). Pruned with tolerance 1e-4.
KVR_API openvdb::FloatGrid::Ptr BuildFloatGrid(const float* values, const VdbBlock& block);
/// Colour channel: the 16-bit value times 1.525902e-5 with the same rule.
KVR_API openvdb::FloatGrid::Ptr BuildColorGrid(const uint16_t* values, const VdbBlock& block);
/// Flags: every cell whose flags word is 0 is active with value 0, on the whole block;
/// the two block corners are switched on so the grids always span the block.
KVR_API openvdb::Int32Grid::Ptr BuildFlagsGrid(const uint16_t* flags, const VdbBlock& block);

/// Writes every active value of a Float grid (voxels and tiles) that falls inside the
/// block into `out` (N cells, already filled with what inactive cells should hold).
KVR_API void DecodeFloatGridInto(const openvdb::FloatGrid& grid, const VdbBlock& block, float* out);
