// The real kvrconvert on a series whose frames grow, shrink and grow again: converted
// in one run (where the object keeps its storage from frame to frame) every frame comes
// out byte for byte as when it is converted alone.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/RunProgram.h"

namespace fs = std::filesystem;

namespace KVR_UNITY_ID {

const std::string kConverter = KVRCONVERT_PATH;
const std::string kGenerator = std::string(KVR_TOOLS_DIR) + "/kvrgen";

std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Pads to four digits, e.g. base "s_" and frame 5 give "s_0005.kvc"; numbers above 9999 just grow
// wider.
std::string Numbered(const std::string& base, int frame)
{
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04d", frame);
    return base + digits + ".kvc";
}

class ConvertSeries : public ::testing::Test {
protected:
    // Each test gets a fresh temporary folder; if mkdtemp fails, the test stops there.
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "kvr-series-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        std::error_code ec;
        // The error_code overload keeps teardown from throwing; a failed removal is ignored.
        fs::remove_all(dir_, ec);
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

TEST_F(ConvertSeries, FramesOfChangingSizeConvertInOneRunAsEachAlone)
{
    // Frames of three plumes of different sizes, in an order that grows, shrinks a lot,
    // grows, shrinks a little and grows again.
    struct Source {
        int size;
        int frame;
    };
    // Each entry is a plume size and a generated frame number, e.g. {24, 2} is frame 2 of the
    // size-24 plume; frame 6 of size 40 appears twice.
    const Source series[] = {{24, 2}, {40, 5}, {16, 1}, {40, 3}, {40, 6}, {24, 4}, {40, 6}};
    // Each size yields six frames, named gen16_0001.kvc through gen16_0006.kvc and so on.
    for (int size : {16, 24, 40}) {
        const RunResult g = RunProgram(kGenerator, {"--out", Path("gen" + std::to_string(size) + "_.kvc"), "--frames",
                                                    "1", "6", "--size", std::to_string(size)});
        ASSERT_EQ(g.exitCode, 0) << g.err;
    }
    const int frames = static_cast<int>(std::size(series));
    fs::create_directories(dir_ / "in");
    // Series frame f is copied from series[f - 1], giving in/s_0001.kvc through in/s_0007.kvc.
    for (int f = 1; f <= frames; ++f)
        fs::copy_file(Numbered(Path("gen" + std::to_string(series[f - 1].size) + "_"), series[f - 1].frame),
                      Numbered(Path("in/s_"), f));

    const std::vector<std::vector<std::string>> options = {{}, {"-m"}, {"-x", "vel"}, {"-x", "tex", "-m"}};
    for (const auto& extra : options) {
        std::string label;
        // Joining the flags gives each option set its own folders, e.g. "-xtex-m" gives
        // "run-xtex-m"; no flags give plain "run" and "alone".
        for (const std::string& e : extra) label += e;
        SCOPED_TRACE("options " + label);
        const std::string runDir = "run" + label, aloneDir = "alone" + label;
        fs::create_directories(dir_ / runDir);
        fs::create_directories(dir_ / aloneDir);

        // One run covers all seven frames, so the converter handles every size change within a
        // single process.
        std::vector<std::string> args = {"-i", Path("in/s_.kvc"), "-o", Path(runDir + "/o_.kvc"), "-r", "1",
                                         std::to_string(frames), "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        const RunResult r = RunProgram(kConverter, args);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

        for (int f = 1; f <= frames; ++f) {
            // Each frame is converted alone under the same output name, so its bytes can be
            // compared with the one-run output.
            std::vector<std::string> one = {"-i", Numbered(Path("in/s_"), f), "-o", Numbered(Path(aloneDir + "/o_"), f)};
            one.insert(one.end(), extra.begin(), extra.end());
            const RunResult a = RunProgram(kConverter, one);
            ASSERT_EQ(a.exitCode, 0) << a.out << a.err;
            const std::string inRun = ReadBytes(Numbered(Path(runDir + "/o_"), f));
            // An empty read means the run wrote no file for that frame.
            ASSERT_FALSE(inRun.empty()) << "frame " << f;
            EXPECT_TRUE(inRun == ReadBytes(Numbered(Path(aloneDir + "/o_"), f))) << "frame " << f;
        }
    }
}

}  // namespace KVR_UNITY_ID
