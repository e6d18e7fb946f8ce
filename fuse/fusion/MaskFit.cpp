// Masks and ghost label maps brought to the size of a weight level.
#include "fuse/fusion/MaskFit.h"

#include <cstdio>
#include <cstring>

#include "fuse/pyramid/FlowImageOps.h"

bool DownScaleMax2x(CBasicImageArray<unsigned char>* img) {
    if (img == nullptr || img->m_pData == nullptr) return false;
    const int w = img->m_nRight - img->m_nLeft, h = img->m_nBottom - img->m_nTop;
    // For odd sizes the half rounds up, e.g. w = 5 gives W = 3, and the third output column covers
    // only input column 4.
    const int W = (w + 1) / 2, H = (h + 1) / 2;
    CGrayImage tmp;
    if (!tmp.Allocate(W, H, 1)) return false;
    for (int y = 0; y < H; ++y) {
        const uint8_t* r0 = img->GetRow(2 * y);
        const uint8_t* r1 = img->GetRow(2 * y + 1);  // clamped to the last row
        uint8_t* o = tmp.GetRow(y);
        for (int x = 0; x < W; ++x) {
            // At an odd width the last block has only one column, so x1 falls back to w - 1 and
            // that column is read twice.
            const int x0 = 2 * x, x1 = 2 * x + 1 < w ? 2 * x + 1 : w - 1;
            uint8_t m = r0[x0];
            if (r0[x1] > m) m = r0[x1];
            if (r1[x0] > m) m = r1[x0];
            if (r1[x1] > m) m = r1[x1];
            o[x] = m;
        }
    }
    // The result is copied back over img, so callers keep their own object while its size halves.
    return CopyGrayImage(img, tmp);
}

bool FitMaskToWidth(const CBasicImageArray<unsigned char>& src, int W, CBasicImageArray<unsigned char>* work) {
    if (work == nullptr || !CopyGrayImage(work, src)) return false;
    // This loop uses m_nWidth, not the region width. For example, width 100 with W = 20 halves to
    // 50 and then 25, and stops because 25 < 40.
    while (work->m_nWidth >= 2 * (int64_t)W && work->m_nWidth > 1)
        if (!DownScaleMax2x(work)) return false;
    // Width 4 with W = 20 doubles to 8 and then 16, and stops because 16 > 10. With W at most 1, W
    // / 2 is 0, so nothing is doubled.
    while (work->m_nWidth <= W / 2 && work->m_nWidth > 0) {
        CGrayImage tmp;
        if (!UpScaleImage2xReplicate(*work, &tmp) || !CopyGrayImage(work, tmp)) return false;
    }
    return true;
}

bool ScaleLabelToLevel(const CBasicImageArray<unsigned char>& src, int G, int L, CBasicImageArray<unsigned char>* work) {
    if (work == nullptr || !CopyGrayImage(work, src)) return false;
    // At most one of the two loops runs. G < L halves L - G times, G > L doubles G - L times, and
    // G == L leaves a plain copy.
    for (int i = G; i < L; ++i)
        if (!DownScaleMax2x(work)) return false;
    for (int i = L; i < G; ++i) {
        CGrayImage tmp;
        if (!UpScaleImage2xReplicate(*work, &tmp) || !CopyGrayImage(work, tmp)) return false;
    }
    return true;
}

void SetOneHotWeights(uint8_t* pixel, int n, int k, int32_t minWeight, int32_t fullWeight) {
    if (pixel == nullptr || n < 1) return;
    // Every weight is set to the minimum first, so a k outside 0..n-1 leaves a pixel with no full
    // weight.
    for (int j = 0; j < n; ++j) pixel[j] = (uint8_t)minWeight;
    if (k >= 0 && k < n) pixel[k] = (uint8_t)fullWeight;
}
