// The OpenVDB reader's leaf copies against a per-voxel reference: every cell of the block
// is its grid's active value (voxel or tile) or, where nothing is active, the fill, and
// a foreign channel is then converted into the object's range by VDBStoreChannel in a
// pass of its own. Grids hold inactive non-zero values, dense leaves, tiles and leaves
// cut by the block's edge, so every branch of the copy meets the reference.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <openvdb/openvdb.h>
#include <openvdb/io/File.h>

#include "formats/ChannelCode.h"
#include "formats/openvdb/VdbFrame.h"
#include "formats/openvdb/VdbGridBuild.h"
#include "tests/formats/VdbForeignSupport.h"
#include "tests/formats/VdbTestSupport.h"

namespace KVR_UNITY_ID {

using namespace vdbtest;
using namespace vdbforeign;
using openvdb::Coord;

/// A small deterministic generator, so a failure repeats.
struct Lcg {
    uint64_t s;
    uint32_t Next()
    {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint32_t>(s >> 33);
    }
    double Unit() { return Next() / 2147483648.0; }  // [0, 1)
};

/// A scalar in the ranges a foreign writer may use: below the activity threshold,
/// beyond every clamp, now and then NaN, huge only where the type holds it.
double Sample(Lcg& r, bool huge)
{
    const uint32_t pick = r.Next() % 16;
    if (pick == 0) return std::nan("");
    if (pick == 1) return 3e-5;
    if (pick == 2) return huge ? -1e300 : -70000.0;
    if (pick == 3) return huge ? 1e300 : 70000.0;
    return (r.Unit() - 0.35) * 6.0;
}

template <typename T>
T Make(Lcg& r)
{
    if constexpr (std::is_same_v<T, float>) return static_cast<float>(Sample(r, false));
    if constexpr (std::is_same_v<T, double>) return Sample(r, true);
    if constexpr (std::is_integral_v<T>) {
        const double v = Sample(r, false);
        return v != v ? T(7) : static_cast<T>(v * 2000.0);
    }
    if constexpr (openvdb::VecTraits<T>::IsVec) {
        using C = typename openvdb::VecTraits<T>::ElementType;
        return T(Make<C>(r), Make<C>(r), Make<C>(r));
    }
}

/// Fills the index box [lo, hi] leaf by leaf: most leaves part active with inactive
/// non-zero values beside, one leaf wholly active, one leaf-sized active tile.
template <typename GridT>
void Populate(GridT& g, const int (&lo)[3], const int (&hi)[3], uint64_t seed)
{
    using ValueT = typename GridT::ValueType;
    Lcg r{seed};
    auto& tree = g.tree();
    int leaf = 0;
    for (int x = lo[0]; x <= hi[0]; x += 8)
        for (int y = lo[1]; y <= hi[1]; y += 8)
            for (int z = lo[2]; z <= hi[2]; z += 8, ++leaf) {
                const int kind = leaf % 5;
                if (kind == 3 && (x & 7) == 0 && (y & 7) == 0 && (z & 7) == 0 && x + 7 <= hi[0] && y + 7 <= hi[1] &&
                    z + 7 <= hi[2]) {
                    tree.addTile(1, Coord(x, y, z), Make<ValueT>(r), true);
                    continue;
                }
                for (int i = x; i < x + 8 && i <= hi[0]; ++i)
                    for (int j = y; j < y + 8 && j <= hi[1]; ++j)
                        for (int k = z; k < z + 8 && k <= hi[2]; ++k) {
                            const ValueT v = Make<ValueT>(r);
                            if (kind == 1 || r.Next() % 10 < 6)
                                tree.setValueOn(Coord(i, j, k), v);
                            else if (r.Next() % 2)
                                tree.setValueOff(Coord(i, j, k), v);
                        }
            }
}

/// The per-voxel reference: cell (x, y, z) of the block is index
/// (n0x + x, n0z + z, top - y); value(v) for an active value, else `fill`.
template <typename GridT, typename Elem, typename Value>
std::vector<Elem> Reference(const GridT& g, const VdbBlock& b, Elem fill, const Value& value)
{
    std::vector<Elem> out(b.Cells(), fill);
    auto acc = g.getConstAccessor();
    const int64_t top = b.n0yStored + b.N[1] - 1;
    uint64_t i = 0;
    for (int64_t x = 0; x < b.N[0]; ++x)
        for (int64_t y = 0; y < b.N[1]; ++y)
            for (int64_t z = 0; z < b.N[2]; ++z, ++i) {
                typename GridT::ValueType v;
                const Coord ijk(static_cast<int>(b.n0x + x), static_cast<int>(b.n0z + z), static_cast<int>(top - y));
                if (acc.probeValue(ijk, v)) out[i] = value(v);
            }
    return out;
}

template <typename T>
bool SameBytes(const std::vector<T>& a, const void* b)
{
    return b != nullptr && std::memcmp(a.data(), b, a.size() * sizeof(T)) == 0;
}

/// The first cell where two arrays differ, for the failure message.
template <typename T>
int64_t FirstDifference(const std::vector<T>& a, const void* b)
{
    for (size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], static_cast<const T*>(b) + i, sizeof(T)) != 0) return static_cast<int64_t>(i);
    return -1;
}

TEST(VdbReadPathIdentity, DecodedBlocksEqualThePerVoxelReference)
{
    openvdb::initialize();
    auto g = openvdb::FloatGrid::create(0.0f);
    Populate(*g, {-16, -16, -16}, {39, 39, 39}, 11);
    const float fill = 7.5f;  // what the caller put into the cells nothing active reaches
    struct BlockCase {
        const char* what;
        int64_t N[3];
        int64_t n0x, n0z, n0yStored;
    };
    const BlockCase cases[] = {
        {"aligned, the whole grid", {56, 56, 56}, -16, -16, -16},
        {"cut through leaves on every side", {17, 22, 29}, 3, -5, 1},
        {"one leaf", {8, 8, 8}, 8, 8, 8},
        {"one cell", {1, 1, 1}, 9, 11, 10},
        {"over the grid's edge", {30, 13, 9}, -20, 30, -3},
        {"beyond the grid", {5, 5, 5}, 100, 100, 100},
        {"thin slab across leaves", {40, 1, 3}, -12, 2, 5},
    };
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(c.what);
        VdbBlock b;
        for (int a = 0; a < 3; ++a) b.N[a] = c.N[a];
        b.n0x = c.n0x;
        b.n0z = c.n0z;
        b.n0yStored = c.n0yStored;
        const std::vector<float> expect = Reference(*g, b, fill, [](float v) { return v; });
        std::vector<float> got(b.Cells(), fill);
        DecodeFloatGridInto(*g, b, got.data());
        EXPECT_TRUE(SameBytes(expect, got.data())) << "first difference at " << FirstDifference(expect, got.data());
    }
}

float Saturate(double v)
{
    if (v > static_cast<double>(FLT_MAX)) return FLT_MAX;
    if (v < -static_cast<double>(FLT_MAX)) return -FLT_MAX;
    return static_cast<float>(v);
}
float Saturate(float v) { return v; }
uint16_t ClampU16(int64_t v) { return static_cast<uint16_t>(std::min<int64_t>(std::max<int64_t>(v, 0), 65535)); }

/// Component c of a vector in native axes (with the exchange for velocities).
template <typename VecT>
typename VecT::ValueType NativeComponent(const VecT& v, bool exchange, int c)
{
    if (!exchange || c == 0) return v[c];
    return c == 1 ? -v[2] : v[1];
}

constexpr FieldId kNoField = static_cast<FieldId>(kFieldCount);

FieldId FieldOf(int32_t code)
{
    switch (code) {
    case CODE_SMOKE: return FIELD_OUT_SMOKE;
    case CODE_FIRE_FUEL:
    case CODE_FUEL_CLAMPED: return FIELD_OUT_FIRE;
    case CODE_OXYGEN: return FIELD_OUT_OXYGEN;
    case CODE_TEMPERATURE: return FIELD_OUT_TEMPERATURE;
    case CODE_VELOCITIES_X: return FIELD_OUT_VELOCITY_X;
    case CODE_VELOCITIES_Y: return FIELD_OUT_VELOCITY_Y;
    case CODE_VELOCITIES_Z: return FIELD_OUT_VELOCITY_Z;
    case CODE_TEXTURE_X: return FIELD_OUT_TEXTURE_X;
    case CODE_TEXTURE_Y: return FIELD_OUT_TEXTURE_Y;
    case CODE_TEXTURE_Z: return FIELD_OUT_TEXTURE_Z;
    case CODE_TEXTURE_BX: return FIELD_OUT_TEXTURE_BX;
    case CODE_TEXTURE_BY: return FIELD_OUT_TEXTURE_BY;
    case CODE_TEXTURE_BZ: return FIELD_OUT_TEXTURE_BZ;
    case CODE_COLOR_R: return FIELD_COLOR_R;
    case CODE_COLOR_G: return FIELD_COLOR_G;
    case CODE_COLOR_B: return FIELD_COLOR_B;
    default: return kNoField;
    }
}

/// The reference's decoded float array converted as the reader converts a foreign
/// channel (VDBStoreChannel's own pass), as bytes of the slot's element type.
std::vector<uint8_t> Converted(const std::vector<float>& decoded, const VdbBlock& b, int32_t code)
{
    VDBFrameHeader h;
    for (int a = 0; a < 3; ++a) h.N[a] = static_cast<int32_t>(b.N[a]);
    DenseArray a;
    EXPECT_TRUE(a.Allocate(b.Cells(), sizeof(float)));
    std::memcpy(a.Data(), decoded.data(), decoded.size() * sizeof(float));
    EXPECT_EQ(VDBStoreChannel(h, static_cast<DenseArray&&>(a), code), 0);
    const int slot = ChannelCodeToArraySlot(code);
    const size_t bytes = b.Cells() * (IsU16Slot(slot) ? 2 : 4);
    const auto* p = static_cast<const uint8_t*>(h.channel[slot].Data());
    return std::vector<uint8_t>(p, p + bytes);
}

/// The bytes a field must hold: the per-voxel decode of component `component` (-1 for
/// a scalar grid) and the channel's conversion.
template <typename GridT>
std::vector<uint8_t> Expected(const GridT& g, const VdbBlock& b, int32_t code, int component, bool exchange)
{
    using ValueT = typename GridT::ValueType;
    if constexpr (openvdb::VecTraits<ValueT>::IsVec) {
        using C = typename openvdb::VecTraits<ValueT>::ElementType;
        if constexpr (std::is_integral_v<C>) {
            auto comp = [&](const ValueT& v) {
                const int64_t w = component == 1 && exchange ? -int64_t{v[2]}
                                  : component == 2 && exchange ? int64_t{v[1]}
                                                               : int64_t{v[component]};
                return ClampU16(w);
            };
            const auto ref = Reference(g, b, uint16_t{0}, comp);
            const auto* p = reinterpret_cast<const uint8_t*>(ref.data());
            return std::vector<uint8_t>(p, p + ref.size() * 2);
        } else {
            const float bg = Saturate(NativeComponent(g.background(), exchange, component));
            const float fill = std::fabs(bg) >= kVdbActiveThreshold ? bg : 0.0f;
            const auto ref = Reference(
                g, b, fill, [&](const ValueT& v) { return Saturate(NativeComponent(v, exchange, component)); });
            return Converted(ref, b, code);
        }
    } else if constexpr (std::is_integral_v<ValueT>) {
        const auto ref = Reference(g, b, uint16_t{0}, [](ValueT v) { return ClampU16(v); });
        const auto* p = reinterpret_cast<const uint8_t*>(ref.data());
        return std::vector<uint8_t>(p, p + ref.size() * 2);
    } else {
        const float bg = Saturate(g.background());
        const float fill = std::fabs(bg) >= kVdbActiveThreshold ? bg : 0.0f;
        return Converted(Reference(g, b, fill, [](ValueT v) { return Saturate(v); }), b, code);
    }
}

/// Foreign files: the block is the grids' bounding box, from index 0 here; its sides
/// (21, 27, 19) are not multiples of 8, so leaves at its far faces are cut by it.
constexpr int kExtent[3] = {21, 27, 19};

struct ForeignCase {
    const char* what;
    int type;  // 0 float, 1 float saved as half, 2 double, 3 int32, 4 vec3s, 5 vec3d, 6 vec3i
    double background;
    int32_t code;
    int component;  // -1 scalar, 3 whole vector, 0..2 one component
};

template <typename GridT>
typename GridT::Ptr ForeignGrid(double background, uint64_t seed)
{
    using ValueT = typename GridT::ValueType;
    ValueT bg;
    if constexpr (openvdb::VecTraits<ValueT>::IsVec) {
        using C = typename openvdb::VecTraits<ValueT>::ElementType;
        bg = ValueT(C(background), C(-background), C(background * 2));
    } else {
        bg = ValueT(background);
    }
    auto g = Grid<GridT>("ch", bg);
    Populate(*g, {0, 0, 0}, {kExtent[0] - 1, kExtent[1] - 1, kExtent[2] - 1}, seed);
    return g;
}

class VdbReadPathIdentityFile : public VdbForeignFile {
protected:
    /// Loads the file through the mapping and compares every field the case fills with
    /// the reference decode of the grid as the file holds it.
    template <typename GridT>
    void Check(const ForeignCase& c, typename GridT::Ptr g, bool half)
    {
        if (half) g->setSaveFloatAsHalf(true);
        auto extent = Grid<openvdb::FloatGrid>("extent");
        extent->tree().setValueOn(Coord(0, 0, 0), 1.0f);
        extent->tree().setValueOn(Coord(kExtent[0] - 1, kExtent[1] - 1, kExtent[2] - 1), 1.0f);
        WriteVdb(path_, {g, extent});
        // The values as the file holds them (half grids come back rounded).
        openvdb::io::File in(path_);
        in.open(false);
        auto stored = openvdb::gridPtrCast<GridT>(in.readGrid("ch"));
        in.close();
        ASSERT_TRUE(stored);

        const bool integer = c.type == 3 || c.type == 6;
        const int components = c.component < 0 ? 1 : 3;
        const int index = c.component < 0 ? 0 : c.component;
        MappedObject m({Map("ch", c.code, components, index, 1.0f, integer ? 1 : 0)});
        ASSERT_EQ(m.Load(path_), 1);
        ASSERT_EQ(m.o.Nx(), kExtent[0]);
        ASSERT_EQ(m.o.Ny(), kExtent[2]);
        ASSERT_EQ(m.o.Nz(), kExtent[1]);
        VdbBlock b;
        b.N[0] = kExtent[0];
        b.N[1] = kExtent[2];
        b.N[2] = kExtent[1];

        std::vector<std::pair<int32_t, int>> fields;  // code, component of the grid
        if (c.component == 3)
            for (int k = 0; k < 3; ++k) fields.emplace_back(VectorComponentCode(c.code, k), k);
        else
            fields.emplace_back(c.code, c.component);
        const bool exchange = c.code == CODE_VELOCITIES || (c.code >= CODE_VELOCITIES_X && c.code <= CODE_VELOCITIES_Z);
        for (const auto& [code, k] : fields) {
            SCOPED_TRACE(code);
            const FieldId id = FieldOf(code);
            ASSERT_NE(id, kNoField);
            ASSERT_NE(m.o.fieldData[id], nullptr);
            const std::vector<uint8_t> expect = Expected(*stored, b, code, k, exchange);
            ASSERT_EQ(expect.size(), b.Cells() * FieldElementSize(id));
            EXPECT_TRUE(SameBytes(expect, m.o.fieldData[id]))
                << "first differing byte " << FirstDifference(expect, m.o.fieldData[id]);
        }
    }
};

TEST_F(VdbReadPathIdentityFile, ForeignGridsEqualThePerVoxelReference)
{
    const ForeignCase cases[] = {
        {"float smoke over a background", 0, 0.5, CODE_SMOKE, -1},
        {"half fire", 1, 0.0, CODE_FIRE_FUEL, -1},
        {"double oxygen over a background", 2, 0.25, CODE_OXYGEN, -1},
        {"float temperature as it is", 0, -3.0, CODE_TEMPERATURE, -1},
        {"float colour", 0, 0.0, CODE_COLOR_G, -1},
        {"half colour over a background", 1, 0.75, CODE_COLOR_R, -1},
        {"clamped fuel", 0, 0.0, CODE_FUEL_CLAMPED, -1},
        {"int colour", 3, 5.0, CODE_COLOR_B, -1},
        {"whole velocity", 4, 0.125, CODE_VELOCITIES, 3},
        {"whole half velocity", 4, 0.0, CODE_VELOCITIES, 3},
        {"whole double colour", 5, 0.5, CODE_COLOR, 3},
        {"whole texture", 5, 0.0, CODE_TEXTURE, 3},
        {"whole int colour", 6, 0.0, CODE_COLOR, 3},
        {"smoke from a component", 4, 0.5, CODE_SMOKE, 2},
        {"velocity y from a component", 5, 0.25, CODE_VELOCITIES_Y, 1},
        {"oxygen from a component", 4, 0.0, CODE_OXYGEN, 0},
    };
    uint64_t seed = 100;
    for (const ForeignCase& c : cases) {
        SCOPED_TRACE(c.what);
        ++seed;
        const bool half = c.type == 1 || std::string(c.what).find("half") != std::string::npos;
        switch (c.type) {
        case 0:
        case 1: Check<openvdb::FloatGrid>(c, ForeignGrid<openvdb::FloatGrid>(c.background, seed), half); break;
        case 2: Check<openvdb::DoubleGrid>(c, ForeignGrid<openvdb::DoubleGrid>(c.background, seed), false); break;
        case 3: Check<openvdb::Int32Grid>(c, ForeignGrid<openvdb::Int32Grid>(c.background, seed), false); break;
        case 4: Check<openvdb::Vec3SGrid>(c, ForeignGrid<openvdb::Vec3SGrid>(c.background, seed), half); break;
        case 5: Check<openvdb::Vec3DGrid>(c, ForeignGrid<openvdb::Vec3DGrid>(c.background, seed), false); break;
        case 6: Check<openvdb::Vec3IGrid>(c, ForeignGrid<openvdb::Vec3IGrid>(c.background, seed), false); break;
        }
    }
}

TEST_F(VdbReadPathIdentityFile, OwnFramesEqualThePerVoxelReference)
{
    // Sides that cut leaves, an offset inside a larger container.
    Placement p;
    p.N[0] = 29;
    p.N[1] = 21;
    p.N[2] = 35;
    p.N0[0] = 3;
    p.N0[1] = 5;
    p.N0[2] = 6;
    p.Nmax[0] = 40;
    p.Nmax[1] = 33;
    p.Nmax[2] = 48;
    SmokeDynamicsMem saved;
    MakeFrame(saved, p);
    vfFrameIOInfo info;
    ASSERT_EQ(saved.SaveOutput(W(path_).c_str(), ~ChannelMask{0}, &info, 2), 1);

    SmokeDynamicsMem o;
    ASSERT_EQ(o.LoadOutput(W(path_).c_str(), &info, 0, 0xFFFFF, 0), 1);
    ASSERT_EQ(o.Nx(), p.N[0]);
    ASSERT_EQ(o.Ny(), p.N[1]);
    ASSERT_EQ(o.Nz(), p.N[2]);
    // Cell (x, y, z) is index (N0.x + x, N0.z + z, Nmax.y - 1 - (N0.y + y)).
    VdbBlock b;
    for (int a = 0; a < 3; ++a) b.N[a] = p.N[a];
    b.n0x = p.N0[0];
    b.n0z = p.N0[2];
    b.n0yStored = p.Nmax[1] - p.N0[1] - p.N[1];

    openvdb::io::File in(path_);
    in.open(false);
    const VDBChannelTable table = GetDefaultVDBChannelTable();
    int compared = 0;
    for (const VDBChannelDesc& d : table) {
        if (d.code == CODE_FLAGS || !in.hasGrid(d.name)) continue;
        SCOPED_TRACE(d.name);
        auto g = openvdb::gridPtrCast<openvdb::FloatGrid>(in.readGrid(d.name));
        ASSERT_TRUE(g);
        const FieldId id = d.code == CODE_HFENERGY ? FIELD_HFENERGY : FieldOf(d.code);
        ASSERT_NE(id, kNoField);
        const float bg = g->background();
        const float fill = std::fabs(bg) >= kVdbActiveThreshold ? bg : 0.0f;
        const std::vector<float> ref = Reference(*g, b, fill, [](float v) { return v; });
        // Own channels are stored as they are; colour is converted to 16 bits.
        const bool color = d.code >= CODE_COLOR_R && d.code <= CODE_COLOR_B;
        std::vector<uint8_t> expect;
        if (color) {
            expect = Converted(ref, b, d.code);
        } else {
            const auto* q = reinterpret_cast<const uint8_t*>(ref.data());
            expect.assign(q, q + ref.size() * sizeof(float));
        }
        ASSERT_NE(o.fieldData[id], nullptr);
        EXPECT_TRUE(SameBytes(expect, o.fieldData[id])) << "first differing byte " << FirstDifference(expect, o.fieldData[id]);
        ++compared;
    }
    in.close();
    EXPECT_GE(compared, 15);  // every float and colour channel of the frame
}

}  // namespace KVR_UNITY_ID
