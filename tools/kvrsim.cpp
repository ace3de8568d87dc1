// kvrsim: simulates a generated scene from the shell, frame by frame, into a cache.
//
//   kvrsim --out BASE_.kvc|.f3d|.vdb --frames A B [--size X Y Z] [--voxel V] [--threads N]
//          [--set name=value]... [--skip forces,velocities,projection,fields,burn|none]
//          [--mode start|continue|snapshot|detail|detail-continue] [--from FILE]
//          [--detail-out BASE_.kvc --factor F] [--snapshot-at F] [--yes] [--log]
//
// The scene: X x Y x Z cells (default 48 48 64) of V (default 1), walls on every side
// but the top, a box source of smoke, heat and fuel at the bottom centre and a box
// obstacle above it; every channel is simulated, exported and saved. Frames A to B are
// written as BASE with the frame number (out_.kvc: out_0001.kvc, ...), in the format
// its ending names. --set writes a setting by its member name after the scene's own
// (the names are those of kvrkernel --list); --skip makes the host skip stages.
//
// --mode continue goes on from --from (a cache frame or a snapshot), or without it from
// the snapshot beside the output (BASE.kvs); --mode snapshot starts from --from.
// --mode detail simulates a finer grid (--factor F cells per cell) over the frames of a
// low-detail run made with --set eigMode=1, read from --out, and writes its frames to
// --detail-out; --mode detail-continue goes on from the snapshot beside --detail-out,
// which --snapshot-at writes in the detail modes. A
// question of the start (a file that does not fit the settings) is answered No unless
// --yes. --snapshot-at F saves the snapshot beside the output (BASE.kvs) after frame F.
//
// A line per frame on standard output: the frame, its result, its steps, its seconds
// and the time the rest of the run is estimated to take. --log copies the object's log
// lines to standard error. Ctrl-C cancels the frame being simulated (no file of it is
// written).
//
// Exit codes: 0 every frame was simulated and saved, 1 the start or a frame failed,
// 2 a bad command line, 3 cancelled.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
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
#include "tools/common/SimScene.h"
#include "tools/common/ToolOptions.h"

namespace {

using namespace tooloptions;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitBadCommand = 2;
constexpr int kExitCancelled = 3;

const char kUsage[] =
    "usage: kvrsim --out BASE_.kvc|.f3d|.vdb --frames A B [--size X Y Z] [--voxel V] [--threads N]\n"
    "              [--set name=value]... [--skip forces,velocities,projection,fields,burn|none]\n"
    "              [--mode start|continue|snapshot|detail|detail-continue] [--from FILE]\n"
    "              [--detail-out BASE_.kvc --factor F] [--snapshot-at F] [--yes] [--log]\n";

struct Options {
    std::string out;
    int first = 0, last = -1;
    bool framesGiven = false;
    int cells[3] = {48, 48, 64};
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
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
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
            // Settings that must agree with each other are compared once the last is read.
            if (std::find(argv + i + 2, argv + argc, std::string_view("--set")) == argv + argc) {
                const std::string disagree = SettingListFault(o->settings, SettingBase::SimScene);
                if (!disagree.empty()) return bad(disagree);
            }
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
            if (!ParseFloat(v, &o->factor) || !std::isfinite(o->factor) || !(o->factor > 0.0f))
                return bad("--factor needs a number above 0");
            o->factorGiven = true;
        } else if (a == "--snapshot-at") {
            if (!ParseInt(v, &o->snapshotAt)) return bad("--snapshot-at needs a frame number");
        } else {
            return bad("unknown option " + std::string(a));
        }
        ++i;
    }
    if (o->out.empty() || !IsCacheBase(o->out)) return bad("--out needs a base path ending in .kvc, .f3d or .vdb");
    if (!o->framesGiven) return bad("--frames is missing");
    if (o->first > o->last) return bad("--frames needs A <= B");
    if (o->first < 0 || o->last > 9999999) return bad("--frames must lie in 0 to 9999999");
    if (o->mode == MODE_FROM_SNAPSHOT && o->from.empty()) return bad("--mode snapshot needs --from FILE");
    const bool detail = o->mode == MODE_WAVELET_START || o->mode == MODE_WAVELET_CONTINUE;
    if (detail && (o->detailOut.empty() || !IsCacheBase(o->detailOut) || !o->factorGiven))
        return bad("the detail modes need --detail-out BASE_.kvc and --factor F");
    if (!o->from.empty() && o->from.size() >= static_cast<size_t>(kStartPathChars))
        return bad("--from is longer than 259 bytes");
    if (o->snapshotAt != INT32_MIN && (o->snapshotAt < o->first || o->snapshotAt > o->last))
        return bad("--snapshot-at must name a frame of --frames");
    return 0;
}

std::atomic<bool>* g_stop = nullptr;

extern "C" void OnInterrupt(int)
{
    if (g_stop) g_stop->store(true, std::memory_order_relaxed);
}

/// The snapshot beside an output base path: its extension replaced by ".kvs".
std::wstring SnapshotBeside(const std::wstring& base)
{
    const FramePathParts parts = SplitFramePath(base);
    return parts.directory + parts.name + L".kvs";
}

struct ObjectDeleter {
    void operator()(BaseVoxelFlow* o) const { DeleteSmokeDynamicsMem(o); }
};

int Run(const Options& opt)
{
    std::unique_ptr<BaseVoxelFlow, ObjectDeleter> owner(CreateSmokeDynamicsMem());
    auto* o = dynamic_cast<SmokeDynamicsMem*>(owner.get());
    if (o == nullptr) {
        std::fprintf(stderr, "kvrsim: no memory for the simulation object\n");
        return kExitFailed;
    }
    simscene::SimHost host;
    host.skip = opt.skip;
    host.yes = opt.yes;
    host.logTo = opt.log ? stderr : nullptr;
    host.messagesTo = stderr;
    const std::wstring out = WidenBytes(opt.out);
    host.SetPath(0, out);
    if (!opt.detailOut.empty()) host.SetPath(1, WidenBytes(opt.detailOut));

    g_stop = &host.stop;
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;  // a second Ctrl-C ends the program at once
    sigaction(SIGINT, &action, nullptr);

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
    if (started != 1) {
        if (host.stop.load()) return kExitCancelled;
        std::fprintf(stderr, "kvrsim: the simulation did not start: %s\n", NarrowPath(host.lastLine).c_str());
        return kExitFailed;
    }
    if (adjusted) std::fprintf(stderr, "kvrsim: the settings were adjusted to the loaded file\n");

    const int count = last - first + 1;
    o->ResizeFrameStats(count);
    int result = kExitOk;
    for (int frame = first; frame <= last; ++frame) {
        const auto t0 = std::chrono::steady_clock::now();
        const int simulated = o->SimulateFrame(frame, 1, nullptr, nullptr);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const int index = frame - first;
        o->StoreFrameStats(index, static_cast<float>(seconds * 1000.0));
        const double left = static_cast<double>(o->EstimateRemaining(index)) / 1000.0;
        std::printf("frame %d: %s, %d steps, %.2f s, %.0f s left\n", frame, simulated == 1 ? "done" : "failed",
                    o->stepCount > 0 ? o->stepCount : 1, seconds, left);
        std::fflush(stdout);
        if (simulated != 1) {
            result = host.stop.load() ? kExitCancelled : kExitFailed;
            if (result == kExitFailed)
                std::fprintf(stderr, "kvrsim: frame %d failed: %s\n", frame, NarrowPath(host.lastLine).c_str());
            break;
        }
        if (frame == opt.snapshotAt) {
            // An Extra Detail run continues from the snapshot beside its own output.
            const bool detail = opt.mode == MODE_WAVELET_START || opt.mode == MODE_WAVELET_CONTINUE;
            const std::wstring snapshot = SnapshotBeside(detail ? WidenBytes(opt.detailOut) : out);
            if (o->SaveSim(snapshot.c_str(), nullptr, 1) != 1) {
                std::fprintf(stderr, "kvrsim: cannot write the snapshot %s\n", NarrowPath(snapshot).c_str());
                result = kExitFailed;
                break;
            }
        }
    }
    o->EndSimulation();
    o->nodes.clear();
    g_stop = nullptr;
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    InitLocale();
    Options opt;
    const int parsed = ParseOptions(argc, argv, &opt);
    if (parsed == -1) return kExitOk;
    if (parsed != 0) return parsed;
    return Run(opt);
}
