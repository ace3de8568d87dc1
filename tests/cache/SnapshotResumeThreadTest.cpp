// A run resumed from a snapshot against the same run uninterrupted, on a team of step
// threads. Outside EIG mode the frames after the snapshot are the same bytes. In EIG mode
// a snapshot has no texture section (its layout holds texture coordinates only with
// both sets, and EIG mode has the first alone): the voxels a frame save leaves unmarked
// restart from their positions and come back exactly, the marked ones keep coordinates
// the file cannot hold. Everything else must come back exactly, the work the last
// step's HFenergy pass left for the next step included.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "core/VoxelFlags.h"
#include "simulation/RunFixture.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

using runtest::SimRun;
namespace fs = std::filesystem;

constexpr int kSnapshotFrame = 3, kLastFrame = 6;
constexpr float kContainer[3] = {16.0f, 16.0f, 24.0f};
constexpr FieldId kSetOne[3] = {FIELD_TEXTURE_X, FIELD_TEXTURE_Y, FIELD_TEXTURE_Z};

/// The run of every test: a rising hot plume with forces around an obstacle block, up to
/// three steps a frame, texture coordinates simulated and saved, two step threads.
struct Plume {
    scenetest::ElementObject block;  // outlives the run, which holds it as a node
    SimRun run;

    explicit Plume(int eigMode)
    {
        SimRun& r = run;
        r.threads = 2;
        r.o.eigMode = eigMode;
        r.o.maxStepsPerFrame = 3;
        r.host.skipAnswer[RecordingHost::kSkipForces] = 0;
        r.host.exported = CHANNEL_SMOKE | CHANNEL_TEMP | CHANNEL_VEL | CHANNEL_TEX;
        r.host.saveMask = CHANNEL_SMOKE | CHANNEL_TEMP | CHANNEL_VEL | CHANNEL_TEX;
        for (float x = -1.5f; x < 2.0f; x += 1.0f)
            for (float y = -1.5f; y < 2.0f; y += 1.0f)
                for (float z : {9.5f, 10.5f})
                    block.elements.push_back({{x, y, z}, {}, {}, VOXEL_OBSTACLE, 1, true});
        scenetest::SetNodes(r.o, {&r.source, &block});
    }
    int Start(int first) { return run.Start(first, kLastFrame, kContainer[0], kContainer[1], kContainer[2]); }
};

/// The uninterrupted run, with its snapshot after kSnapshotFrame and what its first
/// texture set and flags held when the snapshot was taken.
struct Reference {
    Plume plume;
    SimRun& run = plume.run;
    std::vector<float> setOne[3];
    std::vector<uint16_t> flags;
    std::wstring snapshot = run.folder.W("out_.kvs");

    explicit Reference(int eigMode) : plume(eigMode)
    {
        EXPECT_EQ(plume.Start(1), 1);
        EXPECT_EQ(run.Frames(1, kSnapshotFrame), 0);
        EXPECT_EQ(run.o.SaveSim(snapshot.c_str(), nullptr, 1), 1);
        const size_t cells = static_cast<size_t>(run.o.cellCount);
        for (int a = 0; a < 3; ++a) {
            const float* p = run.o.GetField(kSetOne[a]);
            if (p) setOne[a].assign(p, p + cells);
        }
        const uint16_t* f = run.o.GetFieldU16(FIELD_FLAGS);
        flags.assign(f, f + cells);
        EXPECT_EQ(run.Frames(kSnapshotFrame + 1, kLastFrame), 0);
    }
};

/// A second object of the same scene that starts from the reference's snapshot.
void Resume(Plume& p, const Reference& ref)
{
    SimRun& r = p.run;
    r.o.mode = MODE_FROM_SNAPSHOT;
    std::wcsncpy(r.paths.snapshotPath, ref.snapshot.c_str(), kStartPathChars - 1);
    ASSERT_EQ(p.Start(kSnapshotFrame + 1), 1);
    ASSERT_EQ(r.firstFrame, kSnapshotFrame + 1);
}

/// A frame loaded into the output fields of an object of its own.
struct Loaded {
    SmokeDynamicsMem o;
    explicit Loaded(const fs::path& path)
    {
        vfFrameIOInfo info;
        EXPECT_EQ(o.LoadOutput(FromPath(path).c_str(), &info, 0, 0xFFFFF, 0), 1) << path;
    }
    std::vector<uint8_t> Bytes(FieldId id, uint16_t flagsIgnored = 0) const
    {
        const auto* p = static_cast<const uint8_t*>(o.fieldData[id]);
        if (!p) return {};
        std::vector<uint8_t> out(p, p + static_cast<size_t>(o.cellCount) * FieldElementSize(id));
        if (id == FIELD_FLAGS)
            for (size_t i = 0; i + 1 < out.size(); i += 2) {
                uint16_t v;
                std::memcpy(&v, &out[i], 2);
                v = static_cast<uint16_t>(v & ~flagsIgnored);
                std::memcpy(&out[i], &v, 2);
            }
        return out;
    }
};

TEST(SnapshotResumeThread, OutsideEigModeTheFramesAfterTheSnapshotAreTheUninterruptedRuns)
{
    RunBounded([] {
        const Reference ref(0);
        Plume p(0);
        SimRun& r = p.run;
        ASSERT_NO_FATAL_FAILURE(Resume(p, ref));
        ASSERT_EQ(r.Frames(kSnapshotFrame + 1, kLastFrame), 0);
        for (int f = kSnapshotFrame + 1; f <= kLastFrame; ++f) {
            SCOPED_TRACE(f);
            const std::string bytes = runtest::ReadBytes(ref.run.Frame(f));
            EXPECT_GT(bytes.size(), 1000u);
            EXPECT_TRUE(runtest::ReadBytes(r.Frame(f)) == bytes);
        }
    });
}

// The snapshot's flags say which voxels the frame save left alone. Every other voxel
// restarted from its position, which the load gives it too; with the marked voxels'
// coordinates put back (what no snapshot holds) the resume is the uninterrupted run byte
// for byte, so nothing else the step reads is missing.
TEST(SnapshotResumeThread, InEigModeOnlyTheTextureCoordinatesOfMarkedVoxelsAreNotRestored)
{
    RunBounded([] {
        const Reference ref(1);
        ASSERT_FALSE(ref.setOne[0].empty());
        Plume p(1);
        SimRun& r = p.run;
        ASSERT_NO_FATAL_FAILURE(Resume(p, ref));

        const size_t cells = ref.flags.size();
        ASSERT_EQ(static_cast<size_t>(r.o.cellCount), cells);
        const uint16_t* flags = r.o.GetFieldU16(FIELD_FLAGS);
        EXPECT_EQ(std::memcmp(flags, ref.flags.data(), cells * sizeof(uint16_t)), 0);
        size_t marked = 0, unmarkedWrong = 0, obstacle = 0;
        for (size_t i = 0; i < cells; ++i) {
            const bool keep = (ref.flags[i] & VOXEL_EIG_MARKED) != 0;
            marked += keep ? 1 : 0;
            obstacle += (ref.flags[i] & VOXEL_OBSTACLE) ? 1 : 0;
            for (int a = 0; a < 3; ++a) {
                float* v = r.o.GetField(kSetOne[a]) + i;
                if (keep) *v = ref.setOne[a][i];
                else if (std::memcmp(v, &ref.setOne[a][i], sizeof(float)) != 0) ++unmarkedWrong;
            }
        }
        // The scene has voxels of both kinds, and an obstacle for the HFenergy pass to fill.
        EXPECT_GT(obstacle, 0u);
        EXPECT_GT(marked, cells / 10);
        EXPECT_LT(marked, cells);
        EXPECT_EQ(unmarkedWrong, 0u);

        ASSERT_EQ(r.Frames(kSnapshotFrame + 1, kLastFrame), 0);
        for (int f = kSnapshotFrame + 1; f <= kLastFrame; ++f) {
            SCOPED_TRACE(f);
            EXPECT_TRUE(runtest::ReadBytes(r.Frame(f)) == runtest::ReadBytes(ref.run.Frame(f)));
        }
    });
}

// A plain resume: the texture coordinates and the EIG mark made from them may differ,
// every other channel of every later frame is the uninterrupted run's.
TEST(SnapshotResumeThread, InEigModeEveryOtherChannelResumesExactly)
{
    RunBounded([] {
        const Reference ref(1);
        Plume p(1);
        SimRun& r = p.run;
        ASSERT_NO_FATAL_FAILURE(Resume(p, ref));
        ASSERT_EQ(r.Frames(kSnapshotFrame + 1, kLastFrame), 0);
        const struct {
            const char* name;
            FieldId id;
        } channels[] = {{"smoke", FIELD_OUT_SMOKE},          {"temperature", FIELD_OUT_TEMPERATURE},
                        {"velocity x", FIELD_OUT_VELOCITY_X}, {"velocity y", FIELD_OUT_VELOCITY_Y},
                        {"velocity z", FIELD_OUT_VELOCITY_Z}, {"HFenergy", FIELD_HFENERGY},
                        {"flags but the EIG mark", FIELD_FLAGS}};
        for (int f = kSnapshotFrame + 1; f <= kLastFrame; ++f) {
            const Loaded expected(ref.run.Frame(f)), resumed(r.Frame(f));
            for (const auto& c : channels) {
                SCOPED_TRACE(std::string(c.name) + ", frame " + std::to_string(f));
                const auto bytes = expected.Bytes(c.id, VOXEL_EIG_MARKED);
                ASSERT_FALSE(bytes.empty());
                EXPECT_TRUE(resumed.Bytes(c.id, VOXEL_EIG_MARKED) == bytes);
            }
        }
    });
}

}  // namespace KVR_UNITY_ID
