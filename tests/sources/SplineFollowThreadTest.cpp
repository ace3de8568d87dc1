// The spline-follow force on many threads: byte-identical results for every thread
// count, cancel, a failed thread start, and a call after another team of the object.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <system_error>
#include <thread>

#include "core/VoxelFlags.h"
#include "sources/SplineCurveOracle.h"
#include "sources/SplineFollowFixture.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

using followtest::Curve;
using sourcetest::Scene;

struct Result {
    std::vector<float> velocity;
    std::vector<uint16_t> carry;
    int starts = 0;  ///< threads the team started besides the calling one
};

/// A curve across the grid (or packed into one corner), with every term in use.
struct Case {
    Curve curve;
    Curve previous;
    float radius = 2.0f;
};

Case MakeCase(bool corner)
{
    std::mt19937 rng(corner ? 77 : 78);
    const TestCurve t = RandomCurve(rng, 3, corner ? 9 : 16, corner ? 2.5f : 8.0f, 0.0f, 0.02f);
    Case c;
    c.curve.degree = 3;
    c.curve.points = t.points;
    c.curve.knots = t.knots;
    for (KVR_Point& p : c.curve.points) {
        if (corner) {
            p.x -= 6.0f;
            p.y -= 6.0f;
            p.z += 3.5f;
        } else {
            p.z += 10.0f;
        }
    }
    c.previous = c.curve;
    for (KVR_Point& p : c.previous.points) p.y -= 0.3f;
    c.radius = corner ? 1.5f : 2.5f;
    return c;
}

std::vector<float>& Profile()
{
    static std::vector<float> p = [] {
        std::vector<float> v(1023);
        for (int i = 0; i < 1023; ++i) v[static_cast<size_t>(i)] = 0.5f + 0.5f * std::sin(i * 0.01f);
        return v;
    }();
    return p;
}

/// Runs the case on a fresh 40³ scene with the given thread count and starter.
Result RunCase(const Case& k, int threads, const ThreadStarter& starter = {})
{
    Scene s(40, 40, 40, 0.5f, 0.5f);
    s.Randomise(9);
    uint16_t* flags = s.U(FIELD_FLAGS);
    std::memset(flags, 0, static_cast<size_t>(s.o->cellCount) * 2);
    for (int i = 0; i < 40; i += 3) flags[s.Index(i, 20, (i * 7) % 40)] = VOXEL_OBSTACLE;
    s.o->threadCount = threads;
    s.o->advectionStride = 0.7f;
    uint16_t* carry = AllocateSplineFollowBuffer(static_cast<uint64_t>(s.o->cellCount));
    s.o->splineFollowVelocity = carry;
    std::atomic<int> starts{0};
    s.o->splineFollowStarter = [&](int index, std::function<void()> body) -> TeamThread {
        ++starts;
        if (starter) return starter(index, std::move(body));
        return std::thread(std::move(body));
    };
    SplineFollowTrack* place = nullptr;
    SplineFollowSettings st;
    st.followStrength = 1.2f;
    st.radialStrength = 0.8f;
    st.swirlStrength = 0.6f;
    st.radius = k.radius;
    st.speed = 0.7f;
    st.curvatureBlend = 0.4f;
    st.velocityTolerance = 0.6f;
    st.blendRate = 0.8f;
    st.followProfile = st.followFalloff = st.swirlFalloff = st.radialProfile = Profile().data();
    st.followMotion = 1;
    st.usePreviousCurve = 1;
    st.trackPlace = &place;
    SplineFollowCurve prev = k.previous.Record();
    s.o->ComputeSplineFollow(k.curve.degree, k.curve.knots, k.curve.points, &prev, &st);
    Result r;
    r.velocity = followtest::VelocityBytes(s);
    r.carry.assign(carry, carry + 3 * s.o->cellCount);
    r.starts = starts.load();
    FreeSplineFollowTrack(place);
    FreeSplineFollowBuffer(carry);
    s.o->splineFollowVelocity = nullptr;
    return r;
}

bool SameBytes(const Result& a, const Result& b)
{
    return a.velocity.size() == b.velocity.size() &&
           std::memcmp(a.velocity.data(), b.velocity.data(), a.velocity.size() * sizeof(float)) == 0 &&
           a.carry == b.carry;
}

TEST(SplineFollowThread, EveryThreadCountGivesTheSameBytes)
{
    for (bool corner : {false, true}) {
        SCOPED_TRACE(corner ? "corner" : "across");
        const Case k = MakeCase(corner);
        const Result one = RunCase(k, 1);
        EXPECT_EQ(one.starts, 0);
        // The force reached some voxels, with codes.
        EXPECT_TRUE(std::any_of(one.carry.begin(), one.carry.end(), [](uint16_t c) { return c != 0; }));
        for (int threads : {2, 3, 8, 48}) {
            const Result r = RunCase(k, threads);
            EXPECT_TRUE(SameBytes(r, one)) << threads << " threads";
            if (!corner) { EXPECT_EQ(r.starts, threads - 1) << threads; }  // the box is large enough
        }
        for (int repeat = 0; repeat < 5; ++repeat) EXPECT_TRUE(SameBytes(RunCase(k, 8), one)) << repeat;
    }
}

TEST(SplineFollowThread, FailedThreadStartGivesTheOneThreadResult)
{
    const Case k = MakeCase(false);
    const Result one = RunCase(k, 1);
    const Result failed = RunCase(k, 8, [](int index, std::function<void()> body) -> std::thread {
        if (index >= 3) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::move(body));
    });
    EXPECT_TRUE(SameBytes(failed, one));
}

// Cancel after k ContinueRunning calls: the call returns with every thread joined, the
// flag stays set (a later call skips the force until the host clears it), and the host
// is only ever asked from the calling thread.
TEST(SplineFollowThread, CancelStopsBothPassesAndJoins)
{
    const Case k = MakeCase(false);
    for (int after : {1, 2, 4}) {
        SCOPED_TRACE(after);
        RunBounded(
            [&] {
                Scene s(40, 40, 40, 0.5f, 0.5f);
                s.Randomise(3);
                std::memset(s.U(FIELD_FLAGS), 0, static_cast<size_t>(s.o->cellCount) * 2);
                s.o->threadCount = 8;
                std::atomic<int> calls{0};
                std::atomic<bool> foreign{false};
                const std::thread::id caller = std::this_thread::get_id();
                s.host.onContinueRunning = [&] {
                    if (std::this_thread::get_id() != caller) foreign = true;
                    if (++calls >= after) s.host.keepRunning = false;
                };
                SplineFollowSettings st = followtest::PlainFollow(1.0f, k.radius);
                const std::vector<float> initial = followtest::VelocityBytes(s);
                s.o->ComputeSplineFollow(k.curve.degree, k.curve.knots, k.curve.points, nullptr, &st);
                // Stopped at the first question: pass 1 took no block, pass 2 no plane.
                if (after == 1) { EXPECT_EQ(followtest::VelocityBytes(s), initial); }
                EXPECT_FALSE(foreign.load());
                EXPECT_EQ(calls.load(), after);
                EXPECT_EQ(s.o->cancelFlag.load(), 1);
                // Flag 1 at the start: nothing runs.
                const std::vector<float> before = followtest::VelocityBytes(s);
                s.o->ComputeSplineFollow(k.curve.degree, k.curve.knots, k.curve.points, nullptr, &st);
                EXPECT_EQ(followtest::VelocityBytes(s), before);
                EXPECT_EQ(calls.load(), after);
                // Cleared by the host: the force runs again.
                s.host.onContinueRunning = nullptr;
                s.host.keepRunning = true;
                s.o->cancelFlag = 0;
                s.o->ComputeSplineFollow(k.curve.degree, k.curve.knots, k.curve.points, nullptr, &st);
                EXPECT_NE(followtest::VelocityBytes(s), before);
            },
            std::chrono::seconds(60));
    }
}

// Another threaded operation of the object ran just before: the force runs normally
// and gives the result of a fresh object.
TEST(SplineFollowThread, RunsRightAfterAnotherTeam)
{
    const Case k = MakeCase(false);
    auto run = [&](bool teamFirst) {
        Scene s(40, 40, 40, 0.5f, 0.5f);
        s.Randomise(4);
        std::memset(s.U(FIELD_FLAGS), 0, static_cast<size_t>(s.o->cellCount) * 2);
        s.o->threadCount = 6;
        if (teamFirst) {
            std::atomic<int> ran{0};
            const int used = s.o->RunThreaded(6, [&](int index, int count) {
                ++ran;
                s.o->Sync(index, count);
            });
            EXPECT_EQ(used, 6);
            EXPECT_EQ(ran.load(), 6);
        }
        SplineFollowSettings st = followtest::PlainFollow(1.0f, k.radius);
        st.swirlStrength = 0.5f;
        s.o->ComputeSplineFollow(k.curve.degree, k.curve.knots, k.curve.points, nullptr, &st);
        return followtest::VelocityBytes(s);
    };
    const std::vector<float> fresh = run(false);
    const std::vector<float> after = run(true);
    EXPECT_EQ(std::memcmp(fresh.data(), after.data(), fresh.size() * sizeof(float)), 0);
}

}  // namespace KVR_UNITY_ID
