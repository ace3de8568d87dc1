// The box walk and the sampled walk: a source node writes into the fields voxel by
// voxel, each answer merged by the channel modes, with a motion trail behind a source
// that moves more than a voxel per step.
#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include "core/SmokeDynamicsMem.h"
#include "core/VoxelFlags.h"
#include "sources/SceneNodes.h"
#include "sources/VoxelView.h"

using sources::ColorCode;
using sources::FuelAdd;
using sources::FuelSet;
using sources::Mode;
using sources::VoxelView;

namespace {

/// The channel modes of a source, asked only for channels whose fields exist.
struct ChannelModes {
    // A mode of 0 leaves the channel alone, 1 adds the source's value scaled by the step, and 2
    // sets it. The one exception is box-walk fuel, where mode 2 goes through FuelSet for sources
    // that are not bridges.
    int fuel = 0, oxygen = 0, smoke = 0, temperature = 0, color = 0;

    // A channel whose field is absent keeps mode 0. Because of this, the walks can write a field
    // whenever its mode is nonzero without testing the field pointer again.
    ChannelModes(ApplyBaseKVRSource& s, const VoxelView& v)
    {
        if (v.fuel) fuel = Mode(s.FuelType());
        if (v.oxygen) oxygen = Mode(s.OxygenType());
        if (v.smoke) smoke = Mode(s.SmokeType());
        if (v.temperature) temperature = Mode(s.TempType());
        if (v.HasColor()) color = Mode(s.ColorType());
    }
};

/// Keeps the component of larger magnitude.
inline void TakeLarger(float& current, float candidate)
{
    // Compares magnitudes, not signed values: a current 2 is replaced by a candidate -3. On equal
    // magnitudes the current value is kept.
    if (std::fabs(candidate) > std::fabs(current)) current = candidate;
}

}  // namespace

// Walks every voxel of the cell range that covers the source's simulation-space box, with x
// outermost and z innermost. Each voxel not skipped by its flags is described to the source, and
// the answer is merged into the fields by the channel modes. Every path shown returns 1, including
// a null source, a missing flag field and a box that misses the grid.
int SmokeDynamicsMem::ApplyBoxSource(ApplyBaseKVRSource* source, INode* hostNode, const SDMatrix3& nodeTransform,
                                     int time, int flag)
{
    if (source == nullptr) return 1;
    const VoxelView v(*this);
    // Without a flag field no voxel can be tested or marked, so nothing is written.
    if (v.flags == nullptr) return 1;
    const ChannelModes mode(*source, v);

    SDBox box;
    source->GetBoundingBoxInKVRSpace(time, box);
    int lo[3], hi[3];
    // When the box misses the grid the walk returns before BeginApply, so the source gets neither
    // BeginApply nor EndApply.
    if (!v.CellRange(box, lo, hi)) return 1;

    // The inverse of the node transform combined with the world-to-simulation matrix is stored in
    // the input the source receives for every voxel.
    const SDMatrix3 toSim = MultiplyMatrix(nodeTransform, worldToSim);
    VoxelDataIN in{};
    VoxelDataOUT out{};
    in.time = dt;
    sources::StoreTransform(Inverse(toSim), &in);

    // The source is told the box spanned by the centres of the first and last voxels of the range,
    // together with the voxel size.
    source->BeginApply(hostNode, SDBox(v.Centre(lo[0], lo[1], lo[2]), v.Centre(hi[0], hi[1], hi[2])), voxelSize);
    // Bridge nodes write fuel straight from their answer in set mode; other sources merge it
    // through FuelSet.
    const bool nested = source->NodeType() == NODE_NSIM_BRIDGE;
    // A forced call (flag nonzero) skips voxels already marked as source; otherwise it skips solid
    // voxels.
    const uint16_t skip = flag ? VOXEL_SOURCE : VOXEL_SOLID;
    const float step = dt;
    const float steps = static_cast<float>(sources::StepsOfFrame(*this));
    const SDMatrix3& rot = worldToSim;
    // Counts every voxel of the range in walk order, skipped ones included. The id a voxel gets
    // therefore depends only on its place in the range: in a 2×2×2 range, the voxel at (lo0+1,
    // lo1, lo2) gets 4.
    uint64_t running = 0;

    for (int x = lo[0]; x <= hi[0]; ++x) {
        for (int y = lo[1]; y <= hi[1]; ++y) {
            for (int z = lo[2]; z <= hi[2]; ++z, ++running) {
                const int64_t i = v.Index(x, y, z);
                if (v.flags[i] & skip) continue;
                sources::DescribeCell(v, i, x, y, z, true, false, &in);
                if (!source->ApplySource(time, running, &in, &out)) continue;

                // Colours are capped at 1 before they reach the fields or the trail colour codes.
                // No lower bound is applied here.
                for (float& c : out.color) c = std::min(c, 1.0f);

                // This applies only when the answer's flags are exactly VOXEL_OBSTACLE and a
                // velocity field exists. An obstacle flag combined with other flags falls through
                // to the ordinary merge.
                if (v.HasVelocity() && out.flags == VOXEL_OBSTACLE) {
                    // A pure obstacle: every other flag goes, and the voxel is emptied.
                    if (out.velocityValid) {
                        const SDPoint3 w = VectorTransform(rot, out.velocity);
                        v.velocity[0][i] = w.x;
                        v.velocity[1][i] = w.y;
                        v.velocity[2][i] = w.z;
                    }
                    // The flags are assigned here rather than ORed as in the ordinary merge.
                    // Oxygen is then filled to 1 and fuel and smoke are emptied; temperature and
                    // colour are kept.
                    v.flags[i] = VOXEL_OBSTACLE;
                    if (v.fuel) v.fuel[i] = 0.0f;
                    if (v.oxygen) v.oxygen[i] = 1.0f;
                    if (v.smoke) v.smoke[i] = 0.0f;
                    continue;
                }

                // Bits the source sets to keep a channel untouched for this voxel. Colour and
                // texture have no such bit here and follow their mode or validity alone.
                const uint32_t leave = out.channelsToLeave;
                const bool leaveFuel = (leave & CHANNEL_FIRE) != 0;
                const bool leaveOxygen = (leave & CHANNEL_OXY) != 0;
                const bool leaveSmoke = (leave & CHANNEL_SMOKE) != 0;
                const bool leaveTemperature = (leave & CHANNEL_TEMP) != 0;
                if (!leaveFuel) {
                    if (mode.fuel == 2)
                        v.fuel[i] = nested ? out.fuel : FuelSet(v.fuel[i], out.fuel);
                    else if (mode.fuel == 1)
                        v.fuel[i] = FuelAdd(v.fuel[i], out.fuel, step);
                }
                if (!leaveOxygen && mode.oxygen != 0) {
                    // In add mode the value is computed from the stored oxygen, the answer and the
                    // step. In either mode the result is clamped to [0, 1].
                    const float o = mode.oxygen == 2 ? out.oxygen : v.oxygen[i] - (1.0f - out.oxygen * step);
                    v.oxygen[i] = std::clamp(o, 0.0f, 1.0f);
                }
                if (!leaveSmoke) {
                    if (mode.smoke == 2)
                        v.smoke[i] = out.smoke;
                    else if (mode.smoke == 1)
                        v.smoke[i] += out.smoke * step;
                }
                if (!leaveTemperature) {
                    if (mode.temperature == 2)
                        v.temperature[i] = out.temperature;
                    else if (mode.temperature == 1)
                        v.temperature[i] += out.temperature * step;
                }
                // Colour is stored as 16-bit codes, and dividing by 65535 reads a stored code back
                // as a fraction. Add mode then adds step × answer, so a stored 32768 with answer
                // 0.4 and step 0.5 gives about 0.7 before re-encoding.
                if (mode.color == 2) {
                    for (int c = 0; c < 3; ++c) v.color[c][i] = ColorCode(out.color[c]);
                } else if (mode.color == 1) {
                    for (int c = 0; c < 3; ++c)
                        v.color[c][i] = ColorCode(step * out.color[c] + v.color[c][i] / 65535.0f);
                }
                // Add mode with a negative answer can take smoke below zero, so it is floored at 0
                // here.
                if (mode.smoke != 0 && v.smoke[i] < 0.0f) v.smoke[i] = 0.0f;
                // Each of the two texture sets is written only if its field exists.
                if (out.textureValid) {
                    if (v.texture[0]) {
                        v.texture[0][i] = out.texture.x;
                        v.texture[1][i] = out.texture.y;
                        v.texture[2][i] = out.texture.z;
                    }
                    if (v.texture2[0]) {
                        v.texture2[0][i] = out.texture2.x;
                        v.texture2[1][i] = out.texture2.y;
                        v.texture2[2][i] = out.texture2.z;
                    }
                }
                // Flags are ORed into the voxel, so marks from earlier nodes survive.
                v.flags[i] |= out.flags;
                SDPoint3 velocity{};
                // The velocity is rotated into simulation space even when the field is missing,
                // because the trail below reuses it.
                if (out.velocityValid) velocity = VectorTransform(rot, out.velocity);
                if (v.HasVelocity() && out.velocityValid) {
                    v.velocity[0][i] = velocity.x;
                    v.velocity[1][i] = velocity.y;
                    v.velocity[2][i] = velocity.z;
                }

                // Motion trail, drawn against the motion.
                if (sources::Still(out.motion)) continue;
                // The motion is divided by the steps of a frame and rotated, giving one step's
                // movement in simulation space.
                const SDPoint3 m = VectorTransform(rot, out.motion / steps);
                if (!v.HasVelocity() || !sources::MovesMoreThanVoxel(m, voxelSize)) continue;
                const int s[3] = {x, y, z};
                int e[3];
                // The motion is negated, so each axis end lies behind the source. If any axis
                // fails, the trail for this voxel is dropped.
                if (!v.TrailEnd(0, x, -double{m.x} * v.inv, &e[0]) || !v.TrailEnd(1, y, -double{m.y} * v.inv, &e[1]) ||
                    !v.TrailEnd(2, z, -double{m.z} * v.inv, &e[2]))
                    continue;
                const uint16_t trailColor[3] = {ColorCode(out.color[0]), ColorCode(out.color[1]),
                                                ColorCode(out.color[2])};
                // TrailLine calls the lambda for each voxel on the line from this voxel to the
                // trail end.
                sources::TrailLine(s, e, [&](int tx, int ty, int tz) {
                    const int64_t t = v.Index(tx, ty, tz);
                    // Unless forced, a trail only fills voxels with no flags at all, so it never
                    // writes over sources, solids or other flagged voxels.
                    if (!flag && v.flags[t] != 0) return;
                    if (mode.smoke != 0 && !leaveSmoke) v.smoke[t] = out.smoke;
                    if (mode.temperature != 0 && !leaveTemperature)
                        v.temperature[t] = std::max(out.temperature, v.temperature[t]);
                    if (mode.color != 0)
                        for (int c = 0; c < 3; ++c) v.color[c][t] = trailColor[c];
                    if (mode.smoke != 0 && v.smoke[t] < 0.0f) v.smoke[t] = 0.0f;
                    if (mode.oxygen != 0 && !leaveOxygen) v.oxygen[t] = std::clamp(out.oxygen, 0.0f, 1.0f);
                    // The trail's fuel goes through FuelSet in both add and set mode.
                    if (mode.fuel != 0 && !leaveFuel) v.fuel[t] = FuelSet(v.fuel[t], out.fuel);
                    if (out.velocityValid) {
                        TakeLarger(v.velocity[0][t], velocity.x);
                        TakeLarger(v.velocity[1][t], velocity.y);
                        TakeLarger(v.velocity[2][t], velocity.z);
                    }
                });
            }
        }
    }
    // Pairs with the BeginApply above; reached only after the full range is walked.
    source->EndApply();
    return 1;
}

// Walks every sample of every sample set the source offers; each sample lands in one voxel and is
// merged there by the channel modes. Returns 0 only when the per-cell marks cannot be had, and 1
// otherwise.
int SmokeDynamicsMem::ApplySampledSource(ApplyBaseKVRSource* source, const SDMatrix3& nodeTransform, int time,
                                         int flag)
{
    if (source == nullptr) return 1;
    const VoxelView v(*this);
    ChannelModes mode(*source, v);
    // A forced call turns every add mode into set mode; modes of 0 stay 0.
    if (flag) {
        // Forced sources set what others add.
        for (int* m : {&mode.fuel, &mode.oxygen, &mode.smoke, &mode.temperature, &mode.color})
            if (*m == 1) *m = 2;
    }
    if (v.Empty() || v.flags == nullptr) return 1;  // no grid to write into, nothing to mark
    // Holds one mark per cell: 0 untouched, 1 written by a non-source sample, 2 by a source sample
    // moving along its direction, 3 by a source sample moving against it or standing still.
    sources::CellMarks marks(cellCount);
    // This return comes before BeginApply, so the source is not started.
    if (!marks) return 0;

    // Sampled sources get no host node and an empty box.
    source->BeginApply(nullptr, SDBox(), voxelSize);
    // With no sample sets, EndApply still closes the BeginApply above.
    if (source->GetSampleSetCount() < 1) {
        source->EndApply();
        return 1;
    }

    const SDMatrix3 toSim = MultiplyMatrix(nodeTransform, worldToSim);
    VoxelDataIN in{};
    VoxelDataOUT out{};
    in.time = dt;
    sources::StoreTransform(Inverse(toSim), &in);
    const uint16_t skip = flag ? VOXEL_SOURCE : VOXEL_SOLID;
    const float step = dt;
    const float steps = static_cast<float>(sources::StepsOfFrame(*this));

    for (int set = 0; set < source->GetSampleSetCount(); ++set) {
        int ni = 0, nj = 0, nk = 0;
        source->GetSampleSetSize(set, &ni, &nj, &nk);
        for (int i = 0; i < ni; ++i) {
            for (int j = 0; j < nj; ++j) {
                for (int k = 0; k < nk; ++k) {
                    // The sample's index within its set, i-major, computed in 64 bits. With nj = 4
                    // and nk = 5, sample (1, 2, 3) gets (1·4 + 2)·5 + 3 = 33.
                    const uint64_t r = (static_cast<uint64_t>(i) * static_cast<uint64_t>(nj) + static_cast<uint64_t>(j)) *
                                           static_cast<uint64_t>(nk) +
                                       static_cast<uint64_t>(k);
                    SDPoint3 position, direction;
                    if (!source->GetSamplePosition(set, r, i, j, k, &position, &direction)) continue;
                    int c[3];
                    // The sample must map to a cell inside the grid.
                    if (!v.PointCell(position, c) || !v.Inside(c)) continue;
                    const int64_t idx = v.Index(c[0], c[1], c[2]);
                    if (v.flags[idx] & skip) continue;
                    sources::DescribeCell(v, idx, c[0], c[1], c[2], true, false, &in);
                    in.position = position;
                    if (!source->ApplySource(time, r, &in, &out)) continue;

                    // Only an exact wall answer replaces the flags. It zeroes fuel, oxygen and
                    // smoke; velocity and temperature are left as they were.
                    if (out.flags == VOXEL_WALL) {
                        v.flags[idx] = VOXEL_WALL;
                        if (mode.fuel != 0) v.fuel[idx] = 0.0f;
                        if (mode.oxygen != 0) v.oxygen[idx] = 0.0f;
                        if (mode.smoke != 0) v.smoke[idx] = 0.0f;
                        continue;
                    }
                    if (mode.fuel == 2)
                        v.fuel[idx] = FuelSet(v.fuel[idx], out.fuel);
                    else if (mode.fuel == 1)
                        v.fuel[idx] = FuelAdd(v.fuel[idx], out.fuel, step);
                    // In add mode oxygen is not clamped from above; it is only floored at 0
                    // further down.
                    if (mode.oxygen == 2)
                        v.oxygen[idx] = out.oxygen;
                    else if (mode.oxygen == 1)
                        v.oxygen[idx] += out.oxygen * step;
                    if (mode.smoke == 2)
                        v.smoke[idx] = out.smoke;
                    else if (mode.smoke == 1)
                        v.smoke[idx] += out.smoke * step;
                    if (mode.temperature == 2)
                        v.temperature[idx] = out.temperature;
                    else if (mode.temperature == 1)
                        v.temperature[idx] += out.temperature * step;
                    if (mode.color == 2) {
                        for (int n = 0; n < 3; ++n) v.color[n][idx] = ColorCode(out.color[n]);
                    } else if (mode.color == 1) {
                        for (int n = 0; n < 3; ++n)
                            v.color[n][idx] = ColorCode(step * out.color[n] + v.color[n][idx] / 65535.0f);
                    }
                    if (mode.smoke != 0 && v.smoke[idx] < 0.0f) v.smoke[idx] = 0.0f;
                    if (mode.oxygen != 0 && v.oxygen[idx] < 0.0f) v.oxygen[idx] = 0.0f;
                    v.flags[idx] |= out.flags;

                    const bool still = sources::Still(out.motion);
                    // A still source has zero motion, so its dot product below is 0 and it is
                    // marked 3.
                    const SDPoint3 m = still ? SDPoint3{} : out.motion / steps;
                    uint8_t mark = 1;
                    // Only source samples get mark 2 or 3, chosen by the sign of the sample
                    // direction dotted with the per-step motion.
                    if (out.flags & VOXEL_SOURCE) {
                        const double along = double{direction.x} * m.x + double{direction.y} * m.y +
                                             double{direction.z} * m.z;
                        mark = along > 0.0 ? 2 : 3;
                    }
                    // A later sample in the same cell overwrites the mark.
                    marks[idx] = mark;
                    if (v.HasVelocity() && out.velocityValid) {
                        // The velocity is written as the source reports it, with no rotation.
                        v.velocity[0][idx] = out.velocity.x;
                        v.velocity[1][idx] = out.velocity.y;
                        v.velocity[2][idx] = out.velocity.z;
                    }

                    // No trail is drawn for a still sample, for a mark-2 sample, without a
                    // velocity field, or when the step's motion is within a voxel.
                    if (still || mark == 2 || !v.HasVelocity() || !sources::MovesMoreThanVoxel(m, voxelSize)) continue;
                    int e[3];
                    if (!v.TrailEnd(0, c[0], -double{m.x} * v.inv, &e[0]) ||
                        !v.TrailEnd(1, c[1], -double{m.y} * v.inv, &e[1]) ||
                        !v.TrailEnd(2, c[2], -double{m.z} * v.inv, &e[2]))
                        continue;
                    const uint16_t trailColor[3] = {ColorCode(out.color[0]), ColorCode(out.color[1]),
                                                    ColorCode(out.color[2])};
                    sources::TrailLine(c, e, [&](int tx, int ty, int tz) {
                        const int64_t t = v.Index(tx, ty, tz);
                        // Unless forced, only solid voxels stop the trail here.
                        if (!flag && (v.flags[t] & VOXEL_SOLID)) return;
                        const uint8_t was = marks[t];
                        // Writes only into cells that are unmarked, or into cells marked 1 or 2
                        // when this sample is marked 3. No trail ever overwrites a cell marked 3.
                        if (was == 3 || !(was == 0 || mark == 3)) return;
                        if (mode.smoke != 0) v.smoke[t] = out.smoke;
                        if (mode.temperature != 0) v.temperature[t] = out.temperature;
                        if (mode.color != 0)
                            for (int n = 0; n < 3; ++n) v.color[n][t] = trailColor[n];
                        if (mode.fuel != 0) v.fuel[t] = FuelSet(v.fuel[t], out.fuel);
                        if (mode.oxygen != 0 && v.oxygen[t] < 0.0f) v.oxygen[t] = 0.0f;
                        if (mode.smoke != 0 && v.smoke[t] < 0.0f) v.smoke[t] = 0.0f;
                        // The trail cell takes this sample's mark, so later trails respect it.
                        marks[t] = mark;
                        TakeLarger(v.velocity[0][t], out.velocity.x);
                        TakeLarger(v.velocity[1][t], out.velocity.y);
                        TakeLarger(v.velocity[2][t], out.velocity.z);
                    });
                }
            }
        }
    }
    source->EndApply();
    return 1;
}
