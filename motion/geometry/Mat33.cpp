// 3x3 homographies. Expressions are evaluated in the bracketed order written, each operation
// rounded on its own (the build disables contraction), so results are the same everywhere.
#include "motion/geometry/Mat33.h"

#include <string.h>

#include "motion/common/ComMath.h"
#include "motion/common/ComStatus.h"
#include "motion/geometry/AffineQ15.h"

namespace {

// A NaN comes back unchanged, since v < 0.0 is false.
inline double fabsD(double v) { return v < 0.0 ? -v : v; }

// A pinhole camera: focal length in pixels, with the principal point at the image centre.
struct Camera {
    double f, cx, cy;
};

Camera cameraOf(int32_t w, int32_t h, double fov) {
    Camera c;
    c.f = Mat33_focalLength(w, h, fov);
    c.cx = w * 0.5;
    c.cy = h * 0.5;
    return c;
}

// G = K R (f K^-1) for the camera c.
void rotationToHomography(double* g, const double* r, const Camera& c) {
    double f = c.f, cx = c.cx, cy = c.cy;
    double g22 = (f * r[8] - cx * r[6]) - cy * r[7];
    g[0] = f * r[0] + cx * r[6];
    g[1] = f * r[1] + cx * r[7];
    g[2] = f * ((f * r[2] - cx * r[0]) - cy * r[1]) + cx * g22;
    g[3] = f * r[3] + cy * r[6];
    g[4] = f * r[4] + cy * r[7];
    g[5] = f * ((f * r[5] - cx * r[3]) - cy * r[4]) + cy * g22;
    g[6] = r[6];
    g[7] = r[7];
    g[8] = g22;
}

}  // namespace

// Half the image diagonal over tan(fov / 2), with fovDeg in degrees: 640 x 480 at 90 degrees gives
// 400 * 0.5 * 2 / 2 = 400 pixels.
double Mat33_focalLength(int32_t imgW, int32_t imgH, double fovDeg) {
    int32_t sq = static_cast<int32_t>(static_cast<uint32_t>(imgW) * static_cast<uint32_t>(imgW) +
                                      static_cast<uint32_t>(imgH) * static_cast<uint32_t>(imgH));
    double d = ComMath_sqrt(static_cast<double>(sq));
    return (d * 0.5) / ComMath_tan((fovDeg * 3.141592653589793 / 180.0) * 0.5);
}

uint32_t Mat33_setIdentity(Mat33* h) {
    if (!h) return COM_E_INVALID_ARG;
    memset(h, 0, sizeof *h);
    h->m[0] = h->m[4] = h->m[8] = 1.0;
    return 0;
}

// Q15 entries become doubles, so 32768 turns into 1.0; the bottom row stays 0 0 1 from the
// identity.
uint32_t Mat33_fromAffineQ15(Mat33* out, const AffineQ15* a) {
    if (!out || !a) return COM_E_INVALID_ARG;
    Mat33_setIdentity(out);
    out->m[0] = a->m00 / 32768.0;
    out->m[1] = a->m01 / 32768.0;
    out->m[2] = a->m02 / 32768.0;
    out->m[3] = a->m10 / 32768.0;
    out->m[4] = a->m11 / 32768.0;
    out->m[5] = a->m12 / 32768.0;
    return 0;
}

// A zero w yields infinite or NaN coordinates, with no error status.
uint32_t Mat33_mapPointF(const Mat33* h, double* outX, double* outY, double x, double y) {
    if (!h || !outX || !outY) return COM_E_INVALID_ARG;
    const double* m = h->m;
    double w = m[8] + (m[6] * x + m[7] * y);
    *outX = (m[2] + (m[0] * x + m[1] * y)) / w;
    *outY = (m[5] + (m[3] * x + m[4] * y)) / w;
    return 0;
}

uint32_t Mat33_mapPoint(const Mat33* h, int32_t* outX, int32_t* outY, int32_t x, int32_t y) {
    if (!h || !outX || !outY) return COM_E_INVALID_ARG;
    double fx, fy;
    Mat33_mapPointF(h, &fx, &fy, x, y);
    *outX = Geom_roundToInt32(fx);
    *outY = Geom_roundToInt32(fy);
    return 0;
}

uint32_t Mat33_mapPointQ15(const Mat33* h, int32_t* outX, int32_t* outY, int32_t x, int32_t y) {
    if (!h || !outX || !outY) return COM_E_INVALID_ARG;
    const double* m = h->m;
    const double K = 32768.0;
    double dx = x, dy = y;
    double w = (m[6] * dx + m[7] * dy) + m[8] * K;
    *outX = Geom_roundToInt32(((m[0] * dx + m[1] * dy) + m[2] * K) * K / w);
    *outY = Geom_roundToInt32(((m[3] * dx + m[4] * dy) + m[5] * K) * K / w);
    return 0;
}

// There is no division, so w = 0, a point at infinity, passes through and comes back homogeneous.
uint32_t Mat33_mapHomogeneous(const Mat33* h, double* outX, double* outY, double* outW, double x, double y, double w) {
    if (!h || !outX || !outY || !outW) return COM_E_INVALID_ARG;
    const double* m = h->m;
    double rx = (m[0] * x + m[1] * y) + m[2] * w;
    double ry = (m[3] * x + m[4] * y) + m[5] * w;
    double rw = (m[6] * x + m[7] * y) + m[8] * w;
    *outX = rx;
    *outY = ry;
    *outW = rw;
    return 0;
}

// Expands the determinant along the third column, reusing c6, c7 and c8 as the inverse's bottom
// row. The 1e-16 bound is absolute, and a NaN determinant also fails; on failure out becomes the
// identity. Writing through o lets out be in.
uint32_t Mat33_invert(Mat33* out, const Mat33* in) {
    if (!out || !in) return COM_E_INVALID_ARG;
    const double* m = in->m;
    double c6 = m[3] * m[7] - m[4] * m[6];
    double c7 = m[1] * m[6] - m[0] * m[7];
    double c8 = m[0] * m[4] - m[1] * m[3];
    double det = c8 * m[8] + (m[2] * c6 + m[5] * c7);
    if (!(fabsD(det) >= 1e-16)) {
        Mat33_setIdentity(out);
        return COM_E_FAIL;
    }
    double r = 1.0 / det;
    double o[9];
    o[0] = (m[4] * m[8] - m[5] * m[7]) * r;
    o[1] = (m[2] * m[7] - m[1] * m[8]) * r;
    o[2] = (m[1] * m[5] - m[2] * m[4]) * r;
    o[3] = (m[5] * m[6] - m[3] * m[8]) * r;
    o[4] = (m[0] * m[8] - m[2] * m[6]) * r;
    o[5] = (m[2] * m[3] - m[0] * m[5]) * r;
    o[6] = c6 * r;
    o[7] = c7 * r;
    o[8] = c8 * r;
    memcpy(out->m, o, sizeof o);
    return 0;
}

// out = a b, which maps by b first and then a; t lets out alias either factor.
uint32_t Mat33_multiply(Mat33* out, const Mat33* a, const Mat33* b) {
    if (!out || !a || !b) return COM_E_INVALID_ARG;
    double t[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            t[3 * i + j] = (a->m[3 * i] * b->m[j] + a->m[3 * i + 1] * b->m[3 + j]) + a->m[3 * i + 2] * b->m[6 + j];
    memcpy(out->m, t, sizeof t);
    return 0;
}

// Every entry is multiplied by one over the diagonal's Euclidean length; the identity gets
// 1/sqrt(3), about 0.577, on its diagonal.
uint32_t Mat33_normalizeRotation(double* out, const double* in) {
    if (!out || !in) return COM_E_INVALID_ARG;
    double s = 1.0 / ComMath_sqrt((in[0] * in[0] + in[4] * in[4]) + in[8] * in[8]);
    for (int k = 0; k < 9; ++k) out[k] = s * in[k];
    return 0;
}

// Angles are radians, matching the conversion in Mat33_focalLength; zero angles give the identity.
void Mat33_fromEulerAngles(double* out, int32_t inverse, double a1, double a2, double a3) {
    double s1 = ComMath_sin(a1), c1 = ComMath_cos(a1);
    double s2 = ComMath_sin(a2), c2 = ComMath_cos(a2);
    double s3 = ComMath_sin(a3), c3 = ComMath_cos(a3);
    // R = Rz(a3) Rx(a2) Ry(a1).
    double r[9];
    r[0] = c1 * c3 - s1 * s2 * s3;
    r[1] = -c2 * s3;
    r[2] = s1 * c3 + c1 * s2 * s3;
    r[3] = c1 * s3 + s1 * s2 * c3;
    r[4] = c2 * c3;
    r[5] = s1 * s3 - c1 * s2 * c3;
    r[6] = -s1 * c2;
    r[7] = s2;
    r[8] = c1 * c2;
    if (inverse) {
        // Ry(-a1) Rx(-a2) Rz(-a3): the inverse rotation, the transpose of R.
        double t[9] = {r[0], r[3], r[6], r[1], r[4], r[7], r[2], r[5], r[8]};
        memcpy(out, t, sizeof t);
        return;
    }
    memcpy(out, r, sizeof r);
}

// Normalised so that g0^2 + g4^2 + g8^2 = 1: zero angles give f I, and then I / sqrt(3).
uint32_t Mat33_rotationHomography(Mat33* out, int32_t imgW, int32_t imgH, int32_t inverse, double a1, double a2,
                                  double a3, double fovDeg) {
    Camera c = cameraOf(imgW, imgH, fovDeg);
    if (!out) return COM_E_INVALID_ARG;
    double r[9], g[9];
    Mat33_fromEulerAngles(r, inverse, a1, a2, a3);
    rotationToHomography(g, r, c);
    double s = 1.0 / ComMath_sqrt(g[8] * g[8] + (g[0] * g[0] + g[4] * g[4]));
    for (int k = 0; k < 9; ++k) out->m[k] = g[k] * s;
    return 0;
}

uint32_t Mat33_fromRotation(Mat33* out, const double* r, int32_t imgW, int32_t imgH, int32_t invert, double fovDeg) {
    Camera c = cameraOf(imgW, imgH, fovDeg);
    if (!out || !r) return COM_E_INVALID_ARG;
    Mat33 g;
    memset(&g, 0, sizeof g);
    rotationToHomography(g.m, r, c);
    if (invert) Mat33_invert(&g, &g);
    double s = 1.0 / ComMath_sqrt(g.m[0] * g.m[0] + g.m[1] * g.m[1]);
    for (int k = 0; k < 9; ++k) out->m[k] = g.m[k] * s;
    return 0;
}

uint32_t Mat33_toRotation(double* out, const Mat33* hm, int32_t imgW, int32_t imgH, double fovDeg) {
    Camera c = cameraOf(imgW, imgH, fovDeg);
    const double* h = hm->m;
    double f = c.f, cx = c.cx, cy = c.cy;
    double o[9];
    o[6] = h[6];
    o[7] = h[7];
    o[8] = (cy * h[7] + (h[8] + cx * h[6])) / f;
    o[0] = (h[0] - cx * h[6]) / f;
    o[1] = (h[1] - cx * h[7]) / f;
    double t = (f * o[8] - cx * h[6]) - cy * h[7];
    o[2] = (cy * o[1] + (cx * o[0] + (h[2] - cx * t) / f)) / f;
    o[3] = (h[3] - cy * h[6]) / f;
    o[4] = (h[4] - cy * h[7]) / f;
    o[5] = (cy * o[4] + (cx * o[3] + (h[5] - cy * t) / f)) / f;
    double s = 1.0 / ComMath_sqrt(o[8] * o[8] + (o[2] * o[2] + o[5] * o[5]));
    for (int k = 0; k < 9; ++k) out[k] = o[k] * s;
    return 0;
}

// Maps the image centre p and the pixel to its right, q, through the inverse. a1 and a2 come from
// p's offset (u, v), and a3 comes from q's direction after undoing a1 and a2. The identity,
// including the one a failed inversion leaves, gives zero angles.
uint32_t Mat33_toEulerAngles(double* p1, double* p2, double* p3, const Mat33* h, int32_t imgW, int32_t imgH,
                             double fovDeg) {
    Camera c = cameraOf(imgW, imgH, fovDeg);
    if (!p1 || !p2 || !p3 || !h) return COM_E_INVALID_ARG;
    double f = c.f, cx = c.cx, cy = c.cy;
    Mat33 G;
    memset(&G, 0, sizeof G);
    uint32_t st = Mat33_invert(&G, h);
    const double* g = G.m;
    double px = g[2] + (g[0] * cx + g[1] * cy);
    double py = g[5] + (g[3] * cx + g[4] * cy);
    double pw = g[8] + (g[6] * cx + g[7] * cy);
    double qx = g[2] + ((cx + 1) * g[0] + g[1] * cy);
    double qy = g[5] + ((cx + 1) * g[3] + g[4] * cy);
    double qw = g[8] + ((cx + 1) * g[6] + g[7] * cy);
    double a1, a2, a3, v;
    // Here the centre maps to infinity, so the angles come from the direction (px, py, pw). t is
    // clamped into asin's domain, with NaN going to -1.
    if (fabsD(pw) < 1e-16) {
        double t = py / ComMath_sqrt((px * px + py * py) + pw * pw);
        if (!(t >= -1.0)) t = -1.0;
        if (t > 1.0) t = 1.0;
        a2 = ComMath_asin(t);
        a1 = ComMath_atan2(-px, pw);
        v = py;
    } else {
        double u = px / pw - cx;
        v = py / pw - cy;
        // The sign of pw chooses between the two opposite rays atan2 could report.
        a1 = pw > 0 ? ComMath_atan2(-u, f) : ComMath_atan2(u, -f);
        double d = u * ComMath_sin(a1) - f * ComMath_cos(a1);
        // For nonzero v, atan2(v, 0) gives plus or minus pi/2 according to the sign of v.
        a2 = fabsD(d) < 1e-16 ? ComMath_atan2(v, 0.0) : ComMath_atan(v / -d);
    }
    if (fabsD(qw) >= 1e-16) {
        double R[9];
        Mat33_fromEulerAngles(R, 0, a1, a2, 0.0);
        double u2 = qx / qw - cx, v2 = qy / qw - cy;
        double X = ((R[0] * u2 + 0.0) + R[1] * v2) + R[2] * f;
        double Y = ((R[3] * u2 + 0.0) + R[4] * v2) + R[5] * f;
        a3 = qw > 0 ? ComMath_atan2(-Y, X) : ComMath_atan2(Y, -X);
    } else {
        // q maps to infinity, so a3 is a quarter turn whose sign compares v with qy.
        a3 = v > qy ? 1.5707963267948966 : -1.5707963267948966;
    }
    *p1 = a1;
    *p2 = a2;
    *p3 = a3;
    return st;
}
