// The generated scene and host of the simulation tool (see SimScene.h).
#include "tools/common/SimScene.h"

#include <algorithm>
#include <string_view>

#include "core/ChannelMask.h"
#include "core/VoxelFlags.h"
#include "platform/WideString.h"

namespace simscene {

int BoxNode::FuelType() { return obstacle ? CHANNEL_MODE_LEAVE : CHANNEL_MODE_SET; }
int BoxNode::TempType() { return obstacle ? CHANNEL_MODE_LEAVE : CHANNEL_MODE_SET; }
int BoxNode::SmokeType() { return obstacle ? CHANNEL_MODE_LEAVE : CHANNEL_MODE_SET; }

int BoxNode::ApplySource(int, uint64_t, const VoxelDataIN*, VoxelDataOUT* out)
{
    if (obstacle) {
        // Solid and still; the channels in it are left as the walk found them.
        out->flags = VOXEL_OBSTACLE;
        out->channelsToLeave = CHANNEL_FIRE | CHANNEL_TEMP | CHANNEL_SMOKE | CHANNEL_OXY;
        out->velocityValid = 1;
        out->velocity = SDPoint3(0.0f, 0.0f, 0.0f);
        return 1;
    }
    out->smoke = smoke;
    out->temperature = temperature;
    out->fuel = fuel;
    return 1;
}

Scene::Scene(const int cells[3], float voxel)
{
    for (int a = 0; a < 3; ++a) container[a] = static_cast<float>(cells[a]) * voxel;
    const float hx = container[0], hy = container[1], hz = container[2];
    // The source: an eighth of the width on each side of the centre, a sixteenth of the
    // height above the floor's wall.
    source.box = SDBox({-hx / 8.0f, -hy / 8.0f, voxel}, {hx / 8.0f, hy / 8.0f, voxel + hz / 16.0f});
    // The obstacle: a slab a little narrower than the source, below the middle.
    obstacle.obstacle = true;
    obstacle.box = SDBox({-hx / 12.0f, -hy / 12.0f, hz * 0.40f}, {hx / 12.0f, hy / 12.0f, hz * 0.40f + 2.0f * voxel});
}

void Scene::Install(SmokeDynamicsMem& o)
{
    o.nodes = {&source, &obstacle};
    o.nodeTransforms.assign(2, SDMatrix3::Identity);
    o.hostNodes.assign(2, nullptr);
    o.simToWorld = o.worldToSim = SDMatrix3::Identity;

    o.mode = MODE_START;
    o.wallType[0] = 3;  // both sides
    o.wallType[1] = 3;
    o.wallType[2] = 1;  // the floor; the top is open
    o.timeScale = 1.0f;
    // The first frame has no velocity to choose its steps from: it runs at dt.
    o.dt = o.timeScale;
    o.cflFactor = 1.0f;
    o.minStepsPerFrame = 1;
    o.maxStepsPerFrame = 4;
    o.advectionType = ADVECTION_DEFAULT;
    o.solverType = SOLVER_CG;
    o.maxIterations = 100;
    o.vorticityType = VORTICITY_I;
    o.gravityStrength = 9.81f;
    o.buoyancyFactor1 = 0.5f;
    o.buoyancyFactor2 = 0.0f;
    o.combustionModel2 = 0;
    o.ignitionTemperature = 350.0f;
    o.burnRate = 0.2f;
    o.burnHeat = 100.0f;
}

SimHost::SimHost()
{
    quiet = true;
    for (auto& p : paths_) p.assign(4096, L'\0');
}

bool SimHost::ContinueRunning() { return !stop.load(std::memory_order_relaxed); }

int SimHost::Progress(int time)
{
    lastStepTime = time;
    return 1;
}

namespace {

bool StartsWith(const wchar_t* text, std::wstring_view start)
{
    return text != nullptr && std::wstring_view(text).substr(0, start.size()) == start;
}

}  // namespace

ChannelMask SimHost::GetSaveChannelMask()
{
    NoteSaveChannelsAsked();
    // The scene has no colour source: its colour fields stay zero. A native frame drops
    // an all-zero colour section by itself; the other formats would write empty grids.
    return CHANNEL_ALL & ~CHANNEL_COL;
}

void SimHost::Log(const wchar_t* text, int)
{
    if (text == nullptr) return;
    if (IsUnsavedFrameReport()) return;
    if (text[0] != L'\0' && !(text[0] == L' ' && text[1] == L'\0')) {
        lastLine = text;
        lastCaption.clear();
        lastLineShown = logTo == stderr;
    }
    if (logTo) Write(logTo, NarrowPath(text) + "\n");
}

int SimHost::ShowMessage(const wchar_t* text, const wchar_t* caption, unsigned style, int defaultButton)
{
    // The object's full-disk dialog asks the user to free space and click Retry: a
    // farm's log has no dialog and no button, and kvrsim's own line says it all (the
    // file, the free space and what the save needs). Given up, unprinted.
    if ((style & 0xF) == HostMessageStyle::RetryCancel && StartsWith(text, L"Not enough free disk space!"))
        return HostButton::Cancel;
    const bool question = (style & 0xF) == HostMessageStyle::YesNo || (style & 0xF) == HostMessageStyle::YesNoCancel;
    const bool resume = answerResume && StartsWith(text, L"Stop/Continue data was found after frame ");
    const bool grid = answerGrid && (StartsWith(text, L"Simulation snaphot grid dimesions do not match") ||
                                     (StartsWith(text, L"Stop/Continue data was found for frame ") &&
                                      std::wstring_view(text).find(L"grid dimesions does not match") !=
                                          std::wstring_view::npos));
    const bool answered = question && (resume || grid);
    const int answer = question ? (yes || answered ? HostButton::Yes : HostButton::No)
                       : (style & 0xF) == HostMessageStyle::RetryCancel ? HostButton::Cancel
                                                                        : defaultButton;
    if (question && answer == HostButton::No) declined = true;
    if (grid && question) gridTaken = true;
    if (text && text[0] != L'\0') {
        lastLine = text;
        lastCaption = caption ? caption : L"";
        lastLineShown = messagesTo == stderr;
    }
    // A question the command line answered is the user's own choice: only a warning
    // that comes with it is news.
    std::wstring shown = text ? text : L"";
    if (answered) {
        const size_t warning = shown.find(L"\nWarning: ");
        if (warning == std::wstring::npos) {
            lastLineShown = false;
            return answer;
        }
        shown = shown.substr(warning + 1);
    }
    if (messagesTo) {
        std::string line;
        if (caption && !answered) line = NarrowPath(caption) + ": ";
        line += NarrowPath(shown);
        if (question && !answered) line += answer == HostButton::Yes ? " [Yes]" : " [No]";
        Write(messagesTo, line + "\n");
    }
    return answer;
}

void SimHost::Write(FILE* to, const std::string& line)
{
    if (holdLines) held_.emplace_back(to, line);
    else std::fputs(line.c_str(), to);
}

void SimHost::WriteHeldLines()
{
    for (const auto& [to, line] : held_) std::fputs(line.c_str(), to);
    held_.clear();
}

wchar_t* SimHost::GetPath(int which)
{
    const int i = which == 0 ? 0 : which == 1 ? 1 : 2;
    return paths_[i].data();
}

void SimHost::SetPath(int which, const std::wstring& path)
{
    const int i = which == 0 ? 0 : which == 1 ? 1 : 2;
    paths_[i].assign(std::max<size_t>(4096, path.size() + 1), L'\0');
    std::copy(path.begin(), path.end(), paths_[i].begin());
}

}  // namespace simscene
