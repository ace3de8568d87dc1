// The headless preview tool: its exit codes, and the sphere scene's image read back from
// the files it wrote and compared with the silhouette its usage text describes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/RunProgram.h"

namespace fs = std::filesystem;

namespace KVR_UNITY_ID {

const std::string kTool = std::string(KVR_TOOLS_DIR) + "/kvrpreview";

// Reads the whole file as bytes; a file that cannot be opened gives an empty vector, which the
// size checks below then reject.
std::vector<uint8_t> ReadAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Little-endian, as BMP stores its fields: bytes 40 01 00 00 give 320. The top byte is cast so
// that shifting it by 24 stays unsigned; there is no bounds check, so callers check the size
// first.
uint32_t U32(const std::vector<uint8_t>& d, size_t at)
{
    return d[at] | d[at + 1] << 8 | d[at + 2] << 16 | static_cast<uint32_t>(d[at + 3]) << 24;
}

// Big-endian, as PNG stores its fields: bytes 00 00 01 40 give 320.
uint32_t BE32(const std::vector<uint8_t>& d, size_t at)
{
    return static_cast<uint32_t>(d[at]) << 24 | d[at + 1] << 16 | d[at + 2] << 8 | d[at + 3];
}

// A folder per process, removed with everything in it when the object goes out of scope.
struct ToolDir {
    fs::path dir;
    ToolDir()
    {
        dir = fs::path(::testing::TempDir()) / ("kvrpreview_" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    ~ToolDir() { fs::remove_all(dir); }
};

TEST(PreviewTool, BadCommandLinesAreExit2WithTheUsage)
{
    ToolDir t;
    const std::string out = (t.dir / "a.png").string();
    // Each line breaks one rule: no command, unknown command, unknown scene, zero width, height
    // over 4096, no "x" in the size, an unsupported extension, no --size, --size without a value,
    // unknown option, and quality outside 0 to 4.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"draw"},
        {"render", "--scene", "cube", "--size", "8x8", "--out", out},
        {"render", "--scene", "sphere", "--size", "0x8", "--out", out},
        {"render", "--scene", "sphere", "--size", "8x4097", "--out", out},
        {"render", "--scene", "sphere", "--size", "8by8", "--out", out},
        {"render", "--scene", "sphere", "--size", "8x8", "--out", (t.dir / "a.jpg").string()},
        {"render", "--scene", "sphere", "--out", out},
        {"render", "--scene", "sphere", "--size"},
        {"render", "--scene", "sphere", "--size", "8x8", "--out", out, "--what", "1"},
        {"render", "--scene", "sphere", "--size", "8x8", "--out", out, "--quality", "5"},
        {"render", "--scene", "sphere", "--size", "8x8", "--out", out, "--quality", "-1"},
    };
    for (const auto& args : cases) {
        const RunResult r = RunProgram(kTool, args);
        std::string line;
        for (const auto& a : args) line += a + " ";
        EXPECT_EQ(r.exitCode, 2) << line;
        EXPECT_NE(r.err.find("Usage: kvrpreview"), std::string::npos) << line;
        // A rejected command line must not leave an image behind.
        EXPECT_FALSE(fs::exists(out)) << line;
    }
    const RunResult help = RunProgram(kTool, {"--help"});
    EXPECT_EQ(help.exitCode, 0);
    // Help is printed to standard output with exit 0, unlike the usage shown on errors.
    EXPECT_NE(help.out.find("background (0, 0, 1)"), std::string::npos) << "the numbers an outside script needs";
}

TEST(PreviewTool, SphereFilesAndSilhouette)
{
    ToolDir t;
    const fs::path png = t.dir / "s.png", bmp = t.dir / "s.bmp";
    ASSERT_EQ(RunProgram(kTool, {"render", "--scene", "sphere", "--size", "320x240", "--out", png.string()}).exitCode,
              0);
    const RunResult r = RunProgram(kTool, {"render", "--scene", "sphere", "--size", "320x240", "--out", bmp.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;

    const auto p = ReadAll(png);
    ASSERT_GE(p.size(), 24u);
    // The PNG signature's first four bytes, then the IHDR width and height at offsets 16 and 20.
    EXPECT_EQ(BE32(p, 0), 0x89504E47u);
    EXPECT_EQ(BE32(p, 16), 320u);
    EXPECT_EQ(BE32(p, 20), 240u);

    const auto d = ReadAll(bmp);
    // 54 header bytes plus 320 x 240 x 3; a 960-byte row is a multiple of 4, so there is no row
    // padding.
    ASSERT_EQ(d.size(), 230454u);
    // Pixel data offset, width and height from the BMP headers; byte 28 is bits per pixel.
    const uint32_t off = U32(d, 10), w = U32(d, 18), h = U32(d, 22);
    ASSERT_EQ(w, 320u);
    ASSERT_EQ(h, 240u);
    ASSERT_EQ(d[28], 24);
    // The usage: the unit box covers the middle half of each axis; the ball's radius is
    // 7 of its 24 cells. Pixels that differ from the blue background form the ball.
    const double radius = 0.25 * 7.0 / 12.0;
    size_t both = 0, either = 0;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // Flipping rows so that y = 0 is the top row, with 960 bytes per row.
            const size_t at = off + static_cast<size_t>(h - 1 - y) * w * 3 + x * 3;  // bottom row first
            // BMP pixels are stored blue, green, red.
            const int b = d[at], g = d[at + 1], red = d[at + 2];
            // Within 8 of pure blue counts as background.
            const bool ours = red > 8 || g > 8 || b < 247;
            // The box side is half the image and the radius is 7/24 of it, so 0.1458 of each axis:
            // about 46.7 pixels across and 35 down, which makes an ellipse in pixels.
            const double fx = ((x + 0.5) / w - 0.5) / radius, fy = ((y + 0.5) / h - 0.5) / radius;
            const bool ref = fx * fx + fy * fy < 1.0;
            both += ours && ref;
            either += ours || ref;
        }
    // Guards the ratio below against dividing by zero.
    ASSERT_GT(either, 0u);
    // The ball is made of cells, so its outline is stepped against the round one.
    EXPECT_GE(static_cast<double>(both) / either, 0.85);
}

TEST(PreviewTool, TraceHoldsTheContextRecords)
{
    ToolDir t;
    const fs::path trace = t.dir / "trace.txt";
    const RunResult r = RunProgram(kTool, {"render", "--scene", "sphere", "--size", "16x16", "--quality", "4", "--text",
                                           "frame 1", "--out", (t.dir / "s.png").string(), "--trace",
                                           trace.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::ifstream in(trace);
    std::string line;
    int contextRecords = 0, rendererRecords = 0;
    while (std::getline(in, line)) {
        // Records are counted by their first field; both classes must appear at least once.
        contextRecords += line.rfind("0x0A ", 0) == 0;
        rendererRecords += line.rfind("0x02 ", 0) == 0;
    }
    EXPECT_GT(contextRecords, 0);
    EXPECT_GT(rendererRecords, 0);
}

TEST(PreviewTool, AnUnwritableOutputIsExit1WithOneLine)
{
    const RunResult r = RunProgram(kTool, {"render", "--scene", "sphere", "--size", "8x8", "--out",
                                           "/nonexistent-dir/a.png"});
    // A failed write is exit 1, kept apart from the usage errors' exit 2, and the message ends
    // with the system's error text.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "kvrpreview: /nonexistent-dir/a.png: the image could not be written: No such file or directory\n");
}

}  // namespace KVR_UNITY_ID
