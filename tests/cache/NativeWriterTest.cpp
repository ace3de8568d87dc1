// The save operation around the file format: the read-only switch, saves that fail
// part way (the old cache must survive), the open dialog, the linked buffers, the
// hand-over of foreign formats, and versioned output paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "cache/FileNaming.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VfError.h"
#include "KvcFrameFixture.h"
#include "KvcTestFile.h"
#include "platform/AtomicFile.h"
#include "platform/LastError.h"
#include "platform/WideString.h"
#include "support/RecordingHost.h"

namespace KVR_UNITY_ID {

using namespace kvctest;

std::wstring W(const std::filesystem::path& p) { return FromPath(p); }

// Wraps SaveOutput with a fresh vfFrameIOInfo whose bufferSelector is `selector` (-1 unless
// given), passing `source` through (2 unless given). The tests read its result as 1 for a written
// file, 0 for a refused or failed save, and -1 for a save that was given up.
int64_t Save(SmokeDynamicsMem& o, const std::filesystem::path& path, ChannelMask mask, int selector = -1,
             int source = 2)
{
    vfFrameIOInfo info;
    info.bufferSelector = selector;
    return o.SaveOutput(W(path).c_str(), mask, &info, source);
}

// Sorted, so a listing can be compared with an expected vector whatever order the directory
// iterator yields.
std::vector<std::string> FolderNames(const std::filesystem::path& dir)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Arms the injected write fault at the given byte offset while in scope, and resets it to -1 on
// destruction. Later saves in the same test, and other tests, then run without the fault.
class FaultGuard {
public:
    explicit FaultGuard(int64_t bytes) { SetAtomicFileWriteFault(bytes); }
    ~FaultGuard() { SetAtomicFileWriteFault(-1); }
};

// An existing file is left byte for byte as it was, and the refusal is logged, while the read-only
// switch is on. A file that does not yet exist is still written. With the switch off, the replaced
// file matches that new file.
TEST(NativeWriter, ReadOnlyCachesNeverReplaceAFile)
{
    TempDir dir;
    RecordingHost host;
    auto o = NewObject();
    o->SetHost(&host);
    FillFrame(*o, CHANNEL_SMOKE);
    const auto path = dir / "ro.kvc";
    WriteFileBytes(path, Bytes{1, 2, 3});
    o->SetReadOnlyCaches(1);
    EXPECT_EQ(Save(*o, path, CHANNEL_SMOKE), 0);
    EXPECT_EQ(ReadFileBytes(path), (Bytes{1, 2, 3}));
    EXPECT_TRUE(host.HasLog(L"File error: caches are in read only mode!"));
    // Whatever the format: the refusal comes before the hand-over.
    WriteFileBytes(dir / "ro.vdb", Bytes{4});
    EXPECT_EQ(Save(*o, dir / "ro.vdb", CHANNEL_SMOKE), 0);
    // A new file may still be written.
    EXPECT_EQ(Save(*o, dir / "new.kvc", CHANNEL_SMOKE), 1);
    o->SetReadOnlyCaches(0);
    EXPECT_EQ(Save(*o, path, CHANNEL_SMOKE), 1);
    EXPECT_EQ(ReadFileBytes(path), ReadFileBytes(dir / "new.kvc"));
}

TEST(NativeWriter, ASaveThatFailsPartWayLeavesTheOldFileAndNoTemporary)
{
    TempDir dir;
    RecordingHost host;
    auto o = NewObject();
    o->SetHost(&host);
    FillFrame(*o, CHANNEL_SMOKE | CHANNEL_TEMP | CHANNEL_VEL | CHANNEL_COL | CHANNEL_TEX | CHANNEL_OXY);
    const auto path = dir / "frame_0001.kvc";
    const Bytes old = {9, 8, 7, 6, 5};
    WriteFileBytes(path, old);
    // A full save gives the file size from which the fault offsets are taken. The probe is then
    // removed so the folder listing below holds only the target.
    ASSERT_EQ(Save(*o, dir / "probe.kvc", 0xFFFFF), 1);
    const size_t full = ReadFileBytes(dir / "probe.kvc").size();
    std::filesystem::remove(dir / "probe.kvc");

    // Offsets 79 and 83 are where the copied header and the four-byte record count after it end,
    // as ExpectedFile builds a file. The others fall at the start, inside the header, and a third,
    // a half and the last byte of the body.
    for (int64_t failAt : {int64_t{0}, int64_t{10}, int64_t{79}, int64_t{83}, int64_t(full / 3), int64_t(full / 2),
                           int64_t(full - 1)}) {
        SCOPED_TRACE(failAt);
        {
            // Inner scope clears the fault before the checks and before the next offset.
            FaultGuard fault(failAt);
            EXPECT_EQ(Save(*o, path, 0xFFFFF), 0);
        }
        // The system's error stays with the failure, for the host to name.
        EXPECT_EQ(o->ioFailure, IoFailure::WriteFailed);
        EXPECT_EQ(o->ioErrno, ENOSPC);
        EXPECT_EQ(ReadFileBytes(path), old);
        // The old file is the only entry: the interrupted save left no temporary file beside it.
        EXPECT_EQ(FolderNames(dir.path()), std::vector<std::string>{"frame_0001.kvc"});
    }
    EXPECT_FALSE(host.HasLog(L"File error: Cannot delete cache file!"));
    // Without the fault the same save replaces the file.
    EXPECT_EQ(Save(*o, path, 0xFFFFF), 1);
    EXPECT_EQ(ReadFileBytes(path).size(), full);
}

TEST(NativeWriter, AFolderThatCannotBeWrittenAsksTheHostAndGivesUp)
{
    TempDir dir;
    const auto path = dir / "no-such-folder" / "f.kvc";
    auto o = NewObject();
    FillFrame(*o, CHANNEL_SMOKE);
    // With no host set, nothing can be asked and the save returns -1 at once.
    EXPECT_EQ(Save(*o, path, CHANNEL_SMOKE), -1);  // nobody to ask

    RecordingHost host;
    // Retry then Cancel produces two identical prompts and two tries, each logged once.
    host.messageAnswers = {HostButton::Retry, HostButton::Cancel};
    o->SetHost(&host);
    EXPECT_EQ(Save(*o, path, CHANNEL_SMOKE), -1);
    const auto messages = host.Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].text, L"Cannot write to file:\n" + W(path));
    EXPECT_EQ(messages[0].caption, L"Disk Error");
    EXPECT_EQ(messages[0].style, 0x35u);
    // Each failed try is logged with the folder and the system's reason.
    const std::wstring line = L"File error: cannot create a temporary file in the folder " + W(path.parent_path()) +
                              L" (" + ErrorText(ENOENT) + L")";
    int tries = 0;
    // Only exact matches count, so the folder and the system's reason text must both appear in
    // each line.
    for (const auto& l : host.Logs()) tries += l.text == line;
    EXPECT_EQ(tries, 2);
}

// The two links point at each other, so resolving the target fails. This happens with and without
// a host. The folder afterwards holds only the two links, so nothing was written or replaced.
TEST(NativeWriter, ALinkLoopAtTheTargetWritesNothing)
{
    TempDir dir;
    std::filesystem::create_symlink("b.kvc", dir / "a.kvc");
    std::filesystem::create_symlink("a.kvc", dir / "b.kvc");
    auto o = NewObject();
    FillFrame(*o, CHANNEL_SMOKE);
    EXPECT_EQ(Save(*o, dir / "a.kvc", CHANNEL_SMOKE), -1);
    RecordingHost host;
    host.messageAnswers = {HostButton::Cancel};
    o->SetHost(&host);
    EXPECT_EQ(Save(*o, dir / "a.kvc", CHANNEL_SMOKE), -1);
    EXPECT_TRUE(host.HasLog(L"File error: the symbolic links of " + W(dir / "a.kvc") + L" form a loop (" +
                            ErrorText(ELOOP) + L")"));
    EXPECT_EQ(FolderNames(dir.path()), (std::vector<std::string>{"a.kvc", "b.kvc"}));
}

TEST(NativeWriter, LinkedBuffersAreSavedThroughTheSimulationSetAndUnlinkedAfter)
{
    TempDir dir;
    auto o = NewObject();
    FillFrame(*o, CHANNEL_SMOKE | CHANNEL_VEL);
    ASSERT_EQ(Save(*o, dir / "out.kvc", 0xFFFFF), 1);
    // kLinkedBuffers with source 1 must save the same bytes as the plain save of the output
    // fields. It then leaves the simulation smoke and velocity pointers null.
    ASSERT_EQ(Save(*o, dir / "linked.kvc", 0xFFFFF, vfFrameIOInfo::kLinkedBuffers, 1), 1);
    EXPECT_EQ(ReadFileBytes(dir / "out.kvc"), ReadFileBytes(dir / "linked.kvc"));
    EXPECT_EQ(o->fieldData[FIELD_SMOKE], nullptr);
    EXPECT_EQ(o->fieldData[FIELD_VELOCITY_X], nullptr);
    // Without the selector the simulation set (empty here) is what gets saved.
    ASSERT_EQ(Save(*o, dir / "sim.kvc", 0xFFFFF, -1, 1), 1);
    // Only the flags channel remains in a save of the empty simulation set.
    EXPECT_EQ(ParseFrame(ReadFileBytes(dir / "sim.kvc")).mask, CHANNEL_FLAGS);
}

TEST(NativeWriter, ForeignEndingsAreHandedOverInAnyCase)
{
    TempDir dir;
    auto o = NewObject();
    FillFrame(*o, CHANNEL_SMOKE);
    // Field3D in any case: an HDF5 file, not a native frame.
    EXPECT_EQ(Save(*o, dir / "f.F3D", CHANNEL_SMOKE), 1);
    const Bytes f3d = ReadFileBytes(dir / "f.F3D");
    EXPECT_EQ(Bytes(f3d.begin(), f3d.begin() + std::min<size_t>(8, f3d.size())),
              (Bytes{0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'}));
    // OpenVDB in any case: a .vdb file, not a native frame.
    EXPECT_EQ(Save(*o, dir / "f.VDB", CHANNEL_SMOKE), 1);
    EXPECT_EQ(Save(*o, dir / "f.vdb", CHANNEL_SMOKE), 1);
    // Lower-case endings and the short .f3 ending also succeed; only the result is checked for
    // these three.
    EXPECT_EQ(Save(*o, dir / "f.f3", CHANNEL_SMOKE), 1);
}

TEST(NativeWriter, AFrameWithoutAFlagsFieldStillCarriesZeroFlags)
{
    TempDir dir;
    auto o = NewObject();
    // 40*40*41 = 65600 cells, all zero flags once encoded.
    FillFrame(*o, CHANNEL_SMOKE, {40, 40, 41});  // more cells than one zero run holds
    // With the flags field freed, the save must still write a flags block, which parses as zeros
    // for every cell.
    o->FreeField(FIELD_FLAGS);
    ASSERT_EQ(Save(*o, dir / "nf.kvc", CHANNEL_SMOKE), 1);
    const ParsedFrame p = ParseFrame(ReadFileBytes(dir / "nf.kvc"));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.flags, std::vector<uint16_t>(40 * 40 * 41, 0));
    // Byte for byte what the encoder makes of zeros.
    auto z = NewObject();
    FillFrame(*z, CHANNEL_SMOKE, {40, 40, 41});
    // The same frame with its flags field zeroed must encode to the identical file.
    std::fill(static_cast<uint16_t*>(z->fieldData[FIELD_FLAGS]), static_cast<uint16_t*>(z->fieldData[FIELD_FLAGS]) + z->cellCount, 0);
    ASSERT_EQ(Save(*z, dir / "zf.kvc", CHANNEL_SMOKE), 1);
    EXPECT_EQ(ReadFileBytes(dir / "nf.kvc"), ReadFileBytes(dir / "zf.kvc"));
}

// ---- Versioned output paths ------------------------------------------------------

struct VersionRow {
    const wchar_t* main;
    const wchar_t* wt;
    const wchar_t* pp;
    int kind;
    int onFileName;
    const wchar_t* expected;  ///< null: result 0, out untouched
};

// Folder mode adds v01 to the folder or bumps an existing tag (v07 to v08). File-name mode puts
// the tag before the trailing underscore or the _wt_/_pp_ suffix. A pp source in folder mode drops
// _pp from the folder (cache_pp to cachev01). A relative name with no folder comes back unchanged
// with result 1.
const VersionRow kVersionRows[] = {
    {L"/c/cache/smoke_.kvc", L"", L"", 0, 0, L"/c/cachev01/smoke_.kvc"},
    {L"/c/cachev07/smoke_.kvc", L"", L"", 0, 0, L"/c/cachev08/smoke_.kvc"},
    {L"/c/cachev99/smoke_.kvc", L"", L"", 1, 0, L"/c/cachev99/smoke_.kvc"},
    {L"/c/cache/smoke_.kvc", L"", L"", 0, 1, L"/c/cache/smokev01_.kvc"},
    {L"/c/cache/smokev41_.kvc", L"", L"", 0, 1, L"/c/cache/smokev42_.kvc"},
    {L"", L"/c/cache/smoke_wt_.kvc", L"", 2, 1, L"/c/cache/smokev01_wt_.kvc"},
    {L"", L"/c/cache/smokev01_wt_.kvc", L"", 2, 1, L"/c/cache/smokev02_wt_.kvc"},
    {L"", L"", L"/c/cache/smoke_pp_.kvc", 3, 1, L"/c/cache/smokev01_pp_.kvc"},
    {L"", L"", L"/c/cache/smokev98_pp_.kvc", 3, 1, L"/c/cache/smokev99_pp_.kvc"},
    {L"", L"", L"/c/cache_pp/smoke_pp_.kvc", 3, 0, L"/c/cachev01/smoke_pp_.kvc"},
    {L"", L"", L"/c/cachev03_pp/s.kvc", 3, 0, L"/c/cachev04/s.kvc"},
    {L"/x/m.kvc", L"", L"", 2, 1, nullptr},  // the chosen source is empty
    {L"smoke_.kvc", L"", L"", 0, 0, L"smoke_.kvc"},  // no folder to version
};

TEST(NativeWriter, VersionedPathsBumpOrAddTheTag)
{
    auto o = NewObject();
    for (const VersionRow& r : kVersionRows) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(r.main) + L"|" + r.wt + L"|" + r.pp));
        // Filled with '#' so that a result-0 call can be shown to have left the buffer untouched.
        std::vector<wchar_t> out(kVfNameBufferChars, L'#');
        const int result = o->MakeVersionedOutputPath(r.main, r.wt, r.pp, r.kind, r.onFileName, out.data());
        if (r.expected == nullptr) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(out[0], L'#');
        } else {
            EXPECT_EQ(result, 1);
            EXPECT_EQ(std::wstring(out.data()), r.expected);
        }
    }
    // A path that does not fit the documented buffer is refused, the buffer untouched.
    const std::wstring longPath = L"/" + std::wstring(kVfNameBufferChars, L'a') + L"/s.kvc";
    std::vector<wchar_t> out(kVfNameBufferChars, L'#');
    EXPECT_EQ(o->MakeVersionedOutputPath(longPath.c_str(), L"", L"", 0, 1, out.data()), 0);
    EXPECT_EQ(out[0], L'#');
}

}  // namespace KVR_UNITY_ID
