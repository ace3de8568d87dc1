// The independent sparse solve of the solver tests (Eigen), kept in its own file so
// that it can be compiled with optimisation even in debug trees.
#pragma once

#include <vector>

#include "PressureSystem.h"

namespace solvertest {

/// Solves A x = rhs with Eigen's SimplicialLDLT; false when the factorisation fails.
bool SolveLDLT(const std::vector<Entry>& entries, int n, const std::vector<double>& rhs, std::vector<double>* x);
/// |A x - rhs| / |rhs| in the Euclidean norm.
double RelativeResidual(const std::vector<Entry>& entries, int n, const std::vector<double>& x,
                        const std::vector<double>& rhs);

}  // namespace solvertest
