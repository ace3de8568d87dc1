// The converter's argument scan and the texts it prints before converting.
#include <gtest/gtest.h>

#include <climits>

#include "converter/CommandLine.h"
#include "converter/Console.h"
#include "converter/Convert.h"

namespace KVR_UNITY_ID {

// One expected scan per row; a null input or output means the scan must leave that optional empty,
// and rangeCount counts the -r word plus each number read after it, so "-r 1 10 2" gives 4.
struct ParseRow {
    const char* name;
    std::vector<std::wstring> args;
    const wchar_t* input;   // nullptr: absent
    const wchar_t* output;  // nullptr: absent
    int32_t rangeCount, start, end, step;
    uint32_t excluded;
    bool minimize, usage;
};

// Prints only the row's name, so a failing row is reported by that name and not as a dump of its
// fields.
void PrintTo(const ParseRow& row, std::ostream* os) { *os << row.name; }

class ParseTable : public ::testing::TestWithParam<ParseRow> {};

TEST_P(ParseTable, ScansLikeTheConverterAlwaysHas)
{
    const ParseRow& row = GetParam();
    const ConvertRequest r = ParseCommandLine(row.args);
    EXPECT_EQ(r.usage, row.usage);
    // A usage request ends the check here: usage rows list zeros and nulls for every other field
    // even where their arguments hold -i or -o, and those fields are not compared.
    if (row.usage) return;
    if (row.input) {
        ASSERT_TRUE(r.input.has_value());
        EXPECT_EQ(*r.input, row.input);
    } else {
        EXPECT_FALSE(r.input.has_value());
    }
    if (row.output) {
        ASSERT_TRUE(r.output.has_value());
        EXPECT_EQ(*r.output, row.output);
    } else {
        EXPECT_FALSE(r.output.has_value());
    }
    EXPECT_EQ(r.rangeCount, row.rangeCount);
    EXPECT_EQ(r.startFrame, row.start);
    EXPECT_EQ(r.endFrame, row.end);
    EXPECT_EQ(r.step, row.step);
    EXPECT_EQ(r.excluded, row.excluded);
    EXPECT_EQ(r.minimize, row.minimize);
}

// A second -r overwrites only the fields it reaches and adds to the count: "-r 1 2 3 -r 9" keeps
// end 2 and step 3, takes start 9, and counts 4 + 2 = 6. A word starting with '-' ends the range
// unless it reads as a number, so "-5" and "-1" are kept while "-x" stops it with the step still
// 1.
const ParseRow kParseRows[] = {
    {"plain", {L"-i", L"a.kvc", L"-o", L"b.kvc"}, L"a.kvc", L"b.kvc", 0, 0, 0, 1, 0, false, false},
    {"repeated_input_is_ignored_and_next_word_examined",
     {L"-i", L"a", L"-i", L"-m", L"-o", L"b"}, L"a", L"b", 0, 0, 0, 1, 0, true, false},
    {"input_as_last_argument_is_ignored", {L"-o", L"b", L"-i"}, nullptr, L"b", 0, 0, 0, 1, 0, false, false},
    {"range_three_numbers", {L"-r", L"1", L"10", L"2"}, nullptr, nullptr, 4, 1, 10, 2, 0, false, false},
    {"range_two_numbers_keeps_step", {L"-r", L"5", L"7"}, nullptr, nullptr, 3, 5, 7, 1, 0, false, false},
    {"range_one_number", {L"-r", L"5"}, nullptr, nullptr, 2, 5, 0, 1, 0, false, false},
    {"range_last_argument", {L"-r"}, nullptr, nullptr, 1, 0, 0, 1, 0, false, false},
    {"range_stops_at_an_option", {L"-r", L"-i", L"x", L"3"}, L"x", nullptr, 1, 0, 0, 1, 0, false, false},
    {"range_without_step_before_an_exclusion", {L"-r", L"1", L"3", L"-x", L"fire"}, nullptr, nullptr, 3, 1, 3, 1,
     0x2, false, false},
    {"range_without_step_before_minimize", {L"-r", L"1", L"3", L"-m"}, nullptr, nullptr, 3, 1, 3, 1, 0, true, false},
    {"range_with_one_number_before_an_option", {L"-r", L"4", L"-o", L"b"}, nullptr, L"b", 2, 4, 0, 1, 0, false,
     false},
    {"negative_range_numbers_are_no_options", {L"-r", L"-5", L"-1", L"-x"}, nullptr, nullptr, 3, -5, -1, 1, 0, false,
     false},
    {"range_stops_at_help", {L"-r", L"1", L"2", L"-h"}, nullptr, nullptr, 0, 0, 0, 1, 0, false, true},
    {"second_range_overwrites_and_adds", {L"-r", L"1", L"2", L"3", L"-r", L"9"}, nullptr, nullptr, 6, 9, 2, 3, 0,
     false, false},
    {"range_numbers_like_wtoi", {L"-r", L"  +12abc", L"-7", L"junk"}, nullptr, nullptr, 4, 12, -7, 0, 0, false,
     false},
    {"range_clamps_to_32_bits", {L"-r", L"99999999999", L"-99999999999", L"2147483647"}, nullptr, nullptr, 4,
     INT_MAX, INT_MIN, INT_MAX, 0, false, false},
    {"exclusions_union_and_unknown_words", {L"-x", L"vel", L"-x", L"vel", L"-x", L"bogus", L"-x", L"smoke"},
     nullptr, nullptr, 0, 0, 0, 1, 0x28, false, false},
    {"exclusion_words_are_case_sensitive", {L"-x", L"VEL"}, nullptr, nullptr, 0, 0, 0, 1, 0, false, false},
    {"x_as_last_argument", {L"-x"}, nullptr, nullptr, 0, 0, 0, 1, 0, false, false},
    {"every_exclusion_word", {L"-x", L"smoke", L"-x", L"fire", L"-x", L"temp", L"-x", L"col", L"-x", L"oxy", L"-x",
                              L"tex", L"-x", L"vel"},
     nullptr, nullptr, 0, 0, 0, 1, 0x2BE, false, false},
    {"usage_anywhere", {L"-i", L"a", L"-o", L"b", L"-m", L"-?"}, nullptr, nullptr, 0, 0, 0, 1, 0, false, true},
    {"usage_consumed_as_a_path_is_a_path", {L"-i", L"-?", L"-o", L"b"}, L"-?", L"b", 0, 0, 0, 1, 0, false, false},
    {"help_anywhere", {L"-i", L"a", L"--help", L"-o", L"b"}, nullptr, nullptr, 0, 0, 0, 1, 0, false, true},
    {"h_anywhere", {L"-x", L"vel", L"-h"}, nullptr, nullptr, 0, 0, 0, 1, 0, false, true},
    {"help_words_are_exact", {L"-help", L"--HELP", L"-H"}, nullptr, nullptr, 0, 0, 0, 1, 0, false, false},
    {"options_are_case_sensitive", {L"-I", L"a", L"-M"}, nullptr, nullptr, 0, 0, 0, 1, 0, false, false},
};

// The test name of each instance is the row's name, so every name must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, ParseTable, ::testing::ValuesIn(kParseRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParseFrameNumber, ReadsLikeWtoi)
{
    // Leading blanks are skipped, one sign is read, digits stop at the first other character, and
    // anything past 32 bits is clamped: "+-3" reads 0, and 400 nines read INT_MAX instead of
    // wrapping.
    const std::pair<std::wstring, int32_t> rows[] = {
        {L"", 0}, {L"abc", 0}, {L"12", 12}, {L" \t 42x", 42}, {L"-0", 0}, {L"+-3", 0},
        {L"2147483648", INT_MAX}, {L"-2147483649", INT_MIN}, {L"-2147483648", INT_MIN},
        {std::wstring(400, L'9'), INT_MAX},
    };
    // The size of the word in the failure message tells apart rows whose text is long or blank.
    for (const auto& [text, value] : rows) EXPECT_EQ(ParseFrameNumber(text), value) << text.size();
}

TEST(ChannelList, PrintsInTheFixedOrderWithoutFlagsOrHFenergy)
{
    // The order is the printer's own and not the order of the bits, and each word is followed by a
    // space, the last one included.
    EXPECT_EQ(ChannelList(0x2BE), L"smoke temp oxy col tex vel fire ");
    EXPECT_EQ(ChannelList(0x20 | 0x8), L"smoke vel ");
    // Bits 0x40 and 0x100 print nothing even when set.
    EXPECT_EQ(ChannelList(0x40 | 0x100), L"");
}

TEST(Summary, RangeLines)
{
    // A default request has rangeCount 0, shown as a single frame, and no excluded channel, so no
    // excluding line appears; the text ends with an empty line.
    ConvertRequest r;
    r.input = L"in_.kvc";
    r.output = L"out_.vdb";
    EXPECT_EQ(SummaryText(r), L" input:     in_.kvc\n output:    out_.vdb\n range:     single frame\n"
                              L" minimize:  off\n\n");
    r.rangeCount = 4;
    r.startFrame = 1;
    r.endFrame = 10;
    r.step = 2;
    r.minimize = true;
    // 0x20, 0x200 and 0x8 come out as "smoke oxy vel ", the listing order and not the order they
    // are set here.
    r.excluded = 0x20 | 0x200 | 0x8;
    EXPECT_EQ(SummaryText(r), L" input:     in_.kvc\n output:    out_.vdb\n range:     1-10 step 2\n"
                              L" minimize:  on\n excluding: smoke oxy vel \n\n");
}

TEST(Summary, InvalidRanges)
{
    ConvertRequest r;
    r.input = L"a";
    r.output = L"b";
    // A count of 1 or 2 means -r got no end frame, and the summary marks that line with a leading
    // star.
    for (int count : {1, 2}) {
        r.rangeCount = count;
        EXPECT_FALSE(RangeIsValid(r));
        EXPECT_NE(SummaryText(r).find(L"*range:    invalid\n"), std::wstring::npos);
    }
    // A step that does not advance would loop for ever.
    r.rangeCount = 4;
    r.startFrame = 1;
    r.endFrame = 5;
    r.step = 0;
    // With start 1 below end 5, a step of 0 or -1 never reaches the end.
    EXPECT_FALSE(RangeIsValid(r));
    r.step = -1;
    EXPECT_FALSE(RangeIsValid(r));
    // ... but with start above end nothing runs, so it is a valid (empty) request.
    r.startFrame = 6;
    // Start 6 above end 5 is valid even with step -1, because the frame loop never starts.
    EXPECT_TRUE(RangeIsValid(r));
}

TEST(RunConverter, UsageAndExitCodes)
{
    for (const wchar_t* word : {L"-?", L"--help", L"-h"}) {
        StringConsole console;
        // Each help word wins over the other arguments, prints the banner and usage, writes no
        // error and exits as a success.
        EXPECT_EQ(RunConverter({L"-i", L"a", word}, console), kExitOk);
        EXPECT_EQ(console.Text(), BannerText() + UsageText());
        EXPECT_TRUE(console.Errors().empty());
    }
    {
        StringConsole console;
        // Without -o the converter prints the same banner and usage, but exits with the
        // bad-command code.
        EXPECT_EQ(RunConverter({L"-i", L"a"}, console), kExitBadCommand);
        EXPECT_EQ(console.Text(), BannerText() + UsageText());
    }
    {
        StringConsole console;
        // "-r 1" counts 2, an invalid range, so the run stops before its converting line.
        EXPECT_EQ(RunConverter({L"-i", L"a", L"-o", L"b", L"-r", L"1"}, console), kExitBadCommand);
        EXPECT_EQ(console.Text().find(L"converting..."), std::wstring::npos);
    }
}

// The examples are paths of this system: no drive letter, no backslash.
TEST(Usage, ShowsPathsOfThisSystem)
{
    const std::wstring usage = UsageText();
    // No backslash may appear anywhere in the usage text.
    EXPECT_EQ(usage.find(L'\\'), std::wstring::npos);
    // Only "Usage:" and "example:" hold a colon, each at a line's end: no "C:".
    for (size_t at = usage.find(L':'); at != std::wstring::npos; at = usage.find(L':', at + 1))
        EXPECT_EQ(usage.substr(at, 2), L":\n") << at;
    // Each example must appear exactly as written, quotes included; the failure message gives only
    // the text's size.
    for (const wchar_t* example :
         {L"-i \"/data/KVRCaches/MySim_.kvc\"", L"-o \"/data/KVRCaches/Explosion_.kvc\"",
          L"kvrconvert -i \"/data/KVRCaches/frame_.kvc\" -o \"/data/KVRCaches/frame_.vdb\"",
          L"kvrconvert -i \"/data/KVRCaches/frame_0001.kvc\" -o \"/data/KVRCaches/frame_0001.vdb\""})
        EXPECT_NE(usage.find(example), std::wstring::npos) << usage.size();
}

TEST(RunConverter, StartAboveEndConvertsNothingButSucceeds)
{
    StringConsole console;
    // The paths do not exist, yet the run succeeds: with start 5 above end 1 the loop ends before
    // any file is opened.
    EXPECT_EQ(RunConverter({L"-i", L"/nonexistent/a_.kvc", L"-o", L"/nonexistent/b_.kvc", L"-r", L"5", L"1", L"1"},
                           console),
              kExitOk);
    EXPECT_NE(console.Text().find(L"converting...\n"), std::wstring::npos);
    // " --> " would mark a frame being converted, and none is.
    EXPECT_EQ(console.Text().find(L" --> "), std::wstring::npos);
}

TEST(RunConverter, MissingInputFileIsAHeaderLoadError)
{
    StringConsole console;
    // The first frame of 1 to 3 cannot be found, so the run fails while loading the header and
    // exits with the failure code, not the bad-command one.
    EXPECT_EQ(RunConverter({L"-i", L"/nonexistent/a_.kvc", L"-o", L"/nonexistent/b_.kvc", L"-r", L"1", L"3", L"1"},
                           console),
              kExitFailed);
    EXPECT_NE(console.Text().find(L"Error on cache header load\n"), std::wstring::npos);
}

}  // namespace KVR_UNITY_ID
