// Native frames saved and loaded again: every combination of channels, checked against
// an independent parse of the file (header field by field, scales, codes) and against
// the quantisation rule applied to the original values; non-finite values in every
// channel kind; the HFenergy and EIG texture forms; nested-simulation records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cache/NativeFrameLayout.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VoxelFlags.h"
#include "KvcFrameFixture.h"
#include "KvcTestFile.h"
#include "platform/WideString.h"
#include "core/NSimBridge.h"
#include "support/RecordingHost.h"

namespace KVR_UNITY_ID {

using namespace kvctest;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Passed unchanged as the final argument of every SaveOutput call in this file.
constexpr int kOutputSet = 2;

// SaveOutput and LoadOutput take wide-character file names, so every temporary path goes through
// this conversion first.
std::wstring W(const std::filesystem::path& p) { return FromPath(p); }

// F and U cast a field's untyped pointer to float or uint16_t. An unallocated field stays null,
// and the tests use this to check that a channel not saved was not loaded either.
float* F(SmokeDynamicsMem& o, FieldId id) { return static_cast<float*>(o.fieldData[id]); }
uint16_t* U(SmokeDynamicsMem& o, FieldId id) { return static_cast<uint16_t*>(o.fieldData[id]); }

/// Checks one quantised channel: the file's scale is the format's scale of the original
/// values, the file's codes are the quantised originals, and the loaded values are code x
/// scale (which is also within one scale step of every finite original).
void CheckChannel(const char* what, const std::vector<float>& original, const ParsedChannel& parsed,
                  const float* loaded, bool isSigned, float expectedScale)
{
    // Several components share one label (the three velocity calls, for instance), so a failure
    // names the channel kind rather than the component.
    SCOPED_TRACE(what);
    ASSERT_TRUE(parsed.present);
    // The scale is compared exactly, not within a tolerance.
    EXPECT_EQ(parsed.scale, expectedScale);
    ASSERT_EQ(parsed.codes.size(), original.size());
    ASSERT_NE(loaded, nullptr);
    for (size_t i = 0; i < original.size(); ++i) {
        // The expected code comes from the test's own quantisation helpers applied to the original
        // value, independent of what the file holds.
        const int32_t code = isSigned ? SignedCode(original[i], expectedScale) : UnsignedCode(original[i], expectedScale);
        // Signed codes come out of the parsed vector as unsigned 16-bit values and are
        // reinterpreted as int16_t before comparing. For example, a stored 0xFFFF reads as -1.
        const int32_t stored = isSigned ? static_cast<int16_t>(parsed.codes[i]) : parsed.codes[i];
        ASSERT_EQ(stored, code) << "cell " << i << " value " << original[i];
        // The loaded value must equal code times scale exactly, so the loader may add no rounding
        // of its own.
        ASSERT_EQ(loaded[i], static_cast<float>(code) * expectedScale) << "cell " << i;
        // The error bound applies only to finite values that lie inside the coded range. For
        // example, with a signed scale s, a value above 32766·s saturates and is skipped here,
        // although its code was still checked above.
        if (std::isfinite(original[i]) && std::fabs(original[i]) <= expectedScale * (isSigned ? 32766.0f : 65534.0f)) {
            // Truncation loses less than one step; the top value, clamped one code below
            // the range, loses one step plus the rounding of the float products.
            ASSERT_LE(std::fabs(loaded[i] - original[i]), expectedScale * 1.01f) << "cell " << i;
        }
    }
}

// Snapshots a field before the save, which may change it. A null field yields an empty vector
// instead of being read.
std::vector<float> Copy(const float* v, int64_t n) { return v ? std::vector<float>(v, v + n) : std::vector<float>(); }

// The raw bytes are kept beside their parse, so a test can also read a value straight from the
// file (see I32At below).
struct Saved {
    Bytes bytes;
    ParsedFrame parsed;
};

// The independent parse must consume the file exactly. An end short of the size would mean a
// section the parser does not know about. EXPECT is used rather than ASSERT, so the parse is still
// returned on failure.
Saved SaveAndParse(SmokeDynamicsMem& o, const std::filesystem::path& path, ChannelMask mask)
{
    vfFrameIOInfo info;
    EXPECT_EQ(o.SaveOutput(W(path).c_str(), mask, &info, kOutputSet), 1);
    Saved s;
    s.bytes = ReadFileBytes(path);
    s.parsed = ParseFrame(s.bytes);
    EXPECT_TRUE(s.parsed.ok);
    EXPECT_EQ(s.parsed.end, s.bytes.size()) << "bytes after the last section";
    return s;
}

// By default every channel bit in the low twenty is requested, so what gets loaded is limited only
// by what the file holds. The tests expect a return of 1.
int Load(SmokeDynamicsMem& o, const std::filesystem::path& path, ChannelMask wanted = 0xFFFFF)
{
    vfFrameIOInfo info;
    return o.LoadOutput(W(path).c_str(), &info, 0, wanted, 0);
}

// Bit b of the test's subset number selects kChannelBits[b]; seven entries give 128 subsets.
constexpr ChannelMask kChannelBits[] = {CHANNEL_FIRE, CHANNEL_SMOKE, CHANNEL_TEMP, CHANNEL_COL,
                                        CHANNEL_VEL,  CHANNEL_TEX,   CHANNEL_OXY};

// The parameters are the channel subset (0 to 127) and whether the texture's second form is
// HFenergy rather than the three B texture fields.
class NativeRoundTrip : public ::testing::TestWithParam<std::tuple<int, bool>> {};

// Every subset of the seven channels, the texture in both of its forms.
TEST_P(NativeRoundTrip, SavedChannelsLoadAsTheirQuantisedValues)
{
    const auto [subset, hfForm] = GetParam();
    ChannelMask mask = 0;
    for (int b = 0; b < 7; ++b)
        if (subset & (1 << b)) mask |= kChannelBits[b];
    // HFenergy is written only alongside the texture, so the HFenergy form without CHANNEL_TEX is
    // skipped. That leaves 128 + 64 cases that run.
    if (hfForm && !(mask & CHANNEL_TEX)) GTEST_SKIP() << "the HFenergy form needs the texture";

    TempDir dir;
    auto src = NewObject();
    // The source holds every channel; the save mask picks the ones written.
    const ChannelMask held = CHANNEL_FIRE | CHANNEL_SMOKE | CHANNEL_TEMP | CHANNEL_COL | CHANNEL_VEL | CHANNEL_TEX |
                             CHANNEL_OXY | (hfForm ? CHANNEL_HFENERGY : 0);
    FillFrame(*src, held, {}, subset);
    const int64_t n = src->cellCount;
    std::vector<float> smoke = Copy(F(*src, FIELD_OUT_SMOKE), n);
    const bool smokeSaved = (mask & CHANNEL_SMOKE) != 0;
    // The save clamps negative smoke to zero in the source field itself, so the expected values
    // are clamped the same way. Unsaved smoke is left alone.
    if (smokeSaved)
        for (float& v : smoke) v = v < 0 ? 0.0f : v;  // what the save leaves in the field
    const std::vector<float> fuel = Copy(F(*src, FIELD_OUT_FIRE), n), temp = Copy(F(*src, FIELD_OUT_TEMPERATURE), n),
                             oxy = Copy(F(*src, FIELD_OUT_OXYGEN), n), hf = Copy(F(*src, FIELD_HFENERGY), n);
    std::vector<float> vel[3], tex[3], texB[3];
    for (int c = 0; c < 3; ++c) {
        vel[c] = Copy(F(*src, static_cast<FieldId>(FIELD_OUT_VELOCITY_X + c)), n);
        tex[c] = Copy(F(*src, static_cast<FieldId>(FIELD_OUT_TEXTURE_X + c)), n);
        texB[c] = Copy(F(*src, static_cast<FieldId>(FIELD_OUT_TEXTURE_BX + c)), n);
    }
    const std::vector<uint16_t> flags(U(*src, FIELD_FLAGS), U(*src, FIELD_FLAGS) + n);

    const auto path = dir / "frame_0001.kvc";
    const Saved s = SaveAndParse(*src, path, mask);
    const ParsedFrame& p = s.parsed;
    // Flags are always written, and HFenergy whenever the source holds it, although the save mask
    // never names HFENERGY. For subset 0 without the HFenergy form, the expected mask is
    // CHANNEL_FLAGS alone.
    const ChannelMask expectedMask = mask | CHANNEL_FLAGS | (hfForm ? CHANNEL_HFENERGY : 0);
    EXPECT_EQ(p.mask, expectedMask);
    // The save also records the mask it actually wrote on the source object.
    EXPECT_EQ(src->ioChannelMask, expectedMask);
    if (smokeSaved) {
        const float* after = F(*src, FIELD_OUT_SMOKE);
        for (int64_t i = 0; i < n; ++i) ASSERT_GE(after[i], 0.0f) << "negative smoke left in the field";
    }

    // Header, field by field.
    EXPECT_EQ(p.version, 41);
    EXPECT_EQ(p.frame, src->frame);
    // With no host attached, the header's scene scale is zero. The host test below covers the
    // non-zero case.
    EXPECT_EQ(p.sceneScale, 0.0f);  // no host
    EXPECT_EQ(p.voxelSize, src->voxelSize);
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(p.L[a], src->gridAxis[a].L);
        EXPECT_EQ(p.Lmax[a], src->gridAxis[a].Lmax);
        EXPECT_EQ(p.N[a], src->gridCells[a].N);
        EXPECT_EQ(p.N0[a], src->gridCells[a].N0);
        EXPECT_EQ(p.Nmax[a], src->gridCells[a].Nmax);
    }
    EXPECT_EQ(p.adaptive, src->adaptive);
    // The source has no nodes, so no nested-simulation records are written.
    EXPECT_TRUE(p.records.empty());

    auto dst = NewObject();
    ASSERT_EQ(Load(*dst, path), 1);
    EXPECT_EQ(dst->channelMask, expectedMask);
    EXPECT_EQ(dst->frame, src->frame);
    EXPECT_EQ(dst->cellCount, n);
    for (int a = 0; a < 3; ++a) EXPECT_EQ(dst->gridCells[a].N, src->gridCells[a].N);

    // scaleOf divides the largest finite value (or magnitude) by the code range. For example, a
    // largest |fuel| of 29 gives a scale of 29/32767.
    const float signedRange = 32767.0f, unsignedRange = 65535.0f;
    auto scaleOf = [&](const std::vector<float>& v, bool absolute, float range) {
        return MaxFiniteOf(v.data(), v.size(), absolute) / range;
    };
    if (mask & CHANNEL_FIRE)
        CheckChannel("fuel", fuel, p.fuel, F(*dst, FIELD_OUT_FIRE), true, scaleOf(fuel, true, signedRange));
    else
        EXPECT_EQ(F(*dst, FIELD_OUT_FIRE), nullptr);
    // Smoke is non-negative after the clamp, so its scale uses the largest value rather than the
    // largest magnitude, over the unsigned range 65535.
    if (mask & CHANNEL_SMOKE)
        CheckChannel("smoke", smoke, p.smoke, F(*dst, FIELD_OUT_SMOKE), false, scaleOf(smoke, false, unsignedRange));
    else
        EXPECT_EQ(F(*dst, FIELD_OUT_SMOKE), nullptr);
    if (mask & CHANNEL_TEMP)
        CheckChannel("temperature", temp, p.temperature, F(*dst, FIELD_OUT_TEMPERATURE), true,
                     scaleOf(temp, true, signedRange));
    // Oxygen is coded unsigned, yet its scale is the largest magnitude over the signed range
    // 32767, unlike smoke.
    if (mask & CHANNEL_OXY)
        CheckChannel("oxygen", oxy, p.oxygen, F(*dst, FIELD_OUT_OXYGEN), false, scaleOf(oxy, true, signedRange));
    // The three velocity components share one scale, the largest of their individual scales. A
    // small component is therefore coded on the large one's step.
    if (mask & CHANNEL_VEL) {
        float largest = 0;
        for (auto& v : vel) largest = std::max(largest, scaleOf(v, true, signedRange));
        for (int c = 0; c < 3; ++c)
            CheckChannel("velocity", vel[c], p.velocity[c], F(*dst, static_cast<FieldId>(FIELD_OUT_VELOCITY_X + c)),
                         true, largest);
    }
    if (mask & CHANNEL_COL) {
        // The parsed colour section carries a marker value of 1.
        EXPECT_EQ(p.colorMarker, 1.0f);
        for (int c = 0; c < 3; ++c) {
            const uint16_t* orig = U(*src, static_cast<FieldId>(FIELD_COLOR_R + c));
            const uint16_t* got = U(*dst, static_cast<FieldId>(FIELD_COLOR_R + c));
            ASSERT_NE(got, nullptr);
            for (int64_t i = 0; i < n; ++i) {
                // Colour codes are kept raw, except that 0xFFFF becomes 0xFFFE in both the file
                // and the loaded field.
                const uint16_t want = orig[i] == 0xFFFF ? 0xFFFE : orig[i];
                ASSERT_EQ(p.colorCodes[c][i], want);
                ASSERT_EQ(got[i], want);
            }
        }
    } else {
        // Only the red field is checked for absence when colour is not saved.
        EXPECT_EQ(U(*dst, FIELD_COLOR_R), nullptr);
    }
    if (mask & CHANNEL_TEX) {
        // The loaded phaseA equals the second stored phase, 0.25, not the first.
        EXPECT_EQ(p.phase[0], 0.5f);
        EXPECT_EQ(p.phase[1], 0.25f);
        EXPECT_EQ(p.phase[2], 0.75f);
        EXPECT_EQ(dst->phaseA, 0.25f);
        for (int c = 0; c < 3; ++c)
            CheckChannel("texture", tex[c], p.texture[c], F(*dst, static_cast<FieldId>(FIELD_OUT_TEXTURE_X + c)),
                         true, scaleOf(tex[c], true, signedRange));
        // In the HFenergy form, the B texture fields are not loaded at all. Otherwise each B
        // component is checked with its own scale, unlike velocity.
        if (hfForm) {
            CheckChannel("HFenergy", hf, p.hfEnergy, F(*dst, FIELD_HFENERGY), true, scaleOf(hf, true, signedRange));
            EXPECT_EQ(F(*dst, FIELD_OUT_TEXTURE_BX), nullptr);
        } else {
            for (int c = 0; c < 3; ++c)
                CheckChannel("texture 2", texB[c], p.textureB[c],
                             F(*dst, static_cast<FieldId>(FIELD_OUT_TEXTURE_BX + c)), true,
                             scaleOf(texB[c], true, signedRange));
        }
    }
    // Flags: raw, bit for bit.
    ASSERT_EQ(p.flags.size(), flags.size());
    for (int64_t i = 0; i < n; ++i) {
        ASSERT_EQ(p.flags[i], flags[i]);
        ASSERT_EQ(U(*dst, FIELD_FLAGS)[i], flags[i]);
    }
}

// Combine yields 128 × 2 = 256 instances, of which 64 skip.
INSTANTIATE_TEST_SUITE_P(AllChannelSets, NativeRoundTrip,
                         ::testing::Combine(::testing::Range(0, 128), ::testing::Bool()));

// ---- Values that are not finite ----------------------------------------------------

struct NonFiniteRow {
    // The name is used as the trace label for the row.
    const char* name;
    // The channel bits filled in the source. HFenergy's row includes CHANNEL_HFENERGY so that
    // field exists, but that bit is removed from the save mask.
    ChannelMask bit;
    // The one component that receives the non-finite values.
    FieldId field;
    bool isSigned;
    // Together with range, this picks the scale rule, mirroring scaleOf in the round-trip test.
    bool absoluteScale;
    float range;
};

// Velocity is poisoned in its Y component and the texture in its Z component, so a component other
// than the first is exercised.
const NonFiniteRow kNonFinite[] = {
    {"fuel", CHANNEL_FIRE, FIELD_OUT_FIRE, true, true, 32767.0f},
    {"smoke", CHANNEL_SMOKE, FIELD_OUT_SMOKE, false, false, 65535.0f},
    {"temperature", CHANNEL_TEMP, FIELD_OUT_TEMPERATURE, true, true, 32767.0f},
    {"oxygen", CHANNEL_OXY, FIELD_OUT_OXYGEN, false, true, 32767.0f},
    {"velocity", CHANNEL_VEL, FIELD_OUT_VELOCITY_Y, true, true, 32767.0f},
    {"texture", CHANNEL_TEX, FIELD_OUT_TEXTURE_Z, true, true, 32767.0f},
    {"texture 2", CHANNEL_TEX, FIELD_OUT_TEXTURE_BX, true, true, 32767.0f},
    {"HFenergy", CHANNEL_TEX | CHANNEL_HFENERGY, FIELD_HFENERGY, true, true, 32767.0f},
};

// inf saturates by sign, NaN stores 0, and neither changes the scale of the finite values.
TEST(NativeNonFinite, RowsWithInfAndNaNSaturateOrVanishInEveryChannelKind)
{
    for (const NonFiniteRow& row : kNonFinite) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        auto src = NewObject();
        FillFrame(*src, row.bit);
        const int64_t n = src->cellCount;
        float* v = F(*src, row.field);
        ASSERT_NE(v, nullptr);
        // X and Z are zeroed so the shared velocity scale comes only from Y's finite values,
        // 29/32767.
        if (row.bit & CHANNEL_VEL) {  // the velocity components share one scale
            std::fill(F(*src, FIELD_OUT_VELOCITY_X), F(*src, FIELD_OUT_VELOCITY_X) + n, 0.0f);
            std::fill(F(*src, FIELD_OUT_VELOCITY_Z), F(*src, FIELD_OUT_VELOCITY_Z) + n, 0.0f);
        }
        // The values run from -20 to 29, so the largest value and the largest magnitude are both
        // 29 and both scale rules agree. Cells 3 to 6 are then overwritten, so the frame needs at
        // least seven cells.
        for (int64_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 50) - 20.0f;  // finite max |v| 29
        v[3] = kInf;
        v[4] = -kInf;
        v[5] = kNaN;
        // A NaN with its sign bit set must also store 0.
        v[6] = -kNaN;
        const std::vector<float> original(v, v + n);
        const auto path = dir / "f.kvc";
        // HFENERGY is stripped from the save mask; the save adds that channel itself when the
        // field is held.
        const Saved s = SaveAndParse(*src, path, row.bit & ~CHANNEL_HFENERGY);
        auto dst = NewObject();
        ASSERT_EQ(Load(*dst, path), 1);
        const float* got = F(*dst, row.field);
        ASSERT_NE(got, nullptr);

        const float scale = MaxFiniteOf(original.data(), original.size(), row.absoluteScale) / row.range;
        // A scale of exactly 29/range shows that neither infinity nor NaN entered the maximum.
        EXPECT_EQ(scale, 29.0f / row.range);
        // +inf saturates to the top code (32766 signed, 65534 unsigned). -inf saturates to -32767
        // signed or 0 unsigned, so the signed range is asymmetric by one code.
        const float top = row.isSigned ? 32766.0f : 65534.0f;
        const float bottom = row.isSigned ? -32767.0f : 0.0f;
        const bool isSmoke = row.field == FIELD_OUT_SMOKE;
        EXPECT_EQ(got[3], top * scale);
        // Negative smoke (and -inf with it) is set to 0 by the save before encoding.
        EXPECT_EQ(got[4], isSmoke ? 0.0f : bottom * scale);
        EXPECT_EQ(got[5], 0.0f);
        EXPECT_EQ(got[6], 0.0f);
        // From cell 7 on, each value follows the ordinary quantisation rule, with smoke clamped
        // first as the save does.
        for (int64_t i = 7; i < n; ++i) {
            const float o = isSmoke && original[i] < 0 ? 0.0f : original[i];
            const int32_t code = row.isSigned ? SignedCode(o, scale) : UnsignedCode(o, scale);
            ASSERT_EQ(got[i], static_cast<float>(code) * scale) << i;
        }
    }
}

// ---- Sections defined by their content ---------------------------------------------

TEST(NativeSections, ZeroChannelsFollowTheirRules)
{
    TempDir dir;
    auto src = NewObject();
    FillFrame(*src, CHANNEL_FIRE | CHANNEL_SMOKE | CHANNEL_TEMP | CHANNEL_VEL | CHANNEL_COL | CHANNEL_OXY | CHANNEL_TEX);
    const int64_t n = src->cellCount;
    // Every float output channel is zeroed, then smoke alone is overwritten below.
    for (FieldId id : {FIELD_OUT_SMOKE, FIELD_OUT_TEMPERATURE, FIELD_OUT_FIRE, FIELD_OUT_OXYGEN, FIELD_OUT_VELOCITY_X,
                       FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z, FIELD_OUT_TEXTURE_X, FIELD_OUT_TEXTURE_Y,
                       FIELD_OUT_TEXTURE_Z, FIELD_OUT_TEXTURE_BX, FIELD_OUT_TEXTURE_BY, FIELD_OUT_TEXTURE_BZ})
        std::fill(F(*src, id), F(*src, id) + n, 0.0f);
    for (FieldId id : {FIELD_COLOR_R, FIELD_COLOR_G, FIELD_COLOR_B}) std::fill(U(*src, id), U(*src, id) + n, 0);
    // All smoke negative: the clamp leaves nothing, so there is no smoke section either.
    std::fill(F(*src, FIELD_OUT_SMOKE), F(*src, FIELD_OUT_SMOKE) + n, -1.0f);

    const auto path = dir / "zero.kvc";
    // Every channel is requested, so whatever drops out of the file does so because of its
    // content, not the mask.
    const Saved s = SaveAndParse(*src, path, 0xFFFFF);
    // Fuel, smoke, oxygen and colour drop out; temperature, velocity and texture stay
    // with zero scales and no blocks.
    EXPECT_EQ(s.parsed.mask, CHANNEL_TEMP | CHANNEL_VEL | CHANNEL_TEX | CHANNEL_FLAGS);
    EXPECT_EQ(s.parsed.temperature.scale, 0.0f);
    EXPECT_TRUE(s.parsed.temperature.codes.empty());
    EXPECT_TRUE(s.parsed.velocity[0].codes.empty());
    EXPECT_TRUE(s.parsed.texture[0].codes.empty());
    EXPECT_TRUE(s.parsed.textureB[0].codes.empty());

    auto dst = NewObject();
    ASSERT_EQ(Load(*dst, path), 1);
    // A channel with an empty block still loads as an allocated field of zeros.
    ASSERT_NE(F(*dst, FIELD_OUT_TEMPERATURE), nullptr);
    for (int64_t i = 0; i < n; ++i) ASSERT_EQ(F(*dst, FIELD_OUT_TEMPERATURE)[i], 0.0f);
}

TEST(NativeSections, LargestSmokeIsTheTopCodeAndAHostScaleGoesInTheHeader)
{
    TempDir dir;
    RecordingHost host;
    // A host's scene scale of 2.5 is expected verbatim in the header.
    host.scale = 2.5f;
    auto src = NewObject();
    src->SetHost(&host);
    FillFrame(*src, CHANNEL_SMOKE);
    float* smoke = F(*src, FIELD_OUT_SMOKE);
    // Cell 17 becomes the largest smoke value. With scale max/65535 it would code to 65535, so it
    // is clamped to the top code 65534, one below.
    smoke[17] = 123.0f;
    const Saved s = SaveAndParse(*src, dir / "s.kvc", CHANNEL_SMOKE);
    EXPECT_EQ(s.parsed.sceneScale, 2.5f);
    EXPECT_EQ(s.parsed.smoke.codes[17], 65534);
    bool scaleLine = false, rleLine = false;
    // A line matches when it starts with the prefix (rfind at position 0), ends with " sec", and
    // has emphasis 1. Both timing lines must appear.
    for (const auto& l : host.Logs()) {
        scaleLine |= l.text.rfind(L"SaveOutput_minmax in ", 0) == 0 && l.text.ends_with(L" sec") && l.emphasis == 1;
        rleLine |= l.text.rfind(L"SaveOutput_RLE_Save in ", 0) == 0 && l.text.ends_with(L" sec") && l.emphasis == 1;
    }
    EXPECT_TRUE(scaleLine);
    EXPECT_TRUE(rleLine);
}

// ---- HFenergy and EIG mode ---------------------------------------------------------

TEST(NativeHFenergy, LoadedHFenergySurvivesASaveOutsideEigMode)
{
    TempDir dir;
    auto src = NewObject();
    FillFrame(*src, CHANNEL_TEX | CHANNEL_HFENERGY);
    const std::vector<float> hf = Copy(F(*src, FIELD_HFENERGY), src->cellCount);
    const auto first = dir / "a.kvc";
    // Only TEX is requested; the HFenergy block appears because the source holds the field.
    SaveAndParse(*src, first, CHANNEL_TEX);

    // KVC -> KVC, as the converter does it: load, save again, load again.
    auto mid = NewObject();
    ASSERT_EQ(Load(*mid, first), 1);
    const auto second = dir / "b.kvc";
    // The loaded mask is reused as the save mask. The object is not in EIG mode, so the loaded
    // HFenergy must be written again rather than rebuilt.
    const Saved s = SaveAndParse(*mid, second, mid->channelMask);
    EXPECT_TRUE(s.parsed.mask & CHANNEL_HFENERGY);
    const float scale = MaxFiniteOf(hf.data(), hf.size(), true) / 32767.0f;
    // The first file is checked against the original values. The second check re-quantises the
    // already quantised values with a scale recomputed from them.
    CheckChannel("HFenergy, first save", hf, ParseFrame(ReadFileBytes(first)).hfEnergy, F(*mid, FIELD_HFENERGY), true,
                 scale);
    const std::vector<float> midHf = Copy(F(*mid, FIELD_HFENERGY), mid->cellCount);
    auto dst = NewObject();
    ASSERT_EQ(Load(*dst, second), 1);
    CheckChannel("HFenergy, converted", midHf, s.parsed.hfEnergy, F(*dst, FIELD_HFENERGY), true,
                 MaxFiniteOf(midHf.data(), midHf.size(), true) / 32767.0f);
}

TEST(NativeEigMode, HFenergyComesFromTheFirstTextureAndUnmarkedCoordinatesRestart)
{
    TempDir dir;
    auto src = NewObject();
    FillFrame(*src, CHANNEL_TEX | CHANNEL_HFENERGY);
    // In EIG mode, the save derives HFenergy from texture X and rewrites the unmarked texture
    // coordinates in the source fields.
    src->eigMode = 1;
    const int64_t n = src->cellCount;
    uint16_t* flags = U(*src, FIELD_FLAGS);
    // Every third cell (0, 3, 6, …) is marked; the rest are not.
    for (int64_t i = 0; i < n; ++i) flags[i] = (i % 3 == 0) ? VOXEL_EIG_MARKED : 0;
    const std::vector<float> texX = Copy(F(*src, FIELD_OUT_TEXTURE_X), n);
    const std::vector<float> texY = Copy(F(*src, FIELD_OUT_TEXTURE_Y), n);

    const Saved s = SaveAndParse(*src, dir / "eig.kvc", CHANNEL_TEX);
    // HFenergy is written although neither the save mask nor a request asked for it.
    EXPECT_EQ(s.parsed.mask, CHANNEL_TEX | CHANNEL_HFENERGY | CHANNEL_FLAGS);
    // The HFenergy block holds the first texture field's values.
    const float scale = MaxFiniteOf(texX.data(), texX.size(), true) / 32767.0f;
    EXPECT_EQ(s.parsed.hfEnergy.scale, scale);
    for (int64_t i = 0; i < n; ++i) ASSERT_EQ(static_cast<int16_t>(s.parsed.hfEnergy.codes[i]), SignedCode(texX[i], scale));

    // Marked voxels keep their coordinates; the others hold the start coordinates.
    const float largest = std::max({src->gridAxis[0].Lmax, src->gridAxis[1].Lmax, src->gridAxis[2].Lmax});
    const float k = 1.0f / largest;
    const int ny = src->Ny(), nz = src->Nz();
    for (int64_t i = 0; i < n; ++i) {
        // Cell i = (x·ny + y)·nz + z. For example, with ny = 4 and nz = 5, i = 27 gives x = 1 and
        // y = 5 % 4 = 1.
        const int64_t x = i / (int64_t{ny} * nz), y = (i / nz) % ny;
        if (i % 3 == 0) {
            // These checks read the source after the save. Marked cells keep their texture Y
            // unchanged.
            ASSERT_EQ(F(*src, FIELD_OUT_TEXTURE_Y)[i], texY[i]);
        } else {
            // Unmarked cells are reset to the start coordinate x·voxelSize/largest (and likewise
            // y).
            ASSERT_EQ(F(*src, FIELD_OUT_TEXTURE_X)[i], static_cast<float>(x) * src->voxelSize * k);
            ASSERT_EQ(F(*src, FIELD_OUT_TEXTURE_Y)[i], static_cast<float>(y) * src->voxelSize * k);
        }
    }
}

// ---- Nested-simulation records -------------------------------------------------------

/// A host node that says it is a bridge but is not one.
class FakeBridgeNode : public BaseKVRNode {
public:
    // It reports the bridge node kind without being an NSimBridge. The save must write no record
    // for it, which is why five nodes yield three records.
    int NodeType() override { return kNSimBridgeKind; }
};

class OtherNode : public BaseKVRNode {
public:
    int NodeType() override { return 0; }
};

TEST(NativeRecords, OneRecordPerRealBridgeWithInvertedAsZeroOrOne)
{
    TempDir dir;
    auto src = NewObject();
    FillFrame(*src, CHANNEL_SMOKE);
    auto other = NewObject();

    NSimBridge plain, flagged, flipped;
    plain.axis = 0;
    plain.box = SDBox({0, 0, 0}, {10, 10, 10});
    flagged.axis = 1;
    // The source value is -1; the record stores it as 1.
    flagged.inverted = -1;  // any non-zero host value means inverted
    flagged.simulationB = other.get();
    flagged.box = SDBox({1, 2, 3}, {4, 5, 6});
    flipped.axis = 2;
    flipped.inverted = 0;
    // Because the saving object is simulation B, the stored inversion is flipped, so 0 is written
    // as 1.
    flipped.simulationB = src.get();  // the writer is simulation B: stored flipped
    flipped.box = SDBox({-1, -2, -3}, {7, 8, 9});
    FakeBridgeNode fake;
    OtherNode source;
    // Records follow node order, skipping the fake bridge and the plain node: plain, flagged,
    // flipped.
    src->nodes = {&plain, &fake, &source, &flagged, &flipped};

    const Saved s = SaveAndParse(*src, dir / "r.kvc", CHANNEL_SMOKE);
    // After this, src no longer holds pointers to these stack objects when the test ends.
    src->nodes.clear();
    ASSERT_EQ(s.parsed.records.size(), 3u);
    // The record count is also read straight from the bytes at a fixed offset, independent of
    // ParseFrame.
    EXPECT_EQ(I32At(s.bytes, 79), 3);
    // plain stays 0, flagged's -1 becomes 1, and flipped's 0 becomes 1 because the writer is
    // simulation B.
    const int32_t axes[3] = {0, 1, 2}, inverted[3] = {0, 1, 1};
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(s.parsed.records[r].axis, axes[r]);
        EXPECT_EQ(s.parsed.records[r].inverted, inverted[r]);
    }
    EXPECT_EQ(s.parsed.records[1].pmin[2], 3.0f);
    EXPECT_EQ(s.parsed.records[2].pmax[0], 7.0f);

    auto dst = NewObject();
    // A stale bridge from an earlier frame is present before the load. The load replaces the list,
    // so the count is 3, not 4.
    dst->bridges.push_back(new renderNSimBridge);  // a previous frame's record goes
    ASSERT_EQ(Load(*dst, dir / "r.kvc"), 1);
    ASSERT_EQ(dst->bridges.size(), 3u);
    EXPECT_EQ(dst->bridges[1]->PMin[1], 2.0f);
    // The extent is the box size plus a 1e-6 padding: flagged spans 1 to 4 in x, giving 3 + 1e-6.
    EXPECT_FLOAT_EQ(dst->bridges[1]->extent[0], 3.0f + 1e-6f);
    EXPECT_EQ(dst->bridges[2]->inverted, 1);
}

struct BlendRow {
    int32_t axis, inverted;
    SDPoint3 p;
    float expected;
};

TEST(NativeRecords, BlendFactorFollowsTheBoxAlongItsAxis)
{
    // The box spans 0 to 10 on every axis. Along axis 0 the factor falls from 1 at x = 0 to 0
    // beyond 10, and inversion reverses this. A point outside the box on another axis gives 1.
    // Axis 2 at z = 2.5 gives 1 − 0.25 = 0.75. Axes 7 and -1 give 0 uninverted and 1 inverted.
    const BlendRow rows[] = {
        {0, 0, {0, 5, 5}, 1.0f},    {0, 0, {5, 5, 5}, 0.5f},   {0, 0, {11, 5, 5}, 0.0f},
        {0, 1, {0, 5, 5}, 0.0f},    {0, 1, {5, 5, 5}, 0.5f},   {0, 1, {11, 5, 5}, 1.0f},
        {0, 0, {5, 11, 5}, 1.0f},   {0, 1, {5, 5, -1}, 1.0f},  {0, 1, {11, 11, 5}, 1.0f},
        {0, 0, {-1, 5, 5}, 1.0f},   {0, 1, {-1, 5, 5}, 0.0f},  {2, 0, {5, 5, 2.5f}, 0.75f},
        {7, 0, {5, 5, 5}, 0.0f},    {7, 1, {5, 5, 5}, 1.0f},   {-1, 1, {5, 5, 5}, 1.0f},
    };
    for (const BlendRow& r : rows) {
        renderNSimBridge b;
        b.axis = r.axis;
        b.inverted = r.inverted;
        for (int a = 0; a < 3; ++a) {
            b.PMin[a] = 0.0f;
            b.PMax[a] = 10.0f;
        }
        // UpdateExtents must run after PMin and PMax are set, because the extent used by
        // NSimBlendFactor is derived there.
        b.UpdateExtents();
        EXPECT_NEAR(b.NSimBlendFactor(r.p), r.expected, 1e-6f) << "axis " << r.axis << " inverted " << r.inverted
                                                                << " p " << r.p.x << "," << r.p.y << "," << r.p.z;
    }
    // A region of no thickness along its axis divides by its padding.
    renderNSimBridge thin;
    thin.axis = 1;
    for (int a = 0; a < 3; ++a) thin.PMin[a] = thin.PMax[a] = 4.0f;
    thin.UpdateExtents();
    // With zero thickness, the extent along the axis is just the 1e-6 padding, so the division
    // stays finite and the box's point gives 1.
    EXPECT_EQ(thin.extent[1], 1e-6f);
    EXPECT_EQ(thin.NSimBlendFactor({4, 4, 4}), 1.0f);
}

}  // namespace KVR_UNITY_ID
