// What the Field3D reader asks of a frame's geometry, in one place for the reader and
// the writer: a frame the writer stores passes it before the file is committed, so the
// writer never leaves a file its reader refuses.
#pragma once

#include "cache/NativeFrameLayout.h"
#include "formats/field3d/F3DReader.h"
#include "formats/field3d/KVCFrame.h"

/// Why the reader refuses the geometry of a frame it has read, or null: the grid's
/// cells, voxel size and sizes (ValidateGeometry, at most MaxF3DCells cells), its place
/// (KvcGridPlacementError) and its frame number (KvcFrameNumberRefusal).
inline const wchar_t* F3DGeometryRefusal(const KVCFrame& f)
{
    if (const wchar_t* why = ValidateGeometry(f.N, f.Spacing, f.L, f.Lmax, MaxF3DCells())) return why;
    if (const wchar_t* why = KvcGridPlacementError(f.N, f.N0, f.Nmax)) return why;
    return KvcFrameNumberRefusal(f.Step);
}

/// Why the reader refuses the window and extents the writer stores in each layer for
/// this frame (data window N0 to N0 + N - 1, extents 0 to Nmax - 1), or null: the layer
/// header read (ReadF3DLayerHeader) takes only windows and extents of at least two cells.
inline const wchar_t* F3DStoredWindowRefusal(const KVCFrame& f)
{
    for (int a = 0; a < 3; ++a) {
        if (f.N[a] < 2) return L"grid cells below 2";
        if (f.Nmax[a] < 2) return L"container cells below 2";
    }
    return nullptr;
}
