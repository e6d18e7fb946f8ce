// One-dimensional curves: a natural cubic interpolating spline over knots kept in a doubly
// linked list, and a piecewise-linear curve on a uniform knot grid fitted by least squares.
#ifndef FUSE_NUMERICS_CUBICSPLINE_H
#define FUSE_NUMERICS_CUBICSPLINE_H

#include <cstdint>

struct SplineKnot {
    double dX;  // abscissa, strictly increasing along the list
    double dY;  // value
    double dM;  // second derivative, set by CCubicSpline::Solve
    SplineKnot* pPrev;
    SplineKnot* pNext;
};

class CCubicSpline {
public:
    CCubicSpline();
    ~CCubicSpline();
    CCubicSpline(const CCubicSpline&) = delete;
    CCubicSpline& operator=(const CCubicSpline&) = delete;

    // Appends a knot behind the last one; 0 when x is not greater than the last abscissa.
    int AddKnot(double x, double y);
    void Clear();
    // Second derivatives with natural end conditions; 0 when fewer than 2 knots (or when the
    // system cannot be solved), else 1.
    int Solve();
    // The spline, continued by the end values on both sides.
    double Evaluate(double x) const;
    // The derivative on the interior segments, the chord slopes of the first and last segment.
    double Slope(double x) const;

    int GetKnotCount() const { return m_nKnotCount; }
    const SplineKnot* GetFirst() const { return m_pFirst; }
    const SplineKnot* GetLast() const { return m_pLast; }

private:
    int32_t m_nKnotCount;
    SplineKnot* m_pFirst;
    SplineKnot* m_pLast;
};

// Sample record of CPiecewiseLinearCurve::Fit.
struct CurveSample {
    double x;
    double y;
};

class CPiecewiseLinearCurve {
public:
    // The knot array (segments + 1 values) belongs to the object's owner.
    CPiecewiseLinearCurve();
    CPiecewiseLinearCurve(double* knots, int segments);

    // Fits the knot values to samples sorted by ascending x; prints the knots. Returns 1 when
    // fitted, 0 when there is no knot array, no segment, no sample or no usable x spread.
    int Fit(const CurveSample* samples, int count);
    double Evaluate(double x) const;

    double* m_pKnots;
    double m_dStartX;
    double m_dStep;
    int32_t m_nSegments;
};

#endif  // FUSE_NUMERICS_CUBICSPLINE_H
