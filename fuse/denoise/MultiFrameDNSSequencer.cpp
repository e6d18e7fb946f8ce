// The burst sequencer of the multi-frame denoise flow: splits every frame into its half-resolution
// low image and 2x2 luma details, takes the block transform of the luma low bands of all frames
// and of the reference's chroma, sets the noise members from the noise level, runs levels 3, 2
// and 1 with the multi-frame YUV passes, steps the blocks back to level 0 and lets the
// full-resolution pass write the denoised reference. A single frame takes the single-frame YUV
// passes instead.
#include <cstdio>
#include <cstring>
#include <utility>

#include "fuse/core/BlockTransform8x8.h"
#include "fuse/core/ParallelFor.h"
#include "fuse/denoise/MultiFrameYUVDNSFilter.h"
#include "fuse/resample/WaveletPyramid.h"

namespace {

constexpr int kMaxFrames = 16;

// Rows of a compact image on the thread team, in chunks of 16 rows.
template <class F>
void ForRows(int h, F&& f) {
    xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, h, 16, [&](int64_t r, int) { f((int)r); });
}

bool AllocateLike(const CMultiChannelImage& src, int dim, CMultiChannelImage& dst) {
    if (!dst.Allocate(src.m_nWidth, src.m_nHeight, dim)) return false;
    dst.m_nMaxValue = src.m_nMaxValue;
    dst.m_nMinValue = src.m_nMinValue;
    dst.m_nBitDepth = src.m_nBitDepth;
    return true;
}

// The luma of a compact three-channel low image into a one-channel image and, when pUV is given,
// its chroma into a two-channel image (U before V: swapped when the frame holds V first).
bool SplitLow(const CMultiChannelImage& low, CMultiChannelImage& luma, CMultiChannelImage* pUV, bool swap) {
    if (!AllocateLike(low, 1, luma) || (pUV != nullptr && !AllocateLike(low, 2, *pUV))) return false;
    const int w = low.m_nWidth;
    const int u = swap ? 2 : 1, v = swap ? 1 : 2;
    ForRows(low.m_nHeight, [&](int r) {
        const short* s = low.m_pData + (int64_t)r * w * 3;
        short* y = luma.m_pData + (int64_t)r * w;
        for (int x = 0; x < w; ++x) y[x] = s[3 * x];
        if (pUV == nullptr) return;
        short* c = pUV->m_pData + (int64_t)r * w * 2;
        for (int x = 0; x < w; ++x) {
            c[2 * x] = s[3 * x + u];
            c[2 * x + 1] = s[3 * x + v];
        }
    });
    return true;
}

void SwapChroma(CMultiChannelImage& low) {
    const int w = low.m_nWidth;
    ForRows(low.m_nHeight, [&](int r) {
        short* p = low.m_pData + (int64_t)r * w * 3;
        for (int x = 0; x < w; ++x) std::swap(p[3 * x + 1], p[3 * x + 2]);
    });
}

// Level-0 band of a block image, cropped to w x h.
bool Level0Band(CMultiChannelImage& blocks, int w, int h, CMultiChannelImage& out) {
    if (!out.Allocate(w, h, blocks.m_nDim)) return false;
    return InverseBlockLevel1(&blocks, &out);
}

}  // namespace

bool CMultiFrameYUVDNSFilter::DenoiseBurst(const CYUV420Image* pFrames, int n, int sigma8, int sigmaUV8,
                                           bool bGrouped, CYUV420Image* pOut) {
    if (pFrames == nullptr || pOut == nullptr || n < 1 || n > kMaxFrames || (bGrouped && n > 7)) {
        printf("DenoiseBurst: %d frames refused (1..16, grouped at most 7)\n", n);
        return false;
    }
    const int w = pFrames[0].m_nRight - pFrames[0].m_nLeft, h = pFrames[0].m_nBottom - pFrames[0].m_nTop;
    for (int i = 0; i < n; ++i) {
        const CYUV420Image& f = pFrames[i];
        if (f.m_pY == nullptr || f.m_pUV == nullptr || f.m_nChromaLayout == 2 || f.m_nRight - f.m_nLeft != w ||
            f.m_nBottom - f.m_nTop != h || f.m_nChromaLayout != pFrames[0].m_nChromaLayout) {
            printf("DenoiseBurst: frame %d is not an interleaved frame like the reference\n", i);
            return false;
        }
    }
    if (w < 32 || h < 32 || (w & 1) || (h & 1) || sigma8 < 0 || sigmaUV8 < 0) {
        printf("DenoiseBurst: frame %d x %d or noise %d, %d refused\n", w, h, sigma8, sigmaUV8);
        return false;
    }
    const bool vu = pFrames[0].m_nChromaLayout == 0;
    const int W = w / 2, H = h / 2;

    // Every frame into its low image and luma details.
    CMultiChannelImage low[kMaxFrames], det[kMaxFrames], blocks[kMaxFrames], uvBlocks;
    for (int i = 0; i < n; ++i)
        if (!YUV420ToShortYUV(&pFrames[i], &low[i], &det[i])) return false;

    // Noise members: the bands hold doubled samples; level l carries the noise scaled by 2^l.
    for (int l = 0; l < 4; ++l) {
        m_nYUVNoiseLevel[l][0] = (2 * sigma8) << l;
        m_nYUVNoiseLevel[l][1] = m_nYUVNoiseLevel[l][2] = (2 * sigmaUV8) << l;
        m_nMinYNoise[l + 1] = (m_nYUVNoiseLevel[l][0] + 3) / 4;
    }
    m_nMinYNoise[0] = m_nMinYNoise[1];
    m_nYNoiseLevelFull = 2 * sigma8;
    m_nFrameNum = n;
    m_nAdjustedFlatThreshold = nFlatThreshold;
    m_nRadiusCenterX = w / 2;
    m_nRadiusCenterY = h / 2;
    const int savedPre = bPre2DEnable;
    bPre2DEnable = 0;
    CYUV420Image out;
    bool ok = true;
    if (n == 1) {
        // A single frame: the three-channel low image through the single-frame YUV passes, and
        // the coarse image of the level-0 pass from its denoised level-0 band.
        CMultiChannelImage yuv0;
        if (vu) SwapChroma(low[0]);
        ok = ForwardBlockTransform8x8(&low[0], &blocks[0], 3) && YUVLevel3(blocks[0]) && YUVLevel2(blocks[0]) &&
             YUVLevel1(blocks[0]) && Level0Band(blocks[0], W, H, yuv0);
        low[0].Release();
        blocks[0].Release();
        ok = ok && ShortYUVToByteYUVDiv2(yuv0, m_CoarseYUVImage) && YUVLevel0_Fast(yuv0, det[0], out);
    } else {
        // Block transforms: one-channel luma of every frame, two-channel chroma of the reference.
        for (int i = 0; ok && i < n; ++i) {
            CMultiChannelImage luma, uv;
            ok = SplitLow(low[i], luma, i == 0 ? &uv : nullptr, vu) && ForwardBlockTransform8x8(&luma, &blocks[i], 1) &&
                 (i > 0 || ForwardBlockTransform8x8(&uv, &uvBlocks, 2));
            low[i].Release();
        }
        // Two groups: the later frames (at most three) are blended into the fused earlier ones.
        const int n1 = bGrouped ? (n - 1) / 2 : 0, n0 = n - n1;
        m_nGroupFrameNum[0] = n0;
        m_nGroupFrameNum[1] = n1 + 1;
        for (int N = 3; ok && N >= 1; --N)
            ok = bGrouped ? YUV3DLevelN_Grouped(blocks, nullptr, &uvBlocks, blocks + n0, N)
                          : YUV3DLevelN(blocks, nullptr, &uvBlocks, N);
        CMultiChannelImage lowL0[kMaxFrames], uv0;
        for (int i = 0; ok && i < n; ++i) {
            ok = Level0Band(blocks[i], W, H, lowL0[i]);
            blocks[i].Release();
        }
        ok = ok && Level0Band(uvBlocks, W, H, uv0);
        uvBlocks.Release();
        if (ok)
            ok = bGrouped ? YUV3DLevel0_FastGrouped(lowL0, det, nullptr, nullptr, &uv0, lowL0 + n0, det + n0, &out)
                          : YUV3DLevel0_Fast(lowL0, det, nullptr, nullptr, &uv0, &out);
    }
    bPre2DEnable = savedPre;
    if (!ok) return false;
    // The output frame: the reference's size and chroma order.
    if (!pOut->AllocateSemiPlanar(w, h)) return false;
    ForRows(h / 2, [&](int r) {
        for (int y = 2 * r; y < 2 * r + 2; ++y)
            memcpy(pOut->m_pY + (int64_t)y * pOut->m_nYStride, out.m_pY + (int64_t)y * out.m_nYStride, (size_t)w);
        uint8_t* d = pOut->m_pUV + (int64_t)r * pOut->m_nUVStride;
        const uint8_t* s = out.m_pUV + (int64_t)r * out.m_nUVStride;
        if (!vu) {
            memcpy(d, s, (size_t)w);
            return;
        }
        for (int x = 0; x < w; x += 2) {
            d[x] = s[x + 1];
            d[x + 1] = s[x];
        }
    });
    pOut->m_nChromaLayout = pFrames[0].m_nChromaLayout;
    return true;
}
