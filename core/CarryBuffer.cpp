#include "core/CarryBuffer.h"

#include <mutex>
#include <new>
#include <unordered_map>

namespace {

/// Buffers made by the helper and their code counts. Hosts make and free buffers from
/// their own threads, so the registry has its own lock.
struct Registry {
    std::mutex lock;
    std::unordered_map<const uint16_t*, uint64_t> codes;
};

Registry& TheRegistry()
{
    static Registry* registry = new Registry;  // never destroyed: buffers may outlive statics
    return *registry;
}

/// Larger buffers are refused before the allocator is asked: 2^40 codes are 2 TiB.
constexpr uint64_t kMaxCodes = uint64_t{1} << 40;

}  // namespace

uint16_t* AllocateSplineFollowBuffer(uint64_t cellCount)
{
    if (cellCount == 0 || cellCount > kMaxCodes / 3) return nullptr;
    const uint64_t count = cellCount * 3;
    uint16_t* buffer = new (std::nothrow) uint16_t[count]();
    if (buffer == nullptr) return nullptr;
    Registry& r = TheRegistry();
    try {
        std::lock_guard<std::mutex> hold(r.lock);
        r.codes[buffer] = count;
    } catch (...) {
        delete[] buffer;
        return nullptr;
    }
    return buffer;
}

void FreeSplineFollowBuffer(uint16_t* buffer)
{
    if (buffer == nullptr) return;
    {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> hold(r.lock);
        r.codes.erase(buffer);
    }
    delete[] buffer;
}

uint64_t SplineFollowBufferCodes(const uint16_t* buffer)
{
    if (buffer == nullptr) return 0;
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    const auto it = r.codes.find(buffer);
    return it == r.codes.end() ? 0 : it->second;
}
