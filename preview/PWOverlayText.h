// The overlay text of a preview image: split into lines, each converted to the 8-bit
// code page of the fixed font (ISO-8859-1) and placed in the crop's top-left corner.
//
// The text renderer's y runs bottom-up from the surface's bottom edge while the crop
// is given top-down, so line i's pen sits at x = left + 1, y = surface height -
// (top + 12 + 13 i): the first line's baseline 12 pixels below the crop's top edge and
// each further line 13 pixels lower.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/SDColor.h"
#include "platform/Export.h"

struct PWOverlayLine {
    std::string bytes;  ///< ISO-8859-1, at most 256 bytes, every byte printable
    int32_t x = 0;
    int32_t y = 0;  ///< bottom-up, as the text renderer takes it
};

constexpr size_t kPWOverlayLineBytes = 256;

/// The lines of `text` (split at line feeds) with their pens; none for a null or empty
/// text. A character outside ISO-8859-1 becomes '?', a control character (below 32,
/// 127 to 159) a space.
KVR_API std::vector<PWOverlayLine> PWLayOutOverlayText(const wchar_t* text, const int32_t crop[4],
                                                       int32_t surfaceHeight);

/// Dark grey (0.2) on a light background, light grey (0.8) when the background's
/// red + green + blue is below 1.5; alpha 1.
KVR_API SDAColor PWOverlayTextColour(const SDColor& background);
