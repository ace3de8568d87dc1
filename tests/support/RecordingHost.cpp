/*
 * Implements the test host: each SimulationHost call either returns a field the test set
 * beforehand or appends to a record. Logs, messages, processing texts and events share one mutex,
 * and the accessors hand back copies taken under it, so a test can read them while step threads
 * still call in. Record stamps each event with the calling thread and only then runs onEvent,
 * outside the lock. Skip queries go through Answer, which records the query before answering it
 * from skipAnswer or skipStage.
 */
#include "support/RecordingHost.h"

#include <algorithm>

std::vector<RecordingHost::LogLine> RecordingHost::Logs() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return logs_;
}

std::vector<RecordingHost::Message> RecordingHost::Messages() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

std::vector<std::pair<int, std::wstring>> RecordingHost::ProcessingTexts() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return processingTexts_;
}

bool RecordingHost::HasLog(const std::wstring& text) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Matches a whole logged text exactly, not a part of one.
    return std::any_of(logs_.begin(), logs_.end(), [&](const LogLine& l) { return l.text == text; });
}

int RecordingHost::Progress(int) { return progressAnswer; }

bool RecordingHost::ContinueRunning()
{
    ++continueRunningCalls;
    if (onContinueRunning) onContinueRunning();
    // The callback runs before keepRunning is read, so a callback that clears keepRunning makes
    // this same call answer false.
    return keepRunning.load();
}

void RecordingHost::AbortSimulation() { ++abortCalls; }

void RecordingHost::Log(const wchar_t* text, int emphasis)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        logs_.push_back({text ? text : L"", emphasis});
    }
    // Called after the lock's scope ends because Record takes the same std::mutex, which is not
    // recursive; calling it inside would deadlock.
    Record(std::wstring(L"Log: ") + (text ? text : L""));
}

void RecordingHost::OnGridResizing(bool) { ++gridResizingCalls; }
bool RecordingHost::FillObstacleVoxelsOnLoad() { return fillObstacles; }
ChannelMask RecordingHost::GetLoadChannelMask(int) { return loadMask; }
ChannelMask RecordingHost::GetSaveChannelMask() { return saveMask; }
bool RecordingHost::IsExported(ChannelMask bit) { return (bit & exported) != 0; }
bool RecordingHost::IsSimulated(ChannelMask bit) { return (bit & simulated) != 0; }

wchar_t* RecordingHost::GetPath(int which)
{
    if (nullPath) return nullptr;
    // Any value other than 0 or 1 gives illumPath. The copy in pathBuffer_ gives the returned
    // non-const pointer storage the host owns, valid until the next GetPath call.
    pathBuffer_ = which == 0 ? outputPath : which == 1 ? detailPath : illumPath;
    return pathBuffer_.data();
}

float RecordingHost::GetScale() { return scale; }
void RecordingHost::OnSimulationStart() {}
int RecordingHost::GetTicksPerFrame() { return ticksPerFrame; }
void RecordingHost::OnProcessFrames(int frame, BaseVoxelFlow*, BaseVoxelFlow*, BaseVoxelFlow*)
{
    processFrames.push_back(frame);
}

void RecordingHost::OnProcessFraction(float position, BaseVoxelFlow*, BaseVoxelFlow*, BaseVoxelFlow*)
{
    processFractions.push_back(position);
}

int RecordingHost::ProcessLoadedFrame(int frame, BaseVoxelFlow* workB)
{
    processLoadedFrames.push_back(frame);
    if (onProcessLoadedFrame) onProcessLoadedFrame(frame, workB);
    const auto it = processLoadedFrameAnswers.find(frame);
    // A per-frame answer wins over the default: with {2: 5} and a default of 0, frame 2 answers 5
    // and frame 3 answers 0.
    return it != processLoadedFrameAnswers.end() ? it->second : processLoadedFrameAnswer;
}

void RecordingHost::GetRetimeStep(int frame, float* sourceTime, float* step)
{
    // The defaults are written first so retimeStep may overwrite only what it names; frame 7 gives
    // 7.0 and 1.0 unless the callback changes them.
    if (sourceTime) *sourceTime = static_cast<float>(frame);
    if (step) *step = 1.0f;
    if (retimeStep) retimeStep(frame, sourceTime, step);
}

void RecordingHost::SetProcessingText(int line, const wchar_t* text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    processingTexts_.emplace_back(line, text ? text : L"");
}

int RecordingHost::ShowMessage(const wchar_t* text, const wchar_t* caption, unsigned style, int param)
{
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back({text ? text : L"", caption ? caption : L"", style, param});
    // The message is recorded even with no answer queued; each queued answer is used once, front
    // first.
    if (messageAnswers.empty()) return HostButton::Ok;
    const int answer = messageAnswers.front();
    messageAnswers.pop_front();
    return answer;
}

const wchar_t* RecordingHost::GetDefaultOutputDirectory() { return defaultOutputDirectory.c_str(); }
void RecordingHost::OnStepStart(int) { Record(L"OnStepStart"); }
void RecordingHost::OnSourcesApplied() {}
void RecordingHost::OnForcesDone() { Record(L"OnForcesDone"); }
void RecordingHost::OnAdvectFieldsDone() { Record(L"OnAdvectFieldsDone"); }
void RecordingHost::OnAdvectVelocitiesDone() { Record(L"OnAdvectVelocitiesDone"); }
void RecordingHost::OnProjectionDone() { Record(L"OnProjectionDone"); }
void RecordingHost::OnDissipationDone() { Record(L"OnDissipationDone"); }
void RecordingHost::OnBurnDone() { Record(L"OnBurnDone"); }
void RecordingHost::OnFrameLoaded() { ++frameLoadedCalls; }
void RecordingHost::ApplyVorticityEffectors()
{
    ++vorticityHookCalls;
    if (onVorticityHook) onVorticityHook();
}
bool RecordingHost::SkipApplyForces() { return Answer(kSkipForces, L"SkipApplyForces"); }
bool RecordingHost::SkipAdvectFields() { return Answer(kSkipAdvectFields, L"SkipAdvectFields"); }
bool RecordingHost::SkipAdvectVelocities() { return Answer(kSkipAdvectVelocities, L"SkipAdvectVelocities"); }
bool RecordingHost::SkipProjection() { return Answer(kSkipProjection, L"SkipProjection"); }
bool RecordingHost::SkipBurn() { return Answer(kSkipBurn, L"SkipBurn"); }
void RecordingHost::OnGridUpdated() { Record(L"OnGridUpdated"); }
bool RecordingHost::UseDeflate() { return useDeflate; }
std::vector<vfChannelInfo>* RecordingHost::GetChannelMapping() { return channelMapping; }

void RecordingHost::Record(const std::wstring& name)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The thread id lets a test check which thread ran each stage.
        events_.push_back({name, std::this_thread::get_id()});
    }
    // Runs outside the lock, so a throwing or re-entrant callback does not leave the mutex held.
    if (onEvent) onEvent(name);
}

bool RecordingHost::Answer(SkipQuery query, const wchar_t* name)
{
    Record(name);
    const int a = skipAnswer[query].load();
    // Any negative value falls back to skipStage; otherwise any non-zero value skips: with
    // skipStage true, -1 answers true and 0 answers false.
    return a < 0 ? skipStage : a != 0;
}

std::vector<RecordingHost::Event> RecordingHost::Events() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<std::wstring> RecordingHost::EventNames() const
{
    std::vector<std::wstring> names;
    // Built from one copy taken by Events(), so the lock is held once.
    for (const Event& e : Events()) names.push_back(e.name);
    return names;
}
