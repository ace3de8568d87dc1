// The object, clearing-source and force-field appliers of the source pass.
#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include "core/SmokeDynamicsMem.h"
#include "core/VoxelFlags.h"
#include "sources/SceneNodes.h"
#include "sources/VoxelView.h"

using sources::VoxelView;

// Returns 0 only when the visit marks cannot be made; a null object, an empty grid or missing
// flags return 1 with nothing written.
int SmokeDynamicsMem::ApplyObject(ApplyBaseKVRObject* object, int time)
{
    if (object == nullptr) return 1;
    const VoxelView v(*this);
    if (v.Empty() || v.flags == nullptr) return 1;
    // One visit mark per cell: the first element that reaches a cell sets it.
    sources::CellMarks marks(cellCount);
    if (!marks) return 0;

    // A footprint below 1 counts as 1, and it is widened to 64 bits so that c + footprint - 1
    // cannot overflow. The cube starts at the element's cell and grows towards higher indices.
    const int64_t footprint = std::max(object->GetVoxelFootprint(time), 1);
    const uint64_t elements = object->GetNumElements();
    // Per-frame motion is divided by this count before it is compared with a voxel.
    const float steps = static_cast<float>(sources::StepsOfFrame(*this));

    for (uint64_t e = 0; e < elements; ++e) {
        SDPoint3 position{};
        SDPoint3 scratch[4] = {};
        if (!object->GetElementPosition(time, e, &position, scratch)) continue;
        int64_t c[3];
        if (!v.AxisCellWide(0, position.x, &c[0]) || !v.AxisCellWide(1, position.y, &c[1]) ||
            !v.AxisCellWide(2, position.z, &c[2]))
            continue;
        // The element's cube, clipped to the grid before it is walked.
        int lo[3], hi[3];
        bool any = true;
        // Clips the cube per axis. For example, with c = -2, footprint 4 and n = 10, first = 0 and
        // last = 1. With c = 12, first > last and the element is skipped. The clamps keep the int
        // casts in range even then.
        for (int a = 0; a < 3; ++a) {
            const int64_t first = std::max<int64_t>(c[a], 0);
            const int64_t last = std::min<int64_t>(c[a] + footprint - 1, v.n[a] - 1);
            if (first > last) any = false;
            lo[a] = static_cast<int>(std::min<int64_t>(first, v.n[a]));
            hi[a] = static_cast<int>(std::max<int64_t>(last, -1));
        }
        if (!any) continue;
        for (int x = lo[0]; x <= hi[0]; ++x) {
            for (int y = lo[1]; y <= hi[1]; ++y) {
                for (int z = lo[2]; z <= hi[2]; ++z) {
                    const int64_t i = v.Index(x, y, z);
                    // When several elements reach a cell, only the first one's values apply. The
                    // mark is set before the solid test, so solid cells are passed over once too.
                    if (marks[i]) continue;
                    marks[i] = 1;
                    if (v.flags[i] & VOXEL_SOLID) continue;
                    SDPoint3 velocity{}, motion{};
                    uint16_t flags = 0;
                    int32_t hasVelocity = 0;
                    object->GetVoxelValues(time, e, &velocity, &motion, &flags, &hasVelocity);
                    // Only a value of exactly VOXEL_WALL replaces the cell's flags and resets its
                    // fuel, oxygen and smoke. Velocity is left as it was. Any other value is ORed
                    // in below.
                    if (flags == VOXEL_WALL) {
                        v.flags[i] = VOXEL_WALL;
                        if (v.fuel) v.fuel[i] = 0.0f;
                        if (v.oxygen) v.oxygen[i] = 1.0f;
                        if (v.smoke) v.smoke[i] = 0.0f;
                        continue;
                    }
                    if (v.HasVelocity() && hasVelocity) {
                        v.velocity[0][i] = velocity.x;
                        v.velocity[1][i] = velocity.y;
                        v.velocity[2][i] = velocity.z;
                    }
                    v.flags[i] |= flags;
                    if (sources::Still(motion)) continue;
                    const SDPoint3 m = motion / steps;
                    // A trail is drawn only where velocity fields exist and the per-step motion is
                    // large enough for MovesMoreThanVoxel.
                    if (!v.HasVelocity() || !sources::MovesMoreThanVoxel(m, voxelSize)) continue;
                    // The trail runs along the motion, ahead of the object.
                    const int s[3] = {x, y, z};
                    int end[3];
                    // The motion is converted to cells through v.inv. If any axis has no trail
                    // end, the trail is dropped.
                    if (!v.TrailEnd(0, x, double{m.x} * v.inv, &end[0]) ||
                        !v.TrailEnd(1, y, double{m.y} * v.inv, &end[1]) ||
                        !v.TrailEnd(2, z, double{m.z} * v.inv, &end[2]))
                        continue;
                    sources::TrailLine(s, end, [&](int tx, int ty, int tz) {
                        const int64_t t = v.Index(tx, ty, tz);
                        // Trail cells take the velocity only while all their flags are clear, so
                        // walls and cells already stamped with flags are never overwritten.
                        if (v.flags[t] != 0) return;
                        v.velocity[0][t] = velocity.x;
                        v.velocity[1][t] = velocity.y;
                        v.velocity[2][t] = velocity.z;
                    });
                }
            }
        }
    }
    return 1;
}

// The source decides cell by cell. Each cell it accepts gains its flags and loses smoke, fuel,
// temperature and velocity, and its oxygen is set to 1.
int SmokeDynamicsMem::ApplyClearingSource(ApplyBaseKVRSource* source, INode* hostNode, const SDMatrix3& nodeTransform,
                                          int time)
{
    if (source == nullptr) return 1;
    const VoxelView v(*this);
    if (v.Empty()) return 1;
    const SDMatrix3 toSim = MultiplyMatrix(nodeTransform, worldToSim);
    VoxelDataIN in{};
    VoxelDataOUT out{};
    in.time = dt;
    // The transform handed to the source is the inverse of the node-to-simulation matrix built
    // above.
    sources::StoreTransform(Inverse(toSim), &in);

    // BeginApply receives the box spanning the first and last cell centres, and EndApply closes
    // the walk after every cell.
    source->BeginApply(hostNode, SDBox(v.Centre(0, 0, 0), v.Centre(v.n[0] - 1, v.n[1] - 1, v.n[2] - 1)), voxelSize);
    for (int x = 0; x < v.n[0]; ++x) {
        for (int y = 0; y < v.n[1]; ++y) {
            for (int z = 0; z < v.n[2]; ++z) {
                const int64_t i = v.Index(x, y, z);
                in.position = v.Centre(x, y, z);
                // Only flags are cleared for each voxel, so no flags carry over from a previous
                // cell.
                out.flags = 0;
                if (!source->ApplySource(time, static_cast<uint64_t>(i), &in, &out)) continue;
                if (v.flags) v.flags[i] |= out.flags;
                if (v.smoke) v.smoke[i] = 0.0f;
                if (v.fuel) v.fuel[i] = 0.0f;
                if (v.oxygen) v.oxygen[i] = 1.0f;
                if (v.temperature) v.temperature[i] = 0.0f;
                if (v.HasVelocity()) v.velocity[0][i] = v.velocity[1][i] = v.velocity[2][i] = 0.0f;
            }
        }
    }
    source->EndApply();
    return 1;
}

int SmokeDynamicsMem::ApplyForceFieldNode(int time, ApplyForceField* field, const SDMatrix3& simToWorldTm)
{
    if (field == nullptr) return 1;
    const VoxelView v(*this);
    if (v.Empty() || !v.HasVelocity()) return 1;
    // A field that fills the whole grid replaces the per-cell force integration entirely.
    if (field->FillsVelocityGrid(time)) {
        field->FillVelocity(v.velocity[0], v.velocity[1], v.velocity[2]);
        return 1;
    }
    const SDMatrix3 toSim = Inverse(simToWorldTm);
    const float step = dt;
    for (int x = 0; x < v.n[0]; ++x) {
        for (int y = 0; y < v.n[1]; ++y) {
            for (int z = 0; z < v.n[2]; ++z) {
                const int64_t i = v.Index(x, y, z);
                // x and y are shifted by halfLmax so they are centred on 0, while z stands on 0.
                // For example, with voxelSize 0.5, origin 0 and halfLmax.x 2, cell x = 0 has
                // centre -1.75.
                const SDPoint3 centre{(static_cast<float>(x) + 0.5f) * voxelSize + gridAxis[0].origin - halfLmax.x,
                                      (static_cast<float>(y) + 0.5f) * voxelSize + gridAxis[1].origin - halfLmax.y,
                                      (static_cast<float>(z) + 0.5f) * voxelSize + gridAxis[2].origin};
                const SDPoint3 force = field->GetForce(time, PointTransform(centre, simToWorldTm));
                // The world force is scaled, turned into a simulation-space vector and added to
                // the velocity over one dt.
                const SDPoint3 f = VectorTransform(force * 4000.0f, toSim);
                v.velocity[0][i] += step * f.x;
                v.velocity[1][i] += step * f.y;
                v.velocity[2][i] += step * f.z;
            }
        }
    }
    return 1;
}
