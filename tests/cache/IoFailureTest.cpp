// Why a load or a save failed, as the object's value tells its host: each failure is
// made for real (nothing at the path, a folder or a named pipe there, cut and flipped
// bytes, another program's file, a grid no memory here holds, a full disk, a rename
// that cannot happen), and a call that succeeds clears what the one before it said.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cache/NativeFrameLayout.h"
#include "cache/RunLengthCodec.h"
#include "core/IoFailure.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VfError.h"
#include "platform/WideString.h"
#include "support/RecordingHost.h"
#include "support/Watchdog.h"
#include "KvcFrameFixture.h"

namespace fs = std::filesystem;

namespace KVR_UNITY_ID {

const char* KindName(IoFailure f)
{
    switch (f) {
    case IoFailure::None: return "None";
    case IoFailure::Missing: return "Missing";
    case IoFailure::NotFrame: return "NotFrame";
    case IoFailure::DamagedHeader: return "DamagedHeader";
    case IoFailure::DamagedData: return "DamagedData";
    case IoFailure::DamagedSnapshot: return "DamagedSnapshot";
    case IoFailure::NoMemory: return "NoMemory";
    case IoFailure::Cancelled: return "Cancelled";
    case IoFailure::NoSpace: return "NoSpace";
    case IoFailure::WriteFailed: return "WriteFailed";
    }
    return "?";
}

std::string ReadAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const fs::path& p, const std::string& bytes)
{
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Flipped(std::string bytes, size_t at, uint8_t bits)
{
    bytes[at] = static_cast<char>(static_cast<uint8_t>(bytes[at]) ^ bits);
    return bytes;
}

/// An object with the core simulation fields on a small fixed grid, filled with smooth
/// values and zero stretches, whose last step ran on that grid (what a snapshot saves).
std::unique_ptr<SmokeDynamicsMem> MakeSim()
{
    auto sim = std::make_unique<SmokeDynamicsMem>();
    const float v = 0.25f;
    EXPECT_TRUE(sim->AllocateSimulationFields(9, 10, 12, 9 * v, 10 * v, 12 * v, v, false, true, 0));
    sim->frame = 17;
    sim->GetGeometry(sim->previousGeometry);
    const uint64_t n = static_cast<uint64_t>(sim->cellCount);
    for (FieldId id : {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z, FIELD_TEMPERATURE, FIELD_PRESSURE}) {
        auto* f = static_cast<float*>(sim->fieldData[id]);
        for (uint64_t i = 0; f && i < n; ++i) f[i] = kvctest::SmoothValue(i, id, 5.0f);
    }
    return sim;
}

/// Bytes of every field the object holds, by field, for comparing two objects.
std::vector<std::string> FieldContents(const SmokeDynamicsMem& o)
{
    std::vector<std::string> all;
    for (int id = 0; id < kFieldCount; ++id) {
        const auto* p = static_cast<const char*>(o.fieldData[id]);
        all.push_back(p ? std::string(p, static_cast<size_t>(o.cellCount) * FieldElementSize(FieldId(id))) : "");
    }
    return all;
}

/// The names in a folder.
std::vector<std::string> Names(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class IoFailureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "kvr-iofailure-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        dir_ = pattern;
        // A good frame with every channel and a good snapshot, whose bytes the rows damage.
        auto o = kvctest::NewObject();
        kvctest::FillFrame(*o, CHANNEL_ALL);
        ASSERT_EQ(o->SaveOutput(W("good.kvc").c_str(), CHANNEL_ALL, nullptr, 2), 1);
        frame_ = ReadAll(dir_ / "good.kvc");
        auto sim = MakeSim();
        ASSERT_EQ(sim->SaveSim(W("good.kvs").c_str(), nullptr, 1), 1);
        snapshot_ = ReadAll(dir_ / "good.kvs");
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::wstring W(const std::string& name) const { return FromPath(dir_ / name); }

    fs::path dir_;
    std::string frame_;
    std::string snapshot_;
};

enum class Load { Output, Simulation, Snapshot };

struct LoadRow {
    const char* name;
    std::string file;
    /// Puts what the row needs at dir/file: false when this system cannot make it.
    std::function<bool(const fs::path&)> make;
    Load load;
    int result;
    IoFailure kind;
};

TEST_F(IoFailureTest, EachFailedLoadSaysWhy)
{
    auto bytes = [](std::string b) { return [b](const fs::path& p) { WriteAll(p, b); return true; }; };
    auto nothing = [](const fs::path&) { return true; };
    auto folder = [](const fs::path& p) { return fs::create_directory(p); };
    auto fifo = [](const fs::path& p) { return mkfifo(p.c_str(), 0644) == 0; };
    const std::string text = "frame 1, smoke and fire, written by hand\n";
    std::string vdbLike("\x20\x42\x44\x56\0\0\0\0", 8);
    vdbLike += text;
    // N.x, 9 cells, gains bit 10: the size still says 9 cells, which a grid that fills
    // its container does not pin.
    const std::string counted = Flipped(frame_, kvc_offset::N + 1, 0x04);
    const std::string snapshotCounted =
        Flipped(Flipped(snapshot_, kvc_offset::N + 1, 0x04), kvc_offset::Nmax + 1, 0x04);
    const size_t cut = frame_.size() - frame_.size() / 3;

    const std::vector<LoadRow> rows = {
        {"nothing at the path", "none.kvc", nothing, Load::Output, 4, IoFailure::Missing},
        {"a folder at the path", "folder.kvc", folder, Load::Output, 4, IoFailure::Missing},
        {"a named pipe at the path", "pipe.kvc", fifo, Load::Output, 4, IoFailure::Missing},
        {"a frame cut in its data", "cut.kvc", bytes(frame_.substr(0, cut)), Load::Output, 8, IoFailure::DamagedData},
        {"the same into the simulation", "cut.kvc", bytes(frame_.substr(0, cut)), Load::Simulation, 8,
         IoFailure::DamagedData},
        {"a frame cut in its header", "short.kvc", bytes(frame_.substr(0, 40)), Load::Output, 8,
         IoFailure::DamagedHeader},
        {"an adaptive flag of 2", "flag.kvc", bytes(Flipped(frame_, kvc_offset::Adaptive, 0x02)), Load::Output, 8,
         IoFailure::DamagedHeader},
        {"a version from the future", "version.kvc", bytes(Flipped(frame_, kvc_offset::Version + 1, 0x80)),
         Load::Output, 8, IoFailure::DamagedHeader},
        {"a cell count grown by a bit", "counted.kvc", bytes(counted), Load::Output, 8, IoFailure::DamagedData},
        {"the same into the simulation", "counted.kvc", bytes(counted), Load::Simulation, 8, IoFailure::DamagedData},
        {"text with the native ending", "text.kvc", bytes(text), Load::Output, 8, IoFailure::DamagedHeader},
        {"text with another ending", "text.txt", bytes(text), Load::Output, 8, IoFailure::NotFrame},
        {"text with the OpenVDB ending", "text.vdb", bytes(text), Load::Output, 8, IoFailure::NotFrame},
        {"an OpenVDB start and then text", "torn.vdb", bytes(vdbLike), Load::Output, 8, IoFailure::DamagedData},
        {"text with the Field3D ending", "text.f3d", bytes(text), Load::Output, 8, IoFailure::NotFrame},
        {"no snapshot at the path", "none.kvs", nothing, Load::Snapshot, 4, IoFailure::Missing},
        {"a folder as the snapshot", "folder.kvs", folder, Load::Snapshot, 4, IoFailure::Missing},
        {"a named pipe as the snapshot", "pipe.kvs", fifo, Load::Snapshot, 4, IoFailure::Missing},
        {"a snapshot cut short", "cut.kvs", bytes(snapshot_.substr(0, snapshot_.size() - 7)), Load::Snapshot, 8,
         IoFailure::DamagedSnapshot},
        {"a snapshot with bytes after it", "long.kvs", bytes(snapshot_ + "tail"), Load::Snapshot, 8,
         IoFailure::DamagedSnapshot},
        {"a snapshot's adaptive flag of 2", "flag.kvs", bytes(Flipped(snapshot_, kvc_offset::Adaptive, 0x02)),
         Load::Snapshot, 8, IoFailure::DamagedSnapshot},
        {"a snapshot's cell count grown by a bit", "counted.kvs", bytes(snapshotCounted), Load::Snapshot, 8,
         IoFailure::DamagedSnapshot},
    };
    for (const LoadRow& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path path = dir_ / row.file;
        std::error_code ignored;
        fs::remove_all(path, ignored);
        if (!row.make(path)) {
            ADD_FAILURE() << "cannot make " << path << ": " << std::strerror(errno);
            continue;
        }
        SmokeDynamicsMem o;
        o.ioFailure = IoFailure::NoSpace;  // what an earlier call may have left
        int result = -1;
        // A named pipe must not make a load wait for a writer.
        RunBounded([&] {
            const std::wstring w = FromPath(path);
            if (row.load == Load::Snapshot)
                result = o.LoadSim(w.c_str(), nullptr, nullptr, true);
            else
                result = o.LoadOutput(w.c_str(), nullptr, 0, CHANNEL_ALL, row.load == Load::Simulation ? 1 : 0);
        });
        EXPECT_EQ(result, row.result);
        EXPECT_STREQ(KindName(o.ioFailure), KindName(row.kind));
        EXPECT_EQ(o.ioNeededBytes, 0u);
        EXPECT_TRUE(o.ioKeptTemporary.empty());
        // A damaged count is refused before the simulation set is allocated for it.
        if (row.load != Load::Output) {
            EXPECT_EQ(o.fieldData[FIELD_VELOCITY_X], nullptr);
        }
    }
}

TEST_F(IoFailureTest, ACancelledLoadSaysSo)
{
    RecordingHost host;
    host.keepRunning = false;
    SmokeDynamicsMem o;
    o.SetHost(&host);
    EXPECT_EQ(o.LoadOutput(W("good.kvc").c_str(), nullptr, 0, CHANNEL_ALL, 1), 2);
    EXPECT_STREQ(KindName(o.ioFailure), "Cancelled");
}

struct SaveRow {
    const char* name;
    std::string file;
    std::function<bool(const fs::path&)> make;
    bool snapshot;
    int result;
    /// The system's error the value keeps (ENODEV: the writer's refusal of what is no
    /// regular file).
    int error;
};

TEST_F(IoFailureTest, EachFailedSaveSaysItCouldNotWrite)
{
    const std::vector<SaveRow> rows = {
        {"a frame into a folder that is not there", "gone/f.kvc", [](const fs::path&) { return true; }, false, -1,
         ENOENT},
        {"a frame onto a named pipe", "pipe.kvc", [](const fs::path& p) { return mkfifo(p.c_str(), 0644) == 0; },
         false, -1, ENODEV},
        {"a frame onto a folder", "folder.kvc", [](const fs::path& p) { return fs::create_directory(p); }, false, 0,
         EISDIR},
        {"a snapshot into a folder that is not there", "gone/s.kvs", [](const fs::path&) { return true; }, true, 0,
         ENOENT},
        {"a snapshot onto a named pipe", "pipe.kvs", [](const fs::path& p) { return mkfifo(p.c_str(), 0644) == 0; },
         true, 0, ENODEV},
    };
    for (const SaveRow& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path path = dir_ / row.file;
        ASSERT_TRUE(row.make(path)) << std::strerror(errno);
        const std::vector<std::string> before = Names(dir_);
        int64_t result = 2;
        std::unique_ptr<SmokeDynamicsMem> o;
        RunBounded([&] {
            if (row.snapshot) {
                o = MakeSim();
                o->ioNeededBytes = 7;
                result = o->SaveSim(FromPath(path).c_str(), nullptr, 1);
            } else {
                o = kvctest::NewObject();
                kvctest::FillFrame(*o, CHANNEL_ALL);
                o->ioNeededBytes = 7;
                result = o->SaveOutput(FromPath(path).c_str(), CHANNEL_ALL, nullptr, 2);
            }
        });
        EXPECT_EQ(result, row.result);
        EXPECT_STREQ(KindName(o->ioFailure), "WriteFailed");
        EXPECT_EQ(o->ioErrno, row.error) << std::strerror(o->ioErrno);
        EXPECT_EQ(o->ioNeededBytes, 0u);
        EXPECT_TRUE(o->ioKeptTemporary.empty());
        EXPECT_EQ(Names(dir_), before) << "nothing is left beside the target";
    }
}

// A snapshot whose data all reached the disk but whose rename cannot happen (a folder
// stands at its name) is kept; the value names that file, which loads as the snapshot.
TEST_F(IoFailureTest, AKeptSnapshotIsNamed)
{
    fs::create_directories(dir_ / "blocked.kvs" / "inside");
    auto sim = MakeSim();
    ASSERT_EQ(sim->SaveSim(W("blocked.kvs").c_str(), nullptr, 1), 0);
    EXPECT_STREQ(KindName(sim->ioFailure), "WriteFailed");
    ASSERT_FALSE(sim->ioKeptTemporary.empty());
    const fs::path kept = ToPath(sim->ioKeptTemporary);
    EXPECT_EQ(kept.parent_path(), dir_);
    ASSERT_TRUE(fs::is_regular_file(kept));

    SmokeDynamicsMem loaded;
    ASSERT_EQ(loaded.LoadSim(sim->ioKeptTemporary.c_str(), nullptr, nullptr, true), 1);
    EXPECT_EQ(FieldContents(loaded)[FIELD_VELOCITY_X], FieldContents(*sim)[FIELD_VELOCITY_X]);
    EXPECT_EQ(FieldContents(loaded)[FIELD_PRESSURE], FieldContents(*sim)[FIELD_PRESSURE]);

    // The next save that works says nothing of the kept file.
    ASSERT_EQ(sim->SaveSim(W("free.kvs").c_str(), nullptr, 1), 1);
    EXPECT_STREQ(KindName(sim->ioFailure), "None");
    EXPECT_TRUE(sim->ioKeptTemporary.empty());
}

TEST_F(IoFailureTest, EveryCallThatWorksSaysNone)
{
    auto stale = [](SmokeDynamicsMem& o) {
        o.ioFailure = IoFailure::DamagedData;
        o.ioNeededBytes = 123;
        o.ioErrno = EIO;
        o.ioKeptTemporary = L"/nowhere/.kept";
    };
    auto clear = [](const SmokeDynamicsMem& o) {
        return o.ioFailure == IoFailure::None && o.ioNeededBytes == 0 && o.ioErrno == 0 &&
               o.ioKeptTemporary.empty();
    };
    SmokeDynamicsMem output;
    stale(output);
    EXPECT_EQ(output.LoadOutput(W("good.kvc").c_str(), nullptr, 0, CHANNEL_ALL, 0), 1);
    EXPECT_TRUE(clear(output)) << KindName(output.ioFailure);
    stale(output);
    EXPECT_EQ(output.SaveOutput(W("again.kvc").c_str(), CHANNEL_ALL, nullptr, 2), 1);
    EXPECT_TRUE(clear(output)) << KindName(output.ioFailure);

    SmokeDynamicsMem simulation;
    stale(simulation);
    EXPECT_EQ(simulation.LoadOutput(W("good.kvc").c_str(), nullptr, 0, CHANNEL_ALL, 1), 1);
    EXPECT_TRUE(clear(simulation)) << KindName(simulation.ioFailure);
    EXPECT_NE(simulation.fieldData[FIELD_VELOCITY_X], nullptr);

    SmokeDynamicsMem snapshot;
    stale(snapshot);
    EXPECT_EQ(snapshot.LoadSim(W("good.kvs").c_str(), nullptr, nullptr, true), 1);
    EXPECT_TRUE(clear(snapshot)) << KindName(snapshot.ioFailure);
    stale(snapshot);
    snapshot.GetGeometry(snapshot.previousGeometry);
    EXPECT_EQ(snapshot.SaveSim(W("again.kvs").c_str(), nullptr, 1), 1);
    EXPECT_TRUE(clear(snapshot)) << KindName(snapshot.ioFailure);
}

// --- A grid no memory here holds ---------------------------------------------------------

/// Total memory and swap of this machine in bytes; 0 when it cannot be told.
double MemoryAndSwap()
{
    std::ifstream meminfo("/proc/meminfo");
    double total = 0.0;
    for (std::string key; meminfo >> key;) {
        if (key == "MemTotal:" || key == "SwapTotal:") {
            double kb = 0.0;
            meminfo >> kb;
            total += kb * 1024.0;
        }
    }
    return total;
}

/// A genuine frame (or snapshot) of a fixed grid of `cells` cells whose only block is
/// its flags, all zero: written as the encoder writes long zero runs, so every block
/// holds exactly the header's cells and the file is as small as the header rules let
/// such a grid be.
std::string ZeroFlagsFile(const int32_t (&n)[3], bool snapshot)
{
    KvcHeader h;
    h.frame = 3;
    h.voxelSize = 1.0f;
    for (int a = 0; a < 3; ++a) {
        h.N[a] = h.Nmax[a] = n[a];
        h.L[a] = h.Lmax[a] = static_cast<float>(n[a]);
    }
    h.mask = CHANNEL_FLAGS;
    uint8_t head[kKvcHeaderSize];
    EncodeKvcHeader(h, head);
    std::string out(reinterpret_cast<const char*>(head), sizeof head);
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    };
    auto u16 = [&](uint16_t v) {
        out.push_back(static_cast<char>(v));
        out.push_back(static_cast<char>(v >> 8));
    };
    if (!snapshot) u32(0);  // no nested-simulation records
    const uint64_t cells = uint64_t(n[0]) * uint64_t(n[1]) * uint64_t(n[2]);
    const uint64_t pairs = (cells + kRleMaxRun - 1) / kRleMaxRun;
    for (uint32_t m : RleBlockMarker) u32(m);
    u32(static_cast<uint32_t>(2 * pairs));
    u32(static_cast<uint32_t>((2 * pairs) >> 32));
    out.reserve(out.size() + 4 * pairs);
    for (uint64_t left = cells; left > 0;) {
        const uint64_t run = std::min<uint64_t>(left, kRleMaxRun);
        u16(kRleUShortMarker);
        u16(static_cast<uint16_t>(run));
        left -= run;
    }
    return out;
}

// A frame whose grid (2^37 cells: 256 GB of flags alone) no memory and swap here can
// give: every load fails on the allocation of its grid, and says so. The fields are
// taken straight from the system's pages (as the object does after the heap refused a
// field once), which refuse such a mapping at once unless told to promise memory they
// do not have; the sanitizer's own allocator would end the program instead.
TEST_F(IoFailureTest, AGridNoMemoryHoldsSaysNoMemory)
{
    std::ifstream mode("/proc/sys/vm/overcommit_memory");
    int overcommit = -1;
    mode >> overcommit;
    if (overcommit == 1) GTEST_SKIP() << "every mapping succeeds with overcommit_memory 1";
    const int32_t n[3] = {2048, 8192, 8192};
    const double flagsBytes = 2.0 * 2048.0 * 8192.0 * 8192.0;
    const double machine = MemoryAndSwap();
    ASSERT_GT(machine, 0.0);
    if (machine >= flagsBytes) GTEST_SKIP() << "this machine could hold the grid's flags";
    WriteAll(dir_ / "huge.kvc", ZeroFlagsFile(n, false));
    WriteAll(dir_ / "huge.kvs", ZeroFlagsFile(n, true));

    // The state the object keeps for a field after the heap refused it once.
    auto pagesOnly = [](SmokeDynamicsMem& o) {
        for (int id = 0; id < kFieldCount; ++id) {
            o.allocMethod[id] = ALLOC_VIRTUAL;
            o.retryHeap[id] = 0;
        }
    };
    {
        SmokeDynamicsMem o;
        pagesOnly(o);
        EXPECT_THROW(o.LoadOutput(W("huge.kvc").c_str(), nullptr, 0, CHANNEL_ALL, 0), VfError);
        EXPECT_STREQ(KindName(o.ioFailure), "NoMemory");
    }
    {
        SmokeDynamicsMem o;
        pagesOnly(o);
        EXPECT_EQ(o.LoadOutput(W("huge.kvc").c_str(), nullptr, 0, CHANNEL_ALL, 1), 8);
        EXPECT_STREQ(KindName(o.ioFailure), "NoMemory");
    }
    {
        SmokeDynamicsMem o;
        pagesOnly(o);
        EXPECT_EQ(o.LoadSim(W("huge.kvs").c_str(), nullptr, nullptr, true), 0);
        EXPECT_STREQ(KindName(o.ioFailure), "NoMemory");
    }
}

// --- A full disk ---------------------------------------------------------------------------

// The disk is a small tmpfs filled to its last byte, mounted in a forked child's own
// mount table (nothing outside the child sees it). The child saves a frame and a
// snapshot there and hands back one line: "skip:" and why no full disk can be made here,
// "error:" and what failed, or "answer:" and what the object said.

bool Send(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t w = write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

std::string Why(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

std::string SaveOnFullDisk(const fs::path& mount)
{
    if (unshare(CLONE_NEWNS) != 0) return "skip:" + Why("unshare(CLONE_NEWNS)");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "skip:" + Why("making / private");
    const std::string options = "size=" + std::to_string(64 * sysconf(_SC_PAGESIZE));
    if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, options.c_str()) != 0) return "skip:" + Why("mounting a tmpfs");
    const int fd = open((mount / "fill").c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) return "error:" + Why("open fill");
    std::vector<char> piece(65536, 'x');
    for (const size_t size : {piece.size(), size_t{1}}) {
        ssize_t w = 0;
        while ((w = write(fd, piece.data(), size)) > 0) {
        }
        if (w < 0 && errno != ENOSPC) return "error:" + Why("filling");
    }
    close(fd);
    struct statvfs fs {};
    if (statvfs(mount.c_str(), &fs) != 0) return "error:" + Why("statvfs");
    const uint64_t freeBytes = uint64_t(fs.f_bavail) * fs.f_frsize;

    auto frame = kvctest::NewObject();
    kvctest::FillFrame(*frame, CHANNEL_ALL);
    const int64_t frameResult = frame->SaveOutput(FromPath(mount / "f.kvc").c_str(), CHANNEL_ALL, nullptr, 2);
    auto sim = MakeSim();
    const int simResult = sim->SaveSim(FromPath(mount / "s.kvs").c_str(), nullptr, 1);
    std::ostringstream answer;
    answer << "answer:" << frameResult << ' ' << KindName(frame->ioFailure) << ' ' << frame->ioNeededBytes << ' '
           << simResult << ' ' << KindName(sim->ioFailure) << ' ' << sim->ioNeededBytes << ' ' << freeBytes;
    return answer.str();
}

TEST_F(IoFailureTest, AFullDiskSaysHowMuchTheSaveNeeded)
{
    const fs::path mount = dir_ / "mnt";
    ASSERT_TRUE(fs::create_directory(mount));
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        close(ends[0]);
        _exit(Send(ends[1], SaveOnFullDisk(mount)) ? 0 : 1);  // no test framework teardown in the child
    }
    close(ends[1]);
    std::string said;
    char buffer[512];
    for (ssize_t r; (r = read(ends[0], buffer, sizeof buffer)) != 0;) {
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        said.append(buffer, static_cast<size_t>(r));
    }
    close(ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << said;
    if (said.rfind("skip:", 0) == 0) GTEST_SKIP() << "no full disk can be made here: " << said.substr(5);
    ASSERT_EQ(said.rfind("answer:", 0), 0u) << said;

    std::istringstream in(said.substr(7));
    int64_t frameResult = 0;
    int simResult = 0;
    std::string frameKind, simKind;
    uint64_t frameNeeded = 0, simNeeded = 0, freeBytes = 0;
    ASSERT_TRUE(in >> frameResult >> frameKind >> frameNeeded >> simResult >> simKind >> simNeeded >> freeBytes);
    EXPECT_EQ(frameResult, -1);
    EXPECT_EQ(frameKind, "NoSpace");
    EXPECT_EQ(simResult, 0);
    EXPECT_EQ(simKind, "NoSpace");
    // What a save reckons it needs is more than the disk has, and at least what the same
    // save writes where there is room.
    EXPECT_GT(frameNeeded, freeBytes);
    EXPECT_GT(simNeeded, freeBytes);
    EXPECT_GE(frameNeeded, frame_.size());
    EXPECT_GE(simNeeded, snapshot_.size());
    // The disk lived in the child's mount table only.
    EXPECT_TRUE(fs::is_empty(mount));
}

}  // namespace KVR_UNITY_ID
