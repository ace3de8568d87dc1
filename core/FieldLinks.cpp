// Links between the simulation and output field sets, and copying another object's
// output frame.
//
// The cache processing and the frame save run over the output fields through the
// simulation field pointers. A link makes each simulation field an alias of its output
// partner and puts aside what the simulation field held, so that unlinking gives it
// back and a free while linked never releases the shared storage twice.
#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "core/FieldPairs.h"
#include "core/SmokeDynamicsMem.h"

void SmokeDynamicsMem::LinkSimToOutputFields()
{
    for (const SimOutputPair& pair : kSimOutputPairs) {
        const FieldId s = pair.simulation;
        // A field already linked only follows its partner (whose storage may have been
        // replaced since); anything else is put aside until the unlink.
        if (!linkActive[s] || allocMethod[s] != ALLOC_ALIAS) {
            ReleaseLinkedOriginal(s);
            linkSavedData[s] = fieldData[s];
            linkSavedMethod[s] = allocMethod[s];
            linkSavedMappedBytes[s] = mappedBytes[s];
            linkActive[s] = 1;
        }
        fieldData[s] = fieldData[pair.output];
        allocMethod[s] = ALLOC_ALIAS;
        mappedBytes[s] = 0;
    }
}

int SmokeDynamicsMem::UnlinkSimFields()
{
    for (const SimOutputPair& pair : kSimOutputPairs) {
        const FieldId s = pair.simulation;
        if (linkActive[s] && allocMethod[s] == ALLOC_ALIAS) {
            fieldData[s] = linkSavedData[s];
            allocMethod[s] = linkSavedMethod[s];
            mappedBytes[s] = linkSavedMappedBytes[s];
            linkActive[s] = 0;
            linkSavedData[s] = nullptr;
            linkSavedMethod[s] = ALLOC_HEAP;
            linkSavedMappedBytes[s] = 0;
        } else if (linkActive[s]) {
            // The field took storage of its own after the link (an exchange moved it
            // in); it keeps that, and what was put aside must not leak.
            ReleaseLinkedOriginal(s);
        } else if (allocMethod[s] == ALLOC_ALIAS) {
            fieldData[s] = nullptr;
            allocMethod[s] = ALLOC_HEAP;
            mappedBytes[s] = 0;
        }
        // A field that owns its storage and was never linked keeps it: clearing the
        // pointer would lose the storage.
    }
    return 0;
}

void SmokeDynamicsMem::SwapSimAndOutputFields()
{
    for (const SimOutputPair& pair : kSimOutputPairs) SwapFields(pair.simulation, pair.output);
}

int SmokeDynamicsMem::CopyFrom(BaseVoxelFlow* otherBase, ChannelMask mask)
{
    auto* other = dynamic_cast<SmokeDynamicsMem*>(otherBase);
    // Copying an object onto itself is already done; there is nothing to copy from null.
    if (other == this) return 1;
    if (other == nullptr) return 0;

    Reset();
    adaptive = other->adaptive;
    voxelSize = other->voxelSize;
    for (int a = 0; a < 3; ++a) {
        gridCells[a].N0 = other->gridCells[a].N0;
        gridCells[a].Nmax = other->gridCells[a].Nmax;
        gridAxis[a].Lmax = other->gridAxis[a].Lmax;
        gridAxis[a].origin = static_cast<float>(gridCells[a].N0) * voxelSize;
    }
    channelMask = mask;
    AllocateChannelFields(other->Nx(), other->Ny(), other->Nz(), other->gridAxis[0].L, other->gridAxis[1].L,
                          other->gridAxis[2].L, other->voxelSize, mask);

    // Both objects now have the same grid; the smaller count guards an inconsistent
    // source all the same.
    const uint64_t cells = static_cast<uint64_t>(std::max<int64_t>(std::min(cellCount, other->cellCount), 0));

    auto copyU16 = [&](FieldId id) {
        uint16_t* to = GetFieldU16(id);
        const uint16_t* from = other->GetFieldU16(id);
        if (to && from) std::memcpy(to, from, cells * sizeof(uint16_t));
    };
    auto copyFloat = [&](FieldId id) {
        float* to = GetField(id);
        const float* from = other->GetField(id);
        if (to && from) std::memcpy(to, from, cells * sizeof(float));
    };

    copyU16(FIELD_FLAGS);
    for (FieldId id : {FIELD_OUT_TEMPERATURE, FIELD_OUT_FIRE, FIELD_OUT_OXYGEN, FIELD_OUT_SMOKE}) copyFloat(id);
    if (baseObject == nullptr)
        for (FieldId id : {FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z}) copyFloat(id);
    for (FieldId id : {FIELD_OUT_TEXTURE_X, FIELD_OUT_TEXTURE_Y, FIELD_OUT_TEXTURE_Z, FIELD_OUT_TEXTURE_BX,
                       FIELD_OUT_TEXTURE_BY, FIELD_OUT_TEXTURE_BZ})
        copyFloat(id);
    for (FieldId id : {FIELD_COLOR_R, FIELD_COLOR_G, FIELD_COLOR_B}) copyU16(id);
    return 1;
}
