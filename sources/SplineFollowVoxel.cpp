// The per-voxel mathematics of the spline-follow force: the force of a voxel from its
// nearest curve point (pass 1), the masked trilinear sample of the force arrays, and
// the velocity blend of pass 2.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "core/SmokeDynamicsMem.h"
#include "core/TraceGuards.h"
#include "core/VoxelFlags.h"
#include "sources/SplineClosestPoint.h"
#include "sources/SplineFollowForce.h"
#include "sources/SplineHalf.h"
#include "sources/SplineVector.h"

using spline::Add;
using spline::Cross;
using spline::Dot;
using spline::LengthSquared;
using spline::Scale;
using spline::Sub;

float SplineFollowStepFactor(float dt)
{
    const double n = 1.0 / static_cast<double>(dt) + 0.5;
    if (!(n >= 1.0) || n >= 7.0) return 0.88f;
    switch (static_cast<int>(n)) {
    case 1: return 1.0f;
    case 2: return 0.94f;
    case 3: return 0.91f;
    case 4: return 0.90f;
    case 5:
    case 6: return 0.89f;
    default: return 0.88f;
    }
}

// Rounds fraction · 1022 to the nearest index and clamps it to 0..1022. For example, 0.5 gives
// 511.5, which truncates to 511, and 1.0 gives 1022.5, which clamps to 1022. Negative and NaN
// fractions give 0.
int SplineProfileIndex(float fraction)
{
    const float x = fraction * 1022.0f + 0.5f;
    if (!(x > 0.0f)) return 0;  // NaN too
    if (x >= 1022.0f) return 1022;
    return static_cast<int>(x);
}

namespace {

// Any of these flags makes the voxel's candidate list be cleared, so its force, mask, guide and
// carry entries are not written.
constexpr uint16_t kUntouchedFlags = VOXEL_OBSTACLE | VOXEL_SOURCE | VOXEL_WALL;

/// Arc-length fraction of parameter u within span `span` (0 without arc lengths or when
/// the curve has no length).
float ArcFraction(const CurveSegmentContext& c, int32_t span, float u)
{
    // Each span owns a block of entries starting at 16 · span. For example, u = 0.3 gives x = 4.8,
    // i = 4 and w = 0.8, so arc is entry 4 plus 0.8 of the step to entry 5.
    if (c.arcTable.empty() || !(c.totalLength > 0.0f)) return 0.0f;
    const float x = 16.0f * std::clamp(u, 0.0f, 1.0f);
    const int i = std::min(static_cast<int>(x), 16);
    const size_t base = 16 * static_cast<size_t>(span);
    float arc;
    // i reaches 16 only when u is clamped to 1, and then the single entry at offset 16 is used
    // without interpolation.
    if (i + 1 >= 17) {
        arc = c.arcTable[base + static_cast<size_t>(i)];
    } else {
        const float w = x - static_cast<float>(i);
        const float a = c.arcTable[base + static_cast<size_t>(i)];
        const float b = c.arcTable[base + static_cast<size_t>(i) + 1];
        arc = a + (b - a) * w;
    }
    return arc / c.totalLength;
}

/// The track lookup: 1 at and beyond the last entry, else the linear interpolation of
/// the two entries around (count - 1) s.
float TrackLookup(const float* table, int32_t count, float s)
{
    // For example, with count = 5 and s = 0.6, x is 2.4, so the result is table[2] plus 0.4 of the
    // step to table[3]. NaN or negative s returns table[0].
    const float x = static_cast<float>(count - 1) * s;
    if (!(x >= 0.0f)) return table[0];
    if (x >= static_cast<float>(count - 1)) return 1.0f;
    const int i = static_cast<int>(x);
    // Keeps table[i + 1] within the count entries if rounding in the cast lands i on the last
    // index.
    if (i >= count - 1) return 1.0f;
    const float w = x - static_cast<float>(i);
    return table[i] + (table[i + 1] - table[i]) * w;
}

// Written with comparisons, so NaN fails both tests and becomes 0.
float ClampUnit(float v) { return v >= 0.0f ? (v <= 1.0f ? v : 1.0f) : 0.0f; }

}  // namespace

// Walks the block in the same order (x outermost, z innermost) in which Pass1 filled
// state.positions, so q indexes positions and candidates together. Results go to the global voxel
// v in the force, mask, guide and carry arrays.
void ComputeVoxelCurveForce(const SplineFollowShared& sh, SplineFollowThreadState& state, const int32_t first[3],
                            const int32_t count[3])
{
    const SplineFollowParams& prm = *sh.params;
    const CurveSegmentContext& curve = *sh.curve;
    const int32_t ny = sh.N[1], nz = sh.N[2];
    const float h = sh.voxelSize;
    size_t q = 0;
    for (int32_t i = 0; i < count[0]; ++i)
        for (int32_t j = 0; j < count[1]; ++j)
            for (int32_t l = 0; l < count[2]; ++l, ++q) {
                // Global indices sit one past offset + first + i, matching the range offset + 1
                // ... that Pass2 walks.
                const int64_t gx = int64_t{sh.offset[0]} + first[0] + i + 1;
                const int64_t gy = int64_t{sh.offset[1]} + first[1] + j + 1;
                const int64_t gz = int64_t{sh.offset[2]} + first[2] + l + 1;
                const int64_t v = (gx * ny + gy) * nz + gz;
                std::vector<SegmentCandidate>& list = state.candidates[q];

                // 1. Solid and source voxels, and voxels out of reach, stay as they are.
                if ((sh.flags[v] & kUntouchedFlags) != 0) list.clear();
                // The front candidate's value is taken as the smallest bound. If even it exceeds
                // radiusSquared, no segment can be in reach.
                if (list.empty() || list.front().value > prm.radiusSquared) continue;

                // 2. The nearest point among the candidates that can still beat the best.
                const SDPoint3& centre = state.positions[q];
                const KVR_Point p{centre.x, centre.y, centre.z};
                float best = FLT_MAX;
                KVR_Point nearest = p;
                float bestT = 0.0f;
                int32_t bestSegment = -1;
                for (const SegmentCandidate& c : list) {
                    // Stops at the first candidate whose bound exceeds the best distance so far.
                    // The 1.0001 slack keeps candidates that tie within float rounding.
                    if (static_cast<double>(c.value) > static_cast<double>(best) * 1.0001) break;
                    KVR_Point found = p;
                    float t = 0.0f;
                    const float d2 = ClosestPointOnSegment(sh.segmentViews[static_cast<size_t>(c.segment)], found,
                                                           state.sampler, t, sh.halfVoxelSquared);
                    if (d2 < best) {
                        best = d2;
                        nearest = found;
                        bestT = t;
                        bestSegment = c.segment;
                    }
                }
                // No candidate gave a distance below FLT_MAX, so the voxel is left untouched.
                if (bestSegment < 0) continue;

                // 3. Parameter within the span, arc fraction and the local radius.
                const SplineSegment& seg = (*sh.segments)[static_cast<size_t>(bestSegment)];
                // Maps the segment parameter bestT into the span parameter between seg.start and
                // seg.end.
                const float u = seg.start + (seg.end - seg.start) * bestT;
                const float s = ArcFraction(curve, seg.span, u);
                float R;
                if (prm.radiusProfile != nullptr) {
                    const float c = SplineProfileValue(prm.radiusProfile, s);
                    // The profile scales the radius. For example, with c = 0.5 and rawRadius = 2,
                    // R is 1, and a voxel at distance 1.5 (best = 2.25 > 0.25 · 4) is skipped.
                    if (best > c * c * prm.rawRadiusSquared) continue;
                    R = c * prm.rawRadius;
                } else {
                    if (best > prm.rawRadiusSquared) continue;
                    R = prm.rawRadius;
                }
                // A zero, negative or NaN radius skips the voxel, which also keeps the division in
                // E finite.
                if (!(R > 0.0f)) continue;

                // 4. Distance relative to the local radius.
                const float E = ((prm.follow != 0.0f && prm.followFalloff != nullptr) || prm.swirl != 0.0f ||
                                 prm.radial != 0.0f)
                                    ? std::sqrt(best) / R
                                    : 1.0f;

                // 5. Frenet frame of the span at u.
                KVR_Point T = EvalBezierPoint(curve.FirstDerivative(seg.span), u, state.sampler);
                // The curve's first and second derivatives at u go through FrenetFrame. Its
                // returned curvature and the resulting T and N are used as the frame below.
                KVR_Point N = EvalBezierPoint(curve.SecondDerivative(seg.span), u, state.sampler);
                const float kappa = FrenetFrame(T, N);

                // 6. Curvature seen from the voxel.
                const KVR_Point d = Sub(p, nearest);
                // rho is the radius of curvature, capped at 10000 for a nearly straight curve.
                const double rho = std::fabs(kappa) > 1e-4f ? 1.0 / static_cast<double>(kappa) : 10000.0;
                // a is minus the voxel offset along N, so e = rho + a is the radius seen from the
                // voxel. For example, rho = 2 with an offset of 0.5 along N gives a = -0.5, e =
                // 1.5, lambda ≈ 0.667 and ratio = 0.75.
                const double a = -static_cast<double>(Dot(N, d));
                const double e = rho + a;
                const double sigma = e >= 0.0 ? 1.0 : -1.0;
                // Near the centre of curvature lambda is capped at ±1000, and sigma keeps the sign
                // of e.
                const double lambda = std::fabs(e) < 1e-4 ? sigma * 1000.0 : 1.0 / e;
                const double ratio = std::fabs(rho) < 1e-4 ? 1000.0 : a / rho + 1.0;

                // 7. Blends of the curvature and the tangent weight.
                const double k = prm.curvatureBlend;
                // A quadratic blend of kappa and lambda with weights (1-k)², 2k(1-k) and k². The
                // middle term is sqrt|lambda · kappa| carrying the sign of e. k = 0 gives kappa
                // and k = 1 gives lambda.
                const float kappaB = static_cast<float>(std::sqrt(std::fabs(lambda * kappa)) * 2.0 * k * (1.0 - k) * sigma +
                                                        k * k * lambda + (1.0 - k) * (1.0 - k) * kappa);
                // The tangent weight is 1 at k = 0 and equals ratio at k = 1.
                const float tau = static_cast<float>(k * ratio + (1.0 - k));

                // 8. Follow term.
                const float I = prm.follow != 0.0f ? SplineProfileValue(prm.followProfile, s) *
                                                         SplineProfileValue(prm.followFalloff, E)
                                                   : 0.0f;
                const float v2 = prm.speedSquared * SplineProfileValue(prm.speedProfile, s);
                // F = follow · I · (N · v2 · kappaB + T · tau): a term toward the curve's normal
                // scaled by speed² and curvature, plus a tangent term.
                KVR_Point F = Scale(Add(Scale(N, v2 * kappaB), Scale(T, tau)), prm.follow * I);

                // 9. Swirl term.
                const KVR_Point dHat = spline::Normalize(d);
                // Cross(dHat, T) points around the curve, so this term circles the voxel about it.
                const float H = prm.swirl != 0.0f ? E * SplineProfileValue(prm.swirlProfile, s) *
                                                        SplineProfileValue(prm.swirlFalloff, E)
                                                  : 0.0f;
                F = Add(F, Scale(Cross(dHat, T), prm.swirl * H));

                // 10. The curve's own motion, across the curve.
                if (sh.motion != nullptr && sh.guide[0] != nullptr) {
                    const SplineFollowMotion& m = *sh.motion;
                    const KVR_Point before = EvalBSplinePoint(
                        m.previousCurve, ClampUnit(TrackLookup(m.previousTable, m.previousCount, s)), state.sampler);
                    const KVR_Point now =
                        EvalBSplinePoint(m.newCurve, ClampUnit(TrackLookup(m.newTable, m.newCount, s)), state.sampler);
                    KVR_Point D = Sub(now, before);
                    if (std::isnan(D.x)) D.x = 0.0f;
                    if (std::isnan(D.y)) D.y = 0.0f;
                    if (std::isnan(D.z)) D.z = 0.0f;
                    const float g = prm.stepFactor;
                    // For h below 1 the factor grows toward g as h falls. For example, h = 0.5
                    // gives 0.5341 / 5.336 + 0.8399 ≈ 0.94 · g.
                    const float gamma = h < 1.0f ? (0.5341f / (1.0f / h + 3.336f) + 0.839898f) * g : g;
                    const KVR_Point V = Scale(D, gamma * 1.3f / sh.dt);
                    // G keeps only the part of V across the curve. It is stored in the guide
                    // arrays that UpdateVoxelVelocity reads in step 8, and is also added to the
                    // force.
                    const KVR_Point G = Sub(V, Scale(T, Dot(T, V)));
                    sh.guide[0][v] = G.x;
                    sh.guide[1][v] = G.y;
                    sh.guide[2][v] = G.z;
                    F = Add(F, G);
                }

                // 11. The force and the mark.
                sh.force[0][v] = F.x;
                sh.force[1][v] = F.y;
                sh.force[2][v] = F.z;
                // A nonzero mask marks the voxel as forced. Pass2, SampleForceTrilinear and the
                // trace's blocked test skip or reject voxels whose mask is 0.
                sh.mask[v] = 15;

                // 12. The radial carry velocity, in voxels per unit time.
                if (sh.carry != nullptr) {
                    const float c = prm.radial != 0.0f ? E * SplineProfileValue(prm.radialProfile, s) : 0.0f;
                    const float scale = prm.radial * c;
                    // carry holds three half floats per voxel, starting at 3 · v.
                    uint16_t* out = sh.carry + 3 * v;
                    out[0] = FloatToHalf(scale * dHat.x / h);
                    out[1] = FloatToHalf(scale * dHat.y / h);
                    out[2] = FloatToHalf(scale * dHat.z / h);
                }
            }
}

// Positions are in voxel units with cell centres at +0.5. For example, c = 3.7 gives index 3 and
// weight 0.2. At or below 0.5 the index is 0 with weight 0, and at or above n - 0.5 the index is n
// - 2 with weight 1.
KVR_Point SampleForceTrilinear(const SplineFollowShared& sh, float x, float y, float z, const KVR_Point& f0)
{
    const float pos[3] = {x, y, z};
    int32_t index[3];
    float weight[3];
    for (int a = 0; a < 3; ++a) {
        const float c = pos[a];
        const int32_t n = sh.N[a];
        if (!(c > 0.5f)) {  // NaN too
            index[a] = 0;
            weight[a] = 0.0f;
        } else if (c >= static_cast<float>(n) - 0.5f) {
            index[a] = n - 2;
            weight[a] = 1.0f;
        } else {
            index[a] = static_cast<int32_t>(c - 0.5f);
            weight[a] = c - 0.5f - static_cast<float>(index[a]);
        }
    }
    // The corners combining two axes take their offsets from sh.corners. RunSplineFollowThreads
    // copies the same offsets into the smear kernels.
    const int64_t base = index[0] * sh.strideX + int64_t{index[1]} * sh.N[2] + index[2];
    const int64_t nz = sh.N[2];
    // Corners in the order (dx, dy, dz) = 000, 001, 010, 011, 100, 101, 110, 111.
    const int64_t offsets[8] = {0, 1, nz, sh.corners[0], sh.strideX, sh.corners[1], sh.corners[2], sh.corners[3]};
    double sum[3] = {0.0, 0.0, 0.0};
    double total = 0.0;
    for (int c = 0; c < 8; ++c) {
        const int64_t e = base + offsets[c];
        // Solid or unmarked corners are dropped and the remaining weights renormalised. If only
        // corner 000 remains, its force is returned as is.
        if ((sh.flags[e] & VOXEL_SOLID) != 0 || sh.mask[e] == 0) continue;
        const float wx = (c & 4) ? weight[0] : 1.0f - weight[0];
        const float wy = (c & 2) ? weight[1] : 1.0f - weight[1];
        const float wz = (c & 1) ? weight[2] : 1.0f - weight[2];
        const float w = wx * wy * wz;
        total += w;
        sum[0] += static_cast<double>(w) * sh.force[0][e];
        sum[1] += static_cast<double>(w) * sh.force[1][e];
        sum[2] += static_cast<double>(w) * sh.force[2][e];
    }
    // With no usable corner the caller's fallback force f0 is returned.
    if (total == 0.0) return f0;
    const double inv = 1.0 / total;
    return {static_cast<float>(sum[0] * inv), static_cast<float>(sum[1] * inv), static_cast<float>(sum[2] * inv)};
}

// Traces the voxel centre back through the force field, samples the upstream force, and blends the
// stored velocity toward the voxel's own force plus the rotated force difference. The result is
// written only to voxel v, so Pass2's threads, each holding its own x planes, never write the same
// entry.
void UpdateVoxelVelocity(const SplineFollowShared& sh, int32_t x, int32_t y, int32_t z, int64_t v)
{
    const SplineFollowParams& prm = *sh.params;
    const float h = sh.voxelSize;
    const float dt = sh.dt;
    const KVR_Point f0{sh.force[0][v], sh.force[1][v], sh.force[2][v]};
    GridDims dims;
    dims.nx = sh.N[0];
    dims.ny = sh.N[1];
    dims.nz = sh.N[2];
    dims.strideX = sh.strideX;
    // A position the trace may not take: outside the grid (tested first), an obstacle,
    // or a voxel the force did not mark.
    const auto blocked = [&](float px, float py, float pz) {
        // The inside test runs first so that TraceCellIndexInside is only asked for positions
        // within the grid.
        if (!TraceInsideGrid(dims, px, py, pz)) return true;
        const int64_t e = TraceCellIndexInside(dims, px, py, pz);
        return (sh.flags[e] & VOXEL_OBSTACLE) != 0 || sh.mask[e] == 0;
    };

    // 1.-2. Trace back through the force field.
    float p[3] = {static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f, static_cast<float>(z) + 0.5f};
    // For dt at or below 1e-7 there is no trace, and the upstream sample is taken at the voxel
    // centre.
    if (dt > 1e-7f) {
        float rest = dt;
        TraceSubSteps steps(TraceSubStepLimit(dims, sh.stride));
        KVR_Point f = f0;
        bool first = true;
        for (;;) {
            if (!first) f = SampleForceTrilinear(sh, p[0], p[1], p[2], f0);
            first = false;
            const float f2 = LengthSquared(f);
            // Each substep moves at most stride voxels: D · |f| ≤ stride · h. For example, stride
            // 1, h = 0.1 and |f| = 5 limit D to 0.02. A near-zero force spends all of rest in one
            // step without moving.
            const float D = f2 > 1e-7f ? std::min(rest, sh.stride * h / std::sqrt(f2)) : rest;
            // Dividing by h turns the world displacement D · f into voxel units.
            float q[3] = {p[0] - D * f.x / h, p[1] - D * f.y / h, p[2] - D * f.z / h};
            if (blocked(q[0], q[1], q[2])) {
                SmokeDynamicsMem* o = sh.object;
                // TracePullBack gets the blocked test and a step-out-of-obstacle callback. The
                // trace then ends at whatever position it leaves in q.
                TracePullBack(p[0], p[1], p[2], &q[0], &q[1], &q[2], blocked,
                              [o](float sx, float sy, float sz, float* ex, float* ey, float* ez) {
                                  o->MMCStepOutOfObstacle(sx, sy, sz, ex, ey, ez);
                              });
                p[0] = q[0];
                p[1] = q[1];
                p[2] = q[2];
                break;
            }
            p[0] = q[0];
            p[1] = q[1];
            p[2] = q[2];
            const float before = rest;
            rest -= D;
            if (rest <= 1e-7f) break;
            // The substep counter built from TraceSubStepLimit can end the trace before rest runs
            // out.
            if (!steps.Advance(before, rest)) break;
        }
    }

    // 3. The force upstream.
    const KVR_Point f1 = SampleForceTrilinear(sh, p[0], p[1], p[2], f0);

    // 4. How far the velocity is from the force already.
    const KVR_Point vel{sh.velocity[0][v], sh.velocity[1][v], sh.velocity[2][v]};
    const float f0Length = std::sqrt(LengthSquared(f0));
    const float scale = f0Length * prm.velocityTolerance;
    // J measures how far the velocity is from f0 relative to |f0| · velocityTolerance. A near-zero
    // scale counts as fully far (J = 1).
    float J = scale < 1e-5f ? 1.0f : std::sqrt(LengthSquared(Sub(vel, f0))) / scale;
    if (!(J >= 0.0f)) J = 1.0f;  // overflowing lengths (inf / inf) count as far away
    // For example, J = 0.5 and dt = 1 give alpha = 0.5. J ≥ 1 gives alpha = 0 for positive dt, so
    // the blend aims at f0 alone.
    const float alpha = std::pow(1.0f - std::min(J, 1.0f), dt);

    // 5. The difference of the two forces, rotated from the upstream direction into
    // the voxel's.
    KVR_Point d = Sub(f0, f1);
    // The rotation turns by minus the angle between f0 and f1 about f0 × f1, which carries f1's
    // direction onto f0's, and d is rotated with it.
    const KVR_Point axis = Cross(f0, f1);
    const auto any = [](const KVR_Point& a) { return a.x != 0.0f || a.y != 0.0f || a.z != 0.0f; };
    const float f1Length = std::sqrt(LengthSquared(f1));
    const float cosine = Dot(f0, f1) / (f1Length * f0Length);
    const KVR_Point n = spline::Normalize(axis);
    // Forces so large that their squares overflow give no usable angle: d stays.
    if (any(axis) && any(f1) && any(f0) && std::isfinite(cosine) && TraceFinite(n.x, n.y, n.z)) {
        // The clamp keeps acos defined when rounding pushes the cosine just past ±1.
        const float c = std::clamp(cosine, -1.0f, 1.0f);
        const float theta = std::acos(c);
        const float sn = std::sin(-theta * 0.5f);
        const spline::Quaternion r{std::cos(-theta * 0.5f), n.x * sn, n.y * sn, n.z * sn};
        const spline::Quaternion rotated =
            spline::Multiply(spline::Multiply(r, spline::Quaternion{0.0f, d.x, d.y, d.z}), spline::Conjugate(r));
        d = {rotated.x, rotated.y, rotated.z};
    }

    // 6.-7. The blend.
    double b;
    // Other steps compound the rate per unit time: b = 1 - (1 - blendRate)^dt. For example, a rate
    // of 0.2 with dt = 0.5 gives b ≈ 0.106. Only the dt = 1 branch keeps a blendRate above 1
    // unclamped.
    if (dt == 1.0f) {
        b = prm.blendRate;
    } else {
        const double base = std::max(1.0 - static_cast<double>(prm.blendRate), 0.0);
        b = 1.0 - std::pow(base, static_cast<double>(dt));
    }
    const float bf = static_cast<float>(b);
    const float keep = static_cast<float>(1.0 - b);
    float out[3];
    const float vin[3] = {vel.x, vel.y, vel.z};
    const float dd[3] = {d.x, d.y, d.z};
    const float ff[3] = {f0.x, f0.y, f0.z};
    // out = b · (alpha · (vel + d) + (1 - alpha) · f0) + (1 - b) · vel.
    for (int a = 0; a < 3; ++a) out[a] = bf * ((vin[a] + dd[a]) * alpha + ff[a] * (1.0f - alpha)) + keep * vin[a];

    // 8. The curve's motion replaces the velocity's component along it.
    if (sh.guide[0] != nullptr) {
        const KVR_Point w{sh.guide[0][v], sh.guide[1][v], sh.guide[2][v]};
        const float w2 = LengthSquared(w);
        if (w2 != 0.0f) {
            // Swaps the velocity's component along w for w itself. For example, w = (1, 0, 0) and
            // out = (3, 2, 0) give along = 3 and out = (1, 2, 0).
            const float along = (out[0] * w.x + out[1] * w.y + out[2] * w.z) / w2;
            out[0] = out[0] - w.x * along + w.x;
            out[1] = out[1] - w.y * along + w.y;
            out[2] = out[2] - w.z * along + w.z;
        }
    }
    // Only voxel v's velocity is written, and the force arrays stay read-only here, as Pass2
    // relies on.
    for (int a = 0; a < 3; ++a) sh.velocity[a][v] = out[a];
}
