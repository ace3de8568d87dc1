// Stages whose planes are independent run on fewer threads than the step on small grids
// (see core/StageThreads.h). Whatever share of the team a stage uses, the step's fields
// must be the bytes one thread makes.
#include <gtest/gtest.h>

#include "core/StageThreads.h"
#include "support/Watchdog.h"
#include "tests/simulation/StepFixture.h"

namespace KVR_UNITY_ID {

using namespace steptest;

TEST(StageBoundThread, StepFieldsMatchOneThreadWhereverTheStagesAreCut)
{
    struct Size {
        int nx, ny, nz;
    } sizes[] = {
        {16, 16, 16},  // every memory stage and the advection on thread 0 alone
        {40, 40, 40},  // memory stages on one thread, advection on the whole team
        {64, 64, 24},  // memory stages on three threads
        {70, 33, 45},  // odd plane counts: threads get unequal shares
    };
    for (const Size& z : sizes) {
        auto run = [&](int threads) {
            Scene s(z.nx, z.ny, z.nz);
            s.host.skipAnswer[RecordingHost::kSkipProjection] = 1;
            s.Blob(z.nx * 0.4f, z.ny * 0.45f, z.nz * 0.5f, z.nx * 0.15f);
            s.UniformVelocity(0.4f, -0.3f, 0.7f);
            solvertest::AddBall(s.o, s.g, z.nx / 2, z.ny / 2, z.nz / 2, 3);
            for (int x = 3; x < 6; ++x)
                for (int y = 3; y < 6; ++y)
                    for (int k = 3; k < 6; ++k) s.o.GetFieldU16(FIELD_FLAGS)[s.I(x, y, k)] |= VOXEL_SOURCE;
            RunBounded([&] {
                for (int k = 0; k < 2; ++k) EXPECT_EQ(s.o.RunStep(threads, k), 1);
            });
            return s.Snapshot();
        };
        SCOPED_TRACE(testing::Message() << z.nx << "x" << z.ny << "x" << z.nz);
        const auto reference = run(1);
        for (int threads : {2, 3, 8}) EXPECT_EQ(run(threads), reference) << threads << " threads";
    }
}

}  // namespace KVR_UNITY_ID
