// The record of a simulation run: what shaped its frames (the container's cells, the
// voxel size, the scene, the step threads, the skipped stages, every setting and from
// which frame each applied, the Extra Detail factor) and which files it wrote, kept as
// a small text file beside the cache so that a run going on from its frames or
// snapshot builds the same scene without the first command line, and never takes
// another run's file for its own.
//
// The file is BASE with ".kvrun" appended (p_.kvc.kvrun beside p_0001.kvc), so that
// caches of one name in several formats (p_.kvc, p_.vdb) keep records of their own;
// one "key value" line each, '#' starting a comment, blanks and a carriage return at
// a line's end ignored:
//
//     # kvrsim run record
//     version 6
//     cache p_.kvc
//     scene plume
//     cells 24 24 40
//     voxel 1
//     factor 1
//     threads 4
//     skip none
//     set eigMode=1
//     at 5 set vorticityAmount=0.5
//     frame 1 41523 1a2b3c4d
//     snapshot 2 1234567 deadbeef
//     base 1 20817 5e6f7a8b
//     done 1 5 --mode start --frames 1 5 --size 24 24 40 --voxel 1 --threads 4 --skip none --snapshot-at 5
//     task 6 10 --mode continue --frames 6 10 --snapshot-at 10
//     task-from 5 1234567 deadbeef
//
// `cells` and `voxel` are those of the base container (an Extra Detail run's grid is
// `factor` times finer); `cache` is the frames' base name when the record was written.
// `threads`, `skip` and `set` hold from the run's first frame; an `at F` line changes
// one of them from frame F on (a resume that was given another value). `since F` says
// that the record began at frame F, after frames made without it. `frame` and
// `snapshot` lines name a file the run wrote by its frame number, its size in bytes
// and the CRC-32 of its bytes (hexadecimal), so a resume can tell the run's files from
// another run's of the same name. An Extra Detail run's `base` lines name the base
// frames its frames were made from, as the base run's record lists them (or as they
// were read, without one), so that a detail run that goes on can tell a base run
// simulated again from the one it began over. The record is also the journal of the
// commands that wrote it, so that a command given again (a farm's task after a
// preemption, or requeued after it finished) does only what is left of it: a `task`
// line names the command under way by what it means (Command.h's KeyText: its words
// without the cache names, in one order, paths relative to the cache's folder, the step
// threads only when given) and the frames it simulates, written before its first write; `task-from` the file it went on
// from as it was then, `task-remove` and `task-remove-snapshot` the files of an earlier
// run that its --yes removes, and `task-snapshot` a new snapshot that is about to be
// put in place of the listed one (so that after a kill either file is known as the
// run's). A finished command becomes a `done` line. Settings are kept in the order they were given; a
// later line of the same name wins, as on the command line. A record of version 1
// lists no files: every file of its cache is taken as the run's. A record of version 4
// kept a command's words as they were spelled, with --from's folder resolved; one of
// version 5 named the step threads in every command's words, given or not.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/common/ToolOptions.h"

namespace simscene {

/// The only scene kvrsim builds: the generated plume of SimScene.h.
inline constexpr const char* kPlumeScene = "plume";
/// The version RunRecordText writes; ReadRunRecord reads this and every earlier one.
inline constexpr int kRunRecordVersion = 6;

/// A file a run wrote: its frame, its size and the CRC-32 of its bytes.
struct RecordedFile {
    int frame = 0;
    uint64_t size = 0;
    uint32_t digest = 0;

    bool operator==(const RecordedFile&) const = default;
};

/// One `at` line: from frame `from` on, `key` ("set", "skip" or "threads") has `value`
/// (as on its line: "name=value", a skip list, a count).
struct RecordChange {
    int from = 0;
    std::string key;
    std::string value;

    bool operator==(const RecordChange&) const = default;
};

/// A command of the run, as the journal keeps it: what it is doing (the task) or did.
struct RunTask {
    std::string command{};  ///< KeyText: its words without the cache names
    int first = 0, last = -1;  ///< the frames it simulates
    bool hasFrom = false;
    RecordedFile from{};  ///< the file it went on from, as it was at its start
    std::vector<RecordedFile> remove{};  ///< frames of an earlier run that its --yes removes
    bool removeSnapshot = false;
    RecordedFile removedSnapshot{};  ///< the earlier run's snapshot that its --yes removes
    bool hasPending = false;
    RecordedFile pending{};  ///< a snapshot about to replace the listed one

    bool operator==(const RunTask&) const = default;
};

/// What is in force for one frame of a run.
struct RunState {
    unsigned skip = 0;
    tooloptions::SettingList settings;
    int threads = 0;  ///< 0: not recorded

    bool operator==(const RunState&) const = default;
};

struct RunRecord {
    int version = kRunRecordVersion;    ///< as read; RunRecordText writes the current one
    std::string cache;                  ///< file name of the frames' base (p_.kvc)
    std::string scene = kPlumeScene;
    int cells[3] = {48, 48, 64};
    float voxel = 1.0f;
    float factor = 1.0f;                ///< 1 for a base run
    int threads = 0;                    ///< step threads from the first frame; 0: not recorded
    int since = -1;                     ///< the frame the record began at, or -1
    unsigned skip = 0;                  ///< bits of tooloptions::kSkipNames
    tooloptions::SettingList settings;
    std::vector<RecordChange> changes;  ///< in the order written, `from` not decreasing
    std::vector<RecordedFile> frames;   ///< increasing frame numbers
    bool hasSnapshot = false;
    RecordedFile snapshot;
    std::vector<RecordedFile> baseFrames;  ///< an Extra Detail run's base frames read, increasing
    bool hasTask = false;
    RunTask task;                 ///< the command under way (or the last one, killed)
    std::vector<RunTask> done;    ///< finished commands (command and frames only), oldest first

    bool operator==(const RunRecord&) const = default;

    /// A version 1 record lists no files.
    bool ListsFiles() const { return version >= 2; }
};

/// Reads the record at `path`. 1 read, 0 there is none, -1 unreadable or damaged
/// (`cause` says why: "damaged run record (line N: what)", "the run record is of a
/// newer kvrsim (version N)", or the system's text).
int ReadRunRecord(const std::wstring& path, RunRecord* record, std::string* cause);
/// As ReadRunRecord, keeping of the `frame` lines only those of frames `wanted` says
/// (their order is still checked): read in pieces, so that a neighbour's record of a
/// million frames costs no more memory than the frames that matter to the reader.
int ReadRunRecordFrames(const std::wstring& path, const std::function<bool(int)>& wanted, RunRecord* record,
                        std::string* cause);
/// As ReadRunRecord, from the record's text: 1 or -1.
int ParseRunRecord(std::string_view text, RunRecord* record, std::string* cause);

/// Writes the record through a temporary renamed over `path`; false with `cause`.
bool WriteRunRecord(const std::wstring& path, const RunRecord& record, std::string* cause);

/// The record's text, as WriteRunRecord writes it (always the current version).
std::string RunRecordText(const RunRecord& record);

/// What was in force for frame `frame`: the first frame's values with every change
/// from `frame` or earlier applied in order.
RunState StateAt(const RunRecord& record, int frame);

/// The record of a run that goes on after frame `frame`: files and changes of later
/// frames are forgotten (they belong to the run being replaced).
void CutAfter(RunRecord& record, int frame);

/// Adds what differs between `was` and `now` as changes from frame `from` on, in the
/// order of `now`'s settings. A setting that `was` held and `now` lacks is not
/// removed (a resume only adds or changes settings).
void AddChanges(RunRecord& record, int from, const RunState& was, const RunState& now);

/// Records the task as finished: a `done` line replaces any earlier one of its words.
void FinishTask(RunRecord& record);

/// Whether the file at `path` is the one `listed` describes by its bytes: a regular file
/// of its size and CRC-32 (which reads the whole file). Removals, adoptions and the files
/// a run goes on from ask this.
bool FileAsListedByBytes(const std::wstring& path, const RecordedFile& listed);
/// Whether the file at `path` is a regular file of `listed`'s size, without reading it:
/// a quick first look, never enough to remove, adopt or go on from a file.
bool FileOfListedSize(const std::wstring& path, const RecordedFile& listed);

/// The entry of frame `frame`, or null.
const RecordedFile* FindFrame(const RunRecord& record, int frame);
/// Adds or replaces the entry of `file.frame`.
void SetFrame(RunRecord& record, const RecordedFile& file);
/// Adds or replaces the entry of base frame `file.frame`.
void SetBaseFrame(RunRecord& record, const RecordedFile& file);

/// Size and CRC-32 of the file at `path` (its `frame` left 0); false with `cause`.
bool DigestFile(const std::wstring& path, RecordedFile* file, std::string* cause);

/// "24 x 24 x 40 cells of 1".
std::string GridText(const int cells[3], float voxel);

/// A float in the shortest text that reads back as the same float.
std::string ShortFloat(float value);

/// "forces,burn" or "none".
std::string SkipText(unsigned skip);

}  // namespace simscene
