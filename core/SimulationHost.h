// The interface through which the voxel-flow object reaches the application that
// drives it. The application implements it and hands it over with SetHost; the
// converter sets none. The object calls it by table position, so the order of the
// operations below is fixed (positions 0 to 38); the destructor comes last so that it
// does not move them.
#pragma once

#include <cstdint>
#include <vector>

#include "core/CacheRecords.h"
#include "core/ChannelMask.h"
#include "platform/Export.h"

class BaseVoxelFlow;

/// The button a ShowMessage answer names (the host returns these identifiers).
namespace HostButton {
constexpr int Ok = 1;
constexpr int Cancel = 2;
constexpr int Abort = 3;
constexpr int Retry = 4;
constexpr int Ignore = 5;
constexpr int Yes = 6;
constexpr int No = 7;
}  // namespace HostButton

/// Style bits of ShowMessage: the buttons in the low nibble, the icon above.
namespace HostMessageStyle {
constexpr unsigned Ok = 0x0;
constexpr unsigned OkCancel = 0x1;
constexpr unsigned AbortRetryIgnore = 0x2;
constexpr unsigned YesNoCancel = 0x3;
constexpr unsigned YesNo = 0x4;
constexpr unsigned RetryCancel = 0x5;
constexpr unsigned IconWarning = 0x30;
/// Warning with OK (0x30): a failure the user can only acknowledge.
constexpr unsigned Warning = IconWarning | Ok;
/// Warning with Yes and No (0x34): a question before going on.
constexpr unsigned WarningYesNo = IconWarning | YesNo;
/// Warning with Retry and Cancel (0x35): the disk-space and file-open dialogs.
constexpr unsigned WarningRetryCancel = IconWarning | RetryCancel;
}  // namespace HostMessageStyle

/// Implemented by the application. Every call is skipped when no host is set, except
/// OnGridResizing, IsExported and IsSimulated, whose callers require a host.
class KVR_API SimulationHost {
public:
    // 0 to 9: progress, cancel, logging and channel choices.
    /// Called once per step with the host time; 0 ends the frame.
    virtual int Progress(int tickTime) = 0;
    /// False cancels the running operation (asked only from the thread of index 0).
    virtual bool ContinueRunning() = 0;
    /// The wavelet-noise tile could not be made.
    virtual void AbortSimulation() = 0;
    /// One log line; emphasis 0 ordinary, 1 timings and summaries.
    virtual void Log(const wchar_t* text, int emphasis) = 0;
    /// false before the fields move to a new grid, true after a successful resize.
    virtual void OnGridResizing(bool done) = 0;
    /// True: fill obstacle voxels after an output load.
    virtual bool FillObstacleVoxelsOnLoad() = 0;
    virtual ChannelMask GetLoadChannelMask(int tickTime) = 0;
    virtual ChannelMask GetSaveChannelMask() = 0;
    /// True: the output and texture fields of the channel bit are made and read.
    virtual bool IsExported(ChannelMask bit) = 0;
    /// True: the simulation fields of the channel bit are made and read.
    virtual bool IsSimulated(ChannelMask bit) = 0;

    // 10 to 20: paths, timing, cache processing and dialogs.
    /// 0 output, 1 Extra Detail output, 3 illumination map: the host's own buffer of
    /// at least 256 characters, which the simulation start may rewrite.
    virtual wchar_t* GetPath(int which) = 0;
    /// The "Scale" written into every cache header.
    virtual float GetScale() = 0;
    virtual void OnSimulationStart() = 0;
    virtual int GetTicksPerFrame() = 0;
    virtual void OnProcessFrames(int frame, BaseVoxelFlow* object, BaseVoxelFlow* workA, BaseVoxelFlow* workB) = 0;
    virtual void OnProcessFraction(float sourcePosition, BaseVoxelFlow* object, BaseVoxelFlow* workA,
                                   BaseVoxelFlow* workB) = 0;
    /// -1 marks the frame failed.
    virtual int ProcessLoadedFrame(int frame, BaseVoxelFlow* workB) = 0;
    /// Writes the source time and the step of output frame `frame`.
    virtual void GetRetimeStep(int frame, float* sourceTime, float* step) = 0;
    /// Status line 0 to 3 of the cache processing.
    virtual void SetProcessingText(int line, const wchar_t* text) = 0;
    /// A message box: HostMessageStyle bits, the default button; returns a HostButton.
    virtual int ShowMessage(const wchar_t* text, const wchar_t* caption, unsigned style, int defaultButton) = 0;
    virtual const wchar_t* GetDefaultOutputDirectory() = 0;

    // 21 to 30: notifications of the frame loop and the step stages.
    virtual void OnStepStart(int step) = 0;
    virtual void OnSourcesApplied() = 0;
    virtual void OnForcesDone() = 0;
    virtual void OnAdvectFieldsDone() = 0;
    virtual void OnAdvectVelocitiesDone() = 0;
    virtual void OnProjectionDone() = 0;
    virtual void OnDissipationDone() = 0;
    virtual void OnBurnDone() = 0;
    virtual void OnFrameLoaded() = 0;
    /// Called from thread 0 while the vorticity hook is open; may call AddVorticityAt.
    virtual void ApplyVorticityEffectors() = 0;

    // 31 to 35: stage skips. Every step thread asks at the same point; all must get
    // the same answer.
    virtual bool SkipApplyForces() = 0;
    virtual bool SkipAdvectFields() = 0;
    virtual bool SkipAdvectVelocities() = 0;
    virtual bool SkipProjection() = 0;
    virtual bool SkipBurn() = 0;

    // 36 to 38.
    virtual void OnGridUpdated() = 0;
    /// True: deflate in Field3D files.
    virtual bool UseDeflate() = 0;
    /// The host's mapping of foreign cache channels, or null; the simulation start may
    /// clear it.
    virtual std::vector<vfChannelInfo>* GetChannelMapping() = 0;

    /// Last, after position 38, so the positions above stay as hosts number them.
    virtual ~SimulationHost();
};

/// Table positions of the host operations.
enum SimulationHostOp : int {
    HOST_Progress = 0,
    HOST_ContinueRunning = 1,
    HOST_AbortSimulation = 2,
    HOST_Log = 3,
    HOST_OnGridResizing = 4,
    HOST_FillObstacleVoxelsOnLoad = 5,
    HOST_GetLoadChannelMask = 6,
    HOST_GetSaveChannelMask = 7,
    HOST_IsExported = 8,
    HOST_IsSimulated = 9,
    HOST_GetPath = 10,
    HOST_GetScale = 11,
    HOST_OnSimulationStart = 12,
    HOST_GetTicksPerFrame = 13,
    HOST_OnProcessFrames = 14,
    HOST_OnProcessFraction = 15,
    HOST_ProcessLoadedFrame = 16,
    HOST_GetRetimeStep = 17,
    HOST_SetProcessingText = 18,
    HOST_ShowMessage = 19,
    HOST_GetDefaultOutputDirectory = 20,
    HOST_OnStepStart = 21,
    HOST_OnSourcesApplied = 22,
    HOST_OnForcesDone = 23,
    HOST_OnAdvectFieldsDone = 24,
    HOST_OnAdvectVelocitiesDone = 25,
    HOST_OnProjectionDone = 26,
    HOST_OnDissipationDone = 27,
    HOST_OnBurnDone = 28,
    HOST_OnFrameLoaded = 29,
    HOST_ApplyVorticityEffectors = 30,
    HOST_SkipApplyForces = 31,
    HOST_SkipAdvectFields = 32,
    HOST_SkipAdvectVelocities = 33,
    HOST_SkipProjection = 34,
    HOST_SkipBurn = 35,
    HOST_OnGridUpdated = 36,
    HOST_UseDeflate = 37,
    HOST_GetChannelMapping = 38,
    HOST_OpCount = 39,
};
