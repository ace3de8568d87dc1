// A whole run for the tests of the start and the frame loop: an object with a
// recording host, a scripted open-file dialog, a box source of smoke and heat at the
// bottom of the container, and a folder of its own for the caches.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ChannelMask.h"
#include "core/SimulationStartPaths.h"
#include "core/SmokeDynamicsMem.h"
#include "platform/WideString.h"
#include "support/RecordingHost.h"
#include "support/SceneNodeDoubles.h"

namespace runtest {

namespace fs = std::filesystem;

/// The open-file dialog of a test: records each request and answers from a script
/// (an empty script, or an empty answer, gives up).
struct DialogScript {
    std::vector<OpenFileRequest> requests;
    std::deque<std::optional<std::wstring>> answers;

    OpenFileHandler Handler()
    {
        return [this](const OpenFileRequest& r) -> std::optional<std::wstring> {
            requests.push_back(r);
            if (answers.empty()) return std::nullopt;
            std::optional<std::wstring> a = answers.front();
            answers.pop_front();
            return a;
        };
    }
};

/// The sum of a cache frame's smoke, as loaded; -1 when it cannot be loaded.
inline double SmokeTotal(const std::string& path)
{
    SmokeDynamicsMem o;
    if (o.LoadOutput(WidenBytes(path).c_str(), nullptr, 0, CHANNEL_ALL, 0) != 1) return -1.0;
    const float* smoke = static_cast<const float*>(o.fieldData[FIELD_OUT_SMOKE]);
    if (smoke == nullptr) return -1.0;
    double total = 0.0;
    for (int64_t i = 0; i < o.cellCount; ++i) total += smoke[i];
    return total;
}

/// The path of frame `frame` of the cache `base` (as named on the command line, without
/// its ending) in folder: four digits at least, spelled out here rather than by the
/// program's own naming so that a fault there shows.
inline std::string Frame(const fs::path& folder, const std::string& base, int frame,
                         const std::string& ending = ".kvc")
{
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04d", frame);
    return (folder / (base + digits + ending)).string();
}

/// The words of a command line kvrsim printed (its paths are plain: split at its spaces).
inline std::vector<std::string> Words(const std::string& line)
{
    std::vector<std::string> words;
    size_t at = 0;
    while (at <= line.size()) {
        const size_t end = std::min(line.find(' ', at), line.size());
        if (end > at) words.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

inline std::string ReadBytes(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

/// A folder under the system's temporary folder, removed with the object.
struct TempFolder {
    fs::path path;
    TempFolder()
    {
        static std::atomic<int> counter{0};
        path = fs::temp_directory_path() /
               ("kvr-run-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempFolder()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    std::wstring W(const std::string& name) const { return FromPath(path / name); }
};

/// The recording host with paths that behave like a host's own buffers: each is 4096
/// characters long and keeps what the start writes into it until the test sets a new
/// path. Also records the times Progress was given.
class RunHost : public RecordingHost {
public:
    wchar_t* GetPath(int which) override
    {
        const int i = which == 0 ? 0 : which == 1 ? 1 : 2;
        const std::wstring& wanted = i == 0 ? outputPath : i == 1 ? detailPath : illumPath;
        if (wanted != given_[i]) {
            given_[i] = wanted;
            buffer_[i].assign(std::max<size_t>(4096, wanted.size() + 1), L'\0');
            std::copy(wanted.begin(), wanted.end(), buffer_[i].begin());
        }
        if (buffer_[i].empty()) buffer_[i].assign(4096, L'\0');
        return buffer_[i].data();
    }
    /// What the buffer of path `which` holds now.
    std::wstring PathNow(int which) { return GetPath(which); }
    int Progress(int tick) override
    {
        progressTicks.push_back(tick);
        return RecordingHost::Progress(tick);
    }
    std::vector<int> progressTicks;

private:
    std::wstring given_[3];
    std::vector<wchar_t> buffer_[3];
};

struct SimRun {
    TempFolder folder;
    std::unique_ptr<SmokeDynamicsMem> object = std::make_unique<SmokeDynamicsMem>();
    SmokeDynamicsMem& o = *object;
    RunHost host;
    DialogScript dialog;
    SimulationStartPaths paths;
    scenetest::ScriptedSource source;
    int startTime = 0, adjusted = 0;
    int threads = 1;  // the calling thread alone; the Thread suites use more

    /// Container cx x cy x cz at voxel size 1, output "out_.kvc" in the folder, forces
    /// and combustion skipped, one step per frame unless a test says otherwise.
    SimRun()
    {
        o.SetHost(&host);
        SetOpenFileHandler(&o, dialog.Handler());
        host.outputPath = folder.W("out_.kvc");
        host.skipAnswer[RecordingHost::kSkipForces] = 1;
        host.skipAnswer[RecordingHost::kSkipBurn] = 1;
        host.skipAnswer[RecordingHost::kSkipProjection] = 0;
        host.skipAnswer[RecordingHost::kSkipAdvectVelocities] = 0;
        host.skipAnswer[RecordingHost::kSkipAdvectFields] = 0;
        host.exported = CHANNEL_SMOKE | CHANNEL_TEMP | CHANNEL_VEL;
        host.simulated = CHANNEL_SMOKE;
        host.saveMask = CHANNEL_SMOKE | CHANNEL_TEMP | CHANNEL_VEL;
        host.loadMask = CHANNEL_ALL;
        o.timeScale = 1.0f;
        o.cflFactor = 1.0f;
        o.maxIterations = 20;
        o.simToWorld = o.worldToSim = SDMatrix3::Identity;
        o.mode = MODE_START;
        // A box of smoke and heat with an upward velocity, low in the container.
        source.tempMode = source.smokeMode = CHANNEL_MODE_SET;
        source.recordSeen = false;
        source.simBox = source.worldBox = SDBox({-2.0f, -2.0f, 1.0f}, {2.0f, 2.0f, 4.0f});
        source.answer = [](uint64_t, const VoxelDataIN&, VoxelDataOUT& out) {
            out.smoke = 1.0f;
            out.temperature = 300.0f;
            out.velocityValid = 1;
            out.velocity = SDPoint3(0.0f, 0.0f, 0.5f);
            return 1;
        };
        scenetest::SetNodes(o, {&source});
    }
    ~SimRun() { o.nodes.clear(); }

    int Start(int first, int last, float cx = 12.0f, float cy = 12.0f, float cz = 16.0f, float voxel = 1.0f,
              float factor = 1.0f, int continueTime = 0, int lastFrame = 1000)
    {
        int start = first, end = last;
        const int r = o.StartSimulation(&startTime, &start, &end, cx, cy, cz, voxel, factor, 0, &paths, false,
                                        continueTime, lastFrame, threads, &adjusted);
        firstFrame = start;
        return r;
    }
    int firstFrame = 0;

    /// Simulates frames from..to (saving each); the first failing frame's number, or 0.
    int Frames(int from, int to)
    {
        for (int f = from; f <= to; ++f)
            if (o.SimulateFrame(f, 1, nullptr, nullptr) != 1) return f;
        return 0;
    }

    fs::path Frame(int frame, const std::string& ext = "kvc") const
    {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%04d", frame);
        return folder.path / ("out_" + std::string(digits) + "." + ext);
    }

    std::vector<std::wstring> LogTexts() const
    {
        std::vector<std::wstring> out;
        for (const auto& l : host.Logs()) out.push_back(l.text);
        return out;
    }
    bool Logged(const std::wstring& part) const
    {
        for (const auto& l : host.Logs())
            if (l.text.find(part) != std::wstring::npos) return true;
        return false;
    }
};

}  // namespace runtest
