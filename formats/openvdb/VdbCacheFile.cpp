// VDBCacheFile: opening, the channel tables, the metadata queries and the header
// readers (the grid writer and the grid decoders live in VdbGridWrite.cpp and
// VdbGridRead.cpp).
#include "formats/openvdb/VdbCacheFile.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <mutex>
#include <new>

#include <oneapi/tbb/global_control.h>

#include "cache/NativeFrameLayout.h"
#include "core/SimulationHost.h"
#include "formats/openvdb/VdbCacheFileImpl.h"
#include "formats/openvdb/VdbFileCheck.h"
#include "formats/openvdb/VdbGridBuild.h"
#include "platform/WideString.h"

namespace {

/// The header keys a reader may find missing, in this order.
enum MissingKey { kN, kN0, kL, kNmax, kLmax, kSpacing, kAdaptive, kMissingCount };
using MissingFlags = bool[kMissingCount];

constexpr int32_t kDefaultNmax = 100;
constexpr int32_t kMinCells = 8;

bool TypeIs(const openvdb::Metadata& m, const char* name) { return m.typeName() == name; }

template <typename MetaT>
const MetaT* Find(const openvdb::MetaMap& map, const std::string& key, const char* typeName)
{
    const openvdb::Metadata::ConstPtr m = map[key];
    if (!m || !TypeIs(*m, typeName)) return nullptr;
    return dynamic_cast<const MetaT*>(m.get());
}

/// Rounds a double into int32, or fails when it is not finite or does not fit.
bool FloorToInt32(double v, int32_t* out)
{
    if (!(v == v)) return false;
    const double f = std::floor(v);
    if (f < static_cast<double>(std::numeric_limits<int32_t>::min()) ||
        f > static_cast<double>(std::numeric_limits<int32_t>::max()))
        return false;
    *out = static_cast<int32_t>(f);
    return true;
}

}  // namespace

// ---- Shared helpers -------------------------------------------------------------------

namespace {

/// Joins the library's worker threads when the program ends. Left to themselves they are
/// told to end at exit and not waited for, so they may still be ending while the
/// program's last exit handlers run (the leak checker's among them, which stops every
/// thread and crashes on one that vanishes under it).
class WorkerThreadsJoinedAtExit {
public:
    WorkerThreadsJoinedAtExit() : handle_(tbb::attach{}) {}
    ~WorkerThreadsJoinedAtExit() { (void)tbb::finalize(handle_, std::nothrow); }
    WorkerThreadsJoinedAtExit(const WorkerThreadsJoinedAtExit&) = delete;
    WorkerThreadsJoinedAtExit& operator=(const WorkerThreadsJoinedAtExit&) = delete;

private:
    tbb::task_scheduler_handle handle_;
};

}  // namespace

void InitializeOpenVdbOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { openvdb::initialize(); });
    // Made on the first use of the format, before its first parallel loop starts any
    // worker, and ended among the program's static objects.
    static WorkerThreadsJoinedAtExit workers;
}

bool VDBGetMetaInt(const openvdb::MetaMap& m, const std::string& key, int32_t* value)
{
    try {
        if (const auto* v = Find<openvdb::Int32Metadata>(m, key, "int32")) {
            *value = v->value();
            return true;
        }
    } catch (...) {
    }
    return false;
}

bool VDBGetMetaFloat(const openvdb::MetaMap& m, const std::string& key, float* value)
{
    try {
        if (const auto* v = Find<openvdb::FloatMetadata>(m, key, "float")) {
            *value = v->value();
            return true;
        }
    } catch (...) {
    }
    return false;
}

bool VDBGetMetaVec3i(const openvdb::MetaMap& m, const std::string& key, int32_t value[3])
{
    try {
        if (const auto* v = Find<openvdb::Vec3IMetadata>(m, key, "vec3i")) {
            for (int a = 0; a < 3; ++a) value[a] = v->value()[a];
            return true;
        }
    } catch (...) {
    }
    return false;
}

bool VDBGetMetaVec3s(const openvdb::MetaMap& m, const std::string& key, float value[3])
{
    try {
        if (const auto* v = Find<openvdb::Vec3SMetadata>(m, key, "vec3s")) {
            for (int a = 0; a < 3; ++a) value[a] = v->value()[a];
            return true;
        }
    } catch (...) {
    }
    return false;
}

bool VDBGetMetaString(const openvdb::MetaMap& m, const std::string& key, std::string* value)
{
    try {
        if (const auto* v = Find<openvdb::StringMetadata>(m, key, "string")) {
            *value = v->value();
            return true;
        }
    } catch (...) {
    }
    return false;
}

bool VDBGetMetaBool(const openvdb::MetaMap& m, const std::string& key, uint8_t* value)
{
    try {
        if (const auto* v = Find<openvdb::BoolMetadata>(m, key, "bool")) {
            *value = v->value() ? 1 : 0;
            return true;
        }
    } catch (...) {
    }
    return false;
}

int VDBGridComponentSize(const std::string& t)
{
    using namespace openvdb;
    if (t == FloatGrid::gridType() || t == Int32Grid::gridType() || t == Vec3IGrid::gridType() ||
        t == Vec3SGrid::gridType())
        return 4;
    if (t == DoubleGrid::gridType() || t == Int64Grid::gridType() || t == Vec3DGrid::gridType()) return 8;
    return 0;
}

int VDBGridComponentCount(const std::string& t)
{
    using namespace openvdb;
    if (t == FloatGrid::gridType() || t == DoubleGrid::gridType() || t == Int32Grid::gridType() ||
        t == Int64Grid::gridType())
        return 1;
    if (t == Vec3IGrid::gridType() || t == Vec3SGrid::gridType() || t == Vec3DGrid::gridType()) return 3;
    return 0;
}

bool VDBGridIntegerData(const std::string& t)
{
    using namespace openvdb;
    return t == Int32Grid::gridType() || t == Int64Grid::gridType() || t == Vec3IGrid::gridType();
}

openvdb::MetaMap::Ptr VDBCacheFile::Impl::FileMeta() const
{
    if (!IsOpen()) return nullptr;
    try {
        return file->getMetadata();
    } catch (...) {
        return nullptr;
    }
}

void VDBCacheFile::Impl::Log(const std::wstring& text) const
{
    if (log) log->Log(text.c_str(), 0);
}

// ---- Lifetime ---------------------------------------------------------------------------

VDBCacheFile::VDBCacheFile() : impl_(std::make_unique<Impl>()) {}

VDBCacheFile::~VDBCacheFile() { Close(); }

namespace {

/// Fills the names and types of the file's grids (each name once, file order). A grid
/// whose type this build does not know is listed with an empty type.
void BuildGridNameSet(VDBCacheFile::Impl& f)
{
    f.gridNames.clear();
    f.gridTypes.clear();
    for (auto it = f.file->beginName(); it != f.file->endName(); ++it) {
        const std::string name = *it;
        if (f.gridTypes.count(name)) continue;
        std::string type;
        try {
            const openvdb::GridBase::Ptr g = f.file->readGridMetadata(name);
            if (g) type = g->type();
        } catch (...) {
            type.clear();  // unknown to this build: skipped, the others stay
        }
        f.gridNames.push_back(name);
        f.gridTypes.emplace(name, type);
    }
}

/// The grid type a LookupError of the library names ("Grid type X is not registered"),
/// or empty.
std::string UnregisteredType(const char* what)
{
    const std::string text = what ? what : "";
    const std::string head = "Grid type ", tail = " is not registered";
    const size_t at = text.find(head);
    if (at == std::string::npos) return {};
    const size_t end = text.find(tail, at + head.size());
    return end == std::string::npos ? std::string() : text.substr(at + head.size(), end - at - head.size());
}

/// The library refuses a whole file when one grid's type is unknown to it. Such a type
/// is registered once with the factory of a type the caches never read (booleans), so
/// the file opens: the grid's descriptor, metadata and transform have one layout for
/// every type, and its voxels are never read (its type counts as unsupported).
struct GridRegistry : openvdb::GridBase {
    static void Register(const openvdb::Name& type, GridFactory factory) { registerGrid(type, factory); }
};

openvdb::GridBase::Ptr MakePlaceholderGrid() { return openvdb::BoolGrid::create(); }

bool RegisterPlaceholderType(const std::string& type)
{
    static std::mutex lock;
    const std::lock_guard<std::mutex> hold(lock);
    if (type.empty() || openvdb::GridBase::isRegistered(type)) return false;
    GridRegistry::Register(type, &MakePlaceholderGrid);
    return true;
}

void CloseQuietly(VDBCacheFile::Impl& f)
{
    if (f.file) {
        try {
            if (f.file->isOpen()) f.file->close();
        } catch (...) {
        }
    }
    f.gridNames.clear();
    f.gridTypes.clear();
}

bool OpenForReading(VDBCacheFile::Impl& f)
{
    // Each retry follows the registration of one more unknown type; a file with very
    // many of them is refused.
    constexpr int kAttempts = 16;
    VdbFileWalk walk;
    if (!CheckVdbFile(f.path, &walk)) {
        // A missing file is the caller's to report; anything else that is there is named.
        std::error_code ec;
        const auto status = std::filesystem::status(f.path, ec);
        if (!ec && status.type() != std::filesystem::file_type::regular &&
            status.type() != std::filesystem::file_type::not_found)
            f.Log(L"File error: OpenVDB input is not a regular file: " + WidenBytes(f.path));
        else if (!ec && status.type() == std::filesystem::file_type::regular)
            f.Log(L"File error: damaged OpenVDB file (" + WidenBytes(walk.error) + L"): " + WidenBytes(f.path));
        return false;
    }
    f.walks.clear();
    for (VdbGridWalk& g : walk.grids) f.walks.emplace(g.name, std::move(g));
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        try {
            f.file = std::make_unique<openvdb::io::File>(f.path);
            // Grids are decoded whole anyway; a file rewritten under a mapping could crash.
            f.file->open(false);
            BuildGridNameSet(f);
            return true;
        } catch (const openvdb::LookupError& e) {
            CloseQuietly(f);
            const std::string type = UnregisteredType(e.what());
            if (!RegisterPlaceholderType(type)) return false;
            f.Log(L"OpenVDB: grids of the unknown type " + WidenBytes(type) + L" are skipped");
        } catch (...) {
            CloseQuietly(f);
            return false;
        }
    }
    return false;
}

}  // namespace

bool VDBCacheFile::OpenRead(const std::string& path, SimulationHost* log)
{
    Close();
    Impl& f = *impl_;
    f.path = path;
    f.log = log;
    f.table.clear();
    f.hasTable = true;
    f.writeMode = false;
    InitializeOpenVdbOnce();
    if (OpenForReading(f) && BuildChannelTable() == 0 && !f.table.empty()) return true;
    Close();
    return false;
}

void VDBCacheFile::Open(const std::string& path, const VDBChannelTable& table, bool writeMode, SimulationHost* log)
{
    Close();
    Impl& f = *impl_;
    f.path = path;
    f.log = log;
    f.table = table;
    f.hasTable = true;
    f.writeMode = writeMode;
    InitializeOpenVdbOnce();
    if (!writeMode && !table.empty()) OpenForReading(f);
}

bool VDBCacheFile::UseTable(const VDBChannelTable& table)
{
    Impl& f = *impl_;
    if (f.writeMode || !f.hasTable || !f.IsOpen() || table.empty()) return false;
    f.table = table;
    return true;
}

void VDBCacheFile::Close()
{
    Impl& f = *impl_;
    if (f.file) {
        try {
            if (f.file->isOpen()) f.file->close();
        } catch (...) {
        }
        f.file.reset();
    }
    f.table.clear();
    f.hasTable = false;
    f.writeMode = false;
    f.gridNames.clear();
    f.gridTypes.clear();
    f.walks.clear();
}

bool VDBCacheFile::UsableForReading() const { return impl_->Usable(); }

const VDBChannelTable& VDBCacheFile::Table() const { return impl_->table; }

// ---- Tables -----------------------------------------------------------------------------

int VDBCacheFile::BuildChannelTable()
{
    Impl& f = *impl_;
    if (f.writeMode || !f.hasTable) return 1;
    if (!f.IsOpen()) return 2;
    f.table.clear();
    for (const std::string& name : f.gridNames) {
        const std::string type = f.TypeOf(name);
        const int components = VDBGridComponentCount(type);
        if (components == 0) continue;  // unknown or unsupported type
        if (name.size() > kVdbMaxNameBytes) {
            f.Log(L"OpenVDB: grid name longer than 255 bytes skipped: " + WidenBytes(name.substr(0, 64)) + L"...");
            continue;
        }
        VDBChannelDesc d;
        d.name = name;
        d.components = components;
        d.integerData = VDBGridIntegerData(type) ? 1 : 0;
        f.table.push_back(std::move(d));
    }
    return 0;
}

VDBChannelTable VDBCacheFile::GetChannelTable() const
{
    const Impl& f = *impl_;
    VDBChannelTable out;
    if (!f.hasTable || f.table.empty() || !(f.IsOpen() || f.writeMode)) return out;
    out = f.table;
    for (VDBChannelDesc& d : out) d.code = CODE_NONE;
    return out;
}

bool VDBCacheFile::IsValidChannel(size_t index) const
{
    const Impl& f = *impl_;
    return index < f.table.size() && ::IsValidChannel(f.table[index]);
}

bool VDBCacheFile::ValidateChannelTable() const
{
    return impl_->hasTable && ::ValidateChannelTable(impl_->table);
}

// ---- Metadata queries -------------------------------------------------------------------

int VDBCacheFile::GetFileKind() const
{
    const Impl& f = *impl_;
    if (!f.Usable()) return 0;
    const openvdb::MetaMap::Ptr m = f.FileMeta();
    if (!m) return 0;
    int32_t version = 0;
    if (VDBGetMetaInt(*m, "KVRVDBVersion", &version)) return 1;
    std::string creator;
    if (VDBGetMetaString(*m, "creator", &creator) && creator.rfind("Houdini", 0) == 0) return 2;
    return 0;
}

int VDBCacheFile::GetVersion() const
{
    const Impl& f = *impl_;
    if (!f.Usable()) return kVdbFileVersion;
    const openvdb::MetaMap::Ptr m = f.FileMeta();
    int32_t version = kVdbFileVersion;
    if (m) VDBGetMetaInt(*m, "KVRVDBVersion", &version);
    return version;
}

bool VDBCacheFile::HasOwnVersion() const
{
    const Impl& f = *impl_;
    if (!f.hasTable || f.table.empty() || !(f.IsOpen() || f.writeMode)) return false;
    const openvdb::MetaMap::Ptr m = f.FileMeta();
    int32_t version = 0;
    return m && VDBGetMetaInt(*m, "KVRVDBVersion", &version) && version >= 1 && version <= 3;
}

bool VDBCacheFile::StatesChannels() const
{
    const Impl& f = *impl_;
    if (!f.hasTable || f.table.empty() || !(f.IsOpen() || f.writeMode)) return false;
    const openvdb::MetaMap::Ptr m = f.FileMeta();
    try {
        return m && (*m)[kVdbChannelsKey] != nullptr;
    } catch (...) {
        return false;
    }
}

int VDBCacheFile::GetStep(int32_t* step) const
{
    const Impl& f = *impl_;
    if (!f.Usable() || !step) return 1;
    const openvdb::MetaMap::Ptr m = f.FileMeta();
    if (m && VDBGetMetaInt(*m, "Step", step)) return 0;
    *step = 0;
    return 4;
}

int VDBCacheFile::GetChannelMask(ChannelMask* mask) const
{
    const Impl& f = *impl_;
    if (!f.Usable() || !mask) return 1;
    for (const VDBChannelDesc& d : f.table) {
        if (d.code == CODE_NONE || !f.HasGrid(d.name) || !::IsValidChannel(d)) continue;
        *mask |= ChannelCodeToMask(d.code);
    }
    return 0;
}

// ---- Header readers -----------------------------------------------------------------------

namespace {

/// The geometry keys; false (all flags set) without metadata or with a version outside
/// 1 to 3, whose geometry is then synthesised from the grids.
bool ReadGridMeta(const VDBCacheFile::Impl& f, VDBFrameHeader& h, bool storeVersion, MissingFlags& missing)
{
    if (!f.Usable()) return false;
    std::fill(missing, missing + kMissingCount, true);
    const openvdb::MetaMap::Ptr m = f.FileMeta();
    if (!m) return false;
    int32_t version = kVdbFileVersion;
    VDBGetMetaInt(*m, "KVRVDBVersion", &version);
    if (version < 1 || version > 3) return false;
    if (storeVersion) h.version = version;

    std::fill(missing, missing + kMissingCount, false);
    missing[kAdaptive] = !VDBGetMetaBool(*m, "Adaptive", &h.adaptive);
    auto vec3i = [&](const char* key, int32_t (&v)[3], MissingKey flag) {
        if (!VDBGetMetaVec3i(*m, key, v)) {
            missing[flag] = true;
            v[0] = v[1] = v[2] = 0;
        }
    };
    auto vec3s = [&](const char* key, float (&v)[3], MissingKey flag) {
        if (!VDBGetMetaVec3s(*m, key, v)) {
            missing[flag] = true;
            v[0] = v[1] = v[2] = 0.0f;
        }
    };
    vec3i("N", h.N, kN);
    vec3i("Nmax", h.Nmax, kNmax);
    vec3i("N0", h.N0, kN0);
    vec3s("L", h.L, kL);
    vec3s("Lmax", h.Lmax, kLmax);
    missing[kSpacing] = !VDBGetMetaFloat(*m, "Spacing", &h.spacing);
    return true;
}

bool ReadNSimRecord(const openvdb::MetaMap& m, int j, NSimRecord& r)
{
    char key[64];
    auto k = [&](const char* stem) {
        std::snprintf(key, sizeof key, "%s.%d", stem, j);
        return std::string(key);
    };
    uint8_t inverted = 0;
    if (!VDBGetMetaInt(m, k("NSim_InterpolationAxis"), &r.axis)) return false;
    if (!VDBGetMetaBool(m, k("NSim_Inverted"), &inverted)) return false;
    if (!VDBGetMetaVec3s(m, k("NSim_PMin"), r.PMin)) return false;
    if (!VDBGetMetaVec3s(m, k("NSim_PMax"), r.PMax)) return false;
    r.inverted = inverted ? 1 : 0;
    return true;
}

/// The simulation values; a missing or malformed record drops all records.
void ReadSimMeta(const VDBCacheFile::Impl& f, VDBFrameHeader& h, MissingFlags& missing)
{
    ReadGridMeta(f, h, true, missing);
    const openvdb::MetaMap::Ptr m = f.FileMeta();
    if (!m) return;
    auto floatOr0 = [&](const char* key, float& v) {
        if (!VDBGetMetaFloat(*m, key, &v)) v = 0.0f;
    };
    floatOr0("Scale", h.scale);
    if (!VDBGetMetaInt(*m, "Step", &h.step)) h.step = 0;
    floatOr0("PhaseA", h.phaseA);
    floatOr0("PhaseB", h.phaseB);
    floatOr0("PhaseTime", h.phaseTime);
    int32_t count = 0;
    if (!VDBGetMetaInt(*m, "NSimCount", &count) || count <= 0) return;
    // Each record takes four keys, so the file's metadata bounds the count.
    if (static_cast<size_t>(count) > m->metaCount() / 4) return;
    std::vector<NSimRecord> records(static_cast<size_t>(count));
    for (int j = 0; j < count; ++j)
        if (!ReadNSimRecord(*m, j, records[static_cast<size_t>(j)])) return;
    h.nsim = std::move(records);
}

/// The union of the grids' active boxes and the first readable grid's transform.
struct GridExtent {
    openvdb::CoordBBox box;  // empty when no grid holds an active value
    openvdb::math::Transform::Ptr transform;
};

bool GridBox(VDBCacheFile::Impl& f, const std::string& name, openvdb::CoordBBox* box,
             openvdb::math::Transform::Ptr* transform)
{
    if (f.TypeOf(name).empty()) return false;
    try {
        const openvdb::GridBase::Ptr g = f.file->readGridMetadata(name);
        if (!g) return false;
        *transform = g->transformPtr();
        if (VDBGridComponentCount(f.TypeOf(name)) != 0) {
            // A grid the readers decode: the box its tree holds, as the check walked it.
            // The box in its metadata could claim anything.
            const VdbGridWalk* w = f.Walk(name);
            if (!w) return false;
            if (!w->anyActive) {
                *box = openvdb::CoordBBox();
                return true;
            }
            for (int a = 0; a < 3; ++a)
                if (w->lo[a] < std::numeric_limits<int32_t>::min() || w->hi[a] > std::numeric_limits<int32_t>::max())
                    return false;
            *box = openvdb::CoordBBox(
                openvdb::Coord(static_cast<int32_t>(w->lo[0]), static_cast<int32_t>(w->lo[1]),
                               static_cast<int32_t>(w->lo[2])),
                openvdb::Coord(static_cast<int32_t>(w->hi[0]), static_cast<int32_t>(w->hi[1]),
                               static_cast<int32_t>(w->hi[2])));
            return true;
        }
        // Other types are never decoded; their metadata box places them at most.
        int32_t lo[3], hi[3];
        if (VDBGetMetaVec3i(*g, openvdb::GridBase::META_FILE_BBOX_MIN, lo) &&
            VDBGetMetaVec3i(*g, openvdb::GridBase::META_FILE_BBOX_MAX, hi)) {
            *box = openvdb::CoordBBox(openvdb::Coord(lo[0], lo[1], lo[2]), openvdb::Coord(hi[0], hi[1], hi[2]));
            return true;
        }
        return false;
    } catch (...) {
        return false;
    }
}

/// 5 when no grid can be read.
int ExtentOfGrids(VDBCacheFile::Impl& f, GridExtent& out)
{
    bool any = false;
    out.box = openvdb::CoordBBox();
    for (const std::string& name : f.gridNames) {
        openvdb::CoordBBox box;
        openvdb::math::Transform::Ptr transform;
        if (!GridBox(f, name, &box, &transform)) continue;
        if (!any) out.transform = transform;
        any = true;
        if (box.min().x() <= box.max().x() && box.min().y() <= box.max().y() && box.min().z() <= box.max().z())
            out.box.expand(box);
    }
    return any ? 0 : 5;
}

bool GeometryMissing(const MissingFlags& m)
{
    return m[kN] || m[kN0] || m[kL] || m[kNmax] || m[kLmax] || m[kAdaptive];
}

/// Header values the file lacks, from the grids' boxes. A thinner box is padded to 8
/// cells (the object's smallest grid); a file whose grids are all empty is one 8-cell
/// block of no data.
int SynthesizeHeader(const MissingFlags& missing, const GridExtent& extent, VDBFrameHeader& h)
{
    if (!GeometryMissing(missing)) return 0;
    openvdb::CoordBBox box = extent.box;
    if (box.empty()) box = openvdb::CoordBBox(openvdb::Coord(0), openvdb::Coord(0));
    const openvdb::Coord lo = box.min(), hi = box.max();
    if (missing[kN]) {
        const int64_t n[3] = {int64_t{hi.x()} - lo.x() + 1, int64_t{hi.z()} - lo.z() + 1,
                              int64_t{hi.y()} - lo.y() + 1};
        for (int a = 0; a < 3; ++a) {
            if (n[a] > std::numeric_limits<int32_t>::max()) return 5;
            h.N[a] = static_cast<int32_t>(std::max<int64_t>(n[a], kMinCells));
        }
    }
    // Stored form: y mirrored, so the block's cell y = 0 lies at index z N0.y + N.y - 1
    // and a padded block grows past the box's top.
    if (missing[kN0]) {
        h.N0[0] = lo.x();
        h.N0[1] = lo.z();
        h.N0[2] = lo.y();
    }
    if (missing[kNmax]) h.Nmax[0] = h.Nmax[1] = h.Nmax[2] = kDefaultNmax;
    for (int a = 0; a < 3; ++a) {
        if (missing[kL]) h.L[a] = static_cast<float>(static_cast<double>(h.N[a]) * h.spacing);
        if (missing[kLmax]) h.Lmax[a] = static_cast<float>(static_cast<double>(h.Nmax[a]) * h.spacing);
    }
    if (missing[kAdaptive]) {
        bool adaptive = false;
        for (int a = 0; a < 3; ++a) adaptive = adaptive || h.N0[a] != 0 || h.Nmax[a] != h.N[a];
        h.adaptive = adaptive ? 1 : 0;
    }
    return 0;
}

/// Spacing missing: the fallback, or, when there is none, the grid's own voxel size.
void ChooseSpacing(const MissingFlags& missing, float fallback, const GridExtent& extent, VDBFrameHeader& h)
{
    if (!missing[kSpacing]) return;
    h.spacing = fallback;
    if (!(fallback >= 1e-6f) && extent.transform)
        h.spacing = static_cast<float>(extent.transform->voxelSize()[0]);
}

/// The grids' extent when the geometry needs it, the spacing, then what is missing.
/// 0, or 5 when the geometry must come from grids and none can be read.
int CompleteGeometry(VDBCacheFile::Impl& f, int kind, const MissingFlags& missing, float fallback,
                     VDBFrameHeader& h, GridExtent& extent)
{
    if (GeometryMissing(missing) || missing[kSpacing] || kind != 1) {
        if (ExtentOfGrids(f, extent) != 0 && GeometryMissing(missing)) return 5;
    }
    ChooseSpacing(missing, fallback, extent, h);
    return SynthesizeHeader(missing, extent, h);
}

/// A foreign grid placed in the container: the voxel at the block's cell (0, 0, 0)
/// lands in the container cell that holds its world position w, taken as the native
/// point (w.x, -w.z, w.y). The container is centred on the world origin in x and y
/// and stands on it in z. N0 is written back in its stored (mirrored) form.
bool PlaceForeignGrid(const GridExtent& extent, VDBFrameHeader& h)
{
    const double sp = h.spacing;
    if (!(sp > 0.0)) return false;
    openvdb::Vec3d scale(1.0), translation(0.0);
    if (extent.transform) {
        // Rotation and shear are dropped: the axes stay the index axes.
        scale = extent.transform->voxelSize();
        const openvdb::math::AffineMap::Ptr affine = extent.transform->baseMap()->getAffineMap();
        if (affine) translation = affine->getMat4().getTranslation();
    }
    const double corner[3] = {static_cast<double>(h.N0[0]), static_cast<double>(h.N0[2]),
                              static_cast<double>(h.N0[1]) + h.N[1] - 1};
    double w[3];
    for (int a = 0; a < 3; ++a) w[a] = corner[a] * scale[a] + translation[a];
    int32_t n0[3];
    if (!FloorToInt32(w[0] / sp + 0.5 * h.Lmax[0] / sp, &n0[0])) return false;
    if (!FloorToInt32(-w[2] / sp + 0.5 * h.Lmax[1] / sp, &n0[1])) return false;
    if (!FloorToInt32(w[1] / sp, &n0[2])) return false;
    const int64_t stored = int64_t{h.Nmax[1]} - h.N[1] - n0[1];
    if (stored < std::numeric_limits<int32_t>::min() || stored > std::numeric_limits<int32_t>::max()) return false;
    h.N0[0] = n0[0];
    h.N0[1] = static_cast<int32_t>(stored);
    h.N0[2] = n0[2];
    return true;
}

void LogRefusal(const VDBCacheFile::Impl& f, const wchar_t* why)
{
    f.Log(std::wstring(L"File error: OpenVDB frame refused (") + why + L"): " + WidenBytes(f.path));
}

/// Geometry refused by the checks is logged.
bool GeometryHolds(const VDBCacheFile::Impl& f, const VDBFrameHeader& h)
{
    if (const wchar_t* why = CheckVdbGeometry(h)) {
        LogRefusal(f, why);
        return false;
    }
    return true;
}

/// An own file's grids together span exactly its block: the writer switches on the
/// flags grid's two corners, and no grid holds a value outside the block. A header
/// whose N or N0 disagrees with what the grids hold is damaged (or forged to make the
/// reader allocate a block the file never described).
///
/// A file saved again by another program may have lost its Int32 flags grid (some
/// OpenVDB bindings cannot write that type) while keeping the metadata. Its other grids
/// stop a cell inside the block, so they are held only to lie inside it; the frame then
/// loads with the flags rebuilt as for a foreign file.
bool OwnBlockSpanned(const VDBCacheFile::Impl& f, const VDBFrameHeader& h)
{
    const bool flagsGrid = f.HasGrid("Flags");
    bool any = false;
    int64_t lo[3] = {}, hi[3] = {};
    for (const auto& entry : f.walks) {
        const VdbGridWalk& w = entry.second;
        if (!w.walked || !w.anyActive) continue;
        for (int a = 0; a < 3; ++a) {
            lo[a] = any ? std::min(lo[a], w.lo[a]) : w.lo[a];
            hi[a] = any ? std::max(hi[a], w.hi[a]) : w.hi[a];
        }
        any = true;
    }
    const VdbBlock b = VdbBlock::Of(h);
    const int64_t first[3] = {b.n0x, b.n0z, b.n0yStored};
    const int64_t last[3] = {b.n0x + b.N[0] - 1, b.n0z + b.N[2] - 1, b.n0yStored + b.N[1] - 1};
    if (!flagsGrid) {
        bool inside = true;
        for (int a = 0; a < 3 && any; ++a) inside = inside && lo[a] >= first[a] && hi[a] <= last[a];
        if (!inside) LogRefusal(f, L"the Flags grid is missing and its grids leave the cells its header names");
        return inside;
    }
    bool same = any;
    for (int a = 0; a < 3; ++a) same = same && lo[a] == first[a] && hi[a] == last[a];
    if (!same) LogRefusal(f, L"its grids do not span the cells its header names");
    return same;
}

/// Whether a stated channel grid is held as one the readers decode: an own channel's
/// name, held, of that channel's kind (a float grid, or the Int32 flags), its tree
/// walked by the structural check.
bool StatedGridHeld(const VDBCacheFile::Impl& f, const std::string& name)
{
    static const VDBChannelTable own = GetDefaultVDBChannelTable();
    const auto d = std::find_if(own.begin(), own.end(), [&](const VDBChannelDesc& e) { return e.name == name; });
    if (d == own.end() || !f.HasGrid(name)) return false;
    const std::string type = f.TypeOf(name);
    return VDBGridComponentCount(type) == 1 && VDBGridIntegerData(type) == (d->integerData != 0) &&
           f.Walk(name) != nullptr;
}

/// What an own file's own statements say against it: 0 they hold; 5 a "Step" outside
/// the frame numbers (KvcFrameNumberHolds) or a statement of channels without a version of its own; 4 a
/// statement that is no string of own channel names, or names a grid the file does not
/// hold as it was written. A file of the own layout names what it holds, so a grid lost
/// to damage never reads as a channel the frame lacks. Files without the statement
/// (written before it) are read as they were.
int OwnStatementFault(const VDBCacheFile& file, const VDBCacheFile::Impl& f)
{
    const bool stated = file.StatesChannels();
    if (!stated && !file.HasOwnVersion()) return 0;  // not an own file
    if (!file.HasOwnVersion()) return 5;
    const openvdb::MetaMap::Ptr m = f.FileMeta();
    if (!m) return 4;
    int32_t step = 0;
    if (VDBGetMetaInt(*m, "Step", &step) && !KvcFrameNumberHolds(step)) {
        LogRefusal(f, L"its frame number lies outside -1 to 9999999");
        return 5;
    }
    if (!stated) return 0;
    std::string names;
    if (!VDBGetMetaString(*m, kVdbChannelsKey, &names)) return 4;
    size_t at = 0;
    while (at < names.size()) {
        size_t end = names.find(' ', at);
        if (end == std::string::npos) end = names.size();
        if (!StatedGridHeld(f, names.substr(at, end - at))) {
            LogRefusal(f, L"a channel grid it names is not there as written");
            return 4;
        }
        at = end + 1;
    }
    return 0;
}

}  // namespace

int VDBCacheFile::ReadHeader(VDBFrameHeader& h, ChannelMask wanted, float fallbackSpacing, bool ownFile)
{
    Impl& f = *impl_;
    if (!f.Usable()) return 1;
    try {
        if (const int fault = OwnStatementFault(*this, f)) return fault;
        h.fileKind = GetFileKind();
        MissingFlags missing;
        ReadSimMeta(f, h, missing);
        GridExtent extent;
        if (CompleteGeometry(f, h.fileKind, missing, fallbackSpacing, h, extent) != 0) return 5;
        if (!GeometryHolds(f, h)) return 5;
        if (h.fileKind == 1 && !OwnBlockSpanned(f, h)) return 5;
        if (const int channels = ReadChannels(h, wanted, ownFile); channels != 0) return channels == 3 ? 3 : 4;
        // A foreign grid's place in the container is computed: its offsets are checked again.
        if (h.fileKind != 1 && (!PlaceForeignGrid(extent, h) || !GeometryHolds(f, h))) return 5;
        return 0;
    } catch (...) {
        return 4;
    }
}

int VDBCacheFile::ReadHeaderOnly(float fallbackSpacing, VDBFrameHeader& h)
{
    Impl& f = *impl_;
    if (!f.Usable()) return 1;
    try {
        if (const int fault = OwnStatementFault(*this, f)) return fault;
        const int kind = GetFileKind();
        MissingFlags missing;
        ReadGridMeta(f, h, false, missing);
        GridExtent extent;
        // Refused geometry answers as ReadHeader answers it, so that a header read and a
        // load name one cause.
        if (CompleteGeometry(f, kind, missing, fallbackSpacing, h, extent) != 0) return 5;
        if (!GeometryHolds(f, h)) return 5;
        if (kind == 1 && !OwnBlockSpanned(f, h)) return 5;
        if (kind != 1 && (!PlaceForeignGrid(extent, h) || !GeometryHolds(f, h))) return 5;
        return 0;
    } catch (...) {
        return 4;
    }
}

bool IsKavoraCacheVDB(const std::string& path)
{
    VDBCacheFile f;
    if (!f.OpenRead(path)) return false;
    return f.HasOwnVersion();
}

int ProbeVdbFile(const std::string& path, SimulationHost* log, VDBCacheFile* opened)
{
    VDBCacheFile own;
    VDBCacheFile& f = opened ? *opened : own;
    if (f.OpenRead(path, log)) return f.HasOwnVersion() || f.StatesChannels() ? 1 : 0;
    // No supported grid: readable all the same when the library opens it.
    if (!CheckVdbFileStructure(path)) return -1;
    InitializeOpenVdbOnce();
    try {
        openvdb::io::File file(path);
        file.open(false);
        file.close();
        return 0;
    } catch (...) {
        return -1;
    }
}
