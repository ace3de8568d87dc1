// kvrsim's command as one value. The command line is parsed into its words
// (SimOptions), and those are made into a Command once, before anything reads them:
// every part of kvrsim that asks what a command means, compares two commands, keeps one
// in a record or prints one, asks this value, so that two spellings of one meaning are
// one command everywhere and no code compares option words.
//
// A command means its mode, its frames, the base a detail run reads and the file a
// resume goes on from (both relative to the cache's folder, so that a job folder renamed
// or mounted elsewhere keeps its commands; the snapshot beside the cache written out is
// the default left out), the grid and voxel size of a new run (defaults filled in), the
// factor of a new detail run, --skip, the settings as parsed values by name (the last
// given wins; one given at the value in force where the command's frames begin, the
// record's or the scene's, is the same command as one that leaves it out),
// --snapshot-at, --yes, and the step threads it runs on: a count given, or else the one
// it resolves (for a run that goes on, the count its record keeps for the frame it goes
// on from; for a new run given again whose record says it gave none, the count it began
// with; otherwise this machine's).
#pragma once

#include <climits>
#include <string>
#include <vector>

#include "tools/common/ToolOptions.h"
#include "tools/kvrsim/RunRecord.h"

class SmokeDynamicsMem;

namespace simscene {

/// The command line of kvrsim, as parsed: its words.
struct SimOptions {
    std::string out;
    int first = 0, last = -1;
    bool framesGiven = false;
    int cells[3] = {48, 48, 64};
    bool sizeGiven = false;
    float voxel = 1.0f;
    bool voxelGiven = false;
    int threads = 0;  // 0: not given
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

/// What each mode reads and writes.
struct SimModeRow {
    int mode;
    const char* word;      ///< as --mode takes it
    bool detail;           ///< writes --detail-out over the base frames of --out
    bool newRun;           ///< writes a new record; replaces existing files only with --yes
    bool goesOnFromFile;   ///< loads a stored state (--from, or the snapshot beside its output)
    bool fromGiven;        ///< takes --from
};
/// The row of a mode; null for none.
const SimModeRow* FindMode(int mode);
const SimModeRow* FindMode(const std::string& word);

bool IsDetailMode(int mode);
bool IsNewRunMode(int mode);
bool IsResumeMode(int mode);

/// The words made one value: settings by name, the last given, in order of their
/// names, each value in its parsed form ("0.90" is "0.9"); a new run's settings at the
/// scene's value left out; --from naming the snapshot a resume reads anyway left out.
/// The options it keeps are those given, so that a command printed from it is the
/// user's own, in its shortest form.
struct Command : SimOptions {
    /// The cache the command writes (--out, or --detail-out in the detail modes).
    std::wstring Written() const;
};

/// The one place option words become a command.
Command MakeCommand(const SimOptions& words);

/// Where a command's frames begin, as far as its meaning needs it: the settings and
/// skipped stages in force there (the record's, or the base run's for a new detail run;
/// none for a new run, whose defaults are the scene's), and the grid a run that goes on
/// takes from its files.
struct CommandContext {
    RunState inForce;
    bool hasGrid = false;
    int cells[3] = {};
    float voxel = 0.0f;
    float factor = 1.0f;
};

/// `command` without what `context` makes no part of its meaning: a setting, --skip, or
/// a grid, voxel size or factor of a run that goes on, given at the value in force.
Command Settled(const Command& command, const CommandContext& context);

/// Whether two lists of settings hold the same values, name by name, the last of a name
/// holding and one that is not there standing at the scene's value for the grid.
bool SameSettings(const tooloptions::SettingList& a, const tooloptions::SettingList& b, const int cells[3],
                  float voxel);

/// The words a record keeps of a command (its key): the meaning above without the cache
/// names, in one order, paths relative to the cache's folder, --threads only when given.
/// A command of very many settings is kept by the CRC-32 of its words, after its frames.
std::string KeyText(const Command& settled);

/// A record's words read back as a command of the cache `written` (false for words that
/// do not parse, or a key kept by its CRC). `version` is the record's: version 4 kept
/// the words as spelled, with --from's folder resolved; versions before 6 always wrote
/// the step threads.
bool CommandOfKey(const std::string& words, int version, const std::wstring& written, Command* command);

/// The command line `command` stands for, in kvrsim's words, every option it keeps, for
/// the user to give ("kvrsim --out o/p_.kvc --frames 1 3 ...").
std::string CommandLine(const Command& command);

/// Shell-quoted when the text holds anything a shell would read otherwise: in single
/// quotes, or as $'...' with \xNN for a control character.
std::string ShellWord(const std::string& text);

/// The step threads of a run that was told none and goes on from no record.
int DefaultThreads();

}  // namespace simscene
