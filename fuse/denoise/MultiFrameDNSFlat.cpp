// Flat regions of the level-0 passes (flatness map, threshold scaling, coarse blend) and the
// level-0 luma analysis (gradient map, guided filter) of the multi-frame denoise filter.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "fuse/core/DebugLog.h"
#include "fuse/core/FilterImageUtil.h"
#include "fuse/core/ImageAlloc.h"
#include "fuse/core/ParallelFor.h"
#include "fuse/denoise/MultiFrameYUVDNSFilter.h"
#include "fuse/filters/CheckSharpnessFilter.h"
#include "fuse/filters/SharpnessMeasures.h"

using xlqfilt::RegionH;
using xlqfilt::RegionW;

namespace {

// Returns the first sample of region row y. y is clamped into the region, so out-of-range rows
// repeat the edge row: y = -3 reads row 0, and y = H + 5 reads row H - 1. Stride, left and top
// count pixels and are scaled by m_nDim samples per pixel. Callers need a region with at least one
// row.
template <typename T>
const T* RegionRow(const CBasicImageArray<T>& img, int y) {
    y = std::min(std::max(y, 0), RegionH(&img) - 1);
    return img.m_pData + (size_t)img.m_nDim * ((size_t)(img.m_nTop + y) * img.m_nStride + img.m_nLeft);
}

// Blend range K, shift and ramp of a flat threshold.
struct FlatBlend {
    // K is the total blend weight and always equals 1 << shift, so a two-sample weighted sum
    // shifted right by shift is their weighted mean. In every case ramp is K / 4.
    int K, shift, ramp;
};
// Picks the blend by threshold band: 6..11 gives K 16, below 6 or 12..24 gives 32, 25..40 gives
// 64, and anything above 40 gives 8. For example, t = 20 yields {32, 5, 8}.
FlatBlend BlendFor(int t) {
    if (t >= 6 && t <= 11) return {16, 4, 4};
    if (t < 6 || (t >= 12 && t <= 24)) return {32, 5, 8};
    if (t >= 25 && t <= 40) return {64, 6, 16};
    return {8, 3, 2};
}

}  // namespace

// Scales the stored threshold by n / 4 with rounding, in 64 bits and capped at INT32_MAX; results
// below one become 1. For n = 3 and a stored 10, p = 32 and the threshold becomes 8. Each call
// scales the value left by the previous call.
void CMultiFrameYUVDNSFilter::AdjustFlatThreshold(int n) {
    const int64_t p = (int64_t)n * m_nAdjustedFlatThreshold + 2;
    m_nAdjustedFlatThreshold = p >= 4 ? (int32_t)std::min<int64_t>(p >> 2, INT32_MAX) : 1;
}

// Builds the flatness map as the blurred gradient magnitude of the halved luma, optionally closed
// by a dilation and erosion of width window. Window 0 skips the closing; any other value must be
// positive and odd. The stored flat threshold is scaled by noiseThre[0] before any image work, so
// it changes even when a later step fails.
bool CMultiFrameYUVDNSFilter::EstimateFlatRegion(const CMultiChannelImage& yuv, CGrayImage& map, const int* noiseThre,
                                                 int window) {
    if (noiseThre == nullptr || (window != 0 && (window < 1 || (window & 1) == 0))) {
        XlqLogError("EstimateFlatRegion: noise thresholds missing or window %d refused (0 or odd)", window);
        return false;
    }
    CCheckSharpnessFilter host;
    AdjustFlatThreshold(noiseThre[0]);
    CGrayImage luma;
    if (!ShortYToGrayHalved(yuv, luma)) return false;
    if (!host.BlurGradientMagnitude(&luma, &map)) return false;
    if (window != 0) {
        CBasicImageArray<unsigned char> tmp;
        // Dilating into tmp and then eroding back into map, in that order, is a closing:
        // low-gradient gaps narrower than the window are filled.
        if (!GrayDilate(map, tmp, window) || !GrayErode(tmp, map, window)) return false;
    }
    return true;
}

bool CMultiFrameYUVDNSFilter::ReplaceFlatPixels(const CGrayImage& upLuma, const CGrayImage& flat, CYUV420Image& out,
                                                int t) {
    printf("Start replacing flat pixels--------\n");
    const int W = RegionW(&flat), H = RegionH(&flat);
    // The up-scaled luma and the coarse image are only read, their rows clamped to their heights:
    // any height with a row serves. The output must hold all 2H rows: with fewer, two map rows
    // (handled by different threads) would write one clamped output row.
    const int minRows = H > 0 ? 1 : 0;
    if (flat.m_pData == nullptr || upLuma.m_pData == nullptr || out.m_pY == nullptr || out.m_pUV == nullptr ||
        RegionW(&upLuma) < 2 * W || RegionH(&upLuma) < minRows || out.m_nWidth < 2 * W || out.m_nHeight < 2 * H ||
        m_CoarseYUVImage.m_pData == nullptr || m_CoarseYUVImage.m_nDim != 3 || RegionW(&m_CoarseYUVImage) < W ||
        RegionH(&m_CoarseYUVImage) < minRows) {
        XlqLogError("ReplaceFlatPixels: up-scaled luma, output or coarse image does not cover the %d x %d map", W, H);
        return false;
    }
    // A zero t takes the threshold left by AdjustFlatThreshold, so the default reflects the last
    // EstimateFlatRegion call.
    if (t == 0) t = m_nAdjustedFlatThreshold;
    const FlatBlend b = BlendFor(t);
    // full is the rounded share of K kept from the existing output where a pixel is fully flat. K
    // = 32 with a coefficient of 8 gives (256 + 8) / 16 = 16, half of K.
    const int full = (b.K * nAddBackYLevelCoef[0] + 8) / 16;
    xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, H, 64, [&](int64_t i_, int) {
        const int i = (int)i_;
        const uint8_t* f = RegionRow(flat, i);
        const uint8_t* c = RegionRow(m_CoarseYUVImage, i);
        const uint8_t* p0 = RegionRow(upLuma, 2 * i);
        const uint8_t* p1 = RegionRow(upLuma, 2 * i + 1);
        uint8_t* y0 = out.m_pY + (size_t)std::min(2 * i, out.m_nHeight - 1) * out.m_nYStride;
        uint8_t* y1 = out.m_pY + (size_t)std::min(2 * i + 1, out.m_nHeight - 1) * out.m_nYStride;
        uint8_t* uv = out.m_pUV + (size_t)std::min(i, out.m_nHeight / 2 - 1) * out.m_nUVStride;
        for (int k = 0; k < W; ++k) {
            const int v = f[k];
            // Map values at or above K count as textured and leave the output untouched.
            if (v >= b.K) continue;
            // M weighs the up-scaled luma and K - M the current output. Below t the weight is
            // fixed at K - full; from t up to K it falls with the map value, capped by ramp. With
            // K = 32, ramp 8 and t = 20, v = 22 gives 8 and v = 28 gives 4.
            const int M = v < t ? b.K - full : std::min(b.ramp, b.K - v);
            for (int dx = 0; dx < 2; ++dx) {
                const int x = 2 * k + dx;
                y0[x] = (uint8_t)((M * p0[x] + (b.K - M) * y0[x]) >> b.shift);
                y1[x] = (uint8_t)((M * p1[x] + (b.K - M) * y1[x]) >> b.shift);
            }
            // The 2x2 block's chroma is replaced outright by channels 1 and 2 of the three-channel
            // coarse pixel, whatever M is.
            uv[2 * k] = c[3 * k + 1];
            uv[2 * k + 1] = c[3 * k + 2];
        }
    });
    printf("finished flat replacing\n");
    return true;
}

// Computes the 5-tap gradient magnitude and direction of the cell luma and reduces them to
// statistics in out. The optional dump saves the magnitude image grad.
bool CMultiFrameYUVDNSFilter::EstimateLevel0GradientMap(const CY4UVImage& cells, CGrayImage& out, int param) {
    CGrayImage luma, grad, dir;
    CBasicImageArray<unsigned char> uv;
    if (!SplitY4UVImage(cells, luma, uv)) return false;
    CCheckSharpnessFilter host;
    if (!host.Gradient5Tap(&luma, &grad, &param, 1) || !host.GradientDirection5Tap(&luma, &dir, &param, 1)) return false;
    if (!CalcGradientStatistics(&grad, &dir, &out)) return false;
    char path[256];
    if (DumpPath(path, sizeof(path), "DNSDump/L0InputYImage.bmp")) grad.SaveGrayBMP(path);
    return true;
}

namespace {

// Sums over the (2r + 1)^2 window of clamped positions of `planes` per-pixel quantities, one output
// row: col[j] receives the column sums of row y, out[j * w + x] the window sums.
template <typename T>
void WindowSumsRow(const T* const* planes, int nPlanes, int w, int h, int r, int y, int64_t* col, int64_t* out) {
    // Each plane uses its own w-long column-sum slice and output row. Clamping repeats edge
    // samples, so every window still has exactly (2r + 1)^2 terms: with r = 1 at x = 0, the row
    // sum is 2 * c[0] + c[1].
    for (int j = 0; j < nPlanes; ++j) {
        int64_t* c = col + (size_t)j * w;
        for (int x = 0; x < w; ++x) c[x] = 0;
        for (int dy = -r; dy <= r; ++dy) {
            const T* row = planes[j] + (size_t)std::min(std::max(y + dy, 0), h - 1) * w;
            for (int x = 0; x < w; ++x) c[x] += row[x];
        }
        for (int x = 0; x < w; ++x) {
            int64_t s = 0;
            for (int dx = -r; dx <= r; ++dx) s += c[std::min(std::max(x + dx, 0), w - 1)];
            out[(size_t)j * w + x] = s;
        }
    }
}

}  // namespace

bool CMultiFrameYUVDNSFilter::GuidedFilterGray(const CBasicImageArray<unsigned char>& I,
                                               const CBasicImageArray<unsigned char>& p, CGrayImage& q, int r) {
    const int w = RegionW(&I), h = RegionH(&I);
    // The input's rows are clamped to its height: any height with a row serves.
    if (r < 0 || I.m_nDim != 1 || p.m_nDim != 1 || RegionW(&p) < w || RegionH(&p) < 1 || w <= 0 || h <= 0) {
        XlqLogError("GuidedFilterGray: radius %d or images refused (one channel, input as wide as the guide)", r);
        return false;
    }
    if (!(q.m_pData != nullptr && RegionW(&q) == w && RegionH(&q) == h) &&
        !PrepareImageBuffer<unsigned char>(&q, w, h, 1, (uint64_t)w * h + 128, false))
        return false;
    // First stage: compact guide, input and the two products I*I and I*p.
    CBasicImageArray<unsigned char> Ic, pc;
    CBasicImageArray<unsigned short> II, Ip;
    if (!PrepareImageBuffer(&Ic, w, h, 1, (uint64_t)w * h + 128, false) ||
        !PrepareImageBuffer(&pc, w, h, 1, (uint64_t)w * h + 128, false) ||
        !PrepareImageBuffer(&II, w, h, 1, (uint64_t)w * h * 2 + 128, false) ||
        !PrepareImageBuffer(&Ip, w, h, 1, (uint64_t)w * h * 2 + 128, false))
        return false;
    for (int y = 0; y < h; ++y) {
        const uint8_t* a = RegionRow(I, y);
        const uint8_t* b = RegionRow(p, y);
        for (int x = 0; x < w; ++x) {
            const size_t i = (size_t)y * w + x;
            Ic.m_pData[i] = a[x];
            pc.m_pData[i] = b[x];
            II.m_pData[i] = (uint16_t)(a[x] * a[x]);
            Ip.m_pData[i] = (uint16_t)(a[x] * b[x]);
        }
    }
    // Filtering stages: a (Q16) and b (Q16) in two 32-bit planes, then their box means.
    CMultiChannelHDRImage A, B;
    if (!PrepareImageBuffer<int>(&A, w, h, 1, (uint64_t)w * h * 4 + 128, false) ||
        !PrepareImageBuffer<int>(&B, w, h, 1, (uint64_t)w * h * 4 + 128, false))
        return false;
    const int64_t N = (int64_t)(2 * r + 1) * (2 * r + 1);
    const int team = xlqpar::DefaultTeamSize();
    // Each team member m owns 8 * w sums: four w-long column-sum slices followed by four
    // window-sum rows. The second pass reuses two of each.
    int64_t* scratch = new (std::nothrow) int64_t[(size_t)team * 8 * w];
    if (scratch == nullptr) return false;
    xlqpar::ParallelForDynamic(team, 0, h, 8, [&](int64_t y, int m) {
        int64_t* col = scratch + (size_t)m * 8 * w;
        int64_t* sum = col + (size_t)4 * w;
        const uint8_t* p8[2] = {Ic.m_pData, pc.m_pData};
        const uint16_t* p16[2] = {II.m_pData, Ip.m_pData};
        WindowSumsRow(p8, 2, w, h, r, (int)y, col, sum);
        WindowSumsRow(p16, 2, w, h, r, (int)y, col + 2 * w, sum + 2 * w);
        // In 128 bits: N * sIp reaches N^2 * 65025 and, times 65536, leaves 64 bits once r passes
        // about 150; the values are the same as in 64 bits wherever those do not overflow.
        __extension__ typedef __int128 Wide;
        for (int x = 0; x < w; ++x) {
            const Wide sI = sum[x], sp = sum[w + x], sII = sum[2 * w + x], sIp = sum[3 * w + x];
            const Wide cov = N * sIp - sI * sp;
            const Wide var = N * sII - sI * sI + (Wide)kGuidedFilterEps * N * N;
            const Wide a16 = var > 0 ? (cov * 65536 + (cov >= 0 ? var / 2 : -var / 2)) / var : 0;
            const Wide num = sp * 65536 - a16 * sI;
            const Wide b16 = (num + (num >= 0 ? N / 2 : -N / 2)) / N;
            A.m_pData[(size_t)y * w + x] = (int32_t)a16;
            B.m_pData[(size_t)y * w + x] = (int32_t)b16;
        }
    });
    xlqpar::ParallelForDynamic(team, 0, h, 8, [&](int64_t y, int m) {
        int64_t* col = scratch + (size_t)m * 8 * w;
        int64_t* sum = col + (size_t)4 * w;
        const int32_t* planes[2] = {A.m_pData, B.m_pData};
        WindowSumsRow(planes, 2, w, h, r, (int)y, col, sum);
        uint8_t* o = q.m_pData + (size_t)(q.m_nTop + y) * q.m_nStride + q.m_nLeft;
        const uint8_t* g = Ic.m_pData + (size_t)y * w;
        const int64_t den = N * 65536;
        for (int x = 0; x < w; ++x) {
            // Window sums of a16 and b16 are N times their means, so dividing by N * 65536 with
            // rounding returns q in pixel units. The flat example yields 100.
            const int64_t v = sum[x] * g[x] + sum[w + x];
            const int64_t qv = (v + (v >= 0 ? den / 2 : -den / 2)) / den;
            o[x] = (uint8_t)std::min<int64_t>(255, std::max<int64_t>(0, qv));
        }
    });
    delete[] scratch;
    return true;
}

// Self-guided filter of the cell luma with radius 3. With a null out, the result lands in a local
// image and is dropped; only the success flag is returned.
bool CMultiFrameYUVDNSFilter::GuidedFilterY4UVLuma(const CY4UVImage& cells, CGrayImage* out) {
    CGrayImage luma, q;
    CBasicImageArray<unsigned char> uv;
    if (!SplitY4UVImage(cells, luma, uv)) return false;
    char path[256];
    if (DumpPath(path, sizeof(path), "DNSDump/guided_InY.bmp")) luma.SaveGrayBMP(path);
    return GuidedFilterGray(luma, luma, out != nullptr ? *out : q, 3);
}
