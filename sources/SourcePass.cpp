// The source pass: once before every simulation step, on the frame thread, it brings
// every scene node up to the step's time, grows the adaptive grid to the boxes of the
// nodes (or, in an Extra Detail run, lays the grid over the low-detail frame), applies
// the nodes to the fields, and lets the spline-follow nodes prepare the step's force.
//
// The three node vectors are walked to the shortest of their lengths: the cache
// processing appends carried bridges to `nodes` alone, and a host that has not filled
// all three gets no node read past its end. Null nodes are skipped.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cwchar>
#include <string>

#include "cache/FileNaming.h"
#include "core/CacheRecords.h"
#include "core/CarryBuffer.h"
#include "core/SimulationHost.h"
#include "core/SmokeDynamicsMem.h"
#include "platform/Clock.h"
#include "platform/WideString.h"
#include "sources/BaseGridLayout.h"
#include "sources/SceneNodes.h"

namespace {

/// Logs "<what> in <s.mmm>s" with emphasis 1: milliseconds / 1000 with three decimals,
/// written without the C library so that no locale can change the decimal point.
void LogTiming(SimulationHost* host, const wchar_t* what, int64_t milliseconds)
{
    if (host == nullptr) return;
    if (milliseconds < 0) milliseconds = 0;
    std::wstring text = what;
    text += L" in ";
    text += std::to_wstring(milliseconds / 1000);
    text += L'.';
    const int64_t fraction = milliseconds % 1000;
    text += static_cast<wchar_t>(L'0' + fraction / 100);
    text += static_cast<wchar_t>(L'0' + fraction / 10 % 10);
    text += static_cast<wchar_t>(L'0' + fraction % 10);
    text += L's';
    host->Log(text.c_str(), 1);
}

/// The union of the node boxes that count for the adaptive grid.
class GrowthBox {
public:
    GrowthBox(const SmokeDynamicsMem& o) : o_(o) {}

    /// Adds a box in simulation space, unless it is empty (or not a number) or lies
    /// wholly beyond a side of the container that the wall type bounds.
    void Add(const SDBox& b)
    {
        for (int a = 0; a < 3; ++a)
            if (!(b.min[a] <= b.max[a])) return;
        for (int a = 0; a < 3; ++a) {
            const int wall = o_.adaptiveWallType[a];
            const bool maxBounded = wall == 0 || wall == 1;
            const bool minBounded = wall == 0 || wall == 2;
            const float top = a < 2 ? o_.gridAxis[a].Lmax / 2.0f : o_.gridAxis[a].Lmax;
            const float bottom = a < 2 ? -o_.gridAxis[a].Lmax / 2.0f : 0.0f;
            if (maxBounded && b.min[a] > top) return;
            if (minBounded && b.max[a] < bottom) return;
        }
        if (union_.IsEmpty()) {
            union_ = b;
            union_.max = union_.max + SDPoint3(SDBox::kFirstIncludeExtent, SDBox::kFirstIncludeExtent,
                                               SDBox::kFirstIncludeExtent);
        } else {
            for (int a = 0; a < 3; ++a) {
                union_.min[a] = std::min(union_.min[a], b.min[a]);
                union_.max[a] = std::max(union_.max[a], b.max[a]);
            }
        }
        marked_ = true;
    }

    bool Marked() const { return marked_; }
    const SDBox& Box() const { return union_; }

private:
    const SmokeDynamicsMem& o_;
    SDBox union_;
    bool marked_ = false;
};

const wchar_t kNoWaveletChannels[] =
    L"Low detail Kavora grid does not contain required channel(s).\nPlease run simulation and enable export for "
    L"Velocity and Extra Detail channels.\nWithout those channels saved, it is not possible to compute Wavelet "
    L"Turbulence.";
const wchar_t kFluidMapped[] =
    L"Low detail Kavora grid was simulated with Extra Detail set to Fluid Mapping instead of Wavelet "
    L"Turbulence.\nPlease run Default Simulation again with Extra Detail set to Wavelet Turbulence.";

/// Whether a base frame's file is there (through its links); a file that cannot be
/// looked at counts as there, so that its load reports why it fails.
bool BaseFrameExists(const wchar_t* path)
{
    struct stat info {};
    return stat(NarrowPath(path).c_str(), &info) == 0 || errno != ENOENT;
}

}  // namespace

int TimeToFrame(int time, SimulationHost* host)
{
    int ticks = host != nullptr ? host->GetTicksPerFrame() : 1;
    if (ticks <= 0) ticks = 1;
    if (time >= 0) return time / ticks;
    return -1 - (-1 - time) / ticks;
}

int SmokeDynamicsMem::ApplySources(int time, KVRStatusWindow* window, INode* gridNode)
{
    // 1. Boxes of the pass.
    SDBox gridBox, around;
    for (int a = 0; a < 3; ++a) {
        const float shift = a < 2 ? gridAxis[a].Lmax / 2.0f : 0.0f;
        gridBox.min[a] = static_cast<float>(gridCells[a].N0) * voxelSize - shift;
        gridBox.max[a] = gridBox.min[a] + static_cast<float>(gridCells[a].N) * voxelSize;
        if (a < 2) {
            around.min[a] = std::min(-gridAxis[a].Lmax / 2.0f, gridBox.min[a]);
            around.max[a] = std::max(gridAxis[a].Lmax / 2.0f, gridBox.max[a]);
        } else {
            around.min[a] = std::min(0.0f, gridBox.min[a]);
            around.max[a] = std::max(static_cast<float>(gridCells[a].Nmax) * voxelSize, gridBox.max[a]);
        }
    }
    useSimToWorld = 0;
    GrowthBox growth(*this);
    const size_t count = std::min({nodes.size(), nodeTransforms.size(), hostNodes.size()});
    // Every pass hands a node its transform before anything else.
    auto node = [&](size_t i) -> BaseKVRNode* {
        BaseKVRNode* n = nodes[i];
        if (n != nullptr) n->nodeTransform = nodeTransforms[i];
        return n;
    };

    // 2. Bridges first: they set the simulation-to-world flag and count in world space.
    for (size_t i = 0; i < count; ++i) {
        BaseKVRNode* n = node(i);
        if (n == nullptr || n->NodeType() != NODE_NSIM_BRIDGE) continue;
        auto* source = dynamic_cast<ApplyBaseKVRSource*>(n);
        if (source == nullptr || !source->IsSourceActive(time)) continue;
        useSimToWorld = 1;
        source->SetKavoraToWorldTM(simToWorld);
        source->SimulationUpdate(time, window, around, gridNode, hostNodes[i]);
        SDBox world;
        source->GetWorldBoundingBox(time, world);
        if (!world.IsEmpty()) growth.Add(world.Transform(worldToSim));
    }

    // 3. Every other node is brought up to the time.
    for (size_t i = 0; i < count; ++i) {
        BaseKVRNode* n = node(i);
        if (n == nullptr) continue;
        switch (n->NodeType()) {
        case NODE_SPLINE_FOLLOW:
            if (auto* follow = dynamic_cast<ApplySplineFollow*>(n)) {
                follow->IsActive(time);
                follow->UpdateSplineFollow(time, window, around, gridNode, hostNodes[i]);
            }
            break;
        case NODE_EFFECTOR:
            if (auto* effector = dynamic_cast<vfEffector*>(n)) {
                effector->IsActive(time);
                effector->UpdateEffector(time, window, around, gridNode, hostNodes[i]);
            }
            break;
        case NODE_SOURCE:
            if (auto* source = dynamic_cast<ApplyBaseKVRSource*>(n); source && source->IsSourceActive(time)) {
                source->SetKavoraToWorldTM(simToWorld);
                source->SimulationUpdate(time, window, around, gridNode, hostNodes[i]);
                if (!(source->GetSourceType(time) & kSourceTypeClearing)) {
                    SDBox box;
                    source->GetBoundingBoxInKVRSpace(time, box);
                    growth.Add(box);
                }
            }
            break;
        case NODE_OBJECT:
            if (auto* object = dynamic_cast<ApplyBaseKVRObject*>(n); object && object->IsActive(time)) {
                object->UpdateObject(time, window, gridBox, gridNode);
                if (object->AffectsGridBounds(time)) {
                    SDBox world;
                    object->GetWorldBoundingBox(time, world);
                    growth.Add(world.Transform(worldToSim));
                }
            }
            break;
        default:
            break;
        }
    }

    // 4. Gravity direction.
    if (gravityType == 0) {
        float* g = gravityDirection;
        const double length = std::sqrt(double{g[0]} * g[0] + double{g[1]} * g[1] + double{g[2]} * g[2]);
        if (length > 0.0 && std::isfinite(length)) {
            for (int a = 0; a < 3; ++a) g[a] = static_cast<float>(g[a] / length);
        } else {
            g[0] = 0.0f;
            g[1] = 0.0f;
            g[2] = -1.0f;
        }
    }

    // 5. Extra Detail: the low-detail frame of this time, and the grid over it.
    if (baseObject != nullptr) {
        SmokeDynamicsMem& base = *baseObject;
        const wchar_t* outputPath = host != nullptr ? host->GetPath(0) : nullptr;
        wchar_t path[kVfNameBufferChars];
        const int baseFrame = TimeToFrame(time, host);
        if (outputPath == nullptr || !vfMakeOutputName(path, outputPath, baseFrame)) {
            base.Reset();
            return 0;
        }
        // The steps of a run's first frame but its last fall in the frame before it. A base
        // run that began at this frame has no file there: until it begins the base holds
        // still, so its first frame (the one the start filled the grid from) is read.
        if (baseFrame < detailFirstFrame && !BaseFrameExists(path) &&
            !vfMakeOutputName(path, outputPath, detailFirstFrame)) {
            base.Reset();
            return 0;
        }
        base.SetWaitForCache(waitForCache, waitTimeout);
        vfFrameIOInfo info;
        info.transform = SDMatrix3::Zero;
        info.bufferSelector = -1;
        info.reserved = 0;
        if (base.LoadOutput(path, &info, 0, CHANNEL_VEL | CHANNEL_TEX, 0) != 1) {
            base.Reset();
            return 0;
        }
        const ChannelMask needed = CHANNEL_VEL | CHANNEL_TEX | CHANNEL_HFENERGY;
        if ((base.channelMask & needed) != needed) {
            const bool hasEnergy = (base.channelMask & CHANNEL_HFENERGY) != 0;
            base.Reset();
            host->ShowMessage(hasEnergy ? kNoWaveletChannels : kFluidMapped, L"Channel(s) missing", 0x30, 2);
            return 0;
        }
        if (adaptive) {
            if (adaptiveFirstFrame && !LayOutInitialGrid(*this)) return 0;
            int v[6];
            if (!ScaledBaseExtent(base, detailFactor, v)) {
                base.Reset();
                return 0;
            }
            if (ResizeBoundaries(v[0], v[1], v[2], v[3], v[4], v[5]) != 1) return 0;
            adaptiveFirstFrame = 0;
        }
    }

    // 6. Adaptive growth.
    if (adaptive) {
        if (growth.Marked() && baseObject == nullptr) {
            SDBox b = growth.Box();
            for (int a = 0; a < 3; ++a) {
                const float c = (b.min[a] + b.max[a]) / 2.0f;
                b.min[a] = c + (b.min[a] - c) * 1.2f;
                b.max[a] = c + (b.max[a] - c) * 1.2f;
            }
            const Stopwatch resizeTime;
            const int resized = ResizeToInclude(b.min.x, b.max.x, b.min.y, b.max.y, b.min.z, b.max.z);
            LogTiming(host, L"ResizeToInclude", resizeTime.Milliseconds());
            if (resized == 0 || resized == -1) return 0;
        } else if (adaptiveFirstFrame) {
            if (!LayOutInitialGrid(*this)) return 0;
        }
        // 7. The first frame's start grid takes nothing yet.
        if (adaptiveFirstFrame) return 1;
    }

    // 8. Apply every node.
    const Stopwatch applyTime;
    for (size_t i = 0; i < count; ++i) {
        BaseKVRNode* n = node(i);
        if (n == nullptr) continue;
        switch (n->NodeType()) {
        case NODE_OBJECT:
            if (auto* object = dynamic_cast<ApplyBaseKVRObject*>(n); object && object->IsActive(time))
                ApplyObject(object, time);
            break;
        case NODE_FORCE_FIELD:
            if (auto* field = dynamic_cast<ApplyForceField*>(n)) ApplyForceFieldNode(time, field, simToWorld);
            break;
        case NODE_NSIM_BRIDGE:
            if (auto* source = dynamic_cast<ApplyBaseKVRSource*>(n); source && source->IsSourceActive(time))
                ApplyBoxSource(source, hostNodes[i], nodeTransforms[i], time, 0);
            break;
        case NODE_SOURCE:
            if (auto* source = dynamic_cast<ApplyBaseKVRSource*>(n); source && source->IsSourceActive(time)) {
                if (source->GetSourceType(time) & kSourceTypeBox)
                    ApplyBoxSource(source, hostNodes[i], nodeTransforms[i], time, 0);
                else if (source->GetSourceType(time) & kSourceTypeClearing)
                    ApplyClearingSource(source, hostNodes[i], nodeTransforms[i], time);
                else
                    ApplySampledSource(source, nodeTransforms[i], time, 0);
            }
            break;
        default:
            break;
        }
    }

    // 9. Spline-follow nodes prepare the step's force. The host writes the flag as a
    // byte; the member is wider, so the byte is copied back after each node.
    splineFollowActive = 0;
    for (size_t i = 0; i < count; ++i) {
        BaseKVRNode* n = node(i);
        if (n == nullptr || n->NodeType() != NODE_SPLINE_FOLLOW) continue;
        auto* follow = dynamic_cast<ApplySplineFollow*>(n);
        if (follow == nullptr || !follow->IsActive(time)) continue;
        uint8_t active = splineFollowActive != 0 ? 1 : 0;
        follow->PrepareSplineFollow(time, this, gridNode, &active, &splineFollowVelocity);
        splineFollowActive = active;
    }

    // 10. The advection reads the buffer with the grid it was made for.
    if (splineFollowActive) {
        for (int a = 0; a < 3; ++a) {
            splineFollowBox[a] = gridCells[a].N;
            splineFollowBox[3 + a] = gridCells[a].N0;
        }
    } else {
        FreeSplineFollowBuffer(splineFollowVelocity);
        splineFollowVelocity = nullptr;
    }

    // 11.
    LogTiming(host, L"ApplySources", applyTime.Milliseconds());
    return 1;
}
