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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cache/FileNaming.h"
#include "core/Factories.h"
#include "core/SimulationStartPaths.h"
#include "core/SmokeDynamicsMem.h"
#include "platform/WideString.h"
#include "sources/SceneNodes.h"
#include "tools/common/FieldCheck.h"
#include "tools/common/FrameCause.h"
#include "tools/common/GridMemory.h"
#include "tools/common/RunFiles.h"
#include "tools/common/SimScene.h"
#include "tools/common/StopSignals.h"
#include "tools/common/ToolOptions.h"

namespace {

using namespace tooloptions;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitBadCommand = 2;
constexpr int kExitCancelled = 3;

constexpr float kMaxFactor = 64.0f;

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
    "  --size X Y Z           cells per axis, 8 to 4096 (default 48 48 64; a resume without\n"
    "                         it takes the grid of the file it resumes from)\n"
    "  --voxel V              the size of a cell, above 0 (default 1)\n"
    "  --threads N            step threads, 1 to 48 (default: the processors, at most 8)\n"
    "  --set name=value       writes a setting by its member name after the scene's own;\n"
    "                         may be repeated (kvrkernel --list names them)\n"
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
    "  --factor F             Extra Detail cells per base cell on each axis, 1 to 64 (detail\n"
    "                         modes; required there)\n"
    "  --snapshot-at F        after frame F (one of --frames) saves the snapshot beside the\n"
    "                         output, BASE with its ending replaced by .kvs (out_.kvs for\n"
    "                         out_.kvc; beside --detail-out in the detail modes), and prints\n"
    "                         where it went\n"
    "  --yes                  answers Yes to the start's questions, and lets a new run replace\n"
    "                         an existing cache (default: No, and a new run refuses)\n"
    "  --log                  copies the object's log lines to standard error\n"
    "  -h, -?, --help         this help\n"
    "\n"
    "Resuming: continue and detail-continue answer the start's question \"Stop/Continue data\n"
    "was found after frame N. Do you want to proceed?\" Yes. Without --size a resume takes the\n"
    "grid of its file and says so. A resume replaces the frames after its resume point and\n"
    "names the first it replaces. A new run (start, detail) refuses to start when a frame or\n"
    "the snapshot it would write exists, unless --yes. A run refuses when --detail-out or the\n"
    "frames it writes would replace a file it reads (links and spellings resolved).\n"
    "\n"
    "An Extra Detail frame reads the base frames of its steps; a step before the base run's\n"
    "first frame reads that first frame, so a detail run can start where the base run does.\n"
    "\n"
    "Memory: the grid (about 108 bytes a cell; in the detail modes the fine grid, --factor\n"
    "cubed times the base's cells, plus the base grid) is estimated before anything is\n"
    "allocated, and a grid larger than this machine's memory is refused, unless --set\n"
    "memoryCap=N says how many cells a grid may have (a fixed grid above N is refused).\n"
    "\n"
    "Standard output: a line per frame: the frame, done, failed or cancelled, its steps, its\n"
    "seconds and the seconds the rest of the run is estimated to take. A frame whose fields\n"
    "became non-finite fails and is not saved. A failure gives one line on standard error\n"
    "naming the file and the cause, beside the object's own message.\n"
    "\n"
    "Ctrl-C (or SIGTERM) cancels the frame being simulated (nothing of it is written; the\n"
    "frames before it stay) and exits with 3; a second one ends the program at once\n"
    "(status 130 after Ctrl-C, 143 after SIGTERM), once a save in progress has finished,\n"
    "so no temporary file is left.\n"
    "\n"
    "Exit codes: 0 every frame was simulated and saved, 1 the start or a frame failed or an\n"
    "existing cache was not replaced, 2 a bad command line or a grid too large, 3 cancelled.\n";

struct Options {
    std::string out;
    int first = 0, last = -1;
    bool framesGiven = false;
    int cells[3] = {48, 48, 64};
    bool sizeGiven = false;
    float voxel = 1.0f;
    int threads = 0;  // 0: min(processors, 8)
    std::vector<std::pair<std::string, std::string>> settings;
    unsigned skip = 0;
    int mode = MODE_START;
    std::string from;
    std::string detailOut;
    float factor = 1.0f;
    bool factorGiven = false;
    int snapshotAt = INT32_MIN;
    bool yes = false;
    bool log = false;
};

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

bool IsDetail(int mode) { return mode == MODE_WAVELET_START || mode == MODE_WAVELET_CONTINUE; }
bool IsNewRun(int mode) { return mode == MODE_START || mode == MODE_WAVELET_START; }

/// 0 when the options are complete; -1 after --help; else an exit code.
int ParseOptions(int argc, char** argv, Options* o)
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
                if (!ParseInt(argv[i + 1 + k], &o->cells[k]) || o->cells[k] < 8 || o->cells[k] > 4096)
                    return bad("--size needs three cell counts from 8 to 4096");
            o->sizeGiven = true;
            i += 2;
        } else if (a == "--voxel") {
            if (!ParseFloat(v, &o->voxel) || !std::isfinite(o->voxel) || !(o->voxel > 0.0f))
                return bad("--voxel needs a size above 0");
        } else if (a == "--threads") {
            if (!ParseInt(v, &o->threads) || o->threads < 1 || o->threads > 48)
                return bad("--threads needs a count from 1 to 48");
        } else if (a == "--set") {
            std::string name, text;
            if (!SplitPair(v, &name, &text)) return bad("--set needs name=value");
            const std::string fault = SettingFault(name, text);
            if (!fault.empty()) return bad(fault);
            o->settings.emplace_back(name, text);
        } else if (a == "--skip") {
            if (!ParseSkip(v, &o->skip))
                return bad("--skip needs a comma list of forces, velocities, projection, fields, burn, or none");
        } else if (a == "--mode") {
            const std::string_view m = v;
            if (m == "start") o->mode = MODE_START;
            else if (m == "continue") o->mode = MODE_CONTINUE;
            else if (m == "snapshot") o->mode = MODE_FROM_SNAPSHOT;
            else if (m == "detail") o->mode = MODE_WAVELET_START;
            else if (m == "detail-continue") o->mode = MODE_WAVELET_CONTINUE;
            else return bad("--mode must be start, continue, snapshot, detail or detail-continue");
        } else if (a == "--from") {
            o->from = v;
        } else if (a == "--detail-out") {
            o->detailOut = v;
        } else if (a == "--factor") {
            // Below 1 the finer grid would be coarser than its base (and empty).
            if (!ParseFloat(v, &o->factor) || !std::isfinite(o->factor) || !(o->factor >= 1.0f) ||
                !(o->factor <= kMaxFactor))
                return bad("--factor needs a number from 1 to 64");
            o->factorGiven = true;
        } else if (a == "--snapshot-at") {
            if (!ParseInt(v, &o->snapshotAt)) return bad("--snapshot-at needs a frame number");
        } else {
            return bad("unknown option " + std::string(a));
        }
        ++i;
    }
    // Settings that must agree with each other are compared once all are read.
    if (const std::string disagree = SettingListFault(o->settings, SettingBase::SimScene); !disagree.empty())
        return bad(disagree);
    if (o->out.empty() || !IsCacheBase(o->out)) return bad("--out needs a base path ending in .kvc, .f3d or .vdb");
    if (!o->framesGiven) return bad("--frames is missing");
    if (o->first > o->last) return bad("--frames needs A <= B");
    if (o->first < 0 || o->last > 9999999) return bad("--frames must lie in 0 to 9999999");
    if (o->mode == MODE_FROM_SNAPSHOT && o->from.empty()) return bad("--mode snapshot needs --from FILE");
    if (IsDetail(o->mode) && (o->detailOut.empty() || !IsCacheBase(o->detailOut) || !o->factorGiven))
        return bad("the detail modes need --detail-out BASE_.kvc and --factor F");
    if (!o->from.empty() && o->from.size() >= static_cast<size_t>(kStartPathChars))
        return bad("--from is longer than 259 bytes");
    if (o->snapshotAt != INT32_MIN && (o->snapshotAt < o->first || o->snapshotAt > o->last))
        return bad("--snapshot-at must name a frame of --frames");
    return 0;
}

/// The snapshot beside an output base path: its extension replaced by ".kvs".
std::wstring SnapshotBeside(const std::wstring& base)
{
    const FramePathParts parts = SplitFramePath(base);
    return parts.directory + parts.name + L".kvs";
}

std::string Narrow(const std::wstring& w) { return NarrowPath(w); }

/// The paths of a run: what it writes and what it reads.
struct RunPaths {
    std::wstring out;       ///< --out: written, or read as the base in the detail modes
    std::wstring written;   ///< the base of the frames written
    std::wstring snapshot;  ///< the snapshot --snapshot-at writes
    std::wstring resumeFile;  ///< the file a resume starts from; empty for a new run
};

RunPaths PathsOf(const Options& opt)
{
    RunPaths p;
    p.out = WidenBytes(opt.out);
    p.written = IsDetail(opt.mode) ? WidenBytes(opt.detailOut) : p.out;
    p.snapshot = SnapshotBeside(p.written);
    if (opt.mode == MODE_WAVELET_CONTINUE) p.resumeFile = SnapshotBeside(p.written);
    else if (opt.mode == MODE_CONTINUE) p.resumeFile = opt.from.empty() ? SnapshotBeside(p.out) : WidenBytes(opt.from);
    else if (opt.mode == MODE_FROM_SNAPSHOT) p.resumeFile = WidenBytes(opt.from);
    return p;
}

/// A run never replaces what it reads: in the detail modes the base frames of --out
/// (the frame before the first to the last) are read all through the run, so no frame
/// or snapshot it writes may be one of them. 0 or the exit code of a refusal.
int RefuseOverwritingItsInput(const Options& opt, const RunPaths& p)
{
    if (!IsDetail(opt.mode)) return 0;
    auto refuse = [](const std::string& what) {
        std::fprintf(stderr, "kvrsim: %s\n", what.c_str());
        return kExitBadCommand;
    };
    if (simscene::ResolvedFolderAndName(MakeOutputName(p.written, opt.first)) ==
        simscene::ResolvedFolderAndName(MakeOutputName(p.out, opt.first)))
        return refuse("--detail-out " + opt.detailOut + " names the frames of --out " + opt.out +
                      ", which the detail run reads");
    // The names differ, but a link may still make one file of both.
    std::set<std::pair<dev_t, ino_t>> read;
    for (int frame : simscene::ExistingFrames(p.out, std::max(opt.first, 1) - 1, opt.last)) {
        struct stat st {};
        if (stat(Narrow(MakeOutputName(p.out, frame)).c_str(), &st) == 0) read.insert({st.st_dev, st.st_ino});
    }
    std::vector<std::wstring> writes;
    for (int frame : simscene::ExistingFrames(p.written, opt.first, opt.last))
        writes.push_back(MakeOutputName(p.written, frame));
    if (opt.snapshotAt != INT32_MIN) writes.push_back(p.snapshot);
    for (const std::wstring& w : writes) {
        struct stat st {};
        if (stat(Narrow(w).c_str(), &st) == 0 && read.count({st.st_dev, st.st_ino}) != 0)
            return refuse(Narrow(w) + " is a frame of --out " + opt.out + ", which the detail run reads");
    }
    return 0;
}

/// A new run does not replace a finished cache by surprise. 0 or an exit code.
int RefuseReplacingACache(const Options& opt, const RunPaths& p)
{
    if (!IsNewRun(opt.mode) || opt.yes) return 0;
    std::wstring first;
    const std::vector<int> frames = simscene::ExistingFrames(p.written, opt.first, opt.last);
    if (!frames.empty()) first = MakeOutputName(p.written, frames.front());
    else if (opt.snapshotAt != INT32_MIN && simscene::Exists(p.snapshot)) first = p.snapshot;
    if (first.empty()) return 0;
    std::fprintf(stderr, "kvrsim: %s already exists; a new run replaces a cache only with --yes\n",
                 Narrow(first).c_str());
    return kExitFailed;
}

/// Refuses a grid that this machine cannot hold, before anything is allocated; a
/// memoryCap setting is the user's own bound and replaces the machine's.
int RefuseGridTooLarge(const Options& opt, const RunPaths& p, const SmokeDynamicsMem& o)
{
    double cells[3] = {double(opt.cells[0]), double(opt.cells[1]), double(opt.cells[2])};
    double factor = IsDetail(opt.mode) ? double(opt.factor) : 1.0;
    // A resume without --size takes the grid of its file.
    if (!p.resumeFile.empty() && !opt.sizeGiven) {
        const auto scratch = std::make_unique<SmokeDynamicsMem>();
        int frame = 0, adaptive = 0;
        float voxel = 0.0f, size[3] = {};
        if (scratch->GetOutputInfo(p.resumeFile.c_str(), nullptr, &frame, &adaptive, &voxel, &size[0], &size[1],
                                   &size[2]) &&
            voxel > 0.0f) {
            // The file's voxel is the fine one of a detail run.
            for (int a = 0; a < 3; ++a) cells[a] = std::floor(double(size[a]) / double(voxel) + 0.5) / factor;
        }
    }
    double fine = 1.0, base = 1.0;
    for (int a = 0; a < 3; ++a) {
        fine *= std::floor(cells[a] * factor);
        base *= cells[a];
    }
    if (!IsDetail(opt.mode)) base = 0.0;
    if (o.memoryCap != 0) {
        if (!o.adaptive && fine > double(o.memoryCap)) {
            std::fprintf(stderr, "kvrsim: the grid has %.0f cells, above memoryCap=%llu\n", fine,
                         static_cast<unsigned long long>(o.memoryCap));
            return kExitBadCommand;
        }
        return 0;
    }
    const double needs = simscene::GridBytes(fine, base), has = simscene::MachineBytes();
    if (has > 0.0 && needs > has) {
        std::fprintf(stderr, "kvrsim: the grid needs %.1f GB, this machine has %.1f GB\n", needs / 1e9, has / 1e9);
        return kExitBadCommand;
    }
    return 0;
}

/// Why the start failed, in the words of one line (the object's own text is already
/// on standard error when it was a message).
std::string StartFailure(const Options& opt, const RunPaths& p, const simscene::SimHost& host)
{
    if (host.declined) return "a question above was answered No (--yes answers Yes)";
    // Before it reads anything the start makes sure that a file can be made at the
    // output's base path; named by its first frame unless the base path itself is there.
    const std::wstring written = simscene::WriteCause(p.written);
    if (!written.empty()) {
        const std::wstring name = simscene::Exists(p.written) ? p.written : MakeOutputName(p.written, opt.first);
        return "cannot write " + Narrow(name) + ": " + Narrow(written);
    }
    if (opt.mode == MODE_WAVELET_START) {
        // The start fills the fine grid from the base frame of the first frame.
        const std::wstring base = MakeOutputName(p.out, opt.first);
        const std::wstring cause = simscene::ReadCause(base);
        if (!cause.empty()) {
            std::string text = "cannot read the base frame " + Narrow(base) + ": " + Narrow(cause);
            const std::vector<int> later = simscene::ExistingFrames(p.out, opt.first, opt.last);
            if (!simscene::Exists(base) && !later.empty())
                text += "; the base run begins at frame " + std::to_string(later.front()) + ", the first that can be "
                        "simulated";
            return text;
        }
    }
    if (!p.resumeFile.empty()) {
        const std::wstring cause = simscene::ReadCause(p.resumeFile);
        if (!cause.empty()) return "cannot read " + Narrow(p.resumeFile) + ": " + Narrow(cause);
    }
    if (!host.lastLineShown && !host.lastLine.empty()) return Narrow(host.lastLine);
    return "see the message above";
}

/// Why a frame failed; `save` is the frame's file when its save failed.
std::string FrameFailure(const Options& opt, const RunPaths& p, const SmokeDynamicsMem& o, simscene::SimHost& host,
                         const std::wstring& save)
{
    if (!save.empty()) {
        const std::wstring cause = simscene::WriteCause(save);
        return "cannot write " + Narrow(save) + (cause.empty() ? std::string() : ": " + Narrow(cause));
    }
    if (IsDetail(opt.mode)) {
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

struct ObjectDeleter {
    void operator()(BaseVoxelFlow* o) const { DeleteSmokeDynamicsMem(o); }
};

/// Saves the frame just simulated from the simulation fields, as the frame loop would
/// have: the host saves it only after making sure the fields are finite, so that a
/// poisoned step never leaves a frame of zeros. 1 saved, 0 failed, -1 given up.
int64_t SaveFrame(SmokeDynamicsMem& o, simscene::SimHost& host, const std::wstring& name)
{
    vfFrameIOInfo io;
    io.transform = o.simToWorld;
    io.bufferSelector = -1;
    io.reserved = 0;
    const ChannelMask channels = host.GetSaveChannelMask();
    const auto t0 = std::chrono::steady_clock::now();
    int64_t saved = 0;
    try {
        saved = o.SaveOutput(name.c_str(), channels, &io, 1);
    } catch (const std::exception& e) {
        host.Log(WidenBytes(e.what()).c_str(), 1);
        saved = 0;
    }
    wchar_t line[64];
    std::swprintf(line, 64, L"I/O done in %.2f sec",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    host.hostSaves = false;
    host.Log(line, 0);
    host.Log(saved == 1 ? L"Saving cache data OK."
             : saved == -1 ? L"User cancelled. Not enough disk space."
                           : L"Saving cache data FAILED.",
             0);
    host.hostSaves = true;
    return saved;
}

int Run(const Options& opt, StopSignals& signals)
{
    std::unique_ptr<BaseVoxelFlow, ObjectDeleter> owner(CreateSmokeDynamicsMem());
    auto* o = dynamic_cast<SmokeDynamicsMem*>(owner.get());
    if (o == nullptr) {
        std::fprintf(stderr, "kvrsim: no memory for the simulation object\n");
        return kExitFailed;
    }
    const RunPaths files = PathsOf(opt);
    if (const int refused = RefuseOverwritingItsInput(opt, files)) return refused;
    if (const int refused = RefuseReplacingACache(opt, files)) return refused;

    simscene::SimHost host;
    host.skip = opt.skip;
    host.yes = opt.yes;
    // Naming the mode of a resume (and its file) answers the start's question whether
    // to go on from it; without --size, the file's grid is the one wanted.
    host.answerResume = opt.mode == MODE_CONTINUE || opt.mode == MODE_WAVELET_CONTINUE;
    host.answerGrid = !opt.sizeGiven && !files.resumeFile.empty();
    host.logTo = opt.log ? stderr : nullptr;
    host.messagesTo = stderr;
    host.SetPath(0, files.out);
    if (!opt.detailOut.empty()) host.SetPath(1, WidenBytes(opt.detailOut));

    simscene::Scene scene(opt.cells, opt.voxel);
    o->SetHost(&host);
    scene.Install(*o);
    o->mode = opt.mode;
    bool dtSet = false;
    for (const auto& [name, value] : opt.settings) {
        ApplySetting(*o, name, value);
        dtSet = dtSet || name == "dt";
    }
    // The first frame has no velocity to choose its steps from and runs at dt.
    if (!dtSet) o->dt = o->timeScale;
    if (const int refused = RefuseGridTooLarge(opt, files, *o)) return refused;

    // The first Ctrl-C (or SIGTERM) cancels through the host; a second ends the program,
    // after any save in hand has finished, so no temporary is left.
    signals.AlsoSet(&host.stop);

    SimulationStartPaths paths;
    const std::wstring from = WidenBytes(opt.from);
    if (opt.mode == MODE_FROM_SNAPSHOT) std::wcsncpy(paths.snapshotPath, from.c_str(), kStartPathChars - 1);
    if (opt.mode == MODE_CONTINUE) std::wcsncpy(paths.continuePath, from.c_str(), kStartPathChars - 1);
    paths.continueSource = 0;

    const int threads =
        opt.threads > 0 ? opt.threads : std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 8);
    int startTime = 0, first = opt.first, last = opt.last, adjusted = 0;
    const int started = o->StartSimulation(&startTime, &first, &last, scene.container[0], scene.container[1],
                                           scene.container[2], opt.voxel, opt.factor, 0, &paths, true, 0, opt.last,
                                           threads, &adjusted);
    auto finish = [&](int result) {
        o->EndSimulation();
        o->nodes.clear();
        signals.AlsoSet(nullptr);
        return result;
    };
    if (started != 1) {
        if (host.stop.load()) return finish(kExitCancelled);
        std::fprintf(stderr, "kvrsim: the simulation did not start: %s\n", StartFailure(opt, files, host).c_str());
        return finish(kExitFailed);
    }
    if (host.gridTaken) {
        std::fprintf(stderr, "kvrsim: the grid was taken from %s: %d x %d x %d cells of %g\n",
                     Narrow(files.resumeFile).c_str(), o->gridCells[0].Nmax, o->gridCells[1].Nmax,
                     o->gridCells[2].Nmax, static_cast<double>(o->voxelSize));
    } else if (adjusted) {
        std::fprintf(stderr, "kvrsim: the settings were adjusted to the loaded file\n");
    }
    if (!files.resumeFile.empty()) {
        // The file gone on from is read; a frame written over it would leave nothing to
        // resume from again.
        for (int frame : simscene::ExistingFrames(files.written, first, last)) {
            if (simscene::SameFile(MakeOutputName(files.written, frame), files.resumeFile)) {
                std::fprintf(stderr, "kvrsim: %s is frame %d of the run, which would replace it\n",
                             Narrow(files.resumeFile).c_str(), frame);
                return finish(kExitBadCommand);
            }
        }
        const std::vector<int> replaced = simscene::ExistingFrames(files.written, first, last);
        if (!replaced.empty())
            std::fprintf(stderr, "kvrsim: the run resumes after frame %d and replaces the frames from %s on\n",
                         first - 1, Narrow(MakeOutputName(files.written, replaced.front())).c_str());
    }

    const int count = last - first + 1;
    o->ResizeFrameStats(count);
    int result = kExitOk;
    host.hostSaves = true;
    for (int frame = first; frame <= last; ++frame) {
        const auto t0 = std::chrono::steady_clock::now();
        int simulated = o->SimulateFrame(frame, 0, nullptr, nullptr);
        std::string failure;
        std::wstring savePath;
        if (simulated == 1 && !host.stop.load()) {
            if (const char* field = simscene::NonFiniteField(*o)) {
                failure = std::string(field) + " became non-finite";
                simulated = 0;
            } else {
                savePath = MakeOutputName(files.written, frame);
                StopSignals::Quiet quiet(signals);
                if (SaveFrame(*o, host, savePath) == 1) savePath.clear();
                else simulated = 0;
            }
        } else if (simulated == 1) {
            simulated = 0;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const int index = frame - first;
        o->StoreFrameStats(index, static_cast<float>(seconds * 1000.0));
        const double left = static_cast<double>(o->EstimateRemaining(index)) / 1000.0;
        // A save that Ctrl-C stopped is a cancel too (the writer leaves nothing of it).
        const bool cancelled = simulated != 1 && host.stop.load() && failure.empty();
        std::printf("frame %d: %s, %d steps, %.2f s, %.0f s left\n", frame,
                    simulated == 1 ? "done" : cancelled ? "cancelled" : "failed", o->stepCount > 0 ? o->stepCount : 1,
                    seconds, left);
        std::fflush(stdout);
        if (simulated != 1) {
            if (cancelled) {
                result = kExitCancelled;
            } else {
                if (failure.empty()) failure = FrameFailure(opt, files, *o, host, savePath);
                std::fprintf(stderr, "kvrsim: frame %d failed: %s\n", frame, failure.c_str());
                result = kExitFailed;
            }
            break;
        }
        if (frame == opt.snapshotAt) {
            int snapshotSaved = 0;
            {
                StopSignals::Quiet quiet(signals);
                snapshotSaved = o->SaveSim(files.snapshot.c_str(), nullptr, 1);
            }
            if (snapshotSaved != 1) {
                const std::wstring cause = simscene::WriteCause(files.snapshot);
                std::fprintf(stderr, "kvrsim: cannot write the snapshot %s%s%s\n", Narrow(files.snapshot).c_str(),
                             cause.empty() ? "" : ": ", Narrow(cause).c_str());
                result = kExitFailed;
                break;
            }
            std::printf("frame %d: snapshot saved to %s\n", frame, Narrow(files.snapshot).c_str());
            std::fflush(stdout);
        }
    }
    host.hostSaves = false;
    return finish(result);
}

}  // namespace

int main(int argc, char** argv)
{
    InitLocale();
    Options opt;
    const int parsed = ParseOptions(argc, argv, &opt);
    if (parsed == -1) return kExitOk;
    if (parsed != 0) return parsed;
    // Before the object starts any thread of its own.
    StopSignals signals;
    if (!signals.Start()) {
        std::fprintf(stderr, "kvrsim: Ctrl-C and SIGTERM cannot be taken over: %s\n", std::strerror(errno));
        return kExitFailed;
    }
    return Run(opt, signals);
}
