// Text burnt into preview images: a text drawn once into a one-bit bitmap, then asked
// pixel by pixel whether the text covers that pixel.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/Export.h"

class KVR_API KVRImgText {
public:
    virtual ~KVRImgText() = default;
    virtual bool IsValid() const = 0;
    /// point = {x, y}, y counted from the bottom; false outside the bitmap.
    virtual bool Coverage(const int32_t* point) const = 0;
};

/// The rasteriser of KVRImgTextGDICreate: DejaVu Sans at 11 pixels to the em (8 points
/// at 96 dpi), monochrome hinting, lines split at line feeds.
class KVR_API KVRImgTextGDI : public KVRImgText {
public:
    explicit KVRImgTextGDI(const wchar_t* text);
    bool IsValid() const override { return width > 0 && height > 0 && !bits.empty(); }
    bool Coverage(const int32_t* point) const override;

    int32_t width = 0;   ///< multiple of 4, 0 when empty
    int32_t height = 0;  ///< multiple of 4, 0 when empty
    int32_t lineHeight = 0;
    std::vector<uint8_t> bits;  ///< width x height, rows top first, 1 where covered
};

/// A new rasteriser with the text drawn; the caller deletes it through the interface.
KVR_API KVRImgText* KVRImgTextGDICreate(const wchar_t* text);
