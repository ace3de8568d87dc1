/*
 * Lists the layers of a Field3D file by walking two levels of hard-linked groups, partitions under
 * the root and layers under each partition. Only groups that carry the partition or layer mark, a
 * known class name and 1 or 3 components are kept. A damaged link index makes the whole listing
 * fail, but a group that merely lacks attributes is skipped. The resulting list, together with
 * whether the file states its own layout, decides through F3DLayoutOf whether the file is an own
 * cache, a foreign file or a damaged own file. The remaining functions map channel codes to frame
 * channel slots and check how codes are assigned to layers.
 */
#include "formats/field3d/F3DLayerList.h"

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "formats/field3d/F3DHdf5.h"
#include "formats/field3d/F3DHeaderCheck.h"
#include "formats/field3d/F3DReader.h"

using namespace f3d;

namespace {

/// The names of the hard-linked groups directly under loc, in name order, leaving out
/// any group that is loc itself or one of its ancestors. False when the group's links
/// cannot be walked, a link the walk lists is not found by its name or a name is listed
/// twice: the group's index or names are damaged, and a reader looking the link up would
/// take it (or its twin) for absent.
bool ChildGroups(hid_t loc, const std::vector<haddr_t>& ancestors, std::vector<std::string>& names)
{
    // Walk carries the callback's state: the ancestors to skip, the names kept, every name seen so
    // far, and found, which is cleared once the index looks damaged.
    struct Walk {
        const std::vector<haddr_t>* ancestors;
        std::vector<std::string> names;
        std::set<std::string> listed;
        bool found = true;
    } walk{&ancestors, {}, {}};
    auto visit = [](hid_t group, const char* name, const H5L_info_t* link, void* data) -> herr_t {
        auto* w = static_cast<Walk*>(data);
        // A name listed twice (one changed into another's) hides one of the two.
        if (H5Lexists(group, name, H5P_DEFAULT) <= 0 || !w->listed.insert(name).second) {
            w->found = false;
            return 1;  // stops the walk
        }
        // Soft and external links, unsound object headers and objects other than groups are
        // skipped without failing the walk.
        if (link->type != H5L_TYPE_HARD || !ObjectHeaderSound(group, link->u.address)) return 0;
        H5O_info_t info;
        if (H5Oget_info_by_name2(group, name, &info, H5O_INFO_BASIC, H5P_DEFAULT) < 0) return 0;
        if (info.type != H5O_TYPE_GROUP) return 0;
        // A group whose address is loc or one of its ancestors is a hard link back up the tree,
        // and listing it would revisit a level already walked.
        for (haddr_t a : *w->ancestors)
            if (a == info.addr) return 0;
        w->names.emplace_back(name);
        return 0;
    };
    hsize_t index = 0;
    if (H5Literate(loc, H5_INDEX_NAME, H5_ITER_NATIVE, &index, visit, &walk) < 0 || !walk.found) return false;
    names = std::move(walk.names);
    return true;
}

/// The pruning rule of both levels.
bool KeepGroup(hid_t group)
{
    std::string text;
    // When the partition attribute is present it alone decides, and it must read "1"; class_type
    // is then not consulted.
    if (HasAttribute(group, "is_field3d_partition"))
        return ReadString(group, "is_field3d_partition", text) == kOk && text == "1";
    return ReadString(group, "class_type", text) == kOk && text == "field3d_layer";
}

int32_t ClassOf(const std::string& name)
{
    if (name == "DenseField") return F3D_DENSE;
    if (name == "SparseField") return F3D_SPARSE;
    if (name == "MACField") return F3D_MAC;
    return F3D_CLASS_NONE;
}

haddr_t AddressOf(hid_t object)
{
    H5O_info_t info;
    return H5Oget_info2(object, &info, H5O_INFO_BASIC) < 0 ? HADDR_UNDEF : info.addr;
}

void CopyName(char (&to)[256], const std::string& from)
{
    // Names longer than 255 bytes are cut, leaving room for the terminator.
    const size_t n = from.size() < sizeof to - 1 ? from.size() : sizeof to - 1;
    std::memcpy(to, from.data(), n);
    to[n] = '\0';
}

}  // namespace

int ListF3DLayers(const char* path, F3DChannelDesc** out, uint64_t* count, bool* statesOwn)
{
    // *out must be null on entry. It stays null, with count 0, when no layer qualifies.
    if (path == nullptr || out == nullptr || count == nullptr || *out != nullptr) return -1;
    *count = 0;
    if (statesOwn) *statesOwn = false;
    SilentErrors quiet;
    Hid file = OpenFileToRead(path);
    if (!file) return -1;
    const haddr_t root = AddressOf(file.get());
    if (root == HADDR_UNDEF) return -1;

    std::vector<F3DChannelDesc> entries;
    std::vector<std::string> partitions;
    // The root is passed as an ancestor so a partition linking back to the root is not taken for a
    // child.
    if (!ChildGroups(file.get(), {root}, partitions)) return -1;
    for (const std::string& partitionName : partitions) {
        Hid partition = Group(H5Gopen2(file.get(), partitionName.c_str(), H5P_DEFAULT));
        if (!partition || !KeepGroup(partition.get())) continue;
        const haddr_t partitionAddress = AddressOf(partition.get());
        std::vector<std::string> layers;
        if (!ChildGroups(partition.get(), {root, partitionAddress}, layers)) return -1;
        for (const std::string& layerName : layers) {
            Hid layer = Group(H5Gopen2(partition.get(), layerName.c_str(), H5P_DEFAULT));
            if (!layer || !KeepGroup(layer.get())) continue;
            std::string className;
            int32_t components = 0;
            // A layer missing class_name or components, of an unknown class or with another
            // component count is left out rather than failing the list.
            if (ReadString(layer.get(), "class_name", className) != kOk) continue;
            if (ReadInts(layer.get(), "components", &components, 1) != kOk) continue;
            const int32_t cls = ClassOf(className);
            if (cls == F3D_CLASS_NONE || (components != 1 && components != 3)) continue;
            F3DChannelDesc d{};
            CopyName(d.partition, partitionName);
            CopyName(d.layer, layerName);
            d.layerClass = cls;
            d.components = components;
            d.code = CODE_NONE;
            entries.push_back(d);
        }
    }
    // The layout mark is read before the file closes. statesOwn is written only after Close
    // succeeds, so any failure leaves it false.
    const bool stated = StatesOwnF3DLayout(file.get());
    if (!file.Close()) return -1;
    if (statesOwn) *statesOwn = stated;
    if (entries.empty()) return 0;
    // The caller releases the array with std::free, as IsKavoraCacheF3D does.
    auto* array = static_cast<F3DChannelDesc*>(std::malloc(entries.size() * sizeof(F3DChannelDesc)));
    if (!array) return -1;
    std::memcpy(array, entries.data(), entries.size() * sizeof(F3DChannelDesc));
    *out = array;
    *count = entries.size();
    return 0;
}

bool IsOwnF3DLayout(const F3DChannelDesc* list, uint64_t count)
{
    // Each entry must be a single-component dense layer in partition "Frame.0" whose name
    // F3DLayerByName knows. An empty list is never own.
    if (list == nullptr || count == 0) return false;
    for (uint64_t i = 0; i < count; ++i) {
        const F3DChannelDesc& d = list[i];
        if (d.layerClass != F3D_DENSE || d.components != 1 || std::strcmp(d.partition, "Frame.0") != 0 ||
            F3DLayerByName(d.layer) < 0)
            return false;
    }
    return true;
}

F3DLayoutKind F3DLayoutOf(const F3DChannelDesc* list, uint64_t count, bool statesOwn)
{
    // Without the mark, a matching list is own and anything else foreign. With the mark, a list
    // that does not match is damaged rather than foreign.
    if (!statesOwn) return IsOwnF3DLayout(list, count) ? F3DLayoutKind::Own : F3DLayoutKind::Foreign;
    // No layer listed at all (a partition that lost its mark) is for the own read to judge.
    return count == 0 || IsOwnF3DLayout(list, count) ? F3DLayoutKind::Own : F3DLayoutKind::Damaged;
}

bool IsKavoraCacheF3D(const char* path)
{
    F3DChannelDesc* list = nullptr;
    uint64_t count = 0;
    bool stated = false;
    // The list is freed on every path once the listing has succeeded.
    if (ListF3DLayers(path, &list, &count, &stated) != 0) return false;
    const bool own = F3DLayoutOf(list, count, stated) == F3DLayoutKind::Own;
    std::free(list);
    return own;
}

void** ChannelCodeToFrameBuffer(int32_t code, KVCFrame& f)
{
    switch (code) {
    case CODE_FLAGS: return &f.channels[F3D_FLAGS];
    case CODE_FIRE_FUEL:
    case CODE_FUEL_CLAMPED:
    case CODE_FUEL_NEGATED: return &f.channels[F3D_FIRE_FUEL];
    case CODE_OXYGEN: return &f.channels[F3D_OXYGEN];
    case CODE_SMOKE: return &f.channels[F3D_SMOKE];
    case CODE_TEMPERATURE: return &f.channels[F3D_TEMPERATURE];
    case CODE_HFENERGY: return &f.channels[F3D_HFENERGY];
    case CODE_VELOCITIES_X:
    case CODE_VELOCITIES_Y:
    // This relies on the X, Y and Z codes and channels each being consecutive in the same order;
    // for example, CODE_VELOCITIES_Y selects F3D_VELOCITIES_X + 1.
    case CODE_VELOCITIES_Z: return &f.channels[F3D_VELOCITIES_X + (code - CODE_VELOCITIES_X)];
    case CODE_TEXTURE_X:
    case CODE_TEXTURE_Y:
    case CODE_TEXTURE_Z: return &f.channels[F3D_TEXTURE_X + (code - CODE_TEXTURE_X)];
    case CODE_TEXTURE_BX:
    case CODE_TEXTURE_BY:
    case CODE_TEXTURE_BZ: return &f.channels[F3D_TEXTURE_BX + (code - CODE_TEXTURE_BX)];
    case CODE_COLOR_R:
    case CODE_COLOR_G:
    case CODE_COLOR_B: return &f.channels[F3D_COLOR_R + (code - CODE_COLOR_R)];
    default: return nullptr;
    }
}

bool ValidateF3DChannelCodes(const F3DChannelDesc* list, uint64_t count)
{
    // Each fuel code may appear at most once. Plain fuel excludes both variants, while clamped and
    // negated may appear together; one fuel and one clamped code, for example, is refused.
    int fuel = 0, clamped = 0, negated = 0;
    for (uint64_t i = 0; list && i < count; ++i) {
        fuel += list[i].code == CODE_FIRE_FUEL;
        clamped += list[i].code == CODE_FUEL_CLAMPED;
        negated += list[i].code == CODE_FUEL_NEGATED;
    }
    if (fuel > 1 || clamped > 1 || negated > 1) return false;
    return !(fuel == 1 && (clamped + negated) > 0);
}

bool IsValidF3DMapping(const F3DChannelDesc& e)
{
    // componentIndex 3 is allowed only for a three-component layer carrying a vector code. Indexes
    // 0 to 2 pick one component for a scalar code, and single-component layers must use index 0, a
    // scalar code and a class other than MAC.
    if (e.componentIndex < 0 || e.componentIndex > 3 || e.code == CODE_NONE) return false;
    if (e.components != 1 && e.components != 3) return false;
    if (e.layerClass < F3D_DENSE || e.layerClass > F3D_MAC) return false;
    const bool vector = IsVectorChannelCode(e.code);
    if (e.components == 1) return e.componentIndex == 0 && e.layerClass != F3D_MAC && !vector;
    if (e.componentIndex == 3) return vector;
    return !vector;
}
