// The advection rows of kvrkernel on a frame written by kvrgen: each runs, writes
// finite fields, and gives the same bytes on one thread as on four.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/RunProgram.h"

namespace KVR_UNITY_ID {

namespace fs = std::filesystem;

// Both tool paths are fixed when the test is built, from the tools folder given as KVR_TOOLS_DIR.
const std::string kTool = std::string(KVR_TOOLS_DIR) + "/kvrkernel";
const std::string kGenerator = std::string(KVR_TOOLS_DIR) + "/kvrgen";

// Reads the whole file as raw bytes, so the comparisons below are byte for byte; a file that
// cannot be opened reads as an empty string.
std::string ReadAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(AdvectionTool, AdvectionKernelsRunAndDoNotDependOnTheThreadCount)
{
    // The process id in the folder name keeps test processes running at the same time out of each
    // other's files.
    const fs::path dir = fs::temp_directory_path() / ("kvrkernel-advect-" + std::to_string(getpid()));
    fs::create_directories(dir);
    // The generator writes frame 3 alone, on a grid of size 20, and the name pattern gets a
    // four-digit frame number, which gives the f_0003.kvc opened below.
    const RunResult gen =
        RunProgram(kGenerator, {"--out", (dir / "f_.kvc").string(), "--frames", "3", "3", "--size", "20"});
    ASSERT_EQ(gen.exitCode, 0) << gen.err;
    const std::string frame = (dir / "f_0003.kvc").string();

    struct Case {
        std::string kernel;
        std::vector<std::string> settings;
        std::vector<int> fields;  // written and compared
    } cases[] = {
        {"advect-fields", {"dt=2", "advectionStride=0.5"}, {3, 4, 6, 29}},
        {"advect-fields", {"gridMotion=1", "gridMotionOffsetX=0.5", "eigMode=1"}, {4, 6, 7}},
        {"advect-velocity", {"dt=2", "cubicInterpolation=1"}, {0, 1, 2}},
        {"advect-advanced", {"dt=2"}, {3, 4, 14, 29}},
        {"advect-advanced-velocity", {"dt=2"}, {0, 1, 2, 14}},
    };
    struct MmcCase {
        std::string kernel;
        std::string expect;
    } mmcCases[] = {{"mmc-scalar", "MMC smoke loss = "}, {"mmc-velocity", "MMC velocity loss = "}};
    // Each MMC kernel is run on 2 and then 4 threads with dt=2; it must print its loss line, and
    // fields 0, 4 and 29 must come out the same byte for byte.
    for (const MmcCase& c : mmcCases) {
        // Two threads against four: the threaded form does not depend on the count.
        std::vector<std::string> bytes[2];
        // run picks the slot of bytes that this thread count fills: 0 for the first count, 1 for
        // the second.
        int run = 0;
        for (int threads : {2, 4}) {
            std::vector<std::string> args = {"--in", frame, "--kernel", c.kernel, "--threads", std::to_string(threads),
                                             "--set", "dt=2"};
            // The names are built by appending: GCC 12 misreads a literal added to a
            // temporary string in an optimised build.
            auto written = [&](int id) {
                std::string name = "m";
                name += std::to_string(threads);
                name += '_';
                name += std::to_string(id);
                name += ".npy";
                return dir / name;
            };
            // Each field id becomes one "--write id=path" pair, so the tool writes fields 0, 4 and
            // 29 to files whose names carry the thread count.
            for (int id : {0, 4, 29}) {
                std::string value = std::to_string(id);
                value += '=';
                value += written(id).string();
                args.insert(args.end(), {"--write", value});
            }
            const RunResult r = RunProgram(kTool, args);
            ASSERT_EQ(r.exitCode, 0) << c.kernel << ": " << r.err;
            EXPECT_NE(r.out.find(c.expect), std::string::npos) << r.out;
            // Files are read back in the order of the ids, so the two vectors line up field by
            // field when compared.
            for (int id : {0, 4, 29}) bytes[run].push_back(ReadAll(written(id)));
            ++run;
        }
        // Vector equality needs the same count of files and equal bytes in each one.
        EXPECT_TRUE(bytes[0] == bytes[1]) << c.kernel;
    }
    for (const Case& c : cases) {
        std::vector<std::string> bytes[2];
        int run = 0;
        // One thread against four: the single-threaded run is the reference for the threaded one.
        for (int threads : {1, 4}) {
            std::vector<std::string> args = {"--in", frame, "--kernel", c.kernel, "--threads", std::to_string(threads)};
            for (const std::string& s : c.settings) args.insert(args.end(), {"--set", s});
            // Each output is named "<threads>_<id>.npy", so four threads and field 29 give
            // "4_29.npy"; the same name is built again when the file is read back.
            for (int id : c.fields)
                args.insert(args.end(), {"--write", std::to_string(id) + "=" +
                                                        (dir / (std::to_string(threads) + "_" + std::to_string(id) + ".npy")).string()});
            const RunResult r = RunProgram(kTool, args);
            ASSERT_EQ(r.exitCode, 0) << c.kernel << ": " << r.err;
            // The prefix "<kernel> ran on N thread" matches both "1 thread" and "4 threads".
            EXPECT_NE(r.out.find(c.kernel + " ran on " + std::to_string(threads) + " thread"), std::string::npos) << r.out;
            for (int id : c.fields)
                bytes[run].push_back(ReadAll(dir / (std::to_string(threads) + "_" + std::to_string(id) + ".npy")));
            ++run;
        }
        EXPECT_TRUE(bytes[0] == bytes[1]) << c.kernel;
        // Every value finite (an independent reader).
        std::vector<std::string> paths;
        // Only the four-thread files are checked, since their bytes already matched the one-thread
        // files.
        for (int id : c.fields) paths.push_back((dir / ("4_" + std::to_string(id) + ".npy")).string());
        // The script reads the little-endian 16-bit header length n at bytes 8 and 9, skips the 10
        // + n header bytes and reads the rest as little-endian 32-bit floats; a failed assert
        // names the file and makes python exit nonzero.
        std::vector<std::string> py = {
            "-c",
            "import struct, sys, math\n"
            "for p in sys.argv[1:]:\n"
            "    d = open(p, 'rb').read()\n"
            "    n = struct.unpack('<H', d[8:10])[0]\n"
            "    v = struct.unpack('<%df' % ((len(d) - 10 - n) // 4), d[10 + n:])\n"
            "    assert all(math.isfinite(x) for x in v), p\n"};
        // The paths come after the script, so the script sees them as sys.argv[1:].
        py.insert(py.end(), paths.begin(), paths.end());
        const RunResult check = RunProgram("/usr/bin/python3", py);
        EXPECT_EQ(check.exitCode, 0) << c.kernel << ": " << check.err;
    }
    // Removes the temporary folder with every frame and field written into it.
    fs::remove_all(dir);
}

}  // namespace KVR_UNITY_ID
