// Lanczos resampling of 8-bit planes from a fixed-point weight table kept in the filter: the
// table builder, a row resampler, a single-sample interpolator, an element transpose and a
// two-pass resize over transposed rows.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "fuse/core/MemPool.h"
#include "fuse/core/ParallelFor.h"
#include "fuse/denoise/MultiFrameYUVDNSFilter.h"

namespace {

constexpr int kLanczosEntries = 64;
constexpr int kMaxLanczosRadius = 3;

// The table holds 64 entries and a tap reads up to entry radius x steps; the gather holds
// 2 x 3 + 1 taps.
bool LanczosArgsOk(const char* who, int radius, int steps) {
    if (radius < 0 || radius > kMaxLanczosRadius || steps < 1 || (int64_t)radius * steps > kLanczosEntries - 1) {
        printf("%s: radius %d and steps %d outside radius 0..3, radius x steps <= 63\n", who, radius, steps);
        return false;
    }
    return true;
}

// Table index of tap k for a sampling offset (the fractional position minus one half).
inline int TapIndex(float offset, int radius, int steps, int k) {
    const float prod = std::fabs(offset + (float)radius - (float)k) * (float)steps;
    const int cap = radius * steps;
    const double idx = (double)prod + 0.5;
    return idx >= (double)cap ? cap : (int)idx;
}

// Source indices (edge samples repeated) and table weights of the taps of every output sample
// of a row pass; the same for every row, so the resize works them out once per pass.
struct TapPlan {
    int32_t idx[2 * kMaxLanczosRadius + 1];
    int32_t w[2 * kMaxLanczosRadius + 1];
};

void PlanTaps(const int32_t* table, const float* pos, int n, int srcLen, int radius, int steps, TapPlan* plan) {
    for (int i = 0; i < n; ++i) {
        const int base = (int)pos[i];
        const float f = pos[i] - (float)base;
        for (int k = 0; k <= 2 * radius; ++k) {
            const int j = base - radius + k;
            plan[i].idx[k] = j < 0 ? 0 : (j > srcLen - 1 ? srcLen - 1 : j);
            plan[i].w[k] = table[TapIndex(f - 0.5f, radius, steps, k)];
        }
    }
}

inline uint8_t RoundWeighted(int32_t sum) { return sum < 0 ? 0 : (uint8_t)((sum + 128) >> 8 > 255 ? 255 : (sum + 128) >> 8); }

// One row pass of the resize: rows of `len` bytes resampled to `n` bytes each, rows shared by
// the team (each row is independent).
void ResampleRows(const uint8_t* src, int64_t srcPitch, uint8_t* dst, int64_t dstPitch, int rows, const TapPlan* plan,
                  int n, int taps) {
    xlqpar::ParallelForStatic(xlqpar::DefaultTeamSize(), 0, rows, [&](int64_t r, int) {
        const uint8_t* s = src + r * srcPitch;
        uint8_t* d = dst + r * dstPitch;
        for (int i = 0; i < n; ++i) {
            int32_t sum = 0;
            for (int k = 0; k < taps; ++k) sum += plan[i].w[k] * (int32_t)s[plan[i].idx[k]];
            d[i] = RoundWeighted(sum);
        }
    });
}

}  // namespace

bool CMultiFrameYUVDNSFilter::BuildLanczosTable(int nLobes, int nSteps) {
    const int64_t n = (int64_t)nLobes * nSteps;
    if (nLobes < 0 || nSteps < 0 || n > kLanczosEntries) {
        printf("BuildLanczosTable: lobes %d x steps %d outside 0..64\n", nLobes, nSteps);
        return false;
    }
    m_nLanczosTable[0] = 255;
    if (n < 2) return true;
    const float invSteps = 1.0f / (float)nSteps;
    const float lobes = (float)nLobes;
    for (int i = 1; i < (int)n; ++i) {
        const float t = (float)((double)i * 3.1415926 * (double)invSteps);
        const float w = std::sin(t) * lobes * std::sin(t / lobes) / (t * t) * 256.0f;
        m_nLanczosTable[i] = (int32_t)w;
    }
    return true;
}

int CMultiFrameYUVDNSFilter::InterpolateLanczos(const uint8_t* const* ppTaps, int nRadius, int nSteps,
                                                float fOffset) const {
    if (ppTaps == nullptr || !LanczosArgsOk("InterpolateLanczos", nRadius, nSteps) || !std::isfinite(fOffset))
        return -1;
    int32_t sum = 0;
    for (int k = 0; k <= 2 * nRadius; ++k) {
        if (ppTaps[k] == nullptr) {
            printf("InterpolateLanczos: missing tap %d\n", k);
            return -1;
        }
        sum += m_nLanczosTable[TapIndex(fOffset, nRadius, nSteps, k)] * (int32_t)*ppTaps[k];
    }
    return RoundWeighted(sum);
}

bool CMultiFrameYUVDNSFilter::ResampleRowLanczos(const uint8_t* pSrc, uint8_t* pDst, int nSrcLen, int nStep,
                                                 int nDstLen, int nRadius, int nSteps, const float* pPos) const {
    if (pSrc == nullptr || pDst == nullptr || pPos == nullptr || nSrcLen < 1 || nStep < 1 || nDstLen < 0 ||
        !LanczosArgsOk("ResampleRowLanczos", nRadius, nSteps)) {
        printf("ResampleRowLanczos: invalid row\n");
        return false;
    }
    // Positions are converted to integers: keep them where that is defined.
    for (int i = 0; i < nDstLen; ++i)
        if (!(pPos[i] > -1.0e9f && pPos[i] < 1.0e9f)) {
            printf("ResampleRowLanczos: position %d out of range\n", i);
            return false;
        }
    for (int i = 0; i < nDstLen; ++i) {
        TapPlan t;
        PlanTaps(m_nLanczosTable, pPos + i, 1, nSrcLen, nRadius, nSteps, &t);
        int32_t sum = 0;
        for (int k = 0; k <= 2 * nRadius; ++k) sum += t.w[k] * (int32_t)pSrc[(int64_t)t.idx[k] * nStep];
        pDst[i] = RoundWeighted(sum);
    }
    return true;
}

void CMultiFrameYUVDNSFilter::TransposeElements(const uint8_t* pSrc, uint8_t* pDst, int nWidth, int nHeight,
                                                int nElemSize) {
    if (pSrc == nullptr || pDst == nullptr || nWidth < 1 || nHeight < 1 || nElemSize < 1) return;
    const int64_t es = nElemSize;
    if (es == 1) {
        // Bytes in 32 x 32 tiles, so that both sides stay in cache.
        for (int64_t y0 = 0; y0 < nHeight; y0 += 32)
            for (int64_t x0 = 0; x0 < nWidth; x0 += 32) {
                const int64_t y1 = y0 + 32 < nHeight ? y0 + 32 : nHeight, x1 = x0 + 32 < nWidth ? x0 + 32 : nWidth;
                for (int64_t y = y0; y < y1; ++y)
                    for (int64_t x = x0; x < x1; ++x) pDst[x * nHeight + y] = pSrc[y * nWidth + x];
            }
        return;
    }
    for (int64_t y = 0; y < nHeight; ++y)
        for (int64_t x = 0; x < nWidth; ++x)
            std::memcpy(pDst + (x * nHeight + y) * es, pSrc + (y * nWidth + x) * es, (size_t)es);
}

bool CMultiFrameYUVDNSFilter::ResizeGrayLanczos(const uint8_t* pSrc, uint8_t* pDst, int nSrcW, int nSrcH, int nStep,
                                                int nDstW, int nDstH, float fScale, int nRadius,
                                                int nSteps) const {
    if (pSrc == nullptr || pDst == nullptr || nSrcW < 1 || nSrcH < 1 || nDstW < 1 || nDstH < 1) {
        printf("ResizeGrayLanczos: invalid planes\n");
        return false;
    }
    if (!(fScale > 0.0f) || !std::isfinite(fScale)) {
        printf("ResizeGrayLanczos: scale must be a positive number\n");
        return false;
    }
    // The row passes write packed bytes: only single-byte elements resize consistently.
    if (nStep != 1) {
        printf("ResizeGrayLanczos: element step %d unsupported (one-channel planes only)\n", nStep);
        return false;
    }
    if (!LanczosArgsOk("ResizeGrayLanczos", nRadius, nSteps)) return false;

    const float inv = 1.0f / fScale;
    float* px = static_cast<float*>(MemPool::Alloc(sizeof(float) * ((size_t)nDstW + (size_t)nDstH)));
    if (px == nullptr) return false;
    float* py = px + nDstW;
    for (int i = 0; i < nDstW; ++i) px[i] = (float)((double)inv * ((double)i + 0.5));
    for (int j = 0; j < nDstH; ++j) py[j] = (float)((double)inv * ((double)j + 0.5));
    // Positions beyond the row resampler's range only arise from extreme scales.
    if (!(px[nDstW - 1] < 1.0e9f) || !(py[nDstH - 1] < 1.0e9f)) {
        MemPool::Free(px);
        printf("ResizeGrayLanczos: scale %g too small for the sizes\n", (double)fScale);
        return false;
    }

    const uint64_t sizeAB = (uint64_t)nSrcH * nStep * nDstW + 128;
    const uint64_t sizeA2 = (uint64_t)nStep * nDstW * nDstH + 128;
    uint8_t* A = static_cast<uint8_t*>(MemPool::Alloc((size_t)sizeAB));
    uint8_t* B = A != nullptr ? static_cast<uint8_t*>(MemPool::Alloc((size_t)sizeAB)) : nullptr;
    if (B == nullptr) {
        MemPool::Free(A);
        MemPool::Free(px);
        return false;
    }
    // The rows of both passes go through the row resampler's rules with the taps worked out once.
    TapPlan* plan = static_cast<TapPlan*>(MemPool::Alloc(sizeof(TapPlan) * ((size_t)nDstW + (size_t)nDstH)));
    if (plan == nullptr) {
        MemPool::Free(A);
        MemPool::Free(B);
        MemPool::Free(px);
        return false;
    }
    PlanTaps(m_nLanczosTable, px, nDstW, nSrcW, nRadius, nSteps, plan);
    PlanTaps(m_nLanczosTable, py, nDstH, nSrcH, nRadius, nSteps, plan + nDstW);
    const int taps = 2 * nRadius + 1;
    ResampleRows(pSrc, nSrcW, A, nDstW, nSrcH, plan, nDstW, taps);
    TransposeElements(A, B, nDstW, nSrcH, nStep);
    if (sizeAB < sizeA2) {
        MemPool::Free(A);
        A = static_cast<uint8_t*>(MemPool::Alloc((size_t)sizeA2));
        if (A == nullptr) {
            MemPool::Free(B);
            MemPool::Free(plan);
            MemPool::Free(px);
            return false;
        }
    }
    ResampleRows(B, nSrcH, A, nDstH, nDstW, plan + nDstW, nDstH, taps);
    TransposeElements(A, pDst, nDstH, nDstW, nStep);
    MemPool::Free(A);
    MemPool::Free(B);
    MemPool::Free(plan);
    MemPool::Free(px);
    return true;
}
