// Axis-aligned boxes: SDBox.
//
// A box is empty when min exceeds max on any axis. The canonical empty box has
// min = +FLT_MAX and max = -FLT_MAX on each axis, so that including anything
// replaces both.
#pragma once

#include <limits>

#include "core/SDMatrix3.h"
#include "core/SDPoint3.h"
#include "platform/Export.h"

class KVR_API SDBox {
public:
    /// What an empty box grows its maximum by when it takes its first point or box,
    /// so that a single point still has a non-zero extent: 2^-23.
    static constexpr float kFirstIncludeExtent = 1.1920929e-7f;

    SDPoint3 min{std::numeric_limits<float>::max(), std::numeric_limits<float>::max(),
                 std::numeric_limits<float>::max()};
    SDPoint3 max{-std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                 -std::numeric_limits<float>::max()};

    /// An empty box.
    constexpr SDBox() = default;
    constexpr SDBox(const SDPoint3& lo, const SDPoint3& hi) : min(lo), max(hi) {}

    bool IsEmpty() const { return min.x > max.x || min.y > max.y || min.z > max.z; }
    /// Makes this the canonical empty box.
    void SetEmpty() { *this = SDBox(); }

    /// Inclusive on all faces.
    bool Contains(const SDPoint3& p) const
    {
        return p.x >= min.x && p.x <= max.x && p.y >= min.y && p.y <= max.y && p.z >= min.z && p.z <= max.z;
    }

    /// A non-empty box widens to p; an empty one becomes min = p, max = p + 2^-23.
    void IncludePoint(const SDPoint3& p);
    /// A non-empty box widens to other's min and max; an empty one takes other's min
    /// and other's max raised by 2^-23.
    void IncludeBox(const SDBox& other);
    /// The box of the eight corners, each through the whole transform (linear part
    /// and translation), included one after another into an empty box. An empty box
    /// stays empty (its corners are the sentinels, not points).
    SDBox Transform(const SDMatrix3& tm) const;
};

static_assert(sizeof(SDBox) == 24, "SDBox is two SDPoint3");
