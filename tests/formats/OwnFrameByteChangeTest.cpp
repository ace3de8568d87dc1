// Single-byte changes of the frames kvrgen writes in the two foreign formats: each
// changed frame either fails naming a cause, or loads with every channel the sound frame
// has; none loads with a channel gone (nor as another program's file, which our programs
// without a host read as an empty frame). The table's bytes are found from each file's
// structure (the object headers and local heaps of a Field3D file where h5py places
// them; an OpenVDB file's grid names and metadata keys, searched), so it follows a change
// of layout; a seeded sweep adds random bytes. Loads run in this process; kvrconvert and
// kvrkernel each refuse two of the rows as programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "converter/FailureReason.h"
#include "core/IoFailure.h"
#include "core/SmokeDynamicsMem.h"
#include "formats/openvdb/VdbFrame.h"
#include "platform/WideString.h"
#include "support/RunProgram.h"
#include "support/Watchdog.h"
#include "F3DTestSupport.h"

namespace KVR_UNITY_ID {

namespace fs = std::filesystem;
using f3dtest::RunPython;
using f3dtest::TempDir;

const std::string kTools = KVR_TOOLS_DIR;

std::string ReadBytes(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const fs::path& p, const std::string& bytes)
{
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

std::string LastLine(const std::string& text)
{
    std::string trimmed = text;
    while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
    const size_t at = trimmed.rfind('\n');
    return at == std::string::npos ? trimmed : trimmed.substr(at + 1);
}

/// argv: a Field3D frame of our writer. Prints one change a line: its name, the offset
/// of the byte and its new value. Offsets come from the file's own structures: a
/// version-1 object header's messages start 16 bytes in (type 2 bytes, size 2, flags 1,
/// 3 reserved; a continuation, type 0x10, names a block of more), and a group's symbol
/// table message (type 0x11) names the local heap whose data segment holds its links'
/// names.
const char kLocateF3D[] = R"PY(
import sys, struct, h5py
path = sys.argv[1]
data = open(path, 'rb').read()
f = h5py.File(path, 'r')
def messages(addr):
    out, blocks = [], [(addr + 16, struct.unpack_from('<I', data, addr + 8)[0])]
    while blocks:
        at, size = blocks.pop(0)
        end = at + size
        while at + 8 <= end:
            kind, length = struct.unpack_from('<HH', data, at)
            out.append((kind, at))
            if kind == 0x10:
                blocks.append(struct.unpack_from('<QQ', data, at + 8))
            at += 8 + length
    return out
def header(name):
    return messages(h5py.h5o.get_info(f[name].id).addr)
def first(name, kind):
    found = [at for k, at in header(name) if k == kind]
    assert found, (name, kind)
    return found[0]
def heap_name(group, name):
    heap = struct.unpack_from('<Q', data, first(group, 0x11) + 16)[0]
    assert data[heap:heap + 4] == b'HEAP'
    size, _, segment = struct.unpack_from('<QQQ', data, heap + 8)
    at = data.find(b'\0' + name.encode() + b'\0', segment, segment + size)
    assert at >= 0, name
    return at + 1
# The flags of a layer's symbol-table message: HDF5 then sees the layer without links.
print('layer_table_flags', first('Frame.0/FireFuel', 0x11) + 4, 0xcc)
# The type of a layer's continuation: the messages it leads to are lost.
print('layer_continuation_type', first('Frame.0/VelocitiesX', 0x10) + 1, 0x65)
print('layer_name', heap_name('Frame.0', 'Smoke') + 4, ord('a'))
print('layer_name_of_another', heap_name('Frame.0', 'ColorR') + 5, ord('G'))
print('data_set_name', heap_name('Frame.0/Oxygen', 'data') + 1, ord('b'))
print('partition_name', heap_name('/', 'Frame.0') + 6, ord('1'))
print('metadata_name', heap_name('/', 'field3d_global_metadata') + 1, ord('F'))
)PY";

/// One changed byte and, where the change fixes it, the cause every load must give.
struct Change {
    std::string name;
    size_t offset = 0;
    uint8_t value = 0;
    std::string cause;  ///< empty: a refusal with any cause, or a load with every channel
};

/// The offset of `text` in an OpenVDB file where it is stored as a string (its length as
/// a 32-bit number before it) and followed by `next`; npos unless there is exactly one.
size_t FindStored(const std::string& bytes, const std::string& text, const std::string& next = "")
{
    std::string key(4, '\0');
    const uint32_t n = static_cast<uint32_t>(text.size());
    std::memcpy(key.data(), &n, 4);
    key += text;
    size_t found = std::string::npos;
    for (size_t at = bytes.find(key); at != std::string::npos; at = bytes.find(key, at + 1)) {
        const size_t after = at + key.size();
        if (!next.empty() && bytes.compare(after + 4, next.size(), next) != 0) continue;
        if (found != std::string::npos) return std::string::npos;
        found = at + 4;
    }
    return found;
}

/// The changes of an OpenVDB frame of our writer. Grid descriptors store the grid's name
/// and then its type; metadata stores a key, its type name, its size and its value.
std::vector<Change> VdbChanges(const std::string& bytes)
{
    std::vector<Change> rows;
    const size_t fuel = FindStored(bytes, "FireFuel", "Tree_float");
    const size_t flags = FindStored(bytes, "Flags", "Tree_int32");
    const size_t version = FindStored(bytes, "KVRVDBVersion", "int32");
    const size_t channels = FindStored(bytes, kVdbChannelsKey, "string");
    const size_t step = FindStored(bytes, "Step", "int32");
    for (size_t at : {fuel, flags, version, channels, step}) EXPECT_NE(at, std::string::npos);
    if (fuel == std::string::npos || flags == std::string::npos || version == std::string::npos ||
        channels == std::string::npos || step == std::string::npos)
        return rows;
    // A grid's name in another case, and the last byte of its type name.
    rows.push_back({"grid_name", fuel, 'f', ""});
    uint32_t typeLength = 0;
    std::memcpy(&typeLength, bytes.data() + fuel + 8, 4);
    rows.push_back({"grid_type", fuel + 8 + 4 + typeLength - 1, 'T', ""});
    rows.push_back({"flags_grid_name", flags, 'f', ""});
    rows.push_back({"version_key", version, 'k', ""});
    rows.push_back({"channels_key", channels, 'k', ""});
    // The statement's first name: key, type name "string", size, then the text.
    rows.push_back({"channels_value", channels + std::strlen(kVdbChannelsKey) + 4 + 6 + 4, 'f', ""});
    // The top byte of "Step": a frame number of -16777215 or so.
    rows.push_back({"step_value", step + 4 + 4 + 5 + 4 + 3, 0xff, "damaged cache header"});
    return rows;
}

/// What a program makes of a frame: kvrconvert reads its header, then loads every
/// channel. A frame of another program that nothing maps loads as an empty frame, which
/// kvrkernel would take: it counts as loaded, without channels. The flags are no channel
/// (an own OpenVDB file keeps zeros, and one without its flags grid loads with them
/// rebuilt), so their bit is left out.
struct Outcome {
    bool loaded = false;
    ChannelMask mask = 0;
    std::string cause;
};

Outcome LoadAll(const fs::path& path)
{
    const std::wstring w = FromPath(path);
    SmokeDynamicsMem o;
    vfCacheHeader header;
    if (o.LoadOutputHeader(w.c_str(), &header) != 1) return {false, 0, NarrowPath(LoadFailureReason(o.ioFailure, w))};
    const int loaded = o.LoadOutput(w.c_str(), nullptr, 0xFFFFF, 0xFFFFF, 0);
    if (loaded == 1 && o.ioFailure == IoFailure::NotFrame) return {true, 0, ""};
    if (loaded == 1 && o.ioFailure == IoFailure::None) return {true, o.channelMask & ~CHANNEL_FLAGS, ""};
    return {false, 0, NarrowPath(LoadFailureReason(o.ioFailure, w))};
}

class OwnFrameByteChange : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir;
        RunBounded(
            [] {
                for (const char* ending : {".f3d", ".vdb"}) {
                    const RunResult gen = RunProgram(kTools + "/kvrgen", {"--out", *dir_ / (std::string("g_") + ending),
                                                                          "--frames", "1", "1", "--size", "8"});
                    ASSERT_EQ(gen.exitCode, 0) << gen.err;
                }
            },
            std::chrono::seconds(300));
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }

    static fs::path Sound(const char* ending) { return *dir_ / (std::string("g_0001") + ending); }

    /// The sound frame's channels: all of kvrgen's, fire among them.
    static ChannelMask SoundMask(const char* ending)
    {
        const Outcome sound = LoadAll(Sound(ending));
        EXPECT_TRUE(sound.loaded) << sound.cause;
        EXPECT_TRUE(sound.mask & CHANNEL_FIRE);
        EXPECT_TRUE(sound.mask & CHANNEL_VEL);
        return sound.mask;
    }

    /// The table's changes of both frames, each written to a file of its name.
    static std::vector<std::pair<Change, fs::path>> TableFiles()
    {
        std::vector<std::pair<Change, fs::path>> files;
        const std::string f3d = ReadBytes(Sound(".f3d"));
        const RunResult located = RunPython(kLocateF3D, {Sound(".f3d").string()});
        EXPECT_EQ(located.exitCode, 0) << located.err;
        std::istringstream lines(located.out);
        Change c;
        int value = 0;
        while (lines >> c.name >> c.offset >> value) {
            c.value = static_cast<uint8_t>(value);
            files.push_back({c, *dir_ / (c.name + "_0001.f3d")});
        }
        EXPECT_EQ(files.size(), 7u) << located.out;
        for (const Change& v : VdbChanges(ReadBytes(Sound(".vdb")))) files.push_back({v, *dir_ / (v.name + "_0001.vdb")});
        for (const auto& [change, path] : files) {
            std::string bytes = ReadBytes(Sound(path.extension() == ".f3d" ? ".f3d" : ".vdb"));
            EXPECT_LT(change.offset, bytes.size()) << change.name;
            if (change.offset >= bytes.size()) continue;
            EXPECT_NE(static_cast<uint8_t>(bytes[change.offset]), change.value) << change.name << ": no change";
            bytes[change.offset] = static_cast<char>(change.value);
            WriteBytes(path, bytes);
        }
        return files;
    }

    static TempDir* dir_;
};

TempDir* OwnFrameByteChange::dir_ = nullptr;

TEST_F(OwnFrameByteChange, EachStructuralByteFailsNamingItsCauseOrLeavesEveryChannel)
{
    RunBounded(
        [] {
            const ChannelMask sound[2] = {SoundMask(".f3d"), SoundMask(".vdb")};
            int refused = 0;
            for (const auto& [change, path] : TableFiles()) {
                SCOPED_TRACE(change.name + " at " + std::to_string(change.offset));
                const Outcome out = LoadAll(path);
                if (out.loaded) {
                    EXPECT_EQ(out.mask, sound[path.extension() == ".vdb"]) << "a channel is gone";
                } else {
                    ++refused;
                    EXPECT_FALSE(out.cause.empty());
                }
                if (!change.cause.empty()) {
                    EXPECT_FALSE(out.loaded);
                    EXPECT_EQ(out.cause, change.cause);
                }
            }
            // Most of these bytes hide a layer or grid from a reader that does not check.
            EXPECT_GE(refused, 8);
        },
        std::chrono::seconds(600));
}

// Two rows through the programs: the Field3D layer whose header lost its links and the
// OpenVDB grid whose name changed case each end kvrconvert and kvrkernel with exit 1 and
// a last line naming the file and the load's cause.
TEST_F(OwnFrameByteChange, TheProgramsRefuseALayerOrGridLostToOneByte)
{
    RunBounded(
        [] {
            const std::vector<std::pair<Change, fs::path>> files = TableFiles();
            for (const char* name : {"layer_table_flags", "grid_name"}) {
                SCOPED_TRACE(name);
                fs::path path;
                for (const auto& [change, p] : files)
                    if (change.name == name) path = p;
                ASSERT_FALSE(path.empty());
                const Outcome out = LoadAll(path);
                ASSERT_FALSE(out.loaded);
                const RunResult convert =
                    RunProgram(KVRCONVERT_PATH, {"-i", path.string(), "-o", *dir_ / "converted.kvc"});
                EXPECT_EQ(convert.exitCode, 1) << convert.out;
                EXPECT_EQ(LastLine(convert.err), "kvrconvert: " + path.string() + ": " + out.cause);
                const RunResult kernel = RunProgram(kTools + "/kvrkernel", {"--in", path.string(), "--kernel", "step"});
                EXPECT_EQ(kernel.exitCode, 1) << kernel.out;
                EXPECT_EQ(LastLine(kernel.err), "kvrkernel: cannot load " + path.string() + ": " + out.cause);
            }
            EXPECT_FALSE(fs::exists(*dir_ / "converted.kvc"));
        },
        std::chrono::seconds(600));
}

// Random single bytes, from a fixed seed: half anywhere in the file, half among its first
// 4 KiB, where both formats keep most of their structure.
TEST_F(OwnFrameByteChange, RandomBytesFailNamingACauseOrLeaveEveryChannel)
{
    RunBounded(
        [] {
            std::mt19937 random(20261214u);
            for (const char* ending : {".f3d", ".vdb"}) {
                const ChannelMask sound = SoundMask(ending);
                const std::string bytes = ReadBytes(Sound(ending));
                for (int k = 0; k < 24; ++k) {
                    const size_t span = k % 2 == 0 ? bytes.size() : std::min<size_t>(bytes.size(), 4096);
                    const size_t offset = random() % span;
                    const auto flip = static_cast<uint8_t>(1 + random() % 255);
                    SCOPED_TRACE(std::string(ending) + " byte " + std::to_string(offset) + " xor " +
                                 std::to_string(flip));
                    std::string changed = bytes;
                    changed[offset] = static_cast<char>(static_cast<uint8_t>(changed[offset]) ^ flip);
                    const fs::path path = *dir_ / (std::string("random_0001") + ending);
                    WriteBytes(path, changed);
                    const Outcome out = LoadAll(path);
                    if (out.loaded) {
                        EXPECT_EQ(out.mask, sound) << "a channel is gone";
                    } else {
                        EXPECT_FALSE(out.cause.empty());
                    }
                }
            }
        },
        std::chrono::seconds(600));
}

}  // namespace KVR_UNITY_ID
