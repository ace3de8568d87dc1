// The voxel record a stage hands to effectors.
#include "core/SmokeDynamicsMem.h"
#include "sources/SceneNodes.h"
#include "sources/VoxelView.h"

void FillVoxelDataIN(SmokeDynamicsMem& object, uint64_t index, int x, int y, int z,
                     const VoxelDataInOptions& options, VoxelDataIN* in)
{
    // A null record is left alone.
    if (in == nullptr) return;
    const sources::VoxelView view(object);
    // The time is written before the empty check, so even an empty cell carries it.
    if (options.storeTime) in->time = object.dt;
    // An unsized grid, or an index past cellCount, reads as zeros. Oxygen is touched only when
    // fillOxygen is set.
    if (view.Empty() || index >= static_cast<uint64_t>(object.cellCount)) {
        // No grid to read: the cell reads as empty.
        in->fuel = in->smoke = in->temperature = 0.0f;
        if (options.fillOxygen) in->oxygen = 0.0f;
        in->color[0] = in->color[1] = in->color[2] = 0.0f;
        in->flags = 0;
        in->velocity = {};
        in->position = {};
        return;
    }
    // Any field array that is missing reads as zero.
    sources::DescribeCell(view, static_cast<int64_t>(index), x, y, z, options.fillOxygen, options.cellCorner, in);
}

void SetIdentityTransform(VoxelDataIN* in)
{
    // A null record is ignored.
    if (in != nullptr) sources::StoreTransform(SDMatrix3::Identity, in);
}
