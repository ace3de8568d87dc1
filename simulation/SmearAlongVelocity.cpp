// Motion blur of the output smoke: each voxel becomes the mean of samples taken along
// its velocity over a time span centred on the frame.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "core/VoxelSample.h"
#include "platform/FieldMemory.h"
#include "platform/Processors.h"
#include "simulation/OutputFilters.h"
#include "simulation/StepSupport.h"

namespace {

/// Sample positions a smear of one voxel takes (values below 1 count as 1).
int SampleCount(int samples) { return samples < 1 ? 1 : samples; }

struct AxisStep {
    int64_t index;  ///< lower cell
    int64_t step;   ///< elements to the upper cell (0 on a one-cell axis)
    float weight;   ///< of the upper cell
};

/// The lower cell and weight along one axis of `count` cells at coordinate c.
inline AxisStep Axis(float c, int count, int64_t stride)
{
    if (count < 2) return {0, 0, 0.0f};
    if (c <= 0.5f) return {0, stride, 0.0f};
    if (c >= static_cast<float>(count) - 0.5f) return {int64_t{count - 2} * stride, stride, 1.0f};
    const int i = static_cast<int>(c - 0.5f);
    return {int64_t{i} * stride, stride, c - static_cast<float>(i) - 0.5f};
}

/// The grid's sizes, read once per call rather than per sample.
struct SmearGrid {
    int nx, ny, nz;
    int64_t strideX;
};

/// SampleSmearField's blend, inlined into the smear's sample loop.
inline float Trilinear(const SmearGrid& g, float x, float y, float z, const float* values)
{
    const AxisStep ax = Axis(x, g.nx, g.strideX);
    const AxisStep ay = Axis(y, g.ny, g.nz);
    const AxisStep az = Axis(z, g.nz, 1);
    const float* p = values + ax.index + ay.index + az.index;
    // Exact at both ends: a weight of 1 (clamped at the upper face) reads that cell alone.
    auto lerp = [](float a, float b, float w) { return a * (1.0f - w) + b * w; };
    const float c00 = lerp(p[0], p[az.step], az.weight);
    const float c01 = lerp(p[ay.step], p[ay.step + az.step], az.weight);
    const float c10 = lerp(p[ax.step], p[ax.step + az.step], az.weight);
    const float c11 = lerp(p[ax.step + ay.step], p[ax.step + ay.step + az.step], az.weight);
    return lerp(lerp(c00, c01, ay.weight), lerp(c10, c11, ay.weight), ax.weight);
}

void SmearShare(SmearThreadArgs& a)
{
    SmokeDynamicsMem& o = *a.object;
    const int nx = o.Nx(), ny = o.Ny(), nz = o.Nz();
    const uint16_t* flags = step::U16(o, FIELD_FLAGS);
    const float* own[3] = {step::F(o, FIELD_OUT_VELOCITY_X), step::F(o, FIELD_OUT_VELOCITY_Y),
                           step::F(o, FIELD_OUT_VELOCITY_Z)};
    const float inv = o.invVoxelSize;
    const int samples = SampleCount(a.samples);
    const float half = a.amount / 2.0f;
    const float spacing = samples > 1 ? a.amount / static_cast<float>(samples - 1) : 0.0f;
    const float dims[3] = {static_cast<float>(nx), static_cast<float>(ny), static_cast<float>(nz)};
    auto flagsAt = [&](int64_t i) -> uint16_t { return flags ? flags[i] : uint16_t{0}; };
    const SmearGrid grid{nx, ny, nz, o.strideX};

    for (int x = a.index; x < nx; x += a.count) {
        if (o.cancelFlag.load(std::memory_order_relaxed) != 0) break;
        for (int y = 0; y < ny; ++y) {
            for (int z = 0; z < nz; ++z) {
                const int64_t i = int64_t{x} * o.strideX + int64_t{y} * nz + z;
                const float value = a.input[i];
                if (flagsAt(i) & VOXEL_SOLID_OR_SOURCE) {
                    a.output[i] = value;
                    continue;
                }
                float v[3] = {0.0f, 0.0f, 0.0f};
                if (a.source) {
                    const SDPoint3 corner{(static_cast<float>(o.gridCells[0].N0 + x)) * o.voxelSize - o.halfLmax.x,
                                          (static_cast<float>(o.gridCells[1].N0 + y)) * o.voxelSize - o.halfLmax.y,
                                          (static_cast<float>(o.gridCells[2].N0 + z)) * o.voxelSize};
                    VoxelSample sample;
                    InitVoxelSample(&sample);
                    if (a.source->SampleAt(corner, SAMPLE_VELOCITY | SAMPLE_EMPTY_VOXELS, &sample)) {
                        v[0] = sample.velocity.x * inv;
                        v[1] = sample.velocity.y * inv;
                        v[2] = sample.velocity.z * inv;
                    }
                } else {
                    for (int c = 0; c < 3; ++c) v[c] = own[c] ? own[c][i] * inv : 0.0f;
                }
                const float centre[3] = {static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f,
                                         static_cast<float>(z) + 0.5f};
                float sum = 0.0f;
                int counted = 0;
                for (int l = 0; l < samples; ++l) {
                    const float s = samples == 1 ? 0.0f : static_cast<float>(l) * spacing - half;
                    float q[3];
                    int cell[3];
                    bool inside = true;
                    for (int c = 0; c < 3 && inside; ++c) {
                        q[c] = centre[c] + s * v[c];
                        // NaN fails both tests and is skipped with the outside points.
                        inside = q[c] >= 0.0f && q[c] < dims[c];
                        if (inside) cell[c] = static_cast<int>(q[c]);
                    }
                    if (!inside) continue;
                    const int64_t at = int64_t{cell[0]} * o.strideX + int64_t{cell[1]} * nz + cell[2];
                    if (flagsAt(at) & VOXEL_SOLID_OR_SOURCE) continue;
                    sum += Trilinear(grid, q[0], q[1], q[2], a.input);
                    ++counted;
                }
                a.output[i] = counted ? sum * (1.0f / static_cast<float>(counted)) : value;
            }
        }
    }
}

/// Worker entry of the smear: the body with the thread's record.
void SmearThreadProc(SmearThreadArgs* args) { args->object->SmearAlongVelocityThread(args); }

}  // namespace

FilterArray::FilterArray(size_t count) : bytes_(count * sizeof(float))
{
    data_ = static_cast<float*>(MapAllocZeroed(bytes_));
    if (data_) TouchStorage(data_, bytes_);
}

FilterArray::~FilterArray()
{
    // A mapping the system refuses to release stays; nothing else can be done here.
    if (data_) MapFree(data_, bytes_);
}

float SampleSmearField(const SmokeDynamicsMem& o, float x, float y, float z, const float* values)
{
    return Trilinear(SmearGrid{o.Nx(), o.Ny(), o.Nz(), o.strideX}, x, y, z, values);
}

void SmokeDynamicsMem::SmearAlongVelocityThread(SmearThreadArgs* args)
{
    if (args == nullptr || args->object == nullptr) return;
    SmearShare(*args);
    Sync(args->index, args->count);
}

void SmokeDynamicsMem::SmearAlongVelocity(int mode, float amount, int samples, VoxelFlowBase* source)
{
    if (cellCount <= 0 || Nx() <= 0 || Ny() <= 0 || Nz() <= 0) return;
    if (source ? source->GetField(FIELD_OUT_VELOCITY_X) == nullptr : fieldData[FIELD_OUT_VELOCITY_X] == nullptr)
        return;
    float* smoke = step::F(*this, FIELD_OUT_SMOKE);
    if (amount == 0.0f || smoke == nullptr || mode == 0) return;

    // A smear that cannot have its array leaves every field as it was.
    const size_t cells = static_cast<size_t>(cellCount);
    const FilterArray output(cells);
    // Every voxel's value is written (a cancelled smear's array is not used).
    if (!output) return;
    smearOffsets[0] = Nz() + 1;
    smearOffsets[1] = strideX + 1;
    smearOffsets[2] = strideX + Nz();
    smearOffsets[3] = strideX + Nz() + 1;

    const int threads = std::min(ProcessorCount(), 48);
    bool ran = false;
    try {
        RunThreaded(threads, [&](int index, int count) {
            Sync(index, count, [&] {
                ran = true;
                cancelFlag.store(0, std::memory_order_relaxed);
                activeThreads = count > 1 ? count : 0;
            });
            SmearThreadArgs args;
            args.object = this;
            args.index = index;
            args.count = count;
            args.source = source;
            args.input = smoke;
            args.output = output.get();
            args.mode = mode;
            args.samples = SampleCount(samples);
            args.amount = amount;
            SmearThreadProc(&args);
        });
    } catch (...) {
        if (ran) activeThreads = 0;
        throw;
    }
    activeThreads = 0;
    // A cancelled smear filled only some planes: the smoke stays as it was.
    if (cancelFlag.load(std::memory_order_relaxed) != 0) return;
    std::memcpy(smoke, output.get(), cells * sizeof(float));

    // A loaded frame's output velocity has done its work. During a run the step owns
    // these arrays (its scratch and the next step's copy target): they stay.
    if (fieldsAllocated == 0)
        for (FieldId id : {FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z})
            if (fieldData[id] != nullptr) FreeField(id);
}
