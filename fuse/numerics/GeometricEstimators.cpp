// Geometric estimators: normalised DLT homography, normalised eight-point fundamental matrix,
// restricted row-alignment models, nearest rotations and Euler-angle conversions.
#include "fuse/numerics/GeometricEstimators.h"

#include <cmath>
#include <limits>

#include "fuse/numerics/NumericsInternal.h"

namespace {

// Target mean distance from the centroid in the homography normalisation.
const double kSqrt2 = 1.4142135623730951;

// Besides the shape, a null data pointer fails the test, so a matrix without storage never passes.
bool Is3x3(const CMatrix& m)
{
    return m.GetRows() == 3 && m.GetCols() == 3 && m.GetData() != nullptr;
}

// Checks rows * cols values from the data pointer, counting in 64 bits; any NaN or infinity fails.
bool AllFinite(const CMatrix& m)
{
    const int64_t count = static_cast<int64_t>(m.GetRows()) * m.GetCols();
    const double* v = m.GetData();
    for (int64_t i = 0; i < count; ++i) {
        if (!std::isfinite(v[i])) {
            return false;
        }
    }
    return true;
}

// Column k of v: the right singular vector of the smallest singular value. The first of equal
// minima wins. With singleRounding the running minimum is held in single precision (as the
// homography estimate does) while each candidate is compared in double.
int SmallestSingularValue(const CVector& w, bool singleRounding)
{
    int k = 0;
    // Comparisons use the float-rounded running minimum, so values within float rounding of each
    // other can rank differently than in the double scan.
    if (singleRounding) {
        float m = static_cast<float>(w[0]);
        for (int j = 1; j < w.GetCount(); ++j) {
            if (w[j] < static_cast<double>(m)) {
                k = j;
                m = static_cast<float>(w[j]);
            }
        }
    } else {
        double m = w[0];
        for (int j = 1; j < w.GetCount(); ++j) {
            if (w[j] < m) {
                k = j;
                m = w[j];
            }
        }
    }
    return k;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Homography

bool EstimateHomographyDLT(const Point2F* p, const Point2F* q, int n, CMatrix& H, bool translationOnly)
{
    // H maps q to p: the translation is mean p minus mean q, and the DLT rows below constrain p ~
    // H q. Sums are in single precision, and H is written only on success.
    if (n < 4 || p == nullptr || q == nullptr) {
        return false;
    }
    float sxp = 0.0f, syp = 0.0f, sxq = 0.0f, syq = 0.0f;
    for (int i = 0; i < n; ++i) {
        sxp += p[i].x;
        syp += p[i].y;
        sxq += q[i].x;
        syq += q[i].y;
    }
    const float nf = static_cast<float>(n);

    if (translationOnly) {
        // The added floor(n/2) is part of the result: the offsets come out as the mean
        // differences plus about half a pixel.
        const float half = static_cast<float>(n / 2);
        // Example: n = 5 gives half = 2, so a summed x difference of 10 yields tx = 12 / 5 = 2.4
        // instead of 2.
        const float tx = ((sxp - sxq) + half) / nf;
        const float ty = (half + (syp - syq)) / nf;
        if (!std::isfinite(tx) || !std::isfinite(ty)) {
            return false;
        }
        CMatrix T(3, 3);
        T.SetIdentity();
        T[0][2] = tx;
        T[1][2] = ty;
        H = T;
        return true;
    }

    // Normalisation: centroid to the origin, mean distance to sqrt(2).
    const float mxp = sxp / nf, myp = syp / nf;
    const float mxq = sxq / nf, myq = syq / nf;
    float dp = 0.0f, dq = 0.0f;
    for (int i = 0; i < n; ++i) {
        const float ax = p[i].x - mxp, ay = p[i].y - myp;
        dp += std::sqrt(ax * ax + ay * ay);
        const float bx = q[i].x - mxq, by = q[i].y - myq;
        dq += std::sqrt(bx * bx + by * by);
    }
    dp /= nf;
    dq /= nf;
    if (!(dp > 0.0f) || !(dq > 0.0f)) {
        return false;  // coincident points (or non-finite input)
    }

    // Tp is built as the normalising transform of p and then inverted, so the final product maps
    // normalised results back to p's coordinates; Tq normalises q. Example: with dp = sqrt(2) the
    // scale is 1 and only the centroid shift remains.
    const double r = kSqrt2;
    CMatrix Tp(3, 3), Tq(3, 3);
    Tp[0][0] = r / dp;
    Tp[0][2] = (-static_cast<double>(mxp) * r) / dp;
    Tp[1][1] = r / dp;
    Tp[1][2] = (-static_cast<double>(myp) * r) / dp;
    Tp[2][2] = 1.0;
    Tp.Invert();
    Tq[0][0] = r / dq;
    Tq[0][2] = (-static_cast<double>(mxq) * r) / dq;
    Tq[1][1] = r / dq;
    Tq[1][2] = (-static_cast<double>(myq) * r) / dq;
    Tq[2][2] = 1.0;

    CMatrix A(2 * n, 9);
    if (A.GetRows() != 2 * n) {
        return false;
    }
    // Normalised coordinates: the difference to the centroid, the scaling and the division are
    // all in double; only the result is rounded to single precision.
    const auto norm = [r](float v, float m, float d) {
        return static_cast<float>(((static_cast<double>(v) - static_cast<double>(m)) * r) / static_cast<double>(d));
    };
    // Two rows per correspondence, each a component of p x (H q) = 0 in the normalised frame; with
    // at least 8 rows the null direction fixes H up to scale.
    for (int i = 0; i < n; ++i) {
        const float up = norm(p[i].x, mxp, dp);
        const float vp = norm(p[i].y, myp, dp);
        const float uq = norm(q[i].x, mxq, dq);
        const float vq = norm(q[i].y, myq, dq);
        double* r0 = A[2 * i];
        double* r1 = A[2 * i + 1];
        r0[0] = 0.0; r0[1] = 0.0; r0[2] = 0.0;
        r0[3] = -uq; r0[4] = -vq; r0[5] = -1.0;
        r0[6] = vp * uq; r0[7] = vp * vq; r0[8] = vp;
        r1[0] = uq; r1[1] = vq; r1[2] = 1.0;
        r1[3] = 0.0; r1[4] = 0.0; r1[5] = 0.0;
        r1[6] = -up * uq; r1[7] = -up * vq; r1[8] = -up;
    }

    CVector w;
    CMatrix V;
    bool converged = false;
    // A is passed as both object and input; afterwards only w and V are read. Column k of V is the
    // least-squares null vector of A.
    A.SingularVlueDecomposition(A, w, V, &converged);
    if (!converged) {
        return false;
    }
    const int k = SmallestSingularValue(w, true);
    CMatrix Hn(3, 3);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // The nine entries of column k fill Hn row by row, in the order of the design-row
            // coefficients.
            Hn[i][j] = V[3 * i + j][k];
        }
    }
    CMatrix result = (Tp * Hn) * Tq;
    if (!Is3x3(result)) {
        return false;
    }
    // Scales so that H[2][2] is 1; when h22 is zero, the scale from the decomposition is kept.
    const double h22 = result[2][2];
    if (h22 != 0.0) {
        result /= h22;
    }
    if (!AllFinite(result)) {
        return false;
    }
    H = result;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Fundamental matrix and restricted models

namespace {

// The models share normalisation, solve and denormalisation; they differ only in the coefficient
// count and in which entries of F receive the coefficients.
enum EpipolarModel { kFundamental8, kRowAlign3, kRowAlign4, kRowAlign6 };

bool EstimateEpipolar(const Point2F* p, const Point2F* q, int n, CMatrix& F, EpipolarModel model)
{
    // Each model needs one correspondence fewer than its coefficient count, since the null vector
    // is only defined up to scale.
    int minimum = 8, coeffs = 9;
    switch (model) {
    case kFundamental8: minimum = 8; coeffs = 9; break;
    case kRowAlign3: minimum = 2; coeffs = 3; break;
    case kRowAlign4: minimum = 3; coeffs = 4; break;
    case kRowAlign6: minimum = 5; coeffs = 6; break;
    }
    if (n < minimum || p == nullptr || q == nullptr) {
        return false;
    }

    // Per-axis mean and deviation of both point sets, in single precision.
    float sxp = 0.0f, syp = 0.0f, sxq = 0.0f, syq = 0.0f;
    float qxp = 0.0f, qyp = 0.0f, qxq = 0.0f, qyq = 0.0f;
    for (int i = 0; i < n; ++i) {
        sxp += p[i].x; qxp += p[i].x * p[i].x;
        syp += p[i].y; qyp += p[i].y * p[i].y;
        sxq += q[i].x; qxq += q[i].x * q[i].x;
        syq += q[i].y; qyq += q[i].y * q[i].y;
    }
    const float nf = static_cast<float>(n);
    const float mxp = sxp / nf, myp = syp / nf, mxq = sxq / nf, myq = syq / nf;
    // Deviation from the single-precision moments, E[x^2] - mean^2. Unlike the homography, each
    // axis is scaled separately to unit deviation.
    const float dxp = std::sqrt(qxp / nf - mxp * mxp);
    const float dyp = std::sqrt(qyp / nf - myp * myp);
    const float dxq = std::sqrt(qxq / nf - mxq * mxq);
    const float dyq = std::sqrt(qyq / nf - myq * myq);
    // A zero deviation (also of a coordinate the model does not use) is degenerate; so is a
    // negative variance from rounding, whose root is not a number.
    if (!(dxp > 0.0f) || !(dyp > 0.0f) || !(dxq > 0.0f) || !(dyq > 0.0f)) {
        return false;
    }

    CMatrix Tp(3, 3), Tq(3, 3);
    Tp[0][0] = 1.0 / static_cast<double>(dxp);
    Tp[0][2] = -mxp / dxp;
    Tp[1][1] = 1.0 / static_cast<double>(dyp);
    Tp[1][2] = -myp / dyp;
    Tp[2][2] = 1.0;
    Tq[0][0] = 1.0 / static_cast<double>(dxq);
    Tq[0][2] = -mxq / dxq;
    Tq[1][1] = 1.0 / static_cast<double>(dyq);
    Tq[1][2] = -myq / dyq;
    Tq[2][2] = 1.0;

    CMatrix A(n, coeffs);
    if (A.GetRows() != n) {
        return false;
    }
    // Each row expresses p^T F q = 0 in normalised coordinates, restricted to the model's entries.
    // RowAlign3 is c0 yp + c1 yq + c2 = 0; RowAlign4 is c0 yp + c1 xq + c2 yq + c3 = 0; RowAlign6
    // is yp (c0 xq + c1 yq + c2) + c3 xq + c4 yq + c5 = 0.
    for (int i = 0; i < n; ++i) {
        const float xp = (p[i].x - mxp) / dxp;
        const float yp = (p[i].y - myp) / dyp;
        const float xq = (q[i].x - mxq) / dxq;
        const float yq = (q[i].y - myq) / dyq;
        double* row = A[i];
        switch (model) {
        case kFundamental8:
            row[0] = xp * xq; row[1] = xp * yq; row[2] = xp;
            row[3] = yp * xq; row[4] = yp * yq; row[5] = yp;
            row[6] = xq; row[7] = yq; row[8] = 1.0;
            break;
        case kRowAlign3:
            row[0] = yp; row[1] = yq; row[2] = 1.0;
            break;
        case kRowAlign4:
            row[0] = yp; row[1] = xq; row[2] = yq; row[3] = 1.0;
            break;
        case kRowAlign6:
            row[0] = xq * yp; row[1] = yq * yp; row[2] = yp;
            row[3] = xq; row[4] = yq; row[5] = 1.0;
            break;
        }
    }

    CVector w;
    CMatrix V;
    bool converged = false;
    A.SingularVlueDecomposition(A, w, V, &converged);
    if (!converged) {
        return false;
    }
    const int k = SmallestSingularValue(w, false);
    // Only the first coeffs entries are set, and each model case reads no more than that.
    double c[9];
    for (int j = 0; j < coeffs; ++j) {
        c[j] = V[j][k];
    }

    CMatrix Fw(3, 3);  // zero-filled
    switch (model) {
    case kFundamental8:
        Fw.SetData(c);
        break;
    case kRowAlign3:
        Fw[1][2] = c[0]; Fw[2][1] = c[1]; Fw[2][2] = c[2];
        break;
    case kRowAlign4:
        Fw[1][2] = c[0]; Fw[2][0] = c[1]; Fw[2][1] = c[2]; Fw[2][2] = c[3];
        break;
    case kRowAlign6:
        Fw[1][0] = c[0]; Fw[1][1] = c[1]; Fw[1][2] = c[2];
        Fw[2][0] = c[3]; Fw[2][1] = c[4]; Fw[2][2] = c[5];
        break;
    }

    if (model == kFundamental8) {
        // Force rank 2: drop the smallest singular value. The caller's F holds the error
        // record of this decomposition.
        CVector wf;
        CMatrix Vf;
        bool ok = false;
        F.SingularVlueDecomposition(Fw, wf, Vf, &ok);
        if (!ok) {
            return false;
        }
        Vf.Transpose();
        CMatrix D(3, 3);
        // Ties go to the lower index. Example: wf = {3, 1, 1} zeroes the second value.
        int smallest = (wf[1] < wf[0]) ? 1 : 0;
        if (wf[2] < wf[smallest]) {
            smallest = 2;
        }
        for (int i = 0; i < 3; ++i) {
            D[i][i] = (i == smallest) ? 0.0 : wf[i];
        }
        Fw = (Fw * D) * Vf;
    }

    // Denormalises as F = Tp^T Fw Tq, so p^T F q = 0 holds for raw coordinates. Row 0 of Tp^T and
    // column 0 of Tq each have only their first entry nonzero, so the row-alignment models keep a
    // zero row 0, and RowAlign3 also keeps a zero column 0.
    Tp.Transpose();
    Fw = (Tp * Fw) * Tq;
    if (!Is3x3(Fw)) {
        return false;
    }
    // Sign and scale are fixed by making F[1][2] equal to -1. The test is in single precision, so
    // a value that rounds to zero, or NaN, leaves F unscaled but still written, and the result is
    // false. Example: F[1][2] = 2 divides F by -2.
    const float e = static_cast<float>(Fw[1][2]);
    if (e != 0.0f && !std::isnan(e)) {
        Fw /= static_cast<double>(-e);
        F = Fw;
        return AllFinite(F);
    }
    F = Fw;
    return false;
}

}  // namespace

bool EstimateFundamental8Point(const Point2F* p, const Point2F* q, int n, CMatrix& F)
{
    return EstimateEpipolar(p, q, n, F, kFundamental8);
}

// Needs at least 2 pairs. Only y coordinates enter the equation, yet the x deviations must still
// be nonzero.
bool EstimateRowAlignment3(const Point2F* p, const Point2F* q, int n, CMatrix& F)
{
    return EstimateEpipolar(p, q, n, F, kRowAlign3);
}

// Needs at least 3 pairs.
bool EstimateRowAlignment4(const Point2F* p, const Point2F* q, int n, CMatrix& F)
{
    return EstimateEpipolar(p, q, n, F, kRowAlign4);
}

// Needs at least 5 pairs.
bool EstimateRowAlignment6(const Point2F* p, const Point2F* q, int n, CMatrix& F)
{
    return EstimateEpipolar(p, q, n, F, kRowAlign6);
}

// ---------------------------------------------------------------------------------------------
// Rotations

namespace {

// Squared column norm, summed in single precision in row order, root in single precision.
float ColumnNorm(const CMatrix& m, int col)
{
    float s = 0.0f;
    for (int i = 0; i < 3; ++i) {
        s = static_cast<float>(static_cast<double>(s) + m[i][col] * m[i][col]);
    }
    return std::sqrt(s);
}

// Nearest rotation to the matrix built from the first two columns of Mc (a private copy),
// written into R, whose error record receives a failure of the decomposition.
bool NearestRotation(const CMatrix& Mc, CMatrix& R, bool separateScales)
{
    // Columns 0 and 1 are divided by their own norms or both by the mean of the two norms.
    // Example: norms 2 and 4 with shared scaling divide both columns by 3, leaving lengths 2/3 and
    // 4/3.
    const float norm0 = ColumnNorm(Mc, 0);
    const float norm1 = ColumnNorm(Mc, 1);
    double s0, s1;
    if (separateScales) {
        s0 = norm0;
        s1 = norm1;
    } else {
        s0 = s1 = (norm0 + norm1) * 0.5f;
    }
    if (!Is3x3(R)) {
        R.Resize(3, 3);
        if (!Is3x3(R)) {
            return false;
        }
    }
    for (int i = 0; i < 3; ++i) {
        R[i][0] = Mc[i][0] / s0;
        R[i][1] = Mc[i][1] / s1;
    }
    const float a0 = static_cast<float>(R[0][0]), a1 = static_cast<float>(R[1][0]), a2 = static_cast<float>(R[2][0]);
    const float b0 = static_cast<float>(R[0][1]), b1 = static_cast<float>(R[1][1]), b2 = static_cast<float>(R[2][1]);
    // The third column is the cross product of the first two, computed from float-rounded entries,
    // so the built matrix has determinant |a x b|^2, which is never negative.
    R[0][2] = a1 * b2 - a2 * b1;
    R[1][2] = a2 * b0 - a0 * b2;
    R[2][2] = a0 * b1 - a1 * b0;

    CVector w;
    CMatrix V;
    bool converged = false;
    R.SingularVlueDecomposition(R, w, V, &converged);
    if (!converged) {
        return false;
    }
    R = R * V.GetTranspose();
    return Is3x3(R);
}

}  // namespace

bool RotationFromTwoColumns(const CMatrix& M, CMatrix& R, bool separateScales)
{
    if (!Is3x3(M)) {
        numerics_internal::ReportMismatch(R, "RotationFromTwoColumns");
        return false;
    }
    const CMatrix Mc(M);  // M may be R itself
    return NearestRotation(Mc, R, separateScales);
}

bool RotationFromLowerRows(const CMatrix& M, CMatrix& R)
{
    if (!Is3x3(M)) {
        numerics_internal::ReportMismatch(R, "RotationFromLowerRows");
        return false;
    }
    // d is the length of column 1 restricted to rows 1 and 2. Row 1 of Q is row 2 of M, and row 2
    // of Q is row 1 of M negated, both divided by d, so column 1 of Q is a unit vector with a zero
    // top entry.
    const float d = static_cast<float>(std::sqrt(M[1][1] * M[1][1] + M[2][1] * M[2][1]));
    if (d == 0.0f) {
        return false;
    }
    CMatrix Q(3, 3);
    for (int j = 0; j < 3; ++j) {
        Q[1][j] = M[2][j] / d;
        Q[2][j] = -M[1][j] / d;
    }
    // Q[0][0] completes column 0 to unit length. t < 0 means rows 1 and 2 of M's column 0 are
    // longer than d, and the estimate fails. Example: M = identity gives d = 1, columns (1, 0, 0)
    // and (0, 0, -1), and a cross-product column (0, 1, 0).
    const float t = static_cast<float>(1.0 - (Q[1][0] * Q[1][0] + Q[2][0] * Q[2][0]));
    if (t < 0.0f) {
        return false;
    }
    Q[0][0] = std::sqrt(t);
    Q[0][1] = 0.0;
    Q[0][2] = 0.0;
    return NearestRotation(Q, R, true);
}

void GetEulerAngles(const CMatrix& R, float& roll, float& pitch, float& yaw)
{
    if (!Is3x3(R)) {
        numerics_internal::ReportMismatch(R, "GetEulerAngles");
        roll = pitch = yaw = std::numeric_limits<float>::quiet_NaN();
        return;
    }
    // Reads R as Rz(yaw) Ry(pitch) Rx(roll) with the SetRotation matrices, in radians. Pitch lies
    // in [-pi/2, pi/2] because the second atan2 argument is never negative.
    roll = static_cast<float>(std::atan2(R[2][1], R[2][2]));
    pitch = static_cast<float>(std::atan2(-R[2][0], std::sqrt(R[2][1] * R[2][1] + R[2][2] * R[2][2])));
    yaw = static_cast<float>(std::atan2(R[1][0], R[0][0]));
}

namespace {

// Resizes only a matrix that is not already 3 by 3; when usable 3 by 3 storage does not result,
// the callers write nothing.
bool Prepare3x3(CMatrix& R)
{
    if (!Is3x3(R)) {
        R.Resize(3, 3);
    }
    return Is3x3(R);
}

}  // namespace

// Angle in radians. Cosine and sine are taken in float before being stored as doubles.
void SetRotationX(CMatrix& R, float angle)
{
    if (!Prepare3x3(R)) {
        return;
    }
    const float cs = std::cos(angle), sn = std::sin(angle);
    const double v[9] = {1.0, 0.0, 0.0, 0.0, cs, -sn, 0.0, sn, cs};
    R.SetData(v);
}

void SetRotationY(CMatrix& R, float angle)
{
    if (!Prepare3x3(R)) {
        return;
    }
    const float cs = std::cos(angle), sn = std::sin(angle);
    const double v[9] = {cs, 0.0, sn, 0.0, 1.0, 0.0, -sn, 0.0, cs};
    R.SetData(v);
}

void SetRotationZ(CMatrix& R, float angle)
{
    if (!Prepare3x3(R)) {
        return;
    }
    const float cs = std::cos(angle), sn = std::sin(angle);
    const double v[9] = {cs, -sn, 0.0, sn, cs, 0.0, 0.0, 0.0, 1.0};
    R.SetData(v);
}

// Rows 1 and 2 of T become row 2 of S and row 1 of S negated, the same remap RotationFromLowerRows
// uses. Row 0 is then filled from T's row 1 alone, as (T[1][1], -T[1][0], 0), not from row 0 of S.
void RemapRotationAxes(const CMatrix& S, CMatrix& T)
{
    if (!Is3x3(S)) {
        numerics_internal::ReportMismatch(T, "RemapRotationAxes");
        return;
    }
    const CMatrix Sc(S);  // T may be S itself
    if (!Prepare3x3(T)) {
        return;
    }
    for (int j = 0; j < 3; ++j) {
        T[1][j] = Sc[2][j];
        T[2][j] = -Sc[1][j];
    }
    T[0][0] = T[1][1];
    T[0][1] = -T[1][0];
    T[0][2] = 0.0;
}
