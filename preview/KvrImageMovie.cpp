// Movie frames of a KVRIMG.
#include <cstring>

#include "preview/AviWriter.h"
#include "preview/KvrImage.h"

namespace {

// Rounds up to a multiple of 4: 10 gives 12, and 12 stays 12.
uint32_t RoundUp4(uint32_t v)
{
    return (v + 3u) / 4u * 4u;
}

}  // namespace

bool KVRIMG::OpenMovieFile(const wchar_t* path, int value, uint32_t fps, BitmapIO_AVI* writer) const
{
    if (IsEmpty() || !writer)
        return false;
    BITMAPINFO format{};
    // The header's sizes are rounded up like the padded frames that WriteMovieFrame sends.
    format.bmiHeader.biWidth = static_cast<int32_t>(RoundUp4(width));
    format.bmiHeader.biHeight = static_cast<int32_t>(RoundUp4(height));
    format.bmiHeader.biBitCount = static_cast<uint16_t>(channels * 8);
    format.bmiHeader.biSizeImage = channels * RoundUp4(width) * RoundUp4(height);
    writer->SetFPS(static_cast<int>(fps));
    return writer->OpenOutput(&format, reinterpret_cast<ubitmap*>(&format), path, value);
}

bool KVRIMG::WriteMovieFrame(BitmapIO_AVI* writer, int frame) const
{
    if (IsEmpty() || !writer)
        return false;
    const KVRIMG* source = this;
    KVRIMG copy;
    // The conversion happens on a copy, so this image is left as it is.
    if (CheckFormatBMP() || width % 4 != 0 || height % 4 != 0) {
        if (!CopyTo(&copy) || !copy.FormatToBMP())
            return false;
        source = &copy;
    }
    KVRIMG padded;
    if (width % 4 != 0 || height % 4 != 0) {
        // Zero columns on the right of each row, zero rows after the last in memory.
        if (!padded.InitBMP(RoundUp4(width), RoundUp4(height)))
            return false;
        // Row r goes to row r of the zeroed padded image, so the added zero rows follow the last
        // stored row.
        for (uint32_t r = 0; r < height; ++r)
            std::memcpy(padded.pixels + size_t{r} * padded.rowBytes, source->pixels + size_t{r} * source->rowBytes,
                        source->rowBytes);
        source = &padded;
    }
    BITMAPINFO format{};
    format.bmiHeader.biWidth = static_cast<int32_t>(source->width);
    format.bmiHeader.biHeight = static_cast<int32_t>(source->height);
    // Frames are always 24-bit BGR after the conversion above.
    format.bmiHeader.biBitCount = 24;
    format.bmiHeader.biSizeImage = source->width * source->height * 3;
    return writer->Write(frame, &format, source->pixels);
}
