// The code buffer the run-length encoders and decoders stream through (internal).
//
// A block moves between the caller's array and the stream one buffer of codes at a time.
// The buffer is lent by the caller (the cache writers lend a per-voxel field, so a save
// allocates nothing per voxel) or allocated here; an allocation that fails is retried at
// half the size while that stays above a floor, so a save or load goes on with a smaller
// buffer when memory is short.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace rle_detail {

/// Codes per buffer. The bytes of a block do not depend on it; it only sets how much is
/// moved per read or write. Small enough to stay in the core's cache while a chunk is
/// expanded or compacted, large enough that per-chunk costs vanish.
inline constexpr size_t kChunkCodes = size_t{1} << 16;

/// A lent buffer shorter than this is passed over for an own one.
inline constexpr size_t kMinLentCodes = 16;

/// Allocation floors: halving stops once the size would not stay above these.
inline constexpr size_t kFloatFloor = 20000;
inline constexpr size_t kShortFloor = 50000;

template <class Code>
struct CodeBuffer {
    Code* data = nullptr;
    size_t capacity = 0;
    std::unique_ptr<Code[]> owned;

    /// Uses `lentCapacity` codes at `lent` when given and large enough, else allocates
    /// `want` codes, halving on failure while the size stays above `floor`.
    bool Acquire(Code* lent, uint64_t lentCapacity, size_t want, size_t floor)
    {
        if (lent != nullptr && lentCapacity >= kMinLentCodes) {
            data = lent;
            capacity = static_cast<size_t>(std::min<uint64_t>(lentCapacity, kChunkCodes));
            return true;
        }
        for (size_t n = std::max(want, kMinLentCodes);; n /= 2) {
            owned.reset(new (std::nothrow) Code[n]);
            if (owned) {
                data = owned.get();
                capacity = n;
                return true;
            }
            if (n / 2 <= floor) return false;
        }
    }
};

} // namespace rle_detail
