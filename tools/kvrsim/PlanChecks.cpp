// The checks of a command the gate does not know (see Planner.h): what it would read,
// write over or remove, and whose each file is.
#include "tools/kvrsim/Planner.h"

namespace simscene::planning {

int Planner::Records()
{
    std::string cause;
    RunFiles& f = p_.files;
    f.Read();
    if (!row_->goesOnFromFile) return 0;

    if (opt_.mode == MODE_WAVELET_CONTINUE || IsOwnFile(p_.resumeFile)) {
        sourcePath_ = p_.record;
        // The snapshot a resume without --from goes on from is gone: the record says
        // where else the run can go on from.
        if (f.hasRecord && !p_.resume.read && !Exists(p_.resumeFile) && SameFileName(p_.resumeFile, p_.snapshot)) {
            std::string line = "the snapshot " + Narrow(p_.snapshot) + " is missing" +
                               (f.own.hasSnapshot ? ", which " + Narrow(p_.record) + " lists after frame " +
                                                        std::to_string(f.own.snapshot.frame)
                                                  : std::string());
            const WayOn way = CommandFromTheRecord(f.own, INT_MAX);
            line += way.command.empty() ? "; nothing of the run is left to go on from"
                                        : way.Text("the run's last frame");
            return Refuse(bad_, line);
        }
        // The snapshot's name is shared by the caches of one name in every format:
        // one that another cache's record lists is that cache's.
        if (SameFile(p_.resumeFile, p_.snapshot)) {
            if (const std::string busy = LockBusyText(p_.snapshot); !busy.empty())
                return Refuse(busy_, busy + kBusyAgain);
        }
        if (SameFile(p_.resumeFile, p_.snapshot))
            if (const std::string twice = SnapshotListedTwice(); !twice.empty()) return Refuse(bad_, twice);
        if (SameFile(p_.resumeFile, p_.snapshot) && SnapshotIsAnothers()) {
            std::string line = Narrow(p_.snapshot) + " is " + f.others.Whose(FileNameOfPath(p_.snapshot)) +
                               ", not a file of " + Narrow(p_.written);
            const WayOn way = f.hasRecord ? CommandFromTheRecord(f.own, INT_MAX) : WayOn{};
            line += way.command.empty() ? "; go on from a frame of this cache with --from"
                                        : way.Text("the run's last file");
            return Refuse(bad_, line);
        }
        if (f.hasRecord) {
            source_ = f.own;
            haveSource_ = true;
            if (source_.cache != p_.setup.cache)
                p_.notices.push_back("the run record " + Narrow(p_.record) + " names the cache " + source_.cache +
                                     ": its cache line is brought up to date");
        }
    } else if (const int r = SeriesRecord()) {
        return r;
    }
    if (haveSource_) {
        if (opt_.mode != MODE_WAVELET_CONTINUE && source_.factor != 1.0f)
            return Refuse(bad_, Narrow(sourcePath_) + " records an Extra Detail run (factor " +
                                    ShortFloat(source_.factor) +
                                    "): go on with --mode detail-continue, --detail-out " + opt_.out +
                                    " and the base run's --out");
        if (p_.resume.read) {
            // Given again, the command goes on from the file it went on from at its
            // start, as the journal keeps it (a new run's record no longer lists it).
            const bool journaled = left_.left == Left::RestFromFile;
            if (!journaled)
                if (const int r = RefuseAFileNotOfTheRun()) return r;
            if (const int r = RefuseARunNotWhole()) return r;
            if (const int r = RefuseAnotherBase()) return r;
        }
    } else if (p_.resume.read && !opt_.yes) {
        return Refuse(bad_, "no run record " + Narrow(sourcePath_) + " for " + Narrow(p_.resumeFile) +
                                ": the record is missing, so the settings that made it are unknown; --yes goes on with the scene's "
                                "settings and those given by --set");
    }
    return 0;
}

/// The record of the series a --from elsewhere belongs to: each way of reading its
/// name as a frame of a series (for a snapshot, the caches of its name), of those
/// with a record the one that lists the file.
int Planner::SeriesRecord()
{
    std::vector<std::wstring> bases;
    if (IsSnapshotName(p_.resumeFile)) {
        const FramePathParts parts = SplitFramePath(p_.resumeFile);
        const std::wstring stem = parts.directory + parts.name;
        const std::wstring own = SplitFramePath(p_.written).extension;
        bases.push_back(stem + own);
        for (const wchar_t* ending : {L".kvc", L".f3d", L".vdb"})
            if (ending != own) bases.push_back(stem + ending);
    } else {
        for (const FrameSeriesSplit& s : FrameSeriesSplits(p_.resumeFile))
            if (!p_.resume.read || s.frame == p_.resume.frame) bases.push_back(s.base);
    }
    sourcePath_ = bases.empty() ? RunRecordBeside(p_.resumeFile) : RunRecordBeside(bases.front());
    std::vector<std::pair<std::wstring, RunRecord>> found, listing;
    for (const std::wstring& base : bases) {
        RunRecord r;
        std::string cause;
        const std::wstring path = RunRecordBeside(base);
        const int read = ReadRunRecord(path, &r, &cause);
        if (read < 0) return Refuse(failed_, "cannot read the run record " + Narrow(path) + ": " + cause);
        if (read == 0) continue;
        found.emplace_back(path, r);
        if (p_.resume.read && Describes(r).empty()) listing.emplace_back(path, r);
    }

    if (found.empty()) return 0;
    // Several records: the one that lists the file; none, the first names why.
    const auto& chosen = listing.empty() ? found : listing;
    if (chosen.size() > 1) {
        std::string names;
        for (size_t i = 0; i < chosen.size(); ++i)
            names += (i == 0 ? "" : i + 1 == chosen.size() ? " and " : ", ") + Narrow(chosen[i].first);
        return Refuse(bad_, Narrow(p_.resumeFile) + " may be a file of the runs recorded in " + names +
                                ": copy it beside the cache it belongs to and go on there");
    }
    sourcePath_ = chosen.front().first;
    source_ = chosen.front().second;
    haveSource_ = true;
    return 0;
}

/// Empty when `record` lists the file gone on from as the run wrote it; else why not.
std::string Planner::Describes(const RunRecord& record)
{
    if (!record.ListsFiles()) return {};
    const int frame = p_.resume.frame;
    const bool snapshot = IsSnapshotName(p_.resumeFile);
    const RecordedFile* entry = snapshot ? (record.hasSnapshot ? &record.snapshot : nullptr)
                                         : FindFrame(record, frame);
    if (entry == nullptr || entry->frame != frame) {
        if (snapshot)
            return record.hasSnapshot ? "the run's snapshot is of frame " + std::to_string(record.snapshot.frame)
                                      : "the run wrote no snapshot that it still holds";
        if (record.since >= 0 && frame < record.since)
            return "the record holds the run from frame " + std::to_string(record.since) + " on";
        return "the record holds no frame " + std::to_string(frame);
    }
    std::string cause;
    const RecordedFile* digest = Digest(p_.resumeFile, &cause);
    if (digest == nullptr) return "it cannot be read: " + cause;
    if (digest->size != entry->size || digest->digest != entry->digest)
        return std::string("it differs from the ") + (snapshot ? "snapshot" : "frame " + std::to_string(frame)) +
               " the run wrote";
    return {};
}

/// A file that the record does not list as the run wrote it is another run's.
int Planner::RefuseAFileNotOfTheRun()
{
    const std::string why = Describes(source_);
    if (why.empty()) return 0;
    std::string line = Narrow(p_.resumeFile) + " is not a file of the run recorded in " + Narrow(sourcePath_) +
                       " (" + why + ")";
    const WayOn way = sourcePath_ == p_.record ? CommandFromTheRecord(source_, INT_MAX) : WayOn{};
    line += way.command.empty() ? "; a run going on from it needs its own record" : way.Text("the run's last file");
    return Refuse(bad_, line);
}

/// A run that goes on from a file continues the frames before it: each frame its
/// record lists before the resume point must still be there as written (its size;
/// the file gone on from was compared whole). The first that is not is named.
int Planner::RefuseARunNotWhole()
{
    // Into another cache the record written begins at the first frame simulated: only
    // this cache's own earlier frames are continued.
    if (!source_.ListsFiles() || sourcePath_ != p_.record) return 0;
    for (const RecordedFile& f : source_.frames) {
        if (f.frame >= p_.resume.frame) break;
        const std::wstring path = MakeOutputName(p_.written, f.frame);
        if (AsListed(path, f, false)) continue;
        const bool there = Exists(path);
        std::string line = Narrow(path) + (there ? " is not the frame " + std::to_string(f.frame) + " the run wrote"
                                                 : " is missing") +
                           ", which " + Narrow(sourcePath_) + " lists before the frame " + Narrow(p_.resumeFile) +
                           " goes on from: the run is not whole";
        // From the run's own snapshot the frames after it come out exact without the
        // missing one: with --yes the run goes on, naming what it does not have.
        const bool fromSnapshot = SameFile(p_.resumeFile, p_.snapshot);
        if (fromSnapshot && opt_.yes) {
            std::vector<int> gone;
            for (const RecordedFile& e : source_.frames)
                if (e.frame <= p_.resume.frame && !AsListed(MakeOutputName(p_.written, e.frame), e, false))
                    gone.push_back(e.frame);
            missingBefore_ = gone;
            p_.notices.push_back(FramesText(p_.written, gone) + " that " + Narrow(sourcePath_) +
                                 " lists before the snapshot " + (gone.size() == 1 ? "is" : "are") +
                                 " missing or changed: the run goes on from the snapshot without " +
                                 (gone.size() == 1 ? "it" : "them") + ", and the record no longer lists " +
                                 (gone.size() == 1 ? "it" : "them"));
            return 0;
        }
        // From the snapshot the exact restart point is offered (one command a line):
        // the frames after it come out as the uninterrupted run's, the later ones kept.
        if (fromSnapshot) {
            Command yes = opt_;
            yes.yes = true;
            if (const std::string command = Offer(yes); !command.empty())
                return Refuse(bad_, line + "; to go on from the snapshot without it: " + command);
        }
        if (const WayOn way = CommandFromTheRecord(source_, f.frame); !way.command.empty())
            line += way.Text("its last frame before it");
        return Refuse(bad_, line);
    }
    return 0;
}

/// A detail run that goes on is made over the base frames its record lists: a base
/// run simulated again since is another base.
int Planner::RefuseAnotherBase()
{
    std::wstring differs;
    if (opt_.mode != MODE_WAVELET_CONTINUE) return 0;
    // A record that names no base frame for some detail frame (an older kvrsim's)
    // cannot tell a base simulated again: the run goes on over it only when told to.
    if (!source_.frames.empty() && !opt_.yes &&
        !BaseCovers(source_, source_.frames.front().frame, std::min(p_.resume.frame, source_.frames.back().frame))) {
        Command yes = opt_;
        yes.yes = true;
        const std::string command = Offer(yes);
        return Refuse(bad_, Narrow(sourcePath_) + " does not say which base frames the detail frames were made "
                            "from (a record of an older kvrsim), so a base simulated again since cannot be told" +
                            (command.empty() ? std::string("; no command goes on over the base as it is now")
                                             : "; to go on over the base as it is now: " + command));
    }
    if (BaseAsRecorded(source_, p_.resume.frame, &differs)) return 0;
    const std::string command = NewDetailCommand();
    return Refuse(bad_, "the base frame " + Narrow(differs) + " is not the one the detail frames were made from "
                        "(as " + Narrow(sourcePath_) + " records it): the base run was simulated again" +
                        (command.empty() ? std::string("; no new detail run over it is accepted here")
                                         : "; a new detail run over it: " + command));
}

/// A detail run reads a base frame only when its bytes are the ones the base run's
/// record lists (a frame restored from the wrong backup is no frame of the base run):
/// the first that is not is named, with the base command that makes it again.
int Planner::RefuseABaseFrameNotTheBaseRuns()
{
    if (!row_->detail || !haveBase_ || !base_.ListsFiles()) return 0;
    for (int frame = p_.first - 1; frame <= p_.last; ++frame) {
        const RecordedFile* listed = FindFrame(base_, frame);
        const std::wstring path = MakeOutputName(p_.out, frame);
        // A frame not written yet is the base run's to write (the start waits for it).
        if (listed == nullptr || !Exists(path) || files_.ByBytes(path, *listed)) continue;
        std::string command;
        for (auto d = base_.done.rbegin(); d != base_.done.rend(); ++d) {
            if (d->first > frame || d->last < frame) continue;
            Command made;
            if (CommandOfKey(d->command, base_.version, p_.out, &made))
                command = Offered(made, made.first, made.last, std::string(), bad_, failed_, busy_, &files_);
            break;
        }
        return Refuse(bad_, "the base frame " + Narrow(path) + " is not the one " + Narrow(basePath_) +
                                " lists: the base run did not write it, and the detail frames are not made from it" +
                                (command.empty() ? std::string("; no command of the base run makes it again")
                                                 : "; the base command that makes it again: " + command));
    }
    return 0;
}

int Planner::RefuseABaseWithoutDetailChannels()
{
    if (!row_->detail || offers_) return 0;
    std::string name;
    const FileGrid g = BaseFrameGrid(&name);
    constexpr ChannelMask kNeeded = CHANNEL_VEL | CHANNEL_TEX | CHANNEL_HFENERGY;
    if (!g.read || g.mask == 0 || (g.mask & kNeeded) == kNeeded) return 0;
    return Refuse(failed_, "the base frame " + name +
                               " lacks the Extra Detail channels: simulate the base with --set eigMode=1");
}

/// A new detail run of this command's names and frames, replacing the cache.
std::string Planner::NewDetailCommand() const
{
    Command o = opt_;
    o.mode = MODE_WAVELET_START;
    // The whole detail cache over the new base, not the frames after the resume alone.
    if (haveSource_ && !source_.frames.empty()) o.first = std::min(o.first, source_.frames.front().frame);
    o.snapshotAt = o.snapshotAt != INT_MIN && o.snapshotAt >= o.first ? o.snapshotAt : INT_MIN;
    if (!o.factorGiven && haveSource_) {
        o.factor = source_.factor;
        o.factorGiven = true;
    }
    // The chunk's step threads, as its record keeps them: another count makes other frames.
    if (o.threads == 0 && haveSource_) o.threads = StateAt(source_, p_.resume.read ? p_.resume.frame : o.first).threads;
    o.yes = true;
    return Offer(o);
}

/// The command that goes on from the latest file `record` (this cache's) lists
/// before frame `before` that is still there as written; empty when there is none.
WayOn Planner::CommandFromTheRecord(const RunRecord& record, int before, bool notFromSnapshot) const
{
    WayOn way;
    if (!record.ListsFiles()) return way;
    // A resume checks every frame the record lists before its file: only a file after
    // none that is missing or of another size is offered. `firstBad` is the first frame
    // not as listed that the caller or this look knows of.
    int firstBad = before;
    for (const RecordedFile& f : record.frames) {
        if (f.frame >= before) break;
        if (!AsListed(MakeOutputName(p_.written, f.frame), f, false)) {
            firstBad = f.frame;
            before = f.frame + 1;
            break;
        }
    }
    const int end = std::max(opt_.last, 0);
    // The snapshot is the exact restart point: offered first, even where frames after
    // it are listed (from it they come out as listed).
    if (!notFromSnapshot && record.hasSnapshot && record.snapshot.frame < before &&
        AsListed(p_.snapshot, record.snapshot)) {
        way.command = Offer(GoOnFrom(opt_, record.snapshot.frame, true, std::max(end, record.snapshot.frame + 1)));
        return way;
    }
    if (row_->detail) return way;
    // The latest frame as written: from it the run goes on past what the record lists,
    // when it lists nothing after it.
    const RecordedFile* latest = nullptr;
    for (auto f = record.frames.rbegin(); f != record.frames.rend() && latest == nullptr; ++f)
        if (f->frame < before && AsListed(MakeOutputName(p_.written, f->frame), *f)) latest = &*f;
    const bool past = latest != nullptr && latest->frame == record.frames.back().frame;
    if (past) {
        way.command = Offer(GoOnFrom(opt_, latest->frame, false, std::max(end, latest->frame + 1)));
        if (!way.command.empty()) return way;
    }
    // A frame the record's last chunk went on from: from it, that chunk's frames come out
    // as it made them (not those of chunks after it). Offered when it makes something
    // the record is missing: a frame of the chunk, or the snapshot the command saves.
    std::vector<const RunTask*> chunks;
    for (const RunTask& d : record.done)
        if (d.first - 1 < before && d.last >= record.frames.back().frame &&
            GoesOnFromAFrame(d, record.version, p_.written))
            chunks.push_back(&d);
    std::sort(chunks.begin(), chunks.end(), [](const RunTask* a, const RunTask* b) { return a->first > b->first; });
    for (const RunTask* d : chunks) {
        const int from = d->first - 1;
        const RecordedFile* listed = FindFrame(record, from);
        if (listed == nullptr || !AsListed(MakeOutputName(p_.written, from), *listed)) continue;
        const std::optional<Command> again = GoOnFrom(opt_, from, false, std::max(end, d->last));
        const bool snapshotMissing = again && again->snapshotAt != INT_MIN &&
                                     !(record.hasSnapshot && record.snapshot.frame >= again->snapshotAt);
        if (firstBad > d->last && !snapshotMissing) continue;
        way.command = Offer(again);
        if (way.command.empty()) continue;
        // Named as the file it reads unless it is the latest.
        way.fromChunkStart = latest == nullptr || latest->frame != from;
        return way;
    }
    // From a frame the run went on past, the frames it makes again differ from the ones
    // the record lists after it.
    if (latest != nullptr && !past) {
        way.command = Offer(GoOnFrom(opt_, latest->frame, false, std::max(end, latest->frame + 1)));
        way.differs = !way.command.empty();
    }
    return way;
}

int Planner::FramesSimulated()
{
    p_.first = opt_.first;
    p_.last = opt_.last;
    if (opt_.mode == MODE_FROM_SNAPSHOT) return RefuseWritingTheFileReadFirst();
    if (!IsResumeMode(opt_.mode) || !p_.resume.read) return 0;
    const int after = p_.resume.frame;
    if (after >= kLastFrame)
        return Refuse(bad_, Narrow(p_.resumeFile) + " holds frame " + std::to_string(after) +
                                ", the last a run may simulate");
    p_.first = after + 1;
    const std::string of = Narrow(p_.resumeFile);
    if (p_.first > p_.last) {
        std::string line = "the run goes on after frame " + std::to_string(after) + " of " + of + ", so --frames " +
                           std::to_string(opt_.first) + " " + std::to_string(opt_.last) +
                           " leaves nothing to simulate: give an end frame of " + std::to_string(p_.first) + " or more";
        // Its range made by another chunk of the record (a person's redo of it) names
        // that command, as it is accepted when given.
        if (haveSource_ && sourcePath_ == p_.record)
            for (auto d = source_.done.rbegin(); d != source_.done.rend(); ++d) {
                if (d->first > opt_.first || d->last < opt_.last) continue;
                Command made;
                const std::string maker = CommandOfKey(d->command, source_.version, p_.written, &made) &&
                                                  IsResumeMode(made.mode)
                                              ? Offer(made)
                                              : std::string();
                if (!maker.empty())
                    line += "; frames " + std::to_string(d->first) + " to " + std::to_string(d->last) +
                            " were made by another command: " + maker;
                break;
            }
        return Refuse(bad_, line);
    }
    // A --frames A after the frame gone on from would have the run simulate and
    // rewrite the frames between them, which another task of a farm may be writing.
    if (opt_.first > p_.first) {
        Command right = opt_;
        right.first = p_.first;
        const std::string command = Offer(right);
        return Refuse(bad_, "--frames " + std::to_string(opt_.first) + " " + std::to_string(opt_.last) +
                                " begins after frame " + std::to_string(p_.first) + ", the first after " + of +
                                ": the run would simulate and rewrite " +
                                (p_.first + 1 == opt_.first ? "frame " + std::to_string(p_.first)
                                                            : "frames " + std::to_string(p_.first) + " to " +
                                                                  std::to_string(opt_.first - 1)) +
                                " too" +
                                (command.empty() ? std::string()
                                                 : "; to simulate frames " + std::to_string(p_.first) + " to " +
                                                       std::to_string(opt_.last) + ": " + command));
    }
    if (opt_.snapshotAt != INT_MIN && opt_.snapshotAt < p_.first)
        return Refuse(bad_, "--snapshot-at " + std::to_string(opt_.snapshotAt) + " lies before frame " +
                                std::to_string(p_.first) + ", the first the run simulates (it resumes after frame " +
                                std::to_string(after) + " of " + of + ")");

    // The run's frames: what they replace, and what stays of an earlier run after them.
    std::vector<int> replaced, later;
    for (int f : p_.files.existing) {
        if (f >= p_.first && f <= p_.last) replaced.push_back(f);
        if (f > p_.last) later.push_back(f);
    }
    if (const int r = RefuseWritingTheFileReadFirst()) return r;
    const bool fromSnapshot = IsSnapshotName(p_.resumeFile);
    const bool snapshotReplaced = opt_.snapshotAt != INT_MIN && SameFile(p_.snapshot, p_.resumeFile);
    if (replaced.empty() && later.empty() && !snapshotReplaced && opt_.first == p_.first && !fromSnapshot) return 0;
    // Making files of its chain again, the run keeps those that are as listed: its own
    // line says so.
    if (p_.restoring) return 0;
    std::string line = "the run resumes after frame " + std::to_string(after) + " of " +
                       (fromSnapshot ? "the snapshot " : "") + of + " and simulates " +
                       (p_.first == p_.last ? "frame " + std::to_string(p_.first)
                                            : "frames " + std::to_string(p_.first) + " to " +
                                                  std::to_string(p_.last));
    if (!replaced.empty()) line += "; it replaces " + FrameRange(p_.written, replaced.front(), replaced.back());
    if (!later.empty()) {
        line += "; " + FrameRange(p_.written, later.front(), later.back()) + (later.size() == 1 ? " stays" : " stay");
        const bool listed = std::any_of(later.begin(), later.end(), [&](int f) { return FindFrame(source_, f) != nullptr; });
        line += KeepsLater() && listed ? " in the record only if the frames the run rewrites come out as it lists them"
                                       : " from an earlier run, which the record no longer holds";
    }
    if (snapshotReplaced)
        line += "; the snapshot it resumes from is replaced after frame " + std::to_string(opt_.snapshotAt);
    p_.notices.push_back(line);
    return 0;
}

/// The file gone on from is read; a frame written over it would leave nothing to
/// go on from again.
int Planner::RefuseWritingTheFileReadFirst()
{
    for (int f : p_.files.existing) {
        if (f < p_.first || f > p_.last) continue;
        if (SameFile(MakeOutputName(p_.written, f), p_.resumeFile))
            return Refuse(bad_, Narrow(p_.resumeFile) + " is frame " + std::to_string(f) +
                                    " of the run, which would replace it");
    }
    return 0;
}

/// What the run writes may not be what it reads, nor another cache's file, nor
/// another run's cache (a new run without --yes), nor something that cannot be
/// written; what a --yes run removes is what its own record lists.
int Planner::Collisions()
{
    RunFiles& f = p_.files;
    if (row_->detail) {
        if (const int r = DetailCollisions()) return r;
    }
    // A frame of the range that another cache's record lists (pyro20001.kvc is frame
    // 1 of pyro2.kvc and frame 20001 of pyro.kvc), or that another run is writing.
    for (int frame : f.claimed) {
        if (frame < p_.first || frame > p_.last) continue;
        const std::wstring path = MakeOutputName(p_.written, frame);
        return Refuse(bad_, Narrow(path) + ", which the run would write as its frame " + std::to_string(frame) +
                                ", is " + f.others.Whose(FileNameOfPath(path)) + ": give the cache a name of its own");
    }
    // A snapshot another run is writing now (the cache of another format of this
    // name, whose record may not list it yet) is that run's.
    const std::string snapshotBusy = LockBusyText(p_.snapshot);
    if (!snapshotBusy.empty() && opt_.snapshotAt != INT_MIN) return Refuse(busy_, snapshotBusy + kBusyAgain);
    // A snapshot another cache's record names as being put in place is that cache's,
    // whether or not the name holds a file yet.
    if (const OtherCache* owner = f.others.Owner(FileNameOfPath(p_.snapshot));
        opt_.snapshotAt != INT_MIN && owner != nullptr && StagesSnapshot(*owner))
        return Refuse(bad_, "--snapshot-at " + std::to_string(opt_.snapshotAt) + " would write " +
                                Narrow(p_.snapshot) + ", " + f.others.Whose(FileNameOfPath(p_.snapshot)) +
                                ", which a stopped run of it was putting in place: give the cache a name of its own");
    if (opt_.snapshotAt != INT_MIN)
        if (const std::string twice = SnapshotListedTwice(); !twice.empty()) return Refuse(bad_, twice);
    const bool snapshotAnothers = Exists(p_.snapshot) && (!snapshotBusy.empty() || SnapshotIsAnothers());
    if (opt_.snapshotAt != INT_MIN && snapshotAnothers)
        return Refuse(bad_, "--snapshot-at " + std::to_string(opt_.snapshotAt) + " would write over " +
                                Narrow(p_.snapshot) + ", " + f.others.Whose(FileNameOfPath(p_.snapshot)) +
                                ": give the cache a name of its own");
    // Something in the way at the snapshot's or the record's own name (a folder, a
    // pipe) is found now, not after every frame was simulated; a missing folder is
    // made by the start, whose output check names any other fault of the folder.
    if (opt_.snapshotAt != INT_MIN && Exists(p_.snapshot)) {
        const std::wstring cause = WriteCause(p_.snapshot);
        if (!cause.empty()) return Refuse(failed_, "cannot write the snapshot " + Narrow(p_.snapshot) + ": " + Narrow(cause));
    }
    if (Exists(p_.record)) {
        if (const std::wstring cause = WriteCause(p_.record); !cause.empty())
            return Refuse(failed_, "cannot write the run record " + Narrow(p_.record) + ": " + Narrow(cause));
    }
    const bool snapshotThere = Exists(p_.snapshot) && !snapshotAnothers && !SameFile(p_.snapshot, p_.resumeFile);
    p_.locksSnapshot = opt_.snapshotAt != INT_MIN || (!p_.resumeFile.empty() && SameFile(p_.snapshot, p_.resumeFile));
    if (row_->newRun) {
        if (!opt_.yes) {
            // Given again, the frames of its range and the snapshot its record lists are
            // the command's own.
            // Restoring, the later chunks' files are the run's, which it keeps.
            const bool foreign = !p_.restoring && std::any_of(f.existing.begin(), f.existing.end(), [&](int frame) {
                return !Again() || frame < p_.first || frame > p_.last;
            });
            const bool snapshotForeign = !p_.restoring && snapshotThere &&
                                         !(Again() && f.hasRecord && f.ListsAsItIs(f.own.snapshot.frame, true));
            if (foreign || snapshotForeign) return RefuseAnotherRunsFiles(snapshotThere);
            // A record whose files are gone is this run's only when it is of this run's
            // grid and settings (by value): another run's is its history.
            if (f.hasRecord && !Again() && !RecordOfThisRun(f.own))
                return Refuse(bad_, Narrow(p_.record) + " is the record of another run; a new run replaces it only "
                                    "with --yes");
            return 0;
        }
        // A damaged record lists nothing that can be removed: it is replaced, and what
        // its run left stays, said so rather than left unlisted without a word.
        if (existingDamaged_) {
            std::vector<int> stay;
            for (int frame : f.existing)
                if (frame < p_.first || frame > p_.last) stay.push_back(frame);
            const bool snapshotStays = snapshotThere;
            std::string line = "--yes replaces the damaged run record " + Narrow(p_.record) + " (" +
                               damagedCause_ + ")";
            if (stay.empty() && !snapshotStays) {
                line += "; no file of its run lies outside the frames this run writes";
            } else {
                line += "; what it listed cannot be told, so ";
                if (!stay.empty()) line += FramesText(p_.written, stay);
                if (snapshotStays) line += (stay.empty() ? "the snapshot " : " and the snapshot ") + Narrow(p_.snapshot);
                line += std::string(stay.size() + (snapshotStays ? 1 : 0) == 1 ? " stays" : " stay") +
                        ", listed in no record";
            }
            p_.notices.push_back(line);
        }
        // A new run replaces the cache as a whole: the files its record lists, as it
        // wrote them, that it does not write itself go; never the file it goes on
        // from, and without a record nothing (its frames are replaced as written).
        if (f.hasRecord && f.own.ListsFiles()) {
            for (const RecordedFile& e : f.own.frames) {
                const std::wstring path = MakeOutputName(p_.written, e.frame);
                // Removed only when its bytes are those the record lists: a file of the
                // name that merely has its size (another run's, copied there) stays.
                if ((e.frame < p_.first || e.frame > p_.last) && AsListed(path, e) &&
                    f.others.Owner(FileNameOfPath(path)) == nullptr && !SameFile(path, p_.resumeFile))
                    p_.toRemove.push_back(path);
            }
            if (const std::string twice = SnapshotListedTwice(); !twice.empty() && snapshotThere)
                return Refuse(bad_, twice);
            if (snapshotThere && f.own.hasSnapshot && AsListed(p_.snapshot, f.own.snapshot)) {
                p_.toRemove.push_back(p_.snapshot);
                p_.locksSnapshot = true;
            }
            for (const std::wstring& path : p_.toRemove) {
                int frame = 0;
                if (path == p_.snapshot) {
                    removal_.removeSnapshot = true;
                    removal_.removedSnapshot = f.own.snapshot;
                } else if (ParseFrameName(p_.written, FileNameOfPath(path), &frame) && FindFrame(f.own, frame)) {
                    removal_.remove.push_back(*FindFrame(f.own, frame));
                }
            }
        }
        // Given again after a kill, what its journal says it was removing and did not.
        if (Again()) {
            for (const RecordedFile& e : left_.line.remove) {
                const std::wstring path = MakeOutputName(p_.written, e.frame);
                if (e.frame >= p_.first && e.frame <= p_.last) continue;
                if (std::find(p_.toRemove.begin(), p_.toRemove.end(), path) == p_.toRemove.end() &&
                    AsListed(path, e) && f.others.Owner(FileNameOfPath(path)) == nullptr)
                    p_.toRemove.push_back(path);
                removal_.remove.push_back(e);
            }
            if (left_.line.removeSnapshot) {
                removal_.removeSnapshot = true;
                removal_.removedSnapshot = left_.line.removedSnapshot;
                if (std::find(p_.toRemove.begin(), p_.toRemove.end(), p_.snapshot) == p_.toRemove.end() &&
                    AsListed(p_.snapshot, left_.line.removedSnapshot) &&
                    f.others.Owner(FileNameOfPath(p_.snapshot)) == nullptr) {
                    p_.toRemove.push_back(p_.snapshot);
                    p_.locksSnapshot = true;
                }
            }
        }
        for (const std::wstring& path : p_.toRemove)
            if (const std::string cause = RemovalFault(path); !cause.empty())
                return Refuse(failed_, "cannot remove " + Narrow(path) + ", a file of the earlier run that --yes "
                                       "replaces: " + cause);
    } else if (haveSource_ && sourcePath_ != p_.record && !opt_.yes && p_.resume.read) {
        // Going on from another cache's file into a cache with a record of its own:
        // its frames after the resume point are replaced, as any resume replaces
        // them, but a record that holds frames before it would lose them.
        std::vector<int> held;
        if (existingDamaged_) held.push_back(p_.resume.frame);
        for (const RecordedFile& e : f.own.frames)
            if (f.hasRecord && e.frame <= p_.resume.frame) held.push_back(e.frame);
        if (!held.empty())
            return Refuse(bad_, Narrow(p_.record) + " holds " +
                                    (existingDamaged_ ? std::string("frames") : FramesText(p_.written, held)) +
                                    " of a run other than the one " + Narrow(p_.resumeFile) +
                                    " belongs to; going on into it replaces that record only with --yes");
    } else if (opt_.yes && p_.resume.read && f.hasRecord && (!haveSource_ || sourcePath_ != p_.record)) {
        // --yes going on from a file without this cache's record: the record there
        // is replaced, and what it held is said.
        std::vector<int> frames;
        for (const RecordedFile& e : f.own.frames) frames.push_back(e.frame);
        const std::string settings = SettingsText(StateAt(f.own, INT_MAX));
        p_.notices.push_back("--yes replaces the run record " + Narrow(p_.record) + ", which held " +
                             (settings.empty() ? std::string("the scene's settings") : settings) + " and " +
                             (frames.empty() ? std::string("no frame") : FramesText(p_.written, frames)));
    }
    return 0;
}

/// Whether `r` is of the run this new run makes: its scene, grid, voxel size and
/// factor, and from its first frame its skipped stages and settings, value by value.
bool Planner::RecordOfThisRun(const RunRecord& r) const
{
    const RunState first = StateAt(r, r.frames.empty() ? 0 : r.frames.front().frame);
    return r.scene == p_.setup.scene && std::equal(r.cells, r.cells + 3, p_.setup.cells) &&
           r.voxel == p_.setup.voxel && r.factor == (row_->detail ? p_.setup.factor : 1.0f) &&
           first.skip == p_.setup.skip &&
           SameSettings(first.settings, p_.setup.settings, r.cells, r.voxel);
}

/// Why `path` cannot be removed ("Operation not permitted": another owner's file in
/// a folder with the sticky bit, a folder that may not be written); empty when it can.
std::string Planner::RemovalFault(const std::wstring& path)
{
    const std::string folder = Narrow(FolderOfPath(path));
    if (access(folder.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
    struct stat dir {}, file {};
    if (stat(folder.c_str(), &dir) != 0 || lstat(Narrow(path).c_str(), &file) != 0) return {};
    const uid_t self = geteuid();
    if ((dir.st_mode & S_ISVTX) && self != 0 && file.st_uid != self && dir.st_uid != self)
        return std::strerror(EPERM);
    return {};
}

/// A new run over frames or a snapshot of the names it writes: named, with the
/// command that goes on from them, which is accepted as printed.
int Planner::RefuseAnotherRunsFiles(bool snapshot)
{
    const RunFiles& f = p_.files;
    std::string line;
    if (!f.existing.empty()) line = FramesText(p_.written, f.existing);
    if (snapshot) line += (line.empty() ? "the snapshot " : " and the snapshot ") + Narrow(p_.snapshot);
    const bool one = f.existing.size() + (snapshot ? 1 : 0) == 1;
    line += std::string(" of an earlier run ") + (one ? "exists" : "exist") + "; a new run replaces " +
            (one ? "it" : "them") + " only with --yes";
    // A frame the record lists that is missing or changed since: the command that made
    // it makes it again, where the journal shows one that does.
    if (f.hasRecord && f.own.ListsFiles())
        for (const RecordedFile& e : f.own.frames) {
            if (AsListed(MakeOutputName(p_.written, e.frame), e, false)) continue;
            for (auto d = f.own.done.rbegin(); d != f.own.done.rend(); ++d) {
                if (d->first > e.frame || d->last < e.frame) continue;
                Command made;
                const std::string maker =
                    CommandOfKey(d->command, f.own.version, p_.written, &made) ? Offer(made) : std::string();
                if (!maker.empty())
                    return Refuse(bad_, line + "; " + Narrow(MakeOutputName(p_.written, e.frame)) + " is not as " +
                                            Narrow(p_.record) + " lists; the command that made it makes it again: " +
                                            maker);
                break;
            }
            break;
        }
    WayOn way;
    std::string& command = way.command;
    if (f.hasRecord && f.own.ListsFiles()) {
        // Where the record says the run can go on from: the last file it lists as
        // written (a frame saved but not yet recorded is no point to go on from).
        way = CommandFromTheRecord(f.own, INT_MAX);
    } else {
        // Without a record (or one that lists no files): its snapshot when it holds
        // the last frame, else its last frame (a detail run goes on only from its
        // snapshot); without a record a resume needs --yes.
        const bool yes = !f.hasRecord;
        const FileGrid snap = snapshot ? ReadFileGrid(p_.snapshot) : FileGrid{};
        const int lastFrame = f.existing.empty() ? INT_MIN : f.existing.back();
        if (snap.read && (snap.frame >= lastFrame || row_->detail))
            command = Offer(GoOnFrom(opt_, snap.frame, true, std::max(opt_.last, snap.frame + 1), yes));
        else if (!row_->detail && lastFrame != INT_MIN && lastFrame < kLastFrame)
            command = Offer(GoOnFrom(opt_, lastFrame, false, std::max(opt_.last, lastFrame + 1), yes));
    }
    // No way on within the job: frames of this command's range that another command of
    // the record made name that command.
    if (command.empty() && f.hasRecord)
        for (auto d = f.own.done.rbegin(); d != f.own.done.rend(); ++d) {
            if (d->first > opt_.last || d->last < opt_.first) continue;
            Command made;
            if (!CommandOfKey(d->command, f.own.version, p_.written, &made)) break;
            const std::string maker = Offer(made);
            if (maker.empty()) break;
            return Refuse(bad_, line + "; frames " + std::to_string(d->first) + " to " + std::to_string(d->last) +
                                    " were made by another command: " + maker);
        }
    if (!command.empty()) line += way.Text("them");
    else if (row_->detail && !f.existing.empty()) line += "; a detail run goes on only from its snapshot";
    else if (!f.hasRecord)
        // Without a record the files cannot be told for the run's: none is gone on from.
        line += "; the run record " + Narrow(p_.record) + " is missing, so which run made " +
                (one ? "it" : "them") + " cannot be told and no command goes on from " + (one ? "it" : "them") +
                "; --yes starts the run over";
    else
        line += "; the way on from " + std::string(one ? "it" : "them") +
                " lies past the frames of this command and of " + Narrow(p_.record);
    return Refuse(bad_, line);
}

int Planner::DetailCollisions()
{
    if (ResolvedFolderAndName(MakeOutputName(p_.written, opt_.first)) ==
        ResolvedFolderAndName(MakeOutputName(p_.out, opt_.first)))
        return Refuse(bad_, "--detail-out " + opt_.detailOut + " names the frames of --out " + opt_.out +
                                ", which the detail run reads");
    // The snapshot is named without the frames' ending: a detail cache of the base's
    // name (e/o_.kvc and e/o_.vdb) would take the base's.
    if (ResolvedFolderAndName(p_.snapshot) == ResolvedFolderAndName(SnapshotBeside(p_.out)))
        return Refuse(bad_, "--detail-out " + opt_.detailOut + " and --out " + opt_.out +
                                " would share the snapshot " + Narrow(p_.snapshot) +
                                ": give the detail cache a name of its own");
    // The names differ, but a link may still make one file of both.
    std::set<std::pair<dev_t, ino_t>> read;
    for (int frame : p_.baseFrames) {
        if (frame < std::max(opt_.first, 1) - 1 || frame > opt_.last) continue;
        struct stat st {};
        if (stat(Narrow(MakeOutputName(p_.out, frame)).c_str(), &st) == 0) read.insert({st.st_dev, st.st_ino});
    }
    std::vector<std::wstring> writes;
    for (int frame : p_.files.existing)
        if (frame >= opt_.first && frame <= opt_.last) writes.push_back(MakeOutputName(p_.written, frame));
    if (opt_.snapshotAt != INT_MIN) writes.push_back(p_.snapshot);
    for (const std::wstring& w : writes) {
        struct stat st {};
        if (stat(Narrow(w).c_str(), &st) == 0 && read.count({st.st_dev, st.st_ino}) != 0)
            return Refuse(bad_, Narrow(w) + " is a frame of --out " + opt_.out + ", which the detail run reads");
    }
    return 0;
}

}  // namespace simscene::planning
