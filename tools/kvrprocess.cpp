// kvrprocess: a command-line host for the cache processing of the voxel-flow object.
// It rewrites a range of cached frames (for example those of tools/kvrgen) into a new
// cache, with channels removed, grids minimized, existing output files skipped or the
// frames retimed, and prints the status lines the object reports.
//
//   kvrprocess --in <base_.kvc> --out <base_.kvc> --frames <first> <last>
//              [--retime (--step S | --times T1 T2 ...)] [--advection N] [--time-scale S]
//              [--exclude vel,smoke,fire,temp,oxy,col,tex] [--minimize] [--skip-existing]
//              [--stop-after K] [--threads N] [--no-save] [--counter N]
//
// Beside the object's status lines on standard output, a frame that cannot be read or
// written gets one line on standard error naming its path and the cause. A retiming of
// more than 100000 output frames is refused, and so are --times that are not one per
// frame and an --out whose frames the run would read after writing them: input frames
// it has still to read, or missing input frames it would create and read on (processing
// a series in place, each frame read before it is replaced, stays allowed).
//
// Exit codes: 0 every frame went well (also when stopped), 1 a frame failed or the object
// reported an error, 2 a bad command line.
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <exception>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "cache/FileNaming.h"
#include "cache/NativeFrameLayout.h"
#include "converter/FailureReason.h"
#include "core/SimulationHost.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VfError.h"
#include "platform/FileSizeSignal.h"
#include "platform/QuotedInput.h"
#include "platform/StopSignalEnd.h"
#include "platform/TemporarySweep.h"
#include "platform/WideString.h"
#include "tools/common/PathLimit.h"
#include "tools/common/ToolHost.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitBadCommand = 2;
constexpr int kMaxThreads = 48;
/// Most output frames of one retiming: a step near 0 would otherwise write without end.
constexpr double kMaxRetimeFrames = 100000;

const char kUsage[] =
    "Usage: kvrprocess --in <base_.kvc> --out <base_.kvc> --frames <first> <last> [options]\n"
    "  <first> and <last> lie in 0 to 9999999\n"
    "  --retime            output frames between input frames (needs velocity)\n"
    "  --step S            with --retime: source frames between output frames (default 1)\n"
    "  --times T1 T2 ...   with --retime: the source time of each output frame instead,\n"
    "                      one per frame of <first> to <last>\n"
    "  --advection N       0 blends all channels in one pass, 1 to 4 channel by channel\n"
    "  --time-scale S      time of one frame (default 1)\n"
    "  --exclude LIST      channels left out of the output: vel,smoke,fire,temp,oxy,col,tex\n"
    "  --minimize          shrink every grid to its data (a fixed one to a crop inside\n"
    "                      its container), as kvrconvert -m does\n"
    "  --skip-existing     keep output files that exist already\n"
    "  --stop-after K      stop after K output frames\n"
    "  --threads N         threads of the per-frame processing (1 to 48, default 1)\n"
    "  --no-save           process without writing\n"
    "  --counter N         number of the first output file (default: the first frame)\n"
    "  Without --retime each frame of <first> to <last> gives one output frame. With\n"
    "  --retime --step S the output frames sit at source times <first>, <first> + S, ...\n"
    "  up to <last> - 1 (each blends a frame with the next one), that is\n"
    "  floor((<last> - 1 - <first>) / S) + 1 frames;\n"
    "  with --times, one per frame of <first> to <last>. At most 100000 output frames.\n"
    "  Output files are numbered on from --counter. An --out whose frames the run would\n"
    "  read after writing them (an input frame it still reads, or a missing one it would\n"
    "  create and read on) is refused; each output replaces its file atomically.\n"
    "  Exit codes: 0 done (also when stopped), 1 a frame failed, 2 a bad command line.\n";

struct Options {
    std::string in, out;
    int first = 0, last = 0;
    bool haveFrames = false;
    bool retime = false;
    float step = 1.0f;
    std::vector<float> times;
    int advection = 0;
    float timeScale = 1.0f;
    std::string exclude;
    bool minimize = false;
    bool skipExisting = false;
    long long stopAfter = -1;
    int threads = 1;
    bool save = true;
    bool haveCounter = false;
    int counter = 0;
};

bool ParseInt(const char* text, int* value)
{
    const char* end = text + std::strlen(text);
    const auto [ptr, ec] = std::from_chars(text, end, *value);
    return ec == std::errc() && ptr == end && ptr != text;
}

bool ParseFloat(const char* text, float* value)
{
    char* end = nullptr;
    const float v = std::strtof(text, &end);
    if (end == text || *end != '\0' || !std::isfinite(v)) return false;
    *value = v;
    return true;
}

bool Bad(const char* message)
{
    std::fprintf(stderr, "kvrprocess: %s\n", message);
    return false;
}

bool ParseOptions(int argc, char** argv, Options* o, bool* help)
{
    bool haveIn = false, haveOut = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--help" || a == "-h") {
            *help = true;
            return true;
        }
        if (a == "--in" && hasValue) {
            o->in = argv[++i];
            haveIn = !o->in.empty();
        } else if (a == "--out" && hasValue) {
            o->out = argv[++i];
            haveOut = !o->out.empty();
        } else if (a == "--frames" && i + 2 < argc) {
            if (!ParseInt(argv[i + 1], &o->first) || !ParseInt(argv[i + 2], &o->last))
                return Bad("--frames needs two whole numbers");
            o->haveFrames = true;
            i += 2;
        } else if (a == "--retime") {
            o->retime = true;
        } else if (a == "--step" && hasValue) {
            if (!ParseFloat(argv[++i], &o->step) || !(o->step > 0.0f)) return Bad("--step needs a number above 0");
        } else if (a == "--times") {
            float t;
            while (i + 1 < argc && ParseFloat(argv[i + 1], &t)) {
                o->times.push_back(t);
                ++i;
            }
            if (o->times.empty()) return Bad("--times needs at least one source time");
        } else if (a == "--advection" && hasValue) {
            if (!ParseInt(argv[++i], &o->advection) || o->advection < 0 || o->advection > 4)
                return Bad("--advection must be 0 to 4");
        } else if (a == "--time-scale" && hasValue) {
            if (!ParseFloat(argv[++i], &o->timeScale) || !(o->timeScale > 0.0f))
                return Bad("--time-scale needs a number above 0");
        } else if (a == "--exclude" && hasValue) {
            o->exclude = argv[++i];
        } else if (a == "--minimize") {
            o->minimize = true;
        } else if (a == "--skip-existing") {
            o->skipExisting = true;
        } else if (a == "--stop-after" && hasValue) {
            int k = 0;
            if (!ParseInt(argv[++i], &k) || k < 0) return Bad("--stop-after needs a whole number of 0 or more");
            o->stopAfter = k;
        } else if (a == "--threads" && hasValue) {
            if (!ParseInt(argv[++i], &o->threads) || o->threads < 1 || o->threads > kMaxThreads)
                return Bad("--threads must be 1 to 48");
        } else if (a == "--no-save") {
            o->save = false;
        } else if (a == "--counter" && hasValue) {
            // Read in 64 bits so that a number past an int's range is named as such.
            int64_t n = 0;
            const char* text = argv[++i];
            const char* end = text + std::strlen(text);
            const auto [ptr, ec] = std::from_chars(text, end, n);
            if (ec != std::errc() || ptr != end || ptr == text) return Bad("--counter needs a whole number");
            if (n < INT32_MIN || n > INT32_MAX) return Bad("--counter must lie between -2147483648 and 2147483647");
            o->counter = static_cast<int>(n);
            o->haveCounter = true;
        } else {
            std::fprintf(stderr, "kvrprocess: unexpected argument '%s'\n", QuotedInput(argv[i]).c_str());
            return false;
        }
    }
    if (!haveIn || !haveOut || !o->haveFrames) return Bad("--in, --out and --frames are required");
    if (o->first > o->last) return Bad("--frames needs first <= last");
    // Each output frame's header keeps its source frame's number, and readers take only
    // the numbers a run gives its frames.
    if (!KvcRunFrameNumber(o->first) || !KvcRunFrameNumber(o->last)) return Bad("--frames must lie in 0 to 9999999");
    if (!o->times.empty() && !o->retime) return Bad("--times needs --retime");
    // The object names each frame into a buffer of its own, and a name that does not
    // fit would come out as a frame that cannot be read or written: refused here. The
    // outputs are numbered on from the counter, at most one for each frame read.
    if (const std::string fault = tooloptions::SeriesPathLengthFault("--in", o->in, o->first, o->last);
        !fault.empty())
        return Bad(fault.c_str());
    const int64_t firstOut = o->haveCounter ? o->counter : o->first;
    const int64_t lastOut = std::min<int64_t>(firstOut + (int64_t{o->last} - o->first), INT32_MAX);
    if (const std::string fault =
            tooloptions::SeriesPathLengthFault("--out", o->out, int(firstOut), int(lastOut));
        !fault.empty())
        return Bad(fault.c_str());
    return true;
}

/// The frames one output frame of the run reads.
struct Reads {
    int64_t frames[2];
    int count;
};

/// What the object's processing loop reads for each retimed output frame, in order, as
/// it steps through the source times, for at most `limit` output frames (the run's count
/// is `*outputs`, which may be larger). Mirrors the loop's own arithmetic (positions in
/// double, snapped to a whole frame within a tenth of the last step; a source time
/// outside the range ends the run before that frame reads anything).
std::vector<Reads> RetimeSchedule(const Options& o, int64_t limit, double* outputs)
{
    std::vector<Reads> reads;
    if (!o.times.empty()) {
        *outputs = double(o.last) - o.first + 1;
        for (int64_t k = 0; k < limit && o.first + k <= o.last; ++k) {
            const size_t n = static_cast<size_t>(k);
            const float source = n < o.times.size() ? o.times[n] : static_cast<float>(o.first + k);
            if (!std::isfinite(source) || source < static_cast<float>(o.first) || source > static_cast<float>(o.last))
                break;
            const int64_t t = static_cast<int64_t>(std::floor(source));
            int64_t next = t + 1;
            // Past the end a whole frame is its own next frame; a fraction ends the run.
            if (next > o.last) {
                if (source != static_cast<float>(t)) break;
                next = t;
            }
            reads.push_back({{t, next}, 2});
        }
        return reads;
    }
    const double step = static_cast<double>(o.step);
    const double bound = static_cast<double>(o.last) - 1.0;
    *outputs = bound < o.first ? 0.0 : std::floor((bound - o.first) / step) + 1.0;
    double m = o.first, lastStep = 0.01;
    while (m <= bound && static_cast<int64_t>(reads.size()) < limit) {
        const double whole = m > 0.0 ? std::floor(m + 0.5) : std::ceil(m - 0.5);
        if (std::fabs(m - whole) < 0.1 * lastStep) m = whole;
        const int64_t t = static_cast<int64_t>(std::floor(m));
        reads.push_back({{t, t + 1}, 2});
        lastStep = step;
        m += step;
    }
    // Where the schedule was followed to its end its length is the count.
    if (static_cast<int64_t>(reads.size()) < limit) *outputs = static_cast<double>(reads.size());
    return reads;
}

/// Where a frame name leads, whatever path or link spells it: the file that is there
/// (device and inode, no name), or, where nothing is, the resolved folder and the name
/// in it that a save would create.
struct FileKey {
    dev_t device = 0;
    ino_t inode = 0;
    std::string name;
    bool operator<(const FileKey& b) const
    {
        if (device != b.device) return device < b.device;
        if (inode != b.inode) return inode < b.inode;
        return name < b.name;
    }
};

/// More links than this in one chain are taken for a loop, as the system itself does.
constexpr int kMaxLinks = 40;

/// The key of a frame name. A name that leads to nothing is followed through its links
/// as the save follows them (a save through a dangling link creates the file the link
/// names), and its folder is resolved, so that two spellings of one missing frame meet.
FileKey KeyOf(const std::wstring& name)
{
    std::string path = NarrowPath(name);
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) return {st.st_dev, st.st_ino, {}};
    for (int links = 0; links < kMaxLinks; ++links) {
        struct stat entry {};
        if (lstat(path.c_str(), &entry) != 0 || !S_ISLNK(entry.st_mode)) break;
        std::string target(static_cast<size_t>(entry.st_size > 0 ? entry.st_size : 255) + 1, '\0');
        const ssize_t n = readlink(path.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<size_t>(n) >= target.size()) break;
        target.resize(static_cast<size_t>(n));
        const size_t slash = path.rfind('/');
        path = target.starts_with('/') || slash == std::string::npos ? target : path.substr(0, slash + 1) + target;
    }
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    if (stat(folder.c_str(), &st) == 0) return {st.st_dev, st.st_ino, file};
    // No folder to write into: the save fails there, and the spelling is all there is.
    return {0, 0, path};
}

/// Whether a regular file is at a path (through its links).
bool IsRegularFile(const std::wstring& path)
{
    struct stat st {};
    return stat(NarrowPath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

/// Refuses a retiming of more output frames than anyone can mean, --times that are not
/// one per frame, and an --out whose frames would be read by the same run after it wrote
/// them: an input frame it replaces before reading it, or a missing input frame that it
/// creates and then reads instead of ending there (the same file or folder under any
/// spelling or link). 0 when the run may go ahead, else the exit code after the message.
int CheckRun(const Options& o)
{
    double outputs = 0.0;
    std::vector<Reads> retimeReads;
    if (o.retime) retimeReads = RetimeSchedule(o, static_cast<int64_t>(kMaxRetimeFrames) + 1, &outputs);
    // A run told to stop writes no more than that.
    if (o.stopAfter >= 0) outputs = std::min(outputs, static_cast<double>(o.stopAfter));
    if (o.retime && outputs > kMaxRetimeFrames) {
        std::fprintf(stderr, "kvrprocess: this retiming would write %.*g output frames, more than the 100000 allowed\n",
                     outputs < 1e15 ? 15 : 3, outputs);
        return kExitBadCommand;
    }
    // Each output frame takes the next time: a time short leaves a frame unretimed, one
    // over is never used.
    const int64_t frames = int64_t{o.last} - o.first + 1;
    if (!o.times.empty() && static_cast<int64_t>(o.times.size()) != frames) {
        std::fprintf(stderr,
                     "kvrprocess: --times gives %zu source time(s) for %lld frame(s) (%d to %d); give one per frame\n",
                     o.times.size(), static_cast<long long>(frames), o.first, o.last);
        return kExitBadCommand;
    }
    if (!o.save) return 0;

    // The run step by step, as the object's loop goes: each output frame reads its input
    // frames, then writes its file. An input frame that neither exists nor was written by
    // the run ends the run, and with it the check.
    const std::wstring in = WidenArg(o.in.c_str());
    const std::wstring out = WidenArg(o.out.c_str());
    const int64_t counter = o.haveCounter ? o.counter : o.first;
    std::map<FileKey, int64_t> written;  // what each output frame's file is, by its number
    std::map<int64_t, FileKey> inputKeys;
    bool mayBeSkipped = o.skipExisting;
    int64_t counted = 0;  // output frames the stop counts (skipped ones are not counted)
    for (int64_t k = 0;; ++k) {
        if (o.retime ? k >= static_cast<int64_t>(retimeReads.size()) : o.first + k > o.last) break;
        // The largest counter names no frame: the loop ends there.
        if (counter + k >= INT32_MAX) break;
        const std::wstring outName = MakeOutputName(out, static_cast<int>(counter + k));
        // With --skip-existing a leading run of output frames that exist may be passed
        // over without reading or counting anything.
        mayBeSkipped = mayBeSkipped && IsRegularFile(outName);
        if (!mayBeSkipped && o.stopAfter >= 0 && counted++ >= o.stopAfter) break;

        const Reads step = o.retime ? retimeReads[static_cast<size_t>(k)] : Reads{{o.first + k, 0}, 1};
        bool inputMissing = false;
        for (int r = 0; r < step.count; ++r) {
            const int64_t frame = step.frames[r];
            if (frame < INT32_MIN || frame > INT32_MAX) continue;
            const std::wstring inName = MakeOutputName(in, static_cast<int>(frame));
            auto key = inputKeys.find(frame);
            if (key == inputKeys.end()) key = inputKeys.emplace(frame, KeyOf(inName)).first;
            const auto writer = written.find(key->second);
            if (writer != written.end()) {
                // Both names are made from the command line's paths: quoted, as outside input.
                const std::string shownOut =
                    QuotedInput(NarrowPath(MakeOutputName(out, static_cast<int>(counter + writer->second))));
                const std::string shownIn = QuotedInput(NarrowPath(inName));
                if (key->second.name.empty())
                    std::fprintf(stderr,
                                 "kvrprocess: the output frame %s would replace the input frame %s, which this run "
                                 "reads again after writing it; choose another --out or --counter\n",
                                 shownOut.c_str(), shownIn.c_str());
                else
                    std::fprintf(stderr,
                                 "kvrprocess: the output frame %s would create the missing input frame %s, which this "
                                 "run then reads instead of ending there; choose another --out or --counter\n",
                                 shownOut.c_str(), shownIn.c_str());
                return kExitBadCommand;
            }
            inputMissing = inputMissing || !IsRegularFile(inName);
        }
        if (inputMissing && !mayBeSkipped) break;
        written.try_emplace(KeyOf(outName), k);
    }
    return 0;
}

/// Sets the object's exclude switches from a comma-separated list; false for an
/// unknown name.
bool ApplyExclusions(const std::string& list, SmokeDynamicsMem& o)
{
    size_t at = 0;
    while (at < list.size()) {
        size_t end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        const std::string_view name(list.data() + at, end - at);
        if (name == "vel")
            o.excludeVelocity = 1;
        else if (name == "smoke")
            o.excludeSmoke = 1;
        else if (name == "fire")
            o.excludeFire = 1;
        else if (name == "temp")
            o.excludeTemperature = 1;
        else if (name == "oxy")
            o.excludeOxygen = 1;
        else if (name == "col")
            o.excludeColor = 1;
        else if (name == "tex")
            o.excludeTexture = 1;
        else if (!name.empty()) {
            std::fprintf(stderr, "kvrprocess: unknown channel '%s' in --exclude\n", QuotedInput(name).c_str());
            return false;
        }
        at = end + 1;
    }
    return true;
}

/// The host: prints the status lines and log, answers the time mapping and stops after
/// the requested number of output frames.
class ProcessHost final : public ToolHost {
public:
    ProcessHost(const Options& o, bool* stop) : opt_(o), stop_(stop) { printCaptions = true; }

    void GetRetimeStep(int frame, float* sourceTime, float* step) override
    {
        // Output frame n of the run (counted from the first frame) takes the n-th time.
        const int64_t n = int64_t{frame} - opt_.first;
        if (sourceTime)
            *sourceTime = n >= 0 && n < static_cast<int64_t>(opt_.times.size()) ? opt_.times[static_cast<size_t>(n)]
                                                                                : static_cast<float>(frame);
        if (step) *step = opt_.step;
    }
    void SetProcessingText(int line, const wchar_t* text) override
    {
        std::printf("[%d] %s\n", line, NarrowPath(text).c_str());
        // The status line of a failed read names the file: keep it for the one stderr
        // line that says why.
        const std::wstring_view shown = text;
        constexpr std::wstring_view kReadFailed = L"IO ERROR->";
        if (line == 0 && shown.starts_with(kReadFailed)) unreadable = shown.substr(kReadFailed.size());
        // Line 1 names each output frame once it is built: count them for the stop.
        if (line == 1 && opt_.stopAfter >= 0 && ++outputs_ >= opt_.stopAfter) *stop_ = true;
    }

    /// The input frame the run could not read.
    std::wstring unreadable;

private:
    const Options& opt_;
    bool* stop_;
    long long outputs_ = 0;
};

/// Removes what writers killed on the run's output frames left (their temporaries, once
/// no live writer holds them), before the first frame is written.
void SweepOutputTemporaries(const Options& o, const std::wstring& out, int64_t counter)
{
    double outputs = 0.0;
    const int64_t count = o.retime ? static_cast<int64_t>(
                                         RetimeSchedule(o, static_cast<int64_t>(kMaxRetimeFrames) + 1, &outputs).size())
                                   : int64_t{o.last} - o.first + 1;
    TemporarySweep sweep;
    for (int64_t k = 0; k < count && counter + k < INT32_MAX; ++k)
        sweep.Of(ToPath(MakeOutputName(out, static_cast<int>(counter + k))));
}

int Run(const Options& opt)
{
    SmokeDynamicsMem object;
    bool stop = opt.stopAfter == 0;
    ProcessHost host(opt, &stop);
    object.SetHost(&host);
    if (!ApplyExclusions(opt.exclude, object)) return kExitBadCommand;
    object.retimeEnabled = opt.retime ? 1 : 0;
    object.retimeHostTime = opt.times.empty() ? 0 : 1;
    object.advectionType = opt.advection;
    object.timeScale = opt.timeScale;
    object.processMinimizeGrid = opt.minimize ? 1 : 0;
    object.adaptive = opt.minimize ? 1 : 0;
    object.skipExistingFrames = opt.skipExisting ? 1 : 0;

    const std::wstring in = WidenArg(opt.in.c_str());
    const std::wstring out = WidenArg(opt.out.c_str());
    int counter = opt.haveCounter ? opt.counter : opt.first;
    // The count of frames may pass an int's range when the counter starts far below 0.
    const int64_t first = counter;
    if (opt.save) SweepOutputTemporaries(opt, out, counter);
    const int result = object.ProcessCache(in.c_str(), out.c_str(), opt.first, opt.last, opt.save ? 1 : 0, &stop,
                                           &counter, opt.threads);
    std::printf("processed %lld output frame(s), result %d\n", static_cast<long long>(int64_t{counter} - first),
                result);
    std::fflush(stdout);
    // The frame lines above are the run's output and name each file as it is; the one
    // line that says why a frame failed quotes its path like any outside input.
    if (!host.unreadable.empty()) {
        // Worded from the load's own failure value, as every program words it.
        const std::string reason = ToolHost::FailureCause(object, host.unreadable, false);
        std::fprintf(stderr, "kvrprocess: cannot read %s%s%s\n", QuotedInput(NarrowPath(host.unreadable)).c_str(),
                     reason.empty() ? "" : ": ", reason.c_str());
    } else if (object.ioFailure == IoFailure::WriteFailed || object.ioFailure == IoFailure::NoSpace) {
        // A failed save stops the run with the counter at the frame it was saving; the
        // object keeps why (its status line is cut at 512 characters, a path is not).
        const std::wstring unwritable = MakeOutputName(out, counter);
        std::string reason = ToolHost::FailureCause(object, unwritable, true);
        if (reason.empty()) reason = "could not be written";
        std::fprintf(stderr, "kvrprocess: cannot write %s: %s\n", QuotedInput(NarrowPath(unwritable)).c_str(),
                     reason.c_str());
    }
    return result == 0 ? kExitOk : kExitFailed;
}

}  // namespace

int main(int argc, char** argv)
{
    IgnoreFileSizeSignal();
    // Before any thread starts: a stop signal ends the program without its temporaries.
    EndAtStopSignals();
    InitLocale();
    Options opt;
    bool help = false;
    if (!ParseOptions(argc, argv, &opt, &help)) {
        std::fputs(kUsage, stderr);
        return kExitBadCommand;
    }
    if (help) {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    try {
        if (const int refused = CheckRun(opt); refused != 0) return refused;
        return Run(opt);
    } catch (const VfError& e) {
        std::fprintf(stderr, "kvrprocess: %s\n", NarrowPath(e.Message()).c_str());
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "kvrprocess: not enough memory\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kvrprocess: %s\n", e.what());
    }
    return kExitFailed;
}
