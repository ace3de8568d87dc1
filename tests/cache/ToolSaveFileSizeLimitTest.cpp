// Saves that the system stops part-way: under a file-size limit (RLIMIT_FSIZE) every
// tool that saves names the file and the system's cause, "File too large", and leaves
// neither the file nor a temporary of it: with SIGXFSZ ignored as a shell's `trap ''
// XFSZ` leaves it, and with the signal at its default, as a farm's job wrapper leaves
// it, which would end the program at the write were the program not to ignore it.
// kvrprocess names them also for an output path longer than the object's status lines.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "KvcTestFile.h"
#include "support/Refusal.h"
#include "support/RunProgram.h"
#include "support/Watchdog.h"

namespace fs = std::filesystem;

namespace KVR_UNITY_ID {

const std::string kTools = KVR_TOOLS_DIR;
const std::vector<std::string> kSmallSim = {"--size", "16", "16", "16", "--threads", "2", "--skip", "forces,burn"};

/// Runs a tool of the build with files limited to `kib` KiB, SIGXFSZ ignored by the
/// parent unless `signalAtDefault`.
RunResult UnderFileSizeLimit(int kib, const std::string& tool, const std::vector<std::string>& args,
                             bool signalAtDefault = false)
{
    std::vector<std::string> shell = {"-c", "ulimit -f " + std::to_string(kib) + " && exec \"$0\" \"$@\"",
                                      kTools + "/" + tool};
    shell.insert(shell.end(), args.begin(), args.end());
    RunControl control;
    if (!signalAtDefault) control.ignored = {SIGXFSZ};
    RunResult r;
    RunBounded([&] { r = RunProgram("/bin/bash", shell, control); }, std::chrono::seconds(600));
    return r;
}

/// The names in `folder` that hold `name`: the file itself or a writer's temporary of it.
std::vector<std::string> LeftOf(const fs::path& folder, const std::string& name)
{
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        const std::string entry = e.path().filename().string();
        if (entry.find(name) != std::string::npos) left.push_back(entry);
    }
    return left;
}

/// Frames 1 and 2 of a kvrgen series, written once for the suite without a limit.
class ToolSaveFileSizeLimit : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new kvctest::TempDir;
        generated_ = RunProgram(kTools + "/kvrgen", {"--out", In(), "--frames", "1", "2", "--size", "16"}).exitCode == 0;
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(generated_); }

    static std::string In() { return (*dir_ / "in_.kvc").string(); }
    static std::string InFrame(int n) { return (*dir_ / ("in_000" + std::to_string(n) + ".kvc")).string(); }

    static kvctest::TempDir* dir_;
    static bool generated_;
};

kvctest::TempDir* ToolSaveFileSizeLimit::dir_ = nullptr;
bool ToolSaveFileSizeLimit::generated_ = false;

/// A save of each tool that the limit stops.
struct SaveRow {
    const char* tool;
    std::vector<std::string> args;
    std::string written;  ///< the file that cannot be written
    std::string line;     ///< the tool's line before the cause
};

/// The saves of every tool into `out`, each larger than 1 KiB; a run's record is not.
std::vector<SaveRow> SavesOfEveryTool(const fs::path& out, const std::string& in, const std::string& inFrame)
{
    auto at = [&](const std::string& name) { return (out / name).string(); };
    return {
        {"kvrconvert", {"-i", inFrame, "-o", at("c.kvc")}, at("c.kvc"), "kvrconvert: " + at("c.kvc")},
        {"kvrconvert", {"-i", inFrame, "-o", at("c.f3d")}, at("c.f3d"), "kvrconvert: " + at("c.f3d")},
        {"kvrconvert", {"-i", inFrame, "-o", at("c.vdb")}, at("c.vdb"), "kvrconvert: " + at("c.vdb")},
        {"kvrprocess", {"--in", in, "--out", at("p_.kvc"), "--frames", "1", "2"}, at("p_0001.kvc"),
         "kvrprocess: cannot write " + at("p_0001.kvc")},
        {"kvrkernel", {"--in", inFrame, "--kernel", "step", "--steps", "1", "--skip", "forces", "--save", at("k.kvc")},
         at("k.kvc"), "kvrkernel: cannot save " + at("k.kvc")},
        {"kvrgen", {"--out", at("g_.kvc"), "--frames", "1", "1", "--size", "16"}, at("g_0001.kvc"),
         "kvrgen: cannot write frame 1 to " + at("g_0001.kvc")},
        {"kvrsim", {"--out", at("s_.kvc"), "--frames", "1", "1"}, at("s_0001.kvc"),
         "kvrsim: frame 1 failed: cannot write " + at("s_0001.kvc")},
    };
}

/// Runs each save under a 1 KiB limit: it fails naming the file and the cause, and
/// leaves nothing of the file in `out`.
void ExpectEachNamesTheFile(const std::vector<SaveRow>& rows, const fs::path& out, bool signalAtDefault)
{
    for (const SaveRow& row : rows) {
        SCOPED_TRACE(std::string(row.tool) + " writing " + row.written);
        std::vector<std::string> args = row.args;
        if (std::string(row.tool) == "kvrsim") args.insert(args.begin(), kSmallSim.begin(), kSmallSim.end());
        const RunResult r = UnderFileSizeLimit(1, row.tool, args, signalAtDefault);
        EXPECT_EQ(r.signal, 0) << r.err;
        EXPECT_TRUE(Refused(r, 1, row.line + ": File too large")) << r.out;
        EXPECT_EQ(LeftOf(out, fs::path(row.written).filename().string()), std::vector<std::string>{});
    }
}

TEST_F(ToolSaveFileSizeLimit, EveryToolNamesTheFileAndTheSystemsCause)
{
    kvctest::TempDir out;
    // Folders of 99 characters up to some 500 bytes: more than a status line of the
    // object holds.
    fs::path deep = out.path();
    for (int i = 0; i < 5; ++i) deep /= std::string(99, 'q');
    fs::create_directories(deep);
    const std::string deepFrame = (deep / "d_0001.kvc").string();
    ASSERT_GT(deepFrame.size(), 500u);

    std::vector<SaveRow> rows = SavesOfEveryTool(out.path(), In(), InFrame(1));
    rows.push_back({"kvrprocess", {"--in", In(), "--out", (deep / "d_.kvc").string(), "--frames", "1", "2"}, deepFrame,
                    "kvrprocess: cannot write " + deepFrame.substr(0, 80) + "..."});
    ExpectEachNamesTheFile(rows, out.path(), /*signalAtDefault=*/false);
}

// The limit with SIGXFSZ at its default, as a job wrapper's `ulimit -f` leaves it: each
// program takes the failed write as above instead of ending by the signal.
TEST_F(ToolSaveFileSizeLimit, EveryToolNamesTheFileWithTheSignalAtItsDefault)
{
    kvctest::TempDir out;
    ExpectEachNamesTheFile(SavesOfEveryTool(out.path(), In(), InFrame(1)), out.path(), /*signalAtDefault=*/true);
}

// A snapshot larger than the limit that its frame stays under: the frame is saved, the
// snapshot's line names the snapshot and the cause, and the run can go on from the frame.
TEST_F(ToolSaveFileSizeLimit, TheSimulatorNamesASnapshotTheLimitStops)
{
    kvctest::TempDir sound, limited;
    std::vector<std::string> args = kSmallSim;
    for (const char* a : {"--frames", "1", "1", "--snapshot-at", "1", "--out"}) args.push_back(a);
    std::vector<std::string> soundArgs = args;
    soundArgs.push_back((sound / "s_.kvc").string());
    const RunResult whole = RunProgram(kTools + "/kvrsim", soundArgs);
    ASSERT_EQ(whole.exitCode, 0) << whole.err;
    const uintmax_t frame = fs::file_size(sound / "s_0001.kvc"), snapshot = fs::file_size(sound / "s_.kvs");
    const int kib = static_cast<int>(frame / 1024 + 1);
    ASSERT_GT(snapshot, uintmax_t(kib) * 1024) << "the snapshot must pass the frame's limit";

    args.push_back((limited / "s_.kvc").string());
    const RunResult r = UnderFileSizeLimit(kib, "kvrsim", args);
    EXPECT_TRUE(Refused(r, 1, "kvrsim: cannot write " + (limited / "s_.kvs").string() + ": File too large")) << r.out;
    EXPECT_NE(r.err.find("to go on: "), std::string::npos) << r.err;
    EXPECT_EQ(fs::file_size(limited / "s_0001.kvc"), frame);
    EXPECT_EQ(LeftOf(limited.path(), "s_.kvs"), std::vector<std::string>{});
}

}  // namespace KVR_UNITY_ID
