// BMP files (our own writer) and PNG files (libpng) of a KVRIMG and of a DIB.
//
// Every file is written to a temporary beside the target and renamed over it only
// when complete: a failed write leaves no partial file and keeps an older one.
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/WideString.h"
#include "preview/KvrImage.h"

namespace {

void Put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void Put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool OpenTarget(AtomicFileWriter& out, const wchar_t* path)
{
    return path && *path && out.Open(ToPath(path));
}

// Everything libpng needs, gathered before the long jump is armed: the function that
// calls setjmp holds only plain data, so a jump out of libpng destroys nothing.
struct PngJob {
    FILE* file;
    uint32_t width;
    uint32_t height;
    png_bytep* rows;  // top row first
    bool bgr;         // rows hold B, G, R
    bool filler;      // a fourth byte per pixel to skip
};

bool WritePng(const PngJob* job)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, job->file);
    png_set_IHDR(png, info, job->width, job->height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    if (job->bgr)
        png_set_bgr(png);
    if (job->filler)
        png_set_filler(png, 0, PNG_FILLER_AFTER);
    png_write_image(png, job->rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

bool WriteDIBToImgFile(const void* bits, const BITMAPINFOHEADER& header, const wchar_t* path, uint32_t, bool flipped)
{
    // Check everything before a file exists: 24 or 32 bits, a positive size, and for a
    // bottom-up DIB no compression.
    if (!bits || (header.biBitCount != 24 && header.biBitCount != 32) || header.biWidth <= 0 ||
        header.biHeight <= 0 || (!flipped && header.biCompression != 0))
        return false;
    const uint32_t width = static_cast<uint32_t>(header.biWidth);
    const uint32_t height = static_cast<uint32_t>(header.biHeight);
    const size_t pixelBytes = header.biBitCount / 8u;
    const size_t rowBytes = size_t{width} * pixelBytes;
    std::vector<png_bytep> rows;
    try {
        rows.resize(height);
    } catch (const std::bad_alloc&) {
        return false;
    }
    auto* base = static_cast<png_bytep>(const_cast<void*>(bits));
    for (uint32_t i = 0; i < height; ++i)
        rows[i] = base + (flipped ? size_t{i} : size_t{height - 1 - i}) * rowBytes;

    AtomicFileWriter out;
    if (!OpenTarget(out, path))
        return false;
    const PngJob job{out.File(), width, height, rows.data(), !flipped, pixelBytes == 4};
    if (!WritePng(&job)) {
        out.Abandon();
        return false;
    }
    return out.Commit();
}

bool KVRIMG::WriteBMP(const wchar_t* path) const
{
    if (IsEmpty() || channels != 3)
        return false;
    const uint32_t pad = (4 - rowBytes % 4) % 4;
    const uint64_t imageSize = uint64_t{height} * (rowBytes + pad);
    if (imageSize + 54 > UINT32_MAX)
        return false;
    uint8_t headers[54] = {};
    Put16(headers + 0, 0x4D42);
    Put32(headers + 2, static_cast<uint32_t>(54 + imageSize));
    Put32(headers + 10, 54);
    Put32(headers + 14, 40);
    Put32(headers + 18, width);
    Put32(headers + 22, height);
    Put16(headers + 26, 1);
    Put16(headers + 28, 24);
    Put32(headers + 34, static_cast<uint32_t>(imageSize));
    AtomicFileWriter out;
    if (!OpenTarget(out, path) || !out.Write(headers, sizeof headers))
        return false;
    if (pad == 0) {
        if (!out.Write(pixels, byteSize))
            return false;
    } else {
        static const uint8_t zeros[4] = {};
        for (uint32_t r = 0; r < height; ++r)
            if (!out.Write(pixels + size_t{r} * rowBytes, rowBytes) || !out.Write(zeros, pad))
                return false;
    }
    return out.Commit();
}

bool KVRIMG::SaveToBMPFile(const wchar_t* path) const
{
    if (IsEmpty())
        return false;
    if (!CheckFormatBMP())
        return WriteBMP(path);
    KVRIMG copy(*this);
    return copy.FormatToBMP() && copy.WriteBMP(path);
}

bool KVRIMG::SaveToPNGFile(const wchar_t* path) const
{
    if (IsEmpty())
        return false;
    BITMAPINFOHEADER header;
    header.biWidth = static_cast<int32_t>(width);
    header.biHeight = static_cast<int32_t>(height);
    header.biBitCount = 24;
    header.biSizeImage = width * height * 3;
    if (!CheckFormatPNG())
        return WriteDIBToImgFile(pixels, header, path, 5, true);
    KVRIMG copy(*this);
    return copy.FormatToPNG() && WriteDIBToImgFile(copy.pixels, header, path, 5, true);
}

bool KVRIMG::SaveToFile(const wchar_t* path, uint32_t format) const
{
    if (IsEmpty())
        return false;
    BITMAPINFOHEADER header;
    header.biWidth = static_cast<int32_t>(width & 0xFFFF);
    header.biHeight = static_cast<int32_t>(height & 0xFFFF);
    header.biBitCount = static_cast<uint16_t>(channels * 8);
    header.biSizeImage = byteSize;
    return WriteDIBToImgFile(pixels, header, path, format, flipped);
}
