// Storage of the 45 per-voxel fields: allocation with the page-backed fall-back, release
// by method, type-checked swaps, the bulk operations that (re)build the output and
// simulation sets, and the field pointers the operation table hands out.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <initializer_list>
#include <limits>
#include <optional>
#include <vector>

#include "core/SimulationHost.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VfError.h"
#include "platform/FieldMemory.h"

namespace {

bool ValidId(int32_t id) { return id >= 0 && id < kFieldCount; }

/// Byte length of `cells` elements of `elementSize` bytes; false when it cannot be
/// represented (a negative count or a product beyond the address space), which the
/// caller treats like a refused request.
bool StorageBytes(int64_t cells, size_t elementSize, size_t* bytes)
{
    if (cells < 0 || elementSize == 0) return false;
    const uint64_t count = static_cast<uint64_t>(cells);
    // Requests of 2^62 elements or more are refused outright: no address space holds
    // them and the byte count would overflow.
    if (count >= (uint64_t{1} << 62)) return false;
    if (count > std::numeric_limits<size_t>::max() / elementSize) return false;
    *bytes = static_cast<size_t>(count) * elementSize;
    return true;
}

/// Releases storage that a field owns. Heap storage cannot fail; a mapping that the
/// system refuses to release stays mapped and is reported by a throw, so the caller
/// still knows where it is.
void ReleaseOwned(void* data, FieldAllocMethod method, uint64_t mappedBytes)
{
    switch (method) {
    case ALLOC_HEAP:
        HeapFree(data);
        return;
    case ALLOC_VIRTUAL:
        if (!MapFree(data, static_cast<size_t>(mappedBytes))) throw VfError(L"Unable to VirtualFree memory.");
        return;
    default:
        throw VfError(L"Wrong memory allocation method.");
    }
}

void LogField(SimulationHost* host, const wchar_t* format, int id)
{
    if (!host) return;
    wchar_t text[100];
    std::swprintf(text, 100, format, id);
    host->Log(text, 0);
}

/// Stores N (each at least 8), the derived stride and cell count in 64 bits.
void StoreCellCounts(SmokeDynamicsMem& o, int nx, int ny, int nz)
{
    const int n[3] = {nx, ny, nz};
    for (int a = 0; a < 3; ++a) o.gridCells[a].N = std::max(n[a], 8);
    o.strideX = int64_t{o.Ny()} * int64_t{o.Nz()};
    o.cellCount = int64_t{o.Nx()} * o.strideX;
}

/// An adaptive grid's size is its cells times the voxel size; an axis whose count was
/// raised to 8 (StoreCellCounts) takes the size of the cells it now has, so that a frame
/// saved from it keeps that rule.
void SizeRaisedCells(SmokeDynamicsMem& o, int nx, int ny, int nz)
{
    const int n[3] = {nx, ny, nz};
    for (int a = 0; a < 3; ++a)
        if (o.gridCells[a].N != n[a]) o.gridAxis[a].L = static_cast<float>(o.gridCells[a].N) * o.voxelSize;
}

/// Drops a field that aliases another field's storage: only the link goes, and what the
/// field owned before it was linked is released too, so nothing is left behind.
void DropAlias(SmokeDynamicsMem& o, FieldId id)
{
    o.ReleaseLinkedOriginal(id);
    o.fieldData[id] = nullptr;
    o.mappedBytes[id] = 0;
    o.allocMethod[id] = ALLOC_HEAP;
}

/// Gives a field without storage new zeroed storage of cellCount elements, `room` times
/// that many bytes (room >= 1): the heap first, then pages; the method sticks as the
/// storage operations describe. False, with a logged warning, when neither can be had.
bool TakeStorage(SmokeDynamicsMem& o, FieldId id, double room)
{
    if (o.retryHeap[id]) {
        o.retryHeap[id] = 0;
        o.allocMethod[id] = ALLOC_HEAP;
    }

    size_t bytes = 0;
    bool representable = StorageBytes(o.cellCount, FieldElementSize(id), &bytes);
    if (representable && room > 1.0) {
        const double wanted = static_cast<double>(bytes) * room;
        if (wanted < static_cast<double>(std::numeric_limits<size_t>::max() / 2)) bytes = static_cast<size_t>(wanted);
    }

    if (o.allocMethod[id] == ALLOC_HEAP) {
        void* data = representable ? HeapAllocZeroed(bytes) : nullptr;
        if (data) {
            o.fieldData[id] = data;
            o.mappedBytes[id] = 0;
            return true;
        }
        // Sticky from here on: a field too large for the heap goes straight to pages
        // next time instead of trying the heap on every frame.
        o.allocMethod[id] = ALLOC_VIRTUAL;
    }

    if (o.allocMethod[id] == ALLOC_VIRTUAL) {
        void* data = representable ? MapAllocZeroed(bytes) : nullptr;
        if (data) {
            o.fieldData[id] = data;
            o.mappedBytes[id] = bytes;
            return true;
        }
    }

    o.allocMethod[id] = ALLOC_HEAP;
    LogField(o.host, L"WARNING: Couldn't allocate field %d!", id);
    return false;
}

/// TakeStorage of `bytes` bytes that fails quietly: no warning, and the field's method
/// left as it was, so a refused attempt changes nothing for the request that follows.
bool TakeHintedStorage(SmokeDynamicsMem& o, FieldId id, size_t bytes)
{
    const FieldAllocMethod method = o.allocMethod[id];
    const uint8_t retry = o.retryHeap[id];
    void* data = nullptr;
    if (method == ALLOC_HEAP || retry) data = HeapAllocZeroed(bytes);
    if (data) {
        o.allocMethod[id] = ALLOC_HEAP;
        o.retryHeap[id] = 0;
        o.fieldData[id] = data;
        o.mappedBytes[id] = 0;
        return true;
    }
    if (method == ALLOC_VIRTUAL) data = MapAllocZeroed(bytes);
    if (!data) return false;
    o.retryHeap[id] = 0;
    o.fieldData[id] = data;
    o.mappedBytes[id] = bytes;
    return true;
}

} // namespace

// ---- Single fields --------------------------------------------------------------------

bool SmokeDynamicsMem::AllocateField(FieldId id)
{
    if (!ValidId(id)) return false;

    if (allocMethod[id] == ALLOC_ALIAS) {
        // An alias owns nothing: drop it without touching the storage it points into.
        DropAlias(*this, id);
    } else if (fieldData[id] != nullptr) {
        const bool freed = FreeField(id);
        LogField(host,
                 freed ? L"WARNING: non null pointer to %d, mem freed." : L"WARNING: non null pointer to %d couldn't be freed.",
                 id);
    }

    return TakeStorage(*this, id, 1.0);
}

bool SmokeDynamicsMem::FreeField(FieldId id)
{
    if (!ValidId(id)) return false;

    if (allocMethod[id] == ALLOC_ALIAS) {
        // A free between link and unlink leaves nothing behind.
        DropAlias(*this, id);
        return true;
    }
    if (fieldData[id] == nullptr) return false;

    // The method stays with the id, so a field that fell back to pages keeps doing so.
    ReleaseOwned(fieldData[id], allocMethod[id], mappedBytes[id]);
    fieldData[id] = nullptr;
    mappedBytes[id] = 0;
    return true;
}

namespace {

/// Bytes of storage the field owns: 0 for none and for an alias.
uint64_t OwnedBytes(const SmokeDynamicsMem& o, FieldId id)
{
    if (o.fieldData[id] == nullptr) return 0;
    switch (o.allocMethod[id]) {
    case ALLOC_HEAP:
        return HeapUsableBytes(o.fieldData[id]);
    case ALLOC_VIRTUAL:
        return o.mappedBytes[id];
    default:
        return 0;
    }
}

} // namespace

bool SmokeDynamicsMem::ProvideField(FieldId id, bool zeroed)
{
    if (!ValidId(id)) return false;
    size_t need = 0;
    const uint64_t owned = OwnedBytes(*this, id);
    const bool sized = StorageBytes(cellCount, FieldElementSize(id), &need);
    // With the largest grid of the loads to come known, storage is sized for it once and
    // kept by every smaller frame, so a growing series neither maps nor faults in pages
    // frame after frame.
    size_t held = need;
    const bool hinted = sized && storageCellsHint > 0;
    if (hinted && storageCellsHint > cellCount) {
        size_t largest = 0;
        if (StorageBytes(storageCellsHint, FieldElementSize(id), &largest)) held = largest;
    }
    if (owned > 0 && sized && need <= owned && held >= owned / 2) {
        if (zeroed) std::memset(fieldData[id], 0, need);
        return true;
    }
    // Too small, far too large, or not owned: released (an alias only unlinked) and
    // taken again, without the warning of an unexpected replacement. Without a hint,
    // storage outgrown by a growing grid is taken with half as much room again, so that
    // the frames of a rising plume do not each map and fault in fresh pages.
    const bool growing = !hinted && owned > 0 && need > owned;
    if (fieldData[id] != nullptr || allocMethod[id] == ALLOC_ALIAS) FreeField(id);
    // Storage for the hinted grid is only an attempt: a hint that cannot be had (a
    // header claiming a grid beyond this machine, say) leaves the frame to take what it
    // needs, as without one.
    if (held > need && TakeHintedStorage(*this, id, held)) {
        // The frame's own part is faulted in at once, in one pass; the rest of the room
        // is faulted in once, by the first frame that reaches it.
        TouchStorage(fieldData[id], need);
        return true;
    }
    return TakeStorage(*this, id, growing ? 1.5 : 1.0);
}

bool SmokeDynamicsMem::AllocateFieldWithRoom(FieldId id, double room)
{
    if (!ValidId(id)) return false;
    if (allocMethod[id] == ALLOC_ALIAS) {
        DropAlias(*this, id);
    } else if (fieldData[id] != nullptr) {
        const bool freed = FreeField(id);
        LogField(host,
                 freed ? L"WARNING: non null pointer to %d, mem freed." : L"WARNING: non null pointer to %d couldn't be freed.",
                 id);
    }
    return TakeStorage(*this, id, std::max(room, 1.0));
}

bool SmokeDynamicsMem::TakeMoveSpare(FieldId id, uint64_t room)
{
    if (!ValidId(id) || fieldData[id] != nullptr || allocMethod[id] == ALLOC_ALIAS) return false;
    size_t need = 0, largest = 0;
    if (!StorageBytes(cellCount, FieldElementSize(id), &need) || !StorageBytes(cellCount, sizeof(float), &largest))
        return false;
    // The smallest spare with the room asked for; else the largest that holds the need.
    const uint64_t want = std::max<uint64_t>(need, room);
    size_t best = moveSpares.size(), fallback = moveSpares.size();
    for (size_t i = 0; i < moveSpares.size(); ++i) {
        const uint64_t capacity = moveSpares[i].capacity;
        if (capacity < need || capacity / 2 > largest) continue;
        if (capacity >= want && (best == moveSpares.size() || capacity < moveSpares[best].capacity)) best = i;
        if (fallback == moveSpares.size() || capacity > moveSpares[fallback].capacity) fallback = i;
    }
    if (best == moveSpares.size()) best = fallback;
    if (best == moveSpares.size()) return false;
    const MoveSpare spare = moveSpares[best];
    moveSpares.erase(moveSpares.begin() + static_cast<std::ptrdiff_t>(best));
    fieldData[id] = spare.data;
    allocMethod[id] = spare.method;
    mappedBytes[id] = spare.mappedBytes;
    retryHeap[id] = 0;
    return true;
}

void SmokeDynamicsMem::KeepAsMoveSpare(FieldId id)
{
    if (!ValidId(id)) return;
    if (allocMethod[id] == ALLOC_ALIAS) {
        DropAlias(*this, id);
        return;
    }
    if (fieldData[id] == nullptr) return;
    moveSpares.push_back({fieldData[id], allocMethod[id], mappedBytes[id], OwnedBytes(*this, id)});
    fieldData[id] = nullptr;
    mappedBytes[id] = 0;
}

void SmokeDynamicsMem::TrimMoveSpares(size_t keep)
{
    size_t largest = 0;
    if (!StorageBytes(cellCount, sizeof(float), &largest)) largest = 0;
    // Largest first: what stays is the front.
    std::stable_sort(moveSpares.begin(), moveSpares.end(),
                     [](const MoveSpare& a, const MoveSpare& b) { return a.capacity > b.capacity; });
    std::vector<MoveSpare> released;
    std::vector<MoveSpare> kept;
    for (const MoveSpare& spare : moveSpares) {
        if (spare.capacity / 2 > largest || kept.size() >= keep)
            released.push_back(spare);
        else
            kept.push_back(spare);
    }
    moveSpares = std::move(released);
    try {
        ReleaseMoveSpares();
    } catch (...) {
        // What refused to go stays listed and is retried by the next release.
        moveSpares.insert(moveSpares.end(), kept.begin(), kept.end());
        throw;
    }
    moveSpares = std::move(kept);
}

void SmokeDynamicsMem::ReleaseMoveSpares()
{
    std::optional<VfError> failure;
    std::vector<MoveSpare> refused;
    for (const MoveSpare& spare : moveSpares) {
        try {
            ReleaseOwned(spare.data, spare.method, spare.mappedBytes);
        } catch (const VfError& e) {
            refused.push_back(spare);
            if (!failure) failure = e;
        }
    }
    moveSpares = std::move(refused);
    if (failure) throw *failure;
}

bool SmokeDynamicsMem::SwapFields(FieldId a, FieldId b)
{
    if (!ValidId(a) || !ValidId(b)) return false;
    if (FieldElementSize(a) != FieldElementSize(b)) return false;
    // The method and the mapped length belong to the storage, so both travel with it.
    std::swap(fieldData[a], fieldData[b]);
    std::swap(allocMethod[a], allocMethod[b]);
    std::swap(mappedBytes[a], mappedBytes[b]);
    return true;
}

void SmokeDynamicsMem::ReleaseLinkedOriginal(FieldId id)
{
    if (!ValidId(id) || !linkActive[id]) return;
    // Released before the record is cleared: a release that fails leaves the record,
    // so a later free can try again.
    if (linkSavedData[id] != nullptr && linkSavedMethod[id] != ALLOC_ALIAS)
        ReleaseOwned(linkSavedData[id], linkSavedMethod[id], linkSavedMappedBytes[id]);
    linkActive[id] = 0;
    linkSavedData[id] = nullptr;
    linkSavedMethod[id] = ALLOC_HEAP;
    linkSavedMappedBytes[id] = 0;
}

// ---- Field pointers -------------------------------------------------------------------

bool SmokeDynamicsMem::IsFieldAllocated(FieldId id)
{
    return ValidId(id) && fieldData[id] != nullptr;
}

float* SmokeDynamicsMem::GetField(FieldId id)
{
    if (!IsFloatField(id)) return nullptr;
    return static_cast<float*>(fieldData[id]);
}

uint16_t* SmokeDynamicsMem::GetFieldU16(FieldId id)
{
    if (!ValidId(id) || FieldElementSize(id) != 2) return nullptr;
    return static_cast<uint16_t*>(fieldData[id]);
}

uint8_t* SmokeDynamicsMem::GetFieldU8(FieldId id)
{
    if (id != FIELD_BYTE_MASK) return nullptr;
    return static_cast<uint8_t*>(fieldData[id]);
}

float* SmokeDynamicsMem::GetHFenergyField()
{
    return static_cast<float*>(fieldData[FIELD_HFENERGY]);
}

float SmokeDynamicsMem::GetMemoryUsed()
{
    double bytes = 0.0;
    for (int id = 0; id < kFieldCount; ++id) {
        if (fieldData[id] != nullptr && allocMethod[id] == ALLOC_HEAP)
            bytes += static_cast<double>(cellCount) * static_cast<double>(FieldElementSize(id));
    }
    // Storage a link put aside is still held on the heap until the unlink gives it back.
    for (int id = 0; id < kFieldCount; ++id) {
        if (linkActive[id] && linkSavedData[id] != nullptr && linkSavedMethod[id] == ALLOC_HEAP)
            bytes += static_cast<double>(cellCount) * static_cast<double>(FieldElementSize(id));
    }
    float total = static_cast<float>(bytes);
    if (baseObject != nullptr && baseObject != this) total += baseObject->GetMemoryUsed();
    return total;
}

void SmokeDynamicsMem::ClearFlags()
{
    void* flags = fieldData[FIELD_FLAGS];
    if (flags == nullptr) return;
    std::fill_n(static_cast<uint16_t*>(flags), static_cast<uint64_t>(std::max<int64_t>(cellCount, 0)), uint16_t{0});
}

// ---- Field sets -----------------------------------------------------------------------

namespace {

/// Frees every id even when one release fails, then passes the first failure on, so one
/// bad mapping does not leak the rest.
template <typename Ids>
void FreeAll(SmokeDynamicsMem& o, const Ids& ids)
{
    std::optional<VfError> failure;
    for (FieldId id : ids) {
        try {
            o.FreeField(id);
        } catch (const VfError& e) {
            if (!failure) failure = e;
        }
    }
    if (failure) throw *failure;
}

} // namespace

bool SmokeDynamicsMem::FreeOutputFields()
{
    std::vector<FieldId> ids = {FIELD_OUT_TEMPERATURE, FIELD_OUT_FIRE,       FIELD_OUT_OXYGEN,
                                FIELD_OUT_SMOKE,       FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y,
                                FIELD_OUT_VELOCITY_Z,  FIELD_FLAGS,          FIELD_COLOR_R,
                                FIELD_COLOR_G,         FIELD_COLOR_B};
    if (baseDivergenceField) ids.push_back(FIELD_DIVERGENCE);
    for (FieldId id : {FIELD_HFENERGY, FIELD_OUT_TEXTURE_X, FIELD_OUT_TEXTURE_Y, FIELD_OUT_TEXTURE_Z,
                       FIELD_OUT_TEXTURE_BX, FIELD_OUT_TEXTURE_BY, FIELD_OUT_TEXTURE_BZ})
        ids.push_back(id);
    FreeAll(*this, ids);
    ReleaseMoveSpares();

    // The projection's spare array goes last and its answer is the operation's answer.
    return FreeField(FIELD_PROJECTION_SPARE);
}

std::vector<FieldId> SmokeDynamicsMem::ChannelFieldIds(ChannelMask mask) const
{
    std::vector<FieldId> wanted;
    wanted.reserve(kFieldCount);
    auto want = [&](std::initializer_list<FieldId> ids) {
        for (FieldId id : ids) wanted.push_back(id);
    };
    if (mask & CHANNEL_TEMP) want({FIELD_OUT_TEMPERATURE});
    if (mask & CHANNEL_FIRE) want({FIELD_OUT_FIRE});
    if (mask & CHANNEL_OXY) want({FIELD_OUT_OXYGEN});
    if (mask & CHANNEL_SMOKE) want({FIELD_OUT_SMOKE});
    if (mask & CHANNEL_VEL) want({FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z});
    if (mask & CHANNEL_COL) want({FIELD_COLOR_R, FIELD_COLOR_G, FIELD_COLOR_B});
    if (mask & CHANNEL_TEX) {
        want({FIELD_OUT_TEXTURE_X, FIELD_OUT_TEXTURE_Y, FIELD_OUT_TEXTURE_Z});
        if (mask & CHANNEL_HFENERGY)
            want({FIELD_HFENERGY});
        else
            want({FIELD_OUT_TEXTURE_BX, FIELD_OUT_TEXTURE_BY, FIELD_OUT_TEXTURE_BZ});
    }
    if (baseDivergenceField) want({FIELD_DIVERGENCE});
    if (mask != 0) want({FIELD_FLAGS});
    return wanted;
}

void SmokeDynamicsMem::AllocateChannelFields(int nx, int ny, int nz, float lx, float ly, float lz,
                                             float newVoxelSize, ChannelMask mask)
{
    voxelSize = newVoxelSize;
    invVoxelSize = 1.0f / newVoxelSize;
    const float l[3] = {lx, ly, lz};
    for (int a = 0; a < 3; ++a) gridAxis[a].L = l[a];
    StoreCellCounts(*this, nx, ny, nz);
    if (!adaptive)
        for (int a = 0; a < 3; ++a) gridAxis[a].Lmax = gridAxis[a].L;
    else
        SizeRaisedCells(*this, nx, ny, nz);
    for (int a = 0; a < 3; ++a) halfLmax[a] = gridAxis[a].Lmax * 0.5f;
    UpdateWorldBounds();

    FreeOutputFields();

    const std::vector<FieldId> wanted = ChannelFieldIds(mask);
    // Every field is attempted, so the log names each one that could not be had.
    bool ok = true;
    for (FieldId id : wanted) ok = AllocateField(id) && ok;
    if (ok) return;

    try {
        FreeAll(*this, wanted);
    } catch (const VfError&) {
        // The memory failure is what the caller must hear about; a mapping that also
        // refused to go stays recorded in the field and is retried by the next free.
    }
    // The loads that call this pass the throw on: the value tells their host the cause.
    ioFailure = IoFailure::NoMemory;
    throw VfError(L"Not enough memory to load simulation output!");
}

void SmokeDynamicsMem::ProvideChannelFields(int nx, int ny, int nz, float lx, float ly, float lz,
                                            float newVoxelSize, ChannelMask mask, uint64_t overwritten)
{
    // The geometry as AllocateChannelFields stores it.
    voxelSize = newVoxelSize;
    invVoxelSize = 1.0f / newVoxelSize;
    const float l[3] = {lx, ly, lz};
    for (int a = 0; a < 3; ++a) gridAxis[a].L = l[a];
    StoreCellCounts(*this, nx, ny, nz);
    if (!adaptive)
        for (int a = 0; a < 3; ++a) gridAxis[a].Lmax = gridAxis[a].L;
    else
        SizeRaisedCells(*this, nx, ny, nz);
    for (int a = 0; a < 3; ++a) halfLmax[a] = gridAxis[a].Lmax * 0.5f;
    UpdateWorldBounds();

    // What FreeOutputFields would release goes, except the fields the frame needs again.
    const std::vector<FieldId> wanted = ChannelFieldIds(mask);
    auto isWanted = [&](FieldId id) { return std::find(wanted.begin(), wanted.end(), id) != wanted.end(); };
    std::vector<FieldId> released;
    for (FieldId id : {FIELD_OUT_TEMPERATURE, FIELD_OUT_FIRE, FIELD_OUT_OXYGEN, FIELD_OUT_SMOKE, FIELD_OUT_VELOCITY_X,
                       FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z, FIELD_FLAGS, FIELD_COLOR_R, FIELD_COLOR_G,
                       FIELD_COLOR_B, FIELD_HFENERGY, FIELD_OUT_TEXTURE_X, FIELD_OUT_TEXTURE_Y, FIELD_OUT_TEXTURE_Z,
                       FIELD_OUT_TEXTURE_BX, FIELD_OUT_TEXTURE_BY, FIELD_OUT_TEXTURE_BZ, FIELD_PROJECTION_SPARE})
        if (!isWanted(id)) released.push_back(id);
    if (baseDivergenceField && !isWanted(FIELD_DIVERGENCE)) released.push_back(FIELD_DIVERGENCE);
    bool ok = true;
    try {
        FreeAll(*this, released);
        for (FieldId id : wanted) ok = ProvideField(id, ((overwritten >> id) & 1u) == 0) && ok;
    } catch (...) {
        // A release that failed: no kept field may stay behind with storage made for
        // another grid than the one now stored.
        try {
            FreeAll(*this, wanted);
        } catch (const VfError&) {
        }
        throw;
    }
    if (ok) return;

    try {
        FreeAll(*this, wanted);
    } catch (const VfError&) {
        // As in AllocateChannelFields: the memory failure is what the caller must hear.
    }
    ioFailure = IoFailure::NoMemory;
    throw VfError(L"Not enough memory to load simulation output!");
}

bool SmokeDynamicsMem::AllocateSimulationFields(int nx, int ny, int nz, float lx, float ly, float lz,
                                                float newVoxelSize, bool adaptiveGrid, bool allocate,
                                                uint8_t channelByte)
{
    (void)channelByte;  // passed by every caller, read by none

    // Without a host nothing counts as simulated or exported: the core set only.
    auto simulated = [&](ChannelMask bit) { return host != nullptr && host->IsSimulated(bit); };
    auto exported = [&](ChannelMask bit) { return host != nullptr && host->IsExported(bit); };

    // The fields to take, in order: the core set, the channels, and the texture sets
    // (from `textureFrom` on), with the noise tile made before the entry `noiseAt`.
    std::vector<FieldId> take;
    size_t noiseAt = SIZE_MAX, textureFrom = SIZE_MAX;
    if (allocate) {
        auto add = [&](std::initializer_list<FieldId> ids) {
            for (FieldId id : ids) take.push_back(id);
        };
        add({FIELD_FLAGS, FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z, FIELD_TEMPERATURE});
        const bool smoke = simulated(CHANNEL_SMOKE);
        const bool fuel = simulated(CHANNEL_FIRE);
        const bool oxygen = simulated(CHANNEL_OXY);
        if (smoke) add({FIELD_SMOKE});
        if (fuel) add({FIELD_FUEL});
        if (oxygen) add({FIELD_OXYGEN});
        if (simulated(CHANNEL_COL)) {
            add({FIELD_COLOR_R, FIELD_COLOR_G, FIELD_COLOR_B});
            if (baseObject) add({FIELD_DIVERGENCE, FIELD_PRESSURE});
        }
        if (baseObject) {
            noiseAt = take.size();
            add({FIELD_OUT_TEMPERATURE});
            if (smoke) add({FIELD_OUT_SMOKE});
            if (fuel) add({FIELD_OUT_FIRE});
            if (oxygen) add({FIELD_OUT_OXYGEN});
        } else {
            add({FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z, FIELD_DIVERGENCE, FIELD_PRESSURE});
            if (exported(CHANNEL_TEX)) {
                textureFrom = take.size();
                add({FIELD_TEXTURE_X, FIELD_TEXTURE_Y, FIELD_TEXTURE_Z, FIELD_OUT_TEXTURE_X, FIELD_OUT_TEXTURE_Y,
                     FIELD_OUT_TEXTURE_Z});
                if (!eigMode)
                    add({FIELD_TEXTURE_BX, FIELD_TEXTURE_BY, FIELD_TEXTURE_BZ, FIELD_OUT_TEXTURE_BX,
                         FIELD_OUT_TEXTURE_BY, FIELD_OUT_TEXTURE_BZ});
            }
        }
        // A reset that keeps the storage of the fields about to be taken again.
        uint64_t keep = 0;
        for (FieldId id : take) keep |= uint64_t{1} << id;
        ResetKeeping(keep);
    }

    adaptive = adaptiveGrid ? 1 : 0;
    StoreCellCounts(*this, nx, ny, nz);
    const float l[3] = {lx, ly, lz};
    for (int a = 0; a < 3; ++a) gridAxis[a].L = l[a];
    voxelSize = newVoxelSize;
    invVoxelSize = 1.0f / newVoxelSize;
    if (adaptive) {
        for (int a = 0; a < 3; ++a) {
            gridAxis[a].L = static_cast<float>(gridCells[a].N) * voxelSize;
            gridAxis[a].origin = static_cast<float>(gridCells[a].N0) * voxelSize;
            halfLmax[a] = gridAxis[a].Lmax * 0.5f;
            if (adaptiveFirstFrame) {
                gridCells[a].N0 = 0;
                gridAxis[a].origin = 0.0f;
            }
        }
    } else {
        for (int a = 0; a < 3; ++a) {
            gridAxis[a].Lmax = gridAxis[a].L;
            gridCells[a].Nmax = gridCells[a].N;
            halfLmax[a] = gridAxis[a].Lmax * 0.5f;
            gridCells[a].N0 = 0;
            gridAxis[a].origin = 0.0f;
        }
    }
    UpdateWorldBounds();

    if (!allocate) return true;

    // Every field is attempted even after a failure, so the log names each one. Kept
    // storage is cleared, except the texture sets', which start from their coordinates.
    bool ok = true, textureOk = true;
    try {
        for (size_t i = 0; i < take.size(); ++i) {
            if (i == noiseAt) GenerateNoiseTile();
            if (i < textureFrom) ok = ProvideField(take[i]) && ok;
            else textureOk = ProvideField(take[i], false) && textureOk;
        }
    } catch (...) {
        // Kept storage may be smaller than the grid now stored: none may stay behind.
        try {
            Reset();
        } catch (const VfError&) {
        }
        throw;
    }
    if (textureFrom != SIZE_MAX) {
        if (textureOk) InitTextureCoordFields();
        ok = ok && textureOk;
    }

    if (!ok) {
        Reset();
        return false;
    }
    if (host) host->Log(L"Memory Allocated", 0);
    fieldsAllocated = 1;
    return true;
}

// ---- Start texture coordinates --------------------------------------------------------

void SmokeDynamicsMem::InitTextureCoordField(FieldId id, int axisIndex)
{
    float* data = GetField(id);
    if (data == nullptr || axisIndex < 0 || axisIndex > 2) return;

    float scale = 1.0f;
    if (eigMode) {
        const float largest = std::max({gridAxis[0].Lmax, gridAxis[1].Lmax, gridAxis[2].Lmax});
        scale = 1.0f / largest;
    }
    const bool transform = gridMotion || useSimToWorld;
    const int n0[3] = {gridCells[0].N0, gridCells[1].N0, gridCells[2].N0};
    const int nx = Nx(), ny = Ny(), nz = Nz();
    const float (*m)[3] = simToWorld.m;

    auto coordinate = [&](int axis, int index) {
        return static_cast<float>(n0[axis] + index) * voxelSize * scale;
    };

    for (int x = 0; x < nx; ++x) {
        const float px = coordinate(0, x);
        for (int y = 0; y < ny; ++y) {
            const float py = coordinate(1, y);
            float* row = data + int64_t{x} * strideX + int64_t{y} * nz;
            for (int z = 0; z < nz; ++z) {
                const float pz = coordinate(2, z);
                if (transform) {
                    const int j = axisIndex;
                    row[z] = px * m[0][j] + py * m[1][j] + pz * m[2][j] + m[3][j];
                } else {
                    row[z] = axisIndex == 0 ? px : (axisIndex == 1 ? py : pz);
                }
            }
        }
    }
}

void SmokeDynamicsMem::InitTextureCoordFields()
{
    // The simulation and output sets start from the same coordinates; the second set
    // only where it exists (HFenergy takes its place in EIG mode).
    static constexpr FieldId kSetOne[2][3] = {{FIELD_TEXTURE_X, FIELD_TEXTURE_Y, FIELD_TEXTURE_Z},
                                              {FIELD_OUT_TEXTURE_X, FIELD_OUT_TEXTURE_Y, FIELD_OUT_TEXTURE_Z}};
    static constexpr FieldId kSetTwo[2][3] = {{FIELD_TEXTURE_BX, FIELD_TEXTURE_BY, FIELD_TEXTURE_BZ},
                                              {FIELD_OUT_TEXTURE_BX, FIELD_OUT_TEXTURE_BY, FIELD_OUT_TEXTURE_BZ}};
    for (const auto& set : kSetOne)
        for (int a = 0; a < 3; ++a) InitTextureCoordField(set[a], a);
    if (fieldData[FIELD_OUT_TEXTURE_BX] != nullptr)
        for (const auto& set : kSetTwo)
            for (int a = 0; a < 3; ++a) InitTextureCoordField(set[a], a);
}
