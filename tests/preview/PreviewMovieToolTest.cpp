// The headless preview tool's movies: frames written by the sample generator rendered
// into an AVI that outside readers (ffprobe, PIL) decode, the background renders giving
// the foreground's image, bad command lines, and a run that stops at a missing or
// damaged frame keeping the frames before it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/RunProgram.h"
#include "support/Watchdog.h"

namespace fs = std::filesystem;

namespace {

const std::string kTool = std::string(KVR_TOOLS_DIR) + "/kvrpreview";
const std::string kGenerator = std::string(KVR_TOOLS_DIR) + "/kvrgen";
const std::string kPython = "/usr/bin/python3";
const std::string kProbe = "/usr/bin/ffprobe";
constexpr auto kLimit = std::chrono::seconds(600);

RunResult RunTool(const std::vector<std::string>& args)
{
    RunResult r;
    RunBounded([&] { r = RunProgram(kTool, args); }, kLimit);
    return r;
}

bool PythonHasPil()
{
    return fs::exists(kPython) && RunProgram(kPython, {"-c", "import PIL.Image"}).exitCode == 0;
}

/// ffprobe's "codec,width,height,rate,frames" of the movie's video stream.
std::string Probe(const fs::path& movie)
{
    const RunResult r = RunProgram(kProbe, {"-v", "error", "-count_frames", "-select_streams", "v:0",
                                               "-show_entries",
                                               "stream=codec_name,width,height,r_frame_rate,nb_read_frames", "-of",
                                               "csv=p=0", movie.string()});
    std::string out = r.out;
    out.erase(std::remove(out.begin(), out.end(), '\n'), out.end());
    return out;
}

/// Frames 10 to 12 of the generator's plume, written once for the whole suite.
class PreviewMovieTool : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = fs::path(::testing::TempDir()) / ("kvrpreview_movie_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        RunResult r;
        RunBounded([&] { r = RunProgram(kGenerator, {"--out", Base(), "--frames", "10", "12", "--size", "24"}); },
                   kLimit);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }
    static std::string Base() { return (dir_ / "plume_.kvc").string(); }
    static fs::path Dir() { return dir_; }

private:
    static fs::path dir_;
};

fs::path PreviewMovieTool::dir_;

}  // namespace

TEST_F(PreviewMovieTool, GeneratedFramesBecomeAMovieAndAStillThatOutsideReadersDecode)
{
    const fs::path movie = Dir() / "fg.avi", still = Dir() / "fg.png";
    const RunResult r = RunTool({"movie", "--in", Base(), "--frames", "10", "12", "--size", "160x96", "--fps", "12",
                                 "--out", movie.string(), "--still", still.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << "one line per frame:\n" << r.out;
    EXPECT_NE(r.out.find("plume_0012.kvc"), std::string::npos) << r.out;

    if (fs::exists(kProbe)) {
        EXPECT_EQ(Probe(movie), "msvideo1,160,96,12/1,3");
    } else {
        std::fprintf(stderr, "ffprobe is missing: the movie's stream is not checked\n");
    }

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
    EXPECT_GE(smoke, 160 * 96 * 2 / 100) << "the plume's smoke shows against the background";
    EXPECT_LT(smoke, 160 * 96 / 2) << "the container is framed, not filled";
    EXPECT_GE(text, 20) << "the frame number's text";
}

TEST_F(PreviewMovieTool, BackgroundRendersGiveTheForegroundImage)
{
    const fs::path fgMovie = Dir() / "a.avi", fgStill = Dir() / "a.png";
    const fs::path bgMovie = Dir() / "b.avi", bgStill = Dir() / "b.png";
    const RunResult fg = RunTool({"movie", "--in", Base(), "--frames", "11", "12", "--size", "160x96", "--fps", "12",
                                  "--out", fgMovie.string(), "--still", fgStill.string()});
    ASSERT_EQ(fg.exitCode, 0) << fg.err;
    const RunResult bg = RunTool({"movie", "--in", Base(), "--frames", "11", "12", "--size", "160x96", "--fps", "12",
                                  "--codec", "DIB ", "--background", "--out", bgMovie.string(), "--still",
                                  bgStill.string()});
    ASSERT_EQ(bg.exitCode, 0) << bg.err;
    if (fs::exists(kProbe)) {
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

TEST_F(PreviewMovieTool, BadCommandLinesAreExit2WithTheUsage)
{
    const std::string out = (Dir() / "bad.avi").string();
    const std::vector<std::vector<std::string>> cases = {
        {"movie"},
        {"movie", "--frames", "10", "12", "--size", "16x16", "--fps", "12", "--out", out},
        {"movie", "--in", Base(), "--size", "16x16", "--fps", "12", "--out", out},
        {"movie", "--in", Base(), "--frames", "12", "10", "--size", "16x16", "--fps", "12", "--out", out},
        {"movie", "--in", Base(), "--frames", "-1", "10", "--size", "16x16", "--fps", "12", "--out", out},
        {"movie", "--in", Base(), "--frames", "1", "200000", "--size", "16x16", "--fps", "12", "--out", out},
        {"movie", "--in", Base(), "--frames", "10", "--size", "16x16", "--fps", "12", "--out", out},
        {"movie", "--in", Base(), "--frames", "10", "12", "--fps", "12", "--out", out},
        {"movie", "--in", Base(), "--frames", "10", "12", "--size", "16x0", "--fps", "12", "--out", out},
        {"movie", "--in", Base(), "--frames", "10", "12", "--size", "16x16", "--out", out},
        {"movie", "--in", Base(), "--frames", "10", "12", "--size", "16x16", "--fps", "0", "--out", out},
        {"movie", "--in", Base(), "--frames", "10", "12", "--size", "16x16", "--fps", "1001", "--out", out},
        {"movie", "--in", Base(), "--frames", "10", "12", "--size", "16x16", "--fps", "12"},
        {"movie", "--in", Base(), "--frames", "10", "12", "--size", "16x16", "--fps", "12", "--out",
         (Dir() / "bad.mp4").string()},
        {"movie", "--in", Base(), "--frames", "10", "12", "--size", "16x16", "--fps", "12", "--out", out, "--codec",
         "XVID"},
        {"movie", "--in", Base(), "--frames", "10", "12", "--size", "16x16", "--fps", "12", "--out", out, "--still",
         (Dir() / "bad.jpg").string()},
        {"movie", "--in", Base(), "--frames", "10", "12", "--size", "16x16", "--fps", "12", "--out", out, "--what"},
    };
    for (const auto& args : cases) {
        const RunResult r = RunTool(args);
        std::string line;
        for (const auto& a : args) line += a + " ";
        EXPECT_EQ(r.exitCode, 2) << line;
        EXPECT_NE(r.err.find("Usage: kvrpreview"), std::string::npos) << line;
        EXPECT_FALSE(fs::exists(out)) << line;
    }
    const RunResult help = RunProgram(kTool, {"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* number : {"background (0.1, 0.12, 0.16)", "600 K to 1200 K", "azimuth 35", "elevation 25",
                               "field 30 degrees", "(-0.5, -0.9, 1.6)"})
        EXPECT_NE(help.out.find(number), std::string::npos) << "the usage states " << number;
}

TEST_F(PreviewMovieTool, AFrameThatCannotBeReadEndsWith1KeepingTheFramesBefore)
{
    // A damaged frame: the series' own frame 12 copied into a new series with its body
    // overwritten by hostile bytes past the start of the file.
    const fs::path damagedBase = Dir() / "damaged_";
    fs::copy_file(Dir() / "plume_0010.kvc", Dir() / "damaged_0010.kvc");
    fs::copy_file(Dir() / "plume_0011.kvc", Dir() / "damaged_0011.kvc");
    {
        std::ifstream src(Dir() / "plume_0012.kvc", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(src)), std::istreambuf_iterator<char>());
        ASSERT_GT(bytes.size(), 64u);
        bytes.resize(bytes.size() / 3);
        for (size_t i = 24; i < bytes.size(); ++i) bytes[i] = static_cast<char>(0xA5 ^ (i * 7));
        std::ofstream dst(Dir() / "damaged_0012.kvc", std::ios::binary);
        dst << bytes;
    }
    struct Case {
        const char* name;
        std::string base;
        std::string failing;
    };
    const Case cases[] = {
        {"missing", Base(), "plume_0013.kvc"},
        {"damaged", damagedBase.string() + ".kvc", "damaged_0012.kvc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path movie = Dir() / (std::string(c.name) + ".avi");
        const fs::path still = Dir() / (std::string(c.name) + ".png");
        const std::string last = c.failing.find("0013") != std::string::npos ? "13" : "12";
        const RunResult r = RunTool({"movie", "--in", c.base, "--frames", "10", last, "--size", "32x32", "--fps",
                                     "12", "--out", movie.string(), "--still", still.string()});
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.failing), std::string::npos) << r.err;
        const int before = last == "13" ? 3 : 2;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), before) << r.out;
        ASSERT_TRUE(fs::exists(movie)) << "the frames before the failing one are kept";
        EXPECT_FALSE(fs::exists(still)) << "the still is the last frame's, which never rendered";
        if (fs::exists(kProbe)) {
            EXPECT_EQ(Probe(movie), "msvideo1,32,32,12/1," + std::to_string(before));
        }
    }
}

TEST_F(PreviewMovieTool, RenderOfOneFrameIsTheMoviesImageOfThatFrame)
{
    const fs::path movie = Dir() / "one.avi", still = Dir() / "one.png", single = Dir() / "single.png";
    const RunResult m = RunTool({"movie", "--in", Base(), "--frames", "12", "12", "--size", "96x64", "--fps", "1",
                                 "--out", movie.string(), "--still", still.string()});
    ASSERT_EQ(m.exitCode, 0) << m.err;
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
    EXPECT_EQ(RunTool({"illum", "--in", (Dir() / "plume_0012.kvc").string(), "--out", (Dir() / "i.txt").string()})
                  .exitCode,
              2);
    const RunResult missing = RunTool({"illum", "--in", (Dir() / "plume_0099.kvc").string(), "--out",
                                       (Dir() / "none.raw").string()});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_FALSE(fs::exists(Dir() / "none.raw"));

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
    EXPECT_EQ(p.out, "1 1 1 1\n") << "low x, low y, high z brighter; the plume shades some voxels";
}
