// The preparation before every render: probe, source update, scene data and the
// rebuild decision, with the probe stubbed (it runs on a thread of its own).
#include <gtest/gtest.h>

#include <atomic>

#include "IllumFixture.h"
#include "PWFixture.h"
#include "preview/PWRenderState.h"
#include "support/Watchdog.h"

using pwtest::FakeSource;

namespace {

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

}  // namespace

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
