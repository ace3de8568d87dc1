// The source operations of the nested-simulation bridge: sizing its grid, filling it
// from simulations A and B on plain threads, and answering the box walk.
#include <algorithm>
#include <cmath>
#include <limits>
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

/// A colour code as the lookup reads it, code / 65535 (a division per code, done once).
const float* UnitOfCode()
{
    static const std::vector<float> table = [] {
        std::vector<float> t(65536);
        for (uint32_t c = 0; c < 65536; ++c) t[c] = static_cast<float>(c) / 65535.0f;
        return t;
    }();
    return table.data();
}

/// What a fill reads of one simulation: the nearest-voxel lookup of the simulation
/// fields (LookupSampleAt with the fill's mask), with the geometry and the field
/// pointers taken once per fill instead of once per sample. A point outside reads 0,
/// as a sample record the lookup leaves alone does.
///
/// Where the bridge's cell centres fall is worked out row by row: the products of the
/// centre coordinates with the transform are taken once per x, y and z (the sums keep
/// the order of a whole point transform), and when every output axis of the transform
/// depends on one input axis only, the cell of each axis is worked out once per
/// coordinate: the terms left out are then exact zeros, which change no cell.
class NearestReader {
public:
    NearestReader(const SmokeDynamicsMem& o, const SDMatrix3& m, const float* const centres[3], const int32_t n[3])
        : m_(m)
    {
        usable_ = KernelGridOf(o, d_);
        const auto f = [&](FieldId id) { return static_cast<const float*>(o.fieldData[id]); };
        fuel_ = f(FIELD_FUEL);
        smoke_ = f(FIELD_SMOKE);
        temperature_ = f(FIELD_TEMPERATURE);
        for (int c = 0; c < 3; ++c) {
            velocity_[c] = f(static_cast<FieldId>(FIELD_VELOCITY_X + c));
            color_[c] = static_cast<const uint16_t*>(o.fieldData[FIELD_COLOR_R + c]);
        }
        hasVelocity_ = velocity_[0] && velocity_[1] && velocity_[2];
        hasColor_ = color_[0] && color_[1] && color_[2];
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

        // Products of each centre coordinate with its row of the transform.
        for (int r = 0; r < 3; ++r) {
            product_[r].resize(size_t(n[r]) * 3);
            for (int32_t q = 0; q < n[r]; ++q)
                for (int c = 0; c < 3; ++c) product_[r][size_t(q) * 3 + c] = centres[r][q] * m_.m[r][c];
        }

        separable_ = true;
        for (int c = 0; c < 3; ++c) {
            int uses = 0;
            input_[c] = 0;
            for (int r = 0; r < 3; ++r)
                if (m_.m[r][c] != 0.0f) {  // NaN counts as a use
                    ++uses;
                    input_[c] = r;
                }
            if (uses > 1) separable_ = false;
        }
        // A left-out term is an exact zero only for finite coordinates.
        for (int r = 0; r < 3 && separable_; ++r)
            for (int32_t q = 0; q < n[r]; ++q)
                if (!std::isfinite(centres[r][q])) separable_ = false;
        if (!separable_) return;
        for (int r = 0; r < 3; ++r) {
            part_[r].assign(size_t(n[r]), 0);
            ok_[r].assign(size_t(n[r]), usable_ ? 1 : 0);
        }
        if (!usable_) return;
        for (int c = 0; c < 3; ++c) {
            const int r = input_[c];
            for (int32_t q = 0; q < n[r]; ++q) {
                int32_t cell;
                if (PlaceAxis(c, product_[r][size_t(q) * 3 + c] + m_.m[3][c], &cell))
                    part_[r][size_t(q)] += cell * stride_[c];
                else
                    ok_[r][size_t(q)] = 0;
            }
        }
    }

    /// The cells of the bridge row (x, y, 0..nz-1) in this simulation: cell[z], or
    /// inside[z] = 0 where the centre lies outside its grid.
    void Row(int32_t x, int32_t y, int32_t nz, int64_t* cell, uint8_t* inside) const
    {
        if (separable_) {
            const int64_t base = part_[0][size_t(x)] + part_[1][size_t(y)];
            const uint8_t in = ok_[0][size_t(x)] & ok_[1][size_t(y)];
            const int64_t* pz = part_[2].data();
            const uint8_t* oz = ok_[2].data();
            for (int32_t z = 0; z < nz; ++z) {
                cell[z] = base + pz[z];
                inside[z] = in & oz[z];
            }
            return;
        }
        if (!usable_) {
            for (int32_t z = 0; z < nz; ++z) inside[z] = 0;
            return;
        }
        const float* px = &product_[0][size_t(x) * 3];
        const float* py = &product_[1][size_t(y) * 3];
        const float xy[3] = {px[0] + py[0], px[1] + py[1], px[2] + py[2]};
        for (int32_t z = 0; z < nz; ++z) {
            const float* pz = &product_[2][size_t(z) * 3];
            int32_t i, j, k;
            const bool in = PlaceAxis(0, (xy[0] + pz[0]) + m_.m[3][0], &i) &&
                            PlaceAxis(1, (xy[1] + pz[1]) + m_.m[3][1], &j) &&
                            PlaceAxis(2, (xy[2] + pz[2]) + m_.m[3][2], &k);
            inside[z] = in;
            cell[z] = in ? d_.Index(i, j, k) : 0;
        }
    }

    const float* fuel_ = nullptr;
    const float* smoke_ = nullptr;
    const float* temperature_ = nullptr;
    const float* velocity_[3] = {};
    const uint16_t* color_[3] = {};
    bool hasVelocity_ = false;
    bool hasColor_ = false;

private:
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

    SDMatrix3 m_;
    GridDims d_{};
    bool usable_ = false;
    float shift_[2] = {};
    float origin_[3] = {};
    float inv_ = 1.0f;
    int32_t dim_[3] = {};
    int64_t stride_[3] = {};
    std::vector<float> product_[3];  ///< centre coordinate x row of the transform, per coordinate
    bool separable_ = false;
    int input_[3] = {};               ///< the input axis each output axis depends on
    std::vector<int64_t> part_[3];    ///< separable: the index terms of each coordinate
    std::vector<uint8_t> ok_[3];      ///< separable: whether those terms lie inside
};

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
    const int threads = std::clamp(threadCount, 1, kMaxFillThreads);
    if (threads < 2) {
        FillSlabs(0, 1);
    } else {
        // Thread i fills the slabs i, i + n, ...; a slab whose thread cannot start is
        // filled here, so the grid is whole either way.
        std::vector<std::thread> team;
        std::vector<int> inline_;
        team.reserve(threads - 1);
        for (int i = 1; i < threads; ++i) {
            try {
                team.emplace_back([this, i, threads] { FillSlabs(i, threads); });
            } catch (...) {
                inline_.push_back(i);
            }
        }
        FillSlabs(0, threads);
        for (int i : inline_) FillSlabs(i, threads);
        for (std::thread& th : team) th.join();
    }
    lastFillTime = t;
}

void NSimBridge::FillSlabs(int start, int step)
{
    if (simulationA == nullptr || simulationB == nullptr || cellCount == 0) return;
    const int32_t n[3] = {nx, ny, nz};
    // Cell centres per coordinate, as a whole point would have them.
    std::vector<float> centre[3];
    for (int a = 0; a < 3; ++a) {
        centre[a].resize(size_t(n[a]));
        for (int32_t q = 0; q < n[a]; ++q)
            centre[a][size_t(q)] = box.min[a] + (static_cast<float>(q) + 0.5f) * voxelSize;
    }
    const float* const centres[3] = {centre[0].data(), centre[1].data(), centre[2].data()};
    const NearestReader readA(*simulationA, worldToA, centres, n);
    const NearestReader readB(*simulationB, worldToB, centres, n);

    // The blend along its axis: t and 1 - t per coordinate of that axis.
    const int blend = axis == 0 ? 0 : (axis == 1 ? 1 : 2);
    const float span = static_cast<float>(n[blend] - 1);
    std::vector<float> tOf(static_cast<size_t>(n[blend])), sOf(static_cast<size_t>(n[blend]));
    for (int32_t q = 0; q < n[blend]; ++q) {
        // One cell along the axis: the blend is all A.
        float t = span > 0.0f ? static_cast<float>(q) / span : 0.0f;
        if (inverted) t = 1.0f - t;
        tOf[size_t(q)] = t;
        sOf[size_t(q)] = 1.0f - t;
    }

    std::vector<int64_t> cellA(static_cast<size_t>(nz)), cellB(static_cast<size_t>(nz));
    std::vector<uint8_t> inA(static_cast<size_t>(nz)), inB(static_cast<size_t>(nz));
    const float* unit = UnitOfCode();
    const NearestReader& A = readA;
    const NearestReader& B = readB;
    for (int x = start; x < nx; x += step) {
        for (int y = 0; y < ny; ++y) {
            A.Row(x, y, nz, cellA.data(), inA.data());
            B.Row(x, y, nz, cellB.data(), inB.data());
            // Along z the blend either changes per cell or stays at this row's value.
            const int32_t fixed = blend == 0 ? x : y;
            const float* tRow = blend == 2 ? tOf.data() : tOf.data() + fixed;
            const float* sRow = blend == 2 ? sOf.data() : sOf.data() + fixed;
            const int32_t zMask = blend == 2 ? -1 : 0;
            const int64_t rowBase = x * xStride + int64_t{y} * nz;
            // One pass per channel over the row: each cell gets what a whole-cell fill
            // would give it.
            const auto scalar = [&](float* out, const float* fa, const float* fb) {
                if (out == nullptr) return;
                out += rowBase;
                for (int z = 0; z < nz; ++z) {
                    const float t = tRow[z & zMask];
                    const float s = sRow[z & zMask];
                    const float a = fa && inA[size_t(z)] ? fa[cellA[size_t(z)]] : 0.0f;
                    const float b = fb && inB[size_t(z)] ? fb[cellB[size_t(z)]] : 0.0f;
                    out[z] = s * a + t * b;
                }
            };
            scalar(fuel, A.fuel_, B.fuel_);
            scalar(smoke, A.smoke_, B.smoke_);
            scalar(temperature, A.temperature_, B.temperature_);
            if (velocity[0]) {
                for (int z = 0; z < nz; ++z) {
                    const int64_t i = rowBase + z;
                    const int64_t ca = cellA[size_t(z)], cb = cellB[size_t(z)];
                    const float t = tRow[z & zMask];
                    const float s = sRow[z & zMask];
                    SDPoint3 a{}, b{};
                    if (A.hasVelocity_ && inA[size_t(z)]) a = {A.velocity_[0][ca], A.velocity_[1][ca], A.velocity_[2][ca]};
                    if (B.hasVelocity_ && inB[size_t(z)]) b = {B.velocity_[0][cb], B.velocity_[1][cb], B.velocity_[2][cb]};
                    const SDPoint3 va = VectorTransform(a, velocityRotationA);
                    const SDPoint3 vb = VectorTransform(b, velocityRotationB);
                    velocity[0][i] = s * va.x + t * vb.x;
                    velocity[1][i] = s * va.y + t * vb.y;
                    velocity[2][i] = s * va.z + t * vb.z;
                }
            }
            if (color[0]) {
                for (int c = 0; c < 3; ++c) {
                    const uint16_t* fa = A.hasColor_ ? A.color_[c] : nullptr;
                    const uint16_t* fb = B.hasColor_ ? B.color_[c] : nullptr;
                    uint16_t* out = color[c] + rowBase;
                    for (int z = 0; z < nz; ++z) {
                        const float t = tRow[z & zMask];
                        const float s = sRow[z & zMask];
                        const float a = fa && inA[size_t(z)] ? unit[fa[cellA[size_t(z)]]] : 0.0f;
                        const float b = fb && inB[size_t(z)] ? unit[fb[cellB[size_t(z)]]] : 0.0f;
                        const float v = (s * a + t * b) * 65535.0f;
                        out[z] = !(v > 0.0f) ? 0 : (v >= 65535.0f ? 65535 : static_cast<uint16_t>(v));
                    }
                }
            }
        }
    }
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
