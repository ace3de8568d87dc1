// The plan of a kvrsim run as a sequence of small steps (see SimRunPlan.h): names ->
// command -> gate -> checks -> record. The steps share one Planner; their bodies live by
// what they do: SimRunPlan.cpp the sequence, the gate's answer and the record written,
// PlanChecks.cpp the checks of a command the gate does not know, PlanScene.cpp the grid,
// settings and step threads the run is built with. Internal to kvrsim's run machinery.
#pragma once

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

#include "tools/kvrsim/SimRunPlan.h"

namespace simscene::planning {

inline std::string Narrow(const std::wstring& w) { return NarrowPath(w); }

/// Whether two paths name the same file in the same folder, whether or not it exists.
inline bool SameFileName(const std::wstring& a, const std::wstring& b)
{
    return ResolvedFolderAndName(a) == ResolvedFolderAndName(b);
}

inline bool SameFloat(float a, float b) { return std::fabs(a - b) <= 1e-5f * std::max(std::fabs(a), std::fabs(b)); }

/// The cells of an Extra Detail grid over `cells` base cells, as the start makes them.
inline void FineCells(const int cells[3], float factor, int fine[3])
{
    for (int a = 0; a < 3; ++a) fine[a] = static_cast<int>(static_cast<float>(cells[a]) * factor);
}

/// A factor told from two voxel sizes, without the last bits of their division.
inline float FactorOf(float baseVoxel, float fineVoxel)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", double(baseVoxel) / double(fineVoxel));
    return std::strtof(text, nullptr);
}

/// "eigMode=1, vorticityAmount=1.2; skip forces".
inline std::string SettingsText(const RunState& s)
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
inline std::string FrameRange(const std::wstring& base, int from, int to)
{
    if (from == to) return Narrow(MakeOutputName(base, from));
    return Narrow(MakeOutputName(base, from)) + " to " + Narrow(MakeOutputName(base, to));
}

/// "1 frame (o/p_0004.kvc)", "5 frames (o/p_0004.kvc to o/p_0008.kvc)".
inline std::string FramesText(const std::wstring& base, const std::vector<int>& frames)
{
    return std::to_string(frames.size()) + (frames.size() == 1 ? " frame (" : " frames (") +
           FrameRange(base, frames.front(), frames.back()) + ")";
}

/// What a line about a file another run is writing now adds: the command is sound.
inline constexpr const char* kBusyAgain = "; the same command can be given again once it has ended";

class Planner {
public:
    Planner(const Command& opt, SimRunPlan& plan, int bad, int failed, int busy, bool offers,
            const ListedFiles* digests)
        : opt_(opt), row_(FindMode(opt.mode)), p_(plan), bad_(bad), failed_(failed), busy_(busy), offers_(offers),
          files_(digests != nullptr ? *digests : ownDigests_)
    {
    }

    /// The plan, step by step: 0, or the exit code of its refusal.
    int Make();

private:
    /// Size and CRC-32 of the file at `path`, read once while the plan is made; null
    /// (with `cause`) when it cannot be read.
    const RecordedFile* Digest(const std::wstring& path, std::string* cause = nullptr) const;

    /// Whether the file is as listed: by its bytes (digested once per plan), or, for a
    /// first look that decides nothing irreversible, by its size.
    bool AsListed(const std::wstring& path, const RecordedFile& listed, bool bytes = true) const;

    /// The command line of `command` when a line may offer it: a plan of it accepts it,
    /// and its frames lie within the job's (those the record's commands and files cover,
    /// or the command's own); empty otherwise.
    std::string Offer(std::optional<Command> command) const;

    /// A command that goes on after frame `command.first - 1` of this cache, holding the
    /// settings, skipped stages and step threads the record holds for its frames: what
    /// changes at its first frame is given, and it ends before the next change.
    static std::optional<Command> KeepingInForce(Command command, const RunRecord& r);

    int Refuse(int code, const std::string& line);

    void Names();

    /// Whether the snapshot beside the cache is another cache's: another record lists
    /// it, and this cache's record does not list it as it is.
    bool SnapshotIsAnothers() const;

    /// When this cache's record lists the snapshot and another cache's record lists it
    /// too, the file is nobody's: the refusal that names both records; else empty.
    std::string SnapshotListedTwice() const;

    /// Options a mode has no use for are refused rather than dropped.
    int ModeOptions();

    /// Whether `file` is the snapshot or a frame of the cache this run writes.
    bool IsOwnFile(const std::wstring& file) const;

    /// This cache's record, and for the detail modes the base run's: read once, before the
    /// journal is looked at.
    int ReadOwn();

    /// Whether frames `first` to `last` are all listed and their files as listed; the
    /// first that is not goes to `missing`.
    bool FramesAsListed(const RunRecord& r, int first, int last, int* missing = nullptr) const;

    /// The command given again: what its record's journal says is left of it (RunJournal).
    /// Nothing, when its frames (and snapshot, or a later chunk's) are there as listed;
    /// else the rest of it from its own restart point: a new run from its start (exact,
    /// and it costs only the chunk), a run that goes on from the snapshot it saved itself
    /// inside its range, or from the file it went on from while that is as it was.
    int Gate();

    /// The run from its start as one run, the chain of commands that made the record's
    /// frames up to the command's last: its grid, settings and threads are the record's.
    void Restore(const RunRecord& r);

    /// The journal holds this command and the files of its range are its own.
    bool Again() const;

    std::string DoneText(int first, int last) const;

    int Records();

    /// The record of the series a --from elsewhere belongs to: each way of reading its
    /// name as a frame of a series (for a snapshot, the caches of its name), of those
    /// with a record the one that lists the file.
    int SeriesRecord();

    /// Empty when `record` lists the file gone on from as the run wrote it; else why not.
    std::string Describes(const RunRecord& record);

    /// A file that the record does not list as the run wrote it is another run's.
    int RefuseAFileNotOfTheRun();

    /// A run that goes on from a file continues the frames before it: each frame its
    /// record lists before the resume point must still be there as written (its size;
    /// the file gone on from was compared whole). The first that is not is named.
    int RefuseARunNotWhole();

    /// A detail run that goes on is made over the base frames its record lists: a base
    /// run simulated again since is another base.
    int RefuseAnotherBase();

    /// A detail run reads a base frame only when its bytes are the ones the base run's
    /// record lists (a frame restored from the wrong backup is no frame of the base run):
    /// the first that is not is named, with the base command that makes it again.
    int RefuseABaseFrameNotTheBaseRuns();

    /// A detail run reads the Extra Detail channels of its base frames. A command a line
    /// offers is not offered over a base whose first frame the run reads states none (a
    /// base made without eigMode): its first step would fail, after its --yes removed
    /// the cache. (Given, such a run stops with the object's own message.)
    int RefuseABaseWithoutDetailChannels();

    /// A new detail run of this command's names and frames, replacing the cache.
    std::string NewDetailCommand() const;

    /// The way on from a file `record` (this cache's) lists before frame `before` that is
    /// still there as written: an exact restart point (its snapshot, or a frame a chunk of
    /// it went on from), else its latest frame; no command when there is none.
    WayOn CommandFromTheRecord(const RunRecord& record, int before, bool notFromSnapshot = false) const;

    int Grid();

    /// Nothing to take the grid from: the options stand, and the start says why.
    int KeepOptions();

    /// The header of the base frame a detail run reads first: the first at or after its
    /// first frame (a detail run may start before the base run), else the last before.
    FileGrid BaseFrameGrid(std::string* name);

    /// An object holding the run's scene settings and then `settings`, as the run will
    /// hold them (its nodes left out), to read a setting's value from.
    std::unique_ptr<SmokeDynamicsMem> SceneWith(const tooloptions::SettingList& settings) const;

    /// The command line's settings over `state`; the names of those that change it.
    std::vector<std::string> Overlay(RunState& state);

    /// The settings and threads: the recorded ones in force where the run goes on, then
    /// the command line's; those that change a recorded value are named.
    int Settings();

    /// A resume of this cache's own record that changes nothing may keep the frames
    /// after its range (see SimRunPlan::mayKeepLater).
    bool KeepsLater() const;

    /// Whether what the run holds in force for its frames up to `last` is what the
    /// record it goes on from holds for them (its changes there are the record's own).
    bool HoldsAsListed(int last) const;

    int FirstSimulated() const;

    static std::string ShortValue(const tooloptions::SettingRow& row, double v);

    int Frames();

    int FramesSimulated();

    /// The file gone on from is read; a frame written over it would leave nothing to
    /// go on from again.
    int RefuseWritingTheFileReadFirst();

    /// What the run writes may not be what it reads, nor another cache's file, nor
    /// another run's cache (a new run without --yes), nor something that cannot be
    /// written; what a --yes run removes is what its own record lists.
    int Collisions();

    /// Whether `r` is of the run this new run makes: its scene, grid, voxel size and
    /// factor, and from its first frame its skipped stages and settings, value by value.
    bool RecordOfThisRun(const RunRecord& r) const;

    /// Why `path` cannot be removed ("Operation not permitted": another owner's file in
    /// a folder with the sticky bit, a folder that may not be written); empty when it can.
    static std::string RemovalFault(const std::wstring& path);

    /// A new run over frames or a snapshot of the names it writes: named, with the
    /// command that goes on from them, which is accepted as printed.
    int RefuseAnotherRunsFiles(bool snapshot);

    int DetailCollisions();

    /// The record written with the first frame: a new run's own; a resume's the record
    /// it went on from, up to its resume point, with what it changed from there.
    void RecordToWrite();

    /// Whether the base frames a detail record lists up to frame `upTo` are the base
    /// run's frames now: as the base record lists them, else as their files are.
    bool BaseAsRecorded(const RunRecord& detail, int upTo, std::wstring* differs) const;

    /// Whether a detail record names every base frame its frames `first` to `last` read
    /// (F - 1 and F, those of the base run): a record of an older kvrsim, or one begun
    /// while the base was still being written, cannot say what they were made from.
    bool BaseCovers(const RunRecord& detail, int first, int last) const;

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
    /// snapshot are asked about several ways, and each may be gigabytes. A plan of a
    /// command it offers reads them from here rather than again.
    ListedFiles ownDigests_;
    const ListedFiles& files_;
};

}  // namespace simscene::planning
