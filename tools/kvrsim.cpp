// kvrsim: simulates a generated scene from the shell, frame by frame, into a cache.
// `kvrsim --help` (kHelp below) is the user's reference: options, defaults, files,
// messages and exit codes.
//
// Beside the object's own texts (its questions and messages on standard error, its
// log with --log) the tool speaks for the user: one line naming the file and the cause
// of a failure, worked out from the path; refusals before anything is allocated or
// replaced (a grid larger than the machine, a run that would replace what it reads or
// a finished cache); and the answers the command line already gave to the start's
// questions.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cache/FileNaming.h"
#include "cache/FrameDataCheck.h"
#include "converter/FailureReason.h"
#include "core/Factories.h"
#include "core/IoFailure.h"
#include "core/SimulationStartPaths.h"
#include "core/SmokeDynamicsMem.h"
#include "platform/AtomicFile.h"
#include "platform/FileSizeSignal.h"
#include "platform/QuotedInput.h"
#include "platform/WideString.h"
#include "platform/WriteKillPoint.h"
#include "simulation/FrameSteps.h"
#include "sources/SceneNodes.h"
#include "tools/common/FieldCheck.h"
#include "tools/kvrsim/FrameCause.h"
#include "tools/common/GridMemory.h"
#include "tools/kvrsim/RunFiles.h"
#include "tools/kvrsim/RunLock.h"
#include "tools/kvrsim/RunRecord.h"
#include "tools/kvrsim/RunRecordWriter.h"
#include "tools/kvrsim/SimRunPlan.h"
#include "tools/kvrsim/SimBounds.h"
#include "tools/common/SimScene.h"
#include "tools/kvrsim/SpaceCause.h"
#include "tools/common/StopSignals.h"
#include "tools/common/ToolHost.h"
#include "tools/common/ToolOptions.h"

namespace {

using namespace tooloptions;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitBadCommand = 2;
constexpr int kExitCancelled = 3;
/// Another kvrsim is writing the cache (or the base a detail run reads) now: the command
/// is sound, and given again once that run has ended it goes on (the system's code for
/// a temporary failure).
constexpr int kExitBusy = 75;

const char kUsage[] =
    "usage: kvrsim --out BASE_.kvc|.f3d|.vdb --frames A B [--size X Y Z] [--voxel V] [--threads N]\n"
    "              [--set name=value]... [--skip forces,velocities,projection,fields,burn|none]\n"
    "              [--mode start|continue|snapshot|detail|detail-continue] [--from FILE]\n"
    "              [--detail-out BASE_.kvc --factor F] [--snapshot-at F] [--yes] [--log]\n";

const char kHelp[] =
    "\n"
    "Simulates a generated scene frame by frame into a cache: a container of X x Y x Z cells\n"
    "with walls on every side but the top, a box source of smoke, heat (400 degrees) and fuel\n"
    "at the bottom centre and a box obstacle above it. Every channel is simulated and saved.\n"
    "\n"
    "  --out BASE_.kvc|.f3d|.vdb  the cache: frame N is written as BASE with N appended\n"
    "                         (out_.kvc: out_0001.kvc, ...) in the format its ending names;\n"
    "                         in the detail modes the base run that is read. Missing folders\n"
    "                         are created.\n"
    "  --frames A B           the frames to simulate, A <= B, within 0 to 9999999 (required)\n"
    "  --size X Y Z           cells per axis, 8 to 4096 (default 48 48 64; a run that goes on\n"
    "                         and a detail run take the grid of the run they build on, and\n"
    "                         refuse another)\n"
    "  --voxel V              the size of a cell, above 0 (default 1; as --size)\n"
    "  --threads N            step threads, 1 to 48 (default: the processors it may use, by\n"
    "                         its affinity and CPU quota, at most 8; a run that goes on\n"
    "                         takes its record's count)\n"
    "  --set name=value       writes a setting by its member name after the scene's own (and\n"
    "                         after the run record's); may be repeated (listed at the end)\n"
    "  --skip LIST            stages to skip: a comma list of forces, velocities, projection,\n"
    "                         fields, burn, or none (default none)\n"
    "  --mode MODE            start: a new run from an empty container (default);\n"
    "                         continue: goes on after the frame of --from (a cache frame or a\n"
    "                           snapshot), without --from after the snapshot beside --out;\n"
    "                         snapshot: starts at frame A from the state in --from;\n"
    "                         detail: a new Extra Detail run, a grid --factor times finer over\n"
    "                           the frames of a base run made with --set eigMode=1 (read from\n"
    "                           --out), written to --detail-out;\n"
    "                         detail-continue: goes on after the snapshot beside --detail-out\n"
    "  --from FILE            the file to go on from (continue, snapshot)\n"
    "  --detail-out BASE_.kvc the Extra Detail cache (detail modes; required there); missing\n"
    "                         folders are created\n"
    "  --factor F             Extra Detail cells per base cell on each axis, 1 to 64 (required\n"
    "                         by detail; detail-continue takes the run's own)\n"
    "  --snapshot-at F        after frame F (one of --frames) saves the snapshot beside the\n"
    "                         output, BASE with its ending replaced by .kvs (out_.kvs for\n"
    "                         out_.kvc; beside --detail-out in the detail modes), and prints\n"
    "                         where it went\n"
    "  --yes                  answers Yes to the start's questions, lets a new run replace an\n"
    "                         existing cache as a whole (the files its record lists), and a\n"
    "                         resume go on without a record (default: No, and such runs refuse)\n"
    "  --log                  copies the object's log lines to standard error\n"
    "  -h, -?, --help         this help\n"
    "\n"
    "A run's files: its frames, its snapshot (BASE with .kvs) and its record, BASE with .kvrun\n"
    "appended (out_.kvc.kvrun): what shaped the run (cells, voxel size, scene, step threads,\n"
    "--skip, every --set and from which frame a resume changed it, the detail factor) and\n"
    "each frame and snapshot it wrote, by size and CRC-32 (a detail run also the base frames\n"
    "it read), written before any file of the cache is replaced or removed and again with\n"
    "each file saved. A run's files are those its record lists, never those its names would\n"
    "match: frame 1 of pyro2.kvc (pyro20001.kvc) is never frame 20001 of pyro.kvc, and the\n"
    "snapshot out_.kvs, which out_.kvc, out_.vdb and out_.f3d would share, is the one of the\n"
    "cache whose record lists it. A file another cache's record lists, or of a cache another\n"
    "run is writing, is never counted, removed, written over or gone on from.\n"
    "While a run writes them it holds BASE.lock (and the snapshot's BASE_.kvs.lock when it\n"
    "reads, writes or removes the snapshot): a second run on the same names is refused.\n"
    "The record is the one of the cache written (--out; --detail-out in the detail modes);\n"
    "a --from elsewhere is matched to the series whose record lists it.\n"
    "A run that goes on (continue, snapshot, detail-continue) takes the grid, settings and\n"
    "step threads in force at its file's frame, and a new detail run the base record's grid\n"
    "and settings unless given: only the mode, the names and --frames need be given. An\n"
    "option given again that agrees is accepted; a setting that differs is applied from the\n"
    "next frame on, named and recorded; --threads that differs is named; a grid, voxel size,\n"
    "factor or adaptive setting that differs from the file loaded is refused. A file the\n"
    "record does not list (another run's, or changed since), and a listed frame before it\n"
    "that is missing or of another size, are refused; without a record (copied frames) a\n"
    "resume is refused unless --yes, which goes on with the file's grid and the scene's\n"
    "settings and those given. A command is known by what it means, not its spelling (its\n"
    "settings in any order, --from relative to the cache, a detail run's base, the threads it\n"
    "resolved). A command given again whose frames the record already holds,\n"
    "made as it makes them, says so and does nothing (exit 0). The record is also a journal:\n"
    "before its first write a command records what it is about to do, so the same command\n"
    "given again after it was stopped at any moment (a farm's preemption) does only what is\n"
    "left of it and ends as the uninterrupted run would: a new run from its start, a resume\n"
    "from the snapshot it saved itself or from the file it went on from. Files of the run that\n"
    "someone removed or changed since are made again exactly where the journal shows one run\n"
    "from an empty container made them (the files still as listed are kept); else the run\n"
    "refuses naming them.\n"
    "\n"
    "Resuming: continue and detail-continue answer the start's question \"Stop/Continue data\n"
    "was found after frame N. Do you want to proceed?\" Yes, and go on after frame N (a\n"
    "--frames A after N + 1 is refused: the run would rewrite the frames between). From a\n"
    "snapshot a resume is exact on the recorded thread count (an eigMode run's texture\n"
    "coordinates excepted: its snapshot holds none); from a frame it is as close as the\n"
    "frame's 16-bit channels allow (--snapshot-at makes an exact restart point). A resume\n"
    "names its file, the frames it replaces and those of an earlier run that stay after them\n"
    "(kept in the record when the frames it rewrites come out as the record lists them); it\n"
    "may replace the snapshot it resumes from (--snapshot-at, continuing in chunks) and says\n"
    "so. A detail-continue over base frames other than those its record lists (a base\n"
    "simulated again) is refused. A detail cache may not share its snapshot and record name\n"
    "with --out (e/o_.kvc and e/o_.vdb). A new run (start, detail, snapshot) refuses to start\n"
    "beside frames or a snapshot of its names or another run's record, printing the command\n"
    "that goes on from them; with --yes it replaces the cache as a whole: before its first\n"
    "frame it removes the snapshot and the frames outside its range that the earlier run's\n"
    "record lists (without a record nothing), never the file it goes on from, and stops if\n"
    "one cannot be removed. A run refuses when --detail-out or the frames it writes would\n"
    "replace a file it reads (links and spellings resolved).\n"
    "\n"
    "An Extra Detail frame reads the base frames of its steps; a step before the base run's\n"
    "first frame reads that first frame, so a detail run can start where the base run does.\n"
    "\n"
    "Memory: the grid (about 108 bytes a cell; in the detail modes the fine grid, --factor\n"
    "cubed times the base's cells, plus the base grid) is estimated before anything is\n"
    "allocated, and a grid larger than this machine's memory is refused, unless --set\n"
    "memoryCap=N says how many cells a grid may have (a fixed grid above N is refused).\n"
    "\n"
    "Standard output: first the frames and the step threads of the run, then a line per\n"
    "frame: the frame, done, failed or cancelled, its steps (with\n"
    "\"capped; CFL C\" when maxStepsPerFrame cut the frame into fewer steps than its velocity\n"
    "asks), its seconds and the seconds the rest of the run is estimated to take. A frame whose fields\n"
    "became non-finite fails and is not saved. A failure gives one line on standard error\n"
    "naming the file and the cause, beside the object's own message.\n"
    "\n"
    "Ctrl-C, SIGTERM, SIGHUP (a closed terminal) or SIGQUIT cancels the frame being\n"
    "simulated (nothing of it is written; the frames before it stay), names the frames saved\n"
    "and the command that goes on from them, and exits with 3; a second one ends the program\n"
    "at once by that signal (status 130 after Ctrl-C, 143 after SIGTERM, 129 after SIGHUP,\n"
    "131 after SIGQUIT), once a save in progress has finished, so no temporary file is left.\n"
    "A signal ignored when kvrsim started (a script's background job, nohup) stays ignored.\n"
    "\n"
    "Exit codes: 0 every frame was simulated and saved (or the record already held them as\n"
    "the command makes them), 1 the start or a frame failed, a record cannot be read or a\n"
    "file of the earlier run cannot be removed, 2 a bad command line, a grid too large, or\n"
    "files that are not this run's (refused naming them and the command that would work;\n"
    "also a frame whose name a neighbour cache begun since may write, checked before each save),\n"
    "3 cancelled (given again, the command does what is left of it), 75 busy: another kvrsim\n"
    "writes the cache or its snapshot now, or a detail run's base frame is not written yet (the\n"
    "same command can be given again later).\n";

using Options = simscene::Command;

bool EndsWithNoCase(std::string_view text, std::string_view ending)
{
    if (text.size() <= ending.size()) return false;
    for (size_t i = 0; i < ending.size(); ++i) {
        char c = text[text.size() - ending.size() + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != ending[i]) return false;
    }
    return true;
}

bool IsCacheBase(std::string_view path)
{
    return EndsWithNoCase(path, ".kvc") || EndsWithNoCase(path, ".f3d") || EndsWithNoCase(path, ".vdb");
}


/// 0 when the options are complete; -1 after --help; else an exit code.
int ParseOptions(int argc, char** argv, simscene::SimOptions* o)
{
    auto bad = [](const std::string& what) {
        std::fprintf(stderr, "kvrsim: %s\n%s", what.c_str(), kUsage);
        return kExitBadCommand;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        auto value = [&](int k) -> const char* { return i + k < argc ? argv[i + k] : nullptr; };
        if (a == "--help" || a == "-h" || a == "-?") {
            std::fputs(kUsage, stdout);
            std::fputs(kHelp, stdout);
            // The reference of the settings that --set takes ends the help.
            PrintSettingReference(stdout, SettingBase::SimScene);
            return -1;
        }
        if (a == "--yes") {
            o->yes = true;
            continue;
        }
        if (a == "--log") {
            o->log = true;
            continue;
        }
        const char* v = value(1);
        if (v == nullptr) return bad(std::string(a) + " needs a value");
        if (a == "--out") {
            o->out = v;
        } else if (a == "--frames") {
            const char* w = value(2);
            if (w == nullptr || !ParseInt(v, &o->first) || !ParseInt(w, &o->last))
                return bad("--frames needs two frame numbers");
            o->framesGiven = true;
            ++i;
        } else if (a == "--size") {
            if (value(3) == nullptr) return bad("--size needs three cell counts");
            for (int k = 0; k < 3; ++k)
                if (!ParseInt(argv[i + 1 + k], &o->cells[k]) || !simscene::CellsInBounds(o->cells[k]))
                    return bad(std::string("--size needs ") + simscene::kCellsBound);
            o->sizeGiven = true;
            i += 2;
        } else if (a == "--voxel") {
            if (!ParseFloat(v, &o->voxel) || !simscene::VoxelInBounds(o->voxel))
                return bad(std::string("--voxel needs ") + simscene::kVoxelBound);
            o->voxelGiven = true;
        } else if (a == "--threads") {
            if (!ParseInt(v, &o->threads) || !simscene::ThreadsInBounds(o->threads))
                return bad(std::string("--threads needs ") + simscene::kThreadsBound);
        } else if (a == "--set") {
            std::string name, text;
            if (!SplitPair(v, &name, &text)) return bad("--set needs name=value");
            const std::string fault = SettingFault(name, text, "kvrsim --help");
            if (!fault.empty()) return bad(fault);
            o->settings.emplace_back(name, text);
        } else if (a == "--skip") {
            if (!ParseSkip(v, &o->skip))
                return bad("--skip needs a comma list of forces, velocities, projection, fields, burn, or none");
            o->skipGiven = true;
        } else if (a == "--mode") {
            const simscene::SimModeRow* row = simscene::FindMode(std::string(v));
            if (row == nullptr) return bad("--mode must be start, continue, snapshot, detail or detail-continue");
            o->mode = row->mode;
        } else if (a == "--from") {
            o->from = v;
        } else if (a == "--detail-out") {
            o->detailOut = v;
        } else if (a == "--factor") {
            // Below 1 the finer grid would be coarser than its base (and empty).
            if (!ParseFloat(v, &o->factor) || !simscene::FactorInBounds(o->factor))
                return bad(std::string("--factor needs ") + simscene::kFactorBound);
            o->factorGiven = true;
        } else if (a == "--snapshot-at") {
            if (!ParseInt(v, &o->snapshotAt)) return bad("--snapshot-at needs a frame number");
        } else {
            return bad("unknown option " + QuotedInput(a));
        }
        ++i;
    }
    // Settings that must agree with each other are compared once all are read.
    if (const std::string disagree = SettingListFault(o->settings, SettingBase::SimScene); !disagree.empty())
        return bad(disagree);
    if (o->out.empty() || !IsCacheBase(o->out)) return bad("--out needs a base path ending in .kvc, .f3d or .vdb");
    for (const auto& [option, path] : {std::pair{"--out", &o->out}, std::pair{"--detail-out", &o->detailOut}}) {
        const size_t slash = path->rfind('/');
        const std::string_view name = std::string_view(*path).substr(slash == std::string::npos ? 0 : slash + 1);
        // A name that is only its ending (o/.vdb) names frames (o/.vdb0001.vdb) that are
        // also another cache's (o/.vdb.vdb), and a record no other run would find.
        if (!path->empty() && name.size() <= 4)
            return bad(std::string(option) + " needs a name before its ending (p_.kvc, not .kvc)");
        // The run record names its cache on a line of its own.
        if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
            return bad(std::string(option) + " " + QuotedInput(name) +
                       " holds a control character, which the run record cannot hold: give the cache a plain name");
    }
    if (!o->framesGiven) return bad("--frames is missing");
    if (o->first > o->last) return bad("--frames needs A <= B");
    if (!simscene::FrameInBounds(o->first) || !simscene::FrameInBounds(o->last))
        return bad("--frames must lie in 0 to 9999999");
    if (o->mode == MODE_FROM_SNAPSHOT && o->from.empty()) return bad("--mode snapshot needs --from FILE");
    if (simscene::IsDetailMode(o->mode) && (o->detailOut.empty() || !IsCacheBase(o->detailOut)))
        return bad("the detail modes need --detail-out BASE_.kvc");
    // A detail run chooses its factor; going on, it is the run's own.
    if (o->mode == MODE_WAVELET_START && !o->factorGiven) return bad("--mode detail needs --factor F");
    // The start makes the missing folders of an output only within its path buffer; a
    // longer name would fail as a missing folder.
    if (o->out.size() > static_cast<size_t>(kStartPathChars)) return bad("--out is longer than 260 bytes");
    if (o->detailOut.size() > static_cast<size_t>(kStartPathChars)) return bad("--detail-out is longer than 260 bytes");
    if (!o->from.empty() && o->from.size() >= static_cast<size_t>(kStartPathChars))
        return bad("--from is longer than 259 bytes");
    if (o->snapshotAt != INT32_MIN && (o->snapshotAt < o->first || o->snapshotAt > o->last))
        return bad("--snapshot-at must name a frame of --frames");
    return 0;
}

std::string Narrow(const std::wstring& w) { return NarrowPath(w); }

/// One line of kvrsim's. Paths in it are outside input: a control character (an escape
/// sequence in a folder's name) is shown as \xNN, never sent to the terminal; the rest
/// keeps its spelling, so a command in it (whose words ShellWord quoted) runs as printed.
std::string Shown(const std::string& line)
{
    std::string shown;
    for (char c : line) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(u));
            shown += hex;
        } else {
            shown += c;
        }
    }
    return shown;
}

void Say(const std::string& line) { std::fprintf(stderr, "kvrsim: %s\n", Shown(line).c_str()); }

/// Refuses a grid that this machine cannot hold, before anything is allocated; a
/// memoryCap setting is the user's own bound and replaces the machine's. The file a
/// resume loads is first read as its load reads it: one whose data cannot fill the grid
/// its header states is damaged (exit 1), whatever that grid would need.
int RefuseGridTooLarge(const Options& opt, const simscene::SimRunPlan& plan, const SmokeDynamicsMem& o)
{
    if (plan.resume.read) {
        const auto scratch = std::make_unique<SmokeDynamicsMem>();
        if (CheckFrameData(*scratch, plan.resumeFile.c_str()) != IoFailure::None) {
            Say("the simulation did not start: cannot read " + Narrow(plan.resumeFile) + ": " +
                ToolHost::FailureCause(*scratch, plan.resumeFile, false));
            return kExitFailed;
        }
    }
    const double factor = simscene::IsDetailMode(opt.mode) ? double(plan.setup.factor) : 1.0;
    double fine = 1.0, base = 1.0;
    for (int a = 0; a < 3; ++a) {
        fine *= std::floor(double(plan.setup.cells[a]) * factor);
        base *= double(plan.setup.cells[a]);
    }
    if (!simscene::IsDetailMode(opt.mode)) base = 0.0;
    // The file a resume loads is allocated at its header's grid, before the run's own.
    if (plan.resume.read) fine = std::max(fine, plan.resume.loadTotal);
    const std::string refusal = simscene::GridRefusal(fine, base, !o.adaptive, o.memoryCap);
    if (refusal.empty()) return 0;
    Say(refusal);
    return kExitBadCommand;
}

/// Why the start failed, in the words of one line (the object's own text is already
/// on standard error when it was a message).
std::string StartFailure(const Options& opt, const simscene::SimRunPlan& p, const simscene::SimHost& host,
                         const SmokeDynamicsMem& o)
{
    if (host.declined) return "a question above was answered No (--yes answers Yes)";
    // Before it reads anything the start makes sure that a file can be made at the
    // output's base path; named by its first frame unless the base path itself is there.
    std::wstring written = simscene::WriteCause(p.written);
    if (!written.empty()) {
        // A folder on the way that the start could not make: why mkdir refused, where
        // the path only shows the folder missing.
        if (const std::wstring made = SaveErrorReason(o); !made.empty()) written = made;
        const std::wstring name = simscene::Exists(p.written) ? p.written : MakeOutputName(p.written, opt.first);
        return "cannot write " + Narrow(name) + ": " + Narrow(written);
    }
    if (opt.mode == MODE_WAVELET_START) {
        // The start fills the fine grid from the base frame of the first frame.
        const std::wstring base = MakeOutputName(p.out, opt.first);
        const std::wstring cause = simscene::ReadCause(base);
        if (!cause.empty()) {
            std::string text = "cannot read the base frame " + Narrow(base) + ": " + Narrow(cause);
            const auto later = std::lower_bound(p.baseFrames.begin(), p.baseFrames.end(), opt.first);
            if (!simscene::Exists(base) && later != p.baseFrames.end() && *later <= opt.last)
                text += "; the base run begins at frame " + std::to_string(*later) + ", the first that can be "
                        "simulated";
            return text;
        }
    }
    if (o.ioFailure == IoFailure::NoMemory) {
        // The file is sound: its grid did not fit in what memory was left.
        const simscene::FileGrid& g = p.resume.read ? p.resume : simscene::FileGrid{};
        double cells = 1.0;
        int n[3];
        for (int a = 0; a < 3; ++a) {
            n[a] = g.read && g.loadTotal > 0.0 ? g.loadCells[a]
                   : g.read                    ? g.cells[a]
                                               : static_cast<int>(float(p.setup.cells[a]) * p.setup.factor);
            cells *= n[a];
        }
        char gb[32];
        std::snprintf(gb, sizeof gb, "%.1f", simscene::GridBytes(cells, 0.0) / 1e9);
        return "not enough memory for the grid" + (g.read ? " of " + Narrow(p.resumeFile) : std::string()) + ", " +
               std::to_string(n[0]) + " x " + std::to_string(n[1]) + " x " + std::to_string(n[2]) +
               " cells (about " + gb + " GB)";
    }
    // The start's read of the file (its header, or the whole load) says why, in the
    // words of every program; what keeps the path from being read comes first.
    if (!p.resumeFile.empty()) {
        const std::string cause = ToolHost::FailureCause(o, p.resumeFile, false);
        if (!cause.empty()) return "cannot read " + Narrow(p.resumeFile) + ": " + cause;
    }
    if (!host.lastLineShown && !host.lastLine.empty()) return Narrow(host.lastLine);
    return "see the message above";
}

/// Why a frame failed; `save` is the frame's file when its save failed.
std::string FrameFailure(const Options& opt, const simscene::SimRunPlan& p, const SmokeDynamicsMem& o,
                         simscene::SimHost& host, const std::wstring& save)
{
    if (!save.empty()) {
        const std::wstring cause = simscene::WriteCause(save);
        return "cannot write " + Narrow(save) + (cause.empty() ? std::string() : ": " + Narrow(cause));
    }
    if (simscene::IsDetailMode(opt.mode)) {
        // The base frame the failing step read: the one of the step's time, or, before
        // the base run began, its first frame.
        int read = TimeToFrame(host.lastStepTime, &host);
        if (read < o.detailFirstFrame && !simscene::Exists(MakeOutputName(p.out, read))) read = o.detailFirstFrame;
        const std::wstring name = MakeOutputName(p.out, read);
        const std::wstring cause = simscene::ReadCause(name);
        if (!cause.empty()) return "cannot read the base frame " + Narrow(name) + ": " + Narrow(cause);
        if (host.lastCaption == L"Channel(s) missing")
            return "the base frame " + Narrow(name) +
                   " lacks the Extra Detail channels: simulate the base with --set eigMode=1";
    }
    if (!host.lastLineShown && !host.lastLine.empty()) return Narrow(host.lastLine);
    return "see the message above";
}

/// After a cancel or a failed save: the frames this run saved, and the command that
/// goes on. The command as it was given does what is left of it and ends as the
/// uninterrupted command would (its record's journal says what that is), so it is the
/// one offered, with the step threads it resolved.
std::string WhereToGoOn(const simscene::SimRunPlan& p, int lastSaved)
{
    std::string line;
    if (lastSaved >= p.first)
        line += (lastSaved == p.first ? "frame " + std::to_string(p.first) + " is saved ("
                                      : "frames " + std::to_string(p.first) + " to " + std::to_string(lastSaved) +
                                            " are saved (") +
                Narrow(MakeOutputName(p.written, p.first)) +
                (lastSaved == p.first ? "" : " to " + Narrow(MakeOutputName(p.written, lastSaved))) + ")";
    else
        line += "no frame was saved";
    Options same = p.given;
    if (same.threads == 0) same.threads = p.threads;
    // Offered as it will be planned when given (its record now holds its task).
    const std::string command =
        simscene::Offered(same, same.first, same.last, std::string(), kExitBadCommand, kExitFailed, kExitBusy);
    if (command.empty()) return line + "; no command goes on from them as this one was given";
    return line + "; to go on: " + command;
}

struct ObjectDeleter {
    void operator()(BaseVoxelFlow* o) const { DeleteSmokeDynamicsMem(o); }
};

/// How the frame loop will cut the coming frame into steps: the step count and
/// whether maxStepsPerFrame cut it short of what the velocity asks (its CFL then
/// above the limit).
struct FrameStepsAhead {
    bool capped = false;
    float cfl = 0.0f;
};

FrameStepsAhead StepsAhead(SmokeDynamicsMem& o)
{
    FrameStepsAhead ahead;
    float largest = 0.0f;
    double smoke = 0.0;
    o.GetVmax(&largest, &smoke);
    if (!(largest > 0.0f)) return ahead;
    const float e = o.voxelSize * o.cflFactor / largest;
    const int wanted = CflStepCount(e);
    const int count = StepsOfFrame(wanted, o.minStepsPerFrame, o.maxStepsPerFrame);
    ahead.capped = count < wanted;
    ahead.cfl = largest / (static_cast<float>(count) * o.voxelSize);
    return ahead;
}

/// Why a save of `path` failed: what is in the way on the path, else what the save
/// said: for lack of room the disk's free space against the bytes the save reckoned it
/// needed; else the object's own text.
std::string SaveFailure(const std::wstring& path, const char* what, simscene::SimHost& host, const SmokeDynamicsMem& o)
{
    std::wstring cause = simscene::WriteCause(path);
    std::string text = "cannot write " + Narrow(path);
    if (!cause.empty()) return text + ": " + Narrow(cause);
    if (o.ioFailure == IoFailure::NoSpace) {
        const std::string space = simscene::SpaceCause(path, what, o.ioNeededBytes);
        if (!space.empty()) return text + ": " + space;
    }
    if (const std::string object = ToolHost::FailureCause(o, path, true); !object.empty()) return text + ": " + object;
    if (!host.lastLineShown && !host.lastLine.empty()) return text + ": " + Narrow(host.lastLine);
    return text;
}

/// Whether the folder of `path` exists.
bool FolderOf(const std::wstring& path, std::string* folder)
{
    *folder = Narrow(FolderOfPath(path));
    struct stat st {};
    return stat(folder->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string CancelledBeforeAnyFrame()
{
    return "cancelled; no frame was saved";
}

/// The locks of a run: the cache's for its whole length, and the snapshot's when it
/// reads, writes or removes the snapshot. A second stop signal ends the program at once:
/// their files go with it.
class RunLocks {
public:
    explicit RunLocks(StopSignals& signals) : signals_(signals) {}
    ~RunLocks()
    {
        signals_.SetTemporary({}, 0);
        signals_.SetTemporary({}, 1);
    }

    simscene::RunLock cache, snapshot;

    /// Another run holding the lock is refused, and so is a lock that cannot be had in a
    /// folder the run could write (a link, a pipe or a folder at the lock's name): two
    /// runs would write one cache. A folder that cannot be written at all is named by
    /// the start, as the cause of the frames that cannot be written either.
    /// 0 when held (or when the folder cannot be written at all); else the exit code of
    /// the refusal, which was said: busy while another run holds it.
    int Take(simscene::RunLock& which, const std::wstring& base)
    {
        std::string refusal;
        const int slot = &which == &cache ? 0 : 1;
        if (which.Take(base, &refusal)) {
            signals_.SetTemporary(which.Path(), slot);
            return 0;
        }
        if (which.HeldByAnother()) {
            Say(refusal + "; the same command can be given again once it has ended");
            return kExitBusy;
        }
        std::string folder;
        FolderOf(base, &folder);
        if (access(folder.c_str(), W_OK | X_OK) != 0) return 0;
        Say(refusal);
        return kExitBadCommand;
    }

    /// A killed run that held the snapshot's lock left its lock file, which no run holds:
    /// one that holds the cache's lock takes it over, so that it goes when the run ends.
    void TakeStaleSnapshotLock(const simscene::SimRunPlan& plan)
    {
        if (!cache.Held() || snapshot.Held() || !simscene::Exists(plan.snapshot + L".lock") ||
            simscene::LockHeldByAnother(plan.snapshot))
            return;
        std::string ignored;
        if (snapshot.Take(plan.snapshot, &ignored)) signals_.SetTemporary(snapshot.Path(), 1);
    }

private:
    StopSignals& signals_;
};

/// A command whose frames are all there as its record lists them. Stopped after its last
/// file and before its record said it was done, it finishes: the temporaries the kill
/// left go, and the record says so. A lock file of the snapshot that a killed run left
/// goes too. Otherwise nothing is touched.
int Done(simscene::SimRunPlan& plan, RunLocks& locks, bool folderThere)
{
    if (folderThere) locks.TakeStaleSnapshotLock(plan);
    if (plan.finishTask && locks.cache.Held()) {
        simscene::RemoveLeftTemporaries(plan.files, locks.snapshot.Held());
        std::string failure;
        if (!simscene::RunRecordWriter(plan).FinishStopped(&failure)) {
            Say(failure);
            return kExitFailed;
        }
    }
    Say(plan.doneText);
    return kExitOk;
}

/// The simulation object of a run, its host and its scene.
struct RunObject {
    std::unique_ptr<BaseVoxelFlow, ObjectDeleter> owner;
    SmokeDynamicsMem* o = nullptr;
    std::optional<simscene::SimHost> host;
    std::optional<simscene::Scene> scene;

    ~RunObject() { Reset(); }
    void Reset()
    {
        if (o != nullptr) o->nodes.clear();
        o = nullptr;
        owner.reset();
        scene.reset();
        host.reset();
    }
};

/// Builds the object the plan describes, refusing a grid this machine cannot hold: 0, or
/// the exit code of a refusal that was said.
int BuildObject(const simscene::SimRunPlan& plan, RunObject& r)
{
    const Options& run = plan.run;
    r.Reset();
    r.owner.reset(CreateSmokeDynamicsMem());
    r.o = dynamic_cast<SmokeDynamicsMem*>(r.owner.get());
    if (r.o == nullptr) {
        Say("no memory for the simulation object");
        return kExitFailed;
    }
    SmokeDynamicsMem& o = *r.o;
    simscene::SimHost& host = r.host.emplace();
    host.skip = plan.setup.skip;
    host.yes = run.yes;
    // Naming the mode of a resume (and its file) answers the start's question whether
    // to go on from it; the grid question is answered only when the plan compared the
    // file's grid with the run's.
    host.answerResume = run.mode == MODE_CONTINUE || run.mode == MODE_WAVELET_CONTINUE;
    host.answerGrid = plan.gridChecked;
    host.logTo = run.log ? stderr : nullptr;
    host.messagesTo = stderr;
    host.SetPath(0, plan.out);
    if (!run.detailOut.empty()) host.SetPath(1, plan.written);

    simscene::Scene& scene = r.scene.emplace(plan.setup.cells, plan.setup.voxel);
    o.SetHost(&host);
    scene.Install(o);
    o.mode = run.mode;
    simscene::ApplyRunSettings(o, plan.setup);
    // The first frame has no velocity to choose its steps from and runs at dt.
    const bool dtSet = std::any_of(plan.setup.settings.begin(), plan.setup.settings.end(),
                                   [](const auto& s) { return s.first == "dt"; });
    if (!dtSet) o.dt = o.timeScale;
    return RefuseGridTooLarge(run, plan, o);
}

/// What Plan leaves: the run is to be simulated (kPlanned), or it ended with this code.
constexpr int kPlanned = -1;

/// Plans the run under its locks and builds its object. One writer per cache, from the
/// plan to the end: a second run on the same names (a double dispatch, a resume started
/// while the run goes on) would interleave its frames with this one's. In a folder still
/// to be made there is nothing to plan from; it is made, and the plan made again, once
/// the lock is held: the new plan replaces the first whole and is acted on, and the
/// object is built again when it asks for another scene.
int Plan(const Options& opt, RunLocks& locks, StopSignals& signals, simscene::SimRunPlan& plan, RunObject& object)
{
    const std::wstring written = WidenBytes(simscene::IsDetailMode(opt.mode) ? opt.detailOut : opt.out);
    std::string folder;
    bool folderThere = FolderOf(written, &folder);
    if (folderThere)
        if (const int refused = locks.Take(locks.cache, written)) return refused;
    plan = simscene::MakeSimRunPlan(opt, kExitBadCommand, kExitFailed, kExitBusy);
    if (plan.refusal != 0) {
        Say(plan.refusalText);
        return plan.refusal;
    }
    // A requeued task whose frames are all there, as its record lists them.
    if (plan.alreadyDone) return Done(plan, locks, folderThere);
    // The snapshot's name is one for the caches of one name in every format (p_.kvc,
    // p_.vdb): the runs that read, write or remove it exclude each other as well.
    if (folderThere && plan.locksSnapshot)
        if (const int refused = locks.Take(locks.snapshot, plan.snapshot)) return refused;
    locks.TakeStaleSnapshotLock(plan);
    if (signals.Requested()) {
        Say(CancelledBeforeAnyFrame());
        return kExitCancelled;
    }
    // What a run ended by force left half-written of this run's own files is no
    // frame of anybody's.
    if (locks.cache.Held()) {
        const std::vector<std::wstring> left = simscene::RemoveLeftTemporaries(plan.files, locks.snapshot.Held());
        if (!left.empty())
            plan.notices.insert(plan.notices.begin(),
                                "removed " + std::to_string(left.size()) +
                                    (left.size() == 1 ? " temporary file" : " temporary files") +
                                    " that a stopped run left (" + Narrow(left.front()) +
                                    (left.size() == 1 ? ")" : ", ...)"));
    }
    for (;;) {
        if (const int refused = BuildObject(plan, object)) return refused;
        if (folderThere) return kPlanned;
        // Made now, not by the start, so that the lock is held before anything is
        // written. The start names what keeps a folder from being made.
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (!FolderOf(written, &folder)) return kPlanned;
        FileSystemWriteDone();
        folderThere = true;
        if (const int refused = locks.Take(locks.cache, written)) return refused;
        simscene::SimRunPlan again = simscene::MakeSimRunPlan(opt, kExitBadCommand, kExitFailed, kExitBusy);
        if (again.refusal != 0) {
            Say(again.refusalText);
            return again.refusal;
        }
        if (again.alreadyDone) {
            object.Reset();
            return Done(again, locks, folderThere);
        }
        if (again.locksSnapshot)
            if (const int refused = locks.Take(locks.snapshot, again.snapshot)) return refused;
        const bool sameObject = again.setup == plan.setup && again.gridChecked == plan.gridChecked &&
                                again.run.mode == plan.run.mode && again.run.from == plan.run.from &&
                                again.out == plan.out && again.written == plan.written;
        plan = std::move(again);
        if (sameObject) return kPlanned;
    }
}

/// A detail run's base frame `frame` that is not there while another kvrsim writes the
/// base run: the line that says so (the command is sound, to be given again once the base
/// frame is written); empty otherwise.
std::string BaseBeingWritten(const simscene::SimRunPlan& p, int frame)
{
    if (!simscene::IsDetailMode(p.run.mode)) return {};
    const std::wstring base = MakeOutputName(p.out, frame);
    if (simscene::Exists(base)) return {};
    const std::string busy = simscene::LockBusyText(p.out);
    if (busy.empty()) return {};
    return "the base frame " + Narrow(base) + " is not written yet: " + busy +
           "; the same command can be given again once it has written it";
}

/// How one frame's save went.
struct FrameSave {
    bool saved = false;
    bool failed = false;     ///< the object's save failed
    bool nameTaken = false;  ///< a neighbour may write the name: the run stops
    std::wstring path;
    std::string failure;
};

/// Saves the frame just simulated and records it. Its name may be another cache's frame
/// too (pyro20001.kvc is frame 1 of pyro2.kvc): a neighbour that began since the run read
/// its folder, or recorded it since, keeps it, and this run stops before writing it. The
/// record is published first, so that of two runs that may write one name, the later to
/// look sees the other's task: at worst both stop.
FrameSave SaveFrame(const simscene::SimRunPlan& plan, SmokeDynamicsMem& o, int frame, simscene::RunRecordWriter& record,
                    simscene::NeighbourRecords& neighbours)
{
    FrameSave s;
    s.path = MakeOutputName(plan.written, frame);
    if (!record.Begin(&s.failure)) return s;
    // Made again to restore the run, a frame whose file is as listed stays untouched,
    // while every frame made again comes out as listed: after one that did not, the
    // frames are this run's, and the listed ones would be another state's.
    if (plan.mayKeepLater && std::binary_search(plan.keepAsListed.begin(), plan.keepAsListed.end(), frame)) {
        s.saved = true;
        return s;
    }
    if (std::string taken = simscene::NameTakenByAnother(plan.written, s.path, &neighbours); !taken.empty()) {
        s.failure = taken + ": the frame is not saved; give the cache a name of its own";
        s.nameTaken = true;
        return s;
    }
    if (o.SaveSimulatedFrame(frame, 1) != 1) {
        s.failed = true;
        return s;
    }
    s.saved = record.FrameSaved(s.path, frame, &s.failure);
    return s;
}

/// Prints the frame's line on standard output.
void FrameLine(int frame, bool done, bool cancelled, double seconds, double left, const SmokeDynamicsMem& o,
               const FrameStepsAhead& ahead)
{
    if (done) {
        char steps[64];
        const int stepCount = o.stepCount > 0 ? o.stepCount : 1;
        if (ahead.capped)
            std::snprintf(steps, sizeof steps, "%d steps, capped; CFL %.1f", stepCount, static_cast<double>(ahead.cfl));
        else
            std::snprintf(steps, sizeof steps, "%d steps", stepCount);
        std::printf("frame %d: done, %s, %.2f s, %.0f s left\n", frame, steps, seconds, left);
    } else {
        // What was not saved took no steps worth counting.
        std::printf("frame %d: %s, %.2f s\n", frame, cancelled ? "cancelled" : "failed", seconds);
    }
    std::fflush(stdout);
}

/// Starts the planned run, simulates its frames, saving and recording each, and ends its
/// record: the exit code.
int SimulateAndRecord(simscene::SimRunPlan& plan, RunObject& object, StopSignals& signals)
{
    const Options& run = plan.run;
    SmokeDynamicsMem& o = *object.o;
    simscene::SimHost& host = *object.host;
    const simscene::Scene& scene = *object.scene;
    // The first Ctrl-C (or SIGTERM) cancels through the host, also one taken while the
    // plan was made; a second ends the program, after any save in hand has finished.
    signals.AlsoSet(&host.stop);

    SimulationStartPaths paths;
    const std::wstring from = WidenBytes(run.from);
    if (run.mode == MODE_FROM_SNAPSHOT) std::wcsncpy(paths.snapshotPath, from.c_str(), kStartPathChars - 1);
    if (run.mode == MODE_CONTINUE) std::wcsncpy(paths.continuePath, from.c_str(), kStartPathChars - 1);
    paths.continueSource = 0;

    int startTime = 0, first = run.first, last = run.last, adjusted = 0;
    const int started =
        o.StartSimulation(&startTime, &first, &last, scene.container[0], scene.container[1], scene.container[2],
                          plan.setup.voxel, plan.setup.factor, 0, &paths, true, 0, run.last, plan.threads, &adjusted);
    auto finish = [&](int result) {
        o.EndSimulation();
        o.nodes.clear();
        signals.AlsoSet(nullptr);
        return result;
    };
    if (started != 1) {
        if (host.stop.load()) {
            Say(CancelledBeforeAnyFrame());
            return finish(kExitCancelled);
        }
        if (const std::string busy = BaseBeingWritten(plan, first); !busy.empty()) {
            Say("the simulation did not start: " + busy);
            return finish(kExitBusy);
        }
        Say("the simulation did not start: " + StartFailure(run, plan, host, o));
        return finish(kExitFailed);
    }
    for (const std::string& line : plan.notices) Say(line);
    if (adjusted) Say("the settings were adjusted to the loaded file");
    plan.first = first;
    // The step count shapes every frame: named first, as the record keeps it.
    std::printf("simulating frames %d to %d on %d step thread%s\n", first, last, plan.threads,
                plan.threads == 1 ? "" : "s");
    std::fflush(stdout);

    // The record says what the run is about to do before any file of its cache is
    // replaced or removed, so that a kill at any moment leaves a record that lists no
    // file it does not hold: a resume's record cut at its resume point, a new run's own.
    simscene::RunRecordWriter record(plan);
    // A --yes run replaces the cache as a whole: what its record listed goes before it
    // simulates, and a file that cannot be removed stops it.
    if (!plan.toRemove.empty()) {
        std::string failure, line;
        if (!record.Begin(&failure) || !record.RemoveEarlierRun(&line, &failure)) {
            Say(failure);
            return finish(kExitFailed);
        }
        if (!line.empty()) Say(line);
    }

    o.ResizeFrameStats(last - first + 1);
    // The neighbours' records asked about before each save, read again only when changed.
    simscene::NeighbourRecords neighbours;
    int lastSaved = first - 1, lastSnapshot = INT32_MIN;
    for (int frame = first; frame <= last; ++frame) {
        const auto t0 = std::chrono::steady_clock::now();
        const FrameStepsAhead ahead = StepsAhead(o);
        // The frame loop saves nothing here (save 0): the fields are looked at first, so
        // that a poisoned step never leaves a frame of zeros; the host then saves the
        // frame through the loop's own save.
        host.inUnsavedFrame = true;
        const bool simulated = o.SimulateFrame(frame, 0, nullptr, nullptr) == 1 && !host.stop.load();
        host.inUnsavedFrame = false;
        FrameSave save;
        if (simulated) {
            if (const char* field = simscene::NonFiniteField(o)) {
                save.failure = std::string(field) + " became non-finite";
            } else {
                {
                    StopSignals::Quiet quiet(signals);
                    host.holdLines = true;
                    save = SaveFrame(plan, o, frame, record, neighbours);
                    host.holdLines = false;
                }
                host.WriteHeldLines();
            }
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        o.StoreFrameStats(frame - first, static_cast<float>(seconds * 1000.0));
        const double left = static_cast<double>(o.EstimateRemaining(frame - first)) / 1000.0;
        // A save that Ctrl-C stopped is a cancel too (the writer leaves nothing of it).
        const bool cancelled = !save.saved && host.stop.load() && save.failure.empty() && !save.failed;
        FrameLine(frame, save.saved, cancelled, seconds, left, o, ahead);
        if (cancelled) {
            Say("cancelled; " + WhereToGoOn(plan, lastSaved));
            return finish(kExitCancelled);
        }
        if (!save.saved && !save.failed && save.failure.empty()) {
            if (const std::string busy = BaseBeingWritten(plan, frame); !busy.empty()) {
                Say("frame " + std::to_string(frame) + " failed: " + busy);
                return finish(kExitBusy);
            }
        }
        if (!save.saved) {
            const std::string failure = save.failed          ? SaveFailure(save.path, "frame", host, o)
                                        : save.failure.empty() ? FrameFailure(run, plan, o, host, std::wstring())
                                                               : save.failure;
            Say("frame " + std::to_string(frame) + " failed: " + failure);
            if (save.nameTaken) return finish(kExitBadCommand);
            // A full disk or a file in the way: once it is mended the run goes on from
            // what was saved (with nothing saved and nothing gone on from, the same
            // command line starts it again).
            // (With nothing saved the same command line is plainly the way on.)
            if (save.failed && lastSaved >= first) Say(WhereToGoOn(plan, lastSaved));
            return finish(kExitFailed);
        }
        lastSaved = frame;
        if (frame != run.snapshotAt) continue;
        int snapshotSaved = 0;
        std::string recordFailure;
        {
            StopSignals::Quiet quiet(signals);
            host.holdLines = true;
            snapshotSaved = record.SnapshotSaved(
                frame, [&](const std::wstring& staging) { return o.SaveSim(staging.c_str(), nullptr, 1) == 1; },
                &recordFailure);
            host.holdLines = false;
        }
        host.WriteHeldLines();
        if (snapshotSaved != 1) {
            std::string line = snapshotSaved == 2 ? recordFailure : SaveFailure(plan.snapshot, "snapshot", host, o);
            if (!o.ioKeptTemporary.empty()) line += "; the complete snapshot is kept in " + Narrow(o.ioKeptTemporary);
            Say(line);
            Say(WhereToGoOn(plan, lastSaved));
            return finish(kExitFailed);
        }
        lastSnapshot = frame;
        std::printf("frame %d: snapshot saved to %s\n", frame, Shown(Narrow(plan.snapshot)).c_str());
        std::fflush(stdout);
    }
    // Done: given again, the command has nothing to do (the later chunks' files stay
    // listed when the frames it rewrote came out as listed).
    std::string failure, line;
    if (!record.Finish(last, lastSnapshot != INT32_MIN, &line, &failure)) {
        Say(failure);
        return finish(kExitFailed);
    }
    if (!line.empty()) Say(line);
    return finish(kExitOk);
}

/// The run: plan it (under its locks), simulate it, record it.
int Run(const Options& opt, StopSignals& signals)
{
    RunLocks locks(signals);
    simscene::SimRunPlan plan;
    RunObject object;
    if (const int ended = Plan(opt, locks, signals, plan, object); ended != kPlanned) return ended;
    return SimulateAndRecord(plan, object, signals);
}

}  // namespace

// A stop signal sent as the program starts (a farm stopping a job it has only just
// begun) waits for the signal thread from the program's first code on: the libraries'
// initialisers and main's first steps take tens of milliseconds, more on a busy node.
// Only the loading of the libraries, before any code of the program, is left to the
// signal's default.
[[gnu::used, gnu::section(".preinit_array")]] void (*const kHoldStopSignals)() = &StopSignals::HoldFromStart;

int main(int argc, char** argv)
{
    IgnoreFileSizeSignal();
    // Before anything else, and before the object starts any thread of its own.
    StopSignals signals;
    if (!signals.Start()) {
        std::fprintf(stderr, "kvrsim: the stop signals cannot be taken over: %s\n", std::strerror(errno));
        return kExitFailed;
    }
    InitLocale();
    simscene::SimOptions words;
    const int parsed = ParseOptions(argc, argv, &words);
    if (parsed == -1) return kExitOk;
    if (parsed != 0) return parsed;
    // The command as one value, before anything reads it.
    return Run(simscene::MakeCommand(words), signals);
}
