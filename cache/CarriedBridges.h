// Carries the nested-simulation records of a loaded frame into the next save.
//
// A loaded frame holds its records as renderNSimBridge objects in `bridges`; a save
// writes the records of the bridge nodes in `nodes`. To save a loaded frame with its
// records, one temporary bridge node per record is appended to `nodes` for the time of
// the save and removed afterwards (the nodes the object already had stay untouched).
#pragma once

#include <cstddef>

#include "platform/Export.h"

class BaseVoxelFlow;

class KVR_API CarriedBridges {
public:
    /// Appends one bridge node per record in object.bridges.
    explicit CarriedBridges(BaseVoxelFlow& object);
    /// Appends to target's nodes one bridge node per record in source.bridges (a frame
    /// built from another object's frame keeps that frame's records).
    CarriedBridges(BaseVoxelFlow& target, const BaseVoxelFlow& source);
    /// Removes and deletes the appended nodes.
    ~CarriedBridges();
    CarriedBridges(const CarriedBridges&) = delete;
    CarriedBridges& operator=(const CarriedBridges&) = delete;

    size_t Count() const { return count_; }

private:
    BaseVoxelFlow& object_;
    size_t first_ = 0;
    size_t count_ = 0;
};
