// SaveField3DFrame: the ".f3d" branch of the cache save.
//
// The file is built in memory by HDF5's core driver and written through an
// AtomicFileWriter, so a failed save (HDF5, a full disk, the write fault of the tests)
// leaves no half file behind and keeps the old one.
#include "formats/field3d/F3DWriter.h"

#include <hdf5.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "cache/EigTextureReset.h"
#include "cache/ParallelChunks.h"
#include "cache/FormatDispatch.h"
#include "cache/NSimRecords.h"
#include "cache/SaveRefusal.h"
#include "core/SimulationHost.h"
#include "core/SmokeDynamicsMem.h"
#include "formats/field3d/F3DGeometry.h"
#include "formats/field3d/F3DImageMemory.h"
#include "formats/field3d/F3DHdf5.h"
#include "formats/field3d/F3DReader.h"
#include "formats/field3d/KvrRleFilter.h"
#include "platform/AtomicFile.h"
#include "platform/CommitQueue.h"
#include "platform/WideString.h"

using namespace f3d;

namespace {

constexpr int kSaveOutputSet = 2;
// Growth step of the in-memory file. HDF5 zeroes each new step and glibc grows large
// blocks by remapping, so a moderate step costs least.
constexpr size_t kCoreIncrement = size_t{8} << 20;

// The HDF5 signature and where a version-0 superblock keeps its status flags.
constexpr uint8_t kSignature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
constexpr size_t kStatusFlagsAt = 20;
constexpr size_t kStatusFlagsEnd = 24;

/// The dataset-creation list of a layer; invalid on failure.
Hid MakeF3DDatasetProps(F3DCompression c, unsigned encoding, uint64_t count, unsigned flag)
{
    Hid list = Plist(H5Pcreate(H5P_DATASET_CREATE));
    // No modification times: the same frame always gives the same bytes.
    if (!list || H5Pset_obj_track_times(list.get(), 0) < 0) return Hid();
    if (c.compression == 0) return list;
    const hsize_t chunk[1] = {std::min(count, kF3DChunkValues)};
    if (H5Pset_chunk(list.get(), 1, chunk) < 0) return Hid();
    if (c.shuffle && H5Pset_shuffle(list.get()) < 0) return Hid();
    if (c.compression == 1) {
        if (H5Pset_deflate(list.get(), 2) < 0) return Hid();
    } else if (c.compression == 3) {
        const unsigned client[2] = {encoding, flag};
        if (H5Pset_filter(list.get(), static_cast<H5Z_filter_t>(kKvrRleFilterId), H5Z_FLAG_MANDATORY, 2, client) < 0)
            return Hid();
    } else {
        return Hid();  // szip and anything else
    }
    return list;
}

/// Writes a dataset of our filter chunk by chunk: the chunks are encoded here, several at
/// once on large layers, and stored as they are, byte for byte what HDF5's pipeline makes
/// of them (an edge chunk is encoded whole, its tail zero as the fill value).
bool WriteKvrRleChunks(hid_t set, uint64_t count, uint64_t elementSize, const void* data, unsigned encoding)
{
    const uint64_t perChunk = std::min(count, kF3DChunkValues);
    const uint64_t chunks = (count + perChunk - 1) / perChunk;
    struct Encoded {
        void* bytes = nullptr;
        size_t size = 0;
        ~Encoded() { std::free(bytes); }
    };
    std::vector<Encoded> encoded(static_cast<size_t>(chunks));
    std::atomic<uint64_t> next{0};
    std::atomic<bool> ok{true};
    auto work = [&] {
        std::vector<uint8_t> edge;
        for (uint64_t k = next++; k < chunks; k = next++) {
            const auto* in = static_cast<const uint8_t*>(data) + k * perChunk * elementSize;
            const uint64_t have = std::min(perChunk, count - k * perChunk);
            if (have < perChunk) {
                edge.assign(static_cast<size_t>(perChunk * elementSize), 0);
                std::memcpy(edge.data(), in, static_cast<size_t>(have * elementSize));
                in = edge.data();
            }
            Encoded& e = encoded[static_cast<size_t>(k)];
            int done = 0;
            if (encoding == KVRRLE_U16)
                done = KvrRleEncodeUShort(reinterpret_cast<const uint16_t*>(in), perChunk, &e.bytes, &e.size);
            else if (encoding == KVRRLE_FLOAT_SIGNED)
                done = KvrRleEncodeFloatToShort(reinterpret_cast<const float*>(in), perChunk, &e.bytes, &e.size);
            else
                done = KvrRleEncodeFloatToUShort(reinterpret_cast<const float*>(in), perChunk, &e.bytes, &e.size);
            if (!done) ok = false;
        }
    };
    cache_detail::RunWithHelpers(ChunkHelpers(count, chunks), work);
    if (!ok) return false;
    for (uint64_t k = 0; k < chunks; ++k) {
        const hsize_t offset[1] = {k * perChunk};
        const Encoded& e = encoded[static_cast<size_t>(k)];
        if (H5Dwrite_chunk(set, H5P_DEFAULT, 0, offset, e.size, e.bytes) < 0) return false;
    }
    return true;
}

bool WriteF3DLayerData(hid_t layer, const int32_t (&n)[3], hid_t type, const void* data, F3DCompression c,
                       unsigned encoding, unsigned flag)
{
    const uint64_t count = uint64_t(uint32_t(n[0])) * uint64_t(uint32_t(n[1])) * uint64_t(uint32_t(n[2]));
    if (count == 0) return false;
    const hsize_t dims[1] = {count};
    Hid space = Space(H5Screate_simple(1, dims, nullptr));
    if (!space) return false;
    Hid props = MakeF3DDatasetProps(c, encoding, count, flag);
    if (!props) return false;
    Hid set = Dataset(H5Dcreate2(layer, "data", type, space.get(), H5P_DEFAULT, props.get(), H5P_DEFAULT));
    if (!set) return false;
    if (c.compression == 3) {
        if (!WriteKvrRleChunks(set.get(), count, type == H5T_NATIVE_INT16 ? 2 : 4, data, encoding)) return false;
    } else if (H5Dwrite(set.get(), type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) < 0) {
        return false;
    }
    return set.Close() && props.Close() && space.Close();
}

bool WriteF3DLayer(hid_t partition, const KVCFrame& f, int layer, F3DCompression c)
{
    const F3DLayerInfo& info = F3DLayerInfoOf(layer);
    Hid group = Group(H5Gcreate2(partition, info.name, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    if (!group) return false;
    const int32_t one = 1;
    const int32_t window[6] = {f.N0[2], f.N0[1], f.N0[0], f.N0[2] + f.N[2] - 1, f.N0[1] + f.N[1] - 1,
                               f.N0[0] + f.N[0] - 1};
    const int32_t extents[6] = {0, 0, 0, f.Nmax[2] - 1, f.Nmax[1] - 1, f.Nmax[0] - 1};
    if (!WriteString(group.get(), "class_name", "DenseField") ||
        !WriteString(group.get(), "class_type", "field3d_layer") || !WriteInts(group.get(), "components", &one, 1) ||
        !WriteInts(group.get(), "data_window", window, 6) || !WriteInts(group.get(), "extents", extents, 6) ||
        !WriteInts(group.get(), "version", &one, 1))
        return false;
    const hid_t type = info.u16 ? H5T_NATIVE_INT16 : H5T_NATIVE_FLOAT;
    if (!WriteF3DLayerData(group.get(), f.N, type, f.channels[layer], c, info.encoding, info.flag)) return false;
    Hid metadata = Group(H5Gcreate2(group.get(), "metadata", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    return metadata && metadata.Close() && group.Close();
}

bool WriteF3DMapping(hid_t partition, const double (&matrix)[16])
{
    Hid group = Group(H5Gcreate2(partition, "mapping", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    if (!group) return false;
    const int32_t samples = 1;
    const float time0 = 1.0f;
    return WriteString(group.get(), "mapping_type", "MatrixFieldMapping") &&
           WriteInts(group.get(), "num_time_samples", &samples, 1) && WriteFloats(group.get(), "time_0", &time0, 1) &&
           WriteMatrix(group.get(), "matrix_0", matrix) && group.Close();
}

bool WriteF3DPartition(hid_t file, const KVCFrame& f, F3DCompression c)
{
    Hid partition = Group(H5Gcreate2(file, "Frame.0", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    if (!partition || !WriteString(partition.get(), "is_field3d_partition", "1")) return false;
    for (int layer = 0; layer < F3D_LAYER_COUNT; ++layer)
        if (f.channels[layer] && !WriteF3DLayer(partition.get(), f, layer, c)) return false;
    return WriteF3DMapping(partition.get(), f.mapping) && partition.Close();
}

bool WriteF3DNSimAttributes(hid_t group, int index, const NSimRecord& r)
{
    char name[64];
    std::snprintf(name, sizeof name, "NSim_InterpolationAxis.%d", index);
    if (!WriteInts(group, name, &r.axis, 1)) return false;
    std::snprintf(name, sizeof name, "NSim_Inverted.%d", index);
    if (!WriteInts(group, name, &r.inverted, 1)) return false;
    std::snprintf(name, sizeof name, "NSim_PMin.%d", index);
    if (!WriteFloats(group, name, r.PMin, 3)) return false;
    std::snprintf(name, sizeof name, "NSim_PMax.%d", index);
    return WriteFloats(group, name, r.PMax, 3);
}

bool WriteF3DGlobalMetadata(hid_t file, const KVCFrame& f)
{
    Hid g = Group(H5Gcreate2(file, "field3d_global_metadata", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT));
    if (!g) return false;
    const hid_t id = g.get();
    const float nmax[3] = {static_cast<float>(f.Nmax[2]), static_cast<float>(f.Nmax[1]), static_cast<float>(f.Nmax[0])};
    const float l[3] = {f.L[2], f.L[1], f.L[0]};
    const float lmax[3] = {f.Lmax[2], f.Lmax[1], f.Lmax[0]};
    if (!WriteInts(id, "Version", &f.Version, 1) || !WriteInts(id, "Adaptive", &f.Adaptive, 1) ||
        !WriteFloats(id, "Nmax", nmax, 3) || !WriteFloats(id, "L", l, 3) || !WriteFloats(id, "Lmax", lmax, 3) ||
        !WriteFloats(id, "Scale", &f.Scale, 1) || !WriteFloats(id, "Spacing", &f.Spacing, 1) ||
        !WriteInts(id, "Step", &f.Step, 1) || !WriteFloats(id, "PhaseA", &f.PhaseA, 1) ||
        !WriteFloats(id, "PhaseB", &f.PhaseB, 1) || !WriteFloats(id, "PhaseTime", &f.PhaseTime, 1) ||
        !WriteInts(id, "NSimCount", &f.NSimCount, 1))
        return false;
    for (int i = 0; i < f.NSimCount; ++i)
        if (!WriteF3DNSimAttributes(id, i, f.NSim[i])) return false;
    // The layers the partition gets, so that a reader tells a layer removed from a
    // channel never written (StatedF3DLayersHeld).
    std::string stated;
    for (int layer = 0; layer < F3D_LAYER_COUNT; ++layer) {
        if (layer == F3D_FLAGS || !f.channels[layer]) continue;
        if (!stated.empty()) stated += ' ';
        stated += F3DLayerInfoOf(layer).name;
    }
    if (!stated.empty() && !WriteString(id, kF3DLayersKey, stated.c_str())) return false;
    return g.Close();
}

bool WriteF3DFile(hid_t file, const KVCFrame& f, F3DCompression c)
{
    const int32_t version[3] = {1, 3, 2};
    return WriteInts(file, "version_number", version, 3) && WriteF3DGlobalMetadata(file, f) &&
           WriteF3DPartition(file, f, c);
}

/// The arrays a save writes, by the source it was asked for and the channel mask.
void FillChannels(SmokeDynamicsMem& o, ChannelMask mask, int source, KVCFrame& f)
{
    const bool out = source == kSaveOutputSet;
    auto field = [&o](FieldId id) { return o.fieldData[id]; };
    auto id = [](int v) { return static_cast<FieldId>(v); };
    auto all3 = [&](FieldId first) { return field(first) && field(id(first + 1)) && field(id(first + 2)); };
    auto put3 = [&](int layer, FieldId first) {
        for (int c = 0; c < 3; ++c) f.channels[layer + c] = field(id(first + c));
    };

    if (mask & CHANNEL_FIRE) f.channels[F3D_FIRE_FUEL] = field(out ? FIELD_OUT_FIRE : FIELD_FUEL);
    if (mask & CHANNEL_OXY) f.channels[F3D_OXYGEN] = field(out ? FIELD_OUT_OXYGEN : FIELD_OXYGEN);
    if (mask & CHANNEL_SMOKE) f.channels[F3D_SMOKE] = field(out ? FIELD_OUT_SMOKE : FIELD_SMOKE);
    if (mask & CHANNEL_TEMP) f.channels[F3D_TEMPERATURE] = field(out ? FIELD_OUT_TEMPERATURE : FIELD_TEMPERATURE);
    const FieldId velocity = out ? FIELD_OUT_VELOCITY_X : FIELD_VELOCITY_X;
    if ((mask & CHANNEL_VEL) && all3(velocity)) put3(F3D_VELOCITIES_X, velocity);
    const FieldId texture = out ? FIELD_OUT_TEXTURE_X : FIELD_TEXTURE_X;
    const FieldId textureB = out ? FIELD_OUT_TEXTURE_BX : FIELD_TEXTURE_BX;
    if ((mask & CHANNEL_TEX) && field(texture)) {
        if (o.eigMode) f.channels[F3D_HFENERGY] = field(FIELD_OUT_TEXTURE_X);
        else if (out && field(FIELD_HFENERGY)) f.channels[F3D_HFENERGY] = field(FIELD_HFENERGY);
        if (all3(texture)) put3(F3D_TEXTURE_X, texture);
        if (all3(textureB)) put3(F3D_TEXTURE_BX, textureB);
    }
    if ((mask & CHANNEL_COL) && all3(FIELD_COLOR_R)) put3(F3D_COLOR_R, FIELD_COLOR_R);
    f.channels[F3D_FLAGS] = field(FIELD_FLAGS);
}

}  // namespace

bool WriteF3DBytes(const KVCFrame& frame, F3DCompression compression, bool copyImage,
                   FunctionRef<bool(const void*, size_t)> sink)
{
    if (compression.compression == 3 && !EnsureKvrRleFilter()) return false;
    SilentErrors quiet;
    Hid fapl = Plist(H5Pcreate(H5P_FILE_ACCESS));
    if (!fapl || H5Pset_fapl_core(fapl.get(), kCoreIncrement, 0) < 0 ||
        H5Pset_fclose_degree(fapl.get(), H5F_CLOSE_SEMI) < 0)
        return false;
    // Without kept memory the image only costs its page faults again.
    (void)KeepImageMemory(fapl.get());
    // Without a backing store the name only identifies the file inside HDF5.
    char name[64];
    std::snprintf(name, sizeof name, "kvr-f3d-image-%p", static_cast<const void*>(&frame));
    Hid file = File(H5Fcreate(name, H5F_ACC_TRUNC, H5P_DEFAULT, fapl.get()));
    if (!file) return false;
    if (!WriteF3DFile(file.get(), frame, compression)) return false;
    if (H5Fflush(file.get(), H5F_SCOPE_GLOBAL) < 0) return false;
    const ssize_t size = H5Fget_file_image(file.get(), nullptr, 0);
    if (size <= 0) return false;
    // The in-memory driver's handle is its buffer: the flushed file is its first `size`
    // bytes, except that a file open for writing has its superblock's status flags set,
    // which the image HDF5 copies out has cleared. A version-0 superblock at the start
    // (no user block, the format bounds we write) keeps them in bytes 20 to 23; any other
    // file is copied out.
    const uint8_t* memory = nullptr;
    void* handle = nullptr;
    if (!copyImage && static_cast<size_t>(size) > kStatusFlagsEnd &&
        H5Fget_vfd_handle(file.get(), fapl.get(), &handle) >= 0 && handle)
        memory = *static_cast<const uint8_t**>(handle);
    if (memory && std::memcmp(memory, kSignature, sizeof kSignature) == 0 && memory[8] == 0) {
        const uint8_t cleared[kStatusFlagsEnd - kStatusFlagsAt] = {};
        if (!sink(memory, kStatusFlagsAt) || !sink(cleared, sizeof cleared) ||
            !sink(memory + kStatusFlagsEnd, static_cast<size_t>(size) - kStatusFlagsEnd))
            return false;
    } else {
        std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[static_cast<size_t>(size)]);  // filled whole
        if (!bytes || H5Fget_file_image(file.get(), bytes.get(), static_cast<size_t>(size)) != size ||
            !sink(bytes.get(), static_cast<size_t>(size)))
            return false;
    }
    return file.Close();
}

bool WriteF3DImage(const KVCFrame& frame, F3DCompression compression, F3DImage& image)
{
    image = F3DImage{};
    return WriteF3DBytes(frame, compression, true, [&](const void* bytes, size_t size) {
        image.bytes.reset(new (std::nothrow) uint8_t[size]);  // one piece: the copied image
        if (!image.bytes) return false;
        std::memcpy(image.bytes.get(), bytes, size);
        image.size = size;
        return true;
    });
}

int64_t SaveField3DFrame(SmokeDynamicsMem& o, const wchar_t* path, ChannelMask mask, vfFrameIOInfo* /*info*/,
                         int source)
{
    o.cancelFlag.store(0, std::memory_order_relaxed);
    if (path == nullptr) return 0;
    const int64_t cells = int64_t{o.Nx()} * o.Ny() * o.Nz();
    if (o.Nx() < 1 || o.Ny() < 1 || o.Nz() < 1 || cells != o.cellCount) return 0;  // no consistent grid

    F3DCompression compression;
    compression.compression = o.host && o.host->UseDeflate() ? 1 : 3;

    KVCFrame f;
    KVCFrame_Init(&f);
    f.Version = 3;
    f.Adaptive = o.adaptive ? 1 : 0;
    for (int a = 0; a < 3; ++a) {
        f.L[a] = o.gridAxis[a].L;
        f.Lmax[a] = o.gridAxis[a].Lmax;
        f.N[a] = o.gridCells[a].N;
        f.N0[a] = o.gridCells[a].N0;
        f.Nmax[a] = o.gridCells[a].Nmax;
    }
    f.Scale = o.host ? o.host->GetScale() : 0.0f;
    f.Spacing = o.voxelSize;
    f.Step = o.frame;
    f.PhaseA = o.phaseA;
    f.PhaseB = o.phaseB;
    f.PhaseTime = o.phaseTime;
    FillChannels(o, mask, source, f);
    // The records belong to this call, not to the frame.
    std::vector<NSimRecord> records = CollectNSimRecords(o);
    f.NSimCount = static_cast<int32_t>(records.size());
    f.NSim = records.empty() ? nullptr : records.data();
    f.mapping[0] = f.Lmax[2];
    f.mapping[5] = f.Lmax[1];
    f.mapping[10] = f.Lmax[0];

    // The grid passes the reader's checks, and the one rule of every frame's geometry,
    // before the file is begun: a frame the reader would refuse replaces nothing.
    vfCacheHeader grid;
    o.GetGeometry(grid);
    grid.adaptive = static_cast<uint8_t>(f.Adaptive);  // the file holds the flag as 0 or 1
    const wchar_t* refused = F3DGeometryRefusal(f);
    if (!refused) refused = F3DStoredWindowRefusal(f);
    if (!refused) refused = FrameGridRefusal(grid);
    if (refused) {
        RefuseFrameGeometry(o, path, refused);
        return 0;
    }

    AtomicFileWriter writer;
    bool saved = WriteF3DBytes(f, compression, false, [&](const void* bytes, size_t size) {
        return (writer.IsOpen() || writer.Open(ToPath(path))) && writer.Write(bytes, size);
    });
    saved = saved && CommitOrHand(o.outputCommits, writer);
    if (!saved && writer.IsOpen()) writer.Abandon();
    if (!saved) o.ioErrno = writer.ErrorNumber();  // 0 when the system refused nothing
    if (saved && f.channels[F3D_TEXTURE_X] && o.baseObject == nullptr && o.eigMode) {
        float* const texture[3] = {static_cast<float*>(f.channels[F3D_TEXTURE_X]),
                                   static_cast<float*>(f.channels[F3D_TEXTURE_Y]),
                                   static_cast<float*>(f.channels[F3D_TEXTURE_Z])};
        ResetSavedTextureCoordinates(o, texture, static_cast<const uint16_t*>(f.channels[F3D_FLAGS]));
    }
    return saved ? 1 : 0;
}
