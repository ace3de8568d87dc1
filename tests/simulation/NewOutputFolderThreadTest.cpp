// Runs started at the same moment into an output folder that does not exist yet: each
// finds the folder missing, and all but the first to make it find it made by another.
// A folder made by someone else between the start's probe and its making is as good as
// one made by the start itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "RunFixture.h"
#include "support/RunProgram.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

namespace fs = std::filesystem;
using runtest::SimRun;
using runtest::TempFolder;

const std::string kSim = std::string(KVR_TOOLS_DIR) + "/kvrsim";

TEST(NewOutputFolder, AFolderAnotherRunMadeAfterTheProbeIsUsedWithoutAsking)
{
    // The start's probe found no folder; by the time the start makes it, another run
    // has (the folders are made here, in the moment between).
    struct Row {
        const char* name;
        std::string folder;  ///< made before the start makes the folders
    };
    const Row rows[] = {
        {"the whole path", "new/deeper"},
        {"its first part", "new"},
    };
    for (const Row& row : rows) {
        for (const bool silent : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (silent ? ", silent" : ", with the dialog"));
            SimRun r;
            r.host.outputPath = r.folder.W("new/deeper/out_.kvc");
            fs::create_directories(r.folder.path / row.folder);
            EXPECT_EQ(r.o.AskOutputPath(r.host.GetPath(0), &r.paths, silent), 1);
            EXPECT_TRUE(r.dialog.requests.empty());
            EXPECT_EQ(r.host.PathNow(0), r.folder.W("new/deeper/out_.kvc"));
            EXPECT_TRUE(fs::is_empty(r.folder.path / "new/deeper"));
        }
    }
}

TEST(NewOutputFolderThread, RunsStartedTogetherIntoAMissingFolderAllStart)
{
    // Whether a run's probe comes before or after another's making of the folder is
    // down to timing; several runs a try and a dozen tries see both orders many times.
    constexpr int kTries = 12;
    constexpr int kRuns = 3;
    RunBounded(
        [&] {
            for (int attempt = 0; attempt < kTries; ++attempt) {
                SCOPED_TRACE("try " + std::to_string(attempt));
                TempFolder f;
                const fs::path folder = f.path / "new" / "sub";
                std::vector<RunResult> results(kRuns);
                std::latch ready(kRuns);
                std::vector<std::thread> threads;
                for (int i = 0; i < kRuns; ++i)
                    threads.emplace_back([&, i] {
                        const std::vector<std::string> args = {
                            "--out", (folder / std::string("a").append(std::to_string(i)).append("_.kvc")).string(),
                            "--frames", "1", "2",
                            "--size", "16", "16", "16", "--threads", "1", "--snapshot-at", "1"};
                        ready.arrive_and_wait();
                        results[i] = RunProgram(kSim, args);
                    });
                for (std::thread& t : threads) t.join();
                for (int i = 0; i < kRuns; ++i) {
                    SCOPED_TRACE("run " + std::to_string(i));
                    EXPECT_EQ(results[i].exitCode, 0) << results[i].err;
                    const std::string name = std::string("a").append(std::to_string(i)).append("_");
                    EXPECT_TRUE(fs::exists(folder / (name + "0001.kvc")));
                    EXPECT_TRUE(fs::exists(folder / (name + "0002.kvc")));
                    EXPECT_TRUE(fs::exists(folder / (name + ".kvs")));
                }
                if (::testing::Test::HasFailure()) return;
            }
        },
        std::chrono::seconds(900));
}

}  // namespace KVR_UNITY_ID
