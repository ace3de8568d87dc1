// A frame file read whole into storage kept by the reading thread (see FrameBytes.h).
#include "cache/FrameBytes.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>

#include <unistd.h>

#include "platform/FieldMemory.h"

namespace {

/// The most one read asks for: the system caps a read near 2 GiB anyway, and a piece
/// this size is already a negligible cost of a system call per byte.
constexpr uint64_t kReadPiece = uint64_t{256} << 20;

}  // namespace

/// Storage for a file's bytes, from the heap (huge pages for large storage). The room
/// beyond the last read is never touched until a larger read needs it.
struct FrameBytes::Store {
    uint8_t* memory = nullptr;
    size_t bytes = 0;
    size_t hint = 0;    ///< room the next storage is taken with (HintLargest)
    bool lent = false;  ///< a FrameBytes holds it now

    Store() = default;
    ~Store() { HeapFree(memory); }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    /// Room for `need` bytes (and for the hinted largest), keeping what is held when it is
    /// enough and not far more.
    bool Hold(size_t need)
    {
        const size_t room = std::max(need, hint);
        if (memory != nullptr && room <= bytes && bytes / 4 <= room) return true;
        // Outgrown storage is taken again with as much room again, so that the frames of
        // a growing series do not each take fresh storage; room never read into is never
        // touched, so it costs no memory.
        const bool growing = memory != nullptr && need > bytes;
        HeapFree(memory);
        memory = nullptr;
        bytes = 0;
        size_t want = room;
        if (growing && room == need && need <= std::numeric_limits<size_t>::max() / 2) want = 2 * need;
        memory = static_cast<uint8_t*>(HeapAllocZeroed(want));
        if (memory == nullptr && want > need) {
            want = need;
            memory = static_cast<uint8_t*>(HeapAllocZeroed(want));
        }
        if (memory == nullptr) return false;
        bytes = want;
        return true;
    }
};

FrameBytes::Store& FrameBytes::ThreadStore()
{
    // Released when the thread ends.
    thread_local Store kept;
    return kept;
}

FrameBytes::~FrameBytes()
{
    if (own_) delete store_;
    else if (store_ != nullptr) store_->lent = false;
}

size_t FrameBytes::KeptBytes() { return ThreadStore().bytes; }

void FrameBytes::HintLargest(uint64_t bytes)
{
    // One byte in front, as every read puts it.
    ThreadStore().hint = bytes != 0 && bytes < std::numeric_limits<size_t>::max() ? static_cast<size_t>(bytes) + 1 : 0;
}

bool FrameBytes::Hold(int fd, uint64_t size)
{
    fd_ = fd;
    data_ = nullptr;
    size_ = 0;
    if (store_ == nullptr) {
        Store& kept = ThreadStore();
        if (!kept.lent) {
            store_ = &kept;
            store_->lent = true;
        } else {
            // Storage while the thread's is in use (a host that loads another frame from
            // inside a load): storage of its own, released with the object.
            store_ = new (std::nothrow) Store;
            if (store_ == nullptr) {
                errno = ENOMEM;
                return false;
            }
            own_ = true;
        }
    }
    // One byte in front, so that the file's odd offsets lie at even addresses.
    if (size > std::numeric_limits<size_t>::max() - 1 || !store_->Hold(static_cast<size_t>(size) + 1)) {
        errno = ENOMEM;
        return false;
    }
    data_ = store_->memory + 1;
    size_ = size;
    return true;
}

bool FrameBytes::ReadRange(uint64_t offset, uint64_t bytes) const
{
    if (data_ == nullptr || offset > size_ || bytes > size_ - offset) {
        errno = EINVAL;
        return false;
    }
    uint8_t* const at = const_cast<uint8_t*>(data_) + offset;
    uint64_t done = 0;
    while (done < bytes) {
        const size_t want = static_cast<size_t>(std::min(bytes - done, kReadPiece));
        const ssize_t n = pread(fd_, at + done, want, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;  // the file shrank since its size was told
            return false;
        }
        done += static_cast<uint64_t>(n);
    }
    return true;
}
