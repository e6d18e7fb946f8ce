// Chained global alignment of YUV420 bursts on frames padded to a multiple of the pyramid's
// reduction: serial pair matcher, drop or identity for failed pairs, crop back after the warp.
#include <cstdio>
#include <cstring>
#include <new>

#include "fuse/align/AlignDump.h"
#include "fuse/align/MultipleImagesAlignFilter.h"
#include "fuse/core/DebugLog.h"
#include "fuse/core/FilterImageUtil.h"
#include "fuse/core/Histogram.h"

namespace {

// Copies the w x h region of a frame with interleaved chroma into the top-left of `dst` (a packed
// W x H frame, W >= w, H >= h): columns past w repeat the last luma pixel and the last chroma pair,
// rows past h repeat the last luma row and the last chroma row; only rows below H are written. The
// region holds w / 2 chroma pairs and h / 2 chroma rows; for an odd w the byte after its last pair
// belongs to no pair and is filled like the columns past w.
void CopyFrameExtended(CYUV420Image& src, int w, int h, CYUV420Image& dst, int W, int H) {
    for (int y = 0; y < H; ++y) {
        const uint8_t* s = src.GetYRow(y < h ? y : h - 1);
        uint8_t* d = dst.m_pY + (ptrdiff_t)y * dst.m_nYStride;
        memcpy(d, s, (size_t)w);
        memset(d + w, s[w - 1], (size_t)(W - w));
    }
    const int cw = 2 * (w / 2);  // bytes of the region's chroma pairs
    const int ch = h / 2, CH = H / 2;
    for (int r = 0; r < CH; ++r) {
        const uint8_t* s = src.GetUVRow(2 * (r < ch ? r : ch - 1));
        uint8_t* d = dst.m_pUV + (ptrdiff_t)r * dst.m_nUVStride;
        memcpy(d, s, (size_t)cw);
        for (int x = cw; x < W; ++x) d[x] = s[cw - 2 + (x & 1)];
    }
}

// Copies the top-left w x h luma and the matching h / 2 chroma rows of w bytes of a frame at
// least w x h into the packed w x h frame `dst`.
void CropFrame(CYUV420Image& src, int w, int h, CYUV420Image& dst) {
    for (int y = 0; y < h; ++y) memcpy(dst.m_pY + (ptrdiff_t)y * dst.m_nYStride, src.GetYRow(y), (size_t)w);
    for (int r = 0; r < h / 2; ++r)
        memcpy(dst.m_pUV + (ptrdiff_t)r * dst.m_nUVStride, src.GetUVRow(2 * r), (size_t)w);
}

}  // namespace

bool CMultipleImagesAlignFilter::GlobalAlignYUV420Padded(CYUV420Image* frames, int count, int ref, CGrayImage* masks,
                                                         int32_t validRange[2]) {
    if (!CheckFlowInput("GlobalAlignYUV420Padded", frames, count, ref, masks, validRange)) return false;
    if (nFeatureMatchLevel < 0 || nFeatureMatchLevel >= kAlignPyramidLevels) return false;
    for (int i = 0; i < count; ++i)
        if ((frames[i].m_nChromaLayout != 0 && frames[i].m_nChromaLayout != 1) || frames[i].m_pUV == nullptr ||
            (frames[i].m_nLeft & 1) != 0 || (frames[i].m_nTop & 1) != 0) {
            printf("GlobalAlignYUV420Padded: frame %d has no interleaved chroma plane at an even origin\n", i);
            XlqLogError("GlobalAlignYUV420Padded: frame %d has no interleaved chroma plane at an even origin", i);
            return false;
        }
    const int L = nFeatureMatchLevel;
    const int w = xlqfilt::RegionW(&frames[0]), h = xlqfilt::RegionH(&frames[0]);
    // Padding by the remainder itself (not up to the next multiple), as the stored frames expect:
    // an odd size (L > 0) grows to an even one; with L = 0 nothing is added.
    const int rx = w & ((1 << L) - 1), ry = h & ((1 << L) - 1);
    const int W = w + rx, H = h + ry;
    const bool padded = rx > 0 || ry > 0;
    printf("Global Alignement Start\n!!!");
    if (padded) {
        // Every padded frame is obtained before any frame is changed.
        CYUV420Image grown[kAlignMaxFrames];
        for (int i = 0; i < count; ++i) {
            if (!grown[i].AllocateSemiPlanar(W, H)) {
                printf("GlobalAlignYUV420Padded: no buffer for a %d x %d frame\n", W, H);
                XlqLogError("GlobalAlignYUV420Padded: no buffer for a %d x %d frame", W, H);
                return false;
            }
            CopyFrameExtended(frames[i], w, h, grown[i], W, H);
            grown[i].m_nChromaLayout = frames[i].m_nChromaLayout;
        }
        for (int i = 0; i < count; ++i) frames[i].Attach(&grown[i]);
    }

    // Pyramids frame by frame on the calling thread, filtered reduction only.
    const bool dump = DumpsOn();
    char path[256];
    for (int i = 0; i < count; ++i) {
        delete[] m_pAlignPyramid[i];
        m_pAlignPyramid[i] = new (std::nothrow) CGrayImage[L + 1];
        CGrayImage* P = m_pAlignPyramid[i];
        CGrayImage luma;
        luma.SetExternal(frames[i].GetYRow(0), W, H, 1, frames[i].m_nYStride);
        bool ok = P != nullptr && BuildAlignPyramid(&luma, P, L, false);
        for (int l = 0; ok && dump && l <= L; ++l)
            if (aligndump::FormatPath(path, sizeof path, "AlignDump\\Im%d_lvl%d.bmp", i, l)) P[l].SaveGrayBMP(path);
        if (!ok || !MatchingLevelCumHist(P, m_fAlignCumHist[i])) {
            printf("GlobalAlignYUV420Padded: pyramid of frame %d could not be built\n", i);
            XlqLogError("GlobalAlignYUV420Padded: pyramid of frame %d could not be built", i);
            ReleaseAlignPyramids(count);
            return false;
        }
    }
    for (int i = 0; i + 1 < count; ++i) {
        MapPyramidToward(i, i + 1, L, false);
        snprintf(m_szPairName, sizeof m_szPairName, "_Exp%d_%d", i, i + 1);
        if (!PyramidMatchHomographyLegacy(m_pAlignPyramid[i], m_pAlignPyramid[i + 1], m_HomographyMatrix[i]))
            PairFallback(i, ref, m_pAlignPyramid[i + 1], m_pAlignPyramid[i], validRange, false);
    }
    ReleaseAlignPyramids(count);
    CMatrix sH[kAlignMaxFrames];
    if (!ChainPairHomographies(count, ref, sH, true)) return false;
    if (!WarpToReference(frames, count, ref, masks, sH, "AlignDump\\", true)) return false;

    if (padded) {
        CYUV420Image cropped[kAlignMaxFrames];
        for (int i = 0; i < count; ++i) {
            if (!cropped[i].AllocateSemiPlanar(w, h)) {
                printf("GlobalAlignYUV420Padded: no buffer to crop frame %d back\n", i);
                XlqLogError("GlobalAlignYUV420Padded: no buffer to crop frame %d back", i);
                return false;
            }
            CropFrame(frames[i], w, h, cropped[i]);
            cropped[i].m_nChromaLayout = frames[i].m_nChromaLayout;
        }
        for (int i = 0; i < count; ++i) frames[i].Attach(&cropped[i]);
    }
    for (int k = 0; dump && k < count; ++k)
        if (aligndump::FormatPath(path, sizeof path, "AlignDump\\Algined_Output_%d.bmp", k)) frames[k].SaveBMP(path);
    printf("Global Alignement Done\n!!!");
    return true;
}
