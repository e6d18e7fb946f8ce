// Sizing of 8-bit working images and dumps of 16-bit channels, shared by the ghost, weight and
// fusion stages. The deep copy of a 16-bit image is CMultiChannelImage::CopyFrom.
#pragma once

#include <cstdint>

#include "fuse/core/ImageClasses.h"
#include "fuse/core/MemPool.h"

// Gives `img` a compact w x h one-channel layout in a fresh pool buffer of w x h + 128 bytes
// (counted in the usage counters). A buffer the image owns is given back first; an external
// buffer is left to its owner. The contents are not cleared. False, with a log line, for a
// negative or oversized request or an exhausted pool; the image then has no buffer.
bool AllocNewGrayImage(CBasicImageArray<unsigned char>* img, int w, int h);

// Resizes `img` to a compact w x h one-channel layout. A buffer of at least w x h + 128 bytes is
// kept with its contents; otherwise an owned buffer is given back (an external one is left to its
// owner) and a fresh one is taken and counted. Contents are never cleared. False as above.
bool ReallocGrayImage(CBasicImageArray<unsigned char>* img, int w, int h);

// Writes channel `channel` of `img` as a gray BMP (the writer's "_opt.bmp" name rule applies):
// gray = clamp(offset + v / (range / 255), 0, 255) with integer divisions. False when the channel
// does not exist, the temporary cannot be allocated or the file cannot be written.
bool SaveShortImageChannelBMP(const CMultiChannelImage& img, const char* path, int channel, int range, int offset);

// Gives `img` a compact W x H x dim layout whose buffer holds at least `bytes`: a buffer that is
// large enough is kept with its contents; otherwise an owned buffer is given back (an external
// one is left to its owner) and `bytes` are taken from the pool (added to the usage counters when
// `count` is set). False when the pool has none: the image is then empty.
template <typename T>
bool PrepareImageBuffer(CBasicImageArray<T>* img, int W, int H, int dim, uint64_t bytes, bool count) {
    if (img->m_pData == nullptr || img->m_nBufferSize < bytes) {
        if (img->m_pData != nullptr && !img->m_bExternal) MemPool::Free(img->m_pData);
        img->m_pData = nullptr;
        img->m_nBufferSize = 0;
        img->m_bExternal = false;
        img->m_nWidth = img->m_nHeight = img->m_nDim = 0;
        img->m_nLeft = img->m_nTop = img->m_nRight = img->m_nBottom = 0;
        img->m_nStride = img->m_nAllocHeight = 0;
        void* p = MemPool::Alloc((size_t)bytes);
        if (p == nullptr) return false;
        img->m_pData = static_cast<T*>(p);
        img->m_nBufferSize = bytes;
        if (count) MemUsageAdd((size_t)bytes);
    }
    img->SetLayout(W, H, dim, W);
    return true;
}

// Gives a 16-bit image a compact w x h layout of `channels` samples with region (0, 0, w, h). A buffer of at least
// w x h x channels x 2 + 128 bytes is kept; otherwise an owned buffer is given back (an external one is left to its
// owner) and one of exactly that size is taken. Value range, bit depth and samples are left alone. False, with the
// image emptied, for an invalid size or an exhausted pool.
bool ResizeShortImage(CMultiChannelImage* img, int w, int h, int channels);
