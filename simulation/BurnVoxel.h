// What both combustion models share: their fields, the voxel record handed to the
// effector lists (filled only when a list exists), and the decisions the team follows.
#pragma once

#include <cstdint>

#include "simulation/StepSupport.h"
#include "sources/SceneNodes.h"

namespace burn {

// The effector lists of the stage, by their number.
constexpr int kIgnitionList = 8;
constexpr int kHeatList = 9;
constexpr int kExpansionList = 10;
constexpr int kSmokeList = 11;

struct Fields {
    float* fuel;
    float* temperature;
    float* smoke;        ///< may be null
    float* pressure;     ///< may be null
    float* oxygen;       ///< may be null
    const uint16_t* flags;  ///< may be null: every voxel reads 0
    const uint16_t* work;   ///< retimed voxels' weights 0..250; may be null
    explicit Fields(SmokeDynamicsMem& o)
        : fuel(step::F(o, FIELD_FUEL)),
          temperature(step::F(o, FIELD_TEMPERATURE)),
          smoke(step::F(o, FIELD_SMOKE)),
          pressure(step::F(o, FIELD_PRESSURE)),
          oxygen(step::F(o, FIELD_OXYGEN)),
          flags(step::U16(o, FIELD_FLAGS)),
          work(step::U16(o, FIELD_WORK_U16))
    {
    }
};

/// The voxel record of lists 8 to 11: step time as the model says, oxygen only in
/// model 2, the cell centre, the identity transform.
class Record {
public:
    Record(SmokeDynamicsMem& o, float time, bool withOxygen) : o_(o), time_(time), oxygen_(withOxygen)
    {
        for (int k = 0; k < 4; ++k) lists_[k] = o.effectorLists[kIgnitionList + k];
        any_ = lists_[0] || lists_[1] || lists_[2] || lists_[3];
        if (any_) SetIdentityTransform(&in_);
    }
    /// The record of cell i (at x, y, z), or null when no list exists.
    const VoxelDataIN* At(int64_t i, int x, int y, int z)
    {
        if (!any_) return nullptr;
        VoxelDataInOptions options;
        options.storeTime = false;
        options.fillOxygen = oxygen_;
        FillVoxelDataIN(o_, static_cast<uint64_t>(i), x, y, z, options, &in_);
        in_.time = time_;
        if (!oxygen_) in_.oxygen = 0.0f;
        return &in_;
    }
    /// value passed through list `number` (8 to 11) when it exists.
    float Through(int number, const VoxelDataIN* in, float value) const
    {
        const EffectorListNode* list = lists_[number - kIgnitionList];
        if (list && in) ApplyEffectorsScalar(list, in, &value);
        return value;
    }
    bool Any() const { return any_; }

private:
    SmokeDynamicsMem& o_;
    float time_;
    bool oxygen_;
    bool any_ = false;
    const EffectorListNode* lists_[4] = {};
    VoxelDataIN in_{};
};

/// The decisions every thread of a burn follows (see SmokeDynamicsMem::burnRun).
SmokeDynamicsMem::BurnRunState TeamDecisions(SmokeDynamicsMem& o, int t, int n);

}  // namespace burn
