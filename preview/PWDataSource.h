// GPUPWDataSource: everything the GPU preview knows about a scene comes through it.
//
// A host derives from it and hands instances to the preview; each render state owns
// one and calls it while it prepares a frame. Hosts call the operations by slot, so
// their order is part of the interface: destructor, SampleDeformed, SampleValue,
// MeshesChanged, GetMeshes, Update, GetShaderParams, BeginUpdate, EndUpdate and two
// operations the preview never calls but a host must still provide.
#pragma once

#include <cstdint>
#include <vector>

#include "core/SDMatrix3.h"
#include "core/SDPoint3.h"
#include "platform/DebugTrace.h"
#include "platform/Export.h"
#include "preview/PWLight.h"

class KVRPW_STATE;
class KVRBUF3DBase;
class PW_MESH;

/// The host's scene items, one per volume record; the preview only passes them on.
using PWSceneItems = std::vector<void*>;

class KVR_API GPUPWDataSource {
public:
    explicit GPUPWDataSource(bool hostFlag) : hostFlag_(hostFlag) {}
    virtual ~GPUPWDataSource();

    /// Per texel of a record with deformation: the point arrives mapped by T0·T1, the
    /// weight as 1; the host may move the point and change the weight. Called from up
    /// to 48 texel workers at once. The result is ignored.
    virtual bool SampleDeformed(int32_t record, float* weight, SDPoint3* point) = 0;
    /// Per texel of a record whose value-source count is at least 1; the weight arrives
    /// as 1 and is clamped to 0..1 afterwards. Called concurrently like SampleDeformed.
    virtual bool SampleValue(int32_t record, float* weight, SDPoint3* point) = 0;
    /// True when the shadow-casting meshes must be fetched again.
    virtual bool MeshesChanged(const PWSceneItems& items, int32_t sceneKey, bool severalRecords,
                               int32_t* meshKey) = 0;
    /// Stores the head of a new mesh chain (null before the call); the preview takes it.
    virtual void GetMeshes(const PWSceneItems& items, int32_t sceneKey, bool severalRecords, PW_MESH** chain) = 0;
    /// Fills the state's public fields through the back-link. 0 nothing changed, 1 to 99
    /// the volume data changed, 100 and more another change, negative a failure.
    virtual int32_t Update(float time, float tolerance, uint32_t pendingFlags, bool* extraRedraw) = 0;
    /// Fills the 1024 x 1024 table of four floats per element; false refuses the frame.
    virtual bool GetShaderParams(KVRBUF3DBase& table, int32_t zero, bool always) = 0;
    virtual void BeginUpdate(float time) = 0;
    virtual void EndUpdate(float time) = 0;
    /// Never called by the preview; they keep the host's two trailing slots.
    virtual void HostSlot9() = 0;
    virtual void HostSlot10() = 0;

    /// Stores the back-link; called when a state adopts the source.
    void SetState(KVRPW_STATE* state)
    {
        GPUPWDBG_Log(16, 3, 1, state ? 1 : 0);
        state_ = state;
        GPUPWDBG_Log(16, 3, 2, 0);
    }
    KVRPW_STATE* State() const { return state_; }
    bool HostFlag() const { return hostFlag_; }

    /// The default illumination-map light (the name is the host's, letters as they are).
    static PW_Light GetDeafultIMLight(uint8_t flags, SDPoint3 position, const SDMatrix3& grid)
    {
        GPUPWDBG_Log(16, 1, 1, flags);
        const PW_Light light = PWDefaultIMLight(flags, position, grid);
        GPUPWDBG_Log(16, 1, 2, 0);
        return light;
    }

protected:
    KVRPW_STATE* state_ = nullptr;
    bool hostFlag_ = false;
};
