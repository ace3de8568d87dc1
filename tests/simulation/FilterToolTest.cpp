// The kernel tool's output filter rows and the burn inside its step mode, on a frame
// written by kvrgen.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/GeneratedFrame.h"
#include "support/RunProgram.h"

namespace KVR_UNITY_ID {

namespace fs = std::filesystem;

// Path to the kernel tool, built from the tools directory that the build passes in as
// KVR_TOOLS_DIR.
const std::string kTool = std::string(KVR_TOOLS_DIR) + "/kvrkernel";
// Reads the whole file at p through FileBytes, so each run's written output can be compared byte
// for byte.
std::string Bytes(const fs::path& p) { return FileBytes(p); }

// Every test in this suite shares one generated frame and one scratch directory, made once before
// the first test and removed after the last.
class KernelFilterTool : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The process id in the directory name keeps two runs of the test binary at the same time
        // from writing into each other's files.
        dir_ = fs::temp_directory_path() / ("kvrkernel-filter-test-" + std::to_string(getpid()));
        fs::create_directories(dir_);
        // frame_ holds what GenerateFrame returns, and every run below passes it to the tool as
        // --in.
        frame_ = GenerateFrame(dir_, 3, 20);
    }
    // Deletes the directory together with every .npy file the tests wrote into it.
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    /// Runs the tool on the frame with args and one --write of field; the file's bytes.
    static std::string Written(std::vector<std::string> args, int field, const std::string& name, int code = 0)
    {
        // Each call writes to its own name, so an earlier output is overwritten only when a name
        // is reused.
        const fs::path out = dir_ / (name + ".npy");
        // args is taken by value, so putting --in first here leaves the caller's vector unchanged.
        args.insert(args.begin(), {"--in", frame_});
        args.push_back("--write");
        // The --write value has the form "field=path", for example "20=<dir>/sharp.npy".
        args.push_back(std::to_string(field) + "=" + out.string());
        const RunResult r = RunProgram(kTool, args);
        // A wrong exit code is only reported, not fatal, so the file is still read and the test
        // goes on; the tool's output is printed to help find the cause.
        EXPECT_EQ(r.exitCode, code) << name << "\n" << r.out << r.err;
        // No run may report that a kernel or field is "not available".
        EXPECT_EQ(r.err.find("not available"), std::string::npos) << r.err;
        return Bytes(out);
    }

    static fs::path dir_;
    static std::string frame_;
};

fs::path KernelFilterTool::dir_;
std::string KernelFilterTool::frame_;

TEST_F(KernelFilterTool, SmearAndSharpenRowsChangeTheirOutputField)
{
    // --list prints one row per kernel, indented by two spaces, and both filters must appear in
    // it.
    const RunResult list = RunProgram(kTool, {"--list"});
    EXPECT_NE(list.out.find("  smear "), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("  sharpen "), std::string::npos) << list.out;

    // An amount of 0 does nothing: the output smoke is the loaded smoke.
    const std::string loaded = Written({"--kernel", "sharpen", "--amount", "0"}, 20, "unchanged");
    // A written file longer than 128 bytes keeps the equality checks below from passing on two
    // empty reads.
    ASSERT_GT(loaded.size(), 128u);
    // Smearing with amount 0 must also give exactly the loaded smoke.
    EXPECT_TRUE(Written({"--kernel", "smear", "--amount", "0"}, 20, "unsmeared") == loaded);
    const std::string sharpened = Written({"--kernel", "sharpen", "--sigma", "1", "--amount", "0.5"}, 20, "sharp");
    const std::string smeared = Written({"--kernel", "smear", "--amount", "2", "--samples", "8"}, 20, "smeared");
    EXPECT_EQ(sharpened.size(), loaded.size());
    EXPECT_TRUE(sharpened != loaded);
    EXPECT_TRUE(smeared != loaded);
    // Sharpening field 19 through --field must change that field's output compared with amount 0.
    EXPECT_TRUE(Written({"--kernel", "sharpen", "--field", "19", "--amount", "0.5"}, 19, "hot") !=
              Written({"--kernel", "sharpen", "--field", "19", "--amount", "0"}, 19, "cold"));
    // The same bytes on any team: the filters size theirs by the processors.
    EXPECT_TRUE(Written({"--kernel", "sharpen", "--sigma", "1", "--amount", "0.5", "--threads", "1"}, 20, "sharp1") ==
              sharpened);

    // Zero samples and a sigma that is not a number must both make the tool exit with code 2.
    for (const auto& bad : {std::vector<std::string>{"--kernel", "smear", "--samples", "0"},
                            std::vector<std::string>{"--kernel", "sharpen", "--sigma", "x"}}) {
        std::vector<std::string> args = {"--in", frame_};
        args.insert(args.end(), bad.begin(), bad.end());
        // The last argument of each bad set names the failing case.
        EXPECT_EQ(RunProgram(kTool, args).exitCode, 2) << bad.back();
    }
}

TEST_F(KernelFilterTool, TheStepBurnsUnlessSkipped)
{
    // Two steps with burn settings passed through --set; running with and without the burn shows
    // whether field 5 changes.
    const std::vector<std::string> burn = {"--kernel", "step", "--steps", "2", "--set", "burnRate=0.8", "--set",
                                           "ignitionTemperature=-1e30", "--set", "burnHeat=5"};
    // with returns the burn arguments followed by the extra ones, leaving burn as it is.
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = burn;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    // The projection's sums depend on the team size; the burn does not.
    const std::string burned1 = Written(with({"--skip", "forces,projection", "--threads", "1"}), 5, "burned1");
    const std::string burned8 = Written(with({"--skip", "forces,projection", "--threads", "8"}), 5, "burned8");
    // With the burn skipped as well, this is the baseline that any burn must differ from.
    const std::string kept = Written(with({"--skip", "forces,projection,burn"}), 5, "kept");
    ASSERT_GT(kept.size(), 128u);
    EXPECT_TRUE(burned1 == burned8);
    EXPECT_TRUE(burned1 != kept);
    // combustionModel2=1 must differ from both the baseline and the default burn.
    const std::string model2 = Written(with({"--skip", "forces,projection", "--set", "combustionModel2=1"}), 5, "model2");
    EXPECT_TRUE(model2 != kept);
    EXPECT_TRUE(model2 != burned1);
}

}  // namespace KVR_UNITY_ID
