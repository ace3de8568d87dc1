// kvrprocess over a series with gaps: an output frame that would create a missing input
// frame the same run then reads (and so replace the frames after the gap before they
// are read) is refused at the command line, however the output is spelled or linked;
// a run that ends at the gap, or writes where it never reads, goes ahead. And --times
// must give one source time per frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cache/KvcTestFile.h"
#include "core/SmokeDynamicsMem.h"
#include "support/GeneratedFrame.h"
#include "support/RunProgram.h"

namespace fs = std::filesystem;

namespace KVR_UNITY_ID {

const std::string kTool = std::string(KVR_TOOLS_DIR) + "/kvrprocess";
const std::string kGenerator = std::string(KVR_TOOLS_DIR) + "/kvrgen";

std::string FrameName(const std::string& base, int n)
{
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04d", n);
    return base + digits + ".kvc";
}

/// Every file of a folder (links as links) and its bytes; a link's entry is its target.
std::map<std::string, std::string> Contents(const fs::path& dir)
{
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (e.is_symlink())
            files[name] = "-> " + fs::read_symlink(e.path()).string();
        else if (e.is_regular_file())
            files[name] = FileBytes(e.path());
        else
            files[name] = "(folder)";
    }
    return files;
}

struct GapRow {
    const char* name;
    std::vector<int> missing;        ///< frames of 1 to 8 taken away before the run
    std::vector<std::string> args;   ///< after --in; "{d}" is the folder
    int exitCode;
    std::string err;                 ///< the whole of stderr; "{d}" is the folder
    std::set<std::string> written;   ///< files the run may create or replace
};

void PrintTo(const GapRow& row, std::ostream* os) { *os << row.name; }

std::string Fill(std::string text, const std::string& d)
{
    for (size_t at = text.find("{d}"); at != std::string::npos; at = text.find("{d}", at + d.size()))
        text.replace(at, 3, d);
    return text;
}

const std::string kCreate = "kvrprocess: the output frame ";
std::string Creates(const std::string& out, const std::string& in)
{
    return kCreate + out + " would create the missing input frame " + in +
           ", which this run then reads instead of ending there; choose another --out or --counter\n";
}
std::string CannotRead(const std::string& in)
{
    return "kvrprocess: cannot read " + in + ": No such file or directory\n";
}

const GapRow kGapRows[] = {
    // Refused: before anything is read or written.
    {"CounterIntoTheGap", {5, 6}, {"--out", "{d}/gen_.kvc", "--frames", "1", "8", "--counter", "5"}, 2,
     Creates("{d}/gen_0005.kvc", "{d}/gen_0005.kvc"), {}},
    {"SmallestGap", {2}, {"--out", "{d}/gen_.kvc", "--frames", "1", "4", "--counter", "2"}, 2,
     Creates("{d}/gen_0002.kvc", "{d}/gen_0002.kvc"), {}},
    {"GapThroughALinkedFolder", {2}, {"--out", "{d}/linked/gen_.kvc", "--frames", "1", "4", "--counter", "2"}, 2,
     Creates("{d}/linked/gen_0002.kvc", "{d}/gen_0002.kvc"), {}},
    {"GapThroughADotFolder", {3}, {"--out", "{d}/./gen_.kvc", "--frames", "1", "4", "--counter", "3"}, 2,
     Creates("{d}/./gen_0003.kvc", "{d}/gen_0003.kvc"), {}},
    // lnk_0001.kvc is a dangling link to gen_0002.kvc: the save follows it.
    {"GapThroughADanglingLink", {2}, {"--out", "{d}/lnk_.kvc", "--frames", "1", "4"}, 2,
     Creates("{d}/lnk_0001.kvc", "{d}/gen_0002.kvc"), {}},
    {"RetimingIntoTheGap", {3}, {"--out", "{d}/gen_.kvc", "--frames", "1", "4", "--counter", "3", "--retime"}, 2,
     Creates("{d}/gen_0003.kvc", "{d}/gen_0003.kvc"), {}},
    {"TimesIntoTheGap", {3},
     {"--out", "{d}/gen_.kvc", "--frames", "1", "4", "--counter", "3", "--retime", "--times", "1", "2", "3", "4"}, 2,
     Creates("{d}/gen_0003.kvc", "{d}/gen_0003.kvc"), {}},
    // Skipping cannot be relied on: gen_0002 exists only after the first output.
    {"SkippingIntoTheGap", {2}, {"--out", "{d}/gen_.kvc", "--frames", "1", "4", "--counter", "2", "--skip-existing"},
     2, Creates("{d}/gen_0002.kvc", "{d}/gen_0002.kvc"), {}},
    // Without a gap the existing frame 7 is replaced before it is read.
    {"CounterAcrossFramesStillRead", {}, {"--out", "{d}/gen_.kvc", "--frames", "5", "8", "--counter", "7"}, 2,
     "kvrprocess: the output frame {d}/gen_0007.kvc would replace the input frame {d}/gen_0007.kvc, which this run "
     "reads again after writing it; choose another --out or --counter\n",
     {}},

    // Allowed: the run ends at the gap, or never reads what it writes.
    {"InPlaceEndsAtTheGap", {5, 6}, {"--out", "{d}/gen_.kvc", "--frames", "1", "8"}, 1,
     CannotRead("{d}/gen_0005.kvc"), {"gen_0001.kvc", "gen_0002.kvc", "gen_0003.kvc", "gen_0004.kvc"}},
    {"WritingBelowEndsAtTheGap", {2}, {"--out", "{d}/gen_.kvc", "--frames", "1", "4", "--counter", "0"}, 1,
     CannotRead("{d}/gen_0002.kvc"), {"gen_0000.kvc"}},
    {"StopsBeforeTheGapIsRead", {5, 6}, {"--out", "{d}/gen_.kvc", "--frames", "1", "8", "--counter", "5",
                                         "--stop-after", "2"},
     0, "", {"gen_0005.kvc", "gen_0006.kvc"}},
    {"AnotherCacheEndsAtTheGap", {5, 6}, {"--out", "{d}/o_.kvc", "--frames", "1", "8", "--counter", "5"}, 1,
     CannotRead("{d}/gen_0005.kvc"), {"o_0005.kvc", "o_0006.kvc", "o_0007.kvc", "o_0008.kvc"}},
    {"NoSaveWritesNothing", {5, 6}, {"--out", "{d}/gen_.kvc", "--frames", "1", "4", "--counter", "5", "--no-save"}, 0,
     "", {}},
};

class ProcessToolGap : public ::testing::TestWithParam<GapRow> {
protected:
    /// Eight frames made once and copied into each row's folder.
    static void SetUpTestSuite()
    {
        series_ = new kvctest::TempDir;
        const RunResult gen = RunProgram(
            kGenerator, {"--out", (series_->path() / "gen_.kvc").string(), "--frames", "1", "8", "--size", "16"});
        generated_ = gen.exitCode == 0 ? "" : "kvrgen: " + gen.err;
    }
    static void TearDownTestSuite()
    {
        delete series_;
        series_ = nullptr;
    }
    static kvctest::TempDir* series_;
    static std::string generated_;
    kvctest::TempDir dir;
};

kvctest::TempDir* ProcessToolGap::series_ = nullptr;
std::string ProcessToolGap::generated_;

TEST_P(ProcessToolGap, NeverReadsAFrameItWrote)
{
    ASSERT_EQ(generated_, "");
    const GapRow& row = GetParam();
    const fs::path d = dir.path();
    for (int n = 1; n <= 8; ++n) {
        if (std::find(row.missing.begin(), row.missing.end(), n) != row.missing.end()) continue;
        fs::copy_file(series_->path() / FrameName("gen_", n), d / FrameName("gen_", n));
    }
    fs::create_directory_symlink(d, d / "linked");
    fs::create_symlink("gen_0002.kvc", d / "lnk_0001.kvc");
    const std::map<std::string, std::string> before = Contents(d);

    std::vector<std::string> args = {"--in", (d / "gen_.kvc").string()};
    for (const std::string& a : row.args) args.push_back(Fill(a, d.string()));
    const RunResult r = RunProgram(kTool, args);
    EXPECT_EQ(r.exitCode, row.exitCode) << r.out;
    EXPECT_EQ(r.err, Fill(row.err, d.string()));
    if (row.exitCode == 2) {
        EXPECT_EQ(r.out, "");
    }

    // Every input frame keeps its bytes unless the row writes it; nothing else appears.
    const std::map<std::string, std::string> after = Contents(d);
    for (const auto& [name, bytes] : before) {
        if (row.written.count(name)) continue;
        const auto found = after.find(name);
        ASSERT_NE(found, after.end()) << name;
        EXPECT_TRUE(found->second == bytes) << name << " changed";
    }
    std::set<std::string> added;
    for (const auto& [name, bytes] : after)
        if (!before.count(name)) added.insert(name);
    std::set<std::string> expectedAdded;
    for (const std::string& name : row.written)
        if (!before.count(name)) expectedAdded.insert(name);
    EXPECT_EQ(added, expectedAdded);
    // What the run wrote is a sound frame.
    for (const std::string& name : row.written) {
        SCOPED_TRACE(name);
        SmokeDynamicsMem o;
        vfFrameIOInfo info;
        EXPECT_EQ(o.LoadOutput((d / name).wstring().c_str(), &info, 0, 0xFFFFF, 0), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ProcessToolGap, ::testing::ValuesIn(kGapRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Each output frame of --times takes the next time: a time short would leave the last
// frames unretimed, a time over would never be used. Both are refused naming both counts.
TEST(ProcessToolTimes, GiveOneSourceTimePerFrame)
{
    kvctest::TempDir dir;
    const std::string in = (dir.path() / "gen_.kvc").string(), out = (dir.path() / "o_.kvc").string();
    const RunResult gen = RunProgram(kGenerator, {"--out", in, "--frames", "1", "4", "--size", "16"});
    ASSERT_EQ(gen.exitCode, 0) << gen.err;
    struct Row {
        std::vector<std::string> args;
        int exitCode;
        std::string err;
    };
    const std::string pre = "kvrprocess: --times gives ";
    const Row rows[] = {
        {{"--frames", "1", "4", "--times", "1", "1.5", "2.25"}, 2,
         pre + "3 source time(s) for 4 frame(s) (1 to 4); give one per frame\n"},
        {{"--frames", "1", "4", "--times", "1", "1.5", "2.25", "3", "3.5"}, 2,
         pre + "5 source time(s) for 4 frame(s) (1 to 4); give one per frame\n"},
        {{"--frames", "2", "2", "--times", "2", "2.5"}, 2,
         pre + "2 source time(s) for 1 frame(s) (2 to 2); give one per frame\n"},
        {{"--frames", "1", "4", "--times", "1", "--no-save"}, 2,
         pre + "1 source time(s) for 4 frame(s) (1 to 4); give one per frame\n"},
        {{"--frames", "1", "4", "--times", "1", "1.5", "--stop-after", "2"}, 2,
         pre + "2 source time(s) for 4 frame(s) (1 to 4); give one per frame\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.err);
        std::vector<std::string> args = {"--in", in, "--out", out, "--retime"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const RunResult r = RunProgram(kTool, args);
        EXPECT_EQ(r.exitCode, row.exitCode) << r.out;
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.out, "");
    }
    for (int n = 0; n <= 5; ++n) EXPECT_FALSE(fs::exists(FrameName((dir.path() / "o_").string(), n))) << n;

    // One time per frame: four frames, each at its own time.
    const RunResult r =
        RunProgram(kTool, {"--in", in, "--out", out, "--retime", "--frames", "1", "4", "--times", "1", "1.5", "2.25",
                           "3"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("processed 4 output frame(s), result 0"), std::string::npos) << r.out;
    for (int n = 1; n <= 4; ++n) EXPECT_TRUE(fs::exists(FrameName((dir.path() / "o_").string(), n))) << n;
}

}  // namespace KVR_UNITY_ID
