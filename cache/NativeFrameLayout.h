// The native KVC frame file: its header, its record list and the order of its sections.
//
// File layout, little-endian, no padding:
//   header (79 bytes, below)
//   i32 record count and that many 32-byte nested-simulation records (version 31 on)
//   channel sections in this order, each present when its mask bit is set:
//     0x2 fuel         scale, signed 16-bit block
//     0x8 smoke        scale, unsigned 16-bit block
//     0x4 temperature  scale, signed block only when the scale is not 0
//     0x80 colour      f32 1.0, three raw 16-bit blocks R, G, B
//     0x20 velocity    one scale, three signed blocks x, y, z only when it is not 0
//     0x10 texture     phaseTime, phaseA, phaseB; three scales and, when their
//                      magnitudes sum above 0, three signed blocks; three more scales
//                      and then either one HFenergy block (mask 0x100, when the x
//                      scale is not 0) or three signed blocks of the second set (when
//                      the magnitudes sum above 0)
//     0x40 flags       raw 16-bit block (always present; byte blocks below version 31)
//     0x200 oxygen     scale, unsigned 16-bit block
// A quantised value is code x scale. Blocks hold Nx*Ny*Nz values in cell order.
//
// Records are put together and taken apart field by field here, never by copying a
// struct, so the layout does not depend on the compiler.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "core/CacheRecords.h"
#include "core/ChannelMask.h"

/// The version every writer of this program writes.
inline constexpr uint16_t KVCFileVersion = 41;
/// First version with the nested-simulation records and 16-bit flag blocks.
inline constexpr uint16_t kKvcRecordsVersion = 31;

/// Header size and field offsets.
inline constexpr size_t kKvcHeaderSize = 79;
namespace kvc_offset {
inline constexpr size_t Version = 0;
inline constexpr size_t Frame = 2;
inline constexpr size_t Scale = 6;
inline constexpr size_t VoxelSize = 10;
inline constexpr size_t L = 14;
inline constexpr size_t Lmax = 26;
inline constexpr size_t N = 38;
inline constexpr size_t N0 = 50;
inline constexpr size_t Nmax = 62;
inline constexpr size_t Adaptive = 74;
inline constexpr size_t Mask = 75;
}  // namespace kvc_offset

/// Size of the record count that follows the header from version 31 on.
inline constexpr size_t kKvcRecordCountSize = 4;

/// The f32 that opens a colour section.
inline constexpr float kKvcColorMarker = 1.0f;

/// The frame header as it is in the file.
struct KvcHeader {
    uint16_t version = KVCFileVersion;
    int32_t frame = 0;
    float scale = 0.0f;  ///< the host's scene scale; not used by the readers
    float voxelSize = 0.0f;
    float L[3] = {};
    float Lmax[3] = {};
    int32_t N[3] = {};
    int32_t N0[3] = {};
    int32_t Nmax[3] = {};
    uint8_t adaptive = 0;
    ChannelMask mask = 0;
};

/// The header this version writes for the grid in `grid` (its frame, voxel size,
/// sizes, cell counts and adaptive flag), with the host's scene scale and the mask of
/// the sections that follow.
inline KvcHeader KvcHeaderFor(const vfCacheHeader& grid, float scale, ChannelMask mask)
{
    KvcHeader h;
    h.version = KVCFileVersion;
    h.frame = grid.frame;
    h.scale = scale;
    h.voxelSize = grid.voxelSize;
    for (int a = 0; a < 3; ++a) {
        h.L[a] = grid.L[a];
        h.Lmax[a] = grid.Lmax[a];
        h.N[a] = grid.N[a];
        h.N0[a] = grid.N0[a];
        h.Nmax[a] = grid.Nmax[a];
    }
    h.adaptive = grid.adaptive;
    h.mask = mask;
    return h;
}

/// Copies what a read header says of the grid (voxel size, sizes, cell counts, adaptive
/// flag) and its channel mask into `out`. The frame number, and what only foreign
/// readers fill, stay as the caller set them.
inline void CopyKvcGeometry(const KvcHeader& h, vfCacheHeader& out)
{
    out.voxelSize = h.voxelSize;
    for (int a = 0; a < 3; ++a) {
        out.L[a] = h.L[a];
        out.Lmax[a] = h.Lmax[a];
        out.N[a] = h.N[a];
        out.N0[a] = h.N0[a];
        out.Nmax[a] = h.Nmax[a];
    }
    out.adaptive = h.adaptive;
    out.channelMask = h.mask;
}

namespace kvc_detail {

inline void PutU16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutU32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutI32(uint8_t* p, int32_t v) { PutU32(p, static_cast<uint32_t>(v)); }
inline void PutF32(uint8_t* p, float v) { PutU32(p, std::bit_cast<uint32_t>(v)); }

inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetU32(const uint8_t* p)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}
inline int32_t GetI32(const uint8_t* p) { return static_cast<int32_t>(GetU32(p)); }
inline float GetF32(const uint8_t* p) { return std::bit_cast<float>(GetU32(p)); }

}  // namespace kvc_detail

/// The 79 header bytes of h.
inline void EncodeKvcHeader(const KvcHeader& h, uint8_t (&out)[kKvcHeaderSize])
{
    using namespace kvc_detail;
    PutU16(out + kvc_offset::Version, h.version);
    PutI32(out + kvc_offset::Frame, h.frame);
    PutF32(out + kvc_offset::Scale, h.scale);
    PutF32(out + kvc_offset::VoxelSize, h.voxelSize);
    for (int a = 0; a < 3; ++a) {
        PutF32(out + kvc_offset::L + 4 * a, h.L[a]);
        PutF32(out + kvc_offset::Lmax + 4 * a, h.Lmax[a]);
        PutI32(out + kvc_offset::N + 4 * a, h.N[a]);
        PutI32(out + kvc_offset::N0 + 4 * a, h.N0[a]);
        PutI32(out + kvc_offset::Nmax + 4 * a, h.Nmax[a]);
    }
    out[kvc_offset::Adaptive] = h.adaptive;
    PutU32(out + kvc_offset::Mask, h.mask);
}

/// The header held by 79 bytes (no checks; see ValidateKvcHeader).
inline KvcHeader DecodeKvcHeader(const uint8_t (&in)[kKvcHeaderSize])
{
    using namespace kvc_detail;
    KvcHeader h;
    h.version = GetU16(in + kvc_offset::Version);
    h.frame = GetI32(in + kvc_offset::Frame);
    h.scale = GetF32(in + kvc_offset::Scale);
    h.voxelSize = GetF32(in + kvc_offset::VoxelSize);
    for (int a = 0; a < 3; ++a) {
        h.L[a] = GetF32(in + kvc_offset::L + 4 * a);
        h.Lmax[a] = GetF32(in + kvc_offset::Lmax + 4 * a);
        h.N[a] = GetI32(in + kvc_offset::N + 4 * a);
        h.N0[a] = GetI32(in + kvc_offset::N0 + 4 * a);
        h.Nmax[a] = GetI32(in + kvc_offset::Nmax + 4 * a);
    }
    h.adaptive = in[kvc_offset::Adaptive];
    h.mask = GetU32(in + kvc_offset::Mask);
    return h;
}

/// The 32 bytes of a nested-simulation record.
inline void EncodeNSimRecord(const NSimRecord& r, uint8_t (&out)[kNSimRecordFileSize])
{
    using namespace kvc_detail;
    PutI32(out + 0, r.axis);
    PutI32(out + 4, r.inverted);
    for (int a = 0; a < 3; ++a) {
        PutF32(out + 8 + 4 * a, r.PMin[a]);
        PutF32(out + 20 + 4 * a, r.PMax[a]);
    }
}

inline NSimRecord DecodeNSimRecord(const uint8_t (&in)[kNSimRecordFileSize])
{
    using namespace kvc_detail;
    NSimRecord r;
    r.axis = GetI32(in + 0);
    r.inverted = GetI32(in + 4);
    for (int a = 0; a < 3; ++a) {
        r.PMin[a] = GetF32(in + 8 + 4 * a);
        r.PMax[a] = GetF32(in + 20 + 4 * a);
    }
    return r;
}

/// Bound of every cell offset and container size, and of where a grid ends (N0 + N):
/// grids are placed, cropped and moved with 32-bit cell arithmetic, which these bounds
/// keep far from wrapping.
inline constexpr int64_t kKvcCellBound = int64_t{1} << 30;

/// Why a grid's cell offsets cannot be placed, or null when they can. Each N0 and Nmax
/// lies in [-2^30, 2^30] and so does N0 + N; N0 is not compared with Nmax, since a
/// container with open sides lets the grid run outside it.
inline const wchar_t* KvcGridPlacementError(const int32_t (&N)[3], const int32_t (&N0)[3], const int32_t (&Nmax)[3])
{
    auto inside = [](int64_t v) { return v >= -kKvcCellBound && v <= kKvcCellBound; };
    for (int a = 0; a < 3; ++a) {
        if (!inside(N0[a]) || !inside(Nmax[a])) return L"cell offset or container cells out of range";
        if (!inside(int64_t{N0[a]} + N[a])) return L"grid ends out of range";
    }
    return nullptr;
}

/// Frame numbers a header may hold: those a run numbers its frames with (0 to
/// 9,999,999), and -1, the object's number before it has one, which hosts save. Every
/// writer keeps inside them, and a number outside is a damaged header, which a program
/// would otherwise carry into the names and commands it prints.
inline constexpr int32_t kKvcLastFrameNumber = 9999999;
inline constexpr int32_t kKvcNoFrameNumber = -1;
inline bool KvcFrameNumberHolds(int64_t frame) { return frame >= kKvcNoFrameNumber && frame <= kKvcLastFrameNumber; }

/// Why a frame number is refused (KvcFrameNumberHolds), or null.
inline const wchar_t* KvcFrameNumberRefusal(int64_t frame)
{
    return KvcFrameNumberHolds(frame) ? nullptr : L"frame number outside -1 to 9999999";
}

/// A frame number a command line may give for frames a program writes.
inline bool KvcRunFrameNumber(int64_t frame) { return frame >= 0 && frame <= kKvcLastFrameNumber; }

/// Upper bound of cells per file byte (see ValidateKvcHeader).
inline constexpr uint64_t kKvcMaxCellsPerByte = 8192;

/// Why a grid cannot be loaded, or null when it can: every axis at least 8 cells, a
/// positive finite voxel size, finite sizes, and at most maxCells cells (the product is
/// checked before each multiplication, so it never leaves 64 bits).
inline const wchar_t* ValidateGeometry(const int32_t (&N)[3], float voxelSize, const float (&L)[3],
                                       const float (&Lmax)[3], uint64_t maxCells)
{
    constexpr float kFloatMax = 3.4028235e38f;
    auto finite = [](float v) { return v == v && v >= -kFloatMax && v <= kFloatMax; };
    for (int a = 0; a < 3; ++a)
        if (N[a] < 8) return L"grid cells below 8";
    if (!finite(voxelSize) || !(voxelSize > 0.0f)) return L"voxel size not a positive number";
    for (int a = 0; a < 3; ++a)
        if (!finite(L[a]) || !finite(Lmax[a])) return L"grid or container size not a number";
    uint64_t cells = 1;
    for (int a = 0; a < 3; ++a) {
        const uint64_t n = static_cast<uint64_t>(N[a]);
        if (cells > maxCells / n) return L"more cells than the file can hold";
        cells *= n;
    }
    return nullptr;
}

/// Whether `size` is `cells` times `voxelSize` as any writer computes it: within a
/// millionth of the exact product (writers multiply in float, which lands within half
/// a float step; a damaged exponent or high mantissa bit lands far outside).
inline bool KvcSizeIsCellsTimesVoxel(float size, int32_t cells, float voxelSize)
{
    const double exact = static_cast<double>(cells) * static_cast<double>(voxelSize);
    return exact > 0.0 && std::fabs(static_cast<double>(size) - exact) <= exact * 1e-6;
}

/// Why a header breaks a rule every writer of frames keeps, or null. The layout has no
/// checksum; these rules are what tells a damaged size or offset from a stored one:
/// - no version newer than this reader's: a newer writer may lay its sections out
///   otherwise, and reading them as these would give wrong fields;
/// - sizes are positive;
/// - on each axis a fixed grid either fills its container from its origin (offset 0,
///   its size the container's bit for bit), as the simulation and the converters write
///   it, or is a crop of it, as minimizing writes it: its size is its cells times the
///   voxel size and its cells lie inside the container's whole cells (the container
///   size over the voxel size, rounded as the grid's cells are counted; a converted
///   frame's container cells are not its own, so they are not what is compared);
/// - an adaptive grid's size is its cells times the voxel size.
/// Left unchecked, since stored frames differ there: a fixed grid's container cells and
/// size beyond the above, and its size against its cells where it fills its container
/// (the container asked for need not be whole cells); an adaptive grid's container and
/// place in it, beyond their range.
inline const wchar_t* KvcWriterRuleError(const KvcHeader& h)
{
    if (h.version > KVCFileVersion) return L"version newer than this program reads";
    for (int a = 0; a < 3; ++a) {
        if (!(h.L[a] > 0.0f) || !(h.Lmax[a] > 0.0f)) return L"grid or container size not positive";
        if (h.adaptive == 0) {
            const bool fills = h.N0[a] == 0 && std::bit_cast<uint32_t>(h.Lmax[a]) == std::bit_cast<uint32_t>(h.L[a]);
            if (fills) continue;
            // The container's whole cells, at least the 8 a grid always has (a grid asked
            // for fewer is raised to 8 cells in a container of its asked size).
            const double containerCells =
                std::max(8.0, std::floor(static_cast<double>(h.Lmax[a]) / static_cast<double>(h.voxelSize) + 0.5));
            const bool crop = h.N0[a] >= 0 && KvcSizeIsCellsTimesVoxel(h.L[a], h.N[a], h.voxelSize) &&
                              static_cast<double>(h.N0[a]) + static_cast<double>(h.N[a]) <= containerCells;
            if (!crop) return L"fixed grid neither fills its container nor lies inside it";
        } else if (!KvcSizeIsCellsTimesVoxel(h.L[a], h.N[a], h.voxelSize)) {
            return L"grid size not its cells times the voxel size";
        }
    }
    return nullptr;
}

/// Why a header cannot describe a frame, or null when it can. fileSize is the size of
/// the whole file. A frame always holds its flags block, and one 16-bit zero-run pair
/// (4 bytes) stands for at most 32,763 cells, so no file holds more than 8,192 cells
/// per byte; a larger cell count is a damaged header, refused before anything is
/// allocated for it. The adaptive flag must be 0 or 1, the mask hold channel bits only
/// and the frame number be one KvcFrameNumberHolds takes.
inline const wchar_t* ValidateKvcHeader(const KvcHeader& h, uint64_t fileSize)
{
    if (const wchar_t* why = KvcFrameNumberRefusal(h.frame)) return why;
    const uint64_t limit = fileSize > UINT64_MAX / kKvcMaxCellsPerByte ? UINT64_MAX : fileSize * kKvcMaxCellsPerByte;
    if (const wchar_t* why = ValidateGeometry(h.N, h.voxelSize, h.L, h.Lmax, limit)) return why;
    if (const wchar_t* why = KvcGridPlacementError(h.N, h.N0, h.Nmax)) return why;
    // Every writer stores the flag as 0 or 1 and only the channel bits it knows; any
    // other value is a damaged byte, whose sections no reader could find.
    if (h.adaptive > 1) return L"adaptive flag neither 0 nor 1";
    if ((h.mask & ~CHANNEL_ALL) != 0) return L"unknown channel bits";
    return nullptr;
}

/// Why a native frame's header is refused, or null: every check the reader makes on a
/// header it reads (ValidateKvcHeader, then KvcWriterRuleError), in one place, so that
/// a writer asks the same of the header it is about to commit and never leaves a frame
/// its reader refuses. fileSize is the size of the whole file; UINT64_MAX lifts the
/// bound of cells per byte, for a header checked before its file is written.
inline const wchar_t* KvcHeaderRefusal(const KvcHeader& h, uint64_t fileSize)
{
    if (const wchar_t* why = ValidateKvcHeader(h, fileSize)) return why;
    return KvcWriterRuleError(h);
}
