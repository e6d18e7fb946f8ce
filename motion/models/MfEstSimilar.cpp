// Rigid (rotation and translation, Gauss-Newton) and similarity (rotation with scale and
// translation, one linear solve) multi-frame estimators; frame 0 is the reference.
#include <string.h>

#include "motion/common/ComMath.h"
#include "motion/common/ComStatus.h"
#include "motion/models/MfEstimator.h"
#include "motion/models/ModelSolve.h"
#include "motion/models/ModelsLog.h"

namespace {

// Block sizes. Each rigid block holds 13 moments in an n x n grid indexed by frame pair. Each
// similarity block holds 7 coefficients in an (n-1) x (n-1) grid over every frame but frame 0.
enum { RIGID_SUMS = 13, SIM_SUMS = 7 };

MfEstRigid* RG(void* s) { return static_cast<MfEstRigid*>(s); }
MfEstSimilarity* SM(void* s) { return static_cast<MfEstSimilarity*>(s); }

// Returns null rather than truncating when the byte count does not fit the 32-bit allocator size.
// Callers ask for one extra double, so an empty system still makes a non-zero request.
double* take(ComHeap* heap, uint64_t doubles) {
    const uint64_t bytes = doubles * sizeof(double);
    if (bytes > 0xFFFFFFFFull) return nullptr;
    return static_cast<double*>(ComHeap_alloc(heap, static_cast<uint32_t>(bytes)));
}

// The pointer is cleared only when the heap reports success, so a failed free leaves it set.
void give(ComHeap* heap, double*& p) {
    if (p && ComHeap_free(heap, p) == 0) p = nullptr;
}


// Inverse of (x, y) -> (cs x - sn y + tx, sn x + cs y + ty); false when cs^2 + sn^2 is below 1e-8.
bool inverseOf(double cs, double sn, double tx, double ty, double* m) {
    const double d = cs * cs + sn * sn;
    if (d < 1e-8 && d > -1e-8) return false;
    // cs and sn may carry a scale, which makes d the scale squared; rigid angles give d = 1.
    // Example: a 90-degree turn (cs 0, sn 1) with tx 2, ty 0 gives m = 0 1 0 / -1 0 2, which sends
    // (-y + 2, x) back to (x, y).
    m[0] = cs / d;
    m[1] = sn / d;
    m[2] = -(cs * tx + sn * ty) / d;
    m[3] = -sn / d;
    m[4] = cs / d;
    m[5] = (sn * tx - cs * ty) / d;
    return true;
}

// Writes the identity first, so a failed inversion still leaves a usable transform in out while
// COM_E_FAIL is returned.
uint32_t writeQ15(const double* m, bool ok, int32_t* out) {
    AffineQ15_setIdentityExt(out);
    if (!ok) return COM_E_FAIL;
    for (int i = 0; i < 6; ++i) out[i] = MotionTransform_toQ15(m[i]);
    return 0;
}

// On failure out is left untouched; on success the 2x3 result gets the affine bottom row 0 0 1.
uint32_t writeMatrix(const double* m, bool ok, Mat33* out) {
    if (!ok) return COM_E_FAIL;
    for (int i = 0; i < 6; ++i) out->m[i] = m[i];
    out->m[6] = 0;
    out->m[7] = 0;
    out->m[8] = 1;
    return 0;
}

// Both indices must be in range and the moment array must exist. a equal to b passes here, whereas
// similarityFrames rejects it.
bool rigidFrames(const MfEstRigid* e, int32_t a, int32_t b) {
    return e->sums && a >= 0 && b >= 0 && a < e->frameCount && b < e->frameCount;
}

bool similarityFrames(const MfEstSimilarity* e, int32_t a, int32_t b) {
    return e->blocks && a >= 0 && b >= 0 && a < e->frameCount && b < e->frameCount && a != b;
}

void rigidParams(const MfEstRigid* e, int32_t k, double* cs, double* sn, double* tx, double* ty) {
    // Frame k owns params[3k..3k+2] as angle, tx, ty. Frame 0's slot is zeroed by solve and never
    // updated, so it reads as the identity.
    const double* p = e->params + 3 * k;
    *cs = ComMath_cos(p[0]);
    *sn = ComMath_sin(p[0]);
    *tx = p[1];
    *ty = p[2];
}

}  // namespace

// ---- rigid ----

uint32_t MfEstRigid_init(void* st, ComHeap* heap) {
    if (!st) return COM_E_INVALID_ARG;
    // Status 4 stays until solve writes 0, 1, 3 or 5.
    memset(st, 0, sizeof(MfEstRigid));
    RG(st)->status = 4;
    RG(st)->heap = heap;
    return 0;
}

uint32_t MfEstRigid_finalize(void* st) {
    if (!st) return COM_E_INVALID_ARG;
    give(RG(st)->heap, RG(st)->sums);
    give(RG(st)->heap, RG(st)->params);
    return 0;
}

uint32_t MfEstRigid_setFrameCount(void* st, uint32_t n) {
    if (!st) return COM_E_INVALID_ARG;
    MfEstRigid* e = RG(st);
    // Previous moments and parameters are dropped and the record is rebuilt zeroed for n frames.
    // For n = 4 that is 4*4*13 = 208 moment doubles and 12 parameters.
    MfEstRigid_finalize(e);
    e->frameCount = e->frameCount2 = static_cast<int32_t>(n);
    e->sums = take(e->heap, static_cast<uint64_t>(n) * n * RIGID_SUMS);
    e->params = take(e->heap, static_cast<uint64_t>(n) * 3);
    if (!e->sums || !e->params) {
        // On failure both arrays end null while frameCount already holds n; the other methods test
        // sums before use.
        MfEstRigid_finalize(e);
        return COM_E_NO_MEMORY;
    }
    memset(e->sums, 0, sizeof(double) * n * n * RIGID_SUMS);
    memset(e->params, 0, sizeof(double) * n * 3);
    return 0;
}

uint32_t MfEstRigid_clear(void* st) {
    if (!st) return COM_E_INVALID_ARG;
    MfEstRigid* e = RG(st);
    // Keeps the frame count and allocation; only the moments and parameters return to zero.
    if (!e->sums) return COM_E_INVALID_STATE;
    const size_t n = static_cast<size_t>(e->frameCount);
    memset(e->sums, 0, sizeof(double) * n * n * RIGID_SUMS);
    memset(e->params, 0, sizeof(double) * n * 3);
    return 0;
}

uint32_t MfEstRigid_resizeFrames(void* st, int32_t n) {
    if (!st || n < 1) return COM_E_INVALID_ARG;
    MfEstRigid* e = RG(st);
    if (n == e->frameCount) return 0;
    double* sums = take(e->heap, static_cast<uint64_t>(n) * n * RIGID_SUMS);
    double* params = take(e->heap, static_cast<uint64_t>(n) * 3);
    if (!sums || !params) {
        give(e->heap, sums);
        give(e->heap, params);
        return COM_E_NO_MEMORY;
    }
    memset(sums, 0, sizeof(double) * n * n * RIGID_SUMS);
    memset(params, 0, sizeof(double) * n * 3);
    // The leading k x k blocks and k frames' parameters survive, k being the smaller count. Blocks
    // move because the row stride changes from old to n: growing 3 to 5 moves block (1, 2) from
    // offset 65 to 91 doubles.
    const int32_t k = e->frameCount < n ? e->frameCount : n, old = e->frameCount;
    if (e->sums) {
        memcpy(params, e->params, sizeof(double) * 3 * k);
        for (int32_t r = 0; r < k; ++r)
            for (int32_t q = 0; q < k; ++q)
                memcpy(sums + (static_cast<size_t>(r) * n + q) * RIGID_SUMS,
                       e->sums + (static_cast<size_t>(r) * old + q) * RIGID_SUMS, sizeof(double) * RIGID_SUMS);
    }
    // The old arrays are released only after the new ones are filled, so a failed allocation above
    // leaves the record as it was.
    MfEstRigid_finalize(e);
    e->sums = sums;
    e->params = params;
    e->frameCount = e->frameCount2 = n;
    return 0;
}

uint32_t MfEstRigid_copyFrom(void* dst, const void* src) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    MfEstRigid* d = RG(dst);
    const MfEstRigid* s = static_cast<const MfEstRigid*>(src);
    uint32_t st = 0;
    // dst is reallocated only when its size differs or it has no arrays. If src then turns out
    // unallocated, dst is left freshly zeroed and COM_E_INVALID_STATE is returned.
    if (d->frameCount != s->frameCount || !d->sums) {
        st = MfEstRigid_setFrameCount(d, static_cast<uint32_t>(s->frameCount));
        if (st) return st;
    }
    if (!s->sums) return COM_E_INVALID_STATE;
    const size_t n = static_cast<size_t>(s->frameCount);
    memcpy(d->sums, s->sums, sizeof(double) * n * n * RIGID_SUMS);
    memcpy(d->params, s->params, sizeof(double) * n * 3);
    return st;
}

uint32_t MfEstRigid_addMatch(void* st, int32_t fA, int32_t fB, double xA, double yA, double xB, double yB, double w) {
    if (!st) return COM_E_INVALID_ARG;
    MfEstRigid* e = RG(st);
    if (!rigidFrames(e, fA, fB)) return COM_E_INVALID_ARG;
    // Each pair is stored under (lower frame, higher frame), so it accumulates in one
    // upper-triangle block; u is the point in the lower frame, v the one in the higher. fA equal
    // to fB lands on a diagonal block, which solve never reads.
    const bool swap = fA > fB;
    const int32_t i = swap ? fB : fA, j = swap ? fA : fB;
    const double xu = swap ? xB : xA, yu = swap ? yB : yA, xv = swap ? xA : xB, yv = swap ? yA : yB;
    double* b = e->sums + (static_cast<size_t>(i) * e->frameCount + j) * RIGID_SUMS;
    // Layout: 0 is the weight, 1-4 the weighted squares of xu, yu, xv, yv, 5-8 the weighted first
    // moments in the same order, and 9-12 the cross products xu xv, xu yv, yu xv, yu yv.
    b[0] += w;
    b[1] += xu * w * xu;
    b[2] += yu * w * yu;
    b[3] += xv * w * xv;
    b[4] += yv * w * yv;
    b[5] += xu * w;
    b[6] += yu * w;
    b[7] += xv * w;
    b[8] += yv * w;
    b[9] += xu * w * xv;
    b[10] += xu * w * yv;
    b[11] += yu * w * xv;
    b[12] += yu * w * yv;
    return 0;
}

uint32_t MfEstRigid_addMatchInt(void* st, int32_t fA, int32_t xA, int32_t yA, int32_t fB, int32_t xB, int32_t yB,
                                int32_t w) {
    // Integer products are exact in doubles up to 2^53, which is where 64-bit integer products of
    // pixel coordinates and weights stay, so the double path forms the same terms without wrapping.
    return MfEstRigid_addMatch(st, fA, fB, xA, yA, xB, yB, w);
}

uint32_t MfEstRigid_addMatchQ15(void* st, int32_t fA, int32_t xA, int32_t yA, int32_t fB, int32_t xB, int32_t yB,
                                int32_t w) {
    // 2^-15 turns Q15 coordinates and the weight into reals. The weight is scaled too, so a Q15
    // match counts 1/32768 as much as the same weight passed to MfEstRigid_addMatch.
    const double k = 3.0517578125e-05;
    return MfEstRigid_addMatch(st, fA, fB, xA * k, yA * k, xB * k, yB * k, w * k);
}

uint32_t MfEstRigid_solve(void* st) {
    if (!st) return COM_E_INVALID_ARG;
    MfEstRigid* e = RG(st);
    if (!e->sums) return COM_E_INVALID_STATE;
    const int32_t n = e->frameCount, m = 3 * (n - 1);
    double* saved = take(e->heap, static_cast<uint64_t>(n) * 3);
    if (!saved) {
        e->status = 5;
        return COM_E_NO_MEMORY;
    }
    e->status = 0;
    // Each solve restarts from all-zero parameters, so no earlier result carries over.
    memset(e->params, 0, sizeof(double) * 3 * n);
    // Mirror the upper blocks below the diagonal with the roles of the two frames exchanged.
    for (int32_t i = 0; i < n; ++i)
        for (int32_t k = 0; k < i; ++k) {
            const double* s = e->sums + (static_cast<size_t>(k) * n + i) * RIGID_SUMS;
            double* d = e->sums + (static_cast<size_t>(i) * n + k) * RIGID_SUMS;
            // Weights and the xu xv, yu yv terms copy across, while squares and first moments swap
            // frames. The two mixed cross terms are copied with their sign flipped. Lower blocks
            // are rewritten on every solve, so they always follow the upper ones.
            d[0] = s[0];
            d[1] = s[3]; d[2] = s[4]; d[3] = s[1]; d[4] = s[2];
            d[5] = s[7]; d[6] = s[8]; d[7] = s[5]; d[8] = s[6];
            d[9] = s[9]; d[12] = s[12];
            d[10] = -s[10]; d[11] = -s[11];
        }
    // With one frame m is 0, and the extra double keeps every request non-empty.
    const uint64_t mm = m > 0 ? static_cast<uint64_t>(m) : 0;
    double* H = take(e->heap, mm * mm + 1);
    double* g = take(e->heap, mm + 1);
    double* x = take(e->heap, mm + 1);
    if (!H || !g || !x) {
        give(e->heap, H);
        give(e->heap, g);
        give(e->heap, x);
        give(e->heap, saved);
        e->status = 5;
        return COM_E_NO_MEMORY;
    }
    int32_t step = 0;
    // Up to 100 Gauss-Newton steps, each relinearised about the current parameters.
    for (; step < 100; ++step) {
        memcpy(saved, e->params, sizeof(double) * 3 * n);
        memset(H, 0, sizeof(double) * mm * mm);
        memset(g, 0, sizeof(double) * mm);
        memset(x, 0, sizeof(double) * mm);
        // H receives only the 3x3 diagonal block of each frame i; earlier frames k enter only
        // through g, at their current estimates. Each pair is read once, from its lower block (i,
        // k): S[1], S[2], S[5], S[6] belong to frame i and S[7], S[8] to frame k.
        for (int32_t i = 1; i < n; ++i) {
            double cs, sn, tx, ty;
            rigidParams(e, i, &cs, &sn, &tx, &ty);
            const int32_t o = 3 * (i - 1);
            for (int32_t k = 0; k < i; ++k) {
                double csk = 1, snk = 0, txk = 0, tyk = 0;
                // Frame 0 is the fixed identity.
                if (k > 0) rigidParams(e, k, &csk, &snk, &txk, &tyk);
                const double* S = e->sums + (static_cast<size_t>(i) * n + k) * RIGID_SUMS;
                const double sinKI = snk * cs - csk * sn;  // sin(angle_k - angle_i)
                const double cosIK = cs * csk + sn * snk;  // cos(angle_i - angle_k)
                // Angle-angle term: the weighted sum of x^2 + y^2 over frame i's points, which is
                // the squared length of a rotated point's derivative.
                H[o * m + o] += S[1] + S[2];
                // Derivative of frame i's rotated first moment with respect to its angle; it
                // couples the angle with tx and ty.
                const double hat = -sn * S[5] - cs * S[6], hay = cs * S[5] - sn * S[6];
                H[o * m + o + 1] += hat;
                H[(o + 1) * m + o] += hat;
                H[o * m + o + 2] += hay;
                H[(o + 2) * m + o] += hay;
                H[(o + 1) * m + o + 1] += S[0];
                H[(o + 2) * m + o + 2] += S[0];
                g[o] += (tx - txk) * (sn * S[5] + cs * S[6]) - (ty - tyk) * (cs * S[5] - sn * S[6]) +
                        sinKI * (S[9] + S[12]) + cosIK * (S[10] - S[11]);
                // Translation gradients are minus the weighted residual sums: frame i's points
                // mapped by its transform, minus frame k's points mapped by its own. The
                // parameters therefore map each frame into frame 0's coordinates.
                g[o + 1] -= cs * S[5] - sn * S[6] + S[0] * tx - (csk * S[7] - snk * S[8] + S[0] * txk);
                g[o + 2] -= sn * S[5] + cs * S[6] + S[0] * ty - (snk * S[7] + csk * S[8] + S[0] * tyk);
            }
        }
        // A failed factorisation stops with status 1. The parameters keep the last successful step
        // because x is not applied.
        if (m > 0 && ModelSolve_ldlt(H, g, x, m, 1e-16) != 0) {
            e->status = 1;
            break;
        }
        for (int32_t j = 0; j < m; ++j) e->params[3 + j] += x[j];
        // A single frame has no unknowns, so one pass is enough.
        if (n < 2) break;
        double moved = 0;
        // Convergence looks at the largest absolute change over angles and translations together,
        // so radians and pixels share the one 1e-8 threshold.
        for (int32_t j = 3; j < 3 * n; ++j) {
            const double d = e->params[j] - saved[j];
            if ((d < 0 ? -d : d) > moved) moved = d < 0 ? -d : d;
        }
        if (moved < 1e-8) break;
    }
    // step reaches 100 only when the loop ran out without a break. The return stays 0 for status 1
    // and 3, so callers must read getStatus.
    if (step == 100) e->status = 3;
    give(e->heap, x);
    give(e->heap, g);
    give(e->heap, H);
    give(e->heap, saved);
    return 0;
}

uint32_t MfEstRigid_getAffineQ15(void* st, int32_t* out, int32_t k) {
    if (!st || !out) return COM_E_INVALID_ARG;
    MfEstRigid* e = RG(st);
    if (!e->params || k < 0 || k >= e->frameCount) return COM_E_INVALID_ARG;
    double cs, sn, tx, ty, m[6];
    rigidParams(e, k, &cs, &sn, &tx, &ty);
    // Reports the inverse, from frame 0 to frame k; for example angle 0 with tx 3, ty -1 gives 1 0
    // -3 / 0 1 1.
    return writeQ15(m, inverseOf(cs, sn, tx, ty, m), out);
}

uint32_t MfEstRigid_getMatrix(void* st, Mat33* out, int32_t k) {
    if (!st || !out) return COM_E_INVALID_ARG;
    MfEstRigid* e = RG(st);
    if (!e->params || k < 0 || k >= e->frameCount) return COM_E_INVALID_ARG;
    double cs, sn, tx, ty, m[6];
    rigidParams(e, k, &cs, &sn, &tx, &ty);
    return writeMatrix(m, inverseOf(cs, sn, tx, ty, m), out);
}

// Initial guesses are accepted and ignored; solve always starts from zero.
uint32_t MfEstRigid_setInitialQ15(void*, const int32_t*, int32_t) { return 0; }
uint32_t MfEstRigid_setInitialMatrix(void*, const Mat33*, int32_t) { return 0; }

uint32_t MfEstRigid_getStatus(void* st, uint32_t* out) {
    if (!st || !out) return COM_E_INVALID_ARG;
    *out = RG(st)->status;
    return 0;
}

uint32_t MfEstRigid_resetPair(void* st, int32_t a, int32_t b) {
    if (!st) return COM_E_INVALID_ARG;
    MfEstRigid* e = RG(st);
    if (!rigidFrames(e, a, b)) return COM_E_INVALID_ARG;
    const size_t n = static_cast<size_t>(e->frameCount);
    // Clears both the stored upper block and its mirrored lower one; with a equal to b the same
    // diagonal block is zeroed twice.
    memset(e->sums + (a * n + b) * RIGID_SUMS, 0, sizeof(double) * RIGID_SUMS);
    memset(e->sums + (b * n + a) * RIGID_SUMS, 0, sizeof(double) * RIGID_SUMS);
    return 0;
}

// ---- similarity ----

uint32_t MfEstSimilarity_init(void* st, ComHeap* heap) {
    if (!st) return COM_E_INVALID_ARG;
    memset(st, 0, sizeof(MfEstSimilarity));
    SM(st)->status = 4;
    SM(st)->heap = heap;
    return 0;
}

uint32_t MfEstSimilarity_finalize(void* st) {
    if (!st) return COM_E_INVALID_ARG;
    give(SM(st)->heap, SM(st)->blocks);
    give(SM(st)->heap, SM(st)->rhs);
    give(SM(st)->heap, SM(st)->solution);
    return 0;
}

namespace {
// Each frame's solution is four numbers cs, sn, tx, ty, where cs and sn carry scale times cosine
// and sine; 1 0 0 0 is the identity.
void identitySolutions(double* sol, int32_t from, int32_t to) {
    for (int32_t f = from; f < to; ++f) {
        sol[4 * f] = 1;
        sol[4 * f + 1] = 0;
        sol[4 * f + 2] = 0;
        sol[4 * f + 3] = 0;
    }
}
}  // namespace

uint32_t MfEstSimilarity_setFrameCount(void* st, uint32_t n) {
    if (!st) return COM_E_INVALID_ARG;
    MfEstSimilarity* e = SM(st);
    MfEstSimilarity_finalize(e);
    // Frame 0 is the fixed reference, so only m = n - 1 frames have unknowns. For n = 3 that is
    // 2*2*7 = 28 block doubles plus 8 right-hand-side and 8 solution doubles, each array one
    // longer.
    const int32_t m = static_cast<int32_t>(n) - 1;
    e->frameCount = static_cast<int32_t>(n);
    e->solvedCount = m;
    const uint64_t mm = m > 0 ? static_cast<uint64_t>(m) : 0;
    e->blocks = take(e->heap, mm * mm * SIM_SUMS + 1);
    e->rhs = take(e->heap, mm * 4 + 1);
    e->solution = take(e->heap, mm * 4 + 1);
    if (!e->blocks || !e->rhs || !e->solution) {
        MfEstSimilarity_finalize(e);
        return COM_E_NO_MEMORY;
    }
    memset(e->blocks, 0, sizeof(double) * mm * mm * SIM_SUMS);
    memset(e->rhs, 0, sizeof(double) * mm * 4);
    // Frames that were never solved read as the identity.
    identitySolutions(e->solution, 0, m);
    return 0;
}

uint32_t MfEstSimilarity_clear(void* st) {
    if (!st) return COM_E_INVALID_ARG;
    MfEstSimilarity* e = SM(st);
    if (!e->blocks) return COM_E_INVALID_STATE;
    // Moments and right-hand side return to zero but the solution stays, so the getters report the
    // last solve until the next one.
    const size_t m = static_cast<size_t>(e->solvedCount > 0 ? e->solvedCount : 0);
    memset(e->blocks, 0, sizeof(double) * m * m * SIM_SUMS);
    memset(e->rhs, 0, sizeof(double) * m * 4);
    return 0;
}

uint32_t MfEstSimilarity_resizeFrames(void* st, int32_t n) {
    if (!st || n < 1) return COM_E_INVALID_ARG;
    MfEstSimilarity* e = SM(st);
    // Unlike the rigid version there is no early return for an unchanged count; this always
    // reallocates and copies.
    const int32_t m = n - 1, om = e->solvedCount;
    const uint64_t mm = static_cast<uint64_t>(m);
    double* blocks = take(e->heap, mm * mm * SIM_SUMS + 1);
    double* rhs = take(e->heap, mm * 4 + 1);
    double* sol = take(e->heap, mm * 4 + 1);
    if (!blocks || !rhs || !sol) {
        give(e->heap, blocks);
        give(e->heap, rhs);
        give(e->heap, sol);
        return COM_E_NO_MEMORY;
    }
    memset(blocks, 0, sizeof(double) * mm * mm * SIM_SUMS);
    memset(rhs, 0, sizeof(double) * mm * 4);
    identitySolutions(sol, 0, m);
    // The first k = min(old, new) unknown frames keep their blocks, right-hand side and solution;
    // added frames start as the identity.
    const int32_t k = om < m ? om : m;
    if (e->blocks && k > 0) {
        memcpy(rhs, e->rhs, sizeof(double) * 4 * k);
        memcpy(sol, e->solution, sizeof(double) * 4 * k);
        for (int32_t r = 0; r < k; ++r)
            for (int32_t q = 0; q < k; ++q)
                memcpy(blocks + (static_cast<size_t>(r) * m + q) * SIM_SUMS,
                       e->blocks + (static_cast<size_t>(r) * om + q) * SIM_SUMS, sizeof(double) * SIM_SUMS);
    }
    MfEstSimilarity_finalize(e);
    e->blocks = blocks;
    e->rhs = rhs;
    e->solution = sol;
    e->frameCount = n;
    e->solvedCount = m;
    return 0;
}

uint32_t MfEstSimilarity_copyFrom(void* dst, const void* src) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    MfEstSimilarity* d = SM(dst);
    const MfEstSimilarity* s = static_cast<const MfEstSimilarity*>(src);
    uint32_t st = 0;
    if (d->frameCount != s->frameCount || !d->blocks) {
        st = MfEstSimilarity_setFrameCount(d, static_cast<uint32_t>(s->frameCount));
        if (st) return st;
    }
    if (!s->blocks) return COM_E_INVALID_STATE;
    const size_t m = static_cast<size_t>(s->solvedCount > 0 ? s->solvedCount : 0);
    memcpy(d->blocks, s->blocks, sizeof(double) * m * m * SIM_SUMS);
    memcpy(d->rhs, s->rhs, sizeof(double) * m * 4);
    memcpy(d->solution, s->solution, sizeof(double) * m * 4);
    return st;
}

uint32_t MfEstSimilarity_addMatch(void* st, int32_t fA, int32_t fB, double xA, double yA, double xB, double yB,
                                  double w) {
    if (!st) return COM_E_INVALID_ARG;
    MfEstSimilarity* e = SM(st);
    if (!similarityFrames(e, fA, fB)) return COM_E_INVALID_ARG;
    // p is the point in the higher frame j, q the one in the lower frame i. The residual S_j p -
    // S_i q is linear in each frame's (cs, sn, tx, ty), so its normal equations need only one
    // solve.
    const bool aHigh = fA > fB;
    const int32_t i = aHigh ? fB : fA, j = aHigh ? fA : fB;
    const double xp = aHigh ? xA : xB, yp = aHigh ? yA : yB, xq = aHigh ? xB : xA, yq = aHigh ? yB : yA;
    const double P = (xp * xp + yp * yp) * w, Q = (xq * xq + yq * yq) * w;
    const double Xp = xp * w, Yp = yp * w, Xq = xq * w, Yq = yq * w;
    const double Dot = (xp * xq + yp * yq) * w, Crs = (xp * yq - xq * yp) * w;
    const int32_t m = e->solvedCount;
    double* dj = e->blocks + (static_cast<size_t>(j - 1) * m + (j - 1)) * SIM_SUMS;
    // Frame j's own block gets P on the cs and sn diagonal, first moments Xp and Yp coupling
    // scale-rotation with translation, and w on the translation diagonal. Entries b1, b4 and b5
    // stay zero in diagonal blocks.
    dj[0] += P;
    dj[2] += Xp;
    dj[3] += Yp;
    dj[6] += w;
    // With frame 0 fixed at the identity, q is a known target. Its terms move to the right-hand
    // side as Dot, Crs, Xq, Yq instead of going into a coupling block.
    if (i == 0) {
        double* r = e->rhs + 4 * (j - 1);
        r[0] += Dot;
        r[1] += Crs;
        r[2] += Xq;
        r[3] += Yq;
        return 0;
    }
    double* di = e->blocks + (static_cast<size_t>(i - 1) * m + (i - 1)) * SIM_SUMS;
    di[0] += Q;
    di[2] += Xq;
    di[3] += Yq;
    di[6] += w;
    // The coupling block in row i-1, column j-1 (upper triangle) holds minus the cross terms;
    // solve expands it with the sign pattern of a rotation.
    double* c = e->blocks + (static_cast<size_t>(i - 1) * m + (j - 1)) * SIM_SUMS;
    c[0] -= Dot;
    c[1] -= Crs;
    c[2] -= Xq;
    c[3] -= Yq;
    c[4] -= Xp;
    c[5] -= Yp;
    c[6] -= w;
    return 0;
}

uint32_t MfEstSimilarity_addMatchInt(void* st, int32_t fA, int32_t xA, int32_t yA, int32_t fB, int32_t xB,
                                     int32_t yB, int32_t w) {
    return MfEstSimilarity_addMatch(st, fA, fB, xA, yA, xB, yB, w);
}

uint32_t MfEstSimilarity_addMatchQ15(void* st, int32_t fA, int32_t xA, int32_t yA, int32_t fB, int32_t xB,
                                     int32_t yB, int32_t w) {
    const double k = 3.0517578125e-05;
    return MfEstSimilarity_addMatch(st, fA, fB, xA * k, yA * k, xB * k, yB * k, w * k);
}

uint32_t MfEstSimilarity_solve(void* st) {
    if (!st) return COM_E_INVALID_ARG;
    MfEstSimilarity* e = SM(st);
    if (!e->blocks) return COM_E_INVALID_STATE;
    const int32_t m = e->solvedCount > 0 ? e->solvedCount : 0, M = 4 * m;
    double* H = take(e->heap, static_cast<uint64_t>(M) * M + 1);
    double* g = take(e->heap, static_cast<uint64_t>(M) + 1);
    double* x = take(e->heap, static_cast<uint64_t>(M) + 1);
    if (!H || !g || !x) {
        give(e->heap, H);
        give(e->heap, g);
        give(e->heap, x);
        e->status = 5;
        return COM_E_NO_MEMORY;
    }
    e->status = 0;
    memset(H, 0, sizeof(double) * M * M);
    // Each block row copies its right-hand side and expands its blocks with q >= r into 4x4
    // entries. H ends up filled only in its upper triangle: diagonal blocks keep b1, b4, b5 at
    // zero, and blocks below the diagonal are never written.
    for (int32_t r = 0; r < m; ++r) {
        memcpy(g + 4 * r, e->rhs + 4 * r, sizeof(double) * 4);
        for (int32_t q = r; q < m; ++q) {
            const double* b = e->blocks + (static_cast<size_t>(r) * m + q) * SIM_SUMS;
            // The pattern comes from differentiating (cs x - sn y + tx, sn x + cs y + ty) by cs
            // and sn. The sn row is the cs row rotated, hence -b1, b0 and -b3, b2.
            const double rows[4][4] = {{b[0], b[1], b[2], b[3]},
                                       {-b[1], b[0], -b[3], b[2]},
                                       {b[4], -b[5], b[6], 0},
                                       {b[5], b[4], 0, b[6]}};
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j) H[(4 * r + i) * M + 4 * q + j] = rows[i][j];
        }
    }
    if (m >= 1) {
        // On failure the status is 1 and the previous solution stays in place, the identity if
        // there was none; the return is still 0.
        if (ModelSolve_ldlt(H, g, x, M, 1e-16) != 0) e->status = 1;
        else memcpy(e->solution, x, sizeof(double) * M);
    }
    give(e->heap, x);
    give(e->heap, g);
    give(e->heap, H);
    return 0;
}

uint32_t MfEstSimilarity_getAffineQ15(void* st, int32_t* out, int32_t k) {
    if (!st || !out) return COM_E_INVALID_ARG;
    MfEstSimilarity* e = SM(st);
    if (k < 0 || k >= e->frameCount) return COM_E_INVALID_ARG;
    // Frame 0 is the reference, so it returns the identity without reading the solution.
    if (k == 0) return AffineQ15_setIdentityExt(out);
    if (!e->solution) return COM_E_INVALID_STATE;
    const double* s = e->solution + 4 * (k - 1);
    double m[6];
    // Reports the inverse. For example solution 2 0 4 0 (scale 2, tx 4) gives d = 4 and 0.5 0 -2 /
    // 0 0.5 0.
    return writeQ15(m, inverseOf(s[0], s[1], s[2], s[3], m), out);
}

uint32_t MfEstSimilarity_getMatrix(void* st, Mat33* out, int32_t k) {
    if (!st || !out) return COM_E_INVALID_ARG;
    MfEstSimilarity* e = SM(st);
    if (k < 0 || k >= e->frameCount) return COM_E_INVALID_ARG;
    if (k == 0) {
        const double id[6] = {1, 0, 0, 0, 1, 0};
        return writeMatrix(id, true, out);
    }
    if (!e->solution) return COM_E_INVALID_STATE;
    const double* s = e->solution + 4 * (k - 1);
    double m[6];
    return writeMatrix(m, inverseOf(s[0], s[1], s[2], s[3], m), out);
}

uint32_t MfEstSimilarity_getStatus(void* st, uint32_t* out) {
    if (!st || !out) return COM_E_INVALID_ARG;
    *out = SM(st)->status;
    return 0;
}

// Always returns COM_E_UNSUPPORTED. A pair's terms are added into each frame's diagonal block
// along with those of every other pair.
uint32_t MfEstSimilarity_resetPair(void*, int32_t, int32_t) { return COM_E_UNSUPPORTED; }
