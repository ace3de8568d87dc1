// Two objects save and load OpenVDB frames at the same time: nothing a save or a load
// computes is shared between objects (the library's own worker threads included).
#include <gtest/gtest.h>

#include <thread>

#include "formats/openvdb/VdbCacheFile.h"
#include "support/Watchdog.h"
#include "tests/formats/VdbTestSupport.h"

namespace KVR_UNITY_ID {

using namespace vdbtest;

/// Saves and reloads a frame a few times; the number of cells that differ from the
/// first reload (0 when every round reads the same).
int RoundTrips(const std::string& path, int seed)
{
    SmokeDynamicsMem in;
    Placement p;
    p.N[0] = 20 + seed;
    p.N[1] = 18;
    p.N[2] = 22;
    p.Nmax[0] = 40;
    MakeFrame(in, p, seed);
    std::vector<float> first;
    int differing = 0;
    for (int round = 0; round < 4; ++round) {
        vfFrameIOInfo info;
        if (in.SaveOutput(W(path).c_str(), 0xFFFFF, &info, 2) != 1) return -1;
        SmokeDynamicsMem out;
        if (out.LoadOutput(W(path).c_str(), &info, 0xFFFFF, 0xFFFFF, 0) != 1) return -1;
        if (out.frame != seed || out.Nx() != p.N[0]) return -1;
        const float* smoke = static_cast<const float*>(out.fieldData[FIELD_OUT_SMOKE]);
        if (first.empty()) {
            first.assign(smoke, smoke + out.cellCount);
            continue;
        }
        for (int64_t i = 0; i < out.cellCount; ++i) differing += smoke[i] != first[static_cast<size_t>(i)];
    }
    return differing;
}

TEST(VdbFrameThread, TwoObjectsSaveAndLoadAtOnce)
{
    TempDir dir;
    RunBounded([&] {
        int results[2] = {-2, -2};
        std::thread a([&] { results[0] = RoundTrips(dir / "a_0001.vdb", 1); });
        std::thread b([&] { results[1] = RoundTrips(dir / "b_0002.vdb", 2); });
        a.join();
        b.join();
        EXPECT_EQ(results[0], 0);
        EXPECT_EQ(results[1], 0);
    }, std::chrono::seconds(240));
    EXPECT_TRUE(IsKavoraCacheVDB(dir / "a_0001.vdb"));
}

}  // namespace KVR_UNITY_ID
