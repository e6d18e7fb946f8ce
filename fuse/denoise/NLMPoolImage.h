// Sizing of the 8-bit maps the NLM filter owns or builds: a buffer of w * h * dim + 128 bytes from
// the memory pool (a large enough one reused), the usage counters following the buffer.
#pragma once

#include <cstdint>

#include "fuse/core/BasicImageArray.h"
#include "fuse/core/DebugLog.h"
#include "fuse/core/MemPool.h"

namespace nlmkernel {

// Packed w x h x dim layout (stride w, region the whole image). False with a log line when the
// pool fails; the image then has no buffer.
inline bool SizePoolImage8(CBasicImageArray<unsigned char>& img, int w, int h, int dim, const char* name) {
    const uint64_t need = (uint64_t)w * (uint64_t)h * (uint64_t)dim + 128;
    if (img.m_pData == nullptr || img.m_nBufferSize < need) {
        if (img.m_pData != nullptr && !img.m_bExternal) {
            MemPool::Free(img.m_pData);
            MemUsageSub((size_t)img.m_nBufferSize);
        }
        img.m_pData = nullptr;
        img.m_nBufferSize = 0;
        img.m_bExternal = false;
        img.m_nWidth = img.m_nHeight = img.m_nDim = 0;
        img.m_nLeft = img.m_nTop = img.m_nRight = img.m_nBottom = 0;
        img.m_nStride = w;
        img.m_nAllocHeight = h;
        void* p = MemPool::Alloc((size_t)need);
        if (p == nullptr) {
            XlqLogError("%s: no memory for a %d x %d x %d map", name, w, h, dim);
            return false;
        }
        img.m_pData = static_cast<unsigned char*>(p);
        img.m_nBufferSize = need;
        MemUsageAdd((size_t)need);
    }
    img.m_nWidth = img.m_nStride = w;
    img.m_nHeight = img.m_nAllocHeight = h;
    img.m_nDim = dim;
    img.m_nLeft = img.m_nTop = 0;
    img.m_nRight = w;
    img.m_nBottom = h;
    return true;
}

}  // namespace nlmkernel
