// Homography of one frame pair: feature matches with a RANSAC fit, a translation-only retry,
// and the global translation search as the fallback.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>

#include "fuse/align/AlignDump.h"
#include "fuse/align/AlignRandom.h"
#include "fuse/align/MultipleImagesAlignFilter.h"
#include "fuse/core/DebugLog.h"
#include "fuse/numerics/GeometricEstimators.h"
#include "fuse/core/DumpFile.h"

namespace {

using aligndump::PrintMatrixRows;

// Does pair (a, b) agree with model M within gate g (b mapped by M lands within g of a)?
inline bool Agrees(const CMatrix& M, const Point2F& a, const Point2F& b, float g) {
    const double bx = b.x, by = b.y;
    // The point of frame B is mapped in homogeneous form and divided by this third coordinate. A
    // zero denominator makes px and py infinite or NaN, and the final test rejects both.
    const float den = (float)(M[2][0] * bx + M[2][1] * by + M[2][2]);
    const float px = (float)((M[0][0] * bx + M[0][1] * by + M[0][2]) / (double)den);
    const float py = (float)((M[1][0] * bx + M[1][1] * by + M[1][2]) / (double)den);
    // The gate is a box, with each axis tested on its own. With g = 3, an error of (2.5, 2.9)
    // agrees although its Euclidean length is about 3.8.
    const float ey = std::fabs(a.y - py), ex = std::fabs(a.x - px);
    return ey <= g && ex <= g;  // false for NaN
}

// Copies the pairs that agree with M within gate into (inA, inB), in index order; their number.
int32_t CollectAgreeing(const CMatrix& M, const Point2F* A, const Point2F* B, int32_t n, float gate, Point2F* inA,
                        Point2F* inB) {
    int32_t k = 0;
    for (int32_t q = 0; q < n; ++q) {
        // inA and inB need room for n points, and the kept pairs stay paired index by index.
        if (Agrees(M, A[q], B[q], gate)) {
            inA[k] = A[q];
            inB[k] = B[q];
            ++k;
        }
    }
    return k;
}

// This is the same test as CollectAgreeing without the copying; it scores a model against all n
// pairs.
int32_t CountAgreeing(const CMatrix& M, const Point2F* A, const Point2F* B, int32_t n, float gate) {
    int32_t cnt = 0;
    for (int32_t q = 0; q < n; ++q) cnt += Agrees(M, A[q], B[q], gate) ? 1 : 0;
    return cnt;
}

// The accepted model was fitted on the pairs near one 4-point sample's model only, which can
// cover part of the frame: such a fit left the map up to 2.4 px off away from those pairs. So it
// is refitted on every pair that agrees with it within the counting gate, at most 4 times, while
// the agreeing set grows and no agreement is lost; the result never agrees with fewer pairs than
// the model it replaces.
int32_t RefitOnAgreeing(const Point2F* A, const Point2F* B, Point2F* inA, Point2F* inB, int32_t n, CMatrix& H,
                        int32_t best, float gate, bool translationOnly) {
    // -1 can never equal a count, so the repeat test never stops the first pass.
    int32_t used = -1;
    for (int pass = 0; pass < 4; ++pass) {
        const int32_t k = CollectAgreeing(H, A, B, n, gate, inA, inB);
        // Four pairs or fewer are no more than one minimal sample. A count equal to the one the
        // last accepted refit used also ends the loop.
        if (k <= 4 || k == used) break;
        CMatrix M(3, 3);
        M.SetIdentity();
        // A failed fit stops refining and leaves H as it was.
        if (!EstimateHomographyDLT(inA, inB, k, M, translationOnly)) break;
        const int32_t cnt = CountAgreeing(M, A, B, n, gate);
        // Ties are accepted, so a refit that keeps the same agreement still replaces H. A lower
        // count stops without touching H.
        if (cnt < best) break;
        H = M;
        best = cnt;
        used = k;
        printf("RANSAC refit on %d agreeing matches: %d agree\n", k, cnt);
    }
    return best;
}

}  // namespace

// The sampling loop shared by both RANSAC forms over centred point pairs (A[k], B[k]).
int32_t CMultipleImagesAlignFilter::RansacOnPoints(Point2F* buf, int32_t n, CMatrix& H, int iterations,
                                                   bool translationOnly, std::minstd_rand& rng) {
    // The early-exit bar is a share of n, computed in 64 bits. With n = 500 and nRANSACPsThre[1] =
    // 80 it is 400, so sampling stops at the first model that agrees with 401 or more pairs.
    const int32_t preExit = (int32_t)(((int64_t)n * nRANSACPsThre[1]) / 100);
    // gateFit picks the pairs a sample's model is refitted on. gateCount scores the refitted model
    // and is the gate RefitOnAgreeing uses.
    const float gateFit = (float)nRANSACThre[0];
    const float gateCount = (float)nRANSACThre[1];
    // buf holds four blocks of n points: the A ends, the B ends, then two scratch blocks for
    // agreeing pairs. The caller must allocate 4n.
    Point2F* A = buf;
    Point2F* B = buf + n;
    Point2F* inA = buf + 2 * (size_t)n;
    Point2F* inB = buf + 3 * (size_t)n;
    CMatrix M(3, 3);
    M.SetIdentity();
    int32_t best = 0;
    // This is the printed iteration count: all iterations unless the early exit fires.
    int reported = iterations;
    for (int t = 0; t < iterations; ++t) {
        // These are four strictly increasing indices: s0 in 0..n-4, s1 in s0+1..n-3, s2 in
        // s1+1..n-2 and s3 in s2+1..n-1, so a sample never repeats a pair. n must be at least 4,
        // or the first modulus is zero. With n = 4 every modulus is 1 and the sample is always 0,
        // 1, 2, 3.
        const int32_t s0 = (int32_t)(rng() % (uint32_t)(n - 3));
        const int32_t s1 = s0 + 1 + (int32_t)(rng() % (uint32_t)(n - 3 - s0));
        const int32_t s2 = s1 + 1 + (int32_t)(rng() % (uint32_t)(n - 2 - s1));
        const int32_t s3 = s2 + 1 + (int32_t)(rng() % (uint32_t)(n - 1 - s2));
        Point2F sa[4] = {A[s0], A[s1], A[s2], A[s3]};
        Point2F sb[4] = {B[s0], B[s1], B[s2], B[s3]};
        EstimateHomographyDLT(sa, sb, 4, M, translationOnly);  // a failed fit keeps M
        const int32_t k = CollectAgreeing(M, A, B, n, gateFit, inA, inB);
        // A sample whose model gathers no more than four pairs is skipped without touching H or
        // best.
        if (k <= 4) continue;
        // A failed fit on the agreeing pairs ends the whole search with -1. H keeps the last model
        // that became best, or the caller's value if none did.
        if (!EstimateHomographyDLT(inA, inB, k, M, translationOnly)) return -1;
        const int32_t cnt = CountAgreeing(M, A, B, n, gateCount);
        // Only a strictly higher count replaces H, so among equal counts the earliest iteration's
        // model stays.
        if (cnt > best) {
            H = M;
            printf("RANSCA%d: BestMatchNum=%d, nPreExitThre=%d\n", t, cnt, preExit);
            PrintMatrixRows(M);
            best = cnt;
            if (cnt > preExit) {
                reported = t;
                break;
            }
        }
    }
    printf("RANSAC Iteration=%d\n", reported);
    // With best at 0 no model was kept, H is still the caller's, and no refit runs.
    if (best > 0) best = RefitOnAgreeing(A, B, inA, inB, n, H, best, gateCount, translationOnly);
    return best;
}

int32_t CMultipleImagesAlignFilter::RansacHomography(const MatchList* list, int32_t n, const int widths[2],
                                                     const int heights[2], CMatrix& H, int iterations,
                                                     bool translationOnly) {
    // A private generator, reseeded at every call: the same draws for the same n, and the
    // process-wide generator is left alone.
    std::minstd_rand rng(1234u);
    SeedAlignRandom(1234u);
    // With too few pairs for one sample, H becomes the identity and the count itself is returned.
    if (n < 4) {
        printf("Too Little Match! \n");
        H.Resize(3, 3);
        H.SetIdentity();
        return n;
    }
    // Pairs beyond kMatchListCapacity are ignored, not rejected.
    n = std::min(n, kMatchListCapacity);
    Point2F* buf = new (std::nothrow) Point2F[4 * (size_t)n];
    if (buf == nullptr) {
        printf("RansacHomography: out of memory\n");
        return -1;
    }
    // Each end is centred on its own frame. Subtracting half the width and height turns (1000,
    // 600) in a 1920 x 1080 frame into (40, 60), so H works in centred coordinates.
    for (int32_t k = 0; k < n; ++k) {
        buf[k] = Point2F{(float)list->pA[k].x - (float)widths[0] * 0.5f, (float)list->pA[k].y - (float)heights[0] * 0.5f};
        buf[n + k] =
            Point2F{(float)list->pB[k].x - (float)widths[1] * 0.5f, (float)list->pB[k].y - (float)heights[1] * 0.5f};
    }
    const int32_t best = RansacOnPoints(buf, n, H, iterations, translationOnly, rng);
    delete[] buf;
    return best;
}

int32_t CMultipleImagesAlignFilter::RansacHomographyIndexed(const MatchIndexPair* pairs, const FeaturePoint* first,
                                                            const FeaturePoint* second, int32_t count,
                                                            const int widths[2], const int heights[2], CMatrix& H,
                                                            int iterations, bool translationOnly) {
    // H is reset first, so each early return leaves it as the identity.
    H.Resize(3, 3);
    H.SetIdentity();
    if (count < 4) {
        printf("Too Little Match! \n");
        return count;
    }
    // Unlike RansacHomography, more pairs than the capacity is an error here, not a clip.
    if (count > kMatchListCapacity || pairs == nullptr || first == nullptr || second == nullptr) {
        printf("RansacHomographyIndexed: %d pairs (at most %d)\n", count, kMatchListCapacity);
        XlqLogError("RansacHomographyIndexed: %d pairs (at most %d)", count, kMatchListCapacity);
        return -1;
    }
    Point2F* buf = new (std::nothrow) Point2F[4 * (size_t)count];
    if (buf == nullptr) {
        printf("RansacHomographyIndexed: out of memory\n");
        return -1;
    }
    for (int32_t k = 0; k < count; ++k) {
        // pairs[k].first indexes first and pairs[k].second indexes second. The indexed points are
        // then centred as in RansacHomography.
        const FeaturePoint& a = first[pairs[k].first];
        const FeaturePoint& b = second[pairs[k].second];
        buf[k] = Point2F{(float)a.x - (float)widths[0] * 0.5f, (float)a.y - (float)heights[0] * 0.5f};
        buf[count + k] = Point2F{(float)b.x - (float)widths[1] * 0.5f, (float)b.y - (float)heights[1] * 0.5f};
    }
    // IndexedRansacGenerator() supplies the generator and nothing here reseeds it.
    // RansacHomography instead builds its generator from a fixed seed on every call.
    const int32_t best = RansacOnPoints(buf, count, H, iterations, translationOnly, IndexedRansacGenerator());
    delete[] buf;
    return best;
}

void CMultipleImagesAlignFilter::DumpMatches(const char* stage, const CGrayImage* pyramid, int i, int n,
                                             const MatchList* list, int32_t count) {
    // Indices i and n without a level term reach level 0 of frames i and n, given the level-major
    // layout FeatureMatchHomography uses.
    DumpMatchImages(stage, &pyramid[i], &pyramid[n], list, count);
}

void CMultipleImagesAlignFilter::DumpMatchImages(const char* stage, const CGrayImage* imageA,
                                                 const CGrayImage* imageB, const MatchList* list, int32_t count) {
    char path[512];
    // A path that FormatPath rejects skips only that one file.
    if (aligndump::FormatPath(path, sizeof path, "FeatureMatchDump/%s_%s_1.bmp", stage, m_szPairName))
        CFeaturePointDetection::DumpFeatures(path, imageA, list->pA, count, 4, 8);
    if (aligndump::FormatPath(path, sizeof path, "FeatureMatchDump/%s_%s_2.bmp", stage, m_szPairName))
        CFeaturePointDetection::DumpFeatures(path, imageB, list->pB, count, 4, 8);
    if (!aligndump::FormatPath(path, sizeof path, "FeatureMatchDump/%s_%s.txt", stage, m_szPairName)) return;
    FILE* f = xlqcore::OpenDumpFile(path, "wt");
    if (f == nullptr) {
        return;
    }
    for (int32_t k = 0; k < count; ++k)
        fprintf(f, "%d [%d %d] [%d %d]\n", k, list->pA[k].x, list->pA[k].y, list->pB[k].x, list->pB[k].y);
    fclose(f);
}

bool CMultipleImagesAlignFilter::FeatureMatchHomography(const CGrayImage* pyramid, int i, int n,
                                                        FeaturePoint* featuresI, int32_t countI,
                                                        FeaturePoint* featuresN, int32_t countN, CMatrix& H) {
    const int L = nFeatureMatchLevel;
    // One block holds both ends: pA is the first kMatchListCapacity points and pB the rest. The
    // block is zeroed before matching.
    FeaturePoint* block = new (std::nothrow) FeaturePoint[2 * (size_t)kMatchListCapacity];
    if (block == nullptr) {
        printf("FeatureMatchHomography: out of memory\n");
        return false;
    }
    memset(block, 0, sizeof(FeaturePoint) * 2 * (size_t)kMatchListCapacity);
    MatchList list{block, block + kMatchListCapacity};
    int32_t count = 0;
    // The pyramid is level-major with kAlignMaxFrames slots per level, so frame i at level L sits
    // at L * kAlignMaxFrames + i.
    const bool enough = FindInitMatchPair(&pyramid[L * kAlignMaxFrames + i], &pyramid[L * kAlignMaxFrames + n],
                                          featuresI, countI, featuresN, countN, &list, &count, 0, 0, L);
    // Too few initial pairs end here with false, and H is not written.
    if (!enough) {
        printf("FindInitMatchPair %s: %d less than thres %i\n", m_szPairName, count, nMinFeatureNum);
        XlqLogInfo("FindInitMatchPair %s: %d less than thres %i\n", m_szPairName, count, nMinFeatureNum);
        delete[] block;
        return false;
    }
    printf("FindInitMatchPair %s: %d\n", m_szPairName, count);
    XlqLogInfo("FindInitMatchPair %s: %d\n", m_szPairName, count);
    if (DumpsOn()) DumpMatches("InitMatch", pyramid, i, n, &list, count);
    // Refinement is optional, and its failure also returns false.
    if (bRefineMatchEnable) {
        printf("Init Match Pair=%d \n", count);
        XlqLogInfo("Init Match Pair=%d \n", count);
        if (!RefineMatchPair(pyramid, i, n, &list, &count)) {
            XlqLogInfo("RefineMatchPair Fail!");
            delete[] block;
            return false;
        }
        printf("Final Match Pair=%d\n", count);
        if (DumpsOn()) DumpMatches("FinalMatch", pyramid, i, n, &list, count);
    }
    // Both frames are centred with the level-0 region size of frame 0.
    const int w = pyramid[0].m_nRight - pyramid[0].m_nLeft, h = pyramid[0].m_nBottom - pyramid[0].m_nTop;
    const int widths[2] = {w, w}, heights[2] = {h, h};
    CMatrix M(3, 3);
    M.SetIdentity();
    // The full homography is tried first. The translation-only fit reruns on the same pairs only
    // when the first falls short and global offsets are enabled, and it overwrites M.
    int32_t best = RansacHomography(&list, count, widths, heights, M, nRANSACMaxIt, false);
    const int32_t threshold = RansacAcceptCount(count, nRANSACPsThre[0]);
    if (best < threshold && bEstimateGlobalOffsetEnable)
        best = RansacHomography(&list, count, widths, heights, M, nRANSACMaxIt, true);
    if (best < threshold) {
        printf("Too few match in RANSAC\n");
        delete[] block;
        return false;
    }
    printf("BestNum=%d Homograph Matrix:\n", best);
    PrintMatrixRows(M);
    // H is written only on success, so every false return leaves the caller's H as it was.
    H = M;
    delete[] block;
    return true;
}

bool CMultipleImagesAlignFilter::CalHomo(const CGrayImage* pyramid, int i, int n, int levels, FeaturePoint* featuresI,
                                         int32_t countI, FeaturePoint* featuresN, int32_t countN, CMatrix& H,
                                         bool freeFeaturesI) {
    printf("CalHomo\n");
    H.Resize(3, 3);
    // When both the force and estimate flags are set, feature matching is skipped and the global
    // offset search runs directly.
    if (!(bForceGlobalOffsetEnable && bEstimateGlobalOffsetEnable)) {
        if (FeatureMatchHomography(pyramid, i, n, featuresI, countI, featuresN, countN, H)) {
            // When freeFeaturesI is set, featuresI is released on every return path of this
            // method.
            if (freeFeaturesI) delete[] featuresI;
            return true;
        }
        printf("Pyramid Match fail\n");
        // After a matching failure, bDropAlignFail reports failure. Otherwise, if the offset
        // search is off, the identity is accepted as the pair's map.
        if (bDropAlignFail) {
            if (freeFeaturesI) delete[] featuresI;
            return false;
        }
        if (bEstimateGlobalOffsetEnable != 1) {
            H.SetIdentity();
            if (freeFeaturesI) delete[] featuresI;
            return true;
        }
    }
    // The global offset becomes a pure translation in H's last column, with the linear part left
    // as the identity.
    int32_t offset[2] = {0, 0};
    EstimateGlobalOffset(pyramid, i, n, levels, offset, nInitOffsetRange, nUpdateOffsetRange);
    printf("Estimated GlobalOffset: %d, %d \n", offset[0], offset[1]);
    H.SetIdentity();
    H[0][2] = offset[0];
    H[1][2] = offset[1];
    if (freeFeaturesI) delete[] featuresI;
    return true;
}
