// The simulation start with a recording host, a scripted dialog, a real source pass
// and the real cache writers and readers: what it refuses and says, the output-path
// test that must never touch a user's file, the files a continue or a snapshot start
// reads, and an Extra Detail start without its low-detail frame.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cwchar>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include <openvdb/openvdb.h>
#include <openvdb/io/File.h>

#include "RunFixture.h"

namespace KVR_UNITY_ID {

using runtest::SimRun;
namespace fs = std::filesystem;

// Drives whole simulation starts through SimRun, which bundles the object under test (r.o), a
// recording host, a scripted open-file dialog, the start paths and a temporary folder. Each test
// sets the mode, paths, host answers and dialog answers, then calls Start, or calls
// StartSimulation, AskOutputPath or GetDirectoryOfPath directly. It then checks the return value,
// the host's messages and log lines, the object's fields and the files left in the folder. Most
// cases are rows of a table, each run under SCOPED_TRACE with a fresh SimRun. ContinueFiles first
// saves real frames and a snapshot, which the continue and snapshot tests read back, sometimes
// copied under other names or with altered bytes. After a successful start, a Frames call checks
// that the loaded state also runs on.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// One row of the refusal table. setup changes the run before Start, and first and last are the
// frame range. cx is the x container size, while y and z are fixed at 12 and 16 in the call. voxel
// and factor are the voxel size and the Extra Detail factor.
struct Refusal {
    const char* name;
    std::function<void(SimRun&)> setup;
    int first, last;
    float cx, voxel, factor;
    const wchar_t* text;  ///< part of the one log line; null: nothing logged at all
};

TEST(SimulationStart, RefusesWhatCannotBeSimulatedWithOneLineAndNoSettingsLog)
{
    // Leaves every default in place, so a row using it is refused only for the numbers it passes
    // to Start.
    auto none = [](SimRun&) {};
    // Worked example for the first row: an x container of 0.4 at voxel size 1.0 gives less than
    // one cell on that axis. The detail factor rows set a wavelet mode. The mode rows keep a space
    // after the number in the expected text, so "mode 2 " cannot match a longer number that begins
    // with 2. The "no host" row expects no log at all, since nothing remains to log to.
    const Refusal rows[] = {
        {"0.4-cell axis", none, 1, 5, 0.4f, 1.0f, 1.0f, L"less than one voxel"},
        {"voxel 0", none, 1, 5, 12.0f, 0.0f, 1.0f, L"voxel size"},
        {"voxel NaN", none, 1, 5, 12.0f, kNaN, 1.0f, L"voxel size"},
        {"voxel -1", none, 1, 5, 12.0f, -1.0f, 1.0f, L"voxel size"},
        {"container 0", none, 1, 5, 0.0f, 1.0f, 1.0f, L"container size"},
        {"container inf", none, 1, 5, kInf, 1.0f, 1.0f, L"container size"},
        {"container NaN", none, 1, 5, kNaN, 1.0f, 1.0f, L"container size"},
        {"detail factor 0", [](SimRun& r) { r.o.mode = MODE_WAVELET_START; }, 1, 5, 12.0f, 1.0f, 0.0f,
         L"Extra Detail factor"},
        {"detail factor NaN", [](SimRun& r) { r.o.mode = MODE_WAVELET_CONTINUE; }, 1, 5, 12.0f, 1.0f, kNaN,
         L"Extra Detail factor"},
        {"ticks 0", [](SimRun& r) { r.host.ticksPerFrame = 0; }, 1, 5, 12.0f, 1.0f, 1.0f, L"ticks per frame"},
        {"ticks -160", [](SimRun& r) { r.host.ticksPerFrame = -160; }, 1, 5, 12.0f, 1.0f, 1.0f, L"ticks per frame"},
        {"time scale forgotten", [](SimRun& r) { r.o.timeScale = 0.0f; }, 1, 5, 12.0f, 1.0f, 1.0f, L"time scale"},
        {"time scale inf", [](SimRun& r) { r.o.timeScale = kInf; }, 1, 5, 12.0f, 1.0f, 1.0f, L"time scale"},
        {"spatial scale -1", [](SimRun& r) { r.o.spatialScale = -1.0f; }, 1, 5, 12.0f, 1.0f, 1.0f, L"spatial scale"},
        {"spatial scale NaN", [](SimRun& r) { r.o.spatialScale = kNaN; }, 1, 5, 12.0f, 1.0f, 1.0f, L"spatial scale"},
        {"cells beyond 32 bits", none, 1, 5, 3.0e9f, 1.0f, 1.0f, L"32-bit"},
        {"cells x factor beyond 32 bits", [](SimRun& r) { r.o.mode = MODE_WAVELET_START; }, 1, 5, 2.0e9f, 1.0f, 2.0f,
         L"32-bit"},
        {"end frame x ticks beyond 32 bits", none, 1, INT_MAX / 160, 12.0f, 1.0f, 1.0f, L"32 bits"},
        {"start frame x ticks beyond 32 bits", none, INT_MIN / 100, 5, 12.0f, 1.0f, 1.0f, L"32 bits"},
        {"mode 2", [](SimRun& r) { r.o.mode = 2; }, 1, 5, 12.0f, 1.0f, 1.0f, L"mode 2 "},
        {"mode 7", [](SimRun& r) { r.o.mode = 7; }, 1, 5, 12.0f, 1.0f, 1.0f, L"mode 7 "},
        {"mode 99 (unset)", [](SimRun& r) { r.o.mode = MODE_IDLE; }, 1, 5, 12.0f, 1.0f, 1.0f, L"mode 99 "},
        {"no host", [](SimRun& r) { r.o.SetHost(nullptr); }, 1, 5, 12.0f, 1.0f, 1.0f, nullptr},
    };
    for (const Refusal& row : rows) {
        SCOPED_TRACE(row.name);
        SimRun r;
        row.setup(r);
        // The arguments are the start and end frames, the three container sizes, the voxel size
        // and the detail factor. 0 is the refusal.
        EXPECT_EQ(r.Start(row.first, row.last, row.cx, 12.0f, 16.0f, row.voxel, row.factor), 0);
        const auto logs = r.LogTexts();
        if (row.text == nullptr) {
            EXPECT_TRUE(logs.empty());
        } else {
            // Exactly one line: the reason, with no settings log after it. ASSERT stops the row
            // before logs[0] is read from an empty list.
            ASSERT_EQ(logs.size(), 1u);
            EXPECT_NE(logs[0].find(row.text), std::wstring::npos) << NarrowPath(logs[0]);
        }
        // Refusals only log; none of these rows may raise a message box.
        EXPECT_TRUE(r.host.Messages().empty());
        // Refused before the output test: nothing was made in the output folder.
        EXPECT_TRUE(fs::is_empty(r.folder.path));
        // Even the wavelet rows must not have made an Extra Detail base object.
        EXPECT_EQ(r.o.baseObject, nullptr);
    }
}

// An end frame one below the start frame is refused, and unlike the table's refusals this one goes
// to the user as a message box.
TEST(SimulationStart, EndFrameBeforeStartFrameAsksForALargerEndFrame)
{
    SimRun r;
    // With 10 and 9 the range is empty.
    EXPECT_EQ(r.Start(10, 9), 0);
    const auto messages = r.host.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, L"Please increase End Frame value.");
    EXPECT_EQ(messages[0].caption, L"File Error!");
    EXPECT_EQ(messages[0].style, 0x30u);
}

TEST(SimulationStart, ExtraDetailStartsWithoutABaseCacheFailAndAPlainStartThenSavesToItsOwnPath)
{
    // A snapshot beside the Extra Detail output, for the continue of mode 5.
    SimRun plain;
    // The plain run must start and run frame 1 before SaveSim has state to write.
    ASSERT_EQ(plain.Start(1, 2), 1);
    ASSERT_EQ(plain.Frames(1, 1), 0);
    ASSERT_EQ(plain.o.SaveSim(plain.folder.W("detail_.kvs").c_str(), nullptr, 1), 1);

    struct Row {
        const char* name;
        int mode;
        bool adaptive;
    };
    // Only the wavelet start is tried, on a fixed grid and on an adaptive one.
    for (const Row& row : {Row{"start, fixed grid", MODE_WAVELET_START, false},
                           Row{"start, adaptive grid", MODE_WAVELET_START, true}}) {
        SCOPED_TRACE(row.name);
        SimRun r;
        // The detail path points into the plain run's folder, which holds the snapshot but no
        // detail_0001.kvc.
        r.host.detailPath = plain.folder.W("detail_.kvc");
        r.o.mode = row.mode;
        r.o.adaptive = row.adaptive;
        // The run's own output path holds no low-detail frame 1 to lay the grid over.
        EXPECT_EQ(r.Start(1, 2, 12.0f, 12.0f, 16.0f, 1.0f, 2.0f), 0);
        // The start fails, yet it must not tell the user that a file is "not available". With no
        // messages the loop checks nothing.
        for (const auto& m : r.host.Messages())
            EXPECT_EQ(m.text.find(L"not available"), std::wstring::npos) << NarrowPath(m.text);
        // The failed start still leaves a base object, with no smoke field loaded into it.
        ASSERT_NE(r.o.baseObject, nullptr);
        EXPECT_EQ(r.o.baseObject->fieldData[FIELD_OUT_SMOKE], nullptr);

        // The same object started plainly runs as a plain run: no base object, the frame
        // saved to the output path, not the Extra Detail one.
        r.o.mode = MODE_START;
        r.o.adaptive = 0;
        ASSERT_EQ(r.Start(1, 2), 1);
        EXPECT_EQ(r.o.baseObject, nullptr);
        EXPECT_TRUE(r.Logged(L"Released the Extra Detail base object"));
        ASSERT_EQ(r.Frames(1, 1), 0);
        EXPECT_TRUE(fs::exists(r.Frame(1)));
        // The plain frame must not land in the Extra Detail folder under the detail name.
        EXPECT_FALSE(fs::exists(plain.folder.path / "detail_0001.kvc"));
        r.o.EndSimulation();
        // EndSimulation returns the object to MODE_IDLE.
        EXPECT_EQ(r.o.mode, MODE_IDLE);
    }
}

/// Three saved frames, the second without velocity, a snapshot of the third beside the
/// output, and a copy of the second under another name.
struct ContinueFiles {
    // Started over frames 1 to 10, so frames 1 to 3 can be run and saved one at a time.
    SimRun run;
    ContinueFiles()
    {
        EXPECT_EQ(run.Start(1, 10), 1);
        EXPECT_EQ(run.Frames(1, 1), 0);
        // Frame 2 is saved without CHANNEL_VEL. This is the file the "cache without velocity"
        // continue row reads.
        run.host.saveMask = CHANNEL_SMOKE | CHANNEL_TEMP;
        EXPECT_EQ(run.Frames(2, 2), 0);
        // Velocity is saved again from frame 3 on.
        run.host.saveMask = CHANNEL_SMOKE | CHANNEL_TEMP | CHANNEL_VEL;
        EXPECT_EQ(run.Frames(3, 3), 0);
        // Taken after frame 3, this snapshot is what the continue rows with no cache pick and what
        // the snapshot tests load.
        EXPECT_EQ(run.o.SaveSim(run.folder.W("out_.kvs").c_str(), nullptr, 1), 1);
        // Frame 2's bytes under a name that is not the output pattern, so only an explicit
        // continue path can find it.
        fs::copy_file(run.Frame(2), run.folder.path / "other.kvc");
    }
};

TEST(SimulationStart, ContinueReadsTheFileItsSourceNames)
{
    ContinueFiles files;
    struct Row {
        const char* name;
        int source;
        std::string continuePath;  ///< in the folder; empty: none
        int continueFrame;         ///< continue time in frames (source 1)
        // The frame the loaded file holds. The run resumes at the frame after it.
        int fileFrame;
        bool velocityWarning;
    };
    // Source 0 takes the given path, or else the snapshot beside the output. Source 1 takes the
    // cache at the continue time. Any other source, 7 here, falls back to the snapshot.
    const Row rows[] = {
        {"0, a path", 0, "other.kvc", 0, 2, false},
        {"0, no path: the snapshot beside the output", 0, "", 0, 3, false},
        {"1, the cache of the continue time", 1, "", 1, 1, false},
        {"1, a cache without velocity", 1, "", 2, 2, true},
        {"any other: the snapshot", 7, "", 0, 3, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SimRun r;
        // Points at the ContinueFiles output, so the caches and the snapshot are found beside it.
        r.host.outputPath = files.run.host.outputPath;
        r.o.mode = MODE_CONTINUE;
        r.paths.continueSource = row.source;
        if (!row.continuePath.empty()) {
            const std::wstring p = files.run.folder.W(row.continuePath);
            // Copies at most kStartPathChars - 1 characters into the fixed path buffer.
            std::wcsncpy(r.paths.continuePath, p.c_str(), kStartPathChars - 1);
        }
        // The last argument is the continue time in ticks. Worked example: continueFrame 2 gives 2
        // * ticksPerFrame, which names the cache of frame 2, so fileFrame is 2, the first frame is
        // 3 and the start time is 3 * ticksPerFrame.
        ASSERT_EQ(r.Start(1, 10, 12.0f, 12.0f, 16.0f, 1.0f, 1.0f, row.continueFrame * r.host.ticksPerFrame), 1);
        EXPECT_EQ(r.firstFrame, row.fileFrame + 1);
        EXPECT_EQ(r.startTime, r.host.ticksPerFrame * (row.fileFrame + 1));
        const auto messages = r.host.Messages();
        // One question, whose text names the frame the data comes after.
        ASSERT_EQ(messages.size(), 1u);
        std::wstring question = L"Stop/Continue data was found after frame " + std::to_wstring(row.fileFrame) +
                                L". Do you want to proceed?";
        // Only the cache saved without velocity adds the warning line.
        if (row.velocityWarning) question += L"\nWarning: Velocity channel was not exported to output files!";
        EXPECT_EQ(messages[0].text, question);
        EXPECT_EQ(messages[0].caption, L"Kavora");
        EXPECT_EQ(messages[0].style, 0x34u);
        // The loaded frame goes on (into a folder of its own).
        r.host.outputPath = r.folder.W("out_.kvc");
        EXPECT_EQ(r.Frames(r.firstFrame, r.firstFrame), 0);
        EXPECT_TRUE(fs::exists(r.Frame(r.firstFrame)));
    }

    // No at the question, or no file: 0.
    SimRun no;
    no.host.outputPath = files.run.host.outputPath;
    no.o.mode = MODE_CONTINUE;
    // The question is answered No, so the found data is declined.
    no.host.messageAnswers = {HostButton::No};
    EXPECT_EQ(no.Start(1, 10), 0);
    SimRun missing;
    // This run's own empty folder holds neither a cache nor a snapshot.
    missing.o.mode = MODE_CONTINUE;
    EXPECT_EQ(missing.Start(1, 10), 0);
    // The only message is the one pointing to the preferences dialog.
    ASSERT_EQ(missing.host.Messages().size(), 1u);
    EXPECT_EQ(missing.host.Messages()[0].text, L"Cannot find data to continue.\nPlease check preferences dialog.");
}

TEST(SimulationStart, ASnapshotPathEndingInUpperCaseKVSIsReadAsACache)
{
    ContinueFiles files;
    // The bytes of a cache under a name ending "KVS": read as a cache, it loads.
    fs::copy_file(files.run.Frame(3), files.run.folder.path / "cache.KVS");
    // The bytes of a snapshot under the same kind of name: read as a cache, it does not.
    fs::copy_file(files.run.folder.path / "out_.kvs", files.run.folder.path / "snap.KVS");
    struct Row {
        const char* file;
        int result;
    };
    // The lower-case out_.kvs loads as the snapshot it is. The upper-case ".KVS" names load only
    // when their bytes are a cache, so that suffix is not treated as a snapshot.
    for (const Row& row : {Row{"cache.KVS", 1}, Row{"snap.KVS", 0}, Row{"out_.kvs", 1}}) {
        SCOPED_TRACE(row.file);
        SimRun r;
        r.o.mode = MODE_FROM_SNAPSHOT;
        const std::wstring p = files.run.folder.W(row.file);
        std::wcsncpy(r.paths.snapshotPath, p.c_str(), kStartPathChars - 1);
        // Start frame 4 follows the frame 3 held by both the cache and the snapshot.
        EXPECT_EQ(r.Start(4, 10), row.result);
        if (row.result == 1) {
            EXPECT_TRUE(r.Logged(L"Using " + WidenBytes(row.file) + L" for initial state."));
            // Either kind of file leaves the object at frame 3.
            EXPECT_EQ(r.o.frame, 3);
        }
    }
}

TEST(SimulationStart, AdaptiveContinueRefitsOnlyWhenAllThreeAxesDiffer)
{
    SimRun first;
    first.o.adaptive = 1;
    // An adaptive run whose frame 3 cache the rows continue from.
    ASSERT_EQ(first.Start(1, 10), 1);
    ASSERT_EQ(first.Frames(1, 3), 0);
    const fs::path cache = first.Frame(3);
    struct Row {
        const char* name;
        float dx, dy, dz;
        bool dimensionsQuestion;
        float expectLmax[3];
    };
    // Any axis differing asks the dimensions question. The container changes only when all three
    // differ, and it never drops below the loaded one. Worked example: growing by 4, 4 and 6 gives
    // 16, 16 and 22, while shrinking by 4 each keeps 12, 12 and 16.
    const Row rows[] = {
        {"x only, by 1", 1.0f, 0.0f, 0.0f, true, {12.0f, 12.0f, 16.0f}},
        {"all three larger", 4.0f, 4.0f, 6.0f, true, {16.0f, 16.0f, 22.0f}},
        {"all three smaller: never below the loaded container", -4.0f, -4.0f, -4.0f, true, {12.0f, 12.0f, 16.0f}},
        {"same", 0.0f, 0.0f, 0.0f, false, {12.0f, 12.0f, 16.0f}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SimRun r;
        r.o.adaptive = 1;
        r.o.mode = MODE_CONTINUE;
        const std::wstring p = FromPath(cache);
        std::wcsncpy(r.paths.continuePath, p.c_str(), kStartPathChars - 1);
        // The container sizes are the loaded 12, 12 and 16 moved by the row's deltas.
        ASSERT_EQ(r.Start(1, 10, 12.0f + row.dx, 12.0f + row.dy, 16.0f + row.dz), 1);
        const auto messages = r.host.Messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].text.find(L"grid dimesions does not match") != std::wstring::npos,
                  row.dimensionsQuestion);
        // The adjusted flag is set exactly when the dimensions question was asked.
        EXPECT_EQ(r.adjusted, row.dimensionsQuestion ? 1 : 0);
        for (int a = 0; a < 3; ++a) {
            EXPECT_EQ(r.o.gridAxis[a].Lmax, row.expectLmax[a]) << a;
            const GridAxisCells& c = r.o.gridCells[a];
            // On every axis the active cell window N0 to N0 + N must stay inside Nmax.
            EXPECT_GE(c.N0, 0);
            EXPECT_LE(c.N0 + c.N, c.Nmax) << a;
        }
        // The grid stays where it was in the world: x and y move with the container's
        // half size, z stands on the floor.
        for (int a = 0; a < 2; ++a)
            EXPECT_FLOAT_EQ(r.o.gridAxis[a].origin - r.o.halfLmax[a], first.o.gridAxis[a].origin - first.o.halfLmax[a])
                << a;
        // The z origin must match exactly.
        EXPECT_EQ(r.o.gridAxis[2].origin, first.o.gridAxis[2].origin);
        // The continued frame is written into this run's own folder, not over the first run's
        // caches.
        r.host.outputPath = r.folder.W("out_.kvc");
        EXPECT_EQ(r.Frames(r.firstFrame, r.firstFrame), 0);
    }
}

TEST(SimulationStart, AChosenOutputPathGetsItsUnderscoreOnlyWhereItFits)
{
    struct Row {
        const char* name;
        std::wstring chosen;
        int result;
        std::wstring written;  ///< the host's path afterwards (result 1)
    };
    const std::wstring longName(250, L'n');  // with "/x" and ".kvc" the lengths below
    // The long name gives 255 characters for "/" + 250 + ".kvc", which is refused. One character
    // fewer gives 254, accepted and grown to 255 by the underscore. A name already ending in "_"
    // is kept as chosen. The four-character "/b.v" is refused. An empty answer means the dialog
    // was cancelled.
    const Row rows[] = {
        {"b.vdb", L"/tmp/b.vdb", 1, L"/tmp/b_.vdb"},
        {"b_.vdb", L"/tmp/b_.vdb", 1, L"/tmp/b_.vdb"},
        {"four characters", L"/b.v", 0, L""},
        {"255 characters", L"/" + longName + L".kvc", 0, L""},
        {"254 characters", L"/" + longName.substr(1) + L".kvc", 1, L"/" + longName.substr(1) + L"_.kvc"},
        {"gave up", L"", 0, L""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SimRun r;
        // A folder that cannot be made (a file stands in its place): the start asks.
        std::ofstream(r.folder.path / "file") << "x";
        // The output folder would sit under a regular file, so it can never be made.
        r.host.outputPath = r.folder.W("file/out_.kvc");
        // With no answer queued, the dialog returns nothing, as when the user cancels.
        if (!row.chosen.empty()) r.dialog.answers.push_back(row.chosen);
        // Two mapping entries: a successful choice clears them, and a refusal leaves both.
        std::vector<vfChannelInfo> mapping(2);
        r.host.channelMapping = &mapping;
        // The host's own path buffer, which AskOutputPath rewrites on success.
        wchar_t* buffer = r.host.GetPath(0);
        ASSERT_EQ(r.o.AskOutputPath(buffer, &r.paths, false), row.result);
        ASSERT_EQ(r.dialog.requests.size(), 1u);
        const OpenFileRequest& q = r.dialog.requests[0];
        EXPECT_EQ(q.title, L"Kavora Output Directory");
        EXPECT_EQ(q.defaultExtension, L"kvc");
        ASSERT_EQ(q.filters.size(), 3u);
        EXPECT_EQ(q.filters[2].first, L"OpenVDB Output (*.vdb)");
        if (row.result == 1) {
            EXPECT_EQ(r.host.PathNow(0), row.written);
            // On success the output frame mark becomes INT32_MIN; on refusal it stays 0.
            EXPECT_EQ(r.paths.outputFrameMark, INT32_MIN);
            EXPECT_TRUE(mapping.empty());
        } else {
            // A refusal leaves the host's path exactly as it was.
            EXPECT_EQ(r.host.PathNow(0), r.folder.W("file/out_.kvc"));
            EXPECT_EQ(r.paths.outputFrameMark, 0);
            EXPECT_EQ(mapping.size(), 2u);
        }
    }
    // Silent: no dialog, 0.
    SimRun silent;
    std::ofstream(silent.folder.path / "file") << "x";
    silent.host.outputPath = silent.folder.W("file/out_.kvc");
    // The last argument true asks for the silent form, so no dialog may open.
    EXPECT_EQ(silent.o.AskOutputPath(silent.host.GetPath(0), &silent.paths, true), 0);
    EXPECT_TRUE(silent.dialog.requests.empty());
}

TEST(SimulationStart, AFolderMadeForTheOutputIsProbedWithoutADialog)
{
    SimRun r;
    r.host.outputPath = r.folder.W("new/deeper/out_.kvc");
    ASSERT_EQ(r.Start(1, 2), 1);
    EXPECT_TRUE(r.dialog.requests.empty());
    // The probe made both missing folders but left nothing in them. The first file appears only
    // when frame 1 is run.
    EXPECT_TRUE(fs::is_directory(r.folder.path / "new/deeper"));
    EXPECT_TRUE(fs::is_empty(r.folder.path / "new/deeper"));
    EXPECT_EQ(r.Frames(1, 1), 0);
    EXPECT_TRUE(fs::exists(r.folder.path / "new/deeper/out_0001.kvc"));
}

TEST(SimulationStart, AFileAtTheOutputBasePathKeepsItsBytesAndMode)
{
    // Both the native and the OpenVDB extensions are checked.
    for (const char* base : {"out_.kvc", "out_.vdb"}) {
        SCOPED_TRACE(base);
        SimRun r;
        const fs::path file = r.folder.path / base;
        std::ofstream(file, std::ios::binary) << "a user's own bytes\n";
        // A mode other than the one a newly created file would get, so a rewrite of the file would
        // show.
        ASSERT_EQ(chmod(file.c_str(), 0640), 0);
        r.host.outputPath = FromPath(file);
        // The start accepts the base path without a dialog even though a file stands there.
        ASSERT_EQ(r.Start(1, 2), 1);
        EXPECT_TRUE(r.dialog.requests.empty());
        ASSERT_EQ(r.Frames(1, 1), 0);
        // Frames are named out_0001 and so on, so the base-name file must keep its bytes.
        EXPECT_EQ(runtest::ReadBytes(file), "a user's own bytes\n");
        struct stat info {};
        ASSERT_EQ(stat(file.c_str(), &info), 0);
        // The 07777 mask keeps the permission and special bits and drops the file-type bits.
        EXPECT_EQ(info.st_mode & 07777, 0640u);
    }
}

// The start's probe of a missing output name leaves the folder's names alone at every
// moment: a name created and removed again would be left behind by a program ended
// between the two (a second Ctrl-C during the start).
TEST(SimulationStart, TheProbeOfAMissingOutputNameNamesNoFile)
{
    SimRun r;
    // Non-blocking, so the read loop ends as soon as the queue is empty.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Watches creation, rename into the folder and deletion: every way a name can appear or
    // vanish.
    ASSERT_GE(inotify_add_watch(watch, r.folder.path.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE), 0);
    r.host.outputPath = r.folder.W("out_.kvc");
    ASSERT_EQ(r.Start(1, 2), 1);
    EXPECT_TRUE(r.dialog.requests.empty()) << "the folder is writable";
    std::vector<std::string> named;
    // Aligned, so the buffer can be read through inotify_event pointers.
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // Only events for names inside the folder carry a name; others are recorded as "?".
            named.push_back(event->len > 0 ? event->name : "?");
            // Each record is a header followed by len bytes of name.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    close(watch);
    // Comparing against an empty list prints any names seen when the test fails.
    EXPECT_EQ(named, std::vector<std::string>{});
    EXPECT_TRUE(fs::is_empty(r.folder.path));
}

TEST(SimulationStart, AForeignOpenVdbFileAnsweredTwiceEndsTheStartAfterOneMessage)
{
    SimRun r;
    // OpenVDB must be initialised before grids can be written.
    openvdb::initialize();
    const fs::path foreign = r.folder.path / "foreign.vdb";
    {
        // A file written by OpenVDB itself with a "density" grid, not a cache of this program.
        openvdb::FloatGrid::Ptr grid = openvdb::FloatGrid::create();
        grid->setName("density");
        grid->tree().setValue(openvdb::Coord(1, 2, 3), 1.0f);
        openvdb::io::File out(foreign.string());
        out.write({grid});
        out.close();
    }
    r.o.mode = MODE_FROM_SNAPSHOT;
    // The dialog returns the same foreign file both times it is shown.
    r.dialog.answers = {FromPath(foreign), FromPath(foreign)};
    EXPECT_EQ(r.Start(1, 5), 0);
    // Two dialogs but one message: choosing the same file again ends the start without repeating
    // the error.
    EXPECT_EQ(r.dialog.requests.size(), 2u);
    const auto messages = r.host.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, L"Cannot load. Kavora cannot use third-party Field3D files as snapshots.");
    EXPECT_EQ(messages[0].caption, L"Error!");
    // The refused path is not kept as the snapshot path.
    EXPECT_EQ(r.paths.snapshotPath[0], L'\0');
    const OpenFileRequest& q = r.dialog.requests[0];
    EXPECT_EQ(q.title, L"Load Simulation Snapshot");
    EXPECT_EQ(q.defaultExtension, L"kvs");
    EXPECT_TRUE(q.fileMustExist);
    ASSERT_EQ(q.filters.size(), 4u);
    EXPECT_EQ(q.filters[0].second, L"*.kvs");

    // Without a dialog the start gives up at once.
    SimRun none;
    // An empty handler leaves the start with no dialog to show.
    SetOpenFileHandler(&none.o, {});
    none.o.mode = MODE_FROM_SNAPSHOT;
    EXPECT_EQ(none.Start(1, 5), 0);
    EXPECT_TRUE(none.host.Messages().empty());
}

// A snapshot or cache of a newer version chosen in the dialog is refused with one
// message; choosing it again ends the start without a second one.
TEST(SimulationStart, AFileOfANewerVersionFromTheDialogIsRefusedOnce)
{
    // Both a snapshot and a cache are rewritten with a newer version.
    ContinueFiles files;
    for (const char* name : {"out_.kvs", "other.kvc"}) {
        SCOPED_TRACE(name);
        std::ifstream in(files.run.folder.path / name, std::ios::binary);
        // Reads the whole file into memory so its first two bytes can be replaced.
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_GT(bytes.size(), 2u);
        bytes[0] = 42;  // the version word, one above this program's
        bytes[1] = 0;
        const fs::path newer = files.run.folder.path / (std::string("newer_") + name);
        // trunc replaces any earlier bytes at the new name.
        std::ofstream(newer, std::ios::binary | std::ios::trunc) << bytes;

        SimRun r;
        r.o.mode = MODE_FROM_SNAPSHOT;
        // The newer file is chosen twice, so the second refusal must end the start silently.
        r.dialog.answers = {FromPath(newer), FromPath(newer)};
        EXPECT_EQ(r.Start(4, 10), 0);
        EXPECT_EQ(r.dialog.requests.size(), 2u);
        const auto messages = r.host.Messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].text, L"Cannot load. Snapshot/output is\nfrom newer version of Kavora.");
        EXPECT_EQ(messages[0].caption, L"Error!");
        EXPECT_EQ(messages[0].style, HostMessageStyle::Warning);
        EXPECT_EQ(r.paths.snapshotPath[0], L'\0');
        // rfind with position 0 tests for a line starting "Using ". None may exist, since no file
        // became the initial state.
        for (const auto& line : r.host.Logs()) EXPECT_EQ(line.text.rfind(L"Using ", 0), std::wstring::npos);
    }
}

TEST(SimulationStart, ASnapshotWithOtherDimensionsAsksAndStartsFromIt)
{
    ContinueFiles files;
    struct Row {
        const char* name;
        float cx, voxel;
        bool asks;
        int answer;
        int result;
    };
    // A 0.999 voxel or a 13 container differs from the snapshot's 1.0 and 12, so both ask. Yes
    // starts anyway and No ends the start with 0.
    for (const Row& row : {Row{"same", 12.0f, 1.0f, false, HostButton::Yes, 1},
                           Row{"other voxel size, yes", 12.0f, 0.999f, true, HostButton::Yes, 1},
                           Row{"other container, no", 13.0f, 1.0f, true, HostButton::No, 0}}) {
        SCOPED_TRACE(row.name);
        SimRun r;
        r.o.mode = MODE_FROM_SNAPSHOT;
        const std::wstring p = files.run.folder.W("out_.kvs");
        std::wcsncpy(r.paths.snapshotPath, p.c_str(), kStartPathChars - 1);
        r.host.messageAnswers = {row.answer};
        EXPECT_EQ(r.Start(4, 10, row.cx, 12.0f, 16.0f, row.voxel), row.result);
        EXPECT_EQ(r.host.Messages().size(), row.asks ? 1u : 0u);
        // adjusted is 1 only when the question was asked and answered Yes.
        EXPECT_EQ(r.adjusted, row.asks && row.answer == HostButton::Yes ? 1 : 0);
        if (row.result == 1) {
            EXPECT_EQ(r.o.frame, 3);
            // The state loaded from frame 3 runs on into frame 4.
            EXPECT_EQ(r.Frames(4, 4), 0);
        }
    }
}

TEST(SimulationStart, OwnFieldAndVdbCachesAtLongUtf8PathsAreTakenFromTheDialog)
{
    for (const char* ext : {"f3d", "vdb"}) {
        SCOPED_TRACE(ext);
        SimRun first;
        // The extension picks the output format, so frames 1 and 2 are written as f3d or vdb
        // files.
        first.host.outputPath = first.folder.W(std::string("out_.") + ext);
        ASSERT_EQ(first.Start(1, 5), 1);
        ASSERT_EQ(first.Frames(1, 2), 0);
        // Three folders of 40 two-byte characters: far beyond 259 bytes, within 259
        // characters.
        fs::path deep = first.folder.path;
        std::string part;
        // Each of the 40 characters takes two bytes in UTF-8, so one folder name is 80 bytes and
        // three are 240 before the base folder is added.
        for (int i = 0; i < 40; ++i) part += "\xc3\xa9";  // U+00E9
        for (int i = 0; i < 3; ++i) deep /= part;
        fs::create_directories(deep);
        const fs::path copy = deep / (std::string("s.") + ext);
        // Frame 2's file in the chosen format, copied to the deep path.
        fs::copy_file(first.Frame(2, ext), copy);
        const std::wstring wide = FromPath(copy);
        ASSERT_LT(wide.size(), 259u);
        ASSERT_GT(copy.string().size(), 259u);

        SimRun r;
        r.o.mode = MODE_FROM_SNAPSHOT;
        r.dialog.answers = {wide};
        // Start frame 3 follows the loaded frame 2.
        EXPECT_EQ(r.Start(3, 5), 1);
        EXPECT_TRUE(r.host.Messages().empty());
        // The whole wide path is kept, with none of its characters lost.
        EXPECT_EQ(std::wstring(r.paths.snapshotPath), wide);
        EXPECT_TRUE(r.Logged(std::wstring(L"Using s.") + WidenBytes(ext) + L" for initial state."));
    }
}

TEST(SimulationStart, AnExtraDetailBaseObjectAndTheNoiseTileGoWithTheObject)
{
    // Ended neither by EndSimulation nor by a plain start: the leak checker of the
    // sanitized build sees whether the destructor releases them.
    SimRun plain;
    auto object = std::make_unique<SmokeDynamicsMem>();
    object->SetHost(&plain.host);
    plain.host.detailPath = plain.folder.W("detail_.kvc");
    object->mode = MODE_WAVELET_START;
    object->timeScale = 1.0f;
    // The raw StartSimulation call, without SimRun, so the object's lifetime is in the test's
    // hands.
    int startTime = 0, first = 1, last = 2, adjusted = 0;
    SimulationStartPaths paths;
    EXPECT_EQ(object->StartSimulation(&startTime, &first, &last, 12.0f, 12.0f, 16.0f, 1.0f, 2.0f, 0, &paths, true, 0,
                                      10, 1, &adjusted),
              0);
    ASSERT_NE(object->baseObject, nullptr);
    // Gives the object a noise tile if the start left none, so the destructor has one to release.
    if (!object->noiseTile) object->noiseTile = new (std::nothrow) float[128];
    object.reset();
}

TEST(SimulationStart, ContinueComparesTheVoxelSizeWithinAThousandthAndASnapshotExactly)
{
    ContinueFiles files;
    struct Row {
        const char* name;
        int mode;
        float voxel;
        bool dimensionsQuestion;
    };
    // A continue accepts a voxel size within a thousandth: 1.0005 differs from 1.0 by 0.0005 and
    // passes, while 1.002 differs by 0.002 and asks. A snapshot compares exactly, so 1.0005 asks.
    for (const Row& row : {Row{"continue, 1.0005", MODE_CONTINUE, 1.0005f, false},
                           Row{"continue, 1.002", MODE_CONTINUE, 1.002f, true},
                           Row{"snapshot, 1.0005", MODE_FROM_SNAPSHOT, 1.0005f, true}}) {
        SCOPED_TRACE(row.name);
        SimRun r;
        // The continue rows find the files beside the ContinueFiles output; the snapshot row gets
        // them through snapshotPath.
        r.host.outputPath = files.run.host.outputPath;
        r.o.mode = row.mode;
        const std::wstring snapshot = files.run.folder.W("out_.kvs");
        std::wcsncpy(r.paths.snapshotPath, snapshot.c_str(), kStartPathChars - 1);
        // No ends each row after its one question, whether that is the dimensions question or the
        // proceed question.
        r.host.messageAnswers = {HostButton::No};
        EXPECT_EQ(r.Start(4, 10, 12.0f, 12.0f, 16.0f, row.voxel), 0);
        const auto messages = r.host.Messages();
        ASSERT_EQ(messages.size(), 1u);
        const bool dimensions = messages[0].text.find(L"dimesions") != std::wstring::npos;
        EXPECT_EQ(dimensions, row.dimensionsQuestion) << NarrowPath(messages[0].text);
    }
}

TEST(SimulationStart, GetDirectoryOfPathKeepsTheFolderWithItsSeparator)
{
    struct Row {
        std::wstring path;
        int result;
        std::wstring folder;
    };
    const std::wstring longest = L"/" + std::wstring(254, L'd') + L"/f.kv";  // 260 characters
    // Each kept folder ends with its separator. A bare file name gives an empty folder with result
    // 1, and a path ending in "/" is kept whole. The 260-character path is accepted, one character
    // more is refused, and so is an empty path.
    const Row rows[] = {
        {L"/caches/smoke_.kvc", 1, L"/caches/"},
        {L"smoke_.kvc", 1, L""},
        {L"/smoke_.kvc", 1, L"/"},
        {L"/a.b/c", 1, L"/a.b/"},
        {L"/caches/", 1, L"/caches/"},
        {longest, 1, L"/" + std::wstring(254, L'd') + L"/"},
        {longest + L"c", 0, L"untouched"},
        {L"", 0, L"untouched"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(NarrowPath(row.path.substr(0, 40)));
        wchar_t out[kStartPathChars];
        // A sentinel that shows whether a refused call wrote anything.
        std::wcscpy(out, L"untouched");
        EXPECT_EQ(GetDirectoryOfPath(out, row.path.c_str()), row.result);
        EXPECT_EQ(std::wstring(out), row.folder);
    }
    wchar_t out[kStartPathChars];
    // A null path or a null output buffer each gives 0.
    EXPECT_EQ(GetDirectoryOfPath(out, nullptr), 0);
    EXPECT_EQ(GetDirectoryOfPath(nullptr, L"/a/b"), 0);
}

}  // namespace KVR_UNITY_ID
