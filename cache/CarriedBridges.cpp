/*
 * Builds one temporary bridge node per non-null record in the source's bridges and appends them
 * after the target's existing nodes. The destructor deletes just those nodes and cuts nodes back
 * to its earlier size.
 */
#include "cache/CarriedBridges.h"

#include <memory>

#include "core/BaseVoxelFlow.h"
#include "core/SceneTypes.h"
#include "core/NSimBridge.h"

CarriedBridges::CarriedBridges(BaseVoxelFlow& object) : CarriedBridges(object, object) {}

CarriedBridges::CarriedBridges(BaseVoxelFlow& target, const BaseVoxelFlow& source)
    : object_(target), first_(target.nodes.size())
{
    object_.nodes.reserve(first_ + source.bridges.size());
    for (const renderNSimBridge* record : source.bridges) {
        if (!record) continue;
        auto node = std::make_unique<NSimBridge>();
        node->axis = record->axis;
        // Any nonzero inverted value is stored as 1.
        node->inverted = record->inverted != 0 ? 1 : 0;
        node->box.min = SDPoint3(record->PMin[0], record->PMin[1], record->PMin[2]);
        node->box.max = SDPoint3(record->PMax[0], record->PMax[1], record->PMax[2]);
        object_.nodes.push_back(node.release());
        ++count_;
    }
}

CarriedBridges::~CarriedBridges()
{
    // The size check keeps the loop inside nodes even if nodes was shortened in the meantime.
    for (size_t i = first_; i < first_ + count_ && i < object_.nodes.size(); ++i) delete object_.nodes[i];
    if (first_ < object_.nodes.size()) object_.nodes.resize(first_);
}
