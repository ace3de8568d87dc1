// The journal of a run record read as one rule: a command given again (a farm's task
// after a preemption, or requeued after it finished) is known by what it means (a
// Command, compared by value with each line of the journal read back as one), and what
// is left of it is answered once, here, from its record's lines and the files as their
// bytes are now. This is the only gate a command given again passes: the checks of a
// new command run only when it answers that the record holds no line of the command.
//
// A file is the run's only by its bytes: before it is gone on from, adopted or removed,
// its size and CRC-32 are compared with the line that lists it.
#pragma once

#include <climits>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/kvrsim/RunRecord.h"
#include "tools/kvrsim/Command.h"

namespace simscene {

/// What is left of a command given again.
enum class Left {
    Unknown,           ///< the record holds no line of it (or it finished and its files changed since)
    /// Its frames (and snapshot) are there as listed: by its line, or without one, made
    /// as it makes them (its grid, settings, skipped stages and step threads)
    Nothing,
    FinishRecord,      ///< as Nothing, stopped before its record said it was done
    Whole,             ///< all of it again from its start: the files of its range are its own
    RestFromSnapshot,  ///< the frames after the snapshot it saved itself inside its range
    RestFromFile,      ///< all of it from the file it went on from, which is as it was
    /// Files of its range were changed or removed since the run wrote them (by anything
    /// but the run): the run's frames from its start (`restoreFirst`, or after the frame
    /// of the cache its chain went on from) to the command's last are simulated again, as
    /// the chain of its commands made them, and the files that are not as listed are
    /// made again; those that are stay untouched.
    Restore,
    Refuse,            ///< what it needs is gone or changed; `refusal` says what
};

struct WhatIsLeftAnswer {
    Left left = Left::Unknown;
    RunTask line;            ///< the command's task or done line (not Unknown)
    bool isTask = false;     ///< `line` is the record's task: the command was stopped
    int restFirst = 0;       ///< RestFromSnapshot: the first frame after the snapshot
    int restoreFirst = 0;    ///< Restore: the run's first frame, where the chain begins
    bool restoreFromFrame = false;  ///< Restore: the chain goes on from frame `restoreFirst - 1`
    bool restoreSnapshot = false;  ///< Restore: the command's snapshot is made again too
    std::vector<int> broken;       ///< frames of the range not as listed (missing or changed)
    bool snapshotBroken = false;   ///< the listed snapshot is missing or changed
    std::string refusal;     ///< Refuse: the line; `damaged` when the record is
    bool damaged = false;
};

/// Answers file questions by the bytes, each file digested once.
class ListedFiles {
public:
    /// Whether `path` is a regular file of `listed`'s size and CRC-32.
    bool ByBytes(const std::wstring& path, const RecordedFile& listed) const;
    /// Size and CRC-32 of `path`, or null with `cause`.
    const RecordedFile* Digest(const std::wstring& path, std::string* cause = nullptr) const;

private:
    mutable std::map<std::wstring, std::optional<RecordedFile>> digests_;
};

/// A way on from a file of a run's record, as a line offers it.
struct WayOn {
    std::string command;          ///< the command line; empty when there is none
    bool fromChunkStart = false;  ///< from the frame a chunk went on from, not the latest file
    bool differs = false;         ///< it makes frames the record lists otherwise
    /// "; to go on from <words>: <command>", `words` naming the file it reads ("the run's
    /// last file") unless it is the frame a chunk went on from.
    std::string Text(const std::string& words) const;
};

/// What the journal asks about a command beside its record and key.
struct JournalQuery {
    const RunRecord* record = nullptr;  ///< the cache's record (read)
    bool hasRecord = false;
    /// The command given, and the base run's record of a detail run (null: none), whose
    /// settings are in force where a new detail run begins.
    Command command{};
    const RunRecord* baseRecord = nullptr;
    bool newRun = false, fromSnapshotMode = false, detail = false;
    int snapshotAt = INT_MIN;           ///< --snapshot-at; INT_MIN for none
    std::wstring written{}, snapshot{}, recordPath{};
    std::wstring resumeFile{};            ///< the file the command names to go on from
    bool resumeRead = false;
    int resumeFrame = 0;                ///< its frame, when read
    bool resumeOwn = false;             ///< that file is one of this cache's (its snapshot or a frame)
    /// A detail run's base frames for its frames `first` to `last` are those it read.
    std::function<bool(const RunRecord&, int first, int last)> baseAsRecorded{};
    /// The way on from a file the record lists before frame `before`, for a refusal (see
    /// WayOn); no command for none.
    std::function<WayOn(const RunRecord&, int before)> goOnFromTheRecord{};
    /// The command line of a journal line's words, as a user gives it ("kvrsim --out ...").
    std::function<std::string(const RunTask&)> commandOfLine{};
    /// The command as given, so that a refusal never offers the command it refuses.
    std::string commandText{};
    const ListedFiles* files = nullptr;
};

/// What is left of the command (see Left).
WhatIsLeftAnswer WhatIsLeft(const JournalQuery& q);

/// Whether the journal line `line` of the record `r` is the command `command`: the line's
/// words read back as a command, both settled where the line's frames begin, are one
/// value, and both run on one count of step threads.
bool IsLineOf(const Command& command, const RunTask& line, const RunRecord& r, const RunRecord* baseRecord);

/// Where a command's frames begin in the record `r` (its first frame `first`): what is
/// in force there, and the grid of a run that goes on.
CommandContext ContextAt(const Command& command, const RunRecord& r, int first, const RunRecord* baseRecord);

/// The `task` line a command writes before its first write: its key (`key`, the settled
/// command's words), the words and frames of its journal line when it is given again
/// (else `first` to `last`), the file it went on from as it was at its start (`from`,
/// when it reads one), and what its --yes removes (`removal`'s lists).
RunTask TaskOf(const std::string& key, const WhatIsLeftAnswer& left, int first, int last, const RecordedFile* from,
               const RunTask& removal);

/// Whether the journal line `line` is of a chunk that went on from the frame of the cache
/// `written` just before its first (`--from` naming it).
bool GoesOnFromAFrame(const RunTask& line, int version, const std::wstring& written);

/// Where the chain of finished commands begins that made frames up to `line.last` of a
/// record exactly as one run would: a new run from an empty container, or a chunk that
/// went on from a frame of this cache that is still as listed (from it, that chunk's
/// frames come out as it made them); then each chunk going on from the snapshot the one
/// before it saved after its last frame, all of one grid, settings and step threads.
struct ChainStart {
    int first = -1;          ///< the chain's first frame; -1 when the journal shows none
    bool fromFrame = false;  ///< it goes on from frame `first - 1` of the cache
};
ChainStart ExactChain(const RunRecord& record, const RunTask& line, const std::wstring& written,
                      const ListedFiles& files);

/// A run stopped while it put a new snapshot in place: the record lists the old one and
/// names the new one as pending. The file at `snapshot` is the run's when its bytes are
/// the pending ones and no other cache's record lists the snapshot (`claimedByAnother`):
/// then the record lists it. The pending line goes either way.
void AdoptPendingSnapshot(RunRecord& record, const std::wstring& snapshot, bool claimedByAnother,
                          const ListedFiles& files);

}  // namespace simscene
