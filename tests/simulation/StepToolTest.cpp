// The kernel tool's step mode on a frame written by kvrgen: k whole steps on 1 and 8
// threads give the same bytes, and the exit codes tell done, cancelled, bad options and
// failure apart.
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

// Every test runs this binary, found in the directory the build passes in through KVR_TOOLS_DIR.
const std::string kTool = std::string(KVR_TOOLS_DIR) + "/kvrkernel";
// Reads the whole file, so the tests below compare output files byte for byte.
std::string Bytes(const fs::path& p) { return FileBytes(p); }

class StepTool : public ::testing::Test {
protected:
    // Runs once before the first test. The directory name carries the process id, so two test
    // processes running at once do not share files. The frame written here, kept in frame_, is the
    // input of every test in the suite.
    static void SetUpTestSuite()
    {
        dir_ = fs::temp_directory_path() / ("kvrkernel-step-test-" + std::to_string(getpid()));
        fs::create_directories(dir_);
        frame_ = GenerateFrame(dir_, 5, 20);
    }
    // Removes the frame and every file the tests wrote under dir_.
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    // Static, because the suite-level setup and teardown fill and clear it.
    static fs::path dir_;
    static std::string frame_;
};

fs::path StepTool::dir_;
std::string StepTool::frame_;

TEST_F(StepTool, ThreeStepsOnOneAndEightThreadsWriteTheSameFields)
{
    const int fields[] = {0, 1, 2, 3, 4, 14};
    // bytes[0] holds the 1-thread run's files and bytes[1] the 8-thread run's; `run` picks which
    // one.
    std::vector<std::string> bytes[2];
    int run = 0;
    for (const char* threads : {"1", "8"}) {
        std::vector<std::string> args = {"--in", frame_, "--kernel", "step", "--steps", "3", "--threads", threads,
                                         "--skip", "forces,projection,burn"};
        for (int f : fields) {
            args.push_back("--write");
            // Each field goes to its own file, named "<run>_<field>.npy". For example, run 1 and
            // field 14 give "1_14.npy", so the second run never overwrites the first run's files.
            args.push_back(std::to_string(f) + "=" + (dir_ / (std::to_string(run) + "_" + std::to_string(f) + ".npy")).string());
        }
        const RunResult r = RunProgram(kTool, args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // Each line only has to appear somewhere in stdout. The last one shows that all three
        // steps finished.
        for (const char* line : {"ApplyForces skipped.", "Advect velocities done.", "Advect fields done.",
                                 "DissipateRoTemp done in ", "step 3 (frame 8): done"})
            EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
        for (int f : fields) bytes[run].push_back(Bytes(dir_ / (std::to_string(run) + "_" + std::to_string(f) + ".npy")));
        ++run;
    }
    for (size_t i = 0; i < bytes[0].size(); ++i) {
        // Each file must be larger than 128 bytes, so two empty or nearly empty writes cannot pass
        // the equality check below.
        EXPECT_GT(bytes[0][i].size(), 128u);
        EXPECT_EQ(bytes[0][i], bytes[1][i]) << "field " << fields[i];
    }
}

TEST_F(StepTool, SavesAFrameThatLoadsAgain)
{
    const fs::path out = dir_ / "stepped.kvc";
    // Projection is not skipped here, so the conjugate-gradient solve runs, capped at 30
    // iterations through --set.
    const RunResult r = RunProgram(kTool, {"--in", frame_, "--kernel", "step", "--steps", "2", "--threads", "3",
                                           "--set", "maxIterations=30", "--skip", "forces", "--save", out.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("CG done in "), std::string::npos) << r.out;
    // Loads the saved frame back with no --steps. Exit code 0 shows that the tool accepts the
    // saved file as input.
    const RunResult again = RunProgram(kTool, {"--in", out.string(), "--kernel", "step", "--skip", "forces,burn,projection"});
    EXPECT_EQ(again.exitCode, 0) << again.err;
}

TEST_F(StepTool, ExitCodes)
{
    struct Case {
        std::vector<std::string> args;
        int code;
    };
    // Exit code 3 means cancelled, 2 means a rejected option and 0 means done. Every row is run
    // with --in frame_ in front of its own arguments.
    const Case cases[] = {
        {{"--kernel", "step", "--steps", "4", "--threads", "2", "--cancel-after", "0"}, 3},
        {{"--kernel", "step", "--threads", "4", "--pause-at", "0", "--pause-for", "50", "--cancel-after", "20"}, 3},
        {{"--kernel", "step", "--steps", "0"}, 2},
        {{"--kernel", "step", "--skip", "nothing"}, 2},
        {{"--kernel", "step", "--skip", "forces,"}, 2},
        {{"--kernel", "step", "--cancel-after", "-1"}, 2},
        {{"--kernel", "step", "--set", "velocityDiffusion=x"}, 2},
        {{"--kernel", "step", "--skip", "none"}, 0},
        {{"--kernel", "step", "--pause-at", "1", "--pause-for", "30", "--steps", "2", "--skip", "forces"}, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--in", frame_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = RunProgram(kTool, args);
        std::string line;
        // Joins the row's arguments, so a failure names the row that failed.
        for (const auto& a : c.args) line += a + " ";
        EXPECT_EQ(r.exitCode, c.code) << line << "\n" << r.out << r.err;
    }
    // An input file that does not exist must give exit code 1, which is apart from the option and
    // cancel codes.
    const RunResult missing = RunProgram(kTool, {"--in", (dir_ / "none.kvc").string(), "--kernel", "step"});
    EXPECT_EQ(missing.exitCode, 1);
}

}  // namespace KVR_UNITY_ID
