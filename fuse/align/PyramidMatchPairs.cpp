// Keypoint pairing between two frames (mutual-best patch matching, coarse-to-fine refinement,
// debug picture) and the homography fit of the pairs with random-sample consensus.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "fuse/align/AlignDump.h"
#include "fuse/align/AlignRandom.h"
#include "fuse/align/PyramidMatch.h"
#include "fuse/core/DebugLog.h"
#include "fuse/numerics/GeometricEstimators.h"

namespace {

// This is the byte count of a 7 x 7 patch centred on a point, stored row by row.
constexpr int kPatch = 49;

// Pixel (column, row) of a level image, both clamped into the image.
inline int LevelPixel(const CGrayImage* im, int x, int y) {
    // Coordinates are clamped to the whole level image, not to a region, so a patch near the
    // border repeats edge pixels.
    x = std::min(std::max(x, 0), im->m_nWidth - 1);
    y = std::min(std::max(y, 0), im->m_nHeight - 1);
    return im->m_pData[(ptrdiff_t)y * im->m_nStride + x];
}

void ReadPatch(const CGrayImage* im, int x, int y, uint8_t p[kPatch]) {
    int k = 0;
    for (int j = -3; j <= 3; ++j)
        for (int i = -3; i <= 3; ++i) p[k++] = (uint8_t)LevelPixel(im, x + i, y + j);
}

// This is the sum of squared differences of two patches. It is at most 49 * 65025, which fits in
// int32_t.
inline int32_t PatchDistance(const uint8_t* a, const uint8_t* b) {
    int32_t d = 0;
    for (int k = 0; k < kPatch; ++k) {
        const int32_t e = (int32_t)a[k] - (int32_t)b[k];
        d += e * e;
    }
    return d;
}

bool LevelUsable(const CGrayImage* im) { return im != nullptr && im->m_pData != nullptr && im->m_nWidth > 0 && im->m_nHeight > 0; }

// One side of the mutual matcher: keypoints, their level positions and their patches.
struct Side {
    // pts is the caller's array, and its tags hold the pairing state that both passes read and
    // write.
    FeaturePoint* pts;
    int32_t n;
    std::vector<int> lx, ly;
    std::vector<uint8_t> patch;
    // Positions are scaled to the matching level by integer division. For example, x = 103 with q
    // = 4 gives column 25, where the patch is read.
    bool Load(const CGrayImage* im, FeaturePoint* p, int32_t count, int q) {
        pts = p;
        n = count;
        lx.resize((size_t)count);
        ly.resize((size_t)count);
        patch.resize((size_t)count * kPatch);
        for (int32_t k = 0; k < count; ++k) {
            lx[k] = p[k].x / q;
            ly[k] = p[k].y / q;
            ReadPatch(im, lx[k], ly[k], &patch[(size_t)k * kPatch]);
        }
        return true;
    }
    const uint8_t* Patch(int32_t k) const { return &patch[(size_t)k * kPatch]; }
};

// Pass of the mutual matcher from side `from` to side `to`: (sx, sy) moves a point of `from` into
// `to` (the offset from A to B, negated from B to A). Pairs are appended A end first.
void MutualPass(Side& from, Side& to, float sx, float sy, int b, int q, bool fromIsA, MatchedPointPair* pairs,
                int32_t* count) {
    // This is the prediction at the matching level, rounded. For example, v = 100, s = 7.5 and q =
    // 4 give 107.5 / 4 + 0.5 = 27.375, so column 27.
    auto predictF = [q](int v, float s) { return (int)(((float)v + s) / (float)q + 0.5f); };
    for (int32_t i = 0; i < from.n; ++i) {
        // Points already paired, in this pass or in the first, are skipped on both sides, so each
        // point joins at most one pair.
        if (from.pts[i].tag != -1) continue;
        const int px = predictF(from.pts[i].x, sx), py = predictF(from.pts[i].y, sy);
        int32_t bestJ = -1, bestD = 0;
        for (int32_t j = 0; j < to.n; ++j) {
            if (to.pts[j].tag != -1) continue;
            // Candidates must lie within b level pixels of the prediction on each axis.
            if (std::abs(to.lx[j] - px) > b || std::abs(to.ly[j] - py) > b) continue;
            const int32_t d = PatchDistance(from.Patch(i), to.Patch(j));
            // Among equal distances, the first candidate found wins.
            if (bestJ < 0 || d < bestD) {
                bestJ = j;
                bestD = d;
            }
        }
        if (bestJ < 0) continue;
        // Reverse check: no other point of `from` near the back-prediction of bestJ may be as close.
        const int rx = predictF(to.pts[bestJ].x, -sx), ry = predictF(to.pts[bestJ].y, -sy);
        bool rejected = false;
        for (int32_t k = 0; k < from.n && !rejected; ++k) {
            if (k == i) continue;
            // The reverse check searches twice the window. A tie with bestD also rejects, so only
            // a unique best pair survives.
            if (std::abs(from.lx[k] - rx) > 2 * b || std::abs(from.ly[k] - ry) > 2 * b) continue;
            if (PatchDistance(from.Patch(k), to.Patch(bestJ)) <= bestD) rejected = true;
        }
        if (rejected) continue;
        const FeaturePoint& a = fromIsA ? from.pts[i] : to.pts[bestJ];
        const FeaturePoint& c = fromIsA ? to.pts[bestJ] : from.pts[i];
        pairs[*count] = MatchedPointPair{(float)a.x, (float)a.y, (float)c.x, (float)c.y};
        ++*count;
        // Tags record the partner's index on each side, and the skips above rely on them.
        from.pts[i].tag = bestJ;
        to.pts[bestJ].tag = i;
    }
}

// Coarse-to-fine search for the point of pyramid `dst` that matches (x, y) of pyramid `src`:
// a 5 x 5 square per level around the doubled best of the level above.
void TrackPoint(const CGrayImage* src, const CGrayImage* dst, int L, float x, float y, float sx, float sy, int* ox,
                int* oy, int32_t* od) {
    // The start estimate is the destination position scaled to level L and truncated.
    const float top = (float)(1 << L);
    int ex = (int)(sx / top), ey = (int)(sy / top);
    int32_t best = 0;
    uint8_t ref[kPatch], cand[kPatch];
    for (int l = L; l >= 0; --l) {
        const float s = (float)(1 << l);
        // The reference patch is re-read at each level from the source position, while the
        // destination search uses the running estimate.
        ReadPatch(src + l, (int)(x / s), (int)(y / s), ref);
        ReadPatch(dst + l, ex, ey, cand);
        best = PatchDistance(ref, cand);
        int bx = ex, by = ey;
        for (int j = -2; j <= 2; ++j)
            for (int i = -2; i <= 2; ++i) {
                if (i == 0 && j == 0) continue;
                ReadPatch(dst + l, ex + i, ey + j, cand);
                const int32_t d = PatchDistance(ref, cand);
                // Only strictly lower distances move the estimate, so ties keep the centre.
                if (d < best) {
                    best = d;
                    bx = ex + i;
                    by = ey + j;
                }
            }
        // Doubling maps the level's best to the next finer level. At level 0 the best is the
        // result, and best holds its distance.
        if (l > 0) {
            ex = 2 * bx;
            ey = 2 * by;
        } else {
            ex = bx;
            ey = by;
        }
    }
    *ox = ex;
    *oy = ey;
    *od = best;
}

// Squared reprojection error of (s -> d) under M, in single precision after each quotient.
inline float PairError(const CMatrix& M, const Point2F& s, const Point2F& d) {
    // The error is squared, so gates given to CollectInliers are squared pixels; for example, g =
    // 4 keeps pairs within 2 pixels.
    const double x = s.x, y = s.y;
    const float w = (float)(M[2][0] * x + M[2][1] * y + M[2][2]);
    const float ex = d.x - (float)((M[0][0] * x + M[0][1] * y + M[0][2]) / (double)w);
    const float ey = d.y - (float)((M[1][0] * x + M[1][1] * y + M[1][2]) / (double)w);
    return ex * ex + ey * ey;
}

// Pairs of (S, D) with an error below g under M, copied in order into (outS, outD).
int32_t CollectInliers(const CMatrix& M, const Point2F* S, const Point2F* D, int32_t n, float g, Point2F* outS,
                       Point2F* outD) {
    int32_t k = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (PairError(M, S[i], D[i]) < g) {
            outS[k] = S[i];
            outD[k] = D[i];
            ++k;
        }
    }
    return k;
}

float MeanError(const CMatrix& M, const Point2F* S, const Point2F* D, int32_t k) {
    float sum = 0.0f;
    for (int32_t i = 0; i < k; ++i) sum += PairError(M, S[i], D[i]);
    // k must be positive; the callers here only pass k above 4.
    return sum / (float)k;
}

}  // namespace


void CPyramidMatch::MatchFeaturesMutual(const CGrayImage* A, const CGrayImage* B, FeaturePoint* ptsA, int32_t nA,
                                        FeaturePoint* ptsB, int32_t nB, MatchedPointPair* pairs, int32_t* count,
                                        float dx, float dy, int b, int q) const {
    // Without a count there is nowhere to report, so nothing is touched.
    if (count == nullptr) return;
    *count = 0;
    // Invalid counts or missing arrays give zero pairs without touching the tags.
    if (nA < 0 || nB < 0 || (nA > 0 && ptsA == nullptr) || (nB > 0 && ptsB == nullptr)) return;
    // Tags are cleared before the remaining checks, so on bad images or a bad scale every point
    // reads as unmatched.
    for (int32_t k = 0; k < nA; ++k) ptsA[k].tag = -1;
    for (int32_t k = 0; k < nB; ++k) ptsB[k].tag = -1;
    if (q <= 0 || pairs == nullptr || !LevelUsable(A) || !LevelUsable(B)) {
        printf("MatchFeaturesMutual: bad input (scale %d)\n", q);
        XlqLogError("MatchFeaturesMutual: bad input (scale %d)", q);
        return;
    }
    Side sa, sb;
    sa.Load(A, ptsA, nA, q);
    sb.Load(B, ptsB, nB, q);
    // A is matched to B first. Then B is matched to A, with the offset negated, for points still
    // unmatched, and those pairs are appended after the first pass's.
    MutualPass(sa, sb, dx, dy, b, q, true, pairs, count);
    MutualPass(sb, sa, -dx, -dy, b, q, false, pairs, count);
}

bool CPyramidMatch::RefineMatches(const CGrayImage* pyrA, const CGrayImage* pyrB, int L, MatchedPointPair* pairs,
                                  int32_t* count, float t) const {
    if (L < 0 || L > 30 || count == nullptr || (*count > 0 && pairs == nullptr)) {
        printf("RefineMatches: bad input (level %d)\n", L);
        XlqLogError("RefineMatches: bad input (level %d)", L);
        return false;
    }
    // Levels 0 to L of both pyramids must hold image data.
    for (int l = 0; l <= L; ++l)
        if (!LevelUsable(pyrA + l) || !LevelUsable(pyrB + l)) {
            printf("RefineMatches: level %d has no image\n", l);
            XlqLogError("RefineMatches: level %d has no image", l);
            return false;
        }
    int32_t kept = 0;
    for (int32_t k = 0; k < *count; ++k) {
        const MatchedPointPair p = pairs[k];
        int fx, fy, gx, gy;
        int32_t df, dg;
        // The A end is tracked into B starting from the current B end. The pair is dropped when
        // the tracked point lands outside the box of half-side t around it.
        TrackPoint(pyrA, pyrB, L, p.xA, p.yA, p.xB, p.yB, &fx, &fy, &df);
        if (!(std::fabs((float)fx - p.xB) <= t && std::fabs((float)fy - p.yB) <= t)) continue;
        // The B end is tracked back into A the same way.
        TrackPoint(pyrB, pyrA, L, p.xB, p.yB, p.xA, p.yA, &gx, &gy, &dg);
        if (!(std::fabs((float)gx - p.xA) <= t && std::fabs((float)gy - p.yA) <= t)) continue;
        // The end whose tracking matched with the smaller distance is replaced and the other kept,
        // so dg < df moves the A end. Writing at kept never overtakes k, so the compaction keeps
        // order in place.
        pairs[kept++] = dg < df ? MatchedPointPair{(float)gx, (float)gy, p.xB, p.yB}
                                : MatchedPointPair{p.xA, p.yA, (float)fx, (float)fy};
    }
    *count = kept;
    return true;
}

bool CPyramidMatch::DumpMatches(const char* path, const CGrayImage* image, const MatchedPointPair* pairs,
                                int32_t count, int r, int s, int side) const {
    if (count < 0 || (count > 0 && pairs == nullptr)) return false;
    // One extra element lets a zero count allocate too.
    FeaturePoint* pts = new (std::nothrow) FeaturePoint[(size_t)count + 1];
    if (pts == nullptr) {
        printf("DumpMatches: out of memory\n");
        return false;
    }
    for (int32_t k = 0; k < count; ++k) {
        const float x = side == 0 ? pairs[k].xA : pairs[k].xB;
        const float y = side == 0 ? pairs[k].yA : pairs[k].yB;
        // Coordinates get 0.5 added and are truncated to whole pixels for the picture.
        pts[k] = FeaturePoint{(int32_t)(x + 0.5f), (int32_t)(y + 0.5f), 0.0f, -1};
    }
    const bool ok = CFeaturePointDetection::DumpFeatures(path, image, pts, count, r, s);
    delete[] pts;
    return ok;
}

int CPyramidMatch::EstimateHomographyRansac(const MatchedPointPair* pairs, int32_t n, CMatrix& H, int iterations,
                                            const float gates[2], float cx, float cy) const {
    if (n < 4 || n > kPyramidMatchMaxPairs || pairs == nullptr || gates == nullptr) {
        printf("EstimateHomographyRansac: %d pairs (4 .. %d accepted)\n", n, kPyramidMatchMaxPairs);
        XlqLogError("EstimateHomographyRansac: %d pairs (4 .. %d accepted)", n, kPyramidMatchMaxPairs);
        return -1;
    }
    Point2F* buf = new (std::nothrow) Point2F[4 * (size_t)n];
    if (buf == nullptr) {
        printf("EstimateHomographyRansac: out of memory\n");
        return -1;
    }
    Point2F* S = buf;
    Point2F* D = buf + n;
    Point2F* inS = buf + 2 * (size_t)n;
    Point2F* inD = buf + 3 * (size_t)n;
    // Both ends are shifted by the same centre (cx, cy).
    for (int32_t i = 0; i < n; ++i) {
        S[i] = Point2F{pairs[i].xA - cx, pairs[i].yA - cy};
        D[i] = Point2F{pairs[i].xB - cx, pairs[i].yB - cy};
    }
    const float g0 = gates[0], g1 = gates[1];
    int result = -1;
    CMatrix M(3, 3);
    M.SetIdentity();
    // This is a single-pass loop, so each break reaches the one cleanup below.
    do {
        // The first fit uses all pairs, then those within g1 are refitted. If either fit fails, or
        // four or fewer pairs remain, -1 is returned and H is untouched.
        if (!EstimateHomographyDLT(D, S, n, M, false)) break;
        int32_t k = CollectInliers(M, S, D, n, g1, inS, inD);
        if (k <= 4 || !EstimateHomographyDLT(inD, inS, k, M, false)) break;
        float E = MeanError(M, inS, inD, k);
        H = M;
        printf("Init RANSAC: BestMatchNum=%d fBestE=%f BestH:\n", k, E);
        aligndump::PrintMatrixRows(M);
        int32_t best = k;
        result = best;
        // The initial fit is accepted outright when its mean error is below 1.5 and over 95% of
        // pairs agree, compared in 64 bits. For example, n = 200 needs k = 191, since 19100 >
        // 19000. Zero or fewer iterations also stop here.
        if ((E < 1.5f && (int64_t)100 * k > (int64_t)95 * n) || iterations <= 0) break;
        // This is a shared generator that is not reseeded here, so the draws continue from the
        // previous call.
        std::minstd_rand& gen = PyramidMatchSampleGenerator();
        bool failed = false;
        for (int it = 0; it < iterations; ++it) {
            // This is the same strictly increasing four-index draw as in RansacOnPoints, and n is
            // at least 4 here.
            const int32_t i0 = (int32_t)(gen() % (uint32_t)(n - 3));
            const int32_t i1 = i0 + 1 + (int32_t)(gen() % (uint32_t)(n - 3 - i0));
            const int32_t i2 = i1 + 1 + (int32_t)(gen() % (uint32_t)(n - 2 - i1));
            const int32_t i3 = i2 + 1 + (int32_t)(gen() % (uint32_t)(n - 1 - i2));
            const Point2F ss[4] = {S[i0], S[i1], S[i2], S[i3]};
            const Point2F dd[4] = {D[i0], D[i1], D[i2], D[i3]};
            // Any failed fit, even on the minimal sample, ends the search with -1.
            if (!EstimateHomographyDLT(dd, ss, 4, M, false)) {
                failed = true;
                break;
            }
            // The sample's consensus under g0 is refitted, then regathered under g1 and refitted
            // again before scoring.
            k = CollectInliers(M, S, D, n, g0, inS, inD);
            if (k <= 4) continue;
            if (!EstimateHomographyDLT(inD, inS, k, M, false)) {
                failed = true;
                break;
            }
            k = CollectInliers(M, S, D, n, g1, inS, inD);
            if (k <= 4) continue;
            if (!EstimateHomographyDLT(inD, inS, k, M, false)) {
                failed = true;
                break;
            }
            E = MeanError(M, inS, inD, k);
            // Only a larger count replaces H; E is printed but does not rank models.
            if (k > best) {
                H = M;
                printf("RANSAC%d: BestMatchNum=%d fBestE=%f BestH:\n", it, k, E);
                aligndump::PrintMatrixRows(M);
                best = k;
            }
        }
        // A failure returns -1 even when H was already replaced in an earlier iteration.
        result = failed ? -1 : best;
    } while (false);
    delete[] buf;
    return result;
}
