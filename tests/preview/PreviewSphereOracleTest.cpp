// The sphere scene of the headless preview tool against an outside model: a numpy
// script (sphere_oracle.py) that computes the image from the numbers and conventions
// the tool's usage text states (optical depth integrated finely along each pixel's
// ray, alpha = 1 - exp(-tau)), then the same image as BMP and the trace of the render.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/RunProgram.h"
#include "support/Watchdog.h"

namespace fs = std::filesystem;

namespace KVR_UNITY_ID {

const std::string kTool = std::string(KVR_TOOLS_DIR) + "/kvrpreview";
const std::string kPython = "/usr/bin/python3";
const std::string kOracle = std::string(KVR_SOURCE_ROOT) + "/tests/preview/sphere_oracle.py";
constexpr auto kLimit = std::chrono::seconds(600);

RunResult RunBoundedProgram(const std::string& program, const std::vector<std::string>& args)
{
    RunResult r;
    RunBounded([&] { r = RunProgram(program, args); }, kLimit);
    return r;
}

bool PythonHasNumpyAndPil()
{
    return fs::exists(kPython) && RunProgram(kPython, {"-c", "import numpy, PIL.Image"}).exitCode == 0;
}

struct OracleDir {
    fs::path dir;
    OracleDir()
    {
        dir = fs::path(::testing::TempDir()) / ("kvrpreview_sphere_" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    ~OracleDir() { fs::remove_all(dir); }
};

/// The value after "<key> " on a line of the oracle's output; NaN when missing.
double OracleValue(const std::string& out, const std::string& key)
{
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + " ", 0) == 0) return std::stod(line.substr(key.size() + 1));
    return std::nan("");
}

struct SphereCase {
    int width, height;
    const char* quality;  ///< empty: the default
    /// Whether every pixel's grey is 0.9 alpha within 3/255. At quality 4 a step's grey
    /// (sigma ds) outweighs the light it hides (1 - exp(-sigma ds)) by up to 1.7%.
    bool greyWithinRounding;
};

TEST(PreviewSphereOracle, ImageMatchesTheModelItsUsageStates)
{
    if (!PythonHasNumpyAndPil()) GTEST_SKIP() << "python3 with numpy and PIL is missing: the sphere is not compared";
    OracleDir t;
    const fs::path usage = t.dir / "usage.txt";
    {
        const RunResult help = RunBoundedProgram(kTool, {"--help"});
        ASSERT_EQ(help.exitCode, 0);
        std::ofstream(usage) << help.out;
    }
    // The documented size and quality, a portrait surface with the finest sampling (the
    // box covers the middle half of each axis on its own), and the coarsest sampling.
    const SphereCase cases[] = {{320, 240, "", true}, {150, 200, "0", true}, {160, 120, "4", false}};
    for (const SphereCase& c : cases) {
        const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
        SCOPED_TRACE(size + " quality " + (*c.quality ? c.quality : "default"));
        const fs::path png = t.dir / "s.png";
        std::vector<std::string> args = {"render", "--scene", "sphere", "--size", size, "--out", png.string()};
        if (*c.quality) args.insert(args.end(), {"--quality", c.quality});
        const RunResult r = RunBoundedProgram(kTool, args);
        ASSERT_EQ(r.exitCode, 0) << r.err;

        const RunResult o = RunBoundedProgram(kPython, {kOracle, usage.string(), png.string()});
        ASSERT_EQ(o.exitCode, 0) << o.err;
        const double meanDiff = OracleValue(o.out, "mean_abs_diff"), iou = OracleValue(o.out, "iou");
        const double covered = OracleValue(o.out, "covered"), notGrey = OracleValue(o.out, "alpha_mismatch");
        // Mean over the channels of the pixels either silhouette covers, in 1/255.
        EXPECT_LE(meanDiff, 3.0) << o.out;
        EXPECT_GE(iou, 0.97) << o.out;
        // The ball's outline is an ellipse with semi-axes 7/24 of the box's sides, which
        // are half the surface's: an empty or flooded image fails here.
        const double ellipse = 3.14159265 * c.width * c.height * (7.0 / 48.0) * (7.0 / 48.0);
        EXPECT_GT(covered, 0.8 * ellipse) << o.out;
        EXPECT_LT(covered, 1.3 * ellipse) << o.out;
        // Every pixel is grey x alpha over the background, so the alpha the oracle reads
        // back from blue - red is the one the grey was scaled by.
        if (c.greyWithinRounding) { EXPECT_LE(notGrey, 0.02 * covered) << o.out; }
    }
}

TEST(PreviewSphereOracle, BmpHoldsThePngsPixelsAndTheTraceItsContextRecords)
{
    if (!PythonHasNumpyAndPil()) GTEST_SKIP() << "python3 with numpy and PIL is missing: the images are not compared";
    OracleDir t;
    const fs::path png = t.dir / "s.png", bmp = t.dir / "s.bmp", trace = t.dir / "trace.txt";
    const RunResult a = RunBoundedProgram(
        kTool, {"render", "--scene", "sphere", "--size", "320x240", "--out", png.string(), "--trace", trace.string()});
    ASSERT_EQ(a.exitCode, 0) << a.err;
    const RunResult b =
        RunBoundedProgram(kTool, {"render", "--scene", "sphere", "--size", "320x240", "--out", bmp.string()});
    ASSERT_EQ(b.exitCode, 0) << b.err;
    EXPECT_EQ(fs::file_size(bmp), 230454u);  // 54 header bytes and 320 x 240 x 3

    // PIL reads both files; the pixels are the same and the ball is in them.
    const RunResult same = RunBoundedProgram(
        kPython, {"-c",
                  "import sys, numpy as np\n"
                  "from PIL import Image\n"
                  "p = np.asarray(Image.open(sys.argv[1]).convert('RGB'))\n"
                  "b = Image.open(sys.argv[2])\n"
                  "assert b.format == 'BMP' and b.mode == 'RGB', (b.format, b.mode)\n"
                  "b = np.asarray(b)\n"
                  "assert p.shape == b.shape == (240, 320, 3), (p.shape, b.shape)\n"
                  "assert (p == b).all(), int((p != b).any(axis=2).sum())\n"
                  "assert (p[120, 160] != (0, 0, 255)).any() and (p[0, 0] == (0, 0, 255)).all()\n",
                  png.string(), bmp.string()});
    EXPECT_EQ(same.exitCode, 0) << same.err;

    // Every line after the header is "0xCC 0xOO 0xSS 0xMMMMMMMM"; the GL context's
    // class 0x0A is among them.
    std::ifstream in(trace);
    std::string line;
    ASSERT_TRUE(std::getline(in, line)) << "no header line";
    const std::regex record("0x[0-9A-F]{2} 0x[0-9A-F]{2} 0x[0-9A-F]{2} 0x[0-9A-F]{8}");
    int context = 0, malformed = 0;
    while (std::getline(in, line)) {
        malformed += !std::regex_match(line, record);
        context += line.rfind("0x0A ", 0) == 0;
    }
    EXPECT_EQ(malformed, 0);
    EXPECT_GT(context, 0);
}

}  // namespace KVR_UNITY_ID
