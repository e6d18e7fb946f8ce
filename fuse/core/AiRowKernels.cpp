// Parallel row kernels of the AI inputs and masks.
#include "fuse/core/AiRowKernels.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "fuse/core/ImageSize.h"
#include "fuse/core/ParallelFor.h"

namespace {

const uint8_t kFillPixel[3] = {0, 128, 128};

template <bool Edge>
void WindowRow(const CBasicImageArray<unsigned char>* pSrc, CBasicImageArray<unsigned char>* pDst, int i,
               int nWinLeft, int nWinTop, int nWinRight, int nCopyEnd, int nCopyStart, int nCopyBytes) {
    const uint8_t* s = pSrc->GetRow(i);
    uint8_t* d = pDst->GetRow(i - nWinTop);
    // The bands never run past the window, also for a window that lies wholly left or right of
    // the source (the copied run is then empty).
    if (nWinLeft < 0) {
        const uint8_t* px = Edge ? s : kFillPixel;
        const int band = nWinRight < 0 ? nWinRight - nWinLeft : -nWinLeft;
        for (int k = 0; k < band; ++k, d += 3) memcpy(d, px, 3);
    }
    if (nCopyBytes > 0) {
        memcpy(d, s + 3 * (ptrdiff_t)nCopyStart, (size_t)nCopyBytes);
        d += nCopyBytes;
    }
    const uint8_t* px = Edge ? s + 3 * (ptrdiff_t)(nCopyEnd - 1) : kFillPixel;
    for (int j = nCopyEnd > nWinLeft ? nCopyEnd : nWinLeft; j < nWinRight; ++j, d += 3) memcpy(d, px, 3);
}

}  // namespace

void CopyRowsBody(const CBasicImageArray<unsigned char>* pSrc, CBasicImageArray<unsigned char>* pDst, int nPixels,
                  int nFirstRow, int nEndRow) {
    const int n = nEndRow - nFirstRow;
    if (n <= 0 || nPixels <= 0) return;
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, n, [&](int64_t r_, int) {
        const int i = nFirstRow + (int)r_;
        memcpy(pDst->GetRow(i), pSrc->GetRow(i - nFirstRow), (size_t)nPixels * 3);
    });
}

void CopyRowsShiftBody(const CBasicImageArray<unsigned char>* pSrc, CBasicImageArray<unsigned char>* pDst,
                       int nWinLeft, int nWinTop, int nWinRight, int nWinBottom, int nCopyEnd, int nCopyStart,
                       int nCopyBytes) {
    xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), nWinTop, nWinBottom, 8, [&](int64_t i_, int) {
        const int i = (int)i_;
        WindowRow<false>(pSrc, pDst, i, nWinLeft, nWinTop, nWinRight, nCopyEnd, nCopyStart, nCopyBytes);
    });
}

void CopyRowsShiftEdgeBody(const CBasicImageArray<unsigned char>* pSrc, CBasicImageArray<unsigned char>* pDst,
                           int nWinLeft, int nWinTop, int nWinRight, int nWinBottom, int nCopyEnd, int nCopyStart,
                           int nCopyBytes) {
    const int n = nWinBottom - nWinTop;
    if (n <= 0) return;
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, n, [&](int64_t r_, int) {
        WindowRow<true>(pSrc, pDst, nWinTop + (int)r_, nWinLeft, nWinTop, nWinRight, nCopyEnd, nCopyStart,
                        nCopyBytes);
    });
}

void ProbToMaskRowsBody(const float* pMap, int nSide, int nBorder, CGrayImage* pMask) {
    if (pMap == nullptr || pMask == nullptr || pMask->m_pData == nullptr || nSide <= 0) return;
    // Map rows that fall beyond the mask would all land on its last row through the row clamp;
    // only the first of them is written, so the result does not depend on the thread timing.
    int end = nSide - nBorder;
    if (end - nBorder > pMask->m_nHeight) end = nBorder + pMask->m_nHeight;
    const int n = end - nBorder;
    if (n <= 0) return;
    // A mask row holds at most m_nWidth bytes.
    const int cols = nSide < pMask->m_nWidth ? nSide : pMask->m_nWidth;
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, n, [&](int64_t r_, int) {
        const int r = (int)r_;
        const float* p = pMap + (ptrdiff_t)(nBorder + r) * nSide;
        uint8_t* m = pMask->GetRow(r);
        for (int j = 0; j < cols; ++j) {
            const float v = p[j] * 128.0f;
            // Truncation toward zero into an unsigned 32-bit value; negative values, NaN and
            // values beyond the 32-bit range give 0 (a probability map has none of them).
            uint32_t q = 0;
            if (v >= 1.0f && v < 4294967296.0f) q = (uint32_t)v;
            m[j] = (uint8_t)q;
        }
    });
}
