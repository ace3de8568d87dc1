// Blocks of a native file held against its header's cells (see BlockCount.h).
#include "cache/BlockCount.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <unistd.h>

#include "cache/NativeFrameLayout.h"
#include "cache/ParallelChunks.h"

namespace {

/// Below this many cells a file's blocks are counted one after another.
constexpr uint64_t kParallelCountCells = uint64_t{1} << 18;
/// More counters than this do not help: the blocks are bound by the reads.
constexpr size_t kMaxCountHelpers = 7;

}  // namespace

size_t PositionedRleInput::Read(void* data, size_t bytes)
{
    size_t done = 0;
    auto* p = static_cast<uint8_t*>(data);
    while (done < bytes && position_ < end_) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(bytes - done, end_ - position_));
        const ssize_t n = pread(fd_, p + done, want, static_cast<off_t>(position_));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
        position_ += static_cast<uint64_t>(n);
    }
    return done;
}

bool PositionedRleInput::Skip(uint64_t bytes)
{
    if (bytes > end_ - position_) return false;
    position_ += bytes;
    return true;
}

namespace {

/// Bytes of a block's header and of each of its codes.
void BlockSizes(uint16_t version, RleCodeKind kind, size_t& headSize, uint64_t& codeSize)
{
    // Byte blocks (old flags) always count in u32; the others by the version.
    const bool wide = kind != RleCodeKind::Bytes && version >= kRleWideCountVersion;
    headSize = wide ? 24 : 20;
    codeSize = kind == RleCodeKind::Float ? 4 : kind == RleCodeKind::Bytes ? 1 : 2;
}

/// Where the block whose header `head` lies at `at` ends; false when its marker is wrong
/// or its codes run past the end of the file of `fileSize` bytes.
bool BlockEnd(const uint8_t* head, size_t headSize, uint64_t codeSize, uint64_t at, uint64_t fileSize,
              uint64_t& end)
{
    if (kvc_detail::GetU32(head) != RleBlockMarker[0]) return false;
    uint64_t codes = kvc_detail::GetU32(head + 16);
    if (headSize == 24) codes |= static_cast<uint64_t>(kvc_detail::GetU32(head + 20)) << 32;
    const uint64_t start = at + headSize;
    if (start > fileSize || codes > (fileSize - start) / codeSize) return false;
    end = start + codes * codeSize;
    return true;
}

/// Counts the blocks, each from the input `open(block)` gives, several at once on
/// large grids.
template <class Open>
bool EveryBlockHoldsOf(uint16_t version, uint64_t count, const std::vector<BlockAt>& blocks, Open open)
{
    std::atomic<size_t> next{0};
    std::atomic<bool> allHold{true};
    auto work = [&] {
        for (size_t j = next++; j < blocks.size() && allHold.load(std::memory_order_relaxed); j = next++) {
            auto in = open(blocks[j]);
            if (CheckRLECount(in, blocks[j].kind, count, version) != 1) allHold = false;
        }
    };
    size_t helpers = 0;
    if (count >= kParallelCountCells) helpers = cache_detail::HelpersFor(blocks.size(), kMaxCountHelpers);
    cache_detail::RunWithHelpers(helpers, work);
    return allHold;
}

}  // namespace

bool StepOverBlock(FILE* file, uint64_t fileSize, uint16_t version, RleCodeKind kind, uint64_t* offset)
{
    const long at = std::ftell(file);
    size_t headSize = 0;
    uint64_t codeSize = 0;
    BlockSizes(version, kind, headSize, codeSize);
    uint8_t head[24];
    uint64_t end = 0;
    if (at < 0 || std::fread(head, 1, headSize, file) != headSize ||
        !BlockEnd(head, headSize, codeSize, static_cast<uint64_t>(at), fileSize, end) ||
        std::fseek(file, static_cast<long>(end), SEEK_SET) != 0)
        return false;
    *offset = static_cast<uint64_t>(at);
    return true;
}

size_t BlockHeadSize(uint16_t version, RleCodeKind kind)
{
    size_t headSize = 0;
    uint64_t codeSize = 0;
    BlockSizes(version, kind, headSize, codeSize);
    return headSize;
}

bool StepOverBlock(const uint8_t* data, uint64_t size, uint16_t version, RleCodeKind kind, uint64_t& position,
                   uint64_t* offset)
{
    size_t headSize = 0;
    uint64_t codeSize = 0;
    BlockSizes(version, kind, headSize, codeSize);
    const uint64_t at = position;
    uint64_t end = 0;
    if (at > size || size - at < headSize || !BlockEnd(data + at, headSize, codeSize, at, size, end)) return false;
    position = end;
    *offset = at;
    return true;
}

bool EveryBlockHolds(int fd, uint64_t fileSize, uint16_t version, uint64_t count, const std::vector<BlockAt>& blocks)
{
    return EveryBlockHoldsOf(version, count, blocks,
                             [&](const BlockAt& b) { return PositionedRleInput(fd, b.offset, fileSize); });
}

bool EveryBlockHolds(const FrameBytes& file, uint16_t version, uint64_t count, const std::vector<BlockAt>& blocks)
{
    return EveryBlockHoldsOf(version, count, blocks, [&](const BlockAt& b) {
        // Offsets and ends come from StepOverBlock, inside the file. A block that cannot
        // be read is given as no bytes, which no count holds.
        const uint64_t size = file.Size();
        const uint64_t at = std::min(b.offset, size);
        const uint64_t end = std::clamp(b.end, at, size);
        const bool read = file.ReadRange(at, end - at);
        return MemoryRleInput(file.Data() + at, read ? static_cast<size_t>(end - at) : 0);
    });
}
