// Homography of two frames given as their own gray pyramids: FAST features on the matching
// level carried to level 0, matching, refinement and RANSAC in one call.
#include <cstdio>
#include <cstring>
#include <new>

#include "fuse/align/AlignDump.h"
#include "fuse/align/MultipleImagesAlignFilter.h"
#include "fuse/core/DebugLog.h"
#include "fuse/core/RoiSize.h"

namespace {

constexpr int32_t kBlockList = 8192;  // records per list of the work block

}  // namespace

// Detects FAST corners on level nFeatureMatchLevel of the pyramid P, then carries them to level 0.
// The legacy form uses RefineFeatureLevels; the other form uses UpScaleFeaturesLevels. *n is reset
// to 0 first, and F must have room for kBlockList records. side only selects which failure message
// is printed.
bool CMultipleImagesAlignFilter::PyramidFeatureStep(const CGrayImage* P, FeaturePoint* F, int32_t* n, int side,
                                                    bool legacy) {
    // The caller has to keep L inside 0 .. kAlignPyramidLevels - 1; PyramidFeatureDetectSingle and
    // PyramidsUsable check this before calling.
    const int L = nFeatureMatchLevel;
    *n = 0;
    // The search area is the level-0 region shifted right by L, not level L's own region. For
    // example, a 1920 x 1080 region with L = 2 gives a 480 x 270 search area.
    bool ok = m_FeaturePointDetection.DetectFastFeatures(&P[L], F, n, kBlockList, 0, 0, RoiW(&P[0]) >> L,
                                                         RoiH(&P[0]) >> L);
    // The carry to level 0 runs only when detection succeeded, so a failed detection never reaches
    // the refinement step.
    if (ok) ok = legacy ? RefineFeatureLevels(P, L, F, *n) : m_FeaturePointDetection.UpScaleFeaturesLevels(P, L, F, *n);
    if (!ok) puts(side == 0 ? "Detecting Feature points fail, 0-th" : "Detecting Feature points fail, 1-th");
    return ok;
}

// Builds the pyramid up to the matching level and fills cumHist from it. It then detects and
// carries features into a new kBlockList-record array. On success the caller owns *ppFeatures and
// must release it with delete[]. On every failure *ppFeatures is null and nothing is left
// allocated.
bool CMultipleImagesAlignFilter::PyramidFeatureDetectSingle(const CGrayImage* image, CGrayImage* pyramid,
                                                            float cumHist[256], FeaturePoint** ppFeatures,
                                                            int32_t* count) {
    // Cleared before the argument checks, so even a refused call leaves the caller holding no
    // stale pointer.
    if (ppFeatures != nullptr) *ppFeatures = nullptr;
    if (image == nullptr || pyramid == nullptr || cumHist == nullptr || ppFeatures == nullptr || count == nullptr) {
        printf("PyramidFeatureDetectSingle: missing argument\n");
        XlqLogError("PyramidFeatureDetectSingle: missing argument");
        return false;
    }
    if (nFeatureMatchLevel < 0 || nFeatureMatchLevel >= kAlignPyramidLevels) {
        printf("PyramidFeatureDetectSingle: matching level %d out of range\n", nFeatureMatchLevel);
        XlqLogError("PyramidFeatureDetectSingle: matching level %d out of range", nFeatureMatchLevel);
        return false;
    }
    *count = 0;
    // The pyramid has to exist before the histogram and the detector read its levels, which is why
    // these three steps run in this order.
    if (!BuildAlignPyramid(image, pyramid, nFeatureMatchLevel)) return false;
    if (!MatchingLevelCumHist(pyramid, cumHist)) return false;
    // nothrow makes an allocation failure return false instead of throwing out of the filter.
    FeaturePoint* points = new (std::nothrow) FeaturePoint[kBlockList];
    if (points == nullptr) {
        printf("PyramidFeatureDetectSingle: out of memory\n");
        XlqLogError("PyramidFeatureDetectSingle: out of memory");
        return false;
    }
    Tic();
    // side 1 only picks the "1-th" failure text.
    const bool ok = PyramidFeatureStep(pyramid, points, count, 1, false);
    Toc("==== ==== ==== ==== PyramidFeatureDetect Done");
    // On failure the list is freed here and the count is zeroed, so the caller gets neither memory
    // nor a partial count.
    if (!ok) {
        delete[] points;
        *count = 0;
        return false;
    }
    *ppFeatures = points;
    return true;
}

// Steps shared by the three forms once both feature lists are in the block: matching,
// refinement, dumps, RANSAC and the acceptance test.
bool CMultipleImagesAlignFilter::MatchPyramidPair(const CGrayImage* pyrA, const CGrayImage* pyrB,
                                                  const PairMatchInput& in, CMatrix& H, bool legacy,
                                                  bool translationOnly) {
    // L is the level the initial matching runs on; in.imageA and in.imageB are normally level L of
    // the two pyramids.
    const int L = in.level;
    // The match list spans two consecutive kBlockList-record runs starting at in.listBlock, so
    // listBlock must hold 2 * kBlockList records.
    MatchList list{in.listBlock, in.listBlock + kBlockList};
    int32_t count = 0;
    // Feature coordinates are passed with L as the level shift; in the SSD form they are shifted
    // down to the matched level, while the stored pairs keep the unshifted coordinates.
    const bool matched =
        legacy ? FindInitMatchPairSSD(in.imageA, in.imageB, in.featuresA, in.countA, in.featuresB, in.countB, &list,
                                      &count, 0, 0, L)
               : FindInitMatchPair(in.imageA, in.imageB, in.featuresA, in.countA, in.featuresB, in.countB, &list,
                                   &count, 0, 0, L);
    // For the SSD form, false also covers finding fewer than nMinFeatureNum pairs, so RANSAC never
    // sees such a list.
    if (!matched) return false;
    printf("FindInitMatchPair %s: %d\n", m_szPairName, count);
    if (!legacy) XlqLogInfo("FindInitMatchPair %s: %d\n", m_szPairName, count);
    if (DumpsOn()) DumpMatchImages("InitMatch", &pyrA[0], &pyrB[0], &list, count);
    // When refinement is off, the initial pairs go to RANSAC unchanged.
    if (bRefineMatchEnable) {
        printf("Init Match Pair=%d \n", count);
        if (!legacy) XlqLogInfo("Init Match Pair=%d \n", count);
        // The refinement starts at level nMatchLevel - 1 of the two pyramids, which hold the levels
        // 0 .. nFeatureMatchLevel whatever level the initial matching ran on.
        const int held = nFeatureMatchLevel + 1;
        if (legacy) {
            if (!RefineMatchPairPyramid(pyrA, pyrB, held, &list, &count)) return false;
        } else if (!RefineMatchPairPyramids(pyrA, pyrB, held, &list, &count)) {
            XlqLogInfo("RefineMatchPair Fail!");
            return false;
        }
        printf("Final Match Pair=%d\n", count);
        if (DumpsOn()) DumpMatchImages("FinalMatch", &pyrA[0], &pyrB[0], &list, count);
    }
    // RANSAC is given the level-0 region sizes of both frames, because the pairs are in level-0
    // coordinates at this point.
    const int widths[2] = {RoiW(&pyrA[0]), RoiW(&pyrB[0])};
    const int heights[2] = {RoiH(&pyrA[0]), RoiH(&pyrB[0])};
    // M starts as identity so the estimate never begins from leftover values.
    CMatrix M(3, 3);
    M.SetIdentity();
    const int32_t best = RansacHomography(&list, count, widths, heights, M, nRANSACMaxIt, translationOnly);
    // The inlier count best is compared with a bound built from the pair count and
    // nRANSACPsThre[0]. Below that bound the call fails and H keeps whatever it held before.
    if (best < RansacAcceptCount(count, nRANSACPsThre[0])) {
        puts("Too few match in RANSAC");
        return false;
    }
    printf("BestNum=%d Homograph Matrix:\n", best);
    aligndump::PrintMatrixRows(M);
    // H is written only on acceptance, so every failure path leaves the caller's matrix untouched.
    H = M;
    return true;
}

// Checks that L is a valid level, that both pyramids exist, and that every level 0 .. L of both
// has pixel data; who names the caller in the messages. Region sizes are not checked here.
static bool PyramidsUsable(const CGrayImage* a, const CGrayImage* b, int L, const char* who) {
    if (L < 0 || L >= kAlignPyramidLevels || a == nullptr || b == nullptr) {
        printf("%s: no pyramids or level %d out of range\n", who, L);
        XlqLogError("%s: no pyramids or level %d out of range", who, L);
        return false;
    }
    // The loop includes L itself, so the matching level is checked along with all the levels below
    // it.
    for (int l = 0; l <= L; ++l)
        if (a[l].m_pData == nullptr || b[l].m_pData == nullptr) {
            printf("%s: level %d not built\n", who, l);
            XlqLogError("%s: level %d not built", who, l);
            return false;
        }
    return true;
}

bool CMultipleImagesAlignFilter::PyramidMatchHomography(const CGrayImage* pyrA, const CGrayImage* pyrB, CMatrix& H) {
    return MatchFramePyramids(pyrA, pyrB, H, false);
}

// The legacy form selects SSD matching, the RefineFeatureLevels carry and RefineMatchPairPyramid
// refinement.
bool CMultipleImagesAlignFilter::PyramidMatchHomographyLegacy(const CGrayImage* pyrA, const CGrayImage* pyrB,
                                                              CMatrix& H) {
    return MatchFramePyramids(pyrA, pyrB, H, true);
}

// Both frames detected here; the legacy form starts no timer and writes no Android log lines.
bool CMultipleImagesAlignFilter::MatchFramePyramids(const CGrayImage* pyrA, const CGrayImage* pyrB, CMatrix& H,
                                                    bool legacy) {
    if (!PyramidsUsable(pyrA, pyrB, nFeatureMatchLevel, "PyramidMatchHomography")) return false;
    // The block holds four kBlockList runs: A's features at 0, B's at kBlockList, and the two-run
    // match list from 2 * kBlockList.
    FeaturePoint* block = new (std::nothrow) FeaturePoint[4 * (size_t)kBlockList];
    if (block == nullptr) {
        printf("PyramidMatchHomography: out of memory\n");
        XlqLogError("PyramidMatchHomography: out of memory");
        return false;
    }
    // Zeroing means records past each count hold zeros rather than indeterminate values.
    memset(block, 0, sizeof(FeaturePoint) * 4 * (size_t)kBlockList);
    char path[512];
    int32_t n[2] = {0, 0};
    bool ok = true;
    // The loop stops at the first failing side, so B is never detected when A fails.
    for (int side = 0; side < 2 && ok; ++side) {
        const CGrayImage* P = side == 0 ? pyrA : pyrB;
        if (!legacy) Tic();
        // Each side writes into its own run of the block; n[side] receives that side's count.
        ok = PyramidFeatureStep(P, block + side * kBlockList, &n[side], side, legacy);
        if (!legacy) Toc("==== ==== ==== ==== PyramidFeatureDetect Done");
        if (!ok) break;
        printf(" image: %d Feature points found\n", n[side]);
        if (!legacy) XlqLogInfo(" image: %d Feature points found\n", n[side]);
        if (DumpsOn() &&
            aligndump::FormatPath(path, sizeof path, "FeatureMatchDump/InitFeature_%s_%d.bmp", m_szPairName, side))
            CFeaturePointDetection::DumpFeatures(path, &P[0], block + side * kBlockList, n[side], 4, 0);
        // The level is logged once, after the first frame, and only by the non-legacy form.
        if (side == 0 && !legacy) {
            XlqLogInfo("m_nFeatureMatchLevel = %d", nFeatureMatchLevel);
            XlqLogInfo("m_nFeatureMatchLevel = %d\n", nFeatureMatchLevel);
        }
    }
    const int L = nFeatureMatchLevel;
    // Matching runs on level L of both pyramids, with the two feature runs and the list area laid
    // out as described where the block is allocated.
    const PairMatchInput in{&pyrA[L], &pyrB[L], L, block, n[0], block + kBlockList, n[1], block + 2 * kBlockList};
    // Short-circuiting skips matching after a failed detection, but the block is still freed on
    // the next line.
    ok = ok && MatchPyramidPair(pyrA, pyrB, in, H, legacy, false);
    delete[] block;
    return ok;
}

// Matches frame A, detected here, against reference features for frame B supplied by the caller.
// Only A is detected; B's list is copied into the block first, so the caller's array is not
// written by this function.
bool CMultipleImagesAlignFilter::PyramidMatchHomographyToRef(const CGrayImage* pyrA, const CGrayImage* pyrB,
                                                             const FeaturePoint* featuresB, int32_t countB,
                                                             CMatrix& H) {
    if (!PyramidsUsable(pyrA, pyrB, nFeatureMatchLevel, "PyramidMatchHomographyToRef")) return false;
    // Accepts 0 .. kBlockList reference features; a null featuresB is allowed only when countB is
    // 0.
    if (countB < 0 || countB > kBlockList || (countB > 0 && featuresB == nullptr)) {
        printf("PyramidMatchHomographyToRef: %d reference features (0 .. %d accepted)\n", countB, kBlockList);
        XlqLogError("PyramidMatchHomographyToRef: %d reference features (0 .. %d accepted)", countB, kBlockList);
        return false;
    }
    FeaturePoint* block = new (std::nothrow) FeaturePoint[4 * (size_t)kBlockList];
    if (block == nullptr) {
        printf("PyramidMatchHomographyToRef: out of memory\n");
        XlqLogError("PyramidMatchHomographyToRef: out of memory");
        return false;
    }
    memset(block, 0, sizeof(FeaturePoint) * 4 * (size_t)kBlockList);
    // Only the used records are copied; the rest of B's run stays zeroed.
    if (countB > 0) memcpy(block + kBlockList, featuresB, sizeof(FeaturePoint) * (size_t)countB);
    int32_t nA = 0;
    Tic();
    // side 0 because A fills the first run, and a failure prints the "0-th" message.
    bool ok = PyramidFeatureStep(pyrA, block, &nA, 0, false);
    Toc("==== ==== ==== ==== PyramidFeatureDetect Done");
    if (ok) {
        printf(" image: %d Feature points found\n", nA);
        XlqLogInfo(" image: %d Feature points found\n", nA);
        char path[512];
        if (DumpsOn() &&
            aligndump::FormatPath(path, sizeof path, "FeatureMatchDump/InitFeature_%s_0.bmp", m_szPairName))
            CFeaturePointDetection::DumpFeatures(path, &pyrA[0], block, nA, 4, 0);
        XlqLogInfo("m_nFeatureMatchLevel = %d", nFeatureMatchLevel);
        XlqLogInfo("m_nFeatureMatchLevel = %d\n", nFeatureMatchLevel);
        printf(" image: %d Feature points found\n", countB);
        XlqLogInfo(" image: %d Feature points found\n", countB);
        const int L = nFeatureMatchLevel;
        // Same layout as the two-frame form, with B's run holding the copied reference features.
        const PairMatchInput in{&pyrA[L], &pyrB[L], L, block, nA, block + kBlockList, countB, block + 2 * kBlockList};
        ok = MatchPyramidPair(pyrA, pyrB, in, H, false, false);
    }
    delete[] block;
    return ok;
}

// Matches caller-supplied feature lists on caller-supplied images at a given level, with no
// detection and a full homography rather than translation only.
bool CMultipleImagesAlignFilter::FeatureMatchHomographyAtLevel(const CGrayImage* imageA, const CGrayImage* imageB,
                                                               const CGrayImage* pyrA, const CGrayImage* pyrB,
                                                               FeaturePoint* featuresA, int32_t countA,
                                                               FeaturePoint* featuresB, int32_t countB, CMatrix& H,
                                                               int level) {
    return MatchFeatureLists(imageA, imageB, pyrA, pyrB, featuresA, countA, featuresB, countB, H, level, false);
}

// Matches caller-supplied features on level nFeatureMatchLevel of both pyramids. RANSAC is
// restricted to translation when bEstimateGlobalOffsetEnable is nonzero.
bool CMultipleImagesAlignFilter::FeatureMatchHomography2(const CGrayImage* pyrA, const CGrayImage* pyrB,
                                                         FeaturePoint* featuresA, int32_t countA,
                                                         FeaturePoint* featuresB, int32_t countB, CMatrix& H) {
    if (!PyramidsUsable(pyrA, pyrB, nFeatureMatchLevel, "FeatureMatchHomography2")) return false;
    const int L = nFeatureMatchLevel;
    return MatchFeatureLists(&pyrA[L], &pyrB[L], pyrA, pyrB, featuresA, countA, featuresB, countB, H, L,
                             bEstimateGlobalOffsetEnable != 0);
}

// Checks its arguments and allocates only the two-run match list. The feature arrays are passed to
// the matcher as they are, not copied.
bool CMultipleImagesAlignFilter::MatchFeatureLists(const CGrayImage* imageA, const CGrayImage* imageB,
                                                   const CGrayImage* pyrA, const CGrayImage* pyrB,
                                                   FeaturePoint* featuresA, int32_t countA, FeaturePoint* featuresB,
                                                   int32_t countB, CMatrix& H, int level, bool translationOnly) {
    // The matching reads the two images given; of the pyramids, which hold the levels
    // 0 .. nFeatureMatchLevel whatever level is matched on, the dumps and the RANSAC sizes read
    // level 0 and the refinement checks each level it reads itself.
    if (imageA == nullptr || imageB == nullptr || imageA->m_pData == nullptr || imageB->m_pData == nullptr ||
        level < 0 || level >= kAlignPyramidLevels || !PyramidsUsable(pyrA, pyrB, 0, "FeatureMatchHomography") ||
        nFeatureMatchLevel < 0 || nFeatureMatchLevel >= kAlignPyramidLevels || countA < 0 || countA > kBlockList ||
        countB < 0 || countB > kBlockList) {
        printf("FeatureMatchHomography: refused (level %d, %d and %d features)\n", level, countA, countB);
        XlqLogError("FeatureMatchHomography: refused (level %d, %d and %d features)", level, countA, countB);
        return false;
    }
    // Two runs are needed here, only for the match list, since the features stay in the caller's
    // arrays.
    FeaturePoint* block = new (std::nothrow) FeaturePoint[2 * (size_t)kBlockList];
    if (block == nullptr) {
        printf("FeatureMatchHomography: out of memory\n");
        XlqLogError("FeatureMatchHomography: out of memory");
        return false;
    }
    memset(block, 0, sizeof(FeaturePoint) * 2 * (size_t)kBlockList);
    const PairMatchInput in{imageA, imageB, level, featuresA, countA, featuresB, countB, block};
    const bool ok = MatchPyramidPair(pyrA, pyrB, in, H, false, translationOnly);
    delete[] block;
    return ok;
}

// Detects A's features into a new array handed back through *outFeaturesA, then matches them
// against B's given list. Unless bDropAlignFail is set, a failed match still returns true with
// identity, or with a pure translation from the global offset estimate. With freeFeaturesA the
// array is released and the pointer nulled; otherwise the caller owns it on every path past the
// allocation.
bool CMultipleImagesAlignFilter::CalHomo2(const CGrayImage* pyrA, const CGrayImage* pyrB, FeaturePoint** outFeaturesA,
                                          int32_t* outCountA, FeaturePoint* featuresB, int32_t countB, CMatrix& H,
                                          bool freeFeaturesA) {
    if (outFeaturesA == nullptr || outCountA == nullptr ||
        !PyramidsUsable(pyrA, pyrB, nFeatureMatchLevel, "CalHomo2")) {
        printf("CalHomo2: refused\n");
        XlqLogError("CalHomo2: refused");
        return false;
    }
    const int L = nFeatureMatchLevel;
    *outCountA = 0;
    *outFeaturesA = new (std::nothrow) FeaturePoint[kBlockList];
    FeaturePoint* F = *outFeaturesA;
    if (F == nullptr) {
        printf("CalHomo2: out of memory\n");
        XlqLogError("CalHomo2: out of memory");
        return false;
    }
    bool result;
    // A detection failure returns false directly; the identity fallback below applies only to a
    // failed match.
    if (!DetectFramePyramidFeatures(pyrA, L, 0, 0, RoiW(&pyrA[0]) >> L, RoiH(&pyrA[0]) >> L, F, outCountA,
                                    kBlockList)) {
        result = false;
    } else {
        // Stop is called only on the paths that end with result true.
        StageTimer matchTimer("==== ==== ==== PyramidFeatureMatch Done");
        result = FeatureMatchHomography2(pyrA, pyrB, F, *outCountA, featuresB, countB, H);
        if (result) {
            matchTimer.Stop();
        } else {
            puts("Pyramid Match fail");
            if (!bDropAlignFail) {
                H.Resize(3, 3);
                H.SetIdentity();
                // This tests for exactly 1, while FeatureMatchHomography2 treats any nonzero value
                // as translation-only.
                if (bEstimateGlobalOffsetEnable == 1) {
                    int32_t offset[2] = {0, 0};
                    // pyrB is passed first and pyrA second. The resulting offset fills only the
                    // translation column; for example {5, -3} gives rows [1 0 5], [0 1 -3], [0 0
                    // 1].
                    EstimateGlobalOffsetPyramids(pyrB, pyrA, L, offset, nInitOffsetRange, nUpdateOffsetRange);
                    printf("Estimated GlobalOffset: %d, %d \n", offset[0], offset[1]);
                    H[0][2] = offset[0];
                    H[1][2] = offset[1];
                }
                matchTimer.Stop();
                result = true;
            }
        }
    }
    if (freeFeaturesA) {
        delete[] F;
        *outFeaturesA = nullptr;
    }
    return result;
}
