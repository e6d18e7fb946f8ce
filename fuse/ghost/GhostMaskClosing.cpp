// Morphological closing of ghost maps on a zero-padded copy, so that regions touching the
// border keep their extent.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fuse/core/ImageAlloc.h"
#include "fuse/ghost/GhostImageUtil.h"
#include "fuse/ghost/GhostProcessFilter.h"

// Closes a one-channel mask by running count dilation passes and then count erosion passes on a
// copy padded with 2 * count zero pixels per side; for example count 3 and a 100 x 50 region give
// pad 6 and a 112 x 62 work image. A negative count acts as 0 and only copies the region. The mask
// is then reallocated to w x h and receives the closed region rows packed at stride w, so it no
// longer keeps its old offsets or stride.
void CGhostProcessFilter::CloseGhostMask(ByteImage* mask, int count) {
    if (mask == nullptr || mask->m_pData == nullptr || mask->m_nDim != 1) {
        printf("CloseGhostMask: missing or multi-channel mask\n");
        return;
    }
    const int w = ghostutil::RegionW(*mask), h = ghostutil::RegionH(*mask);
    if (w <= 0 || h <= 0) return;
    const int n = std::max(count, 0);
    if (n > 1024) {
        printf("CloseGhostMask: repeat count %d out of range\n", count);
        return;
    }
    const int pad = 2 * n;
    const int W = w + 2 * pad, H = h + 2 * pad;
    CGrayImage padded;
    if (!AllocNewGrayImage(&padded, W, H)) return;
    std::memset(padded.m_pData, 0, (size_t)W * H);
    for (int j = 0; j < h; ++j) {
        // The source row is clamped to the last row of the buffer, so a region reaching past
        // m_nHeight repeats that row.
        const int y = std::min(mask->m_nTop + j, mask->m_nHeight - 1);
        std::memcpy(padded.m_pData + (int64_t)(j + pad) * W + pad,
                    mask->m_pData + (int64_t)y * mask->m_nStride + mask->m_nLeft, (size_t)w);
    }
    // Within each repeat the cross pass runs only when the ring pass reports success.
    for (int i = 0; i < n; ++i)
        if (m_MorphologyFilter.Dilate3x3Ring(&padded, &padded)) m_MorphologyFilter.DilateCross_opt(&padded, &padded);
    for (int i = 0; i < n; ++i)
        if (m_MorphologyFilter.Erode3x3Ring(&padded, &padded)) m_MorphologyFilter.ErodeCross_opt(&padded, &padded);
    // If reallocation fails, the closed result is dropped and the mask is left as the allocation
    // routine leaves it.
    if (!ReallocGrayImage(mask, w, h)) return;
    for (int j = 0; j < h; ++j)
        std::memcpy(mask->m_pData + (int64_t)j * w, padded.m_pData + (int64_t)(j + pad) * W + pad, (size_t)w);
}

// One repeat means a pad of 2 pixels per side.
void CGhostProcessFilter::CloseGhostMask5x5(ByteImage* mask) { CloseGhostMask(mask, 1); }
