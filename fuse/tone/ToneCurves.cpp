/*
 * Builds the integer tone curve and the saturation and contrast tables of the colour pass.
 * FrameAnchorPoints brackets a reference/fused anchor list with a zero start and two end anchors,
 * moving end 50 levels on. BuildToneLUTFromAnchors walks the anchors as a piecewise-linear map
 * from fused to reference level and shapes it by the gammas of ToneCurveShape into a 1024-entry
 * LUT indexed from start. FinishToneLUT extrapolates the last entry, limits the rise at the dark
 * end and prepends an identity run, lowering start by its length.
 */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "fuse/tone/ColourPass.h"

// Needs room for n + 3 entries. E.g. n = 2, Ref {40, 200}, Fus {100, 600}, start 50, end 700 gives
// Ref {0, 40, 200, 255, 305}, Fus {50, 100, 600, 700, 750}, end 750 and n 5; Ref[n + 1] follows
// the last anchor's offset only when end is at most 255.
bool FrameAnchorPoints(int32_t& n, int32_t Ref[], int32_t Fus[], int32_t start, int32_t& end) {
    if (n < 0 || n > kMaxFramedAnchors - 3) {
        printf("FrameAnchorPoints: %d anchors do not fit, list kept\n", n);
        return false;
    }
    for (int32_t i = n; i > 0; --i) {
        Ref[i] = Ref[i - 1];
        Fus[i] = Fus[i - 1];
    }
    Ref[0] = 0;
    Fus[0] = start;
    Fus[n + 1] = end;
    Ref[n + 1] = end > 255 ? 255 : end + Ref[n] - Fus[n];
    Fus[n + 2] = end + 50;
    Ref[n + 2] = Ref[n + 1] + 50;
    end += 50;
    n += 3;
    printf("AnchorPoint\tRef\tFus\n");
    for (int32_t i = 0; i < n; ++i) printf("%ith\t\t%i\t%i\n", i, Ref[i], Fus[i]);
    return true;
}

void BuildToneLUTFromAnchors(int32_t n, const int32_t Ref[], const int32_t Fus[], int32_t start,
                             const ToneCurveShape& sh, int16_t lut[1024]) {
    float m = 0.0f;
    const float Rb = sh.boostRange, Gb = sh.boostGamma;
    for (int32_t k = 0; k + 1 < n; ++k) {
        if (!(Fus[k] < Fus[k + 1])) continue;
        const float step = (float)(Ref[k + 1] - Ref[k]) / (float)(Fus[k + 1] - Fus[k]);
        for (int32_t x = Fus[k]; x < Fus[k + 1]; ++x) {
            float q = 1.0f;
            // q is a boost factor for m inside the boost range, at most 2; e.g. Rb 64, Gb 200, m
            // 16 gives 64 * 0.25^0.5 = 32, so q = 2.
            if (Rb > m && m > 0.0f) q = fminf(2.0f * m, Rb * powf(m / Rb, 100.0f / Gb)) / m;
            float v;
            if (sh.mode == 1) {
                v = m <= 128.0f ? fminf(2.0f * m, 128.0f * powf(m / 128.0f, 1.0f / sh.gammaLow))
                                : fminf(2.0f * m, 128.0f + 128.0f * powf((m - 128.0f) / 128.0f, 1.0f / sh.gammaHigh));
            } else if (sh.mode == 2) {
                const float P = sh.pivot;
                v = m <= P ? fminf(2.0f * m, P * powf(m / P, 1.0f / sh.gammaLow))
                           : fminf(2.0f * m, P + (305.0f - P) * powf((m - P) / (305.0f - P), 1.0f / sh.gammaHigh));
            } else {
                // With neither gamma mode v works out to m itself for any m from 0 up.
                v = m <= 128.0f ? fminf(2.0f * m, (m / 128.0f) * 128.0f)
                                : fminf(2.0f * m, 128.0f + 127.0f * ((m - 128.0f) / 127.0f));
            }
            const int32_t j = x - start;
            // Entries that fall outside 0..1023 counted from start are not written.
            if (j >= 0 && j < 1024) lut[j] = (int16_t)(int)((double)(v * q) + 0.5);
            m += step;
        }
    }
}

bool FinishToneLUT(int16_t lut[1024], int32_t& start, int32_t end, bool fillTail) {
    const int32_t d = end - start;
    if (d < 2 || d > 1023) {
        printf("FinishToneLUT: level range %d..%d does not fit the LUT, kept\n", start, end);
        return false;
    }
    // lut[d] continues the slope of the two entries before it, e.g. 200 and 203 give 206.
    lut[d] = (int16_t)(2 * lut[d - 1] - lut[d - 2]);
    if (fillTail)
        for (int32_t j = d + 1; j < 1024; ++j) lut[j] = lut[d];
    int32_t i = 0;
    while (i < 256 && !(lut[i] > 29)) ++i;
    if (i < 256)
        for (int32_t j = i; j >= 0; --j)
            if (lut[j + 1] - lut[j] > 1) lut[j] = (int16_t)(lut[j + 1] - 1);
    // The identity run is capped so that end - start stays below 1024.
    const int32_t L0 = lut[0];
    // A positive lut[0] gets an identity ramp in front: 37 shifts the table 37 places and lowers
    // start by 37, so the ramp's 36 meets the old 37 without a jump.
    if (L0 > 0) {
        const int32_t run = L0 < 1023 - d ? L0 : 1023 - d;
        memmove(lut + run, lut, (size_t)(1024 - run) * sizeof(int16_t));
        for (int32_t j = 0; j < run; ++j) lut[j] = (int16_t)j;
        start -= run;
    }
    return true;
}

void BuildSatBoostTable(const int32_t nodes[17], bool neutral, int16_t table[256]) {
    for (int32_t z = 0; z < 256; ++z) {
        const int32_t k = z >> 4, f = z & 15;
        // Linear between nodes 16 levels apart, e.g. z = 40 weighs nodes 2 and 3 equally at f = 8.
        table[z] = neutral ? (int16_t)256 : (int16_t)((nodes[k + 1] * f + (16 - f) * nodes[k]) >> 4);
    }
}

// Bins are indexed from level Lm and each counts at most 20000. A half needs at least 1000 counted
// samples; its mean level then interpolates between 16-level nodes given in hundredths, e.g.
// meanLow 40 gives (8 * gl[2] + 8 * gl[3]) / 1600.
void ContrastGammaFromHist(const int32_t* histY, int32_t Lm, int32_t Lmax, const int32_t gl[9], const int32_t gh[9],
                           float* gammaLow, float* gammaHigh) {
    auto capped = [&](int32_t i) -> int64_t { return histY[i] > 20000 ? 20000 : histY[i]; };
    const int32_t nb = Lmax - Lm + 1;
    float low = 1.0f, high = 1.0f;
    int64_t cnt = 0, mom = 0;
    const int32_t lastLow = 127 - Lm < nb - 1 ? 127 - Lm : nb - 1;
    for (int32_t i = 0; i <= lastLow; ++i) {
        cnt += capped(i);
        mom += (int64_t)i * capped(i);
    }
    int32_t meanLow = (int32_t)mom;
    if (lastLow >= 0 && cnt >= 1000) {
        meanLow = (int32_t)(mom / cnt) + Lm;
        if (meanLow >= 1 && meanLow <= 127) {
            const int32_t k = meanLow >> 4, f = meanLow & 15;
            low = (float)(((16 - f) * gl[k] + f * gl[k + 1]) / 1600.0);
        } else if (meanLow < 1) {
            low = (float)(gl[0] / 100.0);
            meanLow = 0;
        }
    }
    int64_t cnt2 = 0, mom2 = 0;
    for (int32_t i = nb - 1; i >= 129 - Lm && i >= 0; --i) {
        cnt2 += capped(i);
        mom2 += (int64_t)i * capped(i);
    }
    if (cnt2 > 999) {
        const int32_t meanHigh = (int32_t)(mom2 / cnt2) + Lm;
        printf("Gamma Score %i %i\n", meanLow, meanHigh);
        if (meanHigh >= 129 && meanHigh <= 255) {
            const int32_t k = (meanHigh - 128) >> 4, f = meanHigh & 15;
            high = (float)(((16 - f) * gh[k] + f * gh[k + 1]) / 1600.0);
        } else if (meanHigh > 255) {
            high = (float)(gh[8] / 100.0);
        }
        printf("Contrast Gamma %f %f\n", low, high);
        // When both gammas fall on the same side of 1, the one farther from 1 is kept and the
        // other becomes its reciprocal, e.g. 0.8 and 0.9 become 0.8 and 1.25; this runs only when
        // the high half has enough samples.
        if (low < 1.0f && high < 1.0f) {
            if (high > low)
                high = 1.0f / low;
            else
                low = 1.0f / high;
        } else if (low > 1.0f && high > 1.0f) {
            if (high < low)
                high = 1.0f / low;
            else
                low = 1.0f / high;
        }
    }
    printf("Contrast Gamma Refined %f %f\n", low, high);
    *gammaLow = low;
    *gammaHigh = high;
}
