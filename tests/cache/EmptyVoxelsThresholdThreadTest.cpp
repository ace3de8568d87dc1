// The empty-voxel marking against the exact 27-term rule on random real-valued fields,
// with neighbourhood sums placed just below and just above each threshold, on grids
// whose shares and row tiles split differently for 1, 3 and 8 threads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "cache/EmptyVoxels.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VoxelFlags.h"
#include "core/VoxelSample.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

enum class Channel { Smoke, Fuel, Temperature, Velocity };

struct Row {
    const char* name;
    Channel channel;
    int nx, ny, nz;
    double offset;  // the chosen neighbourhood's sum is threshold x (1 + offset)
    float density = 0.3f;  // share of voxels with a random value
};

constexpr double kScalarLimit = 1e-4;
constexpr double kVelocityLimit = 1e-6;
constexpr double kTolerance = 1e-6;  // relative: decisions this close to a threshold may go either way

class Frame {
public:
    Frame(int nx, int ny, int nz) : nx_(nx), ny_(ny), nz_(nz)
    {
        const int n[3] = {nx, ny, nz};
        for (int a = 0; a < 3; ++a) o.gridCells[a] = GridAxisCells{0, n[a], n[a]};
        o.strideX = int64_t{ny} * nz;
        o.cellCount = int64_t{nx} * ny * nz;
        EXPECT_TRUE(o.AllocateField(FIELD_FLAGS));
        for (FieldId id : {FIELD_OUT_SMOKE, FIELD_OUT_FIRE, FIELD_OUT_TEMPERATURE, FIELD_OUT_VELOCITY_X,
                           FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z})
            EXPECT_TRUE(o.AllocateField(id));
    }
    int64_t At(int x, int y, int z) const { return (int64_t{x} * ny_ + y) * nz_ + z; }
    float* F(FieldId id) { return static_cast<float*>(o.fieldData[id]); }
    uint16_t* Flags() { return static_cast<uint16_t*>(o.fieldData[FIELD_FLAGS]); }
    std::vector<uint16_t> FlagsCopy() { return {Flags(), Flags() + o.cellCount}; }

    SmokeDynamicsMem o;
    int nx_, ny_, nz_;
};

bool Solid(uint16_t f) { return (f & VOXEL_SOLID) != 0; }

/// The value a voxel adds to its neighbours' sums for the channel.
long double Term(Frame& f, Channel c, int64_t i)
{
    switch (c) {
    case Channel::Smoke: return f.F(FIELD_OUT_SMOKE)[i];
    case Channel::Fuel: return f.F(FIELD_OUT_FIRE)[i];
    case Channel::Temperature: return f.F(FIELD_OUT_TEMPERATURE)[i];
    case Channel::Velocity: {
        long double s = 0;
        for (FieldId id : {FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z})
            s += static_cast<long double>(f.F(id)[i]) * f.F(id)[i];
        return s;
    }
    }
    return 0;
}

int SelectorOf(Channel c)
{
    switch (c) {
    case Channel::Smoke: return SAMPLE_SMOKE;
    case Channel::Fuel: return SAMPLE_FUEL;
    case Channel::Temperature: return SAMPLE_TEMPERATURE;
    case Channel::Velocity: return SAMPLE_VELOCITY;
    }
    return 0;
}

double LimitOf(Channel c) { return c == Channel::Velocity ? kVelocityLimit : kScalarLimit; }

bool EmptyBy(Channel c, long double sum)
{
    if (c == Channel::Smoke || c == Channel::Temperature) return sum < kScalarLimit;
    return std::fabs(static_cast<double>(sum)) < LimitOf(c);
}

/// Random small values everywhere (of both signs where the channel has them), about one
/// voxel in twelve solid, and a few voxels whose neighbourhoods are scaled so that their
/// exact sums are threshold x (1 + offset).
std::vector<int64_t> Fill(Frame& f, const Row& row, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const double limit = LimitOf(row.channel);
    const bool signedValues = row.channel == Channel::Fuel || row.channel == Channel::Temperature;
    for (int64_t i = 0; i < f.o.cellCount; ++i) {
        f.Flags()[i] = unit(rng) < 0.08f ? VOXEL_OBSTACLE : unit(rng) < 0.03f ? VOXEL_WALL : 0;
        for (FieldId id : {FIELD_OUT_SMOKE, FIELD_OUT_FIRE, FIELD_OUT_TEMPERATURE, FIELD_OUT_VELOCITY_X,
                           FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z}) {
            float v = unit(rng) < row.density ? unit(rng) * static_cast<float>(limit) * 0.2f : 0.0f;
            if (signedValues && unit(rng) < 0.4f) v = -v;
            f.F(id)[i] = v;
        }
        if (row.channel == Channel::Velocity && unit(rng) < row.density)
            for (FieldId id : {FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z})
                f.F(id)[i] = std::sqrt(unit(rng) * static_cast<float>(limit) * 0.05f);
    }
    // Chosen voxels, apart from each other, not walls: their neighbourhoods' free
    // voxels are scaled so that the exact sum hits the target.
    std::vector<int64_t> chosen;
    for (int x = 2; x + 2 < f.nx_; x += 4)
        for (int y = 2; y + 2 < f.ny_; y += 5)
            for (int z = 2; z + 2 < f.nz_; z += 97) {
                const int64_t i = f.At(x, y, z);
                f.Flags()[i] = 0;
                long double sum = 0;
                for (int dx = -1; dx <= 1; ++dx)
                    for (int dy = -1; dy <= 1; ++dy)
                        for (int dz = -1; dz <= 1; ++dz) {
                            const int64_t n = f.At(x + dx, y + dy, z + dz);
                            if (Solid(f.Flags()[n])) continue;
                            // Positive terms, so that scaling them moves the sum.
                            for (FieldId id : {FIELD_OUT_SMOKE, FIELD_OUT_FIRE, FIELD_OUT_TEMPERATURE})
                                f.F(id)[n] = std::fabs(f.F(id)[n]) + 1e-6f;
                            if (row.channel == Channel::Velocity) f.F(FIELD_OUT_VELOCITY_X)[n] += 1e-4f;
                        }
                for (int dx = -1; dx <= 1; ++dx)
                    for (int dy = -1; dy <= 1; ++dy)
                        for (int dz = -1; dz <= 1; ++dz) {
                            const int64_t n = f.At(x + dx, y + dy, z + dz);
                            if (!Solid(f.Flags()[n])) sum += Term(f, row.channel, n);
                        }
                const long double target = limit * (1.0L + row.offset);
                const long double factor = target / sum;
                for (int dx = -1; dx <= 1; ++dx)
                    for (int dy = -1; dy <= 1; ++dy)
                        for (int dz = -1; dz <= 1; ++dz) {
                            const int64_t n = f.At(x + dx, y + dy, z + dz);
                            if (Solid(f.Flags()[n])) continue;
                            if (row.channel == Channel::Velocity) {
                                const float s = static_cast<float>(std::sqrt(factor));
                                for (FieldId id : {FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z})
                                    f.F(id)[n] *= s;
                            } else {
                                for (FieldId id : {FIELD_OUT_SMOKE, FIELD_OUT_FIRE, FIELD_OUT_TEMPERATURE})
                                    f.F(id)[n] = static_cast<float>(f.F(id)[n] * factor);
                            }
                        }
                chosen.push_back(i);
            }
    return chosen;
}

const Row kRows[] = {
    {"smoke just below", Channel::Smoke, 19, 11, 13, -1e-4},
    {"smoke just above", Channel::Smoke, 19, 11, 13, 1e-4},
    {"fuel just below", Channel::Fuel, 19, 11, 13, -1e-4},
    {"fuel just above", Channel::Fuel, 19, 11, 13, 1e-4},
    {"temperature just below", Channel::Temperature, 19, 11, 13, -1e-4},
    {"temperature just above", Channel::Temperature, 19, 11, 13, 1e-4},
    {"speed just below", Channel::Velocity, 19, 11, 13, -1e-4},
    {"speed just above", Channel::Velocity, 19, 11, 13, 1e-4},
    // Long rows: the rows of a plane are taken in several tiles.
    {"smoke, long rows, below", Channel::Smoke, 10, 30, 700, -3e-5},
    {"fuel, long rows, above", Channel::Fuel, 10, 30, 700, 3e-5},
    {"speed, long rows, above", Channel::Velocity, 10, 30, 700, 3e-5},
    // Mostly empty: most rows hold only zeros, next to rows that cross the threshold.
    {"sparse smoke below", Channel::Smoke, 21, 30, 200, -1e-4, 0.001f},
    {"sparse fuel above", Channel::Fuel, 21, 30, 200, 1e-4, 0.001f},
    {"sparse speed above", Channel::Velocity, 21, 30, 200, 1e-4, 0.001f},
};

TEST(EmptyVoxelsThresholdThread, DecisionsFollowTheExactSumOnEveryThreadCount)
{
    RunBounded([] {
        unsigned seed = 17;
        for (const Row& row : kRows) {
            SCOPED_TRACE(row.name);
            Frame f(row.nx, row.ny, row.nz);
            const std::vector<int64_t> chosen = Fill(f, row, seed++);
            ASSERT_FALSE(chosen.empty());
            const std::vector<uint16_t> before = f.FlagsCopy();
            const int selector = SelectorOf(row.channel);
            const double limit = LimitOf(row.channel);

            // The exact rule, voxel by voxel.
            std::vector<int> expected(static_cast<size_t>(f.o.cellCount), -1);  // -1: too close to call
            for (int x = 1; x + 1 < row.nx; ++x)
                for (int y = 1; y + 1 < row.ny; ++y)
                    for (int z = 1; z + 1 < row.nz; ++z) {
                        const int64_t i = f.At(x, y, z);
                        if (before[i] & VOXEL_WALL) {
                            expected[i] = 1;
                            continue;
                        }
                        long double sum = 0;
                        for (int dx = -1; dx <= 1; ++dx)
                            for (int dy = -1; dy <= 1; ++dy)
                                for (int dz = -1; dz <= 1; ++dz) {
                                    const int64_t n = f.At(x + dx, y + dy, z + dz);
                                    if (!Solid(before[n])) sum += Term(f, row.channel, n);
                                }
                        const long double distance = row.channel == Channel::Smoke || row.channel == Channel::Temperature
                                                         ? sum - limit
                                                         : std::fabs(sum) - limit;
                        if (std::fabs(static_cast<double>(distance)) > kTolerance * limit)
                            expected[i] = EmptyBy(row.channel, sum) ? 1 : 0;
                    }
            // The chosen voxels were put on purpose on one side of the threshold.
            for (int64_t i : chosen) ASSERT_EQ(expected[i], row.offset < 0 ? 1 : 0) << "voxel " << i;

            std::vector<uint16_t> first;
            for (int threads : {1, 3, 8}) {
                std::copy(before.begin(), before.end(), f.Flags());
                // Shares of a few cells, so that these small grids split as large ones do.
                EXPECT_EQ(MarkEmptyVoxelsOnPool(f.o, selector, threads, {}, MarkingPoolSeam{nullptr, 1}), threads);
                const std::vector<uint16_t> after = f.FlagsCopy();
                if (first.empty()) first = after;
                EXPECT_EQ(after, first) << threads << " threads";
                int64_t wrong = 0;
                for (int64_t i = 0; i < f.o.cellCount; ++i) {
                    const bool empty = (after[i] & VOXEL_EMPTY) != 0;
                    if (expected[i] >= 0) wrong += empty != (expected[i] == 1);
                    // Every other bit stays.
                    wrong += (after[i] & ~VOXEL_EMPTY) != (before[i] & ~VOXEL_EMPTY);
                }
                EXPECT_EQ(wrong, 0) << threads << " threads";
            }
        }
    });
}

}  // namespace KVR_UNITY_ID
