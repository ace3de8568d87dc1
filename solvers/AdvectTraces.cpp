// The straight-line traces of the advanced advection.
//
// A trace keeps the velocity it started with and moves one voxel per sub-step, so it
// needs no velocity sample along the way. Each thread writes only its own planes of
// the output and sets VOXEL_TRACE_LIMITED only on its own cells, while it reads the
// flags of any cell; flag accesses are relaxed atomics for that reason (the bits a
// trace tests never change during a pass).
#include "solvers/AdvectTraces.h"

#include <algorithm>
#include <cmath>

#include "solvers/AdvectionSupport.h"

using namespace advection;

namespace {

// Picks which arrays a trace reads and writes: Field and Texture use from/to, while Color uses the
// three fromColor/toColor channel pairs.
enum class Target { Field, Texture, Color };

// One pass's settings. Trace returns without writing anything if the pointers its target needs are
// null.
struct TraceJob {
    Target target;
    int kind = 1;       ///< Field: 0 velocity component, else scalar
    int component = 0;  ///< Texture: 0, 1, 2
    float sign = 1.0f;  ///< +1 against the velocity, -1 along it
    const float* from = nullptr;
    float* to = nullptr;
    const uint16_t* fromColor[3] = {};
    uint16_t* toColor[3] = {};
};

// Thread t of n handles the interior planes x = t+1, t+1+n, and so on. In each cell it freezes a
// start velocity, walks a straight line from the cell centre, and samples the input where the walk
// ends. It writes the output and sets VOXEL_TRACE_LIMITED only for its own cells.
void Trace(SmokeDynamicsMem& o, int t, int n, const TraceJob& job)
{
    o.CheckCancel(t, n);
    GridDims d;
    uint16_t* flags = U16Field(o, FIELD_FLAGS);
    const float* vel[3] = {FloatField(o, FIELD_VELOCITY_X), FloatField(o, FIELD_VELOCITY_Y),
                           FloatField(o, FIELD_VELOCITY_Z)};
    if (!KernelGridOf(o, d) || !flags || !vel[0] || !vel[1] || !vel[2]) return;
    if (job.target == Target::Color) {
        for (int c = 0; c < 3; ++c)
            if (!job.fromColor[c] || !job.toColor[c]) return;
    } else if (!job.from || !job.to) {
        return;
    }

    const SplineFollow spline = SplineFollowOf(o);
    const bool moving = o.gridMotion != 0;
    const float offset[3] = {o.gridMotionOffset[0], o.gridMotionOffset[1], o.gridMotionOffset[2]};
    const bool forward = job.sign > 0.0f;
    // Under grid motion, texture traces in either direction and forward traces of other targets
    // start displaced by the offset and re-sample the velocity there. Backward traces instead move
    // their end point after the walk.
    const bool shiftStart = moving && (job.target == Target::Texture || forward);
    // Only forward texture traces under motion can skip the walk and take their coordinates from
    // the cell position.
    const bool positionAtEdge = moving && forward && job.target == Target::Texture;
    // Texture component 2 walks through obstacles and sources.
    const bool stopsAtSolids = !(job.target == Target::Texture && job.component == 2);
    const uint16_t stopFlags = stopsAtSolids ? VOXEL_SOLID_OR_SOURCE : 0;
    // Only the magnitude of dt is used here; the direction comes from sign.
    const float time = std::fabs(o.dt);
    const bool walks = time > kTinyTime;
    const float h = o.voxelSize, invH = o.invVoxelSize;
    const float sign = forward ? 1.0f : -1.0f;
    // Caps the number of sub-steps per walk. When steps.Advance refuses to continue, the walk
    // stops and counts as limited.
    const int64_t stepLimit = TraceSubStepLimit(d, 1.0f);
    // Only InterpolateArray uses this. It is cubic for velocity-component fields (kind 0) and
    // texture component 0.
    const bool cubic = job.target == Target::Field ? job.kind == 0 : job.component == 0;
    const float maxCoord[3] = {static_cast<float>(d.nx - 1), static_cast<float>(d.ny - 1),
                               static_cast<float>(d.nz - 1)};

    // Planes 0 and nx-1 are never written. For example, with n = 4, thread 2 takes x = 3, 7, 11
    // and so on.
    for (int32_t x = t + 1; x < d.nx - 1; x += n) {
        o.CheckCancel(t, n);
        // On cancellation the thread returns, leaving its later planes unwritten.
        if (o.cancelFlag.load(std::memory_order_relaxed)) return;
        o.PausePoint(t, n);
        for (int32_t y = 1; y < d.ny - 1; ++y) {
            for (int32_t z = 1; z < d.nz - 1; ++z) {
                const int64_t c = d.Index(x, y, z);
                const uint16_t f = TraceLoadFlags(flags, c);
                const float cx = x + 0.5f, cy = y + 0.5f, cz = z + 0.5f;

                float term[3];
                spline.TermOf(x, y, z, term);
                // The spline-follow term is added to the cell's own velocity. speed and speed2 are
                // taken here, before any re-sample below, and they set the sub-step length.
                float v[3] = {vel[0][c] + term[0], vel[1][c] + term[1], vel[2][c] + term[2]};
                const float speed2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
                const float speed = std::sqrt(speed2);
                float px = cx, py = cy, pz = cz;
                if (shiftStart) {
                    px -= offset[0];
                    py -= offset[1];
                    pz -= offset[2];
                    o.SampleVelocity(&v[0], &v[1], &v[2], px, py, pz, false);
                }
                // A forward texture trace whose shifted start is on or past an edge is flagged
                // limited. It takes its coordinate from the cell's position and is not walked.
                if (positionAtEdge && AtOrBeyondEdge(d, px, py, pz)) {
                    TraceSetFlags(flags, c, VOXEL_TRACE_LIMITED);
                    float q[3];
                    TextureFromPosition(o, x, y, z, q);
                    job.to[c] = q[job.component];
                    continue;
                }

                bool limited = false;
                // Solid cells and a near-zero dt skip the walk, so the end stays at the start.
                if (!(f & VOXEL_SOLID) && walks) {
                    float remaining = time;
                    TraceSubSteps steps(stepLimit);
                    for (;;) {
                        // k is the time needed to cross one voxel, so each sub-step moves one
                        // voxel. For example, with h = 0.1, speed 2 and dt = 0.12, the sub-steps
                        // are 0.05, 0.05 and 0.02. A near-zero speed takes the whole remaining
                        // time in one step.
                        float k = speed2 > kTinyTime ? h / speed : remaining;
                        k = std::min(k, remaining);
                        // m turns time into grid units through invH, and sign flips the direction
                        // of travel.
                        const float m = sign * (k * invH);
                        const float nx = px - m * v[0], ny = py - m * v[1], nz = pz - m * v[2];
                        // A non-finite candidate is never stored, so the position stays at the
                        // last finite point.
                        if (!TraceFinite(nx, ny, nz)) {
                            limited = true;
                            break;
                        }
                        px = nx;
                        py = ny;
                        pz = nz;
                        // The walk stops at the first point outside the grid or inside a cell with
                        // stopFlags. That point is kept and is clipped or pulled back below.
                        if (!TraceInsideGrid(d, px, py, pz) ||
                            (TraceLoadFlags(flags, TraceCellIndex(d, px, py, pz, c)) & stopFlags)) {
                            limited = true;
                            break;
                        }
                        const float before = remaining;
                        remaining -= k;
                        // Written as a negated comparison so that a NaN remaining also ends the
                        // walk.
                        if (!(remaining > kTinyTime)) break;
                        if (!steps.Advance(before, remaining)) {
                            limited = true;
                            break;
                        }
                    }
                }

                // Solid cells copy their input unchanged and are never flagged.
                if (f & VOXEL_SOLID) {
                    if (job.target == Target::Color) {
                        for (int ch = 0; ch < 3; ++ch) job.toColor[ch][c] = job.fromColor[ch][c];
                    } else {
                        job.to[c] = job.from[c];
                    }
                    continue;
                }

                if (!forward && moving) {
                    px += offset[0];
                    py += offset[1];
                    pz += offset[2];
                }
                if (!TraceFinite(px, py, pz)) {
                    // Nowhere to sample: the cell itself, as a cut-short trace.
                    px = cx;
                    py = cy;
                    pz = cz;
                    limited = true;
                }
                // The sampled value is scaled by fraction. It stays 1 unless ClipSegmentToGrid
                // sets it for an end outside the grid.
                float fraction = 1.0f;
                if (!TraceInsideGrid(d, px, py, pz)) {
                    limited = true;
                    o.ClipSegmentToGrid(cx, cy, cz, &px, &py, &pz, &fraction);
                    // The clamp keeps the sample position within 0..N-1 even if the clip leaves it
                    // slightly outside.
                    px = std::clamp(px, 0.0f, maxCoord[0]);
                    py = std::clamp(py, 0.0f, maxCoord[1]);
                    pz = std::clamp(pz, 0.0f, maxCoord[2]);
                }
                // The end is pulled toward the cell centre at most nine times. If it is still in a
                // solid cell after that, it is sampled there anyway.
                if (stopsAtSolids && (TraceLoadFlags(flags, TraceCellIndex(d, px, py, pz, c)) & VOXEL_SOLID)) {
                    limited = true;
                    for (int pull = 0; pull < 9; ++pull) {
                        o.ClipStepToCell(cx, cy, cz, &px, &py, &pz);
                        if (!(TraceLoadFlags(flags, TraceCellIndex(d, px, py, pz, c)) & VOXEL_SOLID)) break;
                    }
                }
                if (limited) TraceSetFlags(flags, c, VOXEL_TRACE_LIMITED);

                if (job.target == Target::Color) {
                    // rgb starts from the cell's own colour. ColorToU16 truncates the result,
                    // clamps it to 0..65535 and maps NaN or negative values to 0.
                    SDPoint3 rgb{float(job.fromColor[0][c]), float(job.fromColor[1][c]), float(job.fromColor[2][c])};
                    o.InterpolateColor(&rgb, job.fromColor[0], job.fromColor[1], job.fromColor[2], px, py, pz);
                    job.toColor[0][c] = ColorToU16(rgb.x);
                    job.toColor[1][c] = ColorToU16(rgb.y);
                    job.toColor[2][c] = ColorToU16(rgb.z);
                } else {
                    float value = 0.0f;
                    o.InterpolateArray(&value, job.from, px, py, pz, cubic);
                    // Fading applies only to Field and Texture targets. For example, a fraction of
                    // 0.5 halves the sampled value.
                    job.to[c] = value * fraction;
                }
            }
        }
    }
}

}  // namespace

// A null object does nothing. Only the sign of signedStep is kept; signbit makes -0.0 count as a
// backward trace.
void AdvectTraceField(SmokeDynamicsMem* object, int threadIndex, int threadCount, int kind, float signedStep,
                      const float* from, float* to)
{
    if (!object) return;
    TraceJob job{Target::Field};
    job.kind = kind;
    job.sign = std::signbit(signedStep) ? -1.0f : 1.0f;
    job.from = from;
    job.to = to;
    Trace(*object, threadIndex, threadCount, job);
}

void AdvectTraceTexture(SmokeDynamicsMem* object, int threadIndex, int threadCount, int component, float signedStep,
                        const float* from, float* to)
{
    // Rejecting components outside 0..2 keeps q[job.component] in range.
    if (!object || component < 0 || component > 2) return;
    TraceJob job{Target::Texture};
    job.component = component;
    job.sign = std::signbit(signedStep) ? -1.0f : 1.0f;
    job.from = from;
    job.to = to;
    Trace(*object, threadIndex, threadCount, job);
}

// The arguments interleave source and target per channel; they are stored as index 0 red, 1 green
// and 2 blue.
void AdvectColorTrace(SmokeDynamicsMem* object, int threadIndex, int threadCount, float signedStep,
                      const uint16_t* fromR, uint16_t* toR, const uint16_t* fromG, uint16_t* toG,
                      const uint16_t* fromB, uint16_t* toB)
{
    if (!object) return;
    TraceJob job{Target::Color};
    job.sign = std::signbit(signedStep) ? -1.0f : 1.0f;
    job.fromColor[0] = fromR;
    job.fromColor[1] = fromG;
    job.fromColor[2] = fromB;
    job.toColor[0] = toR;
    job.toColor[1] = toG;
    job.toColor[2] = toB;
    Trace(*object, threadIndex, threadCount, job);
}
