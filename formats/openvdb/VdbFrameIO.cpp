// The object's OpenVDB cache operations: frame save, frame load and header load.
//
// Own files are read with the own table; foreign files only through the host's channel
// mapping, except that the header load lists the grids of a foreign file that has no
// mapping so that a host can offer them. Nothing read changes the object until the
// whole frame is decoded: a file that fails leaves the object's fields as they were.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "cache/FormatDispatch.h"
#include "cache/NSimRecords.h"
#include "cache/SaveRefusal.h"
#include "cache/StatedContainer.h"
#include "cache/EigTextureReset.h"
#include "core/SimulationHost.h"
#include "core/SmokeDynamicsMem.h"
#include "formats/openvdb/VdbCacheFile.h"
#include "platform/RegularFile.h"
#include "platform/WideString.h"

namespace {

constexpr int kSaveOutputSet = 2;

constexpr int kLoaded = 1;
constexpr int kCancelled = 2;
constexpr int kReadFailed = 8;

constexpr int kHeaderRead = 1;
constexpr int kHeaderFailed = 0;
constexpr int kNoMapping = 8;

bool FitsInt32(int64_t v)
{
    return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

/// The object's N0.y from the stored one: version 1 kept it, version 2 of own files
/// mirrored it with Nmax.x, every other file with Nmax.y.
bool UnmirrorN0y(const VDBFrameHeader& h, int version, bool ownFile, int32_t* out)
{
    int64_t v = 0;
    if (version == 1)
        v = h.N0[1];
    else if (version == 2 && ownFile)
        v = int64_t{h.Nmax[0]} - h.N0[1] - h.N[1];
    else
        v = int64_t{h.Nmax[1]} - h.N0[1] - h.N[1];
    if (!FitsInt32(v)) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

std::wstring WideName(const std::string& name) { return WidenBytes(name); }

/// One entry per descriptor and component, as the host sees the file's channels.
void AppendChannelInfo(const VDBChannelTable& table, bool withCodes, std::vector<vfChannelInfo>& out)
{
    for (const VDBChannelDesc& d : table) {
        const std::wstring name = WideName(d.name);
        for (int j = 0; j < d.components; ++j) {
            vfChannelInfo info;
            std::wcsncpy(info.source, L"OpenVDB", 255);
            std::wcsncpy(info.name, name.c_str(), 255);
            info.kind = d.integerData;
            info.components = d.components;
            info.componentIndex = j;
            info.voxelSize = 0.0f;
            info.code = withCodes ? d.code : CODE_NONE;
            out.push_back(info);
        }
    }
}

/// Gives a decoded array to a field without copying it.
void HandOver(SmokeDynamicsMem& o, DenseArray& a, FieldId id)
{
    if (!a) return;
    if (o.fieldData[id]) o.FreeField(id);
    o.fieldData[id] = a.Data();
    o.allocMethod[id] = a.MappedBytes() != 0 ? ALLOC_VIRTUAL : ALLOC_HEAP;
    o.mappedBytes[id] = a.MappedBytes();
    a.Forget();
}

/// What the object keeps between frame loads for the next decode.
struct KeptArrays {
    std::vector<DenseArray> arrays;
};

/// Output fields a frame load replaces or releases (what AllocateChannelFields frees
/// and HandOver fills).
constexpr FieldId kLoadedOutputFields[] = {
    FIELD_OUT_SMOKE,      FIELD_OUT_FIRE,       FIELD_OUT_OXYGEN,     FIELD_OUT_TEMPERATURE, FIELD_OUT_VELOCITY_X,
    FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z, FIELD_OUT_TEXTURE_X,  FIELD_OUT_TEXTURE_Y,   FIELD_OUT_TEXTURE_Z,
    FIELD_OUT_TEXTURE_BX, FIELD_OUT_TEXTURE_BY, FIELD_OUT_TEXTURE_BZ, FIELD_COLOR_R,         FIELD_COLOR_G,
    FIELD_COLOR_B,        FIELD_HFENERGY,       FIELD_FLAGS};

/// Most arrays one frame takes at once: every slot and a whole vector's three decoded
/// arrays before they are stored.
constexpr size_t kKeptArrays = kVdbSlotCount + 3;

/// Lends the object's kept arrays to a load's header for its decode, and takes back when
/// the load ends (read or failed) every array the header holds that no field took. The
/// object's fields change only as the load itself changes them.
class LoadStorage {
public:
    LoadStorage(SmokeDynamicsMem& o, VDBFrameHeader& h) : o_(o), h_(h)
    {
        h.roomCells = o.storageCellsHint > 0 ? static_cast<uint64_t>(o.storageCellsHint) : 0;
        if (auto kept = std::static_pointer_cast<KeptArrays>(o.vdbLoadKeep)) {
            h.spare = std::move(kept->arrays);
            kept->arrays.clear();
        }
    }
    ~LoadStorage()
    {
        try {
            Return();
        } catch (...) {
            // Without room for the list the arrays are released with the header.
        }
    }
    LoadStorage(const LoadStorage&) = delete;
    LoadStorage& operator=(const LoadStorage&) = delete;

    /// The storage of the output fields a read frame replaces goes to the spares rather
    /// than back to the system (aliases are left to the field code to drop).
    void KeepOutputFields()
    {
        for (FieldId id : kLoadedOutputFields) {
            if (!o_.fieldData[id] || o_.allocMethod[id] == ALLOC_ALIAS) continue;
            if (o_.allocMethod[id] != ALLOC_HEAP && o_.allocMethod[id] != ALLOC_VIRTUAL) continue;
            DenseArray a;
            a.Adopt(o_.fieldData[id], o_.allocMethod[id] == ALLOC_VIRTUAL ? o_.mappedBytes[id] : 0);
            o_.fieldData[id] = nullptr;
            o_.mappedBytes[id] = 0;
            KeepDenseArray(h_, std::move(a));
        }
    }

private:
    void Return()
    {
        for (DenseArray& a : h_.channel) KeepDenseArray(h_, std::move(a));
        std::vector<DenseArray>& spare = h_.spare;
        // Kept: the largest arrays one frame takes, none far larger than a float field
        // of the grid the object now holds (or of the largest grid to come).
        const uint64_t cells = std::max<uint64_t>(o_.cellCount > 0 ? static_cast<uint64_t>(o_.cellCount) : 0,
                                                  h_.roomCells);
        const uint64_t limit = cells <= UINT64_MAX / (2 * sizeof(float)) ? cells * 2 * sizeof(float) : UINT64_MAX;
        std::stable_sort(spare.begin(), spare.end(),
                         [](const DenseArray& a, const DenseArray& b) { return a.CapacityBytes() > b.CapacityBytes(); });
        std::vector<DenseArray> kept;
        kept.reserve(std::min(spare.size(), kKeptArrays));
        for (DenseArray& a : spare)
            if (kept.size() < kKeptArrays && a.CapacityBytes() <= limit) kept.push_back(std::move(a));
        spare.clear();  // the rest goes back to the system
        if (kept.empty()) {
            o_.vdbLoadKeep.reset();
            return;
        }
        auto holder = std::static_pointer_cast<KeptArrays>(o_.vdbLoadKeep);
        if (!holder) {
            holder = std::make_shared<KeptArrays>();
            o_.vdbLoadKeep = holder;
        }
        holder->arrays = std::move(kept);
    }

    SmokeDynamicsMem& o_;
    VDBFrameHeader& h_;
};

/// Why the library could not open a file, as a load reports it: not there (or not a
/// regular file), not an OpenVDB file at all, or one whose structure is damaged.
IoFailure UnopenedCause(const wchar_t* path)
{
    FILE* file = OpenRegularFile(ToPath(path));
    if (!file) return IoFailure::Missing;
    // Every OpenVDB file opens with the int64 "VDB " magic, little-endian.
    constexpr uint8_t kMagic[8] = {0x20, 0x42, 0x44, 0x56, 0, 0, 0, 0};
    uint8_t head[8] = {};
    const bool magic =
        std::fread(head, 1, sizeof head, file) == sizeof head && std::memcmp(head, kMagic, sizeof head) == 0;
    std::fclose(file);
    return magic ? IoFailure::DamagedData : IoFailure::NotFrame;
}

/// Copies a decoded array into an existing field.
void CopyInto(SmokeDynamicsMem& o, const DenseArray& a, FieldId id, uint64_t cells)
{
    if (!a || !o.fieldData[id]) return;
    std::memcpy(o.fieldData[id], a.Data(), static_cast<size_t>(cells) * FieldElementSize(id));
}

}  // namespace

// ---- Save ---------------------------------------------------------------------------------

int64_t SaveVdbFrame(SmokeDynamicsMem& o, const wchar_t* path, ChannelMask mask, vfFrameIOInfo* /*info*/, int source)
{
    const int64_t n[3] = {o.Nx(), o.Ny(), o.Nz()};
    if (n[0] < 1 || n[1] < 1 || n[2] < 1 || o.cellCount != n[0] * n[1] * n[2]) return 0;  // no consistent grid

    const bool out = source == kSaveOutputSet;
    auto f = [&o](FieldId id) { return static_cast<float*>(o.fieldData[id]); };
    auto u = [&o](FieldId id) { return static_cast<uint16_t*>(o.fieldData[id]); };
    auto pick = [out](FieldId outputId, FieldId simulationId) { return out ? outputId : simulationId; };
    float* texture[3];
    float* textureB[3];
    float* velocity[3];
    for (int c = 0; c < 3; ++c) {
        texture[c] = f(static_cast<FieldId>(pick(FIELD_OUT_TEXTURE_X, FIELD_TEXTURE_X) + c));
        textureB[c] = f(static_cast<FieldId>(pick(FIELD_OUT_TEXTURE_BX, FIELD_TEXTURE_BX) + c));
        velocity[c] = f(static_cast<FieldId>(pick(FIELD_OUT_VELOCITY_X, FIELD_VELOCITY_X) + c));
    }
    float* fire = f(pick(FIELD_OUT_FIRE, FIELD_FUEL));
    float* smoke = f(pick(FIELD_OUT_SMOKE, FIELD_SMOKE));
    float* oxygen = f(pick(FIELD_OUT_OXYGEN, FIELD_OXYGEN));
    float* temperature = f(pick(FIELD_OUT_TEMPERATURE, FIELD_TEMPERATURE));
    uint16_t* flags = u(FIELD_FLAGS);

    const bool withTexture = (mask & CHANNEL_TEX) && texture[0];
    const bool withVelocity = (mask & CHANNEL_VEL) && velocity[0];
    const bool withOxygen = (mask & CHANNEL_OXY) && oxygen;
    const bool withTemperature = (mask & CHANNEL_TEMP) != 0;
    const bool withFire = (mask & CHANNEL_FIRE) && fire;
    const bool withSmoke = (mask & CHANNEL_SMOKE) && smoke;
    const bool withColor = (mask & CHANNEL_COL) && o.fieldData[FIELD_COLOR_R];

    o.cancelFlag.store(0, std::memory_order_relaxed);

    VDBCacheFile file;
    file.Open(NarrowPath(path), GetDefaultVDBChannelTable(), true, o.host);

    VDBFrameHeader h;
    h.version = kVdbFileVersion;
    h.adaptive = o.adaptive;
    for (int a = 0; a < 3; ++a) {
        h.L[a] = o.gridAxis[a].L;
        h.Lmax[a] = o.gridAxis[a].Lmax;
        h.N[a] = o.gridCells[a].N;
        h.N0[a] = o.gridCells[a].N0;
        h.Nmax[a] = o.gridCells[a].Nmax;
    }
    const int64_t mirrored = int64_t{h.Nmax[1]} - h.N0[1] - h.N[1];
    h.N0[1] = FitsInt32(mirrored) ? static_cast<int32_t>(mirrored) : 0;
    h.scale = o.host ? o.host->GetScale() : 0.0f;
    h.spacing = o.voxelSize;
    h.step = o.frame;
    h.phaseA = o.phaseA;
    h.phaseB = o.phaseB;
    h.phaseTime = o.phaseTime;

    // The grid passes the reader's checks on what it reads (the stored offsets), and the
    // one rule of every frame's geometry (its frame number among them), before the file
    // is begun: a frame the reader would refuse replaces nothing.
    vfCacheHeader grid;
    o.GetGeometry(grid);
    grid.adaptive = o.adaptive != 0 ? 1 : 0;  // the file holds the flag as a bool
    const wchar_t* refused = FitsInt32(mirrored) ? nullptr : L"grid offset out of range";
    if (!refused) refused = CheckVdbGeometry(h);
    if (!refused) refused = FrameGridRefusal(grid);
    if (refused) {
        RefuseFrameGeometry(o, path, refused);
        return 0;
    }

    ChannelMask written = CHANNEL_FLAGS;
    auto take = [&](int slot, const void* data, ChannelMask bit) {
        h.source[slot] = data;
        if (data) written |= bit;
    };
    if (withFire) take(SLOT_FIRE, fire, CHANNEL_FIRE);
    if (withOxygen) take(SLOT_OXYGEN, oxygen, CHANNEL_OXY);
    if (withSmoke) take(SLOT_SMOKE, smoke, CHANNEL_SMOKE);
    if (withTemperature) take(SLOT_TEMPERATURE, temperature, CHANNEL_TEMP);
    for (int c = 0; c < 3; ++c) {
        if (withVelocity) take(SLOT_VELOCITY_X + c, velocity[c], CHANNEL_VEL);
        if (withTexture) {
            take(SLOT_TEXTURE_X + c, texture[c], CHANNEL_TEX);
            take(SLOT_TEXTURE_BX + c, textureB[c], CHANNEL_TEX);
        }
        if (withColor) take(SLOT_COLOR_R + c, o.fieldData[FIELD_COLOR_R + c], CHANNEL_COL);
    }
    h.source[SLOT_FLAGS] = flags;
    // The EIG step keeps HFenergy in the first output texture field; a frame loaded
    // with HFenergy (outside EIG mode) keeps it in field 28.
    if (withTexture && o.eigMode)
        take(SLOT_HFENERGY, o.fieldData[FIELD_OUT_TEXTURE_X], CHANNEL_HFENERGY);
    else if (withTexture && out && o.fieldData[FIELD_HFENERGY])
        take(SLOT_HFENERGY, o.fieldData[FIELD_HFENERGY], CHANNEL_HFENERGY);

    try {
        h.nsim = CollectNSimRecords(o);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    file.CommitThrough(o.outputCommits);
    if (file.WriteFrame(h) != 0) {
        o.ioErrno = file.WriteErrno();
        return 0;
    }
    o.ioChannelMask = written;

    if (withTexture && o.baseObject == nullptr && o.eigMode && texture[0] && texture[1] && texture[2])
        ResetSavedTextureCoordinates(o, texture, flags);
    file.Close();
    return 1;
}

// ---- Frame load -----------------------------------------------------------------------------

int LoadVdbFrame(SmokeDynamicsMem& o, const wchar_t* path, vfFrameIOInfo* /*info*/, int emptySelector,
                 ChannelMask wanted, int intoSimulation)
{
    const std::string narrow = NarrowPath(path);
    if (intoSimulation) wanted = ~ChannelMask{0};
    o.cancelFlag.store(0, std::memory_order_relaxed);
    // A file the library cannot open is a failed load, never an empty success. The file
    // the probe opened (and checked) is the one the frame is read from.
    VDBCacheFile file;
    const int probe = ProbeVdbFile(narrow, o.host, &file);
    if (probe < 0) {
        o.ioFailure = UnopenedCause(path);
        return kReadFailed;
    }
    const bool own = probe == 1;
    auto cancelled = [&] {
        if (!o.cancelFlag.load(std::memory_order_relaxed)) return false;
        o.ioFailure = IoFailure::Cancelled;
        return true;
    };
    if (cancelled()) return kCancelled;

    VDBFrameHeader h;
    LoadStorage storage(o, h);
    std::vector<vfChannelInfo>* mapping = o.host ? o.host->GetChannelMapping() : nullptr;
    VDBChannelTable table;
    float fallbackSpacing = 0.0f;
    if (own) {
        table = GetDefaultVDBChannelTable();
    } else if (mapping) {
        table = TableFromMapping(*mapping, o.host);
        for (const vfChannelInfo& e : *mapping) {
            if (e.code == CODE_NONE) continue;
            fallbackSpacing = e.voxelSize;
            break;
        }
    }

    // Everything is read and checked before the object changes.
    const bool read = !table.empty();
    int32_t objectN0y = 0;
    if (read) {
        if (!file.UseTable(table)) file.Open(narrow, table, false, o.host);
        ChannelMask fileMask = 0;
        const int header = file.ReadHeader(h, wanted, fallbackSpacing, own);
        if (header != 0 || file.GetChannelMask(&fileMask) != 0) {
            o.ioFailure = header == 3   ? IoFailure::NoMemory
                          : header == 5 ? IoFailure::DamagedHeader
                                        : IoFailure::DamagedData;
            return kReadFailed;
        }
        if (!UnmirrorN0y(h, h.version, own, &objectN0y)) {
            o.ioFailure = IoFailure::DamagedHeader;
            return kReadFailed;
        }
        o.channelMask |= fileMask;
    }
    file.Close();

    o.ioChannelMask = o.channelMask;
    if (read && cancelled()) return kCancelled;
    ReplaceBridges(o, read ? h.nsim : std::vector<NSimRecord>{});

    vfCacheHeader g;
    o.GetGeometry(g);
    if (read) {
        g.adaptive = h.adaptive;
        g.voxelSize = h.spacing;
        for (int a = 0; a < 3; ++a) {
            g.L[a] = h.L[a];
            g.Lmax[a] = h.Lmax[a];
            g.N[a] = h.N[a];
            g.N0[a] = h.N0[a];
            g.Nmax[a] = h.Nmax[a];
        }
        g.N0[1] = objectN0y;
    }
    o.SetGeometry(g);
    o.invVoxelSize = 1.0f / o.voxelSize;

    if (!read) {
        // A file of another program that nothing maps gives an empty frame of the grid
        // the object had: loaded, but not a frame of this system's, which the value says.
        o.AllocateChannelFields(g.N[0], g.N[1], g.N[2], g.L[0], g.L[1], g.L[2], g.voxelSize, 0);
        o.ioFailure = IoFailure::NotFrame;
        return kLoaded;
    }

    const uint64_t cells = h.CellCount();
    DenseArray* s = h.channel;
    if (intoSimulation) {
        o.adaptiveFirstFrame = 0;
        if (!o.AllocateSimulationFields(h.N[0], h.N[1], h.N[2], h.L[0], h.L[1], h.L[2], h.spacing, h.adaptive != 0,
                                        true, static_cast<uint8_t>(o.channelMask & 0xFF))) {
            o.ioFailure = IoFailure::NoMemory;
            return kReadFailed;
        }
        CopyInto(o, s[SLOT_SMOKE], FIELD_SMOKE, cells);
        CopyInto(o, s[SLOT_FIRE], FIELD_FUEL, cells);
        CopyInto(o, s[SLOT_OXYGEN], FIELD_OXYGEN, cells);
        CopyInto(o, s[SLOT_TEMPERATURE], FIELD_TEMPERATURE, cells);
        auto allThree = [&](int slot, FieldId field) {
            for (int c = 0; c < 3; ++c)
                if (!s[slot + c] || !o.fieldData[field + c]) return false;
            return true;
        };
        auto copyThree = [&](int slot, FieldId field) {
            for (int c = 0; c < 3; ++c) CopyInto(o, s[slot + c], static_cast<FieldId>(field + c), cells);
        };
        if (allThree(SLOT_VELOCITY_X, FIELD_VELOCITY_X)) copyThree(SLOT_VELOCITY_X, FIELD_VELOCITY_X);
        if ((wanted & CHANNEL_TEX) && allThree(SLOT_TEXTURE_X, FIELD_TEXTURE_X)) {
            copyThree(SLOT_TEXTURE_X, FIELD_TEXTURE_X);
            CopyInto(o, s[SLOT_HFENERGY], FIELD_HFENERGY, cells);
            if (allThree(SLOT_TEXTURE_BX, FIELD_TEXTURE_BX)) copyThree(SLOT_TEXTURE_BX, FIELD_TEXTURE_BX);
        }
        if ((wanted & CHANNEL_COL) && allThree(SLOT_COLOR_R, FIELD_COLOR_R)) copyThree(SLOT_COLOR_R, FIELD_COLOR_R);
        CopyInto(o, s[SLOT_FLAGS], FIELD_FLAGS, cells);
    } else {
        // Every read frame reaches the output fields, flags included (zero when the
        // file has none), so flags-only and empty frames convert. The storage the frame
        // replaces is kept for the next load to decode into.
        storage.KeepOutputFields();
        o.AllocateChannelFields(h.N[0], h.N[1], h.N[2], h.L[0], h.L[1], h.L[2], h.spacing, 0);
        KeepStatedContainer(o, h.adaptive != 0, h.Lmax);
        HandOver(o, s[SLOT_SMOKE], FIELD_OUT_SMOKE);
        HandOver(o, s[SLOT_FIRE], FIELD_OUT_FIRE);
        HandOver(o, s[SLOT_OXYGEN], FIELD_OUT_OXYGEN);
        HandOver(o, s[SLOT_TEMPERATURE], FIELD_OUT_TEMPERATURE);
        for (int c = 0; c < 3; ++c) {
            HandOver(o, s[SLOT_VELOCITY_X + c], static_cast<FieldId>(FIELD_OUT_VELOCITY_X + c));
            HandOver(o, s[SLOT_TEXTURE_X + c], static_cast<FieldId>(FIELD_OUT_TEXTURE_X + c));
            HandOver(o, s[SLOT_TEXTURE_BX + c], static_cast<FieldId>(FIELD_OUT_TEXTURE_BX + c));
            HandOver(o, s[SLOT_COLOR_R + c], static_cast<FieldId>(FIELD_COLOR_R + c));
        }
        HandOver(o, s[SLOT_HFENERGY], FIELD_HFENERGY);
        HandOver(o, s[SLOT_FLAGS], FIELD_FLAGS);
        if (o.host && o.host->FillObstacleVoxelsOnLoad()) {
            if (!o.fieldData[FIELD_OUT_SMOKE] && !o.fieldData[FIELD_OUT_FIRE] && !o.fieldData[FIELD_OUT_TEMPERATURE] &&
                !o.fieldData[FIELD_OUT_VELOCITY_X])
                return 0;
            o.FillObstacleVoxels();
        }
        if (o.host) o.host->OnFrameLoaded();
        o.MarkEmptyVoxelsWorker(0, 1, emptySelector);
    }
    o.frame = h.step;
    o.phaseA = h.phaseA;
    o.phaseB = h.phaseB;
    o.phaseTime = h.phaseTime;
    return kLoaded;
}

// ---- Header load ------------------------------------------------------------------------------

int ReadVdbHeader(SmokeDynamicsMem& o, const wchar_t* path, vfCacheHeader& out)
{
    const std::string narrow = NarrowPath(path);
    out.ownLayout = 0;
    out.channels.clear();
    const float fallback = out.voxelSize < 1e-6f ? 1.0f : out.voxelSize;
    VDBFrameHeader g;
    int version = kVdbFileVersion;
    std::vector<vfChannelInfo>* mapping = o.host ? o.host->GetChannelMapping() : nullptr;

    // A header refused says why as the frame load would: a file the library cannot open
    // by UnopenedCause, refused geometry as a damaged header, anything else the file
    // would not give as damaged data.
    auto fail = [&](IoFailure why) {
        o.ioFailure = why;
        return kHeaderFailed;
    };
    auto refused = [&](int read) { return fail(read == 5 ? IoFailure::DamagedHeader : IoFailure::DamagedData); };

    // The file the probe opened (and checked) is read with the table of its layout.
    VDBCacheFile file;
    const int probe = ProbeVdbFile(narrow, o.host, &file);
    if (probe < 0) return fail(UnopenedCause(path));
    const bool own = probe == 1;
    out.ownLayout = own ? 1 : 0;
    if (own) {
        const VDBChannelTable table = GetDefaultVDBChannelTable();
        if (!file.UseTable(table)) file.Open(narrow, table, false, o.host);
        ChannelMask mask = out.channelMask;
        if (file.GetChannelMask(&mask) != 0) return fail(IoFailure::DamagedData);
        if (const int read = file.ReadHeaderOnly(fallback, g)) return refused(read);
        out.channelMask = mask;
        file.GetStep(&out.frame);
    } else if (mapping) {
        if (mapping->empty()) {
            o.ioFailure = IoFailure::NotFrame;
            return kNoMapping;
        }
        const VDBChannelTable table = TableFromMapping(*mapping, o.host);
        if (table.empty()) {
            o.ioFailure = IoFailure::NotFrame;
            return kNoMapping;
        }
        AppendChannelInfo(table, true, out.channels);
        if (!file.UseTable(table)) file.Open(narrow, table, false, o.host);
        version = file.GetVersion();
        ChannelMask mask = out.channelMask;
        if (file.GetChannelMask(&mask) != 0) return fail(IoFailure::DamagedData);
        if (const int read = file.ReadHeaderOnly(fallback, g)) return refused(read);
        out.channelMask = mask;
        out.frame = 0;
    } else {
        if (!file.OpenRead(narrow, o.host)) return fail(UnopenedCause(path));
        const VDBChannelTable table = file.GetChannelTable();
        // No grid this system can take: not a frame of its own, as the load finds it.
        if (table.empty()) return fail(IoFailure::NotFrame);
        AppendChannelInfo(table, false, out.channels);
        out.channelMask = 0;
        if (const int read = file.ReadHeaderOnly(fallback, g)) return refused(read);
        out.frame = 0;
    }
    file.Close();

    int32_t n0y = 0;
    if (!UnmirrorN0y(g, version, own, &n0y)) return fail(IoFailure::DamagedHeader);
    out.voxelSize = own ? g.spacing : fallback;
    for (int a = 0; a < 3; ++a) {
        out.Lmax[a] = g.Lmax[a];
        out.L[a] = g.L[a];
        out.N[a] = g.N[a];
        out.N0[a] = g.N0[a];
        out.Nmax[a] = g.Nmax[a];
    }
    out.N0[1] = n0y;
    out.adaptive = g.adaptive;
    return kHeaderRead;
}
