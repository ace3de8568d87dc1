// Frames and hosts for the cache processing tests: frames saved by the object itself
// into a temporary folder, a processing object wired to a RecordingHost, work objects
// that record what the burn and dissipation stages see, and a copy of the output frame
// taken when the host is asked about it.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cache/FileNaming.h"
#include "cache/KvcTestFile.h"
#include "core/SceneTypes.h"
#include "core/SmokeDynamicsMem.h"
#include "core/VoxelFlags.h"
#include "support/RecordingHost.h"

namespace proctest {

constexpr ChannelMask kAllChannels = CHANNEL_FIRE | CHANNEL_TEMP | CHANNEL_SMOKE | CHANNEL_TEX | CHANNEL_VEL |
                                     CHANNEL_COL;  // 0xBE

struct Grid {
    int nx = 14, ny = 10, nz = 9;
    float voxel = 0.25f;
    // Adaptive frames: offset and container cells.
    bool adaptive = false;
    int n0[3] = {0, 0, 0};
    int nmax[3] = {0, 0, 0};
};

/// A frame in memory with the output fields of mask (and flags), all zero.
inline void MakeFrame(SmokeDynamicsMem& o, const Grid& g, ChannelMask mask)
{
    vfCacheHeader h;
    h.adaptive = g.adaptive ? 1 : 0;
    h.voxelSize = g.voxel;
    const int n[3] = {g.nx, g.ny, g.nz};
    for (int a = 0; a < 3; ++a) {
        const int nmax = g.adaptive ? g.nmax[a] : n[a];
        h.N[a] = n[a];
        h.N0[a] = g.adaptive ? g.n0[a] : 0;
        h.Nmax[a] = nmax;
        h.L[a] = static_cast<float>(n[a]) * g.voxel;
        h.Lmax[a] = static_cast<float>(nmax) * g.voxel;
    }
    h.channelMask = mask;
    o.SetGeometry(h);
    o.invVoxelSize = 1.0f / g.voxel;
    o.AllocateChannelFields(g.nx, g.ny, g.nz, h.L[0], h.L[1], h.L[2], g.voxel, mask | CHANNEL_FLAGS);
    o.channelMask = mask | CHANNEL_FLAGS;
}

inline float* F(SmokeDynamicsMem& o, FieldId id) { return static_cast<float*>(o.fieldData[id]); }
inline uint16_t* U(SmokeDynamicsMem& o, FieldId id) { return static_cast<uint16_t*>(o.fieldData[id]); }

/// Smooth, strictly positive channels that vary in every direction (salt varies them
/// between frames); velocity and colour follow the same pattern.
inline void FillSmooth(SmokeDynamicsMem& o, int salt)
{
    for (int x = 0; x < o.Nx(); ++x)
        for (int y = 0; y < o.Ny(); ++y)
            for (int z = 0; z < o.Nz(); ++z) {
                const int64_t i = x * o.strideX + int64_t{y} * o.Nz() + z;
                const float s = 0.3f * x + 0.45f * y + 0.2f * z + 0.7f * salt;
                auto set = [&](FieldId id, float v) {
                    if (float* a = F(o, id)) a[i] = v;
                };
                set(FIELD_OUT_SMOKE, 1.5f + std::sin(s));
                set(FIELD_OUT_FIRE, 0.8f + 0.5f * std::cos(1.3f * s));
                set(FIELD_OUT_TEMPERATURE, 400.0f + 200.0f * std::sin(0.7f * s + 1.0f));
                set(FIELD_OUT_VELOCITY_X, 0.3f * std::sin(0.9f * s));
                set(FIELD_OUT_VELOCITY_Y, 0.2f * std::cos(0.6f * s));
                set(FIELD_OUT_VELOCITY_Z, 0.25f * std::sin(0.4f * s + 2.0f));
                set(FIELD_OUT_TEXTURE_X, 2.0f + std::sin(0.5f * s));
                set(FIELD_OUT_TEXTURE_Y, 3.0f + std::cos(0.5f * s));
                set(FIELD_OUT_TEXTURE_Z, 4.0f + std::sin(0.3f * s));
                set(FIELD_OUT_TEXTURE_BX, 0.5f + 0.1f * std::sin(s));
                set(FIELD_OUT_TEXTURE_BY, 0.6f + 0.1f * std::cos(s));
                set(FIELD_OUT_TEXTURE_BZ, 0.7f + 0.1f * std::sin(2.0f * s));
                for (int c = 0; c < 3; ++c)
                    if (uint16_t* col = U(o, static_cast<FieldId>(FIELD_COLOR_R + c)))
                        col[i] = static_cast<uint16_t>(20000.0f + 15000.0f * std::sin(s + c));
            }
}

/// Work objects whose burn and dissipation record the step time and the fraction they
/// were called with, and the step time the object ends with.
struct StageCall {
    int op;  ///< 81 burn, 83 dissipation
    float dt;
    float fraction;
};
struct WorkLog {
    std::vector<StageCall> calls;
    std::vector<float> finalDt;  ///< of every deleted object of role B
    int created = 0;
    int deleted = 0;
};

class RecordingWork : public SmokeDynamicsMem {
public:
    RecordingWork(std::shared_ptr<WorkLog> log, int role) : log_(std::move(log)), role_(role) { ++log_->created; }
    ~RecordingWork() override
    {
        if (role_ == 1) log_->finalDt.push_back(dt);
        ++log_->deleted;
    }
    void BurnFuel(int, int) override { log_->calls.push_back({81, dt, retimeFraction}); }
    void DissipateRoTemp(int, int) override { log_->calls.push_back({83, dt, retimeFraction}); }

private:
    std::shared_ptr<WorkLog> log_;
    int role_;
};

/// The output frame as the host saw it before the save.
struct FrameSnapshot {
    int frame = 0;
    int n[3] = {};
    int n0[3] = {};
    std::map<int, std::vector<float>> floats;
    std::map<int, std::vector<uint16_t>> words;
};

inline FrameSnapshot Snapshot(int frame, SmokeDynamicsMem& o)
{
    FrameSnapshot s;
    s.frame = frame;
    for (int a = 0; a < 3; ++a) {
        s.n[a] = o.gridCells[a].N;
        s.n0[a] = o.gridCells[a].N0;
    }
    const size_t cells = static_cast<size_t>(o.cellCount);
    for (int id = 0; id < kFieldCount; ++id) {
        if (!o.fieldData[id] || o.allocMethod[id] == ALLOC_ALIAS) continue;
        if (FieldElementSize(id) == 4) {
            const auto* p = static_cast<const float*>(o.fieldData[id]);
            s.floats[id].assign(p, p + cells);
        } else if (FieldElementSize(id) == 2) {
            const auto* p = static_cast<const uint16_t*>(o.fieldData[id]);
            s.words[id].assign(p, p + cells);
        }
    }
    return s;
}

/// A processing object with its host, a folder and the recording work objects.
class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        object.SetHost(&host);
        object.timeScale = 2.0f;
        object.processCallHost = 1;
        host.onProcessLoadedFrame = [this](int frame, BaseVoxelFlow* b) {
            snapshots.push_back(Snapshot(frame, *static_cast<SmokeDynamicsMem*>(b)));
            if (afterSnapshot) afterSnapshot(frame, b);
        };
        UseRecordingWork();
    }

    void UseRecordingWork()
    {
        object.processWorkFactory = [log = log](int role) -> SmokeDynamicsMem* { return new RecordingWork(log, role); };
    }

    std::wstring In() const { return (dir.path() / "in_.kvc").wstring(); }
    std::wstring Out() const { return (dir.path() / "out_.kvc").wstring(); }
    std::filesystem::path InFile(int frame) const { return MakeOutputName(In(), frame); }
    std::filesystem::path OutFile(int frame) const { return MakeOutputName(Out(), frame); }

    /// Saves a frame made by fill into the input cache.
    void WriteInput(int frame, const Grid& g, ChannelMask mask, const std::function<void(SmokeDynamicsMem&)>& fill)
    {
        SmokeDynamicsMem o;
        MakeFrame(o, g, mask);
        o.frame = frame;
        fill(o);
        vfFrameIOInfo info;
        const int64_t saved = o.SaveOutput(InFile(frame).wstring().c_str(), mask, &info, 2);
        // Scene nodes belong to whoever made them (here the fill).
        for (BaseKVRNode* node : o.nodes) delete node;
        o.nodes.clear();
        ASSERT_EQ(saved, 1) << "input frame " << frame;
    }

    /// The object's own reading of a cache file.
    static std::unique_ptr<SmokeDynamicsMem> Load(const std::filesystem::path& p)
    {
        auto o = std::make_unique<SmokeDynamicsMem>();
        vfFrameIOInfo info;
        EXPECT_EQ(o->LoadOutput(p.wstring().c_str(), &info, 0, 0xFFFFF, 0), 1) << p;
        return o;
    }

    int Run(int start, int end, int threads = 1, int save = 1)
    {
        return object.ProcessCache(In().c_str(), Out().c_str(), start, end, save, &stop, &counter, threads);
    }

    /// The object after any exit: idle, nothing linked, every work object deleted.
    void ExpectCleanedUp()
    {
        EXPECT_EQ(object.mode, MODE_IDLE);
        for (int id = 0; id < kFieldCount; ++id) EXPECT_EQ(object.linkActive[id], 0) << "field " << id;
        EXPECT_EQ(object.allocMethod[FIELD_SMOKE] == ALLOC_ALIAS && object.fieldData[FIELD_SMOKE] != nullptr, false);
        EXPECT_EQ(log->created, log->deleted);
        EXPECT_EQ(object.workMaskU16, nullptr);
    }

    std::vector<std::wstring> Lines(int line) const
    {
        std::vector<std::wstring> out;
        for (const auto& [l, text] : host.ProcessingTexts())
            if (l == line) out.push_back(text);
        return out;
    }

    kvctest::TempDir dir;
    RecordingHost host;
    SmokeDynamicsMem object;
    std::shared_ptr<WorkLog> log = std::make_shared<WorkLog>();
    std::vector<FrameSnapshot> snapshots;
    std::function<void(int, BaseVoxelFlow*)> afterSnapshot;
    bool stop = false;
    int counter = 1;
};

}  // namespace proctest
