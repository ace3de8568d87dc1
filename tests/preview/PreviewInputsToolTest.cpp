// kvrpreview and the files it reads: an output that is one of the run's input frames
// (through a link, a hard link or another spelling of its folder) is refused before
// anything is read, a trace that is one too; a still that cannot be written, or a frame
// the framing cannot read, fails a movie before the first render, the older movie kept;
// a frame whose header asks for a grid larger than the machine holds fails with one
// line, not an abort; and what a refusal repeats of its input is quoted.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cache/NativeFrameLayout.h"
#include "simulation/ToolTable.h"
#include "support/RunProgram.h"
#include "support/Watchdog.h"
#include "support/ZeroRunFrame.h"

namespace fs = std::filesystem;

namespace KVR_UNITY_ID {

const std::string kTool = std::string(KVR_TOOLS_DIR) + "/kvrpreview";
const std::string kGenerator = std::string(KVR_TOOLS_DIR) + "/kvrgen";
constexpr auto kLimit = std::chrono::seconds(600);

RunResult RunTool(const std::vector<std::string>& args)
{
    RunResult r;
    RunBounded([&] { r = RunProgram(kTool, args); }, kLimit);
    return r;
}

std::string Contents(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Write(const fs::path& p, const std::string& bytes)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::set<std::string> NamesIn(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

std::string Line(const std::vector<std::string>& args)
{
    std::string line;
    for (const auto& a : args) line += a + " ";
    return line;
}

/// Frames 1 to 3 of the generator's plume, written once for the suite; each test
/// works in a folder of its own beside them.
class PreviewInputsTool : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = fs::path(::testing::TempDir()) / std::string("kvrpreview_inputs_").append(std::to_string(::getpid()));
        fs::create_directories(dir_ / "in");
        RunResult r;
        RunBounded([&] { r = RunProgram(kGenerator, {"--out", Base(), "--frames", "1", "3", "--size", "16"}); },
                   kLimit);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }
    static std::string Base() { return (dir_ / "in" / "in_.kvc").string(); }
    static fs::path Frame(int n) { return dir_ / "in" / (std::string("in_000").append(std::to_string(n)).append(".kvc")); }
    static fs::path Dir() { return dir_; }

    void SetUp() override
    {
        // A short folder per test: the lines under test repeat whole paths, and a path
        // of more than 80 bytes is cut in them.
        static int tests = 0;
        work_ = dir_ / std::string("t").append(std::to_string(++tests));
        fs::create_directories(work_);
        for (int n = 1; n <= 3; ++n) frames_[n] = Contents(Frame(n));
    }
    /// The input frames are byte for byte what the generator wrote.
    void ExpectFramesUntouched()
    {
        for (const auto& [n, bytes] : frames_) {
            ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(Frame(n)))) << Frame(n);
            EXPECT_TRUE(Contents(Frame(n)) == bytes) << Frame(n) << " was changed";
        }
    }

    fs::path work_;
    std::map<int, std::string> frames_;

private:
    static fs::path dir_;
};

fs::path PreviewInputsTool::dir_;

// An --out or --still that is an input frame would turn the frame into a movie or an
// image: refused with 2 and one line naming both, whatever the spelling.
TEST_F(PreviewInputsTool, AnOutputThatIsAnInputFrameIsRefusedNamingBoth)
{
    const fs::path w = work_;
    fs::create_directories(w / "sub");
    fs::create_symlink(Frame(3), w / "ml.avi");                    // absolute link
    fs::create_symlink("../in/in_0002.kvc", w / "rel.avi");         // relative link
    fs::create_symlink(Frame(1), w / "rl.png");
    fs::create_symlink(Frame(2), w / "sl.png");
    fs::create_symlink(Frame(1), w / "il.raw");
    fs::create_hard_link(Frame(1), w / "hard.png");
    fs::create_directory_symlink(Dir() / "in", w / "linked");
    fs::create_symlink(w / "m.avi", w / "movie.png");  // the still linked to the movie
    fs::create_symlink(Frame(1), w / "trace.txt");
    Write(w / "m.avi", "an older movie");
    const std::string frame1 = Frame(1).string(), frame2 = Frame(2).string(), frame3 = Frame(3).string();
    const auto movie = [&](const std::string& out, const std::string& still) {
        std::vector<std::string> args = {"movie", "--in", Base(), "--frames", "1", "3", "--size", "16x16", "--fps", "1",
                                         "--out", out};
        if (!still.empty()) args.insert(args.end(), {"--still", still});
        return args;
    };
    const auto refused = [](const std::string& out, const char* option, const std::string& input,
                            const char* does = "replace") {
        return "kvrpreview: " + out + ": " + option + " would " + does + " the input frame " + input +
               "; give another name\n";
    };
    // The trace is appended to: the frame would grow by its text.
    const auto traced = [&](const std::string& trace) {
        return std::vector<std::string>{"render", "--in", frame1, "--size", "16x16", "--out", (w / "r.png").string(),
                                        "--trace", trace};
    };
    const std::string traceLink = (w / "trace.txt").string();
    const std::string traceDotted = (w / "linked" / "." / "in_0001.kvc").string();
    const std::string ml = (w / "ml.avi").string(), dotted = (w / "sub" / ".." / "." / "ml.avi").string();
    const std::string rel = (w / "rel.avi").string(), rl = (w / "rl.png").string(), sl = (w / "sl.png").string();
    const std::string hard = (w / "hard.png").string(), il = (w / "il.raw").string();
    const std::string m = (w / "m.avi").string(), linkedFrame = (w / "linked" / "in_0001.kvc").string();
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {movie(ml, ""), refused(ml, "--out", frame3)},
        {movie(dotted, ""), refused(dotted, "--out", frame3)},
        {movie(rel, ""), refused(rel, "--out", frame2)},
        {movie(m, sl), refused(sl, "--still", frame2)},
        {movie(m, (w / "movie.png").string()),
         std::string("kvrpreview: ") + (w / "movie.png").string() + ": --still would replace the movie " + m + "; give another name\n"},
        {{"render", "--in", frame1, "--size", "16x16", "--out", rl}, refused(rl, "--out", frame1)},
        {{"render", "--in", frame1, "--size", "16x16", "--out", hard}, refused(hard, "--out", frame1)},
        {{"render", "--in", linkedFrame, "--size", "16x16", "--out", rl}, refused(rl, "--out", linkedFrame)},
        {{"illum", "--in", frame1, "--out", il}, refused(il, "--out", frame1)},
        {traced(frame1), refused(frame1, "--trace", frame1, "append to")},
        {traced(traceLink), refused(traceLink, "--trace", frame1, "append to")},
        {traced(hard), refused(hard, "--trace", frame1, "append to")},
        {traced(traceDotted), refused(traceDotted, "--trace", frame1, "append to")},
    };
    const std::set<std::string> before = NamesIn(w);
    for (const auto& c : cases) {
        SCOPED_TRACE(Line(c.args));
        const RunResult r = RunTool(c.args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "") << "nothing rendered";
        ExpectFramesUntouched();
        EXPECT_EQ(Contents(w / "m.avi"), "an older movie");
        EXPECT_EQ(NamesIn(w), before) << "no temporary left";
    }
    for (const char* link : {"ml.avi", "rel.avi", "rl.png", "sl.png", "il.raw", "movie.png", "trace.txt"})
        EXPECT_TRUE(fs::is_symlink(w / link)) << link;

    // A movie whose outputs only look alike is made: another name in the input's
    // folder, and a still beside a movie of the same base name.
    const RunResult fine = RunTool(movie((Dir() / "in" / "in_.avi").string(), (Dir() / "in" / "in_.png").string()));
    EXPECT_EQ(fine.exitCode, 0) << fine.err;
    ExpectFramesUntouched();
    fs::remove(Dir() / "in" / "in_.avi");
    fs::remove(Dir() / "in" / "in_.png");
    // A trace beside the frame is written.
    const RunResult beside = RunTool(traced((w / "trace.log").string()));
    EXPECT_EQ(beside.exitCode, 0) << beside.err;
    EXPECT_GT(fs::file_size(w / "trace.log"), 0u);
    ExpectFramesUntouched();
}

// A still that cannot be written (a folder, pipe or device there, or a missing folder)
// and a frame the framing cannot read both fail the movie before its first render:
// exit 1, one line, no frame line, and the older movie as it was.
TEST_F(PreviewInputsTool, AStillThatCannotBeWrittenOrAnUnreadableFrameFailsBeforeAnyRender)
{
    const fs::path w = work_;
    fs::create_directory(w / "folder.png");
    ASSERT_EQ(::mkfifo((w / "fifo.png").c_str(), 0600), 0);
    fs::create_symlink("/dev/null", w / "device.png");
    const std::string older = "an older movie, kept";
    const std::string m = (w / "m.avi").string();
    const auto movie = [&](const std::string& last, const std::string& still, const char* framing) {
        std::vector<std::string> args = {"movie", "--in", Base(), "--frames", "1", last, "--size", "16x16",
                                         "--fps", "1", "--framing", framing, "--out", m};
        if (!still.empty()) args.insert(args.end(), {"--still", still});
        return args;
    };
    const std::string missing = (w / "none" / "st.png").string();
    const auto notRegular = [&](const char* name) {
        return std::string("kvrpreview: ") + (w / name).string() + ": the still cannot be written: not a regular file\n";
    };
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {movie("3", (w / "folder.png").string(), "region"), notRegular("folder.png")},
        {movie("3", (w / "fifo.png").string(), "region"), notRegular("fifo.png")},
        {movie("3", (w / "device.png").string(), "container"), notRegular("device.png")},
        {movie("3", missing, "container"),
         "kvrpreview: " + missing + ": the still cannot be written: No such file or directory\n"},
        // Frame 4 does not exist: the framing reads every frame before the first render.
        {movie("4", "", "region"),
         std::string("kvrpreview: ") + (Dir() / "in" / "in_0004.kvc").string() + ": No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Line(c.args));
        Write(m, older);
        const std::set<std::string> before = NamesIn(w);
        const RunResult r = RunTool(c.args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "") << "no frame was rendered";
        EXPECT_EQ(Contents(m), older) << "the older movie stays";
        EXPECT_EQ(NamesIn(w), before) << "no temporary left";
    }
    EXPECT_TRUE(fs::is_directory(w / "folder.png") && fs::is_empty(w / "folder.png"));
    EXPECT_TRUE(fs::is_fifo(w / "fifo.png"));
    EXPECT_TRUE(fs::is_symlink(w / "device.png"));
    EXPECT_FALSE(fs::exists(w / "none"));
    ExpectFramesUntouched();
}

// A sound frame whose grid asks for more memory than the machine has: the load that
// cannot have it fails its frame with one line naming it, in every command, and in a
// movie whether the framing or the frame loop meets the frame first. A header whose
// count one flipped bit made as large, over the data of the small grid, is a damaged
// frame and is told as one, before any memory is asked for it.
TEST_F(PreviewInputsTool, AFrameTooLargeForMemoryFailsNamingTheFrame)
{
    // The grid's address space would be granted whatever it is, and its pages taken
    // as the load fills them: no failure to catch, only the machine's memory to fill.
    if (Contents("/proc/sys/vm/overcommit_memory").rfind('1', 0) == 0)
        GTEST_SKIP() << "memory is overcommitted without a check here: no allocation fails";
    const fs::path w = work_;
    const fs::path series = w / "big_.kvc";
    for (int n = 1; n <= 2; ++n) fs::copy_file(Frame(n), w / (std::string("big_000").append(std::to_string(n)).append(".kvc")));
    const fs::path big = w / "big_0002.kvc";
    std::string bytes = Contents(big);
    ASSERT_GE(bytes.size(), kKvcHeaderSize);
    int32_t n[3] = {};
    std::memcpy(n, bytes.data() + kvc_offset::N, sizeof n);  // little-endian, as this machine
    ASSERT_LT(n[0], 1 << 29);
    // Bit 29 of N.x: hundreds of gigabytes a field, more than a test machine holds (a
    // lower bit asks for a few gigabytes, which a large machine gives).
    n[0] |= 1 << 29;
    std::memcpy(bytes.data() + kvc_offset::N, n, 4);
    // Flipped alone, the count breaks an adaptive grid's rule (its size is its cells
    // times the voxel size) and the header is refused as damaged.
    ASSERT_EQ(bytes[kvc_offset::Adaptive], 1) << "the series' grid is adaptive";
    const fs::path flipped = w / "flipped.kvc";
    Write(flipped, bytes);
    // With the size made to agree the header is sound, and the file lengthened (a hole,
    // where the file system has them) to a size that admits the cell count (the reader
    // admits at most 8,192 cells per byte of the file); but its blocks still stand for
    // the small grid's cells: damaged data.
    float voxel = 0.0f;
    std::memcpy(&voxel, bytes.data() + kvc_offset::VoxelSize, 4);
    const float size = static_cast<float>(n[0]) * voxel;
    std::memcpy(bytes.data() + kvc_offset::L, &size, 4);
    const fs::path lengthened = w / "lengthened.kvc";
    Write(lengthened, bytes);
    fs::resize_file(lengthened,
                    uint64_t(n[0]) * uint64_t(n[1]) * uint64_t(n[2]) / kKvcMaxCellsPerByte + (uint64_t{1} << 20));

    // The frame that is too large is sound: a fixed grid 2^28 x 16 x 16 of zeros, its
    // blocks runs that stand for every cell.
    {
        constexpr int32_t kN[3] = {1 << 28, 16, 16};
        const std::string sound = ZeroRunFrame(kN, 2);
        ASSERT_GE(sound.size() * kKvcMaxCellsPerByte, uint64_t{1} << 36) << "a file that admits its cell count";
        Write(big, sound);
    }

    // The sanitizer's allocator ends the program at a failed allocation of this size
    // unless told to return null as the C library does; the program's own handling is
    // what is under test.
    const char* found = std::getenv("ASAN_OPTIONS");
    const bool kept = found != nullptr;
    const std::string keptOptions = kept ? found : "";
    setenv("ASAN_OPTIONS", (keptOptions + (keptOptions.empty() ? "" : ":") + "allocator_may_return_null=1").c_str(), 1);

    const std::string line = std::string("kvrpreview: ") + big.string() + ": not enough memory to load the frame\n";
    const std::string movieOut = (w / "m.avi").string();
    const struct {
        std::vector<std::string> args;
        std::string out;  // the frame lines
    } cases[] = {
        {{"render", "--in", big.string(), "--size", "16x16", "--out", (w / "r.png").string()}, ""},
        {{"illum", "--in", big.string(), "--out", (w / "i.raw").string()}, ""},
        {{"movie", "--in", series.string(), "--frames", "1", "2", "--size", "16x16", "--fps", "1", "--out", movieOut},
         ""},
        {{"movie", "--in", series.string(), "--frames", "1", "2", "--size", "16x16", "--fps", "1", "--framing",
          "container", "--out", movieOut},
         std::string("frame 1 | ") + (w / "big_0001.kvc").string() + " --> " + movieOut + " (16x16)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Line(c.args));
        fs::remove(movieOut);
        const RunResult r = RunTool(c.args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, line);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(fs::exists(movieOut), !c.out.empty()) << "the frames before the failing one are kept";
    }
    const RunResult damaged = RunTool({"render", "--in", flipped.string(), "--size", "16x16", "--out", (w / "r.png").string()});
    EXPECT_EQ(damaged.exitCode, 1);
    EXPECT_EQ(damaged.err, "kvrpreview: " + flipped.string() + ": damaged cache header\n");
    const RunResult shortData =
        RunTool({"render", "--in", lengthened.string(), "--size", "16x16", "--out", (w / "r.png").string()});
    EXPECT_EQ(shortData.exitCode, 1);
    EXPECT_EQ(shortData.err, "kvrpreview: " + lengthened.string() + ": damaged cache data\n");
    if (kept)
        setenv("ASAN_OPTIONS", keptOptions.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
    EXPECT_FALSE(fs::exists(w / "r.png"));
    EXPECT_FALSE(fs::exists(w / "i.raw"));
}

// What a refusal repeats of its input is quoted: an ESC sequence is written out, never
// sent as the byte, and a value or path of thousands of bytes is cut after 80. The
// frames that fail lie in folders at the root that do not exist, so each line is the
// same wherever the test runs.
TEST_F(PreviewInputsTool, OutsideInputInARefusalIsQuoted)
{
    const std::string esc = "\x1b[2J", escShown = "\\x1b[2J";
    const std::string q3000(3000, 'q');
    const std::string longShown = escShown + std::string(76, 'q') + "...";
    const std::string missing = "/kvrpreview-none-" + esc + "/f.kvc";
    // 3000 bytes in folders of 100.
    std::string longPath = "/kvrpreview-long";
    while (longPath.size() + 101 < 3000) longPath.append("/").append(100, 'd');
    longPath.append("/").append(3000 - longPath.size() - 1, 'f');
    const std::string longPathShown = std::string("/kvrpreview-long/").append(63, 'd').append("...");
    const std::string frame1 = Frame(1).string();
    const fs::path link = work_ / ("l" + esc + ".png");
    fs::create_symlink(Frame(1), link);
    const fs::path movieLink = work_ / ("m" + esc + ".png");
    Write(work_ / "m.avi", "an older movie");
    fs::create_symlink(work_ / "m.avi", movieLink);
    const std::string linkShown = (work_ / ("l" + escShown + ".png")).string();
    const std::string movieLinkShown = (work_ / ("m" + escShown + ".png")).string();
    const std::string out = (work_ / "r.png").string(), movie = (work_ / "m.avi").string();
    const RunResult help = RunProgram(kTool, {"--help"});
    const std::string usage = help.out.substr(0, help.out.find("\n\n") + 1);
    ASSERT_FALSE(usage.empty());

    tooltable::RunRows(
        {
            {"scene", {"render", "--scene", esc + q3000, "--size", "16x16", "--out", out}, 2,
             "kvrpreview: --scene '" + longShown + "': give sphere or plane-cube\n" + usage},
            {"size", {"render", "--scene", "sphere", "--size", esc, "--out", out}, 2,
             "kvrpreview: --size '" + escShown + "': give WxH with sides of 1 to 4096\n" + usage},
            {"option", {"illum", "--" + esc + q3000}, 2,
             "kvrpreview: unknown option '--" + escShown + std::string(74, 'q') + "...'\n" + usage},
            {"frames", {"movie", "--in", missing, "--frames", esc, "2"}, 2,
             "kvrpreview: --frames '" + escShown + "' '2': give whole numbers, first <= last, at most 100000 frames\n" +
                 usage},
            {"missing frame", {"render", "--in", missing, "--size", "16x16", "--out", out}, 1,
             "kvrpreview: /kvrpreview-none-" + escShown + "/f.kvc: No such file or directory\n"},
            {"long missing frame", {"illum", "--in", longPath, "--out", (work_ / "i.raw").string()}, 1,
             "kvrpreview: " + longPathShown + ": No such file or directory\n"},
            {"output that is the input", {"render", "--in", frame1, "--size", "16x16", "--out", link.string()}, 2,
             "kvrpreview: " + linkShown + ": --out would replace the input frame " + frame1 + "; give another name\n"},
            {"still that is the movie",
             {"movie", "--in", Base(), "--frames", "1", "1", "--size", "16x16", "--fps", "1", "--out", movie, "--still",
              movieLink.string()},
             2, "kvrpreview: " + movieLinkShown + ": --still would replace the movie " + movie + "; give another name\n"},
        },
        [](const std::vector<std::string>& args) { return RunTool(args); });
    ExpectFramesUntouched();
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(Contents(movie), "an older movie");
}

}  // namespace KVR_UNITY_ID
