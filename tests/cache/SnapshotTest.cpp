// Simulation snapshots: save and load round trips, the host's channel choices, old
// files, failed saves and damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <unistd.h>

#include "cache/RunLengthCodec.h"
#include "core/SmokeDynamicsMem.h"
#include "platform/AtomicFile.h"
#include "platform/WideString.h"
#include "support/RecordingHost.h"

namespace fs = std::filesystem;

namespace KVR_UNITY_ID {

/// The fields a snapshot carries, in no particular order.
const FieldId kSnapshotFields[] = {
    FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z, FIELD_TEMPERATURE, FIELD_SMOKE,   FIELD_FUEL,
    FIELD_TEXTURE_X,  FIELD_TEXTURE_Y,  FIELD_TEXTURE_Z,  FIELD_TEXTURE_BX,  FIELD_TEXTURE_BY, FIELD_TEXTURE_BZ,
    FIELD_PRESSURE,   FIELD_FLAGS,      FIELD_COLOR_R,    FIELD_COLOR_G,     FIELD_COLOR_B,  FIELD_OXYGEN,
};

// Describes the grid MakeSim builds. The defaults give a fixed 9x10x12 grid of 0.25 voxels, 1080
// cells, with no offset and a container exactly as large as the grid, so the header's container
// values match the grid's own.
struct GridSpec {
    // Cells per axis of the simulated grid; the header holds them at offsets 38, 42 and 46, and
    // the physical size per axis is n times voxel, e.g. 9 x 0.25 = 2.25.
    int n[3] = {9, 10, 12};
    float voxel = 0.25f;
    bool adaptive = false;
    // Offset of the grid inside its container, written to the header at offsets 50, 54 and 58; a
    // fixed grid must keep it at zero or its load is refused.
    int n0[3] = {0, 0, 0};
    // Container cells per axis; MakeSim turns them into the container length Lmax as nmax times
    // voxel.
    int nmax[3] = {9, 10, 12};
};

// The same 9x10x12 cells placed at offset (2, 3, 4) inside a 30-cell container on each axis, so
// the grid ends at cells 11, 13 and 16, well inside 30.
GridSpec AdaptiveGrid()
{
    GridSpec g;
    g.adaptive = true;
    g.n0[0] = 2, g.n0[1] = 3, g.n0[2] = 4;
    g.nmax[0] = g.nmax[1] = g.nmax[2] = 30;
    return g;
}

/// An object with simulation fields on the grid, chosen by the host's answers, whose
/// last step ran on that grid.
std::unique_ptr<SmokeDynamicsMem> MakeSim(RecordingHost* host, const GridSpec& g = {})
{
    // Each object gets its own heap copy so a test can hold a source and a target at once.
    auto sim = std::make_unique<SmokeDynamicsMem>();
    sim->SetHost(host);
    sim->adaptiveFirstFrame = 0;
    for (int a = 0; a < 3; ++a) {
        sim->gridCells[a].N0 = g.n0[a];
        sim->gridCells[a].Nmax = g.nmax[a];
        // Container length from container cells, e.g. 30 x 0.25 = 7.5 for the adaptive grid, 9 x
        // 0.25 = 2.25 for the default x axis.
        sim->gridAxis[a].Lmax = static_cast<float>(g.nmax[a]) * g.voxel;
    }
    // Which fields exist depends on the host's simulated and exported answers at this call;
    // changing the host's masks later does not add or drop fields.
    EXPECT_TRUE(sim->AllocateSimulationFields(g.n[0], g.n[1], g.n[2], g.n[0] * g.voxel, g.n[1] * g.voxel,
                                              g.n[2] * g.voxel, g.voxel, g.adaptive, true, 0));
    // Frame 17 is what the round trip expects at header offset 2 and what the debug lines print.
    sim->frame = 17;
    // Records the grid of the last step; SaveSim compares the fields against this and refuses to
    // save when they differ.
    sim->GetGeometry(sim->previousGeometry);
    return sim;
}

// Size in bytes of one field, e.g. 1080 cells x 4 = 4320 for a float field and 1080 x 2 = 2160 for
// a 16-bit one.
size_t Bytes(const SmokeDynamicsMem& sim, FieldId id)
{
    return static_cast<size_t>(sim.cellCount) * FieldElementSize(id);
}

// An absent field yields an empty vector, so comparing two objects also checks that the same
// fields exist in both.
std::vector<uint8_t> FieldBytes(const SmokeDynamicsMem& sim, FieldId id)
{
    const auto* p = static_cast<const uint8_t*>(sim.fieldData[id]);
    if (!p) return {};
    return std::vector<uint8_t>(p, p + Bytes(sim, id));
}

// Scrambles a 64-bit value so neighbouring inputs give unrelated outputs; the same input always
// gives the same output, which makes every fill repeatable.
uint64_t Mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

/// Zero stretches and arbitrary bit patterns (NaNs, infinities and subnormals among
/// them), except the two values the codec stores differently by design: -0 and
/// FLT_MAX (float), 0xFFFF (raw 16-bit).
void FillField(SmokeDynamicsMem& sim, FieldId id, uint64_t seed)
{
    // Absent fields are skipped, so FillAll works on objects whose host left some channels out.
    if (!sim.fieldData[id]) return;
    const uint64_t n = static_cast<uint64_t>(sim.cellCount);
    for (uint64_t i = 0; i < n; ++i) {
        // Multiplying the seed keeps the streams of nearby seeds, and so of nearby field ids,
        // apart.
        const uint64_t r = Mix(seed * 1000003u + i);
        // Cells come in groups of 37 and every third group is zero: cells 0 to 36 are zero, 37 to
        // 110 are not, 111 to 147 are zero again, giving the codec long zero runs to compress.
        const bool zero = ((i / 37) % 3) == 0;
        if (FieldElementSize(id) == 2) {
            uint16_t v = zero ? 0 : static_cast<uint16_t>(r);
            // 0xFFFF is the one 16-bit value the codec stores differently, so it is swapped for a
            // plain value to keep the round trip bit exact.
            if (v == 0xFFFF) v = 0x1234;
            static_cast<uint16_t*>(sim.fieldData[id])[i] = v;
        } else {
            // Any 32-bit pattern can come out here, NaNs, infinities and subnormals included.
            uint32_t bits = zero ? 0u : static_cast<uint32_t>(r >> 7);
            // The bit patterns of -0 and FLT_MAX become 1.0f, the two float values the codec
            // stores differently.
            if (bits == 0x80000000u || bits == 0x7F7FFFFFu) bits = 0x3F800000u;
            // Copying the bits in avoids any float conversion that could change a NaN's payload.
            std::memcpy(static_cast<float*>(sim.fieldData[id]) + i, &bits, 4);
        }
    }
}

// Each field is seeded with seed plus its id, so no two fields of one object hold the same bytes.
void FillAll(SmokeDynamicsMem& sim, uint64_t seed)
{
    for (FieldId id : kSnapshotFields) FillField(sim, id, seed + static_cast<uint64_t>(id));
    // The phase values are saved only with the texture section; making phaseTime depend on the
    // seed lets a round trip tell a loaded value from a leftover one.
    sim.phaseTime = 1.5f + static_cast<float>(seed);
    sim.phaseA = -0.25f;
    sim.phaseB = 3.0e-7f;
}

/// Every snapshot field's bytes, or empty when the field does not exist.
std::vector<std::vector<uint8_t>> Snapshot(const SmokeDynamicsMem& sim)
{
    // The result is indexed like kSnapshotFields, so entry i always belongs to kSnapshotFields[i]
    // and absent fields stay as empty entries.
    std::vector<std::vector<uint8_t>> all;
    for (FieldId id : kSnapshotFields) all.push_back(FieldBytes(sim, id));
    return all;
}

std::string ReadFile(const fs::path& path)
{
    // A missing file reads as an empty string rather than failing.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const std::string& bytes)
{
    // Truncates first, so a shorter damaged copy leaves no old tail behind.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Reads a value of any alignment through memcpy; the caller must make sure offset plus sizeof(T)
// lies within the string.
template <class T>
T At(const std::string& bytes, size_t offset)
{
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// Overwrites in place, so the file's length never changes; the same bounds rule as At applies.
template <class T>
void Put(std::string& bytes, size_t offset, T value)
{
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

/// Walks a version-41 snapshot the way the format describes it, independently of the
/// writer: the header, then one block per expected channel (marker, u64 code count,
/// codes), the phase values before the texture blocks. True when the walk ends exactly
/// at the end of the file.
::testing::AssertionResult WalkSnapshot(const std::string& file, bool withPressure)
{
    // The 79-byte header ends with the 32-bit channel mask at offset 75, so a shorter file cannot
    // even say which blocks follow.
    if (file.size() < 79) return ::testing::AssertionFailure() << "short header";
    const uint32_t mask = At<uint32_t>(file, 75);
    size_t at = 79;
    // A block begins with a 24-byte head: the 4-byte marker at its start and the 64-bit code count
    // at byte 16, then count codes of elementSize bytes each; e.g. 100 four-byte codes move the
    // walk 24 + 400 bytes on.
    auto block = [&](size_t elementSize) -> bool {
        // Fails when the head does not fit or its first word is not the marker, so a walk that
        // drifted out of step stops at the first wrong block.
        if (at + 24 > file.size() || At<uint32_t>(file, at) != 0xAAAAAAAAu) return false;
        const uint64_t codes = At<uint64_t>(file, at + 16);
        at += 24 + codes * elementSize;
        return at <= file.size();
    };
    // The && chain stops at the first bad block, leaving at where the walk broke for the failure
    // message.
    bool ok = true;
    // The sections come in this fixed order whatever order the mask bits have; a section with
    // three 2-byte blocks holds three 16-bit fields.
    if (mask & 0x4) ok = ok && block(4);
    if (mask & 0x2) ok = ok && block(4);
    if (mask & 0x8) ok = ok && block(4);
    if (mask & 0x80) ok = ok && block(2) && block(2) && block(2);
    if (mask & 0x20) ok = ok && block(4) && block(4) && block(4);
    if (mask & 0x10) {
        // Skips the 12 bytes of the three phase values, then walks the six texture blocks.
        at += 12;
        for (int i = 0; i < 6; ++i) ok = ok && block(4);
    }
    // Pressure has no mask bit, so the caller says whether the saving object had a pressure field.
    if (withPressure) ok = ok && block(4);
    if (mask & 0x40) ok = ok && block(2);
    if (mask & 0x200) ok = ok && block(4);
    if (!ok) return ::testing::AssertionFailure() << "a block is missing or damaged at " << at;
    // Any bytes left after the last expected block fail the walk, as much as a short file does.
    if (at != file.size()) return ::testing::AssertionFailure() << "walk ends at " << at << " of " << file.size();
    return ::testing::AssertionSuccess();
}

// Gives each test a fresh folder of its own under the system temp directory and removes it
// afterwards.
class SnapshotTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "-" + info->name();
        std::replace(name.begin(), name.end(), '/', '_');
        // The process id and test name keep parallel runs and parameterised instances apart; the
        // slash in names like Rows/... is replaced since it would make a subfolder.
        dir_ = fs::temp_directory_path() / ("kvr-snapshot-" + std::to_string(getpid()) + "-" + name);
        // Clears leftovers of an earlier run that stopped before TearDown.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override
    {
        // Ends any injected write fault, with the same -1 the fault test uses, so a test that
        // failed midway cannot spoil the next one.
        SetAtomicFileWriteFault(-1);
        fs::remove_all(dir_);
    }

    // The save and load calls take wide paths.
    std::wstring PathOf(const std::string& name) const { return FromPath(dir_ / name); }

    // Only the names of direct entries; tests compare them to prove that no temporary file was
    // left beside the target.
    std::set<std::string> Names() const
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
        return names;
    }

    fs::path dir_;
};

// ---- Round trips --------------------------------------------------------------------

struct RoundTripRow {
    // Both the saving and the loading host answer with simulated and exported; expectedMask is
    // what the header and the loaded channelMask must then hold.
    const char* name;
    ChannelMask simulated;
    ChannelMask exported;
    bool adaptive;
    ChannelMask expectedMask;
};

// Lets gtest print a row by its name instead of its raw bytes.
void PrintTo(const RoundTripRow& row, std::ostream* os) { *os << row.name; }

class SnapshotRoundTripTest : public SnapshotTest, public ::testing::WithParamInterface<RoundTripRow> {};

TEST_P(SnapshotRoundTripTest, EveryFieldComesBackBitExact)
{
    const RoundTripRow& row = GetParam();
    RecordingHost host;
    host.simulated = row.simulated;
    host.exported = row.exported;
    // The scale goes to header offset 6, where the test reads it back as 2.5.
    host.scale = 2.5f;
    const GridSpec grid = row.adaptive ? AdaptiveGrid() : GridSpec{};
    auto source = MakeSim(&host, grid);
    FillAll(*source, 7);
    const std::wstring path = PathOf("state.kvs");
    ASSERT_EQ(source->SaveSim(path.c_str(), nullptr, 1), 1);
    // Only the target name remains, so the save's temporary file was renamed or removed.
    EXPECT_EQ(Names(), std::set<std::string>{"state.kvs"});  // no temporary left behind

    const std::string file = ReadFile(dir_ / "state.kvs");
    // Checked before any At call so the header reads stay within the file.
    ASSERT_GE(file.size(), 79u);
    EXPECT_EQ(At<uint16_t>(file, 0), 41);
    EXPECT_EQ(At<int32_t>(file, 2), 17);
    EXPECT_EQ(At<float>(file, 6), 2.5f);
    EXPECT_EQ(At<float>(file, 10), grid.voxel);
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(At<int32_t>(file, 38 + 4 * a), grid.n[a]);
        EXPECT_EQ(At<int32_t>(file, 50 + 4 * a), grid.n0[a]);
    }
    EXPECT_EQ(At<uint8_t>(file, 74), row.adaptive ? 1 : 0);
    EXPECT_EQ(At<uint32_t>(file, 75), row.expectedMask);
    // The walk needs to know whether a pressure block was written, which follows from whether the
    // saving object had a pressure field.
    EXPECT_TRUE(WalkSnapshot(file, source->fieldData[FIELD_PRESSURE] != nullptr));

    RecordingHost loadHost;
    loadHost.simulated = row.simulated;
    loadHost.exported = row.exported;
    SmokeDynamicsMem loaded;
    loaded.SetHost(&loadHost);
    int frameOut = -1;
    // The loaded object starts with no fields; passing true for allocation lets it build the
    // file's grid and fields.
    ASSERT_EQ(loaded.LoadSim(path.c_str(), nullptr, &frameOut, true), 1);
    EXPECT_EQ(frameOut, 17);
    EXPECT_EQ(loaded.fieldsAllocated, 1);
    EXPECT_EQ(loaded.channelMask, row.expectedMask);
    EXPECT_EQ(loaded.voxelSize, source->voxelSize);
    EXPECT_EQ(loaded.adaptive, source->adaptive);
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(loaded.gridCells[a].N, source->gridCells[a].N);
        EXPECT_EQ(loaded.gridCells[a].N0, source->gridCells[a].N0);
        EXPECT_EQ(loaded.gridCells[a].Nmax, source->gridCells[a].Nmax);
        EXPECT_EQ(loaded.gridAxis[a].L, source->gridAxis[a].L);
        EXPECT_EQ(loaded.gridAxis[a].Lmax, source->gridAxis[a].Lmax);
    }
    const auto expected = Snapshot(*source);
    const auto actual = Snapshot(loaded);
    // Absent fields compare as two empty vectors, so a field the load wrongly created also fails.
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(expected[i] == actual[i]) << "field " << kSnapshotFields[i];
    // Phase values travel only in the texture section, so they are compared only when the mask
    // says it was written.
    if (row.expectedMask & CHANNEL_TEX) {
        EXPECT_EQ(loaded.phaseTime, source->phaseTime);
        EXPECT_EQ(loaded.phaseA, source->phaseA);
        EXPECT_EQ(loaded.phaseB, source->phaseB);
    }
}

// Host masks with every bit set; the "everything" row shows that the save keeps only the
// kEverything bits of these.
constexpr ChannelMask kAll = 0xFFFFFFFFu;
// Every channel bit a snapshot's mask can carry in these tests.
constexpr ChannelMask kEverything = CHANNEL_TEMP | CHANNEL_FIRE | CHANNEL_SMOKE | CHANNEL_COL | CHANNEL_VEL |
                                    CHANNEL_TEX | CHANNEL_FLAGS | CHANNEL_OXY;

// core_only shows that with nothing simulated or exported the save still writes temperature,
// velocity and flags.
INSTANTIATE_TEST_SUITE_P(
    Rows, SnapshotRoundTripTest,
    ::testing::Values(RoundTripRow{"everything", kAll, kAll, false, kEverything},
                      RoundTripRow{"no_textures", kAll, ~CHANNEL_TEX, false, kEverything & ~CHANNEL_TEX},
                      RoundTripRow{"no_colour", ~CHANNEL_COL, kAll, false, kEverything & ~CHANNEL_COL},
                      RoundTripRow{"no_oxygen", ~CHANNEL_OXY, kAll, false, kEverything & ~CHANNEL_OXY},
                      RoundTripRow{"core_only", 0, 0, false, CHANNEL_TEMP | CHANNEL_VEL | CHANNEL_FLAGS},
                      RoundTripRow{"adaptive_offset_grid", kAll, kAll, true, kEverything}),
    [](const ::testing::TestParamInfo<RoundTripRow>& info) { return std::string(info.param.name); });

TEST_F(SnapshotTest, WithoutFlagsNoFlagsBlockAndTheLoaderKeepsItsFlags)
{
    RecordingHost host;
    auto source = MakeSim(&host);
    FillAll(*source, 3);
    const std::wstring path = PathOf("noflags.kvs");
    // The last argument 0 leaves the flags out: the mask lacks the flags bit and no flags block is
    // written.
    ASSERT_EQ(source->SaveSim(path.c_str(), nullptr, 0), 1);
    const std::string file = ReadFile(dir_ / "noflags.kvs");
    EXPECT_EQ(At<uint32_t>(file, 75), kEverything & ~CHANNEL_FLAGS);
    // Passes true for pressure because this default object has a pressure field; the walk then
    // fails if a flags block was written anyway.
    EXPECT_TRUE(WalkSnapshot(file, true));

    auto target = MakeSim(&host);
    // The target's flags are filled with other values first, so a flags block wrongly applied
    // would show.
    FillAll(*target, 99);
    const auto flagsBefore = FieldBytes(*target, FIELD_FLAGS);
    // False for allocation: the snapshot is decoded into the target's own fields on the same grid.
    ASSERT_EQ(target->LoadSim(path.c_str(), nullptr, nullptr, false), 1);
    EXPECT_EQ(FieldBytes(*target, FIELD_FLAGS), flagsBefore);
    EXPECT_EQ(FieldBytes(*target, FIELD_SMOKE), FieldBytes(*source, FIELD_SMOKE));
}

TEST_F(SnapshotTest, WithoutHostHeaderScaleIsZeroAndEveryBlockWithAFieldIsTaken)
{
    RecordingHost host;
    auto source = MakeSim(&host);
    FillAll(*source, 5);
    // The host goes only after allocation, so the fields already exist and only the save runs
    // hostless; the header's scale then reads 0.
    source->SetHost(nullptr);
    const std::wstring path = PathOf("nohost.kvs");
    ASSERT_EQ(source->SaveSim(path.c_str(), nullptr, 1), 1);
    EXPECT_EQ(At<float>(ReadFile(dir_ / "nohost.kvs"), 6), 0.0f);

    auto target = MakeSim(&host);
    FillAll(*target, 55);
    target->SetHost(nullptr);
    // Without a host no channel is turned down, so every block with a matching field is taken.
    ASSERT_EQ(target->LoadSim(path.c_str(), nullptr, nullptr, false), 1);
    EXPECT_EQ(Snapshot(*target), Snapshot(*source));
}

// ---- The host's channel decisions ---------------------------------------------------

struct DecisionRow {
    const char* name;
    ChannelMask simulated;
    ChannelMask exported;
    // Every field not listed here must come back with the saved bytes.
    std::set<FieldId> untouched;  ///< fields the load must leave as they were
};

void PrintTo(const DecisionRow& row, std::ostream* os) { *os << row.name; }

class SnapshotHostDecisionTest : public SnapshotTest, public ::testing::WithParamInterface<DecisionRow> {};

TEST_P(SnapshotHostDecisionTest, OnlyTheChannelsTheHostTakesAreDecoded)
{
    const DecisionRow& row = GetParam();
    RecordingHost host;
    auto source = MakeSim(&host);
    FillAll(*source, 11);
    const std::wstring path = PathOf("decide.kvs");
    ASSERT_EQ(source->SaveSim(path.c_str(), nullptr, 1), 1);

    // Every field exists, so a field left alone was left by the host's answer.
    auto target = MakeSim(&host);
    FillAll(*target, 1234);
    const auto before = Snapshot(*target);
    const auto saved = Snapshot(*source);
    // The answers change only now, so they affect this load alone, not the save or the allocation.
    host.simulated = row.simulated;
    host.exported = row.exported;
    ASSERT_EQ(target->LoadSim(path.c_str(), nullptr, nullptr, false), 1);
    const auto after = Snapshot(*target);
    for (size_t i = 0; i < after.size(); ++i) {
        const bool keep = row.untouched.count(kSnapshotFields[i]) != 0;
        // Each field must hold either its pre-load bytes or the saved ones, never anything else.
        EXPECT_TRUE(after[i] == (keep ? before[i] : saved[i]))
            << "field " << kSnapshotFields[i] << (keep ? " should be untouched" : " should be loaded");
    }
}

// The six texture fields, all decided by the exported texture answer.
const std::set<FieldId> kTextures = {FIELD_TEXTURE_X,  FIELD_TEXTURE_Y,  FIELD_TEXTURE_Z,
                                     FIELD_TEXTURE_BX, FIELD_TEXTURE_BY, FIELD_TEXTURE_BZ};

INSTANTIATE_TEST_SUITE_P(
    Rows, SnapshotHostDecisionTest,
    ::testing::Values(
        DecisionRow{"everything_taken", kAll, kAll, {}},
        DecisionRow{"fuel_not_simulated", ~CHANNEL_FIRE, kAll, {FIELD_FUEL}},
        DecisionRow{"smoke_not_simulated", ~CHANNEL_SMOKE, kAll, {FIELD_SMOKE}},
        DecisionRow{"colour_not_simulated", ~CHANNEL_COL, kAll, {FIELD_COLOR_R, FIELD_COLOR_G, FIELD_COLOR_B}},
        DecisionRow{"oxygen_not_simulated", ~CHANNEL_OXY, kAll, {FIELD_OXYGEN}},
        DecisionRow{"textures_not_exported", kAll, ~CHANNEL_TEX, kTextures},
        // Temperature, velocity, pressure and flags are taken whatever the host says.
        DecisionRow{"nothing_simulated_or_exported", 0, 0,
                    {FIELD_FUEL, FIELD_SMOKE, FIELD_COLOR_R, FIELD_COLOR_G, FIELD_COLOR_B, FIELD_OXYGEN,
                     FIELD_TEXTURE_X, FIELD_TEXTURE_Y, FIELD_TEXTURE_Z, FIELD_TEXTURE_BX, FIELD_TEXTURE_BY,
                     FIELD_TEXTURE_BZ}}),
    [](const ::testing::TestParamInfo<DecisionRow>& info) { return std::string(info.param.name); });

// A block whose field is missing must still be stepped over, or every later block would land in
// the wrong field.
TEST_F(SnapshotTest, BlocksForMissingFieldsAreSkippedAndLaterBlocksStillLand)
{
    RecordingHost host;
    auto source = MakeSim(&host);
    FillAll(*source, 21);
    const std::wstring path = PathOf("skip.kvs");
    ASSERT_EQ(source->SaveSim(path.c_str(), nullptr, 1), 1);

    // The host takes everything, but the target lacks the textures, fuel and one
    // colour component (as a resumed run with another set-up would).
    auto target = MakeSim(&host);
    for (FieldId id : {FIELD_TEXTURE_X, FIELD_TEXTURE_Y, FIELD_TEXTURE_Z, FIELD_TEXTURE_BX, FIELD_TEXTURE_BY,
                       FIELD_TEXTURE_BZ, FIELD_FUEL, FIELD_COLOR_G})
        ASSERT_TRUE(target->FreeField(id));
    ASSERT_EQ(target->LoadSim(path.c_str(), nullptr, nullptr, false), 1);
    for (FieldId id : kSnapshotFields) {
        // Only fields the target still has are compared; freed ones have nothing to receive.
        if (target->fieldData[id]) {
            EXPECT_EQ(FieldBytes(*target, id), FieldBytes(*source, id)) << "field " << id;
        }
    }
    // A load without allocation does not recreate the fields that were freed.
    EXPECT_EQ(target->fieldData[FIELD_TEXTURE_X], nullptr);
    EXPECT_EQ(target->fieldData[FIELD_COLOR_G], nullptr);
}

// ---- Files of older versions --------------------------------------------------------

/// One block with a u32 code count, as files below version 41 hold them.
std::string NarrowBlock(const MemoryRleOutput& wide)
{
    const auto& b = wide.Bytes();
    uint64_t codes;
    std::memcpy(&codes, b.data() + 16, 8);
    const uint32_t narrow = static_cast<uint32_t>(codes);
    std::string out(reinterpret_cast<const char*>(b.data()), 16);
    out.append(reinterpret_cast<const char*>(&narrow), 4);
    out.append(reinterpret_cast<const char*>(b.data()) + 24, b.size() - 24);
    return out;
}

// Encodes with the current codec and then narrows its count, so the codes match what the loader
// decodes for newer files.
std::string FloatBlockBelow41(const float* values, uint64_t count)
{
    MemoryRleOutput out;
    EXPECT_EQ(EncodeFloatRLE(out, values, count), 1);
    return NarrowBlock(out);
}

/// A byte block of values below 255: value codes, 0xFF plus a length for zero runs.
std::string ByteBlock(const std::vector<uint8_t>& values)
{
    std::string codes;
    for (size_t i = 0; i < values.size();) {
        if (values[i] != 0) {
            codes.push_back(static_cast<char>(values[i++]));
            continue;
        }
        size_t run = 0;
        while (i < values.size() && values[i] == 0 && run < 255) ++run, ++i;
        codes.push_back(static_cast<char>(0xFF));
        codes.push_back(static_cast<char>(run));
    }
    // The block head is the 16-byte marker followed by a 32-bit count of code bytes.
    std::string block(reinterpret_cast<const char*>(RleBlockMarker), 16);
    const uint32_t count = static_cast<uint32_t>(codes.size());
    block.append(reinterpret_cast<const char*>(&count), 4);
    return block + codes;
}

// byteFlags selects the oldest flags layout, one byte per value; otherwise the flags are a
// narrowed raw 16-bit block.
struct OldVersionRow {
    uint16_t version;
    bool byteFlags;
};

void PrintTo(const OldVersionRow& row, std::ostream* os) { *os << "version " << row.version; }

class SnapshotOldVersionTest : public SnapshotTest, public ::testing::WithParamInterface<OldVersionRow> {};

TEST_P(SnapshotOldVersionTest, NarrowCountsAndOldFlagBlocksLoad)
{
    const OldVersionRow row = GetParam();
    RecordingHost host;
    // Nothing simulated or exported, so the source holds only the core fields the handmade file
    // carries.
    host.simulated = 0;
    host.exported = 0;
    auto source = MakeSim(&host);  // temperature, velocity, pressure, flags
    FillAll(*source, 31);
    const uint64_t n = static_cast<uint64_t>(source->cellCount);
    auto* flags = static_cast<uint16_t*>(source->fieldData[FIELD_FLAGS]);
    std::vector<uint8_t> flagBytes(n);
    // Flag values are 0 at every fifth cell and 1 to 200 elsewhere, so they fit a byte and never
    // reach 0xFF; the 16-bit flags and the byte copy hold the same numbers.
    for (uint64_t i = 0; i < n; ++i) flags[i] = flagBytes[i] = static_cast<uint8_t>((i % 5 == 0) ? 0 : (i % 200) + 1);

    // Header of the current writer with the old version word and no record list.
    source->SaveSim(PathOf("template.kvs").c_str(), nullptr, 1);
    // Only the 79 header bytes are kept; the blocks are appended by hand below.
    std::string file = ReadFile(dir_ / "template.kvs").substr(0, 79);
    Put<uint16_t>(file, 0, row.version);
    // The mask names only the channels whose blocks follow, so the loader expects exactly these.
    Put<uint32_t>(file, 75, CHANNEL_TEMP | CHANNEL_VEL | CHANNEL_FLAGS);
    auto floats = [&](FieldId id) { return FloatBlockBelow41(static_cast<const float*>(source->fieldData[id]), n); };
    // Blocks go in the order the loader reads them: temperature, the three velocity components,
    // pressure, then flags.
    file += floats(FIELD_TEMPERATURE);
    file += floats(FIELD_VELOCITY_X) + floats(FIELD_VELOCITY_Y) + floats(FIELD_VELOCITY_Z);
    file += floats(FIELD_PRESSURE);
    if (row.byteFlags) {
        file += ByteBlock(flagBytes);
    } else {
        MemoryRleOutput raw;
        ASSERT_EQ(EncodeRawShortRLE(raw, nullptr, flags, n), 1);
        file += NarrowBlock(raw);
    }
    WriteFile(dir_ / "old.kvs", file);

    SmokeDynamicsMem loaded;
    loaded.SetHost(&host);
    // The loader must choose the count width and the flags layout from the version word alone.
    ASSERT_EQ(loaded.LoadSim(PathOf("old.kvs").c_str(), nullptr, nullptr, true), 1);
    for (FieldId id : {FIELD_TEMPERATURE, FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z, FIELD_PRESSURE,
                       FIELD_FLAGS})
        EXPECT_EQ(FieldBytes(loaded, id), FieldBytes(*source, id)) << "field " << id;
}

// Version 30 carries byte flags and version 40 narrow 16-bit flags, both with 32-bit counts.
INSTANTIATE_TEST_SUITE_P(Versions, SnapshotOldVersionTest,
                         ::testing::Values(OldVersionRow{30, true}, OldVersionRow{40, false}),
                         [](const ::testing::TestParamInfo<OldVersionRow>& info) {
                             std::string name = "v";
                             name += std::to_string(info.param.version);
                             return name;
                         });

// ---- Saves that cannot finish -------------------------------------------------------

TEST_F(SnapshotTest, SaveFailingMidwayLeavesTheOldSnapshotReadable)
{
    RecordingHost host;
    auto sim = MakeSim(&host);
    FillAll(*sim, 1);
    const std::wstring path = PathOf("keep.kvs");
    ASSERT_EQ(sim->SaveSim(path.c_str(), nullptr, 1), 1);
    const std::string oldBytes = ReadFile(dir_ / "keep.kvs");
    const auto oldFields = Snapshot(*sim);

    // New contents differ from the old, so any partial overwrite of keep.kvs would show in its
    // bytes.
    FillAll(*sim, 2);
    // A probe save gives the full size of the new file; it is removed at once so the Names check
    // below sees only keep.kvs.
    ASSERT_EQ(sim->SaveSim(PathOf("probe.kvs").c_str(), nullptr, 1), 1);
    const int64_t newSize = static_cast<int64_t>(fs::file_size(dir_ / "probe.kvs"));
    fs::remove(dir_ / "probe.kvs");

    std::FILE* debug = std::tmpfile();
    ASSERT_NE(debug, nullptr);
    // Debug lines go to this temporary file so their text can be read back.
    sim->debugLog = debug;
    // In the header, in the first block, in the middle, and one byte short of the end.
    for (int64_t budget : {int64_t{0}, int64_t{40}, int64_t{200}, newSize / 2, newSize - 1}) {
        SCOPED_TRACE(budget);
        // The injected fault makes the write fail once the budget is used, reported as ENOSPC.
        SetAtomicFileWriteFault(budget);
        EXPECT_EQ(sim->SaveSim(path.c_str(), nullptr, 1), 0);
        EXPECT_EQ(sim->ioFailure, IoFailure::WriteFailed);
        EXPECT_EQ(sim->ioErrno, ENOSPC);
        // The old snapshot is intact and no temporary is left beside it, whichever point the write
        // failed at.
        EXPECT_EQ(ReadFile(dir_ / "keep.kvs"), oldBytes);
        EXPECT_EQ(Names(), std::set<std::string>{"keep.kvs"});
    }
    SetAtomicFileWriteFault(-1);
    bool reported = false;
    // rfind at position 0 tests for a prefix: some log line must begin with this text.
    for (const auto& log : host.Logs()) reported = reported || log.text.rfind(L"File error: Cannot write .kvs!", 0) == 0;
    EXPECT_TRUE(reported);

    std::rewind(debug);
    char line[200] = {};
    ASSERT_NE(std::fgets(line, sizeof line, debug), nullptr);
    // Only the first line is read, the one of the first failed save, with the frame and grid and
    // the FAIL mark.
    EXPECT_STREQ(line, "SaveSim: frame:17, 9x10x12 - FAIL\n");
    sim->debugLog = nullptr;
    std::fclose(debug);

    SmokeDynamicsMem loaded;
    loaded.SetHost(&host);
    // The file still present is the first save's, and it loads back to the first fill.
    ASSERT_EQ(loaded.LoadSim(path.c_str(), nullptr, nullptr, true), 1);
    EXPECT_EQ(Snapshot(loaded), oldFields);
}

TEST_F(SnapshotTest, CompleteSnapshotWhoseRenameFailsIsKeptAndNamed)
{
    RecordingHost host;
    auto sim = MakeSim(&host);
    FillAll(*sim, 4);
    // A folder where the snapshot should go: the data can be written, the rename cannot.
    fs::create_directories(dir_ / "blocked.kvs" / "inside");
    ASSERT_EQ(sim->SaveSim(PathOf("blocked.kvs").c_str(), nullptr, 1), 0);

    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(dir_))
        if (entry.path().filename() != "blocked.kvs") kept.push_back(entry.path());
    // Exactly one file is kept, so a failed rename neither deletes the written data nor leaves
    // several copies.
    ASSERT_EQ(kept.size(), 1u);
    bool named = false;
    for (const auto& log : host.Logs()) named = named || log.text.find(FromPath(kept[0])) != std::wstring::npos;
    EXPECT_TRUE(named) << "the kept file's path is logged";

    SmokeDynamicsMem loaded;
    loaded.SetHost(&host);
    // The kept file is a whole snapshot and loads to the same fields.
    ASSERT_EQ(loaded.LoadSim(FromPath(kept[0]).c_str(), nullptr, nullptr, true), 1);
    EXPECT_EQ(Snapshot(loaded), Snapshot(*sim));
}

TEST_F(SnapshotTest, SuccessfulSaveWritesItsDebugLine)
{
    RecordingHost host;
    auto sim = MakeSim(&host);
    std::FILE* debug = std::tmpfile();
    ASSERT_NE(debug, nullptr);
    sim->debugLog = debug;
    ASSERT_EQ(sim->SaveSim(PathOf("ok.kvs").c_str(), nullptr, 1), 1);
    std::rewind(debug);
    char line[200] = {};
    ASSERT_NE(std::fgets(line, sizeof line, debug), nullptr);
    // The success line adds the cell count, 9 x 10 x 12 = 1080.
    EXPECT_STREQ(line, "SaveSim: frame:17, 9x10x12, cells:1080\n");
    sim->debugLog = nullptr;
    std::fclose(debug);
}

TEST_F(SnapshotTest, ReadOnlyCachesRefuseToReplaceAnExistingSnapshot)
{
    RecordingHost host;
    auto sim = MakeSim(&host);
    sim->readOnlyCaches = 1;
    // Read-only mode still allows a first save, as no file exists to protect.
    ASSERT_EQ(sim->SaveSim(PathOf("new.kvs").c_str(), nullptr, 1), 1);  // nothing to protect yet
    const std::string before = ReadFile(dir_ / "new.kvs");
    FillAll(*sim, 8);
    // Replacing the existing file is refused, with a log line, and the file keeps its bytes.
    EXPECT_EQ(sim->SaveSim(PathOf("new.kvs").c_str(), nullptr, 1), 0);
    EXPECT_TRUE(host.HasLog(L"File error: caches are in read only mode!"));
    EXPECT_EQ(ReadFile(dir_ / "new.kvs"), before);
}

TEST_F(SnapshotTest, UnopenableTargetAsksTheHostUntilCancelled)
{
    RecordingHost host;
    auto sim = MakeSim(&host);
    const std::wstring path = PathOf("missing-folder/x.kvs");
    // Retry asks once more and Cancel ends the save, so two questions are expected.
    host.messageAnswers = {HostButton::Retry, HostButton::Cancel};
    EXPECT_EQ(sim->SaveSim(path.c_str(), nullptr, 1), 0);
    const auto messages = host.Messages();
    ASSERT_EQ(messages.size(), 2u);
    for (const auto& m : messages) {
        EXPECT_EQ(m.text, L"Cannot write to file:\n" + path);
        EXPECT_EQ(m.caption, L"Disk Error");
        EXPECT_EQ(m.style, 0x35u);
    }
    // Without a host no question can be asked; the save fails and the missing folder is never
    // created.
    sim->SetHost(nullptr);
    EXPECT_EQ(sim->SaveSim(path.c_str(), nullptr, 1), 0);  // no host: no question, no file
    EXPECT_FALSE(fs::exists(dir_ / "missing-folder"));
}

// ---- Grids that do not match ----------------------------------------------------------

TEST_F(SnapshotTest, SaveRefusesFieldsThatLeftTheGridOfTheLastStep)
{
    RecordingHost host;
    auto sim = MakeSim(&host);
    FillAll(*sim, 6);
    ASSERT_EQ(sim->SaveSim(PathOf("grid.kvs").c_str(), nullptr, 1), 1);
    const std::string before = ReadFile(dir_ / "grid.kvs");

    // Same cell count, other shape; then another count.
    for (auto n : {std::array<int, 3>{10, 9, 12}, std::array<int, 3>{9, 10, 13}}) {
        sim->previousGeometry.N[0] = n[0];
        sim->previousGeometry.N[1] = n[1];
        sim->previousGeometry.N[2] = n[2];
        EXPECT_EQ(sim->SaveSim(PathOf("grid.kvs").c_str(), nullptr, 1), 0);
        EXPECT_EQ(sim->SaveSim(PathOf("other.kvs").c_str(), nullptr, 1), 0);
        EXPECT_EQ(ReadFile(dir_ / "grid.kvs"), before);
        // Neither an overwrite nor a new file nor a temporary results from a refused save.
        EXPECT_EQ(Names(), std::set<std::string>{"grid.kvs"});
    }
    EXPECT_FALSE(host.Logs().empty());
}

TEST_F(SnapshotTest, LoadWithoutAllocationRefusesAnotherGrid)
{
    RecordingHost host;
    GridSpec small;
    GridSpec big;
    // The container grows with the grid, so the 9x10x16 source is valid.
    big.n[2] = big.nmax[2] = 16;
    auto source = MakeSim(&host, big);
    FillAll(*source, 9);
    const std::wstring path = PathOf("big.kvs");
    ASSERT_EQ(source->SaveSim(path.c_str(), nullptr, 1), 1);

    auto target = MakeSim(&host, small);
    FillAll(*target, 90);
    const auto before = Snapshot(*target);
    vfCacheHeader geometryBefore;
    target->GetGeometry(geometryBefore);
    int frameOut = 0;
    // Without allocation a file of another grid is refused with 8, and the target keeps its 1080
    // cells and its fields.
    EXPECT_EQ(target->LoadSim(path.c_str(), nullptr, &frameOut, false), 8);
    EXPECT_EQ(Snapshot(*target), before);
    EXPECT_EQ(target->cellCount, 9 * 10 * 12);
    for (int a = 0; a < 3; ++a) EXPECT_EQ(target->gridCells[a].N, geometryBefore.N[a]);

    // With allocation the object takes the file's grid.
    ASSERT_EQ(target->LoadSim(path.c_str(), nullptr, &frameOut, true), 1);
    EXPECT_EQ(target->cellCount, 9 * 10 * 16);
    EXPECT_EQ(Snapshot(*target), Snapshot(*source));
}

TEST_F(SnapshotTest, LoadWithoutAllocationKeepsTheObjectsGeometry)
{
    RecordingHost host;
    auto source = MakeSim(&host);
    FillAll(*source, 12);
    // The header's frame comes from the recorded geometry, not the object's frame of 17, so
    // frameOut reads 40.
    source->previousGeometry.frame = 40;
    const std::wstring path = PathOf("same.kvs");
    ASSERT_EQ(source->SaveSim(path.c_str(), nullptr, 1), 1);

    auto target = MakeSim(&host);
    target->frame = 3;
    vfCacheHeader before;
    target->GetGeometry(before);
    int frameOut = 0;
    ASSERT_EQ(target->LoadSim(path.c_str(), nullptr, &frameOut, false), 1);
    EXPECT_EQ(frameOut, 40);
    vfCacheHeader after;
    target->GetGeometry(after);
    // A load without allocation reports the file's frame only through frameOut; the object keeps
    // its own frame 3 and its geometry.
    EXPECT_EQ(after.frame, 3);
    EXPECT_EQ(after.voxelSize, before.voxelSize);
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(after.N[a], before.N[a]);
        EXPECT_EQ(after.L[a], before.L[a]);
    }
    EXPECT_EQ(Snapshot(*target), Snapshot(*source));
}

// ---- Damaged files --------------------------------------------------------------------

struct Damage {
    const char* name;
    void (*apply)(std::string& file);
};

// Each entry damages a good snapshot one way; the offsets follow the header layout read in the
// round trip: 10 voxel size, 38 to 46 cells, 79 the first block's marker and 79 + 16 its code
// count.
const Damage kDamages[] = {
    {"empty", [](std::string& f) { f.clear(); }},
    {"half_header", [](std::string& f) { f.resize(40); }},
    {"header_only", [](std::string& f) { f.resize(79); }},
    {"cut_in_first_block", [](std::string& f) { f.resize(79 + 30); }},
    {"cut_in_the_middle", [](std::string& f) { f.resize(f.size() / 2); }},
    {"last_byte_missing", [](std::string& f) { f.resize(f.size() - 1); }},
    {"cells_below_8", [](std::string& f) { Put<int32_t>(f, 38, 7); }},
    {"negative_cells", [](std::string& f) { Put<int32_t>(f, 42, -10); }},
    {"huge_grid", [](std::string& f) {
         // Puts 2^20 cells on every axis, 2^60 cells in all.
         for (int a = 0; a < 3; ++a) Put<int32_t>(f, 38 + 4 * a, 1 << 20);
     }},
    {"voxel_size_nan", [](std::string& f) { Put<float>(f, 10, std::nanf("")); }},
    {"voxel_size_zero", [](std::string& f) { Put<float>(f, 10, 0.0f); }},
    {"size_infinite", [](std::string& f) { Put<float>(f, 18, INFINITY); }},
    {"container_nan", [](std::string& f) { Put<float>(f, 30, std::nanf("")); }},
    {"first_marker_broken", [](std::string& f) { f[79] = 0; }},
    {"code_count_huge", [](std::string& f) { Put<uint64_t>(f, 79 + 16, uint64_t{1} << 60); }},
};

void PrintTo(const Damage& damage, std::ostream* os) { *os << damage.name; }

class SnapshotDamageTest : public SnapshotTest, public ::testing::WithParamInterface<std::tuple<Damage, bool>> {};

TEST_P(SnapshotDamageTest, DamagedSnapshotFailsWithoutHarm)
{
    // The tuple holds the damage and whether the load allocates.
    const auto& [damage, allocate] = GetParam();
    RecordingHost host;
    auto source = MakeSim(&host);
    FillAll(*source, 13);
    ASSERT_EQ(source->SaveSim(PathOf("good.kvs").c_str(), nullptr, 1), 1);
    std::string file = ReadFile(dir_ / "good.kvs");
    damage.apply(file);
    WriteFile(dir_ / "bad.kvs", file);

    auto target = MakeSim(&host);
    FillAll(*target, 77);
    vfCacheHeader before;
    target->GetGeometry(before);
    // Each of the 15 damages is refused with 8, both when allocating and when loading into fields.
    EXPECT_EQ(target->LoadSim(PathOf("bad.kvs").c_str(), nullptr, nullptr, allocate), 8);
    // Only a load into existing fields must keep the object's grid; an allocating load has none of
    // its own to keep.
    if (!allocate) {
        // The object keeps its grid whatever the file said.
        for (int a = 0; a < 3; ++a) EXPECT_EQ(target->gridCells[a].N, before.N[a]);
        EXPECT_EQ(target->cellCount, 9 * 10 * 12);
    }
}

// Every damage runs twice, allocating and into existing fields, named by the suffix.
INSTANTIATE_TEST_SUITE_P(Rows, SnapshotDamageTest, ::testing::Combine(::testing::ValuesIn(kDamages), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Damage, bool>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_allocating" : "_into_fields");
                         });

// ---- Damaged header fields --------------------------------------------------------
//
// The layout has no checksum. Every header field that the rest of the header, the
// file's size or the writer's rules pin down is checked, and a damage there is refused
// with one log line naming the cause and the file.

struct FieldDamage {
    const char* name;
    // Chooses the grid the good snapshot is saved from before the damage is applied.
    bool adaptive;  ///< the snapshot of an adaptive grid, else of a fixed one
    void (*apply)(std::string& file);
    // The cause the log line must name, inside the parentheses.
    const wchar_t* why;
};

// Damages to header fields the loader can check. Version 40 and 9 make a version-41 file read with
// older block layouts, so its blocks stop parsing. The offset names follow the layout: 14 to 22
// grid sizes, 26 to 34 container sizes, 50 to 58 offsets, 62 to 70 container cells, 74 the
// adaptive flag, 75 the mask.
const FieldDamage kFieldDamages[] = {
    {"version_newer", false, [](std::string& f) { Put<uint16_t>(f, 0, 42); }, L"version newer than this program reads"},
    {"version_with_narrow_counts", false, [](std::string& f) { Put<uint16_t>(f, 0, 40); },
     L"a block is cut short or damaged"},
    {"version_with_byte_flags", false, [](std::string& f) { Put<uint16_t>(f, 0, 9); },
     L"a block is cut short or damaged"},
    {"voxel_size_zero", false, [](std::string& f) { Put<float>(f, 10, 0.0f); }, L"voxel size not a positive number"},
    {"adaptive_voxel_size_doubled", true, [](std::string& f) { Put<float>(f, 10, 2 * At<float>(f, 10)); },
     L"grid size not its cells times the voxel size"},
    {"fixed_size_x_changed", false, [](std::string& f) { Put<float>(f, 14, At<float>(f, 14) + 0.25f); },
     L"fixed grid's container size not its own"},
    {"adaptive_size_y_changed", true, [](std::string& f) { Put<float>(f, 18, At<float>(f, 18) * 1.5f); },
     L"grid size not its cells times the voxel size"},
    {"fixed_container_size_z_changed", false, [](std::string& f) { Put<float>(f, 34, At<float>(f, 34) * 2); },
     L"fixed grid's container size not its own"},
    {"fixed_cells_z_plus_one", false, [](std::string& f) { Put<int32_t>(f, 46, At<int32_t>(f, 46) + 1); },
     L"fixed grid's offset or container cells not its own"},
    {"adaptive_cells_x_plus_one", true, [](std::string& f) { Put<int32_t>(f, 38, At<int32_t>(f, 38) + 1); },
     L"grid size not its cells times the voxel size"},
    {"cells_product_huge", false, [](std::string& f) { Put<int32_t>(f, 42, 1 << 28); },
     L"more cells than the file can hold"},
    {"fixed_offset_y", false, [](std::string& f) { Put<int32_t>(f, 54, 1); },
     L"fixed grid's offset or container cells not its own"},
    {"adaptive_offset_far_out", true, [](std::string& f) { Put<int32_t>(f, 50, 1 << 30); },
     L"grid ends out of range"},
    {"fixed_container_cells_x", false, [](std::string& f) { Put<int32_t>(f, 62, At<int32_t>(f, 62) * 2); },
     L"fixed grid's offset or container cells not its own"},
    {"adaptive_flag_2", false, [](std::string& f) { f[74] = 2; }, L"adaptive flag neither 0 nor 1"},
    {"adaptive_grid_flagged_fixed", true, [](std::string& f) { f[74] = 0; },
     L"fixed grid's offset or container cells not its own"},
    {"mask_unknown_bit", false, [](std::string& f) { Put<uint32_t>(f, 75, At<uint32_t>(f, 75) | 0x400u); },
     L"unknown channel bits"},
    {"mask_hfenergy_bit", false, [](std::string& f) { Put<uint32_t>(f, 75, At<uint32_t>(f, 75) | 0x100u); },
     L"channel bits a snapshot does not hold"},
    // The float blocks move up one place, and the colour section meets a float block.
    {"mask_without_temperature", false,
     [](std::string& f) { Put<uint32_t>(f, 75, At<uint32_t>(f, 75) & ~uint32_t{CHANNEL_TEMP}); },
     L"a block is cut short or damaged"},
    {"mask_without_oxygen", false,
     [](std::string& f) { Put<uint32_t>(f, 75, At<uint32_t>(f, 75) & ~uint32_t{CHANNEL_OXY}); },
     L"bytes after the last block"},
    {"mask_without_flags", false,
     [](std::string& f) { Put<uint32_t>(f, 75, At<uint32_t>(f, 75) & ~uint32_t{CHANNEL_FLAGS}); },
     L"a block is cut short or damaged"},
    {"bytes_appended", false, [](std::string& f) { f += std::string(24, '\0'); }, L"bytes after the last block"},
    {"block_cut", true, [](std::string& f) { f.resize(f.size() - 3); }, L"a block is cut short or damaged"},
};

// Lets gtest print a row by its name.
void PrintTo(const FieldDamage& damage, std::ostream* os) { *os << damage.name; }

/// The log lines of refused snapshots (an allocating load logs its fields as well).
std::vector<std::wstring> DamageLines(const RecordingHost& host)
{
    std::vector<std::wstring> lines;
    for (const auto& log : host.Logs())
        if (log.text.rfind(L"File error: damaged snapshot (", 0) == 0) lines.push_back(log.text);
    return lines;
}

class SnapshotFieldDamageTest : public SnapshotTest, public ::testing::WithParamInterface<std::tuple<FieldDamage, bool>> {
};

TEST_P(SnapshotFieldDamageTest, IsRefusedWithItsCauseAndTheObjectKeepsItsGrid)
{
    const auto& [damage, allocate] = GetParam();
    RecordingHost host;
    const GridSpec grid = damage.adaptive ? AdaptiveGrid() : GridSpec{};
    auto source = MakeSim(&host, grid);
    FillAll(*source, 19);
    ASSERT_EQ(source->SaveSim(PathOf("good.kvs").c_str(), nullptr, 1), 1);
    std::string file = ReadFile(dir_ / "good.kvs");
    damage.apply(file);
    WriteFile(dir_ / "bad.kvs", file);

    // A separate host for the load, so only the load's log lines are counted.
    RecordingHost loadHost;
    auto target = MakeSim(&loadHost, grid);
    FillAll(*target, 23);
    const auto fieldsBefore = Snapshot(*target);
    vfCacheHeader before;
    target->GetGeometry(before);
    const std::wstring path = PathOf("bad.kvs");
    EXPECT_EQ(target->LoadSim(path.c_str(), nullptr, nullptr, allocate), 8);
    // Exactly one refusal line, with the cause and the full path.
    EXPECT_EQ(DamageLines(loadHost), std::vector<std::wstring>{std::wstring(L"File error: damaged snapshot (") +
                                                                 damage.why + L"): " + path});
    vfCacheHeader after;
    target->GetGeometry(after);
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(after.N[a], before.N[a]);
        EXPECT_EQ(after.N0[a], before.N0[a]);
    }
    // Refused by its header, a snapshot changes nothing of the object.
    const std::wstring why = damage.why;
    // Fields are required unchanged only for refusals from the header on loads into existing
    // fields; causes found in the blocks and allocating loads are not held to it.
    if (!allocate && why.find(L"block") == std::wstring::npos) {
        EXPECT_EQ(Snapshot(*target), fieldsBefore);
    }
    // The undamaged file still loads.
    EXPECT_EQ(target->LoadSim(PathOf("good.kvs").c_str(), nullptr, nullptr, allocate), 1);
}

INSTANTIATE_TEST_SUITE_P(Rows, SnapshotFieldDamageTest,
                         ::testing::Combine(::testing::ValuesIn(kFieldDamages), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<FieldDamage, bool>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_allocating" : "_into_fields");
                         });

// Every single flipped bit of the header, on a fixed and an adaptive grid: refused, or
// loaded with every field bit for bit and the grid the writer had, except in the fields
// no reader can check (the frame, the scene scale, a fixed grid's voxel size and
// adaptive flag, an adaptive grid's place in its container).
TEST_F(SnapshotTest, EveryHeaderBitFlipIsRefusedOrLeavesTheFieldsAlone)
{
    for (bool adaptive : {false, true}) {
        SCOPED_TRACE(adaptive ? "adaptive grid" : "fixed grid");
        RecordingHost host;
        auto source = MakeSim(&host, adaptive ? AdaptiveGrid() : GridSpec{});
        FillAll(*source, 29);
        ASSERT_EQ(source->SaveSim(PathOf("good.kvs").c_str(), nullptr, 1), 1);
        const std::string good = ReadFile(dir_ / "good.kvs");
        const auto fields = Snapshot(*source);
        // Header bytes whose flips may load: [begin, end).
        std::vector<std::pair<size_t, size_t>> free = {{2, 10}};
        if (adaptive) {
            free.push_back({26, 38});  // Lmax
            free.push_back({50, 74});  // N0, Nmax
        } else {
            free.push_back({10, 14});  // voxel size
            // For a fixed grid the size is its cells times the voxel size, so its voxel size and
            // adaptive flag cannot be checked.
            free.push_back({74, 75});  // the adaptive flag (a fixed grid's size is its cells x voxel here)
        }
        int refused = 0, loaded = 0;
        for (size_t bit = 0; bit < 79 * 8; ++bit) {
            std::string file = good;
            // Flips bit bit % 8 of byte bit / 8 of a fresh copy, so every trial damages exactly
            // one bit.
            file[bit / 8] = static_cast<char>(file[bit / 8] ^ (1 << (bit % 8)));
            WriteFile(dir_ / "flip.kvs", file);
            RecordingHost loadHost;
            SmokeDynamicsMem target;
            // Each trial uses a fresh object and host, so no trial sees an earlier one's fields or
            // log lines.
            target.SetHost(&loadHost);
            const int result = target.LoadSim(PathOf("flip.kvs").c_str(), nullptr, nullptr, true);
            // A refusal must still log exactly one line naming its cause.
            if (result == 8) {
                ++refused;
                EXPECT_EQ(DamageLines(loadHost).size(), 1u) << "bit " << bit;
                continue;
            }
            // Any result other than refused or loaded fails the test at once.
            ASSERT_EQ(result, 1) << "bit " << bit;
            ++loaded;
            bool isFree = false;
            // A flip that loaded must lie in one of the free ranges.
            for (auto [b, e] : free) isFree = isFree || (bit / 8 >= b && bit / 8 < e);
            EXPECT_TRUE(isFree) << "a flip of bit " << bit << " (byte " << bit / 8 << ") loaded";
            // Even a free flip must give back every field bit for bit.
            EXPECT_TRUE(Snapshot(target) == fields) << "bit " << bit;
        }
        // Both outcomes must occur, so neither an always-refusing nor an always-loading loader
        // passes.
        EXPECT_GT(refused, 0);
        EXPECT_GT(loaded, 0);
    }
}

TEST_F(SnapshotTest, MissingFileOrFolderCannotBeOpened)
{
    // A bare object with no host and no fields.
    SmokeDynamicsMem sim;
    // A missing file, a folder and a null path each give 4, the cannot-open result.
    EXPECT_EQ(sim.LoadSim(PathOf("nothing.kvs").c_str(), nullptr, nullptr, true), 4);
    EXPECT_EQ(sim.LoadSim(FromPath(dir_).c_str(), nullptr, nullptr, true), 4);
    EXPECT_EQ(sim.LoadSim(nullptr, nullptr, nullptr, true), 4);
}

}  // namespace KVR_UNITY_ID
