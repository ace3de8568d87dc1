// The headless preview tool's plane-cube scene: the image (read back by PIL) against
// the analytic projection of the numbers the usage text states: the cube's shadow cast
// along the light onto the plane, then everything through the camera.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/RunProgram.h"
#include "support/Watchdog.h"

namespace fs = std::filesystem;

namespace KVR_UNITY_ID {

const std::string kTool = std::string(KVR_TOOLS_DIR) + "/kvrpreview";
const std::string kPython = "/usr/bin/python3";
constexpr auto kLimit = std::chrono::seconds(600);
constexpr int kW = 160, kH = 120;
constexpr double kMargin = 2.0;  // pixels kept from every analytic edge

// The scene as the usage states it (the help test below holds the two together).
constexpr double kPlaneHalf = 400.0;
constexpr double kCubeLo[3] = {-80.0, -80.0, 120.0}, kCubeHi[3] = {80.0, 80.0, 280.0};
constexpr double kPlaneColour[3] = {0.8, 0.8, 0.8}, kCubeColour[3] = {0.9, 0.45, 0.15};
constexpr double kTravel[3] = {1.0, 0.5, -1.5};
constexpr double kEye[3] = {-240.0, -800.0, 640.0}, kTarget[3] = {60.0, -20.0, 80.0};
constexpr double kFieldOfView = 40.0, kNear = 100.0, kFar = 4000.0;
constexpr double kBackground[3] = {0.25, 0.3, 0.4};

using V3 = std::array<double, 3>;
struct P2 {
    double x, y;
};

V3 Sub(V3 a, V3 b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double Dot(V3 a, V3 b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
V3 Cross(V3 a, V3 b) { return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]}; }
V3 Unit(V3 a)
{
    const double l = std::sqrt(Dot(a, a));
    return {a[0] / l, a[1] / l, a[2] / l};
}
V3 Vec(const double a[3]) { return {a[0], a[1], a[2]}; }

/// The look-at camera and perspective of the usage: a world point to pixel
/// coordinates (x right, y down, pixel centres at + 0.5).
struct Camera {
    V3 eye = Vec(kEye), f, s, u;
    double focal;
    Camera()
    {
        f = Unit(Sub(Vec(kTarget), eye));
        s = Unit(Cross(f, {0, 0, 1}));
        u = Cross(s, f);
        focal = 1.0 / std::tan(kFieldOfView * M_PI / 360.0);
    }
    P2 Project(V3 p) const
    {
        const V3 d = Sub(p, eye);
        const double depth = Dot(d, f);
        const double nx = focal / (static_cast<double>(kW) / kH) * Dot(d, s) / depth, ny = focal * Dot(d, u) / depth;
        return {(nx + 1.0) * 0.5 * kW, (1.0 - ny) * 0.5 * kH};
    }
};

/// Convex hull (monotone chain), counter-clockwise in (x, y).
std::vector<P2> Hull(std::vector<P2> p)
{
    std::sort(p.begin(), p.end(), [](P2 a, P2 b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
    auto cross = [](P2 o, P2 a, P2 b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); };
    std::vector<P2> h(2 * p.size());
    size_t k = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        while (k >= 2 && cross(h[k - 2], h[k - 1], p[i]) <= 0) --k;
        h[k++] = p[i];
    }
    for (size_t i = p.size() - 1, t = k + 1; i-- > 0;) {
        while (k >= t && cross(h[k - 2], h[k - 1], p[i]) <= 0) --k;
        h[k++] = p[i];
    }
    h.resize(k - 1);
    return h;
}

/// Signed distance-like measure of q against a counter-clockwise convex polygon: the
/// smallest distance to an edge's line, negative when q lies outside some edge. At
/// least m means q lies inside by m; at most -m means q lies outside by at least m.
double Inside(const std::vector<P2>& hull, P2 q)
{
    double worst = 1e30;
    for (size_t i = 0; i < hull.size(); ++i) {
        const P2 a = hull[i], b = hull[(i + 1) % hull.size()];
        const double len = std::hypot(b.x - a.x, b.y - a.y);
        worst = std::min(worst, ((b.x - a.x) * (q.y - a.y) - (b.y - a.y) * (q.x - a.x)) / len);
    }
    return worst;
}

/// The projected corners of a world polygon.
std::vector<P2> Projected(const Camera& c, const std::vector<V3>& corners)
{
    std::vector<P2> out;
    for (const V3& p : corners) out.push_back(c.Project(p));
    return Hull(out);
}

std::vector<V3> CubeCorners()
{
    std::vector<V3> v;
    for (int k = 0; k < 8; ++k)
        v.push_back({(k & 1) ? kCubeHi[0] : kCubeLo[0], (k & 2) ? kCubeHi[1] : kCubeLo[1],
                     (k & 4) ? kCubeHi[2] : kCubeLo[2]});
    return v;
}

/// Where the light through each cube corner meets the plane z = 0.
std::vector<V3> ShadowCorners()
{
    std::vector<V3> v;
    for (const V3& p : CubeCorners()) {
        const double t = -p[2] / kTravel[2];
        v.push_back({p[0] + t * kTravel[0], p[1] + t * kTravel[1], 0.0});
    }
    return v;
}

/// max(0, n . l) for the unit vector l towards the light.
double Lambert(V3 normal) { return std::max(0.0, -Dot(normal, Unit(Vec(kTravel)))); }

struct Image {
    int w = 0, h = 0;
    std::string mode;
    std::vector<uint8_t> rgb;
    const uint8_t* At(int x, int y) const { return rgb.data() + 3 * (static_cast<size_t>(y) * w + x); }
};

bool PythonHasPil()
{
    return fs::exists(kPython) && RunProgram(kPython, {"-c", "import PIL.Image"}).exitCode == 0;
}

/// The PNG as PIL reads it, its pixels as RGB.
Image ReadPng(const fs::path& png, const fs::path& raw)
{
    const char* script =
        "import sys\n"
        "from PIL import Image\n"
        "im = Image.open(sys.argv[1])\n"
        "open(sys.argv[2], 'wb').write(im.convert('RGB').tobytes())\n"
        "print(im.mode, im.size[0], im.size[1])\n";
    const RunResult r = RunProgram(kPython, {"-c", script, png.string(), raw.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    Image image;
    std::istringstream in(r.out);
    in >> image.mode >> image.w >> image.h;
    std::ifstream f(raw, std::ios::binary);
    image.rgb.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return image;
}

struct ToolDir {
    fs::path dir;
    ToolDir()
    {
        dir = fs::path(::testing::TempDir()) / ("kvrpreview_planecube_" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    ~ToolDir() { fs::remove_all(dir); }
};

RunResult RunTool(const std::vector<std::string>& args)
{
    RunResult r;
    RunBounded([&] { r = RunProgram(kTool, args); }, kLimit);
    return r;
}

/// Renders the scene at kW x kH with the quality into `png` and reads it back.
Image Render(const ToolDir& t, const std::string& quality)
{
    const fs::path png = t.dir / ("pc" + quality + ".png");
    const RunResult r = RunTool({"render", "--scene", "plane-cube", "--size", std::to_string(kW) + "x" +
                                 std::to_string(kH), "--quality", quality, "--out", png.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return ReadPng(png, t.dir / ("pc" + quality + ".raw"));
}

struct Stats {
    size_t n = 0;
    double sum[3] = {};
    double Mean(int c) const { return n ? sum[c] / n : 0.0; }
    double Luma() const { return (Mean(0) + Mean(1) + Mean(2)) / 3.0; }
    void Add(const uint8_t* p)
    {
        ++n;
        for (int c = 0; c < 3; ++c) sum[c] += p[c];
    }
};

TEST(PreviewPlaneCubeTool, UsageStatesTheNumbersTheseTestsUse)
{
    const RunResult help = RunProgram(kTool, {"--help"});
    ASSERT_EQ(help.exitCode, 0);
    for (const char* words :
         {"--scene sphere|plane-cube", "the square x -400..400, y -400..400 at z = 0", "grey (0.8, 0.8, 0.8)",
          "cube x -80..80, y -80..80, z 120..280", "orange (0.9, 0.45, 0.15)", "travelling along (1, 0.5, -1.5)",
          "camera at\n    (-240, -800, 640) looking at (60, -20, 80), up +z, vertical field 40 degrees",
          "aspect W/H, near 100, far 4000", "background (0.25, 0.3, 0.4)"})
        EXPECT_NE(help.out.find(words), std::string::npos) << words;
}

TEST(PreviewPlaneCubeTool, ShadowFallsWhereTheLightThroughTheCubeMeetsThePlane)
{
    if (!PythonHasPil()) GTEST_SKIP() << "python3 with PIL is missing: the image is not checked";
    ToolDir t;
    const Image image = Render(t, "2");
    ASSERT_EQ(image.w, kW);
    ASSERT_EQ(image.h, kH);
    ASSERT_EQ(image.rgb.size(), static_cast<size_t>(3 * kW * kH));

    const Camera camera;
    const double h = kPlaneHalf;
    const std::vector<P2> plane = Projected(camera, {{-h, -h, 0}, {h, -h, 0}, {h, h, 0}, {-h, h, 0}});
    const std::vector<P2> cube = Projected(camera, CubeCorners());
    const std::vector<P2> shadow = Projected(camera, ShadowCorners());
    // The cube's faces the camera sees, each with its normal.
    const double x0 = kCubeLo[0], y0 = kCubeLo[1], z0 = kCubeLo[2], x1 = kCubeHi[0], y1 = kCubeHi[1],
                 z1 = kCubeHi[2];
    struct Face {
        const char* name;
        std::vector<P2> outline;
        V3 normal;
    };
    const std::vector<Face> faces = {
        {"top", Projected(camera, {{x0, y0, z1}, {x1, y0, z1}, {x1, y1, z1}, {x0, y1, z1}}), {0, 0, 1}},
        {"-x", Projected(camera, {{x0, y0, z0}, {x0, y1, z0}, {x0, y1, z1}, {x0, y0, z1}}), {-1, 0, 0}},
        {"-y", Projected(camera, {{x0, y0, z0}, {x1, y0, z0}, {x1, y0, z1}, {x0, y0, z1}}), {0, -1, 0}},
    };

    Stats shadowed, lit, background;
    std::vector<Stats> faceStats(faces.size());
    size_t darkInShadow = 0, brightInLight = 0;
    const double litExpected = 255.0 * kPlaneColour[0] * Lambert({0, 0, 1});
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const P2 q{x + 0.5, y + 0.5};
            const uint8_t* p = image.At(x, y);
            const double onPlane = Inside(plane, q), onCube = Inside(cube, q), inShadow = Inside(shadow, q);
            if (onCube <= -kMargin && onPlane >= kMargin) {
                const double luma = (p[0] + p[1] + p[2]) / 3.0;
                if (inShadow >= kMargin) {
                    shadowed.Add(p);
                    darkInShadow += luma < 0.5 * litExpected;
                } else if (inShadow <= -kMargin) {
                    lit.Add(p);
                    brightInLight += luma > 0.5 * litExpected;
                }
            }
            if (onCube <= -kMargin && onPlane <= -kMargin) background.Add(p);
            for (size_t f = 0; f < faces.size(); ++f)
                if (Inside(faces[f].outline, q) >= kMargin) faceStats[f].Add(p);
        }

    // The fixture really shows each part at this size.
    ASSERT_GE(shadowed.n, 150u) << "the shadow's inside";
    ASSERT_GE(lit.n, 2000u) << "lit plane";
    ASSERT_GE(background.n, 200u) << "background";
    EXPECT_LT(shadowed.Luma(), 0.6 * lit.Luma()) << shadowed.Luma() << " against " << lit.Luma();
    EXPECT_GE(darkInShadow, shadowed.n * 99 / 100) << "of " << shadowed.n << " pixels inside the shadow";
    EXPECT_GE(brightInLight, lit.n * 995 / 1000) << "of " << lit.n << " lit plane pixels";
    // Lit plane: its grey times the light's cosine; no ambient light.
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(lit.Mean(c), 255.0 * kPlaneColour[c] * Lambert({0, 0, 1}), 4.0) << "lit plane channel " << c;
        EXPECT_NEAR(background.Mean(c), 255.0 * kBackground[c], 1.0) << "background channel " << c;
        EXPECT_LT(shadowed.Mean(c), 0.1 * lit.Mean(c)) << "the shadow gets no light";
    }
    // The cube: each face the camera sees in its orange times its own cosine.
    for (size_t f = 0; f < faces.size(); ++f) {
        ASSERT_GE(faceStats[f].n, 20u) << faces[f].name;
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(faceStats[f].Mean(c), 255.0 * kCubeColour[c] * Lambert(faces[f].normal), 5.0)
                << "cube face " << faces[f].name << " channel " << c;
    }
}

TEST(PreviewPlaneCubeTool, QualityDoesNotChangeTheMeshes)
{
    if (!PythonHasPil()) GTEST_SKIP() << "python3 with PIL is missing: the images are not compared";
    ToolDir t;
    const Image best = Render(t, "0"), fastest = Render(t, "4");
    ASSERT_EQ(best.rgb.size(), static_cast<size_t>(3 * kW * kH));
    EXPECT_EQ(best.rgb, fastest.rgb);
}

TEST(PreviewPlaneCubeTool, BadCommandLinesAreExit2WithTheUsage)
{
    ToolDir t;
    const std::string out = (t.dir / "a.png").string();
    const std::vector<std::vector<std::string>> cases = {
        {"render", "--scene", "plane-cube", "--in", (t.dir / "f.kvc").string(), "--size", "8x8", "--out", out},
        {"render", "--in", (t.dir / "f.kvc").string(), "--scene", "plane-cube", "--size", "8x8", "--out", out},
        {"render", "--scene", "plane-cube", "--out", out},
        {"render", "--scene", "plane-cube", "--size", "8x8", "--out", (t.dir / "a.tif").string()},
        {"render", "--scene", "plane_cube", "--size", "8x8", "--out", out},
        {"render", "--scene", "plane-cube", "--size", "8x8", "--out", out, "--quality", "9"},
    };
    for (const auto& args : cases) {
        const RunResult r = RunProgram(kTool, args);
        std::string line;
        for (const auto& a : args) line += a + " ";
        EXPECT_EQ(r.exitCode, 2) << line;
        EXPECT_NE(r.err.find("Usage: kvrpreview"), std::string::npos) << line;
        EXPECT_FALSE(fs::exists(out)) << line;
    }
}

}  // namespace KVR_UNITY_ID
