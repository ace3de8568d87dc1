// One damaged frame, one cause, in every program: a frame whose header states a grid its
// data cannot fill (one flipped bit of a cell count, a Field3D layer window, a frame cut
// short), a Field3D file HDF5 cannot read whole, an OpenVDB frame whose grids do not
// span its header's cells, a frame whose channel mask lost its low byte, a frame number
// outside those a run gives (in each format's header) and an OpenVDB frame whose version
// key lost its name are each refused by kvrconvert, kvrsim, kvrkernel, kvrpreview
// and kvrprocess with exit 1 and a last line naming the file and the cause the load
// itself gives, at about the memory the sound file takes: a damaged count is told as
// damage, never as a grid too large for the machine. In this process the same files
// show that the check a program asks before it weighs a grid (CheckFrameData) names the
// load's cause, and that no load takes a field for a grid its data cannot fill. A sound
// frame too large for the machine is told by its size or memory, never as damaged.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cache/FrameDataCheck.h"
#include "cache/NativeFrameLayout.h"
#include "converter/FailureReason.h"
#include "core/IoFailure.h"
#include "core/SmokeDynamicsMem.h"
#include "platform/WideString.h"
#include "support/PeakMemory.h"
#include "support/RunProgram.h"
#include "support/Watchdog.h"
#include "support/ZeroRunFrame.h"

namespace KVR_UNITY_ID {

namespace fs = std::filesystem;

const std::string kTools = KVR_TOOLS_DIR;
const std::string kSeeds = std::string(KVR_SOURCE_ROOT) + "/fuzz/seeds/fuzz_f3d_loader";

/// Far above what the sanitizers' noise moves a program's peak between two small frames
/// of one format, far below a field of any damaged count here (a gigabyte from bit 20 of
/// a 16-cell axis).
constexpr long kPeakSlackKiB = 100 * 1024;

std::string ReadBytes(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void Write(const fs::path& p, const std::string& bytes)
{
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

/// `bytes` with bit `bit` of the i32 at `offset` flipped.
std::string FlipBit(std::string bytes, size_t offset, int bit)
{
    bytes[offset + bit / 8] = static_cast<char>(static_cast<uint8_t>(bytes[offset + bit / 8]) ^ (1u << (bit % 8)));
    return bytes;
}

std::string LastLine(const std::string& text)
{
    std::string trimmed = text;
    while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
    const size_t at = trimmed.rfind('\n');
    return at == std::string::npos ? trimmed : trimmed.substr(at + 1);
}

/// Every layer window of a Field3D file grown by 2^20 cells along its Field3D x (the
/// frame's z), as h5py writes the attribute: the header then states a grid a thousand
/// times the one each layer's stored data fills.
const char kWidenWindows[] = R"PY(
import sys, h5py
with h5py.File(sys.argv[1], 'r+') as f:
    def widen(name, obj):
        if 'data_window' in obj.attrs:
            w = obj.attrs['data_window'].copy()
            w[3] += 1 << 20
            obj.attrs['data_window'] = w
    f.visititems(widen)
print('OK')
)PY";

/// The programs, each as it loads one frame file, and the line it ends a refusal with.
struct Program {
    const char* name;
    std::vector<std::string> (*args)(const fs::path& file, const fs::path& work);
    std::string (*line)(const std::string& file, const std::string& cause);
};

/// The frame number the files carry (the damaged ones are all copies of frame 2 or named
/// as frame 2), so kvrprocess finds each by its base and kvrsim goes on after it.
constexpr const char* kFrame = "0002";

std::string BaseOf(const fs::path& file)
{
    const std::string s = file.string();
    const size_t at = s.rfind(kFrame);
    return s.substr(0, at) + s.substr(at + 4);
}

const Program kPrograms[] = {
    {"kvrconvert",
     [](const fs::path& f, const fs::path& w) {
         return std::vector<std::string>{"-i", f.string(), "-o", (w / "converted.kvc").string()};
     },
     [](const std::string& f, const std::string& c) { return "kvrconvert: " + f + ": " + c; }},
    {"kvrsim",
     [](const fs::path& f, const fs::path& w) {
         return std::vector<std::string>{"--out", (w / "r_.kvc").string(), "--mode", "continue", "--from", f.string(),
                                         "--frames", "3", "3", "--yes"};
     },
     [](const std::string& f, const std::string& c) {
         return "kvrsim: the simulation did not start: cannot read " + f + ": " + c;
     }},
    {"kvrkernel",
     [](const fs::path& f, const fs::path&) {
         return std::vector<std::string>{"--in", f.string(), "--kernel", "step"};
     },
     [](const std::string& f, const std::string& c) { return "kvrkernel: cannot load " + f + ": " + c; }},
    {"kvrpreview",
     [](const fs::path& f, const fs::path& w) {
         return std::vector<std::string>{"render", "--in", f.string(), "--size", "16x16", "--out",
                                         (w / "p.png").string()};
     },
     [](const std::string& f, const std::string& c) { return "kvrpreview: " + f + ": " + c; }},
    {"kvrprocess",
     [](const fs::path& f, const fs::path& w) {
         return std::vector<std::string>{"--in", BaseOf(f), "--out", (w / "q_.kvc").string(), "--frames", "2", "2"};
     },
     [](const std::string& f, const std::string& c) { return "kvrprocess: cannot read " + f + ": " + c; }},
};

/// One damaged file of the table: its name (in the folder) and, where the kind of damage
/// fixes it, the cause every program must give; empty: whatever the load gives, which
/// is what a Field3D file HDF5 cannot read decides.
struct Damaged {
    std::string file;
    std::string cause;
    std::string sound;  ///< the sound file of its format, whose peak it is held to
};

class DamagedFrameCause : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static std::atomic<int> counter{0};
        dir_ = new fs::path(fs::temp_directory_path() /
                            ("kvr-frame-cause-" + std::to_string(getpid()) + "-" + std::to_string(counter++)));
        fs::remove_all(*dir_);
        fs::create_directories(*dir_);
        RunBounded([] { MakeFiles(); }, std::chrono::seconds(600));
    }
    static void TearDownTestSuite()
    {
        std::error_code ignored;
        fs::remove_all(*dir_, ignored);
        delete dir_;
        dir_ = nullptr;
    }

    static fs::path Path(const std::string& name) { return *dir_ / name; }

    /// Two runs of kvrsim (a fixed 16^3 grid with its snapshot, an adaptive one), frame 2
    /// of the fixed run converted to Field3D and OpenVDB, and the damaged copies.
    static void MakeFiles()
    {
        const std::string sim = kTools + "/kvrsim";
        const RunResult fixed = RunProgram(sim, {"--out", Path("fixed_.kvc").string(), "--frames", "1", "2", "--size",
                                                 "16", "16", "16", "--voxel", "1", "--snapshot-at", "2"});
        ASSERT_EQ(fixed.exitCode, 0) << fixed.err;
        const RunResult adaptive = RunProgram(sim, {"--out", Path("adaptive_.kvc").string(), "--frames", "1", "2",
                                                    "--size", "16", "16", "24", "--voxel", "1", "--set", "adaptive=1"});
        ASSERT_EQ(adaptive.exitCode, 0) << adaptive.err;
        for (const char* ending : {".f3d", ".vdb"}) {
            const RunResult converted =
                RunProgram(KVRCONVERT_PATH, {"-i", Path("fixed_0002.kvc").string(), "-o",
                                             Path(std::string("sound_0002") + ending).string()});
            ASSERT_EQ(converted.exitCode, 0) << converted.err;
        }

        const std::string frame = ReadBytes(Path("fixed_0002.kvc"));
        ASSERT_EQ(frame.substr(kvc_offset::N, 4), std::string("\x10\0\0\0", 4)) << "the grid is 16 cells across";
        Write(Path("sound_0002.kvc"), frame);
        // Bit 20 of each cell count: 268 million cells stated over the data of 4,096.
        Write(Path("nx_0002.kvc"), FlipBit(frame, kvc_offset::N, 20));
        Write(Path("ny_0002.kvc"), FlipBit(frame, kvc_offset::N + 4, 20));
        Write(Path("nz_0002.kvc"), FlipBit(frame, kvc_offset::N + 8, 20));
        Write(Path("cut_0002.kvc"), frame.substr(0, frame.size() * 2 / 3));
        const std::string adaptiveFrame = ReadBytes(Path("adaptive_0002.kvc"));
        ASSERT_EQ(adaptiveFrame[kvc_offset::Adaptive], 1);
        Write(Path("adaptivenx_0002.kvc"), FlipBit(adaptiveFrame, kvc_offset::N, 20));
        // The snapshot's container cells are its grid's: both flip together.
        const std::string snapshot = ReadBytes(Path("fixed_.kvs"));
        Write(Path("inflated.kvs"), FlipBit(FlipBit(snapshot, kvc_offset::N, 20), kvc_offset::Nmax, 20));

        fs::copy_file(Path("sound_0002.f3d"), Path("window_0002.f3d"));
        const RunResult widened =
            RunProgram("/usr/bin/python3", {"-c", kWidenWindows, Path("window_0002.f3d").string()});
        ASSERT_EQ(widened.exitCode, 0) << widened.err;

        // OpenVDB keeps N as grid metadata: "N", its type "vec3i", its size, 3 x i32.
        std::string vdb = ReadBytes(Path("sound_0002.vdb"));
        const std::string key("\x01\0\0\0N\x05\0\0\0vec3i\x0c\0\0\0", 18);
        const size_t at = vdb.find(key);
        ASSERT_NE(at, std::string::npos);
        ASSERT_EQ(vdb.find(key, at + 1), std::string::npos) << "one N in the file";
        Write(Path("vdbnx_0002.vdb"), FlipBit(vdb, at + key.size(), 20));

        for (const char* seed : kSeedNames)
            fs::copy_file(kSeeds + "/" + seed + ".f3d", Path(std::string(seed) + "_0002.f3d"));

        // The low byte of the channel mask cleared: the file holds sections its header
        // no longer names, whichever channels a load asks for.
        std::string mask = frame;
        mask[kvc_offset::Mask] = 0;
        Write(Path("mask_0002.kvc"), mask);
        // A frame number of -16777215 in each format's header, which a program would
        // carry into the names and commands it prints.
        constexpr int32_t kFarNumber = -16777215;
        std::string number = frame;
        std::memcpy(&number[kvc_offset::Frame], &kFarNumber, 4);
        Write(Path("number_0002.kvc"), number);
        fs::copy_file(Path("sound_0002.f3d"), Path("number_0002.f3d"));
        const RunResult renumbered = RunProgram(
            "/usr/bin/python3", {"-c",
                                 "import sys, h5py, numpy\nwith h5py.File(sys.argv[1], 'r+') as f:\n"
                                 "    f['field3d_global_metadata'].attrs['Step'] = numpy.array([-16777215], '<i4')\n",
                                 Path("number_0002.f3d").string()});
        ASSERT_EQ(renumbered.exitCode, 0) << renumbered.err;
        // OpenVDB keeps the frame number as file metadata: "Step", "int32", 4, the i32.
        const std::string step("\x04\0\0\0Step\x05\0\0\0int32\x04\0\0\0", 21);
        const size_t stepAt = vdb.find(step);
        ASSERT_NE(stepAt, std::string::npos);
        std::string vdbNumber = vdb;
        std::memcpy(&vdbNumber[stepAt + step.size()], &kFarNumber, 4);
        Write(Path("number_0002.vdb"), vdbNumber);
        // The name of the key that gives our own files' version, one letter changed: the
        // file still states its channels, and a statement without a version is damage.
        const std::string version("\x0d\0\0\0KVRVDBVersion", 17);
        const size_t versionAt = vdb.find(version);
        ASSERT_NE(versionAt, std::string::npos);
        std::string vdbKey = vdb;
        vdbKey[versionAt + 4] = 'k';
        Write(Path("vdbkey_0002.vdb"), vdbKey);
    }

    static constexpr const char* kSeedNames[] = {"damaged_driver_block", "damaged_float_type", "damaged_group_header",
                                                 "damaged_root_continuation", "damaged_unfiltered_chunk"};

    static std::vector<Damaged> Table()
    {
        std::vector<Damaged> rows = {
            {"nx_0002.kvc", "damaged cache data", "sound_0002.kvc"},
            {"ny_0002.kvc", "damaged cache data", "sound_0002.kvc"},
            {"nz_0002.kvc", "damaged cache data", "sound_0002.kvc"},
            {"cut_0002.kvc", "damaged cache data", "sound_0002.kvc"},
            // An adaptive grid's size is its cells times the voxel size: a count the
            // size does not give is refused with the header.
            {"adaptivenx_0002.kvc", "damaged cache header", "sound_0002.kvc"},
            {"window_0002.f3d", "damaged cache data", "sound_0002.f3d"},
            {"vdbnx_0002.vdb", "damaged cache header", "sound_0002.vdb"},
            {"mask_0002.kvc", "damaged cache data", "sound_0002.kvc"},
            {"number_0002.kvc", "damaged cache header", "sound_0002.kvc"},
            {"number_0002.f3d", "damaged cache header", "sound_0002.f3d"},
            {"number_0002.vdb", "damaged cache header", "sound_0002.vdb"},
            {"vdbkey_0002.vdb", "damaged cache header", "sound_0002.vdb"},
        };
        for (const char* seed : kSeedNames) rows.push_back({std::string(seed) + "_0002.f3d", "", "sound_0002.f3d"});
        return rows;
    }

    /// The load's own cause, in the words every program gives for it.
    static std::string LoadCause(const fs::path& file)
    {
        SmokeDynamicsMem o;
        const std::wstring path = FromPath(file);
        EXPECT_NE(o.LoadOutput(path.c_str(), nullptr, 0, CHANNEL_ALL, 1), 1);
        return NarrowPath(LoadFailureReason(o.ioFailure, path));
    }

    static fs::path* dir_;
};

fs::path* DamagedFrameCause::dir_ = nullptr;

bool NoField(const SmokeDynamicsMem& o)
{
    for (void* f : o.fieldData)
        if (f != nullptr) return false;
    return true;
}

TEST_F(DamagedFrameCause, EveryProgramNamesTheLoadsCauseAtTheSoundFilesMemory)
{
    RunBounded(
        [] {
            // The peak each program reaches on the sound file of each format.
            std::map<std::string, long> soundPeak;
            for (const Program& p : kPrograms) {
                for (const char* sound : {"sound_0002.kvc", "sound_0002.f3d", "sound_0002.vdb"}) {
                    const fs::path work = Path(std::string("work-sound-") + p.name + "-" + sound);
                    fs::create_directories(work);
                    std::string err;
                    const ChildPeak peak = RunWithPeakMemory(kTools + "/" + p.name, p.args(Path(sound), work), &err);
                    ASSERT_FALSE(peak.stopped);
                    EXPECT_EQ(peak.exitCode, 0) << p.name << " on " << sound << ": " << err;
                    soundPeak[std::string(p.name) + sound] = peak.maxRssKiB;
                }
            }

            for (const Damaged& row : Table()) {
                SCOPED_TRACE(row.file);
                const fs::path file = Path(row.file);
                const std::string cause = LoadCause(file);
                EXPECT_EQ(cause.rfind("damaged ", 0), 0u) << cause;
                if (!row.cause.empty()) {
                    EXPECT_EQ(cause, row.cause);
                }
                for (const Program& p : kPrograms) {
                    SCOPED_TRACE(p.name);
                    const fs::path work = Path(std::string("work-") + p.name + "-" + row.file);
                    fs::create_directories(work);
                    std::string err;
                    const ChildPeak peak = RunWithPeakMemory(kTools + "/" + p.name, p.args(file, work), &err);
                    ASSERT_FALSE(peak.stopped);
                    EXPECT_EQ(peak.exitCode, 1) << err;
                    // The last line is the cause, naming the file.
                    EXPECT_EQ(LastLine(err), p.line(file.string(), cause)) << err;
                    EXPECT_LT(peak.maxRssKiB, soundPeak[std::string(p.name) + row.sound] + kPeakSlackKiB);
                    // Nothing was written for it.
                    EXPECT_TRUE(fs::is_empty(work)) << "a program left a file in " << work;
                }
            }

            // The snapshot a run starts from is counted the same way.
            const fs::path work = Path("work-snapshot");
            fs::create_directories(work);
            std::string err;
            const ChildPeak peak =
                RunWithPeakMemory(kTools + "/kvrsim",
                                  {"--out", (work / "r_.kvc").string(), "--mode", "snapshot", "--from",
                                   Path("inflated.kvs").string(), "--frames", "3", "3", "--yes"},
                                  &err);
            EXPECT_EQ(peak.exitCode, 1) << err;
            EXPECT_EQ(LastLine(err), "kvrsim: the simulation did not start: cannot read " +
                                         Path("inflated.kvs").string() + ": damaged snapshot");
            EXPECT_LT(peak.maxRssKiB, soundPeak["kvrsimsound_0002.kvc"] + kPeakSlackKiB);
        },
        std::chrono::seconds(1200));
}

// What a program asks before it weighs a grid is what the loads find, and neither the
// load into the simulation set nor the one into the output fields (a converter's, a
// preview's) takes a field for a grid its data cannot fill. A header read that is
// refused says the load's cause too.
TEST_F(DamagedFrameCause, TheCheckBeforeWeighingIsTheLoadsAndTakesNoField)
{
    for (const Damaged& row : Table()) {
        SCOPED_TRACE(row.file);
        const std::wstring path = FromPath(Path(row.file));
        SmokeDynamicsMem checked;
        const IoFailure check = CheckFrameData(checked, path.c_str());
        EXPECT_EQ(checked.ioFailure, check);
        EXPECT_TRUE(NoField(checked));

        SmokeDynamicsMem intoSimulation;
        EXPECT_EQ(intoSimulation.LoadOutput(path.c_str(), nullptr, 0, CHANNEL_ALL, 1), 8);
        EXPECT_EQ(intoSimulation.ioFailure, check) << IoFailureText(check);
        EXPECT_TRUE(NoField(intoSimulation));

        SmokeDynamicsMem intoOutput;
        EXPECT_EQ(intoOutput.LoadOutput(path.c_str(), nullptr, 0, CHANNEL_ALL, 0), 8);
        EXPECT_EQ(intoOutput.ioFailure, check) << IoFailureText(check);
        EXPECT_TRUE(NoField(intoOutput));

        SmokeDynamicsMem header;
        vfCacheHeader h;
        if (header.LoadOutputHeader(path.c_str(), &h) != 1) {
            EXPECT_EQ(header.ioFailure, check);
        }
    }

    SmokeDynamicsMem snapshot;
    const std::wstring inflated = FromPath(Path("inflated.kvs"));
    EXPECT_EQ(CheckFrameData(snapshot, inflated.c_str()), IoFailure::DamagedSnapshot);
    EXPECT_TRUE(NoField(snapshot));
    SmokeDynamicsMem loaded;
    EXPECT_EQ(loaded.LoadSim(inflated.c_str(), nullptr, nullptr, true), 8);
    EXPECT_EQ(loaded.ioFailure, IoFailure::DamagedSnapshot);

    // The sound files pass the check, and load: the refusals above are the damage's.
    for (const char* sound : {"sound_0002.kvc", "sound_0002.f3d", "sound_0002.vdb", "fixed_.kvs"}) {
        SCOPED_TRACE(sound);
        const std::wstring path = FromPath(Path(sound));
        SmokeDynamicsMem o;
        EXPECT_EQ(CheckFrameData(o, path.c_str()), IoFailure::None);
        EXPECT_TRUE(NoField(o)) << "the check takes no field";
    }
    SmokeDynamicsMem sound;
    EXPECT_EQ(sound.LoadOutput(FromPath(Path("sound_0002.kvc")).c_str(), nullptr, 0, CHANNEL_ALL, 1), 1);
}

// The other side: a sound frame whose grid no machine here holds (2^36 cells of zeros in
// 8 MB) is too large, not damaged. The check finds nothing wrong with it; the programs
// that weigh the grid refuse it by its size (exit 2), the others name it with the
// memory its load could not have (exit 1), and none calls it damaged.
TEST_F(DamagedFrameCause, ASoundFrameTooLargeIsToldAsMemoryNotAsDamage)
{
    std::ifstream mode("/proc/sys/vm/overcommit_memory");
    int overcommit = -1;
    mode >> overcommit;
    if (overcommit == 1) GTEST_SKIP() << "every mapping succeeds with overcommit_memory 1";
    constexpr int32_t kN[3] = {1 << 28, 16, 16};
    const fs::path file = Path("huge_0002.kvc");
    Write(file, ZeroRunFrame(kN, 2));

    SmokeDynamicsMem checked;
    EXPECT_EQ(CheckFrameData(checked, FromPath(file).c_str()), IoFailure::None);
    EXPECT_TRUE(NoField(checked));

    // The sanitizer's allocator ends a program at a failed allocation of this size unless
    // told to return null as the C library does; the programs' own handling is tested.
    const char* found = std::getenv("ASAN_OPTIONS");
    const std::string kept = found ? found : "";
    setenv("ASAN_OPTIONS", (kept + (kept.empty() ? "" : ":") + "allocator_may_return_null=1").c_str(), 1);
    const std::map<std::string, std::pair<int, std::string>> told = {
        {"kvrconvert", {1, "kvrconvert: " + file.string() + ": not enough memory for its grid"}},
        {"kvrsim", {2, "kvrsim: the grid needs "}},
        {"kvrkernel", {2, "kvrkernel: " + file.string() + ": the grid needs "}},
        {"kvrpreview", {1, "kvrpreview: " + file.string() + ": not enough memory to load the frame"}},
        {"kvrprocess", {1, "kvrprocess: cannot read " + file.string() + ": not enough memory for its grid"}},
    };
    for (const Program& p : kPrograms) {
        SCOPED_TRACE(p.name);
        const fs::path work = Path(std::string("work-huge-") + p.name);
        fs::create_directories(work);
        RunResult r;
        RunBounded([&] { r = RunProgram(kTools + "/" + p.name, p.args(file, work)); }, std::chrono::seconds(300));
        const auto& [code, line] = told.at(p.name);
        EXPECT_EQ(r.exitCode, code) << r.err;
        EXPECT_EQ(LastLine(r.err).rfind(line, 0), 0u) << r.err;
        EXPECT_EQ(r.err.find(": damaged"), std::string::npos) << r.err;
    }
    if (found)
        setenv("ASAN_OPTIONS", kept.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
}

}  // namespace KVR_UNITY_ID
