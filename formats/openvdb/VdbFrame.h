// The plain records of the OpenVDB cache: channel descriptors and tables, the frame in
// transit between the object and a file, and the conversions of decoded arrays into a
// channel's storage. Nothing here needs the OpenVDB headers.
//
// File layout (what the writer puts into an OpenVDB file and the readers expect):
//   file metadata "KVRVDBVersion" (int32 3), "Adaptive", "N", "N0", "Nmax", "L", "Lmax",
//   "Scale", "Spacing", "Step", "PhaseA", "PhaseB", "PhaseTime", "NSimCount" and per
//   nested-simulation record j "NSim_InterpolationAxis.j", "NSim_Inverted.j",
//   "NSim_PMin.j", "NSim_PMax.j", and "KVRVDBChannels" (string: the names of the
//   channel grids the file holds, "Flags" left out, in table order, separated by one
//   space; files written before it lack it);
//   one grid per channel of the own table that has data, in table order.
// Cell (x, y, z) of the N block at offset N0 inside Nmax is the index
//   (N0.x + x, N0.z + z, Nmax.y - 1 - (N0.y + y)),
// so index y is native z and index z is native y mirrored inside the container; the
// file stores "N0" with y mirrored (N0'.y = Nmax.y - N0.y - N.y).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/CacheRecords.h"
#include "core/ChannelMask.h"
#include "formats/ChannelCode.h"
#include "platform/Export.h"

class SimulationHost;

/// Longest grid name a table holds; longer names are skipped, never cut.
inline constexpr size_t kVdbMaxNameBytes = 255;
/// Version written into "KVRVDBVersion"; 1 to 3 are own files.
inline constexpr int32_t kVdbFileVersion = 3;
/// The file metadata key that states an own file's channel grids (see the layout above).
inline constexpr const char* kVdbChannelsKey = "KVRVDBChannels";
/// Smallest magnitude a float voxel needs to be stored as active.
inline constexpr float kVdbActiveThreshold = 1e-4f;
/// 16-bit colour to the stored float (marginally below 1 / 65535).
inline constexpr float kVdbColorScale = 1.525902e-5f;

/// One channel of a table: a grid name and what it maps to.
struct VDBChannelDesc {
    std::string name;
    int32_t components = 1;  ///< 1 scalar, 3 vector grid
    int32_t component = 0;   ///< vector grids: 0..2 one component, 3 the whole vector
    uint8_t integerData = 0; ///< Int32, Int64 or Vec3I grid
    int32_t code = CODE_NONE;
};

/// Tables are as long as the file or the mapping needs.
using VDBChannelTable = std::vector<VDBChannelDesc>;

/// The own table: 18 scalar channels, "Flags" last and the only integer one.
KVR_API VDBChannelTable GetDefaultVDBChannelTable();

/// FireFuel at most once and then neither 3 nor 4; 3 and 4 at most once each.
KVR_API bool ValidateChannelTable(const VDBChannelTable& table);

/// The descriptor's component choice fits its code (whole-vector codes take the whole
/// vector of a three-component grid, all others one component).
KVR_API bool IsValidChannel(const VDBChannelDesc& desc);

/// Descriptors from a host's mapping list: the entries with a code, in list order.
/// Names longer than kVdbMaxNameBytes are skipped with a log line.
KVR_API VDBChannelTable TableFromMapping(const std::vector<vfChannelInfo>& mapping, SimulationHost* log);

/// Channel slots of a frame, in record order.
enum VdbSlot : int {
    SLOT_FIRE,
    SLOT_OXYGEN,
    SLOT_SMOKE,
    SLOT_TEMPERATURE,
    SLOT_VELOCITY_X,
    SLOT_VELOCITY_Y,
    SLOT_VELOCITY_Z,
    SLOT_HFENERGY,
    SLOT_TEXTURE_X,
    SLOT_TEXTURE_Y,
    SLOT_TEXTURE_Z,
    SLOT_TEXTURE_BX,
    SLOT_TEXTURE_BY,
    SLOT_TEXTURE_BZ,
    SLOT_COLOR_R,
    SLOT_COLOR_G,
    SLOT_COLOR_B,
    SLOT_FLAGS,
    kVdbSlotCount
};

/// The slot of a code, or -1 (whole-vector codes and unmapped codes have none).
KVR_API int ChannelCodeToArraySlot(int32_t code);
/// Colour and flags slots hold 16-bit values, all others float.
constexpr bool IsU16Slot(int slot) { return slot >= SLOT_COLOR_R && slot <= SLOT_FLAGS; }

/// A zeroed dense array a reader fills and then hands to a field: heap storage, or
/// pages straight from the system when the heap cannot give it (mappedBytes > 0).
class KVR_API DenseArray {
public:
    DenseArray() = default;
    ~DenseArray() { Release(); }
    DenseArray(DenseArray&& other) noexcept { *this = static_cast<DenseArray&&>(other); }
    DenseArray& operator=(DenseArray&& other) noexcept;
    DenseArray(const DenseArray&) = delete;
    DenseArray& operator=(const DenseArray&) = delete;

    /// Replaces the array by `cells` zeroed elements; false (and empty) without memory.
    bool Allocate(uint64_t cells, size_t elementSize);
    void Release();
    /// Takes storage of HeapAllocZeroed (mappedBytes 0) or MapAllocZeroed (its length),
    /// releasing what the array held.
    void Adopt(void* data, uint64_t mappedBytes)
    {
        Release();
        data_ = data;
        mappedBytes_ = data ? mappedBytes : 0;
    }
    /// Bytes the storage holds (at least what was asked for); 0 when empty.
    uint64_t CapacityBytes() const;
    /// Forgets the storage after its owner changed.
    void Forget()
    {
        data_ = nullptr;
        mappedBytes_ = 0;
    }

    void* Data() const { return data_; }
    float* Float() const { return static_cast<float*>(data_); }
    uint16_t* U16() const { return static_cast<uint16_t*>(data_); }
    uint64_t MappedBytes() const { return mappedBytes_; }
    explicit operator bool() const { return data_ != nullptr; }

private:
    void* data_ = nullptr;
    uint64_t mappedBytes_ = 0;
};

/// One frame between the object and a file, numbers in native axis order.
struct VDBFrameHeader {
    int32_t version = kVdbFileVersion;
    float scale = 0.0f;
    int32_t step = 0;
    uint8_t adaptive = 0;
    float L[3] = {};
    float Lmax[3] = {};
    int32_t N[3] = {};
    int32_t N0[3] = {};  ///< as stored: y mirrored
    int32_t Nmax[3] = {};
    float spacing = 0.0f;
    float phaseA = 0.0f;
    float phaseB = 0.0f;
    float phaseTime = 0.0f;
    /// Writers: the object's own arrays, never freed here.
    const void* source[kVdbSlotCount] = {};
    /// Readers: the decoded arrays, freed with the header unless handed over.
    DenseArray channel[kVdbSlotCount];
    /// Readers: storage of earlier frames, taken by TakeDenseArray before any is asked
    /// of the system, so a series does not map and fault in fresh pages per frame.
    std::vector<DenseArray> spare;
    /// Readers: cells new storage is sized for when more than the frame's own (the
    /// largest frame of the loads to come, when known; 0 none).
    uint64_t roomCells = 0;
    std::vector<NSimRecord> nsim;
    int32_t fileKind = 0;  ///< 1 own key, 2 written by Houdini, 0 other

    uint64_t CellCount() const
    {
        return static_cast<uint64_t>(N[0]) * static_cast<uint64_t>(N[1]) * static_cast<uint64_t>(N[2]);
    }
};

/// Gives `a` storage for `cells` elements: the smallest spare of the header that holds
/// them and is not more than twice their bytes, else new zeroed storage (with the
/// header's room, or half as much again when the spares show a growing series). Kept
/// storage holds what it held unless `zeroed`. `fresh` (optional) tells whether the
/// storage is new, so already zero. False (and `a` empty) without memory.
KVR_API bool TakeDenseArray(VDBFrameHeader& h, DenseArray& a, uint64_t cells, size_t elementSize, bool zeroed,
                            bool* fresh = nullptr);
/// Puts the array's storage (if any) among the header's spares.
KVR_API void KeepDenseArray(VDBFrameHeader& h, DenseArray&& a);

/// Why the geometry cannot describe a frame, or null. The checks of the native header
/// without its file-size cap: a sparse file describes any volume, so the cells are
/// capped by the machine's memory instead.
KVR_API const wchar_t* CheckVdbGeometry(const VDBFrameHeader& h);

/// Stores a decoded float array into the slot of `code` (foreign conversions: clamps
/// into the object's ranges); takes the decoded array. 0 stored, 1 the code takes no
/// float array, 3 out of memory.
KVR_API int VDBStoreChannel(VDBFrameHeader& h, DenseArray&& decoded, int32_t code);
/// The same for a decoded 16-bit array: flags and colour codes only.
KVR_API int VDBStoreChannelShort(VDBFrameHeader& h, DenseArray&& decoded, int32_t code);

/// Float to a 16-bit channel value: clamped in float to 0..1, times 65535, truncated;
/// NaN gives 0.
KVR_API uint16_t UnitFloatToU16(float v);
