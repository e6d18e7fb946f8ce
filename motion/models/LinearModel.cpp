// Linear motion models (translation, affine, row skew, column skew): integer Q15 sums per frame
// pair, solved jointly by weighted least squares in doubles.
#include <string.h>

#include "motion/common/ComStatus.h"
#include "motion/models/LinearModel.h"
#include "motion/models/ModelSolve.h"
#include "motion/models/ModelState.h"
#include "motion/models/ModelsLog.h"

namespace {

// Positions of the sums in a pair cell. W_ is the sum of weights. L marks the lower-numbered
// frame's centred point and H the higher one's. The longer names are Q15 products of coordinates,
// e.g. XLYH is the lower x times the higher y. Translation keeps only the first five.
enum { W_ = 0, XL, YL, XH, YH, XXL, XYL, YYL, XXH, YYH, XYH, XLXH, XLYH, YLXH, YLYH };

// Translation (code 2) needs only the weight and the first-order sums; every other code stores all
// 15.
int32_t sumsPerCell(uint32_t code) { return code == 2 ? 5 : 15; }
// Unknowns per non-reference frame: 2 for translation, 6 for affine, 4 for any other code (the two
// skews).
int32_t paramsPerFrame(uint32_t code) { return code == 2 ? 2 : code == 6 ? 6 : 4; }

LinearModelState* S(void* s) { return static_cast<LinearModelState*>(s); }

// Pair cells form an (n-1) x (n-1) grid. The reference pair (0, k) takes the diagonal cell (k-1,
// k-1), and a pair lo < hi with lo >= 1 takes row lo-1, column hi-1, so the lower triangle holds
// no pair. Example with n = 4: (0, 2) gives 1 * 4 = 4, the middle diagonal cell, and (1, 3) gives
// 0 * 3 + 2 = 2. Callers must pass distinct frames.
int64_t* cellOf(LinearModelState* st, int32_t a, int32_t b) {
    const int32_t lo = a < b ? a : b, hi = a < b ? b : a, n = st->frameCount;
    const int64_t idx = lo == 0 ? static_cast<int64_t>(hi - 1) * n : static_cast<int64_t>(lo - 1) * (n - 1) + (hi - 1);
    return st->pairSums + idx * sumsPerCell(st->code);
}

// Multiplies a Q15 value by a Q15 coordinate and shifts back to Q15. The product is formed in
// unsigned 64 bits so that an overflow wraps instead of being undefined.
int64_t mulShift(int64_t v, int32_t d) {
    return static_cast<int64_t>(static_cast<uint64_t>(v) * static_cast<uint64_t>(static_cast<int64_t>(d))) >> 15;
}

// Bytes of the pair sums and of the parameters for n frames.
uint64_t sumBytesOf(uint32_t code, int32_t n) {
    // Example: affine (15 sums) with n = 5 gives 16 cells * 15 * 8 = 1920 bytes.
    const uint64_t v = static_cast<uint64_t>(n - 1);
    return v * v * sumsPerCell(code) * 8;
}
// Example: affine with n = 5 gives 4 frames * 6 * 8 = 192 bytes.
uint64_t parBytesOf(uint32_t code, int32_t n) { return static_cast<uint64_t>(n - 1) * paramsPerFrame(code) * 8; }

// INT32_MIN is the one value whose negation does not fit, so it maps to INT32_MAX.
int32_t negSat32(int32_t v) { return v == INT32_MIN ? INT32_MAX : -v; }

// Scales to Q15 and moves the value half a unit away from zero before MotionTransform_truncToI32.
// For example, 1.0 becomes 32768.5 and -0.25 becomes -8192.5.
int32_t roundQ15(double v) {
    const double r = v >= 0 ? v * 32768 + 0.5 : v * 32768 - 0.5;
    return MotionTransform_truncToI32(r);
}

}  // namespace

// Zeroes the whole record, leaving both arrays null, but keeps code. The kind must therefore be
// written into the state before this call.
uint32_t LinearModel_init(void* state, ComHeap* heap) {
    if (!state || !heap) return COM_E_INVALID_ARG;
    const uint32_t code = S(state)->code;
    memset(state, 0, sizeof(LinearModelState));
    S(state)->heap = heap;
    S(state)->code = code;
    return 0;
}

// Frees both arrays; each pointer is cleared only when ComHeap_free reports success. Sizes and
// centre keep their values.
uint32_t LinearModel_finalize(void* state) {
    if (!state) return COM_E_INVALID_ARG;
    LinearModelState* st = S(state);
    if (st->pairSums && ComHeap_free(st->heap, st->pairSums) == 0) st->pairSums = nullptr;
    if (st->params && ComHeap_free(st->heap, st->params) == 0) st->params = nullptr;
    return 0;
}

// Sizes the state for n frames of a width x height level and discards all earlier sums and
// parameters. It relies on LinearModel_init having set the heap.
uint32_t LinearModel_prepare(void* state, int32_t width, int32_t height, int32_t n) {
    if (!state) return COM_E_INVALID_ARG;
    LinearModelState* st = S(state);
    LinearModel_finalize(st);
    st->levelWidth = width;
    st->levelHeight = height;
    st->frameCount = n;
    // The centre is half the level size in Q15: 640 << 14 = 10485760, which is 320.0. The shift
    // runs in unsigned 32 bits, so it wraps instead of overflowing.
    st->centreX = static_cast<int32_t>(static_cast<uint32_t>(width) << 14);
    st->centreY = static_cast<int32_t>(static_cast<uint32_t>(height) << 14);
    const uint64_t v = static_cast<uint64_t>(n - 1);
    const uint64_t sumBytes = sumBytesOf(st->code, n), parBytes = parBytesOf(st->code, n);
    // ComHeap_alloc takes 32-bit sizes, so larger arrays are refused before any allocation.
    if (sumBytes > 0xFFFFFFFFu || parBytes > 0xFFFFFFFFu) return COM_E_NO_MEMORY;
    st->pairSums = static_cast<int64_t*>(ComHeap_alloc(st->heap, static_cast<uint32_t>(sumBytes)));
    st->params = static_cast<double*>(ComHeap_alloc(st->heap, static_cast<uint32_t>(parBytes)));
    // If only one of the two allocations succeeded, finalize releases it.
    if (!st->pairSums || !st->params) {
        LinearModel_finalize(st);
        return COM_E_NO_MEMORY;
    }
    memset(st->pairSums, 0, sumBytes);
    memset(st->params, 0, parBytes);
    // Affine parameters start at identity: entries 0 and 4 become the first and fifth AffineQ15
    // entries in LinearModel_getTransform. LinearModel_solve zeroes them again before it fills
    // them.
    if (st->code == 6)
        for (uint64_t k = 0; k < v; ++k) {
            st->params[k * 6 + 0] = 1.0;
            st->params[k * 6 + 4] = 1.0;
        }
    return 0;
}

// Zeroes every cell that pairs frame f with another frame so that its matches can be added anew;
// the parameters are left untouched.
uint32_t LinearModel_resetFrame(void* state, int32_t f) {
    if (!state) return COM_E_INVALID_ARG;
    LinearModelState* st = S(state);
    if (!st->pairSums || f < 0 || f >= st->frameCount) return COM_E_INVALID_ARG;
    for (int32_t j = 0; j < st->frameCount; ++j)
        if (j != f) memset(cellOf(st, f, j), 0, sizeof(int64_t) * sumsPerCell(st->code));
    return 0;
}

// Points are Q15 positions measured from the level centre. The lower-numbered frame's point always
// fills the L sums whatever the argument order, so in a reference pair frame 0 is L and frame k is
// H.
uint32_t LinearModel_addMatch(void* state, int32_t frameA, int32_t xA, int32_t yA, int32_t frameB, int32_t xB,
                              int32_t yB, int32_t w) {
    if (!state) return COM_E_INVALID_ARG;
    LinearModelState* st = S(state);
    if (!st->pairSums || frameA == frameB || frameA < 0 || frameB < 0 || frameA >= st->frameCount ||
        frameB >= st->frameCount)
        return COM_E_INVALID_ARG;
    const bool aLo = frameA < frameB;
    const int32_t dxl = static_cast<int32_t>(static_cast<uint32_t>(aLo ? xA : xB) - static_cast<uint32_t>(st->centreX));
    const int32_t dyl = static_cast<int32_t>(static_cast<uint32_t>(aLo ? yA : yB) - static_cast<uint32_t>(st->centreY));
    const int32_t dxh = static_cast<int32_t>(static_cast<uint32_t>(aLo ? xB : xA) - static_cast<uint32_t>(st->centreX));
    const int32_t dyh = static_cast<int32_t>(static_cast<uint32_t>(aLo ? yB : yA) - static_cast<uint32_t>(st->centreY));
    // Example: w = 32768 and a centred x of 65536 (2.0) give Xl = 65536, and mulShift(Xl, dxl)
    // then gives 131072 (4.0).
    const int64_t Xl = (static_cast<int64_t>(dxl) * w) >> 15, Yl = (static_cast<int64_t>(dyl) * w) >> 15;
    const int64_t Xh = (static_cast<int64_t>(dxh) * w) >> 15, Yh = (static_cast<int64_t>(dyh) * w) >> 15;
    int64_t* c = cellOf(st, frameA, frameB);
    int64_t t[15] = {w, Xl, Yl, Xh, Yh};
    const int32_t ns = sumsPerCell(st->code);
    if (ns == 15) {
        t[XXL] = mulShift(Xl, dxl); t[XYL] = mulShift(Xl, dyl); t[YYL] = mulShift(Yl, dyl);
        t[XXH] = mulShift(Xh, dxh); t[YYH] = mulShift(Yh, dyh); t[XYH] = mulShift(Xh, dyh);
        t[XLXH] = mulShift(Xl, dxh); t[XLYH] = mulShift(Xl, dyh);
        t[YLXH] = mulShift(Yl, dxh); t[YLYH] = mulShift(Yl, dyh);
    }
    // Adds in unsigned 64 bits so that overflow wraps instead of being undefined.
    for (int32_t i = 0; i < ns; ++i)
        c[i] = static_cast<int64_t>(static_cast<uint64_t>(c[i]) + static_cast<uint64_t>(t[i]));
    return 0;
}

// Homogeneous points are reduced to x / w in Q15, e.g. xA = 3 with wA = 2 gives 49152 (1.5).
uint32_t LinearModel_addMatchScaled(void* state, int32_t frameA, int32_t xA, int32_t yA, int32_t wA, int32_t frameB,
                                    int32_t xB, int32_t yB, int32_t wB, int32_t w) {
    if (!state) return COM_E_INVALID_ARG;
    if (wA == 0 || wB == 0) return COM_E_INVALID_ARG;  // a point at infinity has no pixel position
    return LinearModel_addMatch(state, frameA, MotionTransform_truncToI32(xA * 32768.0 / wA),
                                MotionTransform_truncToI32(yA * 32768.0 / wA), frameB,
                                MotionTransform_truncToI32(xB * 32768.0 / wB),
                                MotionTransform_truncToI32(yB * 32768.0 / wB), w);
}

// Accepts and ignores a starting transform, because LinearModel_solve zeroes the parameters and
// solves its linear system directly.
uint32_t LinearModel_setInitialTransform(void*, const MotionTransform*, int32_t) { return 0; }

namespace {

// Adds the normal-equation blocks of one cell. P parameters per frame split into an x-row group
// and a y-row group of R regressors each (translation: R = 1).
struct Blocks {
    // hi and lo are the Gram blocks of the higher and the lower frame's regressors, and cross is
    // lower-by-higher. Only the top-left r x r part is filled.
    double hi[3][3], lo[3][3], cross[3][3];
    // Right sides for the x rows and the y rows: Ref for frame k of a reference pair, A for the
    // lower frame and B for the higher frame of any other pair.
    double rhsRefX[3], rhsRefY[3];
    double rhsAX[3], rhsAY[3], rhsBX[3], rhsBY[3];
    int32_t r;
};

// A pair's residual is the difference of the two frames' mapped points. LinearModel_solve
// therefore puts lo and hi on the two frames' diagonals and cross, negated, between them. The
// reference fits frame k's parameters to carry its points onto frame 0's; for translation, W t
// equals the sum of w (x0 - xk).
void blocksOf(uint32_t code, const int64_t* c, Blocks* b) {
    memset(b, 0, sizeof *b);
    double s[15];
    for (int i = 0; i < sumsPerCell(code); ++i) s[i] = static_cast<double>(c[i]);
    if (code == 2) {
        b->r = 1;
        b->hi[0][0] = b->lo[0][0] = b->cross[0][0] = s[W_];
        b->rhsRefX[0] = s[XL] - s[XH]; b->rhsRefY[0] = s[YL] - s[YH];
        b->rhsAX[0] = s[XH] - s[XL]; b->rhsAY[0] = s[YH] - s[YL];
        b->rhsBX[0] = s[XL] - s[XH]; b->rhsBY[0] = s[YL] - s[YH];
    } else if (code == 6) {
        b->r = 3;
        // Affine regressors are (x, y, 1) in each row. Its non-reference pairs have zero right
        // sides because no coefficient is fixed.
        const double hi[3][3] = {{s[XXH], s[XYH], s[XH]}, {s[XYH], s[YYH], s[YH]}, {s[XH], s[YH], s[W_]}};
        const double lo[3][3] = {{s[XXL], s[XYL], s[XL]}, {s[XYL], s[YYL], s[YL]}, {s[XL], s[YL], s[W_]}};
        const double cr[3][3] = {{s[XLXH], s[XLYH], s[XL]}, {s[YLXH], s[YLYH], s[YL]}, {s[XH], s[YH], s[W_]}};
        memcpy(b->hi, hi, sizeof hi); memcpy(b->lo, lo, sizeof lo); memcpy(b->cross, cr, sizeof cr);
        b->rhsRefX[0] = s[XLXH]; b->rhsRefX[1] = s[XLYH]; b->rhsRefX[2] = s[XL];
        b->rhsRefY[0] = s[YLXH]; b->rhsRefY[1] = s[YLYH]; b->rhsRefY[2] = s[YL];
    } else if (code == 14) {
        b->r = 2;
        // Row skew keeps 1 as the x coefficient of the x row, as LinearModel_getTransform builds
        // it. Its regressors are (y, 1), and the fixed term moves into the x right sides: XLYH -
        // XYH is the sum of w yh (xl - xh).
        b->hi[0][0] = s[YYH]; b->hi[0][1] = b->hi[1][0] = s[YH]; b->hi[1][1] = s[W_];
        b->lo[0][0] = s[YYL]; b->lo[0][1] = b->lo[1][0] = s[YL]; b->lo[1][1] = s[W_];
        b->cross[0][0] = s[YLYH]; b->cross[0][1] = s[YL]; b->cross[1][0] = s[YH]; b->cross[1][1] = s[W_];
        b->rhsRefX[0] = s[XLYH] - s[XYH]; b->rhsRefX[1] = s[XL] - s[XH];
        b->rhsRefY[0] = s[YLYH]; b->rhsRefY[1] = s[YL];
        b->rhsAX[0] = s[YLXH] - s[XYL]; b->rhsAX[1] = s[XH] - s[XL];
        b->rhsBX[0] = s[XLYH] - s[XYH]; b->rhsBX[1] = s[XL] - s[XH];
    } else {
        // Column skew mirrors it: the regressors are (x, 1), and the fixed coefficient is that of
        // y in the y row, so the y right sides carry it.
        b->r = 2;
        b->hi[0][0] = s[XXH]; b->hi[0][1] = b->hi[1][0] = s[XH]; b->hi[1][1] = s[W_];
        b->lo[0][0] = s[XXL]; b->lo[0][1] = b->lo[1][0] = s[XL]; b->lo[1][1] = s[W_];
        b->cross[0][0] = s[XLXH]; b->cross[0][1] = s[XL]; b->cross[1][0] = s[XH]; b->cross[1][1] = s[W_];
        b->rhsRefX[0] = s[XLXH]; b->rhsRefX[1] = s[XL];
        b->rhsRefY[0] = s[YLXH] - s[XYH]; b->rhsRefY[1] = s[YL] - s[YH];
        b->rhsAY[0] = s[XLYH] - s[XYL]; b->rhsAY[1] = s[YH] - s[YL];
        b->rhsBY[0] = s[YLXH] - s[XYH]; b->rhsBY[1] = s[YL] - s[YH];
    }
}

}  // namespace

// Solves one joint system for frames 1..n-1, with frame 0 fixed, built from all pair cells. It
// returns 0 even when the solve fails; callers see the failure in status bit 4, with the
// parameters then zero.
uint32_t LinearModel_solve(void* state) {
    if (!state) return COM_E_INVALID_ARG;
    LinearModelState* st = S(state);
    if (!st->pairSums || !st->params) return COM_E_INVALID_STATE;
    const int32_t n = st->frameCount, P = paramsPerFrame(st->code);
    const int32_t m = P * (n - 1);
    st->status = 0;
    memset(st->params, 0, sizeof(double) * m);
    // Sized in 64 bits: m * m doubles pass 2^32 bytes from m = 23171 on, which the heap cannot give.
    const uint64_t aBytes = 8ull * static_cast<uint64_t>(m) * static_cast<uint64_t>(m);
    const uint64_t gBytes = 8ull * static_cast<uint64_t>(m);
    double* A = aBytes <= 0xFFFFFFFFull ? static_cast<double*>(ComHeap_alloc(st->heap, static_cast<uint32_t>(aBytes)))
                                        : nullptr;
    double* g = A ? static_cast<double*>(ComHeap_alloc(st->heap, static_cast<uint32_t>(gBytes))) : nullptr;
    if (!A || !g) {
        if (A) ComHeap_free(st->heap, A);
        if (g) ComHeap_free(st->heap, g);
        st->status |= 4;
        MODELS_LOGE("linear model solve: no workspace for %d unknowns", m);
        return COM_E_NO_MEMORY;
    }
    memset(A, 0, static_cast<size_t>(aBytes));
    memset(g, 0, static_cast<size_t>(gBytes));
    Blocks b;
    // Each parameter group: x-row regressors at offset 0, y-row at offset R (translation: tx, ty).
    auto addBlock = [&](int32_t fa, int32_t fb, const double (*blk)[3], double sign, bool transpose) {
        // The x rows and the y rows of a frame receive the same block, and nothing couples them.
        // Frame f's unknowns start at P * (f - 1) because frame 0 has none. transpose serves the
        // lower-left copy of a cross block so that A stays symmetric.
        const int32_t r = b.r, oa = P * (fa - 1), ob = P * (fb - 1);
        for (int32_t row = 0; row < 2; ++row)
            for (int32_t i = 0; i < r; ++i)
                for (int32_t j = 0; j < r; ++j)
                    A[(oa + row * r + i) * m + ob + row * r + j] += sign * (transpose ? blk[j][i] : blk[i][j]);
    };
    // The x right side goes to the first R unknowns of frame f and the y right side to the next R.
    auto addRhs = [&](int32_t f, const double* rx, const double* ry) {
        const int32_t o = P * (f - 1);
        for (int32_t i = 0; i < b.r; ++i) {
            g[o + i] += rx[i];
            g[o + b.r + i] += ry[i];
        }
    };
    // Reference pairs: frame 0 is fixed, so only frame k's block and right side arise.
    for (int32_t k = 1; k < n; ++k) {
        blocksOf(st->code, cellOf(st, 0, k), &b);
        addBlock(k, k, b.hi, 1.0, false);
        addRhs(k, b.rhsRefX, b.rhsRefY);
    }
    // Other pairs a < c add both diagonal blocks, the negated cross block in both orders, and both
    // right sides.
    for (int32_t a = 1; a < n - 1; ++a)
        for (int32_t c = a + 1; c < n; ++c) {
            blocksOf(st->code, cellOf(st, a, c), &b);
            addBlock(a, a, b.lo, 1.0, false);
            addBlock(c, c, b.hi, 1.0, false);
            addBlock(a, c, b.cross, -1.0, false);
            addBlock(c, a, b.cross, -1.0, true);
            addRhs(a, b.rhsAX, b.rhsAY);
            addRhs(c, b.rhsBX, b.rhsBY);
        }
    // A nonzero return counts as a singular system and leaves status bit 4 and zero parameters.
    if (ModelSolve_ldlt(A, g, st->params, m, 1e-8) != 0) {
        st->status |= 4;
        memset(st->params, 0, sizeof(double) * m);
    }
    ComHeap_free(st->heap, g);
    ComHeap_free(st->heap, A);
    return 0;
}

uint32_t LinearModel_getStatus(void* state, uint32_t* out) {
    if (!state || !out) return COM_E_INVALID_ARG;
    *out = S(state)->status;
    return 0;
}

// Frame 0 is the identity. Other frames turn their fitted frame-k-to-frame-0 map into AffineQ15:
// translation is negated, and the other kinds are inverted when t offers invert. The map is then
// moved back from centred coordinates. A failed step recorded in s resets t to the identity, yet
// the call still returns 0.
uint32_t LinearModel_getTransform(void* state, MotionTransform* t, int32_t k) {
    if (!state || !t || !t->setIdentity) return COM_E_INVALID_ARG;
    if (k == 0) return t->setIdentity(t);
    LinearModelState* st = S(state);
    if (!st->params || k < 0 || k >= st->frameCount) return COM_E_INVALID_ARG;
    const double* p = st->params + static_cast<int64_t>(paramsPerFrame(st->code)) * (k - 1);
    AffineQ15 a;
    uint32_t s = 0;
    switch (st->code) {
        case 2:
            s |= AffineQ15_setIdentity(&a);
            // Example: p[0] = 2.5 gives 81920, so m02 = -81920.
            a.m02 = negSat32(roundQ15(p[0]));
            a.m12 = negSat32(roundQ15(p[1]));
            break;
        case 6: a = AffineQ15{roundQ15(p[0]), roundQ15(p[1]), roundQ15(p[2]), roundQ15(p[3]), roundQ15(p[4]), roundQ15(p[5])}; break;
        case 14: a = AffineQ15{32768, roundQ15(p[0]), roundQ15(p[1]), 0, roundQ15(p[2]), roundQ15(p[3])}; break;
        default: a = AffineQ15{roundQ15(p[0]), 0, roundQ15(p[1]), roundQ15(p[2]), 32768, roundQ15(p[3])}; break;
    }
    s |= MotionTransform_setParams(t, &a);
    if (st->code != 2 && t->invert) t->invert(t, t);
    // The negated centre undoes the centring that LinearModel_addMatch subtracted from every
    // point.
    s |= MotionTransform_recentre(t, t, negSat32(st->centreX), negSat32(st->centreY));
    if (s != 0) t->setIdentity(t);
    return 0;
}

// Renumbers the pair cells as if frame f were gone, leaving parameters and frameCount unchanged.
// Example with n = 4, f = 1: (0,1) <- (0,2), (0,2) <- (0,3), (1,2) <- (2,3). Cells always keep the
// lower frame in the L sums, so even f = 0 needs no exchange of L and H.
uint32_t LinearModel_removeFrame(void* state, int32_t f) {
    if (!state) return COM_E_INVALID_ARG;
    LinearModelState* st = S(state);
    const int32_t n = st->frameCount;
    if (!st->pairSums || f < 0 || f >= n) return COM_E_INVALID_ARG;
    const size_t bytes = sizeof(int64_t) * sumsPerCell(st->code);
    for (int32_t i = 0; i < f; ++i)
        for (int32_t j = f; j <= n - 2; ++j) memmove(cellOf(st, i, j), cellOf(st, i, j + 1), bytes);
    for (int32_t i = f; i <= n - 3; ++i)
        for (int32_t j = i + 1; j <= n - 2; ++j) memmove(cellOf(st, i, j), cellOf(st, i + 1, j + 1), bytes);
    return 0;
}

// Size of a LinearModel_saveState buffer. n < 1, or a total beyond 32 bits, yields 0xFFFFFFFF.
uint32_t LinearModel_stateBytes(uint32_t code, int32_t n) {
    if (n < 1) return 0xFFFFFFFFu;
    const uint64_t bytes = sizeof(LinearModelState) + sumBytesOf(code, n) + parBytesOf(code, n);
    return bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
}

// Writes the record, then the sums, then the parameters; out must hold LinearModel_stateBytes
// bytes. The record's pointers are written too but are replaced on restore.
uint32_t LinearModel_saveState(const void* state, void* out) {
    if (!state || !out) return COM_E_INVALID_ARG;
    const LinearModelState* st = static_cast<const LinearModelState*>(state);
    if (!st->pairSums || !st->params) return COM_E_INVALID_STATE;
    ModelStateWriter w{static_cast<uint8_t*>(out)};
    w.put(st, sizeof *st);
    w.put(st->pairSums, sumBytesOf(st->code, st->frameCount));
    w.put(st->params, parBytesOf(st->code, st->frameCount));
    return 0;
}

// The target must already be prepared with the same code and frame count. It keeps its own heap
// and arrays, and only their contents and the other fields come from the buffer.
uint32_t LinearModel_restoreState(void* state, const void* in) {
    if (!state || !in) return COM_E_INVALID_ARG;
    LinearModelState* st = S(state);
    ModelStateReader r{static_cast<const uint8_t*>(in)};
    LinearModelState saved;
    r.get(&saved, sizeof saved);
    if (!st->pairSums || !st->params || saved.code != st->code || saved.frameCount != st->frameCount)
        return COM_E_INVALID_STATE;
    saved.heap = st->heap;
    saved.pairSums = st->pairSums;
    saved.params = st->params;
    *st = saved;
    r.get(st->pairSums, sumBytesOf(st->code, st->frameCount));
    r.get(st->params, parBytesOf(st->code, st->frameCount));
    return 0;
}
