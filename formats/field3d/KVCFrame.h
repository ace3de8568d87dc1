// KVCFrame: one Field3D cache frame in memory, between the object's fields and a file.
//
// The writer fills it with arrays borrowed from the object's fields (never released
// through the frame); the readers fill it with heap arrays (HeapAllocZeroed, released
// with HeapFree) that the frame owns until a loader moves them into the object's fields.
#pragma once

#include <cstdint>

#include "core/CacheRecords.h"
#include "platform/Export.h"

/// The layers of the own layout, in file order; also the frame's channel arrays.
enum F3DLayer : int {
    F3D_FIRE_FUEL,
    F3D_OXYGEN,
    F3D_SMOKE,
    F3D_TEMPERATURE,
    F3D_VELOCITIES_X,
    F3D_VELOCITIES_Y,
    F3D_VELOCITIES_Z,
    F3D_HFENERGY,
    F3D_TEXTURE_X,
    F3D_TEXTURE_Y,
    F3D_TEXTURE_Z,
    F3D_TEXTURE_BX,
    F3D_TEXTURE_BY,
    F3D_TEXTURE_BZ,
    F3D_COLOR_R,
    F3D_COLOR_G,
    F3D_COLOR_B,
    F3D_FLAGS,
    F3D_LAYER_COUNT
};

/// One row of the own layout's layer table.
struct F3DLayerInfo {
    const char* name;
    bool u16;           ///< u16 values (stored as 16-bit signed), else f32
    unsigned encoding;  ///< client value 0 of filter 641
    unsigned flag;      ///< client value 1 (1 for the velocity layers)
};

/// The row of a layer (F3D_FIRE_FUEL .. F3D_FLAGS).
KVR_API const F3DLayerInfo& F3DLayerInfoOf(int layer);
/// The layer of an own-layout name, or -1.
KVR_API int F3DLayerByName(const char* name);

struct KVCFrame {
    int32_t Version;
    int32_t Adaptive;
    float L[3];     ///< x, y, z
    float Lmax[3];  ///< x, y, z
    int32_t N[3];
    int32_t N0[3];
    int32_t Nmax[3];
    float Scale;
    float Spacing;
    int32_t Step;
    float PhaseA, PhaseB, PhaseTime;
    /// One array per F3DLayer: f32 for the first 14, u16 for colour and flags; each
    /// N.x*N.y*N.z values in the object's cell order; null when absent.
    void* channels[F3D_LAYER_COUNT];
    int32_t NSimCount;
    NSimRecord* NSim;
    double mapping[16];  ///< local-to-world, row-major
    uint8_t ownLayout;
};

/// Clears the record, sets the mapping to the identity and the own-layout flag to 1.
KVR_API void KVCFrame_Init(KVCFrame* frame);
/// Frees every array and the record list with free; pointers stay (Init before reuse).
KVR_API void KVCFrame_Release(KVCFrame* frame);
/// Release, then Init.
KVR_API void KVCFrame_Reset(KVCFrame* frame);
