// The scene's lights: de-duplication across records, the eight-light limit, the
// default light, and the shader records they become.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "PWFixture.h"
#include "preview/PWSceneLights.h"
#include "preview/PWState.h"

namespace KVR_UNITY_ID {

// Every light made here has y = 2 and z = 3, so lights differ only in x; the default flags 2 set
// bit 1, which the shader conversion below reads as shadows on.
PW_Light LightAt(float x, uint8_t flags = 2)
{
    return GPUPWDataSource::GetDeafultIMLight(flags, SDPoint3(x, 2.0f, 3.0f), SDMatrix3::Identity);
}

/// A state with `counts.size()` records whose light i of record j is made by `make`.
void Records(KVRPW_STATE& s, std::initializer_list<int32_t> counts, PW_Light (*make)(int record, int light))
{
    // One null scene item per record keeps the item list the same length as the record array the
    // test allocates.
    s.sceneItems.assign(counts.size(), nullptr);
    s.records = pwtest::NewRecords(counts.size());
    int j = 0;
    for (const int32_t n : counts) {
        s.records[j].lightCount = n;
        // All four light slots are filled whatever lightCount says, so a test can show that only
        // the counted lights are read, and that a count above four still finds just four.
        for (int i = 0; i < 4; ++i) s.records[j].lights[i] = make(j, i);
        ++j;
    }
}

// Compares by Euclidean distance, so the tolerance bounds the whole offset, not each axis.
bool Near(const SDPoint3& a, const SDPoint3& b, float eps = 1e-5f) { return (a - b).Length() <= eps; }

bool Near(const float* a, const SDPoint3& b, float eps = 1e-5f)
{
    // Compares per component over the first three floats only; callers check a fourth entry, such
    // as colour alpha, on its own.
    return std::fabs(a[0] - b.x) <= eps && std::fabs(a[1] - b.y) <= eps && std::fabs(a[2] - b.z) <= eps;
}

// Two records carry lights that match within the comparison tolerance, so the set holds one scene
// light that both records use.
TEST(PWSceneLights, TwoRecordsSharingOneLightGetOneLightWithBothFlags)
{
    KVRPW_STATE s(KVRPW_STATE::AccessorDefault, nullptr);
    Records(s, {1, 1}, [](int, int) { return LightAt(5.0f); });
    s.records[1].lights[0].position.x += 1e-7f;  // within the tolerance: the same light
    const PWSceneLightSet set = PWCollectSceneLights(s);
    // count is the number of distinct lights and recordCount the number of records;
    // assigned[record][light] is 1 where that light lights that record.
    ASSERT_EQ(set.count, 1);
    EXPECT_EQ(set.recordCount, 2);
    EXPECT_EQ(set.assigned[0][0], 1);
    EXPECT_EQ(set.assigned[1][0], 1);
    ZQGLLightBlock block = ZQGLDefaultLightBlock;
    int32_t kinds[8];
    PW_MATRIX views[8];
    // With shadows off, the block gets nlights from the light count and nvolumes from the record
    // count, and gSuppLgt is indexed as record * 8 + light.
    PWFillLightBlock(s, set, false, &block, kinds, views);
    EXPECT_EQ(block.nlights, 1);
    EXPECT_EQ(block.nvolumes, 2);
    EXPECT_EQ(block.gSuppLgt[0 * 8 + 0], 1);
    EXPECT_EQ(block.gSuppLgt[1 * 8 + 0], 1);
    // Only the light that exists is marked; the next slot stays 0.
    EXPECT_EQ(block.gSuppLgt[0 * 8 + 1], 0);
}

// Records 0 and 1 fill the eight slots with x = 0..7, so record 2's new light at x = 99 does not
// fit.
TEST(PWSceneLights, ANinthLightAndEveryLaterOneAreIgnored)
{
    KVRPW_STATE s(KVRPW_STATE::AccessorDefault, nullptr);
    // Records 0 and 1 bring eight distinct lights; record 2 brings a ninth and then a
    // copy of the first.
    Records(s, {4, 4, 2}, [](int j, int i) {
        if (j == 2) return i == 0 ? LightAt(99.0f) : LightAt(0.0f);
        return LightAt(static_cast<float>(j * 4 + i));
    });
    const PWSceneLightSet set = PWCollectSceneLights(s);
    EXPECT_EQ(set.count, 8);
    // Lights keep the order in which they were first met, so slot l holds the light at x = l.
    for (int l = 0; l < 8; ++l) EXPECT_EQ(set.lights[l].position.x, static_cast<float>(l));
    // This includes light 0, which record 2's second light matches: as the test's name says, the
    // ninth light and every later one are ignored, so that copy assigns nothing either.
    for (int l = 0; l < 8; ++l) EXPECT_EQ(set.assigned[2][l], 0) << "record 2 is lit by nothing";
    // Record 0 brought lights 0 to 3 and record 1 lights 4 to 7, so light 3 lights only record 0
    // and light 7 only record 1.
    EXPECT_EQ(set.assigned[0][3], 1);
    EXPECT_EQ(set.assigned[1][3], 0);
    EXPECT_EQ(set.assigned[1][7], 1);
}

// With no light in any record, one default light is made and assigned to every record.
TEST(PWSceneLights, NoLightGivesTheDefaultWhiteLightOnEveryRecord)
{
    KVRPW_STATE s(KVRPW_STATE::AccessorDefault, nullptr);
    Records(s, {0, -5, 0}, [](int, int) { return LightAt(1.0f); });  // negative reads as 0
    // The default light is placed with T3·T0·T1, so the host transforms and the derived products
    // must be set before collection; T3 alone moves by 10 in x.
    for (int i = 0; i < 4; ++i) s.transforms[i] = SDMatrix3::Identity;
    s.transforms[PW_T3].Translate(SDPoint3(10.0f, 0.0f, 0.0f));
    s.PopulateComplexMatrices();
    s.PopulateInverseMatrices();
    // stepLength reaches the shader record as dsNW[1].
    s.stepLength = 0.01f;
    const PWSceneLightSet set = PWCollectSceneLights(s);
    ASSERT_EQ(set.count, 1);
    EXPECT_EQ(set.lights[0].position, SDPoint3(1.2f, 1.2f, 1.2f));
    EXPECT_EQ(set.lights[0].color, SDPoint3(1, 1, 1));
    for (int j = 0; j < 3; ++j) EXPECT_EQ(set.assigned[j][0], 1);
    ZQGLLightBlock block = ZQGLDefaultLightBlock;
    int32_t kinds[8];
    PW_MATRIX views[8];
    PWFillLightBlock(s, set, false, &block, kinds, views);
    // Placed with T3·T0·T1.
    EXPECT_TRUE(Near(block.lights[0].posW, SDPoint3(11.2f, 1.2f, 1.2f)));
    EXPECT_TRUE(Near(block.lights[0].color, SDPoint3(1, 1, 1)));
    EXPECT_EQ(block.lights[0].color[3], 1.0f);
    // The light's frame B takes its placed position to the origin.
    const float* n2l = block.lights[0].n2l;  // light layout: rows times the column (p, 1)
    // Row r of the 4 x 4 applied to the column (p, 1): three products plus the translation in
    // entry 3.
    const auto row = [n2l](int r, const SDPoint3& p) {
        return n2l[4 * r] * p.x + n2l[4 * r + 1] * p.y + n2l[4 * r + 2] * p.z + n2l[4 * r + 3];
    };
    const SDPoint3 p(1.2f, 1.2f, 1.2f);
    EXPECT_TRUE(Near(SDPoint3(row(0, p), row(1, p), row(2, p)), SDPoint3(0, 0, 0)));
    EXPECT_NEAR(block.lights[0].dsNW[0], 0.01f, 1e-6f);  // the unit step through T3^-1
    EXPECT_EQ(block.lights[0].dsNW[1], 0.01f);
}

// A record holds four light slots, so any count above four is clamped before lights are read.
TEST(PWSceneLights, ALightCountAboveFourReadsOnlyTheRecordsFourLights)
{
    KVRPW_STATE s(KVRPW_STATE::AccessorDefault, nullptr);
    // One record alone in its allocation: a fifth light would be read past its end.
    Records(s, {7}, [](int, int i) { return LightAt(static_cast<float>(10 + i)); });
    const PWSceneLightSet set = PWCollectSceneLights(s);
    EXPECT_EQ(set.count, 4);
    // PWRecordLightCount clamps to 0..4: 1000 gives 4, -1 gives 0 and 3 stays 3.
    EXPECT_EQ(PWRecordLightCount(1000), 4);
    EXPECT_EQ(PWRecordLightCount(-1), 0);
    EXPECT_EQ(PWRecordLightCount(3), 3);
}

// Checks each shader record field against the light field it is copied or derived from.
TEST(PWSceneLights, ShaderRecordFieldsComeFromTheirLightFields)
{
    PW_Light l = LightAt(4.0f, 0x2);
    l.type = 1;
    l.param1 = 45.0f;
    l.param2 = 40.0f;
    l.param3 = 2.5f;
    l.param4 = 3;
    l.param5 = 1.5f;
    l.switch1 = 1;
    l.switch2 = 1;
    l.param10 = 2;
    l.param11 = 7.5f;
    l.intensity = 2.0f;
    l.color = SDPoint3(0.5f, 0.25f, 1.0f);
    l.direction = SDPoint3(0.0f, 0.0f, 0.0f);
    const float ramps[4] = {1.0f, 2.0f, 3.0f, 4.0f};
    std::memcpy(l.params6to9, ramps, sizeof(ramps));
    // The grid scales by 2, then moves by 1 in x, so the light at (4, 2, 3) lands at (9, 4, 6).
    SDMatrix3 grid = SDMatrix3::Identity;
    grid.Scale(SDPoint3(2.0f, 2.0f, 2.0f), false);
    grid.Translate(SDPoint3(1.0f, 0.0f, 0.0f));
    ZQGLShaderLight r;
    // Every byte the conversion owns must be written: its bytes start as 0xff.
    std::fill_n(reinterpret_cast<unsigned char*>(&r), sizeof(r), static_cast<unsigned char>(0xff));
    // The two step values pass straight into dsNW, as the expectations on r.dsNW show.
    PWLightToShaderLight(l, 0.75f, 0.125f, grid, &r);
    EXPECT_EQ(r.type, 1);
    // Shadows come from flags bit 1; the three pad bytes after each int8-like switch must be
    // zeroed despite the 0xff fill.
    EXPECT_EQ(r.doShadows, 1);
    EXPECT_EQ(r.doShadowsPad[0] | r.doShadowsPad[1] | r.doShadowsPad[2], 0);
    EXPECT_EQ(r.shape, 3);
    EXPECT_EQ(r.aspect, 1.5f);
    EXPECT_EQ(r.fhSize[0], 45.0f);
    EXPECT_EQ(r.fhSize[1], 40.0f);
    EXPECT_EQ(r.spotDropoff, 2.5f);
    EXPECT_EQ(r.overshoot, 1);
    EXPECT_EQ(r.overshootPad[0] | r.overshootPad[1] | r.overshootPad[2], 0);
    EXPECT_EQ(r.decayType, 2);
    EXPECT_EQ(r.decayRadius, 7.5f);
    EXPECT_EQ(r.nearAttenDo, 1);
    EXPECT_EQ(r.farAttenDo, 1);
    EXPECT_EQ(std::memcmp(r.nearSEndFarSEAtten, ramps, sizeof(ramps)), 0);
    // The colour is scaled by intensity 2: (0.5, 0.25, 1) becomes (1, 0.5, 2), and alpha is 1.
    EXPECT_TRUE(Near(r.color, SDPoint3(1.0f, 0.5f, 2.0f)));
    EXPECT_EQ(r.color[3], 1.0f);
    EXPECT_TRUE(Near(r.posW, SDPoint3(9.0f, 4.0f, 6.0f)));
    EXPECT_TRUE(Near(r.dirW, SDPoint3(1.0f, 0.0f, 0.0f)));  // a zero direction
    // posN is the light's own position, untouched by the grid; dirN keeps the zero direction as
    // given.
    EXPECT_TRUE(Near(r.posN, SDPoint3(4.0f, 2.0f, 3.0f)));
    EXPECT_TRUE(Near(r.dirN, SDPoint3(0.0f, 0.0f, 0.0f)));
    EXPECT_EQ(r.dsNW[0], 0.75f);
    EXPECT_EQ(r.dsNW[1], 0.125f);
    // n2l and w2l with their inverses: products are the identity.
    for (const auto& [m, inv] : {std::pair(r.n2l, r.n2lInverse), std::pair(r.w2l, r.w2lInverse)}) {
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) {
                float sum = 0.0f;
                for (int k = 0; k < 4; ++k) sum += m[i * 4 + k] * inv[k * 4 + j];
                EXPECT_NEAR(sum, i == j ? 1.0f : 0.0f, 1e-5f);
            }
    }
    // Light layout: the last row is (0, 0, 0, 1), the translation in column 3.
    EXPECT_EQ(r.n2l[12], 0.0f);
    EXPECT_EQ(r.n2l[13], 0.0f);
    EXPECT_EQ(r.n2l[14], 0.0f);
    EXPECT_EQ(r.n2l[15], 1.0f);
    EXPECT_EQ(r.w2l[12], 0.0f);
    EXPECT_EQ(r.w2l[15], 1.0f);

    l.flags = 0x1;  // bit 1 clear: no shadows
    PWLightToShaderLight(l, 0.0f, 0.0f, grid, &r);
    EXPECT_EQ(r.doShadows, 0);
}

// Each of the three light types gets a shadow map kind and a view matrix only when shadows are
// asked for.
TEST(PWSceneLights, ShadowMapKindsAndViewsOnlyWithShadows)
{
    KVRPW_STATE s(KVRPW_STATE::AccessorDefault, nullptr);
    Records(s, {3}, [](int, int i) {
        PW_Light l = LightAt(static_cast<float>(i));
        // The three records' lights take types 0, 1 and 2.
        l.type = i;  // omni, spot, directional
        // Every light shares a shadow view translated by (5, 6, 7), so each view's column 3 can be
        // checked.
        l.shadowView = SDMatrix3::Identity;
        l.shadowView.Translate(SDPoint3(5.0f, 6.0f, 7.0f));
        return l;
    });
    const PWSceneLightSet set = PWCollectSceneLights(s);
    ASSERT_EQ(set.count, 3);
    ZQGLLightBlock block = ZQGLDefaultLightBlock;
    int32_t kinds[8] = {};
    PW_MATRIX views[8];
    PWFillLightBlock(s, set, true, &block, kinds, views);
    // Types 0 and 1 give kind 2 and type 2 gives kind 1.
    EXPECT_EQ(kinds[0], 2);
    EXPECT_EQ(kinds[1], 2);
    EXPECT_EQ(kinds[2], 1);
    for (int l = 0; l < 3; ++l) {
        EXPECT_EQ(block.lights[l].useTexCubeMap, 0) << "no map rendered yet";
        EXPECT_EQ(block.lights[l].useTex2DMap, 0);
        // Rows are the transform's columns: the translation lands in column 3.
        EXPECT_EQ(views[l](0, 3), 5.0f);
        EXPECT_EQ(views[l](1, 3), 6.0f);
        EXPECT_EQ(views[l](2, 3), 7.0f);
        EXPECT_EQ(views[l](3, 3), 1.0f);
        EXPECT_EQ(views[l](3, 0), 0.0f);
    }
    // Marking sets the cube map flag for kind 2 and the 2D map flag for kind 1, and leaves the
    // other flag 0.
    PWMarkShadowMaps(&block, kinds);
    EXPECT_EQ(block.lights[0].useTexCubeMap, 1);
    EXPECT_EQ(block.lights[2].useTex2DMap, 1);
    EXPECT_EQ(block.lights[2].useTexCubeMap, 0);

    int32_t none[8] = {};
    // With shadows off, no kind is written and mapKind is 0.
    PWFillLightBlock(s, set, false, &block, none, views);
    EXPECT_EQ(none[0], 0);
    EXPECT_EQ(block.lights[0].mapKind, 0);
}

}  // namespace KVR_UNITY_ID
