// Operation 157, the spline-follow force, with its baselines in the same run.
//
// BM_SplineFollow/<cells>/<curve>/<threads>: the whole operation on a 128^3 or 256^3
// grid (a container of 128 units, so r = 8 voxels is 8 or 4 units) along a cubic helix
// of 20 or 200 control points, across the container or packed into one octant
// (curve: 0 = 20 points, 1 = 200 points, 2 = 20 packed, 3 = 200 packed). Counters:
// segments, both passes' seconds (thread 0's view), voxels of the box, and whether the
// velocity bytes equal those of one thread.
//
// BM_Pass1/<curve>/<variant>: pass 1 on one thread over a fixed sample of blocks near
// the curve (128^3): variant 0 with the block search's candidate lists, variant 1 with
// every list replaced by all segments. Items = voxels.
// BM_Pass2/<variant>: pass 2 on one thread over the marked voxels (128^3, 20-point
// helix): variant 0 the velocity update, variant 1 a plain masked trilinear gather of
// the force one step upstream. Items = marked voxels.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "core/SmokeDynamicsMem.h"
#include "core/VoxelFlags.h"
#include "sources/CurveSegments.h"
#include "sources/SceneNodes.h"
#include "sources/SplineCurveCheck.h"
#include "sources/SplineFollowForce.h"

namespace {

// Curve input in the form the force takes. Helix fills it with cubic control points and a clamped
// knot vector of points.size() + 4 entries.
struct BenchCurve {
    int degree = 3;
    std::vector<KVR_Point> points;
    std::vector<float> knots;
};

// The low bit of kind picks the point count (odd gives 200), and kind >= 2 picks packed placement.
// Points step 45 degrees, eight per turn, with z rising linearly from z0 to z1. Unpacked, the
// radius is 40 about the z axis with z from 14 to 114. Packed, the radius is 20 about (-32, -32),
// so x and y stay in [-52, -12] and z in [12, 52].
BenchCurve Helix(int kind)
{
    const bool many = kind % 2 == 1;
    const bool packed = kind >= 2;
    const int n = many ? 200 : 20;
    const double cx = packed ? -32.0 : 0.0, cy = packed ? -32.0 : 0.0;
    const double rad = packed ? 20.0 : 40.0;
    const double z0 = packed ? 12.0 : 14.0, z1 = packed ? 52.0 : 114.0;
    BenchCurve c;
    for (int i = 0; i < n; ++i) {
        const double a = i * M_PI / 4.0;
        c.points.push_back({static_cast<float>(cx + rad * std::cos(a)), static_cast<float>(cy + rad * std::sin(a)),
                            static_cast<float>(z0 + (z1 - z0) * i / (n - 1))});
    }
    // Clamped cubic knots: four zeros, interior i/(n-3) for i from 1 to n-4, then four ones. For
    // 20 points that is 16 interior knots, 1/17 … 16/17, and 24 knots in all.
    c.knots.assign(4, 0.0f);
    for (int i = 1; i <= n - 4; ++i) c.knots.push_back(static_cast<float>(i) / static_cast<float>(n - 3));
    c.knots.resize(c.knots.size() + 4, 1.0f);
    return c;
}

/// An object with only the arrays the force uses: velocity, flags, output velocity.
std::unique_ptr<SmokeDynamicsMem> MakeObject(int n)
{
    auto o = std::make_unique<SmokeDynamicsMem>();
    // Voxel size that keeps the container 128 units wide: 1 for 128 cells, 0.5 for 256.
    const float h = 128.0f / static_cast<float>(n);
    o->AllocateSimulationFields(n, n, n, 128.0f, 128.0f, 128.0f, h, false, false, 0);
    for (FieldId id : {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z, FIELD_FLAGS, FIELD_OUT_VELOCITY_X,
                       FIELD_OUT_VELOCITY_Y, FIELD_OUT_VELOCITY_Z})
        o->AllocateField(id);
    o->dt = 1.0f;
    o->simToWorld = o->worldToSim = SDMatrix3::Identity;
    return o;
}

SplineFollowSettings Settings(float r)
{
    SplineFollowSettings s;
    s.followStrength = 1.0f;
    s.swirlStrength = 0.3f;
    s.radius = r;
    s.speed = 0.5f;
    s.curvatureBlend = 0.3f;
    s.velocityTolerance = 0.5f;
    s.blendRate = 0.8f;
    return s;
}

// Zeroes the three velocity arrays at 4 bytes per float. An all-zero bit pattern is 0.0f in IEEE
// floats.
void ClearVelocity(SmokeDynamicsMem& o)
{
    for (FieldId id : {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z})
        std::memset(o.GetField(id), 0, static_cast<size_t>(o.cellCount) * 4);
}

// Concatenates x, y and z velocity into one vector of 3 × cellCount values. Whole runs can then be
// compared with ==, which checks values element by element.
std::vector<float> Velocity(SmokeDynamicsMem& o)
{
    std::vector<float> v;
    for (FieldId id : {FIELD_VELOCITY_X, FIELD_VELOCITY_Y, FIELD_VELOCITY_Z})
        v.insert(v.end(), o.GetField(id), o.GetField(id) + o.cellCount);
    return v;
}

/// Segments the curve is cut into for a grid of n cells (r = 8 voxels).
int SegmentCount(const BenchCurve& c, int n)
{
    // Repeats the operation's segment build outside any timing, only to report how many segments
    // the curve becomes. CheckSplineCurve normalizes the knots, and the box is the container
    // shrunk by one voxel on each side. The radius is 8 voxels, and the budget allows three
    // segments per control point.
    const float h = 128.0f / static_cast<float>(n);
    std::vector<float> knots;
    CheckSplineCurve(c.degree, c.knots, c.points, SplineCurveUse::Force, knots);
    SplineCurveSampler cs(c.degree), scratch(c.degree), store(c.degree);
    const SplineCurveView view = MakeCurveView(cs, c.degree, knots.data(), c.points.data(), static_cast<int>(c.points.size()));
    KVR_RStarTree3D tree;
    CurveSegmentContext ctx;
    ctx.halfVoxelSquared = h * h * 0.25f;
    ctx.segmentBudget = 3 * static_cast<int>(c.points.size());
    std::vector<SplineSegment> segs;
    float tol = 0.0f;
    SDPoint3 lo(-64 + h, -64 + h, h), hi(64 - h, 64 - h, 128 - h);
    BuildCurveSegments(view, false, tree, scratch, store, tol, lo, hi, 8 * h, segs, nullptr, ctx);
    return static_cast<int>(segs.size());
}

// The arguments are cells per axis, curve kind and thread count. r is 8 voxels in units: 8 at 128
// cells, 4 at 256.
void BM_SplineFollow(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const int kind = static_cast<int>(state.range(1));
    const int threads = static_cast<int>(state.range(2));
    const BenchCurve c = Helix(kind);
    const float r = 8.0f * 128.0f / static_cast<float>(n);
    auto o = MakeObject(n);
    o->threadCount = threads;
    SplineFollowSettings st = Settings(r);
    // The one-thread bytes, once per configuration.
    static std::map<std::pair<int, int>, std::vector<float>> reference;
    auto& ref = reference[{n, kind}];
    if (ref.empty()) {
        auto one = MakeObject(n);
        one->threadCount = 1;
        ClearVelocity(*one);
        one->ComputeSplineFollow(c.degree, c.knots, c.points, nullptr, &st);
        ref = Velocity(*one);
    }
    double pass1 = 0.0, pass2 = 0.0;
    bool identical = true;
    for (auto _ : state) {
        // Clearing velocity is kept out of the timing, so each timed call starts from zero
        // velocity.
        state.PauseTiming();
        ClearVelocity(*o);
        state.ResumeTiming();
        o->ComputeSplineFollow(c.degree, c.knots, c.points, nullptr, &st);
        // The pass times are read from the object after each call and averaged over the iterations
        // below.
        pass1 += o->splineFollowPassSeconds[0];
        pass2 += o->splineFollowPassSeconds[1];
        state.PauseTiming();
        // The comparison is also untimed. Once any iteration differs, identical stays false.
        identical = identical && Velocity(*o) == ref;
        state.ResumeTiming();
    }
    const double it = static_cast<double>(state.iterations());
    // Computed after the loop, so it is outside the timed region.
    state.counters["segments"] = SegmentCount(c, n);
    state.counters["pass1_ms"] = 1e3 * pass1 / it;
    state.counters["pass2_ms"] = 1e3 * pass2 / it;
    state.counters["identical"] = identical ? 1 : 0;
}
// The 128-cell grid runs all four curve kinds on 1, 2, 4 and 8 threads, sixteen cases. The
// 256-cell grid adds four chosen cases. Wall time is reported because the work is spread over
// threads.
BENCHMARK(BM_SplineFollow)
    ->ArgsProduct({{128}, {0, 1, 2, 3}, {1, 2, 4, 8}})
    ->Args({256, 0, 8})
    ->Args({256, 1, 8})
    ->Args({256, 3, 1})
    ->Args({256, 3, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

/// Pass 1 and 2 pieces on one thread, set up as the operation sets them up.
struct PassSetup {
    std::unique_ptr<SmokeDynamicsMem> o;
    BenchCurve curve;
    std::vector<float> knots;
    SplineFollowParams prm;
    CurveSegmentContext context;
    std::unique_ptr<SplineCurveSampler> curveSampler, scratch, store;
    std::vector<SplineSegment> segments;
    SplineFollowShared sh;
    // One byte per cell, passed to the force code through sh.mask. Pass 2 visits only cells where
    // it is nonzero.
    std::vector<uint8_t> mask;
    // Holds one thread state; Block always uses the last one.
    std::deque<SplineFollowThreadState> states;
    std::vector<int64_t> sample;  ///< blocks near the curve

    // The grid has 128 cells and voxel size 1. The box runs from (-63, -63, 1) to (63, 63, 127),
    // one voxel inside the container. The grid origin g equals the box's lower corner, so the
    // offset on each axis comes out 0.
    explicit PassSetup(int kind)
    {
        const int n = 128;
        const float h = 1.0f;
        o = MakeObject(n);
        ClearVelocity(*o);
        curve = Helix(kind);
        CheckSplineCurve(curve.degree, curve.knots, curve.points, SplineCurveUse::Force, knots);
        prm.radius = prm.rawRadius = 8.0f;
        prm.radiusSquared = prm.rawRadiusSquared = 64.0f;
        prm.follow = 1.0f;
        prm.swirl = 0.3f;
        prm.speedSquared = 0.25f;
        prm.curvatureBlend = 0.3f;
        prm.velocityTolerance = 0.5f;
        prm.blendRate = 0.8f;
        context.halfVoxelSquared = 0.25f;
        context.segmentBudget = 3 * static_cast<int>(curve.points.size());
        curveSampler = std::make_unique<SplineCurveSampler>(3);
        scratch = std::make_unique<SplineCurveSampler>(3);
        store = std::make_unique<SplineCurveSampler>(3);
        const SplineCurveView view =
            MakeCurveView(*curveSampler, 3, knots.data(), curve.points.data(), static_cast<int>(curve.points.size()));
        KVR_RStarTree3D tree;
        SDPoint3 lo(-63, -63, 1), hi(63, 63, 127);
        const SDPoint3 g = lo;
        // The segment build writes its chord tolerance into sh.chordTolerance, which the block
        // search reads later.
        BuildCurveSegments(view, false, tree, *scratch, *store, sh.chordTolerance, lo, hi, 8.0f, segments, nullptr,
                           context);
        const float los[3] = {lo.x, lo.y, lo.z}, his[3] = {hi.x, hi.y, hi.z}, gs[3] = {g.x, g.y, g.z};
        sh.blockCount = 1;
        for (int a = 0; a < 3; ++a) {
            // Rounds to the nearest voxel. The offset is floor(0 + 0.5) = 0 and the size floor(126
            // + 0.5) - 0 = 126. That gives (126 + 7) / 8 = 16 blocks per axis and 4096 blocks.
            sh.offset[a] = static_cast<int32_t>(std::floor((los[a] - gs[a]) / h + 0.5));
            sh.size[a] = static_cast<int32_t>(std::floor((his[a] - gs[a]) / h + 0.5)) - sh.offset[a];
            sh.blocks[a] = (sh.size[a] + 7) / 8;
            sh.blockCount *= sh.blocks[a];
            sh.N[a] = n;
        }
        sh.boxMin = SDPoint3(g.x + sh.offset[0] * h, g.y + sh.offset[1] * h, g.z + sh.offset[2] * h);
        sh.object = o.get();
        sh.params = &prm;
        sh.curve = &context;
        sh.segments = &segments;
        // One Bezier view per segment, indexed like segments and backed by store.
        for (size_t k = 0; k < segments.size(); ++k) sh.segmentViews.push_back(MakeBezierView(*store, static_cast<int>(k)));
        sh.voxelSize = h;
        sh.halfVoxelSquared = 0.25f;
        sh.dt = 1.0f;
        sh.stride = 1.0f;
        sh.strideX = o->strideX;
        sh.flags = o->GetFieldU16(FIELD_FLAGS);
        for (int a = 0; a < 3; ++a) {
            sh.velocity[a] = o->GetField(static_cast<FieldId>(FIELD_VELOCITY_X + a));
            sh.force[a] = o->GetField(static_cast<FieldId>(FIELD_OUT_VELOCITY_X + a));
        }
        mask.assign(static_cast<size_t>(o->cellCount), 0);
        sh.mask = mask.data();
        // Index offsets from a cell to its neighbours at +y+z, +x+z, +x+y and +x+y+z, given a y
        // stride of n and an x stride of strideX.
        sh.corners[0] = n + 1;
        sh.corners[1] = sh.strideX + 1;
        sh.corners[2] = sh.strideX + n;
        sh.corners[3] = sh.strideX + n + 1;
        // The tree built with the segments is flattened, and the flat copy goes to the thread
        // state for the block search.
        KVR_RStarTree3DFlat flat;
        KVR_RStarTree3D::Flatten(flat, tree);
        states.emplace_back(3);
        states.back().tree = flat;
        // 512 lists, one per voxel of a full 8 × 8 × 8 block.
        states.back().candidates.resize(512);
        // Pass 1 over every block once (for pass 2), keeping a sample of blocks that
        // hold candidates.
        for (int64_t b = 0; b < sh.blockCount; ++b) {
            Block(b, false);
            bool any = false;
            for (const auto& l : states.back().candidates) any = any || !l.empty();
            // A sampled block must hold at least one candidate and have an index divisible by 7.
            // At most 24 are kept, so the pass 1 benchmark measures a fixed set near the curve.
            if (any && sample.size() < 24 && b % 7 == 0) sample.push_back(b);
        }
    }

    /// Pass 1 of one block; with allSegments every candidate list holds every segment.
    int Block(int64_t b, bool allSegments)
    {
        SplineFollowThreadState& t = states.back();
        // Blocks are numbered with z fastest. With 16 blocks per axis, perPlane is 256, and b =
        // 300 gives block (1, 2, 12).
        const int64_t perPlane = int64_t{sh.blocks[1]} * sh.blocks[2];
        const int32_t bc[3] = {static_cast<int32_t>(b / perPlane), static_cast<int32_t>((b % perPlane) / sh.blocks[2]),
                               static_cast<int32_t>(b % sh.blocks[2])};
        int32_t first[3], cells[3];
        for (int a = 0; a < 3; ++a) {
            first[a] = bc[a] * 8;
            // Edge blocks are cut to the cells that remain: block 15 starts at 120 and holds
            // min(8, 126 - 120) = 6 cells on that axis.
            cells[a] = std::min(8, sh.size[a] - first[a]);
        }
        // Voxel centres are built in x, y, z order with z innermost. The first and last positions
        // are therefore the lowest and highest centres, which the search receives as its bounds.
        t.positions.clear();
        for (int i = 0; i < cells[0]; ++i)
            for (int j = 0; j < cells[1]; ++j)
                for (int l = 0; l < cells[2]; ++l)
                    t.positions.push_back({sh.boxMin.x + (first[0] + i + 0.5f), sh.boxMin.y + (first[1] + j + 0.5f),
                                           sh.boxMin.z + (first[2] + l + 0.5f)});
        // The tree's per-point bounds are sized to this block's voxel count before the search.
        t.tree.pointBounds.resize(t.positions.size());
        t.tree.SearchNearestSegments(t.positions, 1.0f, t.positions.front(), t.positions.back(), sh.chordTolerance,
                                     t.candidates);
        if (allSegments) {
            for (size_t q = 0; q < t.positions.size(); ++q) {
                auto& l = t.candidates[q];
                l.clear();
                // Replaces the search result with every segment, each with a zero first value, so
                // the force code sees the full segment list for every voxel.
                for (size_t k = 0; k < segments.size(); ++k) l.push_back({0.0f, static_cast<int32_t>(k)});
            }
        }
        // Computes the force and mask for the block. The voxel count is returned so the benchmark
        // can count items.
        ComputeVoxelCurveForce(sh, t, first, cells);
        return static_cast<int>(t.positions.size());
    }
};

// Caches one setup per curve kind in a static map. The costly construction, including the full
// pass 1, runs once and is shared by every variant and repetition.
PassSetup& Setup(int kind)
{
    static std::map<int, std::unique_ptr<PassSetup>> setups;
    auto& s = setups[kind];
    if (!s) s = std::make_unique<PassSetup>(kind);
    return *s;
}

void BM_Pass1(benchmark::State& state)
{
    PassSetup& s = Setup(static_cast<int>(state.range(0)));
    // Argument 0 is the curve kind, 20 or 200 points across the container. Argument 1 selects the
    // all-segments variant.
    const bool all = state.range(1) == 1;
    int64_t voxels = 0;
    // voxels accumulates over all iterations, so items processed is the total number of voxels
    // handled.
    for (auto _ : state)
        for (int64_t b : s.sample) voxels += s.Block(b, all);
    state.SetItemsProcessed(voxels);
    state.counters["segments"] = static_cast<double>(s.segments.size());
}
BENCHMARK(BM_Pass1)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);

void BM_Pass2(benchmark::State& state)
{
    // Always uses the 20-point helix setup, whose mask and force the constructor's pass 1 filled.
    PassSetup& s = Setup(0);
    const bool gather = state.range(0) == 1;
    const SplineFollowShared& sh = s.sh;
    int64_t voxels = 0;
    for (auto _ : state) {
        // Visits x, y and z from offset + 1 through offset + size, 1 to 126 here.
        for (int32_t x = sh.offset[0] + 1; x < sh.offset[0] + 1 + sh.size[0]; ++x)
            for (int32_t y = sh.offset[1] + 1; y < sh.offset[1] + 1 + sh.size[1]; ++y)
                for (int32_t z = sh.offset[2] + 1; z < sh.offset[2] + 1 + sh.size[2]; ++z) {
                    // Flat index with x stride strideX, y stride N[2] and unit z stride.
                    const int64_t v = x * sh.strideX + int64_t{y} * sh.N[2] + z;
                    // Solid cells and cells pass 1 did not mark are skipped and not counted.
                    if ((sh.flags[v] & VOXEL_SOLID) != 0 || sh.mask[v] == 0) continue;
                    ++voxels;
                    if (!gather) {
                        UpdateVoxelVelocity(sh, x, y, z, v);
                        continue;
                    }
                    const KVR_Point f0{sh.force[0][v], sh.force[1][v], sh.force[2][v]};
                    // Baseline step: reads the force at the cell and steps one force length back
                    // from the cell centre. It samples the force trilinearly there and writes the
                    // sample as the velocity.
                    const KVR_Point f1 = SampleForceTrilinear(sh, x + 0.5f - f0.x, y + 0.5f - f0.y, z + 0.5f - f0.z, f0);
                    sh.velocity[0][v] = f1.x;
                    sh.velocity[1][v] = f1.y;
                    sh.velocity[2][v] = f1.z;
                }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(voxels);
}
BENCHMARK(BM_Pass2)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
