// Operation 157, the spline-follow force, on a real object: the force along straight
// and random curves against a double-precision oracle, the carry codes, the motion
// term and its tracks, bad input, and the call from the source pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>

#include "core/VoxelFlags.h"
#include "sources/SplineCurveOracle.h"
#include "sources/SplineFollowFixture.h"
#include "sources/SplineFollowForce.h"
#include "sources/SplineHalf.h"
#include "support/Watchdog.h"

namespace KVR_UNITY_ID {

using followtest::Curve;
using followtest::DecodeCarry;
using followtest::PlainFollow;
using followtest::RunForce;
using followtest::Still;
using sourcetest::Scene;

// Non-finite values are used to build the refused and hostile inputs below.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Excludes the outer one-cell layer on every face; on a 24-cell axis only indices 1..22 count.
bool Interior(const Scene& s, int x, int y, int z)
{
    return x >= 1 && y >= 1 && z >= 1 && x <= s.o->Nx() - 2 && y <= s.o->Ny() - 2 && z <= s.o->Nz() - 2;
}

/// Distance of a cell centre from the line through a along +x.
double LineDistance(const SDPoint3& c, double y0, double z0)
{
    // x is ignored because the line runs along +x; only the y and z offsets from it matter.
    return std::hypot(static_cast<double>(c.y) - y0, static_cast<double>(c.z) - z0);
}

TEST(SplineFollowStepFactor, FollowsTheStepsPerUnitTime)
{
    const struct {
        float dt;
        float factor;
    } rows[] = {{1.0f, 1.0f},   {0.5f, 0.94f},   {1.0f / 3, 0.91f}, {0.25f, 0.90f}, {0.2f, 0.89f},
                {1.0f / 6, 0.89f}, {1.0f / 7, 0.88f}, {0.01f, 0.88f},   {3.0f, 0.88f},  {1e-30f, 0.88f},
                {0.7f, 1.0f},   {1.5f, 1.0f}};
    // The table pins the exact factor returned for each dt, including dt above 1 and dt near zero.
    // EXPECT_EQ compares bit-exact floats.
    for (const auto& r : rows) EXPECT_EQ(SplineFollowStepFactor(r.dt), r.factor) << r.dt;
}

TEST(SplineFollowStepFactor, ProfileIndexesClampAndNaNIsZero)
{
    // Per the asserts, the index maps [0, 1] linearly onto 0..1022 (0.5 → 511). Out-of-range and
    // infinite inputs clamp to the nearer end, and NaN goes to 0.
    EXPECT_EQ(SplineProfileIndex(0.0f), 0);
    EXPECT_EQ(SplineProfileIndex(1.0f), 1022);
    EXPECT_EQ(SplineProfileIndex(0.5f), 511);
    EXPECT_EQ(SplineProfileIndex(-3.0f), 0);
    EXPECT_EQ(SplineProfileIndex(7.0f), 1022);
    EXPECT_EQ(SplineProfileIndex(kNaN), 0);
    EXPECT_EQ(SplineProfileIndex(kInf), 1022);
    // The 1023 entries cover indexes 0..1022. The two non-finite end entries must read as 0, while
    // a null profile must read as 1.
    std::vector<float> profile(1023, 2.0f);
    profile[0] = kNaN;
    profile[1022] = -kInf;
    EXPECT_EQ(SplineProfileValue(profile.data(), 0.0f), 0.0f);
    EXPECT_EQ(SplineProfileValue(profile.data(), 1.0f), 0.0f);
    EXPECT_EQ(SplineProfileValue(profile.data(), 0.5f), 2.0f);
    EXPECT_EQ(SplineProfileValue(nullptr, 0.5f), 1.0f);
}

// A straight curve: exactly the interior voxels within r follow the curve; walls,
// obstacles, sources and voxels out of reach keep their velocity.
TEST(SplineFollowForce, StraightCurveMovesExactlyTheVoxelsWithinReach)
{
    // The same expectations must hold with one thread and with four, so the result may not depend
    // on how the work is split.
    for (int threads : {1, 4}) {
        Scene s(24, 24, 24, 1.0f, 1.0f);
        Still(s);
        s.o->threadCount = threads;
        uint16_t* flags = s.U(FIELD_FLAGS);
        // One solid cell for each flag kind, all near the curve. Their velocity is set to 7 so
        // that any write by the force would show.
        const int64_t solid[] = {s.Index(12, 12, 12), s.Index(10, 13, 11), s.Index(14, 11, 13)};
        flags[solid[0]] = VOXEL_OBSTACLE;
        flags[solid[1]] = VOXEL_WALL;
        flags[solid[2]] = VOXEL_SOURCE;
        for (int64_t v : solid)
            for (FieldId id : {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z}) s.F(id)[v] = 7.0f;
        // y0 and z0 repeat the curve's y and z so that LineDistance measures distance to the
        // curve.
        const double y0 = 0.3, z0 = 12.2;
        const Curve c = followtest::Straight({-20.0f, 0.3f, 12.2f}, {20.0f, 0.3f, 12.2f});
        const float r = 3.5f;
        // PlainFollow makes the velocity equal the force. Moved voxels must therefore read exactly
        // the follow strength, 2, along +x and nothing across.
        SplineFollowSettings st = PlainFollow(2.0f, r);
        RunForce(s, c, st);

        int moved = 0;
        for (int x = 0; x < 24; ++x)
            for (int y = 0; y < 24; ++y)
                for (int z = 0; z < 24; ++z) {
                    const int64_t v = s.Index(x, y, z);
                    const float vx = s.F(FIELD_VELOCITY_X)[v], vy = s.F(FIELD_VELOCITY_Y)[v],
                                vz = s.F(FIELD_VELOCITY_Z)[v];
                    if (flags[v] != 0) {
                        EXPECT_EQ(vx, 7.0f);
                        EXPECT_EQ(vy, 7.0f);
                        EXPECT_EQ(vz, 7.0f);
                        continue;
                    }
                    const double d = LineDistance(s.Centre(x, y, z), y0, z0);
                    // Cells within 1e-4·r of the radius are skipped, since rounding may put them
                    // on either side.
                    if (std::fabs(d - r) < 1e-4 * r) continue;
                    if (Interior(s, x, y, z) && d <= r) {
                        ++moved;
                        EXPECT_NEAR(vx, 2.0f, 1e-6) << x << "," << y << "," << z;
                        EXPECT_NEAR(vy, 0.0f, 1e-6);
                        EXPECT_NEAR(vz, 0.0f, 1e-6);
                    } else {
                        // ASSERT stops at the first wrongly moved voxel instead of printing
                        // thousands of failures.
                        ASSERT_EQ(vx, 0.0f) << x << "," << y << "," << z << " d " << d;
                        ASSERT_EQ(vy, 0.0f);
                        ASSERT_EQ(vz, 0.0f);
                    }
                }
        // This lower bound guards against a pass that moves almost nothing while leaving every
        // moved cell correct.
        EXPECT_GT(moved, 22 * 30);
        // The force arrays were the output velocity fields, zeroed and then written.
        EXPECT_NEAR(s.F(FIELD_OUT_VELOCITY_X)[s.Index(5, 12, 12)], 2.0f, 1e-6);
        // A cell that is out of reach must read 0 in the output field, showing the field was
        // zeroed first.
        EXPECT_EQ(s.F(FIELD_OUT_VELOCITY_X)[s.Index(5, 1, 1)], 0.0f);
    }
}

/// Dense double-precision nearest point of a curve: the best local minimum of the
/// distance, the second best, and the curvature and tangent at the best.
struct Oracle {
    // The spline is sampled at 4000 evenly spaced parameters in [0, 1] for a coarse scan before
    // Newton refinement.
    explicit Oracle(const Curve& c) : spline(ToEigen(TestCurve{c.degree, c.knots, c.points}))
    {
        for (int i = 0; i < kSamples; ++i) samples.push_back(EigenPoint(spline, static_cast<double>(i) / (kSamples - 1)));
    }
    static constexpr int kSamples = 4000;
    Eigen::Spline<double, 3> spline;
    std::vector<DPoint> samples;

    struct Hit {
        double distance = 0.0;
        // second stays infinite when only one candidate minimum is found.
        double second = std::numeric_limits<double>::infinity();
        Eigen::Vector3d tangent;
        double curvature = 0.0;
    };

    /// Newton on (C - P).C' within [lo, hi] from t, then the distance there.
    double Refine(const DPoint& p, double lo, double hi, double& t) const
    {
        // Newton on g(t) = (C − P)·C′, whose derivative is g′ = |C′|² + (C − P)·C″. It stops when
        // g′ is not positive, which also catches NaN, when a step is below 1e-13, or after 12
        // iterations.
        for (int it = 0; it < 12; ++it) {
            const auto d = spline.derivatives(t, 2);
            const Eigen::Vector3d q(d(0, 0) - p.x, d(1, 0) - p.y, d(2, 0) - p.z);
            const Eigen::Vector3d c1 = d.col(1), c2 = d.col(2);
            const double g = q.dot(c1);
            const double gp = c1.dot(c1) + q.dot(c2);
            if (!(gp > 0.0)) break;
            // The clamp keeps t within the bracket of the neighbouring samples, so each refinement
            // stays on its own local minimum.
            const double next = std::clamp(t - g / gp, lo, hi);
            if (std::fabs(next - t) < 1e-13) {
                t = next;
                break;
            }
            t = next;
        }
        return std::sqrt(Dist2(EigenPoint(spline, t), p));
    }

    /// The nearest point; only a distance (the samples' best) when it is beyond `reach`.
    Hit Nearest(const DPoint& p, double reach) const
    {
        std::vector<double> d2(samples.size());
        double least = std::numeric_limits<double>::infinity();
        for (size_t i = 0; i < samples.size(); ++i) {
            d2[i] = Dist2(samples[i], p);
            least = std::min(least, d2[i]);
        }
        Hit h;
        h.distance = std::sqrt(least);
        // Beyond reach the caller only needs the distance. CheckDirections passes r + 0.5.
        if (h.distance > reach) return h;
        // Local minima of the samples that may come near the best are refined.
        const double limit = (h.distance + 0.2) * (h.distance + 0.2);
        std::vector<std::pair<double, double>> minima;  // distance, t
        const int n = kSamples;
        for (int i = 0; i < n; ++i) {
            // left uses <= while right uses <, so a run of equal samples yields one minimum, its
            // last sample. That last sample of the run at the least distance always passes, so
            // minima is never empty.
            const bool left = i == 0 || d2[static_cast<size_t>(i)] <= d2[static_cast<size_t>(i - 1)];
            const bool right = i == n - 1 || d2[static_cast<size_t>(i)] < d2[static_cast<size_t>(i + 1)];
            if (!left || !right || d2[static_cast<size_t>(i)] > limit) continue;
            double t = static_cast<double>(i) / (n - 1);
            const double lo = std::max(0.0, static_cast<double>(i - 1) / (n - 1));
            const double hi = std::min(1.0, static_cast<double>(i + 1) / (n - 1));
            minima.push_back({Refine(p, lo, hi, t), t});
        }
        // Pairs sort by distance first, so minima[0] is the refined best and minima[1] the
        // runner-up.
        std::sort(minima.begin(), minima.end());
        h.distance = minima[0].first;
        if (minima.size() > 1) h.second = minima[1].first;
        const auto d = spline.derivatives(minima[0].second, 2);
        const Eigen::Vector3d c1 = d.col(1), c2 = d.col(2);
        h.tangent = c1.normalized();
        // Curvature is κ = |C′ × C″| / |C′|³, and it grows without bound where C′ shrinks to zero.
        h.curvature = c1.cross(c2).norm() / std::pow(c1.norm(), 3);
        return h;
    }
};

/// Checks every moved voxel's direction against the oracle's tangent; returns the
/// number of voxels checked.
int CheckDirections(Scene& s, const Curve& c, float r)
{
    const Oracle oracle(c);
    const double h = s.o->voxelSize;
    int checked = 0, ambiguous = 0;
    for (int x = 1; x < s.o->Nx() - 1; ++x)
        for (int y = 1; y < s.o->Ny() - 1; ++y)
            for (int z = 1; z < s.o->Nz() - 1; ++z) {
                const int64_t v = s.Index(x, y, z);
                const Eigen::Vector3d vel(s.F(FIELD_VELOCITY_X)[v], s.F(FIELD_VELOCITY_Y)[v],
                                          s.F(FIELD_VELOCITY_Z)[v]);
                const SDPoint3 centre = s.Centre(x, y, z);
                // A reach of r + 0.5 gives voxels just past the radius a refined distance as well.
                const Oracle::Hit hit = oracle.Nearest({centre.x, centre.y, centre.z}, r + 0.5);
                if (vel.norm() == 0.0) {
                    // Out of reach, or where the curve's tangent vanishes.
                    EXPECT_FALSE(hit.distance < r - 0.25 && hit.curvature < 10.0)
                        << "unmoved voxel " << x << "," << y << "," << z << " at " << hit.distance;
                    continue;
                }
                EXPECT_LE(hit.distance, r + 0.25) << x << "," << y << "," << z;
                // Two branches about equally near: the found distances may exceed the
                // true ones by what the half-voxel Newton stop leaves (up to 0.008 at
                // Δ = 1 seen), so either branch may win there.
                const double slack = std::max(1e-3 * hit.distance, 0.05 * h * h);
                if (hit.second - hit.distance <= slack) {
                    ++ambiguous;
                    continue;
                }
                // atan2(|v × t|, v·t) gives the angle in [0, π] and stays accurate at small
                // angles. A velocity against the tangent gives π.
                const double angle = std::atan2(vel.cross(hit.tangent).norm(), vel.dot(hit.tangent));
                // For example, κ = 0.2 and voxel size 1 allow 1e-3 + 0.1 = 0.101 rad.
                const double allowed = 1e-3 + hit.curvature * s.o->voxelSize * 0.5;
                EXPECT_LE(angle, allowed) << "voxel " << x << "," << y << "," << z << " distance " << hit.distance
                                          << " second " << hit.second << " curvature " << hit.curvature
                                          << " velocity " << vel.transpose() << " tangent "
                                          << hit.tangent.transpose();
                ++checked;
            }
    // Fewer than a tenth of the moved voxels may be skipped as ambiguous.
    EXPECT_LT(ambiguous, checked / 10);
    return checked;
}

// Random clamped cubics and a helix: every moved voxel moves along the tangent at its
// nearest curve point within 1e-3 rad plus the Newton stop's share (κΔ/2).
TEST(SplineFollowForce, RandomCurvesFollowTheTangentAtTheNearestPoint)
{
    std::mt19937 rng(2311);
    std::vector<Curve> curves;
    for (int n : {6, 11, 19, 30}) {
        const TestCurve t = RandomCurve(rng, 3, n, 9.0f, 0.0f, 0.02f);
        Curve c;
        c.degree = 3;
        c.points = t.points;
        c.knots = t.knots;
        // The shifted curve is the one stored, so the force and the oracle both see the same
        // geometry.
        for (KVR_Point& p : c.points) p.z += 12.0f;
        curves.push_back(c);
    }
    // 28 points at an eighth of a turn each make 3.375 turns' worth of control points. They rise
    // from z = 3 to 3 + 5·27/8 = 19.875 at radius 6.
    curves.push_back(followtest::Helix(0.5f, -0.5f, 3.0f, 6.0f, 5.0f, 28));
    for (size_t i = 0; i < curves.size(); ++i) {
        Scene s(24, 24, 24, 1.0f, 1.0f);
        Still(s);
        s.o->threadCount = 3;
        const float r = 2.5f;
        SplineFollowSettings st = PlainFollow(1.5f, r);
        RunForce(s, curves[i], st);
        // Failures raised inside CheckDirections are tagged with the curve index.
        SCOPED_TRACE(i);
        const int checked = CheckDirections(s, curves[i], r);
        EXPECT_GT(checked, 200) << "curve " << i;
    }
}

// Only the radial strength: each carry code is r'·E·d̂/Δ within one code step; the
// velocity goes nowhere but the codes do.
TEST(SplineFollowForce, CarryCodesHoldTheRadialVelocity)
{
    Scene s(24, 24, 24, 0.5f, 1.0f);
    Still(s);
    s.o->threadCount = 2;
    const double y0 = 0.25, z0 = 6.25;  // centres of cells y = 12, z = 12
    const Curve c = followtest::Straight({-24.0f, 0.25f, 6.25f}, {24.0f, 0.25f, 6.25f});
    // Follow strength 0 leaves only the radial term. Velocity therefore stays 0, and only the
    // carry buffer shows the result.
    SplineFollowSettings st = PlainFollow(0.0f, 2.0f);
    st.radialStrength = 3.0f;
    // The buffer holds three codes per cell, read at 3·v + axis.
    uint16_t* buffer = AllocateSplineFollowBuffer(static_cast<uint64_t>(s.o->cellCount));
    s.o->splineFollowVelocity = buffer;
    RunForce(s, c, st);
    // R is the radius and h the Δ used in the expected values below.
    const double R = 2.0, h = 0.5;
    int coded = 0, onCurve = 0;
    for (int x = 0; x < 24; ++x)
        for (int y = 0; y < 24; ++y)
            for (int z = 0; z < 24; ++z) {
                const int64_t v = s.Index(x, y, z);
                const SDPoint3 p = s.Centre(x, y, z);
                const double dy = p.y - y0, dz = p.z - z0;
                const double d = std::hypot(dy, dz);
                const uint16_t* code = buffer + 3 * v;
                if (!Interior(s, x, y, z) || d > R * (1 + 1e-4)) {
                    // Cells on the outer layer or beyond R (with rounding room) must have all
                    // three codes zero.
                    ASSERT_EQ(code[0] | code[1] | code[2], 0) << x << "," << y << "," << z;
                    continue;
                }
                if (std::fabs(d - R) < 1e-4 * R) continue;
                // On the line itself the radial direction is undefined, so the codes must decode
                // to nearly zero.
                if (d == 0.0) {
                    ++onCurve;
                    for (int a = 0; a < 3; ++a) EXPECT_LT(std::fabs(DecodeCarry(code[a])), 1e-4) << x;
                    continue;
                }
                // For example, d = 1 with dy = 1 gives scale = 3·0.5/0.5 = 3, so the expected
                // codes are (0, 3, 0).
                const double scale = 3.0 * (d / R) / h;  // r'·E / Δ; d̂ = (0, dy, dz) / d
                const double expected[3] = {0.0, scale * dy / d, scale * dz / d};
                for (int a = 0; a < 3; ++a)
                    EXPECT_NEAR(DecodeCarry(code[a]), expected[a], followtest::CarryStep(expected[a]) + 1e-4)
                        << x << "," << y << "," << z << " axis " << a;
                ++coded;
            }
    EXPECT_GT(coded, 500);
    // Interior x runs from 1 to 22, and only the cells at y = 12, z = 12 have centres exactly on
    // the line, giving 22.
    EXPECT_EQ(onCurve, 22);
    FreeSplineFollowBuffer(buffer);
    s.o->splineFollowVelocity = nullptr;
}

TEST(SplineFollowForce, CarryBufferOfASmallerGridIsLeftAloneAndOthersAreTrusted)
{
    const Curve c = followtest::Straight({-24.0f, 0.5f, 12.5f}, {24.0f, 0.5f, 12.5f});
    {
        Scene s(24, 24, 24, 1.0f, 1.0f);
        Still(s);
        // A buffer sized for half the cells must not be written to, and the object must keep the
        // same pointer.
        const uint64_t small = static_cast<uint64_t>(s.o->cellCount) / 2;
        uint16_t* buffer = AllocateSplineFollowBuffer(small);
        s.o->splineFollowVelocity = buffer;
        SplineFollowSettings st = PlainFollow(0.0f, 3.0f);
        st.radialStrength = 2.0f;
        RunForce(s, c, st);
        EXPECT_TRUE(std::all_of(buffer, buffer + 3 * small, [](uint16_t v) { return v == 0; }));
        EXPECT_EQ(s.o->splineFollowVelocity, buffer);
        FreeSplineFollowBuffer(buffer);
        s.o->splineFollowVelocity = nullptr;
    }
    {
        Scene s(24, 24, 24, 1.0f, 1.0f);
        Still(s);
        // A zeroed, full-size buffer not made by the allocator must still receive codes. The y
        // code above the curve becomes nonzero.
        auto* buffer = new uint16_t[3 * static_cast<size_t>(s.o->cellCount)]();  // the host's own
        s.o->splineFollowVelocity = buffer;
        SplineFollowSettings st = PlainFollow(0.0f, 3.0f);
        st.radialStrength = 2.0f;
        RunForce(s, c, st);
        EXPECT_NE(buffer[3 * s.Index(12, 14, 12) + 1], 0);
        FreeSplineFollowBuffer(buffer);
        s.o->splineFollowVelocity = nullptr;
    }
}

// Motion: a first call places a track and adds nothing; a straight curve moved
// sideways by one unit adds the guide velocity 1.3 across it.
TEST(SplineFollowForce, MovedCurveAddsItsMotionAcrossIt)
{
    Scene s(24, 24, 24, 1.0f, 1.0f);
    Still(s);
    s.o->threadCount = 2;
    SplineFollowTrack* place = nullptr;
    SplineFollowSettings st = PlainFollow(2.0f, 3.0f);
    // With followMotion on and trackPlace pointing at place, each call stores its new track there.
    st.followMotion = 1;
    st.trackPlace = &place;
    const Curve a = followtest::Straight({-24.0f, 0.5f, 12.5f}, {24.0f, 0.5f, 12.5f});
    RunForce(s, a, st);
    ASSERT_NE(place, nullptr);
    ASSERT_NE(place->table, nullptr);
    EXPECT_EQ(place->entryCount, 16 + 1);  // one span
    EXPECT_EQ(place->curve.points.size(), a.points.size());
    const int64_t probe = s.Index(12, 13, 12);
    // The first call has no earlier track, so only the plain force appears: 2 along x and 0
    // across.
    EXPECT_NEAR(s.F(FIELD_VELOCITY_X)[probe], 2.0f, 1e-6);
    EXPECT_EQ(s.F(FIELD_VELOCITY_Y)[probe], 0.0f);

    // Velocity is reset so that the second call's result is measured on its own.
    Still(s);
    SplineFollowTrack* first = place;
    // Curve b is curve a moved +1 in y.
    const Curve b = followtest::Straight({-24.0f, 1.5f, 12.5f}, {24.0f, 1.5f, 12.5f});
    RunForce(s, b, st);
    // The second call puts a new track in place. The old struct stays allocated with its table
    // released, so the caller frees both at the end.
    ASSERT_NE(place, first);
    EXPECT_EQ(first->table, nullptr);  // the replaced track lost only its table
    int moved = 0;
    for (int x = 1; x < 23; ++x)
        for (int y = 1; y < 23; ++y)
            for (int z = 1; z < 23; ++z) {
                const int64_t v = s.Index(x, y, z);
                if (s.F(FIELD_VELOCITY_X)[v] == 0.0f) continue;
                ++moved;
                EXPECT_NEAR(s.F(FIELD_VELOCITY_X)[v], 2.0f, 1e-5);
                // The motion term appears across the curve, in y, at the same value in every moved
                // voxel.
                EXPECT_NEAR(s.F(FIELD_VELOCITY_Y)[v], 1.3f, 1e-5) << x << "," << y << "," << z;
                EXPECT_NEAR(s.F(FIELD_VELOCITY_Z)[v], 0.0f, 1e-5);
            }
    EXPECT_GT(moved, 500);
    FreeSplineFollowTrack(first);
    FreeSplineFollowTrack(place);
}

// With usePreviousCurve the motion comes from the host's previous curve (even with no
// track placed); a previous curve that fails the check gives no motion term, even with
// a track placed, and the new track is placed all the same.
TEST(SplineFollowForce, PreviousCurveGivesTheMotionOrNone)
{
    const Curve a = followtest::Straight({-24.0f, 0.5f, 12.5f}, {24.0f, 0.5f, 12.5f});
    const Curve b = followtest::Straight({-24.0f, 1.5f, 12.5f}, {24.0f, 1.5f, 12.5f});
    // The flat index 12·(24·24) + 13·24 + 12 = 7236 on the 24³ grid is written out rather than
    // through Scene::Index.
    const int64_t probe = 12 * 576 + 13 * 24 + 12;
    {
        Scene s(24, 24, 24, 1.0f, 1.0f);
        Still(s);
        SplineFollowTrack* place = nullptr;
        SplineFollowSettings st = PlainFollow(2.0f, 3.0f);
        st.followMotion = 1;
        st.usePreviousCurve = 1;
        st.trackPlace = &place;
        // Curve a is handed over as the host's previous curve, and no track is placed yet. The
        // motion term must still appear.
        SplineFollowCurve prev = a.Record();
        RunForce(s, b, st, &prev);
        EXPECT_NEAR(s.F(FIELD_VELOCITY_Y)[probe], 1.3f, 1e-5);
        ASSERT_NE(place, nullptr);
        FreeSplineFollowTrack(place);
    }
    {
        Scene s(24, 24, 24, 1.0f, 1.0f);
        Still(s);
        SplineFollowTrack* place = nullptr;
        SplineFollowSettings st = PlainFollow(2.0f, 3.0f);
        st.followMotion = 1;
        st.trackPlace = &place;
        RunForce(s, a, st);  // a track of curve a is placed
        SplineFollowTrack* first = place;
        Still(s);
        st.usePreviousCurve = 1;
        SplineFollowCurve broken = a.Record();
        // Dropping one knot breaks the knot count, so this previous curve fails the check.
        broken.knots.pop_back();
        RunForce(s, b, st, &broken);
        // Only the plain force appears, even though a track of curve a is in place.
        EXPECT_NEAR(s.F(FIELD_VELOCITY_X)[probe], 2.0f, 1e-6);
        EXPECT_EQ(s.F(FIELD_VELOCITY_Y)[probe], 0.0f);
        EXPECT_NE(place, first);
        // The new track records curve b, whose control points sit at y = 1.5.
        EXPECT_EQ(place->curve.points[0].y, 1.5f);
        FreeSplineFollowTrack(first);
        FreeSplineFollowTrack(place);
    }
    {
        Scene s(24, 24, 24, 1.0f, 1.0f);
        Still(s);
        SplineFollowTrack* place = nullptr;
        SplineFollowSettings st = PlainFollow(2.0f, 3.0f);
        st.followMotion = 1;
        st.usePreviousCurve = 1;
        st.trackPlace = &place;
        const std::vector<float> before = followtest::VelocityBytes(s);
        try {
            // usePreviousCurve with a null previous curve and a track place set must throw this
            // text. No track may be placed and no velocity byte may change.
            RunForce(s, b, st, nullptr);
            ADD_FAILURE() << "no throw";
        } catch (const char* text) {
            EXPECT_STREQ(text, "pointer data not allocated");
        }
        EXPECT_EQ(place, nullptr);
        EXPECT_EQ(followtest::VelocityBytes(s), before);
        // A null track place counts as motion following off: no throw, plain force.
        st.trackPlace = nullptr;
        RunForce(s, b, st, nullptr);
        EXPECT_NEAR(s.F(FIELD_VELOCITY_X)[probe], 2.0f, 1e-6);
    }
}

// The host frees with the helper the track its place held before each call, and the
// last one at the end: nothing leaks (LeakSanitizer checks at exit).
TEST(SplineFollowForce, TwentyMotionCallsLeakNothing)
{
    Scene s(16, 16, 16, 1.0f, 0.5f);
    Still(s);
    SplineFollowTrack* place = nullptr;
    SplineFollowSettings st = PlainFollow(1.0f, 2.5f);
    st.followMotion = 1;
    st.usePreviousCurve = 1;
    st.trackPlace = &place;
    Curve previous = followtest::Straight({-10.0f, 0.0f, 8.0f}, {10.0f, 0.0f, 8.0f}, 6);
    for (int i = 0; i < 20; ++i) {
        Curve now = previous;
        // Each call wiggles y by up to 0.1·sin(i + x), so every call sees a moved curve.
        for (KVR_Point& p : now.points) p.y += 0.1f * std::sin(static_cast<float>(i) + p.x);
        SplineFollowCurve prev = previous.Record();
        // The track from before the call is held, the call replaces place, and then the held track
        // is freed.
        SplineFollowTrack* held = place;
        RunForce(s, now, st, &prev);
        FreeSplineFollowTrack(held);
        previous = now;
    }
    FreeSplineFollowTrack(place);
    for (float v : followtest::VelocityBytes(s)) ASSERT_TRUE(std::isfinite(v));
}

// The force arrays are temporaries when a base object exists or an output field is
// missing; the output fields are then left alone.
TEST(SplineFollowForce, TemporaryForceArraysLeaveTheOutputsAlone)
{
    const Curve c = followtest::Straight({-24.0f, 0.5f, 12.5f}, {24.0f, 0.5f, 12.5f});
    Scene base(8, 8, 8);
    for (int mode = 0; mode < 2; ++mode) {
        Scene s(24, 24, 24, 1.0f, 1.0f);
        Still(s);
        if (mode == 0) {
            // Mode 0 gives the object a base object; mode 1 frees one output velocity field
            // instead.
            s.o->baseObject = base.o.get();
        } else {
            s.o->FreeField(FIELD_OUT_VELOCITY_Z);
        }
        float* out = s.F(FIELD_OUT_VELOCITY_X);
        // The 9s are a sentinel. They must survive in the output field while the velocity still
        // receives the force 2.
        std::fill(out, out + s.o->cellCount, 9.0f);
        SplineFollowSettings st = PlainFollow(2.0f, 3.0f);
        RunForce(s, c, st);
        EXPECT_NEAR(s.F(FIELD_VELOCITY_X)[s.Index(12, 13, 12)], 2.0f, 1e-6) << mode;
        EXPECT_TRUE(std::all_of(out, out + s.o->cellCount, [](float v) { return v == 9.0f; })) << mode;
        s.o->baseObject = nullptr;
    }
}

// Hostile input: every call ends under the watchdog, with sanitizers on; where the
// input is refused the velocity keeps its bytes, elsewhere it stays finite.
TEST(SplineFollowForce, HostileInputEndsAndRefusedInputChangesNothing)
{
    // With unchanged set, the refused input must leave every velocity byte as it was. Otherwise
    // only finiteness is checked.
    struct Row {
        const char* name;
        bool unchanged;
        std::function<void(Curve&, SplineFollowSettings&, Scene&)> edit;
    };
    // The profiles are static so that the capture-free lambdas below can refer to them.
    static std::vector<float> nanProfile(1023, 1.0f), negativeProfile(1023, -0.5f);
    nanProfile[0] = kNaN;
    nanProfile[500] = kNaN;
    nanProfile[1022] = kInf;
    const std::vector<Row> rows = {
        {"NaN point", true, [](Curve& c, SplineFollowSettings&, Scene&) { c.points[1].y = kNaN; }},
        {"inf point", true, [](Curve& c, SplineFollowSettings&, Scene&) { c.points[2].z = kInf; }},
        {"NaN knot", true, [](Curve& c, SplineFollowSettings&, Scene&) { c.knots[5] = kNaN; }},
        {"degree 1", true,
         [](Curve& c, SplineFollowSettings&, Scene&) {
             c.degree = 1;
             c.knots = followtest::UniformKnots(static_cast<int>(c.points.size()), 1);
         }},
        {"degree 5, 2 points", true,
         [](Curve& c, SplineFollowSettings&, Scene&) {
             c.degree = 5;
             c.points.resize(2);
             c.knots = {0, 0, 0, 0, 0, 0, 1, 1};
         }},
        {"wrong knot count", true, [](Curve& c, SplineFollowSettings&, Scene&) { c.knots.push_back(1.0f); }},
        {"dt 0", true, [](Curve&, SplineFollowSettings&, Scene& s) { s.o->dt = 0.0f; }},
        {"dt -1", true, [](Curve&, SplineFollowSettings&, Scene& s) { s.o->dt = -1.0f; }},
        {"dt NaN", true, [](Curve&, SplineFollowSettings&, Scene& s) { s.o->dt = kNaN; }},
        {"NaN radius", true, [](Curve&, SplineFollowSettings& st, Scene&) { st.radius = kNaN; }},
        {"NaN curvature blend", true, [](Curve&, SplineFollowSettings& st, Scene&) { st.curvatureBlend = kNaN; }},
        {"inf strength", true, [](Curve&, SplineFollowSettings& st, Scene&) { st.swirlStrength = kInf; }},
        {"no flags field", true, [](Curve&, SplineFollowSettings&, Scene& s) { s.o->FreeField(FIELD_FLAGS); }},
        {"negative radius", true, [](Curve&, SplineFollowSettings& st, Scene&) { st.radius = -2.0f; }},
        {"all points equal", false,
         [](Curve& c, SplineFollowSettings&, Scene&) {
             for (KVR_Point& p : c.points) p = {0.5f, 0.5f, 8.5f};
         }},
        {"degree 40", false,
         [](Curve& c, SplineFollowSettings&, Scene&) {
             std::mt19937 rng(40);
             const TestCurve t = RandomCurve(rng, 40, 44, 5.0f, 0.0f, 0.02f);
             c.degree = 40;
             c.points = t.points;
             c.knots = t.knots;
             for (KVR_Point& p : c.points) p.z += 8.0f;
         }},
        {"dt 1e-30", false, [](Curve&, SplineFollowSettings&, Scene& s) { s.o->dt = 1e-30f; }},
        {"threadCount 0", false, [](Curve&, SplineFollowSettings&, Scene& s) { s.o->threadCount = 0; }},
        {"threadCount 100", false, [](Curve&, SplineFollowSettings&, Scene& s) { s.o->threadCount = 100; }},
        {"NaN profiles", false,
         [](Curve&, SplineFollowSettings& st, Scene&) {
             st.radiusProfile = st.followProfile = st.followFalloff = st.speedProfile = nanProfile.data();
             st.swirlProfile = st.swirlFalloff = st.radialProfile = nanProfile.data();
             st.swirlStrength = 1.0f;
             st.radialStrength = 1.0f;
         }},
        {"negative profiles", false,
         [](Curve&, SplineFollowSettings& st, Scene&) {
             st.followProfile = st.followFalloff = st.speedProfile = negativeProfile.data();
             st.swirlProfile = negativeProfile.data();
             st.swirlStrength = 1.0f;
         }},
        {"negative radius profile", true,
         [](Curve&, SplineFollowSettings& st, Scene&) { st.radiusProfile = negativeProfile.data(); }},
        {"blend rate 2 at dt 0.5", false,
         [](Curve&, SplineFollowSettings& st, Scene& s) {
             st.blendRate = 2.0f;
             s.o->dt = 0.5f;
         }},
        {"missing output fields", false,
         [](Curve&, SplineFollowSettings&, Scene& s) {
             s.o->FreeField(FIELD_OUT_VELOCITY_X);
             s.o->FreeField(FIELD_OUT_VELOCITY_Y);
             s.o->FreeField(FIELD_OUT_VELOCITY_Z);
         }},
        {"stride 0", false, [](Curve&, SplineFollowSettings&, Scene& s) { s.o->advectionStride = 0.0f; }},
        {"stride -1", false, [](Curve&, SplineFollowSettings&, Scene& s) { s.o->advectionStride = -1.0f; }},
        {"stride NaN", false, [](Curve&, SplineFollowSettings&, Scene& s) { s.o->advectionStride = kNaN; }},
        {"stride 1e-20", false, [](Curve&, SplineFollowSettings&, Scene& s) { s.o->advectionStride = 1e-20f; }},
        {"stride 200", false, [](Curve&, SplineFollowSettings&, Scene& s) { s.o->advectionStride = 200.0f; }},
        {"follow strength 1e30", false,
         [](Curve&, SplineFollowSettings& st, Scene&) { st.followStrength = 1e30f; }},
        {"follow strength 1e30, stride 1e-20", false,
         [](Curve&, SplineFollowSettings& st, Scene& s) {
             st.followStrength = 1e30f;
             s.o->advectionStride = 1e-20f;
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RunBounded(
            [&] {
                Scene s(16, 16, 16, 1.0f, 1.0f);
                // Random starting fields make any write visible to the unchanged rows. Flags are
                // then cleared, except for one obstacle.
                s.Randomise(5);
                std::memset(s.U(FIELD_FLAGS), 0, static_cast<size_t>(s.o->cellCount) * 2);
                s.U(FIELD_FLAGS)[s.Index(8, 8, 8)] = VOXEL_OBSTACLE;
                // 14 points at an eighth of a turn each give 1.625 turns' worth at radius 4,
                // rising from z = 3.
                Curve c = followtest::Helix(0.0f, 0.0f, 3.0f, 4.0f, 4.0f, 14);
                SplineFollowSettings st = PlainFollow(1.0f, 2.5f);
                // These move the settings off the PlainFollow values, so the full blend, speed and
                // curvature paths run.
                st.velocityTolerance = 0.5f;
                st.blendRate = 0.7f;
                st.speed = 1.0f;
                st.curvatureBlend = 0.3f;
                row.edit(c, st, s);
                const std::vector<float> before = followtest::VelocityBytes(s);
                RunForce(s, c, st);
                const std::vector<float> after = followtest::VelocityBytes(s);
                if (row.unchanged) {
                    EXPECT_EQ(after, before);
                } else {
                    EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](float v) { return std::isfinite(v); }));
                }
            },
            std::chrono::seconds(60));
    }
    // Null settings: nothing happens.
    Scene s(16, 16, 16);
    s.Randomise(6);
    const std::vector<float> before = followtest::VelocityBytes(s);
    const Curve c = followtest::Straight({-8.0f, 0.5f, 8.5f}, {8.0f, 0.5f, 8.5f});
    // A null settings pointer, with no previous curve, must leave the velocity untouched.
    s.o->ComputeSplineFollow(c.degree, c.knots, c.points, nullptr, nullptr);
    EXPECT_EQ(followtest::VelocityBytes(s), before);
}

// End to end: a host's node calls operation 157 from PrepareSplineFollow inside the
// source pass; the flag, the buffer and the recorded geometry are as the pass says.
TEST(SplineFollowForce, SourcePassRunsTheForceThroughTheNode)
{
    Scene s(24, 24, 24, 1.0f, 1.0f);
    Still(s);
    scenetest::SplineFollowStub follow;
    const Curve c = followtest::Straight({-24.0f, 0.5f, 12.5f}, {24.0f, 0.5f, 12.5f});
    // The stub's prepare callback calls the force the way a host's node would, with radial
    // strength on so the carry buffer gets filled.
    follow.prepare = [&](SmokeDynamicsMem* o) {
        SplineFollowSettings st = PlainFollow(2.0f, 3.0f);
        st.radialStrength = 1.0f;
        o->ComputeSplineFollow(c.degree, c.knots, c.points, nullptr, &st);
    };
    scenetest::SetNodes(*s.o, {&follow});
    // The test requires the source pass to return 1 and to call prepare exactly once.
    ASSERT_EQ(s.o->ApplySources(0, nullptr, nullptr), 1);
    EXPECT_EQ(follow.prepares, 1);
    EXPECT_EQ(s.o->splineFollowActive, 1);
    ASSERT_NE(follow.lastBuffer, nullptr);
    // The buffer the node saw must be the one left on the object.
    EXPECT_EQ(s.o->splineFollowVelocity, follow.lastBuffer);
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(s.o->splineFollowBox[a], 24);
        EXPECT_EQ(s.o->splineFollowBox[3 + a], 0);
    }
    const int64_t probe = s.Index(12, 14, 12);
    EXPECT_NEAR(s.F(FIELD_VELOCITY_X)[probe], 2.0f, 1e-6);
    // The probe lies off the curve in y. Its decoded y code must therefore be positive.
    EXPECT_GT(DecodeCarry(s.o->splineFollowVelocity[3 * probe + 1]), 0.0);
}

}  // namespace KVR_UNITY_ID
