// 3D byte buffers of the preview and the 3D result grids handed to the host.
//
// KVRBUF3D<0,0>, <1,0> and <2,0> share one addressing scheme (elements of equal size in
// x-fastest order) and differ only in how a change of size treats the block: reallocate
// to fit, keep a large-enough block, or drop the block and take a fresh one on the next
// call. No accessor checks bounds. Every size product is checked for overflow.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/SDColor.h"
#include "platform/Export.h"

class KVR_API KVRBUF3DBase {
public:
    virtual ~KVRBUF3DBase();
    /// Sets the element size and counts; returns the data (null on failure, when every
    /// member becomes 0). Equal values change nothing.
    virtual void* Resize(uint64_t elementSize, uint64_t nx, uint64_t ny, uint64_t nz) = 0;

    virtual uint8_t* Slice(uint64_t z) { return data + z * sliceBytes; }
    virtual const uint8_t* Slice(uint64_t z) const { return data + z * sliceBytes; }
    virtual uint64_t RowOffset(uint64_t y, uint64_t byteOffset) const { return byteOffset + y * rowBytes; }
    virtual uint64_t RowOffset(uint64_t y, uint64_t z, uint64_t byteOffset) const
    {
        return byteOffset + z * sliceBytes + y * rowBytes;
    }
    virtual uint8_t* Row(uint64_t y, uint64_t z) { return Slice(z) + y * rowBytes; }
    virtual const uint8_t* Row(uint64_t y, uint64_t z) const { return Slice(z) + y * rowBytes; }
    virtual uint64_t ElementOffset(uint64_t x, uint64_t byteOffset) const { return byteOffset + x * elementSize; }
    virtual uint64_t ElementOffset(uint64_t x, uint64_t y, uint64_t z) const
    {
        return z * sliceBytes + y * rowBytes + x * elementSize;
    }
    virtual uint8_t* Element(uint64_t x, uint64_t y, uint64_t z) { return Row(y, z) + x * elementSize; }
    virtual const uint8_t* Element(uint64_t x, uint64_t y, uint64_t z) const { return Row(y, z) + x * elementSize; }

    uint64_t nx = 0, ny = 0, nz = 0;
    uint64_t elementSize = 0;
    uint64_t rowBytes = 0;
    uint64_t sliceBytes = 0;
    uint64_t byteSize = 0;
    uint8_t* data = nullptr;
    uint64_t capacity = 0;  ///< bytes the block really holds

protected:
    KVRBUF3DBase() = default;
    /// Stores the new sizes; false (nothing changed) when a product overflows.
    bool SetSizes(uint64_t elementSize, uint64_t nx, uint64_t ny, uint64_t nz);
    bool Same(uint64_t e, uint64_t x, uint64_t y, uint64_t z) const
    {
        return e == elementSize && x == nx && y == ny && z == nz;
    }
    /// Frees the block (when `free`) and zeroes every member; returns null.
    void* Fail(bool free);
    /// Reallocates the block to byteSize (a zero size keeps a zero-byte block) or takes
    /// a fresh one from the global memory pool; capacity follows.
    void* Fit();
};

template <int Policy, int Unused>
class KVRBUF3D;

/// Reallocates on every change of size, also when shrinking.
template <>
class KVR_API KVRBUF3D<0, 0> : public KVRBUF3DBase {
public:
    KVRBUF3D();
    void* Resize(uint64_t elementSize, uint64_t nx, uint64_t ny, uint64_t nz) override;
};

/// Keeps a block that is already large enough.
template <>
class KVR_API KVRBUF3D<1, 0> : public KVRBUF3DBase {
public:
    KVRBUF3D();
    void* Resize(uint64_t elementSize, uint64_t nx, uint64_t ny, uint64_t nz) override;
};

/// Built around a block its creator allocated (malloc) and describes; a change of size
/// drops the block and returns null, the next call takes a fresh one.
template <>
class KVR_API KVRBUF3D<2, 0> : public KVRBUF3DBase {
public:
    KVRBUF3D(void* block, uint64_t elementSize, uint64_t nx, uint64_t ny, uint64_t nz);
    void* Resize(uint64_t elementSize, uint64_t nx, uint64_t ny, uint64_t nz) override;
};

/// The 3D result grid of the illumination-map pipelines: voxel (x, y, z) at
/// data + z * sliceBytes + y * rowBytes + x * kVoxelBytes.
template <typename T, typename C>
class KVR_API PW_3D_DATA {
public:
    static constexpr uint32_t kVoxelBytes = static_cast<uint32_t>(sizeof(C) / sizeof(float) * sizeof(T));

    PW_3D_DATA() = default;
    ~PW_3D_DATA();
    PW_3D_DATA(const PW_3D_DATA&) = delete;
    PW_3D_DATA& operator=(const PW_3D_DATA&) = delete;

    /// Reallocates to nx x ny x nz voxels (contents kept up to the smaller size). False
    /// with every member 0 when the size does not fit its 32-bit fields or memory runs
    /// out. A size of 0 frees the data and succeeds.
    bool Resize(uint32_t nx, uint32_t ny, uint32_t nz);
    /// Reads level 0 of a 3D texture as RGB floats into the grid (a context is
    /// current). False for an empty grid, or when the texture's size is not the grid's.
    bool ReadTexture(uint32_t texture);

    uint8_t* data = nullptr;
    uint32_t rowBytes = 0, sliceBytes = 0, byteSize = 0, voxelCount = 0;
    float maxX = 0, maxY = 0, maxZ = 0;  ///< nx - 1, ny - 1, nz - 1
    uint32_t nx = 0, ny = 0, nz = 0;
};

extern template class PW_3D_DATA<float, SDColor>;
extern template class PW_3D_DATA<unsigned char, SDAColor>;
