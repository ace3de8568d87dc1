// ReadField3DHeader and LoadField3DFrame: the ".f3d" branches of the header load and the
// frame load. Own-layout files are read by ReadOwnF3DFile; any other Field3D file is
// imported through the host's channel mapping (F3DForeign.cpp).
//
// Nothing in the object changes until a file was read and its geometry checked; the
// arrays read are moved into the fields (heap blocks, ALLOC_HEAP), never copied.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <hdf5.h>

#include "cache/FormatDispatch.h"
#include "cache/NSimRecords.h"
#include "cache/NativeFrameLayout.h"
#include "cache/StatedContainer.h"
#include "core/SimulationHost.h"
#include "core/SmokeDynamicsMem.h"
#include "formats/field3d/F3DGeometry.h"
#include "formats/field3d/F3DHdf5.h"
#include "formats/field3d/F3DReader.h"
#include "platform/FieldMemory.h"
#include "platform/RegularFile.h"
#include "platform/WideString.h"

using namespace f3d;

namespace {

constexpr int kLoaded = 1;
constexpr int kCancelled = 2;
constexpr int kMissing = 4;
constexpr int kReadFailed = 8;

/// Frees the frame (and the listing) on every way out.
struct FrameGuard {
    KVCFrame frame;
    F3DChannelDesc* list = nullptr;
    FrameGuard() { KVCFrame_Init(&frame); }
    ~FrameGuard()
    {
        KVCFrame_Release(&frame);
        std::free(list);
    }
    FrameGuard(const FrameGuard&) = delete;
    FrameGuard& operator=(const FrameGuard&) = delete;
};

void CopyWide(wchar_t (&to)[256], const char* from)
{
    const std::wstring w = WidenBytes(from);
    const size_t n = w.size() < 255 ? w.size() : 255;
    std::wmemcpy(to, w.data(), n);
    to[n] = L'\0';
}

void CopyNarrow(char (&to)[256], const wchar_t* from)
{
    const std::string s = NarrowPath(from);
    const size_t n = s.size() < 255 ? s.size() : 255;
    std::memcpy(to, s.data(), n);
    to[n] = '\0';
}

/// The frame's geometry and its frame number hold, as a native header's must.
bool GeometryOk(const KVCFrame& f) { return F3DGeometryRefusal(f) == nullptr; }

/// The import list of a frame load: the host's mapping matched against the file's
/// layers, in the mapping's order.
std::vector<F3DChannelDesc> BuildImportList(const std::vector<vfChannelInfo>& mapping, const F3DChannelDesc* layers,
                                            uint64_t layerCount, float voxelSize)
{
    std::vector<F3DChannelDesc> list;
    for (const vfChannelInfo& m : mapping) {
        if (m.code == CODE_NONE) continue;
        char partition[256], layer[256];
        CopyNarrow(partition, m.source);
        CopyNarrow(layer, m.name);
        for (uint64_t i = 0; i < layerCount; ++i) {
            const F3DChannelDesc& l = layers[i];
            if (std::strcmp(l.partition, partition) != 0 || std::strcmp(l.layer, layer) != 0 ||
                l.components != m.components)
                continue;
            F3DChannelDesc d = l;
            d.layerClass = m.kind != 0 ? m.kind : l.layerClass;
            d.componentIndex = m.componentIndex;
            d.code = m.code;
            d.floatData = 1;
            d.voxelSize = m.voxelSize;
            d.reserved = 0;
            if (d.layerClass != 0) list.push_back(d);
            break;
        }
    }
    if (!list.empty()) list[0].voxelSize = voxelSize;
    return list;
}

/// Whether every layer of an own-layout file stores the cells its window states, as the
/// loads check it before they weigh or allocate anything for the window: kOk, or the
/// status a read of the layers would give. No value is read.
int OwnLayersFillTheirWindows(const char* path)
{
    SilentErrors quiet;
    Hid file = OpenFileToRead(path);
    if (!file) return kReadFailure;
    Hid p = OpenGroup(file.get(), "Frame.0");
    if (!p) return kInvalidObject;
    for (int layer = 0; layer < F3D_LAYER_COUNT; ++layer) {
        const char* name = F3DLayerInfoOf(layer).name;
        // An absent layer or data set is the header read's to judge.
        if (!IsHardGroupLink(p.get(), name)) continue;
        Hid g = Group(H5Gopen2(p.get(), name, H5P_DEFAULT));
        if (!g) return kReadFailure;
        F3DLayerHeader h;
        if (const int s = ReadF3DLayerHeader(g.get(), 3, h)) return s;
        if (const int s = CheckF3DDataset(g.get(), "data", CellsOf(h.N)); s != kOk && s != kInvalidObject) return s;
    }
    return kOk;
}

/// A file that states the own layout but lists other layers is damaged for a reader
/// that knows only the own layers; a host's channel mapping names the layers it reads,
/// so for a host that has one such a file is read through it, as any other file.
F3DLayoutKind LayoutForHost(F3DLayoutKind kind, SimulationHost* host)
{
    if (kind != F3DLayoutKind::Damaged || !host) return kind;
    const std::vector<vfChannelInfo>* mapping = host->GetChannelMapping();
    return mapping && !mapping->empty() ? F3DLayoutKind::Foreign : kind;
}

/// Puts a frame array into a field the object then owns.
void MoveIntoField(SmokeDynamicsMem& o, FieldId id, void*& array)
{
    if (!array) return;
    if (o.fieldData[id]) o.FreeField(id);
    o.fieldData[id] = array;
    o.allocMethod[id] = ALLOC_HEAP;
    o.mappedBytes[id] = 0;
    array = nullptr;
}

}  // namespace

int ReadField3DHeader(SmokeDynamicsMem& o, const wchar_t* path, vfCacheHeader& header)
{
    header.ownLayout = 0;
    header.channels.clear();
    // A header refused says why as the frame load would.
    auto fail = [&](IoFailure why) {
        o.ioFailure = why;
        return 0;
    };
    if (!RegularFileOpens(ToPath(path))) return fail(IoFailure::Missing);
    const std::string narrow = NarrowPath(path);
    {
        SilentErrors quiet;
        if (H5Fis_hdf5(narrow.c_str()) <= 0) return fail(IoFailure::NotFrame);
    }
    FrameGuard g;
    uint64_t count = 0;
    bool stated = false;
    if (ListF3DLayers(narrow.c_str(), &g.list, &count, &stated) != 0) return fail(IoFailure::DamagedHeader);
    const F3DLayoutKind kind = LayoutForHost(F3DLayoutOf(g.list, count, stated), o.host);
    if (kind == F3DLayoutKind::Damaged) return fail(IoFailure::DamagedData);
    const bool own = kind == F3DLayoutKind::Own;
    for (uint64_t i = 0; i < count; ++i) {
        for (int32_t j = 0; j < g.list[i].components; ++j) {
            vfChannelInfo c;
            CopyWide(c.source, g.list[i].partition);
            CopyWide(c.name, g.list[i].layer);
            c.kind = g.list[i].layerClass;
            c.components = g.list[i].components;
            c.componentIndex = j;
            c.voxelSize = 0.0f;
            c.code = CODE_NONE;
            header.channels.push_back(c);
        }
    }
    const float v = header.voxelSize < 1e-6f ? 1.0f : header.voxelSize;
    int status;
    if (own) {
        status = ReadOwnF3DFile(narrow.c_str(), &g.frame, 0, &header.channelMask, o.host);
    } else {
        if (count > 0) g.list[0].voxelSize = v;
        status = ReadForeignF3DFile(narrow.c_str(), &g.frame, 0, &header.channelMask, g.list, count, o.host);
    }
    if (status != kOk) return fail(status == kNoMemory ? IoFailure::NoMemory : IoFailure::DamagedData);
    KVCFrame& f = g.frame;
    if (!own) f.Spacing = v;
    if (!GeometryOk(f)) return fail(IoFailure::DamagedHeader);
    header.ownLayout = own ? 1 : 0;
    header.frame = f.Step;
    header.adaptive = f.Adaptive != 0;
    header.voxelSize = f.Spacing;
    for (int a = 0; a < 3; ++a) {
        header.Lmax[a] = f.Lmax[a];
        header.L[a] = f.L[a];
        header.N[a] = f.N[a];
        header.N0[a] = f.N0[a];
        header.Nmax[a] = f.Nmax[a];
    }
    return 1;
}

IoFailure CheckField3DFrameData(SmokeDynamicsMem& o, const wchar_t* path)
{
    vfCacheHeader header;
    header.voxelSize = o.voxelSize;
    if (ReadField3DHeader(o, path, header) != 1) return o.ioFailure;
    // A file of another program gives channels only through a host's mapping, whose
    // layers its load then reads.
    if (header.ownLayout == 0) return o.ioFailure = IoFailure::None;
    const int s = OwnLayersFillTheirWindows(NarrowPath(path).c_str());
    return o.ioFailure = s == kOk ? IoFailure::None : s == kNoMemory ? IoFailure::NoMemory : IoFailure::DamagedData;
}

int LoadField3DFrame(SmokeDynamicsMem& o, const wchar_t* path, vfFrameIOInfo* /*info*/, int emptySelector,
                     ChannelMask wanted, int intoSimulation)
{
    const std::string narrow = NarrowPath(path);
    auto fail = [&](IoFailure why, int answer) {
        o.ioFailure = why;
        return answer;
    };
    // Without the filter its own files cannot be opened.
    if (!EnsureKvrRleFilter()) return fail(IoFailure::Missing, kReadFailed);
    o.cancelFlag.store(0, std::memory_order_relaxed);
    // A file that is not there, or is no HDF5 file, is a failed load, not an empty frame.
    // Folders, pipes and devices count as missing: HDF5 would block on a pipe.
    if (!RegularFileOpens(ToPath(path))) return fail(IoFailure::Missing, kMissing);
    {
        SilentErrors quiet;
        if (H5Fis_hdf5(narrow.c_str()) <= 0) return fail(IoFailure::NotFrame, kReadFailed);
    }
    FrameGuard g;
    // An HDF5 file whose groups cannot be listed is damaged, not a file of other layers.
    uint64_t listed = 0;
    bool stated = false;
    if (ListF3DLayers(narrow.c_str(), &g.list, &listed, &stated) != 0)
        return fail(IoFailure::DamagedHeader, kReadFailed);
    const F3DLayoutKind kind = LayoutForHost(F3DLayoutOf(g.list, listed, stated), o.host);
    if (kind == F3DLayoutKind::Damaged) return fail(IoFailure::DamagedData, kReadFailed);
    const bool own = kind == F3DLayoutKind::Own;
    if (o.cancelFlag.load(std::memory_order_relaxed)) return fail(IoFailure::Cancelled, kCancelled);

    KVCFrame& f = g.frame;
    f.ownLayout = own ? 1 : 0;
    if (intoSimulation) wanted = 0xFFFFFFFFu;

    bool read = false;
    int status = kOk;
    if (own) {
        read = true;
        status = ReadOwnF3DFile(narrow.c_str(), &f, wanted, &o.channelMask, o.host);
    } else if (o.host) {
        const std::vector<vfChannelInfo>* mapping = o.host->GetChannelMapping();
        const uint64_t count = listed;
        if (mapping && !mapping->empty() && count > 0) {
            const std::vector<F3DChannelDesc> list = BuildImportList(*mapping, g.list, count, o.voxelSize);
            if (!list.empty()) {
                read = true;
                status = ReadForeignF3DFile(narrow.c_str(), &f, wanted, &o.channelMask, list.data(), list.size(),
                                            o.host);
            }
        }
    }
    o.ioChannelMask = o.channelMask;

    if (read && (status != kOk || !GeometryOk(f))) {
        ReplaceBridges(o, {});
        if (o.cancelFlag.load(std::memory_order_relaxed)) return fail(IoFailure::Cancelled, kCancelled);
        const IoFailure why = status == kNoMemory ? IoFailure::NoMemory
                              : status == kOk     ? IoFailure::DamagedHeader  // the geometry was refused
                                                  : IoFailure::DamagedData;
        return fail(why, kReadFailed);
    }
    if (!read) {
        // Nothing maps the file's layers: an empty frame of the current grid, loaded but
        // not a frame of this system's, which the value says.
        ReplaceBridges(o, {});
        o.ioFailure = IoFailure::NotFrame;
        if (intoSimulation) return kLoaded;
        o.AllocateChannelFields(o.Nx(), o.Ny(), o.Nz(), o.gridAxis[0].L, o.gridAxis[1].L, o.gridAxis[2].L,
                                o.voxelSize, 0);
        void* flags = HeapAllocZeroed(static_cast<size_t>(o.cellCount) * 2);
        if (!flags) return fail(IoFailure::NoMemory, kReadFailed);
        MoveIntoField(o, FIELD_FLAGS, flags);
        return kLoaded;
    }

    // The object takes the frame's geometry and records.
    vfCacheHeader geometry;
    geometry.frame = o.frame;
    geometry.adaptive = f.Adaptive != 0;
    geometry.voxelSize = f.Spacing;
    for (int a = 0; a < 3; ++a) {
        geometry.Lmax[a] = f.Lmax[a];
        geometry.L[a] = f.L[a];
        geometry.N[a] = f.N[a];
        geometry.N0[a] = f.N0[a];
        geometry.Nmax[a] = f.Nmax[a];
    }
    o.SetGeometry(geometry);
    o.invVoxelSize = 1.0f / o.voxelSize;
    ReplaceBridges(o, std::vector<NSimRecord>(f.NSim, f.NSim + f.NSimCount));

    void** c = f.channels;
    auto has = [&](int layer, ChannelMask bit) { return c[layer] && (wanted & bit); };
    const bool smoke = has(F3D_SMOKE, CHANNEL_SMOKE), fuel = has(F3D_FIRE_FUEL, CHANNEL_FIRE);
    const bool oxygen = has(F3D_OXYGEN, CHANNEL_OXY), temperature = has(F3D_TEMPERATURE, CHANNEL_TEMP);
    const bool colour = has(F3D_COLOR_R, CHANNEL_COL), texture = has(F3D_TEXTURE_X, CHANNEL_TEX);
    const bool velocity = has(F3D_VELOCITIES_X, CHANNEL_VEL);
    const bool hf = c[F3D_HFENERGY] != nullptr;
    const bool any = smoke || fuel || oxygen || temperature || colour || texture || velocity || hf;

    if (intoSimulation == 0) {
        o.AllocateChannelFields(f.N[0], f.N[1], f.N[2], f.L[0], f.L[1], f.L[2], f.Spacing, 0);
        KeepStatedContainer(o, f.Adaptive != 0, f.Lmax);
        if (any) {
            if (smoke) MoveIntoField(o, FIELD_OUT_SMOKE, c[F3D_SMOKE]);
            if (fuel) MoveIntoField(o, FIELD_OUT_FIRE, c[F3D_FIRE_FUEL]);
            if (oxygen) MoveIntoField(o, FIELD_OUT_OXYGEN, c[F3D_OXYGEN]);
            if (temperature) MoveIntoField(o, FIELD_OUT_TEMPERATURE, c[F3D_TEMPERATURE]);
            for (int k = 0; k < 3; ++k) {
                if (velocity) MoveIntoField(o, FieldId(FIELD_OUT_VELOCITY_X + k), c[F3D_VELOCITIES_X + k]);
                if (texture) MoveIntoField(o, FieldId(FIELD_OUT_TEXTURE_X + k), c[F3D_TEXTURE_X + k]);
                if (texture) MoveIntoField(o, FieldId(FIELD_OUT_TEXTURE_BX + k), c[F3D_TEXTURE_BX + k]);
                if (colour) MoveIntoField(o, FieldId(FIELD_COLOR_R + k), c[F3D_COLOR_R + k]);
            }
            MoveIntoField(o, FIELD_HFENERGY, c[F3D_HFENERGY]);
        }
        // Output-set loads always bring the flags, so the frame can be saved again.
        if (!c[F3D_FLAGS]) c[F3D_FLAGS] = HeapAllocZeroed(static_cast<size_t>(o.cellCount) * 2);
        if (!c[F3D_FLAGS]) return fail(IoFailure::NoMemory, kReadFailed);
        MoveIntoField(o, FIELD_FLAGS, c[F3D_FLAGS]);
        if (any) {
            if (o.host && o.host->FillObstacleVoxelsOnLoad()) {
                if (!smoke && !fuel && !temperature && !velocity) return 0;
                o.FillObstacleVoxels();
            }
            if (o.host) o.host->OnFrameLoaded();
            o.MarkEmptyVoxelsWorker(0, 1, emptySelector);
        }
    } else {
        o.adaptiveFirstFrame = 0;
        if (!o.AllocateSimulationFields(f.N[0], f.N[1], f.N[2], f.L[0], f.L[1], f.L[2], f.Spacing, f.Adaptive != 0,
                                        true, 0))
            return fail(IoFailure::NoMemory, kReadFailed);
        const size_t cells = static_cast<size_t>(o.cellCount);
        auto copy = [&](FieldId id, int layer, size_t element) {
            if (c[layer] && o.fieldData[id]) std::memcpy(o.fieldData[id], c[layer], cells * element);
        };
        auto all3 = [&](int first) { return c[first] && c[first + 1] && c[first + 2]; };
        copy(FIELD_SMOKE, F3D_SMOKE, 4);
        copy(FIELD_FUEL, F3D_FIRE_FUEL, 4);
        copy(FIELD_OXYGEN, F3D_OXYGEN, 4);
        copy(FIELD_TEMPERATURE, F3D_TEMPERATURE, 4);
        for (int k = 0; k < 3; ++k) {
            if (all3(F3D_VELOCITIES_X)) copy(FieldId(FIELD_VELOCITY_X + k), F3D_VELOCITIES_X + k, 4);
            if (texture && all3(F3D_TEXTURE_X)) copy(FieldId(FIELD_TEXTURE_X + k), F3D_TEXTURE_X + k, 4);
            if (all3(F3D_TEXTURE_BX)) copy(FieldId(FIELD_TEXTURE_BX + k), F3D_TEXTURE_BX + k, 4);
            if (colour) copy(FieldId(FIELD_COLOR_R + k), F3D_COLOR_R + k, 2);
        }
        copy(FIELD_HFENERGY, F3D_HFENERGY, 4);
        copy(FIELD_FLAGS, F3D_FLAGS, 2);
    }
    o.frame = f.Step;
    o.phaseA = f.PhaseA;
    o.phaseB = f.PhaseB;
    o.phaseTime = f.PhaseTime;
    return kLoaded;
}
