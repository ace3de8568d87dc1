#include "preview/ImageText.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace KVR_UNITY_ID {

std::unique_ptr<KVRImgText> Make(const wchar_t* text)
{
    return std::unique_ptr<KVRImgText>(KVRImgTextGDICreate(text));
}

bool Covered(const KVRImgText& t, int32_t x, int32_t y)
{
    const int32_t p[2] = {x, y};
    return t.Coverage(p);
}

// Rows (counted from the top) that hold at least one covered pixel.
std::vector<int> InkRows(const KVRImgTextGDI& t)
{
    std::vector<int> rows;
    for (int32_t top = 0; top < t.height; ++top)
        for (int32_t x = 0; x < t.width; ++x)
            if (Covered(t, x, t.height - 1 - top)) {
                rows.push_back(top);
                break;
            }
    return rows;
}

TEST(ImageText, OneLetterIsValidWithAMargin)
{
    auto text = Make(L"W");
    ASSERT_TRUE(text->IsValid());
    auto& t = static_cast<KVRImgTextGDI&>(*text);
    EXPECT_EQ(t.width % 4, 0);
    EXPECT_EQ(t.height % 4, 0);
    EXPECT_GT(t.lineHeight, 8);
    EXPECT_LE(t.lineHeight, 16);
    EXPECT_GT(t.height, t.lineHeight);  // at least one pixel of margin
    int covered = 0, lastColumn = -1;
    for (int32_t y = 0; y < t.height; ++y)
        for (int32_t x = 0; x < t.width; ++x)
            if (Covered(t, x, y)) {
                ++covered;
                lastColumn = std::max(lastColumn, x);
            }
    EXPECT_GT(covered, 10);
    EXPECT_LT(lastColumn, t.width - 1);
    EXPECT_FALSE(Covered(t, t.width, 0));
    EXPECT_FALSE(Covered(t, -1, 0));
    EXPECT_FALSE(Covered(t, 0, t.height));
}

TEST(ImageText, OnlyLineFeedsOrNothingIsInvalid)
{
    for (const wchar_t* s : {L"\n", L"\n\n\n", L""}) {
        auto text = Make(s);
        EXPECT_FALSE(text->IsValid());
        EXPECT_FALSE(Covered(*text, 0, 0));
    }
    auto none = Make(nullptr);
    EXPECT_FALSE(none->IsValid());
}

TEST(ImageText, CoverageCountsRowsFromTheBottom)
{
    auto text = Make(L"_");  // ink only near the baseline, low in the box
    auto& t = static_cast<KVRImgTextGDI&>(*text);
    ASSERT_TRUE(t.IsValid());
    std::vector<int> rows = InkRows(t);
    ASSERT_FALSE(rows.empty());
    // The underscore sits in the lower part of the first line box (rows from the top).
    EXPECT_GE(rows.front(), t.lineHeight / 2);
    EXPECT_LT(rows.back(), t.lineHeight);
    // Coverage at y = 0 is the bitmap's bottom row, which lies below the line box.
    for (int32_t x = 0; x < t.width; ++x)
        EXPECT_FALSE(Covered(t, x, 0));
}

TEST(ImageText, TwoLinesAreThreePixelsApart)
{
    auto one = Make(L"A");
    auto two = Make(L"A\nB");
    auto& a = static_cast<KVRImgTextGDI&>(*one);
    auto& ab = static_cast<KVRImgTextGDI&>(*two);
    ASSERT_TRUE(ab.IsValid());
    const int line = ab.lineHeight;
    EXPECT_EQ(ab.height, (2 * line + 3) / 4 * 4 + 4);
    std::vector<int> rows = InkRows(ab);
    ASSERT_FALSE(rows.empty());
    // The first line's ink lies in [0, line), the second's in [line + 3, 2 line + 3).
    int firstEnd = -1, secondStart = -1;
    for (int r : rows) {
        if (r < line)
            firstEnd = r;
        else if (secondStart < 0)
            secondStart = r;
        EXPECT_TRUE(r < line || (r >= line + 3 && r < 2 * line + 3)) << r;
    }
    EXPECT_GE(firstEnd, 0);
    EXPECT_GE(secondStart, line + 3);
    // "A" alone draws the same first line.
    for (int32_t top = 0; top < line; ++top)
        for (int32_t x = 0; x < a.width && x < ab.width; ++x)
            EXPECT_EQ(Covered(a, x, a.height - 1 - top), Covered(ab, x, ab.height - 1 - top));
}

TEST(ImageText, WidthIsTheWidestLine)
{
    auto narrow = Make(L"i");
    auto wide = Make(L"i\nWWWWWWWW\ni");
    auto& n = static_cast<KVRImgTextGDI&>(*narrow);
    auto& w = static_cast<KVRImgTextGDI&>(*wide);
    EXPECT_LT(n.width, w.width);
    EXPECT_GE(w.width, 8 * 8);  // eight capital Ws of DejaVu Sans at 11 px
}

}  // namespace KVR_UNITY_ID
