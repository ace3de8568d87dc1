// Reading a frame's channels: each wanted grid decoded into a dense array of the
// object's cell order, then stored into its channel slot (own files as they are,
// foreign files converted into the object's ranges).
//
// Only active values are visited, leaf by leaf on the library's worker threads and
// tile by tile clipped to the block; the arrays start with the background, so a sparse
// grid costs its active values plus one fill.
#include <tbb/blocked_range.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <openvdb/tree/LeafManager.h>

#include "formats/openvdb/VdbCacheFileImpl.h"
#include "formats/openvdb/VdbGridBuild.h"
#include "platform/MachineMemory.h"
#include "platform/WideString.h"

namespace {

using openvdb::Coord;
using openvdb::CoordBBox;

// Results of the per-grid readers.
constexpr int kStored = 0;
constexpr int kNotReadable = 1;
constexpr int kNoMemory = 3;

/// Calls f(value, element) for every active value (voxel or tile) of the tree that lies
/// inside the block, and off(element) for every inactive voxel of a leaf that lies
/// wholly inside it (such a leaf is copied whole, so its inactive voxels are written
/// with what the array already holds there). With `fill`, first calls fill(first,
/// count) for the runs of elements no such whole leaf covers, so that an array kept
/// from an earlier frame is written once everywhere. Leaves run in parallel; every
/// element is written by one call of f, off or fill (an active value of a cut leaf or
/// a tile after the fill of its run).
template <typename TreeT, typename F, typename Off, typename Fill>
void ForEachActiveInBlock(const TreeT& tree, const VdbBlock& b, const F& f, const Off& off, bool withFill,
                          const Fill& fill)
{
    using ValueT = typename TreeT::ValueType;
    const int64_t top = b.n0yStored + b.N[1] - 1;
    const int64_t box0[3] = {b.n0x, b.n0z, top - b.N[1] + 1};
    const int64_t box1[3] = {b.n0x + b.N[0] - 1, b.n0z + b.N[2] - 1, top};
    auto element = [&](int64_t X, int64_t Y, int64_t Z) {
        return static_cast<uint64_t>(((X - b.n0x) * b.N[1] + (top - Z)) * b.N[2] + (Y - b.n0z));
    };
    auto inside = [&](int64_t X, int64_t Y, int64_t Z) {
        return X >= box0[0] && X <= box1[0] && Y >= box0[1] && Y <= box1[1] && Z >= box0[2] && Z <= box1[2];
    };
    auto wholeInside = [&](int64_t ox, int64_t oy, int64_t oz) {
        return ox >= box0[0] && ox + 7 <= box1[0] && oy >= box0[1] && oy + 7 <= box1[1] && oz >= box0[2] &&
               oz + 7 <= box1[2];
    };

    openvdb::tree::LeafManager<const TreeT> leaves(tree, 0, /*serial=*/kVdbSerialLoops);
    if (withFill) {
        // Which leaf-sized bricks of index space (leaf origins are multiples of 8) a
        // whole leaf covers; every other element of the block takes the fill.
        int64_t first[3], bricks[3];
        for (int a = 0; a < 3; ++a) {
            first[a] = box0[a] >> 3;
            bricks[a] = (box1[a] >> 3) - first[a] + 1;
        }
        auto brick = [&](int64_t X, int64_t Y, int64_t Z) {
            return static_cast<size_t>((((X >> 3) - first[0]) * bricks[1] + ((Y >> 3) - first[1])) * bricks[2] +
                                       ((Z >> 3) - first[2]));
        };
        std::vector<uint8_t> covered(static_cast<size_t>(bricks[0] * bricks[1] * bricks[2]), 0);
        for (size_t n = 0; n < leaves.leafCount(); ++n) {
            const Coord o = leaves.leaf(n).origin();
            if (wholeInside(o.x(), o.y(), o.z())) covered[brick(o.x(), o.y(), o.z())] = 1;
        }
        // Rows run along index y (the array's innermost axis): uncovered stretches of a
        // row are filled in one call.
        VdbParallelFor(tbb::blocked_range<int64_t>(box0[0], box1[0] + 1), [&](const tbb::blocked_range<int64_t>& r) {
            for (int64_t X = r.begin(); X != r.end(); ++X)
                for (int64_t Z = box0[2]; Z <= box1[2]; ++Z) {
                    const uint64_t row = element(X, box0[1], Z);
                    int64_t runFrom = box0[1];
                    for (int64_t Y = box0[1]; Y <= box1[1];) {
                        const int64_t next = std::min((Y | 7) + 1, box1[1] + 1);
                        if (covered[brick(X, Y, Z)]) {
                            if (Y > runFrom)
                                fill(row + static_cast<uint64_t>(runFrom - box0[1]), static_cast<uint64_t>(Y - runFrom));
                            runFrom = next;
                        }
                        Y = next;
                    }
                    if (box1[1] + 1 > runFrom)
                        fill(row + static_cast<uint64_t>(runFrom - box0[1]),
                             static_cast<uint64_t>(box1[1] + 1 - runFrom));
                }
        });
    }
    VdbParallelFor(tbb::blocked_range<size_t>(0, leaves.leafCount()), [&](const tbb::blocked_range<size_t>& r) {
        for (size_t n = r.begin(); n != r.end(); ++n) {
            const auto& leaf = leaves.leaf(n);
            const Coord o = leaf.origin();
            const int64_t ox = o.x(), oy = o.y(), oz = o.z();
            if (ox + 7 < box0[0] || ox > box1[0] || oy + 7 < box0[1] || oy > box1[1] || oz + 7 < box0[2] ||
                oz > box1[2])
                continue;
            if (wholeInside(ox, oy, oz)) {
                // Whole leaf: index y runs along the array's rows, index z down its
                // columns (native y reversed), so each X slab is an 8x8 transpose.
                const ValueT* data = leaf.buffer().data();
                const auto& mask = leaf.getValueMask();
                for (int i = 0; i < 8; ++i) {
                    const uint64_t word = mask.template getWord<uint64_t>(static_cast<openvdb::Index>(i));
                    const ValueT* slab = data + 64 * i;
                    for (int k = 0; k < 8; ++k) {
                        const uint64_t row = element(ox + i, oy, oz + k);
                        if (word == ~uint64_t{0}) {
                            for (int j = 0; j < 8; ++j) f(slab[8 * j + k], row + j);
                            continue;
                        }
                        for (int j = 0; j < 8; ++j) {
                            if ((word >> (8 * j + k)) & 1)
                                f(slab[8 * j + k], row + j);
                            else
                                off(row + j);
                        }
                    }
                }
                continue;
            }
            for (auto it = leaf.getValueMask().beginOn(); it; ++it) {
                const openvdb::Index p = it.pos();
                const int64_t X = ox + (p >> 6), Y = oy + ((p >> 3) & 7), Z = oz + (p & 7);
                if (inside(X, Y, Z)) f(leaf.getValue(p), element(X, Y, Z));
            }
        }
    });

    // Active tiles, clipped to the block in 64 bits before any cell is visited.
    auto tile = tree.cbeginValueOn();
    tile.setMaxDepth(TreeT::ValueOnCIter::LEAF_DEPTH - 1);
    for (; tile; ++tile) {
        CoordBBox bb;
        if (!tile.getBoundingBox(bb)) continue;
        int64_t lo[3], hi[3];
        bool empty = false;
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::max<int64_t>(bb.min()[a], box0[a]);
            hi[a] = std::min<int64_t>(bb.max()[a], box1[a]);
            empty = empty || hi[a] < lo[a];
        }
        if (empty) continue;
        const ValueT value = *tile;
        VdbParallelFor(tbb::blocked_range<int64_t>(lo[0], hi[0] + 1), [&](const tbb::blocked_range<int64_t>& r) {
            for (int64_t X = r.begin(); X != r.end(); ++X)
                for (int64_t Z = lo[2]; Z <= hi[2]; ++Z)
                    for (int64_t Y = lo[1]; Y <= hi[1]; ++Y) f(value, element(X, Y, Z));
        });
    }
}

float ToFloat(float v) { return v; }
/// Doubles beyond the float range saturate; NaN stays NaN.
float ToFloat(double v)
{
    if (v > static_cast<double>(FLT_MAX)) return FLT_MAX;
    if (v < -static_cast<double>(FLT_MAX)) return -FLT_MAX;
    return static_cast<float>(v);
}
uint16_t ToU16(int64_t v) { return static_cast<uint16_t>(std::clamp<int64_t>(v, 0, 65535)); }

/// A vector value in native axes: (V.x, -V.z, V.y) with the exchange, else as it is.
template <typename VecT>
void Native(const VecT& v, bool exchange, typename VecT::ValueType out[3])
{
    out[0] = v[0];
    out[1] = exchange ? -v[2] : v[1];
    out[2] = exchange ? v[1] : v[2];
}
/// Negation in 64 bits, so the smallest int32 does not overflow.
void NativeInt(const openvdb::Vec3i& v, bool exchange, int64_t out[3])
{
    out[0] = v[0];
    out[1] = exchange ? -int64_t{v[2]} : int64_t{v[1]};
    out[2] = exchange ? int64_t{v[1]} : int64_t{v[2]};
}

/// What a decoded float becomes in its slot. Own channels are stored as they are;
/// converted channels take their slot's clamp (or 16-bit colour) while the grid is
/// decoded, instead of in a pass over the whole array afterwards.
struct AsIs {
    using Elem = float;
    float operator()(float v) const { return v; }
};
struct Clamp {
    using Elem = float;
    float lo, hi;
    float operator()(float v) const { return v != v ? 0.0f : std::min(std::max(v, lo), hi); }
};
struct NonNegative {
    using Elem = float;
    float operator()(float v) const { return v != v ? 0.0f : std::max(v, 0.0f); }
};
struct UnitToU16 {
    using Elem = uint16_t;
    uint16_t operator()(float v) const { return UnitFloatToU16(v); }
};

/// Calls fn with the conversion of `code` (when it is converted at all) and returns
/// its result; the conversions match VDBStoreChannel's.
template <typename Fn>
int WithConversion(int32_t code, bool asIs, const Fn& fn)
{
    if (!asIs) {
        switch (code) {
        case CODE_FIRE_FUEL: return fn(Clamp{-1.0f, 1.0f}, true);
        case CODE_OXYGEN: return fn(Clamp{0.0f, 1.0f}, true);
        case CODE_SMOKE: return fn(NonNegative{}, true);
        case CODE_COLOR_R:
        case CODE_COLOR_G:
        case CODE_COLOR_B: return fn(UnitToU16{}, true);
        default: break;
        }
    }
    return fn(AsIs{}, false);
}

/// An array of the conversion's element type, kept or new, and its fill: the converted
/// background where the background is at least the activity threshold, else zero
/// (which every conversion keeps), the value inactive cells hold. `needFill` tells
/// whether the decode must write the fill (kept storage, or a fill that is not zero).
template <typename Conv>
bool ConvertedArray(VDBFrameHeader& h, DenseArray& a, uint64_t cells, float background, const Conv& conv,
                    typename Conv::Elem& fill, bool& needFill)
{
    using Elem = typename Conv::Elem;
    fill = Elem(0);
    bool fresh = true;
    if (!TakeDenseArray(h, a, cells, sizeof(Elem), false, &fresh)) return false;
    if (std::fabs(background) >= kVdbActiveThreshold) fill = conv(background);
    const Elem zero(0);
    needFill = !fresh || std::memcmp(&fill, &zero, sizeof(Elem)) != 0;
    return true;
}

/// Writes `value` over count elements from `first`.
template <typename Elem>
void FillRun(Elem* d, Elem value, uint64_t first, uint64_t count)
{
    std::fill_n(d + first, count, value);
}

/// Decoded arrays of one grid: one or three, float or 16-bit.
struct Decoded {
    DenseArray a[3];
    bool isU16 = false;
    bool converted = false;  ///< already in the slot's form (no VDBStoreChannel pass)
    int count = 0;
};

/// Scalar grids into one array, converted for `code`. kNotReadable for other types.
int DecodeScalar(VDBFrameHeader& h, const openvdb::GridBase& g, const VdbBlock& b, int32_t code, bool asIs,
                 Decoded& out)
{
    using namespace openvdb;
    const uint64_t cells = b.Cells();
    out.count = 1;
    auto floats = [&](const auto& grid) {
        return WithConversion(code, asIs, [&](const auto& conv, bool converted) {
            using Elem = typename std::decay_t<decltype(conv)>::Elem;
            Elem fill;
            bool needFill = false;
            if (!ConvertedArray(h, out.a[0], cells, ToFloat(grid.background()), conv, fill, needFill))
                return kNoMemory;
            out.isU16 = sizeof(Elem) == sizeof(uint16_t);
            out.converted = converted;
            Elem* d = static_cast<Elem*>(out.a[0].Data());
            ForEachActiveInBlock(
                grid.tree(), b, [d, &conv](auto v, uint64_t i) { d[i] = conv(ToFloat(v)); },
                [d, fill](uint64_t i) { d[i] = fill; }, needFill,
                [d, fill](uint64_t first, uint64_t count) { FillRun(d, fill, first, count); });
            return kStored;
        });
    };
    if (const auto* f = dynamic_cast<const FloatGrid*>(&g)) return floats(*f);
    if (const auto* f = dynamic_cast<const DoubleGrid*>(&g)) return floats(*f);
    const auto* i32 = dynamic_cast<const Int32Grid*>(&g);
    const auto* i64 = dynamic_cast<const Int64Grid*>(&g);
    if (!i32 && !i64) return kNotReadable;
    out.isU16 = true;
    bool fresh = true;
    if (!TakeDenseArray(h, out.a[0], cells, sizeof(uint16_t), false, &fresh)) return kNoMemory;
    uint16_t* d = out.a[0].U16();
    auto zero = [d](uint64_t i) { d[i] = 0; };
    auto zeros = [d](uint64_t first, uint64_t count) { FillRun(d, uint16_t{0}, first, count); };
    if (i32)
        ForEachActiveInBlock(i32->tree(), b, [d](int32_t v, uint64_t i) { d[i] = ToU16(v); }, zero, !fresh, zeros);
    else
        ForEachActiveInBlock(i64->tree(), b, [d](int64_t v, uint64_t i) { d[i] = ToU16(v); }, zero, !fresh, zeros);
    return kStored;
}

/// Vector grids into three arrays (component < 0) or one (component 0..2, after the
/// exchange), each converted for its code (`codeOf(c)`, c the native component).
template <typename CodeOf>
int DecodeVector(VDBFrameHeader& h, const openvdb::GridBase& g, const VdbBlock& b, bool exchange, int component,
                 const CodeOf& codeOf, bool asIs, Decoded& out)
{
    using namespace openvdb;
    const uint64_t cells = b.Cells();
    const int first = component < 0 ? 0 : component;
    const int last = component < 0 ? 2 : component;
    out.count = last - first + 1;

    auto floats = [&](const auto& grid) {
        using VecT = typename std::decay_t<decltype(grid)>::ValueType;
        // The three components of a whole vector share one conversion: colour (to
        // 16 bits) or none; a single component takes its own code's.
        return WithConversion(codeOf(first), asIs, [&](const auto& conv, bool converted) {
            using Elem = typename std::decay_t<decltype(conv)>::Elem;
            typename VecT::ValueType bg[3];
            Native(grid.background(), exchange, bg);
            Elem* d[3] = {};
            Elem fill[3] = {};
            bool needFill = false;
            for (int c = first; c <= last; ++c) {
                bool need = false;
                if (!ConvertedArray(h, out.a[c - first], cells, ToFloat(bg[c]), conv, fill[c - first], need))
                    return kNoMemory;
                needFill = needFill || need;
                d[c - first] = static_cast<Elem*>(out.a[c - first].Data());
            }
            out.isU16 = sizeof(Elem) == sizeof(uint16_t);
            out.converted = converted;
            ForEachActiveInBlock(
                grid.tree(), b,
                [&](const VecT& v, uint64_t i) {
                    typename VecT::ValueType n[3];
                    Native(v, exchange, n);
                    for (int c = first; c <= last; ++c) d[c - first][i] = conv(ToFloat(n[c]));
                },
                [&](uint64_t i) {
                    for (int c = first; c <= last; ++c) d[c - first][i] = fill[c - first];
                },
                needFill,
                [&](uint64_t from, uint64_t count) {
                    for (int c = first; c <= last; ++c) FillRun(d[c - first], fill[c - first], from, count);
                });
            return kStored;
        });
    };
    if (const auto* f = dynamic_cast<const Vec3SGrid*>(&g)) return floats(*f);
    if (const auto* f = dynamic_cast<const Vec3DGrid*>(&g)) return floats(*f);
    if (const auto* f = dynamic_cast<const Vec3IGrid*>(&g)) {
        out.isU16 = true;
        uint16_t* d[3] = {};
        bool needFill = false;
        for (int c = first; c <= last; ++c) {
            bool fresh = true;
            if (!TakeDenseArray(h, out.a[c - first], cells, sizeof(uint16_t), false, &fresh)) return kNoMemory;
            needFill = needFill || !fresh;
            d[c - first] = out.a[c - first].U16();
        }
        ForEachActiveInBlock(
            f->tree(), b,
            [&](const Vec3i& v, uint64_t i) {
                int64_t n[3];
                NativeInt(v, exchange, n);
                for (int c = first; c <= last; ++c) d[c - first][i] = ToU16(n[c]);
            },
            [&](uint64_t i) {
                for (int c = first; c <= last; ++c) d[c - first][i] = 0;
            },
            needFill,
            [&](uint64_t from, uint64_t count) {
                for (int c = first; c <= last; ++c) FillRun(d[c - first], uint16_t{0}, from, count);
            });
        return kStored;
    }
    return kNotReadable;
}

/// Puts one decoded array into the slot of `code`.
int StoreDecoded(VDBFrameHeader& h, DenseArray&& a, const Decoded& dec, int32_t code, bool ownFile, bool ownAsIs)
{
    const int slot = ChannelCodeToArraySlot(code);
    if (slot < 0) return kNotReadable;
    if ((ownFile && ownAsIs) || dec.converted) {
        KeepDenseArray(h, static_cast<DenseArray&&>(h.channel[slot]));
        if (dec.isU16 != IsU16Slot(slot)) return kNotReadable;  // the decoded array goes with `a`
        h.channel[slot] = static_cast<DenseArray&&>(a);
        return kStored;
    }
    const int r = dec.isU16 ? VDBStoreChannelShort(h, static_cast<DenseArray&&>(a), code)
                            : VDBStoreChannel(h, static_cast<DenseArray&&>(a), code);
    return r == 3 ? kNoMemory : r == 0 ? kStored : kNotReadable;
}

bool IsColorComponent(int32_t code) { return code >= CODE_COLOR_R && code <= CODE_COLOR_B; }
bool IsVelocity(int32_t code) { return code >= CODE_VELOCITIES && code <= CODE_VELOCITIES_Z; }

/// One grid into its channel through `dec`: 0 stored, 1 not readable into this
/// channel, 3 out of memory.
int DecodeGridChannel(VDBFrameHeader& h, const VDBChannelDesc& d, const openvdb::GridBase& g, bool ownFile,
                      Decoded& dec)
{
    const std::string type = g.type();
    if (VDBGridComponentSize(type) == 0) return kNotReadable;
    const VdbBlock b = VdbBlock::Of(h);
    if (VDBGridComponentCount(type) == 1) {
        if (ChannelCodeToArraySlot(d.code) < 0) return kNotReadable;
        const bool asIs = ownFile && !IsColorComponent(d.code);
        const int r = DecodeScalar(h, g, b, d.code, asIs, dec);
        if (r != kStored) return r;
        return StoreDecoded(h, static_cast<DenseArray&&>(dec.a[0]), dec, d.code, ownFile, !IsColorComponent(d.code));
    }
    if (d.component == 3) {
        if (!IsVectorChannelCode(d.code)) return kNotReadable;
        const bool asIs = ownFile && d.code != CODE_COLOR;
        const int r = DecodeVector(
            h, g, b, d.code == CODE_VELOCITIES, -1, [&](int c) { return VectorComponentCode(d.code, c); }, asIs, dec);
        if (r != kStored) return r;
        int result = kStored;
        for (int c = 0; c < 3; ++c) {
            const int s = StoreDecoded(h, static_cast<DenseArray&&>(dec.a[c]), dec, VectorComponentCode(d.code, c),
                                       ownFile, d.code != CODE_COLOR);
            if (s == kNoMemory) return s;
            if (s != kStored) result = s;
        }
        return result;
    }
    if (ChannelCodeToArraySlot(d.code) < 0 || d.component < 0 || d.component > 2) return kNotReadable;
    const bool asIs = ownFile && !IsColorComponent(d.code);
    const int r = DecodeVector(h, g, b, IsVelocity(d.code), d.component, [&](int) { return d.code; }, asIs, dec);
    if (r != kStored) return r;
    return StoreDecoded(h, static_cast<DenseArray&&>(dec.a[0]), dec, d.code, ownFile, !IsColorComponent(d.code));
}

/// DecodeGridChannel; a decoded array no slot took stays for the frame's next array.
int ReadGridChannel(VDBFrameHeader& h, const VDBChannelDesc& d, const openvdb::GridBase& g, bool ownFile)
{
    Decoded dec;
    const int r = DecodeGridChannel(h, d, g, ownFile, dec);
    for (DenseArray& a : dec.a) KeepDenseArray(h, static_cast<DenseArray&&>(a));
    return r;
}

}  // namespace

void DecodeFloatGridInto(const openvdb::FloatGrid& grid, const VdbBlock& block, float* out)
{
    ForEachActiveInBlock(
        grid.tree(), block, [out](float v, uint64_t i) { out[i] = v; }, [](uint64_t) {}, false,
        [](uint64_t, uint64_t) {});
}

namespace {

/// Whether the descriptor's grid is read into the frame: mapped, wanted, of a type this
/// build decodes, and walked by the structural check (an unwalked tree is never decoded).
bool ReadsGrid(const VDBCacheFile::Impl& f, const VDBChannelDesc& d, ChannelMask wanted)
{
    if (d.code == CODE_NONE || !f.HasGrid(d.name) || !::IsValidChannel(d)) return false;
    if ((ChannelCodeToMask(d.code) & wanted) == 0) return false;
    return VDBGridComponentSize(f.TypeOf(d.name)) != 0 && f.Walk(d.name) != nullptr;
}

/// Bytes the frame's decoded channels take together at their peak: every slot a read
/// grid fills (a vector slot fills its three), the flags, and the float arrays a grid
/// is decoded into before it is stored (three for a whole vector).
uint64_t FrameBytes(const VDBCacheFile::Impl& f, const VDBFrameHeader& h, ChannelMask wanted)
{
    bool filled[kVdbSlotCount] = {};
    filled[SLOT_FLAGS] = true;
    bool wholeVector = false;
    for (const VDBChannelDesc& d : f.table) {
        if (!ReadsGrid(f, d, wanted)) continue;
        if (d.component == 3 && IsVectorChannelCode(d.code)) {
            wholeVector = true;
            for (int c = 0; c < 3; ++c) {
                const int slot = ChannelCodeToArraySlot(VectorComponentCode(d.code, c));
                if (slot >= 0) filled[slot] = true;
            }
        } else if (const int slot = ChannelCodeToArraySlot(d.code); slot >= 0) {
            filled[slot] = true;
        }
    }
    for (int first : {SLOT_COLOR_R, SLOT_VELOCITY_X, SLOT_TEXTURE_X, SLOT_TEXTURE_BX})
        if (filled[first] || filled[first + 1] || filled[first + 2])
            filled[first] = filled[first + 1] = filled[first + 2] = true;
    const uint64_t cells = h.CellCount();
    uint64_t bytes = cells * sizeof(float) * (wholeVector ? 3 : 1);
    for (int slot = 0; slot < kVdbSlotCount; ++slot)
        if (filled[slot]) bytes += cells * (IsU16Slot(slot) ? sizeof(uint16_t) : sizeof(float));
    return bytes;
}

}  // namespace

int VDBCacheFile::ReadChannels(VDBFrameHeader& h, ChannelMask wanted, bool ownFile)
{
    Impl& f = *impl_;
    if (!f.Usable() || !::ValidateChannelTable(f.table)) return 1;
    const VdbSerialScope serial;
    try {
        // One bound for the whole frame, before anything is allocated for it.
        if (FrameBytes(f, h, wanted) > FrameMemoryBudgetBytes()) {
            f.Log(L"File error: OpenVDB frame refused (its channels need more memory than a frame may take): " +
                  WidenBytes(f.path));
            return 3;
        }
        for (const VDBChannelDesc& d : f.table) {
            // A grid of a type this build does not know is skipped; the others stay.
            if (!ReadsGrid(f, d, wanted)) continue;
            const openvdb::GridBase::Ptr grid = f.file->readGrid(d.name);
            if (!grid) continue;
            // A channel that cannot be mapped is skipped; one that cannot be decoded
            // fails the frame rather than vanishing from it.
            if (ReadGridChannel(h, d, *grid, ownFile) == kNoMemory) return 3;
        }

        const uint64_t cells = h.CellCount();
        auto complete = [&](int firstSlot, size_t elementSize) {
            DenseArray* s = &h.channel[firstSlot];
            if (!s[0] && !s[1] && !s[2]) return true;
            for (int c = 0; c < 3; ++c)
                if (!s[c] && !TakeDenseArray(h, s[c], cells, elementSize, true)) return false;
            return true;
        };
        if (!complete(SLOT_COLOR_R, sizeof(uint16_t)) || !complete(SLOT_VELOCITY_X, sizeof(float)) ||
            !complete(SLOT_TEXTURE_X, sizeof(float)) || !complete(SLOT_TEXTURE_BX, sizeof(float)))
            return 3;
        if (!h.channel[SLOT_FLAGS] && !TakeDenseArray(h, h.channel[SLOT_FLAGS], cells, sizeof(uint16_t), true))
            return 3;
        return 0;
    } catch (...) {
        return 4;
    }
}
