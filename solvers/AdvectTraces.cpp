// The straight-line traces of the advanced advection.
//
// A trace keeps the velocity it started with and moves one voxel per sub-step, so it
// needs no velocity sample along the way. Each thread writes only its own planes of
// the output and sets VOXEL_TRACE_LIMITED only on its own cells, while it reads the
// flags of any cell; flag accesses are relaxed atomics for that reason (the bits a
// trace tests never change during a pass). Scalars and velocity components on a
// still grid walk a row's cells four at a time (FieldRowTraces) and leave only the
// unusual ones to the per-cell path; both give the same bits.
#include "solvers/AdvectTraces.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "solvers/AdvectionSupport.h"

using namespace advection;

namespace {

enum class Target { Field, Texture, Color };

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

#if defined(__SSE2__)

/// The common case of a scalar or velocity trace on a still grid, a row at a time: a
/// cell outside obstacles and walls whose straight walk stays inside the grid, in
/// cells that carry no obstacle, wall or source, until its time runs out is not
/// limited and takes the trilinear value where the walk ends. The walks take each
/// sub-step together, four lanes at a time, with Trace's arithmetic in Trace's order,
/// and the ends are sampled four at a time with the same operations as
/// SampleTrilinear, so the results are bit-identical. A
/// cell whose walk does anything else is handed back whole to the per-cell path, which
/// also marks it limited.
class FieldRowTraces {
public:
    std::vector<int32_t> handBack;  ///< z of the cells of the last row left to the per-cell path

    FieldRowTraces() = default;
    FieldRowTraces(const GridDims& d, uint16_t* flags, const float* const vel[3], const SplineFollow& spline,
                   float time, float h, float invH, float sign, int64_t stepLimit, float* to)
        : d_(d), flags_(flags), spline_(spline), time_(time), h_(h), invH_(invH), sign_(sign), stepLimit_(stepLimit),
          to_(to)
    {
        for (int a = 0; a < 3; ++a) vel_[a] = vel[a];
        const size_t room = static_cast<size_t>(d_.nz) + 4;
        for (auto* v : {&x_, &y_, &z_, &t_, &vx_, &vy_, &vz_, &speed2_, &speed_, &endX_, &endY_, &endZ_})
            v->resize(room);
        k_.resize(room);
        endK_.resize(room);
        handBack.reserve(room);
    }

    void Row(int32_t x, int32_t y, const float* from)
    {
        handBack.clear();
        const int64_t row = d_.Index(x, y, 0);
        int live = 0;
        for (int32_t z = 1; z < d_.nz - 1; ++z) {
            const int64_t c = row + z;
            if (TraceLoadFlags(flags_, c) & VOXEL_SOLID) {
                handBack.push_back(z);
                continue;
            }
            float term[3];
            spline_.TermOf(x, y, z, term);
            const float v[3] = {vel_[0][c] + term[0], vel_[1][c] + term[1], vel_[2][c] + term[2]};
            const float speed2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
            x_[live] = x + 0.5f;
            y_[live] = y + 0.5f;
            z_[live] = z + 0.5f;
            t_[live] = time_;
            vx_[live] = v[0];
            vy_[live] = v[1];
            vz_[live] = v[2];
            speed2_[live] = speed2;
            speed_[live] = std::sqrt(speed2);
            k_[live++] = z;
        }

        // One pass per sub-step over the walks still running, four lanes at a time.
        int ended = 0;
        for (int64_t taken = 1; live > 0; ++taken) {
            const bool belowLimit = taken < stepLimit_;
            for (auto* v : {&x_, &y_, &z_, &t_, &vx_, &vy_, &vz_, &speed2_, &speed_})
                for (int i = live; i < ((live + 3) & ~3); ++i) (*v)[i] = (*v)[0];
            int next = 0;
            for (int i = 0; i < live; i += 4) {
                const __m128 px = _mm_loadu_ps(&x_[i]), py = _mm_loadu_ps(&y_[i]), pz = _mm_loadu_ps(&z_[i]);
                const __m128 vx = _mm_loadu_ps(&vx_[i]), vy = _mm_loadu_ps(&vy_[i]), vz = _mm_loadu_ps(&vz_[i]);
                const __m128 before = _mm_loadu_ps(&t_[i]);
                // k = speed2 > tiny ? h / speed : remaining; k = std::min(k, remaining)
                const __m128 moves = _mm_cmpgt_ps(_mm_loadu_ps(&speed2_[i]), _mm_set1_ps(kTinyTime));
                __m128 k = lanes4::Select(moves, _mm_div_ps(_mm_set1_ps(h_), _mm_loadu_ps(&speed_[i])), before);
                k = _mm_min_ps(before, k);
                const __m128 m = _mm_mul_ps(_mm_set1_ps(sign_), _mm_mul_ps(k, _mm_set1_ps(invH_)));
                const __m128 nx = _mm_sub_ps(px, _mm_mul_ps(m, vx));
                const __m128 ny = _mm_sub_ps(py, _mm_mul_ps(m, vy));
                const __m128 nz = _mm_sub_ps(pz, _mm_mul_ps(m, vz));
                const __m128 left = _mm_sub_ps(before, k);
                // Inside the grid also means finite.
                const __m128 zero = _mm_setzero_ps();
                __m128 inside =
                    _mm_and_ps(_mm_cmpge_ps(nx, zero), _mm_cmplt_ps(nx, _mm_set1_ps(static_cast<float>(d_.nx))));
                inside = _mm_and_ps(inside, _mm_and_ps(_mm_cmpge_ps(ny, zero),
                                                       _mm_cmplt_ps(ny, _mm_set1_ps(static_cast<float>(d_.ny)))));
                inside = _mm_and_ps(inside, _mm_and_ps(_mm_cmpge_ps(nz, zero),
                                                       _mm_cmplt_ps(nz, _mm_set1_ps(static_cast<float>(d_.nz)))));
                const int insideBits = _mm_movemask_ps(inside);
                const int moreBits = _mm_movemask_ps(_mm_cmpgt_ps(left, _mm_set1_ps(kTinyTime)));
                // TraceSubSteps::Advance for the walks that go on.
                const int progressBits = belowLimit ? _mm_movemask_ps(_mm_cmplt_ps(left, before)) : 0;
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
                float keep[5][4];
                for (int l = 0; l < lanes; ++l) {
                    kk[l] = k_[i + l];
                    keep[0][l] = vx_[i + l];
                    keep[1][l] = vy_[i + l];
                    keep[2][l] = vz_[i + l];
                    keep[3][l] = speed2_[i + l];
                    keep[4][l] = speed_[i + l];
                }
                for (int l = 0; l < lanes; ++l) {
                    const int bit = 1 << l;
                    if (!(insideBits & bit) ||
                        (TraceLoadFlags(flags_, d_.Index(ix[l], iy[l], iz[l])) & VOXEL_SOLID_OR_SOURCE)) {
                        handBack.push_back(kk[l]);
                    } else if (!(moreBits & bit)) {
                        endX_[ended] = ox[l];
                        endY_[ended] = oy[l];
                        endZ_[ended] = oz[l];
                        endK_[ended++] = kk[l];
                    } else if (!(progressBits & bit)) {
                        handBack.push_back(kk[l]);
                    } else {
                        x_[next] = ox[l];
                        y_[next] = oy[l];
                        z_[next] = oz[l];
                        t_[next] = ot[l];
                        vx_[next] = keep[0][l];
                        vy_[next] = keep[1][l];
                        vz_[next] = keep[2][l];
                        speed2_[next] = keep[3][l];
                        speed_[next] = keep[4][l];
                        k_[next++] = kk[l];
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
            const lanes4::Placement p =
                lanes4::PlaceInGrid(d_, _mm_loadu_ps(&endX_[i]), _mm_loadu_ps(&endY_[i]), _mm_loadu_ps(&endZ_[i]));
            // The value times the share of the walk inside the grid, all of it here.
            alignas(16) float r[4];
            _mm_store_ps(r, _mm_mul_ps(lanes4::TrilinearAt(from, d_, p), _mm_set1_ps(1.0f)));
            const int lanes = std::min(4, ended - i);
            for (int l = 0; l < lanes; ++l) to_[row + endK_[i + l]] = r[l];
        }
    }

private:
    GridDims d_;
    uint16_t* flags_ = nullptr;
    const float* vel_[3] = {};
    SplineFollow spline_;
    float time_ = 0.0f, h_ = 1.0f, invH_ = 1.0f, sign_ = 1.0f;
    int64_t stepLimit_ = 0;
    float* to_ = nullptr;
    // The walks of a row, one element per lane: position, time left, velocity, its
    // squared length and length, the cell's z; then the ends.
    std::vector<float> x_, y_, z_, t_, vx_, vy_, vz_, speed2_, speed_, endX_, endY_, endZ_;
    std::vector<int32_t> k_, endK_;
};

constexpr bool kFieldRowTraces = true;

#else

/// Without four-lane arithmetic every cell takes the per-cell path.
struct FieldRowTraces {
    std::vector<int32_t> handBack;
    FieldRowTraces() = default;
    FieldRowTraces(const GridDims&, uint16_t*, const float* const*, const SplineFollow&, float, float, float, float,
                   int64_t, float*)
    {
    }
    void Row(int32_t, int32_t, const float*) {}
};
constexpr bool kFieldRowTraces = false;

#endif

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
    const bool shiftStart = moving && (job.target == Target::Texture || forward);
    const bool positionAtEdge = moving && forward && job.target == Target::Texture;
    // Texture component 2 walks through obstacles and sources.
    const bool stopsAtSolids = !(job.target == Target::Texture && job.component == 2);
    const uint16_t stopFlags = stopsAtSolids ? VOXEL_SOLID_OR_SOURCE : 0;
    const float time = std::fabs(o.dt);
    const bool walks = time > kTinyTime;
    const float h = o.voxelSize, invH = o.invVoxelSize;
    const float sign = forward ? 1.0f : -1.0f;
    const int64_t stepLimit = TraceSubStepLimit(d, 1.0f);
    const bool cubic = job.target == Target::Field ? job.kind == 0 : job.component == 0;
    const bool sampleCubic = o.cubicInterpolation != 0 && cubic;
    const float maxCoord[3] = {static_cast<float>(d.nx - 1), static_cast<float>(d.ny - 1),
                               static_cast<float>(d.nz - 1)};

    // One cell, every case: the path of the cells the row traces hand back.
    const auto traceCell = [&](int32_t x, int32_t y, int32_t z) {
        const int64_t c = d.Index(x, y, z);
        const uint16_t f = TraceLoadFlags(flags, c);
        const float cx = x + 0.5f, cy = y + 0.5f, cz = z + 0.5f;

        float term[3];
        spline.TermOf(x, y, z, term);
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
        if (positionAtEdge && AtOrBeyondEdge(d, px, py, pz)) {
            TraceSetFlags(flags, c, VOXEL_TRACE_LIMITED);
            float q[3];
            TextureFromPosition(o, x, y, z, q);
            job.to[c] = q[job.component];
            return;
        }

        bool limited = false;
        if (!(f & VOXEL_SOLID) && walks) {
            float remaining = time;
            TraceSubSteps steps(stepLimit);
            for (;;) {
                float k = speed2 > kTinyTime ? h / speed : remaining;
                k = std::min(k, remaining);
                const float m = sign * (k * invH);
                const float nx = px - m * v[0], ny = py - m * v[1], nz = pz - m * v[2];
                if (!TraceFinite(nx, ny, nz)) {
                    limited = true;
                    break;
                }
                px = nx;
                py = ny;
                pz = nz;
                if (!TraceInsideGrid(d, px, py, pz) ||
                    (TraceLoadFlags(flags, TraceCellIndex(d, px, py, pz, c)) & stopFlags)) {
                    limited = true;
                    break;
                }
                const float before = remaining;
                remaining -= k;
                if (!(remaining > kTinyTime)) break;
                if (!steps.Advance(before, remaining)) {
                    limited = true;
                    break;
                }
            }
        }

        if (f & VOXEL_SOLID) {
            if (job.target == Target::Color) {
                for (int ch = 0; ch < 3; ++ch) job.toColor[ch][c] = job.fromColor[ch][c];
            } else {
                job.to[c] = job.from[c];
            }
            return;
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
        float fraction = 1.0f;
        if (!TraceInsideGrid(d, px, py, pz)) {
            limited = true;
            o.ClipSegmentToGrid(cx, cy, cz, &px, &py, &pz, &fraction);
            px = std::clamp(px, 0.0f, maxCoord[0]);
            py = std::clamp(py, 0.0f, maxCoord[1]);
            pz = std::clamp(pz, 0.0f, maxCoord[2]);
        }
        if (stopsAtSolids && (TraceLoadFlags(flags, TraceCellIndex(d, px, py, pz, c)) & VOXEL_SOLID)) {
            limited = true;
            for (int pull = 0; pull < 9; ++pull) {
                o.ClipStepToCell(cx, cy, cz, &px, &py, &pz);
                if (!(TraceLoadFlags(flags, TraceCellIndex(d, px, py, pz, c)) & VOXEL_SOLID)) break;
            }
        }
        if (limited) TraceSetFlags(flags, c, VOXEL_TRACE_LIMITED);

        if (job.target == Target::Color) {
            SDPoint3 rgb{float(job.fromColor[0][c]), float(job.fromColor[1][c]), float(job.fromColor[2][c])};
            o.InterpolateColor(&rgb, job.fromColor[0], job.fromColor[1], job.fromColor[2], px, py, pz);
            job.toColor[0][c] = ColorToU16(rgb.x);
            job.toColor[1][c] = ColorToU16(rgb.y);
            job.toColor[2][c] = ColorToU16(rgb.z);
        } else {
            // What InterpolateArray computes (the grid and the array are checked
            // above), without its call and checks per cell.
            const float value = sampleCubic ? SampleCubic(job.from, d, px, py, pz)
                                            : SampleTrilinear(job.from, d, px, py, pz);
            job.to[c] = value * fraction;
        }
    };

    // Scalars and velocity components of a still grid, sampled trilinearly, are traced
    // a row at a time (FieldRowTraces); the cells it cannot finish take the path above.
    const bool rows = kFieldRowTraces && job.target == Target::Field && !moving && walks && !sampleCubic;
    FieldRowTraces rt;
    if (rows) rt = FieldRowTraces(d, flags, vel, spline, time, h, invH, sign, stepLimit, job.to);

    for (int32_t x = t + 1; x < d.nx - 1; x += n) {
        o.CheckCancel(t, n);
        if (o.cancelFlag.load(std::memory_order_relaxed)) return;
        o.PausePoint(t, n);
        for (int32_t y = 1; y < d.ny - 1; ++y) {
            if (rows) {
                rt.Row(x, y, job.from);
                for (int32_t z : rt.handBack) traceCell(x, y, z);
            } else {
                for (int32_t z = 1; z < d.nz - 1; ++z) traceCell(x, y, z);
            }
        }
    }
}

}  // namespace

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
    if (!object || component < 0 || component > 2) return;
    TraceJob job{Target::Texture};
    job.component = component;
    job.sign = std::signbit(signedStep) ? -1.0f : 1.0f;
    job.from = from;
    job.to = to;
    Trace(*object, threadIndex, threadCount, job);
}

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
