/*
 * Tests KVRIMG's BMP and PNG writers and WriteDIBToImgFile through exact byte layouts, decoding by
 * Python's PIL, and injected write faults. Each test works in its own temporary directory named by
 * process id and test name. Pattern fills an image with a fixed byte ramp, Expected renders the
 * text PIL should print for that image, and PilPixels runs python3 to print what it decodes, so
 * the two strings compare directly. Tests that need PIL skip when python3 or PIL is absent, and
 * TearDown clears any injected fault so it cannot carry into later tests.
 */
#include "preview/KvrImage.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/AtomicFile.h"
#include "platform/WideString.h"
#include "support/RunProgram.h"

namespace fs = std::filesystem;

namespace KVR_UNITY_ID {

const char* kPython = "/usr/bin/python3";

std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as bytes; a file that cannot be opened yields an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ImageFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Process id plus test name keeps parallel runs and tests apart; remove_all clears
        // leftovers from an earlier run.
        dir = fs::temp_directory_path() /
              ("kvr_img_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override
    {
        // -1 switches the injected fault off, as FailedWritesKeepTheOlderFile also does after its
        // failures.
        SetAtomicFileWriteFault(-1);
        fs::remove_all(dir);
    }
    std::wstring Wide(const std::string& name) const { return FromPath(dir / name); }

    fs::path dir;
};

bool HavePil()
{
    // Both the interpreter and the PIL import must work; either failing skips PIL checks.
    return access(kPython, X_OK) == 0 && RunProgram(kPython, {"-c", "import PIL"}).exitCode == 0;
}

// PIL's view of a file: "W H MODE" then every pixel's RGB bytes in hex, top row first.
std::string PilPixels(const fs::path& path)
{
    const char* script =
        "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\nim.load()\n"
        "print(im.width, im.height, im.mode)\nprint(im.convert('RGB').tobytes().hex())\n";
    RunResult r = RunProgram(kPython, {"-c", script, path.string()});
    // A failed script fails the test and returns whatever it printed, so the following comparison
    // also fails.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

// The expected PIL output of an image: RGB bytes top row first.
std::string Expected(const KVRIMG& img)
{
    std::ostringstream hex;
    hex << img.width << " " << img.height << " RGB\n";
    static const char* digits = "0123456789abcdef";
    for (uint32_t r = 0; r < img.height; ++r) {
        // Output is top row first; unflipped images store the bottom row first, so r = 0 reads row
        // height-1, while flipped images store the top row first.
        uint32_t row = img.flipped ? r : img.height - 1 - r;
        for (uint32_t x = 0; x < img.width; ++x) {
            // Rows step by rowBytes, which may include padding; pixels step by channels, so a
            // fourth channel is skipped.
            const uint8_t* p = img.pixels + size_t{row} * img.rowBytes + size_t{x} * img.channels;
            uint8_t rgb[3] = {img.bgr ? p[2] : p[0], p[1], img.bgr ? p[0] : p[2]};
            for (uint8_t b : rgb)
                hex << digits[b >> 4] << digits[b & 15];
        }
    }
    hex << "\n";
    return hex.str();
}

void Pattern(KVRIMG& img, uint32_t channels, bool bgr, bool flipped, uint32_t w, uint32_t h)
{
    ASSERT_TRUE(img.Init(channels, bgr, w, h, flipped));
    // Byte ramp (i*37+11) mod 256: bytes 0, 1, 2 are 11, 48, 85, and since 37 is odd any 256
    // consecutive bytes all differ.
    for (uint32_t i = 0; i < img.byteSize; ++i)
        img.pixels[i] = static_cast<uint8_t>((i * 37 + 11) & 0xFF);
}

TEST_F(ImageFilesTest, BmpLayoutAndSizes)
{
    KVRIMG img;
    Pattern(img, 3, true, false, 3, 2);
    ASSERT_TRUE(img.SaveToBMPFile(Wide("a.bmp").c_str()));
    std::string bytes = ReadAll(dir / "a.bmp");
    // Each 3-pixel 24-bit row is 9 bytes padded to 12; two rows give 24 bytes, plus the 54-byte
    // headers, 78.
    ASSERT_EQ(bytes.size(), 78u);
    EXPECT_EQ(bytes.substr(0, 2), "BM");
    auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    // Checks file size at 2, pixel data offset at 10, info header size at 14 and image size at 34.
    EXPECT_EQ(u32(2), 78u);
    EXPECT_EQ(u32(10), 54u);
    EXPECT_EQ(u32(14), 40u);
    EXPECT_EQ(u32(34), 24u);
    // The first stored row's 9 bytes are written unchanged, then padded with three zero bytes to a
    // 4-byte boundary.
    EXPECT_EQ(bytes.substr(54, 9), std::string(reinterpret_cast<char*>(img.pixels), 9));
    EXPECT_EQ(bytes.substr(63, 3), std::string(3, '\0'));

    KVRIMG four;
    Pattern(four, 3, true, false, 4, 1);
    ASSERT_TRUE(four.SaveToBMPFile(Wide("b.bmp").c_str()));
    // Four pixels make 12 bytes, already a multiple of four, so no padding follows.
    EXPECT_EQ(ReadAll(dir / "b.bmp").size(), 54u + 12u);

    if (!HavePil())
        GTEST_SKIP() << "Debian's python3 with python3-pil is missing";
    EXPECT_EQ(PilPixels(dir / "a.bmp"), Expected(img));
    EXPECT_EQ(PilPixels(dir / "b.bmp"), Expected(four));
}

TEST_F(ImageFilesTest, PngFromEveryLayoutMatchesPil)
{
    if (!HavePil())
        GTEST_SKIP() << "Debian's python3 with python3-pil is missing";
    // n numbers the files; the BMP name uses n after its increment, so p0.png pairs with p1.bmp.
    int n = 0;
    for (uint32_t c : {3u, 4u})
        for (bool bgr : {false, true})
            for (bool flipped : {false, true}) {
                SCOPED_TRACE(testing::Message() << c << bgr << flipped);
                KVRIMG img;
                Pattern(img, c, bgr, flipped, 7, 5);
                KVRIMG before(img);
                std::string name = "p";
                name += std::to_string(n++);
                name += ".png";
                ASSERT_TRUE(img.SaveToPNGFile(Wide(name).c_str()));
                EXPECT_EQ(0, std::memcmp(img.pixels, before.pixels, before.byteSize));  // unchanged
                EXPECT_FALSE(img.CheckFormat(c, bgr, flipped));
                EXPECT_EQ(PilPixels(dir / name), Expected(img));
                std::string bmp = "p";
                bmp += std::to_string(n);
                bmp += ".bmp";
                ASSERT_TRUE(img.SaveToBMPFile(Wide(bmp).c_str()));
                EXPECT_EQ(PilPixels(dir / bmp), Expected(img));
                // An exit code of -1 is taken as the checker being unavailable, and its checks are
                // skipped.
                RunResult check = RunProgram("/usr/bin/pngcheck", {(dir / name).string()});
                if (check.exitCode != -1) {
                    EXPECT_EQ(check.exitCode, 0) << check.out;
                    EXPECT_NE(check.out.find("OK"), std::string::npos) << check.out;
                }
            }
}

TEST_F(ImageFilesTest, SaveToFileOfBmpLayoutEqualsSaveToPNGFile)
{
    KVRIMG img;
    Pattern(img, 3, true, false, 6, 3);
    // SaveToFile with format code 5 must write the same bytes as SaveToPNGFile.
    ASSERT_TRUE(img.SaveToFile(Wide("f.png").c_str(), 5));
    ASSERT_TRUE(img.SaveToPNGFile(Wide("g.png").c_str()));
    EXPECT_EQ(ReadAll(dir / "f.png"), ReadAll(dir / "g.png"));
}

TEST_F(ImageFilesTest, DibHeadersAreCheckedBeforeAnyFileExists)
{
    std::vector<uint8_t> bits(64 * 4, 7);
    BITMAPINFOHEADER h;
    h.biWidth = 4;
    h.biHeight = 4;
    // Each of these bit counts must be rejected; 24 and 32 are accepted elsewhere.
    const uint16_t counts[] = {1, 4, 8, 12, 16, 48};
    for (uint16_t count : counts) {
        h.biBitCount = count;
        EXPECT_FALSE(WriteDIBToImgFile(bits.data(), h, Wide("x.png").c_str(), 5, false)) << count;
    }
    h.biBitCount = 24;
    // Zero and negative sizes are rejected, including a negative height.
    for (int32_t bad : {0, -4}) {
        h.biHeight = bad;
        EXPECT_FALSE(WriteDIBToImgFile(bits.data(), h, Wide("x.png").c_str(), 5, false));
        h.biHeight = 4;
        h.biWidth = bad;
        EXPECT_FALSE(WriteDIBToImgFile(bits.data(), h, Wide("x.png").c_str(), 5, false));
        h.biWidth = 4;
    }
    h.biCompression = 3;
    EXPECT_FALSE(WriteDIBToImgFile(bits.data(), h, Wide("x.png").c_str(), 5, false));
    // No rejected header may leave any file behind, partial or not.
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(ImageFilesTest, ThirtyTwoBitBottomUpDibBecomesRgbTopFirst)
{
    if (!HavePil())
        GTEST_SKIP() << "Debian's python3 with python3-pil is missing";
    // 2 x 2 BGRA, bottom row first.
    const uint8_t bits[16] = {1, 2, 3, 99, 4, 5, 6, 99, 7, 8, 9, 99, 10, 11, 12, 99};
    BITMAPINFOHEADER h;
    h.biWidth = 2;
    h.biHeight = 2;
    h.biBitCount = 32;
    ASSERT_TRUE(WriteDIBToImgFile(bits, h, Wide("dib.png").c_str(), 0, false));
    // Bottom-up input, so PIL's top row is the second stored row: BGR (7,8,9) and (10,11,12)
    // become RGB 090807 and 0c0b0a, the 99 alpha bytes are dropped, and the stored first row comes
    // last.
    EXPECT_EQ(PilPixels(dir / "dib.png"), "2 2 RGB\n" "090807" "0c0b0a" "030201" "060504" "\n");
}

TEST_F(ImageFilesTest, FailedWritesKeepTheOlderFile)
{
    KVRIMG img;
    Pattern(img, 3, true, false, 64, 64);
    {
        std::ofstream(dir / "old.png") << "older";
        std::ofstream(dir / "old.bmp") << "older";
    }
    // Makes atomic writes fail, so both saves must leave the existing files untouched.
    SetAtomicFileWriteFault(100);
    EXPECT_FALSE(img.SaveToPNGFile(Wide("old.png").c_str()));
    EXPECT_FALSE(img.SaveToBMPFile(Wide("old.bmp").c_str()));
    SetAtomicFileWriteFault(-1);
    EXPECT_EQ(ReadAll(dir / "old.png"), "older");
    EXPECT_EQ(ReadAll(dir / "old.bmp"), "older");
    size_t files = 0;
    for (auto& e : fs::directory_iterator(dir)) {
        (void)e;
        ++files;
    }
    // Exactly the two older files remain, so the failed writes left no temporary file.
    EXPECT_EQ(files, 2u);  // no temporary left behind

    fs::create_directories(dir / "locked");
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    // Root ignores directory permissions, so the locked-directory check runs only for other users.
    if (::geteuid() != 0) {
        EXPECT_FALSE(img.SaveToPNGFile(FromPath(dir / "locked" / "x.png").c_str()));
    }
    // A missing parent directory is not created; the save fails.
    EXPECT_FALSE(img.SaveToPNGFile(FromPath(dir / "missing" / "x.png").c_str()));
    // Restores write access so TearDown's remove_all can delete the directory.
    fs::permissions(dir / "locked", fs::perms::owner_all);
}

TEST_F(ImageFilesTest, EmptyImagesWriteNothing)
{
    // A default KVRIMG has no pixels; every save must fail and create nothing.
    KVRIMG empty;
    EXPECT_FALSE(empty.SaveToBMPFile(Wide("e.bmp").c_str()));
    EXPECT_FALSE(empty.SaveToPNGFile(Wide("e.png").c_str()));
    EXPECT_FALSE(empty.SaveToFile(Wide("e.png").c_str(), 5));
    EXPECT_TRUE(fs::is_empty(dir));
}

}  // namespace KVR_UNITY_ID
