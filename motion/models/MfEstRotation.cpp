// Camera-rotation estimator: unit rays of a pinhole camera, moment sums per frame and pair, and
// Gauss-Newton on three angles a frame (R = Ry(t0) Rx(t1) Rz(t2)); the rotation motion models.
#include "motion/models/MfEstRotation.h"

#include <string.h>

#include "motion/common/ComMath.h"
#include "motion/common/ComStatus.h"
#include "motion/models/ModelSolve.h"
#include "motion/models/ModelState.h"
#include "motion/models/ModelsLog.h"

namespace {

const double kPi = 3.141592653589793;

MfEstRotation* RT(void* s) { return static_cast<MfEstRotation*>(s); }

// Writes the 3x3 identity in row-major order; every rotation that starts from, or falls back to,
// no rotation uses it.
void identity9(double* m) {
    memset(m, 0, 9 * sizeof(double));
    m[0] = m[4] = m[8] = 1;
}

// R = Ry(t0) Rx(t1) Rz(t2) and its three partial derivatives.
void rotationAndDerivatives(const double* t, double* R, double* D0, double* D1, double* D2) {
    const double c0 = ComMath_cos(t[0]), s0 = ComMath_sin(t[0]);
    const double c1 = ComMath_cos(t[1]), s1 = ComMath_sin(t[1]);
    const double c2 = ComMath_cos(t[2]), s2 = ComMath_sin(t[2]);
    R[0] = c0 * c2 + s0 * s1 * s2; R[1] = s0 * s1 * c2 - c0 * s2; R[2] = s0 * c1;
    R[3] = c1 * s2;                R[4] = c1 * c2;                R[5] = -s1;
    R[6] = c0 * s1 * s2 - s0 * c2; R[7] = c0 * s1 * c2 + s0 * s2; R[8] = c0 * c1;
    // Passing null for D0 computes only R. When D0 is given, D1 and D2 must also be writable
    // 9-double buffers.
    if (!D0) return;
    // dR/dt0 acts on rows through the Ry factor: row 0 of the derivative is row 2 of R, row 1 is
    // zero, and row 2 is minus row 0 of R.
    D0[0] = R[6]; D0[1] = R[7]; D0[2] = R[8];
    D0[3] = 0;    D0[4] = 0;    D0[5] = 0;
    D0[6] = -R[0]; D0[7] = -R[1]; D0[8] = -R[2];
    // dR/dt1 is written out term by term from the product. For example, D1[5] = -c1 is the
    // derivative of R[5] = -s1.
    D1[0] = s0 * c1 * s2; D1[1] = s0 * c1 * c2; D1[2] = -s0 * s1;
    D1[3] = -s1 * s2;     D1[4] = -s1 * c2;     D1[5] = -c1;
    D1[6] = c0 * c1 * s2; D1[7] = c0 * c1 * c2; D1[8] = -c0 * s1;
    // dR/dt2 acts on columns through the Rz factor: column 0 becomes column 1 of R, column 1
    // becomes minus column 0, and column 2 is zero.
    for (int r = 0; r < 3; ++r) {
        D2[3 * r] = R[3 * r + 1];
        D2[3 * r + 1] = -R[3 * r];
        D2[3 * r + 2] = 0;
    }
}

// X = A^T B (3x3, row-major).
void atb(const double* A, const double* B, double* X) {
    // Entry (p,q) is the dot product of column p of A with column q of B.
    for (int p = 0; p < 3; ++p)
        for (int q = 0; q < 3; ++q) X[3 * p + q] = A[p] * B[q] + A[3 + p] * B[3 + q] + A[6 + p] * B[6 + q];
}

// <S, X> over the six stored self moments (xx, xy, xz, yy, yz, zz).
double innerSelf(const double* S, const double* X) {
    // S holds only the upper triangle of a symmetric 3x3 matrix, so each off-diagonal moment is
    // paired with both mirrored entries of X. X itself need not be symmetric.
    return S[0] * X[0] + S[1] * (X[1] + X[3]) + S[2] * (X[2] + X[6]) + S[3] * X[4] + S[4] * (X[5] + X[7]) +
           S[5] * X[8];
}

// Frobenius inner product of two full 3x3 matrices, used with the nine cross moments.
double inner9(const double* M, const double* X) {
    double s = 0;
    for (int i = 0; i < 9; ++i) s += M[i] * X[i];
    return s;
}

// Ordinary row-major product C = A B. C must not alias A or B, because entries are written while
// the inputs are still being read.
void matMul3(const double* A, const double* B, double* C) {
    for (int p = 0; p < 3; ++p)
        for (int q = 0; q < 3; ++q) C[3 * p + q] = A[3 * p] * B[q] + A[3 * p + 1] * B[3 + q] + A[3 * p + 2] * B[6 + q];
}

// Builds a single-axis rotation: axis 0 about y, 1 about x, and any other value about z. The sign
// layout matches the factors in rotationAndDerivatives, so multiplying Y X Z with the same angles
// gives the same R.
void elementary(int axis, double t, double* M) {
    const double c = ComMath_cos(t), s = ComMath_sin(t);
    identity9(M);
    if (axis == 0) {  // y
        M[0] = c; M[2] = s; M[6] = -s; M[8] = c;
    } else if (axis == 1) {  // x
        M[4] = c; M[5] = -s; M[7] = s; M[8] = c;
    } else {  // z
        M[0] = c; M[1] = -s; M[3] = s; M[4] = c;
    }
}

// A match is accepted only once the sums exist and both frame numbers are in range and different.
// Frame 0 is allowed on either side.
bool framesOk(const MfEstRotation* e, int32_t a, int32_t b) {
    return e->frameSums && a >= 0 && b >= 0 && a < e->frameCount && b < e->frameCount && a != b;
}

}  // namespace

// Maps a pair 1 <= i < j <= n-1 of non-reference frames to a dense triangular index, row by row.
// With n=5: (1,2)->0, (1,4)->2, (2,3)->3, (3,4)->5. Pairs that involve frame 0 are not indexed
// here; their moments live in frameSums.
int32_t MfEstRotation_pairIndex(int32_t n, int32_t i, int32_t j) { return (n - 1) * (i - 1) - i * (i + 1) / 2 + (j - 1); }

// Sizes the four arrays for n frames. params holds 3 angles per non-reference frame plus one extra
// double. Each non-reference frame gets 15 doubles (120 bytes) of sums. The pair array gets 40
// bytes per ordered pair of non-reference frames, p = (n-1)(n-2), with a 40-byte floor when n=2.
// Flags get 3 bytes per frame. Always returns 0.
uint32_t MfEstRotation_arrayBytes(int32_t n, uint32_t* params, uint32_t* sums, uint32_t* pairs, uint32_t* flags) {
    const uint32_t v = static_cast<uint32_t>(n - 1), p = v * static_cast<uint32_t>(n - 2);
    *params = (3 * v + 1) * 8;
    *sums = v * 120;
    *pairs = p < 2 ? 40u : p * 40u;
    *flags = 3u * static_cast<uint32_t>(n);
    return 0;
}

// Each pointer is cleared only when the heap reports a successful free, so a failed free leaves it
// set.
void MfEstRotation_freeArrays(ComHeap* heap, void** sums, void** pairs, double** params, uint8_t** flags) {
    if (*sums && ComHeap_free(heap, *sums) == 0) *sums = nullptr;
    if (*pairs && ComHeap_free(heap, *pairs) == 0) *pairs = nullptr;
    if (*params && ComHeap_free(heap, *params) == 0) *params = nullptr;
    if (*flags && ComHeap_free(heap, *flags) == 0) *flags = nullptr;
}

// Either all four arrays are allocated and zero-filled, or none are kept. On any allocation
// failure the ones obtained are freed and every output is set to null.
bool MfEstRotation_takeArrays(ComHeap* heap, int32_t n, double** params, void** sums, void** pairs, uint8_t** flags) {
    uint32_t bp, bs, bq, bf;
    MfEstRotation_arrayBytes(n, &bp, &bs, &bq, &bf);
    *params = static_cast<double*>(ComHeap_alloc(heap, bp));
    *sums = ComHeap_alloc(heap, bs);
    *pairs = ComHeap_alloc(heap, bq);
    *flags = static_cast<uint8_t*>(ComHeap_alloc(heap, bf));
    if (*params && *sums && *pairs && *flags) {
        memset(*params, 0, bp);
        memset(*sums, 0, bs);
        memset(*pairs, 0, bq);
        memset(*flags, 0, bf);
        return true;
    }
    MfEstRotation_freeArrays(heap, sums, pairs, params, flags);
    *params = nullptr;
    *sums = *pairs = nullptr;
    *flags = nullptr;
    return false;
}

// Focal length in pixels from the diagonal field of view in degrees: f = (diagonal/2)/tan(fov/2),
// with the principal point at the image centre. For 640x480 and fov 90 the diagonal is 800, so f =
// 400 and (cx, cy) = (320, 240). The squares are summed in 64 bits so large sizes do not overflow.
void MfEstRotation_camera(int32_t width, int32_t height, double fov, double* f, double* cx, double* cy) {
    const int64_t ss = static_cast<int64_t>(width) * width + static_cast<int64_t>(height) * height;
    *f = ComMath_sqrt(static_cast<double>(ss)) * 0.5 / ComMath_tan(fov * kPi / 180.0 * 0.5);
    *cx = width * 0.5;
    *cy = height * 0.5;
}

// Solves H x = g for a symmetric 3x3 H by the adjugate, reading only upper-triangle entries, so
// the lower triangle may be left unfilled. It fails, leaving x untouched, when the absolute
// determinant is below 1e-8.
bool MfEstRotation_solve3(const double* H, const double* g, double* x) {
    const double h00 = H[0], h01 = H[1], h02 = H[2], h11 = H[4], h12 = H[5], h22 = H[8];
    const double det =
        h00 * h11 * h22 + 2 * h01 * h12 * h02 - h12 * (h00 * h12) - h02 * (h11 * h02) - h01 * (h22 * h01);
    if (det < 1e-8 && det > -1e-8) return false;
    const double q = 1.0 / det;
    x[0] = q * ((h11 * h22 - h12 * h12) * g[0] + (h12 * h02 - h22 * h01) * g[1] + (h01 * h12 - h11 * h02) * g[2]);
    x[1] = q * ((h12 * h02 - h22 * h01) * g[0] + (h00 * h22 - h02 * h02) * g[1] + (h02 * h01 - h00 * h12) * g[2]);
    x[2] = q * ((h01 * h12 - h11 * h02) * g[0] + (h02 * h01 - h00 * h12) * g[1] + (h00 * h11 - h01 * h01) * g[2]);
    return true;
}

// Sets up the record and the convergence tolerance that solve compares against the largest
// relative step.
uint32_t MfEstRotation_init(void* st, ComHeap* heap) {
    if (!st) return COM_E_INVALID_ARG;
    MfEstRotation* e = RT(st);
    MfEstRotation_initRecord(e, heap);
    e->tolerance = 1e-12;
    return 0;
}

uint32_t MfEstRotation_releaseArrays(MfEstRotation* e) {
    if (!e) return COM_E_INVALID_ARG;
    MfEstRotation_releaseRecordArrays(e);
    return 0;
}

uint32_t MfEstRotation_finalize(void* st) { return MfEstRotation_releaseArrays(RT(st)); }

// Existing arrays are released before n is checked, so an n outside 2..4096 leaves the estimator
// without arrays. Frame 0 is the reference and has no unknowns; every other frame starts with
// zeroed angles and sums.
uint32_t MfEstRotation_setFrameCount(void* st, uint32_t n32) {
    if (!st) return COM_E_INVALID_ARG;
    MfEstRotation* e = RT(st);
    MfEstRotation_releaseArrays(e);
    const int32_t n = static_cast<int32_t>(n32);
    if (n < 2 || n > 4096) return COM_E_INVALID_ARG;
    e->frameCount = n;
    void *sums, *pairs;
    if (!MfEstRotation_takeArrays(e->heap, n, &e->params, &sums, &pairs, &e->flags)) return COM_E_NO_MEMORY;
    e->frameSums = static_cast<double*>(sums);
    e->pairs = static_cast<MfEstRotationPair*>(pairs);
    Mat33_setIdentity(&e->referenceHomography);
    identity9(e->referenceRotation);
    return 0;
}

// Zeroes angles, sums and pair moments but keeps the flags and camera, so matches can be gathered
// again for the same frame count.
uint32_t MfEstRotation_clear(void* st) {
    if (!st) return COM_E_INVALID_ARG;
    MfEstRotation* e = RT(st);
    if (!e->frameSums) return COM_E_INVALID_STATE;
    uint32_t bp, bs, bq, bf;
    MfEstRotation_arrayBytes(e->frameCount, &bp, &bs, &bq, &bf);
    memset(e->params, 0, bp);
    memset(e->frameSums, 0, bs);
    memset(e->pairs, 0, bq);
    Mat33_setIdentity(&e->referenceHomography);
    e->referenceRotation[0] = e->referenceRotation[4] = e->referenceRotation[8] = 1.0;
    return 0;
}

// Builds fresh arrays for n2 frames and keeps the data of the first m = min(old, new) frames. If
// allocation fails, the estimator is unchanged. Pair entries are copied one by one because
// pairIndex depends on the frame count, so their positions move when n changes.
uint32_t MfEstRotation_resizeFrames(void* st, int32_t n2) {
    if (!st || n2 < 2 || n2 > 4096) return COM_E_INVALID_ARG;
    MfEstRotation* e = RT(st);
    double* params;
    void *sumsRaw, *pairsRaw;
    uint8_t* flags;
    if (!MfEstRotation_takeArrays(e->heap, n2, &params, &sumsRaw, &pairsRaw, &flags)) return COM_E_NO_MEMORY;
    double* sums = static_cast<double*>(sumsRaw);
    MfEstRotationPair* pairs = static_cast<MfEstRotationPair*>(pairsRaw);
    const int32_t n = e->frameCount, m = n < n2 ? n : n2;
    if (e->frameSums && m >= 1) {
        // Frame k uses params 3(k-1)..3(k-1)+2, so m frames need 3(m-1) doubles plus the trailing
        // one.
        memcpy(params, e->params, sizeof(double) * (3 * (m - 1) + 1));
        memcpy(sums, e->frameSums, sizeof(double) * 15 * (m - 1));
        for (int32_t i = 1; i < m; ++i)
            for (int32_t j = i + 1; j < m; ++j)
                pairs[MfEstRotation_pairIndex(n2, i, j)] = e->pairs[MfEstRotation_pairIndex(n, i, j)];
        memcpy(flags, e->flags, static_cast<size_t>(3 * m));
    }
    MfEstRotation_releaseArrays(e);
    MfEstRotation_adoptArrays(e, params, sums, pairs, flags, n2);
    return 0;
}

// Both sides must already have arrays for the same frame count. The copy then fills them in place
// without reallocating.
uint32_t MfEstRotation_copyFrom(void* dst, const void* src) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    MfEstRotation* d = RT(dst);
    const MfEstRotation* s = static_cast<const MfEstRotation*>(src);
    if (d->frameCount != s->frameCount) return COM_E_INVALID_STATE;
    if (!d->frameSums || !s->frameSums) return COM_E_INVALID_STATE;
    MfEstRotation_copyCamera(d, s);
    uint32_t bp, bs, bq, bf;
    MfEstRotation_arrayBytes(s->frameCount, &bp, &bs, &bq, &bf);
    memcpy(d->params, s->params, bp);
    memcpy(d->frameSums, s->frameSums, bs);
    memcpy(d->pairs, s->pairs, bq);
    memcpy(d->flags, s->flags, bf);
    d->referenceHomography = s->referenceHomography;
    memcpy(d->referenceRotation, s->referenceRotation, sizeof d->referenceRotation);
    return 0;
}

// Accumulates one weighted correspondence between a ray in frame fA and a ray in frame fB, and
// rejects zero-length rays before adding anything. Each non-reference frame's block of 15 holds
// its self moments w u u^T (6 values), then the cross moments w a b^T with frame 0 (9 values).
// Pairs of non-reference frames keep their cross moments and a match count in the pair array.
uint32_t MfEstRotation_addMatchRay(MfEstRotation* e, int32_t fA, int32_t fB, double xA, double yA, double zA,
                                   double xB, double yB, double zB, double w) {
    if (!e) return COM_E_INVALID_ARG;
    if (!framesOk(e, fA, fB)) return COM_E_INVALID_ARG;
    const double nA = ComMath_sqrt(xA * xA + yA * yA + zA * zA), nB = ComMath_sqrt(xB * xB + yB * yB + zB * zB);
    if (nA == 0 || nB == 0) return COM_E_INVALID_ARG;
    // Swapping both the frame numbers and the rays keeps the match unchanged, while the sums
    // always see the lower frame's ray as a.
    const bool swap = fA > fB;
    const int32_t i = swap ? fB : fA, j = swap ? fA : fB;
    double a[3] = {xA / nA, yA / nA, zA / nA}, b[3] = {xB / nB, yB / nB, zB / nB};
    if (swap) {
        for (int p = 0; p < 3; ++p) {
            const double t = a[p];
            a[p] = b[p];
            b[p] = t;
        }
    }
    // Adds the upper triangle of w u u^T in the order xx, xy, xz, yy, yz, zz that innerSelf reads.
    auto addSelf = [&](double* S, const double* u) {
        S[0] += (u[0] * w) * u[0];
        S[1] += (u[0] * w) * u[1];
        S[2] += (u[0] * w) * u[2];
        S[3] += (u[1] * w) * u[1];
        S[4] += (u[1] * w) * u[2];
        S[5] += (u[2] * w) * u[2];
    };
    double* Sj = e->frameSums + 15 * (j - 1);
    addSelf(Sj, b);
    double* C;
    // Frame 0 has the identity rotation and no unknowns, so its self moments are never stored. A
    // match with it only adds b's self moments and a b^T to frame j's block. For example, i=0 and
    // j=2 writes frameSums[15..20] and [21..29].
    if (i >= 1) {
        addSelf(e->frameSums + 15 * (i - 1), a);
        MfEstRotationPair& pr = e->pairs[MfEstRotation_pairIndex(e->frameCount, i, j)];
        ++pr.count;
        C = pr.c;
    } else {
        C = Sj + 6;
    }
    // Cross moment C[p][q] += w a[p] b[q]. Since a is always the lower frame's ray, the solver
    // reads rows as frame i and columns as frame j.
    for (int p = 0; p < 3; ++p)
        for (int q = 0; q < 3; ++q) C[3 * p + q] += (a[p] * w) * b[q];
    return 0;
}

// Turns pixel positions into camera rays (x - cx, y - cy, focal) using the values set by
// configure.
uint32_t MfEstRotation_addMatch(void* st, int32_t fA, int32_t fB, double xA, double yA, double xB, double yB,
                                double w) {
    if (!st) return COM_E_INVALID_ARG;
    MfEstRotation* e = RT(st);
    const double f = e->focal;
    return MfEstRotation_addMatchRay(e, fA, fB, xA - e->cx, yA - e->cy, f, xB - e->cx, yB - e->cy, f, w);
}

uint32_t MfEstRotation_addMatchInt(void* st, int32_t fA, int32_t xA, int32_t yA, int32_t fB, int32_t xB, int32_t yB,
                                   int32_t w) {
    // Integer pixel coordinates and weight are passed on as doubles without scaling.
    return MfEstRotation_addMatch(st, fA, fB, xA, yA, xB, yB, w);
}

// Coordinates and weight are Q15 fixed point, where 32768 means 1.0.
uint32_t MfEstRotation_addMatchQ15(void* st, int32_t fA, int32_t xA, int32_t yA, int32_t fB, int32_t xB, int32_t yB,
                                   int32_t w) {
    const double k = 1.0 / 32768;
    return MfEstRotation_addMatch(st, fA, fB, xA * k, yA * k, xB * k, yB * k, w * k);
}

// Gauss-Newton on all 3(n-1) angles for the cost sum of w |R_i a - R_j b|^2 with R_0 = I. Each
// pass rebuilds H = J^T J and g from the stored moments, solves H x = g and adds x to the angles.
// Failures show only in status: 1 factorisation failed, 2 singular 3x3, 3 no convergence in 100
// passes, 5 no workspace. Once the workspace exists the return value is 0.
uint32_t MfEstRotation_solve(void* st) {
    if (!st) return COM_E_INVALID_ARG;
    MfEstRotation* e = RT(st);
    if (!e->frameSums) return COM_E_INVALID_STATE;
    e->status = 0;
    const int32_t n = e->frameCount, N = 3 * (n - 1);
    // The workspace holds H (N*N), g and x (N each), and 36 doubles per non-reference frame for R
    // and its three derivatives.
    const uint32_t bytes = static_cast<uint32_t>(sizeof(double) * (static_cast<uint32_t>(N) * N + 2u * N + 36u * (n - 1)));
    double* ws = static_cast<double*>(ComHeap_alloc(e->heap, bytes));
    if (!ws) {
        e->status = 5;
        MODELS_LOGE("rotation solve: no workspace for %d unknowns", N);
        return COM_E_NO_MEMORY;
    }
    double* H = ws;
    double* g = H + N * N;
    double* x = g + N;
    double* Rs = x + N;  // per frame: R, D0, D1, D2
    for (int32_t iter = 0;;) {
        memset(H, 0, sizeof(double) * N * N);
        memset(g, 0, sizeof(double) * N);
        // Rotations and derivatives are recomputed from the current angles at the start of every
        // pass, because H and g depend on them.
        for (int32_t k = 1; k < n; ++k) {
            double* b = Rs + 36 * (k - 1);
            rotationAndDerivatives(e->params + 3 * (k - 1), b, b + 9, b + 18, b + 27);
        }
        // Diagonal block of frame k: H[a][c] = <S, D_a^T D_c> for c >= a only. g[a] = <C0, D_a> -
        // <S, R^T D_a>, which is the sum of (a - R b)·(D_a b) over matches with frame 0, minus the
        // self parts of this frame's pair matches.
        for (int32_t k = 1; k < n; ++k) {
            const double* b = Rs + 36 * (k - 1);
            const double* S = e->frameSums + 15 * (k - 1);
            const int32_t o = 3 * (k - 1);
            double X[9];
            for (int a = 0; a < 3; ++a) {
                for (int c = a; c < 3; ++c) {
                    atb(b + 9 * (a + 1), b + 9 * (c + 1), X);
                    H[(o + a) * N + o + c] = innerSelf(S, X);
                }
                atb(b, b + 9 * (a + 1), X);
                g[o + a] = inner9(S + 6, b + 9 * (a + 1)) - innerSelf(S, X);
            }
        }
        // Block of pair (i, j) with i < j: H = -<C, D_ia^T D_jc> goes above the diagonal only. The
        // cross terms of the residual R_i a - R_j b add to the gradients of both frames. A pair
        // with no matches gets a zero block and no gradient terms.
        for (int32_t i = 1; i < n; ++i)
            for (int32_t j = i + 1; j < n; ++j) {
                const MfEstRotationPair& pr = e->pairs[MfEstRotation_pairIndex(n, i, j)];
                const int32_t oi = 3 * (i - 1), oj = 3 * (j - 1);
                const double* bi = Rs + 36 * (i - 1);
                const double* bj = Rs + 36 * (j - 1);
                double X[9];
                for (int a = 0; a < 3; ++a)
                    for (int c = 0; c < 3; ++c) {
                        if (pr.count == 0) {
                            H[(oi + a) * N + oj + c] = 0;
                            continue;
                        }
                        atb(bi + 9 * (a + 1), bj + 9 * (c + 1), X);
                        H[(oi + a) * N + oj + c] = -inner9(pr.c, X);
                    }
                if (pr.count == 0) continue;
                for (int a = 0; a < 3; ++a) {
                    atb(bi + 9 * (a + 1), bj, X);
                    g[oi + a] += inner9(pr.c, X);
                    atb(bi, bj + 9 * (a + 1), X);
                    g[oj + a] += inner9(pr.c, X);
                }
            }
        // With two frames there are only three unknowns, solved in closed form. Larger systems go
        // through ModelSolve_ldlt.
        if (N == 3) {
            if (!MfEstRotation_solve3(H, g, x)) {
                e->status = 2;
                break;
            }
        } else {
            // The same 1e-16 is added to every diagonal entry and passed on as the factorisation
            // threshold.
            for (int32_t k = 0; k < N; ++k) H[k * N + k] += 1e-16;
            if (ModelSolve_ldlt(H, g, x, N, 1e-16) != 0) {
                e->status = 1;
                break;
            }
        }
        // The step is applied before the convergence test, so the last computed step is always
        // kept. The measure is the largest |x_t| / max(param_t, 1). For example, a step of 5e-13
        // on angle 0.3 gives 5e-13 and stops the loop, while a step of 6e-12 on angle 3 gives
        // 2e-12 and continues.
        double measure = 0;
        for (int32_t t = 0; t < N; ++t) {
            e->params[t] += x[t];
            const double th = e->params[t] > 1.0 ? e->params[t] : 1.0;
            const double v = (x[t] < 0 ? -x[t] : x[t]) / th;
            if (v > measure) measure = v;
        }
        if (measure < e->tolerance) break;
        // A failed solve leaves the angles from the previous pass. Reaching 100 passes keeps the
        // latest angles but marks status 3.
        if (++iter >= 100) {
            e->status = 3;
            break;
        }
    }
    ComHeap_free(e->heap, ws);
    return 0;
}

// Frame 0 always gets the identity. Other frames get the homography built from all three stored
// angles negated, for the configured size and field of view. Those negated angles are also written
// to out->e[0..2] afterwards.
uint32_t MfEstRotation_getMatrix(void* st, Mat33* out, int32_t k) {
    if (!st || !out) return COM_E_INVALID_ARG;
    MfEstRotation* e = RT(st);
    if (k == 0) return Mat33_setIdentity(out);
    if (k < 0 || k >= e->frameCount || !e->params) return COM_E_INVALID_ARG;
    const double* t = e->params + 3 * (k - 1);
    const uint32_t s = Mat33_rotationHomography(out, e->width, e->height, 0, -t[0], -t[1], -t[2], e->fieldOfView);
    out->e[0] = -t[0];
    out->e[1] = -t[1];
    out->e[2] = -t[2];
    return s;
}

// Same matrix as getMatrix, with each of its nine entries converted to Q15.
uint32_t MfEstRotation_getAffineQ15(void* st, int32_t* out, int32_t k) {
    if (!st || !out) return COM_E_INVALID_ARG;
    Mat33 m;
    const uint32_t s = MfEstRotation_getMatrix(st, &m, k);
    if (s) return s;
    for (int i = 0; i < 9; ++i) out[i] = MotionTransform_toQ15(m.m[i]);
    return 0;
}

// out is set to the identity before any check, so it holds the identity for frame 0 and for a
// rejected frame number. For k >= 1 it is Ry(-t0) Rx(-t1) Rz(-t2), in that order.
uint32_t MfEstRotation_getRotation(MfEstRotation* e, double* out, int32_t k) {
    if (!e || !out) return COM_E_INVALID_ARG;
    identity9(out);
    if (k == 0) return 0;
    if (k < 0 || k >= e->frameCount || !e->params) return COM_E_INVALID_ARG;
    const double* t = e->params + 3 * (k - 1);
    double Y[9], X[9], Z[9], T[9];
    elementary(0, -t[0], Y);
    elementary(1, -t[1], X);
    elementary(2, -t[2], Z);
    matMul3(Y, X, T);
    matMul3(T, Z, out);
    return 0;
}

// Accepts and ignores its inputs; initial values come only through setInitialMatrix.
uint32_t MfEstRotation_setInitialQ15(void*, const int32_t*, int32_t) { return 0; }

// Frame 0 sets the reference: its homography is kept and the reference rotation is taken from its
// inverse. Any other frame's homography is first made relative to that reference (H times the
// reference inverse), and the extracted angles are stored negated to match getMatrix. So frame 0
// must be set before the others.
uint32_t MfEstRotation_setInitialMatrix(void* st, const Mat33* H, int32_t k) {
    if (!st || !H) return COM_E_INVALID_ARG;
    MfEstRotation* e = RT(st);
    if (k < 0 || k >= e->frameCount || !e->params) return COM_E_INVALID_ARG;
    if (k == 0) {
        e->referenceHomography = *H;
        Mat33 inv;
        Mat33_invert(&inv, H);
        return Mat33_rotationFromHomography(e->referenceRotation, &inv, e->width, e->height, e->fieldOfView);
    }
    Mat33 refInv, M;
    Mat33_invert(&refInv, &e->referenceHomography);
    Mat33_multiply(&M, H, &refInv);
    double a = 0, b = 0, c = 0;
    const uint32_t s = Mat33_anglesFromHomography(&a, &b, &c, &M, e->width, e->height, e->fieldOfView);
    double* t = e->params + 3 * (k - 1);
    t[0] = -a;
    t[1] = -b;
    t[2] = -c;
    return s;
}

// Stores the image size and field of view and derives the focal length and principal point. Pixel
// matches use these values, so this must be called before addMatch.
uint32_t MfEstRotation_configure(void* st, int32_t width, int32_t height, double fov) {
    if (!st) return COM_E_INVALID_ARG;
    MfEstRotation* e = RT(st);
    e->width = width;
    e->height = height;
    e->fieldOfView = fov;
    MfEstRotation_camera(width, height, fov, &e->focal, &e->cx, &e->cy);
    return 0;
}

uint32_t MfEstRotation_getStatus(void* st, uint32_t* out) {
    if (!st || !out) return COM_E_INVALID_ARG;
    *out = static_cast<uint32_t>(RT(st)->status);
    return 0;
}

uint32_t MfEstRotation_resetPair(void*, int32_t, int32_t) { return COM_E_UNSUPPORTED; }

// Conjugates a pixel homography into ray space as K^-1 h K, then divides every entry by the focal
// length.
uint32_t MfEstRotation_rotationFromHomography(MfEstRotation* e, double* out, const double* h) {
    if (!e || !out || !h) return COM_E_INVALID_ARG;
    const double f = e->focal, cx = e->cx, cy = e->cy;
    const double Ki[9] = {1 / f, 0, -cx / f, 0, 1 / f, -cy / f, 0, 0, 1};
    const double K[9] = {f, 0, cx, 0, f, cy, 0, 0, 1};
    double T[9], U[9];
    matMul3(Ki, h, T);
    matMul3(T, K, U);
    for (int i = 0; i < 9; ++i) out[i] = U[i] / f;
    return 0;
}

// ---- rotation motion models (codes 3 and 18) ----

namespace {
RotationModelState* RM(void* s) { return static_cast<RotationModelState*>(s); }
}  // namespace

// Zeroes the state except for its code, which selects between the two rotation kinds. The focal
// length defaults to 1000 once the estimator is set up.
uint32_t RotationModel_init(void* state, ComHeap* heap) {
    if (!state || !heap) return COM_E_INVALID_ARG;
    const uint32_t code = RM(state)->code;
    memset(state, 0, sizeof(RotationModelState));
    RM(state)->code = code;
    const uint32_t s = MfEstRotation_init(&RM(state)->est, heap);
    if (!s) RM(state)->focal = 1000.0;
    return s;
}

uint32_t RotationModel_finalize(void* state) {
    if (!state) return COM_E_INVALID_ARG;
    return MfEstRotation_finalize(&RM(state)->est);
}

uint32_t RotationModel_setFocalLength(void* state, double focal) {
    if (!state) return COM_E_INVALID_ARG;
    RM(state)->focal = focal;
    return 0;
}

// For the other kind, the field of view is derived from the level size and focal length so that
// configure gives back the same focal length. For example, 640x480 with focal 400 gives atan2(400,
// 400) = 45 degrees, so fov is 90 and f is 400 again. The frame count is set last, which allocates
// the arrays.
uint32_t RotationModel_prepare(void* state, int32_t w, int32_t h, int32_t n) {
    if (!state) return COM_E_INVALID_ARG;
    RotationModelState* s = RM(state);
    uint32_t st;
    if (s->code == 3) {
        // The quaternion kind takes rays as given (no focal length): a nominal 2x2 camera, with the
        // value pi/2 passed where degrees are read, as the kind is defined.
        st = MfEstRotation_configure(&s->est, 2, 2, 1.5707963267948966);
    } else {
        s->levelWidth = w;
        s->levelHeight = h;
        const double fov = 2 * ComMath_atan2(ComMath_hypot(w, h) * 0.5, s->focal) * 180 / kPi;
        st = MfEstRotation_configure(&s->est, w, h, fov);
    }
    if (st) return st;
    return MfEstRotation_setFrameCount(&s->est, static_cast<uint32_t>(n));
}

// Drops what a non-reference frame has gathered: its whole block of 15 sums, including self
// moments from pairs, and every pair entry involving it, counts included. Its angles are kept, and
// other frames keep the self moments they got from matches with f.
uint32_t RotationModel_resetFrame(void* state, int32_t f) {
    if (!state) return COM_E_INVALID_ARG;
    MfEstRotation* e = &RM(state)->est;
    if (f == 0) return COM_E_UNSUPPORTED;
    if (f < 0 || f >= e->frameCount || !e->frameSums) return COM_E_INVALID_ARG;
    for (int32_t j = 0; j < e->frameCount; ++j) {
        if (j == f) continue;
        if (j == 0) {
            memset(e->frameSums + 15 * (f - 1), 0, 15 * sizeof(double));
        } else {
            const int32_t lo = j < f ? j : f, hi = j < f ? f : j;
            memset(&e->pairs[MfEstRotation_pairIndex(e->frameCount, lo, hi)], 0, sizeof(MfEstRotationPair));
        }
    }
    return 0;
}

// Code 18 reads Q15 pixel coordinates and maps them through the camera. The other kind treats the
// Q15 values as normalised image coordinates on the plane z = 1.
uint32_t RotationModel_addMatch(void* state, int32_t fA, int32_t xA, int32_t yA, int32_t fB, int32_t xB, int32_t yB,
                                int32_t w) {
    if (!state) return COM_E_INVALID_ARG;
    RotationModelState* s = RM(state);
    if (s->code == 18) return MfEstRotation_addMatchQ15(&s->est, fA, xA, yA, fB, xB, yB, w);
    const double k = 1.0 / 32768;
    return MfEstRotation_addMatchRay(&s->est, fA, fB, xA * k, yA * k, 1.0, xB * k, yB * k, 1.0, w);
}

// Like addMatch, but each point carries its own Q15 scale, wA or wB. The quaternion kind uses (x,
// y, w) directly as the ray. The other kind centres the pixels on the level and multiplies the
// focal length by w.
uint32_t RotationModel_addMatchScaled(void* state, int32_t fA, int32_t xA, int32_t yA, int32_t wA, int32_t fB,
                                      int32_t xB, int32_t yB, int32_t wB, int32_t w) {
    if (!state) return COM_E_INVALID_ARG;
    RotationModelState* s = RM(state);
    const double k = 1.0 / 32768;
    if (s->code == 3)
        return MfEstRotation_addMatchRay(&s->est, fA, fB, xA * k, yA * k, wA * k, xB * k, yB * k, wB * k, w);
    const double hw = s->levelWidth / 2.0, hh = s->levelHeight / 2.0, f = s->est.focal;
    return MfEstRotation_addMatchRay(&s->est, fA, fB, xA * k - hw, yA * k - hh, f * (wA * k), xB * k - hw, yB * k - hh,
                                     f * (wB * k), w);
}

// Code 18 takes the homography from the transform's parameters. The other kind copies its 3x3
// rotation and turns it into K R K^-1 for K = diag(f, f, 1), scaling entries 2 and 5 by f and
// entries 6 and 7 by 1/f. It then recentres the result by minus half the image size.
uint32_t RotationModel_setInitialTransform(void* state, const MotionTransform* t, int32_t k) {
    if (!state || !t) return COM_E_INVALID_ARG;
    RotationModelState* s = RM(state);
    Mat33 M;
    Mat33_setIdentity(&M);
    if (s->code == 18) {
        const uint32_t st = MotionTransform_getParams(t, &M);
        if (st) return st;
        return MfEstRotation_setInitialMatrix(&s->est, &M, k);
    }
    memcpy(M.m, t->params.quat.rot.m, sizeof M.m);
    const double f = s->est.focal;
    M.m[2] *= f;
    M.m[5] *= f;
    M.m[6] /= f;
    M.m[7] /= f;
    const uint32_t st = Mat33_recentre(&M, &M, -s->est.width / 2.0, -s->est.height / 2.0);
    if (st) return st;
    return MfEstRotation_setInitialMatrix(&s->est, &M, k);
}

uint32_t RotationModel_solve(void* state) {
    if (!state) return COM_E_INVALID_ARG;
    return MfEstRotation_solve(&RM(state)->est);
}

// Any nonzero estimator status is reported as 4; the call's own result is returned separately.
uint32_t RotationModel_getStatus(void* state, uint32_t* out) {
    if (!state || !out) return COM_E_INVALID_ARG;
    uint32_t s = 0;
    const uint32_t r = MfEstRotation_getStatus(&RM(state)->est, &s);
    *out = s != 0 ? 4u : 0u;
    return r;
}

// Code 18 returns the homography. Otherwise the rotation becomes a quaternion (x, y, z, w):
// magnitudes come from the diagonal, with negative arguments from rounding clamped to 0. The signs
// of x, y and z come from the antisymmetric part, and w stays nonnegative. The identity gives (0,
// 0, 0, 1).
uint32_t RotationModel_getTransform(void* state, MotionTransform* t, int32_t k) {
    if (!state || !t) return COM_E_INVALID_ARG;
    RotationModelState* s = RM(state);
    if (s->code == 18) {
        Mat33 M;
        const uint32_t st = MfEstRotation_getMatrix(&s->est, &M, k);
        return st ? st : MotionTransform_setParams(t, &M);
    }
    double R[9];
    const uint32_t st = MfEstRotation_getRotation(&s->est, R, k);
    if (st) return st;
    auto root = [](double v) { return 0.5 * ComMath_sqrt(v > 0 ? v : 0); };
    double q[4] = {root(1 + R[0] - R[4] - R[8]), root(1 - R[0] + R[4] - R[8]), root(1 - R[0] - R[4] + R[8]),
                   root(1 + R[0] + R[4] + R[8])};
    if (R[7] < R[5]) q[0] = -q[0];
    if (R[2] < R[6]) q[1] = -q[1];
    if (R[3] < R[1]) q[2] = -q[2];
    return MotionTransform_setParams(t, q);
}

// Removes frame f by shifting later frames' data down one place. Indices still use the old frame
// count, and neither the frame count nor the angles change here. When f is 0 and there are at
// least three frames, old frame 1 becomes the reference: each new frame k takes old frame k+1's
// self moments, and its reference cross moments come from old pair (1, k+1).
uint32_t RotationModel_removeFrame(void* state, int32_t f) {
    if (!state) return COM_E_INVALID_ARG;
    MfEstRotation* e = &RM(state)->est;
    const int32_t n = e->frameCount;
    if (f < 0 || f >= n || !e->frameSums) return COM_E_INVALID_ARG;
    if (f == 0 && n >= 3) {
        for (int32_t k = 1; k <= n - 2; ++k) {
            double* dst = e->frameSums + 15 * (k - 1);
            memcpy(dst, e->frameSums + 15 * k, 6 * sizeof(double));
            memcpy(dst + 6, e->pairs[MfEstRotation_pairIndex(n, 1, k + 1)].c, 9 * sizeof(double));
        }
    } else if (f >= 1 && f < n - 1) {
        memmove(e->frameSums + 15 * (f - 1), e->frameSums + 15 * f, sizeof(double) * 15 * (n - 1 - f));
    }
    // Pairs (i, j) with i < f and j >= f take the data of (i, j+1). Pairs with both frames at or
    // above f take the data of (i+1, j+1). Both loops run upward, so each source is read before it
    // is overwritten.
    for (int32_t i = 1; i < f; ++i)
        for (int32_t j = f; j <= n - 2; ++j)
            if (i < j) e->pairs[MfEstRotation_pairIndex(n, i, j)] = e->pairs[MfEstRotation_pairIndex(n, i, j + 1)];
    for (int32_t i = f > 1 ? f : 1; i <= n - 2; ++i)
        for (int32_t j = i + 1; j <= n - 2; ++j)
            e->pairs[MfEstRotation_pairIndex(n, i, j)] = e->pairs[MfEstRotation_pairIndex(n, i + 1, j + 1)];
    return 0;
}

// Size of a saved state for n frames: the state record followed by the four arrays, saturated to
// 0xFFFFFFFF. An n below 2 also returns that value.
uint32_t RotationModel_stateBytes(int32_t n) {
    if (n < 2) return 0xFFFFFFFFu;
    uint32_t bp, bs, bq, bf;
    MfEstRotation_arrayBytes(n, &bp, &bs, &bq, &bf);
    const uint64_t bytes = sizeof(RotationModelState) + static_cast<uint64_t>(bp) + bs + bq + bf;
    return bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
}

// Writes the record as raw bytes, pointers included, then the four arrays in the order
// restoreState reads them: params, sums, pairs, flags. out must hold stateBytes(frameCount) bytes.
uint32_t RotationModel_saveState(const void* state, void* out) {
    if (!state || !out) return COM_E_INVALID_ARG;
    const RotationModelState* s = static_cast<const RotationModelState*>(state);
    const MfEstRotation& e = s->est;
    if (!e.params || !e.frameSums || !e.pairs || !e.flags) return COM_E_INVALID_STATE;
    uint32_t bp, bs, bq, bf;
    MfEstRotation_arrayBytes(e.frameCount, &bp, &bs, &bq, &bf);
    ModelStateWriter w{static_cast<uint8_t*>(out)};
    w.put(s, sizeof *s);
    w.put(e.params, bp);
    w.put(e.frameSums, bs);
    w.put(e.pairs, bq);
    w.put(e.flags, bf);
    return 0;
}

// The saved record is accepted only when this state already has arrays for the same frame count;
// on a mismatch nothing changes. The saved heap and array pointers are replaced by this state's
// own before the record is copied, and the arrays are then filled in place.
uint32_t RotationModel_restoreState(void* state, const void* in) {
    if (!state || !in) return COM_E_INVALID_ARG;
    RotationModelState* s = RM(state);
    ModelStateReader r{static_cast<const uint8_t*>(in)};
    RotationModelState saved;
    r.get(&saved, sizeof saved);
    const MfEstRotation& e = s->est;
    if (!e.params || !e.frameSums || !e.pairs || !e.flags || saved.est.frameCount != e.frameCount)
        return COM_E_INVALID_STATE;
    saved.est.heap = e.heap;
    saved.est.params = e.params;
    saved.est.frameSums = e.frameSums;
    saved.est.pairs = e.pairs;
    saved.est.flags = e.flags;
    *s = saved;
    uint32_t bp, bs, bq, bf;
    MfEstRotation_arrayBytes(s->est.frameCount, &bp, &bs, &bq, &bf);
    r.get(s->est.params, bp);
    r.get(s->est.frameSums, bs);
    r.get(s->est.pairs, bq);
    r.get(s->est.flags, bf);
    return 0;
}
