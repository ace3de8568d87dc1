// Field3D readers read only data stored in the file and are bounded by it: values kept
// in external files or behind a virtual layout, chunk shapes past the dataset, and
// windows whose chunks or storage were never written are refused by the own and the
// foreign reader before anything is allocated. A small forged file claiming gigabytes
// over hard-linked layers fails at once with little memory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "cache/KvcFrameFixture.h"
#include "core/SmokeDynamicsMem.h"
#include "formats/field3d/F3DHdf5.h"
#include "formats/field3d/F3DLayerList.h"
#include "formats/field3d/F3DReader.h"
#include "formats/field3d/KVCFrame.h"
#include "platform/MachineMemory.h"
#include "F3DTestSupport.h"
#include "support/PeakMemory.h"

namespace KVR_UNITY_ID {

using namespace f3dtest;

// argv: the valid own file, the output folder, the smoke cell count. One file per case.
const char kForgeScript[] = R"PY(
import sys, os, shutil, h5py, numpy as np
base, out, cells = sys.argv[1], sys.argv[2], int(sys.argv[3])
S = 'Frame.0/Smoke'
def case(name, edit):
    path = out + '/' + name + '.f3d'
    shutil.copy(base, path)
    with h5py.File(path, 'r+') as f:
        g = f[S]
        del g['data']
        edit(g)
outside = out + '/outside.bin'
np.full(cells, 7.0, dtype='<f4').tofile(outside)
os.mkfifo(out + '/pipe')
values = (np.arange(cells, dtype='<f4') % 5) / 5
case('contiguous', lambda g: g.create_dataset('data', data=values))
case('deflate', lambda g: g.create_dataset('data', data=values, chunks=(cells // 4,), compression='gzip'))
case('external_file', lambda g: g.create_dataset('data', shape=(cells,), dtype='<f4', external=[(outside, 0, cells * 4)]))
case('external_fifo', lambda g: g.create_dataset('data', shape=(cells,), dtype='<f4', external=[(out + '/pipe', 0, cells * 4)]))
def virtual(g):
    g.create_dataset('source', data=values)
    layout = h5py.VirtualLayout(shape=(cells,), dtype='<f4')
    layout[:] = h5py.VirtualSource(g['source'])
    g.create_virtual_dataset('data', layout)
case('virtual', virtual)
def chunk_larger(g):
    d = g.create_dataset('data', shape=(cells,), maxshape=(None,), chunks=(cells * 2,), dtype='<f4')
    d[:] = values
case('chunk_larger', chunk_larger)
def chunks_unwritten(g):
    d = g.create_dataset('data', shape=(cells,), chunks=(cells // 4,), dtype='<f4')
    d[:10] = 1.0
case('chunks_unwritten', chunks_unwritten)
case('contiguous_unwritten', lambda g: g.create_dataset('data', shape=(cells,), dtype='<f4'))
print('OK')
)PY";

/// The converter as a child, under a watchdog, with its own peak memory.
ChildPeak RunMeasured(const std::string& program, const std::vector<std::string>& args)
{
    return RunWithPeakMemory(program, args);
}

F3DChannelDesc SmokeEntry()
{
    F3DChannelDesc d{};
    std::strcpy(d.partition, "Frame.0");
    std::strcpy(d.layer, "Smoke");
    d.layerClass = F3D_DENSE;
    d.components = 1;
    d.code = CODE_SMOKE;
    d.voxelSize = 1.0f;
    return d;
}

TEST(F3DStoredDataTest, OnlyDataStoredInTheFileIsRead)
{
    TempDir dir;
    auto src = kvctest::NewObject();
    kvctest::FillFrame(*src, CHANNEL_SMOKE | CHANNEL_TEMP, kvctest::Dims{8, 9, 10});
    vfFrameIOInfo info;
    ASSERT_EQ(src->SaveOutput(dir.W("base.f3d").c_str(), CHANNEL_SMOKE | CHANNEL_TEMP, &info, 2), 1);
    const RunResult forge = RunPython(kForgeScript, {dir / "base.f3d", dir.Path().string(), "720"});
    ASSERT_EQ(forge.exitCode, 0) << forge.err;

    using namespace f3d;
    struct Case {
        const char* name;
        int ownStatus;
        bool foreignReads;
    };
    const Case cases[] = {
        {"contiguous", kOk, true},
        {"deflate", kOk, true},
        {"external_file", kUnsupported, false},
        {"external_fifo", kUnsupported, false},
        {"virtual", kUnsupported, false},
        {"chunk_larger", kUnsupported, false},
        {"chunks_unwritten", kReadFailure, false},
        {"contiguous_unwritten", kReadFailure, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / (std::string(c.name) + ".f3d");
        // The own reader, and the whole frame load through it.
        KVCFrame frame;
        KVCFrame_Init(&frame);
        ChannelMask presence = 0;
        EXPECT_EQ(ReadOwnF3DFile(path.c_str(), &frame, CHANNEL_SMOKE, &presence, nullptr), c.ownStatus);
        KVCFrame_Release(&frame);
        auto object = kvctest::NewObject();
        EXPECT_EQ(object->LoadOutput(WidenBytes(path).c_str(), &info, 0, 0xFFFFF, 0), c.ownStatus == kOk ? 1 : 8);
        if (c.ownStatus == kOk) {
            // The values came from the file, not from anywhere else.
            const auto* smoke = static_cast<const float*>(object->fieldData[FIELD_OUT_SMOKE]);
            ASSERT_NE(smoke, nullptr);
            for (int64_t i = 0; i < object->cellCount; ++i) ASSERT_LE(smoke[i], 0.8f + 1e-4f);
        }
        // The foreign-layer reader.
        const F3DChannelDesc smoke = SmokeEntry();
        KVCFrame_Init(&frame);
        const int foreign = ReadForeignF3DFile(path.c_str(), &frame, CHANNEL_SMOKE, &presence, &smoke, 1, nullptr);
        EXPECT_EQ(foreign == kOk, c.foreignReads) << foreign;
        KVCFrame_Release(&frame);
    }
    // The converter ends on the external FIFO instead of waiting for a writer.
    const ChildPeak fifo = RunMeasured(KVRCONVERT_PATH, {"-i", dir / "external_fifo.f3d", "-o", dir / "fifo.kvc"});
    EXPECT_FALSE(fifo.stopped);
    EXPECT_EQ(fifo.exitCode, 1);
}

// argv: the output file. A foreign file of sparse and MAC layers (8 x 8 x 8 cells,
// blocks of 4), each once whole and once with one of its datasets not held by the file.
const char kSparseMacScript[] = R"PY(
import sys, os, h5py, numpy as np
path = sys.argv[1]
outside = os.path.dirname(path) + '/faces.bin'
n = 8
np.zeros((n + 1) * n * n, dtype='<f4').tofile(outside)
f = h5py.File(path, 'w')
f.attrs['version_number'] = np.array([1, 3, 6], dtype='<i4')
p = f.create_group('main')
p.attrs['is_field3d_partition'] = np.bytes_('1')
def layer(name, cls, comps):
    g = p.create_group(name)
    g.attrs['class_name'] = np.bytes_(cls)
    g.attrs['class_type'] = np.bytes_('field3d_layer')
    g.attrs['components'] = np.array([comps], dtype='<i4')
    g.attrs['data_window'] = np.array([0, 0, 0, n - 1, n - 1, n - 1], dtype='<i4')
    g.attrs['extents'] = np.array([0, 0, 0, n - 1, n - 1, n - 1], dtype='<i4')
    g.attrs['version'] = np.array([1], dtype='<i4')
    return g
def sparse(name, damage):
    g = layer(name, 'SparseField', 1)
    for k, v in (('bits_per_component', 32), ('block_order', 2), ('num_blocks', 8), ('num_occupied_blocks', 2)):
        g.attrs[k] = np.array([v], dtype='<i4')
    g.attrs['block_res'] = np.array([2, 2, 2], dtype='<i4')
    alloc = np.array([1, 0, 0, 1, 0, 0, 0, 0], dtype='i1')
    g.create_dataset('block_is_allocated_data', data=alloc)
    if damage == 'table':
        g.create_dataset('block_empty_value_data', shape=(8,), dtype='<f4')
    else:
        g.create_dataset('block_empty_value_data', data=np.arange(8, dtype='<f4'))
    if damage == 'data':
        g.create_dataset('data', shape=(128,), chunks=(32,), dtype='<f4')
    else:
        g.create_dataset('data', data=np.arange(128, dtype='<f4'))
def mac(name, damage):
    g = layer(name, 'MACField', 3)
    size = (n + 1) * n * n
    g.create_dataset('u_data', data=np.ones(size, dtype='<f4'))
    g.create_dataset('v_data', data=np.ones(size, dtype='<f4'))
    if damage == 'external':
        g.create_dataset('w_data', shape=(size,), dtype='<f4', external=[(outside, 0, size * 4)])
    else:
        g.create_dataset('w_data', data=np.ones(size, dtype='<f4'))
sparse('sparse', None); sparse('sparse_table_unwritten', 'table'); sparse('sparse_data_unwritten', 'data')
mac('mac', None); mac('mac_external', 'external')
f.close()
print('OK')
)PY";

TEST(F3DStoredDataTest, SparseAndMacLayersReadOnlyWhatTheFileHolds)
{
    TempDir dir;
    const RunResult forge = RunPython(kSparseMacScript, {dir / "layers.f3d"});
    ASSERT_EQ(forge.exitCode, 0) << forge.err;
    struct Case {
        const char* layer;
        int layerClass, components, componentIndex, code;
        bool reads;
    };
    const Case cases[] = {
        {"sparse", F3D_SPARSE, 1, 0, CODE_SMOKE, true},
        {"sparse_table_unwritten", F3D_SPARSE, 1, 0, CODE_SMOKE, false},
        {"sparse_data_unwritten", F3D_SPARSE, 1, 0, CODE_SMOKE, false},
        {"mac", F3D_MAC, 3, 3, CODE_VELOCITIES, true},
        {"mac_external", F3D_MAC, 3, 3, CODE_VELOCITIES, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layer);
        F3DChannelDesc d{};
        std::strcpy(d.partition, "main");
        std::strcpy(d.layer, c.layer);
        d.layerClass = c.layerClass;
        d.components = c.components;
        d.componentIndex = c.componentIndex;
        d.code = c.code;
        d.voxelSize = 1.0f;
        KVCFrame frame;
        KVCFrame_Init(&frame);
        ChannelMask presence = 0;
        const int status =
            ReadForeignF3DFile((dir / "layers.f3d").c_str(), &frame, CHANNEL_SMOKE | CHANNEL_VEL, &presence, &d, 1, nullptr);
        EXPECT_EQ(status == f3d::kOk, c.reads) << status;
        KVCFrame_Release(&frame);
    }
}

// argv: the valid own file, the output file, the cells per axis. Every layer of the
// partition gets a window of n^3 cells over a chunked dataset of which nothing was
// written; the other layers are hard links to the smoke layer.
const char kHugeScript[] = R"PY(
import sys, shutil, h5py, numpy as np
base, path, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
shutil.copy(base, path)
with h5py.File(path, 'r+') as f:
    p = f['Frame.0']
    g = p['Smoke']
    del g['data']
    g.create_dataset('data', shape=(n ** 3,), chunks=(1 << 20,), dtype='<f4')
    for name in ('data_window', 'extents'):
        del g.attrs[name]
        g.attrs[name] = np.array([0, 0, 0, n - 1, n - 1, n - 1], dtype='<i4')
    for layer in ('Temperature', 'FireFuel', 'Oxygen', 'VelocitiesX', 'VelocitiesY', 'VelocitiesZ', 'TextureX'):
        if layer in p: del p[layer]
        p[layer] = g
print('OK')
)PY";

TEST(F3DStoredDataTest, AForgedHugeWindowFailsFastInLittleMemory)
{
    TempDir dir;
    auto src = kvctest::NewObject();
    kvctest::FillFrame(*src, CHANNEL_SMOKE | CHANNEL_TEMP, kvctest::Dims{8, 8, 8});
    vfFrameIOInfo info;
    ASSERT_EQ(src->SaveOutput(dir.W("base.f3d").c_str(), CHANNEL_SMOKE | CHANNEL_TEMP, &info, 2), 1);
    // Each layer alone within the frame's memory (half of it in floats), together far
    // beyond it: the reader must refuse before it allocates anything.
    const int n = static_cast<int>(std::cbrt(static_cast<double>(FrameMemoryBudgetBytes()) / 8.0));
    ASSERT_GT(n, 400);
    const RunResult forge = RunPython(kHugeScript, {dir / "base.f3d", dir / "huge.f3d", std::to_string(n)});
    ASSERT_EQ(forge.exitCode, 0) << forge.err;
    EXPECT_LT(fs::file_size(dir / "huge.f3d"), 200u * 1024u);

    const ChildPeak end = RunMeasured(KVRCONVERT_PATH, {"-i", dir / "huge.f3d", "-o", dir / "huge.kvc"});
    EXPECT_FALSE(end.stopped);
    EXPECT_EQ(end.exitCode, 1);
    EXPECT_LT(end.maxRssKiB, 1024L * 1024L) << "peak resident memory in KiB";
    EXPECT_FALSE(fs::exists(dir / "huge.kvc"));
}

// argv: the valid own file, the output file, the cells per axis. The smoke layer gets a
// window of n^3 cells stored whole as deflated zero chunks (a legitimate, small file);
// the other layers, the flags too, are hard links to it (one window for all).
const char kStoredHugeScript[] = R"PY(
import sys, shutil, zlib, h5py, numpy as np
base, path, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
shutil.copy(base, path)
chunk = 1 << 20
packed = zlib.compress(bytes(chunk * 4), 9)
with h5py.File(path, 'r+') as f:
    p = f['Frame.0']
    g = p['Smoke']
    del g['data']
    d = g.create_dataset('data', shape=(n ** 3,), chunks=(chunk,), dtype='<f4', compression='gzip')
    for k in range(0, n ** 3, chunk):
        d.id.write_direct_chunk((k,), packed)
    for name in ('data_window', 'extents'):
        del g.attrs[name]
        g.attrs[name] = np.array([0, 0, 0, n - 1, n - 1, n - 1], dtype='<i4')
    for layer in ('Temperature', 'FireFuel', 'Oxygen', 'VelocitiesX', 'VelocitiesY', 'VelocitiesZ', 'TextureX', 'Flags'):
        if layer in p: del p[layer]
        p[layer] = g
print('OK')
)PY";

TEST(F3DStoredDataTest, AllChannelsOfAFrameShareOneMemoryBound)
{
    TempDir dir;
    auto src = kvctest::NewObject();
    kvctest::FillFrame(*src, CHANNEL_SMOKE | CHANNEL_TEMP, kvctest::Dims{8, 8, 8});
    vfFrameIOInfo info;
    ASSERT_EQ(src->SaveOutput(dir.W("base.f3d").c_str(), CHANNEL_SMOKE | CHANNEL_TEMP, &info, 2), 1);
    // Every layer stored and alone a quarter of the frame's memory; the nine together
    // more than twice of it. They are refused before the first one is decoded.
    const int n = static_cast<int>(std::cbrt(static_cast<double>(FrameMemoryBudgetBytes()) / 16.0));
    ASSERT_GT(n, 300);
    const RunResult forge = RunPython(kStoredHugeScript, {dir / "base.f3d", dir / "stored.f3d", std::to_string(n)});
    ASSERT_EQ(forge.exitCode, 0) << forge.err;

    const ChildPeak end = RunMeasured(KVRCONVERT_PATH, {"-i", dir / "stored.f3d", "-o", dir / "stored.kvc"});
    EXPECT_FALSE(end.stopped);
    EXPECT_EQ(end.exitCode, 1);
    EXPECT_LT(end.maxRssKiB, 1024L * 1024L) << "peak resident memory in KiB";
    // Refused for its memory, not for its layout.
    KVCFrame frame;
    KVCFrame_Init(&frame);
    ChannelMask presence = 0;
    EXPECT_EQ(ReadOwnF3DFile((dir / "stored.f3d").c_str(), &frame, 0xFFFFF, &presence, nullptr), f3d::kNoMemory);
    KVCFrame_Release(&frame);
}

}  // namespace KVR_UNITY_ID
