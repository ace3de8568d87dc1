// The real kvrconvert replacing existing frames and refusing inputs it must not read:
// a replaced frame keeps its mode and its symbolic links, a link loop writes nothing, a
// pipe or a folder given as input fails at once, and a header whose grid cannot be
// placed is refused (with and without minimizing) instead of overflowing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/CacheRecords.h"
#include "core/SmokeDynamicsMem.h"
#include "platform/WideString.h"
#include "support/RunProgram.h"
#include "support/Watchdog.h"

namespace fs = std::filesystem;

namespace KVR_UNITY_ID {

// The tests resolve the converter binary and the kvrgen tool from build-time macros: the converter
// is run directly, and kvrgen sits in the tools folder.
const std::string kConverter = KVRCONVERT_PATH;
const std::string kGenerator = std::string(KVR_TOOLS_DIR) + "/kvrgen";

// Owns a unique temporary folder that is created on construction and deleted with everything in it
// on destruction. If mkdtemp fails, path_ stays empty and every path built from it is relative to
// the working directory.
class Folder {
public:
    Folder()
    {
        // mkdtemp rewrites the XXXXXX in place, so it needs the string's own writable buffer.
        std::string pattern = (fs::temp_directory_path() / "kvr-replace-XXXXXX").string();
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~Folder()
    {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
        fs::remove_all(path_, ec);
    }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    // create_directories does not fail on an existing folder, so Make can be called again just to
    // get a folder's path.
    std::string Make(const std::string& name) const
    {
        fs::create_directories(path_ / name);
        return *this / name;
    }

private:
    fs::path path_;
};

// A missing or unreadable file yields an empty string, and callers treat empty as "not written".
std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const std::string& bytes)
{
    // The temporary stream truncates any earlier content and is closed at the end of the
    // statement, before the converter runs.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::vector<std::string> NamesIn(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Returns the status of loading the file through SmokeDynamicsMem; the tests below expect 1 from a
// frame that converted.
int LoadResult(const std::string& path)
{
    SmokeDynamicsMem o;
    vfFrameIOInfo info;
    return o.LoadOutput(WidenBytes(path).c_str(), &info, 0, 0xFFFFF, 0);
}

/// Frame 1 of a kvrgen series, and what the converter makes of it in a fresh folder.
class ConvertReplace : public ::testing::Test {
protected:
    // Runs once for the whole suite: it generates a one-frame input, then converts it into a fresh
    // folder to get the bytes every replaced frame must equal.
    static void SetUpTestSuite()
    {
        dir_ = new Folder;
        input_ = dir_->Make("in") + "/plume_.kvc";
        const RunResult g = RunProgram(kGenerator, {"--out", input_, "--frames", "1", "1", "--size", "20"});
        // A failure is only recorded here; SetUp then stops each test with a clear assertion
        // instead of the suite aborting.
        generated_ = g.exitCode == 0;
        const std::string ref = dir_->Make("ref") + "/out_.kvc";
        const RunResult r = RunProgram(kConverter, {"-i", input_, "-o", ref, "-r", "1", "1", "1"});
        // Make("ref") only returns the existing folder here; a failed conversion or a missing
        // frame both leave reference_ empty.
        reference_ = r.exitCode == 0 ? ReadBytes(dir_->Make("ref") + "/out_0001.kvc") : std::string();
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(generated_);
        ASSERT_FALSE(reference_.empty());
    }

    // Always converts frame 1 of the shared input into `out`; extra flags go after the range.
    static RunResult Convert(const std::string& out, const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> args = {"-i", input_, "-o", out, "-r", "1", "1", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunProgram(kConverter, args);
    }
    // Drops ".kvc" and appends the frame number, e.g. ".../plume_.kvc" becomes
    // ".../plume_0001.kvc".
    static std::string InputFrame() { return input_.substr(0, input_.size() - 4) + "0001.kvc"; }

    // The suite state is static and heap-held, so it lives from SetUpTestSuite to
    // TearDownTestSuite across all tests.
    static Folder* dir_;
    static std::string input_;
    static bool generated_;
    static std::string reference_;  // the converted frame 1
    // Each test gets its own fresh folder, which is removed when the test ends.
    Folder scratch_;
};

Folder* ConvertReplace::dir_ = nullptr;
std::string ConvertReplace::input_;
bool ConvertReplace::generated_ = false;
std::string ConvertReplace::reference_;

// Includes a read-only 0444 frame: replacing it must still succeed, keep its mode, and leave no
// other file (no temporary) in the folder.
TEST_F(ConvertReplace, AReplacedFrameKeepsItsModeBits)
{
    const std::string out = scratch_.Make("out");
    for (mode_t mode : {0600u, 0640u, 0444u}) {
        SCOPED_TRACE(mode);
        WriteBytes(out + "/out_0001.kvc", "an older frame");
        ASSERT_EQ(chmod((out + "/out_0001.kvc").c_str(), mode), 0);
        const RunResult r = Convert(out + "/out_.kvc");
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        struct stat info {};
        ASSERT_EQ(stat((out + "/out_0001.kvc").c_str(), &info), 0);
        // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
        // file-type bits.
        EXPECT_EQ(info.st_mode & 07777, mode);
        EXPECT_EQ(ReadBytes(out + "/out_0001.kvc"), reference_);
        EXPECT_EQ(NamesIn(out), std::vector<std::string>{"out_0001.kvc"});
    }
}

// The links stay links, the file the last one names gets the frame, and no temporary
// is left in either folder.
TEST_F(ConvertReplace, ASymlinkedTargetStaysALinkAndTheNamedFileGetsTheFrame)
{
    struct Row {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // link -> what it names ('@': absolute)
        std::string named;                                      // the file that gets the frame
        // False only for the dangling link, whose named file the converter must create.
        bool namedExists;
    };
    const std::vector<Row> rows = {
        {"LinkInTheSameFolder", {{"out/out_0001.kvc", "real.kvc"}}, "out/real.kvc", true},
        {"Chain", {{"out/out_0001.kvc", "mid.kvc"}, {"out/mid.kvc", "../other/last.kvc"}, {"other/last.kvc", "real.kvc"}},
         "other/real.kvc", true},
        {"IntoAnotherFolder", {{"out/out_0001.kvc", "../other/real.kvc"}}, "other/real.kvc", true},
        {"AbsoluteIntoAnotherFolder", {{"out/out_0001.kvc", "@other/real.kvc"}}, "other/real.kvc", true},
        {"Dangling", {{"out/out_0001.kvc", "../other/new.kvc"}}, "other/new.kvc", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Folder f;
        f.Make("out");
        f.Make("other");
        // The named file is written before the links, so every link except the dangling one
        // resolves.
        if (row.namedExists) WriteBytes(f / row.named, "an older frame");
        for (const auto& [link, to] : row.links)
            fs::create_symlink(to[0] == '@' ? f / to.substr(1) : to, f / link);
        // Expected listings are today's names plus the named file, deduplicated: in
        // LinkInTheSameFolder, real.kvc is already in out and stays listed once.
        auto outNames = NamesIn(f / "out");
        auto otherNames = NamesIn(f / "other");
        (row.named.rfind("out/", 0) == 0 ? outNames : otherNames).push_back(fs::path(row.named).filename().string());
        for (auto* names : {&outNames, &otherNames}) {
            std::sort(names->begin(), names->end());
            names->erase(std::unique(names->begin(), names->end()), names->end());
        }

        const RunResult r = Convert(f / "out/out_.kvc");
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        for (const auto& [link, to] : row.links) EXPECT_TRUE(fs::is_symlink(f / link)) << link;
        EXPECT_EQ(ReadBytes(f / row.named), reference_);
        EXPECT_EQ(NamesIn(f / "out"), outNames);
        EXPECT_EQ(NamesIn(f / "other"), otherNames);
    }
}

// out_0001.kvc and loop.kvc name each other, so the target never resolves; the run must fail on
// save and leave only the two links.
TEST_F(ConvertReplace, ALinkLoopAtTheTargetExits1AndWritesNothing)
{
    const std::string out = scratch_.Make("out");
    fs::create_symlink("loop.kvc", out + "/out_0001.kvc");
    fs::create_symlink("out_0001.kvc", out + "/loop.kvc");
    const RunResult r = Convert(out + "/out_.kvc");
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("error on cache save\n"), std::string::npos) << r.out;
    EXPECT_EQ(NamesIn(out), (std::vector<std::string>{"loop.kvc", "out_0001.kvc"}));
}

// A pipe nobody writes to would block an ordinary open for ever; a folder is no frame.
TEST_F(ConvertReplace, APipeOrAFolderAsInputExits1AtOnce)
{
    const std::string in = scratch_.Make("in");
    ASSERT_EQ(mkfifo((in + "/pipe.kvc").c_str(), 0644), 0);
    fs::create_directories(in + "/folder.kvc");
    const std::string out = scratch_.Make("out");
    for (const char* name : {"pipe.kvc", "folder.kvc"}) {
        SCOPED_TRACE(name);
        RunBounded(
            [&] {
                const RunResult r = RunProgram(kConverter, {"-i", in + "/" + name, "-o", out + "/o.kvc"});
                EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
                EXPECT_NE(r.out.find("Error on cache header load\n"), std::string::npos) << r.out;
            },
            // Only a converter blocked on the pipe gets near this; a busy machine does not.
            std::chrono::seconds(90));
    }
    // Neither refused input may leave any output behind.
    EXPECT_TRUE(NamesIn(out).empty());
}

// Offsets near 2^31 would overflow wherever the grid is placed or cropped; the header
// check refuses them, with and without minimizing, and the sanitizers stay silent.
TEST_F(ConvertReplace, AGridThatCannotBePlacedIsRefusedWithAndWithoutMinimizing)
{
    // These are the header offsets of the x values; y and z follow at 4-byte steps.
    constexpr size_t kN0 = 50, kNmax = 62;
    struct Row {
        const char* name;
        size_t offset;  // of the x value
        uint32_t value;
    };
    const Row rows[] = {
        {"N0 near 2^31", kN0, 0x7FFFFFF0u},
        {"N0 just past 2^30", kN0, 0x40000001u},
        {"N0 near -2^31", kN0, 0x80000010u},
        {"Nmax near 2^31", kNmax, 0x7FFFFFF0u},
    };
    const std::string good = ReadBytes(InputFrame());
    // The highest byte patched is 62 + 8 + 3 = 73, so the frame must be longer than that.
    ASSERT_GT(good.size(), 79u);
    const std::string in = scratch_.Make("in");
    const std::string out = scratch_.Make("out");
    for (const Row& row : rows) {
        for (int axis = 0; axis < 3; ++axis) {
            std::string bad = good;
            // Stores the value little-endian: 0x7FFFFFF0 on axis 2 of N0 writes F0 FF FF 7F at
            // bytes 58 to 61.
            for (int i = 0; i < 4; ++i) bad[row.offset + 4 * axis + i] = static_cast<char>(row.value >> (8 * i));
            // The name far_0001.kvc matches the pattern far_.kvc with range 1 to 1, and it is
            // overwritten for each case.
            WriteBytes(in + "/far_0001.kvc", bad);
            for (bool minimize : {false, true}) {
                SCOPED_TRACE(std::string(row.name) + " axis " + std::to_string(axis) + (minimize ? " -m" : ""));
                std::vector<std::string> args = {"-i", in + "/far_.kvc", "-o", out + "/o_.kvc", "-r", "1", "1", "1"};
                if (minimize) args.push_back("-m");
                const RunResult r = RunProgram(kConverter, args);
                EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
                EXPECT_NE(r.out.find("Error on cache header load\n"), std::string::npos) << r.out;
                // Checks that no undefined-behaviour or sanitizer report reached stderr while the
                // header was refused.
                EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
                EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
            }
        }
    }
    EXPECT_TRUE(NamesIn(out).empty());
    // The untouched frame still converts, with and without minimizing.
    WriteBytes(in + "/far_0001.kvc", good);
    for (bool minimize : {false, true}) {
        std::vector<std::string> args = {"-i", in + "/far_.kvc", "-o", out + "/o_.kvc", "-r", "1", "1", "1"};
        if (minimize) args.push_back("-m");
        const RunResult r = RunProgram(kConverter, args);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(LoadResult(out + "/o_0001.kvc"), 1);
    }
}

}  // namespace KVR_UNITY_ID
