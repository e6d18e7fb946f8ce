// Legacy alignment of a burst of three-channel frames: per-frame luma pyramids, histogram
// matching of neighbours, pair homographies chained to the reference, valid-area masks and a
// per-pixel warp of every other frame.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "fuse/align/AlignDump.h"
#include "fuse/align/MultipleImagesAlignFilter.h"
#include "fuse/core/DebugLog.h"
#include "fuse/core/Histogram.h"
#include "fuse/core/RoiSize.h"

namespace {

// Luma of a region of a three-channel frame with the 2 / 9 / 5 weights of bytes 0, 1, 2.
bool LumaOfFrame(const CRGBYUVImage& f, CGrayImage* dst) {
    // The output takes the frame's region size, and the loops below fill every row of it.
    const int w = RoiW(&f), h = RoiH(&f);
    if (!dst->Allocate(w, h, 1)) return false;
    for (int y = 0; y < h; ++y) {
        // Each row is read from the frame's top offset plus y, clamped to the last row counted
        // from that offset.
        const int sy = std::min(f.m_nTop + y, f.m_nHeight - 1 + f.m_nTop);
        // Stride and left offset are counted in pixels, so both are scaled by three to get the
        // byte offset of the row's first pixel.
        const uint8_t* s = f.m_pData + 3 * ((ptrdiff_t)sy * f.m_nStride + f.m_nLeft);
        uint8_t* d = dst->m_pData + (ptrdiff_t)y * dst->m_nStride;
        // The weights sum to 16, so adding 8 before the shift rounds to nearest: bytes (0, 255, 0)
        // give (2295 + 8) >> 4 = 143, and three 255s give 255.
        for (int x = 0; x < w; ++x) d[x] = (uint8_t)((2 * s[3 * x] + 9 * s[3 * x + 1] + 5 * s[3 * x + 2] + 8) >> 4);
    }
    return true;
}

}  // namespace

// Runs the shared flow with PyramidMatchHomography as the pair matcher.
bool CMultipleImagesAlignFilter::AlignImagesLegacy(CRGBYUVImage* frames, int count, int ref, CGrayImage* masks) {
    return AlignImagesLegacyFlow(frames, count, ref, masks, false);
}

// Runs the same flow, but pairs are matched with PyramidMatchHomographyLegacy.
bool CMultipleImagesAlignFilter::AlignImagesLegacy2(CRGBYUVImage* frames, int count, int ref, CGrayImage* masks) {
    return AlignImagesLegacyFlow(frames, count, ref, masks, true);
}

// Aligns every frame onto frame ref in place and fills one w x h mask per frame. Any failing step
// returns false, and an unmatched pair has no fallback.
bool CMultipleImagesAlignFilter::AlignImagesLegacyFlow(CRGBYUVImage* frames, int count, int ref, CGrayImage* masks,
                                                       bool serialMatcher) {
    // Caller input is checked before anything is written.
    if (frames == nullptr || masks == nullptr || count < 1 || count > kAlignMaxFrames || ref < 0 || ref >= count) {
        printf("AlignImagesLegacy: refused (count %d, ref %d)\n", count, ref);
        XlqLogError("AlignImagesLegacy: refused (count %d, ref %d)", count, ref);
        return false;
    }
    // All sizes come from the reference's region. The loop below requires every frame to share
    // that size, to have three channels and to be at least 2 x 2.
    const int w = RoiW(&frames[ref]), h = RoiH(&frames[ref]);
    for (int i = 0; i < count; ++i) {
        if (frames[i].m_pData == nullptr || frames[i].m_nDim != 3 || RoiW(&frames[i]) != w || RoiH(&frames[i]) != h ||
            w < 2 || h < 2) {
            printf("AlignImagesLegacy: frame %d is not a three-channel %d x %d image\n", i, w, h);
            XlqLogError("AlignImagesLegacy: frame %d is not a three-channel %d x %d image", i, w, h);
            return false;
        }
    }
    // Levels are clamped rather than refused: the match level to [0, kAlignPyramidLevels - 1] and
    // the histogram level to [0, L], so a negative setting becomes 0.
    const int L = std::min(std::max(nFeatureMatchLevel, 0), kAlignPyramidLevels - 1);
    const int histLevel = std::min(std::max(nHistogramMatchingLevel, 0), L);
    const bool dump = DumpsOn();
    char path[256];
    printf("Global Alignement Start\n!!!");

    // Pyramids and the cumulative histograms of the matching level.
    for (int i = 0; i < count; ++i) {
        // Any pyramid left in this slot from an earlier run is freed first. The slot then holds L
        // + 1 levels, and level 0 is the full-size luma.
        delete[] m_pAlignPyramid[i];
        m_pAlignPyramid[i] = new (std::nothrow) CGrayImage[L + 1];
        CGrayImage* P = m_pAlignPyramid[i];
        bool ok = P != nullptr && LumaOfFrame(frames[i], &P[0]);
        if (ok && dump && aligndump::FormatPath(path, sizeof path, "AlignDump\\Im%d_lvl%d.bmp", i, 0))
            P[0].SaveGrayBMP(path);
        for (int l = 1; ok && l <= L; ++l) {
            ok = AlignPyramidLevelStep(&P[l - 1], &P[l], false);
            if (ok && dump && aligndump::FormatPath(path, sizeof path, "AlignDump\\Im%d_lvl%d.bmp", i, l))
                P[l].SaveGrayBMP(path);
        }
        int32_t hist[256];
        // The histogram is taken from level histLevel only, before any brightness mapping, so
        // every pair below compares unmapped distributions.
        ok = ok && P[histLevel].CalcHistogram(hist);
        if (!ok) {
            printf("AlignImagesLegacy: pyramid of frame %d could not be built\n", i);
            XlqLogError("AlignImagesLegacy: pyramid of frame %d could not be built", i);
            // Releases the pyramids of all count slots before failing, including the ones already
            // built.
            ReleaseAlignPyramids(count);
            return false;
        }
        CumulativeHistogram(hist, m_fAlignCumHist[i]);
    }

    // Neighbour pairs, each frame's pyramid mapped toward the next frame's brightness first.
    for (int i = 0; i + 1 < count; ++i) {
        // Frame i is remapped only here, after pair i - 1 has already used it as its second
        // pyramid, so each pair sees frame i + 1 still unmapped.
        MapPyramidToward(i, i + 1, L, false);
        snprintf(m_szPairName, sizeof m_szPairName, "_Exp%d_%d", i, i + 1);
        // m_HomographyMatrix[i] receives the result for the pair (i, i + 1), so count - 1 matrices
        // are filled.
        const bool matched =
            serialMatcher ? PyramidMatchHomographyLegacy(m_pAlignPyramid[i], m_pAlignPyramid[i + 1], m_HomographyMatrix[i])
                          : PyramidMatchHomography(m_pAlignPyramid[i], m_pAlignPyramid[i + 1], m_HomographyMatrix[i]);
        if (!matched) {
            printf("Pyramid Match %d with %d fail\n", i, i + 1);
            ReleaseAlignPyramids(count);
            return false;
        }
    }
    ReleaseAlignPyramids(count);

    // Chain the pair homographies into maps of each frame to the reference.
    CMatrix sH[kAlignMaxFrames];
    if (!ChainPairHomographies(count, ref, sH, true)) return false;

    // Every mask and the warp target are obtained before any frame is changed.
    CRGBYUVImage warped;
    // Failing here returns before any frame is written, so the inputs keep their contents.
    bool ok = warped.Allocate(w, h, 3);
    for (int j = 0; ok && j < count; ++j) ok = masks[j].Allocate(w, h, 1);
    if (!ok) {
        printf("AlignImagesLegacy: no buffers for the masks and the warp\n");
        XlqLogError("AlignImagesLegacy: no buffers for the masks and the warp");
        return false;
    }
    warped.m_bYUV = false;
    CGrayImage& refMask = masks[ref];
    // The reference mask starts fully valid and is cleared wherever another frame's mask is 0, so
    // it ends as the intersection of all the valid areas.
    memset(refMask.m_pData, 255, (size_t)w * (size_t)h);
    const float hw = (float)w * 0.5f, hh = (float)h * 0.5f;
    // With the half sizes above, these build M = T1 * sH * T2. A point is first shifted by half of
    // (m_nLeft - m_nRight, m_nTop - m_nBottom), then mapped by sH, then shifted by (w / 2, h / 2);
    // for w = 640 that last shift adds 320 to x.
    const float nhw = (float)(frames[ref].m_nLeft - frames[ref].m_nRight) * 0.5f;
    const float nhh = (float)(frames[ref].m_nTop - frames[ref].m_nBottom) * 0.5f;
    for (int j = 0; j < count; ++j) {
        if (j == ref) continue;
        CMatrix T1(3, 3), T2(3, 3);
        T1.SetIdentity();
        T1[0][2] = hw;
        T1[1][2] = hh;
        T2.SetIdentity();
        T2[0][2] = nhw;
        T2[1][2] = nhh;
        CMatrix M = T1 * sH[j] * T2;
        BuildWarpValidMask(w, h, M, &masks[j]);
        // A mask whose size differs from the reference mask is only reported and is left out of
        // the intersection.
        if (masks[j].m_nWidth != refMask.m_nWidth || masks[j].m_nHeight != refMask.m_nHeight) {
            puts("different size");
        } else {
            for (size_t k = 0; k < (size_t)w * (size_t)h; ++k)
                if (masks[j].m_pData[k] == 0) refMask.m_pData[k] = 0;
        }
        if (dump && aligndump::FormatPath(path, sizeof path, "AlignDump\\AlginedMask_%d.bmp", j))
            masks[j].SaveGrayBMP(path);
        CMatrix Minv;
        // The warp uses the inverse of M. If it fails, the frames handled before j have already
        // been replaced and keep their warped contents.
        if (!aligndump::InvertFinite(M, Minv) || !m_HomographMappingFilter.WarpPerspective_opt(&frames[j], &warped, Minv)) {
            printf("AlignImagesLegacy: frame %d could not be warped\n", j);
            XlqLogError("AlignImagesLegacy: frame %d could not be warped", j);
            return false;
        }
        // The frame is reallocated to the reference size and filled row by row. Rows are written
        // packed, 3 * w bytes apart, and read from warped 3 * m_nStride bytes apart.
        if (!frames[j].Allocate(w, h, 3)) {
            printf("AlignImagesLegacy: no buffer for warped frame %d\n", j);
            XlqLogError("AlignImagesLegacy: no buffer for warped frame %d", j);
            return false;
        }
        for (int y = 0; y < h; ++y)
            memcpy(frames[j].m_pData + (ptrdiff_t)y * 3 * w, warped.m_pData + (ptrdiff_t)y * 3 * warped.m_nStride,
                   (size_t)w * 3);
        frames[j].m_bYUV = warped.m_bYUV;
        if (dump && aligndump::FormatPath(path, sizeof path, "AlignDump\\Algined_%d.bmp", j)) frames[j].SaveBMP(path);
    }
    if (dump) {
        // The reference is dumped last, once every other frame's mask has been folded into its
        // mask.
        if (aligndump::FormatPath(path, sizeof path, "AlignDump\\AlginedMask_%d.bmp", ref)) refMask.SaveGrayBMP(path);
        if (aligndump::FormatPath(path, sizeof path, "AlignDump\\Algined_%d.bmp", ref)) frames[ref].SaveBMP(path);
    }
    printf("Global Alignement Done\n!!!");
    return true;
}
