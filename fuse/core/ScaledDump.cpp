// Scaled 16-bit dumps: one running accumulator over the whole raster keeps the remainders.
#include "fuse/core/ScaledDump.h"

#include <cstdio>

#include "fuse/core/ImageAlloc.h"

bool ScaleShortChannelToGray(const CMultiChannelImage& img, int channel, int inRange, int outRange, int offset,
                             CGrayImage* out) {
    const int w = img.m_nRight - img.m_nLeft, h = img.m_nBottom - img.m_nTop;
    if (out == nullptr || img.m_pData == nullptr || img.m_nDim <= 0 || w <= 0 || h <= 0) return false;
    if (channel < 0) channel = 0;
    if (channel > img.m_nDim - 1) channel = img.m_nDim - 1;
    if (!AllocNewGrayImage(out, w, h)) return false;
    // acc carries the remainder across the whole raster, row ends included; with inRange 3,
    // outRange 1, offset 0 and samples 1, 1, 1, acc becomes 1, 2, 3, so the output is 0, 0, 1.
    int64_t acc = 0;  // 32-bit in the dumps' own value range; 64 bits keep extreme ranges defined
    for (int y = 0; y < h; ++y) {
        // Channels are interleaved, so the samples of one channel lie m_nDim shorts apart.
        const short* s = img.GetRow(y) + channel;
        // The output is written as compact rows of w bytes each.
        uint8_t* o = out->m_pData + (size_t)y * w;
        for (int x = 0; x < w; ++x) {
            int64_t v;
            if (inRange == 0) {
                v = offset;
            } else {
                acc += (int64_t)s[(size_t)x * img.m_nDim] * outRange;
                // Integer division truncates toward zero, so a negative acc leaves a negative
                // remainder.
                const int64_t q = acc / inRange;
                acc -= q * inRange;
                v = offset + q;
            }
            o[x] = (uint8_t)(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
    }
    return true;
}

bool SaveScaledShortChannelBMP(const CMultiChannelImage& img, const char* path, int channel, int inRange,
                               int outRange, int offset) {
    CGrayImage g;
    if (path == nullptr || !ScaleShortChannelToGray(img, channel, inRange, outRange, offset, &g)) return false;
    return g.SaveGrayBMP(path);
}

// Always dumps channel 0.
bool SaveScaledShortImageBMP(const CMultiChannelImage& img, const char* path, int inRange, int outRange, int offset) {
    return SaveScaledShortChannelBMP(img, path, 0, inRange, outRange, offset);
}
