// Global alignment of YUV420 bursts on per-frame pyramids: neighbour pairs chained to the
// reference, or every frame matched directly to the reference; per-pair fallbacks, half-size
// masks and the YUV420 warp.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "fuse/align/AlignDump.h"
#include "fuse/align/MultipleImagesAlignFilter.h"
#include "fuse/core/DebugLog.h"
#include "fuse/core/Histogram.h"
#include "fuse/core/RoiSize.h"

namespace {

}  // namespace

// Turns the pair matrices into one matrix per frame relative to ref. All kAlignMaxFrames entries
// start as identity, so sH[ref] stays identity. For ref = 2 and count = 4 this gives sH[1] =
// inv(H1), sH[0] = inv(H1) * inv(H0) and sH[3] = H2.
bool CMultipleImagesAlignFilter::ChainPairHomographies(int count, int ref, CMatrix* sH, bool printRows) {
    for (int i = 0; i < kAlignMaxFrames; ++i) {
        sH[i].Resize(3, 3);
        sH[i].SetIdentity();
    }
    for (int i = ref - 1; i >= 0; --i) {
        CMatrix inv;
        if (!aligndump::InvertFinite(m_HomographyMatrix[i], inv)) {
            printf("pair %d homography is singular\n", i);
            XlqLogError("pair %d homography is singular", i);
            return false;
        }
        sH[i] = sH[i + 1] * inv;
    }
    // Pairs at or after ref are multiplied without inversion, so only the pairs below ref can fail
    // as singular.
    for (int i = ref + 1; i < count; ++i) sH[i] = sH[i - 1] * m_HomographyMatrix[i - 1];
    for (int i = 0; i < count; ++i) {
        // Each result is scaled so that its bottom-right element is 1. printRows controls only
        // whether the rows follow the header.
        sH[i] /= sH[i][2][2];
        printf("sH[%d]=\n", i);
        if (printRows) aligndump::PrintMatrixRows(sH[i]);
        printf("\n");
    }
    return true;
}

// Shared input check of the YUV420 flows. It requires non-null arrays, count in [1,
// kAlignMaxFrames] and ref inside the burst. Every frame must hold data and share frame 0's region
// size of at least 2 x 2. It logs and returns false at the first violation.
bool CMultipleImagesAlignFilter::CheckFlowInput(const char* who, CYUV420Image* frames, int count, int ref,
                                                CGrayImage* masks, int32_t validRange[2]) {
    if (frames == nullptr || masks == nullptr || validRange == nullptr || count < 1 || count > kAlignMaxFrames ||
        ref < 0 || ref >= count) {
        printf("%s: refused (count %d, ref %d)\n", who, count, ref);
        XlqLogError("%s: refused (count %d, ref %d)", who, count, ref);
        return false;
    }
    const int w = RoiW(&frames[0]), h = RoiH(&frames[0]);
    for (int i = 0; i < count; ++i)
        if (frames[i].m_pData == nullptr || RoiW(&frames[i]) != w || RoiH(&frames[i]) != h || w < 2 || h < 2) {
            printf("%s: frame %d is not a %d x %d frame\n", who, i, w, h);
            XlqLogError("%s: frame %d is not a %d x %d frame", who, i, w, h);
            return false;
        }
    return true;
}

// Handles a pair i that could not be matched. The pair matrix becomes identity, so the chain
// treats both frames as already aligned unless the offset branch changes it. The failure line is
// printed on every path.
void CMultipleImagesAlignFilter::PairFallback(int i, int ref, const CGrayImage* pyrN, const CGrayImage* pyrF,
                                              int32_t validRange[2], bool offsetAllowed) {
    CMatrix& H = m_HomographyMatrix[i];
    H.Resize(3, 3);
    H.SetIdentity();
    if (bDropAlignFail) {
        // Dropping narrows the valid range instead. With ref = 2, a failed pair 1 raises
        // validRange[0] to at least 2, and a failed pair 2 lowers validRange[1] to at most 3; the
        // range is never widened.
        if (i < ref)
            validRange[0] = std::max(validRange[0], i + 1);
        else
            validRange[1] = std::min(validRange[1], i + 1);
    } else if (offsetAllowed && bEstimateGlobalOffsetEnable == 1) {
        // Only a translation is estimated, from pyrN to pyrF at the feature level, and it goes
        // into the last column of the identity.
        int32_t offset[2] = {0, 0};
        EstimateGlobalOffsetPyramids(pyrN, pyrF, nFeatureMatchLevel, offset, nInitOffsetRange, nUpdateOffsetRange);
        printf("Estimated GlobalOffset: %d, %d \n", offset[0], offset[1]);
        H[0][2] = offset[0];
        H[1][2] = offset[1];
    }
    printf("Pyramid Match %d with %d fail\n", i, i + 1);
}

// Warps every frame except ref by its sH entry. The reference mask is half size rounded up, so a
// 641 x 481 region gets a 321 x 241 mask that starts all 255. Only a failed allocation of that
// mask returns false.
bool CMultipleImagesAlignFilter::WarpToReference(CYUV420Image* frames, int count, int ref, CGrayImage* masks,
                                                 const CMatrix* sH, const char* dumpDir, bool plain) {
    const int w = RoiW(&frames[ref]), h = RoiH(&frames[ref]);
    CGrayImage& refMask = masks[ref];
    if (!refMask.Allocate((w + 1) / 2, (h + 1) / 2, 1)) {
        printf("no buffer for the reference mask\n");
        XlqLogError("no buffer for the reference mask");
        return false;
    }
    memset(refMask.m_pData, 255, (size_t)((w + 1) / 2) * (size_t)((h + 1) / 2));
    for (int j = 0; j < count; ++j) {
        if (j == ref) continue;
        // A frame that cannot be warped stays as it is, with a line.
        WarpFrameBy(frames, j, ref, masks, &refMask, sH[j], !plain, false,
                    "==== ==== ==== m_HomographMappingFilter.ProcessImage Done", dumpDir);
    }
    // Reference dumps are written only when plain is false and dumps are on, after every other
    // frame has been processed.
    if (!plain && DumpsOn()) {
        char path[256];
        if (aligndump::FormatPath(path, sizeof path, "%sAlginedMask_%d.bmp", dumpDir, ref)) refMask.SaveGrayBMP(path);
        if (aligndump::FormatPath(path, sizeof path, "%sAlgined_%d.bmp", dumpDir, ref)) frames[ref].SaveBMP(path);
    }
    return true;
}

// Remaps every level 0..L of frame i's pyramid in place, using a curve from frame i's stored
// cumulative histogram to that of frame target. The target's pyramid is not touched.
void CMultipleImagesAlignFilter::MapPyramidToward(int i, int target, int L, bool timed) {
    // The curve leaves the levels above the last one it matched unwritten (0): carried up as a
    // non-decreasing table, a highlight of a finer level than the matched one stays bright.
    int32_t table[256] = {};
    MatchHistogramCurve(m_fAlignCumHist[i], m_fAlignCumHist[target], table);
    // For example, if the curve writes table[200] = 230 and leaves 201..255 at 0, this pass sets
    // all of them to 230.
    for (int v = 1; v < 256; ++v) table[v] = std::max(table[v], table[v - 1]);
    CGrayImage* P = m_pAlignPyramid[i];
    const bool dump = DumpsOn();
    char path[256];
    for (int l = 0; l <= L; ++l) {
        if (timed) Tic();
        P[l].ApplyLUT(table, P[l]);
        if (timed) Toc("==== ==== ==== HistMapping Done");
        if (dump && aligndump::FormatPath(path, sizeof path, "AlignDump\\Im%d_HE%d_lvl%d.bmp", i, i + 1, l))
            P[l].SaveGrayBMP(path);
    }
}

// Neighbour-chain flow. Unmatched pairs take PairFallback instead of aborting, so only bad input,
// failed pyramids or a singular chain matrix return false.
bool CMultipleImagesAlignFilter::GlobalAlignYUV420(CYUV420Image* frames, int count, int ref, CGrayImage* masks,
                                                   int32_t validRange[2]) {
    if (!CheckFlowInput("GlobalAlignYUV420", frames, count, ref, masks, validRange)) return false;
    if (nFeatureMatchLevel < 0 || nFeatureMatchLevel >= kAlignPyramidLevels) return false;
    const int L = nFeatureMatchLevel;
    printf("Global Alignement Start\n!!!");
    if (!BuildAlignPyramidsParallel(frames, count)) {
        ReleaseAlignPyramids(count);
        return false;
    }
    for (int i = 0; i + 1 < count; ++i) {
        MapPyramidToward(i, i + 1, L, true);
        snprintf(m_szPairName, sizeof m_szPairName, "_Exp%d_%d", i, i + 1);
        Tic();
        if (!PyramidMatchHomography(m_pAlignPyramid[i], m_pAlignPyramid[i + 1], m_HomographyMatrix[i]))
            PairFallback(i, ref, m_pAlignPyramid[i + 1], m_pAlignPyramid[i], validRange);
        Toc("==== ==== ==== PyramidFeatureMatch Done");
    }
    ReleaseAlignPyramids(count);
    CMatrix sH[kAlignMaxFrames];
    if (!ChainPairHomographies(count, ref, sH, false)) return false;
    if (!WarpToReference(frames, count, ref, masks, sH, "AlignDump\\")) return false;
    printf("Global Alignement Done\n!!!");
    return true;
}

// Matches each non-reference frame directly against ref, reusing one feature set detected on the
// reference pyramid, so no chaining through neighbours is needed.
bool CMultipleImagesAlignFilter::GlobalAlignYUV420ToRef(CYUV420Image* frames, int count, int ref, CGrayImage* masks,
                                                        int32_t validRange[2]) {
    if (!CheckFlowInput("GlobalAlignYUV420ToRef", frames, count, ref, masks, validRange)) return false;
    if (nFeatureMatchLevel < 0 || nFeatureMatchLevel >= kAlignPyramidLevels) return false;
    const int L = nFeatureMatchLevel;
    const int w = RoiW(&frames[0]), h = RoiH(&frames[0]);
    printf("Global Alignement Start\n!!!");
    if (!BuildAlignPyramidsParallel(frames, count)) {
        ReleaseAlignPyramids(count);
        return false;
    }
    StageTimer detectTimer("==== ==== ==== ==== PyramidFeatureDetect Done");
    FeaturePoint* refFeatures = new (std::nothrow) FeaturePoint[kFeatureCapacity];
    int32_t n = 0;
    // Features are detected once at level L over the whole reduced region: for w = 4000 and L = 3
    // the width passed is 500. At most kFeatureCapacity points are kept, and n receives their
    // number.
    if (refFeatures == nullptr || !DetectFramePyramidFeatures(m_pAlignPyramid[ref], L, 0, 0, w >> L, h >> L,
                                                              refFeatures, &n, kFeatureCapacity)) {
        puts("Detecting Feature points fail, 1-th");
        delete[] refFeatures;
        ReleaseAlignPyramids(count);
        return false;
    }
    detectTimer.Stop();
    char path[512];
    if (DumpsOn() && aligndump::FormatPath(path, sizeof path, "FeatureMatchDump/InitFeature_%s_1.bmp", m_szPairName))
        CFeaturePointDetection::DumpFeatures(path, &m_pAlignPyramid[ref][0], refFeatures, n, 4, 0);
    for (int i = 0; i < count; ++i) {
        if (i == ref) continue;
        // Each frame is mapped toward the reference's brightness. The reference pyramid stays
        // unmapped and is shared by all the matches.
        MapPyramidToward(i, ref, L, true);
        snprintf(m_szPairName, sizeof m_szPairName, "_Exp%d_%d", i, i + 1);
        Tic();
        if (!PyramidMatchHomographyToRef(m_pAlignPyramid[i], m_pAlignPyramid[ref], refFeatures, n,
                                         m_HomographyMatrix[i]))
            PairFallback(i, ref, m_pAlignPyramid[ref], m_pAlignPyramid[i], validRange);
        Toc("==== ==== ==== PyramidFeatureMatch Done");
    }
    delete[] refFeatures;
    ReleaseAlignPyramids(count);
    CMatrix sH[kAlignMaxFrames];
    // Each frame's matrix is the inverse of its direct match, normalised so that the bottom-right
    // element is 1. m_HomographyMatrix[ref] is never read, and sH[ref] stays identity.
    for (int i = 0; i < count; ++i) {
        sH[i].Resize(3, 3);
        sH[i].SetIdentity();
        if (i == ref) continue;
        if (!aligndump::InvertFinite(m_HomographyMatrix[i], sH[i])) {
            printf("GlobalAlignYUV420ToRef: homography of frame %d is singular\n", i);
            XlqLogError("GlobalAlignYUV420ToRef: homography of frame %d is singular", i);
            return false;
        }
        sH[i] /= sH[i][2][2];
        printf("sH[%d]=\n\n", i);
    }
    if (!WarpToReference(frames, count, ref, masks, sH, "AlignDump/")) return false;
    printf("Global Alignement Done\n!!!");
    return true;
}
