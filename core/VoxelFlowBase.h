// VoxelFlowBase: the first half of the voxel-flow object's table of operations.
//
// Hosts reach the object only through the exported factories and these virtual
// operations, which they call by position; every operation below is declared in its
// table position (see core/OperationIds.h), so nothing may be inserted, removed or
// reordered. The deleting destructor is position 0.
#pragma once

#include <cstdint>
#include <vector>

#include "core/CacheRecords.h"
#include "core/ChannelMask.h"
#include "core/FieldIds.h"
#include "core/SDMath.h"
#include "core/SceneTypes.h"
#include "core/VoxelSample.h"
#include "platform/Export.h"

class BaseVoxelFlow;
class SmokeDynamicsMem;

// Host-side records of the shading and illumination operations (opaque here).
struct FadeRegion;
struct ShadeParams;
class ShadeLights;
class ShadeMaps;
class IllumShader;

class KVR_API VoxelFlowBase {
public:
    /// The nested-simulation regions of the current frame, filled by the cache
    /// loaders. Owned: each load deletes the previous frame's records, the destructor
    /// deletes the rest.
    std::vector<renderNSimBridge*> bridges;

    VoxelFlowBase() = default;
    VoxelFlowBase(const VoxelFlowBase&) = delete;
    VoxelFlowBase& operator=(const VoxelFlowBase&) = delete;

    /// Operation 0. Deletes the records held in `bridges`.
    virtual ~VoxelFlowBase();

    /// Saves a cache frame in the format of the path's ending; source 2 the output fields, else
    /// the simulation fields. 1 saved, 0 failed, -1 given up in a disk dialog.
    virtual int64_t SaveOutput(const wchar_t* path, ChannelMask mask, vfFrameIOInfo* info, int source) = 0;
    /// Loads a cache frame. 1 loaded, 2 cancelled, 4 not opened or wait timed out, 8 read
    /// failure, 0 obstacle filling asked for without a channel to fill.
    virtual int LoadOutput(const wchar_t* path, vfFrameIOInfo* info, int emptySelector, ChannelMask wanted,
                           int intoSimulation) = 0;
    /// Sets the geometry and allocates the output fields of the mask and the flags; throws
    /// VfError when memory runs out.
    virtual void AllocateChannelFields(int nx, int ny, int nz, float lx, float ly, float lz, float newVoxelSize,
                                       ChannelMask mask) = 0;
    /// Reads a cache header of any format into the outputs; also stores the file's channel mask.
    virtual bool GetOutputInfo(const wchar_t* path, vfFrameIOInfo* reserved, int* frameOut, int* adaptiveOut,
                               float* voxelSizeOut, float* lmaxX, float* lmaxY, float* lmaxZ) = 0;
    /// 1 read, 0 cannot open, 2 ending not handled.
    virtual int LoadOutputHeader(const wchar_t* path, vfCacheHeader* out) = 0;
    /// Resets the object and takes geometry, adaptive flag and channel mask from the file's
    /// header; results as LoadOutputHeader.
    virtual int ApplyOutputHeader(const wchar_t* path) = 0;
    /// Frees all 45 fields.
    virtual void Reset() = 0;
    /// Copies geometry, output fields and flags of another object; 1.
    virtual int CopyFrom(BaseVoxelFlow* other, ChannelMask mask) = 0;
    /// Clips a ray to the grid's world box.
    virtual bool IntersectRay(const SDPoint3& origin, const SDPoint3& direction, float* tNear, float* tFar) = 0;
    /// Smears the output smoke along the velocity (of source, or the object's own when null).
    virtual void SmearAlongVelocity(int mode, float amount, int samples, VoxelFlowBase* source) = 0;
    /// Unsharp mask of one output field chosen by VoxelSampleMask bits.
    virtual void SharpenField(int selector, float sigma, float amount) = 0;
    virtual bool IsFieldAllocated(FieldId id) = 0;
    /// Storage of fields 14, 29, 30, 31 or 42; null otherwise.
    virtual uint16_t* GetFieldU16(FieldId id) = 0;
    /// Storage of a float field; null for 16-bit and byte fields and ids above 44.
    virtual float* GetField(FieldId id) = 0;
    virtual uint16_t GetFlags(uint64_t index) = 0;
    virtual float GetSmoke(uint64_t index) = 0;
    virtual float GetFire(uint64_t index) = 0;
    virtual float GetTemperature(uint64_t index) = 0;
    /// Colour as three floats 0..1.
    virtual void GetColor(uint64_t index, SDPoint3& out) = 0;
    virtual void GetVelocity(uint64_t index, SDPoint3& out) = 0;
    virtual void GetVelocityXYZ(uint64_t index, float* x, float* y, float* z) = 0;
    virtual void GetTexture(uint64_t index, SDPoint3& out) = 0;
    virtual void GetTextureXYZ(uint64_t index, float* x, float* y, float* z) = 0;
    virtual void SetSmoke(uint64_t index, float value) = 0;
    virtual void SetFire(uint64_t index, float value) = 0;
    virtual void SetTemperature(uint64_t index, float value) = 0;
    /// Colour from floats 0..1.
    virtual void SetColor(uint64_t index, const SDPoint3& color) = 0;
    virtual void SetVelocity(uint64_t index, const SDPoint3& velocity) = 0;
    virtual void SetVelocityXYZ(uint64_t index, float x, float y, float z) = 0;
    virtual void SetTexture(uint64_t index, const SDPoint3& texture) = 0;
    virtual void SetTextureXYZ(uint64_t index, float x, float y, float z) = 0;
    /// Illumination colour at a world point into out; returns out.
    virtual SDPoint3* LookupIllumMap(SDPoint3* out, const SDPoint3& worldPoint) = 0;
    virtual SDPoint3 SampleVectorAt(const SDPoint3& worldPoint, const float* x, const float* y, const float* z) = 0;
    virtual SDPoint3 SampleTextureAt(const SDPoint3& worldPoint) = 0;
    virtual bool SampleVelocityAt(const SDPoint3& worldPoint, SDPoint3* out) = 0;
    virtual bool LookupVelocitySmokeAt(const SDPoint3& worldPoint, SDPoint3* velocity, float* smoke) = 0;
    virtual bool SampleSmokeAt(const SDPoint3& worldPoint, float* out) = 0;
    virtual bool SampleTemperatureAt(const SDPoint3& worldPoint, float* out) = 0;
    virtual bool LookupSampleAt(const SDPoint3& worldPoint, VoxelSampleMask mask, VoxelSample* sample) = 0;
    virtual bool SampleArrayAt(const SDPoint3& worldPoint, const float* values, float* out, bool skipEmpty) = 0;
    virtual bool SampleAt(const SDPoint3& worldPoint, VoxelSampleMask mask, VoxelSample* sample) = 0;
    virtual bool GetSampleAtIndex(uint64_t index, VoxelSampleMask mask, VoxelSample* sample) = 0;
    /// Soft-edge fade of a region; returns the region type (1 sphere, 2 box).
    virtual int GetRegionFade(const FadeRegion& region, const SDPoint3& point, float* widthInFactorOut) = 0;
    /// Shades one volume sample; 1 shaded, 0 contributes nothing.
    virtual int ShadeSample(const SDPoint3& point, const ShadeParams& params, VoxelSample& sample,
                            ShadeLights* lights, ShadeMaps* maps, SDColor* colorOut, SDColor* transmittanceOut,
                            float* matteOut, int* boostCount) = 0;
    /// 1 when the map is ready for the passes or was loaded.
    virtual int BeginIllumMap(IllumShader* shader, const char* mapPath) = 0;
    virtual int IllumMapPassThread(int threadIndex, int threadCount, uint64_t unused, ShadeLights* lights) = 0;
    virtual int IllumMapRefineThread(int threadIndex, int threadCount, uint64_t unused, ShadeLights* lights) = 0;
    virtual void FinishIllumMap(IllumShader* shader, uint64_t unused) = 0;
};
