#include "cache/RleStream.h"

#include <sys/mman.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include "platform/Sanitizers.h"

RleOutput::~RleOutput() = default;
RleInput::~RleInput() = default;

const void* RleInput::Borrow(size_t)
{
    return nullptr;
}

void* RleOutput::Claim(size_t)
{
    return nullptr;
}

void RleOutput::Commit(size_t) {}

namespace {

constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());

} // namespace

bool FileRleOutput::Write(const void* data, size_t bytes)
{
    return bytes == 0 || std::fwrite(data, 1, bytes, file_) == bytes;
}

bool FileRleOutput::Tell(uint64_t& position)
{
    const off_t at = ftello(file_);
    if (at < 0) return false;
    position = static_cast<uint64_t>(at);
    return true;
}

bool FileRleOutput::Seek(uint64_t position)
{
    return position <= kMaxOffset && fseeko(file_, static_cast<off_t>(position), SEEK_SET) == 0;
}

bool FileRleOutput::Flush()
{
    return std::fflush(file_) == 0;
}

size_t FileRleInput::Read(void* data, size_t bytes)
{
    return bytes == 0 ? 0 : std::fread(data, 1, bytes, file_);
}

bool FileRleInput::Skip(uint64_t bytes)
{
    const off_t here = ftello(file_);
    if (here < 0) {
        // Not seekable (a pipe): read and drop, which stops at the end by itself.
        char sink[4096];
        while (bytes > 0) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(bytes, sizeof sink));
            if (std::fread(sink, 1, want, file_) != want) return false;
            bytes -= want;
        }
        return true;
    }
    if (fseeko(file_, 0, SEEK_END) != 0) return false;
    const off_t end = ftello(file_);
    const uint64_t left = end >= here ? static_cast<uint64_t>(end - here) : 0;
    if (end < 0 || bytes > left) {
        fseeko(file_, here, SEEK_SET);
        return false;
    }
    return fseeko(file_, here + static_cast<off_t>(bytes), SEEK_SET) == 0;
}

namespace {

// Buffers from this size on are mapped here, where they can ask for huge pages; the
// heap's would fault in a 4 KiB page at a time. Under the address sanitizer the heap is
// kept, so that it checks every access.
#if KVR_ASAN
constexpr size_t kMapFrom = std::numeric_limits<size_t>::max();
#else
constexpr size_t kMapFrom = size_t{4} << 20;
#endif
constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

void RleBufferRelease::operator()(uint8_t* data) const
{
    if (data == nullptr) return;
    if (mapped != 0) (void)munmap(data, mapped);  // only a bad pointer fails
    else delete[] data;
}

void MemoryRleOutput::Grow(size_t bytes)
{
    if (bytes <= capacity_) return;
    // Doubling keeps appends linear; only the written bytes move.
    size_t want = std::max(bytes, capacity_ > std::numeric_limits<size_t>::max() / 2 ? bytes : 2 * capacity_);
    std::unique_ptr<uint8_t[], RleBufferRelease> grown;
    if (want >= kMapFrom && want <= std::numeric_limits<size_t>::max() - kHugePage) {
        // Whole huge pages: the system starts such a mapping on a huge-page boundary, and
        // its last part is a huge page too instead of hundreds of small ones.
        want = (want + kHugePage - 1) & ~(kHugePage - 1);
        void* memory = mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) throw std::bad_alloc();
        const int saved = errno;
        (void)madvise(memory, want, MADV_HUGEPAGE);  // only advice: a system that says no changes nothing
        errno = saved;
        grown = std::unique_ptr<uint8_t[], RleBufferRelease>(static_cast<uint8_t*>(memory), RleBufferRelease{want});
    } else {
        grown = std::unique_ptr<uint8_t[], RleBufferRelease>(new uint8_t[want], RleBufferRelease{});
    }
    if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = want;
}

bool MemoryRleOutput::Write(const void* data, size_t bytes)
{
    if (bytes == 0) return true;
    if (bytes > std::numeric_limits<size_t>::max() - position_) return false;
    Grow(position_ + bytes);
    std::memcpy(data_.get() + position_, data, bytes);
    position_ += bytes;
    size_ = std::max(size_, position_);
    return true;
}

void* MemoryRleOutput::Claim(size_t bytes)
{
    if (bytes > std::numeric_limits<size_t>::max() - position_) return nullptr;
    Grow(position_ + bytes);
    return data_.get() + position_;
}

void MemoryRleOutput::Commit(size_t bytes)
{
    position_ += bytes;
    size_ = std::max(size_, position_);
}

bool MemoryRleOutput::Tell(uint64_t& position)
{
    position = position_;
    return true;
}

bool MemoryRleOutput::Seek(uint64_t position)
{
    if (position > size_) return false;
    position_ = static_cast<size_t>(position);
    return true;
}

size_t MemoryRleInput::Read(void* data, size_t bytes)
{
    const size_t n = std::min(bytes, size_ - position_);
    if (n > 0) std::memcpy(data, data_ + position_, n);
    position_ += n;
    return n;
}

bool MemoryRleInput::Skip(uint64_t bytes)
{
    if (bytes > size_ - position_) return false;
    position_ += static_cast<size_t>(bytes);
    return true;
}

const void* MemoryRleInput::Borrow(size_t bytes)
{
    if (bytes > size_ - position_) return nullptr;
    const void* at = data_ + position_;
    position_ += bytes;
    return at;
}
