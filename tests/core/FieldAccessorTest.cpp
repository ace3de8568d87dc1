/*
 * Checks each per-cell accessor of SmokeDynamicsMem against the raw field arrays. The fixture
 * allocates every field on a small grid, and table-driven tests call each setter and getter
 * through member-function pointers or wrappers, then compare with GetField or GetFieldU16 at three
 * cells. The scalar test also proves that writes stay in their own field, which works only because
 * each row resets its cells to zero before the next row runs. The colour tests cover clamping in
 * SetColor and SetColorRaw, scaling in GetColor, and the loss from a round trip.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/SmokeDynamicsMem.h"

namespace KVR_UNITY_ID {

/// A grid of 9 x 10 x 11 cells with every field allocated, so that each accessor can be
/// checked against the raw arrays at the first, a middle and the last cell.
class FieldAccessorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure inside SetUp makes gtest skip the test body, so no test runs on a
        // half-allocated object.
        ASSERT_TRUE(object.AllocateSimulationFields(9, 10, 11, 9, 10, 11, 1.0f, false, false, 0));
        for (int id = 0; id < kFieldCount; ++id) ASSERT_TRUE(object.AllocateField(static_cast<FieldId>(id)));
        // The last index comes from cellCount, so it follows any change to the grid size; 517 is
        // an interior cell.
        indices = {0, 517, uint64_t(object.cellCount) - 1};
    }
    // These helpers read the arrays directly and bypass the accessors, so they act as the
    // reference.
    float Raw(FieldId id, uint64_t i) { return object.GetField(id)[i]; }
    uint16_t RawU16(FieldId id, uint64_t i) { return object.GetFieldU16(id)[i]; }

    SmokeDynamicsMem object;
    std::vector<uint64_t> indices;
};

struct ScalarRow {
    const char* name;
    FieldId field;
    // Member-function pointers let one loop drive every setter and getter pair.
    void (SmokeDynamicsMem::*set)(uint64_t, float);
    float (SmokeDynamicsMem::*get)(uint64_t);
};

TEST_F(FieldAccessorTest, ScalarSettersAndGettersReachTheirOwnFieldOnly)
{
    const ScalarRow rows[] = {
        {"smoke", FIELD_OUT_SMOKE, &SmokeDynamicsMem::SetSmoke, &SmokeDynamicsMem::GetSmoke},
        {"fire", FIELD_OUT_FIRE, &SmokeDynamicsMem::SetFire, &SmokeDynamicsMem::GetFire},
        {"temperature", FIELD_OUT_TEMPERATURE, &SmokeDynamicsMem::SetTemperature, &SmokeDynamicsMem::GetTemperature},
        {"oxygen", FIELD_OUT_OXYGEN, &SmokeDynamicsMem::SetOxygen, &SmokeDynamicsMem::GetOxygen},
        {"sim smoke", FIELD_SMOKE, &SmokeDynamicsMem::SetSimSmoke, &SmokeDynamicsMem::GetSimSmoke},
        {"sim fuel", FIELD_FUEL, &SmokeDynamicsMem::SetSimFuel, &SmokeDynamicsMem::GetSimFuel},
        {"sim oxygen", FIELD_OXYGEN, &SmokeDynamicsMem::SetSimOxygen, &SmokeDynamicsMem::GetSimOxygen},
        {"sim temperature", FIELD_TEMPERATURE, &SmokeDynamicsMem::SetSimTemperature,
         &SmokeDynamicsMem::GetSimTemperature},
    };
    for (const ScalarRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Each cell gets a different value, -1.5, then 4.5, then -13.5, so a write that lands on
        // the wrong index or flips the sign fails.
        float value = -1.5f;
        for (uint64_t i : indices) {
            (object.*row.set)(i, value);
            EXPECT_EQ(Raw(row.field, i), value);
            EXPECT_EQ((object.*row.get)(i), value);
            value *= -3.0f;
        }
        // No other field saw the writes.
        for (int id = 0; id < kFieldCount; ++id) {
            // The row's own field is skipped, and so are non-float fields, because Raw reads them
            // as float.
            if (id == row.field || !IsFloatField(id)) continue;
            for (uint64_t i : indices) ASSERT_EQ(Raw(static_cast<FieldId>(id), i), 0.0f) << id;
        }
        // Zeroing the cells again keeps the next row's isolation check valid. That check also
        // relies on freshly allocated fields reading as zero.
        for (uint64_t i : indices) (object.*row.set)(i, 0.0f);
    }
}

struct VectorRow {
    const char* name;
    FieldId x, y, z;
    // std::function is used because the rows mix template wrappers with a lambda for the
    // getter-only field.
    std::function<void(SmokeDynamicsMem&, uint64_t, SDPoint3)> set;
    std::function<SDPoint3(SmokeDynamicsMem&, uint64_t)> get;
};

// These wrappers turn the point-style and xyz-style signatures into a single shape for VectorRow.
template <void (SmokeDynamicsMem::*Set)(uint64_t, const SDPoint3&)>
void SetPoint(SmokeDynamicsMem& o, uint64_t i, SDPoint3 v) { (o.*Set)(i, v); }
template <void (SmokeDynamicsMem::*Set)(uint64_t, float, float, float)>
void SetXYZ(SmokeDynamicsMem& o, uint64_t i, SDPoint3 v) { (o.*Set)(i, v.x, v.y, v.z); }
template <void (SmokeDynamicsMem::*Get)(uint64_t, SDPoint3&)>
SDPoint3 GetPoint(SmokeDynamicsMem& o, uint64_t i)
{
    // The -9 sentinel makes a getter that leaves a component unwritten fail the comparison.
    SDPoint3 p{-9, -9, -9};
    (o.*Get)(i, p);
    return p;
}
template <void (SmokeDynamicsMem::*Get)(uint64_t, float*, float*, float*)>
SDPoint3 GetXYZ(SmokeDynamicsMem& o, uint64_t i)
{
    SDPoint3 p{-9, -9, -9};
    (o.*Get)(i, &p.x, &p.y, &p.z);
    return p;
}

/// Writes raw values through the three fields, so a getter without a setter is checked too.
void RawSet(SmokeDynamicsMem& o, FieldId x, FieldId y, FieldId z, uint64_t i, SDPoint3 v)
{
    o.GetField(x)[i] = v.x;
    o.GetField(y)[i] = v.y;
    o.GetField(z)[i] = v.z;
}

TEST_F(FieldAccessorTest, VectorAccessorsRoundTripThroughTheirThreeFields)
{
    using S = SmokeDynamicsMem;
    const VectorRow rows[] = {
        {"velocity", FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z, SetPoint<&S::SetVelocity>,
         GetPoint<&S::GetVelocity>},
        {"velocity xyz", FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z,
         SetXYZ<&S::SetVelocityXYZ>, GetXYZ<&S::GetVelocityXYZ>},
        {"sim velocity", FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z, SetPoint<&S::SetSimVelocity>,
         GetPoint<&S::GetSimVelocity>},
        {"sim velocity xyz", FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z, SetXYZ<&S::SetSimVelocityXYZ>,
         GetXYZ<&S::GetSimVelocityXYZ>},
        {"texture", FIELD_OUT_TEXTURE_X, FIELD_OUT_TEXTURE_Y, FIELD_OUT_TEXTURE_Z, SetPoint<&S::SetTexture>,
         GetPoint<&S::GetTexture>},
        {"texture xyz", FIELD_OUT_TEXTURE_X, FIELD_OUT_TEXTURE_Y, FIELD_OUT_TEXTURE_Z, SetXYZ<&S::SetTextureXYZ>,
         GetXYZ<&S::GetTextureXYZ>},
        {"texture B (getter only)", FIELD_OUT_TEXTURE_BX, FIELD_OUT_TEXTURE_BY, FIELD_OUT_TEXTURE_BZ,
         [](S& o, uint64_t i, SDPoint3 v) { RawSet(o, FIELD_OUT_TEXTURE_BX, FIELD_OUT_TEXTURE_BY, FIELD_OUT_TEXTURE_BZ, i, v); },
         GetXYZ<&S::GetTextureBXYZ>},
        {"sim texture", FIELD_TEXTURE_X, FIELD_TEXTURE_Y, FIELD_TEXTURE_Z, SetPoint<&S::SetSimTexture>,
         GetPoint<&S::GetSimTexture>},
        {"sim texture xyz", FIELD_TEXTURE_X, FIELD_TEXTURE_Y, FIELD_TEXTURE_Z, SetXYZ<&S::SetSimTextureXYZ>,
         GetXYZ<&S::GetSimTextureXYZ>},
        {"sim texture B xyz", FIELD_TEXTURE_BX, FIELD_TEXTURE_BY, FIELD_TEXTURE_BZ, SetXYZ<&S::SetSimTextureBXYZ>,
         GetXYZ<&S::GetSimTextureBXYZ>},
    };
    for (const VectorRow& row : rows) {
        SCOPED_TRACE(row.name);
        for (uint64_t i : indices) {
            // For i = 517 this gives (517.25, -517.5, 1e30). Every value is distinct per
            // component, and 1e30 shows that no range clamping is applied.
            const SDPoint3 v{float(i) + 0.25f, -float(i) - 0.5f, 1e30f};
            row.set(object, i, v);
            EXPECT_EQ(Raw(row.x, i), v.x);
            EXPECT_EQ(Raw(row.y, i), v.y);
            EXPECT_EQ(Raw(row.z, i), v.z);
            EXPECT_EQ(row.get(object, i), v);
            // Zero is written through the row's own setter, so RawSet also clears the getter-only
            // texture B fields.
            row.set(object, i, SDPoint3::Zero);
        }
    }
}

TEST_F(FieldAccessorTest, SixteenBitAccessorsRoundTripTheWholeWord)
{
    struct Row {
        const char* name;
        FieldId field;
        void (SmokeDynamicsMem::*set)(uint64_t, uint16_t);
        uint16_t (SmokeDynamicsMem::*get)(uint64_t);  // null: no getter
    };
    const Row rows[] = {
        {"flags", FIELD_FLAGS, &SmokeDynamicsMem::SetFlags, &SmokeDynamicsMem::GetFlags},
        {"red", FIELD_COLOR_R, &SmokeDynamicsMem::SetColorR, &SmokeDynamicsMem::GetColorR},
        {"green", FIELD_COLOR_G, &SmokeDynamicsMem::SetColorG, &SmokeDynamicsMem::GetColorG},
        {"blue", FIELD_COLOR_B, &SmokeDynamicsMem::SetColorB, &SmokeDynamicsMem::GetColorB},
        {"work", FIELD_WORK_U16, &SmokeDynamicsMem::SetWorkU16, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // 1, 0x8001 and 0xFFFF cover the low bit, the high bit and all bits. A field truncated to
        // 8 bits or read as signed would fail one of them.
        for (uint16_t value : {uint16_t{1}, uint16_t{0x8001}, uint16_t{0xFFFF}}) {
            for (uint64_t i : indices) {
                (object.*row.set)(i, value);
                EXPECT_EQ(RawU16(row.field, i), value);
                // The work field has no getter, so only the raw word is checked for it.
                if (row.get) {
                    EXPECT_EQ((object.*row.get)(i), value);
                }
            }
        }
    }
}

// ---- Colour conversions ---------------------------------------------------------------

struct ColorRow {
    float input;
    uint16_t scaled;  ///< SetColor: input x 65535
    uint16_t raw;     ///< SetColorRaw: input as is
};

// Each parameter row runs as its own test, so every row gets a freshly allocated object from
// SetUp.
class ColorClampTest : public FieldAccessorTest, public ::testing::WithParamInterface<ColorRow> {};

TEST_P(ColorClampTest, SetColorAndSetColorRawClampToTheWordRange)
{
    const ColorRow& row = GetParam();
    const uint64_t i = indices[2];
    // G is 0.5 and 0.5 x 65535 = 32767.5, which is stored as 32767. This shows that SetColor
    // truncates instead of rounding.
    object.SetColor(i, {row.input, 0.5f, 0.0f});
    EXPECT_EQ(object.GetColorR(i), row.scaled);
    EXPECT_EQ(object.GetColorG(i), 32767);
    // The raw path keeps 7.0 as 7 in R, while G takes the row's input unscaled.
    object.SetColorRaw(i, {7.0f, row.input, 7.0f});
    EXPECT_EQ(object.GetColorG(i), row.raw);
    EXPECT_EQ(object.GetColorR(i), 7);
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Truncation shows up as 0.25 -> 16383 (from 16383.75) and, in the raw path, 100.7 -> 100. Inputs
// above the range clamp to 65535, inputs below it clamp to 0, and NaN of either sign gives 0 in
// both paths.
INSTANTIATE_TEST_SUITE_P(
    Rows, ColorClampTest,
    ::testing::Values(ColorRow{0.0f, 0, 0}, ColorRow{1.0f, 65535, 1}, ColorRow{0.5f, 32767, 0},
                      ColorRow{0.25f, 16383, 0}, ColorRow{1.5f / 65535.0f, 1, 0}, ColorRow{2.0f, 65535, 2},
                      ColorRow{-0.1f, 0, 0}, ColorRow{-1.0f, 0, 0}, ColorRow{-0.9999f, 0, 0},
                      ColorRow{100.7f, 65535, 100}, ColorRow{65535.0f, 65535, 65535},
                      ColorRow{65535.5f, 65535, 65535}, ColorRow{65536.0f, 65535, 65535},
                      ColorRow{1e9f, 65535, 65535}, ColorRow{kInf, 65535, 65535}, ColorRow{-kInf, 0, 0},
                      ColorRow{kNaN, 0, 0}, ColorRow{-kNaN, 0, 0}));

TEST_F(FieldAccessorTest, GetColorScalesEveryWordByTheStoredFactorAndBothNamesAgree)
{
    // The factor is given as an exact bit pattern, so the expected products match the stored
    // result bit for bit. The next line only bounds it.
    const float factor = std::bit_cast<float>(0x3780007Fu);
    EXPECT_LT(factor, 1.0f / 65535.0f);
    for (uint16_t word : {uint16_t{0}, uint16_t{1}, uint16_t{12345}, uint16_t{65535}}) {
        // R, G and B get different words (word, its complement and half of it), so swapped
        // channels are caught.
        object.SetColorR(3, word);
        object.SetColorG(3, uint16_t(65535 - word));
        object.SetColorB(3, uint16_t(word / 2));
        SDPoint3 color{-1, -1, -1}, simColor{-1, -1, -1};
        object.GetColor(3, color);
        object.GetSimColor(3, simColor);
        EXPECT_EQ(color, SDPoint3(float(word) * factor, float(65535 - word) * factor, float(word / 2) * factor));
        EXPECT_EQ(simColor, color);
        // Because the factor is below 1/65535, even word 65535 scales to less than 1.0.
        EXPECT_LT(color.x, 1.0f);
    }
}

TEST_F(FieldAccessorTest, ColorRoundTripThroughUnitValuesLosesAtMostOneStep)
{
    // Word -> 0..1 -> word: the factor is a hair below 1/65535, so the way back truncates
    // at most one step down and never wraps.
    for (uint32_t word = 0; word <= 65535; word += 97) {
        object.SetColorR(0, uint16_t(word));
        SDPoint3 color;
        object.GetColor(0, color);
        object.SetColor(0, color);
        const uint16_t back = object.GetColorR(0);
        // The result must be word or word - 1. For example, word 0 must come back as exactly 0.
        ASSERT_LE(back, word);
        ASSERT_GE(int(back), int(word) - 1) << word;
    }
}

}  // namespace KVR_UNITY_ID
