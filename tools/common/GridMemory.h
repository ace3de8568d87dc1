// How much memory a simulation grid takes, told before it is allocated: a grid that
// does not fit would otherwise fail only when some allocation happens to fail, or much
// later when the first step touches its pages.
#pragma once

#include <cstdint>
#include <string>

namespace simscene {

/// Bytes a fixed grid of `cells` takes while it is stepped and saved: measured on the
/// generated scene at about 108 bytes a cell (every channel simulated and exported).
constexpr double kBytesPerCell = 108.0;

/// The bytes of a run over `cells` cells; an Extra Detail run adds its base grid.
double GridBytes(double cells, double baseCells);

/// The cells a frame's grid takes once loaded, from its header: N (each count raised to
/// the 8 the object keeps at least), and for an adaptive grid the container's Nmax
/// cells as well, which the grid may grow to as it is stepped. A count the header gets
/// wrong (negative) counts as the least the object keeps.
double FrameGridCells(const int32_t (&n)[3], const int32_t (&nmax)[3], bool adaptive);

/// The physical memory of this machine in bytes (0 when it cannot be told).
double MachineBytes();

/// Why a run over `cells` cells (an Extra Detail run adds `baseCells`) is refused before
/// anything is allocated, or empty: with a memoryCap the user has said how large a grid
/// may be ("the grid has N cells, above memoryCap=M", a fixed grid only) and the machine
/// is not asked; else "the grid needs X GB, this machine has Y GB".
std::string GridRefusal(double cells, double baseCells, bool fixedGrid, uint64_t memoryCap);

}  // namespace simscene
