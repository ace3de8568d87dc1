// The step runner's preparation and its edge cases: thread counts, frames that re-arm
// the allocator, the memory cap, the adaptive first frame, no host, missing fields,
// small grids and values that are not numbers.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "core/VfError.h"
#include "support/Watchdog.h"
#include "tests/simulation/StepFixture.h"

namespace KVR_UNITY_ID {

using namespace steptest;

TEST(StepRunnerThread, ThreadCountsRunOneToFortyEightThreads)
{
    // Requests of 1 or less (0, 1, -3) start no worker. A request of 2 starts one worker beside
    // the caller, and 60 is capped to 47 workers, 48 threads in all.
    const struct {
        int requested;
        int started;  ///< worker threads started besides the calling thread
    } cases[] = {{0, 0}, {1, 0}, {-3, 0}, {2, 1}, {60, 47}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        Scene s(16, 12, 10);
        s.Blob(8, 6, 5, 2);
        s.o.stepCarriers = StepBarrier::kMaxThreads;  // a thread per member, however small the grid
        std::atomic<int> started{0};
        // The starter counts each thread the runner asks for and then starts a plain std::thread,
        // so started equals the number of workers.
        ThreadStarter starter = [&](int, std::function<void()> body) {
            ++started;
            return std::thread(std::move(body));
        };
        RunBounded([&] { EXPECT_EQ(s.o.RunStep(c.requested, 1, starter), 1); });
        EXPECT_EQ(started.load(), c.started);
        // activeThreads must be back to 0 once RunStep returns.
        EXPECT_EQ(s.o.activeThreads, 0);
    }
}

TEST(StepRunnerThread, EveryFifteenthFrameReArmsTheHeapForEveryField)
{
    // Frames that are multiples of 15, including 0 and -15, re-arm the heap. In C++, -15 % 15 is 0
    // while 14 and -14 leave a remainder, so those frames leave the flags at 0.
    const struct {
        int frame;
        bool rearmed;
    } cases[] = {{0, true}, {14, false}, {15, true}, {30, true}, {-15, true}, {-14, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        Scene s(8, 8, 8);
        // Every flag is cleared before the step, so a 1 afterwards can only come from this step.
        std::fill(std::begin(s.o.retryHeap), std::end(s.o.retryHeap), uint8_t{0});
        EXPECT_EQ(s.o.RunStep(1, c.frame), 1);
        // Fields allocated during the step (36) consume their own flag; look at the others.
        for (int id : {0, 3, 4, 12, 20, 44})
            EXPECT_EQ(s.o.retryHeap[id], c.rearmed ? 1 : 0) << id;
    }
}

TEST(StepRunnerThread, FixedGridAboveTheMemoryCapIsRefused)
{
    const struct {
        int n;
        uint64_t cap;
        int expected;
    } cases[] = {{100, 999999, 0}, {100, 1000000, 1}, {8, 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        Scene s(c.n, c.n, c.n, {FIELD_FLAGS});
        s.o.memoryCap = c.cap;
        EXPECT_EQ(s.o.RunStep(1, 2), c.expected);
        // A refused step runs nothing: the host hears nothing.
        if (c.expected == 0) { EXPECT_TRUE(s.host.Events().empty()); }
    }
}

// On the adaptive first frame, RunStep returns 1 but only records frame, fieldsAllocated and the
// grid size: no field bytes change, the host hears nothing and stepCounter stays 0.
TEST(StepRunnerThread, AdaptiveFirstFrameOnlyRecordsTheGeometry)
{
    Scene s(12, 10, 8);
    s.o.adaptive = 1;
    s.o.adaptiveFirstFrame = 1;
    s.o.fieldsAllocated = 0;
    s.Blob(6, 5, 4, 2);
    const auto before = s.Snapshot();
    EXPECT_EQ(s.o.RunStep(8, 7), 1);
    EXPECT_EQ(s.Snapshot(), before);
    EXPECT_TRUE(s.host.Events().empty());
    EXPECT_EQ(s.o.frame, 7);
    EXPECT_EQ(s.o.fieldsAllocated, 1);
    EXPECT_EQ(s.o.previousGeometry.N[0], 12);
    EXPECT_EQ(s.o.stepCounter, 0);
}

TEST(StepRunnerThread, WithoutAHostTheHostFreeStagesRunAndOutputsAlias)
{
    for (int threads : {1, 3}) {
        // SetHost is never called, so the step runs with no host to ask or notify.
        Scene s(16, 16, 16, BaseFields(), /*withHost=*/false);
        s.Blob(8, 8, 8, 3);
        s.UniformVelocity(1.0f, 0, 0);
        s.o.smokeDissipation = 2.0f;  // every voxel fades by 1 % (dt 1)
        const float centre = s.F(FIELD_SMOKE)[s.I(8, 8, 8)];
        void* spare = s.o.fieldData[FIELD_PROJECTION_SPARE];
        RunBounded([&] { EXPECT_EQ(s.o.RunStep(threads, 1), 1); });
        ExpectFieldRule(s.o, spare, "no host");
        // No advection without a host: the blob stays, dissipated.
        EXPECT_FLOAT_EQ(s.F(FIELD_SMOKE)[s.I(8, 8, 8)], centre * std::pow(0.99f, 1.0f));
    }
}

// Each case drops fields or adds optional ones. Grid motion is on only for the texture case, which
// adds every texture field from X through BZ and their outputs.
TEST(StepRunnerThread, EachMissingFieldIsPassedOver)
{
    const struct {
        const char* name;
        std::vector<FieldId> fields;
        int gridMotion;
    } cases[] = {
        {"smoke only", {FIELD_FLAGS, FIELD_SMOKE}, 0},
        {"no flags", {FIELD_SMOKE, FIELD_TEMPERATURE, FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z}, 0},
        {"oxygen", [] { auto f = BaseFields(); f.push_back(FIELD_OXYGEN); f.push_back(FIELD_FUEL); f.push_back(FIELD_OUT_FIRE); return f; }(), 0},
        {"colour",
         [] {
             auto f = BaseFields();
             for (FieldId id : {FIELD_COLOR_R, FIELD_COLOR_G, FIELD_COLOR_B}) f.push_back(id);
             return f;
         }(),
         0},
        {"velocity y missing",
         {FIELD_FLAGS, FIELD_VELOCITY_X, FIELD_VELOCITY_Z, FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y,
          FIELD_OUT_VELOCITY_Z, FIELD_SMOKE, FIELD_DIVERGENCE, FIELD_PRESSURE, FIELD_PROJECTION_SPARE},
         0},
        {"velocity z missing",
         {FIELD_FLAGS, FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_OUT_VELOCITY_X, FIELD_OUT_VELOCITY_Y,
          FIELD_OUT_VELOCITY_Z, FIELD_SMOKE, FIELD_DIVERGENCE, FIELD_PRESSURE, FIELD_PROJECTION_SPARE},
         0},
        {"texture sets with grid motion",
         [] {
             auto f = BaseFields();
             for (int id = FIELD_TEXTURE_X; id <= FIELD_TEXTURE_BZ; ++id) f.push_back(FieldId(id));
             for (int id = FIELD_OUT_TEXTURE_X; id <= FIELD_OUT_TEXTURE_BZ; ++id) f.push_back(FieldId(id));
             return f;
         }(),
         1},
    };
    for (const auto& c : cases) {
        for (int threads : {1, 4}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << threads << " threads");
            Scene s(8, 8, 8, c.fields);
            // Diffusion, texture cycling and an identity sim-to-world matrix give the optional
            // stages work on whichever fields exist.
            s.o.gridMotion = c.gridMotion;
            s.o.simToWorld = SDMatrix3::Identity;
            s.o.velocityDiffusion = 0.1f;
            s.o.smokeDiffusion = 0.1f;
            s.o.oxygenDiffusion = 0.1f;
            s.o.textureCycling = 1;
            s.o.textureCyclePeriod = 2;
            // Each seed is written only when its field exists, since a field left out of the case
            // reads as null.
            if (s.F(FIELD_SMOKE)) s.F(FIELD_SMOKE)[s.I(4, 4, 4)] = 1.0f;
            if (s.o.GetFieldU16(FIELD_COLOR_R)) s.o.GetFieldU16(FIELD_COLOR_R)[s.I(4, 4, 4)] = 60000;
            if (s.F(FIELD_OXYGEN)) s.F(FIELD_OXYGEN)[s.I(4, 4, 4)] = 0.5f;
            if (s.F(FIELD_VELOCITY_X)) s.F(FIELD_VELOCITY_X)[s.I(4, 4, 4)] = 0.5f;
            RunBounded([&] {
                for (int k = 0; k < 3; ++k) EXPECT_EQ(s.o.RunStep(threads, k), 1);
            });
            // Whatever fields are missing, the step's work storage must be released after the
            // three steps.
            EXPECT_EQ(s.o.fieldData[FIELD_WORK4], nullptr);
            EXPECT_EQ(s.o.workMaskU16, nullptr);
            if (s.F(FIELD_SMOKE)) { EXPECT_EQ(s.o.fieldData[FIELD_OUT_SMOKE], s.o.fieldData[FIELD_SMOKE]); }
            if (s.F(FIELD_OXYGEN)) { EXPECT_EQ(s.o.fieldData[FIELD_OUT_OXYGEN], s.o.fieldData[FIELD_OXYGEN]); }
        }
    }
}

TEST(StepRunnerThread, NotANumberAndInfinityInFieldsAndSettingsEndTheStepNormally)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Each non-finite value goes into fields and settings at once. The step may return 0 or 1, but
    // it must return within the bound and leave no exchanges pending.
    for (float bad : {nan, inf, -inf}) {
        for (int threads : {1, 3}) {
            Scene s(10, 9, 8);
            s.Blob(5, 4, 4, 2);
            s.F(FIELD_SMOKE)[s.I(3, 3, 3)] = bad;
            s.F(FIELD_TEMPERATURE)[s.I(4, 3, 3)] = bad;
            s.F(FIELD_VELOCITY_X)[s.I(5, 5, 5)] = bad;
            s.F(FIELD_VELOCITY_Z)[s.I(2, 6, 4)] = bad;
            s.o.dt = bad;
            s.o.smokeDissipationFactor = bad;
            s.o.temperatureDissipation = bad;
            s.o.velocityDiffusion = bad;
            s.o.smokeDiffusion = bad;
            s.o.advectionStride = bad;
            // Twenty iterations keeps the solves short even when the data are not finite.
            s.o.maxIterations = 20;
            RunBounded([&] {
                for (int k = 0; k < 2; ++k) {
                    const int r = s.o.RunStep(threads, k);
                    EXPECT_TRUE(r == 0 || r == 1);
                }
            });
            EXPECT_EQ(s.o.stepExchanges, 0u);
        }
    }
}

TEST(StepRunnerThread, NegativeAdvectionTypeMovesLikeDefault)
{
    auto run = [](int type) {
        Scene s(16, 16, 16);
        s.host.skipAnswer[RecordingHost::kSkipProjection] = 1;
        s.Blob(6, 8, 8, 3);
        s.UniformVelocity(0.5f, 0.2f, 0);
        s.o.advectionType = type;
        EXPECT_EQ(s.o.RunStep(2, 1), 1);
        return s.Snapshot();
    };
    // An advection type of -4 must give the same bytes as ADVECTION_DEFAULT.
    EXPECT_EQ(run(-4), run(ADVECTION_DEFAULT));
}

TEST(StepRunnerThread, AdvancedAdvectionWithoutTheDivergenceFieldEndsTheStepCancelled)
{
    // The advanced advection types need the divergence field. Without it RunStep returns 0, the
    // field rule still holds, and a default step on the same object afterwards returns 1.
    for (int type : {ADVECTION_ADVANCED_FIELDS, ADVECTION_ADVANCED_ALL}) {
        for (int threads : {1, 3}) {
            SCOPED_TRACE(testing::Message() << type << ", " << threads);
            // The base fields minus FIELD_DIVERGENCE.
            std::vector<FieldId> fields;
            for (FieldId id : BaseFields())
                if (id != FIELD_DIVERGENCE) fields.push_back(id);
            Scene s(10, 10, 10, fields);
            s.host.skipAnswer[RecordingHost::kSkipProjection] = 1;
            s.o.advectionType = type;
            void* spare = s.o.fieldData[FIELD_PROJECTION_SPARE];
            RunBounded([&] { EXPECT_EQ(s.o.RunStep(threads, 1), 0); });
            ExpectFieldRule(s.o, spare, "advanced without 12");
            s.o.advectionType = ADVECTION_DEFAULT;
            RunBounded([&] { EXPECT_EQ(s.o.RunStep(threads, 2), 1); });
        }
    }
}

TEST(StepRunnerThread, EveryAdvectionTypeRunsAStep)
{
    // Colour, fuel and fire output fields are added so that the colour and fire transport paths of
    // each advection type take part.
    for (int type : {0, 1, 2, 3, 4, 7}) {
        for (int threads : {1, 3}) {
            SCOPED_TRACE(testing::Message() << type << ", " << threads);
            auto fields = BaseFields();
            for (FieldId id : {FIELD_COLOR_R, FIELD_COLOR_G, FIELD_COLOR_B, FIELD_FUEL, FIELD_OUT_FIRE}) fields.push_back(id);
            Scene s(12, 12, 12, fields);
            s.Blob(6, 6, 6, 2);
            s.UniformVelocity(0.3f, 0.1f, -0.2f);
            // A green colour seed of 40000 in one voxel gives the u16 colour advection something
            // to move.
            s.o.GetFieldU16(FIELD_COLOR_G)[s.I(6, 6, 6)] = 40000;
            s.o.advectionType = type;
            void* spare = s.o.fieldData[FIELD_PROJECTION_SPARE];
            RunBounded([&] {
                for (int k = 0; k < 2; ++k) EXPECT_EQ(s.o.RunStep(threads, k), 1);
            });
            ExpectFieldRule(s.o, spare, "advection type");
        }
    }
}

}  // namespace KVR_UNITY_ID
