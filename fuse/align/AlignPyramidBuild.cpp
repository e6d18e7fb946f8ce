// Per-frame pyramids of the global alignment flows, the valid-area mask of a warped frame and
// the centre crop.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "fuse/align/AlignDump.h"
#include "fuse/align/MultipleImagesAlignFilter.h"
#include "fuse/core/Histogram.h"
#include "fuse/core/DebugLog.h"
#include "fuse/core/ParallelFor.h"
#include "fuse/pyramid/DownScaleGray2.h"

// Halves src into dst in one of two ways. Unless boxAllowed and bSimpleHVDownForHDRHomo are both
// set, it hands the work to DownScaleGrayImage2, passing the filter and dither members as flags.
// Otherwise it takes a 2x2 box mean of a single-channel level. It returns false when there is no
// source data, when the shape cannot be halved, or when allocation fails.
bool CMultipleImagesAlignFilter::AlignPyramidLevelStep(const CGrayImage* src, CGrayImage* dst, bool boxAllowed) {
    if (src == nullptr || dst == nullptr || src->m_pData == nullptr) {
        printf("AlignPyramidLevelStep: no source level\n");
        XlqLogError("AlignPyramidLevelStep: no source level");
        return false;
    }
    if (!(boxAllowed && bSimpleHVDownForHDRHomo))
        return DownScaleGrayImage2(*this, src, dst, bAlignPyramidFilter != 0, bAlignPyramidDither != 0);
    // The size comes from the region bounds, not from m_nWidth and m_nHeight, so a cropped view
    // halves only its region.
    const int w = src->m_nRight - src->m_nLeft, h = src->m_nBottom - src->m_nTop;
    // src == dst is refused because dst->Allocate below would replace the buffer that s is about
    // to read.
    if (w < 0 || h < 0 || src->m_nDim != 1 || src == dst) {
        printf("AlignPyramidLevelStep: level of %d x %d cannot be halved\n", w, h);
        XlqLogError("AlignPyramidLevelStep: level of %d x %d cannot be halved", w, h);
        return false;
    }
    // Integer halving rounds down, so a 7 x 5 level gets a 3 x 2 destination and the last odd
    // column and row have no output pixel.
    if (!dst->Allocate(w >> 1, h >> 1, 1)) {
        printf("AlignPyramidLevelStep: no buffer for a %d x %d level\n", w >> 1, h >> 1);
        XlqLogError("AlignPyramidLevelStep: no buffer for a %d x %d level", w >> 1, h >> 1);
        return false;
    }
    // A level narrower or lower than 2 pixels halves to an empty level: detection on it finds
    // nothing and the pair falls back to the translation search.
    if (w < 2 || h < 2) return true;
    // The box mean reads packed rows of w bytes: a region inside a wider buffer is packed first.
    const uint8_t* s = src->m_pData + (ptrdiff_t)src->m_nTop * src->m_nStride + src->m_nLeft;
    // packed lives only until return, and s may point into it, so the box mean must run before the
    // function exits.
    CGrayImage packed;
    // When the stride already equals w, the region is read in place from its first byte, with no
    // copy.
    if (src->m_nStride != w) {
        if (!packed.Allocate(w, h, 1)) {
            printf("AlignPyramidLevelStep: no buffer for a %d x %d level\n", w, h);
            XlqLogError("AlignPyramidLevelStep: no buffer for a %d x %d level", w, h);
            return false;
        }
        for (int y = 0; y < h; ++y)
            memcpy(packed.m_pData + (ptrdiff_t)y * w, s + (ptrdiff_t)y * src->m_nStride, (size_t)w);
        s = packed.m_pData;
    }
    AvgDownScaleByteImage(s, dst->m_pData, w, h, 1, 1);
    return true;
}

// Frees the first count pyramids, with count clamped to kAlignMaxFrames so a larger count never
// runs past the array. A zero or negative count frees nothing. Each slot is nulled, so a later
// release, or a rebuild that delete[]s the slot, frees nothing twice.
void CMultipleImagesAlignFilter::ReleaseAlignPyramids(int count) {
    for (int i = 0; i < std::min(count, kAlignMaxFrames); ++i) {
        delete[] m_pAlignPyramid[i];  // each level gives its buffer back to the pool
        m_pAlignPyramid[i] = nullptr;
    }
}

// Fills a W x H mask with 255 inside the quadrilateral that M maps the frame's corners to, and 0
// outside it. It returns false for a null mask, a non-positive size, an M that is not 3x3, or a
// failed allocation.
bool CMultipleImagesAlignFilter::BuildWarpValidMask(int W, int H, const CMatrix& M, CGrayImage* mask) {
    if (mask == nullptr || W <= 0 || H <= 0 || M.GetRows() != 3 || M.GetCols() != 3 || !mask->Allocate(W, H, 1)) {
        printf("BuildWarpValidMask: no %d x %d mask\n", W, H);
        XlqLogError("BuildWarpValidMask: no %d x %d mask", W, H);
        return false;
    }
    // Every pixel starts out valid; the loop below only clears pixels.
    memset(mask->m_pData, 255, (size_t)W * (size_t)H);
    // The corners run top-left, top-right, bottom-right, bottom-left, so each pair of consecutive
    // entries is one edge of the mapped quadrilateral.
    const float cx[4] = {0.0f, (float)(W - 1), (float)(W - 1), 0.0f};
    const float cy[4] = {0.0f, 0.0f, (float)(H - 1), (float)(H - 1)};
    float px[5], py[5];
    for (int k = 0; k < 4; ++k) {
        const double x = cx[k], y = cy[k];
        // This is the homogeneous denominator of the projective map. With an identity M it is 1
        // and every corner maps to itself.
        const float den = (float)(M[2][0] * x + M[2][1] * y + M[2][2]);
        const float nx = (float)(M[0][0] * x + M[0][1] * y + M[0][2]);
        const float ny = (float)(M[1][0] * x + M[1][1] * y + M[1][2]);
        px[k] = nx / den;
        py[k] = ny / den;
    }
    // The first vertex is repeated as a fifth one, so edge k always runs from vertex k to vertex k
    // + 1 with no wrap-around index.
    px[4] = px[0];
    py[4] = py[0];
    for (int y = 0; y < H; ++y) {
        uint8_t* row = mask->m_pData + (ptrdiff_t)y * mask->m_nStride;
        const float fy = (float)y;
        for (int x = 0; x < W; ++x) {
            const float fx = (float)x;
            bool allNonNeg = true, allNonPos = true;
            for (int k = 0; k < 4; ++k) {
                // e is the cross product of the edge direction and the vector from the edge start
                // to the pixel, so its sign tells which side the pixel lies on. Take an identity M
                // with W = H = 4 and pixel (1,1). Edge 0 runs (0,0)->(3,0) and gives 3*1 - 0 = 3.
                // Edge 1 runs (3,0)->(3,3) and gives 0 - 3*(1-3) = 6. Both are non-negative.
                const float e = (px[k + 1] - px[k]) * (fy - py[k]) - (py[k + 1] - py[k]) * (fx - px[k]);
                allNonNeg = allNonNeg && e >= 0.0f;
                allNonPos = allNonPos && e <= 0.0f;
            }
            // Checking for all edges on one side, in either sign, accepts both windings of the
            // corners. A pixel exactly on an edge has e = 0, which satisfies both flags, so it
            // stays 255.
            if (!(allNonNeg || allNonPos)) row[x] = 0;
        }
    }
    return true;
}

// Copies the centre H/2 x W/2 block of a packed W-wide source, starting at row H/4 and column W/4,
// into a packed destination W/2 wide. For W = 10 and H = 6 that is rows 1..3 and columns 2..6. A
// null pointer or a non-positive size copies nothing.
void CMultipleImagesAlignFilter::CropCenterHalf(const uint8_t* src, uint8_t* dst, int W, int H) {
    if (src == nullptr || dst == nullptr || W <= 0 || H <= 0) return;
    // Destination rows are W / 2 bytes apart: for an odd W, (k * W) / 2 would outgrow them and
    // write past the H / 2 x W / 2 destination.
    for (int k = 0; k < H / 2; ++k)
        memcpy(dst + (int64_t)k * (W / 2), src + (int64_t)(H / 4 + k) * W + W / 4, (size_t)(W / 2));
}

// Fills pyramid[0..levels], so the caller supplies levels + 1 images. Level 0 is a packed copy of
// the source region, and each later level halves the one before it through AlignPyramidLevelStep.
// It stops at the first failed step, and the levels built so far are kept.
bool CMultipleImagesAlignFilter::BuildAlignPyramid(const CGrayImage* source, CGrayImage* pyramid, int levels,
                                                   bool boxAllowed) {
    if (source == nullptr || pyramid == nullptr || source->m_pData == nullptr) {
        printf("BuildAlignPyramid: no source\n");
        XlqLogError("BuildAlignPyramid: no source");
        return false;
    }
    // When the source is pyramid[0] itself, the copy is skipped and level 0 is used as it stands.
    // BuildAlignPyramidFromBuffer depends on this.
    if (source != &pyramid[0]) {
        const int w = source->m_nRight - source->m_nLeft, h = source->m_nBottom - source->m_nTop;
        if (!pyramid[0].Allocate(w, h, 1)) {
            printf("BuildAlignPyramid: no buffer for a %d x %d level\n", w, h);
            XlqLogError("BuildAlignPyramid: no buffer for a %d x %d level", w, h);
            return false;
        }
        // Row by row through the source stride (a packed source gives the same bytes as one block).
        for (int y = 0; y < h; ++y)
            memcpy(pyramid[0].m_pData + (ptrdiff_t)y * w,
                   source->m_pData + (ptrdiff_t)(source->m_nTop + y) * source->m_nStride + source->m_nLeft, (size_t)w);
    }
    // A levels value of 0 or less runs no step, leaving only level 0.
    for (int l = 1; l <= levels; ++l)
        if (!AlignPyramidLevelStep(&pyramid[l - 1], &pyramid[l], boxAllowed)) return false;
    return true;
}

// Builds a fresh pyramid of nFeatureMatchLevel + 1 levels for one frame, with the box path turned
// off, plus the cumulative histogram of its matching level. Only when both succeed does it replace
// m_pAlignPyramid[index], deleting the old array, and store the histogram. On failure the frame's
// previous pyramid and histogram are left untouched.
bool CMultipleImagesAlignFilter::BuildAlignPyramidThread(CMultipleImagesAlignFilter* filter, const CGrayImage* image,
                                                         int index) {
    // index must lie in [0, kAlignMaxFrames) and the feature level in [0, kAlignPyramidLevels),
    // because both index fixed-size arrays.
    if (filter == nullptr || image == nullptr || image->m_pData == nullptr || index < 0 || index >= kAlignMaxFrames ||
        filter->nFeatureMatchLevel < 0 || filter->nFeatureMatchLevel >= kAlignPyramidLevels) {
        printf("BuildAlignPyramidThread: refused (frame %d)\n", index);
        XlqLogError("BuildAlignPyramidThread: refused (frame %d)", index);
        return false;
    }
    const int L = filter->nFeatureMatchLevel;
    // With the nothrow form, a failed allocation yields null and sets ok to false instead of
    // throwing.
    CGrayImage* P = new (std::nothrow) CGrayImage[L + 1];
    bool ok = P != nullptr && filter->BuildAlignPyramid(image, P, L, false);
    // cum is local so that a failed build never writes into m_fAlignCumHist[index].
    float cum[256];
    ok = ok && filter->MatchingLevelCumHist(P, cum);  // prints the histogram level first
    printf("m_nFeatureMatchLevel %d\n", L);
    XlqLogInfo("m_nHistogramMatchingLevel %d ", filter->nHistogramMatchingLevel);
    if (!ok) {
        printf("BuildAlignPyramidThread: pyramid of frame %d could not be built\n", index);
        XlqLogError("BuildAlignPyramidThread: pyramid of frame %d could not be built", index);
        delete[] P;
        return false;
    }
    // delete[] of a null slot does nothing, so the first build for a frame needs no special case.
    delete[] filter->m_pAlignPyramid[index];
    filter->m_pAlignPyramid[index] = P;
    memcpy(filter->m_fAlignCumHist[index], cum, sizeof cum);
    return true;
}

// Accepts only a packed source, where stride equals width, because its m_nWidth x m_nHeight bytes
// are copied as one block into pyramid[0]. The pyramid is then built from pyramid[0] itself, so
// BuildAlignPyramid skips its own copy.
bool CMultipleImagesAlignFilter::BuildAlignPyramidFromBuffer(const CGrayImage* source, CGrayImage* pyramid,
                                                             int levels) {
    if (source == nullptr || pyramid == nullptr || source->m_pData == nullptr ||
        source->m_nStride != source->m_nWidth) {
        printf("BuildAlignPyramidFromBuffer: the source is not a packed image\n");
        XlqLogError("BuildAlignPyramidFromBuffer: the source is not a packed image");
        return false;
    }
    // A failed allocation returns false here with nothing logged.
    if (!pyramid[0].Allocate(source->m_nWidth, source->m_nHeight, 1)) return false;
    memcpy(pyramid[0].m_pData, source->m_pData, (size_t)source->m_nWidth * (size_t)source->m_nHeight);
    return BuildAlignPyramid(&pyramid[0], pyramid, levels);
}

// Works on one frame's pyramid whose levels sit next to each other. It detects FAST features at
// level inside the window, then passes the pyramid, the level and the count to
// UpScaleFeaturesLevels in a single call.
bool CMultipleImagesAlignFilter::DetectFramePyramidFeatures(const CGrayImage* pyramid, int level, int x0, int y0,
                                                            int x1, int y1, FeaturePoint* features, int32_t* count,
                                                            int32_t maxCount) {
    if (pyramid == nullptr || level < 0 || level >= kAlignPyramidLevels) return false;
    if (!m_FeaturePointDetection.DetectFastFeatures(&pyramid[level], features, count, maxCount, x0, y0, x1, y1))
        return false;
    return m_FeaturePointDetection.UpScaleFeaturesLevels(pyramid, level, features, *count);
}

// Here the pyramids are interleaved by level: frame f at level l sits at index l * kAlignMaxFrames
// + f. Features are detected at level, then UpScaleFeatures_opt runs once for each finer level,
// from level - 1 down to 0. Level 0 runs no upscale.
bool CMultipleImagesAlignFilter::DetectPyramidFeatures(const CGrayImage* pyramidArray, int frame, int level, int x0,
                                                       int y0, int x1, int y1, FeaturePoint* features, int32_t* count,
                                                       int32_t maxCount) {
    if (pyramidArray == nullptr || level < 0 || level >= kAlignPyramidLevels || frame < 0 || frame >= kAlignMaxFrames)
        return false;
    if (!m_FeaturePointDetection.DetectFastFeatures(&pyramidArray[level * kAlignMaxFrames + frame], features, count,
                                                    maxCount, x0, y0, x1, y1))
        return false;
    for (int l = level - 1; l >= 0; --l)
        if (!m_FeaturePointDetection.UpScaleFeatures_opt(&pyramidArray[l * kAlignMaxFrames + frame], features, *count))
            return false;
    return true;
}

// Remaps levels 0..nFeatureMatchLevel in place through table, so the pyramid must hold at least
// nFeatureMatchLevel + 1 levels.
void CMultipleImagesAlignFilter::ApplyPyramidLUT(CGrayImage* pyramid, const int32_t table[256]) {
    for (int l = 0; l <= nFeatureMatchLevel; ++l) {
        pyramid[l].ApplyLUT(table, pyramid[l]);
        printf("==== ==== ==== HistMapping level=%d Done\n", l);
    }
}

bool CMultipleImagesAlignFilter::MatchingLevelCumHist(const CGrayImage* pyramid, float cumHist[256]) {
    // nHistogramMatchingLevel is clamped into [0, nFeatureMatchLevel], so it never reads a level
    // that was not built. A setting of 5 with a feature level of 3 reads level 3, and a negative
    // setting reads level 0.
    const int histLevel = std::min(std::max(nHistogramMatchingLevel, 0), std::max(nFeatureMatchLevel, 0));
    printf("m_nHistogramMatchingLevel %d\n", nHistogramMatchingLevel);
    int32_t hist[256];
    if (!pyramid[histLevel].CalcHistogram(hist)) return false;
    CumulativeHistogram(hist, cumHist);
    return true;
}

// Builds one pyramid and one cumulative histogram per frame from the luma region, with the box
// path allowed. Each iteration writes only slot i of the per-frame arrays, so the one value the
// workers share is the failure counter. count must not exceed kAlignMaxFrames, since i indexes
// those arrays directly.
bool CMultipleImagesAlignFilter::BuildAlignPyramidsParallel(CYUV420Image* frames, int count) {
    const int L = nFeatureMatchLevel;
    const bool dump = DumpsOn();
    std::atomic<int> failed(0);
    // One frame at a time to whichever member asks next.
    xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, count, 1, [&](int64_t i_, int) {
        const int i = (int)i_;
        char path[256];
        // The old pyramid is freed before anything else. A frame that fails later therefore keeps
        // the new, partly built array in its slot, not its previous one.
        delete[] m_pAlignPyramid[i];
        m_pAlignPyramid[i] = new (std::nothrow) CGrayImage[L + 1];
        CGrayImage* P = m_pAlignPyramid[i];
        CYUV420Image& f = frames[i];
        const int w = f.m_nRight - f.m_nLeft, h = f.m_nBottom - f.m_nTop;
        // An allocation failure, a null array or an empty region sets ok to false, and each later
        // step checks ok, so the rest of the frame's work is skipped.
        bool ok = P != nullptr && w > 0 && h > 0 && P[0].Allocate(w, h, 1);
        // Level 0: the luma region row by row through the stride.
        for (int y = 0; ok && y < h; ++y) memcpy(P[0].m_pData + (ptrdiff_t)y * w, f.GetYRow(y), (size_t)w);
        if (ok && dump && aligndump::FormatPath(path, sizeof path, "AlignDump\\Im%d_lvl%d.bmp", i, 0))
            P[0].SaveGrayBMP(path);
        for (int l = 1; ok && l <= L; ++l) {
            Tic();
            ok = AlignPyramidLevelStep(&P[l - 1], &P[l], true);
            Toc("==== ==== ==== DownScaleImage Done");
            if (ok && dump && aligndump::FormatPath(path, sizeof path, "AlignDump\\Im%d_lvl%d.bmp", i, l))
                P[l].SaveGrayBMP(path);
        }
        if (ok) {
            Tic();
            XlqLogInfo("m_nHistogramMatchingLevel %d ", nHistogramMatchingLevel);
            ok = MatchingLevelCumHist(P, m_fAlignCumHist[i]);
            Toc("==== ==== ==== GetHistogram Done");
        }
        // A relaxed increment is enough because the counter is only read after ParallelForDynamic
        // returns.
        if (!ok) failed.fetch_add(1, std::memory_order_relaxed);
    });
    const int nFailed = failed.load();
    // One failed frame makes the whole call return false, but the pyramids of the other frames
    // stay built.
    if (nFailed > 0) {
        printf("BuildAlignPyramidsParallel: %d pyramids could not be built\n", nFailed);
        XlqLogError("BuildAlignPyramidsParallel: %d pyramids could not be built", nFailed);
        return false;
    }
    return true;
}
