// ReadForeignF3DFile: a Field3D file of any layout, read through an import list that
// says which layer (and component) feeds which channel.
//
// The first layer read fixes the window (N, N0, extents); a later layer with another
// window is skipped with a log line. Windows thinner than 8 cells are padded with zeros
// to 8, the object's smallest grid. Conversions into 16-bit channels clamp in float,
// NaN giving 0.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/SimulationHost.h"
#include "formats/field3d/F3DHdf5.h"
#include "formats/field3d/F3DLayerClasses.h"
#include "formats/field3d/F3DReader.h"
#include "platform/FieldMemory.h"
#include "platform/MachineMemory.h"
#include "platform/WideString.h"

using namespace f3d;

namespace {

constexpr int32_t kMinCells = 8;

struct ImportContext {
    hid_t file = -1;
    Hid partition;
    std::string partitionName;
    bool windowFixed = false;
    SimulationHost* host = nullptr;
    F3DFrameBudget budget;  ///< all channels of the frame together
};

void Log(SimulationHost* host, const std::string& text)
{
    if (host) host->Log(WidenBytes(text).c_str(), 0);
}

float Clamp01(float v) { return v == v ? std::min(std::max(v, 0.0f), 1.0f) : 0.0f; }

/// Float values to 16 bits in place: v clamped to [0, hi] (after scaling), truncated.
/// The block keeps its size (field storage is released whole, never resized).
void* ToU16(void* array, uint64_t count, float scale, float hi)
{
    auto* f = static_cast<float*>(array);
    auto* u = static_cast<uint16_t*>(array);
    for (uint64_t i = 0; i < count; ++i) {
        float v = f[i] * scale;
        v = v == v ? std::min(std::max(v, 0.0f), hi) : 0.0f;
        u[i] = static_cast<uint16_t>(v);
    }
    return array;
}

/// The post-operation of a code on one filled array of `elementSize` bytes.
void PostOperation(int32_t code, void*& array, uint64_t count, uint64_t elementSize)
{
    auto* v = static_cast<float*>(array);
    switch (code) {
    case CODE_FIRE_FUEL:
        for (uint64_t i = 0; i < count; ++i) v[i] = v[i] == v[i] ? std::min(std::max(v[i], -1.0f), 1.0f) : 0.0f;
        break;
    case CODE_OXYGEN:
    case CODE_FUEL_CLAMPED:
        for (uint64_t i = 0; i < count; ++i) v[i] = Clamp01(v[i]);
        break;
    case CODE_FUEL_NEGATED:
        for (uint64_t i = 0; i < count; ++i) v[i] = -Clamp01(v[i]);
        break;
    case CODE_SMOKE:
        for (uint64_t i = 0; i < count; ++i) v[i] = v[i] < 0.0f ? 0.0f : v[i];
        break;
    case CODE_COLOR_R:
    case CODE_COLOR_G:
    case CODE_COLOR_B:
        if (elementSize == 4) array = ToU16(array, count, 65534.0f, 65534.0f);
        break;
    case CODE_FLAGS:
        // The flags are 16-bit in the object whatever the file stores.
        if (elementSize == 4) array = ToU16(array, count, 1.0f, 65535.0f);
        break;
    default:
        break;
    }
}

int OpenF3DPartitionGroup(ImportContext& ctx, const char* partition)
{
    ctx.partition.Close();
    ctx.partitionName = partition;
    ctx.partition = OpenGroup(ctx.file, partition);
    return ctx.partition ? kOk : kInvalidObject;
}

/// Takes a layer's header into the frame: the first fixes the window; false when the
/// layer's window differs from it (logged).
bool TakeWindow(ImportContext& ctx, KVCFrame& f, const F3DLayerHeader& h, const char* layer)
{
    if (!ctx.windowFixed) {
        std::memcpy(f.N, h.N, sizeof f.N);
        std::memcpy(f.N0, h.N0, sizeof f.N0);
        std::memcpy(f.Nmax, h.extents, sizeof f.Nmax);
        ctx.windowFixed = true;
        return true;
    }
    if (std::memcmp(f.N, h.N, sizeof f.N) == 0 && std::memcmp(f.N0, h.N0, sizeof f.N0) == 0) return true;
    Log(ctx.host, std::string("Field3D layer skipped, its data window differs from the first layer's: ") +
                      ctx.partitionName + "/" + layer);
    return false;
}

/// The bytes the wanted entries' layers decode to, summed from their headers before any
/// is read (layers of another window than the first are skipped by the read, and here).
/// False when they cannot all fit the frame's memory together.
bool PlannedReadsFit(hid_t file, int version, ChannelMask wanted, const F3DChannelDesc* list, uint64_t count)
{
    const uint64_t budget = FrameMemoryBudgetBytes();
    uint64_t planned = 0;
    bool windowFixed = false;
    int32_t n[3] = {}, n0[3] = {};
    for (uint64_t e = 0; e < count; ++e) {
        const F3DChannelDesc& d = list[e];
        if (d.code == CODE_NONE || !(wanted & ChannelCodeToMask(d.code))) continue;
        Hid partition = OpenGroup(file, d.partition);
        Hid layer = partition ? OpenGroup(partition.get(), d.layer) : Hid();
        F3DLayerHeader h;
        if (!layer || ReadF3DLayerHeader(layer.get(), version, h) != kOk) continue;  // reported by the read
        if (!windowFixed) {
            std::memcpy(n, h.N, sizeof n);
            std::memcpy(n0, h.N0, sizeof n0);
            windowFixed = true;
        } else if (std::memcmp(n, h.N, sizeof n) != 0 || std::memcmp(n0, h.N0, sizeof n0) != 0) {
            continue;
        }
        const uint64_t elementSize = IsU16ChannelCode(d.code) && (d.floatData & 0xFF) == 0 ? 2 : 4;
        const uint64_t perCell = elementSize * static_cast<uint64_t>(h.components == 3 ? 3 : 1);
        const uint64_t cells = CellsOf(h.N);
        if (cells > budget / perCell) return false;
        planned += cells * perCell;
        if (planned > budget) return false;
    }
    return true;
}

int ReadForeignF3DChannels(ImportContext& ctx, KVCFrame& f, ChannelMask wanted, ChannelMask* presence,
                           const F3DChannelDesc* list, uint64_t count)
{
    if (!ValidateF3DChannelCodes(list, count)) return kBadRequest;
    if (!PlannedReadsFit(ctx.file, f.Version, wanted, list, count)) return kNoMemory;
    bool anyCode = false;
    for (uint64_t e = 0; e < count; ++e) {
        const F3DChannelDesc& d = list[e];
        if (d.code == CODE_NONE) continue;
        anyCode = true;
        if (!IsValidF3DMapping(d)) return kBadRequest;
        if (!ctx.partition || ctx.partitionName != d.partition) OpenF3DPartitionGroup(ctx, d.partition);
        if (!ctx.partition) continue;
        const ChannelMask bit = ChannelCodeToMask(d.code);
        if (bit == 0) return kBadRequest;
        const bool u16Code = IsU16ChannelCode(d.code);
        const uint64_t elementSize = u16Code && (d.floatData & 0xFF) == 0 ? 2 : 4;

        Hid layer = OpenGroup(ctx.partition.get(), d.layer);
        if (!layer) continue;  // absent: nothing, no error
        if (presence) *presence |= bit;
        F3DLayerHeader h;
        if (ReadF3DLayerHeader(layer.get(), f.Version, h) != kOk) return kReadFailure;
        if (h.layerClass != d.layerClass || h.components != d.components) return kReadFailure;
        if (!TakeWindow(ctx, f, h, d.layer)) continue;
        if (!(wanted & bit)) continue;

        F3DLayerRequest r;
        r.components = h.components;
        std::memcpy(r.N, h.N, sizeof r.N);
        r.count = CellsOf(h.N);
        r.elementSize = elementSize;
        r.budget = &ctx.budget;
        if (ReadF3DLayerValues(layer.get(), h, r) != kOk) return kReadFailure;

        const uint64_t n = r.count;
        const bool vector = d.components == 3 && d.componentIndex == 3;
        if (!vector && (d.code == CODE_FUEL_CLAMPED || d.code == CODE_FUEL_NEGATED) && f.channels[F3D_FIRE_FUEL]) {
            // The second of the two fuel encodings folds into the first.
            const auto* v = static_cast<const float*>(r.buffers[d.components == 3 ? d.componentIndex : 0]);
            auto* fuel = static_cast<float*>(f.channels[F3D_FIRE_FUEL]);
            const float sign = d.code == CODE_FUEL_CLAMPED ? 1.0f : -1.0f;
            for (uint64_t i = 0; i < n; ++i) fuel[i] += sign * Clamp01(v[i]);
            FreeLayerRequest(r);
            continue;
        }
        void** targets[3] = {};
        int targetCount = 0;
        if (vector) {
            for (int c = 0; c < 3; ++c) targets[c] = ChannelCodeToFrameBuffer(VectorComponentCode(d.code, c), f);
            targetCount = 3;
        } else {
            targets[0] = ChannelCodeToFrameBuffer(d.code, f);
            targetCount = 1;
        }
        for (int t = 0; t < targetCount; ++t) {
            if (!targets[t] || *targets[t]) {
                FreeLayerRequest(r);
                return kBadRequest;
            }
        }
        for (int t = 0; t < targetCount; ++t) {
            const int source = vector ? t : (d.components == 3 ? d.componentIndex : 0);
            *targets[t] = r.buffers[source];
            r.buffers[source] = nullptr;  // its bytes stay taken: the frame keeps it
            PostOperation(vector ? VectorComponentCode(d.code, t) : d.code, *targets[t], n, elementSize);
        }
        FreeLayerRequest(r);
    }

    if (!anyCode) {
        // A header load: the first listed layer whose header reads gives the grid.
        bool found = false;
        for (uint64_t e = 0; e < count && !found; ++e) {
            if (!ctx.partition || ctx.partitionName != list[e].partition)
                OpenF3DPartitionGroup(ctx, list[e].partition);
            if (!ctx.partition) continue;
            Hid layer = OpenGroup(ctx.partition.get(), list[e].layer);
            F3DLayerHeader h;
            if (layer && ReadF3DLayerHeader(layer.get(), f.Version, h) == kOk)
                found = TakeWindow(ctx, f, h, list[e].layer);
        }
        if (!found) return kBadRequest;
    }
    if (!ctx.windowFixed) return kBadRequest;
    if (ctx.partition) ReadF3DMapping(ctx.partition.get(), f.mapping);

    // Vectors with one or two members get the others as zeros; the flags always exist
    // once anything was read.
    const uint64_t n = CellsOf(f.N);
    if (n > MaxF3DCells()) return kNoMemory;
    const std::pair<int, size_t> vectors[] = {
        {F3D_COLOR_R, 2}, {F3D_VELOCITIES_X, 4}, {F3D_TEXTURE_X, 4}, {F3D_TEXTURE_BX, 4}};
    bool anyArray = false;
    for (void* a : f.channels) anyArray = anyArray || a != nullptr;
    if (!anyArray) return kOk;
    for (const auto& [first, size] : vectors) {
        const int present = !!f.channels[first] + !!f.channels[first + 1] + !!f.channels[first + 2];
        for (int c = 0; present > 0 && present < 3 && c < 3; ++c) {
            if (f.channels[first + c]) continue;
            if (!ctx.budget.Take(n * size)) return kNoMemory;
            f.channels[first + c] = HeapAllocZeroed(static_cast<size_t>(n) * size);
            if (!f.channels[first + c]) return kNoMemory;
        }
    }
    if (!f.channels[F3D_FLAGS]) {
        if (!ctx.budget.Take(n * 2)) return kNoMemory;
        f.channels[F3D_FLAGS] = HeapAllocZeroed(static_cast<size_t>(n) * 2);
        if (!f.channels[F3D_FLAGS]) return kNoMemory;
    }
    return kOk;
}

/// The own metadata a foreign file may carry; false when it is absent or not usable
/// (the geometry is then derived). Records that do not read are dropped.
bool ReadForeignF3DMetadata(hid_t file, KVCFrame& f, bool& hasNmax, bool& hasL, bool& hasLmax, bool& hasSpacing)
{
    hasNmax = hasL = hasLmax = hasSpacing = false;
    Hid g = OpenGroup(file, "field3d_global_metadata");
    if (!g) return false;
    const hid_t m = g.get();
    int32_t version = 3;
    const int vs = ReadInts(m, "Version", &version, 1);
    if ((vs != kOk && vs != kAttributeMissing) || version < 1 || version > 3) return false;
    f.Version = version;
    int32_t nmax[3];
    hasNmax = ReadInts(m, "Nmax", nmax, 3) == kOk;
    if (hasNmax) {
        if (version != 1) std::swap(nmax[0], nmax[2]);
        std::memcpy(f.Nmax, nmax, sizeof nmax);
    }
    hasL = ReadFloats(m, "L", f.L, 3) == kOk;
    hasLmax = ReadFloats(m, "Lmax", f.Lmax, 3) == kOk;
    hasSpacing = ReadFloats(m, "Spacing", &f.Spacing, 1) == kOk;
    if (hasL) std::swap(f.L[0], f.L[2]);
    if (hasLmax) std::swap(f.Lmax[0], f.Lmax[2]);
    ReadInts(m, "Adaptive", &f.Adaptive, 1);
    ReadFloats(m, "Scale", &f.Scale, 1);
    ReadInts(m, "Step", &f.Step, 1);
    ReadFloats(m, "PhaseA", &f.PhaseA, 1);
    ReadFloats(m, "PhaseB", &f.PhaseB, 1);
    ReadFloats(m, "PhaseTime", &f.PhaseTime, 1);
    return true;
}

/// Pads every array of a window thinner than 8 cells on some axis with zeros.
int PadToMinimum(KVCFrame& f, F3DFrameBudget& budget)
{
    int32_t padded[3];
    bool thin = false;
    for (int a = 0; a < 3; ++a) {
        padded[a] = std::max(f.N[a], kMinCells);
        thin = thin || padded[a] != f.N[a];
    }
    if (!thin) return kOk;
    if (CellsOf(padded) > MaxF3DCells()) return kNoMemory;
    for (int layer = 0; layer < F3D_LAYER_COUNT; ++layer) {
        if (!f.channels[layer]) continue;
        const size_t size = F3DLayerInfoOf(layer).u16 ? 2 : 4;
        if (!budget.Take(CellsOf(padded) * size)) return kNoMemory;
        auto* to = static_cast<uint8_t*>(HeapAllocZeroed(static_cast<size_t>(CellsOf(padded)) * size));
        if (!to) return kNoMemory;
        const auto* from = static_cast<const uint8_t*>(f.channels[layer]);
        for (int64_t x = 0; x < f.N[0]; ++x)
            for (int64_t y = 0; y < f.N[1]; ++y)
                std::memcpy(to + ((x * padded[1] + y) * padded[2]) * size, from + ((x * f.N[1] + y) * f.N[2]) * size,
                            static_cast<size_t>(f.N[2]) * size);
        HeapFree(f.channels[layer]);
        budget.Give(CellsOf(f.N) * size);
        f.channels[layer] = to;
    }
    std::memcpy(f.N, padded, sizeof padded);
    for (int a = 0; a < 3; ++a) f.Nmax[a] = std::max(f.Nmax[a], f.N0[a] + f.N[a]);
    return kOk;
}

}  // namespace

int ReadForeignF3DFile(const char* path, KVCFrame* frame, ChannelMask wanted, ChannelMask* presence,
                       const F3DChannelDesc* list, uint64_t count, SimulationHost* host)
{
    if (path == nullptr || frame == nullptr || list == nullptr || count == 0) return kInvalidObject;
    KVCFrame& f = *frame;
    SilentErrors quiet;
    Hid file = OpenFileToRead(path);
    if (!file) return kInvalidObject;
    int32_t vn[3];
    if (const int s = ReadInts(file.get(), "version_number", vn, 3)) return s == kAttributeMissing ? s : kBadVersion;
    const int64_t version = int64_t{vn[0]} * 100 + int64_t{vn[1]} * 10 + vn[2];
    if (version < 130 || version > 149) return kBadVersion;  // "Unsupported .f3d file version (should be 1.32-1.40)!"

    bool hasNmax, hasL, hasLmax, hasSpacing;
    ReadForeignF3DMetadata(file.get(), f, hasNmax, hasL, hasLmax, hasSpacing);
    const int32_t nmax[3] = {f.Nmax[0], f.Nmax[1], f.Nmax[2]};

    ImportContext ctx;
    ctx.file = file.get();
    ctx.host = host;
    if (ReadForeignF3DChannels(ctx, f, wanted, presence, list, count) != kOk) return kReadFailure;
    ctx.partition.Close();
    if (PadToMinimum(f, ctx.budget) != kOk) return kNoMemory;

    if (hasNmax) std::memcpy(f.Nmax, nmax, sizeof nmax);
    const float v = list[0].voxelSize > 0.0f ? list[0].voxelSize : 1.0f;
    if (!hasSpacing) f.Spacing = v;
    for (int a = 0; a < 3; ++a) {
        if (!hasL) f.L[a] = static_cast<float>(f.N[a]) * f.Spacing;
        if (!hasLmax) f.Lmax[a] = static_cast<float>(f.Nmax[a]) * f.Spacing;
    }
    f.ownLayout = 0;
    return file.Close() ? kOk : kReadFailure;
}
