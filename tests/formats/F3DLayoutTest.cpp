// The own layout as independent readers see it: h5py (Debian's python3) and h5dump, both
// decoding filter 641 through the kvrrle plugin.
#include <gtest/gtest.h>

#include "cache/CarriedBridges.h"
#include "cache/KvcFrameFixture.h"
#include "cache/NSimRecords.h"
#include "support/RecordingHost.h"
#include "F3DTestSupport.h"

namespace KVR_UNITY_ID {

using namespace f3dtest;

// The channels both filled into the frame and passed to SaveOutput; the script expects a layer for
// each of their components (ColorR/G/B, VelocitiesX/Y/Z, FireFuel, Smoke, Temperature), plus Flags
// and mapping, and the KVRF3DLayers list to name all of them except Flags and mapping.
constexpr ChannelMask kWritten = CHANNEL_FIRE | CHANNEL_SMOKE | CHANNEL_VEL | CHANNEL_COL | CHANNEL_TEMP;

// Checks every name, type, shape and value the layout fixes; prints OK at the end.
const char kLayoutScript[] = R"PY(
import sys, h5py, numpy as np
path, mode = sys.argv[1], sys.argv[2]
f = h5py.File(path, 'r')
def i32(a, n):
    assert a.dtype == np.dtype('<i4') and a.shape == (n,), (a.dtype, a.shape)
def f32(a, n):
    assert a.dtype == np.dtype('<f4') and a.shape == (n,), (a.dtype, a.shape)
def text(obj, name, want):
    t = obj.attrs.get_id(name).get_type()
    assert isinstance(t, h5py.h5t.TypeStringID) and not t.is_variable_str(), name
    assert t.get_size() == len(want) and t.get_strpad() == h5py.h5t.STR_NULLTERM, name
    assert obj.attrs.get_id(name).shape == (), name
    assert obj.attrs[name] == want.encode(), (name, obj.attrs[name])
assert f.id.get_create_plist().get_version()[0] == 0, 'superblock'
assert list(f.attrs['version_number']) == [1, 3, 2]
i32(f.attrs['version_number'], 3)
assert list(f.keys()) == ['Frame.0', 'field3d_global_metadata']
g = f['field3d_global_metadata']
names = ['Version', 'Adaptive', 'Nmax', 'L', 'Lmax', 'Scale', 'Spacing', 'Step', 'PhaseA', 'PhaseB', 'PhaseTime',
         'NSimCount', 'NSim_InterpolationAxis.0', 'NSim_Inverted.0', 'NSim_PMin.0', 'NSim_PMax.0', 'KVRF3DLayers']
assert sorted(g.attrs.keys()) == sorted(names), list(g.attrs.keys())
i32(g.attrs['Version'], 1); assert g.attrs['Version'][0] == 3
f32(g.attrs['Nmax'], 3); assert list(g.attrs['Nmax']) == [150.0, 120.0, 200.0], g.attrs['Nmax']
assert np.allclose(g.attrs['L'], [128 * 0.25, 96 * 0.25, 160 * 0.25])
assert np.allclose(g.attrs['Lmax'], [150 * 0.25, 120 * 0.25, 200 * 0.25])
f32(g.attrs['Scale'], 1); f32(g.attrs['Spacing'], 1); assert g.attrs['Spacing'][0] == 0.25
i32(g.attrs['NSimCount'], 1); assert g.attrs['NSimCount'][0] == 1
assert list(g.attrs['NSim_PMin.0']) == [0.5, 1.0, 1.5]
p = f['Frame.0']
text(p, 'is_field3d_partition', '1')
layers = ['ColorB', 'ColorG', 'ColorR', 'FireFuel', 'Flags', 'Smoke', 'Temperature', 'VelocitiesX', 'VelocitiesY',
          'VelocitiesZ', 'mapping']
assert sorted(p.keys()) == layers, list(p.keys())
# The list of the layers written names each layer of the partition once, Flags aside.
listed = g.attrs['KVRF3DLayers'].decode().split(' ')
text(g, 'KVRF3DLayers', ' '.join(listed))
assert sorted(listed) == [l for l in layers if l not in ('Flags', 'mapping')], listed
client = {'FireFuel': (0, 0), 'Smoke': (1, 0), 'Temperature': (0, 0), 'VelocitiesX': (0, 1), 'VelocitiesY': (0, 1),
          'VelocitiesZ': (0, 1), 'ColorR': (2, 0), 'ColorG': (2, 0), 'ColorB': (2, 0), 'Flags': (2, 0)}
for name, values in client.items():
    l = p[name]
    assert sorted(l.attrs.keys()) == ['class_name', 'class_type', 'components', 'data_window', 'extents', 'version']
    text(l, 'class_name', 'DenseField'); text(l, 'class_type', 'field3d_layer')
    i32(l.attrs['components'], 1); i32(l.attrs['version'], 1)
    assert list(l.attrs['data_window']) == [7, 5, 3, 7 + 127, 5 + 95, 3 + 159], l.attrs['data_window']
    assert list(l.attrs['extents']) == [0, 0, 0, 149, 119, 199], l.attrs['extents']
    assert list(l.keys()) == ['data', 'metadata'] and len(l['metadata'].keys()) == 0
    d = l['data']
    assert d.shape == (160 * 96 * 128,) and d.chunks == (1048576,), (d.shape, d.chunks)
    assert d.dtype == (np.dtype('<i2') if name.startswith('Color') or name == 'Flags' else np.dtype('<f4'))
    dcpl = d.id.get_create_plist()
    filters = [dcpl.get_filter(i) for i in range(dcpl.get_nfilters())]
    if mode == 'kvrrle':
        # The third client value is the chunk's byte count, which the decoders hold a chunk to.
        chunk_bytes = 1048576 * d.dtype.itemsize
        assert len(filters) == 1 and filters[0][0] == 641 and tuple(filters[0][2]) == values + (chunk_bytes,), filters
        assert filters[0][1] & 1 == 0  # mandatory
    else:
        assert len(filters) == 1 and filters[0][0] == 1 and tuple(filters[0][2]) == (2,), filters
    assert d.id.get_num_chunks() == 2 if hasattr(d.id, 'get_num_chunks') else True
smoke = p['Smoke/data'][:]
assert smoke.max() > 0 and (mode != 'kvrrle' or smoke.min() >= 0)
flags = p['Flags/data'][:].view(np.uint16)
assert flags.max() <= 0x3FF
m = p['mapping']
text(m, 'mapping_type', 'MatrixFieldMapping')
i32(m.attrs['num_time_samples'], 1); f32(m.attrs['time_0'], 1)
mat = m.attrs['matrix_0']
assert mat.shape == (4, 4) and mat.dtype == np.dtype('<f8')
assert np.allclose(mat, np.diag([150 * 0.25, 120 * 0.25, 200 * 0.25, 1.0]))
print('OK')
)PY";

// The parameter is whether the host asks for deflate; false means the layers carry filter 641.
class F3DLayoutTest : public testing::TestWithParam<bool> {};

TEST_P(F3DLayoutTest, IndependentReadersSeeTheLayout)
{
    // The same flag chooses the script's mode argument and which of the filter checks below
    // applies.
    const bool deflate = GetParam();
    TempDir dir;
    RecordingHost host;
    host.useDeflate = deflate;
    auto o = kvctest::NewObject();
    // The script sees these dimensions in reverse order: L is 128, 96 and 160 cells times the 0.25
    // spacing, and each data set holds 160 * 96 * 128 values.
    kvctest::FillFrame(*o, kWritten, kvctest::Dims{160, 96, 128});
    o->adaptive = 1;
    // Per axis a, N0 and Nmax come out reversed in the file: data_window starts at 7, 5, 3 and
    // ends at 7+127, 5+95, 3+159, extents end at 149, 119, 199, and Nmax reads 150, 120, 200.
    const int n0[3] = {3, 5, 7}, nmax[3] = {200, 120, 150};
    for (int a = 0; a < 3; ++a) {
        o->gridCells[a].N0 = n0[a];
        o->gridCells[a].Nmax = nmax[a];
        // With the 0.25 voxel size the script checks Lmax as 150 * 0.25 = 37.5, 30 and 50, and the
        // mapping matrix carries the same values on its diagonal.
        o->gridAxis[a].Lmax = nmax[a] * o->voxelSize;
    }
    // One record, so the script expects NSimCount 1 and NSim_PMin.0 equal to 0.5, 1.0, 1.5.
    ReplaceBridges(*o, {NSimRecord{1, 1, {0.5f, 1.0f, 1.5f}, {2.0f, 2.5f, 3.0f}}});
    // The host's useDeflate setting only reaches the writer through this link, so it is set before
    // the save and cleared once the save is done.
    o->SetHost(&host);
    {
        const CarriedBridges carried(*o);
        vfFrameIOInfo info;
        // SaveOutput answers 1 when the frame was written.
        ASSERT_EQ(o->SaveOutput(dir.W("l.f3d").c_str(), kWritten, &info, 2), 1);
    }
    o->SetHost(nullptr);

    // Both the exit code and the exact output are checked, since a failed assert in the script
    // prints its cause on stderr and never reaches the final OK.
    const RunResult py = RunPython(kLayoutScript, {dir / "l.f3d", deflate ? "deflate" : "kvrrle"});
    EXPECT_EQ(py.exitCode, 0) << py.err;
    EXPECT_EQ(py.out, "OK\n") << py.err;

    // -B -H prints the superblock without any data, for a second check of the superblock version
    // the script also asserts.
    const RunResult boot = RunH5Dump({"-B", "-H", dir / "l.f3d"});
    EXPECT_EQ(boot.exitCode, 0) << boot.err;
    EXPECT_NE(boot.out.find("SUPERBLOCK_VERSION 0"), std::string::npos) << boot.out;
    const RunResult props = RunH5Dump({"-p", "-H", "-d", "/Frame.0/Smoke/data", dir / "l.f3d"});
    EXPECT_EQ(props.exitCode, 0) << props.err;
    if (!deflate) {
        EXPECT_NE(props.out.find("FILTER_ID 641"), std::string::npos) << props.out;
        // The Smoke layer's client values (1, 0) followed by its chunk's byte count: 1048576
        // values of 4 bytes is 4194304.
        EXPECT_NE(props.out.find("PARAMS { 1 0 4194304 }"), std::string::npos) << props.out;
    } else {
        // Deflate level 2, the same single filter with parameter 2 that the script expects in this
        // mode.
        EXPECT_NE(props.out.find("COMPRESSION DEFLATE { LEVEL 2 }"), std::string::npos) << props.out;
    }
    // Neither mode adds a shuffle filter, matching the script's check that each data set has
    // exactly one filter.
    EXPECT_EQ(props.out.find("SHUFFLE"), std::string::npos);
    // The data itself decodes through the plugin.
    const RunResult data = RunH5Dump({"-d", "/Frame.0/Flags/data", "-c", "4", dir / "l.f3d"});
    EXPECT_EQ(data.exitCode, 0) << data.err;
    // The exit code alone is not relied on; any "error" on stderr also fails the test.
    EXPECT_EQ(data.err.find("error"), std::string::npos) << data.err;
}

// Runs the test once per compression mode, naming the false case Kvrrle and the true case Deflate.
INSTANTIATE_TEST_SUITE_P(Compression, F3DLayoutTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Deflate" : "Kvrrle"; });

}  // namespace KVR_UNITY_ID
