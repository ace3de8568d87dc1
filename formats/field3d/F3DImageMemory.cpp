#include "formats/field3d/F3DImageMemory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/FieldMemory.h"

namespace f3d {
namespace {

/// The thread's kept storage: `bytes` of room, of which the image in it uses `used`.
struct ImageStore {
    void* memory = nullptr;
    size_t bytes = 0;
    size_t used = 0;
    bool lent = false;  ///< an open image grows in it now

    ImageStore() = default;
    ~ImageStore() { HeapFree(memory); }
    ImageStore(const ImageStore&) = delete;
    ImageStore& operator=(const ImageStore&) = delete;

    /// Room for `need` bytes that keeps the image's first `used` bytes; null when the
    /// storage cannot be had (the image keeps the storage it had).
    void* Grow(size_t need)
    {
        if (memory != nullptr && need <= bytes) {
            used = need;
            return memory;
        }
        // A growing image takes as much room again, so that its steps and the larger
        // frames of a series do not each take fresh storage; room never written is never
        // touched, so it costs no memory.
        size_t want = need <= std::numeric_limits<size_t>::max() / 2 ? std::max(need, 2 * bytes) : need;
        void* larger = HeapAllocZeroed(want);
        if (larger == nullptr && want > need) larger = HeapAllocZeroed(want = need);
        if (larger == nullptr) return nullptr;
        if (memory != nullptr) std::memcpy(larger, memory, std::min(used, need));
        HeapFree(memory);
        memory = larger;
        bytes = want;
        used = need;
        return memory;
    }
};

ImageStore& ThreadStore()
{
    // Released when the thread ends.
    thread_local ImageStore kept;
    return kept;
}

// The callbacks. The user data is the thread's store; an image that began while the
// store was lent lives on the heap, which is how each call tells the two apart.
void* ImageAlloc(size_t size, H5FD_file_image_op_t, void* data)
{
    auto* store = static_cast<ImageStore*>(data);
    if (store == nullptr || store->lent) return std::malloc(size);
    store->used = 0;
    void* memory = store->Grow(size);
    if (memory != nullptr) store->lent = true;
    return memory;
}

void* ImageRealloc(void* at, size_t size, H5FD_file_image_op_t op, void* data)
{
    auto* store = static_cast<ImageStore*>(data);
    if (at == nullptr) return ImageAlloc(size, op, data);
    if (store == nullptr || at != store->memory) return std::realloc(at, size);
    return store->Grow(size);
}

herr_t ImageFree(void* at, H5FD_file_image_op_t, void* data)
{
    auto* store = static_cast<ImageStore*>(data);
    if (store != nullptr && at != nullptr && at == store->memory) {
        store->lent = false;  // kept for the next image
        store->used = 0;
    } else {
        std::free(at);
    }
    return 0;
}

void* ImageCopy(void* to, const void* from, size_t size, H5FD_file_image_op_t, void*)
{
    return std::memcpy(to, from, size);
}

// The list may be copied and closed: the store is the thread's, never the list's.
void* DataCopy(void* data) { return data; }
herr_t DataFree(void*) { return 0; }

}  // namespace

bool KeepImageMemory(hid_t fapl)
{
    H5FD_file_image_callbacks_t callbacks{};
    callbacks.image_malloc = &ImageAlloc;
    callbacks.image_memcpy = &ImageCopy;
    callbacks.image_realloc = &ImageRealloc;
    callbacks.image_free = &ImageFree;
    callbacks.udata_copy = &DataCopy;
    callbacks.udata_free = &DataFree;
    callbacks.udata = &ThreadStore();
    return H5Pset_file_image_callbacks(fapl, &callbacks) >= 0;
}

size_t KeptImageBytes() { return ThreadStore().bytes; }

}  // namespace f3d
