// The real kvrconvert on series whose storage it sizes once, from the headers of the
// whole range read before the first frame: growing and shrinking series come out byte
// for byte as each frame converted alone, and a frame whose header cannot be read or
// claims a grid far beyond the others changes nothing for the frames before it.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cache/NativeFrameLayout.h"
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

void WriteBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Numbered(const std::string& base, int frame)
{
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04d", frame);
    return base + digits + ".kvc";
}

class ConvertSizedSeries : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "kvr-sized-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // A rising plume: each frame's grid is larger than the one before.
        const RunResult g = RunProgram(kGenerator, {"--out", Path("gen_.kvc"), "--frames", "1", "6", "--size", "40"});
        ASSERT_EQ(g.exitCode, 0) << g.err;
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    /// Copies generated frames into a series folder: frame k of the series is
    /// generated frame order[k - 1].
    void MakeSeries(const std::string& folder, const std::vector<int>& order)
    {
        fs::create_directories(dir_ / folder);
        for (size_t k = 0; k < order.size(); ++k)
            fs::copy_file(Numbered(Path("gen_"), order[k]), Numbered(Path(folder + "/s_"), static_cast<int>(k + 1)),
                          fs::copy_options::overwrite_existing);
    }

    /// Converts frames 1..frames of a series in one run into `runDir`, and each alone
    /// into `aloneDir`; the run's result.
    RunResult ConvertRun(const std::string& folder, int frames, const std::vector<std::string>& extra,
                         const std::string& runDir)
    {
        fs::create_directories(dir_ / runDir);
        std::vector<std::string> args = {"-i", Path(folder + "/s_.kvc"), "-o", Path(runDir + "/o_.kvc"), "-r", "1",
                                         std::to_string(frames), "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunProgram(kConverter, args);
    }
    RunResult ConvertAlone(const std::string& folder, int frame, const std::vector<std::string>& extra,
                           const std::string& aloneDir)
    {
        fs::create_directories(dir_ / aloneDir);
        std::vector<std::string> one = {"-i", Numbered(Path(folder + "/s_"), frame), "-o",
                                        Numbered(Path(aloneDir + "/o_"), frame)};
        one.insert(one.end(), extra.begin(), extra.end());
        return RunProgram(kConverter, one);
    }

    fs::path dir_;
};

TEST_F(ConvertSizedSeries, GrowingAndShrinkingSeriesConvertInOneRunAsEachAlone)
{
    struct Case {
        const char* name;
        std::vector<int> order;
    };
    const Case cases[] = {
        {"growing", {1, 2, 3, 4, 5, 6}},
        {"shrinking", {6, 5, 4, 3, 2, 1}},
        {"largest first then growing", {6, 1, 2, 3, 4, 5}},
        {"largest last after shrinking", {3, 2, 1, 6}},
    };
    const std::vector<std::vector<std::string>> options = {{}, {"-m"}, {"-x", "vel"}, {"-x", "smoke", "-m"}};
    for (const Case& c : cases) {
        const std::string folder = std::string("in-") + std::to_string(&c - cases);
        MakeSeries(folder, c.order);
        const int frames = static_cast<int>(c.order.size());
        for (const auto& extra : options) {
            std::string label = folder;
            for (const std::string& e : extra) label += e;
            SCOPED_TRACE(std::string(c.name) + " options " + label);
            const RunResult r = ConvertRun(folder, frames, extra, "run" + label);
            ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
            EXPECT_EQ(r.err, "");
            for (int f = 1; f <= frames; ++f) {
                const RunResult a = ConvertAlone(folder, f, extra, "alone" + label);
                ASSERT_EQ(a.exitCode, 0) << a.out << a.err;
                const std::string inRun = ReadBytes(Numbered(Path("run" + label + "/o_"), f));
                ASSERT_FALSE(inRun.empty()) << "frame " << f;
                EXPECT_TRUE(inRun == ReadBytes(Numbered(Path("alone" + label + "/o_"), f))) << "frame " << f;
            }
        }
    }
}

/// Ways to spoil the header of one frame in the middle of a series.
enum class Spoil { Missing, CutShort, Directory, HugeClaim };

TEST_F(ConvertSizedSeries, SpoiledHeaderMidSeriesChangesNothingBeforeIt)
{
    struct Case {
        const char* name;
        Spoil spoil;
    };
    const Case cases[] = {
        {"missing frame", Spoil::Missing},
        {"header cut short", Spoil::CutShort},
        {"directory as frame", Spoil::Directory},
        // A grid as large as the file's size lets a header claim: taking storage for it
        // up front would either fail or cost memory the frames before it never need.
        {"header claiming a vast grid", Spoil::HugeClaim},
    };
    constexpr int kFrames = 5, kBad = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = std::string("bad-") + std::to_string(&c - cases);
        MakeSeries(folder, {1, 2, 4, 5, 6});
        const std::string bad = Numbered(Path(folder + "/s_"), kBad);
        switch (c.spoil) {
        case Spoil::Missing:
            fs::remove(bad);
            break;
        case Spoil::CutShort:
            WriteBytes(bad, ReadBytes(bad).substr(0, 30));
            break;
        case Spoil::Directory:
            fs::remove(bad);
            fs::create_directory(bad);
            break;
        case Spoil::HugeClaim: {
            std::string bytes = ReadBytes(bad);
            ASSERT_GT(bytes.size(), kKvcHeaderSize);
            // Cells per axis so that the product stays within what the file's size
            // allows a header to claim, many times the other frames' grids (and small
            // enough that the frame's own failing load stays quick under the sanitizers).
            const uint64_t limit = static_cast<uint64_t>(bytes.size()) * kKvcMaxCellsPerByte;
            int32_t side = 8;
            while (static_cast<uint64_t>(side + 8) * (side + 8) * (side + 8) <= limit && side < 160) side += 8;
            ASSERT_GE(side, 160);
            for (int a = 0; a < 3; ++a) std::memcpy(&bytes[kvc_offset::N + 4 * a], &side, 4);
            // An adaptive grid's size follows its cells, or the header is refused as
            // damaged before the load begins.
            if (bytes[kvc_offset::Adaptive] == 1) {
                float voxel = 0.0f;
                std::memcpy(&voxel, &bytes[kvc_offset::VoxelSize], 4);
                const float size = static_cast<float>(side) * voxel;
                for (int a = 0; a < 3; ++a) std::memcpy(&bytes[kvc_offset::L + 4 * a], &size, 4);
            }
            WriteBytes(bad, bytes);
            break;
        }
        }

        const RunResult r = ConvertRun(folder, kFrames, {}, "run-" + folder);
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        // The frames before the spoiled one are written as when each is converted alone.
        for (int f = 1; f < kBad; ++f) {
            const RunResult a = ConvertAlone(folder, f, {}, "alone-" + folder);
            ASSERT_EQ(a.exitCode, 0) << a.out << a.err;
            const std::string inRun = ReadBytes(Numbered(Path("run-" + folder + "/o_"), f));
            ASSERT_FALSE(inRun.empty()) << "frame " << f;
            EXPECT_TRUE(inRun == ReadBytes(Numbered(Path("alone-" + folder + "/o_"), f))) << "frame " << f;
        }
        for (int f = kBad; f <= kFrames; ++f)
            EXPECT_FALSE(fs::exists(Numbered(Path("run-" + folder + "/o_"), f))) << "frame " << f;
        // Its failure reads as when the spoiled frame is converted alone, and the run
        // printed the frame lines of the frames before it and no more.
        const RunResult alone = ConvertAlone(folder, kBad, {}, "alone-" + folder);
        EXPECT_EQ(alone.exitCode, 1);
        EXPECT_EQ(r.err, alone.err);
        for (int f = 1; f <= kFrames; ++f)
            EXPECT_EQ(r.out.find(" frame " + std::to_string(f) + " |") != std::string::npos, f < kBad ||
                      (f == kBad && c.spoil == Spoil::HugeClaim)) << "frame " << f << "\n" << r.out;
    }
}

}  // namespace KVR_UNITY_ID
