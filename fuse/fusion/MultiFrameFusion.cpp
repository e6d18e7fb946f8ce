// Multi-frame fusion helpers outside the render path.
#include "fuse/fusion/MultiFrameFusion.h"

#include <algorithm>
#include <cstdio>

#include "fuse/core/ImageAlloc.h"
#include "fuse/core/ParallelFor.h"
#include "fuse/pyramid/FlowImageOps.h"

using fusionutil::RegionH;
using fusionutil::RegionW;

namespace {

// Largest of R, G, B (Q11) of one YUV pixel, shifted back to 8 bits.
inline uint8_t MaxRGB(int y, int u, int v) {
    // Worked example for y = 128, u = 128, v = 200: r = 468856 >> 11 = 228, g = 156808 >> 11 = 76
    // and b = 262144 >> 11 = 128, so the result is 228.
    const int r = 2048 * y + 2871 * (v - 128);
    const int b = 2048 * y + 3629 * (u - 128);
    const int g = 2048 * y - 1463 * (v - 128) - 705 * (u - 128);
    // The largest channel is shifted first and clamped afterwards, so a negative sum becomes 0 and
    // a sum above 255 << 11 becomes 255.
    const int m = std::max(r, std::max(g, b)) >> 11;
    return (uint8_t)std::max(0, std::min(255, m));
}

// Checks n exposures of luma and two-channel chroma at least w wide.
template <typename C>
bool CheckLumaChroma(const char* who, const CGrayImage* luma, const C* chroma, int n, int w) {
    if (luma == nullptr || chroma == nullptr || n < 1 || n > 8) {
        printf("%s: %d exposures out of range\n", who, n);
        return false;
    }
    for (int k = 0; k < n; ++k) {
        if (luma[k].m_pData == nullptr || chroma[k].m_pData == nullptr || chroma[k].m_nDim != 2 ||
            RegionW(luma[k]) < w || RegionW(chroma[k]) < w) {
            printf("%s: exposure %d is missing or narrower than %d\n", who, k, w);
            return false;
        }
    }
    return true;
}

// out(x, y) = MaxRGB of exposure pick(x, y); chroma samples divided by `div`.
template <typename C, typename Pick>
bool MaxRGBImage(const char* who, int32_t bUVOrder, const CGrayImage* luma, const C* chroma, int n, int div,
                 CByteImage* out, Pick pick) {
    // The output size comes from exposure 0's luma region. CheckLumaChroma then requires every
    // exposure to be at least that wide.
    const int w = RegionW(luma[0]), h = RegionH(luma[0]);
    if (w <= 0 || h <= 0 || out == nullptr) {
        printf("%s: empty luma or missing output\n", who);
        return false;
    }
    if (!CheckLumaChroma(who, luma, chroma, n, w)) return false;
    if (!PrepareImageBuffer(out, w, h, 1, (uint64_t)w * h + 128, true)) {
        printf("%s: no memory for the output\n", who);
        return false;
    }
    // With bUVOrder 0, U is the first sample of each chroma pair and V the second. Any other value
    // swaps them.
    const int ui = bUVOrder == 0 ? 0 : 1, vi = 1 - ui;
    // Each task writes only its own output row, and pick only reads shared data, so rows can run
    // in any order.
    xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, h, 8, [&](int64_t y_, int) {
        const int y = (int)y_;
        uint8_t* o = out->GetRow(y);
        for (int x = 0; x < w; ++x) {
            const int L = pick(x, y);
            const auto* c = chroma[L].GetRow(y) + (size_t)2 * x;
            // div rescales chroma to 8 bits around 128. MaxRGBOfExposureShort passes 64, so a
            // 16-bit sample of 8192 becomes 128.
            o[x] = MaxRGB(luma[L].GetRow(y)[x], c[ui] / div, c[vi] / div);
        }
    });
    return true;
}

bool CheckBestJob(const char* who, const BestExposureWeightJob& j) {
    // m must be at least E because the chosen exposure index b, which is below E, is written at
    // o[b] inside a pixel of m samples.
    if (j.outputs == nullptr || j.exposures == nullptr || j.E < 1 || j.E > 8 || j.m < j.E || j.i < 0 ||
        j.i >= j.E) {
        printf("%s: record out of range (E %d, m %d, i %d)\n", who, j.E, j.m, j.i);
        return false;
    }
    const CGrayImage& ref = j.exposures[j.i];
    const CByteImage& o = j.outputs[j.i];
    if (ref.m_pData == nullptr || o.m_pData == nullptr || o.m_nDim != j.m || RegionW(o) < RegionW(ref) || RegionH(o) < RegionH(ref)) {
        printf("%s: output %d does not cover exposure %d with %d channels\n", who, j.i, j.i, j.m);
        return false;
    }
    for (int k = 0; k < j.E; ++k) {
        // The row loop reads columns 0..w-1 of every exposure, where w is the width of exposure i.
        if (j.exposures[k].m_pData == nullptr || RegionW(j.exposures[k]) < RegionW(ref)) {
            printf("%s: exposure %d is missing or narrower\n", who, k);
            return false;
        }
    }
    return true;
}

// The first exposure of largest score min(v, 256 - v) above 0, or -1; its score in *g.
inline int BestExposure(const uint8_t* const* rows, int E, int x, int* g) {
    // The score peaks at v = 128, with score 128. v = 200 scores 56 and v = 0 scores 0. Because
    // the comparison is strict, ties keep the earlier exposure, and a pixel where every exposure
    // scores 0 returns -1.
    int best = -1, bs = 0;
    for (int k = 0; k < E; ++k) {
        const int v = rows[k][x];
        const int s = std::min(v, 256 - v);
        if (s > bs) {
            bs = s;
            best = k;
        }
    }
    *g = bs;
    return best;
}

template <typename Apply>
void BestRows(const BestExposureWeightJob& j, bool dynamicRows, Apply apply) {
    const int w = RegionW(j.exposures[j.i]), h = RegionH(j.exposures[j.i]);
    auto row = [&](int y) {
        // Eight row pointers are enough because CheckBestJob limits E to 8.
        const uint8_t* rows[8];
        for (int k = 0; k < j.E; ++k) rows[k] = j.exposures[k].GetRow(y);
        uint8_t* o = j.outputs[j.i].GetRow(y);
        for (int x = 0; x < w; ++x) {
            int g = 0;
            const int b = BestExposure(rows, j.E, x, &g);
            // When no exposure scores above 0, the output pixel keeps its previous weights.
            if (b >= 0) apply(o + (size_t)x * j.m, b, g);
        }
    };
    // Rows are independent, so the two schedules give the same result and differ only in how rows
    // are handed to threads.
    if (dynamicRows) {
        xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, h, 8, [&](int64_t y, int) { row((int)y); });
    } else {
        xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, h, [&](int64_t y, int) { row((int)y); });
    }
}

}  // namespace

bool FusionImage1(CGaussianPyramid2* k, const CByteImage& halfWeights, CByteImage* doubled,
                  const CMultiChannelImage* exposures, CMultiChannelImage* out, bool dither, bool pyramidFilter) {
    // The half-size weights are doubled into *doubled first, and the other overload then fuses
    // with that doubled map.
    if (k == nullptr || doubled == nullptr || !UpScaleImage2x(k, halfWeights, doubled, dither, pyramidFilter)) {
        printf("FusionImage1: the doubled weights cannot be made\n");
        return false;
    }
    return FusionImage1(exposures, *doubled, out);
}

bool MaxRGBOfBestExposure(int32_t bUVOrder, const CGrayImage* luma, const CGrayImage* chroma,
                          const CByteImage& weights, int defaultIndex, CByteImage* out) {
    const char* who = "MaxRGBOfBestExposure";
    // The exposure count comes from the weight image's channel count, so luma and chroma must hold
    // that many entries.
    const int n = weights.m_nDim;
    if (luma == nullptr || weights.m_pData == nullptr || n < 1 || n > 8 || defaultIndex < 0 || defaultIndex >= n ||
        RegionW(weights) < RegionW(luma[0])) {
        printf("%s: weights of %d channels or default index %d out of range\n", who, n, defaultIndex);
        return false;
    }
    return MaxRGBImage(who, bUVOrder, luma, chroma, n, 1, out, [&](int x, int y) {
        const uint8_t* wp = weights.GetRow(y) + (size_t)x * n;
        // Starting at defaultIndex with bw = 0 means a pixel whose weights are all 0 uses
        // defaultIndex. Ties keep the lower index, e.g. weights {0, 90, 90} pick 1.
        int best = defaultIndex, bw = 0;
        for (int e = 0; e < n; ++e)
            if (wp[e] > bw) {
                bw = wp[e];
                best = e;
            }
        return best;
    });
}

bool MaxRGBOfExposure(int32_t bUVOrder, const CGrayImage* luma, const CGrayImage* chroma, int n, int index,
                      CByteImage* out) {
    // Only the index is checked here. Sizes and buffers are checked inside MaxRGBImage.
    if (luma == nullptr || index < 0 || index >= n) {
        printf("MaxRGBOfExposure: index %d outside the %d exposures\n", index, n);
        return false;
    }
    return MaxRGBImage("MaxRGBOfExposure", bUVOrder, luma, chroma, n, 1, out, [index](int, int) { return index; });
}

bool MaxRGBOfExposureShort(int32_t bUVOrder, const CGrayImage* luma, const CMultiChannelImage* chroma, int n,
                           int index, CByteImage* out) {
    if (luma == nullptr || index < 0 || index >= n) {
        printf("MaxRGBOfExposureShort: index %d outside the %d exposures\n", index, n);
        return false;
    }
    return MaxRGBImage("MaxRGBOfExposureShort", bUVOrder, luma, chroma, n, 64, out,
                       [index](int, int) { return index; });
}

bool BestExposureWeightRows(const BestExposureWeightJob& job) {
    if (!CheckBestJob("BestExposureWeightRows", job)) return false;
    BestRows(job, false, [&](uint8_t* o, int b, int) {
        // Each pixel becomes one-hot: every one of the m channels gets the minimum weight, then
        // channel b gets the maximum. Both values are truncated to their low byte.
        for (int c = 0; c < job.m; ++c) o[c] = (uint8_t)job.nMinFusionWeight;
        o[b] = (uint8_t)job.nMaxFusionWeight;
    });
    return true;
}

bool BestExposureWeightBlendRows(const BestExposureWeightJob& job) {
    if (!CheckBestJob("BestExposureWeightBlendRows", job)) return false;
    BestRows(job, true, [&](uint8_t* o, int b, int g) {
        for (int c = 0; c < job.m; ++c) {
            // Because g is at most 128, this rounds to a blend of the old weight and a one-hot
            // vector. For example, with g = 64 and an old weight of 100, channel b becomes (8192 +
            // 6400 + 64) / 128 = 114 and any other channel becomes 50. With g = 128, channel b
            // becomes 128 and the others become 0.
            const int keep = o[c] * (128 - g);
            o[c] = (uint8_t)(((c == b ? g * 128 : 0) + keep + 64) / 128);
        }
    });
    return true;
}
