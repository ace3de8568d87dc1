// A kvrsim run resolved once (see SimRunPlan.h): the sequence of its plan.
#include "tools/kvrsim/SimRunPlan.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "cache/FileNaming.h"
#include "cache/NativeFrameLayout.h"
#include "cache/SnapshotHeader.h"
#include "core/SimulationSettings.h"
#include "core/SmokeDynamicsMem.h"
#include "platform/Processors.h"
#include "platform/WideString.h"
#include "tools/kvrsim/FrameCause.h"
#include "tools/common/GridMemory.h"
#include "tools/kvrsim/RunFiles.h"
#include "tools/kvrsim/RunJournal.h"
#include "tools/kvrsim/RunLock.h"
#include "tools/kvrsim/SimBounds.h"
#include "tools/common/SimScene.h"

#include "tools/kvrsim/Planner.h"

namespace simscene {


namespace {

/// The header a load of the file reads, held to the same rules the load holds it to;
/// false when it cannot be read or is refused.
bool ReadCheckedHeader(SmokeDynamicsMem& scratch, const std::wstring& path, vfCacheHeader& out)
{
    if (!IsSnapshotName(path)) return scratch.LoadOutputHeader(path.c_str(), &out) == 1;
    std::FILE* file = std::fopen(NarrowPath(path).c_str(), "rb");
    if (!file) return false;
    uint8_t bytes[kKvcHeaderSize];
    struct stat info {};
    const bool read = std::fread(bytes, 1, sizeof bytes, file) == sizeof bytes && fstat(fileno(file), &info) == 0;
    std::fclose(file);
    if (!read) return false;
    const KvcHeader h = DecodeKvcHeader(bytes);
    if (SnapshotHeaderError(h, static_cast<uint64_t>(info.st_size))) return false;
    CopyKvcGeometry(h, out);
    return true;
}

}  // namespace

FileGrid ReadFileGrid(const std::wstring& path)
{
    FileGrid g;
    const auto scratch = std::make_unique<SmokeDynamicsMem>();
    if (!scratch->GetOutputInfo(path.c_str(), nullptr, &g.frame, &g.adaptive, &g.voxel, &g.size[0], &g.size[1],
                                &g.size[2]) ||
        !(g.voxel > 0.0f) || !std::isfinite(g.voxel))
        return FileGrid{};
    // The container's cells as the size gives them; the header's own counts replace
    // them below where they describe the grid the run was made with.
    for (int a = 0; a < 3; ++a) {
        const double cells = std::floor(double(g.size[a]) / double(g.voxel) + 0.5);
        if (!(cells >= 0.0 && cells <= 2147483647.0)) return FileGrid{};
        g.cells[a] = static_cast<int>(cells);
    }
    vfCacheHeader header;
    if (ReadCheckedHeader(*scratch, path, header)) {
        for (int a = 0; a < 3; ++a) {
            // A grid made finer by a factor that is not whole has the truncated cells of
            // its start, which the size rounded would not give: the header's count is the
            // one truth. An adaptive grid's container is Nmax; a fixed grid that fills its
            // container is N (a crop of one leaves the size's count).
            if (header.adaptive) g.cells[a] = std::max<int32_t>(header.Nmax[a], 1);
            else if (header.N0[a] == 0 && header.L[a] == header.Lmax[a] && header.N[a] > 0) g.cells[a] = header.N[a];
            g.loadCells[a] = std::max<int32_t>(header.N[a], 8);
        }
        // The size says what the run simulates; the header's counts what loading the
        // file allocates, which a damaged count can make far larger than the size.
        g.loadTotal = FrameGridCells(header.N, header.Nmax, header.adaptive != 0);
        g.mask = header.channelMask;
    }
    g.read = true;
    return g;
}

void ApplyRunSettings(SmokeDynamicsMem& o, const RunRecord& setup)
{
    for (const auto& [name, value] : setup.settings) tooloptions::ApplySetting(o, name, value);
}

namespace planning {

int Planner::Make()
{
    // The command, made once from the options (Command.h), and the names it reads and writes.
    p_.run = opt_;
    p_.given = opt_;
    Names();
    if (const int r = ModeOptions()) return r;
    // The gate: what is left of it when its record knows it.
    if (const int r = Gate()) return r;
    if (p_.alreadyDone) return 0;
    p_.run = opt_;
    // What it is built from: the record it takes its scene from, its grid, settings and
    // threads, and the frames it simulates.
    if (const int r = Records()) return r;
    if (haveSource_) p_.sourceRecord = sourcePath_;
    if (const int r = Grid()) return r;
    if (const int r = Settings()) return r;
    if (const int r = Frames()) return r;
    // The checks of what it reads and writes (PlanChecks.cpp).
    if (const int r = RefuseABaseFrameNotTheBaseRuns()) return r;
    if (const int r = RefuseABaseWithoutDetailChannels()) return r;
    if (const int r = Collisions()) return r;
    // The record it writes before its first write.
    RecordToWrite();
    return 0;
}

/// Size and CRC-32 of the file at `path`, read once while the plan is made; null
/// (with `cause`) when it cannot be read.
const RecordedFile* Planner::Digest(const std::wstring& path, std::string* cause) const
{
    return files_.Digest(path, cause);
}

/// Whether the file is as listed: by its bytes (digested once per plan), or, for a
/// first look that decides nothing irreversible, by its size.
bool Planner::AsListed(const std::wstring& path, const RecordedFile& listed, bool bytes) const
{
    return bytes ? files_.ByBytes(path, listed) : FileOfListedSize(path, listed);
}

/// The command line of `command` when a line may offer it: a plan of it accepts it,
/// and its frames lie within the job's (those the record's commands and files cover,
/// or the command's own); empty otherwise.
std::string Planner::Offer(std::optional<Command> command) const
{
    if (!command) return {};
    if (IsResumeMode(command->mode) && p_.files.hasRecord && p_.files.own.ListsFiles()) {
        // The count a new run gives is that command's: going on, the run keeps the one
        // its record holds for the frames it makes.
        const int kept = StateAt(p_.files.own, command->first).threads;
        if (!IsResumeMode(p_.given.mode) && command->threads > 0 && kept > 0) command->threads = kept;
        command = KeepingInForce(*command, p_.files.own);
    }
    if (!command) return {};
    if (!offers_) return CommandLine(*command);
    int first = p_.given.first, last = p_.given.last;
    const RunFiles& f = p_.files;
    if (f.hasRecord) {
        const RunRecord& r = f.own;
        auto take = [&](int a, int b) {
            first = std::min(first, a);
            last = std::max(last, b);
        };
        for (const RunTask& d : r.done) take(d.first, d.last);
        if (r.hasTask) take(r.task.first, r.task.last);
        if (!r.frames.empty()) take(r.frames.front().frame, r.frames.back().frame);
        if (r.hasSnapshot) take(r.snapshot.frame, r.snapshot.frame);
    }
    return Offered(command, first, last, CommandLine(p_.given), bad_, failed_, busy_, &files_);
}

/// A command that goes on after frame `command.first - 1` of this cache, holding the
/// settings, skipped stages and step threads the record holds for its frames: what
/// changes at its first frame is given, and it ends before the next change.
std::optional<Command> Planner::KeepingInForce(Command command, const RunRecord& r)
{
    const int after = command.first - 1;
    const RunState was = StateAt(r, after), now = StateAt(r, command.first);
    SimOptions words = command;
    auto last = [](const tooloptions::SettingList& list, const std::string& name) {
        tooloptions::SettingList one;
        for (const auto& e : list)
            if (e.first == name) one = {e};
        return one;
    };
    for (const auto& e : now.settings) {
        const tooloptions::SettingList there = last(now.settings, e.first), before = last(was.settings, e.first);
        if (there.front() == e && !SameSettings(there, before, r.cells, r.voxel)) words.settings.push_back(e);
    }
    if (now.skip != was.skip) {
        words.skip = now.skip;
        words.skipGiven = true;
    }
    if (now.threads > 0 && now.threads != was.threads && words.threads == 0) words.threads = now.threads;
    for (const RecordChange& c : r.changes)
        if (c.from > command.first && c.from - 1 < words.last) words.last = c.from - 1;
    if (words.last < words.first) return std::nullopt;
    if (words.snapshotAt != INT_MIN && words.snapshotAt > words.last) words.snapshotAt = INT_MIN;
    return MakeCommand(words);
}

int Planner::Refuse(int code, const std::string& line)
{
    p_.refusal = code;
    p_.refusalText = line;
    return code;
}

void Planner::Names()
{
    p_.out = WidenBytes(opt_.out);
    p_.written = row_->detail ? WidenBytes(opt_.detailOut) : p_.out;
    p_.snapshot = SnapshotBeside(p_.written);
    p_.record = RunRecordBeside(p_.written);
    if (opt_.mode == MODE_WAVELET_CONTINUE) p_.resumeFile = p_.snapshot;
    else if (opt_.mode == MODE_CONTINUE) p_.resumeFile = opt_.from.empty() ? p_.snapshot : WidenBytes(opt_.from);
    else if (opt_.mode == MODE_FROM_SNAPSHOT) p_.resumeFile = WidenBytes(opt_.from);
    else p_.resumeFile.clear();
    p_.resume = p_.resumeFile.empty() ? FileGrid{} : ReadFileGrid(p_.resumeFile);
    RunFiles& f = p_.files;
    f.base = p_.written;
    f.snapshot = p_.snapshot;
    f.record = p_.record;
    f.first = opt_.first;
    f.last = opt_.last;
    f.writesSnapshot = opt_.snapshotAt != INT_MIN;
    if (row_->detail) p_.baseFrames = ExistingFrames(p_.out, kFirstFrame, kLastFrame);
    p_.setup.cache = Narrow(FileNameOfPath(p_.written));
}

/// Whether the snapshot beside the cache is another cache's: another record lists
/// it, and this cache's record does not list it as it is.
bool Planner::SnapshotIsAnothers() const
{
    const RunFiles& f = p_.files;
    return f.others.Owner(FileNameOfPath(f.snapshot)) != nullptr && !f.ListsAsItIs(f.own.snapshot.frame, true);
}

/// When this cache's record lists the snapshot and another cache's record lists it
/// too, the file is nobody's: the refusal that names both records; else empty.
std::string Planner::SnapshotListedTwice() const
{
    const RunFiles& f = p_.files;
    if (!f.hasRecord || !f.own.hasSnapshot || !Exists(p_.snapshot)) return {};
    bool byNameOnly = false;
    const OtherCache* other = f.others.Owner(FileNameOfPath(p_.snapshot), &byNameOnly);
    if (other == nullptr || byNameOnly || !other->listsFiles || !other->read.hasSnapshot) return {};
    return Narrow(p_.snapshot) + " is listed both by " + Narrow(p_.record) + " and by " + Narrow(other->record) +
           ": a file two records list is nobody's, and no run goes on from it, writes over it or removes it";
}

/// Options a mode has no use for are refused rather than dropped.
int Planner::ModeOptions()
{
    const int m = opt_.mode;
    if (!opt_.from.empty() && !row_->fromGiven)
        return Refuse(bad_, "--from is for --mode continue and snapshot; " +
                                std::string(m == MODE_WAVELET_CONTINUE
                                                ? "detail-continue goes on from the snapshot beside --detail-out"
                                                : "this mode reads no file to go on from"));
    if (!row_->detail && (opt_.factorGiven || !opt_.detailOut.empty()))
        return Refuse(bad_, std::string(opt_.factorGiven ? "--factor" : "--detail-out") +
                                " is for --mode detail and detail-continue");
    return 0;
}

/// Whether `file` is the snapshot or a frame of the cache this run writes.
bool Planner::IsOwnFile(const std::wstring& file) const
{
    const std::wstring resolved = ResolvedFolderAndName(file);
    if (resolved == ResolvedFolderAndName(p_.snapshot)) return true;
    for (const FrameSeriesSplit& s : FrameSeriesSplits(file))
        if (ResolvedFolderAndName(s.base) == ResolvedFolderAndName(p_.written) &&
            (!p_.resume.read || s.frame == p_.resume.frame))
            return true;
    return false;
}

/// The record of this cache, the record of the run gone on from, and for the
/// detail modes the base run's.
/// This cache's record, and for the detail modes the base run's: read once, before the
/// journal is looked at.
int Planner::ReadOwn()
{
    std::string cause;
    RunFiles& f = p_.files;
    const int existing = ReadRunRecord(p_.record, &f.own, &cause);
    // A record that cannot be read says nothing of whose the files beside it are: only
    // a new run given --yes replaces it (and says what stays).
    if (existing < 0 && (!row_->newRun || !opt_.yes))
        return Refuse(failed_, "cannot read the run record " + Narrow(p_.record) + ": " + cause);
    f.hasRecord = existing > 0;
    if (!f.hasRecord) f.own = RunRecord{};
    existingDamaged_ = existing < 0;
    if (existingDamaged_) damagedCause_ = cause;
    // A staged snapshot is the run's only by its bytes, and never when another cache's
    // record lists the snapshot of the name they share.
    {
        const std::set<std::wstring> names = {FileNameOfPath(p_.snapshot)};
        const FolderCaches others(p_.written, &names);
        AdoptPendingSnapshot(f.own, p_.snapshot, others.Owner(FileNameOfPath(p_.snapshot)) != nullptr, files_);
    }

    if (row_->detail) {
        // The base run's record: its grid and settings, of a base run.
        basePath_ = RunRecordBeside(p_.out);
        const int read = ReadRunRecord(basePath_, &base_, &cause);
        if (read < 0) return Refuse(failed_, "cannot read the run record " + Narrow(basePath_) + ": " + cause);
        haveBase_ = read > 0;
        p_.hasBaseRecord = haveBase_;
        if (haveBase_) p_.baseRecord = base_;
        if (haveBase_ && base_.factor != 1.0f)
            return Refuse(bad_, Narrow(basePath_) + " records an Extra Detail run (factor " +
                                    ShortFloat(base_.factor) + "), not a base run: --out names the base run");
    }
    return 0;
}

/// Whether frames `first` to `last` are all listed and their files as listed; the
/// first that is not goes to `missing`.
bool Planner::FramesAsListed(const RunRecord& r, int first, int last, int* missing) const
{
    for (int frame = first; frame <= last; ++frame) {
        const RecordedFile* e = FindFrame(r, frame);
        if (e == nullptr || !AsListed(MakeOutputName(p_.written, frame), *e)) {
            if (missing) *missing = frame;
            return false;
        }
    }
    return true;
}

/// The command given again: what its record's journal says is left of it (RunJournal).
/// Nothing, when its frames (and snapshot, or a later chunk's) are there as listed;
/// else the rest of it from its own restart point: a new run from its start (exact,
/// and it costs only the chunk), a run that goes on from the snapshot it saved itself
/// inside its range, or from the file it went on from while that is as it was.
int Planner::Gate()
{
    if (const int r = ReadOwn()) return r;
    const RunFiles& f = p_.files;
    JournalQuery q;
    q.record = &f.own;
    q.hasRecord = f.hasRecord;
    q.command = opt_;
    q.baseRecord = haveBase_ ? &base_ : nullptr;
    q.newRun = row_->newRun;
    q.fromSnapshotMode = opt_.mode == MODE_FROM_SNAPSHOT;
    q.detail = row_->detail;
    q.snapshotAt = opt_.snapshotAt;
    q.written = p_.written;
    q.snapshot = p_.snapshot;
    q.recordPath = p_.record;
    q.resumeFile = p_.resumeFile;
    q.resumeRead = p_.resume.read;
    q.resumeFrame = p_.resume.frame;
    q.resumeOwn = !p_.resumeFile.empty() && (opt_.mode == MODE_WAVELET_CONTINUE || IsOwnFile(p_.resumeFile));
    q.baseAsRecorded = [this](const RunRecord& r, int first, int last) {
        std::wstring differs;
        return BaseAsRecorded(r, last, &differs) && BaseCovers(r, first, last);
    };
    // A command that would go on from the snapshot it is refused for is no way on.
    q.goOnFromTheRecord = [this](const RunRecord& r, int before) -> WayOn {
        return CommandFromTheRecord(r, before, SameFileName(p_.resumeFile, p_.snapshot));
    };
    q.commandText = CommandLine(opt_);
    q.commandOfLine = [this](const RunTask& line) {
        Command c;
        return CommandOfKey(line.command, p_.files.own.version, p_.written, &c) ? Offer(c) : std::string();
    };
    q.files = &files_;
    left_ = WhatIsLeft(q);
    const RunRecord& r = f.own;
    switch (left_.left) {
    case Left::Unknown:
        return 0;
    case Left::Refuse:
        return Refuse(left_.damaged ? failed_ : bad_, left_.refusal);
    case Left::Nothing:
    case Left::FinishRecord:
        p_.first = left_.line.first;
        p_.last = left_.line.last;
        p_.alreadyDone = true;
        p_.doneText = DoneText(left_.line.first, left_.line.last);
        if (left_.left == Left::FinishRecord) {
            // Stopped after its last file and before its record said so: what is left
            // is that line, and the temporaries the kill left.
            p_.finishTask = true;
            p_.toWrite = r;
            p_.files.Read();
        }
        return 0;
    case Left::RestFromSnapshot: {
        Command rest = opt_;
        rest.mode = row_->detail ? MODE_WAVELET_CONTINUE : MODE_CONTINUE;
        rest.from.clear();
        rest.first = left_.restFirst;
        rest.snapshotAt = INT_MIN;
        opt_ = rest;
        row_ = FindMode(rest.mode);
        Names();
        return 0;
    }
    case Left::Restore:
        Restore(r);
        return 0;
    case Left::Whole:
    case Left::RestFromFile:
        return 0;
    }
    return 0;
}

/// The run from its start as one run, the chain of commands that made the record's
/// frames up to the command's last: its grid, settings and threads are the record's.
void Planner::Restore(const RunRecord& r)
{
    const RunState state = StateAt(r, left_.restoreFirst);
    Command run = opt_;
    run.first = left_.restoreFirst;
    run.last = left_.line.last;
    if (left_.restoreFromFrame) {
        // The chain went on from a frame of the cache: from it again, with what was in
        // force for its frames (a grid a run that goes on takes from its file).
        run.mode = MODE_CONTINUE;
        run.from = Narrow(MakeOutputName(p_.written, run.first - 1));
        run.sizeGiven = run.voxelGiven = run.factorGiven = false;
    } else if (row_->detail) {
        // An Extra Detail run from its start takes its grid from the base frames.
        run.mode = MODE_WAVELET_START;
        run.from.clear();
        run.sizeGiven = run.voxelGiven = false;
        run.factor = r.factor;
        run.factorGiven = true;
    } else {
        run.mode = MODE_START;
        run.from.clear();
        std::copy(r.cells, r.cells + 3, run.cells);
        run.sizeGiven = true;
        run.voxel = r.voxel;
        run.voxelGiven = true;
    }
    run.settings = state.settings;
    run.skip = state.skip;
    run.skipGiven = true;
    run.threads = state.threads;
    run.snapshotAt = left_.restoreSnapshot ? r.snapshot.frame : INT_MIN;
    run.yes = false;
    opt_ = run;
    row_ = FindMode(run.mode);
    Names();
    p_.restoring = true;
    for (int frame = run.first; frame <= run.last; ++frame) {
        const RecordedFile* e = FindFrame(r, frame);
        if (e != nullptr && std::find(left_.broken.begin(), left_.broken.end(), frame) == left_.broken.end() &&
            files_.ByBytes(MakeOutputName(p_.written, frame), *e))
            p_.keepAsListed.push_back(frame);
    }
    // Every file of the chain that is not as listed is made again, the command's own
    // and those before it: all are named.
    std::vector<int> remade;
    for (int frame = run.first; frame <= run.last; ++frame)
        if (!std::binary_search(p_.keepAsListed.begin(), p_.keepAsListed.end(), frame)) remade.push_back(frame);
    std::string made;
    for (size_t i = 0; i < remade.size(); ++i) {
        size_t j = i;
        while (j + 1 < remade.size() && remade[j + 1] == remade[j] + 1) ++j;
        made += (made.empty() ? "" : ", ") + std::to_string(remade[i]) +
                (j > i ? " to " + std::to_string(remade[j]) : std::string());
        i = j;
    }
    const size_t count = remade.size() + (left_.restoreSnapshot ? 1 : 0);
    std::string what = remade.empty() ? std::string()
                                      : (remade.size() == 1 ? "frame " : "frames ") + made + " of " +
                                            Narrow(p_.written);
    if (left_.restoreSnapshot) what += (what.empty() ? "the snapshot " : " and the snapshot ") + Narrow(p_.snapshot);
    p_.notices.push_back(what + (count == 1 ? " is not" : " are not") + " as " + Narrow(p_.record) +
                         " lists; the run is simulated again " +
                         (left_.restoreFromFrame ? "from " + run.from + ", the frame its chunk went on from,"
                                                 : "from its start at frame " + std::to_string(run.first)) +
                         " to make " + (count == 1 ? "it" : "them") +
                         " again exactly, and its files that are as listed are kept");
}

/// The journal holds this command and the files of its range are its own.
bool Planner::Again() const
{
    return left_.left == Left::Whole || left_.left == Left::RestFromSnapshot || left_.left == Left::RestFromFile ||
           left_.left == Left::Restore;
}

std::string Planner::DoneText(int first, int last) const
{
    return (first == last ? "frame " + std::to_string(first) + " is"
                          : "frames " + std::to_string(first) + " to " + std::to_string(last) + " are") +
           std::string(opt_.snapshotAt != INT_MIN
                           ? ", with the snapshot after frame " + std::to_string(opt_.snapshotAt) + ","
                           : "") +
           " already in " + Narrow(p_.record) +
           " as this command makes them, and their files are those it lists: nothing to simulate";
}

/// A resume of this cache's own record that changes nothing may keep the frames
/// after its range (see SimRunPlan::mayKeepLater).
bool Planner::KeepsLater() const
{
    if (!haveSource_ || keptOptions_ || sourcePath_ != p_.record || !source_.ListsFiles()) return false;
    return HoldsAsListed(p_.last);
}

bool Planner::HoldsAsListed(int last) const
{
    RunRecord changes;
    AddChanges(changes, 0, was_, now_);
    if (changes.changes.empty()) return true;
    // What it changes is what the record holds for its frames (a go-on that keeps a
    // person's setting for the frames the person made): they come out as listed all the
    // same. The states are compared where either may change.
    const int first = FirstSimulated();
    RunRecord written = source_;
    CutAfter(written, resumeAt_);
    AddChanges(written, first, was_, now_);
    std::vector<int> at{first};
    for (const RecordChange& c : source_.changes)
        if (c.from > first && c.from <= last) at.push_back(c.from);
    return std::all_of(at.begin(), at.end(), [&](int frame) {
        const RunState mine = StateAt(written, frame), listed = StateAt(source_, frame);
        return mine.skip == listed.skip && mine.threads == listed.threads &&
               SameSettings(mine.settings, listed.settings, source_.cells, source_.voxel);
    });
}

int Planner::FirstSimulated() const
{
    if (IsResumeMode(opt_.mode) && p_.resume.read) return p_.resume.frame + 1;
    return opt_.first;
}

int Planner::Frames()
{
    const int r = FramesSimulated();
    p_.files.first = p_.first;
    p_.files.last = p_.last;
    return r;
}

/// The record written with the first frame: a new run's own; a resume's the record
/// it went on from, up to its resume point, with what it changed from there.
void Planner::RecordToWrite()
{
    RunRecord& w = p_.toWrite;
    const int first = FirstSimulated();
    if (haveSource_ && !row_->newRun && !keptOptions_) {
        w = source_;
        w.voxel = p_.setup.voxel;
        CutAfter(w, resumeAt_);
        std::erase_if(w.frames, [&](const RecordedFile& e) {
            return std::find(missingBefore_.begin(), missingBefore_.end(), e.frame) != missingBefore_.end();
        });
        AddChanges(w, first, was_, now_);
        if (sourcePath_ != p_.record || !w.ListsFiles()) {
            // The files it lists are another cache's, or none are listed: it holds
            // this cache from the first frame written on.
            w.frames.clear();
            w.baseFrames.clear();
            w.hasSnapshot = false;
            w.snapshot = RecordedFile{};
            w.since = first;
            // Their commands are that cache's too: given here, none of them is done.
            w.done.clear();
        } else if (KeepsLater() && source_ != w && missingBefore_.empty()) {
            // Frames rewritten as the record lists them leave the later ones the run's.
            p_.mayKeepLater = true;
            p_.listedBefore = source_;
            p_.listedBefore.voxel = p_.setup.voxel;
        }
    } else {
        w = RunRecord{};
        w.scene = p_.setup.scene;
        std::copy(p_.setup.cells, p_.setup.cells + 3, w.cells);
        w.voxel = p_.setup.voxel;
        w.factor = row_->detail ? p_.setup.factor : 1.0f;
        w.threads = p_.threads;
        w.skip = p_.setup.skip;
        w.settings = p_.setup.settings;
        // Frames made before, without a record this run could take, are not its.
        if (row_->goesOnFromFile) w.since = first;
    }
    w.version = kRunRecordVersion;
    w.cache = p_.setup.cache;
    // The journal: what this command is about to do, before its first write.
    RecordedFile from;
    const RecordedFile* digest = p_.resume.read ? Digest(p_.resumeFile) : nullptr;
    if (digest != nullptr) {
        from = *digest;
        from.frame = p_.resume.frame;
    }
    w.hasTask = true;
    const RunRecord& context = haveSource_ ? source_ : p_.files.own;
    w.task = TaskOf(KeyText(Settled(opt_, ContextAt(opt_, context, first, haveBase_ ? &base_ : nullptr))), left_,
                    p_.first, p_.last, digest != nullptr ? &from : nullptr, removal_);
    if (p_.restoring) {
        // The record stays the run's whole, with this command under way: each frame
        // made again is listed as it comes out, and the later chunks' files stay.
        const RunTask task = w.task;
        w = p_.files.own;
        w.hasTask = true;
        w.task = task;
        p_.mayKeepLater = true;
        p_.listedBefore = p_.files.own;
        p_.listedBefore.hasTask = false;
        p_.listedBefore.task = RunTask{};
    }
    w.version = kRunRecordVersion;
    w.cache = p_.setup.cache;
    p_.listedBefore.version = kRunRecordVersion;
    p_.listedBefore.cache = p_.setup.cache;
    p_.setup.factor = row_->detail ? p_.setup.factor : 1.0f;
}

/// Whether the base frames a detail record lists up to frame `upTo` are the base
/// run's frames now: as the base record lists them, else as their files are.
bool Planner::BaseAsRecorded(const RunRecord& detail, int upTo, std::wstring* differs) const
{
    for (const RecordedFile& f : detail.baseFrames) {
        if (f.frame > upTo) break;
        const std::wstring path = MakeOutputName(p_.out, f.frame);
        const RecordedFile* listed = haveBase_ ? FindFrame(base_, f.frame) : nullptr;
        bool same = false;
        // As the base record lists it (its size on disk), else by its bytes.
        same = listed != nullptr ? *listed == f && AsListed(path, f, false) : AsListed(path, f);
        if (!same) {
            *differs = path;
            return false;
        }
    }
    return true;
}

/// Whether a detail record names every base frame its frames `first` to `last` read
/// (F - 1 and F, those of the base run): a record of an older kvrsim, or one begun
/// while the base was still being written, cannot say what they were made from.
bool Planner::BaseCovers(const RunRecord& detail, int first, int last) const
{
    for (int frame = first; frame <= last; ++frame)
        for (int read = frame - 1; read <= frame; ++read) {
            if (!Exists(MakeOutputName(p_.out, read))) continue;
            if (!std::any_of(detail.baseFrames.begin(), detail.baseFrames.end(),
                             [read](const RecordedFile& f) { return f.frame == read; }))
                return false;
        }
    return true;
}

}  // namespace planning

using planning::Planner;

SimRunPlan MakeSimRunPlan(const Command& opt, int exitBadCommand, int exitFailed, int exitBusy, bool offers,
                          const ListedFiles* digests)
{
    SimRunPlan plan;
    Planner(opt, plan, exitBadCommand, exitFailed, exitBusy, offers, digests).Make();
    if (plan.refusal != 0) plan.notices.clear();
    return plan;
}

std::optional<Command> GoOnFrom(const Command& opt, int after, bool fromSnapshot, int last, bool yes)
{
    // A detail run goes on only from its snapshot.
    if (IsDetailMode(opt.mode) && !fromSnapshot) return std::nullopt;
    SimOptions o;
    o.out = opt.out;
    o.detailOut = opt.detailOut;
    o.mode = IsDetailMode(opt.mode) ? MODE_WAVELET_CONTINUE : MODE_CONTINUE;
    if (!IsDetailMode(opt.mode) && !fromSnapshot) o.from = NarrowPath(MakeOutputName(WidenBytes(opt.out), after));
    o.first = after + 1;
    o.last = std::max(last, after + 1);
    o.framesGiven = true;
    o.threads = opt.threads;
    if (opt.snapshotAt != INT_MIN && opt.snapshotAt > after && opt.snapshotAt <= o.last) o.snapshotAt = opt.snapshotAt;
    o.yes = yes;
    return MakeCommand(o);
}

std::string Offered(const std::optional<Command>& command, int jobFirst, int jobLast, const std::string& refused,
                    int exitBad, int exitFailed, int exitBusy, const ListedFiles* digests)
{
    if (!command) return {};
    const std::string line = CommandLine(*command);
    // Never the command refused, never frames outside the job.
    if (line == refused || command->first < jobFirst || command->last > jobLast) return {};
    const SimRunPlan plan = MakeSimRunPlan(*command, exitBad, exitFailed, exitBusy, false, digests);
    return plan.refusal == 0 ? line : std::string();
}

}  // namespace simscene
