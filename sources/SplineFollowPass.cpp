// Operation 157: the spline-follow force of one host node on the simulation velocity.
//
// The host's node calls it from PrepareSplineFollow during the source pass, between
// steps. Everything the call builds (segments, tree, arc table, force arrays, mask,
// guide velocity, worker state) belongs to the call and is freed on every exit; what
// outlives it is the new track in the host's place and the carry codes written into
// the host's buffer. Input is checked before anything changes, so a bad curve or bad
// settings leave the object exactly as it was.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "core/SmokeDynamicsMem.h"
#include "core/TraceGuards.h"
#include "sources/CurveSegments.h"
#include "sources/SceneNodes.h"
#include "sources/SplineCurveCheck.h"
#include "sources/SplineFollowForce.h"

void FreeSplineFollowTrack(SplineFollowTrack* track)
{
    if (track == nullptr) return;
    delete[] track->table;
    delete track;
}

namespace {

struct TrackDeleter {
    void operator()(SplineFollowTrack* t) const { FreeSplineFollowTrack(t); }
};
using TrackPtr = std::unique_ptr<SplineFollowTrack, TrackDeleter>;

/// A track record holding a copy of a curve (knots as checked) and a copy of a table.
TrackPtr MakeTrack(int degree, const std::vector<float>& knots, const std::vector<KVR_Point>& points,
                   const std::vector<float>& table)
{
    TrackPtr track(new SplineFollowTrack);
    track->curve.degree = degree;
    track->curve.knots = knots;
    track->curve.points = points;
    if (!table.empty()) {
        track->table = new float[table.size()];
        std::memcpy(track->table, table.data(), table.size() * sizeof(float));
        track->entryCount = static_cast<int32_t>(table.size());
    }
    return track;
}

bool Finite(float v) { return std::isfinite(v); }

/// The largest profile entry, non-finite entries counting as 0 (starting from -1).
float ProfileMaximum(const float* profile)
{
    float m = -1.0f;
    for (int i = 0; i < kSplineProfileSize; ++i) {
        const float v = std::isfinite(profile[i]) ? profile[i] : 0.0f;
        m = std::max(m, v);
    }
    return m;
}

/// A track usable as the motion term's previous curve: a table of at least two entries
/// and a curve that passes the force's check. Its knots as checked go to `knots`.
bool UsableTrack(const SplineFollowTrack* t, std::vector<float>& knots)
{
    if (t == nullptr || t->table == nullptr || t->entryCount < 2) return false;
    return CheckSplineCurve(t->curve.degree, t->curve.knots, t->curve.points, SplineCurveUse::Force, knots);
}

}  // namespace

void SmokeDynamicsMem::ComputeSplineFollow(int degree, const std::vector<float>& knots,
                                           const std::vector<KVR_Point>& points, SplineFollowCurve* previousCurve,
                                           SplineFollowSettings* settings)
{
    // 1. Input, checked before anything changes.
    if (settings == nullptr) return;
    float* velocity[3] = {GetField(FIELD_VELOCITY_X), GetField(FIELD_VELOCITY_Y), GetField(FIELD_VELOCITY_Z)};
    uint16_t* flags = GetFieldU16(FIELD_FLAGS);
    if (!velocity[0] || !velocity[1] || !velocity[2] || !flags) return;
    const int32_t N[3] = {Nx(), Ny(), Nz()};
    if (N[0] < 3 || N[1] < 3 || N[2] < 3 || cellCount != int64_t{N[0]} * N[1] * N[2]) return;
    if (!(voxelSize > 0.0f) || !std::isfinite(voxelSize)) return;
    std::vector<float> curveKnots;
    if (!CheckSplineCurve(degree, knots, points, SplineCurveUse::Force, curveKnots)) return;
    const float stepTime = dt;
    if (!(stepTime > 0.0f) || !std::isfinite(stepTime)) return;
    const SplineFollowSettings& st = *settings;
    for (float v : {st.radius, st.followStrength, st.radialStrength, st.swirlStrength, st.speed, st.curvatureBlend,
                    st.velocityTolerance, st.blendRate})
        if (!Finite(v)) return;
    // Motion following needs the host's place for the track.
    const bool motion = st.followMotion != 0 && st.trackPlace != nullptr;

    // 2. The radius of action.
    float r = st.radius;
    if (st.radiusProfile != nullptr) {
        const float m = ProfileMaximum(st.radiusProfile);
        if (m < 1.0f) r = r * m;
    }
    if (!(r > 0.0f) && !motion) return;

    // 3. Step factor and the parameters the workers read.
    SplineFollowParams prm;
    prm.stepFactor = SplineFollowStepFactor(stepTime);
    prm.radius = r;
    prm.radiusSquared = r * r;
    prm.rawRadius = st.radius;
    prm.rawRadiusSquared = st.radius * st.radius;
    prm.speedSquared = st.speed * st.speed;
    prm.follow = st.followStrength * prm.stepFactor;
    prm.radial = st.radialStrength * prm.stepFactor;
    prm.swirl = st.swirlStrength * prm.stepFactor;
    prm.radiusProfile = st.radiusProfile;
    prm.speedProfile = st.speedProfile;
    prm.followProfile = st.followProfile;
    prm.followFalloff = st.followFalloff;
    prm.radialProfile = st.radialProfile;
    prm.swirlProfile = st.swirlProfile;
    prm.swirlFalloff = st.swirlFalloff;
    prm.curvatureBlend = st.curvatureBlend;
    prm.velocityTolerance = st.velocityTolerance;
    prm.blendRate = st.blendRate;
    prm.followMotion = motion;
    const bool anyStrength = prm.follow != 0.0f || prm.radial != 0.0f || prm.swirl != 0.0f;
    if (!anyStrength && !motion) return;

    // 4. Arc lengths serve the profiles along the curve and the motion term.
    const bool arcNeeded = st.radiusProfile || st.followProfile || st.radialProfile || st.swirlProfile ||
                           st.speedProfile || motion;

    // 5. The grid's world box less one voxel on every side.
    const float h = voxelSize;
    SDPoint3 boxMin(gridAxis[0].origin - halfLmax.x + h, gridAxis[1].origin - halfLmax.y + h, gridAxis[2].origin + h);
    SDPoint3 boxMax(gridAxis[0].origin + gridAxis[0].L - halfLmax.x - h,
                    gridAxis[1].origin + gridAxis[1].L - halfLmax.y - h, gridAxis[2].origin + gridAxis[2].L - h);
    const SDPoint3 gridMin = boxMin;

    // 6. The previous curve's track serves this call only.
    TrackPtr previousTrack;
    const SplineFollowTrack* before = nullptr;  // the motion term's previous track
    std::vector<float> beforeKnots;
    if (motion && st.usePreviousCurve) {
        if (previousCurve == nullptr) throw kSplineFollowNoPreviousCurve;
        std::vector<float> prevKnots;
        if (CheckSplineCurve(previousCurve->degree, previousCurve->knots, previousCurve->points,
                             SplineCurveUse::Force, prevKnots)) {
            SplineCurveSampler prevSampler(previousCurve->degree);
            const SplineCurveView prevView =
                MakeCurveView(prevSampler, previousCurve->degree, prevKnots.data(), previousCurve->points.data(),
                              static_cast<int>(previousCurve->points.size()));
            std::vector<float> table;
            BuildTrackTable(prevView, table);
            previousTrack = MakeTrack(previousCurve->degree, prevKnots, previousCurve->points, table);
            if (UsableTrack(previousTrack.get(), beforeKnots)) before = previousTrack.get();
        }
    } else if (motion) {
        if (UsableTrack(*st.trackPlace, beforeKnots)) before = *st.trackPlace;
    }

    // 7.-8. The segments of this call's curve, and its track.
    CurveSegmentContext context;
    context.halfVoxelSquared = static_cast<float>((static_cast<double>(h) * 0.5) * (static_cast<double>(h) * 0.5));
    context.segmentBudget = 3 * static_cast<int32_t>(points.size());
    KVR_RStarTree3D tree;
    SplineCurveSampler curveSampler(degree);
    SplineCurveSampler scratch(degree);
    SplineCurveSampler segmentStore(degree);
    const SplineCurveView curveView =
        MakeCurveView(curveSampler, degree, curveKnots.data(), points.data(), static_cast<int>(points.size()));
    std::vector<SplineSegment> segments;
    std::vector<float> newTable;
    float chordTolerance = 0.0f;
    const bool built = BuildCurveSegments(curveView, arcNeeded, tree, scratch, segmentStore, chordTolerance, boxMin,
                                          boxMax, r, segments, motion ? &newTable : nullptr, context);
    TrackPtr newTrack;
    if (motion) newTrack = MakeTrack(degree, curveKnots, points, newTable);

    // 14./15. The new track replaces the placed one, which loses only its table.
    const auto placeNewTrack = [&] {
        if (!motion) return;
        SplineFollowTrack* old = *st.trackPlace;
        if (old != nullptr) {
            delete[] old->table;
            old->table = nullptr;
            old->entryCount = 0;
        }
        *st.trackPlace = newTrack.release();
    };

    // 9.
    if (!built || !(r > 0.0f)) {
        placeNewTrack();
        return;
    }

    // 11. The voxels of the clipped box, on the lattice of the grid box.
    SplineFollowShared sh;
    int64_t blockCount = 1;
    for (int a = 0; a < 3; ++a) {
        const float lo[3] = {boxMin.x, boxMin.y, boxMin.z};
        const float hi[3] = {boxMax.x, boxMax.y, boxMax.z};
        const float g[3] = {gridMin.x, gridMin.y, gridMin.z};
        const int32_t last = N[a] - 2;  // box cells map to grid cells 1 .. N - 2
        const double first = std::floor((static_cast<double>(lo[a]) - g[a]) / h + 0.5);
        const double end = std::floor((static_cast<double>(hi[a]) - g[a]) / h + 0.5);
        const int32_t o = static_cast<int32_t>(std::clamp(first, 0.0, static_cast<double>(last)));
        const int32_t e = static_cast<int32_t>(std::clamp(end, static_cast<double>(o), static_cast<double>(last)));
        sh.offset[a] = o;
        sh.size[a] = e - o;
        sh.blocks[a] = (sh.size[a] + 7) / 8;
        blockCount *= sh.blocks[a];
    }
    const bool anyVoxels = sh.size[0] >= 1 && sh.size[1] >= 1 && sh.size[2] >= 1;
    if (!anyVoxels) {
        placeNewTrack();
        return;
    }
    sh.blockCount = blockCount;
    sh.boxMin = SDPoint3(gridMin.x + static_cast<float>(sh.offset[0]) * h, gridMin.y + static_cast<float>(sh.offset[1]) * h,
                         gridMin.z + static_cast<float>(sh.offset[2]) * h);
    int threads = std::clamp(static_cast<int>(threadCount), 1, StepBarrier::kMaxThreads);
    if (blockCount < 2 * static_cast<int64_t>(threads))
        threads = static_cast<int>(std::max<int64_t>(1, blockCount / 4));

    // 10. Force arrays (the output velocity fields unless a base object owns them or
    // one is missing), the mask, and the guide velocity of the motion term.
    const size_t cells = static_cast<size_t>(cellCount);
    std::vector<float> ownForce[3];
    float* out[3] = {GetField(FIELD_OUT_VELOCITY_X), GetField(FIELD_OUT_VELOCITY_Y), GetField(FIELD_OUT_VELOCITY_Z)};
    const bool useOutputs = baseObject == nullptr && out[0] && out[1] && out[2];
    for (int a = 0; a < 3; ++a) {
        if (useOutputs) {
            std::fill(out[a], out[a] + cells, 0.0f);
            sh.force[a] = out[a];
        } else {
            ownForce[a].assign(cells, 0.0f);
            sh.force[a] = ownForce[a].data();
        }
    }
    std::vector<uint8_t> mask(cells, 0);
    sh.mask = mask.data();

    SplineFollowMotion motionViews;
    std::vector<float> guide[3];
    std::unique_ptr<SplineCurveSampler> beforeSampler;
    if (before != nullptr && newTrack && newTrack->entryCount >= 2) {
        beforeSampler = std::make_unique<SplineCurveSampler>(before->curve.degree);
        motionViews.previousCurve = MakeCurveView(*beforeSampler, before->curve.degree, beforeKnots.data(),
                                                  before->curve.points.data(),
                                                  static_cast<int>(before->curve.points.size()));
        motionViews.previousTable = before->table;
        motionViews.previousCount = before->entryCount;
        motionViews.newCurve = curveView;
        motionViews.newTable = newTrack->table;
        motionViews.newCount = newTrack->entryCount;
        for (int a = 0; a < 3; ++a) {
            guide[a].assign(cells, 0.0f);
            sh.guide[a] = guide[a].data();
        }
        sh.motion = &motionViews;
    }

    // The carry buffer, unless the helper made it for a smaller grid.
    if (splineFollowVelocity != nullptr) {
        const uint64_t codes = SplineFollowBufferCodes(splineFollowVelocity);
        if (codes == 0 || codes >= 3 * static_cast<uint64_t>(cellCount)) sh.carry = splineFollowVelocity;
    }

    sh.object = this;
    sh.params = &prm;
    sh.curve = &context;
    sh.segments = &segments;
    sh.segmentViews.reserve(segments.size());
    for (size_t k = 0; k < segments.size(); ++k)
        sh.segmentViews.push_back(MakeBezierView(segmentStore, static_cast<int>(k)));
    sh.chordTolerance = chordTolerance;
    sh.voxelSize = h;
    sh.halfVoxelSquared = context.halfVoxelSquared;
    sh.dt = stepTime;
    sh.stride = TraceStride(advectionStride);
    for (int a = 0; a < 3; ++a) {
        sh.N[a] = N[a];
        sh.velocity[a] = velocity[a];
    }
    sh.strideX = strideX;
    sh.flags = flags;
    sh.corners[0] = int64_t{N[2]} + 1;
    sh.corners[1] = strideX + 1;
    sh.corners[2] = strideX + N[2];
    sh.corners[3] = strideX + N[2] + 1;

    // 12. One copy of the flat tree per worker.
    std::deque<SplineFollowThreadState> states;
    {
        KVR_RStarTree3DFlat flat;
        KVR_RStarTree3D::Flatten(flat, tree);
        for (int i = 0; i < threads; ++i) {
            states.emplace_back(degree);
            states.back().tree = flat;
            states.back().positions.reserve(512);
            states.back().candidates.resize(512);
        }
    }

    // 13.
    RunSplineFollowThreads(sh, states, threads, splineFollowStarter);

    // 14.
    placeNewTrack();
}
