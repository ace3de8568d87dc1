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

// Zero-filled, so a channel reads 0 in every cell until the first fill.
template <class T>
T* AllocateChannel(uint64_t cells)
{
    return static_cast<T*>(HeapAllocZeroed(static_cast<size_t>(cells) * sizeof(T)));
}

// Nulls the pointer after freeing, so a second release does nothing and the null checks elsewhere
// skip the channel.
template <class T>
void ReleaseChannel(T*& p)
{
    HeapFree(p);
    p = nullptr;
}

bool Finite(const SDPoint3& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

/// What a fill reads of one simulation: the nearest-voxel lookup of the simulation
/// fields (LookupSampleAt with the fill's mask), with the geometry and the field
/// pointers taken once per fill instead of once per sample. A point outside reads 0,
/// as a sample record the lookup leaves alone does.
class NearestReader {
public:
    // Takes the grid dimensions and field pointers once; velocity and colour are read only when
    // all three components exist.
    explicit NearestReader(const SmokeDynamicsMem& o) : o_(o)
    {
        usable_ = KernelGridOf(o, d_);
        const auto f = [&](FieldId id) { return static_cast<const float*>(o.fieldData[id]); };
        fuel_ = f(FIELD_FUEL);
        smoke_ = f(FIELD_SMOKE);
        temperature_ = f(FIELD_TEMPERATURE);
        for (int n = 0; n < 3; ++n) {
            velocity_[n] = f(static_cast<FieldId>(FIELD_VELOCITY_X + n));
            color_[n] = static_cast<const uint16_t*>(o.fieldData[FIELD_COLOR_R + n]);
        }
        hasVelocity_ = velocity_[0] && velocity_[1] && velocity_[2];
        hasColor_ = color_[0] && color_[1] && color_[2];
    }

    struct Values {
        float fuel = 0.0f, smoke = 0.0f, temperature = 0.0f;
        SDPoint3 velocity{};
        float color[3] = {};
    };

    // Returns all zeros when the grid is unusable or the point falls outside it; otherwise reads
    // the cell Place picks on each axis, with 16-bit colour scaled to 0..1.
    Values At(const SDPoint3& world) const
    {
        Values v;
        if (!usable_) return v;
        const SDPoint3 g = WorldToGrid(o_, world);
        int32_t i, j, k;
        if (!Place(g.x, d_.nx, i) || !Place(g.y, d_.ny, j) || !Place(g.z, d_.nz, k)) return v;
        const int64_t cell = d_.Index(i, j, k);
        if (fuel_) v.fuel = fuel_[cell];
        if (smoke_) v.smoke = smoke_[cell];
        if (temperature_) v.temperature = temperature_[cell];
        if (hasVelocity_) v.velocity = {velocity_[0][cell], velocity_[1][cell], velocity_[2][cell]};
        if (hasColor_)
            for (int n = 0; n < 3; ++n) v.color[n] = color_[n][cell] / 65535.0f;
        return v;
    }

private:
    /// The lookup's placement: the truncated coordinate, kept off the outermost cells.
    static bool Place(float g, int32_t n, int32_t& i)
    {
        // Accepts g in (−1, n), rejecting NaN, and after truncation toward zero clamps to [1, n −
        // 2]. For n = 10: g = −0.5 gives 0 and then 1, g = 9.7 gives 9 and then 8, g = 4.2 gives
        // 4.
        if (!(g > -1.0f && g < static_cast<float>(n))) return false;
        i = static_cast<int32_t>(g);
        if (i == 0)
            i = 1;
        else if (i == n - 1)
            i = n - 2;
        return true;
    }

    // Held by reference, so the reader must not outlive the simulation it reads.
    const SmokeDynamicsMem& o_;
    GridDims d_{};
    bool usable_ = false;
    const float* fuel_ = nullptr;
    const float* smoke_ = nullptr;
    const float* temperature_ = nullptr;
    const float* velocity_[3] = {};
    const uint16_t* color_[3] = {};
    bool hasVelocity_ = false;
    bool hasColor_ = false;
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
    // Releasing first and zeroing the dimensions leave the grid empty unless every check and
    // allocation below succeeds.
    SimulationEnd(nullptr);  // a second start sizes a fresh grid
    nx = ny = nz = 0;
    xStride = 0;
    cellCount = 0;
    startValue = value;
    // The 1e-6 keeps axisLength above zero for NSimBlendFactor's division when the box is flat on
    // an axis.
    for (int a = 0; a < 3; ++a) axisLength[a] = box.max[a] - box.min[a] + 1e-6f;

    if (box.IsEmpty() || !Finite(box.min) || !Finite(box.max)) return;
    if (!(voxelSize > 0.0f) || !std::isfinite(voxelSize)) return;
    if (simulationA == nullptr || simulationB == nullptr) return;
    int32_t n[3];
    for (int a = 0; a < 3; ++a) {
        // Cells per axis are rounded to nearest: an extent of 10 at voxel size 0.3 gives 33.83 and
        // so 33 cells.
        const double cells = (double{box.max[a]} - double{box.min[a]}) / double{voxelSize} + 0.5;
        if (!(cells >= 1.0) || cells >= 2147483648.0) return;
        n[a] = static_cast<int32_t>(cells);
    }
    const uint64_t count = uint64_t(n[0]) * uint64_t(n[1]);
    // Both the two-axis and the three-axis product must stay within kMaxBridgeCells.
    if (count > kMaxBridgeCells || count * uint64_t(n[2]) > kMaxBridgeCells) return;

    const uint64_t cells = count * uint64_t(n[2]);
    bool ok = true;
    // Allocates one channel of its pointee type; any failure clears ok, and the later channels are
    // still attempted.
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
    // A failed allocation releases every channel taken so far; the dimensions stay zero, so
    // SimulationUpdate and ApplySource skip the bridge.
    if (!ok) {
        SimulationEnd(nullptr);
        return;
    }
    nx = n[0];
    ny = n[1];
    nz = n[2];
    // Cells are laid out with z fastest: index x·xStride + y·nz + z.
    xStride = int64_t{nz} * ny;
    cellCount = cells;
}

void NSimBridge::SetKavoraToWorldTM(const SDMatrix3& tm) { simToWorld = tm; }

void NSimBridge::SimulationUpdate(int t, KVRStatusWindow*, const SDBox&, INode*, INode*)
{
    // Skipped when no grid was sized or when time t was already filled.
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
        // A thread that cannot be created throws; its slab index is filled on this thread after
        // its own share.
        for (int i = 1; i < threads; ++i) {
            try {
                team.emplace_back([this, i, threads] { FillSlabs(i, threads); });
            } catch (...) {
                inline_.push_back(i);
            }
        }
        FillSlabs(0, threads);
        for (int i : inline_) FillSlabs(i, threads);
        // All workers are joined before the time is recorded, so lastFillTime changes only after
        // the whole grid is filled.
        for (std::thread& th : team) th.join();
    }
    lastFillTime = t;
}

void NSimBridge::FillSlabs(int start, int step)
{
    if (simulationA == nullptr || simulationB == nullptr || cellCount == 0) return;
    // Each call builds its own readers; every thread writes only its own x slabs.
    const NearestReader readA(*simulationA), readB(*simulationB);
    const float last[3] = {static_cast<float>(nx - 1), static_cast<float>(ny - 1), static_cast<float>(nz - 1)};
    for (int x = start; x < nx; x += step) {
        for (int y = 0; y < ny; ++y) {
            for (int z = 0; z < nz; ++z) {
                const int64_t i = x * xStride + int64_t{y} * nz + z;
                // Each cell is sampled at its centre, carried into A's and B's frames.
                const SDPoint3 p{box.min.x + (static_cast<float>(x) + 0.5f) * voxelSize,
                                 box.min.y + (static_cast<float>(y) + 0.5f) * voxelSize,
                                 box.min.z + (static_cast<float>(z) + 0.5f) * voxelSize};
                const NearestReader::Values a = readA.At(PointTransform(p, worldToA));
                const NearestReader::Values b = readB.At(PointTransform(p, worldToB));

                // t runs from 0 on the first cell along the axis to 1 on the last, with any axis
                // other than 0 or 1 taken as z; with 5 cells, index 2 gives t = 0.5, an even
                // blend, and inverted swaps the ends.
                const int along = axis == 0 ? x : (axis == 1 ? y : z);
                const float span = last[axis == 0 ? 0 : (axis == 1 ? 1 : 2)];
                // One cell along the axis: the blend is all A.
                float t = span > 0.0f ? static_cast<float>(along) / span : 0.0f;
                if (inverted) t = 1.0f - t;
                const float s = 1.0f - t;

                if (fuel) fuel[i] = s * a.fuel + t * b.fuel;
                if (smoke) smoke[i] = s * a.smoke + t * b.smoke;
                if (temperature) temperature[i] = s * a.temperature + t * b.temperature;
                if (velocity[0]) {
                    // Each source's velocity is rotated by its own rotation before the blend.
                    const SDPoint3 va = VectorTransform(a.velocity, velocityRotationA);
                    const SDPoint3 vb = VectorTransform(b.velocity, velocityRotationB);
                    velocity[0][i] = s * va.x + t * vb.x;
                    velocity[1][i] = s * va.y + t * vb.y;
                    velocity[2][i] = s * va.z + t * vb.z;
                }
                if (color[0]) {
                    for (int c = 0; c < 3; ++c) {
                        const float v = (s * a.color[c] + t * b.color[c]) * 65535.0f;
                        // Colour is clamped to 0..65535, with NaN stored as 0.
                        color[c][i] = !(v > 0.0f) ? 0 : (v >= 65535.0f ? 65535 : static_cast<uint16_t>(v));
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
    // Resetting lastFillTime makes the next update fill even at the time last filled.
    lastFillTime = kNoFill;
}

void NSimBridge::GetWorldBoundingBox(int, SDBox& out) { out = box; }

// The world box taken through the inverse of simToWorld.
void NSimBridge::GetBoundingBoxInKVRSpace(int, SDBox& out) { out = box.Transform(Inverse(simToWorld)); }

void NSimBridge::BeginApply(INode*, const SDBox&, float) {}
void NSimBridge::EndApply() {}

int NSimBridge::ApplySource(int, uint64_t, const VoxelDataIN* in, VoxelDataOUT* out)
{
    if ((nx <= 1 && ny <= 1 && nz <= 1) || cellCount == 0 || in == nullptr || out == nullptr) return 0;
    // Outputs are cleared before the box test, so a voxel outside returns 0 with all zeros and no
    // valid velocity.
    out->velocityValid = 0;
    out->textureValid = 0;
    out->channelsToLeave = 0;
    out->fuel = out->smoke = out->temperature = 0.0f;
    out->flags = 0;
    out->texture = out->texture2 = out->motion = out->velocity = SDPoint3{};

    SDMatrix3 tm;
    // The sample's transform arrives as 4 rows of 3 and is copied into a matrix to carry the voxel
    // position into the bridge's frame.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 3; ++c) tm.m[r][c] = in->transform[r][c];
    const SDPoint3 q = PointTransform(in->position, tm);
    const int32_t n[3] = {nx, ny, nz};
    int cell[3];
    for (int a = 0; a < 3; ++a) {
        if (!(q[a] >= box.min[a] && q[a] <= box.max[a])) return 0;  // NaN is outside too
        const double c = (double{q[a]} - double{box.min[a]}) / double{voxelSize};
        // A point on box.max can still give c = n: an extent of 10 at voxel size 0.5 has n = 20,
        // and q at max gives c = 20, refused here.
        if (!(c >= 0.0) || c >= static_cast<double>(n[a])) return 0;
        cell[a] = static_cast<int>(c);
    }
    const int64_t i = cell[0] * xStride + int64_t{cell[1]} * nz + cell[2];
    // ApplyWallBoundary skips only cells with a flag bit besides VOXEL_NSIM, so bridge cells still
    // take the open-face boundary.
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

// The bridge offers no sample sets.
int NSimBridge::GetSampleSetCount() { return 0; }
void NSimBridge::GetSampleSetSize(int, int*, int*, int*) {}
int NSimBridge::GetSamplePosition(int, uint64_t, int, int, int, SDPoint3*, SDPoint3*) { return 0; }

float NSimBridge::NSimBlendFactor(SDPoint3 p, int complement) const
{
    // A point outside the box gets weight 1.
    for (int a = 0; a < 3; ++a)
        if (p[a] > box.max[a] || p[a] < box.min[a]) return 1.0f;
    const int a = axis == 0 ? 0 : (axis == 1 ? 1 : 2);
    // Inside, w falls from 1 at box.min to near 0 at box.max along the axis (rising instead when
    // inverted), matching A's weight s in FillSlabs; complement returns 1 − w. For a box from 0 to
    // 10 on axis 0, x = 2.5 gives w ≈ 0.75.
    const float t = (p[a] - box.min[a]) / axisLength[a];
    const float w = 1.0f - (inverted ? 1.0f - t : t);
    return complement ? 1.0f - w : w;
}
