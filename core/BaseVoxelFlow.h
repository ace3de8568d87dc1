// BaseVoxelFlow: the second half of the voxel-flow object's table of operations
// (positions 49 to 157, see core/OperationIds.h) and the members every part of the
// object shares: the grid geometry, the texture-cycling phase and the scene-node
// lists.
//
// Grid geometry: the container is a box of Nmax cells per axis, centred on x = 0 and
// y = 0 and standing on z = 0; the field arrays cover N cells per axis at offset N0
// inside it. A world point p lies in grid cell
//   ((p.x + halfLmax.x - origin.x), (p.y + halfLmax.y - origin.y), (p.z - origin.z)) * invVoxelSize,
// and cell (x, y, z) is element x * strideX + y * Nz + z of every field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/GridAxis.h"
#include "core/VoxelFlowBase.h"
#include "platform/Export.h"

class SimulationHost;
struct SimulationStartPaths;
struct SharpenThreadArgs;
struct SmearThreadArgs;
class ApplyBaseKVRObject;
class ApplyBaseKVRSource;
class ApplyForceField;
struct SplineFollowCurve;
struct SplineFollowSettings;

class KVR_API BaseVoxelFlow : public VoxelFlowBase {
public:
    // Grid geometry.
    float voxelSize = 1.0f;     ///< edge length of a cell
    float invVoxelSize = 1.0f;  ///< 1 / voxelSize
    GridAxis gridAxis[3] = {{0.0f, 0.0f, 8.0f}, {0.0f, 0.0f, 8.0f}, {0.0f, 0.0f, 8.0f}};  ///< x, y, z
    SDPoint3 halfLmax{4.0f, 4.0f, 4.0f};  ///< Lmax * 0.5 per axis
    GridAxisCells gridCells[3] = {{0, 8, 8}, {0, 8, 8}, {0, 8, 8}};  ///< x, y, z
    int64_t strideX = 64;     ///< Ny * Nz
    int64_t cellCount = 512;  ///< Nx * Ny * Nz

    // Texture-cycling phase.
    float phaseTime = 0.0f;
    float phaseA = 0.0f;
    float phaseB = 0.0f;

    ChannelMask channelMask = 0;  ///< channels of the frame last loaded
    /// The low-detail object of an Extra Detail run; made by the simulation start and
    /// deleted by the end of the run, by a later plain start or by the destructor.
    SmokeDynamicsMem* baseObject = nullptr;
    uint64_t memoryCap = 0;  ///< largest cell count of a resized grid; 0: no limit

    // Scene-node lists; the nodes belong to the host, only the lists to the object.
    // Declared in this order so that destruction releases hostNodes, then
    // nodeTransforms, then nodes.
    std::vector<BaseKVRNode*> nodes;
    std::vector<SDMatrix3> nodeTransforms;
    std::vector<INode*> hostNodes;

    SDMatrix3 simToWorld;  ///< all zero until the host sets it
    SDMatrix3 worldToSim;

    // Per-axis shorthands for the geometry above.
    int32_t Nx() const { return gridCells[0].N; }
    int32_t Ny() const { return gridCells[1].N; }
    int32_t Nz() const { return gridCells[2].N; }

    ~BaseVoxelFlow() override;

    /// Copies the world bounds (minimum x, y, z, maximum x, y, z); returns out.
    virtual float* GetWorldBounds(float out[6]) = 0;
    virtual void ResizeFrameStats(int frameCount) = 0;
    virtual void StoreFrameStats(int frameIndex, float value) = 0;
    virtual int64_t EstimateRemaining(int frameIndex) = 0;
    virtual int FreeEffectorLists() = 0;
    virtual bool FitBoxToContainer(const SDBox& box, const SDMatrix3& tm, SDBox& out, int* axis, int* flag) = 0;
    virtual SDPoint3* GetSnapOffset(SDPoint3* out, const SDPoint3& a, const SDPoint3& b) = 0;
    /// 0 when the chosen source path is empty (out untouched).
    virtual int MakeVersionedOutputPath(const wchar_t* mainPath, const wchar_t* wtPath, const wchar_t* ppPath,
                                        int kind, int onFileName, wchar_t* out) = 0;
    virtual void SetReadOnlyCaches(int on) = 0;
    virtual void SetWaitForCache(int on, int timeoutSeconds) = 0;
    virtual bool IsOldCacheVersion(const wchar_t* path) = 0;
    /// 1 saved, 0 not saved.
    virtual int SaveSim(const wchar_t* path, vfFrameIOInfo* reserved, int withFlags) = 0;
    /// 1 loaded, 0 fields cannot be set up, 4 cannot open, 8 a block failed.
    virtual int LoadSim(const wchar_t* path, vfFrameIOInfo* reserved, int* frameOut, bool allocate) = 0;
    virtual void MarkEmptyVoxels(int selector) = 0;
    /// Bytes held by heap-allocated fields (and the base object's).
    virtual float GetMemoryUsed() = 0;
    virtual void ClearFlags() = 0;
    /// 0.
    virtual int StartAdaptiveGrid(float lmaxX, float lmaxY, float lmaxZ, float newVoxelSize) = 0;
    /// 1, or -1 when the fields cannot be allocated.
    virtual int ResizeToInclude(float xMin, float xMax, float yMin, float yMax, float zMin, float zMax) = 0;
    /// 1 done or unchanged, -1 failed.
    virtual int ResizeBoundaries(int xMin, int xMax, int yMin, int yMax, int zMin, int zMax) = 0;
    /// 1 done, 0 failed.
    virtual int ApplySources(int time, KVRStatusWindow* window, INode* gridNode) = 0;
    /// 1 when the run can begin.
    virtual int StartSimulation(int* startTime, int* startFrame, int* endFrame, float containerX, float containerY,
                                float containerZ, float requestedVoxelSize, float requestedDetailFactor,
                                intptr_t ignored, SimulationStartPaths* paths, bool silent, int continueTime,
                                int lastFrame, int threads, int* adjusted) = 0;
    /// 1 when the frame was simulated and (if asked) saved.
    virtual int SimulateFrame(int frameNumber, int save, KVRStatusWindow* window, INode* gridNode) = 0;
    virtual int ReservedOpA() = 0;
    virtual void ReservedOpB() = 0;
    virtual void ReservedOpC() = 0;
    /// Storage of field 41; null otherwise.
    virtual uint8_t* GetFieldU8(FieldId id) = 0;
    virtual int ReservedOpD() = 0;
    virtual int ReservedOpE() = 0;
    /// Returns the result of freeing field 15.
    virtual bool FreeOutputFields() = 0;
    /// Sets the geometry and, with allocate, the simulation fields; false (after a reset) when
    /// allocation fails. The last argument is not read.
    virtual bool AllocateSimulationFields(int nx, int ny, int nz, float lx, float ly, float lz, float newVoxelSize,
                                          bool adaptiveGrid, bool allocate, uint8_t channelByte) = 0;
    /// 1 when the step ran to its end, 0 when cancelled.
    virtual int SimulateStep(StepThreadArgs* args) = 0;
    /// The Extra Detail step on one thread; 0.
    virtual int PBV(StepThreadArgs* args) = 0;
    virtual void BurnFuel(int threadIndex, int threadCount) = 0;
    virtual void BurnFuelModel2(int threadIndex, int threadCount) = 0;
    virtual void DissipateRoTemp(int threadIndex, int threadCount) = 0;
    virtual bool CADE(int threadIndex, int threadCount) = 0;
    virtual int ReservedOpF() = 0;
    virtual void SharpenFieldThread(SharpenThreadArgs* args) = 0;
    virtual void SmearAlongVelocityThread(SmearThreadArgs* args) = 0;
    virtual void SetHost(SimulationHost* newHost) = 0;
    virtual bool SetPause(int on) = 0;
    /// 0.
    virtual int ResetTextureBlend() = 0;
    /// The result of FreeEffectorLists.
    virtual int EndSimulation() = 0;
    /// 1 or -1.
    virtual int GrowBoundaries(int xMin, int xMax, int yMin, int yMax, int zMin, int zMax) = 0;
    virtual void BeginProcessing(int kind) = 0;
    virtual void EndProcessing(int kind) = 0;
    /// 0 all frames went well, 1 no host or a frame failed.
    virtual int ProcessCache(const wchar_t* inputPath, const wchar_t* outputPath, int startFrame, int endFrame,
                             int save, bool* stop, int* outputCounter, int threads) = 0;
    virtual int ProcessFrameThread(ProcessThreadArgs* args) = 0;
    /// True unless cancelled or the retiming got no scratch arrays.
    virtual int ProcessFrame(SmokeDynamicsMem* current, SmokeDynamicsMem* destination, int retime, float fraction,
                             float step, int threads) = 0;
    virtual void BlendFramesThread(int threadIndex, int threadCount, SmokeDynamicsMem* current,
                                   SmokeDynamicsMem* destination, float fraction) = 0;
    virtual void RetimeChannelThread(int threadIndex, int threadCount, SmokeDynamicsMem* current,
                                     SmokeDynamicsMem* destination, int kind, float fraction, FieldId channel,
                                     float* back, float* forward) = 0;
    virtual void AdvectChannelThread(int threadIndex, int threadCount, SmokeDynamicsMem* current, int kind, float d,
                                     const float* source, float* target) = 0;
    virtual void AdvectChannelU16Thread(int threadIndex, int threadCount, SmokeDynamicsMem* current, float d,
                                        const uint16_t* source, uint16_t* target) = 0;
    virtual void InterpolateColor(SDPoint3* out, const uint16_t* red, const uint16_t* green, const uint16_t* blue,
                                  float x, float y, float z) = 0;
    virtual void InterpolateU16(float* out, const uint16_t* values, float x, float y, float z) = 0;
    virtual void InterpolateFields(float* fuel, float* oxygen, float* temperature, float* smoke, SDPoint3* color,
                                   float x, float y, float z) = 0;
    virtual void MinimizeGrid(ChannelMask keep) = 0;
    virtual int ApplyObject(ApplyBaseKVRObject* object, int time) = 0;
    virtual int ApplyBoxSource(ApplyBaseKVRSource* source, INode* hostNode, const SDMatrix3& nodeTransform, int time,
                               int flag) = 0;
    virtual int ApplySampledSource(ApplyBaseKVRSource* source, const SDMatrix3& nodeTransform, int time, int flag) = 0;
    virtual int ApplyClearingSource(ApplyBaseKVRSource* source, INode* hostNode, const SDMatrix3& nodeTransform,
                                    int time) = 0;
    virtual int ApplyForceFieldNode(int time, ApplyForceField* field, const SDMatrix3& simToWorld) = 0;
    virtual void SetWallFlags(int wallX, int wallY, int wallZ) = 0;
    virtual void SmoothFlaggedVoxels() = 0;
    virtual SDPoint3* GetTurbulence(SDPoint3* out, int i, int j, int k) = 0;
    virtual void FreeNoiseTile() = 0;
    virtual void LinkSimToOutputFields() = 0;
    virtual void SwapSimAndOutputFields() = 0;
    /// 0.
    virtual int UnlinkSimFields() = 0;
    virtual void GetVmax(float* maxSpeed, double* totalSmoke) = 0;
    virtual void InterpolateArray(float* out, const float* values, float x, float y, float z, bool allowCubic) = 0;
    virtual float GetSimSmoke(uint64_t index) = 0;
    virtual float GetSimFuel(uint64_t index) = 0;
    virtual float GetSimOxygen(uint64_t index) = 0;
    virtual float GetSimTemperature(uint64_t index) = 0;
    virtual void GetSimColor(uint64_t index, SDPoint3& out) = 0;
    virtual uint16_t GetColorR(uint64_t index) = 0;
    virtual uint16_t GetColorG(uint64_t index) = 0;
    virtual uint16_t GetColorB(uint64_t index) = 0;
    virtual void GetSimVelocity(uint64_t index, SDPoint3& out) = 0;
    virtual void GetSimVelocityXYZ(uint64_t index, float* x, float* y, float* z) = 0;
    virtual void GetSimTexture(uint64_t index, SDPoint3& out) = 0;
    virtual void GetSimTextureXYZ(uint64_t index, float* x, float* y, float* z) = 0;
    virtual void GetSimTextureBXYZ(uint64_t index, float* x, float* y, float* z) = 0;
    virtual float* GetHFenergyField() = 0;
    virtual void SetWorkU16(uint64_t index, uint16_t value) = 0;
    virtual void SetFlags(uint64_t index, uint16_t flags) = 0;
    virtual void SetSimSmoke(uint64_t index, float value) = 0;
    virtual void SetSimFuel(uint64_t index, float value) = 0;
    virtual void SetSimOxygen(uint64_t index, float value) = 0;
    virtual void SetSimTemperature(uint64_t index, float value) = 0;
    virtual void SetSimVelocity(uint64_t index, const SDPoint3& velocity) = 0;
    virtual void SetSimVelocityXYZ(uint64_t index, float x, float y, float z) = 0;
    /// Colour from floats 0..65535.
    virtual void SetColorRaw(uint64_t index, const SDPoint3& color) = 0;
    virtual void SetColorR(uint64_t index, uint16_t value) = 0;
    virtual void SetColorG(uint64_t index, uint16_t value) = 0;
    virtual void SetColorB(uint64_t index, uint16_t value) = 0;
    virtual void SetSimTexture(uint64_t index, const SDPoint3& texture) = 0;
    virtual void SetSimTextureXYZ(uint64_t index, float x, float y, float z) = 0;
    virtual void SetSimTextureBXYZ(uint64_t index, float x, float y, float z) = 0;
    virtual void AddTurbulenceAt(int i, int j, int k, const SDPoint3& factors) = 0;
    virtual void AddVorticityAt(int i, int j, int k, float amount) = 0;
    virtual float GetOxygen(uint64_t index) = 0;
    virtual void GetTextureBXYZ(uint64_t index, float* x, float* y, float* z) = 0;
    virtual void SetOxygen(uint64_t index, float value) = 0;
    virtual bool SampleAtGrid(const SDPoint3& gridPoint, VoxelSampleMask mask, VoxelSample* sample) = 0;
    virtual bool IsOutside(const SDPoint3& worldPoint, bool strict) = 0;
    virtual void CloseDebugLog() = 0;
    virtual void ComputeSplineFollow(int degree, const std::vector<float>& knots,
                                     const std::vector<KVR_Point>& points, SplineFollowCurve* previousCurve,
                                     SplineFollowSettings* settings) = 0;
};
