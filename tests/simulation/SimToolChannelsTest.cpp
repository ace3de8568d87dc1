// What a kvrsim cache holds, as its users read it: every simulated channel but colour
// (the scene has no colour source), and a fuel channel whose sign is the burning state:
// positive fuel is at or above the scene's ignition temperature (fire), negative fuel
// below it. Every stage runs here, combustion included.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "RunFixture.h"
#include "core/ChannelMask.h"
#include "core/FieldIds.h"
#include "support/RunProgram.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

namespace fs = std::filesystem;
using runtest::TempFolder;

const std::string kSim = std::string(KVR_TOOLS_DIR) + "/kvrsim";

/// The ignition temperature the simulation tool's scene sets (degrees).
constexpr float kSceneIgnition = 350.0f;

TEST(SimToolChannels, SavesEveryChannelButColourAndFuelSignFollowsIgnition)
{
    RunBounded(
        [] {
            TempFolder f;
            const std::string out = (f.path / "p_.kvc").string();
            const RunResult r = RunProgram(kSim, {"--out", out, "--frames", "1", "3", "--size", "16", "16", "24",
                                                  "--threads", "2"});
            ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

            auto o = std::make_unique<SmokeDynamicsMem>();
            const std::wstring w = FromPath(f.path / "p_0003.kvc");
            ASSERT_EQ(o->LoadOutput(w.c_str(), nullptr, 0, CHANNEL_ALL, 0), 1);
            const ChannelMask saved = CHANNEL_SMOKE | CHANNEL_TEMP | CHANNEL_FIRE | CHANNEL_OXY | CHANNEL_VEL |
                                      CHANNEL_TEX | CHANNEL_FLAGS;
            EXPECT_EQ(o->channelMask & saved, saved);
            EXPECT_EQ(o->channelMask & CHANNEL_COL, 0u);
            for (FieldId id : {FIELD_COLOR_R, FIELD_COLOR_G, FIELD_COLOR_B}) EXPECT_EQ(o->fieldData[id], nullptr);
            // Nor do the other formats carry colour grids or layers, not even empty ones:
            // their names would be in the file's bytes.
            for (const std::string ending : {"f3d", "vdb"}) {
                const std::string other = (f.path / ("q_." + ending)).string();
                const RunResult run = RunProgram(kSim, {"--out", other, "--frames", "1", "1", "--size", "16", "16",
                                                        "24", "--threads", "2"});
                ASSERT_EQ(run.exitCode, 0) << run.err;
                const std::string bytes = runtest::ReadBytes(f.path / ("q_0001." + ending));
                EXPECT_NE(bytes.find("Smoke"), std::string::npos) << ending;
                EXPECT_EQ(bytes.find("Color"), std::string::npos) << ending;
            }

            const auto* fuel = static_cast<const float*>(o->fieldData[FIELD_OUT_FIRE]);
            const auto* temperature = static_cast<const float*>(o->fieldData[FIELD_OUT_TEMPERATURE]);
            ASSERT_NE(fuel, nullptr);
            ASSERT_NE(temperature, nullptr);
            // The cache truncates each temperature toward zero by less than one step of its
            // 16-bit code, so a burning cell may read that much below the ignition.
            float hottest = 0.0f;
            for (int64_t i = 0; i < o->cellCount; ++i) hottest = std::max(hottest, std::fabs(temperature[i]));
            const float step = hottest / 32766.0f;
            int64_t burning = 0, unburnt = 0, bad = 0;
            for (int64_t i = 0; i < o->cellCount; ++i) {
                if (fuel[i] > 0.0f) {
                    ++burning;
                    if (temperature[i] < kSceneIgnition - step && ++bad <= 3)
                        ADD_FAILURE() << "cell " << i << ": fuel " << fuel[i] << " at " << temperature[i];
                } else if (fuel[i] < 0.0f) {
                    ++unburnt;
                    if (temperature[i] >= kSceneIgnition && ++bad <= 3)
                        ADD_FAILURE() << "cell " << i << ": fuel " << fuel[i] << " at " << temperature[i];
                }
            }
            EXPECT_EQ(bad, 0);
            // Both states are present, so the rule is seen from both sides.
            EXPECT_GT(burning, 0);
            EXPECT_GT(unburnt, 0);
        },
        std::chrono::seconds(600));
}

}  // namespace KVR_UNITY_ID
