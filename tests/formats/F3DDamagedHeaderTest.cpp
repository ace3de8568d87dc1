// Damaged attribute messages in an object header: HDF5 decodes them trusting the sizes of
// their name, datatype and dataspace, so our readers check the header first. Each
// damaged file is refused by the header load and the frame load, under the sanitizers.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "cache/KvcFrameFixture.h"
#include "core/SmokeDynamicsMem.h"
#include "F3DTestSupport.h"

namespace KVR_UNITY_ID {

using namespace f3dtest;

std::vector<char> ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::vector<char>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(F3DDamagedHeaderTest, OversizedAttributePartsAreRefusedBeforeHdf5DecodesThem)
{
    TempDir dir;
    auto src = kvctest::NewObject();
    kvctest::FillFrame(*src, CHANNEL_SMOKE, kvctest::Dims{8, 8, 8});
    vfFrameIOInfo info;
    ASSERT_EQ(src->SaveOutput(dir.W("base.f3d").c_str(), CHANNEL_SMOKE, &info, 2), 1);
    const std::vector<char> base = ReadAll(dir / "base.f3d");

    // Attributes of the root, of the metadata group and of a layer group; the size fields
    // of a version 1 attribute message sit just before its name.
    struct Row {
        const char* attribute;
        int field;  ///< 0 name size, 1 datatype size, 2 dataspace size
    };
    const Row rows[] = {{"version_number", 2}, {"Nmax", 1}, {"Spacing", 0},
                        {"data_window", 2},    {"extents", 1}, {"class_name", 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.attribute << " field " << row.field);
        const std::string name(row.attribute, std::strlen(row.attribute) + 1);  // with its zero
        const auto at = std::search(base.begin(), base.end(), name.begin(), name.end());
        ASSERT_NE(at, base.end());
        const size_t nameAt = static_cast<size_t>(at - base.begin());
        ASSERT_GE(nameAt, 8u);
        std::vector<char> damaged = base;
        ASSERT_EQ(damaged[nameAt - 8], 1) << "a version 1 attribute message";
        const size_t field = nameAt - 6 + 2 * static_cast<size_t>(row.field);
        damaged[field] = static_cast<char>(0xE8);
        damaged[field + 1] = static_cast<char>(0xFF);
        const std::string path = dir / (std::string(row.attribute) + std::to_string(row.field) + ".f3d");
        WriteAll(path, damaged);

        auto object = kvctest::NewObject();
        vfCacheHeader header;
        EXPECT_EQ(object->LoadOutputHeader(WidenBytes(path).c_str(), &header), 0);
        EXPECT_EQ(object->LoadOutput(WidenBytes(path).c_str(), &info, 0, 0xFFFFF, 0), 8);
    }
}

TEST(F3DDamagedHeaderTest, AttributeValuesPastTheirMessageAreRefused)
{
    TempDir dir;
    auto src = kvctest::NewObject();
    kvctest::FillFrame(*src, CHANNEL_SMOKE, kvctest::Dims{8, 8, 8});
    vfFrameIOInfo info;
    ASSERT_EQ(src->SaveOutput(dir.W("base.f3d").c_str(), CHANNEL_SMOKE, &info, 2), 1);
    const std::vector<char> base = ReadAll(dir / "base.f3d");
    // A one-dimensional attribute whose element count grows by one: its values would run
    // past the message (the parts' sizes are unchanged).
    for (const char* attribute : {"data_window", "extents", "version_number"}) {
        SCOPED_TRACE(attribute);
        const std::string name(attribute, std::strlen(attribute) + 1);
        const auto at = std::search(base.begin(), base.end(), name.begin(), name.end());
        ASSERT_NE(at, base.end());
        const size_t nameAt = static_cast<size_t>(at - base.begin());
        std::vector<char> damaged = base;
        ASSERT_EQ(damaged[nameAt - 8], 1);
        uint16_t nameSize, typeSize;
        std::memcpy(&nameSize, &damaged[nameAt - 6], 2);
        std::memcpy(&typeSize, &damaged[nameAt - 4], 2);
        const size_t spaceAt = nameAt + ((nameSize + 7u) & ~7u) + ((typeSize + 7u) & ~7u);
        ASSERT_EQ(damaged[spaceAt], 1) << "a version 1 dataspace";
        ASSERT_EQ(damaged[spaceAt + 1], 1) << "of one dimension";
        uint64_t n;
        std::memcpy(&n, &damaged[spaceAt + 8], 8);
        n += 1;
        std::memcpy(&damaged[spaceAt + 8], &n, 8);
        const std::string path = dir / (std::string(attribute) + ".f3d");
        WriteAll(path, damaged);
        auto object = kvctest::NewObject();
        vfCacheHeader header;
        EXPECT_EQ(object->LoadOutputHeader(WidenBytes(path).c_str(), &header), 0);
        EXPECT_EQ(object->LoadOutput(WidenBytes(path).c_str(), &info, 0, 0xFFFFF, 0), 8);
    }
}

TEST(F3DDamagedHeaderTest, AZeroChunkSizeIsRefusedBeforeHdf5OpensTheDataset)
{
    TempDir dir;
    auto src = kvctest::NewObject();
    kvctest::FillFrame(*src, CHANNEL_SMOKE, kvctest::Dims{8, 8, 8});
    vfFrameIOInfo info;
    ASSERT_EQ(src->SaveOutput(dir.W("base.f3d").c_str(), CHANNEL_SMOKE, &info, 2), 1);
    std::vector<char> bytes = ReadAll(dir / "base.f3d");
    // The smoke layer's layout message (version 3, chunked, two dimensions: 512 values of
    // 4 bytes); its chunk size of 512 becomes 0.
    size_t found = 0, at = 0;
    for (size_t i = 0; i + 19 <= bytes.size(); ++i) {
        uint32_t chunk, element;
        std::memcpy(&chunk, &bytes[i + 11], 4);
        std::memcpy(&element, &bytes[i + 15], 4);
        if (bytes[i] == 3 && bytes[i + 1] == 2 && bytes[i + 2] == 2 && chunk == 512 && element == 4) {
            at = i;
            ++found;
        }
    }
    ASSERT_EQ(found, 1u);
    std::memset(&bytes[at + 11], 0, 4);
    WriteAll(dir / "zero_chunk.f3d", bytes);
    auto object = kvctest::NewObject();
    EXPECT_EQ(object->LoadOutput(dir.W("zero_chunk.f3d").c_str(), &info, 0, 0xFFFFF, 0), 8);
}

}  // namespace KVR_UNITY_ID
