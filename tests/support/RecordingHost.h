// A SimulationHost for tests: records what the object tells it and answers from a
// script. Every later test that needs a host uses this one.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/SimulationHost.h"

class RecordingHost : public SimulationHost {
public:
    struct LogLine {
        std::wstring text;
        int emphasis;
    };
    struct Message {
        std::wstring text;
        std::wstring caption;
        unsigned style;
        int defaultButton = 0;  ///< ShowMessage's last argument
    };

    // --- answers (set by the test) ---
    std::atomic<bool> keepRunning{true};      ///< ContinueRunning
    int progressAnswer = 1;                   ///< Progress
    bool fillObstacles = false;               ///< FillObstacleVoxelsOnLoad
    ChannelMask exported = 0xFFFFFFFFu;       ///< IsExported: bit & exported
    ChannelMask simulated = 0xFFFFFFFFu;      ///< IsSimulated: bit & simulated
    ChannelMask loadMask = 0;                 ///< GetLoadChannelMask
    ChannelMask saveMask = 0;                 ///< GetSaveChannelMask
    float scale = 1.0f;                       ///< GetScale
    int ticksPerFrame = 160;
    bool useDeflate = false;
    std::vector<vfChannelInfo>* channelMapping = nullptr;
    std::deque<int> messageAnswers;           ///< ShowMessage answers in order; empty: Ok (1)
    std::wstring outputPath;                  ///< GetPath(0)
    std::wstring detailPath;                  ///< GetPath(1)
    std::wstring illumPath;                   ///< GetPath(3)
    std::wstring defaultOutputDirectory;
    bool skipStage = false;                   ///< every Skip* query
    int processLoadedFrameAnswer = 0;
    bool nullPath = false;                    ///< GetPath answers null
    /// Called from ContinueRunning before it answers (e.g. to pause or cancel at a given call).
    std::function<void()> onContinueRunning;
    /// GetRetimeStep per output frame: the source time and step to give; empty (or a
    /// frame it does not name) answers (frame, 1.0).
    std::function<void(int frame, float* sourceTime, float* step)> retimeStep;
    /// ProcessLoadedFrame per frame; a frame not named answers processLoadedFrameAnswer.
    std::map<int, int> processLoadedFrameAnswers;
    /// Called by ProcessLoadedFrame before it answers (e.g. to look at or throw from B).
    std::function<void(int frame, BaseVoxelFlow* workB)> onProcessLoadedFrame;
    /// Called by ApplyVorticityEffectors (the force stage's vorticity hook), e.g. to push
    /// with AddVorticityAt; vorticityHookCalls counts the calls.
    std::function<void()> onVorticityHook;
    std::atomic<int> vorticityHookCalls{0};

    // --- records ---
    std::vector<LogLine> Logs() const;
    std::vector<Message> Messages() const;
    std::vector<std::pair<int, std::wstring>> ProcessingTexts() const;
    int gridResizingCalls = 0;
    int frameLoadedCalls = 0;
    int abortCalls = 0;
    std::atomic<int> continueRunningCalls{0};
    bool HasLog(const std::wstring& text) const;
    std::vector<int> processFrames;        ///< OnProcessFrames frames, in order
    std::vector<float> processFractions;   ///< OnProcessFraction source positions, in order
    std::vector<int> processLoadedFrames;  ///< ProcessLoadedFrame frames, in order

    // --- SimulationHost ---
    int Progress(int tick) override;
    bool ContinueRunning() override;
    void AbortSimulation() override;
    void Log(const wchar_t* text, int emphasis) override;
    void OnGridResizing(bool done) override;
    bool FillObstacleVoxelsOnLoad() override;
    ChannelMask GetLoadChannelMask(int tick) override;
    ChannelMask GetSaveChannelMask() override;
    bool IsExported(ChannelMask bit) override;
    bool IsSimulated(ChannelMask bit) override;
    wchar_t* GetPath(int which) override;
    float GetScale() override;
    void OnSimulationStart() override;
    int GetTicksPerFrame() override;
    void OnProcessFrames(int frame, BaseVoxelFlow* object, BaseVoxelFlow* workA, BaseVoxelFlow* workB) override;
    void OnProcessFraction(float position, BaseVoxelFlow* object, BaseVoxelFlow* workA, BaseVoxelFlow* workB) override;
    int ProcessLoadedFrame(int frame, BaseVoxelFlow* workB) override;
    void GetRetimeStep(int frame, float* sourceTime, float* step) override;
    void SetProcessingText(int line, const wchar_t* text) override;
    int ShowMessage(const wchar_t* text, const wchar_t* caption, unsigned style, int param) override;
    const wchar_t* GetDefaultOutputDirectory() override;
    void OnStepStart(int step) override;
    void OnSourcesApplied() override;
    void OnForcesDone() override;
    void OnAdvectFieldsDone() override;
    void OnAdvectVelocitiesDone() override;
    void OnProjectionDone() override;
    void OnDissipationDone() override;
    void OnBurnDone() override;
    void OnFrameLoaded() override;
    void ApplyVorticityEffectors() override;
    bool SkipApplyForces() override;
    bool SkipAdvectFields() override;
    bool SkipAdvectVelocities() override;
    bool SkipProjection() override;
    bool SkipBurn() override;
    void OnGridUpdated() override;
    bool UseDeflate() override;
    std::vector<vfChannelInfo>* GetChannelMapping() override;

    // --- step recording: each skip query answered apart, calls recorded in order ---
    enum SkipQuery { kSkipForces, kSkipAdvectFields, kSkipAdvectVelocities, kSkipProjection, kSkipBurn };
    /// Per SkipQuery: -1 answers skipStage, 0 false, 1 true.
    std::atomic<int> skipAnswer[5] = {-1, -1, -1, -1, -1};
    struct Event {
        std::wstring name;  ///< the operation's name; "Log: " and the text for a log line
        std::thread::id thread;
    };
    /// Notifications, skip queries, OnGridUpdated and log lines in the order they came.
    std::vector<Event> Events() const;
    std::vector<std::wstring> EventNames() const;
    /// Called with each event's name after it is recorded (may throw: a failing host).
    std::function<void(const std::wstring&)> onEvent;

private:
    void Record(const std::wstring& name);
    bool Answer(SkipQuery query, const wchar_t* name);
    std::vector<Event> events_;
    mutable std::mutex mutex_;
    std::vector<LogLine> logs_;
    std::vector<Message> messages_;
    std::vector<std::pair<int, std::wstring>> processingTexts_;
    std::wstring pathBuffer_;
};
