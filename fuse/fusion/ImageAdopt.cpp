// Hand-over of an 8-bit image buffer.
#include "fuse/fusion/ImageAdopt.h"

void AdoptImageBuffer(CBasicImageArray<unsigned char>* dst, CBasicImageArray<unsigned char>* src) {
    if (dst == nullptr || src == nullptr || dst == src) return;
    dst->Release();
    dst->m_pData = src->m_pData;
    dst->m_nBufferSize = src->m_nBufferSize;
    dst->m_bExternal = src->m_bExternal;
    dst->m_nWidth = src->m_nWidth;
    dst->m_nHeight = src->m_nHeight;
    dst->m_nDim = src->m_nDim;
    // The row pitch and laid-out rows travel with the buffer: rows of another pitch would be
    // addressed wrongly.
    dst->m_nStride = src->m_nStride;
    dst->m_nAllocHeight = src->m_nAllocHeight;
    dst->m_nLeft = src->m_nLeft;
    dst->m_nTop = src->m_nTop;
    dst->m_nRight = src->m_nRight;
    dst->m_nBottom = src->m_nBottom;
    src->m_pData = nullptr;
    src->m_nBufferSize = 0;
    src->m_bExternal = false;
    src->m_nWidth = 0;
    src->m_nHeight = 0;
    src->m_nDim = 0;
    src->m_nLeft = src->m_nTop = src->m_nRight = src->m_nBottom = 0;
}
