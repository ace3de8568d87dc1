// Empty-voxel marking (operation 62 and its per-thread body) and the obstacle filling
// of a loaded frame.
#include "cache/EmptyVoxels.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "cache/ParallelChunks.h"
#include "core/FieldIds.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VfError.h"
#include "core/VoxelFlags.h"
#include "core/VoxelSample.h"
#include "platform/HelperPool.h"
#include "platform/Processors.h"

namespace {

// A selected channel is empty around a voxel when its neighbourhood sum is below
// these. Smoke and temperature are compared signed (a negative temperature sum is
// "nothing there"), fuel by magnitude since fire is stored negative.
constexpr double kScalarEmpty = 1e-4;
constexpr double kVelocityEmpty = 1e-6;

// The sums run in wider vectors where the processor has them; the additions and their
// order are the same at every width, so are the results. (Not under the thread
// sanitizer: the function chosen at load time would run before its runtime is up.)
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define KVR_WIDE_VECTORS __attribute__((target_clones("avx2", "default")))
#else
#define KVR_WIDE_VECTORS
#endif

enum class ChannelKind { Signed, Magnitude, Velocity };

/// The channels the marking looks at (velocity: its three components).
struct MarkInputs {
    int count = 0;
    ChannelKind kind[4] = {};
    const float* a[4] = {};  // the value, or velocity x
    const float* b[4] = {};  // velocity y
    const float* c[4] = {};  // velocity z
};

bool IsSolid(uint16_t f) { return (f & VOXEL_SOLID) != 0; }

/// The channels of `selector` that the object holds.
MarkInputs MarkChannelsOf(const SmokeDynamicsMem& o, int selector)
{
    MarkInputs in;
    auto field = [&o](FieldId id) { return static_cast<const float*>(o.fieldData[id]); };
    auto add = [&in](ChannelKind kind, const float* a, const float* b = nullptr, const float* c = nullptr) {
        in.kind[in.count] = kind;
        in.a[in.count] = a;
        in.b[in.count] = b;
        in.c[in.count] = c;
        ++in.count;
    };
    if ((selector & SAMPLE_SMOKE) && field(FIELD_OUT_SMOKE)) add(ChannelKind::Signed, field(FIELD_OUT_SMOKE));
    if ((selector & SAMPLE_FUEL) && field(FIELD_OUT_FIRE)) add(ChannelKind::Magnitude, field(FIELD_OUT_FIRE));
    if ((selector & SAMPLE_TEMPERATURE) && field(FIELD_OUT_TEMPERATURE))
        add(ChannelKind::Signed, field(FIELD_OUT_TEMPERATURE));
    // All three components are needed to form the speed; a velocity with a missing
    // component counts as absent rather than being read through a null array.
    if ((selector & SAMPLE_VELOCITY) && field(FIELD_OUT_VELOCITY_X) && field(FIELD_OUT_VELOCITY_Y) &&
        field(FIELD_OUT_VELOCITY_Z))
        add(ChannelKind::Velocity, field(FIELD_OUT_VELOCITY_X), field(FIELD_OUT_VELOCITY_Y),
            field(FIELD_OUT_VELOCITY_Z));
    return in;
}

/// The interior planes [begin, end) of thread index of count: consecutive planes, so a
/// thread reads each plane of its share from memory once.
void SlabOf(int nx, int index, int count, int& begin, int& end)
{
    const int64_t interior = nx - 2;
    begin = 1 + static_cast<int>(interior * index / count);
    end = 1 + static_cast<int>(interior * (index + 1) / count);
}

/// One thread's working rows of the marking. They stay with the object from frame to
/// frame (sized for the largest grid seen, written whole once when they grow), so that a
/// series does not map and fault fresh pages for them on every frame.
struct MarkRows {
    std::vector<uint64_t> mask;
    std::vector<double> m, empty, zs, q;
    std::vector<uint8_t> zsZero, qZero;
};

/// Makes v hold at least n elements: new storage is taken (and written) before the old
/// is given up, so a failed allocation leaves v as it was.
/// `before` (a test seam, may be empty) is told the bytes first and may throw.
template <class T>
void Fit(std::vector<T>& v, size_t n, FunctionRef<void(size_t)> before = {})
{
    if (v.size() >= n) return;
    if (before) before(n * sizeof(T));
    std::vector<T> grown(n);
    v.swap(grown);
}

/// Decisions of the marking, taken separably in double precision: each plane's values
/// (solid voxels as 0) are summed over three columns along z, three such rows along y
/// give the plane's 3x3 sums, and three consecutive planes' sums the 27-voxel sum. Each
/// step adds its three terms in one fixed order, so a voxel's sum never depends on which
/// thread takes it or where a thread's share begins. A voxel's value is read and
/// converted once per plane pass; the inner loops have no branches per voxel and the
/// compiler turns them into vector code.
///
/// The grid is taken in tiles of rows: for the rows of one tile, the 3x3 sums of three
/// planes stay in the core's own cache while x advances through the thread's share.
class SlabMarker {
public:
    /// `rows` must have been fitted (FitRows) for this grid and channel count.
    SlabMarker(const MarkInputs& in, const uint16_t* flags, int nx, int ny, int nz, int64_t sx, MarkRows& rows)
        : in_(in), flags_(flags), planes_(nx), nz_(nz), sx_(sx), tile_(TileRows(in.count, ny, nz)),
          mask_(rows.mask.data()), m_(rows.m.data()), empty_(rows.empty.data()), zs_(rows.zs.data()),
          q_(rows.q.data()), zsZero_(rows.zsZero.data()), qZero_(rows.qZero.data())
    {
        // Whatever the rows held from an earlier frame is not known to be zeros.
        std::fill(rows.zsZero.begin(), rows.zsZero.end(), uint8_t{0});
        std::fill(rows.qZero.begin(), rows.qZero.end(), uint8_t{0});
    }

    /// Rows per tile: three planes of 3x3 sums of every channel within a few hundred KiB.
    static int TileRows(int channels, int ny, int nz)
    {
        constexpr int64_t kCacheBytes = int64_t{640} << 10;
        const int64_t perRow = 3 * int64_t{nz} * static_cast<int64_t>(sizeof(double)) * std::max(channels, 1);
        return static_cast<int>(std::clamp<int64_t>(kCacheBytes / perRow, 8, std::max(ny - 2, 1)));
    }

    /// Gives `rows` room for a grid of ny x nz with `channels` channels. Only ever grows
    /// (each array written whole once when it does); on a failed allocation the rows are
    /// as they were and std::bad_alloc is thrown.
    static void FitRows(MarkRows& rows, int channels, int ny, int nz, FunctionRef<void(size_t)> before = {})
    {
        const size_t z = static_cast<size_t>(nz);
        const size_t c3 = static_cast<size_t>(channels) * 3;
        const size_t tile = static_cast<size_t>(TileRows(channels, ny, nz));
        Fit(rows.mask, z, before);
        Fit(rows.m, z, before);
        Fit(rows.empty, z, before);
        Fit(rows.zs, c3 * z, before);
        Fit(rows.q, c3 * tile * z, before);
        Fit(rows.zsZero, c3, before);
        Fit(rows.qZero, c3 * tile, before);
    }

    int Tile() const { return tile_; }

    /// The 3x3 sums of plane p for the interior rows [yb, ye) (at most one tile).
    /// Rows where a channel holds only zeros (large parts of most frames) are not
    /// converted or summed: their sums are zeros, written once into a buffer row and
    /// then only remembered, exactly what the sums of zeros would give.
    KVR_WIDE_VECTORS void PlaneSums(int p, int yb, int ye)
    {
        for (int yy = yb - 1; yy <= ye; ++yy) {
            Prefetch(p + 1, yy);
            bool masked = false;
            for (int c = 0; c < in_.count; ++c) {
                double* above = ZRow(c, yy);
                uint8_t& aboveZero = zsZero_[static_cast<size_t>(c) * 3 + static_cast<size_t>(yy % 3)];
                const bool zeroRow = InputRowZero(c, p, yy);
                if (zeroRow) {
                    if (!aboveZero) std::fill(above + 1, above + nz_ - 1, 0.0);
                    aboveZero = 1;
                } else {
                    if (!masked) Mask(p, yy);
                    masked = true;
                    Values(c, p, yy);
                    const double* m = m_;
                    for (int z = 1; z < nz_ - 1; ++z) above[z] = (m[z - 1] + m[z]) + m[z + 1];
                    aboveZero = 0;
                }
                if (yy < yb + 1) continue;
                // Row yy's z-sums complete the 3x3 sums of row yy - 1.
                const double* below = ZRow(c, yy - 2);
                const double* here = ZRow(c, yy - 1);
                double* q = Q(c, p, yy - 1 - yb);
                uint8_t& qZero = QZero(c, p, yy - 1 - yb);
                const bool allZero = aboveZero && zsZero_[static_cast<size_t>(c) * 3 + static_cast<size_t>((yy - 1) % 3)] &&
                                     zsZero_[static_cast<size_t>(c) * 3 + static_cast<size_t>((yy - 2) % 3)];
                if (allZero) {
                    if (!qZero) std::fill(q + 1, q + nz_ - 1, 0.0);
                    qZero = 1;
                    continue;
                }
                for (int z = 1; z < nz_ - 1; ++z) q[z] = (below[z] + here[z]) + above[z];
                qZero = 0;
            }
        }
    }

    /// Decides row y of plane x (whose neighbours' sums are in place; yb is the tile's
    /// first row): one value per z in [1, nz-1), 1.0 when empty, else 0.0.
    KVR_WIDE_VECTORS const double* DecideRow(int x, int y, int yb)
    {
        double* empty = empty_;
        for (int z = 1; z < nz_ - 1; ++z) empty[z] = 1.0;
        for (int c = 0; c < in_.count; ++c) {
            const int row = y - yb;
            // Sums of zeros are below every threshold.
            if (QZero(c, x - 1, row) && QZero(c, x, row) && QZero(c, x + 1, row)) continue;
            const double* a = Q(c, x - 1, row);
            const double* b = Q(c, x, row);
            const double* d = Q(c, x + 1, row);
            switch (in_.kind[c]) {
            case ChannelKind::Signed:
                for (int z = 1; z < nz_ - 1; ++z) {
                    const double t = (a[z] + b[z]) + d[z];
                    empty[z] = t < kScalarEmpty ? empty[z] : 0.0;
                }
                break;
            case ChannelKind::Magnitude:
                for (int z = 1; z < nz_ - 1; ++z) {
                    const double t = std::fabs((a[z] + b[z]) + d[z]);
                    empty[z] = t < kScalarEmpty ? empty[z] : 0.0;
                }
                break;
            case ChannelKind::Velocity:
                for (int z = 1; z < nz_ - 1; ++z) {
                    const double t = std::fabs((a[z] + b[z]) + d[z]);
                    empty[z] = t < kVelocityEmpty ? empty[z] : 0.0;
                }
                break;
            }
        }
        return empty + 1;
    }

private:

    uint8_t& QZero(int c, int p, int row)
    {
        return qZero_[(static_cast<size_t>(c) * 3 + static_cast<size_t>(p % 3)) * tile_ + static_cast<size_t>(row)];
    }

    /// Whether row y of plane p holds only zeros (of either sign) in channel c.
    bool InputRowZero(int c, int p, int y) const
    {
        const int64_t row = p * sx_ + int64_t{y} * nz_;
        auto zero = [&](const float* v) {
            uint32_t bits = 0;
            for (int z = 0; z < nz_; ++z) bits |= std::bit_cast<uint32_t>(v[row + z]) << 1;
            return bits == 0;
        };
        if (!zero(in_.a[c])) return false;
        if (in_.kind[c] != ChannelKind::Velocity) return true;
        return zero(in_.b[c]) && zero(in_.c[c]);
    }

    double* ZRow(int c, int y) { return zs_ + (static_cast<size_t>(c) * 3 + static_cast<size_t>(y % 3)) * nz_; }
    double* Q(int c, int p, int row)
    {
        return q_ + ((static_cast<size_t>(c) * 3 + static_cast<size_t>(p % 3)) * tile_ + row) * nz_;
    }

    /// Asks for row y of plane p of every array read while this plane is worked on: the
    /// tiles jump from plane to plane, which the processor does not foresee by itself.
    void Prefetch(int p, int y)
    {
        if (p >= planes_) return;
        const int64_t row = p * sx_ + int64_t{y} * nz_;
        auto lines = [&](const void* base, size_t elementSize) {
            const auto* at = static_cast<const char*>(base) + static_cast<size_t>(row) * elementSize;
            const size_t bytes = static_cast<size_t>(nz_) * elementSize;
            for (size_t b = 0; b < bytes; b += 64) __builtin_prefetch(at + b);
        };
        lines(flags_, sizeof(uint16_t));
        for (int c = 0; c < in_.count; ++c) {
            lines(in_.a[c], sizeof(float));
            if (in_.b[c]) lines(in_.b[c], sizeof(float));
            if (in_.c[c]) lines(in_.c[c], sizeof(float));
        }
    }

    /// All ones for the voxels of row y of plane p that are not solid, else 0.
    void Mask(int p, int y)
    {
        const uint16_t* f = flags_ + p * sx_ + int64_t{y} * nz_;
        uint64_t* out = mask_;
        for (int z = 0; z < nz_; ++z) out[z] = (f[z] & VOXEL_SOLID) == 0 ? ~uint64_t{0} : 0;
    }

    /// m_[z]: the channel's value of row y of plane p in double, 0 where solid.
    void Values(int c, int p, int y)
    {
        const int64_t row = p * sx_ + int64_t{y} * nz_;
        const uint64_t* mask = mask_;
        double* out = m_;
        auto keep = [](double v, uint64_t m) { return std::bit_cast<double>(std::bit_cast<uint64_t>(v) & m); };
        if (in_.kind[c] != ChannelKind::Velocity) {
            const float* v = in_.a[c] + row;
            for (int z = 0; z < nz_; ++z) out[z] = keep(double(v[z]), mask[z]);
            return;
        }
        const float* vx = in_.a[c] + row;
        const float* vy = in_.b[c] + row;
        const float* vz = in_.c[c] + row;
        for (int z = 0; z < nz_; ++z) {
            const double a = vx[z], b = vy[z], d = vz[z];
            out[z] = keep((a * a + b * b) + d * d, mask[z]);
        }
    }

    const MarkInputs& in_;
    const uint16_t* flags_;
    int planes_;
    int nz_;
    int64_t sx_;
    int tile_;
    uint64_t* mask_;
    double* m_;
    double* empty_;
    double* zs_;
    double* q_;
    uint8_t* zsZero_;  // per channel and ring row: the row holds zeros
    uint8_t* qZero_;   // per channel, plane slot and tile row: the sums are zeros
};

/// Sets or clears VOXEL_EMPTY of one interior row from its decisions (a wall is always
/// empty).
void WriteRow(uint16_t* flags, const double* empty, int count)
{
    for (int z = 0; z < count; ++z) {
        const uint16_t f = flags[z];
        const bool mark = empty[z] != 0.0 || (f & VOXEL_WALL) != 0;
        flags[z] = static_cast<uint16_t>((f & ~VOXEL_EMPTY) | (mark ? VOXEL_EMPTY : 0));
    }
}

/// Decisions kept for the first and last plane of a share until every share has read
/// them (the neighbouring shares read their solid bits): one byte per interior voxel, 2
/// where no decision was taken (a cancelled pass).
struct DeferredPlanes {
    int first = 0, last = -1;
    std::vector<uint8_t> decisions[2];
};

/// What the marking keeps in the object between frames: the working rows of each thread
/// that may run a share, and the end planes of each share.
struct MarkingKeep {
    std::vector<MarkRows> rows;
    std::vector<DeferredPlanes> planes;
};

/// The channels and grid a marking works on; `valid` is false when it marks nothing.
struct MarkJob {
    bool valid = false;
    uint16_t* flags = nullptr;
    MarkInputs in;
    int nx = 0, ny = 0, nz = 0;
};

MarkJob JobOf(SmokeDynamicsMem& o, int selector)
{
    MarkJob job;
    if (selector == 0) return job;
    job.flags = static_cast<uint16_t*>(o.fieldData[FIELD_FLAGS]);
    if (!job.flags) return job;
    job.in = MarkChannelsOf(o, selector);
    if (job.in.count == 0) return job;
    job.nx = o.Nx();
    job.ny = o.Ny();
    job.nz = o.Nz();
    job.valid = job.nx >= 3 && job.ny >= 3 && job.nz >= 3;
    return job;
}

/// The object's kept storage, made on first use.
MarkingKeep& KeepOf(SmokeDynamicsMem& o)
{
    if (!o.markingKeep) o.markingKeep = std::make_shared<MarkingKeep>();
    return *static_cast<MarkingKeep*>(o.markingKeep.get());
}

/// Sizes the kept storage for `threads` threads running `shares` shares of the job;
/// throws std::bad_alloc before any flag is touched when memory runs out (what was kept
/// stays usable).
void PrepareKeep(MarkingKeep& keep, const MarkJob& job, int threads, int shares,
                 FunctionRef<void(size_t)> before = {})
{
    if (keep.rows.size() < static_cast<size_t>(threads)) {
        if (before) before(sizeof(MarkRows) * static_cast<size_t>(threads));
        keep.rows.resize(static_cast<size_t>(threads));
    }
    for (int t = 0; t < threads; ++t)
        SlabMarker::FitRows(keep.rows[static_cast<size_t>(t)], job.in.count, job.ny, job.nz, before);
    if (keep.planes.size() < static_cast<size_t>(shares)) {
        if (before) before(sizeof(DeferredPlanes) * static_cast<size_t>(shares));
        keep.planes.resize(static_cast<size_t>(shares));
    }
    const size_t planeBytes = static_cast<size_t>(job.ny - 2) * static_cast<size_t>(job.nz - 2);
    for (int s = 0; s < shares; ++s)
        for (std::vector<uint8_t>& d : keep.planes[static_cast<size_t>(s)].decisions) {
            if (d.capacity() >= planeBytes) continue;
            if (before) before(planeBytes);
            d.reserve(planeBytes);
        }
}

/// The marking of share index of count with the given working rows; with `deferred` the
/// decisions of the share's first and last planes go there instead of into the flags.
/// Allocates nothing when the rows and planes were prepared for the job.
void MarkShare(SmokeDynamicsMem& o, const MarkJob& job, int index, int count, MarkRows& rows,
               DeferredPlanes* deferred)
{
    const int nx = job.nx, ny = job.ny, nz = job.nz;
    uint16_t* flags = job.flags;
    int xb = 0, xe = 0;
    SlabOf(nx, index, count, xb, xe);
    if (deferred) deferred->last = -1;
    if (xb >= xe) return;

    const size_t planeBytes = static_cast<size_t>(ny - 2) * static_cast<size_t>(nz - 2);
    if (deferred) {
        deferred->first = xb;
        deferred->last = xe - 1;
        // A share of one plane keeps it in the first slot only.
        deferred->decisions[0].assign(planeBytes, 2);
        deferred->decisions[1].assign(xe - xb > 1 ? planeBytes : 0, 2);
    }

    SlabMarker marker(job.in, flags, nx, ny, nz, o.strideX, rows);
    const int tile = SlabMarker::TileRows(job.in.count, ny, nz);
    for (int yb = 1; yb < ny - 1; yb += tile) {
        const int ye = std::min(yb + tile, ny - 1);
        // The sums of the planes on either side of the share are made here too.
        for (int p = xb - 1; p <= xe; ++p) {
            if (o.cancelFlag.load(std::memory_order_relaxed) != 0) return;
            marker.PlaneSums(p, yb, ye);
            if (p < xb + 1) continue;
            const int x = p - 1;
            const int slot = !deferred ? -1 : x == xb ? 0 : x == xe - 1 ? 1 : -1;
            for (int y = yb; y < ye; ++y) {
                const double* empty = marker.DecideRow(x, y, yb);
                if (slot < 0) {
                    WriteRow(flags + x * o.strideX + int64_t{y} * nz + 1, empty, nz - 2);
                } else {
                    uint8_t* keep = deferred->decisions[slot].data() + static_cast<size_t>(y - 1) * (nz - 2);
                    for (int z = 0; z < nz - 2; ++z) keep[z] = empty[z] != 0.0 ? 1 : 0;
                }
            }
        }
    }
}

/// Writes the decisions a share kept back.
void ApplyDeferred(SmokeDynamicsMem& o, const DeferredPlanes& d)
{
    auto* flags = static_cast<uint16_t*>(o.fieldData[FIELD_FLAGS]);
    if (!flags || d.last < d.first) return;
    const int ny = o.Ny(), nz = o.Nz();
    for (int slot = 0; slot < 2; ++slot) {
        const std::vector<uint8_t>& decisions = d.decisions[slot];
        if (decisions.empty()) continue;
        const int x = slot == 0 ? d.first : d.last;
        for (int y = 1; y < ny - 1; ++y) {
            const uint8_t* row = decisions.data() + static_cast<size_t>(y - 1) * (nz - 2);
            if (row[0] == 2) continue;  // not reached before a cancel
            uint16_t* f = flags + x * o.strideX + int64_t{y} * nz + 1;
            for (int z = 0; z < nz - 2; ++z) {
                const bool mark = row[z] != 0 || (f[z] & VOXEL_WALL) != 0;
                f[z] = static_cast<uint16_t>((f[z] & ~VOXEL_EMPTY) | (mark ? VOXEL_EMPTY : 0));
            }
        }
    }
}

/// The most threads one marking runs on (the calling thread and the pool's helpers).
constexpr int64_t kMaxMarkingThreads = int64_t{HelperPool::kMaxHelpers} + 1;
/// Interior cells below which a share is not worth handing to another thread: waking a
/// helper costs about as much as marking this many cells.
constexpr int64_t kCellsPerShare = int64_t{1} << 16;
/// Shares per thread on the helper pool: a helper the scheduler holds back delays the
/// marking by one share of this size, not by a whole thread's part.
constexpr int kSharesPerThread = 2;

/// The threads and shares of a pooled marking of `job` asked to run on `threads`, with
/// at least `cellsPerShare` interior cells a share.
void PoolSharesOf(const MarkJob& job, int threads, int64_t cellsPerShare, int& used, int& shares)
{
    const int64_t interior = int64_t{job.nx - 2} * (job.ny - 2) * (job.nz - 2);
    const int64_t byWork = std::max<int64_t>(interior / std::max<int64_t>(cellsPerShare, 1), 1);
    used = static_cast<int>(std::clamp<int64_t>(std::min<int64_t>(threads, byWork), 1, kMaxMarkingThreads));
    used = std::min(used, job.nx - 2);
    shares = used == 1 ? 1
                       : static_cast<int>(std::min<int64_t>({int64_t{used} * kSharesPerThread, byWork,
                                                             int64_t{job.nx - 2}}));
    shares = std::max(shares, used);
}

/// Holds the object's barrier for an operation that runs without a team, so that no
/// team or other marking uses the object meanwhile.
class ObjectClaim {
public:
    explicit ObjectClaim(SmokeDynamicsMem& o) : o_(o)
    {
        if (!o_.barrier.TryClaim()) throw VfError(L"Another threaded operation is running on this object.");
    }
    ~ObjectClaim() { o_.barrier.Release(); }
    ObjectClaim(const ObjectClaim&) = delete;
    ObjectClaim& operator=(const ObjectClaim&) = delete;

private:
    SmokeDynamicsMem& o_;
};

}  // namespace

void SmokeDynamicsMem::MarkEmptyVoxelsWorker(int threadIndex, int threadCount, int selector)
{
    if (threadCount < 1 || threadIndex < 0 || threadIndex >= threadCount) return;
    const MarkJob job = JobOf(*this, selector);
    if (!job.valid) return;
    // A direct caller runs one share alone; the threaded operations below keep the
    // planes other shares read until every share has read them. A caller marking the
    // whole grid works in the object's kept rows; one share of several (called from a
    // host's own threads) in rows of its own.
    if (threadCount == 1) {
        MarkingKeep& keep = KeepOf(*this);
        PrepareKeep(keep, job, 1, 0);
        MarkShare(*this, job, 0, 1, keep.rows[0], nullptr);
        return;
    }
    MarkRows rows;
    SlabMarker::FitRows(rows, job.in.count, job.ny, job.nz);
    MarkShare(*this, job, threadIndex, threadCount, rows, nullptr);
}

int MarkEmptyVoxelsOnPool(SmokeDynamicsMem& object, int selector, int threads,
                          FunctionRef<void(size_t bytes)> beforeAllocation, const MarkingPoolSeam& seam)
{
    const ObjectClaim claim(object);
    object.cancelFlag.store(0, std::memory_order_relaxed);
    const MarkJob job = JobOf(object, selector);
    if (!job.valid) return 1;
    int used = 1, shares = 1;
    PoolSharesOf(job, threads, seam.cellsPerShare > 0 ? seam.cellsPerShare : kCellsPerShare, used, shares);
    MarkingKeep& keep = KeepOf(object);
    PrepareKeep(keep, job, used, shares, beforeAllocation);

    object.activeThreads = used;
    if (shares == 1) {
        MarkShare(object, job, 0, 1, keep.rows[0], nullptr);
        object.activeThreads = 0;
        return 1;
    }
    // Shares are taken from a counter by whichever thread comes first, each thread in
    // its own working rows; a helper the pool cannot give leaves its shares to the
    // others. Nothing in a share allocates or throws.
    std::atomic<int> nextShare{0}, nextRows{0};
    auto work = [&] {
        MarkRows& rows = keep.rows[static_cast<size_t>(nextRows.fetch_add(1))];
        for (int s = nextShare.fetch_add(1); s < shares; s = nextShare.fetch_add(1))
            MarkShare(object, job, s, shares, rows, &keep.planes[static_cast<size_t>(s)]);
    };
    (seam.pool ? *seam.pool : HelperPool::Shared()).Run(static_cast<size_t>(used - 1), work);
    // Every share is done reading: the end planes are written in share order.
    for (int s = 0; s < shares; ++s) ApplyDeferred(object, keep.planes[static_cast<size_t>(s)]);
    object.activeThreads = 0;
    return used;
}

void SmokeDynamicsMem::MarkEmptyVoxels(int selector)
{
    // The shares are bounded by the work, and the result is the same for every count;
    // helpers beyond the idle processors would only take turns with other work.
    const auto allowed = static_cast<size_t>(std::max(ProcessorCount(), 1));
    MarkEmptyVoxelsOnPool(*this, selector, 1 + static_cast<int>(cache_detail::HelpersFor(allowed, allowed - 1)));
}

void SmokeDynamicsMem::FillObstacleVoxels()
{
    auto* flags = static_cast<uint16_t*>(fieldData[FIELD_FLAGS]);
    if (!flags) return;
    const int nx = Nx();
    const int ny = Ny();
    const int nz = Nz();
    if (nx < 3 || ny < 3 || nz < 3) return;
    const int64_t sx = strideX;

    float* present[7];
    int count = 0;
    for (FieldId id : {FIELD_OUT_SMOKE, FIELD_OUT_FIRE, FIELD_OUT_TEMPERATURE, FIELD_OUT_VELOCITY_X,
                       FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z, FIELD_OUT_OXYGEN}) {
        if (fieldData[id]) present[count++] = static_cast<float*>(fieldData[id]);
    }
    if (count == 0) return;

    auto forInterior = [&](auto&& body) {
        for (int x = 1; x < nx - 1; ++x)
            for (int y = 1; y < ny - 1; ++y) {
                const int64_t row = static_cast<int64_t>(x) * sx + static_cast<int64_t>(y) * nz;
                for (int z = 1; z < nz - 1; ++z) body(row + z);
            }
    };

    // Obstacle voxels take the average of their free neighbourhood. They read only
    // free voxels and write only obstacle voxels, so the order of the pass does not
    // matter; the divisor stays 27 however many neighbours were free.
    forInterior([&](int64_t i) {
        if ((flags[i] & VOXEL_OBSTACLE) == 0) return;
        for (int c = 0; c < count; ++c) {
            const float* values = present[c];
            float sum = 0.0f;
            for (int dx = -1; dx <= 1; ++dx)
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dz = -1; dz <= 1; ++dz) {
                        const int64_t n = i + dx * sx + static_cast<int64_t>(dy) * nz + dz;
                        if (!IsSolid(flags[n])) sum += values[n];
                    }
            present[c][i] = sum / 27.0f;
        }
    });

    // Every other voxel (walls included) is attenuated by its share of free
    // neighbours, itself counted.
    forInterior([&](int64_t i) {
        if (flags[i] & VOXEL_OBSTACLE) return;
        int solid = 0;
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dz = -1; dz <= 1; ++dz)
                    solid += IsSolid(flags[i + dx * sx + static_cast<int64_t>(dy) * nz + dz]) ? 1 : 0;
        if (solid == 0) return;  // a factor of exactly 1
        const float factor = static_cast<float>(27 - solid) / 27.0f;
        for (int c = 0; c < count; ++c) present[c][i] *= factor;
    });
}
