// Grid minimizing. The crop uses the work fields of BeginProcessing(3): each kept field
// is packed into a work field and the two swap storage, so the field ends up in the
// work field's old (large enough) storage and the work field takes the old one, which
// EndProcessing(3) releases. Colour keeps its own storage: it is packed into the float
// work field used as a 16-bit buffer and copied back.
//
// Threads share the work by x: the scan takes interleaved blocks of planes and each
// copy takes one x-range of the new grid; barriers separate the copies of one field
// from its swap, which thread 0 makes alone.
#include "cache/MinimizeGrid.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <vector>

#include "cache/BoxCopy.h"
#include "cache/NativeFrameLayout.h"
#include "core/SimulationHost.h"
#include "core/SmokeDynamicsMem.h"
#include "platform/Processors.h"
#include "platform/StepBarrier.h"

namespace {

// A value counts as data when its magnitude is at least 0.01. This is the smallest
// float not below 0.01, so the float compare decides exactly as the real number would
// (0.01f itself lies just below 0.01).
constexpr float kDataThreshold = 0x1.47ae16p-7f;

// A cell counts as data when any of these holds it (null: channel not kept).
struct DataSources {
    const float* scalars[3] = {};  // temperature, smoke, fire
    int scalarCount = 0;
    const uint16_t* colour[3] = {};  // red, green, blue; all null when colour is not kept
};

using Floats4 = float __attribute__((vector_size(16)));
using Ints4 = int32_t __attribute__((vector_size(16)));

// Whether any |p[i]| >= threshold for i in [0, n): branch-free blocks of sixteen in
// four-lane vectors (one instruction each on every x86-64), so an empty row is one
// streaming pass. NaN never counts.
bool AnyScalar(const float* p, int64_t n)
{
    const Ints4 absMask = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
    const Floats4 threshold = {kDataThreshold, kDataThreshold, kDataThreshold, kDataThreshold};
    auto counts = [&](const float* q) {
        Floats4 v;
        std::memcpy(&v, q, sizeof v);
        const Floats4 magnitude = std::bit_cast<Floats4>(std::bit_cast<Ints4>(v) & absMask);
        return magnitude >= threshold;
    };
    int64_t i = 0;
    Ints4 any = {};
    for (; i + 16 <= n; i += 16) any |= counts(p + i) | counts(p + i + 4) | counts(p + i + 8) | counts(p + i + 12);
    for (; i + 4 <= n; i += 4) any |= counts(p + i);
    bool found = (any[0] | any[1] | any[2] | any[3]) != 0;
    for (; i < n && !found; ++i) found = std::fabs(p[i]) >= kDataThreshold;
    return found;
}

bool AnyColour(const uint16_t* p, int64_t n)
{
    uint64_t any = 0;
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        uint64_t word;
        std::memcpy(&word, p + i, sizeof word);
        any |= word;
    }
    for (; i < n; ++i) any |= p[i];
    return any != 0;
}

bool AnyData(const DataSources& d, int64_t begin, int64_t end)
{
    const int64_t n = end - begin;
    for (int c = 0; c < d.scalarCount; ++c)
        if (AnyScalar(d.scalars[c] + begin, n)) return true;
    if (d.colour[0])
        for (const uint16_t* component : d.colour)
            if (AnyColour(component + begin, n)) return true;
    return false;
}

bool CellHoldsData(const DataSources& d, int64_t i)
{
    for (int c = 0; c < d.scalarCount; ++c)
        if (std::fabs(d.scalars[c][i]) >= kDataThreshold) return true;
    return d.colour[0] && (d.colour[0][i] | d.colour[1][i] | d.colour[2][i]) != 0;
}

// Blocks of cells tested at once before a search narrows down to single cells.
constexpr int64_t kSearchBlock = 64;

// First index in [begin, end) holding data, or -1.
int64_t FirstData(const DataSources& d, int64_t begin, int64_t end)
{
    for (int64_t block = begin; block < end; block += kSearchBlock) {
        const int64_t blockEnd = block + kSearchBlock < end ? block + kSearchBlock : end;
        if (!AnyData(d, block, blockEnd)) continue;
        for (int64_t i = block; i < blockEnd; ++i)
            if (CellHoldsData(d, i)) return i;
    }
    return -1;
}

// Last index in [begin, end) holding data, or -1.
int64_t LastData(const DataSources& d, int64_t begin, int64_t end)
{
    for (int64_t blockEnd = end; blockEnd > begin; blockEnd -= kSearchBlock) {
        const int64_t block = blockEnd - kSearchBlock > begin ? blockEnd - kSearchBlock : begin;
        if (!AnyData(d, block, blockEnd)) continue;
        for (int64_t i = blockEnd - 1; i >= block; --i)
            if (CellHoldsData(d, i)) return i;
    }
    return -1;
}

struct DataBox {
    int32_t min[3] = {9999, 9999, 9999};
    int32_t max[3] = {0, 0, 0};
    bool found = false;

    void Take(const DataBox& other)
    {
        if (!other.found) return;
        if (!found) {
            *this = other;
            return;
        }
        for (int a = 0; a < 3; ++a) {
            min[a] = std::min(min[a], other.min[a]);
            max[a] = std::max(max[a], other.max[a]);
        }
    }
};

// Planes per block of the scan; blocks go round the threads so that each gets some of
// the empty border and some of the data.
constexpr int32_t kScanBlock = 2;

// The smallest box holding every data cell of the planes this thread scans. Whole rows
// are tested only outside the box found so far; inside it, only the parts of the row
// beyond its z extent can widen it, so the data region itself is mostly skipped.
DataBox FindDataBox(const DataSources& d, const int32_t n[3], int index, int count)
{
    const int32_t nx = n[0], ny = n[1], nz = n[2];
    DataBox box;
    const int64_t stride = int64_t{ny} * nz;
    for (int32_t x = 0; x < nx; ++x) {
        if ((x / kScanBlock) % count != index) continue;
        for (int32_t y = 0; y < ny; ++y) {
            const int64_t row = x * stride + int64_t{y} * nz;
            const bool insideXY = box.found && x >= box.min[0] && x <= box.max[0] && y >= box.min[1] &&
                                  y <= box.max[1];
            if (insideXY) {
                if (box.min[2] > 0) {
                    const int64_t first = FirstData(d, row, row + box.min[2]);
                    if (first >= 0) box.min[2] = static_cast<int32_t>(first - row);
                }
                if (box.max[2] < nz - 1) {
                    const int64_t last = LastData(d, row + box.max[2] + 1, row + nz);
                    if (last >= 0) box.max[2] = static_cast<int32_t>(last - row);
                }
                continue;
            }
            // Most rows outside the data are empty: one pass over the whole row says so.
            if (!AnyData(d, row, row + nz)) continue;
            const int64_t first = FirstData(d, row, row + nz);
            if (first < 0) continue;
            const int64_t last = LastData(d, first, row + nz);
            DataBox cells;
            cells.found = true;
            cells.min[0] = cells.max[0] = x;
            cells.min[1] = cells.max[1] = y;
            cells.min[2] = static_cast<int32_t>(first - row);
            cells.max[2] = static_cast<int32_t>(last - row);
            box.Take(cells);
        }
    }
    return box;
}

// The crop decided from the data box: per axis the new cell count and the first old
// cell kept.
struct Crop {
    bool cropped = false;
    int32_t newN[3] = {};
    int32_t offset[3] = {};
    int32_t newN0[3] = {};  // the grid's offsets after the crop (PlaceCrop)
    CopyBoxRegion region;
};

// The part of the old grid that the crop keeps, as the box copy takes it.
void SetRegion(Crop& crop, const int32_t oldN[3])
{
    CopyBoxRegion& r = crop.region;
    r = CopyBoxRegion{};
    r.xEnd = crop.newN[0];
    r.yEnd = crop.newN[1];
    r.zEnd = crop.newN[2];
    r.oldN0x = crop.offset[0];
    r.oldN0y = crop.offset[1];
    r.oldN0z = crop.offset[2];
    r.oldNx = oldN[0];
    r.oldNy = oldN[1];
    r.oldNz = oldN[2];
}

Crop DecideCrop(const DataBox& box, const int32_t oldN[3])
{
    Crop crop;
    if (!box.found) return crop;
    for (int a = 0; a < 3; ++a) {
        int32_t lower = std::max(box.min[a] - 1, 0);
        int32_t upper = std::min(box.max[a] + 1, oldN[a] - 1);
        if (upper - lower == 1) {
            lower = 0;
            upper = 1;
        }
        // Fewer than 8 cells is below the smallest grid: such an axis stays whole.
        if (upper - lower + 1 >= 8) {
            crop.newN[a] = upper - lower + 1;
            crop.offset[a] = lower;
        } else {
            crop.newN[a] = oldN[a];
            crop.offset[a] = 0;
        }
        crop.cropped |= crop.newN[a] != oldN[a];
    }
    SetRegion(crop, oldN);
    return crop;
}

// The fields that a crop with this mask moves, float fields apart from the rest.
struct MovePlan {
    bool flags = false;
    bool colour = false;
    std::vector<FieldId> floats;
};

MovePlan PlanMoves(const SmokeDynamicsMem& o, ChannelMask keep)
{
    MovePlan plan;
    plan.flags = o.fieldData[FIELD_FLAGS] != nullptr;
    if (keep & CHANNEL_TEMP) plan.floats.push_back(FIELD_OUT_TEMPERATURE);
    if (keep & CHANNEL_SMOKE) plan.floats.push_back(FIELD_OUT_SMOKE);
    if (keep & CHANNEL_FIRE) plan.floats.push_back(FIELD_OUT_FIRE);
    if (keep & CHANNEL_OXY) plan.floats.push_back(FIELD_OUT_OXYGEN);
    plan.colour = (keep & CHANNEL_COL) != 0;
    if (keep & CHANNEL_VEL)
        plan.floats.insert(plan.floats.end(), {FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z});
    // The texture sets and HFenergy move whenever they exist: their sizes must follow
    // the grid whatever the mask says.
    if (o.fieldData[FIELD_OUT_TEXTURE_X])
        plan.floats.insert(plan.floats.end(), {FIELD_OUT_TEXTURE_X, FIELD_OUT_TEXTURE_Y, FIELD_OUT_TEXTURE_Z});
    if (o.fieldData[FIELD_OUT_TEXTURE_BX])
        plan.floats.insert(plan.floats.end(), {FIELD_OUT_TEXTURE_BX, FIELD_OUT_TEXTURE_BY, FIELD_OUT_TEXTURE_BZ});
    if (o.fieldData[FIELD_HFENERGY]) plan.floats.push_back(FIELD_HFENERGY);
    return plan;
}

// The first field the plan needs that has no storage, or -1.
int MissingField(const SmokeDynamicsMem& o, const MovePlan& plan)
{
    std::vector<FieldId> needed = plan.floats;
    if (plan.flags) needed.push_back(FIELD_WORK_U16);
    if (plan.colour) needed.insert(needed.end(), {FIELD_COLOR_R, FIELD_COLOR_G, FIELD_COLOR_B});
    if (!plan.floats.empty() || plan.colour) needed.push_back(FIELD_WORK1);
    for (FieldId id : needed)
        if (!o.fieldData[id]) return id;
    return -1;
}

// One thread's share of moving the fields: x-range [x0, x1) of the new grid.
void MoveFields(SmokeDynamicsMem& o, const MovePlan& plan, const Crop& crop, int index, int count)
{
    CopyBoxRegion part = crop.region;
    part.xBegin = static_cast<int32_t>(int64_t{crop.newN[0]} * index / count);
    part.xEnd = static_cast<int32_t>(int64_t{crop.newN[0]} * (index + 1) / count);
    const int64_t plane = int64_t{crop.newN[1]} * crop.newN[2];
    const int64_t first = part.xBegin * plane;  // first packed cell of this share
    const size_t cells = static_cast<size_t>((part.xEnd - part.xBegin) * plane);

    if (plan.flags) {
        CopyBoxU16(static_cast<const uint16_t*>(o.fieldData[FIELD_FLAGS]),
                   static_cast<uint16_t*>(o.fieldData[FIELD_WORK_U16]) + first, &part);
        o.Sync(index, count, [&] { o.SwapFields(FIELD_WORK_U16, FIELD_FLAGS); });
    }
    if (plan.colour) {
        for (FieldId id : {FIELD_COLOR_R, FIELD_COLOR_G, FIELD_COLOR_B}) {
            auto* buffer = static_cast<uint16_t*>(o.fieldData[FIELD_WORK1]) + first;
            auto* own = static_cast<uint16_t*>(o.fieldData[id]);
            CopyBoxU16(own, buffer, &part);
            // Every share must be read before any is written back over the same array.
            o.Sync(index, count);
            std::memcpy(own + first, buffer, cells * sizeof(uint16_t));
        }
        // The float copies below use the same buffer at other offsets.
        o.Sync(index, count);
    }
    for (FieldId id : plan.floats) {
        CopyBoxFloat(static_cast<const float*>(o.fieldData[id]), static_cast<float*>(o.fieldData[FIELD_WORK1]) + first,
                     &part);
        o.Sync(index, count, [&] { o.SwapFields(FIELD_WORK1, id); });
    }
}

// Whether a frame whose axis `a` is cut to n cells from offset n0, the other axes as
// they are, keeps the rules every reader holds a header to (a fixed grid's crop lies
// inside its container's whole cells; a size is its cells times the voxel size).
bool AxisCropHolds(SmokeDynamicsMem& o, int a, int32_t n0, int32_t n)
{
    vfCacheHeader grid;
    o.GetGeometry(grid);
    grid.N[a] = n;
    grid.N0[a] = n0;
    grid.L[a] = static_cast<float>(n) * o.voxelSize;
    return KvcWriterRuleError(KvcHeaderFor(grid, 0.0f, CHANNEL_FLAGS)) == nullptr;
}

// The grid's offsets after the crop, added in 64 bits; false when the cropped grid
// would start or end outside the range every loader accepts, and then nothing may move.
// An axis whose crop a reader would refuse (a fixed grid's container holding fewer whole
// cells than the grid, as some converted frames have) stays whole instead.
bool PlaceCrop(SmokeDynamicsMem& o, Crop& crop, const int32_t oldN[3])
{
    for (int a = 0; a < 3; ++a) {
        const int64_t n0 = int64_t{o.gridCells[a].N0} + crop.offset[a];
        if (n0 < -kKvcCellBound || n0 > kKvcCellBound || n0 + crop.newN[a] > kKvcCellBound) return false;
        crop.newN0[a] = static_cast<int32_t>(n0);
    }
    bool kept = false;
    for (int a = 0; a < 3; ++a)
        if (crop.newN[a] != oldN[a] && !AxisCropHolds(o, a, crop.newN0[a], crop.newN[a])) {
            crop.newN[a] = oldN[a];
            crop.offset[a] = 0;
            crop.newN0[a] = o.gridCells[a].N0;
            kept = true;
        }
    if (kept) {
        crop.cropped = false;
        for (int a = 0; a < 3; ++a) crop.cropped |= crop.newN[a] != oldN[a];
        SetRegion(crop, oldN);
    }
    return true;
}

void StoreCroppedGeometry(SmokeDynamicsMem& o, const Crop& crop)
{
    for (int a = 0; a < 3; ++a) {
        // An axis left whole keeps its size bit for bit: a fixed grid that fills its
        // container goes on filling it.
        if (crop.newN[a] != o.gridCells[a].N) o.gridAxis[a].L = static_cast<float>(crop.newN[a]) * o.voxelSize;
        o.gridCells[a].N = crop.newN[a];
        o.gridCells[a].N0 = crop.newN0[a];
        // The origin follows N0 as every loader derives it, so a world point still
        // lands on the same cell after the crop.
        o.gridAxis[a].origin = static_cast<float>(o.gridCells[a].N0) * o.voxelSize;
    }
    o.strideX = int64_t{crop.newN[1]} * crop.newN[2];
    o.cellCount = int64_t{crop.newN[0]} * o.strideX;
    o.UpdateWorldBounds();
}

// The work fields were made for the grid of BeginProcessing(3); a host may have loaded
// a larger frame since. Work fields that may be too small for the current grid are made
// again for it; one that cannot be had is then missing and the crop is refused.
void FitWorkFields(SmokeDynamicsMem& o)
{
    if (o.cellCount <= o.minimizeWorkCells) return;
    for (FieldId id : {FIELD_WORK_U16, FIELD_WORK1}) {
        if (!o.fieldData[id]) continue;  // never made: MissingField reports it
        o.FreeField(id);
        o.AllocateField(id);
    }
    o.minimizeWorkCells = o.cellCount;
}

// Grids below this many cells are minimized on the calling thread alone; more threads
// than kMaxThreads do not help a pass bound by memory bandwidth.
constexpr int64_t kThreadedCells = int64_t{1} << 20;
constexpr int kMaxThreads = 8;

}  // namespace

void MinimizeGridOnThreads(SmokeDynamicsMem& o, ChannelMask keep, int threads, const ThreadStarter& startThread)
{
    // Everything the crop will touch must exist, large enough, before anything moves: a
    // crop that stopped halfway would leave fields of two different layouts.
    FitWorkFields(o);
    const MovePlan plan = PlanMoves(o, keep);
    const int missing = MissingField(o, plan);
    if (missing >= 0) {
        if (o.host) {
            wchar_t text[100];
            std::swprintf(text, 100, L"WARNING: field %d missing, grid not minimized!", missing);
            o.host->Log(text, 0);
        }
        return;
    }

    DataSources data;
    if (keep & CHANNEL_TEMP) data.scalars[data.scalarCount++] = static_cast<const float*>(o.fieldData[FIELD_OUT_TEMPERATURE]);
    if (keep & CHANNEL_SMOKE) data.scalars[data.scalarCount++] = static_cast<const float*>(o.fieldData[FIELD_OUT_SMOKE]);
    if (keep & CHANNEL_FIRE) data.scalars[data.scalarCount++] = static_cast<const float*>(o.fieldData[FIELD_OUT_FIRE]);
    if (plan.colour) {
        // Any component counts: a cell holding only green or blue is still coloured.
        data.colour[0] = static_cast<const uint16_t*>(o.fieldData[FIELD_COLOR_R]);
        data.colour[1] = static_cast<const uint16_t*>(o.fieldData[FIELD_COLOR_G]);
        data.colour[2] = static_cast<const uint16_t*>(o.fieldData[FIELD_COLOR_B]);
    }

    const int32_t oldN[3] = {o.Nx(), o.Ny(), o.Nz()};
    const int requested = std::clamp(threads, 1, StepBarrier::kMaxThreads);
    std::vector<DataBox> boxes(static_cast<size_t>(requested));
    Crop crop;
    bool outOfRange = false;
    // The crop, once decided, runs to its end: a cancel or pause of the host has no
    // say here, since stopping between two fields would mix two layouts.
    auto kernel = [&](int index, int count) {
        boxes[static_cast<size_t>(index)] = FindDataBox(data, oldN, index, count);
        o.Sync(index, count, [&] {
            DataBox box;
            for (int t = 0; t < count; ++t) box.Take(boxes[static_cast<size_t>(t)]);
            crop = DecideCrop(box, oldN);
            if (crop.cropped && !PlaceCrop(o, crop, oldN)) {
                crop.cropped = false;
                outOfRange = true;
            }
        });
        if (crop.cropped) MoveFields(o, plan, crop, index, count);
    };
    const int64_t oldCells = o.cellCount;
    // Minimizing goes on without a word of a failed join.
    o.RunThreaded(requested, kernel, startThread, JoinReport::Quiet);
    if (outOfRange && o.host) o.host->Log(L"WARNING: grid offset out of range, grid not minimized!", 0);
    if (crop.cropped) {
        StoreCroppedGeometry(o, crop);
        // A work field that took part now holds a moved field's old storage, which was
        // made for at least the grid before the crop.
        o.minimizeWorkCells = oldCells;
    }
}

void SmokeDynamicsMem::MinimizeGrid(ChannelMask keep)
{
    const int threads = cellCount >= kThreadedCells ? std::min(ProcessorCount(), kMaxThreads) : 1;
    MinimizeGridOnThreads(*this, keep, threads);
}
