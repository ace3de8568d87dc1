// The run record: what its reader takes and refuses, that what its writer writes reads
// back as itself, how a resume's changes are kept by frame, and the file digests that
// tell a run's files from another run's.
#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/WideString.h"
#include "tools/kvrsim/RunRecord.h"
#include "tools/kvrsim/SimBounds.h"

namespace fs = std::filesystem;

namespace KVR_UNITY_ID {

using namespace simscene;

/// The least a record holds: version on line 1, cache 2, cells 3, voxel 4.
const std::string kMinimal = "version 3\ncache p_.kvc\ncells 24 24 40\nvoxel 1\n";

/// `text` with its line `line` replaced by `with` (which may hold several lines), or
/// taken out when `with` is empty.
std::string Edit(std::string text, const std::string& line, const std::string& with)
{
    // Searching with the line end keeps a partial line from matching: "cells 24 24" plus its end
    // is not found in "cells 24 24 40", so a wrong argument fails the test instead of editing the
    // wrong text. Only the first match is edited.
    const size_t at = text.find(line + "\n");
    if (at == std::string::npos) {
        ADD_FAILURE() << "no line '" << line << "'";
    } else {
        text.replace(at, line.size() + 1, with.empty() ? with : with + "\n");
    }
    return text;
}

/// A record of a run with history: a resume, frames and a snapshot.
RunRecord RecordWithHistory()
{
    // Each field is set away from its default so that a round trip which drops or mixes up any
    // field shows as a difference.
    RunRecord r;
    r.cache = "p_.kvc";
    r.cells[0] = 24, r.cells[1] = 24, r.cells[2] = 40;
    r.voxel = 0.1f;
    r.factor = 2.5f;
    r.threads = 4;
    r.since = 3;
    // Two of the five skip bits are set, neither all nor none. The five bits are the values 0 to
    // 31 that the random test draws.
    r.skip = 0b10001;
    // eigMode comes twice. The later "0" is the value in force, and both entries must be kept in
    // order.
    r.settings = {{"eigMode", "1"}, {"vorticityAmount", "0.2"}, {"eigMode", "0"}};
    // Two changes share frame 5. The reader takes equal frames in a row but refuses a later line
    // with a smaller frame, so this order is one it reads.
    r.changes = {{5, "set", "vorticityAmount=0.5"}, {5, "threads", "2"}, {9, "skip", "none"}};
    // The third frame has the largest 64-bit size and the largest CRC-32, so the writer must print
    // both whole and the reader must take them. The second has size and digest 0.
    r.frames = {{3, 41523, 0x1a2b3c4d}, {4, 0, 0}, {5, 18446744073709551615ull, 0xffffffffu}};
    r.hasSnapshot = true;
    r.snapshot = {5, 1234567, 0xdeadbeef};
    return r;
}

/// The value in force for `name`: its last entry.
std::string ValueOf(const tooloptions::SettingList& settings, const std::string& name)
{
    // "(none)" stands for a name with no entry. The history tests compare against this text to
    // find settings that `now` leaves out.
    std::string value = "(none)";
    // The loop runs to the end and overwrites on each match, so a later entry of a name wins over
    // an earlier one.
    for (const auto& [n, v] : settings)
        if (n == name) value = v;
    return value;
}

// A temporary folder for each test, removed with all it holds when the object ends.
class TempFolder {
public:
    TempFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "kvr-runrecord-XXXXXX").string();
        // When mkdtemp fails, path_ stays empty: Made reports false and the destructor removes
        // nothing.
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempFolder()
    {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    // Builds the wide path from the narrow path's bytes, the form the record and digest functions
    // take.
    std::wstring Wide(const std::string& name) const { return WidenBytes((path_ / name).string()); }
    fs::path operator/(const std::string& name) const { return path_ / name; }
    bool Made() const { return !path_.empty(); }

private:
    fs::path path_;
};

void WriteBytes(const fs::path& path, const std::string& bytes)
{
    // The stream is a temporary, so it is closed and flushed at the end of this statement, before
    // the caller reads the file back.
    std::ofstream(path, std::ios::binary) << bytes;
}

// ---------------------------------------------------------------------------------
// Reading: each text is read, or refused with the cause the user sees.

struct ParseCase {
    const char* label;
    std::string text;
    // An empty cause means ParseRunRecord must read the text. Any other cause must be refused with
    // exactly this text.
    std::string cause;  ///< empty: read
};

TEST(RunRecordParse, TakesOrRefusesEachTextWithItsCause)
{
    // Every refusal of a damaged record starts with this and ends with a closing parenthesis after
    // the line number and its reason.
    const std::string damaged = "damaged run record (line ";
    const std::string cells = "cells needs three cell counts from 8 to 4096)";
    // kMinimal under the older versions, for the keys each version adds: frame, threads and at
    // need 2; base needs 3; done and task need 4.
    const std::string v1 = Edit(kMinimal, "version 3", "version 1");
    const std::string v2 = Edit(kMinimal, "version 3", "version 2");
    // Longer than the 1024-character limit on a line, so the line is refused whatever key it
    // holds.
    const std::string longName(3000, 'a');
    // Within the line limit, but longer than the 80 bytes a cause quotes.
    const std::string word(1000, 'w');
    // What a cause shows of `word`: its first 80 bytes and "...".
    const std::string shown = std::string(80, 'w') + "...";
    const std::vector<ParseCase> cases = {
        {"minimal", kMinimal, ""},
        {"comments and empty lines", "# a\n\n" + kMinimal + "#\n\n", ""},
        {"last line without its end", kMinimal + "factor 2", ""},
        {"blanks between fields", Edit(kMinimal, "cells 24 24 40", "cells  24 24   40"), ""},
        {"unknown key", kMinimal + "colour red\n", damaged + "5: unknown key 'colour')"},
        {"newer version", Edit(kMinimal, "version 3", "version 7"), "the run record is of a newer kvrsim (line 1: version 7)"},
        {"version 0", Edit(kMinimal, "version 3", "version 0"), damaged + "1: version needs a whole number of 1 or more)"},
        {"version not a number", Edit(kMinimal, "version 3", "version 2b"),
         damaged + "1: version needs a whole number of 1 or more)"},
        {"no version", "cache p_.kvc\ncells 24 24 40\nvoxel 1\n", damaged + "1: 'cache' before 'version')"},
        {"version after another key", "# x\ncache p_.kvc\nversion 2\ncells 24 24 40\nvoxel 1\n",
         damaged + "2: 'cache' before 'version')"},
        {"no cache", Edit(kMinimal, "cache p_.kvc", ""), damaged + "3: version, cache, cells and voxel are required)"},
        {"no cells", Edit(kMinimal, "cells 24 24 40", ""), damaged + "3: version, cache, cells and voxel are required)"},
        {"no voxel", Edit(kMinimal, "voxel 1", ""), damaged + "3: version, cache, cells and voxel are required)"},
        {"comments only", "# nothing\n", damaged + "1: version, cache, cells and voxel are required)"},
        {"empty cache", Edit(kMinimal, "cache p_.kvc", "cache"), damaged + "2: cache needs a file name)"},
        {"cells at their least and most", Edit(kMinimal, "cells 24 24 40", "cells 8 4096 8"), ""},
        {"cells below", Edit(kMinimal, "cells 24 24 40", "cells 24 7 40"), damaged + "3: " + cells},
        {"cells above", Edit(kMinimal, "cells 24 24 40", "cells 24 24 4097"), damaged + "3: " + cells},
        {"two cells", Edit(kMinimal, "cells 24 24 40", "cells 24 24"), damaged + "3: " + cells},
        {"four cells", Edit(kMinimal, "cells 24 24 40", "cells 24 24 40 40"), damaged + "3: " + cells},
        {"cells not wholly a number", Edit(kMinimal, "cells 24 24 40", "cells 24 24 40x"), damaged + "3: " + cells},
        {"cells of a sign", Edit(kMinimal, "cells 24 24 40", "cells +24 24 40"), damaged + "3: " + cells},
        {"small voxel", Edit(kMinimal, "voxel 1", "voxel 1e-30"), ""},
        {"voxel 0", Edit(kMinimal, "voxel 1", "voxel 0"), damaged + "4: voxel needs a size above 0)"},
        {"voxel negative", Edit(kMinimal, "voxel 1", "voxel -1"), damaged + "4: voxel needs a size above 0)"},
        {"voxel infinite", Edit(kMinimal, "voxel 1", "voxel inf"), damaged + "4: voxel needs a size above 0)"},
        {"voxel nan", Edit(kMinimal, "voxel 1", "voxel nan"), damaged + "4: voxel needs a size above 0)"},
        {"voxel two numbers", Edit(kMinimal, "voxel 1", "voxel 1.0.5"), damaged + "4: voxel needs a size above 0)"},
        {"factor at its bounds", kMinimal + "factor 64\n", ""},
        {"factor below 1", kMinimal + "factor 0.5\n", damaged + "5: factor needs a number from 1 to 64)"},
        {"factor above 64", kMinimal + "factor 64.01\n", damaged + "5: factor needs a number from 1 to 64)"},
        {"factor 1e30", kMinimal + "factor 1e30\n", damaged + "5: factor needs a number from 1 to 64)"},
        {"factor beyond a float", kMinimal + "factor 1e39\n", damaged + "5: factor needs a number from 1 to 64)"},
        {"threads at their bounds", kMinimal + "threads 1\nat 3 threads 48\n", ""},
        {"threads 0", kMinimal + "threads 0\n", damaged + "5: threads needs a count from 1 to 48)"},
        {"threads 49", kMinimal + "threads 49\n", damaged + "5: threads needs a count from 1 to 48)"},
        {"at threads 49", kMinimal + "at 3 threads 49\n", damaged + "5: threads needs a count from 1 to 48)"},
        {"threads 4x", kMinimal + "threads 4x\n", damaged + "5: threads needs a count from 1 to 48)"},
        {"since at its bounds", kMinimal + "since 9999999\n", ""},
        {"since -1", kMinimal + "since -1\n", damaged + "5: since needs a frame number from 0 to 9999999)"},
        {"since above", kMinimal + "since 10000000\n", damaged + "5: since needs a frame number from 0 to 9999999)"},
        {"since two numbers", kMinimal + "since 3 4\n", damaged + "5: since needs a frame number from 0 to 9999999)"},
        {"unknown scene", kMinimal + "scene smoke\n", damaged + "5: unknown scene 'smoke')"},
        {"bad skip", kMinimal + "skip forces,,burn\n",
         damaged + "5: skip needs none or a comma list of forces, velocities, projection, fields and burn)"},
        {"set without a name", kMinimal + "set =1\n", damaged + "5: set needs name=value)"},
        {"set of no number", kMinimal + "set vorticityAmount=x\n",
         damaged + "5: setting 'vorticityAmount' needs a number, not 'x')"},
        {"set twice", kMinimal + "set eigMode=1\nset eigMode=0\n", ""},
        {"second cells", kMinimal + "cells 24 24 40\n", damaged + "5: a second 'cells')"},
        {"second version", kMinimal + "version 2\n", damaged + "5: a second 'version')"},
        {"second skip", kMinimal + "skip none\nskip none\n", damaged + "6: a second 'skip')"},
        {"second snapshot", kMinimal + "snapshot 1 2 3\nsnapshot 1 2 3\n", damaged + "6: a second 'snapshot')"},
        {"frames", kMinimal + "frame 0 0 0\nframe 9999999 18446744073709551615 FFFFFFFF\n", ""},
        {"second frame 3", kMinimal + "frame 3 10 ab\nframe 3 10 ab\n", damaged + "6: a second 'frame 3')"},
        {"frames going back", kMinimal + "frame 4 10 ab\nframe 3 10 ab\n", damaged + "6: 'frame 3' after 'frame 4')"},
        {"frame beyond the bounds", kMinimal + "frame 10000000 1 1\n",
         damaged + "5: frame needs a frame number from 0 to 9999999)"},
        {"frame size beyond 64 bits", kMinimal + "frame 1 18446744073709551616 1\n",
         damaged + "5: frame needs a size in bytes)"},
        {"frame size of a sign", kMinimal + "frame 1 -5 1\n", damaged + "5: frame needs a size in bytes)"},
        {"frame CRC of 9 digits", kMinimal + "frame 1 5 123456789\n",
         damaged + "5: frame needs a CRC-32 of 1 to 8 hexadecimal digits)"},
        {"frame CRC not hexadecimal", kMinimal + "frame 1 5 12g\n",
         damaged + "5: frame needs a CRC-32 of 1 to 8 hexadecimal digits)"},
        {"frame without its CRC", kMinimal + "frame 1 5\n",
         damaged + "5: frame needs a frame number, a size in bytes and a CRC-32)"},
        {"at lines of one frame", kMinimal + "at 5 threads 2\nat 5 skip burn\n", ""},
        {"at lines going back", kMinimal + "at 5 threads 2\nat 4 threads 3\n", damaged + "6: 'at 4' after 'at 5')"},
        {"at of another key", kMinimal + "at 5 voxel 2\n", damaged + "5: at changes set, skip or threads, not 'voxel')"},
        {"at without its value", kMinimal + "at 5 threads\n",
         damaged + "5: at needs a frame number, set, skip or threads, and a value)"},
        {"at a negative frame", kMinimal + "at -1 threads 2\n",
         damaged + "5: at needs a frame number from 0 to 9999999)"},
        {"at of a bad setting", kMinimal + "at 5 set eigMode=7\n",
         damaged + "5: setting 'eigMode' must be a whole number 0 or 1, not 7)"},
        {"version 1", v1 + "skip none\nset eigMode=1\n", ""},
        {"version 1 with a frame", v1 + "frame 1 10 ab\n", damaged + "5: 'frame' needs version 2)"},
        {"version 1 with threads", v1 + "threads 2\n", damaged + "5: 'threads' needs version 2)"},
        {"version 1 with an at line", v1 + "at 2 skip burn\n", damaged + "5: 'at' needs version 2)"},
        {"version 2", v2 + "frame 1 10 ab\nsnapshot 1 20 cd\n", ""},
        {"version 2 with a base frame", v2 + "base 1 10 ab\n", damaged + "5: 'base' needs version 3)"},
        {"a journal", Edit(kMinimal, "version 3", "version 4") + "done 1 5 --frames 1 5\ntask 6 9 --mode continue "
                      "--frames 6 9\ntask-from 5 10 ab\ntask-snapshot 9 11 cd\n", ""},
        {"version 3 with a journal", kMinimal + "done 1 5 --frames 1 5\n", damaged + "5: 'done' needs version 4)"},
        {"a task's file before its task", Edit(kMinimal, "version 3", "version 4") + "task-from 5 10 ab\n",
         damaged + "5: 'task-from' before 'task')"},
        {"a task without its command", Edit(kMinimal, "version 3", "version 4") + "task 6 9\n",
         damaged + "5: task needs two frame numbers in order and a command)"},
        {"a task of frames out of order", Edit(kMinimal, "version 3", "version 4") + "task 9 6 --frames 9 6\n",
         damaged + "5: task needs two frame numbers in order and a command)"},
        {"base frames", kMinimal + "base 0 10 ab\nbase 3 11 cd\n", ""},
        {"base frames going back", kMinimal + "base 3 10 ab\nbase 2 11 cd\n", damaged + "6: 'base 2' after 'base 3')"},
        {"a base frame twice", kMinimal + "base 3 10 ab\nbase 3 11 cd\n", damaged + "6: a second 'base 3')"},
        {"a base frame without its CRC", kMinimal + "base 3 10\n",
         damaged + "5: base needs a frame number, a size in bytes and a CRC-32)"},
        {"a NUL in the cache", Edit(kMinimal, "cache p_.kvc", std::string("cache p_\0.kvc", 13)),
         damaged + "2: a control character)"},
        {"an ESC in a setting", kMinimal + "set eigMode=\x1b[2J1\n", damaged + "5: a control character)"},
        {"a tab inside", kMinimal + "skip\tnone\n", damaged + "5: a control character)"},
        {"a 3000-character cache", Edit(kMinimal, "cache p_.kvc", "cache " + longName),
         damaged + "2: longer than 1024 characters)"},
        {"a 3000-character key", kMinimal + longName + "\n", damaged + "5: longer than 1024 characters)"},
        {"a lone carriage return", "version 2\rcache p_.kvc\n", damaged + "1: a control character)"},
        // A line within its 1024 bytes may still hold a long word: a cause quotes 80 bytes of it.
        {"a 1000-character key", kMinimal + word + " 1\n", damaged + "5: unknown key '" + shown + "')"},
        {"a 1000-character key first", word + "\n" + kMinimal, damaged + "1: '" + shown + "' before 'version')"},
        {"a 1000-character scene", kMinimal + "scene " + word + "\n", damaged + "5: unknown scene '" + shown + "')"},
        {"a 1000-character key of an at line", kMinimal + "at 5 " + word + " 2\n",
         damaged + "5: at changes set, skip or threads, not '" + shown + "')"},
        {"a 1000-character setting name", kMinimal + "set " + word + "=1\n",
         damaged + "5: no setting named '" + shown + "' (kvrsim --help names them))"},
        {"a 1000-character setting value", kMinimal + "set dt=" + word + "\n",
         damaged + "5: setting 'dt' needs a number, not '" + shown + "')"},
        {"a 1000-character value of an at line", kMinimal + "at 5 set eigMode=" + word + "\n",
         damaged + "5: setting 'eigMode' needs a whole number 0 or 1, not '" + shown + "')"},
        {"a UTF-8 key quoted whole", kMinimal + "gr\xc3\xb6\xc3\x9f" "e 1\n",
         damaged + "5: unknown key 'gr\xc3\xb6\xc3\x9f" "e')"},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.label);
        RunRecord record;
        std::string cause;
        // Reading returns 1 and refusing returns -1. On an unexpected refusal, the cause is
        // printed to tell why.
        const int result = ParseRunRecord(c.text, &record, &cause);
        if (c.cause.empty()) {
            EXPECT_EQ(result, 1) << cause;
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(cause, c.cause);
        }
    }
}

TEST(RunRecordParse, RefusedTextLeavesTheRecordAsItWas)
{
    RunRecord record = RecordWithHistory();
    const RunRecord before = record;
    std::string cause;
    // The text is refused only on its sixth line, after five lines that set fields. That `record`
    // still equals `before` shows nothing read before the refusal reaches it.
    ASSERT_EQ(ParseRunRecord(kMinimal + "frame 3 1 1\nframe 2 1 1\n", &record, &cause), -1);
    EXPECT_EQ(record, before);
}

TEST(RunRecordParse, CarriageReturnsAndTrailingBlanksReadAsTheCleanText)
{
    // The clean text is read into `expected`, and the dirty texts are compared with that record,
    // not with RecordWithHistory itself.
    const std::string clean = RunRecordText(RecordWithHistory());
    RunRecord expected;
    std::string cause;
    ASSERT_EQ(ParseRunRecord(clean, &expected, &cause), 1) << cause;
    const std::vector<std::pair<const char*, std::string>> endings = {
        {"CR LF", "\r"}, {"blanks", "  "}, {"tabs", "\t\t"}, {"blanks, a tab and CR", " \t \r"}};
    for (const auto& [label, ending] : endings) {
        SCOPED_TRACE(label);
        std::string dirty;
        // The split relies on `clean` ending with a line end. The last find then lands on its
        // final byte, `at` becomes clean.size() and the loop stops.
        for (size_t at = 0, end; at < clean.size(); at = end + 1) {
            end = clean.find('\n', at);
            // Each line gets the ending just before its "\n". With CR LF, for example, "cells 24
            // 24 40" becomes "cells 24 24 40\r\n".
            dirty += clean.substr(at, end - at) + ending + "\n";
        }
        RunRecord read;
        ASSERT_EQ(ParseRunRecord(dirty, &read, &cause), 1) << cause;
        EXPECT_EQ(read, expected);
        // The writer gives back the clean text, so the trailing bytes are dropped on reading and
        // not kept in any field.
        EXPECT_EQ(RunRecordText(read), clean);
    }
}

TEST(RunRecordParse, LaterSettingsOfANameAreKeptInOrder)
{
    RunRecord r;
    std::string cause;
    // Three set lines of two names are read as three entries, not merged into one per name.
    ASSERT_EQ(ParseRunRecord(kMinimal + "set eigMode=1\nset vorticityAmount=2\nset eigMode=0\n", &r, &cause), 1);
    const tooloptions::SettingList given = {{"eigMode", "1"}, {"vorticityAmount", "2"}, {"eigMode", "0"}};
    EXPECT_EQ(r.settings, given);
    // StateAt at frame 0, with no changes, gives the settings in force: for eigMode that is "0",
    // its last entry.
    EXPECT_EQ(ValueOf(StateAt(r, 0).settings, "eigMode"), "0");
}

// ---------------------------------------------------------------------------------
// Writing: what the writer writes reads back as the same record and the same text.

/// Checks record -> text -> record -> text.
void ExpectRoundTrip(const RunRecord& r)
{
    const std::string text = RunRecordText(r);
    RunRecord read;
    std::string cause;
    // On failure the text is printed too, so the line the reader refused can be seen.
    ASSERT_EQ(ParseRunRecord(text, &read, &cause), 1) << cause << "\n" << text;
    EXPECT_EQ(read, r) << text;
    // The second write must match the first byte for byte, so the text is stable after one round,
    // floats included.
    EXPECT_EQ(RunRecordText(read), text);
}

TEST(RunRecordRoundTrip, WrittenRecordsReadBackAsThemselves)
{
    RunRecord minimal;
    // Only the cache is given. Every other field keeps its default and must still survive the
    // round trip.
    minimal.cache = "p_.kvc";
    RunRecord spaced = RecordWithHistory();
    // A cache name with blanks and a non-ASCII letter must come back whole, not cut at the first
    // blank.
    spaced.cache = "two words é.kvc";
    RunRecord edges = RecordWithHistory();
    edges.cells[0] = kMinCells, edges.cells[2] = kMaxCells;
    edges.factor = kMaxFactor;
    edges.threads = kMaxThreads;
    edges.since = kLastFrame;
    edges.skip = 0b11111;
    // The same tiny voxel the reader takes in the "small voxel" case.
    edges.voxel = 1e-30f;
    RunRecord noSnapshot = RecordWithHistory();
    noSnapshot.hasSnapshot = false;
    noSnapshot.snapshot = {};
    // Threads 0 and since -1 are the values a version 1 record reads with, where neither key is
    // given. The writer must write them so they read back as the same values.
    noSnapshot.threads = 0;
    noSnapshot.since = -1;
    // The journal: finished commands, and one under way with all it may name.
    RunRecord journal = RecordWithHistory();
    journal.done = {{.command = "--frames 1 5 --snapshot-at 5", .first = 1, .last = 5},
                    {.command = "--mode continue --from '/a b/p_0005.kvc' --frames 6 8", .first = 6, .last = 8}};
    journal.hasTask = true;
    // hasFrom and hasPending are set with their files, and a snapshot is removed along with two
    // frames, so every part of a task line is written.
    journal.task = {.command = "--frames 1 9 --yes", .first = 1, .last = 9, .hasFrom = true, .from = {5, 77, 0xabcdef01},
                    .remove = {{10, 5, 1}, {11, 6, 2}}, .removeSnapshot = true, .removedSnapshot = {5, 9, 3},
                    .hasPending = true, .pending = {7, 10, 0xffffffff}};
    for (const RunRecord& r : {minimal, RecordWithHistory(), spaced, edges, noSnapshot, journal}) ExpectRoundTrip(r);
}

TEST(RunRecordJournal, AFinishedTaskReplacesTheDoneLineOfItsWordsAndACutForgetsWhatGoesPastIt)
{
    RunRecord r;
    r.done = {{.command = "a", .first = 1, .last = 5}, {.command = "b", .first = 6, .last = 10}};
    r.hasTask = true;
    // The task's command "a" is the same as the first done line's.
    r.task = {.command = "a", .first = 1, .last = 5, .hasPending = true, .pending = {5, 1, 1}};
    // Finishing drops the done line of the same command, appends the task as the last done line
    // and clears hasTask. That is why "b" comes first after it.
    FinishTask(r);
    EXPECT_FALSE(r.hasTask);
    ASSERT_EQ(r.done.size(), 2u);
    EXPECT_EQ(r.done[0].command, "b");
    EXPECT_EQ(r.done[1].command, "a");
    EXPECT_FALSE(r.done[1].hasPending);
    // "b" covers frames 6 to 10, which goes past 7, so it is forgotten. "a", covering 1 to 5,
    // stays.
    CutAfter(r, 7);
    ASSERT_EQ(r.done.size(), 1u);  // frames 8 to 10 are no longer the record's
    EXPECT_EQ(r.done[0].command, "a");
}

TEST(RunRecordRoundTrip, RandomRecordsReadBackAsThemselves)
{
    // A fixed seed, so a failing record comes back on every run.
    std::mt19937 random(20240611);
    const auto settings = tooloptions::Settings();
    // Both bounds can be drawn: pick(0, 1) gives 0 or 1.
    auto pick = [&](int least, int most) { return std::uniform_int_distribution<int>(least, most)(random); };
    auto anyFloat = [&](float least, float most) {
        // Every float between the bounds, not only round ones: ShortFloat must hold them all.
        for (;;) {
            // Random bit patterns reach every float, including subnormal ones, and not only evenly
            // spread values.
            uint32_t bits = static_cast<uint32_t>(random());
            float f;
            std::memcpy(&f, &bits, sizeof f);
            // Patterns that are NaN, infinite, out of range or zero are drawn again. -0.0f equals
            // 0.0f, so both zeros are refused.
            if (std::isfinite(f) && f >= least && f <= most && f != 0.0f) return f;
        }
    };
    auto settingValue = [&](const tooloptions::SettingRow& row) {
        // A float setting gets the text ShortFloat makes of any float. A whole-number setting gets
        // a value within its row's least and most.
        return row.isFloat ? ShortFloat(anyFloat(-1e30f, 1e30f)) : std::to_string(pick(row.least, row.most));
    };
    for (int n = 0; n < 300; ++n) {
        RunRecord r;
        r.cache = "run" + std::to_string(n) + "_.kvc";
        for (int& c : r.cells) c = pick(kMinCells, kMaxCells);
        // The voxel is never 0 here, since anyFloat leaves zero out. This keeps to the reader's
        // rule of a size above 0.
        r.voxel = anyFloat(0.0f, 1e30f);
        r.factor = anyFloat(kMinFactor, kMaxFactor);
        // 0 is drawn as well, the value for threads not given.
        r.threads = pick(0, kMaxThreads);
        r.since = pick(-1, 3);
        // Any mix of the five skip bits, from 0 to 31.
        r.skip = static_cast<unsigned>(pick(0, 31));
        // Up to six settings, with names that may repeat, like the set lines the reader keeps in
        // order.
        for (int s = pick(0, 6); s > 0; --s) {
            const auto& row = settings[static_cast<size_t>(pick(0, static_cast<int>(settings.size()) - 1))];
            r.settings.emplace_back(row.name, settingValue(row));
        }
        int from = 0;
        for (int c = pick(0, 5); c > 0; --c) {
            // Frames of changes never go down, since each step is 0 to 3. Equal frames are
            // allowed, as the reader takes them, but one going back is refused.
            from += pick(0, 3);
            switch (pick(0, 2)) {
            case 0: {
                const auto& row = settings[static_cast<size_t>(pick(0, static_cast<int>(settings.size()) - 1))];
                r.changes.push_back({from, "set", std::string(row.name) + "=" + settingValue(row)});
                break;
            }
            case 1: r.changes.push_back({from, "skip", SkipText(static_cast<unsigned>(pick(0, 31)))}); break;
            // Drawn from kMinThreads, never 0, since the reader refuses "at N threads 0".
            default: r.changes.push_back({from, "threads", std::to_string(pick(kMinThreads, kMaxThreads))});
            }
        }
        // Starts at -1, 0 or 1 and rises by at least 1 each time. The first frame is then at least
        // 0 and no frame repeats or goes back, both of which the reader refuses.
        int frame = pick(0, 2) - 1;
        for (int f = pick(0, 8); f > 0; --f) {
            frame += pick(1, 1000);
            // Two 32-bit draws of mt19937 make one 64-bit size, so sizes above 4 GiB are written
            // too.
            r.frames.push_back({frame, (uint64_t(random()) << 32) | random(), static_cast<uint32_t>(random())});
        }
        r.hasSnapshot = pick(0, 1) == 1;
        if (r.hasSnapshot) r.snapshot = {pick(0, kLastFrame), uint64_t(random()), static_cast<uint32_t>(random())};
        // Base frames follow the same rule as frames: they start at 0 or more and rise strictly,
        // by 1 to 3.
        for (int b = pick(0, 4), base = pick(0, 2) - 1; b > 0; --b) {
            base += pick(1, 3);
            r.baseFrames.push_back({base, uint64_t(random()), static_cast<uint32_t>(random())});
        }
        SCOPED_TRACE(n);
        ExpectRoundTrip(r);
        // Stops at the first failing record, so one fault does not flood the output with 300
        // reports.
        if (HasFatalFailure() || HasNonfatalFailure()) break;
    }
}

TEST(RunRecordRoundTrip, VersionOneRecordListsNoFilesAndIsRewrittenAsTheCurrentVersion)
{
    // As the first kvrsim with a record wrote it.
    const std::string v1 =
        "# kvrsim run record: what shaped the frames beside it; a run that goes on takes it from here\n"
        "version 1\n"
        "cache p_.kvc\n"
        "scene plume\n"
        "cells 24 24 40\n"
        "voxel 0.5\n"
        "factor 2\n"
        "skip forces,burn\n"
        "set eigMode=1\n"
        "set vorticityAmount=0.25\n";
    RunRecord r;
    std::string cause;
    // A version 1 record is read, not refused, though it lists no frames.
    ASSERT_EQ(ParseRunRecord(v1, &r, &cause), 1) << cause;
    EXPECT_EQ(r.version, 1);
    EXPECT_FALSE(r.ListsFiles());
    // Keys that version 1 did not have read as "not given": threads 0 and since -1.
    EXPECT_EQ(r.threads, 0);
    EXPECT_EQ(r.since, -1);
    // The writer always writes the current version, 6 here, and keeps every other line of the old
    // text as it was.
    EXPECT_EQ(RunRecordText(r), Edit(v1, "version 1", "version 6"));
    RunRecord rewritten;
    ASSERT_EQ(ParseRunRecord(RunRecordText(r), &rewritten, &cause), 1) << cause;
    EXPECT_TRUE(rewritten.ListsFiles());
    // With the version set back, the records must be equal: the version number is the only thing
    // the rewrite changes.
    rewritten.version = 1;
    EXPECT_EQ(rewritten, r);
}

// ---------------------------------------------------------------------------------
// Files: reading and writing at a path, and the digests of a run's files.

TEST(RunRecordFile, WrittenRecordReadsBack)
{
    TempFolder dir;
    ASSERT_TRUE(dir.Made());
    const RunRecord r = RecordWithHistory();
    std::string cause;
    // WriteRunRecord returns false and names the cause when it cannot write. ReadRunRecord returns
    // 1 for a record it read.
    ASSERT_TRUE(WriteRunRecord(dir.Wide("p_.kvc.kvrun"), r, &cause)) << cause;
    RunRecord read;
    ASSERT_EQ(ReadRunRecord(dir.Wide("p_.kvc.kvrun"), &read, &cause), 1) << cause;
    EXPECT_EQ(read, r);
}

TEST(RunRecordFile, ReadTellsNoneFromUnreadable)
{
    TempFolder dir;
    ASSERT_TRUE(dir.Made());
    // A plain file, so "plain/under a file" is a path through a file. That reads as no record,
    // like a missing one.
    WriteBytes(dir / "plain", "x");
    fs::create_directory(dir / "folder");
    WriteBytes(dir / "damaged", kMinimal + "frame 2 1 1\nframe 2 1 1\n");
    WriteBytes(dir / "newer", Edit(kMinimal, "version 3", "version 7"));
    {
        // Sparse: its size alone refuses it, before a byte is read.
        std::ofstream big(dir / "big", std::ios::binary);
        // Extends the still empty file to 1 byte past 64 MiB without writing data. The refusal
        // comes from the size alone.
        ASSERT_EQ(truncate((dir / "big").c_str(), (int64_t(64) << 20) + 1), 0);
    }
    const struct {
        const char* name;
        int result;
        std::string cause;
    } cases[] = {
        {"missing", 0, ""},
        {"plain/under a file", 0, ""},
        {"folder", -1, "not a regular file"},
        {"damaged", -1, "damaged run record (line 6: a second 'frame 2')"},
        {"newer", -1, "the run record is of a newer kvrsim (line 1: version 7)"},
        {"big", -1, "not a run record (too large)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunRecord record;
        std::string cause;
        // 0 means there is no record, with no cause checked. -1 means there is one that cannot be
        // used, and its cause is compared.
        EXPECT_EQ(ReadRunRecord(dir.Wide(c.name), &record, &cause), c.result);
        if (c.result < 0) {
            EXPECT_EQ(cause, c.cause);
        }
    }
}

TEST(RunRecordDigest, MatchesZlibOverTheWholeFile)
{
    TempFolder dir;
    ASSERT_TRUE(dir.Made());
    std::mt19937 random(7);
    // Three whole chunks and 4097 bytes more, so the digest carries across reads.
    std::string bytes((size_t(3) << 20) + 4097, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    const std::vector<std::pair<const char*, std::string>> files = {{"random", bytes}, {"empty", ""}};
    for (const auto& [name, content] : files) {
        SCOPED_TRACE(name);
        WriteBytes(dir / name, content);
        // zlib's CRC-32 of the whole content, seeded with crc32 of nothing, which is 0. For the
        // empty file this gives 0.
        const uLong expected =
            crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size()));
        // Filled with non-zero values first, so the test sees DigestFile set all three fields:
        // frame 0, the file's size and its CRC.
        RecordedFile file{9, 1, 1};
        std::string cause;
        ASSERT_TRUE(DigestFile(dir.Wide(name), &file, &cause)) << cause;
        EXPECT_EQ(file, (RecordedFile{0, content.size(), static_cast<uint32_t>(expected)}));
    }
    // One byte changed changes the digest: a file of the same size is told apart.
    bytes[bytes.size() / 2] ^= 1;
    WriteBytes(dir / "changed", bytes);
    RecordedFile original, changed;
    std::string cause;
    ASSERT_TRUE(DigestFile(dir.Wide("random"), &original, &cause));
    ASSERT_TRUE(DigestFile(dir.Wide("changed"), &changed, &cause));
    EXPECT_EQ(original.size, changed.size);
    EXPECT_NE(original.digest, changed.digest);
}

TEST(RunRecordDigest, NamesTheCauseOfAFileItCannotRead)
{
    TempFolder dir;
    ASSERT_TRUE(dir.Made());
    fs::create_directory(dir / "folder");
    const std::pair<const char*, std::string> cases[] = {{"missing", std::strerror(ENOENT)},
                                                         {"folder", "not a regular file"}};
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        RecordedFile file;
        std::string cause;
        // A file that cannot be digested returns false with a cause: the system's text for a
        // missing file, and the reader's own text for a folder.
        EXPECT_FALSE(DigestFile(dir.Wide(name), &file, &cause));
        EXPECT_EQ(cause, expected);
    }
}

// ---------------------------------------------------------------------------------
// History: what was in force for each frame, a resume's changes, a cut.

TEST(RunRecordHistory, ResumeChangeHoldsFromItsFrameAndACutForgetsIt)
{
    RunRecord r;
    r.cache = "p_.kvc";
    r.threads = 4;
    r.settings = {{"eigMode", "1"}, {"vorticityAmount", "0.2"}};
    // Frames 1 to 4, with sizes 101 to 104 and digests 0xab01 to 0xab04.
    for (int f = 1; f <= 4; ++f) SetFrame(r, {f, 100u + f, 0xab00u + f});
    // A RunState is skip, settings and threads, in that order, as the records here fill it.
    const RunState original{0, r.settings, 4};

    // A resume after frame 4 given another vorticityAmount, as on its command line.
    RunState now = StateAt(r, 4);
    // Appended, as a command line adds a setting after those in the record.
    now.settings.emplace_back("vorticityAmount", "0.5");
    // Only what differs between the state at frame 4 and now is recorded, from frame 5: one set
    // line. eigMode, which is the same, is not recorded.
    AddChanges(r, 5, StateAt(r, 4), now);
    ASSERT_EQ(r.changes, (std::vector<RecordChange>{{5, "set", "vorticityAmount=0.5"}}));
    // vorticityAmount stays in its place in the list with its new value. StateAt updates the entry
    // and does not append one.
    const RunState resumed{0, {{"eigMode", "1"}, {"vorticityAmount", "0.5"}}, 4};

    RunRecord read;
    std::string cause;
    ASSERT_EQ(ParseRunRecord(RunRecordText(r), &read, &cause), 1) << cause;
    RunRecord cut3 = read, cut5 = read;
    // A cut at 3 drops the change of frame 5. A cut at 5 keeps it, since the change holds from
    // frame 5 itself.
    CutAfter(cut3, 3);
    CutAfter(cut5, 5);
    const struct {
        const char* label;
        const RunRecord& record;
        int frame;
        const RunState& state;
    } cases[] = {
        {"before", read, 2, original},   {"last frame before", read, 4, original}, {"from", read, 5, resumed},
        {"long after", read, 900, resumed}, {"cut before it", cut3, 5, original}, {"cut after it", cut5, 9, resumed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(StateAt(c.record, c.frame), c.state);
    }
}

TEST(RunRecordHistory, AddedChangesBringTheStateToNowFromTheirFrame)
{
    using SL = tooloptions::SettingList;
    const struct {
        const char* label;
        RunState was;
        RunState now;
        size_t changes;
    } cases[] = {
        {"nothing differs", {1, {{"eigMode", "1"}}, 4}, {1, {{"eigMode", "1"}}, 4}, 0},
        {"a value changes", {0, {{"eigMode", "1"}}, 4}, {0, {{"eigMode", "0"}}, 4}, 1},
        {"a setting is new", {0, {}, 4}, {0, {{"vorticityAmount", "3"}, {"eigMode", "0"}}, 4}, 2},
        {"a setting is left out", {0, {{"eigMode", "1"}}, 4}, {0, {}, 4}, 0},
        {"skip changes", {0b1, {}, 4}, {0b10100, {}, 4}, 1},
        {"threads change", {0, {}, 4}, {0, {}, 2}, 1},
        {"threads not given", {0, {}, 4}, {0, {}, 0}, 0},
        {"an earlier entry of a name is overridden",
         {0, {{"eigMode", "0"}}, 4},
         {0, SL{{"eigMode", "1"}, {"eigMode", "0"}}, 4},
         0},
        {"the last entry of a name differs", {0, {{"eigMode", "0"}}, 4}, {0, SL{{"eigMode", "0"}, {"eigMode", "1"}}, 4}, 1},
        {"all at once", {0, {{"eigMode", "0"}, {"dt", "0.1"}}, 4}, {3, {{"dt", "0.2"}, {"eigMode", "1"}}, 8}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RunRecord r;
        r.cache = "p_.kvc";
        r.skip = c.was.skip, r.settings = c.was.settings, r.threads = c.was.threads;
        // A change already recorded for later frames stays after the new ones.
        r.changes = {{2, "threads", std::to_string(c.was.threads)}, {9, "skip", "burn"}};
        AddChanges(r, 5, c.was, c.now);
        EXPECT_EQ(r.changes.size(), c.changes + 2);
        const RunState at4 = StateAt(r, 4), at5 = StateAt(r, 5);
        EXPECT_EQ(at4, c.was);
        EXPECT_EQ(at5.skip, c.now.skip);
        // Threads 0 in `now` means not given, so the count in force before stays.
        EXPECT_EQ(at5.threads, c.now.threads > 0 ? c.now.threads : c.was.threads);
        for (const auto& [name, value] : c.now.settings) EXPECT_EQ(ValueOf(at5.settings, name), ValueOf(c.now.settings, name)) << name;
        for (const auto& [name, value] : c.was.settings)
            if (ValueOf(c.now.settings, name) == "(none)") {
                EXPECT_EQ(ValueOf(at5.settings, name), value) << name;
            }
        // The record stays one the reader takes: its changes in frame order.
        RunRecord read;
        std::string cause;
        // The reader refuses at lines that go back, so this parse shows AddChanges kept the
        // changes in frame order.
        ASSERT_EQ(ParseRunRecord(RunRecordText(r), &read, &cause), 1) << cause;
        EXPECT_EQ(StateAt(read, 5), at5);
    }
}

TEST(RunRecordHistory, CutKeepsOnlyWhatFramesUpToItWrote)
{
    RunRecord r = RecordWithHistory();
    r.frames.clear();
    for (int f : {1, 2, 3, 4, 5, 6}) SetFrame(r, {f, uint64_t(f) * 10, uint32_t(f)});
    // Frame 4, so the snapshot is kept for cuts at 4 or later and forgotten for earlier ones.
    r.snapshot = {4, 77, 0x77};
    // Worked: a cut at 4 keeps the threads change of frame 3 and drops the changes of frames 5 and
    // 6.
    r.changes = {{3, "threads", "2"}, {5, "set", "eigMode=0"}, {6, "skip", "burn"}};
    for (int f : {0, 1, 2, 3, 4, 5, 6}) SetBaseFrame(r, {f, uint64_t(f) * 7, uint32_t(f) + 100});
    // -1 cuts before every frame, and 100 cuts after all of them.
    for (int cut : {-1, 0, 3, 4, 5, 6, 100}) {
        SCOPED_TRACE(cut);
        RunRecord c = r;
        CutAfter(c, cut);
        EXPECT_EQ(c.hasSnapshot, cut >= 4);
        // The base frames read for the frames kept stay; those of later frames go.
        for (const RecordedFile& b : r.baseFrames)
            EXPECT_EQ(std::count(c.baseFrames.begin(), c.baseFrames.end(), b), b.frame <= cut ? 1 : 0) << b.frame;
        for (const RecordedFile& f : r.frames) EXPECT_EQ(FindFrame(c, f.frame) != nullptr, f.frame <= cut) << f.frame;
        // f < 10 bounds the loop for the cut at 100. No changes come after frame 6, so later
        // frames add nothing.
        for (int f = 0; f <= cut && f < 10; ++f) EXPECT_EQ(StateAt(c, f), StateAt(r, f)) << f;
        // Later frames are made anew from the state at the cut.
        EXPECT_EQ(StateAt(c, 1000), StateAt(r, std::max(cut, 0)));
        EXPECT_EQ(c.cache, r.cache);
        EXPECT_EQ(c.settings, r.settings);
    }
}

TEST(RunRecordHistory, SetFrameKeepsFramesInOrderAndReplacesItsOwn)
{
    RunRecord r;
    r.cache = "p_.kvc";
    // Inserted out of order, with frame 2 given twice. The second frame 2 replaces the first, so
    // four frames remain.
    for (const RecordedFile& f : {RecordedFile{5, 5, 5}, RecordedFile{2, 2, 2}, RecordedFile{9, 9, 9},
                                  RecordedFile{7, 7, 7}, RecordedFile{2, 2, 0xbeef}})
        SetFrame(r, f);
    ASSERT_EQ(r.frames.size(), 4u);
    for (size_t i = 1; i < r.frames.size(); ++i) EXPECT_LT(r.frames[i - 1].frame, r.frames[i].frame);
    ASSERT_NE(FindFrame(r, 2), nullptr);
    // The later frame 2, with digest 0xbeef, is the one kept.
    EXPECT_EQ(FindFrame(r, 2)->digest, 0xbeefu);
    EXPECT_EQ(FindFrame(r, 9)->size, 9u);
    // Numbers before, between and after the frames held all find nothing.
    for (int absent : {0, 3, 8, 10}) EXPECT_EQ(FindFrame(r, absent), nullptr) << absent;
    ExpectRoundTrip(r);
}

}  // namespace KVR_UNITY_ID
