// A frame file held whole in storage the reading thread keeps from frame to frame, read
// in a few large reads (internal to the cache code).
//
// A frame's blocks are walked, counted against the header's cells and decoded; read
// from the file each of those passes costs a system call per piece of a block, hundreds
// a frame. Held whole, each block is read once, in one read, by the thread that counts
// it (so the copying is shared between the threads), and the decoding runs on memory.
// What is held is the file's own size as the descriptor tells it, never a size the file
// claims, so a damaged frame cannot make a load take more than the file is.
//
// The storage is asked for in huge pages and kept by the thread for its next frame, so
// a series of frames faults it in once (and again only when a frame outgrows it); a
// read taken while the thread's storage is lent out gets storage of its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Export.h"

class KVR_API FrameBytes {
public:
    FrameBytes() = default;
    ~FrameBytes();
    FrameBytes(const FrameBytes&) = delete;
    FrameBytes& operator=(const FrameBytes&) = delete;

    /// Takes storage for the `size` bytes (as its fstat gave) of the regular file open
    /// at `fd`, without reading any; the parts are read with ReadRange. False (errno
    /// ENOMEM) when the storage cannot be had.
    bool Hold(int fd, uint64_t size);

    /// Reads `bytes` bytes of the file at `offset` into their place in the storage.
    /// False (errno set) when the range lies outside the size held, a read fails, or the
    /// file ends before it (it shrank since its size was told). Reads of ranges that do
    /// not overlap may run on several threads at once: each block of a frame is read by
    /// the thread that counts it.
    bool ReadRange(uint64_t offset, uint64_t bytes) const;

    /// The storage: Size() bytes, of which the ranges read hold the file's bytes; valid
    /// until the next Hold or the end of the object. The first byte lies at an odd
    /// address, so that the 16-bit codes of a frame file (at odd offsets: its header is
    /// 79 bytes, and what follows comes in even sizes) lie at even addresses and are
    /// decoded where they lie.
    const uint8_t* Data() const { return data_; }
    uint64_t Size() const { return size_; }

    /// Bytes of storage the calling thread keeps for its next read (0 when none).
    static size_t KeptBytes();

    /// The calling thread's next reads are of files of up to `bytes` bytes (a conversion
    /// knows its range's largest frame): its storage is taken once with room for them,
    /// instead of again, with fresh pages, at every larger frame. Room is only reserved;
    /// what no read reaches costs no memory. 0 forgets the hint.
    static void HintLargest(uint64_t bytes);

private:
    struct Store;
    static Store& ThreadStore();
    Store* store_ = nullptr;
    bool own_ = false;  ///< store_ is this object's, not the thread's
    int fd_ = -1;
    const uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
};
