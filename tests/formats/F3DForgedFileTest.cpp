// Damaged and unusual Field3D files, forged with h5py from a frame of our own writer (and
// foreign sparse and MAC layers written from scratch): each loads with its status, under
// the sanitizers, without HDF5 printing anything.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "cache/KvcFrameFixture.h"
#include "core/SmokeDynamicsMem.h"
#include "formats/field3d/F3DHdf5.h"
#include "formats/field3d/F3DLayerList.h"
#include "formats/field3d/F3DReader.h"
#include "support/RecordingHost.h"
#include "F3DTestSupport.h"

namespace KVR_UNITY_ID {

using namespace f3dtest;

// argv: the valid own file, the output folder. One file per case, named after it.
const char kForgeScript[] = R"PY(
import sys, shutil, h5py, numpy as np
base, out = sys.argv[1], sys.argv[2]
def case(name, edit):
    path = out + '/' + name + '.f3d'
    shutil.copy(base, path)
    with h5py.File(path, 'r+') as f:
        edit(f)
def setattr_(obj, name, value):
    if name in obj.attrs: del obj.attrs[name]
    obj.attrs[name] = value
def replace_data(f, layer, values):
    g = f['Frame.0/' + layer]
    del g['data']
    g.create_dataset('data', data=values)
S = 'Frame.0/Smoke'
cells = 9 * 10 * 11
case('ok', lambda f: None)
case('window_five', lambda f: setattr_(f[S], 'data_window', np.array([0, 0, 0, 10, 9], dtype='<i4')))
case('window_string', lambda f: setattr_(f[S], 'data_window', np.bytes_('0 0 0 10 9 8')))
case('window_2d', lambda f: setattr_(f[S], 'data_window', np.zeros((2, 3), dtype='<i4')))
case('window_thin', lambda f: setattr_(f[S], 'data_window', np.array([7, 5, 3, 7, 14, 11], dtype='<i4')))
case('window_other', lambda f: setattr_(f[S], 'data_window', np.array([8, 5, 3, 18, 14, 11], dtype='<i4')))
case('window_huge', lambda f: [setattr_(f['Frame.0/' + l], 'data_window', np.array([0, 0, 0, 2**31 - 2, 2**31 - 2, 2**31 - 2], dtype='<i4')) for l in f['Frame.0'] if l != 'mapping'])
case('version_string', lambda f: setattr_(f, 'version_number', np.bytes_('1.3.2')))
case('version_150', lambda f: setattr_(f, 'version_number', np.array([1, 5, 0], dtype='<i4')))
case('version_129', lambda f: setattr_(f, 'version_number', np.array([1, 2, 9], dtype='<i4')))
case('version_130', lambda f: setattr_(f, 'version_number', np.array([1, 3, 0], dtype='<i4')))
case('version_149', lambda f: setattr_(f, 'version_number', np.array([1, 4, 9], dtype='<i4')))
case('nmax_two', lambda f: setattr_(f['field3d_global_metadata'], 'Nmax', np.array([1.0, 2.0], dtype='<f4')))
case('nsim_huge', lambda f: setattr_(f['field3d_global_metadata'], 'NSimCount', np.array([1000000000], dtype='<i4')))
case('nsim_missing', lambda f: setattr_(f['field3d_global_metadata'], 'NSimCount', np.array([3], dtype='<i4')))
case('metadata_version_9', lambda f: setattr_(f['field3d_global_metadata'], 'Version', np.array([9], dtype='<i4')))
case('spacing_zero', lambda f: setattr_(f['field3d_global_metadata'], 'Spacing', np.array([0.0], dtype='<f4')))
case('class_vlen', lambda f: setattr_(f[S], 'class_name', 'DenseField'))
case('class_long', lambda f: setattr_(f[S], 'class_name', np.bytes_('D' * 10000)))
case('components_string', lambda f: setattr_(f[S], 'components', np.bytes_('1')))
case('layer_version_2', lambda f: setattr_(f[S], 'version', np.array([2], dtype='<i4')))
case('layer_version_missing', lambda f: f[S].attrs.__delitem__('version'))
case('data_larger', lambda f: replace_data(f, 'Smoke', np.zeros(cells + 1, dtype='<f4')))
case('data_smaller', lambda f: replace_data(f, 'Smoke', np.zeros(cells - 1, dtype='<f4')))
case('data_2d', lambda f: replace_data(f, 'Smoke', np.zeros((cells, 1), dtype='<f4')))
case('data_missing', lambda f: f[S].__delitem__('data'))
# Without the statement of the own layout (the attributes every own file carries, and
# the list of its layers), as an older writer's file or another program's, a file of the
# own layers is read as before: a layer without data is an absent channel.
M = 'field3d_global_metadata'
def unstated(edit):
    def both(f):
        f[M].attrs.__delitem__('NSimCount')
        f[M].attrs.__delitem__('KVRF3DLayers')
        edit(f)
    return both
# A layer group removed, its metadata kept: the list of layers names it.
case('layer_removed', lambda f: f['Frame.0'].__delitem__('Temperature'))
case('unstated_layer_removed', unstated(lambda f: f['Frame.0'].__delitem__('Temperature')))
# The own layout's attribute removed or renamed together with a layer's data or group:
# the list of layers still states the own layout.
case('own_attribute_removed_with_data', lambda f: (f[M].attrs.__delitem__('NSimCount'), f[S].__delitem__('data')))
case('own_attribute_renamed_with_layer', lambda f: (f[M].attrs.__setitem__('Vers1on', f[M].attrs['Version']),
                                                    f[M].attrs.__delitem__('Version'),
                                                    f['Frame.0'].__delitem__('Temperature')))
case('only_the_list', lambda f: [f[M].attrs.__delitem__(a) for a in ('Version', 'Step', 'NSimCount')])
case('list_of_another_layer', lambda f: setattr_(f[M], 'KVRF3DLayers', np.bytes_('Smoke Temperatura')))
case('list_twice', lambda f: setattr_(f[M], 'KVRF3DLayers', np.bytes_('Smoke Temperature Smoke')))
case('list_not_text', lambda f: setattr_(f[M], 'KVRF3DLayers', np.array([1, 2], dtype='<i4')))
case('unstated_data_missing', unstated(lambda f: f[S].__delitem__('data')))
case('unstated_data_group', unstated(lambda f: (f[S].__delitem__('data'), f[S].create_group('data'))))
case('unstated_external_link', unstated(lambda f: f['Frame.0'].__setitem__('FireFuel', h5py.ExternalLink('/nonexistent.h5', '/x'))))
case('unstated_soft_link', unstated(lambda f: f['Frame.0'].__setitem__('Oxygen', h5py.SoftLink('/Frame.0/Smoke'))))
case('data_group', lambda f: (f[S].__delitem__('data'), f[S].create_group('data')))
case('flags_missing', lambda f: f['Frame.0'].__delitem__('Flags'))
case('external_link', lambda f: f['Frame.0'].__setitem__('FireFuel', h5py.ExternalLink('/nonexistent.h5', '/x')))
case('soft_link', lambda f: f['Frame.0'].__setitem__('Oxygen', h5py.SoftLink('/Frame.0/Smoke')))
def deep(f):
    g = f[S + '/metadata']
    for i in range(200):
        g = g.create_group('g%d' % i)
case('deep_chain', deep)
def forged_chunk(size, codes):
    import struct
    def edit(f):
        g = f[S]
        del g['data']
        d = g.create_dataset('data', shape=(cells,), dtype='<f4', chunks=(cells,), compression=641,
                             compression_opts=(1, 0))
        d.id.write_direct_chunk((0,), struct.pack('<fIQ', 1.0, 0, size) + struct.pack('<%dH' % len(codes), *codes))
    return edit
case('chunk_ok', forged_chunk(cells * 4, [0xFFFF, cells]))
case('chunk_short', forged_chunk(cells * 2, [0xFFFF, cells // 2]))
case('chunk_overrun', forged_chunk(cells * 4, [0xFFFF, cells, 7]))
case('chunk_trailing_escape', forged_chunk(cells * 4, [0xFFFF, cells - 1, 0xFFFF]))
case('partition_loop', lambda f: f['Frame.0/Smoke/metadata'].__setitem__('up', f['Frame.0']))
print('OK')
)PY";

// One row of the table below. The name is both the case() name in the forge script and the stem of
// the file it writes, so a row whose name has no case() finds no file.
struct Case {
    const char* name;
    int load;       ///< LoadOutput's answer
    int ownStatus;  ///< ReadOwnF3DFile's status (-1: not checked)
};

// Writes one small adaptive frame and forges damaged copies of it with the script above. Each copy
// is then read three ways, through LoadOutput, LoadOutputHeader and ReadOwnF3DFile, with stderr
// captured around all three so that anything HDF5 prints fails the case.
TEST(F3DForgedFileTest, EachForgedFileLoadsWithItsStatus)
{
    TempDir dir;
    auto src = kvctest::NewObject();
    // The script's cells = 9 * 10 * 11 is this grid's size, so its data_larger, data_smaller and
    // chunk cases only mean what they say while these dimensions stay the same.
    kvctest::FillFrame(*src, CHANNEL_SMOKE | CHANNEL_TEMP, kvctest::Dims{9, 10, 11});
    // The script's windows are written against these offsets: window_other's [8,5,3,18,14,11]
    // spans 11, 10 and 9 cells, the grid's sizes from the last axis to the first, starting at 8, 5
    // and 3 against N0 values of 7, 5 and 3. window_thin keeps a single cell on that first span.
    const int n0[3] = {3, 5, 7};
    for (int a = 0; a < 3; ++a) {
        src->gridCells[a].N0 = n0[a];
        // A container of 40 cells per axis, with Lmax set to match it, places the 9×10×11 grid
        // well inside it rather than flush with its origin.
        src->gridCells[a].Nmax = 40;
        src->gridAxis[a].Lmax = 40 * src->voxelSize;
    }
    src->adaptive = 1;
    vfFrameIOInfo info;
    // base.f3d is the one valid own file; the script copies it afresh for every case, so each
    // forged file differs from it by one edit only.
    ASSERT_EQ(src->SaveOutput(dir.W("base.f3d").c_str(), CHANNEL_SMOKE | CHANNEL_TEMP, &info, 2), 1);
    // The script receives the base file and the output folder as its two arguments and prints OK
    // at the end; a nonzero exit means an h5py edit failed, and its stderr is shown.
    const RunResult forge = RunPython(kForgeScript, {dir / "base.f3d", dir.Path().string()});
    ASSERT_EQ(forge.exitCode, 0) << forge.err;

    using namespace f3d;
    // Expected answers. A LoadOutput answer of 1 is a full load and 8 is what the table expects
    // for a refused file. Versions 1.3.0 and 1.4.9 are accepted while 1.2.9 and 1.5.0 are refused,
    // which bounds the tested range. spacing_zero shows ReadOwnF3DFile and LoadOutput disagreeing:
    // the layers read, the geometry does not.
    const Case cases[] = {
        {"ok", 1, kOk},
        {"window_five", 8, kUnsupported},
        {"window_string", 8, kUnsupported},
        {"window_2d", 8, kUnsupported},
        {"window_thin", 8, kBadWindow},
        {"window_other", 8, kBadWindow},
        {"window_huge", 8, kBadWindow},  // over the data of the small grid: damaged, not too large
        {"version_string", 8, kUnsupported},
        {"version_150", 8, kBadVersion},
        {"version_129", 8, kBadVersion},
        {"version_130", 1, kOk},
        {"version_149", 1, kOk},
        {"nmax_two", 8, kUnsupported},
        {"nsim_huge", 8, kAttributeMissing},
        {"nsim_missing", 8, kAttributeMissing},
        {"metadata_version_9", 8, kBadVersion},
        {"spacing_zero", 8, kOk},  // reads, but the geometry is refused
        {"class_vlen", 1, kOk},
        {"class_long", 8, kUnsupported},  // a string past the cap is refused
        {"components_string", 8, kUnsupported},
        {"layer_version_2", 8, kUnsupported},
        {"layer_version_missing", 8, kAttributeMissing},
        {"data_larger", 8, kBadWindow},
        {"data_smaller", 8, kBadWindow},
        {"data_2d", 8, kBadWindow},
        // A file that states the own layout holds every layer of its names whole: one
        // without its data set, or a link of its name that leads out of the file, is
        // damage (never followed), not an absent channel.
        {"data_missing", 8, kReadFailure},
        {"data_group", 8, kReadFailure},
        {"flags_missing", 1, kOk},
        {"external_link", 8, kReadFailure},
        {"soft_link", 8, kReadFailure},
        // The layers the file lists are each there whole: one removed is damage, not a
        // channel never written; without the list (an older file) it is read as before.
        {"layer_removed", 8, kReadFailure},
        {"unstated_layer_removed", 1, kOk},
        {"own_attribute_removed_with_data", 8, kReadFailure},
        {"own_attribute_renamed_with_layer", 8, kReadFailure},
        {"only_the_list", 1, kOk},
        {"list_of_another_layer", 8, kReadFailure},
        {"list_twice", 8, kReadFailure},
        {"list_not_text", 8, kReadFailure},
        {"unstated_data_missing", 1, kOk},
        {"unstated_data_group", 1, kOk},
        {"unstated_external_link", 1, kOk},
        {"unstated_soft_link", 1, kOk},
        {"deep_chain", 1, kOk},
        {"partition_loop", 1, kOk},
        {"chunk_ok", 1, kOk},
        {"chunk_short", 8, kReadFailure},
        {"chunk_overrun", 8, kReadFailure},
        {"chunk_trailing_escape", 8, kReadFailure},
    };
    // A fresh object per case, so no state from a previous file can make a later one look loaded.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / (std::string(c.name) + ".f3d");
        // Capture starts before the first read and ends after the frame is released, so a message
        // from any of the three readers, or from cleanup, lands in err.
        testing::internal::CaptureStderr();
        auto o = kvctest::NewObject();
        const int loaded = o->LoadOutput(WidenBytes(path).c_str(), &info, 0xFFFFF, 0xFFFFF, 0);
        vfCacheHeader header;
        // The header's answer is only checked for cases that load fully; for damaged files it may
        // go either way here.
        const int headerRead = o->LoadOutputHeader(WidenBytes(path).c_str(), &header);
        KVCFrame frame;
        // Init and Release bracket ReadOwnF3DFile so whatever it placed in the frame is freed
        // whether it succeeded or not.
        KVCFrame_Init(&frame);
        ChannelMask presence = 0;
        const int status = ReadOwnF3DFile(path.c_str(), &frame, 0xFFFFF, &presence, nullptr);
        KVCFrame_Release(&frame);
        const std::string err = testing::internal::GetCapturedStderr();
        // An empty stderr is required for every case, including the refused ones: damage must be
        // reported through the status, never through HDF5's printed error stack.
        EXPECT_EQ(err, "");
        EXPECT_EQ(loaded, c.load);
        if (c.ownStatus >= 0) {
            EXPECT_EQ(status, c.ownStatus);
        }
        // Only complete successes get the deeper checks. flags_missing is among them, so a file
        // without a Flags layer must still leave a flags array allocated.
        if (c.load == 1 && c.ownStatus == kOk) {
            EXPECT_EQ(headerRead, 1);
            EXPECT_EQ(o->Nx(), 9);
            ASSERT_NE(o->fieldData[FIELD_FLAGS], nullptr);
        }
    }
    // In a file that does not state the own layout a layer without data is an absent
    // channel; a missing Flags layer gives zero flags.
    auto o = kvctest::NewObject();
    // With a layer's data removed from a file that does not state the own layout, the load still
    // succeeds; only that channel is absent, while the other layer is read.
    ASSERT_EQ(o->LoadOutput(dir.W("unstated_data_missing.f3d").c_str(), &info, 0, 0xFFFFF, 0), 1);
    EXPECT_EQ(o->fieldData[FIELD_OUT_SMOKE], nullptr);
    EXPECT_NE(o->fieldData[FIELD_OUT_TEMPERATURE], nullptr);
    ASSERT_EQ(o->LoadOutput(dir.W("flags_missing.f3d").c_str(), &info, 0, 0xFFFFF, 0), 1);
    // The array the missing Flags layer leaves behind must be zero in every one of cellCount
    // cells, not left uninitialised.
    const auto* flags = static_cast<const uint16_t*>(o->fieldData[FIELD_FLAGS]);
    ASSERT_NE(flags, nullptr);
    for (int64_t i = 0; i < o->cellCount; ++i) ASSERT_EQ(flags[i], 0);
    // An older file without the list loses the removed layer's channel alone, as before.
    ASSERT_EQ(o->LoadOutput(dir.W("unstated_layer_removed.f3d").c_str(), &info, 0, 0xFFFFF, 0), 1);
    EXPECT_NE(o->fieldData[FIELD_OUT_SMOKE], nullptr);
    EXPECT_EQ(o->fieldData[FIELD_OUT_TEMPERATURE], nullptr);

    // The converter refuses the frame a layer group was removed from, naming the damage.
    const std::string removed = dir / "removed_0001.f3d";
    // The converter is run on a copy, and its error line is matched against that exact path.
    fs::copy_file(dir / "layer_removed.f3d", removed);
    const RunResult convert = RunProgram(KVRCONVERT_PATH, {"-i", removed, "-o", dir / "converted.kvc"});
    // Three outcomes are required together: exit code 1, the one-line message naming the file and
    // the damage, and no output file left behind.
    EXPECT_EQ(convert.exitCode, 1) << convert.out;
    EXPECT_NE(convert.err.find("kvrconvert: " + removed + ": damaged cache data\n"), std::string::npos) << convert.err;
    EXPECT_FALSE(fs::exists(dir / "converted.kvc"));
}

// Foreign sparse and MAC layers whose descriptions do not fit their data.
const char kForeignForgeScript[] = R"PY(
import sys, h5py, numpy as np
out = sys.argv[1]
def layer(p, name, cls, comps):
    g = p.create_group(name)
    g.attrs['class_name'] = np.bytes_(cls); g.attrs['class_type'] = np.bytes_('field3d_layer')
    g.attrs['components'] = np.array([comps], dtype='<i4')
    g.attrs['data_window'] = np.array([0, 0, 0, 7, 7, 7], dtype='<i4')
    g.attrs['extents'] = np.array([0, 0, 0, 7, 7, 7], dtype='<i4')
    g.attrs['version'] = np.array([1], dtype='<i4')
    return g
def sparse(name, order=2, res=(2, 2, 2), occupied=1, flags=None, data=64, bits=32):
    f = h5py.File(out + '/' + name + '.f3d', 'w')
    f.attrs['version_number'] = np.array([1, 3, 6], dtype='<i4')
    p = f.create_group('p'); p.attrs['is_field3d_partition'] = np.bytes_('1')
    g = layer(p, 'l', 'SparseField', 1)
    for k, v in (('bits_per_component', bits), ('block_order', order), ('num_blocks', int(np.prod(res))), ('num_occupied_blocks', occupied)):
        g.attrs[k] = np.array([v], dtype='<i4')
    g.attrs['block_res'] = np.array(res, dtype='<i4')
    fl = np.zeros(int(np.prod(res)), dtype='i1') if flags is None else np.array(flags, dtype='i1')
    if flags is None: fl[0] = 1
    g.create_dataset('block_is_allocated_data', data=fl)
    g.create_dataset('block_empty_value_data', data=np.zeros(int(np.prod(res)), dtype='<f4'))
    if data: g.create_dataset('data', data=np.ones(data, dtype='<f4'))
    f.close()
sparse('sparse_ok')
sparse('sparse_order_9', order=9)
sparse('sparse_res_wrong', res=(2, 2, 3))
sparse('sparse_occupied_mismatch', occupied=2)
sparse('sparse_flags_short', flags=[1, 0, 0])
sparse('sparse_data_short', data=63)
sparse('sparse_data_missing', data=0)
sparse('sparse_bits_wrong', bits=16)
def mac(name, sizes):
    f = h5py.File(out + '/' + name + '.f3d', 'w')
    f.attrs['version_number'] = np.array([1, 3, 6], dtype='<i4')
    p = f.create_group('p'); p.attrs['is_field3d_partition'] = np.bytes_('1')
    g = layer(p, 'l', 'MACField', 3)
    for face, n in zip(('u_data', 'v_data', 'w_data'), sizes):
        g.create_dataset(face, data=np.ones(n, dtype='<f4'))
    f.close()
mac('mac_ok', (9 * 64, 9 * 64, 9 * 64))
mac('mac_face_short', (9 * 64 - 1, 9 * 64, 9 * 64))
print('OK')
)PY";

// These files are written from scratch as foreign layers, not copied from an own file. They are
// read only through a host channel mapping that names partition p and layer l, the groups the
// script creates.
TEST(F3DForgedFileTest, SparseAndMacInconsistenciesFailTheLoad)
{
    TempDir dir;
    // The script takes only the output folder and writes one file per sparse() or mac() call.
    const RunResult forge = RunPython(kForeignForgeScript, {dir.Path().string()});
    ASSERT_EQ(forge.exitCode, 0) << forge.err;
    // sparse_ok's defaults agree with each other: 2×2×2 blocks over the 8-cell window 0..7, one
    // allocated block, and 64 floats of data. Each other sparse file breaks one of those numbers;
    // sparse_data_short, for instance, has 63. Every break must be refused with 8.
    const std::pair<const char*, int> cases[] = {
        {"sparse_ok", 1},           {"sparse_order_9", 8},   {"sparse_res_wrong", 8},
        {"sparse_occupied_mismatch", 8}, {"sparse_flags_short", 8}, {"sparse_data_short", 8},
        {"sparse_data_missing", 8}, {"sparse_bits_wrong", 8}, {"mac_ok", 1},
        {"mac_face_short", 8},
    };
    // host.channelMapping is pointed at a vector that lives for one iteration only. It is
    // reassigned before each load, and the object is detached at the end of the iteration.
    RecordingHost host;
    for (const auto& [name, want] : cases) {
        SCOPED_TRACE(name);
        // Names beginning with "mac" select a three-component velocity mapping; all others map one
        // component to smoke.
        const bool isMac = std::strncmp(name, "mac", 3) == 0;
        vfChannelInfo m;
        // These must match the group names in kForeignForgeScript, or no layer is found and every
        // case fails the same way.
        std::wcscpy(m.source, L"p");
        std::wcscpy(m.name, L"l");
        m.components = isMac ? 3 : 1;
        m.componentIndex = isMac ? 3 : 0;
        // mac_ok's faces of 9 × 64 values fit an 8×8×8 window, where each face array has 9·8·8 =
        // 576 entries. mac_face_short gives u 575, one too few.
        m.code = isMac ? CODE_VELOCITIES : CODE_SMOKE;
        std::vector<vfChannelInfo> mapping = {m};
        host.channelMapping = &mapping;
        auto o = kvctest::NewObject();
        o->SetHost(&host);
        testing::internal::CaptureStderr();
        vfFrameIOInfo info;
        // Every file has a separate stderr capture, so a message from one file cannot be blamed on
        // another.
        EXPECT_EQ(o->LoadOutput(dir.W(std::string(name) + ".f3d").c_str(), &info, 0, 0xFFFFF, 0), want);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        // The host is detached before the object is destroyed, which happens at the end of this
        // iteration.
        o->SetHost(nullptr);
    }
}

}  // namespace KVR_UNITY_ID
