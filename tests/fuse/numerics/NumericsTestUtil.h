// Conversions between the numerics classes and Eigen for the tests.
#ifndef TESTS_FUSE_NUMERICS_NUMERICSTESTUTIL_H
#define TESTS_FUSE_NUMERICS_NUMERICSTESTUTIL_H

#include <Eigen/Dense>
#include <cstring>
#include <random>

#include "fuse/numerics/Matrix.h"

// Copies element by element through row indexing, so the result holds the same entries whatever
// order the CMatrix stores them in.
inline Eigen::MatrixXd ToEigen(const CMatrix& m)
{
    Eigen::MatrixXd e(m.GetRows(), m.GetCols());
    for (int i = 0; i < m.GetRows(); ++i) {
        for (int j = 0; j < m.GetCols(); ++j) {
            e(i, j) = m[i][j];
        }
    }
    return e;
}

inline CMatrix FromEigen(const Eigen::MatrixXd& e)
{
    // Eigen's row and column counts are narrowed to int for the CMatrix constructor.
    CMatrix m(static_cast<int>(e.rows()), static_cast<int>(e.cols()));
    for (int i = 0; i < m.GetRows(); ++i) {
        for (int j = 0; j < m.GetCols(); ++j) {
            m[i][j] = e(i, j);
        }
    }
    return m;
}

// Writes the values row-major in order into the raw storage. At most rows*cols values may be
// given; any elements not given stay zero.
inline CMatrix MakeMatrix(int rows, int cols, std::initializer_list<double> values)
{
    CMatrix m(rows, cols);
    int k = 0;
    for (double v : values) {
        m.GetData()[k++] = v;
    }
    return m;
}

inline CVector MakeVector(std::initializer_list<double> values)
{
    // Test vectors always get flag 1.
    CVector v(static_cast<int>(values.size()), 1);
    int k = 0;
    for (double x : values) {
        v[k++] = x;
    }
    return v;
}

// Fills the raw storage in order with draws uniform on [lo, hi).
inline CMatrix RandomMatrix(int rows, int cols, std::mt19937& rng, double lo = -1.0, double hi = 1.0)
{
    std::uniform_real_distribution<double> dist(lo, hi);
    CMatrix m(rows, cols);
    for (int i = 0; i < rows * cols; ++i) {
        m.GetData()[i] = dist(rng);
    }
    return m;
}

inline bool SameBits(double a, double b)
{
    // Compares bit patterns, so 0.0 and -0.0 differ and identical NaNs match.
    return std::memcmp(&a, &b, sizeof(double)) == 0;
}

// Largest absolute element difference.
inline double MaxAbsDiff(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b)
{
    return (a - b).cwiseAbs().maxCoeff();
}

#endif  // TESTS_FUSE_NUMERICS_NUMERICSTESTUTIL_H
