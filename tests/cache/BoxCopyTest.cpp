// Box copy of per-cell arrays, checked against a plain cell-by-cell reference.
#include "cache/BoxCopy.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

namespace KVR_UNITY_ID {

// The definition of the copy, one element at a time in the documented order.
template <typename T>
std::vector<T> ReferenceCopy(const std::vector<T>& source, const CopyBoxRegion& r)
{
    std::vector<T> out;
    for (int64_t x = r.xBegin; x < r.xEnd; ++x)
        for (int64_t y = r.yBegin; y < r.yEnd; ++y)
            for (int64_t z = r.zBegin; z < r.zEnd; ++z)
                out.push_back(source[(x + r.oldN0x) * r.oldNy * r.oldNz + (y + r.oldN0y) * r.oldNz +
                                     (z + r.oldN0z)]);
    return out;
}

int64_t BoxCells(const CopyBoxRegion& r)
{
    auto len = [](int32_t b, int32_t e) { return e > b ? int64_t{e} - b : 0; };
    return len(r.xBegin, r.xEnd) * len(r.yBegin, r.yEnd) * len(r.zBegin, r.zEnd);
}

struct BoxRow {
    const char* name;
    CopyBoxRegion region;
};

CopyBoxRegion Box(int x0, int x1, int y0, int y1, int z0, int z1, int ox, int oy, int oz, int nx, int ny, int nz)
{
    CopyBoxRegion r;
    r.xBegin = x0;
    r.xEnd = x1;
    r.yBegin = y0;
    r.yEnd = y1;
    r.zBegin = z0;
    r.zEnd = z1;
    r.oldN0x = ox;
    r.oldN0y = oy;
    r.oldN0z = oz;
    r.oldNx = nx;
    r.oldNy = ny;
    r.oldNz = nz;
    return r;
}

// Boxes inside a 9 x 10 x 11 source: every way the runs can or cannot join up.
const BoxRow kBoxes[] = {
    {"WholeSource", Box(0, 9, 0, 10, 0, 11, 0, 0, 0, 9, 10, 11)},
    {"InteriorCrop", Box(0, 5, 0, 4, 0, 6, 2, 3, 4, 9, 10, 11)},
    {"WholeRowsPartialY", Box(0, 3, 0, 6, 0, 11, 5, 2, 0, 9, 10, 11)},
    {"WholePlanesPartialX", Box(0, 4, 0, 10, 0, 11, 3, 0, 0, 9, 10, 11)},
    {"SingleCell", Box(0, 1, 0, 1, 0, 1, 8, 9, 10, 9, 10, 11)},
    {"LastZOnly", Box(0, 9, 0, 10, 0, 1, 0, 0, 10, 9, 10, 11)},
    {"BeginNotZero", Box(2, 5, 1, 4, 3, 7, -1, 2, 0, 9, 10, 11)},
    {"NegativeBeginPositiveOffset", Box(-2, 1, -3, 2, -4, 0, 4, 5, 6, 9, 10, 11)},
};

class BoxCopyRows : public ::testing::TestWithParam<BoxRow> {};

TEST_P(BoxCopyRows, FloatAndU16MatchTheReferenceAndStopAtTheBoxSize)
{
    const CopyBoxRegion& r = GetParam().region;
    const int64_t cells = int64_t{r.oldNx} * r.oldNy * r.oldNz;
    const int64_t box = BoxCells(r);

    std::vector<float> sourceF(cells);
    std::vector<uint16_t> sourceU(cells);
    for (int64_t i = 0; i < cells; ++i) {
        sourceF[i] = static_cast<float>(i) * 0.5f - 7.0f;
        sourceU[i] = static_cast<uint16_t>(i * 37 + 1);
    }
    // One element more than the box: the copy must not write past the packed box.
    std::vector<float> outF(box + 1, -1234.5f);
    std::vector<uint16_t> outU(box + 1, 0xBEEF);
    ASSERT_EQ(CopyBoxFloat(sourceF.data(), outF.data(), &r), 1);
    ASSERT_EQ(CopyBoxU16(sourceU.data(), outU.data(), &r), 1);

    const auto expectF = ReferenceCopy(sourceF, r);
    const auto expectU = ReferenceCopy(sourceU, r);
    EXPECT_EQ(std::vector<float>(outF.begin(), outF.begin() + box), expectF);
    EXPECT_EQ(std::vector<uint16_t>(outU.begin(), outU.begin() + box), expectU);
    EXPECT_EQ(outF[box], -1234.5f);
    EXPECT_EQ(outU[box], 0xBEEF);
}

TEST_P(BoxCopyRows, InPlaceGivesTheSameAsACopyAside)
{
    // Grid minimizing may pack a field into its own storage: the packed box never
    // overtakes the cells still to be read.
    const CopyBoxRegion& r = GetParam().region;
    const int64_t cells = int64_t{r.oldNx} * r.oldNy * r.oldNz;
    std::vector<float> data(cells);
    std::iota(data.begin(), data.end(), 1.0f);
    const auto expect = ReferenceCopy(data, r);
    ASSERT_EQ(CopyBoxFloat(data.data(), data.data(), &r), 1);
    EXPECT_EQ(std::vector<float>(data.begin(), data.begin() + static_cast<int64_t>(expect.size())), expect);
}

INSTANTIATE_TEST_SUITE_P(Boxes, BoxCopyRows, ::testing::ValuesIn(kBoxes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BoxCopy, ReservedWordsAreNotRead)
{
    CopyBoxRegion r = Box(0, 2, 0, 3, 0, 4, 1, 1, 1, 4, 5, 6);
    std::vector<float> source(4 * 5 * 6);
    std::iota(source.begin(), source.end(), 0.0f);
    std::vector<float> plain(24), withReserved(24);
    ASSERT_EQ(CopyBoxFloat(source.data(), plain.data(), &r), 1);
    r.newN0x = 1000;
    r.newN0y = -1000;
    r.newN0z = 77;
    ASSERT_EQ(CopyBoxFloat(source.data(), withReserved.data(), &r), 1);
    EXPECT_EQ(plain, withReserved);
}

TEST(BoxCopy, BitsMoveUnchanged)
{
    // NaN payloads, negative zero and denormals survive: the copy never goes through
    // floating-point arithmetic.
    const uint32_t patterns[] = {0x7FA00001u, 0xFFC12345u, 0x80000000u, 0x00000001u, 0x7F800000u, 0x3F800000u,
                                 0xFF800000u, 0x807FFFFFu};
    std::vector<float> source(8 * 8 * 8);
    for (size_t i = 0; i < source.size(); ++i) std::memcpy(&source[i], &patterns[i % 8], 4);
    const CopyBoxRegion r = Box(0, 8, 0, 8, 0, 5, 0, 0, 3, 8, 8, 8);
    std::vector<float> out(8 * 8 * 5);
    ASSERT_EQ(CopyBoxFloat(source.data(), out.data(), &r), 1);
    const auto expect = ReferenceCopy(source, r);
    ASSERT_EQ(out.size(), expect.size());
    EXPECT_EQ(std::memcmp(out.data(), expect.data(), out.size() * 4), 0);
}

struct EmptyRow {
    const char* name;
    CopyBoxRegion region;
};

// An empty range on any axis copies nothing and succeeds, even with offsets or sizes
// that would be out of range for a non-empty box.
const EmptyRow kEmpty[] = {
    {"EmptyX", Box(3, 3, 0, 8, 0, 8, 0, 0, 0, 8, 8, 8)},
    {"EmptyY", Box(0, 8, 5, 5, 0, 8, 0, 0, 0, 8, 8, 8)},
    {"EmptyZ", Box(0, 8, 0, 8, 0, 0, 0, 0, 0, 8, 8, 8)},
    {"ReversedZ", Box(0, 8, 0, 8, 6, 2, 0, 0, 0, 8, 8, 8)},
    {"EmptyWithWildOffset", Box(0, 0, 0, 8, 0, 8, 1 << 30, 0, 0, 8, 8, 8)},
};

TEST(BoxCopy, EmptyRangesCopyNothingAndSucceed)
{
    std::vector<float> source(512, 3.0f);
    std::vector<uint16_t> sourceU(512, 3);
    for (const EmptyRow& row : kEmpty) {
        SCOPED_TRACE(row.name);
        std::vector<float> out(4, -1.0f);
        std::vector<uint16_t> outU(4, 9);
        EXPECT_EQ(CopyBoxFloat(source.data(), out.data(), &row.region), 1);
        EXPECT_EQ(CopyBoxU16(sourceU.data(), outU.data(), &row.region), 1);
        EXPECT_EQ(out, std::vector<float>(4, -1.0f));
        EXPECT_EQ(outU, std::vector<uint16_t>(4, 9));
    }
}

TEST(BoxCopy, NullArraysOrRegionGiveZero)
{
    const CopyBoxRegion r = Box(0, 8, 0, 8, 0, 8, 0, 0, 0, 8, 8, 8);
    std::vector<float> f(512, 1.0f), outF(512, 0.0f);
    std::vector<uint16_t> u(512, 1), outU(512, 0);
    EXPECT_EQ(CopyBoxFloat(nullptr, outF.data(), &r), 0);
    EXPECT_EQ(CopyBoxFloat(f.data(), nullptr, &r), 0);
    EXPECT_EQ(CopyBoxFloat(f.data(), outF.data(), nullptr), 0);
    EXPECT_EQ(CopyBoxU16(nullptr, outU.data(), &r), 0);
    EXPECT_EQ(CopyBoxU16(u.data(), nullptr, &r), 0);
    EXPECT_EQ(CopyBoxU16(u.data(), outU.data(), nullptr), 0);
    EXPECT_EQ(outF, std::vector<float>(512, 0.0f));
    EXPECT_EQ(outU, std::vector<uint16_t>(512, 0));
}

TEST(BoxCopy, BoxesReachingOutsideTheSourceAreRefused)
{
    // Each row is one cell too far on one side of one axis (or overflows 32 bits).
    const CopyBoxRegion rows[] = {
        Box(0, 9, 0, 8, 0, 8, 0, 0, 0, 8, 8, 8),   Box(0, 8, 0, 8, 0, 8, -1, 0, 0, 8, 8, 8),
        Box(0, 8, 0, 8, 0, 8, 0, 1, 0, 8, 8, 8),   Box(0, 8, 0, 8, 0, 8, 0, 0, -1, 8, 8, 8),
        Box(0, 8, 0, 8, 1, 9, 0, 0, 0, 8, 8, 8),   Box(-1, 7, 0, 8, 0, 8, 0, 0, 0, 8, 8, 8),
        Box(0, 8, 0, 8, 0, 8, 0x7FFFFFFF, 0, 0, 8, 8, 8),
    };
    std::vector<float> source(512, 1.0f);
    std::vector<uint16_t> sourceU(512, 1);
    for (const CopyBoxRegion& r : rows) {
        std::vector<float> out(600, 0.0f);
        std::vector<uint16_t> outU(600, 0);
        EXPECT_EQ(CopyBoxFloat(source.data(), out.data(), &r), 0);
        EXPECT_EQ(CopyBoxU16(sourceU.data(), outU.data(), &r), 0);
        EXPECT_EQ(out, std::vector<float>(600, 0.0f));
        EXPECT_EQ(outU, std::vector<uint16_t>(600, 0));
    }
}

TEST(BoxCopy, SourceIndicesBeyond32Bits)
{
    // A 2 x 65536 x 65536 source of 16-bit cells spans 16 GiB of address space, only
    // the touched pages of which become memory. Cells of the second plane sit beyond
    // 2^32 elements, where 32-bit index products would wrap.
    const int32_t n = 65536;
    const size_t cells = size_t{2} * n * n;
    void* map = mmap(nullptr, cells * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED) GTEST_SKIP() << "no address space for the 16 GiB source";
    auto* source = static_cast<uint16_t*>(map);
    const size_t base = size_t{1} * n * n + size_t{40000} * n + 60000;
    for (int z = 0; z < 5; ++z) source[base + z] = static_cast<uint16_t>(100 + z);
    source[60000 + size_t{40000} * n] = 7;  // where a wrapped index would land

    CopyBoxRegion r = Box(0, 1, 0, 1, 0, 5, 1, 40000, 60000, 2, n, n);
    uint16_t out[5] = {};
    EXPECT_EQ(CopyBoxU16(source, out, &r), 1);
    for (int z = 0; z < 5; ++z) EXPECT_EQ(out[z], 100 + z);
    munmap(map, cells * 2);
}

}  // namespace KVR_UNITY_ID
