// What a refusal prints of outside input: every control byte and the backslash written
// out, the input cut after at most `most` bytes (never inside a UTF-8 character) with
// "..." added, everything else as it came.
#include "platform/QuotedInput.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace KVR_UNITY_ID {

// Builds the expected output of the all-control rows; Repeat("\\x1b", 80) is 80 four-character
// escapes, 320 characters in all.
std::string Repeat(const std::string& piece, size_t times)
{
    std::string s;
    for (size_t i = 0; i < times; ++i) s += piece;
    return s;
}

// Runs of 'a' sized so a following 2-, 3- or 4-byte character either ends exactly at byte 80 or
// straddles it; kA77 + kYen fills bytes 78 to 80 and is kept whole.
const std::string kA79 = std::string(79, 'a');
const std::string kA78 = std::string(78, 'a');
const std::string kA77 = std::string(77, 'a');
const std::string kA76 = std::string(76, 'a');
const std::string kE = "\xc3\xa9";               // é, two bytes
const std::string kYen = "\xe5\x86\x86";         // 円, three bytes
const std::string kFlame = "\xf0\x9f\x94\xa5";   // U+1F525, four bytes

// One case: `most` is the bound in input bytes and `name` is shown by SCOPED_TRACE when the row
// fails.
struct Row {
    const char* name;
    std::string input;
    size_t most;
    std::string quoted;
};

// The cut counts input bytes, so 81 ESC bytes give 80 escapes and "...", while a character
// crossing the bound is dropped whole. The "..." appears only when bytes are left over, so empty
// input with bound 0 stays empty. Bytes that are not valid UTF-8 pass through unchanged and are
// cut where they fall.
const std::vector<Row> kRows = {
    {"empty", "", 80, ""},
    {"plain name", "frame_0001.kvc", 80, "frame_0001.kvc"},
    {"blank and tilde are printable", " a b~", 80, " a b~"},
    {"ESC sequence", "\x1b[2Jgone", 80, "\\x1b[2Jgone"},
    {"title-setting sequence", "\x1b]0;owned\x07", 80, "\\x1b]0;owned\\x07"},
    {"tab, new line and carriage return", "a\tb\nc\rd", 80, "a\\tb\\nc\\rd"},
    {"NUL", std::string("a\0b", 3), 80, "a\\x00b"},
    {"lowest and highest control bytes", "\x01\x1f", 80, "\\x01\\x1f"},
    {"DEL", "a\x7f", 80, "a\\x7f"},
    {"C1 controls, which some terminals take as ESC [", "a\xc2\x9b" "2J\xc2\x80\xc2\x9f", 80, "a\\u009b2J\\u0080\\u009f"},
    {"the character after the C1 range kept", "\xc2\xa0", 80, "\xc2\xa0"},
    {"backslash doubled", "C:\\x1b", 80, "C:\\\\x1b"},
    {"UTF-8 text kept", "gr" + kE + "sse_" + kYen + kFlame + ".kvc", 80, "gr" + kE + "sse_" + kYen + kFlame + ".kvc"},
    {"bytes that are no UTF-8 kept", "\xff\xfe\x80", 80, "\xff\xfe\x80"},
    {"exactly 80 bytes", std::string(80, 'x'), 80, std::string(80, 'x')},
    {"81 bytes", std::string(81, 'x'), 80, std::string(80, 'x') + "..."},
    {"3000 bytes", std::string(3000, 'x'), 80, std::string(80, 'x') + "..."},
    {"80 control bytes are all written out", std::string(80, '\x1b'), 80, Repeat("\\x1b", 80)},
    {"the cut counts input bytes, not written ones", std::string(81, '\x1b'), 80, Repeat("\\x1b", 80) + "..."},
    {"control byte as the last kept", kA79 + "\nb", 80, kA79 + "\\n..."},
    {"two-byte character ending at the cut", kA78 + kE + "b", 80, kA78 + kE + "..."},
    {"two-byte character across the cut", kA79 + kE, 80, kA79 + "..."},
    {"three-byte character after one byte", kA79 + kYen, 80, kA79 + "..."},
    {"three-byte character after two bytes", kA78 + kYen, 80, kA78 + "..."},
    {"three-byte character ending at the cut", kA77 + kYen + "b", 80, kA77 + kYen + "..."},
    {"four-byte character after one byte", kA79 + kFlame, 80, kA79 + "..."},
    {"four-byte character after three bytes", kA77 + kFlame, 80, kA77 + "..."},
    {"four-byte character ending at the cut", kA76 + kFlame + "b", 80, kA76 + kFlame + "..."},
    {"stray continuation bytes cut where they fall", std::string(81, '\x80'), 80, std::string(80, '\x80') + "..."},
    {"lead byte without its continuation cut where it falls", kA79 + "\xc3" + "bc", 80, kA79 + "\xc3..."},
    {"a smaller bound", "abcdef", 3, "abc..."},
    {"a bound of 0", "a", 0, "..."},
    {"a bound of 0 on nothing", "", 0, ""},
    {"a bound inside the only character", kFlame, 2, "..."},
};

// Each row is checked on its own, so one failing row does not hide the rest.
TEST(QuotedInput, WritesControlBytesOutAndCutsLongInput)
{
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(QuotedInput(row.input, row.most), row.quoted);
    }
}

// The one-argument call uses a bound of 80: 80 bytes come back unchanged, and 3000 bytes are cut
// to 80 plus "...".
TEST(QuotedInput, CutsAtEightyBytesUnlessToldOtherwise)
{
    EXPECT_EQ(QuotedInput(std::string(80, 'y')), std::string(80, 'y'));
    EXPECT_EQ(QuotedInput(std::string(3000, 'y')), std::string(80, 'y') + "...");
}

}  // namespace KVR_UNITY_ID
