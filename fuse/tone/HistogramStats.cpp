/*
 * Estimates tone levels for the fusion and clamps the fused colour channels to them.
 * HistStatDarkBright splits brightness levels into dark and bright histograms by the luma
 * percentiles of two exposures, picks an end point in each, and moves ToneStretchLevels part of
 * the way towards them. CheckMaxLevelStat and CheckMinLevelStat work on a masked region: they
 * combine a mean, a histogram peak and a percentile into one level, then clamp channels 0..2 of
 * the image from above or from below. The face histograms give a trimmed intensity range inside a
 * face rectangle. The curve helpers build 16-entry node curves and evaluate them, either with
 * divisions or in fixed point with shifts.
 */
#include "fuse/tone/HistogramStats.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "fuse/tone/ToneInternal.h"
#include "fuse/core/ParallelFor.h"

namespace {

// The reductions add partA, partB and the level tables for members 0..3 by name, so changing kTeam
// means changing those sums as well.
constexpr int32_t kTeam = 4;


// Owned int32 table from the general heap; null when it cannot be had.
struct Table {
    int32_t* p = nullptr;
    // The trailing () zero-fills the table, and nothrow gives null instead of throwing.
    explicit Table(size_t n) : p(new (std::nothrow) int32_t[n]()) {}
    ~Table() { delete[] p; }
};

}  // namespace

bool HistStatDarkBright(const ToneStatParams& params, const CMultiChannelImage& brightness,
                        const CBasicImageArray<unsigned char>& darkest, const CBasicImageArray<unsigned char>& brightest,
                        int32_t pixelCount, bool bFace, bool bNight, ToneStretchLevels& levels) {
    const int32_t W = RegionW(brightness), H = RegionH(brightness);
    const int32_t minLow = params.nMinLowLevel, maxHigh = params.nMaxHighLevel;
    // N bins cover the levels minLow..maxHigh, for example 16..240 gives 225 bins. An empty or
    // inverted range leaves levels unchanged.
    const int32_t N = maxHigh - minLow + 1;
    if (N <= 0) {
        printf("HistStatDarkBright: no level bins (%d..%d), levels kept\n", minLow, maxHigh);
        return false;
    }
    if (brightness.m_pData == nullptr || darkest.m_pData == nullptr || brightest.m_pData == nullptr || W <= 0 ||
        H <= 0 || RegionW(darkest) < W || RegionW(brightest) < W) {
        printf("HistStatDarkBright: images missing or smaller than the brightness image, levels kept\n");
        return false;
    }
    // 1. Luma histograms of both exposures, one pair of partial tables per thread.
    int32_t partA[kTeam][256], partB[kTeam][256];
    memset(partA, 0, sizeof(partA));
    memset(partB, 0, sizeof(partB));
    // Each member t counts into its own partial tables, so no counter is shared between threads.
    // Only the first sample of each pixel is counted.
    xlqpar::ParallelRegion(kTeam, [&](int t, int n) {
        xlqpar::TeamLoopDynamic(0, H, xlqpar::BalancedChunk(H, n), [&](int64_t y_) {
            const int32_t y = (int32_t)y_;
            const unsigned char* a = darkest.GetRow(y);
            const unsigned char* b = brightest.GetRow(y);
            const int64_t da = darkest.m_nDim, db = brightest.m_nDim;
            for (int32_t x = 0; x < W; ++x) {
                partA[t][a[x * da]]++;
                partB[t][b[x * db]]++;
            }
        });
    });
    int32_t A[256], B[256];
    for (int32_t i = 0; i < 256; ++i) {
        A[i] = partA[0][i] + partA[1][i] + partA[2][i] + partA[3][i];
        B[i] = partB[0][i] + partB[1][i] + partB[2][i] + partB[3][i];
    }
    // 2. Tail counts, night before face before the default.
    const int32_t D = bNight ? params.nDarkPercetageNight : (bFace ? params.nDarkPercetageFace : params.nDarkPercetage);
    const int32_t Hf = bNight ? params.nHLPercetageNight : (bFace ? params.nHLPercetageFace : params.nHLPercetage);
    // The percentages are fractions of 65536. For example, 1,000,000 pixels at D = 655 gives
    // 655,000,000 >> 16 = 9994 pixels.
    const int64_t darkCount = ((int64_t)pixelCount * D) >> 16;
    const int64_t brightCount = ((int64_t)pixelCount * Hf) >> 16;
    // 3. Percentile indices.
    int32_t e = 256, nb = -1;
    int64_t acc = 0;
    // e is the first luma bin of the bright exposure at which the running count passes darkCount.
    // It stays 256 if no bin does.
    for (int32_t i = 0; i < 256; ++i)
        if ((acc += B[i]) > darkCount) {
            e = i;
            break;
        }
    acc = 0;
    // nb is found the same way from the top of the dark exposure's histogram. It stays -1 if no
    // bin passes.
    for (int32_t i = 255; i >= 0; --i)
        if ((acc += A[i]) > brightCount) {
            nb = i;
            break;
        }
    printf("i %i j %i\n", e, nb);
    // 4. Level statistics.
    Table part((size_t)kTeam * 2 * N);
    if (part.p == nullptr) {
        printf("HistStatDarkBright: out of memory, levels kept\n");
        return false;
    }
    xlqpar::ParallelRegion(kTeam, [&](int member, int) {
        int32_t* dark = part.p + (size_t)member * 2 * N;
        int32_t* bright = dark + N;
        xlqpar::TeamLoopDynamic(0, H, 8, [&](int64_t y_) {
            const int32_t y = (int32_t)y_;
            const short* v = brightness.GetRow(y);
            const unsigned char* a = darkest.GetRow(y);
            const unsigned char* b = brightest.GetRow(y);
            const int64_t dv = brightness.m_nDim, da = darkest.m_nDim, db = brightest.m_nDim;
            for (int32_t x = 0; x < W; ++x) {
                const int32_t s = v[x * dv];
                // Levels below minLow always go into dark bin 0, and levels above maxHigh into the
                // top bright bin. An in-range pixel counts as dark when the bright exposure is at
                // or below e, otherwise as bright when the dark exposure is at or above nb.
                // Otherwise it is not counted.
                if (s < minLow)
                    dark[0]++;
                else if (s > maxHigh)
                    bright[N - 1]++;
                else if (b[x * db] <= e)
                    dark[s - minLow]++;
                else if (a[x * da] >= nb)
                    bright[s - minLow]++;
            }
        });
    });
    // The totals are summed into member 0's slice, which is then read as the final dark and bright
    // tables.
    int32_t* dark = part.p;
    int32_t* bright = part.p + N;
    for (int32_t t = 1; t < kTeam; ++t)
        for (int32_t i = 0; i < N; ++i) {
            dark[i] += part.p[(size_t)t * 2 * N + i];
            bright[i] += part.p[(size_t)t * 2 * N + N + i];
        }
    // 5. Debug print.
    if (params.bDebugDumpEnable) {
        printf("Dark Hist Stat:\n");
        for (int32_t i = 0; i < N; ++i) printf("%i ", dark[i]);
        printf("\n");
        printf("Bright Hist Stat:\n");
        for (int32_t i = 0; i < N; ++i) printf("%i ", bright[i]);
        printf("\n");
    }
    // 6. Dark end point, scanning upwards.
    const int32_t disDark = params.nEndPointMaxNumDis[0] > 0 ? params.nEndPointMaxNumDis[0] : 1;
    const int32_t disBright = params.nEndPointMaxNumDis[1] > 0 ? params.nEndPointMaxNumDis[1] : 1;
    // Strict > keeps the lowest index among equal maxima.
    int32_t M = 0, p = 0;
    for (int32_t i = 0; i < N; ++i)
        if (dark[i] > M) M = dark[i], p = i;
    // T is the peak times 10 over the distance. For example, M = 400 and dis = 20 give T = 200,
    // half the peak. With a distance below 10, T exceeds M, no bin qualifies, and k stays -1.
    int64_t T = (10 * (int64_t)M) / disDark;
    int32_t k = -1;
    for (int32_t i = 0; i < N; ++i)
        if (dark[i] >= T) {
            k = i;
            break;
        }
    int32_t h;
    // The peak bin wins when it is not bin 0 and lies below the first qualifying bin. Without a
    // qualifying bin, the peak is compared against the luma percentile e instead.
    if (k >= 0)
        h = (p != 0 && p < k) ? p : k;
    else
        h = (p != 0 && p < e) ? p : e;
    // 7. Bright end point, scanning downwards.
    M = 0;
    int32_t q = 0;
    // Scanning downwards with strict >, q is the highest index among equal maxima.
    for (int32_t i = N - 1; i >= 0; --i)
        if (bright[i] > M) M = bright[i], q = i;
    T = (10 * (int64_t)M) / disBright;
    k = -1;
    for (int32_t i = N - 1; i >= 0; --i)
        if (bright[i] >= T) {
            k = i;
            break;
        }
    int32_t u;
    // Mirror of the dark rule: a non-zero peak above the highest qualifying bin wins. The fallback
    // uses nb.
    if (k >= 0)
        u = (q != 0 && q > k) ? q : k;
    else
        u = (q != 0 && q > nb) ? q : nb;
    // 8. Levels.
    levels.m_nLowLevelLimit = h + minLow;
    // The limit itself is stored unclamped. The target is clamped to [minLow, nMaxLowLevel], or
    // set to 0 when keeping dark detail is switched off.
    int32_t lowTarget = levels.m_nLowLevelLimit > params.nMaxLowLevel
                            ? params.nMaxLowLevel
                            : (levels.m_nLowLevelLimit > minLow ? levels.m_nLowLevelLimit : minLow);
    if (params.bKeepDarkDetailEnable == 0) lowTarget = 0;
    const int32_t L = u + minLow;
    int32_t highTarget = L > maxHigh ? maxHigh : (L > params.nMinHighLevel ? L : params.nMinHighLevel);
    if (params.bKeepHighLightDetailEnable == 0) highTarget = 255;
    // Each level moves towards its target by step/16 with rounding. For example, from 20 towards
    // 36 with step 4: (16 * 4 + 8) >> 4 = 4, giving 24.
    levels.m_nLowLevel += ((lowTarget - levels.m_nLowLevel) * params.nLowLevelStep + 8) >> 4;
    levels.m_nHighLevel += ((highTarget - levels.m_nHighLevel) * params.nHighLevelStep + 8) >> 4;
    return true;
}

// ---- Saturated and dark region statistics ----

namespace {

// Peak bin from a start bin (clamped into the histogram) and the first bin at which the
// cumulative weight reaches th (0 when bin 0 does, or no bin does).
void PeakAndPercentile(const int64_t* hist, int32_t bins, int32_t start, int64_t th, int32_t* peak, int32_t* pct) {
    // The peak search starts at the clamped start bin, and only a strictly larger bin replaces it,
    // so ties favour the start.
    int32_t K = start < 0 ? 0 : (start >= bins ? bins - 1 : start);
    if (hist[0] > hist[K]) K = 0;
    for (int32_t i = 1; i < bins; ++i)
        if (hist[i] > hist[K]) K = i;
    // P is the first bin at which the cumulative weight reaches th, counting bin 0's weight first.
    int32_t P = 0;
    int64_t cum = hist[0];
    if (cum < th)
        for (int32_t i = 1; i < bins; ++i)
            if ((cum += hist[i]) >= th) {
                P = i;
                break;
            }
    *peak = K;
    *pct = P;
}

struct RegionSums {
    int32_t ext[3];
    int64_t wsum = 0, bsum = 0;
};

// Makes one pass over the region. For each channel it finds the maximum (kMax) or minimum, with
// every extreme starting at 0. wsum is the total mask weight, and bsum is the weight times the
// largest of the three components, so bsum / wsum is the weighted mean of that largest component
// in both instantiations.
template <bool kMax>
RegionSums ScanRegion(const CMultiChannelImage& image, const CBasicImageArray<unsigned char>& mask) {
    RegionSums r;
    r.ext[0] = r.ext[1] = r.ext[2] = 0;
    const int32_t W = RegionW(image), H = RegionH(image);
    for (int32_t y = 0; y < H; ++y) {
        const short* p = image.GetRow(y);
        const unsigned char* m = mask.GetRow(y);
        for (int32_t x = 0; x < W; ++x, p += image.m_nDim) {
            int32_t mx = p[0];
            for (int32_t c = 0; c < 3; ++c) {
                if (kMax ? p[c] > r.ext[c] : p[c] < r.ext[c]) r.ext[c] = p[c];
                if (p[c] > mx) mx = p[c];
            }
            const int32_t w = m[(int64_t)x * mask.m_nDim];
            r.wsum += w;
            r.bsum += (int64_t)w * mx;
        }
    }
    return r;
}

// Mask-weighted histogram of the largest (kMax) or smallest colour component of every masked
// pixel: bin = component - offset, clamped into 0..last.
template <bool kMax>
void WeightedHistogram(const CMultiChannelImage& image, const CBasicImageArray<unsigned char>& mask, int64_t* hist,
                       int32_t offset, int32_t last) {
    const int32_t W = RegionW(image), H = RegionH(image);
    for (int32_t y = 0; y < H; ++y) {
        const short* p = image.GetRow(y);
        const unsigned char* m = mask.GetRow(y);
        for (int32_t x = 0; x < W; ++x, p += image.m_nDim) {
            const int32_t w = m[(int64_t)x * mask.m_nDim];
            // Zero-weight pixels are skipped. Out-of-range components fall into the first or last
            // bin.
            if (w == 0) continue;
            int32_t e = p[0];
            for (int32_t c = 1; c < 3; ++c) e = kMax ? (p[c] > e ? p[c] : e) : (p[c] < e ? p[c] : e);
            const int32_t b = e - offset;
            hist[b < 0 ? 0 : (b > last ? last : b)] += w;
        }
    }
}

// Smallest and largest of three estimates.
void Spread3(int32_t a, int32_t b, int32_t c, int32_t* lo, int32_t* hi) {
    *lo = a < b ? a : b;
    *hi = a > b ? a : b;
    if (c < *lo) *lo = c;
    if (c > *hi) *hi = c;
}

// Channels 0..2 of the region limited to [lo, hi], rows split statically over the team.
void LimitChannels(CMultiChannelImage& image, int32_t lo, int32_t hi) {
    const int32_t W = RegionW(image), H = RegionH(image);
    // Each row is processed independently in place, so the split over rows needs no locking.
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, H, [&](int64_t y_, int) {
        const int32_t y = (int32_t)y_;
        short* p = image.GetRow(y);
        for (int32_t x = 0; x < W; ++x, p += image.m_nDim)
            for (int32_t c = 0; c < 3; ++c) {
                // The upper limit is applied first, so if lo exceeded hi a pixel would end at lo.
                if (p[c] > hi) p[c] = (short)hi;
                if (p[c] < lo) p[c] = (short)lo;
            }
    });
}

// Requires pixel data, at least three channels, a non-empty region and a mask at least as wide as
// the image. Otherwise it prints the caller's name and refuses.
bool RegionUsable(const CMultiChannelImage& image, const CBasicImageArray<unsigned char>& mask, const char* who) {
    if (image.m_pData == nullptr || mask.m_pData == nullptr || image.m_nDim < 3 || RegionW(image) <= 0 ||
        RegionH(image) <= 0 || RegionW(mask) < RegionW(image) || RegionH(mask) <= 0) {
        printf("%s: image or mask missing or too small\n", who);
        return false;
    }
    return true;
}

}  // namespace

bool CheckMaxLevelStat(const ToneStatParams& params, CMultiChannelImage& image,
                       const CBasicImageArray<unsigned char>& mask) {
    if (!RegionUsable(image, mask, "CheckMaxLevelStat")) return false;
    const int32_t W = RegionW(image), H = RegionH(image);
    if (params.bDebugDumpEnable) {
        CGrayImage dump;
        // The dump multiplies each mask value by 15 so that small weights become visible in the
        // grey image.
        if (dump.Allocate(W, H, 1)) {
            for (int32_t y = 0; y < H; ++y) {
                const unsigned char* m = mask.GetRow(y);
                unsigned char* d = dump.GetRow(y);
                for (int32_t x = 0; x < W; ++x) d[x] = (unsigned char)(m[(int64_t)x * mask.m_nDim] * 15);
            }
            dump.SaveGrayBMP("Dump/SatuMaskInCheckMaxLevel_15Times.bmp");
        }
    }
    const RegionSums r = ScanRegion<true>(image, mask);
    int32_t top = r.ext[0] > r.ext[1] ? r.ext[0] : r.ext[1];
    if (r.ext[2] > top) top = r.ext[2];
    // T is at least 255, so the histogram always covers 0..255, and it grows when a channel
    // exceeds that.
    const int32_t T = top > 254 ? top : 255;
    printf("MAX=[%d,%d,%d]", r.ext[0], r.ext[1], r.ext[2]);
    int32_t level = T;
    // The statistics are used only when the mask weight exceeds a 256th of the pixel count, for
    // example 1200 for 640 x 480. Otherwise the level stays T.
    if (r.wsum > ((int64_t)W * H) / 256) {
        const int32_t S = (int32_t)(r.bsum / r.wsum);
        printf("SaturatedY=%d ", S);
        const int32_t bins = T + 1;
        int64_t* hist = new (std::nothrow) int64_t[bins]();
        if (hist == nullptr) {
            printf("CheckMaxLevelStat: out of memory\n");
            return false;
        }
        WeightedHistogram<true>(image, mask, hist, 0, T);
        int32_t K, P;
        // nSaturatePsThre is a fraction of 128. For example, wsum = 1000 and 64 give th = 500.
        PeakAndPercentile(hist, bins, S, (r.wsum * params.nSaturatePsThre) >> 7, &K, &P);
        delete[] hist;
        printf("PeakSaturatedY=%d ", K);
        printf("PtSaturatedY=%d@Ps%f%%", P, params.nSaturatePsThre * 100.0 / 128);
        int32_t lo, hi;
        Spread3(S, K, P, &lo, &hi);
        // The lowest estimate is taken when it is at least the rate percentage of the highest,
        // otherwise the highest. For example, lo = 200, hi = 240 and rate 90 give 20000 < 21600,
        // so 240.
        level = 100 * (int64_t)lo >= (int64_t)params.nPeakPtSaturateRateThre * hi ? lo : hi;
    }
    printf("MAXS=%d\n", level);
    // The level is clamped to [nMinHighLevel, nMaxHighLevel]. If the bounds cross, the maximum
    // wins.
    int32_t clip = level < params.nMinHighLevel ? params.nMinHighLevel : level;
    if (clip > params.nMaxHighLevel) clip = params.nMaxHighLevel;
    // Only an upper bound is applied, since -32768 is the smallest short.
    LimitChannels(image, -32768, clip);
    return true;
}

bool CheckMinLevelStat(const ToneStatParams& params, CMultiChannelImage& image,
                       const CBasicImageArray<unsigned char>& mask) {
    if (!RegionUsable(image, mask, "CheckMinLevelStat")) return false;
    const int32_t W = RegionW(image), H = RegionH(image);
    // The minimum pass also yields the weighted mean of the largest component, which serves as
    // DarkY.
    const RegionSums r = ScanRegion<false>(image, mask);
    int32_t F = r.ext[0] < r.ext[1] ? r.ext[0] : r.ext[1];
    if (r.ext[2] < F) F = r.ext[2];
    printf("MIN=[%i,%i,%i]", r.ext[0], r.ext[1], r.ext[2]);
    int32_t level = F;
    if (r.wsum > ((int64_t)W * H) / 256) {
        const int32_t Dm = (int32_t)(r.bsum / r.wsum);
        printf("DarkY=%i ", Dm);
        // F is at most 0 because the extremes start at 0. Bin 0 therefore holds value F, and there
        // are at least 256 bins.
        const int32_t bins = 256 - F;
        int64_t* hist = new (std::nothrow) int64_t[bins]();
        if (hist == nullptr) {
            printf("CheckMinLevelStat: out of memory\n");
            return false;
        }
        WeightedHistogram<false>(image, mask, hist, F, 255 - F);
        printf("\n");
        // The histogram is printed whether or not dumping is enabled.
        for (int32_t i = 0; i < bins; ++i) printf("%i ", (int32_t)hist[i]);
        printf("\n");
        int32_t K, P;
        // The start and the results are offsets from F and are shifted back into levels after the
        // search.
        PeakAndPercentile(hist, bins, Dm - F, (r.wsum * params.nDarkPsThre) >> 7, &K, &P);
        delete[] hist;
        K += F;
        P += F;
        printf("PeakDarkY=%i ", K);
        printf("PtDarkY=%d@Ps%f%%", P, params.nDarkPsThre * 100.0 / 128);
        int32_t lo, hi;
        Spread3(Dm, K, P, &lo, &hi);
        // The lower estimate is kept when its distance from 256, scaled by the rate, exceeds the
        // higher estimate's distance times 100. For example, lo = 10, hi = 40 and rate 80 give
        // 19680 <= 21600, so 40.
        level = (int64_t)(256 - lo) * params.nPeakPtDarkRateThre > (int64_t)(256 - hi) * 100 ? lo : hi;
    }
    printf("MINS=%i\n", level);
    int32_t raise = level < params.nMinLowLevel ? params.nMinLowLevel : level;
    if (raise > params.nMaxLowLevel) raise = params.nMaxLowLevel;
    // Only a lower bound is applied, raising dark components to the clamped level.
    LimitChannels(image, raise, 32767);
    return true;
}

// ---- Face histograms ----

namespace {

// Builds a histogram of one sample per pixel inside the face rectangle and trims a percentage of
// pixels from each end. Without pixels, the range stays [128, 128].
template <typename T, int kBins>
void FaceHistogram(const ToneStatParams& params, const ToneFaceRect& face, const CBasicImageArray<T>& image,
                   const CBasicImageArray<unsigned char>& mask, int32_t range[2], int32_t offset) {
    range[0] = range[1] = 128;
    int32_t hist[kBins];
    memset(hist, 0, sizeof(hist));
    int64_t n = 0;
    if (image.m_pData != nullptr && mask.m_pData != nullptr && RegionH(image) > 0 && RegionH(mask) > 0) {
        // The rectangle is read only inside the image's and the mask's columns.
        const int32_t x0 = face.x0 < 0 ? 0 : face.x0;
        int32_t x1 = face.x1 < RegionW(image) - 1 ? face.x1 : RegionW(image) - 1;
        // The mask is local to the rectangle: its column is x - face.x0 and its row is y -
        // face.y0, so x1 is also limited to the mask's width.
        if (x1 - face.x0 > RegionW(mask) - 1) x1 = face.x0 + RegionW(mask) - 1;
        for (int32_t y = face.y0; y <= face.y1; ++y) {
            const unsigned char* m = mask.GetRow(y - face.y0);
            const T* p = image.GetRow(y);
            for (int32_t x = x0; x <= x1; ++x) {
                // Only fully set mask pixels (255) count.
                if (m[(int64_t)(x - face.x0) * mask.m_nDim] != 255) continue;
                int32_t b = (int32_t)p[(int64_t)x * image.m_nDim];
                // With an offset or a wider table, values are shifted by the offset and wrapped to
                // 16 bits before clamping into 0..kBins-1. Bytes with no offset already fit.
                if (offset != 0 || kBins != 256) b = (int16_t)(b - offset);
                b = b < 0 ? 0 : (b > kBins - 1 ? kBins - 1 : b);
                hist[b]++;
                ++n;
            }
        }
    }
    if (params.bDebugDumpEnable) {
        printf("Fusion Face Histogram: \n");
        for (int32_t i = 0; i < kBins; ++i) printf("%i ", hist[i]);
        printf("\n");
    }
    // For example, n = 1000 and a drop rate of 5 give cutLow = 50, so range[0] is the first bin at
    // which the running count passes 50.
    const int64_t cutLow = n * params.nFaceHistDropLowLightRate / 100;
    const int64_t cutHigh = n * params.nFaceHistDropHighLightRate / 100;
    int64_t acc = 0;
    for (int32_t i = 0; i < kBins; ++i)
        if ((acc += hist[i]) > cutLow) {
            range[0] = i + offset;
            break;
        }
    acc = 0;
    for (int32_t i = kBins - 1; i >= 0; --i)
        if ((acc += hist[i]) > cutHigh) {
            range[1] = i + offset;
            break;
        }
    printf("Fusion Face Intensity = [%i,%i]\n", range[0], range[1]);
}

}  // namespace

void FusionFaceHistogramWide(const ToneStatParams& params, const ToneFaceRect& face,
                             const CBasicImageArray<short>& image, const CBasicImageArray<unsigned char>& mask,
                             int32_t range[2]) {
    FaceHistogram<short, 512>(params, face, image, mask, range, params.nMinLowLevel);
}

void FusionFaceHistogramByte(const ToneStatParams& params, const ToneFaceRect& face,
                             const CBasicImageArray<unsigned char>& image, const CBasicImageArray<unsigned char>& mask,
                             int32_t range[2]) {
    FaceHistogram<unsigned char, 256>(params, face, image, mask, range, 0);
}

// ---- Curve helpers ----

void BuildSRGBCurveNodes(const int32_t nodes[16], int32_t values[16]) {
    // Each node is normalised by the last node, passed through the sRGB encoding, and scaled by
    // 256 with rounding.
    const double F = nodes[15];
    for (int32_t k = 0; k < 15; ++k) {
        const double t = F != 0.0 ? nodes[k] / F : 0.0;
        const double e = t > 0.0031308 ? 1.055 * pow(t, 1.0 / 2.4) - 0.055 : 12.92 * t;
        values[k] = (int32_t)(256.0 * e + 0.5);
    }
    // The last entry is a slope rather than a value: the rise from values[14] to 256, times 256,
    // over the last segment's width. For example, 240 and a width of 100 give 16 * 256 / 100 = 40.
    values[15] = nodes[15] != nodes[14] ? ((256 - values[14]) * 256) / (nodes[15] - nodes[14]) : 0;
}

// Returns 0 for a zero divisor, so zero-width segments add nothing. Otherwise it truncates towards
// zero.
static int32_t DivOrZero(int64_t a, int64_t b) { return b != 0 ? (int32_t)(a / b) : 0; }

int32_t EvalCurveNodes(int32_t x, const int32_t values[16], const int32_t nodes[15], int32_t end) {
    // Below the first node, the curve is a line from the origin to values[0].
    if (x < nodes[0]) return DivOrZero((int64_t)x * values[0], nodes[0]);
    for (int32_t k = 1; k < 15; ++k)
        if (x < nodes[k])
            return values[k - 1] +
                   DivOrZero((int64_t)(x - nodes[k - 1]) * (values[k] - values[k - 1]), nodes[k] - nodes[k - 1]);
    // Beyond the last inner node, values[15] is the value reached at end, interpolated linearly
    // from values[14].
    return values[14] + DivOrZero((int64_t)(x - nodes[14]) * (values[15] - values[14]), end - nodes[14]);
}

// Base value and product of the fixed layout, the product already shifted by its segment's width.
static void FixedSegment(int32_t x, const int32_t nodes[16], const int32_t values[16], int32_t* base,
                         int32_t* product) {
    // Instead of dividing by a segment width, the product is shifted right by this table's entry
    // for its segment. Below nodes[0] it is not shifted.
    static const int32_t kWidthExp[16] = {0, 0, 1, 2, 1, 1, 1, 1, 1, 1, 2, 2, 3, 3, 3, 4};
    if (x < nodes[0]) {
        *base = 0;
        *product = x * values[0];
        return;
    }
    for (int32_t k = 1; k < 15; ++k)
        if (x < nodes[k]) {
            *base = values[k - 1];
            *product = ((values[k] - values[k - 1]) * (x - nodes[k - 1])) >> kWidthExp[k];
            return;
        }
    *base = values[14];
    *product = ((x - nodes[14]) * values[15]) >> kWidthExp[15];
}

uint32_t EvalCurveNodesFixed(const FixedCurveLayout& owner, int32_t x, const int32_t nodes[16],
                             const int32_t values[16]) {
    int32_t b, p;
    FixedSegment(x, nodes, values, &b, &p);
    // The product is shifted by the layout's nShift, then divided by 16 with rounding. For
    // example, p = 200 and nShift = 2 give ((50 + 8) >> 4) = 3 added to the base.
    return (uint32_t)(b + (((p >> owner.nShift) + 8) >> 4));
}

uint32_t EvalCurveNodesFixedCarry(const FixedCurveLayout& owner, int32_t x, const int32_t nodes[16],
                                  const int32_t values[16], int32_t* carry) {
    int32_t b, p;
    FixedSegment(x, nodes, values, &b, &p);
    // The carry from the previous call is added before truncation. The bits selected by nCarryMask
    // are kept for the next call, so successive calls pass the truncated part along. For example,
    // nShift 2, t = 100 and a mask of 63 add 1 to the base and carry 36.
    const int32_t t = p + *carry;
    *carry = (int32_t)((uint32_t)t & owner.nCarryMask);
    return (uint32_t)(b + (t >> (owner.nShift + 4)));
}
