// A kvrsim run resolved once, before anything is allocated or written: the names it
// reads and writes, the frames and files that already exist, the record of the run it
// goes on from, and from them the scene it builds (cells, voxel size, factor, skipped
// stages, settings) and the frames it simulates. Every check and the run itself read
// this one plan, so the folders are listed once and each path is resolved once.
#pragma once

#include <climits>
#include <string>
#include <vector>

#include "tools/common/RunRecord.h"
#include "tools/common/ToolOptions.h"

class SmokeDynamicsMem;

namespace simscene {

/// The command line of kvrsim, as parsed.
struct SimOptions {
    std::string out;
    int first = 0, last = -1;
    bool framesGiven = false;
    int cells[3] = {48, 48, 64};
    bool sizeGiven = false;
    float voxel = 1.0f;
    bool voxelGiven = false;
    int threads = 0;  // 0: min(processors, 8)
    tooloptions::SettingList settings;
    unsigned skip = 0;
    bool skipGiven = false;
    int mode = 0;  // SimulationMode
    std::string from;
    std::string detailOut;
    float factor = 1.0f;
    bool factorGiven = false;
    int snapshotAt = INT_MIN;
    bool yes = false;
    bool log = false;
};

bool IsDetailMode(int mode);
/// A run that starts fresh (start, detail) or from a stored state (snapshot): it writes
/// a new record and does not replace a finished cache by surprise.
bool IsNewRunMode(int mode);
/// A run that goes on after a stored frame (continue, detail-continue).
bool IsResumeMode(int mode);

/// The header of a cache frame or snapshot: its frame and grid.
struct FileGrid {
    bool read = false;
    int frame = 0;
    int adaptive = 0;
    float voxel = 0.0f;
    float size[3] = {};
    int cells[3] = {};  ///< size / voxel, rounded
    /// What a load of the file allocates, from its checked header: its cell counts, and
    /// the cells with an adaptive grid's container (GridMemory.h); 0 when the header is
    /// refused, which the load then reports.
    int loadCells[3] = {};
    double loadTotal = 0.0;
};
FileGrid ReadFileGrid(const std::wstring& path);

struct SimRunPlan {
    // Names.
    std::wstring out;         ///< --out: written, or the base read by the detail modes
    std::wstring written;     ///< the base of the frames written
    std::wstring snapshot;    ///< the snapshot --snapshot-at writes (and continue reads)
    std::wstring record;      ///< the record written beside `written`
    std::wstring resumeFile;  ///< the file the run goes on from; empty for start and detail
    FileGrid resume;          ///< its header

    // What exists.
    std::vector<int> writtenFrames;  ///< every existing frame of `written`
    std::vector<int> baseFrames;     ///< every existing frame of `out` (detail modes)
    bool hasRecord = false;          ///< a record of this cache is already there
    RunRecord existingRecord;

    // The run.
    RunRecord setup;         ///< the scene built; also the record this run writes
    int first = 0, last = 0; ///< the frames simulated (a resume: after its file's frame)

    /// Lines for standard error once the start succeeded: what was taken from where,
    /// settings that changed, the frames replaced.
    std::vector<std::string> notices;
};

/// Resolves the run. 0 when it may go on, else the exit code of a refusal whose line
/// is already on standard error. `exitBadCommand` and `exitFailed` are the tool's codes.
int MakeSimRunPlan(const SimOptions& opt, SimRunPlan* plan, int exitBadCommand, int exitFailed);

/// The settings as the scene, the record and the command line leave them, in order.
void ApplyRunSettings(SmokeDynamicsMem& o, const RunRecord& setup);

/// Shell-quoted when the text holds anything a shell would read otherwise.
std::string ShellWord(const std::string& text);

}  // namespace simscene
