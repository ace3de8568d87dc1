// Default semi-Lagrangian advection: the field kernel (scalars, colour, texture
// coordinates) and the velocity kernel.
//
// Each interior cell walks back from its centre against the velocity in sub-steps of
// at most advectionStride voxels, sampling the velocity again from the second sub-step
// on, and reads the old fields where the walk ends. Each thread writes only the output
// cells of its own x planes and reads only old fields, so the result does not depend on
// the thread count; exchanges happen on thread 0 between barriers.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/CarryBuffer.h"
#include "solvers/AdvectionSupport.h"

using namespace advection;

namespace {

/// What every sub-step of one kernel call needs.
struct Backtrace {
    SmokeDynamicsMem* o;
    GridDims d;
    const uint16_t* flags;
    float h, invH;
    float strideLength;  ///< the guarded stride times the voxel size
    int64_t stepLimit;  ///< sub-steps one trace may take

    Backtrace(SmokeDynamicsMem& object, const GridDims& dims)
        : o(&object), d(dims), flags(U16Field(object, FIELD_FLAGS)), h(object.voxelSize),
          invH(object.invVoxelSize), strideLength(TraceStride(object.advectionStride) * object.voxelSize),
          stepLimit(TraceSubStepLimit(dims, object.advectionStride))
    {
    }
};

/// A trace in progress.
struct TracePoint {
    float x, y, z;
    float t;           ///< time left
    float vx, vy, vz;  ///< velocity of the last sub-step
    int64_t count;     ///< sub-steps so far; from 1 on the velocity is sampled again
    bool left = false;   ///< the point left the grid
    bool guard = false;  ///< a guard ended the trace (no progress, too many sub-steps)
};

/// One sub-step of the backtrace. false when the trace ends: it left the grid, its
/// cell carries a stop flag, its time is used up, or a guard ended it. A sub-step that
/// would make the point non-finite is not taken.
inline bool SubStep(const Backtrace& b, TracePoint& p, const float term[3], bool hasTerm, uint16_t stopFlags,
                    TraceSubSteps& steps)
{
    if (p.count != 0) b.o->SampleVelocity(&p.vx, &p.vy, &p.vz, p.x, p.y, p.z, false);
    ++p.count;
    if (hasTerm) {
        p.vx += term[0];
        p.vy += term[1];
        p.vz += term[2];
    }
    const float speed2 = p.vx * p.vx + p.vy * p.vy + p.vz * p.vz;
    float k = speed2 > kTinyTime ? b.strideLength / std::sqrt(speed2) : p.t;
    k = std::min(k, p.t);
    const float m = k * b.invH;
    const float nx = p.x - m * p.vx, ny = p.y - m * p.vy, nz = p.z - m * p.vz;
    if (!TraceFinite(nx, ny, nz)) {
        p.guard = true;
        return false;
    }
    p.x = nx;
    p.y = ny;
    p.z = nz;
    const float before = p.t;
    p.t -= k;
    if (!TraceInsideGrid(b.d, p.x, p.y, p.z)) {
        p.left = true;
        return false;
    }
    if (stopFlags != 0 && (b.flags[TraceCellIndexInside(b.d, p.x, p.y, p.z)] & stopFlags)) return false;
    if (!steps.Advance(before, p.t)) {
        p.guard = true;
        return false;
    }
    return p.t > kTinyTime;
}

/// Pulls an end point back towards the centre until its cell carries none of solid.
inline void PullBackOutOf(SmokeDynamicsMem& o, const Backtrace& b, uint16_t solid, int64_t startCell, float cx,
                          float cy, float cz, float* x, float* y, float* z)
{
    TracePullBack(
        cx, cy, cz, x, y, z,
        [&](float px, float py, float pz) { return (b.flags[TraceCellIndex(b.d, px, py, pz, startCell)] & solid) != 0; },
        [&](float x0, float y0, float z0, float* px, float* py, float* pz) { o.ClipStepToCell(x0, y0, z0, px, py, pz); });
}

/// The quantities of the field kernel, source and output, null when absent.
struct FieldSet {
    const float* in[4] = {};  ///< fuel, oxygen, temperature, smoke
    float* out[4] = {};
    const float* tex[2][3] = {};  ///< old texture sets
    float* texOut[2][3] = {};
    const uint16_t* color[3] = {};
    uint16_t* colorOut[3] = {};
    bool hasTex[2] = {};
    bool hasColor = false;
};

constexpr FieldId kScalarIn[4] = {FIELD_FUEL, FIELD_OXYGEN, FIELD_TEMPERATURE, FIELD_SMOKE};
constexpr FieldId kScalarOut[4] = {FIELD_OUT_FIRE, FIELD_OUT_OXYGEN, FIELD_OUT_TEMPERATURE, FIELD_OUT_SMOKE};

FieldSet FieldsOf(SmokeDynamicsMem& o)
{
    FieldSet s;
    for (int q = 0; q < 4; ++q) {
        // A quantity takes part when its simulation field and its output exist.
        if (o.fieldData[kScalarIn[q]] && o.fieldData[kScalarOut[q]]) {
            s.in[q] = FloatField(o, kScalarIn[q]);
            s.out[q] = FloatField(o, kScalarOut[q]);
        }
    }
    for (int set = 0; set < 2; ++set) {
        const int first = set == 0 ? FIELD_TEXTURE_X : FIELD_TEXTURE_BX;
        const int firstOut = set == 0 ? FIELD_OUT_TEXTURE_X : FIELD_OUT_TEXTURE_BX;
        bool all = true;
        for (int a = 0; a < 3; ++a)
            all = all && o.fieldData[first + a] && o.fieldData[firstOut + a];
        s.hasTex[set] = all;
        if (!all) continue;
        for (int a = 0; a < 3; ++a) {
            s.tex[set][a] = FloatField(o, static_cast<FieldId>(first + a));
            s.texOut[set][a] = FloatField(o, static_cast<FieldId>(firstOut + a));
        }
    }
    s.hasColor = o.fieldData[FIELD_COLOR_R] && o.fieldData[FIELD_COLOR_G] && o.fieldData[FIELD_COLOR_B] &&
                 o.colorScratch[0] && o.colorScratch[1] && o.colorScratch[2];
    if (s.hasColor) {
        for (int c = 0; c < 3; ++c) {
            s.color[c] = U16Field(o, static_cast<FieldId>(FIELD_COLOR_R + c));
            s.colorOut[c] = o.colorScratch[c];
        }
    }
    return s;
}

/// The grid and the fields the velocity trace needs, or false (then no cell is
/// visited and nothing is exchanged).
bool Traceable(SmokeDynamicsMem& o, GridDims& d)
{
    return KernelGridOf(o, d) && o.fieldData[FIELD_FLAGS] && o.fieldData[FIELD_VELOCITY_X] &&
           o.fieldData[FIELD_VELOCITY_Y] && o.fieldData[FIELD_VELOCITY_Z];
}

}  // namespace

void SmokeDynamicsMem::AdvectFieldsDefault(int threadIndex, int threadCount, int /*texturesOnly*/)
{
    const int t = threadIndex, n = threadCount;
    Sync(t, n);
    Sync(t, n);

    GridDims d;
    const bool ready = Traceable(*this, d);
    const FieldSet fs = FieldsOf(*this);
    if (ready) {
        const Backtrace b(*this, d);
        const SplineFollow spline = SplineFollowOf(*this);
        const float* vel[3] = {FloatField(*this, FIELD_VELOCITY_X), FloatField(*this, FIELD_VELOCITY_Y),
                               FloatField(*this, FIELD_VELOCITY_Z)};
        const bool moving = gridMotion != 0;
        const float offset[3] = {moving ? gridMotionOffset[0] : 0.0f, moving ? gridMotionOffset[1] : 0.0f,
                                 moving ? gridMotionOffset[2] : 0.0f};
        const float step = dt;
        const bool anyTex = fs.hasTex[0] || fs.hasTex[1];
        const bool bothTex = fs.hasTex[0] && fs.hasTex[1];

        for (int32_t x = t + 1; x < d.nx - 1; x += n) {
            CheckCancel(t, n);
            if (cancelFlag.load(std::memory_order_relaxed)) break;
            PausePoint(t, n);
            for (int32_t y = 1; y < d.ny - 1; ++y) {
                for (int32_t z = 1; z < d.nz - 1; ++z) {
                    const int64_t c = d.Index(x, y, z);
                    const uint16_t f = b.flags[c];

                    // The new values start as the cell's own.
                    float value[4];
                    for (int q = 0; q < 4; ++q) value[q] = fs.in[q] ? fs.in[q][c] : 0.0f;
                    SDPoint3 color;
                    if (fs.hasColor) color = {float(fs.color[0][c]), float(fs.color[1][c]), float(fs.color[2][c])};

                    const float cx = x + 0.5f, cy = y + 0.5f, cz = z + 0.5f;
                    const float sx = cx - offset[0], sy = cy - offset[1], sz = cz - offset[2];
                    float term[3];
                    spline.TermOf(x, y, z, term);
                    const bool hasTerm = spline.buffer != nullptr;

                    // Texture coordinates entering from beyond the grid's edge come from
                    // the cell's position.
                    bool textureDone = false;
                    if (moving && bothTex && AtOrBeyondEdge(d, sx, sy, sz)) {
                        float q[3];
                        TextureFromPosition(*this, x, y, z, q);
                        for (int set = 0; set < 2; ++set)
                            for (int a = 0; a < 3; ++a) fs.texOut[set][a][c] = q[a];
                        textureDone = true;
                    }

                    TracePoint p{sx, sy, sz, step, vel[0][c], vel[1][c], vel[2][c], moving ? 1 : 0};
                    TraceSubSteps steps(b.stepLimit);
                    if (!(f & VOXEL_SOLID_OR_SOURCE) && step > kTinyTime) {
                        while (SubStep(b, p, term, hasTerm, VOXEL_SOLID_OR_SOURCE, steps)) {
                        }
                    }

                    // Texture coordinates, for every cell: the walk goes on from the end
                    // of the scalar trace with the time left, stopping only at the edge.
                    if (anyTex && !textureDone) {
                        TracePoint q = p;
                        if (!q.left && !q.guard && q.t > kTinyTime) {
                            while (SubStep(b, q, term, hasTerm, 0, steps)) {
                            }
                        }
                        float tex[2][3] = {};
                        if (!q.left) {
                            if (fs.hasTex[0]) SampleTexture(&tex[0][0], &tex[0][1], &tex[0][2], q.x, q.y, q.z);
                            if (fs.hasTex[1]) SampleTextureB(&tex[1][0], &tex[1][1], &tex[1][2], q.x, q.y, q.z);
                        } else {
                            // Beyond the edge the coordinates continue linearly from the
                            // edge cell the walk left through.
                            float ex = q.x, ey = q.y, ez = q.z, fraction;
                            ClipSegmentToGrid(cx, cy, cz, &ex, &ey, &ez, &fraction);
                            const int64_t e = TraceCellIndex(d, ex, ey, ez, c);
                            const float m = q.t * b.invH;
                            const float v[3] = {q.vx, q.vy, q.vz};
                            for (int set = 0; set < 2; ++set) {
                                if (!fs.hasTex[set]) continue;
                                for (int a = 0; a < 3; ++a) {
                                    const float shift = m * v[a];
                                    const float edge = fs.texOut[set][a][e];
                                    tex[set][a] = std::isfinite(shift) ? edge - shift : edge;
                                }
                            }
                        }
                        for (int set = 0; set < 2; ++set) {
                            if (!fs.hasTex[set]) continue;
                            for (int a = 0; a < 3; ++a) fs.texOut[set][a][c] = tex[set][a];
                        }
                    }

                    // Scalars and colour; obstacles and walls keep their own.
                    if (!(f & VOXEL_SOLID)) {
                        float ex = p.x, ey = p.y, ez = p.z;
                        bool clipped = false;
                        if (!TraceInsideGrid(d, ex, ey, ez)) {
                            // Only the share of the segment inside the grid brings smoke in.
                            float fraction;
                            ClipSegmentToGrid(cx, cy, cz, &ex, &ey, &ez, &fraction);
                            InterpolateFields(&value[0], &value[1], &value[2], &value[3], &color, ex, ey, ez);
                            for (float& v : value) v *= fraction;
                            clipped = true;
                        }
                        if (b.flags[TraceCellIndex(d, ex, ey, ez, c)] & VOXEL_SOLID) {
                            PullBackOutOf(*this, b, VOXEL_SOLID, c, cx, cy, cz, &ex, &ey, &ez);
                            InterpolateFields(&value[0], &value[1], &value[2], &value[3], &color, ex, ey, ez);
                        } else if (!clipped) {
                            InterpolateFields(&value[0], &value[1], &value[2], &value[3], &color, ex, ey, ez);
                        }
                    }

                    for (int q = 0; q < 4; ++q)
                        if (fs.out[q]) fs.out[q][c] = value[q];
                    if (fs.hasColor) {
                        fs.colorOut[0][c] = ColorToU16(color.x);
                        fs.colorOut[1][c] = ColorToU16(color.y);
                        fs.colorOut[2][c] = ColorToU16(color.z);
                    }
                }
            }
        }
    }

    Sync(t, n, [&] {
        // The buffer holds this step's force only; the next source pass makes it again.
        FreeSplineFollowBuffer(splineFollowVelocity);
        splineFollowVelocity = nullptr;
        if (ready) {
            for (int q = 0; q < 4; ++q)
                if (fs.out[q]) SwapFields(kScalarIn[q], kScalarOut[q]);
            if (fs.hasColor) {
                const size_t bytes = static_cast<size_t>(cellCount) * sizeof(uint16_t);
                for (int c = 0; c < 3; ++c)
                    std::memcpy(fieldData[FIELD_COLOR_R + c], colorScratch[c], bytes);
            }
            for (int set = 0; set < 2; ++set) {
                if (!fs.hasTex[set]) continue;
                const int first = set == 0 ? FIELD_TEXTURE_X : FIELD_TEXTURE_BX;
                const int firstOut = set == 0 ? FIELD_OUT_TEXTURE_X : FIELD_OUT_TEXTURE_BX;
                for (int a = 0; a < 3; ++a)
                    SwapFields(static_cast<FieldId>(first + a), static_cast<FieldId>(firstOut + a));
            }
        }
        CheckCancel(0, n);
    });
}

void SmokeDynamicsMem::AdvectVelocityDefault(int threadIndex, int threadCount)
{
    const int t = threadIndex, n = threadCount;
    Sync(t, n);

    GridDims d;
    const bool ready = Traceable(*this, d) && fieldData[FIELD_OUT_VELOCITY_X] && fieldData[FIELD_OUT_VELOCITY_Y] &&
                       fieldData[FIELD_OUT_VELOCITY_Z];
    if (ready) {
        const Backtrace b(*this, d);
        const SplineFollow spline = SplineFollowOf(*this);
        const float* vel[3] = {FloatField(*this, FIELD_VELOCITY_X), FloatField(*this, FIELD_VELOCITY_Y),
                               FloatField(*this, FIELD_VELOCITY_Z)};
        float* out[3] = {FloatField(*this, FIELD_OUT_VELOCITY_X), FloatField(*this, FIELD_OUT_VELOCITY_Y),
                         FloatField(*this, FIELD_OUT_VELOCITY_Z)};
        const bool moving = gridMotion != 0;
        const float offset[3] = {moving ? gridMotionOffset[0] : 0.0f, moving ? gridMotionOffset[1] : 0.0f,
                                 moving ? gridMotionOffset[2] : 0.0f};
        const float step = dt;
        constexpr uint16_t kStop = VOXEL_OBSTACLE | VOXEL_SOURCE;  // walls do not stop it

        for (int32_t x = t + 1; x < d.nx - 1; x += n) {
            CheckCancel(t, n);
            if (cancelFlag.load(std::memory_order_relaxed)) break;
            PausePoint(t, n);
            for (int32_t y = 1; y < d.ny - 1; ++y) {
                for (int32_t z = 1; z < d.nz - 1; ++z) {
                    const int64_t c = d.Index(x, y, z);
                    const uint16_t f = b.flags[c];
                    if (f & VOXEL_WALL) continue;
                    if (f & kStop) {
                        for (int a = 0; a < 3; ++a) out[a][c] = vel[a][c];
                        continue;
                    }
                    const float cx = x + 0.5f, cy = y + 0.5f, cz = z + 0.5f;
                    float term[3];
                    spline.TermOf(x, y, z, term);
                    // The first sub-step uses the cell's own velocity, even from a
                    // shifted start.
                    TracePoint p{cx - offset[0], cy - offset[1], cz - offset[2], step, vel[0][c], vel[1][c],
                                 vel[2][c], 0};
                    TraceSubSteps steps(b.stepLimit);
                    if (step > kTinyTime) {
                        while (SubStep(b, p, term, spline.buffer != nullptr, kStop, steps)) {
                        }
                    }
                    float ex = p.x, ey = p.y, ez = p.z;
                    if (!TraceInsideGrid(d, ex, ey, ez)) {
                        float fraction;
                        ClipSegmentToGrid(cx, cy, cz, &ex, &ey, &ez, &fraction);
                    }
                    if (b.flags[TraceCellIndex(d, ex, ey, ez, c)] & VOXEL_OBSTACLE)
                        PullBackOutOf(*this, b, VOXEL_OBSTACLE, c, cx, cy, cz, &ex, &ey, &ez);
                    SampleVelocity(&out[0][c], &out[1][c], &out[2][c], ex, ey, ez, true);
                }
            }
        }
    }

    Sync(t, n, [&] {
        if (ready) {
            SwapFields(FIELD_VELOCITY_X, FIELD_OUT_VELOCITY_X);
            SwapFields(FIELD_VELOCITY_Y, FIELD_OUT_VELOCITY_Y);
            SwapFields(FIELD_VELOCITY_Z, FIELD_OUT_VELOCITY_Z);
        }
        CheckCancel(0, n);
    });
    Sync(t, n);
}
