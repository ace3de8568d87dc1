// The per-line steps of the line sharpening filters, as plain functions over one line.
//
// A line of L cells has n = L - 1 edges; edge e joins cells e and e + 1 and carries the
// gradient g(e) = value(e + 1) - value(e). An edge is solid (flag 0x22) when either of
// its cells is an obstacle or a wall. The window mean smooths the gradients within
// monotone stretches; the flow w(e) = mean(e) x strength(e) is what an edge may give
// away. The scalar scatter moves the flows of every rising flank toward its peak
// (forward pass) and of every falling flank toward it (backward pass); the velocity
// scatter does the same per complete hill, scaling both flanks to the smaller first
// moment about the peak. The rebuild turns the new gradients back into values from the
// line's first cell, which never changes.
//
// The lines the filters give these functions are contiguous copies; the driver gathers
// and scatters the strided cells (solvers/LineFilters.cpp).
#pragma once

#include <cstdint>

#include "platform/Export.h"

/// Flag of a solid edge.
constexpr uint16_t kLineFilterSolidEdge = 0x22;

/// What the forward or backward flow of an edge is before a pass sets it.
constexpr float kLineFilterUnset = -3.4028220e38f;

/// One run of a flank: its first edge, its peak edge and the flow it delivers there.
struct LineFilterRun {
    int32_t first = 0;
    int32_t peak = 0;
    double value = 0.0;
};
static_assert(sizeof(LineFilterRun) == 16);

/// The velocity scatter's own line arrays, each for at least n edges.
struct LineFilterVelocityLines {
    float* forward = nullptr;    ///< F
    float* backward = nullptr;   ///< B
    uint8_t* marks = nullptr;    ///< 1: a peak the forward pass made
    LineFilterRun* forwardRuns = nullptr;
    LineFilterRun* backwardRuns = nullptr;
    LineFilterRun* pairs = nullptr;  ///< forward run, backward run, forward run, ...
};

/// mean(e) for every edge: g(e) averaged with the neighbours of its monotone stretch
/// within radius edges (clamped to 0..n-1; the window is clipped to the line), in
/// double precision.
KVR_API void LineFilterWindowMean(const float* gradient, const uint16_t* edgeFlags, int n, int radius, float* mean);

/// The scalar scatter: out starts as the gradients and gets the flows moved.
KVR_API void LineFilterScatterScalar(const float* gradient, const uint16_t* edgeFlags, const float* flow, int n,
                                     float* out);

/// The velocity scatter: out starts as the gradients and gets each complete hill's
/// balanced flows. Pairs whose runs do not enclose their peak are skipped.
KVR_API void LineFilterScatterVelocity(const float* gradient, const uint16_t* edgeFlags, const float* flow, int n,
                                       float* out, const LineFilterVelocityLines& lines);

/// values(e + 1) = values(0) + the sum of out(0..e), in double precision. A cell that
/// held exactly 0 stays 0; with clampNegative a negative sum stores 0. The running sum
/// goes on unchanged past a cell forced to 0.
KVR_API void LineFilterRebuild(float* values, const float* out, int n, bool clampNegative);

/// The whole filter on one contiguous line of L values: gradients, solid edges from
/// the cells' flags (may be null), one strength for every edge, the window mean, the
/// scatter (velocity form or scalar) and the rebuild. For tests and benchmarks; the
/// filters run the same steps.
KVR_API void LineFilterOneLine(float* values, int cells, const uint16_t* cellFlags, float strength, int radius,
                               bool velocity);
