// Overlay text: code page, control characters, line splitting and the pen of each line.
#include <gtest/gtest.h>

#include <string>

#include "preview/PWOverlayText.h"

namespace KVR_UNITY_ID {

TEST(PWOverlayText, LinesBytesAndPens)
{
    const int32_t crop[4] = {10, 20, 200, 120};
    struct Case {
        const wchar_t* text;
        std::vector<std::string> lines;
    } cases[] = {
        {L"", {}},
        {L"AB", {"AB"}},
        {L"A\nB\n", {"A", "B", ""}},
        {L"caf\u00e9 \u00ff", {"caf\xe9 \xff"}},        // ISO-8859-1 kept
        {L"\u20ac 5 \U0001F600", {"? 5 ?"}},            // beyond the code page: '?'
        {L"a\tb\rc\u007f\u0085d", {"a b c  d"}},        // control characters: spaces
    };
    for (const Case& c : cases) {
        const auto lines = PWLayOutOverlayText(c.text, crop, 300);
        ASSERT_EQ(lines.size(), c.lines.size());
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].bytes, c.lines[i]);
            EXPECT_EQ(lines[i].x, 11);
            EXPECT_EQ(lines[i].y, 300 - (20 + 12 + 13 * static_cast<int32_t>(i)));
        }
    }
    // A null text lays out like the empty text: no lines at all.
    EXPECT_TRUE(PWLayOutOverlayText(nullptr, crop, 300).empty());
    const std::wstring longLine(300, L'x');
    const auto lines = PWLayOutOverlayText(longLine.c_str(), crop, 300);
    ASSERT_EQ(lines.size(), 1u);
    // A 300-character line is kept as one line cut to 256 bytes.
    EXPECT_EQ(lines[0].bytes.size(), 256u);
}

TEST(PWOverlayText, ColourAgainstTheBackground)
{
    struct Case {
        SDColor background;
        float grey;
    } cases[] = {{{1, 1, 1}, 0.2f}, {{0.3f, 0.3f, 0.3f}, 0.8f}, {{0.5f, 0.5f, 0.5f}, 0.2f}, {{0, 0, 0}, 0.8f}};
    for (const Case& c : cases) {
        const SDAColor colour = PWOverlayTextColour(c.background);
        EXPECT_EQ(colour.r, c.grey);
        EXPECT_EQ(colour.g, c.grey);
        EXPECT_EQ(colour.b, c.grey);
        EXPECT_EQ(colour.a, 1.0f);
    }
}

}  // namespace KVR_UNITY_ID
