// The generated scene of the simulation tool and its benchmarks: a container of
// X x Y x Z cells with walls on every side but the top, a box source of smoke, heat
// and fuel at the bottom centre, and a box obstacle above it; and the headless host
// that runs it (every channel simulated, exported and saved; questions answered No
// unless told otherwise; no dialog).
#pragma once

#include <atomic>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "core/SmokeDynamicsMem.h"
#include "sources/SceneNodes.h"
#include "tools/common/ToolHost.h"

namespace simscene {

/// A box that sets its channels in every voxel it covers, each step: the source sets
/// smoke, temperature and fuel; the obstacle marks its voxels solid.
class BoxNode final : public ApplyBaseKVRSource {
public:
    SDBox box;               ///< simulation space
    bool obstacle = false;
    float smoke = 1.0f;
    float temperature = 400.0f;
    float fuel = 1.0f;       ///< amount; fresh fuel is stored below ignition (negative)

    int NodeType() override { return NODE_SOURCE; }
    int IsSourceActive(int) override { return 1; }
    int GetSourceType(int) override { return kSourceTypeBox; }
    int FuelType() override;
    int OxygenType() override { return 0; }
    int TempType() override;
    int SmokeType() override;
    int ColorType() override { return 0; }
    void SimulationStart(int, KVRStatusWindow*, float, float, INode*) override {}
    void SetKavoraToWorldTM(const SDMatrix3&) override {}
    void SimulationUpdate(int, KVRStatusWindow*, const SDBox&, INode*, INode*) override {}
    void SimulationEnd(INode*) override {}
    void GetWorldBoundingBox(int, SDBox& out) override { out = box; }
    void GetBoundingBoxInKVRSpace(int, SDBox& out) override { out = box; }
    void BeginApply(INode*, const SDBox&, float) override {}
    void EndApply() override {}
    int ApplySource(int, uint64_t, const VoxelDataIN*, VoxelDataOUT* out) override;
    int GetSampleSetCount() override { return 0; }
    void GetSampleSetSize(int, int*, int*, int*) override {}
    int GetSamplePosition(int, uint64_t, int, int, int, SDPoint3*, SDPoint3*) override { return 0; }
};

/// The scene of a container of cells[0] x cells[1] x cells[2] voxels of `voxel`.
struct Scene {
    BoxNode source;
    BoxNode obstacle;
    float container[3] = {};

    Scene(const int cells[3], float voxel);
    /// Puts the two nodes into the object's node lists and writes the scene's settings
    /// (walls closed but the top, identity transforms, a buoyant plume, one step of
    /// the frame's time per frame to begin with). A host's own settings come after.
    void Install(SmokeDynamicsMem& o);
};

/// The host of a generated run. Log lines go to `logTo` and messages to `messagesTo`
/// when set; a question is answered Yes only when `yes` is set or the command line
/// already answered it (`answerResume`, `answerGrid`), the disk and file dialogs are
/// given up (the full-disk one unprinted: the tool's own line names the file and the room).
class SimHost : public ToolHost {
public:
    SimHost();

    bool ContinueRunning() override;
    int Progress(int time) override;
    void Log(const wchar_t* text, int emphasis) override;
    int ShowMessage(const wchar_t* text, const wchar_t* caption, unsigned style, int defaultButton) override;
    ChannelMask GetLoadChannelMask(int) override { return CHANNEL_ALL; }
    ChannelMask GetSaveChannelMask() override;
    wchar_t* GetPath(int which) override;
    int GetTicksPerFrame() override { return kTicksPerFrame; }
    bool SkipApplyForces() override { return (skip & 0x1) != 0; }
    bool SkipAdvectVelocities() override { return (skip & 0x2) != 0; }
    bool SkipProjection() override { return (skip & 0x4) != 0; }
    bool SkipAdvectFields() override { return (skip & 0x8) != 0; }
    bool SkipBurn() override { return (skip & 0x10) != 0; }

    /// Sets path 0 (output), 1 (Extra Detail output) or 3 (illumination map).
    void SetPath(int which, const std::wstring& path);

    static constexpr int kTicksPerFrame = 160;
    unsigned skip = 0;           ///< bits of tooloptions::kSkipNames
    bool yes = false;
    /// Answers Yes to "Stop/Continue data was found after frame N": the user named the
    /// file to go on from. The question is not printed (a warning it carries is).
    bool answerResume = false;
    /// Answers Yes to the questions whose grid does not match the settings: no grid was
    /// asked for, so the file's is taken. `gridTaken` records that it happened.
    bool answerGrid = false;
    bool gridTaken = false;
    /// While set, lines for standard error are kept instead of written: a save holds
    /// off a second signal, which must not wait on a stalled terminal. WriteHeldLines
    /// writes them, in order, once the save is over.
    bool holdLines = false;
    void WriteHeldLines();
    FILE* logTo = nullptr;
    FILE* messagesTo = nullptr;
    std::atomic<bool> stop{false};  ///< ContinueRunning answers false once set
    std::wstring lastLine;          ///< the last message or log line that was not blank
    std::wstring lastCaption;       ///< the caption of the last message
    bool lastLineShown = false;     ///< whether lastLine went to standard error
    bool declined = false;          ///< a question was answered No
    int lastStepTime = 0;           ///< the time of the step begun last (ticks)

private:
    std::vector<wchar_t> paths_[3];
    void Write(FILE* to, const std::string& line);
    std::vector<std::pair<FILE*, std::string>> held_;
};

}  // namespace simscene
