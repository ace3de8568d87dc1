// The bitmap and result types of the exported image and movie signatures.
//
// Plain records with fixed-width fields: the platform's LONG, DWORD and WORD become
// int32, uint32 and uint16 (long is 64-bit here), so the layouts match the files that
// carry them. IAVIFile and ubitmap are opaque to callers.
#pragma once

#include <cstdint>

using HRESULT = int32_t;
using FOURCC = uint32_t;

struct BITMAPINFOHEADER {
    uint32_t biSize = 40;
    int32_t biWidth = 0;
    int32_t biHeight = 0;  ///< positive: bottom row first
    uint16_t biPlanes = 1;
    uint16_t biBitCount = 0;
    uint32_t biCompression = 0;  ///< 0: BI_RGB
    uint32_t biSizeImage = 0;
    int32_t biXPelsPerMeter = 0;
    int32_t biYPelsPerMeter = 0;
    uint32_t biClrUsed = 0;
    uint32_t biClrImportant = 0;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40, "BITMAPINFOHEADER is 40 bytes");

struct RGBQUAD {
    uint8_t rgbBlue = 0;
    uint8_t rgbGreen = 0;
    uint8_t rgbRed = 0;
    uint8_t rgbReserved = 0;
};

struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[1];
};
static_assert(sizeof(BITMAPINFO) == 44, "BITMAPINFO is a header and one colour entry");

/// A four-character code from its text, first character in the low byte.
constexpr FOURCC MakeFourCC(char a, char b, char c, char d)
{
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
           (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}

class IAVIFile;  ///< opaque: the open movie of a BitmapIO_AVI
class ubitmap;   ///< opaque: only its being non-null is read
