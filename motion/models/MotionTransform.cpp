// Motion transforms: the three families, their operation tables and the frame helpers.
#include "motion/models/MotionTransform.h"

#include <string.h>

#include "motion/common/ComMath.h"
#include "motion/common/ComStatus.h"

namespace {

// kFamilyNone marks any code familyOf does not list, and every dispatcher below answers it with
// COM_E_INVALID_ARG.
enum Family { kFamilyNone, kFamilyAffine, kFamilyMat, kFamilyQuat };

// Codes 2, 6, 14 and 24 share the Q15 affine record, 8 and 18 the double 3x3 matrix, and 3 the
// quaternion.
Family familyOf(uint32_t code) {
    switch (code) {
        case 2: case 6: case 14: case 24: return kFamilyAffine;
        case 8: case 18: return kFamilyMat;
        case 3: return kFamilyQuat;
        default: return kFamilyNone;
    }
}

// These helpers compute through unsigned types, so overflow wraps modulo 2^32 or 2^64 instead of
// being undefined for signed values; for example wadd(INT32_MAX, 1) gives INT32_MIN, and shl64 of
// a negative value shifts its bit pattern.
int32_t wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
int32_t wadd(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
int32_t wsub(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }
int32_t wmul(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b)); }
int32_t shl15(int32_t a) { return static_cast<int32_t>(static_cast<uint32_t>(a) << 15); }
int64_t shl64(int64_t v, int n) { return static_cast<int64_t>(static_cast<uint64_t>(v) << n); }
// INT32_MIN is the one value whose negation does not fit, so it maps to INT32_MAX.
int32_t negSat(int32_t v) { return v == INT32_MIN ? INT32_MAX : -v; }

// Arithmetic shift right by 15 of p + q (64-bit products of 32-bit values, wrapping sum), low 32 bits.
int32_t floorShift(int32_t a0, int32_t b0, int32_t a1, int32_t b1) {
    // The shift floors rather than truncates, so floorShift(1, -1, 0, 0) is -1, not 0. With Q15
    // operands, 16384 (0.5) times 65536 (2.0) gives 2^30 >> 15 = 32768 (1.0).
    const uint64_t s = static_cast<uint64_t>(static_cast<int64_t>(a0) * b0) +
                       static_cast<uint64_t>(static_cast<int64_t>(a1) * b1);
    return wrap32(static_cast<int64_t>(s) >> 15);
}

// Truncating 64-bit division; the one overflowing quotient wraps.
int64_t div64(int64_t n, int64_t d) {
    // Only AffineQ15_invert calls this, after rejecting a zero divisor; negating through uint64_t
    // makes INT64_MIN / -1 come back as INT64_MIN instead of overflowing.
    if (d == -1) return static_cast<int64_t>(0 - static_cast<uint64_t>(n));
    return n / d;
}

// Slot adapters: the table takes untyped parameter blocks and whole records.
uint32_t affSetIdentity(void* p) { return AffineQ15_setIdentity(static_cast<AffineQ15*>(p)); }
uint32_t affInvert(void* d, const void* s) {
    return AffineQ15_invert(static_cast<AffineQ15*>(d), static_cast<const AffineQ15*>(s));
}
uint32_t affMultiply(void* d, const void* a, const void* b) {
    return AffineQ15_multiplyOp(static_cast<AffineQ15*>(d), static_cast<const AffineQ15*>(a),
                                static_cast<const AffineQ15*>(b));
}
// The two trailing int32_t arguments of the point slots carry the aux values passed on to
// distortion callbacks; the plain adapters ignore them.
uint32_t affMapPoint(const MotionTransform* t, int32_t* ox, int32_t* oy, int32_t x, int32_t y, int32_t, int32_t) {
    return AffineQ15_mapPoint(&t->params.affine, ox, oy, x, y);
}
uint32_t affMapPointQ15(const MotionTransform* t, int32_t* ox, int32_t* oy, int32_t x, int32_t y, int32_t, int32_t) {
    return AffineQ15_mapPointQ15(&t->params.affine, ox, oy, x, y);
}
uint32_t affMapHom(const MotionTransform* t, int32_t* ox, int32_t* oy, int32_t* ow, int32_t X, int32_t Y, int32_t W) {
    return AffineQ15_mapHomogeneous(&t->params.affine, ox, oy, ow, X, Y, W);
}
uint32_t matSetIdentity(void* p) { return Mat33_setIdentity(static_cast<Mat33*>(p)); }
uint32_t matInvert(void* d, const void* s) { return Mat33_invert(static_cast<Mat33*>(d), static_cast<const Mat33*>(s)); }
uint32_t matMultiply(void* d, const void* a, const void* b) {
    return Mat33_multiply(static_cast<Mat33*>(d), static_cast<const Mat33*>(a), static_cast<const Mat33*>(b));
}
uint32_t matMapPoint(const MotionTransform* t, int32_t* ox, int32_t* oy, int32_t x, int32_t y, int32_t, int32_t) {
    return Mat33_mapPoint(&t->params.mat, ox, oy, x, y);
}
uint32_t matMapPointQ15(const MotionTransform* t, int32_t* ox, int32_t* oy, int32_t x, int32_t y, int32_t, int32_t) {
    return Mat33_mapPointQ15(&t->params.mat, ox, oy, x, y);
}
uint32_t matMapHom(const MotionTransform* t, int32_t* ox, int32_t* oy, int32_t* ow, int32_t X, int32_t Y, int32_t W) {
    return Mat33_mapHomogeneousQ15(&t->params.mat, ox, oy, ow, X, Y, W);
}
uint32_t quatSetIdentity(void* p) { return QuatTransform_setIdentity(static_cast<QuatParams*>(p)); }
uint32_t quatInvert(void* d, const void* s) {
    return QuatTransform_invert(static_cast<QuatParams*>(d), static_cast<const QuatParams*>(s));
}
uint32_t quatMultiply(void* d, const void* a, const void* b) {
    return QuatTransform_multiply(static_cast<QuatParams*>(d), static_cast<const QuatParams*>(a),
                                  static_cast<const QuatParams*>(b));
}
// Both point slots of the quaternion family use this unless setDistortion replaces them; the
// distorted versions go through quatMapHom and so do work for this family.
uint32_t quatMapPoint(const MotionTransform*, int32_t*, int32_t*, int32_t, int32_t, int32_t, int32_t) {
    return COM_E_UNSUPPORTED;
}
uint32_t quatMapHom(const MotionTransform* t, int32_t* ox, int32_t* oy, int32_t* ow, int32_t X, int32_t Y, int32_t W) {
    // The map uses the rotation matrix that quatRebuild keeps in step with q, not q itself.
    return Mat33_mapHomogeneousQ15(&t->params.quat.rot, ox, oy, ow, X, Y, W);
}

// Rebuilds the rotation matrix from the normalised quaternion.
void quatRebuild(QuatParams* p) {
    // p->q is read but not written back, so it keeps whatever scale it was given; only rot is
    // built from the unit quaternion.
    double x = p->q[0], y = p->q[1], z = p->q[2], w = p->q[3];
    const double n = ComMath_sqrt(x * x + y * y + z * z + w * w);
    // A norm at or below 1e-8 falls back to the identity quaternion; q = (0, 0, 0, 2) has n = 2
    // and also yields the identity matrix.
    if (n > 1e-8) {
        x /= n; y /= n; z /= n; w /= n;
    } else {
        x = 0; y = 0; z = 0; w = 1;
    }
    double* m = p->rot.m;
    // Row-major rotation matrix of the unit quaternion. Example: q = (0, 0, 1, 1) normalises to z
    // = w = 0.7071, giving zz = wz = 1 and rows (0, -1, 0), (1, 0, 0), (0, 0, 1), which take (1,
    // 0) to (0, 1).
    const double xx = x * (2 * x), yy = y * (2 * y), zz = z * (2 * z);
    const double xy = x * (2 * y), xz = x * (2 * z), yz = y * (2 * z);
    const double wx = w * (2 * x), wy = w * (2 * y), wz = w * (2 * z);
    m[0] = (1 - yy) - zz; m[1] = xy - wz;       m[2] = xz + wy;
    m[3] = xy + wz;       m[4] = (1 - xx) - zz; m[5] = yz - wx;
    m[6] = xz - wy;       m[7] = yz + wx;       m[8] = (1 - xx) - yy;
}

// 32768 is 1.0 on the diagonal and tx, ty are Q15 offsets, so tx = 32768 shifts by one unit.
AffineQ15 affTranslation(int32_t tx, int32_t ty) { return AffineQ15{32768, 0, tx, 0, 32768, ty}; }

// dst = b2 * (src * a2) in the affine family.
uint32_t affSandwich(AffineQ15* dst, const AffineQ15* src, const AffineQ15& right, const AffineQ15& left) {
    // The first product goes into the local t, so dst may be src itself, as coarserLevels needs;
    // the statuses of both products are ORed.
    AffineQ15 t = {0, 0, 0, 0, 0, 0};
    uint32_t st = AffineQ15_multiplyOp(&t, src, &right);
    st |= AffineQ15_multiplyOp(dst, &left, &t);
    return st;
}

// Computes left·(src·right) into the m entries of dst; the e entries are taken over from src.
uint32_t matSandwich(Mat33* dst, const Mat33* src, const Mat33& right, const Mat33& left) {
    Mat33 t = *src;
    uint32_t st = Mat33_multiply(&t, src, &right);
    st |= Mat33_multiply(&t, &left, &t);
    memcpy(dst->m, t.m, sizeof t.m);
    if (dst != src) memcpy(dst->e, src->e, sizeof dst->e);
    return st;
}

// Starts from Mat33_setIdentity and sets only m[0] = a, m[2] = c, m[4] = b, m[5] = d, so x goes to
// a·x + c and y to b·y + d.
Mat33 matOf(double a, double c, double b, double d) {
    Mat33 m;
    Mat33_setIdentity(&m);
    m.m[0] = a; m.m[2] = c; m.m[4] = b; m.m[5] = d;
    return m;
}

// Full-scale -> working (A) and working -> full-scale (B) maps of scale s and offset (ox, oy).
void affScaleMaps(int32_t s, int32_t ox, int32_t oy, AffineQ15* A, AffineQ15* B) {
    // Integer divisions truncate, so values are exact only when s divides them. Example s = 2, ox
    // = oy = 0: q = 8192; A scales by 16384 (0.5) and shifts by -8192 (-0.25), B scales by 65536
    // (2.0) and shifts by 16384 (0.5), and B undoes A, since 2·(0.5x − 0.25) + 0.5 = x.
    const int32_t q = 16384 / s;
    *A = AffineQ15{32768 / s, 0, wsub(q - 16384, shl15(ox) / s), 0, 32768 / s, wsub(q - 16384, shl15(oy) / s)};
    *B = AffineQ15{shl15(s), 0, wadd(wmul(16384 - q, s), shl15(ox)), 0, shl15(s), wadd(wmul(16384 - q, s), shl15(oy))};
}

void matScaleMaps(int32_t s, int32_t ox, int32_t oy, Mat33* A, Mat33* B) {
    // The same maps in double: for s = 2, k = -0.25, so A is x/2 − 0.25 − ox/2 and B is 2x + ox +
    // 0.5, matching the Q15 version.
    const double k = 0.5 / s - 0.5;
    *A = matOf(1.0 / s, k - static_cast<double>(ox) / s, 1.0 / s, k - static_cast<double>(oy) / s);
    *B = matOf(s, ox - k * s, s, oy - k * s);
}

// One level step: x goes to 0.5x − 0.75 under A2 and back under B2, x to 2x + 1.5, in double and
// in Q15 (16384 = 0.5, −24576 = −0.75, 65536 = 2, 49152 = 1.5).
const Mat33 kMatA2 = {{0.5, 0, -0.75, 0, 0.5, -0.75, 0, 0, 1}, {0, 0, 0}};
const Mat33 kMatB2 = {{2, 0, 1.5, 0, 2, 1.5, 0, 0, 1}, {0, 0, 0}};
const AffineQ15 kAffA2 = {16384, 0, -24576, 0, 16384, -24576};
const AffineQ15 kAffB2 = {65536, 0, 49152, 0, 65536, 49152};

// Per-family pieces of the frame helpers, chosen by overload so that one template serves both families.
void scaleMaps(int32_t s, int32_t ox, int32_t oy, AffineQ15* A, AffineQ15* B) { affScaleMaps(s, ox, oy, A, B); }
void scaleMaps(int32_t s, int32_t ox, int32_t oy, Mat33* A, Mat33* B) { matScaleMaps(s, ox, oy, A, B); }
uint32_t sandwich(AffineQ15* d, const AffineQ15* s, const AffineQ15& r, const AffineQ15& l) {
    return affSandwich(d, s, r, l);
}
uint32_t sandwich(Mat33* d, const Mat33* s, const Mat33& r, const Mat33& l) { return matSandwich(d, s, r, l); }
// The pointer argument only selects the overload; its value is never read.
const AffineQ15& halfMap(const AffineQ15*) { return kAffA2; }
const AffineQ15& doubleMap(const AffineQ15*) { return kAffB2; }
const Mat33& halfMap(const Mat33*) { return kMatA2; }
const Mat33& doubleMap(const Mat33*) { return kMatB2; }

// Re-expresses src for coordinates of the other scale: working -> full scale (toFull) or back.
template <typename M>
uint32_t changeScale(M* dst, const M* src, int32_t s, int32_t ox, int32_t oy, bool toFull) {
    // An s below 1 is refused, which also keeps the divisions by s in the maps defined. toFull
    // gives B·src·A: a full-scale point goes to working coordinates by A, is moved by src and
    // comes back by B; the other direction swaps A and B.
    if (!dst || !src || s < 1) return COM_E_INVALID_ARG;
    M A, B;
    scaleMaps(s, ox, oy, &A, &B);
    return toFull ? sandwich(dst, src, A, B) : sandwich(dst, src, B, A);
}

template <typename M>
uint32_t finerLevel(M* dst, const M* src) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    // The result is B2·src·A2: a point of the finer level is taken down by A2, moved by src and
    // brought back by B2.
    return sandwich(dst, src, halfMap(src), doubleMap(src));
}

template <typename M>
uint32_t coarserLevels(M* dst, const M* src, int32_t n) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    // An n of zero or less only copies. Each pass applies A2·dst·B2, the inverse step of
    // finerLevel, in place, with the statuses ORed.
    if (dst != src) *dst = *src;
    uint32_t st = 0;
    for (int32_t i = 0; i < n; ++i) st |= sandwich(dst, dst, doubleMap(src), halfMap(src));
    return st;
}

}  // namespace

// v == v fails only for NaN, which gives 0. Values at or beyond the int32 range, infinities
// included, saturate, and the rest truncate toward zero, so -1.7 gives -1.
int32_t MotionTransform_truncToI32(double v) {
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Halves round away from zero before truncation: 2.5 gives 3 and -2.5 gives -3, with saturation
// still applied.
int32_t MotionTransform_roundToI32(double v) { return MotionTransform_truncToI32(v >= 0 ? v + 0.5 : v - 0.5); }

// 1.0 gives 32768 and 0.25 gives 8192; 65536.0 would be 2^31 and saturates to INT32_MAX.
int32_t MotionTransform_toQ15(double v) { return MotionTransform_roundToI32(v * 32768); }

// ---- affine family ----

uint32_t AffineQ15_invert(AffineQ15* dst, const AffineQ15* src) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    const int64_t m00 = src->m00, m01 = src->m01, m02 = src->m02;
    const int64_t m10 = src->m10, m11 = src->m11, m12 = src->m12;
    // The determinant is Q30, a product of two Q15 values, computed in 64 bits with wrapping
    // subtraction.
    const int64_t det = static_cast<int64_t>(static_cast<uint64_t>(m00 * m11) - static_cast<uint64_t>(m01 * m10));
    // A singular matrix leaves dst as the identity and reports COM_E_INVALID_ARG.
    if (det == 0) {
        AffineQ15_setIdentity(dst);
        return COM_E_INVALID_ARG;
    }
    // The inverse's translation numerators, also Q30.
    const int64_t n02 = static_cast<int64_t>(static_cast<uint64_t>(m12 * m01) - static_cast<uint64_t>(m02 * m11));
    const int64_t n12 = static_cast<int64_t>(static_cast<uint64_t>(m12 * m00) - static_cast<uint64_t>(m02 * m10));
    AffineQ15 r;
    // Q15 entries are shifted by 30 and Q30 numerators by 15 before the truncating division by the
    // Q30 determinant, so the results come out Q15. Example: m00 = m11 = 65536 (2.0), m02 = 32768
    // (1.0), the rest 0: det = 2^32, r.m00 = 2^46 / 2^32 = 16384 (0.5), n02 = −2^31 and r.m02 =
    // −16384 (−0.5), the inverse of x → 2x + 1.
    r.m00 = wrap32(div64(shl64(m11, 30), det));
    r.m01 = wrap32(0 - static_cast<uint64_t>(div64(shl64(m01, 30), det)));
    r.m10 = wrap32(0 - static_cast<uint64_t>(div64(shl64(m10, 30), det)));
    r.m11 = wrap32(div64(shl64(m00, 30), det));
    r.m02 = wrap32(div64(shl64(n02, 15), det));
    r.m12 = wrap32(0 - static_cast<uint64_t>(div64(shl64(n12, 15), det)));
    *dst = r;
    return 0;
}

uint32_t AffineQ15_multiplyOp(AffineQ15* dst, const AffineQ15* a, const AffineQ15* b) {
    if (!dst || !a || !b) return COM_E_INVALID_ARG;
    AffineQ15 r;
    // b is applied first: the linear part is a·b, and the translation is a's plus a's linear part
    // applied to b's. The results go into the local r first, so dst may alias a or b.
    r.m00 = floorShift(a->m00, b->m00, a->m01, b->m10);
    r.m01 = floorShift(a->m00, b->m01, a->m01, b->m11);
    r.m02 = wadd(a->m02, floorShift(a->m00, b->m02, a->m01, b->m12));
    r.m10 = floorShift(a->m10, b->m00, a->m11, b->m10);
    r.m11 = floorShift(a->m10, b->m01, a->m11, b->m11);
    r.m12 = wadd(a->m12, floorShift(a->m10, b->m02, a->m11, b->m12));
    *dst = r;
    return 0;
}

uint32_t AffineQ15_mapPointQ15(const AffineQ15* a, int32_t* outX, int32_t* outY, int32_t x, int32_t y) {
    if (!a || !outX || !outY) return COM_E_INVALID_ARG;
    // Q15 in and out: with m00 = 32768, m01 = 0, m02 = 16384 and x = 65536 (2.0), rx = 16384 +
    // 65536 = 81920 (2.5).
    const int32_t rx = wadd(a->m02, floorShift(a->m00, x, a->m01, y));
    const int32_t ry = wadd(a->m12, floorShift(a->m10, x, a->m11, y));
    *outX = rx;
    *outY = ry;
    return 0;
}

uint32_t AffineQ15_mapHomogeneous(const AffineQ15* a, int32_t* outX, int32_t* outY, int32_t* outW, int32_t X,
                                  int32_t Y, int32_t W) {
    (void)outW;  // the affine family leaves the homogeneous scale to the caller (preset 32768)
    if (!a || !outX || !outY) return COM_E_INVALID_ARG;
    if (W == 0) return COM_E_FAIL;  // a point at infinity has no affine image
    // Dehomogenised in double: X = 65536 with W = 65536 gives 32768 (1.0), while W = 16384 doubles
    // the point.
    const int32_t x = MotionTransform_truncToI32(X * 32768.0 / W);
    const int32_t y = MotionTransform_truncToI32(Y * 32768.0 / W);
    return AffineQ15_mapPointQ15(a, outX, outY, x, y);
}

uint32_t AffineQ15_toFullScale(AffineQ15* dst, const AffineQ15* src, int32_t s, int32_t ox, int32_t oy) {
    return changeScale(dst, src, s, ox, oy, true);
}

uint32_t AffineQ15_toWorkingScale(AffineQ15* dst, const AffineQ15* src, int32_t s, int32_t ox, int32_t oy) {
    return changeScale(dst, src, s, ox, oy, false);
}

uint32_t AffineQ15_toFinerLevel(AffineQ15* dst, const AffineQ15* src) { return finerLevel(dst, src); }

uint32_t AffineQ15_toCoarserLevels(AffineQ15* dst, const AffineQ15* src, int32_t n) { return coarserLevels(dst, src, n); }

// Only the translation moves; when dst is src the copy is skipped and the record changes in place.
uint32_t AffineQ15_translateQ15(AffineQ15* dst, const AffineQ15* src, int32_t tx, int32_t ty) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    if (dst != src) *dst = *src;
    dst->m02 = wadd(dst->m02, tx);
    dst->m12 = wadd(dst->m12, ty);
    return 0;
}

uint32_t AffineQ15_recentreQ15(AffineQ15* dst, const AffineQ15* src, int32_t tx, int32_t ty) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    // The result is T(−t)·src·T(t), which maps p to src(p + t) − t; negSat keeps the negated
    // offsets in range.
    return affSandwich(dst, src, affTranslation(tx, ty), affTranslation(negSat(tx), negSat(ty)));
}

uint32_t AffineQ15_toMat33(Mat33* mat, const AffineQ15* a) {
    if (!mat || !a) return COM_E_INVALID_ARG;
    Mat33_setIdentity(mat);
    // Each Q15 entry is divided by 32768, so m02 = 16384 becomes 0.5; the bottom row keeps
    // Mat33_setIdentity's values.
    const double k = 1.0 / 32768;
    mat->m[0] = a->m00 * k; mat->m[1] = a->m01 * k; mat->m[2] = a->m02 * k;
    mat->m[3] = a->m10 * k; mat->m[4] = a->m11 * k; mat->m[5] = a->m12 * k;
    return 0;
}

// ---- 3x3 family ----

uint32_t Mat33_mapHomogeneousQ15(const Mat33* h, int32_t* outX, int32_t* outY, int32_t* outW, int32_t X, int32_t Y,
                                 int32_t W) {
    if (!h || !outX || !outY || !outW) return COM_E_INVALID_ARG;
    const double k = 1.0 / 32768;
    const double x = X * k, y = Y * k, w = W * k;
    const double* m = h->m;
    // The Q15 inputs become doubles and are multiplied without dividing by the third coordinate,
    // so the output is homogeneous Q15; with the identity, X = 65536 and W = 32768 come back
    // unchanged.
    const double rx = (m[0] * x + m[1] * y) + m[2] * w;
    const double ry = (m[3] * x + m[4] * y) + m[5] * w;
    const double rw = (m[6] * x + m[7] * y) + m[8] * w;
    *outX = MotionTransform_truncToI32(rx * 32768);
    *outY = MotionTransform_truncToI32(ry * 32768);
    *outW = MotionTransform_truncToI32(rw * 32768);
    return 0;
}

uint32_t Mat33_toFullScale(Mat33* dst, const Mat33* src, int32_t s, int32_t ox, int32_t oy) {
    return changeScale(dst, src, s, ox, oy, true);
}

uint32_t Mat33_toWorkingScale(Mat33* dst, const Mat33* src, int32_t s, int32_t ox, int32_t oy) {
    return changeScale(dst, src, s, ox, oy, false);
}

uint32_t Mat33_toFinerLevel(Mat33* dst, const Mat33* src) { return finerLevel(dst, src); }

uint32_t Mat33_toCoarserLevels(Mat33* dst, const Mat33* src, int32_t n) { return coarserLevels(dst, src, n); }

uint32_t Mat33_translateQ15(Mat33* dst, const Mat33* src, int32_t tx, int32_t ty) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    if (dst != src) *dst = *src;
    const double k = 1.0 / 32768;
    // The offset, converted to double and scaled by m[8], is added to m[2] and m[5] only; with
    // m[8] = 1, tx = 32768 adds 1.0 to m[2].
    dst->m[2] += dst->m[8] * (tx * k);
    dst->m[5] += dst->m[8] * (ty * k);
    return 0;
}

uint32_t Mat33_recentre(Mat33* dst, const Mat33* src, double tx, double ty) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    // The same conjugation as the affine version, T(−t)·src·T(t), with the offsets already in
    // double.
    return matSandwich(dst, src, matOf(1, tx, 1, ty), matOf(1, -tx, 1, -ty));
}

uint32_t Mat33_toAffineQ15(AffineQ15* a, const Mat33* h) {
    if (!a || !h) return COM_E_INVALID_ARG;
    const double* m = h->m;
    // The top two rows are divided by m[8] and scaled to Q15, and m[6] and m[7] are dropped. With
    // m[8] = 0 the quotients are infinite or NaN, which truncToI32 turns into a saturated value or
    // 0.
    a->m00 = MotionTransform_truncToI32(m[0] * 32768 / m[8]);
    a->m01 = MotionTransform_truncToI32(m[1] * 32768 / m[8]);
    a->m02 = MotionTransform_truncToI32(m[2] * 32768 / m[8]);
    a->m10 = MotionTransform_truncToI32(m[3] * 32768 / m[8]);
    a->m11 = MotionTransform_truncToI32(m[4] * 32768 / m[8]);
    a->m12 = MotionTransform_truncToI32(m[5] * 32768 / m[8]);
    return 0;
}

uint32_t Mat33_normalize(Mat33* dst, const Mat33* src) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    const double h22 = src->m[8];
    // A zero m[8] fails before anything is written to dst.
    if (h22 == 0.0) return COM_E_FAIL;
    if (dst != src) *dst = *src;
    // The first eight entries are divided by h22 and m[8] becomes h22/h22, so a finite non-zero
    // h22 leaves m[8] at 1 and the projective map unchanged.
    for (int i = 0; i < 8; ++i) dst->m[i] /= h22;
    dst->m[8] = h22 / h22;
    return 0;
}

// ---- rotation family ----

uint32_t QuatTransform_setIdentity(QuatParams* p) {
    if (!p) return COM_E_INVALID_ARG;
    p->q[0] = p->q[1] = p->q[2] = 0;
    p->q[3] = 1;
    return Mat33_setIdentity(&p->rot);
}

uint32_t QuatTransform_setQuaternion(QuatParams* p, const double* q) {
    if (!p || !q) return COM_E_INVALID_ARG;
    // memmove tolerates q pointing into p->q; the four values are stored as given and only rot
    // gets their normalised form.
    memmove(p->q, q, sizeof p->q);
    quatRebuild(p);
    return 0;
}

uint32_t QuatTransform_invert(QuatParams* dst, const QuatParams* src) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    // The conjugate, with the vector part negated and w kept; once quatRebuild normalises it, this
    // is the inverse rotation of any non-zero q.
    const double q[4] = {-src->q[0], -src->q[1], -src->q[2], src->q[3]};
    memcpy(dst->q, q, sizeof q);
    quatRebuild(dst);
    return 0;
}

uint32_t QuatTransform_multiply(QuatParams* dst, const QuatParams* a, const QuatParams* b) {
    if (!dst || !a || !b) return COM_E_INVALID_ARG;
    // Hamilton product a·b, read into locals first so dst may be a or b; its rotation applies b
    // first and then a. The product is not normalised in q.
    const double ax = a->q[0], ay = a->q[1], az = a->q[2], aw = a->q[3];
    const double bx = b->q[0], by = b->q[1], bz = b->q[2], bw = b->q[3];
    dst->q[3] = aw * bw - ax * bx - ay * by - az * bz;
    dst->q[0] = aw * bx + ax * bw + ay * bz - az * by;
    dst->q[1] = aw * by - ax * bz + ay * bw + az * bx;
    dst->q[2] = aw * bz + ax * by - ay * bx + az * bw;
    quatRebuild(dst);
    return 0;
}

uint32_t QuatTransform_fromMatrix(QuatParams* p, const Mat33* mat) {
    if (!p || !mat) return COM_E_INVALID_ARG;
    double r[9];
    memcpy(r, mat->m, sizeof r);
    // A positive determinant is divided out through its cube root, so 2·I (det 8, s = 2) becomes
    // I; a zero or negative determinant keeps the identity quaternion set below.
    const double det = r[2] * r[3] * r[7] + r[1] * r[5] * r[6] + r[0] * r[4] * r[8] - r[0] * r[5] * r[7] -
                       r[1] * r[3] * r[8] - r[2] * r[4] * r[6];
    double q[4] = {0, 0, 0, 1};
    if (det > 0) {
        const double s = ComMath_pow(det, 0.3333333333333333);
        for (double& v : r) v /= s;
        auto half = [](double v) { return 0.5 * ComMath_sqrt(v > 0 ? v : 0); };
        q[0] = half(1 + r[0] - r[4] - r[8]);
        q[1] = half(1 - r[0] + r[4] - r[8]);
        q[2] = half(1 - r[0] - r[4] + r[8]);
        q[3] = half(1 + r[0] + r[4] + r[8]);
        // The signs of x, y and z come from off-diagonal differences while w stays non-negative;
        // the quarter turn about z (r[1] = -1, r[3] = 1) keeps q[2] = q[3] = 0.7071.
        if (r[7] < r[5]) q[0] = -q[0];
        if (r[2] < r[6]) q[1] = -q[1];
        if (r[3] < r[1]) q[2] = -q[2];
    }
    memcpy(p->q, q, sizeof q);
    quatRebuild(p);
    return 0;
}

// ---- records ----

uint32_t MotionTransform_init(MotionTransform* t, uint32_t code) {
    // Clearing the record first leaves the parameters, distortion callbacks and any slot the
    // family does not set at zero; an unknown code is still stored, with every slot null.
    if (!t) return COM_E_INVALID_ARG;
    memset(t, 0, sizeof *t);
    t->code = code;
    switch (familyOf(code)) {
        case kFamilyAffine:
            t->setIdentity = affSetIdentity; t->invert = affInvert; t->multiply = affMultiply;
            t->mapPoint = affMapPoint; t->mapPointQ15 = affMapPointQ15; t->mapHomogeneous = affMapHom;
            return 0;
        case kFamilyMat:
            t->setIdentity = matSetIdentity; t->invert = matInvert; t->multiply = matMultiply;
            t->mapPoint = matMapPoint; t->mapPointQ15 = matMapPointQ15; t->mapHomogeneous = matMapHom;
            return 0;
        // Both point slots answer COM_E_UNSUPPORTED here; only mapHomogeneous maps points.
        case kFamilyQuat:
            t->setIdentity = quatSetIdentity; t->invert = quatInvert; t->multiply = quatMultiply;
            t->mapPoint = quatMapPoint; t->mapPointQ15 = quatMapPoint; t->mapHomogeneous = quatMapHom;
            return 0;
        default:
            return COM_E_INVALID_ARG;
    }
}

uint32_t MotionTransform_setDistortion(MotionTransform* t, void* undistortData, MotionTransformUndistortFn undistortFn,
                                       void* distortData, MotionTransformDistortFn distortFn) {
    if (!t) return COM_E_INVALID_ARG;
    t->undistortData = undistortData;
    t->undistort = undistortFn;
    t->distortData = distortData;
    t->distort = distortFn;
    // Only a non-null callback switches the two point slots to the distorted versions; passing two
    // nulls leaves the current slots in place.
    if (undistortFn || distortFn) {
        t->mapPoint = MotionTransform_mapPointDistorted;
        t->mapPointQ15 = MotionTransform_mapPointQ15Distorted;
    }
    return 0;
}

namespace {

// Undistort, transform, distort; the result is a Q15 point. W' = 0 without a distort callback
// gives COM_E_FAIL with the outputs unchanged.
uint32_t mapDistortedQ15(const MotionTransform* t, int32_t* outX, int32_t* outY, int32_t x, int32_t y, int32_t aux1,
                         int32_t aux2, bool* written) {
    *written = false;
    // The point starts as homogeneous (x, y, 1.0) in Q15 and undistort may replace all three;
    // statuses are ORed, so later steps still run after an earlier one reports an error.
    int32_t X = x, Y = y, W = 32768;
    uint32_t st = 0;
    if (t->undistort) st |= t->undistort(t->undistortData, &X, &Y, &W, x, y, aux1, aux2);
    int32_t mx = 0, my = 0, mw = 32768;
    if (!t->mapHomogeneous) return st | COM_E_INVALID_ARG;
    st |= t->mapHomogeneous(t, &mx, &my, &mw, X, Y, W);
    // With a distort callback, the callback writes the outputs from the homogeneous result;
    // otherwise the division below is done here.
    if (t->distort) {
        *written = true;
        return st | t->distort(t->distortData, outX, outY, mx, my, mw, aux1, aux2);
    }
    // Without distort, mx = 65536 with mw = 65536 gives 32768 (1.0).
    if (mw == 0) return st | COM_E_FAIL;
    *written = true;
    *outX = MotionTransform_truncToI32(mx * 32768.0 / mw);
    *outY = MotionTransform_truncToI32(my * 32768.0 / mw);
    return st;
}

}  // namespace

uint32_t MotionTransform_mapPointQ15Distorted(const MotionTransform* t, int32_t* outX, int32_t* outY, int32_t x,
                                              int32_t y, int32_t aux1, int32_t aux2) {
    if (!t || !outX || !outY) return COM_E_INVALID_ARG;
    bool written = false;
    return mapDistortedQ15(t, outX, outY, x, y, aux1, aux2, &written);
}

uint32_t MotionTransform_mapPointDistorted(const MotionTransform* t, int32_t* outX, int32_t* outY, int32_t x,
                                           int32_t y, int32_t aux1, int32_t aux2) {
    if (!t || !outX || !outY) return COM_E_INVALID_ARG;
    int32_t qx = 0, qy = 0;
    bool written = false;
    // Integer coordinates enter the shared path as Q15, and the Q15 result is rounded back by
    // adding 16384 (0.5) before the arithmetic shift: 49152 (1.5) gives 2, 16383 gives 0 and
    // -16384 gives 0.
    const uint32_t st = mapDistortedQ15(t, &qx, &qy, shl15(x), shl15(y), aux1, aux2, &written);
    // The outputs change only when the shared path wrote qx and qy; otherwise the caller's values
    // stay.
    if (written) {
        *outX = static_cast<int32_t>(static_cast<uint32_t>(qx) + 16384u) >> 15;
        *outY = static_cast<int32_t>(static_cast<uint32_t>(qy) + 16384u) >> 15;
    }
    return st;
}

// The block's layout depends on the family: an AffineQ15, a Mat33, or four doubles (x, y, z, w)
// from which the rotation matrix is rebuilt.
uint32_t MotionTransform_setParams(MotionTransform* t, const void* block) {
    if (!t || !block) return COM_E_INVALID_ARG;
    switch (familyOf(t->code)) {
        case kFamilyAffine: memmove(&t->params.affine, block, sizeof(AffineQ15)); return 0;
        case kFamilyMat: memmove(&t->params.mat, block, sizeof(Mat33)); return 0;
        case kFamilyQuat: return QuatTransform_setQuaternion(&t->params.quat, static_cast<const double*>(block));
        default: return COM_E_INVALID_ARG;
    }
}

uint32_t MotionTransform_getParams(const MotionTransform* t, void* block) {
    if (!t || !block) return COM_E_INVALID_ARG;
    switch (familyOf(t->code)) {
        case kFamilyAffine: memmove(block, &t->params.affine, sizeof(AffineQ15)); return 0;
        case kFamilyMat: memmove(block, &t->params.mat, sizeof(Mat33)); return 0;
        // The quaternion family returns only the four stored values, without normalising them.
        case kFamilyQuat: memmove(block, t->params.quat.q, sizeof t->params.quat.q); return 0;
        default: return COM_E_INVALID_ARG;
    }
}

uint32_t MotionTransform_setFromMatrix(MotionTransform* t, const Mat33* mat) {
    if (!t || !mat) return COM_E_INVALID_ARG;
    switch (familyOf(t->code)) {
        // The affine family divides by m[8] and drops the perspective row; the quaternion family
        // extracts a rotation, with a uniform scale divided out.
        case kFamilyAffine: return Mat33_toAffineQ15(&t->params.affine, mat);
        case kFamilyMat: memmove(&t->params.mat, mat, sizeof(Mat33)); return 0;
        case kFamilyQuat: return QuatTransform_fromMatrix(&t->params.quat, mat);
        default: return COM_E_INVALID_ARG;
    }
}

namespace {

// Rotation-family helpers copy the whole source record.
uint32_t copyRecord(MotionTransform* dst, const MotionTransform* src) {
    // The code, slots and distortion callbacks are copied too, so dst becomes a clone of src; for
    // the rotation family every scale, level, translation and recentre change is just this copy.
    if (dst != src) memmove(dst, src, sizeof *dst);
    return 0;
}

}  // namespace

uint32_t MotionTransform_toFullScale(MotionTransform* dst, const MotionTransform* src, int32_t scale, int32_t offsetX,
                                     int32_t offsetY) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    // Dispatch goes by src's family. For the affine and 3x3 families only dst's parameters are
    // written, so dst's code and slots stay as they were and match the result only when dst
    // already has src's family.
    switch (familyOf(src->code)) {
        case kFamilyAffine: return AffineQ15_toFullScale(&dst->params.affine, &src->params.affine, scale, offsetX, offsetY);
        case kFamilyMat: return Mat33_toFullScale(&dst->params.mat, &src->params.mat, scale, offsetX, offsetY);
        case kFamilyQuat: return copyRecord(dst, src);
        default: return COM_E_INVALID_ARG;
    }
}

uint32_t MotionTransform_toWorkingScale(MotionTransform* dst, const MotionTransform* src, int32_t scale,
                                        int32_t offsetX, int32_t offsetY) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    switch (familyOf(src->code)) {
        case kFamilyAffine:
            return AffineQ15_toWorkingScale(&dst->params.affine, &src->params.affine, scale, offsetX, offsetY);
        case kFamilyMat: return Mat33_toWorkingScale(&dst->params.mat, &src->params.mat, scale, offsetX, offsetY);
        case kFamilyQuat: return copyRecord(dst, src);
        default: return COM_E_INVALID_ARG;
    }
}

uint32_t MotionTransform_toFinerLevel(MotionTransform* dst, const MotionTransform* src) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    switch (familyOf(src->code)) {
        case kFamilyAffine: return AffineQ15_toFinerLevel(&dst->params.affine, &src->params.affine);
        case kFamilyMat: return Mat33_toFinerLevel(&dst->params.mat, &src->params.mat);
        case kFamilyQuat: return copyRecord(dst, src);
        default: return COM_E_INVALID_ARG;
    }
}

uint32_t MotionTransform_toCoarserLevels(MotionTransform* dst, const MotionTransform* src, int32_t n) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    switch (familyOf(src->code)) {
        case kFamilyAffine: return AffineQ15_toCoarserLevels(&dst->params.affine, &src->params.affine, n);
        case kFamilyMat: return Mat33_toCoarserLevels(&dst->params.mat, &src->params.mat, n);
        case kFamilyQuat: return copyRecord(dst, src);
        default: return COM_E_INVALID_ARG;
    }
}

uint32_t MotionTransform_translate(MotionTransform* dst, const MotionTransform* src, int32_t txQ15, int32_t tyQ15) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    switch (familyOf(src->code)) {
        case kFamilyAffine: return AffineQ15_translateQ15(&dst->params.affine, &src->params.affine, txQ15, tyQ15);
        case kFamilyMat: return Mat33_translateQ15(&dst->params.mat, &src->params.mat, txQ15, tyQ15);
        case kFamilyQuat: return copyRecord(dst, src);
        default: return COM_E_INVALID_ARG;
    }
}

uint32_t MotionTransform_recentre(MotionTransform* dst, const MotionTransform* src, int32_t txQ15, int32_t tyQ15) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    switch (familyOf(src->code)) {
        case kFamilyAffine: return AffineQ15_recentreQ15(&dst->params.affine, &src->params.affine, txQ15, tyQ15);
        case kFamilyMat:
            // The 3x3 version takes double offsets, so the Q15 offsets are divided by 32768 here;
            // 16384 becomes 0.5.
            return Mat33_recentre(&dst->params.mat, &src->params.mat, txQ15 / 32768.0, tyQ15 / 32768.0);
        case kFamilyQuat: return copyRecord(dst, src);
        default: return COM_E_INVALID_ARG;
    }
}
