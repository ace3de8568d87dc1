// The spline-follow force told to take the motion from a previous curve that the host
// did not give throws the narrow text "pointer data not allocated" itself, which hosts
// catch as a const char*, whether they call the force or the source pass calls it
// from their node; the velocity is untouched, no track is placed, and the next pass
// runs.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>

#include "sources/SplineFollowFixture.h"
#include "support/SceneNodeDoubles.h"

namespace KVR_UNITY_ID {

using followtest::Curve;
using followtest::PlainFollow;
using followtest::Still;
using sourcetest::Scene;

SplineFollowSettings MotionFromAMissingCurve(SplineFollowTrack** place)
{
    SplineFollowSettings st = PlainFollow(2.0f, 3.0f);
    st.followMotion = 1;
    st.usePreviousCurve = 1;
    st.trackPlace = place;
    return st;
}

/// What reached the caller: the text of a const char*, or a description of anything else.
std::string Thrown(const std::function<void()>& call)
{
    try {
        call();
    } catch (const char* text) {
        return text ? text : "(null text)";
    } catch (const std::exception& e) {
        return std::string("a std::exception: ") + e.what();
    } catch (...) {
        return "something else";
    }
    return "nothing";
}

TEST(SplineFollowNoPreviousCurve, ThrowsTheNarrowTextToTheHost)
{
    const Curve c = followtest::Straight({-24.0f, 0.5f, 12.5f}, {24.0f, 0.5f, 12.5f});
    const struct {
        const char* name;
        bool throughSourcePass;
    } routes[] = {{"called by the host", false}, {"called from the host's node in the source pass", true}};
    for (const auto& route : routes) {
        SCOPED_TRACE(route.name);
        Scene s(24, 24, 24, 1.0f, 1.0f);
        Still(s);
        SplineFollowTrack* place = nullptr;
        SplineFollowSettings st = MotionFromAMissingCurve(&place);
        const std::vector<float> before = followtest::VelocityBytes(s);
        scenetest::SplineFollowStub follow;
        follow.prepare = [&](SmokeDynamicsMem* o) { o->ComputeSplineFollow(c.degree, c.knots, c.points, nullptr, &st); };
        scenetest::SetNodes(*s.o, {&follow});
        const std::string got = Thrown([&] {
            if (route.throughSourcePass)
                s.o->ApplySources(0, nullptr, nullptr);
            else
                s.o->ComputeSplineFollow(c.degree, c.knots, c.points, nullptr, &st);
        });
        EXPECT_EQ(got, "pointer data not allocated");
        EXPECT_EQ(place, nullptr);
        EXPECT_EQ(followtest::VelocityBytes(s), before);

        // The host gives the curve now: the next pass runs the force.
        Curve previous = c;
        SplineFollowCurve record = previous.Record();
        follow.prepare = [&](SmokeDynamicsMem* o) { o->ComputeSplineFollow(c.degree, c.knots, c.points, &record, &st); };
        EXPECT_EQ(Thrown([&] { EXPECT_EQ(s.o->ApplySources(0, nullptr, nullptr), 1); }), "nothing");
        EXPECT_NE(followtest::VelocityBytes(s), before);
        FreeSplineFollowTrack(place);
    }
}

}  // namespace KVR_UNITY_ID
