// Grid minimizing (operations 93, 94 and 105): the crop box, which channels decide it,
// which fields move, the refusal when a field is missing, and the geometry afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cache/KvcTestFile.h"
#include "cache/MinimizeGrid.h"
#include "core/CacheRecords.h"
#include "core/GridMapping.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VoxelFlags.h"
#include "platform/FieldMemory.h"
#include "support/RecordingHost.h"

namespace KVR_UNITY_ID {

struct Int3 {
    int32_t x, y, z;
    int32_t operator[](int a) const { return a == 0 ? x : a == 1 ? y : z; }
};

constexpr float kVoxel = 0.25f;

// An adaptive frame as a loader leaves it: geometry from a header, output fields of the
// mask allocated (zeroed).
void MakeFrame(SmokeDynamicsMem& o, Int3 n, Int3 n0, Int3 nmax, ChannelMask mask, bool adaptive = true)
{
    vfCacheHeader h;
    h.adaptive = adaptive ? 1 : 0;
    h.voxelSize = kVoxel;
    for (int a = 0; a < 3; ++a) {
        h.N[a] = n[a];
        h.N0[a] = n0[a];
        h.Nmax[a] = nmax[a];
        h.L[a] = static_cast<float>(n[a]) * kVoxel;
        h.Lmax[a] = static_cast<float>(nmax[a]) * kVoxel;
    }
    h.channelMask = mask;
    o.SetGeometry(h);
    o.invVoxelSize = 1.0f / kVoxel;
    o.AllocateChannelFields(n.x, n.y, n.z, h.L[0], h.L[1], h.L[2], kVoxel, mask);
    o.channelMask = mask;
}

// Every field id that has storage (or only those of `only`, when given), with a copy of
// its first cellCount elements.
struct FieldCopy {
    const void* storage;
    std::vector<uint8_t> bytes;
};
struct FrameCopy {
    Int3 n{}, n0{};
    std::map<int, FieldCopy> fields;
};

FrameCopy Capture(const SmokeDynamicsMem& o, const std::vector<int>& only = {})
{
    FrameCopy c;
    c.n = {o.Nx(), o.Ny(), o.Nz()};
    c.n0 = {o.gridCells[0].N0, o.gridCells[1].N0, o.gridCells[2].N0};
    for (int id = 0; id < kFieldCount; ++id) {
        if (!o.fieldData[id]) continue;
        if (!only.empty() && std::find(only.begin(), only.end(), id) == only.end()) continue;
        const size_t bytes = static_cast<size_t>(o.cellCount) * FieldElementSize(id);
        const auto* p = static_cast<const uint8_t*>(o.fieldData[id]);
        c.fields[id] = FieldCopy{o.fieldData[id], std::vector<uint8_t>(p, p + bytes)};
    }
    return c;
}

int64_t Index(Int3 n, int64_t x, int64_t y, int64_t z) { return (x * n.y + y) * n.z + z; }

// Each cell of the cropped field holds, bit for bit, the old field's value at the same
// container cell.
void ExpectMovedField(const SmokeDynamicsMem& o, const FrameCopy& before, int id)
{
    SCOPED_TRACE("field " + std::to_string(id));
    ASSERT_TRUE(o.fieldData[id]);
    ASSERT_TRUE(before.fields.count(id));
    const size_t size = FieldElementSize(id);
    const Int3 n{o.Nx(), o.Ny(), o.Nz()};
    const Int3 shift{o.gridCells[0].N0 - before.n0.x, o.gridCells[1].N0 - before.n0.y, o.gridCells[2].N0 - before.n0.z};
    const auto* now = static_cast<const uint8_t*>(o.fieldData[id]);
    const std::vector<uint8_t>& old = before.fields.at(id).bytes;
    int64_t mismatches = 0;
    for (int64_t x = 0; x < n.x; ++x)
        for (int64_t y = 0; y < n.y; ++y)
            for (int64_t z = 0; z < n.z; ++z) {
                const int64_t i = Index(n, x, y, z);
                const int64_t j = Index(before.n, x + shift.x, y + shift.y, z + shift.z);
                if (std::memcmp(now + i * size, old.data() + j * size, size) != 0) ++mismatches;
            }
    EXPECT_EQ(mismatches, 0);
}

void ExpectFieldUntouched(const SmokeDynamicsMem& o, const FrameCopy& before, int id)
{
    SCOPED_TRACE("field " + std::to_string(id));
    ASSERT_TRUE(before.fields.count(id));
    const FieldCopy& f = before.fields.at(id);
    ASSERT_EQ(o.fieldData[id], f.storage);
    EXPECT_EQ(std::memcmp(o.fieldData[id], f.bytes.data(), f.bytes.size()), 0);
}

void ExpectUnchanged(const SmokeDynamicsMem& o, const FrameCopy& before)
{
    EXPECT_EQ(o.Nx(), before.n.x);
    EXPECT_EQ(o.Ny(), before.n.y);
    EXPECT_EQ(o.Nz(), before.n.z);
    EXPECT_EQ(o.gridCells[0].N0, before.n0.x);
    EXPECT_EQ(o.gridCells[1].N0, before.n0.y);
    EXPECT_EQ(o.gridCells[2].N0, before.n0.z);
    for (const auto& [id, f] : before.fields) ExpectFieldUntouched(o, before, id);
}

float* F(SmokeDynamicsMem& o, FieldId id) { return static_cast<float*>(o.fieldData[id]); }
uint16_t* U(SmokeDynamicsMem& o, FieldId id) { return static_cast<uint16_t*>(o.fieldData[id]); }

void Minimize(SmokeDynamicsMem& o, ChannelMask keep)
{
    o.BeginProcessing(3);
    o.MinimizeGrid(keep);
    o.EndProcessing(3);
}

// ---- The crop box ---------------------------------------------------------------------

struct CropRow {
    const char* name;
    Int3 lo, hi;               // smoke at the two corners lo and hi: the data box
    Int3 expectN, expectShift;  // per axis
};

// A 64 x 64 x 64 grid at N0 (5, 0, 3) in a 100 x 64 x 80 container.
const CropRow kCropRows[] = {
    // One marked cell mid-axis gives 3 cells, fewer than 8: the axis stays whole.
    // Cells 10 to 30 crop to 9 to 31 (23 cells). Data touching both ends: whole.
    {"SingleCellSpanAndEnds", {32, 10, 0}, {32, 30, 63}, {64, 23, 64}, {0, 9, 0}},
    {"LowEndHighEnd", {10, 0, 50}, {30, 20, 63}, {23, 22, 15}, {9, 0, 49}},
    // Exactly 8 cells after the margin is cropped; 7 is not; the last cell alone (two
    // cells after the margin, rewritten to 0..1) is not.
    {"EightSevenLastCell", {5, 5, 63}, {10, 9, 63}, {8, 64, 64}, {4, 0, 0}},
    {"FirstCellAlone", {0, 0, 0}, {0, 0, 0}, {64, 64, 64}, {0, 0, 0}},
    {"WholeGrid", {0, 0, 0}, {63, 63, 63}, {64, 64, 64}, {0, 0, 0}},
    {"OneCellFromEachEnd", {1, 1, 1}, {62, 62, 62}, {64, 64, 64}, {0, 0, 0}},
    {"TwoCellsFromEachEnd", {2, 3, 2}, {61, 60, 61}, {62, 60, 62}, {1, 2, 1}},
};

class MinimizeCropBox : public ::testing::TestWithParam<CropRow> {};

TEST_P(MinimizeCropBox, CropsToTheDataBoxWithAOneCellMargin)
{
    const CropRow& row = GetParam();
    SmokeDynamicsMem o;
    const Int3 n0{5, 0, 3};
    MakeFrame(o, {64, 64, 64}, n0, {100, 64, 80}, CHANNEL_SMOKE | CHANNEL_TEMP);
    const Int3 n{64, 64, 64};
    F(o, FIELD_OUT_SMOKE)[Index(n, row.lo.x, row.lo.y, row.lo.z)] = 1.0f;
    F(o, FIELD_OUT_SMOKE)[Index(n, row.hi.x, row.hi.y, row.hi.z)] = 2.0f;
    // Temperature below the threshold everywhere but non-zero: it moves, never decides.
    for (int64_t i = 0; i < o.cellCount; ++i) F(o, FIELD_OUT_TEMPERATURE)[i] = 0.001f * static_cast<float>(i % 7);
    for (int64_t i = 0; i < o.cellCount; ++i) U(o, FIELD_FLAGS)[i] = static_cast<uint16_t>(i * 13);
    const FrameCopy before = Capture(o);
    const SDPoint3 halfLmax = o.halfLmax;

    Minimize(o, CHANNEL_SMOKE | CHANNEL_TEMP);

    for (int a = 0; a < 3; ++a) {
        SCOPED_TRACE("axis " + std::to_string(a));
        EXPECT_EQ(o.gridCells[a].N, row.expectN[a]);
        EXPECT_EQ(o.gridCells[a].N0, n0[a] + row.expectShift[a]);
        EXPECT_EQ(o.gridAxis[a].L, static_cast<float>(row.expectN[a]) * kVoxel);
        EXPECT_EQ(o.gridAxis[a].origin, static_cast<float>(o.gridCells[a].N0) * kVoxel);
        EXPECT_EQ(o.halfLmax[a], halfLmax[a]);
    }
    EXPECT_EQ(o.strideX, int64_t{o.Ny()} * o.Nz());
    EXPECT_EQ(o.cellCount, int64_t{o.Nx()} * o.Ny() * o.Nz());
    ExpectMovedField(o, before, FIELD_OUT_SMOKE);
    ExpectMovedField(o, before, FIELD_OUT_TEMPERATURE);
    ExpectMovedField(o, before, FIELD_FLAGS);
    EXPECT_EQ(o.mode, MODE_IDLE);
    EXPECT_FALSE(o.fieldData[FIELD_WORK1]);
    EXPECT_FALSE(o.fieldData[FIELD_WORK_U16]);
}

INSTANTIATE_TEST_SUITE_P(Rows, MinimizeCropBox, ::testing::ValuesIn(kCropRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MinimizeGrid, RandomDataBoxesAgreeWithAPlainScan)
{
    // Scattered data of random density: the crop must keep every data cell and be the
    // box a plain cell-by-cell scan finds, grown by one cell and limited to the grid.
    std::mt19937 rng(1234);
    for (int trial = 0; trial < 40; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const Int3 n{8 + static_cast<int32_t>(rng() % 40), 8 + static_cast<int32_t>(rng() % 40),
                     8 + static_cast<int32_t>(rng() % 90)};
        SmokeDynamicsMem o;
        const ChannelMask mask = CHANNEL_SMOKE | CHANNEL_FIRE | CHANNEL_COL;
        MakeFrame(o, n, {3, 4, 5}, {200, 200, 200}, mask);
        auto mark = [&](int64_t i, unsigned kind) {
            switch (kind % 3) {
            case 0: F(o, FIELD_OUT_SMOKE)[i] = 0.5f; break;
            case 1: F(o, FIELD_OUT_FIRE)[i] = -0.5f; break;
            default: U(o, FIELD_COLOR_B)[i] = 1; break;
            }
        };
        if (trial % 2 == 0) {
            // Scattered single cells.
            const int marks = 1 + static_cast<int>(rng() % 6);
            for (int m = 0; m < marks; ++m) mark(Index(n, rng() % n.x, rng() % n.y, rng() % n.z), rng());
        } else {
            // Balls: the rows met first are short and later rows reach further, so
            // the box must keep widening while it is walked.
            const int balls = 1 + static_cast<int>(rng() % 2);
            for (int b = 0; b < balls; ++b) {
                const float cx = static_cast<float>(rng() % n.x), cy = static_cast<float>(rng() % n.y),
                            cz = static_cast<float>(rng() % n.z), r = 2.0f + static_cast<float>(rng() % 12);
                const unsigned kind = rng();
                for (int32_t x = 0; x < n.x; ++x)
                    for (int32_t y = 0; y < n.y; ++y)
                        for (int32_t z = 0; z < n.z; ++z)
                            if ((x - cx) * (x - cx) + (y - cy) * (y - cy) + (z - cz) * (z - cz) <= r * r)
                                mark(Index(n, x, y, z), kind);
            }
        }
        Int3 lo{9999, 9999, 9999}, hi{0, 0, 0};
        for (int32_t x = 0; x < n.x; ++x)
            for (int32_t y = 0; y < n.y; ++y)
                for (int32_t z = 0; z < n.z; ++z) {
                    const int64_t i = Index(n, x, y, z);
                    if (F(o, FIELD_OUT_SMOKE)[i] == 0 && F(o, FIELD_OUT_FIRE)[i] == 0 && U(o, FIELD_COLOR_B)[i] == 0)
                        continue;
                    lo = {std::min(lo.x, x), std::min(lo.y, y), std::min(lo.z, z)};
                    hi = {std::max(hi.x, x), std::max(hi.y, y), std::max(hi.z, z)};
                }
        const FrameCopy before = Capture(o);

        Minimize(o, mask);

        for (int a = 0; a < 3; ++a) {
            const int32_t lower = std::max(lo[a] - 1, 0), upper = std::min(hi[a] + 1, n[a] - 1);
            const bool crop = upper - lower + 1 >= 8;
            EXPECT_EQ(o.gridCells[a].N, crop ? upper - lower + 1 : n[a]) << "axis " << a;
            EXPECT_EQ(o.gridCells[a].N0, before.n0[a] + (crop ? lower : 0)) << "axis " << a;
        }
        for (int id : {FIELD_OUT_SMOKE, FIELD_OUT_FIRE, FIELD_COLOR_R, FIELD_COLOR_G, FIELD_COLOR_B, FIELD_FLAGS})
            ExpectMovedField(o, before, id);
    }
}

// ---- Which channels decide ------------------------------------------------------------

struct MarkRow {
    const char* name;
    ChannelMask keep;
    FieldId field;  // written at two cells far apart
    float value;    // for colour fields: the 16-bit value
    bool crops;
};

const ChannelMask kAllMask =
    CHANNEL_FIRE | CHANNEL_TEMP | CHANNEL_SMOKE | CHANNEL_VEL | CHANNEL_COL | CHANNEL_OXY;

const MarkRow kMarkRows[] = {
    {"Temperature", kAllMask, FIELD_OUT_TEMPERATURE, 0.5f, true},
    {"NegativeTemperature", kAllMask, FIELD_OUT_TEMPERATURE, -0.5f, true},
    {"Smoke", kAllMask, FIELD_OUT_SMOKE, 0.02f, true},
    {"Fire", kAllMask, FIELD_OUT_FIRE, -3.0f, true},
    {"Red", kAllMask, FIELD_COLOR_R, 1.0f, true},
    {"GreenOnly", kAllMask, FIELD_COLOR_G, 1.0f, true},
    {"BlueOnly", kAllMask, FIELD_COLOR_B, 65535.0f, true},
    // 0.01f lies just below 0.01; the next float up is the first that counts.
    {"JustBelowThreshold", kAllMask, FIELD_OUT_SMOKE, 0.01f, false},
    {"AtThreshold", kAllMask, FIELD_OUT_SMOKE, 0x1.47ae16p-7f, true},
    {"NaN", kAllMask, FIELD_OUT_SMOKE, std::numeric_limits<float>::quiet_NaN(), false},
    {"Infinite", kAllMask, FIELD_OUT_TEMPERATURE, -std::numeric_limits<float>::infinity(), true},
    {"OxygenNeverDecides", kAllMask, FIELD_OUT_OXYGEN, 5.0f, false},
    {"VelocityNeverDecides", kAllMask, FIELD_OUT_VELOCITY_Y, 5.0f, false},
    {"SmokeNotKept", kAllMask & ~CHANNEL_SMOKE, FIELD_OUT_SMOKE, 1.0f, false},
    {"TemperatureNotKept", kAllMask & ~CHANNEL_TEMP, FIELD_OUT_TEMPERATURE, 1.0f, false},
    {"FireNotKept", kAllMask & ~CHANNEL_FIRE, FIELD_OUT_FIRE, 1.0f, false},
    {"ColourNotKept", kAllMask & ~CHANNEL_COL, FIELD_COLOR_G, 9.0f, false},
};

class MinimizeMarking : public ::testing::TestWithParam<MarkRow> {};

TEST_P(MinimizeMarking, OnlyKeptDataChannelsDecide)
{
    const MarkRow& row = GetParam();
    SmokeDynamicsMem o;
    const Int3 n{24, 24, 24};
    MakeFrame(o, n, {0, 0, 0}, {24, 24, 24}, kAllMask);
    for (int64_t i : {Index(n, 3, 4, 5), Index(n, 15, 14, 13)}) {
        if (FieldElementSize(row.field) == 2)
            U(o, row.field)[i] = static_cast<uint16_t>(row.value);
        else
            F(o, row.field)[i] = row.value;
    }
    const FrameCopy before = Capture(o);

    Minimize(o, row.keep);

    if (!row.crops) {
        ExpectUnchanged(o, before);
        return;
    }
    EXPECT_EQ(o.Nx(), 15);
    EXPECT_EQ(o.Ny(), 13);
    EXPECT_EQ(o.Nz(), 11);
    EXPECT_EQ(o.gridCells[0].N0, 2);
    ExpectMovedField(o, before, row.field);
}

INSTANTIATE_TEST_SUITE_P(Rows, MinimizeMarking, ::testing::ValuesIn(kMarkRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MinimizeGrid, NoDataLeavesTheGridAsItIs)
{
    // Values below the threshold everywhere, no colour: nothing counts.
    SmokeDynamicsMem o;
    MakeFrame(o, {32, 16, 40}, {1, 2, 3}, {64, 64, 64}, kAllMask);
    for (int64_t i = 0; i < o.cellCount; ++i) {
        F(o, FIELD_OUT_SMOKE)[i] = 0.009f;
        F(o, FIELD_OUT_TEMPERATURE)[i] = -0.009f;
        F(o, FIELD_OUT_VELOCITY_X)[i] = 100.0f;
    }
    const FrameCopy before = Capture(o);
    const SDBox bounds = o.worldBounds;
    Minimize(o, kAllMask);
    ExpectUnchanged(o, before);
    EXPECT_EQ(o.worldBounds.min.x, bounds.min.x);
    EXPECT_EQ(o.worldBounds.max.z, bounds.max.z);
}

// ---- Which fields move ----------------------------------------------------------------

struct MoveRow {
    const char* name;
    ChannelMask frameMask;  // what the frame holds
    ChannelMask keep;
    std::vector<int> moved;      // must hold the old values at the same container cells
    std::vector<int> untouched;  // same storage, same bytes
};

const MoveRow kMoveRows[] = {
    {"EveryChannel", kAllMask | CHANNEL_TEX, kAllMask | CHANNEL_TEX,
     {14, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 29, 30, 31, 44}, {}},
    {"HFenergyWithTextureSetOne", kAllMask | CHANNEL_TEX | CHANNEL_HFENERGY,
     kAllMask | CHANNEL_TEX | CHANNEL_HFENERGY, {14, 16, 17, 18, 19, 20, 21, 22, 23, 24, 28, 29, 30, 31, 44}, {}},
    // Textures and HFenergy follow the grid even when the mask drops them.
    {"TexturesMoveWithoutTheirBit", kAllMask | CHANNEL_TEX | CHANNEL_HFENERGY, CHANNEL_SMOKE,
     {14, 20, 22, 23, 24, 28}, {16, 17, 18, 19, 21, 29, 30, 31, 44}},
    // Without 0x80 the colour fields stay as they were.
    {"ColourNotKept", kAllMask, kAllMask & ~CHANNEL_COL, {14, 16, 17, 18, 19, 20, 21, 44}, {29, 30, 31}},
};

class MinimizeMoves : public ::testing::TestWithParam<MoveRow> {};

TEST_P(MinimizeMoves, KeptFieldsMoveOthersStay)
{
    const MoveRow& row = GetParam();
    SmokeDynamicsMem o;
    const Int3 n{30, 20, 50};
    MakeFrame(o, n, {7, 0, 2}, {80, 20, 90}, row.frameMask);
    // Every existing field gets distinct noise; smoke alone decides the box.
    std::mt19937 rng(7);
    for (int id = 0; id < kFieldCount; ++id) {
        if (!o.fieldData[id] || id == FIELD_OUT_SMOKE) continue;
        for (int64_t i = 0; i < o.cellCount; ++i) {
            if (FieldElementSize(id) == 2)
                static_cast<uint16_t*>(o.fieldData[id])[i] = 0;
            else
                static_cast<float*>(o.fieldData[id])[i] = std::ldexp(static_cast<float>(rng() % 1000), -20);
        }
    }
    for (int64_t i = 0; i < o.cellCount; ++i) U(o, FIELD_FLAGS)[i] = static_cast<uint16_t>(rng());
    for (int x = 10; x <= 19; ++x)
        for (int z = 20; z <= 40; ++z) F(o, FIELD_OUT_SMOKE)[Index(n, x, 5, z)] = 1.0f + x + z;
    const FrameCopy before = Capture(o);
    const void* colourStorage = o.fieldData[FIELD_COLOR_R];

    Minimize(o, row.keep);

    ASSERT_EQ(o.Nx(), 12);
    ASSERT_EQ(o.Ny(), 20);  // 4..6 is 3 cells: y stays whole
    ASSERT_EQ(o.Nz(), 23);
    for (int id : row.moved) ExpectMovedField(o, before, id);
    for (int id : row.untouched) ExpectFieldUntouched(o, before, id);
    // Colour keeps its storage whether it moved or not.
    if (colourStorage) {
        EXPECT_EQ(o.fieldData[FIELD_COLOR_R], colourStorage);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, MinimizeMoves, ::testing::ValuesIn(kMoveRows),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A field missing ------------------------------------------------------------------

struct MissingRow {
    FieldId missing;
    ChannelMask frameMask;
};

const MissingRow kMissingRows[] = {
    {FIELD_OUT_VELOCITY_Y, kAllMask},
    {FIELD_OUT_VELOCITY_Z, kAllMask},
    {FIELD_OUT_TEXTURE_Y, kAllMask | CHANNEL_TEX},
    {FIELD_OUT_TEXTURE_Z, kAllMask | CHANNEL_TEX},
    {FIELD_OUT_TEXTURE_BY, kAllMask | CHANNEL_TEX},
    {FIELD_OUT_TEXTURE_BZ, kAllMask | CHANNEL_TEX},
    {FIELD_COLOR_G, kAllMask},
    {FIELD_COLOR_B, kAllMask},
    {FIELD_COLOR_R, kAllMask},
    {FIELD_OUT_TEMPERATURE, kAllMask},
    {FIELD_OUT_OXYGEN, kAllMask},
    {FIELD_WORK1, kAllMask},     // operation 93 failed for the float buffer
    {FIELD_WORK_U16, kAllMask},  // and for the 16-bit buffer
};

class MinimizeMissingField : public ::testing::TestWithParam<MissingRow> {};

TEST_P(MinimizeMissingField, LeavesTheGridUnchangedAndWarns)
{
    const MissingRow& row = GetParam();
    RecordingHost host;
    SmokeDynamicsMem o;
    o.SetHost(&host);
    const Int3 n{32, 32, 32};
    MakeFrame(o, n, {0, 0, 0}, {32, 32, 32}, row.frameMask);
    F(o, FIELD_OUT_SMOKE)[Index(n, 10, 10, 10)] = 1.0f;
    F(o, FIELD_OUT_SMOKE)[Index(n, 20, 20, 20)] = 1.0f;
    for (int64_t i = 0; i < o.cellCount; ++i) U(o, FIELD_FLAGS)[i] = static_cast<uint16_t>(i);

    o.BeginProcessing(3);
    ASSERT_TRUE(o.FreeField(row.missing));
    const FrameCopy before = Capture(o);
    o.MinimizeGrid(row.frameMask);
    ExpectUnchanged(o, before);
    const std::wstring id = std::to_wstring(static_cast<int>(row.missing));
    bool warned = false;
    for (const auto& line : host.Logs())
        warned |= line.text.find(L"WARNING") != std::wstring::npos && line.text.find(id) != std::wstring::npos;
    EXPECT_TRUE(warned) << "no warning naming field " << row.missing;
    o.EndProcessing(3);

    // Without a host the refusal is silent and just as complete.
    SmokeDynamicsMem quiet;
    MakeFrame(quiet, n, {0, 0, 0}, {32, 32, 32}, row.frameMask);
    F(quiet, FIELD_OUT_SMOKE)[Index(n, 10, 10, 10)] = 1.0f;
    F(quiet, FIELD_OUT_SMOKE)[Index(n, 20, 20, 20)] = 1.0f;
    quiet.BeginProcessing(3);
    ASSERT_TRUE(quiet.FreeField(row.missing));
    const FrameCopy quietBefore = Capture(quiet);
    quiet.MinimizeGrid(row.frameMask);
    ExpectUnchanged(quiet, quietBefore);
    quiet.EndProcessing(3);
}

INSTANTIATE_TEST_SUITE_P(Rows, MinimizeMissingField, ::testing::ValuesIn(kMissingRows),
                         [](const auto& info) {
                             std::string name = "Field";
                             name += std::to_string(info.param.missing);
                             return name;
                         });

// A crop adds its offset to N0 in 64 bits; a cropped grid that would start or end
// beyond 2^30 is refused before anything moves, with one warning.
TEST(MinimizeGrid, ACropOutsideThePlaceableRangeLeavesTheGridUnchanged)
{
    constexpr int32_t kB = int32_t{1} << 30;
    struct Row {
        const char* name;
        int32_t n0x;
        bool cropped;
    };
    // The data box crops x from 64 cells to 10..19 plus the margin: offset 9, 12 cells.
    const Row rows[] = {
        {"far inside", 5, true},
        {"ends exactly at the bound", kB - 21, true},
        {"ends past the bound", kB - 20, false},
        {"near the int limit", 0x7FFFFFF0, false},
        {"from below the bound into it", -kB - 5, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        RecordingHost host;
        SmokeDynamicsMem o;
        o.SetHost(&host);
        const Int3 n{64, 16, 16};
        MakeFrame(o, n, {r.n0x, 0, 0}, {64, 16, 16}, CHANNEL_SMOKE);
        for (int x = 10; x <= 19; ++x) F(o, FIELD_OUT_SMOKE)[Index(n, x, 0, 0)] = 1.0f;
        F(o, FIELD_OUT_SMOKE)[Index(n, 10, 15, 15)] = 1.0f;
        const FrameCopy before = Capture(o);
        Minimize(o, CHANNEL_SMOKE);
        const bool warned = host.HasLog(L"WARNING: grid offset out of range, grid not minimized!");
        EXPECT_EQ(warned, !r.cropped);
        if (r.cropped) {
            EXPECT_EQ(o.Nx(), 12);
            EXPECT_EQ(int64_t{o.gridCells[0].N0}, int64_t{r.n0x} + 9);
            ExpectMovedField(o, before, FIELD_OUT_SMOKE);
        } else {
            ExpectUnchanged(o, before);
        }
    }
}

TEST(MinimizeGrid, WithoutFlagsTheU16WorkFieldIsNotNeeded)
{
    // A frame without flags has nothing to move through field 42.
    SmokeDynamicsMem o;
    const Int3 n{32, 32, 32};
    MakeFrame(o, n, {0, 0, 0}, {32, 32, 32}, CHANNEL_SMOKE);
    ASSERT_TRUE(o.FreeField(FIELD_FLAGS));
    F(o, FIELD_OUT_SMOKE)[Index(n, 4, 4, 4)] = 1.0f;
    F(o, FIELD_OUT_SMOKE)[Index(n, 20, 20, 20)] = 1.0f;
    const FrameCopy before = Capture(o);
    o.BeginProcessing(3);
    ASSERT_TRUE(o.FreeField(FIELD_WORK_U16));
    o.MinimizeGrid(CHANNEL_SMOKE);
    o.EndProcessing(3);
    EXPECT_EQ(o.Nx(), 19);
    ExpectMovedField(o, before, FIELD_OUT_SMOKE);
}

// ---- Geometry after the crop ----------------------------------------------------------

TEST(MinimizeGrid, WorldPositionsKeepTheirValues)
{
    // The cropped grid derives origin and world bounds as a loader would from its
    // header, and every world point inside the kept box maps to the cell that held its
    // value before.
    SmokeDynamicsMem o;
    const Int3 n{40, 36, 60};
    MakeFrame(o, n, {11, 3, 7}, {90, 70, 100}, CHANNEL_SMOKE);
    for (int x = 12; x <= 25; ++x)
        for (int y = 9; y <= 30; ++y)
            for (int z = 30; z <= 50; ++z) F(o, FIELD_OUT_SMOKE)[Index(n, x, y, z)] = static_cast<float>(x * 10000 + y * 100 + z);
    SmokeDynamicsMem old;
    MakeFrame(old, n, {11, 3, 7}, {90, 70, 100}, CHANNEL_SMOKE);
    std::memcpy(old.fieldData[FIELD_OUT_SMOKE], o.fieldData[FIELD_OUT_SMOKE], o.cellCount * sizeof(float));

    Minimize(o, CHANNEL_SMOKE);
    ASSERT_EQ(o.Nx(), 16);

    vfCacheHeader h;
    o.GetGeometry(h);
    SmokeDynamicsMem loaded;
    loaded.SetGeometry(h);
    for (int a = 0; a < 3; ++a) EXPECT_EQ(o.gridAxis[a].origin, loaded.gridAxis[a].origin);
    EXPECT_EQ(std::memcmp(&o.worldBounds, &loaded.worldBounds, sizeof(SDBox)), 0);

    int checked = 0;
    for (int x = 12; x <= 25; ++x)
        for (int y = 9; y <= 30; y += 3)
            for (int z = 30; z <= 50; z += 4) {
                // The centre of the old cell in world units, mapped through each object.
                const SDPoint3 world = GridToWorld(old, SDPoint3{x + 0.5f, y + 0.5f, z + 0.5f});
                const SDPoint3 g = WorldToGrid(o, world);
                const int cx = static_cast<int>(g.x), cy = static_cast<int>(g.y), cz = static_cast<int>(g.z);
                ASSERT_TRUE(cx >= 0 && cx < o.Nx() && cy >= 0 && cy < o.Ny() && cz >= 0 && cz < o.Nz());
                EXPECT_EQ(F(o, FIELD_OUT_SMOKE)[(int64_t{cx} * o.Ny() + cy) * o.Nz() + cz],
                          F(old, FIELD_OUT_SMOKE)[Index(n, x, y, z)]);
                ++checked;
            }
    EXPECT_GT(checked, 100);

    // The object's own point query answers alike wherever the sample's neighbourhood
    // lies in the kept box.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> inX(13.0f, 24.0f), inY(10.0f, 29.0f), inZ(31.0f, 49.0f);
    for (int k = 0; k < 500; ++k) {
        const SDPoint3 world = GridToWorld(old, SDPoint3{inX(rng), inY(rng), inZ(rng)});
        float was = -1.0f, is = -2.0f;
        ASSERT_TRUE(old.SampleSmokeAt(world, &was));
        ASSERT_TRUE(o.SampleSmokeAt(world, &is));
        EXPECT_EQ(is, was) << world.x << " " << world.y << " " << world.z;
    }
}

// ---- Round trip through the native file ------------------------------------------------

struct RoundTripRow {
    const char* name;
    ChannelMask mask;
};

const RoundTripRow kRoundTripRows[] = {
    {"SmokeTemperature", CHANNEL_SMOKE | CHANNEL_TEMP},
    {"Colour", CHANNEL_SMOKE | CHANNEL_COL},
    {"ColourAlone", CHANNEL_COL},
    {"HFenergy", CHANNEL_SMOKE | CHANNEL_TEX | CHANNEL_HFENERGY},
    {"TwoTextureSets", CHANNEL_FIRE | CHANNEL_TEX},
    {"EveryChannel", kAllMask | CHANNEL_TEX | CHANNEL_HFENERGY},
};

// Largest code of each quantised kind: a loaded value lies within one step (the
// field's largest magnitude divided by it) of the value saved.
float CodeRange(int id) { return id == FIELD_OUT_SMOKE ? 65535.0f : 32767.0f; }

// Data (for the channels of the mask) in a box of the grid, texture coordinates and
// HFenergy everywhere, flags with every bit but the empty-voxel mark the load redoes.
void MakeRoundTripFrame(SmokeDynamicsMem& o, ChannelMask mask, bool adaptive)
{
    const Int3 n{40, 30, 50};
    // A fixed grid fills its container, as the simulation makes it.
    if (adaptive)
        MakeFrame(o, n, {5, 6, 7}, {64, 64, 64}, mask);
    else
        MakeFrame(o, n, {0, 0, 0}, n, mask, false);
    for (int32_t x = 0; x < n.x; ++x)
        for (int32_t y = 0; y < n.y; ++y)
            for (int32_t z = 0; z < n.z; ++z) {
                const int64_t i = Index(n, x, y, z);
                const float wave = std::sin(0.3f * x + 0.2f * y) * std::cos(0.17f * z);
                U(o, FIELD_FLAGS)[i] = static_cast<uint16_t>((x * 31 + y * 7 + z) & ~VOXEL_EMPTY);
                for (int id : {FIELD_OUT_TEXTURE_X, FIELD_OUT_TEXTURE_Y, FIELD_OUT_TEXTURE_Z, FIELD_OUT_TEXTURE_BX,
                               FIELD_OUT_TEXTURE_BY, FIELD_OUT_TEXTURE_BZ, FIELD_HFENERGY})
                    if (o.fieldData[id]) F(o, static_cast<FieldId>(id))[i] = 0.01f * (x + 2 * y + 3 * z) + id + wave;
                const bool inBox = x >= 10 && x <= 25 && y >= 5 && y <= 20 && z >= 12 && z <= 40;
                if (!inBox) continue;
                auto put = [&](FieldId id, float v) {
                    if (o.fieldData[id]) F(o, id)[i] = v;
                };
                put(FIELD_OUT_SMOKE, 0.5f + 0.4f * wave);
                put(FIELD_OUT_TEMPERATURE, 300.0f * wave);
                put(FIELD_OUT_FIRE, -1.0f - wave);
                put(FIELD_OUT_OXYGEN, 2.0f + wave);
                put(FIELD_OUT_VELOCITY_X, 3.0f * wave);
                put(FIELD_OUT_VELOCITY_Y, -2.0f * wave);
                put(FIELD_OUT_VELOCITY_Z, 1.0f + wave);
                if (o.fieldData[FIELD_COLOR_R]) {
                    // Blue alone in part of the box: it must keep those cells.
                    U(o, FIELD_COLOR_R)[i] = x < 14 ? 0 : static_cast<uint16_t>(1000 + x * 100);
                    U(o, FIELD_COLOR_G)[i] = x < 14 ? 0 : static_cast<uint16_t>(2000 + y * 50);
                    U(o, FIELD_COLOR_B)[i] = static_cast<uint16_t>(3000 + z * 20);
                }
            }
}

void CheckRoundTrip(ChannelMask mask, bool adaptive)
{
    SmokeDynamicsMem o;
    MakeRoundTripFrame(o, mask, adaptive);
    const FrameCopy original = Capture(o);
    std::map<int, float> largest;  // per float field: its largest magnitude
    for (const auto& [id, f] : original.fields) {
        if (!IsFloatField(id)) continue;
        float m = 0.0f;
        for (size_t k = 0; k < f.bytes.size(); k += 4) {
            float v;
            std::memcpy(&v, f.bytes.data() + k, 4);
            m = std::max(m, std::fabs(v));
        }
        largest[id] = m;
    }
    // The three velocity components share one scale.
    if (largest.count(FIELD_OUT_VELOCITY_X)) {
        const float v = std::max({largest[FIELD_OUT_VELOCITY_X], largest[FIELD_OUT_VELOCITY_Y], largest[FIELD_OUT_VELOCITY_Z]});
        for (int id : {FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z}) largest[id] = v;
    }

    Minimize(o, mask);
    ASSERT_LT(o.cellCount, int64_t{original.n.x} * original.n.y * original.n.z) << "the frame was not cropped";

    kvctest::TempDir dir;
    const std::string file = (dir / "frame_0001.kvc").string();
    const std::wstring path(file.begin(), file.end());
    vfFrameIOInfo info;
    ASSERT_EQ(o.SaveOutput(path.c_str(), mask, &info, 2), 1);

    SmokeDynamicsMem loaded;
    ASSERT_EQ(loaded.LoadOutput(path.c_str(), &info, 0, 0xFFFFF, 0), 1);
    const Int3 n{loaded.Nx(), loaded.Ny(), loaded.Nz()};
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(loaded.gridCells[a].N, o.gridCells[a].N);
        EXPECT_EQ(loaded.gridCells[a].N0, o.gridCells[a].N0);
        EXPECT_EQ(loaded.gridAxis[a].origin, o.gridAxis[a].origin);
    }
    const Int3 shift{loaded.gridCells[0].N0 - original.n0.x, loaded.gridCells[1].N0 - original.n0.y,
                     loaded.gridCells[2].N0 - original.n0.z};

    // The fields the file must carry, by the channels of the mask.
    std::vector<int> expected = {FIELD_FLAGS};
    const std::pair<ChannelMask, std::vector<int>> byChannel[] = {
        {CHANNEL_SMOKE, {FIELD_OUT_SMOKE}},
        {CHANNEL_TEMP, {FIELD_OUT_TEMPERATURE}},
        {CHANNEL_FIRE, {FIELD_OUT_FIRE}},
        {CHANNEL_OXY, {FIELD_OUT_OXYGEN}},
        {CHANNEL_VEL, {FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z}},
        {CHANNEL_COL, {FIELD_COLOR_R, FIELD_COLOR_G, FIELD_COLOR_B}},
        {CHANNEL_TEX, {FIELD_OUT_TEXTURE_X, FIELD_OUT_TEXTURE_Y, FIELD_OUT_TEXTURE_Z}},
    };
    for (const auto& [bit, ids] : byChannel)
        if (mask & bit) expected.insert(expected.end(), ids.begin(), ids.end());
    if (mask & CHANNEL_TEX) {
        if (mask & CHANNEL_HFENERGY)
            expected.push_back(FIELD_HFENERGY);
        else
            expected.insert(expected.end(), {FIELD_OUT_TEXTURE_BX, FIELD_OUT_TEXTURE_BY, FIELD_OUT_TEXTURE_BZ});
    }

    for (int id : expected) {
        SCOPED_TRACE("field " + std::to_string(id));
        ASSERT_TRUE(loaded.fieldData[id]);
        const std::vector<uint8_t>& old = original.fields.at(id).bytes;
        int64_t bad = 0;
        for (int64_t x = 0; x < n.x; ++x)
            for (int64_t y = 0; y < n.y; ++y)
                for (int64_t z = 0; z < n.z; ++z) {
                    const int64_t i = Index(n, x, y, z);
                    const int64_t j = Index(original.n, x + shift.x, y + shift.y, z + shift.z);
                    if (IsFloatField(id)) {
                        float want;
                        std::memcpy(&want, old.data() + j * 4, 4);
                        const float got = static_cast<const float*>(loaded.fieldData[id])[i];
                        const float step = largest.at(id) / CodeRange(id);
                        // One step, and a little for the rounding of code times scale.
                        if (!(std::fabs(got - want) <= step * 1.01f)) ++bad;
                    } else {
                        uint16_t want;
                        std::memcpy(&want, old.data() + j * 2, 2);
                        uint16_t got = static_cast<const uint16_t*>(loaded.fieldData[id])[i];
                        if (id == FIELD_FLAGS) got = static_cast<uint16_t>(got & ~VOXEL_EMPTY);
                        if (got != want) ++bad;
                    }
                }
        EXPECT_EQ(bad, 0);
    }

    // Nothing that held data was cropped away.
    for (int id : {FIELD_OUT_SMOKE, FIELD_COLOR_B}) {
        if (!original.fields.count(id) || !loaded.fieldData[id]) continue;
        int64_t outside = 0;
        for (int64_t x = 0; x < original.n.x; ++x)
            for (int64_t y = 0; y < original.n.y; ++y)
                for (int64_t z = 0; z < original.n.z; ++z) {
                    const int64_t j = Index(original.n, x, y, z);
                    const uint8_t* cell = original.fields.at(id).bytes.data() + j * FieldElementSize(id);
                    const bool data = FieldElementSize(id) == 2 ? (cell[0] | cell[1]) != 0 : [&] {
                        float v;
                        std::memcpy(&v, cell, 4);
                        return v != 0.0f;
                    }();
                    const bool inside = x >= shift.x && x < shift.x + n.x && y >= shift.y && y < shift.y + n.y &&
                                        z >= shift.z && z < shift.z + n.z;
                    if (data && !inside) ++outside;
                }
        EXPECT_EQ(outside, 0) << "field " << id;
    }
}

class MinimizeRoundTrip : public ::testing::TestWithParam<RoundTripRow> {};

// On an adaptive grid and on a fixed one, which minimizing crops inside its container
// and which stays fixed.
TEST_P(MinimizeRoundTrip, TheCroppedFileLoadsWithTheUncroppedValues)
{
    for (bool adaptive : {true, false}) {
        SCOPED_TRACE(adaptive ? "adaptive grid" : "fixed grid");
        CheckRoundTrip(GetParam().mask, adaptive);
    }
}
INSTANTIATE_TEST_SUITE_P(Rows, MinimizeRoundTrip, ::testing::ValuesIn(kRoundTripRows),
                         [](const auto& info) { return std::string(info.param.name); });

// A fixed grid's crop is saved inside its container and read back in it: minimizing the
// frame read back again leaves it as it is, and that frame is read back too, its cells
// in the same container cells.
TEST(MinimizeGrid, MinimizingAMinimizedFixedFrameAgainKeepsItReadable)
{
    kvctest::TempDir dir;
    const std::wstring once = (dir / "once_0001.kvc").wstring(), twice = (dir / "twice_0001.kvc").wstring();
    SmokeDynamicsMem o;
    const Int3 n{32, 32, 48};
    MakeFrame(o, n, {0, 0, 0}, n, CHANNEL_SMOKE | CHANNEL_OXY, false);
    for (int x = 11; x <= 21; ++x)
        for (int y = 11; y <= 21; ++y)
            for (int z = 0; z < n.z; ++z) F(o, FIELD_OUT_SMOKE)[Index(n, x, y, z)] = 1.0f + 0.01f * z;
    for (int64_t i = 0; i < o.cellCount; ++i) F(o, FIELD_OUT_OXYGEN)[i] = 0.21f;
    Minimize(o, CHANNEL_SMOKE | CHANNEL_OXY);
    ASSERT_EQ(o.Nx(), 13);
    ASSERT_EQ(o.gridCells[0].N0, 10);
    vfFrameIOInfo info;
    ASSERT_EQ(o.SaveOutput(once.c_str(), CHANNEL_SMOKE | CHANNEL_OXY, &info, 2), 1);

    SmokeDynamicsMem first;
    ASSERT_EQ(first.LoadOutput(once.c_str(), &info, 0, 0xFFFFF, 0), 1);
    for (int a = 0; a < 3; ++a) {
        // The container it was cut from, so that the crop lies where its cells were.
        EXPECT_EQ(first.gridAxis[a].Lmax, static_cast<float>(n[a]) * kVoxel);
        EXPECT_EQ(first.halfLmax[a], 0.5f * first.gridAxis[a].Lmax);
    }
    const SDPoint3 world = GridToWorld(first, SDPoint3{3.5f, 3.5f, 3.5f});
    EXPECT_FLOAT_EQ(world.x, (10 + 3.5f) * kVoxel - 0.5f * static_cast<float>(n.x) * kVoxel);
    Minimize(first, CHANNEL_SMOKE | CHANNEL_OXY);
    ASSERT_EQ(first.SaveOutput(twice.c_str(), CHANNEL_SMOKE | CHANNEL_OXY, &info, 2), 1);

    SmokeDynamicsMem second;
    ASSERT_EQ(second.LoadOutput(twice.c_str(), &info, 0, 0xFFFFF, 0), 1);
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(second.gridCells[a].N, o.gridCells[a].N);
        EXPECT_EQ(second.gridCells[a].N0, o.gridCells[a].N0);
        EXPECT_EQ(second.gridAxis[a].Lmax, o.gridAxis[a].Lmax);
        EXPECT_EQ(second.gridAxis[a].L, o.gridAxis[a].L);
    }
    // Within a step of the codec (at most 1.5 / 32766).
    for (int64_t i = 0; i < second.cellCount; ++i) {
        ASSERT_NEAR(F(second, FIELD_OUT_SMOKE)[i], F(first, FIELD_OUT_SMOKE)[i], 1e-4f) << i;
        ASSERT_NEAR(F(second, FIELD_OUT_OXYGEN)[i], F(first, FIELD_OUT_OXYGEN)[i], 1e-4f) << i;
    }
}

// A fixed grid whose container holds fewer whole cells than the grid (the container
// asked for was not whole cells, as in some converted frames): an axis whose crop would
// end outside those cells stays whole, its size bit for bit, and the frame stays one a
// reader takes; the other axes are cropped.
TEST(MinimizeGrid, AFixedGridsCropStaysInsideItsContainersWholeCells)
{
    SmokeDynamicsMem o;
    const Int3 n{40, 16, 16};
    MakeFrame(o, n, {0, 0, 0}, n, CHANNEL_SMOKE, false);
    const float container = 38.4f * kVoxel;  // 38 whole cells
    vfCacheHeader h;
    o.GetGeometry(h);
    h.L[0] = h.Lmax[0] = container;
    o.SetGeometry(h);
    for (int x = 20; x <= 39; ++x)
        for (int y = 5; y <= 10; ++y)
            for (int z = 0; z < n.z; ++z) F(o, FIELD_OUT_SMOKE)[Index(n, x, y, z)] = 1.0f;
    const FrameCopy before = Capture(o);
    Minimize(o, CHANNEL_SMOKE);
    EXPECT_EQ(o.Nx(), 40);
    EXPECT_EQ(o.gridCells[0].N0, 0);
    EXPECT_EQ(o.gridAxis[0].L, container);
    EXPECT_EQ(o.Ny(), 8);
    EXPECT_EQ(o.gridCells[1].N0, 4);
    ExpectMovedField(o, before, FIELD_OUT_SMOKE);

    kvctest::TempDir dir;
    const std::wstring path = (dir / "frame_0001.kvc").wstring();
    vfFrameIOInfo info;
    ASSERT_EQ(o.SaveOutput(path.c_str(), CHANNEL_SMOKE, &info, 2), 1);
    SmokeDynamicsMem loaded;
    EXPECT_EQ(loaded.LoadOutput(path.c_str(), &info, 0, 0xFFFFF, 0), 1);
}

// ---- Threads --------------------------------------------------------------------------

// A frame with every channel, two balls of data of different kinds and noise below the
// threshold everywhere, so that each thread's share of the scan sees something.
void MakeBusyFrame(SmokeDynamicsMem& o)
{
    const Int3 n{45, 38, 70};
    MakeFrame(o, n, {4, 9, 2}, {128, 128, 128}, kAllMask | CHANNEL_TEX | CHANNEL_HFENERGY);
    std::mt19937 rng(99);
    for (int id = 0; id < kFieldCount; ++id) {
        if (!o.fieldData[id]) continue;
        for (int64_t i = 0; i < o.cellCount; ++i) {
            if (FieldElementSize(id) == 2)
                static_cast<uint16_t*>(o.fieldData[id])[i] = id == FIELD_FLAGS ? static_cast<uint16_t>(rng()) : 0;
            else
                static_cast<float*>(o.fieldData[id])[i] = std::ldexp(static_cast<float>(rng() % 1000), -20);
        }
    }
    for (int32_t x = 0; x < n.x; ++x)
        for (int32_t y = 0; y < n.y; ++y)
            for (int32_t z = 0; z < n.z; ++z) {
                const int64_t i = Index(n, x, y, z);
                if ((x - 12) * (x - 12) + (y - 20) * (y - 20) + (z - 30) * (z - 30) <= 49) F(o, FIELD_OUT_FIRE)[i] = -1.0f;
                if ((x - 30) * (x - 30) + (y - 15) * (y - 15) + (z - 55) * (z - 55) <= 36) U(o, FIELD_COLOR_G)[i] = 500;
            }
}

TEST(MinimizeGridThreads, EveryThreadCountGivesTheSameFrame)
{
    SmokeDynamicsMem reference;
    MakeBusyFrame(reference);
    const FrameCopy before = Capture(reference);
    reference.BeginProcessing(3);
    MinimizeGridOnThreads(reference, kAllMask | CHANNEL_TEX, 1);
    reference.EndProcessing(3);
    ASSERT_LT(reference.cellCount, before.n.x * int64_t{before.n.y} * before.n.z);
    const FrameCopy expected = Capture(reference);
    for (int id : {14, 16, 17, 18, 19, 20, 21, 22, 23, 24, 28, 29, 30, 31, 44}) ExpectMovedField(reference, before, id);

    for (int threads : {2, 3, 4, 7, 48}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        SmokeDynamicsMem o;
        MakeBusyFrame(o);
        o.BeginProcessing(3);
        MinimizeGridOnThreads(o, kAllMask | CHANNEL_TEX, threads);
        o.EndProcessing(3);
        const FrameCopy got = Capture(o);
        EXPECT_EQ(o.Nx(), reference.Nx());
        EXPECT_EQ(o.Ny(), reference.Ny());
        EXPECT_EQ(o.Nz(), reference.Nz());
        for (int a = 0; a < 3; ++a) EXPECT_EQ(o.gridCells[a].N0, reference.gridCells[a].N0);
        ASSERT_EQ(got.fields.size(), expected.fields.size());
        for (const auto& [id, f] : expected.fields) EXPECT_EQ(got.fields.at(id).bytes, f.bytes) << "field " << id;
    }
}

TEST(MinimizeGridThreads, AThreadThatCannotStartLeavesTheWorkToTheCallingThread)
{
    SmokeDynamicsMem reference;
    MakeBusyFrame(reference);
    reference.BeginProcessing(3);
    MinimizeGridOnThreads(reference, kAllMask, 1);
    reference.EndProcessing(3);
    const FrameCopy expected = Capture(reference);

    SmokeDynamicsMem o;
    MakeBusyFrame(o);
    o.BeginProcessing(3);
    ThreadStarter failThird = [](int index, std::function<void()> body) {
        if (index == 3) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::move(body));
    };
    MinimizeGridOnThreads(o, kAllMask, 5, failThird);
    o.EndProcessing(3);
    EXPECT_EQ(o.cellCount, reference.cellCount);
    const FrameCopy got = Capture(o);
    for (const auto& [id, f] : expected.fields) EXPECT_EQ(got.fields.at(id).bytes, f.bytes) << "field " << id;
}

// ---- The processing switches ----------------------------------------------------------

// A host may load a larger frame between operation 93 and the minimize. Every field of
// the frame but the work fields gets noise below the threshold; smoke at two corners
// makes the crop keep all but the outer layer, more cells than the work fields were
// last made for.
constexpr ChannelMask kGrowMask = kAllMask | CHANNEL_TEX;
const std::vector<int> kGrowMoved = {14, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 29, 30, 31, 44};

void MakeGrownFrame(SmokeDynamicsMem& o, Int3 n)
{
    MakeFrame(o, n, {0, 0, 0}, {64, 64, 64}, kGrowMask);
    std::mt19937 rng(static_cast<unsigned>(n.x));
    for (int id : kGrowMoved) {
        for (int64_t i = 0; i < o.cellCount; ++i) {
            if (FieldElementSize(id) == 2)
                static_cast<uint16_t*>(o.fieldData[id])[i] = static_cast<uint16_t>(id == FIELD_FLAGS ? rng() : 0);
            else
                static_cast<float*>(o.fieldData[id])[i] = std::ldexp(static_cast<float>(rng() % 1000), -20);
        }
    }
    F(o, FIELD_OUT_SMOKE)[Index(n, 2, 2, 2)] = 1.0f;
    F(o, FIELD_OUT_SMOKE)[Index(n, n.x - 3, n.y - 3, n.z - 3)] = 2.0f;
}

TEST(MinimizeGrid, FramesLargerThanTheWorkFieldsWereMadeForAreCroppedInBounds)
{
    // The first frame outgrows the grid of operation 93. The second is smaller, and its
    // crop leaves the work fields with its own old storage; the third outgrows that
    // (a write past the work fields fails the sanitizer build).
    SmokeDynamicsMem o;
    MakeFrame(o, {8, 8, 8}, {0, 0, 0}, {64, 64, 64}, kGrowMask);
    o.BeginProcessing(3);
    for (const Int3 n : {Int3{32, 32, 32}, Int3{24, 24, 24}, Int3{30, 28, 32}}) {
        SCOPED_TRACE("grid " + std::to_string(n.x) + "x" + std::to_string(n.y) + "x" + std::to_string(n.z));
        MakeGrownFrame(o, n);
        // The work fields are left out: they may be smaller than this grid.
        const FrameCopy before = Capture(o, kGrowMoved);
        o.MinimizeGrid(kGrowMask);
        ASSERT_EQ(o.Nx(), n.x - 2);
        ASSERT_EQ(o.Ny(), n.y - 2);
        ASSERT_EQ(o.Nz(), n.z - 2);
        for (int id : kGrowMoved) ExpectMovedField(o, before, id);
    }
    o.EndProcessing(3);
}

TEST(MinimizeGrid, AWorkFieldThatCannotBeMadeForALargerFrameLeavesTheGridUnchanged)
{
    RecordingHost host;
    SmokeDynamicsMem o;
    o.SetHost(&host);
    MakeFrame(o, {8, 8, 8}, {0, 0, 0}, {64, 64, 64}, kGrowMask);
    o.BeginProcessing(3);
    MakeGrownFrame(o, {32, 32, 32});
    const FrameCopy before = Capture(o, kGrowMoved);
    // The first new work field (42) gets neither heap nor pages.
    SetFieldMemoryFaults({1, 1, 0});
    o.MinimizeGrid(kGrowMask);
    SetFieldMemoryFaults({});
    ExpectUnchanged(o, before);
    bool warned = false;
    for (const auto& line : host.Logs())
        warned |= line.text.find(L"WARNING: field 42 missing") != std::wstring::npos;
    EXPECT_TRUE(warned);
    o.EndProcessing(3);
}

TEST(MinimizeGrid, ProcessingKindsSetTheModeAndOnlyKindThreeHoldsWorkFields)
{
    SmokeDynamicsMem o;
    MakeFrame(o, {16, 16, 16}, {0, 0, 0}, {16, 16, 16}, CHANNEL_SMOKE);
    EXPECT_EQ(o.mode, MODE_IDLE);
    o.BeginProcessing(0);
    EXPECT_EQ(o.mode, MODE_PROCESSING);
    EXPECT_FALSE(o.fieldData[FIELD_WORK1]);
    EXPECT_FALSE(o.fieldData[FIELD_WORK_U16]);
    o.EndProcessing(0);
    EXPECT_EQ(o.mode, MODE_IDLE);

    o.BeginProcessing(3);
    EXPECT_EQ(o.mode, MODE_PROCESSING);
    ASSERT_TRUE(o.fieldData[FIELD_WORK1]);
    ASSERT_TRUE(o.fieldData[FIELD_WORK_U16]);
    o.EndProcessing(3);
    EXPECT_EQ(o.mode, MODE_IDLE);
    EXPECT_FALSE(o.fieldData[FIELD_WORK1]);
    EXPECT_FALSE(o.fieldData[FIELD_WORK_U16]);
}

}  // namespace KVR_UNITY_ID
