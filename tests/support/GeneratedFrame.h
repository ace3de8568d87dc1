// A frame that kvrgen writes into a test's folder, for the tool tests that run a
// program on a real cache, and a file's bytes for comparing what tools wrote.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/RunProgram.h"

/// kvrgen's frame `frame` of a plume `size` cells across, written as dir/f_NNNN.kvc;
/// its path, or "" (with a test failure) when kvrgen failed.
inline std::string GenerateFrame(const std::filesystem::path& dir, int frame, int size)
{
    const std::string generator = std::string(KVR_TOOLS_DIR) + "/kvrgen";
    const std::string number = std::to_string(frame);
    const RunResult gen = RunProgram(generator, {"--out", (dir / "f_.kvc").string(), "--frames", number, number,
                                                 "--size", std::to_string(size)});
    EXPECT_EQ(gen.exitCode, 0) << gen.err;
    if (gen.exitCode != 0) return {};
    char name[32];
    std::snprintf(name, sizeof name, "f_%04d.kvc", frame);
    return (dir / name).string();
}

/// The whole contents of a file ("" when it cannot be read).
inline std::string FileBytes(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
