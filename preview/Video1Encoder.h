// Microsoft Video 1 ("MSVC"/"CRAM") in its 16-bit form: 4 x 4 blocks of RGB555, each
// coded with one colour, two colours or two colours per 2 x 2 quadrant.
#pragma once

#include <cstdint>
#include <vector>

/// Appends one key frame to `out`. `bgr` holds bottom-up rows of width x 3 bytes (B, G,
/// R); width and height are multiples of 4. Blocks run bottom row of blocks first, left
/// to right, as the format stores them.
void EncodeVideo1Frame(const uint8_t* bgr, uint32_t width, uint32_t height, std::vector<uint8_t>& out);
