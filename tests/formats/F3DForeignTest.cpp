// Foreign Field3D files (written here with h5py) imported through a host's channel
// mapping: dense, sparse and MAC layers of half, float and double values, the codes'
// conversions, thin and mismatched windows, and the converter's refusal without a host.
#include <gtest/gtest.h>

#include <hdf5.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "cache/KvcFrameFixture.h"
#include "core/SmokeDynamicsMem.h"
#include "formats/field3d/F3DLayerList.h"
#include "support/RecordingHost.h"
#include "F3DTestSupport.h"

namespace KVR_UNITY_ID {

using namespace f3dtest;

// Writes foreign.f3d (partition "main", no own metadata) and expected.h5 holding, per
// layer, the values the import must give in the object's cell order.
const char kForeignScript[] = R"PY(
import sys, h5py, numpy as np
out = sys.argv[1]
nx, ny, nz = 12, 9, 10            # Field3D x (frame z), y, z (frame x)
lo = (2, 3, 4)
f = h5py.File(out + '/foreign.f3d', 'w')
f.attrs['version_number'] = np.array([1, 3, 6], dtype='<i4')
p = f.create_group('main')
p.attrs['is_field3d_partition'] = np.bytes_('1')
e = h5py.File(out + '/expected.h5', 'w')
def layer(name, cls, comps, n=(nx, ny, nz), low=lo):
    g = p.create_group(name)
    g.attrs['class_name'] = np.bytes_(cls)
    g.attrs['class_type'] = np.bytes_('field3d_layer')
    g.attrs['components'] = np.array([comps], dtype='<i4')
    g.attrs['data_window'] = np.array([low[0], low[1], low[2], low[0] + n[0] - 1, low[1] + n[1] - 1, low[2] + n[2] - 1], dtype='<i4')
    g.attrs['extents'] = np.array([0, 0, 0, 29, 24, 19], dtype='<i4')
    g.attrs['version'] = np.array([1], dtype='<i4')
    return g
cells = nx * ny * nz
i = np.arange(cells)
dens = (np.sin(i * 0.1) * 3).astype('<f4')
layer('density', 'DenseField', 1).create_dataset('data', data=dens)
e['density'] = np.where(dens < 0, 0, dens).astype('<f4')
vel = np.stack([np.cos(i * 0.05), i * 0.01, -np.ones(cells)], axis=1).astype('<f8')
layer('vel', 'DenseField', 3).create_dataset('data', data=vel.reshape(-1))
e['vel'] = vel.T.astype('<f4')
a = (np.sin(i * 0.2) * 2).astype('<f4'); b = (np.cos(i * 0.3) * 2).astype('<f4')
layer('fuelA', 'DenseField', 1).create_dataset('data', data=a)
layer('fuelB', 'DenseField', 1).create_dataset('data', data=b)
e['fuel'] = (np.clip(a, 0, 1) - np.clip(b, 0, 1)).astype('<f4')
col = np.resize(np.array([1.0, 0.5, 2.0, np.nan, -1.0, 0.25], dtype='<f4'), cells)
layer('col', 'DenseField', 1).create_dataset('data', data=col)
# Sparse, half values, blocks of 4: some blocks allocated, the others an empty value each.
s = 4
res = (3, 3, 3)
g = layer('sparse', 'SparseField', 1)
for k, v in (('bits_per_component', 16), ('block_order', 2), ('num_blocks', 27)):
    g.attrs[k] = np.array([v], dtype='<i4')
g.attrs['block_res'] = np.array(res, dtype='<i4')
dense = np.zeros((nz, ny, nx), dtype='<f4')
alloc = np.zeros(27, dtype='i1'); empty = np.zeros(27, dtype='<f2'); blocks = []
for bz in range(res[2]):
    for by in range(res[1]):
        for bx in range(res[0]):
            bi = (bz * res[1] + by) * res[0] + bx
            empty[bi] = np.float16(bi * 0.125)
            if bi % 3 == 0:
                alloc[bi] = 1
                vals = (np.arange(s ** 3) * 0.01 + bi).astype('<f2')
                blocks.append(vals)
            for z in range(bz * s, min(bz * s + s, nz)):
                for y in range(by * s, min(by * s + s, ny)):
                    for x in range(bx * s, min(bx * s + s, nx)):
                        if alloc[bi]:
                            dense[z, y, x] = float(vals[(x % s) + s * ((y % s) + s * (z % s))])
                        else:
                            dense[z, y, x] = float(empty[bi])
g.attrs['num_occupied_blocks'] = np.array([int(alloc.sum())], dtype='<i4')
g.create_dataset('block_is_allocated_data', data=alloc)
g.create_dataset('block_empty_value_data', data=empty.view('<i2'))
g.create_dataset('data', data=np.concatenate(blocks).view('<i2'))
e['sparse'] = dense.reshape(-1)
# MAC, float faces.
g = layer('mac', 'MACField', 3)
u = np.arange((nx + 1) * ny * nz, dtype='<f4') * 0.5
v = np.arange(nx * (ny + 1) * nz, dtype='<f4') * -0.25
w = np.arange(nx * ny * (nz + 1), dtype='<f4') * 2.0
g.create_dataset('u_data', data=u); g.create_dataset('v_data', data=v); g.create_dataset('w_data', data=w)
ex = np.zeros((3, cells), dtype='<f4')
for k in range(nz):
    for j in range(ny):
        for ii in range(nx):
            c = ii + nx * (j + ny * k)
            ex[0, c] = w[c]; ex[1, c] = v[ii + nx * (j + (ny + 1) * k)]; ex[2, c] = u[ii + (nx + 1) * (j + ny * k)]
e['mac'] = ex
# A window four cells thick along Field3D x (the frame's z), and one of another window.
layer('thin', 'DenseField', 1, n=(4, ny, nz)).create_dataset('data', data=np.ones(4 * ny * nz, dtype='<f4'))
layer('other', 'DenseField', 1, low=(0, 0, 0)).create_dataset('data', data=np.ones(cells, dtype='<f4'))
# Doubles beyond float range saturate; half values convert exactly; integers are refused.
big = np.resize(np.array([1e300, -1e300, np.inf, 1.5], dtype='<f8'), cells)
layer('big', 'DenseField', 1).create_dataset('data', data=big)
halves = np.resize(np.array([0x3C00, 0xC000, 0x0001, 0x7C00], dtype='<u2'), cells).view('<i2')
layer('halves', 'DenseField', 1).create_dataset('data', data=halves)
layer('ints', 'DenseField', 1).create_dataset('data', data=np.ones(cells, dtype='<i4'))
# Layers of another version and of a partition that is switched off.
q = f.create_group('off'); q.attrs['is_field3d_partition'] = np.bytes_('0')
q.create_group('ignored').attrs['class_type'] = np.bytes_('field3d_layer')
f.close(); e.close()
print('OK')
)PY";

// Reads a whole dataset of expected.h5 as floats in the dataset's row-major order. For "vel" and
// "mac", stored with shape (3, cells), this gives all first components, then all second, then all
// third, which the tests split into thirds.
std::vector<float> Expected(const std::string& file, const char* name)
{
    std::vector<float> values;
    const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    const hid_t d = H5Dopen2(f, name, H5P_DEFAULT);
    const hid_t s = H5Dget_space(d);
    // The point count is the product of every dimension, so a (3, cells) dataset yields 3 * cells
    // values.
    values.resize(static_cast<size_t>(H5Sget_simple_extent_npoints(s)));
    H5Dread(d, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
    H5Sclose(s);
    H5Dclose(d);
    H5Fclose(f);
    return values;
}

// Builds one host mapping entry for a layer of the script's "main" partition. In the mapping-rule
// rows, an index equal to the component count (3 of 3) goes with a whole-vector code such as
// CODE_VELOCITIES. An index below it selects one component.
vfChannelInfo Map(const wchar_t* layer, int components, int index, int code, int kind = 0)
{
    vfChannelInfo c;
    std::wcscpy(c.source, L"main");
    std::wcscpy(c.name, layer);
    c.kind = kind;
    c.components = components;
    c.componentIndex = index;
    c.code = code;
    return c;
}

// Each test gets a fresh directory holding foreign.f3d and expected.h5 from the script, and an
// object wired to a recording host. mapping_ is a member because the host keeps only a pointer to
// it.
class F3DForeignTest : public testing::Test {
protected:
    void SetUp() override
    {
        const RunResult r = RunPython(kForeignScript, {dir.Path().string()});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // The host supplies the channel mapping and receives the load's log lines. The preset
        // voxel size of 0.5 is the one the import keeps, where the header alone reports 1.0.
        object->SetHost(&host);
        object->voxelSize = 0.5f;
    }
    // Detaching leaves the object with no pointer to the fixture's host after the test.
    void TearDown() override { object->SetHost(nullptr); }

    // Stores the mapping in mapping_ first, so the pointer given to the host stays valid during
    // LoadOutput and until the next call replaces it. Returns LoadOutput's code: these tests
    // expect 1 for a load and 8 for a refused mapping or stored type.
    int LoadWith(std::vector<vfChannelInfo> mapping)
    {
        mapping_ = std::move(mapping);
        host.channelMapping = &mapping_;
        vfFrameIOInfo info;
        return object->LoadOutput(dir.W("foreign.f3d").c_str(), &info, 0, 0xFFFFF, 0);
    }
    const float* Field(FieldId id) { return static_cast<const float*>(object->fieldData[id]); }
    // Compares exactly and stops at the first differing cell. Every conversion checked this way
    // must therefore reproduce the script's float values bit for bit.
    void ExpectField(FieldId id, const std::vector<float>& want, const char* what)
    {
        const float* got = Field(id);
        ASSERT_NE(got, nullptr) << what;
        ASSERT_EQ(static_cast<size_t>(object->cellCount), want.size()) << what;
        for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << what << " cell " << i;
    }

    TempDir dir;
    RecordingHost host;
    std::unique_ptr<SmokeDynamicsMem> object = kvctest::NewObject();
    std::vector<vfChannelInfo> mapping_;
};

TEST_F(F3DForeignTest, HeaderListsLayersAndTheFileIsNotOwn)
{
    // foreign.f3d carries none of the own metadata, so it is recognised as foreign and the header
    // reports ownLayout 0.
    EXPECT_FALSE(IsKavoraCacheF3D((dir / "foreign.f3d").c_str()));
    vfCacheHeader header;
    ASSERT_EQ(object->LoadOutputHeader(dir.W("foreign.f3d").c_str(), &header), 1);
    EXPECT_EQ(header.ownLayout, 0);
    // density, vel (3), fuelA, fuelB, col, sparse, mac (3), thin, other, big, halves,
    // ints; nothing of "off".
    EXPECT_EQ(header.channels.size(), 16u);
    // Field3D axes map reversed onto the frame. The window's Field3D z size of 10 becomes N[0],
    // and its x size of 12 becomes N[2].
    EXPECT_EQ(header.N[0], 10);
    EXPECT_EQ(header.N[2], 12);
    // The window's low Field3D z of 4 gives N0[0]. The extents' z maximum of 19 gives Nmax[0] = 19
    // + 1 = 20.
    EXPECT_EQ(header.N0[0], 4);
    EXPECT_EQ(header.Nmax[0], 20);
    EXPECT_EQ(header.voxelSize, 1.0f);  // nothing asked: 1.0
}

TEST_F(F3DForeignTest, DenseSmokeAndVectorVelocity)
{
    ASSERT_EQ(LoadWith({Map(L"density", 1, 0, CODE_SMOKE), Map(L"vel", 3, 3, CODE_VELOCITIES)}), 1);
    // Same reversal on the loaded object: Field3D sizes (12, 9, 10) become Nx 10, Ny 9, Nz 12.
    EXPECT_EQ(object->Nx(), 10);
    EXPECT_EQ(object->Ny(), 9);
    EXPECT_EQ(object->Nz(), 12);
    EXPECT_EQ(object->gridCells[0].N0, 4);
    // Extents' Field3D x maximum of 29 becomes frame z, so gridCells[2].Nmax = 29 + 1 = 30.
    EXPECT_EQ(object->gridCells[2].Nmax, 30);
    EXPECT_EQ(object->voxelSize, 0.5f);
    // The axis length is cells times the preset voxel size: 10 * 0.5 = 5.0.
    EXPECT_EQ(object->gridAxis[0].L, 5.0f);
    // Only mapped channels are set; the file's other layers add nothing to the mask.
    EXPECT_EQ(object->channelMask, CHANNEL_SMOKE | CHANNEL_VEL);
    // The script's expectation clamps negative density to zero, so this checks that smoke below
    // zero is stored as 0.
    ExpectField(FIELD_OUT_SMOKE, Expected(dir / "expected.h5", "density"), "smoke");
    const std::vector<float> vel = Expected(dir / "expected.h5", "vel");
    const size_t n = vel.size() / 3;
    for (int c = 0; c < 3; ++c)
        ExpectField(FieldId(FIELD_OUT_VELOCITY_X + c), std::vector<float>(vel.begin() + c * n, vel.begin() + (c + 1) * n),
                    "velocity");
    // The flags field is allocated even though no layer maps to it.
    ASSERT_NE(object->fieldData[FIELD_FLAGS], nullptr);
}

TEST_F(F3DForeignTest, TwoFuelEncodingsCombineInEitherOrder)
{
    // Expected fire is clip(a,0,1) - clip(b,0,1). The clamped encoding contributes the positive
    // part and the negated one the negative part, both landing in FIELD_OUT_FIRE.
    const std::vector<float> want = Expected(dir / "expected.h5", "fuel");
    ASSERT_EQ(LoadWith({Map(L"fuelA", 1, 0, CODE_FUEL_CLAMPED), Map(L"fuelB", 1, 0, CODE_FUEL_NEGATED)}), 1);
    const float* a = Field(FIELD_OUT_FIRE);
    ASSERT_NE(a, nullptr);
    // Copied because the second load replaces the object's field data.
    std::vector<float> first(a, a + object->cellCount);
    ASSERT_EQ(LoadWith({Map(L"fuelB", 1, 0, CODE_FUEL_NEGATED), Map(L"fuelA", 1, 0, CODE_FUEL_CLAMPED)}), 1);
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_NEAR(first[i], want[i], 1e-6f) << i;
        ASSERT_NEAR(Field(FIELD_OUT_FIRE)[i], want[i], 1e-6f) << i;
    }
    // Fuel and one of its encodings together is no valid mapping.
    EXPECT_EQ(LoadWith({Map(L"fuelA", 1, 0, CODE_FIRE_FUEL), Map(L"fuelB", 1, 0, CODE_FUEL_CLAMPED)}), 8);
    // Two layers on one code is refused as well, with the same code 8.
    EXPECT_EQ(LoadWith({Map(L"fuelA", 1, 0, CODE_SMOKE), Map(L"fuelB", 1, 0, CODE_SMOKE)}), 8);
}

TEST_F(F3DForeignTest, FloatColourBecomesSixteenBits)
{
    ASSERT_EQ(LoadWith({Map(L"col", 1, 0, CODE_COLOR_R)}), 1);
    const auto* r = static_cast<const uint16_t*>(object->fieldData[FIELD_COLOR_R]);
    const auto* g = static_cast<const uint16_t*>(object->fieldData[FIELD_COLOR_G]);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(g, nullptr);  // the missing components are zeros
    // Traced from the colour pattern [1.0, 0.5, 2.0, NaN, -1.0, 0.25]: 1.0 gives 65534, 0.5 gives
    // 32767, and 2.0 saturates at 65534. NaN and -1.0 give 0. 0.25 * 65534 = 16383.5 comes out as
    // 16383.
    const uint16_t want[6] = {65534, 32767, 65534, 0, 0, 16383};
    // Twelve cells cover the six-value pattern twice.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(r[i], want[i % 6]) << i;
    EXPECT_EQ(g[5], 0);
}

TEST_F(F3DForeignTest, SparseHalfAndMacLayers)
{
    ASSERT_EQ(LoadWith({Map(L"sparse", 1, 0, CODE_TEMPERATURE), Map(L"mac", 3, 3, CODE_TEXTURE)}), 1);
    // The sparse layer is 12x9x10 cells in blocks of 4, so 3x3x3 = 27 blocks, with edge blocks
    // partly outside the window. Every third block holds half values; the others read back as
    // their single empty value.
    ExpectField(FIELD_OUT_TEMPERATURE, Expected(dir / "expected.h5", "sparse"), "sparse");
    // Per the script, frame component 0 comes from the w faces, 1 from v and 2 from u, matching
    // the reversed axes. Each cell takes the face at its own lower index.
    const std::vector<float> mac = Expected(dir / "expected.h5", "mac");
    const size_t n = mac.size() / 3;
    for (int c = 0; c < 3; ++c)
        ExpectField(FieldId(FIELD_OUT_TEXTURE_X + c), std::vector<float>(mac.begin() + c * n, mac.begin() + (c + 1) * n),
                    "mac");
    // One component of a MAC layer cannot be mapped on its own.
    EXPECT_EQ(LoadWith({Map(L"mac", 1, 0, CODE_SMOKE)}), 1);  // no listed layer of one component: nothing read
}

TEST_F(F3DForeignTest, ThinWindowsArePaddedAndOtherWindowsSkipped)
{
    ASSERT_EQ(LoadWith({Map(L"thin", 1, 0, CODE_SMOKE)}), 1);
    // The object's fastest-varying cells run along frame z (Field3D x), where the thin window has
    // 4 cells. After padding to 8, cells 0 to 3 hold the layer's ones and cell 4 is padding.
    EXPECT_EQ(object->Nz(), 8);  // 4 cells padded to 8
    const float* s = Field(FIELD_OUT_SMOKE);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s[0], 1.0f);
    EXPECT_EQ(s[3], 1.0f);
    EXPECT_EQ(s[4], 0.0f);

    // "other" starts at (0,0,0) while density starts at (2,3,4). The mismatched layer is skipped
    // without failing the load, and its partition/layer path is logged.
    ASSERT_EQ(LoadWith({Map(L"density", 1, 0, CODE_SMOKE), Map(L"other", 1, 0, CODE_TEMPERATURE)}), 1);
    EXPECT_NE(Field(FIELD_OUT_SMOKE), nullptr);
    EXPECT_EQ(Field(FIELD_OUT_TEMPERATURE), nullptr);
    bool logged = false;
    for (const auto& line : host.Logs()) logged = logged || line.text.find(L"main/other") != std::wstring::npos;
    EXPECT_TRUE(logged);
}

TEST_F(F3DForeignTest, StoredTypesConvertOrAreRefused)
{
    ASSERT_EQ(LoadWith({Map(L"big", 1, 0, CODE_TEMPERATURE), Map(L"halves", 1, 0, CODE_HFENERGY)}), 1);
    const float* t = Field(FIELD_OUT_TEMPERATURE);
    ASSERT_NE(t, nullptr);
    // Doubles beyond float range saturate: 1e300 gives FLT_MAX and -1e300 gives -FLT_MAX. Infinity
    // stays infinite and 1.5 is exact.
    EXPECT_EQ(t[0], FLT_MAX);
    EXPECT_EQ(t[1], -FLT_MAX);
    EXPECT_EQ(t[2], INFINITY);
    EXPECT_EQ(t[3], 1.5f);
    const float* h = Field(FIELD_HFENERGY);
    ASSERT_NE(h, nullptr);
    // Half bit patterns convert exactly: 0x3C00 gives 1.0, 0xC000 gives -2.0, the smallest
    // subnormal 0x0001 gives 2^-24, and 0x7C00 gives infinity.
    EXPECT_EQ(h[0], 1.0f);
    EXPECT_EQ(h[1], -2.0f);
    EXPECT_EQ(h[2], std::ldexp(1.0f, -24));
    EXPECT_EQ(h[3], INFINITY);
    // An integer layer is refused with code 8 rather than converted.
    EXPECT_EQ(LoadWith({Map(L"ints", 1, 0, CODE_SMOKE)}), 8);
}

// IsValidF3DMapping judges an entry by class, component count, index and code. A one-component
// layer accepts only index 0, and a MAC layer needs all three components. Two components,
// CODE_NONE and F3D_CLASS_NONE are each refused.
TEST(F3DMappingRulesTest, EntriesAreCheckedByShape)
{
    struct Row {
        int32_t cls, components, index, code;
        bool valid;
    };
    const Row rows[] = {
        {F3D_DENSE, 1, 0, CODE_SMOKE, true},        {F3D_DENSE, 1, 1, CODE_SMOKE, false},
        {F3D_MAC, 1, 0, CODE_SMOKE, false},          {F3D_DENSE, 1, 0, CODE_VELOCITIES, false},
        {F3D_DENSE, 3, 3, CODE_VELOCITIES, true},    {F3D_DENSE, 3, 3, CODE_SMOKE, false},
        {F3D_SPARSE, 3, 2, CODE_VELOCITIES_Z, true}, {F3D_DENSE, 3, 1, CODE_COLOR, false},
        {F3D_DENSE, 1, 0, CODE_NONE, false},         {F3D_CLASS_NONE, 1, 0, CODE_SMOKE, false},
        {F3D_DENSE, 2, 0, CODE_SMOKE, false},        {F3D_MAC, 3, 3, CODE_TEXTURE_B, true},
        {F3D_DENSE, 1, 4, CODE_SMOKE, false},
    };
    for (const Row& r : rows) {
        F3DChannelDesc d{};
        d.layerClass = r.cls;
        d.components = r.components;
        d.componentIndex = r.index;
        d.code = r.code;
        EXPECT_EQ(IsValidF3DMapping(d), r.valid) << r.cls << " " << r.components << " " << r.index << " " << r.code;
    }
    // Builds descriptors with only the code set and validates them as one mapping. Fuel with
    // either of its encodings is refused, as is a repeated encoding. Both encodings together, or
    // fuel alone, pass alongside smoke.
    auto codes = [](std::initializer_list<int32_t> list) {
        std::vector<F3DChannelDesc> v;
        for (int32_t c : list) {
            F3DChannelDesc d{};
            d.code = c;
            v.push_back(d);
        }
        return ValidateF3DChannelCodes(v.data(), v.size());
    };
    EXPECT_FALSE(codes({CODE_FIRE_FUEL, CODE_FUEL_CLAMPED}));
    EXPECT_FALSE(codes({CODE_FIRE_FUEL, CODE_FUEL_NEGATED}));
    EXPECT_FALSE(codes({CODE_FUEL_CLAMPED, CODE_FUEL_CLAMPED}));
    EXPECT_TRUE(codes({CODE_FUEL_CLAMPED, CODE_FUEL_NEGATED, CODE_SMOKE}));
    EXPECT_TRUE(codes({CODE_FIRE_FUEL, CODE_SMOKE}));
}

TEST_F(F3DForeignTest, ConverterRefusesAForeignInput)
{
    // Without a host there is no channel mapping for a foreign file. The converter exits with 1,
    // prints its load error and writes no output file.
    const RunResult r = RunProgram(KVRCONVERT_PATH, {"-i", dir / "foreign.f3d", "-o", dir / "out.kvc"});
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find("error on cache load"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir / "out.kvc"));
}

}  // namespace KVR_UNITY_ID
