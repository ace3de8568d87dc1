// Default semi-Lagrangian advection: the field kernel (scalars, colour, texture
// coordinates) and the velocity kernel.
//
// Each interior cell walks back from its centre against the velocity in sub-steps of
// at most advectionStride voxels, sampling the velocity again from the second sub-step
// on, and reads the old fields where the walk ends. Each thread writes only the output
// cells of its own x planes and reads only old fields, so the result does not depend on
// the thread count; exchanges happen on thread 0 between barriers. Without texture
// coordinates or colour the field kernel traces a row's cells four at a time
// (RowTraces) and leaves only the unusual ones to the per-cell path; both give the
// same bits.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/StageThreads.h"
#include "core/CarryBuffer.h"
#include "core/ChannelMask.h"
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

#if defined(__SSE2__)


/// The field kernel's common case, a row of cells at a time. A cell outside obstacles
/// and sources whose trace stays inside the grid, in cells that carry neither, until
/// its time runs out takes its scalars from where the trace ends. The cells of a row
/// take each sub-step together, four at a time, one pass per sub-step over the traces
/// still running, and are sampled together at the end, so neighbouring cells share
/// the arithmetic instead of each waiting on its own chain of velocity sample, square
/// root and division, and the per-call choices (fields, channels, kernel) are made
/// once. Every value is computed by the operations SubStep, SampleVelocity and
/// InterpolateFields apply, in the same order, so the results are bit-identical; a
/// cell whose trace does anything else (leaves the grid, meets an obstacle or a
/// source, is ended by a guard, turns non-finite) is handed back whole to the per-cell
/// path.
class RowTraces {
public:
    std::vector<int32_t> handBack;  ///< z of the cells of the last row left to the per-cell path

    RowTraces() = default;
    RowTraces(SmokeDynamicsMem& o, const Backtrace& b, const FieldSet& fs, const float* const vel[3],
              const SplineFollow& spline, bool moving, const float offset[3], float step)
        : d_(b.d), flags_(b.flags), strideLength_(b.strideLength), invH_(b.invH), stepLimit_(b.stepLimit),
          spline_(spline), moving_(moving), step_(step), cubic_(o.cubicInterpolation != 0)
    {
        for (int a = 0; a < 3; ++a) {
            vel_[a] = vel[a];
            offset_[a] = offset[a];
        }
        // InterpolateFields samples the quantities whose channel is active; the others
        // keep the cell's own value.
        const uint32_t active = o.activeChannels.load(std::memory_order_relaxed);
        constexpr uint32_t kChannel[4] = {CHANNEL_FIRE, CHANNEL_OXY, CHANNEL_TEMP, CHANNEL_SMOKE};
        for (int q = 0; q < 4; ++q) {
            if (!fs.in[q] || !fs.out[q]) continue;
            if (active & kChannel[q]) {
                sampledIn_[sampled_] = fs.in[q];
                sampledOut_[sampled_++] = fs.out[q];
            } else {
                keptIn_[kept_] = fs.in[q];
                keptOut_[kept_++] = fs.out[q];
            }
        }
        // Room for a row plus the padding of its last group of four.
        const size_t room = static_cast<size_t>(d_.nz) + 4;
        for (auto* v : {&x_, &y_, &z_, &t_, &vx_, &vy_, &vz_, &termX_, &termY_, &termZ_, &endX_, &endY_, &endZ_})
            v->resize(room);
        k_.resize(room);
        endK_.resize(room);
        handBack.reserve(room);
    }

    /// Advects the interior cells of row (x, y) that the common case covers and lists
    /// the others in handBack.
    void Row(int32_t x, int32_t y)
    {
        handBack.clear();
        const int64_t row = d_.Index(x, y, 0);
        const bool hasTerm = spline_.buffer != nullptr;
        int live = 0;
        for (int32_t z = 1; z < d_.nz - 1; ++z) {
            if (flags_[row + z] & VOXEL_SOLID_OR_SOURCE) {
                handBack.push_back(z);
                continue;
            }
            const float cx = x + 0.5f, cy = y + 0.5f, cz = z + 0.5f;
            x_[live] = cx - offset_[0];
            y_[live] = cy - offset_[1];
            z_[live] = cz - offset_[2];
            t_[live] = step_;
            vx_[live] = vel_[0][row + z];
            vy_[live] = vel_[1][row + z];
            vz_[live] = vel_[2][row + z];
            if (hasTerm) {
                float term[3];
                spline_.TermOf(x, y, z, term);
                termX_[live] = term[0];
                termY_[live] = term[1];
                termZ_[live] = term[2];
            }
            k_[live++] = z;
        }

        int ended = 0;
        for (int64_t taken = 1; live > 0; ++taken) {
            // From the second sub-step on (from the first under grid motion) the
            // velocity is sampled where the trace stands.
            const bool sample = taken > 1 || moving_;
            const bool belowLimit = taken < stepLimit_;
            Pad(live, hasTerm);
            int next = 0;
            for (int i = 0; i < live; i += 4) {
                const __m128 px = _mm_loadu_ps(&x_[i]), py = _mm_loadu_ps(&y_[i]), pz = _mm_loadu_ps(&z_[i]);
                const __m128 before = _mm_loadu_ps(&t_[i]);
                __m128 vx, vy, vz;
                if (sample) {
                    const lanes4::Placement p = lanes4::PlaceInGrid(d_, px, py, pz);
                    vx = lanes4::TrilinearAt(vel_[0], d_, p);
                    vy = lanes4::TrilinearAt(vel_[1], d_, p);
                    vz = lanes4::TrilinearAt(vel_[2], d_, p);
                } else {
                    vx = _mm_loadu_ps(&vx_[i]);
                    vy = _mm_loadu_ps(&vy_[i]);
                    vz = _mm_loadu_ps(&vz_[i]);
                }
                if (hasTerm) {
                    vx = _mm_add_ps(vx, _mm_loadu_ps(&termX_[i]));
                    vy = _mm_add_ps(vy, _mm_loadu_ps(&termY_[i]));
                    vz = _mm_add_ps(vz, _mm_loadu_ps(&termZ_[i]));
                }
                const __m128 speed2 = _mm_add_ps(_mm_add_ps(_mm_mul_ps(vx, vx), _mm_mul_ps(vy, vy)), _mm_mul_ps(vz, vz));
                const __m128 moves = _mm_cmpgt_ps(speed2, _mm_set1_ps(kTinyTime));
                __m128 k = lanes4::Select(moves, _mm_div_ps(_mm_set1_ps(strideLength_), _mm_sqrt_ps(speed2)), before);
                k = _mm_min_ps(before, k);  // std::min(k, t): t when t < k, else k
                const __m128 m = _mm_mul_ps(k, _mm_set1_ps(invH_));
                const __m128 nx = _mm_sub_ps(px, _mm_mul_ps(m, vx));
                const __m128 ny = _mm_sub_ps(py, _mm_mul_ps(m, vy));
                const __m128 nz = _mm_sub_ps(pz, _mm_mul_ps(m, vz));
                const __m128 left = _mm_sub_ps(before, k);
                // Inside the grid (which also means finite) and still shortening the time.
                const __m128 zero = _mm_setzero_ps();
                __m128 ok = _mm_and_ps(_mm_cmpge_ps(nx, zero), _mm_cmplt_ps(nx, _mm_set1_ps(static_cast<float>(d_.nx))));
                ok = _mm_and_ps(ok, _mm_and_ps(_mm_cmpge_ps(ny, zero),
                                               _mm_cmplt_ps(ny, _mm_set1_ps(static_cast<float>(d_.ny)))));
                ok = _mm_and_ps(ok, _mm_and_ps(_mm_cmpge_ps(nz, zero),
                                               _mm_cmplt_ps(nz, _mm_set1_ps(static_cast<float>(d_.nz)))));
                ok = _mm_and_ps(ok, _mm_cmplt_ps(left, before));
                const int okBits = belowLimit ? _mm_movemask_ps(ok) : 0;
                const int moreBits = _mm_movemask_ps(_mm_cmpgt_ps(left, _mm_set1_ps(kTinyTime)));
                alignas(16) float ox[4], oy[4], oz[4], ot[4];
                alignas(16) int32_t ix[4], iy[4], iz[4];
                _mm_store_ps(ox, nx);
                _mm_store_ps(oy, ny);
                _mm_store_ps(oz, nz);
                _mm_store_ps(ot, left);
                _mm_store_si128(reinterpret_cast<__m128i*>(ix), _mm_cvttps_epi32(nx));
                _mm_store_si128(reinterpret_cast<__m128i*>(iy), _mm_cvttps_epi32(ny));
                _mm_store_si128(reinterpret_cast<__m128i*>(iz), _mm_cvttps_epi32(nz));
                const int lanes = std::min(4, live - i);
                int32_t kk[4];
                float term[3][4];
                for (int l = 0; l < lanes; ++l) {
                    kk[l] = k_[i + l];
                    if (hasTerm) {
                        term[0][l] = termX_[i + l];
                        term[1][l] = termY_[i + l];
                        term[2][l] = termZ_[i + l];
                    }
                }
                for (int l = 0; l < lanes; ++l) {
                    if (!(okBits & (1 << l)) || (flags_[d_.Index(ix[l], iy[l], iz[l])] & VOXEL_SOLID_OR_SOURCE)) {
                        handBack.push_back(kk[l]);
                    } else if (moreBits & (1 << l)) {
                        x_[next] = ox[l];
                        y_[next] = oy[l];
                        z_[next] = oz[l];
                        t_[next] = ot[l];
                        if (hasTerm) {
                            termX_[next] = term[0][l];
                            termY_[next] = term[1][l];
                            termZ_[next] = term[2][l];
                        }
                        k_[next++] = kk[l];
                    } else {
                        endX_[ended] = ox[l];
                        endY_[ended] = oy[l];
                        endZ_[ended] = oz[l];
                        endK_[ended++] = kk[l];
                    }
                }
            }
            live = next;
        }

        // Pad the last group with copies of the first end; only real ends are written.
        for (int i = ended; i < ((ended + 3) & ~3); ++i) {
            endX_[i] = endX_[0];
            endY_[i] = endY_[0];
            endZ_[i] = endZ_[0];
        }
        for (int i = 0; i < ended; i += 4) {
            const int lanes = std::min(4, ended - i);
            int64_t c[4];
            for (int l = 0; l < lanes; ++l) c[l] = row + endK_[i + l];
            for (int q = 0; q < kept_; ++q)
                for (int l = 0; l < lanes; ++l) keptOut_[q][c[l]] = keptIn_[q][c[l]];
            if (sampled_ == 0) continue;
            if (cubic_) {
                for (int q = 0; q < sampled_; ++q)
                    for (int l = 0; l < lanes; ++l)
                        sampledOut_[q][c[l]] = SampleCubic(sampledIn_[q], d_, endX_[i + l], endY_[i + l], endZ_[i + l]);
                continue;
            }
            const lanes4::Placement p =
                lanes4::PlaceInGrid(d_, _mm_loadu_ps(&endX_[i]), _mm_loadu_ps(&endY_[i]), _mm_loadu_ps(&endZ_[i]));
            for (int q = 0; q < sampled_; ++q) {
                alignas(16) float r[4];
                _mm_store_ps(r, lanes4::TrilinearAt(sampledIn_[q], d_, p));
                for (int l = 0; l < lanes; ++l) sampledOut_[q][c[l]] = r[l];
            }
        }
    }

private:
    /// Fills the lanes after the live ones up to a multiple of four with copies of the
    /// first, so that every group of four reads a sound trace; their results are dropped.
    void Pad(int live, bool hasTerm)
    {
        for (int i = live; i < ((live + 3) & ~3); ++i) {
            x_[i] = x_[0];
            y_[i] = y_[0];
            z_[i] = z_[0];
            t_[i] = t_[0];
            vx_[i] = vx_[0];
            vy_[i] = vy_[0];
            vz_[i] = vz_[0];
            if (hasTerm) {
                termX_[i] = termX_[0];
                termY_[i] = termY_[0];
                termZ_[i] = termZ_[0];
            }
        }
    }

    GridDims d_;
    const uint16_t* flags_ = nullptr;
    const float* vel_[3] = {};
    float strideLength_ = 1.0f, invH_ = 1.0f;
    int64_t stepLimit_ = 0;
    SplineFollow spline_;
    bool moving_ = false;
    float offset_[3] = {};
    float step_ = 0.0f;
    bool cubic_ = false;
    const float* sampledIn_[4] = {};
    float* sampledOut_[4] = {};
    int sampled_ = 0;
    const float* keptIn_[4] = {};
    float* keptOut_[4] = {};
    int kept_ = 0;
    // The traces of a row, one element per lane: position, time left, first velocity,
    // spline-follow term and the cell's z; then the ends.
    std::vector<float> x_, y_, z_, t_, vx_, vy_, vz_, termX_, termY_, termZ_, endX_, endY_, endZ_;
    std::vector<int32_t> k_, endK_;
};

/// The row traces exist where four-lane arithmetic does.
constexpr bool kRowTraces = true;

#else

/// Without four-lane arithmetic every cell takes the per-cell path.
struct RowTraces {
    std::vector<int32_t> handBack;
    RowTraces() = default;
    RowTraces(SmokeDynamicsMem&, const Backtrace&, const FieldSet&, const float* const*, const SplineFollow&, bool,
              const float*, float)
    {
    }
    void Row(int32_t, int32_t) {}
};
constexpr bool kRowTraces = false;

#endif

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

        // One cell, every case: the reference for the row traces below, and the path of
        // the cells they hand back.
        const auto advectCell = [&](int32_t x, int32_t y, int32_t z) {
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
        };

        // Without texture coordinates or colour, whole rows are traced together (see
        // RowTraces); the cells they cannot finish take the path above.
        const bool rows = kRowTraces && !anyTex && !fs.hasColor && step > kTinyTime;
        RowTraces rt;
        if (rows) rt = RowTraces(*this, b, fs, vel, spline, moving, offset, step);

        // Cells are traced independently: a small grid leaves the later threads idle.
        const int m = StageThreads(cellCount, n, kComputeStageCells);
        for (int32_t x = t + 1; t < m && x < d.nx - 1; x += m) {
            CheckCancel(t, n);
            if (cancelFlag.load(std::memory_order_relaxed)) break;
            PausePoint(t, n);
            for (int32_t y = 1; y < d.ny - 1; ++y) {
                if (rows) {
                    rt.Row(x, y);
                    for (int32_t z : rt.handBack) advectCell(x, y, z);
                } else {
                    for (int32_t z = 1; z < d.nz - 1; ++z) advectCell(x, y, z);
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

        // Cells are traced independently: a small grid leaves the later threads idle.
        const int m = StageThreads(cellCount, n, kComputeStageCells);
        for (int32_t x = t + 1; t < m && x < d.nx - 1; x += m) {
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
