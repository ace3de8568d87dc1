// The own-layout reader and the pieces every Field3D read shares: layer headers, whole
// datasets and the mapping.
#include "formats/field3d/F3DReader.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <new>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/SimulationHost.h"
#include "formats/field3d/F3DHdf5.h"
#include "formats/field3d/F3DHeaderCheck.h"
#include "formats/field3d/KvrRleFilter.h"
#include "cache/ParallelChunks.h"
#include "platform/FieldMemory.h"
#include "platform/MachineMemory.h"

using namespace f3d;

uint64_t MaxF3DCells()
{
    return FrameMemoryBudgetBytes();
}

namespace {

bool FitsInt32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

/// A number attribute that may be missing: kOk (read or missing, `present` tells) or
/// the error of a present attribute that cannot be read.
template <class T>
int ReadOptional(hid_t loc, const char* name, T* out, size_t count, bool* present)
{
    int status;
    if constexpr (std::is_same_v<T, float>) status = ReadFloats(loc, name, out, count);
    else status = ReadInts(loc, name, out, count);
    *present = status == kOk;
    return status == kAttributeMissing ? kOk : status;
}

}  // namespace

int ReadF3DLayerHeader(hid_t layer, int version, F3DLayerHeader& out)
{
    out = F3DLayerHeader{};
    if (layer < 0) return kInvalidObject;
    std::string className, classType;
    int32_t components = 0;
    if (const int s = ReadString(layer, "class_name", className)) return s;
    if (const int s = ReadString(layer, "class_type", classType)) return s;
    if (const int s = ReadInts(layer, "components", &components, 1)) return s;
    if (classType != "field3d_layer" || (components != 1 && components != 3)) return kUnsupported;
    out.components = components;

    if (className == "DenseField") {
        out.layerClass = F3D_DENSE;
    } else if (className == "MACField") {
        out.layerClass = F3D_MAC;
    } else if (className == "SparseField") {
        out.layerClass = F3D_SPARSE;
        F3DSparseBlocks& b = out.sparse;
        if (const int s = ReadInts(layer, "bits_per_component", &b.bitsPerComponent, 1)) return s;
        if (const int s = ReadInts(layer, "block_order", &b.blockOrder, 1)) return s;
        if (const int s = ReadInts(layer, "block_res", b.blockRes, 3)) return s;
        if (const int s = ReadInts(layer, "num_blocks", &b.blockCount, 1)) return s;
        if (const int s = ReadInts(layer, "num_occupied_blocks", &b.occupiedCount, 1)) return s;
        b.blockSize = b.blockOrder >= 1 && b.blockOrder <= 7 ? 1 << b.blockOrder : 0;
    } else {
        return kUnsupported;
    }

    int32_t window[6], extents[6];
    if (const int s = ReadInts(layer, "data_window", window, 6)) return s;
    if (const int s = ReadInts(layer, "extents", extents, 6)) return s;
    for (int a = 0; a < 3; ++a) {
        if (window[a] >= window[a + 3]) return kBadWindow;   // "Wrong data window positions!"
        if (extents[a] >= extents[a + 3]) return kBadWindow; // "Wrong extents positions!"
    }
    for (int a = 0; a < 3; ++a) {
        const int f = 2 - a;  // Field3D axis of frame axis a
        const int64_t n = int64_t{window[f + 3]} - window[f] + 1;
        const int64_t e = int64_t{extents[f + 3]} - extents[f] + 1;
        const int64_t n0 = version > 2 ? int64_t{window[f]} - extents[f] : int64_t{window[f]};
        if (!FitsInt32(n) || !FitsInt32(e) || !FitsInt32(n0)) return kBadWindow;
        out.N[a] = static_cast<int32_t>(n);
        out.extents[a] = static_cast<int32_t>(e);
        out.N0[a] = static_cast<int32_t>(n0);
    }

    int32_t layerVersion = 0;
    if (const int s = ReadInts(layer, "version", &layerVersion, 1)) return s;
    return layerVersion == 1 ? kOk : kUnsupported;
}

namespace {

/// Reads a dataset whose only filter is ours without HDF5's pipeline: the stored chunks
/// are read as they are and decoded straight into `into`, several at once on large
/// layers. *done stays false (nothing read) when the dataset is not of that kind, so the
/// caller reads it the ordinary way.
int ReadKvrRleChunks(hid_t set, hid_t props, hid_t fileType, hid_t memType, uint64_t values, void* into, bool* done)
{
    *done = false;
    if (props < 0 || H5Pget_layout(props) != H5D_CHUNKED || H5Pget_nfilters(props) != 1) return kOk;
    unsigned flags = 0, client[4] = {};
    size_t clientCount = 4;
    char name[16];
    if (H5Pget_filter2(props, 0, &flags, &clientCount, client, sizeof name, name, nullptr) != kKvrRleFilterId ||
        clientCount < 1)
        return kOk;
    const unsigned type = client[0];
    const bool u16 = H5Tequal(memType, H5T_NATIVE_INT16) > 0;
    if (u16 ? (type != KVRRLE_U16 || H5Tequal(fileType, H5T_NATIVE_INT16) <= 0)
            : (type == KVRRLE_U16 || H5Tequal(memType, H5T_NATIVE_FLOAT) <= 0 ||
               H5Tequal(fileType, H5T_NATIVE_FLOAT) <= 0))
        return kOk;
    hsize_t chunk[1] = {0};
    if (H5Pget_chunk(props, 1, chunk) != 1 || chunk[0] == 0) return kOk;
    const uint64_t elementSize = u16 ? 2 : 4;
    const uint64_t perChunk = chunk[0];
    const uint64_t chunks = (values + perChunk - 1) / perChunk;

    // The stored bytes of every chunk, read in file order.
    *done = true;
    // Left uninitialised: HDF5 fills each buffer whole.
    struct Stored {
        std::unique_ptr<uint8_t[]> bytes;
        size_t size = 0;
    };
    std::vector<Stored> stored(static_cast<size_t>(chunks));
    for (uint64_t k = 0; k < chunks; ++k) {
        const hsize_t offset[1] = {k * perChunk};
        hsize_t bytes = 0;
        if (H5Dget_chunk_storage_size(set, offset, &bytes) < 0) return kReadFailure;
        if (bytes == 0) continue;  // never written: the fill value, zeros
        if (bytes > kKvrRleHeaderSize + 2 * perChunk + 2) return kReadFailure;  // more codes than values
        stored[k].bytes.reset(new (std::nothrow) uint8_t[static_cast<size_t>(bytes)]);
        if (!stored[k].bytes) return kNoMemory;
        stored[k].size = static_cast<size_t>(bytes);
        uint32_t skipped = 0;
        if (H5Dread_chunk(set, H5P_DEFAULT, offset, &skipped, stored[k].bytes.get()) < 0) return kReadFailure;
        if (skipped != 0) return kReadFailure;  // a chunk stored without our filter
    }

    std::atomic<uint64_t> next{0};
    std::atomic<bool> ok{true};
    auto work = [&] {
        for (uint64_t k = next++; k < chunks; k = next++) {
            auto* out = static_cast<uint8_t*>(into) + k * perChunk * elementSize;
            const uint64_t limit = std::min(perChunk, values - k * perChunk);
            if (stored[k].size == 0) {
                std::memset(out, 0, static_cast<size_t>(limit * elementSize));
            } else if (!KvrRleDecodeInto(stored[k].bytes.get(), stored[k].size, type, perChunk * elementSize, out,
                                         limit)) {
                ok = false;
            }
        }
    };
    cache_detail::RunWithHelpers(ChunkHelpers(values, chunks), work);
    return ok ? kOk : kReadFailure;
}

}  // namespace

namespace {

/// Opens a layer's dataset and checks it before anything is allocated for it: a hard link
/// to a one-dimensional number dataset of exactly `values` elements whose values this
/// file holds. kOk with set open, or kInvalidObject (no such dataset), kBadWindow
/// (another size or shape), kUnsupported, kReadFailure (one that cannot be opened).
int OpenF3DDataset(hid_t loc, const char* name, uint64_t values, Hid& set, Hid& type)
{
    const HardLink link = HardLinkOf(loc, name);
    if (link == HardLink::Damaged) return kReadFailure;  // damage, not an absent data set
    if (link != HardLink::Dataset) return kInvalidObject;
    if (!DatasetLayoutSound(loc, name)) return kUnsupported;  // HDF5 would divide by a zero chunk size
    set = Dataset(H5Dopen2(loc, name, H5P_DEFAULT));
    if (!set) return kReadFailure;  // a data set HDF5 cannot open is damaged, not absent
    Hid space = Space(H5Dget_space(set.get()));
    if (!space || H5Sget_simple_extent_ndims(space.get()) != 1) return kBadWindow;
    hsize_t dims[1] = {0};
    if (H5Sget_simple_extent_dims(space.get(), dims, nullptr) != 1 || dims[0] != values) return kBadWindow;
    type = Type(H5Dget_type(set.get()));
    if (!type) return kReadFailure;
    if (!IsStandardNumberType(type.get())) return kUnsupported;
    return CheckDatasetStorage(set.get(), values);
}

}  // namespace

int CheckF3DDataset(hid_t loc, const char* name, uint64_t values)
{
    Hid set, type;
    return OpenF3DDataset(loc, name, values, set, type);
}

int ReadF3DDataset(hid_t loc, const char* name, hid_t memType, uint64_t values, void* into)
{
    Hid set, type;
    if (const int s = OpenF3DDataset(loc, name, values, set, type)) return s;

    // Our filter accepts only chunks of the size this dataset's chunks decode to.
    uint64_t chunkBytes = 0;
    Hid props = Plist(H5Dget_create_plist(set.get()));
    if (props && H5Pget_layout(props.get()) == H5D_CHUNKED) {
        hsize_t chunk[1] = {0};
        if (H5Pget_chunk(props.get(), 1, chunk) == 1) chunkBytes = uint64_t{chunk[0]} * H5Tget_size(type.get());
    }
    bool done = false;
    const int direct = ReadKvrRleChunks(set.get(), props.get(), type.get(), memType, values, into, &done);
    if (done) return direct;
    const KvrRleExpectedChunk expect(chunkBytes == 0 ? kKvrRleMaxDecodedBytes + 1 : chunkBytes);
    if (H5Dread(set.get(), memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, into) < 0) return kReadFailure;
    return kOk;
}

void ReadF3DMapping(hid_t partition, double (&matrix)[16])
{
    for (int i = 0; i < 16; ++i) matrix[i] = (i % 5 == 0) ? 1.0 : 0.0;
    Hid g = OpenGroup(partition, "mapping");
    if (!g) return;
    std::string type;
    int32_t samples = 0;
    if (ReadString(g.get(), "mapping_type", type) != kOk || type != "MatrixFieldMapping") return;
    if (ReadInts(g.get(), "num_time_samples", &samples, 1) != kOk || samples <= 0) return;
    double m[16];
    if (ReadDoubles(g.get(), "matrix_0", m, 16) == kOk) std::memcpy(matrix, m, sizeof m);
}

namespace {

struct WindowState {
    bool fixed = false;
    F3DFrameBudget budget;
};

/// One own layer: its header always (the first fixes the window), its data when wanted.
/// A layer that is not there is an absent channel; one the partition lists but its index
/// cannot find is damage (see LinksFindable). A layer without a data set (or a link of
/// its name that leads to no group) is an absent channel only in a file that does not
/// state the own layout: the own writer writes every layer whole, so in its files such a
/// layer is one whose header lost its links (one byte of a message's flags or type).
int ReadF3DLayer(hid_t partition, int layer, bool wantData, bool stated, KVCFrame& f, WindowState& window,
                 SimulationHost* host)
{
    const F3DLayerInfo& info = F3DLayerInfoOf(layer);
    const HardLink link = HardLinkOf(partition, info.name);
    if (link == HardLink::Damaged) return kReadFailure;
    if (link != HardLink::Group) return stated && link != HardLink::Absent ? kReadFailure : kOk;
    Hid g = Group(H5Gopen2(partition, info.name, H5P_DEFAULT));
    if (!g) return kReadFailure;
    // A data set the layer's index cannot find would read as an absent channel.
    if (!LinksFindable(g.get())) return kReadFailure;
    if (stated && HardLinkOf(g.get(), "data") != HardLink::Dataset) return kReadFailure;
    F3DLayerHeader h;
    if (const int s = ReadF3DLayerHeader(g.get(), 3, h)) return s;
    if (h.components != 1 || h.layerClass != F3D_DENSE) return kUnsupported;
    if (!window.fixed) {
        std::memcpy(f.N, h.N, sizeof f.N);
        std::memcpy(f.N0, h.N0, sizeof f.N0);
        std::memcpy(f.Nmax, h.extents, sizeof f.Nmax);
        window.fixed = true;
    } else if (std::memcmp(f.N, h.N, sizeof f.N) != 0 || std::memcmp(f.N0, h.N0, sizeof f.N0) != 0) {
        if (host) {
            const std::wstring text = L"Field3D layer with another data window: " +
                                      std::wstring(info.name, info.name + std::strlen(info.name));
            host->Log(text.c_str(), 0);
        }
        return kBadWindow;
    }
    if (!wantData) return kOk;
    const uint64_t cells = CellsOf(h.N);
    if (cells > MaxF3DCells()) return kNoMemory;
    // Nothing is allocated for data the file does not hold.
    if (const int s = CheckF3DDataset(g.get(), "data", cells)) return s == kInvalidObject && !stated ? kOk : s;
    const size_t bytes = static_cast<size_t>(cells) * (info.u16 ? 2 : 4);
    if (!window.budget.Take(bytes)) return kNoMemory;
    void* buffer = HeapAllocZeroed(bytes);
    if (!buffer) return kNoMemory;
    const int s = ReadF3DDataset(g.get(), "data", info.u16 ? H5T_NATIVE_INT16 : H5T_NATIVE_FLOAT, cells, buffer);
    if (s != kOk) {
        HeapFree(buffer);
        return s == kInvalidObject && !stated ? kOk : s;  // a layer without data is an absent channel
    }
    f.channels[layer] = buffer;
    return kOk;
}

/// Which channel bit asks for a layer's data.
ChannelMask BitOf(int layer)
{
    switch (layer) {
    case F3D_FIRE_FUEL: return CHANNEL_FIRE;
    case F3D_OXYGEN: return CHANNEL_OXY;
    case F3D_SMOKE: return CHANNEL_SMOKE;
    case F3D_TEMPERATURE: return CHANNEL_TEMP;
    case F3D_VELOCITIES_X:
    case F3D_VELOCITIES_Y:
    case F3D_VELOCITIES_Z: return CHANNEL_VEL;
    case F3D_HFENERGY: return CHANNEL_HFENERGY;
    case F3D_COLOR_R:
    case F3D_COLOR_G:
    case F3D_COLOR_B: return CHANNEL_COL;
    case F3D_FLAGS: return 0;
    default: return CHANNEL_TEX;
    }
}

/// Zero-fills the missing members of a vector of which one or two exist; false when
/// memory runs out.
bool CompleteVector(KVCFrame& f, int first, size_t elementSize)
{
    const int present = !!f.channels[first] + !!f.channels[first + 1] + !!f.channels[first + 2];
    if (present == 0 || present == 3) return true;
    for (int c = 0; c < 3; ++c) {
        if (f.channels[first + c]) continue;
        f.channels[first + c] = HeapAllocZeroed(static_cast<size_t>(CellsOf(f.N)) * elementSize);
        if (!f.channels[first + c]) return false;
    }
    return true;
}

/// The partition's layers. A layer the partition lists but a lookup by its name misses
/// (a damaged key of the group's index) would read as an absent channel: it is damage,
/// found before any size is weighed.
int ReadF3DPartition(hid_t file, bool stated, KVCFrame& f, ChannelMask wanted, ChannelMask* presence,
                     SimulationHost* host)
{
    Hid p = OpenGroup(file, "Frame.0");
    if (!p) return kInvalidObject;
    if (!LinksFindable(p.get())) return kReadFailure;
    static constexpr std::pair<int, ChannelMask> kPresence[] = {
        {F3D_FIRE_FUEL, CHANNEL_FIRE}, {F3D_OXYGEN, CHANNEL_OXY},        {F3D_SMOKE, CHANNEL_SMOKE},
        {F3D_TEMPERATURE, CHANNEL_TEMP}, {F3D_VELOCITIES_X, CHANNEL_VEL}, {F3D_HFENERGY, CHANNEL_HFENERGY},
        {F3D_TEXTURE_X, CHANNEL_TEX},  {F3D_COLOR_R, CHANNEL_COL}};
    if (presence)
        for (const auto& [layer, bit] : kPresence)
            if (IsHardGroupLink(p.get(), F3DLayerInfoOf(layer).name)) *presence |= bit;

    // All wanted layers together must fit the frame's memory: summed from their headers
    // before any is read, so a file of many large (or hard-linked) layers is refused
    // before it takes memory, not when the budget runs out part way.
    if (wanted != 0) {
        uint64_t planned = 0;
        for (int layer = 0; layer < F3D_LAYER_COUNT; ++layer) {
            const bool wantData = layer == F3D_FLAGS || (wanted & BitOf(layer)) != 0;
            const F3DLayerInfo& info = F3DLayerInfoOf(layer);
            if (!wantData || !IsHardGroupLink(p.get(), info.name)) continue;
            Hid g = Group(H5Gopen2(p.get(), info.name, H5P_DEFAULT));
            F3DLayerHeader h;
            if (!g || ReadF3DLayerHeader(g.get(), 3, h) != kOk) continue;  // reported by the read below
            const uint64_t cells = CellsOf(h.N);
            // A window that the layer's stored data cannot fill is damage, told before
            // its size is weighed (an absent data set is for the read below to judge).
            if (const int s = CheckF3DDataset(g.get(), "data", cells); s != kOk && s != kInvalidObject) return s;
            const uint64_t bytes = info.u16 ? 2 : 4;
            if (cells > FrameMemoryBudgetBytes() / bytes) return kNoMemory;
            planned += cells * bytes;
            if (planned > FrameMemoryBudgetBytes()) return kNoMemory;
        }
    }
    WindowState window;
    for (int layer = 0; layer < F3D_LAYER_COUNT; ++layer) {
        const bool wantData = layer == F3D_FLAGS ? wanted != 0 : (wanted & BitOf(layer)) != 0;
        if (const int s = ReadF3DLayer(p.get(), layer, wantData, stated, f, window, host)) return s;
    }
    if (wanted != 0 && window.fixed) {
        // The zero-filled members and flags below count toward the frame's memory too.
        uint64_t completions = f.channels[F3D_FLAGS] ? 0 : 2;
        for (const auto& [first, size] : {std::pair{F3D_VELOCITIES_X, 4}, {F3D_TEXTURE_X, 4}, {F3D_TEXTURE_BX, 4},
                                          {F3D_COLOR_R, 2}}) {
            const int present = !!f.channels[first] + !!f.channels[first + 1] + !!f.channels[first + 2];
            if (present > 0 && present < 3) completions += uint64_t(3 - present) * uint64_t(size);
        }
        if (completions > 0 && (CellsOf(f.N) > UINT64_MAX / completions ||
                                !window.budget.Take(CellsOf(f.N) * completions)))
            return kNoMemory;
        if (!CompleteVector(f, F3D_VELOCITIES_X, 4) || !CompleteVector(f, F3D_TEXTURE_X, 4) ||
            !CompleteVector(f, F3D_TEXTURE_BX, 4) || !CompleteVector(f, F3D_COLOR_R, 2))
            return kNoMemory;
        if (!f.channels[F3D_FLAGS]) {
            f.channels[F3D_FLAGS] = HeapAllocZeroed(static_cast<size_t>(CellsOf(f.N)) * 2);
            if (!f.channels[F3D_FLAGS]) return kNoMemory;
        }
    }
    if (!window.fixed) return kBadWindow;  // no layer tells the grid
    ReadF3DMapping(p.get(), f.mapping);
    return kOk;
}

/// Voxel size from the mapping when "Spacing" is missing: per axis the length of the
/// matrix row over the container cells of that axis; the smallest wins.
float SpacingFromMapping(const KVCFrame& f)
{
    float best = 0.0f;
    for (int r = 0; r < 3; ++r) {
        const double* row = f.mapping + 4 * r;
        const double length = std::sqrt(row[0] * row[0] + row[1] * row[1] + row[2] * row[2]);
        const int32_t cells = f.Nmax[2 - r];
        if (cells <= 0 || !(length > 0.0) || !std::isfinite(length)) continue;
        const float size = static_cast<float>(length / cells);
        if (best == 0.0f || size < best) best = size;
    }
    return best;
}

int ReadF3DNSimAttributes(hid_t group, int index, NSimRecord& r)
{
    char name[64];
    std::snprintf(name, sizeof name, "NSim_InterpolationAxis.%d", index);
    if (const int s = ReadInts(group, name, &r.axis, 1)) return s;
    std::snprintf(name, sizeof name, "NSim_Inverted.%d", index);
    if (const int s = ReadInts(group, name, &r.inverted, 1)) return s;
    std::snprintf(name, sizeof name, "NSim_PMin.%d", index);
    if (const int s = ReadFloats(group, name, r.PMin, 3)) return s;
    std::snprintf(name, sizeof name, "NSim_PMax.%d", index);
    return ReadFloats(group, name, r.PMax, 3);
}

void Swap02(float (&v)[3]) { std::swap(v[0], v[2]); }

}  // namespace

bool StatesOwnF3DLayout(hid_t file)
{
    Hid g = OpenGroup(file, "field3d_global_metadata");
    return g && ((HasAttribute(g.get(), "Version") && HasAttribute(g.get(), "Step") &&
                  HasAttribute(g.get(), "NSimCount")) ||
                 HasAttribute(g.get(), kF3DLayersKey));
}

int StatedF3DLayersHeld(hid_t file)
{
    Hid g = OpenGroup(file, "field3d_global_metadata");
    if (!g || !HasAttribute(g.get(), kF3DLayersKey)) return kOk;
    std::string stated;
    if (ReadString(g.get(), kF3DLayersKey, stated) != kOk) return kReadFailure;
    Hid p = OpenGroup(file, "Frame.0");
    if (!p) return kReadFailure;
    bool seen[F3D_LAYER_COUNT] = {};
    int count = 0;
    for (size_t at = 0; at <= stated.size();) {
        const size_t end = std::min(stated.find(' ', at), stated.size());
        const std::string name = stated.substr(at, end - at);
        at = end + 1;
        const int layer = F3DLayerByName(name.c_str());
        // A name listed twice, or one of no own layer, is a statement changed by damage.
        if (layer < 0 || layer == F3D_FLAGS || seen[layer]) return kReadFailure;
        seen[layer] = true;
        ++count;
        if (HardLinkOf(p.get(), name.c_str()) != HardLink::Group) return kReadFailure;
        Hid l = Group(H5Gopen2(p.get(), name.c_str(), H5P_DEFAULT));
        if (!l || HardLinkOf(l.get(), "data") != HardLink::Dataset) return kReadFailure;
    }
    return count > 0 ? kOk : kReadFailure;
}

int ReadOwnF3DFile(const char* path, KVCFrame* frame, ChannelMask wanted, ChannelMask* presence,
                   SimulationHost* host)
{
    if (path == nullptr || frame == nullptr) return kBadRequest;
    KVCFrame& f = *frame;
    SilentErrors quiet;
    Hid file = OpenFileToRead(path);
    if (!file) return kReadFailure;
    int32_t vn[3];
    if (const int s = ReadInts(file.get(), "version_number", vn, 3)) return s;
    const int64_t version = int64_t{vn[0]} * 100 + int64_t{vn[1]} * 10 + vn[2];
    if (version < 130 || version > 149) return kBadVersion;  // "Unsupported .f3d file version"

    Hid g = OpenGroup(file.get(), "field3d_global_metadata");
    if (!g) return kInvalidObject;
    const hid_t m = g.get();
    bool present = false;
    f.Version = 3;
    if (const int s = ReadOptional(m, "Version", &f.Version, 1, &present)) return s;
    if (f.Version < 1 || f.Version > 3) return kBadVersion;  // "ERROR: incompatible file version!"
    if (const int s = ReadOptional(m, "Adaptive", &f.Adaptive, 1, &present)) return s;
    bool hasNmax = false, hasL = false, hasLmax = false, hasSpacing = false;
    int32_t nmax[3] = {};
    if (const int s = ReadOptional(m, "Nmax", nmax, 3, &hasNmax)) return s;
    if (hasNmax && f.Version != 1) std::swap(nmax[0], nmax[2]);
    if (const int s = ReadOptional(m, "L", f.L, 3, &hasL)) return s;
    if (const int s = ReadOptional(m, "Lmax", f.Lmax, 3, &hasLmax)) return s;
    if (const int s = ReadOptional(m, "Scale", &f.Scale, 1, &present)) return s;
    if (const int s = ReadOptional(m, "Step", &f.Step, 1, &present)) return s;
    if (const int s = ReadOptional(m, "PhaseA", &f.PhaseA, 1, &present)) return s;
    if (const int s = ReadOptional(m, "PhaseB", &f.PhaseB, 1, &present)) return s;
    if (const int s = ReadOptional(m, "PhaseTime", &f.PhaseTime, 1, &present)) return s;
    if (const int s = ReadOptional(m, "Spacing", &f.Spacing, 1, &hasSpacing)) return s;
    int32_t nsim = 0;
    if (const int s = ReadOptional(m, "NSimCount", &nsim, 1, &present)) return s;
    if (nsim > 0) {
        // Four attributes per record: a count the group cannot hold is refused before
        // anything is allocated for it.
        H5O_info_t info;
        if (H5Oget_info2(m, &info, H5O_INFO_NUM_ATTRS) < 0 || uint64_t(nsim) * 4 > info.num_attrs)
            return kAttributeMissing;
        f.NSim = static_cast<NSimRecord*>(HeapAllocZeroed(size_t(nsim) * sizeof(NSimRecord)));
        if (!f.NSim) return kNoMemory;
        f.NSimCount = nsim;
        for (int i = 0; i < nsim; ++i)
            if (const int s = ReadF3DNSimAttributes(m, i, f.NSim[i])) return s;
    }
    if (!g.Close()) return kReadFailure;

    const bool stated = StatesOwnF3DLayout(file.get());
    // Every layer the file states, wanted or not: one gone is damage, whichever
    // channels are asked for.
    if (const int s = StatedF3DLayersHeld(file.get())) return s;
    if (const int s = ReadF3DPartition(file.get(), stated, f, wanted, presence, host)) return s;

    if (hasNmax) std::memcpy(f.Nmax, nmax, sizeof nmax);  // else the layers' extents
    if (!hasSpacing) f.Spacing = SpacingFromMapping(f);
    if (hasL) Swap02(f.L);
    else
        for (int a = 0; a < 3; ++a) f.L[a] = static_cast<float>(f.N[a]) * f.Spacing;
    if (hasLmax) Swap02(f.Lmax);
    else
        for (int a = 0; a < 3; ++a) f.Lmax[a] = static_cast<float>(f.Nmax[a]) * f.Spacing;
    f.ownLayout = 1;
    return file.Close() ? kOk : kReadFailure;
}
