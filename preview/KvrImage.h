// KVRIMG: the image of the GPU preview, its files and its movie frames.
//
// A block of 8-bit pixels with 3 or 4 channels in RGB or BGR order, stored bottom row
// first or, when flipped, top row first, with a map of text values that travels with
// it. The pixel block always has room for 4 bytes per pixel, so conversions to 4
// channels and OpenGL reads never reallocate to grow. Every operation that changes the
// image and fails releases it (channels 0) and returns false; none throws.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/Export.h"
#include "preview/BitmapTypes.h"

class BitmapIO_AVI;

class KVR_API KVRIMG {
public:
    /// Largest pixel block an image may hold (4 bytes per pixel).
    static constexpr uint64_t kMaxBlockBytes = uint64_t{1} << 31;

    KVRIMG() = default;
    KVRIMG(const KVRIMG& other);  ///< a failed allocation gives an empty copy
    KVRIMG& operator=(const KVRIMG&) = delete;
    ~KVRIMG();

    /// Frees the pixels; channels, flags, GL format and sizes become 0.
    void Release();
    bool IsEmpty() const { return channels == 0; }

    /// A zeroed image: channels 3 or 4, sizes above 0, at most kMaxBlockBytes of block.
    bool Init(uint32_t channels, bool bgr, uint32_t width, uint32_t height, bool flipped);
    bool InitBMP(uint32_t width, uint32_t height) { return Init(3, true, width, height, false); }
    bool InitMovie(uint32_t width, uint32_t height) { return InitBMP(width, height); }
    bool InitPNG(uint32_t width, uint32_t height) { return Init(3, false, width, height, true); }
    bool InitWin(uint32_t width, uint32_t height);

    /// True when the image's format DIFFERS from the one given.
    bool CheckFormat(uint32_t channels, bool bgr, bool flipped) const;
    bool CheckFormatBMP() const { return CheckFormat(3, true, false); }
    bool CheckFormatMovie() const { return CheckFormatBMP(); }
    bool CheckFormatPNG() const { return CheckFormat(3, false, true); }
    bool CheckFormatWin() const;

    /// Converts in place (3 <-> 4 channels, order, row order).
    bool FormatTo(uint32_t channels, bool bgr, bool flipped);
    bool FormatToBMP() { return FormatTo(3, true, false); }
    bool FormatToMovie() { return FormatToBMP(); }
    bool FormatToPNG() { return FormatTo(3, false, true); }
    bool FormatToWin();

    /// Copies this image into target (not flipped first, then the flag); a copy onto
    /// itself changes nothing.
    bool CopyTo(KVRIMG* target) const;
    uint8_t CRC8() const;  ///< XOR of all pixel bytes; 0 when empty
    bool Erase(uint8_t r, uint8_t g, uint8_t b, uint8_t a);
    bool A2RGB();  ///< 4 channels: colour bytes take the alpha byte
    bool Crop(uint32_t x, uint32_t y, uint32_t width, uint32_t height);
    /// Centres the image on each axis: cropped where smaller, placed on a canvas of
    /// `fill` pixels (channels bytes; null: zeros) where larger.
    bool ResizeCentered(uint32_t width, uint32_t height, const uint8_t* fill);

    // OpenGL read-back from GL_BACK of the current context (released on failure).
    bool LoadFromOGL_BGR(uint32_t width, uint32_t height, bool flip);
    bool LoadFromOGL_BGRA(uint32_t width, uint32_t height, bool flip);
    bool LoadFromOGL_RGB(uint32_t width, uint32_t height, bool flip);
    bool LoadFromOGL_RGBA(uint32_t width, uint32_t height, bool flip);
    bool LoadFromOGL(uint32_t width, uint32_t height, bool flip);  ///< BGRA, always flipped
    bool LoadFromOGLDepth(uint32_t width, uint32_t height, bool floatDepth);
    bool LoadFromOGLDepthTex2D(uint32_t texture);
    bool LoadFromOGLTex2D(uint32_t texture);

    // Files (every file is written to a temporary and renamed when complete).
    bool WriteBMP(const wchar_t* path) const;  ///< the image must be in BMP layout
    bool SaveToBMPFile(const wchar_t* path) const;
    bool SaveToPNGFile(const wchar_t* path) const;
    bool SaveToFile(const wchar_t* path, uint32_t format) const;

    // Movies.
    bool OpenMovieFile(const wchar_t* path, int value, uint32_t fps, BitmapIO_AVI* writer) const;
    bool WriteMovieFrame(BitmapIO_AVI* writer, int frame) const;

    std::map<std::string, std::string> text;  ///< named text values, copied with the image
    uint8_t* pixels = nullptr;                ///< width x height x 4 bytes (malloc)
    uint32_t channels = 0;                    ///< 3 or 4; 0: empty
    bool bgr = false;
    bool flipped = false;  ///< rows stored top row first
    uint32_t glFormat = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t rowBytes = 0;
    uint32_t pixelCount = 0;
    uint32_t byteSize = 0;

private:
    bool FlipRows();
    void SetSizes(uint32_t width, uint32_t height);
    bool LoadFramebuffer(uint32_t width, uint32_t height, bool flip, uint32_t channels, bool bgr, uint32_t format);
};

/// The desktop's bytes per pixel: here always 4 (what a fresh memory context reports);
/// writes its trace record once, when first probed.
KVR_API uint32_t ProbeDesktopPixelFormat();

/// Writes a device-independent bitmap as an 8-bit RGB PNG. `format` is not read.
/// Flipped: `bits` are top-down RGB rows (bit count 24 or 32 only decides the depth);
/// otherwise a bottom-up BI_RGB DIB of 24 or 32 bits whose pixels are BGR(A).
KVR_API bool WriteDIBToImgFile(const void* bits, const BITMAPINFOHEADER& header, const wchar_t* path, uint32_t format,
                               bool flipped);
