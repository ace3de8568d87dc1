// The headless preview tool's movies: frames written by the sample generator rendered
// into an AVI that outside readers (ffprobe, PIL) decode, the background renders giving
// the foreground's image, bad command lines, and a run that stops at a missing or
// damaged frame keeping the frames before it, its line the last it prints.
#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/RunProgram.h"
#include "support/Watchdog.h"

namespace fs = std::filesystem;

namespace KVR_UNITY_ID {

const std::string kTool = std::string(KVR_TOOLS_DIR) + "/kvrpreview";
const std::string kGenerator = std::string(KVR_TOOLS_DIR) + "/kvrgen";
const std::string kPython = "/usr/bin/python3";
const std::string kProbe = "/usr/bin/ffprobe";
// Every tool run through RunTool is bounded to ten minutes; the probes and decoders below call
// RunProgram directly, without that bound.
constexpr auto kLimit = std::chrono::seconds(600);

// Runs kvrpreview with the arguments inside RunBounded, capturing its exit code and both output
// streams in the returned RunResult.
RunResult RunTool(const std::vector<std::string>& args)
{
    RunResult r;
    RunBounded([&] { r = RunProgram(kTool, args); }, kLimit);
    return r;
}

bool PythonHasPil()
{
    // The || short-circuit means python is only started if it exists; the import exits nonzero
    // when PIL is absent.
    return fs::exists(kPython) && RunProgram(kPython, {"-c", "import PIL.Image"}).exitCode == 0;
}

/// ffprobe's "codec,width,height,rate,frames" of the movie's video stream.
std::string Probe(const fs::path& movie)
{
    // -count_frames makes ffprobe decode the stream so nb_read_frames is filled in; csv=p=0 prints
    // the values comma-separated without a section name, giving strings such as
    // "msvideo1,160,96,12/1,3".
    const RunResult r = RunProgram(kProbe, {"-v", "error", "-count_frames", "-select_streams", "v:0",
                                               "-show_entries",
                                               "stream=codec_name,width,height,r_frame_rate,nb_read_frames", "-of",
                                               "csv=p=0", movie.string()});
    std::string out = r.out;
    // Newlines are removed so the result compares against a single literal.
    out.erase(std::remove(out.begin(), out.end(), '\n'), out.end());
    return out;
}

/// The short usage a bad command line ends with: the start of the help, up to the
/// first blank line.
std::string ShortUsage()
{
    const RunResult help = RunProgram(kTool, {"--help"});
    // The substring keeps the newline that ends the usage's last line; a help text without a blank
    // line is returned whole.
    const size_t end = help.out.find("\n\n");
    return end == std::string::npos ? help.out : help.out.substr(0, end + 1);
}

/// The image's pixels as RGB bytes, top row first, decoded by ffmpeg; empty when it
/// cannot be decoded.
std::string DecodeRgb(const fs::path& image)
{
    const RunResult r = RunProgram("/usr/bin/ffmpeg", {"-v", "error", "-i", image.string(), "-f", "rawvideo",
                                                       "-pix_fmt", "rgb24", "-"});
    // A failed decode gives an empty string, so size checks fail instead of comparing partial
    // output.
    return r.exitCode == 0 ? r.out : std::string();
}

/// The "codec,width,height,rate,frames" of ffprobe and the last frame's RGB bytes.
std::string LastFrameRgb(const fs::path& movie, int frames)
{
    // The select filter keeps only frame number frames - 1 (counted from 0); its comma is escaped
    // because commas separate filters in an ffmpeg filter graph.
    const RunResult r = RunProgram("/usr/bin/ffmpeg",
                                   {"-v", "error", "-i", movie.string(), "-vf",
                                    "select=eq(n\\," + std::to_string(frames - 1) + ")", "-frames:v", "1", "-f",
                                    "rawvideo", "-pix_fmt", "rgb24", "-"});
    return r.exitCode == 0 ? r.out : std::string();
}

/// Frames 10 to 12 of the generator's plume, written once for the whole suite.
class PreviewMovieTool : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The process id in the folder name keeps concurrent test runs from sharing or removing
        // each other's frames.
        dir_ = fs::path(::testing::TempDir()) / ("kvrpreview_movie_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        RunResult r;
        // The generator writes frames 10 to 12 from the base name; the tests then expect files
        // such as plume_0012.kvc beside it.
        RunBounded([&] { r = RunProgram(kGenerator, {"--out", Base(), "--frames", "10", "12", "--size", "24"}); },
                   kLimit);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }
    // The frame-less base name is what --in takes for a series; single-frame commands name
    // plume_0012.kvc directly.
    static std::string Base() { return (dir_ / "plume_.kvc").string(); }
    static fs::path Dir() { return dir_; }

private:
    static fs::path dir_;
};

fs::path PreviewMovieTool::dir_;

TEST_F(PreviewMovieTool, GeneratedFramesBecomeAMovieAndAStillThatOutsideReadersDecode)
{
    const fs::path movie = Dir() / "fg.avi", still = Dir() / "fg.png";
    // Container framing is asked for here so that the smoke bounds below describe the whole
    // container in view.
    const RunResult r = RunTool({"movie", "--in", Base(), "--frames", "10", "12", "--size", "160x96", "--fps", "12",
                                 "--framing", "container", "--out", movie.string(), "--still", still.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << "one line per frame:\n" << r.out;
    EXPECT_NE(r.out.find("plume_0012.kvc"), std::string::npos) << r.out;

    if (fs::exists(kProbe)) {
        // The default codec shows as msvideo1; 12/1 is the requested fps, and 3 is the number of
        // frames 10 to 12.
        EXPECT_EQ(Probe(movie), "msvideo1,160,96,12/1,3");
    } else {
        std::fprintf(stderr, "ffprobe is missing: the movie's stream is not checked\n");
    }

    // The skip comes after the stream check so that check still runs without PIL.
    if (!PythonHasPil()) GTEST_SKIP() << "python3 with PIL is missing: the still is not checked";
    // The usage's background (0.1, 0.12, 0.16) and its grey overlay text at the top left.
    const char* script =
        "import sys\n"
        "from PIL import Image\n"
        "im = Image.open(sys.argv[1])\n"
        "rgb = im.convert('RGB')\n"
        "bg = (26, 31, 41)\n"
        "px = list(rgb.getdata())\n"
        "smoke = sum(1 for p in px if max(abs(p[i] - bg[i]) for i in range(3)) > 16)\n"
        "text = sum(1 for y in range(16) for x in range(80) if rgb.getpixel((x, y)) == (204, 204, 204))\n"
        "print(im.mode, im.size[0], im.size[1], smoke, text)\n";
    const RunResult p = RunProgram(kPython, {"-c", script, still.string()});
    ASSERT_EQ(p.exitCode, 0) << p.err;
    std::istringstream in(p.out);
    std::string mode;
    int w = 0, h = 0, smoke = 0, text = 0;
    in >> mode >> w >> h >> smoke >> text;
    EXPECT_EQ(mode, "RGB");
    EXPECT_EQ(w, 160);
    EXPECT_EQ(h, 96);
    // At least 2% of 15360 pixels (307) must differ from the background by more than 16, and fewer
    // than half (7680).
    EXPECT_GE(smoke, 160 * 96 * 2 / 100) << "the plume's smoke shows against the background";
    EXPECT_LT(smoke, 160 * 96 / 2) << "the container is framed, not filled";
    // Only exact (204, 204, 204) pixels in the top-left 80 x 16 corner count as overlay text.
    EXPECT_GE(text, 20) << "the frame number's text";
}

TEST_F(PreviewMovieTool, BackgroundRendersGiveTheForegroundImage)
{
    const fs::path fgMovie = Dir() / "a.avi", fgStill = Dir() / "a.png";
    const fs::path bgMovie = Dir() / "b.avi", bgStill = Dir() / "b.png";
    const RunResult fg = RunTool({"movie", "--in", Base(), "--frames", "11", "12", "--size", "160x96", "--fps", "12",
                                  "--out", fgMovie.string(), "--still", fgStill.string()});
    ASSERT_EQ(fg.exitCode, 0) << fg.err;
    // The background run also switches to DIB, so the stills are compared across both codecs and
    // both rendering modes.
    const RunResult bg = RunTool({"movie", "--in", Base(), "--frames", "11", "12", "--size", "160x96", "--fps", "12",
                                  "--codec", "DIB ", "--background", "--out", bgMovie.string(), "--still",
                                  bgStill.string()});
    ASSERT_EQ(bg.exitCode, 0) << bg.err;
    if (fs::exists(kProbe)) {
        // DIB shows as rawvideo; frames 11 and 12 give 2 frames.
        EXPECT_EQ(Probe(bgMovie), "rawvideo,160,96,12/1,2");
    }
    if (!PythonHasPil()) GTEST_SKIP() << "python3 with PIL is missing: the stills are not compared";
    const char* script =
        "import sys\n"
        "from PIL import Image\n"
        "a = Image.open(sys.argv[1]).convert('RGB')\n"
        "b = Image.open(sys.argv[2]).convert('RGB')\n"
        "print(a.size == b.size and list(a.getdata()) == list(b.getdata()))\n";
    const RunResult p = RunProgram(kPython, {"-c", script, fgStill.string(), bgStill.string()});
    ASSERT_EQ(p.exitCode, 0) << p.err;
    EXPECT_EQ(p.out, "True\n");
}

TEST_F(PreviewMovieTool, BadCommandLinesAreExit2NamingTheOptionWithTheShortUsage)
{
    const std::string out = (Dir() / "bad.avi").string();
    const std::string mp4 = (Dir() / "bad.mp4").string(), jpg = (Dir() / "bad.jpg").string();
    const std::vector<std::string> head = {"movie", "--in", Base(), "--frames", "10", "12"};
    // Builds a command from the valid movie prefix plus the options under test, so each case fails
    // on a single option.
    const auto with = [&](std::vector<std::string> tail) {
        std::vector<std::string> args = head;
        args.insert(args.end(), tail.begin(), tail.end());
        return args;
    };
    const struct {
        std::vector<std::string> args;
        std::string why;
    } cases[] = {
        {{}, "no command given: give render, movie or illum"},
        {{"draw"}, "unknown command 'draw': give render, movie or illum"},
        {{"movie"}, "--in is required"},
        {{"movie", "--frames", "10", "12", "--size", "16x16", "--fps", "12", "--out", out}, "--in is required"},
        {{"movie", "--in", Base(), "--size", "16x16", "--fps", "12", "--out", out}, "--frames is required"},
        {{"movie", "--in", Base(), "--frames", "12", "10", "--size", "16x16", "--fps", "12", "--out", out},
         "--frames '12' '10': give whole numbers, first <= last, at most 100000 frames"},
        {{"movie", "--in", Base(), "--frames", "-1", "10", "--size", "16x16", "--fps", "12", "--out", out},
         "--frames '-1' '10': give whole numbers, first <= last, at most 100000 frames"},
        {{"movie", "--in", Base(), "--frames", "1", "200000", "--size", "16x16", "--fps", "12", "--out", out},
         "--frames '1' '200000': give whole numbers, first <= last, at most 100000 frames"},
        {{"movie", "--in", Base(), "--frames", "10"}, "--frames needs <first> <last>"},
        {with({"--fps", "12", "--out", out}), "--size is required"},
        {with({"--size", "16x0", "--fps", "12", "--out", out}), "--size '16x0': give WxH with sides of 1 to 4096"},
        {with({"--size", "16x16", "--out", out}), "--fps is required"},
        {with({"--size", "16x16", "--fps", "0", "--out", out}), "--fps '0': give 1 to 1000"},
        {with({"--size", "16x16", "--fps", "1001", "--out", out}), "--fps '1001': give 1 to 1000"},
        {with({"--size", "16x16", "--fps", "12"}), "--out is required (or --render-only)"},
        {with({"--size", "16x16", "--fps", "12", "--out", mp4}), "--out '" + mp4 + "': name an .avi file"},
        {with({"--size", "16x16", "--fps", "12", "--out", out, "--codec", "XVID"}),
         "--codec 'XVID': give MSVC or \"DIB \""},
        {with({"--size", "16x16", "--fps", "12", "--out", out, "--still", jpg}), "--still '" + jpg + "': name a .png file"},
        {with({"--size", "16x16", "--fps", "12", "--out", out, "--what"}), "unknown option '--what'"},
        {with({"--size", "16x16", "--out", out, "--fps"}), "--fps lacks its value"},
        {with({"--size", "16x16", "--fps", "12", "--out", out, "--framing", "sideways"}),
         "--framing 'sideways': give region or container"},
        {with({"--size", "16x16", "--fps", "12", "--out", out, "--fire", "700", "600"}),
         "--fire '700' '600': give two kelvins of 1 to 100000, the first below the second"},
        {with({"--size", "16x16", "--fps", "12", "--out", out, "--fire", "nan", "600"}),
         "--fire 'nan' '600': give two kelvins of 1 to 100000, the first below the second"},
        {with({"--size", "16x16", "--fps", "12", "--out", out, "--fire", "500"}), "--fire needs <from> <to> in kelvin"},
        // Video 1 codes whole 4 x 4 blocks; a padded movie would not be the size asked.
        {with({"--size", "3x5", "--fps", "12", "--out", out}),
         "--size 3x5: the MSVC codec needs a width and height that are multiples of 4; \"DIB \" takes any size"},
        {with({"--size", "18x16", "--fps", "12", "--out", out, "--codec", "MSVC"}),
         "--size 18x16: the MSVC codec needs a width and height that are multiples of 4; \"DIB \" takes any size"},
        {{"illum", "--in", (Dir() / "plume_0012.kvc").string(), "--out", (Dir() / "i.txt").string()},
         "--out '" + (Dir() / "i.txt").string() + "': name a .raw file"},
        {{"illum", "--in", (Dir() / "plume_0012.kvc").string(), "--size", "8x8"}, "unknown option '--size'"},
        // The built-in scenes have a view of their own and no fire.
        {{"render", "--scene", "sphere", "--size", "8x8", "--out", out + ".png", "--framing", "container"},
         "--framing is for a frame (--in), not --scene sphere"},
        {{"render", "--scene", "sphere", "--framing", "region", "--size", "8x8", "--out", out + ".png"},
         "--framing is for a frame (--in), not --scene sphere"},
        {{"render", "--scene", "sphere", "--size", "8x8", "--out", out + ".png", "--fire", "600", "700"},
         "--fire is for a frame (--in), not --scene sphere"},
        {{"render", "--fire", "600", "700", "--scene", "plane-cube", "--size", "8x8", "--out", out + ".png"},
         "--fire is for a frame (--in), not --scene plane-cube"},
        // The trace keeps 260 bytes of its path: a longer one would trace into another file.
        {{"render", "--scene", "sphere", "--size", "8x8", "--out", out + ".png", "--trace",
          (Dir() / std::string(261 - Dir().string().size() - 1, 't')).string()},
         "--trace is longer than 260 bytes"},
    };
    // The short usage is taken once from --help; it must begin with the render usage line, span at
    // most 12 lines, and leave numeric defaults such as 600 to the full help.
    const std::string usage = ShortUsage();
    ASSERT_EQ(usage.rfind("Usage: kvrpreview render", 0), 0u) << usage;
    EXPECT_LE(std::count(usage.begin(), usage.end(), '\n'), 12) << "a short usage";
    EXPECT_EQ(usage.find("600"), std::string::npos) << "the numbers stay in --help";
    // Every case must exit 2 with stderr exactly "kvrpreview: " + reason + newline + the short
    // usage, and must write no output file.
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const RunResult r = RunTool(c.args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err, "kvrpreview: " + c.why + "\n" + usage);
        EXPECT_FALSE(fs::exists(out));
        EXPECT_FALSE(fs::exists(out + ".png"));
    }
    // The --trace case builds a path of exactly 261 bytes (the folder, a slash and 261 - size - 1
    // letters t), one over the limit; no file starting with those letters may appear.
    for (const auto& entry : fs::directory_iterator(Dir()))
        EXPECT_NE(entry.path().filename().string().rfind("tttttttt", 0), 0u) << "a trace was begun at " << entry.path();
    // The full help must state the defaults and exit codes that the short usage leaves out.
    const RunResult help = RunProgram(kTool, {"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* words :
         {"background (0.1, 0.12, 0.16)", "--fire (default 550 K, 277 degrees)", "(default 750 K, 477 degrees)",
          "evenly from 1000 K to 3000 K", "weight 0, intensity 3, opacity 4", "azimuth 35", "elevation 25",
          "field 30 degrees", "(-0.5, -0.9, 1.6)", "where the view aims (default region)",
          "smoke\n                density at least 0.001", "MSVC (Microsoft Video 1, the default)",
          "--quality Q   render: 0 best to 4 fastest (default 2)", "3 stopped by Ctrl-C, SIGTERM, SIGHUP (a closed terminal)\nor SIGQUIT",
          "129 after SIGHUP, 131 after SIGQUIT"})
        EXPECT_NE(help.out.find(words), std::string::npos) << "the help states " << words;
}

// A frame that cannot be read fails the run with 1 and one line naming it. With the
// whole container framed the frame loop meets it in its turn and the frames before it
// stay in the movie; region framing reads every frame before the first render, so
// nothing is written and an older movie stays.
TEST_F(PreviewMovieTool, AFrameThatCannotBeReadEndsWith1KeepingTheFramesBefore)
{
    // A damaged frame: the series' own frame 12 copied into a new series with its body
    // overwritten by hostile bytes past the start of the file.
    const fs::path damagedBase = Dir() / "damaged_";
    // Frames 10 and 11 are copied unchanged, so the damaged series fails only at its frame 12.
    fs::copy_file(Dir() / "plume_0010.kvc", Dir() / "damaged_0010.kvc");
    fs::copy_file(Dir() / "plume_0011.kvc", Dir() / "damaged_0011.kvc");
    {
        std::ifstream src(Dir() / "plume_0012.kvc", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(src)), std::istreambuf_iterator<char>());
        // The file must exceed 64 bytes so that its first third still reaches past the 24 bytes
        // left untouched.
        ASSERT_GT(bytes.size(), 64u);
        bytes.resize(bytes.size() / 3);
        // Bytes from offset 24 to the end of the shortened copy are overwritten with a
        // position-based pattern; the first 24 bytes keep the original start.
        for (size_t i = 24; i < bytes.size(); ++i) bytes[i] = static_cast<char>(0xA5 ^ (i * 7));
        std::ofstream dst(Dir() / "damaged_0012.kvc", std::ios::binary);
        dst << bytes;
    }
    struct Case {
        const char* name;
        std::string base;
        std::string failing;
        std::string cause;
    };
    // The missing case uses the intact series and asks for frame 13; the damaged case uses the new
    // series and fails at its frame 12.
    const Case cases[] = {
        {"missing", Base(), "plume_0013.kvc", "No such file or directory"},
        {"damaged", damagedBase.string() + ".kvc", "damaged_0012.kvc", "damaged cache header"},
    };
    // An older file is written first at the movie path, so the test can tell whether the run
    // replaced it.
    const std::string older = "an older movie";
    for (const char* framing : {"container", "region"}) {
        const bool container = std::string(framing) == "container";
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + framing);
            const fs::path movie = Dir() / (std::string(c.name) + "_" + framing + ".avi");
            const fs::path still = Dir() / (std::string(c.name) + "_" + framing + ".png");
            {
                std::ofstream o(movie, std::ios::binary);
                o << older;
            }
            // The missing case runs to frame 13 and the damaged case to frame 12, so each run ends
            // on the frame that fails.
            const std::string last = c.failing.find("0013") != std::string::npos ? "13" : "12";
            const RunResult r = RunTool({"movie", "--in", c.base, "--frames", "10", last, "--size", "32x32", "--fps",
                                         "12", "--framing", framing, "--out", movie.string(), "--still",
                                         still.string()});
            EXPECT_EQ(r.exitCode, 1) << r.err;
            EXPECT_EQ(r.err, "kvrpreview: " + (Dir() / c.failing).string() + ": " + c.cause + "\n");
            // With container framing, one line is printed per frame rendered before the failure: 3
            // for 10 to 12 before the missing 13, and 2 for 10 and 11 before the damaged 12.
            // Region framing reads every frame first, so it prints 0.
            const int before = container ? (last == "13" ? 3 : 2) : 0;
            EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), before) << r.out;
            ASSERT_TRUE(fs::exists(movie));
            EXPECT_FALSE(fs::exists(still)) << "the still is the last frame's, which never rendered";
            std::ifstream kept(movie, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
            if (!container) {
                EXPECT_EQ(bytes, older) << "nothing was rendered: the older movie stays";
            } else if (fs::exists(kProbe)) {
                // ffprobe must count exactly the frames rendered before the failure.
                EXPECT_EQ(Probe(movie), "msvideo1,32,32,12/1," + std::to_string(before))
                    << "the frames before the failing one are kept";
            } else {
                // Without ffprobe, the test only checks that the older content was replaced.
                EXPECT_NE(bytes, older) << "the frames before the failing one are kept";
            }
        }
    }
}

// A movie that cannot be finished once a later frame failed: what the movie writer says
// of its failed finish comes first, and the line naming the frame that failed is the
// run's last. A file size limit one byte short of the finished movie lets the first
// frame be written and stops the index, the last bytes the finish writes.
TEST_F(PreviewMovieTool, TheFailureLineComesAfterTheMovieWritersMessages)
{
    const fs::path dir = Dir() / "limited";
    fs::create_directories(dir);
    const auto movie = [&](const fs::path& out, const char* last) {
        return std::vector<std::string>{"movie", "--in", Base(), "--frames", "12", last, "--size", "16x16", "--fps",
                                        "1", "--codec", "DIB ", "--framing", "container", "--out", out.string()};
    };
    // A one-frame run fixes the reference size: the failing two-frame run below only gets frame 12
    // in, the same frame as this finished movie.
    const RunResult one = RunTool(movie(dir / "one.avi", "12"));
    ASSERT_EQ(one.exitCode, 0) << one.err;
    const uintmax_t whole = fs::file_size(dir / "one.avi");

    // Frame 13 does not exist.
    std::vector<std::string> args = {"-c",
                                     "import os, resource, sys\n"
                                     "limit = int(sys.argv[1])\n"
                                     "resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))\n"
                                     "os.execv(sys.argv[2], sys.argv[2:])\n",
                                     std::to_string(whole - 1), kTool};
    // The python wrapper sets RLIMIT_FSIZE to one byte below that size and then execs the tool
    // with the movie arguments; sys.argv[2:] starts with the tool's own path.
    for (const std::string& a : movie(dir / "two.avi", "13")) args.push_back(a);
    RunControl control;
    control.ignored = {SIGXFSZ};  // a write past the limit fails instead of ending the program
    RunResult r;
    RunBounded([&] { r = RunProgram(kPython, args, control); }, kLimit);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    // The movie writer's AVIERR line must come before the tool's line naming frame 13, which ends
    // stderr.
    EXPECT_EQ(r.err, "Kavora: Make Preview Error: AVIERR_FILEWRITE: disk error while writing file\n"
                     "kvrpreview: " + (Dir() / "plume_0013.kvc").string() + ": No such file or directory\n");
    // The single stdout line is the report for frame 12.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    // Neither two.avi nor any temporary file may remain beside the reference movie.
    EXPECT_EQ(names, std::set<std::string>{"one.avi"}) << "no movie and no temporary left";
}

TEST_F(PreviewMovieTool, RenderOfOneFrameIsTheMoviesImageOfThatFrame)
{
    const fs::path movie = Dir() / "one.avi", still = Dir() / "one.png", single = Dir() / "single.png";
    const RunResult m = RunTool({"movie", "--in", Base(), "--frames", "12", "12", "--size", "96x64", "--fps", "1",
                                 "--out", movie.string(), "--still", still.string()});
    ASSERT_EQ(m.exitCode, 0) << m.err;
    // The "frame 12" text is passed so that the single render matches the still of the one-frame
    // movie pixel for pixel.
    const RunResult r = RunTool({"render", "--in", (Dir() / "plume_0012.kvc").string(), "--size", "96x64", "--text",
                                 "frame 12", "--out", single.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;

    const struct {
        std::vector<std::string> args;
        int exitCode;
    } bad[] = {
        {{"render", "--in", (Dir() / "plume_0012.kvc").string(), "--scene", "sphere", "--size", "8x8", "--out",
          (Dir() / "x.png").string()},
         2},
        {{"render", "--in", (Dir() / "plume_0099.kvc").string(), "--size", "8x8", "--out",
          (Dir() / "x.png").string()},
         1},
    };
    for (const auto& b : bad) {
        const RunResult e = RunTool(b.args);
        EXPECT_EQ(e.exitCode, b.exitCode) << e.err;
        if (b.exitCode == 1) {
            EXPECT_EQ(std::count(e.err.begin(), e.err.end(), '\n'), 1) << e.err;
            EXPECT_NE(e.err.find("plume_0099.kvc"), std::string::npos) << e.err;
        }
        // Neither failure may leave x.png behind.
        EXPECT_FALSE(fs::exists(Dir() / "x.png"));
    }

    if (!PythonHasPil()) GTEST_SKIP() << "python3 with PIL is missing: the images are not compared";
    const char* script =
        "import sys\n"
        "from PIL import Image\n"
        "a = Image.open(sys.argv[1]).convert('RGB')\n"
        "b = Image.open(sys.argv[2]).convert('RGB')\n"
        "print(a.size == b.size and list(a.getdata()) == list(b.getdata()))\n";
    const RunResult p = RunProgram(kPython, {"-c", script, still.string(), single.string()});
    ASSERT_EQ(p.exitCode, 0) << p.err;
    EXPECT_EQ(p.out, "True\n") << "the same frame, view and text give the same image";
}

TEST_F(PreviewMovieTool, IlluminationGridIsBrighterOnTheSidesFacingTheLight)
{
    const fs::path raw = Dir() / "illum.raw";
    const RunResult r = RunTool({"illum", "--in", (Dir() / "plume_0012.kvc").string(), "--out", raw.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // An output not ending in .raw is refused as a usage error.
    EXPECT_EQ(RunTool({"illum", "--in", (Dir() / "plume_0012.kvc").string(), "--out", (Dir() / "i.txt").string()})
                  .exitCode,
              2);
    const RunResult missing = RunTool({"illum", "--in", (Dir() / "plume_0099.kvc").string(), "--out",
                                       (Dir() / "none.raw").string()});
    // A missing input frame fails with 1 and creates no output.
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_FALSE(fs::exists(Dir() / "none.raw"));

    // The script reads a text header "nx ny nz", then checks the body is nx * ny * nz * 12 bytes:
    // three little-endian floats per voxel, x varying fastest. It compares the summed light of
    // opposite halves along each axis.
    if (!fs::exists(kPython) || RunProgram(kPython, {"-c", "import numpy"}).exitCode != 0)
        GTEST_SKIP() << "python3 with numpy is missing: the grid is not read";
    // The usage's light shines from (-0.5, -0.9, 1.6) in the container box: from low x,
    // low y and high z. Halves of the grid on those sides receive more of it.
    const char* script =
        "import sys\n"
        "import numpy as np\n"
        "f = open(sys.argv[1], 'rb')\n"
        "nx, ny, nz = map(int, f.readline().split())\n"
        "body = f.read()\n"
        "assert len(body) == nx * ny * nz * 12, 'size'\n"
        "g = np.frombuffer(body, dtype='<f4').reshape(nz, ny, nx, 3)\n"
        "assert np.isfinite(g).all() and (g >= 0).all(), 'values'\n"
        "l = g.sum(axis=3)\n"
        "print(int(l[:, :, :nx // 2].mean() > l[:, :, nx // 2:].mean()),\n"
        "      int(l[:, :ny // 2].mean() > l[:, ny // 2:].mean()),\n"
        "      int(l[nz // 2:].mean() > l[:nz // 2].mean()), int(l.max() > l.min()))\n";
    const RunResult p = RunProgram(kPython, {"-c", script, raw.string()});
    ASSERT_EQ(p.exitCode, 0) << p.err;
    // "1 1 1 1" means the low-x, low-y and high-z halves are brighter and the grid is not uniform.
    EXPECT_EQ(p.out, "1 1 1 1\n") << "low x, low y, high z brighter; the plume shades some voxels";
}

// Outputs that cannot be written fail with 1 and one line of the tool's naming the path
// and the cause (beside the movie writer's own message where it tried); a folder, pipe
// or device is refused before anything is written to it.
TEST_F(PreviewMovieTool, OutputsThatCannotBeWrittenNameTheCause)
{
    const fs::path dir = Dir() / "unwritable";
    // Directories named like outputs make the tool report "not a regular file" without writing
    // into them.
    fs::create_directories(dir / "folder.avi");
    fs::create_directories(dir / "folder.png");
    fs::create_directories(dir / "folder.raw");
    const std::string frame = (Dir() / "plume_0012.kvc").string();
    // notFolder is the frame's regular file, so a path beneath it fails with "Not a directory".
    const std::string missing = (dir / "none").string(), notFolder = frame;
    // The movie writer's open failure appears only in the cases where the tool passed the path on
    // to it; a directory at the movie path is refused earlier, without it.
    const std::string box = "Kavora: Make Preview Error: AVIERR_FILEOPEN: disk error while opening file\n";
    const auto movie = [&](const std::string& out, const std::string& still) {
        std::vector<std::string> args = {"movie", "--in", Base(), "--frames", "12", "12", "--size", "16x16",
                                         "--fps", "12", "--out", out};
        if (!still.empty()) args.insert(args.end(), {"--still", still});
        return args;
    };
    // The still cases name a writable movie path; the final directory listing shows that ok.avi
    // was never created.
    const std::string ok = (dir / "ok.avi").string();
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {movie((dir / "folder.avi").string(), ""),
         "kvrpreview: " + (dir / "folder.avi").string() + ": the movie cannot be written: not a regular file\n"},
        {movie(missing + "/m.avi", ""),
         box + "kvrpreview: " + missing + "/m.avi: the movie cannot be written: No such file or directory\n"},
        {movie(notFolder + "/m.avi", ""),
         box + "kvrpreview: " + notFolder + "/m.avi: the movie cannot be written: Not a directory\n"},
        {movie(ok, missing + "/s.png"),
         "kvrpreview: " + missing + "/s.png: the still cannot be written: No such file or directory\n"},
        {movie(ok, (dir / "folder.png").string()),
         "kvrpreview: " + (dir / "folder.png").string() + ": the still cannot be written: not a regular file\n"},
        {{"render", "--in", frame, "--size", "16x16", "--out", missing + "/x.png"},
         "kvrpreview: " + missing + "/x.png: the image could not be written: No such file or directory\n"},
        {{"render", "--scene", "sphere", "--size", "16x16", "--out", (dir / "folder.png").string()},
         "kvrpreview: " + (dir / "folder.png").string() + ": the image could not be written: not a regular file\n"},
        {{"illum", "--in", frame, "--out", missing + "/x.raw"},
         "kvrpreview: " + missing + "/x.raw: the illumination map could not be written: No such file or directory\n"},
        {{"illum", "--in", frame, "--out", (dir / "folder.raw").string()},
         "kvrpreview: " + (dir / "folder.raw").string() +
             ": the illumination map could not be written: not a regular file\n"},
    };
    // Each case must exit 1 with stderr exactly as listed, with no usage text.
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const RunResult r = RunTool(c.args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, c.err);
    }
    // The tool must not create missing parent folders.
    EXPECT_FALSE(fs::exists(missing));
    for (const char* folder : {"folder.avi", "folder.png", "folder.raw"}) EXPECT_TRUE(fs::is_empty(dir / folder));
    // The still is tried with the movie, before the first render: no movie was made
    // for a still that cannot be written.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    // Only the three prepared folders may remain.
    EXPECT_EQ(names, (std::set<std::string>{"folder.avi", "folder.png", "folder.raw"}));
}

// Uncompressed movies are exactly the size asked, whatever it is; the last frame is the
// still, pixel for pixel. (Video 1 sizes that are not multiples of 4 are refused above.)
TEST_F(PreviewMovieTool, UncompressedMoviesAreExactlyTheSizeAsked)
{
    if (!fs::exists(kProbe) || !fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffprobe and ffmpeg are missing";
    // Sizes include 1x1 and odd sides that Video 1 would refuse; DIB must keep each one exactly.
    for (const char* size : {"3x5", "33x17", "1x1", "4x4"}) {
        SCOPED_TRACE(size);
        const fs::path movie = Dir() / (std::string("exact_") + size + ".avi");
        const fs::path still = Dir() / (std::string("exact_") + size + ".png");
        const RunResult r = RunTool({"movie", "--in", Base(), "--frames", "11", "12", "--size", size, "--fps", "12",
                                     "--codec", "DIB ", "--out", movie.string(), "--still", still.string()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // Splits "WxH" at the 'x' into the width and height strings that ffprobe reports.
        std::string w = size, h = size;
        w = w.substr(0, w.find('x'));
        h = h.substr(h.find('x') + 1);
        EXPECT_EQ(Probe(movie), "rawvideo," + w + "," + h + ",12/1,2");
        const std::string last = LastFrameRgb(movie, 2), picture = DecodeRgb(still);
        // One frame of rgb24 is w * h * 3 bytes, for example 3 * 5 * 3 = 45 for 3x5.
        EXPECT_EQ(last.size(), size_t(std::stoi(w) * std::stoi(h) * 3));
        EXPECT_TRUE(last == picture) << "the movie's last frame is the still";
    }
    // Under the default codec 3x5 would be refused, but --render-only skips the multiple-of-4
    // check.
    const RunResult renderOnly = RunTool({"movie", "--in", Base(), "--frames", "12", "12", "--size", "3x5", "--fps",
                                          "12", "--render-only"});
    EXPECT_EQ(renderOnly.exitCode, 0) << "no codec is involved: " << renderOnly.err;
}

// The view aims at what shows: the plume fills more of the picture than with the whole
// container framed, and none of it is cut off at the picture's edges.
TEST_F(PreviewMovieTool, RegionFramingShowsThePlumeLargerAndWhole)
{
    if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is missing: the stills are not read";
    constexpr int w = 160, h = 96;
    // Each framing is run twice: render-only to check the frames render, then with a movie and a
    // still, whose pixels are decoded and counted.
    const auto plume = [&](const char* framing, int* onEdge) {
        const fs::path still = Dir() / (std::string("framing_") + framing + ".png");
        const RunResult r = RunTool({"movie", "--in", Base(), "--frames", "10", "12", "--size", "160x96", "--fps",
                                     "12", "--framing", framing, "--render-only"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const RunResult s = RunTool({"movie", "--in", Base(), "--frames", "10", "12", "--size", "160x96", "--fps",
                                     "12", "--framing", framing, "--out", (Dir() / "framing.avi").string(), "--still",
                                     still.string()});
        EXPECT_EQ(s.exitCode, 0) << s.err;
        const std::string rgb = DecodeRgb(still);
        EXPECT_EQ(rgb.size(), size_t(w * h * 3));
        // Away from the background (0.1, 0.12, 0.16) and outside the overlay text's corner.
        const int bg[3] = {26, 31, 41};
        int count = 0;
        *onEdge = 0;
        // The size guard leaves count at 0 when the decode failed, so the EXPECT_GT on container
        // catches that case.
        for (int y = 0; y < h && rgb.size() == size_t(w * h * 3); ++y)
            for (int x = 0; x < w; ++x) {
                const auto* p = reinterpret_cast<const unsigned char*>(rgb.data()) + (size_t(y) * w + x) * 3;
                int off = 0;
                for (int c = 0; c < 3; ++c) off = std::max(off, std::abs(int(p[c]) - bg[c]));
                // Pixels within 16 of the background in every channel, and the overlay text's 80 x
                // 16 corner, are not counted as plume.
                if (off <= 16 || (y < 16 && x < 80)) continue;
                ++count;
                *onEdge += x == 0 || y == 0 || x == w - 1 || y == h - 1;
            }
        return count;
    };
    int edgeRegion = 0, edgeContainer = 0;
    const int region = plume("region", &edgeRegion), container = plume("container", &edgeContainer);
    EXPECT_GT(container, 0);
    // Region framing must show at least 1.5 times as many plume pixels as container framing.
    EXPECT_GT(region, container * 3 / 2) << "region " << region << ", container " << container;
    // No plume pixel may touch the picture's border in either framing, so the plume is not cut
    // off.
    EXPECT_EQ(edgeRegion, 0) << "the plume is framed whole";
    EXPECT_EQ(edgeContainer, 0);
}

}  // namespace KVR_UNITY_ID
