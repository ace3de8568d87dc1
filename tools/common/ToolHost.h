// The host of the command-line tools, benchmarks and fuzz targets: nobody sits in
// front of them, so every question is answered with the default the object offers
// (Cancel for the disk and file dialogs), and a save that cannot start ends instead of
// asking again for ever. Each program overrides only what it does differently (the
// retiming, stops, skipped stages); `quiet` keeps log lines and questions unprinted.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "core/SimulationHost.h"
#include "core/SmokeDynamicsMem.h"
#include "platform/WideString.h"

class ToolHost : public SimulationHost {
public:
    /// Log lines go to standard output, one per line.
    void Log(const wchar_t* text, int) override
    {
        if (!quiet) std::printf("%s\n", NarrowPath(text).c_str());
    }

    /// Prints the question and answers with its default button.
    int ShowMessage(const wchar_t* text, const wchar_t* caption, unsigned, int defaultButton) override
    {
        if (quiet) return defaultButton;
        if (printCaptions && caption)
            std::printf("%s: %s\n", NarrowPath(caption).c_str(), NarrowPath(text).c_str());
        else
            std::printf("%s\n", NarrowPath(text).c_str());
        return defaultButton;
    }

    int Progress(int) override { return 1; }
    bool ContinueRunning() override { return true; }
    void AbortSimulation() override {}
    void OnGridResizing(bool) override {}
    bool FillObstacleVoxelsOnLoad() override { return false; }
    ChannelMask GetLoadChannelMask(int) override { return 0; }
    ChannelMask GetSaveChannelMask() override { return 0; }
    bool IsExported(ChannelMask) override { return true; }
    bool IsSimulated(ChannelMask) override { return true; }
    wchar_t* GetPath(int) override { return empty_; }
    float GetScale() override { return 1.0f; }
    void OnSimulationStart() override {}
    int GetTicksPerFrame() override { return 160; }
    void OnProcessFrames(int, BaseVoxelFlow*, BaseVoxelFlow*, BaseVoxelFlow*) override {}
    void OnProcessFraction(float, BaseVoxelFlow*, BaseVoxelFlow*, BaseVoxelFlow*) override {}
    int ProcessLoadedFrame(int, BaseVoxelFlow*) override { return 0; }
    void GetRetimeStep(int frame, float* sourceTime, float* step) override
    {
        if (sourceTime) *sourceTime = static_cast<float>(frame);
        if (step) *step = 1.0f;
    }
    void SetProcessingText(int, const wchar_t*) override {}
    const wchar_t* GetDefaultOutputDirectory() override { return L""; }
    void OnStepStart(int) override {}
    void OnSourcesApplied() override {}
    void OnForcesDone() override {}
    void OnAdvectFieldsDone() override {}
    void OnAdvectVelocitiesDone() override {}
    void OnProjectionDone() override {}
    void OnDissipationDone() override {}
    void OnBurnDone() override {}
    void OnFrameLoaded() override {}
    void ApplyVorticityEffectors() override {}
    bool SkipApplyForces() override { return false; }
    bool SkipAdvectFields() override { return false; }
    bool SkipAdvectVelocities() override { return false; }
    bool SkipProjection() override { return false; }
    bool SkipBurn() override { return false; }
    void OnGridUpdated() override {}
    bool UseDeflate() override { return false; }
    std::vector<vfChannelInfo>* GetChannelMapping() override { return nullptr; }

    /// The cause of the object's last failed load or save of `path` (`writing`: a save),
    /// in the converter's words: what keeps the path from being read or written (the
    /// system's text, "not a regular file", "is a folder"), else the object's own value
    /// of why it failed ("damaged cache data", "damaged snapshot", "not a cache frame",
    /// "not enough memory for its grid", "not enough free disk space"), for a save the
    /// system stopped its error ("File too large", "Disk quota exceeded"). Empty when
    /// neither says anything. The one place where a tool tells why a file failed; a
    /// load (or a header read, which sets the value too) is worded by
    /// LoadFailureReason (converter/FailureReason.h), a save by SaveFailureReason, as
    /// the converter words them.
    static std::string FailureCause(const SmokeDynamicsMem& o, const std::wstring& path, bool writing);

    /// Set by a tool while the frame loop runs a frame that it does not save (save 0):
    /// the loop still reports on a save once its save stage begins, which it shows by
    /// asking for the save channels. IsUnsavedFrameReport tells those lines.
    bool inUnsavedFrame = false;

    /// Nothing is printed when set.
    bool quiet = false;
    /// Questions are printed as "caption: text" when set, as the text alone otherwise.
    bool printCaptions = false;

protected:
    /// For a GetSaveChannelMask override: the save stage of the frame has begun.
    void NoteSaveChannelsAsked()
    {
        if (inUnsavedFrame) unsavedReport_ = true;
    }
    /// For a Log override: whether a line logged now reports on a save that did not
    /// happen (the save stage of an unsaved frame), so that it is dropped.
    bool IsUnsavedFrameReport()
    {
        if (!inUnsavedFrame) unsavedReport_ = false;
        return unsavedReport_;
    }

private:
    wchar_t empty_[1] = {L'\0'};
    bool unsavedReport_ = false;
};
