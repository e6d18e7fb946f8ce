// Face statistics and the skin mask of a portrait render.
#include "fuse/tone/FaceSkin.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "fuse/core/DebugLog.h"
#include "fuse/core/ImageAlloc.h"
#include "fuse/core/ParallelFor.h"

namespace {

// The region's right and bottom edges are exclusive, so a region from column 4 to 20 is 16 wide,
// and an inclusive corner x2 must be below this width.
int32_t RegionW(const CBasicImageArray<unsigned char>& img) { return img.m_nRight - img.m_nLeft; }
int32_t RegionH(const CBasicImageArray<unsigned char>& img) { return img.m_nBottom - img.m_nTop; }

// The rectangle lies inside the one-channel luma image's region.
bool LumaCovers(const CGrayImage& y, const int32_t r[4]) {
    // Accepts only an ordered rectangle (x0 <= x1, y0 <= y1) whose inclusive far corner lies
    // inside the region. The callers then read luma rows y0..y1 through GetRow with no further
    // check.
    return y.m_pData != nullptr && y.m_nDim == 1 && r[0] >= 0 && r[1] >= 0 && r[0] <= r[2] && r[1] <= r[3] &&
           r[2] < RegionW(y) && r[3] < RegionH(y) && y.m_nHeight > 0;
}

// The frame has an interleaved chroma plane whose pairs cover half-size columns 0..lastX.
bool FrameCovers(const CYUV420Image& f, int32_t lastX) {
    // Only layouts 0 and 1 are accepted. The last byte read is the second byte of column lastX's
    // pair, at m_nLeft + 2 lastX + 1. For m_nLeft 4 and lastX 9 that is byte 23, so both m_nRight
    // and the chroma stride must be at least 24.
    if (f.m_pUV == nullptr || (f.m_nChromaLayout != 0 && f.m_nChromaLayout != 1) || f.m_nHeight <= 0) return false;
    const int64_t lastByte = (int64_t)f.m_nLeft + 2 * (int64_t)lastX + 1;
    return lastByte < f.m_nRight && lastByte < f.m_nUVStride;
}

// Chroma pairs of half-size row y: chroma row m_nTop / 2 + clamp(2y) / 2, from column m_nLeft.
const uint8_t* ChromaRow(const CYUV420Image& f, int32_t y) {
    // Row 2y is clamped to the frame's last luma row, so half-size rows past the frame reuse its
    // last chroma row. With 7 rows, y = 4 gives c = 6 and chroma row m_nTop / 2 + 3. Column x's
    // pair then starts at byte 2x of the returned pointer.
    const int32_t c = std::min(std::max(2 * y, 0), f.m_nHeight - 1);
    return f.m_pUV + (ptrdiff_t)(f.m_nTop / 2 + c / 2) * f.m_nUVStride + f.m_nLeft;
}

// All six bounds are inclusive: a luma equal to nMaxY still counts as skin.
bool IsSkin(const SkinRanges& s, int32_t y, int32_t cb, int32_t cr) {
    return s.nMinY <= y && y <= s.nMaxY && s.nMinCb <= cb && cb <= s.nMaxCb && s.nMinCr <= cr && cr <= s.nMaxCr;
}

// Prints exactly 256 bins; the callers pass the 256-bin luma histograms.
void PrintHistogram(const char* title, const int32_t* hist) {
    printf("%s", title);
    for (int i = 0; i < 256; ++i) printf("%i ", hist[i]);
    printf("\n");
}

// Shapes a one-channel image to w x h with its whole buffer zeroed; false (image empty) when
// the pool has no buffer.
bool ShapeZeroed(CGrayImage& img, int32_t w, int32_t h) {
    // The whole buffer, padding included, is cleared because SelectBestFaceExposure writes only
    // the skin pixels (255) and relies on every other mask byte reading 0.
    if (!ReallocGrayImage(&img, w, h)) return false;
    memset(img.m_pData, 0, (size_t)img.m_nBufferSize);
    return true;
}

}  // namespace

// Node n = j >> 4 and fraction f = j & 15 weigh lut[n] and lut[n + 1] by 16 - f and f. The shift
// by 5 divides by 32, so the entry is half the interpolated value. With the default table, j = 120
// gives (8 * 64 + 8 * 128) >> 5 = 48. A node value of 0 still yields 1, so every skin pixel adds
// to a score. j = 255 reaches lut[16], hence the 17 nodes.
void BuildFaceExposureWeight(const int32_t lut[17], int32_t table[256]) {
    for (int32_t j = 0; j < 256; ++j) {
        const int32_t n = j >> 4, f = j & 15;
        table[j] = std::max(1, ((16 - f) * lut[n] + f * lut[n + 1]) >> 5);
    }
}

void FaceHistogramEnds(const int32_t* hist, int32_t n, int64_t m, int32_t lowRate, int32_t highRate,
                       int32_t range[2]) {
    // The cut counts truncate: m = 1000 with a rate of 10 gives 100. The low end is then the first
    // bin at which the running count exceeds 100. A rate of 100 or more cuts all m counts, so the
    // loop never breaks and that end keeps its old value.
    const int64_t lc = m * lowRate / 100, hc = m * highRate / 100;
    int64_t acc = 0;
    for (int32_t b = 0; b < n; ++b) {
        acc += hist[b];
        if (acc > lc) {
            range[0] = b;
            break;
        }
    }
    acc = 0;
    for (int32_t b = n - 1; b >= 0; --b) {
        acc += hist[b];
        if (acc > hc) {
            range[1] = b;
            break;
        }
    }
}

void LimitFaceRange(const int32_t thres[2], int32_t range[2]) {
    // d is the width and s twice the centre. For [100, 110] with thresholds {40, 256}, d = 10 < 40
    // and s = 210, giving [85, 125]. A range 0..400 narrows to [72, 328]. Widening can push the
    // low end below 0: [0, 10] becomes [-15, 25].
    const int32_t d = range[1] - range[0], s = range[0] + range[1];
    if (d < thres[0]) {
        range[0] = (s - thres[0]) / 2;
        range[1] = (s + thres[0]) / 2;
    } else if (d > thres[1]) {
        range[0] = (s - thres[1]) / 2;
        range[1] = (s + thres[1]) / 2;
    }
}

bool SelectBestFaceExposure(const FaceStatParams& p, const SkinRanges& ranges, const int32_t rect[4], int32_t ref,
                            int32_t count, const CGrayImage* HalfSizeY, const CYUV420Image* frames,
                            CGrayImage& FaceDetectMask, int32_t BestFaceIntensity[2], int32_t BestFaceV[2],
                            int32_t* BestFaceExposure, bool* faceFlag) {
    // sums holds eight scores, hence the limit of eight exposures.
    if (rect == nullptr || HalfSizeY == nullptr || frames == nullptr || BestFaceExposure == nullptr ||
        faceFlag == nullptr || count < 1 || count > 8 || ref < 0 || ref >= count) {
        XlqLogError("SelectBestFaceExposure: bad arguments (exposures %d, reference %d)", count, ref);
        return false;
    }
    // Every exposure is checked, not only the reference, because both passes below read any
    // exposure's luma, and the chosen one's chroma, at the rectangle's pixels without bounds
    // checks.
    for (int32_t k = 0; k < count; ++k)
        if (!LumaCovers(HalfSizeY[k], rect) || !FrameCovers(frames[k], rect[2])) {
            XlqLogError("SelectBestFaceExposure: face rectangle (%d,%d)-(%d,%d) outside exposure %d", rect[0],
                        rect[1], rect[2], rect[3], k);
            return false;
        }
    const int32_t x0 = rect[0], y0 = rect[1], x1 = rect[2], y1 = rect[3];
    // This order comes from the parameters, whereas the skin-mask functions further down take it
    // from the frame's m_nChromaLayout.
    const int32_t cbAt = p.bUVOrder == 1 ? 1 : 0, crAt = 1 - cbAt;

    int32_t weight[256];
    BuildFaceExposureWeight(p.nBestFaceWeightLUT, weight);
    int64_t sums[8] = {};
    // Skin is decided once per pixel from the reference exposure's luma and chroma. Each exposure
    // then scores that same pixel set by the preference weight of its own luma, so the scores
    // compare exposures on identical skin.
    for (int32_t y = y0; y <= y1; ++y) {
        const uint8_t* ly = HalfSizeY[ref].GetRow(y);
        const uint8_t* uv = ChromaRow(frames[ref], y);
        for (int32_t x = x0; x <= x1; ++x) {
            if (!IsSkin(ranges, ly[x], uv[2 * x + cbAt], uv[2 * x + crAt])) continue;
            for (int32_t k = 0; k < count; ++k) sums[k] += weight[HalfSizeY[k].GetRow(y)[x]];
        }
    }
    int32_t K = ref;
    int64_t best = sums[ref];
    for (int32_t k = 0; k < count; ++k)
        if (sums[k] > best) {
            best = sums[k];
            K = k;
        }

    const int32_t mw = x1 - x0 + 1, mh = y1 - y0 + 1;
    // A failed mask allocation is logged but not fatal: the statistics below still run, with mk
    // left null so no mask byte is written.
    const bool haveMask = ShapeZeroed(FaceDetectMask, mw, mh);
    if (!haveMask) XlqLogError("SelectBestFaceExposure: no memory for the %d x %d face mask", mw, mh);

    int32_t histY[256] = {}, histV[512] = {};
    int64_t m = 0;
    // This pass re-tests skin on the chosen exposure's own luma and chroma, so the mask and
    // histograms can cover a different pixel set from the scoring pass.
    for (int32_t y = y0; y <= y1; ++y) {
        const uint8_t* ly = HalfSizeY[K].GetRow(y);
        const uint8_t* uv = ChromaRow(frames[K], y);
        uint8_t* mk = haveMask ? FaceDetectMask.GetRow(y - y0) : nullptr;
        for (int32_t x = x0; x <= x1; ++x) {
            const int32_t Y = ly[x], cb = uv[2 * x + cbAt], cr = uv[2 * x + crAt];
            if (!IsSkin(ranges, Y, cb, cr)) continue;
            if (mk) mk[x - x0] = 255;
            ++m;
            ++histY[Y];
            // Q11 YCbCr to RGB (2048 is 1.0) with chroma centred at 128; each constant offset is
            // its coefficient times 128, e.g. 2871 * 128 = 367488. The largest component, shifted
            // back to 8-bit scale, can exceed 255 (Y 255 with Cb 255 gives about 480), hence the
            // 512-bin histogram and the clamp to 0..511. Negative maxima land in bin 0.
            const int32_t R = 2048 * Y + 2871 * cr - 367488;
            const int32_t G = 2048 * Y - 705 * cb - 1463 * cr + 277504;
            const int32_t B = 2048 * Y + 3629 * cb - 464512;
            const int32_t v = std::max(R, std::max(G, B)) >> 11;
            ++histV[std::min(std::max(v, 0), 511)];
        }
    }
    // Too few skin pixels: success with only the mask written; the ranges, exposure index and flag
    // keep their previous values.
    if (m < p.nFaceNumberThres) return true;
    if (p.bDebugDumpEnable) PrintHistogram("Face Histogram: ", histY);
    // BestFaceV is cut with the same rates and limited with the same width thresholds as the luma
    // range, although its scale is 0..511.
    FaceHistogramEnds(histY, 256, m, p.nFaceHistDropLowLightRate, p.nFaceHistDropHighLightRate, BestFaceIntensity);
    *BestFaceExposure = K;
    *faceFlag = true;
    FaceHistogramEnds(histV, 512, m, p.nFaceHistDropLowLightRate, p.nFaceHistDropHighLightRate, BestFaceV);
    LimitFaceRange(p.nFaceIntensityRangeThres, BestFaceIntensity);
    LimitFaceRange(p.nFaceIntensityRangeThres, BestFaceV);
    printf("Face Expo Index = %i\n", K);
    printf("Best Weight Face Intensity = [%i,%i]\n", BestFaceIntensity[0], BestFaceIntensity[1]);
    printf("Best Weight Face V = [%i,%i]\n", BestFaceV[0], BestFaceV[1]);
    return true;
}

bool FusionFaceHistogram(const FaceStatParams& p, const int32_t rect[4], const CMultiChannelImage& FusedYLF,
                         int32_t FusionFaceIntensity[2], const CGrayImage& FaceDetectMask, const int32_t fallback[2],
                         int32_t divisor) {
    if (rect == nullptr || fallback == nullptr || FusionFaceIntensity == nullptr) {
        XlqLogError("FusionFaceHistogram: bad arguments");
        return false;
    }
    const int32_t x0 = rect[0], y0 = rect[1], x1 = rect[2], y1 = rect[3];
    // The fused luma must be one channel and hold the whole rectangle; its rows are read as 16-bit
    // samples.
    const bool inside = FusedYLF.m_pData != nullptr && FusedYLF.m_nDim == 1 && FusedYLF.m_nHeight > 0 && x0 >= 0 &&
                        y0 >= 0 && x0 <= x1 && y0 <= y1 && x1 < FusedYLF.m_nRight - FusedYLF.m_nLeft &&
                        y1 < FusedYLF.m_nBottom - FusedYLF.m_nTop;
    // An absent mask is accepted and counts no pixel, so the fallback is used. The mask is indexed
    // from the rectangle's corner, so it must be the one SelectBestFaceExposure shaped for this
    // same rectangle.
    const bool maskFits = FaceDetectMask.m_pData == nullptr ||
                          (FaceDetectMask.m_nDim == 1 && FaceDetectMask.m_nHeight > 0 &&
                           x1 - x0 < FaceDetectMask.m_nRight - FaceDetectMask.m_nLeft);
    if (!inside || !maskFits) {
        XlqLogError("FusionFaceHistogram: face rectangle (%d,%d)-(%d,%d) outside the fused luma or its mask", x0,
                    y0, x1, y1);
        return false;
    }
    int32_t hist[256] = {};
    int64_t d = 0;
    if (FaceDetectMask.m_pData != nullptr)
        for (int32_t y = y0; y <= y1; ++y) {
            const uint8_t* mk = FaceDetectMask.GetRow(y - y0);
            const short* f = FusedYLF.GetRow(y);
            for (int32_t x = x0; x <= x1; ++x) {
                if (mk[x - x0] != 255) continue;
                // Integer division truncates before the clamp: with divisor 4, a sample of 1000
                // lands in bin 250, 1100 clamps to 255, and a negative sample to 0.
                int32_t v = divisor == 0 ? 0 : f[x] / divisor;
                v = std::min(std::max(v, 0), 255);
                ++hist[v];
                ++d;
            }
        }
    if (d >= p.nFaceNumberThres) {
        if (p.bDebugDumpEnable) PrintHistogram("Fusion Face Histogram: ", hist);
        FaceHistogramEnds(hist, 256, d, p.nFaceHistDropLowLightRate, p.nFaceHistDropHighLightRate,
                          FusionFaceIntensity);
        printf("Fusion Face Intensity = [%i,%i]\n", FusionFaceIntensity[0], FusionFaceIntensity[1]);
    } else {
        FusionFaceIntensity[0] = fallback[0];
        FusionFaceIntensity[1] = fallback[1];
    }
    return true;
}

namespace {

// Zero below lo, a rising ramp j - lo over the first wt levels, the flat value wt, a falling ramp
// hi - j over the last wt levels up to hi, and zero above. With lo 80, hi 220, wt 5: entry 82 is
// 2, entries 85..215 are 5, 216 is 4, and 220 is 0. The rising test comes first, so where the
// ramps overlap (hi - lo below 2 wt) the rising one wins.
void BuildTrapezoid(int32_t lo, int32_t hi, int32_t wt, int32_t table[256]) {
    for (int32_t j = 0; j < 256; ++j) {
        if (j < lo)
            table[j] = 0;
        else if (j < lo + wt)
            table[j] = j - lo;
        else if (j > hi - wt)
            table[j] = j > hi ? 0 : hi - j;
        else
            table[j] = wt;
    }
}

// Pairs in the frame's byte order: layout 1 is Cb first, layout 0 Cr first.
void ChromaOrder(const CYUV420Image& f, int32_t* cbAt, int32_t* crAt) {
    *cbAt = f.m_nChromaLayout == 1 ? 0 : 1;
    *crAt = 1 - *cbAt;
}

// The chroma must cover all W half-size columns, since both the re-estimation and the mask read
// pairs up to column W - 1.
bool SkinInputsOk(const char* who, const CGrayImage& y, const CYUV420Image& frame) {
    const int32_t W = RegionW(y);
    if (y.m_pData == nullptr || y.m_nDim != 1 || W < 1 || RegionH(y) < 1 || y.m_nHeight < 1 ||
        !FrameCovers(frame, W - 1)) {
        XlqLogError("%s: luma image or frame unusable (luma %d x %d)", who, W, RegionH(y));
        return false;
    }
    return true;
}

// The frame's two chroma bytes as two half-size gray images, written for debugging.
void DumpChromaPlanes(const CYUV420Image& f) {
    // Works on the frame's full size halved, not on the luma region. It copies each pair's two
    // bytes unswapped, so which file holds Cb depends on the layout.
    const int32_t w = f.m_nWidth / 2, h = f.m_nHeight / 2;
    if ((int64_t)f.m_nWidth * f.m_nHeight <= 3 || w < 1 || h < 1) return;
    if ((int64_t)f.m_nLeft + 2 * (int64_t)w > f.m_nUVStride) return;
    CGrayImage first, second;
    if (!ReallocGrayImage(&first, w, h) || !ReallocGrayImage(&second, w, h)) return;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* uv = f.m_pUV + (ptrdiff_t)(f.m_nTop / 2 + y) * f.m_nUVStride + f.m_nLeft;
        uint8_t* a = first.GetRow(y);
        uint8_t* b = second.GetRow(y);
        for (int32_t x = 0; x < w; ++x) {
            a[x] = uv[2 * x];
            b[x] = uv[2 * x + 1];
        }
    }
    first.SaveGrayBMP("SkinDump/SkinMaskUImage.bmp");
    second.SaveGrayBMP("SkinDump/SkinMaskVImage.bmp");
}

}  // namespace

void UpdateSkinLUT(const SkinRanges& r, int32_t wt, SkinTables& t) {
    BuildTrapezoid(r.nMinY, r.nMaxY, wt, t.SkinLUTY);
    BuildTrapezoid(r.nMinCb, r.nMaxCb, wt, t.SkinLUTCb);
    BuildTrapezoid(r.nMinCr, r.nMaxCr, wt, t.SkinLUTCr);
}

// The product of three table entries peaks at wt^3, so K scales it to about 2^30, and the shift by
// 23 in SkinWeight brings that to about 128. wt 5 gives K = 8589934 and a full-skin weight of 127;
// a power-of-two wt such as 4 reaches exactly 128.
int32_t SkinWeightScale(int32_t wt) {
    if (wt <= 0) return 0;
    return (int32_t)((int64_t)1 << 30) / (wt * wt * wt);
}

bool UpdateSkinColorRange(SkinRanges& ranges, int32_t wt, SkinTables& t, const CGrayImage& y,
                          const CYUV420Image& frame, const int32_t rect[4]) {
    if (rect == nullptr || !SkinInputsOk("UpdateSkinColorRange", y, frame) || !LumaCovers(y, rect)) {
        XlqLogError("UpdateSkinColorRange: face rectangle unusable");
        return false;
    }
    const int32_t W = RegionW(y), H = RegionH(y);
    const int32_t x0 = rect[0], y0 = rect[1];
    // Since LumaCovers holds, w is rect[2] - x0. The loops stop before x0 + w and y0 + h, so they
    // scan columns x0..x1 - 1 and rows y0..y1 - 1; a one-pixel-wide or one-pixel-high rectangle
    // scans nothing.
    const int32_t w = std::min(rect[2] - x0, W - x0 - 1), h = std::min(rect[3] - y0, H - y0 - 1);
    const uint32_t K = (uint32_t)SkinWeightScale(wt);
    int32_t cbAt, crAt;
    ChromaOrder(frame, &cbAt, &crAt);
    int64_t histCb[256] = {}, histCr[256] = {};
    // n starts at 1, so the cut th = n / 1000 stays 0 until 999 skin pixels are found. With a cut
    // of 0, the first bin from each end passes, giving the full chroma ranges 0 and 255.
    int64_t n = 1;
    for (int32_t r = y0; r < y0 + h; ++r) {
        const uint8_t* ly = y.GetRow(r);
        const uint8_t* uv = ChromaRow(frame, r);
        for (int32_t x = x0; x < x0 + w; ++x) {
            const uint8_t cb = uv[2 * x + cbAt], cr = uv[2 * x + crAt];
            // Skin is judged with the tables built from the incoming ranges (a weight above 20 out
            // of about 128). Only Cb and Cr are re-estimated; the luma limits are kept.
            if (SkinWeight(t, K, ly[x], cb, cr) > 20) {
                ++histCb[cb];
                ++histCr[cr];
                ++n;
            }
        }
    }
    const int64_t th = n / 1000;
    // Each end is the first bin where the running count reaches th, moved one bin outward. With th
    // 5, 3 pixels at Cb 100 and 4 at Cb 101, the count reaches 7 at 101, so nMinCb becomes 100.
    auto lowEnd = [th](const int64_t* hist) {
        int64_t acc = 0;
        for (int32_t b = 0; b < 256; ++b) {
            acc += hist[b];
            if (acc >= th) return b == 0 ? 0 : b - 1;
        }
        return 255;
    };
    auto highEnd = [th](const int64_t* hist) {
        int64_t acc = 0;
        for (int32_t b = 255; b >= 0; --b) {
            acc += hist[b];
            if (acc >= th) return b == 255 ? 255 : b + 1;
        }
        return 0;
    };
    ranges.nMinCb = lowEnd(histCb);
    ranges.nMinCr = lowEnd(histCr);
    ranges.nMaxCb = highEnd(histCb);
    ranges.nMaxCr = highEnd(histCr);
    UpdateSkinLUT(ranges, wt, t);
    return true;
}

bool BuildSkinMask(const SkinMaskParams& p, const SkinTables& t, const CGrayImage& y, const CYUV420Image& frame,
                   CGrayImage& SkinMask) {
    if (!SkinInputsOk("BuildSkinMask", y, frame)) return false;
    const int32_t W = RegionW(y), H = RegionH(y);
    if (!ReallocGrayImage(&SkinMask, W, H)) {
        XlqLogError("BuildSkinMask: no memory for the %d x %d skin mask", W, H);
        return false;
    }
    const uint32_t K = (uint32_t)SkinWeightScale(p.nSkinTransitionWidth);
    int32_t cbAt, crAt;
    ChromaOrder(frame, &cbAt, &crAt);
    // Each task writes only its own mask row and reads the shared tables, so rows can run in any
    // order. Every byte of every row is written, so the reallocated mask needs no clearing.
    xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, H, 4, [&](int64_t r_, int) {
        const int32_t r = (int32_t)r_;
        const uint8_t* ly = y.GetRow(r);
        const uint8_t* uv = ChromaRow(frame, r);
        uint8_t* out = SkinMask.GetRow(r);
        for (int32_t x = 0; x < W; ++x) out[x] = SkinWeight(t, K, ly[x], uv[2 * x + cbAt], uv[2 * x + crAt]);
    });
    if (p.bDebugDumpEnable) SkinMask.SaveGrayBMP("SkinDump/SkinMaskORG.bmp");
    return true;
}

bool FindSkinMask(const SkinMaskParams& p, SkinRanges& ranges, SkinTables& t, const CGrayImage& y,
                  const CYUV420Image& frame, CGrayImage& SkinMask, const int32_t rect[4]) {
    if (!SkinInputsOk("FindSkinMask", y, frame)) return false;
    // The rectangle is needed only for the re-estimation; with that turned off, a null rectangle
    // is accepted.
    if (p.nStaticSkinColor2UpdateLUTEnable != 0 && (rect == nullptr || !LumaCovers(y, rect))) {
        XlqLogError("FindSkinMask: face rectangle outside the luma image");
        return false;
    }
    if (p.bDebugDumpEnable) {
        y.SaveGrayBMP("SkinDump/SkinMaskYImage.bmp");
        DumpChromaPlanes(frame);
    }
    // The tables are reset and rebuilt from the ranges first, because the re-estimation's skin
    // test uses them. The re-estimation then rebuilds them from its new chroma ranges, and the
    // mask uses whichever tables came last.
    t = SkinTables();
    UpdateSkinLUT(ranges, p.nSkinTransitionWidth, t);
    if (p.nStaticSkinColor2UpdateLUTEnable != 0) {
        printf("m_nStaticSkinColor2UpdateLUTEnable====\n");
        UpdateSkinColorRange(ranges, p.nSkinTransitionWidth, t, y, frame, rect);
    }
    return BuildSkinMask(p, t, y, frame, SkinMask);
}
