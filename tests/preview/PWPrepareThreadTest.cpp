// The preparation before every render: probe, source update, scene data and the
// rebuild decision, with the probe stubbed (it runs on a thread of its own).
#include <gtest/gtest.h>

#include <atomic>

#include "IllumFixture.h"
#include "PWFixture.h"
#include "preview/PWRenderState.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

using pwtest::FakeSource;

std::atomic<int32_t> g_limit{256};
std::atomic<int> g_probes{0};

void Probe(int32_t* status, int32_t* largest)
{
    g_probes.fetch_add(1);
    *status = 0;
    *largest = g_limit.load();
}

struct ProbeScope {
    ProbeScope() { PWSetCapsProbe(&Probe); }
    ~ProbeScope() { PWSetCapsProbe(nullptr); }
};

TEST(PWPrepareThread, ProbeSourceTexelsAndRebuild)
{
    RunBounded([] {
        ProbeScope probe;
        SmokeDynamicsMem grid;
        illumtest::MakeGrid(grid, 12, 10, 8);
        std::fill_n(illumtest::Field(grid, FIELD_OUT_SMOKE), 12 * 10 * 8, 1.0f);
        auto* source = new FakeSource;
        PW_RENDER_STATE s(KVRPW_STATE::AccessorDefault, source);
        int32_t result = 5;
        source->update = [&](KVRPW_STATE& st, uint32_t, bool*) {
            if (!st.records) {
                st.sceneItems.assign(1, nullptr);
                st.records = pwtest::NewRecords(1);
                st.records[0].grid = &grid;
                st.records[0].sampleSelector = SAMPLE_SMOKE;
                st.records[0].valueSourceCount = 1;
                st.gridDimensions[0] = 12;
                st.gridDimensions[1] = 10;
                st.gridDimensions[2] = 8;
            }
            return result;
        };
        PWInfo info;
        info.surfaceWidth = 64;
        info.surfaceHeight = 48;
        info.imageWidth = 32;
        info.imageHeight = 24;

        g_limit = 8;  // the driver refuses: nothing else happens, the next render probes again
        uint32_t flags = 0;
        EXPECT_EQ(PWPrepareRender(info, 0.0f, s, &flags), PWERR_LARGE_3D_TEXTURES);
        EXPECT_EQ(source->begins, 0);
        g_limit = 256;
        EXPECT_EQ(PWPrepareRender(info, 0.0f, s, &flags), PWERR_NO_ERROR);
        EXPECT_EQ(g_probes.load(), 2);
        EXPECT_EQ(flags, 2u | 4u | 16u);
        EXPECT_EQ(s.surfaceWidth, 64);
        EXPECT_EQ(s.imageHeight, 24);
        EXPECT_EQ(s.sceneData.complete, 1);
        EXPECT_EQ(s.sceneData.resolution[0], 12u);
        EXPECT_EQ(s.rebuild, 1) << "new texels wait for upload";
        EXPECT_EQ(s.sceneData.meshUpdateMark, 0);
        const int64_t calls = source->valueCalls.load();
        EXPECT_EQ(calls, 12 * 10 * 8);

        // Nothing changed: no texels built, and once uploaded nothing to rebuild.
        s.sceneData.FreeBuffers(true);
        result = 0;
        flags = 0;
        EXPECT_EQ(PWPrepareRender(info, 0.0f, s, &flags), PWERR_NO_ERROR);
        EXPECT_EQ(flags, 0u);
        EXPECT_EQ(source->valueCalls.load(), calls);
        EXPECT_EQ(s.rebuild, 0);
        EXPECT_EQ(g_probes.load(), 2) << "probed once per state";

        // Shown meshes with a view change rebuild too.
        s.meshesShown = 1;
        flags = PW_CHANGE_GEOMETRY;
        EXPECT_EQ(PWPrepareRender(info, 0.0f, s, &flags), PWERR_NO_ERROR);
        EXPECT_EQ(s.rebuild, 1);

        result = -2;
        flags = 0;
        EXPECT_EQ(PWPrepareRender(info, 0.0f, s, &flags), PWERR_SCENE_DATA);
        EXPECT_EQ(source->ends, source->begins);
    });
}

/// A host that keeps its mesh key in the scene data: the meshes count as changed
/// whenever the key it finds is not the one it gave.
class KeyedSource : public FakeSource {
public:
    bool MeshesChanged(const PWSceneItems&, int32_t, bool, int32_t* key) override
    {
        const bool changed = *key != kKey;
        *key = kKey;
        return changed;
    }
    static constexpr int32_t kKey = 7;
};

bool RefuseTexels() { return true; }

// Texel memory that cannot be had fails the preparation with 1 and leaves the scene
// data as a new one is: no texels, the resolution forgotten, the registered chain and
// the source's mesh key released, so the next preparation fetches and builds it all.
TEST(PWPrepareThread, TexelMemoryFailureReleasesTexelsAndMeshes)
{
    RunBounded([] {
        ProbeScope probe;
        g_limit = 256;
        pwtest::CountingRegistry::Install();
        auto& registry = pwtest::CountingRegistry::Get();
        SmokeDynamicsMem grid;
        illumtest::MakeGrid(grid, 12, 10, 8);
        auto* source = new KeyedSource;
        source->makeChain = [] { return pwtest::CountingRegistry::MakeChain(3); };
        PW_RENDER_STATE s(KVRPW_STATE::AccessorDefault, source);
        s.meshesShown = 1;
        source->update = [&](KVRPW_STATE& st, uint32_t, bool*) {
            if (!st.records) {
                st.sceneItems.assign(1, nullptr);
                st.records = pwtest::NewRecords(1);
                st.records[0].grid = &grid;
                st.records[0].sampleSelector = SAMPLE_SMOKE;
                st.records[0].channelFlags = PW_CHANNEL_COLOR;
                st.gridDimensions[0] = 12;
                st.gridDimensions[1] = 10;
                st.gridDimensions[2] = 8;
            }
            return 5;  // the volume changed: texels are built every time
        };
        PWInfo info;
        info.surfaceWidth = info.surfaceHeight = 16;
        info.imageWidth = info.imageHeight = 16;
        PW_SCENEDATA& d = s.sceneData;

        uint32_t flags = 0;
        ASSERT_EQ(PWPrepareRender(info, 0.0f, s, &flags), PWERR_NO_ERROR);
        const int64_t key = d.registeredMeshKey;
        ASSERT_GE(key, 1);
        ASSERT_NE(d.value.data, nullptr);
        ASSERT_NE(d.color.data, nullptr);
        EXPECT_EQ(d.sourceMeshKey, KeyedSource::kKey);
        EXPECT_EQ(source->getMeshes, 1);

        d.texelAllocationFails = &RefuseTexels;
        flags = 0;
        EXPECT_EQ(PWPrepareRender(info, 0.0f, s, &flags), PWERR_NO_MEMORY);
        EXPECT_EQ(source->getMeshes, 1) << "the meshes had not changed";
        EXPECT_EQ(d.value.data, nullptr);
        EXPECT_EQ(d.color.data, nullptr);
        EXPECT_EQ(d.value.rowBytes, 0u);
        EXPECT_EQ(d.resolution[0] + d.resolution[1] + d.resolution[2], 0u);
        EXPECT_EQ(d.resolutionChanged, 1);
        EXPECT_EQ(d.complete, 0);
        EXPECT_EQ(d.registeredMeshKey, -1);
        EXPECT_EQ(registry.Count(key), 0) << "the chain's only reference was released";
        EXPECT_EQ(d.sourceMeshKey, -1);
        EXPECT_EQ(d.meshUpdateMark, 1);

        d.texelAllocationFails = nullptr;
        flags = 0;
        ASSERT_EQ(PWPrepareRender(info, 0.0f, s, &flags), PWERR_NO_ERROR);
        EXPECT_EQ(source->getMeshes, 2) << "the released mesh key makes the host give its meshes again";
        EXPECT_GT(d.registeredMeshKey, key);
        EXPECT_NE(d.value.data, nullptr);
        EXPECT_EQ(d.resolution[0], 12u);
        EXPECT_EQ(s.rebuild, 1);
        s.Reset(true);
        pwtest::CountingRegistry::Uninstall();
    });
}

}  // namespace KVR_UNITY_ID
