/*
 * Tests the three-dimensional buffer templates: byte layout and element addressing, how each
 * KVRBUF3D variant treats a change of size, resizing to zero and back, and sizes whose product
 * overflows. It then checks the PW_3D_DATA layout, limits and refusals. Each memset over a whole
 * block lets the address sanitizer catch a block smaller than its reported byte size.
 */
#include "preview/Buffer3D.h"

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace KVR_UNITY_ID {

TEST(KVRBUF3D, AddressingAndSizes)
{
    KVRBUF3D<0, 0> buf;
    ASSERT_NE(buf.Resize(8, 10, 20, 4), nullptr);
    // Resize takes the element bytes and then three counts: rows are 8 * 10 = 80 bytes, slices 80
    // * 20 = 1600, and the block 1600 * 4 = 6400.
    EXPECT_EQ(buf.rowBytes, 80u);
    EXPECT_EQ(buf.sliceBytes, 1600u);
    EXPECT_EQ(buf.byteSize, 6400u);
    // Element (1, 2, 3) lies 3 slices, 2 rows and 1 element of 8 bytes in.
    EXPECT_EQ(buf.Element(1, 2, 3), buf.data + 3 * 1600 + 2 * 80 + 8);
    EXPECT_EQ(buf.ElementOffset(1, 2, 3), 3u * 1600 + 2 * 80 + 8);
    // 165 is 2 * 80 + 5.
    EXPECT_EQ(buf.RowOffset(2, 5), 165u);
    std::memset(buf.data, 1, buf.byteSize);  // the whole block is ours (ASan checks)
}

TEST(KVRBUF3D, VariantsTreatAChangeOfSizeDifferently)
{
    // Variant 1 keeps its block when it shrinks or grows back within capacity, so the pointer and
    // the capacity stay the same.
    KVRBUF3D<1, 0> keep;
    void* first = keep.Resize(1, 100, 1, 1);
    ASSERT_NE(first, nullptr);
    uint64_t capacity = keep.capacity;
    EXPECT_GE(capacity, 100u);
    EXPECT_EQ(keep.Resize(1, 50, 1, 1), first);
    EXPECT_EQ(keep.Resize(1, 100, 1, 1), first);
    EXPECT_EQ(keep.capacity, capacity);
    EXPECT_EQ(keep.Resize(1, 100, 1, 1), first);  // same size: same pointer

    // Variant 0 reallocates to fit, so capacity follows the requested size in both directions.
    KVRBUF3D<0, 0> fit;
    ASSERT_NE(fit.Resize(1, 100, 1, 1), nullptr);
    ASSERT_NE(fit.Resize(1, 50, 1, 1), nullptr);
    EXPECT_EQ(fit.capacity, 50u);
    ASSERT_NE(fit.Resize(1, 100, 1, 1), nullptr);
    EXPECT_EQ(fit.capacity, 100u);

    // Variant 2 adopts a block handed to it. A new size returns null with byteSize 0, and only the
    // next Resize allocates.
    KVRBUF3D<2, 0> drop(std::malloc(16 * 4), 16, 2, 2, 1);
    void* same = drop.data;
    EXPECT_EQ(drop.Resize(16, 2, 2, 1), same);
    EXPECT_EQ(drop.Resize(16, 4, 4, 1), nullptr);
    EXPECT_EQ(drop.byteSize, 0u);
    void* fresh = drop.Resize(16, 4, 4, 1);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(drop.byteSize, 256u);
    std::memset(fresh, 2, 256);
}

TEST(KVRBUF3D, ResizeToZeroAndBackUnderASan)
{
    KVRBUF3D<0, 0> a;
    KVRBUF3D<1, 0> b;
    for (KVRBUF3DBase* buf : {static_cast<KVRBUF3DBase*>(&a), static_cast<KVRBUF3DBase*>(&b)}) {
        ASSERT_NE(buf->Resize(4, 8, 8, 8), nullptr);
        EXPECT_NE(buf->Resize(4, 0, 8, 8), nullptr);  // a zero-byte block, not a freed one
        EXPECT_EQ(buf->byteSize, 0u);
        ASSERT_NE(buf->Resize(4, 8, 8, 2), nullptr);
        std::memset(buf->data, 3, buf->byteSize);
    }
    // Destruction frees each block once (ASan reports a double free).
}

TEST(KVRBUF3D, OverflowingSizesFailWithEveryMemberZero)
{
    KVRBUF3D<0, 0> buf;
    ASSERT_NE(buf.Resize(1, 10, 10, 10), nullptr);
    // 2^32 element bytes times a row of 2^32 already exceeds 64 bits, so the size product
    // overflows before any allocation.
    EXPECT_EQ(buf.Resize(1ull << 32, 1ull << 32, 2, 1), nullptr);
    EXPECT_EQ(buf.data, nullptr);
    EXPECT_EQ(buf.nx, 0u);
    EXPECT_EQ(buf.byteSize, 0u);
    EXPECT_EQ(buf.capacity, 0u);
    ASSERT_NE(buf.Resize(2, 3, 3, 3), nullptr);  // usable again
    EXPECT_EQ(buf.byteSize, 54u);
}

TEST(PW3DData, LayoutAndLimits)
{
    // SDColor voxels take 12 bytes: rows are 4 * 12 = 48, slices 192 and the grid 768. maxX and
    // maxZ are the last index, 3.
    PW_3D_DATA<float, SDColor> grid;
    ASSERT_TRUE(grid.Resize(4, 4, 4));
    EXPECT_EQ(grid.rowBytes, 48u);
    EXPECT_EQ(grid.sliceBytes, 192u);
    EXPECT_EQ(grid.byteSize, 768u);
    EXPECT_EQ(grid.voxelCount, 64u);
    EXPECT_EQ(grid.maxX, 3.0f);
    EXPECT_EQ(grid.maxZ, 3.0f);
    std::memset(grid.data, 0, grid.byteSize);

    PW_3D_DATA<unsigned char, SDAColor> bytes;
    EXPECT_EQ(bytes.kVoxelBytes, 4u);
    // 2 * 3 * 4 voxels of 4 bytes give 96.
    ASSERT_TRUE(bytes.Resize(2, 3, 4));
    EXPECT_EQ(bytes.byteSize, 96u);

    // 1024^3 voxels of 12 bytes do not fit 32-bit byte sizes: refused, members 0.
    EXPECT_FALSE(grid.Resize(1024, 1024, 1024));
    EXPECT_EQ(grid.data, nullptr);
    EXPECT_EQ(grid.nx, 0u);
    EXPECT_EQ(grid.byteSize, 0u);
    ASSERT_TRUE(grid.Resize(2, 2, 2));
    EXPECT_TRUE(grid.Resize(0, 0, 0));  // to nothing and back
    EXPECT_EQ(grid.byteSize, 0u);
    ASSERT_TRUE(grid.Resize(3, 3, 3));
    std::memset(grid.data, 1, grid.byteSize);
}

}  // namespace KVR_UNITY_ID
