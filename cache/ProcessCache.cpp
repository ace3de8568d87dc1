// The cache processing driver (operation 95): rewrites a range of cached frames into a
// new cache, with channels removed, grids minimized or frames retimed to fractional
// source times.
//
// For each output frame one or two input frames are loaded (the object holds frame t
// when retiming, work object A frame t + 1, or frame t without retiming), work object B
// receives the output frame, the host may change it, and B is saved under the next
// output number. Every exit, a failure, a stop or an exception, leaves the object
// unlinked and idle and deletes A and B.
#include <sys/stat.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cwchar>
#include <string>

#include "cache/CarriedBridges.h"
#include "cache/FileNaming.h"
#include "core/Factories.h"
#include "core/SimulationHost.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VfError.h"
#include "platform/RegularFile.h"
#include "platform/WideString.h"

namespace {

// Every channel a frame can carry into the output: fire, temperature, smoke, texture,
// velocity, colour and oxygen (a load takes those the file holds).
constexpr ChannelMask kWorkLoadMask =
    CHANNEL_FIRE | CHANNEL_TEMP | CHANNEL_SMOKE | CHANNEL_TEX | CHANNEL_VEL | CHANNEL_COL | CHANNEL_OXY;
constexpr ChannelMask kNoVelocityLoadMask = kWorkLoadMask & ~CHANNEL_VEL;
constexpr int kNoEmptyMarking = 0;
constexpr int kLoadIntoOutput = 0;
// The output set (which B's simulation fields are linked to when it is saved): a frame
// loaded with HFenergy keeps it in that form only when saved from there.
constexpr int kSaveOutputFields = 2;
constexpr int kWholeCallKind = 0;
constexpr int kPerFrameKind = 3;
constexpr int kNoFrame = -999999;
constexpr size_t kTextChars = 512;

enum WorkRole { kWorkA = 0, kWorkB = 1 };

/// A status line formatted into 512 wide characters, as the host expects.
template <typename... Args>
void Status(SimulationHost* host, int line, const wchar_t* format, Args... args)
{
    wchar_t text[kTextChars];
    if (std::swprintf(text, kTextChars, format, args...) < 0) text[kTextChars - 1] = L'\0';
    host->SetProcessingText(line, text);
}

/// The words of a channel mask: "vel smoke fuel oxy temp tex col ", each when present.
std::wstring ChannelWords(ChannelMask mask, bool withTemperature)
{
    std::wstring s;
    if (mask & CHANNEL_VEL) s += L"vel ";
    if (mask & CHANNEL_SMOKE) s += L"smoke ";
    if (mask & CHANNEL_FIRE) s += L"fuel ";
    if (mask & CHANNEL_OXY) s += L"oxy ";
    if ((mask & CHANNEL_TEMP) && withTemperature) s += L"temp ";
    if (mask & CHANNEL_TEX) s += L"tex ";
    if (mask & CHANNEL_COL) s += L"col ";
    return s;
}

/// The last-write time of a regular file that can be opened for reading. Anything
/// else at the name (a pipe, whose open would wait for a writer, a device, a folder)
/// is no frame to skip.
bool FileWriteTime(const std::wstring& path, timespec& out)
{
    FILE* f = OpenRegularFile(ToPath(path));
    if (!f) return false;
    struct stat st {};
    const bool ok = fstat(fileno(f), &st) == 0;
    std::fclose(f);
    if (ok) out = st.st_mtim;
    return ok;
}

bool NotEarlier(const timespec& a, const timespec& b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec >= b.tv_nsec;
}

bool PositiveFinite(float v) { return std::isfinite(v) && v > 0.0f; }

/// Whether the two frames of a retiming share the container and voxel size.
bool SameContainer(const SmokeDynamicsMem& a, const SmokeDynamicsMem& b)
{
    if (!PositiveFinite(a.voxelSize) || a.voxelSize != b.voxelSize) return false;
    for (int axis = 0; axis < 3; ++axis)
        if (a.gridCells[axis].Nmax != b.gridCells[axis].Nmax || a.gridAxis[axis].Lmax != b.gridAxis[axis].Lmax)
            return false;
    return true;
}

/// Unlinks, ends processing on and deletes the work objects whatever happened.
class ProcessingScope {
public:
    explicit ProcessingScope(SmokeDynamicsMem& object) : object_(object) {}
    ~ProcessingScope() noexcept
    {
        for (SmokeDynamicsMem* o : {&object_, a, b}) {
            if (!o) continue;
            try {
                o->UnlinkSimFields();
                o->EndProcessing(o == b ? kPerFrameKind : kWholeCallKind);
                o->EndProcessing(kWholeCallKind);
            } catch (...) {
                // A release that fails leaves the storage mapped; nothing more to do here.
            }
        }
        for (SmokeDynamicsMem* o : {a, b}) {
            try {
                if (o) DeleteSmokeDynamicsMem(o);
            } catch (...) {
            }
        }
    }
    ProcessingScope(const ProcessingScope&) = delete;
    ProcessingScope& operator=(const ProcessingScope&) = delete;

    SmokeDynamicsMem* a = nullptr;
    SmokeDynamicsMem* b = nullptr;

private:
    SmokeDynamicsMem& object_;
};

SmokeDynamicsMem* MakeWorkObject(const SmokeDynamicsMem& owner, int role)
{
    if (owner.processWorkFactory) return owner.processWorkFactory(role);
    return static_cast<SmokeDynamicsMem*>(CreateSmokeDynamicsMem());
}

bool StopRequested(bool* stop) { return stop && std::atomic_ref<bool>(*stop).load(std::memory_order_acquire); }

}  // namespace

int SmokeDynamicsMem::ProcessCache(const wchar_t* inputPath, const wchar_t* outputPath, int startFrame, int endFrame,
                                   int save, bool* stop, int* outputCounter, int threads)
{
    ClearIoFailure();
    if (!host) return 1;
    if (!inputPath || !outputPath || !outputCounter) return 1;
    // The frame time scales every retimed trace; without a sound one nothing is retimed.
    if (retimeEnabled && !PositiveFinite(timeScale)) return 1;
    threads = threads < 1 ? 1 : (threads > StepBarrier::kMaxThreads ? StepBarrier::kMaxThreads : threads);

    ProcessingScope scope(*this);
    scope.a = MakeWorkObject(*this, kWorkA);
    scope.b = MakeWorkObject(*this, kWorkB);
    if (!scope.a || !scope.b) return 1;
    SmokeDynamicsMem& A = *scope.a;
    SmokeDynamicsMem& B = *scope.b;

    threadCount = threads;
    A.advectionType = advectionType;
    A.advectionStride = advectionStride;
    A.adaptive = adaptive;
    A.dt = timeScale;
    A.SetHost(host);
    B.adaptive = adaptive;
    B.eigMode = 0;
    B.SetHost(host);

    host->OnProcessFrames(startFrame, this, &A, &B);
    BeginProcessing(kWholeCallKind);
    A.BeginProcessing(kWholeCallKind);
    B.BeginProcessing(kWholeCallKind);

    const int retime = retimeEnabled != 0 ? 1 : 0;
    const bool hostTime = retime && retimeHostTime == 1;
    // Positions in double: a float stops advancing by small steps at 2^24.
    double m = startFrame;
    double lastStep = 0.01;
    int heldByObject = kNoFrame, heldByA = kNoFrame;
    timespec lastFileTime{0, 0};
    bool firstFrame = true;
    bool fireAsked = false;
    int result = 0;
    const double bound = retimeHostTime == 1 ? endFrame : static_cast<double>(endFrame) - retime;
    vfFrameIOInfo info;  // all-zero transform, flags 0, selector -1

    auto load = [&](SmokeDynamicsMem& into, int frameNumber, ChannelMask mask, bool report) {
        const std::wstring name = MakeOutputName(inputPath, frameNumber);
        bool ok = false;
        try {
            ok = into.LoadOutput(name.c_str(), &info, kNoEmptyMarking, mask, kLoadIntoOutput) == 1;
        } catch (const VfError&) {
            // Fields of a grid this process cannot hold fail that frame, named like any
            // other frame that cannot be read; anything else thrown ends the run.
            if (into.ioFailure != IoFailure::NoMemory) throw;
        }
        // A file of another program that nothing maps loads as an empty frame: there is
        // nothing of it to process, and the run names it like a frame it cannot read.
        if (ok && into.ioFailure == IoFailure::NotFrame) ok = false;
        // A work object goes with the call: the object keeps why its load failed.
        if (!ok && &into != this) TakeIoFailure(into);
        if (!ok)
            Status(host, 0, L"IO ERROR->%ls", name.c_str());
        else if (report)
            Status(host, 0, L"%ls", name.c_str());
        return ok;
    };

    while (m <= bound && !StopRequested(stop)) {
        // Snap to a whole frame within a tenth of the step that brought m here.
        const double whole = m > 0.0 ? std::floor(m + 0.5) : std::ceil(m - 0.5);
        if (std::fabs(m - whole) < 0.1 * lastStep) m = whole;
        int t = static_cast<int>(std::floor(m));
        float f = static_cast<float>(m - t);

        float sourceTime = static_cast<float>(t), hostStep = 1.0f;
        host->GetRetimeStep(t, &sourceTime, &hostStep);
        double step = (!retime || hostTime) ? 1.0 : static_cast<double>(hostStep);
        const double position = hostTime ? static_cast<double>(sourceTime) : m;
        const int counter = *outputCounter;
        // The counter names the next output file after each frame, so the largest
        // number it holds can never name a frame of its own.
        if (counter == INT_MAX) {
            Status(host, 0, L"COUNTER ERROR->the output counter cannot count past %d", counter);
            result = 1;
            break;
        }
        const std::wstring outName = MakeOutputName(outputPath, counter);

        // A step that would never advance, or a source time outside the range, fails
        // the frame before anything is loaded.
        if (retime && !hostTime && !(std::isfinite(step) && step > 0.0)) {
            Status(host, 0, L"RETIME ERROR->step %g at frame %d", static_cast<double>(hostStep), t);
            result = 1;
            break;
        }
        int nextFrame = t + retime;
        if (hostTime) {
            const bool sound = std::isfinite(sourceTime) && sourceTime >= static_cast<float>(startFrame) &&
                               sourceTime <= static_cast<float>(endFrame);
            if (sound) {
                t = static_cast<int>(std::floor(sourceTime));
                f = sourceTime - static_cast<float>(t);
                nextFrame = t + 1;
                // Past the end a whole frame is its own next frame; a fraction cannot be.
                if (nextFrame > endFrame) nextFrame = f == 0.0f ? t : endFrame + 1;
            }
            if (!sound || nextFrame > endFrame) {
                Status(host, 0, L"RETIME ERROR->source time %g at frame %d", static_cast<double>(sourceTime), counter);
                result = 1;
                break;
            }
        }

        if (skipExistingFrames) {
            timespec written{};
            if (FileWriteTime(outName, written) && NotEarlier(written, lastFileTime)) {
                lastFileTime = written;
                ++*outputCounter;
                lastStep = step;
                m += step;
                continue;
            }
            skipExistingFrames = 0;
        }

        if (firstFrame) {
            firstFrame = false;
            if (!load(A, nextFrame, kWorkLoadMask, true)) {
                result = 1;
                break;
            }
            heldByA = nextFrame;
            if (!adaptive && !processMinimizeGrid) {
                B.AllocateSimulationFields(A.gridCells[0].Nmax, A.gridCells[1].Nmax, A.gridCells[2].Nmax,
                                           A.gridAxis[0].Lmax, A.gridAxis[1].Lmax, A.gridAxis[2].Lmax, A.voxelSize,
                                           false, false, 0);
            } else {
                B.StartAdaptiveGrid(A.gridAxis[0].Lmax, A.gridAxis[1].Lmax, A.gridAxis[2].Lmax, A.voxelSize);
                B.adaptiveFirstFrame = 0;
            }
        }

        host->OnProcessFrames(t, this, &A, &B);
        Status(host, 3, L"Processing... original frame: %d, range: %d-%d, processed: %d", t, startFrame, endFrame,
               counter);

        if (retime) {
            if (t != heldByObject) {
                if (!load(*this, t, excludeVelocity ? kNoVelocityLoadMask : kWorkLoadMask, true)) {
                    result = 1;
                    break;
                }
                if (!excludeFire && !fireAsked && (channelMask & CHANNEL_FIRE) && !(channelMask & CHANNEL_TEMP)) {
                    fireAsked = true;
                    const int answer = host->ShowMessage(
                        L"Temperature channel was not found inside the output file and is required for fire "
                        L"retiming!\nDo you want to continue exporting without Fire channel?",
                        L"Processing Error!", HostMessageStyle::OkCancel, 0);
                    if (answer == HostButton::Cancel) {
                        result = 1;
                        break;
                    }
                    excludeFire = 1;
                }
                heldByObject = t;
            }
            host->OnProcessFraction(static_cast<float>(position), this, &A, &B);
        }

        if (nextFrame != heldByA) {
            if (!load(A, nextFrame, kWorkLoadMask, !retime)) {
                result = 1;
                break;
            }
            heldByA = nextFrame;
        }
        if (retime && !(A.channelMask & CHANNEL_VEL)) {
            host->ShowMessage(L"Velocity channel was not found inside the output file and is required for retiming!",
                              L"Processing Error!", HostMessageStyle::Warning, 0);
            result = 1;
            break;
        }

        // The output frame takes A's geometry.
        B.frame = t;
        B.adaptive = A.adaptive;
        for (int axis = 0; axis < 3; ++axis) {
            B.gridCells[axis].N0 = A.gridCells[axis].N0;
            B.gridAxis[axis].origin = A.gridAxis[axis].origin;
            B.gridAxis[axis].Lmax = A.gridAxis[axis].Lmax;
            B.gridCells[axis].Nmax = A.gridCells[axis].Nmax;
            B.halfLmax[axis] = A.halfLmax[axis];
        }
        const ChannelMask inMask = retime ? (channelMask | CHANNEL_VEL) : A.channelMask;
        ChannelMask outMask = inMask;
        if (excludeVelocity) outMask &= ~CHANNEL_VEL;
        if (excludeOxygen) outMask &= ~CHANNEL_OXY;
        if (excludeSmoke) outMask &= ~CHANNEL_SMOKE;
        if (excludeFire) outMask &= ~CHANNEL_FIRE;
        if (excludeColor) outMask &= ~CHANNEL_COL;
        if (excludeTexture) outMask &= ~CHANNEL_TEX;
        const std::wstring inText = L"IN [" + ChannelWords(inMask, true) + L"]";
        const std::wstring outText = L"OUT [" + ChannelWords(outMask, excludeTemperature == 0) + L"]";
        Status(host, 2, L"Channels: %ls %ls", inText.c_str(), outText.c_str());

        B.AllocateChannelFields(A.Nx(), A.Ny(), A.Nz(), A.gridAxis[0].L, A.gridAxis[1].L, A.gridAxis[2].L,
                                A.voxelSize, outMask);
        // The allocation gives a fixed grid the container it fills; a crop of a larger
        // container (a minimized frame) keeps A's, or its header would place it outside.
        for (int axis = 0; axis < 3; ++axis) {
            B.gridAxis[axis].Lmax = A.gridAxis[axis].Lmax;
            B.halfLmax[axis] = A.halfLmax[axis];
        }
        B.UpdateWorldBounds();
        B.LinkSimToOutputFields();
        LinkSimToOutputFields();
        // Temperature stays in B while processing (fire retiming needs it), not in the save.
        if (excludeTemperature) outMask &= ~CHANNEL_TEMP;
        B.BeginProcessing(kPerFrameKind);

        bool failed = false;
        bool processed = false;
        const bool runnable = A.fieldData[FIELD_FLAGS] && (!retime || fieldData[FIELD_FLAGS]);
        if (retime && (!SameContainer(A, *this) || !PositiveFinite(A.voxelSize))) {
            Status(host, 0, L"RETIME ERROR->frames %d and %d differ in voxel size or container", t, nextFrame);
            failed = true;
        } else if (runnable) {
            processed = A.ProcessFrame(this, &B, retime, f, static_cast<float>(step), threads) != 0;
            processThreadsUsed = A.processThreadsUsed;
            failed = !processed;
            if (processed && processMinimizeGrid && adaptive) B.MinimizeGrid(outMask);
        } else {
            failed = true;
        }
        B.LinkSimToOutputFields();
        B.EndProcessing(kPerFrameKind);

        bool hostFailed = false;
        if (processed && processCallHost) {
            hostFailed = host->ProcessLoadedFrame(t, &B) == -1;
            B.LinkSimToOutputFields();
        }
        Status(host, 1, L"%ls", outName.c_str());

        // A frame whose processing failed holds nothing worth saving; one the host
        // turned down is still saved.
        if (save && processed) {
            // Records of the frame loaded into the object when retiming, else of A's.
            const CarriedBridges carried(B, retime ? static_cast<BaseVoxelFlow&>(*this) : A);
            if (B.SaveOutput(outName.c_str(), outMask, &info, kSaveOutputFields) <= 0) {
                // B goes with the call: the object keeps why its save failed.
                TakeIoFailure(B);
                Status(host, 1, L"%ls -> save ERROR !", outName.c_str());
                failed = true;
            }
        }
        UnlinkSimFields();
        B.UnlinkSimFields();
        if (failed || hostFailed) {
            result = 1;
            break;
        }

        ++*outputCounter;
        lastStep = step;
        m += step;
    }

    EndProcessing(kWholeCallKind);
    return result;
}
