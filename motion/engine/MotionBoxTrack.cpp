// Motion box tracking: carry-over of lost boxes, matching to the previous update with size and
// position smoothing, nesting removal, track ids, scoring and ordering; prediction of a track and
// the per-track motion-pattern classifier.
#include <string.h>

#include "motion/common/ComMath.h"
#include "motion/common/ComStatus.h"
#include "motion/engine/MotionBoxFinder.h"

namespace {

inline int32_t clampI(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }
inline double absD(double v) { return v < 0 ? -v : v; }
inline double maxD(double a, double b) { return a > b ? a : b; }

// Truncation toward zero that saturates instead of overflowing.
inline int32_t truncI(double v) {
    // NaN is the only value that compares unequal to itself, so a NaN input yields 0 rather than
    // undefined behaviour in the cast.
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return 2147483647;
    if (v <= -2147483648.0) return -2147483647 - 1;
    return static_cast<int32_t>(v);
}

// Requires strictly positive width and height. A box set to all -1 by invalidate therefore never
// counts as valid.
inline bool valid(const MotionBox& b) { return b.rect[0] < b.rect[2] && b.rect[1] < b.rect[3]; }
// The product is taken in 64 bits so large frames cannot overflow 32-bit arithmetic. An inverted
// rectangle gives zero or a negative area, which callers reject.
inline int64_t area(const int32_t* r) { return static_cast<int64_t>(r[2] - r[0]) * (r[3] - r[1]); }

int64_t inter(const int32_t* a, const int32_t* b) {
    const int32_t w = (a[2] < b[2] ? a[2] : b[2]) - (a[0] > b[0] ? a[0] : b[0]);
    const int32_t h = (a[3] < b[3] ? a[3] : b[3]) - (a[1] > b[1] ? a[1] : b[1]);
    // Boxes that only touch along an edge or a corner have zero width or height here and count as
    // not intersecting.
    return (w > 0 && h > 0) ? static_cast<int64_t>(w) * h : 0;
}

// Overlap of two boxes (more than a fifth of the smaller one); quality = inter / larger area.
bool overlaps(const int32_t* a, const int32_t* b, double* quality) {
    const int64_t aa = area(a), ab = area(b), in = inter(a, b);
    // Degenerate boxes or disjoint boxes never overlap, and quality is left unwritten in that
    // case.
    if (aa < 1 || ab < 1 || in < 1) return false;
    const double mn = static_cast<double>(aa < ab ? aa : ab), mx = static_cast<double>(aa > ab ? aa : ab);
    if (quality) *quality = static_cast<double>(in) / mx;
    // Example: a 10x10 box inside a 100x100 box has in = 100, so in/mn = 1 passes the test, while
    // quality = 100/10000 = 0.01.
    return static_cast<double>(in) / mn > 0.2;
}

void invalidate(MotionBox* b) {
    for (int k = 0; k < 4; ++k) b->rect[k] = -1;
}

void clampToFrame(const MotionBoxFinder* f, int32_t* r) {
    // Each x is clamped into [frameRect[0], frameRect[2]] and each y into [frameRect[1],
    // frameRect[3]]. A box lying wholly outside collapses to zero width or height on that side.
    r[0] = clampI(r[0], f->frameRect[0], f->frameRect[2]);
    r[2] = clampI(r[2], f->frameRect[0], f->frameRect[2]);
    r[1] = clampI(r[1], f->frameRect[1], f->frameRect[3]);
    r[3] = clampI(r[3], f->frameRect[1], f->frameRect[3]);
}

void resetPatternState(MotionPattern* p, bool horizontal, bool vertical) {
    if (horizontal) {
        p->lastH = 0;
        // Idle starts at 4, above the limit of 2 in axisStep, so the first step that is not along
        // the axis clears the reversal count at once.
        p->idleH = 4;
        p->reversalsH = 0;
    }
    if (vertical) {
        p->lastV = 0;
        p->idleV = 4;
        p->reversalsV = 0;
    }
}

// The state a new track starts from; the class stays, so that the run of the new track's first
// class starts again from 0 whenever that class differs from the last one.
void resetForNewTrack(MotionPattern* p) {
    // A zero previous direction makes the cross product in MotionPattern_update zero, so the first
    // step of a new track adds no turn.
    p->prevDir[0] = p->prevDir[1] = 0;
    p->angle = 0;
    p->tolerance = 0;
    p->run = 0;
    resetPatternState(p, true, true);
}

// One axis of the back-and-forth detector.
void axisStep(double d, double other, double thr, double* last, uint32_t* idle, uint32_t* reversals) {
    // A step counts as along this axis only when it exceeds the threshold and dominates the other
    // axis.
    const bool along = absD(d) > thr && absD(d) > absD(other);
    const uint32_t idleBefore = *idle;
    if (along) {
        // A sign change counts as a reversal, and so does the first along step after a reset,
        // since last is then 0. Steady motion in one direction therefore counts only once.
        if (d * *last <= 0) *reversals += 1;
        *last = d;
        *idle = 0;
    } else {
        *idle += 1;
    }
    // Reversals clear after more than two idle steps in a row, or when the other axis is at least
    // twice as large while d still exceeds thr. Example: d = 1, other = 3, thr = 0.5 clears it,
    // since 1.5 >= 1 and 1 > 0.5.
    if ((!along && idleBefore > 2) || (absD(other) / 2 >= absD(d) && absD(d) > thr)) *reversals = 0;
}

}  // namespace

// The carry is counted on the source box P: the copy that matching then links to P inherits it, so
// a box lost for good stops being carried once its carry passes 31.
uint32_t MotionBoxFinder_addBox(MotionBoxFinder* f, MotionBox* P, uint32_t weight) {
    if (!f || !P) return COM_E_INVALID_ARG;
    // Only boxes tracked for at least two updates, with carry not yet past 31, are carried, and
    // only while a free slot remains. A rejected box returns 0, so callers cannot tell it from an
    // added one.
    if (P->carry > 31 || P->trackCount < 2 || f->count >= f->slotCount) return 0;
    // Boxes within one pixel of the frame border are not carried.
    if (P->rect[0] < 1 || P->rect[1] < 1 || P->rect[2] >= f->frameSize[0] - 1 || P->rect[3] >= f->frameSize[1] - 1)
        return 0;
    MotionBox* n = &f->current[f->count];
    // The source is copied into the next free current slot, and the copy is skipped when P is that
    // slot itself.
    if (n != P) memmove(n, P, sizeof *n);
    const AuxStore* L = f->lattice;
    const int32_t cols = L->nx, rows = L->ny;
    // The value cols (or rows) marks that no lattice column (or row) reached the box edge.
    int32_t cx0 = cols, cx1 = cols, cy0 = rows, cy1 = rows;
    for (int32_t i = 0; i < cols; ++i)
        if (L->dstX[i] >= n->rect[0]) {
            cx0 = i;
            break;
        }
    cx1 = cx0;
    // cx0 is the first column whose dstX is at or right of the left edge, and cx1 extends over the
    // following columns still left of the right edge. Rows use dstY of column 0 in each row.
    for (int32_t i = cx0 + 1; i < cols && L->dstX[i] < n->rect[2]; ++i) cx1 = i;
    for (int32_t j = 0; j < rows; ++j)
        if (L->dstY[j * cols] >= n->rect[1]) {
            cy0 = j;
            break;
        }
    cy1 = cy0;
    for (int32_t j = cy0 + 1; j < rows && L->dstY[j * cols] < n->rect[3]; ++j) cy1 = j;
    n->cells[0] = cx0;
    n->cells[1] = cy0;
    n->cells[2] = cx1;
    n->cells[3] = cy1;
    uint32_t st = MotionBoxFinder_measureBox(f, n);
    // A failed measurement stops the add before count grows, so the slot stays free.
    if (st) return st;
    const double T = MotionBoxFinder_threshold(f);
    // A box that barely moves is charged four times the weight. With weight 1 and carry starting
    // at 0, a still box reaches 32 after 8 carries and is then refused, while a moving one lasts
    // 32 carries.
    P->carry += ComMath_hypot(n->mdir[0], n->mdir[1]) > T ? weight : 4 * weight;
    n->carry = P->carry;
    // The copy is shifted against twice its measured motion, truncated toward zero. Example: mdir
    // (3.7, -1.2) gives sx = 7 and sy = -2, so x decreases by 7 and y increases by 2.
    const int32_t sx = truncI(2 * n->mdir[0]), sy = truncI(2 * n->mdir[1]);
    n->rect[0] -= sx;
    n->rect[2] -= sx;
    n->rect[1] -= sy;
    n->rect[3] -= sy;
    f->count += 1;
    return 0;
}

uint32_t MotionBoxFinder_track(MotionBoxFinder* f) {
    if (!f) return COM_E_INVALID_ARG;
    uint32_t st;
    // 1. Carry-over of previous boxes that no current box claims.
    for (int32_t p = 0; p < f->prevCount && p < f->slotCount; ++p) {
        MotionBox* P = &f->previous[p];
        if (!valid(*P)) continue;
        // Each previous box is first advanced by its own motion, truncated, before overlap with
        // current boxes is tested.
        const int32_t mx = truncI(P->mdir[0]), my = truncI(P->mdir[1]);
        P->rect[0] += mx;
        P->rect[2] += mx;
        P->rect[1] += my;
        P->rect[3] += my;
        int32_t n = 0;
        for (int32_t c = 0; c < f->count; ++c)
            if (overlaps(f->current[c].rect, P->rect, nullptr)) ++n;
        // A previous box claimed by two or more current boxes is dropped. One claimed by none is
        // carried with weight 1. One claimed by exactly one is left for matching. Carried boxes
        // are appended to current, so later iterations see a larger count.
        if (n >= 2) {
            invalidate(P);
        } else if (n == 0) {
            st = MotionBoxFinder_addBox(f, P, 1);
            if (st) return st;
        }
    }
    // 3. Matching.
    bool used[MOTION_BOX_MAX] = {};
    const double frameW = f->frameSize[0], frameH = f->frameSize[1];
    // The bound is re-read on every pass, so boxes appended by addBox during this loop are matched
    // too.
    for (int32_t c = 0; c < f->count; ++c) {
        MotionBox* N = &f->current[c];
        if (!valid(*N)) continue;
        if (f->prevCount <= 0) {
            // Nothing to match against: a new track whose rectangle stays as detected.
            N->trackCount = 0;
            N->id = -1;
            N->carry = 0;
            // hist[0] is filled even for a new track so that the next match can shift it into
            // hist[1].
            memcpy(N->hist[0], N->rect, sizeof N->hist[0]);
            continue;
        }
        int32_t bestP = -1;
        double bestQ = -1;
        for (int32_t p = 0; p < f->prevCount && p < f->slotCount; ++p) {
            MotionBox* P = &f->previous[p];
            double q;
            // Each previous box can link to at most one current box. A candidate that loses on
            // quality is carried again with weight 5. On equal quality the earlier candidate wins.
            if (used[p] || !valid(*P) || !overlaps(N->rect, P->rect, &q)) continue;
            if (q > bestQ) {
                if (bestP >= 0) {
                    st = MotionBoxFinder_addBox(f, &f->previous[bestP], 5);
                    if (st) return st;
                }
                bestP = p;
                bestQ = q;
            } else {
                st = MotionBoxFinder_addBox(f, P, 5);
                if (st) return st;
            }
        }
        const double dx = N->dir[0], dy = N->dir[1];
        int32_t r[4];
        if (bestP >= 0) {
            const MotionBox* P = &f->previous[bestP];
            used[bestP] = true;
            // Higher overlap gives more weight to the previous size and centre. Example: bestQ =
            // 0.5 gives a1 = 16 and a2 = 1, so width = (15*100 + 110 + 8)/16 = 101.125 for an old
            // width of 100, a new width of 120 and dx = 5. The centre is then taken from the new
            // box shifted by 2*dx. A bestQ of 1/32 or less disables size smoothing.
            const double a1 = maxD(32 * bestQ, 1), a2 = maxD(2 * bestQ, 1);
            const double W = ((a1 - 1) * (P->rect[2] - P->rect[0]) + truncI((N->rect[2] - N->rect[0]) - 2 * absD(dx)) +
                              a1 / 2) / a1;
            const double H = ((a1 - 1) * (P->rect[3] - P->rect[1]) + truncI((N->rect[3] - N->rect[1]) - 2 * absD(dy)) +
                              a1 / 2) / a1;
            // The centre of the old box uses integer division, so an odd coordinate sum drops half
            // a pixel before blending. a2 exceeds 1 only when bestQ > 0.5.
            const double CX = ((a2 - 1) * ((P->rect[0] + P->rect[2]) / 2) + truncI(2 * dx) +
                               (N->rect[0] + N->rect[2]) / 2 + a2 / 2) / a2;
            const double CY = ((a2 - 1) * ((P->rect[1] + P->rect[3]) / 2) + truncI(2 * dy) +
                               (N->rect[1] + N->rect[3]) / 2 + a2 / 2) / a2;
            // The rectangle is built from a truncated centre and half of the truncated size. An
            // odd size therefore loses one pixel, so W = 101 yields width 100.
            r[0] = truncI(CX) - truncI(W) / 2;
            r[1] = truncI(CY) - truncI(H) / 2;
            r[2] = truncI(CX) + truncI(W) / 2;
            r[3] = truncI(CY) + truncI(H) / 2;
            // The matched box inherits id, carry and prediction state. The history shifts by one,
            // so hist[0] is this update, hist[1] the previous one and hist[2] the one before.
            N->id = P->id;
            N->carry = P->carry;
            N->predictionAhead = P->predictionAhead;
            memcpy(N->slopes, P->slopes, sizeof N->slopes);
            memcpy(N->fitted, P->fitted, sizeof N->fitted);
            N->trackCount = P->trackCount + 1;
            N->predictionAge = P->predictionAge + 1;
            memcpy(N->hist[1], P->hist[0], sizeof N->hist[1]);
            memcpy(N->hist[2], P->hist[1], sizeof N->hist[2]);
        } else {
            double ex = dx, ey = dy;
            // Motion along an axis is ignored when the box lies on the frame edge and the motion
            // on that axis points into the frame.
            if ((N->rect[0] == 0 && dx > 0) || (N->rect[2] == frameW && dx < 0)) ex = 0;
            if ((N->rect[1] == 0 && dy > 0) || (N->rect[3] == frameH && dy < 0)) ey = 0;
            const int32_t w = truncI((N->rect[2] - N->rect[0]) - 2 * absD(ex));
            const int32_t h = truncI((N->rect[3] - N->rect[1]) - 2 * absD(ey));
            const int32_t cx = truncI(2 * ex) + (N->rect[0] + N->rect[2]) / 2;
            const int32_t cy = truncI(2 * ey) + (N->rect[1] + N->rect[3]) / 2;
            r[0] = cx - w / 2;
            r[1] = cy - h / 2;
            r[2] = cx + w / 2;
            r[3] = cy + h / 2;
            // An unmatched detection starts a fresh track with no id, which step 5 then assigns.
            N->trackCount = 0;
            N->id = -1;
            N->carry = 0;
        }
        clampToFrame(f, r);
        memcpy(N->rect, r, sizeof r);
        memcpy(N->hist[0], r, sizeof r);
    }
    // 4. Nesting.
    for (int32_t a = 0; a < f->count; ++a)
        for (int32_t b = 0; b < f->count; ++b) {
            if (a == b) continue;
            const int32_t* A = f->current[a].rect;
            const int32_t* B = f->current[b].rect;
            // Bounds are inclusive, so of two identical boxes only the later-indexed one is
            // dropped. Once invalidated, its -1 rectangle cannot contain the other. Invalidated
            // boxes stay inside count.
            if (A[0] <= B[0] && B[2] <= A[2] && A[1] <= B[1] && B[3] <= A[3]) invalidate(&f->current[b]);
        }
    // 5. Track ids.
    int32_t k = 0;
    for (int32_t i = 0; i < f->count; ++i) {
        // New ids rise from 0 and skip ids held by matched boxes. Example: count 4 with matched
        // ids 0 and 2 gives the two new boxes ids 1 and 3.
        if (f->current[i].id >= 0) continue;
        for (;;) {
            bool taken = false;
            for (int32_t j = 0; j < f->count && !taken; ++j) taken = f->current[j].id == k;
            if (!taken || k >= f->count) break;
            ++k;
        }
        f->current[i].id = k;
        ++k;
    }
    // 6. Unused slots.
    for (int32_t i = f->count; i < f->slotCount; ++i) MotionBox_setEmpty(&f->current[i]);
    return 0;
}

uint32_t MotionBoxFinder_scoreAndOrder(MotionBoxFinder* f) {
    if (!f) return COM_E_INVALID_ARG;
    for (int32_t i = 0; i < f->slotCount; ++i)
        f->current[i].score = f->score(f->scoreArg, f->searchRect, &f->current[i]) * 256.0;
    // The next update matches against the count as it stands before the truncation below.
    f->prevCount = f->count;
    // Bubble passes from the end: only strictly higher scores move up.
    for (int32_t pass = 0; pass < f->slotCount; ++pass)
        for (int32_t i = f->slotCount - 1; i > 0; --i)
            if (f->current[i].score > f->current[i - 1].score) {
                MotionBox t = f->current[i];
                f->current[i] = f->current[i - 1];
                f->current[i - 1] = t;
            }
    for (int32_t i = 0; i < f->slotCount; ++i)
        if (f->current[i].score < 0) {
            // count becomes the index of the first negative score and stays unchanged if no score
            // is negative.
            f->count = i;
            break;
        }
    return 0;
}

double MotionBoxFinder_defaultScore(void* arg, const int32_t* r, const MotionBox* b) {
    (void)arg;
    if (!r || !b || b->rect[2] <= b->rect[0] || b->rect[3] <= b->rect[1]) return -1.0;
    const double cx = (b->rect[0] + b->rect[2]) / 2.0, cy = (b->rect[1] + b->rect[3]) / 2.0;
    const double rw = r[2] - r[0], rh = r[3] - r[1];
    // Offsets are measured in units of s, one eighth of the larger side of the search rectangle.
    const double s = maxD(rw, rh) / 8.0;
    if (!(s > 0)) return -1.0;
    const double areaRatio = (rw * rh / 4.0) / (static_cast<double>(b->rect[2] - b->rect[0]) * (b->rect[3] - b->rect[1]));
    const double ex = absD((r[0] + r[2]) / 2.0 - cx) / s;
    // The vertical reference is (r[1]+r[3])*5/8, i.e. 1.25 times the rectangle's mid-y, not its
    // midpoint.
    const double ey = absD((r[1] + r[3]) * 5.0 / 8.0 - cy) / s;
    // Example: for r = (0,0,800,800), a tracked 400x400 box centred at (400,500) has areaRatio = 1
    // and ex = ey = 0, so it scores the maximum of 1.5. Each factor is at least 1, so a larger,
    // farther or smaller box scores lower.
    if (b->trackCount > 1 && r[0] <= cx && cx < r[2] && r[1] <= cy && cy < r[3])
        return 1.5 / (maxD(areaRatio, 1) * maxD(ex, 1) * maxD(ey, 1));
    return -1.0;
}

uint32_t MotionBoxFinder_predict(MotionBoxFinder* f, int32_t i, int32_t ahead) {
    if (!f) return COM_E_INVALID_ARG;
    // The prediction is invalidated first, so any failure leaves an all -1 rectangle behind.
    for (int k = 0; k < 4; ++k) f->prediction.rect[k] = -1;
    if (i < 0 || i >= f->slotCount) return COM_E_INVALID_ARG;
    MotionBox* s = &f->current[i];
    // At least two matches are needed so that hist[1] and hist[2] hold earlier updates.
    if (s->trackCount < 2) return COM_E_INVALID_STATE;
    double slope[4];
    for (int k = 0; k < 4; ++k) {
        const double h0 = s->hist[0][k], h1 = s->hist[1][k], h2 = s->hist[2][k];
        // This is a least-squares line through the three history points at t = 0, -1, -2: fitted =
        // (5h0+2h1-h2)/6 and slope = (h0-h2)/2. Example: 10, 8, 6 give fitted 10 and slope 2, so
        // ahead = 3 predicts 16.
        double fitted = (5 * (h0 + h1 + h2) - 6 * h2 - 3 * h1) / 6;
        double sl = (3 * (h0 + h1 + h2) - 6 * h2 - 3 * h1) / 6;
        // The age is -1 right after a prediction and 0 after the next match. When the previous
        // update was predicted with the same horizon, the new fit is blended 1:3 with the stored
        // slope and with the stored fit advanced by one slope.
        if (s->predictionAge < 1 && s->predictionAhead == static_cast<uint32_t>(ahead)) {
            sl = (sl + 3 * s->slopes[k]) / 4;
            fitted = (fitted + 3 * (s->fitted[k] + sl)) / 4;
        }
        s->slopes[k] = sl;
        s->fitted[k] = fitted;
        slope[k] = sl;
        f->prediction.rect[k] = truncI(fitted + sl * ahead);
    }
    // Velocity is the mean slope of the left and right edges, and of the top and bottom edges.
    f->prediction.dir[0] = (slope[0] + slope[2]) / 2;
    f->prediction.dir[1] = (slope[1] + slope[3]) / 2;
    f->prediction.trackCount = s->trackCount + static_cast<uint32_t>(ahead);
    s->predictionAge = -1;
    s->predictionAhead = static_cast<uint32_t>(ahead);
    return 0;
}

uint32_t MotionBoxFinder_getPrediction(const MotionBoxFinder* f, int32_t* rect, double* vx, double* vy) {
    if (!f || !rect || !vx || !vy) return COM_E_INVALID_ARG;
    memcpy(rect, f->prediction.rect, 4 * sizeof(int32_t));
    *vx = f->prediction.dir[0];
    *vy = f->prediction.dir[1];
    return 0;
}

namespace {
int32_t scoreByte(double s) {
    // The raw score is scaled to a byte, and NaN maps to 0.
    s *= 256.0;
    if (!(s == s)) return 0;
    if (s < 0) s = 0;
    if (s > 255) s = 255;
    return static_cast<int32_t>(s);
}
}  // namespace

uint32_t MotionBoxFinder_scorePrediction(MotionBoxFinder* f, int32_t* out) {
    if (!f || !out || !f->score) return COM_E_INVALID_ARG;
    *out = scoreByte(f->score(f->scoreArg, f->searchRect, &f->prediction));
    return 0;
}

uint32_t MotionBoxFinder_getScore(const MotionBoxFinder* f, int32_t* out, int32_t i) {
    if (!f || !out || i < 0 || i >= f->slotCount) return COM_E_INVALID_ARG;
    const double s = f->current[i].score;
    *out = (s == s) ? (s < 0 ? 0 : (s > 255 ? 255 : static_cast<int32_t>(s))) : 0;
    return 0;
}

uint32_t MotionBoxFinder_getTrackLength(const MotionBoxFinder* f, int32_t* out, int32_t i) {
    if (!f || !out || i < 0 || i >= f->slotCount) return COM_E_INVALID_ARG;
    *out = static_cast<int32_t>(f->current[i].trackCount + 1);
    return 0;
}

uint32_t MotionBoxFinder_getTrackId(const MotionBoxFinder* f, int32_t* out, int32_t i) {
    if (!f || !out || i < 0 || i >= f->slotCount) return COM_E_INVALID_ARG;
    *out = f->current[i].id;
    return 0;
}

uint32_t MotionBoxFinder_directionOfRect(const MotionBoxFinder* f, const int32_t* rect, double* outX, double* outY) {
    if (!f || !rect || !outX || !outY || !f->vectors || !f->lattice) return COM_E_INVALID_ARG;
    const int32_t cols = f->lattice->nx, rows = f->lattice->ny;
    // rect is given in lattice cells and is clamped to the grid. An empty range yields (0, 0).
    const int32_t x0 = clampI(rect[0], 0, cols), x1 = clampI(rect[2], 0, cols);
    const int32_t y0 = clampI(rect[1], 0, rows), y1 = clampI(rect[3], 0, rows);
    double sw = 0, sx = 0, sy = 0, ax = 0, ay = 0;
    for (int32_t y = y0; y < y1; ++y)
        for (int32_t x = x0; x < x1; ++x) {
            const double* v = f->vectors + 2 * (static_cast<size_t>(y) * cols + x);
            // Each vector is weighted by the fourth power of its length, so strong vectors
            // dominate.
            const double m = v[0] * v[0] + v[1] * v[1], w = m * m;
            sw += w;
            sx += w * v[0];
            sy += w * v[1];
            ax += w * absD(v[0]);
            ay += w * absD(v[1]);
        }
    // The result points along the weighted sum, with length |(ax, ay)|/sw. Example: vectors (2,0)
    // and (-1,0) have weights 16 and 1, giving sx = 31, ax = 33 and sw = 17, so outX = 33/17 ≈
    // 1.94. The floor avoids a division by zero.
    const double d = maxD(sw * ComMath_hypot(sx, sy), 1e-6);
    const double g = ComMath_hypot(ax, ay);
    *outX = sx * g / d;
    *outY = sy * g / d;
    return 0;
}

uint32_t MotionBoxFinder_measureFrame(const MotionBoxFinder* f, double* outX, double* outY) {
    if (!f || !f->lattice) return COM_E_INVALID_ARG;
    const int32_t all[4] = {0, 0, f->lattice->nx, f->lattice->ny};
    return MotionBoxFinder_directionOfRect(f, all, outX, outY);
}

uint32_t MotionBoxFinder_measureRect(const MotionBoxFinder* f, double* outX, double* outY, const int32_t* rect) {
    return MotionBoxFinder_directionOfRect(f, rect, outX, outY);
}

uint32_t MotionBoxFinder_classifyPatterns(MotionBoxFinder* f) {
    if (!f) return COM_E_INVALID_ARG;
    for (int32_t i = 0; i < f->count && i < f->slotCount; ++i) {
        const int32_t id = f->current[i].id;
        // Pattern records are indexed by track id, not by slot. Negative ids and ids from
        // slotCount up are skipped.
        if (id < 0 || id >= f->slotCount || !f->patterns) continue;
        uint32_t st = MotionPattern_update(&f->patterns[id], &f->current[i]);
        if (st) return st;
    }
    return 0;
}

uint32_t MotionBoxFinder_getPattern(const MotionBoxFinder* f, uint32_t* cls, uint32_t* run, int32_t i) {
    if (!f || !cls || !run || !f->patterns || i < 0 || i >= f->slotCount) return COM_E_INVALID_ARG;
    // i selects the pattern record, which classifyPatterns indexes by track id.
    return MotionPattern_get(&f->patterns[i], cls, run);
}

uint32_t MotionBoxFinder_resetPatterns(MotionBoxFinder* f) {
    if (!f) return COM_E_INVALID_ARG;
    for (int32_t i = 0; f->patterns && i < f->slotCount; ++i) MotionPattern_reset(&f->patterns[i]);
    return 0;
}

uint32_t MotionPattern_construct(MotionPattern* p, ComHeap* heap) {
    if (!p) return COM_E_INVALID_ARG;
    memset(p, 0, sizeof *p);
    p->heap = heap;
    resetPatternState(p, true, true);
    return 0;
}

uint32_t MotionPattern_destroy(MotionPattern* p) {
    if (!p) return COM_E_INVALID_ARG;
    return 0;
}

uint32_t MotionPattern_start(MotionPattern* p, const int32_t* roi) {
    if (!p || !roi) return COM_E_INVALID_ARG;
    memcpy(p->region, roi, sizeof p->region);
    // The region size feeds the axis threshold in MotionPattern_update.
    p->regionSize[0] = roi[2] - roi[0];
    p->regionSize[1] = roi[3] - roi[1];
    return MotionPattern_reset(p);
}

uint32_t MotionPattern_reset(MotionPattern* p) {
    if (!p) return COM_E_INVALID_ARG;
    p->cls = 0;
    resetForNewTrack(p);
    return 0;
}

uint32_t MotionPattern_update(MotionPattern* p, const MotionBox* slot) {
    if (!p || !slot) return COM_E_INVALID_ARG;
    const double dx = slot->dir[0], dy = slot->dir[1];
    const double len = ComMath_hypot(dx, dy);
    // A track seen for the first time clears the turn and reversal state left by the previous
    // owner of this id.
    if (slot->trackCount == 0) resetForNewTrack(p);
    // A box without motion has no direction: it leaves the classification as it is.
    if (!(len > 0)) return 0;
    const int32_t m = p->regionSize[0] > p->regionSize[1] ? p->regionSize[0] : p->regionSize[1];
    // This is integer division, so the threshold is whole: 640/300 gives 2, and any region side
    // below 300 gives 0.
    const double thr = m / 300;
    // The cross product with the previous unit direction, divided by len, is the sine of the turn.
    // It is clamped to [-1, 1] against rounding before asin.
    double c = (dx * p->prevDir[1] - dy * p->prevDir[0]) / len;
    c = c < -1 ? -1 : (c > 1 ? 1 : c);
    const double step = ComMath_asin(c);
    // Turns of matching sign, or zero, accumulate. Up to three opposite-sign turns are ignored,
    // and the fourth clears the angle. tolerance is cleared only by that reset or a new track.
    if (step * p->angle >= 0) {
        p->angle += step;
    } else if (p->tolerance < 3) {
        p->tolerance += 1;
    } else {
        p->angle = 0;
        p->tolerance = 0;
    }
    axisStep(dx, dy, thr, &p->lastH, &p->idleH, &p->reversalsH);
    axisStep(dy, dx, thr, &p->lastV, &p->idleV, &p->reversalsV);
    p->prevDir[0] = dx / len;
    p->prevDir[1] = dy / len;
    uint32_t cls = 0;
    // The turn classes take precedence over the reversal classes, and each clears the state it was
    // detected from.
    if (p->angle > 8.0) {
        cls = 4;
        resetPatternState(p, true, true);
    } else if (p->angle < -8.0) {
        cls = 3;
        resetPatternState(p, true, true);
    } else if (p->reversalsH >= 5) {
        cls = 1;
        p->angle = 0;
        resetPatternState(p, false, true);
    } else if (p->reversalsV >= 5) {
        cls = 2;
        p->angle = 0;
        resetPatternState(p, true, false);
    }
    // run counts consecutive updates with the same class, and get reports it plus one.
    p->run = cls == p->cls ? p->run + 1 : 0;
    p->cls = cls;
    return 0;
}

uint32_t MotionPattern_get(const MotionPattern* p, uint32_t* cls, uint32_t* run) {
    if (!p || !cls || !run) return COM_E_INVALID_ARG;
    *cls = p->cls;
    *run = p->run + 1;
    return 0;
}
