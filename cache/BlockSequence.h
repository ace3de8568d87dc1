// The bytes of a frame file in order: plain fields and run-length blocks (internal to the
// cache code).
//
// A writer lists what the file holds, then writes it in one go. Blocks of a large grid
// are encoded ahead into memory by the process's helper threads while the saving thread
// writes them in their order (cache/InOrderStream.h), so the file is byte for byte what
// encoding them one after another straight into the file gives. The saving thread
// encodes straight into the file every block no helper has started when its turn
// comes, every block whose memory cannot be had, and every block of a grid too large to
// hold a few encodings in memory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "platform/Export.h"

class KVR_API BlockSequence {
public:
    /// `roomCells`: the largest grid the caller expects to save (a conversion knows its
    /// range's largest frame); the encoders' memory, kept from save to save, is sized for
    /// it once instead of growing, with fresh pages, at every larger frame.
    explicit BlockSequence(uint64_t count, uint64_t roomCells = 0) : count_(count), roomCells_(std::max(count, roomCells)) {}

    void Bytes(const void* data, size_t size);
    void F32(float v);
    void I32(int32_t v);
    /// Signed 16-bit block of values quantised by scale.
    void Signed(const float* values, float scale) { Block({Kind::Signed, values, nullptr, scale, {}}); }
    /// Unsigned 16-bit block of values quantised by scale.
    void Unsigned(const float* values, float scale) { Block({Kind::Unsigned, values, nullptr, scale, {}}); }
    /// Raw 16-bit block; null values write a block of zeros.
    void Raw(const uint16_t* values) { Block({Kind::Raw, nullptr, values, 0.0f, {}}); }

    /// Marks the current end; WriteTo reports whether everything up to a mark was written.
    size_t Mark() const { return pieces_.size(); }

    /// Writes everything in order, stopping at the first failure. `work` (may be null)
    /// is lent to encoders that write straight into the file. Returns the number of
    /// pieces written whole; all were written when it equals Mark() at the end.
    size_t WriteTo(FILE* file, int16_t* work) const;

    /// Fixes the number of helper threads encoding ahead, whatever the grid's size and
    /// the machine's load (0: every block is encoded straight into the file); a
    /// negative count restores the choice by size and load. The bytes written are the
    /// same for every count.
    void SetHelpers(int helpers) { helpers_ = helpers; }

private:
    enum class Kind { Bytes, Signed, Unsigned, Raw };
    struct Piece {
        Kind kind;
        const float* values;
        const uint16_t* raw;
        float scale;
        std::vector<uint8_t> bytes;
    };
    void Block(Piece piece);
    bool Encode(const Piece& p, FILE* file, int16_t* work) const;

    uint64_t count_;
    uint64_t roomCells_;
    int helpers_ = -1;
    std::vector<Piece> pieces_;
};
