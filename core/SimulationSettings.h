// The simulation settings a host writes straight into the voxel-flow object.
//
// There is no setter and no settings file: a host writes these members, and the stages
// read them at every step, so a change between two frames takes effect on the next
// step. SetDefaults() (called by the object's initialisation) gives every member its
// default; a member whose default is not listed starts at zero.
//
// The simulation driver's documents name several settings differently; one member per
// setting is kept here, under the first name below:
//
//   member here                      also known as
//   -------------------------------  ----------------------------
//   minStepsPerFrame                 minSteps
//   maxStepsPerFrame                 maxSteps
//   adaptiveChannel                  boundaryTestMode
//   adaptiveThreshold                boundaryThreshold
//   spatialScale                     sceneScale
//   buoyancyFactor2                  smokeBuoyancy
//   buoyancyFactor1                  temperatureBuoyancy
//   smokeDensityWeight               projectionSmokeWeight
//   temperatureDensityWeight         projectionTemperatureWeight
//   useDensityWeights                densityProjection
//   gravityDirection                 gravity
//   velocity/smoke/temperatureFilterAmount, ...Radius
//                                    lineFilterSettings (three pairs)
//   cubicInterpolation               interpolationType
//   temperatureDissipation           tempDissipationThreshold
//   temperatureDissipationFactor     tempDissipationRate
//   combustionModel2                 burnModel2
//   smokeDissipation                 smokeDissipationThreshold
//   smokeDissipationFactor           smokeDissipationRate
//   velocityDiffusion                viscosity
//   gridMotion                       movingGrid
//   gridMotionOffset                 gridShift
//   randomSeedBase                   randomSeed
//   activeChannels (object member)   nonEmptyChannels
//   upresWeightFire                  detailFireOn
//   upresWeightSmoke                 detailSmokeOn
//   upresWeightAll                   detailFuelOn (the "all" switch: fuel < 0)
//   upresRange[0][0], [0][1]         detailFireThreshold, detailFireStrength
//   upresRange[1][0], [1][1]         detailSmokeThreshold, detailSmokeStrength
//   upresRange[2][0], [2][1]         detailFuelThreshold, detailFuelStrength
//   noiseDownCoeffs                  waveletAnalysisCoefficients
//   noiseUpCoeffs                    waveletRefinementCoefficients
// (upresStrength is kept for hosts that write it; no stage reads it.)
//
// Geometry settings (voxel size, container and grid sizes, memoryCap) are members of
// BaseVoxelFlow; `mode` and `frame` are run-time members of the object.
#pragma once

#include <cstdint>

/// What the next start of a simulation does, and what the object is doing now.
enum SimulationMode : int32_t {
    MODE_START = 0,
    MODE_CONTINUE = 1,
    MODE_FROM_SNAPSHOT = 3,
    MODE_WAVELET_START = 4,
    MODE_WAVELET_CONTINUE = 5,
    MODE_PROCESSING = 6,
    MODE_IDLE = 99,
};

enum AdvectionType : int32_t {
    ADVECTION_DEFAULT = 0,
    ADVECTION_ADVANCED_FIELDS = 1,
    ADVECTION_ADVANCED_ALL = 2,
    ADVECTION_FORWARD = 3,
    ADVECTION_CONSERVATIVE = 4,
};

enum SolverType : int32_t { SOLVER_CG = 0, SOLVER_QCG = 1 };
/// How ApplyWallBoundary sets a boundary cell from its inner neighbour nb.
enum WallBoundaryMode : int32_t {
    BOUNDARY_DAMPED = 1,  ///< 0.9 * nb
    BOUNDARY_ZERO = 3,    ///< 0
    BOUNDARY_COPY = 6,    ///< nb
};
enum VorticityType : int32_t { VORTICITY_I = 0, VORTICITY_II = 1 };
enum InterpolationType : int32_t { INTERPOLATION_LINEAR = 0, INTERPOLATION_CUBIC = 1 };

/// Texts of the settings log for the enumerations above (nullptr outside their range).
const char* AdvectionTypeName(int32_t type);

struct SmokeSettings {
    // Time stepping.
    float timeScale = 0.0f;          ///< time of one frame; dt = timeScale / steps of the frame
    int32_t stepCount = 0;           ///< steps of the current frame, written by the frame loop
    int32_t minStepsPerFrame = 1;
    int32_t maxStepsPerFrame = 1;
    float cflFactor = 0.0f;
    float dt = 1.0f;                 ///< time of one step
    float retimeFraction = 0.0f;     ///< weight of a partial step when dt < 0 (retiming)

    // Adaptive grid.
    uint8_t adaptive = 0;
    int32_t adaptiveWallType[3] = {0, 0, 0};
    int32_t adaptiveChannel = 0;
    float adaptiveThreshold = 0.5f;
    uint8_t adaptiveFirstFrame = 0;
    int32_t smoothSources = 0;

    // Forces.
    int32_t useSimToWorld = 0;
    int32_t vorticityType = VORTICITY_I;
    float vorticityIIBase = 0.0f;
    int32_t wallType[3] = {0, 0, 0};
    float spatialScale = 1.0f;
    float gravityStrength = 0.0f;
    float buoyancyFactor2 = 0.0f;
    float buoyancyFactor1 = 0.00004f;
    float smokeDensityWeight = 0.0f;
    float temperatureDensityWeight = 0.0f;
    int32_t useDensityWeights = 0;
    float vorticityAmount = 0.25f;
    float velocityDamping = 0.0f;
    float noiseAmount[3] = {0.0f, 0.0f, 0.0f};
    float noiseSize = 0.0f;
    float noiseOctaves = 0.0f;
    float noisePhase = 0.0f;
    int32_t gravityType = 0;
    float gravityDirection[3] = {0.0f, 0.0f, -1.0f};

    // Line filters.
    float velocityFilterAmount = 0.0f;
    int32_t velocityFilterRadius = 1;
    float smokeFilterAmount = 0.0f;
    int32_t smokeFilterRadius = 1;
    float temperatureFilterAmount = 0.0f;
    int32_t temperatureFilterRadius = 1;

    // Transport and projection.
    int32_t advectionType = ADVECTION_DEFAULT;
    float advectionStride = 1.0f;
    int32_t cubicInterpolation = INTERPOLATION_LINEAR;
    int32_t solverType = SOLVER_CG;
    int32_t maxIterations = 100;
    int32_t solverQuality = 5;

    // Dissipation, diffusion, combustion.
    float temperatureDissipation = 0.1f;
    float temperatureDissipationFactor = 1.0f;
    float temperatureDiffusion = 0.0f;
    uint8_t combustionModel2 = 0;
    float fuelBuoyancy = 0.0f;
    float ignitionTemperature = 0.0f;
    float burnRate = 0.0f;
    float burnNoiseAmount = 0.0f;
    float burnHeat = 0.0f;
    float burnExpansion = 0.0f;
    int32_t burnSmoke = 0;
    int32_t burnSmokeByTemperature = 0;
    float burnSmokeTemperature = 0.0f;
    float burnSmokeAmount = 0.0f;
    float fuelDiffusion = 0.0f;
    float oxygenDiffusion = 0.0f;
    float smokeDissipation = 0.1f;
    float smokeDissipationFactor = 1.0f;
    float smokeDiffusion = 0.0f;
    float velocityDiffusion = 0.0f;

    // Textures, Extra Detail, grid motion.
    int32_t textureCycling = 0;
    int32_t eigMode = 0;
    int32_t textureCyclePeriod = 0;
    int32_t gridMotion = 0;
    float gridMotionOffset[3] = {0.0f, 0.0f, 0.0f};
    uint8_t baseDivergenceField = 0;
    float upresStrength = 1.0f;
    int32_t upresWeightAll = 1;
    int32_t upresWeightSmoke = 1;
    int32_t upresWeightFire = 1;
    float upresRange[3][2] = {{0.001f, 2.0f}, {0.001f, 2.0f}, {0.001f, 2.0f}};
    float detailFactor = 1.0f;

    // Run bookkeeping.
    int32_t stepCounter = 0;
    int32_t threadCount = 1;
    float noiseDownCoeffs[32] = {};
    float noiseUpCoeffs[4] = {0.25f, 0.75f, 0.75f, 0.25f};
    int32_t randomSeedBase = 10;

    // Cache behaviour.
    int32_t readOnlyCaches = 0;
    int32_t waitForCache = 0;
    int32_t waitTimeout = 1;  ///< seconds

    /// Writes every default above (the object's initialisation calls it once).
    void SetSettingDefaults();
};
