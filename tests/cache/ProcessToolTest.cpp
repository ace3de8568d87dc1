// The kvrprocess tool on frames written by kvrgen: exclusion, minimizing, threads, the
// stop after k frames, skipping of existing files, retiming's present end and the
// command line's errors; a retiming's bound, the cause of a failed read or write, and
// an output that would replace a frame the run still reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cache/KvcTestFile.h"
#include "core/SmokeDynamicsMem.h"
#include "support/GeneratedFrame.h"
#include "support/RunProgram.h"

namespace KVR_UNITY_ID {

const std::string kTool = std::string(KVR_TOOLS_DIR) + "/kvrprocess";
const std::string kGenerator = std::string(KVR_TOOLS_DIR) + "/kvrgen";

class ProcessToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const RunResult gen = RunProgram(kGenerator, {"--out", In(), "--frames", "1", "4", "--size", "20"});
        ASSERT_EQ(gen.exitCode, 0) << gen.err;
    }
    std::string In() const { return (dir.path() / "gen_.kvc").string(); }
    std::string InFile(int n) const { return (dir.path() / ("gen_000" + std::to_string(n) + ".kvc")).string(); }
    /// The bytes of the four input frames.
    std::vector<std::string> Inputs() const
    {
        std::vector<std::string> bytes;
        for (int n = 1; n <= 4; ++n) bytes.push_back(FileBytes(InFile(n)));
        return bytes;
    }
    std::string Out() const { return (dir.path() / "out_.kvc").string(); }
    std::filesystem::path OutFile(int n) const
    {
        char name[32];
        std::snprintf(name, sizeof name, "out_%04d.kvc", n);
        return dir.path() / name;
    }
    static std::unique_ptr<SmokeDynamicsMem> Load(const std::filesystem::path& p)
    {
        auto o = std::make_unique<SmokeDynamicsMem>();
        vfFrameIOInfo info;
        EXPECT_EQ(o->LoadOutput(p.wstring().c_str(), &info, 0, 0xFFFFF, 0), 1) << p;
        return o;
    }

    kvctest::TempDir dir;
};

TEST_F(ProcessToolTest, ExcludesMinimizesAndStops)
{
    const RunResult r = RunProgram(kTool, {"--in", In(), "--out", Out(), "--frames", "1", "4", "--exclude",
                                           "temp,tex", "--minimize", "--threads", "3", "--stop-after", "3"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[2] Channels: IN [vel smoke fuel oxy temp tex col ] OUT [vel smoke fuel oxy col ]"),
              std::string::npos)
        << r.out;
    for (int n = 1; n <= 3; ++n) ASSERT_TRUE(std::filesystem::exists(OutFile(n))) << n;
    EXPECT_FALSE(std::filesystem::exists(OutFile(4)));
    auto in = Load(dir.path() / "gen_0003.kvc");
    auto out = Load(OutFile(3));
    EXPECT_EQ(out->channelMask & (CHANNEL_TEMP | CHANNEL_TEX), 0u);
    EXPECT_LE(out->cellCount, in->cellCount);

    // Again with skipping: nothing is rewritten, the fourth frame is added.
    const auto before = std::filesystem::last_write_time(OutFile(2));
    const RunResult again =
        RunProgram(kTool, {"--in", In(), "--out", Out(), "--frames", "1", "4", "--skip-existing"});
    ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_EQ(std::filesystem::last_write_time(OutFile(2)), before);
    EXPECT_TRUE(std::filesystem::exists(OutFile(4)));
}

TEST_F(ProcessToolTest, RetimingEndsWithTheMissingBurn)
{
    // Output frames at 1, 1.5, 2, 2.5 and 3: each ends with the partial step's burn.
    const RunResult r =
        RunProgram(kTool, {"--in", In(), "--out", Out(), "--frames", "1", "4", "--retime", "--step", "0.5"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("not available"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("processed 5 output frame(s), result 0"), std::string::npos) << r.out;
    for (int n = 1; n <= 5; ++n) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(std::filesystem::exists(OutFile(n)));
        auto out = Load(OutFile(n));
        EXPECT_GT(out->cellCount, 0);
        EXPECT_NE(out->GetField(FIELD_OUT_SMOKE), nullptr);
        EXPECT_NE(out->GetField(FIELD_OUT_FIRE), nullptr);
    }
    EXPECT_FALSE(std::filesystem::exists(OutFile(6)));
}

TEST_F(ProcessToolTest, BadCommandLines)
{
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--in", In(), "--frames", "1", "2"},
          std::vector<std::string>{"--in", In(), "--out", Out(), "--frames", "3", "2"},
          std::vector<std::string>{"--in", In(), "--out", Out(), "--frames", "1", "2", "--threads", "0"},
          std::vector<std::string>{"--in", In(), "--out", Out(), "--frames", "1", "2", "--exclude", "heat"},
          std::vector<std::string>{"--in", In(), "--out", Out(), "--frames", "1", "2", "--times", "1.5"}}) {
        const RunResult r = RunProgram(kTool, args);
        EXPECT_EQ(r.exitCode, 2) << args.back() << r.err;
    }
    // Each output frame's header keeps its source frame's number: only a run's numbers.
    for (const char* first : {"-1", "10000000"}) {
        const RunResult r = RunProgram(kTool, {"--in", In(), "--out", Out(), "--frames", first, "10000000"});
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err.rfind("kvrprocess: --frames must lie in 0 to 9999999\n", 0), 0u) << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(OutFile(1)));
}

// A base path whose frame names would not fit the object's name buffer (4095 bytes)
// is refused as too long before anything is read or written; the frame numbers, and the
// counter's for the outputs, count.
TEST_F(ProcessToolTest, PathsLongerThanTheObjectTakesAreRefused)
{
    // Frame names of four digits from this base are 4095 bytes long.
    const std::string folder = dir.path().string();
    const std::string base = folder + "/" + std::string(4091 - folder.size() - 1 - 5, 'o') + "_.kvc";
    ASSERT_EQ(base.size(), 4091u);
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"--in", In(), "--out", base, "--frames", "1", "2", "--counter", "9999"},
         "kvrprocess: --out with its frame numbers is longer than 4095 bytes\n"},
        {{"--in", In(), "--out", std::string(4096, 'o'), "--frames", "1", "2"},
         "kvrprocess: --out is longer than 4095 bytes\n"},
        {{"--in", folder + "/o" + base.substr(folder.size() + 1), "--out", Out(), "--frames", "1", "2"},
         "kvrprocess: --in with its frame numbers is longer than 4095 bytes\n"},
        {{"--in", base, "--out", Out(), "--frames", "9999", "10000"},
         "kvrprocess: --in with its frame numbers is longer than 4095 bytes\n"},
    };
    // A bad command line is followed by the usage, which --help prints.
    const RunResult help = RunProgram(kTool, {"--help"});
    ASSERT_EQ(help.exitCode, 0);
    const std::vector<std::string> before = Inputs();
    for (const Case& c : cases) {
        const RunResult r = RunProgram(kTool, c.args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err, c.err + help.out);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(Inputs(), before);
    EXPECT_FALSE(std::filesystem::exists(OutFile(1)));
}

// A retiming writes at most 100000 output frames; a step near 0 is refused with the
// count it would write, before anything is read or written.
TEST_F(ProcessToolTest, RetimingIsBoundedByItsOutputFrameCount)
{
    struct Row {
        std::vector<std::string> args;
        int exitCode;
        std::string err;
    };
    const std::string pre = "kvrprocess: this retiming would write ";
    const Row rows[] = {
        {{"--frames", "1", "4", "--step", "1e-30"}, 2, pre + "2e+30 output frames, more than the 100000 allowed\n"},
        {{"--frames", "1", "4", "--step", "0.00002"}, 2, pre + "100001 output frames, more than the 100000 allowed\n"},
        {{"--frames", "1", "200000", "--times", "1.5"}, 2,
         pre + "200000 output frames, more than the 100000 allowed\n"},
        {{"--frames", "1", "4", "--step", "1e-6", "--stop-after", "2"}, 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args[4]);
        std::vector<std::string> args = {"--in", In(), "--out", Out(), "--retime"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const RunResult r = RunProgram(kTool, args);
        EXPECT_EQ(r.exitCode, row.exitCode) << r.out;
        EXPECT_EQ(r.err, row.err);
        if (row.exitCode == 2) {
            EXPECT_EQ(r.out, "");
        }
    }
    EXPECT_TRUE(std::filesystem::exists(OutFile(2)));
    EXPECT_FALSE(std::filesystem::exists(OutFile(3)));

    const RunResult help = RunProgram(kTool, {"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("floor((<last> - 1 - <first>) / S) + 1"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("with --times, one per frame of <first> to <last>"), std::string::npos) << help.out;
}

// Beside the object's status lines, a frame that cannot be read or written gets one
// stderr line: its path and the cause worked out from the path, else the load's own
// (a file of words is no header the load can read).
TEST_F(ProcessToolTest, AFailedReadOrWriteNamesThePathAndTheCause)
{
    const std::filesystem::path d = dir.path();
    std::filesystem::create_directory(d / "folder_0001.kvc");
    std::filesystem::create_directory(d / "out_0001.kvc");
    std::ofstream(d / "bad_0001.kvc") << "not a cache frame at all, just some words in a file";
    struct Row {
        std::string in, out, last;
        std::string err;
    };
    const std::string pre = "kvrprocess: ";
    const Row rows[] = {
        {In(), (d / "o1_.kvc").string(), "6",
         pre + "cannot read " + (d / "gen_0005.kvc").string() + ": No such file or directory\n"},
        {(d / "folder_.kvc").string(), (d / "o2_.kvc").string(), "1",
         pre + "cannot read " + (d / "folder_0001.kvc").string() + ": not a regular file\n"},
        {(d / "bad_.kvc").string(), (d / "o3_.kvc").string(), "1",
         pre + "cannot read " + (d / "bad_0001.kvc").string() + ": damaged cache header\n"},
        {In(), (d / "missing" / "o_.kvc").string(), "2",
         pre + "cannot write " + (d / "missing" / "o_0001.kvc").string() + ": No such file or directory\n"},
        {In(), (d / "gen_0001.kvc" / "o_.kvc").string(), "2",
         pre + "cannot write " + (d / "gen_0001.kvc" / "o_0001.kvc").string() + ": Not a directory\n"},
        {In(), Out(), "2", pre + "cannot write " + OutFile(1).string() + ": not a regular file\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.err);
        const RunResult r = RunProgram(kTool, {"--in", row.in, "--out", row.out, "--frames", "1", row.last});
        EXPECT_EQ(r.exitCode, 1) << r.out;
        EXPECT_EQ(r.err, row.err) << r.out;
    }
}

// A frame of another program that nothing maps (an OpenVDB file of the library's Python
// module) is named with the converter's words, and nothing is written for it.
TEST_F(ProcessToolTest, AFrameOfAnotherProgramIsNamedAsTheConverterNamesIt)
{
    const std::string foreign = (dir.path() / "foreign_0001.vdb").string();
    const RunResult made = RunProgram(
        "/usr/bin/python3", {"-c", "import sys, pyopenvdb as v\ng = v.FloatGrid()\ng.name = 'density'\n"
                                   "g.getAccessor().setValueOn((1, 2, 3), 0.5)\nv.write(sys.argv[1], grids=[g])\n",
                             foreign});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const RunResult r = RunProgram(kTool, {"--in", (dir.path() / "foreign_.vdb").string(), "--out",
                                           (dir.path() / "f_.kvc").string(), "--frames", "1", "1"});
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_EQ(r.err, "kvrprocess: cannot read " + foreign +
                         ": not written by kvrconvert: a host's channel mapping is needed\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "f_0001.kvc"));
}

// An --out whose frames are input frames the run reads after writing them is refused
// at the command line, however it is spelled or linked; processing in place (each
// frame read before it is replaced) and writing below the frames read stay allowed.
TEST_F(ProcessToolTest, NeverReplacesAFrameTheRunStillReads)
{
    const std::filesystem::path d = dir.path();
    std::filesystem::create_directory_symlink(d, d / "linked");
    std::filesystem::create_symlink(d / "gen_0002.kvc", d / "lnk_0001.kvc");
    const std::vector<std::string> before = Inputs();
    struct Row {
        std::vector<std::string> args;
        std::string out;    // the output frame the message names
        std::string input;  // the input frame it would replace
    };
    const std::string gen2 = InFile(2), gen1 = InFile(1);
    const Row refused[] = {
        {{"--out", In(), "--counter", "2"}, gen2, gen2},
        {{"--out", (d / "." / "gen_.kvc").string(), "--counter", "2"}, (d / "." / "gen_0002.kvc").string(), gen2},
        {{"--out", (d / "linked" / "gen_.kvc").string(), "--counter", "3"},
         (d / "linked" / "gen_0003.kvc").string(), InFile(3)},
        {{"--out", (d / "lnk_.kvc").string()}, (d / "lnk_0001.kvc").string(), gen2},
        {{"--out", In(), "--retime", "--step", "0.5"}, gen1, gen1},
        {{"--out", In(), "--retime", "--times", "1", "1.5", "2", "2.5"}, gen1, gen1},
    };
    for (const Row& row : refused) {
        SCOPED_TRACE(row.out + " " + row.args.back());
        std::vector<std::string> args = {"--in", In(), "--frames", "1", "4"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const RunResult r = RunProgram(kTool, args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err, "kvrprocess: the output frame " + row.out + " would replace the input frame " + row.input +
                             ", which this run reads again after writing it; choose another --out or --counter\n");
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(Inputs(), before);

    // The last row replaces input frame 2 with the output of frame 1, as asked: it
    // stops before frame 2 is read.
    const std::vector<std::string> allowed[] = {
        {"--out", In(), "--counter", "2", "--no-save"},
        {"--out", In()},
        {"--out", In(), "--retime", "--step", "1"},
        {"--out", In(), "--counter", "0"},
        {"--out", In(), "--stop-after", "1", "--counter", "2"},
    };
    for (const auto& extra : allowed) {
        SCOPED_TRACE(extra.back());
        std::vector<std::string> args = {"--in", In(), "--frames", "1", "4"};
        args.insert(args.end(), extra.begin(), extra.end());
        const RunResult r = RunProgram(kTool, args);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
    }
    for (int n = 0; n <= 4; ++n) Load(d / ("gen_000" + std::to_string(n) + ".kvc"));
}

}  // namespace KVR_UNITY_ID
