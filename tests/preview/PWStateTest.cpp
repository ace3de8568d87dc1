// The render state: transforms, sampling, light comparison, change collection, copies
// and the texture resolution.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "preview/PWRenderState.h"
#include "preview/PWTexelCode.h"
#include "preview/PWTypes.h"
#include "PWFixture.h"

namespace KVR_UNITY_ID {

using pwtest::FakeSource;

// Three rows with small off-diagonal terms plus the translation t, so the products checked below
// differ from any simple composition.
SDMatrix3 Affine(float a, float b, float c, SDPoint3 t)
{
    SDMatrix3 m(SDPoint3(a, 0.1f, 0.0f), SDPoint3(0.0f, b, 0.2f), SDPoint3(0.3f, 0.0f, c), t);
    return m;
}

// The tolerance is 1e-4 here, looser than in the lights test.
bool Near(const SDPoint3& a, const SDPoint3& b, float eps = 1e-4f) { return (a - b).Length() <= eps; }

// For each code from 0 to kPWErrorCount − 1, both tables give text and the wide one is the narrow
// one widened char by char; -1 and 20 give null.
TEST(PWErrorTables, EveryCodeHasTheSameTextInBothTables)
{
    for (int32_t code = 0; code < kPWErrorCount; ++code) {
        const char* narrow = PWErrorMessage(code);
        const wchar_t* wide = PWErrorMessageW(code);
        ASSERT_NE(narrow, nullptr);
        ASSERT_NE(wide, nullptr);
        const std::wstring widened(narrow, narrow + std::strlen(narrow));
        EXPECT_EQ(widened, std::wstring(wide)) << code;
    }
    EXPECT_STREQ(PWErrorMessage(PWERR_THRCOM), "THRCOM not initialized");
    EXPECT_STREQ(PWErrorMessage(PWERR_SCENE_DATA), "Cannot update scene data");
    EXPECT_EQ(PWErrorMessage(-1), nullptr);
    EXPECT_EQ(PWErrorMessage(20), nullptr);
    EXPECT_EQ(PWErrorMessageW(20), nullptr);
}

// Constructing a state hands it to its source, which then reports this state; the accessor type
// comes from the argument.
TEST(PWState, InitialValuesAndAdoption)
{
    auto* source = new FakeSource;
    PW_RENDER_STATE state(KVRPW_STATE::AccessorType(7), source);
    EXPECT_EQ(source->State(), &state);
    EXPECT_EQ(state.accessorType, 7);
    EXPECT_EQ(state.quality, 2);
    EXPECT_EQ(state.samples, 64);
    EXPECT_EQ(state.surfaceWidth, -1);
    EXPECT_EQ(state.gamma, 1.0f);
    for (const SDMatrix3& t : state.transforms) EXPECT_TRUE(t.Equals(SDMatrix3::Zero, 0.0f));
    EXPECT_EQ(state.sceneData.registeredMeshKey, -1);
    EXPECT_EQ(state.sceneData.resolutionChanged, 1);
    EXPECT_EQ(state.probed, 0);
}

// Points are row vectors, so p · A · B applies A first; each derived transform must match the
// chain it names, and each inverse must undo it.
TEST(PWState, DerivedTransformsAreTheProductsAndInversesOfTheHostFour)
{
    PW_RENDER_STATE s(KVRPW_STATE::AccessorDefault, nullptr);
    s.transforms[PW_T0] = Affine(2.0f, 1.5f, 0.5f, SDPoint3(1, 2, 3));
    s.transforms[PW_T1] = Affine(1.0f, -1.0f, 2.0f, SDPoint3(-4, 0, 1));
    s.transforms[PW_T2] = Affine(0.7f, 1.2f, 1.0f, SDPoint3(0, 5, 0));
    s.transforms[PW_T3] = Affine(1.1f, 0.9f, 1.3f, SDPoint3(2, -1, 7));
    // The products are filled before the inverses, the order every test in this document uses.
    s.PopulateComplexMatrices();
    s.PopulateInverseMatrices();
    const SDPoint3 p(0.25f, -3.0f, 8.0f);
    const SDMatrix3* t = s.transforms;
    const SDPoint3 through01 = p * t[PW_T0] * t[PW_T1];
    const SDPoint3 through301 = p * t[PW_T3] * t[PW_T0] * t[PW_T1];
    EXPECT_TRUE(Near(p * t[PW_T0T1], through01));
    EXPECT_TRUE(Near(p * t[PW_T0T1T2], through01 * t[PW_T2]));
    EXPECT_TRUE(Near(p * t[PW_T1T2], p * t[PW_T1] * t[PW_T2]));
    EXPECT_TRUE(Near(p * t[PW_T3T0T1], through301));
    EXPECT_TRUE(Near(p * t[PW_T3T0T1T2], through301 * t[PW_T2]));
    EXPECT_TRUE(Near(through01 * t[PW_T0T1_INV], p));
    EXPECT_TRUE(Near(through301 * t[PW_T3T0T1_INV], p));
    EXPECT_TRUE(Near(through301 * t[PW_T2] * t[PW_T3T0T1T2_INV], p));
    EXPECT_TRUE(Near(p * t[PW_T3] * t[PW_T3_INV], p));
    EXPECT_TRUE(Near(p * t[PW_T2] * t[PW_T2_INV], p));
    // The derived views: the 4 x 4 of T3·T0·T1 and of its inverse.
    EXPECT_TRUE(Near(s.views[2] * p, through301));
    EXPECT_TRUE(Near(s.views[3] * through301, p));
    EXPECT_EQ(s.views[2](0, 3), 0.0f);
    EXPECT_EQ(s.views[2](3, 3), 1.0f);
    // The default light position lands at (200, 200, 200) after T3·T0·T1, within 1e-2.
    EXPECT_TRUE(Near(s.GetDefaultLightPosition() * t[PW_T3T0T1], SDPoint3(200, 200, 200), 1e-2f));
}

// The samples are the floor of the grid's diagonal length, capped by quality (500 at 0, 400 at 1,
// 300 at 2, 100 at 4), with quality clamped to 0..4. The result is at least 1, and a NaN or
// overflowing diagonal gives the cap. For example, 40 · √3 = 69.28 gives 69.
TEST(PWState, SampleCountTable)
{
    struct Case {
        int32_t quality;
        SDPoint3 grid;
        int32_t samples;
    } cases[] = {
        {4, {40, 40, 40}, 69},      // floor(69.28)
        {0, {400, 400, 400}, 500},
        {2, {1000, 0, 0}, 300},
        {-1, {1000, 0, 0}, 500},    // read as 0
        {9, {1000, 0, 0}, 100},     // read as 4
        {2, {0, 0, 0}, 1},          // never 0 samples
        {3, {0.5f, 0, 0}, 1},
        {1, {std::nanf(""), 0, 0}, 400},
        {1, {FLT_MAX, FLT_MAX, 0}, 400},
    };
    for (const Case& c : cases) {
        KVRPW_STATE s(KVRPW_STATE::AccessorDefault, nullptr);
        s.quality = c.quality;
        s.ChooseSampleCount(c.grid);
        EXPECT_EQ(s.samples, c.samples) << "quality " << c.quality << " grid " << c.grid.x;
    }
}

// normalizedStep splits the unit cube's diagonal √3 into the chosen samples; a zero grid gives 1
// sample, so the step is √3 and still finite.
TEST(PWState, SamplingStepIsFiniteAndFollowsTheStepTransform)
{
    for (const SDPoint3 grid : {SDPoint3(0, 0, 0), SDPoint3(40, 40, 40)}) {
        KVRPW_STATE s(KVRPW_STATE::AccessorDefault, nullptr);
        for (int i = 0; i < 4; ++i) s.transforms[i] = SDMatrix3::Identity;
        s.transforms[PW_T3].Scale(SDPoint3(2.0f, 2.0f, 2.0f), false);
        s.PopulateComplexMatrices();
        s.PopulateInverseMatrices();
        s.setSamplingStep(grid, 1.0f);
        EXPECT_TRUE(std::isfinite(s.normalizedStep));
        EXPECT_FLOAT_EQ(s.normalizedStep, std::sqrt(3.0f) / static_cast<float>(s.samples));
        // The step direction is unit length in normalised space, doubled by T3.
        EXPECT_NEAR(s.stepLength, 2.0f * s.normalizedStep, 1e-6f);
    }
}

TEST(PWState, NormToGridSwapsYAndZ)
{
    // For dimensions (10, 20, 30), (1, 1, 1) maps to (9, 29, 19): x to 10 − 1, y to the z size
    // less 1, and z to the y size less 1. The translation row is zero.
    const SDMatrix3 m = KVRPW_STATE::GetNorm2GridTM(SDPoint3(10, 20, 30));
    EXPECT_TRUE(Near(SDPoint3(1, 1, 1) * m, SDPoint3(9, 29, 19)));
    EXPECT_TRUE(Near(m.GetRow(3), SDPoint3(0, 0, 0)));
}

TEST(PWState, GridToWorldMapsCellsWithTheSwappedOffset)
{
    const SDMatrix3 m = KVRPW_STATE::GetGrid2KVRTM(0.5f, SDPoint3(3, 5, 7));
    // c · voxel + (0.5 - p.x, 0.5 - p.z, 0.5 - p.y)
    EXPECT_TRUE(Near(SDPoint3(2, 4, 6) * m, SDPoint3(1.0f + 0.5f - 3.0f, 2.0f + 0.5f - 7.0f, 3.0f + 0.5f - 5.0f)));
}

TEST(PWState, BoundingBoxOfMirroredCornersIsTheWholeBox)
{
    SDMatrix3 mirror = SDMatrix3::Identity;
    mirror.Scale(SDPoint3(-1.0f, 1.0f, -2.0f), false);
    mirror.Translate(SDPoint3(10, 0, 0));
    // The box from the origin to (4, 5, 6) is mirrored, so the min and max are taken over all
    // corners: x = 10 − x spans 6..10, and z = −2z spans −12..0.
    const SDBox box = KVRPW_STATE::GetBBox3(SDPoint3(4, 5, 6), mirror);
    EXPECT_TRUE(Near(box.min, SDPoint3(6, 0, -12)));
    EXPECT_TRUE(Near(box.max, SDPoint3(10, 5, 0)));
}

// CompareIMLights returns the 1-based index of the first test that differs, in the order flags, IM
// vector, type, position, direction, colour, intensity, param1, param2, param3, switch1, param4,
// param10 and param11, and 0 when none differs. A difference equal to the tolerance counts for the
// IM vector, colour and the scalar fields, but position and direction count only beyond it. param5
// and switch2 are never compared, and the result does not depend on argument order.
TEST(PWLights, CompareReportsTheFirstDifferingTest)
{
    const float tol = 0.5f;
    const PW_Light base = GPUPWDataSource::GetDeafultIMLight(0, SDPoint3(1, 2, 3), SDMatrix3::Identity);
    struct Case {
        const char* what;
        void (*change)(PW_Light&);
        int expected;
    } cases[] = {
        {"same", [](PW_Light&) {}, 0},
        {"flags, everything else too", [](PW_Light& l) { l.flags ^= 4; l.type = 2; l.color.x = 9; }, 1},
        {"IM vector at the tolerance", [](PW_Light& l) { l.imVector.x += 0.5f; }, 2},
        {"type", [](PW_Light& l) { l.type = 2; }, 3},
        {"position beyond", [](PW_Light& l) { l.position.y += 0.75f; }, 4},
        {"position at the tolerance", [](PW_Light& l) { l.position.y += 0.5f; }, 0},
        {"direction beyond", [](PW_Light& l) { l.direction.z += 0.75f; }, 5},
        {"direction at the tolerance", [](PW_Light& l) { l.direction.z += 0.5f; }, 0},
        {"colour at the tolerance", [](PW_Light& l) { l.color.z -= 0.5f; }, 6},
        {"intensity", [](PW_Light& l) { l.intensity += 0.5f; }, 7},
        {"parameter 1", [](PW_Light& l) { l.param1 -= 0.5f; }, 8},
        {"parameter 2", [](PW_Light& l) { l.param2 += 1.0f; }, 9},
        {"parameter 3", [](PW_Light& l) { l.param3 += 0.5f; }, 10},
        {"switch 1", [](PW_Light& l) { l.switch1 = 0; }, 11},
        {"parameter 4", [](PW_Light& l) { l.param4 = 1; }, 12},
        {"parameter 10", [](PW_Light& l) { l.param10 = 2; }, 13},
        {"parameter 11", [](PW_Light& l) { l.param11 = 0.5f; }, 14},
        {"colour below the tolerance", [](PW_Light& l) { l.color.z -= 0.25f; }, 0},
        {"parameter 5 is not compared", [](PW_Light& l) { l.param5 = 7.0f; l.switch2 = 1; }, 0},
        {"colour before intensity", [](PW_Light& l) { l.intensity = 5; l.color.x = 5; }, 6},
    };
    KVRPW_STATE s(KVRPW_STATE::AccessorDefault, nullptr);
    for (const Case& c : cases) {
        PW_Light other = base;
        c.change(other);
        EXPECT_EQ(s.CompareIMLights(base, other, tol), c.expected) << c.what;
        EXPECT_EQ(s.CompareIMLights(other, base, tol), c.expected) << c.what << " (swapped)";
    }
    // The preview's own tolerance: an exactly equal colour difference of it counts.
    PW_Light a = base, b = base;
    a.color = SDPoint3(0, 0, 0);
    b.color = SDPoint3(kPWTolerance, 0, 0);
    // A colour difference exactly equal to kPWTolerance gives 6.
    EXPECT_EQ(s.CompareIMLights(a, b, kPWTolerance), 6);
    a.position = SDPoint3(0, 0, 0);
    b = a;
    b.position = SDPoint3(0, 0, kPWTolerance);
    // A position difference exactly equal to kPWTolerance does not count.
    EXPECT_EQ(s.CompareIMLights(a, b, kPWTolerance), 0);
}

TEST(PWLights, DefaultLightAtTheOriginAndItsFrames)
{
    const PW_Light origin = GPUPWDataSource::GetDeafultIMLight(0, SDPoint3(0, 0, 0), SDMatrix3::Identity);
    // At the origin, where −pos/|pos| has no length, the direction is (1, 0, 0).
    EXPECT_EQ(origin.direction, SDPoint3(1, 0, 0));
    EXPECT_EQ(origin.flags, 3);
    EXPECT_EQ(origin.color, SDPoint3(1, 1, 1));
    EXPECT_EQ(origin.imVector, SDPoint3(1, 1, 1));
    EXPECT_EQ(origin.intensity, 1.0f);
    EXPECT_EQ(origin.param1, 100.0f);
    EXPECT_EQ(origin.param2, 96.0f);
    EXPECT_EQ(origin.switch1, 1);
    EXPECT_EQ(origin.param5, 1.0f);
    EXPECT_EQ(origin.type, 0);
    // The default light ORs 3 into the flags it is given: 0x10 becomes 0x13.
    EXPECT_EQ(GPUPWDataSource::GetDeafultIMLight(0x10, SDPoint3(), SDMatrix3::Identity).flags, 0x13);

    // Frames: grid · T takes the light's position to the origin; A and the shadow
    // view are the inverses of B and C.
    const SDMatrix3 grid = Affine(2.0f, 1.0f, 3.0f, SDPoint3(5, -1, 2));
    const SDPoint3 pos(1.2f, 1.2f, 1.2f);
    const PW_Light l = GPUPWDataSource::GetDeafultIMLight(0, pos, grid);
    // frameB takes the light's position to the origin and frameC does the same for the
    // grid-transformed position; frameA and shadowView undo them.
    EXPECT_TRUE(Near(pos * l.frameB, SDPoint3(0, 0, 0)));
    EXPECT_TRUE(Near((pos * grid) * l.frameC, SDPoint3(0, 0, 0)));
    const SDPoint3 q(3, -7, 0.5f);
    EXPECT_TRUE(Near(q * l.frameB * l.frameA, q));
    EXPECT_TRUE(Near(q * l.frameC * l.shadowView, q));
    EXPECT_TRUE(Near(l.direction, -pos / pos.Length()));
}

// One update scenario: the flags pending before the update, what the fake update returns and
// writes to extra, the state's illumination and meshes-shown switches, whether the update bumps
// sceneKey, how far it moves one entry of T3T0T1_INV, and the flags expected after.
struct ChangeCase {
    const char* what;
    uint32_t pending;
    int32_t result;
    bool extra;
    bool illumination;
    bool meshesShown;
    bool keyChange;
    float transformDelta;
    uint32_t expected;
};

// The cases show the bits CollectChanges sets. Results 1 to 99 give 2|4|16, while 100 and failures
// give 2|16, plus 4 when 2 was already pending. An extra redraw gives 16. A key or transform
// change beyond the tolerance gives 1|16. Illumination, or shown meshes with a view change, adds
// 8. Pending bits are kept.
TEST(PWChanges, UpdateResultsAndViewChangesSetTheirBits)
{
    const ChangeCase cases[] = {
        {"nothing", 0, 0, false, false, false, false, 0.0f, 0},
        {"volume data 1", 0, 1, false, false, false, false, 0.0f, 2 | 4 | 16},
        {"volume data 99", 0, 99, false, false, false, false, 0.0f, 2 | 4 | 16},
        {"other change 100", 0, 100, false, false, false, false, 0.0f, 2 | 16},
        {"100 with shading pending", 2, 100, false, false, false, false, 0.0f, 2 | 4 | 16},
        {"failure", 0, -1, false, false, false, false, 0.0f, 2 | 16},
        {"extra redraw only", 0, 0, true, false, false, false, 0.0f, 16},
        {"a pending redraw stays", 16, 0, false, false, false, false, 0.0f, 16},
        {"scene key", 0, 0, false, false, false, true, 0.0f, 1 | 16},
        {"transform within the tolerance", 0, 0, false, false, false, false, 4e-7f, 0},
        {"transform beyond the tolerance", 0, 0, false, false, false, false, 1e-3f, 1 | 16},
        {"meshes shown and the view changed", 0, 0, false, false, true, true, 0.0f, 1 | 8 | 16},
        {"meshes shown, nothing changed", 0, 0, false, false, true, false, 0.0f, 0},
        {"illumination and a change", 0, 5, false, true, false, false, 0.0f, 2 | 4 | 8 | 16},
        {"illumination, no change", 0, 0, false, true, false, false, 0.0f, 0},
    };
    for (const ChangeCase& c : cases) {
        auto* source = new FakeSource;
        PW_RENDER_STATE s(KVRPW_STATE::AccessorDefault, source);
        s.illumination = c.illumination;
        s.meshesShown = c.meshesShown;
        // T3T0T1_INV starts at the identity so the update's delta on m[3][1] is measured against a
        // known value.
        s.transforms[PW_T3T0T1_INV] = SDMatrix3::Identity;
        source->update = [&c](KVRPW_STATE& st, uint32_t pending, bool* extra) {
            EXPECT_FALSE(*extra);
            EXPECT_EQ(pending, c.pending);
            if (c.keyChange) st.sceneKey += 1;
            st.transforms[PW_T3T0T1_INV].m[3][1] += c.transformDelta;
            *extra = c.extra;
            return c.result;
        };
        uint32_t flags = c.pending;
        // CollectChanges passes the pending flags and an extra of false to the update, and returns
        // its result unchanged.
        EXPECT_EQ(s.CollectChanges(0.0f, kPWTolerance, &flags), c.result) << c.what;
        EXPECT_EQ(flags, c.expected) << c.what;
    }
}

// Begin and End are each called once even when the update fails; only a negative result becomes
// PWERR_SCENE_DATA, so 150 is no error.
TEST(PWChanges, SourceUpdateStoresTheSizesAndMapsFailureTo19)
{
    for (const int32_t result : {0, 150, -3}) {
        auto* source = new FakeSource;
        PW_RENDER_STATE s(KVRPW_STATE::AccessorDefault, source);
        source->update = [result](KVRPW_STATE&, uint32_t, bool*) { return result; };
        uint32_t flags = 0;
        const int32_t err = s.UpdateFromSource(1.0f, nullptr, 64, 48, 32, 24, &flags);
        EXPECT_EQ(err, result < 0 ? PWERR_SCENE_DATA : PWERR_NO_ERROR);
        EXPECT_EQ(source->begins, 1);
        EXPECT_EQ(source->ends, 1);  // whatever Update returned
        EXPECT_EQ(s.surfaceWidth, 64);
        EXPECT_EQ(s.surfaceHeight, 48);
        EXPECT_EQ(s.imageWidth, 32);
        EXPECT_EQ(s.imageHeight, 24);
    }
}

// Each row gives the grid, quality and largest 3D texture size with the resolution expected. No
// axis is below 8, and an axis within the limits keeps its size (100 stays 100), while a larger
// one is cut (300 to 64 under a limit of 100). Quality is clamped to 0..4.
TEST(PWSceneData, ResolutionTable)
{
    struct Case {
        uint64_t grid[3];
        int32_t quality;
        int32_t largest3D;
        uint32_t expected[3];
    } cases[] = {
        {{300, 40, 6}, 2, 2048, {128, 40, 8}},
        {{300, 300, 300}, 0, 100, {64, 64, 64}},   // power of two below 100
        {{300, 300, 300}, 0, 20, {16, 16, 16}},
        {{300, 300, 300}, 0, 1, {16, 16, 16}},     // never below 16
        {{300, 300, 300}, 0, 1024, {256, 256, 256}},
        {{100, 100, 100}, 0, 1024, {100, 100, 100}},  // not a power of two
        {{300, 150, 2}, 1, 1024, {140, 140, 8}},
        {{300, 300, 300}, -1, 1024, {256, 256, 256}},  // quality read as 0
        {{300, 300, 300}, 9, 1024, {32, 32, 32}},      // quality read as 4
        {{0, 0, 0}, 2, 1024, {8, 8, 8}},
        {{uint64_t{1} << 40, 5, 64}, 3, 1024, {64, 8, 64}},
    };
    for (const auto& c : cases) {
        KVRPW_STATE s(KVRPW_STATE::AccessorDefault, nullptr);
        std::memcpy(s.gridDimensions, c.grid, sizeof(c.grid));
        s.quality = c.quality;
        uint32_t r[3] = {0, 0, 0};
        SDPoint3 scale;
        EXPECT_TRUE(PW_SCENEDATA::ChooseResolution(s, c.largest3D, r, &scale));
        EXPECT_EQ(r[0], c.expected[0]) << c.grid[0] << " q" << c.quality << " limit " << c.largest3D;
        EXPECT_EQ(r[1], c.expected[1]);
        EXPECT_EQ(r[2], c.expected[2]);
        // The scale is grid size over resolution per axis, e.g. 300 / 128 = 2.34375.
        for (int a = 0; a < 3; ++a) EXPECT_FLOAT_EQ(scale[a], static_cast<float>(c.grid[a]) / static_cast<float>(r[a]));
        // A second choice with the same inputs reports no change.
        EXPECT_FALSE(PW_SCENEDATA::ChooseResolution(s, c.largest3D, r, &scale)) << "unchanged the second time";
    }
}

TEST(PWTexelCode, WeightsAndColoursBeforeTheContractCode)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float weight;
        uint16_t code;
    } weights[] = {{nan, 0}, {-1.0f, 0}, {-inf, 0}, {inf, 65535}, {7.0f, 65535}, {0.25f, 16383}, {0.0f, 0}};
    // NaN and negatives give 0, while infinity and weights above 1 give 65535; 0.25 · 65535 =
    // 16383.75 truncates to 16383.
    for (const Case& c : weights) EXPECT_EQ(ZQGLEncodeVolumeWeight(PWTexelWeight(c.weight)), c.code) << c.weight;
    // SampleAtGrid's colour is already in the 0..65535 scale; -1 means no colour.
    EXPECT_EQ(PWTexelColour(-1.0f), 0);
    EXPECT_EQ(PWTexelColour(nan), 0);
    // The colour truncates, so 1234.9 gives 1234, and it clamps at 65535.
    EXPECT_EQ(PWTexelColour(1234.9f), 1234);
    EXPECT_EQ(PWTexelColour(70000.0f), 65535);
}

TEST(PWStateCopy, ArraysAreDeepCopiedAndTheChainShared)
{
    // The registry counts chain references and destructions; it is installed before any chain is
    // made and uninstalled at the end.
    pwtest::CountingRegistry::Install();
    auto& registry = pwtest::CountingRegistry::Get();
    const int destroyedBefore = registry.destroyed;
    int64_t key = -1;
    {
        auto* source = new FakeSource;
        auto* a = new PW_RENDER_STATE(KVRPW_STATE::AccessorType(3), source);
        a->sceneItems = {nullptr, nullptr};
        a->records = pwtest::NewRecords(2);
        a->records[1].lightCount = 3;
        a->records[1].hostReserved3[43] = 0x5a;  // host fields travel too
        a->recordTransforms = static_cast<SDMatrix3*>(std::malloc(2 * sizeof(SDMatrix3)));
        a->recordTransforms[0] = SDMatrix3::Identity;
        a->recordTransforms[1] = SDMatrix3::Identity;
        a->hostData[47] = 9;
        a->quality = 1;
        ASSERT_TRUE(a->illumMap.Resize(2, 3, 4));
        reinterpret_cast<float*>(a->illumMap.data)[5] = 0.75f;
        source->meshesChanged = true;
        source->makeChain = [] { return pwtest::CountingRegistry::MakeChain(12); };
        // The source reports changed meshes, so a 12-vertex chain is registered under a key of at
        // least 1.
        a->sceneData.UpdateMeshes(*a, false);
        key = a->sceneData.registeredMeshKey;
        ASSERT_GE(key, 1);
        EXPECT_EQ(registry.Count(key), 1);

        auto* b = new PW_RENDER_STATE(KVRPW_STATE::AccessorDefault, new FakeSource);
        b->sceneItems = {nullptr};
        b->records = pwtest::NewRecords(1);  // replaced (freed) by the copy
        // The copy deep-copies the records, record transforms, host data and illumination map, and
        // shares the mesh chain, taking a reference. Its own accessor type and source stay.
        b->CopyFrom(*a);
        EXPECT_EQ(registry.Count(key), 2);
        EXPECT_EQ(b->sceneData.registeredMeshKey, key);
        ASSERT_NE(b->records, a->records);
        ASSERT_NE(b->recordTransforms, a->recordTransforms);
        EXPECT_EQ(b->RecordCount(), 2u);
        EXPECT_EQ(std::memcmp(b->records, a->records, 2 * sizeof(PW_VolumeRecord)), 0);
        EXPECT_EQ(b->hostData[47], 9);
        EXPECT_EQ(b->quality, 1);
        EXPECT_EQ(b->accessorType, KVRPW_STATE::AccessorDefault);  // not copied
        EXPECT_NE(b->source, a->source);
        EXPECT_EQ(b->illumMap.nz, 4u);
        EXPECT_NE(b->illumMap.data, a->illumMap.data);
        EXPECT_EQ(reinterpret_cast<float*>(b->illumMap.data)[5], 0.75f);
        a->records[1].lightCount = 1;  // the copy has its own
        EXPECT_EQ(b->records[1].lightCount, 3);

        // Deleting the original drops one reference, and the chain survives while the copy holds
        // it; deleting the copy destroys it.
        delete a;
        EXPECT_EQ(registry.Count(key), 1);
        EXPECT_EQ(registry.destroyed, destroyedBefore);
        delete b;
    }
    EXPECT_EQ(registry.Count(key), 0);
    EXPECT_EQ(registry.destroyed, destroyedBefore + 1);
    pwtest::CountingRegistry::Uninstall();
}

// A forced fetch of an empty chain destroys it at once and leaves the key at -1. An unforced
// update with unchanged meshes fetches nothing, and a change replaces the chain under a larger key
// and sets the update mark.
TEST(PWSceneDataMeshes, EmptyChainsAreDestroyedAndUnchangedMeshesKept)
{
    pwtest::CountingRegistry::Install();
    auto& registry = pwtest::CountingRegistry::Get();
    auto* source = new FakeSource;
    PW_RENDER_STATE s(KVRPW_STATE::AccessorDefault, source);
    int vertices = 0;
    source->makeChain = [&vertices] { return pwtest::CountingRegistry::MakeChain(vertices); };
    const int destroyed = registry.destroyed;

    s.sceneData.UpdateMeshes(s, true);  // an empty chain: destroyed at once
    EXPECT_EQ(s.sceneData.registeredMeshKey, -1);
    EXPECT_EQ(registry.destroyed, destroyed + 1);

    vertices = 3;
    s.sceneData.UpdateMeshes(s, true);
    const int64_t key = s.sceneData.registeredMeshKey;
    ASSERT_GE(key, 1);
    s.sceneData.meshUpdateMark = 0;
    s.sceneData.UpdateMeshes(s, false);  // not changed, not forced: kept
    EXPECT_EQ(s.sceneData.registeredMeshKey, key);
    EXPECT_EQ(s.sceneData.meshUpdateMark, 0);
    // Only the two forced updates fetched meshes.
    EXPECT_EQ(source->getMeshes, 2);

    source->meshesChanged = true;
    s.sceneData.UpdateMeshes(s, false);  // changed: the old chain goes, a new key comes
    EXPECT_GT(s.sceneData.registeredMeshKey, key);
    EXPECT_EQ(registry.Count(key), 0);
    EXPECT_EQ(s.sceneData.meshUpdateMark, 1);
    s.Reset(true);
    EXPECT_EQ(s.sceneData.registeredMeshKey, -1);
    // Three chains were destroyed: the empty one, the first three-vertex chain when replaced, and
    // the second at Reset.
    EXPECT_EQ(registry.destroyed, destroyed + 3);
    pwtest::CountingRegistry::Uninstall();
}

/// Scene data holding a registered chain of 3 vertices and two filled 2 x 2 x 2 texel
/// buffers, as a preparation leaves it.
void FillSceneData(PW_SCENEDATA& d, FakeSource& source)
{
    source.makeChain = [] { return pwtest::CountingRegistry::MakeChain(3); };
    // A temporary owner lends the caller's source for the one UpdateMeshes call; its source is set
    // back to null before the owner goes out of scope.
    PW_RENDER_STATE owner(KVRPW_STATE::AccessorDefault, nullptr);
    owner.source = &source;
    d.UpdateMeshes(owner, true);
    owner.source = nullptr;
    for (PWTexelBuffer* b : {&d.value, &d.color}) {
        // 64 bytes hold 2 x 2 x 2 texels of 8 bytes, with rows of 16 bytes and slices of 32; the
        // 0x5a fill makes each uint16 read 0x5a5a.
        b->data = static_cast<uint16_t*>(std::malloc(64));
        std::memset(b->data, 0x5a, 64);
        b->rowBytes = 16;
        b->sliceBytes = 32;
    }
    d.resolution[0] = d.resolution[1] = d.resolution[2] = 2;
    d.scale = SDPoint3(3.0f, 3.0f, 3.0f);
    d.resolutionChanged = 0;
    d.complete = 1;
    d.sourceMeshKey = 7;
    d.meshUpdateMark = 0;
}

// What each release leaves: without keep the scene data is as new (the resolution
// marked changed, the source's key forgotten and the meshes marked for fetching);
// with keep only the buffers or the registered chain go.
TEST(PWSceneDataReset, EachReleaseLeavesWhatItKeeps)
{
    pwtest::CountingRegistry::Install();
    auto& registry = pwtest::CountingRegistry::Get();
    struct Case {
        const char* what;
        void (*release)(PW_SCENEDATA&);
        // What each release is expected to leave: buffers freed, sizes and flags kept, chain
        // released, source key and mesh mark kept.
        bool buffersGone, sizesKept, chainGone, keysKept;
    } cases[] = {
        {"FreeBuffers(true)", [](PW_SCENEDATA& d) { d.FreeBuffers(true); }, true, true, false, true},
        {"FreeBuffers(false)", [](PW_SCENEDATA& d) { d.FreeBuffers(false); }, true, false, false, true},
        {"ReleaseMeshes(true)", [](PW_SCENEDATA& d) { d.ReleaseMeshes(true); }, false, true, true, true},
        {"ReleaseMeshes(false)", [](PW_SCENEDATA& d) { d.ReleaseMeshes(false); }, false, true, true, false},
        {"Reset(true)", [](PW_SCENEDATA& d) { d.Reset(true); }, false, true, true, true},
        {"Reset(false)", [](PW_SCENEDATA& d) { d.Reset(false); }, true, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSource source;
        PW_SCENEDATA d;
        // Each case starts from freshly filled scene data with its own source and chain.
        FillSceneData(d, source);
        const int64_t key = d.registeredMeshKey;
        ASSERT_GE(key, 1);
        c.release(d);
        EXPECT_EQ(d.value.data == nullptr, c.buffersGone);
        EXPECT_EQ(d.color.data == nullptr, c.buffersGone);
        EXPECT_EQ(d.resolution[0], c.sizesKept ? 2u : 0u);
        EXPECT_EQ(d.value.rowBytes, c.sizesKept ? 16u : 0u);
        EXPECT_EQ(d.scale.x, c.sizesKept ? 3.0f : 0.0f);
        EXPECT_EQ(d.resolutionChanged, c.sizesKept ? 0 : 1);
        EXPECT_EQ(d.complete, c.sizesKept ? 1 : 0);
        EXPECT_EQ(d.registeredMeshKey, c.chainGone ? -1 : key);
        EXPECT_EQ(registry.Count(key), c.chainGone ? 0 : 1);
        EXPECT_EQ(d.sourceMeshKey, c.keysKept ? 7 : -1);
        EXPECT_EQ(d.meshUpdateMark, c.keysKept ? 0 : 1);
    }
    pwtest::CountingRegistry::Uninstall();
}

// A copy carries every field but the texels: its buffer pointers are null (the
// destination's own buffers freed, not lost), the source's buffers untouched, and
// the chain shared with a reference taken.
TEST(PWSceneDataReset, CopyCarriesNoTexels)
{
    pwtest::CountingRegistry::Install();
    auto& registry = pwtest::CountingRegistry::Get();
    {
        FakeSource source, other;
        PW_SCENEDATA a, b;
        FillSceneData(a, source);
        FillSceneData(b, other);  // its own buffers and chain: both must go
        const int64_t keyA = a.registeredMeshKey, keyB = b.registeredMeshKey;
        uint16_t* valueA = a.value.data;
        // b's own buffers and chain are released before a's fields arrive; a's buffers stay where
        // they were.
        a.CopyTo(&b);
        EXPECT_EQ(b.value.data, nullptr);
        EXPECT_EQ(b.color.data, nullptr);
        EXPECT_EQ(b.value.rowBytes, 16u);
        EXPECT_EQ(b.resolution[2], 2u);
        EXPECT_EQ(b.complete, 1);
        EXPECT_EQ(b.resolutionChanged, 0);
        EXPECT_EQ(b.sourceMeshKey, 7);
        EXPECT_EQ(b.registeredMeshKey, keyA);
        EXPECT_EQ(registry.Count(keyA), 2);
        EXPECT_EQ(registry.Count(keyB), 0);
        EXPECT_EQ(a.value.data, valueA);
        EXPECT_EQ(a.value.data[31], 0x5a5a);
        // Copying onto itself frees nothing and takes no extra reference.
        a.CopyTo(&a);  // onto itself: nothing changes
        EXPECT_EQ(a.value.data, valueA);
        EXPECT_EQ(registry.Count(keyA), 2);
    }
    pwtest::CountingRegistry::Uninstall();
}

}  // namespace KVR_UNITY_ID
