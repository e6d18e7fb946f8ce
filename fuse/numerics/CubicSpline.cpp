// Natural cubic spline over linked knots and least-squares piecewise-linear curve.
#include "fuse/numerics/CubicSpline.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <new>

#include "fuse/numerics/Matrix.h"

// ---------------------------------------------------------------------------------------------
// Cubic spline

CCubicSpline::CCubicSpline() : m_nKnotCount(0), m_pFirst(nullptr), m_pLast(nullptr) {}

// Frees every knot through Clear, so knot pointers obtained from GetFirst or GetLast dangle
// afterwards.
CCubicSpline::~CCubicSpline()
{
    Clear();
}

// Keeps the list ordered by construction: a knot goes only to the tail, so callers must add knots
// in increasing x. On rejection or allocation failure the list and count are unchanged and 0 comes
// back.
int CCubicSpline::AddKnot(double x, double y)
{
    if (m_pLast != nullptr && !(x > m_pLast->dX)) {
        return 0;  // equal, decreasing or unordered (NaN) abscissae are rejected
    }
    SplineKnot* knot = new (std::nothrow) SplineKnot;
    if (knot == nullptr) {
        return 0;
    }
    knot->dX = x;
    knot->dY = y;
    // A new knot starts with a zero second derivative; once knots are added, Solve must run again
    // before Evaluate or Slope use the curvature.
    knot->dM = 0.0;
    knot->pPrev = m_pLast;
    knot->pNext = nullptr;
    if (m_pLast == nullptr) {
        m_pFirst = knot;
    } else {
        m_pLast->pNext = knot;
    }
    m_pLast = knot;
    ++m_nKnotCount;
    return 1;
}

// Saves each successor before deleting its knot, then resets head, tail and count, so the spline
// can be refilled with AddKnot.
void CCubicSpline::Clear()
{
    SplineKnot* k = m_pFirst;
    while (k != nullptr) {
        SplineKnot* next = k->pNext;
        delete k;
        k = next;
    }
    m_pFirst = nullptr;
    m_pLast = nullptr;
    m_nKnotCount = 0;
}

// Fills dM of every knot. Fewer than two knots give 0. Two knots need no system, since the curve
// is the straight chord. Three knots have one unknown, solved in closed form. More knots build an
// (n-2) by (n-2) tridiagonal system.
int CCubicSpline::Solve()
{
    const int n = m_nKnotCount;
    if (n < 2) {
        return 0;
    }
    m_pFirst->dM = 0.0;
    m_pLast->dM = 0.0;
    if (n == 2) {
        return 1;
    }
    if (n == 3) {
        const SplineKnot* k0 = m_pFirst;
        SplineKnot* k1 = k0->pNext;
        const SplineKnot* k2 = k1->pNext;
        const double h0 = k1->dX - k0->dX, h1 = k2->dX - k1->dX;
        const double s0 = (k1->dY - k0->dY) / h0, s1 = (k2->dY - k1->dY) / h1;
        // Single interior equation 2 (h0 + h1) M1 = 6 (s1 - s0). Example: knots (0,0), (1,1),
        // (2,0) give h0 = h1 = 1, s0 = 1, s1 = -1 and M1 = 3 * (-2) / 2 = -3.
        k1->dM = 3.0 * (s1 - s0) / (h0 + h1);
        return 1;
    }

    // Interval lengths and chord slopes, one per segment.
    const int segments = n - 1;
    double* h = new (std::nothrow) double[static_cast<size_t>(segments)];
    double* s = new (std::nothrow) double[static_cast<size_t>(segments)];
    if (h == nullptr || s == nullptr) {
        delete[] h;
        delete[] s;
        return 0;
    }
    int i = 0;
    // i runs over segments 0..n-2 in list order. h[i] > 0 because AddKnot keeps abscissae strictly
    // increasing, so the chord-slope division never divides by zero.
    for (const SplineKnot* k = m_pFirst; k->pNext != nullptr; k = k->pNext, ++i) {
        h[i] = k->pNext->dX - k->dX;
        s[i] = (k->pNext->dY - k->dY) / h[i];
    }

    // The tridiagonal system of the interior second derivatives, solved by least squares.
    const int kk = n - 2;
    CMatrix A(kk, kk);
    CVector r(kk, 1);
    if (A.GetRows() != kk || r.GetCount() != kk) {
        delete[] h;
        delete[] s;
        return 0;
    }
    A.SetZero();
    // Row r is the continuity equation at interior knot r + 1: h[r] M_r + 2 (h[r] + h[r+1])
    // M_(r+1) + h[r+1] M_(r+2) = 6 (s[r+1] - s[r]). The end-knot terms drop out because their M is
    // zero, so the first row has no left entry and the last row no right entry.
    for (int row = 0; row < kk; ++row) {
        if (row > 0) {
            A[row][row - 1] = h[row];
        }
        A[row][row] = 2.0 * (h[row] + h[row + 1]);
        if (row < kk - 1) {
            A[row][row + 1] = h[row + 1];
        }
        r[row] = 6.0 * (s[row + 1] - s[row]);
    }
    delete[] h;
    delete[] s;

    const CVector u = A.SolveLeastSquares(r);
    if (u.GetCount() != kk) {
        return 0;  // the decomposition failed: the interior derivatives are left as they were
    }
    i = 0;
    // Walks only the interior knots, from the second to the next-to-last, so u[i] goes to knot i +
    // 1 in row order.
    for (SplineKnot* k = m_pFirst->pNext; k != m_pLast; k = k->pNext, ++i) {
        k->dM = u[i];
    }
    return 1;
}

// Finds the segment by a linear scan from the head: the first knot k1 with x <= k1.dX closes it,
// so a knot abscissa belongs to the segment on its left. A NaN x fails every test and gets the
// last value.
double CCubicSpline::Evaluate(double x) const
{
    if (m_pFirst == nullptr) {
        std::printf("CCubicSpline::Evaluate: no knots\n");
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (x < m_pFirst->dX) {
        return m_pFirst->dY;
    }
    for (const SplineKnot* k = m_pFirst; k->pNext != nullptr; k = k->pNext) {
        const SplineKnot* k1 = k->pNext;
        if (x <= k1->dX) {
            const double h = k1->dX - k->dX;
            const double u = x - k->dX;
            // Linear interpolation plus a cubic term that vanishes at both knots. Example with the
            // three knots above (M1 = -3) at x = 0.5: the linear part is 0.5, the correction is
            // 0.5 * (-0.5) * (-1.5 - 3) / 6 = 0.1875, and the result is 0.6875.
            return k->dY + u * (k1->dY - k->dY) / h +
                   u * (x - k1->dX) * ((k1->dM - k->dM) / h * u + 2.0 * k->dM + k1->dM) / 6.0;
        }
    }
    return m_pLast->dY;
}

// With three knots both segments are end segments, so only chord slopes come back; x beyond either
// end also gets the chord of the nearest end segment.
double CCubicSpline::Slope(double x) const
{
    if (m_pFirst == nullptr) {
        std::printf("CCubicSpline::Slope: no knots\n");
        return std::numeric_limits<double>::quiet_NaN();
    }
    const SplineKnot* k0 = m_pFirst;
    const SplineKnot* k1 = k0->pNext;
    if (k1 == nullptr) {
        return 0.0;  // a single knot: the curve is constant
    }
    const double s0 = (k1->dY - k0->dY) / (k1->dX - k0->dX);
    if (x < k1->dX || m_nKnotCount == 2) {
        return s0;  // below the second knot, or the only segment there is
    }
    const int n = m_nKnotCount;
    if (n <= 3) {
        const SplineKnot* k2 = k1->pNext;
        return (k2->dY - k1->dY) / (k2->dX - k1->dX);
    }
    const SplineKnot* kj = k1;  // knot j
    // j indexes the segment that starts at knot j. The loop ends at the latest at j = n - 2, so it
    // never runs off the list.
    for (int j = 1;; ++j, kj = kj->pNext) {
        const SplineKnot* kn = kj->pNext;  // knot j + 1
        const double h = kn->dX - kj->dX;
        const double sj = (kn->dY - kj->dY) / h;
        if (j == n - 2) {
            return sj;  // the chord slope of the last segment
        }
        if (x < kn->dX) {
            const double g = (kn->dM - kj->dM) / h;
            const double a = x - kj->dX;
            const double b = x - kn->dX;
            const double E = a * g + 2.0 * kj->dM + kn->dM;
            // Derivative of the Evaluate formula: with a = x - x_j and b = x - x_(j+1), d/dx of a
            // b E / 6 is (b E + a E + a b g) / 6, added to the chord slope.
            return sj + (a * b * g + (a + b) * E) / 6.0;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Piecewise-linear curve

CPiecewiseLinearCurve::CPiecewiseLinearCurve() : m_pKnots(nullptr), m_dStartX(0.0), m_dStep(0.0), m_nSegments(0) {}

// Keeps the caller's pointer without copying; the array needs segments + 1 entries and must
// outlive the object. Start and step stay zero until Fit succeeds.
CPiecewiseLinearCurve::CPiecewiseLinearCurve(double* knots, int segments)
    : m_pKnots(knots), m_dStartX(0.0), m_dStep(0.0), m_nSegments(segments)
{
}

int CPiecewiseLinearCurve::Fit(const CurveSample* samples, int count)
{
    if (m_pKnots == nullptr || m_nSegments <= 0) {
        return 0;
    }
    if (samples == nullptr || count <= 0) {
        std::printf("CPiecewiseLinearCurve::Fit: no samples\n");
        return 0;
    }
    const int segments = m_nSegments;
    const double x0 = samples[0].x;
    // The grid spans the first to the last sample x, which relies on the samples being sorted.
    // Example: x from 0 to 10 with 4 segments gives step 2.5 and knots at 0, 2.5, 5, 7.5 and 10.
    const double step = (samples[count - 1].x - x0) / segments;
    if (!(step > 0.0) || !std::isfinite(step)) {
        std::printf("CPiecewiseLinearCurve::Fit: samples span no x range\n");
        return 0;
    }

    CMatrix A(count, segments + 1);
    CVector y(count, 1);
    if (A.GetRows() != count || y.GetCount() != count) {
        return 0;
    }
    A.SetZero();
    double right = x0 + step;
    int seg = 0;
    for (int j = 0; j < count; ++j) {
        // The right end is accumulated by repeated addition, so rounding can leave the last
        // boundary just below the last sample: such a sample stays in the last segment.
        while (samples[j].x > right && seg < segments - 1) {
            right += step;
            ++seg;
        }
        y[j] = samples[j].y;
        // t is the weight on the segment's left knot. Example with step 2.5: a sample at x = 3
        // lies in segment 1 (right end 5), t = 0.8, so 0.8 goes to knot 1 and 0.2 to knot 2, the
        // same mix Evaluate uses at x = 3.
        const double t = (right - samples[j].x) / step;
        A[j][seg] = t;
        A[j][seg + 1] = 1.0 - t;
    }

    const CVector u = A.SolveLeastSquares(y);
    if (u.GetCount() != segments + 1) {
        return 0;  // the decomposition failed: the knots are left as they were
    }
    // Knots, start and step change only after a successful solve.
    for (int k = 0; k <= segments; ++k) {
        m_pKnots[k] = u[k];
        std::printf("%f\n", m_pKnots[k]);
    }
    std::printf("\n");
    m_dStartX = x0;
    m_dStep = step;
    return 1;
}

// Locates the segment by subtracting the step again and again, so the cost grows with the segment
// index. An x exactly on an inner boundary stays in the left segment with t = 1. Past the last
// segment the last knot is returned.
double CPiecewiseLinearCurve::Evaluate(double x) const
{
    if (m_pKnots == nullptr) {
        std::printf("CPiecewiseLinearCurve::Evaluate: no knots\n");
        return std::numeric_limits<double>::quiet_NaN();
    }
    if (m_dStartX > x) {
        return m_pKnots[0];
    }
    double r = x - m_dStartX;
    if (m_nSegments <= 0) {
        return m_pKnots[0];
    }
    int m = 0;
    while (r > m_dStep) {
        r -= m_dStep;
        ++m;
        if (m == m_nSegments) {
            return m_pKnots[m_nSegments];
        }
    }
    const double t = r / m_dStep;
    return m_pKnots[m] * (1.0 - t) + m_pKnots[m + 1] * t;
}
