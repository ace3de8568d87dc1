// A layer that a Field3D frame's own groups list but a lookup by its name cannot find (a
// damaged key of a group's index) makes the frame damaged, in the object and in the
// programs, never a frame with a channel gone. A layer the file does not hold at all is
// an absent channel, as before, and foreign files load as they did. No refusal ends with
// HDF5's own output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <vector>

#include "cache/KvcFrameFixture.h"
#include "core/IoFailure.h"
#include "core/SmokeDynamicsMem.h"
#include "formats/field3d/F3DHdf5.h"
#include "formats/field3d/F3DReader.h"
#include "support/RecordingHost.h"
#include "support/Watchdog.h"
#include "F3DTestSupport.h"

namespace KVR_UNITY_ID {

using namespace f3dtest;

using Bytes = std::vector<uint8_t>;

const std::string kConverter = KVRCONVERT_PATH;
const std::string kGenerator = std::string(KVR_TOOLS_DIR) + "/kvrgen";
const std::string kKernel = std::string(KVR_TOOLS_DIR) + "/kvrkernel";

Bytes ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

uint64_t Le(const Bytes& b, size_t at, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t{b.at(at + i)} << (8 * i);
    return v;
}

/// One key of a group's index: where its 8 bytes lie, the group, and the name it points at.
struct IndexKey {
    size_t at;
    std::string group;
    std::string name;
};

/// Every key of every group index of an earliest-format file, walked from the superblock
/// through the symbol tables' cached index and heap addresses (as our writer's files
/// have them), independently of HDF5.
class IndexWalk {
public:
    explicit IndexWalk(const Bytes& b) : b_(b)
    {
        // Superblock version 0, 8-byte offsets and lengths; the root's symbol table entry
        // follows the four addresses.
        if (b.size() < 96 || b[8] != 0 || b[13] != 8 || b[14] != 8) {
            ADD_FAILURE() << "not a version 0 superblock of 8-byte addresses";
            return;
        }
        const size_t root = 24 + 4 * 8;
        EXPECT_EQ(Le(b, root + 16, 4), 1u) << "the root caches its index";
        Group(Le(b, root + 24, 8), Le(b, root + 32, 8), "");
    }
    std::vector<IndexKey> keys;

private:
    void Group(uint64_t tree, uint64_t heap, const std::string& path)
    {
        ASSERT_EQ(std::memcmp(&b_.at(heap), "HEAP", 4), 0) << path;
        Node(tree, Le(b_, heap + 24, 8), path);
    }
    std::string Name(uint64_t data, uint64_t offset) const
    {
        std::string s;
        for (size_t i = data + offset; b_.at(i) != 0; ++i) s += static_cast<char>(b_[i]);
        return s;
    }
    void Node(uint64_t node, uint64_t data, const std::string& path)
    {
        ASSERT_EQ(std::memcmp(&b_.at(node), "TREE", 4), 0) << path;
        ASSERT_EQ(b_.at(node + 4), 0) << "a group node";
        const unsigned level = b_.at(node + 5);
        const uint64_t entries = Le(b_, node + 6, 2);
        size_t at = node + 24;
        for (uint64_t k = 0; k <= entries; ++k) {
            keys.push_back({at, path.empty() ? "/" : path, Name(data, Le(b_, at, 8))});
            at += 8;
            if (k == entries) break;
            const uint64_t child = Le(b_, at, 8);
            at += 8;
            if (level > 0) Node(child, data, path);
            else Symbols(child, data, path);
        }
    }
    void Symbols(uint64_t node, uint64_t data, const std::string& path)
    {
        ASSERT_EQ(std::memcmp(&b_.at(node), "SNOD", 4), 0) << path;
        const uint64_t count = Le(b_, node + 6, 2);
        for (uint64_t e = 0; e < count; ++e) {
            const size_t entry = node + 8 + 40 * e;
            if (Le(b_, entry + 16, 4) != 1) continue;  // not a group
            Group(Le(b_, entry + 24, 8), Le(b_, entry + 32, 8), path + "/" + Name(data, Le(b_, entry, 8)));
        }
    }
    const Bytes& b_;
};

/// The channel arrays a load gives, to compare a load with the sound file's.
const FieldId kChannelFields[] = {FIELD_OUT_SMOKE,      FIELD_OUT_FIRE,       FIELD_OUT_OXYGEN,
                                  FIELD_OUT_TEMPERATURE, FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y,
                                  FIELD_OUT_VELOCITY_Z,  FIELD_OUT_TEXTURE_X,  FIELD_OUT_TEXTURE_Y,
                                  FIELD_OUT_TEXTURE_Z,   FIELD_OUT_TEXTURE_BX, FIELD_OUT_TEXTURE_BY,
                                  FIELD_OUT_TEXTURE_BZ,  FIELD_COLOR_R,        FIELD_COLOR_G,
                                  FIELD_COLOR_B,         FIELD_HFENERGY,       FIELD_FLAGS};

bool SameChannels(const SmokeDynamicsMem& a, const SmokeDynamicsMem& b)
{
    if (a.channelMask != b.channelMask || a.cellCount != b.cellCount) return false;
    for (FieldId id : kChannelFields) {
        const void* x = a.fieldData[id];
        const void* y = b.fieldData[id];
        if ((x == nullptr) != (y == nullptr)) return false;
        if (x && std::memcmp(x, y, static_cast<size_t>(a.cellCount) * FieldElementSize(id)) != 0) return false;
    }
    return true;
}

bool Damaged(IoFailure f) { return f == IoFailure::DamagedHeader || f == IoFailure::DamagedData; }

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

/// Whether a line is HDF5's own output: its error stack ("HDF5-DIAG: ...", "  #003: ...",
/// "    major: ..."), or what its teardown at exit prints ("HDF5: infinite loop closing
/// library" and its list of packages, "L,T_top,P,P,FD,E,SL,FL,...").
bool FromHdf5(const std::string& line)
{
    static const std::regex kStack(R"(^\s*(#[0-9]{3}:|major:|minor:).*)");
    static const std::regex kPackages(R"(^\s*[A-Za-z_]+(,[A-Za-z_]+){3,}\s*$)");
    return line.find("HDF5") != std::string::npos || std::regex_match(line, kStack) ||
           std::regex_match(line, kPackages);
}

/// Checks a program's refusal of `path`: exit 1, no line of HDF5's, and a last line
/// that names the file. The last line, for comparisons.
std::string ExpectRefusal(const RunResult& r, const std::string& path, const char* program)
{
    SCOPED_TRACE(program);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    for (const std::string& line : Lines(r.out + r.err)) EXPECT_FALSE(FromHdf5(line)) << line;
    const std::vector<std::string> err = Lines(r.err);
    if (err.empty()) {
        ADD_FAILURE() << "no cause: " << r.out;
        return {};
    }
    EXPECT_NE(err.back().find(path), std::string::npos) << err.back();
    return err.back();
}

/// A frame of kvrgen 12 cells across, written straight as Field3D by our writer.
std::string GeneratedF3D(const TempDir& dir)
{
    const RunResult gen = RunProgram(kGenerator, {"--out", dir / "g_.f3d", "--frames", "1", "1", "--size", "12"});
    EXPECT_EQ(gen.exitCode, 0) << gen.err;
    return dir / "g_0001.f3d";
}

std::unique_ptr<SmokeDynamicsMem> Load(const std::string& path, ChannelMask wanted, int* answer)
{
    auto o = kvctest::NewObject();
    vfFrameIOInfo info;
    *answer = o->LoadOutput(WidenBytes(path).c_str(), &info, 0, wanted, 0);
    return o;
}

/// The native file a conversion wrote: its channel mask (0 when it cannot be loaded).
ChannelMask ConvertedMask(const std::string& path)
{
    int answer = 0;
    auto o = Load(path, 0xFFFFF, &answer);
    return answer == 1 ? o->channelMask : 0;
}

// The lookups through each index are checked against the index's own tables.
TEST(F3DGroupIndexTest, EveryChangedKeyByteOfAGroupIndexLoadsWholeOrIsRefused)
{
    RunBounded([] {
        TempDir dir;
        const std::string base = GeneratedF3D(dir);
        const Bytes sound = ReadAll(base);
        int answer = 0;
        auto reference = Load(base, 0xFFFFF, &answer);
        ASSERT_EQ(answer, 1);
        ASSERT_TRUE(reference->channelMask & CHANNEL_OXY);

        const IndexWalk walk(sound);
        // The root, the partition with its 18 layers and mapping, each layer's own index.
        ASSERT_GE(walk.keys.size(), 2u + 4u + 18u * 2u);
        int refusedIn[3] = {};  // the root's index, the partition's, a layer's
        int changed = 0;
        for (const IndexKey& key : walk.keys) {
            const int where = key.group == "/" ? 0 : key.group == "/Frame.0" ? 1 : 2;
            for (size_t byte = 0; byte < 8; ++byte) {
                for (const uint8_t value : {uint8_t{20}, uint8_t{0xFF}}) {
                    if (sound[key.at + byte] == value) continue;
                    SCOPED_TRACE(testing::Message() << key.group << " key \"" << key.name << "\" byte " << byte
                                                    << " = " << int(value));
                    Bytes damaged = sound;
                    damaged[key.at + byte] = value;
                    const std::string path = dir / "key.f3d";
                    WriteAll(path, damaged);
                    ++changed;
                    testing::internal::CaptureStderr();
                    auto o = Load(path, 0xFFFFF, &answer);
                    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
                    if (answer == 1) {
                        // Loaded: then every channel is there, as in the sound file.
                        EXPECT_TRUE(SameChannels(*o, *reference))
                            << std::hex << o->channelMask << " vs " << reference->channelMask;
                    } else {
                        EXPECT_EQ(answer, 8);
                        EXPECT_TRUE(Damaged(o->ioFailure)) << IoFailureText(o->ioFailure);
                        ++refusedIn[where];
                    }
                }
            }
        }
        EXPECT_GT(changed, 300);
        // Lookups through each kind of index were missed, and refused.
        EXPECT_GT(refusedIn[0], 0);
        EXPECT_GT(refusedIn[1], 0);
        EXPECT_GT(refusedIn[2], 0);
    }, std::chrono::seconds(600));
}

// Our writer's frame forged with h5py: a layer the file does not hold (listed among its
// layers, or in a file without the list), and a foreign file (a layer under a name of
// its own).
const char kForgeScript[] = R"PY(
import sys, shutil, h5py
base, out = sys.argv[1], sys.argv[2]
def case(name, edit):
    path = out + '/' + name + '.f3d'
    shutil.copy(base, path)
    with h5py.File(path, 'r+') as f:
        edit(f)
case('sound', lambda f: None)
case('removed', lambda f: f['Frame.0'].__delitem__('Oxygen'))
case('removed_unlisted', lambda f: (f['field3d_global_metadata'].attrs.__delitem__('KVRF3DLayers'),
                                    f['Frame.0'].__delitem__('Oxygen')))
case('foreign', lambda f: f.move('Frame.0/Oxygen', 'Frame.0/o2'))
print('OK')
)PY";

TEST(F3DNamedLayerTest, ALayerTheGroupsListButALookupMissesMakesTheFrameDamaged)
{
    RunBounded([] {
        TempDir dir;
        const std::string base = GeneratedF3D(dir);
        const RunResult forge = RunPython(kForgeScript, {base, dir.Path().string()});
        ASSERT_EQ(forge.exitCode, 0) << forge.err;
        // One changed byte: the partition's key bounding the table that holds Oxygen
        // points at another name, so HDF5's lookup of Oxygen misses.
        {
            Bytes bytes = ReadAll(base);
            const IndexWalk walk(bytes);
            bool found = false;
            for (const IndexKey& key : walk.keys)
                if (key.group == "/Frame.0" && key.name == "Temperature") {
                    bytes[key.at] = 20;
                    found = true;
                }
            ASSERT_TRUE(found);
            WriteAll(dir / "key.f3d", bytes);
        }
        int answer = 0;
        auto reference = Load(dir / "sound.f3d", 0xFFFFF, &answer);
        ASSERT_EQ(answer, 1);
        const ChannelMask all = reference->channelMask;
        ASSERT_TRUE(all & CHANNEL_OXY);
        // The native file's mask also has the flags' bit.
        ASSERT_EQ(RunProgram(kConverter, {"-i", dir / "sound.f3d", "-o", dir / "sound.kvc"}).exitCode, 0);
        const ChannelMask native = ConvertedMask(dir / "sound.kvc");
        ASSERT_TRUE(native & CHANNEL_OXY);

        struct Row {
            const char* name;
            IoFailure failure;  ///< None: loads
        };
        const Row rows[] = {
            {"key", IoFailure::DamagedHeader},
            {"sound", IoFailure::None},
            // A layer the file lists but does not hold: its group was removed.
            {"removed", IoFailure::DamagedData},
            // A layer a file without the list (an older writer's) does not hold: an absent
            // channel.
            {"removed_unlisted", IoFailure::None},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            const std::string path = dir / (std::string(row.name) + ".f3d");
            testing::internal::CaptureStderr();
            auto o = Load(path, 0xFFFFF, &answer);
            // Not wanting the layer does not hide the damage.
            int withoutOxygen = 0;
            auto partial = Load(path, 0xFFFFF & ~CHANNEL_OXY, &withoutOxygen);
            auto h = kvctest::NewObject();
            vfCacheHeader header;
            const int headerRead = h->LoadOutputHeader(WidenBytes(path).c_str(), &header);
            KVCFrame frame;
            KVCFrame_Init(&frame);
            const int status = ReadOwnF3DFile(path.c_str(), &frame, 0xFFFFF, nullptr, nullptr);
            KVCFrame_Release(&frame);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

            const RunResult convert = RunProgram(kConverter, {"-i", path, "-o", dir / "out.kvc"});
            if (row.failure == IoFailure::None) {
                EXPECT_EQ(answer, 1);
                EXPECT_EQ(withoutOxygen, 1);
                EXPECT_EQ(headerRead, 1);
                EXPECT_EQ(status, f3d::kOk);
                EXPECT_EQ(convert.exitCode, 0) << convert.out << convert.err;
                const ChannelMask gone = std::string(row.name) == "sound" ? 0 : CHANNEL_OXY;
                EXPECT_EQ(o->channelMask, all & ~gone);
                EXPECT_EQ(ConvertedMask(dir / "out.kvc"), native & ~gone);
                continue;
            }
            EXPECT_EQ(answer, 8);
            EXPECT_EQ(o->ioFailure, row.failure) << IoFailureText(o->ioFailure);
            EXPECT_EQ(withoutOxygen, 8);
            EXPECT_EQ(partial->ioFailure, row.failure);
            EXPECT_EQ(headerRead, 0);
            EXPECT_EQ(h->ioFailure, row.failure) << IoFailureText(h->ioFailure);
            EXPECT_NE(status, f3d::kOk);
            const std::string cause = ExpectRefusal(convert, path, "kvrconvert");
            EXPECT_NE(cause.find(IoFailureText(row.failure)), std::string::npos) << cause;
            const RunResult kernel = RunProgram(kKernel, {"--in", path, "--kernel", "step"});
            EXPECT_NE(ExpectRefusal(kernel, path, "kvrkernel").find(IoFailureText(row.failure)), std::string::npos);
        }

        // A file our writer did not make: read through a host's mapping as before, its
        // other layers missing nothing.
        vfChannelInfo smoke;
        std::wcscpy(smoke.source, L"Frame.0");
        std::wcscpy(smoke.name, L"Smoke");
        smoke.components = 1;
        smoke.componentIndex = 0;
        smoke.code = CODE_SMOKE;
        std::vector<vfChannelInfo> mapping = {smoke};
        RecordingHost host;
        host.channelMapping = &mapping;
        auto o = kvctest::NewObject();
        o->SetHost(&host);
        vfFrameIOInfo info;
        testing::internal::CaptureStderr();
        EXPECT_EQ(o->LoadOutput(dir.W("foreign.f3d").c_str(), &info, 0, 0xFFFFF, 0), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(o->ioFailure, IoFailure::None);
        ASSERT_NE(o->fieldData[FIELD_OUT_SMOKE], nullptr);
        EXPECT_EQ(std::memcmp(o->fieldData[FIELD_OUT_SMOKE], reference->fieldData[FIELD_OUT_SMOKE],
                              static_cast<size_t>(o->cellCount) * 4),
                  0);
        o->SetHost(nullptr);
    }, std::chrono::seconds(600));
}

TEST(F3DNamedLayerTest, TheConverterNamesTheCauseLastOnEveryDamagedFile)
{
    RunBounded([] {
        TempDir dir;
        const std::string base = GeneratedF3D(dir);
        const Bytes sound = ReadAll(base);
        ASSERT_EQ(RunProgram(kConverter, {"-i", base, "-o", dir / "sound.kvc"}).exitCode, 0);
        const ChannelMask all = ConvertedMask(dir / "sound.kvc");
        ASSERT_TRUE(all & CHANNEL_OXY);

        std::vector<Bytes> table;
        // Each byte of the keys of the root's and the partition's index set to 20.
        const IndexWalk walk(sound);
        for (const IndexKey& key : walk.keys) {
            if (key.group != "/" && key.group != "/Frame.0") continue;
            for (size_t byte = 0; byte < 8; ++byte) {
                if (sound[key.at + byte] == 20) continue;
                table.push_back(sound);
                table.back()[key.at + byte] = 20;
            }
        }
        ASSERT_GE(table.size(), 40u);
        // The first float layer's data type stating 9 MB values: HDF5's failed open of it
        // leaves objects it can never close, and its teardown at exit would print them.
        const uint8_t kFloatType[] = {0x11, 0x20, 0x1f, 0x00, 0x04, 0x00, 0x00, 0x00};
        const auto at = std::search(sound.begin(), sound.end(), std::begin(kFloatType), std::end(kFloatType));
        ASSERT_NE(at, sound.end());
        table.push_back(sound);
        table.back()[static_cast<size_t>(at - sound.begin()) + 6] = 138;

        int refused = 0;
        bool typeRefused = false;
        for (size_t i = 0; i < table.size(); ++i) {
            SCOPED_TRACE(i);
            const std::string path = dir / ("m" + std::to_string(i) + ".f3d");
            WriteAll(path, table[i]);
            const RunResult r = RunProgram(kConverter, {"-i", path, "-o", dir / "out.kvc"});
            if (r.exitCode == 0) {
                EXPECT_EQ(ConvertedMask(dir / "out.kvc"), all) << "a channel gone";
                for (const std::string& line : Lines(r.out + r.err)) EXPECT_FALSE(FromHdf5(line)) << line;
                continue;
            }
            ++refused;
            typeRefused = i + 1 == table.size();
            const std::string cause = ExpectRefusal(r, path, "kvrconvert");
            EXPECT_NE(cause.find("damaged"), std::string::npos) << cause;
        }
        EXPECT_GT(refused, 0);
        // Refused, not read as a layer without data.
        EXPECT_TRUE(typeRefused);
    }, std::chrono::seconds(600));
}

}  // namespace KVR_UNITY_ID
