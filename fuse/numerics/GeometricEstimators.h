// Estimators and conversions for plane and camera geometry on 3x3 CMatrix objects:
// normalised DLT homography, normalised eight-point fundamental matrix, restricted
// row-alignment models, nearest rotations and Euler-angle conversions.
#ifndef FUSE_NUMERICS_GEOMETRICESTIMATORS_H
#define FUSE_NUMERICS_GEOMETRICESTIMATORS_H

#include "fuse/numerics/Matrix.h"

// One image point: two single-precision coordinates, laid out as x then y.
struct Point2F {
    float x;
    float y;
};

// Homography H (3x3) with p ~ H q from n pairs (p[i], q[i]); with translationOnly a pure
// translation whose offsets are the mean differences plus floor(n/2)/n. Returns false, H
// untouched, for n < 4, a degenerate point spread, a failed decomposition or a non-finite result.
bool EstimateHomographyDLT(const Point2F* p, const Point2F* q, int n, CMatrix& H, bool translationOnly);

// Fundamental matrix F with p^T F q = 0 (rank 2), scaled so that F[1][2] = -1.
bool EstimateFundamental8Point(const Point2F* p, const Point2F* q, int n, CMatrix& F);
// Restricted models with a zero first row and F[1][2] = -1 (3, 4 and 6 coefficients).
bool EstimateRowAlignment3(const Point2F* p, const Point2F* q, int n, CMatrix& F);
bool EstimateRowAlignment4(const Point2F* p, const Point2F* q, int n, CMatrix& F);
bool EstimateRowAlignment6(const Point2F* p, const Point2F* q, int n, CMatrix& F);

// Nearest rotation to the matrix whose first two columns are M's (scaled by their own norms,
// or by their mean norm); returns false when the decomposition fails.
bool RotationFromTwoColumns(const CMatrix& M, CMatrix& R, bool separateScales);
// Nearest rotation built from rows 1 and 2 of M; false when those rows are degenerate.
bool RotationFromLowerRows(const CMatrix& M, CMatrix& R);

// R = Rz(yaw) * Ry(pitch) * Rx(roll).
void GetEulerAngles(const CMatrix& R, float& roll, float& pitch, float& yaw);
void SetRotationX(CMatrix& R, float angle);
void SetRotationY(CMatrix& R, float angle);
void SetRotationZ(CMatrix& R, float angle);
// T row 1 = S row 2, T row 2 = -(S row 1), T row 0 = (S[2][1], -S[2][0], 0).
void RemapRotationAxes(const CMatrix& S, CMatrix& T);

#endif  // FUSE_NUMERICS_GEOMETRICESTIMATORS_H
