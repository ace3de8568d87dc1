/*
 * Builds a sparse double matrix from row, column and value entries and either solves it with
 * Eigen's SimplicialLDLT or measures how well a given x solves it. Each function builds the matrix
 * again from the entries, and Eigen's setFromTriplets adds up entries that share a row and column.
 */
#include "EigenReference.h"

#ifdef KVR_HAVE_EIGEN
#include <Eigen/Sparse>
#include <Eigen/SparseCholesky>

namespace solvertest {

namespace {

Eigen::SparseMatrix<double> Build(const std::vector<Entry>& entries, int n)
{
    std::vector<Eigen::Triplet<double>> t;
    t.reserve(entries.size());
    for (const Entry& e : entries) t.emplace_back(e.row, e.col, e.value);
    Eigen::SparseMatrix<double> a(n, n);
    a.setFromTriplets(t.begin(), t.end());
    return a;
}

}  // namespace

bool SolveLDLT(const std::vector<Entry>& entries, int n, const std::vector<double>& rhs, std::vector<double>* x)
{
    const Eigen::SparseMatrix<double> a = Build(entries, n);
    Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>> ldlt(a);
    // A failed factorisation returns false before x is touched.
    if (ldlt.info() != Eigen::Success) return false;
    const Eigen::VectorXd b = Eigen::Map<const Eigen::VectorXd>(rhs.data(), n);
    const Eigen::VectorXd sol = ldlt.solve(b);
    // x must point at a vector, and rhs must hold at least n values for the Map above.
    x->assign(sol.data(), sol.data() + n);
    return ldlt.info() == Eigen::Success;
}

double RelativeResidual(const std::vector<Entry>& entries, int n, const std::vector<double>& x,
                        const std::vector<double>& rhs)
{
    const Eigen::SparseMatrix<double> a = Build(entries, n);
    const Eigen::VectorXd xv = Eigen::Map<const Eigen::VectorXd>(x.data(), n);
    const Eigen::VectorXd bv = Eigen::Map<const Eigen::VectorXd>(rhs.data(), n);
    // A right-hand side of norm zero turns the ratio into inf or NaN.
    return (a * xv - bv).norm() / bv.norm();
}

}  // namespace solvertest
#endif
