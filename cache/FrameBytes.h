// A frame file read whole, in a few large reads, into storage the reading thread keeps
// from frame to frame (internal to the cache code).
//
// A frame's blocks are walked, counted against the header's cells and decoded; read
// from the file each of those passes costs a system call per piece of a block, hundreds
// a frame. Read whole, a frame costs a handful of reads and every pass runs on memory.
// What is held is the file's own size as the descriptor tells it, never a size the file
// claims, so a damaged frame cannot make the read take more than the file is.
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

    /// Reads `size` bytes from the start of the regular file open at `fd` (the size its
    /// fstat gave). A file that shrank meanwhile gives what it still holds; one that grew
    /// gives its first `size` bytes. False (errno set) when a read fails or the storage
    /// cannot be had; nothing is then held.
    bool Read(int fd, uint64_t size);

    /// The bytes read; valid until the next Read or the end of the object. The first
    /// byte lies at an odd address, so that the 16-bit codes of a frame file (at odd
    /// offsets: its header is 79 bytes, and what follows comes in even sizes) lie at
    /// even addresses and are decoded where they lie.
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
    const uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
};
