// The per-line steps of the line filters on crafted and random lines: what every
// stretch keeps, zeros and signs, balanced velocity hills, and the moment threshold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "solvers/LineFilterKernels.h"

namespace KVR_UNITY_ID {

struct LineCase {
    std::string name;
    std::vector<float> values;
    std::vector<uint16_t> flags = {};  ///< per cell; empty: none
    int radius = 1;
    float strength = 0.5f;
};

/// Cells that end a monotone stretch: the line's ends, cells where the gradient's sign
/// changes or a gradient is 0, and the cells of solid edges.
std::vector<bool> StretchEnds(const LineCase& c)
{
    const size_t L = c.values.size();
    std::vector<bool> end(L, false);
    end[0] = end[L - 1] = true;
    for (size_t e = 0; e + 1 < L; ++e) {
        const float g = c.values[e + 1] - c.values[e];
        const bool solid = !c.flags.empty() && ((c.flags[e] | c.flags[e + 1]) & 0x22);
        if (g == 0.0f || solid) end[e] = end[e + 1] = true;
        if (e + 2 < L) {
            const float h = c.values[e + 2] - c.values[e + 1];
            if ((g > 0) != (h > 0) || h == 0.0f) end[e + 1] = true;
        }
    }
    return end;
}

std::vector<LineCase> Cases()
{
    std::vector<LineCase> cases = {
        {"rising", {1, 1.5f, 2.5f, 5, 6, 6.5f, 7, 7.2f}},
        {"plateau in the gradients", {1, 2, 3, 4, 5, 7, 9, 11, 12, 13}},
        {"plateau then peak", {1, 2, 3, 4, 6, 8, 10, 11, 11.5f, 11.7f}},
        {"valley in the gradients", {1, 3, 5, 6, 7, 9, 12, 15, 16}},
        {"valley plateau", {1, 4, 7, 8, 9, 10, 13, 16, 17}},
        {"plateau into the end", {5, 6, 7, 9, 11, 13, 15}},
        {"hill and dip", {2, 3, 5, 8, 9, 8, 6, 3, 2.5f, 2.4f, 3, 4}},
        {"solid edge", {1, 2, 4, 7, 9, 10, 12, 15, 16}, {0, 0, 0, 0, 2, 0, 0, 0, 0}},
        {"wall at the start", {1, 2, 4, 7, 9, 10}, {32, 0, 0, 0, 0, 0}},
        {"window stops at a sign change", {1, 3, 6, 10, 9, 7, 4, 5, 7, 10}, {}, 3},
        {"window stops at a zero gradient", {1, 3, 6, 6, 9, 13, 18}, {}, 4},
        {"radius beyond the line", {1, 2, 4, 7, 11, 16}, {}, 1000},
        {"radius INT_MAX", {1, 2, 4, 7, 11, 16}, {}, 2147483647},
        {"radius 0", {1, 2, 4, 7, 11, 16}, {}, 0},
        {"full strength", {1, 2, 4, 7, 11, 16, 18, 19}, {}, 2, 1.0f},
    };
    std::mt19937 rng(314);
    std::uniform_real_distribution<float> step(-1.0f, 1.0f);
    std::uniform_int_distribution<int> radius(0, 5);
    for (int r = 0; r < 200; ++r) {
        LineCase c;
        c.name = "random " + std::to_string(r);
        const int L = 8 + r % 57;
        float v = 10.0f;
        for (int k = 0; k < L; ++k) {
            // Smooth stretches with the odd plateau, staying well above 0.
            v += (r % 3 == 0 && k % 7 == 3) ? 0.0f : step(rng) * (1 + k % 3);
            v = std::max(v, 0.5f);
            c.values.push_back(v);
        }
        if (r % 4 == 1) {
            c.flags.assign(L, 0);
            c.flags[static_cast<size_t>(rng() % L)] = 2;
        }
        c.radius = radius(rng);
        c.strength = 0.2f + 0.15f * (r % 5);
        cases.push_back(c);
    }
    return cases;
}

TEST(LineFilterKernels, ScalarStretchesKeepTheirEndsAndTheFirstCellIsExact)
{
    for (const LineCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        std::vector<float> v = c.values;
        LineFilterOneLine(v.data(), static_cast<int>(v.size()), c.flags.empty() ? nullptr : c.flags.data(),
                          c.strength, c.radius, false);
        ASSERT_EQ(v[0], c.values[0]);
        const float top = *std::max_element(c.values.begin(), c.values.end());
        const std::vector<bool> ends = StretchEnds(c);
        for (size_t k = 0; k < v.size(); ++k) {
            ASSERT_GE(v[k], 0.0f);
            if (ends[k]) {
                ASSERT_NEAR(v[k], c.values[k], 1e-5f * top) << "cell " << k;
            }
        }
    }
}

TEST(LineFilterKernels, RisingLineKeepsItsEndsAndTheSteepestEdgeGains)
{
    std::vector<float> v = {1, 1.5f, 2.5f, 5, 6, 6.5f, 7, 7.2f};
    const std::vector<float> before = v;
    LineFilterOneLine(v.data(), 8, nullptr, 0.5f, 1, false);
    EXPECT_EQ(v.front(), before.front());
    EXPECT_NEAR(v.back(), before.back(), 1e-6f);
    // The steepest edge (2.5 -> 5) gets steeper, the gentle edges flatter.
    EXPECT_GT(v[3] - v[2], before[3] - before[2]);
    EXPECT_LT(v[1] - v[0], before[1] - before[0]);
    EXPECT_LT(v[7] - v[6], before[7] - before[6] + 1e-6f);
}

TEST(LineFilterKernels, ZerosStayZeroAndScalarsNeverGoNegative)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int r = 0; r < 300; ++r) {
        std::vector<float> v(8 + r % 40);
        for (float& x : v) x = u(rng) < 0.3f ? 0.0f : u(rng) * 5.0f;
        const std::vector<float> before = v;
        LineFilterOneLine(v.data(), static_cast<int>(v.size()), nullptr, 1.0f, 1 + r % 4, false);
        for (size_t k = 0; k < v.size(); ++k) {
            ASSERT_GE(v[k], 0.0f);
            if (before[k] == 0.0f) {
                ASSERT_EQ(v[k], 0.0f);
            }
        }
    }
}

/// A speed line: flat at `low`, one smooth rise of `rise` over `width` cells (a hill of
/// the first differences, its left flank `skew` times the right), flat afterwards.
std::vector<float> HillLine(float low, float rise, int lead, int left, int right, int tail)
{
    std::vector<float> v(static_cast<size_t>(lead), low);
    std::vector<float> g;
    for (int k = 1; k <= left; ++k) g.push_back(static_cast<float>(k) / left);
    for (int k = right - 1; k >= 1; --k) g.push_back(static_cast<float>(k) / right);
    float sum = 0.0f;
    for (float x : g) sum += x;
    float x = low;
    for (float d : g) {
        x += d * rise / sum;
        v.push_back(x);
    }
    v.insert(v.end(), static_cast<size_t>(tail), x);
    return v;
}

TEST(LineFilterKernels, VelocityHillChangesSumToZeroAndBothFlanksBalance)
{
    for (int left : {3, 5, 9}) {
        for (int right : {2, 3, 6}) {
            std::vector<float> v = HillLine(1.0f, 4.0f, 4, left, right, 6);
            const std::vector<float> before = v;
            LineFilterOneLine(v.data(), static_cast<int>(v.size()), nullptr, 0.8f, 1, true);
            // The cells beyond the hill keep their speed: the changes over it sum to 0.
            for (size_t k = v.size() - 6; k < v.size(); ++k) ASSERT_NEAR(v[k], before[k], 1e-5f * 5.0f);
            for (size_t k = 0; k < 4; ++k) ASSERT_EQ(v[k], before[k]);
            bool changed = false;
            for (size_t k = 0; k < v.size(); ++k) changed = changed || v[k] != before[k];
            EXPECT_TRUE(changed) << left << "/" << right;
        }
    }
}

TEST(LineFilterKernels, VelocityStretchWithoutAHillAndTinyMomentsStayAsTheyAre)
{
    // Only rising to the end: no falling flank, no pair.
    std::vector<float> rising = {1, 1.2f, 1.6f, 2.4f, 3.6f, 5.0f, 7.0f};
    std::vector<float> v = rising;
    LineFilterOneLine(v.data(), 7, nullptr, 1.0f, 1, true);
    EXPECT_EQ(v, rising);
    // A hill whose flank moments are below 1e-5.
    const std::vector<float> tiny = HillLine(1.0f, 4e-6f, 3, 3, 3, 3);
    v = tiny;
    LineFilterOneLine(v.data(), static_cast<int>(v.size()), nullptr, 1.0f, 1, true);
    EXPECT_EQ(v, tiny);
}

TEST(LineFilterKernels, VelocityZerosStayAndNegativeSumsAreKept)
{
    std::vector<float> v = {0.5f, 0.0f, 2, 5, 6, 6.2f, 6.3f, 6.3f};
    LineFilterOneLine(v.data(), 8, nullptr, 1.0f, 2, true);
    EXPECT_EQ(v[1], 0.0f);
    EXPECT_EQ(v[0], 0.5f);
}

TEST(LineFilterKernels, WindowMeanAveragesWithinTheStretchOnly)
{
    const float g[] = {1, 2, 3, -1, -2, 0, 4, 4, 4};
    const uint16_t none[9] = {};
    float m[9];
    LineFilterWindowMean(g, none, 9, 1, m);
    EXPECT_FLOAT_EQ(m[0], 1.0f);               // the first edge's window is itself
    EXPECT_FLOAT_EQ(m[1], 1.5f);               // 3 is a local maximum: it closes the right side
    EXPECT_FLOAT_EQ(m[2], 2.5f);               // the negative neighbour closes the right side
    EXPECT_FLOAT_EQ(m[4], -1.5f);              // the zero closes the right side
    EXPECT_FLOAT_EQ(m[7], 4.0f);
    uint16_t solid[9] = {};
    solid[2] = kLineFilterSolidEdge;
    LineFilterWindowMean(g, solid, 9, 2, m);
    EXPECT_FLOAT_EQ(m[1], 2.0f);  // edge 2 is solid: distance 1 is skipped on both sides
}

}  // namespace KVR_UNITY_ID
