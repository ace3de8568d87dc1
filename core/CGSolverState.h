// Working state of the conjugate-gradient pressure solve and of the other step solvers,
// kept in the object so that two objects can solve at the same time.
#pragma once

#include <cstdint>

struct CGSolverState {
    static constexpr float kNoResidual = 1e30f;

    bool breakdown = false;
    float alpha = 0.0f;  ///< step length of the current iteration
    float beta = 0.0f;   ///< direction factor of the current iteration
    float rho = kNoResidual;       ///< r.r of the current residual
    float prevRho = kNoResidual;   ///< r.r of the previous iteration
    float residual = kNoResidual;  ///< r.r after the last update
    float minResidual = kNoResidual;
    float finalResidual = 0.0f;  ///< sum of the last partial sums, formed only after a breakdown
    float maxRhs = 0.0f;         ///< largest |b| of the first iteration
    uint32_t startTime = 0;      ///< milliseconds

    /// The state at the start of every solve.
    void Reset() { *this = CGSolverState{}; }
};

/// Settings and decisions that thread 0 forms in a serial section and every thread of
/// the team reads after the barrier.
struct SolverRunSettings {
    int32_t solverType = 0;
    int32_t maxIterations = 0;
    int32_t quality = 5;          ///< solverQuality limited to 1..10
    int32_t useDensity = 0;       ///< the density form of the operator
    const float* smoke = nullptr;        ///< density terms (null: left out)
    const float* temperature = nullptr;
    float smokeWeight = 0.0f;
    float temperatureWeight = 0.0f;
    float diffuseFactor = 0.0f;   ///< Diffuse's e
    double diffuseTotal = 0.0;    ///< Diffuse's reduced sum of the last testing sweep
    uint32_t startTime = 0;       ///< milliseconds
    bool stop = false;            ///< the team leaves the current loop
    bool skip = false;            ///< the team skips the whole kernel (bad input)
};
