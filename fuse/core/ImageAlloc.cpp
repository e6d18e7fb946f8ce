// Sizing of 8-bit working images, deep copy of 16-bit images and 16-bit channel dumps.
#include "fuse/core/ImageAlloc.h"

#include <cstdio>
#include <cstring>

#include "fuse/core/ImageSize.h"
#include "fuse/core/MemPool.h"

namespace {

bool GrayRequest(int w, int h, const char* who, uint64_t* pBytes) {
    if (!ImageBufferBytes(w, h, 1, 1, 128, pBytes)) {
        printf("%s: invalid size %d x %d\n", who, w, h);
        return false;
    }
    return true;
}

}  // namespace

bool AllocNewGrayImage(CBasicImageArray<unsigned char>* img, int w, int h) {
    if (img == nullptr) return false;
    uint64_t bytes = 0;
    if (!GrayRequest(w, h, "AllocNewGrayImage", &bytes)) return false;
    // An owned buffer is given back first, so the image always gets a fresh one.
    if (img->m_pData != nullptr && !img->m_bExternal) MemPool::Free(img->m_pData);
    img->m_pData = nullptr;
    img->m_nBufferSize = 0;
    if (!PrepareImageBuffer(img, w, h, 1, bytes, true)) {
        printf("AllocNewGrayImage: out of memory for %d x %d\n", w, h);
        return false;
    }
    return true;
}

bool ReallocGrayImage(CBasicImageArray<unsigned char>* img, int w, int h) {
    if (img == nullptr) return false;
    uint64_t bytes = 0;
    if (!GrayRequest(w, h, "ReallocGrayImage", &bytes)) return false;
    if (!PrepareImageBuffer(img, w, h, 1, bytes, true)) {
        printf("ReallocGrayImage: out of memory for %d x %d\n", w, h);
        return false;
    }
    return true;
}

bool CMultiChannelImage::CopyFrom(const CMultiChannelImage& src) {
    if (this == &src) return true;
    const int w = src.m_nWidth;
    const int h = src.m_nHeight;
    const int d = src.m_nDim;
    uint64_t bytes = 0;
    if (src.m_pData == nullptr || !ImageBufferBytes(w, h, d, sizeof(int16_t), 128, &bytes)) {
        printf("CMultiChannelImage::CopyFrom: source without buffer or of invalid size %d x %d x %d\n", w, h, d);
        return false;
    }
    // Allocate keeps a buffer of at least D x W x H x 2 + 128 bytes and makes the image compact.
    if (!Allocate(w, h, d)) {
        printf("CMultiChannelImage::CopyFrom: out of memory for %d x %d x %d\n", w, h, d);
        return false;
    }
    m_nMaxValue = src.m_nMaxValue;
    m_nMinValue = src.m_nMinValue;
    m_nBitDepth = src.m_nBitDepth;
    // The source's region, so a region inside a larger or padded buffer copies the region itself.
    src.CopyRegionTo(m_pData, w, h);
    return true;
}

bool SaveShortImageChannelBMP(const CMultiChannelImage& img, const char* path, int channel, int range, int offset) {
    CGrayImage tmp;
    if (!img.ToGrayImage(tmp, channel, range, offset)) return false;
    const bool ok = tmp.SaveGrayBMP(path);
    tmp.Release();
    return ok;
}

bool ResizeShortImage(CMultiChannelImage* img, int w, int h, int channels) {
    if (img == nullptr) return false;
    return img->Allocate(w, h, channels);
}
