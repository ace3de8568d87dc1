// The shortcuts the walks take per sample agree with the general rules they replace:
// the inside-cell test with the clamped cell and the inside test, the bitwise still
// test with comparisons, the untested cell description with the tested one; and the
// sampled walk visits a sample set of three extents in the nested order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

#include "SourceFixture.h"
#include "sources/VoxelView.h"

namespace KVR_UNITY_ID {

using scenetest::ScriptedSource;
using sourcetest::Scene;

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kMax = std::numeric_limits<float>::max();
const float kTiny = std::numeric_limits<float>::denorm_min();

TEST(VoxelViewShortcuts, InsideCellAgreesWithTheClampedCellAndTheInsideTest)
{
    Scene s(7, 5, 9, 0.5f);
    sources::VoxelView v(*s.o);
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> near(-3.0f, 3.0f);
    std::uniform_int_distribution<int> offset(-4, 4);
    const float hostile[] = {kNaN, kInf, -kInf, kMax, -kMax, 0.0f, -0.0f, kTiny, 1e12f, -1e12f, 3.4e11f};
    int inside = 0;
    for (int round = 0; round < 200; ++round) {
        // Grid offsets and scales of adaptive grids, and extreme ones.
        for (int a = 0; a < 3; ++a) v.n0[a] = round % 10 == 9 ? 2147483000 : offset(rng);
        v.inv = round % 7 == 6 ? 1e30 : 2.0 + round % 3;
        for (int k = 0; k < 300; ++k) {
            SDPoint3 p{near(rng), near(rng), near(rng) + 3.0f};
            if (k % 5 == 0) p[k / 5 % 3] = hostile[k / 15 % std::size(hostile)];
            int general[3], fast[3] = {-7, -7, -7};
            const bool expected = v.PointCell(p, general) && v.Inside(general);
            ASSERT_EQ(v.InsideCell(p, fast), expected) << p.x << ' ' << p.y << ' ' << p.z;
            if (expected) {
                inside++;
                for (int a = 0; a < 3; ++a) ASSERT_EQ(fast[a], general[a]);
            }
        }
    }
    EXPECT_GT(inside, 1000);
}

TEST(VoxelViewShortcuts, StillIsExactlyAComparisonWithZero)
{
    const float values[] = {0.0f, -0.0f, kTiny, -kTiny, 1.0f, -1.0f, kInf, -kInf, kNaN, -kNaN, kMax};
    for (float x : values)
        for (float y : values)
            for (float z : values)
                ASSERT_EQ(sources::Still({x, y, z}), x == 0.0f && y == 0.0f && z == 0.0f) << x << ' ' << y << ' ' << z;
}

TEST(VoxelViewShortcuts, UntestedDescriptionMatchesTheTestedOneByteForByte)
{
    Scene s(6, 5, 4);
    s.Randomise(5, -1.0f);
    const sources::VoxelView v(*s.o);
    ASSERT_TRUE(v.Complete());
    for (int64_t i = 0; i < s.o->cellCount; i += 7) {
        VoxelDataIN a, b, c;
        std::memset(static_cast<void*>(&a), 0x5A, sizeof a);
        std::memset(static_cast<void*>(&b), 0x5A, sizeof b);
        std::memset(static_cast<void*>(&c), 0x5A, sizeof c);
        sources::DescribeFields<true>(v, i, &a);
        sources::DescribeFields<false>(v, i, &b);
        sources::DescribeCell(v, i, 0, 0, 0, true, false, &c);
        c.position = a.position;  // the description leaves the position to the walk
        ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0);
        ASSERT_EQ(std::memcmp(&a, &c, sizeof a), 0);
    }
    // Without colours the view is not complete, and the tested description reads them as 0.
    sources::VoxelView partial(*s.o);
    partial.color[0] = partial.color[1] = partial.color[2] = nullptr;
    EXPECT_FALSE(partial.Complete());
    VoxelDataIN d{};
    sources::DescribeFields<false>(partial, 3, &d);
    EXPECT_EQ(d.color[0], 0.0f);
    EXPECT_EQ(d.smoke, s.F(FIELD_SMOKE)[3]);
}

/// Sample sets of three extents; records the order of the position calls.
class GridSampleSource : public ScriptedSource {
public:
    std::vector<std::tuple<int, int, int>> extents;  ///< ni, nj, nk per set
    std::vector<std::tuple<int, uint64_t, int, int, int>> calls;
    SDPoint3 at;
    int GetSampleSetCount() override { return static_cast<int>(extents.size()); }
    void GetSampleSetSize(int set, int* ni, int* nj, int* nk) override
    {
        std::tie(*ni, *nj, *nk) = extents[size_t(set)];
    }
    int GetSamplePosition(int set, uint64_t r, int i, int j, int k, SDPoint3* position, SDPoint3* direction) override
    {
        calls.emplace_back(set, r, i, j, k);
        *position = at;
        *direction = {};
        return 1;
    }
};

TEST(SampledWalk, SetsOfThreeExtentsAreVisitedInNestedOrderWithRunningIndexes)
{
    Scene s(8, 8, 8);
    GridSampleSource src;
    src.sourceType = 0;
    src.smokeMode = 1;
    src.at = s.Centre(2, 3, 4);
    src.extents = {{2, 3, 4}, {0, 5, 5}, {3, -1, 2}, {1, 1, 3}, {4, 2, 1}};
    int answers = 0;
    src.answer = [&](uint64_t, const VoxelDataIN&, VoxelDataOUT& out) {
        out.smoke = 1.0f;
        ++answers;
        return 1;
    };
    ASSERT_EQ(s.o->ApplySampledSource(&src, SDMatrix3::Identity, 0, 0), 1);
    std::vector<std::tuple<int, uint64_t, int, int, int>> expected;
    for (int set = 0; set < static_cast<int>(src.extents.size()); ++set) {
        const auto [ni, nj, nk] = src.extents[size_t(set)];
        for (int i = 0; i < ni; ++i)
            for (int j = 0; j < nj; ++j)
                for (int k = 0; k < nk; ++k)
                    expected.emplace_back(set, (uint64_t(i) * uint64_t(nj) + uint64_t(j)) * uint64_t(nk) + uint64_t(k),
                                          i, j, k);
    }
    EXPECT_EQ(src.calls, expected);
    EXPECT_EQ(answers, 24 + 3 + 8);
    std::vector<uint64_t> indexes;
    for (const auto& c : expected) indexes.push_back(std::get<1>(c));
    EXPECT_EQ(src.indices, indexes);
}

}  // namespace KVR_UNITY_ID
