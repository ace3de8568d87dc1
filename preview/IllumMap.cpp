// The illumination map: the light of the host's lights at every voxel centre,
// computed by the host's threads, optionally at half resolution with refinement.
//
// Half resolution lights the voxels whose x, y and z are all even (pass 2), then
// refines each even plane along z (pass 3) and y (pass 4), and each odd plane along x
// (pass 5): a voxel between two lit neighbours that differ by less than the threshold
// takes their mean, every other voxel is lit. Pass 5 of an odd plane reads both even
// planes beside it, so it runs in the call that finishes refining the later of the
// two: no call ever waits for another, a host may call its thread indices one after
// another on one thread, and the map does not depend on the order of the calls.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "core/FieldIds.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VoxelFlags.h"
#include "preview/IllumSampling.h"
#include "preview/ShadingTypes.h"

namespace {

// Bits of illumPlaneState.
constexpr uint8_t kPlaneLit = 1;      // pass 1, or pass 2 of an even plane
constexpr uint8_t kPlaneRefined = 2;  // passes 3 and 4 of an even plane
constexpr uint8_t kPlaneFinished = 4; // pass 5 of an odd plane

template <class T>
void FreeArray(T*& p)
{
    delete[] p;
    p = nullptr;
}

/// The grid the map covers, and the world position of voxel centres.
struct MapGrid {
    int32_t nx, ny, nz;
    int64_t strideX;
    float voxel;
    SDPoint3 base;  // world position of the centre of voxel (0, 0, 0) minus half a voxel

    explicit MapGrid(const SmokeDynamicsMem& o)
        : nx(o.Nx()), ny(o.Ny()), nz(o.Nz()), strideX(int64_t{o.Ny()} * o.Nz()), voxel(o.voxelSize)
    {
        base = SDPoint3(-o.halfLmax.x + o.gridAxis[0].origin, -o.halfLmax.y + o.gridAxis[1].origin,
                        o.gridAxis[2].origin);
    }
    SDPoint3 Centre(int x, int y, int z) const
    {
        return SDPoint3((static_cast<float>(x) + 0.5f) * voxel + base.x, (static_cast<float>(y) + 0.5f) * voxel + base.y,
                        (static_cast<float>(z) + 0.5f) * voxel + base.z);
    }
};

}  // namespace

int SmokeDynamicsMem::BeginIllumMap(IllumShader* shader, const char* mapPath)
{
    illumInProgress = 1;
    illumLoaded = 0;
    illumMapPath = mapPath ? mapPath : "";
    if (cellCount <= 0 || !fieldData[FIELD_FLAGS]) return 0;

    FreeArray(illumRefineMarks);
    FreeArray(illumClass);
    illumAllocFailed = false;
    illumGatherFailed = false;
    illumArraysValid = false;

    FreeArray(illumRed);
    FreeArray(illumGreen);
    FreeArray(illumBlue);
    const size_t n = static_cast<size_t>(cellCount);
    illumRed = new (std::nothrow) float[n];
    illumGreen = new (std::nothrow) float[n];
    illumBlue = new (std::nothrow) float[n];
    if (!illumRed || !illumGreen || !illumBlue) {
        illumAllocFailed = true;
        FreeArray(illumRed);
        FreeArray(illumGreen);
        FreeArray(illumBlue);
        return 0;
    }
    std::memset(illumRed, 0, n * sizeof(float));
    std::memset(illumGreen, 0, n * sizeof(float));
    std::memset(illumBlue, 0, n * sizeof(float));
    illumArraysValid = true;

    // A fresh record of which planes the passes lit.
    illumPlaneState = std::vector<std::atomic<uint8_t>>(static_cast<size_t>(Nx()));
    illumPlaneNeighbours = std::vector<std::atomic<uint8_t>>(static_cast<size_t>(Nx()));

    if (!illumMapPath.empty()) {
        illumLoaded = LoadIllumMap() ? 1 : 0;
        if (illumLoaded) return 1;
    }
    IllumMapPrepare(shader);
    return illumClass && !illumAllocFailed ? 1 : 0;
}

bool SmokeDynamicsMem::IllumMapPrepare(IllumShader* shader)
{
    const size_t n = static_cast<size_t>(cellCount);
    illumClass = new (std::nothrow) uint8_t[n];
    if (!illumClass) {
        illumAllocFailed = true;
        return false;
    }
    std::memset(illumClass, 0, n);
    const MapGrid g(*this);
    if (illumHalfRes) {
        illumRefineMarks = new (std::nothrow) uint8_t[n];
        if (!illumRefineMarks) {
            illumAllocFailed = true;
            return false;
        }
        std::memset(illumRefineMarks, 0, n);
        for (int x = 0; x < g.nx; x += 2)
            for (int y = 0; y < g.ny; y += 2)
                for (int z = 0; z < g.nz; z += 2) illumRefineMarks[x * g.strideX + int64_t{y} * g.nz + z] = 2;
    }

    // Classification.
    const uint16_t* flags = static_cast<const uint16_t*>(fieldData[FIELD_FLAGS]);
    const illum::SampleSources sources(*this, false);
    VoxelSample sample{};
    for (int64_t i = 0; i < cellCount; ++i) {
        sources.Fill(sample, i, 2);
        uint8_t c = shader ? shader->Classify(&sample) : 0;
        if (!(flags[i] & VOXEL_EMPTY)) c |= 1;
        illumClass[i] = c;
    }

    // Dilation of bit 1 over each 3x3x3 neighbourhood (clipped at the faces), as three
    // one-dimensional passes of a copy of the bit: along z, then y, then x. A cell takes
    // bit 1 when it has bit 0 and a neighbour had bit 1 before the dilation; a cell that
    // carried bit 7 (the sweep's mark) takes bit 1 too and loses bit 7.
    uint8_t* near = new (std::nothrow) uint8_t[n];
    std::vector<uint8_t> line;
    try {
        line.resize(static_cast<size_t>(std::max<int64_t>(g.strideX, g.nz)));
    } catch (const std::bad_alloc&) {
        FreeArray(near);
    }
    if (!near) {
        // No memory for the copy: the literal sweep, marking in bit 7.
        for (int x = 0; x < g.nx; ++x)
            for (int y = 0; y < g.ny; ++y)
                for (int z = 0; z < g.nz; ++z) {
                    uint8_t& c = illumClass[x * g.strideX + int64_t{y} * g.nz + z];
                    if (!(c & 1) || (c & 2)) continue;
                    bool found = false;
                    for (int i = std::max(x - 1, 0); i <= std::min(x + 1, g.nx - 1) && !found; ++i)
                        for (int j = std::max(y - 1, 0); j <= std::min(y + 1, g.ny - 1) && !found; ++j)
                            for (int k = std::max(z - 1, 0); k <= std::min(z + 1, g.nz - 1); ++k)
                                if (illumClass[i * g.strideX + int64_t{j} * g.nz + k] & 2) {
                                    found = true;
                                    break;
                                }
                    if (found) c |= 0x80;
                }
        for (size_t i = 0; i < n; ++i)
            if (illumClass[i] & 0x80) illumClass[i] = static_cast<uint8_t>((illumClass[i] & 0x7F) | 2);
        return !illumAllocFailed;
    }
    // z: each column.
    for (int64_t row = 0; row < int64_t{g.nx} * g.ny; ++row) {
        const uint8_t* c = illumClass + row * g.nz;
        uint8_t* out = near + row * g.nz;
        for (int z = 0; z < g.nz; ++z) {
            uint8_t v = c[z];
            if (z > 0) v |= c[z - 1];
            if (z + 1 < g.nz) v |= c[z + 1];
            out[z] = v & 2;
        }
    }
    // y: in place, keeping the previous row.
    for (int x = 0; x < g.nx; ++x) {
        uint8_t* plane = near + x * g.strideX;
        std::fill(line.begin(), line.begin() + g.nz, uint8_t{0});
        for (int y = 0; y < g.ny; ++y) {
            uint8_t* row = plane + int64_t{y} * g.nz;
            const uint8_t* next = y + 1 < g.ny ? row + g.nz : nullptr;
            for (int z = 0; z < g.nz; ++z) {
                const uint8_t own = row[z];
                row[z] = own | line[z] | (next ? next[z] : 0);
                line[z] = own;
            }
        }
    }
    // x: in place, keeping the previous plane.
    std::fill(line.begin(), line.begin() + g.strideX, uint8_t{0});
    for (int x = 0; x < g.nx; ++x) {
        uint8_t* plane = near + x * g.strideX;
        const uint8_t* next = x + 1 < g.nx ? plane + g.strideX : nullptr;
        for (int64_t k = 0; k < g.strideX; ++k) {
            const uint8_t own = plane[k];
            plane[k] = own | line[k] | (next ? next[k] : 0);
            line[k] = own;
        }
    }
    for (size_t i = 0; i < n; ++i) {
        const uint8_t c = illumClass[i];
        if ((c & 0x80) || ((c & 1) && near[i])) illumClass[i] = static_cast<uint8_t>((c & 0x7F) | 2);
    }
    delete[] near;
    return !illumAllocFailed;
}

void SmokeDynamicsMem::IllumMapHalfResPass(int t, int count, int pass, ShadeLights* lights)
{
    const MapGrid g(*this);
    const float threshold = illumRefineThreshold;

    // Lights the voxels of plane x that pass p lights: every classified voxel in pass
    // 1, else those whose mark is p.
    float* const red = illumRed;
    float* const green = illumGreen;
    float* const blue = illumBlue;
    const uint8_t* const classes = illumClass;
    const uint8_t* const marks = illumRefineMarks;
    const int lightCount = lights ? lights->count : 0;
    const auto lightPlane = [&](int x, int p) {
        const int ny = g.ny, nz = g.nz;
        const float cx = (static_cast<float>(x) + 0.5f) * g.voxel + g.base.x;
        for (int y = 0; y < ny; ++y) {
            const int64_t row = x * g.strideX + int64_t{y} * nz;
            const float cy = (static_cast<float>(y) + 0.5f) * g.voxel + g.base.y;
            for (int z = 0; z < nz; ++z) {
                const int64_t i = row + z;
                const uint8_t c = classes[i];
                if (c == 0 || (p >= 2 && marks[i] != p)) continue;
                const SDPoint3 centre(cx, cy, (static_cast<float>(z) + 0.5f) * g.voxel + g.base.z);
                const uint32_t parameter = (c >> 1) & 1u;
                SDColor sum;
                for (int l = 0; l < lightCount; ++l) {
                    SDColor one;
                    lights->Illuminate(centre, l, &one, parameter);
                    sum += one;
                }
                red[i] = std::max(red[i] + sum.r, 0.0f);
                green[i] = std::max(green[i] + sum.g, 0.0f);
                blue[i] = std::max(blue[i] + sum.b, 0.0f);
            }
        }
    };
    // Voxel i takes the mean of its neighbours at i - step and i + step when they are
    // close enough; else it is marked for lighting by pass `mark`. The last voxel of
    // its axis has no upper neighbour and is always marked.
    const auto refine = [&](int64_t i, int64_t step, bool last, uint8_t mark) {
        if (!last) {
            const int64_t a = i - step, b = i + step;
            if (std::fabs(illumRed[a] - illumRed[b]) < threshold &&
                std::fabs(illumGreen[a] - illumGreen[b]) < threshold &&
                std::fabs(illumBlue[a] - illumBlue[b]) < threshold) {
                illumRed[i] = (illumRed[a] + illumRed[b]) * 0.5f;
                illumGreen[i] = (illumGreen[a] + illumGreen[b]) * 0.5f;
                illumBlue[i] = (illumBlue[a] + illumBlue[b]) * 0.5f;
                return;
            }
        }
        illumRefineMarks[i] = mark;
    };
    const auto refinePlane = [&](int x, int p) {
        const int64_t base = x * g.strideX;
        if (p == 3) {
            for (int y = 0; y < g.ny; y += 2)
                for (int z = 1; z < g.nz; z += 2) refine(base + int64_t{y} * g.nz + z, 1, z + 1 >= g.nz, 3);
        } else if (p == 4) {
            for (int y = 1; y < g.ny; y += 2)
                for (int z = 0; z < g.nz; ++z) refine(base + int64_t{y} * g.nz + z, g.nz, y + 1 >= g.ny, 4);
        } else {
            for (int64_t k = 0; k < g.strideX; ++k) refine(base + k, g.strideX, x + 1 >= g.nx, 5);
        }
        lightPlane(x, p);
    };

    if (pass == 1 || pass == 2) {
        const int first = pass == 1 ? t : 2 * t;
        const int step = pass == 1 ? count : 2 * count;
        for (int x = first; x < g.nx; x += step) {
            lightPlane(x, pass);
            illumPlaneState[x].fetch_or(kPlaneLit, std::memory_order_acq_rel);
        }
        return;
    }

    // Passes 3 and 4 on this call's even planes. The call that refines the second of
    // an odd plane's even neighbours (the only one, for a last plane) runs its pass 5.
    const auto finishOdd = [&](int q) {
        if (q < 0 || q >= g.nx) return;
        const int needed = q + 1 < g.nx ? 2 : 1;
        if (illumPlaneNeighbours[q].fetch_add(1, std::memory_order_acq_rel) + 1 != needed) return;
        refinePlane(q, 5);
        illumPlaneState[q].fetch_or(kPlaneFinished, std::memory_order_acq_rel);
    };
    for (int x = 2 * t; x < g.nx; x += 2 * count) {
        refinePlane(x, 3);
        refinePlane(x, 4);
        illumPlaneState[x].fetch_or(kPlaneRefined, std::memory_order_acq_rel);
        finishOdd(x - 1);
        finishOdd(x + 1);
    }
}

bool SmokeDynamicsMem::IllumPassesComplete() const
{
    const int nx = Nx();
    if (illumPlaneState.size() != static_cast<size_t>(nx)) return false;
    for (int x = 0; x < nx; ++x) {
        const uint8_t s = illumPlaneState[x].load(std::memory_order_acquire);
        uint8_t needed = kPlaneLit;
        if (illumHalfRes) needed = (x % 2 == 0) ? (kPlaneLit | kPlaneRefined) : kPlaneFinished;
        if ((s & needed) != needed) return false;
    }
    return true;
}

namespace {

/// Whether the passes may run: the map was not loaded and every array they use exists.
bool PassesReady(const SmokeDynamicsMem& o)
{
    return !o.illumLoaded && o.cellCount > 0 && o.fieldData[FIELD_FLAGS] && o.illumRed && o.illumGreen &&
           o.illumBlue && o.illumClass && (!o.illumHalfRes || o.illumRefineMarks) &&
           o.illumPlaneState.size() == static_cast<size_t>(o.Nx());
}

}  // namespace

int SmokeDynamicsMem::IllumMapPassThread(int threadIndex, int threadCount, uint64_t, ShadeLights* lights)
{
    if (!PassesReady(*this)) return 0;
    if (threadCount < 1 || threadIndex < 0 || threadIndex >= threadCount) return 0;
    IllumMapHalfResPass(threadIndex, threadCount, illumHalfRes ? 2 : 1, lights);
    return 1;
}

int SmokeDynamicsMem::IllumMapRefineThread(int threadIndex, int threadCount, uint64_t, ShadeLights* lights)
{
    if (!PassesReady(*this)) return 0;
    if (threadCount < 1 || threadIndex < 0 || threadIndex >= threadCount) return 0;
    // One call runs passes 3 and 4 of its planes and pass 5 of the odd planes it completes.
    if (illumHalfRes) IllumMapHalfResPass(threadIndex, threadCount, 3, lights);
    return 1;
}

void SmokeDynamicsMem::IllumMapScaleAndFree()
{
    if (illumRed && illumMultiplier != 1.0f) {
        const float m = illumMultiplier;
        for (float* a : {illumRed, illumGreen, illumBlue}) {
            if (!a) continue;
            for (int64_t i = 0; i < cellCount; ++i) a[i] *= m;
        }
    }
    FreeArray(illumRefineMarks);
    FreeArray(illumClass);
}

void SmokeDynamicsMem::FinishIllumMap(IllumShader* shader, uint64_t)
{
    // "In progress" ends with this call however it ends.
    struct EndProgress {
        int32_t& flag;
        ~EndProgress() { flag = 0; }
    } endProgress{illumInProgress};

    if (cellCount <= 0 || !fieldData[FIELD_FLAGS]) return;

    // Only a map whose passes lit every plane is worth keeping: a map stopped early
    // would be loaded later as if it were complete.
    if (!illumLoaded && !illumMapPath.empty() && !illumAllocFailed && IllumPassesComplete()) SaveIllumMap();

    IllumMapScaleAndFree();

    const auto releaseOnFailure = [this] {
        if (!illumRed || !illumGreen || !illumBlue) {
            illumAllocFailed = true;
            if (illumGatherOn) illumGatherFailed = true;
        }
        if (illumAllocFailed || illumGatherFailed) {
            FreeArray(illumRed);
            FreeArray(illumGreen);
            FreeArray(illumBlue);
            FreeArray(illumRefineMarks);
            FreeArray(illumClass);
            illumArraysValid = false;
        }
    };

    if (illumGatherOn && (illumEmissionGain > 0.0f || illumScatterGain > 0.0f) && !illumAllocFailed &&
        !illumGatherFailed && illumRed && illumGreen && illumBlue) {
        try {
            illumInProgress = 1;
            RunIllumGather(shader);
        } catch (...) {
            illumGatherFailed = true;
            releaseOnFailure();
            throw;
        }
    }
    releaseOnFailure();
}
