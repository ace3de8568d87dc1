// The 45 per-voxel fields of the voxel-flow object and how their storage was obtained.
//
// Every field is a flat array with one element per grid cell (cell (x, y, z) is
// element x*Ny*Nz + y*Nz + z). Simulation and output fields live side by side; the
// flags and colour fields belong to both sets. The ids are stored in files and passed
// by hosts, so their values are fixed.
#pragma once

#include <cstddef>
#include <cstdint>

enum FieldId : int32_t {
    FIELD_VELOCITY_X = 0,
    FIELD_VELOCITY_Y = 1,
    FIELD_VELOCITY_Z = 2,
    FIELD_TEMPERATURE = 3,
    FIELD_SMOKE = 4,
    FIELD_FUEL = 5,  ///< positive where it burns, negative below ignition
    FIELD_TEXTURE_X = 6,
    FIELD_TEXTURE_Y = 7,
    FIELD_TEXTURE_Z = 8,
    FIELD_TEXTURE_BX = 9,
    FIELD_TEXTURE_BY = 10,
    FIELD_TEXTURE_BZ = 11,
    FIELD_DIVERGENCE = 12,  ///< also the vorticity magnitude
    FIELD_PRESSURE = 13,
    FIELD_FLAGS = 14,  ///< uint16 VoxelFlags, shared by both sets
    FIELD_PROJECTION_SPARE = 15,
    FIELD_OUT_VELOCITY_X = 16,
    FIELD_OUT_VELOCITY_Y = 17,
    FIELD_OUT_VELOCITY_Z = 18,
    FIELD_OUT_TEMPERATURE = 19,
    FIELD_OUT_SMOKE = 20,
    FIELD_OUT_FIRE = 21,
    FIELD_OUT_TEXTURE_X = 22,
    FIELD_OUT_TEXTURE_Y = 23,
    FIELD_OUT_TEXTURE_Z = 24,
    FIELD_OUT_TEXTURE_BX = 25,
    FIELD_OUT_TEXTURE_BY = 26,
    FIELD_OUT_TEXTURE_BZ = 27,
    FIELD_HFENERGY = 28,  ///< takes the place of texture set 2 in EIG mode
    FIELD_COLOR_R = 29,   ///< uint16, 0..65535, shared by both sets
    FIELD_COLOR_G = 30,
    FIELD_COLOR_B = 31,
    FIELD_WORK0 = 32,  ///< copy buffer of the grid resize
    FIELD_WORK1 = 33,  ///< buffer of the grid minimize
    FIELD_WORK2 = 34,
    FIELD_WORK3 = 35,
    FIELD_WORK4 = 36,
    FIELD_WORK5 = 37,
    FIELD_WORK6 = 38,
    FIELD_WORK7 = 39,
    FIELD_WORK8 = 40,
    FIELD_BYTE_MASK = 41,  ///< one byte per voxel
    FIELD_WORK_U16 = 42,   ///< uint16 copy buffer of resize and minimize
    FIELD_OXYGEN = 43,
    FIELD_OUT_OXYGEN = 44,
};

/// Number of field ids (0 to 44).
constexpr int kFieldCount = 45;

/// How a field's storage was obtained; the method stays with the field id after a
/// free, so a field that fell back to page-backed memory keeps using it.
enum FieldAllocMethod : int32_t {
    ALLOC_HEAP = 0,     ///< heap array
    ALLOC_VIRTUAL = 1,  ///< page-backed memory straight from the system
    ALLOC_ALIAS = 2,    ///< points into another field's storage, owns nothing
};

/// Element size of a field in bytes: 2 for flags, colour and the 16-bit work field, 1
/// for the byte mask, 4 for every float field; 0 for an id outside 0..44.
constexpr size_t FieldElementSize(int32_t id)
{
    if (id < 0 || id >= kFieldCount) return 0;
    if (id == FIELD_FLAGS || id == FIELD_COLOR_R || id == FIELD_COLOR_G || id == FIELD_COLOR_B ||
        id == FIELD_WORK_U16)
        return 2;
    if (id == FIELD_BYTE_MASK) return 1;
    return 4;
}

/// Whether the field holds 32-bit floats.
constexpr bool IsFloatField(int32_t id) { return FieldElementSize(id) == 4; }
