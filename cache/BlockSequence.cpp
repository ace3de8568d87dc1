// Writing a frame's fields and blocks in order, encoding blocks of large grids ahead on
// helper threads.
#include "cache/BlockSequence.h"

#include <algorithm>
#include <new>

#include "cache/InOrderStream.h"
#include "cache/NativeFrameLayout.h"
#include "cache/ParallelChunks.h"
#include "cache/RunLengthCodec.h"
#include "platform/Processors.h"

namespace {

/// Grids below this many cells encode block after block: threads would cost more.
constexpr uint64_t kParallelCells = uint64_t{1} << 18;
/// Encoded blocks held in memory at once stay below this many bytes together.
constexpr uint64_t kInFlightBytes = uint64_t{512} << 20;
constexpr int kMaxEncoders = 8;
/// ... and below this many 16-bit codes per cell of the grid, but never below the floor.
constexpr uint64_t kFrameShareCodes = 3;
constexpr uint64_t kFrameShareFloor = uint64_t{16} << 20;

/// A raw block of `count` zeros, code for code what the encoder makes of them, for a
/// frame without a flags field (the format always carries the flags): zero-run pairs
/// of the longest run, then the rest as a pair, or as a single zero code.
bool EncodeZeros(RleOutput& out, uint64_t count)
{
    std::vector<uint16_t> codes;
    for (uint64_t left = count; left > 0;) {
        const uint64_t run = std::min<uint64_t>(left, kRleMaxRun);
        if (run == 1) {
            codes.push_back(0);
        } else {
            codes.push_back(kRleUShortMarker);
            codes.push_back(static_cast<uint16_t>(run));
        }
        left -= run;
    }
    uint8_t head[24];
    for (int w = 0; w < 4; ++w) kvc_detail::PutU32(head + 4 * w, RleBlockMarker[w]);
    const uint64_t n = codes.size();
    kvc_detail::PutU32(head + 16, static_cast<uint32_t>(n));
    kvc_detail::PutU32(head + 20, static_cast<uint32_t>(n >> 32));
    std::vector<uint8_t> body(codes.size() * 2);
    for (size_t k = 0; k < codes.size(); ++k) kvc_detail::PutU16(body.data() + 2 * k, codes[k]);
    return out.Write(head, sizeof head) && out.Write(body.data(), body.size()) && out.Flush();
}

}  // namespace

void BlockSequence::Bytes(const void* data, size_t size)
{
    if (pieces_.empty() || pieces_.back().kind != Kind::Bytes)
        pieces_.push_back({Kind::Bytes, nullptr, nullptr, 0.0f, {}});
    const auto* p = static_cast<const uint8_t*>(data);
    pieces_.back().bytes.insert(pieces_.back().bytes.end(), p, p + size);
}

void BlockSequence::F32(float v)
{
    uint8_t b[4];
    kvc_detail::PutF32(b, v);
    Bytes(b, sizeof b);
}

void BlockSequence::I32(int32_t v)
{
    uint8_t b[4];
    kvc_detail::PutI32(b, v);
    Bytes(b, sizeof b);
}

void BlockSequence::Block(Piece piece) { pieces_.push_back(std::move(piece)); }

bool BlockSequence::Encode(const Piece& p, FILE* file, int16_t* work) const
{
    FileRleOutput out(file);
    switch (p.kind) {
    case Kind::Signed:
        return EncodeShortRLE(file, work, p.values, count_, p.scale) == 1;
    case Kind::Unsigned:
        return EncodeUShortRLE(file, reinterpret_cast<uint16_t*>(work), p.values, count_, p.scale) == 1;
    case Kind::Raw:
        if (p.raw) return EncodeRawShortRLE(file, work, p.raw, count_) == 1;
        return EncodeZeros(out, count_);
    case Kind::Bytes:
        return std::fwrite(p.bytes.data(), 1, p.bytes.size(), file) == p.bytes.size();
    }
    return false;
}

size_t BlockSequence::WriteTo(FILE* file, int16_t* work) const
{
    std::vector<size_t> blocks;  // indices of the pieces that are run-length blocks
    for (size_t i = 0; i < pieces_.size(); ++i)
        if (pieces_[i].kind != Kind::Bytes) blocks.push_back(i);

    // Slots: how many encodings may be held in memory at once.
    size_t slots = 0;
    if (count_ >= kParallelCells) {
        // Counted for the largest grid of the caller's saves, so every save of a series
        // uses the same slots (kept, with the pages they touched, from save to save).
        const uint64_t worst = 2 * roomCells_ + 64;  // a block never holds more codes than values
        // The encodings held at once also stay within a few 16-bit arrays of the grid,
        // a small part of the frame the object holds, so a save adds little to the
        // peak memory of a conversion.
        const uint64_t budget = std::min(kInFlightBytes, std::max(kFrameShareFloor, kFrameShareCodes * 2 * roomCells_));
        slots = static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(budget / worst, 1),
                                                       std::min(ProcessorCount(), kMaxEncoders)));
    }
    size_t helpers = cache_detail::HelpersFor(blocks.size(), std::min<size_t>(slots, kMaxEncoders - 1));
    if (helpers_ >= 0) {
        helpers = static_cast<size_t>(helpers_);
        slots = helpers;
    }

    // The slots' memory stays with the saving thread from save to save, so a conversion
    // does not map and fault in fresh pages for every block.
    thread_local std::vector<MemoryRleOutput> kept;
    const size_t room = static_cast<size_t>(2 * roomCells_ + 64);
    if (helpers > 0) {
        kept.resize(slots);
        for (MemoryRleOutput& o : kept) {
            // Memory kept from a far larger grid goes back.
            if (o.Capacity() > 4 * room) o = MemoryRleOutput();
            o.Clear();
        }
    }
    std::vector<MemoryRleOutput>& outputs = kept;

    size_t done = 0;  // pieces written whole
    // The plain pieces up to `end`, in order, on the saving thread.
    auto upTo = [&](size_t end) {
        for (; done < end; ++done)
            if (!Encode(pieces_[done], file, work)) return false;
        return true;
    };
    auto encode = [&](size_t k, size_t slot) {
        const Piece& p = pieces_[blocks[k]];
        MemoryRleOutput& out = outputs[slot];
        try {
            out.Clear();
            out.Reserve(room);
            int ok = 0;
            if (p.kind == Kind::Signed) ok = EncodeShortRLE(out, nullptr, p.values, count_, p.scale);
            else if (p.kind == Kind::Unsigned) ok = EncodeUShortRLE(out, nullptr, p.values, count_, p.scale);
            else if (p.raw) ok = EncodeRawShortRLE(out, nullptr, p.raw, count_);
            else ok = EncodeZeros(out, count_) ? 1 : 0;
            return ok == 1 ? cache_detail::Encoded::Ready : cache_detail::Encoded::Failed;
        } catch (const std::bad_alloc&) {
            out = MemoryRleOutput();  // give back what could be had
            return cache_detail::Encoded::Direct;
        }
    };
    auto write = [&](size_t k, size_t slot) {
        if (!upTo(blocks[k])) return false;
        const std::span<const uint8_t> b = outputs[slot].Bytes();
        if (std::fwrite(b.data(), 1, b.size(), file) != b.size()) return false;
        outputs[slot].Clear();
        ++done;
        return true;
    };
    auto direct = [&](size_t k) {
        if (!upTo(blocks[k]) || !Encode(pieces_[blocks[k]], file, work)) return false;
        ++done;
        return true;
    };
    if (cache_detail::StreamInOrder(blocks.size(), slots, helpers, encode, write, direct) == blocks.size())
        upTo(pieces_.size());
    return done;
}
