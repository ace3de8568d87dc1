// kvrpreview's movies judged by outside programs: a background run's movie is the
// foreground run's by ffmpeg's PSNR filter, and a simulated flame shows as fire in the
// still. The flame comes from kvrsim, whose burning source heats the cells above
// it well past the movie's fire threshold; the sample generator's plume has only a thin
// hot core wrapped in its densest smoke, which hides it at this size.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/RunProgram.h"
#include "support/Watchdog.h"

namespace fs = std::filesystem;

namespace KVR_UNITY_ID {

const std::string kTool = std::string(KVR_TOOLS_DIR) + "/kvrpreview";
const std::string kGenerator = std::string(KVR_TOOLS_DIR) + "/kvrgen";
const std::string kSimulator = std::string(KVR_TOOLS_DIR) + "/kvrsim";
const std::string kFfmpeg = "/usr/bin/ffmpeg";
constexpr auto kLimit = std::chrono::seconds(600);

RunResult RunBoundedProgram(const std::string& program, const std::vector<std::string>& args)
{
    RunResult r;
    RunBounded([&] { r = RunProgram(program, args); }, kLimit);
    return r;
}

/// ffmpeg's average PSNR over every frame of two movies, in dB (infinity when they are
/// identical); NaN when ffmpeg printed no figure.
double AveragePsnr(const fs::path& a, const fs::path& b, std::string* log)
{
    const RunResult r = RunBoundedProgram(kFfmpeg, {"-nostdin", "-v", "info", "-i", a.string(), "-i", b.string(),
                                                    "-lavfi", "psnr", "-f", "null", "-"});
    *log = r.err;
    const std::string key = "average:";
    const size_t at = r.err.rfind(key);
    if (r.exitCode != 0 || at == std::string::npos) return std::nan("");
    std::istringstream in(r.err.substr(at + key.size()));
    std::string word;
    in >> word;
    if (word == "inf") return HUGE_VAL;
    char* end = nullptr;
    const double v = std::strtod(word.c_str(), &end);
    return end != word.c_str() ? v : std::nan("");
}

/// A folder of the test's own, removed with the suite.
fs::path SuiteDir(const char* name)
{
    const fs::path dir = fs::path(::testing::TempDir()) / (std::string(name) + "_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir;
}

/// Frames 10 to 12 of the generator's plume, as the tool's other tests use.
class PreviewMovieGenerated : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = SuiteDir("kvrpreview_psnr");
        const RunResult r =
            RunBoundedProgram(kGenerator, {"--out", Base(), "--frames", "10", "12", "--size", "24"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }
    static std::string Base() { return (dir_ / "plume_.kvc").string(); }
    static fs::path Dir() { return dir_; }

    /// The movie of frames first..last at 160 x 96 in the codec, rendered in the
    /// foreground or as background requests.
    static fs::path Movie(const std::string& name, const std::string& first, const std::string& last,
                          const std::string& codec, bool background)
    {
        const fs::path movie = Dir() / (name + ".avi");
        std::vector<std::string> args = {"movie", "--in", Base(), "--frames", first, last, "--size", "160x96",
                                         "--fps", "12", "--codec", codec, "--out", movie.string()};
        if (background) args.push_back("--background");
        const RunResult r = RunBoundedProgram(kTool, args);
        EXPECT_EQ(r.exitCode, 0) << name << ": " << r.err;
        return movie;
    }

private:
    static fs::path dir_;
};

fs::path PreviewMovieGenerated::dir_;

TEST_F(PreviewMovieGenerated, BackgroundMovieIsTheForegroundMovieByPsnrInEitherCodec)
{
    if (!fs::exists(kFfmpeg)) GTEST_SKIP() << "ffmpeg is missing: the movies are not compared";
    for (const char* codec : {"MSVC", "DIB "}) {
        SCOPED_TRACE(codec);
        const std::string tag = codec[0] == 'M' ? "msvc" : "dib";
        const fs::path fg = Movie(tag + "_fg", "10", "12", codec, false);
        const fs::path bg = Movie(tag + "_bg", "10", "12", codec, true);
        std::string log;
        const double psnr = AveragePsnr(fg, bg, &log);
        EXPECT_GE(psnr, 50.0) << "the background renders give the foreground's frames\n" << log;
    }
    // The comparison can fail: the same codec over frames one later differs clearly.
    const fs::path fg = Dir() / "msvc_fg.avi";
    const fs::path later = Movie("msvc_later", "11", "12", "MSVC", false);
    std::string log;
    const double psnr = AveragePsnr(fg, later, &log);
    EXPECT_LT(psnr, 50.0) << "other frames must not pass as equal\n" << log;
    EXPECT_GT(psnr, 0.0) << log;
}

TEST_F(PreviewMovieGenerated, RenderOnlyRendersEveryFrameAndWritesNothing)
{
    const fs::path dir = Dir() / "render_only";
    fs::create_directories(dir);
    const RunResult r = RunBoundedProgram(kTool, {"movie", "--in", Base(), "--frames", "10", "12", "--size", "64x48",
                                                  "--fps", "12", "--render-only"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << "one line per frame:\n" << r.out;
    EXPECT_NE(r.out.find("plume_0012.kvc rendered"), std::string::npos) << r.out;

    // A missing frame still ends the run with 1; a file to write is refused with 2.
    const RunResult missing = RunBoundedProgram(
        kTool, {"movie", "--in", Base(), "--frames", "12", "13", "--size", "64x48", "--fps", "12", "--render-only"});
    EXPECT_EQ(missing.exitCode, 1) << missing.err;
    EXPECT_NE(missing.err.find("plume_0013.kvc"), std::string::npos) << missing.err;
    for (const char* option : {"--out", "--still"}) {
        const std::string file = (dir / (std::string(option + 2) + (option[2] == 'o' ? ".avi" : ".png"))).string();
        const RunResult both = RunBoundedProgram(kTool, {"movie", "--in", Base(), "--frames", "10", "10", "--size",
                                                         "64x48", "--fps", "12", "--render-only", option, file});
        EXPECT_EQ(both.exitCode, 2) << option;
        EXPECT_NE(both.err.find("Usage: kvrpreview"), std::string::npos) << option;
    }
    EXPECT_TRUE(fs::is_empty(dir)) << "nothing written";
}

/// Frames 1 and 2 of the simulation tool's burning scene on the demo's grid.
class PreviewMovieFire : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = SuiteDir("kvrpreview_fire");
        const RunResult r = RunBoundedProgram(
            kSimulator, {"--out", (dir_ / "flame_.kvc").string(), "--frames", "1", "2", "--size", "32", "32", "48"});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }
    static fs::path Dir() { return dir_; }

private:
    static fs::path dir_;
};

fs::path PreviewMovieFire::dir_;

TEST_F(PreviewMovieFire, SimulatedFlameShowsAsFireInTheStill)
{
    const fs::path movie = Dir() / "flame.avi", still = Dir() / "flame.png";
    const RunResult r = RunBoundedProgram(kTool, {"movie", "--in", (Dir() / "flame_.kvc").string(), "--frames", "1",
                                                  "2", "--size", "160x96", "--fps", "12", "--out", movie.string(),
                                                  "--still", still.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    if (!fs::exists(kFfmpeg)) GTEST_SKIP() << "ffmpeg is missing: the still is not read";
    const RunResult d = RunBoundedProgram(kFfmpeg, {"-v", "error", "-i", still.string(), "-f", "rawvideo", "-pix_fmt",
                                                    "rgb24", "-"});
    ASSERT_EQ(d.exitCode, 0) << d.err;
    ASSERT_EQ(d.out.size(), size_t{160 * 96 * 3});
    // Grey smoke over the usage's background (0.1, 0.12, 0.16), whose blue exceeds its
    // red, never has red above blue: a pixel with r - b >= 40 shows the fire's emission.
    // Fire reads as fire when it runs from orange to yellow: green clearly above blue
    // (by 40), and yellow (green at least 0.6 of a bright red) in its core. A flame
    // shown in its own black-body colours at about 720 K is a flat red, pink where the
    // smoke's grey mixes in: green no higher than blue. Grey pixels (channels within 2
    // of each other, off the background) show the smoke.
    const int bg[3] = {26, 31, 41};
    int fire = 0, flameColoured = 0, yellow = 0, grey = 0;
    for (size_t i = 0; i + 2 < d.out.size(); i += 3) {
        const int p[3] = {static_cast<unsigned char>(d.out[i]), static_cast<unsigned char>(d.out[i + 1]),
                          static_cast<unsigned char>(d.out[i + 2])};
        if (p[0] - p[2] >= 40) {
            ++fire;
            const bool coloured = p[1] - p[2] >= 40;
            flameColoured += coloured;
            yellow += coloured && 10 * p[1] >= 6 * p[0] && p[0] >= 180;
        }
        const int spread = std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]});
        const int off = std::max({std::abs(p[0] - bg[0]), std::abs(p[1] - bg[1]), std::abs(p[2] - bg[2])});
        grey += spread <= 2 && off > 16;
    }
    EXPECT_GE(fire, 20) << "the flame's fire at 160 x 96";
    EXPECT_GE(flameColoured, fire / 3) << "orange to yellow, not red: " << flameColoured << " of " << fire;
    EXPECT_GT(yellow, 0) << "a yellow core";
    EXPECT_GT(grey, 0) << "the flame's smoke";
}

}  // namespace KVR_UNITY_ID
