// A test's own folder holding a short series that kvrgen wrote, for the tests that run
// the writing programs on a real cache and look at what they leave in their folders.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "support/RunProgram.h"

/// A fixture whose SetUp calls MakeSeries: the folder `dir_` holds kvrgen's frames 1 to
/// `last` of a plume 16 cells across as in/in_NNNN.kvc, and is removed after the test.
class SeriesFolderTest : public ::testing::Test {
protected:
    void MakeSeries(const std::string& name, int last)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        std::filesystem::create_directories(dir_ / "in");
        const RunResult g =
            RunProgram(std::string(KVR_TOOLS_DIR) + "/kvrgen", {"--out", (dir_ / "in" / "in_.kvc").string(), "--frames",
                                                                "1", std::to_string(last), "--size", "16"});
        ASSERT_EQ(g.exitCode, 0) << g.err;
    }
    void TearDown() override
    {
        if (dir_.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::filesystem::path dir_;
};
