// Homography estimator: per-pair moment sums of the matches and a Gauss-Newton fit of one
// homography per frame on the algebraic (cross-product) error, with a Gaussian-exponential prior
// on every parameter; and the homography motion model that centres coordinates on the level.
#include <string.h>

#include "motion/common/ComStatus.h"
#include "motion/models/MfEstimator.h"
#include "motion/models/ModelSolve.h"
#include "motion/models/ModelState.h"
#include "motion/models/ModelsLog.h"

namespace {

MfEstHomography* E(void* s) { return static_cast<MfEstHomography*>(s); }

// Monomials of degree 0..2 of a point: 1, x, y, x^2, x*y, y^2.
// kSumIndex[U][V] is the position in a pair cell of the sum of (u-monomial U) * (v-monomial V).
const int8_t kSumIndex[6][6] = {
    {0, 3, 4, 8, 10, 9},      {1, 11, 12, 21, 23, 22},  {2, 13, 14, 24, 26, 25},
    {5, 15, 16, 27, 29, 28},  {6, 17, 18, 30, 32, 31},  {7, 19, 20, 33, 35, 34},
};
// Monomial of the product of two components of (x, y, 1).
const int8_t kMono[3][3] = {{3, 4, 1}, {4, 5, 2}, {1, 2, 0}};

// Prior widths per parameter. The cost grows with (h - prior)^2 / width^2, so 1e10 leaves the
// translations (2 and 5) almost free and 0.001 holds the third-row terms (6 and 7) near their
// prior.
const double kDefaultWidths[8] = {1, 1, 1e10, 1, 1, 1e10, 0.001, 0.001};
// Identity with the ninth entry, always 1, left out.
const double kIdentity8[8] = {1, 0, 0, 0, 1, 0, 0, 0};

// (n-1)^2 cells of MFEST_HOMOGRAPHY_SUMS doubles, laid out as in cellIndex.
uint32_t cellCount(uint32_t n) { return (n - 1) * (n - 1); }

// Cell of the pair (a, b): reference pairs on the diagonal, others at row lo-1, column hi-1.
int64_t cellIndex(uint32_t n, int32_t a, int32_t b) {
    const int32_t lo = a < b ? a : b, hi = a < b ? b : a;
    // Example with n = 4: (0, 2) gives 1 * 4 = 4, the middle diagonal cell, and (1, 3) gives 0 * 3
    // + 2 = 2; the lower triangle holds no pair.
    if (lo == 0) return static_cast<int64_t>(hi - 1) * n;
    return static_cast<int64_t>(lo - 1) * (n - 1) + (hi - 1);
}

bool validPair(const MfEstHomography* e, int32_t a, int32_t b) {
    const int32_t n = static_cast<int32_t>(e->frameCount);
    // A usable pair needs allocated sums and two distinct frames, both in range.
    return e->pairSums && a >= 0 && b >= 0 && a < n && b < n && a != b;
}

// Zeroes all sums and resets frames 1..n-1 to identity parameters, identity prior and
// kDefaultWidths. prior and widths may be null for the projective estimator.
void setDefaults(double* sums, double* params, double* prior, double* widths, uint32_t n) {
    memset(sums, 0, sizeof(double) * MFEST_HOMOGRAPHY_SUMS * cellCount(n));
    for (uint32_t k = 0; k + 1 < n; ++k) {
        memcpy(params + 8 * k, kIdentity8, sizeof kIdentity8);
        if (prior) memcpy(prior + 8 * k, kIdentity8, sizeof kIdentity8);
        if (widths) memcpy(widths + 8 * k, kDefaultWidths, sizeof kDefaultWidths);
    }
}

// The estimator's four arrays; prior and widths exist only without the projective flag.
struct Arrays {
    double* sums;
    double* params;
    double* prior;
    double* widths;
};

// Frees each non-null array and clears its pointer only when ComHeap_free reports success.
void freeArrays(ComHeap* heap, Arrays* a) {
    double** p[4] = {&a->sums, &a->params, &a->prior, &a->widths};
    for (double** q : p)
        if (*q && ComHeap_free(heap, *q) == 0) *q = nullptr;
}

// Allocates a complete set for n frames or none. Sizes beyond 32 bits or n < 1 are refused, and a
// partial allocation is released. Example: n = 3 gives per-frame arrays of 2 * 8 * 8 = 128 bytes.
uint32_t takeArrays(ComHeap* heap, uint32_t n, Arrays* a, bool priors) {
    const uint64_t cells = static_cast<uint64_t>(cellCount(n)) * MFEST_HOMOGRAPHY_SUMS * sizeof(double);
    const uint64_t per = static_cast<uint64_t>(n - 1) * 8 * sizeof(double);
    a->sums = a->params = a->prior = a->widths = nullptr;
    if (n < 1 || cells > 0xFFFFFFFFull || per > 0xFFFFFFFFull) return COM_E_INVALID_ARG;
    a->sums = static_cast<double*>(ComHeap_alloc(heap, static_cast<uint32_t>(cells)));
    a->params = static_cast<double*>(ComHeap_alloc(heap, static_cast<uint32_t>(per)));
    if (priors) {
        a->prior = static_cast<double*>(ComHeap_alloc(heap, static_cast<uint32_t>(per)));
        a->widths = static_cast<double*>(ComHeap_alloc(heap, static_cast<uint32_t>(per)));
    }
    if (!a->sums || !a->params || (priors && (!a->prior || !a->widths))) {
        freeArrays(heap, a);
        return COM_E_NO_MEMORY;
    }
    return 0;
}

// out[0..7] = adj(M) / (M0 M4 - M1 M3) for M with M[8] taken as 1; false when that is below 1e-16.
bool adjugateOverDet(const double* M, double* out) {
    // The adjugate's last entry is M0 M4 - M1 M3, so dividing by it gives the inverse of M scaled
    // to end in 1. Example: a translation (1, 0, tx; 0, 1, ty; 0, 0) has d = 1, out[2] = -tx and
    // out[5] = -ty.
    const double d = M[0] * M[4] - M[1] * M[3];
    if (d < 1e-16 && d > -1e-16) return false;
    out[0] = (M[4] - M[7] * M[5]) / d;
    out[1] = (M[7] * M[2] - M[1]) / d;
    out[2] = (M[1] * M[5] - M[4] * M[2]) / d;
    out[3] = (M[6] * M[5] - M[3]) / d;
    out[4] = (M[0] - M[6] * M[2]) / d;
    out[5] = (M[3] * M[2] - M[0] * M[5]) / d;
    out[6] = (M[3] * M[7] - M[4] * M[6]) / d;
    out[7] = (M[1] * M[6] - M[0] * M[7]) / d;
    return true;
}


// ---- pair cost and derivatives from the moment sums ----

typedef double M3[3][3];

// T[i][k][j][l] = sum w a_i a_k b_j b_l with a = (ux, uy, 1), b = (vx, vy, 1).
struct Moments {
    // Indices i and k run over the u point, j and l over the v point.
    double T[3][3][3][3];
};

void momentsOf(const double* cell, Moments* m) {
    // a_i a_k is the u monomial kMono[i][k] and b_j b_l the v one; for example, i = 0, k = 1 is
    // x*y, monomial 4.
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k)
            for (int j = 0; j < 3; ++j)
                for (int l = 0; l < 3; ++l) m->T[i][k][j][l] = cell[kSumIndex[kMono[i][k]][kMono[j][l]]];
}

// sum w (a^T X b)(a^T Y b).
double inner(const Moments& m, const M3& X, const M3& Y) {
    // Uses (a^T X b)(a^T Y b) = sum of X[i][j] Y[k][l] a_i a_k b_j b_l, so the moments give the
    // weighted sum without the points. Zero entries of X are skipped because the derivative
    // matrices are mostly zero.
    double s = 0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            if (X[i][j] == 0) continue;
            double t = 0;
            for (int k = 0; k < 3; ++k)
                for (int l = 0; l < 3; ++l) t += Y[k][l] * m.T[i][k][j][l];
            s += X[i][j] * t;
        }
    return s;
}

// Rows of the 3x3 matrix of eight parameters with the ninth entry 1; a null h stands for frame 0's
// identity.
void rowsOf(const double* h, double P[3][3]) {
    const double I[8] = {1, 0, 0, 0, 1, 0, 0, 0};
    if (!h) h = I;
    for (int c = 0; c < 3; ++c) {
        P[0][c] = h[c];
        P[1][c] = h[3 + c];
        P[2][c] = c < 2 ? h[6 + c] : 1.0;
    }
}

// X = s * p q^T.
void outer(M3& X, const double* p, const double* q, double s) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) X[i][j] = s * (p[i] * q[j]);
}

const double kUnit[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};

// Residual matrices r1 = a^T R1 b, r2 = a^T R2 b and the derivative matrices of both residuals
// with respect to the eight parameters of the u frame (Du) and of the v frame (Dv).
struct PairTerms {
    M3 R1, R2;
    M3 Du1[8], Du2[8], Dv1[8], Dv2[8];
};

// a^T (p q^T) b = (p.a)(q.b), so r1 = (Hu u)_x (Hv v)_3 - (Hu u)_3 (Hv v)_x, and r2 is the same
// with y. Both vanish when the two frames map their points to one projective point. Parameters
// 0..2 enter only r1, 3..5 only r2, and 6 and 7 enter both.
void pairTerms(const double* hu, const double* hv, PairTerms* t) {
    double P[3][3], Q[3][3];
    rowsOf(hu, P);
    rowsOf(hv, Q);
    M3 a, b;
    outer(a, P[0], Q[2], 1.0);
    outer(b, P[2], Q[0], 1.0);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) t->R1[i][j] = a[i][j] - b[i][j];
    outer(a, P[1], Q[2], 1.0);
    outer(b, P[2], Q[1], 1.0);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) t->R2[i][j] = a[i][j] - b[i][j];
    memset(t->Du1, 0, sizeof t->Du1);
    memset(t->Du2, 0, sizeof t->Du2);
    memset(t->Dv1, 0, sizeof t->Dv1);
    memset(t->Dv2, 0, sizeof t->Dv2);
    for (int c = 0; c < 3; ++c) {
        outer(t->Du1[c], kUnit[c], Q[2], 1.0);
        outer(t->Du2[3 + c], kUnit[c], Q[2], 1.0);
        outer(t->Dv1[c], P[2], kUnit[c], -1.0);
        outer(t->Dv2[3 + c], P[2], kUnit[c], -1.0);
    }
    for (int c = 0; c < 2; ++c) {
        outer(t->Du1[6 + c], kUnit[c], Q[0], -1.0);
        outer(t->Du2[6 + c], kUnit[c], Q[1], -1.0);
        outer(t->Dv1[6 + c], P[0], kUnit[c], 1.0);
        outer(t->Dv2[6 + c], P[1], kUnit[c], 1.0);
    }
}

struct PriorTerms {
    double gp[8], hp[8], inv2s2[8];
};

// Everything is zero without widths, so the projective fit has no prior. Example: width 0.001 and
// h - prior = 0.0001 give gp = 2e-4 / 1e-6 = 200 and inv2s2 = 2e6.
void priorTerms(const MfEstHomography* e, int32_t frame, PriorTerms* p) {
    if (!e->widths) {
        memset(p, 0, sizeof *p);
        return;
    }
    const double* h = e->params + 8 * (frame - 1);
    const double* pr = e->prior + 8 * (frame - 1);
    const double* s = e->widths + 8 * (frame - 1);
    for (int j = 0; j < 8; ++j) {
        const double d = h[j] - pr[j], s2 = s[j] * s[j];
        p->gp[j] = 2 * d / s2;
        p->inv2s2[j] = 2 / s2;
        p->hp[j] = p->inv2s2[j] + p->gp[j] * p->gp[j];
    }
}

// Adds one frame's diagonal block and (unless g is null) gradient of a pair.
void addDiagonal(double* A, double* g, int32_t m, int32_t off, const Moments& mo, const M3* D1, const M3* D2,
                 const PairTerms& t, double En, const PriorTerms& p) {
    // G is the gradient of the pair cost En. The entries are the Gauss-Newton Hessian and gradient
    // of En * exp(sum (h - prior)^2 / width^2) over this frame, with the exponential factor
    // divided out; that is where the G gp and En gp gp terms come from. g receives the negated
    // gradient.
    double G[8];
    for (int i = 0; i < 8; ++i) G[i] = inner(mo, D1[i], t.R1) + inner(mo, D2[i], t.R2);
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 8; ++j) {
            const double jtj = inner(mo, D1[i], D1[j]) + inner(mo, D2[i], D2[j]);
            double v = jtj + G[i] * p.gp[j] + p.gp[i] * G[j] + En * (p.gp[i] * p.gp[j]);
            if (i == j) v += En * p.inv2s2[i];
            A[(off + i) * m + off + j] += v;
        }
        if (g) g[off + i] -= G[i] + En * p.gp[i];
    }
}

}  // namespace

double* MfEstHomography_pairCell(MfEstHomography* e, int32_t a, int32_t b) {
    // Null for an invalid pair, including unallocated sums; the order of a and b does not matter.
    if (!e || !validPair(e, a, b)) return nullptr;
    return e->pairSums + cellIndex(e->frameCount, a, b) * MFEST_HOMOGRAPHY_SUMS;
}

uint32_t MfEstHomography_init(void* st, ComHeap* heap) {
    if (!st) return COM_E_INVALID_ARG;
    MfEstHomography* e = E(st);
    memset(e, 0, sizeof *e);
    // Status 4 marks an estimator that has not solved yet. The memset leaves the projective flag
    // off.
    e->status = 4;
    e->heap = heap;
    return 0;
}

// The projective estimator has no prior arrays, uses Cholesky instead of LDLT, and solves two
// frames directly.
uint32_t MfEstMode2_init(void* st, ComHeap* heap) {
    const uint32_t s = MfEstHomography_init(st, heap);
    if (!s) E(st)->projective = 1;
    return s;
}

uint32_t MfEstMode2_setFrameCount(void* st, uint32_t n) {
    if (!st) return COM_E_INVALID_ARG;
    // The flag is forced before sizing so that no prior arrays are allocated.
    E(st)->projective = 1;
    return MfEstHomography_setFrameCount(st, n);
}

uint32_t MfEstHomography_finalize(void* st) {
    if (!st) return COM_E_INVALID_ARG;
    MfEstHomography* e = E(st);
    Arrays a = {e->pairSums, e->params, e->prior, e->widths};
    freeArrays(e->heap, &a);
    e->pairSums = a.sums; e->params = a.params; e->prior = a.prior; e->widths = a.widths;
    return 0;
}

// Drops all earlier data and sizes the arrays for n frames with default contents. frameCount is
// recorded even when allocation fails, and the arrays are then null.
uint32_t MfEstHomography_setFrameCount(void* st, uint32_t n) {
    if (!st) return COM_E_INVALID_ARG;
    MfEstHomography* e = E(st);
    MfEstHomography_finalize(e);
    e->frameCount = n;
    Arrays a;
    const uint32_t s = takeArrays(e->heap, n, &a, !e->projective);
    if (s) return s;
    e->pairSums = a.sums; e->params = a.params; e->prior = a.prior; e->widths = a.widths;
    setDefaults(a.sums, a.params, a.prior, a.widths, n);
    return 0;
}

// Resets sums and per-frame arrays to their defaults without reallocating.
uint32_t MfEstHomography_clear(void* st) {
    if (!st) return COM_E_INVALID_ARG;
    MfEstHomography* e = E(st);
    if (!e->pairSums) return COM_E_INVALID_STATE;
    setDefaults(e->pairSums, e->params, e->prior, e->widths, e->frameCount);
    return 0;
}

// The new set is built before the old one is touched, so a failure leaves the estimator as it was.
// The first keep - 1 frames' arrays and the cells among frames 0..keep-1 carry over. Added frames
// start at identity with kDefaultWidths. Example, 5 to 3 frames: two frames carry over, and a 2 x
// 2 block of cells is read with stride 4 and written with stride 2.
uint32_t MfEstHomography_resizeFrames(void* st, int32_t n2) {
    if (!st || n2 < 1) return COM_E_INVALID_ARG;
    MfEstHomography* e = E(st);
    const uint32_t n = e->frameCount, m = static_cast<uint32_t>(n2);
    Arrays a;
    const uint32_t s = takeArrays(e->heap, m, &a, !e->projective);
    if (s) return s;
    setDefaults(a.sums, a.params, a.prior, a.widths, m);
    const uint32_t keep = (n < m ? n : m);
    if (e->pairSums && keep >= 2) {
        const uint32_t kf = keep - 1;
        memcpy(a.params, e->params, sizeof(double) * 8 * kf);
        if (a.prior) memcpy(a.prior, e->prior, sizeof(double) * 8 * kf);
        if (a.widths) memcpy(a.widths, e->widths, sizeof(double) * 8 * kf);
        for (uint32_t i = 0; i < kf; ++i)
            for (uint32_t j = 0; j < kf; ++j)
                memcpy(a.sums + (static_cast<uint64_t>(i) * (m - 1) + j) * MFEST_HOMOGRAPHY_SUMS,
                       e->pairSums + (static_cast<uint64_t>(i) * (n - 1) + j) * MFEST_HOMOGRAPHY_SUMS,
                       sizeof(double) * MFEST_HOMOGRAPHY_SUMS);
    }
    MfEstHomography_finalize(e);
    e->pairSums = a.sums; e->params = a.params; e->prior = a.prior; e->widths = a.widths;
    e->frameCount = m;
    return 0;
}

// dst is resized first when its count differs or it has no arrays. Prior and widths are copied
// only when both sides have them; a projective side has neither.
uint32_t MfEstHomography_copyFrom(void* dst, const void* src) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    MfEstHomography* d = E(dst);
    const MfEstHomography* s = static_cast<const MfEstHomography*>(src);
    uint32_t st = 0;
    if (d->frameCount != s->frameCount || !d->pairSums) {
        st = MfEstHomography_setFrameCount(d, s->frameCount);
        if (st) return st;
    }
    if (!s->pairSums) return COM_E_INVALID_STATE;
    const uint32_t n = s->frameCount;
    memcpy(d->pairSums, s->pairSums, sizeof(double) * MFEST_HOMOGRAPHY_SUMS * cellCount(n));
    memcpy(d->params, s->params, sizeof(double) * 8 * (n - 1));
    if (d->prior && s->prior) memcpy(d->prior, s->prior, sizeof(double) * 8 * (n - 1));
    if (d->widths && s->widths) memcpy(d->widths, s->widths, sizeof(double) * 8 * (n - 1));
    return st;
}

// Adds w times each u monomial times each v monomial to the pair cell. Example: fA = 0, fB = 3
// makes u frame 3's point, and fA = 2, fB = 1 makes u frame 1's point.
uint32_t MfEstHomography_addMatch(void* st, int32_t fA, int32_t fB, double xA, double yA, double xB, double yB,
                                  double w) {
    if (!st) return COM_E_INVALID_ARG;
    MfEstHomography* e = E(st);
    if (!validPair(e, fA, fB)) return COM_E_INVALID_ARG;
    // u: the frame-k point of a reference pair (0, k), else the point of the lower frame.
    const bool aIsU = (fA != 0 && fB != 0) ? fA < fB : fA != 0;
    const double ux = aIsU ? xA : xB, uy = aIsU ? yA : yB, vx = aIsU ? xB : xA, vy = aIsU ? yB : yA;
    const double mu[6] = {1, ux, uy, ux * ux, ux * uy, uy * uy};
    const double mv[6] = {1, vx, vy, vx * vx, vx * vy, vy * vy};
    double* c = MfEstHomography_pairCell(e, fA, fB);
    if (e->projective) {
        // The projective estimator forms each term as a chain from the weight: a point-1 (u) or
        // point-2 (v) coordinate times w, then further coordinates one at a time, the point-2 ones
        // last; the four-factor terms continue the three-factor ones.
        double t[MFEST_HOMOGRAPHY_SUMS];
        // Each t[i] lands where the loop below would put it; for example, t[11] = vx ux w is
        // kSumIndex[1][1]. Only the order of multiplication, and so the rounding, differs.
        const double x1w = ux * w, y1w = uy * w, x2w = vx * w, y2w = vy * w;
        t[0] = w;
        t[1] = x1w; t[2] = y1w; t[3] = x2w; t[4] = y2w;
        t[5] = ux * x1w; t[6] = uy * x1w; t[7] = uy * y1w;
        t[8] = vx * x2w; t[9] = vy * y2w; t[10] = vy * x2w;
        t[11] = vx * x1w; t[12] = vy * x1w; t[13] = vx * y1w; t[14] = vy * y1w;
        t[15] = vx * t[5]; t[16] = vy * t[5]; t[17] = vx * t[6]; t[18] = vy * t[6];
        t[19] = vx * t[7]; t[20] = vy * t[7];
        t[21] = vx * t[11]; t[23] = vy * t[11]; t[22] = vy * t[12];
        t[24] = vx * t[13]; t[26] = vy * t[13]; t[25] = vy * t[14];
        t[27] = vx * t[15]; t[29] = vy * t[15]; t[28] = vy * t[16];
        t[30] = vx * t[17]; t[32] = vy * t[17]; t[31] = vy * t[18];
        t[33] = vx * t[19]; t[35] = vy * t[19]; t[34] = vy * t[20];
        for (int i = 0; i < MFEST_HOMOGRAPHY_SUMS; ++i) c[i] += t[i];
        return 0;
    }
    for (int U = 0; U < 6; ++U)
        for (int V = 0; V < 6; ++V) c[kSumIndex[U][V]] += w * (mu[U] * mv[V]);
    return 0;
}

// Returns h - N a for a reference cell. h holds the cross sums, e.g. h[0] = sum w ux vx and h[6] =
// -sum w ux (vx^2 + vy^2). At a = 0 the result is h itself; at any other a it is the right side
// whose step moves a to N^-1 h.
void MfEstMode2_referenceRightSide(const double* S, const double* a, double* out) {
    // The normal matrix N of a reference cell, full and symmetric: each entry a sum of the cell with
    // its sign (0: no entry), or one of the three sums of two sums of the a6/a7 rows.
    enum { A66 = 40, A67 = 41, A77 = 42 };
    struct Entry {
        int8_t sum;
        int8_t sign;
    };
    static const Entry kN[8][8] = {
        {{5, 1}, {6, 1}, {1, 1}, {0, 0}, {0, 0}, {0, 0}, {15, -1}, {17, -1}},
        {{6, 1}, {7, 1}, {2, 1}, {0, 0}, {0, 0}, {0, 0}, {17, -1}, {19, -1}},
        {{1, 1}, {2, 1}, {0, 1}, {0, 0}, {0, 0}, {0, 0}, {11, -1}, {13, -1}},
        {{0, 0}, {0, 0}, {0, 0}, {5, 1}, {6, 1}, {1, 1}, {16, -1}, {18, -1}},
        {{0, 0}, {0, 0}, {0, 0}, {6, 1}, {7, 1}, {2, 1}, {18, -1}, {20, -1}},
        {{0, 0}, {0, 0}, {0, 0}, {1, 1}, {2, 1}, {0, 1}, {12, -1}, {14, -1}},
        {{15, -1}, {17, -1}, {11, -1}, {16, -1}, {18, -1}, {12, -1}, {A66, 1}, {A67, 1}},
        {{17, -1}, {19, -1}, {13, -1}, {18, -1}, {20, -1}, {14, -1}, {A67, 1}, {A77, 1}},
    };
    const double h[8] = {S[11], S[13], S[3], S[12], S[14], S[4], -(S[21] + S[22]), -(S[24] + S[25])};
    for (int r = 0; r < 8; ++r) {
        // (N a)_r: the row's products a_c times its entry, in column order, a negated entry's
        // product subtracted.
        double na = 0;
        for (int c = 0; c < 8; ++c) {
            const Entry en = kN[r][c];
            if (en.sign == 0) continue;
            // The codes past the cell sums stand for pairs of sums; for example, A66 = S[27] +
            // S[28] is u x^2 against v x^2 plus u x^2 against v y^2.
            const double v = en.sum == A66 ? S[27] + S[28] : en.sum == A67 ? S[30] + S[31]
                           : en.sum == A77 ? S[33] + S[34] : S[en.sum];
            if (en.sign > 0) na += a[c] * v;
            else na -= a[c] * v;
        }
        out[r] = h[r] - na;
    }
}

uint32_t MfEstHomography_addMatchQ15(void* st, int32_t fA, int32_t xA, int32_t yA, int32_t fB, int32_t xB,
                                     int32_t yB, int32_t w) {
    // Q15 coordinates and weight become doubles; for example, 49152 becomes 1.5.
    const double k = 1.0 / 32768;
    return MfEstHomography_addMatch(st, fA, fB, xA * k, yA * k, xB * k, yB * k, w * k);
}

uint32_t MfEstHomography_addMatchInt(void* st, int32_t fA, int32_t xA, int32_t yA, int32_t fB, int32_t xB,
                                     int32_t yB, int32_t w) {
    // Integer coordinates and weights are exact in doubles, and so are the weighted products that
    // the sums are built from (64-bit integer products below 2^53), so the double path serves.
    return MfEstHomography_addMatch(st, fA, fB, xA, yA, xB, yB, w);
}

// Gauss-Newton over frames 1..n-1 with frame 0 fixed. Each round rebuilds the system at the
// current parameters and adds the step. The final status is 0 on convergence, 1 for a singular
// system (parameters keep the previous round's values), 3 after 100 rounds without convergence,
// and 5 without workspace.
uint32_t MfEstHomography_solve(void* st) {
    if (!st) return COM_E_INVALID_ARG;
    MfEstHomography* e = E(st);
    if (!e->pairSums) return COM_E_INVALID_STATE;
    e->status = 0;
    const int32_t n = static_cast<int32_t>(e->frameCount);
    const int32_t m = 8 * (n - 1);
    if (m < 1) return 0;
    // m^2 doubles for the matrix plus three vectors of m: gradient, saved parameters and step.
    // Example: n = 3 gives m = 16 and (256 + 48) * 8 = 2432 bytes.
    const uint64_t bytes = (static_cast<uint64_t>(m) * m + 3u * m) * sizeof(double);
    double* ws = bytes <= 0xFFFFFFFFull ? static_cast<double*>(ComHeap_alloc(e->heap, static_cast<uint32_t>(bytes)))
                                        : nullptr;
    if (!ws) {
        e->status = 5;
        MODELS_LOGE("homography solve: no workspace for %d unknowns", m);
        return COM_E_NO_MEMORY;
    }
    double* A = ws;
    double* g = A + static_cast<int64_t>(m) * m;
    double* saved = g + m;
    double* delta = saved + m;
    PairTerms t;
    Moments mo;
    // The projective fit of two frames is one linear least-squares problem, solved directly: its
    // system is formed at zero parameters, where the matrix is the normal matrix and the right
    // side the normal equations' right side, and its solution replaces the parameters whatever
    // they were before.
    const bool direct = e->projective && n == 2;
    static const double kZero8[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int32_t iter = 0;;) {
        // saved holds the round's starting parameters for the convergence test.
        memcpy(saved, e->params, sizeof(double) * m);
        memset(A, 0, sizeof(double) * m * m);
        memset(g, 0, sizeof(double) * m);
        // Reference pair (0, a): frame 0's matrix is the identity (null), and only frame a's
        // derivatives enter.
        for (int32_t a = 1; a < n; ++a) {
            const double* ha = direct ? kZero8 : e->params + 8 * (a - 1);
            PriorTerms pa;
            priorTerms(e, a, &pa);
            const int32_t oa = 8 * (a - 1);
            momentsOf(MfEstHomography_pairCell(e, 0, a), &mo);
            pairTerms(ha, nullptr, &t);
            double En = 0.5 * (inner(mo, t.R1, t.R1) + inner(mo, t.R2, t.R2));
            if (e->projective) {
                // The projective fit's reference block is linear: its matrix is the normal matrix N,
                // its right side h - N a at the frame's coefficients.
                addDiagonal(A, nullptr, m, oa, mo, t.Du1, t.Du2, t, En, pa);
                double rs[8];
                MfEstMode2_referenceRightSide(MfEstHomography_pairCell(e, 0, a), ha, rs);
                for (int i = 0; i < 8; ++i) g[oa + i] += rs[i];
            } else {
                addDiagonal(A, g, m, oa, mo, t.Du1, t.Du2, t, En, pa);
            }
            // Pair (a, b) adds both diagonal blocks, then a mixed block at (a, b) and (b, a) to
            // keep A symmetric. The mixed prior terms pair frame a's prior with frame b's
            // gradient, and the reverse.
            for (int32_t b = a + 1; b < n; ++b) {
                const double* hb = e->params + 8 * (b - 1);
                PriorTerms pb;
                priorTerms(e, b, &pb);
                const int32_t ob = 8 * (b - 1);
                momentsOf(MfEstHomography_pairCell(e, a, b), &mo);
                pairTerms(ha, hb, &t);
                En = 0.5 * (inner(mo, t.R1, t.R1) + inner(mo, t.R2, t.R2));
                addDiagonal(A, g, m, oa, mo, t.Du1, t.Du2, t, En, pa);
                addDiagonal(A, g, m, ob, mo, t.Dv1, t.Dv2, t, En, pb);
                double Ga[8], Gb[8];
                for (int i = 0; i < 8; ++i) {
                    Ga[i] = inner(mo, t.Du1[i], t.R1) + inner(mo, t.Du2[i], t.R2);
                    Gb[i] = inner(mo, t.Dv1[i], t.R1) + inner(mo, t.Dv2[i], t.R2);
                }
                for (int i = 0; i < 8; ++i)
                    for (int j = 0; j < 8; ++j) {
                        const double jj = inner(mo, t.Du1[i], t.Dv1[j]) + inner(mo, t.Du2[i], t.Dv2[j]);
                        const double v = jj + pa.gp[i] * Gb[j] + Ga[i] * pb.gp[j] + En * (pa.gp[i] * pb.gp[j]);
                        A[(oa + i) * m + ob + j] += v;
                        A[(ob + j) * m + oa + i] += v;
                    }
            }
        }
        // The projective system goes to Cholesky and the other to LDLT; a nonzero return from
        // either ends the loop with status 1.
        const int32_t singular = e->projective ? ModelSolve_cholesky(A, g, delta, m, 1e-8)
                                               : ModelSolve_ldlt(A, g, delta, m, 1e-8);
        if (singular) {
            e->status = 1;
            break;
        }
        // With two projective frames, the solution is the parameters themselves rather than a
        // step.
        if (direct) {
            memcpy(e->params, delta, sizeof(double) * m);
            break;
        }
        // Converged once no parameter moved by 1e-8 or more.
        double moved = 0;
        for (int32_t j = 0; j < m; ++j) {
            e->params[j] += delta[j];
            const double d = e->params[j] - saved[j];
            const double ad = d < 0 ? -d : d;
            if (ad > moved) moved = ad;
        }
        if (moved < 1e-8) break;
        if (++iter >= 100) {
            e->status = 3;
            break;
        }
    }
    ComHeap_free(e->heap, ws);
    return 0;
}

// Writes frame k's map from frame 0 as nine Q15 entries: the inverse of the fitted parameters,
// normalised so the last entry is 32768 (1.0). Frame 0, and a frame whose inverse adjugateOverDet
// refuses, give the identity and still return 0.
uint32_t MfEstHomography_getAffineQ15(void* st, int32_t* out, int32_t k) {
    if (!st || !out) return COM_E_INVALID_ARG;
    MfEstHomography* e = E(st);
    AffineQ15_setIdentityExt(out);
    if (k == 0) return 0;
    if (k < 0 || k >= static_cast<int32_t>(e->frameCount) || !e->params) return COM_E_INVALID_ARG;
    double inv[8];
    if (!adjugateOverDet(e->params + 8 * (k - 1), inv)) return 0;
    for (int i = 0; i < 8; ++i) out[i] = MotionTransform_toQ15(inv[i]);
    out[8] = 32768;
    return 0;
}

// The double form of MfEstHomography_getAffineQ15. It returns Mat33_setIdentity's status and gives
// the identity when the inverse is refused.
uint32_t MfEstHomography_getMatrix(void* st, Mat33* out, int32_t k) {
    if (!st || !out) return COM_E_INVALID_ARG;
    MfEstHomography* e = E(st);
    const uint32_t s = Mat33_setIdentity(out);
    if (k == 0) return s;
    if (k < 0 || k >= static_cast<int32_t>(e->frameCount) || !e->params) return COM_E_INVALID_ARG;
    double inv[8];
    if (adjugateOverDet(e->params + 8 * (k - 1), inv)) {
        memcpy(out->m, inv, sizeof inv);
        out->m[8] = 1.0;
    }
    return s;
}

// Stores the inverse of a matrix in MfEstHomography_getMatrix's form, with the ninth entry taken
// as 1, so getMatrix returns it again. A refused inverse keeps the old parameters. The prior, when
// present, is set to the resulting parameters.
uint32_t MfEstHomography_setInitialMatrix(void* st, const Mat33* in, int32_t k) {
    if (!st || !in) return COM_E_INVALID_ARG;
    MfEstHomography* e = E(st);
    if (k < 1 || k >= static_cast<int32_t>(e->frameCount) || !e->params) return COM_E_INVALID_ARG;
    double M[9];
    memcpy(M, in->m, sizeof M);
    M[8] = 1.0;
    double* h = e->params + 8 * (k - 1);
    double inv[8];
    if (adjugateOverDet(M, inv)) memcpy(h, inv, sizeof inv);
    if (e->prior) memcpy(e->prior + 8 * (k - 1), h, sizeof inv);
    return 0;
}

uint32_t MfEstHomography_setInitialQ15(void* st, const int32_t* in, int32_t k) {
    if (!st || !in) return COM_E_INVALID_ARG;
    Mat33 M;
    Mat33_setIdentity(&M);
    // Only the first eight Q15 entries are read; the ninth stays 1.
    for (int i = 0; i < 8; ++i) M.m[i] = in[i] / 32768.0;
    return MfEstHomography_setInitialMatrix(st, &M, k);
}

uint32_t MfEstHomography_getStatus(void* st, uint32_t* out) {
    if (!st || !out) return COM_E_INVALID_ARG;
    *out = E(st)->status;
    return 0;
}

// Zeroes one pair cell; either frame order names the same cell.
uint32_t MfEstHomography_resetPair(void* st, int32_t a, int32_t b) {
    if (!st) return COM_E_INVALID_ARG;
    double* c = MfEstHomography_pairCell(E(st), a, b);
    if (!c) return COM_E_INVALID_ARG;
    memset(c, 0, sizeof(double) * MFEST_HOMOGRAPHY_SUMS);
    return 0;
}

// Sets the eight prior widths of frame k >= 1.
uint32_t MfEstHomography_setFrameWidths(MfEstHomography* e, const double* w8, int32_t k) {
    if (!e || !w8) return COM_E_INVALID_ARG;
    if (k < 1 || k >= static_cast<int32_t>(e->frameCount) || !e->widths) return COM_E_INVALID_ARG;  // none: projective
    memcpy(e->widths + 8 * (k - 1), w8, sizeof(double) * 8);
    return 0;
}

// ---- homography motion model (code 8) ----

namespace {
HomographyModelState* H(void* s) { return static_cast<HomographyModelState*>(s); }
// Subtracts in unsigned 32 bits so that the result wraps instead of overflowing.
int32_t wsub(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }
}  // namespace

// Zeroes the whole model state, centre included, then initialises a non-projective estimator, so
// this model always has priors.
uint32_t HomographyModel_init(void* state, ComHeap* heap) {
    if (!state || !heap) return COM_E_INVALID_ARG;
    memset(state, 0, sizeof(HomographyModelState));
    return MfEstHomography_init(&H(state)->est, heap);
}

uint32_t HomographyModel_finalize(void* state) {
    if (!state) return COM_E_INVALID_ARG;
    return MfEstHomography_finalize(&H(state)->est);
}

// Centres on half the level size, in Q15 for integer points and in doubles for matrices. It then
// sizes the estimator and gives every frame widths from the level size: translations of 100 level
// sizes, and third-row terms of min(1/size, 0.001). Example: w = 640 gives 64000 and 0.001; w =
// 2000 gives 0.0005.
uint32_t HomographyModel_prepare(void* state, int32_t w, int32_t h, int32_t n) {
    if (!state) return COM_E_INVALID_ARG;
    if (w < 1 || h < 1) return COM_E_INVALID_ARG;  // the prior widths divide by the level size
    HomographyModelState* s = H(state);
    s->levelWidth = static_cast<uint32_t>(w);
    s->levelHeight = static_cast<uint32_t>(h);
    s->centreX = static_cast<int32_t>(static_cast<uint32_t>(w) << 14);
    s->centreY = static_cast<int32_t>(static_cast<uint32_t>(h) << 14);
    s->centreXf = w * 0.5;
    s->centreYf = h * 0.5;
    uint32_t st = MfEstHomography_setFrameCount(&s->est, static_cast<uint32_t>(n));
    if (st) return st;
    const double iw = 1.0 / w, ih = 1.0 / h;
    const double widths[8] = {1, 1, static_cast<double>(static_cast<int32_t>(static_cast<uint32_t>(w) * 100u)), 1, 1,
                              static_cast<double>(static_cast<int32_t>(static_cast<uint32_t>(h) * 100u)),
                              iw < 0.001 ? iw : 0.001, ih < 0.001 ? ih : 0.001};
    for (int32_t k = 1; k < n; ++k) st |= MfEstHomography_setFrameWidths(&s->est, widths, k);
    return st;
}

// Zeroes every cell that pairs frame f, leaving parameters and priors unchanged.
uint32_t HomographyModel_resetFrame(void* state, int32_t f) {
    if (!state) return COM_E_INVALID_ARG;
    MfEstHomography* e = &H(state)->est;
    if (f < 0 || f >= static_cast<int32_t>(e->frameCount)) return COM_E_INVALID_ARG;
    uint32_t st = 0;
    for (int32_t j = 0; j < static_cast<int32_t>(e->frameCount); ++j)
        if (j != f) st |= MfEstHomography_resetPair(e, f, j);
    return st;
}

// Q15 points are shifted to the level centre and then scaled to doubles; a point at 320 px on a
// 640-wide level becomes 0.0.
uint32_t HomographyModel_addMatch(void* state, int32_t fA, int32_t xA, int32_t yA, int32_t fB, int32_t xB, int32_t yB,
                                  int32_t w) {
    if (!state) return COM_E_INVALID_ARG;
    HomographyModelState* s = H(state);
    return MfEstHomography_addMatchQ15(&s->est, fA, wsub(xA, s->centreX), wsub(yA, s->centreY), fB,
                                       wsub(xB, s->centreX), wsub(yB, s->centreY), w);
}

uint32_t HomographyModel_addMatchScaled(void* state, int32_t fA, int32_t xA, int32_t yA, int32_t wA, int32_t fB,
                                        int32_t xB, int32_t yB, int32_t wB, int32_t w) {
    if (!state) return COM_E_INVALID_ARG;
    // Homogeneous points become x / w in Q15 and are then centred as in HomographyModel_addMatch.
    if (wA == 0 || wB == 0) return COM_E_INVALID_ARG;  // a point at infinity has no pixel position
    HomographyModelState* s = H(state);
    const int32_t ax = wsub(MotionTransform_truncToI32(xA * 32768.0 / wA), s->centreX);
    const int32_t ay = wsub(MotionTransform_truncToI32(yA * 32768.0 / wA), s->centreY);
    const int32_t bx = wsub(MotionTransform_truncToI32(xB * 32768.0 / wB), s->centreX);
    const int32_t by = wsub(MotionTransform_truncToI32(yB * 32768.0 / wB), s->centreY);
    return MfEstHomography_addMatchQ15(&s->est, fA, ax, ay, fB, bx, by, w);
}

// Moves frame k's transform into centred coordinates and normalises it, since
// MfEstHomography_setInitialMatrix takes the ninth entry as 1. The result becomes both the start
// and the prior of frame k. The statuses are ORed together.
uint32_t HomographyModel_setInitialTransform(void* state, const MotionTransform* t, int32_t k) {
    if (!state || !t) return COM_E_INVALID_ARG;
    HomographyModelState* s = H(state);
    Mat33 M;
    Mat33_setIdentity(&M);
    uint32_t st = MotionTransform_getParams(t, &M);
    st |= Mat33_recentre(&M, &M, s->centreXf, s->centreYf);
    st |= Mat33_normalize(&M, &M);
    st |= MfEstHomography_setInitialMatrix(&s->est, &M, k);
    return st;
}

uint32_t HomographyModel_solve(void* state) {
    if (!state) return COM_E_INVALID_ARG;
    return MfEstHomography_solve(&H(state)->est);
}

uint32_t HomographyModel_getStatus(void* state, uint32_t* out) {
    if (!state || !out) return COM_E_INVALID_ARG;
    uint32_t s = 0;
    const uint32_t r = MfEstHomography_getStatus(&H(state)->est, &s);
    *out = s != 0 ? 4u : 0u;
    return r;
}

// Takes the frame-0-to-frame-k matrix in centred coordinates and recentres it by the negated
// centre, the reverse of HomographyModel_setInitialTransform.
uint32_t HomographyModel_getTransform(void* state, MotionTransform* t, int32_t k) {
    if (!state || !t) return COM_E_INVALID_ARG;
    HomographyModelState* s = H(state);
    Mat33 M;
    uint32_t st = MfEstHomography_getMatrix(&s->est, &M, k);
    st |= Mat33_recentre(&M, &M, -s->centreXf, -s->centreYf);
    st |= MotionTransform_setParams(t, &M);
    return st;
}

// Renumbers the pair cells as if frame f were gone. Cells of a frame below f shift down one
// column, and cells among frames at or above f shift one row and one column. Parameters, priors
// and frameCount stay as they are.
uint32_t HomographyModel_removeFrame(void* state, int32_t f) {
    if (!state) return COM_E_INVALID_ARG;
    MfEstHomography* e = &H(state)->est;
    const int32_t n = static_cast<int32_t>(e->frameCount);
    if (f < 0 || f >= n || !e->pairSums) return COM_E_INVALID_ARG;
    const size_t cell = sizeof(double) * MFEST_HOMOGRAPHY_SUMS;
    for (int32_t i = 0; i < f; ++i)
        for (int32_t j = f; j <= n - 2; ++j)
            if (i != j) memcpy(MfEstHomography_pairCell(e, i, j), MfEstHomography_pairCell(e, i, j + 1), cell);
    for (int32_t i = f; i <= n - 3; ++i)
        for (int32_t j = i + 1; j <= n - 2; ++j)
            memcpy(MfEstHomography_pairCell(e, i, j), MfEstHomography_pairCell(e, i + 1, j + 1), cell);
    if (f == 0 && n >= 2) {
        // Reference cells now hold sums taken with u in the lower frame: exchange u and v.
        for (int32_t k = 1; k < n; ++k) {
            double* c = MfEstHomography_pairCell(e, 0, k);
            double tmp[MFEST_HOMOGRAPHY_SUMS];
            memcpy(tmp, c, cell);
            // Example: position 21 (u x times v x^2) takes the old sum at 15 (u x^2 times v x).
            for (int U = 0; U < 6; ++U)
                for (int V = 0; V < 6; ++V) c[kSumIndex[U][V]] = tmp[kSumIndex[V][U]];
        }
    }
    return 0;
}

// Counts params, prior and widths, so the size also covers the projective layout, which saves only
// params. n < 1, or a total beyond 32 bits, gives 0xFFFFFFFF.
uint32_t HomographyModel_stateBytes(int32_t n) {
    if (n < 1) return 0xFFFFFFFFu;
    const uint64_t sums = static_cast<uint64_t>(cellCount(static_cast<uint32_t>(n))) * MFEST_HOMOGRAPHY_SUMS * 8;
    const uint64_t bytes = sizeof(HomographyModelState) + sums + 3 * static_cast<uint64_t>(n - 1) * 8 * sizeof(double);
    return bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
}

namespace {
// The arrays of a homography state in their saved order (prior and widths absent without priors).
struct HomographyParts {
    // Null parts, the prior and widths of a projective estimator, are skipped both on save and on
    // restore.
    double* parts[4];
    uint64_t bytes[4];
    explicit HomographyParts(const MfEstHomography& e) {
        const uint64_t per = static_cast<uint64_t>(e.frameCount - 1) * 8 * sizeof(double);
        parts[0] = e.pairSums;
        bytes[0] = static_cast<uint64_t>(cellCount(e.frameCount)) * MFEST_HOMOGRAPHY_SUMS * sizeof(double);
        parts[1] = e.params;
        parts[2] = e.prior;
        parts[3] = e.widths;
        bytes[1] = bytes[2] = bytes[3] = per;
    }
};
}  // namespace

// Writes the record, pointers included, then each present array in HomographyParts order; out
// needs HomographyModel_stateBytes bytes.
uint32_t HomographyModel_saveState(const void* state, void* out) {
    if (!state || !out) return COM_E_INVALID_ARG;
    const HomographyModelState* s = static_cast<const HomographyModelState*>(state);
    if (!s->est.pairSums || !s->est.params) return COM_E_INVALID_STATE;
    ModelStateWriter w{static_cast<uint8_t*>(out)};
    w.put(s, sizeof *s);
    const HomographyParts p(s->est);
    for (int i = 0; i < 4; ++i)
        if (p.parts[i]) w.put(p.parts[i], p.bytes[i]);
    return 0;
}

// The live state must match the saved frame count and projective flag, so that the same arrays are
// present. Heap and array pointers stay the live ones, and only the contents come from the buffer.
uint32_t HomographyModel_restoreState(void* state, const void* in) {
    if (!state || !in) return COM_E_INVALID_ARG;
    HomographyModelState* s = H(state);
    ModelStateReader r{static_cast<const uint8_t*>(in)};
    HomographyModelState saved;
    r.get(&saved, sizeof saved);
    const MfEstHomography& e = s->est;
    if (!e.pairSums || !e.params || saved.est.frameCount != e.frameCount || saved.est.projective != e.projective)
        return COM_E_INVALID_STATE;
    saved.est.heap = e.heap;
    saved.est.pairSums = e.pairSums;
    saved.est.params = e.params;
    saved.est.prior = e.prior;
    saved.est.widths = e.widths;
    *s = saved;
    const HomographyParts p(s->est);
    for (int i = 0; i < 4; ++i)
        if (p.parts[i]) r.get(p.parts[i], p.bytes[i]);
    return 0;
}
