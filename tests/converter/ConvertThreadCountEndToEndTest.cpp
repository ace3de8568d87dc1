// The real kvrconvert from a native cache to a native cache on one processor and on
// every processor: the frames are large enough that the load decodes its blocks and the
// save encodes its windows on helper threads, and the files must be the same bytes.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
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

std::string Numbered(const std::string& base, int frame)
{
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04d", frame);
    return base + digits + ".kvc";
}

/// Runs the converter with the calling thread (and so the child, which inherits it)
/// allowed only the first processor, or every processor it had.
RunResult Convert(const std::vector<std::string>& args, bool oneCpu)
{
    RunControl control;
    control.firstCpuOnly = oneCpu;
    return RunProgram(kConverter, args, control);
}

TEST(ConvertThreadCount, NativeToNativeIsTheSameBytesOnOneProcessorAndOnAll)
{
    std::string pattern = (fs::temp_directory_path() / "kvr-threads-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    auto path = [&](const std::string& name) { return (dir / name).string(); };

    // 72 across, twice as tall: over 700 000 cells, past the thresholds of the threaded
    // decode and the encoder windows; frames that grow as the plume rises.
    const RunResult g = RunProgram(kGenerator, {"--out", path("in_.kvc"), "--frames", "1", "4", "--size", "72"});
    ASSERT_EQ(g.exitCode, 0) << g.err;
    for (const char* out : {"one", "all"}) fs::create_directories(dir / out);
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, std::vector<std::string>{"-m"}}) {
        SCOPED_TRACE(extra.empty() ? "plain" : "minimised");
        for (bool one : {true, false}) {
            std::vector<std::string> args = {"-i", path("in_.kvc"), "-o", path(one ? "one/o_.kvc" : "all/o_.kvc"),
                                             "-r", "1", "4", "1"};
            args.insert(args.end(), extra.begin(), extra.end());
            const RunResult r = Convert(args, one);
            ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        }
        for (int f = 1; f <= 4; ++f) {
            const std::string a = ReadBytes(Numbered(path("one/o_"), f));
            ASSERT_FALSE(a.empty()) << f;
            EXPECT_TRUE(a == ReadBytes(Numbered(path("all/o_"), f))) << "frame " << f;
        }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace KVR_UNITY_ID
