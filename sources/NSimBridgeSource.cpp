// The source operations of the nested-simulation bridge: sizing its grid, filling it
// from simulations A and B on plain threads, and answering the box walk.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "core/GridMapping.h"
#include "core/KernelGrid.h"
#include "core/NSimBridge.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VoxelFlags.h"
#include "core/VoxelSample.h"
#include "platform/FieldMemory.h"
#include "sources/SceneNodes.h"

namespace {

/// Most cells a bridge grid may hold (2^34: 64 GiB per float channel). Larger grids are
/// refused before any allocation is asked for.
constexpr uint64_t kMaxBridgeCells = uint64_t{1} << 34;

template <class T>
T* AllocateChannel(uint64_t cells)
{
    return static_cast<T*>(HeapAllocZeroed(static_cast<size_t>(cells) * sizeof(T)));
}

template <class T>
void ReleaseChannel(T*& p)
{
    HeapFree(p);
    p = nullptr;
}

bool Finite(const SDPoint3& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

/// A colour code as the lookup reads it, code / 65535 (a division per code, done once;
/// static storage, so that no worker thread allocates for it).
const float* UnitOfCode()
{
    static const std::array<float, 65536> table = [] {
        std::array<float, 65536> t{};
        for (uint32_t c = 0; c < 65536; ++c) t[c] = static_cast<float>(c) / 65535.0f;
        return t;
    }();
    return table.data();
}

/// Cells of a row handled at once: the fill's per-thread buffers stay this small.
constexpr int32_t kChunk = 256;

/// What a fill reads of one simulation: the nearest-voxel lookup of the simulation
/// fields (LookupSampleAt with the fill's mask), with the geometry and the field
/// pointers taken once per fill instead of once per sample. A point outside reads 0,
/// as a sample record the lookup leaves alone does.
class SimulationReader {
public:
    explicit SimulationReader(const SmokeDynamicsMem& o)
    {
        usable = KernelGridOf(o, d_);
        const auto f = [&](FieldId id) { return static_cast<const float*>(o.fieldData[id]); };
        fuel = f(FIELD_FUEL);
        smoke = f(FIELD_SMOKE);
        temperature = f(FIELD_TEMPERATURE);
        for (int c = 0; c < 3; ++c) {
            velocity[c] = f(static_cast<FieldId>(FIELD_VELOCITY_X + c));
            color[c] = static_cast<const uint16_t*>(o.fieldData[FIELD_COLOR_R + c]);
        }
        hasVelocity = velocity[0] && velocity[1] && velocity[2];
        hasColor = color[0] && color[1] && color[2];
        // WorldToGrid's terms.
        shift_[0] = o.halfLmax.x;
        shift_[1] = o.halfLmax.y;
        for (int a = 0; a < 3; ++a) origin_[a] = o.gridAxis[a].origin;
        inv_ = o.invVoxelSize;
        dim_[0] = d_.nx;
        dim_[1] = d_.ny;
        dim_[2] = d_.nz;
        stride_[0] = d_.strideX;
        stride_[1] = d_.nz;
        stride_[2] = 1;
    }

    /// The cell of a world point; false outside the grid (or when nothing can be read).
    bool Cell(const SDPoint3& world, int64_t* cell) const
    {
        int32_t i, j, k;
        if (!usable || !PlaceAxis(0, world.x, &i) || !PlaceAxis(1, world.y, &j) || !PlaceAxis(2, world.z, &k))
            return false;
        *cell = d_.Index(i, j, k);
        return true;
    }

    /// WorldToGrid of axis a, then the lookup's placement: the truncated coordinate,
    /// kept off the outermost cells.
    bool PlaceAxis(int a, float world, int32_t* cell) const
    {
        const float g = a == 2 ? (world - origin_[2]) * inv_ : ((world + shift_[a]) - origin_[a]) * inv_;
        const int32_t n = dim_[a];
        if (!(g > -1.0f && g < static_cast<float>(n))) return false;
        int32_t i = static_cast<int32_t>(g);
        if (i == 0)
            i = 1;
        else if (i == n - 1)
            i = n - 2;
        *cell = i;
        return true;
    }

    int64_t Stride(int a) const { return stride_[a]; }

    bool usable = false;
    const float* fuel = nullptr;
    const float* smoke = nullptr;
    const float* temperature = nullptr;
    const float* velocity[3] = {};
    const uint16_t* color[3] = {};
    bool hasVelocity = false;
    bool hasColor = false;

private:
    GridDims d_{};
    float shift_[2] = {};
    float origin_[3] = {};
    float inv_ = 1.0f;
    int32_t dim_[3] = {};
    int64_t stride_[3] = {};
};

/// Where the bridge's cell centres fall in one simulation, worked out per coordinate:
/// the products of the centre coordinates with the transform are taken once per x, y and
/// z (the sums keep the order of a whole point transform), and when every output axis of
/// the transform depends on one input axis only, the cell of each axis is worked out once
/// per coordinate: the terms left out are then exact zeros, which change no cell.
class CellTables {
public:
    CellTables(const SimulationReader& r, const SDMatrix3& m, const std::vector<float> centre[3]) : r_(r), m_(m)
    {
        int32_t n[3];
        for (int a = 0; a < 3; ++a) n[a] = static_cast<int32_t>(centre[a].size());
        for (int a = 0; a < 3; ++a) {
            product_[a].resize(size_t(n[a]) * 3);
            for (int32_t q = 0; q < n[a]; ++q)
                for (int c = 0; c < 3; ++c) product_[a][size_t(q) * 3 + c] = centre[a][size_t(q)] * m_.m[a][c];
        }
        separable_ = true;
        for (int c = 0; c < 3; ++c) {
            int uses = 0;
            input_[c] = 0;
            for (int a = 0; a < 3; ++a)
                if (m_.m[a][c] != 0.0f) {  // NaN counts as a use
                    ++uses;
                    input_[c] = a;
                }
            if (uses > 1) separable_ = false;
        }
        // A left-out term is an exact zero only for finite coordinates.
        for (int a = 0; a < 3 && separable_; ++a)
            for (float v : centre[a])
                if (!std::isfinite(v)) separable_ = false;
        if (!separable_) return;
        for (int a = 0; a < 3; ++a) {
            part_[a].assign(size_t(n[a]), 0);
            ok_[a].assign(size_t(n[a]), r_.usable ? 1 : 0);
        }
        if (!r_.usable) return;
        for (int c = 0; c < 3; ++c) {
            const int a = input_[c];
            for (int32_t q = 0; q < n[a]; ++q) {
                int32_t cell;
                if (r_.PlaceAxis(c, product_[a][size_t(q) * 3 + c] + m_.m[3][c], &cell))
                    part_[a][size_t(q)] += cell * r_.Stride(c);
                else
                    ok_[a][size_t(q)] = 0;
            }
        }
    }

    /// The cells of the bridge cells (x, y, z0 .. z0 + count - 1): cell[k], or inside[k] = 0
    /// where the centre lies outside the grid.
    void Row(int32_t x, int32_t y, int32_t z0, int32_t count, int64_t* cell, uint8_t* inside) const
    {
        if (separable_) {
            const int64_t base = part_[0][size_t(x)] + part_[1][size_t(y)];
            const uint8_t in = ok_[0][size_t(x)] & ok_[1][size_t(y)];
            const int64_t* pz = part_[2].data() + z0;
            const uint8_t* oz = ok_[2].data() + z0;
            for (int32_t k = 0; k < count; ++k) {
                cell[k] = base + pz[k];
                inside[k] = in & oz[k];
            }
            return;
        }
        if (!r_.usable) {
            for (int32_t k = 0; k < count; ++k) inside[k] = 0;
            return;
        }
        const float* px = &product_[0][size_t(x) * 3];
        const float* py = &product_[1][size_t(y) * 3];
        const float xy[3] = {px[0] + py[0], px[1] + py[1], px[2] + py[2]};
        for (int32_t k = 0; k < count; ++k) {
            const float* pz = &product_[2][size_t(z0 + k) * 3];
            const SDPoint3 world{(xy[0] + pz[0]) + m_.m[3][0], (xy[1] + pz[1]) + m_.m[3][1],
                                 (xy[2] + pz[2]) + m_.m[3][2]};
            inside[k] = r_.Cell(world, &cell[k]);
        }
    }

private:
    const SimulationReader& r_;
    SDMatrix3 m_;
    std::vector<float> product_[3];  ///< centre coordinate x row of the transform, per coordinate
    bool separable_ = false;
    int input_[3] = {};             ///< the input axis each output axis depends on
    std::vector<int64_t> part_[3];  ///< separable: the index terms of each coordinate
    std::vector<uint8_t> ok_[3];    ///< separable: whether those terms lie inside
};

/// What every slab of one fill shares, read-only: both readers and, when they are small
/// next to the grid and can be had, the per-coordinate tables. Without tables each cell
/// centre goes through the whole transform, as the lookup itself would take it.
struct FillPlan {
    SimulationReader a, b;
    int blend = 0;  ///< the blend axis
    bool tabled = false;
    std::vector<float> centre[3];
    std::unique_ptr<CellTables> cellsA, cellsB;
    std::vector<float> tOf, sOf;  ///< t and 1 - t per coordinate of the blend axis

    explicit FillPlan(const NSimBridge& br) : a(*br.simulationA), b(*br.simulationB)
    {
        blend = br.axis == 0 ? 0 : (br.axis == 1 ? 1 : 2);
        const int32_t n[3] = {br.nx, br.ny, br.nz};
        const uint64_t coordinates = uint64_t(n[0]) + uint64_t(n[1]) + uint64_t(n[2]);
        // Tables of a long thin grid could outgrow the grid itself: that one goes cell by cell.
        if (coordinates > br.cellCount / 16) return;
        try {
            for (int d = 0; d < 3; ++d) {
                centre[d].resize(size_t(n[d]));
                for (int32_t q = 0; q < n[d]; ++q)
                    centre[d][size_t(q)] = br.box.min[d] + (static_cast<float>(q) + 0.5f) * br.voxelSize;
            }
            cellsA = std::make_unique<CellTables>(a, br.worldToA, centre);
            cellsB = std::make_unique<CellTables>(b, br.worldToB, centre);
            tOf.resize(size_t(n[blend]));
            sOf.resize(size_t(n[blend]));
            for (int32_t q = 0; q < n[blend]; ++q) {
                tOf[size_t(q)] = Blend(br, q, n[blend]);
                sOf[size_t(q)] = 1.0f - tOf[size_t(q)];
            }
            tabled = true;
        } catch (const std::bad_alloc&) {
            tabled = false;
            cellsA.reset();
            cellsB.reset();
        }
    }

    /// t at coordinate q of the blend axis (n cells on it).
    static float Blend(const NSimBridge& br, int32_t q, int32_t n)
    {
        const float span = static_cast<float>(n - 1);
        // One cell along the axis: the blend is all A.
        float t = span > 0.0f ? static_cast<float>(q) / span : 0.0f;
        if (br.inverted) t = 1.0f - t;
        return t;
    }
};

/// Fills the x slabs start, start + step, ... of the bridge by the plan.
void FillWith(NSimBridge& br, const FillPlan& plan, int start, int step)
{
    const SimulationReader& A = plan.a;
    const SimulationReader& B = plan.b;
    const int32_t n[3] = {br.nx, br.ny, br.nz};
    const int32_t nz = br.nz;
    const float* unit = UnitOfCode();
    int64_t cellA[kChunk], cellB[kChunk];
    uint8_t inA[kChunk], inB[kChunk];
    float tC[kChunk], sC[kChunk];
    for (int x = start; x < br.nx; x += step) {
        for (int y = 0; y < br.ny; ++y) {
            const int64_t rowBase = x * br.xStride + int64_t{y} * nz;
            for (int32_t z0 = 0; z0 < nz; z0 += kChunk) {
                const int32_t count = std::min(kChunk, nz - z0);
                // The blend of cell k is tp[k & mask]: along z it changes per cell, along x
                // or y it is the row's.
                const float* tp = tC;
                const float* sp = sC;
                int32_t mask = -1;
                if (plan.tabled) {
                    plan.cellsA->Row(x, y, z0, count, cellA, inA);
                    plan.cellsB->Row(x, y, z0, count, cellB, inB);
                    const int32_t q = plan.blend == 0 ? x : (plan.blend == 1 ? y : z0);
                    tp = plan.tOf.data() + q;
                    sp = plan.sOf.data() + q;
                    mask = plan.blend == 2 ? -1 : 0;
                } else {
                    for (int32_t k = 0; k < count; ++k) {
                        const int z = z0 + k;
                        const SDPoint3 p{br.box.min.x + (static_cast<float>(x) + 0.5f) * br.voxelSize,
                                         br.box.min.y + (static_cast<float>(y) + 0.5f) * br.voxelSize,
                                         br.box.min.z + (static_cast<float>(z) + 0.5f) * br.voxelSize};
                        inA[k] = A.Cell(PointTransform(p, br.worldToA), &cellA[k]);
                        inB[k] = B.Cell(PointTransform(p, br.worldToB), &cellB[k]);
                        const int32_t q = plan.blend == 0 ? x : (plan.blend == 1 ? y : z);
                        tC[k] = FillPlan::Blend(br, q, n[plan.blend]);
                        sC[k] = 1.0f - tC[k];
                    }
                }
                const int64_t first = rowBase + z0;
                // One pass per channel: each cell gets what a whole-cell fill would give it.
                const auto scalar = [&](float* out, const float* fa, const float* fb) {
                    if (out == nullptr) return;
                    out += first;
                    for (int32_t k = 0; k < count; ++k) {
                        const float a = fa && inA[k] ? fa[cellA[k]] : 0.0f;
                        const float b = fb && inB[k] ? fb[cellB[k]] : 0.0f;
                        out[k] = sp[k & mask] * a + tp[k & mask] * b;
                    }
                };
                scalar(br.fuel, A.fuel, B.fuel);
                scalar(br.smoke, A.smoke, B.smoke);
                scalar(br.temperature, A.temperature, B.temperature);
                if (br.velocity[0]) {
                    for (int32_t k = 0; k < count; ++k) {
                        const int64_t i = first + k;
                        const int64_t ca = cellA[k], cb = cellB[k];
                        SDPoint3 a{}, b{};
                        if (A.hasVelocity && inA[k]) a = {A.velocity[0][ca], A.velocity[1][ca], A.velocity[2][ca]};
                        if (B.hasVelocity && inB[k]) b = {B.velocity[0][cb], B.velocity[1][cb], B.velocity[2][cb]};
                        const SDPoint3 va = VectorTransform(a, br.velocityRotationA);
                        const SDPoint3 vb = VectorTransform(b, br.velocityRotationB);
                        const float s = sp[k & mask], t = tp[k & mask];
                        br.velocity[0][i] = s * va.x + t * vb.x;
                        br.velocity[1][i] = s * va.y + t * vb.y;
                        br.velocity[2][i] = s * va.z + t * vb.z;
                    }
                }
                if (br.color[0]) {
                    for (int c = 0; c < 3; ++c) {
                        const uint16_t* fa = A.hasColor ? A.color[c] : nullptr;
                        const uint16_t* fb = B.hasColor ? B.color[c] : nullptr;
                        uint16_t* out = br.color[c] + first;
                        for (int32_t k = 0; k < count; ++k) {
                            const float a = fa && inA[k] ? unit[fa[cellA[k]]] : 0.0f;
                            const float b = fb && inB[k] ? unit[fb[cellB[k]]] : 0.0f;
                            const float v = (sp[k & mask] * a + tp[k & mask] * b) * 65535.0f;
                            out[k] = !(v > 0.0f) ? 0 : (v >= 65535.0f ? 65535 : static_cast<uint16_t>(v));
                        }
                    }
                }
            }
        }
    }
}

}  // namespace

int NSimBridge::IsSourceActive(int) { return 1; }
int NSimBridge::GetSourceType(int) { return 1; }
int NSimBridge::FuelType() { return 2; }
int NSimBridge::OxygenType() { return 0; }
int NSimBridge::TempType() { return 2; }
int NSimBridge::SmokeType() { return 2; }
int NSimBridge::ColorType() { return 2; }

void NSimBridge::SimulationStart(int, KVRStatusWindow*, float, float value, INode*)
{
    SimulationEnd(nullptr);  // a second start sizes a fresh grid
    nx = ny = nz = 0;
    xStride = 0;
    cellCount = 0;
    startValue = value;
    for (int a = 0; a < 3; ++a) axisLength[a] = box.max[a] - box.min[a] + 1e-6f;

    if (box.IsEmpty() || !Finite(box.min) || !Finite(box.max)) return;
    if (!(voxelSize > 0.0f) || !std::isfinite(voxelSize)) return;
    if (simulationA == nullptr || simulationB == nullptr) return;
    int32_t n[3];
    for (int a = 0; a < 3; ++a) {
        const double cells = (double{box.max[a]} - double{box.min[a]}) / double{voxelSize} + 0.5;
        if (!(cells >= 1.0) || cells >= 2147483648.0) return;
        n[a] = static_cast<int32_t>(cells);
    }
    const uint64_t count = uint64_t(n[0]) * uint64_t(n[1]);
    if (count > kMaxBridgeCells || count * uint64_t(n[2]) > kMaxBridgeCells) return;

    const uint64_t cells = count * uint64_t(n[2]);
    bool ok = true;
    auto take = [&](auto*& p) {
        using T = std::remove_reference_t<decltype(*p)>;
        p = AllocateChannel<T>(cells);
        ok = ok && p != nullptr;
    };
    if (channelFlags & 0x02) take(fuel);
    if (channelFlags & 0x08) take(smoke);
    if (channelFlags & 0x04) take(temperature);
    if (channelFlags & 0x80)
        for (uint16_t*& c : color) take(c);
    if (channelFlags & 0x20)
        for (float*& v : velocity) take(v);
    if (!ok) {
        SimulationEnd(nullptr);
        return;
    }
    nx = n[0];
    ny = n[1];
    nz = n[2];
    xStride = int64_t{nz} * ny;
    cellCount = cells;
}

void NSimBridge::SetKavoraToWorldTM(const SDMatrix3& tm) { simToWorld = tm; }

void NSimBridge::SimulationUpdate(int t, KVRStatusWindow*, const SDBox&, INode*, INode*)
{
    if ((nx <= 1 && ny <= 1 && nz <= 1) || t == lastFillTime) return;
    if (simulationA == nullptr || simulationB == nullptr || cellCount == 0) {
        lastFillTime = t;
        return;
    }
    const FillPlan plan(*this);  // shared by every slab thread, read-only
    const int threads = std::clamp(threadCount, 1, kMaxFillThreads);
    if (threads < 2) {
        FillWith(*this, plan, 0, 1);
    } else {
        // Thread i fills the slabs i, i + n, ...; a slab whose thread cannot start is
        // filled here, so the grid is whole either way.
        std::vector<std::thread> team;
        std::vector<int> inline_;
        team.reserve(threads - 1);
        for (int i = 1; i < threads; ++i) {
            try {
                team.emplace_back([this, &plan, i, threads] { FillWith(*this, plan, i, threads); });
            } catch (...) {
                inline_.push_back(i);
            }
        }
        FillWith(*this, plan, 0, threads);
        for (int i : inline_) FillWith(*this, plan, i, threads);
        for (std::thread& th : team) th.join();
    }
    lastFillTime = t;
}

void NSimBridge::FillSlabs(int start, int step)
{
    if (simulationA == nullptr || simulationB == nullptr || cellCount == 0) return;
    const FillPlan plan(*this);
    FillWith(*this, plan, start, step);
}

void NSimBridge::SimulationEnd(INode*)
{
    ReleaseChannel(fuel);
    ReleaseChannel(smoke);
    ReleaseChannel(temperature);
    for (float*& v : velocity) ReleaseChannel(v);
    for (uint16_t*& c : color) ReleaseChannel(c);
    lastFillTime = kNoFill;
}

void NSimBridge::GetWorldBoundingBox(int, SDBox& out) { out = box; }

void NSimBridge::GetBoundingBoxInKVRSpace(int, SDBox& out) { out = box.Transform(Inverse(simToWorld)); }

void NSimBridge::BeginApply(INode*, const SDBox&, float) {}
void NSimBridge::EndApply() {}

int NSimBridge::ApplySource(int, uint64_t, const VoxelDataIN* in, VoxelDataOUT* out)
{
    if ((nx <= 1 && ny <= 1 && nz <= 1) || cellCount == 0 || in == nullptr || out == nullptr) return 0;
    out->velocityValid = 0;
    out->textureValid = 0;
    out->channelsToLeave = 0;
    out->fuel = out->smoke = out->temperature = 0.0f;
    out->flags = 0;
    out->texture = out->texture2 = out->motion = out->velocity = SDPoint3{};

    SDMatrix3 tm;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 3; ++c) tm.m[r][c] = in->transform[r][c];
    const SDPoint3 q = PointTransform(in->position, tm);
    const int32_t n[3] = {nx, ny, nz};
    int cell[3];
    for (int a = 0; a < 3; ++a) {
        if (!(q[a] >= box.min[a] && q[a] <= box.max[a])) return 0;  // NaN is outside too
        const double c = (double{q[a]} - double{box.min[a]}) / double{voxelSize};
        if (!(c >= 0.0) || c >= static_cast<double>(n[a])) return 0;
        cell[a] = static_cast<int>(c);
    }
    const int64_t i = cell[0] * xStride + int64_t{cell[1]} * nz + cell[2];
    out->flags = VOXEL_NSIM;
    if (fuel) out->fuel = fuel[i];
    if (smoke) out->smoke = smoke[i];
    if (temperature) out->temperature = temperature[i];
    if (color[0])
        for (int c = 0; c < 3; ++c) out->color[c] = static_cast<float>(color[c][i]) * 1.525902e-5f;
    if (velocity[0]) {
        out->velocity = {velocity[0][i], velocity[1][i], velocity[2][i]};
        out->velocityValid = 1;
    }
    return 1;
}

int NSimBridge::GetSampleSetCount() { return 0; }
void NSimBridge::GetSampleSetSize(int, int*, int*, int*) {}
int NSimBridge::GetSamplePosition(int, uint64_t, int, int, int, SDPoint3*, SDPoint3*) { return 0; }

float NSimBridge::NSimBlendFactor(SDPoint3 p, int complement) const
{
    for (int a = 0; a < 3; ++a)
        if (p[a] > box.max[a] || p[a] < box.min[a]) return 1.0f;
    const int a = axis == 0 ? 0 : (axis == 1 ? 1 : 2);
    const float t = (p[a] - box.min[a]) / axisLength[a];
    const float w = 1.0f - (inverted ? 1.0f - t : t);
    return complement ? 1.0f - w : w;
}
