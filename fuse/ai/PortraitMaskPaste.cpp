/*
 * Blends a chosen source frame's person into the destination frame through a 0..128 portrait mask.
 * The mask may first be box-smoothed in place, then it is mapped through a 256-entry table to
 * weights of 0..256. Each 2 x 2 luma block takes its four own weights, while the block's shared
 * chroma pair takes their mean.
 */
#include <algorithm>
#include <cstdio>

#include "fuse/ai/PortraitMask.h"
#include "fuse/core/BoxSmooth.h"
#include "fuse/core/DebugLog.h"
#include "fuse/core/RoiSize.h"
#include "fuse/pyramid/FlowImageOps.h"

void BuildPasteWeightTable(int lo, int hi, int32_t table[256]) {
    for (int v = 0; v < 256; ++v) {
        if (v < lo)
            table[v] = 0;
        else if (v < hi)
            table[v] = ((v - lo) * 256) / (hi - lo);  // lo <= v < hi, so hi > lo here
        else
            table[v] = 256;
    }
}

namespace {

inline unsigned char Blend(int t, int src, int dst) {
    // Weight t is out of 256 with rounding: t = 256 gives src, t = 0 gives dst, and t = 128 gives
    // (src + dst + 1) / 2 rounded down.
    const int v = (t * src + (256 - t) * dst + 128) >> 8;
    return static_cast<unsigned char>(std::min(std::max(v, 0), 255));
}

}  // namespace

bool PastePortraitByMask(const PortraitMaskParams& params, CYUV420Image* pDst, CYUV420Image* pSources,
                         CGrayImage* pMask, int index) {
    if (!pDst || !pSources || !pMask || index < 0 || !pDst->m_pY || !pDst->m_pUV || !pMask->m_pData) {
        XlqLogError("PastePortraitByMask: missing image or negative index");
        return false;
    }
    CYUV420Image* pSrc = pSources + index;
    // The blend covers the destination's region: rows and columns are counted from its corner.
    const int W = RoiW(pDst), H = RoiH(pDst);
    if (RoiW(pMask) != W || RoiH(pMask) != H) {
        std::printf("Portrait Mask Size Error\n");
        return true;
    }
    const int srcH = RoiH(pSrc);
    if (!pSrc->m_pY || !pSrc->m_pUV || RoiW(pSrc) < W || srcH < 1) {
        XlqLogError("PastePortraitByMask: source %d missing or narrower than the destination", index);
        return false;
    }
    // The smoothing changes the caller's mask itself. When SmoothImage or the copy fails, the mask
    // keeps its earlier values and no dump is written.
    const int n = params.nPortraitBoxFilterSmoothSize;
    if (n > 0) {
        CGrayImage scratch;
        if (SmoothImage(*pMask, scratch, n, n, 0) && CopyGrayImage(pMask, scratch) && params.bDebugDumpEnable)
            pMask->SaveGrayBMP("Dump/PortraitMask_Smooth.bmp");
    }
    int32_t T[256];
    BuildPasteWeightTable(params.nPortraitWeight[0], params.nPortraitWeight[1], T);
    if (params.bDebugDumpEnable) {
        std::printf("Paste Weight:\n");
        for (int v = 0; v < 256; ++v) std::printf("%i ", T[v]);
        std::printf("\n");
    }
    // An odd last row, and through W / 2 an odd last column, keep the destination's values.
    const int rows = H & ~1;
    for (int i = 0; i < rows; i += 2) {
        const unsigned char* m0 = pMask->GetRow(i);
        const unsigned char* m1 = pMask->GetRow(i + 1);
        unsigned char* d0 = pDst->GetYRow(i);
        unsigned char* d1 = pDst->GetYRow(i + 1);
        // Rows past the source's region repeat its last row.
        const unsigned char* s0 = pSrc->GetYRow(std::min(i, srcH - 1));
        const unsigned char* s1 = pSrc->GetYRow(std::min(i + 1, srcH - 1));
        unsigned char* duv = pDst->GetUVRow(i);
        const unsigned char* suv = pSrc->GetUVRow(std::min(i, srcH - 1));
        for (int j = 0; j < W / 2; ++j) {
            const int x = 2 * j;
            const int t00 = T[m0[x]], t01 = T[m0[x + 1]], t10 = T[m1[x]], t11 = T[m1[x + 1]];
            d0[x] = Blend(t00, s0[x], d0[x]);
            d0[x + 1] = Blend(t01, s0[x + 1], d0[x + 1]);
            d1[x] = Blend(t10, s1[x], d1[x]);
            d1[x + 1] = Blend(t11, s1[x + 1], d1[x + 1]);
            // Example: luma weights 256, 256, 0, 0 give a chroma weight of 128, an even mix of the
            // two chroma pairs.
            const int tc = (t00 + t01 + t10 + t11) / 4;
            duv[x] = Blend(tc, suv[x], duv[x]);
            duv[x + 1] = Blend(tc, suv[x + 1], duv[x + 1]);
        }
    }
    return true;
}
