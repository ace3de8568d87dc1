#include "converter/Convert.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <limits>
#include <new>

#include "cache/CacheFormat.h"
#include "cache/CarriedBridges.h"
#include "cache/FileNaming.h"
#include "cache/FormatDispatch.h"
#include "cache/FrameBytes.h"
#include "converter/FailureReason.h"
#include "core/BaseVoxelFlow.h"
#include "core/CacheRecords.h"
#include "core/Factories.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VfError.h"
#include "platform/CommitQueue.h"
#include "platform/QuotedInput.h"
#include "platform/TemporarySweep.h"
#include "platform/WideString.h"

namespace {

// Options of every frame load: mark every kind of empty voxel, want every channel,
// load into the output fields.
constexpr int kEmptySelectorAll = 0xFFFFF;
constexpr ChannelMask kWantAllChannels = 0xFFFFF;
constexpr int kLoadIntoOutput = 0;
constexpr int kSaveOutputFields = 2;
constexpr int kProcessingKind = 3;

std::wstring FrameLine(int frame, ChannelMask all, ChannelMask kept, bool excluding, const std::wstring& in,
                       const std::wstring& out)
{
    std::wstring line = L" frame " + std::to_wstring(frame) + L" | [ " + ChannelList(all) + L"]";
    if (excluding) line += L"->[ " + ChannelList(kept) + L"]";
    line += L" | " + in + L" --> " + out + L"\n";
    return line;
}

/// A Field3D or OpenVDB file that is not in this system's own layout gives channels only
/// through a host's channel mapping; the converter has no host, so such a load finds no
/// channel, and saving the empty frame would report a failure as a conversion.
bool IsUnmappedForeignFrame(const std::wstring& path, const vfCacheHeader& header, const BaseVoxelFlow& object)
{
    return CacheFormatOf(path) != CacheFormat::Native && header.ownLayout == 0 && object.channelMask == 0;
}

/// A path from the command line as a diagnostic names it. The frame lines on stdout are
/// the converter's output and show each path as it is; a diagnostic quotes it like any
/// outside input, so that neither a control character nor its length reaches the line.
std::wstring ShownPath(const std::wstring& path) { return WidenBytes(QuotedInput(NarrowPath(path))); }

void ReportPath(Console& console, const std::wstring& path, const std::wstring& reason)
{
    console.WriteError(ShownPath(path) + L": " + reason);
}

/// Why a frame of path's format cannot be handled at all (its format library cannot be
/// loaded); empty when it can.
std::wstring FormatReason(const std::wstring& path) { return ForeignFormatProblem(CacheFormatOf(path)); }

/// Why the object's last load (or header read) of `path` failed, in the words every
/// program gives for it (LoadFailureReason); `otherwise` when nothing says.
std::wstring LoadReason(const BaseVoxelFlow& object, const std::wstring& path, const wchar_t* otherwise)
{
    const auto* o = dynamic_cast<const SmokeDynamicsMem*>(&object);
    const std::wstring reason = LoadFailureReason(o ? o->ioFailure : IoFailure::None, path);
    return reason.empty() ? otherwise : reason;
}

/// Whether the object's last load failed for want of memory for the frame's grid.
bool LoadFailedForMemory(const BaseVoxelFlow& object)
{
    const auto* o = dynamic_cast<const SmokeDynamicsMem*>(&object);
    return o != nullptr && o->ioFailure == IoFailure::NoMemory;
}

/// The largest grid (cells) and file (bytes) among the range's native frames, up to the
/// first whose header cannot be read; 0 when none can. Only size hints: a header that
/// cannot be read is reported by the frame loop in its turn, and every frame still
/// loads its own header and reads its own file.
struct RangeSizes {
    int64_t cells = 0;
    uint64_t fileBytes = 0;
};

RangeSizes LargestOfRange(const ConvertRequest& r, BaseVoxelFlow& object, int64_t first, int64_t last, int64_t step)
{
    RangeSizes largest;
    for (int64_t frame = first; step > 0 && frame <= last; frame += step) {
        const std::wstring path = MakeOutputName(*r.input, static_cast<int>(frame));
        // Foreign files take their storage their own way; their headers are not read twice.
        if (path.empty() || CacheFormatOf(path) != CacheFormat::Native) break;
        // The frame loop stops at the first header it cannot read, and so does the hint
        // (a range far longer than the series costs one failed open).
        vfCacheHeader header;
        if (object.LoadOutputHeader(path.c_str(), &header) != 1) break;
        // As the object counts a grid: each axis at least 8 cells.
        int64_t cells = 1;
        for (int a = 0; a < 3 && cells > 0; ++a) {
            const int64_t n = std::max<int64_t>(header.N[a], 8);
            cells = cells > std::numeric_limits<int64_t>::max() / n ? 0 : cells * n;
        }
        largest.cells = std::max(largest.cells, cells);
        std::error_code error;
        const uintmax_t bytes = std::filesystem::file_size(ToPath(path), error);
        if (!error) largest.fileBytes = std::max<uint64_t>(largest.fileBytes, bytes);
    }
    return largest;
}

/// Tells a save of `path` that failed, for `reason` (the save's own words when empty).
void ReportSaveFailure(Console& console, const std::wstring& path, const std::wstring& reason)
{
    console.Write(L"error on cache save\n");
    ReportPath(console, path, reason.empty() ? L"could not be written" : reason);
}

/// The frames whose files are still being committed: a frame's file reaches the disk
/// while the next frame loads, converts and writes. The outcome of each is told before
/// anything is said of a later frame, so that the lines and the files are those of a
/// loop that finishes each frame before it begins the next.
class PendingSaves {
public:
    PendingSaves(BaseVoxelFlow& object, Console& console)
        : object_(dynamic_cast<SmokeDynamicsMem*>(&object)), console_(console)
    {
        if (object_) object_->outputCommits = &commits_;
    }
    ~PendingSaves()
    {
        if (object_) object_->outputCommits = nullptr;
    }
    PendingSaves(const PendingSaves&) = delete;
    PendingSaves& operator=(const PendingSaves&) = delete;

    /// The queue's count before a save, for AfterSave.
    uint64_t BeforeSave() const { return commits_.Handed(); }

    /// After the save of `outPath` (which returned `saved`): whether every frame before
    /// it reached the disk, told as a failed save when one did not. The save's own
    /// commit stays in flight.
    bool AfterSave(uint64_t before, int64_t saved, const std::wstring& outPath)
    {
        const bool handed = saved == 1 && commits_.Handed() > before;
        if (handed && commits_.SettledOk()) {
            // The earlier frames are in place; this one is the one in flight.
            paths_.clear();
            paths_.push_back({commits_.Handed(), outPath});
            return true;
        }
        if (!Settle()) return false;
        if (handed) paths_.push_back({commits_.Handed(), outPath});
        return true;
    }

    /// Whether `inPath` is a file a commit in flight replaces (a series whose frames read
    /// what an earlier frame wrote): that frame must then be in place first. An input
    /// that is not there yet may be one a commit in flight creates (an earlier frame's
    /// output is a link that leads to it), so it is read once every commit is made.
    bool Replaces(const std::wstring& inPath) const
    {
        if (paths_.empty()) return false;
        struct stat in {};
        if (stat(NarrowPath(inPath).c_str(), &in) != 0) return true;
        for (const auto& pending : paths_) {
            if (inPath == pending.second) return true;
            struct stat out {};
            if (stat(NarrowPath(pending.second).c_str(), &out) == 0 && in.st_dev == out.st_dev &&
                in.st_ino == out.st_ino)
                return true;
        }
        return false;
    }

    /// Waits for every commit in flight; false after telling the console of the first
    /// that failed, as a failed save is told.
    bool Settle()
    {
        if (paths_.empty()) return true;
        const bool ok = commits_.Wait();
        std::wstring failed;
        for (const auto& pending : paths_)
            if (pending.first == commits_.FailedHand()) failed = pending.second;
        paths_.clear();
        if (ok) return true;
        // The object says what a save that failed in its commit would have said.
        object_->ClearIoFailure();
        object_->ioFailure = IoFailure::WriteFailed;
        object_->ioErrno = commits_.ErrorNumber();
        ReportSaveFailure(console_, failed, SaveFailureReason(*object_, failed));
        return false;
    }

private:
    SmokeDynamicsMem* object_;
    Console& console_;
    CommitQueue commits_;
    /// Each commit not yet known to be made: its number in the queue's count, its path.
    std::vector<std::pair<uint64_t, std::wstring>> paths_;
};

/// The frames of the request, each saved through `pending`; the exit status. An exception
/// may leave commits of earlier frames in flight.
int ConvertEach(const ConvertRequest& r, BaseVoxelFlow& object, Console& console, PendingSaves& pending)
{
    const bool ranged = r.rangeCount != 0;
    // 64-bit frame arithmetic: the step can never wrap the counter past the end frame.
    int64_t frame = ranged ? r.startFrame : 1;
    const int64_t last = ranged ? r.endFrame : 1;
    const int64_t step = ranged ? r.step : 1;
    // Storage is sized once for the largest frame, not grown frame by frame: the fields,
    // and the bytes of a frame file as it is read.
    if (ranged) {
        const RangeSizes largest = LargestOfRange(r, object, frame, last, step);
        HintLargestGrid(&object, largest.cells);
        FrameBytes::HintLargest(largest.fileBytes);
    }
    // Each frame's file reaches the disk while the next frame is converted (`pending`).
    TemporarySweep sweep;  // what killed writers left of the outputs' names

    for (; frame <= last; frame += step) {
        const int frameNumber = static_cast<int>(frame);
        std::wstring inPath = *r.input;
        std::wstring outPath = *r.output;
        if (ranged) {
            inPath = MakeOutputName(*r.input, frameNumber);
            outPath = MakeOutputName(*r.output, frameNumber);
            if (inPath.empty() || outPath.empty()) {
                if (!pending.Settle()) return kExitFailed;
                console.Write(L"Error on cache header load\n");
                ReportPath(console, inPath.empty() ? *r.input : *r.output, L"no frame file name can be made from it");
                return kExitFailed;
            }
        }
        if (pending.Replaces(inPath) && !pending.Settle()) return kExitFailed;

        vfCacheHeader header;
        if (object.LoadOutputHeader(inPath.c_str(), &header) != 1) {
            if (!pending.Settle()) return kExitFailed;
            console.Write(L"Error on cache header load\n");
            ReportPath(console, inPath, LoadReason(object, inPath, L"damaged cache header"));
            return kExitFailed;
        }
        const ChannelMask headerKept = header.channelMask & ~r.excluded;
        // A single file's line shows the frame number the file holds, as a series'
        // lines show theirs (a file whose number cannot be read keeps 1).
        int shownFrame = frameNumber;
        if (!ranged && !object.GetOutputInfo(inPath.c_str(), nullptr, &shownFrame, nullptr, nullptr, nullptr,
                                             nullptr, nullptr))
            shownFrame = frameNumber;
        // The frame's line waits for the frames before it to reach the disk: shown once
        // they are, false when one of them failed (which is told instead).
        const std::wstring line = FrameLine(shownFrame, header.channelMask, headerKept, r.excluded != 0, inPath, outPath);
        bool lineShown = false;
        const auto showLine = [&] {
            if (lineShown) return true;
            if (!pending.Settle()) return false;
            console.Write(line);
            lineShown = true;
            return true;
        };

        vfFrameIOInfo info;  // all-zero transform, selector -1
        bool loaded = false;
        try {
            loaded =
                object.LoadOutput(inPath.c_str(), &info, kEmptySelectorAll, kWantAllChannels, kLoadIntoOutput) == 1;
        } catch (const VfError&) {
            // The fields of a grid this process cannot hold: the frame's failure, told
            // with its file like any other; anything else the object throws ends the run.
            if (!LoadFailedForMemory(object)) {
                if (!showLine()) return kExitFailed;
                throw;
            }
        } catch (...) {
            if (!showLine()) return kExitFailed;
            throw;
        }
        if (!loaded || IsUnmappedForeignFrame(inPath, header, object)) {
            if (!showLine()) return kExitFailed;
            console.Write(L"error on cache load\n");
            // The file may have gone or changed since its header was read.
            std::wstring reason = InputFailureReason(inPath);
            if (reason.empty()) reason = FormatReason(inPath);
            if (reason.empty()) reason = loaded ? kUnmappedForeignReason : LoadReason(object, inPath, L"damaged cache data");
            ReportPath(console, inPath, reason);
            return kExitFailed;
        }

        const ChannelMask kept = object.channelMask & ~r.excluded;
        // Every grid shrinks to its data, a fixed one to a crop inside its container, as
        // kvrprocess --minimize does.
        if (r.minimize && kept != 0) {
            object.BeginProcessing(kProcessingKind);
            object.MinimizeGrid(kept);
            object.EndProcessing(kProcessingKind);
        }

        sweep.Of(ToPath(outPath));
        // The frame's nested-simulation records go into the output too.
        const CarriedBridges carried(object);
        // A device or pipe named as output is refused here as well as by the writer, so
        // that no save ever starts on one.
        const uint64_t before = pending.BeforeSave();
        int64_t saved = 0;
        try {
            saved = NamesNonRegularFile(outPath) ? 0 : object.SaveOutput(outPath.c_str(), kept, &info, kSaveOutputFields);
        } catch (...) {
            if (!showLine()) return kExitFailed;
            throw;
        }
        if (!pending.AfterSave(before, saved, outPath)) return kExitFailed;
        if (!lineShown) console.Write(line);
        if (saved != 1) {
            const auto* sim = dynamic_cast<const SmokeDynamicsMem*>(&object);
            ReportSaveFailure(console, outPath, sim ? SaveFailureReason(*sim, outPath) : OutputFailureReason(outPath));
            return kExitFailed;
        }
    }
    return pending.Settle() ? kExitOk : kExitFailed;
}

}  // namespace

int ConvertFrames(const ConvertRequest& r, BaseVoxelFlow& object, Console& console)
{
    // Each frame's file reaches the disk while the next frame is converted.
    PendingSaves pending(object, console);
    try {
        return ConvertEach(r, object, console, pending);
    } catch (...) {
        // Whatever ends the run (the minimizing, the carried records or a frame's line
        // out of memory), an earlier frame's commit that failed ends it first, told as
        // the loop that finishes each frame before the next would have told it (the
        // queue alone would wait for it and say nothing).
        if (!pending.Settle()) return kExitFailed;
        throw;
    }
}

int RunConverter(const std::vector<std::wstring>& args, Console& console)
{
    console.Write(BannerText());
    const ConvertRequest request = ParseCommandLine(args);
    if (request.usage) {
        console.Write(UsageText());
        return kExitOk;
    }
    if (!request.input || !request.output) {
        for (const std::wstring& note : request.notes) console.WriteError(note);
        console.WriteError(request.input ? L"no output cache given (-o)"
                           : request.output ? L"no input cache given (-i)" : L"no input (-i) and no output (-o) cache given");
        console.Write(UsageText());
        return kExitBadCommand;
    }
    for (const std::wstring& note : request.notes) console.WriteError(note);
    console.Write(SummaryText(request));
    const std::wstring rangeProblem = RangeProblem(request);
    if (!RangeIsValid(request)) {
        console.WriteError(rangeProblem);
        return kExitBadCommand;
    }

    BaseVoxelFlow* object = CreateSmokeDynamicsMem();
    if (!object) return kExitFailed;
    console.Write(L"converting...\n");
    // A start above the end is a valid range of no frames: the run succeeds, but says so.
    if (!rangeProblem.empty()) console.WriteError(rangeProblem);

    int result = kExitFailed;
    try {
        result = ConvertFrames(request, *object, console);
    } catch (const VfError& e) {
        console.Write(L"error: " + e.Message() + L"\n");
        result = kExitFailed;
    } catch (const std::bad_alloc&) {
        console.Write(L"error: not enough memory\n");
        result = kExitFailed;
    } catch (const std::exception& e) {
        console.Write(L"error: " + WidenBytes(e.what()) + L"\n");
        result = kExitFailed;
    }
    DeleteSmokeDynamicsMem(object);
    return result;
}
