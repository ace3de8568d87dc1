// The record of one sample of the container, and the bits that choose what a
// multi-field query fills.
//
// A host's shader object reads and writes VoxelSample by member offset, so the order,
// the types and the size of the members are part of the interface (checked below).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/SDPoint3.h"
#include "platform/Export.h"

/// What a multi-field query fills. The same bits select the fields of the empty-voxel
/// marking and of the sharpen filter. Bits 0x1 and 0x200 have no meaning.
using VoxelSampleMask = uint32_t;

constexpr VoxelSampleMask SAMPLE_FUEL = 0x2;           ///< fuel (fire), and the source fraction
constexpr VoxelSampleMask SAMPLE_SMOKE = 0x4;
constexpr VoxelSampleMask SAMPLE_TEMPERATURE = 0x8;
constexpr VoxelSampleMask SAMPLE_VELOCITY = 0x10;
constexpr VoxelSampleMask SAMPLE_TEXTURE = 0x20;       ///< both texture-coordinate sets
constexpr VoxelSampleMask SAMPLE_VORTICITY = 0x40;     ///< magnitude of the velocity's curl
constexpr VoxelSampleMask SAMPLE_FLAGS = 0x80;         ///< the cell's flags word
constexpr VoxelSampleMask SAMPLE_EMPTY_VOXELS = 0x100; ///< also sample cells flagged VOXEL_EMPTY
constexpr VoxelSampleMask SAMPLE_SIMULATION = 0x400;   ///< read the simulation fields, not the output fields
constexpr VoxelSampleMask SAMPLE_COLOR = 0x800;
constexpr VoxelSampleMask SAMPLE_OXYGEN = 0x1000;

/// A texture component of -10000 marks a texture set without coordinates.
constexpr float kNoTexture = -10000.0f;

struct VoxelSample {
    uint8_t reserved[8];    ///< not read by the system
    int32_t shadeMode;      ///< 2: illumination-map preparation; 3: shading stores into shadeAccum
    int32_t shadeSwitch;    ///< read by the volume shading
    int32_t reserved2;
    float shadeColor[3];    ///< colour triple read by the volume shading
    float reserved3[3];
    float fuel;             ///< fire value; negative for unburnt fuel
    float oxygen;
    float smoke;
    float temperature;
    float vorticity;        ///< magnitude of the velocity's curl
    float shadeStep;        ///< length factor of the volume shading
    float color[3];         ///< red, green, blue; color[0] = -1 means no colour
    uint32_t flags;         ///< the cell's VoxelFlags, zero-extended
    SDPoint3 velocity;
    SDPoint3 texture;       ///< texture coordinates, set 1
    SDPoint3 textureB;      ///< texture coordinates, set 2
    float shadeWeights[2];  ///< two weights read by the volume shading
    uint32_t reserved4;
    float sourceWeight;     ///< share of the interpolation weight on VOXEL_SOURCE cells
    float shadeAccum[12];   ///< four colour triples written by the shading in mode 3
};

// The host-visible layout.
static_assert(offsetof(VoxelSample, shadeMode) == 8);
static_assert(offsetof(VoxelSample, shadeColor) == 20);
static_assert(offsetof(VoxelSample, fuel) == 44);
static_assert(offsetof(VoxelSample, shadeStep) == 64);
static_assert(offsetof(VoxelSample, color) == 68);
static_assert(offsetof(VoxelSample, flags) == 80);
static_assert(offsetof(VoxelSample, velocity) == 84);
static_assert(offsetof(VoxelSample, texture) == 96);
static_assert(offsetof(VoxelSample, textureB) == 108);
static_assert(offsetof(VoxelSample, shadeWeights) == 120);
static_assert(offsetof(VoxelSample, reserved4) == 128);
static_assert(offsetof(VoxelSample, sourceWeight) == 132);
static_assert(offsetof(VoxelSample, shadeAccum) == 136);
static_assert(sizeof(VoxelSample) == 184);

/// Prepares a record for a query: colour (1, 1, 1), shadeMode 1, the first component
/// of each texture set -10000 (no texture), everything else the queries read 0;
/// shadeSwitch and reserved4 keep what they held. Returns sample.
KVR_API VoxelSample* InitVoxelSample(VoxelSample* sample);
