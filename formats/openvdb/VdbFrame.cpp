/*
 * Builds OpenVDB channel tables (the own table, or one from a host's mapping), checks them, maps
 * channel codes to a frame's array slots, and converts decoded float arrays into slot storage.
 * DenseArray owns either heap or mapped storage and frees it through the matching path.
 * TakeDenseArray first looks in the header's spare list, which KeepDenseArray fills, before asking
 * the system for memory. VDBStoreChannel sends each decoded array through StoreChannel and parks
 * whatever the slot did not take. CheckVdbGeometry reuses the native header validation but caps
 * cells by machine memory instead of file size.
 */
#include "formats/openvdb/VdbFrame.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "cache/NativeFrameLayout.h"
#include "core/SimulationHost.h"
#include "platform/FieldMemory.h"
#include "platform/MachineMemory.h"
#include "platform/WideString.h"

namespace {

// Each row becomes one scalar descriptor in GetDefaultVDBChannelTable; only the CODE_FLAGS row is
// marked as integer data.
struct OwnRow {
    const char* name;
    int32_t code;
};

// Table order is file order.
constexpr OwnRow kOwnTable[] = {
    {"FireFuel", CODE_FIRE_FUEL},    {"Oxygen", CODE_OXYGEN},         {"Smoke", CODE_SMOKE},
    {"Temperature", CODE_TEMPERATURE}, {"VelocitiesX", CODE_VELOCITIES_X}, {"VelocitiesY", CODE_VELOCITIES_Y},
    {"VelocitiesZ", CODE_VELOCITIES_Z}, {"HFenergy", CODE_HFENERGY},     {"TextureX", CODE_TEXTURE_X},
    {"TextureY", CODE_TEXTURE_Y},    {"TextureZ", CODE_TEXTURE_Z},    {"TextureBX", CODE_TEXTURE_BX},
    {"TextureBY", CODE_TEXTURE_BY},  {"TextureBZ", CODE_TEXTURE_BZ},  {"ColorR", CODE_COLOR_R},
    {"ColorG", CODE_COLOR_G},        {"ColorB", CODE_COLOR_B},        {"Flags", CODE_FLAGS},
};

float ClampFloat(float v, float lo, float hi)
{
    // v != v holds only for NaN; std::max and std::min would pass a NaN through unchanged, so it
    // is mapped to 0 here. For example, ClampFloat(1.7f, -1, 1) gives 1.
    if (v != v) return 0.0f;  // NaN has no place in a clamped range
    return std::min(std::max(v, lo), hi);
}

}  // namespace

VDBChannelTable GetDefaultVDBChannelTable()
{
    // Built once; every caller gets its own copy.
    static const VDBChannelTable table = [] {
        VDBChannelTable t;
        for (const OwnRow& row : kOwnTable) {
            VDBChannelDesc d;
            d.name = row.name;
            d.integerData = row.code == CODE_FLAGS ? 1 : 0;
            d.code = row.code;
            t.push_back(d);
        }
        return t;
    }();
    return table;
}

// StoreChannel writes FireFuel straight into SLOT_FIRE, while the clamped and negated fuel codes
// add into that same slot. So a table with FireFuel plus either of them is refused, and so is any
// of the three appearing twice.
bool ValidateChannelTable(const VDBChannelTable& table)
{
    int fire = 0, clamped = 0, negated = 0;
    for (const VDBChannelDesc& d : table) {
        fire += d.code == CODE_FIRE_FUEL;
        clamped += d.code == CODE_FUEL_CLAMPED;
        negated += d.code == CODE_FUEL_NEGATED;
    }
    if (fire > 1 || clamped > 1 || negated > 1) return false;
    return !(fire == 1 && (clamped > 0 || negated > 0));
}

bool IsValidChannel(const VDBChannelDesc& d)
{
    // Example: a three-component grid with component 3 is valid only for a vector code, and with
    // component 1 only for a non-vector code. A scalar grid needs component 0 and a non-vector
    // code; any other component count is refused.
    if (d.component < 0 || d.component > 3 || d.code == CODE_NONE) return false;
    // The code range is checked before IsVectorChannelCode is given the code.
    if (d.code < 0 || d.code >= kChannelCodeCount) return false;
    const bool vector = IsVectorChannelCode(d.code);
    if (d.components == 1) return d.component == 0 && !vector;
    if (d.components == 3) return d.component == 3 ? vector : !vector;
    return false;
}

VDBChannelTable TableFromMapping(const std::vector<vfChannelInfo>& mapping, SimulationHost* log)
{
    VDBChannelTable table;
    for (const vfChannelInfo& e : mapping) {
        if (e.code == CODE_NONE) continue;
        // The name is read up to its first NUL, or as all 256 characters when there is none.
        const std::wstring wide(e.name, std::find(e.name, e.name + 256, L'\0'));
        std::string name = NarrowPath(wide);
        // The limit counts narrowed bytes, so a name under 255 wide characters can still exceed it
        // once multibyte.
        if (name.size() > kVdbMaxNameBytes) {
            if (log) log->Log((L"OpenVDB: channel name longer than 255 bytes skipped: " + wide).c_str(), 0);
            continue;
        }
        VDBChannelDesc d;
        d.name = std::move(name);
        d.integerData = e.kind != 0 ? 1 : 0;
        d.components = e.components;
        d.component = e.componentIndex;
        d.code = e.code;
        table.push_back(std::move(d));
    }
    return table;
}

int ChannelCodeToArraySlot(int32_t code)
{
    switch (code) {
    case CODE_FIRE_FUEL:
    case CODE_FUEL_CLAMPED:
    case CODE_FUEL_NEGATED: return SLOT_FIRE;
    case CODE_OXYGEN: return SLOT_OXYGEN;
    case CODE_SMOKE: return SLOT_SMOKE;
    case CODE_TEMPERATURE: return SLOT_TEMPERATURE;
    case CODE_VELOCITIES_X: return SLOT_VELOCITY_X;
    case CODE_VELOCITIES_Y: return SLOT_VELOCITY_Y;
    case CODE_VELOCITIES_Z: return SLOT_VELOCITY_Z;
    case CODE_HFENERGY: return SLOT_HFENERGY;
    case CODE_TEXTURE_X: return SLOT_TEXTURE_X;
    case CODE_TEXTURE_Y: return SLOT_TEXTURE_Y;
    case CODE_TEXTURE_Z: return SLOT_TEXTURE_Z;
    case CODE_TEXTURE_BX: return SLOT_TEXTURE_BX;
    case CODE_TEXTURE_BY: return SLOT_TEXTURE_BY;
    case CODE_TEXTURE_BZ: return SLOT_TEXTURE_BZ;
    case CODE_COLOR_R: return SLOT_COLOR_R;
    case CODE_COLOR_G: return SLOT_COLOR_G;
    case CODE_COLOR_B: return SLOT_COLOR_B;
    case CODE_FLAGS: return SLOT_FLAGS;
    default: return -1;
    }
}

// ---- Dense arrays -----------------------------------------------------------------------

DenseArray& DenseArray::operator=(DenseArray&& other) noexcept
{
    // Without this guard, a self-move would Release the storage and then copy the freed pointer
    // back.
    if (this != &other) {
        Release();
        data_ = other.data_;
        mappedBytes_ = other.mappedBytes_;
        // Forgetting leaves the source empty, so its destructor does not free storage this array
        // now owns.
        other.Forget();
    }
    return *this;
}

bool DenseArray::Allocate(uint64_t cells, size_t elementSize)
{
    Release();
    // Release runs first, so a refused or overflowing request (cells times elementSize beyond
    // SIZE_MAX) leaves the array empty.
    if (cells == 0 || elementSize == 0 || cells > SIZE_MAX / elementSize) return false;
    const size_t bytes = static_cast<size_t>(cells) * elementSize;
    data_ = HeapAllocZeroed(bytes);
    if (!data_) {
        // When the heap fails, mapped pages are used instead; a nonzero mappedBytes_ is what sends
        // Release to MapFree.
        data_ = MapAllocZeroed(bytes);
        mappedBytes_ = data_ ? bytes : 0;
    }
    return data_ != nullptr;
}

uint64_t DenseArray::CapacityBytes() const
{
    if (!data_) return 0;
    // Mapped storage reports its requested length; heap storage reports its usable size, which may
    // be more.
    return mappedBytes_ != 0 ? mappedBytes_ : HeapUsableBytes(data_);
}

void DenseArray::Release()
{
    if (!data_) return;
    if (mappedBytes_ != 0)
        (void)MapFree(data_, static_cast<size_t>(mappedBytes_));
    else
        HeapFree(data_);
    Forget();
}

bool TakeDenseArray(VDBFrameHeader& h, DenseArray& a, uint64_t cells, size_t elementSize, bool zeroed, bool* fresh)
{
    if (fresh) *fresh = true;
    // The array's current storage is parked first, so it can be chosen again below.
    KeepDenseArray(h, static_cast<DenseArray&&>(a));
    if (cells == 0 || elementSize == 0 || cells > SIZE_MAX / elementSize) return false;
    const uint64_t need = cells * elementSize;
    // Storage sized for the largest frame to come is not "far too large" for this one.
    uint64_t limit = need;
    // The bound on roomCells keeps roomCells times elementSize from overflowing.
    if (h.roomCells > cells && h.roomCells <= SIZE_MAX / elementSize) limit = h.roomCells * elementSize;
    size_t best = h.spare.size();
    bool growing = false;
    // Example with need 1000 bytes and spares of 600, 1500, 2500 and 1200: 600 is too small but
    // above 500, so the series counts as growing. 2500 is dropped because 1250 exceeds the limit.
    // 1200 wins as the smallest remaining fit.
    for (size_t i = 0; i < h.spare.size(); ++i) {
        const uint64_t capacity = h.spare[i].CapacityBytes();
        if (capacity < need) {
            // A spare of a somewhat smaller array of this type: the frames are growing.
            growing = growing || capacity > need / 2;
            continue;
        }
        if (capacity / 2 > limit) continue;
        if (best == h.spare.size() || capacity < h.spare[best].CapacityBytes()) best = i;
    }
    if (best != h.spare.size()) {
        a = static_cast<DenseArray&&>(h.spare[best]);
        h.spare.erase(h.spare.begin() + static_cast<std::ptrdiff_t>(best));
        // Only reused storage needs clearing; storage from Allocate is already zero.
        if (zeroed) std::memset(a.Data(), 0, static_cast<size_t>(need));
        if (fresh) *fresh = false;
        return true;
    }
    // New storage: the room is only mapped, so pages a frame never reaches cost nothing.
    uint64_t room = cells;
    // Example: 1000 cells, no roomCells, growing series: 1500 cells are allocated.
    if (h.roomCells > cells)
        room = h.roomCells;
    else if (growing)
        room = cells + cells / 2;
    // If the larger request fails, the exact size is tried.
    if (room > cells && a.Allocate(room, elementSize)) return true;
    return a.Allocate(cells, elementSize);
}

void KeepDenseArray(VDBFrameHeader& h, DenseArray&& a)
{
    if (!a) return;
    // If push_back throws, `a` still owns the storage, and the caller's object frees it when
    // destroyed.
    try {
        h.spare.push_back(static_cast<DenseArray&&>(a));
    } catch (...) {
        // Without room in the list the storage is simply released with `a`.
    }
}

// ---- Geometry ---------------------------------------------------------------------------

const wchar_t* CheckVdbGeometry(const VDBFrameHeader& h)
{
    // The frame is copied into the native header type so that ValidateKvcHeader can be reused.
    KvcHeader k;
    k.voxelSize = h.spacing;
    for (int a = 0; a < 3; ++a) {
        k.N[a] = h.N[a];
        k.N0[a] = h.N0[a];
        k.Nmax[a] = h.Nmax[a];
        k.L[a] = h.L[a];
        k.Lmax[a] = h.Lmax[a];
    }
    // Without the file-size cap: the largest file size lifts it.
    if (const wchar_t* why = ValidateKvcHeader(k, UINT64_MAX)) return why;
    const uint64_t memory = MachineMemoryBytes();
    // A result of 0 means memory is unknown and the cap is skipped. Dividing memory, rather than
    // multiplying cells, avoids overflow.
    if (memory != 0 && h.CellCount() > memory / sizeof(float)) return L"more cells than the machine's memory holds";
    return nullptr;
}

// ---- Storing decoded arrays ---------------------------------------------------------------

uint16_t UnitFloatToU16(float v)
{
    // The result is truncated: 0.5 becomes 32767.5, stored as 32767.
    return static_cast<uint16_t>(ClampFloat(v, 0.0f, 1.0f) * 65535.0f);
}

namespace {

// Returns 0 stored, 1 no slot, 3 out of memory. On paths that do not move `in`, the decoded array
// stays with the caller.
int StoreChannel(VDBFrameHeader& h, DenseArray& in, int32_t code)
{
    const uint64_t cells = h.CellCount();
    const int slot = ChannelCodeToArraySlot(code);
    if (slot < 0) return 1;
    float* v = in.Float();
    auto clampAll = [&](float lo, float hi) {
        for (uint64_t i = 0; i < cells; ++i) v[i] = ClampFloat(v[i], lo, hi);
    };
    switch (code) {
    case CODE_FLAGS: {
        // The flags are not carried by the file: a mapped flags grid gives zero flags.
        if (h.channel[slot]) return 0;
        DenseArray flags;
        if (!TakeDenseArray(h, flags, cells, sizeof(uint16_t), true)) return 3;
        h.channel[slot] = static_cast<DenseArray&&>(flags);
        return 0;
    }
    case CODE_FIRE_FUEL: clampAll(-1.0f, 1.0f); break;
    case CODE_OXYGEN: clampAll(0.0f, 1.0f); break;
    case CODE_FUEL_CLAMPED:
    case CODE_FUEL_NEGATED: {
        // The two encodings add into one zero-started array, whichever comes first.
        DenseArray& fuel = h.channel[slot];
        if (!fuel && !TakeDenseArray(h, fuel, cells, sizeof(float), true)) return 3;
        float* out = fuel.Float();
        const float sign = code == CODE_FUEL_CLAMPED ? 1.0f : -1.0f;
        for (uint64_t i = 0; i < cells; ++i) out[i] += sign * ClampFloat(v[i], 0.0f, 1.0f);
        return 0;
    }
    case CODE_SMOKE:
        // NaN and negative values become 0; there is no upper bound.
        for (uint64_t i = 0; i < cells; ++i) v[i] = v[i] != v[i] ? 0.0f : std::max(v[i], 0.0f);
        break;
    case CODE_TEMPERATURE:
    case CODE_HFENERGY:
    case CODE_VELOCITIES_X:
    case CODE_VELOCITIES_Y:
    case CODE_VELOCITIES_Z:
    case CODE_TEXTURE_X:
    case CODE_TEXTURE_Y:
    case CODE_TEXTURE_Z:
    case CODE_TEXTURE_BX:
    case CODE_TEXTURE_BY:
    // These channels are stored unchanged, NaN included.
    case CODE_TEXTURE_BZ: break;
    case CODE_COLOR_R:
    case CODE_COLOR_G:
    case CODE_COLOR_B: {
        DenseArray color;  // every cell is written
        if (!TakeDenseArray(h, color, cells, sizeof(uint16_t), false)) return 3;
        uint16_t* out = color.U16();
        for (uint64_t i = 0; i < cells; ++i) out[i] = UnitFloatToU16(v[i]);
        h.channel[slot] = static_cast<DenseArray&&>(color);
        return 0;
    }
    default: return 1;
    }
    // Move assignment releases the slot's previous array rather than parking it.
    h.channel[slot] = static_cast<DenseArray&&>(in);
    return 0;
}

}  // namespace

int VDBStoreChannel(VDBFrameHeader& h, DenseArray&& decoded, int32_t code)
{
    // Moving into a local empties the caller's array whatever the outcome.
    DenseArray in = static_cast<DenseArray&&>(decoded);
    const int r = StoreChannel(h, in, code);
    // A decoded array the slot did not take stays for the next array of the frame.
    KeepDenseArray(h, static_cast<DenseArray&&>(in));
    return r;
}

int VDBStoreChannelShort(VDBFrameHeader& h, DenseArray&& decoded, int32_t code)
{
    DenseArray in = static_cast<DenseArray&&>(decoded);
    // A rejected array is freed when `in` goes out of scope, not parked. The colour test relies on
    // the numeric order CODE_COLOR_R to CODE_COLOR_B.
    if (code != CODE_FLAGS && !(code >= CODE_COLOR_R && code <= CODE_COLOR_B)) return 1;
    h.channel[ChannelCodeToArraySlot(code)] = static_cast<DenseArray&&>(in);
    return 0;
}
