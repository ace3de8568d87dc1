// The notes of the argument scan: a range word is noted exactly when the number it is
// read as does not spell it, and notes never change what the scan keeps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "converter/CommandLine.h"

namespace KVR_UNITY_ID {

struct WordRow {
    const wchar_t* word;
    int32_t value;        ///< what the frame number reads as
    bool noted;           ///< whether the user is told
};

void PrintTo(const WordRow& row, std::ostream* os)
{
    *os << '\'';
    for (const wchar_t* c = row.word; *c; ++c) *os << static_cast<char>(*c);
    *os << '\'';
}

class RangeWordNotes : public ::testing::TestWithParam<WordRow> {};

TEST_P(RangeWordNotes, NotedExactlyWhenTheNumberDoesNotSpellTheWord)
{
    const WordRow& row = GetParam();
    const ConvertRequest r = ParseCommandLine({L"-i", L"a", L"-o", L"b", L"-r", L"1", L"9", row.word});
    EXPECT_EQ(r.step, row.value);
    const std::wstring expected = L"range word '" + std::wstring(row.word) + L"' read as " + std::to_wstring(row.value);
    if (row.noted) {
        EXPECT_EQ(r.notes, std::vector<std::wstring>{expected});
    } else {
        EXPECT_TRUE(r.notes.empty()) << r.notes.size() << " notes";
    }
}

const WordRow kWords[] = {
    {L"2", 2, false},
    {L"+2", 2, false},
    {L"-2", -2, false},
    {L"007", 7, false},
    {L"-0", 0, false},
    {L"2147483647", 2147483647, false},
    {L"-2147483648", -2147483647 - 1, false},
    {L"2147483648", 2147483647, true},
    {L"-2147483649", -2147483647 - 1, true},
    {L"000000000000000000002", 2, false},
    {L"1.5", 1, true},
    {L"2x", 2, true},
    {L" 2", 2, true},
    {L"", 0, true},
    {L"+", 0, true},
    {L"-", 0, true},
    {L"two", 0, true},
    // An option word ends the range: the step stays 1 and nothing is noted.
    {L"-m", 1, false},
};

INSTANTIATE_TEST_SUITE_P(Words, RangeWordNotes, ::testing::ValuesIn(kWords));

TEST(CommandLineNotes, NotesKeepTheScanAndFollowTheCommandLineOrder)
{
    const std::vector<std::wstring> args = {L"stray", L"-i", L"a", L"-x", L"nope", L"-i", L"c", L"-o", L"b",
                                            L"-x", L"vel", L"-o", L"-m", L"-r", L"1", L"2.0", L"1", L"-x"};
    const ConvertRequest r = ParseCommandLine(args);
    EXPECT_EQ(*r.input, L"a");
    EXPECT_EQ(*r.output, L"b");
    EXPECT_EQ(r.excluded, 0x20u);
    EXPECT_TRUE(r.minimize);
    EXPECT_EQ(r.endFrame, 2);
    const std::vector<std::wstring> expected = {
        L"argument 'stray' ignored",
        L"-x 'nope' is not a channel (smoke fire temp col oxy tex vel): ignored",
        L"repeated -i 'c' ignored: the first input 'a' stands",
        L"repeated -o ignored: the first output 'b' stands",
        L"range word '2.0' read as 2",
        L"-x without a channel word ignored",
    };
    EXPECT_EQ(r.notes, expected);

    // "-?" anywhere silences every note: only the usage text is printed.
    std::vector<std::wstring> withUsage = args;
    withUsage.insert(withUsage.begin() + 3, L"-?");
    EXPECT_TRUE(ParseCommandLine(withUsage).notes.empty());
}

struct RangeRow {
    std::vector<std::wstring> range;
    const wchar_t* problem;  ///< empty: frames are converted
};

class RangeProblems : public ::testing::TestWithParam<RangeRow> {};

TEST_P(RangeProblems, SaysWhyNothingIsConverted)
{
    std::vector<std::wstring> args = {L"-i", L"a", L"-o", L"b"};
    args.insert(args.end(), GetParam().range.begin(), GetParam().range.end());
    const ConvertRequest r = ParseCommandLine(args);
    EXPECT_EQ(RangeProblem(r), GetParam().problem);
    // Only the start above the end is a valid range with a problem.
    if (RangeIsValid(r) && !RangeProblem(r).empty()) {
        EXPECT_GT(r.startFrame, r.endFrame);
    }
}

const RangeRow kRanges[] = {
    {{}, L""},
    {{L"-r", L"1", L"3"}, L""},
    {{L"-r", L"3", L"3", L"-1"}, L"step -1 never gets from frame 3 to frame 3: nothing converted"},
    {{L"-r", L"5", L"1", L"1"}, L"start frame 5 is above end frame 1: no frame converted"},
    {{L"-r", L"5", L"1", L"-1"}, L"start frame 5 is above end frame 1: no frame converted"},
    {{L"-r", L"1", L"5", L"0"}, L"step 0 never gets from frame 1 to frame 5: nothing converted"},
    {{L"-r"}, L"-r needs a start and an end frame (and optionally a step): nothing converted"},
    {{L"-r", L"4"}, L"-r needs a start and an end frame (and optionally a step): nothing converted"},
};

INSTANTIATE_TEST_SUITE_P(Ranges, RangeProblems, ::testing::ValuesIn(kRanges));

}  // namespace KVR_UNITY_ID
