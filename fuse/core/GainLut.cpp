// Gains looked up by the brightness of a guide image.
#include "fuse/core/GainLut.h"
#include "fuse/core/FilterImageUtil.h"
#include "fuse/core/ParallelFor.h"

#include <cstdio>

namespace {

// A guide index outside the table is moved to the first or last entry.
inline int ClampIndex(int64_t i, int len) {
    if (i < 0) return 0;
    if (i >= len) return len - 1;
    return (int)i;
}

// Scaled samples saturate to the int16 range: gains above 16 push bright samples past 32767,
// which the 16-bit store would otherwise wrap into dark ones.
using xlqfilt::SaturateShort;

// The index is guide / t. For t of 1, 4 and 64 shifts replace the division, and any t <= 0 maps
// every pixel to entry 0.
inline int64_t GuideIndex1(int64_t g, int t) {
    if (t <= 0) return 0;
    if (t == 1) return g;
    if (t == 4) return g >> 2;
    if (t == 64) return g >> 6;
    return g / t;
}

// S is a weighted sum of three guide channels with weights 2, 9 and 5 (total 16), plus 8 for
// rounding. Dividing by 16 t therefore gives the weighted mean over t. Example: guide (100, 100,
// 100) with t = 4 gives S = 1608, and 1608 >> 6 = 25.
inline int64_t GuideIndex3(int64_t S, int t) {
    if (t <= 0) return 0;
    if (t == 1) return S >> 4;
    if (t == 4) return S >> 6;
    if (t == 64) return S >> 10;
    return S / (16 * (int64_t)t);
}

template <typename G>
bool CheckGainArgs(const char* who, const CMultiChannelImage* img, const CBasicImageArray<G>* guide,
                   const int32_t* table, int tableLen, int ch) {
    // The guide may be larger than the image; only its first ROI-sized block is read, with the
    // same interleaved offsets as the image.
    if (img == nullptr || img->m_pData == nullptr || guide == nullptr || guide->m_pData == nullptr ||
        table == nullptr || tableLen < 1 || (ch != 1 && ch != 3) || guide->m_nDim != img->m_nDim ||
        img->m_nDim < ch || guide->m_nRight - guide->m_nLeft < img->m_nRight - img->m_nLeft ||
        guide->m_nBottom - guide->m_nTop < img->m_nBottom - img->m_nTop) {
        printf("%s: refused (channel count %d, image and guide must share layout and size)\n", who, ch);
        return false;
    }
    return true;
}

}  // namespace

void ScaleByLUT(CMultiChannelImage* img, const CMultiChannelImage* guide, int32_t k, const int32_t* table,
                int tableLen, int ch, int t) {
    // With k = 0 the image is left untouched, even before the arguments are checked.
    if (k == 0) return;
    if (!CheckGainArgs("ScaleByLUT", img, guide, table, tableLen, ch)) return;
    const int W = img->m_nRight - img->m_nLeft, H = img->m_nBottom - img->m_nTop;
    // U is the number of ch-channel groups per pixel, and each group gets one gain from its own
    // guide group. For example, dim 6 with ch 3 gives two triples per pixel.
    const int dim = img->m_nDim, U = dim / ch;
    xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, H, 8, [&](int64_t y_, int) {
        const int y = (int)y_;
        int16_t* p = img->GetRow(y);
        const int16_t* g = guide->GetRow(y);
        for (int x = 0; x < W; ++x)
            for (int u = 0; u < U; ++u) {
                const int64_t o = (int64_t)x * dim + (int64_t)u * ch;
                int64_t idx;
                if (ch == 1)
                    idx = GuideIndex1(g[o], t);
                else
                    idx = GuideIndex3(2 * (int64_t)g[o] + 9 * (int64_t)g[o + 1] + 5 * (int64_t)g[o + 2] + 8, t);
                const int32_t G = LevelGain(table[ClampIndex(idx, tableLen)], k);
                // The product is divided by 16, so a gain of 16 leaves a sample unchanged and a
                // gain of 32 doubles it.
                for (int c = 0; c < ch; ++c) p[o + c] = SaturateShort(((int64_t)p[o + c] * G) / 16);
            }
    });
}

void ScaleByLUTByte(CMultiChannelImage* img, const CBasicImageArray<unsigned char>* guide, int32_t k,
                    const int32_t* table, int tableLen, int ch) {
    if (k == 0) return;
    if (!CheckGainArgs("ScaleByLUTByte", img, guide, table, tableLen, ch)) return;
    const int W = img->m_nRight - img->m_nLeft, H = img->m_nBottom - img->m_nTop;
    const int dim = img->m_nDim, U = dim / ch;
    xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, H, 8, [&](int64_t y_, int) {
        const int y = (int)y_;
        int16_t* p = img->GetRow(y);
        const uint8_t* g = guide->GetRow(y);
        for (int x = 0; x < W; ++x)
            for (int u = 0; u < U; ++u) {
                const int64_t o = (int64_t)x * dim + (int64_t)u * ch;
                if (ch == 1) {
                    const int32_t G = LevelGain(table[ClampIndex(g[o], tableLen)], k);
                    p[o] = SaturateShort(((int64_t)p[o] * G) / 16);
                } else {
                    // A byte guide is reduced straight to the rounded weighted mean, with no
                    // divisor t, so S is at most (16 * 255 + 8) >> 4 = 255.
                    const int32_t S = (2 * g[o] + 9 * g[o + 1] + 5 * g[o + 2] + 8) >> 4;
                    const int32_t G = LevelGain(table[ClampIndex(S, tableLen)], k);
                    for (int c = 0; c < 3; ++c) p[o + c] = SaturateShort(((int64_t)p[o + c] * G) >> 4);
                }
            }
    });
}

void ScaleByLUTRowsLegacy(int16_t* img, int64_t imgStride, const uint8_t* guide, int64_t guideStride,
                          const int32_t* table, int32_t k, int w, int h, int nTriples) {
    // The img stride counts samples and the guide stride counts bytes; each row holds w * nTriples
    // interleaved triples in both.
    if (img == nullptr || guide == nullptr || table == nullptr || w <= 0 || h <= 0 || nTriples <= 0) return;
    const int64_t n = (int64_t)w * nTriples;
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, h, [&](int64_t y_, int) {
        const int y = (int)y_;
        int16_t* p = img + (int64_t)y * imgStride;
        const uint8_t* g = guide + (int64_t)y * guideStride;
        for (int64_t i = 0; i < n; ++i) {
            // Y is at most 255 here and is used without clamping, so the table must hold at least
            // 256 entries.
            const int32_t Y = (9 * g[3 * i + 1] + 2 * g[3 * i] + 5 * g[3 * i + 2] + 8) >> 4;
            const int32_t o = LevelGain(table[Y], k);
            for (int c = 0; c < 3; ++c) p[3 * i + c] = SaturateShort(((int64_t)p[3 * i + c] * o) / 16);
        }
    });
}
