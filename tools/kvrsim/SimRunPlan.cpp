// A kvrsim run resolved once (see SimRunPlan.h).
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
    }
    g.read = true;
    return g;
}

void ApplyRunSettings(SmokeDynamicsMem& o, const RunRecord& setup)
{
    for (const auto& [name, value] : setup.settings) tooloptions::ApplySetting(o, name, value);
}

namespace {

std::string Narrow(const std::wstring& w) { return NarrowPath(w); }

/// Whether two paths name the same file in the same folder, whether or not it exists.
bool SameFileName(const std::wstring& a, const std::wstring& b)
{
    return ResolvedFolderAndName(a) == ResolvedFolderAndName(b);
}

bool SameFloat(float a, float b) { return std::fabs(a - b) <= 1e-5f * std::max(std::fabs(a), std::fabs(b)); }

/// The cells of an Extra Detail grid over `cells` base cells, as the start makes them.
void FineCells(const int cells[3], float factor, int fine[3])
{
    for (int a = 0; a < 3; ++a) fine[a] = static_cast<int>(static_cast<float>(cells[a]) * factor);
}

/// A factor told from two voxel sizes, without the last bits of their division.
float FactorOf(float baseVoxel, float fineVoxel)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", double(baseVoxel) / double(fineVoxel));
    return std::strtof(text, nullptr);
}

/// "eigMode=1, vorticityAmount=1.2; skip forces".
std::string SettingsText(const RunState& s)
{
    std::string text;
    for (const auto& [name, value] : s.settings) {
        if (!text.empty()) text += ", ";
        text += name;
        text += '=';
        text += value;
    }
    if (s.skip != 0) {
        text += text.empty() ? "skip " : "; skip ";
        text += SkipText(s.skip);
    }
    return text;
}

/// "A to B" of two frame names, or one name.
std::string FrameRange(const std::wstring& base, int from, int to)
{
    if (from == to) return Narrow(MakeOutputName(base, from));
    return Narrow(MakeOutputName(base, from)) + " to " + Narrow(MakeOutputName(base, to));
}

/// "1 frame (o/p_0004.kvc)", "5 frames (o/p_0004.kvc to o/p_0008.kvc)".
std::string FramesText(const std::wstring& base, const std::vector<int>& frames)
{
    return std::to_string(frames.size()) + (frames.size() == 1 ? " frame (" : " frames (") +
           FrameRange(base, frames.front(), frames.back()) + ")";
}

/// What a line about a file another run is writing now adds: the command is sound.
constexpr const char* kBusyAgain = "; the same command can be given again once it has ended";

class Planner {
public:
    Planner(const Command& opt, SimRunPlan& plan, int bad, int failed, int busy, bool offers)
        : opt_(opt), row_(FindMode(opt.mode)), p_(plan), bad_(bad), failed_(failed), busy_(busy), offers_(offers)
    {
    }

    int Make()
    {
        p_.run = opt_;
        p_.given = opt_;
        Names();
        if (const int r = ModeOptions()) return r;
        if (const int r = Journal()) return r;
        if (p_.alreadyDone) return 0;
        p_.run = opt_;
        if (const int r = Records()) return r;
        if (haveSource_) p_.sourceRecord = sourcePath_;
        if (const int r = Grid()) return r;
        if (const int r = Settings()) return r;
        if (const int r = Frames()) return r;
        if (const int r = Collisions()) return r;
        RecordToWrite();
        return 0;
    }

private:
    /// Size and CRC-32 of the file at `path`, read once while the plan is made; null
    /// (with `cause`) when it cannot be read.
    const RecordedFile* Digest(const std::wstring& path, std::string* cause = nullptr) const
    {
        return files_.Digest(path, cause);
    }

    /// Whether the file is as listed: by its bytes (digested once per plan), or, for a
    /// first look that decides nothing irreversible, by its size.
    bool AsListed(const std::wstring& path, const RecordedFile& listed, bool bytes = true) const
    {
        return bytes ? files_.ByBytes(path, listed) : FileOfListedSize(path, listed);
    }

    /// The command line of `command` when a line may offer it: a plan of it accepts it,
    /// and its frames lie within the job's (those the record's commands and files cover,
    /// or the command's own); empty otherwise.
    std::string Offer(const std::optional<Command>& command) const
    {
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
        return Offered(command, first, last, CommandLine(p_.given), bad_, failed_, busy_);
    }

    int Refuse(int code, const std::string& line)
    {
        p_.refusal = code;
        p_.refusalText = line;
        return code;
    }

    void Names()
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
    bool SnapshotIsAnothers() const
    {
        const RunFiles& f = p_.files;
        return f.others.Owner(FileNameOfPath(f.snapshot)) != nullptr && !f.ListsAsItIs(f.own.snapshot.frame, true);
    }

    /// Options a mode has no use for are refused rather than dropped.
    int ModeOptions()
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
    bool IsOwnFile(const std::wstring& file) const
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
    int ReadOwn()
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
    bool FramesAsListed(const RunRecord& r, int first, int last, int* missing = nullptr) const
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
    int Journal()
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
        q.goOnFromTheRecord = [this](const RunRecord& r) {
            return CommandFromTheRecord(r, INT_MAX, SameFileName(p_.resumeFile, p_.snapshot));
        };
        q.commandText = CommandLine(opt_);
        q.commandOfLine = [this](const RunTask& line) {
            Command c;
            return CommandOfKey(line.command, p_.files.own.version, p_.written, &c) ? Offer(c) : std::string();
        };
        q.goOnFromFrame = [this, &f](int after, int last) {
            Command o = opt_;
            if (o.threads == 0) o.threads = StateAt(f.own, after).threads;
            return Offer(GoOnFrom(o, after, false, last));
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
    void Restore(const RunRecord& r)
    {
        const RunState state = StateAt(r, left_.restoreFirst);
        Command run = opt_;
        run.mode = MODE_START;
        run.from.clear();
        run.first = left_.restoreFirst;
        run.last = left_.line.last;
        std::copy(r.cells, r.cells + 3, run.cells);
        run.sizeGiven = true;
        run.voxel = r.voxel;
        run.voxelGiven = true;
        run.settings = state.settings;
        run.skip = state.skip;
        run.skipGiven = true;
        run.threads = state.threads;
        run.snapshotAt = left_.restoreSnapshot ? r.snapshot.frame : INT_MIN;
        run.yes = false;
        opt_ = run;
        row_ = FindMode(MODE_START);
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
                             " lists; the run is simulated again from its start at frame " +
                             std::to_string(run.first) + " to make " + (count == 1 ? "it" : "them") +
                             " again exactly, and its files that are as listed are kept");
    }

    /// The journal holds this command and the files of its range are its own.
    bool Again() const
    {
        return left_.left == Left::Whole || left_.left == Left::RestFromSnapshot || left_.left == Left::RestFromFile ||
               left_.left == Left::Restore;
    }

    std::string DoneText(int first, int last) const
    {
        return (first == last ? "frame " + std::to_string(first) + " is"
                              : "frames " + std::to_string(first) + " to " + std::to_string(last) + " are") +
               std::string(opt_.snapshotAt != INT_MIN
                               ? ", with the snapshot after frame " + std::to_string(opt_.snapshotAt) + ","
                               : "") +
               " already in " + Narrow(p_.record) +
               " as this command makes them, and their files are those it lists: nothing to simulate";
    }

    int Records()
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
                const std::string command = CommandFromTheRecord(f.own, INT_MAX);
                line += command.empty() ? "; nothing of the run is left to go on from"
                                        : "; to go on from the run's last frame: " + command;
                return Refuse(bad_, line);
            }
            // The snapshot's name is shared by the caches of one name in every format:
            // one that another cache's record lists is that cache's.
            if (SameFile(p_.resumeFile, p_.snapshot)) {
                if (const std::string busy = LockBusyText(p_.snapshot); !busy.empty())
                    return Refuse(busy_, busy + kBusyAgain);
            }
            if (SameFile(p_.resumeFile, p_.snapshot) && SnapshotIsAnothers()) {
                std::string line = Narrow(p_.snapshot) + " is " + f.others.Whose(FileNameOfPath(p_.snapshot)) +
                                   ", not a file of " + Narrow(p_.written);
                const std::string command = f.hasRecord ? CommandFromTheRecord(f.own, INT_MAX) : std::string();
                line += command.empty() ? "; go on from a frame of this cache with --from"
                                        : "; to go on from the run's last file: " + command;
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
    int SeriesRecord()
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
    std::string Describes(const RunRecord& record)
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
    int RefuseAFileNotOfTheRun()
    {
        const std::string why = Describes(source_);
        if (why.empty()) return 0;
        std::string line = Narrow(p_.resumeFile) + " is not a file of the run recorded in " + Narrow(sourcePath_) +
                           " (" + why + ")";
        const std::string command = sourcePath_ == p_.record ? CommandFromTheRecord(source_, INT_MAX) : std::string();
        line += command.empty() ? "; a run going on from it needs its own record" : "; to go on from the run's last "
                                                                                     "file: " + command;
        return Refuse(bad_, line);
    }

    /// A run that goes on from a file continues the frames before it: each frame its
    /// record lists before the resume point must still be there as written (its size;
    /// the file gone on from was compared whole). The first that is not is named.
    int RefuseARunNotWhole()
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
            const std::string command = CommandFromTheRecord(source_, f.frame);
            if (!command.empty()) line += "; to go on from its last frame before it: " + command;
            return Refuse(bad_, line);
        }
        return 0;
    }

    /// A detail run that goes on is made over the base frames its record lists: a base
    /// run simulated again since is another base.
    int RefuseAnotherBase()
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

    /// A new detail run of this command's names and frames, replacing the cache.
    std::string NewDetailCommand() const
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
    std::string CommandFromTheRecord(const RunRecord& record, int before, bool notFromSnapshot = false) const
    {
        if (!record.ListsFiles()) return {};
        // A resume checks every frame the record lists before its file: only a file after
        // none that is missing or of another size is offered.
        for (const RecordedFile& f : record.frames) {
            if (f.frame >= before) break;
            if (!AsListed(MakeOutputName(p_.written, f.frame), f, false)) {
                before = f.frame + 1;
                break;
            }
        }
        const int end = std::max(opt_.last, 0);
        // The snapshot is the exact restart point: offered first, even where frames after
        // it are listed (from it they come out as listed).
        if (!notFromSnapshot && record.hasSnapshot && record.snapshot.frame < before &&
            AsListed(p_.snapshot, record.snapshot))
            return Offer(GoOnFrom(opt_, record.snapshot.frame, true, std::max(end, record.snapshot.frame + 1)));
        if (row_->detail) return {};
        for (auto f = record.frames.rbegin(); f != record.frames.rend(); ++f)
            if (f->frame < before && AsListed(MakeOutputName(p_.written, f->frame), *f))
                return Offer(GoOnFrom(opt_, f->frame, false, std::max(end, f->frame + 1)));
        return {};
    }

    int Grid()
    {
        RunRecord& s = p_.setup;
        if (opt_.mode == MODE_START) {
            std::copy(opt_.cells, opt_.cells + 3, s.cells);
            s.voxel = opt_.voxel;
            return 0;
        }
        std::string told;  // where the grid came from, for the line that says it
        if (opt_.mode == MODE_WAVELET_START) {
            // A new detail run is simulated over the base run's container.
            const FileGrid base = BaseFrameGrid(&told);
            if (haveBase_) {
                if (base.read && (!std::equal(base.cells, base.cells + 3, base_.cells) ||
                                  !SameFloat(base.voxel, base_.voxel)))
                    return Refuse(bad_, Narrow(basePath_) + " records " + GridText(base_.cells, base_.voxel) +
                                            ", but the base frame " + told + " holds " +
                                            GridText(base.cells, base.voxel) + ": the record is not of these frames");
                std::copy(base_.cells, base_.cells + 3, s.cells);
                s.voxel = base_.voxel;
            } else {
                if (!base.read) return KeepOptions();
                std::copy(base.cells, base.cells + 3, s.cells);
                s.voxel = base.voxel;
            }
            s.factor = opt_.factor;
        } else if (haveSource_) {
            std::copy(source_.cells, source_.cells + 3, s.cells);
            s.voxel = source_.voxel;
            s.factor = source_.factor;
            if (opt_.mode == MODE_WAVELET_CONTINUE) {
                const FileGrid base = BaseFrameGrid(&told);
                if (base.read && (!std::equal(base.cells, base.cells + 3, s.cells) || !SameFloat(base.voxel, s.voxel)))
                    return Refuse(bad_, Narrow(sourcePath_) + " records a base grid of " + GridText(s.cells, s.voxel) +
                                            ", but the base frame " + told + " holds " +
                                            GridText(base.cells, base.voxel) + ": they are of different runs");
                // Within the tolerance the files' own value is the one the run was made with.
                if (base.read) s.voxel = base.voxel;
            }
        } else if (opt_.mode == MODE_CONTINUE || opt_.mode == MODE_FROM_SNAPSHOT) {
            if (!p_.resume.read) return KeepOptions();  // the start names the file and the cause
            std::copy(p_.resume.cells, p_.resume.cells + 3, s.cells);
            s.voxel = p_.resume.voxel;
            told = Narrow(p_.resumeFile);
            p_.gridChecked = true;
        } else {
            // detail-continue without a record: the base frames and the snapshot.
            const FileGrid base = BaseFrameGrid(&told);
            if (!p_.resume.read) return KeepOptions();
            if (base.read) {
                s.voxel = base.voxel;
                s.factor = FactorOf(base.voxel, p_.resume.voxel);
            } else if (opt_.factorGiven) {
                s.factor = opt_.factor;
                s.voxel = p_.resume.voxel * opt_.factor;
            } else {
                return Refuse(bad_, "no run record " + Narrow(p_.record) + " and no frame of --out " + opt_.out +
                                        " to tell the factor from: give --factor");
            }
            for (int a = 0; a < 3; ++a)
                s.cells[a] = base.read ? base.cells[a]
                                       : static_cast<int>(std::floor(double(p_.resume.size[a]) / double(s.voxel) + 0.5));
            told = Narrow(p_.resumeFile) + (base.read ? " and " + told : std::string());
        }

        // The file gone on from must be of this run's grid, counted as its header counts.
        if (p_.resume.read && row_->goesOnFromFile) {
            int fine[3];
            FineCells(s.cells, s.factor, fine);
            const float fineVoxel = s.voxel / s.factor;
            if (!std::equal(fine, fine + 3, p_.resume.cells) || !SameFloat(fineVoxel, p_.resume.voxel)) {
                const std::string whose = haveSource_ ? "the run recorded in " + Narrow(sourcePath_) : told;
                return Refuse(bad_, Narrow(p_.resumeFile) + " holds " + GridText(p_.resume.cells, p_.resume.voxel) +
                                        ", but " + whose + " has " + GridText(fine, fineVoxel) +
                                        ": it is another run's");
            }
            // A record that agrees with the file within the tolerance gives way to it: the
            // file's voxel size is the one the loaded state was simulated with.
            if (s.factor == 1.0f) s.voxel = p_.resume.voxel;
            p_.gridChecked = true;
        }

        // Options given again must agree with what the files hold.
        const std::string from = haveSource_                                 ? Narrow(sourcePath_)
                                 : haveBase_ && opt_.mode == MODE_WAVELET_START ? Narrow(basePath_)
                                                                               : told;
        if (opt_.sizeGiven && !std::equal(opt_.cells, opt_.cells + 3, s.cells))
            return Refuse(bad_, "--size " + std::to_string(opt_.cells[0]) + " " + std::to_string(opt_.cells[1]) + " " +
                                    std::to_string(opt_.cells[2]) + " differs from the run's grid in " + from + ", " +
                                    GridText(s.cells, s.voxel));
        if (opt_.voxelGiven && !SameFloat(opt_.voxel, s.voxel))
            return Refuse(bad_, "--voxel " + ShortFloat(opt_.voxel) + " differs from the run's voxel size in " + from +
                                    ", " + ShortFloat(s.voxel));
        if (opt_.mode == MODE_WAVELET_CONTINUE && opt_.factorGiven && !SameFloat(opt_.factor, s.factor))
            return Refuse(bad_, "--factor " + ShortFloat(opt_.factor) + " differs from the run's factor in " + from +
                                    ", " + ShortFloat(s.factor));
        told_ = told;
        return 0;
    }

    /// Nothing to take the grid from: the options stand, and the start says why.
    int KeepOptions()
    {
        std::copy(opt_.cells, opt_.cells + 3, p_.setup.cells);
        p_.setup.voxel = opt_.voxel;
        if (row_->detail) p_.setup.factor = opt_.factor;
        keptOptions_ = true;
        return 0;
    }

    /// The header of the base frame a detail run reads first: the first at or after its
    /// first frame (a detail run may start before the base run), else the last before.
    FileGrid BaseFrameGrid(std::string* name)
    {
        const int wanted = opt_.mode == MODE_WAVELET_CONTINUE && p_.resume.read ? p_.resume.frame : opt_.first;
        const auto after = std::lower_bound(p_.baseFrames.begin(), p_.baseFrames.end(), wanted);
        int frame = 0;
        if (after != p_.baseFrames.end()) frame = *after;
        else if (!p_.baseFrames.empty()) frame = p_.baseFrames.back();
        else return FileGrid{};
        const std::wstring path = MakeOutputName(p_.out, frame);
        *name = Narrow(path);
        return ReadFileGrid(path);
    }

    /// An object holding the run's scene settings and then `settings`, as the run will
    /// hold them (its nodes left out), to read a setting's value from.
    std::unique_ptr<SmokeDynamicsMem> SceneWith(const tooloptions::SettingList& settings) const
    {
        auto o = std::make_unique<SmokeDynamicsMem>();
        Scene scene(p_.setup.cells, p_.setup.voxel);
        scene.Install(*o);
        o->nodes.clear();
        for (const auto& [name, value] : settings) tooloptions::ApplySetting(*o, name, value);
        return o;
    }

    /// The command line's settings over `state`; the names of those that change it.
    std::vector<std::string> Overlay(RunState& state)
    {
        const auto object = SceneWith(state.settings);
        SmokeDynamicsMem& scratch = *object;
        std::vector<std::string> changed;
        for (const auto& setting : opt_.settings) {
            // Named, not bound: a lambda below takes the name.
            const std::string& name = setting.first;
            const std::string& value = setting.second;
            const tooloptions::SettingRow* row = tooloptions::FindSetting(name);
            const double was = row->get(scratch);
            tooloptions::ApplySetting(scratch, name, value);
            // A setting given at the value in force changes nothing, and is not recorded.
            if (row->get(scratch) == was) continue;
            changed.push_back(name + "=" + value + " (was " + ShortValue(*row, was) + ")");
            auto& list = state.settings;
            list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& e) { return e.first == name; }),
                       list.end());
            list.emplace_back(name, value);
        }
        if (opt_.skipGiven && opt_.skip != state.skip) {
            changed.push_back("--skip " + SkipText(opt_.skip) + " (was " + SkipText(state.skip) + ")");
            state.skip = opt_.skip;
        }
        return changed;
    }

    /// The settings and threads: the recorded ones in force where the run goes on, then
    /// the command line's; those that change a recorded value are named.
    int Settings()
    {
        RunRecord& s = p_.setup;
        RunState state{opt_.skip, opt_.settings, 0};
        std::string inheritedFrom;
        std::vector<std::string> changed;
        if (!keptOptions_ && haveSource_) {
            resumeAt_ = p_.resume.read ? p_.resume.frame : opt_.first - 1;
            was_ = StateAt(source_, resumeAt_);
            state = was_;
            changed = Overlay(state);
            inheritedFrom = Narrow(sourcePath_);
        } else if (!keptOptions_ && haveBase_ && opt_.mode == MODE_WAVELET_START) {
            // A finer pass of a run is expected to look like it: its settings, unless given.
            state = StateAt(base_, opt_.first);
            state.threads = 0;
            const RunState recorded = state;
            Overlay(state);
            std::string taken;
            for (const auto& setting : recorded.settings) {
                const std::string& name = setting.first;  // named, not bound: the lambda takes it
                if (std::none_of(opt_.settings.begin(), opt_.settings.end(),
                                 [&](const auto& given) { return given.first == name; }))
                    taken += (taken.empty() ? "" : ", ") + name + "=" + setting.second;
            }
            if (!opt_.skipGiven && recorded.skip != 0) taken += (taken.empty() ? "skip " : "; skip ") + SkipText(recorded.skip);
            if (!taken.empty())
                p_.notices.push_back("the detail run takes the base run's settings from " + Narrow(basePath_) + ": " +
                                     taken);
        }
        if (const std::string fault = tooloptions::SettingListFault(state.settings, tooloptions::SettingBase::SimScene);
            !fault.empty()) {
            const std::string record = haveSource_ ? Narrow(sourcePath_) : Narrow(basePath_);
            return Refuse(bad_, fault + " (the other setting is in " + record + ")");
        }

        // What the loaded file fixes cannot be changed by a setting.
        if (p_.resume.read && row_->goesOnFromFile && !keptOptions_) {
            const auto object = SceneWith(state.settings);
            const SmokeDynamicsMem& scratch = *object;
            if ((scratch.adaptive != 0) != (p_.resume.adaptive != 0)) {
                const bool given = std::any_of(opt_.settings.begin(), opt_.settings.end(),
                                               [](const auto& e) { return e.first == "adaptive"; });
                const std::string grid = p_.resume.adaptive ? "an adaptive grid" : "a fixed grid";
                if (given)
                    return Refuse(bad_, "--set adaptive=" + std::to_string(int(scratch.adaptive)) + " differs from " +
                                            Narrow(p_.resumeFile) + ", which holds " + grid +
                                            ": a run that goes on keeps the grid of the file it loads");
                // Without a record the value is the scene's own, not a record's.
                if (!haveSource_)
                    return Refuse(bad_, "the scene's adaptive=" + std::to_string(int(scratch.adaptive)) + " differs from " +
                                            Narrow(p_.resumeFile) + ", which holds " + grid + ": give --set adaptive=" +
                                            std::to_string(p_.resume.adaptive ? 1 : 0));
                return Refuse(bad_, Narrow(sourcePath_) + " gives adaptive=" + std::to_string(int(scratch.adaptive)) +
                                        ", but " + Narrow(p_.resumeFile) + " holds " + grid + ": it is another run's");
            }
        }

        // Threads: a step's result depends on their count, so a run that goes on keeps
        // the count its record holds unless told otherwise.
        std::string threadsLine;
        if (opt_.threads > 0) {
            p_.threads = opt_.threads;
            if (haveSource_ && was_.threads > 0 && was_.threads != opt_.threads)
                threadsLine = "--threads " + std::to_string(opt_.threads) + " differs from the " +
                              std::to_string(was_.threads) + " step threads recorded in " + Narrow(sourcePath_) +
                              ": the frames from here on will differ from a run on " + std::to_string(was_.threads) +
                              " threads";
        } else if (haveSource_ && was_.threads > 0) {
            p_.threads = was_.threads;
        } else if (Again() && p_.files.own.threads > 0) {
            // Given again, a new run keeps the count it began with, whatever this machine has.
            p_.threads = StateAt(p_.files.own, p_.first).threads;
        } else {
            p_.threads = DefaultThreads();
            if (row_->goesOnFromFile && !haveSource_ && p_.resume.read)
                threadsLine = "no run record says on how many step threads " + Narrow(p_.resumeFile) +
                              " was made: the run goes on on " + std::to_string(p_.threads) +
                              (p_.threads == 1 ? " thread" : " threads") +
                              " (this machine's), and its frames are the original run's only if it ran on as many "
                              "(--threads sets the count)";
        }
        state.threads = p_.threads;
        s.skip = state.skip;
        s.settings = state.settings;
        s.threads = state.threads;
        now_ = state;

        if (haveSource_ && !keptOptions_) {
            // Said when the record gave something the command line did not.
            bool took = !opt_.sizeGiven || (!opt_.voxelGiven && s.voxel != 1.0f) ||
                        (opt_.mode == MODE_WAVELET_CONTINUE && !opt_.factorGiven) || (!opt_.skipGiven && s.skip != 0) ||
                        opt_.threads == 0;
            for (const auto& recorded : s.settings)
                took = took || std::none_of(opt_.settings.begin(), opt_.settings.end(),
                                            [&](const auto& given) { return given.first == recorded.first; });
            if (took) {
                const std::string settings = SettingsText(was_);
                p_.notices.push_back("the run goes on as recorded in " + Narrow(sourcePath_) + " for frame " +
                                     std::to_string(resumeAt_) + ": " + GridText(s.cells, s.voxel) +
                                     (row_->detail ? ", factor " + ShortFloat(s.factor) : std::string()) +
                                     (settings.empty() ? "" : "; " + settings) +
                                     (was_.threads > 0 ? "; " + std::to_string(was_.threads) +
                                                             (was_.threads == 1 ? " thread" : " threads")
                                                       : std::string()));
            }
            if (!changed.empty()) {
                std::string line = "settings that differ from " + Narrow(sourcePath_) + ", applied from frame " +
                                   std::to_string(FirstSimulated()) + " on: ";
                for (size_t i = 0; i < changed.size(); ++i) line += (i ? ", " : "") + changed[i];
                p_.notices.push_back(line);
            }
        } else if (!keptOptions_ && opt_.mode == MODE_WAVELET_START && !told_.empty()) {
            const std::string what = GridText(s.cells, s.voxel) + ", factor " + ShortFloat(s.factor);
            if (haveBase_) {
                if (!opt_.sizeGiven || (!opt_.voxelGiven && s.voxel != 1.0f))
                    p_.notices.insert(p_.notices.begin(), "the detail run's grid was taken from the base run's record " +
                                                              Narrow(basePath_) + ": " + what);
            } else {
                p_.notices.insert(p_.notices.begin(), "no run record " + Narrow(basePath_) +
                                                          ": the grid was taken from " + told_ + ", " + what);
            }
        } else if (!keptOptions_ && !told_.empty() && row_->goesOnFromFile) {
            p_.notices.push_back("no run record " + Narrow(sourcePath_) + ": the grid was taken from " + told_ + ", " +
                                 GridText(s.cells, s.voxel) +
                                 (row_->detail ? ", factor " + ShortFloat(s.factor) : std::string()) +
                                 "; the settings are the scene's and those given (--yes)");
        }
        if (!threadsLine.empty()) p_.notices.push_back(threadsLine);
        return 0;
    }

    /// A resume of this cache's own record that changes nothing may keep the frames
    /// after its range (see SimRunPlan::mayKeepLater).
    bool KeepsLater() const
    {
        if (!haveSource_ || keptOptions_ || sourcePath_ != p_.record || !source_.ListsFiles()) return false;
        RunRecord changes;
        AddChanges(changes, 0, was_, now_);
        return changes.changes.empty();
    }

    int FirstSimulated() const
    {
        if (IsResumeMode(opt_.mode) && p_.resume.read) return p_.resume.frame + 1;
        return opt_.first;
    }

    static std::string ShortValue(const tooloptions::SettingRow& row, double v)
    {
        if (row.isFloat) return ShortFloat(static_cast<float>(v));
        char text[32];
        std::snprintf(text, sizeof text, "%.0f", v);
        return text;
    }

    int Frames()
    {
        const int r = FramesSimulated();
        p_.files.first = p_.first;
        p_.files.last = p_.last;
        return r;
    }

    int FramesSimulated()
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
        if (p_.first > p_.last)
            return Refuse(bad_, "the run goes on after frame " + std::to_string(after) + " of " + of + ", so --frames " +
                                    std::to_string(opt_.first) + " " + std::to_string(opt_.last) +
                                    " leaves nothing to simulate: give an end frame of " + std::to_string(p_.first) +
                                    " or more");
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
        std::string line = "the run resumes after frame " + std::to_string(after) + " of " +
                           (fromSnapshot ? "the snapshot " : "") + of + " and simulates " +
                           (p_.first == p_.last ? "frame " + std::to_string(p_.first)
                                                : "frames " + std::to_string(p_.first) + " to " +
                                                      std::to_string(p_.last));
        if (!replaced.empty()) line += "; it replaces " + FrameRange(p_.written, replaced.front(), replaced.back());
        if (!later.empty()) {
            line += "; " + FrameRange(p_.written, later.front(), later.back()) + (later.size() == 1 ? " stays" : " stay");
            line += KeepsLater() ? " in the record only if the frames the run rewrites come out as it lists them"
                                 : " from an earlier run, which the record no longer holds";
        }
        if (snapshotReplaced)
            line += "; the snapshot it resumes from is replaced after frame " + std::to_string(opt_.snapshotAt);
        p_.notices.push_back(line);
        return 0;
    }

    /// The file gone on from is read; a frame written over it would leave nothing to
    /// go on from again.
    int RefuseWritingTheFileReadFirst()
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
    int Collisions()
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
    bool RecordOfThisRun(const RunRecord& r) const
    {
        const RunState first = StateAt(r, r.frames.empty() ? 0 : r.frames.front().frame);
        return r.scene == p_.setup.scene && std::equal(r.cells, r.cells + 3, p_.setup.cells) &&
               r.voxel == p_.setup.voxel && r.factor == (row_->detail ? p_.setup.factor : 1.0f) &&
               first.skip == p_.setup.skip &&
               SameSettings(first.settings, p_.setup.settings, r.cells, r.voxel);
    }

    /// Why `path` cannot be removed ("Operation not permitted": another owner's file in
    /// a folder with the sticky bit, a folder that may not be written); empty when it can.
    static std::string RemovalFault(const std::wstring& path)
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
    int RefuseAnotherRunsFiles(bool snapshot)
    {
        const RunFiles& f = p_.files;
        std::string line;
        if (!f.existing.empty()) line = FramesText(p_.written, f.existing);
        if (snapshot) line += (line.empty() ? "the snapshot " : " and the snapshot ") + Narrow(p_.snapshot);
        const bool one = f.existing.size() + (snapshot ? 1 : 0) == 1;
        line += std::string(" of an earlier run ") + (one ? "exists" : "exist") + "; a new run replaces " +
                (one ? "it" : "them") + " only with --yes";
        std::string command;
        if (f.hasRecord && f.own.ListsFiles()) {
            // Where the record says the run can go on from: the last file it lists as
            // written (a frame saved but not yet recorded is no point to go on from).
            command = CommandFromTheRecord(f.own, INT_MAX);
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
        if (!command.empty()) line += "; to go on from them: " + command;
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

    int DetailCollisions()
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

    /// The record written with the first frame: a new run's own; a resume's the record
    /// it went on from, up to its resume point, with what it changed from there.
    void RecordToWrite()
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
    bool BaseAsRecorded(const RunRecord& detail, int upTo, std::wstring* differs) const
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
    bool BaseCovers(const RunRecord& detail, int first, int last) const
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

    Command opt_;
    const SimModeRow* row_;
    SimRunPlan& p_;
    const int bad_, failed_, busy_;
    /// Commands offered in the plan's lines are planned first (a plan made to check an
    /// offered command offers none in turn).
    const bool offers_;
    std::wstring sourcePath_;
    RunRecord source_;
    bool haveSource_ = false;
    std::wstring basePath_;
    RunRecord base_;
    bool haveBase_ = false;
    bool existingDamaged_ = false;
    std::string damagedCause_;  ///< why this cache's record could not be read
    bool keptOptions_ = false;
    std::string told_;
    int resumeAt_ = 0;
    RunState was_, now_;
    RunTask removal_;          ///< what a --yes run removes, for its journal
    std::vector<int> missingBefore_;  ///< listed frames a --yes resume from the snapshot goes on without
    WhatIsLeftAnswer left_;    ///< what its record's journal says is left of it
    /// The digests read while the plan is made, by path: the file gone on from and the
    /// snapshot are asked about several ways, and each may be gigabytes.
    ListedFiles files_;
};

}  // namespace

SimRunPlan MakeSimRunPlan(const Command& opt, int exitBadCommand, int exitFailed, int exitBusy, bool offers)
{
    SimRunPlan plan;
    Planner(opt, plan, exitBadCommand, exitFailed, exitBusy, offers).Make();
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
                    int exitBad, int exitFailed, int exitBusy)
{
    if (!command) return {};
    const std::string line = CommandLine(*command);
    // Never the command refused, never frames outside the job.
    if (line == refused || command->first < jobFirst || command->last > jobLast) return {};
    const SimRunPlan plan = MakeSimRunPlan(*command, exitBad, exitFailed, exitBusy, false);
    return plan.refusal == 0 ? line : std::string();
}

}  // namespace simscene
