// The 16-bit colour the forces stage stores from an effector's colour answer.
#include <gtest/gtest.h>

#include <limits>

#include "simulation/ForceLists.h"

namespace KVR_UNITY_ID {

TEST(ColorWord, ClampsInsteadOfWrapping)
{
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float value;
        uint16_t stored;
    } cases[] = {
        {0.0f, 0},          {1.0f, 65535},       {0.5f, 32767},  // 32767.5 truncated
        {1.0f / 65535.0f, 1}, {0.99999f, 65534}, {1.5f, 65535},  {2.0f, 65535},
        {-0.2f, 0},         {-1e30f, 0},         {1e30f, 65535}, {inf, 65535},
        {-inf, 0},          {std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(forces::ColorWord(c.value), c.stored) << c.value;
}

}  // namespace KVR_UNITY_ID
