/*
 * Keeps the own layout's layer table and a frame's lifecycle: Init zeroes a frame and sets an
 * identity mapping, Release frees its channel arrays and record list, and Reset chains the two so
 * a frame can be refilled.
 */
#include "formats/field3d/KVCFrame.h"

#include <cstdlib>
#include <cstring>

#include "platform/FieldMemory.h"

namespace {

// Rows follow F3DLayer order; smoke uses encoding 1, colour and flags are u16 with encoding 2, and
// only velocities set client value 1.
constexpr F3DLayerInfo kLayers[F3D_LAYER_COUNT] = {
    {"FireFuel", false, 0, 0},    {"Oxygen", false, 0, 0},      {"Smoke", false, 1, 0},
    {"Temperature", false, 0, 0}, {"VelocitiesX", false, 0, 1}, {"VelocitiesY", false, 0, 1},
    {"VelocitiesZ", false, 0, 1}, {"HFenergy", false, 0, 0},    {"TextureX", false, 0, 0},
    {"TextureY", false, 0, 0},    {"TextureZ", false, 0, 0},    {"TextureBX", false, 0, 0},
    {"TextureBY", false, 0, 0},   {"TextureBZ", false, 0, 0},   {"ColorR", true, 2, 0},
    {"ColorG", true, 2, 0},       {"ColorB", true, 2, 0},       {"Flags", true, 2, 0},
};

}  // namespace

// No range check: layer must lie in 0 to F3D_LAYER_COUNT-1.
const F3DLayerInfo& F3DLayerInfoOf(int layer) { return kLayers[layer]; }

int F3DLayerByName(const char* name)
{
    if (name == nullptr) return -1;
    for (int i = 0; i < F3D_LAYER_COUNT; ++i)
        if (std::strcmp(kLayers[i].name, name) == 0) return i;
    return -1;
}

void KVCFrame_Init(KVCFrame* frame)
{
    if (!frame) return;
    std::memset(static_cast<void*>(frame), 0, sizeof *frame);
    // Indices 0, 5, 10 and 15 are the diagonal of the row-major 4x4.
    for (int i = 0; i < 4; ++i) frame->mapping[i * 5] = 1.0;
    frame->ownLayout = 1;
}

void KVCFrame_Release(KVCFrame* frame)
{
    if (!frame) return;
    // Pointers are left dangling, so Init must follow before reuse.
    for (void* array : frame->channels) HeapFree(array);
    HeapFree(frame->NSim);
}

void KVCFrame_Reset(KVCFrame* frame)
{
    KVCFrame_Release(frame);
    KVCFrame_Init(frame);
}
