// One frame of a started simulation: the step count from the fastest velocity, the
// source pass and one step per step, and the save of the frame; beside it the end of a
// run and the reset of the texture-cycling blend.
//
// A frame that fails for any reason (a cancel, the host's progress answer, a failed
// source pass or step, anything thrown on the way) returns 0 before the save, so no
// file of the frame is written; the frame can then be simulated again.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>

#include "cache/FileNaming.h"
#include "core/Factories.h"
#include "core/VfError.h"
#include "platform/WideString.h"
#include "simulation/FrameSteps.h"
#include "simulation/StepSupport.h"
#include "sources/SceneNodes.h"

int CflStepCount(float e)
{
    if (e >= 0.75f) return 1;
    for (int n = 2; n <= 29; ++n)
        if (e >= 1.0f / static_cast<float>(n)) return n;
    return 30;
}

int StepsOfFrame(int n, int minSteps, int maxSteps)
{
    const int count = n < minSteps ? minSteps : std::min(n, maxSteps);
    // A frame always takes a step: without one nothing would be simulated, yet saved.
    return std::max(count, 1);
}

namespace {

/// The step time of step i of count in `frame`, truncated in single precision; the
/// value is kept inside the 32-bit range before it becomes an int.
int StepTime(int i, int count, int frame, int ticks)
{
    const float t = ((static_cast<float>(i) + 1.001f) / static_cast<float>(count) +
                     static_cast<float>(int64_t{frame} - 1)) *
                    static_cast<float>(ticks);
    if (!(t > -2147483648.0f)) return INT32_MIN;
    if (!(t < 2147483648.0f)) return INT32_MAX;
    return static_cast<int>(t);
}

}  // namespace

int SmokeDynamicsMem::SimulateFrame(int frameNumber, int save, KVRStatusWindow* window, INode* gridNode)
{
    if (host == nullptr) return 0;
    // The settings may have changed since the start: a frame is never stepped with a
    // time or length scale that gives a step time or force that is not a number.
    if (!(std::isfinite(timeScale) && timeScale > 0.0f) || !(std::isfinite(spatialScale) && spatialScale >= 0.0f)) {
        step::Log(*this, 0, L"Cannot simulate frame %d: the time scale must be above 0 and the spatial scale 0 or above.",
                  frameNumber);
        return 0;
    }
    const int ticks = host->GetTicksPerFrame();
    const int64_t lastTime = (int64_t{frameNumber} + 1) * ticks;
    if (ticks <= 0 || lastTime > INT32_MAX || (int64_t{frameNumber} - 1) * ticks < INT32_MIN) {
        step::Log(*this, 0, L"Cannot simulate frame %d: its step times do not fit 32 bits.", frameNumber);
        return 0;
    }

    double totalSmoke = 0.0;
    std::wstring failure;
    try {
        float largest = 0.0f;
        GetVmax(&largest, &totalSmoke);
        int count = 1;
        if (largest > 0.0f) {
            const float e = voxelSize * cflFactor / largest;
            count = StepsOfFrame(CflStepCount(e), minStepsPerFrame, maxStepsPerFrame);
            stepCount = count;
            dt = timeScale / static_cast<float>(count);
            step::Log(*this, 0, L"Vmax=%.3f, dtReq=%.2f, steps=%d, CFL'=%.2f", static_cast<double>(largest),
                      static_cast<double>(e), count,
                      static_cast<double>(largest / (static_cast<float>(count) * voxelSize)));
        }
        lastStepOfFrame = 0;
        for (int i = 0; i < count; ++i) {
            if (i == count - 1) lastStepOfFrame = 1;
            if (count > 1) {
                step::Log(*this, 0, L" ");
                step::Log(*this, 0, L"Starting step %d/%d", i + 1, count);
            }
            host->OnStepStart(i);
            ClearFlags();
            const int t = StepTime(i, count, frameNumber, ticks);
            if (host->Progress(t) == 0) return 0;
            if (ApplySources(t, window, gridNode) == 0) return 0;
            if (!adaptiveFirstFrame) {
                host->OnGridUpdated();
                host->OnSourcesApplied();
            }
            const int stepped = RunStep(threadCount, frameNumber);
            if (baseObject != nullptr) baseObject->Reset();
            if (stepped < 1 || cancelFlag.load() != 0) return 0;
        }
    } catch (const VfError& e) {
        failure = e.Message();
    } catch (const std::bad_alloc&) {
        failure = L"Not enough memory to simulate the frame.";
    } catch (const std::exception& e) {
        failure = WidenBytes(e.what());
    } catch (const char* e) {
        failure = WidenBytes(e ? e : "");
    }
    if (!failure.empty()) {
        // A half-made step leaves nothing to go on from: the fields are released.
        try {
            Reset();
            if (baseObject != nullptr) baseObject->Reset();
        } catch (const VfError&) {
        }
        step::Log(*this, 1, L"Frame %d failed: %ls", frameNumber, failure.c_str());
        return 0;
    }

    step::Log(*this, 1, L"Total Grid Smoke=%.2f", totalSmoke);
    if (cancelFlag.load() != 0) return 0;

    return SaveSimulatedFrame(frameNumber, save);
}

int SmokeDynamicsMem::SaveSimulatedFrame(int frameNumber, int save)
{
    if (host == nullptr) return 0;
    const wchar_t* basePath = host->GetPath(baseObject != nullptr ? 1 : 0);
    vfFrameIOInfo io;
    io.transform = simToWorld;
    io.bufferSelector = -1;
    io.reserved = 0;
    const ChannelMask channels = host->GetSaveChannelMask();
    const uint32_t started = MilliClock();
    int64_t saved = 1;
    if (save != 0) {
        wchar_t name[kVfNameBufferChars];
        if (basePath == nullptr || !vfMakeOutputName(name, kVfNameBufferChars, basePath, frameNumber)) {
            saved = 0;
        } else {
            try {
                saved = SaveOutput(name, channels, &io, 1);
            } catch (const VfError& e) {
                step::Log(*this, 1, L"%ls", e.what());
                saved = 0;
            } catch (const std::exception& e) {
                step::Log(*this, 1, L"%ls", WidenBytes(e.what()).c_str());
                saved = 0;
            }
        }
    }
    step::Log(*this, 0, L"I/O done in %.2f sec", step::SecondsSince(started));
    if (saved == 0) {
        step::Log(*this, 0, L"Saving cache data FAILED.");
        cancelFlag.store(1);
        return 0;
    }
    if (saved == -1) {
        cancelFlag.store(1);
        step::Log(*this, 0, L"User cancelled. Not enough disk space.");
        return 0;
    }
    step::Log(*this, 0, L"Saving cache data OK.");

    // The frame's illumination map was computed from the old fields. Without a map
    // path there is no map: an empty path would name a file in the current folder.
    const wchar_t* mapPath = host->GetPath(3);
    if (mapPath != nullptr && mapPath[0] != L'\0') {
        const std::wstring map = MakeIllumMapName(mapPath, frameNumber);
        std::error_code ignored;
        std::filesystem::remove(ToPath(map), ignored);
    }
    return 1;
}

int SmokeDynamicsMem::EndSimulation()
{
    for (BaseKVRNode* node : nodes) {
        if (node == nullptr || node->NodeType() != NODE_FORCE_FIELD) continue;
        if (auto* field = dynamic_cast<ApplyForceField*>(node)) field->EndSimulation();
    }
    if (baseObject != nullptr) {
        FreeNoiseTile();
        if (ownsBaseObject) DeleteSmokeDynamicsMem(baseObject);
        baseObject = nullptr;
        ownsBaseObject = 0;
    }
    const int result = FreeEffectorLists();
    // The colour work arrays live in fields 12 and 13, which the fields' owner frees.
    for (uint16_t*& scratch : colorScratch) scratch = nullptr;
    mode = MODE_IDLE;
    return result;
}

int SmokeDynamicsMem::ResetTextureBlend()
{
    phaseTime = 0.0f;
    phaseA = 0.0f;
    phaseB = 0.0f;
    return 0;
}
