/*
 * Turns a six-channel fused image (three low-frequency channels followed by their high-frequency
 * channels) into a three-channel byte picture. Both variants share Opening (checks, optional clip
 * statistic, input mean, output allocation) and, when highlight detail is kept, MoveLevels, which
 * moves the caller's low and high levels by a histogram search. The plain variant maps the levels
 * linearly onto 0..255 and adds scaled high frequency. The face variant builds a three-segment
 * level table sending the fused face's extreme channel means to targets from the reference face.
 * Both use the brightness-preserving gamma table when it applies.
 */
#include "fuse/tone/FusionToneStretch.h"

#include <math.h>
#include <stdio.h>

#include <new>

#include "fuse/fusion/HistLevel.h"
#include "fuse/fusion/Hsv.h"
#include "fuse/tone/ToneInternal.h"
#include "fuse/tone/YPostProcess.h"

namespace {

inline int32_t Clamp(int64_t v, int64_t lo, int64_t hi) { return (int32_t)(v < lo ? lo : (v > hi ? hi : v)); }

// Six channels are required because the stretch reads sample c + 3 as channel c's high frequency.
bool FusedUsable(const CMultiChannelImage& fused, const char* who) {
    if (fused.m_pData == nullptr || fused.m_nDim < 6 || RegionW(fused) <= 0 || RegionH(fused) <= 0) {
        printf("%s: needs a six-channel fused image with pixels\n", who);
        return false;
    }
    return true;
}

// Steps shared by both variants up to the level statistics: saturation clip, input mean, output
// image. False when the clip statistic refuses or the output cannot be had.
bool Opening(const ToneStretchLegacyParams& p, CMultiChannelImage& fused, CBasicImageArray<unsigned char>& output,
             const CBasicImageArray<unsigned char>& mask, bool face, int32_t* in) {
    const char* who = face ? "FusionToneStretchFaceLegacy" : "FusionToneStretchLegacy";
    if (!FusedUsable(fused, who)) return false;
    // A refusal by the clip statistic ends the stretch before the mean or the output exist.
    if (p.bCheckSatuEnable && !CheckMaxLevelStat(p.stat, fused, mask)) return false;
    *in = MeanByHistStatType(p.nHistStatType, fused);
    printf("InMean=%d\n", *in);
    if (face) printf("nWidth = %i, nHeight = %i, nDim = %i\n", RegionW(fused), RegionH(fused), fused.m_nDim);
    // The output always has three channels of the fused region's size, and the stretch writes
    // every pixel.
    if (!output.Allocate(RegionW(fused), RegionH(fused), 3)) {
        printf("%s: no output image\n", who);
        return false;
    }
    return true;
}

// Level histogram of the fused image and the bright / dark level search; a configuration without
// bins keeps the levels.
void MoveLevels(const ToneStretchLegacyParams& p, const CMultiChannelImage& fused, ToneStretchLevels& levels) {
    const ToneStatParams& s = p.stat;
    // The state is seeded from the caller's levels and copied back only when both the histogram
    // and the bright search succeed, so any failure leaves the levels unchanged.
    const HistLevelParams hp = ToHistLevelParams(s, p.nHistStatType, p.bAddHighFrequency);
    const int bins = hp.BinCount();
    if (bins == 0) {
        printf("FusionToneStretch: nMaxHighLevel %d below nMinLowLevel %d, levels kept\n", s.nMaxHighLevel,
               s.nMinLowLevel);
        return;
    }
    int32_t* hist = new (std::nothrow) int32_t[bins]();
    if (hist == nullptr) {
        printf("FusionToneStretch: out of memory for the level histogram, levels kept\n");
        return;
    }
    HistLevelState st;
    st.m_nLowLevel = levels.m_nLowLevel;
    st.m_nHighLevel = levels.m_nHighLevel;
    if (HistogramPerChannel(hp, fused, hist, bins) &&
        FindHistLevelBright(hp, &st, hist, (int64_t)RegionW(fused) * RegionH(fused))) {
        levels.m_nLowLevel = st.m_nLowLevel;
        levels.m_nHighLevel = st.m_nHighLevel;
    }
    delete[] hist;
}

// Output sample = low frequency (plus its high frequency), clamped, saved as a dump.
void DumpFused(const CMultiChannelImage& fused, CBasicImageArray<unsigned char>& output, bool withHigh,
               const char* path) {
    // Writes into the caller's output, which the stretch overwrites afterwards; each sum is
    // clamped to 0..255 before the byte store.
    const int32_t W = RegionW(fused), H = RegionH(fused);
    for (int32_t y = 0; y < H; ++y) {
        const short* s = fused.GetRow(y);
        unsigned char* o = output.GetRow(y);
        for (int32_t x = 0; x < W; ++x, s += fused.m_nDim, o += 3)
            for (int c = 0; c < 3; ++c) o[c] = (unsigned char)Clamp((int32_t)s[c] + (withHigh ? s[c + 3] : 0), 0, 255);
    }
    output.SaveBMP(path);
}

void DumpBoth(const CMultiChannelImage& fused, CBasicImageArray<unsigned char>& output) {
    DumpFused(fused, output, true, "Dump/FusionWithHighFeq.bmp");
    DumpFused(fused, output, false, "Dump/FusionNoHighFeq.bmp");
}

// w + 0.5 as an unsigned integer's low 8 bits; 0 for negative (or not-a-number) values.
inline int32_t LowByteOfRounded(float w) {
    // Rounds, then keeps the low 8 bits, so the result always indexes a 256-entry table: 255.4
    // gives 255, but 256.0 gives 256 & 255 = 0. Values at or above 1.8e19 return 0 before the
    // uint64 cast.
    const float r = w + 0.5f;
    if (!(r >= 0.0f)) return 0;
    if (r >= 1.8e19f) return 0;
    return (int32_t)((uint64_t)r & 255u);
}
// w + 0.5 truncated to a signed integer (saturated to the int32 range) for the table print.
inline int32_t Truncated(float w) {
    const float r = w + 0.5f;
    if (!(r > -2147483648.0f)) return r != r ? 0 : INT32_MIN;
    if (r >= 2147483648.0f) return INT32_MAX;
    return (int32_t)r;
}

// Scales the face so that component c becomes `limit`.
void NormaliseTo(int32_t face[3], int c, int32_t limit) {
    // The other two components keep their ratio to c: {300, 200, 100} normalised on c = 0 to 240
    // becomes {240, 160, 80}. A zero component c zeroes the other two.
    const int64_t v = face[c];
    for (int k = 0; k < 3; ++k)
        if (k != c) face[k] = v != 0 ? (int32_t)((int64_t)face[k] * limit / v) : 0;
    face[c] = limit;
}

}  // namespace

int32_t MeanByHistStatType(int32_t nHistStatType, const CMultiChannelImage& fused) {
    const int32_t W = RegionW(fused), H = RegionH(fused);
    if (fused.m_pData == nullptr || fused.m_nDim < 3 || W <= 0 || H <= 0) return 0;
    int64_t sum = 0;
    for (int32_t y = 0; y < H; ++y) {
        const short* s = fused.GetRow(y);
        // Each pixel's proxy from the first three channels is clamped to 0..255 before summing,
        // and the sum is divided by all W x H pixels.
        for (int32_t x = 0; x < W; ++x, s += fused.m_nDim) sum += Clamp(HistLumaProxy(nHistStatType, s[0], s[1], s[2]), 0, 255);
    }
    return (int32_t)(sum / ((int64_t)W * H));
}

void MeanColorWithHighFreq(const CMultiChannelImage& fused, int32_t mean[3]) {
    mean[0] = mean[1] = mean[2] = 0;
    const int32_t W = RegionW(fused), H = RegionH(fused);
    if (fused.m_pData == nullptr || fused.m_nDim < 6 || W <= 0 || H <= 0) return;
    int64_t sum[3] = {0, 0, 0}, left = 0;
    for (int32_t y = 0; y < H; ++y) {
        const short* s = fused.GetRow(y);
        for (int32_t x = 0; x < W; ++x, s += fused.m_nDim) {
            int32_t v[3];
            bool over = false;
            for (int c = 0; c < 3; ++c) {
                // Each low and high sample is taken by its low 8 bits, so a channel sum lies in
                // 0..510. A pixel whose sum exceeds 255 in any channel is left out of both the
                // sums and the divisor.
                v[c] = (int32_t)(uint8_t)s[c] + (int32_t)(uint8_t)s[c + 3];
                over = over || v[c] > 255;
            }
            if (over) {
                ++left;
                continue;
            }
            for (int c = 0; c < 3; ++c) sum[c] += v[c];
        }
    }
    const int64_t n = (int64_t)W * H - left;
    if (n > 0)
        for (int c = 0; c < 3; ++c) mean[c] = (int32_t)(sum[c] / n);
}

void MeanColorUnsaturated(const CBasicImageArray<unsigned char>& image, int32_t mean[3]) {
    mean[0] = mean[1] = mean[2] = 0;
    const int32_t W = RegionW(image), H = RegionH(image);
    if (image.m_pData == nullptr || image.m_nDim < 3 || W <= 0 || H <= 0) return;
    int64_t sum[3] = {0, 0, 0}, white = 0;
    for (int32_t y = 0; y < H; ++y) {
        const unsigned char* s = image.GetRow(y);
        for (int32_t x = 0; x < W; ++x, s += image.m_nDim) {
            // Only pixels white in all three channels are skipped. The mean divides by the
            // remaining count and stays 0 when every pixel is white.
            if (s[0] == 255 && s[1] == 255 && s[2] == 255) {
                ++white;
                continue;
            }
            for (int c = 0; c < 3; ++c) sum[c] += s[c];
        }
    }
    const int64_t n = (int64_t)W * H - white;
    if (n > 0)
        for (int c = 0; c < 3; ++c) mean[c] = (int32_t)(sum[c] / n);
}

bool BuildStretchGammaTable(const ToneStretchLegacyParams& params, int32_t in, int32_t out, int32_t table[256]) {
    // The identity is filled first, so a false return still leaves a usable table; the face
    // variant relies on this.
    for (int i = 0; i < 256; ++i) table[i] = i;
    const int32_t t = Clamp(in, 1, 255), u = Clamp(out, 1, 255);
    // The gamma applies only when preservation is on and the stretched mean u is darker than the
    // input mean t.
    if (!(u < t && params.bBrightnessPRSV)) return false;
    // ln(t / 255) is 0 only for t = 255, where the ratio tends to minus infinity: gamma 1.
    const float den = logf((float)t / 255.0f);
    // g makes the curve send u back to t: with t 128 and u 64, g is about 2.0, and entry 64
    // becomes about 128. nMaxGamma is in hundredths.
    float g = den != 0.0f ? logf((float)u / 255.0f) / den : 1.0f;
    if (g < 1.0f)
        g = 1.0f;
    else if (100.0f * g > (float)params.nMaxGamma)
        g = (float)params.nMaxGamma / 100.0f;
    printf("gamma=%f\n", g);
    const float e = 1.0f / g;
    for (int i = 0; i < 256; ++i) {
        const int32_t v = Clamp((int64_t)(255.0f * powf((float)i / 255.0f, e) + 0.5f), 0, 255);
        // Each entry is capped at twice its input, which limits the lift of dark levels: entry 1
        // would be about 16 with g 2 but becomes 2.
        table[i] = v < 2 * i ? v : 2 * i;
    }
    return true;
}

bool FusionToneStretchLegacy(const ToneStretchLegacyParams& params, CMultiChannelImage& fused,
                             CBasicImageArray<unsigned char>& output, const CBasicImageArray<unsigned char>& mask,
                             ToneStretchLevels& levels) {
    int32_t in = 0;
    if (!Opening(params, fused, output, mask, false, &in)) return false;
    const bool dump = params.stat.bDebugDumpEnable != 0;
    if (dump) DumpBoth(fused, output);
    const bool keep = params.stat.bKeepHighLightDetailEnable != 0;
    if (keep) MoveLevels(params, fused, levels);

    // The scale is Q8, with 256 as gain 1 when levels are not used. With levels, 65280 = 255 * 256
    // divided by the level span sends the high level to 255. Low 10 and high 520 give scale 128,
    // so a sample of 265 becomes 127. A zero span gives scale 0 and a black low-frequency part.
    int64_t L = 0, scale = 256;
    if (keep) {
        L = levels.m_nLowLevel;
        const int64_t d = (int64_t)levels.m_nHighLevel - L;
        scale = d != 0 ? 65280 / d : 0;
        printf("LowLevel = %d, HighLevel=%d, scale = %d\n", levels.m_nLowLevel, levels.m_nHighLevel, (int32_t)scale);
    }
    const int32_t outMean = (int32_t)(scale * (in - L) / 256);
    printf("OutMeanY bf=%d\n", outMean);
    int32_t table[256];
    const bool gamma = BuildStretchGammaTable(params, in, outMean, table);

    const int32_t W = RegionW(fused), H = RegionH(fused);
    // High frequency is added with a gain of at least 1 (k never below 256) and is not clipped
    // before the division, so it can push a sample past either end before the final clamp.
    const int64_t k = scale > 256 ? scale : 256;
    if (!params.bStretchEnhanceEnable) {
        for (int32_t y = 0; y < H; ++y) {
            const short* s = fused.GetRow(y);
            unsigned char* o = output.GetRow(y);
            for (int32_t x = 0; x < W; ++x, s += fused.m_nDim, o += 3)
                for (int c = 0; c < 3; ++c) {
                    const int64_t v = ((int64_t)Clamp((s[c] - L) * scale, 0, 65280) + s[c + 3] * k) / 256;
                    const int32_t b = Clamp(v, 0, 255);
                    o[c] = (unsigned char)(gamma ? table[b] : b);
                }
        }
    } else {
        // One accumulator per channel for the whole image: the remainder of the last pixel of a
        // row enters the first pixel of the next row.
        int64_t a[3] = {0, 0, 0};
        for (int32_t y = 0; y < H; ++y) {
            const short* s = fused.GetRow(y);
            unsigned char* o = output.GetRow(y);
            for (int32_t x = 0; x < W; ++x, s += fused.m_nDim, o += 3)
                for (int c = 0; c < 3; ++c) {
                    // The low-frequency part plus the carried remainder is clamped to 0..65280,
                    // the high frequency is added, and only a % 256 is kept. This way the rounding
                    // losses of a channel's consecutive pixels accumulate instead of being
                    // dropped.
                    a[c] = (int64_t)Clamp(a[c] + (s[c] - L) * scale, 0, 65280) + s[c + 3] * k;
                    const int32_t b = Clamp(a[c] / 256, 0, 255);
                    o[c] = (unsigned char)(gamma ? table[b] : b);
                    a[c] %= 256;
                }
        }
    }
    if (dump) output.SaveBMP("Dump/Stretch.bmp");
    return true;
}

bool FusionToneStretchFaceLegacy(const ToneStretchLegacyParams& params, CMultiChannelImage& fused,
                                 const CBasicImageArray<unsigned char>& reference,
                                 CBasicImageArray<unsigned char>& output, const CBasicImageArray<unsigned char>& mask,
                                 int32_t referenceFace[3], const int32_t fusedFace[3], ToneStretchLevels& levels) {
    int32_t in = 0;
    if (!Opening(params, fused, output, mask, true, &in)) return false;
    if (params.stat.bKeepHighLightDetailEnable) {
        MoveLevels(params, fused, levels);
        printf("LowLevel = %d, HighLevel=%d \n", levels.m_nLowLevel, levels.m_nHighLevel);
    }
    const bool dump = params.stat.bDebugDumpEnable != 0;
    if (dump) {
        int32_t m[3];
        float hsv[3];
        MeanColorUnsaturated(reference, m);
        RGBToHSVFloat(m, hsv);
        printf("Before Stretch Mean Reference H %.2f, S %.2f, V %.2f\n", hsv[0], hsv[1], hsv[2]);
        MeanColorWithHighFreq(fused, m);
        RGBToHSVFloat(m, hsv);
        printf("Before Stretch Mean Fusion H %.2f, S %.2f, V %.2f\n", hsv[0], hsv[1], hsv[2]);
        DumpBoth(fused, output);
    }
    const int32_t Lo = levels.m_nLowLevel, Hi = levels.m_nHighLevel;
    const int64_t range = (int64_t)Hi - Lo;
    // The input mean mapped through the levels onto 0..255, or 0 for a zero span. Unlike the plain
    // variant, the levels are always used here.
    const int32_t outMean = range != 0 ? (int32_t)(((int64_t)in - Lo) * 255 / range) : 0;
    printf("OutMeanY bf=%d\n", outMean);
    int32_t gammaTable[256];
    BuildStretchGammaTable(params, in, outMean, gammaTable);  // the identity when the gamma does not apply
    printf("LowLevel = %d, HighLevel=%d\n", Lo, Hi);

    int32_t* f = referenceFace;
    printf("Refer  Face Intensity = [%i, %i, %i]\n", f[0], f[1], f[2]);
    // Only the first matching test applies, checking components 0, 1, 2 against the high limits
    // and then against the low ones. The result is written back into the caller's referenceFace.
    if (f[0] > params.nFaceHighThres[0])
        NormaliseTo(f, 0, params.nFaceHighThres[0]);
    else if (f[1] > params.nFaceHighThres[1])
        NormaliseTo(f, 1, params.nFaceHighThres[1]);
    else if (f[2] > params.nFaceHighThres[2])
        NormaliseTo(f, 2, params.nFaceHighThres[2]);
    else if (f[0] < params.nFaceLowThres[0])
        NormaliseTo(f, 0, params.nFaceLowThres[0]);
    else if (f[1] < params.nFaceLowThres[1])
        NormaliseTo(f, 1, params.nFaceLowThres[1]);
    else if (f[2] < params.nFaceLowThres[2])
        NormaliseTo(f, 2, params.nFaceLowThres[2]);
    printf("RefIntensity B %i G %i R %i\n", f[0], f[1], f[2]);
    printf("FusionIntensity B %i G %i R %i\n", fusedFace[0], fusedFace[1], fusedFace[2]);

    // Three compare-swaps sort the components so that hi >= mid >= lo.
    int32_t hi = f[0], mid = f[1], lo = f[2], tmp;
    if (mid > hi) tmp = hi, hi = mid, mid = tmp;
    if (lo > mid) tmp = mid, mid = lo, lo = tmp;
    if (mid > hi) tmp = hi, hi = mid, mid = tmp;
    printf("High %i Mid %i Low %i \n", hi, mid, lo);
    const int64_t wgt = params.nFaceHighCombineWeight;
    // maxRef blends mid toward hi by nFaceHighCombineWeight / 256, and minRef keeps lo's ratio to
    // hi. For example, hi 200, mid 160, lo 100 and weight 128 give maxRef 180 and minRef 90.
    const int32_t maxRef = (int32_t)(((256 - wgt) * mid + wgt * hi) >> 8);
    const int32_t minRef = hi != 0 ? (int32_t)((int64_t)lo * maxRef / hi) : 0;
    int32_t minFus = fusedFace[0], maxFus = fusedFace[0];
    for (int c = 1; c < 3; ++c) {
        if (fusedFace[c] < minFus) minFus = fusedFace[c];
        if (fusedFace[c] > maxFus) maxFus = fusedFace[c];
    }
    printf("MinRef %i MaxRef %i MinFus %i MaxFus %i \n", minRef, maxRef, minFus, maxFus);

    // One entry per level of [Lo, Hi]; a segment whose divisor is 0 stays at its start value.
    const int64_t entries = range >= 0 ? range + 1 : 0;
    // A reversed level range allocates one entry that is never read, because every sample is then
    // below Lo or above Hi.
    unsigned char* lut = new (std::nothrow) unsigned char[entries > 0 ? entries : 1];
    if (lut == nullptr) {
        printf("FusionToneStretchFaceLegacy: out of memory for %lld level entries\n", (long long)entries);
        return false;
    }
    printf("LUT:");
    // Three linear segments: from Lo to minFus the value rises from 0 to minRef, from minFus to
    // maxFus from minRef to maxRef, and from maxFus to Hi from maxRef to 255. With Lo 0, Hi 510,
    // minFus 90, maxFus 200 and the refs above, level 145 maps to 135 and level 355 to 217.5,
    // which rounds to 218.
    for (int64_t i = Lo; i <= Hi; ++i) {
        float w;
        if (i < minFus) {
            const int64_t d = (int64_t)minFus - Lo;
            w = d != 0 ? (float)(i - Lo) * (float)minRef / (float)d : 0.0f;
        } else if (i < maxFus) {
            const int64_t d = (int64_t)maxFus - minFus;
            w = d != 0 ? (float)minRef + (float)(i - minFus) * (float)(maxRef - minRef) / (float)d : (float)minRef;
        } else {
            const int64_t d = (int64_t)Hi - maxFus;
            w = d != 0 ? (float)maxRef + (float)(i - maxFus) * (float)(255 - maxRef) / (float)d : (float)maxRef;
        }
        // The gamma table is applied to the rounded level; the printed row shows the value before
        // gamma.
        lut[i - Lo] = (unsigned char)gammaTable[LowByteOfRounded(w)];
        printf("%i ", Truncated(w));
    }
    printf("\n");

    const int32_t W = RegionW(fused), H = RegionH(fused);
    const bool addHigh = params.bAddHighFrequency != 0;
    for (int32_t y = 0; y < H; ++y) {
        const short* s = fused.GetRow(y);
        unsigned char* o = output.GetRow(y);
        for (int32_t x = 0; x < W; ++x, s += fused.m_nDim, o += 3)
            for (int c = 0; c < 3; ++c) {
                // Samples outside the levels go to 0 or 255. With bAddHighFrequency set, the high
                // frequency shifts the table index before mapping; otherwise it is added to the
                // mapped byte, which is then clamped.
                const int32_t v = s[c], h = s[c + 3];
                if (v < Lo)
                    o[c] = 0;
                else if (v > Hi)
                    o[c] = 255;
                else if (addHigh)
                    o[c] = lut[Clamp((int64_t)v + h - Lo, 0, range)];
                else
                    o[c] = (unsigned char)Clamp((int32_t)h + lut[v - Lo], 0, 255);
            }
    }
    delete[] lut;
    if (dump) output.SaveBMP("Dump/Stretch.bmp");
    return true;
}
