// The blocks of a native file held against the cells of its header, before anything is
// allocated for that grid.
//
// The header rules cannot pin every cell count: a fixed grid's cells against its size
// are free, so one flipped bit of N can claim a grid thousands of times the file's, and
// the simulation set allocates a dozen fields of it before a decoder finds the data
// short. Counting what each block stands for costs a read of the coded data and no
// storage of the grid's size, so a loader that is about to take the header's cells for
// many fields asks this first.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "cache/FrameBytes.h"
#include "cache/RunLengthCodec.h"

/// Reads a block from an open file by offset, without moving the stream's position, so
/// several blocks of one file can be read at the same time.
class PositionedRleInput final : public RleInput {
public:
    PositionedRleInput(int fd, uint64_t offset, uint64_t end) : fd_(fd), position_(offset), end_(end) {}
    size_t Read(void* data, size_t bytes) override;
    bool Skip(uint64_t bytes) override;

private:
    int fd_;
    uint64_t position_;
    uint64_t end_;
};

/// Where a block starts in its file and the kind of its codes; where it ends when known
/// (0: not told).
struct BlockAt {
    uint64_t offset;
    RleCodeKind kind;
    uint64_t end = 0;
};

/// Steps the stream over the block at its position (its header, and codes that lie
/// inside the file of `fileSize` bytes) and gives where the block starts; false, with
/// the stream's position unspecified, when there is no such block.
bool StepOverBlock(FILE* file, uint64_t fileSize, uint16_t version, RleCodeKind kind, uint64_t* offset);

/// Bytes of the header of a block of `kind` in a file of `version`.
size_t BlockHeadSize(uint16_t version, RleCodeKind kind);

/// The same over a file held in memory (`size` bytes at `data`, of which the block's
/// header at `position` was read): steps `position` over the block there and gives
/// where it starts.
bool StepOverBlock(const uint8_t* data, uint64_t size, uint16_t version, RleCodeKind kind, uint64_t& position,
                   uint64_t* offset);

/// Whether every block stands for exactly `count` values (CheckRLECount), several
/// blocks at once on large grids. Reads through the descriptor only.
bool EveryBlockHolds(int fd, uint64_t fileSize, uint16_t version, uint64_t count, const std::vector<BlockAt>& blocks);
/// The same over a frame held whole: each block (whose end must be told) is first read
/// into its place, by the thread that counts it.
bool EveryBlockHolds(const FrameBytes& file, uint16_t version, uint64_t count, const std::vector<BlockAt>& blocks);
