// Software-double fit sets: sums of the samples, Gaussian elimination without row exchanges in the
// runtime's software double, and the conversion of the solution into the model record.
#include "motion/models/SoftFit.h"

#include <float.h>
#include <string.h>

#include "motion/common/ComStatus.h"
#include "motion/models/ModelSolve.h"

namespace {

typedef ComSoftDouble SD;

SD I32(int32_t v) { return ComSoftDouble_fromInt32(v); }
SD I64(int64_t v) { return ComSoftDouble_fromInt64(v); }
SD add(SD a, SD b) { return ComSoftDouble_add(a, b); }
SD sub(SD a, SD b) { return ComSoftDouble_sub(a, b); }
SD mul(SD a, SD b) { return ComSoftDouble_mul(a, b); }
SD dvd(SD a, SD b) { return ComSoftDouble_div(a, b); }
int32_t q15(SD v) { return ComSoftDouble_toInt32(mul(v, I32(32768))); }

// Adds through uint64_t so that overflow wraps modulo 2^64 instead of being signed overflow; every
// 64-bit sum in this file accumulates this way.
int64_t wadd64(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int32_t wadd32(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// Slots of s->sums for the similarity family. S0 is Σw(x1²+y1²), S1 is Σw·x1, S2 is Σw·y1 and S3
// is Σw. R0 is Σw(x2·x1+y2·y1), R1 is Σw(x2·y1−y2·x1), R2 is Σw·x2 and R3 is Σw·y2.
enum { S0, S1, S2, S3, R0, R1, R2, R3 };

// Clears every field but the type, then sets the pivot window [−1/256, 1/256] that WindowOk tests
// against. Types that skip this call have lo = hi = 0 after their own reset.
void resetWindow(SoftFitState* s) {
    const int32_t type = s->type;
    memset(s, 0, sizeof *s);
    s->type = type;
    s->lo = dvd(I32(-1), I32(256));
    s->hi = dvd(I32(1), I32(256));
}

void identityAffine(void* result) { AffineQ15_setIdentity(static_cast<AffineQ15*>(result)); }

// Mean displacement of the samples: the identity with the translation of the weighted means.
void meanTranslation(void* result, int64_t sw, int64_t swx1, int64_t swy1, int64_t swx2, int64_t swy2) {
    AffineQ15* a = static_cast<AffineQ15*>(result);
    AffineQ15_setIdentity(a);
    if (sw == 0) return;
    // The mean of x2 minus the mean of x1, in Q15. Example: sw = 2, swx1 = 10, swx2 = 30 gives
    // (30−10)/2 = 10, so m02 = 327680.
    a->m02 = ComSoftDouble_toInt32(mul(dvd(I64(swx2 - swx1), I64(sw)), I32(32768)));
    a->m12 = ComSoftDouble_toInt32(mul(dvd(I64(swy2 - swy1), I64(sw)), I32(32768)));
}

// Elimination without row exchanges on an n x n system with nb right-hand sides (columns of b,
// row-major n x nb). Returns false at a rejected pivot.
template <typename PivotOk>
bool eliminate(SD* A, SD* b, int n, int nb, SD* x, PivotOk ok) {
    for (int k = 0; k < n; ++k) {
        if (!ok(A[k * n + k])) return false;
        for (int i = k + 1; i < n; ++i) {
            const SD f = dvd(A[i * n + k], A[k * n + k]);
            // The subdiagonal entry is set to exact zero instead of being computed, so the back
            // substitution below reads only the upper triangle.
            A[i * n + k] = I32(0);
            for (int j = k + 1; j < n; ++j) A[i * n + j] = sub(A[i * n + j], mul(A[k * n + j], f));
            for (int c = 0; c < nb; ++c) b[i * nb + c] = sub(b[i * nb + c], mul(b[k * nb + c], f));
        }
    }
    // Back substitution works column by column. As soon as x[k] is known, its share is removed
    // from every row above, so each row j < k has only its diagonal left when its turn comes. The
    // pivot test repeats here on the reduced diagonal.
    for (int k = n - 1; k >= 0; --k) {
        if (!ok(A[k * n + k])) return false;
        for (int c = 0; c < nb; ++c) {
            x[k * nb + c] = dvd(b[k * nb + c], A[k * n + k]);
            for (int j = 0; j < k; ++j) b[j * nb + c] = sub(b[j * nb + c], mul(A[j * n + k], x[k * nb + c]));
        }
    }
    return true;
}

struct WindowOk {
    SD lo, hi;
    // Rejects p when ComSoftDouble_compare holds for both (lo, p) and (p, hi). With the window
    // from resetWindow, that is a pivot lying between −1/256 and 1/256.
    bool operator()(SD p) const { return !(ComSoftDouble_compare(lo, p) && ComSoftDouble_compare(p, hi)); }
};

// Builds the normal equations of x2 = a·x1 + b·y1 + tx, y2 = −b·x1 + a·y1 + ty, which is the form
// writeSimilarity stores. The a and b columns share S0 and have zero cross term, which is why the
// 4×4 matrix below is so sparse.
void addSimilaritySums(SoftFitState* s, int32_t x1, int32_t y1, int32_t w, int32_t x2, int32_t y2) {
    const int64_t W = w, X1 = x1, Y1 = y1, X2 = x2, Y2 = y2;
    int64_t* S = s->sums;
    S[S0] = wadd64(S[S0], W * (X1 * X1 + Y1 * Y1));
    S[S1] = wadd64(S[S1], W * X1);
    S[S2] = wadd64(S[S2], W * Y1);
    S[S3] = wadd64(S[S3], W);
    S[R0] = wadd64(S[R0], W * (X2 * X1 + Y2 * Y1));
    S[R1] = wadd64(S[R1], W * (X2 * Y1 - Y2 * X1));
    S[R2] = wadd64(S[R2], W * X2);
    S[R3] = wadd64(S[R3], W * Y2);
    // Only samples with weight at least 1 count towards the solve guard and the unweighted
    // centroid used by type 3. Samples of zero or negative weight still enter the weighted sums.
    if (w >= 1) {
        ++s->count;
        s->sumX1 += x1;
        s->sumY1 += y1;
    }
}

void similarityFallback(SoftFitState* s, void* result) {
    const int64_t* S = s->sums;
    meanTranslation(result, S[S3], S[S1], S[S2], S[R2], S[R3]);
}

// Solves the similarity (a, b, tx, ty); false when the guard or a pivot rejects it.
bool solveSimilarity(SoftFitState* s, SD* x) {
    // At least five samples of positive weight are required before the system is even built.
    if (s->count <= 4) return false;
    const int64_t* S = s->sums;
    SD A[16] = {I64(S[S0]), I32(0),       I64(S[S1]), I64(S[S2]),
                I32(0),     I64(S[S0]),   I64(S[S2]), I64(-S[S1]),
                I64(S[S1]), I64(S[S2]),   I64(S[S3]), I32(0),
                I64(S[S2]), I64(-S[S1]),  I32(0),     I64(S[S3])};
    SD b[4] = {I64(S[R0]), I64(S[R1]), I64(S[R2]), I64(S[R3])};
    return eliminate(A, b, 4, 1, x, WindowOk{s->lo, s->hi});
}

void writeSimilarity(void* result, SD a, SD b, SD tx, SD ty) {
    AffineQ15* r = static_cast<AffineQ15*>(result);
    r->m00 = q15(a);
    r->m01 = q15(b);
    r->m02 = q15(tx);
    // The lower-left entry is the negated m01. INT32_MIN has no positive counterpart, so it maps
    // to INT32_MAX.
    r->m10 = r->m01 == INT32_MIN ? INT32_MAX : -r->m01;
    r->m11 = r->m00;
    r->m12 = q15(ty);
}

}  // namespace

// ---- type 0 ----
void SoftFitType0_reset(SoftFitState*) {}
// Type 0 gathers nothing and always yields the identity.
void SoftFitType0_addSample(SoftFitState*, int32_t, int32_t, int32_t, int32_t, int32_t) {}
void SoftFitType0_solve(SoftFitState*, void* result) { identityAffine(result); }
void SoftFitType0_solveFallback(SoftFitState*, void* result) { identityAffine(result); }

// ---- type 2: translation ----
void SoftFitType2_reset(SoftFitState* s) { resetWindow(s); }
// Type 2 keeps 32-bit sums. Each product and addition wraps modulo 2^32 through unsigned
// arithmetic.
void SoftFitType2_addSample(SoftFitState* s, int32_t x1, int32_t y1, int32_t w, int32_t x2, int32_t y2) {
    int32_t* S = s->sums32;
    S[0] = wadd32(S[0], w);
    S[1] = wadd32(S[1], static_cast<int32_t>(static_cast<uint32_t>(w) * static_cast<uint32_t>(x1)));
    S[2] = wadd32(S[2], static_cast<int32_t>(static_cast<uint32_t>(w) * static_cast<uint32_t>(y1)));
    S[3] = wadd32(S[3], static_cast<int32_t>(static_cast<uint32_t>(w) * static_cast<uint32_t>(x2)));
    S[4] = wadd32(S[4], static_cast<int32_t>(static_cast<uint32_t>(w) * static_cast<uint32_t>(y2)));
}
void SoftFitType2_solve(SoftFitState* s, void* result) {
    const int32_t* S = s->sums32;
    meanTranslation(result, S[0], S[1], S[2], S[3], S[4]);
}
// Unlike the other types, the type 2 fallback ignores the sums and returns the plain identity.
void SoftFitType2_solveFallback(SoftFitState*, void* result) { identityAffine(result); }

// ---- type -3: scale and translation ----
void SoftFitTypeMinus3_reset(SoftFitState* s) { resetWindow(s); }
void SoftFitTypeMinus3_addSample(SoftFitState* s, int32_t x1, int32_t y1, int32_t w, int32_t x2, int32_t y2) {
    addSimilaritySums(s, x1, y1, w, x2, y2);
}
void SoftFitTypeMinus3_solveFallback(SoftFitState* s, void* result) { similarityFallback(s, result); }
// Fits x2 = s·x1 + tx, y2 = s·y1 + ty. The rows are ∂/∂s (S0, S1, S2 | R0), ∂/∂tx (S1, S3, 0 | R2)
// and ∂/∂ty (S2, 0, S3 | R3). A guard or pivot failure falls back to the mean translation.
void SoftFitTypeMinus3_solve(SoftFitState* s, void* result) {
    if (s->count <= 4) return similarityFallback(s, result);
    const int64_t* S = s->sums;
    SD A[9] = {I64(S[S0]), I64(S[S1]), I64(S[S2]), I64(S[S1]), I64(S[S3]), I32(0), I64(S[S2]), I32(0), I64(S[S3])};
    SD b[3] = {I64(S[R0]), I64(S[R2]), I64(S[R3])}, x[3];
    if (!eliminate(A, b, 3, 1, x, WindowOk{s->lo, s->hi})) return similarityFallback(s, result);
    AffineQ15* r = static_cast<AffineQ15*>(result);
    r->m00 = r->m11 = q15(x[0]);
    r->m01 = r->m10 = 0;
    r->m02 = q15(x[1]);
    r->m12 = q15(x[2]);
}

// ---- type 4: similarity ----
void SoftFitType4_reset(SoftFitState* s) { resetWindow(s); }
void SoftFitType4_addSample(SoftFitState* s, int32_t x1, int32_t y1, int32_t w, int32_t x2, int32_t y2) {
    addSimilaritySums(s, x1, y1, w, x2, y2);
}
void SoftFitType4_solveFallback(SoftFitState* s, void* result) { similarityFallback(s, result); }
void SoftFitType4_solve(SoftFitState* s, void* result) {
    SD x[4];
    if (!solveSimilarity(s, x)) return similarityFallback(s, result);
    writeSimilarity(result, x[0], x[1], x[2], x[3]);
}

// ---- type 3: the similarity reduced to a rotation that moves the centroid as fitted ----
void SoftFitType3_reset(SoftFitState* s) { resetWindow(s); }
void SoftFitType3_addSample(SoftFitState* s, int32_t x1, int32_t y1, int32_t w, int32_t x2, int32_t y2) {
    addSimilaritySums(s, x1, y1, w, x2, y2);
}
void SoftFitType3_solveFallback(SoftFitState* s, void* result) { similarityFallback(s, result); }
void SoftFitType3_solve(SoftFitState* s, void* result) {
    SD x[4];
    if (!solveSimilarity(s, x)) return similarityFallback(s, result);
    const SD a = x[0], b = x[1], tx = x[2], ty = x[3];
    // Unweighted centroid of the positively weighted first points. count is above 4 here, because
    // solveSimilarity has already passed its guard.
    const SD mx = dvd(I64(s->sumX1), I32(s->count)), my = dvd(I64(s->sumY1), I32(s->count));
    // Displacement of the centroid under the fitted similarity: its image minus itself.
    const SD dx = sub(add(add(tx, mul(a, mx)), mul(b, my)), mx);
    const SD dy = sub(add(sub(ty, mul(b, mx)), mul(a, my)), my);
    const SD n = ComSoftDouble_sqrt(add(mul(a, a), mul(b, b)));
    // Dividing (a, b) by its length removes the scale and keeps the rotation.
    const SD a1 = dvd(a, n), b1 = dvd(b, n);
    // The translation is chosen so that the rotation maps the centroid to centroid + (dx, dy).
    // With a1 = 1, b1 = 0 this gives tx1 = dx.
    const SD tx1 = add(sub(sub(dx, mul(a1, mx)), mul(b1, my)), mx);
    const SD ty1 = add(sub(add(dy, mul(b1, mx)), mul(a1, my)), my);
    writeSimilarity(result, a1, b1, tx1, ty1);
}

// ---- type 6: affine ----
void SoftFitType6_reset(SoftFitState* s) { resetWindow(s); }
// Sums for the affine fit. Slots 0–5 are Σw·x1², Σw·y1², Σw, Σw·x1·y1, Σw·y1, Σw·x1. Slots 6–11
// are the x1, y1 and 1 moments against x2, then against y2.
void SoftFitType6_addSample(SoftFitState* s, int32_t x1, int32_t y1, int32_t w, int32_t x2, int32_t y2) {
    const int64_t W = w, X1 = x1, Y1 = y1, X2 = x2, Y2 = y2;
    const int64_t t[12] = {W * X1 * X1, W * Y1 * Y1, W,           W * X1 * Y1, W * Y1,      W * X1,
                           W * X1 * X2, W * Y1 * X2, W * X2,      W * X1 * Y2, W * Y1 * Y2, W * Y2};
    for (int i = 0; i < 12; ++i) s->sums[i] = wadd64(s->sums[i], t[i]);
}
void SoftFitType6_solveFallback(SoftFitState* s, void* result) {
    const int64_t* S = s->sums;
    meanTranslation(result, S[2], S[5], S[4], S[8], S[11]);
}
void SoftFitType6_solve(SoftFitState* s, void* result) {
    const int64_t* S = s->sums;
    SD A[9] = {I64(S[0]), I64(S[3]), I64(S[5]), I64(S[3]), I64(S[1]), I64(S[4]), I64(S[5]), I64(S[4]), I64(S[2])};
    // Two right-hand sides share one 3×3 elimination. Column 0 gathers the x2 moments and column 1
    // the y2 moments, so x[0], x[2], x[4] form the first output row and x[1], x[3], x[5] the
    // second.
    SD b[6] = {I64(S[6]), I64(S[9]), I64(S[7]), I64(S[10]), I64(S[8]), I64(S[11])}, x[6];
    if (!eliminate(A, b, 3, 2, x, WindowOk{s->lo, s->hi})) return SoftFitType6_solveFallback(s, result);
    AffineQ15* r = static_cast<AffineQ15*>(result);
    r->m00 = q15(x[0]);
    r->m01 = q15(x[2]);
    r->m02 = q15(x[4]);
    r->m10 = q15(x[1]);
    r->m11 = q15(x[3]);
    r->m12 = q15(x[5]);
}

// ---- type 7: row quadratic ----
void SoftFitType7_reset(SoftFitState* s) {
    const int32_t type = s->type;
    memset(s, 0, sizeof *s);
    s->type = type;
}
// Fits outX = x + p0·y² + p1·y + p2 and outY = p3·y² + p4·y + p5 over the row y1 alone. The x
// column accumulates the weighted horizontal displacement d = w(x2−x1). Both w·y1 and d wrap to 32
// bits before they are widened.
void SoftFitType7_addSample(SoftFitState* s, int32_t x1, int32_t y1, int32_t w, int32_t x2, int32_t y2) {
    (void)x1;
    const int64_t y = y1;
    const int64_t wy = static_cast<int32_t>(static_cast<uint32_t>(w) * static_cast<uint32_t>(y1));
    const int64_t d = static_cast<int32_t>((static_cast<uint32_t>(x2) - static_cast<uint32_t>(x1)) * static_cast<uint32_t>(w));
    const int64_t wy2 = static_cast<int32_t>(static_cast<uint32_t>(w) * static_cast<uint32_t>(y2));
    const int64_t t[11] = {wy * y * y * y, wy * y * y, wy * y, wy, w, d * y * y, d * y, d, wy2 * y * y, wy2 * y, wy2};
    for (int i = 0; i < 11; ++i) s->sums[i] = wadd64(s->sums[i], t[i]);
}
void SoftFitType7_solveFallback(SoftFitState* s, void* result) {
    RowQuadSoft* r = static_cast<RowQuadSoft*>(result);
    // The identity has m[4] = 1, so outY = y, while outX keeps x through the implicit +x in
    // RowQuadSoft_mapPoint.
    RowQuadSoft_setIdentity(r);
    const int64_t* S = s->sums;
    if (S[4] == 0) return;
    r->m[2] = dvd(I64(S[7]), I64(S[4]));
    // Mean vertical displacement: (Σw·y2 − Σw·y1) / Σw.
    r->m[5] = dvd(sub(I64(S[10]), I64(S[3])), I64(S[4]));
}
void SoftFitType7_solve(SoftFitState* s, void* result) {
    const int64_t* S = s->sums;
    SD A[9] = {I64(S[0]), I64(S[1]), I64(S[2]), I64(S[1]), I64(S[2]), I64(S[3]), I64(S[2]), I64(S[3]), I64(S[4])};
    SD b[6] = {I64(S[5]), I64(S[8]), I64(S[6]), I64(S[9]), I64(S[7]), I64(S[10])}, x[6];
    // The matrix holds the moments Σw·y⁴ down to Σw. Only a pivot equal to zero is rejected, so
    // this type needs no window.
    if (!eliminate(A, b, 3, 2, x, [](SD p) { return p != 0; })) return SoftFitType7_solveFallback(s, result);
    RowQuadSoft* r = static_cast<RowQuadSoft*>(result);
    r->m[0] = x[0];
    r->m[1] = x[2];
    r->m[2] = x[4];
    r->m[3] = x[1];
    r->m[4] = x[3];
    r->m[5] = x[5];
}

// Fills the reset/addSample/solve/solveFallback table for the type. Any other type, 1 and 5 among
// them, returns COM_E_UNSUPPORTED and leaves *out untouched.
uint32_t SoftFit_select(int32_t type, SoftFitSet* out) {
    if (!out) return COM_E_INVALID_ARG;
#define SOFT_FIT_USE(T) \
    *out = SoftFitSet{SoftFitType##T##_reset, SoftFitType##T##_addSample, SoftFitType##T##_solve, SoftFitType##T##_solveFallback}
    switch (type) {
        case 0: SOFT_FIT_USE(0); return 0;
        case 2: SOFT_FIT_USE(2); return 0;
        case -3: SOFT_FIT_USE(Minus3); return 0;
        case 3: SOFT_FIT_USE(3); return 0;
        case 4: SOFT_FIT_USE(4); return 0;
        case 6: SOFT_FIT_USE(6); return 0;
        case 7: SOFT_FIT_USE(7); return 0;
        default: return COM_E_UNSUPPORTED;
    }
#undef SOFT_FIT_USE
}

// ---- row-quadratic record ----

uint32_t RowQuadSoft_setIdentity(RowQuadSoft* r) {
    if (!r) return COM_E_INVALID_ARG;
    for (int i = 0; i < 6; ++i) r->m[i] = I32(i == 4 ? 1 : 0);
    return 0;
}

uint32_t RowQuadSoft_setZero(RowQuadSoft* r) {
    if (!r) return COM_E_INVALID_ARG;
    for (int i = 0; i < 6; ++i) r->m[i] = I32(0);
    return 0;
}

uint32_t RowQuadSoft_translate(RowQuadSoft* r, int32_t tx, int32_t ty) {
    if (!r) return COM_E_INVALID_ARG;
    r->m[2] = add(r->m[2], I32(tx));
    r->m[5] = add(r->m[5], I32(ty));
    return 0;
}

uint32_t RowQuadSoft_mapPoint(const RowQuadSoft* r, int32_t* outX, int32_t* outY, int32_t x, int32_t y) {
    if (!r || !outX || !outY) return COM_E_INVALID_ARG;
    // y·y wraps in 32 bits before it becomes a software double.
    const SD yy = I32(static_cast<int32_t>(static_cast<uint32_t>(y) * static_cast<uint32_t>(y))), Y = I32(y);
    const SD* p = r->m;
    *outX = ComSoftDouble_toInt32(add(add(add(mul(p[0], yy), mul(p[1], Y)), p[2]), I32(x)));
    *outY = ComSoftDouble_toInt32(add(add(mul(p[3], yy), mul(p[4], Y)), p[5]));
    return 0;
}

// Rewrites the model for coordinates shifted by (cx, cy): new(x, y) = old(x + cx, y + cy) − (cx,
// cy). The x shift cancels against the implicit +x, so only cy matters. The −k on m[5] is the
// output shift. Example: the identity with cy = 5 keeps m[5] = 0 + 5 − 5 = 0.
uint32_t RowQuadSoft_recentre(RowQuadSoft* r, int32_t cx, int32_t cy) {
    (void)cx;  // the model depends on the row alone
    if (!r) return COM_E_INVALID_ARG;
    const SD k = I32(cy), kk = I32(static_cast<int32_t>(static_cast<uint32_t>(cy) * static_cast<uint32_t>(cy)));
    const SD two = I32(2);
    const SD p0 = r->m[0], p1 = r->m[1], p2 = r->m[2], p3 = r->m[3], p4 = r->m[4], p5 = r->m[5];
    r->m[1] = add(mul(mul(two, p0), k), p1);
    r->m[2] = add(add(mul(p0, kk), mul(p1, k)), p2);
    r->m[4] = add(mul(mul(two, p3), k), p4);
    r->m[5] = sub(add(add(mul(p3, kk), mul(p4, k)), p5), k);
    return 0;
}

// Expresses the model in coordinates scaled by s = sxQ15/32768 horizontally and t = syQ15/32768
// vertically. Substituting x = x'/s, y = y'/t gives these factors, and m[4] is unchanged. Example:
// sxQ15 = 65536 with syQ15 = 32768 doubles m[0], m[1] and m[2].
uint32_t RowQuadSoft_rescale(RowQuadSoft* r, int32_t sxQ15, int32_t syQ15) {
    if (!r) return COM_E_INVALID_ARG;
    const SD s = dvd(I32(sxQ15), I32(32768)), t = dvd(I32(syQ15), I32(32768));
    r->m[0] = dvd(mul(r->m[0], s), mul(t, t));
    r->m[1] = dvd(mul(r->m[1], s), t);
    r->m[2] = mul(r->m[2], s);
    r->m[3] = dvd(r->m[3], t);
    r->m[5] = mul(r->m[5], t);
    return 0;
}

uint32_t RowQuadSoft_unsupported(void) { return COM_E_UNSUPPORTED; }

// ---- projective fit on native doubles ----

uint32_t DoubleFitProjective_reset(DoubleFitProjective* s) {
    if (!s) return COM_E_INVALID_ARG;
    memset(s, 0, sizeof *s);
    return 0;
}

// The argument order differs from the soft-fit sets: the weight comes last here.
uint32_t DoubleFitProjective_addSample(DoubleFitProjective* s, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                                       int32_t w) {
    if (!s) return COM_E_INVALID_ARG;
    // Integer products up to second order in 32 bits (wrapping), then the factors x2, y2, r in doubles.
    auto m = [](int32_t a, int32_t b) {
        return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
    };
    const int32_t wx = m(w, x1), wy = m(w, y1), wxx = m(wx, x1), wyy = m(wy, y1), wxy = m(wx, y1);
    // r = x2² + y2², wrapped in 32 bits.
    const int32_t r = static_cast<int32_t>(static_cast<uint32_t>(m(x2, x2)) + static_cast<uint32_t>(m(y2, y2)));
    const double X2 = x2, Y2 = y2, R = r;
    const double t[23] = {static_cast<double>(w), static_cast<double>(wx), static_cast<double>(wy),
                          w * X2, w * Y2,
                          static_cast<double>(wxx), static_cast<double>(wyy), static_cast<double>(wxy),
                          wx * X2, wx * Y2, wy * X2, wy * Y2,
                          wxx * X2, wyy * X2, wxy * X2, wxx * Y2, wyy * Y2, wxy * Y2,
                          wx * R, wy * R, wxx * R, wxy * R, wyy * R};
    // Sums accumulate in native doubles, so unlike the integer sums they do not wrap.
    for (int i = 0; i < 23; ++i) s->sums[i] += t[i];
    return 0;
}

// Linearised projective least squares with h8 fixed at 1. The residuals are h0·x + h1·y + h2 −
// x2(h6·x + h7·y + 1) and the same with h3..h5 for y2. That yields two copies of the 3×3 moment
// block, the negated cross terms with h6 and h7, and Σw·x·x·r style entries in the corner.
uint32_t DoubleFitProjective_solve(DoubleFitProjective* s, double* out) {
    if (!s) return COM_E_INVALID_ARG;
    enum { W, WX, WY, WX2, WY2, WXX, WYY, WXY, WXX2, WXY2, WYX2, WYY2, WXXX2, WYYX2, WXYX2, WXXY2, WYYY2, WXYY2,
           WXR, WYR, WXXR, WXYR, WYYR };
    const double* S = s->sums;
    double N[8][8];
    memset(N, 0, sizeof N);
    const double block[3][3] = {{S[WXX], S[WXY], S[WX]}, {S[WXY], S[WYY], S[WY]}, {S[WX], S[WY], S[W]}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) N[i][j] = N[i + 3][j + 3] = block[i][j];
    const double cx[3][2] = {{S[WXXX2], S[WXYX2]}, {S[WXYX2], S[WYYX2]}, {S[WXX2], S[WYX2]}};
    const double cy[3][2] = {{S[WXXY2], S[WXYY2]}, {S[WXYY2], S[WYYY2]}, {S[WXY2], S[WYY2]}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 2; ++j) {
            N[i][6 + j] = N[6 + j][i] = -cx[i][j];
            N[i + 3][6 + j] = N[6 + j][i + 3] = -cy[i][j];
        }
    N[6][6] = S[WXXR];
    N[6][7] = N[7][6] = S[WXYR];
    N[7][7] = S[WYYR];
    const double b[8] = {S[WXX2], S[WYX2], S[WX2], S[WXY2], S[WYY2], S[WY2], -S[WXR], -S[WYR]};
    // The models' Cholesky solve; the smallest positive double as the pivot floor fails every
    // pivot that is not positive.
    double h[8];
    // When the Cholesky solve fails, s->h and s->solved keep their previous values, so an earlier
    // solution stays readable through DoubleFitProjective_result.
    if (ModelSolve_cholesky(&N[0][0], b, h, 8, DBL_TRUE_MIN)) return COM_E_FAIL;
    memcpy(s->h, h, sizeof h);
    s->solved = 1;
    if (out) memcpy(out, h, sizeof h);
    return 0;
}

// Appends the fixed h8 = 1 after the eight solved entries. Until a solve has succeeded, the call
// returns COM_E_INVALID_STATE.
uint32_t DoubleFitProjective_result(const DoubleFitProjective* s, double* out9) {
    if (!s || !out9) return COM_E_INVALID_ARG;
    if (!s->solved) return COM_E_INVALID_STATE;
    memcpy(out9, s->h, sizeof s->h);
    out9[8] = 1.0;
    return 0;
}
