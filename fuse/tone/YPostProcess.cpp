/*
 * Finishes the half-size fused luma, taking it from signed 16-bit levels to an 8-bit image.
 * CheckMaxLevel and CheckMinLevel measure a saturation level and a dark level from mask-weighted
 * statistics and clip channel 0 to them in place. StretchYPostProcess drives the whole path. It
 * shifts the luma, by the face ranges before the level search or towards a reference band after
 * it. It then updates the levels, derives two contrast gammas, builds a tone table and maps the
 * luma through it into the output, with optional local contrast. The row kernels give each row to
 * ParallelForDynamic as one work item, and each writes only its own row. Debug dumps write BMPs
 * only when bDebugDumpEnable is set.
 */
#include "fuse/tone/YPostProcess.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "fuse/core/DebugLog.h"
#include "fuse/core/ImageAlloc.h"
#include "fuse/core/ParallelFor.h"
#include "fuse/tone/ColourStretch.h"
#include "fuse/tone/LocalAutoCurveFilter.h"
#include "fuse/tone/ToneInternal.h"

namespace {

// kMax picks the direction. With level 240, true lowers a sample of 250 to 240, and false raises a
// sample of 10 to 240. The stride between samples comes from job->nDim, not from the image.
template <bool kMax>
void ClampLevelRows(const LevelClampJob* job) {
    if (job == nullptr || job->image == nullptr || job->image->m_pData == nullptr) return;
    CBasicImageArray<short>& img = *job->image;
    const int32_t W = job->nWidth, dim = job->nDim, level = job->level;
    xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, job->nHeight, 1, [&](int64_t y_, int) {
        const int32_t y = (int32_t)y_;
        short* r = img.GetRow(y);
        for (int32_t x = 0; x < W; ++x) {
            short& s = r[(size_t)x * dim];
            if (kMax ? s > level : s < level) s = (short)level;
        }
    });
}

// op receives the 16-bit sample and its x and y, and its int32 result is clamped to 0..255 before
// the byte is stored. If any image or its data is null, nothing is written.
template <typename Op>
void ShortToByteRows(const CBasicImageArray<short>* in, CBasicImageArray<unsigned char>* out, int32_t W, int32_t H,
                     Op op) {
    if (in == nullptr || out == nullptr || in->m_pData == nullptr || out->m_pData == nullptr) return;
    xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, H, 1, [&](int64_t y_, int) {
        const int32_t y = (int32_t)y_;
        const short* s = in->GetRow(y);
        unsigned char* o = out->GetRow(y);
        for (int32_t x = 0; x < W; ++x)
            o[(size_t)x * out->m_nDim] = (uint8_t)ClampTo<int32_t>(op(s[(size_t)x * in->m_nDim], x, y), 0, 255);
    });
}

// Working images of the dumps; a path that is not written costs only that dump.
void DumpShiftGroup(const YPostProcessParams& p, CMultiChannelImage& luma, const CMultiChannelImage& hf, int32_t W,
                    int32_t H) {
    if (!p.stat.bDebugDumpEnable) return;
    CGrayImage tmp;
    // If the temporary cannot be allocated, all three dumps are skipped without a message.
    if (!ReallocGrayImage(&tmp, W, H)) return;
    PairToByteJob pair = {&luma, &hf, &tmp, W, H};
    AddToByteRows(&pair);
    tmp.SaveGrayBMP("Dump/PostProcessYShifted.bmp");
    ToByteJob one = {&luma, &tmp, W, H};
    HalfToByteRows(&one);
    tmp.SaveGrayBMP("Dump/PostProcessYShiftedStretchHalf.bmp");
    HalfShift128ToByteRows(&one);
    tmp.SaveGrayBMP("Dump/PostProcessYShiftedStretchHalfShift128.bmp");
}

// The shift wraps modulo 2^16 instead of saturating (see AddYShiftRows).
void AddShift(CMultiChannelImage& luma, int32_t W, int32_t H, int32_t s) {
    YShiftAddJob job = {&luma, W, H, s};
    AddYShiftRows(&job);
}

// First index i >= 1 whose running sum from bin 0 reaches t; 0 when bin 0 already does or none does.
int32_t PointAtRate(const int64_t* hist, int32_t last, int64_t t) {
    // Example: with hist {5,3,2} and t = 9, the running sum is 8 at bin 1 and 10 at bin 2, so the
    // result is 2. A total that never reaches t also returns 0, which cannot be told apart from
    // bin 0.
    if (hist[0] >= t) return 0;
    int64_t run = hist[0];
    for (int32_t i = 1; i <= last; ++i) {
        run += hist[i];
        if (run >= t) return i;
    }
    return 0;
}

// Peak bin: the start bin when bin 0 does not exceed it, then every strictly larger bin.
int32_t PeakBin(const int64_t* hist, int32_t last, int32_t startBin) {
    startBin = ClampTo(startBin, 0, last);
    // Ties keep the earlier winner, because the test is strict. With hist {4,7,7} and startBin 2,
    // P starts at 2 and bin 1 does not replace it.
    int32_t P = hist[0] <= hist[startBin] ? startBin : 0;
    for (int32_t i = 1; i <= last; ++i)
        if (hist[i] > hist[P]) P = i;
    return P;
}

// S is the sum of value times weight and U the sum of weights. extreme starts at 0, so a maximum
// is never below 0 and a minimum never above 0.
struct MaskSums {
    int64_t S = 0, U = 0;
    int32_t extreme = 0;
};

template <bool kMax>
MaskSums FirstPass(const CMultiChannelImage& image, const CBasicImageArray<unsigned char>& mask, int32_t W,
                   int32_t H) {
    MaskSums r;
    for (int32_t y = 0; y < H; ++y) {
        const short* s = image.GetRow(y);
        const unsigned char* m = mask.GetRow(y);
        for (int32_t x = 0; x < W; ++x) {
            const int32_t v = s[(size_t)x * image.m_nDim], w = m[(size_t)x * mask.m_nDim];
            r.S += (int64_t)v * w;
            r.U += w;
            // The extreme is taken over every pixel, whatever its mask weight.
            if (kMax ? v > r.extreme : v < r.extreme) r.extreme = v;
        }
    }
    return r;
}

// Mask-weighted histogram of channel 0 over bins 0..last, bin = v - offset limited to the bins;
// null when the allocation fails.
int64_t* MaskedLevelHistogram(const CMultiChannelImage& image, const CBasicImageArray<unsigned char>& mask,
                              int32_t W, int32_t H, int32_t offset, int32_t last) {
    // The trailing () zero-fills the last + 1 bins.
    int64_t* hist = new (std::nothrow) int64_t[(size_t)last + 1]();
    if (hist == nullptr) return nullptr;
    for (int32_t y = 0; y < H; ++y) {
        const short* s = image.GetRow(y);
        const unsigned char* m = mask.GetRow(y);
        for (int32_t x = 0; x < W; ++x) {
            const int32_t w = m[(size_t)x * mask.m_nDim];
            // Values outside offset..offset+last go into the first or last bin. Pixels with weight
            // 0 are not counted.
            if (w > 0) hist[ClampTo(s[(size_t)x * image.m_nDim] - offset, 0, last)] += w;
        }
    }
    return hist;
}

// Writes the largest and the smallest of the three values.
void LowHigh(int32_t a, int32_t b, int32_t c, int32_t* lo, int32_t* hi) {
    *hi = a > b ? (a > c ? a : c) : (b > c ? b : c);
    *lo = a < b ? (a < c ? a : c) : (b < c ? b : c);
}

bool LevelCheckInputs(const char* who, const CMultiChannelImage& image, const CBasicImageArray<unsigned char>& mask) {
    const int32_t W = RegionW(image), H = RegionH(image);
    if (image.m_pData == nullptr || W <= 0 || H <= 0 || !CoversRegion(mask, W, H, 1)) {
        printf("%s: image or mask missing or smaller than the image, levels kept\n", who);
        return false;
    }
    return true;
}

}  // namespace

void ClampMaxLevelRows(const LevelClampJob* job) { ClampLevelRows<true>(job); }
void ClampMinLevelRows(const LevelClampJob* job) { ClampLevelRows<false>(job); }

// Each row is one parallel item, with a stride of img.m_nDim.
void AddYShiftRows(const YShiftAddJob* job) {
    if (job == nullptr || job->image == nullptr || job->image->m_pData == nullptr) return;
    CBasicImageArray<short>& img = *job->image;
    const int32_t W = job->nWidth, shift = job->shift;
    xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, job->nHeight, 1, [&](int64_t y_, int) {
        const int32_t y = (int32_t)y_;
        short* r = img.GetRow(y);
        for (int32_t x = 0; x < W; ++x) {
            short& s = r[(size_t)x * img.m_nDim];
            // The sum is formed in unsigned 32 bits, so it never overflows as signed. The low 16
            // bits are kept: 32767 + 1 becomes 32768, which reads back as -32768.
            s = (short)(uint16_t)((uint32_t)(int32_t)s + (uint32_t)shift);
        }
    });
}

void AddToByteRows(const PairToByteJob* job) {
    if (job == nullptr || job->second == nullptr) return;
    const CBasicImageArray<short>* hf = static_cast<const CBasicImageArray<short>*>(job->second);
    if (hf->m_pData == nullptr) return;
    ShortToByteRows(job->first, job->output, job->nWidth, job->nHeight, [hf](int32_t s, int32_t x, int32_t y) {
        // The sum is wrapped to int16 before clamping. 200 + 100 gives 255, and 20 + (-30) gives
        // 0.
        return (int32_t)(int16_t)(uint16_t)(s + hf->GetRow(y)[(size_t)x * hf->m_nDim]);
    });
}

void HalfToByteRows(const ToByteJob* job) {
    if (job == nullptr) return;
    ShortToByteRows(job->input, job->output, job->nWidth, job->nHeight,
                    [](int32_t s, int32_t, int32_t) { return s / 2; });
}

void HalfShift128ToByteRows(const ToByteJob* job) {
    if (job == nullptr) return;
    ShortToByteRows(job->input, job->output, job->nWidth, job->nHeight,
                    [](int32_t s, int32_t, int32_t) { return s / 2 + 128; });
}

void StretchYByLUTRows(const StretchLUTJob* job) {
    if (job == nullptr || job->context == nullptr || job->table == nullptr) return;
    const int32_t low = job->context->m_nLowLevel, high = job->context->m_nHighLevel;
    // An inverted range returns without touching the output.
    if (high < low) return;
    const int16_t* table = job->table;
    ShortToByteRows(job->input, job->output, job->nWidth, job->nHeight, [=](int32_t s, int32_t, int32_t) {
        // With low 20 and high 230, s = 10 reads entry 0, s = 100 entry 80, and s = 250 entry 210,
        // the last one.
        const int32_t i = s < low ? 0 : (s > high ? high - low : s - low);
        return (int32_t)table[i];
    });
}

void AddHFToByteRows(const PairToByteJob* job) {
    if (job == nullptr || job->second == nullptr) return;
    const CBasicImageArray<unsigned char>* y8 = static_cast<const CBasicImageArray<unsigned char>*>(job->second);
    if (y8->m_pData == nullptr) return;
    ShortToByteRows(job->first, job->output, job->nWidth, job->nHeight, [y8](int32_t hf, int32_t x, int32_t y) {
        // Here first is the signed high frequency and second the 8-bit luma; the sum wraps to
        // int16 and is then clamped.
        return (int32_t)(int16_t)(uint16_t)(y8->GetRow(y)[(size_t)x * y8->m_nDim] + hf);
    });
}

bool CheckMaxLevel(const ToneStatParams& params, CMultiChannelImage& image,
                   const CBasicImageArray<unsigned char>& mask, uint8_t& done, ToneStretchLevels& levels) {
    done = 0;
    if (!LevelCheckInputs("CheckMaxLevel", image, mask)) return false;
    const int32_t W = RegionW(image), H = RegionH(image);
    printf("CheckMaxLevel nWidth = %d nHeight = %d nDim = %d \n", W, H, image.m_nDim);
    if (params.bDebugDumpEnable) {
        CGrayImage m15;
        if (ReallocGrayImage(&m15, W, H)) {
            for (int32_t y = 0; y < H; ++y) {
                const unsigned char* m = mask.GetRow(y);
                unsigned char* o = m15.GetRow(y);
                // Weights are multiplied by 15 in unsigned char arithmetic for the dump.
                for (int32_t x = 0; x < W; ++x) o[x] = (unsigned char)(m[(size_t)x * mask.m_nDim] * 15);
            }
            m15.SaveGrayBMP("Dump/SatuMaskInCheckMaxLevel_15Times.bmp");
        }
    }
    Tic();
    const MaskSums f = FirstPass<true>(image, mask, W, H);
    Toc("---- MaxBGR ----");
    const int32_t MAX = f.extreme;
    printf("MAX=%d \n", MAX);
    Tic();
    int32_t MAXS;
    // The mask is sparse when its total weight is at most W*H/256: for 640x480, that is 1200. Then
    // no histogram is built, and the level is at least 255.
    if (f.U <= ((int64_t)W * H) / 256) {
        MAXS = MAX > 254 ? MAX : 255;
    } else {
        // last is at least 255, and MAX is the largest sample, so no value lands beyond the
        // histogram.
        const int32_t last = MAX > 255 ? MAX : 255;
        int64_t* hist = MaskedLevelHistogram(image, mask, W, H, 0, last);
        if (hist == nullptr) {
            Toc("---- check MaxBGR ----");
            printf("CheckMaxLevel: no memory for %d histogram bins, levels kept\n", last + 1);
            return false;
        }
        done = 1;
        // U is positive on this branch, so the mask-weighted mean is defined.
        const int32_t M = (int32_t)(f.S / f.U);
        const int32_t P = PeakBin(hist, last, M);
        // nSaturatePsThre is a rate in 128ths. With U = 10000 and a rate of 64, t is 5000, so T is
        // the weighted median level.
        const int32_t T = PointAtRate(hist, last, (f.U * params.nSaturatePsThre) >> 7);
        delete[] hist;
        printf("PeakSaturatedY=%d \n", P);
        printf("PtSaturatedY=%d@Ps%f%% \n", T, (double)params.nSaturatePsThre * 100.0 / 128.0);
        int32_t lo, hi;
        LowHigh(M, P, T, &lo, &hi);
        // The lowest estimate is taken when it is at least nPeakPtSaturateRateThre percent of the
        // highest. For M=200, P=230, T=220 and a threshold of 90, 20000 < 20700 gives 230; with
        // 85, 20000 >= 19550 gives 200.
        MAXS = (int64_t)lo * 100 >= (int64_t)hi * params.nPeakPtSaturateRateThre ? lo : hi;
    }
    Toc("---- check MaxBGR ----");
    printf("MAXS=%d \n", MAXS);
    // The upper limit is applied last, so it wins if the limits cross.
    if (MAXS < params.nMinHighLevel) MAXS = params.nMinHighLevel;
    if (MAXS > params.nMaxHighLevel) MAXS = params.nMaxHighLevel;
    levels.m_nHighLevel = MAXS;
    Tic();
    LevelClampJob job = {&image, W, H, MAXS, image.m_nDim};
    ClampMaxLevelRows(&job);
    Toc("---- MinRGB  ----");
    return true;
}

bool CheckMinLevel(const ToneStatParams& params, CMultiChannelImage& image,
                   const CBasicImageArray<unsigned char>& mask, uint8_t& done, ToneStretchLevels& levels) {
    done = 0;
    if (!LevelCheckInputs("CheckMinLevel", image, mask)) return false;
    const int32_t W = RegionW(image), H = RegionH(image);
    Tic();
    const MaskSums f = FirstPass<false>(image, mask, W, H);
    Toc("---- MinBGR 0----");
    const int32_t MIN = f.extreme;
    printf("MIN=%i \n", MIN);
    Tic();
    int32_t MINS;
    // A sparse dark mask keeps the plain minimum, which is never above 0.
    if (f.U <= ((int64_t)W * H) / 256) {
        MINS = MIN;
    } else {
        // MIN <= 0, so the histogram spans levels MIN..255 with at least 256 bins. Values above
        // 255 collect in the last bin.
        const int32_t last = 255 - MIN;
        const int32_t M = (int32_t)(f.S / f.U);
        printf("DarkY=%i \n", M);
        Tic();
        int64_t* hist = MaskedLevelHistogram(image, mask, W, H, MIN, last);
        if (hist == nullptr) {
            Toc("---- check MinBGR  ----");
            // Uses the same two Toc labels as the successful path, which follows two Tic calls.
            Toc("---- check MinBGR Done ----");
            printf("CheckMinLevel: no memory for %d histogram bins, levels kept\n", last + 1);
            return false;
        }
        done = 1;
        Toc("---- check MinBGR  ----");
        // PeakBin and PointAtRate work in bin indices, so the start is M - MIN, and MIN is added
        // back to give levels.
        const int32_t P = MIN + PeakBin(hist, last, M - MIN);
        const int32_t T = MIN + PointAtRate(hist, last, (f.U * params.nDarkPsThre) >> 7);
        delete[] hist;
        printf("PeakDarkY=%i \n", P);
        printf("PtDarkY=%d@Ps%f%% \n", T, (double)params.nDarkPsThre * 100.0 / 128.0);
        int32_t lo, hi;
        LowHigh(M, P, T, &lo, &hi);
        // The lowest estimate is taken when its distance from 256, scaled by nPeakPtDarkRateThre
        // percent, exceeds the highest estimate's distance. For lo=20, hi=40, a threshold of 95
        // gives 22420 > 21600, so 20; a threshold of 90 gives 21240, so the middle estimate is
        // used.
        if ((int64_t)(256 - lo) * params.nPeakPtDarkRateThre > (int64_t)(256 - hi) * 100) {
            MINS = lo;
        } else {
            // The middle estimate, taken in the order M, T, P.
            MINS = MIN;
            // When two estimates tie with lo or hi, no entry can qualify, and MINS stays MIN.
            // Example: M=T=30 and P=50.
            const int32_t order[3] = {M, T, P};
            for (int32_t k = 0; k < 3; ++k)
                if (order[k] != lo && order[k] != hi) {
                    MINS = order[k];
                    break;
                }
        }
    }
    Toc("---- check MinBGR Done ----");
    printf("MINS=%i\n", MINS);
    // The upper limit is applied last, so it wins if the limits cross.
    if (MINS < params.nMinLowLevel) MINS = params.nMinLowLevel;
    if (MINS > params.nMaxLowLevel) MINS = params.nMaxLowLevel;
    levels.m_nLowLevel = MINS;
    Tic();
    LevelClampJob job = {&image, W, H, MINS, image.m_nDim};
    ClampMinLevelRows(&job);
    Toc("---- MAX nMINS----");
    return true;
}

// Only the shared key part and the two given fields are assigned. Any other field of hp keeps the
// value its declaration gives it.
HistLevelParams ToHistLevelParams(const ToneStatParams& s, int32_t nHistStatType, int32_t bAddHighFrequency) {
    HistLevelParams hp;
    static_cast<ToneLevelKeys&>(hp) = s;  // the keys the two records share
    hp.nHistStatType = nHistStatType;
    hp.bAddHighFrequency = bAddHighFrequency;
    return hp;
}

namespace {

// Capped counts of bins [b0, b1] of the level histogram: n and the index-weighted sum t.
void CappedSide(const int32_t* hist, int32_t b0, int32_t b1, int64_t* n, int64_t* t) {
    *n = 0;
    *t = 0;
    for (int32_t i = b0; i <= b1; ++i) {
        // Capping each bin at 20000 bounds how much one crowded level can pull the mean.
        const int64_t c = hist[i] < 20000 ? hist[i] : 20000;
        *n += c;
        *t += (int64_t)i * c;
    }
}

// The high bits of score pick node i, and the low 4 bits interpolate towards node i+1 in
// sixteenths. Dividing by 1600 (16 x 100) turns the percent nodes into a gamma. Score 40 gives the
// average of nodes 2 and 3 over 100. From 128 upward, node 8 is used alone.
float GammaNode(const int32_t nodes[9], int32_t score) {
    int32_t i = score >> 4;
    const int32_t f = score & 15;
    i = ClampTo(i, 0, 8);
    const int32_t j = i < 8 ? i + 1 : 8;
    return (float)(f * nodes[j] + (16 - f) * nodes[i]) / 1600.0f;
}

// Anchor list insertion: before the first entry greater than v; not at all when v is not below the
// last entry.
void InsertAnchor(int32_t* list, int32_t& n, int32_t v) {
    // The list has room for 4 entries, so an insertion is made only when n is 1..3. Inserting 60
    // into {0,255} gives {0,60,255}, and then 200 gives {0,60,200,255}.
    if (n <= 0 || n >= 4 || v >= list[n - 1]) return;
    int32_t k = 0;
    while (k < n && list[k] <= v) ++k;
    for (int32_t j = n; j > k; --j) list[j] = list[j - 1];
    list[k] = v;
    ++n;
}

}  // namespace

void PostProcessContrastGamma(const YPostProcessParams& p, const int32_t* hist, float* gL, float* gH) {
    // Bin i holds level i + Lm. The dark side covers levels Lm..127 and the bright side levels
    // 129..nMaxHighLevel; level 128 is in neither.
    const int32_t Lm = p.stat.nMinLowLevel, last = p.stat.nMaxHighLevel - Lm;
    *gL = 1.0f;
    *gH = 1.0f;
    int32_t darkScore = 0;
    if (Lm < 128) {
        int64_t n, t;
        CappedSide(hist, 0, (127 - Lm) < last ? 127 - Lm : last, &n, &t);
        // With under 1000 capped counts, gL stays 1. darkScore then holds the raw weighted sum,
        // which only reaches the log line.
        if (n < 1000) {
            darkScore = (int32_t)t;
        } else {
            // darkScore is the capped mean level. A negative mean uses node 0 directly.
            darkScore = (int32_t)(t / n) + Lm;
            *gL = darkScore < 0 ? (float)p.nContrastBoostGammaLow[0] / 100.0f
                                : GammaNode(p.nContrastBoostGammaLow, darkScore);
        }
    }
    const int32_t b0 = 129 - Lm;
    // When Lm is above 129, the bright side has no bins, and gH stays 1.
    if (b0 >= 0 && b0 <= last) {
        int64_t n, t;
        CappedSide(hist, b0, last, &n, &t);
        if (n >= 1000) {
            const int32_t b = (int32_t)(t / n) + Lm;
            printf("Gamma Score %i %i\n", darkScore, b);
            *gH = GammaNode(p.nContrastBoostGammaHigh, b - 128);
            printf("Contrast Gamma %f %f\n", (double)*gL, (double)*gH);
            // When both gammas fall on the same side of 1, the one farther from 1 is kept and the
            // other becomes its reciprocal. For gL=0.9 and gH=0.8, gL becomes 1.25; for gL=1.1 and
            // gH=1.3, gL becomes about 0.769.
            if (*gL < 1.0f && *gH < 1.0f) {
                if (*gL >= *gH)
                    *gL = 1.0f / *gH;
                else
                    *gH = 1.0f / *gL;
            } else if (*gL > 1.0f && *gH > 1.0f) {
                if (*gL <= *gH)
                    *gL = 1.0f / *gH;
                else
                    *gH = 1.0f / *gL;
            }
        }
    }
    printf("Contrast Gamma Refined %f %f\n", (double)*gL, (double)*gH);
}

void LimitFaceStretchRate(const YPostProcessParams& p, const int32_t fused[2], int32_t best[2]) {
    const int32_t w = fused[1] - fused[0], bw = best[1] - best[0], mid = (best[0] + best[1]) / 2;
    // For fused {80,120} and a limit of 30, w=40, and integer percent gives hiW=52 and loW=28.
    const int32_t hiW = w + w * p.nYLinearStretchFaceRateThresMax / 100;
    const int32_t loW = w - w * p.nYLinearStretchFaceRateThresMin / 100;
    int32_t L;
    if (bw > hiW) {
        printf("Face Intensity Stretch Rate Too High!! Limit Rate to %f\n",
               1.0 + p.nYLinearStretchFaceRateThresMax / 100.0);
        L = hiW;
    } else if (bw < loW) {
        printf("Face Intensity Stretch Rate Too Low!! Limit Rate to %f\n",
               1.0 - p.nYLinearStretchFaceRateThresMin / 100.0);
        L = loW;
    } else {
        return;
    }
    // The range is re-centred on the best midpoint. Best {60,130} has width 70 > 52, so it becomes
    // {69,121}. An odd L loses one level because both halves truncate toward zero.
    best[0] = mid + (-L) / 2;
    best[1] = mid + L / 2;
}

void BuildPostProcessTable(int32_t n, const int32_t Ref[], const int32_t Fus[], int32_t low, int32_t high, float gL,
                           float gH, float R, float B, int16_t* table) {
    const int32_t size = high - low + 1;
    // Levels not reached by any Fus segment, such as those below Fus[0], keep 0.
    for (int32_t k = 0; k < size; ++k) table[k] = 0;
    auto shape = [&](float x) {
        float base;
        if (x <= 128.0f) {
            // Below 128, the curve is the gamma curve, but never above 2x. gL=1 gives x itself;
            // gL=2 at x=64 gives 90.5.
            const float c = 128.0f * powf(x / 128.0f, 1.0f / gL);
            base = 2.0f * x < c ? 2.0f * x : c;
        } else {
            const float c = 128.0f + 128.0f * powf((x - 128.0f) / 128.0f, 1.0f / gH);
            base = 2.0f * x < c ? 2.0f * x : c;
        }
        // A boost gamma of 0 makes the exponent infinite: (x / R)^inf is 0 below the range, so the
        // levels below R map to 0. The exponent is formed without dividing by zero.
        float factor = 1.0f;
        // Inside (0, R), the boost raises x to at most 2x. With R=64 and B=200, x=16 gives c=32,
        // so the factor is 2; B=100 leaves the factor at 1.
        if (R > x && x > 0.0f) {
            const float e = B != 0.0f ? 100.0f / B : HUGE_VALF;
            const float c = R * powf(x / R, e);
            factor = (2.0f * x < c ? 2.0f * x : c) / x;
        }
        return base * factor;
    };
    // Rounded and kept to the low 8 bits; a value with no integer (not a number) gives 0.
    auto lowByte = [](float v) -> int16_t {
        const float r = v + 0.5f;
        if (!(r > -9.0e18f && r < 9.0e18f)) return 0;  // beyond 2^63 the low 8 bits are 0 as well
        // Only the low 8 bits survive, so an out-of-range value wraps: -3 becomes 253 and 256
        // becomes 0.
        return (int16_t)((int64_t)r & 255);
    };
    // x is carried across segments rather than reset, so with Ref[0] = 0 each segment ends at its
    // Ref value. A skipped, non-increasing segment adds nothing to x.
    float x = 0.0f;
    for (int32_t j = 0; j + 1 < n; ++j) {
        if (Fus[j] >= Fus[j + 1]) continue;
        const float step = (float)(Ref[j + 1] - Ref[j]) / (float)(Fus[j + 1] - Fus[j]);
        for (int32_t k = Fus[j]; k < Fus[j + 1]; ++k) {
            // Only levels in [low, high) are written here; the entry for high is set after the
            // loop.
            if (k >= low && k < high) table[k - low] = lowByte(shape(x));
            x += step;
        }
    }
    table[size - 1] = 255;
}

bool StretchYPostProcess(const YPostProcessParams& p, ToneStretchLevels& levels, CMultiChannelImage& luma,
                         const CMultiChannelImage& hf, CGrayImage& output, const CGrayImage& reference,
                         const CGrayImage& satMask, const CGrayImage& darkMask, float expTime, uint8_t bFace,
                         const int32_t bestFace[2], const int32_t fusedFace[2], int32_t gain, int32_t ISO) {
    const ToneStatParams& st = p.stat;
    const int32_t W = RegionW(luma), H = RegionH(luma);
    // With nMinLowLevel 0 and nMaxHighLevel 255, there are 256 bins.
    const int32_t bins = st.nMaxHighLevel - st.nMinLowLevel + 1;
    if (luma.m_pData == nullptr || W <= 0 || H <= 0 || !CoversRegion(hf, W, H, 1) ||
        !CoversRegion(reference, W, H, 1) || !CoversRegion(satMask, W, H, 1) || !CoversRegion(darkMask, W, H, 1) ||
        bins < 1 || (bFace && (bestFace == nullptr || fusedFace == nullptr))) {
        printf("StretchYPostProcess: inputs missing, smaller than the luma or level range empty, nothing done\n");
        return false;
    }
    // The reference is 8-bit, so 256 counters cover every value.
    int64_t refHist[256] = {0};
    for (int32_t y = 0; y < H; ++y) {
        const unsigned char* r = reference.GetRow(y);
        for (int32_t x = 0; x < W; ++x) ++refHist[r[(size_t)x * reference.m_nDim]];
    }
    if (!ReallocGrayImage(&output, W, H)) {
        printf("StretchYPostProcess: no output image\n");
        return false;
    }
    int32_t* hist = new (std::nothrow) int32_t[(size_t)bins]();
    if (hist == nullptr) {
        printf("StretchYPostProcess: no memory for the level histogram\n");
        return false;
    }
    int32_t applied = 0;
    if (bFace) {
        // The shift is the difference of the two range centres. Best {100,140} and fused {80,110}
        // give (240 - 190) / 2 = 25. It is applied before the levels are measured.
        applied = (bestFace[0] + bestFace[1] - fusedFace[0] - fusedFace[1]) / 2;
        AddShift(luma, W, H, applied);
        DumpShiftGroup(p, luma, hf, W, H);
    }

    Tic();
    const HistLevelParams hp = ToHistLevelParams(st, p.nHistStatType, 1);
    HistLevelState hs;
    hs.m_nLowLevel = levels.m_nLowLevel;
    hs.m_nHighLevel = levels.m_nHighLevel;
    const int64_t count = (int64_t)W * H;
    if (p.bCheckSatuEnable) {
        uint8_t doneHigh = 0, doneLow = 0;
        // Each check runs only if its flag is set. Its done flag tells FindHistLevelDark whether
        // that side's histogram analysis ran.
        if (st.bKeepHighLightDetailEnable) CheckMaxLevel(st, luma, satMask, doneHigh, levels);
        if (st.bKeepDarkDetailEnable) CheckMinLevel(st, luma, darkMask, doneLow, levels);
        hs.m_nLowLevel = levels.m_nLowLevel;
        hs.m_nHighLevel = levels.m_nHighLevel;
        HistogramPerChannel(hp, luma, hist, bins);
        FindHistLevelDark(hp, &hs, hist, count, doneHigh != 0, doneLow != 0, bFace != 0);
    } else {
        // The product of gain, exposure time and ISO is compared with the threshold in float.
        const bool night = (float)p.nISOxGainxExpTimeThres < (float)gain * expTime * (float)ISO;
        HistogramPerChannel(hp, luma, hist, bins);
        FindHistLevelPeak(hp, &hs, hist, count, bFace != 0, night);
    }
    levels.m_nLowLevel = hs.m_nLowLevel;
    levels.m_nHighLevel = hs.m_nHighLevel;
    Toc("----UpdateStretchLevel----");

    if (!bFace) {
        // These start values are passed to FindShiftBand.
        int32_t m = 128, bandLow = 123, bandHigh = 133;
        FindShiftBand(refHist, p.nAnchorIntensityRange[0], p.nAnchorIntensityRange[1], &m, &bandLow, &bandHigh);
        int64_t sum = 0, n = 0;
        for (int32_t y = 0; y < H; ++y) {
            const unsigned char* r = reference.GetRow(y);
            const short* l = luma.GetRow(y);
            for (int32_t x = 0; x < W; ++x) {
                const int32_t v = r[(size_t)x * reference.m_nDim];
                if (bandLow < v && v < bandHigh) {
                    sum += l[(size_t)x * luma.m_nDim];
                    ++n;
                }
            }
        }
        if (n > 0) {
            // The mean is rounded to nearest for positive sums: m=128 and a mean of 120.4 give
            // s=8. Only an upward shift is applied, and it also moves the levels already found.
            const int32_t s = m - (int32_t)((sum + n / 2) / n);
            if (s > 0) {
                AddShift(luma, W, H, s);
                levels.m_nLowLevel += s;
                levels.m_nHighLevel += s;
                applied = s;
                DumpShiftGroup(p, luma, hf, W, H);
            }
        }
    }
    printf("LowLevel = %d, HighLevel=%d \n", levels.m_nLowLevel, levels.m_nHighLevel);
    if (st.bDebugDumpEnable) {
        printf("Hist Ref:");
        for (int k = 0; k < 256; ++k) printf("%i ", (int)refHist[k]);
        printf("\npHist:");
        for (int32_t k = 0; k < bins; ++k) printf("%i ", hist[k]);
        printf("\n");
    }
    float gL = 1.0f, gH = 1.0f;
    // The gammas read the histogram before it is freed. Its bins were filled before any band
    // shift.
    PostProcessContrastGamma(p, hist, &gL, &gH);
    delete[] hist;

    // A high level below the low level leaves a one-entry table (every sample maps to white).
    int32_t low = levels.m_nLowLevel, high = levels.m_nHighLevel;
    if (high < low) {
        printf("StretchYPostProcess: HighLevel %d below LowLevel %d, the table holds one level\n", high, low);
        high = low;
    }
    // The table holds high - low + 1 entries, matching StretchLUTJob's indexing.
    int16_t* table = new (std::nothrow) int16_t[(size_t)(high - low) + 1];
    if (table == nullptr) {
        printf("StretchYPostProcess: no memory for the tone table\n");
        return false;
    }
    // With no face anchors, the fused range low..high maps linearly onto reference levels 0..255.
    int32_t Ref[4] = {0, 255, 0, 0}, Fus[4] = {low, high, 0, 0};
    int32_t nRef = 2, nFus = 2;
    float R = (float)p.nBoostGammaRange, B = (float)p.nBoostGamma;
    printf("AnchorPoint\tRef\tFus\n");
    if (bFace) {
        int32_t best[2] = {bestFace[0], bestFace[1]};
        LimitFaceStretchRate(p, fusedFace, best);
        // Each call may be rejected (see InsertAnchor). A rejected one leaves a trailing 0 entry,
        // and the builder skips any segment whose Fus does not increase.
        InsertAnchor(Ref, nRef, best[0]);
        InsertAnchor(Ref, nRef, best[1]);
        // The fused face range gets the applied shift, because the luma it came from was shifted
        // by that amount.
        InsertAnchor(Fus, nFus, fusedFace[0] + applied);
        InsertAnchor(Fus, nFus, fusedFace[1] + applied);
        for (int32_t k = 0; k < 4; ++k) printf("%ith\t\t%i\t%i\n", k, Ref[k], Fus[k]);
        printf("MinRef %i MaxRef %i MinFus %i MaxFus %i \n", best[0], best[1], fusedFace[0] + applied,
               fusedFace[1] + applied);
        R = (float)p.nBoostGammaRangeFace;
        B = (float)p.nBoostGammaFace;
        BuildPostProcessTable(4, Ref, Fus, low, high, gL, gH, R, B, table);
    } else {
        for (int32_t k = 0; k < 2; ++k) printf("%ith\t\t%i\t%i\n", k, Ref[k], Fus[k]);
        BuildPostProcessTable(2, Ref, Fus, low, high, gL, gH, R, B, table);
    }

    Tic();
    // These are the levels the table was built for, including a high raised to low, so that the
    // LUT indices match the table.
    const ToneStretchLevels used = {low, high, levels.m_nLowLevelLimit};
    StretchLUTJob job = {&luma, &output, &used, table, W, H};
    StretchYByLUTRows(&job);
    Toc("----Fused----");
    delete[] table;
    if (st.bDebugDumpEnable) output.SaveGrayBMP("Dump/PostProcessYStretched.bmp");
    if (p.bContrastEnable) {
        CLocalAutoCurveFilter local;
        // Local contrast runs in place on the 8-bit output.
        local.ProcessLocalCurvesStretch(output);
        if (st.bDebugDumpEnable) output.SaveGrayBMP("Dump/PostProcessYStretchedContrast.bmp");
    }
    if (st.bDebugDumpEnable) {
        CGrayImage tmp;
        if (ReallocGrayImage(&tmp, W, H)) {
            PairToByteJob pair = {&hf, &output, &tmp, W, H};
            AddHFToByteRows(&pair);
            tmp.SaveGrayBMP("Dump/PostProcessYStretchedWithHF.bmp");
        }
    }
    return true;
}

bool SaveChannelAsGray(const CBasicImageArray<unsigned char>& image, int32_t k, const char* path) {
    if (image.m_pData == nullptr || k < 0 || k >= image.m_nDim || path == nullptr) return false;
    const int32_t W = RegionW(image), H = RegionH(image);
    CGrayImage gray;
    if (!ReallocGrayImage(&gray, W, H)) return false;
    for (int32_t y = 0; y < H; ++y) {
        const unsigned char* s = image.GetRow(y);
        unsigned char* o = gray.GetRow(y);
        // Channel k is the k-th byte of each pixel, with pixels m_nDim bytes apart.
        for (int32_t x = 0; x < W; ++x) o[x] = s[(size_t)x * image.m_nDim + k];
    }
    gray.SaveGrayBMP(path);
    return true;
}

bool LookupByteToVector(const uint8_t* p, uint8_t* o, int32_t n, const int32_t table[512]) {
    if (p == nullptr || o == nullptr || table == nullptr || n < 3) return false;
    memset(o, 0, (size_t)n);
    // Only p[1] is read, through entries 256..511 of the table.
    o[1] = (uint8_t)(table[256 + p[1]] & 255);
    o[2] = 0;
    // d is at most 128, reached when o[1] is 0. It fits a byte, and o[n-1] is still 0 when it is
    // added.
    const int32_t d = 128 - o[1];
    if (d > 0) {
        if (p[1] >= 128)
            o[0] = (uint8_t)d;
        else
            o[n - 1] = (uint8_t)(o[n - 1] + d);
    }
    return true;
}
