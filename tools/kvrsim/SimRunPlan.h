// A kvrsim run resolved once, before anything is allocated or written: the names it
// reads and writes, the frames and files that already exist, the record of the run it
// goes on from, and from them the scene it builds (cells, voxel size, factor, skipped
// stages, settings, step threads), the frames it simulates, the record it writes, and
// what it removes. The plan is a value: it reads the files (headers, records, the
// digests of what it goes on from) and prints nothing; kvrsim prints its refusal or
// its notices. Every check and the run itself read this one plan.
#pragma once

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "core/ChannelMask.h"
#include "tools/kvrsim/Command.h"
#include "tools/kvrsim/RunFiles.h"
#include "tools/kvrsim/RunRecord.h"
#include "tools/common/ToolOptions.h"

class SmokeDynamicsMem;

namespace simscene {

class ListedFiles;


/// The header of a cache frame or snapshot: its frame and grid.
struct FileGrid {
    bool read = false;
    int frame = 0;
    int adaptive = 0;
    float voxel = 0.0f;
    float size[3] = {};
    /// The grid's cells as the header counts them: N for a fixed grid, the container's
    /// Nmax for an adaptive one (the start makes a grid of these).
    int cells[3] = {};
    /// What a load of the file allocates, from its checked header: its cell counts, and
    /// the cells with an adaptive grid's container (GridMemory.h); 0 when the header is
    /// refused, which the load then reports.
    int loadCells[3] = {};
    double loadTotal = 0.0;
    ChannelMask mask = 0;  ///< the channels the header states; 0 when it states none
};
FileGrid ReadFileGrid(const std::wstring& path);

struct SimRunPlan {
    // The outcome: 0 and the run may go on, or the exit code of a refusal and its line.
    int refusal = 0;
    std::string refusalText;

    /// The command as the run carries it out. It is the command given, unless the record
    /// says that this command was under way and stopped: then it is what is left of it
    /// (a resume from the snapshot the command itself saved, with the frames after it).
    Command run;

    // Names.
    std::wstring out;         ///< --out: written, or the base read by the detail modes
    std::wstring written;     ///< the base of the frames written
    std::wstring snapshot;    ///< the snapshot --snapshot-at writes (and continue reads)
    std::wstring record;      ///< the record written beside `written`
    std::wstring resumeFile;  ///< the file the run goes on from; empty for start and detail
    FileGrid resume;          ///< its header

    // What exists.
    RunFiles files;                  ///< the run's files, its record and the caches beside it
    std::vector<int> baseFrames;     ///< every existing frame of `out` (detail modes)
    bool hasBaseRecord = false;      ///< the base run's record (detail modes) was read
    RunRecord baseRecord;
    std::wstring sourceRecord;       ///< the record the run takes its scene from; empty: none

    // The run.
    RunRecord setup;           ///< the scene built: grid, factor, and the state in force
    int threads = 1;           ///< step threads
    int first = 0, last = 0;   ///< the frames simulated (a resume: after its file's frame)
    RunRecord toWrite;         ///< written with the first frame; each frame saved is added
    bool gridChecked = false;  ///< the file's grid was compared with the run's
    /// Files of the earlier run, as its record lists them, that a --yes new run removes
    /// once the record it writes no longer lists them, before its first frame.
    std::vector<std::wstring> toRemove;
    /// The run reads, writes or removes the snapshot beside its cache, whose name caches
    /// of other formats share: it holds the snapshot's lock too.
    bool locksSnapshot = false;
    /// A resume of its own record: the record before it was cut at the resume point.
    /// When every frame the run rewrites comes out as this lists it (and no setting
    /// changed), the later frames stay the run's and this is the record written.
    bool mayKeepLater = false;
    RunRecord listedBefore;
    /// The record already holds every frame of the range as this command makes them;
    /// `doneText` says so, and nothing is simulated or touched.
    bool alreadyDone = false;
    std::string doneText;
    /// With alreadyDone: the command was stopped after its last file, before its record
    /// said it was done; `toWrite` is the record with its task, which RunRecordWriter ends.
    bool finishTask = false;
    /// Files of the run were changed or removed by something else than the run, and the
    /// journal shows one run from an empty container that made them: the run is simulated
    /// again from its start as that run (`run`), the files that are as listed are kept
    /// (`keepAsListed`, not saved again), the rest made again; each must come out as the
    /// record lists it, and the record keeps the later chunks' files.
    bool restoring = false;
    std::vector<int> keepAsListed;  ///< increasing
    /// The command as it was given (`run` is what is left of it).
    Command given;

    /// Lines for standard error once the start succeeded: what was taken from where,
    /// settings that changed, the frames replaced.
    std::vector<std::string> notices;
};

/// Resolves the run. `exitBadCommand`, `exitFailed` and `exitBusy` are the tool's codes
/// for a refusal of what was asked, for files that cannot be read, and for a file another
/// run is writing now (the same command may be given again once it has ended). With
/// `offers`, every command a line of the plan offers was planned first (see Offered).
/// `digests`, when given, are the files' sizes and CRC-32s another plan of the same
/// moment already read (a plan of an offered command reads none of them again).
SimRunPlan MakeSimRunPlan(const Command& opt, int exitBadCommand, int exitFailed, int exitBusy = 75,
                          bool offers = true, const ListedFiles* digests = nullptr);

/// The command that goes on after frame `after` to frame `last` (at least the next):
/// from the snapshot beside the output (`fromSnapshot`) or from that frame's file.
/// `--threads` is kept when `opt` gave it, and `--snapshot-at` while it lies ahead;
/// `yes` adds --yes (files without a record go on only with it). None for a detail run
/// not from its snapshot (it goes on only from one).
std::optional<Command> GoOnFrom(const Command& opt, int after, bool fromSnapshot, int last, bool yes = false);

/// `command` as a line may offer it: its command line when a plan of it, made as it
/// will be made when given (it reads, never writes), accepts it, its frames lie within
/// `jobFirst` to `jobLast`, and it is not the command refused (`refused`); else empty,
/// and the line offers none.
std::string Offered(const std::optional<Command>& command, int jobFirst, int jobLast, const std::string& refused,
                    int exitBad, int exitFailed, int exitBusy, const ListedFiles* digests = nullptr);

/// The settings as the scene, the record and the command line leave them, in order.
void ApplyRunSettings(SmokeDynamicsMem& o, const RunRecord& setup);


}  // namespace simscene
