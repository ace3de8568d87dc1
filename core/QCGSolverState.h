// Working state of the SSOR-preconditioned conjugate-gradient pressure solve, kept in
// the object so that two objects can solve at the same time.
#pragma once

#include <cstdint>
#include <limits>

struct QCGSolverState {
    static constexpr int kMaxThreads = 48;
    static constexpr double kNoResidual = std::numeric_limits<double>::max();

    double partialA[kMaxThreads] = {};    ///< per thread: r.r or q.d of the current pass
    double partialMax[kMaxThreads] = {};  ///< per thread: largest right-hand-side value
    double partialB[kMaxThreads] = {};    ///< per thread: z.r
    bool breakdown = false;
    double beta = 0.0;
    double alpha = 0.0;
    double residual = kNoResidual;      ///< r.r after the last update
    double lastResidual = kNoResidual;  ///< residual of the last iteration (first r.r before any update)
    double prevResidual = kNoResidual;  ///< residual of the iteration before
    double minResidual = kNoResidual;
    double finalResidual = kNoResidual;  ///< formed only after a breakdown
    double rho = 0.0;                    ///< z.r
    double prevRho = 0.0;
    double maxRhs = 0.0;     ///< the combined largest right-hand-side value
    uint32_t startTime = 0;  ///< milliseconds

    /// The state at the start of every solve: the five residuals at the largest
    /// double, everything else zero.
    void Reset() { *this = QCGSolverState{}; }
};
