// A step that ends early must leave the pressure field as the next step can use it.
// The projection starts from the pressure field, and a step that stops before its end
// leaves there whatever the stages had in it: the colour transport's scratch bits or
// a part-solved pressure. The next step must still run to its end with finite fields
// and no energy from nowhere, whether the step runs through RunStep or a host runs
// the step body on threads of its own, and whether it ends at a host notification,
// at any ContinueRunning call or in a pause that a cancel ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "core/FieldIds.h"
#include "support/Watchdog.h"
#include "tests/simulation/StepFixture.h"

namespace KVR_UNITY_ID {

using namespace steptest;

enum class Route { kRunStep, kHostThreads };

const char* RouteName(Route r) { return r == Route::kRunStep ? "RunStep" : "SimulateStep on host threads"; }

/// Where the first step is stopped: at a host notification (the next ContinueRunning
/// answers false), at the k-th ContinueRunning call, or by a pause begun at the
/// notification that the cancel ends.
struct CancelPoint {
    std::wstring notification;  ///< empty: at call `call`
    int call = 0;
    bool pause = false;

    std::string Name() const
    {
        if (notification.empty()) return "ContinueRunning call " + std::to_string(call);
        return std::string(pause ? "pause at " : "") + std::string(notification.begin(), notification.end());
    }
};

const std::vector<std::wstring> kNotifications = {L"OnGridUpdated",      L"OnForcesDone",      L"OnAdvectVelocitiesDone",
                                                  L"OnProjectionDone",   L"OnAdvectFieldsDone", L"OnDissipationDone",
                                                  L"OnBurnDone"};

/// A scene where every stage of a step has real data in every voxel: a velocity with
/// divergence and no zero component anywhere, colour above 1 everywhere (so the colour
/// transport moves every voxel and its scratch holds large bit patterns), and smoke and
/// temperature. No obstacles and no dissipation: the stages that a cancel cuts short
/// after a notification then change nothing, whatever the thread count.
std::unique_ptr<Scene> MakeScene(bool project)
{
    auto fields = BaseFields();
    for (FieldId id : {FIELD_COLOR_R, FIELD_COLOR_G, FIELD_COLOR_B}) fields.push_back(id);
    auto s = std::make_unique<Scene>(24, 24, 32, fields);
    s->Blob(11, 12, 15, 5);
    float* v[3] = {s->F(FIELD_VELOCITY_X), s->F(FIELD_VELOCITY_Y), s->F(FIELD_VELOCITY_Z)};
    uint16_t* c[3] = {s->o.GetFieldU16(FIELD_COLOR_R), s->o.GetFieldU16(FIELD_COLOR_G),
                      s->o.GetFieldU16(FIELD_COLOR_B)};
    for (int x = 0; x < s->g.nx; ++x)
        for (int y = 0; y < s->g.ny; ++y)
            for (int z = 0; z < s->g.nz; ++z) {
                const int64_t i = s->I(x, y, z);
                v[0][i] = 0.5f + 0.3f * std::sin(0.4f * y + 0.3f * z) + 0.02f * (x - 12);
                v[1][i] = -0.4f + 0.25f * std::cos(0.35f * x) + 0.03f * (y - 12);
                v[2][i] = 0.35f + 0.2f * std::sin(0.25f * x + 0.2f * y) - 0.02f * (z - 16);
                for (int a = 0; a < 3; ++a)
                    c[a][i] = static_cast<uint16_t>(2 + (uint32_t(i) * (7919u + 104729u * a)) % 65533u);
            }
    s->o.smokeDissipationFactor = 0.0f;
    s->o.temperatureDissipationFactor = 0.0f;
    s->o.maxIterations = 40;
    s->host.skipAnswer[RecordingHost::kSkipProjection] = project ? 0 : 1;
    return s;
}

/// One step through the chosen route. On host threads, every thread of the host's team
/// must return the same result.
int Step(Scene& s, Route route, int threads, int frame)
{
    if (route == Route::kRunStep) return s.o.RunStep(threads, frame);
    s.o.frame = frame;
    std::vector<int> results(size_t(threads), -1);
    std::vector<std::thread> team;
    for (int i = 1; i < threads; ++i)
        team.emplace_back([&, i] {
            StepThreadArgs args{&s.o, nullptr, i, threads};
            results[size_t(i)] = s.o.SimulateStep(&args);
        });
    StepThreadArgs args{&s.o, nullptr, 0, threads};
    results[0] = s.o.SimulateStep(&args);
    for (auto& t : team) t.join();
    for (int r : results) EXPECT_EQ(r, results[0]);
    return results[0];
}

void Arm(Scene& s, const CancelPoint& p)
{
    RecordingHost& host = s.host;
    if (p.notification.empty()) {
        host.onContinueRunning = [&host, k = p.call] {
            if (host.continueRunningCalls.load() == k) host.keepRunning = false;
        };
        return;
    }
    // A pause is cancelled from inside: the host says stop once the pause has begun.
    host.onEvent = [&s, &host, p](const std::wstring& name) {
        if (name == p.notification && p.pause)
            s.o.SetPause(1);
        else if (name == (p.pause ? L"Log: Simulation Paused" : p.notification))
            host.keepRunning = false;
    };
}

void Disarm(Scene& s)
{
    s.host.onContinueRunning = nullptr;
    s.host.onEvent = nullptr;
    s.host.keepRunning = true;
    s.o.SetPause(0);
}

double KineticEnergy(Scene& s)
{
    double sum = 0.0;
    for (FieldId id : {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z}) {
        const float* v = s.F(id);
        for (int64_t i = 0; i < s.g.Cells(); ++i) sum += 0.5 * double(v[i]) * double(v[i]);
    }
    return sum;
}

/// Number of values in the float fields that are not finite, field 12 aside.
int64_t NonFinite(Scene& s)
{
    int64_t bad = 0;
    for (int id = 0; id < kFieldCount; ++id) {
        // Field 12 ends a step as the colour transport's scratch: 16-bit colour bit
        // patterns, not float values.
        if (!IsFloatField(id) || !s.o.fieldData[id] || id == FIELD_DIVERGENCE) continue;
        const float* f = static_cast<const float*>(s.o.fieldData[id]);
        for (int64_t i = 0; i < s.g.Cells(); ++i) bad += std::isfinite(f[i]) ? 0 : 1;
    }
    return bad;
}

bool PressureIsZero(Scene& s)
{
    const float* p = s.F(FIELD_PRESSURE);
    return std::all_of(p, p + s.g.Cells(), [](float v) { return v == 0.0f; });
}

/// ContinueRunning calls of one whole step on this route and thread count.
int CallsOfOneStep(Route route, int threads)
{
    auto s = MakeScene(true);
    int r = -1;
    RunBounded([&] { r = Step(*s, route, threads, 1); });
    EXPECT_EQ(r, 1);
    return s->host.continueRunningCalls.load();
}

std::vector<CancelPoint> CancelPoints(Route route, int threads)
{
    std::vector<CancelPoint> points;
    for (const auto& n : kNotifications)
        if (route == Route::kRunStep || n != L"OnGridUpdated") points.push_back({n});
    points.push_back({L"OnAdvectFieldsDone", 0, true});
    points.push_back({L"OnProjectionDone", 0, true});
    // About eight calls spread over the whole step, the first and the last included.
    const int calls = CallsOfOneStep(route, threads);
    EXPECT_GT(calls, 7);
    for (int k = 1; k < calls; k += std::max(1, calls / 7)) points.push_back({L"", k});
    points.push_back({L"", calls});
    return points;
}

/// Steps once with a cancel at `p`, then once more to its end; the snapshots after each.
struct TwoSteps {
    int first = -1, second = -1;
    double energyBefore = 0.0, energyAfter = 0.0;
    bool pressureZeroAfterFirst = false;
    int64_t nonFinite = 0;
    std::vector<std::vector<uint8_t>> afterFirst, afterSecond;
};

TwoSteps RunTwoSteps(Route route, int threads, const CancelPoint& p, bool project)
{
    TwoSteps out;
    auto s = MakeScene(project);
    void* spare = s->o.fieldData[FIELD_PROJECTION_SPARE];
    Arm(*s, p);
    RunBounded([&] { out.first = Step(*s, route, threads, 1); });
    Disarm(*s);
    ExpectFieldRule(s->o, spare, "after the cancelled step");
    out.pressureZeroAfterFirst = PressureIsZero(*s);
    out.afterFirst = s->Snapshot();
    out.energyBefore = KineticEnergy(*s);
    RunBounded([&] { out.second = Step(*s, route, threads, 2); });
    ExpectFieldRule(s->o, spare, "after the next step");
    out.energyAfter = KineticEnergy(*s);
    out.nonFinite = NonFinite(*s);
    out.afterSecond = s->Snapshot();
    return out;
}

TEST(CancelledStepThread, TheStepAfterACancelIsFiniteAndGainsNoEnergy)
{
    for (Route route : {Route::kRunStep, Route::kHostThreads}) {
        for (int threads : {1, 8}) {
            for (const CancelPoint& p : CancelPoints(route, threads)) {
                SCOPED_TRACE(testing::Message() << RouteName(route) << ", " << threads << " threads, cancel at "
                                                << p.Name());
                const TwoSteps r = RunTwoSteps(route, threads, p, true);
                EXPECT_TRUE(r.first == 0 || r.first == 1);
                // A step that stopped early leaves no pressure for the next projection.
                if (r.first == 0) {
                    EXPECT_TRUE(r.pressureZeroAfterFirst);
                }
                EXPECT_EQ(r.second, 1);
                EXPECT_EQ(r.nonFinite, 0);
                EXPECT_GT(r.energyBefore, 0.0);
                EXPECT_LE(r.energyAfter, 1.1 * r.energyBefore) << "energy before " << r.energyBefore;
            }
        }
    }
}

TEST(CancelledStepThread, ACancelAtANotificationGivesTheSameBytesOnOneAndEightThreads)
{
    // Without the projection no reduction depends on the thread order, so a step cut
    // short at the same point, and the step after it, are the same bytes on any count.
    for (Route route : {Route::kRunStep, Route::kHostThreads}) {
        for (const auto& n : kNotifications) {
            if (route == Route::kHostThreads && n == L"OnGridUpdated") continue;
            for (bool pause : {false, true}) {
                // A pause before the stages that hold pause points is enough.
                if (pause && n != L"OnProjectionDone" && n != L"OnAdvectFieldsDone") continue;
                const CancelPoint p{n, 0, pause};
                SCOPED_TRACE(testing::Message() << RouteName(route) << ", cancel at " << p.Name());
                const TwoSteps one = RunTwoSteps(route, 1, p, false);
                const TwoSteps eight = RunTwoSteps(route, 8, p, false);
                EXPECT_EQ(one.first, eight.first);
                EXPECT_EQ(one.second, 1);
                EXPECT_EQ(eight.second, 1);
                EXPECT_TRUE(one.afterFirst == eight.afterFirst) << "after the cancelled step";
                EXPECT_TRUE(one.afterSecond == eight.afterSecond) << "after the next step";
            }
        }
    }
}

TEST(CancelledStepThread, ACompletedStepKeepsWhatTheBurnLeftInThePressure)
{
    // The burn's expansion source stays in the pressure field for the next projection,
    // even when the host asks to stop just as the step ends. The host's OnBurnDone
    // stands in for the burn here.
    for (Route route : {Route::kRunStep, Route::kHostThreads}) {
        for (int threads : {1, 8}) {
            SCOPED_TRACE(testing::Message() << RouteName(route) << ", " << threads << " threads");
            auto s = MakeScene(true);
            float* pressure = s->F(FIELD_PRESSURE);
            s->host.onEvent = [&](const std::wstring& name) {
                if (name != L"OnBurnDone") return;
                for (int64_t i = 0; i < s->g.Cells(); ++i) pressure[i] = 0.25f + float(i % 7);
                s->host.keepRunning = false;
            };
            int r = -1;
            RunBounded([&] { r = Step(*s, route, threads, 1); });
            EXPECT_EQ(r, 1);
            for (int64_t i = 0; i < s->g.Cells(); ++i) ASSERT_EQ(pressure[i], 0.25f + float(i % 7)) << i;
        }
    }
}

}  // namespace KVR_UNITY_ID
