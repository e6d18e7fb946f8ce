/*
 * Standalone colour-pass helpers: each function reads its inputs and parameter record and computes
 * one result, with no state kept between calls apart from debug prints and dumps. RefFaceIntensity
 * builds a masked luma histogram and hands it to FaceHistogramEnds. RefineContrastGamma picks a
 * histogram level and interpolates two gammas from node tables. MatchHistAccNearest maps 1024
 * source entries onto 256 target levels. PasteUVSatuBoost recombines low- and high-frequency luma
 * and chroma into a YUV image, scaling chroma by a gain looked up from the reference luma; it is
 * the only function here that can return false.
 */
#include "fuse/tone/ColourPassSpare.h"

#include <math.h>
#include <stdio.h>

#include "fuse/core/ColorConvert.h"
#include "fuse/core/ParallelFor.h"
#include "fuse/tone/FaceSkin.h"
#include "fuse/tone/ToneInternal.h"

bool RefineAnchorPointsFree(const ColourPassParams& params, int32_t n, int32_t Ref[8], int32_t Fus[8], int32_t low) {
    // Delegates to RefineAnchorPoints with both index slots at -1, start and end at 0, and low
    // passed for both of the last two arguments; its result is returned unchanged.
    int32_t idx[2] = {-1, -1}, start = 0, end = 0;
    return RefineAnchorPoints(params, n, Ref, Fus, idx, start, end, low, low);
}

bool RefFaceIntensity(const ColourPassParams& params, const CBasicImageArray<unsigned char>& image,
                      const int32_t rect[4], const CBasicImageArray<unsigned char>& faceMask, int32_t F[2]) {
    // hist counts the image level of each masked pixel and m is their total; when any input is
    // missing, both stay zero and FaceHistogramEnds still runs on the empty histogram.
    int32_t hist[256] = {0};
    int64_t m = 0;
    if (rect != nullptr && image.m_pData != nullptr && faceMask.m_pData != nullptr && RegionH(image) > 0 &&
        RegionH(faceMask) > 0) {
        // Columns are cut to the picture and the mask; rows outside them read the nearest row.
        const int32_t x0 = rect[0], y0 = rect[1];
        // xa never drops below x0, so the mask column x - x0 is never negative. xb is the smallest
        // of three values: the rectangle's right edge, the last image column and the last mask
        // column. Example: x0 = -3, rect[2] = 50, a 40-wide image and a 30-wide mask give columns
        // 0..26.
        const int32_t xa = x0 < 0 ? 0 : x0;
        int32_t xb = rect[2];
        if (xb > RegionW(image) - 1) xb = RegionW(image) - 1;
        if (xb > x0 + RegionW(faceMask) - 1) xb = x0 + RegionW(faceMask) - 1;
        // The xa <= xb test ends the row loop at once when clipping leaves no column; otherwise
        // every row y0..rect[3] is visited.
        for (int64_t y = y0; xa <= xb && y <= rect[3]; ++y) {
            const unsigned char* p = RegionRowClamped(image, y);
            const unsigned char* mk = RegionRowClamped(faceMask, y - y0);
            for (int32_t x = xa; x <= xb; ++x) {
                // Only pixels whose mask byte is exactly 255 count; the mask is read relative to
                // the rectangle's corner and the image at absolute x, each through its own m_nDim
                // stride.
                if (mk[(size_t)(x - x0) * faceMask.m_nDim] != 255) continue;
                ++hist[p[(size_t)x * image.m_nDim]];
                ++m;
            }
        }
    }
    if (params.bDebugDumpEnable) {
        printf("Ref Face Histogram: \n");
        for (int k = 0; k < 256; ++k) printf("%i ", hist[k]);
        printf("\n");
    }
    // FaceHistogramEnds receives the count m and both drop rates and writes the ends into F, which
    // is then printed; the function returns true whatever the inputs.
    FaceHistogramEnds(hist, 256, m, params.nFaceHistDropLowLightRate, params.nFaceHistDropHighLightRate, F);
    printf("Ref Face Intensity = [%i,%i]\n", F[0], F[1]);
    return true;
}

bool RefineContrastGamma(const ColourPassSpareParams& params, const int32_t hist[], int32_t histLen, int32_t& level,
                         float gamma[2]) {
    const int32_t Lm = params.pass.nMinLowLevel;
    level = 128;
    // Only bins below level 250 are read: N is 250 - nMinLowLevel, cut to histLen. With N <= 0 or
    // no histogram, level stays 128 and both gammas are 1.
    int32_t N = 250 - Lm;
    if (N > histLen) N = histLen;
    bool found = false;
    if (N > 0 && hist != nullptr) {
        int32_t peak = 0;
        for (int32_t i = 0; i < N; ++i)
            if (hist[i] > peak) peak = hist[i];
        // half uses integer division and the test is strict, so with a peak of 9 a bin needs at
        // least 5. An all-zero histogram gives peak 0, so no bin qualifies.
        const int32_t half = peak / 2;
        // The loop has no break, so level ends as the highest qualifying bin.
        for (int32_t i = 0; i < N; ++i)
            if (hist[i] > half) {
                level = ClampTo(Lm + i, 0, 255);
                found = true;
            }
    }
    if (found) {
        // level is 0..255, so k is 0..7 and k + 1 is at most 8, inside the nine nodes; r weights
        // the upper node. Example: level 80 gives k = 2 and r = 16, the mean of nodes 2 and 3.
        // That mean is divided by 32 and by 100, so the default nodes of 100 give 1.0.
        const int32_t k = level / 32, r = level - 32 * k;
        const int32_t* gl = params.nContrastBoostGammaLow;
        const int32_t* gh = params.nContrastBoostGammaHigh;
        gamma[0] = (float)(gl[k] * (32 - r) + gl[k + 1] * r) * 0.03125f / 100.0f;
        gamma[1] = (float)(gh[k] * (32 - r) + gh[k + 1] * r) * 0.03125f / 100.0f;
    } else {
        gamma[0] = gamma[1] = 1.0f;
    }
    printf("Contrast Gamma Refined %f %f\n", (double)gamma[0], (double)gamma[1]);
    return true;
}

// For each target level j, a full scan finds the nearest source entry a(j); the strict test keeps
// the first index on a tie. The entries after the previous a, up to a(j), then take j.
bool MatchHistAccNearest(const float src[1024], const float tgt[256], int32_t out[1024]) {
    int32_t prev = -1;
    for (int32_t j = 0; j < 256; ++j) {
        int32_t a = 0;
        float best = fabsf(src[0] - tgt[j]);
        for (int32_t i = 1; i < 1024; ++i) {
            const float d = fabsf(src[i] - tgt[j]);
            if (d < best) {
                best = d;
                a = i;
            }
        }
        // When a(j) is not past the previous a, the range is empty and nothing is written.
        // Example: a(0) = 3, a(1) = 3, a(2) = 10 give out[0..3] = 0 and out[4..10] = 2, and level
        // 1 is never written.
        for (int32_t i = prev + 1; i <= a; ++i) out[i] = j;
        prev = a;
    }
    return true;
}

bool PasteUVSatuBoost(const ColourPassSpareParams& params, const CGrayImage& lumaLF, const CMultiChannelImage& lumaHF,
                      const CMultiChannelImage& chromaLF, const CMultiChannelImage& chromaHF,
                      const CGrayImage halfSizeY[8], CRGBYUVImage& out, int32_t ref) {
    const int32_t W = RegionW(lumaLF), H = RegionH(lumaLF);
    if (lumaLF.m_pData == nullptr || W <= 0 || H <= 0 || !CoversRegion(lumaHF, W, H, 1) ||
        !CoversRegion(chromaLF, W, H, 2) || !CoversRegion(chromaHF, W, H, 2) || halfSizeY == nullptr || ref < 0 ||
        ref > 7 || !CoversRegion(halfSizeY[ref], W, H, 1)) {
        printf("PasteUVSatuBoost: inputs missing, smaller than %d x %d or reference %d outside 0..7\n", W, H, ref);
        return false;
    }
    if (!out.Allocate(W, H, 3)) {
        printf("PasteUVSatuBoost: no output image\n");
        return false;
    }
    // Channel 0 of out is luma and channels 1 and 2 the chroma in their stored order; m_bYUV marks
    // the image as YUV.
    out.m_bYUV = true;
    const bool dump = params.pass.bDebugDumpEnable != 0;
    // The debug dump rebuilds the low-frequency image alone (chroma clamped to bytes, no detail,
    // no gain) and saves it as RGB, for comparison with the final paste.
    if (dump) {
        CRGBYUVImage tmp;
        if (tmp.Allocate(W, H, 3)) {
            for (int32_t y = 0; y < H; ++y) {
                const unsigned char* l = lumaLF.GetRow(y);
                const short* c = chromaLF.GetRow(y);
                unsigned char* o = tmp.GetRow(y);
                for (int32_t x = 0; x < W; ++x) {
                    o[3 * x] = l[(size_t)x * lumaLF.m_nDim];
                    for (int k = 0; k < 2; ++k)
                        o[3 * x + 1 + k] = (unsigned char)ClampTo((int32_t)c[(size_t)x * chromaLF.m_nDim + k], 0, 255);
                }
            }
            if (YUVToRGB(&tmp, nullptr, false, params.bUVOrder)) tmp.SaveBMP("Dump/PastedUV_LFBefore.bmp");
        }
    }
    int16_t gain[256];
    // gain is indexed by a luma level; the chroma arithmetic below leaves chroma unchanged where
    // the entry is 256.
    BuildSatBoostTable(params.nSatuBoostWeight, false, gain);
    if (dump) {
        printf("SatuBoostWeightLUT: ");
        for (int k = 0; k < 256; ++k) printf("%i ", gain[k]);
        printf("\n");
    }
    const CGrayImage& ry = halfSizeY[ref];
    // Rows are independent: each task reads row y of every input and writes only row y of out, so
    // the thread split cannot change the result.
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, H, [&](int64_t y_, int) {
        const int32_t y = (int32_t)y_;
        const unsigned char* l = lumaLF.GetRow(y);
        const short* lh = lumaHF.GetRow(y);
        const short* c = chromaLF.GetRow(y);
        const short* ch = chromaHF.GetRow(y);
        const unsigned char* z = ry.GetRow(y);
        unsigned char* o = out.GetRow(y);
        for (int32_t x = 0; x < W; ++x) {
            o[3 * x] = (unsigned char)ClampTo((int32_t)l[(size_t)x * lumaLF.m_nDim] + lh[(size_t)x * lumaHF.m_nDim], 0,
                                              255);
            // The gain is chosen by the reference exposure's luma at the same pixel, not by the
            // fused luma.
            const int32_t g = gain[z[(size_t)x * ry.m_nDim]];
            for (int k = 0; k < 2; ++k) {
                const int32_t a = c[(size_t)x * chromaLF.m_nDim + k], h = ch[(size_t)x * chromaHF.m_nDim + k];
                int32_t v;
                // Chroma is scaled around 128 with symmetric rounding to nearest, then the
                // high-frequency chroma is added. Example: a = 160, g = 384 gives (32 * 384 + 128)
                // / 256 = 48 and v = 176 + h; a = 96 gives -48 and v = 80 + h. With g = 256, a -
                // 128 is kept exactly. Neutral chroma takes only the detail.
                if (a > 128)
                    v = ((a - 128) * g + 128) / 256 + h + 128;
                else if (a == 128)
                    v = h + 128;
                else
                    v = ((a - 128) * g - 128) / 256 + h + 128;
                o[3 * x + 1 + k] = (unsigned char)ClampTo(v, 0, 255);
            }
        }
    });
    if (dump) {
        CRGBYUVImage copy;
        // The dump converts a copy, so out itself stays YUV.
        if (copy.CopyFrom(out) && YUVToRGB(&copy, nullptr, false, params.bUVOrder)) copy.SaveBMP("Dump/PastedUV.bmp");
    }
    return true;
}
