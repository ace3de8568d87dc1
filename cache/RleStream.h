// Byte streams the run-length codec reads and writes.
//
// The cache files hand the codec an open C stream positioned at a block; tests, fuzzers
// and in-memory filters hand it a buffer. Both sit behind these two small interfaces so
// that one codec serves both. The codec moves data in large chunks, so one virtual call
// per chunk costs nothing measurable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>

#include "platform/Export.h"

/// Where an encoder writes a block. It writes forward, and seeks back once to patch the
/// code count in the block header.
class KVR_API RleOutput {
public:
    virtual ~RleOutput();
    /// Writes all `bytes` or reports false.
    virtual bool Write(const void* data, size_t bytes) = 0;
    /// Room for `bytes` bytes at the current position, lent for the caller to fill in
    /// place, when the output keeps its bytes in memory; null otherwise (the caller then
    /// fills a buffer of its own and Writes it). Encoders fill the room directly instead
    /// of staging their codes and having them copied. The room counts as written only
    /// once committed; every Claim is followed by one Commit before anything else is
    /// done with the output.
    virtual void* Claim(size_t bytes);
    /// Takes the first `bytes` bytes of the claimed room as written (at most what was
    /// claimed; 0 gives the room back) and moves past them.
    virtual void Commit(size_t bytes);
    /// The current position, in bytes from the start of the stream.
    virtual bool Tell(uint64_t& position) = 0;
    /// Moves to an absolute position at or before the end of what was written.
    virtual bool Seek(uint64_t position) = 0;
    /// Pushes buffered data to its destination.
    virtual bool Flush() = 0;
};

/// Where a decoder reads a block from.
class KVR_API RleInput {
public:
    virtual ~RleInput();
    /// Reads up to `bytes`; returns how many were read (fewer only at the end of the input).
    virtual size_t Read(void* data, size_t bytes) = 0;
    /// Moves forward by `bytes`; false (position unspecified) when that passes the end.
    virtual bool Skip(uint64_t bytes) = 0;
    /// The next `bytes` bytes where they lie, moving past them, when the input holds
    /// them in memory; null (nothing moves) otherwise, and the caller reads them. The
    /// decoders walk borrowed codes in place instead of copying them first.
    virtual const void* Borrow(size_t bytes);
};

/// An open C stream as codec output.
class KVR_API FileRleOutput final : public RleOutput {
public:
    explicit FileRleOutput(FILE* file) : file_(file) {}
    bool Write(const void* data, size_t bytes) override;
    bool Tell(uint64_t& position) override;
    bool Seek(uint64_t position) override;
    bool Flush() override;

private:
    FILE* file_;
};

/// An open C stream as codec input.
class KVR_API FileRleInput final : public RleInput {
public:
    explicit FileRleInput(FILE* file) : file_(file) {}
    size_t Read(void* data, size_t bytes) override;
    /// Refuses to move past the end of a seekable file (a plain fseek would allow it and
    /// leave the failure to the next read).
    bool Skip(uint64_t bytes) override;

private:
    FILE* file_;
};

/// Gives a MemoryRleOutput's storage back the way it was had: `mapped` bytes straight
/// from the system's page allocator, or (0) from the heap.
struct KVR_API RleBufferRelease {
    size_t mapped = 0;
    void operator()(uint8_t* data) const;
};

/// A growing byte buffer as codec output. Clear() keeps the capacity, so a buffer can be
/// reused for many blocks without reallocating. The buffer is never zero-filled: room
/// it lends is written once, by the encoder. A large buffer (a frame's block) is asked
/// for in huge pages, so that filling it the first time takes few page faults.
class KVR_API MemoryRleOutput final : public RleOutput {
public:
    bool Write(const void* data, size_t bytes) override;
    /// Lends room at the position, growing the buffer when needed; bytes already written
    /// under the room and not committed again may change, so encoders claim at the end.
    void* Claim(size_t bytes) override;
    void Commit(size_t bytes) override;
    bool Tell(uint64_t& position) override;
    bool Seek(uint64_t position) override;
    bool Flush() override { return true; }

    /// What was written, valid until the next call that writes, claims or clears.
    std::span<const uint8_t> Bytes() const { return {data_.get(), size_}; }
    void Clear() { size_ = 0; position_ = 0; }
    /// Makes room for `bytes` bytes in all (throws std::bad_alloc when memory is short).
    void Reserve(size_t bytes) { Grow(bytes); }
    size_t Capacity() const { return capacity_; }

private:
    void Grow(size_t bytes);

    std::unique_ptr<uint8_t[], RleBufferRelease> data_;
    size_t size_ = 0;
    size_t capacity_ = 0;
    size_t position_ = 0;
};

/// A borrowed byte range as codec input; the range must outlive the reader.
class KVR_API MemoryRleInput final : public RleInput {
public:
    MemoryRleInput(const void* data, size_t size)
        : data_(static_cast<const uint8_t*>(data)), size_(size) {}
    size_t Read(void* data, size_t bytes) override;
    bool Skip(uint64_t bytes) override;
    const void* Borrow(size_t bytes) override;

    /// Bytes consumed so far.
    size_t Position() const { return position_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};
