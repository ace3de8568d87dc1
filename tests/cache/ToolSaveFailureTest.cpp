// The command-line tools when a save cannot happen: a missing output folder, a pipe or
// a device where an output frame goes, an output counter at the end of its range.
// Each ends with a non-zero exit and a few lines; none waits or repeats itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "KvcTestFile.h"
#include "core/SmokeDynamicsMem.h"
#include "platform/WideString.h"
#include "support/RunCapped.h"
#include "support/RunProgram.h"
#include "support/NonRegularFiles.h"
#include "support/Watchdog.h"

namespace fs = std::filesystem;

namespace KVR_UNITY_ID {

const std::string kTools = KVR_TOOLS_DIR;
const std::string kGenerator = kTools + "/kvrgen";

RunResult RunTool(const std::string& tool, const std::vector<std::string>& args)
{
    return RunCapped(kTools + "/" + tool, args);
}

size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

size_t Occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::vector<std::string> NamesIn(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

/// Frames 1 and 2 of a kvrgen series, written once for the suite.
class ToolSaveFailure : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new kvctest::TempDir;
        in_ = (*dir_ / "in_.kvc").string();
        generated_ = RunProgram(kGenerator, {"--out", in_, "--frames", "1", "2", "--size", "16"}).exitCode == 0;
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(generated_); }

    static std::string Frame(int n) { return (*dir_ / ("in_000" + std::to_string(n) + ".kvc")).string(); }
    static void ExpectNoSanitizerReport(const RunResult& r)
    {
        EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    }

    static kvctest::TempDir* dir_;
    static std::string in_;
    static bool generated_;
    kvctest::TempDir out_;
};

kvctest::TempDir* ToolSaveFailure::dir_ = nullptr;
std::string ToolSaveFailure::in_;
bool ToolSaveFailure::generated_ = false;

// The tools answer the file dialog with its default, Cancel: one try, one line saying
// why, and the exit code of a failed save.
TEST_F(ToolSaveFailure, AMissingOutputFolderEndsEachToolAtOnce)
{
    const std::string missing = (out_ / "no-such-folder").string();
    struct Row {
        const char* tool;
        std::vector<std::string> args;
    };
    const Row rows[] = {
        {"kvrprocess", {"--in", in_, "--out", missing + "/out_.kvc", "--frames", "1", "2"}},
        {"kvrprocess",
         {"--in", in_, "--out", missing + "/out_.kvc", "--frames", "1", "2", "--minimize", "--threads", "2",
          "--skip-existing"}},
        {"kvrkernel",
         {"--in", Frame(1), "--kernel", "step", "--steps", "1", "--skip", "forces", "--save", missing + "/saved.kvc"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tool + (" " + row.args.back()));
        const RunResult r = RunTool(row.tool, row.args);
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_EQ(Occurrences(r.out, "File error:"), 1u) << r.out;
        EXPECT_NE(r.out.find("no-such-folder"), std::string::npos) << r.out;
        EXPECT_LT(Lines(r.out) + Lines(r.err), 60u) << r.out << r.err;
        ExpectNoSanitizerReport(r);
        EXPECT_FALSE(fs::exists(missing));
    }
}

// Skipping existing frames looks at the output name without opening what is not a
// regular file (a pipe would make the open wait for a writer); the save then refuses
// to replace it, and it stays what it was.
TEST_F(ToolSaveFailure, SkipExistingNeitherWaitsOnNorReplacesAPipeOrADevice)
{
    for (const auto kind : {nonregular::Kind::Fifo, nonregular::Kind::CharDevice}) {
        SCOPED_TRACE(nonregular::Name(kind));
        kvctest::TempDir out;
        const fs::path first = out / "out_0001.kvc";
        if (!nonregular::Make(kind, first)) {
            ASSERT_EQ(kind, nonregular::Kind::CharDevice);
            continue;
        }
        const nonregular::Identity before = nonregular::Look(first);
        const RunResult r = RunTool("kvrprocess", {"--in", in_, "--out", (out / "out_.kvc").string(), "--frames",
                                                     "1", "2", "--skip-existing"});
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("not a regular file"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("save ERROR"), std::string::npos) << r.out;
        EXPECT_EQ(nonregular::Look(first), before);
        EXPECT_EQ(NamesIn(out.path()), std::vector<std::string>{"out_0001.kvc"});
        ExpectNoSanitizerReport(r);
    }
}

// The counter names the file after each frame, so the largest int can never name a
// frame: the run stops there with a message, and everything below it works.
TEST_F(ToolSaveFailure, TheOutputCounterStopsAtTheEndOfItsRange)
{
    struct Row {
        const char* counter;
        const char* last;
        int exitCode;
        std::vector<std::string> written;
    };
    const Row rows[] = {
        {"2147483647", "2", 1, {}},
        {"2147483647", "1", 1, {}},
        {"2147483646", "1", 0, {"out_2147483646.kvc"}},
        {"2147483646", "2", 1, {"out_2147483646.kvc"}},
        {"2147483648", "1", 2, {}},
        {"-9223372036854775809", "1", 2, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("--counter ") + row.counter + " over frames 1 to " + row.last);
        kvctest::TempDir out;
        const RunResult r = RunTool("kvrprocess", {"--in", in_, "--out", (out / "out_.kvc").string(), "--frames",
                                                     "1", row.last, "--counter", row.counter});
        EXPECT_EQ(r.exitCode, row.exitCode) << r.out << r.err;
        ExpectNoSanitizerReport(r);
        EXPECT_EQ(NamesIn(out.path()), row.written);
        if (row.exitCode == 1) { EXPECT_NE(r.out.find("COUNTER ERROR"), std::string::npos) << r.out; }
        if (row.exitCode == 2) { EXPECT_NE(r.err.find("--counter"), std::string::npos) << r.err; }
        for (const std::string& name : row.written) {
            SmokeDynamicsMem o;
            vfFrameIOInfo info;
            EXPECT_EQ(o.LoadOutput(FromPath(out / name).c_str(), &info, 0, 0xFFFFF, 0), 1) << name;
        }
        if (row.exitCode == 0) {
            EXPECT_NE(r.out.find("processed 1 output frame(s), result 0"), std::string::npos) << r.out;
        }
    }
}

// kvrgen says which frame it could not write, where, and why, in one stderr line.
TEST_F(ToolSaveFailure, TheGeneratorNamesTheFramePathAndCause)
{
    ASSERT_TRUE(nonregular::Make(nonregular::Kind::Fifo, out_ / "p_0002.kvc"));
    fs::create_directory(out_ / "q_0001.kvc");
    struct Row {
        std::string base;
        std::string frames[2];
        std::string err;
    };
    const std::string missing = (out_ / "x" / "p_0001.kvc").string();
    const Row rows[] = {
        {(out_ / "x" / "p_.kvc").string(), {"1", "1"},
         "kvrgen: cannot write frame 1 to " + missing + ": No such file or directory\n"},
        {Frame(1) + "/p_.kvc", {"1", "1"},
         "kvrgen: cannot write frame 1 to " + Frame(1) + "/p_0001.kvc: Not a directory\n"},
        {(out_ / "p_.kvc").string(), {"1", "3"},
         "kvrgen: cannot write frame 2 to " + (out_ / "p_0002.kvc").string() + ": not a regular file\n"},
        {(out_ / "q_.kvc").string(), {"1", "1"},
         "kvrgen: cannot write frame 1 to " + (out_ / "q_0001.kvc").string() + ": not a regular file\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.base);
        const RunResult r = RunTool("kvrgen", {"--out", row.base, "--frames", row.frames[0], row.frames[1], "--size",
                                               "8"});
        EXPECT_EQ(r.exitCode, 1) << r.out;
        EXPECT_EQ(r.err, row.err);
    }
    // Frame 1 before the pipe was written; the pipe is still a pipe, frame 3 never came.
    EXPECT_TRUE(fs::is_regular_file(out_ / "p_0001.kvc"));
    EXPECT_TRUE(fs::is_fifo(out_ / "p_0002.kvc"));
    EXPECT_FALSE(fs::exists(out_ / "p_0003.kvc"));
}

}  // namespace KVR_UNITY_ID
