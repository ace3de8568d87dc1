// The journal's one rule: a command is known by what it means (spellings of one meaning
// are one command, meanings never share a key, and a key holds no folder of the machine), and
// what is left of a command is answered from its record's lines and the files' bytes,
// for records of every version.
#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/SimulationSettings.h"
#include "platform/WideString.h"
#include "tools/kvrsim/RunJournal.h"

namespace fs = std::filesystem;

namespace KVR_UNITY_ID {

using namespace simscene;

struct Folder {
    fs::path path;
    Folder()
    {
        static int counter = 0;
        path = fs::temp_directory_path() / ("kvr-journal-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~Folder()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

SimOptions Start(const std::string& out, int first, int last)
{
    SimOptions o;
    o.out = out;
    o.first = first;
    o.last = last;
    o.framesGiven = true;
    o.mode = MODE_START;
    return o;
}

std::wstring W(const fs::path& p) { return WidenBytes(p.string()); }

/// The key of `o` as a record of `r` keeps it.
std::string Key(const SimOptions& o, const RunRecord& r = RunRecord{})
{
    const Command c = MakeCommand(o);
    return KeyText(Settled(c, ContextAt(c, r, o.first, nullptr)));
}

/// Whether `b`, given again, is the command `a` wrote into a record of `threads` step
/// threads (in force from its first frame).
bool OneCommand(const SimOptions& a, const SimOptions& b, int threads = 2)
{
    RunRecord r;
    r.cache = "p_.kvc";
    r.threads = threads;
    const RunTask line{.command = Key(a, r), .first = a.first, .last = a.last};
    return IsLineOf(MakeCommand(b), line, r, nullptr);
}

TEST(RunJournalKey, SpellingsOfOneMeaningGiveOneKey)
{
    Folder f;
    fs::create_directories(f.path / "k");
    const std::string out = (f.path / "k" / "p_.kvc").string();
    const std::wstring written = W(out);
    struct Case {
        const char* label;
        SimOptions a, b;
    };
    std::vector<Case> cases;
    {
        SimOptions a = Start(out, 1, 3), b = a;
        a.settings = {{"vorticityAmount", "0.5"}, {"dt", "0.5"}};
        b.settings = {{"dt", "0.5"}, {"vorticityAmount", "0.5"}};
        cases.push_back({"two settings swapped", a, b});
    }
    {
        SimOptions a = Start(out, 1, 3), b = a;
        a.settings = {{"dt", "0.1"}, {"dt", "0.5"}};
        b.settings = {{"dt", "0.5"}};
        cases.push_back({"a setting given twice is its last value", a, b});
    }
    {
        SimOptions a = Start(out, 1, 3), b = a;
        b.sizeGiven = b.voxelGiven = b.skipGiven = true;  // 48 48 64, voxel 1, skip none: the defaults
        cases.push_back({"a new run's defaults given", a, b});
    }
    {
        SimOptions a = Start(out, 5, 8), b = a;
        a.mode = b.mode = MODE_CONTINUE;
        b.sizeGiven = true;
        b.voxelGiven = true;
        cases.push_back({"a resume given the grid of its files", a, b});
    }
    {
        SimOptions a = Start(out, 1, 3), b = a;
        a.settings = {{"vorticityAmount", "0.9"}};
        b.settings = {{"vorticityAmount", "0.90"}};
        cases.push_back({"a value spelled otherwise", a, b});
    }
    {
        SimOptions a = Start(out, 1, 3), b = a;
        b.settings = {{"solverType", "0"}};
        cases.push_back({"a new run's setting at the scene's value", a, b});
    }
    {
        SimOptions a = Start(out, 5, 8), b = a;
        a.mode = b.mode = MODE_CONTINUE;
        b.from = (f.path / "k" / "p_.kvs").string();
        cases.push_back({"--from naming the snapshot a resume reads anyway", a, b});
    }
    {
        SimOptions a = Start(out, 5, 8), b = a;
        a.mode = b.mode = MODE_CONTINUE;
        a.from = (f.path / "k" / "p_.kvs").string();
        b.from = (f.path / "k" / ".." / "k" / "." / "p_.kvs").string();
        cases.push_back({"--from spelled through . and ..", a, b});
    }
    {
        SimOptions a = Start(out, 5, 8), b = a;
        a.mode = b.mode = MODE_WAVELET_START;
        a.factor = b.factor = 2.0f;
        a.detailOut = b.detailOut = (f.path / "d" / "e_.kvc").string();
        a.out = (f.path / "b" / "p_.kvc").string();
        b.out = (f.path / "b" / ".." / "b" / "p_.kvc").string();
        fs::create_directories(f.path / "b");
        fs::create_directories(f.path / "d");
        cases.push_back({"a detail run's base spelled two ways", a, b});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_TRUE(OneCommand(c.a, c.b)) << Key(c.a) << " | " << Key(c.b);
        EXPECT_TRUE(OneCommand(c.b, c.a)) << Key(c.b) << " | " << Key(c.a);
    }
}

TEST(RunJournalKey, MeaningsThatDifferNeverShareAKey)
{
    Folder f;
    for (const char* d : {"k", "a", "b", "d"}) fs::create_directories(f.path / d);
    const std::string out = (f.path / "k" / "p_.kvc").string();
    const SimOptions base = Start(out, 1, 3);
    auto detail = [&](const char* folder) {
        SimOptions o = Start((f.path / folder / "p_.kvc").string(), 1, 3);
        o.mode = MODE_WAVELET_START;
        o.factor = 2.0f;
        o.detailOut = (f.path / "d" / "e_.kvc").string();
        return o;
    };
    std::vector<std::pair<const char*, SimOptions>> variants;
    auto with = [&](const char* label, auto change) {
        SimOptions o = base;
        change(o);
        variants.emplace_back(label, o);
    };
    variants.emplace_back("the command", base);
    with("other frames", [](SimOptions& o) { o.last = 4; });
    with("--yes", [](SimOptions& o) { o.yes = true; });
    with("a snapshot", [](SimOptions& o) { o.snapshotAt = 3; });
    with("another setting value", [](SimOptions& o) { o.settings = {{"dt", "0.25"}}; });
    with("another grid", [](SimOptions& o) { o.cells[2] = 32; });
    with("another voxel", [](SimOptions& o) { o.voxel = 0.5f; });
    with("a skipped stage", [](SimOptions& o) { o.skip = 1; });
    with("from a snapshot", [&](SimOptions& o) {
        o.mode = MODE_FROM_SNAPSHOT;
        o.from = (f.path / "k" / "p_.kvs").string();
    });
    with("from another file", [&](SimOptions& o) {
        o.mode = MODE_FROM_SNAPSHOT;
        o.from = (f.path / "a" / "p_.kvs").string();
    });
    std::vector<std::string> keys;
    for (const auto& [label, o] : variants) keys.push_back(Key(o));
    // The detail base is part of the meaning: the same words over another base differ.
    keys.push_back(Key(detail("a")));
    keys.push_back(Key(detail("b")));
    // The step threads given.
    SimOptions three = base;
    three.threads = 3;
    keys.push_back(Key(three));
    for (size_t i = 0; i < keys.size(); ++i)
        for (size_t j = i + 1; j < keys.size(); ++j) EXPECT_NE(keys[i], keys[j]) << i << " and " << j << ": " << keys[i];
}

TEST(RunJournalKey, AKeyHoldsNoFolderOfTheMachineAndOutlivesARename)
{
    Folder f;
    fs::create_directories(f.path / "job" / "k");
    auto key = [&](const fs::path& job) {
        SimOptions o = Start((job / "k" / "p_.kvc").string(), 5, 8);
        o.mode = MODE_FROM_SNAPSHOT;
        o.from = (job / "k" / "p_.kvs").string();
        return Key(o);
    };
    const std::string before = key(f.path / "job");
    EXPECT_EQ(before.find(f.path.string()), std::string::npos) << before;
    EXPECT_NE(before.find("--from p_.kvs"), std::string::npos) << before;
    fs::rename(f.path / "job", f.path / "renamed");
    EXPECT_EQ(key(f.path / "renamed"), before);
}

TEST(RunJournalKey, TheStepThreadsAreTheCountACommandRunsOn)
{
    Folder f;
    const std::string out = (f.path / "p_.kvc").string();
    SimOptions two = Start(out, 1, 3);
    two.threads = 2;
    SimOptions three = two;
    three.threads = 3;
    const SimOptions none = Start(out, 1, 3);
    // A line that gave none: given again, a command that gives none keeps the count it
    // began with, and one that gives that count is the same command.
    EXPECT_TRUE(OneCommand(none, none, 2));
    EXPECT_TRUE(OneCommand(none, two, 2));
    EXPECT_FALSE(OneCommand(none, three, 2));
    // A line that gave a count: a command that gives none runs on this machine's.
    EXPECT_TRUE(OneCommand(two, two, 2));
    EXPECT_FALSE(OneCommand(two, three, 2));
    EXPECT_EQ(OneCommand(two, none, 2), DefaultThreads() == 2);
    // A resume that gives none runs on the count its record keeps where it goes on.
    SimOptions resume = Start(out, 4, 6), resumeTwo = resume, resumeThree = resume;
    resume.mode = resumeTwo.mode = resumeThree.mode = MODE_CONTINUE;
    resumeTwo.threads = 2;
    resumeThree.threads = 3;
    EXPECT_TRUE(OneCommand(resumeTwo, resume, 2));
    EXPECT_TRUE(OneCommand(resume, resumeTwo, 2));
    EXPECT_FALSE(OneCommand(resumeTwo, resumeThree, 2));
    // Records before version 6 always wrote the count: a command that gives none is the
    // command of the count its line names; version 4 kept the words as spelled.
    RunRecord r;
    r.threads = 2;
    for (int version : {4, 5}) {
        SCOPED_TRACE(version);
        r.version = version;
        const RunTask old{.command = "--frames 1 3 --threads 2" + std::string(version == 5 ? " --size 48 48 64" : ""),
                          .first = 1,
                          .last = 3};
        EXPECT_TRUE(IsLineOf(MakeCommand(two), old, r, nullptr));
        EXPECT_TRUE(IsLineOf(MakeCommand(none), old, r, nullptr));
        EXPECT_FALSE(IsLineOf(MakeCommand(three), old, r, nullptr));
    }
    r.version = 3;
    EXPECT_FALSE(IsLineOf(MakeCommand(two), RunTask{.command = "--frames 1 3 --threads 2", .first = 1, .last = 3}, r,
                          nullptr));
}

/// A folder with frames 1 to 6 of p_.kvc and a snapshot after frame 3, a record that
/// lists them, and one journal line.
struct JournalCase {
    const char* label;
    int version = kRunRecordVersion;
    bool task = false;          ///< the line is the record's task (else a done line)
    bool newRun = true;         ///< a new run (else one that goes on, from its snapshot)
    int lineFirst = 1, lineLast = 3;
    int first = 1, last = 3;    ///< the command's frames
    int snapshotAt = INT_MIN;
    bool changeFrame2 = false;  ///< frame 2's bytes changed, its size kept
    int removeFrame = 0;        ///< a frame removed; 0 for none
    bool laterFrames = false;   ///< frames 4 to 6 of a later chunk are listed
    Left left;
};

std::string Bytes(int frame) { return std::string(100 + frame, static_cast<char>('a' + frame)); }

RecordedFile Listed(int frame, const std::string& bytes)
{
    return {frame, bytes.size(),
            static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())))};
}

TEST(RunJournalWhatIsLeft, EachRecordAndFileStateHasOneAnswer)
{
    const std::vector<JournalCase> cases = {
        {.label = "done, files as listed", .left = Left::Nothing},
        {.label = "the task, files as listed: finish the record", .task = true, .left = Left::FinishRecord},
        {.label = "the task, a frame missing: all again", .task = true, .removeFrame = 2, .left = Left::Whole},
        {.label = "the task, a frame of the same size changed", .task = true, .changeFrame2 = true, .left = Left::Whole},
        {.label = "done, a frame changed, later chunks since: the run made again from its start",
         .changeFrame2 = true,
         .laterFrames = true,
         .left = Left::Restore},
        {.label = "a resume's task, the snapshot inside its range: the rest from it",
         .task = true,
         .newRun = false,
         .lineLast = 6,
         .last = 6,
         .snapshotAt = 3,
         .removeFrame = 5,
         .left = Left::RestFromSnapshot},
        {.label = "a done line whose range its words do not give",
         .lineFirst = 1,
         .lineLast = 9999,
         .left = Left::Refuse},
        {.label = "version 3: no journal, its frames made as the command makes them", .version = 3, .left = Left::Nothing},
        {.label = "version 3: no journal, a frame changed", .version = 3, .changeFrame2 = true, .left = Left::Unknown},
        {.label = "version 1: no journal, no files", .version = 1, .left = Left::Unknown},
        {.label = "version 4, its words as spelled", .version = 4, .left = Left::Nothing},
    };
    for (const JournalCase& c : cases) {
        SCOPED_TRACE(c.label);
        Folder f;
        const fs::path out = f.path / "p_.kvc";
        RunRecord r;
        r.version = c.version;
        r.cache = "p_.kvc";
        r.threads = 1;
        const int lastListed = c.laterFrames || c.lineLast > 3 ? 6 : 3;
        for (int frame = 1; frame <= lastListed; ++frame) {
            std::ofstream(f.path / ("p_000" + std::to_string(frame) + ".kvc"), std::ios::binary) << Bytes(frame);
            if (c.version >= 2) r.frames.push_back(Listed(frame, Bytes(frame)));
        }
        std::ofstream(f.path / "p_.kvs", std::ios::binary) << Bytes(9);
        if (c.snapshotAt != INT_MIN) {
            r.hasSnapshot = true;
            r.snapshot = Listed(c.snapshotAt, Bytes(9));
        }
        if (c.changeFrame2) std::ofstream(f.path / "p_0002.kvc", std::ios::binary) << std::string(Bytes(2).size(), 'z');
        if (c.removeFrame != 0) fs::remove(f.path / ("p_000" + std::to_string(c.removeFrame) + ".kvc"));
        SimOptions o = Start(out.string(), c.first, c.last);
        o.threads = 1;
        o.snapshotAt = c.snapshotAt;
        RunTask line{.command = c.version == 4 ? "--frames " + std::to_string(c.first) + " " + std::to_string(c.last) +
                                                     " --threads 1" +
                                                     (c.snapshotAt != INT_MIN ? " --snapshot-at " + std::to_string(c.snapshotAt) : "")
                                               : Key(o, r),
                     .first = c.lineFirst,
                     .last = c.lineLast};
        if (c.version >= 4) {
            if (c.task) {
                r.hasTask = true;
                r.task = line;
            } else {
                r.done.push_back(line);
            }
        }
        ListedFiles files;
        JournalQuery q;
        q.record = &r;
        q.hasRecord = true;
        q.command = MakeCommand(o);
        q.newRun = c.newRun;
        q.snapshotAt = c.snapshotAt;
        q.written = W(out);
        q.snapshot = W(f.path / "p_.kvs");
        q.recordPath = W(f.path / "p_.kvc.kvrun");
        q.commandText = "kvrsim";
        q.files = &files;
        const WhatIsLeftAnswer a = WhatIsLeft(q);
        EXPECT_EQ(static_cast<int>(a.left), static_cast<int>(c.left)) << a.refusal;
        if (c.left == Left::RestFromSnapshot) {
            EXPECT_EQ(a.restFirst, 4);
        }
        if (c.left == Left::Refuse) {
            EXPECT_TRUE(a.damaged);
            EXPECT_NE(a.refusal.find("damaged run record"), std::string::npos) << a.refusal;
        }
    }
}

TEST(RunJournalWhatIsLeft, AResumeFromAFileGoesOnOnlyWhileItsBytesAreAsAtItsStart)
{
    Folder f;
    const fs::path out = f.path / "p_.kvc", from = f.path / "q_0004.kvc";
    std::ofstream(from, std::ios::binary) << Bytes(4);
    SimOptions o = Start(out.string(), 5, 8);
    o.mode = MODE_CONTINUE;
    o.from = from.string();
    o.threads = 1;
    RunRecord r;
    r.cache = "p_.kvc";
    r.hasTask = true;
    r.task = {.command = Key(o, r), .first = 5, .last = 8, .hasFrom = true, .from = Listed(4, Bytes(4))};
    ListedFiles files;
    JournalQuery q{.record = &r, .hasRecord = true, .command = MakeCommand(o), .snapshotAt = INT_MIN, .written = W(out),
                   .snapshot = W(f.path / "p_.kvs"), .recordPath = W(f.path / "p_.kvc.kvrun"),
                   .resumeFile = W(from), .resumeRead = true};
    q.commandText = "the command itself";
    // The only way on would be the refused command: it is never offered.
    q.goOnFromTheRecord = [](const RunRecord&, int) { return WayOn{.command = "the command itself"}; };
    q.files = &files;
    EXPECT_EQ(static_cast<int>(WhatIsLeft(q).left), static_cast<int>(Left::RestFromFile));
    // The same size, other bytes: not the file it went on from.
    std::ofstream(from, std::ios::binary) << std::string(Bytes(4).size(), 'q');
    ListedFiles fresh;
    q.files = &fresh;
    const WhatIsLeftAnswer a = WhatIsLeft(q);
    EXPECT_EQ(static_cast<int>(a.left), static_cast<int>(Left::Refuse));
    EXPECT_FALSE(a.damaged);
    EXPECT_NE(a.refusal.find("replaced since"), std::string::npos) << a.refusal;
    EXPECT_EQ(a.refusal.find("the command itself"), std::string::npos) << a.refusal;
}

TEST(RunJournalChain, AChainBeginsAtANewRunOrAtAChunkThatWentOnFromAFrameStillAsListed)
{
    // Frames 1 to 4 by a new run, 5 to 8 by a chunk that went on from frame 4 (its own
    // setting from frame 5), 9 to 10 by a chunk that went on from the snapshot of 8.
    // A chain begins at the chunk that went on from a frame only when it is that chunk.
    struct Case {
        const char* label;
        bool changeFrame4 = false;
        int laterChange = 0;  ///< a change recorded at this frame (0: none)
        bool secondFromSnapshot = false;  ///< the second chunk went on from a snapshot instead
        size_t line = 1;                  ///< the chunk asked about: 1 the second, 2 the third
        int want = 5;
        bool fromFrame = true;
    };
    const std::vector<Case> cases = {
        {.label = "from frame 4, as listed"},
        {.label = "frame 4 changed: no chain", .changeFrame4 = true, .want = -1, .fromFrame = false},
        {.label = "a change inside the chunk's frames: no chain", .laterChange = 6, .want = -1, .fromFrame = false},
        {.label = "the chunk's own change at its first frame", .laterChange = 5},
        // A run from a frame and the same run given again from its snapshot part ways.
        {.label = "a chunk from the snapshot of one that went on from a frame", .line = 2, .want = -1,
         .fromFrame = false},
        {.label = "snapshot chunks back to the new run", .secondFromSnapshot = true, .line = 2, .want = 1,
         .fromFrame = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Folder f;
        const fs::path out = f.path / "p_.kvc";
        RunRecord r;
        r.cache = "p_.kvc";
        r.threads = 1;
        for (int frame = 1; frame <= 10; ++frame) {
            char name[32];
            std::snprintf(name, sizeof name, "p_%04d.kvc", frame);
            std::ofstream(f.path / name, std::ios::binary) << Bytes(frame);
            r.frames.push_back(Listed(frame, Bytes(frame)));
        }
        if (c.changeFrame4) std::ofstream(f.path / "p_0004.kvc", std::ios::binary) << std::string(Bytes(4).size(), 'z');
        if (c.laterChange != 0) r.changes.push_back({c.laterChange, "set", "vorticityAmount=1.5"});
        SimOptions first = Start(out.string(), 1, 4);
        first.threads = 1;
        first.snapshotAt = 4;
        SimOptions second = Start(out.string(), 5, 8);
        second.mode = MODE_CONTINUE;
        if (!c.secondFromSnapshot) second.from = (f.path / "p_0004.kvc").string();
        second.snapshotAt = 8;
        SimOptions third = Start(out.string(), 9, 10);
        third.mode = MODE_CONTINUE;
        r.done = {{.command = Key(first, r), .first = 1, .last = 4},
                  {.command = Key(second, r), .first = 5, .last = 8},
                  {.command = Key(third, r), .first = 9, .last = 10}};
        ListedFiles files;
        const ChainStart start = ExactChain(r, r.done[c.line], W(out), files);
        EXPECT_EQ(start.first, c.want);
        EXPECT_EQ(start.fromFrame, c.fromFrame);
        EXPECT_EQ(GoesOnFromAFrame(r.done[1], r.version, W(out)), !c.secondFromSnapshot);
    }
}

TEST(RunJournalAdopt, AStagedSnapshotIsAdoptedByItsBytesAndNeverFromAnotherCache)
{
    Folder f;
    const fs::path snapshot = f.path / "p_.kvs";
    std::ofstream(snapshot, std::ios::binary) << Bytes(5);
    struct Case {
        const char* label;
        RecordedFile pending;
        bool claimed;
        bool adopted;
    };
    const std::vector<Case> cases = {
        {"its bytes", Listed(5, Bytes(5)), false, true},
        {"its size, other bytes", Listed(5, std::string(Bytes(5).size(), 'x')), false, false},
        {"its bytes, another cache's record lists the snapshot", Listed(5, Bytes(5)), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RunRecord r;
        r.hasTask = true;
        r.task.hasPending = true;
        r.task.pending = c.pending;
        ListedFiles files;
        AdoptPendingSnapshot(r, W(snapshot), c.claimed, files);
        EXPECT_EQ(r.hasSnapshot, c.adopted);
        EXPECT_FALSE(r.task.hasPending);
    }
}

}  // namespace KVR_UNITY_ID
