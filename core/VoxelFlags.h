// The 16-bit per-voxel flags held in FIELD_FLAGS.
#pragma once

#include <cstdint>

using VoxelFlags = uint16_t;

constexpr VoxelFlags VOXEL_NEAR_OBSTACLE = 0x01;  ///< the pressure operator uses the per-neighbour stencil
constexpr VoxelFlags VOXEL_OBSTACLE = 0x02;
constexpr VoxelFlags VOXEL_SOURCE = 0x04;
constexpr VoxelFlags VOXEL_TRACE_LIMITED = 0x08;  ///< an advanced-advection trace stopped here
constexpr VoxelFlags VOXEL_RETIMED = 0x10;        ///< written by the frame retiming
constexpr VoxelFlags VOXEL_WALL = 0x20;
/// Host-marked voxel: counts as occupied for the adaptive grid when adaptiveUseMarked is
/// set, and weights colour in SampleAtGrid.
constexpr VoxelFlags VOXEL_MARKED = 0x40;
constexpr VoxelFlags VOXEL_EMPTY = 0x80;
constexpr VoxelFlags VOXEL_EIG_MARKED = 0x100;  ///< texture coordinates kept in EIG mode
constexpr VoxelFlags VOXEL_NSIM = 0x200;        ///< written by a nested-simulation source

/// Solid: obstacle or wall.
constexpr VoxelFlags VOXEL_SOLID = VOXEL_OBSTACLE | VOXEL_WALL;  // 0x22
/// Solid or source: left out by the solvers.
constexpr VoxelFlags VOXEL_SOLID_OR_SOURCE = VOXEL_SOLID | VOXEL_SOURCE;  // 0x26
