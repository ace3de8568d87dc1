/*
 * Tests KVRIMG without GL: Init and its named layouts, refusal of bad sizes, conversion between
 * channel counts, byte orders and row orders, cropping, centred resizing, Erase, A2RGB, CRC8,
 * CopyTo, and the trace record of the desktop probe. Fill writes varying bytes into a fresh image,
 * and Pixel finds a pixel by x and y counted from the bottom whatever the layout. Together they
 * let a test compare two images in different layouts by content. CheckFormat* returns false when
 * the image already has the named layout, which is how the tests read it.
 */
#include "preview/KvrImage.h"
#include "platform/DebugTrace.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace KVR_UNITY_ID {

// An image whose every byte differs, in the given layout.
void Fill(KVRIMG& img, uint32_t channels, bool bgr, bool flipped, uint32_t w, uint32_t h)
{
    // An ASSERT in a void helper returns only from Fill; the calling test carries on.
    ASSERT_TRUE(img.Init(channels, bgr, w, h, flipped));
    for (uint32_t i = 0; i < img.byteSize; ++i)
        img.pixels[i] = static_cast<uint8_t>(i * 7 + 1);
}

// The colour (r, g, b) and alpha of the pixel at (x, y), y counted from the bottom row.
std::vector<uint8_t> Pixel(const KVRIMG& img, uint32_t x, uint32_t yFromBottom)
{
    // A flipped image stores the top row first, so y from the bottom is mapped to the memory row.
    uint32_t row = img.flipped ? img.height - 1 - yFromBottom : yFromBottom;
    // The size_t widening keeps row * rowBytes from being computed in 32 bits.
    const uint8_t* p = img.pixels + size_t{row} * img.rowBytes + size_t{x} * img.channels;
    // Returns colour in r, g, b order whatever the stored byte order.
    std::vector<uint8_t> out = {img.bgr ? p[2] : p[0], p[1], img.bgr ? p[0] : p[2]};
    if (img.channels == 4)
        out.push_back(p[3]);
    return out;
}

TEST(KVRIMGFormat, NamedLayouts)
{
    KVRIMG png;
    // A 4x2 PNG layout has 3 channels, so rowBytes is 4 * 3 = 12 and byteSize is 12 * 2 = 24;
    // there is no row padding.
    ASSERT_TRUE(png.InitPNG(4, 2));
    EXPECT_EQ(png.channels, 3u);
    EXPECT_FALSE(png.bgr);
    EXPECT_TRUE(png.flipped);
    EXPECT_EQ(png.glFormat, 0x1907u);
    // False means the image matches the PNG layout; true from CheckFormatBMP means it does not
    // match BMP.
    EXPECT_FALSE(png.CheckFormatPNG());
    EXPECT_TRUE(png.CheckFormatBMP());
    EXPECT_EQ(png.rowBytes, 12u);
    EXPECT_EQ(png.byteSize, 24u);

    KVRIMG win;
    ASSERT_TRUE(win.InitWin(3, 3));
    EXPECT_EQ(win.channels, 4u);  // the desktop probe's constant
    EXPECT_TRUE(win.bgr);
    EXPECT_TRUE(win.flipped);
    EXPECT_EQ(win.glFormat, 0x80E1u);
    // The probe's result matches the channel count InitWin chose above.
    EXPECT_EQ(ProbeDesktopPixelFormat(), 4u);

    KVRIMG bmp;
    ASSERT_TRUE(bmp.InitMovie(2, 2));
    // An image from InitMovie already has the BMP layout.
    EXPECT_FALSE(bmp.CheckFormatBMP());
    EXPECT_EQ(bmp.glFormat, 0x80E0u);
}

TEST(KVRIMGFormat, BadSizesAreRefusedWithoutAllocating)
{
    KVRIMG img;
    // The image starts with storage, so each refusal below must also release it, as the checks
    // after each call show.
    ASSERT_TRUE(img.Init(3, false, 2, 2, false));
    struct Case {
        uint32_t channels, w, h;
    };
    // The bad cases are channel counts of 2 and 5, zero sides, and byte counts too large: 4 *
    // 65536 * 65536 is 2^34; 0xFFFFFFFF squared wraps 32 and 64 bits; 4 * 32768 * 16385 is
    // 2147614720, just above 2^31.
    const Case bad[] = {{2, 4, 4}, {5, 4, 4}, {3, 0, 4}, {3, 4, 0}, {4, 65536, 65536}, {3, 0xFFFFFFFFu, 0xFFFFFFFFu},
                        {4, 32768, 16385}};
    for (const Case& c : bad) {
        EXPECT_FALSE(img.Init(c.channels, false, c.w, c.h, false));
        EXPECT_TRUE(img.IsEmpty());
        EXPECT_EQ(img.pixels, nullptr);
    }
}

// Every layout converts to every other and back, byte-exact.
TEST(KVRIMGFormat, ConversionTableRoundTrips)
{
    // Loops through all 2 * 2 * 2 source layouts times 2 * 2 * 2 target layouts, 64 pairs in all.
    for (uint32_t fromC : {3u, 4u})
        for (bool fromBgr : {false, true})
            for (bool fromFlip : {false, true})
                for (uint32_t toC : {3u, 4u})
                    for (bool toBgr : {false, true})
                        for (bool toFlip : {false, true}) {
                            SCOPED_TRACE(testing::Message() << fromC << fromBgr << fromFlip << " -> " << toC << toBgr
                                                            << toFlip);
                            KVRIMG img;
                            Fill(img, fromC, fromBgr, fromFlip, 5, 3);
                            // Alpha is set to 255 because converting from 3 back to 4 channels is
                            // expected to restore it as 255; only then can the round trip match
                            // byte for byte.
                            if (fromC == 4)
                                for (uint32_t p = 0; p < img.pixelCount; ++p)
                                    img.pixels[p * 4 + 3] = 255;  // 3 channels cannot keep alpha
                            // A copy of the source kept for comparison after img is converted in
                            // place.
                            KVRIMG original(img);
                            ASSERT_TRUE(img.FormatTo(toC, toBgr, toFlip));
                            // False means the conversion reached exactly the requested layout.
                            EXPECT_FALSE(img.CheckFormat(toC, toBgr, toFlip));
                            for (uint32_t y = 0; y < 3; ++y)
                                for (uint32_t x = 0; x < 5; ++x) {
                                    std::vector<uint8_t> a = Pixel(original, x, y), b = Pixel(img, x, y);
                                    // Only colour is compared, because one side of the pair may
                                    // have no alpha.
                                    a.resize(3);
                                    b.resize(3);
                                    ASSERT_EQ(a, b) << x << "," << y;
                                }
                            // Converting back to the starting layout must restore every byte.
                            ASSERT_TRUE(img.FormatTo(fromC, fromBgr, fromFlip));
                            EXPECT_EQ(img.byteSize, original.byteSize);
                            EXPECT_EQ(0, std::memcmp(img.pixels, original.pixels, original.byteSize));
                        }
}

TEST(KVRIMGFormat, FourToThreeBgraFlippedToBmp)
{
    KVRIMG img;
    ASSERT_TRUE(img.Init(4, true, 1, 2, true));
    const uint8_t px[8] = {1, 2, 3, 4, 5, 6, 7, 8};  // top row, then bottom row
    std::memcpy(img.pixels, px, 8);
    ASSERT_TRUE(img.FormatToBMP());
    // The BMP layout is 3-channel BGR with the bottom row first. The bottom row 5, 6, 7 therefore
    // comes first, the alpha bytes 4 and 8 are dropped, and the byte order stays as BGR.
    const uint8_t expected[6] = {5, 6, 7, 1, 2, 3};  // bottom row first, alpha gone
    EXPECT_EQ(img.channels, 3u);
    EXPECT_EQ(0, std::memcmp(img.pixels, expected, 6));
    KVRIMG empty;
    EXPECT_FALSE(empty.FormatToPNG());
}

TEST(KVRIMGEdit, CropCases)
{
    KVRIMG img;
    Fill(img, 3, false, false, 5, 4);
    KVRIMG original(img);
    // A crop covering the whole image succeeds and changes no bytes.
    EXPECT_TRUE(img.Crop(0, 0, 5, 4));
    EXPECT_EQ(0, std::memcmp(img.pixels, original.pixels, original.byteSize));
    // Crops a 3x2 region at x 1, y 2. In the unflipped source, each kept row starts at memory row
    // 2 + r, offset 3 bytes, with 15-byte source rows and 9-byte result rows.
    ASSERT_TRUE(img.Crop(1, 2, 3, 2));
    EXPECT_EQ(img.width, 3u);
    EXPECT_EQ(img.height, 2u);
    for (uint32_t r = 0; r < 2; ++r)
        EXPECT_EQ(0, std::memcmp(img.pixels + r * 9, original.pixels + (2 + r) * 15 + 3, 9));
    // One pixel beyond, a zero size, or an offset that wraps: released.
    KVRIMG a(original), b(original), c(original);
    // 1 + 5 exceeds the width of 5, so the crop fails and the image is released.
    EXPECT_FALSE(a.Crop(1, 0, 5, 4));
    EXPECT_TRUE(a.IsEmpty());
    EXPECT_FALSE(b.Crop(0, 0, 0, 4));
    EXPECT_TRUE(b.IsEmpty());
    // With x at 0xFFFFFFFF, x + 2 wraps to 1; the crop must still be refused.
    EXPECT_FALSE(c.Crop(0xFFFFFFFFu, 0, 2, 2));
    EXPECT_TRUE(c.IsEmpty());
}

TEST(KVRIMGEdit, ResizeCenteredCropsAndPlacesEachAxis)
{
    KVRIMG img;
    Fill(img, 3, false, false, 5, 5);
    KVRIMG original(img);
    const uint8_t fill[3] = {9, 8, 7};
    // From 5x5 to 8x2: the width grows by 3, so 1 fill column goes left and 2 go right. The height
    // shrinks by 3, so 1 row is dropped first and rows 1 and 2 are kept.
    ASSERT_TRUE(img.ResizeCentered(8, 2, fill));
    EXPECT_EQ(img.width, 8u);
    EXPECT_EQ(img.height, 2u);
    for (uint32_t r = 0; r < 2; ++r) {
        const uint8_t* row = img.pixels + r * 24;
        EXPECT_EQ(0, std::memcmp(row, fill, 3));                                       // column 0: fill
        EXPECT_EQ(0, std::memcmp(row + 3, original.pixels + (1 + r) * 15, 15));        // x offset 1, rows from 1
        for (uint32_t x = 6; x < 8; ++x)
            EXPECT_EQ(0, std::memcmp(row + x * 3, fill, 3));
    }
    // Resizing to the current size succeeds. A zero width fails and empties the image, and
    // resizing an empty image fails.
    EXPECT_TRUE(img.ResizeCentered(8, 2, fill));  // same size
    EXPECT_FALSE(img.ResizeCentered(0, 2, fill));
    EXPECT_TRUE(img.IsEmpty());
    EXPECT_FALSE(img.ResizeCentered(4, 4, fill));  // empty
}

TEST(KVRIMGEdit, EraseA2RGBCRCAndCopy)
{
    KVRIMG img;
    ASSERT_TRUE(img.Init(3, true, 1, 1, false));
    // Erase takes r, g, b, a and writes them in the image's byte order, so a BGR image holds 3, 2,
    // 1; alpha has no place in 3 channels.
    ASSERT_TRUE(img.Erase(1, 2, 3, 4));
    const uint8_t bgr[3] = {3, 2, 1};
    EXPECT_EQ(0, std::memcmp(img.pixels, bgr, 3));
    EXPECT_EQ(img.CRC8(), 0);  // 1 ^ 2 ^ 3
    // A2RGB refuses a 3-channel image and leaves its bytes untouched.
    EXPECT_FALSE(img.A2RGB());
    EXPECT_EQ(0, std::memcmp(img.pixels, bgr, 3));

    KVRIMG rgba;
    ASSERT_TRUE(rgba.Init(4, false, 2, 1, true));
    rgba.Erase(10, 20, 30, 40);
    // Copies each pixel's alpha into its colour bytes: bytes 4 to 6 of the second pixel become 40,
    // of which bytes 4 and 6 are checked.
    ASSERT_TRUE(rgba.A2RGB());
    EXPECT_EQ(rgba.pixels[4], 40);
    EXPECT_EQ(rgba.pixels[6], 40);
    // The text entry must travel with the pixels through CopyTo.
    rgba.text["name"] = "value";

    KVRIMG copy;
    ASSERT_TRUE(rgba.CopyTo(&copy));
    EXPECT_TRUE(copy.flipped);
    EXPECT_EQ(copy.text.at("name"), "value");
    EXPECT_EQ(0, std::memcmp(copy.pixels, rgba.pixels, rgba.byteSize));
    // A copy onto itself keeps the pixels.
    EXPECT_TRUE(rgba.CopyTo(&rgba));
    EXPECT_EQ(rgba.pixels[0], 40);
    // After copying onto itself, the image still has the same CRC8 as the separate copy.
    EXPECT_EQ(rgba.CRC8(), copy.CRC8());
    KVRIMG empty;
    // CRC8 of an empty image is 0, and Erase and CopyTo both fail on it.
    EXPECT_EQ(empty.CRC8(), 0);
    EXPECT_FALSE(empty.Erase(0, 0, 0, 0));
    EXPECT_FALSE(empty.CopyTo(&copy));
}

TEST(KVRIMGFormat, DesktopProbeWritesItsTraceRecordOnce)
{
    // Run alone (as ctest runs every test) the probe happens here; with other tests in
    // the same process an earlier one may have probed already.
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("kvr_probe_trace_" + std::to_string(::getpid()) + ".txt");
    // Removes any file left by an earlier run with the same process id before tracing starts.
    std::filesystem::remove(path);
    ASSERT_TRUE(GPUPWDBG_SetFile(path.c_str()));
    KVRIMG img;
    ASSERT_TRUE(img.InitWin(4, 4));
    ASSERT_TRUE(img.FormatToWin());
    EXPECT_FALSE(img.CheckFormatWin());
    // Tracing is switched off before the file is read.
    GPUPWDBG_SetFile(nullptr);
    std::ifstream in(path);
    int records = 0;
    for (std::string line; std::getline(in, line);)
        records += line == "0x0A 0x17 0x03 0x000005FE";
    std::filesystem::remove(path);
    // The record may appear at most once in any case. When this is the only test in the process,
    // the probe must run here, so the record must appear exactly once.
    EXPECT_LE(records, 1);
    if (::testing::UnitTest::GetInstance()->test_to_run_count() == 1) {
        EXPECT_EQ(records, 1);
    }
}

}  // namespace KVR_UNITY_ID
