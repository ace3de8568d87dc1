/*
 * Sizes and stores the 3D buffers and result grids. SetSizes computes row, slice and total bytes
 * with overflow checks; each policy's Resize then keeps, reallocates or drops the block through
 * Fit and Fail. Fail zeroes the sizes and pointer, so a failed resize leaves an empty buffer.
 * PW_3D_DATA checks its own sizes against its 32-bit fields and reallocates in place.
 */
#include "preview/Buffer3D.h"

#include <cstdlib>

#include "preview/MemoryPool.h"

namespace {

bool Multiply(uint64_t a, uint64_t b, uint64_t& out)
{
    return !__builtin_mul_overflow(a, b, &out);
}

}  // namespace

KVRBUF3DBase::~KVRBUF3DBase()
{
    std::free(data);
    data = nullptr;
    nx = ny = nz = elementSize = rowBytes = sliceBytes = byteSize = capacity = 0;
}

bool KVRBUF3DBase::SetSizes(uint64_t e, uint64_t x, uint64_t y, uint64_t z)
{
    uint64_t row, slice, bytes;
    // Members change only after all three products pass, so a refused size keeps the old sizes;
    // e.g. e=4, x=y=z=1000 gives row 4000, slice 4,000,000, bytes 4,000,000,000.
    if (!Multiply(e, x, row) || !Multiply(row, y, slice) || !Multiply(slice, z, bytes) || bytes > SIZE_MAX)
        return false;
    elementSize = e;
    nx = x;
    ny = y;
    nz = z;
    rowBytes = row;
    sliceBytes = slice;
    byteSize = bytes;
    return true;
}

void* KVRBUF3DBase::Fail(bool freeData)
{
    if (freeData)
        std::free(data);
    data = nullptr;
    nx = ny = nz = elementSize = rowBytes = sliceBytes = byteSize = capacity = 0;
    return nullptr;
}

void* KVRBUF3DBase::Fit()
{
    if (byteSize == 0) {
        // realloc(p, 0) frees p and returns null here; keep a zero-byte block instead.
        std::free(data);
        data = static_cast<uint8_t*>(std::malloc(0));
        capacity = 0;
        return data;
    }
    if (data) {
        // A failed realloc leaves the old block allocated, which is why this path frees it.
        void* grown = std::realloc(data, static_cast<size_t>(byteSize));
        if (!grown)
            return Fail(true);  // the old block is still ours: free it
        data = static_cast<uint8_t*>(grown);
        capacity = byteSize;
        return data;
    }
    size_t size = static_cast<size_t>(byteSize);
    // The size is passed by address, and capacity takes its value after the call.
    void* block = KVRGetFromGlobalMemoryPool(&size);
    if (!block)
        return Fail(false);
    data = static_cast<uint8_t*>(block);
    capacity = size;
    return data;
}

KVRBUF3D<0, 0>::KVRBUF3D()
{
    // Where malloc(0) returns a non-null block, the first Resize reallocates it in Fit instead of
    // taking a block from the pool.
    data = static_cast<uint8_t*>(std::malloc(0));
}

void* KVRBUF3D<0, 0>::Resize(uint64_t e, uint64_t x, uint64_t y, uint64_t z)
{
    if (Same(e, x, y, z))
        return data;
    if (!SetSizes(e, x, y, z))
        return Fail(true);
    return Fit();
}

KVRBUF3D<1, 0>::KVRBUF3D()
{
    data = static_cast<uint8_t*>(std::malloc(0));
}

void* KVRBUF3D<1, 0>::Resize(uint64_t e, uint64_t x, uint64_t y, uint64_t z)
{
    if (Same(e, x, y, z))
        return data;
    if (!SetSizes(e, x, y, z))
        return Fail(true);
    // Capacity 4000 shrinking to 2000 bytes keeps the block and capacity stays 4000; a zero size
    // still goes to Fit for a zero-byte block.
    if (data && capacity >= byteSize && byteSize > 0)
        return data;
    return Fit();
}

KVRBUF3D<2, 0>::KVRBUF3D(void* block, uint64_t e, uint64_t x, uint64_t y, uint64_t z)
{
    data = static_cast<uint8_t*>(block);
    // The constructor owns the given block, so it frees it when the sizes overflow.
    if (!SetSizes(e, x, y, z)) {
        Fail(true);
        return;
    }
    capacity = data ? byteSize : 0;
}

void* KVRBUF3D<2, 0>::Resize(uint64_t e, uint64_t x, uint64_t y, uint64_t z)
{
    if (Same(e, x, y, z))
        return data;
    // Fail zeroes the sizes, so a repeat of this call is no longer Same; it reaches Fit with no
    // block and takes one from the pool.
    if (data)
        return Fail(true);  // the next call takes a block of the new size
    if (!SetSizes(e, x, y, z))
        return Fail(false);
    return Fit();
}

template <typename T, typename C>
PW_3D_DATA<T, C>::~PW_3D_DATA()
{
    std::free(data);
}

template <typename T, typename C>
bool PW_3D_DATA<T, C>::Resize(uint32_t x, uint32_t y, uint32_t z)
{
    auto fail = [this] {
        std::free(data);
        data = nullptr;
        rowBytes = sliceBytes = byteSize = voxelCount = 0;
        maxX = maxY = maxZ = 0;
        nx = ny = nz = 0;
        return false;
    };
    const uint64_t row = uint64_t{x} * kVoxelBytes;
    const uint64_t slice = row * y;
    const uint64_t bytes = slice * z;  // slice and z below 2^32: no overflow in 64 bits
    // All three are checked because each is stored in a 32-bit field.
    if (row > UINT32_MAX || slice > UINT32_MAX || bytes > UINT32_MAX)
        return fail();
    if (bytes == 0) {
        std::free(data);
        data = nullptr;
    } else {
        void* grown = std::realloc(data, static_cast<size_t>(bytes));
        if (!grown)
            return fail();
        data = static_cast<uint8_t*>(grown);
    }
    nx = x;
    ny = y;
    nz = z;
    voxelCount = x * y * z;
    // A zero count gives -1 here.
    maxX = float(x) - 1.0f;
    maxY = float(y) - 1.0f;
    maxZ = float(z) - 1.0f;
    rowBytes = static_cast<uint32_t>(row);
    sliceBytes = static_cast<uint32_t>(slice);
    byteSize = static_cast<uint32_t>(bytes);
    return true;
}

// Emits the definitions above for the two grid types the header declares extern.
template class PW_3D_DATA<float, SDColor>;
template class PW_3D_DATA<unsigned char, SDAColor>;
