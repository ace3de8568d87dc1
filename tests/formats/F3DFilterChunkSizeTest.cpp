// Filter 641 and the chunk's byte count: set_local records it as client value 2, the
// decoder refuses any other decoded size when it is there, and without it (older files,
// a peer's class without set_local) hands HDF5 a zero-filled buffer of the full bound.
// Forged chunks that decode short are read by h5py and h5dump (with our plugin) and by
// our own and foreign readers: an error, or the values then zeros, never a signal.
#include <gtest/gtest.h>

#include <hdf5.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cache/KvcFrameFixture.h"
#include "core/SmokeDynamicsMem.h"
#include "formats/field3d/F3DLayerList.h"
#include "formats/field3d/F3DReader.h"
#include "formats/field3d/KVCFrame.h"
#include "formats/field3d/KvrRleFilter.h"
#include "formats/field3d/KvrRleSetLocal.h"
#include "support/Refusal.h"
#include "F3DTestSupport.h"

namespace KVR_UNITY_ID {

using namespace f3dtest;

const H5Z_class2_t kOurClass = {H5Z_CLASS_T_VERS, static_cast<H5Z_filter_t>(kKvrRleFilterId), 1, 1,
                                kKvrRleFilterName, nullptr, KvrRleSetLocal, _H5Z_filter_kvr};
// A peer's class as the older plugin had it: the same codec, no set_local.
const H5Z_class2_t kPeerClass = {H5Z_CLASS_T_VERS, static_cast<H5Z_filter_t>(kKvrRleFilterId), 1, 1,
                                 kKvrRleFilterName, nullptr, nullptr, _H5Z_filter_kvr};

/// Registers a class of 641 for its lifetime and ours again afterwards (HDF5 replaces the
/// class of a registered id).
class ClassRegistered {
public:
    explicit ClassRegistered(const H5Z_class2_t& c) { EXPECT_GE(H5Zregister(&c), 0); }
    ~ClassRegistered() { H5Zregister(&kOurClass); }
};

constexpr int kCells = 8 * 8 * 8;

/// An own file of one smoke channel of kCells cells.
void SaveSmokeFrame(const std::wstring& path)
{
    auto src = kvctest::NewObject();
    kvctest::FillFrame(*src, CHANNEL_SMOKE, kvctest::Dims{8, 8, 8});
    vfFrameIOInfo info;
    ASSERT_EQ(src->SaveOutput(path.c_str(), CHANNEL_SMOKE, &info, 2), 1);
}

/// The client values of filter 641 on a dataset.
std::vector<unsigned> ClientValues(const std::string& path, const char* dataset)
{
    std::vector<unsigned> values(8);
    const hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    const hid_t d = H5Dopen2(f, dataset, H5P_DEFAULT);
    const hid_t p = H5Dget_create_plist(d);
    unsigned flags = 0;
    size_t count = values.size();
    if (H5Pget_filter_by_id2(p, static_cast<H5Z_filter_t>(kKvrRleFilterId), &flags, &count, values.data(), 0,
                             nullptr, nullptr) < 0)
        count = 0;
    values.resize(count);
    H5Pclose(p);
    H5Dclose(d);
    H5Fclose(f);
    return values;
}

/// Replaces the smoke layer's data with a dataset of type 1 whose one chunk is `chunk`,
/// created while `cls` is registered.
void ForgeSmokeChunk(const std::string& path, const H5Z_class2_t& cls, const std::vector<uint8_t>& chunk)
{
    ClassRegistered registered(cls);
    const hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    ASSERT_GE(f, 0);
    const hid_t g = H5Gopen2(f, "Frame.0/Smoke", H5P_DEFAULT);
    ASSERT_GE(H5Ldelete(g, "data", H5P_DEFAULT), 0);
    const hsize_t dims[1] = {kCells};
    const hid_t space = H5Screate_simple(1, dims, nullptr);
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(dcpl, 1, dims);
    const unsigned client[2] = {KVRRLE_FLOAT_UNSIGNED, 0};
    H5Pset_filter(dcpl, static_cast<H5Z_filter_t>(kKvrRleFilterId), H5Z_FLAG_MANDATORY, 2, client);
    const hid_t d = H5Dcreate2(g, "data", H5T_IEEE_F32LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    ASSERT_GE(d, 0);
    const hsize_t offset[1] = {0};
    EXPECT_GE(H5Dwrite_chunk(d, H5P_DEFAULT, 0, offset, chunk.size(), chunk.data()), 0);
    H5Dclose(d);
    H5Pclose(dcpl);
    H5Sclose(space);
    H5Gclose(g);
    H5Fclose(f);
}

std::vector<uint8_t> Chunk(float scale, uint64_t decodedBytes, const std::vector<uint16_t>& codes)
{
    std::vector<uint8_t> bytes(16 + codes.size() * 2, 0);
    std::memcpy(bytes.data(), &scale, 4);
    std::memcpy(bytes.data() + 8, &decodedBytes, 8);
    std::memcpy(bytes.data() + 16, codes.data(), codes.size() * 2);
    return bytes;
}

// argv: the file. Prints ERR when HDF5 refuses the read, else the values' count, the
// first value and the number of non-zero values after it.
const char kReadScript[] = R"PY(
import sys, h5py, numpy as np
try:
    v = h5py.File(sys.argv[1], 'r')['Frame.0/Smoke/data'][:]
except Exception as e:
    print('ERR'); sys.exit(0)
print(len(v), float(v[0]), int(np.count_nonzero(v[1:])))
)PY";

TEST(F3DFilterChunkSizeTest, SetLocalRecordsTheChunkBytesWhereTheyAreKnown)
{
    TempDir dir;
    struct Row {
        const char* name;
        hsize_t chunk;
        hid_t type;
        bool shuffle, deflateFirst;
        bool created;
        std::vector<unsigned> values;  ///< client values when created
    };
    const Row rows[] = {
        {"float", 100, H5T_IEEE_F32LE, false, false, true, {1, 0, 400}},
        {"u16", 100, H5T_STD_I16LE, false, false, true, {2, 0, 200}},
        {"shuffled", 100, H5T_IEEE_F32LE, true, false, true, {1, 0, 400}},
        {"after_deflate", 100, H5T_IEEE_F32LE, false, true, true, {1, 0}},
        {"largest", 1 << 20, H5T_IEEE_F32LE, false, false, true, {1, 0, 4u << 20}},
        {"too_large", (1 << 20) + 1, H5T_IEEE_F32LE, false, false, false, {}},
    };
    const std::string path = dir / "local.h5";
    const hid_t f = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    ASSERT_GE(f, 0);
    ClassRegistered ours(kOurClass);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const hsize_t dims[1] = {row.chunk};
        const hid_t space = H5Screate_simple(1, dims, nullptr);
        const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
        H5Pset_chunk(dcpl, 1, dims);
        if (row.deflateFirst) H5Pset_deflate(dcpl, 1);
        if (row.shuffle) H5Pset_shuffle(dcpl);
        const unsigned type = H5Tget_size(row.type) == 2 ? KVRRLE_U16 : KVRRLE_FLOAT_UNSIGNED;
        // A stale third value is replaced or dropped, never kept.
        const unsigned client[3] = {type, 0, 7};
        H5Pset_filter(dcpl, static_cast<H5Z_filter_t>(kKvrRleFilterId), H5Z_FLAG_MANDATORY, 3, client);
        H5E_BEGIN_TRY
        {
            const hid_t d = H5Dcreate2(f, row.name, row.type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
            EXPECT_EQ(d >= 0, row.created);
            if (d >= 0) H5Dclose(d);
        }
        H5E_END_TRY
        H5Pclose(dcpl);
        H5Sclose(space);
    }
    H5Fclose(f);
    for (const Row& row : rows)
        if (row.created) { EXPECT_EQ(ClientValues(path, row.name), row.values) << row.name; }
}

TEST(F3DFilterChunkSizeTest, ShortChunksNeverOverrunAnyReader)
{
    TempDir dir;
    SaveSmokeFrame(dir.W("base.f3d"));
    struct Row {
        const char* name;
        bool recorded;
        std::vector<uint8_t> chunk;
        float first;  ///< the first decoded value
    };
    const Row rows[] = {
        {"four_bytes_recorded", true, Chunk(1.0f, 4, {5}), 5.0f},
        {"four_bytes_unrecorded", false, Chunk(1.0f, 4, {5}), 5.0f},
        {"one_short_recorded", true, Chunk(1.0f, (kCells - 1) * 4, {3, 0xFFFF, kCells - 2}), 3.0f},
        {"one_short_unrecorded", false, Chunk(1.0f, (kCells - 1) * 4, {3, 0xFFFF, kCells - 2}), 3.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = dir / (std::string(row.name) + ".f3d");
        fs::copy_file(dir / "base.f3d", path);
        ForgeSmokeChunk(path, row.recorded ? kOurClass : kPeerClass, row.chunk);
        EXPECT_EQ(ClientValues(path, "Frame.0/Smoke/data").size(), row.recorded ? 3u : 2u);

        // Our own reader and the foreign-layer reader refuse the chunk.
        auto object = kvctest::NewObject();
        vfFrameIOInfo info;
        EXPECT_EQ(object->LoadOutput(WidenBytes(path).c_str(), &info, 0, 0xFFFFF, 0), 8);
        F3DChannelDesc smoke{};
        std::strcpy(smoke.partition, "Frame.0");
        std::strcpy(smoke.layer, "Smoke");
        smoke.layerClass = F3D_DENSE;
        smoke.components = 1;
        smoke.code = CODE_SMOKE;
        smoke.voxelSize = 1.0f;
        KVCFrame frame;
        KVCFrame_Init(&frame);
        ChannelMask presence = 0;
        EXPECT_NE(ReadForeignF3DFile(path.c_str(), &frame, CHANNEL_SMOKE, &presence, &smoke, 1, nullptr), 0);
        KVCFrame_Release(&frame);

        // h5py: an error, or the decoded values then zeros.
        const RunResult py = RunPython(kReadScript, {path});
        ASSERT_LT(py.exitCode, 128) << "signal " << py.exitCode - 128 << py.err;
        ASSERT_EQ(py.exitCode, 0) << py.err;
        if (row.recorded) {
            EXPECT_EQ(py.out, "ERR\n");
        } else {
            // Without the recorded size the plugin decodes into its zero-filled buffer.
            char line[128];
            std::snprintf(line, sizeof line, "%d %s 0\n", kCells, row.first == 5.0f ? "5.0" : "3.0");
            EXPECT_EQ(py.out, line);
        }
        // h5dump: its refusal where the size is recorded, else a dump or a failed read,
        // never a signal.
        const RunResult dump = RunH5Dump({"-d", "/Frame.0/Smoke/data", path});
        if (row.recorded) {
            EXPECT_TRUE(Refused(dump, 1, "h5dump error: unable to print data")) << dump.out;
        } else {
            EXPECT_LT(dump.exitCode, 128) << "signal " << dump.exitCode - 128;
        }
    }
}

TEST(F3DFilterChunkSizeTest, ASaveUnderAPeerClassWithoutSetLocalReadsEverywhere)
{
    TempDir dir;
    auto src = kvctest::NewObject();
    kvctest::FillFrame(*src, CHANNEL_SMOKE, kvctest::Dims{8, 8, 8});
    vfFrameIOInfo info;
    {
        ClassRegistered peer(kPeerClass);
        ASSERT_EQ(src->SaveOutput(dir.W("peer.f3d").c_str(), CHANNEL_SMOKE, &info, 2), 1);
    }
    EXPECT_EQ(ClientValues(dir / "peer.f3d", "Frame.0/Smoke/data"), (std::vector<unsigned>{1, 0}));

    auto back = kvctest::NewObject();
    ASSERT_EQ(back->LoadOutput(dir.W("peer.f3d").c_str(), &info, 0, 0xFFFFF, 0), 1);
    ASSERT_EQ(back->cellCount, src->cellCount);
    const auto* a = static_cast<const float*>(src->fieldData[FIELD_OUT_SMOKE]);
    const auto* b = static_cast<const float*>(back->fieldData[FIELD_OUT_SMOKE]);
    ASSERT_NE(b, nullptr);
    const float step = MaxAbs(a, src->cellCount) / 65534.0f;
    int64_t nonZero = 0;
    for (int64_t i = 0; i < src->cellCount; ++i) {
        ASSERT_NEAR(b[i], a[i] < 0.0f ? 0.0f : a[i], 0.5f * step + 1e-6f) << i;
        nonZero += b[i] != 0.0f;
    }
    // h5py decodes the file with our plugin through the fallback buffer: the same values.
    const RunResult py = RunPython(kReadScript, {dir / "peer.f3d"});
    ASSERT_EQ(py.exitCode, 0) << py.err;
    EXPECT_NE(py.out, "ERR\n");
    EXPECT_EQ(py.out.substr(0, py.out.find(' ')), std::to_string(kCells));
    const int64_t pyNonZero = std::stoll(py.out.substr(py.out.rfind(' ') + 1)) + (b[0] != 0.0f ? 1 : 0);
    EXPECT_EQ(pyNonZero, nonZero);
}

}  // namespace KVR_UNITY_ID
