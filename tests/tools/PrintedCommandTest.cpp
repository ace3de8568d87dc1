// The tests that run kvrsim's printed commands read them as a shell would: each line
// here is split by the reader and by /bin/sh itself, and the words must agree, for the
// quoting kvrsim uses (plain words, '...', $'\xNN') and what a line holds around a command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/PrintedCommand.h"
#include "support/RunProgram.h"

namespace KVR_UNITY_ID {

/// The words /bin/sh reads in `command` (one shell line), each ended by a NUL.
std::vector<std::string> ShellSplit(const std::string& command)
{
    // bash reads $'...' as kvrsim prints it; run as sh it still does.
    const RunResult r = RunProgram("/bin/bash", {"-c", "printf '%s\\0' " + command});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> words;
    for (size_t at = 0; at < r.out.size();) {
        const size_t end = r.out.find('\0', at);
        words.push_back(r.out.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

TEST(PrintedCommand, WordsAreTheShellsWords)
{
    const char* const lines[] = {
        "kvrsim --out o/p_.kvc --frames 1 3",
        "kvrsim --out 'o/a b/p_.kvc' --frames 1 3 --set 'x=1'",
        "kvrsim --out 'it'\\''s/p_.kvc' --mode continue",
        "kvrsim --out $'tab\\x09here/p_.kvc' --frames 2 2",
        "kvrsim --out $'q\\'uote\\\\/p_.kvc' --frames 2 2",
        "kvrsim --out \"d q/p_.kvc\" --frames 4 6 --yes",
        "kvrsim --out back\\ slash/p_.kvc",
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        std::vector<std::string> words;
        ASSERT_TRUE(ShellWords(line, &words));
        std::vector<std::string> want = ShellSplit(std::string(line).substr(std::string("kvrsim ").size()));
        want.insert(want.begin(), "kvrsim");
        EXPECT_EQ(words, want);
    }
}

TEST(PrintedCommand, FindsEachCommandOfALineAndWhereItEnds)
{
    const std::string err =
        "kvrsim: o/p_0002.kvc is missing; to go on: kvrsim --out o/p_.kvc --mode continue --frames 3 6\n"
        "kvrsim: frames 1 to 3 are there: nothing to simulate\n"
        "kvrsim: two ways: kvrsim --out 'a b/p_.kvc' --frames 1 2; or kvrsim --out c/p_.kvc --frames 1 2 --yes\n"
        "kvrsim: an open quote: kvrsim --out 'o/p_.kvc --frames 1 2\n";
    const std::vector<PrintedCommand> found = PrintedCommands(err);
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found[0].args, (std::vector<std::string>{"--out", "o/p_.kvc", "--mode", "continue", "--frames", "3", "6"}));
    EXPECT_EQ(FramesOf(found[0].args), std::make_pair(3, 6));
    EXPECT_EQ(found[1].text, "kvrsim --out 'a b/p_.kvc' --frames 1 2");
    EXPECT_EQ(OptionValue(found[1].args, "--out"), "a b/p_.kvc");
    EXPECT_EQ(found[2].args.back(), "--yes");
    EXPECT_EQ(found[2].line, found[1].line);
    EXPECT_FALSE(found[3].readable);
    EXPECT_EQ(FramesOf({"--frames", "x", "2"}), std::make_pair(0, 0));
}

}  // namespace KVR_UNITY_ID
