// Histogram ghost mask of one pair weighted by how well each tone curve follows a power law:
// a channel whose curve behaves like a camera response gets full confidence, a channel whose
// curve saturates early or departs far from its fit gets none.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuse/core/DebugLog.h"
#include "fuse/core/ImageAlloc.h"
#include "fuse/ghost/GhostImageUtil.h"
#include "fuse/ghost/GhostProcessFilter.h"
#include "fuse/ghost/GhostRenderStages.h"
#include "fuse/numerics/Matrix.h"

using ghostutil::Covers;
using ghostutil::DumpGray;
using ghostutil::RegionH;
using ghostutil::RegionW;
using ghostutil::Row;

// Least-squares fit of log10 curve[x] = B * log10 x + log10 A over x in [s, e), after clamping s
// to 0 and e to 256. x = 0 and entries at or below zero are skipped. Returns false with fewer than
// two usable points, a pseudo-inverse that is not 2 x 2, or a non-finite A or B, and writes the
// outputs only on success. Example: curve[x] = 2x on x = 1..3 gives B = 1 and log10 A = log10 2,
// so A = 2.
bool FitPowerLaw(const int32_t* curve, int s, int e, double* pA, double* pB) {
    if (curve == nullptr || pA == nullptr || pB == nullptr) return false;
    if (s < 0) s = 0;
    if (e > 256) e = 256;
    // Normal equations of the rows [log10 x, 1] against log10 curve[x].
    double sxx = 0.0, sx = 0.0, cnt = 0.0, sxy = 0.0, sy = 0.0;
    for (int x = s; x < e; ++x) {
        if (x <= 0 || curve[x] <= 0) continue;
        const double lx = std::log10((double)x), ly = std::log10((double)curve[x]);
        sxx += lx * lx;
        sx += lx;
        cnt += 1.0;
        sxy += lx * ly;
        sy += ly;
    }
    if (cnt < 2.0) return false;
    const double xtx[4] = {sxx, sx, sx, cnt};
    CMatrix m(2, 2, xtx);
    CMatrix pinv = m.PseudoInverse();
    if (pinv.GetRows() != 2 || pinv.GetCols() != 2) return false;
    // The inverse normal matrix times [sxy, sy] yields the slope first (the exponent B) and the
    // intercept second (log10 A), which is raised back to A below.
    const double B = pinv[0][0] * sxy + pinv[0][1] * sy;
    const double L = pinv[1][0] * sxy + pinv[1][1] * sy;
    const double A = std::pow(10.0, L);
    if (!std::isfinite(A) || !std::isfinite(B)) return false;
    *pA = A;
    *pB = B;
    return true;
}

// Fills conf with three channel-major blocks of 256 entries, the same layout as curves. Each
// channel's entries outside its fitted range [s, e) stay 0. Inside that range each entry is 255
// minus the curve's distance from its power-law fit times nDeghostHistProjPenalizeFactor, floored
// at 0. A channel that saturates too early, cannot be fitted, or strays too far in total is left
// all zero.
void CGhostProcessFilter::HistCurveConfidence(const int32_t* curves, int32_t* conf) const {
    const bool dump = bDumpDebug != 0;
    const int over = nDeghostHistOverExposedThres;
    for (int ch = 0; ch < 3; ++ch) {
        const int32_t* curve = curves + ch * 256;
        int32_t* cf = conf + ch * 256;
        memset(cf, 0, sizeof(int32_t) * 256);
        if (dump) printf("Channel %d:\n", ch);
        // s is the last entry of the leading flat run, and stays 0 when entry 1 already differs or
        // the whole curve is flat. Example: a curve 0, 0, 0, 5, ... stops at i = 3, so s = 2.
        int s = 0;
        for (int i = 1; i < 256; ++i)
            if (curve[i] != curve[0]) {
                s = i - 1;
                break;
            }
        // e is one past the first entry at or above nDeghostHistOverExposedThres, so the fit
        // includes that entry. If no entry reaches it, e stays 255 and entry 255 is not fitted.
        int e = 255;
        for (int i = 0; i < 256; ++i)
            if (curve[i] >= over) {
                e = i + 1;
                break;
            }
        if (bDeghostHistIgnoreChannel == 1 && e < nDeghostHistIgnoreChannel) {
            printf("Reaches 255 at intensity %d, apply zero confidence.\n", e);
            continue;
        }
        // The first saturating entry may be the last one (e = 256): the print stops at entry 255.
        if (dump)
            printf("intensity range: start %d intensity %d,end %d intensity %d\n", s, curve[s], e,
                   curve[e < 256 ? e : 255]);
        double A = 0.0, B = 0.0;
        if (!FitPowerLaw(curve, s, e, &A, &B)) {
            printf("Power fit of channel %d failed, apply zero confidence.\n", ch);
            continue;
        }
        if (dump) printf("A=%f,B=%f\n", A, B);
        int64_t sum = 0;
        for (int x = s; x < e; ++x) {
            double p = A * std::pow((double)x, B);
            // The negated test also sends NaN and infinity to 255; pow(0, B) gives infinity for a
            // negative exponent.
            if (!(p < 255.0)) p = 255.0;
            // The distance is truncated to an integer. Example: curve[x] = 100 against a fit of
            // 96.4 gives d = 3; with a penalize factor of 10 the confidence is 255 - 30 = 225.
            const int d = (int)std::fabs((double)curve[x] - p);
            const int64_t c = 255 - (int64_t)d * nDeghostHistProjPenalizeFactor;
            cf[x] = c > 0 ? (int32_t)c : 0;
            // sum keeps the unscaled distances over the fitted range, so the distortion threshold
            // below does not depend on the penalize factor.
            sum += d;
        }
        if (dump) printf("diff sum %d\n", (int)sum);
        if (bDeghostHistIgnoreChannel == 1 && sum > nDeghostHistDistortionThresh) {
            printf("Projection curve too distorted, apply zero confidence.\n");
            memset(cf, 0, sizeof(int32_t) * 256);
        }
    }
    if (dump) {
        printf("confidence of power fit projection:\n");
        for (int ch = 0; ch < 3; ++ch) {
            printf("channel %d\n", ch);
            for (int v = 0; v < 256; ++v) printf("%d ", conf[ch * 256 + v]);
            printf("\n");
        }
    }
}

// Marks ghost pixels in Lw over the dark exposure's region. A pixel gets 255 where some channel's
// bright-minus-predicted difference, weighted by that channel's confidence at the dark pixel's
// value, exceeds nGhostHistogramThreshold, and 155 for the darker-bright rule below. Channels are
// tested in order 0, 1, 2 and the first hit decides; pixels with no hit keep whatever Lw held.
// Returns false when an input is missing, not three-channel or smaller than the region, or when a
// debug image cannot be allocated.
bool CGhostProcessFilter::HistSelfAdjusting(const CRGBYUVImage& dark, const CRGBYUVImage& bright,
                                            const CRGBYUVImage& predicted, ByteImage* Lw, const int32_t* curves,
                                            int pair) {
    const int W = RegionW(dark), H = RegionH(dark);
    if (Lw == nullptr || curves == nullptr || dark.m_nDim != 3 || bright.m_nDim != 3 || predicted.m_nDim != 3 ||
        !Covers(dark, W, H) || !Covers(bright, W, H) || !Covers(predicted, W, H) || !Covers(*Lw, W, H)) {
        printf("HistSelfAdjusting: images smaller than the dark exposure's region\n");
        return false;
    }
    const bool dump = bDumpDebug != 0;
    // Three channel-major blocks of 256, indexed by channel and the dark pixel's value in that
    // channel.
    int32_t conf[768];
    Tic();
    if (dump) printf("-----------HistSelfAdjusting: start analysing frame %d----------\n", pair);
    HistCurveConfidence(curves, conf);
    Toc("----SVDInverse----");

    StageTimer imagesTimer("----pBGRImagesX----");
    printf("nWidth=%d,nHeight=%d\n", W, H);
    // Per-pixel confidence and difference images exist for the dumps only; the decision below
    // looks the confidences up directly.
    CGrayImage con[3], diff[3], without;
    if (dump) {
        for (int ch = 0; ch < 3; ++ch) {
            if (!ReallocGrayImage(&con[ch], W, H) || !ReallocGrayImage(&diff[ch], W, H)) return false;
            memset(diff[ch].m_pData, 0, (size_t)W * H);
            for (int y = 0; y < H; ++y) {
                const uint8_t* d = Row(dark, y);
                uint8_t* o = Row(con[ch], y);
                for (int x = 0; x < W; ++x) o[x] = (uint8_t)conf[ch * 256 + d[3 * x + ch]];
            }
        }
        if (!ReallocGrayImage(&without, W, H)) return false;
        memset(without.m_pData, 0, (size_t)W * H);
        DumpGray(con[0], "GhostDump/conB%d.bmp", pair);
        DumpGray(con[1], "GhostDump/conG%d.bmp", pair);
        DumpGray(con[2], "GhostDump/conR%d.bmp", pair);
    }
    imagesTimer.Stop();

    Tic();
    const int T = nGhostHistogramThreshold, M = nDeghostHistBuff_LongExposurePixelIsSmaller;
    for (int y = 0; y < H; ++y) {
        const uint8_t* b = Row(bright, y);
        const uint8_t* d = Row(dark, y);
        const uint8_t* p = Row(predicted, y);
        uint8_t* lw = Row(*Lw, y);
        uint8_t* dr[3] = {dump ? Row(diff[0], y) : nullptr, dump ? Row(diff[1], y) : nullptr,
                          dump ? Row(diff[2], y) : nullptr};
        uint8_t* wo = dump ? Row(without, y) : nullptr;
        for (int x = 0; x < W; ++x) {
            const uint8_t* B = b + 3 * x;
            const uint8_t* D = d + 3 * x;
            const uint8_t* P = p + 3 * x;
            for (int ch = 0; ch < 3; ++ch) {
                const int delta = std::abs((int)B[ch] - (int)P[ch]);
                if (dump) {
                    dr[ch][x] = (uint8_t)delta;
                    // without records the unweighted decision, so its dump shows which marks the
                    // confidences removed.
                    if (delta > T) wo[x] = 255;
                }
                // The weight is conf / 256, so even full confidence scales the difference down
                // slightly. Example: delta 60 with confidence 128 gives 30, which marks the pixel
                // only if T is below 30.
                if (((delta * conf[ch * 256 + D[ch]]) >> 8) > T) {
                    lw[x] = 255;
                    break;
                }
                // This rule reads channel ch + 1, which is why only channels 0 and 1 apply it. The
                // bright image must be darker than the dark one in the next channel by more than
                // M, while this channel's difference exceeds 20.
                if (ch < 2 && B[ch + 1] < D[ch + 1] && delta > 20 && (int)D[ch + 1] - (int)B[ch + 1] > M) {
                    lw[x] = 155;
                    break;
                }
            }
        }
    }
    if (dump) {
        DumpGray(diff[0], "GhostDump/diffB%d.bmp", pair);
        DumpGray(diff[1], "GhostDump/diffG%d.bmp", pair);
        DumpGray(diff[2], "GhostDump/diffR%d.bmp", pair);
        DumpGray(*Lw, "GhostDump/Hist_threshed%d.bmp", pair);
        DumpGray(without, "GhostDump/Hist_thresh_without%d.bmp", pair);
    }
    Toc("----pRGBHistMappedImages----");
    return true;
}
