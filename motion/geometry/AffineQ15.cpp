// Q15 affine transforms. Every sum and product here wraps in 32 bits: the arithmetic is done on
// uint32_t and converted back, and right shifts of signed values are arithmetic.
#include "motion/geometry/AffineQ15.h"

#include <string.h>

namespace {

// Each helper computes in uint32_t, so overflow wraps modulo 2^32 instead of being undefined:
// wadd(INT32_MAX, 1) gives INT32_MIN.
inline int32_t wadd(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
inline int32_t wsub(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }
inline int32_t wmul(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b)); }
inline int32_t wshl(int32_t a, int s) { return static_cast<int32_t>(static_cast<uint32_t>(a) << s); }
inline int32_t wneg(int32_t a) { return static_cast<int32_t>(0u - static_cast<uint32_t>(a)); }
inline int32_t sar(int32_t a, int s) { return a >> s; }

// ((x >> 5)(y >> 5)) >> 5: a Q15 product with both factors pre-shifted.
inline int32_t preShifted(int32_t x, int32_t y) { return sar(wmul(sar(x, 5), sar(y, 5)), 5); }

// The integer inverse of the linear part and the rounded translations of an affine.
struct FixedInverse {
    // i00..i11 are the inverse linear part in Q15; tx and ty are the affine's own translation
    // rounded to whole pixels, not yet inverted.
    int32_t i00, i01, i10, i11, tx, ty;
};

// The determinant is formed at reduced precision: diagonal entries are rounded to Q12, their Q24
// product loses the off-diagonal product rounded from Q30 to Q24, and the difference drops to Q21.
// For the identity d = 4096 * 4096 >> 3 = 2^21, so r = 512. Returns false and leaves out untouched
// when d is zero, which includes a determinant too small to survive the shifts.
bool fixedInverse(const AffineQ15* a, FixedInverse* out) {
    int32_t d = sar(wsub(wmul(sar(wadd(a->m11, 4), 3), sar(wadd(a->m00, 4), 3)),
                         sar(wadd(32, wmul(a->m10, a->m01)), 6)), 3);
    if (d == 0) return false;
    // 2^30 / d; the one quotient that does not fit (d = -1 gives 2^30 negated, which fits) is safe.
    int32_t r = static_cast<int32_t>(static_cast<int64_t>(1073741824) / d);
    // r holds 2^9 / det, so entry * r >> 9 is entry / det in Q15, rounded by the added 256: the
    // identity gives (256 + 512 * 32768) >> 9 = 32768. The off-diagonals take the adjugate's minus
    // sign.
    out->i00 = sar(wadd(256, wmul(r, a->m11)), 9);
    out->i01 = wneg(sar(wadd(256, wmul(a->m01, r)), 9));
    out->i10 = wneg(sar(wadd(256, wmul(a->m10, r)), 9));
    out->i11 = sar(wadd(256, wmul(a->m00, r)), 9);
    // Adding half a pixel rounds halves upward: 3.5 px = 114688 gives (114688 + 16384) >> 15 = 4,
    // and -3.5 px gives -3.
    out->tx = sar(wadd(a->m02, 16384), 15);
    out->ty = sar(wadd(a->m12, 16384), 15);
    return true;
}

// a / b in Q8; a zero divisor gives 0, and a * 256 wraps for a beyond about 2^23. quot8(3, 2) =
// 768 / 2 = 384, which is 1.5.
int32_t quot8(int32_t a, int32_t b) {
    if (b == 0) return 0;
    int32_t n = wshl(a, 8);
    if (n == INT32_MIN && b == -1) return INT32_MIN;  // the one quotient that overflows wraps
    return n / b;
}

}  // namespace

int32_t Geom_roundToInt32(double v) {
    double r = v >= 0.0 ? v + 0.5 : v - 0.5;
    // r == r is false only for NaN, so NaN gives 0; infinities fall into the clamps below. For
    // example, -2.5 becomes -3.0 and then -3.
    if (!(r == r)) return 0;
    if (r >= 2147483647.0) return INT32_MAX;
    if (r <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(r);
}

AffineQ15* AffineQ15_alloc(ComHeap* heap) { return static_cast<AffineQ15*>(ComHeap_alloc(heap, sizeof(AffineQ15))); }

uint32_t AffineQ15_free(ComHeap* heap, AffineQ15* a) {
    if (a) ComHeap_free(heap, a);
    return 1;
}

uint32_t AffineQ15_copy(AffineQ15* dst, const AffineQ15* src) {
    memmove(dst, src, sizeof *dst);
    return 0;
}

uint32_t AffineQ15_setIdentity(AffineQ15* a) {
    a->m00 = 32768; a->m01 = 0; a->m02 = 0;
    a->m10 = 0; a->m11 = 32768; a->m12 = 0;
    return 0;
}

uint32_t AffineQ15_setZero(AffineQ15* a) {
    memset(a, 0, sizeof *a);
    return 0;
}

uint32_t AffineQ15_setIdentityExt(int32_t* m) {
    for (int i = 0; i < 9; ++i) m[i] = (i % 4 == 0) ? 32768 : 0;
    return 0;
}

uint32_t AffineQ15_translate(AffineQ15* a, int32_t tx, int32_t ty) {
    a->m02 = wadd(a->m02, wshl(tx, 15));
    a->m12 = wadd(a->m12, wshl(ty, 15));
    return 0;
}

// The result maps p to A(p + c) - c, that is, A applied about (cx, cy). For the identity the added
// and removed terms cancel: 32768 * cx - (cx << 15) = 0.
uint32_t AffineQ15_recentre(AffineQ15* a, int32_t cx, int32_t cy) {
    a->m02 = wadd(wsub(a->m02, wshl(cx, 15)), wadd(wmul(cx, a->m00), wmul(cy, a->m01)));
    a->m12 = wadd(wsub(a->m12, wshl(cy, 15)), wadd(wmul(cx, a->m10), wmul(cy, a->m11)));
    return 0;
}

// Conjugates by S = diag(sx, sy), with sx and sy in Q15. m01 gains sx / sy and m10 gains sy / sx
// through quot8's Q8 ratio. Translations are scaled as Q7 by Q8 products, which drops their low
// bits. With sx = 65536 and sy = 32768, quot8 gives 512, so m01 doubles.
uint32_t AffineQ15_rescale(AffineQ15* a, int32_t sx, int32_t sy) {
    a->m01 = sar(wmul(quot8(sx, sy), a->m01), 8);
    a->m02 = wmul(sar(a->m02, 8), sar(sx, 7));
    a->m10 = sar(wmul(quot8(sy, sx), a->m10), 8);
    a->m12 = wmul(sar(a->m12, 8), sar(sy, 7));
    return 0;
}

// Whole-pixel point in, rounded whole-pixel point out: the identity gives (32768 x + 16384) >> 15
// = x.
uint32_t AffineQ15_mapPoint(const AffineQ15* a, int32_t* outX, int32_t* outY, int32_t x, int32_t y) {
    *outX = sar(wadd(wadd(wadd(wmul(a->m00, x), wmul(a->m01, y)), a->m02), 16384), 15);
    *outY = sar(wadd(wadd(wadd(wmul(a->m10, x), wmul(a->m11, y)), a->m12), 16384), 15);
    return 0;
}

// out = A B, which maps by b first and then a. Each factor drops five bits, so two Q15 ones
// multiply to 1024 * 1024 = 2^20, far from wrapping. r is local, so out may be a or b.
uint32_t AffineQ15_multiply(AffineQ15* out, const AffineQ15* a, const AffineQ15* b) {
    if (!out || !a || !b) return COM_E_INVALID_ARG;
    AffineQ15 r;
    r.m00 = wadd(preShifted(b->m00, a->m00), preShifted(b->m10, a->m01));
    r.m01 = wadd(preShifted(b->m01, a->m00), preShifted(b->m11, a->m01));
    r.m02 = wadd(wadd(a->m02, preShifted(b->m02, a->m00)), preShifted(b->m12, a->m01));
    r.m10 = wadd(preShifted(b->m00, a->m10), preShifted(b->m10, a->m11));
    r.m11 = wadd(preShifted(b->m01, a->m10), preShifted(b->m11, a->m11));
    r.m12 = wadd(wadd(a->m12, preShifted(b->m02, a->m10)), preShifted(b->m12, a->m11));
    *out = r;
    return 0;
}

// The same product as multiply, but with full Q15 products for the linear part and b's
// translations read at 1/32 pixel.
uint32_t AffineQ15_multiplyRounded(AffineQ15* out, const AffineQ15* a, const AffineQ15* b) {
    if (!out || !a || !b) return COM_E_INVALID_ARG;
    AffineQ15 r;
    r.m00 = sar(wadd(wmul(b->m00, a->m00), wmul(b->m10, a->m01)), 15);
    r.m01 = sar(wadd(wmul(b->m01, a->m00), wmul(b->m11, a->m01)), 15);
    r.m10 = sar(wadd(wmul(b->m00, a->m10), wmul(b->m10, a->m11)), 15);
    r.m11 = sar(wadd(wmul(b->m01, a->m10), wmul(b->m11, a->m11)), 15);
    r.m02 = wadd(wadd(a->m02, wmul(sar(b->m02, 10), sar(a->m00, 5))), sar(wmul(sar(b->m12, 10), a->m01), 5));
    r.m12 = wadd(wadd(a->m12, sar(wmul(a->m10, sar(b->m02, 10)), 5)), wmul(sar(a->m11, 5), sar(b->m12, 10)));
    *out = r;
    return 0;
}

// Like multiplyRounded, but b02 keeps 1/1024 pixel and b12 is multiplied unshifted; the Q20 sum is
// then shifted back to Q15.
uint32_t AffineQ15_multiplyFine(AffineQ15* out, const AffineQ15* a, const AffineQ15* b) {
    if (!out || !a || !b) return COM_E_INVALID_ARG;
    AffineQ15 r;
    r.m00 = sar(wadd(wmul(b->m00, a->m00), wmul(b->m10, a->m01)), 15);
    r.m01 = sar(wadd(wmul(b->m01, a->m00), wmul(b->m11, a->m01)), 15);
    r.m10 = sar(wadd(wmul(b->m00, a->m10), wmul(b->m10, a->m11)), 15);
    r.m11 = sar(wadd(wmul(b->m01, a->m10), wmul(b->m11, a->m11)), 15);
    r.m02 = wadd(a->m02, sar(wadd(wmul(sar(b->m02, 5), sar(a->m00, 5)), sar(wmul(b->m12, a->m01), 10)), 5));
    r.m12 = wadd(a->m12, sar(wadd(wmul(sar(a->m11, 5), sar(b->m12, 5)), sar(wmul(a->m10, b->m02), 10)), 5));
    *out = r;
    return 0;
}

// Computes the same A B with software doubles, reading each record's six fields as an array from
// m00. Nothing is written until all six results exist, so out may alias a or b. There is no null
// check.
uint32_t AffineQ15_multiplySoft(AffineQ15* out, const AffineQ15* a, const AffineQ15* b) {
    const int32_t* A = &a->m00;
    const int32_t* B = &b->m00;
    int32_t r[6];
    for (int row = 0; row < 2; ++row) {
        ComSoftDouble a0 = ComSoftDouble_fromQ15(A[3 * row]), a1 = ComSoftDouble_fromQ15(A[3 * row + 1]);
        for (int col = 0; col < 3; ++col) {
            ComSoftDouble p = ComSoftDouble_add(ComSoftDouble_mul(a0, ComSoftDouble_fromQ15(B[col])),
                                                ComSoftDouble_mul(a1, ComSoftDouble_fromQ15(B[3 + col])));
            int32_t v = ComSoftDouble_toQ15(p);
            r[3 * row + col] = col == 2 ? wadd(A[3 * row + 2], v) : v;
        }
    }
    memcpy(&out->m00, r, sizeof r);
    return 0;
}

// The new translation -L^-1 t uses t rounded to whole pixels: with an identity linear part, m02 =
// 5.5 px gives tx = 6 and m02' = -6 px. A singular a returns COM_E_FAIL and leaves out untouched.
uint32_t AffineQ15_invertFixed(AffineQ15* out, const AffineQ15* a) {
    if (!out || !a) return COM_E_INVALID_ARG;
    FixedInverse f;
    if (!fixedInverse(a, &f)) return COM_E_FAIL;
    out->m00 = f.i00; out->m01 = f.i01; out->m10 = f.i10; out->m11 = f.i11;
    out->m02 = wneg(wadd(wmul(f.i00, f.tx), wmul(f.i01, f.ty)));
    out->m12 = wneg(wadd(wmul(f.i10, f.tx), wmul(f.i11, f.ty)));
    return 0;
}

// out = A B^-1, built from b's fixed inverse; it fails with out untouched when b is singular.
uint32_t AffineQ15_multiplyInverse(AffineQ15* out, const AffineQ15* a, const AffineQ15* b) {
    if (!out || !a || !b) return COM_E_INVALID_ARG;
    FixedInverse f;
    if (!fixedInverse(b, &f)) return COM_E_FAIL;
    // The inverse's translation is shifted from Q15 pixels to 1/32 pixel, so a product with a Q10
    // entry lands in Q15.
    int32_t t0 = sar(wneg(wadd(wmul(f.i00, f.tx), wmul(f.i01, f.ty))), 10);
    int32_t t1 = sar(wneg(wadd(wmul(f.i10, f.tx), wmul(f.i11, f.ty))), 10);
    AffineQ15 r;
    r.m00 = sar(wadd(wmul(a->m00, f.i00), wmul(a->m01, f.i10)), 15);
    r.m01 = sar(wadd(wmul(a->m00, f.i01), wmul(a->m01, f.i11)), 15);
    r.m02 = wadd(wadd(a->m02, wmul(t0, sar(a->m00, 5))), sar(wmul(t1, a->m01), 5));
    r.m10 = sar(wadd(wmul(a->m10, f.i00), wmul(a->m11, f.i10)), 15);
    r.m11 = sar(wadd(wmul(a->m10, f.i01), wmul(a->m11, f.i11)), 15);
    r.m12 = wadd(wadd(a->m12, wmul(sar(a->m11, 5), t1)), sar(wmul(t0, a->m10), 5));
    *out = r;
    return 0;
}

// A 2x2 inverse in software doubles, with the translation set to -L^-1 t. Negation flips the top
// bit of the 64-bit value, which is a double's sign bit. A determinant equal to 0 returns
// COM_E_FAIL with out untouched.
uint32_t AffineQ15_invertSoft(AffineQ15* out, const AffineQ15* a) {
    if (!out || !a) return COM_E_INVALID_ARG;
    ComSoftDouble a00 = ComSoftDouble_fromQ15(a->m00), a01 = ComSoftDouble_fromQ15(a->m01);
    ComSoftDouble a02 = ComSoftDouble_fromQ15(a->m02), a10 = ComSoftDouble_fromQ15(a->m10);
    ComSoftDouble a11 = ComSoftDouble_fromQ15(a->m11), a12 = ComSoftDouble_fromQ15(a->m12);
    ComSoftDouble det = ComSoftDouble_sub(ComSoftDouble_mul(a00, a11), ComSoftDouble_mul(a01, a10));
    if (det == 0) return COM_E_FAIL;
    const ComSoftDouble sign = 0x8000000000000000ull;
    ComSoftDouble inv = ComSoftDouble_div(ComSoftDouble_fromInt32(1), det);
    ComSoftDouble o00 = ComSoftDouble_mul(a11, inv);
    ComSoftDouble o01 = ComSoftDouble_mul(a01, inv) ^ sign;
    ComSoftDouble o10 = ComSoftDouble_mul(a10, inv) ^ sign;
    ComSoftDouble o11 = ComSoftDouble_mul(a00, inv);
    ComSoftDouble o02 = ComSoftDouble_add(ComSoftDouble_mul(o00, a02), ComSoftDouble_mul(o01, a12)) ^ sign;
    ComSoftDouble o12 = ComSoftDouble_add(ComSoftDouble_mul(o10, a02), ComSoftDouble_mul(o11, a12)) ^ sign;
    out->m00 = ComSoftDouble_toQ15(o00); out->m01 = ComSoftDouble_toQ15(o01); out->m02 = ComSoftDouble_toQ15(o02);
    out->m10 = ComSoftDouble_toQ15(o10); out->m11 = ComSoftDouble_toQ15(o11); out->m12 = ComSoftDouble_toQ15(o12);
    return 0;
}

uint32_t HomographyQ15_setIdentity(HomographyQ15* h) {
    AffineQ15_setIdentityExt(h->h);
    return 0;
}

// The division by w cancels the matrix's common Q15 scale: the identity gives 32768 x / 32768 = x.
// A zero w gives an infinite or NaN ratio, which Geom_roundToInt32 turns into a clamp or 0.
uint32_t HomographyQ15_mapPoint(const HomographyQ15* h, int32_t* outX, int32_t* outY, int32_t x, int32_t y) {
    const int32_t* m = h->h;
    double dx = x, dy = y;
    double w = (dx * m[6] + dy * m[7]) + m[8];
    *outX = Geom_roundToInt32((dx * m[0] + dy * m[1] + m[2]) / w);
    *outY = Geom_roundToInt32((dx * m[3] + dy * m[4] + m[5]) / w);
    return 0;
}

// Input and output are in Q15 pixels. m[2] and m[8] are raised to the Q30 level of the products;
// the identity gives 32768 x * 32768 / 2^30 = x.
uint32_t HomographyQ15_mapPointQ15(const HomographyQ15* h, int32_t* outX, int32_t* outY, int32_t x, int32_t y) {
    const int32_t* m = h->h;
    double dx = x, dy = y;
    double w = (dx * m[6] + dy * m[7]) + m[8] * 32768.0;
    *outX = Geom_roundToInt32(((dx * m[0] + dy * m[1]) + m[2] * 32768.0) * 32768.0 / w);
    *outY = Geom_roundToInt32(((dx * m[3] + dy * m[4]) + m[5] * 32768.0) * 32768.0 / w);
    return 0;
}

uint32_t HomographyQ15_mapPointF(const HomographyQ15* h, double* outX, double* outY, double x, double y) {
    const int32_t* m = h->h;
    double w = (m[6] * x + m[7] * y) + m[8];
    *outX = ((m[0] * x + m[1] * y) + m[2]) / w;
    *outY = ((m[3] * x + m[4] * y) + m[5]) / w;
    return 0;
}

// Scales the adjugate by 32768 / a, where a is the bottom-right cofactor, so that entry is exactly
// 32768 and is set directly. For the identity, k = 2^-15 and r[0] = 32768. Fails with out
// untouched when |a| < 1e-16.
uint32_t HomographyQ15_invert(HomographyQ15* out, const HomographyQ15* hq) {
    const int32_t* m = hq->h;
    double h0 = m[0], h1 = m[1], h2 = m[2], h3 = m[3], h4 = m[4], h5 = m[5], h6 = m[6], h7 = m[7], h8 = m[8];
    double a = h0 * h4 - h1 * h3;
    if (a < 1e-16 && a > -1e-16) return COM_E_FAIL;
    double k = 32768.0 / a;
    int32_t r[9];
    r[0] = Geom_roundToInt32(k * (h4 * h8 - h5 * h7));
    r[1] = Geom_roundToInt32(k * (h2 * h7 - h1 * h8));
    r[2] = Geom_roundToInt32(k * (h1 * h5 - h2 * h4));
    r[3] = Geom_roundToInt32(k * (h5 * h6 - h3 * h8));
    r[4] = Geom_roundToInt32(k * (h0 * h8 - h2 * h6));
    r[5] = Geom_roundToInt32(k * (h2 * h3 - h0 * h5));
    r[6] = Geom_roundToInt32(k * (h3 * h7 - h4 * h6));
    r[7] = Geom_roundToInt32(k * (h1 * h6 - h0 * h7));
    r[8] = 32768;
    memcpy(out->h, r, sizeof r);
    return 0;
}

AffineQ15Soft* AffineQ15Soft_alloc(ComHeap* heap) {
    return static_cast<AffineQ15Soft*>(ComHeap_alloc(heap, sizeof(AffineQ15Soft)));
}

uint32_t AffineQ15Soft_free(ComHeap* heap, AffineQ15Soft* a) {
    if (!a) return 0;
    return ComHeap_free(heap, a);
}

uint32_t AffineQ15Soft_copy(AffineQ15Soft* dst, const AffineQ15Soft* src) {
    memmove(dst, src, sizeof *dst);
    return 0;
}
