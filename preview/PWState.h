// KVRPW_STATE: everything one render pipeline knows about the scene at one time.
//
// The host writes the public fields from GPUPWDataSource::Update through the source's
// back-link and calls the exported helpers to build matrices; the preview reads them.
// Fields the host owns but the preview never reads are kept as reserved members so the
// order of the others stays the host's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/SDBox.h"
#include "core/SDColor.h"
#include "core/SDMatrix3.h"
#include "core/SDPoint3.h"
#include "core/VoxelSample.h"
#include "platform/Export.h"
#include "preview/PWDataSource.h"
#include "preview/PWLight.h"
#include "preview/PreviewMatrix.h"

class BaseVoxelFlow;

/// Channel flags of a volume record.
enum PWChannelFlags : uint8_t {
    PW_CHANNEL_POSITIVE_FUEL = 0x2,
    PW_CHANNEL_NEGATIVE_FUEL = 0x4,
    PW_CHANNEL_COLOR = 0x8,  ///< the record carries colour data
};

/// One grid the volume texture shows. Copied whole (memcpy), host fields included.
struct PW_VolumeRecord {
    BaseVoxelFlow* grid;           ///< sampled with SampleAtGrid
    const void* fuelChannel;       ///< the three channels are only tested for null
    const void* smokeChannel;
    const void* temperatureChannel;
    uint8_t channelFlags;          ///< PWChannelFlags
    uint8_t hostReserved0[3];
    VoxelSampleMask sampleSelector;  ///< handed to SampleAtGrid; one-value mode: the channel
    const void* valueInput;        ///< either input set: the texel holds density and fire
    const void* colorInput;
    uint8_t hostReserved1[8];
    PW_Light lights[4];
    int32_t lightCount;            ///< read clamped to 0..4
    int32_t valueSourceCount;      ///< 1 or more: SampleValue weighs every texel
    uint8_t deformation;           ///< set: SampleDeformed maps every texel
    uint8_t fireFromTemperature;
    uint8_t hostReserved2[2];
    float temperatureThreshold;    ///< kelvin; fire shows only above it
    float temperatureScale;        ///< temperature multiplier before 273 is added
    uint8_t hostReserved3[44];
};

static_assert(offsetof(PW_VolumeRecord, sampleSelector) == 36 && offsetof(PW_VolumeRecord, lights) == 64);
static_assert(offsetof(PW_VolumeRecord, lightCount) == 1344 && offsetof(PW_VolumeRecord, deformation) == 1352);
static_assert(offsetof(PW_VolumeRecord, temperatureScale) == 1360 && sizeof(PW_VolumeRecord) == 1408);

/// The fourteen transforms, in order. Products are row-vector: the left factor first.
enum PWTransform : int {
    PW_T0 = 0,
    PW_T1,
    PW_T2,
    PW_T3,
    PW_T0T1T2,       ///< T0·T1·T2
    PW_T0T1_INV,     ///< (T0·T1)^-1: back from the deformation space into grid cells
    PW_T1T2,
    PW_T3T0T1T2,
    PW_T3T0T1_INV,   ///< the transform change detection compares
    PW_T0T1,         ///< grid cells into the deformation space
    PW_T3_INV,
    PW_T3T0T1,       ///< places the default illumination-map light
    PW_T3T0T1T2_INV,
    PW_T2_INV,
    PW_TRANSFORM_COUNT
};

class KVR_API KVRPW_STATE {
public:
    /// Stored, never acted on; the enumerators are the host's (any 32-bit value fits).
    enum AccessorType : int32_t { AccessorDefault = 0 };

    static constexpr int kQualityCount = 5;
    static constexpr int32_t kSamplesPerQuality[kQualityCount] = {500, 400, 300, 200, 100};
    static constexpr uint32_t kTextureLimitPerQuality[kQualityCount] = {256, 140, 128, 64, 32};

    /// Initial values; adopts `source` (may be null), which the state then owns.
    KVRPW_STATE(AccessorType accessor, GPUPWDataSource* source);
    /// Reset with arrays, the data source deleted.
    ~KVRPW_STATE();
    KVRPW_STATE(const KVRPW_STATE&) = delete;
    KVRPW_STATE& operator=(const KVRPW_STATE&) = delete;

    // Host-facing helpers.
    static SDMatrix3 GetGrid2KVRTM(float voxelSize, const SDPoint3& p);
    static SDMatrix3 GetGrid2KVRTM(const BaseVoxelFlow* grid);
    static SDMatrix3 GetNorm2GridTM(const SDPoint3& cells);
    static SDMatrix3 GetNorm2GridTM(const BaseVoxelFlow* grid);
    static SDBox GetBBox3(SDPoint3 size, SDMatrix3 tm);
    SDPoint3 GetDefaultLightPosition() const;
    void PopulateComplexMatrices();
    void PopulateInverseMatrices();
    void setSamplingStep(const SDPoint3& gridSize, float scale);
    void ChooseSampleCount(const SDPoint3& gridSize);
    int CompareIMLights(const PW_Light& a, const PW_Light& b, const float& tolerance) const
    {
        return PWCompareIMLights(a, b, tolerance);
    }

    // Preview-internal.
    /// With true: scene key 0, arrays freed, host data zeroed, grid dimensions 0,
    /// scale factors 1. With false nothing happens.
    void Reset(bool arrays);
    /// Every field but the data source and the accessor type; the arrays into new
    /// ones, the scene items unless both are this state.
    void CopyTo(KVRPW_STATE* destination) const;
    /// Volume records (the scene items' count).
    uint32_t RecordCount() const { return static_cast<uint32_t>(sceneItems.size()); }
    /// The quality used as a table index: clamped to 0..4.
    int QualityIndex() const { return quality < 0 ? 0 : (quality > 4 ? 4 : quality); }

    int32_t sceneKey = 0;
    uint64_t gridDimensions[3] = {0, 0, 0};  ///< cells per axis the volume texture samples
    float scaleA = 1.0f;
    float scaleB = 1.0f;
    uint32_t reserved0 = 0;
    int32_t imageWidth = -1;
    int32_t imageHeight = -1;
    int32_t surfaceWidth = -1;
    int32_t surfaceHeight = -1;
    float hostParams[3] = {-1.0f, -1.0f, -1.0f};
    uint8_t hostSwitch0 = 0;
    float gamma = 1.0f;
    uint8_t hostSwitch1 = 0;
    int32_t quality = 2;       ///< 0 best to 4 fastest (read clamped)
    uint8_t illumination = 0;  ///< shadows and illumination maps only when set
    uint8_t hostSwitch2 = 0;
    int32_t volumeShown = 0;
    int32_t meshesShown = 0;
    float stepLength = 0.0f;
    float normalizedStep = 0.0f;
    int32_t samples = 64;
    uint32_t reserved1[3] = {0, 0, 0};
    SDColor background;
    int32_t hostParam = -1;
    uint8_t hostSwitch3 = 0;
    uint8_t marchForward = 0;  ///< clear: the grid renderer gets the normalised step negated
    SDMatrix3 transforms[PW_TRANSFORM_COUNT];
    PW_MATRIX views[4]{};  ///< two host inputs, then T3·T0·T1 and its inverse
    SDMatrix3* recordTransforms = nullptr;  ///< malloc'd, one per record, or null
    PW_VolumeRecord* records = nullptr;     ///< malloc'd, one per record
    PWSceneItems sceneItems;                ///< its length is the number of records
    uint8_t hostData[48] = {};
    GPUPWDataSource* source = nullptr;
    AccessorType accessorType = AccessorDefault;
};
