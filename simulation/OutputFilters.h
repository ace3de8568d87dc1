// The records of the two output filters' thread bodies, and the trilinear read of the
// smear. A host reaches the filters through the object (SmearAlongVelocity,
// SharpenField); the records are what each thread of the filter's team is handed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/Export.h"

class SmokeDynamicsMem;
class VoxelFlowBase;

/// One thread's share of a smear: planes index, index + count, ... of the output smoke
/// (input) are smeared into output.
struct SmearThreadArgs {
    SmokeDynamicsMem* object = nullptr;
    int32_t index = 0;
    int32_t count = 1;
    VoxelFlowBase* source = nullptr;  ///< whose output velocity is sampled; null: the object's own
    const float* input = nullptr;     ///< the output smoke, read only while the smear runs
    float* output = nullptr;          ///< one float per cell
    int32_t mode = 0;
    int32_t samples = 1;  ///< at least 1
    float amount = 0.0f;  ///< time span of the smear
};

/// One thread's share of the three blur passes of a sharpen and of the unsharp mask.
struct SharpenThreadArgs {
    SmokeDynamicsMem* object = nullptr;
    int32_t index = 0;
    int32_t count = 1;
    int32_t fire = 0;          ///< the output fire: values at or below 0 blur as 0
    int32_t radius = 1;        ///< R: the kernel holds 2R + 1 taps
    float amount = 0.0f;
    const float* kernel = nullptr;
    float* field = nullptr;
    float* work1 = nullptr;    ///< the whole grid after the x pass
    float* work2 = nullptr;    ///< count planes of Ny * Nz floats: each thread's plane after the y pass
    float* rows = nullptr;     ///< count rows of Nz floats: each thread's z-pass row
};

/// A float array of one filter call, mapped straight from the system with huge pages
/// advised and made present at once (one large array per call would otherwise cost a
/// page fault per page, every call); null when it cannot be had. Released on scope exit.
class FilterArray {
public:
    explicit FilterArray(size_t count);
    ~FilterArray();
    FilterArray(const FilterArray&) = delete;
    FilterArray& operator=(const FilterArray&) = delete;
    float* get() const { return data_; }
    explicit operator bool() const { return data_ != nullptr; }

private:
    float* data_ = nullptr;
    size_t bytes_ = 0;
};

/// The trilinear value of `values` (one float per cell of the object's grid) at grid
/// coordinates (x, y, z), cell centres at integer + 0.5, clamped to the outermost
/// centres. An axis of one cell reads that cell alone.
KVR_API float SampleSmearField(const SmokeDynamicsMem& object, float x, float y, float z, const float* values);
