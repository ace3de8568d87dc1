// ApplyLineFilters on RunThreaded teams: what runs when, effectors in lists 16, 21 and
// 24, the velocity's direction, thread-count independence, cancel and pause, and a
// failed allocation.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "core/SmokeDynamicsMem.h"
#include "platform/FieldMemory.h"
#include "support/RecordingHost.h"
#include "support/SceneNodeDoubles.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

using scenetest::RecordingEffector;

// Checks the threaded line filter pass by building a 20 by 16 by 24 simulation object with seeded
// fields, running ApplyLineFilters across a RunThreaded team, and comparing the raw bytes of the
// smoke, temperature and three velocity fields before and after. Filtered owns the recording host
// and the object; its constructor fills the fields, Run does one filter pass and returns the team
// size RunThreaded reports, and Bytes concatenates the five fields. Each test sets amounts and
// radii, often through SetAll, then varies the thread count, effector lists, strengths, allocation
// faults, cancel or pause.
struct Filtered {
    RecordingHost host;
    std::unique_ptr<SmokeDynamicsMem> o = std::make_unique<SmokeDynamicsMem>();

    explicit Filtered(uint32_t seed = 1)
    {
        o->SetHost(&host);
        EXPECT_TRUE(o->AllocateSimulationFields(20, 16, 24, 20, 16, 24, 1.0f, false, true, 0));
        o->dt = 1.0f / 30.0f;
        // Filters run only on the last step of a frame; the first test shows that with 0 here no
        // byte changes.
        o->lastStepOfFrame = 1;
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        const int64_t n = o->cellCount;
        // Smooth fields with gaps of exact zeros and a few solid cells.
        for (int64_t i = 0; i < n; ++i) {
            // s depends on i % 24 and i / 24, so it varies smoothly along each run of 24
            // consecutive cells and slowly from run to run.
            const float s = std::sin(0.37f * static_cast<float>(i % 24)) + std::cos(0.11f * static_cast<float>(i / 24));
            // About one cell in ten is exactly zero, so the zero-keeping rule of the scalar filter
            // is exercised.
            o->GetField(FIELD_SMOKE)[i] = u(rng) < 0.1f ? 0.0f : 2.0f + s + 0.3f * u(rng);
            o->GetField(FIELD_TEMPERATURE)[i] = 300.0f + 40.0f * s;
            o->GetField(FIELD_VELOCITY_X)[i] = s + 0.2f * u(rng);
            o->GetField(FIELD_VELOCITY_Y)[i] = 0.5f * s;
            o->GetField(FIELD_VELOCITY_Z)[i] = u(rng) < 0.05f ? 0.0f : 1.0f - s;
            // About 2% of cells get flag 0x2, the bit the kernel tests treat as a solid edge.
            if (u(rng) < 0.02f) o->GetFieldU16(FIELD_FLAGS)[i] = 0x2;
        }
    }

    int Run(int threads)
    {
        int used = 0;
        // Each worker gets its index i and the team size n; used keeps the count RunThreaded
        // returns.
        RunBounded([&] { used = o->RunThreaded(threads, [&](int i, int n) { o->ApplyLineFilters(i, n); }); });
        return used;
    }

    std::vector<uint8_t> Bytes()
    {
        std::vector<uint8_t> b;
        for (FieldId id : {FIELD_SMOKE, FIELD_TEMPERATURE, FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z}) {
            const auto* p = reinterpret_cast<const uint8_t*>(o->GetField(id));
            // Fields are floats, so each contributes cellCount * 4 bytes; the comparison is
            // bitwise, so even a sign change of a zero counts as a difference.
            b.insert(b.end(), p, p + o->cellCount * 4);
        }
        return b;
    }
};

void SetAll(SmokeDynamicsMem& o, float amount, int radius)
{
    o.velocityFilterAmount = o.smokeFilterAmount = o.temperatureFilterAmount = amount;
    o.velocityFilterRadius = o.smokeFilterRadius = o.temperatureFilterRadius = radius;
}

TEST(LineFilterThread, NothingRunsWithoutAmountsListsOrTheLastStep)
{
    Filtered f;
    const auto before = f.Bytes();
    // With default amounts the pass runs on all 3 threads but leaves every byte unchanged.
    EXPECT_EQ(f.Run(3), 3);
    EXPECT_EQ(f.Bytes(), before);
    SetAll(*f.o, 0.5f, 2);
    f.o->lastStepOfFrame = 0;
    f.Run(3);
    EXPECT_EQ(f.Bytes(), before);
    EXPECT_EQ(f.o->lineFilterMagnitudes, nullptr);
    f.o->lastStepOfFrame = 1;
    f.Run(3);
    EXPECT_NE(f.Bytes(), before);
    // The scratch buffers are released after a filtering pass, not kept on the object.
    EXPECT_EQ(f.o->lineFilterMagnitudes, nullptr);
    EXPECT_EQ(f.o->lineFilterWork, nullptr);
}

TEST(LineFilterThread, EveryThreadCountGivesTheSameBytes)
{
    std::vector<uint8_t> reference;
    // Every team size must match the bytes from 1 thread, so how lines are split among workers
    // cannot affect the result.
    for (int threads : {1, 2, 3, 5, 8, 13}) {
        Filtered f(9);
        SetAll(*f.o, 0.6f, 2);
        EXPECT_EQ(f.Run(threads), threads);
        if (reference.empty())
            reference = f.Bytes();
        else
            EXPECT_EQ(f.Bytes(), reference) << threads << " threads";
    }
}

TEST(LineFilterThread, VelocityKeepsItsDirection)
{
    Filtered f(4);
    SetAll(*f.o, 0.9f, 1);
    f.o->smokeFilterAmount = f.o->temperatureFilterAmount = 0.0f;
    const int64_t n = f.o->cellCount;
    std::vector<float> v0[3];
    // FieldId 0, 1 and 2 are compared below against the X, Y and Z velocity fields.
    for (int c = 0; c < 3; ++c) v0[c].assign(f.o->GetField(FieldId(c)), f.o->GetField(FieldId(c)) + n);
    f.Run(4);
    int changed = 0;
    for (int64_t i = 0; i < n; ++i) {
        const double a[3] = {v0[0][i], v0[1][i], v0[2][i]};
        const double b[3] = {f.o->GetField(FIELD_VELOCITY_X)[i], f.o->GetField(FIELD_VELOCITY_Y)[i],
                             f.o->GetField(FIELD_VELOCITY_Z)[i]};
        const double la = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
        const double lb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
        // Vectors shorter than 1e-4 must come out bitwise unchanged.
        if (la <= 1e-4) {
            ASSERT_TRUE(a[0] == b[0] && a[1] == b[1] && a[2] == b[2]);
            continue;
        }
        if (lb == 0.0) continue;  // stopped, never reversed
        changed += std::fabs(lb - la) > 1e-6;
        // Only the length may change: each unit direction must match to 1e-6.
        for (int c = 0; c < 3; ++c) ASSERT_NEAR(b[c] / lb, a[c] / la, 1e-6) << i;
    }
    // More than 100 changed lengths keeps the direction check from passing on an untouched field.
    EXPECT_GT(changed, 100);
}

TEST(LineFilterThread, EffectorsInTheirListsSetTheStrength)
{
    // An effector answering 5 acts as 1: the same as amount 1 without a list.
    Filtered withList(6), plain(6);
    RecordingEffector five, nan;
    five.rule = RecordingEffector::Rule::Set;
    five.amount = 5.0f;
    nan.rule = RecordingEffector::Rule::Set;
    nan.amount = NAN;
    for (int list : {16, 21, 24}) withList.o->effectorLists[list] = MakeEffectorLink(nullptr, MakeEffectorLink(&five));
    plain.o->smokeFilterAmount = plain.o->temperatureFilterAmount = plain.o->velocityFilterAmount = 1.0f;
    withList.Run(3);
    plain.Run(3);
    EXPECT_EQ(withList.Bytes(), plain.Bytes());
    // 3 * 20 * 16 * 23 is 22080, so the effector is queried more than once per edge of each field
    // along one axis.
    EXPECT_GT(five.scalarCalls.load(), 3 * 20 * 16 * 23);
    withList.o->FreeEffectorLists();

    // An effector answering NaN acts as 0, whatever the amount.
    Filtered f(6);
    SetAll(*f.o, 0.7f, 1);
    for (int list : {16, 21, 24}) f.o->effectorLists[list] = MakeEffectorLink(&nan);
    const auto before = f.Bytes();
    f.Run(2);
    EXPECT_EQ(f.Bytes(), before);
    f.o->FreeEffectorLists();
}

TEST(LineFilterThread, NonFiniteStrengthsAreZero)
{
    for (float amount : {NAN, 2.0f}) {
        Filtered f(8);
        SetAll(*f.o, amount, 1);
        // A NaN amount and an infinite derived strength must both leave every byte unchanged.
        if (amount == 2.0f) f.o->dt = 0.0f;  // 2^(1/0): infinite
        const auto before = f.Bytes();
        f.Run(3);
        EXPECT_EQ(f.Bytes(), before) << amount;
    }
}

TEST(LineFilterThread, AFailedAllocationLeavesTheFieldsAndLogsOnce)
{
    Filtered f(2);
    SetAll(*f.o, 0.5f, 1);
    const auto before = f.Bytes();
    FieldMemoryFaults faults;
    // Only the next heap allocation fails, yet the four workers must log the skip just once.
    faults.failNextHeapAllocs = 1;
    SetFieldMemoryFaults(faults);
    f.Run(4);
    SetFieldMemoryFaults({});
    EXPECT_EQ(f.Bytes(), before);
    int lines = 0;
    // find(...) == 0 counts only log lines that begin with the phrase.
    for (const auto& l : f.host.Logs()) lines += l.text.find(L"Line filters skipped") == 0;
    EXPECT_EQ(lines, 1);
    EXPECT_EQ(f.o->lineFilterMagnitudes, nullptr);
    EXPECT_EQ(f.o->lineFilterWork, nullptr);
    f.Run(4);  // with memory the same call filters
    EXPECT_NE(f.Bytes(), before);
}

TEST(LineFilterThread, CancelAndPauseEndEveryRun)
{
    {
        Filtered f(3);
        SetAll(*f.o, 0.5f, 1);
        // When the host reports it should stop, the pass sets cancelFlag to 1.
        f.host.keepRunning = false;
        f.Run(4);
        EXPECT_EQ(f.o->cancelFlag.load(), 1);
        EXPECT_EQ(f.o->lineFilterMagnitudes, nullptr);
    }
    {
        Filtered f(3);
        SetAll(*f.o, 0.5f, 1);
        std::atomic<int> calls{0};
        f.host.onContinueRunning = [&] {
            // The third continue-running query cancels, so a paused run must still poll the host.
            if (++calls == 3) f.host.keepRunning = false;  // cancel while paused
        };
        f.o->SetPause(1);
        f.Run(4);
        EXPECT_EQ(f.o->cancelFlag.load(), 1);
    }
    {
        Filtered f(3);
        SetAll(*f.o, 0.5f, 1);
        f.o->SetPause(1);
        std::thread resume([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            // The run waits through the pause and, once resumed after 150 ms, finishes without
            // cancelling.
            f.o->SetPause(0);
        });
        f.Run(4);
        resume.join();
        EXPECT_EQ(f.o->cancelFlag.load(), 0);
    }
}

}  // namespace KVR_UNITY_ID
