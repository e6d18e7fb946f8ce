// Single-threaded feature pairing with 9 x 9 SSD patches (mutual and dense-search checks), the
// serial coarse-to-fine refinement of pairs and the carry of a feature list to level 0.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuse/align/MultipleImagesAlignFilter.h"
#include "fuse/core/DebugLog.h"
#include "fuse/core/RoiSize.h"

namespace {

// Larger than any real patch cost: 81 * 255 * 255 = 5267025 < 16777216, so the first patch
// examined always beats it.
constexpr int32_t kNoCost = 16777216;

// 9 x 9 patch centred on (x, y) of the region, coordinates clamped into it.
void Patch9(const CGrayImage* im, int x, int y, uint8_t p[81]) {
    // Coordinates are relative to the region, and reads never leave it. For example, with x = 2 in
    // a 100-wide region, columns -2 and -1 clamp to 0, so a row reads col0, col0, col0, col1 ..
    // col6.
    const int w = RoiW(im), h = RoiH(im);
    const uint8_t* base = im->m_pData + (ptrdiff_t)im->m_nTop * im->m_nStride + im->m_nLeft;
    for (int j = 0; j < 9; ++j) {
        const int yy = std::min(std::max(y + j - 4, 0), h - 1);
        const uint8_t* row = base + (ptrdiff_t)yy * im->m_nStride;
        // Whole rows inside the region are copied in one memcpy; only edge rows take the clamped
        // per-pixel path.
        if (x - 4 >= 0 && x + 4 < w) {
            memcpy(p + 9 * j, row + x - 4, 9);
        } else {
            for (int i = 0; i < 9; ++i) p[9 * j + i] = row[std::min(std::max(x + i - 4, 0), w - 1)];
        }
    }
}

// Sum of squared differences of two 81-byte patches; the largest possible value is 5267025, which
// fits easily in int32_t.
inline int32_t Ssd81(const uint8_t* a, const uint8_t* b) {
    int32_t s = 0;
    for (int k = 0; k < 81; ++k) {
        const int32_t d = (int32_t)a[k] - (int32_t)b[k];
        s += d * d;
    }
    return s;
}

bool Usable(const CGrayImage* im) { return im != nullptr && im->m_pData != nullptr && RoiW(im) > 0 && RoiH(im) > 0; }

// Raster search of the window [x0, x1] x [y0, y1] of `im` for a patch strictly closer to P than
// `cost`; (fx, fy) keeps the start position unless a strictly lower cost is found.
void DenseSearch(const CGrayImage* im, const uint8_t* P, int x0, int x1, int y0, int y1, int32_t cost, int* fx,
                 int* fy) {
    // Bounds are inclusive, and an empty window (x0 > x1) leaves the start untouched. Ties keep
    // the earlier raster position, and starting from the caller's cost means only a strictly
    // better patch moves (fx, fy).
    uint8_t q[81];
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) {
            Patch9(im, x, y, q);
            const int32_t d = Ssd81(P, q);
            if (d < cost) {
                cost = d;
                *fx = x;
                *fy = y;
            }
        }
}

// Coarse-to-fine search for the anchor's patches (taken at (ax, ay) divided per level, by
// truncating division or by shifts) in the other pyramid, from (px, py) on level L.
void CoarseToFine(const CGrayImage* anchorPyr, const CGrayImage* otherPyr, int L, int ax, int ay, bool shifts,
                  int px, int py, int* rx, int* ry) {
    // At each level the anchor patch is compared over a 5 x 5 window around (px, py), and the best
    // position is doubled for the next finer level. Division and shifts differ for negatives: -3 /
    // 2 is -1, but -3 >> 1 is -2.
    uint8_t P[81], q[81];
    for (int l = L; l >= 0; --l) {
        const int fx = shifts ? (ax >> l) : ax / (1 << l);
        const int fy = shifts ? (ay >> l) : ay / (1 << l);
        Patch9(&anchorPyr[l], fx, fy, P);
        // Starting at kNoCost guarantees a position is chosen; ties keep the first in raster
        // order.
        int32_t best = kNoCost;
        int bx = px, by = py;
        for (int y = py - 2; y <= py + 2; ++y)
            for (int x = px - 2; x <= px + 2; ++x) {
                Patch9(&otherPyr[l], x, y, q);
                const int32_t d = Ssd81(P, q);
                if (d < best) {
                    best = d;
                    bx = x;
                    by = y;
                }
            }
        // Doubling maps a level-l position onto level l - 1. For example, 26 on level 2 becomes a
        // start of 52 on level 1; level 0 keeps its result unscaled.
        if (l > 0) {
            px = 2 * bx;
            py = 2 * by;
        } else {
            px = bx;
            py = by;
        }
    }
    *rx = px;
    *ry = py;
}

}  // namespace

// Pairs each A feature with its cheapest unmatched B feature inside the search window. A pair is
// rejected if another A feature fits B better, or if a dense search on either side finds a
// strictly better position beyond the thresholds. Returns true only with at least nMinFeatureNum
// pairs.
bool CMultipleImagesAlignFilter::FindInitMatchPairSSD(const CGrayImage* imageA, const CGrayImage* imageB,
                                                      FeaturePoint* featuresA, int32_t countA,
                                                      FeaturePoint* featuresB, int32_t countB, MatchList* matches,
                                                      int32_t* matchCount, int offsetX, int offsetY,
                                                      int levelShift) {
    if (matchCount == nullptr) return false;
    *matchCount = 0;
    // tag -1 marks a feature as unpaired; a paired feature's tag holds the index of its partner in
    // the other list.
    for (int32_t k = 0; k < countA && featuresA != nullptr; ++k) featuresA[k].tag = -1;
    for (int32_t k = 0; k < countB && featuresB != nullptr; ++k) featuresB[k].tag = -1;
    // Masking keeps the shift in 0 .. 31, so shifting an int stays defined.
    const int s = levelShift & 31;
    const int MX = nMaxSearchX, MY = nMaxSearchY, TX = nInitMatchThreX, TY = nInitMatchThreY;
    if (countA > 0 && countB > 0 && featuresA != nullptr && featuresB != nullptr && matches != nullptr &&
        Usable(imageA) && Usable(imageB)) {
        const int W = RoiW(imageA), H = RoiH(imageA);
        const int WB = RoiW(imageB), HB = RoiH(imageB);
        uint8_t PA[81], PB[81], Q[81];
        // Pairing stops once the list holds kMatchListCapacity pairs.
        for (int32_t i = 0; i < countA && *matchCount < kMatchListCapacity; ++i) {
            const int ax = featuresA[i].x >> s, ay = featuresA[i].y >> s;
            Patch9(imageA, ax, ay, PA);
            int32_t best = kNoCost, bestJ = -1;
            for (int32_t j = 0; j < countB; ++j) {
                if (featuresB[j].tag != -1) continue;
                const int bx = featuresB[j].x >> s, by = featuresB[j].y >> s;
                if (abs(bx - offsetX - ax) > MX || abs(by - offsetY - ay) > MY) continue;
                Patch9(imageB, bx, by, Q);
                const int32_t d = Ssd81(PA, Q);
                if (d < best) {
                    best = d;
                    bestJ = j;
                }
            }
            if (bestJ < 0) continue;
            const int bx = featuresB[bestJ].x >> s, by = featuresB[bestJ].y >> s;
            Patch9(imageB, bx, by, PB);
            bool beaten = false;
            // The reverse check looks at every other A feature, paired or not, inside B's window;
            // a single one closer to B than best rejects the pair.
            for (int32_t k = 0; k < countA && !beaten; ++k) {
                if (k == i) continue;
                const int kx = featuresA[k].x >> s, ky = featuresA[k].y >> s;
                if (abs(bx - offsetX - kx) > MX || abs(by - offsetY - ky) > MY) continue;
                Patch9(imageA, kx, ky, Q);
                beaten = Ssd81(Q, PB) < best;
            }
            if (beaten) continue;
            int cx = ax, cy = ay;
            // A's own position costs exactly best, so (cx, cy) moves only if the window holds a
            // strictly closer patch. For example, with TX = 2 such a patch 3 pixels from ax drops
            // the pair.
            DenseSearch(imageA, PB, std::max(bx - offsetX - MX, 0), std::min(bx - offsetX + MX, W - 1),
                        std::max(by - offsetY - MY, 0), std::min(by - offsetY + MY, H - 1), best, &cx, &cy);
            int dx = bx, dy = by;
            DenseSearch(imageB, PA, std::max(ax + offsetX - MX, 0), std::min(ax + offsetX + MX, WB - 1),
                        std::max(ay + offsetY - MY, 0), std::min(ay + offsetY + MY, HB - 1), best, &dx, &dy);
            if (abs(ax - cx) > TX || abs(ay - cy) > TY || abs(bx - dx) > TX || abs(by - dy) > TY) continue;
            // Marking B makes the skip test at the top of the inner loop ignore it for later A
            // features.
            featuresA[i].tag = bestJ;
            featuresB[bestJ].tag = i;
            FeaturePoint& pa = matches->pA[*matchCount];
            FeaturePoint& pb = matches->pB[*matchCount];
            // The stored coordinates are the unshifted level-0 ones, together with the detector
            // scores.
            pa.x = featuresA[i].x;
            pa.y = featuresA[i].y;
            pa.score = featuresA[i].score;
            pb.x = featuresB[bestJ].x;
            pb.y = featuresB[bestJ].y;
            pb.score = featuresB[bestJ].score;
            ++*matchCount;
        }
    }
    printf("Match Pair=%d, MinMatchPair=%d\n", *matchCount, nMinFeatureNum);
    XlqLogInfo("Match Pair=%d, MinMatchPair=%d\n", *matchCount, nMinFeatureNum);
    return *matchCount >= nMinFeatureNum;
}

// Carries features one level at a time from levels - 1 down to 0. levels 3 runs on levels 2, 1 and
// 0, while levels 0 makes no call and returns true.
bool CMultipleImagesAlignFilter::RefineFeatureLevels(const CGrayImage* pyramid, int levels, FeaturePoint* features,
                                                     int32_t count) {
    for (int l = levels - 1; l >= 0; --l) {
        if (!m_FeaturePointDetection.UpScaleFeatures_opt(&pyramid[l], features, count)) {
            printf("Error in Refine level %d\n", l);
            return false;
        }
    }
    return true;
}

// Refines each pair coarse to fine, anchored on the side with the higher score, and keeps it only
// if both the forward and the backward search land within the refine thresholds. Kept pairs are
// compacted to the front of the list with the moving side replaced by the refined position, and
// the result is true when at least nMinFeatureNum remain.
bool CMultipleImagesAlignFilter::RefineMatchPairPyramid(const CGrayImage* firstPyramid,
                                                        const CGrayImage* secondPyramid, int levels,
                                                        MatchList* matches, int32_t* matchCount) {
    if (matchCount == nullptr || matches == nullptr || firstPyramid == nullptr || secondPyramid == nullptr ||
        levels < 1) {
        printf("RefineMatchPairPyramid: no pyramids\n");
        XlqLogError("RefineMatchPairPyramid: no pyramids");
        return false;
    }
    // A negative nMatchLevel becomes 0, and one deeper than the held levels is lowered to the top
    // level held.
    int L = std::max(nMatchLevel, 0);
    if (L > levels - 1) {
        printf("RefineMatchPairPyramid: nMatchLevel %d deeper than the %d levels held, starting at the top\n", L,
               levels);
        XlqLogInfo("RefineMatchPairPyramid: nMatchLevel %d deeper than the %d levels held", L, levels);
        L = levels - 1;
    }
    for (int l = 0; l <= L; ++l)
        if (!Usable(&firstPyramid[l]) || !Usable(&secondPyramid[l])) {
            printf("RefineMatchPairPyramid: level %d not built\n", l);
            XlqLogError("RefineMatchPairPyramid: level %d not built", l);
            *matchCount = 0;
            return false;
        }
    int32_t k = 0;
    for (int32_t j = 0; j < *matchCount; ++j) {
        // Copying by value matters because the writes at index k <= j can overwrite slot j while
        // anchor and moving still refer to it.
        const FeaturePoint F = matches->pA[j], S = matches->pB[j];
        // On equal scores the second frame's feature becomes the anchor.
        const bool anchorIsF = F.score > S.score;
        const FeaturePoint& anchor = anchorIsF ? F : S;
        const FeaturePoint& moving = anchorIsF ? S : F;
        const CGrayImage* anchorPyr = anchorIsF ? firstPyramid : secondPyramid;
        const CGrayImage* movingPyr = anchorIsF ? secondPyramid : firstPyramid;
        int mx, my;
        // The search starts from the moving feature's own position divided down to level L, for
        // example 101 / 8 = 12 when L is 3.
        CoarseToFine(anchorPyr, movingPyr, L, anchor.x, anchor.y, false, moving.x / (1 << L), moving.y / (1 << L),
                     &mx, &my);
        if (!(abs(mx - moving.x) <= nRefineMatchThreX && abs(my - moving.y) < nRefineMatchThreY)) continue;
        int bx, by;
        // The backward search starts from the anchor divided down to level L and takes the moving
        // patch at the refined position, using shifts.
        CoarseToFine(movingPyr, anchorPyr, L, mx, my, true, anchor.x / (1 << L), anchor.y / (1 << L), &bx, &by);
        if (!(abs(bx - anchor.x) <= nRefineMatchThreX && abs(by - anchor.y) <= nRefineMatchThreY)) continue;
        // The pair is written back on the same side it came from, with the anchor unchanged and
        // the moving point set to (mx, my).
        FeaturePoint& outAnchor = anchorIsF ? matches->pA[k] : matches->pB[k];
        FeaturePoint& outMoving = anchorIsF ? matches->pB[k] : matches->pA[k];
        outAnchor = anchor;
        outMoving = moving;
        outMoving.x = mx;
        outMoving.y = my;
        ++k;
    }
    *matchCount = k;
    printf("Refine: nMatchPair=%d, MinFeatureNum=%d\n", k, nMinFeatureNum);
    return k >= nMinFeatureNum;
}
