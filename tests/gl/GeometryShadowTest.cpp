// Shadows of a cube on a plane, from a directional and then a point light, against the
// analytic projection of the cube.
#include <GL/glew.h>

#include <array>
#include <cmath>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "GLTestSupport.h"
#include "GeometryFixtures.h"
#include "gl/GLContext.h"
#include "gl/ZQGLGeometry.h"

namespace KVR_UNITY_ID {

constexpr int kPixels = 500;     // the camera sees the 1000 x 1000 plane, 2 units a pixel
constexpr float kHalf = 500.0f;  // the plane's half side
// The cube spans [-100, 100] in x and y and rises from z 0 to 200.
constexpr float kCube = 100.0f;  // the cube's half side; it stands on the plane
constexpr float kIntensity = 0.8f;

// Double precision for the projected shadow corners and the pixel centres tested against their
// hull.
struct Point2 {
    double x, y;
};

// Convex hull (monotone chain), counter-clockwise.
std::vector<Point2> Hull(std::vector<Point2> p)
{
    // Monotone chain needs the points ordered by x, then by y.
    std::sort(p.begin(), p.end(), [](Point2 a, Point2 b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
    auto cross = [](Point2 o, Point2 a, Point2 b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); };
    // Room for both chains, whose combined length stays below twice the input count.
    std::vector<Point2> h(2 * p.size());
    size_t k = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        // A turn that is clockwise or collinear pops the last point, so collinear points are left
        // out of the hull.
        while (k >= 2 && cross(h[k - 2], h[k - 1], p[i]) <= 0)
            --k;
        h[k++] = p[i];
    }
    // The upper chain walks back from the second-to-last point. The limit t stops it popping
    // points of the finished lower chain.
    for (size_t i = p.size() - 1, t = k + 1; i-- > 0;) {
        while (k >= t && cross(h[k - 2], h[k - 1], p[i]) <= 0)
            --k;
        h[k++] = p[i];
    }
    // The last point pushed repeats the first, so it is dropped.
    h.resize(k - 1);
    return h;
}

// For a counter-clockwise hull, q is inside when it lies left of or on every edge, so boundary
// points count as inside.
bool Inside(const std::vector<Point2>& hull, Point2 q)
{
    for (size_t i = 0; i < hull.size(); ++i) {
        const Point2 a = hull[i], b = hull[(i + 1) % hull.size()];
        if ((b.x - a.x) * (q.y - a.y) - (b.y - a.y) * (q.x - a.x) < 0)
            return false;
    }
    return true;
}

// Type 2 is the directional light and any other type here is treated as a point light, both in the
// analytic projection and in the suite's naming.
struct ShadowCase {
    const char* name;
    int type;
    SDPoint3 position;
    SDPoint3 direction;  ///< for the directional light: where its light travels
};

void PrintTo(const ShadowCase& c, std::ostream* os)
{
    *os << c.name;
}

class GeometryShadowTest : public ::testing::TestWithParam<ShadowCase> {
protected:
    // Each parameter runs in a fixture of its own, so it gets a fresh 500 x 500 context.
    void SetUp() override
    {
        ASSERT_EQ(context.Create(kPixels, kPixels), 0);
        ASSERT_EQ(context.Resize(kPixels, kPixels), 0);
        glViewport(0, 0, kPixels, kPixels);
    }
    PW_GLCONTEXT context;
};

// The mask of plane pixels darker than half the unshadowed Lambert overlaps the cube's
// analytic shadow with an IoU of at least 0.95; the cube's own footprint is left out.
TEST_P(GeometryShadowTest, ShadowMatchesAnalyticProjection)
{
    const ShadowCase& c = GetParam();
    ZQGLError chain;
    ZQGLGeometry geometry(&chain);
    ASSERT_FALSE(chain.set) << chain.message;
    TestMesh plane = PlaneMesh(kHalf);
    TestMesh cube = BoxMesh({-kCube, -kCube, 0}, {kCube, kCube, 2 * kCube});
    std::vector<ZQGLMeshView> meshes{plane.View(), cube.View()};

    const auto matrix = LightMatrix(c.position, c.direction);
    GLuint cubeMaps = 0, maps2D = 0;
    // The shadow pass for the single light must run first. It fills cubeMaps and maps2D, which the
    // shading pass reads through the light block.
    geometry.RenderFromLights(meshes, 1, &c.type, matrix.data(), &cubeMaps, &maps2D, &chain);
    ASSERT_FALSE(chain.set) << chain.message;

    ZQGLLightBlock block = ZQGLDefaultLightBlock;
    block.nlights = 1;
    block.lights[0] = ShadowLight(c.type, c.position, c.direction, kIntensity);
    block.texCubeMaps = cubeMaps;
    block.tex2DMaps = maps2D;
    const auto P = TopOrtho(kHalf, 1000.0f);
    ZQGLSetPolyParams(&geometry, false, 1.0f, P.data(), nullptr, nullptr, &block, 0, 0);
    glClearColor(0, 0, 0, 1);
    glClearDepth(1.0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    // The depth test lets the cube hide the plane beneath it.
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    glDisable(GL_BLEND);
    for (const ZQGLMeshView& m : meshes)
        geometry.RenderPoly(&m, &chain);
    ASSERT_FALSE(chain.set) << chain.message;
    const std::vector<unsigned char> image = ReadPixels(kPixels, kPixels);

    std::vector<Point2> corners;
    for (int k = 0; k < 8; ++k) {
        // Bit 0 picks the corner's x, bit 1 its y and bit 2 its height (0 or 200).
        const double x = (k & 1) ? kCube : -kCube, y = (k & 2) ? kCube : -kCube, z = (k & 4) ? 2 * kCube : 0;
        if (c.type == 2) {
            const SDPoint3 d = Normalised(c.direction);
            // A corner slides along the light's direction down to z 0. For direction (-0.6, -0.3,
            // -1), the corner (100, 100, 200) lands at (100 - 120, 100 - 60) = (-20, 40).
            corners.push_back({x - z * d.x / d.z, y - z * d.y / d.z});
        } else {
            // The ray from the light through a corner meets z 0 at scale pz / (pz - z). With the
            // light at 400 and a top corner, s = 2, so (100, 100, 200) lands at (80, 280).
            const double s = c.position.z / (c.position.z - z);
            corners.push_back({c.position.x + (x - c.position.x) * s, c.position.y + (y - c.position.y) * s});
        }
    }
    // The bottom corners project onto themselves, so the hull also covers the cube's footprint,
    // which the pixel loop skips.
    const std::vector<Point2> hull = Hull(corners);

    size_t both = 0, either = 0, shadowed = 0;
    for (int py = 0; py < kPixels; ++py)
        for (int px = 0; px < kPixels; ++px) {
            // Pixel centre to world coordinates: (px + 0.5) * 2 - 500.
            const double x = (px + 0.5) * 2 * kHalf / kPixels - kHalf;
            const double y = (py + 0.5) * 2 * kHalf / kPixels - kHalf;
            // A margin of 2 world units, one pixel, keeps edge pixels of the cube's top out of the
            // mask.
            if (std::fabs(x) <= kCube + 2 && std::fabs(y) <= kCube + 2)
                continue;  // the cube's top, not the plane
            SDPoint3 toLight = c.type == 2 ? -Normalised(c.direction)
                                           : Normalised(c.position - SDPoint3{float(x), float(y), 0});
            // This is the unshadowed brightness expected on the plane. A pixel counts as dark
            // below half of it.
            const double lambert = kIntensity * std::max(0.0f, toLight.z);
            // Only the red byte of each RGBA pixel is compared.
            const double measured = image[(static_cast<size_t>(py) * kPixels + px) * 4] / 255.0;
            const bool dark = measured < 0.5 * lambert;
            const bool analytic = Inside(hull, {x, y});
            both += dark && analytic;
            either += dark || analytic;
            shadowed += analytic;
        }
    // More than 5000 pixels, at 4 square units each, is over 20000 square units of shadow outside
    // the footprint.
    ASSERT_GT(shadowed, 5000u);  // the fixture really casts a sizeable shadow
    // Intersection over union: pixels both dark and in the hull, over pixels that are either.
    const double iou = static_cast<double>(both) / static_cast<double>(either);
    EXPECT_GE(iou, 0.95) << c.name << ": " << both << " of " << either;
    // The shadow pass created these textures, so the test deletes them.
    glDeleteTextures(1, &cubeMaps);
    glDeleteTextures(1, &maps2D);
}

// One directional and one point case. The test names depend only on the type, so they stay
// distinct.
INSTANTIATE_TEST_SUITE_P(CubeOnPlane, GeometryShadowTest,
                         ::testing::Values(ShadowCase{"directional", 2, {0, 0, 0}, {-0.6f, -0.3f, -1.0f}},
                                           ShadowCase{"point 400 above", 0, {120, -80, 400}, {0, 0, -1}}),
                         [](const ::testing::TestParamInfo<ShadowCase>& info) {
                             return std::string(info.param.type == 2 ? "Directional" : "Point");
                         });

}  // namespace KVR_UNITY_ID
