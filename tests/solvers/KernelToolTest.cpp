// The kvrkernel tool on a frame written by kvrgen: every kernel runs, its log lines are
// printed, the .npy files it writes read back with an independent reader, and what it
// refuses it refuses in one line naming the file and the cause.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cache/NativeFrameLayout.h"
#include "cache/RunLengthCodec.h"
#include "core/ChannelMask.h"
#include "core/SmokeDynamicsMem.h"

#include "simulation/ToolTable.h"
#include "support/GeneratedFrame.h"
#include "support/ZeroRunFrame.h"
#include "support/RunProgram.h"

namespace KVR_UNITY_ID {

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

/// An absolute path of exactly `bytes` bytes (folders of 100 bytes that do not exist).
std::string LongPath(size_t bytes)
{
    std::string p = "/kvrkernel-long";
    while (p.size() + 101 < bytes) p += "/" + std::string(100, 'd');
    return p + "/" + std::string(bytes - p.size() - 1, 'f');
}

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
        // A number all the same, only not one a float holds.
        {{"--set", "dt=1e39"}, "setting 'dt' is out of the float range: '1e39'"},
        {{"--set", "dt=-1e39"}, "setting 'dt' is out of the float range: '-1e39'"},
        {{"--set", "dt=1e-46"}, "setting 'dt' is out of the float range: '1e-46'"},
        {{"--set", "dt=1e39x"}, "setting 'dt' needs a number, not '1e39x'"},
        {{"--set", "maxIterations=99999999999"},
         "setting 'maxIterations' needs a whole number from 1 to 100000, not '99999999999'"},
        // Paths the object would not take whole are refused before it sees them.
        {{"--write", "0=" + LongPath(4096)}, "--write is longer than 4095 bytes"},
        {{"--kernel", "step", "--save", LongPath(4096)}, "--save is longer than 4095 bytes"},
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
        // The last --in counts.
        {{"--in", LongPath(4096)}, "--in is longer than 4095 bytes"},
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
                "memoryCap=0", "--set", "dt=-0", "--set", "buoyancyFactor1=3.4e38", "--set",
                "smokeDensityWeight=1e-45"});
    EXPECT_EQ(edges.exitCode, 0) << edges.err;
    // A path of 4095 bytes is the object's to take: the kernel runs, and the system says
    // what it thinks of the path.
    const RunResult longest = RunProgram(kTool, {"--in", frame_, "--kernel", "divergence", "--write",
                                                 "0=" + LongPath(4095)});
    EXPECT_EQ(longest.exitCode, 1);
    EXPECT_EQ(longest.err.rfind("kvrkernel: cannot create /kvrkernel-long/", 0), 0u) << longest.err.substr(0, 200);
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

// A step driven beyond what a float holds leaves infinities and NaNs in the fields: the
// run fails naming the field and writes nothing, and a file already at --save or
// --write keeps its bytes. A sound step writes both.
TEST_F(KernelTool, StepThatPoisonsTheFieldsWritesNothing)
{
    const fs::path save = dir_ / "poisoned.kvc", npy = dir_ / "poisoned.npy";
    struct Case {
        std::vector<std::string> args;
        bool existing;  // files are at the outputs before the run
    };
    const Case cases[] = {
        {{"--save", save.string()}, false},
        {{"--write", "0=" + npy.string()}, false},
        {{"--write", "4=" + npy.string(), "--save", save.string()}, false},
        {{"--write", "0=" + npy.string(), "--save", save.string()}, true},
        {{"--steps", "3", "--save", save.string()}, true},
    };
    for (const Case& c : cases) {
        fs::remove(save);
        fs::remove(npy);
        if (c.existing) {
            std::ofstream(save, std::ios::binary) << "the user's frame";
            std::ofstream(npy, std::ios::binary) << "the user's field";
        }
        std::vector<std::string> args = {"--in", frame_, "--kernel", "step", "--set", "dt=1e38"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = RunProgram(kTool, args);
        SCOPED_TRACE(c.args[1]);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "kvrkernel: field 0 (velocity x) became non-finite; nothing written\n");
        if (c.existing) {
            EXPECT_EQ(FileBytes(save), "the user's frame");
            EXPECT_EQ(FileBytes(npy), "the user's field");
        } else {
            EXPECT_FALSE(fs::exists(save));
            EXPECT_FALSE(fs::exists(npy));
        }
    }
    // Nothing asked to be written: the step's lines are all there is.
    const RunResult quiet = RunProgram(kTool, {"--in", frame_, "--kernel", "step", "--set", "dt=1e38"});
    EXPECT_EQ(quiet.exitCode, 0) << quiet.err;

    // The check is the fields', not the setting's: an ordinary step is written.
    fs::remove(save);
    fs::remove(npy);
    const RunResult sound =
        RunProgram(kTool, {"--in", frame_, "--kernel", "step", "--write", "0=" + npy.string(), "--save", save.string()});
    EXPECT_EQ(sound.exitCode, 0) << sound.err;
    EXPECT_EQ(sound.err, "");
    EXPECT_TRUE(fs::exists(save));
    EXPECT_TRUE(fs::exists(npy));
}

/// The header of the sample frame with its grid's x cells made `nx`, kept consistent
/// (the size is the cells times the voxel size, the container holds the grid).
KvcHeader WithXCells(const std::string& bytes, int32_t nx)
{
    EXPECT_GE(bytes.size(), kKvcHeaderSize);
    uint8_t head[kKvcHeaderSize] = {};
    std::memcpy(head, bytes.data(), std::min(bytes.size(), kKvcHeaderSize));
    KvcHeader h = DecodeKvcHeader(head);
    h.N[0] = nx;
    h.L[0] = float(double(nx) * double(h.voxelSize));
    h.Nmax[0] = h.N0[0] + nx;
    h.Lmax[0] = float(double(h.Nmax[0]) * double(h.voxelSize));
    return h;
}

/// The sample frame with its grid's x cells made `nx` (WithXCells), and the file long
/// enough by trailing zeros that the cells are not more than its bytes could hold: a
/// sound header of a grid of that size.
std::string WithGridCells(const std::string& frame, const fs::path& out, int32_t nx)
{
    std::string bytes = FileBytes(frame);
    const KvcHeader h = WithXCells(bytes, nx);
    uint8_t head[kKvcHeaderSize];
    EncodeKvcHeader(h, head);
    std::memcpy(bytes.data(), head, kKvcHeaderSize);
    const double cells = double(nx) * h.N[1] * h.N[2];
    const size_t least = size_t(cells / double(kKvcMaxCellsPerByte)) + 1;
    if (bytes.size() < least) bytes.resize(least, '\0');
    std::ofstream(out, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    return out.string();
}

/// A whole frame of the sample's header with its grid's x cells made `nx` (WithXCells)
/// that holds the voxel flags alone, every one zero: its one block of zero runs stands
/// for every cell of that grid, so a load finds nothing wrong with the file and gets as
/// far as allocating the grid.
std::string FlagsOnlyFrame(const std::string& frame, const fs::path& out, int32_t nx)
{
    KvcHeader h = WithXCells(FileBytes(frame), nx);
    h.mask = CHANNEL_FLAGS;
    uint8_t head[kKvcHeaderSize];
    EncodeKvcHeader(h, head);
    std::string bytes(reinterpret_cast<const char*>(head), kKvcHeaderSize);
    auto put = [&bytes](uint64_t v, int width) {
        for (int i = 0; i < width; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
    };
    put(0, 4);  // no records
    for (uint32_t word : RleBlockMarker) put(word, 4);
    const uint64_t cells = uint64_t(nx) * uint64_t(h.N[1]) * uint64_t(h.N[2]);
    const uint64_t runs = (cells + kRleMaxRun - 1) / kRleMaxRun;
    put(2 * runs, h.version >= kRleWideCountVersion ? 8 : 4);  // a marker and a length each
    for (uint64_t left = cells; left > 0;) {
        const uint64_t run = std::min<uint64_t>(left, kRleMaxRun);
        put(kRleUShortMarker, 2);
        put(run, 2);
        left -= run;
    }
    std::ofstream(out, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    return out.string();
}

double MachineMemory() { return double(sysconf(_SC_PHYS_PAGES)) * double(sysconf(_SC_PAGESIZE)); }

// A frame whose header asks for a grid larger than the machine is refused from its
// header, before anything of it is allocated: the load would otherwise take the
// header's cells (and an adaptive grid may grow to its container's) whatever the file
// holds.
TEST_F(KernelTool, GridLargerThanTheMachineIsRefusedFromTheHeader)
{
    uint8_t head[kKvcHeaderSize];
    const std::string sample = FileBytes(frame_);
    std::memcpy(head, sample.data(), kKvcHeaderSize);
    const KvcHeader h = DecodeKvcHeader(head);
    ASSERT_EQ(h.adaptive, 1);
    const double machine = MachineMemory();
    ASSERT_GT(machine, 0.0);
    // Twice the machine at the 108 bytes a cell the tools count.
    const double perX = double(h.N[1]) * h.N[2];
    const int32_t nx = int32_t(std::min(2.0 * machine / 108.0 / perX + 1.0, double(1 << 29)));
    const std::string big = WithGridCells(frame_, dir_ / "huge_0004.kvc", nx);
    // The adaptive grid may grow to its container.
    const double cells = std::max(double(nx) * h.N[1] * h.N[2], double(h.N0[0] + nx) * h.Nmax[1] * h.Nmax[2]);
    char line[512];
    std::snprintf(line, sizeof line, "kvrkernel: %s: the grid needs %.1f GB, this machine has %.1f GB\n", big.c_str(),
                  cells * 108.0 / 1e9, machine / 1e9);
    ASSERT_GT(cells * 108.0, machine);

    // That header's count is a flipped one: the frame's data cannot fill the grid it
    // states, so it is a damaged frame, told before any memory is weighed. The same
    // grid in a sound frame (every cell a zero run) is refused from its header, by size.
    const fs::path sound = dir_ / "sound_0004.kvc";
    {
        const int32_t n[3] = {nx, h.N[1], h.N[2]};
        std::ofstream(sound, std::ios::binary) << ZeroRunFrame(n, 4);
    }
    const double soundCells = double(nx) * h.N[1] * h.N[2];
    char soundLine[512];
    std::snprintf(soundLine, sizeof soundLine, "kvrkernel: %s: the grid needs %.1f GB, this machine has %.1f GB\n",
                  sound.c_str(), soundCells * 108.0 / 1e9, machine / 1e9);
    ASSERT_GT(soundCells * 108.0, machine);
    const fs::path npy = dir_ / "huge.npy";
    for (const char* kernel : {"divergence", "step"}) {
        const RunResult r = RunProgram(kTool, {"--in", big, "--kernel", kernel, "--write", "0=" + npy.string()});
        SCOPED_TRACE(kernel);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "kvrkernel: cannot load " + big + ": damaged cache data\n") << "not: " << line;
        EXPECT_EQ(r.out, "");
        const RunResult s =
            RunProgram(kTool, {"--in", sound.string(), "--kernel", kernel, "--write", "0=" + npy.string()});
        EXPECT_EQ(s.exitCode, 2);
        EXPECT_EQ(s.err, soundLine);
        EXPECT_EQ(s.out, "");
    }
    EXPECT_FALSE(fs::exists(npy));
}

// An allocation of the load that fails is told as memory, naming the frame, not as a
// damaged frame or an abort. The frame is sound: its flags alone, whose zero runs stand
// for every cell of its grid. memoryCap leaves the machine unasked (the user has said how
// large a grid may be), so the load meets the failure itself: every field of this grid
// is larger than the machine's memory and swap together, which the kernel refuses at
// once unless it was told to promise memory it does not have (overcommit mode 1).
TEST_F(KernelTool, LoadThatRunsOutOfMemorySaysSo)
{
    std::ifstream mode("/proc/sys/vm/overcommit_memory");
    int overcommit = -1;
    mode >> overcommit;
    if (overcommit == 1) GTEST_SKIP() << "every allocation succeeds with overcommit_memory 1";
    std::ifstream meminfo("/proc/meminfo");
    double total = 0.0;
    for (std::string key; meminfo >> key;) {
        double kb = 0.0;
        std::string unit;
        if (key == "MemTotal:" || key == "SwapTotal:") {
            meminfo >> kb >> unit;
            total += kb * 1024.0;
        }
    }
    ASSERT_GT(total, 0.0);
    uint8_t head[kKvcHeaderSize];
    const std::string sample = FileBytes(frame_);
    std::memcpy(head, sample.data(), kKvcHeaderSize);
    const KvcHeader h = DecodeKvcHeader(head);
    // The smallest field takes 2 bytes a cell.
    const double nx = 2.0 * total / 2.0 / (double(h.N[1]) * h.N[2]) + 1.0;
    if (nx > double(1 << 29)) GTEST_SKIP() << "this machine's memory is beyond the grid a header can give";
    const std::string big = FlagsOnlyFrame(frame_, dir_ / "large_0004.kvc", int32_t(nx));

    // A sanitized child would end on its allocator's own report of the failed request;
    // allocator_may_return_null hands the failure back to the program, as an ordinary
    // build's allocator does.
    const char* inherited = std::getenv("ASAN_OPTIONS");
    const std::string asan =
        std::string("ASAN_OPTIONS=") + (inherited ? std::string(inherited) + ":" : "") + "allocator_may_return_null=1";
    const fs::path npy = dir_ / "large.npy";
    const RunResult r = RunProgram("/usr/bin/env", {asan, kTool, "--in", big, "--kernel", "divergence", "--set",
                                                    "memoryCap=1", "--write", "0=" + npy.string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "kvrkernel: " + big + ": not enough memory to load the frame\n");
    EXPECT_FALSE(fs::exists(npy));

    // The cap holds a fixed grid to its cells: made fixed, the grid is refused from its
    // header.
    std::string fixed = FileBytes(big);
    std::memcpy(head, fixed.data(), kKvcHeaderSize);
    KvcHeader f = DecodeKvcHeader(head);
    f.adaptive = 0;
    for (int a = 0; a < 3; ++a) {
        f.N0[a] = 0;
        f.Nmax[a] = f.N[a];
        f.Lmax[a] = f.L[a];
    }
    EncodeKvcHeader(f, head);
    std::memcpy(fixed.data(), head, kKvcHeaderSize);
    const fs::path fixedPath = dir_ / "fixed_0004.kvc";
    std::ofstream(fixedPath, std::ios::binary).write(fixed.data(), std::streamsize(fixed.size()));
    const RunResult capped =
        RunProgram(kTool, {"--in", fixedPath.string(), "--kernel", "divergence", "--set", "memoryCap=1000"});
    EXPECT_EQ(capped.exitCode, 2);
    char line[512];
    std::snprintf(line, sizeof line, "kvrkernel: %s: the grid has %.0f cells, above memoryCap=1000\n",
                  fixedPath.string().c_str(), double(f.N[0]) * f.N[1] * f.N[2]);
    EXPECT_EQ(capped.err, line);
}

// The fuel's sign is its burning state: the help says so the way the files mean it.
TEST_F(KernelTool, HelpGivesTheFuelSignAsTheFilesMeanIt)
{
    const RunResult help = RunProgram(kTool, {"--help"});
    ASSERT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.find("below 0: fire"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("fuel; above 0 it is at or above the ignition temperature (burning, fire), below 0\n"
                            "  it is below it (unburnt)."),
              std::string::npos)
        << help.out;
}

// The fields checked are the ones written: a filter that drives its output field beyond
// a float writes nothing, a field written beside it included, and a file already there
// keeps its bytes; the same filter within range writes the field.
TEST_F(KernelTool, EachWrittenFieldIsCheckedForNonFiniteValues)
{
    const fs::path hot = dir_ / "hot.npy", smoke = dir_ / "smoke.npy";
    const std::vector<std::string> sharpen = {"--in", frame_, "--kernel", "sharpen", "--field", "19"};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = sharpen;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    const std::string poisoned = "kvrkernel: field 19 (output temperature) became non-finite; nothing written\n";
    std::ofstream(hot, std::ios::binary) << "the user's field";
    tooltable::RunRows(
        {
            {"the poisoned field alone", with({"--amount", "1e38", "--write", "19=" + hot.string()}), 1, poisoned},
            {"a sound field first", with({"--amount", "1e38", "--write", "20=" + smoke.string(), "--write",
                                          "19=" + hot.string()}),
             1, poisoned},
        },
        [](const std::vector<std::string>& args) { return RunProgram(kTool, args); });
    EXPECT_EQ(FileBytes(hot), "the user's field");
    EXPECT_FALSE(fs::exists(smoke));

    const RunResult sound = RunProgram(kTool, with({"--amount", "0.5", "--write", "19=" + hot.string()}));
    EXPECT_EQ(sound.exitCode, 0) << sound.err;
    EXPECT_EQ(sound.err, "");
    EXPECT_GT(FileBytes(hot).size(), 128u);
}

// An output that is the input frame, whatever its spelling, would replace the frame the
// kernel was to be tried on: refused with 2 and one line naming both, before the frame
// is read (nothing printed) and before any other output is written.
TEST_F(KernelTool, AnOutputThatIsTheInputFrameIsRefusedBeforeItIsRead)
{
    const fs::path w = dir_ / "own";
    fs::create_directories(w / "k" / "sub");
    const std::string in = (w / "k" / "o_0002.kvc").string();
    fs::copy_file(frame_, in);
    fs::create_symlink(in, w / "abs.kvc");
    fs::create_symlink("k/o_0002.kvc", w / "rel.kvc");
    fs::create_hard_link(in, w / "hard.kvc");
    fs::create_directory_symlink(w / "k", w / "linked");
    const std::string bytes = FileBytes(in);
    const std::string abs = (w / "abs.kvc").string(), rel = (w / "rel.kvc").string();
    const std::string hard = (w / "hard.kvc").string(), linked = (w / "linked" / "o_0002.kvc").string();
    const std::string dotted = (w / "k" / "." / "o_0002.kvc").string();
    const std::string up = (w / "k" / "sub" / ".." / "o_0002.kvc").string();
    const std::string other = (w / "other.npy").string();
    auto refused = [](const std::string& out, const char* option, const std::string& input) {
        return "kvrkernel: " + out + ": " + option + " would replace the input frame " + input + "; give another name\n";
    };
    auto step = [&](const std::string& input, std::vector<std::string> extra) {
        std::vector<std::string> args = {"--in", input, "--kernel", "step"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    tooltable::RunRows(
        {
            {"--save through ./", step(in, {"--save", dotted}), 2, refused(dotted, "--save", in)},
            {"--write through sub/..", step(in, {"--write", "4=" + up}), 2, refused(up, "--write", in)},
            {"--write onto an absolute link", step(in, {"--write", "0=" + abs}), 2, refused(abs, "--write", in)},
            {"--save onto a relative link", step(in, {"--save", rel}), 2, refused(rel, "--save", in)},
            {"--write onto a hard link", step(in, {"--write", "13=" + hard}), 2, refused(hard, "--write", in)},
            {"--save into a linked folder", step(in, {"--save", linked}), 2, refused(linked, "--save", in)},
            {"the input through a link", step(abs, {"--save", in}), 2, refused(in, "--save", abs)},
            {"a second --write", step(in, {"--write", "0=" + other, "--write", "4=" + up}), 2,
             refused(up, "--write", in)},
            {"a filter's --write", {"--in", in, "--kernel", "sharpen", "--write", "20=" + dotted}, 2,
             refused(dotted, "--write", in)},
        },
        [&](const std::vector<std::string>& args) {
            const RunResult r = RunProgram(kTool, args);
            EXPECT_EQ(r.out, "") << "the frame was read";
            EXPECT_TRUE(FileBytes(in) == bytes) << "the input frame changed";
            return r;
        });
    EXPECT_FALSE(fs::exists(other));
    for (const char* link : {"abs.kvc", "rel.kvc", "linked"}) EXPECT_TRUE(fs::is_symlink(w / link)) << link;
    EXPECT_EQ(fs::hard_link_count(in), 2u);

    // Another frame beside it is written.
    const fs::path beside = w / "k" / "o_0003.kvc";
    const RunResult r = RunProgram(kTool, step(in, {"--skip", "forces,projection", "--save", beside.string()}));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(fs::is_regular_file(beside));
    EXPECT_TRUE(FileBytes(in) == bytes);
}

// A frame that cannot be loaded is told by its cause, never by a result code.
TEST_F(KernelTool, AFrameThatCannotBeLoadedIsToldByItsCause)
{
    const fs::path w = dir_ / "unreadable";
    fs::create_directories(w / "folder.kvc");
    const std::string frame = FileBytes(frame_);
    ASSERT_GT(frame.size(), kKvcHeaderSize + 64);
    // The header and its records kept (a count, then 32 bytes each), the coded data
    // after them changed.
    uint32_t records = 0;
    std::memcpy(&records, frame.data() + kKvcHeaderSize, sizeof records);  // little-endian, as this machine
    const size_t data = kKvcHeaderSize + kKvcRecordCountSize + 32 * size_t(records);
    ASSERT_LT(data + 64, frame.size());
    std::string damaged = frame;
    for (size_t i = data; i < damaged.size(); ++i) damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);
    std::ofstream(w / "damaged.kvc", std::ios::binary) << damaged;
    std::ofstream(w / "short.kvc", std::ios::binary) << frame.substr(0, 40);
    std::ofstream(w / "notes.txt", std::ios::binary) << "a text, not a frame\n";
    auto line = [&](const char* name, const char* cause) {
        return "kvrkernel: cannot load " + (w / name).string() + ": " + cause + "\n";
    };
    auto load = [&](const char* name) {
        return std::vector<std::string>{"--in", (w / name).string(), "--kernel", "divergence"};
    };
    tooltable::RunRows(
        {
            {"missing", load("none.kvc"), 1, line("none.kvc", "No such file or directory")},
            {"a folder", load("folder.kvc"), 1, line("folder.kvc", "not a regular file")},
            {"damaged data", load("damaged.kvc"), 1, line("damaged.kvc", "damaged cache data")},
            {"cut inside its header", load("short.kvc"), 1, line("short.kvc", "damaged cache header")},
            {"another kind of file", load("notes.txt"), 1, line("notes.txt", "not a cache frame")},
        },
        [](const std::vector<std::string>& args) { return RunProgram(kTool, args); });
}

// What a refusal repeats of its input is quoted: an ESC sequence is written out, never
// sent as the byte, and a value or path of thousands of bytes is cut after 80. The paths
// that fail lie in folders at the root that do not exist, so each line is the same
// wherever the test runs.
TEST_F(KernelTool, OutsideInputInARefusalIsQuoted)
{
    const std::string esc = "\x1b[2J", escShown = "\\x1b[2J";
    const std::string q3000(3000, 'q');
    const std::string longShown = escShown + std::string(76, 'q') + "...";
    const std::string missing = "/kvrkernel-none-" + esc + "/f.kvc";
    const std::string missingShown = "/kvrkernel-none-" + escShown + "/f.kvc";
    const std::string longPath = LongPath(3000);
    const std::string longPathShown = "/kvrkernel-long/" + std::string(64, 'd') + "...";
    // An output whose name holds the sequence, linked to the input frame.
    const fs::path w = dir_ / "quoted";
    fs::create_directories(w);
    const std::string in = (w / "o_0002.kvc").string();
    fs::copy_file(frame_, in);
    const fs::path escLink = w / ("l" + esc + ".kvc");
    fs::create_symlink(in, escLink);
    const std::string usage = RunProgram(kTool, {"--help"}).out;
    ASSERT_FALSE(usage.empty());

    tooltable::RunRows(
        {
            {"kernel name", {"--in", in, "--kernel", esc + q3000}, 2,
             "kvrkernel: no kernel named '" + longShown + "' (--list names them)\n"},
            {"setting value", {"--in", in, "--kernel", "divergence", "--set", "dt=" + esc + q3000}, 2,
             "kvrkernel: setting 'dt' needs a number, not '" + longShown + "'\n"},
            {"setting name", {"--in", in, "--kernel", "divergence", "--set", esc + "=1"}, 2,
             "kvrkernel: no setting named '" + escShown + "' (kvrkernel --list names them)\n"},
            {"argument", {"--in", in, "--kernel", "divergence", "--" + esc + q3000}, 2,
             "kvrkernel: unexpected argument '--" + escShown + std::string(74, 'q') + "...'\n" + usage},
            {"missing input", {"--in", missing, "--kernel", "divergence"}, 1,
             "kvrkernel: cannot load " + missingShown + ": No such file or directory\n"},
            {"long missing input", {"--in", longPath, "--kernel", "divergence"}, 1,
             "kvrkernel: cannot load " + longPathShown + ": No such file or directory\n"},
            {"output that is the input", {"--in", in, "--kernel", "step", "--save", escLink.string()}, 2,
             "kvrkernel: " + (w / ("l" + escShown + ".kvc")).string() + ": --save would replace the input frame " +
                 in + "; give another name\n"},
            {"write into a missing folder", {"--in", in, "--kernel", "divergence", "--write", "0=" + longPath}, 1,
             "kvrkernel: cannot create " + longPathShown + ": No such file or directory\n"},
        },
        [](const std::vector<std::string>& args) { return RunProgram(kTool, args); });
}

}  // namespace KVR_UNITY_ID
