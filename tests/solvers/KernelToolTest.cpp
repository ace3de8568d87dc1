// The kvrkernel tool on a frame written by kvrgen: every kernel runs, its log lines are
// printed, and the .npy files it writes read back with an independent reader.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/SmokeDynamicsMem.h"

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
        {{"--in", frame_, "--kernel", "project", "--set", "bogus=1"}, 2,
         "no setting named 'bogus' (kvrkernel --list names them)"},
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

// Settings and filter values no one can mean are refused before anything runs, each
// with one line naming the setting or option and, for a number outside its range, the
// range. The whole first line of stderr is the message.
TEST_F(KernelTool, RefusesSettingsAndValuesOutsideTheirRange)
{
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const std::string pre = "kvrkernel: ";
    const Case cases[] = {
        {{"--set", "buoyancyFactor1=nan"}, "setting 'buoyancyFactor1' needs a finite number, not 'nan'"},
        {{"--set", "vorticityAmount=inf"}, "setting 'vorticityAmount' needs a finite number, not 'inf'"},
        {{"--set", "dt=-inf"}, "setting 'dt' needs a finite number, not '-inf'"},
        {{"--set", "dt=1e39"}, "setting 'dt' needs a number, not '1e39'"},
        {{"--set", "minStepsPerFrame=2147483647"},
         "setting 'minStepsPerFrame' must be a whole number from 1 to 1000, not 2147483647"},
        {{"--set", "maxStepsPerFrame=0"}, "setting 'maxStepsPerFrame' must be a whole number from 1 to 1000, not 0"},
        {{"--set", "maxStepsPerFrame=3.5"}, "setting 'maxStepsPerFrame' needs a whole number from 1 to 1000, not '3.5'"},
        {{"--set", "solverType=2"}, "setting 'solverType' must be a whole number 0 or 1, not 2"},
        {{"--set", "advectionType=5"}, "setting 'advectionType' must be a whole number from 0 to 4, not 5"},
        {{"--set", "advectionType=-1"}, "setting 'advectionType' must be a whole number from 0 to 4, not -1"},
        {{"--set", "maxIterations=0"}, "setting 'maxIterations' must be a whole number from 1 to 100000, not 0"},
        {{"--set", "solverQuality=11"}, "setting 'solverQuality' must be a whole number from 1 to 10, not 11"},
        {{"--set", "smokeFilterRadius=0"}, "setting 'smokeFilterRadius' must be a whole number from 1 to 1000, not 0"},
        {{"--set", "wallTypeZ=4"}, "setting 'wallTypeZ' must be a whole number from 0 to 3, not 4"},
        {{"--set", "adaptive=2"}, "setting 'adaptive' must be a whole number 0 or 1, not 2"},
        {{"--set", "memoryCap=-1"}, "setting 'memoryCap' must be a whole number from 0 to 2147483647, not -1"},
        {{"--set", "textureCyclePeriod=-5"},
         "setting 'textureCyclePeriod' must be a whole number from 0 to 100000, not -5"},
        // The least steps at most the most, a setting not given standing at its default.
        {{"--set", "minStepsPerFrame=2"}, "minStepsPerFrame (2) must be at most maxStepsPerFrame (1, the default)"},
        {{"--set", "maxStepsPerFrame=8", "--set", "minStepsPerFrame=9"},
         "minStepsPerFrame (9) must be at most maxStepsPerFrame (8)"},
        {{"--kernel", "sharpen", "--field", "13"}, "sharpen takes --field 19 (temperature), 20 (smoke) or 21 (fire), not 13"},
        {{"--kernel", "sharpen", "--sigma", "nan"}, "--sigma needs a finite number above 0"},
        {{"--kernel", "sharpen", "--sigma", "0"}, "--sigma needs a finite number above 0"},
        {{"--kernel", "sharpen", "--sigma", "-1"}, "--sigma needs a finite number above 0"},
        {{"--kernel", "sharpen", "--amount", "nan"}, "--amount needs a finite number"},
        {{"--kernel", "smear", "--amount", "nan"}, "--amount needs a finite number"},
        {{"--kernel", "smear", "--amount", "-inf"}, "--amount needs a finite number"},
        {{"--kernel", "diffuse", "--rate", "nan"}, "--rate needs a finite number"},
        {{"--write", "41=" + (dir_ / "mask.npy").string()}, "--write cannot write field 41 (the byte mask)"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--in", frame_, "--kernel", "divergence"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = RunProgram(kTool, args);
        SCOPED_TRACE(c.line);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), pre + c.line) << r.err;
        // Refused before the frame is loaded: nothing ran.
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(fs::exists(dir_ / "mask.npy"));

    // The edges of the ranges are accepted.
    const RunResult edges = RunProgram(
        kTool, {"--in", frame_, "--kernel", "divergence", "--set", "maxStepsPerFrame=1000", "--set",
                "minStepsPerFrame=1000", "--set", "solverQuality=10", "--set", "advectionType=4", "--set",
                "memoryCap=0", "--set", "dt=-0", "--set", "buoyancyFactor1=3.4e38"});
    EXPECT_EQ(edges.exitCode, 0) << edges.err;
}

// --list gives every setting with its kind, its default, its values and a line of its
// meaning; the defaults are a fresh object's, lie in their ranges and are accepted
// again by --set.
TEST_F(KernelTool, ListGivesEachSettingsDefaultAndRange)
{
    const RunResult list = RunProgram(kTool, {"--list"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    std::istringstream lines(list.out);
    std::string line;
    bool inSettings = false;
    std::map<std::string, std::string> defaults;
    std::vector<std::string> args = {"--in", frame_, "--kernel", "divergence"};
    while (std::getline(lines, line)) {
        if (line.rfind("settings (--set name=value)", 0) == 0) {
            inSettings = true;
            continue;
        }
        if (!inSettings) continue;
        std::istringstream row(line);
        std::string name, kind, value;
        ASSERT_EQ(line.find_first_not_of(' '), 2u) << line;
        ASSERT_TRUE(row >> name >> kind >> value) << line;
        // Each row is followed by its meaning, indented deeper.
        std::string meaning;
        ASSERT_TRUE(std::getline(lines, meaning)) << name << " has no meaning line";
        EXPECT_EQ(meaning.find_first_not_of(' '), 6u) << name << ": '" << meaning << "'";
        std::string rest;
        std::getline(row, rest);
        rest.erase(0, rest.find_first_not_of(' '));
        if (kind == "integer") {
            const long long v = std::stoll(value);
            long long least = 0, most = 0;
            if (std::sscanf(rest.c_str(), "from %lld to %lld", &least, &most) == 2) {
                EXPECT_LE(least, v) << line;
                EXPECT_LE(v, most) << line;
            } else if (std::sscanf(rest.c_str(), "%lld or %lld", &least, &most) == 2) {
                EXPECT_TRUE(v == least || v == most) << line;
            } else {
                EXPECT_EQ(rest.rfind("any whole number", 0), 0u) << line;
            }
        } else {
            EXPECT_EQ(kind, "float") << line;
            EXPECT_EQ(rest.rfind("any finite number", 0), 0u) << line;
        }
        defaults[name] = value;
        args.push_back("--set");
        args.push_back(name + "=" + value);
    }
    EXPECT_EQ(defaults.size(), 90u);
    // A few defaults against an object made here.
    SmokeDynamicsMem fresh;
    EXPECT_EQ(defaults["maxIterations"], std::to_string(fresh.maxIterations));
    EXPECT_EQ(defaults["solverQuality"], std::to_string(fresh.solverQuality));
    EXPECT_EQ(std::stof(defaults["buoyancyFactor1"]), fresh.buoyancyFactor1);
    EXPECT_EQ(std::stof(defaults["gravityDirectionZ"]), fresh.gravityDirection[2]);
    EXPECT_EQ(std::stof(defaults["detailFireStrength"]), fresh.upresRange[0][1]);
    // Every default, given back, is accepted.
    const RunResult again = RunProgram(kTool, args);
    EXPECT_EQ(again.exitCode, 0) << again.err;

    // --help names the field ids --field and --write take.
    const RunResult help = RunProgram(kTool, {"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* id : {"3 temperature", "4 smoke", "19 output temperature", "20 output smoke", "21 output fire",
                           "14 flags", "43 oxygen", "sharpen takes --field 19, 20 or 21"})
        EXPECT_NE(help.out.find(id), std::string::npos) << id << "\n" << help.out;
}

}  // namespace
