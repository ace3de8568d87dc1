// The kvrprocess tool on frames written by kvrgen: exclusion, minimizing, threads, the
// stop after k frames, skipping of existing files, retiming's present end and the
// command line's errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "cache/KvcTestFile.h"
#include "core/SmokeDynamicsMem.h"
#include "support/RunProgram.h"

namespace {

const std::string kTool = std::string(KVR_TOOLS_DIR) + "/kvrprocess";
const std::string kGenerator = std::string(KVR_TOOLS_DIR) + "/kvrgen";

class ProcessToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const RunResult gen = RunProgram(kGenerator, {"--out", In(), "--frames", "1", "4", "--size", "20"});
        ASSERT_EQ(gen.exitCode, 0) << gen.err;
    }
    std::string In() const { return (dir.path() / "gen_.kvc").string(); }
    std::string Out() const { return (dir.path() / "out_.kvc").string(); }
    std::filesystem::path OutFile(int n) const
    {
        char name[32];
        std::snprintf(name, sizeof name, "out_%04d.kvc", n);
        return dir.path() / name;
    }
    static std::unique_ptr<SmokeDynamicsMem> Load(const std::filesystem::path& p)
    {
        auto o = std::make_unique<SmokeDynamicsMem>();
        vfFrameIOInfo info;
        EXPECT_EQ(o->LoadOutput(p.wstring().c_str(), &info, 0, 0xFFFFF, 0), 1) << p;
        return o;
    }

    kvctest::TempDir dir;
};

TEST_F(ProcessToolTest, ExcludesMinimizesAndStops)
{
    const RunResult r = RunProgram(kTool, {"--in", In(), "--out", Out(), "--frames", "1", "4", "--exclude",
                                           "temp,tex", "--minimize", "--threads", "3", "--stop-after", "3"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[2] Channels: IN [vel smoke fuel oxy temp tex col ] OUT [vel smoke fuel oxy col ]"),
              std::string::npos)
        << r.out;
    for (int n = 1; n <= 3; ++n) ASSERT_TRUE(std::filesystem::exists(OutFile(n))) << n;
    EXPECT_FALSE(std::filesystem::exists(OutFile(4)));
    auto in = Load(dir.path() / "gen_0003.kvc");
    auto out = Load(OutFile(3));
    EXPECT_EQ(out->channelMask & (CHANNEL_TEMP | CHANNEL_TEX), 0u);
    EXPECT_LE(out->cellCount, in->cellCount);

    // Again with skipping: nothing is rewritten, the fourth frame is added.
    const auto before = std::filesystem::last_write_time(OutFile(2));
    const RunResult again =
        RunProgram(kTool, {"--in", In(), "--out", Out(), "--frames", "1", "4", "--skip-existing"});
    ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_EQ(std::filesystem::last_write_time(OutFile(2)), before);
    EXPECT_TRUE(std::filesystem::exists(OutFile(4)));
}

TEST_F(ProcessToolTest, RetimingEndsWithTheMissingBurn)
{
    // Output frames at 1, 1.5, 2, 2.5 and 3: each ends with the partial step's burn.
    const RunResult r =
        RunProgram(kTool, {"--in", In(), "--out", Out(), "--frames", "1", "4", "--retime", "--step", "0.5"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("not available"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("processed 5 output frame(s), result 0"), std::string::npos) << r.out;
    for (int n = 1; n <= 5; ++n) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(std::filesystem::exists(OutFile(n)));
        auto out = Load(OutFile(n));
        EXPECT_GT(out->cellCount, 0);
        EXPECT_NE(out->GetField(FIELD_OUT_SMOKE), nullptr);
        EXPECT_NE(out->GetField(FIELD_OUT_FIRE), nullptr);
    }
    EXPECT_FALSE(std::filesystem::exists(OutFile(6)));
}

TEST_F(ProcessToolTest, BadCommandLines)
{
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--in", In(), "--frames", "1", "2"},
          std::vector<std::string>{"--in", In(), "--out", Out(), "--frames", "3", "2"},
          std::vector<std::string>{"--in", In(), "--out", Out(), "--frames", "1", "2", "--threads", "0"},
          std::vector<std::string>{"--in", In(), "--out", Out(), "--frames", "1", "2", "--exclude", "heat"},
          std::vector<std::string>{"--in", In(), "--out", Out(), "--frames", "1", "2", "--times", "1.5"}}) {
        const RunResult r = RunProgram(kTool, args);
        EXPECT_EQ(r.exitCode, 2) << args.back() << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(OutFile(1)));
}

}  // namespace
