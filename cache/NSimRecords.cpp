// Nested-simulation records and the blend weight of a loaded region.
#include "cache/NSimRecords.h"

#include <memory>

#include "core/SmokeDynamicsMem.h"
#include "core/NSimBridge.h"

namespace {

/// Extent added to every axis so that a region of zero thickness still divides.
constexpr float kExtentPad = 1e-6f;

}  // namespace

void renderNSimBridge::UpdateExtents()
{
    for (int a = 0; a < 3; ++a) extent[a] = PMax[a] - PMin[a] + kExtentPad;
}

float renderNSimBridge::NSimBlendFactor(SDPoint3 p) const
{
    // Records hold 0 or 1; anything else non-zero counts as inverted, so the weight
    // stays in [0, 1] whatever a host stored.
    const float inv = inverted != 0 ? 1.0f : 0.0f;
    if (axis < 0 || axis > 2) return inv;
    const int a = axis;
    const float c = p[a];
    if (c > PMax[a]) return inv;
    if (c < PMin[a]) return 1.0f - inv;
    for (int other = 0; other < 3; ++other) {
        if (other == a) continue;
        if (p[other] < PMin[other] || p[other] > PMax[other]) return 1.0f;
    }
    const float f = (c - PMin[a]) / extent[a];
    return inverted == 0 ? 1.0f - f : f;
}

std::vector<NSimRecord> CollectNSimRecords(SmokeDynamicsMem& writer)
{
    std::vector<NSimRecord> records;
    for (BaseKVRNode* node : writer.nodes) {
        if (node == nullptr || node->NodeType() != BaseKVRNode::kNSimBridgeKind) continue;
        // A host node that claims kind 2 without being a bridge is left out, so the
        // count written always matches the records that follow it.
        const auto* bridge = dynamic_cast<const NSimBridge*>(node);
        if (bridge == nullptr) continue;
        NSimRecord r;
        r.axis = bridge->axis;
        r.inverted = bridge->inverted != 0 ? 1 : 0;
        if (bridge->simulationB == &writer) r.inverted = 1 - r.inverted;
        r.PMin[0] = bridge->box.min.x;
        r.PMin[1] = bridge->box.min.y;
        r.PMin[2] = bridge->box.min.z;
        r.PMax[0] = bridge->box.max.x;
        r.PMax[1] = bridge->box.max.y;
        r.PMax[2] = bridge->box.max.z;
        records.push_back(r);
    }
    return records;
}

void ReplaceBridges(VoxelFlowBase& object, const std::vector<NSimRecord>& records)
{
    std::vector<std::unique_ptr<renderNSimBridge>> made;
    made.reserve(records.size());
    for (const NSimRecord& r : records) {
        auto b = std::make_unique<renderNSimBridge>();
        b->axis = r.axis;
        b->inverted = r.inverted != 0 ? 1 : 0;
        for (int a = 0; a < 3; ++a) {
            b->PMin[a] = r.PMin[a];
            b->PMax[a] = r.PMax[a];
        }
        b->UpdateExtents();
        made.push_back(std::move(b));
    }
    std::vector<renderNSimBridge*> fresh;
    fresh.reserve(made.size());
    for (auto& b : made) fresh.push_back(b.get());
    // Nothing below can fail: hand the new records over, then drop the old ones.
    for (auto& b : made) (void)b.release();
    std::swap(object.bridges, fresh);
    for (renderNSimBridge* old : fresh) delete old;
}
