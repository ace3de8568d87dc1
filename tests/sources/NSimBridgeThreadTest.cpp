// The bridge's threaded fill: every thread count gives the same bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "SourceFixture.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

using sourcetest::Scene;

// Builds a bridge between two scenes with fixed transforms, box, axis and channel flags, runs one
// start and one update with the given thread count, then joins the fuel, smoke, temperature, three
// velocity and three colour buffers into one byte vector. The test compares the vector for each
// thread count, including 0 and counts far above the work, with the single-thread result.
std::vector<uint8_t> FillWith(int threads, Scene& a, Scene& b)
{
    NSimBridge br;
    br.simulationA = a.o.get();
    br.simulationB = b.o.get();
    br.worldToA = br.worldToB = br.velocityRotationA = SDMatrix3::Identity;
    br.worldToB.m[3][0] = 0.75f;  // B sits shifted
    br.velocityRotationB = SDMatrix3::Identity;
    br.velocityRotationB.m[0][0] = -1.0f;
    br.axis = 1;
    br.voxelSize = 0.5f;
    br.channelFlags = 0xAE;
    br.box = SDBox({-5.0f, -4.0f, 1.0f}, {5.5f, 4.0f, 9.0f});
    br.threadCount = threads;
    br.SimulationStart(0, nullptr, 0, 0, nullptr);
    br.SimulationUpdate(7, nullptr, SDBox(), nullptr, nullptr);
    std::vector<uint8_t> bytes;
    auto put = [&](const void* p, size_t n) {
        const auto* c = static_cast<const uint8_t*>(p);
        bytes.insert(bytes.end(), c, c + n);
    };
    // Float channels take 4 bytes per cell and colour channels 2, so each cell adds 3*4 + 3*(4+2)
    // = 30 bytes.
    const size_t n = static_cast<size_t>(br.cellCount);
    put(br.fuel, n * 4);
    put(br.smoke, n * 4);
    put(br.temperature, n * 4);
    for (int c = 0; c < 3; ++c) {
        put(br.velocity[c], n * 4);
        put(br.color[c], n * 2);
    }
    return bytes;
}

TEST(NSimBridgeThread, EveryThreadCountFillsTheSameBytes)
{
    RunBounded([] {
        Scene a(24, 20, 20), b(24, 20, 20);
        a.Randomise(1, -1.0f);
        b.Randomise(2, 1.0f);
        const std::vector<uint8_t> one = FillWith(1, a, b);
        ASSERT_GT(one.size(), 100000u);
        // Exact byte equality means the split of work between threads must not change any written
        // value, not even rounding.
        for (int threads : {7, 48, 0, 100, 2}) EXPECT_EQ(FillWith(threads, a, b), one) << threads << " threads";
    });
}

}  // namespace KVR_UNITY_ID
