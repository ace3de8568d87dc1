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

bool StepOverBlock(FILE* file, uint64_t fileSize, uint16_t version, RleCodeKind kind, uint64_t* offset)
{
    const long at = std::ftell(file);
    // Byte blocks (old flags) always count in u32; the others by the version.
    const bool wide = kind != RleCodeKind::Bytes && version >= kRleWideCountVersion;
    uint8_t head[24];
    const size_t headSize = wide ? 24 : 20;
    if (at < 0 || std::fread(head, 1, headSize, file) != headSize || kvc_detail::GetU32(head) != RleBlockMarker[0])
        return false;
    uint64_t codes = kvc_detail::GetU32(head + 16);
    if (wide) codes |= static_cast<uint64_t>(kvc_detail::GetU32(head + 20)) << 32;
    const uint64_t codeSize = kind == RleCodeKind::Float ? 4 : kind == RleCodeKind::Bytes ? 1 : 2;
    const uint64_t start = static_cast<uint64_t>(at) + headSize;
    if (start > fileSize || codes > (fileSize - start) / codeSize ||
        std::fseek(file, static_cast<long>(start + codes * codeSize), SEEK_SET) != 0)
        return false;  // a block that runs past the end of the file
    *offset = static_cast<uint64_t>(at);
    return true;
}

bool EveryBlockHolds(int fd, uint64_t fileSize, uint16_t version, uint64_t count, const std::vector<BlockAt>& blocks)
{
    std::atomic<size_t> next{0};
    std::atomic<bool> allHold{true};
    auto work = [&] {
        for (size_t j = next++; j < blocks.size() && allHold.load(std::memory_order_relaxed); j = next++) {
            PositionedRleInput in(fd, blocks[j].offset, fileSize);
            if (CheckRLECount(in, blocks[j].kind, count, version) != 1) allHold = false;
        }
    };
    size_t helpers = 0;
    if (count >= kParallelCountCells) helpers = cache_detail::HelpersFor(blocks.size(), kMaxCountHelpers);
    cache_detail::RunWithHelpers(helpers, work);
    return allHold;
}
