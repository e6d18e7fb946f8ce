// Per-frame pyramids of the global alignment flows, the valid-area mask of a warped frame and
// the centre crop.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fuse/align/MultipleImagesAlignFilter.h"
#include "fuse/core/DebugLog.h"
#include "fuse/pyramid/DownScaleGray2.h"

bool CMultipleImagesAlignFilter::AlignPyramidLevelStep(const CGrayImage* src, CGrayImage* dst, bool boxAllowed) {
    if (src == nullptr || dst == nullptr || src->m_pData == nullptr) {
        printf("AlignPyramidLevelStep: no source level\n");
        XlqLogError("AlignPyramidLevelStep: no source level");
        return false;
    }
    if (!(boxAllowed && bSimpleHVDownForHDRHomo))
        return DownScaleGrayImage2(*this, src, dst, bAlignPyramidFilter != 0, bAlignPyramidDither != 0);
    const int w = src->m_nRight - src->m_nLeft, h = src->m_nBottom - src->m_nTop;
    if (w < 2 || h < 2 || src->m_nDim != 1 || src == dst) {
        printf("AlignPyramidLevelStep: level of %d x %d cannot be halved\n", w, h);
        XlqLogError("AlignPyramidLevelStep: level of %d x %d cannot be halved", w, h);
        return false;
    }
    if (!dst->Allocate(w >> 1, h >> 1, 1)) {
        printf("AlignPyramidLevelStep: no buffer for a %d x %d level\n", w >> 1, h >> 1);
        XlqLogError("AlignPyramidLevelStep: no buffer for a %d x %d level", w >> 1, h >> 1);
        return false;
    }
    // The box mean reads packed rows of w bytes: a region inside a wider buffer is packed first.
    const uint8_t* s = src->m_pData + (ptrdiff_t)src->m_nTop * src->m_nStride + src->m_nLeft;
    CGrayImage packed;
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

void CMultipleImagesAlignFilter::ReleaseAlignPyramids(int count) {
    for (int i = 0; i < std::min(count, kAlignMaxFrames); ++i) {
        delete[] m_pAlignPyramid[i];  // each level gives its buffer back to the pool
        m_pAlignPyramid[i] = nullptr;
    }
}

bool CMultipleImagesAlignFilter::BuildWarpValidMask(int W, int H, const CMatrix& M, CGrayImage* mask) {
    if (mask == nullptr || W <= 0 || H <= 0 || M.GetRows() != 3 || M.GetCols() != 3 || !mask->Allocate(W, H, 1)) {
        printf("BuildWarpValidMask: no %d x %d mask\n", W, H);
        XlqLogError("BuildWarpValidMask: no %d x %d mask", W, H);
        return false;
    }
    memset(mask->m_pData, 255, (size_t)W * (size_t)H);
    const float cx[4] = {0.0f, (float)(W - 1), (float)(W - 1), 0.0f};
    const float cy[4] = {0.0f, 0.0f, (float)(H - 1), (float)(H - 1)};
    float px[5], py[5];
    for (int k = 0; k < 4; ++k) {
        const double x = cx[k], y = cy[k];
        const float den = (float)(M[2][0] * x + M[2][1] * y + M[2][2]);
        const float nx = (float)(M[0][0] * x + M[0][1] * y + M[0][2]);
        const float ny = (float)(M[1][0] * x + M[1][1] * y + M[1][2]);
        px[k] = nx / den;
        py[k] = ny / den;
    }
    px[4] = px[0];
    py[4] = py[0];
    for (int y = 0; y < H; ++y) {
        uint8_t* row = mask->m_pData + (ptrdiff_t)y * mask->m_nStride;
        const float fy = (float)y;
        for (int x = 0; x < W; ++x) {
            const float fx = (float)x;
            bool allNonNeg = true, allNonPos = true;
            for (int k = 0; k < 4; ++k) {
                const float e = (px[k + 1] - px[k]) * (fy - py[k]) - (py[k + 1] - py[k]) * (fx - px[k]);
                allNonNeg = allNonNeg && e >= 0.0f;
                allNonPos = allNonPos && e <= 0.0f;
            }
            if (!(allNonNeg || allNonPos)) row[x] = 0;
        }
    }
    return true;
}

void CMultipleImagesAlignFilter::CropCenterHalf(const uint8_t* src, uint8_t* dst, int W, int H) {
    if (src == nullptr || dst == nullptr || W <= 0 || H <= 0) return;
    for (int k = 0; k < H / 2; ++k)
        memcpy(dst + ((int64_t)k * W) / 2, src + (int64_t)(H / 4 + k) * W + W / 4, (size_t)(W / 2));
}
