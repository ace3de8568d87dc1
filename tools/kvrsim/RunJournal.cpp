// The journal of a run record read as one rule (see RunJournal.h).
#include "tools/kvrsim/RunJournal.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>

#include "cache/FileNaming.h"
#include "core/SimulationSettings.h"
#include "platform/WideString.h"
#include "tools/kvrsim/RunFiles.h"
#include "tools/kvrsim/SimBounds.h"
#include "tools/common/CacheFiles.h"

namespace simscene {

CommandContext ContextAt(const Command& command, const RunRecord& r, int first, const RunRecord* baseRecord)
{
    CommandContext context;
    if (command.mode == MODE_START) return context;
    if (command.mode == MODE_WAVELET_START) {
        // A finer pass takes the base run's settings unless given.
        if (baseRecord != nullptr) {
            context.inForce = StateAt(*baseRecord, first);
            context.hasGrid = true;
            std::copy(baseRecord->cells, baseRecord->cells + 3, context.cells);
            context.voxel = baseRecord->voxel;
            context.factor = command.factor;
        }
        return context;
    }
    // A run that goes on takes what its record holds where it goes on.
    context.inForce = StateAt(r, first - 1);
    context.hasGrid = true;
    std::copy(r.cells, r.cells + 3, context.cells);
    context.voxel = r.voxel;
    context.factor = r.factor;
    return context;
}

bool IsLineOf(const Command& command, const RunTask& line, const RunRecord& r, const RunRecord* baseRecord)
{
    if (r.version < 4) return false;
    const CommandContext context = ContextAt(command, r, line.first, baseRecord);
    Command mine = Settled(command, context);
    Command theirs;
    const std::wstring written = command.Written();
    const int lineThreads = StateAt(r, line.first).threads;
    if (!CommandOfKey(line.command, r.version, written, &theirs)) {
        // A key kept by the CRC of its words: the command's own words, with the count
        // the line's run was on where the record's words always named one.
        if (KeyText(mine) == line.command) return true;
        if (mine.threads == 0 && r.version < 6 && lineThreads > 0) {
            mine.threads = lineThreads;
            return KeyText(mine) == line.command;
        }
        return false;
    }
    theirs = Settled(theirs, ContextAt(theirs, r, line.first, baseRecord));
    // The step threads each runs on: a count given, else the one it resolves.
    const int theirsRan = lineThreads > 0 ? lineThreads : theirs.threads;
    const bool theyGave = theirs.threads > 0 && r.version >= 6;
    int mineRuns = mine.threads;
    if (mineRuns == 0) {
        if (IsResumeMode(command.mode)) mineRuns = StateAt(r, line.first - 1).threads;
        // Given again, a new run that gave none keeps the count it began with; records
        // before version 6 did not say whether it was given.
        else if (!theyGave) mineRuns = theirsRan;
        else mineRuns = DefaultThreads();
    }
    if (mineRuns > 0 && theirsRan > 0 && mineRuns != theirsRan) return false;
    mine.threads = 0;
    theirs.threads = 0;
    return KeyText(mine) == KeyText(theirs);
}

bool ListedFiles::ByBytes(const std::wstring& path, const RecordedFile& listed) const
{
    if (!FileOfListedSize(path, listed)) return false;
    const RecordedFile* d = Digest(path);
    return d != nullptr && d->size == listed.size && d->digest == listed.digest;
}

const RecordedFile* ListedFiles::Digest(const std::wstring& path, std::string* cause) const
{
    auto [it, added] = digests_.try_emplace(path);
    if (added) {
        RecordedFile d;
        std::string why;
        if (DigestFile(path, &d, &why)) it->second = d;
        else if (cause) *cause = why;
    }
    return it->second ? &*it->second : nullptr;
}

namespace {

/// A journal line read back as a command (a key kept by its CRC reads as none).
std::optional<Command> LineCommand(const RunTask& t, int version)
{
    Command c;
    if (!CommandOfKey(t.command, version, L"p_.kvc", &c)) return std::nullopt;
    return c;
}

/// A new run's line (a record of version 4 kept a start without its mode), of a base run
/// or of an Extra Detail run.
bool IsNewRunLine(const RunTask& t, int version)
{
    const std::optional<Command> c = LineCommand(t, version);
    return c && (c->mode == MODE_START || c->mode == MODE_WAVELET_START);
}

/// A chunk that went on from the snapshot beside its cache (no --from; a detail run
/// goes on only so).
bool IsSnapshotChunkLine(const RunTask& t, int version)
{
    const std::optional<Command> c = LineCommand(t, version);
    return c && ((c->mode == MODE_CONTINUE && c->from.empty()) || c->mode == MODE_WAVELET_CONTINUE);
}

bool SavesSnapshotAt(const RunTask& t, int version, int frame)
{
    const std::optional<Command> c = LineCommand(t, version);
    return c && c->snapshotAt == frame;
}

/// "o/p_0002.kvc is missing; o/p_0003.kvc and o/p_.kvs changed since the run wrote them".
std::string BrokenText(const JournalQuery& q, const std::vector<int>& frames, bool snapshot)
{
    std::vector<std::wstring> missing, changed;
    for (int frame : frames) {
        const std::wstring path = MakeOutputName(q.written, frame);
        (Exists(path) ? changed : missing).push_back(path);
    }
    if (snapshot) (Exists(q.snapshot) ? changed : missing).push_back(q.snapshot);
    auto names = [](const std::vector<std::wstring>& list) {
        std::string text;
        for (size_t i = 0; i < list.size(); ++i)
            text += (i == 0 ? "" : i + 1 == list.size() ? " and " : ", ") + NarrowPath(list[i]);
        return text;
    };
    std::string text;
    if (!missing.empty()) text = names(missing) + (missing.size() == 1 ? " is missing" : " are missing");
    if (!changed.empty())
        text += (text.empty() ? "" : "; ") + names(changed) + " changed since the run wrote " +
                (changed.size() == 1 ? "it" : "them");
    return text;
}

const RunTask* LineOf(const JournalQuery& q, bool* isTask)
{
    const RunRecord& r = *q.record;
    *isTask = false;
    if (r.hasTask && IsLineOf(q.command, r.task, r, q.baseRecord)) {
        *isTask = true;
        return &r.task;
    }
    for (auto it = r.done.rbegin(); it != r.done.rend(); ++it)
        if (IsLineOf(q.command, *it, r, q.baseRecord)) return &*it;
    return nullptr;
}

/// A command the journal holds no line of, whose frames the record holds all the same
/// (a record before the journal, or a command of fewer frames than the one that made
/// them): made with its grid, settings, skipped stages and step threads, and their files
/// as listed, by their bytes. A run from a snapshot (--mode snapshot) starts from a
/// state the record does not hold, and a --yes run would also remove what the record
/// lists outside its range.
bool HeldWithoutALine(const JournalQuery& q)
{
    const RunRecord& r = *q.record;
    const Command& c = q.command;
    if (!r.ListsFiles() || r.frames.empty() || c.mode == MODE_FROM_SNAPSHOT) return false;
    if (IsResumeMode(c.mode) ? !q.resumeOwn || !q.resumeRead : r.since >= 0) return false;
    // A resume simulates the frames after its file's (a range that begins later is
    // refused by the checks of a new command).
    const int first = IsResumeMode(c.mode) ? q.resumeFrame + 1 : c.first, last = c.last;
    if (first > last || c.first > first) return false;
    const CommandContext context = ContextAt(c, r, first, q.baseRecord);
    if (c.mode == MODE_START && (!std::equal(r.cells, r.cells + 3, c.cells) || r.voxel != c.voxel)) return false;
    if (c.mode == MODE_WAVELET_START && r.factor != c.factor) return false;
    const Command settled = Settled(c, context);
    // A grid given that is not the record's is another command's.
    if (c.mode != MODE_START && (settled.sizeGiven || settled.voxelGiven || settled.factorGiven)) return false;
    // What the command holds in force for its frames: the record's where it goes on (or
    // the base run's, for a new detail run), with what it gives.
    RunState wanted = context.inForce;
    for (const auto& given : settled.settings) wanted.settings.push_back(given);
    if (settled.skipGiven || c.mode == MODE_START) wanted.skip = settled.skip;
    int threads = c.threads;
    if (threads == 0 && IsResumeMode(c.mode)) threads = StateAt(r, first - 1).threads;
    // Without a journal a record cannot say whether its count was given.
    if (threads == 0 && r.version >= 4) threads = DefaultThreads();
    const int* cells = r.cells;
    for (int frame = first; frame <= last; ++frame) {
        if (FindFrame(r, frame) == nullptr) return false;
        const RunState at = StateAt(r, frame);
        if (!SameSettings(at.settings, wanted.settings, cells, r.voxel) || at.skip != wanted.skip ||
            (threads > 0 && at.threads != threads))
            return false;
    }
    if (c.snapshotAt != INT_MIN &&
        (c.snapshotAt < first || c.snapshotAt > last || !r.hasSnapshot || r.snapshot.frame != c.snapshotAt))
        return false;
    if (IsNewRunMode(c.mode) && c.yes &&
        (r.frames.front().frame < first || r.frames.back().frame > last ||
         (r.hasSnapshot && r.snapshot.frame != c.snapshotAt)))
        return false;
    if (q.detail && q.baseAsRecorded && !q.baseAsRecorded(r, first, last)) return false;
    for (int frame = first; frame <= last; ++frame)
        if (!q.files->ByBytes(MakeOutputName(q.written, frame), *FindFrame(r, frame))) return false;
    if (c.snapshotAt != INT_MIN && !q.files->ByBytes(q.snapshot, r.snapshot)) return false;
    return true;
}

}  // namespace

std::string WayOn::Text(const std::string& words) const
{
    return "; to go on from " + (fromChunkStart ? std::string("the frame a chunk of the run went on from") : words) +
           (differs ? " (the frames it makes will differ from the run's)" : "") + ": " + command;
}

bool GoesOnFromAFrame(const RunTask& line, int version, const std::wstring& written)
{
    Command c;
    return line.first > kFirstFrame && CommandOfKey(line.command, version, written, &c) && c.mode == MODE_CONTINUE &&
           !c.from.empty() &&
           ResolvedFolderAndName(WidenBytes(c.from)) == ResolvedFolderAndName(MakeOutputName(written, line.first - 1));
}

ChainStart ExactChain(const RunRecord& r, const RunTask& line, const std::wstring& written, const ListedFiles& files)
{
    ChainStart none;
    if (!r.ListsFiles()) return none;
    RunTask at = line;
    for (size_t step = 0; step <= r.done.size(); ++step) {
        ChainStart start;
        if (IsNewRunLine(at, r.version) && r.since < 0) {
            start.first = at.first;
        } else if (GoesOnFromAFrame(at, r.version, written)) {
            // From a frame of the cache that is still as listed, the chunk's frames come
            // out as it made them: the chunk alone, since a run from a frame and the same
            // run given again from the snapshot it saved part ways (the chunks that went
            // on from its snapshot are not one run with it).
            if (step != 0) return none;
            const RecordedFile* from = FindFrame(r, at.first - 1);
            if (from == nullptr || !files.ByBytes(MakeOutputName(written, at.first - 1), *from)) return none;
            start.first = at.first;
            start.fromFrame = true;
        }
        if (start.first >= 0) {
            for (int frame = start.first; frame <= line.last; ++frame)
                if (FindFrame(r, frame) == nullptr) return none;
            // A setting, skip or thread count changed on the way is no one run's; a chunk
            // going on from a frame records its own changes at its first frame.
            for (const RecordChange& c : r.changes)
                if (c.from <= line.last && !(start.fromFrame && c.from <= start.first)) return none;
            return start;
        }
        if (!IsSnapshotChunkLine(at, r.version)) return none;
        const RunTask* before = nullptr;
        for (const RunTask& d : r.done)
            if (d.last == at.first - 1 && d.first <= d.last && SavesSnapshotAt(d, r.version, d.last)) before = &d;
        if (before == nullptr) return none;
        at = *before;
    }
    return none;
}

WhatIsLeftAnswer WhatIsLeft(const JournalQuery& q)
{
    WhatIsLeftAnswer a;
    if (!q.hasRecord || q.record == nullptr) return a;
    const RunRecord& r = *q.record;
    bool isTask = false;
    const RunTask* found = LineOf(q, &isTask);
    if (found == nullptr) {
        if (HeldWithoutALine(q)) {
            a.left = Left::Nothing;
            a.line.first = IsResumeMode(q.command.mode) ? q.resumeFrame + 1 : q.command.first;
            a.line.last = q.command.last;
        }
        return a;
    }
    const RunTask& line = *found;
    a.line = line;
    a.isTask = isTask;
    // The frames are the command's own words: a line whose range is not the one they
    // give (a resume begins after its file, within them) was changed by hand or damaged.
    if (line.last != q.command.last || line.first < q.command.first || line.first > line.last) {
        a.left = Left::Refuse;
        a.damaged = true;
        a.refusal = "cannot read the run record " + NarrowPath(q.recordPath) +
                    ": damaged run record (a " + (isTask ? "task" : "done") + " line names frames " +
                    std::to_string(line.first) + " to " + std::to_string(line.last) + " for a command of frames " +
                    std::to_string(q.command.first) + " to " + std::to_string(q.command.last) + ")";
        return a;
    }
    const ListedFiles& files = *q.files;
    auto framesAsListed = [&](int first, int last) {
        for (int frame = first; frame <= last; ++frame) {
            const RecordedFile* e = FindFrame(r, frame);
            if (e == nullptr || !files.ByBytes(MakeOutputName(q.written, frame), *e)) return false;
        }
        return true;
    };
    const int first = line.first, last = line.last, at = q.snapshotAt;
    const bool snapshotAsListed = r.hasSnapshot && files.ByBytes(q.snapshot, r.snapshot);
    // A snapshot of a later frame is a later chunk's, which replaced this one's: it must
    // be there as listed all the same.
    const bool snapshotDone = at == INT_MIN || (r.hasSnapshot && r.snapshot.frame >= at && snapshotAsListed);
    const bool snapshotBroken = at != INT_MIN && r.hasSnapshot && r.snapshot.frame >= at && !snapshotAsListed;
    for (int frame = first; frame <= last; ++frame)
        if (!framesAsListed(frame, frame)) a.broken.push_back(frame);
    a.snapshotBroken = snapshotBroken;
    const bool baseDone = !q.detail || !q.baseAsRecorded || q.baseAsRecorded(r, first, last);
    if (a.broken.empty() && snapshotDone && baseDone) {
        a.left = isTask ? Left::FinishRecord : Left::Nothing;
        return a;
    }
    // A new run begins from an empty container: from its start again it is exact,
    // unless later chunks of the run went on from its frames since (their files stay).
    const bool later = (!r.frames.empty() && r.frames.back().frame > last) || (r.hasSnapshot && r.snapshot.frame > last);
    // A run that was making files of its chain again when it was stopped (later chunks'
    // files stay listed) does so again.
    // From its start again, an Extra Detail chain reads the base frames its frames were
    // made from, or it is no longer exact.
    auto chain = [&](const RunTask& of) {
        ChainStart start = ExactChain(r, of, q.written, files);
        if (start.first >= 0 && q.detail && !(q.baseAsRecorded && q.baseAsRecorded(r, start.first, of.last)))
            start = ChainStart{};
        return start;
    };
    auto restorable = [&] { return !q.fromSnapshotMode && r.ListsFiles() && chain(line).first >= 0; };
    if (q.newRun && !q.fromSnapshotMode && (isTask || !later) && !(isTask && later && restorable())) {
        a.left = Left::Whole;
        return a;
    }
    // The snapshot the command saved inside its range, after frames that are still as
    // listed, is the state of the uninterrupted run there.
    if (at != INT_MIN && at >= first && at < last && r.hasSnapshot && r.snapshot.frame == at && snapshotAsListed &&
        framesAsListed(first, at)) {
        a.left = Left::RestFromSnapshot;
        a.restFirst = at + 1;
        return a;
    }
    // A chunk that went on from a frame and was stopped while it made its files again,
    // with later chunks' files listed, makes them again as before (all of it again would
    // replace a later chunk's snapshot with its own).
    const bool restoringFromFrame = isTask && line.hasFrom && later && chain(line).fromFrame;
    if (isTask && line.hasFrom && !restoringFromFrame && q.resumeRead && files.ByBytes(q.resumeFile, line.from)) {
        a.left = Left::RestFromFile;
        return a;
    }
    // A command whose files were changed by something else than the run (a frame
    // removed, the cache converted in place, the snapshot gone), or that was making them
    // again when it was stopped: where the journal shows one run that made them (from an
    // empty container, or from a frame of the cache still as listed), the command makes
    // them again exactly; else it refuses, naming them, with the way on that there is.
    if ((!(isTask && line.hasFrom) || restoringFromFrame) && !q.fromSnapshotMode &&
        (!a.broken.empty() || snapshotBroken) && r.ListsFiles()) {
        const bool laterSnapshot = snapshotBroken && r.snapshot.frame > last;
        if (!laterSnapshot) {
            const ChainStart start = chain(line);
            if (start.first >= 0) {
                a.left = Left::Restore;
                a.restoreFirst = start.first;
                a.restoreFromFrame = start.fromFrame;
                a.restoreSnapshot = snapshotBroken;
                return a;
            }
        }
        a.left = Left::Refuse;
        std::string text = BrokenText(q, a.broken, snapshotBroken);
        if (laterSnapshot) {
            // The snapshot is a later command's: that one makes it again.
            const RunTask* maker = nullptr;
            for (const RunTask& d : r.done)
                if (d.first <= r.snapshot.frame && r.snapshot.frame <= d.last && SavesSnapshotAt(d, r.version, r.snapshot.frame))
                    maker = &d;
            if (maker != nullptr && q.commandOfLine && chain(*maker).first >= 0) {
                a.refusal = text + "; the command that made it makes it again: " + q.commandOfLine(*maker);
                return a;
            }
        }
        // No exact way for the command: the record's way on from before what is gone.
        const int firstBroken = !a.broken.empty() ? a.broken.front() : r.snapshot.frame + 1;
        const WayOn way = q.goOnFromTheRecord ? q.goOnFromTheRecord(r, firstBroken) : WayOn{};
        a.refusal = text + "; the journal of " + NarrowPath(q.recordPath) + " shows no run that makes " +
                    (a.broken.size() + (snapshotBroken ? 1 : 0) == 1 ? "it" : "them") + " again exactly" +
                    (way.command.empty() ? std::string("; nothing of the run before it is left to go on from")
                                         : way.Text("the last file before it"));
        return a;
    }
    // Finished once, and changed since: the run's own checks say what is wrong.
    if (!isTask || !line.hasFrom) return a;
    a.left = Left::Refuse;
    std::string text = NarrowPath(q.resumeFile) + " is no longer the file this command went on from (as " +
                       NarrowPath(q.recordPath) + " records it): it was " +
                       (Exists(q.resumeFile) ? "replaced" : "removed") + " since";
    const WayOn way = q.goOnFromTheRecord ? q.goOnFromTheRecord(r, INT_MAX) : WayOn{};
    text += way.command.empty() || way.command == q.commandText ? "; nothing of the run is left to go on from"
                                                                : way.Text("the run's last file");
    a.refusal = text;
    return a;
}

RunTask TaskOf(const std::string& key, const WhatIsLeftAnswer& left, int first, int last, const RecordedFile* from,
               const RunTask& removal)
{
    RunTask task;
    const bool journaled = left.left != Left::Unknown;
    // Given again, the command keeps the line it began: one meaning, one line.
    task.command = journaled ? left.line.command : key;
    task.first = journaled ? left.line.first : first;
    task.last = journaled ? left.line.last : last;
    if (journaled && left.line.hasFrom) {
        task.hasFrom = true;
        task.from = left.line.from;
    } else if (from != nullptr) {
        task.hasFrom = true;
        task.from = *from;
    }
    task.remove = removal.remove;
    task.removeSnapshot = removal.removeSnapshot;
    task.removedSnapshot = removal.removedSnapshot;
    return task;
}

void AdoptPendingSnapshot(RunRecord& record, const std::wstring& snapshot, bool claimedByAnother,
                          const ListedFiles& files)
{
    if (!record.hasTask || !record.task.hasPending) return;
    if (!claimedByAnother && files.ByBytes(snapshot, record.task.pending)) {
        record.hasSnapshot = true;
        record.snapshot = record.task.pending;
    }
    record.task.hasPending = false;
    record.task.pending = RecordedFile{};
}

}  // namespace simscene
