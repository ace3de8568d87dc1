// Own OpenVDB cache files: what the writer puts into them, read back by the object and
// by independent readers (vdb_print, and the OpenVDB module of Debian's python3).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "core/NSimBridge.h"
#include "core/VoxelFlags.h"
#include "formats/openvdb/VdbCacheFile.h"
#include "platform/AtomicFile.h"
#include "support/RecordingHost.h"
#include "tests/formats/VdbTestSupport.h"

namespace KVR_UNITY_ID {

using namespace vdbtest;

// Twenty low bits set. It is the default save mask and load wanted mask. The tests below show that
// the grids actually written still depend on the frame, and that the mask read back need not equal
// this value.
constexpr ChannelMask kAll = 0xFFFFF;

// Saves with a fresh info block and the last argument 2, and returns what SaveOutput returns. The
// tests expect 1 on success and 0 when the write fails.
int64_t Save(SmokeDynamicsMem& o, const std::string& path, ChannelMask mask = kAll)
{
    vfFrameIOInfo info;
    return o.SaveOutput(W(path).c_str(), mask, &info, 2);
}

// Clears channelMask before the load, so any mask the tests check afterwards is only what this
// load set. Returns 1 on success, 8 for a missing or damaged file, and 0 in the obstacle-filling
// case below.
int Load(SmokeDynamicsMem& o, const std::string& path, int selector = 0, ChannelMask wanted = kAll, int sim = 0)
{
    vfFrameIOInfo info;
    o.channelMask = 0;
    return o.LoadOutput(W(path).c_str(), &info, selector, wanted, sim);
}

// Linear index with x slowest and z fastest: (x·Ny + y)·Nz + z. For example, with Ny 10 and Nz 11,
// cell (2, 5, 6) is (20 + 5)·11 + 6 = 281. The product is formed in int64_t, so large blocks do
// not overflow int.
int64_t Cell(const SmokeDynamicsMem& o, int x, int y, int z)
{
    return (int64_t{x} * o.Ny() + y) * o.Nz() + z;
}

// F and U cast a field slot to float or uint16_t with no check of the field's element type, so the
// caller must pick the one that matches the field.
const float* F(const SmokeDynamicsMem& o, FieldId id) { return static_cast<const float*>(o.fieldData[id]); }
const uint16_t* U(const SmokeDynamicsMem& o, FieldId id) { return static_cast<const uint16_t*>(o.fieldData[id]); }

// Each test writes into its own temporary directory. The frame number 0007 in the file name
// matches the frame 7 the loads report.
class VdbOwnFile : public ::testing::Test {
protected:
    TempDir dir_;
    // path_ is built from dir_, which works only because dir_ is declared first and so is
    // constructed first.
    std::string path_ = dir_ / "frame_0007.vdb";
};

TEST_F(VdbOwnFile, RoundTripKeepsTheInnerBlockAtHalfPrecisionAndTheGeometry)
{
    SmokeDynamicsMem in;
    const Placement p;
    MakeFrame(in, p);
    ASSERT_EQ(Save(in, path_), 1);
    EXPECT_TRUE(IsKavoraCacheVDB(path_));

    SmokeDynamicsMem out;
    // Set to a different value so the check below proves the load overwrites the frame.
    out.frame = 99;
    ASSERT_EQ(Load(out, path_), 1);
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(out.gridCells[a].N, p.N[a]);
        EXPECT_EQ(out.gridCells[a].N0, p.N0[a]) << "axis " << a;
        EXPECT_EQ(out.gridCells[a].Nmax, p.Nmax[a]);
        EXPECT_EQ(out.gridAxis[a].L, in.gridAxis[a].L);
        EXPECT_EQ(out.gridAxis[a].Lmax, in.gridAxis[a].Lmax);
    }
    EXPECT_EQ(out.voxelSize, p.voxelSize);
    EXPECT_EQ(out.adaptive, 1);
    EXPECT_EQ(out.frame, 7);
    EXPECT_EQ(out.phaseA, in.phaseA);
    EXPECT_EQ(out.phaseB, in.phaseB);
    EXPECT_EQ(out.phaseTime, in.phaseTime);
    // This frame is not in EIG mode and writes no HFenergy grid (the layout test finds none), so
    // that bit is missing from the mask read back.
    EXPECT_EQ(out.channelMask, CHANNEL_ALL & ~CHANNEL_HFENERGY);

    for (const FloatChannel& c : FloatChannels()) {
        ASSERT_NE(F(out, c.id), nullptr) << "field " << c.id;
        int bad = 0;
        for (int x = 0; x < p.N[0]; ++x)
            for (int y = 0; y < p.N[1]; ++y)
                for (int z = 0; z < p.N[2]; ++z) {
                    const int64_t i = Cell(in, x, y, z);
                    // Only inner-block cells are stored. ExpectedFloat gives what a reader should
                    // get for the cell, depending on whether it is inner.
                    const float want = ExpectedFloat(F(in, c.id)[i], Inner(p.N, x, y, z));
                    // Pruning may merge a leaf of nearly equal values within 1e-4.
                    if (std::fabs(F(out, c.id)[i] - want) > 1e-4f + 1e-6f * std::fabs(want) && ++bad < 4)
                        ADD_FAILURE() << "field " << c.id << " cell " << x << "," << y << "," << z << ": "
                                      << F(in, c.id)[i] << " read " << F(out, c.id)[i];
                }
        EXPECT_EQ(bad, 0) << "field " << c.id;
    }
    for (FieldId id : {FIELD_COLOR_R, FIELD_COLOR_G, FIELD_COLOR_B}) {
        ASSERT_NE(U(out, id), nullptr);
        int bad = 0;
        for (int x = 0; x < p.N[0]; ++x)
            for (int y = 0; y < p.N[1]; ++y)
                for (int z = 0; z < p.N[2]; ++z) {
                    const int64_t i = Cell(in, x, y, z);
                    const int v = U(in, id)[i];
                    // Colour values below 7 are not stored: 6/65535 ≈ 9.2e-5 is under the activity
                    // threshold 1e-4, while 7/65535 ≈ 1.07e-4 is at or above it.
                    const int want = Inner(p.N, x, y, z) && v >= 7 ? v : 0;
                    // Stored as a half of v / 65535: 11 significant bits.
                    bad += std::abs(U(out, id)[i] - want) > want / 1024 + 1;
                }
        EXPECT_EQ(bad, 0) << "field " << id;
    }
    // The flags are not carried: a load without marking reads zero everywhere.
    ASSERT_NE(U(out, FIELD_FLAGS), nullptr);
    // Every cell is checked, outer layer included.
    for (int64_t i = 0; i < out.cellCount; ++i) ASSERT_EQ(U(out, FIELD_FLAGS)[i], 0) << i;
}

TEST_F(VdbOwnFile, NestedSimulationRecordsTravelAndTheSecondSimulationFlipsInversion)
{
    SmokeDynamicsMem in, other;
    MakeFrame(in);
    NSimBridge a, b;
    a.axis = 2;
    a.inverted = 0;
    a.box.min = {-1.0f, -2.0f, 0.5f};
    a.box.max = {1.0f, 2.0f, 3.5f};
    a.simulationA = &in;
    b.axis = 0;
    b.inverted = 0;
    b.box.min = {0.25f, 0.5f, 0.75f};
    b.box.max = {1.25f, 1.5f, 1.75f};
    b.simulationA = &other;
    b.simulationB = &in;  // the saved object is this bridge's second simulation
    in.nodes = {&a, &b};
    ASSERT_EQ(Save(in, path_), 1);
    // Clears the pointers because a and b are declared after in and are therefore destroyed before
    // it.
    in.nodes.clear();

    SmokeDynamicsMem out;
    ASSERT_EQ(Load(out, path_), 1);
    ASSERT_EQ(out.bridges.size(), 2u);
    EXPECT_EQ(out.bridges[0]->axis, 2);
    EXPECT_EQ(out.bridges[0]->inverted, 0);
    EXPECT_EQ(out.bridges[1]->axis, 0);
    // The second record comes back with inversion 1 because the saved object was that bridge's
    // simulationB. PMax[2] is b.box.max.z.
    EXPECT_EQ(out.bridges[1]->inverted, 1);
    EXPECT_EQ(out.bridges[1]->PMax[2], 1.75f);
    const std::string listing = VdbPrint(path_);
    EXPECT_NE(listing.find("NSimCount: 2\n"), std::string::npos) << listing;
    // Record suffixes count from 0, so ".1" is bridge b and this is its box.min.
    EXPECT_NE(listing.find("NSim_PMin.1: [0.25, 0.5, 0.75]\n"), std::string::npos);
}

TEST_F(VdbOwnFile, VdbPrintSeesTheLayout)
{
    SmokeDynamicsMem in;
    Placement p;
    p.N0[1] = 2;
    p.N[1] = 10;
    p.Nmax[1] = 30;
    MakeFrame(in, p);
    ASSERT_EQ(Save(in, path_), 1);
    const std::string listing = VdbPrint(path_);

    // N0.y is listed as 18 = Nmax.y 30 − N0.y 2 − N.y 10. The y axis is stored flipped, counted
    // from the top of the container.
    for (const char* line : {"KVRVDBVersion: 3\n", "Adaptive: true\n", "N: [9, 10, 11]\n", "N0: [2, 18, 4]\n",
                             "Nmax: [20, 30, 30]\n", "Scale: 0\n", "Spacing: 0.25\n", "Step: 7\n", "PhaseA: 0.25\n",
                             "PhaseB: 0.625\n", "PhaseTime: 1.5\n", "NSimCount: 0\n"})
        EXPECT_NE(listing.find(line), std::string::npos) << line << listing;

    const char* floats[] = {"FireFuel", "Oxygen",    "Smoke",     "Temperature", "VelocitiesX", "VelocitiesY",
                            "VelocitiesZ", "TextureX", "TextureY", "TextureZ",  "TextureBX",  "TextureBY",
                            "TextureBZ", "ColorR",    "ColorG",    "ColorB"};
    for (const char* name : floats) {
        const std::string s = GridSection(listing, name);
        ASSERT_FALSE(s.empty()) << name;
        // The standard OpenVDB float tree configuration.
        EXPECT_NE(s.find("Type: Tree_float_5_4_3"), std::string::npos) << name;
        EXPECT_NE(s.find("creator: Kavora"), std::string::npos) << name;
        EXPECT_NE(s.find("is_saved_as_half_float: true"), std::string::npos) << name;
        EXPECT_NE(s.find("vector_type: invariant"), std::string::npos) << name;
        const bool velocity = std::string(name).rfind("Velocities", 0) == 0;
        // Velocity grids are written as world-space vectors; every other float grid is written as
        // local space.
        EXPECT_NE(s.find(velocity ? "is_local_space: false" : "is_local_space: true"), std::string::npos) << name;
        EXPECT_NE(s.find("voxel size: 0.25"), std::string::npos) << name;
    }
    // The frame is not in EIG mode, so there is no HFenergy grid.
    EXPECT_TRUE(GridSection(listing, "HFenergy").empty());
    const std::string flags = GridSection(listing, "Flags");
    EXPECT_NE(flags.find("Type: Tree_int32_5_4_3"), std::string::npos) << flags;
    EXPECT_NE(flags.find("creator: Kavora"), std::string::npos);
    // The two corners span the whole block: (N0.x, N0.z, N0'.y) to the far corner; the
    // cell y = 0 lands at index z = 27.
    EXPECT_NE(flags.find("Bounding box of active voxels: [2, 4, 18] -> [10, 14, 27]"), std::string::npos) << flags;
}

// All flags are set to the obstacle value, yet the flags grid still carries only two active
// voxels: the corners that fix the block's bounding box.
TEST_F(VdbOwnFile, FlagsGridOfAFrameWhoseFlagsAreAllSetHoldsOnlyTheCorners)
{
    SmokeDynamicsMem in;
    MakeFrame(in);
    std::fill_n(static_cast<uint16_t*>(in.fieldData[FIELD_FLAGS]), in.cellCount, uint16_t{VOXEL_OBSTACLE});
    // The mask asks for flags alone, so no float grid is written.
    ASSERT_EQ(Save(in, path_, CHANNEL_FLAGS), 1);
    const std::string listing = VdbPrint(path_);
    const std::string flags = GridSection(listing, "Flags");
    // The spacing matches vdb_print's column alignment exactly.
    EXPECT_NE(flags.find("Number of active voxels:       2\n"), std::string::npos) << flags;
    EXPECT_TRUE(GridSection(listing, "Smoke").empty());
    EXPECT_TRUE(GridSection(listing, "Temperature").empty());
}

TEST_F(VdbOwnFile, PythonReadsFloatGridsAtTheMirroredIndices)
{
    SmokeDynamicsMem in;
    const Placement p;
    MakeFrame(in, p);
    ASSERT_EQ(Save(in, path_), 1);
    // Every inner cell of two channels, as the independent reader sees them.
    std::ostringstream script;
    // The script loops over inner cells only (1 to N−2 on each axis). Each cell maps to index
    // (N0.x + x, N0.z + z, Nmax.y − 1 − (N0.y + y)): the grid's second axis holds z, and the third
    // holds y counted down from the top.
    script << "import pyopenvdb as vdb\n"
           << "for name in ('Smoke', 'VelocitiesZ', 'ColorG'):\n"
           << "    a = vdb.read('" << path_ << "', name).getConstAccessor()\n"
           << "    for x in range(1, " << p.N[0] - 1 << "):\n"
           << "        for y in range(1, " << p.N[1] - 1 << "):\n"
           << "            for z in range(1, " << p.N[2] - 1 << "):\n"
           << "                X, Y, Z = " << p.N0[0] << " + x, " << p.N0[2] << " + z, " << p.Nmax[1] - 1
           << " - (" << p.N0[1] << " + y)\n"
           << "                print(name, x, y, z, repr(a.getValue((X, Y, Z))))\n";
    const RunResult r = Python(script.str());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::istringstream lines(r.out);
    std::string name;
    int x, y, z, count = 0;
    double value;
    // Reads value lines until the output ends. A parse failure also ends the loop, which the count
    // check below catches.
    while (lines >> name >> x >> y >> z >> value) {
        ++count;
        const int64_t i = Cell(in, x, y, z);
        float want = 0.0f;
        // The grid holds the 16-bit colour as a float in [0, 1]; 1.525902e-5 is 1/65535.
        if (name == "ColorG")
            want = ExpectedFloat(static_cast<float>(U(in, FIELD_COLOR_G)[i]) * 1.525902e-5f, true);
        else
            want = ExpectedFloat(F(in, name == "Smoke" ? FIELD_OUT_SMOKE : FIELD_OUT_VELOCITY_Z)[i], true);
        EXPECT_NEAR(value, want, 1e-4 + 1e-6 * std::fabs(want)) << name << " " << x << "," << y << "," << z;
    }
    // Three grids times every inner cell must be printed, so a short or empty output fails here.
    EXPECT_EQ(count, 3 * (p.N[0] - 2) * (p.N[1] - 2) * (p.N[2] - 2)) << r.out.substr(0, 300) << r.err;
}

// stored says whether the value lands in the grid. reads is what a reader gets before half
// rounding; for colour it is the 16-bit value.
struct ActivityCase {
    const char* what;
    FieldId field;
    int x, y, z;
    float value;  // colour: the 16-bit value
    bool stored;
    float reads;  // what a reader gets (before half rounding)
};

TEST_F(VdbOwnFile, ActivityRuleInnerBlockAndHalfRange)
{
    const ActivityCase cases[] = {
        {"below the threshold", FIELD_OUT_SMOKE, 3, 3, 3, 9e-5f, false, 0.0f},
        {"at the threshold", FIELD_OUT_SMOKE, 4, 4, 4, 1e-4f, true, 1e-4f},
        {"negative", FIELD_OUT_TEMPERATURE, 4, 4, 4, -250.0f, true, -250.0f},
        {"outer layer, however large", FIELD_OUT_SMOKE, 0, 4, 4, 1000.0f, false, 0.0f},
        {"far outer layer", FIELD_OUT_TEMPERATURE, 4, 9, 4, 1000.0f, false, 0.0f},
        {"beyond the half range", FIELD_OUT_TEMPERATURE, 5, 5, 5, 70000.0f, true, 65504.0f},
        {"colour 6 stays out", FIELD_COLOR_R, 3, 3, 3, 6.0f, false, 0.0f},
        {"colour 7 is stored", FIELD_COLOR_R, 3, 3, 4, 7.0f, true, 7.0f},
    };
    for (const ActivityCase& c : cases) {
        SCOPED_TRACE(c.what);
        SmokeDynamicsMem in;
        MakeFrame(in);
        // The test fields are cleared so that the one cell set below is the only non-zero value in
        // them.
        for (FieldId id : {FIELD_OUT_SMOKE, FIELD_OUT_TEMPERATURE})
            std::fill_n(static_cast<float*>(in.fieldData[id]), in.cellCount, 0.0f);
        std::fill_n(static_cast<uint16_t*>(in.fieldData[FIELD_COLOR_R]), in.cellCount, uint16_t{0});
        const int64_t i = Cell(in, c.x, c.y, c.z);
        if (c.field == FIELD_COLOR_R)
            static_cast<uint16_t*>(in.fieldData[c.field])[i] = static_cast<uint16_t>(c.value);
        else
            static_cast<float*>(in.fieldData[c.field])[i] = c.value;
        ASSERT_EQ(Save(in, path_), 1);
        SmokeDynamicsMem out;
        ASSERT_EQ(Load(out, path_), 1);
        if (c.field == FIELD_COLOR_R) {
            // value * 1.525902e-5 as a half, times 65535, truncated: at most one below.
            const int read = U(out, c.field)[i];
            EXPECT_LE(read, static_cast<int>(c.reads));
            EXPECT_GE(read, static_cast<int>(c.reads) - 1);
            // A non-zero read is the only sign the colour was stored.
            EXPECT_EQ(read > 0, c.stored);
        } else {
            EXPECT_EQ(F(out, c.field)[i], ExpectedFloat(c.reads, c.stored));
            EXPECT_TRUE(std::isfinite(F(out, c.field)[i]));
        }
    }
}

TEST_F(VdbOwnFile, MaskDecidesTheGridsAndMissingFieldsAreLeftOut)
{
    SmokeDynamicsMem in;
    MakeFrame(in);
    // The mask asks for velocities, but one component has no field.
    in.FreeField(FIELD_OUT_VELOCITY_X);  // asked for, but no field
    ASSERT_EQ(Save(in, path_, CHANNEL_FIRE | CHANNEL_VEL | CHANNEL_OXY | CHANNEL_COL), 1);
    const std::string listing = VdbPrint(path_);
    for (const char* present : {"FireFuel", "Oxygen", "ColorR", "ColorG", "ColorB", "Flags"})
        EXPECT_FALSE(GridSection(listing, present).empty()) << present;
    // With one velocity component missing, neither X nor Y is written. The flags grid is written
    // even though the mask does not name it.
    for (const char* absent : {"Smoke", "Temperature", "VelocitiesX", "VelocitiesY", "TextureX", "TextureBX"})
        EXPECT_TRUE(GridSection(listing, absent).empty()) << absent;
    SmokeDynamicsMem out;
    ASSERT_EQ(Load(out, path_), 1);
    // CHANNEL_FLAGS is added on load and CHANNEL_VEL is absent: the velocity channel is left out
    // as a whole.
    EXPECT_EQ(out.channelMask, CHANNEL_FIRE | CHANNEL_OXY | CHANNEL_COL | CHANNEL_FLAGS);
    EXPECT_EQ(out.fieldData[FIELD_OUT_SMOKE], nullptr);
    EXPECT_EQ(out.fieldData[FIELD_OUT_VELOCITY_X], nullptr);
}

TEST_F(VdbOwnFile, HfEnergyInEigModeComesFromTheFirstTextureFieldAndTexturesRestart)
{
    SmokeDynamicsMem in;
    MakeFrame(in);
    in.eigMode = 1;
    auto* flags = static_cast<uint16_t*>(in.fieldData[FIELD_FLAGS]);
    // Marks one voxel, whose texture coordinates the save keeps.
    flags[Cell(in, 4, 4, 4)] = VOXEL_EIG_MARKED;
    // A copy of texture X is taken before the save, since the save rewrites the texture fields and
    // the file's HFenergy must equal this copy.
    const std::vector<float> hf(F(in, FIELD_OUT_TEXTURE_X), F(in, FIELD_OUT_TEXTURE_X) + in.cellCount);
    const float keptY = F(in, FIELD_OUT_TEXTURE_Y)[Cell(in, 4, 4, 4)];
    ASSERT_EQ(Save(in, path_), 1);

    // After the save the coordinates restart from the grid's own, except the marked voxel.
    const float largest = 30 * 0.25f;
    // Cell y = 5 gets (3 + 5)·0.25 / 7.5 ≈ 0.2667.
    EXPECT_FLOAT_EQ(F(in, FIELD_OUT_TEXTURE_Y)[Cell(in, 2, 5, 6)], (3 + 5) * 0.25f / largest);
    EXPECT_EQ(F(in, FIELD_OUT_TEXTURE_Y)[Cell(in, 4, 4, 4)], keptY);

    SmokeDynamicsMem out;
    ASSERT_EQ(Load(out, path_), 1);
    EXPECT_TRUE(out.channelMask & CHANNEL_HFENERGY);
    ASSERT_NE(F(out, FIELD_HFENERGY), nullptr);
    const int64_t i = Cell(in, 3, 5, 7);
    // HFenergy read back equals the pre-save texture X at the same cell, after half rounding.
    EXPECT_EQ(F(out, FIELD_HFENERGY)[i], ExpectedFloat(hf[static_cast<size_t>(i)], true));

    // Outside EIG mode a loaded HFenergy field is written back from where the load put it.
    const std::string again = dir_ / "again_0007.vdb";
    // The reloaded object is not in EIG mode, so its HFenergy field is saved from where the load
    // put it.
    ASSERT_EQ(Save(out, again), 1);
    SmokeDynamicsMem back;
    ASSERT_EQ(Load(back, again), 1);
    ASSERT_NE(F(back, FIELD_HFENERGY), nullptr);
    EXPECT_EQ(F(back, FIELD_HFENERGY)[i], F(out, FIELD_HFENERGY)[i]);
}

TEST_F(VdbOwnFile, FailedWriteKeepsTheOldFileAndLeavesNoTemporary)
{
    SmokeDynamicsMem in;
    MakeFrame(in);
    ASSERT_EQ(Save(in, path_), 1);
    std::ifstream before(path_, std::ios::binary);
    const std::string oldBytes((std::istreambuf_iterator<char>(before)), std::istreambuf_iterator<char>());

    in.frame = 8;
    // Each budget is the number of bytes the fault lets through: none, part of the start of the
    // file, and part of the grids.
    for (int64_t budget : {0, 100, 5000}) {
        SetAtomicFileWriteFault(budget);
        EXPECT_EQ(Save(in, path_), 0) << budget;
        // The fault is reset before the assertions so it cannot leak into later saves.
        SetAtomicFileWriteFault(-1);
        EXPECT_EQ(in.ioFailure, IoFailure::WriteFailed) << budget;
        EXPECT_EQ(in.ioErrno, ENOSPC) << budget;  // the system's error, for the host to name
    }
    std::ifstream after(path_, std::ios::binary);
    const std::string newBytes((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>());
    // The earlier file is byte-for-byte unchanged despite three failed overwrites.
    EXPECT_EQ(newBytes, oldBytes);
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.Path())) {
        (void)e;
        ++files;
    }
    // Exactly one entry in the directory means no temporary file was left by any failed save.
    EXPECT_EQ(files, 1);
    SmokeDynamicsMem out;
    ASSERT_EQ(Load(out, path_), 1);
    // The load reads frame 7, not 8, so the frame-8 saves never replaced the file.
    EXPECT_EQ(out.frame, 7);
}

std::string Bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The file's identifier comes from what it holds: the same frame saved twice (a farm
// that saves a frame again after a kill) is the same file, byte for byte, and a frame
// that differs in one value gets another identifier, which the independent readers
// take as any other (the tests above read such files through them).
TEST_F(VdbOwnFile, TheSameFrameSavedTwiceIsTheSameFile)
{
    SmokeDynamicsMem in;
    MakeFrame(in);
    const std::string again = dir_ / "again_0007.vdb", other = dir_ / "other_0007.vdb";
    ASSERT_EQ(Save(in, path_), 1);
    ASSERT_EQ(Save(in, again), 1);
    const std::string first = Bytes(path_);
    EXPECT_TRUE(first == Bytes(again));
    // const_cast is needed because F returns a read-only pointer.
    const_cast<float*>(F(in, FIELD_OUT_SMOKE))[Cell(in, 3, 3, 3)] += 1.0f;
    ASSERT_EQ(Save(in, other), 1);
    const std::string changed = Bytes(other);
    // The identifier text starts at byte 21 and runs for 36 characters, the length of a textual
    // UUID. The script reads the same [21:57] span.
    constexpr size_t kIdentifierAt = 8 + 4 + 8 + 1, kIdentifierText = 36;
    ASSERT_GE(changed.size(), kIdentifierAt + kIdentifierText);
    EXPECT_NE(changed.substr(kIdentifierAt, kIdentifierText), first.substr(kIdentifierAt, kIdentifierText));
    const RunResult r = Python("import uuid, pyopenvdb as vdb\n"
                               "print(vdb.readMetadata('" + path_ + "')['KVRVDBVersion'])\n"
                               "print(uuid.UUID(open('" + path_ + "', 'rb').read()[21:57].decode()))\n");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // uuid.UUID prints the canonical form. Equality with the raw bytes means the file stores that
    // exact text.
    EXPECT_EQ(r.out, "3\n" + first.substr(kIdentifierAt, kIdentifierText) + "\n");
}

TEST_F(VdbOwnFile, HeaderLoadReportsTheFrameAndChannels)
{
    SmokeDynamicsMem in;
    const Placement p;
    MakeFrame(in, p);
    ASSERT_EQ(Save(in, path_, CHANNEL_SMOKE | CHANNEL_VEL), 1);
    SmokeDynamicsMem o;
    vfCacheHeader h;
    ASSERT_EQ(o.LoadOutputHeader(W(path_).c_str(), &h), 1);
    EXPECT_EQ(h.ownLayout, 1);
    EXPECT_EQ(h.frame, 7);
    // Flags are reported even though the save mask named only smoke and velocity.
    EXPECT_EQ(h.channelMask, CHANNEL_SMOKE | CHANNEL_VEL | CHANNEL_FLAGS);
    // A header of an own file lists no foreign channels.
    EXPECT_TRUE(h.channels.empty());
    EXPECT_EQ(h.voxelSize, p.voxelSize);
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(h.N[a], p.N[a]);
        EXPECT_EQ(h.N0[a], p.N0[a]);
        EXPECT_EQ(h.Nmax[a], p.Nmax[a]);
    }
    EXPECT_EQ(h.adaptive, 1);
}

TEST_F(VdbOwnFile, OutputInfoAndApplyHeaderReadTheFile)
{
    SmokeDynamicsMem in;
    const Placement p;
    MakeFrame(in, p);
    ASSERT_EQ(Save(in, path_), 1);
    SmokeDynamicsMem o;
    int frame = 0, adaptive = 0;
    float vs = 0.0f, lx = 0.0f, ly = 0.0f, lz = 0.0f;
    ASSERT_TRUE(o.GetOutputInfo(W(path_).c_str(), nullptr, &frame, &adaptive, &vs, &lx, &ly, &lz));
    EXPECT_EQ(frame, 7);
    EXPECT_EQ(adaptive, 1);
    EXPECT_EQ(vs, p.voxelSize);
    // The lengths are Nmax times voxel size: 20, 24 and 30 cells of 0.25.
    EXPECT_EQ(lx, 20 * 0.25f);
    EXPECT_EQ(ly, 24 * 0.25f);
    EXPECT_EQ(lz, 30 * 0.25f);
    // Applying the header sets the block geometry and mask without loading grids.
    ASSERT_EQ(o.ApplyOutputHeader(W(path_).c_str()), 1);
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(o.gridCells[a].N, p.N[a]);
        EXPECT_EQ(o.gridCells[a].N0, p.N0[a]);
        EXPECT_EQ(o.gridCells[a].Nmax, p.Nmax[a]);
    }
    EXPECT_EQ(o.channelMask, CHANNEL_ALL & ~CHANNEL_HFENERGY);
    // A missing file gives false.
    EXPECT_FALSE(o.GetOutputInfo(W(dir_ / "missing_0001.vdb").c_str(), nullptr, &frame, &adaptive, &vs, &lx, &ly, &lz));
}

TEST_F(VdbOwnFile, LoadIntoTheSimulationFields)
{
    SmokeDynamicsMem in;
    MakeFrame(in);
    ASSERT_EQ(Save(in, path_), 1);
    RecordingHost host;
    SmokeDynamicsMem out;
    out.SetHost(&host);
    // Passing sim = 1 loads into the simulation fields (FIELD_SMOKE, FIELD_VELOCITY_Y) instead of
    // the output fields.
    ASSERT_EQ(Load(out, path_, 0, CHANNEL_ALL, 1), 1);
    const int64_t i = Cell(in, 3, 4, 5);
    ASSERT_NE(F(out, FIELD_SMOKE), nullptr);
    EXPECT_EQ(F(out, FIELD_SMOKE)[i], ExpectedFloat(F(in, FIELD_OUT_SMOKE)[i], true));
    ASSERT_NE(F(out, FIELD_VELOCITY_Y), nullptr);
    EXPECT_EQ(F(out, FIELD_VELOCITY_Y)[i], ExpectedFloat(F(in, FIELD_OUT_VELOCITY_Y)[i], true));
    EXPECT_EQ(out.frame, 7);
    // Detaches the host so out keeps no pointer to it.
    out.SetHost(nullptr);
}

TEST_F(VdbOwnFile, ObstacleFillingWithOnlyColourEndsWithZero)
{
    SmokeDynamicsMem in;
    MakeFrame(in);
    // Only colour is saved, so there are no fields to fill obstacles from.
    ASSERT_EQ(Save(in, path_, CHANNEL_COL), 1);
    RecordingHost host;
    host.fillObstacles = true;
    SmokeDynamicsMem out;
    out.SetHost(&host);
    // The load reports 0, yet the colour field was still allocated.
    EXPECT_EQ(Load(out, path_), 0);
    EXPECT_NE(out.fieldData[FIELD_COLOR_R], nullptr);
    out.SetHost(nullptr);
}

TEST_F(VdbOwnFile, MissingFileAndDamagedFileFailWithoutTouchingTheObject)
{
    SmokeDynamicsMem in;
    MakeFrame(in);
    ASSERT_EQ(Save(in, path_), 1);
    // A cut file (its grids end early) and a file whose magic number is gone.
    const std::string cut = dir_ / "cut_0007.vdb", nomagic = dir_ / "nomagic_0007.vdb";
    std::filesystem::copy_file(path_, cut);
    // Truncating the file to two thirds of its size cuts it inside the grids.
    std::filesystem::resize_file(cut, std::filesystem::file_size(path_) * 2 / 3);
    std::filesystem::copy_file(path_, nomagic);
    {
        std::fstream f(nomagic, std::ios::in | std::ios::out | std::ios::binary);
        // Overwrites the first four bytes with zeros, so the magic number no longer matches.
        f.write("\0\0\0\0", 4);
    }
    SmokeDynamicsMem out;
    // The third argument gives frame 3, which the checks below must still find after each failed
    // load.
    MakeFrame(out, Placement{}, 3);
    const void* smoke = out.fieldData[FIELD_OUT_SMOKE];
    for (const std::string& bad : {cut, nomagic}) {
        // Each failed load returns 8 and leaves the field pointer, the frame and the size
        // unchanged.
        EXPECT_EQ(Load(out, bad), 8) << bad;
        EXPECT_EQ(out.fieldData[FIELD_OUT_SMOKE], smoke);
        EXPECT_EQ(out.frame, 3);
        EXPECT_EQ(out.Nx(), 9);
    }
    EXPECT_EQ(Load(out, dir_ / "missing_0001.vdb"), 8);
    vfCacheHeader h;
    // A header load of a missing file returns 0 rather than 8.
    EXPECT_EQ(out.LoadOutputHeader(W(dir_ / "missing_0001.vdb").c_str(), &h), 0);
    EXPECT_FALSE(IsKavoraCacheVDB(dir_ / "missing_0001.vdb"));
}

}  // namespace KVR_UNITY_ID
