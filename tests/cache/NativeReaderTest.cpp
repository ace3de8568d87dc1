// Native frame readers: hand-made files of versions 30, 40 and 41, partial loads, the
// header operations, damaged headers refused before the object changes, the wait for
// a cache that is still being written, loads into the simulation set and the version
// test.
#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "cache/NativeFrameLayout.h"
#include "core/SmokeDynamicsMem.h"
#include "platform/FieldMemory.h"
#include "KvcFrameFixture.h"
#include "KvcTestFile.h"
#include "platform/WideString.h"
#include "support/RecordingHost.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

using namespace kvctest;

std::wstring W(const std::filesystem::path& p) { return FromPath(p); }
float* F(SmokeDynamicsMem& o, FieldId id) { return static_cast<float*>(o.fieldData[id]); }
uint16_t* U(SmokeDynamicsMem& o, FieldId id) { return static_cast<uint16_t*>(o.fieldData[id]); }

int Load(SmokeDynamicsMem& o, const std::filesystem::path& path, ChannelMask wanted = 0xFFFFF, int into = 0)
{
    vfFrameIOInfo info;
    return o.LoadOutput(W(path).c_str(), &info, 0, wanted, into);
}

int64_t Save(SmokeDynamicsMem& o, const std::filesystem::path& path, ChannelMask mask)
{
    vfFrameIOInfo info;
    return o.SaveOutput(W(path).c_str(), mask, &info, 2);
}

constexpr int kCells = 8 * 8 * 9;

/// kCells codes: value codes with a zero run in the middle (the run written as a
/// marker pair, so the reader's run handling is part of every hand-made block).
struct HandBlock {
    std::vector<uint16_t> codes;   ///< as stored
    std::vector<uint16_t> values;  ///< as expanded
};

HandBlock MakeHandBlock(int salt, bool isSigned)
{
    HandBlock b;
    const uint16_t marker = isSigned ? 0x7FFF : 0xFFFF;
    for (int i = 0; i < kCells;) {
        if (i == 100) {
            b.codes.push_back(marker);
            b.codes.push_back(200);
            b.values.insert(b.values.end(), 200, 0);
            i += 200;
            continue;
        }
        const uint16_t v = static_cast<uint16_t>(isSigned ? static_cast<int16_t>((i * 37 + salt) % 2001 - 1000)
                                                          : (i * 53 + salt) % 60000);
        b.codes.push_back(v == marker ? 1 : v);
        b.values.push_back(v == marker ? 1 : v);
        ++i;
    }
    return b;
}

/// A file of `version` with smoke, temperature, texture (with the HFenergy bit) and
/// flags, and one record (inverted stored as 2) from version 31 on.
Bytes MakeVersionFile(uint16_t version, HandBlock& smoke, HandBlock& temp, HandBlock (&tex)[3],
                      std::vector<uint16_t>& flags)
{
    HeaderFields h;
    h.version = version;
    h.mask = 0x40 | 0x8 | 0x4 | 0x10 | 0x100;
    Bytes b;
    PutHeader(b, h);
    if (version >= 31) {
        PutLE(b, 1, 4);
        for (int32_t v : {2, 2}) PutLE(b, static_cast<uint32_t>(v), 4);  // axis 2, inverted 2
        for (float v : {0.f, 1.f, 2.f, 3.f, 4.f, 5.f}) PutF32(b, v);
    }
    smoke = MakeHandBlock(3, false);
    temp = MakeHandBlock(5, true);
    PutF32(b, 0.5f);
    PutBlock16(b, version, smoke.codes);
    PutF32(b, 0.25f);
    PutBlock16(b, version, temp.codes);
    for (float v : {1.f, 2.f, 3.f}) PutF32(b, v);  // phases
    for (float v : {0.125f, 0.25f, 0.5f}) PutF32(b, v);
    for (int c = 0; c < 3; ++c) {
        tex[c] = MakeHandBlock(10 + c, true);
        PutBlock16(b, version, tex[c].codes);
    }
    for (float v : {0.75f, 0.f, 0.f}) PutF32(b, v);  // second part: x scale set
    if (version >= 31) {
        PutBlock16(b, version, MakeHandBlock(20, true).codes);  // HFenergy
    } else {
        for (int c = 0; c < 3; ++c) PutBlock16(b, version, MakeHandBlock(20 + c, true).codes);
    }
    flags.clear();
    if (version >= 31) {
        for (int i = 0; i < kCells; ++i) flags.push_back(static_cast<uint16_t>((i * 7) & 0x1FF));
        PutBlock16(b, version, flags);
    } else {
        std::vector<uint8_t> bytes;
        for (int i = 0; i < kCells; ++i) {
            bytes.push_back(static_cast<uint8_t>((i * 7) % 255));
            flags.push_back(bytes.back());
        }
        PutByteBlock(b, bytes);
    }
    return b;
}

class NativeVersions : public ::testing::TestWithParam<uint16_t> {};

TEST_P(NativeVersions, HandMadeFilesLoadWithTheirCountWidthsRecordsAndFlags)
{
    const uint16_t version = GetParam();
    TempDir dir;
    HandBlock smoke, temp, tex[3];
    std::vector<uint16_t> flags;
    const auto path = dir / "v.kvc";
    WriteFileBytes(path, MakeVersionFile(version, smoke, temp, tex, flags));

    auto o = NewObject();
    ASSERT_EQ(Load(*o, path), 1);
    EXPECT_EQ(o->cellCount, kCells);
    EXPECT_EQ(o->frame, 7);
    EXPECT_EQ(o->phaseB, 3.0f);
    for (int i = 0; i < kCells; ++i) {
        ASSERT_EQ(F(*o, FIELD_OUT_SMOKE)[i], static_cast<float>(smoke.values[i]) * 0.5f) << i;
        ASSERT_EQ(F(*o, FIELD_OUT_TEMPERATURE)[i], static_cast<float>(static_cast<int16_t>(temp.values[i])) * 0.25f);
        ASSERT_EQ(F(*o, FIELD_OUT_TEXTURE_Z)[i], static_cast<float>(static_cast<int16_t>(tex[2].values[i])) * 0.5f);
        ASSERT_EQ(U(*o, FIELD_FLAGS)[i], flags[i]);
    }
    const HandBlock hf = MakeHandBlock(20, true);
    ASSERT_NE(F(*o, FIELD_HFENERGY), nullptr);
    if (version >= 31) {
        for (int i = 0; i < kCells; ++i)
            ASSERT_EQ(F(*o, FIELD_HFENERGY)[i], static_cast<float>(static_cast<int16_t>(hf.values[i])) * 0.75f);
        ASSERT_EQ(o->bridges.size(), 1u);
        EXPECT_EQ(o->bridges[0]->axis, 2);
        EXPECT_EQ(o->bridges[0]->inverted, 1);  // any non-zero flag is stored as 1
        EXPECT_EQ(o->bridges[0]->PMax[2], 5.0f);
    } else {
        // Old files carried three blocks there; they are passed over.
        EXPECT_EQ(F(*o, FIELD_HFENERGY)[0], 0.0f);
        EXPECT_TRUE(o->bridges.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, NativeVersions, ::testing::Values(uint16_t{30}, uint16_t{40}, uint16_t{41}));

// ---- Partial loads -------------------------------------------------------------------

TEST(NativeReader, WantedSmokeOnlyDecodesSmokeAndTheFlags)
{
    TempDir dir;
    auto src = NewObject();
    FillFrame(*src, CHANNEL_FIRE | CHANNEL_SMOKE | CHANNEL_TEMP | CHANNEL_OXY);
    ASSERT_EQ(Save(*src, dir / "a.kvc", 0xFFFFF), 1);
    auto full = NewObject();
    ASSERT_EQ(Load(*full, dir / "a.kvc"), 1);

    auto o = NewObject();
    ASSERT_EQ(Load(*o, dir / "a.kvc", CHANNEL_SMOKE), 1);
    EXPECT_EQ(o->channelMask, CHANNEL_FIRE | CHANNEL_SMOKE | CHANNEL_TEMP | CHANNEL_OXY | CHANNEL_FLAGS);
    EXPECT_EQ(F(*o, FIELD_OUT_FIRE), nullptr);
    EXPECT_EQ(F(*o, FIELD_OUT_TEMPERATURE), nullptr);
    EXPECT_EQ(F(*o, FIELD_OUT_OXYGEN), nullptr);
    ASSERT_NE(F(*o, FIELD_OUT_SMOKE), nullptr);
    for (int64_t i = 0; i < o->cellCount; ++i) {
        ASSERT_EQ(F(*o, FIELD_OUT_SMOKE)[i], F(*full, FIELD_OUT_SMOKE)[i]);
        ASSERT_EQ(U(*o, FIELD_FLAGS)[i], U(*full, FIELD_FLAGS)[i]);
    }
}

TEST(NativeReader, NothingWantedAllocatesNothing)
{
    TempDir dir;
    auto src = NewObject();
    FillFrame(*src, CHANNEL_SMOKE);
    ASSERT_EQ(Save(*src, dir / "a.kvc", CHANNEL_SMOKE), 1);
    auto o = NewObject();
    ASSERT_EQ(Load(*o, dir / "a.kvc", 0), 1);
    EXPECT_EQ(o->channelMask, CHANNEL_SMOKE | CHANNEL_FLAGS);
    EXPECT_EQ(U(*o, FIELD_FLAGS), nullptr);
    EXPECT_EQ(o->cellCount, src->cellCount);
}

TEST(NativeReader, ObstacleFillingWithoutAChannelToFillGivesZero)
{
    TempDir dir;
    RecordingHost host;
    host.fillObstacles = true;
    auto src = NewObject();
    FillFrame(*src, CHANNEL_COL);
    ASSERT_EQ(Save(*src, dir / "c.kvc", CHANNEL_COL), 1);
    auto o = NewObject();
    o->SetHost(&host);
    EXPECT_EQ(Load(*o, dir / "c.kvc"), 0);
    EXPECT_EQ(host.frameLoadedCalls, 0);
}

TEST(NativeReader, SimulationSetTakesTheSameValuesAsTheOutputSet)
{
    TempDir dir;
    auto src = NewObject();
    const ChannelMask all =
        CHANNEL_FIRE | CHANNEL_SMOKE | CHANNEL_TEMP | CHANNEL_COL | CHANNEL_VEL | CHANNEL_TEX | CHANNEL_OXY;
    FillFrame(*src, all);
    ASSERT_EQ(Save(*src, dir / "s.kvc", all), 1);
    auto out = NewObject();
    ASSERT_EQ(Load(*out, dir / "s.kvc"), 1);

    RecordingHost host;
    auto sim = NewObject();
    sim->SetHost(&host);
    ASSERT_EQ(Load(*sim, dir / "s.kvc", 0xFFFFF, 1), 1);
    const std::pair<FieldId, FieldId> pairs[] = {
        {FIELD_FUEL, FIELD_OUT_FIRE},          {FIELD_SMOKE, FIELD_OUT_SMOKE},         {FIELD_TEMPERATURE, FIELD_OUT_TEMPERATURE},
        {FIELD_VELOCITY_Y, FIELD_OUT_VELOCITY_Y}, {FIELD_TEXTURE_X, FIELD_OUT_TEXTURE_X}, {FIELD_TEXTURE_BZ, FIELD_OUT_TEXTURE_BZ},
        {FIELD_OXYGEN, FIELD_OUT_OXYGEN}};
    for (auto [simId, outId] : pairs) {
        SCOPED_TRACE(simId);
        ASSERT_NE(F(*sim, simId), nullptr);
        for (int64_t i = 0; i < out->cellCount; ++i) ASSERT_EQ(F(*sim, simId)[i], F(*out, outId)[i]) << i;
    }
    for (int64_t i = 0; i < out->cellCount; ++i) {
        ASSERT_EQ(U(*sim, FIELD_COLOR_G)[i], U(*out, FIELD_COLOR_G)[i]);
        ASSERT_EQ(U(*sim, FIELD_FLAGS)[i], U(*out, FIELD_FLAGS)[i]);
    }
}

// ---- Header operations -------------------------------------------------------------

TEST(NativeReader, HeaderOperationsReadTheNativeHeader)
{
    TempDir dir;
    auto src = NewObject();
    FillFrame(*src, CHANNEL_SMOKE | CHANNEL_VEL);
    src->gridCells[0].N0 = 3;
    src->gridCells[1].Nmax = 40;
    src->adaptive = 1;
    ASSERT_EQ(Save(*src, dir / "h.kvc", 0xFFFFF), 1);

    auto o = NewObject();
    vfCacheHeader header;
    header.frame = -5;
    ASSERT_EQ(o->LoadOutputHeader(W(dir / "h.kvc").c_str(), &header), 1);
    EXPECT_EQ(header.frame, -5);  // left as the caller set it
    EXPECT_EQ(header.N[2], 11);
    EXPECT_EQ(header.N0[0], 3);
    EXPECT_EQ(header.Nmax[1], 40);
    EXPECT_EQ(header.adaptive, 1);
    EXPECT_EQ(header.voxelSize, 0.25f);
    EXPECT_EQ(header.channelMask, CHANNEL_SMOKE | CHANNEL_VEL | CHANNEL_FLAGS);

    int frame = 0, adaptiveFlag = 0;
    float vs = 0, lx = 0, ly = 0, lz = 0;
    ASSERT_TRUE(o->GetOutputInfo(W(dir / "h.kvc").c_str(), nullptr, &frame, &adaptiveFlag, &vs, &lx, &ly, &lz));
    EXPECT_EQ(frame, src->frame);
    EXPECT_EQ(adaptiveFlag, 1);
    EXPECT_EQ(vs, 0.25f);
    EXPECT_EQ(lz, src->gridAxis[2].Lmax);
    EXPECT_EQ(o->channelMask, header.channelMask);
    EXPECT_FALSE(o->GetOutputInfo(L"", nullptr, &frame, &adaptiveFlag, &vs, &lx, &ly, &lz));

    // Operation 6 resets the object and takes the header's geometry, nothing derived.
    auto applied = NewObject();
    FillFrame(*applied, CHANNEL_FIRE, {8, 8, 8});
    const int64_t cellsBefore = applied->cellCount;
    ASSERT_EQ(applied->ApplyOutputHeader(W(dir / "h.kvc").c_str()), 1);
    EXPECT_EQ(F(*applied, FIELD_OUT_FIRE), nullptr);
    EXPECT_EQ(applied->gridCells[0].N, 9);
    EXPECT_EQ(applied->gridCells[0].N0, 3);
    EXPECT_EQ(applied->cellCount, cellsBefore);
    EXPECT_EQ(applied->channelMask, header.channelMask);
}

TEST(NativeReader, EndingsDecideWhichOperationReadsWhat)
{
    TempDir dir;
    auto src = NewObject();
    FillFrame(*src, CHANNEL_SMOKE);
    ASSERT_EQ(Save(*src, dir / "FRAME.KVC", CHANNEL_SMOKE), 1);
    ASSERT_EQ(Save(*src, dir / "frame.dat", CHANNEL_SMOKE), 1);
    auto o = NewObject();
    vfCacheHeader header;
    EXPECT_EQ(Load(*o, dir / "FRAME.KVC"), 1);
    EXPECT_EQ(o->LoadOutputHeader(W(dir / "FRAME.KVC").c_str(), &header), 1);  // endings in any case
    EXPECT_EQ(Load(*o, dir / "frame.dat"), 1);  // a frame load reads any other ending as native
    EXPECT_EQ(o->LoadOutputHeader(W(dir / "frame.dat").c_str(), &header), 2);
    EXPECT_EQ(o->ApplyOutputHeader(W(dir / "frame.dat").c_str()), 2);
    EXPECT_EQ(o->LoadOutputHeader(W(dir / "missing.kvc").c_str(), &header), 0);
    EXPECT_EQ(Load(*o, dir / "missing.kvc"), 4);
}

TEST(NativeReader, IsOldCacheVersionReadsTheVersionWord)
{
    TempDir dir;
    auto src = NewObject();
    FillFrame(*src, CHANNEL_SMOKE);
    ASSERT_EQ(Save(*src, dir / "a.kvc", CHANNEL_SMOKE), 1);
    Bytes newer = ReadFileBytes(dir / "a.kvc");
    newer[0] = 42;
    WriteFileBytes(dir / "newer.kvc", newer);
    WriteFileBytes(dir / "newer.kvs", newer);
    WriteFileBytes(dir / "newer.bin", newer);
    WriteFileBytes(dir / "x.f3d", newer);
    WriteFileBytes(dir / "short.kvc", Bytes{41});

    auto o = NewObject();
    auto old = [&](const char* name) { return o->IsOldCacheVersion(W(dir / name).c_str()); };
    EXPECT_TRUE(old("a.kvc"));
    EXPECT_FALSE(old("newer.kvc"));
    EXPECT_FALSE(old("newer.kvs"));
    EXPECT_TRUE(old("newer.bin"));  // an unknown ending counts as version 0
    EXPECT_TRUE(old("x.f3d"));
    EXPECT_FALSE(old("short.kvc"));
    EXPECT_FALSE(old("missing.kvc"));
}

// ---- Damaged headers ---------------------------------------------------------------

struct ForgedHeader {
    const char* name;
    size_t offset;
    uint32_t value;
};

const ForgedHeader kForged[] = {
    {"N.x below 8", 38, 7},
    {"N.y negative", 42, 0xFFFFFFFFu},
    {"N.z huge", 46, 0x7FFFFFFFu},
    {"cells beyond the file", 38, 10000000},
    {"voxel size 0", 10, 0},
    {"voxel size negative", 10, 0xBF800000u},
    {"voxel size NaN", 10, 0x7FC00000u},
    {"voxel size inf", 10, 0x7F800000u},
    {"L.y NaN", 18, 0x7FC00000u},
    {"Lmax.z inf", 34, 0xFF800000u},
    {"N0.x above 2^30", 50, 0x40000001u},
    {"N0.y below -2^30", 54, 0xBFFFFFFFu},
    {"N0.z near 2^31", 58, 0x7FFFFFF0u},
    {"grid ends past 2^30", 50, 0x3FFFFFFCu},
    {"Nmax.x above 2^30", 62, 0x40000001u},
    {"Nmax.z most negative", 70, 0x80000000u},
    {"record count negative", 79, 0xFFFFFFFFu},
    {"record count too large", 79, 1000000},
};

TEST(NativeReader, DamagedHeadersAreRefusedBeforeTheObjectChanges)
{
    TempDir dir;
    auto src = NewObject();
    FillFrame(*src, CHANNEL_SMOKE | CHANNEL_TEMP);
    ASSERT_EQ(Save(*src, dir / "good.kvc", 0xFFFFF), 1);
    const Bytes good = ReadFileBytes(dir / "good.kvc");

    for (const ForgedHeader& f : kForged) {
        SCOPED_TRACE(f.name);
        Bytes bad = good;
        for (int i = 0; i < 4; ++i) bad[f.offset + i] = static_cast<uint8_t>(f.value >> (8 * i));
        const auto path = dir / "bad.kvc";
        WriteFileBytes(path, bad);

        RecordingHost host;
        auto o = NewObject();
        FillFrame(*o, CHANNEL_FIRE, {8, 9, 10});
        o->SetHost(&host);
        o->bridges.push_back(new renderNSimBridge);
        void* fire = o->fieldData[FIELD_OUT_FIRE];
        const int64_t cells = o->cellCount;
        const float vs = o->voxelSize;

        EXPECT_EQ(Load(*o, path), 8);
        EXPECT_EQ(o->fieldData[FIELD_OUT_FIRE], fire);
        EXPECT_EQ(o->cellCount, cells);
        EXPECT_EQ(o->voxelSize, vs);
        EXPECT_EQ(o->gridCells[1].N, 9);
        EXPECT_EQ(o->bridges.size(), 1u);
        EXPECT_EQ(host.Logs().size(), 1u);
        if (!host.Logs().empty()) {
            EXPECT_EQ(host.Logs()[0].text.rfind(L"File error: damaged cache header (", 0), 0u);
        }

        if (f.offset < 79) {  // the record list is not part of the header operations
            vfCacheHeader header;
            EXPECT_EQ(o->LoadOutputHeader(W(path).c_str(), &header), 0);
            int frame;
            float v;
            EXPECT_FALSE(o->GetOutputInfo(W(path).c_str(), nullptr, &frame, nullptr, &v, nullptr, nullptr, nullptr));
            EXPECT_EQ(o->ApplyOutputHeader(W(path).c_str()), 0);
            EXPECT_EQ(o->fieldData[FIELD_OUT_FIRE], fire) << "refused before Reset";
        }
    }
    // Every cut of the header itself is refused the same way.
    for (size_t cut = 0; cut < 79 + 4; ++cut) {
        WriteFileBytes(dir / "cut.kvc", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut)));
        auto o = NewObject();
        EXPECT_EQ(Load(*o, dir / "cut.kvc"), 8) << cut;
    }
}

// Single damages that a frame's own header or sections give away: a flag byte or mask
// bit no writer stores (refused with the header), a quantisation scale no writer stores,
// and sections that do not end the file. Each is refused; the undamaged frame loads.
TEST(NativeReader, DamagesTheRestOfTheFrameGivesAwayAreRefused)
{
    TempDir dir;
    auto src = NewObject();
    FillFrame(*src, CHANNEL_FIRE | CHANNEL_SMOKE | CHANNEL_TEMP | CHANNEL_VEL | CHANNEL_OXY, {8, 9, 10});
    ASSERT_EQ(Save(*src, dir / "good.kvc", 0xFFFFF), 1);
    const Bytes good = ReadFileBytes(dir / "good.kvc");
    const uint32_t mask = static_cast<uint32_t>(good[75]) | static_cast<uint32_t>(good[76]) << 8;
    ASSERT_EQ(mask, 0x40u | CHANNEL_FIRE | CHANNEL_SMOKE | CHANNEL_TEMP | CHANNEL_VEL | CHANNEL_OXY);
    ASSERT_EQ(good[79], 0);  // no records: the fuel section's scale is at 83
    constexpr size_t kFuelScale = 83;

    auto putF32 = [](Bytes& b, size_t at, float v) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(bits >> (8 * i));
    };
    auto getF32 = [](const Bytes& b, size_t at) {
        uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) bits |= static_cast<uint32_t>(b[at + i]) << (8 * i);
        float v;
        std::memcpy(&v, &bits, 4);
        return v;
    };
    struct Row {
        const char* name;
        std::function<void(Bytes&)> apply;
        const wchar_t* headerWhy;  ///< the header is refused with this cause; null: the sections
    };
    const Row rows[] = {
        {"adaptive flag 2", [](Bytes& b) { b[74] = 2; }, L"adaptive flag neither 0 nor 1"},
        {"adaptive flag 0x81", [](Bytes& b) { b[74] = 0x81; }, L"adaptive flag neither 0 nor 1"},
        {"unknown mask bit", [](Bytes& b) { b[76] |= 0x04; }, L"unknown channel bits"},
        {"mask bit 31", [](Bytes& b) { b[78] |= 0x80; }, L"unknown channel bits"},
        {"scale negative", [&](Bytes& b) { putF32(b, kFuelScale, -getF32(b, kFuelScale)); }, nullptr},
        {"scale NaN", [&](Bytes& b) { putF32(b, kFuelScale, std::nanf("")); }, nullptr},
        {"scale infinite", [&](Bytes& b) { putF32(b, kFuelScale, INFINITY); }, nullptr},
        {"bytes appended", [](Bytes& b) { b.insert(b.end(), 8, 0); }, nullptr},
        {"oxygen bit cleared", [](Bytes& b) { b[76] &= static_cast<uint8_t>(~0x02); }, nullptr},
        {"version with narrow counts", [](Bytes& b) { b[0] = 40; }, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Bytes bad = good;
        r.apply(bad);
        const auto path = dir / "bad.kvc";
        WriteFileBytes(path, bad);
        for (int into : {0, 1}) {
            RecordingHost host;
            auto o = NewObject();
            o->SetHost(&host);
            EXPECT_EQ(Load(*o, path, 0xFFFFF, into), 8) << "into " << into;
            const auto logs = host.Logs();
            if (r.headerWhy) {
                ASSERT_EQ(logs.size(), 1u);
                EXPECT_EQ(logs[0].text, std::wstring(L"File error: damaged cache header (") + r.headerWhy + L"): " + W(path));
            } else {
                for (const auto& l : logs) EXPECT_EQ(l.text.find(L"damaged cache header"), std::wstring::npos);
            }
        }
        vfCacheHeader header;
        auto o = NewObject();
        EXPECT_EQ(o->LoadOutputHeader(W(path).c_str(), &header), r.headerWhy ? 0 : 1);
    }
    auto o = NewObject();
    EXPECT_EQ(Load(*o, dir / "good.kvc"), 1);
}

// Single-field damages that only the writers' own rules give away: a fixed grid fills its
// container from its origin or is a crop lying inside it (its size its cells times the
// voxel size), an adaptive grid's size is its cells times the voxel size, sizes are
// positive, no version is newer than the reader's. Each is refused by every reading
// operation with its cause; the values nothing pins, and a minimized fixed grid's crop,
// still load.
TEST(NativeReader, HeadersBreakingTheWritersRulesAreRefused)
{
    TempDir dir;
    auto frameOf = [&](bool adaptive) {
        auto src = NewObject();
        src->adaptive = adaptive ? 1 : 0;
        FillFrame(*src, CHANNEL_SMOKE | CHANNEL_TEMP, {8, 9, 10});
        if (adaptive) {
            for (int a = 0; a < 3; ++a) {
                src->gridCells[a].N0 = 2 + a;
                src->gridCells[a].Nmax = 30;
                src->gridAxis[a].Lmax = 7.5f;
            }
        }
        const auto path = dir / (adaptive ? "adaptive.kvc" : "fixed.kvc");
        EXPECT_EQ(Save(*src, path, 0xFFFFF), 1);
        return ReadFileBytes(path);
    };
    const Bytes fixedFrame = frameOf(false), adaptiveFrame = frameOf(true);
    auto putI32 = [](Bytes& b, size_t at, int32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
    };
    auto getF32 = [](const Bytes& b, size_t at) { return F32At(b, at); };
    auto putF32 = [&](Bytes& b, size_t at, float v) { putI32(b, at, std::bit_cast<int32_t>(v)); };
    auto steps = [&](Bytes& b, size_t at, int n) {
        putI32(b, at, std::bit_cast<int32_t>(getF32(b, at)) + n);  // n float steps away
    };
    constexpr const wchar_t* kFixed = L"fixed grid neither fills its container nor lies inside it";
    constexpr const wchar_t* kNotPositive = L"grid or container size not positive";
    constexpr const wchar_t* kAdaptiveSize = L"grid size not its cells times the voxel size";
    constexpr const wchar_t* kNewer = L"version newer than this program reads";
    struct Row {
        const char* name;
        bool adaptive;
        std::function<void(Bytes&)> apply;
        const wchar_t* why;  ///< null: the frame loads
    };
    const Row rows[] = {
        {"fixed N0.x 1", false, [&](Bytes& b) { putI32(b, 50, 1); }, kFixed},
        {"fixed N0.z -1", false, [&](Bytes& b) { putI32(b, 58, -1); }, kFixed},
        {"fixed L.x 4.7e-38", false, [&](Bytes& b) { putF32(b, 14, 4.7e-38f); }, kFixed},
        {"fixed L.z 64 float steps", false, [&](Bytes& b) { steps(b, 22, 64); }, kFixed},
        {"fixed crop past its container", false,
         [&](Bytes& b) {
             putF32(b, 26, 12 * getF32(b, 10));  // a container of 12 cells across: 5 + 8 do not fit
             putI32(b, 50, 5);
         },
         kFixed},
        {"fixed Lmax.y halved (9 cells in a container of 4.5)", false,
         [&](Bytes& b) { putF32(b, 30, 0.5f * getF32(b, 30)); }, kFixed},
        {"fixed Lmax.x negated", false, [&](Bytes& b) { putF32(b, 26, -getF32(b, 26)); }, kNotPositive},
        {"adaptive L.y negated", true, [&](Bytes& b) { putF32(b, 18, -getF32(b, 18)); }, kNotPositive},
        {"adaptive L.x 4.7e-38", true, [&](Bytes& b) { putF32(b, 14, 4.7e-38f); }, kAdaptiveSize},
        {"adaptive L.y 64 float steps", true, [&](Bytes& b) { steps(b, 18, 64); }, kAdaptiveSize},
        {"adaptive L.z one cell more", true, [&](Bytes& b) { putF32(b, 22, 11 * 0.25f); }, kAdaptiveSize},
        {"adaptive voxel size doubled", true, [&](Bytes& b) { putF32(b, 10, 0.5f); }, kAdaptiveSize},
        {"adaptive N.x one more (size unchanged)", true, [&](Bytes& b) { putI32(b, 38, 9); }, kAdaptiveSize},
        {"version 42", false, [&](Bytes& b) { b[0] = 42; }, kNewer},
        {"version 0x8029", true, [&](Bytes& b) { b[1] = 0x80; }, kNewer},
        // What no rule pins loads.
        {"adaptive L.x one float step", true, [&](Bytes& b) { steps(b, 14, 1); }, nullptr},
        {"adaptive L.y four float steps down", true, [&](Bytes& b) { steps(b, 18, -4); }, nullptr},
        // Frames converted from other programs' files carry container cells that are not
        // the fixed grid's.
        {"fixed Nmax.y N + 1", false, [&](Bytes& b) { putI32(b, 66, 10); }, nullptr},
        {"fixed Nmax.z 8 (below N)", false, [&](Bytes& b) { putI32(b, 70, 8); }, nullptr},
        // Minimizing crops a fixed grid inside its container.
        {"fixed crop inside its container", false,
         [&](Bytes& b) {
             putF32(b, 26, 12 * getF32(b, 10));
             putI32(b, 50, 4);
         },
         nullptr},
        {"fixed Lmax.y doubled", false, [&](Bytes& b) { putF32(b, 30, 2.0f * getF32(b, 30)); }, nullptr},
        {"fixed L.z one float step", false, [&](Bytes& b) { steps(b, 22, 1); }, nullptr},
        {"adaptive container and offset", true,
         [&](Bytes& b) {
             putI32(b, 50, -7);
             putI32(b, 62, 500);
             putF32(b, 26, 123.0f);
         },
         nullptr},
        {"fixed voxel size", false, [&](Bytes& b) { putF32(b, 10, 0.3f); }, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Bytes bad = r.adaptive ? adaptiveFrame : fixedFrame;
        r.apply(bad);
        const auto path = dir / "bad.kvc";
        WriteFileBytes(path, bad);
        for (int into : {0, 1}) {
            RecordingHost host;
            auto o = NewObject();
            o->SetHost(&host);
            EXPECT_EQ(Load(*o, path, 0xFFFFF, into), r.why ? 8 : 1) << "into " << into;
            if (r.why) {
                const auto logs = host.Logs();
                ASSERT_EQ(logs.size(), 1u);
                EXPECT_EQ(logs[0].text, std::wstring(L"File error: damaged cache header (") + r.why + L"): " + W(path));
            }
        }
        auto o = NewObject();
        vfCacheHeader header;
        EXPECT_EQ(o->LoadOutputHeader(W(path).c_str(), &header), r.why ? 0 : 1);
        int frame = 0;
        EXPECT_EQ(o->GetOutputInfo(W(path).c_str(), nullptr, &frame, nullptr, nullptr, nullptr, nullptr, nullptr),
                  r.why == nullptr);
        EXPECT_EQ(o->ApplyOutputHeader(W(path).c_str()), r.why ? 0 : 1);
    }
}

// Frames of every shape the object saves load again with the geometry they were saved
// with, bit for bit: fixed and adaptive grids, odd voxel sizes, grids of fewer than 8
// cells (raised to 8), long thin grids, a container that is not a whole number of cells
// and an Extra Detail grid (cells times a factor, the voxel size divided by it).
TEST(NativeReader, FramesOfEveryGridTheObjectSavesLoadAgain)
{
    TempDir dir;
    struct Shape {
        int n[3];
    };
    const Shape shapes[] = {{{1, 1, 1}}, {{200, 3, 7}}, {{8, 8, 8}}, {{13, 200, 9}}};
    const float voxels[] = {0.37f, 1e-3f, 0.25f, 3.3f};
    enum Way { kSimFixed, kSimFixedOddContainer, kSimDetail3, kSimDetail1_5, kChannelFixed, kSimAdaptive,
               kChannelAdaptive, kWays };
    int checked = 0;
    for (const Shape& s : shapes) {
        for (float v : voxels) {
            for (int way = 0; way < kWays; ++way) {
                SCOPED_TRACE(testing::Message() << s.n[0] << "x" << s.n[1] << "x" << s.n[2] << " voxel " << v
                                                << " way " << way);
                auto o = NewObject();
                float l[3];
                for (int a = 0; a < 3; ++a) l[a] = static_cast<float>(s.n[a]) * v;
                switch (way) {
                case kSimFixed:
                    ASSERT_TRUE(o->AllocateSimulationFields(s.n[0], s.n[1], s.n[2], l[0], l[1], l[2], v, false, true, 0));
                    break;
                case kSimFixedOddContainer:
                    ASSERT_TRUE(o->AllocateSimulationFields(s.n[0], s.n[1], s.n[2], l[0] * 1.013f, l[1] * 0.991f,
                                                            l[2] + 0.4f * v, v, false, true, 0));
                    break;
                case kSimDetail3:
                case kSimDetail1_5: {
                    const float f = way == kSimDetail3 ? 3.0f : 1.5f;
                    ASSERT_TRUE(o->AllocateSimulationFields(static_cast<int>(s.n[0] * f), static_cast<int>(s.n[1] * f),
                                                            static_cast<int>(s.n[2] * f), l[0], l[1], l[2], v / f,
                                                            false, true, 0));
                    break;
                }
                case kChannelFixed:
                    o->AllocateChannelFields(s.n[0], s.n[1], s.n[2], l[0], l[1], l[2], v, CHANNEL_SMOKE | CHANNEL_FLAGS);
                    break;
                case kSimAdaptive:
                    o->StartAdaptiveGrid(l[0] * 3.1f, l[1] * 3.1f, l[2] * 3.1f, v);
                    o->adaptiveFirstFrame = 0;
                    for (int a = 0; a < 3; ++a) o->gridCells[a].N0 = 5 - 3 * a;
                    ASSERT_TRUE(o->AllocateSimulationFields(s.n[0], s.n[1], s.n[2], l[0], l[1], l[2], v, true, true, 0));
                    break;
                case kChannelAdaptive:
                    o->adaptive = 1;
                    for (int a = 0; a < 3; ++a) {
                        o->gridCells[a].Nmax = 3 * s.n[a] + 1;
                        o->gridAxis[a].Lmax = 3.3f * l[a];
                        o->gridCells[a].N0 = a;
                    }
                    o->AllocateChannelFields(s.n[0], s.n[1], s.n[2], l[0], l[1], l[2], v, CHANNEL_SMOKE | CHANNEL_FLAGS);
                    break;
                }
                const auto path = dir / "shape.kvc";
                vfFrameIOInfo info;
                ASSERT_EQ(o->SaveOutput(W(path).c_str(), 0xFFFFF, &info, way == kChannelFixed || way == kChannelAdaptive ? 2 : 1), 1);
                vfCacheHeader saved;
                o->GetGeometry(saved);
                RecordingHost host;
                auto back = NewObject();
                back->SetHost(&host);
                ASSERT_EQ(Load(*back, path), 1) << (host.Logs().empty() ? "" : NarrowPath(host.Logs()[0].text));
                vfCacheHeader loaded;
                back->GetGeometry(loaded);
                EXPECT_EQ(std::bit_cast<uint32_t>(loaded.voxelSize), std::bit_cast<uint32_t>(saved.voxelSize));
                EXPECT_EQ(loaded.adaptive, saved.adaptive);
                for (int a = 0; a < 3; ++a) {
                    EXPECT_EQ(std::bit_cast<uint32_t>(loaded.L[a]), std::bit_cast<uint32_t>(saved.L[a])) << a;
                    EXPECT_EQ(std::bit_cast<uint32_t>(loaded.Lmax[a]), std::bit_cast<uint32_t>(saved.Lmax[a])) << a;
                    EXPECT_EQ(loaded.N[a], saved.N[a]) << a;
                    EXPECT_EQ(loaded.N0[a], saved.N0[a]) << a;
                    EXPECT_EQ(loaded.Nmax[a], saved.Nmax[a]) << a;
                }
                // Into the simulation set too, as a continued run reads it.
                auto sim = NewObject();
                EXPECT_EQ(Load(*sim, path, 0xFFFFF, 1), 1);
                ++checked;
            }
        }
    }
    EXPECT_EQ(checked, 4 * 4 * kWays);
}

TEST(NativeReader, OffsetsOutsideTheContainerAreAccepted)
{
    TempDir dir;
    auto src = NewObject();
    FillFrame(*src, CHANNEL_SMOKE);
    src->adaptive = 1;
    src->gridCells[0].N0 = -4;  // a container with an open side lets the grid run outside
    src->gridCells[2].N0 = 100;
    ASSERT_EQ(Save(*src, dir / "o.kvc", CHANNEL_SMOKE), 1);
    auto o = NewObject();
    ASSERT_EQ(Load(*o, dir / "o.kvc"), 1);
    EXPECT_EQ(o->gridCells[0].N0, -4);
    EXPECT_EQ(o->gridAxis[2].origin, 100 * 0.25f);
}

// Cell offsets, container cells and grid ends within [-2^30, 2^30] are placed; N0 is
// never compared with Nmax (open sides).
TEST(NativeReader, GridPlacementBoundsOfTheHeaderCheck)
{
    constexpr int32_t kB = int32_t{1} << 30;
    struct Row {
        const char* name;
        int32_t n0, nmax;  // of the x axis, whose N is 8
        bool placed;
    };
    const Row rows[] = {
        {"inside", 3, 64, true},
        {"lowest offset", -kB, 64, true},
        {"below the lowest offset", -kB - 1, 64, false},
        {"ends exactly at the bound", kB - 8, 64, true},
        {"ends one past the bound", kB - 7, 64, false},
        {"offset at the bound", kB, 64, false},
        {"offset at the int limit", 0x7FFFFFFF, 64, false},
        {"offset at the int minimum", INT32_MIN, 64, false},
        {"largest container", 0, kB, true},
        {"container above the bound", 0, kB + 1, false},
        {"container at the lowest bound", 0, -kB, true},
        {"container below the lowest bound", 0, -kB - 1, false},
        {"offset beyond the container (open side)", 500, 64, true},
        {"negative offset (open side)", -500, 64, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        KvcHeader h;
        h.voxelSize = 0.25f;
        for (int a = 0; a < 3; ++a) {
            h.N[a] = 8;
            h.Nmax[a] = 8;
            h.L[a] = h.Lmax[a] = 2.0f;
        }
        h.N0[0] = r.n0;
        h.Nmax[0] = r.nmax;
        const wchar_t* why = ValidateKvcHeader(h, 1 << 20);
        EXPECT_EQ(why == nullptr, r.placed) << (why ? NarrowPath(why) : "");
        // The same bounds hold on every axis.
        std::swap(h.N0[0], h.N0[2]);
        std::swap(h.Nmax[0], h.Nmax[2]);
        EXPECT_EQ(ValidateKvcHeader(h, 1 << 20) == nullptr, r.placed);
    }
}

// ---- Paths that are not regular files ----------------------------------------------

// A pipe, a folder or a device at a frame's path reads as a missing file, and nothing
// waits on it (a pipe nobody writes to blocks an ordinary open for ever).
TEST(NativeReader, PathsThatAreNotRegularFilesReadAsMissing)
{
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "pipe.kvc").c_str(), 0644), 0);
    std::filesystem::create_directories(dir / "folder.kvc");
    std::filesystem::create_symlink("/dev/zero", dir / "device.kvc");
    RunBounded(
        [&] {
            for (const char* name : {"pipe.kvc", "folder.kvc", "device.kvc"}) {
                SCOPED_TRACE(name);
                const std::wstring path = W(dir / name);
                RecordingHost host;
                auto o = NewObject();
                o->SetHost(&host);
                vfCacheHeader header;
                EXPECT_EQ(o->LoadOutputHeader(path.c_str(), &header), 0);
                EXPECT_EQ(o->ApplyOutputHeader(path.c_str()), 0);
                int frame = 0;
                EXPECT_FALSE(o->GetOutputInfo(path.c_str(), nullptr, &frame, nullptr, nullptr, nullptr, nullptr,
                                              nullptr));
                EXPECT_FALSE(o->IsOldCacheVersion(path.c_str()));
                EXPECT_EQ(Load(*o, dir / name), 4);
                EXPECT_EQ(o->LoadSim(path.c_str(), nullptr, &frame, true), 4);
                // The wait for a cache being written does not take it for one.
                o->mode = MODE_PROCESSING;
                o->SetWaitForCache(1, 0);
                EXPECT_EQ(Load(*o, dir / name), 4);
                EXPECT_TRUE(host.HasLog(L"Cache waiting timeout."));
            }
        },
        std::chrono::seconds(60));
}

// ---- Storage kept from frame to frame -----------------------------------------------

/// Every field of two objects holds the same bytes over the grid (and both hold the
/// same fields).
void ExpectSameFields(SmokeDynamicsMem& a, SmokeDynamicsMem& b)
{
    ASSERT_EQ(a.cellCount, b.cellCount);
    for (int id = 0; id < kFieldCount; ++id) {
        SCOPED_TRACE(id);
        ASSERT_EQ(a.fieldData[id] != nullptr, b.fieldData[id] != nullptr);
        if (!a.fieldData[id]) continue;
        const size_t bytes = static_cast<size_t>(a.cellCount) * FieldElementSize(FieldId(id));
        EXPECT_EQ(std::memcmp(a.fieldData[id], b.fieldData[id], bytes), 0);
    }
}

// A frame loaded into an object that held another is the frame loaded into a fresh one:
// storage kept from the last frame is cleared wherever no block fills it (a velocity or
// texture with a zero scale, colour, fields of the earlier frame's larger grid).
TEST(NativeReader, StorageKeptFromTheLastFrameLoadsLikeAFreshObject)
{
    TempDir dir;
    const ChannelMask all = CHANNEL_SMOKE | CHANNEL_TEMP | CHANNEL_FIRE | CHANNEL_VEL | CHANNEL_COL | CHANNEL_TEX |
                            CHANNEL_OXY;
    auto full = NewObject();
    FillFrame(*full, all, {20, 18, 22}, 3);
    ASSERT_EQ(Save(*full, dir / "full.kvc", 0xFFFFF), 1);
    // The same grid with velocity and texture all zero: their sections carry no blocks.
    auto quiet = NewObject();
    FillFrame(*quiet, all, {20, 18, 22}, 4);
    for (FieldId id : {FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z, FIELD_OUT_TEXTURE_X,
                       FIELD_OUT_TEXTURE_Y, FIELD_OUT_TEXTURE_Z, FIELD_OUT_TEXTURE_BX, FIELD_OUT_TEXTURE_BY,
                       FIELD_OUT_TEXTURE_BZ})
        std::memset(quiet->fieldData[id], 0, static_cast<size_t>(quiet->cellCount) * sizeof(float));
    ASSERT_EQ(Save(*quiet, dir / "quiet.kvc", 0xFFFFF), 1);
    // A grid a little smaller (storage kept) and one far smaller (storage replaced).
    auto smaller = NewObject();
    FillFrame(*smaller, all, {19, 18, 20}, 5);
    ASSERT_EQ(Save(*smaller, dir / "smaller.kvc", 0xFFFFF), 1);
    auto tiny = NewObject();
    FillFrame(*tiny, CHANNEL_SMOKE, {8, 9, 8}, 6);
    ASSERT_EQ(Save(*tiny, dir / "tiny.kvc", 0xFFFFF), 1);

    auto reused = NewObject();
    const char* order[] = {"full.kvc", "quiet.kvc", "full.kvc", "smaller.kvc", "tiny.kvc", "full.kvc", "quiet.kvc"};
    for (const char* name : order) {
        SCOPED_TRACE(name);
        void* smokeBefore = reused->fieldData[FIELD_OUT_SMOKE];
        const int64_t cellsBefore = reused->cellCount;
        ASSERT_EQ(Load(*reused, dir / name), 1);
        auto fresh = NewObject();
        ASSERT_EQ(Load(*fresh, dir / name), 1);
        ExpectSameFields(*reused, *fresh);
        // Storage that fits is kept; what reports as used follows the grid, not the room.
        if (smokeBefore && reused->cellCount <= cellsBefore && 2 * reused->cellCount >= cellsBefore) {
            EXPECT_EQ(reused->fieldData[FIELD_OUT_SMOKE], smokeBefore);
        }
        EXPECT_EQ(reused->GetMemoryUsed(), fresh->GetMemoryUsed());
        // Storage far larger than the grid is given back.
        EXPECT_LE(HeapUsableBytes(reused->fieldData[FIELD_OUT_SMOKE]),
                  2 * static_cast<size_t>(reused->cellCount) * sizeof(float) + 4096);
    }
}

// ---- Waiting for a cache ---------------------------------------------------------

TEST(NativeReader, WaitingForAMissingCacheEndsInEveryCase)
{
    TempDir dir;
    const auto missing = dir / "late.kvc";
    struct Row {
        int timeout;
        bool keepRunning;
        bool timeoutLine;
        int sleeps;  // calls to ContinueRunning
    };
    const Row rows[] = {
        {1, true, true, 1},    // tried twice, a second apart
        {0, true, true, 0},    // no time to wait: one try
        {-3, true, true, 0},   // a negative timeout gives up as well
        {5, false, false, 1},  // the host stops it after the first second
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.timeout);
        RecordingHost host;
        host.keepRunning = r.keepRunning;
        auto o = NewObject();
        o->SetHost(&host);
        o->mode = MODE_PROCESSING;
        o->SetWaitForCache(1, r.timeout);
        EXPECT_EQ(Load(*o, missing), 4);
        EXPECT_TRUE(host.HasLog(L"Waiting for the cache (DC is enabled)."));
        EXPECT_EQ(host.HasLog(L"Cache waiting timeout."), r.timeoutLine);
        EXPECT_EQ(host.continueRunningCalls.load(), r.sleeps);
    }
    // Outside the processing and Extra Detail modes nothing waits.
    RecordingHost host;
    auto o = NewObject();
    o->SetHost(&host);
    o->SetWaitForCache(1, 100);
    EXPECT_EQ(Load(*o, missing), 4);
    EXPECT_TRUE(host.Logs().empty());
}

}  // namespace KVR_UNITY_ID
