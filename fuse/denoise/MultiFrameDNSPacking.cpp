// Channel packing of 16-bit images and the gray-plane counterpart of the frame accumulator.
#include <cstdio>
#include <cstring>

#include "fuse/core/FilterImageUtil.h"
#include "fuse/core/ImageAlloc.h"
#include "fuse/core/MemPool.h"
#include "fuse/denoise/MultiFrameYUVDNSFilter.h"

namespace {

using xlqfilt::ImgRelRow;
using xlqfilt::RegionH;
using xlqfilt::RegionW;
using xlqfilt::RoiRelRow;

}  // namespace

// The image is reshaped in place to one compact channel covering its region; channel 0 passes
// through a pool buffer first because the compact rows would otherwise overwrite source rows that
// have not yet been read.
bool CMultiFrameYUVDNSFilter::ReduceToFirstChannel(CMultiChannelImage* pImage) {
    if (pImage == nullptr || pImage->m_pData == nullptr || pImage->m_nDim < 1) {
        printf("ReduceToFirstChannel: image without samples\n");
        return false;
    }
    const int w = RegionW(pImage), h = RegionH(pImage);
    const uint64_t bytes = (uint64_t)w * h * 2 + 128;
    short* tmp = static_cast<short*>(MemPool::Alloc((size_t)bytes));
    if (tmp == nullptr) return false;
    for (int r = 0; r < h; ++r) {
        const short* s = ImgRelRow(pImage, r);
        for (int x = 0; x < w; ++x) tmp[(int64_t)r * w + x] = s[(int64_t)x * pImage->m_nDim];
    }
    // The minimum and maximum are saved across the reshape and restored after it, and the bit
    // depth is set to 8.
    const int32_t mx = pImage->m_nMaxValue, mn = pImage->m_nMinValue;
    // A buffer that is too small is replaced; a buffer marked external is dropped without being
    // freed, and the new pool buffer is owned by the image.
    if (pImage->m_nBufferSize < bytes) {
        if (!pImage->m_bExternal) MemPool::Free(pImage->m_pData);
        pImage->m_pData = nullptr;
        pImage->m_nBufferSize = 0;
        pImage->m_bExternal = false;
        void* p = MemPool::Alloc((size_t)bytes);
        if (p == nullptr) {
            // If the new buffer cannot be allocated, the image is left with a 0 x 0 layout and no
            // data.
            pImage->SetLayout(0, 0, 0, 0);
            MemPool::Free(tmp);
            return false;
        }
        pImage->m_pData = static_cast<short*>(p);
        pImage->m_nBufferSize = bytes;
    }
    pImage->SetLayout(w, h, 1, w);
    pImage->m_nBitDepth = 8;
    pImage->m_nMaxValue = mx;
    pImage->m_nMinValue = mn;
    std::memcpy(pImage->m_pData, tmp, (size_t)w * h * sizeof(short));
    MemPool::Free(tmp);
    return true;
}

bool CMultiFrameYUVDNSFilter::InterleaveYUVShort(const CMultiChannelImage* pY, const CMultiChannelImage* pUV,
                                                 CMultiChannelImage* pOut) {
    if (pY == nullptr || pUV == nullptr || pOut == nullptr || pY->m_pData == nullptr || pUV->m_pData == nullptr ||
        pY->m_nDim != 1 || pUV->m_nDim != 2) {
        printf("InterleaveYUVShort: needs a one-channel luma and a two-channel chroma image\n");
        return false;
    }
    // The chroma is read over w pixels of its rows, its rows clamped to its own height.
    const int w = RegionW(pY), h = RegionH(pY);
    // The output may not be either input, since it can be reallocated or written while the inputs
    // are still being read.
    if (RegionW(pUV) < w || (h > 0 && RegionH(pUV) < 1) || pOut == pY || pOut == pUV) {
        printf("InterleaveYUVShort: chroma of %d x %d for luma of %d x %d\n", RegionW(pUV), RegionH(pUV), w, h);
        return false;
    }
    // An output of matching shape is reused and keeps its bit depth; only a fresh allocation is
    // set to 8 bits.
    if (pOut->m_pData == nullptr || RegionW(pOut) != w || RegionH(pOut) != h || pOut->m_nDim != 3) {
        if (!pOut->Allocate(w, h, 3)) return false;
        pOut->m_nBitDepth = 8;
    }
    pOut->m_nMaxValue = pY->m_nMaxValue;
    pOut->m_nMinValue = pY->m_nMinValue;
    for (int r = 0; r < h; ++r) {
        const short* y = ImgRelRow(pY, r);
        const short* uv = RoiRelRow(pUV, r);
        short* o = ImgRelRow(pOut, r);
        for (int x = 0; x < w; ++x) {
            o[3 * x] = y[x];
            o[3 * x + 1] = uv[2 * x];
            o[3 * x + 2] = uv[2 * x + 1];
        }
    }
    return true;
}

bool CMultiFrameYUVDNSFilter::AccumulateFrameGray(const CGrayImage* pPlane) {
    if (pPlane == nullptr || pPlane->m_pData == nullptr || pPlane->m_nDim != 1) {
        printf("AccumulateFrameGray: plane must be a one-channel image with a buffer\n");
        return false;
    }
    const int w = RegionW(pPlane), h = RegionH(pPlane);
    CBasicImageArray<unsigned short>& acc = m_YAccumulator;
    // The sums start from zero only when the accumulator has no buffer or a different shape, so a
    // plane of the same shape adds onto the previous sums.
    if (acc.m_pData == nullptr || RegionW(&acc) != w || RegionH(&acc) != h || acc.m_nDim != 1) {
        if (!acc.Allocate(w, h, 1)) return false;
        for (int r = 0; r < h; ++r) std::memset(acc.GetRow(r), 0, (size_t)w * sizeof(uint16_t));
    }
    for (int r = 0; r < h; ++r) {
        const uint8_t* s = ImgRelRow(pPlane, r);
        uint16_t* a = acc.GetRow(r);
        // The 16-bit sums wrap modulo 65536, which happens, for example, after 257 planes of 255.
        for (int x = 0; x < w; ++x) a[x] = (uint16_t)(a[x] + s[x]);
    }
    return true;
}

bool CMultiFrameYUVDNSFilter::AccumulatorToGray(CGrayImage* pOut) {
    const CBasicImageArray<unsigned short>& acc = m_YAccumulator;
    if (pOut == nullptr || acc.m_pData == nullptr || acc.m_nDim != 1) {
        printf("AccumulatorToGray: nothing accumulated\n");
        return false;
    }
    const int w = RegionW(&acc), h = RegionH(&acc);
    if (pOut->m_pData == nullptr || RegionW(pOut) != w || RegionH(pOut) != h || pOut->m_nDim != 1) {
        if (!ReallocGrayImage(pOut, w, h)) return false;
    }
    // The sum is divided by the group count, by shifts for 2 and 4 and by division for 3; for
    // example, 600 with n = 3 gives 200, and any other count is refused after the output has
    // already been shaped.
    const int n = m_nGroupFrameNum[0];
    if (n < 2 || n > 4) {
        printf("AccumulatorToGray: group frame count %d outside 2..4\n", n);
        return false;
    }
    for (int r = 0; r < h; ++r) {
        const uint16_t* a = acc.GetRow(r);
        uint8_t* o = pOut->GetRow(r);
        for (int x = 0; x < w; ++x) {
            const unsigned v = n == 2 ? (unsigned)a[x] >> 1 : (n == 3 ? (unsigned)a[x] / 3 : (unsigned)a[x] >> 2);
            o[x] = (uint8_t)(v > 255 ? 255 : v);  // more planes than the count would wrap
        }
    }
    return true;
}
