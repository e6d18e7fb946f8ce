/*
 * Gathers colour statistics of faces and backgrounds for tone fusion. Face rectangles are cut with
 * ClipRect and read row by row. Pixels are screened by one of three skin rules (offset RGB,
 * absolute RGB or byte HSV) and summed into per-channel histograms, means or HSV averages.
 * HSVFixStats and HSVFixStatsFloat share HSVFixVisit, which compares A with B in HSV and splits
 * A's pixels between a face sum and a background sum. A caller lambda then turns those sums into
 * results. Most functions print their results.
 */
#include "fuse/tone/FaceColourStats.h"

#include <stdio.h>
#include <stdlib.h>

#include "fuse/fusion/Hsv.h"
#include "fuse/tone/FaceSkin.h"
#include "fuse/tone/ToneInternal.h"
#include "fuse/core/ParallelFor.h"

namespace {

// Inclusive rectangle with its columns cut to a W x H picture; its rows stay as given and are read
// clamped into the picture (a row above or below it counts its nearest row again). False when
// nothing is left or the picture has no row.
bool ClipRect(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t W, int32_t H, int32_t r[4]) {
    r[0] = x1 < 0 ? 0 : x1;
    r[1] = y1;
    r[2] = x2 > W - 1 ? W - 1 : x2;
    r[3] = y2;
    return r[0] <= r[2] && r[1] <= r[3] && H > 0;
}

// Needs at least four box values (x1, y1, x2, y2). They are converted with an int32_t cast and
// printed before clipping.
bool FaceRect(const FaceDetectResult& f, int32_t W, int32_t H, int32_t r[4]) {
    if (f.box.size() < 4) return false;
    const int32_t x1 = (int32_t)f.box[0], y1 = (int32_t)f.box[1], x2 = (int32_t)f.box[2], y2 = (int32_t)f.box[3];
    printf("x1 = %i, y1 = %i, x2 = %i, y2 = %i\n", x1, y1, x2, y2);
    return ClipRect(x1, y1, x2, y2, W, H, r);
}

inline int32_t Max3(int32_t a, int32_t b, int32_t c) { return a > b ? (a > c ? a : c) : (b > c ? b : c); }
inline int32_t Min3(int32_t a, int32_t b, int32_t c) { return a < b ? (a < c ? a : c) : (b < c ? b : c); }

// Works on values already offset by LowLevel. The 1..511 limits keep each value a valid index into
// the 512-bin histograms. For example, (b, g, r) = (60, 80, 120) passes: the spread of 60 and r -
// g = 40 both exceed 15, and red is largest.
bool RelativeSkin(int32_t b, int32_t g, int32_t r) {
    if (b < 1 || b > 511 || g < 1 || g > 511 || r < 1 || r > 511) return false;
    return Max3(b, g, r) - Min3(b, g, r) > 15 && abs(r - g) > 15 && r > g && r > b;
}

// Applies the same contrast and red-dominance tests as RelativeSkin to raw bytes, plus a floor on
// each channel.
bool AbsoluteSkin(int32_t b, int32_t g, int32_t r) {
    return r >= 96 && g > 40 && b > 20 && Max3(b, g, r) - Min3(b, g, r) > 15 && abs(r - g) > 15 && r > g && r > b;
}

bool HsvSkin(const uint8_t hsv[3]) { return hsv[0] <= 14 && hsv[1] >= 48 && hsv[2] >= 50; }

// Wraps a hue difference onto a 255-step circle: 200 becomes -55 and -200 becomes 55.
int32_t WrapHue(int32_t dh) {
    if (dh < -128) return dh + 255;
    if (dh > 128) return dh - 255;
    return dh;
}

// Per-channel sums of the faces' accepted pixels; T is short (fused form) or unsigned char.
template <typename T>
bool FaceAvg(const std::vector<FaceDetectResult>& faces, const CBasicImageArray<T>& image, bool skipAbove255,
             int32_t avg[3]) {
    // Pixels from all faces are pooled, so a larger face weighs more. With no accepted pixel the
    // averages are 0 and the result is still true.
    avg[0] = avg[1] = avg[2] = 0;
    if (image.m_pData == nullptr || image.m_nDim < 3) {
        printf("FaceAvgIntensity: picture missing or not three-channel\n");
        return false;
    }
    const int32_t W = RegionW(image), H = RegionH(image);
    int64_t sum[3] = {0, 0, 0}, n = 0;
    for (const FaceDetectResult& f : faces) {
        int32_t r[4];
        if (!FaceRect(f, W, H, r)) continue;
        for (int64_t y = r[1]; y <= r[3]; ++y) {
            const T* row = RegionRowClamped(image, y);
            for (int32_t x = r[0]; x <= r[2]; ++x) {
                const T* px = row + (size_t)x * image.m_nDim;
                // For the short form, pixels with any channel above 255 are left out; & 255 keeps
                // the low byte of each remaining sample.
                if (skipAbove255 && (px[0] > 255 || px[1] > 255 || px[2] > 255)) continue;
                for (int c = 0; c < 3; ++c) sum[c] += (int32_t)px[c] & 255;
                ++n;
            }
        }
    }
    for (int c = 0; c < 3; ++c) avg[c] = n == 0 ? 0 : (int32_t)(sum[c] / n);
    return true;
}

template <typename Acc, typename Finish>
bool HSVFixVisit(const int32_t rect[4], const CBasicImageArray<unsigned char>& A,
                 const CBasicImageArray<unsigned char>& B, Acc& bg, Acc& face, Finish finish) {
    const int32_t W = RegionW(A), H = RegionH(A);
    if (A.m_pData == nullptr || A.m_nDim < 3 || !CoversRegion(B, W, H, 3) || rect == nullptr) {
        printf("HSVFixStats: pictures missing, not three-channel or B smaller than A\n");
        return false;
    }
    for (int32_t j = 0; j < H; ++j) {
        const unsigned char* a = A.GetRow(j);
        const unsigned char* b = B.GetRow(j);
        for (int32_t k = 0; k < W; ++k) {
            const uint8_t* pa = a + (size_t)k * A.m_nDim;
            // Pixels of A with any channel at 255 are left out of both sums.
            if (pa[0] == 255 || pa[1] == 255 || pa[2] == 255) continue;
            uint8_t ha[3], hb[3];
            RGBToHSVByte(pa, ha);
            RGBToHSVByte(b + (size_t)k * B.m_nDim, hb);
            // Face pixels lie strictly inside rect, so its edges count as background, and must
            // pass the HSV skin test on A; all other pixels go to bg.
            const bool inFace = rect[0] < k && k < rect[2] && rect[1] < j && j < rect[3] && HsvSkin(ha);
            Acc& acc = inFace ? face : bg;
            // Hue and value are summed as A minus B. The saturations of A and B are summed
            // separately so the finish can form their ratio.
            acc.dh += WrapHue((int32_t)ha[0] - (int32_t)hb[0]);
            acc.dv += (int32_t)ha[2] - (int32_t)hb[2];
            acc.sa += ha[1];
            acc.sb += hb[1];
            ++acc.n;
        }
    }
    printf("Face In HSV Skin Color Number = %i\n", (int)face.n);
    finish();
    return true;
}

// Running sums for one pixel class: hue difference, value difference, saturation of A, saturation
// of B, and the pixel count.
struct FixSums {
    int64_t dh = 0, dv = 0, sa = 0, sb = 0, n = 0;
};

}  // namespace

bool FusionFaceSkinIntensity(const FaceColourParams& p, const int32_t rect[4], const CMultiChannelImage& image,
                             FaceIntensityRange& out) {
    if (rect == nullptr || image.m_pData == nullptr || image.m_nDim < 3) {
        printf("FusionFaceSkinIntensity: picture missing or not three-channel, range kept\n");
        return false;
    }
    printf("x1 = %i, y1 = %i, x2 = %i, y2 = %i\n", rect[0], rect[1], rect[2], rect[3]);
    int32_t hist[3][512] = {};
    int64_t count = 0;
    int32_t r[4];
    if (ClipRect(rect[0], rect[1], rect[2], rect[3], RegionW(image), RegionH(image), r)) {
        for (int64_t y = r[1]; y <= r[3]; ++y) {
            const short* row = RegionRowClamped(image, y);
            for (int32_t x = r[0]; x <= r[2]; ++x) {
                const short* px = row + (size_t)x * image.m_nDim;
                int32_t v[3];
                // Channels are read in b, g, r order from the low byte of each sample, minus
                // LowLevel.
                for (int c = 0; c < 3; ++c) v[c] = ((int32_t)px[c] & 255) - p.LowLevel;
                if (!RelativeSkin(v[0], v[1], v[2])) continue;
                for (int c = 0; c < 3; ++c) ++hist[c][v[c]];
                ++count;
            }
        }
    }
    if (p.faceIntensityRangeMode != 0) {
        for (int c = 0; c < 3; ++c) {
            // The current range seeds FaceHistogramEnds, which sees only the first 256 bins. Lows
            // land in v[0..2] and highs in v[3..5].
            int32_t range[2] = {out.v[c], out.v[c + 3]};
            FaceHistogramEnds(hist[c], 256, count, p.nFaceHistDropLowLightRate, p.nFaceHistDropHighLightRate, range);
            out.v[c] = range[0];
            out.v[c + 3] = range[1];
        }
        if (p.bDebugDumpEnable) {
            printf("FaceIntensity R:");
            for (int k = 0; k < 300; ++k) printf("%i ", hist[2][k]);
            printf("\n");
        }
        printf("Fusion Face Low  Intensity = [%i, %i, %i]\n", out.v[0], out.v[1], out.v[2]);
        printf("Fusion Face High Intensity = [%i,%i,%i]\n", out.v[3], out.v[4], out.v[5]);
    } else {
        if (p.bDebugDumpEnable) printf("FaceCountFusion %i \n", (int)count);
        // Takes the median of each channel: the first bin whose running count exceeds half. For
        // example, count 9 gives half 4, so the median is the first bin where the total reaches 5.
        // If that never happens within bins 0..255, including when count is 0, out.v[c] keeps its
        // value.
        const int64_t half = count >> 1;
        for (int c = 0; c < 3; ++c) {
            int64_t run = 0;
            for (int32_t k = 0; k < 256; ++k) {
                run += hist[c][k];
                if (run > half) {
                    out.v[c] = k;
                    break;
                }
            }
        }
        printf("Fusion Face Intensity = [%i, %i, %i]\n", out.v[0], out.v[1], out.v[2]);
    }
    return true;
}

bool FusionFaceAvgIntensity(const std::vector<FaceDetectResult>& faces, const CMultiChannelImage& image,
                            int32_t avg[3]) {
    const bool ok = FaceAvg(faces, image, true, avg);
    printf("Fusion Face AVG Intensity = [%i, %i, %i]\n", avg[0], avg[1], avg[2]);
    return ok;
}

bool ReferenceFaceAvgIntensity(const std::vector<FaceDetectResult>& faces, const CBasicImageArray<unsigned char>& image,
                               int32_t avg[3]) {
    const bool ok = FaceAvg(faces, image, false, avg);
    printf("Reference Face AVG Intensity = [%i, %i, %i]\n", avg[0], avg[1], avg[2]);
    return ok;
}

bool FaceAvgHSV(const FaceColourParams& /*p*/, const std::vector<FaceDetectResult>& faces,
                const CBasicImageArray<unsigned char>& image, float hsv[3]) {
    hsv[0] = hsv[1] = hsv[2] = 0.0f;
    if (image.m_pData == nullptr || image.m_nDim < 3) {
        printf("FaceAvgHSV: picture missing or not three-channel\n");
        return false;
    }
    const int32_t W = RegionW(image), H = RegionH(image);
    float sum[3] = {0.0f, 0.0f, 0.0f};
    int64_t n = 0;
    for (const FaceDetectResult& f : faces) {
        int32_t r[4];
        // Uses the same face selection as FaceAvg, but pixels must pass AbsoluteSkin before their
        // HSV values are averaged.
        if (f.box.size() < 4 ||
            !ClipRect((int32_t)f.box[0], (int32_t)f.box[1], (int32_t)f.box[2], (int32_t)f.box[3], W, H, r))
            continue;
        for (int64_t y = r[1]; y <= r[3]; ++y) {
            const unsigned char* row = RegionRowClamped(image, y);
            for (int32_t x = r[0]; x <= r[2]; ++x) {
                const unsigned char* px = row + (size_t)x * image.m_nDim;
                if (!AbsoluteSkin(px[0], px[1], px[2])) continue;
                const int32_t bgr[3] = {px[0], px[1], px[2]};
                float v[3];
                RGBToHSVFloat(bgr, v);
                for (int c = 0; c < 3; ++c) sum[c] += v[c];
                ++n;
            }
        }
    }
    if (n > 0)
        for (int c = 0; c < 3; ++c) hsv[c] = sum[c] / (float)n;
    printf("Face AVG HSV = [%.2f, %.2f, %.2f]\n", (double)hsv[0], (double)hsv[1], (double)hsv[2]);
    return true;
}

bool GlobalAvgHSV(const FaceColourParams& /*p*/, const CBasicImageArray<unsigned char>& image, float hsv[3]) {
    hsv[0] = hsv[1] = hsv[2] = 0.0f;
    if (image.m_pData == nullptr || image.m_nDim < 3) {
        printf("GlobalAvgHSV: picture missing or not three-channel\n");
        return false;
    }
    const int32_t W = RegionW(image), H = RegionH(image);
    float sum[3] = {0.0f, 0.0f, 0.0f};
    // Every pixel of the picture counts, with no skin test.
    for (int32_t y = 0; y < H; ++y) {
        const unsigned char* row = image.GetRow(y);
        for (int32_t x = 0; x < W; ++x) {
            const unsigned char* px = row + (size_t)x * image.m_nDim;
            const int32_t bgr[3] = {px[0], px[1], px[2]};
            float v[3];
            RGBToHSVFloat(bgr, v);
            for (int c = 0; c < 3; ++c) sum[c] += v[c];
        }
    }
    const int64_t n = (int64_t)W * H;
    if (n > 0)
        for (int c = 0; c < 3; ++c) hsv[c] = sum[c] / (float)n;
    printf("Global AVG HSV = [%.2f, %.2f, %.2f]\n", (double)hsv[0], (double)hsv[1], (double)hsv[2]);
    return true;
}

bool HSVFixStats(const int32_t rect[4], const CBasicImageArray<unsigned char>& A,
                 const CBasicImageArray<unsigned char>& B, HSVFix& background, HSVFix& face) {
    FixSums bg, fc;
    // Outputs are reset first, so refused pictures leave default values. The finishing lambda runs
    // only after a full pass.
    background = HSVFix();
    face = HSVFix();
    return HSVFixVisit(rect, A, B, bg, fc, [&]() {
        auto fin = [](const FixSums& s, HSVFix& o) {
            if (s.n == 0) return;
            // Hue and value are integer means cast to uint8_t, so a negative mean wraps modulo
            // 256. s is the integer ratio of the saturation sums, so a ratio of 1.5 becomes 1.
            o.h = (uint8_t)(s.dh / s.n);
            o.s = (uint8_t)(s.sb == 0 ? 0 : s.sa / s.sb);
            o.v = (uint8_t)(s.dv / s.n);
        };
        fin(bg, background);
        fin(fc, face);
        printf("Background AVG Fix HSV = [%d, %d, %d]\n", background.h, background.s, background.v);
        printf("Face       AVG Fix HSV = [%d, %d, %d]\n", face.h, face.s, face.v);
    });
}

bool HSVFixStatsFloat(const int32_t rect[4], const CBasicImageArray<unsigned char>& A,
                      const CBasicImageArray<unsigned char>& B, HSVFixFloat& background, HSVFixFloat& face) {
    FixSums bg, fc;
    background = HSVFixFloat();
    face = HSVFixFloat();
    return HSVFixVisit(rect, A, B, bg, fc, [&]() {
        auto fin = [](const FixSums& s, HSVFixFloat& o) {
            if (s.n == 0) return;
            // Finishes the same sums as HSVFixStats, but as float means and a float saturation
            // ratio.
            o.h = (float)s.dh / (float)s.n;
            o.s = (float)s.sa / (float)s.sb;
            o.v = (float)s.dv / (float)s.n;
        };
        fin(bg, background);
        fin(fc, face);
        printf("Background AVG Fix HSV = [%.2f, %.2f, %.2f]\n", (double)background.h, (double)background.s,
               (double)background.v);
        printf("Face       AVG Fix HSV = [%.2f, %.2f, %.2f]\n", (double)face.h, (double)face.s, (double)face.v);
    });
}

bool BackgroundHueSatFix(const CBasicImageArray<unsigned char>& A, const CBasicImageArray<unsigned char>& B,
                         int16_t& hue, int16_t& sat) {
    const int32_t W = RegionW(A), H = RegionH(A);
    hue = sat = 0;
    // A and B are read as already holding hue in channel 0 and saturation in channel 1.
    if (A.m_pData == nullptr || A.m_nDim < 2 || !CoversRegion(B, W, H, 2)) {
        printf("BackgroundHueSatFix: pictures missing or B smaller than A\n");
        return false;
    }
    int64_t dh = 0, sa = 0, sb = 0;
    for (int32_t y = 0; y < H; ++y) {
        const unsigned char* a = A.GetRow(y);
        const unsigned char* b = B.GetRow(y);
        for (int32_t x = 0; x < W; ++x) {
            const unsigned char* pa = a + (size_t)x * A.m_nDim;
            const unsigned char* pb = b + (size_t)x * B.m_nDim;
            dh += WrapHue((int32_t)pa[0] - (int32_t)pb[0]);
            sa += pa[1];
            sb += pb[1];
        }
    }
    const int64_t n = (int64_t)W * H;
    // Hue is the mean wrapped difference scaled by 256. Saturation is the ratio of the sums scaled
    // by 512: sa = 600 and sb = 400 give sat = 768.
    hue = (int16_t)(n == 0 ? 0 : (dh * 256) / n);
    sat = (int16_t)(sb == 0 ? 0 : (sa * 512) / sb);
    printf("Background AVG Fix HSV = [%i, %i]\n", hue, sat);
    return true;
}

bool RGBToHSVByte(const CBasicImageArray<unsigned char>& image, CBasicImageArray<unsigned char>& out) {
    const int32_t W = RegionW(image), H = RegionH(image);
    if (image.m_pData == nullptr || image.m_nDim < 3 || W <= 0 || H <= 0) {
        printf("RGBToHSVByte: picture missing or not three-channel\n");
        return false;
    }
    // out is packed three-channel and sized to the picture's region. An allocation failure returns
    // false without a message.
    if (!out.Allocate(W, H, 3)) return false;
    // Each row is converted independently, so chunks of rows can run on separate threads of the
    // default team.
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, H, [&](int64_t y_, int) {
        const int32_t y = (int32_t)y_;
        const unsigned char* s = image.GetRow(y);
        unsigned char* o = out.GetRow(y);
        for (int32_t x = 0; x < W; ++x) RGBToHSVByte(s + (size_t)x * image.m_nDim, o + 3 * (size_t)x);
    });
    return true;
}
