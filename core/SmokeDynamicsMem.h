// SmokeDynamicsMem: the one implementation of the voxel-flow interfaces.
//
// One class, because hosts call it through one table of operations; its member
// functions are defined in the folders of the subsystems that own them (core/ for the
// fields, geometry, interpolation and point queries; cache/ for the cache files and
// processing; sources/, simulation/ and preview/ for the rest). The overrides below are
// grouped by owner; the table order itself is fixed by VoxelFlowBase and BaseVoxelFlow.
//
// Settings a host writes live in the SmokeSettings base; geometry in BaseVoxelFlow.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/BaseVoxelFlow.h"
#include "core/FieldCopyRegion.h"
#include "core/IoFailure.h"
#include "core/CGSolverState.h"
#include "core/QCGSolverState.h"
#include "core/SimulationSettings.h"
#include "core/SimulationStartPaths.h"
#include "platform/Export.h"
#include "platform/StepBarrier.h"
#include "platform/ThreadTeam.h"

class CommitQueue;

/// Whether a threaded operation tells the host of a failed join of its team.
enum class JoinReport : uint8_t { Log, Quiet };

class KVR_API SmokeDynamicsMem : public BaseVoxelFlow, public SmokeSettings {
public:
    /// The initial state: SetDefaults, then the run-time members (mode idle, frame -1,
    /// no fields, no host, an empty world box).
    SmokeDynamicsMem();
    /// Operation 0: Reset, CloseDebugLog, then the illumination arrays, the stored
    /// geometry and the statistics lists; a failure thrown by Reset still releases them.
    ~SmokeDynamicsMem() override;

    // Lifecycle, host and the reserved operations.
    void Reset() override;
    int ReservedOpA() override;
    void ReservedOpB() override;
    void ReservedOpC() override;
    int ReservedOpD() override;
    int ReservedOpE() override;
    int ReservedOpF() override;
    void SetHost(SimulationHost* newHost) override;
    bool SetPause(int on) override;
    void CloseDebugLog() override;

    // Per-voxel fields: storage, links and accessors.
    void AllocateChannelFields(int nx, int ny, int nz, float lx, float ly, float lz, float newVoxelSize,
                               ChannelMask mask) override;
    int CopyFrom(BaseVoxelFlow* other, ChannelMask mask) override;
    bool IsFieldAllocated(FieldId id) override;
    uint16_t* GetFieldU16(FieldId id) override;
    float* GetField(FieldId id) override;
    uint16_t GetFlags(uint64_t index) override;
    float GetSmoke(uint64_t index) override;
    float GetFire(uint64_t index) override;
    float GetTemperature(uint64_t index) override;
    void GetColor(uint64_t index, SDPoint3& out) override;
    void GetVelocity(uint64_t index, SDPoint3& out) override;
    void GetVelocityXYZ(uint64_t index, float* x, float* y, float* z) override;
    void GetTexture(uint64_t index, SDPoint3& out) override;
    void GetTextureXYZ(uint64_t index, float* x, float* y, float* z) override;
    void SetSmoke(uint64_t index, float value) override;
    void SetFire(uint64_t index, float value) override;
    void SetTemperature(uint64_t index, float value) override;
    void SetColor(uint64_t index, const SDPoint3& color) override;
    void SetVelocity(uint64_t index, const SDPoint3& velocity) override;
    void SetVelocityXYZ(uint64_t index, float x, float y, float z) override;
    void SetTexture(uint64_t index, const SDPoint3& texture) override;
    void SetTextureXYZ(uint64_t index, float x, float y, float z) override;
    float GetMemoryUsed() override;
    void ClearFlags() override;
    uint8_t* GetFieldU8(FieldId id) override;
    bool FreeOutputFields() override;
    bool AllocateSimulationFields(int nx, int ny, int nz, float lx, float ly, float lz, float newVoxelSize,
                                  bool adaptiveGrid, bool allocate, uint8_t channelByte) override;
    void LinkSimToOutputFields() override;
    void SwapSimAndOutputFields() override;
    int UnlinkSimFields() override;
    float GetSimSmoke(uint64_t index) override;
    float GetSimFuel(uint64_t index) override;
    float GetSimOxygen(uint64_t index) override;
    float GetSimTemperature(uint64_t index) override;
    void GetSimColor(uint64_t index, SDPoint3& out) override;
    uint16_t GetColorR(uint64_t index) override;
    uint16_t GetColorG(uint64_t index) override;
    uint16_t GetColorB(uint64_t index) override;
    void GetSimVelocity(uint64_t index, SDPoint3& out) override;
    void GetSimVelocityXYZ(uint64_t index, float* x, float* y, float* z) override;
    void GetSimTexture(uint64_t index, SDPoint3& out) override;
    void GetSimTextureXYZ(uint64_t index, float* x, float* y, float* z) override;
    void GetSimTextureBXYZ(uint64_t index, float* x, float* y, float* z) override;
    float* GetHFenergyField() override;
    void SetWorkU16(uint64_t index, uint16_t value) override;
    void SetFlags(uint64_t index, uint16_t flags) override;
    void SetSimSmoke(uint64_t index, float value) override;
    void SetSimFuel(uint64_t index, float value) override;
    void SetSimOxygen(uint64_t index, float value) override;
    void SetSimTemperature(uint64_t index, float value) override;
    void SetSimVelocity(uint64_t index, const SDPoint3& velocity) override;
    void SetSimVelocityXYZ(uint64_t index, float x, float y, float z) override;
    void SetColorRaw(uint64_t index, const SDPoint3& color) override;
    void SetColorR(uint64_t index, uint16_t value) override;
    void SetColorG(uint64_t index, uint16_t value) override;
    void SetColorB(uint64_t index, uint16_t value) override;
    void SetSimTexture(uint64_t index, const SDPoint3& texture) override;
    void SetSimTextureXYZ(uint64_t index, float x, float y, float z) override;
    void SetSimTextureBXYZ(uint64_t index, float x, float y, float z) override;
    float GetOxygen(uint64_t index) override;
    void GetTextureBXYZ(uint64_t index, float* x, float* y, float* z) override;
    void SetOxygen(uint64_t index, float value) override;

    // Grid geometry and the adaptive grid.
    float* GetWorldBounds(float out[6]) override;
    bool FitBoxToContainer(const SDBox& box, const SDMatrix3& tm, SDBox& out, int* axis, int* flag) override;
    SDPoint3* GetSnapOffset(SDPoint3* out, const SDPoint3& a, const SDPoint3& b) override;
    int StartAdaptiveGrid(float lmaxX, float lmaxY, float lmaxZ, float newVoxelSize) override;
    int ResizeToInclude(float xMin, float xMax, float yMin, float yMax, float zMin, float zMax) override;
    int ResizeBoundaries(int xMin, int xMax, int yMin, int yMax, int zMin, int zMax) override;
    int GrowBoundaries(int xMin, int xMax, int yMin, int yMax, int zMin, int zMax) override;
    void SetWallFlags(int wallX, int wallY, int wallZ) override;
    bool IsOutside(const SDPoint3& worldPoint, bool strict) override;

    // Interpolation kernels in grid coordinates.
    void InterpolateColor(SDPoint3* out, const uint16_t* red, const uint16_t* green, const uint16_t* blue, float x,
                          float y, float z) override;
    void InterpolateU16(float* out, const uint16_t* values, float x, float y, float z) override;
    void InterpolateFields(float* fuel, float* oxygen, float* temperature, float* smoke, SDPoint3* color, float x,
                           float y, float z) override;
    void InterpolateArray(float* out, const float* values, float x, float y, float z, bool allowCubic) override;

    // Point queries and voxel samples.
    bool IntersectRay(const SDPoint3& origin, const SDPoint3& direction, float* tNear, float* tFar) override;
    SDPoint3 SampleVectorAt(const SDPoint3& worldPoint, const float* x, const float* y, const float* z) override;
    SDPoint3 SampleTextureAt(const SDPoint3& worldPoint) override;
    bool SampleVelocityAt(const SDPoint3& worldPoint, SDPoint3* out) override;
    bool LookupVelocitySmokeAt(const SDPoint3& worldPoint, SDPoint3* velocity, float* smoke) override;
    bool SampleSmokeAt(const SDPoint3& worldPoint, float* out) override;
    bool SampleTemperatureAt(const SDPoint3& worldPoint, float* out) override;
    bool LookupSampleAt(const SDPoint3& worldPoint, VoxelSampleMask mask, VoxelSample* sample) override;
    bool SampleArrayAt(const SDPoint3& worldPoint, const float* values, float* out, bool skipEmpty) override;
    bool SampleAt(const SDPoint3& worldPoint, VoxelSampleMask mask, VoxelSample* sample) override;
    bool GetSampleAtIndex(uint64_t index, VoxelSampleMask mask, VoxelSample* sample) override;
    bool SampleAtGrid(const SDPoint3& gridPoint, VoxelSampleMask mask, VoxelSample* sample) override;

    // Cache processing mode and grid minimizing.
    void BeginProcessing(int kind) override;
    void EndProcessing(int kind) override;
    void MinimizeGrid(ChannelMask keep) override;
    /// Cells the minimizing work fields (33 and 42, made by BeginProcessing(3)) hold at
    /// least; MinimizeGrid makes them again when the grid has grown past it.
    int64_t minimizeWorkCells = 0;

    // Native frame writer, the save dispatch by file ending, and cache paths.
    int64_t SaveOutput(const wchar_t* path, ChannelMask mask, vfFrameIOInfo* info, int source) override;
    int MakeVersionedOutputPath(const wchar_t* mainPath, const wchar_t* wtPath, const wchar_t* ppPath, int kind,
                                int onFileName, wchar_t* out) override;
    void SetReadOnlyCaches(int on) override;

    // Simulation snapshots.
    int SaveSim(const wchar_t* path, vfFrameIOInfo* reserved, int withFlags) override;
    int LoadSim(const wchar_t* path, vfFrameIOInfo* reserved, int* frameOut, bool allocate) override;

    // Empty-voxel marking.
    void MarkEmptyVoxels(int selector) override;

    // Frame readers, the load dispatch by file ending, and the cache wait.
    int LoadOutput(const wchar_t* path, vfFrameIOInfo* info, int emptySelector, ChannelMask wanted,
                   int intoSimulation) override;
    bool GetOutputInfo(const wchar_t* path, vfFrameIOInfo* reserved, int* frameOut, int* adaptiveOut,
                       float* voxelSizeOut, float* lmaxX, float* lmaxY, float* lmaxZ) override;
    int LoadOutputHeader(const wchar_t* path, vfCacheHeader* out) override;
    int ApplyOutputHeader(const wchar_t* path) override;
    void SetWaitForCache(int on, int timeoutSeconds) override;
    bool IsOldCacheVersion(const wchar_t* path) override;

    // Cache processing driver.
    int ProcessCache(const wchar_t* inputPath, const wchar_t* outputPath, int startFrame, int endFrame, int save,
                     bool* stop, int* outputCounter, int threads) override;
    /// Test seam: makes ProcessCache's work objects (role 0: A, the next frame; 1: B,
    /// the output frame); empty means CreateSmokeDynamicsMem. They are released with
    /// DeleteSmokeDynamicsMem.
    std::function<SmokeDynamicsMem*(int role)> processWorkFactory;
    /// Threads the last ProcessFrame of this object (or of ProcessCache's work object A)
    /// actually ran on; 0 before the first.
    int32_t processThreadsUsed = 0;
    /// The buffers and team decisions of the ProcessFrame running on this object, else
    /// null (cache/ProcessRun.h).
    struct ProcessRun* processRun = nullptr;

    // Threaded processing of one output frame.
    int ProcessFrameThread(ProcessThreadArgs* args) override;
    int ProcessFrame(SmokeDynamicsMem* current, SmokeDynamicsMem* destination, int retime, float fraction, float step,
                     int threads) override;

    // Frame retiming kernels.
    void BlendFramesThread(int threadIndex, int threadCount, SmokeDynamicsMem* current, SmokeDynamicsMem* destination,
                           float fraction) override;
    void RetimeChannelThread(int threadIndex, int threadCount, SmokeDynamicsMem* current,
                             SmokeDynamicsMem* destination, int kind, float fraction, FieldId channel, float* back,
                             float* forward) override;
    void AdvectChannelThread(int threadIndex, int threadCount, SmokeDynamicsMem* current, int kind, float d,
                             const float* source, float* target) override;
    void AdvectChannelU16Thread(int threadIndex, int threadCount, SmokeDynamicsMem* current, float d,
                                const uint16_t* source, uint16_t* target) override;

    // Sources, effectors and force fields.
    int FreeEffectorLists() override;
    int ApplySources(int time, KVRStatusWindow* window, INode* gridNode) override;
    int ApplyObject(ApplyBaseKVRObject* object, int time) override;
    int ApplyBoxSource(ApplyBaseKVRSource* source, INode* hostNode, const SDMatrix3& nodeTransform, int time,
                       int flag) override;
    int ApplySampledSource(ApplyBaseKVRSource* source, const SDMatrix3& nodeTransform, int time, int flag) override;
    int ApplyClearingSource(ApplyBaseKVRSource* source, INode* hostNode, const SDMatrix3& nodeTransform,
                            int time) override;
    int ApplyForceFieldNode(int time, ApplyForceField* field, const SDMatrix3& simToWorld) override;
    void ComputeSplineFollow(int degree, const std::vector<float>& knots, const std::vector<KVR_Point>& points,
                             SplineFollowCurve* previousCurve, SplineFollowSettings* settings) override;

    // Simulation driver, step stages and output filters.
    void SmearAlongVelocity(int mode, float amount, int samples, VoxelFlowBase* source) override;
    void SharpenField(int selector, float sigma, float amount) override;
    void ResizeFrameStats(int frameCount) override;
    void StoreFrameStats(int frameIndex, float value) override;
    int64_t EstimateRemaining(int frameIndex) override;
    int StartSimulation(int* startTime, int* startFrame, int* endFrame, float containerX, float containerY,
                        float containerZ, float requestedVoxelSize, float requestedDetailFactor, intptr_t ignored,
                        SimulationStartPaths* paths, bool silent, int continueTime, int lastFrame, int threads,
                        int* adjusted) override;
    int SimulateFrame(int frameNumber, int save, KVRStatusWindow* window, INode* gridNode) override;
    /// The end of a simulated frame: saves it from the simulation fields under the output
    /// name of the frame (when `save` is non-zero; without it the save counts as done),
    /// logs the I/O time and the result and drops the frame's illumination map. 1 saved,
    /// 0 failed or given up (the cancel flag is then set). SimulateFrame ends with it; a
    /// host that simulates without saving calls it after looking at the fields.
    int SaveSimulatedFrame(int frameNumber, int save);
    int SimulateStep(StepThreadArgs* args) override;
    int PBV(StepThreadArgs* args) override;
    void BurnFuel(int threadIndex, int threadCount) override;
    void BurnFuelModel2(int threadIndex, int threadCount) override;
    void DissipateRoTemp(int threadIndex, int threadCount) override;
    bool CADE(int threadIndex, int threadCount) override;
    void SharpenFieldThread(SharpenThreadArgs* args) override;
    void SmearAlongVelocityThread(SmearThreadArgs* args) override;
    int ResetTextureBlend() override;
    int EndSimulation() override;
    void SmoothFlaggedVoxels() override;
    SDPoint3* GetTurbulence(SDPoint3* out, int i, int j, int k) override;
    void FreeNoiseTile() override;
    void GetVmax(float* maxSpeed, double* totalSmoke) override;
    void AddTurbulenceAt(int i, int j, int k, const SDPoint3& factors) override;
    void AddVorticityAt(int i, int j, int k, float amount) override;

    // Shading, illumination maps.
    SDPoint3* LookupIllumMap(SDPoint3* out, const SDPoint3& worldPoint) override;
    int GetRegionFade(const FadeRegion& region, const SDPoint3& point, float* widthInFactorOut) override;
    int ShadeSample(const SDPoint3& point, const ShadeParams& params, VoxelSample& sample, ShadeLights* lights,
                    ShadeMaps* maps, SDColor* colorOut, SDColor* transmittanceOut, float* matteOut,
                    int* boostCount) override;
    int BeginIllumMap(IllumShader* shader, const char* mapPath) override;
    int IllumMapPassThread(int threadIndex, int threadCount, uint64_t unused, ShadeLights* lights) override;
    int IllumMapRefineThread(int threadIndex, int threadCount, uint64_t unused, ShadeLights* lights) override;
    void FinishIllumMap(IllumShader* shader, uint64_t unused) override;
    /// Steps of the illumination map (defined in preview/): the classification and its
    /// dilation; one light or refinement pass of thread index of count over its planes;
    /// the multiplier and the release of the pass arrays; the KVL file at illumMapPath;
    /// whether every plane of the mode's passes was lit; the emission gather.
    bool IllumMapPrepare(IllumShader* shader);
    void IllumMapHalfResPass(int threadIndex, int threadCount, int pass, ShadeLights* lights);
    void IllumMapScaleAndFree();
    bool SaveIllumMap();
    bool LoadIllumMap();
    bool IllumPassesComplete() const;
    void RunIllumGather(IllumShader* shader);

    // ---- Step kernels ----------------------------------------------------------------
    // Per-thread bodies the simulation step calls on its team (tests and tools/ run them
    // inside RunThreaded). They have no table position. Each family keeps to its own
    // group below and is defined in solvers/.

    // Step kernels: open-face boundaries, Jacobi diffusion, pressure projection.

    /// Sets the outermost cell layer of the open faces from the layer inside it (mode
    /// BOUNDARY_DAMPED, _ZERO or _COPY). Faces with a wall (wallType) are left alone
    /// when useWallTypes is 1; faces inside the container (adaptive grid) or closed by
    /// adaptiveWallType are left alone unless skipAdaptiveLimits is 1. Only cells whose
    /// flags carry nothing but VOXEL_NSIM change. No barrier: the caller puts one
    /// before the next pass that reads the field. Nothing happens for a null array or
    /// a pending cancel.
    void ApplyWallBoundary(int threadIndex, int threadCount, float* values, WallBoundaryMode mode,
                           int useWallTypes, int skipAdaptiveLimits);
    /// The same for a 16-bit field (colour); the adaptive wall types are not consulted
    /// and the new value is truncated toward zero.
    void ApplyWallBoundaryU16(int threadIndex, int threadCount, uint16_t* values, WallBoundaryMode mode,
                              int useWallTypes, int skipAdaptiveLimits);
    /// Implicit diffusion of one float field over dt by Jacobi sweeps that ping-pong
    /// between scratchA and scratchB; afterwards `field` names the result and the
    /// scratch ids name the other two arrays.
    void Diffuse(int threadIndex, int threadCount, FieldId field, FieldId scratchA, FieldId scratchB, float rate);
    /// Pressure projection: divergence, pressure solve (CG or QCG by solverType),
    /// open-face boundaries, gradient subtraction. Fields 12, 15, 17, 18 are scratch.
    void Project(int threadIndex, int threadCount);
    /// Right-hand side of the pressure system into field 12; ends with a barrier.
    void ComputeDivergence(int threadIndex, int threadCount);
    /// Corrects the velocity (fields 0 to 2) by the gradient of field 13.
    void SubtractPressureGradient(int threadIndex, int threadCount);
    /// The seven-point pressure operator at one interior cell.
    float ApplyPoissonOperator(const float* values, uint64_t cell);
    /// The same divided by the cell's density.
    float ApplyPoissonOperatorDensity(const float* values, uint64_t cell);
    /// Unpreconditioned conjugate gradients in single precision on the pressure system.
    void CG(int threadIndex, int threadCount);
    /// SSOR-preconditioned conjugate gradients with double-precision scalars.
    void QCG(int threadIndex, int threadCount);
    /// z = M^-1 r by one symmetric SOR sweep, run as a wavefront over the x planes.
    /// Bit-identical for every thread count.
    void PreconditionSSOR(int threadIndex, int threadCount, float omega, const float* r, float* z);

    // Step kernels: default and advanced advection.

    /// Default semi-Lagrangian advection of temperature, smoke, fuel, oxygen, colour
    /// and both texture sets: each interior cell is traced back along the velocity in
    /// sub-steps of at most advectionStride voxels and the old fields are sampled where
    /// the trace ends; the results are exchanged with (colour: copied into) the
    /// simulation fields at the end. Frees the spline-follow buffer. The colour output
    /// buffers and mask (colorScratch, workMaskU16) and the zero-filled output fields
    /// 19 to 21 are the caller's. texturesOnly is not used.
    void AdvectFieldsDefault(int threadIndex, int threadCount, int texturesOnly);
    /// Default semi-Lagrangian advection of the velocity into fields 16 to 18, then
    /// exchanged with 0 to 2; wall cells keep what 16 to 18 held.
    void AdvectVelocityDefault(int threadIndex, int threadCount);
    /// Advanced advection of one float field (kind 0 velocity component, 1 scalar, 2
    /// texture component): a forward trace into scratch, a backward trace into
    /// destination, half the round trip's error added back, then the limiter. For
    /// kinds 1 and 2 the result ends in source's id (storage exchanged with
    /// destination); for kind 0 it stays in destination.
    void AdvectFieldAdvanced(int threadIndex, int threadCount, int kind, FieldId source, FieldId destination,
                             FieldId scratch);
    /// The limiter of the advanced advection: where the corrected result leaves the
    /// range of the eight source cells around the departure point, or the cell's trace
    /// was cut short (VOXEL_TRACE_LIMITED), the forward result is kept.
    void ClampAdvectedToSource(int threadIndex, int threadCount, const float* source, float* result,
                               const float* forward);
    /// Advanced advection of the colour: one trace into the colour buffers, copied
    /// into fields 29 to 31.
    void AdvectColorAdvanced(int threadIndex, int threadCount);

    // Step kernels: MMC transport.

    /// Mass-conserving transport of fuel, temperature, smoke and colour over one step:
    /// backward gathers, forward splats of what no gather claimed, and a pairwise
    /// equalisation of the received weight. Needs the zero-filled output fields (and,
    /// with colour, zero-filled fields 12 and 13 and the colour mask in workMaskU16,
    /// made with HeapAllocZeroed, which it releases). A count of 1 runs the single form.
    /// Throws VfError (after its last barrier, on thread 0) when its work arrays cannot
    /// be had; the fields then keep their input.
    void MMCScalarDiffusion(int threadIndex, int threadCount);
    void MMCScalarDiffusionSingle(int threadIndex, int threadCount);
    /// The same transport for the three velocity components.
    void MMCVectorDiffusion(int threadIndex, int threadCount);
    void MMCVectorDiffusionSingle(int threadIndex, int threadCount);
    /// Plain trilinear velocity (fields 0 to 2) with the transport's stencil.
    void MMCSampleVelocity(float* vx, float* vy, float* vz, float px, float py, float pz);
    /// Moves an end point that left the grid back along the trace from s to just inside
    /// the first face the trace crosses.
    void MMCClampToDomain(float sx, float sy, float sz, float* ex, float* ey, float* ez);
    /// Moves e back along the trace from s past the nearest face of its cell toward s,
    /// plus 0.01 of the trace; reads nothing else. Callers loop (and cap) it.
    void MMCStepOutOfObstacle(float sx, float sy, float sz, float* ex, float* ey, float* ez);
    /// Removes the stencil weights of a point from mmcRemainder (not at solid corners);
    /// the half form only in the base x plane (true) or the one above it.
    void MMCSplatWeight(float px, float py, float pz);
    void MMCSplatWeightHalf(float px, float py, float pz, bool basePlane);
    /// True unless every interior gamma outside 0x26 lies in (0.9, 1.1).
    bool MMCWeightsUnbalanced();
    /// Gather of the active channels at a point: weight, values and colour.
    void MMCGatherChannels(float* weight, float* fuel, float* temperature, float* smoke, float* colour, float px,
                           float py, float pz);
    /// Splat of a cell's remainder share into mmcGamma and the active outputs.
    void MMCSplatChannels(float remainder, float fuel, float temperature, float smoke, const float* colour, float px,
                          float py, float pz, bool withColour);
    void MMCSplatChannelsHalf(float remainder, float fuel, float temperature, float smoke, const float* colour,
                              float px, float py, float pz, bool withColour, bool basePlane);
    void MMCGatherVelocity(float* weight, float* vx, float* vy, float* vz, float px, float py, float pz);
    void MMCSplatVelocity(float remainder, float vx, float vy, float vz, float px, float py, float pz);
    void MMCSplatVelocityHalf(float remainder, float vx, float vy, float vz, float px, float py, float pz,
                              bool basePlane);

    // Step kernels: line sharpening filters.
    /// On the last step of a frame (lastStepOfFrame), sharpens the flow speed, smoke and
    /// temperature along the grid's lines (solvers/LineFilters.cpp). Every thread of the
    /// step calls it; thread 0 takes the settings and makes the work arrays in a serial
    /// section, so all threads decide alike.
    void ApplyLineFilters(int threadIndex, int threadCount);
    /// The z, y and x sweeps of one filter over a float field, scalar form. Makes its own
    /// work arrays when no ApplyLineFilters call holds them.
    void LineFilterScalar(float* field, float amount, int radius, const EffectorListNode* list, int threadIndex,
                          int threadCount);
    /// The same with the velocity form (balanced flanks), as run on lineFilterMagnitudes.
    void LineFilterVelocity(float* field, float amount, int radius, const EffectorListNode* list, int threadIndex,
                            int threadCount);
    /// One filter with the sweeps that `axes` chooses (0x4 z, 0x2 y, 0x1 x), in the order
    /// z, y, x; the two above are this with all three.
    void LineFilterSweeps(float* field, float amount, int radius, const EffectorListNode* list, bool velocity,
                          int axes, int threadIndex, int threadCount);

    // ---- Helpers of every threaded operation --------------------------------------

    /// Thread 0 only (index 0 or below): when a host is set and it does not want to
    /// continue, cancelFlag becomes 1. Other threads return at once.
    void CheckCancel(int threadIndex, int threadCount);
    /// Returns at once unless pauseFlag is set; otherwise holds every thread of the
    /// operation until the pause is cleared or the operation is cancelled.
    void PausePoint(int threadIndex, int threadCount);
    /// Writes the default of every setting (SmokeSettings and the geometry).
    void SetDefaults();

    /// Runs `kernel(index, count)` on a team of min(max(threads, 1), 48) threads (the
    /// calling thread is index 0) that meet at this object's barrier. A thread that
    /// cannot start makes the whole operation run on the calling thread; a kernel that
    /// throws sets the cancel flag and its exception is rethrown here after the join.
    /// A second threaded operation while one runs fails with a VfError. Returns the
    /// thread count used. `startThread` is a test seam (empty: std::thread). A join
    /// that fails is counted in teamJoinFailures and, with JoinReport::Log, logged to
    /// the host as "Thread WAIT_FAILED"; the operation goes on either way.
    int RunThreaded(int threads, FunctionRef<void(int index, int count)> kernel,
                    const ThreadStarter& startThread = {}, JoinReport report = JoinReport::Log);
    /// Joins of this object's teams that failed so far (each thread had ended its part).
    uint32_t teamJoinFailures = 0;
    /// One barrier of a threaded operation. Thread 0 runs `serial` alone and then
    /// latches the cancel and pause flags into latchedCancel/latchedPause, which every
    /// thread reads after the barrier to take the same branch.
    void Sync(int threadIndex, int threadCount, FunctionRef<void()> serial = {});
    /// The cancel state every thread of a team agrees on (latched at the last Sync).
    bool TeamCancelled() const { return latchedCancel != 0; }

    // ---- Field storage ------------------------------------------------------------

    /// Gives the field zeroed storage of cellCount elements: the heap first, then
    /// page-backed memory; false (with a logged warning) when neither can be had.
    bool AllocateField(FieldId id);
    /// Releases the field's storage by its method (an alias is only unlinked); false
    /// for an id above 44 or a field without storage. Throws VfError when the release
    /// fails.
    bool FreeField(FieldId id);
    /// Exchanges the storage and allocMethod entries of two fields of one element
    /// type; false (nothing changed) otherwise.
    bool SwapFields(FieldId a, FieldId b);
    /// Gives the field storage of cellCount elements like AllocateField, but keeps the
    /// storage it already owns when that has room and is not more than twice the need
    /// (a frame of a similar size reuses pages already mapped); kept storage is zeroed
    /// over cellCount elements unless `zeroed` is false, for a caller that overwrites
    /// every element itself. New storage is always zeroed. No warning is logged.
    bool ProvideField(FieldId id, bool zeroed = true);
    /// AllocateChannelFields for a loader: output fields the new frame needs keep their
    /// storage where it fits (ProvideField), the others are released. Fields whose bit
    /// (1 << FieldId) is set in `overwritten` are filled whole by the caller and are
    /// not zeroed when their storage is kept. Throws as AllocateChannelFields does.
    void ProvideChannelFields(int nx, int ny, int nz, float lx, float ly, float lz, float newVoxelSize,
                              ChannelMask mask, uint64_t overwritten);
    /// The output fields AllocateChannelFields(..., mask) gives storage, in its order.
    std::vector<FieldId> ChannelFieldIds(ChannelMask mask) const;
    /// Reset, except that the fields whose bit (1 << FieldId) is set in `keep` keep the
    /// storage they own (for ProvideField to reuse or replace right after).
    void ResetKeeping(uint64_t keep);
    /// Gives a field without storage a spare of the last grid moves that holds
    /// cellCount elements and is not more than twice a float field of the grid: the
    /// smallest with `room` bytes, else the largest; its bytes are whatever they were
    /// (the caller clears what it must). False when no spare fits.
    bool TakeMoveSpare(FieldId id, uint64_t room = 0);
    /// Takes the storage the field owns into the spares (an alias is only dropped).
    void KeepAsMoveSpare(FieldId id);
    /// Releases the spares far larger than a float field of the current grid, then all
    /// but the `keep` largest.
    void TrimMoveSpares(size_t keep);
    /// Releases every spare; throws VfError (after releasing the rest) when a mapping
    /// refuses to go.
    void ReleaseMoveSpares();
    /// AllocateField with `room` times the bytes cellCount elements need (room >= 1).
    bool AllocateFieldWithRoom(FieldId id, double room);
    /// Fills every existing texture field, simulation and output, with the start
    /// coordinates of the current grid.
    void InitTextureCoordFields();
    /// Fills one texture field with the start coordinates along axis (0 x, 1 y, 2 z).
    void InitTextureCoordField(FieldId id, int axisIndex);
    /// Forgets what LinkSimToOutputFields put aside for a simulation field, releasing
    /// storage the field owned before the link (the field itself is not touched).
    void ReleaseLinkedOriginal(FieldId id);

    // ---- Grid geometry -----------------------------------------------------------

    /// Copies frame, adaptive flag, voxel size, Lmax, L, N, N0 and Nmax into header
    /// (its channel mask and channel list stay).
    void GetGeometry(vfCacheHeader& header);
    /// Takes the same members back and derives strideX, the origins, cellCount and
    /// halfLmax; invVoxelSize is not changed.
    void SetGeometry(const vfCacheHeader& header);
    /// Recomputes worldBounds from the geometry.
    void UpdateWorldBounds();
    /// Each count = (int)(size / voxelSize + 0.5), computed in double precision.
    static void SizeToCells(float lx, float ly, float lz, float voxelSize, int* nx, int* ny, int* nz);
    /// After a step, on an adaptive grid without a base object: grows or shrinks the
    /// grid around the occupied voxels. 1, or the result of ResizeBoundaries.
    int TestBoundaries();
    /// Carries one field from the old layout into the current one over the region.
    bool CopyFieldRegion(FieldId source, FieldId destination, const FieldCopyRegion& region);
    bool CopyFieldRegionU16(FieldId source, FieldId destination, const FieldCopyRegion& region);

    // ---- Interpolation in grid coordinates ------------------------------------------

    /// The simulation velocity (fields 0 to 2) at a grid position.
    void SampleVelocity(float* vx, float* vy, float* vz, float x, float y, float z, bool allowCubic);
    /// Texture set 1 (fields 6 to 8) at a grid position.
    void SampleTexture(float* u, float* v, float* w, float x, float y, float z);
    /// Texture set 2 (fields 9 to 11) at a grid position.
    void SampleTextureB(float* u, float* v, float* w, float x, float y, float z);
    /// One-dimensional cubic through four samples at t in 0..1 between p0 and p1,
    /// never leaving the range of the four samples.
    static float LimitedCubic(float pMinus1, float p0, float p1, float p2, float t);
    /// Moves a traced end point that left the grid back to just short of the first
    /// face the segment crosses; fraction receives the share of the segment kept.
    void ClipSegmentToGrid(float x0, float y0, float z0, float* x1, float* y1, float* z1, float* fraction);
    /// Steps an end point out of a solid cell back towards the start.
    void ClipStepToCell(float x0, float y0, float z0, float* x1, float* y1, float* z1);

    // ---- Cache loading helpers ---------------------------------------------------

    /// The empty-voxel marking of thread index of count; index 0 and count 1 marks the
    /// whole grid on the calling thread.
    void MarkEmptyVoxelsWorker(int threadIndex, int threadCount, int selector);
    /// Fills obstacle voxels of a loaded frame from their neighbours (single thread).
    void FillObstacleVoxels();

    // ---- Simulation step (simulation/) ---------------------------------------------

    /// One simulation step on min(threads, 48) threads (0 or 1: the calling thread): 1
    /// done, 0 cancelled or refused, or the adaptive boundary test's own result. However
    /// the step ends (also by an exception, rethrown here), the workers are joined and
    /// the fields are left as after a completed step (FinishStepFields).
    /// `startThread` is a test seam (empty: std::thread).
    int RunStep(int threads, int frameNumber, const ThreadStarter& startThread = {});
    /// RunThreaded for the step's team: the `threads` members keep their count and
    /// indexes, carried by StepCarriers(...) real threads (or stepCarriers when set),
    /// the rest running as fibres on them. Records the carriers in lastStepCarriers.
    int RunCarried(int threads, FunctionRef<void(int index, int count)> kernel,
                   const ThreadStarter& startThread = {});
    /// Real threads that carry a step's team: 0 chooses per step from the grid and the
    /// machine's idle processors; 1 .. threads fixes it (tests, benchmarks).
    int32_t stepCarriers = 0;
    /// Carriers of the last step's team (0 before the first).
    int32_t lastStepCarriers = 0;
    /// Step stages that every step thread calls (barriers inside, see each file).
    void MarkStencilFlags(int threadIndex, int threadCount);
    void ApplyForces(int threadIndex, int threadCount);
    void ConstrainVelocityAtObstacles(int threadIndex, int threadCount);
    void ExtrapolateIntoObstacles(int threadIndex, int threadCount);
    /// Advection dispatcher: mode 0 the velocity, 1 the scalars, colour and textures.
    void Advect(int threadIndex, int threadCount, int mode);
    int EIG(int threadIndex, int threadCount);
    /// activeChannels from the interior voxels outside obstacles and walls, each thread
    /// OR-ing in the bits of its planes (the force stage's rule, used while it is skipped).
    void RebuildActiveChannels(int threadIndex, int threadCount);
    /// Puts back what a step that ended early left exchanged or borrowed, makes the
    /// outputs show the simulation fields and clears the pressure, which then holds
    /// scratch or a part-solved pressure that the next projection must not start from.
    /// After a completed step only the borrowed work storage goes (the pressure keeps
    /// the burn's expansion source). Calling thread only, no team running; the velocity
    /// copy and the clearing of an unfinished step are split over `threads` threads.
    void FinishStepFields(int threads = 1);

    /// What thread 0 took in a step's serial parts, so that a host writing settings or
    /// answering differently during a step cannot split the team.
    struct StepRunState {
        int32_t advectionType = 0;
        float viscosity = 0.0f;
        float smokeDiffusion = 0.0f, temperatureDiffusion = 0.0f, fuelDiffusion = 0.0f, oxygenDiffusion = 0.0f;
        int32_t useSimToWorld = 0;
        int32_t gridMotion = 0;
        int32_t textureCycling = 0;
        int32_t textureCyclePeriod = 0;
        int32_t eigMode = 0;
        uint8_t skipForces = 1, skipAdvectVelocities = 1, skipProjection = 1, skipAdvectFields = 1, skipBurn = 1;
        uint8_t wrapA = 0, wrapB = 0;
        uint8_t eigFailed = 0;
        uint32_t clock = 0;  ///< MilliClock at the last "take the time"
    };
    StepRunState stepRun;
    /// Exchanges of a step not yet undone (StepExchange bits); FinishStepFields reads them.
    uint32_t stepExchanges = 0;
    /// Set while the transport's colour mask was allocated by the dispatcher.
    uint8_t stepOwnsMask = 0;
    /// Set by RunStep while its team runs the step body: FinishStepFields then puts the
    /// fields right after the join. Without it (a host running the step body on threads
    /// of its own) the team does that itself before it returns.
    uint8_t stepInRunner = 0;
    /// Thread 0's decision at the end of a host's team step that the step ended early
    /// (read by every thread after the barrier); 0 outside that moment.
    uint8_t stepClosing = 0;

    // ---- Force stage and vorticity (simulation/ApplyForces.cpp, Vorticity*.cpp) ------

    /// What thread 0 takes for the force stage beside the step's other settings: the
    /// choices that decide whether a branch with barriers runs, so that a host writing
    /// them mid-step cannot split the team. A call outside a step takes them itself in
    /// the stage's first serial part.
    struct ForceRunState {
        float noiseAmount[3] = {};
        int32_t vorticityType = 0;
        float vorticityAmount = 0.0f;
        const EffectorListNode* vorticityList = nullptr;    ///< list 1
        const EffectorListNode* noiseAmountList = nullptr;  ///< list 3
        const EffectorListNode* noiseSizeList = nullptr;    ///< list 4
        int32_t useSimToWorld = 0;
        uint32_t clock = 0;  ///< MilliClock when the stage began
    };
    ForceRunState forceRun;
    /// Fills forceRun from the live settings (thread 0 in a serial part, or alone).
    void TakeForceSettings();
    /// Turbulence noise on the velocity; every step thread calls it (barriers inside
    /// only when it acts).
    void Noise(int threadIndex, int threadCount);
    /// The force stage's voxel pass over thread t's inner planes (effectors, damping,
    /// buoyancy), OR-ing the channels it finds into activeChannels. No barrier.
    void ApplyForceVoxels(int threadIndex, int threadCount);
    /// Field 12 := half the curl's magnitude over the inner cells.
    void ComputeVorticityMagnitude(int threadIndex, int threadCount);
    /// Vorticity I: the force along the gradient of field 12, the host's hook, the
    /// exchange of velocity and output velocity.
    void VorticityConfinement(int threadIndex, int threadCount);
    /// Vorticity II: the vorticity scaled against its neighbourhood, its curl added.
    void VorticityConfinementII(int threadIndex, int threadCount);
    /// Releases Vorticity II's work arrays; Reset and the destructor call it.
    void FreeVorticityWork();
    /// Vorticity II's three work arrays, one float per cell, kept from step to step.
    float* vorticityWork[3] = {};
    /// Its 1 / (magnitude + 1e-6) per cell (double). All four are sized for the largest
    /// grid the stage ran on (HeapUsableBytes), not counted by GetMemoryUsed.
    double* vorticityInverse = nullptr;
    /// 1 only while thread 0 calls the host's ApplyVorticityEffectors for this object:
    /// AddVorticityAt acts only then, and only on this object.
    std::atomic<uint8_t> vorticityHookOpen{0};

    // ---- Simulation helpers named by the core ------------------------------------

    /// Makes the wavelet-noise tile once; aborts the simulation through the host when
    /// its memory cannot be had.
    void GenerateNoiseTile();

    // ---- Extra Detail (simulation/) -----------------------------------------------

    /// The base object's velocity plus wavelet-noise turbulence into the velocity of
    /// thread index's interior planes (the Extra Detail step); 1. Without a noise tile
    /// the velocity stays as it is.
    int SynthesizeVelocity(int threadIndex, int threadCount);
    /// The largest Nmax of the grid as EIG took it last (scales its differences).
    float eigDifferenceScale = 0.0f;
    /// Test seam of GenerateNoiseTile: answers true for the allocation that is to fail
    /// (0 the tile, 1 to 3 the work arrays). Null: every allocation is attempted.
    bool (*noiseAllocationFails)(int which) = nullptr;

    // ---- Run-time state ----------------------------------------------------------

    int32_t mode = MODE_IDLE;  ///< SimulationMode
    int32_t frame = -1;
    /// The first frame of an Extra Detail run (its start's frame); a step whose base
    /// frame lies before it and does not exist reads this frame's base instead.
    int32_t detailFirstFrame = INT32_MIN;
    SimulationHost* host = nullptr;  ///< not owned; null in the converter
    uint8_t fieldsAllocated = 0;
    SDBox worldBounds;  ///< empty until a geometry operation runs
    QCGSolverState qcgState;
    /// The geometry of the last step run, written as a snapshot's header.
    vfCacheHeader previousGeometry;
    std::vector<vfCacheHeader> storedGeometry;  ///< stored geometry records
    std::vector<int32_t> frameStatValues;       ///< per frame: the value the host stored
    std::vector<float> frameStatRatios;         ///< per frame: grid cells / container cells
    FILE* debugLog = nullptr;                   ///< closed by CloseDebugLog
    ChannelMask ioChannelMask = 0;              ///< mask word of the frame last saved or loaded
    /// Why the last LoadOutput, LoadSim, SaveOutput or SaveSim failed (None after one
    /// that succeeded), for the host to name the cause (core/IoFailure.h). Two more
    /// cases: NotFrame after a load of another program's Field3D or OpenVDB file that
    /// nothing maps, which gives an empty frame and succeeds; and after a failed
    /// StartSimulation, NoMemory when the grid's fields could not be had, WriteFailed
    /// (with ioErrno) when the output's folder could not be made, else what its load
    /// said (None when it failed for another reason). After a ProcessCache whose save of
    /// an output frame failed, that save's (WriteFailed or NoSpace).
    IoFailure ioFailure = IoFailure::None;
    /// With NoSpace: the bytes the save reckoned it needed.
    uint64_t ioNeededBytes = 0;
    /// With WriteFailed: the system's error that stopped the save (errno: EFBIG, EDQUOT,
    /// EIO, ENOSPC, EACCES, ...); 0 when the save failed for a reason of its own.
    int ioErrno = 0;
    /// A complete file a save kept as its temporary because its final rename failed;
    /// empty otherwise.
    std::wstring ioKeptTemporary;
    /// With WriteFailed: why the save refused its frame before it replaced anything, in
    /// its reader's words (a grid that reader would refuse, as "grid cells below 8");
    /// empty when the save failed for another reason.
    std::wstring ioSaveRefusal;
    /// Where SaveOutput hands its file's commit (the sync, the rename over the old file,
    /// the sync of the folder) instead of making it before it returns: set by a caller
    /// that saves frame after frame, so that the disk's wait overlaps the next frame. A
    /// save's 1 then means the file is complete and handed over; the caller learns from
    /// the queue whether it is in place before it says so. Null (the default): a save
    /// returns once its file is in place.
    CommitQueue* outputCommits = nullptr;
    /// Clears the five above: each load and save starts with it, so what a host reads
    /// afterwards is about that call alone.
    void ClearIoFailure()
    {
        ioFailure = IoFailure::None;
        ioNeededBytes = 0;
        ioErrno = 0;
        ioKeptTemporary.clear();
        ioSaveRefusal.clear();
    }
    /// Takes over the failure of `other`'s last load or save, for an operation that
    /// loads or saves through a work object of its own.
    void TakeIoFailure(const SmokeDynamicsMem& other)
    {
        ioFailure = other.ioFailure;
        ioNeededBytes = other.ioNeededBytes;
        ioErrno = other.ioErrno;
        ioKeptTemporary = other.ioKeptTemporary;
        ioSaveRefusal = other.ioSaveRefusal;
    }

    // Illumination map: one element per voxel each, made with new[] by the
    // illumination code, released with delete[] by the destructor.
    float* illumRed = nullptr;
    float* illumGreen = nullptr;
    float* illumBlue = nullptr;
    uint8_t* illumClass = nullptr;        ///< classification byte per voxel; 0: not lit
    uint8_t* illumRefineMarks = nullptr;  ///< half-resolution refinement marks
    // Illumination map settings a host writes before BeginIllumMap.
    bool illumHalfRes = false;           ///< light one voxel in eight, refine the rest
    float illumMultiplier = 1.0f;        ///< applied after the save (skipped when exactly 1)
    float illumRefineThreshold = 0.0f;   ///< largest neighbour difference interpolated
    bool illumGatherOn = false;          ///< run the emission gather in FinishIllumMap
    float illumEmissionGain = 0.0f;
    float illumScatterGain = 0.0f;
    float illumFalloff = 0.0f;           ///< distance falloff of the gather
    int32_t illumLevelLimit = 7;         ///< gather pyramid levels; used clamped to 2..10
    int32_t illumFalloffResolution = 30; ///< gather table entries per voxel of distance
    int32_t illumGatherThreads = 0;      ///< 0: min(processors, 48); else this many
    // Illumination map state.
    int32_t illumInProgress = 0;         ///< 1 from BeginIllumMap until FinishIllumMap returns
    int32_t illumLoaded = 0;             ///< the map came from its KVL file
    bool illumAllocFailed = false;
    bool illumGatherFailed = false;
    bool illumArraysValid = false;
    std::string illumMapPath;            ///< the KVL file (UTF-8); empty: none
    /// Per x plane, the passes that lit it; per odd plane in half resolution, how many
    /// of its even neighbours are refined (the second one runs its last pass).
    std::vector<std::atomic<uint8_t>> illumPlaneState;
    std::vector<std::atomic<uint8_t>> illumPlaneNeighbours;
    StepBarrier illumBarrier;            ///< the emission gather's own team

    /// Heads of the effector lists, one per modifiable quantity (null: no list).
    EffectorListNode* effectorLists[kEffectorListCount] = {};

    // Working buffers shared between stages.
    uint16_t* workMaskU16 = nullptr;       ///< 16-bit interpolation weight per cell (1 takes part)
    uint16_t* colorScratch[3] = {};        ///< red, green, blue scratch of the colour advection
    uint8_t lastStepOfFrame = 0;           ///< set for the last step of each simulated frame
    int64_t smearOffsets[4] = {};          ///< trilinear corner offsets of the smear and spline kernels
    int32_t splineFollowActive = 0;        ///< the spline-follow buffer holds this frame's force
    uint16_t* splineFollowVelocity = nullptr;  ///< three 16-bit floats per cell
    int32_t splineFollowBox[6] = {};       ///< Nx, Ny, Nz, N0x, N0y, N0z when the buffer was made
    float* noiseTile = nullptr;            ///< wavelet-noise tile, made once per run

    // Settings of the adaptive grid and of the cache processing that a host writes
    // (each a switch unless said otherwise).
    int32_t adaptiveUseMarked = 0;    ///< voxels flagged VOXEL_MARKED count as occupied
    int32_t retimeEnabled = 0;        ///< 1: output frames between two input frames
    int32_t processMinimizeGrid = 0;  ///< shrink adaptive output grids after processing
    int32_t processCallHost = 0;      ///< ask the host about each output frame before saving
    int32_t retimeHostTime = 0;       ///< 1: the host gives source times; else steps
    int32_t excludeVelocity = 0;
    int32_t excludeSmoke = 0;
    int32_t excludeFire = 0;
    int32_t excludeTemperature = 0;
    int32_t excludeOxygen = 0;
    int32_t excludeColor = 0;
    int32_t excludeTexture = 0;
    int32_t skipExistingFrames = 0;   ///< skip output frames whose files exist

    // ---- Step kernel state (only during a call unless said otherwise) ---------------

    // State: projection solvers.

    CGSolverState cgState;
    /// Per thread index: the thread's partial sum / largest value of the current
    /// reduction of CG and Diffuse.
    float solverPartialSums[48] = {};
    float solverPartialMaxima[48] = {};
    /// What thread 0 took from the settings in a solve's first serial section, so a
    /// host writing them during a step cannot split the team's decisions.
    SolverRunSettings solverRun;
    /// Set by any thread whose density fell below its floor; reported once per object.
    std::atomic<uint8_t> densityFloorHit{0};
    uint8_t densityFloorLogged = 0;

    // State: advection.

    // State: MMC transport.

    float* mmcRemainder = nullptr;   ///< per cell: the content no backward gather claimed
    float* mmcGamma = nullptr;       ///< per cell: cells' worth of content received
    float* mmcEndX = nullptr;        ///< per cell: end point of the current trace (-12: none)
    float* mmcEndY = nullptr;
    float* mmcEndZ = nullptr;
    uint8_t mmcUnbalanced = 0;       ///< the balance test as thread 0 took it
    uint8_t mmcFailed = 0;           ///< thread 0 could not allocate the work arrays
    float* mmcColorSum[3] = {};      ///< red and green in fields 12 and 13, blue allocated
    float* mmcColorWeight = nullptr; ///< per cell: the weight behind the colour sums
    int32_t mmcSweeps = 0;           ///< sweeps of the last equalisation
    /// Per x plane: the lowest and highest stencil base plane of the end points its
    /// cells stored, so a splat pass scans only the planes that reach its own.
    int32_t* mmcPlaneBaseLo = nullptr;
    int32_t* mmcPlaneBaseHi = nullptr;

    // State: line sharpening filters.
    struct LineFilterWork;
    /// Speeds per cell while the velocity filter runs; null outside a call.
    float* lineFilterMagnitudes = nullptr;
    /// Every thread's line arrays while a filter runs; null outside a call.
    LineFilterWork* lineFilterWork = nullptr;
    /// The velocity, smoke and temperature filters' amounts, radii and effector lists as
    /// thread 0 copied them at the top of ApplyLineFilters (a filter that cannot run has
    /// amount 0 and no list).
    float lineFilterAmounts[3] = {};
    int32_t lineFilterRadii[3] = {};
    const EffectorListNode* lineFilterLists[3] = {};

    // State: combustion.
    /// What the combustion stage branches on, as thread 0 took it in a step's second
    /// serial part (TakeBurnDecisions): the two models pass different barriers, so a host
    /// writing a burn setting while the team runs must not split it. The step sets
    /// `taken` for its burn and clears it after; a team call without it (another caller)
    /// has thread 0 take the decisions in a leading barrier; a call alone on its thread
    /// reads the live settings.
    struct BurnRunState {
        uint8_t taken = 0;
        uint8_t model2 = 0;   ///< combustionModel2
        uint8_t partial = 0;  ///< dt was negative: the partial step of the retiming
        float dt = 0.0f;      ///< the step time as found (negative in a partial step)
        float rate = 0.0f;    ///< c, the share of the fuel burned; 0 when not finite
    };
    BurnRunState burnRun;
    /// Thread 0 (or the calling thread) takes burnRun from the live settings.
    void TakeBurnDecisions();

    // State: sources and effectors.
    /// Starts the spline-follow force's worker threads (test seam; empty: std::thread).
    ThreadStarter splineFollowStarter;
    /// Seconds the last spline-follow force spent in its two passes (thread 0's view:
    /// pass 1 up to the barrier, then its own share of pass 2), for benchmarks.
    double splineFollowPassSeconds[2] = {};

    // ---- Field storage ------------------------------------------------------------

    /// Storage of each field, null when it has none. Raw bytes: a float field may
    /// serve as a 16-bit buffer of twice the cells.
    void* fieldData[kFieldCount] = {};
    FieldAllocMethod allocMethod[kFieldCount] = {};
    /// Length of each page-backed storage, needed to release it.
    uint64_t mappedBytes[kFieldCount] = {};
    /// Set: the next allocation of the field tries the heap again.
    uint8_t retryHeap[kFieldCount] = {};
    /// What LinkSimToOutputFields replaced in each simulation field of a pair (indexed
    /// by field id), put back by UnlinkSimFields; linkActive is set while linked.
    void* linkSavedData[kFieldCount] = {};
    FieldAllocMethod linkSavedMethod[kFieldCount] = {};
    uint64_t linkSavedMappedBytes[kFieldCount] = {};
    uint8_t linkActive[kFieldCount] = {};
    /// Storage a grid move released, kept for the next move to carry fields into
    /// instead of taking new storage (not counted by GetMemoryUsed).
    struct MoveSpare {
        void* data = nullptr;
        FieldAllocMethod method = ALLOC_HEAP;
        uint64_t mappedBytes = 0;
        uint64_t capacity = 0;
    };
    std::vector<MoveSpare> moveSpares;
    /// Cells of the largest grid the loads to come are expected to hold (0: none
    /// known). Loads then take storage for that grid once and keep it, instead of
    /// growing it frame by frame; it never changes what a load reads or gives.
    int64_t storageCellsHint = 0;
    /// Frame reader's storage kept between loads (formats/openvdb): arrays the last load
    /// did not hand to a field and those the fields gave up, for the next load to decode
    /// into. Its type is the reader's own; not counted by GetMemoryUsed, released by Reset.
    std::shared_ptr<void> vdbLoadKeep;
    /// The empty-voxel marking's working rows and kept planes (cache/EmptyVoxels.cpp),
    /// sized for the largest grid marked; its type is the marking's own. Kept for the
    /// life of the object (under 1 MiB of rows per thread, and two planes of one byte
    /// per cell for each of two shares per thread), not counted by GetMemoryUsed.
    std::shared_ptr<void> markingKeep;

    // ---- Threading ----------------------------------------------------------------

    StepBarrier barrier;  ///< one threaded operation at a time per object
    std::atomic<int32_t> cancelFlag{0};
    std::atomic<uint8_t> pauseFlag{0};
    /// Channels holding a value somewhere in the grid; rebuilt by the force stage of
    /// every step. Relaxed atomic: threads OR their bits in.
    std::atomic<uint32_t> activeChannels{0};
    int32_t activeThreads = 0;  ///< thread count while a threaded operation runs, else 0
    // Copies of cancelFlag and pauseFlag that thread 0 takes in a barrier's serial
    // section, so that every thread takes the same branch after the barrier.
    int32_t latchedCancel = 0;
    uint8_t latchedPause = 0;

    // ---- Simulation start and frame loop (simulation/) -------------------------------

    /// The open-file dialog the host installed (SetOpenFileHandler); empty: every
    /// dialog of the start gives up.
    OpenFileHandler openFileHandler;
    /// Set while baseObject is one the Extra Detail start made: the end of the run, a
    /// later plain start and the destructor delete it.
    uint8_t ownsBaseObject = 0;
    /// Makes `path` writable or asks for another (StartSimulation's output test): 1
    /// when the path can be written or a new one was chosen into it, else 0 (with
    /// ioFailure WriteFailed and ioErrno set when the path's folder could not be made).
    /// `path` is the host's buffer of at least 256 characters.
    int AskOutputPath(wchar_t* path, SimulationStartPaths* paths, bool silent);
    /// Start step 10: lays the fine grid over the base object's frame `startFrame` and
    /// fills it from there (Extra Detail start). 1, or 0 when the base frame does not
    /// load (the base is reset), the grid cannot be laid, or the fill is cancelled.
    int FillFromBaseObject(int startFrame);
    /// Frees the noise tile and deletes the base object an Extra Detail start made
    /// (nothing when there is none or the host set it).
    void ReleaseStartBaseObject();
};
