// What one run of the per-frame cache processing shares between its threads: the
// buffers it owns (the channel-wise retiming's two scratch arrays and the colour weight
// mask) and the decisions thread 0 takes in serial sections, so that every thread of
// the team takes the same branches.
//
// The buffers belong to the run, not to the process, so two objects may process frames
// at the same time. They come from platform/FieldMemory (heap first, then mapped pages)
// and are released by the run's destructor on every exit, exceptions included; a mask
// installed as the current frame's workMaskU16 is taken out again there as well.
#pragma once

#include <cstdint>

#include "core/GridMapping.h"
#include "core/Interpolation.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VoxelFlags.h"

/// Zeroed storage from platform/FieldMemory, released the way it was obtained.
class ProcessBuffer {
public:
    ProcessBuffer() = default;
    ~ProcessBuffer() { Release(); }
    ProcessBuffer(const ProcessBuffer&) = delete;
    ProcessBuffer& operator=(const ProcessBuffer&) = delete;

    /// bytes zero bytes from the heap, else from mapped pages; false when neither
    /// gives them (the buffer is then empty).
    bool Allocate(uint64_t bytes);
    void Release();
    void* Data() const { return data_; }
    uint64_t Bytes() const { return bytes_; }

private:
    void* data_ = nullptr;
    uint64_t bytes_ = 0;
    bool mapped_ = false;
};

struct ProcessRun {
    // Output fields the destination holds, noted by thread 0 at the start.
    bool destSmoke = false, destFire = false, destOxygen = false, destTemperature = false;
    bool destColor = false, destTexture = false, destTextureB = false, destHfEnergy = false, destVelocity = false;
    bool blend = false;  ///< A's advection type is the default one: the single-pass blend

    /// Scratch arrays of the channel-wise retiming: 4 bytes per cell of the current frame.
    ProcessBuffer forward, back;
    bool scratchFailed = false;
    /// The colour weight mask of the blend path (one 16-bit value per current cell).
    ProcessBuffer colorMask;
    /// A's own flags, which the retiming replaces by the current frame's while it runs
    /// and puts back at its end (A may serve several output frames).
    ProcessBuffer savedFlags;

    /// The trace ends of the channel-wise retiming, per cell of A for the forward (+d)
    /// and the backward (-d) trace: x, y, z in the current grid and the clip weight (x
    /// NaN: a solid cell, copied). Every channel traces the same way, so each thread
    /// traces its planes once per direction and run and reads them back for the other
    /// channels. Without the memory every channel traces again; the result is the same.
    ProcessBuffer traceEnds[2];
    float traceTime[2][StepBarrier::kMaxThreads] = {};
    bool traceFilled[2][StepBarrier::kMaxThreads] = {};

    /// The object whose workMaskU16 the run replaced, and what it held before.
    SmokeDynamicsMem* maskOwner = nullptr;
    uint16_t* savedMask = nullptr;

    void InstallMask(SmokeDynamicsMem* owner, uint16_t* mask)
    {
        if (!maskOwner) {
            maskOwner = owner;
            savedMask = owner->workMaskU16;
        }
        owner->workMaskU16 = mask;
    }
    void RemoveMask()
    {
        if (maskOwner) maskOwner->workMaskU16 = savedMask;
        maskOwner = nullptr;
        savedMask = nullptr;
    }
    ~ProcessRun() { RemoveMask(); }
};

/// The cell of the current frame that lies at the same container cell as cell
/// (x, y, z) of work object A, clamped into the current grid.
struct MatchingCell {
    int64_t index;
    bool clamped;  ///< some axis had to be clamped
};

/// Maps A's cells to the current frame's: per axis A's offset minus the current one.
struct CellMatch {
    GridDims cur;
    int32_t shift[3];

    CellMatch(const SmokeDynamicsMem& a, const SmokeDynamicsMem& current)
        : cur{current.Nx(), current.Ny(), current.Nz(), current.strideX},
          shift{a.gridCells[0].N0 - current.gridCells[0].N0, a.gridCells[1].N0 - current.gridCells[1].N0,
                a.gridCells[2].N0 - current.gridCells[2].N0}
    {
    }

    MatchingCell At(int32_t x, int32_t y, int32_t z) const
    {
        const int64_t c[3] = {int64_t{x} + shift[0], int64_t{y} + shift[1], int64_t{z} + shift[2]};
        const int32_t n[3] = {cur.nx, cur.ny, cur.nz};
        int32_t k[3];
        bool clamped = false;
        for (int a = 0; a < 3; ++a) {
            const int64_t v = c[a] < 0 ? 0 : (c[a] > n[a] - 1 ? n[a] - 1 : c[a]);
            clamped = clamped || v != c[a];
            k[a] = static_cast<int32_t>(v);
        }
        return {cur.Index(k[0], k[1], k[2]), clamped};
    }

    /// A grid position of A as a grid position of the current frame.
    void ToCurrent(float& x, float& y, float& z) const
    {
        x += static_cast<float>(shift[0]);
        y += static_cast<float>(shift[1]);
        z += static_cast<float>(shift[2]);
    }
};

/// The flags a retimed cell is written with: the kernels' flags (the current frame's
/// obstacles and sources, plus their marks), but A's own obstacle and wall bits, which
/// the destination already holds from the first pass.
inline uint16_t RetimedFlags(uint16_t kernelFlags, uint16_t destinationFlags)
{
    return static_cast<uint16_t>((kernelFlags & ~VOXEL_SOLID) | (destinationFlags & VOXEL_SOLID));
}

/// Whether the grid of an object can be walked by the per-frame passes.
inline bool ProcessGridOf(const SmokeDynamicsMem& o, GridDims& d)
{
    d = GridDims{o.Nx(), o.Ny(), o.Nz(), o.strideX};
    return d.Usable() && o.cellCount >= d.CellCount();
}

/// Runs body(x) for the interior x planes of thread index of count (planes index + 1,
/// index + 1 + count, ...). Before each plane thread 0 asks for cancellation; every
/// thread leaves when the cancel flag is set and passes the pause point.
template <typename Body>
inline void ForInteriorPlanes(SmokeDynamicsMem& a, int index, int count, int32_t nx, Body&& body)
{
    for (int32_t x = index + 1; x <= nx - 2; x += count) {
        a.CheckCancel(index, count);
        if (a.cancelFlag.load(std::memory_order_relaxed)) break;
        a.PausePoint(index, count);
        body(x);
    }
}

template <typename T>
inline T* FieldOf(const SmokeDynamicsMem& o, FieldId id)
{
    return static_cast<T*>(o.fieldData[id]);
}
