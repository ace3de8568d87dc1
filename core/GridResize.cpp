// Moving the walls of the adaptive grid: the new extent, the memory cap, and carrying
// every live field from the old layout into the new one a z-row at a time.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <limits>
#include <vector>

#include "core/GridMapping.h"
#include "core/SimulationHost.h"
#include "core/SmokeDynamicsMem.h"
#include "core/StreamingStores.h"
#include "core/VfError.h"
#include "platform/FieldMemory.h"
#include "platform/HelperPool.h"

namespace {

constexpr int64_t kMinCells = 8;

void HostLog(SmokeDynamicsMem& o, const wchar_t* format, ...)
{
    if (!o.host) return;
    wchar_t text[256];
    va_list args;
    va_start(args, format);
    std::vswprintf(text, sizeof text / sizeof text[0], format, args);
    va_end(args);
    o.host->Log(text, 0);
}

void DebugLine(SmokeDynamicsMem& o, const char* format, ...)
{
    if (!o.debugLog) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(o.debugLog, format, args);
    va_end(args);
    std::fflush(o.debugLog);
}

bool Simulated(SmokeDynamicsMem& o, ChannelMask bit) { return o.host != nullptr && o.host->IsSimulated(bit); }
bool Exported(SmokeDynamicsMem& o, ChannelMask bit) { return o.host != nullptr && o.host->IsExported(bit); }

bool Exists(const SmokeDynamicsMem& o, FieldId id) { return o.fieldData[id] != nullptr; }

/// Texture coordinate fields of either set and the axis whose coordinate they hold;
/// -1 for any other field.
int TextureAxis(FieldId id)
{
    if (id >= FIELD_TEXTURE_X && id <= FIELD_TEXTURE_BZ) return (id - FIELD_TEXTURE_X) % 3;
    if (id >= FIELD_OUT_TEXTURE_X && id <= FIELD_OUT_TEXTURE_BZ) return (id - FIELD_OUT_TEXTURE_X) % 3;
    return -1;
}

/// The overlap of the old grid (saved in `old`) and the current one, in container cells.
FieldCopyRegion OverlapRegion(const SmokeDynamicsMem& o, const vfCacheHeader& old)
{
    int32_t begin[3], end[3];
    for (int a = 0; a < 3; ++a) {
        const int64_t b = std::max<int64_t>(old.N0[a], o.gridCells[a].N0);
        const int64_t oldEnd = int64_t{old.N0[a]} + old.N[a];
        const int64_t newEnd = int64_t{o.gridCells[a].N0} + o.gridCells[a].N;
        const int64_t e = std::min(oldEnd, newEnd);
        begin[a] = static_cast<int32_t>(b);
        end[a] = static_cast<int32_t>(std::max(b, e));
    }
    FieldCopyRegion r;
    r.xBegin = begin[0];
    r.xEnd = end[0];
    r.yBegin = begin[1];
    r.yEnd = end[1];
    r.zBegin = begin[2];
    r.zEnd = end[2];
    r.newN0x = o.gridCells[0].N0;
    r.oldN0x = old.N0[0];
    r.newN0y = o.gridCells[1].N0;
    r.oldN0y = old.N0[1];
    r.newN0z = o.gridCells[2].N0;
    r.oldN0z = old.N0[2];
    r.oldNx = old.N[0];
    r.oldNy = old.N[1];
    r.oldNz = old.N[2];
    return r;
}

/// Copies the region from `src` (old layout) into `dst` (current layout of `o`). The
/// region is clipped to both grids first, so no region can reach outside either array.
/// With `zeroOutside`, every cell of `dst` outside the copied region is cleared in the
/// same pass (storage kept from an earlier move holds old bytes there).
///
/// The destination is written front to back: runs that are adjacent in both arrays go
/// in one copy, and the clears between copies are merged into one run each. A large
/// destination is written with streaming stores (the step reads it long after) and cut
/// into x-slabs taken by the process's helper threads, up to the object's thread count
/// and bounded by the bytes; every element is written by exactly one thread, so the
/// result does not depend on the thread count.
void CopyRegionRows(SmokeDynamicsMem& o, void* dst, const void* src, size_t elementSize, const FieldCopyRegion& r,
                    bool zeroOutside = false)
{
    const int64_t newN0[3] = {o.gridCells[0].N0, o.gridCells[1].N0, o.gridCells[2].N0};
    const int64_t newN[3] = {o.Nx(), o.Ny(), o.Nz()};
    const int64_t oldN0[3] = {r.oldN0x, r.oldN0y, r.oldN0z};
    const int64_t oldN[3] = {r.oldNx, r.oldNy, r.oldNz};
    const int64_t want[3][2] = {{r.xBegin, r.xEnd}, {r.yBegin, r.yEnd}, {r.zBegin, r.zEnd}};
    int64_t lo[3], hi[3];
    bool empty = false;
    for (int a = 0; a < 3; ++a) {
        lo[a] = std::max({want[a][0], newN0[a], oldN0[a]});
        hi[a] = std::min({want[a][1], newN0[a] + newN[a], oldN0[a] + oldN[a]});
        empty = empty || hi[a] <= lo[a];
    }
    if (empty && !zeroOutside) return;
    const int64_t newStrideX = o.strideX, newNz = newN[2];
    const int64_t oldStrideX = oldN[1] * oldN[2], oldNz = oldN[2];
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    const int64_t zCount = empty ? 0 : hi[2] - lo[2];

    // Clearing walks every plane of dst; copying only the region's.
    const int64_t first = zeroOutside ? newN0[0] : lo[0];
    const int64_t planes = zeroOutside ? newN[0] : hi[0] - lo[0];
    const uint64_t bytes = zeroOutside ? static_cast<uint64_t>(o.cellCount) * elementSize
                                       : static_cast<uint64_t>(planes * (hi[1] - lo[1]) * zCount) * elementSize;
    // Beyond the caches streaming stores pay; below, the step finds the data cached.
    constexpr uint64_t kStreamBytes = uint64_t{8} << 20;
    const bool streaming = bytes >= kStreamBytes;

    /// The destination of one slab, written front to back: a pending clear and a
    /// pending copy grow while the next run continues them and are written when it
    /// does not.
    struct Writer {
        unsigned char* d;
        const unsigned char* s;
        size_t elementSize;
        bool streaming;
        int64_t zeroBegin = 0, zeroEnd = 0;             // cells of dst
        int64_t copyDst = 0, copySrc = 0, copyCount = 0;  // cells of dst, src

        void FlushZero()
        {
            if (zeroEnd > zeroBegin) {
                const size_t n = static_cast<size_t>(zeroEnd - zeroBegin) * elementSize;
                if (streaming)
                    StreamZero(d + zeroBegin * elementSize, n);
                else
                    std::memset(d + zeroBegin * elementSize, 0, n);
            }
            zeroBegin = zeroEnd = 0;
        }
        void FlushCopy()
        {
            if (copyCount > 0) {
                const size_t n = static_cast<size_t>(copyCount) * elementSize;
                if (streaming)
                    StreamCopy(d + copyDst * elementSize, s + copySrc * elementSize, n);
                else
                    std::memcpy(d + copyDst * elementSize, s + copySrc * elementSize, n);
            }
            copyCount = 0;
        }
        void Zero(int64_t begin, int64_t end)
        {
            if (end <= begin) return;
            if (begin == zeroEnd && zeroEnd > zeroBegin) {
                zeroEnd = end;
                return;
            }
            FlushCopy();
            FlushZero();
            zeroBegin = begin;
            zeroEnd = end;
        }
        void Copy(int64_t to, int64_t from, int64_t count)
        {
            if (count <= 0) return;
            if (copyCount > 0 && to == copyDst + copyCount && from == copySrc + copyCount) {
                copyCount += count;
                return;
            }
            FlushZero();
            FlushCopy();
            copyDst = to;
            copySrc = from;
            copyCount = count;
        }
        void Finish()
        {
            FlushZero();
            FlushCopy();
            if (streaming) StreamFence();
        }
    };

    auto copySlab = [&](int64_t xBegin, int64_t xEnd) {
        Writer w{d, s, elementSize, streaming};
        for (int64_t x = xBegin; x < xEnd; ++x) {
            const int64_t dPlane = (x - newN0[0]) * newStrideX;
            if (empty || x < lo[0] || x >= hi[0]) {
                w.Zero(dPlane, dPlane + newStrideX);  // only reached with zeroOutside
                continue;
            }
            const int64_t sPlane = (x - oldN0[0]) * oldStrideX;
            if (zeroOutside) w.Zero(dPlane, dPlane + (lo[1] - newN0[1]) * newNz);
            for (int64_t y = lo[1]; y < hi[1]; ++y) {
                const int64_t row = dPlane + (y - newN0[1]) * newNz;
                if (zeroOutside) w.Zero(row, row + (lo[2] - newN0[2]));
                w.Copy(row + (lo[2] - newN0[2]), sPlane + (y - oldN0[1]) * oldNz + (lo[2] - oldN0[2]), zCount);
                if (zeroOutside) w.Zero(row + (hi[2] - newN0[2]), row + newNz);
            }
            if (zeroOutside) w.Zero(dPlane + (hi[1] - newN0[1]) * newNz, dPlane + newStrideX);
        }
        w.Finish();
    };

    // Below a few megabytes a thread of its own costs more than it saves.
    constexpr uint64_t kBytesPerThread = uint64_t{2} << 20;
    const int64_t byWork = static_cast<int64_t>(bytes / kBytesPerThread);
    const int threads = static_cast<int>(
        std::clamp<int64_t>(std::min<int64_t>({std::max(o.threadCount, 1), byWork, planes}), 1,
                            int64_t{HelperPool::kMaxHelpers} + 1));
    if (threads == 1) {
        copySlab(first, first + planes);
        return;
    }
    // Two slabs a thread: a helper the scheduler holds back delays the move by one
    // slab, and the calling thread takes what the helpers do not.
    const int64_t slabs = std::min<int64_t>(planes, int64_t{threads} * 2);
    std::atomic<int64_t> next{0};
    auto work = [&] {
        for (int64_t i = next.fetch_add(1); i < slabs; i = next.fetch_add(1))
            copySlab(first + planes * i / slabs, first + planes * (i + 1) / slabs);
    };
    HelperPool::Shared().Run(static_cast<size_t>(threads - 1), work);
}

/// Gives a work field storage for a move: a spare of an earlier move when one fits
/// (set true in `fromSpare`; its cells outside the copy must be cleared), else new
/// zeroed storage. A field moved into a smaller grid gets as much room as it had (up
/// to twice its need), so that growing back needs no new storage either.
bool TakeWorkField(SmokeDynamicsMem& o, FieldId work, uint64_t roomBytes, bool* fromSpare)
{
    const double need = static_cast<double>(o.cellCount) * static_cast<double>(FieldElementSize(work));
    const double room = static_cast<double>(roomBytes);
    *fromSpare = o.TakeMoveSpare(work, room <= 2.0 * need ? roomBytes : 0);
    if (*fromSpare) return true;
    return o.AllocateFieldWithRoom(work, room > need && room <= 2.0 * need ? room / need : 1.0);
}

/// Bytes of storage a field owns (0 for none and aliases).
uint64_t OwnedBytes(const SmokeDynamicsMem& o, FieldId id)
{
    if (o.fieldData[id] == nullptr) return 0;
    if (o.allocMethod[id] == ALLOC_HEAP) return HeapUsableBytes(o.fieldData[id]);
    if (o.allocMethod[id] == ALLOC_VIRTUAL) return o.mappedBytes[id];
    return 0;
}

/// After a move: the object keeps as many spares as it held when the move began (the
/// output fields it gave up for the move included), and at least two. A grow takes one
/// spare of the larger grid per carried field, since the storage each field leaves is
/// too small for the next; fewer kept spares would send most fields of the next grow to
/// fresh storage. Spares far larger than the grid are released in any case. A mapping
/// that refuses to go stays listed for the next release; the move itself succeeded.
void TrimSpares(SmokeDynamicsMem& o, size_t began)
{
    try {
        o.TrimMoveSpares(std::max<size_t>(began, 2));
    } catch (const VfError&) {
    }
}

/// True when some alias of the object points at `data`.
bool Aliased(const SmokeDynamicsMem& o, const void* data)
{
    for (int id = 0; id < kFieldCount; ++id)
        if (o.allocMethod[id] == ALLOC_ALIAS && o.fieldData[id] == data) return true;
    return false;
}

/// Carries the fields of one resize into the current layout, each through a work field
/// of its element type: allocate the work field, copy the region into it, take its
/// storage, release the old. Storage that other fields alias is followed: an alias of a
/// carried field points at the new storage afterwards.
class FieldCarrier {
public:
    FieldCarrier(SmokeDynamicsMem& o, const FieldCopyRegion& region) : o_(o), region_(region) {}

    /// Carries id when it has storage of its own; false when a work field cannot be had.
    bool Carry(FieldId id)
    {
        if (done_[id]) return true;
        done_[id] = true;
        if (!Exists(o_, id) || o_.allocMethod[id] == ALLOC_ALIAS) return true;
        return Move(id);
    }

    /// The flags go through field 42, which the caller has allocated in the new layout.
    /// `zeroOutside`: field 42 came from a spare.
    void CarryFlags(bool zeroOutside)
    {
        done_[FIELD_FLAGS] = true;
        void* old = o_.fieldData[FIELD_FLAGS];
        void* work = o_.fieldData[FIELD_WORK_U16];
        if (old != nullptr && work != nullptr)
            CopyRegionRows(o_, work, old, sizeof(uint16_t), region_, zeroOutside);
        else if (work != nullptr && zeroOutside)
            std::memset(work, 0, static_cast<size_t>(o_.cellCount) * sizeof(uint16_t));
        o_.SwapFields(FIELD_FLAGS, FIELD_WORK_U16);
        o_.KeepAsMoveSpare(FIELD_WORK_U16);
        if (old) moved_.push_back({old, o_.fieldData[FIELD_FLAGS]});
    }

    /// Every field not carried yet that still has storage, so that no field keeps the
    /// old cell count. The byte mask has no work field of its size; it only holds
    /// the marks of one pass and is released instead.
    bool CarryRest()
    {
        for (int id = 0; id < kFieldCount; ++id) {
            const auto f = static_cast<FieldId>(id);
            if (f == FIELD_WORK0 || f == FIELD_WORK_U16 || done_[f] || !Exists(o_, f)) continue;
            if (o_.allocMethod[f] == ALLOC_ALIAS) continue;
            if (f == FIELD_BYTE_MASK) {
                done_[f] = true;
                o_.FreeField(f);
                continue;
            }
            if (!Carry(f)) return false;
        }
        return true;
    }

    /// What a linked simulation field put aside until its unlink is storage of the old
    /// layout too: it moves as well, so the unlink hands back a field of the new size.
    bool CarryLinkedOriginals()
    {
        for (int id = 0; id < kFieldCount; ++id) {
            const auto f = static_cast<FieldId>(id);
            if (!o_.linkActive[f] || o_.linkSavedData[f] == nullptr || o_.linkSavedMethod[f] == ALLOC_ALIAS) continue;
            // The put-aside storage takes the field's place for the move, then goes
            // back aside.
            void* const current = o_.fieldData[f];
            const FieldAllocMethod currentMethod = o_.allocMethod[f];
            const uint64_t currentBytes = o_.mappedBytes[f];
            o_.fieldData[f] = o_.linkSavedData[f];
            o_.allocMethod[f] = o_.linkSavedMethod[f];
            o_.mappedBytes[f] = o_.linkSavedMappedBytes[f];
            const bool ok = Move(f);
            o_.linkSavedData[f] = o_.fieldData[f];
            o_.linkSavedMethod[f] = o_.allocMethod[f];
            o_.linkSavedMappedBytes[f] = o_.mappedBytes[f];
            o_.fieldData[f] = current;
            o_.allocMethod[f] = currentMethod;
            o_.mappedBytes[f] = currentBytes;
            if (!ok) return false;
        }
        return true;
    }

    /// Points every alias of carried storage at the storage's new place; aliases are
    /// never copied themselves.
    void FollowAliases()
    {
        for (int id = 0; id < kFieldCount; ++id) {
            if (o_.allocMethod[id] != ALLOC_ALIAS || o_.fieldData[id] == nullptr) continue;
            for (const Moved& m : moved_)
                if (o_.fieldData[id] == m.from) {
                    o_.fieldData[id] = m.to;
                    break;
                }
        }
    }

private:
    bool Move(FieldId id)
    {
        const FieldId work = FieldElementSize(id) == 2 ? FIELD_WORK_U16 : FIELD_WORK0;
        bool fromSpare = false;
        if (!TakeWorkField(o_, work, OwnedBytes(o_, id), &fromSpare)) return false;
        void* old = o_.fieldData[id];
        if (fromSpare && TextureAxis(id) < 0) {
            // The copy clears what it does not fill.
            CopyRegionRows(o_, o_.fieldData[work], old, FieldElementSize(id), region_, true);
        } else {
            // Texture fields start from the coordinates of the new grid everywhere.
            o_.CopyFieldRegion(id, work, region_);
        }
        o_.SwapFields(id, work);
        o_.KeepAsMoveSpare(work);
        moved_.push_back({old, o_.fieldData[id]});
        return true;
    }

    struct Moved {
        void* from;
        void* to;
    };
    SmokeDynamicsMem& o_;
    const FieldCopyRegion& region_;
    bool done_[kFieldCount] = {};
    std::vector<Moved> moved_;
};

/// The fields both resizes carry, in order, after the flags.
bool CarryListedFields(SmokeDynamicsMem& o, FieldCarrier& carrier)
{
    std::vector<FieldId> ids = {FIELD_TEMPERATURE, FIELD_FUEL, FIELD_OXYGEN, FIELD_SMOKE};
    if (o.baseObject == nullptr) ids.insert(ids.end(), {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z});
    if (Exists(o, FIELD_TEXTURE_X)) ids.insert(ids.end(), {FIELD_TEXTURE_X, FIELD_TEXTURE_Y, FIELD_TEXTURE_Z});
    if (Exists(o, FIELD_TEXTURE_BX)) ids.insert(ids.end(), {FIELD_TEXTURE_BX, FIELD_TEXTURE_BY, FIELD_TEXTURE_BZ});
    if (Exists(o, FIELD_COLOR_R)) ids.insert(ids.end(), {FIELD_COLOR_R, FIELD_COLOR_G, FIELD_COLOR_B});
    ids.push_back(FIELD_PRESSURE);
    for (FieldId id : ids)
        if (!carrier.Carry(id)) return false;
    return true;
}

/// Float to int for the memory figure of the log; never overflows.
int TruncatedMegabytes(float bytes)
{
    const double mb = std::floor(static_cast<double>(bytes) / 1048576.0);
    if (!(mb > 0.0)) return 0;
    return mb >= 2147483647.0 ? std::numeric_limits<int>::max() : static_cast<int>(mb);
}

/// What a failed resize leaves: an object without fields.
int FailResize(SmokeDynamicsMem& o)
{
    o.Reset();
    HostLog(o, L"Allocating memory failed");
    DebugLine(o, "ResizeBoundaries: failed.\n");
    return -1;
}

}  // namespace

bool SmokeDynamicsMem::CopyFieldRegion(FieldId source, FieldId destination, const FieldCopyRegion& region)
{
    if (source == FIELD_FLAGS || source == FIELD_COLOR_R || source == FIELD_COLOR_G || source == FIELD_COLOR_B)
        return CopyFieldRegionU16(source, destination, region);
    if (source < 0 || source >= kFieldCount || destination < 0 || destination >= kFieldCount) return false;
    if (!fieldData[source] || !fieldData[destination] || source == destination) return false;
    const size_t elementSize = FieldElementSize(source);
    if (FieldElementSize(destination) != elementSize) return false;
    // Cells the old grid did not cover start with fresh coordinates of the new grid.
    const int axis = TextureAxis(source);
    if (axis >= 0) InitTextureCoordField(destination, axis);
    CopyRegionRows(*this, fieldData[destination], fieldData[source], elementSize, region);
    return true;
}

bool SmokeDynamicsMem::CopyFieldRegionU16(FieldId source, FieldId destination, const FieldCopyRegion& region)
{
    if (source < 0 || source >= kFieldCount || destination < 0 || destination >= kFieldCount) return false;
    if (!fieldData[source] || !fieldData[destination] || source == destination) return false;
    // A float field may serve as a 16-bit buffer; the byte mask is too small to.
    if (FieldElementSize(source) < 2 || FieldElementSize(destination) < 2) return false;
    CopyRegionRows(*this, fieldData[destination], fieldData[source], sizeof(uint16_t), region);
    return true;
}

int SmokeDynamicsMem::ResizeBoundaries(int xMin, int xMax, int yMin, int yMax, int zMin, int zMax)
{
    const int64_t request[3][2] = {{xMin, xMax}, {yMin, yMax}, {zMin, zMax}};

    if (baseObject == nullptr) {
        // A request that pushes against a container side the grid already touches
        // changes nothing.
        bool unchanged = true;
        for (int a = 0; a < 3; ++a) {
            const GridAxisCells& c = gridCells[a];
            const int64_t d0 = request[a][0], d1 = request[a][1];
            const bool minSame = d0 == 0 || (d0 > 0 && !MinSideOpen(adaptiveWallType[a]) && c.N0 == 0);
            const bool maxSame =
                d1 == 0 || (d1 > 0 && !MaxSideOpen(adaptiveWallType[a]) && int64_t{c.N0} + c.N == c.Nmax);
            unchanged = unchanged && minSame && maxSame;
        }
        if (unchanged) {
            HostLog(*this, L"Grid unchanged (%d %d %d)", Nx(), Ny(), Nz());
            return 1;
        }
    }

    DebugLine(*this, "Resizing grid from : %d, %d, %d\n", Nx(), Ny(), Nz());
    const int32_t oldN[3] = {Nx(), Ny(), Nz()};

    // The output set and the scratch of the new layout are made afresh after the move.
    std::vector<FieldId> released;
    if (baseObject) released.insert(released.end(), {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z});
    released.insert(released.end(), {FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z});
    if (Exists(*this, FIELD_OUT_TEXTURE_X))
        released.insert(released.end(), {FIELD_OUT_TEXTURE_X, FIELD_OUT_TEXTURE_Y, FIELD_OUT_TEXTURE_Z});
    if (Exists(*this, FIELD_OUT_TEXTURE_BX))
        released.insert(released.end(), {FIELD_OUT_TEXTURE_BX, FIELD_OUT_TEXTURE_BY, FIELD_OUT_TEXTURE_BZ});
    released.push_back(FIELD_DIVERGENCE);
    if (baseObject)
        released.insert(released.end(), {FIELD_OUT_TEMPERATURE, FIELD_OUT_SMOKE, FIELD_OUT_OXYGEN, FIELD_OUT_FIRE});
    // Their storage stays with the object for the move (unless an alias still points
    // at it), once the work buffer of the flags is had: a move without any storage to
    // be had fails before a field moves.
    auto releaseForMove = [&] {
        for (FieldId id : released) {
            if (allocMethod[id] != ALLOC_ALIAS && fieldData[id] != nullptr && !Aliased(*this, fieldData[id]))
                KeepAsMoveSpare(id);
            else
                FreeField(id);
        }
    };

    vfCacheHeader old;
    GetGeometry(old);
    size_t sparesAtStart = moveSpares.size();

    // The new extent per axis.
    int64_t newN0[3], newN[3];
    if (baseObject) {
        // Taken from the base grid as they are: offset and count per axis.
        for (int a = 0; a < 3; ++a) {
            newN0[a] = request[a][0];
            newN[a] = request[a][1];
        }
    } else {
        for (int a = 0; a < 3; ++a) {
            const GridAxisCells& c = gridCells[a];
            int64_t n0 = int64_t{c.N0} - request[a][0];
            if (!MinSideOpen(adaptiveWallType[a])) n0 = std::max<int64_t>(n0, 0);
            int64_t end = int64_t{c.N0} + c.N + request[a][1];
            if (!MaxSideOpen(adaptiveWallType[a])) end = std::min<int64_t>(end, c.Nmax);
            if (end - n0 < kMinCells) {
                // Never fewer than 8 cells, shifted back from the container's end.
                n0 = std::min<int64_t>(n0, int64_t{c.Nmax} - kMinCells);
                end = n0 + kMinCells;
            }
            newN0[a] = n0;
            newN[a] = end - n0;
        }
    }

    if (memoryCap != 0) {
        const bool countable = GridCellCountRepresentable(newN[0], newN[1], newN[2]);
        if (!countable || static_cast<uint64_t>(newN[0] * newN[1] * newN[2]) > memoryCap) {
            // Above the cap the grid keeps its extent; the fields are still carried.
            for (int a = 0; a < 3; ++a) {
                newN0[a] = gridCells[a].N0;
                newN[a] = gridCells[a].N;
            }
        }
    }

    bool representable = GridCellCountRepresentable(std::max(newN[0], kMinCells), std::max(newN[1], kMinCells),
                                                    std::max(newN[2], kMinCells));
    for (int a = 0; a < 3; ++a)
        representable = representable && newN0[a] >= std::numeric_limits<int32_t>::min() &&
                        newN0[a] + newN[a] <= std::numeric_limits<int32_t>::max();
    // No storage could hold such a grid: it fails as the allocation would.
    if (!representable) return FailResize(*this);

    try {
        float l[3];
        for (int a = 0; a < 3; ++a) {
            gridCells[a].N0 = static_cast<int32_t>(newN0[a]);
            gridCells[a].N = static_cast<int32_t>(newN[a]);
            l[a] = gridAxis[a].L * (static_cast<float>(newN[a]) / static_cast<float>(oldN[a]));
            gridAxis[a].origin = static_cast<float>(newN0[a]) * voxelSize;
        }
        bool ok = AllocateSimulationFields(static_cast<int>(newN[0]), static_cast<int>(newN[1]),
                                           static_cast<int>(newN[2]), l[0], l[1], l[2], voxelSize, adaptive != 0,
                                           false, 0);
        bool flagsFromSpare = false;
        ok = ok && TakeWorkField(*this, FIELD_WORK_U16, OwnedBytes(*this, FIELD_FLAGS), &flagsFromSpare);
        releaseForMove();
        sparesAtStart = moveSpares.size() + (flagsFromSpare ? 1 : 0);

        if (debugLog) {
            // A rough figure of the memory the simulation will want, for the debug log.
            int count = 4;
            if (Simulated(*this, CHANNEL_SMOKE)) ++count;
            if (Simulated(*this, CHANNEL_FIRE)) ++count;
            if (Simulated(*this, CHANNEL_OXY)) ++count;
            if (Simulated(*this, CHANNEL_COL)) count += 2;
            count += 6;
            if (Exported(*this, CHANNEL_TEX) || (Exists(*this, FIELD_TEXTURE_X) && Exists(*this, FIELD_TEXTURE_BX))) {
                count += 6;
                if (!eigMode) count += 6;
            }
            count += 2;
            DebugLine(*this, "ResizeBoundaries: Total: %d, Demand: %lld\n", count,
                      static_cast<long long>((int64_t{count} * 4 + 1) * cellCount));
        }

        if (ok) {
            const FieldCopyRegion region = OverlapRegion(*this, old);
            if (host) host->OnGridResizing(false);
            FieldCarrier carrier(*this, region);
            carrier.CarryFlags(flagsFromSpare);
            ok = CarryListedFields(*this, carrier) && carrier.CarryRest() && carrier.CarryLinkedOriginals();
            carrier.FollowAliases();
        }

        if (ok) {
            // What the new layout needs fresh, each only while all before succeeded.
            std::vector<FieldId> fresh;
            if (baseObject == nullptr) {
                fresh = {FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z, FIELD_DIVERGENCE};
                if (Exists(*this, FIELD_TEXTURE_X))
                    fresh.insert(fresh.end(), {FIELD_OUT_TEXTURE_X, FIELD_OUT_TEXTURE_Y, FIELD_OUT_TEXTURE_Z});
                if (Exists(*this, FIELD_TEXTURE_BX))
                    fresh.insert(fresh.end(), {FIELD_OUT_TEXTURE_BX, FIELD_OUT_TEXTURE_BY, FIELD_OUT_TEXTURE_BZ});
            } else {
                fresh = {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z, FIELD_OUT_TEMPERATURE};
                if (Simulated(*this, CHANNEL_SMOKE)) fresh.push_back(FIELD_OUT_SMOKE);
                if (Simulated(*this, CHANNEL_FIRE)) fresh.push_back(FIELD_OUT_FIRE);
                if (Simulated(*this, CHANNEL_OXY)) fresh.push_back(FIELD_OUT_OXYGEN);
                if (Simulated(*this, CHANNEL_COL)) fresh.push_back(FIELD_DIVERGENCE);
            }
            for (FieldId id : fresh) {
                if (TakeMoveSpare(id))
                    std::memset(fieldData[id], 0, static_cast<size_t>(cellCount) * FieldElementSize(id));
                else
                    ok = AllocateField(id);
                if (!ok) break;
            }
            FreeField(FIELD_WORK_U16);
        }

        if (!ok) return FailResize(*this);
    } catch (const VfError&) {
        // A release the system refused: the layout is half moved, so nothing of it may
        // stay. The refusal itself is what the caller hears about.
        try {
            Reset();
        } catch (const VfError&) {
        }
        throw;
    }

    TrimSpares(*this, sparesAtStart);
    HostLog(*this, L"Resizing: from (%d,%d,%d) to (%d,%d,%d)", oldN[0], oldN[1], oldN[2], Nx(), Ny(), Nz());
    HostLog(*this, L"Memory used: %dMb", TruncatedMegabytes(GetMemoryUsed()));
    DebugLine(*this, "Resized grid to: %d, %d, %d\n", Nx(), Ny(), Nz());
    if (host) host->OnGridResizing(true);
    fieldsAllocated = 1;
    return 1;
}

int SmokeDynamicsMem::GrowBoundaries(int xMin, int xMax, int yMin, int yMax, int zMin, int zMax)
{
    const int64_t request[3][2] = {{xMin, xMax}, {yMin, yMax}, {zMin, zMax}};

    SwapSimAndOutputFields();
    DebugLine(*this, "Resizing grid from : %d, %d, %d\n", Nx(), Ny(), Nz());
    vfCacheHeader old;
    GetGeometry(old);
    const size_t sparesAtStart = moveSpares.size();

    // Grow only; the container does not limit the output grid.
    int64_t newN0[3], newN[3];
    for (int a = 0; a < 3; ++a) {
        const GridAxisCells& c = gridCells[a];
        int64_t n0 = int64_t{c.N0} - std::max<int64_t>(request[a][0], 0);
        int64_t end = int64_t{c.N0} + c.N + std::max<int64_t>(request[a][1], 0);
        if (end - n0 < kMinCells) {
            n0 = std::min<int64_t>(n0, int64_t{c.Nmax} - kMinCells);
            end = n0 + kMinCells;
        }
        newN0[a] = n0;
        newN[a] = end - n0;
        if (!adaptive) {
            // A fixed grid always fills its container.
            newN0[a] = 0;
            newN[a] = c.Nmax;
        }
    }

    bool representable = GridCellCountRepresentable(newN[0], newN[1], newN[2]);
    for (int a = 0; a < 3; ++a)
        representable = representable && newN0[a] >= std::numeric_limits<int32_t>::min() &&
                        newN0[a] + newN[a] <= std::numeric_limits<int32_t>::max();
    if (!representable) {
        SwapSimAndOutputFields();
        return FailResize(*this);
    }

    bool ok = false;
    try {
        for (int a = 0; a < 3; ++a) {
            gridAxis[a].Lmax = static_cast<float>(gridCells[a].Nmax) * voxelSize;
            halfLmax[a] = gridAxis[a].Lmax * 0.5f;
            gridCells[a].N0 = static_cast<int32_t>(newN0[a]);
            gridCells[a].N = static_cast<int32_t>(newN[a]);
            gridAxis[a].L = static_cast<float>(newN[a]) * voxelSize;
            gridAxis[a].origin = static_cast<float>(newN0[a]) * voxelSize;
        }
        strideX = int64_t{Ny()} * Nz();
        cellCount = int64_t{Nx()} * strideX;
        UpdateWorldBounds();

        bool flagsFromSpare = false;
        ok = TakeWorkField(*this, FIELD_WORK_U16, OwnedBytes(*this, FIELD_FLAGS), &flagsFromSpare);
        const FieldCopyRegion region = OverlapRegion(*this, old);
        if (host) host->OnGridResizing(false);
        if (ok) {
            // Every field with storage moves, whichever set it belongs to, so that none
            // keeps the old cell count.
            FieldCarrier carrier(*this, region);
            carrier.CarryFlags(flagsFromSpare);
            ok = CarryListedFields(*this, carrier) && carrier.CarryRest() && carrier.CarryLinkedOriginals();
            carrier.FollowAliases();
        }
        SwapSimAndOutputFields();
        FreeField(FIELD_WORK_U16);
    } catch (const VfError&) {
        try {
            Reset();
        } catch (const VfError&) {
        }
        throw;
    }

    if (!ok) return FailResize(*this);
    TrimSpares(*this, sparesAtStart);
    if (host) host->OnGridResizing(true);
    return 1;
}
