// The structural check that stands between outside files and the OpenVDB library.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "formats/openvdb/VdbFileCheck.h"
#include "tests/formats/VdbTestSupport.h"

namespace KVR_UNITY_ID {

using namespace vdbtest;

// Saves a smoke and temperature frame as own_0007.vdb and returns its bytes; the later whole-file
// check reopens that same path.
std::vector<uint8_t> OwnFileBytes(const TempDir& dir)
{
    SmokeDynamicsMem in;
    MakeFrame(in);
    const std::string path = dir / "own_0007.vdb";
    vfFrameIOInfo info;
    EXPECT_EQ(in.SaveOutput(W(path).c_str(), CHANNEL_SMOKE | CHANNEL_TEMP, &info, 2), 1);
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool Check(const std::vector<uint8_t>& b) { return CheckVdbBytesStructure(b.data(), b.size()); }

// Copies the bytes into a string to search them; returns std::string::npos when the text is
// absent.
size_t Find(const std::vector<uint8_t>& b, const std::string& text)
{
    const std::string s(b.begin(), b.end());
    return s.find(text);
}

TEST(VdbFileCheck, AcceptsOwnFilesAndRefusesDamagedOnes)
{
    TempDir dir;
    const std::vector<uint8_t> good = OwnFileBytes(dir);
    ASSERT_TRUE(Check(good));
    EXPECT_TRUE(CheckVdbFileStructure(dir / "own_0007.vdb"));
    EXPECT_FALSE(CheckVdbFileStructure(dir / "missing.vdb"));

    // Cut anywhere: a grid descriptor or a grid then ends past the file.
    for (size_t cut : {size_t{0}, size_t{7}, size_t{60}, good.size() / 4, good.size() / 2, good.size() - 1}) {
        // Each cut keeps only the first cut bytes, so the size 0 case checks an empty buffer.
        const std::vector<uint8_t> b(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_FALSE(Check(b)) << cut;
    }

    struct Damage {
        const char* what;
        size_t at;
        std::vector<uint8_t> bytes;
    };
    // Byte positions in the OpenVDB file header: the file version follows the 8-byte magic, and
    // the grid-offsets flag comes at 20, just before the UUID text.
    const size_t versionAt = 8, offsetsAt = 20;
    const size_t vec3i = Find(good, "vec3i");  // the first vec3i entry's byte count follows
    // The write below lands 13 bytes on, past the name text, and a further 4.
    const size_t delayed = Find(good, "__delayedload");
    ASSERT_NE(vec3i, std::string::npos);
    ASSERT_NE(delayed, std::string::npos);
    const Damage damage[] = {
        {"magic", 0, {0x21}},
        {"format older than 211", versionAt, {0xD2, 0x00}},
        {"no grid offsets", offsetsAt, {0x00}},
        {"uuid not hexadecimal", offsetsAt + 1, {'x'}},
        {"known type of another size", vec3i + 5, {13}},
        {"metadata longer than the file", vec3i + 5, {0xFF, 0xFF, 0xFF, 0x7F}},
        {"leaf table of more leaves than the grid holds", delayed + 13 + 4, {0xFF, 0xFF, 0xFF, 0x0F}},
    };
    for (const Damage& d : damage) {
        std::vector<uint8_t> b = good;
        // Damage overwrites in place and keeps the size, so only the named field differs from the
        // good file.
        std::copy(d.bytes.begin(), d.bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(d.at));
        EXPECT_FALSE(Check(b)) << d.what;
    }
}

}  // namespace KVR_UNITY_ID
