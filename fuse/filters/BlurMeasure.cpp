/*
 * Scores fine detail from the 8x8 block transform. BlurMetric copies the region, transforms it,
 * and keeps the largest coefficients of each detail band in descending lists filled by
 * InsertTopValue. BandLogEnergy and FastLog2 turn each list into a log energy, and the two levels
 * are combined. BlurMetricMap builds an 8-bit luma from four-channel raw data, measures it and
 * fills a map of the reference size with one byte.
 */
#include "fuse/filters/BlurMeasure.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "fuse/core/FilterImageUtil.h"
#include "fuse/core/BlockTransform8x8.h"

using namespace xlqfilt;

float FastLog2(float x) {
    int e = 0;
    // frexp splits |x| into m in [0.5, 1) and exponent e, so log2 |x| = e + log2 m and the cubic
    // below only has to fit log2 m on that range. For x = 0, m and e are 0 and only the constant
    // term remains.
    const float m = std::frexp(std::fabs(x), &e);
    float p = std::fma(1.2314959f, m, -4.118525f);
    p = std::fma(p, m, 6.0219703f);
    p = std::fma(p, m, -3.1339645f);
    return p + (float)e;
}

float BandLogEnergy(const int16_t* pList, int nCount) {
    if (nCount == 0) return std::numeric_limits<float>::quiet_NaN();
    float s = 0.0f;
    // Each square is formed in 32 bits: an int16 squared is at most 2^30.
    for (int i = 0; i < nCount; ++i) s += (float)((int32_t)pList[i] * (int32_t)pList[i]);
    // Adding 1 keeps the logarithm's argument at least 1, so an all-zero list scores about 0
    // rather than a large negative value.
    const float x = s / (float)nCount + 1.0f;
    // 0.30103 turns the base-2 logarithm into base 10.
    return 0.30103f * FastLog2(x);
}

int InsertTopValue(int16_t* pList, int nLength, int16_t nValue) {
    // A value equal to the last entry stays out; the list keeps its nLength entries and drops its
    // smallest when a value enters.
    if (nLength < 1 || nValue <= pList[nLength - 1]) return 1;
    int j = 0;
    while (pList[j] >= nValue) ++j;
    for (int k = nLength - 1; k > j; --k) pList[k] = pList[k - 1];
    pList[j] = nValue;
    return 1;
}

namespace {

// Detail bands of levels 3 and 2 inside a transformed block.
const int kL3[3] = {1, 8, 9};  // left minus right, top minus bottom, diagonal
const int kL2[3][4] = {{2, 3, 10, 11}, {16, 17, 24, 25}, {18, 19, 26, 27}};

}  // namespace

float BlurMetric(const CMultiChannelImage* pImage) {
    if (pImage == nullptr) {
        printf("BlurMetric: no image\n");
        return std::numeric_limits<float>::quiet_NaN();
    }
    const int w = RegionW(pImage), h = RegionH(pImage), nc = pImage->m_nDim;
    CMultiChannelImage work, coef;
    // Working copy of the region (rows through the stride).
    if (w > 0 && h > 0 && nc > 0 && pImage->m_pData != nullptr && ReshapeImage(&work, w, h, nc, false)) {
        work.m_nMaxValue = pImage->m_nMaxValue;
        work.m_nMinValue = pImage->m_nMinValue;
        work.m_nBitDepth = pImage->m_nBitDepth;
        for (int y = 0; y < h; ++y)
            memcpy(work.m_pData + (size_t)y * w * nc, AbsRow(pImage, pImage->m_nTop + y), (size_t)w * nc * 2);
        ForwardBlockTransform8x8(&work, &coef, 1);
    }
    const int nbx = coef.m_pData != nullptr ? RegionW(&coef) / 8 : 0;
    const int nby = coef.m_pData != nullptr ? RegionH(&coef) / 8 : 0;
    const int64_t nb = (int64_t)nbx * nby;
    // n3 is nb * 0.005 rounded, at least 1. Example: 400 blocks give (int)(2 + 0.5) = 2.
    int n3 = (int)std::fma((double)(float)nb, 0.005, 0.5);
    if (n3 == 0) n3 = 1;
    // n2 rounds four times as many coefficients and has no floor: 24 blocks give (int)(0.48 + 0.5)
    // = 0, so the level-2 energies and the measure are NaN. 25 blocks give 1.
    const int n2 = (int)std::fma((double)((float)nb * 4.0f), 0.005, 0.5);
    // Top lists sized by their lengths.
    int16_t* lists = new (std::nothrow) int16_t[3 * (size_t)n3 + 3 * (size_t)n2 + 1];
    if (lists == nullptr) {
        printf("BlurMetric: out of memory for the top lists\n");
        ReleaseImage(&work);
        ReleaseImage(&coef);
        return std::numeric_limits<float>::quiet_NaN();
    }
    // Lists start at zero. A list offered fewer values than its length keeps zeros, which add
    // nothing to the sum of squares but still count in the mean.
    memset(lists, 0, (3 * (size_t)n3 + 3 * (size_t)n2 + 1) * sizeof(int16_t));
    int16_t* l3[3] = {lists, lists + n3, lists + 2 * (size_t)n3};
    int16_t* l2[3] = {lists + 3 * (size_t)n3, lists + 3 * (size_t)n3 + n2, lists + 3 * (size_t)n3 + 2 * (size_t)n2};
    for (int64_t k = 0; k < nb; ++k) {
        const int16_t* blk = coef.m_pData + 64 * k;
        // Each block offers one coefficient to each level-3 list and four to each level-2 list,
        // matching n2's four-times base.
        for (int b = 0; b < 3; ++b) InsertTopValue(l3[b], n3, blk[kL3[b]]);
        for (int b = 0; b < 3; ++b)
            for (int i = 0; i < 4; ++i) InsertTopValue(l2[b], n2, blk[kL2[b][i]]);
    }
    float e3b[3], e2b[3];
    for (int b = 0; b < 3; ++b) {
        e3b[b] = BandLogEnergy(l3[b], n3);
        e2b[b] = BandLogEnergy(l2[b], n2);
    }
    delete[] lists;
    auto level = [](const float* e) {
        const float hv = e[0] + e[1];
        // The level energy is 0.8 times the diagonal band plus about 0.1 times the sum of the
        // horizontal and vertical bands.
        return (float)std::fma(0.8, (double)e[2], ((double)hv * 0.19999999999999996) * 0.5);
    };
    const float E3 = level(e3b), E2 = level(e2b);
    const float E = 2.0f * E3 + 3.0f * E2;
    printf("E:%.5f\n", E);
    printf("Blur condition:%.5f\n ", (double)E * 0.04);
    ReleaseImage(&coef);
    ReleaseImage(&work);
    return E;
}

bool BlurMetricMap(int32_t nMAXS, int32_t nBLC, const CMultiChannelHDRImage* pRaw, int refW, int refH,
                   CGrayImage* pMap) {
    if (nMAXS <= 0) {
        printf("BlurMetricMap: saturation maximum %d is not positive\n", nMAXS);
        return false;
    }
    if (pRaw == nullptr || pMap == nullptr || pRaw->m_nDim < 4 || refW < 0 || refH < 0) {
        printf("BlurMetricMap: invalid arguments\n");
        return false;
    }
    const int w = RegionW(pRaw), h = RegionH(pRaw), n = pRaw->m_nDim;
    if (w < 0 || h < 0 || (w > 0 && h > 0 && pRaw->m_pData == nullptr)) {
        printf("BlurMetricMap: invalid raw image\n");
        return false;
    }
    CMultiChannelImage luma;
    if (!ReshapeImage(&luma, w, h, 1, false)) {
        printf("BlurMetricMap: out of memory for the luma image\n");
        return false;
    }
    auto q = [nMAXS, nBLC](int32_t v) {
        // Example: nMAXS 1023, nBLC 0, v 512 gives 130560 / 1023 = 127. The 64-bit product cannot
        // overflow before the clamp to 0..255.
        const int64_t r = (((int64_t)v + nBLC) * 255) / nMAXS;
        return (int32_t)(r < 0 ? 0 : (r > 255 ? 255 : r));
    };
    // Blue from raw channel 3, green from channel 1, red from channel 0; channel 2 is not read.
    for (int y = 0; y < h; ++y) {
        const int32_t* s = AbsRow(pRaw, pRaw->m_nTop + y);
        int16_t* d = luma.m_pData + (size_t)y * w;
        for (int x = 0; x < w; ++x) {
            const int32_t b = q(s[(ptrdiff_t)x * n + 3]), g = q(s[(ptrdiff_t)x * n + 1]), r = q(s[(ptrdiff_t)x * n]);
            // The three weights sum to 4096, so this is a weighted mean with +2048 rounding the
            // shift by 12.
            const int32_t Y = (467 * b + 2404 * g + 1225 * r + 2048) >> 12;
            d[x] = (int16_t)(Y > 255 ? 255 : Y);
        }
    }
    uint64_t need = 0;
    ImageRequest(refW, refH, 1, 1, &need);
    // A new buffer is requested only when the map has none or a smaller one than ImageRequest
    // reports; otherwise the region is reset within the existing buffer.
    if (pMap->m_pData == nullptr || pMap->m_nBufferSize < need) {
        if (!ReshapeImage(pMap, refW, refH, 1, true)) {
            // On refusal the map is released as well, so the caller gets neither the old nor a new
            // buffer.
            ReleaseImage(pMap);
            ReleaseImage(&luma);
            printf("BlurMetricMap: out of memory for the map\n");
            return false;
        }
    } else {
        ReshapeImage(pMap, refW, refH, 1, false);
    }
    const float E = BlurMetric(&luma);
    uint8_t v = 0;
    // NaN or infinity leaves 0. Otherwise the byte is the low 8 bits of E * 10 truncated: E = 12.5
    // gives 125.
    if (std::isfinite(E)) v = (uint8_t)((int64_t)(E * 10.0f) & 0xFF);
    if (refW > 0 && refH > 0) memset(pMap->m_pData, v, (size_t)refW * (size_t)refH);
    ReleaseImage(&luma);
    return true;
}
