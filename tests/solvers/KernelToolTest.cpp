// The kvrkernel tool on a frame written by kvrgen: every kernel runs, its log lines are
// printed, and the .npy files it writes read back with an independent reader.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/RunProgram.h"

namespace {

namespace fs = std::filesystem;

const std::string kTool = std::string(KVR_TOOLS_DIR) + "/kvrkernel";
const std::string kGenerator = std::string(KVR_TOOLS_DIR) + "/kvrgen";

class KernelTool : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = fs::temp_directory_path() / ("kvrkernel-test-" + std::to_string(getpid()));
        fs::create_directories(dir_);
        const RunResult gen = RunProgram(kGenerator, {"--out", (dir_ / "f_.kvc").string(), "--frames", "4", "4",
                                                      "--size", "20"});
        ASSERT_EQ(gen.exitCode, 0) << gen.err;
        frame_ = (dir_ / "f_0004.kvc").string();
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    static fs::path dir_;
    static std::string frame_;
};

fs::path KernelTool::dir_;
std::string KernelTool::frame_;

TEST_F(KernelTool, EveryKernelRuns)
{
    struct Case {
        std::vector<std::string> args;
        std::string expect;  // a line the run prints
    };
    const Case cases[] = {
        {{"--kernel", "project"}, "CG done in "},
        {{"--kernel", "project", "--set", "solverType=1"}, "QCG done in "},
        {{"--kernel", "cg"}, "CG res e:"},
        {{"--kernel", "qcg"}, "QCG res e:"},
        {{"--kernel", "ssor"}, "omega "},
        {{"--kernel", "diffuse", "--rate", "2", "--set", "dt=0.04"}, "Diffuse done in "},
        {{"--kernel", "divergence"}, "divergence ran on 4 threads"},
        {{"--kernel", "gradient"}, "gradient ran on 4 threads"},
        {{"--kernel", "wall-boundary", "--mode", "6", "--field", "4"}, "wall-boundary ran on 4 threads"},
        {{"--kernel", "wall-boundary-u16", "--mode", "1"}, "wall-boundary-u16 ran on 4 threads"},
        {{"--kernel", "line-filters", "--set", "smokeFilterAmount=0.5", "--set", "velocityFilterAmount=0.5",
          "--set", "velocityFilterRadius=2"},
         "line-filters ran on 4 threads"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--in", frame_, "--threads", "4"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = RunProgram(kTool, args);
        EXPECT_EQ(r.exitCode, 0) << c.args[1] << ": " << r.err;
        EXPECT_NE(r.out.find(c.expect), std::string::npos) << c.args[1] << ":\n" << r.out;
    }
}

TEST_F(KernelTool, WritesNpyFilesAnIndependentReaderAccepts)
{
    const fs::path u = dir_ / "u.npy", flags = dir_ / "flags.npy";
    const RunResult r = RunProgram(kTool, {"--in", frame_, "--kernel", "project", "--threads", "2", "--write",
                                           "0=" + u.string(), "--write", "14=" + flags.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The grid line gives the expected shape.
    int nx = 0, ny = 0, nz = 0;
    const size_t at = r.out.find("grid ");
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(std::sscanf(r.out.c_str() + at, "grid %d x %d x %d", &nx, &ny, &nz), 3);

    const std::string script =
        "import ast, struct, sys, math\n"
        "for path in sys.argv[1:]:\n"
        "    data = open(path, 'rb').read()\n"
        "    assert data[:6] == b'\\x93NUMPY' and data[6:8] == b'\\x01\\x00'\n"
        "    n = struct.unpack('<H', data[8:10])[0]\n"
        "    assert (10 + n) % 64 == 0 and data[10 + n - 1:10 + n] == b'\\n'\n"
        "    h = ast.literal_eval(data[10:10 + n].decode('latin1'))\n"
        "    assert h['descr'] == '<f4' and h['fortran_order'] is False\n"
        "    count = h['shape'][0] * h['shape'][1] * h['shape'][2]\n"
        "    assert len(data) == 10 + n + 4 * count\n"
        "    values = struct.unpack('<%df' % count, data[10 + n:])\n"
        "    assert all(math.isfinite(v) for v in values)\n"
        "    print('%d %d %d %d' % (h['shape'] + (sum(1 for v in values if v != 0),)))\n";
    const RunResult py = RunProgram("/usr/bin/python3", {"-c", script, u.string(), flags.string()});
    ASSERT_EQ(py.exitCode, 0) << py.err;
    int sx = 0, sy = 0, sz = 0, nonzero = 0;
    ASSERT_EQ(std::sscanf(py.out.c_str(), "%d %d %d %d", &sx, &sy, &sz, &nonzero), 4) << py.out;
    EXPECT_EQ(sx, nx);
    EXPECT_EQ(sy, ny);
    EXPECT_EQ(sz, nz);
    EXPECT_GT(nonzero, 0);
}

TEST_F(KernelTool, BadRequestsFailClearly)
{
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    };
    const Case cases[] = {
        {{"--in", frame_, "--kernel", "nope"}, 2, "no kernel named 'nope'"},
        {{"--in", frame_, "--kernel", "project", "--set", "bogus=1"}, 2, "no setting named 'bogus'"},
        {{"--in", frame_, "--kernel", "project", "--set", "dt=fast"}, 2, "needs a number"},
        {{"--in", frame_, "--kernel", "project", "--threads", "0"}, 2, "--threads"},
        {{"--in", frame_, "--kernel", "project", "--write", "99=x.npy"}, 2, "--write"},
        {{"--in", (dir_ / "missing.kvc").string(), "--kernel", "project"}, 1, "cannot load"},
        {{"--in", frame_, "--kernel", "project", "--write", "0=" + (dir_ / "no" / "dir" / "u.npy").string()}, 1,
         "cannot create"},
        {{"--kernel", "project"}, 2, "Usage"},
    };
    for (const Case& c : cases) {
        const RunResult r = RunProgram(kTool, c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

}  // namespace
