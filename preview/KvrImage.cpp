/*
 * Implements KVRIMG's pixel-block work: allocation, in-place conversion between 3 and 4 channels
 * and between RGB and BGR order, row flipping, copying, cropping and centred resizing. The block
 * is malloc'd with room for 4 bytes per pixel whatever the channel count. SetSizes recomputes the
 * derived row, pixel and byte counts whenever channels or sizes change. Row-sized scratch buffers
 * are borrowed from the global memory pool through PoolBlock and handed back at scope end.
 * ProbeDesktopPixelFormat supplies the channel count for the Win variants.
 */
#include "preview/KvrImage.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/DebugTrace.h"
#include "preview/MemoryPool.h"

namespace {

constexpr uint32_t kGL_RGB = 0x1907, kGL_BGR = 0x80E0, kGL_RGBA = 0x1908, kGL_BGRA = 0x80E1;

// Picks the GL format stored in glFormat from the channels and the order; any count other than 3
// takes a four-channel format.
uint32_t GLFormatOf(uint32_t channels, bool bgr)
{
    if (channels == 3)
        return bgr ? kGL_BGR : kGL_RGB;
    return bgr ? kGL_BGRA : kGL_RGBA;
}

// A scratch block from the pool that goes back when the scope ends.
class PoolBlock {
public:
    // The size goes by address because the pool may hand back a larger block and report its size,
    // which the destructor returns it with. Data is null when the pool supplies nothing.
    explicit PoolBlock(size_t bytes) : size_(bytes) { data_ = static_cast<uint8_t*>(KVRGetFromGlobalMemoryPool(&size_)); }
    ~PoolBlock()
    {
        if (data_)
            KVRAddToGlobalMemoryPool(data_, size_);
    }
    PoolBlock(const PoolBlock&) = delete;
    PoolBlock& operator=(const PoolBlock&) = delete;
    uint8_t* Data() const { return data_; }

private:
    size_t size_;
    uint8_t* data_;
};

}  // namespace

// The text map is copied even from an empty image. If malloc fails, channels stays 0, so the copy
// is empty but keeps the text.
KVRIMG::KVRIMG(const KVRIMG& other) : text(other.text)
{
    if (other.IsEmpty())
        return;
    pixels = static_cast<uint8_t*>(std::malloc(size_t{other.pixelCount} * 4));
    if (!pixels)
        return;
    std::memcpy(pixels, other.pixels, other.byteSize);
    channels = other.channels;
    bgr = other.bgr;
    flipped = other.flipped;
    glFormat = other.glFormat;
    width = other.width;
    height = other.height;
    rowBytes = other.rowBytes;
    pixelCount = other.pixelCount;
    byteSize = other.byteSize;
}

KVRIMG::~KVRIMG()
{
    std::free(pixels);
}

void KVRIMG::Release()
{
    std::free(pixels);
    pixels = nullptr;
    channels = 0;
    bgr = false;
    flipped = false;
    glFormat = 0;
    width = height = rowBytes = pixelCount = byteSize = 0;
}

// Needs channels set first: width 10, height 5 and 3 channels give rowBytes 30, pixelCount 50 and
// byteSize 150. Init's block limit keeps all of these within 32 bits.
void KVRIMG::SetSizes(uint32_t w, uint32_t h)
{
    width = w;
    height = h;
    rowBytes = w * channels;
    pixelCount = w * h;
    byteSize = pixelCount * channels;
}

bool KVRIMG::Init(uint32_t c, bool order, uint32_t w, uint32_t h, bool flip)
{
    // Host-given sizes: the block must fit, computed in 64 bits.
    const uint64_t block = uint64_t{w} * h * 4;
    // For 65536 x 65536 the block is 2^34 bytes and is rejected, where a 32-bit product would have
    // wrapped to 0.
    if ((c != 3 && c != 4) || w == 0 || h == 0 || block > kMaxBlockBytes) {
        Release();
        return false;
    }
    // The block is 4 bytes per pixel whatever c is, and realloc may reuse the old pixels' block.
    auto* grown = static_cast<uint8_t*>(std::realloc(pixels, static_cast<size_t>(block)));
    if (!grown) {
        Release();
        return false;
    }
    pixels = grown;
    channels = c;
    bgr = order;
    glFormat = GLFormatOf(c, order);
    flipped = false;
    SetSizes(w, h);
    // Only byteSize is zeroed, not the spare room up to 4 bytes per pixel.
    std::memset(pixels, 0, byteSize);
    if (flip)
        flipped = true;  // the zeroed rows read the same either way
    return true;
}

bool KVRIMG::InitWin(uint32_t w, uint32_t h)
{
    return Init(ProbeDesktopPixelFormat(), true, w, h, true);
}

bool KVRIMG::CheckFormat(uint32_t c, bool order, bool flip) const
{
    return channels != c || bgr != order || flipped != flip;
}

bool KVRIMG::CheckFormatWin() const
{
    return CheckFormat(ProbeDesktopPixelFormat(), true, true);
}

bool KVRIMG::FormatToWin()
{
    return FormatTo(ProbeDesktopPixelFormat(), true, true);
}

bool KVRIMG::FlipRows()
{
    PoolBlock scratch(rowBytes);
    if (!scratch.Data())
        return false;
    // Swaps row i with its mirror row. For height 5, rows 0 and 4 swap, rows 1 and 3 swap, and row
    // 2 stays.
    for (uint32_t i = 0; i < height / 2; ++i) {
        uint8_t* a = pixels + size_t{i} * rowBytes;
        uint8_t* b = pixels + size_t{height - 1 - i} * rowBytes;
        std::memcpy(scratch.Data(), a, rowBytes);
        std::memcpy(a, b, rowBytes);
        std::memcpy(b, scratch.Data(), rowBytes);
    }
    flipped = !flipped;
    return true;
}

bool KVRIMG::FormatTo(uint32_t c, bool order, bool flip)
{
    if (IsEmpty())
        return false;
    const bool swap = order != bgr;
    if (channels == 3 && c == 4) {
        // The block already holds 4 bytes per pixel: expand from the last pixel down.
        for (size_t p = pixelCount; p-- > 0;) {
            // Walking down is required here. Pixel 1 reads bytes 3..5 and writes 4..7; walking up,
            // pixel 0's write of bytes 0..3 would clobber byte 3 before pixel 1 read it.
            const uint8_t* s = pixels + p * 3;
            uint8_t b0 = s[0], b1 = s[1], b2 = s[2];
            uint8_t* d = pixels + p * 4;
            d[0] = swap ? b2 : b0;
            d[1] = b1;
            d[2] = swap ? b0 : b2;
            d[3] = 255;
        }
        channels = 4;
        if (swap)
            bgr = !bgr;
    } else if (channels == 4 && c == 3) {
        // Walking up works here because each pixel's destination p*3 never lies past its source
        // p*4.
        for (size_t p = 0; p < pixelCount; ++p) {
            const uint8_t* s = pixels + p * 4;
            uint8_t b0 = s[0], b1 = s[1], b2 = s[2];
            uint8_t* d = pixels + p * 3;
            d[0] = swap ? b2 : b0;
            d[1] = b1;
            d[2] = swap ? b0 : b2;
        }
        channels = 3;
        if (swap)
            bgr = !bgr;
    } else if (channels == c) {
        if (swap) {
            for (size_t p = 0; p < pixelCount; ++p)
                std::swap(pixels[p * c], pixels[p * c + 2]);
            bgr = !bgr;
        }
    } else {
        // Any other pairing, such as a target count other than 3 or 4, releases the image.
        Release();
        return false;
    }
    glFormat = GLFormatOf(channels, bgr);
    // Must come before FlipRows, which swaps rows of rowBytes bytes and so needs the new channel
    // count.
    SetSizes(width, height);
    if (flipped != flip && !FlipRows()) {
        Release();
        return false;
    }
    return true;
}

bool KVRIMG::CopyTo(KVRIMG* target) const
{
    if (!target)
        return false;
    if (target == this)
        return !IsEmpty();  // Init would zero the very pixels it is about to copy
    if (IsEmpty()) {
        target->Release();  // as a failed Init of the target would
        return false;
    }
    // Init zeroes and sizes the target. The bytes are then copied as stored, and the flip flag is
    // carried over after.
    if (!target->Init(channels, bgr, width, height, false))
        return false;
    std::memcpy(target->pixels, pixels, byteSize);
    target->flipped = flipped;
    // The target's text map is replaced by this one.
    target->text = text;
    return true;
}

uint8_t KVRIMG::CRC8() const
{
    uint8_t crc = 0;
    for (uint32_t i = 0; i < byteSize; ++i)
        crc ^= pixels[i];
    return crc;
}

bool KVRIMG::Erase(uint8_t r, uint8_t g, uint8_t b, uint8_t a)
{
    if (IsEmpty())
        return false;
    // The pixel is built in storage order. Only channels bytes are copied, so alpha is dropped for
    // 3-channel images.
    const uint8_t pixel[4] = {bgr ? b : r, g, bgr ? r : b, a};
    for (size_t p = 0; p < pixelCount; ++p)
        std::memcpy(pixels + p * channels, pixel, channels);
    return true;
}

bool KVRIMG::A2RGB()
{
    if (channels != 4)
        return false;
    for (size_t p = 0; p < pixelCount; ++p) {
        uint8_t* px = pixels + p * 4;
        // A pixel of (10, 20, 30, 200) becomes (200, 200, 200, 200).
        px[0] = px[1] = px[2] = px[3];
    }
    return true;
}

bool KVRIMG::Crop(uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
    if (IsEmpty())
        return false;
    // The sums are done in 64 bits, so a huge x cannot wrap past the check. y counts rows in
    // storage order, whatever the flip flag says.
    if (w == 0 || h == 0 || uint64_t{x} + w > width || uint64_t{y} + h > height) {
        Release();
        return false;
    }
    if (x == 0 && y == 0 && w == width && h == height)
        return true;
    const size_t newRow = size_t{w} * channels;
    PoolBlock scratch(newRow);
    if (!scratch.Data()) {
        Release();
        return false;
    }
    // Rows move to lower offsets in ascending order. The destination r*newRow never passes its
    // source, since newRow <= rowBytes, so unread rows survive; the scratch covers a row that
    // overlaps its own destination.
    for (uint32_t r = 0; r < h; ++r) {
        std::memcpy(scratch.Data(), pixels + size_t{y + r} * rowBytes + size_t{x} * channels, newRow);
        std::memcpy(pixels + r * newRow, scratch.Data(), newRow);
    }
    // Shrinks the block but keeps room for 4 bytes per pixel.
    auto* shrunk = static_cast<uint8_t*>(std::realloc(pixels, size_t{w} * h * 4));
    if (!shrunk) {
        Release();
        return false;
    }
    pixels = shrunk;
    SetSizes(w, h);
    return true;
}

bool KVRIMG::ResizeCentered(uint32_t w, uint32_t h, const uint8_t* fill)
{
    if (IsEmpty())
        return false;
    if (w == 0 || h == 0 || uint64_t{w} * h * 4 > kMaxBlockBytes) {
        Release();
        return false;
    }
    if (w == width && h == height)
        return true;
    // Each axis on its own: crop at (old - new) / 2 where smaller, place at
    // (new - old) / 2 where larger.
    const uint32_t srcX = w < width ? (width - w) / 2 : 0, dstX = w > width ? (w - width) / 2 : 0;
    // Width 10 to 7 gives srcX 1 and spanX 7; width 7 to 10 gives dstX 1. An odd difference puts
    // the extra column on the right.
    const uint32_t srcY = h < height ? (height - h) / 2 : 0, dstY = h > height ? (h - height) / 2 : 0;
    const uint32_t spanX = std::min(w, width), spanY = std::min(h, height);
    // A separate block, kept at 4 bytes per pixel, because the old pixels are still read after the
    // canvas is filled.
    auto* canvas = static_cast<uint8_t*>(std::malloc(size_t{w} * h * 4));
    if (!canvas) {
        Release();
        return false;
    }
    const size_t newRow = size_t{w} * channels;
    uint8_t pixel[4] = {};
    // fill supplies channels bytes in storage order; null leaves zeros.
    if (fill)
        std::memcpy(pixel, fill, channels);
    for (size_t p = 0; p < size_t{w} * h; ++p)
        std::memcpy(canvas + p * channels, pixel, channels);
    for (uint32_t r = 0; r < spanY; ++r)
        std::memcpy(canvas + size_t{dstY + r} * newRow + size_t{dstX} * channels,
                    pixels + size_t{srcY + r} * rowBytes + size_t{srcX} * channels, size_t{spanX} * channels);
    std::free(pixels);
    pixels = canvas;
    SetSizes(w, h);
    return true;
}

// The lambda runs only on the first call, so the trace record is written once. The language
// initialises the static once even if the first calls race.
uint32_t ProbeDesktopPixelFormat()
{
    // A fresh memory context of the desktop holds a one-bit bitmap, which the probe
    // turns into 4 bytes per pixel; without a desktop that is the constant answer.
    static const uint32_t value = [] {
        GPUPWDBG_Log(10, 23, 3, 1534);
        return 4u;
    }();
    return value;
}
