// Empty-voxel marking on the process's helper threads, in storage the object keeps from
// frame to frame: the flags must be those of the definition for every thread count and
// for frames that grow and shrink, and a marking whose storage cannot be had must leave
// the flags as they were.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <new>
#include <random>
#include <vector>

#include "cache/EmptyVoxels.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VfError.h"
#include "core/VoxelFlags.h"
#include "core/VoxelSample.h"
#include "platform/HelperPool.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

constexpr FieldId kChannels[] = {FIELD_OUT_SMOKE,      FIELD_OUT_FIRE,       FIELD_OUT_TEMPERATURE,
                                 FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z};
constexpr int kAll = SAMPLE_SMOKE | SAMPLE_FUEL | SAMPLE_TEMPERATURE | SAMPLE_VELOCITY;

struct Size {
    int nx, ny, nz;
};

/// Gives the object a grid of `s` with the flags and every marked channel, in fresh
/// storage (the marking's own storage stays with the object).
void Resize(SmokeDynamicsMem& o, Size s)
{
    for (FieldId id : kChannels) o.FreeField(id);
    o.FreeField(FIELD_FLAGS);
    const int n[3] = {s.nx, s.ny, s.nz};
    for (int a = 0; a < 3; ++a) o.gridCells[a] = GridAxisCells{0, n[a], n[a]};
    o.strideX = int64_t{s.ny} * s.nz;
    o.cellCount = int64_t{s.nx} * o.strideX;
    ASSERT_TRUE(o.AllocateField(FIELD_FLAGS));
    for (FieldId id : kChannels) ASSERT_TRUE(o.AllocateField(id));
}

int64_t At(Size s, int x, int y, int z) { return (int64_t{x} * s.ny + y) * s.nz + z; }

/// A frame with data in every channel: a blob per channel whose box differs (so whole
/// rows and planes of one channel are zeros where another holds values), specks of
/// values anywhere, values just around the thresholds, solid voxels, stale empty bits
/// and bits that must survive. Values are multiples of 1/64 or tiny, so sums are exact.
void Fill(SmokeDynamicsMem& o, Size s, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pct(0, 999);
    std::uniform_int_distribution<int> step(-64, 64);
    auto* flags = static_cast<uint16_t*>(o.fieldData[FIELD_FLAGS]);
    float* ch[6];
    for (int c = 0; c < 6; ++c) ch[c] = static_cast<float*>(o.fieldData[kChannels[c]]);
    for (int x = 0; x < s.nx; ++x)
        for (int y = 0; y < s.ny; ++y)
            for (int z = 0; z < s.nz; ++z) {
                const int64_t i = At(s, x, y, z);
                uint16_t f = 0;
                const int r = pct(rng);
                if (r < 30) f |= VOXEL_OBSTACLE;
                else if (r < 40) f |= VOXEL_WALL;
                if (pct(rng) < 500) f |= VOXEL_EMPTY;
                if (pct(rng) < 200) f |= VOXEL_SOURCE | VOXEL_MARKED;
                flags[i] = f;
                for (int c = 0; c < 6; ++c) {
                    // Channel c's blob: a box shifted with c along every axis.
                    const bool inBlob = x * 5 > s.nx * (1 + c % 3) && x * 5 < s.nx * (3 + c % 2) &&
                                        y * 4 > s.ny * (c % 2 + 1) && y * 4 < s.ny * 3 && z * 3 > s.nz &&
                                        z * 3 < s.nz * (2 + (c == 5));
                    float v = 0.0f;
                    const int p = pct(rng);
                    if (inBlob ? p < 300 : p < 2) v = static_cast<float>(step(rng)) / 64.0f;
                    else if (inBlob && p < 320) v = (p % 2 ? 2.5e-5f : -4e-4f);
                    ch[c][i] = c == 0 ? std::fabs(v) : v;
                }
            }
}

bool Solid(uint16_t f) { return (f & (VOXEL_OBSTACLE | VOXEL_WALL)) != 0; }

/// The flags of the definition, voxel by voxel in double precision.
std::vector<uint16_t> Reference(SmokeDynamicsMem& o, Size s)
{
    const auto* flags = static_cast<const uint16_t*>(o.fieldData[FIELD_FLAGS]);
    const float* ch[6];
    for (int c = 0; c < 6; ++c) ch[c] = static_cast<const float*>(o.fieldData[kChannels[c]]);
    std::vector<uint16_t> out(flags, flags + o.cellCount);
    for (int x = 1; x < s.nx - 1; ++x)
        for (int y = 1; y < s.ny - 1; ++y)
            for (int z = 1; z < s.nz - 1; ++z) {
                const int64_t i = At(s, x, y, z);
                bool empty = true;
                if (!(flags[i] & VOXEL_WALL)) {
                    double sm = 0, fu = 0, te = 0, ve = 0;
                    for (int dx = -1; dx <= 1; ++dx)
                        for (int dy = -1; dy <= 1; ++dy)
                            for (int dz = -1; dz <= 1; ++dz) {
                                const int64_t n = At(s, x + dx, y + dy, z + dz);
                                if (Solid(flags[n])) continue;
                                sm += ch[0][n];
                                fu += ch[1][n];
                                te += ch[2][n];
                                for (int c = 3; c < 6; ++c) ve += double(ch[c][n]) * ch[c][n];
                            }
                    empty = sm < 1e-4 && std::fabs(fu) < 1e-4 && te < 1e-4 && ve < 1e-6;
                }
                out[i] = static_cast<uint16_t>((out[i] & ~VOXEL_EMPTY) | (empty ? VOXEL_EMPTY : 0));
            }
    return out;
}

std::vector<uint16_t> Flags(SmokeDynamicsMem& o)
{
    const auto* f = static_cast<const uint16_t*>(o.fieldData[FIELD_FLAGS]);
    return {f, f + o.cellCount};
}

void SetFlags(SmokeDynamicsMem& o, const std::vector<uint16_t>& v)
{
    std::copy(v.begin(), v.end(), static_cast<uint16_t*>(o.fieldData[FIELD_FLAGS]));
}

// Large enough that eight threads get shares of their own (the shares are bounded by
// work), and different enough in every axis that kept rows and planes are too small
// or larger than needed from frame to frame.
const Size kSeries[] = {{12, 10, 14}, {90, 84, 96}, {40, 100, 30}, {70, 40, 130}, {96, 90, 84}, {9, 9, 9}};

TEST(EmptyVoxelsPoolThread, EveryThreadCountGivesTheDefinitionAcrossFramesThatGrowAndShrink)
{
    RunBounded([] {
        SmokeDynamicsMem o;
        unsigned seed = 7;
        for (const Size& s : kSeries) {
            Resize(o, s);
            Fill(o, s, seed++);
            const std::vector<uint16_t> before = Flags(o);
            const std::vector<uint16_t> expected = Reference(o, s);
            ASSERT_NE(before, expected);
            for (int threads = 1; threads <= 8; ++threads) {
                SetFlags(o, before);
                const int used = MarkEmptyVoxelsOnPool(o, kAll, threads);
                EXPECT_GE(used, 1);
                EXPECT_LE(used, threads);
                EXPECT_TRUE(Flags(o) == expected) << s.nx << "x" << s.ny << "x" << s.nz << ", " << threads << " threads";
                EXPECT_EQ(o.activeThreads, 0);
            }
            // Shares of a few cells each (as many as the threads, whatever the grid)
            // work in the same kept storage.
            for (int threads : {1, 3, 8}) {
                SetFlags(o, before);
                MarkEmptyVoxelsOnPool(o, kAll, threads, {}, MarkingPoolSeam{nullptr, 1});
                EXPECT_TRUE(Flags(o) == expected) << s.nx << "x" << s.ny << "x" << s.nz << ", small shares on "
                                                  << threads;
            }
            // And a direct caller marking the whole grid.
            SetFlags(o, before);
            o.MarkEmptyVoxelsWorker(0, 1, kAll);
            EXPECT_TRUE(Flags(o) == expected) << s.nx << "x" << s.ny << "x" << s.nz << ", worker";
        }
    });
}

TEST(EmptyVoxelsPoolThread, SharesAreBoundedByTheWorkAndNoThreadIsStartedPerFrame)
{
    RunBounded([] {
        struct Row {
            Size size;
            int threads;
            int expect;
        };
        // 2^16 interior cells a share at least.
        const Row rows[] = {
            {{12, 10, 14}, 8, 1}, {{42, 42, 42}, 8, 1}, {{66, 66, 66}, 8, 4}, {{66, 66, 66}, 2, 2}, {{90, 84, 96}, 8, 8},
            {{90, 84, 96}, 3, 3}, {{90, 84, 96}, 0, 1}, {{4, 300, 300}, 8, 2},
        };
        SmokeDynamicsMem o;
        for (const Row& r : rows) {
            Resize(o, r.size);
            Fill(o, r.size, 3);
            EXPECT_EQ(MarkEmptyVoxelsOnPool(o, kAll, r.threads), r.expect)
                << r.size.nx << "x" << r.size.ny << "x" << r.size.nz << " on " << r.threads;
        }
        // Frame after frame, the helpers are the pool's: none is started for a frame.
        Resize(o, {90, 84, 96});
        Fill(o, {90, 84, 96}, 4);
        MarkEmptyVoxelsOnPool(o, kAll, 8);
        const size_t threads = HelperPool::Shared().Threads();
        for (int frame = 0; frame < 5; ++frame) MarkEmptyVoxelsOnPool(o, kAll, 8);
        EXPECT_EQ(HelperPool::Shared().Threads(), threads);
    });
}

TEST(EmptyVoxelsPoolThread, StorageThatCannotBeHadLeavesTheFlagsAndReports)
{
    RunBounded([] {
        SmokeDynamicsMem o;
        // A small frame first, so that the object keeps storage too small for the next.
        Resize(o, kSeries[0]);
        Fill(o, kSeries[0], 1);
        MarkEmptyVoxelsOnPool(o, kAll, 4);

        const Size big = kSeries[1];
        Resize(o, big);
        Fill(o, big, 2);
        const std::vector<uint16_t> before = Flags(o);
        const std::vector<uint16_t> expected = Reference(o, big);
        // Fail each allocation in turn, until a marking needs no more than were failed.
        int failures = 0;
        for (int failAt = 0;; ++failAt) {
            int seen = 0;
            auto seam = [&](size_t) {
                if (seen++ == failAt) throw std::bad_alloc();
            };
            SetFlags(o, before);
            bool threw = false;
            try {
                MarkEmptyVoxelsOnPool(o, kAll, 8, seam);
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            if (!threw) {
                EXPECT_TRUE(Flags(o) == expected) << "after " << failures << " failed allocations";
                break;
            }
            ++failures;
            EXPECT_TRUE(Flags(o) == before) << "allocation " << failAt << " failed";
            EXPECT_EQ(o.activeThreads, 0);
            // The object is free and its kept storage usable by the next operation.
            SetFlags(o, before);
            EXPECT_EQ(MarkEmptyVoxelsOnPool(o, kAll, 2), 2);
            EXPECT_TRUE(Flags(o) == expected) << "two threads after allocation " << failAt << " failed";
            // Every later attempt starts from the same kept storage: one thread's rows
            // for this frame, nothing for the other threads or the shares' planes.
            o.markingKeep.reset();
            SetFlags(o, before);
            MarkEmptyVoxelsOnPool(o, kAll, 1);
            ASSERT_LT(failAt, 1000);
        }
        EXPECT_GT(failures, 3) << "the seam must see the rows and planes grow";
    }, std::chrono::seconds(600));  // a marking per failed allocation: slow on a busy machine
}

TEST(EmptyVoxelsPoolThread, RefusedWhileATeamHoldsTheObject)
{
    RunBounded([] {
        SmokeDynamicsMem o;
        Resize(o, kSeries[1]);
        Fill(o, kSeries[1], 5);
        const std::vector<uint16_t> before = Flags(o);
        bool refused = false;
        o.RunThreaded(2, [&](int index, int count) {
            o.Sync(index, count, [&] {
                o.cancelFlag.store(1);
                try {
                    MarkEmptyVoxelsOnPool(o, kAll, 4);
                } catch (const VfError&) {
                    refused = true;
                }
                EXPECT_EQ(o.cancelFlag.load(), 1);
                o.cancelFlag.store(0);
            });
        });
        EXPECT_TRUE(refused);
        EXPECT_TRUE(Flags(o) == before);
        // A cancel left over does not skip the next marking.
        o.cancelFlag.store(1);
        MarkEmptyVoxelsOnPool(o, kAll, 4);
        EXPECT_TRUE(Flags(o) == Reference(o, kSeries[1]));
    });
}

}  // namespace KVR_UNITY_ID
