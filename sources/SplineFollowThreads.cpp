// The two threaded passes of the spline-follow force on the object's team.
//
// Pass 1 hands out 8x8x8 blocks of the force box through one shared counter: a block
// goes to exactly one thread, and the search and the per-voxel force give a block the
// same result whichever thread takes it (the segment tree's tie orders make a worker's
// copy history irrelevant), so the force does not depend on the thread count. After
// one barrier, pass 2 gives thread i the x planes i, i + T, ...; it writes only the
// velocity of its own planes and reads the force arrays, which no thread writes then.
#include <atomic>
#include <cassert>
#include <chrono>

#include "core/SmokeDynamicsMem.h"
#include "core/VoxelFlags.h"
#include "sources/SplineFollowForce.h"

namespace {

constexpr int kBlockEdge = 8;
/// Thread 0 asks the host whether to go on before its first block and every 101st.
constexpr int64_t kCancelCheckBlocks = 101;

bool Cancelled(const SmokeDynamicsMem& o) { return o.cancelFlag.load(std::memory_order_relaxed) != 0; }

void Pass1(SplineFollowShared& sh, SplineFollowThreadState& state, std::atomic<int64_t>& nextBlock, int index,
           int count)
{
    SmokeDynamicsMem& o = *sh.object;
    const int64_t perPlane = int64_t{sh.blocks[1]} * sh.blocks[2];
    int64_t taken = 0;
    for (;;) {
        if (Cancelled(o)) return;
        if (index == 0 && taken++ % kCancelCheckBlocks == 0) {
            o.CheckCancel(0, count);
            if (Cancelled(o)) return;
        }
        const int64_t b = nextBlock.fetch_add(1, std::memory_order_relaxed);
        if (b >= sh.blockCount) return;
        const int64_t rest = b % perPlane;
        const int32_t blockCell[3] = {static_cast<int32_t>(b / perPlane), static_cast<int32_t>(rest / sh.blocks[2]),
                                      static_cast<int32_t>(rest % sh.blocks[2])};
        int32_t first[3], cells[3];
        for (int a = 0; a < 3; ++a) {
            first[a] = blockCell[a] * kBlockEdge;
            cells[a] = std::min(kBlockEdge, sh.size[a] - first[a]);
            assert(cells[a] >= 1);
        }
        // Voxel centres, x outermost, z innermost.
        state.positions.clear();
        const float h = sh.voxelSize;
        for (int32_t i = 0; i < cells[0]; ++i)
            for (int32_t j = 0; j < cells[1]; ++j)
                for (int32_t l = 0; l < cells[2]; ++l)
                    state.positions.push_back(
                        {sh.boxMin.x + (static_cast<float>(first[0] + i) + 0.5f) * h,
                         sh.boxMin.y + (static_cast<float>(first[1] + j) + 0.5f) * h,
                         sh.boxMin.z + (static_cast<float>(first[2] + l) + 0.5f) * h});
        state.tree.pointBounds.resize(state.positions.size());
        state.tree.SearchNearestSegments(state.positions, h, state.positions.front(), state.positions.back(),
                                         sh.chordTolerance, state.candidates);
        ComputeVoxelCurveForce(sh, state, first, cells);
    }
}

void Pass2(SplineFollowShared& sh, int index, int count)
{
    SmokeDynamicsMem& o = *sh.object;
    const int64_t nz = sh.N[2];
    for (int32_t x = sh.offset[0] + 1 + index; x < sh.offset[0] + 1 + sh.size[0]; x += count) {
        // The host is not asked again once it has said stop.
        if (Cancelled(o)) return;
        if (index == 0) o.CheckCancel(0, count);
        if (Cancelled(o)) return;
        for (int32_t y = sh.offset[1] + 1; y < sh.offset[1] + 1 + sh.size[1]; ++y)
            for (int32_t z = sh.offset[2] + 1; z < sh.offset[2] + 1 + sh.size[2]; ++z) {
                const int64_t v = x * sh.strideX + y * nz + z;
                if ((sh.flags[v] & VOXEL_SOLID) != 0 || sh.mask[v] == 0) continue;
                UpdateVoxelVelocity(sh, x, y, z, v);
            }
    }
}

}  // namespace

int RunSplineFollowThreads(SplineFollowShared& sh, std::deque<SplineFollowThreadState>& states, int threads,
                           const ThreadStarter& startThread)
{
    SmokeDynamicsMem& o = *sh.object;
    // A cancel the host gave before the force began skips it; any other leftover
    // value is cleared.
    if (o.cancelFlag.load(std::memory_order_relaxed) == 1) return 0;
    o.cancelFlag.store(0, std::memory_order_relaxed);
    if (sh.blockCount < 1 || states.empty()) return 0;

    const int team = std::clamp(threads, 1, static_cast<int>(states.size()));
    std::atomic<int64_t> nextBlock{0};
    return o.RunThreaded(
        team,
        [&](int index, int count) {
            using Clock = std::chrono::steady_clock;
            const Clock::time_point start = Clock::now();
            if (index == 0) {
                // The trilinear corner offsets, as the smear kernels keep them.
                for (int c = 0; c < 4; ++c) o.smearOffsets[c] = sh.corners[c];
            }
            Pass1(sh, states[static_cast<size_t>(index)], nextBlock, index, count);
            if (count > 1) o.Sync(index, count);
            const Clock::time_point middle = Clock::now();
            Pass2(sh, index, count);
            if (index == 0) {
                o.splineFollowPassSeconds[0] = std::chrono::duration<double>(middle - start).count();
                o.splineFollowPassSeconds[1] = std::chrono::duration<double>(Clock::now() - middle).count();
            }
        },
        startThread);
}
