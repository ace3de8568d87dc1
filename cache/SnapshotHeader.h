// The header rules of a simulation snapshot (".kvs"): its 79 bytes are a frame header,
// held to what a snapshot's writer always writes.
#pragma once

#include <bit>
#include <cstdint>

#include "cache/NativeFrameLayout.h"
#include "core/ChannelMask.h"

/// The channel bits a snapshot can carry: every writer sets a bit only for a block it
/// writes, and no snapshot holds the HFenergy form of the texture section.
inline constexpr ChannelMask kSnapshotChannels = CHANNEL_TEMP | CHANNEL_FIRE | CHANNEL_SMOKE | CHANNEL_COL |
                                                 CHANNEL_VEL | CHANNEL_TEX | CHANNEL_FLAGS | CHANNEL_OXY;

/// Why a snapshot's header cannot be the one its writer wrote, or null. The layout has
/// no checksum, so this checks every field that the rest of the header, the file's size
/// or the writer's own rules pin down. A snapshot is always written from the grid of a
/// simulation step, and an object's grid keeps these rules: a fixed grid fills its
/// container (offset 0, the container's cells and size are the grid's), an adaptive one
/// is exactly its cells times the voxel size. The frame, the unused scene scale and a
/// fixed grid's voxel size are free values no reader can check here (the start compares
/// the voxel size with the settings).
inline const wchar_t* SnapshotHeaderError(const KvcHeader& h, uint64_t fileBytes)
{
    if (const wchar_t* why = ValidateKvcHeader(h, fileBytes)) return why;
    // A newer program may lay the blocks out otherwise; reading them as these would
    // give wrong fields.
    if (h.version > KVCFileVersion) return L"version newer than this program reads";
    if ((h.mask & ~kSnapshotChannels) != 0) return L"channel bits a snapshot does not hold";
    for (int a = 0; a < 3; ++a) {
        if (h.adaptive == 0) {
            if (h.N0[a] != 0 || h.Nmax[a] != h.N[a]) return L"fixed grid's offset or container cells not its own";
            // Compared bit for bit: the writer copies one into the other.
            if (std::bit_cast<uint32_t>(h.Lmax[a]) != std::bit_cast<uint32_t>(h.L[a]))
                return L"fixed grid's container size not its own";
        } else if (!(h.L[a] == static_cast<float>(h.N[a]) * h.voxelSize)) {
            return L"grid size not its cells times the voxel size";
        }
    }
    return nullptr;
}
