// Empty-voxel marking (operation 62 and its per-thread body) and the obstacle filling
// of a loaded frame.
#include "cache/EmptyVoxels.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include "core/FieldIds.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VfError.h"
#include "core/VoxelFlags.h"
#include "core/VoxelSample.h"
#include "platform/Processors.h"

namespace {

// A selected channel is empty around a voxel when its neighbourhood sum is below
// these. Smoke and temperature are compared signed (a negative temperature sum is
// "nothing there"), fuel by magnitude since fire is stored negative.
constexpr float kScalarEmpty = 1e-4f;
constexpr float kVelocityEmpty = 1e-6f;

enum class ChannelKind { Signed, Magnitude, Velocity };

/// One channel the marking looks at.
struct MarkChannel {
    ChannelKind kind;
    const float* a;  // the value, or velocity x
    const float* b;  // velocity y
    const float* c;  // velocity z

    float At(int64_t i) const
    {
        if (kind != ChannelKind::Velocity) return a[i];
        return (a[i] * a[i] + b[i] * b[i]) + c[i] * c[i];
    }

    bool IsEmpty(float sum) const
    {
        switch (kind) {
        case ChannelKind::Signed:
            return sum < kScalarEmpty;
        case ChannelKind::Magnitude:
            return std::fabs(sum) < kScalarEmpty;
        case ChannelKind::Velocity:
            return std::fabs(sum) < kVelocityEmpty;
        }
        return false;
    }
};

// Threads of the marking own whole x planes but read the solid bits of the planes
// next to theirs, which another thread may be rewriting (its empty bit) at that
// moment: every flags access of the marking goes through an atomic reference. Relaxed
// order is enough, the bits read (0x22) are never changed by the marking.
uint16_t LoadFlags(uint16_t* flags, int64_t i)
{
    return std::atomic_ref<uint16_t>(flags[i]).load(std::memory_order_relaxed);
}

void StoreFlags(uint16_t* flags, int64_t i, uint16_t value)
{
    std::atomic_ref<uint16_t>(flags[i]).store(value, std::memory_order_relaxed);
}

bool IsSolid(uint16_t f) { return (f & VOXEL_SOLID) != 0; }

}  // namespace

void SmokeDynamicsMem::MarkEmptyVoxelsWorker(int threadIndex, int threadCount, int selector)
{
    if (selector == 0) return;
    if (threadCount < 1 || threadIndex < 0 || threadIndex >= threadCount) return;
    auto* flags = static_cast<uint16_t*>(fieldData[FIELD_FLAGS]);
    if (!flags) return;

    auto field = [this](FieldId id) { return static_cast<const float*>(fieldData[id]); };
    MarkChannel channels[4];
    int channelCount = 0;
    if ((selector & SAMPLE_SMOKE) && field(FIELD_OUT_SMOKE))
        channels[channelCount++] = {ChannelKind::Signed, field(FIELD_OUT_SMOKE), nullptr, nullptr};
    if ((selector & SAMPLE_FUEL) && field(FIELD_OUT_FIRE))
        channels[channelCount++] = {ChannelKind::Magnitude, field(FIELD_OUT_FIRE), nullptr, nullptr};
    if ((selector & SAMPLE_TEMPERATURE) && field(FIELD_OUT_TEMPERATURE))
        channels[channelCount++] = {ChannelKind::Signed, field(FIELD_OUT_TEMPERATURE), nullptr, nullptr};
    // All three components are needed to form the speed; a velocity with a missing
    // component counts as absent rather than being read through a null array.
    if ((selector & SAMPLE_VELOCITY) && field(FIELD_OUT_VELOCITY_X) && field(FIELD_OUT_VELOCITY_Y) &&
        field(FIELD_OUT_VELOCITY_Z))
        channels[channelCount++] = {ChannelKind::Velocity, field(FIELD_OUT_VELOCITY_X),
                                    field(FIELD_OUT_VELOCITY_Y), field(FIELD_OUT_VELOCITY_Z)};
    // Every thread comes to the same decision here.
    if (channelCount == 0) return;

    const int nx = Nx();
    const int ny = Ny();
    const int nz = Nz();
    if (nx < 3 || ny < 3 || nz < 3) return;
    const int64_t sx = strideX;

    // The 27-voxel sums are taken separably: for each row y of a plane, xSum[z] adds
    // the three voxels x-1..x+1 (solid ones left out); three consecutive rows of those
    // give yzSum[z], and three consecutive entries of that the neighbourhood sum. The
    // order of the additions depends only on the voxel, never on the thread count.
    std::vector<float> scratch;
    std::vector<uint8_t> freeRows;
    try {
        scratch.assign(static_cast<size_t>(channelCount) * 4 * static_cast<size_t>(nz), 0.0f);
        freeRows.assign(3 * static_cast<size_t>(nz), 0);
    } catch (const std::bad_alloc&) {
        throw VfError(L"Not enough memory to mark empty voxels.");
    }
    auto xSumRow = [&](int c, int y) { return scratch.data() + (static_cast<size_t>(c) * 4 + y % 3) * nz; };
    auto yzSumRow = [&](int c) { return scratch.data() + (static_cast<size_t>(c) * 4 + 3) * nz; };

    auto fillXSums = [&](int x, int y) {
        const int64_t row = static_cast<int64_t>(x) * sx + static_cast<int64_t>(y) * nz;
        // Which voxels of the three rows x-1, x, x+1 take part, read once for all channels.
        for (int dx = 0; dx < 3; ++dx) {
            const int64_t start = row + (dx - 1) * sx;
            uint8_t* free = freeRows.data() + static_cast<size_t>(dx) * nz;
            for (int z = 0; z < nz; ++z) free[z] = IsSolid(LoadFlags(flags, start + z)) ? 0 : 1;
        }
        const uint8_t* free0 = freeRows.data();
        const uint8_t* free1 = free0 + nz;
        const uint8_t* free2 = free1 + nz;
        for (int c = 0; c < channelCount; ++c) {
            const MarkChannel& ch = channels[c];
            float* out = xSumRow(c, y);
            for (int z = 0; z < nz; ++z) {
                const int64_t i = row + z;
                const float a = free0[z] ? ch.At(i - sx) : 0.0f;
                const float b = free1[z] ? ch.At(i) : 0.0f;
                const float d = free2[z] ? ch.At(i + sx) : 0.0f;
                out[z] = (a + b) + d;
            }
        }
    };

    for (int x = threadIndex + 1; x < nx - 1; x += threadCount) {
        if (cancelFlag.load(std::memory_order_relaxed) != 0) break;
        fillXSums(x, 0);
        fillXSums(x, 1);
        for (int y = 1; y < ny - 1; ++y) {
            fillXSums(x, y + 1);
            for (int c = 0; c < channelCount; ++c) {
                const float* below = xSumRow(c, y - 1);
                const float* here = xSumRow(c, y);
                const float* above = xSumRow(c, y + 1);
                float* out = yzSumRow(c);
                for (int z = 0; z < nz; ++z) out[z] = (below[z] + here[z]) + above[z];
            }
            const int64_t row = static_cast<int64_t>(x) * sx + static_cast<int64_t>(y) * nz;
            for (int z = 1; z < nz - 1; ++z) {
                const int64_t i = row + z;
                const uint16_t old = LoadFlags(flags, i);
                bool empty = true;
                if ((old & VOXEL_WALL) == 0) {
                    for (int c = 0; c < channelCount && empty; ++c) {
                        const float* s = yzSumRow(c);
                        empty = channels[c].IsEmpty((s[z - 1] + s[z]) + s[z + 1]);
                    }
                }
                const auto updated =
                    static_cast<uint16_t>((old & ~VOXEL_EMPTY) | (empty ? VOXEL_EMPTY : 0));
                if (updated != old) StoreFlags(flags, i, updated);
            }
        }
    }
}

int MarkEmptyVoxelsOnThreads(SmokeDynamicsMem& object, int selector, int threads, const ThreadStarter& startThread)
{
    // Set once thread 0 runs, that is once this call owns the object's team.
    bool ran = false;
    auto kernel = [&](int index, int count) {
        // A cancel left over from an earlier operation must not skip the marking; it
        // is cleared before any thread looks at it.
        object.Sync(index, count, [&] {
            ran = true;
            object.cancelFlag.store(0, std::memory_order_relaxed);
            object.activeThreads = count;
        });
        object.MarkEmptyVoxelsWorker(index, count, selector);
    };
    try {
        const int used = object.RunThreaded(threads, kernel, startThread);
        object.activeThreads = 0;
        return used;
    } catch (...) {
        // Another operation's team is left alone when this one never ran.
        if (ran) object.activeThreads = 0;
        throw;
    }
}

void SmokeDynamicsMem::MarkEmptyVoxels(int selector)
{
    // Threads only pay off on grids of some size, and a selector of 0 marks nothing;
    // the result is the same for every thread count.
    constexpr int64_t kCellsWorthThreads = int64_t{1} << 16;
    const bool worthThreads = selector != 0 && cellCount >= kCellsWorthThreads;
    MarkEmptyVoxelsOnThreads(*this, selector, worthThreads ? ProcessorCount() : 1);
}

void SmokeDynamicsMem::FillObstacleVoxels()
{
    auto* flags = static_cast<uint16_t*>(fieldData[FIELD_FLAGS]);
    if (!flags) return;
    const int nx = Nx();
    const int ny = Ny();
    const int nz = Nz();
    if (nx < 3 || ny < 3 || nz < 3) return;
    const int64_t sx = strideX;

    float* present[7];
    int count = 0;
    for (FieldId id : {FIELD_OUT_SMOKE, FIELD_OUT_FIRE, FIELD_OUT_TEMPERATURE, FIELD_OUT_VELOCITY_X,
                       FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z, FIELD_OUT_OXYGEN}) {
        if (fieldData[id]) present[count++] = static_cast<float*>(fieldData[id]);
    }
    if (count == 0) return;

    auto forInterior = [&](auto&& body) {
        for (int x = 1; x < nx - 1; ++x)
            for (int y = 1; y < ny - 1; ++y) {
                const int64_t row = static_cast<int64_t>(x) * sx + static_cast<int64_t>(y) * nz;
                for (int z = 1; z < nz - 1; ++z) body(row + z);
            }
    };

    // Obstacle voxels take the average of their free neighbourhood. They read only
    // free voxels and write only obstacle voxels, so the order of the pass does not
    // matter; the divisor stays 27 however many neighbours were free.
    forInterior([&](int64_t i) {
        if ((flags[i] & VOXEL_OBSTACLE) == 0) return;
        for (int c = 0; c < count; ++c) {
            const float* values = present[c];
            float sum = 0.0f;
            for (int dx = -1; dx <= 1; ++dx)
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dz = -1; dz <= 1; ++dz) {
                        const int64_t n = i + dx * sx + static_cast<int64_t>(dy) * nz + dz;
                        if (!IsSolid(flags[n])) sum += values[n];
                    }
            present[c][i] = sum / 27.0f;
        }
    });

    // Every other voxel (walls included) is attenuated by its share of free
    // neighbours, itself counted.
    forInterior([&](int64_t i) {
        if (flags[i] & VOXEL_OBSTACLE) return;
        int solid = 0;
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dz = -1; dz <= 1; ++dz)
                    solid += IsSolid(flags[i + dx * sx + static_cast<int64_t>(dy) * nz + dz]) ? 1 : 0;
        if (solid == 0) return;  // a factor of exactly 1
        const float factor = static_cast<float>(27 - solid) / 27.0f;
        for (int c = 0; c < count; ++c) present[c][i] *= factor;
    });
}
