// Field3D frames through the object's own save and load: round trips of every channel,
// the deflate and kvrrle modes, HFenergy and flags-only frames, partial loads, the filter
// registration, failed saves, and two objects at once.
#include <gtest/gtest.h>

#include <hdf5.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "cache/CarriedBridges.h"
#include "cache/KvcFrameFixture.h"
#include "cache/NSimRecords.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VoxelFlags.h"
#include "formats/field3d/F3DLayerList.h"
#include "formats/field3d/F3DWriter.h"
#include "formats/field3d/KvrRleFilter.h"
#include "platform/AtomicFile.h"
#include "support/RecordingHost.h"
#include "F3DTestSupport.h"

namespace KVR_UNITY_ID {

using namespace f3dtest;
using kvctest::Dims;
using kvctest::FillFrame;

// Every channel bit except HFENERGY. HFenergy is covered by its own test, which adds the bit to
// the frame and saves with this same mask.
constexpr ChannelMask kAll = CHANNEL_FIRE | CHANNEL_TEMP | CHANNEL_SMOKE | CHANNEL_TEX | CHANNEL_VEL | CHANNEL_COL |
                             CHANNEL_OXY;
// Passed as SaveOutput's last argument in every save through Save().
constexpr int kOutputSet = 2;

/// An adaptive frame placed inside a larger container, with two nested-simulation records.
void MakeFrame(SmokeDynamicsMem& o, ChannelMask channels, Dims d = {}, int seed = 1)
{
    FillFrame(o, channels, d, seed);
    o.adaptive = 1;
    const int n0[3] = {3, 5, 7};
    for (int a = 0; a < 3; ++a) {
        o.gridCells[a].N0 = n0[a];
        // Each axis gets a different container size so that swapped axes show up in
        // ExpectSameGeometry. With 9, 10 and 11 cells, Nmax comes out as 29, 31 and 33.
        o.gridCells[a].Nmax = o.gridCells[a].N + 20 + a;
        // Lmax is derived from Nmax so the container's length and its cell count agree at the
        // frame's voxel size.
        o.gridAxis[a].Lmax = o.gridCells[a].Nmax * o.voxelSize;
    }
    NSimRecord a{1, 0, {0.5f, 1.0f, 1.5f}, {2.0f, 2.5f, 3.0f}};
    // The round-trip test checks this record after loading: the second bridge must come back with
    // axis 2 and a last PMax of 4.0f.
    NSimRecord b{2, 1, {-1.0f, -2.0f, 0.0f}, {1.0f, 2.0f, 4.0f}};
    ReplaceBridges(o, {a, b});
}

int64_t Save(SmokeDynamicsMem& o, const std::wstring& path, ChannelMask mask)
{
    // Constructed from the object and alive for exactly the duration of the SaveOutput call below.
    const CarriedBridges carried(o);
    vfFrameIOInfo info;
    // Returns SaveOutput's answer directly: the tests treat 1 as saved and 0 as a failed save.
    return o.SaveOutput(path.c_str(), mask, &info, kOutputSet);
}

int Load(SmokeDynamicsMem& o, const std::wstring& path, ChannelMask wanted = 0xFFFFF)
{
    vfFrameIOInfo info;
    // Only the wanted mask varies here; the default 0xFFFFF asks for everything, and the final 0
    // is the mode the simulation-fields test changes to 1.
    return o.LoadOutput(path.c_str(), &info, 0, wanted, 0);
}

// The field pointers are untyped; F and U view them as float and uint16 arrays. A field that was
// not loaded gives null.
const float* F(SmokeDynamicsMem& o, FieldId id) { return static_cast<const float*>(o.fieldData[id]); }
const uint16_t* U(SmokeDynamicsMem& o, FieldId id) { return static_cast<const uint16_t*>(o.fieldData[id]); }

// Every comparison is exact, floats included, since a load must return the very geometry values
// that were saved.
void ExpectSameGeometry(SmokeDynamicsMem& a, SmokeDynamicsMem& b)
{
    EXPECT_EQ(a.voxelSize, b.voxelSize);
    EXPECT_EQ(a.adaptive, b.adaptive);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(a.gridCells[k].N, b.gridCells[k].N) << k;
        EXPECT_EQ(a.gridCells[k].N0, b.gridCells[k].N0) << k;
        EXPECT_EQ(a.gridCells[k].Nmax, b.gridCells[k].Nmax) << k;
        EXPECT_EQ(a.gridAxis[k].L, b.gridAxis[k].L) << k;
        EXPECT_EQ(a.gridAxis[k].Lmax, b.gridAxis[k].Lmax) << k;
    }
}

std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as bytes; a file that cannot be opened yields an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(F3DFrameTest, EveryChannelRoundTripsThroughTheOwnFilter)
{
    TempDir dir;
    auto src = kvctest::NewObject();
    MakeFrame(*src, kAll, Dims{9, 10, 11});
    ASSERT_EQ(Save(*src, dir.W("a.f3d"), kAll), 1);
    // The saved file must be recognised as the own layout before anything is read back.
    EXPECT_TRUE(IsKavoraCacheF3D((dir / "a.f3d").c_str()));

    auto dst = kvctest::NewObject();
    ASSERT_EQ(Load(*dst, dir.W("a.f3d")), 1);
    ExpectSameGeometry(*src, *dst);
    EXPECT_EQ(dst->frame, src->frame);
    EXPECT_EQ(dst->phaseA, src->phaseA);
    EXPECT_EQ(dst->phaseB, src->phaseB);
    EXPECT_EQ(dst->phaseTime, src->phaseTime);
    EXPECT_EQ(dst->channelMask, kAll);
    const int64_t n = src->cellCount;
    // Channel values are compared with ExpectQuantised rather than bit for bit, unlike the deflate
    // test below; smoke uses its own step count and flag.
    ExpectQuantised(F(*src, FIELD_OUT_FIRE), F(*dst, FIELD_OUT_FIRE), n, 32766.0f, false, "fuel");
    ExpectQuantised(F(*src, FIELD_OUT_SMOKE), F(*dst, FIELD_OUT_SMOKE), n, 65534.0f, true, "smoke");
    ExpectQuantised(F(*src, FIELD_OUT_TEMPERATURE), F(*dst, FIELD_OUT_TEMPERATURE), n, 32766.0f, false, "temp");
    ExpectQuantised(F(*src, FIELD_OUT_OXYGEN), F(*dst, FIELD_OUT_OXYGEN), n, 32766.0f, false, "oxygen");
    for (int c = 0; c < 3; ++c) {
        ExpectQuantised(F(*src, FieldId(FIELD_OUT_VELOCITY_X + c)), F(*dst, FieldId(FIELD_OUT_VELOCITY_X + c)), n,
                        32766.0f, false, "velocity");
        ExpectQuantised(F(*src, FieldId(FIELD_OUT_TEXTURE_X + c)), F(*dst, FieldId(FIELD_OUT_TEXTURE_X + c)), n,
                        32766.0f, false, "texture");
        ExpectQuantised(F(*src, FieldId(FIELD_OUT_TEXTURE_BX + c)), F(*dst, FieldId(FIELD_OUT_TEXTURE_BX + c)), n,
                        32766.0f, false, "texture B");
        const uint16_t* a = U(*src, FieldId(FIELD_COLOR_R + c));
        const uint16_t* b = U(*dst, FieldId(FIELD_COLOR_R + c));
        // Colours come back exact except for 0xFFFF, which is read as 0xFFFE; for example, a
        // source value of 0xFFFF must load as 0xFFFE, and 0x1234 as 0x1234.
        for (int64_t i = 0; i < n; ++i) ASSERT_EQ(b[i], a[i] == 0xFFFF ? 0xFFFE : a[i]) << "colour " << i;
    }
    ASSERT_EQ(std::memcmp(U(*src, FIELD_FLAGS), U(*dst, FIELD_FLAGS), size_t(n) * 2), 0) << "flags bit for bit";
    // Both records from MakeFrame survive, in order, with the second one's values intact.
    ASSERT_EQ(dst->bridges.size(), 2u);
    EXPECT_EQ(dst->bridges[1]->axis, 2);
    EXPECT_EQ(dst->bridges[1]->PMax[2], 4.0f);
    // Moved arrays are heap blocks the object owns.
    EXPECT_EQ(dst->allocMethod[FIELD_OUT_SMOKE], ALLOC_HEAP);
    EXPECT_EQ(dst->mappedBytes[FIELD_FLAGS], 0u);
}

TEST(F3DFrameTest, DeflateKeepsFloatsExactly)
{
    TempDir dir;
    RecordingHost host;
    // The host's deflate switch is read during the save, so it is set before SetHost and the save.
    host.useDeflate = true;
    auto src = kvctest::NewObject();
    MakeFrame(*src, kAll);
    src->SetHost(&host);
    ASSERT_EQ(Save(*src, dir.W("d.f3d"), kAll), 1);
    auto dst = kvctest::NewObject();
    ASSERT_EQ(Load(*dst, dir.W("d.f3d")), 1);
    const size_t bytes = size_t(src->cellCount) * 4;
    // memcmp, not ExpectQuantised: in deflate mode the float channels must round-trip bit for bit.
    for (FieldId id : {FIELD_OUT_FIRE, FIELD_OUT_TEMPERATURE, FIELD_OUT_VELOCITY_Z, FIELD_OUT_TEXTURE_BY})
        EXPECT_EQ(std::memcmp(F(*src, id), F(*dst, id), bytes), 0) << id;
    src->SetHost(nullptr);
}

TEST(F3DFrameTest, HFenergyAndFlagsOnlyFramesSaveAgain)
{
    TempDir dir;
    auto src = kvctest::NewObject();
    MakeFrame(*src, kAll | CHANNEL_HFENERGY);  // HFenergy instead of the second texture set
    // Preconditions for the rest of the test: the frame holds HFenergy and has no second texture
    // set.
    ASSERT_NE(src->fieldData[FIELD_HFENERGY], nullptr);
    ASSERT_EQ(src->fieldData[FIELD_OUT_TEXTURE_BX], nullptr);
    // kAll has no HFENERGY bit, yet the load below finds HFENERGY in the mask, so the save writes
    // HFenergy whenever the frame holds it.
    ASSERT_EQ(Save(*src, dir.W("hf.f3d"), kAll), 1);

    auto mid = kvctest::NewObject();
    ASSERT_EQ(Load(*mid, dir.W("hf.f3d")), 1);
    EXPECT_TRUE(mid->channelMask & CHANNEL_HFENERGY);
    ExpectQuantised(F(*src, FIELD_HFENERGY), F(*mid, FIELD_HFENERGY), src->cellCount, 32766.0f, false, "HFenergy");
    // A second generation must also carry HFenergy, so a loaded frame saves it the same way as a
    // filled one.
    ASSERT_EQ(Save(*mid, dir.W("hf2.f3d"), kAll), 1);
    auto last = kvctest::NewObject();
    ASSERT_EQ(Load(*last, dir.W("hf2.f3d")), 1);
    ASSERT_NE(F(*last, FIELD_HFENERGY), nullptr);

    // Every channel excluded: only the flags are written, and they come back.
    ASSERT_EQ(Save(*src, dir.W("flags.f3d"), 0), 1);
    F3DChannelDesc* list = nullptr;
    uint64_t count = 0;
    ASSERT_EQ(ListF3DLayers((dir / "flags.f3d").c_str(), &list, &count), 0);
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(list[0].layer, "Flags");
    // The layer list is freed with std::free, so ListF3DLayers must hand back memory from the C
    // allocator.
    std::free(list);
    auto flagsOnly = kvctest::NewObject();
    ASSERT_EQ(Load(*flagsOnly, dir.W("flags.f3d")), 1);
    // An empty channel mask with flags present is a valid frame, and it must save again.
    EXPECT_EQ(flagsOnly->channelMask, 0u);
    ASSERT_NE(U(*flagsOnly, FIELD_FLAGS), nullptr);
    EXPECT_EQ(std::memcmp(U(*src, FIELD_FLAGS), U(*flagsOnly, FIELD_FLAGS), size_t(src->cellCount) * 2), 0);
    EXPECT_EQ(Save(*flagsOnly, dir.W("flags2.f3d"), 0), 1);
}

TEST(F3DFrameTest, EigModeWritesHFenergyAndRestartsTheCoordinates)
{
    TempDir dir;
    auto src = kvctest::NewObject();
    MakeFrame(*src, kAll);
    // In eig mode the save writes HFenergy from the first texture field and then rewrites the
    // texture coordinates in place, except in marked voxels.
    src->eigMode = 1;
    auto* flags = static_cast<uint16_t*>(src->fieldData[FIELD_FLAGS]);
    const int64_t n = src->cellCount;
    // Every fifth cell, those with i % 5 == 0, is marked.
    for (int64_t i = 0; i < n; ++i) flags[i] = (i % 5 == 0) ? VOXEL_EIG_MARKED : 0;
    // The first texture field is copied before the save, since the save overwrites the original.
    const std::vector<float> before(F(*src, FIELD_OUT_TEXTURE_X), F(*src, FIELD_OUT_TEXTURE_X) + n);
    ASSERT_EQ(Save(*src, dir.W("eig.f3d"), kAll), 1);

    // HFenergy is the first texture field as it was saved.
    auto dst = kvctest::NewObject();
    ASSERT_EQ(Load(*dst, dir.W("eig.f3d")), 1);
    ExpectQuantised(before.data(), F(*dst, FIELD_HFENERGY), n, 32766.0f, false, "HFenergy");
    // After the save the coordinates start again from each cell's place, except in
    // marked voxels.
    const float s = 1.0f / std::max({src->gridAxis[0].Lmax, src->gridAxis[1].Lmax, src->gridAxis[2].Lmax});
    const float* tx = F(*src, FIELD_OUT_TEXTURE_X);
    const float* tz = F(*src, FIELD_OUT_TEXTURE_Z);
    for (int x = 0; x < src->Nx(); ++x)
        for (int y = 0; y < src->Ny(); ++y)
            for (int z = 0; z < src->Nz(); ++z) {
                // x is the slowest index and z the fastest, matching the flags loop above.
                const int64_t i = (int64_t{x} * src->Ny() + y) * src->Nz() + z;
                if (flags[i] & VOXEL_EIG_MARKED) {
                    ASSERT_EQ(tx[i], before[i]) << i;
                } else {
                    // Exact equality: the expected value must be computed in the same order as the
                    // writer does, (N0 + x) * voxelSize * s. At x = 0 on axis 0 that is 3 *
                    // voxelSize * s.
                    ASSERT_EQ(tx[i], static_cast<float>(src->gridCells[0].N0 + x) * src->voxelSize * s) << i;
                    ASSERT_EQ(tz[i], static_cast<float>(src->gridCells[2].N0 + z) * src->voxelSize * s) << i;
                }
            }
}

TEST(F3DFrameTest, PartialLoadKeepsPresenceOfEveryLayer)
{
    TempDir dir;
    auto src = kvctest::NewObject();
    MakeFrame(*src, kAll);
    ASSERT_EQ(Save(*src, dir.W("p.f3d"), kAll), 1);
    auto dst = kvctest::NewObject();
    // Only smoke is asked for, so only smoke and flags are filled, but channelMask still reports
    // every layer the file holds.
    ASSERT_EQ(Load(*dst, dir.W("p.f3d"), CHANNEL_SMOKE), 1);
    EXPECT_EQ(dst->channelMask, kAll);
    EXPECT_NE(dst->fieldData[FIELD_OUT_SMOKE], nullptr);
    EXPECT_NE(dst->fieldData[FIELD_FLAGS], nullptr);
    EXPECT_EQ(dst->fieldData[FIELD_OUT_TEMPERATURE], nullptr);
    EXPECT_EQ(dst->fieldData[FIELD_OUT_VELOCITY_X], nullptr);

    vfCacheHeader header;
    ASSERT_EQ(dst->LoadOutputHeader(dir.W("p.f3d").c_str(), &header), 1);
    EXPECT_EQ(header.ownLayout, 1);
    EXPECT_EQ(header.channelMask, kAll);
    EXPECT_EQ(header.frame, src->frame);
    EXPECT_EQ(header.N[0], 9);
    EXPECT_EQ(header.N0[2], 7);
    EXPECT_EQ(header.Nmax[1], src->gridCells[1].Nmax);
    EXPECT_EQ(header.Lmax[2], src->gridAxis[2].Lmax);
    EXPECT_EQ(header.voxelSize, src->voxelSize);
    // The count works out as fire, temperature, smoke, oxygen and flags at one entry each, plus
    // velocity, texture, second texture and colour at three each: 5 + 12 = 17.
    EXPECT_EQ(header.channels.size(), 17u);  // every own layer but HFenergy, one component each
}

// A counting stand-in for our class: shows that saves and loads use whatever class is
// registered for 641 and leave it registered.
std::atomic<int> g_countedCalls{0};
// Has the signature of an HDF5 filter function and forwards every call unchanged to the own
// filter, counting it first.
size_t CountingFilter(unsigned flags, size_t n, const unsigned v[], size_t bytes, size_t* size, void** buffer)
{
    // Atomic, so the count stays correct if the filter is called from more than one thread.
    ++g_countedCalls;
    return _H5Z_filter_kvr(flags, n, v, bytes, size, buffer);
}

TEST(F3DFrameTest, APeerRegistrationOf641StaysRegistered)
{
    // An HDF5 filter class for id 641 with both encoding and decoding, no can_apply or set_local
    // callbacks, and CountingFilter as its function. It is static so it outlives its registration.
    static const H5Z_class2_t kPeer = {H5Z_CLASS_T_VERS, 641, 1, 1, "peer", nullptr, nullptr, CountingFilter};
    // From here on, 641 is the peer's class. The saves and loads below must work with it and must
    // not unregister it.
    ASSERT_GE(H5Zregister(&kPeer), 0);
    TempDir dir;
    auto src = kvctest::NewObject();
    MakeFrame(*src, CHANNEL_SMOKE, Dims{40, 30, 20});
    ASSERT_EQ(Save(*src, dir.W("r.f3d"), CHANNEL_SMOKE), 1);
    auto dst = kvctest::NewObject();
    ASSERT_EQ(Load(*dst, dir.W("r.f3d")), 1);
    ASSERT_EQ(Save(*src, dir.W("r2.f3d"), CHANNEL_SMOKE), 1);
    // After two saves and a load, 641 must still be available.
    EXPECT_GT(H5Zfilter_avail(641), 0);

    // HDF5's own pipeline still calls the peer's class, and decodes our chunks to what our
    // reader made of them.
    const int before = g_countedCalls.load();
    const hid_t file = H5Fopen((dir / "r.f3d").c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    // The same smoke data set path the forge script edits.
    const hid_t set = H5Dopen2(file, "/Frame.0/Smoke/data", H5P_DEFAULT);
    std::vector<float> values(static_cast<size_t>(src->cellCount));
    // H5S_ALL reads the whole data set, cellCount floats, through HDF5's pipeline rather than the
    // own reader.
    EXPECT_GE(H5Dread(set, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()), 0);
    H5Dclose(set);
    H5Fclose(file);
    EXPECT_GT(g_countedCalls.load(), before);
    // HDF5's decode through the peer class and the own reader's result must agree byte for byte.
    EXPECT_EQ(std::memcmp(values.data(), F(*dst, FIELD_OUT_SMOKE), values.size() * 4), 0);
}

TEST(F3DFrameTest, AFailedSaveKeepsTheOldFileAndLeavesNoTemporary)
{
    TempDir dir;
    auto src = kvctest::NewObject();
    MakeFrame(*src, kAll);
    // The file that must survive is saved with smoke only, so its bytes differ from what the
    // failing full save would have written.
    ASSERT_EQ(Save(*src, dir.W("keep.f3d"), CHANNEL_SMOKE), 1);
    const std::string before = ReadBytes(dir / "keep.f3d");
    // The fault is armed only around the one save and disarmed before any check runs, so no later
    // save in the process sees it.
    SetAtomicFileWriteFault(1000);
    const int64_t saved = Save(*src, dir.W("keep.f3d"), kAll);
    SetAtomicFileWriteFault(-1);
    EXPECT_EQ(saved, 0);
    EXPECT_EQ(src->ioFailure, IoFailure::WriteFailed);
    EXPECT_EQ(src->ioErrno, ENOSPC);  // the system's error, for the host to name
    EXPECT_EQ(ReadBytes(dir / "keep.f3d"), before);
    // The temporary the failed save wrote is gone, and only the original file remains.
    EXPECT_EQ(dir.Files(), std::vector<std::string>{"keep.f3d"});
}

TEST(F3DFrameTest, LoadIntoTheSimulationFields)
{
    TempDir dir;
    auto src = kvctest::NewObject();
    MakeFrame(*src, kAll);
    ASSERT_EQ(Save(*src, dir.W("sim.f3d"), kAll), 1);
    RecordingHost host;
    auto dst = kvctest::NewObject();
    dst->SetHost(&host);
    vfFrameIOInfo info;
    // With 1 as the last argument and only CHANNEL_TEX wanted, the checks below still expect smoke
    // and velocity, read into the simulation fields FIELD_SMOKE and FIELD_VELOCITY_Y rather than
    // the output fields.
    ASSERT_EQ(dst->LoadOutput(dir.W("sim.f3d").c_str(), &info, 0, CHANNEL_TEX, 1), 1);
    ExpectSameGeometry(*src, *dst);
    const int64_t n = src->cellCount;
    ExpectQuantised(F(*src, FIELD_OUT_SMOKE), F(*dst, FIELD_SMOKE), n, 65534.0f, true, "smoke");
    ExpectQuantised(F(*src, FIELD_OUT_VELOCITY_Y), F(*dst, FIELD_VELOCITY_Y), n, 32766.0f, false, "velocity");
    ASSERT_NE(U(*dst, FIELD_FLAGS), nullptr);
    EXPECT_EQ(std::memcmp(U(*src, FIELD_FLAGS), U(*dst, FIELD_FLAGS), size_t(n) * 2), 0);
    EXPECT_EQ(dst->frame, src->frame);
    dst->SetHost(nullptr);
}

// The save hands over the in-memory driver's own buffer; it must be byte for byte the
// image HDF5 copies out.
TEST(F3DFrameTest, DirectImageEqualsTheCopiedImage)
{
    // 1,170,000 cells. Smoke is zero in two of every three runs of 700 cells and varies in the
    // third, so the data has both long zero stretches and varied values.
    std::vector<float> smoke(size_t(130) * 90 * 100);
    std::vector<uint16_t> flags(smoke.size());
    for (size_t i = 0; i < smoke.size(); ++i) {
        smoke[i] = (i / 700) % 3 ? 0.0f : static_cast<float>(i % 977) * 0.01f;
        // i * 7 is truncated to 16 bits, so the flags cycle through the whole uint16 range.
        flags[i] = static_cast<uint16_t>(i * 7);
    }
    KVCFrame f;
    KVCFrame_Init(&f);
    // A frame built by hand. The grid fills its container, N equals Nmax, and L = Lmax = n * 0.5
    // agrees with the spacing of 0.5.
    f.Version = 3;
    const int32_t n[3] = {130, 90, 100};
    for (int a = 0; a < 3; ++a) {
        f.N[a] = f.Nmax[a] = n[a];
        f.L[a] = f.Lmax[a] = n[a] * 0.5f;
    }
    f.Spacing = 0.5f;
    // The frame borrows the vectors' storage, which stays alive through every WriteF3DBytes call
    // below.
    f.channels[F3D_SMOKE] = smoke.data();
    f.channels[F3D_FLAGS] = flags.data();
    for (int compression : {1, 3}) {
        std::string copied, direct;
        // into() builds a sink that appends each block to the given string and reports success.
        auto into = [](std::string& to) {
            return [&to](const void* b, size_t n) {
                to.append(static_cast<const char*>(b), n);
                return true;
            };
        };
        F3DCompression c;
        c.compression = compression;
        // The boolean selects the copied image (true) or the driver's own buffer (false); both
        // must produce the same bytes.
        ASSERT_TRUE(WriteF3DBytes(f, c, true, into(copied)));
        ASSERT_TRUE(WriteF3DBytes(f, c, false, into(direct)));
        EXPECT_GT(copied.size(), 1000u);
        EXPECT_TRUE(copied == direct) << compression;
        // When the sink reports failure, WriteF3DBytes must return false rather than claim
        // success.
        EXPECT_FALSE(WriteF3DBytes(f, c, false, [](const void*, size_t) { return false; }));
    }
}

TEST(F3DFrameTest, LongAndNonAsciiPathsWork)
{
    TempDir dir;
    // Appending an empty name gives the folder path with a trailing separator.
    std::string folder = dir / "";
    // Four nested folders of 60 characters each: 240 characters plus separators, enough with the
    // temp prefix to pass the 259 asserted below.
    for (int i = 0; i < 4; ++i) {
        folder.append(60, static_cast<char>('a' + i)).append("/");
        fs::create_directory(folder);
    }
    // The name holds a UTF-8 é and a lone 0xFF byte, which is not valid UTF-8.
    const std::wstring path = WidenBytes(folder + "fr\xc3\xa9quence \xff.f3d");
    ASSERT_GT(path.size(), 259u);
    auto src = kvctest::NewObject();
    MakeFrame(*src, CHANNEL_SMOKE);
    ASSERT_EQ(Save(*src, path, CHANNEL_SMOKE), 1);
    auto dst = kvctest::NewObject();
    ASSERT_EQ(Load(*dst, path), 1);
    EXPECT_NE(dst->fieldData[FIELD_OUT_SMOKE], nullptr);
    vfCacheHeader header;
    EXPECT_EQ(dst->LoadOutputHeader(path.c_str(), &header), 1);
}

TEST(F3DFrameTest, BadInputLoadsFailCleanly)
{
    TempDir dir;
    {
        std::ofstream junk(dir / "junk.f3d", std::ios::binary);
        junk << "this is no HDF5 file at all";
    }
    auto o = kvctest::NewObject();
    vfCacheHeader header;
    // Both a file that is not HDF5 and a missing file must give 0 from the header read.
    EXPECT_EQ(o->LoadOutputHeader(dir.W("junk.f3d").c_str(), &header), 0);
    EXPECT_EQ(o->LoadOutputHeader(dir.W("missing.f3d").c_str(), &header), 0);
    // No HDF5 file, or no file: a failed load, never an empty frame.
    EXPECT_EQ(Load(*o, dir.W("junk.f3d")), 8);
    // The two load answers differ, so a caller can tell a file that is not HDF5 (8) from a missing
    // file (4).
    EXPECT_EQ(Load(*o, dir.W("missing.f3d")), 4);
    EXPECT_FALSE(IsKavoraCacheF3D((dir / "junk.f3d").c_str()));
}

TEST(F3DFrameThreadTest, TwoObjectsSaveAndLoadAtOnce)
{
    TempDir dir;
    std::atomic<int> failures{0};
    // Each thread works on its own objects and its own file names; the only things shared are the
    // folder, HDF5 itself and the failure count.
    auto work = [&](int seed) {
        auto src = kvctest::NewObject();
        // The first frame is large enough for the chunks to be coded on helper threads.
        MakeFrame(*src, kAll, seed == 1 ? Dims{70, 64, 60} : Dims{12, 9, 10}, seed);
        for (int round = 0; round < 3; ++round) {
            std::string name = "t";
            // Names carry both seed and round, so the two threads never write the same file.
            name += std::to_string(seed) + "_" + std::to_string(round) + ".f3d";
            const std::wstring path = dir.W(name);
            // Failures are counted in an atomic and checked only after both threads have joined.
            if (Save(*src, path, kAll) != 1) ++failures;
            auto dst = kvctest::NewObject();
            if (Load(*dst, path) != 1) ++failures;
            else if (std::memcmp(U(*src, FIELD_FLAGS), U(*dst, FIELD_FLAGS), size_t(src->cellCount) * 2) != 0)
                ++failures;
        }
    };
    std::thread a(work, 1), b(work, 2);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace KVR_UNITY_ID
