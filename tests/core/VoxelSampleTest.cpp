/*
 * Fills a VoxelSample with a repeated byte pattern and checks that InitVoxelSample returns the
 * pointer it was given. It must also set the query start values: shade mode 1, white colour, no
 * texture in either texture set, and zeroed fields, flags, velocity, accumulators and reserved
 * bytes. The two shader words it is given must keep their values.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/VoxelSample.h"

namespace KVR_UNITY_ID {

TEST(VoxelSample, InitGivesTheQueryStartValuesAndKeepsTheShaderWords)
{
    VoxelSample sample;
    std::memset(static_cast<void*>(&sample), 0x5A, sizeof sample);  // stale garbage
    // Set to values that differ from the fill, to show Init keeps these two words.
    sample.shadeSwitch = 7;
    sample.reserved4 = 0xDEADBEEF;

    EXPECT_EQ(InitVoxelSample(&sample), &sample);

    EXPECT_EQ(sample.shadeMode, 1);
    EXPECT_EQ(sample.shadeSwitch, 7);
    EXPECT_EQ(sample.reserved4, 0xDEADBEEFu);
    for (float c : sample.color) EXPECT_EQ(c, 1.0f);
    EXPECT_EQ(sample.texture.x, kNoTexture);
    EXPECT_EQ(sample.texture.y, 0.0f);
    EXPECT_EQ(sample.textureB.x, kNoTexture);
    EXPECT_EQ(sample.textureB.z, 0.0f);
    EXPECT_EQ(sample.fuel, 0.0f);
    EXPECT_EQ(sample.smoke, 0.0f);
    EXPECT_EQ(sample.vorticity, 0.0f);
    EXPECT_EQ(sample.flags, 0u);
    EXPECT_EQ(sample.sourceWeight, 0.0f);
    EXPECT_EQ(sample.velocity, SDPoint3::Zero);
    for (float a : sample.shadeAccum) EXPECT_EQ(a, 0.0f);
    // Zeroed, although the fill left 0x5A in them.
    for (uint8_t b : sample.reserved) EXPECT_EQ(b, 0);
}

}  // namespace KVR_UNITY_ID
