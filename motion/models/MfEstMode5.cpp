// Camera-rotation estimator with fixed-point steps (mode 5): Q15 rotations from the table sine,
// integer moments of Q5 rays for small images, an envelope L D L^T, one Gauss-Newton step a solve.
#include <string.h>

#include "motion/common/ComMath.h"
#include "motion/common/ComStatus.h"
#include "motion/models/FixMath.h"
#include "motion/models/MfEstRotation.h"
#include "motion/models/ModelsLog.h"

namespace {

// Stride of one frame block and one pair record, equal in every storage form. A frame block holds
// 15 sums: six self moments, then nine cross sums, so 15 doubles or int64 words take 120 bytes. A
// pair record holds a count word and nine sums, so eight bytes plus nine doubles, or ten int64
// words, take 80 bytes. The 32-bit form uses only the front of each slot.
enum { FRAME_BYTES = 120, PAIR_BYTES = 80 };

// Byte sizes of the params, frame-sum, pair and flag arrays for a frame count, as reported by
// MfEstRotation_arrayBytes.
struct Room {
    uint32_t params, sums, pairs, flags;
};

MfEstMode5* M5(void* s) { return static_cast<MfEstMode5*>(s); }

Room roomOf(int32_t n) {
    Room r;
    MfEstRotation_arrayBytes(n, &r.params, &r.sums, &r.pairs, &r.flags);
    return r;
}

// Hands back the four arrays in the byte-pointer types used here, and passes on the success flag
// of MfEstRotation_takeArrays.
bool take(ComHeap* heap, int32_t n, double** params, uint8_t** sums, uint8_t** pairs, uint8_t** flags) {
    void *s, *p;
    const bool ok = MfEstRotation_takeArrays(heap, n, params, &s, &p, flags);
    *sums = static_cast<uint8_t*>(s);
    *pairs = static_cast<uint8_t*>(p);
    return ok;
}

// Flags are not checked here, so clear and resizeFrames test them separately.
bool ready(const MfEstMode5* e) { return e->frameCount >= 2 && e->params && e->frameSums && e->pairs; }

// Record of frame pair (i, j) at pairIndex times the fixed stride. The index depends on the frame
// count, so records must be re-placed when the count changes.
uint8_t* pairRecord(MfEstMode5* e, int32_t i, int32_t j) {
    return e->pairs + static_cast<size_t>(MfEstRotation_pairIndex(e->frameCount, i, j)) * PAIR_BYTES;
}

// The multiply goes through unsigned words, so an overflowing product wraps modulo 2^32 instead of
// being signed overflow.
int32_t wmul3(int32_t a, int32_t b, int32_t c) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b) * static_cast<uint32_t>(c));
}

// Adds a 32-bit term to the k-th integer sum of a block (32- or 64-bit words).
void addTerm(uint8_t* block, int32_t k, int32_t term, bool sums32) {
    // The 32-bit form drops eight more bits of every term, and the 64-bit form adds it unscaled,
    // so the two forms differ by a factor of 256. For example, a term of 1000 adds 3 in the 32-bit
    // form. Additions wrap through unsigned words.
    if (sums32) {
        int32_t* s = reinterpret_cast<int32_t*>(block) + k;
        *s = static_cast<int32_t>(static_cast<uint32_t>(*s) + static_cast<uint32_t>(term >> 8));
    } else {
        int64_t* s = reinterpret_cast<int64_t*>(block) + k;
        *s = static_cast<int64_t>(static_cast<uint64_t>(*s) + static_cast<uint64_t>(static_cast<int64_t>(term)));
    }
}

// The k-th sum of a block as a double in the representation selected now.
double sumAt(const MfEstMode5* e, const uint8_t* block, int32_t k) {
    // With fixedPoint clear the block holds doubles. Otherwise sums32 selects 32-bit or 64-bit
    // integer words.
    if (!e->fixedPoint) return reinterpret_cast<const double*>(block)[k];
    if (e->sums32) return reinterpret_cast<const int32_t*>(block)[k];
    return static_cast<double>(reinterpret_cast<const int64_t*>(block)[k]);
}

// Pair record: count then nine sums; the double form keeps the sums from byte 8.
int64_t pairCountOf(const MfEstMode5* e, const uint8_t* rec) {
    // The count is an int64 word only in the 64-bit integer form. The double and 32-bit forms both
    // keep it as an int32 at byte 0.
    if (e->fixedPoint && !e->sums32) return *reinterpret_cast<const int64_t*>(rec);
    return *reinterpret_cast<const int32_t*>(rec);
}
double pairSumAt(const MfEstMode5* e, const uint8_t* rec, int32_t k) {
    if (!e->fixedPoint) return reinterpret_cast<const double*>(rec + 8)[k];
    // In the 32-bit form the nine sums follow the count directly, as int32 words 1..9.
    if (e->sums32) return reinterpret_cast<const int32_t*>(rec)[1 + k];
    return static_cast<double>(reinterpret_cast<const int64_t*>(rec)[1 + k]);
}

// Product of two Q15 values, taken back to Q15 with an arithmetic shift. For example, 16384 *
// 16384 = 2^28, which shifts to 8192, so 0.5 * 0.5 gives 0.25.
int32_t q15mul(int32_t p, int32_t q) {
    return static_cast<int32_t>(static_cast<uint32_t>(p) * static_cast<uint32_t>(q)) >> 15;
}

// R = Rz(t2) Rx(t1) Ry(t0) and its derivatives in Q15.
void rotationQ15(const double* th, int32_t* R, int32_t* D0, int32_t* D1, int32_t* D2) {
    // Each c[m] is the table sine at t plus a fixed offset, and each s[m] is the table sine at t;
    // the products below use them as the cosine and sine of the angle. The offset is added in
    // unsigned arithmetic, so it wraps rather than overflowing.
    int32_t c[3], s[3];
    for (int m = 0; m < 3; ++m) {
        const int32_t t = MotionTransform_toQ15(th[m]);
        c[m] = MfEstMode5_sinQ15(static_cast<int32_t>(static_cast<uint32_t>(t) + 51472u));
        s[m] = MfEstMode5_sinQ15(t);
    }
    const int32_t c0 = c[0], c1 = c[1], c2 = c[2], s0 = s[0], s1 = s[1], s2 = s[2];
    const int32_t s1s2 = q15mul(s1, s2), s1c2 = q15mul(s1, c2);
    // R is row-major, so R[3 * r + c] is row r, column c. D0, D1 and D2 are the derivatives of R
    // by th[0], th[1] and th[2] in the same layout.
    R[0] = q15mul(c0, c2) - q15mul(s0, s1s2);
    R[1] = -q15mul(c1, s2);
    R[2] = q15mul(s0, c2) + q15mul(s1s2, c0);
    R[3] = q15mul(s0, s1c2) + q15mul(c0, s2);
    R[4] = q15mul(c1, c2);
    R[5] = q15mul(s0, s2) - q15mul(s1c2, c0);
    // The product is negated in unsigned arithmetic before the shift, so the sign is applied
    // without a signed-overflow step.
    R[6] = static_cast<int32_t>(0u - static_cast<uint32_t>(c1) * static_cast<uint32_t>(s0)) >> 15;
    R[7] = s1;
    R[8] = q15mul(c0, c1);
    // D0 has a zero middle column, and D2 below has a zero bottom row.
    D0[0] = -R[2]; D0[1] = 0; D0[2] = R[0];
    D0[3] = q15mul(s1c2, c0) - q15mul(s0, s2); D0[4] = 0; D0[5] = R[3];
    D0[6] = static_cast<int32_t>(0u - static_cast<uint32_t>(c0) * static_cast<uint32_t>(c1)) >> 15;
    D0[7] = 0; D0[8] = R[6];
    D1[0] = q15mul(s0, R[1]); D1[1] = s1s2; D1[2] = q15mul(c0, q15mul(c1, s2));
    D1[3] = q15mul(s0, R[4]); D1[4] = -s1c2;
    D1[5] = static_cast<int32_t>(0u - static_cast<uint32_t>(R[4]) * static_cast<uint32_t>(c0)) >> 15;
    D1[6] = q15mul(s0, s1); D1[7] = c1;
    D1[8] = static_cast<int32_t>(0u - static_cast<uint32_t>(s1) * static_cast<uint32_t>(c0)) >> 15;
    D2[0] = -R[3]; D2[1] = -R[4]; D2[2] = q15mul(s1c2, c0) - q15mul(s0, s2);
    D2[3] = R[0]; D2[4] = R[1]; D2[5] = R[2];
    D2[6] = 0; D2[7] = 0; D2[8] = 0;
}

// X(A, B)[p][q] = sum_r ((A[r][p] B[r][q] + 4) >> 3), Q27.
void coeffX(const int32_t* A, const int32_t* B, int32_t* X) {
    // Each Q15 * Q15 product is Q30. Adding 4 and shifting by 3 rounds it to Q27 before the three
    // terms are summed. For example, with both matrices the Q15 identity (32768 on the diagonal),
    // the diagonal entries become 2^30, which rounds to 2^27, or 1.0 in Q27.
    for (int p = 0; p < 3; ++p)
        for (int q = 0; q < 3; ++q) {
            int32_t s = 0;
            for (int r = 0; r < 3; ++r) {
                const int32_t prod = static_cast<int32_t>(static_cast<uint32_t>(A[3 * r + p]) * static_cast<uint32_t>(B[3 * r + q]));
                s += static_cast<int32_t>(static_cast<uint32_t>(prod) + 4u) >> 3;
            }
            X[3 * p + q] = s;
        }
}

// Y of a product with a symmetric moment matrix, in the stored order xx, xy, xz, yy, yz, zz.
void coeffY(const int32_t* A, const int32_t* B, bool same, double* Y6) {
    // Against a symmetric moment matrix stored as six entries, the full trace form needs X[p][q] +
    // X[q][p] for each off-diagonal slot.
    int32_t X[9];
    coeffX(A, B, X);
    auto off = [&](int p, int q) -> double {
        // When A and B are the same matrix, X is symmetric. The doubled entry is then rebuilt with
        // a shift of 2 instead of 3, so the doubling is rounded once. For example, a product of
        // 2^30 gives 2^28, which is 2.0 in Q27.
        if (!same) return static_cast<double>(X[3 * p + q]) + X[3 * q + p];
        int32_t s = 0;
        for (int r = 0; r < 3; ++r) {
            const int32_t prod = static_cast<int32_t>(static_cast<uint32_t>(A[3 * r + p]) * static_cast<uint32_t>(A[3 * r + q]));
            s += static_cast<int32_t>(static_cast<uint32_t>(prod) + 2u) >> 2;
        }
        return s;
    };
    Y6[0] = X[0];
    Y6[1] = off(0, 1);
    Y6[2] = off(0, 2);
    Y6[3] = X[4];
    Y6[4] = off(1, 2);
    Y6[5] = X[8];
}

// Sum of the six self moments of a frame block, each weighted by the matching Y entry. This is the
// trace form of the coefficient matrix with the frame's moment matrix.
double selfForm(const MfEstMode5* e, const uint8_t* S, const double* Y) {
    return sumAt(e, S, 0) * Y[0] + 0.0 + sumAt(e, S, 1) * Y[1] + sumAt(e, S, 2) * Y[2] + sumAt(e, S, 3) * Y[3] +
           sumAt(e, S, 4) * Y[4] + sumAt(e, S, 5) * Y[5];
}

}  // namespace

uint32_t MfEstMode5_init(void* st, ComHeap* heap) {
    if (!st || !heap) return COM_E_INVALID_ARG;
    MfEstMode5* e = M5(st);
    MfEstRotation_initRecord(e, heap);
    // A new estimator starts in the 32-bit integer form. Only configure with an image larger than
    // 80 pixels moves it to doubles.
    e->fixedPoint = 1;
    e->sums32 = 1;
    return 0;
}

uint32_t MfEstMode5_releaseArrays(MfEstMode5* e) {
    if (!e) return COM_E_INVALID_ARG;
    MfEstRotation_releaseRecordArrays(e);
    return 0;
}

uint32_t MfEstMode5_finalize(void* st) { return MfEstMode5_releaseArrays(M5(st)); }

uint32_t MfEstMode5_setFrameCount(void* st, uint32_t n32) {
    if (!st) return COM_E_INVALID_ARG;
    MfEstMode5* e = M5(st);
    // The old arrays are released before n is checked. A rejected count therefore still leaves the
    // estimator without arrays, and the return combines both status codes.
    const uint32_t rel = MfEstMode5_releaseArrays(e);
    const int32_t n = static_cast<int32_t>(n32);
    if (n < 2 || n > 4096) return rel | COM_E_INVALID_ARG;
    // frameCount is stored before allocating. If allocation fails, the null arrays make ready()
    // fail, so no later call reads them.
    e->frameCount = n;
    if (!take(e->heap, n, &e->params, &e->frameSums, &e->pairs, &e->flags)) return rel | COM_E_NO_MEMORY;
    return rel;
}

uint32_t MfEstMode5_clear(void* st) {
    if (!st) return COM_E_INVALID_ARG;
    MfEstMode5* e = M5(st);
    if (!ready(e) || !e->flags) return COM_E_INVALID_STATE;
    const Room r = roomOf(e->frameCount);
    // Flags are left as they are. Only the estimates and the accumulated sums are zeroed.
    memset(e->params, 0, r.params);
    memset(e->frameSums, 0, r.sums);
    memset(e->pairs, 0, r.pairs);
    return 0;
}

uint32_t MfEstMode5_resizeFrames(void* st, int32_t n2) {
    if (!st) return COM_E_INVALID_ARG;
    if (n2 < 2 || n2 > 4096) return COM_E_INVALID_ARG;
    MfEstMode5* e = M5(st);
    if (!ready(e) || !e->flags) return COM_E_INVALID_STATE;
    double* params;
    uint8_t *sums, *pairs, *flags;
    // The new arrays are taken before the old ones are released, so an allocation failure leaves
    // the estimator unchanged.
    if (!take(e->heap, n2, &params, &sums, &pairs, &flags)) return COM_E_NO_MEMORY;
    const int32_t n = e->frameCount, m = n < n2 ? n : n2;
    // Frame 0 has no block and no parameters, so only the first m - 1 blocks are kept. For
    // example, shrinking from 5 frames to 3 keeps 7 doubles, 2 frame blocks, and only pair (1, 2).
    memcpy(params, e->params, sizeof(double) * (3 * (m - 1) + 1));
    memcpy(sums, e->frameSums, static_cast<size_t>(FRAME_BYTES) * (m - 1));
    // Pairs start at frame 1 because matches with frame 0 are kept in the frame blocks. Each
    // record is placed again through pairIndex with the new count.
    for (int32_t i = 1; i < m; ++i)
        for (int32_t j = i + 1; j < m; ++j)
            memcpy(pairs + static_cast<size_t>(MfEstRotation_pairIndex(n2, i, j)) * PAIR_BYTES, pairRecord(e, i, j),
                   PAIR_BYTES);
    memcpy(flags, e->flags, static_cast<size_t>(3 * m));
    MfEstMode5_releaseArrays(e);
    MfEstRotation_adoptArrays(e, params, sums, pairs, flags, n2);
    return 0;
}

uint32_t MfEstMode5_copyFrom(void* dst, const void* src) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    MfEstMode5* d = M5(dst);
    const MfEstMode5* s = static_cast<const MfEstMode5*>(src);
    // Both estimators need arrays of the same size, because whole arrays are copied with sizes
    // taken from the source.
    if (!ready(d) || !ready(s) || d->frameCount != s->frameCount) return COM_E_INVALID_STATE;
    MfEstRotation_copyCamera(d, s);
    // The form flags travel with the sums, so the destination reads the copied bytes in the form
    // they were written in.
    d->fixedPoint = s->fixedPoint;
    d->sums32 = s->sums32;
    d->focalQ5 = s->focalQ5;
    d->cxQ5 = s->cxQ5;
    d->cyQ5 = s->cyQ5;
    const Room r = roomOf(s->frameCount);
    memcpy(d->params, s->params, r.params);
    memcpy(d->frameSums, s->frameSums, r.sums);
    memcpy(d->pairs, s->pairs, r.pairs);
    if (d->flags && s->flags) memcpy(d->flags, s->flags, r.flags);
    return 0;
}

uint32_t MfEstMode5_addMatch(void* st, int32_t fA, int32_t fB, double xA, double yA, double xB, double yB,
                             double w) {
    if (!st) return COM_E_INVALID_ARG;
    MfEstMode5* e = M5(st);
    if (!e->frameSums || !e->pairs) return COM_E_INVALID_STATE;
    if (fA < 0 || fB < 0 || fA >= e->frameCount || fB >= e->frameCount || fA == fB) return COM_E_INVALID_ARG;
    const double f = e->focal;
    // Each ray is the pixel offset from the centre with the focal length as depth, scaled to unit
    // length. For example, with focal 100, a point at the centre gives the ray (0, 0, 1).
    double a[3] = {xA - e->cx, yA - e->cy, f}, b[3] = {xB - e->cx, yB - e->cy, f};
    const double na = ComMath_sqrt(f * f + (a[0] * a[0] + a[1] * a[1]));
    const double nb = ComMath_sqrt(f * f + (b[0] * b[0] + b[1] * b[1]));
    for (int p = 0; p < 3; ++p) {
        a[p] /= na;
        b[p] /= nb;
    }
    // Matches are stored with i < j, so j is at least 1 and always has a block. Swapping the
    // frames also swaps the rays, so u stays the ray in frame i.
    const bool swap = fA > fB;
    const int32_t i = swap ? fB : fA, j = swap ? fA : fB;
    const double* u = swap ? b : a;  // ray of frame i
    const double* v = swap ? a : b;  // ray of frame j
    auto addSelf = [&](double* S, const double* r) {
        S[0] += (r[0] * w) * r[0];
        S[1] += (r[0] * w) * r[1];
        S[2] += (r[0] * w) * r[2];
        S[3] += (r[1] * w) * r[1];
        S[4] += (r[1] * w) * r[2];
        S[5] += (r[2] * w) * r[2];
    };
    double* Sj = reinterpret_cast<double*>(e->frameSums + static_cast<size_t>(j - 1) * FRAME_BYTES);
    addSelf(Sj, v);
    double* C = Sj + 6;
    // With i == 0 there is no block for frame 0 and no pair record. The cross sums u v^T then go
    // into sums 6..14 of frame j's block; otherwise they go into the pair record, whose count is
    // raised.
    if (i >= 1) {
        addSelf(reinterpret_cast<double*>(e->frameSums + static_cast<size_t>(i - 1) * FRAME_BYTES), u);
        uint8_t* rec = pairRecord(e, i, j);
        ++*reinterpret_cast<int32_t*>(rec);
        C = reinterpret_cast<double*>(rec + 8);
    }
    for (int p = 0; p < 3; ++p)
        for (int q = 0; q < 3; ++q) C[3 * p + q] += (u[p] * w) * v[q];
    return 0;
}

uint32_t MfEstMode5_addMatchInt(void* st, int32_t fA, int32_t xA, int32_t yA, int32_t fB, int32_t xB, int32_t yB,
                                int32_t w) {
    // Integer pixel positions and weights are forwarded unchanged as doubles.
    return MfEstMode5_addMatch(st, fA, fB, xA, yA, xB, yB, w);
}

uint32_t MfEstMode5_addMatchQ15(void* st, int32_t fA, int32_t xA, int32_t yA, int32_t fB, int32_t xB, int32_t yB,
                                int32_t w) {
    if (!st) return COM_E_INVALID_ARG;
    MfEstMode5* e = M5(st);
    if (!e->frameSums || !e->pairs) return COM_E_INVALID_STATE;
    if (!e->fixedPoint) {
        // In the double form, Q15 inputs are scaled to plain values. For example, 65536 becomes
        // 2.0.
        const double k = 1.0 / 32768;
        return MfEstMode5_addMatch(st, fA, fB, xA * k, yA * k, xB * k, yB * k, w * k);
    }
    if (fA < 0 || fB < 0 || fA >= e->frameCount || fB >= e->frameCount || fA == fB) return COM_E_INVALID_ARG;
    const bool swap = fA > fB;
    const int32_t i = swap ? fB : fA, j = swap ? fA : fB;
    const int32_t xi = swap ? xB : xA, yi = swap ? yB : yA, xj = swap ? xA : xB, yj = swap ? yA : yB;
    // Shifting Q15 pixel values by 10 gives Q5, matching the centre and focal length set by
    // configure. These rays are not scaled to unit length.
    const int32_t a[3] = {(xi >> 10) - e->cxQ5, (yi >> 10) - e->cyQ5, e->focalQ5};
    const int32_t b[3] = {(xj >> 10) - e->cxQ5, (yj >> 10) - e->cyQ5, e->focalQ5};
    // The weight is also reduced to Q5, so each moment term is a product of three Q5 values (Q15).
    // For example, the ray (3200 depth) with wq 32 gives a zz term of 327,680,000; the 32-bit form
    // then adds 1,280,000.
    const int32_t wq = w >> 10;
    const bool s32 = e->sums32 != 0;
    auto addSelf = [&](uint8_t* S, const int32_t* r) {
        addTerm(S, 0, wmul3(r[0], wq, r[0]), s32);
        addTerm(S, 1, wmul3(r[0], wq, r[1]), s32);
        addTerm(S, 2, wmul3(r[0], wq, r[2]), s32);
        addTerm(S, 3, wmul3(r[1], wq, r[1]), s32);
        addTerm(S, 4, wmul3(r[1], wq, r[2]), s32);
        addTerm(S, 5, wmul3(r[2], wq, r[2]), s32);
    };
    uint8_t* Sj = e->frameSums + static_cast<size_t>(j - 1) * FRAME_BYTES;
    addSelf(Sj, b);
    uint8_t* block = Sj;
    // Cross sums start at word 6 of a frame block, but at word 1 of a pair record, after the
    // count.
    int32_t base = 6;
    if (i >= 1) {
        addSelf(e->frameSums + static_cast<size_t>(i - 1) * FRAME_BYTES, a);
        block = pairRecord(e, i, j);
        if (s32) ++*reinterpret_cast<int32_t*>(block);
        else ++*reinterpret_cast<int64_t*>(block);
        base = 1;
    }
    for (int p = 0; p < 3; ++p)
        for (int q = 0; q < 3; ++q) addTerm(block, base + 3 * p + q, wmul3(a[p], wq, b[q]), s32);
    return 0;
}

// Adds the six self moments of one point to a caller-supplied block. The block is always treated
// as the 32-bit form, whatever sums32 holds.
uint32_t MfEstMode5_addPointMoments(MfEstMode5* e, int32_t* sums, int32_t x, int32_t y, int32_t w) {
    if (!e || !sums) return COM_E_INVALID_ARG;
    const int32_t r[3] = {(x >> 10) - e->cxQ5, (y >> 10) - e->cyQ5, e->focalQ5};
    const int32_t wq = w >> 10;
    uint8_t* S = reinterpret_cast<uint8_t*>(sums);
    addTerm(S, 0, wmul3(r[0], wq, r[0]), true);
    addTerm(S, 1, wmul3(r[0], wq, r[1]), true);
    addTerm(S, 2, wmul3(r[0], wq, r[2]), true);
    addTerm(S, 3, wmul3(r[1], wq, r[1]), true);
    addTerm(S, 4, wmul3(r[1], wq, r[2]), true);
    addTerm(S, 5, wmul3(r[2], wq, r[2]), true);
    return 0;
}

uint32_t MfEstMode5_solve(void* st) {
    if (!st) return COM_E_INVALID_ARG;
    MfEstMode5* e = M5(st);
    if (!ready(e)) return COM_E_INVALID_STATE;
    // Frame 0 is the fixed reference, so each other frame contributes three angle unknowns.
    const int32_t n = e->frameCount, N = 3 * (n - 1);
    // Workspace layout: H, g and x as doubles; then 36 int32 per frame for R and its three
    // derivatives; then start and link; then a byte mask for the envelope. For example, n = 3
    // gives N = 6 and 384 + 288 + 36 + 36 = 744 bytes. A size over 32 bits is refused.
    const uint64_t bytes = sizeof(double) * (static_cast<uint64_t>(N) * N + 2u * N) + sizeof(int32_t) * 36u * (n - 1) +
                           static_cast<uint64_t>(N) * N + sizeof(int32_t) * (static_cast<uint64_t>(N) + n);
    uint8_t* ws = bytes <= 0xFFFFFFFFull ? static_cast<uint8_t*>(ComHeap_alloc(e->heap, static_cast<uint32_t>(bytes)))
                                         : nullptr;
    if (!ws) {
        e->status = 5;
        MODELS_LOGE("fixed-point rotation solve: no workspace for %d unknowns", N);
        return COM_E_NO_MEMORY;
    }
    // Status codes set here: 5 when no workspace is available, 1 on a near-zero pivot, 2 on a
    // failed 3x3 solve or a near-zero diagonal, and 0 otherwise.
    e->status = 0;
    double* H = reinterpret_cast<double*>(ws);
    double* g = H + static_cast<size_t>(N) * N;
    double* x = g + N;
    int32_t* Rs = reinterpret_cast<int32_t*>(x + N);
    int32_t* start = Rs + 36 * (n - 1);
    int32_t* link = start + N;
    uint8_t* mask = reinterpret_cast<uint8_t*>(link + n);
    memset(H, 0, sizeof(double) * N * N);
    memset(g, 0, sizeof(double) * N);
    // Envelope: a frame's block reaches back to the lowest frame it shares matches with.
    for (int32_t k = 1; k < n; ++k) link[k - 1] = k - 1;
    // Only pair records with a nonzero count widen the envelope. For example, with n = 4 and
    // matches between frames 1 and 3, link[2] becomes 0, so frame 3's rows start at column 0.
    for (int32_t i = 1; i < n; ++i)
        for (int32_t j = i + 1; j < n; ++j)
            if (pairCountOf(e, pairRecord(e, i, j)) != 0 && i - 1 < link[j - 1]) link[j - 1] = i - 1;
    for (int32_t row = 0; row < N; ++row) {
        const int32_t r = row / 3;
        // The mask marks, for each row, the column blocks from its link block through its own
        // block. Its start is the first column it may hold.
        start[row] = 3 * link[r];
        for (int32_t col = 0; col < N; ++col) mask[row * N + col] = (col / 3 >= link[r] && col / 3 <= r) ? 1 : 0;
    }
    for (int32_t k = 1; k < n; ++k) {
        int32_t* b = Rs + 36 * (k - 1);
        // Each frame's 36 words hold R, then D0, D1 and D2, nine words each.
        rotationQ15(e->params + 3 * (k - 1), b, b + 9, b + 18, b + 27);
    }
    for (int32_t k = 1; k < n; ++k) {
        const int32_t* b = Rs + 36 * (k - 1);
        const uint8_t* S = e->frameSums + static_cast<size_t>(k - 1) * FRAME_BYTES;
        const int32_t o = 3 * (k - 1);
        double Y[6];
        for (int a = 0; a < 3; ++a) {
            const int32_t* Da = b + 9 * (a + 1);
            for (int c = a; c < 3; ++c) {
                coeffY(Da, b + 9 * (c + 1), a == c, Y);
                // Only the upper triangle (c >= a) of each diagonal block is written. The
                // factorization below reads H only above the diagonal, and writes L below it.
                H[(o + a) * N + o + c] = selfForm(e, S, Y);
            }
            double cross = 0;
            for (int t = 0; t < 9; ++t) cross = (t == 1 ? cross + 0.0 : cross) + sumAt(e, S, 6 + t) * Da[t];
            coeffY(b, Da, false, Y);
            // The cross sums are Q15 and Da is Q15. The factor 4096 = 2^12 lifts their product to
            // the Q27 scale that coeffX gives selfForm.
            g[o + a] = 4096.0 * cross - selfForm(e, S, Y);
        }
    }
    for (int32_t i = 1; i < n; ++i)
        for (int32_t j = i + 1; j < n; ++j) {
            const uint8_t* rec = pairRecord(e, i, j);
            const int32_t oi = 3 * (i - 1), oj = 3 * (j - 1);
            // A pair with no matches leaves its off-diagonal block zero, matching the envelope
            // built from the same counts.
            if (pairCountOf(e, rec) == 0) {
                for (int a = 0; a < 3; ++a)
                    for (int c = 0; c < 3; ++c) H[(oi + a) * N + oj + c] = 0;
                continue;
            }
            const int32_t* bi = Rs + 36 * (i - 1);
            const int32_t* bj = Rs + 36 * (j - 1);
            auto form = [&](const int32_t* A, const int32_t* B) {
                int32_t X[9];
                coeffX(A, B, X);
                double s = 0;
                for (int t = 0; t < 9; ++t) s = (t == 1 ? s + 0.0 : s) + pairSumAt(e, rec, t) * X[t];
                return s;
            };
            // Pairs fill only the block above the diagonal, row block i and column block j with i
            // < j. The diagonal blocks come only from the frame moments.
            for (int a = 0; a < 3; ++a)
                for (int c = 0; c < 3; ++c) H[(oi + a) * N + oj + c] = -form(bi + 9 * (a + 1), bj + 9 * (c + 1));
            for (int a = 0; a < 3; ++a) {
                g[oi + a] += form(bi + 9 * (a + 1), bj);
                g[oj + a] += form(bi, bj + 9 * (a + 1));
            }
        }
    bool ok = true;
    if (N == 3) {
        // With two frames, the single 3x3 system goes to MfEstRotation_solve3.
        if (!MfEstRotation_solve3(H, g, x)) {
            e->status = 2;
            ok = false;
        }
    } else {
        // Envelope L D L^T: L below the diagonal (zero outside the envelope), D on it.
        for (int32_t k = 0; k < N && ok; ++k) {
            double d = H[k * N + k];
            // D[k] = H[k][k] minus the sum of L[k][p]^2 D[p]. Earlier diagonals already hold D,
            // because each is stored only after its column is done.
            for (int32_t p = start[k]; p < k; ++p) d -= H[k * N + p] * (H[p * N + p] * H[k * N + p]);
            if (d < 1e-16 && d > -1e-16) {
                e->status = 1;
                ok = false;
                break;
            }
            for (int32_t r = k + 1; r < N; ++r) {
                // Entries outside row r's envelope are set to zero, so the later masked loops skip
                // them.
                if (!mask[r * N + k]) {
                    H[r * N + k] = 0;
                    continue;
                }
                double v = H[k * N + r];
                // L[k][p] is zero before start[k], and L[r][p] is zero before start[r], so the sum
                // starts at the later of the two.
                const int32_t p0 = start[k] > start[r] ? start[k] : start[r];
                for (int32_t p = p0; p < k; ++p) v -= (H[p * N + p] * H[k * N + p]) * H[r * N + p];
                H[r * N + k] = v * (1.0 / d);
            }
            H[k * N + k] = d;
        }
        if (ok) {
            // The forward pass solves the unit-lower L y = g; then y is divided by D, and the
            // backward pass solves L^T x.
            for (int32_t k = 0; k < N; ++k) {
                double y = g[k];
                for (int32_t p = start[k]; p < k; ++p) y -= H[k * N + p] * x[p];
                x[k] = y;
            }
            for (int32_t k = 0; k < N && ok; ++k) {
                const double d = H[k * N + k];
                if (d < 1e-16 && d > -1e-16) {
                    e->status = 2;
                    ok = false;
                } else {
                    x[k] /= d;
                }
            }
            for (int32_t k = N - 1; k >= 0 && ok; --k) {
                double v = x[k];
                for (int32_t r = N - 1; r > k; --r)
                    if (mask[r * N + k]) v -= H[r * N + k] * x[r];
                x[k] = v;
            }
        }
    }
    // On a failed factorization or solve the parameters are left unchanged, and the return is
    // still 0; only status tells the cases apart.
    if (ok)
        for (int32_t t = 0; t < N; ++t) e->params[t] += x[t];
    ComHeap_free(e->heap, ws);
    return 0;
}

uint32_t MfEstMode5_getMatrix(void* st, Mat33* out, int32_t k) {
    if (!st || !out) return COM_E_INVALID_ARG;
    MfEstMode5* e = M5(st);
    if (!e->params) return COM_E_INVALID_STATE;
    // Frame 0 is the reference and is always the identity.
    if (k == 0) return Mat33_setIdentity(out);
    if (k < 0 || k >= e->frameCount) return COM_E_INVALID_ARG;
    const double* t = e->params + 3 * (k - 1);
    const uint32_t s = Mat33_rotationHomography(out, e->width, e->height, 1, t[0], t[1], t[2], e->fieldOfView);
    // After the homography is built, its first three e entries are set to the negated angles.
    out->e[0] = -t[0];
    out->e[1] = -t[1];
    out->e[2] = -t[2];
    return s;
}

uint32_t MfEstMode5_getAffineQ15(void* st, int32_t* out, int32_t k) {
    if (!st || !out) return COM_E_INVALID_ARG;
    if (!M5(st)->params) return COM_E_INVALID_STATE;
    Mat33 m;
    const uint32_t s = MfEstMode5_getMatrix(st, &m, k);
    // A result with the top bit set is passed back without writing out.
    if (s & 0x80000000u) return s;
    for (int i = 0; i < 9; ++i) out[i] = MotionTransform_toQ15(m.m[i]);
    return s;
}

uint32_t MfEstMode5_setInitialQ15(void*, const int32_t*, int32_t) { return 0; }

uint32_t MfEstMode5_setInitialMatrix(void* st, const Mat33* H, int32_t k) {
    if (!st || !H) return COM_E_INVALID_ARG;
    MfEstMode5* e = M5(st);
    if (!e->params) return COM_E_INVALID_STATE;
    if (k == 0) return 0;
    if (k < 0 || k >= e->frameCount) return COM_E_INVALID_ARG;
    double* t = e->params + 3 * (k - 1);
    // The angles are taken from H, rebuilt into a homography, and taken from that homography
    // again. The stored angles are therefore the ones recovered from rotationHomography's own
    // output. Status bits from the three calls are combined.
    uint32_t s = Mat33_anglesFromHomography(&t[0], &t[1], &t[2], H, e->width, e->height, e->fieldOfView);
    Mat33 H2;
    Mat33_setIdentity(&H2);
    s |= Mat33_rotationHomography(&H2, e->width, e->height, 1, t[0], t[1], t[2], e->fieldOfView);
    s |= Mat33_anglesFromHomography(&t[0], &t[1], &t[2], &H2, e->width, e->height, e->fieldOfView);
    return s;
}

uint32_t MfEstMode5_configure(void* st, int32_t width, int32_t height, double fov) {
    if (!st) return COM_E_INVALID_ARG;
    MfEstMode5* e = M5(st);
    const bool fixedNow = width <= 80 && height <= 80;
    // Sums already taken in one form must not be read back in another. Only a larger image changes
    // the form (it clears the integer fields); with those fields clear nothing changes.
    if (e->frameSums && !fixedNow && (e->fixedPoint != 0 || e->sums32 != 0)) {
        const Room r = roomOf(e->frameCount);
        bool any = false;
        for (uint32_t b = 0; b < r.sums && !any; ++b) any = e->frameSums[b] != 0;
        if (any) {
            MODELS_LOGE("fixed-point rotation configure: %dx%d would change the form of the sums", width, height);
            return COM_E_INVALID_STATE;
        }
    }
    e->width = width;
    e->height = height;
    e->fieldOfView = fov;
    MfEstRotation_camera(width, height, fov, &e->focal, &e->cx, &e->cy);
    // Q5 camera values are rounded to the nearest integer. For example, a focal length of 100.02
    // gives 3200.64 + 0.5, which becomes 3201.
    e->focalQ5 = MotionTransform_truncToI32(e->focal * 32.0 + 0.5);
    e->cxQ5 = MotionTransform_truncToI32(e->cx * 32.0 + 0.5);
    e->cyQ5 = MotionTransform_truncToI32(e->cy * 32.0 + 0.5);
    if (!fixedNow) {
        e->fixedPoint = 0;
        e->sums32 = 0;
    }
    return 0;
}

uint32_t MfEstMode5_getStatus(void* st, uint32_t* out) {
    if (!st || !out) return COM_E_INVALID_ARG;
    *out = static_cast<uint32_t>(M5(st)->status);
    return 0;
}

uint32_t MfEstMode5_resetPair(void*, int32_t, int32_t) { return COM_E_UNSUPPORTED; }

uint32_t MfEstMode5_rotationFromHomography(MfEstMode5* e, double* out, const double* h) {
    if (!e || !out || !h) return COM_E_INVALID_ARG;
    // A temporary estimator carries only this estimator's focal length and centre into the shared
    // conversion.
    MfEstRotation tmp;
    MfEstRotation_init(&tmp, e->heap);
    tmp.focal = e->focal;
    tmp.cx = e->cx;
    tmp.cy = e->cy;
    return MfEstRotation_rotationFromHomography(&tmp, out, h);
}
