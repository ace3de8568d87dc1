// What kvrprocess and kvrgen print of outside input when they refuse it or fail on it:
// an argument, a channel word, a path. An ESC sequence in it reaches stderr written out,
// never as the byte itself, and a 3000-character one is cut after 80 bytes; the rest of
// each line stays as it was. Paths that fail lie in folders at the root that do not
// exist, so that each line is the same wherever the test runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "KvcTestFile.h"
#include "simulation/ToolTable.h"
#include "support/RunProgram.h"

namespace KVR_UNITY_ID {

const std::string kTools = KVR_TOOLS_DIR;
const std::string kProcess = kTools + "/kvrprocess";
const std::string kGenerator = kTools + "/kvrgen";

const std::string kEsc = "\x1b[2J";
const std::string kEscShown = "\\x1b[2J";
const std::string kLong(3000, 'q');
const std::string kLongShown = std::string(80, 'q') + "...";
const std::string kLongPathShown = "/" + std::string(79, 'q') + "...";

/// `count` hundred characters of folders that do not exist, each of a name the system
/// takes. The processing's status lines hold no more than 511 characters: five hundred
/// is beyond them, and the processing tool still names the output that failed.
std::string LongFolders(int count)
{
    std::string path;
    for (int i = 0; i < count; ++i) path += "/" + std::string(99, 'q');
    return path;
}

/// A three-frame series of the generator, once for the suite, in a folder whose name
/// holds an ESC sequence.
class ToolRefusalQuoting : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new kvctest::TempDir;
        std::filesystem::create_directory(*dir_ / kEsc);
        generated_ = RunProgram(kGenerator, {"--out", In(), "--frames", "1", "3", "--size", "8"});
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override { ASSERT_EQ(generated_.exitCode, 0) << generated_.err; }

    static std::string Folder() { return dir_->path().string(); }
    static std::string In() { return (*dir_ / kEsc / "gen_.kvc").string(); }
    std::string Out() const { return (out_ / "o_.kvc").string(); }

    static kvctest::TempDir* dir_;
    static RunResult generated_;
    kvctest::TempDir out_;
};

kvctest::TempDir* ToolRefusalQuoting::dir_ = nullptr;
RunResult ToolRefusalQuoting::generated_;

TEST_F(ToolRefusalQuoting, ProcessingToolQuotesArgumentsChannelsAndPaths)
{
    const std::string usage = RunProgram(kProcess, {"--help"}).out;
    const std::string pre = "kvrprocess: ";
    const std::vector<tooltable::Row> rows = {
        {"ESC in an unknown argument", {"--in", In(), "--out", Out(), "--frames", "1", "2", "--x" + kEsc}, 2,
         pre + "unexpected argument '--x" + kEscShown + "'\n" + usage},
        {"3000 characters of an unknown argument", {"--in", In(), "--out", Out(), "--frames", "1", "2", kLong}, 2,
         pre + "unexpected argument '" + kLongShown + "'\n" + usage},
        {"ESC in a channel word", {"--in", In(), "--out", Out(), "--frames", "1", "2", "--exclude", "vel," + kEsc}, 2,
         pre + "unknown channel '" + kEscShown + "' in --exclude\n"},
        {"3000 characters of a channel word", {"--in", In(), "--out", Out(), "--frames", "1", "2", "--exclude", kLong},
         2, pre + "unknown channel '" + kLongShown + "' in --exclude\n"},
        {"ESC in an input that cannot be read",
         {"--in", "/" + kEsc + "/in_.kvc", "--out", Out(), "--frames", "1", "2"}, 1,
         pre + "cannot read /" + kEscShown + "/in_0001.kvc: No such file or directory\n"},
        {"3000 characters of an input", {"--in", "/" + kLong + "_.kvc", "--out", Out(), "--frames", "1", "2"}, 1,
         pre + "cannot read " + kLongPathShown + ": File name too long\n"},
        {"ESC in an output that cannot be written",
         {"--in", In(), "--out", "/" + kEsc + "/o_.kvc", "--frames", "1", "2"}, 1,
         pre + "cannot write /" + kEscShown + "/o_0001.kvc: No such file or directory\n"},
        {"400 characters of an output", {"--in", In(), "--out", LongFolders(4) + "/o_.kvc", "--frames", "1", "2"}, 1,
         pre + "cannot write " + kLongPathShown + ": No such file or directory\n"},
        {"500 characters of an output", {"--in", In(), "--out", LongFolders(5) + "/o_.kvc", "--frames", "1", "2"}, 1,
         pre + "cannot write " + kLongPathShown + ": No such file or directory\n"},
        {"ESC in an output that would replace an input",
         {"--in", In(), "--out", In(), "--frames", "1", "3", "--counter", "2"}, 2,
         pre + "the output frame " + Folder() + "/" + kEscShown + "/gen_0002.kvc would replace the input frame " +
             Folder() + "/" + kEscShown + "/gen_0002.kvc, which this run reads again after writing it; choose "
                                          "another --out or --counter\n"},
    };
    tooltable::RunRows(rows, [](const std::vector<std::string>& args) { return RunProgram(kProcess, args); });
    EXPECT_TRUE(std::filesystem::is_empty(out_.path()));
}

TEST_F(ToolRefusalQuoting, GeneratorQuotesArgumentsAndPaths)
{
    const std::string usage = RunProgram(kGenerator, {"--help"}).out;
    const std::vector<tooltable::Row> rows = {
        {"ESC in an unknown argument", {"--out", Out(), "--frames", "1", "1", kEsc}, 2,
         "kvrgen: unexpected argument '" + kEscShown + "'\n" + usage},
        {"3000 characters of an unknown argument", {"--out", Out(), "--frames", "1", "1", "--" + kLong}, 2,
         "kvrgen: unexpected argument '--" + std::string(78, 'q') + "...'\n" + usage},
        {"ESC in an output that cannot be written",
         {"--out", "/" + kEsc + "/g_.kvc", "--frames", "1", "1", "--size", "8"}, 1,
         "kvrgen: cannot write frame 1 to /" + kEscShown + "/g_0001.kvc: No such file or directory\n"},
        {"3000 characters of an output", {"--out", "/" + kLong + "/g_.kvc", "--frames", "1", "1", "--size", "8"}, 1,
         "kvrgen: cannot write frame 1 to " + kLongPathShown + ": File name too long\n"},
    };
    tooltable::RunRows(rows, [](const std::vector<std::string>& args) { return RunProgram(kGenerator, args); });
    EXPECT_TRUE(std::filesystem::is_empty(out_.path()));
}

}  // namespace KVR_UNITY_ID
