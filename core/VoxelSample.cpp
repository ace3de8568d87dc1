#include "core/VoxelSample.h"


VoxelSample* InitVoxelSample(VoxelSample* sample)
{
    // shadeSwitch and reserved4 belong to the caller's shader and keep their values.
    const int32_t shadeSwitch = sample->shadeSwitch;
    const uint32_t reserved4 = sample->reserved4;
    *sample = VoxelSample{};
    sample->shadeSwitch = shadeSwitch;
    sample->reserved4 = reserved4;
    sample->shadeMode = 1;
    sample->color[0] = sample->color[1] = sample->color[2] = 1.0f;
    sample->texture.x = kNoTexture;
    sample->textureB.x = kNoTexture;
    return sample;
}
