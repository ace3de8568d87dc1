// Empty-voxel marking on any number of threads, and the obstacle filling of a loaded
// frame, each checked against a brute-force reference over the 27-voxel neighbourhood.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "cache/EmptyVoxels.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VfError.h"
#include "core/VoxelFlags.h"
#include "core/VoxelSample.h"
#include "platform/HelperPool.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

// The three velocity components whose squares ReferenceMarking adds into one speed-squared sum;
// the order makes no difference to the sum.
constexpr FieldId kVelocity[3] = {FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z};
// The seven channels the filling touches, oxygen among them although the marking never reads it;
// ReferenceFill returns one entry per element in this order, so index c of its result belongs to
// kFillChannels[c].
constexpr FieldId kFillChannels[7] = {FIELD_OUT_SMOKE,      FIELD_OUT_FIRE,       FIELD_OUT_TEMPERATURE,
                                      FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z,
                                      FIELD_OUT_OXYGEN};

/// An object with a grid of the given size, a flags field and the listed fields.
struct Grid {
    // Holds the flags field and the listed fields allocated by the constructor; every test reaches
    // the code under test through this member.
    SmokeDynamicsMem object;
    int nx, ny, nz;

    // Each axis is set to GridAxisCells{0, n, n}, and strideX and cellCount are filled in before
    // any field is allocated, as AllocateField is called only after them.
    Grid(int x, int y, int z, std::initializer_list<FieldId> ids) : nx(x), ny(y), nz(z)
    {
        const int n[3] = {x, y, z};
        for (int a = 0; a < 3; ++a) object.gridCells[a] = GridAxisCells{0, n[a], n[a]};
        // strideX is y * z, so cells are laid out with x slowest and z fastest, the same order At
        // uses; the product is taken in 64 bits.
        object.strideX = static_cast<int64_t>(y) * z;
        object.cellCount = static_cast<int64_t>(x) * y * z;
        EXPECT_TRUE(object.AllocateField(FIELD_FLAGS));
        for (FieldId id : ids) EXPECT_TRUE(object.AllocateField(id));
    }

    // x-major index with z fastest; on the 11 x 9 x 13 random grid, At(1, 2, 3) = (1 * 9 + 2) * 13
    // + 3 = 146.
    int64_t At(int x, int y, int z) const { return (static_cast<int64_t>(x) * ny + y) * nz + z; }
    int64_t Cells() const { return object.cellCount; }
    // FillRandom, ReferenceMarking and ReferenceFill treat a null result here as a channel with no
    // storage and skip it.
    float* F(FieldId id) { return static_cast<float*>(object.fieldData[id]); }
    uint16_t* Flags() { return static_cast<uint16_t*>(object.fieldData[FIELD_FLAGS]); }
    // A copy of the flags, so a state can be kept as "before" or compared after the marking has
    // rewritten the field in place.
    std::vector<uint16_t> FlagsCopy() { return {Flags(), Flags() + Cells()}; }
    // Excludes the one-voxel shell on every face, which keeps ForNeighbours inside the grid; an 8
    // x 8 x 8 grid has 6 x 6 x 6 = 216 interior voxels.
    bool Interior(int x, int y, int z) const
    {
        return x > 0 && y > 0 && z > 0 && x < nx - 1 && y < ny - 1 && z < nz - 1;
    }
    template <class F>
    void ForEach(F&& f) const
    {
        // Visits cells in the same order as their indices, x outermost and z innermost.
        for (int x = 0; x < nx; ++x)
            for (int y = 0; y < ny; ++y)
                for (int z = 0; z < nz; ++z) f(x, y, z);
    }
    template <class F>
    void ForNeighbours(int x, int y, int z, F&& f) const
    {
        // All 27 voxels of the 3 x 3 x 3 block, the centre included, with no bounds check: callers
        // pass only interior voxels.
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dz = -1; dz <= 1; ++dz) f(At(x + dx, y + dy, z + dz));
    }
};

// Obstacles and walls both count as solid; a solid neighbour's values are left out of the marking
// sums and the obstacle average, and it counts against a free voxel's attenuation.
bool Solid(uint16_t f) { return (f & (VOXEL_OBSTACLE | VOXEL_WALL)) != 0; }

/// The flags the marking must leave: computed voxel by voxel from the definition, in
/// double precision.
std::vector<uint16_t> ReferenceMarking(Grid& g, int selector)
{
    // Starting from the current flags keeps the face voxels and every bit other than VOXEL_EMPTY
    // as they are.
    std::vector<uint16_t> out = g.FlagsCopy();
    const uint16_t* flags = g.Flags();
    // A channel takes part only when its selector bit is set and its field exists; otherwise its
    // pointer is null and its sum stays 0, below every threshold.
    const float* smoke = (selector & SAMPLE_SMOKE) ? g.F(FIELD_OUT_SMOKE) : nullptr;
    const float* fuel = (selector & SAMPLE_FUEL) ? g.F(FIELD_OUT_FIRE) : nullptr;
    const float* temp = (selector & SAMPLE_TEMPERATURE) ? g.F(FIELD_OUT_TEMPERATURE) : nullptr;
    // Velocity is checked for presence through its X component alone; the random grids allocate
    // all three components.
    const bool vel = (selector & SAMPLE_VELOCITY) && g.F(FIELD_OUT_VELOCITY_X);
    // With no channel taking part, nothing is marked or cleared, which the Unchanged rows below
    // rely on.
    if (!smoke && !fuel && !temp && !vel) return out;
    g.ForEach([&](int x, int y, int z) {
        if (!g.Interior(x, y, z)) return;
        const int64_t i = g.At(x, y, z);
        bool empty = true;
        // A wall voxel is empty whatever its neighbourhood holds; an obstacle voxel is still
        // summed, but its own value drops out because Solid is true for it.
        if (!(flags[i] & VOXEL_WALL)) {
            // Doubles keep the 27-term sums exact for the multiples of 1/64 used by FillRandom.
            double s = 0, f = 0, t = 0, v = 0;
            g.ForNeighbours(x, y, z, [&](int64_t n) {
                if (Solid(flags[n])) return;
                if (smoke) s += smoke[n];
                if (fuel) f += fuel[n];
                if (temp) t += temp[n];
                if (vel)
                    for (FieldId id : kVelocity) v += double(g.F(id)[n]) * g.F(id)[n];
            });
            // Smoke and temperature are compared signed, so a sum of -1 passes; fuel is compared
            // by magnitude; velocity by the sum of squares, so a lone component of 2e-3 gives 4e-6
            // (not empty) and -5e-4 gives 2.5e-7 (empty).
            empty = s < 1e-4 && std::fabs(f) < 1e-4 && t < 1e-4 && v < 1e-6;
        }
        // Only the VOXEL_EMPTY bit is replaced; all other bits of the voxel are kept.
        out[i] = static_cast<uint16_t>((out[i] & ~VOXEL_EMPTY) | (empty ? VOXEL_EMPTY : 0));
    });
    return out;
}

/// A random frame: sparse values that are multiples of 1/64 (so every neighbourhood
/// sum is exact and far from the thresholds), solid voxels, stale empty bits and
/// unrelated flag bits that must survive.
void FillRandom(Grid& g, unsigned seed)
{
    // A fixed seed makes the frame repeatable, so RandomGrid with the same seed gives the same
    // flags and values again, as the checks after an in-place marking use.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pct(0, 99);
    std::uniform_int_distribution<int> step(-64, 64);
    uint16_t* flags = g.Flags();
    for (int64_t i = 0; i < g.Cells(); ++i) {
        uint16_t f = 0;
        const int r = pct(rng);
        // About 8 in 100 voxels become obstacles and 3 in 100 walls, so most neighbourhoods hold a
        // few solid voxels.
        if (r < 8) f |= VOXEL_OBSTACLE;
        else if (r < 11) f |= VOXEL_WALL;
        // A stale empty bit on about half the voxels, so the marking must both set and clear it.
        if (pct(rng) < 50) f |= VOXEL_EMPTY;
        if (pct(rng) < 20) f |= VOXEL_SOURCE | VOXEL_MARKED;
        if (pct(rng) < 10) f |= VOXEL_NEAR_OBSTACLE | VOXEL_EIG_MARKED;
        flags[i] = f;
        for (FieldId id : {FIELD_OUT_SMOKE, FIELD_OUT_FIRE, FIELD_OUT_TEMPERATURE, FIELD_OUT_VELOCITY_X,
                           FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z, FIELD_OUT_OXYGEN}) {
            float* values = g.F(id);
            if (!values) continue;
            // The draw for step happens only when a value is made, so changing this line changes
            // every later value of the same seed.
            int k = pct(rng) < 6 ? step(rng) : 0;
            // Smoke is kept non-negative; the other channels keep their sign, so fuel sums can
            // cancel and temperature sums can go negative.
            if (id == FIELD_OUT_SMOKE) k = std::abs(k);
            // Values are k/64 with k in [-64, 64], so a non-zero neighbourhood sum is at least
            // 1/64 away from zero, far above the 1e-4 thresholds.
            values[i] = static_cast<float>(k) / 64.0f;
        }
    }
}

std::unique_ptr<Grid> RandomGrid(unsigned seed)
{
    // An 11 x 9 x 13 grid has 9 x 7 x 11 interior cells in 9 interior x-planes, the count the
    // 64-thread check below expects.
    auto g = std::make_unique<Grid>(
        11, 9, 13,
        std::initializer_list<FieldId>{FIELD_OUT_SMOKE, FIELD_OUT_FIRE, FIELD_OUT_TEMPERATURE, FIELD_OUT_VELOCITY_X,
                                       FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z, FIELD_OUT_OXYGEN});
    FillRandom(*g, seed);
    return g;
}

/// Every interior cell a share of its own: the small grids of these tests are cut into
/// as many shares as there are threads, as a large grid is.
const MarkingPoolSeam kSmallShares{nullptr, 1};

/// A pool whose helpers are all inside a job of their own until Release: a marking on it
/// gets no helper, as when the system could not start one.
class OccupiedPool {
public:
    // The holder thread runs one job on the pool; the constructor waits until that job has been
    // entered helpers_ + 1 times, so by its return the pool's helpers are all inside the job.
    explicit OccupiedPool(size_t helpers) : helpers_(helpers)
    {
        holder_ = std::thread([this] {
            pool.Run(helpers_, [this] {
                std::unique_lock<std::mutex> lock(mutex_);
                ++inside_;
                changed_.notify_all();
                // Every entrant wakes the constructor, then blocks until Release, which keeps the
                // helpers occupied for the whole test.
                changed_.wait(lock, [this] { return released_; });
            });
        });
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return inside_ == helpers_ + 1; });
    }
    // Release may already have been called; the joinable check makes the second call only set the
    // flag and notify.
    ~OccupiedPool() { Release(); }
    void Release()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
        if (holder_.joinable()) holder_.join();
    }

    // Public so a test can point a MarkingPoolSeam at this pool instead of the shared one.
    HelperPool pool;

private:
    size_t helpers_;
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t inside_ = 0;
    bool released_ = false;
    std::thread holder_;
};

// One row for each marking channel, one with all four, and one that adds SAMPLE_FLAGS and
// SAMPLE_TEXTURE, which the reference ignores.
const int kSelectors[] = {SAMPLE_SMOKE, SAMPLE_FUEL, SAMPLE_TEMPERATURE, SAMPLE_VELOCITY,
                          SAMPLE_SMOKE | SAMPLE_FUEL | SAMPLE_TEMPERATURE | SAMPLE_VELOCITY,
                          SAMPLE_FUEL | SAMPLE_TEMPERATURE | SAMPLE_FLAGS | SAMPLE_TEXTURE};

// ---- Threads ---------------------------------------------------------------------------

TEST(EmptyVoxelsThread, SameResultForEveryThreadCountAndAsTheReference)
{
    RunBounded([] {
        for (int selector : kSelectors) {
            // The seed differs per selector, so each selector is checked on a frame of its own.
            auto g = RandomGrid(1234u + static_cast<unsigned>(selector));
            const std::vector<uint16_t> before = g->FlagsCopy();
            const std::vector<uint16_t> expected = ReferenceMarking(*g, selector);
            // Without this guard, a marking that changed nothing would pass whenever the frame
            // happened to need no change.
            ASSERT_NE(before, expected) << "the frame must exercise the marking";
            for (int threads = 1; threads <= 8; ++threads) {
                // The marking writes the flags in place, so each thread count starts from the same
                // saved flags.
                std::copy(before.begin(), before.end(), g->Flags());
                // With a share per interior cell there are more shares than threads, so every
                // count from 1 to 8 is expected back as the number of threads used.
                EXPECT_EQ(MarkEmptyVoxelsOnPool(g->object, selector, threads, {}, kSmallShares), threads);
                EXPECT_EQ(g->FlagsCopy(), expected) << "selector " << selector << ", " << threads << " threads";
                // The object must be free again once the call returns.
                EXPECT_EQ(g->object.activeThreads, 0);
            }
        }
    });
}

TEST(EmptyVoxelsThread, HelpersThatNeverComeLeaveTheirSharesToTheCallingThread)
{
    RunBounded([] {
        const int selector = SAMPLE_SMOKE | SAMPLE_VELOCITY;
        for (size_t busy : {size_t{1}, size_t{5}}) {
            // A fresh frame per row, since the marking rewrites the flags of the one before.
            auto g = RandomGrid(99u);
            const std::vector<uint16_t> expected = ReferenceMarking(*g, selector);
            OccupiedPool occupied(busy);
            MarkingPoolSeam seam = kSmallShares;
            seam.pool = &occupied.pool;
            // One thread more than the pool has helpers, all of them busy: every share
            // falls to the calling thread, with the same flags.
            EXPECT_EQ(MarkEmptyVoxelsOnPool(g->object, selector, static_cast<int>(busy) + 1, {}, seam),
                      static_cast<int>(busy) + 1);
            EXPECT_EQ(occupied.pool.Threads(), busy) << "no helper is started beyond the pool's";
            EXPECT_EQ(g->FlagsCopy(), expected) << busy << " helpers busy";
            EXPECT_EQ(g->object.activeThreads, 0);
            // The helpers are let go before the next marking, which may then use the pool.
            occupied.Release();
            // The object is free for the next operation.
            EXPECT_EQ(MarkEmptyVoxelsOnPool(g->object, selector, 3, {}, kSmallShares), 3);
            EXPECT_EQ(g->FlagsCopy(), expected);
        }
    });
}

TEST(EmptyVoxelsThread, OperationUsesAtMost48Threads)
{
    RunBounded([] {
        // A 64-processor machine and a grid of more planes than threads: capped.
        Grid big(60, 9, 11, {FIELD_OUT_SMOKE});
        // 60 x-planes give 58 interior planes, more than the 48 threads the operation is expected
        // to be capped at.
        FillRandom(big, 7u);
        const std::vector<uint16_t> expected = ReferenceMarking(big, SAMPLE_SMOKE);
        EXPECT_EQ(MarkEmptyVoxelsOnPool(big.object, SAMPLE_SMOKE, 64, {}, kSmallShares), 48);
        EXPECT_LE(HelperPool::Shared().Threads(), HelperPool::kMaxHelpers);
        EXPECT_EQ(big.FlagsCopy(), expected);
        // Fewer planes than threads: a share per inner plane.
        auto g = RandomGrid(7u);
        // The 11-wide random grid has 9 interior planes, so 64 threads give 9 shares.
        EXPECT_EQ(MarkEmptyVoxelsOnPool(g->object, SAMPLE_SMOKE, 64, {}, kSmallShares), g->nx - 2);
        // The reference is taken on a newly built grid of the same seed, because g's flags have
        // already been marked.
        EXPECT_EQ(g->FlagsCopy(), ReferenceMarking(*RandomGrid(7u), SAMPLE_SMOKE));

        // The operation itself, on however many processors this machine has.
        auto gAgain = RandomGrid(7u);
        // MarkEmptyVoxels picks the thread count itself; only its flags are checked.
        gAgain->object.MarkEmptyVoxels(SAMPLE_SMOKE);
        EXPECT_EQ(gAgain->FlagsCopy(), ReferenceMarking(*RandomGrid(7u), SAMPLE_SMOKE));
    });
}

TEST(EmptyVoxelsThread, LeftoverCancelDoesNotSkipTheMarking)
{
    RunBounded([] {
        for (int threads : {1, 4}) {
            auto g = RandomGrid(5u);
            const std::vector<uint16_t> expected = ReferenceMarking(*g, SAMPLE_TEMPERATURE);
            // A cancel left set by an earlier operation must be cleared, not honoured, by a new
            // marking.
            g->object.cancelFlag.store(1);
            MarkEmptyVoxelsOnPool(g->object, SAMPLE_TEMPERATURE, threads, {}, kSmallShares);
            EXPECT_EQ(g->FlagsCopy(), expected) << threads << " threads";
            // The flag must end cleared after the marking.
            EXPECT_EQ(g->object.cancelFlag.load(), 0);
        }
    });
}

TEST(EmptyVoxelsThread, RefusedWhileAnotherOperationRunsAndLeavesItsStateAlone)
{
    RunBounded([] {
        auto g = RandomGrid(11u);
        const std::vector<uint16_t> before = g->FlagsCopy();
        bool refused = false;
        g->object.RunThreaded(2, [&](int index, int count) {
            g->object.Sync(index, count, [&] {
                // Setting activeThreads from inside the team makes the object look busy to the
                // nested call.
                g->object.activeThreads = 2;
                g->object.cancelFlag.store(1);
                try {
                    g->object.MarkEmptyVoxels(SAMPLE_SMOKE);
                } catch (const VfError&) {
                    refused = true;
                }
                // The refused call must leave both the busy count and the cancel flag exactly as
                // it found them.
                EXPECT_EQ(g->object.activeThreads, 2);
                EXPECT_EQ(g->object.cancelFlag.load(), 1);
                g->object.cancelFlag.store(0);
            });
        });
        EXPECT_TRUE(refused);
        // A refused marking must not have written any flag.
        EXPECT_EQ(g->FlagsCopy(), before);
    });
}

// ---- What is marked --------------------------------------------------------------------

TEST(EmptyVoxelMarking, WorkerStopsAtASetCancelFlag)
{
    auto g = RandomGrid(3u);
    const std::vector<uint16_t> before = g->FlagsCopy();
    g->object.cancelFlag.store(1);
    // Index 0 of 1 thread covers the whole grid, yet a set cancel flag must stop it before any
    // write.
    g->object.MarkEmptyVoxelsWorker(0, 1, SAMPLE_SMOKE);
    EXPECT_EQ(g->FlagsCopy(), before);
    g->object.cancelFlag.store(0);
    g->object.MarkEmptyVoxelsWorker(0, 1, SAMPLE_SMOKE);
    // The reference is computed now because the flags are still the unmarked ones.
    EXPECT_EQ(g->FlagsCopy(), ReferenceMarking(*g, SAMPLE_SMOKE));
}

TEST(EmptyVoxelMarking, OnlyTheInteriorOfTheGridIsMarked)
{
    Grid g(8, 8, 8, {FIELD_OUT_SMOKE});
    // All values are zero and all flags clear, so every interior voxel becomes exactly VOXEL_EMPTY
    // and every face voxel stays 0.
    g.object.MarkEmptyVoxels(SAMPLE_SMOKE);
    int marked = 0;
    g.ForEach([&](int x, int y, int z) {
        const uint16_t f = g.Flags()[g.At(x, y, z)];
        EXPECT_EQ(f, g.Interior(x, y, z) ? VOXEL_EMPTY : 0);
        marked += f == VOXEL_EMPTY;
    });
    // 6 x 6 x 6 interior voxels of the 8 x 8 x 8 grid.
    EXPECT_EQ(marked, 6 * 6 * 6);

    // The other way round: everything full, every flag stale; the faces keep theirs.
    std::fill(g.F(FIELD_OUT_SMOKE), g.F(FIELD_OUT_SMOKE) + g.Cells(), 1.0f);
    // Every voxel starts with VOXEL_EMPTY and VOXEL_MARKED; with smoke 1 everywhere, interior
    // voxels lose only the empty bit.
    std::fill(g.Flags(), g.Flags() + g.Cells(), uint16_t(VOXEL_EMPTY | VOXEL_MARKED));
    g.object.MarkEmptyVoxels(SAMPLE_SMOKE);
    g.ForEach([&](int x, int y, int z) {
        EXPECT_EQ(g.Flags()[g.At(x, y, z)], g.Interior(x, y, z) ? VOXEL_MARKED : VOXEL_EMPTY | VOXEL_MARKED);
    });
}

// Unchanged is for selectors with no usable channel, where even a stale empty bit must stay.
enum class Expect { Empty, NotEmpty, Unchanged };

struct MarkRow {
    const char* name;
    int selector;
    // The fields allocated for the row besides flags; a selected channel missing here counts as
    // empty or absent.
    std::vector<FieldId> fields;
    // Runs after the start flags are set, so it may add bits to the checked voxel.
    std::function<void(Grid&)> setup;  // the voxel looked at is (4, 4, 4)
    Expect expect;
};

void Put(Grid& g, FieldId id, int x, int y, int z, float v) { g.F(id)[g.At(x, y, z)] = v; }

TEST(EmptyVoxelMarking, SelectorAndThresholdRows)
{
    const std::vector<FieldId> all = {FIELD_OUT_SMOKE,      FIELD_OUT_FIRE,       FIELD_OUT_TEMPERATURE,
                                      FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z};
    const std::vector<MarkRow> rows = {
        {"smoke 5e-5 in total is empty", SAMPLE_SMOKE, all,
         [](Grid& g) {
             // Two values of 2.5e-5 in the neighbourhood sum to 5e-5, below the 1e-4 threshold.
             Put(g, FIELD_OUT_SMOKE, 4, 4, 4, 2.5e-5f);
             Put(g, FIELD_OUT_SMOKE, 5, 3, 5, 2.5e-5f);
         },
         Expect::Empty},
        {"smoke 2e-4 is not", SAMPLE_SMOKE, all, [](Grid& g) { Put(g, FIELD_OUT_SMOKE, 3, 5, 4, 2e-4f); },
         Expect::NotEmpty},
        {"negative smoke compares signed", SAMPLE_SMOKE, all, [](Grid& g) { Put(g, FIELD_OUT_SMOKE, 4, 4, 4, -1.0f); },
         Expect::Empty},
        {"temperature sum of -1 is empty", SAMPLE_TEMPERATURE, all,
         [](Grid& g) { Put(g, FIELD_OUT_TEMPERATURE, 4, 4, 3, -1.0f); }, Expect::Empty},
        {"temperature 2e-4 is not", SAMPLE_TEMPERATURE, all,
         [](Grid& g) { Put(g, FIELD_OUT_TEMPERATURE, 4, 4, 3, 2e-4f); }, Expect::NotEmpty},
        {"fire -2e-4 compares by magnitude", SAMPLE_FUEL, all, [](Grid& g) { Put(g, FIELD_OUT_FIRE, 5, 5, 5, -2e-4f); },
         Expect::NotEmpty},
        {"fire -5e-5 is empty", SAMPLE_FUEL, all, [](Grid& g) { Put(g, FIELD_OUT_FIRE, 5, 5, 5, -5e-5f); },
         Expect::Empty},
        {"fuel and fire cancelling in the sum are empty", SAMPLE_FUEL, all,
         [](Grid& g) {
             // 1 and -1 in the fuel field sum to exactly 0, so the voxel is empty although both
             // are large.
             Put(g, FIELD_OUT_FIRE, 3, 4, 4, 1.0f);
             Put(g, FIELD_OUT_FIRE, 5, 4, 4, -1.0f);
         },
         Expect::Empty},
        {"speed squared 4e-6 is not empty", SAMPLE_VELOCITY, all,
         [](Grid& g) { Put(g, FIELD_OUT_VELOCITY_Z, 4, 3, 4, 2e-3f); }, Expect::NotEmpty},
        {"speed squared 2.5e-7 is empty", SAMPLE_VELOCITY, all,
         [](Grid& g) { Put(g, FIELD_OUT_VELOCITY_Y, 4, 3, 4, -5e-4f); }, Expect::Empty},
        {"an unselected channel does not count", SAMPLE_SMOKE, all,
         [](Grid& g) {
             // Large values in channels the selector leaves out must not affect the smoke-only
             // marking.
             Put(g, FIELD_OUT_FIRE, 4, 4, 4, 1.0f);
             Put(g, FIELD_OUT_TEMPERATURE, 4, 4, 4, 1.0f);
             Put(g, FIELD_OUT_VELOCITY_X, 4, 4, 4, 1.0f);
         },
         Expect::Empty},
        {"one full channel of several keeps the voxel", SAMPLE_SMOKE | SAMPLE_FUEL | SAMPLE_TEMPERATURE, all,
         [](Grid& g) { Put(g, FIELD_OUT_TEMPERATURE, 3, 3, 3, 1.0f); }, Expect::NotEmpty},
        {"the far corner of the neighbourhood counts", SAMPLE_SMOKE, all,
         [](Grid& g) { Put(g, FIELD_OUT_SMOKE, 5, 5, 5, 1.0f); }, Expect::NotEmpty},
        {"two voxels away does not", SAMPLE_SMOKE, all, [](Grid& g) { Put(g, FIELD_OUT_SMOKE, 6, 4, 4, 1.0f); },
         Expect::Empty},
        {"smoke inside an obstacle neighbour is left out", SAMPLE_SMOKE, all,
         [](Grid& g) {
             Put(g, FIELD_OUT_SMOKE, 4, 5, 4, 1.0f);
             // A solid neighbour's value of 1 is dropped, so the sum stays 0.
             g.Flags()[g.At(4, 5, 4)] = VOXEL_OBSTACLE;
         },
         Expect::Empty},
        {"smoke inside a wall neighbour is left out", SAMPLE_SMOKE, all,
         [](Grid& g) {
             Put(g, FIELD_OUT_SMOKE, 4, 5, 4, 1.0f);
             g.Flags()[g.At(4, 5, 4)] = VOXEL_WALL;
         },
         Expect::Empty},
        {"an obstacle voxel leaves out its own smoke", SAMPLE_SMOKE, all,
         [](Grid& g) {
             Put(g, FIELD_OUT_SMOKE, 4, 4, 4, 1.0f);
             // The checked voxel itself is an obstacle, so its own smoke is not summed either.
             g.Flags()[g.At(4, 4, 4)] |= VOXEL_OBSTACLE;
         },
         Expect::Empty},
        {"a wall voxel is empty whatever it holds", SAMPLE_SMOKE | SAMPLE_FUEL, all,
         [](Grid& g) {
             // Smoke and fuel are 1 everywhere, so only the wall bit can make the voxel empty.
             for (int64_t i = 0; i < g.Cells(); ++i) g.F(FIELD_OUT_SMOKE)[i] = g.F(FIELD_OUT_FIRE)[i] = 1.0f;
             g.Flags()[g.At(4, 4, 4)] |= VOXEL_WALL;
         },
         Expect::Empty},
        {"a selected channel without a field counts as empty", SAMPLE_SMOKE | SAMPLE_TEMPERATURE,
         {FIELD_OUT_TEMPERATURE}, [](Grid&) {}, Expect::Empty},
        {"velocity without all three components counts as absent", SAMPLE_VELOCITY | SAMPLE_SMOKE,
         {FIELD_OUT_SMOKE, FIELD_OUT_VELOCITY_X}, [](Grid& g) { Put(g, FIELD_OUT_VELOCITY_X, 4, 4, 4, 1.0f); },
         Expect::Empty},
        {"selector 0 changes nothing", 0, all, [](Grid& g) { Put(g, FIELD_OUT_SMOKE, 4, 4, 4, 1.0f); },
         Expect::Unchanged},
        {"bits without a marking channel change nothing", SAMPLE_TEXTURE | SAMPLE_FLAGS | SAMPLE_COLOR | SAMPLE_OXYGEN,
         all, [](Grid& g) { Put(g, FIELD_OUT_SMOKE, 4, 4, 4, 1.0f); }, Expect::Unchanged},
        {"no selected channel present changes nothing", SAMPLE_SMOKE | SAMPLE_VELOCITY, {FIELD_OUT_FIRE},
         [](Grid& g) { Put(g, FIELD_OUT_FIRE, 4, 4, 4, 1.0f); }, Expect::Unchanged},
    };

    // Rows run one after another, each on a fresh 8 x 8 x 8 grid.
    for (const MarkRow& row : rows) {
        // Each row starts once with a stale empty bit and once without, so that both
        // setting and clearing are seen; unrelated bits must survive.
        for (uint16_t start : {uint16_t(VOXEL_MARKED), uint16_t(VOXEL_MARKED | VOXEL_EMPTY)}) {
            // Created with no channels so that each row allocates exactly its own list of fields.
            Grid g(8, 8, 8, {});
            for (FieldId id : row.fields) ASSERT_TRUE(g.object.AllocateField(id));
            g.Flags()[g.At(4, 4, 4)] = start;
            row.setup(g);
            // Read after setup, since setup may add obstacle or wall bits that must survive the
            // marking.
            const uint16_t initial = g.Flags()[g.At(4, 4, 4)];
            g.object.MarkEmptyVoxels(row.selector);
            const uint16_t after = g.Flags()[g.At(4, 4, 4)];
            switch (row.expect) {
            case Expect::Empty:
                // Only VOXEL_EMPTY may change; MARKED and any bits set by setup must remain.
                EXPECT_EQ(after, initial | VOXEL_EMPTY) << row.name;
                break;
            case Expect::NotEmpty:
                EXPECT_EQ(after, initial & ~VOXEL_EMPTY) << row.name;
                break;
            case Expect::Unchanged:
                EXPECT_EQ(after, initial) << row.name;
                break;
            }
        }
    }
}

TEST(EmptyVoxelMarking, GridWithoutFlagsOrTooThinIsLeftAlone)
{
    Grid g(8, 8, 8, {FIELD_OUT_SMOKE});
    // With the flags field freed, both operations must return without throwing.
    ASSERT_TRUE(g.object.FreeField(FIELD_FLAGS));
    EXPECT_NO_THROW(g.object.MarkEmptyVoxels(SAMPLE_SMOKE));
    EXPECT_NO_THROW(g.object.FillObstacleVoxels());

    // Nonsense thread arguments from a direct caller are ignored, not looped over.
    Grid h(8, 8, 8, {FIELD_OUT_SMOKE});
    // Count 0, an index not below the count, and a negative index are each expected to mark
    // nothing.
    h.object.MarkEmptyVoxelsWorker(0, 0, SAMPLE_SMOKE);
    h.object.MarkEmptyVoxelsWorker(3, 2, SAMPLE_SMOKE);
    h.object.MarkEmptyVoxelsWorker(-1, 2, SAMPLE_SMOKE);
    // On this all-zero grid any marking would set VOXEL_EMPTY inside, so zero flags everywhere
    // show that none of the three calls wrote.
    EXPECT_EQ(std::count(h.Flags(), h.Flags() + h.Cells(), 0), h.Cells());
}

// ---- Obstacle filling --------------------------------------------------------------------

/// The filling from its definition: pass one from the unfilled values, pass two on the
/// voxels that are not obstacles.
std::vector<std::vector<float>> ReferenceFill(Grid& g)
{
    // One vector per kFillChannels entry, empty for a channel with no field, so indices line up
    // with the array.
    std::vector<std::vector<float>> out;
    const uint16_t* flags = g.Flags();
    for (FieldId id : kFillChannels) {
        const float* v = g.F(id);
        if (!v) {
            out.emplace_back();
            continue;
        }
        std::vector<float> r(v, v + g.Cells());
        g.ForEach([&](int x, int y, int z) {
            if (!g.Interior(x, y, z)) return;
            const int64_t i = g.At(x, y, z);
            // An obstacle takes the sum of its non-solid neighbours over 27, however many are
            // free; 26 free neighbours of 1 give 26/27, its own value excluded.
            if (flags[i] & VOXEL_OBSTACLE) {
                double sum = 0;
                g.ForNeighbours(x, y, z, [&](int64_t n) {
                    if (!Solid(flags[n])) sum += v[n];
                });
                // Only the unfilled values v are read, so in this reference obstacles are filled
                // from values before any attenuation.
                r[i] = static_cast<float>(sum / 27.0);
            } else {
                // A voxel that is not an obstacle, walls included, is scaled by the share of
                // non-solid voxels in its block; a wall counts itself, giving 26/27 with no other
                // solid voxel.
                int solid = 0;
                g.ForNeighbours(x, y, z, [&](int64_t n) { solid += Solid(flags[n]); });
                r[i] = static_cast<float>(double(v[i]) * (27 - solid) / 27.0);
            }
        });
        out.push_back(std::move(r));
    }
    return out;
}

TEST(ObstacleFilling, MatchesTheDefinitionOnARandomFrame)
{
    for (unsigned seed : {21u, 22u, 23u}) {
        auto g = RandomGrid(seed);
        // Filling must change values only, never flags.
        const std::vector<uint16_t> flagsBefore = g->FlagsCopy();
        const auto expected = ReferenceFill(*g);
        g->object.FillObstacleVoxels();
        for (size_t c = 0; c < std::size(kFillChannels); ++c) {
            const float* v = g->F(kFillChannels[c]);
            for (int64_t i = 0; i < g->Cells(); ++i)
                ASSERT_NEAR(v[i], expected[c][i], 1e-6f) << "channel " << kFillChannels[c] << " cell " << i;
        }
        EXPECT_EQ(g->FlagsCopy(), flagsBefore);
    }
}

struct FillRow {
    const char* name;
    std::function<void(Grid&)> setup;
    // The voxel compared, the same in every channel.
    int x, y, z;   // the voxel checked
    float expect;  // its value in every channel after the filling
};

TEST(ObstacleFilling, Rows)
{
    // Sets every cell of all seven channels to v.
    auto fillAll = [](Grid& g, float v) {
        for (FieldId id : kFillChannels) std::fill(g.F(id), g.F(id) + g.Cells(), v);
    };
    // Sets one voxel to v in all seven channels.
    auto set = [](Grid& g, int x, int y, int z, float v) {
        for (FieldId id : kFillChannels) g.F(id)[g.At(x, y, z)] = v;
    };
    const std::vector<FillRow> rows = {
        {"an obstacle among 26 free voxels of 1 holds 26/27, its own value left out",
         [&](Grid& g) {
             fillAll(g, 1.0f);
             set(g, 4, 4, 4, 5.0f);
             // Its own value of 5 drops out: 26 free neighbours of 1 sum to 26, over 27.
             g.Flags()[g.At(4, 4, 4)] = VOXEL_OBSTACLE;
         },
         4, 4, 4, 26.0f / 27.0f},
        {"its free neighbours keep 26/27 of their value",
         [&](Grid& g) {
             fillAll(g, 1.0f);
             // Neighbour (5, 4, 3) has one solid voxel in its block, so 1 becomes 26/27.
             g.Flags()[g.At(4, 4, 4)] = VOXEL_OBSTACLE;
         },
         5, 4, 3, 26.0f / 27.0f},
        {"a free voxel with 9 solid neighbours keeps 18/27",
         [&](Grid& g) {
             fillAll(g, 3.0f);
             // The whole x = 3 plane is solid, walls and obstacles alternating in y; (4, 4, 4) has
             // 9 solid neighbours there, so 3 becomes 3 * 18/27 = 2.
             for (int y = 0; y < 8; ++y)
                 for (int z = 0; z < 8; ++z) g.Flags()[g.At(3, y, z)] = y % 2 ? VOXEL_OBSTACLE : VOXEL_WALL;
         },
         4, 4, 4, 3.0f * 18.0f / 27.0f},
        {"the obstacle average divides by 27 however few voxels are free",
         [&](Grid& g) {
             fillAll(g, 2.0f);
             // With planes 3 and 4 solid, only the 9 neighbours in plane 5 are free: 9 * 2 / 27.
             for (int y = 0; y < 8; ++y)
                 for (int z = 0; z < 8; ++z) {
                     g.Flags()[g.At(3, y, z)] = VOXEL_OBSTACLE;
                     g.Flags()[g.At(4, y, z)] = VOXEL_OBSTACLE;
                 }
         },
         4, 4, 4, 2.0f * 9.0f / 27.0f},
        {"obstacles are filled from the values before the attenuation",
         [&](Grid& g) {
             // Free (4, 4, 5) has 2 solid neighbours and drops to 25; the obstacle at (4, 4, 4)
             // must read the unattenuated 27, giving 27/27 = 1 rather than 25/27.
             fillAll(g, 0.0f);
             set(g, 4, 4, 5, 27.0f);
             g.Flags()[g.At(4, 4, 4)] = VOXEL_OBSTACLE;
             g.Flags()[g.At(4, 4, 6)] = VOXEL_OBSTACLE;
         },
         4, 4, 4, 1.0f},
        {"a wall voxel is not filled but attenuated, itself counted",
         [&](Grid& g) {
             fillAll(g, 1.0f);
             set(g, 4, 4, 4, 9.0f);
             // The wall takes the attenuation branch with itself as its one solid voxel: 9 *
             // 26/27.
             g.Flags()[g.At(4, 4, 4)] = VOXEL_WALL;
         },
         4, 4, 4, 9.0f * 26.0f / 27.0f},
        {"an obstacle that is also a wall is filled, not attenuated",
         [&](Grid& g) {
             fillAll(g, 1.0f);
             // The obstacle bit decides: the voxel is averaged from its 26 free neighbours like a
             // plain obstacle.
             g.Flags()[g.At(4, 4, 4)] = VOXEL_OBSTACLE | VOXEL_WALL;
         },
         4, 4, 4, 26.0f / 27.0f},
        {"an obstacle on the face of the grid is not touched",
         [&](Grid& g) {
             fillAll(g, 1.0f);
             set(g, 0, 4, 4, 7.0f);
             // Face voxels are not interior and keep their value of 7.
             g.Flags()[g.At(0, 4, 4)] = VOXEL_OBSTACLE;
         },
         0, 4, 4, 7.0f},
        {"a free voxel next to a face obstacle is attenuated",
         [&](Grid& g) {
             fillAll(g, 1.0f);
             // The face obstacle is solid inside (1, 4, 4)'s block, so that voxel keeps 26/27.
             g.Flags()[g.At(0, 4, 4)] = VOXEL_OBSTACLE;
         },
         1, 4, 4, 26.0f / 27.0f},
    };
    for (const FillRow& row : rows) {
        Grid g(8, 8, 8,
               {FIELD_OUT_SMOKE, FIELD_OUT_FIRE, FIELD_OUT_TEMPERATURE, FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y,
                FIELD_OUT_VELOCITY_Z, FIELD_OUT_OXYGEN});
        row.setup(g);
        g.object.FillObstacleVoxels();
        // Every fill channel at the checked voxel must have the row's value.
        for (FieldId id : kFillChannels)
            EXPECT_FLOAT_EQ(g.F(id)[g.At(row.x, row.y, row.z)], row.expect) << row.name << ", field " << id;
    }
}

TEST(ObstacleFilling, AbsentChannelsAreSkipped)
{
    // Only smoke and oxygen: the others have no storage and must not be touched.
    Grid g(8, 8, 8, {FIELD_OUT_SMOKE, FIELD_OUT_OXYGEN});
    std::fill(g.F(FIELD_OUT_SMOKE), g.F(FIELD_OUT_SMOKE) + g.Cells(), 1.0f);
    std::fill(g.F(FIELD_OUT_OXYGEN), g.F(FIELD_OUT_OXYGEN) + g.Cells(), 2.0f);
    g.Flags()[g.At(4, 4, 4)] = VOXEL_OBSTACLE;
    g.object.FillObstacleVoxels();
    // 26 free neighbours of 1 give 26/27.
    EXPECT_FLOAT_EQ(g.F(FIELD_OUT_SMOKE)[g.At(4, 4, 4)], 26.0f / 27.0f);
    // The same obstacle in oxygen: 26 neighbours of 2 give 52/27.
    EXPECT_FLOAT_EQ(g.F(FIELD_OUT_OXYGEN)[g.At(4, 4, 4)], 52.0f / 27.0f);
    // (4, 4, 5) is a free voxel with the obstacle as its one solid neighbour, so 2 becomes 2 *
    // 26/27 = 52/27.
    EXPECT_FLOAT_EQ(g.F(FIELD_OUT_OXYGEN)[g.At(4, 4, 5)], 52.0f / 27.0f);
}

}  // namespace KVR_UNITY_ID
