// A frame or snapshot whose x cell count one flipped bit made thousands of times its
// data: the header rules cannot tell (a fixed grid that fills its container does not pin
// its cells against its size), so a resume or a kernel run must find the data short
// before it allocates the simulation set for that count. Measured on the programs
// themselves, by their peak resident memory, and on the loads in this process, by the
// fields they leave.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "RunFixture.h"
#include "cache/NativeFrameLayout.h"
#include "core/IoFailure.h"
#include "core/SmokeDynamicsMem.h"
#include "platform/WideString.h"
#include "support/PeakMemory.h"
#include "support/Refusal.h"
#include "support/RunProgram.h"

namespace KVR_UNITY_ID {

namespace fs = std::filesystem;
using runtest::ReadBytes;
using runtest::TempFolder;

const std::string kSim = std::string(KVR_TOOLS_DIR) + "/kvrsim";
const std::string kKernel = std::string(KVR_TOOLS_DIR) + "/kvrkernel";

/// Far above what either program takes for a 16^3 grid (under the sanitizers about
/// 0.2 GB), far below what the damaged counts below would allocate (1.7 GB from bit 17
/// on, doubling with each bit).
constexpr long kPeakBoundKiB = 1L << 20;

/// The bits of N.x (16 cells) flipped: a count a little off, then ones 514 to 131,073
/// times the grid. All leave the cells within what the file's size allows.
constexpr int kBits[] = {0, 13, 17, 18, 21};

/// `bytes` with bit `bit` of the i32 at `offset` flipped.
std::string FlipBit(std::string bytes, size_t offset, int bit)
{
    bytes[offset + bit / 8] = static_cast<char>(static_cast<uint8_t>(bytes[offset + bit / 8]) ^ (1u << (bit % 8)));
    return bytes;
}

void Write(const fs::path& p, const std::string& bytes)
{
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

const char* KindName(IoFailure f)
{
    switch (f) {
    case IoFailure::None: return "None";
    case IoFailure::DamagedData: return "DamagedData";
    case IoFailure::DamagedSnapshot: return "DamagedSnapshot";
    case IoFailure::NoMemory: return "NoMemory";
    default: return "another failure";
    }
}

bool NoField(const SmokeDynamicsMem& o)
{
    for (void* f : o.fieldData)
        if (f != nullptr) return false;
    return true;
}

class InflatedFrame : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        folder_ = new TempFolder;
        // A real run on a fixed 16^3 grid: its second frame and the snapshot after it.
        const RunResult run = RunProgram(kSim, {"--out", (folder_->path / "m_.kvc").string(), "--frames", "1", "2",
                                                "--size", "16", "16", "16", "--voxel", "1", "--snapshot-at", "2"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
    }
    static void TearDownTestSuite()
    {
        delete folder_;
        folder_ = nullptr;
    }
    static fs::path Path(const std::string& name) { return folder_->path / name; }

    static TempFolder* folder_;
};

TempFolder* InflatedFrame::folder_ = nullptr;

TEST_F(InflatedFrame, ProgramsRefuseItHavingAllocatedLittle)
{
    const std::string frame = ReadBytes(Path("m_0002.kvc"));
    const std::string snapshot = ReadBytes(Path("m_.kvs"));
    ASSERT_GT(frame.size(), kKvcHeaderSize);
    ASSERT_GT(snapshot.size(), kKvcHeaderSize);
    ASSERT_EQ(frame.substr(kvc_offset::N, 4), std::string("\x10\0\0\0", 4)) << "the grid is 16 cells across";

    // The good files first: both programs go on from them, so what refuses the others is
    // their damage.
    std::vector<std::pair<std::string, std::string>> cases = {{"good", ""}};
    for (int bit : kBits) cases.push_back({"bit " + std::to_string(bit), std::to_string(bit)});
    for (const auto& [name, bitText] : cases) {
        SCOPED_TRACE(name);
        const bool good = bitText.empty();
        const int bit = good ? 0 : std::stoi(bitText);
        const fs::path framePath = Path("f" + bitText + ".kvc");
        const fs::path snapshotPath = Path("s" + bitText + ".kvs");
        Write(framePath, good ? frame : FlipBit(frame, kvc_offset::N, bit));
        // A fixed grid's container cells are its own in a snapshot: both flip together.
        Write(snapshotPath, good ? snapshot : FlipBit(FlipBit(snapshot, kvc_offset::N, bit), kvc_offset::Nmax, bit));

        struct Run {
            const char* program;
            std::string tool;
            std::vector<std::string> args;
            fs::path out;         // the frame a run that went on would write
            std::string refusal;  // its line when the file is damaged (exit code 1)
        };
        const fs::path resumed = Path("resumed" + bitText), restarted = Path("restarted" + bitText);
        fs::create_directories(resumed);
        fs::create_directories(restarted);
        const Run runs[] = {
            {"kvrsim continue", kSim,
             {"--out", (resumed / "m_.kvc").string(), "--mode", "continue", "--from", framePath.string(), "--frames",
              "3", "3", "--yes"},
             resumed / "m_0003.kvc",
             "kvrsim: the simulation did not start: cannot read " + framePath.string() + ": damaged cache data"},
            {"kvrsim snapshot", kSim,
             {"--out", (restarted / "m_.kvc").string(), "--mode", "snapshot", "--from", snapshotPath.string(),
              "--frames", "3", "3", "--yes"},
             restarted / "m_0003.kvc",
             "kvrsim: the simulation did not start: cannot read " + snapshotPath.string() + ": damaged snapshot"},
            {"kvrkernel step", kKernel, {"--in", framePath.string(), "--kernel", "step"}, {},
             "kvrkernel: cannot load " + framePath.string() + ": damaged cache data"},
        };
        for (const Run& r : runs) {
            SCOPED_TRACE(r.program);
            std::string err;
            const ChildPeak peak = RunWithPeakMemory(r.tool, r.args, &err);
            ASSERT_FALSE(peak.stopped);
            ASSERT_NE(peak.exitCode, -1) << "the program could not be run";
            EXPECT_LT(peak.maxRssKiB, kPeakBoundKiB) << "exit " << peak.exitCode;
            if (good) {
                EXPECT_EQ(peak.exitCode, 0) << err;
            } else {
                EXPECT_TRUE(Refused(peak, err, 1, r.refusal));
            }
            if (!r.out.empty()) {
                EXPECT_EQ(fs::exists(r.out), good);
            }
        }
    }
}

// The loads themselves: into the simulation set a damaged count is refused as damaged
// data before a field is taken, and so is a snapshot's.
TEST_F(InflatedFrame, LoadsRefuseItBeforeAnyField)
{
    const std::string frame = ReadBytes(Path("m_0002.kvc"));
    const std::string snapshot = ReadBytes(Path("m_.kvs"));
    for (int bit : kBits) {
        SCOPED_TRACE("bit " + std::to_string(bit));
        const fs::path framePath = Path("load" + std::to_string(bit) + ".kvc");
        const fs::path snapshotPath = Path("load" + std::to_string(bit) + ".kvs");
        Write(framePath, FlipBit(frame, kvc_offset::N, bit));
        Write(snapshotPath, FlipBit(FlipBit(snapshot, kvc_offset::N, bit), kvc_offset::Nmax, bit));

        SmokeDynamicsMem intoSimulation;
        EXPECT_EQ(intoSimulation.LoadOutput(FromPath(framePath).c_str(), nullptr, 0, CHANNEL_ALL, 1), 8);
        EXPECT_STREQ(KindName(intoSimulation.ioFailure), "DamagedData");
        EXPECT_TRUE(NoField(intoSimulation));

        SmokeDynamicsMem fromSnapshot;
        EXPECT_EQ(fromSnapshot.LoadSim(FromPath(snapshotPath).c_str(), nullptr, nullptr, true), 8);
        EXPECT_STREQ(KindName(fromSnapshot.ioFailure), "DamagedSnapshot");
        EXPECT_TRUE(NoField(fromSnapshot));
    }
    // The same loads of the files as written succeed: the refusals above are the bit's.
    SmokeDynamicsMem intoSimulation;
    EXPECT_EQ(intoSimulation.LoadOutput(FromPath(Path("m_0002.kvc")).c_str(), nullptr, 0, CHANNEL_ALL, 1), 1);
    EXPECT_STREQ(KindName(intoSimulation.ioFailure), "None");
    SmokeDynamicsMem fromSnapshot;
    EXPECT_EQ(fromSnapshot.LoadSim(FromPath(Path("m_.kvs")).c_str(), nullptr, nullptr, true), 1);
    EXPECT_STREQ(KindName(fromSnapshot.ioFailure), "None");
}

// A start whose grid no memory and swap here can give (2^37 cells) says NoMemory, and one
// refused for another reason says nothing of memory. The fields are taken straight from
// the system's pages, the state the object keeps for a field after the heap refused it
// once: a mapping that large is refused at once, where the sanitizer's allocator would
// end the program instead.
TEST(StartMemory, AStartWhoseGridNoMemoryHoldsSaysSo)
{
    std::ifstream mode("/proc/sys/vm/overcommit_memory");
    int overcommit = -1;
    mode >> overcommit;
    if (overcommit == 1) GTEST_SKIP() << "every mapping succeeds with overcommit_memory 1";
    std::ifstream meminfo("/proc/meminfo");
    double machine = 0.0;
    for (std::string key; meminfo >> key;) {
        if (key == "MemTotal:" || key == "SwapTotal:") {
            double kb = 0.0;
            meminfo >> kb;
            machine += kb * 1024.0;
        }
    }
    ASSERT_GT(machine, 0.0);
    if (machine >= 2.0 * 2048.0 * 8192.0 * 8192.0) GTEST_SKIP() << "this machine could hold the grid's flags";

    runtest::SimRun huge;
    for (int id = 0; id < kFieldCount; ++id) {
        huge.o.allocMethod[id] = ALLOC_VIRTUAL;
        huge.o.retryHeap[id] = 0;
    }
    EXPECT_EQ(huge.Start(1, 2, 2048.0f, 8192.0f, 8192.0f), 0);
    EXPECT_STREQ(KindName(huge.o.ioFailure), "NoMemory");

    runtest::SimRun backwards;
    backwards.o.ioFailure = IoFailure::NoMemory;  // what an earlier start may have left
    EXPECT_EQ(backwards.Start(10, 9), 0);
    EXPECT_STREQ(KindName(backwards.o.ioFailure), "None");
}

}  // namespace KVR_UNITY_ID
