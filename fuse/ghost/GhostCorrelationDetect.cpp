// The render's ghost detector: correlation masks of textured areas and histogram-mapping masks of
// flat areas for every pair of neighbouring exposures, combined into one 0/255 ghost map; the
// region-dependent correlation thresholds and the morphological program applied to the map.
#include <cstdio>
#include <cstring>

#include "fuse/core/ColorConvert.h"
#include "fuse/core/DebugLog.h"
#include "fuse/core/ImageAlloc.h"
#include "fuse/ghost/GhostImageUtil.h"
#include "fuse/ghost/GhostProcessFilter.h"

using ghostutil::Covers;
using ghostutil::DumpGray;
using ghostutil::RegionH;
using ghostutil::RegionLuma;
using ghostutil::RegionW;
using ghostutil::Row;

namespace {

// A zeroed compact w x h mask.
bool ZeroMask(CBasicImageArray<unsigned char>* m, int w, int h) {
    // The memset assumes a compact map with a stride of w bytes.
    if (!ReallocGrayImage(m, w, h)) return false;
    memset(m->m_pData, 0, (size_t)w * (size_t)h);
    return true;
}

void DumpColour(const CRGBYUVImage& img, const char* fmt, int index) {
    char path[256];
    const int len = snprintf(path, sizeof(path), fmt, index);
    // A failed or truncated path is logged and nothing is written.
    if (len < 0 || len >= (int)sizeof(path)) {
        printf("ghost dump: name too long, dump skipped\n");
        return;
    }
    img.SaveBMP(path);
}

// A variance the box filter refused (its window wider than the level) reads as 0 everywhere: the
// level counts as untextured, whatever the buffer held before.
void ClearVariance(CMultiChannelImage* var) {
    if (var->m_pData != nullptr) ghostutil::ClearAll(*var);
}

void DumpVariance(const CMultiChannelImage& var, const char* fmt, int index, int range) {
    CGrayImage g;
    if (var.ToGrayImage(g, 0, range, 0)) DumpGray(g, fmt, index);
}

}  // namespace

bool CGhostProcessFilter::DetectGhostCorrelation(CRGBYUVImage* images, int32_t* DarkToBrightMap,
                                                 int32_t* BrightToDarkMap, int n, CGrayImage* ghostMap) {
    // Exposures are processed as neighbouring pairs (k, k + 1). There are at most 7 pairs, which
    // sizes the per-pair arrays below.
    if (images == nullptr || DarkToBrightMap == nullptr || BrightToDarkMap == nullptr || ghostMap == nullptr ||
        n < 1 || n > 8) {
        printf("DetectGhostCorrelation: exposure count %d outside 1..8 or missing argument\n", n);
        return false;
    }
    // All exposures must be three-channel and cover the first exposure's region, which sets W x H
    // for every mask.
    const int W = RegionW(images[0]), H = RegionH(images[0]);
    for (int i = 0; i < n; ++i)
        if (images[i].m_nDim != 3 || !Covers(images[i], W, H) || W <= 0 || H <= 0) {
            printf("DetectGhostCorrelation: exposure %d is not a three-channel image of at least %d x %d\n", i, W, H);
            return false;
        }
    const int pairs = n - 1;
    const bool dump = bDumpDebug != 0;

    CGrayImage expRGB[7], expY[7], Y[8], corr[7], varMask[7], Gw[7], Lw[7];
    CMultiChannelImage var[8], mean[8];
    bool haveMean[8] = {};
    CRGBYUVImage mappedDB[7], mappedBD[7];
    bool ok = true;

    // Luma and local variance of every exposure.
    Tic();
    // One 8-bit short channel per exposure receives the local variance.
    for (int i = 0; i < n && ok; ++i) {
        ok = ResizeShortImage(&var[i], W, H, 1);
        if (!ok) break;
        var[i].m_nMaxValue = 255;
        var[i].m_nMinValue = 0;
        var[i].m_nBitDepth = 8;
    }
    Toc("---Copy--");
    Tic();
    for (int i = 0; i < n && ok; ++i) {
        ok = RegionLuma(images[i], W, H, &Y[i]);
        if (ok && dump) {
            DumpGray(Y[i], "GhostDump/grey%d.bmp", i);
            DumpColour(images[i], "GhostDump/DownscaleImg%d.bmp", i);
        }
    }
    Toc("---ExtractYChannel---");

    // Exposure masks of every pair, on the lumas above.
    for (int k = 0; k < pairs && ok; ++k) {
        // Both exposure masks are zeroed before RemoveExposedAreasRGB fills them from the pair's
        // colours and lumas.
        ok = ZeroMask(&expRGB[k], W, H) && ZeroMask(&expY[k], W, H) &&
             RemoveExposedAreasRGB(images[k], images[k + 1], Y[k], Y[k + 1], &expRGB[k], &expY[k]);
        if (ok && dump) {
            DumpGray(expRGB[k], "GhostDump/ExposureMask_RGB%d.bmp", k);
            DumpGray(expY[k], "GhostDump/ExposureMask_YChannel%d.bmp", k);
        }
    }
    Tic();
    for (int i = 0; i < n && ok; ++i) {
        // A refused box filter does not fail the call. The variance is cleared and the missing
        // mean is passed to CalcCorrelation as null.
        if (!BoxFilterMeanSq(Y[i], &var[i], nGhostCorrelationWinSize, &mean[i])) {
            printf("Variance calculation: input image nil. \n");
            ClearVariance(&var[i]);
            continue;
        }
        haveMean[i] = true;
        if (dump) {
            DumpVariance(var[i], "GhostDump/varimgs%d.bmp", i, 4080);
            DumpVariance(var[i], "GhostDump/varimgs_clipped%d.bmp", i, 255);
        }
    }
    Toc("---VarianceCalculation---");

    // Correlation masks.
    Tic();
    for (int k = 0; k < pairs && ok; ++k) {
        ok = ZeroMask(&corr[k], W, H) && ZeroMask(&Gw[k], W, H);
        if (!ok) break;
        CalcCorrelation(Y[k], Y[k + 1], &corr[k], var[k], var[k + 1], nGhostCorrelationWinSize,
                        haveMean[k] ? &mean[k] : nullptr, haveMean[k + 1] ? &mean[k + 1] : nullptr);
        // The variance mask from both exposures limits which correlation pixels the plain
        // threshold may mark in Gw.
        ok = BuildVarianceMask(var[k], var[k + 1], &varMask[k], nGhostVarianceThreshold) &&
             ThresholdCorrelation(corr[k], &Gw[k], varMask[k], nGhostCorrelationThreshold_normal);
        if (!ok) break;
        if (dump) DumpGray(Gw[k], "GhostDump/corr_SimpleThreshed%d.bmp", k);
        // Self-adjustment discards the plain threshold result. Gw is cleared first because
        // CorrelationSelfAdjusting only ever sets pixels to 255.
        if (bUseCorreltationSelfAdjusting == 1) {
            memset(Gw[k].m_pData, 0, (size_t)W * H);
            CorrelationSelfAdjusting(corr[k], &Gw[k], expRGB[k], varMask[k], Y[k], Y[k + 1], k);
            if (dump) DumpGray(Gw[k], "GhostDump/corr_SA_after%d.bmp", k);
        }
        if (bCorrelationRemoveExposedPixels == 1) RemoveExposedFromCorrelation(Y[k], Y[k + 1], &Gw[k], k);
        if (dump) {
            DumpGray(corr[k], "GhostDump/corr_atVarpostion%d.bmp", k);
            DumpGray(varMask[k], "GhostDump/var_atVarpostion%d.bmp", k);
            DumpGray(Gw[k], "GhostDump/Gw_final%d.bmp", k);
        }
    }
    // Second pass with the larger window. Box filter refusals are again tolerated per exposure,
    // and a failed allocation stops it.
    if (ok && bUseCorrelationLargeMask == 1 && pairs > 0) {
        CMultiChannelImage largeVar[8], largeMean[8];
        bool haveLargeMean[8] = {};
        for (int i = 0; i < n && ok; ++i) {
            ok = ResizeShortImage(&largeVar[i], W, H, 1);
            if (!ok) break;
            largeVar[i].m_nMaxValue = 255;
            largeVar[i].m_nBitDepth = 8;
            haveLargeMean[i] = BoxFilterMeanSq(Y[i], &largeVar[i], nGhostCorrelationLargeWinSize, &largeMean[i]);
            if (!haveLargeMean[i]) {
                printf("Variance calculation: input image nil. \n");
                ClearVariance(&largeVar[i]);
            }
        }
        CGrayImage largeCorr, largeVarMask;
        for (int k = 0; k < pairs && ok; ++k) {
            ok = ZeroMask(&largeCorr, W, H);
            if (!ok) break;
            CalcCorrelation(Y[k], Y[k + 1], &largeCorr, largeVar[k], largeVar[k + 1], nGhostCorrelationLargeWinSize,
                            haveLargeMean[k] ? &largeMean[k] : nullptr,
                            haveLargeMean[k + 1] ? &largeMean[k + 1] : nullptr);
            ok = BuildVarianceMask(largeVar[k], largeVar[k + 1], &largeVarMask, nGhostVarianceThreshold);
            if (!ok) break;
            LargeWinCorrelation(corr[k], largeCorr, expY[k], &Gw[k], varMask[k], largeVarMask, k);
            if (dump) {
                DumpGray(largeVarMask, "GhostDump/Gw_LargeVar.bmp", k);
                DumpGray(largeCorr, "GhostDump/Gw_LargeCorr%d.bmp", k);
                DumpGray(Gw[k], "GhostDump/Gw_LargeCorr_Combined%d.bmp", k);
            }
            // In this pass the exposed-pixel removal runs regardless of
            // bCorrelationRemoveExposedPixels.
            RemoveExposedFromCorrelation(Y[k], Y[k + 1], &Gw[k], k);
            if (dump) DumpGray(Gw[k], "GhostDump/Gw_final%d.bmp", k);
        }
    }
    Toc("---CorrelationCalculation---");

    // Tone curves between neighbouring exposures. The plain counts are zeroed first so that the
    // print below shows zeros when they are not counted.
    printf("m_bUseHistogramSelfAdjusting = %d\n", bUseHistogramSelfAdjusting);
    static_assert(sizeof(float) == 4, "float tables");
    // 768 entries per exposure, 256 bins for each of three channels. Only the counted form fills
    // hist.
    float cdf[8 * 768];
    float hist[8 * 768];
    memset(cdf, 0, sizeof(cdf));
    memset(hist, 0, sizeof(hist));
    Tic();
    if (ok) {
        // The counted form rewrites the whole table, so the plain one only runs without it.
        if (bUseHistogramSelfAdjusting == 1)
            ok = BuildMaskHistogramsWithCounts(images, cdf, n, hist);
        else
            ok = BuildMaskHistograms(images, cdf, n);
        // The curve arrays are read at k * 768 per pair, so each holds at least (n - 1) * 768
        // entries.
        if (ok) FindMappingCurve(cdf, DarkToBrightMap, BrightToDarkMap, n);
    }
    Toc("---FindMappingCurve---");

    Tic();
    for (int k = 0; k < pairs && ok; ++k) {
        const int32_t* d2b = DarkToBrightMap + (size_t)k * 768;
        // Exposure k goes through its pair's dark-to-bright curve and exposure k + 1 through the
        // bright-to-dark curve. These remapped copies feed the histogram tests.
        ok = images[k].CopyRGBImage(d2b, mappedDB[k]) &&
             images[k + 1].CopyRGBImage(BrightToDarkMap + (size_t)k * 768, mappedBD[k]);
        if (!ok) break;
        if (dump) {
            DumpColour(mappedDB[k], "GhostDump/hist_dark_to_bright%d.bmp", k);
            DumpColour(mappedBD[k], "GhostDump/hist_bright_to_dark%d.bmp", k);
        }
        printf("GHOST %ith Dark to Bright Map Refined:\n", k);
        for (int ch = 0; ch < 3; ++ch) {
            printf("Channel %i\n", ch);
            printf("projection curve %i\n", ch);
            for (int v = 0; v < 256; ++v) printf("%i ", d2b[ch * 256 + v]);
            printf("\n");
        }
        for (int ch = 0; ch < 3; ++ch) {
            printf("Channel %i\n", ch);
            printf("hist %i\n", ch);
            for (int v = 0; v < 256; ++v) printf("%d ", (int)hist[(size_t)k * 768 + ch * 256 + v]);
            printf("\n");
        }
    }
    Toc("---HistMapping---");

    // Histogram masks.
    Tic();
    // Order per pair: initial histogram mask, textured, exposed and dark areas removed, optional
    // under- and over-exposure ghosts, then confirmed regions. Additions after the removals are
    // not removed again.
    for (int k = 0; k < pairs && ok; ++k) {
        ok = ZeroMask(&Lw[k], W, H);
        if (!ok) break;
        Tic();
        if (bUseHistogramSelfAdjusting == 1)
            HistSelfAdjusting(images[k], images[k + 1], mappedDB[k], &Lw[k], DarkToBrightMap + (size_t)k * 768, k);
        else
            DetectHistogramGhost(images[k + 1], mappedDB[k], &Lw[k]);
        Toc("---HistSelfAdjusting---");
        if (dump) DumpGray(Lw[k], "GhostDump/LC_ghostmask%d.bmp", k);
        Tic();
        RemoveTexturedAreas(&Lw[k], var[k], var[k + 1]);
        RemoveExposedAndDarkAreas(images[k], images[k + 1], &Lw[k]);
        Toc("---removeExposedAndDarkAreas---");
        if (dump) DumpGray(Lw[k], "GhostDump/Lw_beforeUEOE%d.bmp", k);
        Tic();
        if (bUEOEGhostDetect == 1) {
            DetectUnderExposedGhost(images[k], mappedBD[k], &Lw[k], k);
            DetectOverExposedGhost(images[k + 1], mappedDB[k], &Lw[k], k);
        }
        Toc("---m_bUEOEGhostDetect---");
        Tic();
        AddConfirmedGhostRegions(Y[k], Y[k + 1], &Lw[k]);
        Toc("---AddConfirmedGhostRegions---");
        if (dump) DumpGray(Lw[k], "GhostDump/Lw_final%d.bmp", k);
    }
    Toc("---removeExposedAndDarkAndGWAreas_RGB---");

    // The map is zeroed before the failure check, so a failed run still leaves an all-zero map
    // when allocation succeeds.
    if (!ZeroMask(ghostMap, W, H)) {
        printf("DetectGhostCorrelation: out of memory for the ghost map\n");
        return false;
    }
    if (!ok) {
        printf("DetectGhostCorrelation: out of memory, no ghost map\n");
        return false;
    }
    Tic();
    // Entries past the last pair stay null. With a single exposure nothing is combined and the map
    // stays zero.
    const ByteImage* gw[8] = {};
    const ByteImage* lw[8] = {};
    for (int k = 0; k < pairs; ++k) {
        gw[k] = &Gw[k];
        lw[k] = &Lw[k];
    }
    if (pairs > 0) combineGwGl(gw, lw, ghostMap, n);
    Toc("---combineGwGl---");
    if (dump) {
        CGrayImage sum;
        for (int k = 0; k < pairs; ++k)
            if (ReallocGrayImage(&sum, W, H)) {
                for (int y = 0; y < H; ++y) {
                    const uint8_t* a = Row(Gw[k], y);
                    const uint8_t* b = Row(Lw[k], y);
                    uint8_t* o = Row(sum, y);
                    // Byte addition wraps, so a pixel set in both masks (255 + 255) shows as 254
                    // in this dump.
                    for (int x = 0; x < W; ++x) o[x] = (uint8_t)(a[x] + b[x]);
                }
                DumpGray(sum, "GhostDump/final%d.bmp", k);
            }
        DumpGray(*ghostMap, "GhostDump/ghost_final.bmp", 0);
    }
    return true;
}

// The return value tells only whether the code is known (3, 4, 5, 7 or 9). *pDone reports whether
// the filter chain succeeded. Chains write dst first and then filter it in place. For code 7 the
// erosion chain uses a full 3x3 where the dilation uses the ring.
bool CGhostProcessFilter::ApplyMorphologyCode(const ByteImage* src, ByteImage* dst, int code, bool dilate,
                                              bool* pDone) {
    CMorphologyFilter& m = m_MorphologyFilter;
    bool r = false;
    switch (code) {
        case 3:
            r = dilate ? m.DilateCross(src, dst) : m.ErodeCross(src, dst);
            break;
        case 4:
            r = dilate ? m.Dilate3x3(src, dst) : m.Erode3x3(src, dst);
            break;
        case 5:
            r = dilate ? (m.Dilate3x3Ring(src, dst) && m.DilateCross_opt(dst, dst))
                       : (m.Erode3x3Ring(src, dst) && m.ErodeCross_opt(dst, dst));
            break;
        case 7:
            r = dilate ? (m.Dilate3x3Ring(src, dst) && m.DilateCross_opt(dst, dst) && m.DilateCross_opt(dst, dst))
                       : (m.Erode3x3(src, dst) && m.ErodeCross(dst, dst) && m.ErodeCross(dst, dst));
            break;
        case 9:
            r = dilate ? (m.Dilate3x3(src, dst) && m.Dilate3x3(dst, dst) && m.DilateCross(dst, dst) &&
                          m.DilateCross(dst, dst))
                       : (m.Erode3x3(src, dst) && m.Erode3x3(dst, dst) && m.ErodeCross(dst, dst) &&
                          m.ErodeCross(dst, dst));
            break;
        default:
            if (pDone != nullptr) *pDone = false;
            return false;
    }
    if (pDone != nullptr) *pDone = r;
    return true;
}

bool CGhostProcessFilter::CorrelationSelfAdjusting(const ByteImage& corr, ByteImage* Gw, const ByteImage& exposureMask,
                                                   const ByteImage& varMask, const ByteImage& yDark,
                                                   const ByteImage& yBright, int pair) {
    const int W = RegionW(corr), H = RegionH(corr);
    if (H <= 0 || W <= 0 || corr.m_pData == nullptr) return false;
    // Every input must cover the correlation region, since all are read at the same W x H
    // coordinates.
    if (Gw == nullptr || !Covers(*Gw, W, H) || !Covers(exposureMask, W, H) || !Covers(varMask, W, H) ||
        !Covers(yDark, W, H) || !Covers(yBright, W, H)) {
        printf("CorrelationSelfAdjusting: images smaller than the correlation region\n");
        return false;
    }
    const bool dump = bDumpDebug != 0;
    CGrayImage dil, cropped;
    // The dilation reads the exposure mask's first W x H pixels as its own image; an unknown size
    // code leaves the dilated mask at 0 (every pixel normal).
    if (!ReallocGrayImage(&cropped, W, H) || !ZeroMask(&dil, W, H)) return false;
    // The row copy gives the dilation a compact W x H image, whatever the exposure mask's stride.
    for (int y = 0; y < H; ++y) memcpy(Row(cropped, y), Row(exposureMask, y), (size_t)W);
    ApplyMorphologyCode(&cropped, &dil, nGhostCorrSA_TransitDilationMaskSize, true, nullptr);
    enum { kOverBf, kOverAft, kTransBf, kTransAft, kNormAft, kTransit, kNormal, kSatDark, kSatBright, kCount };
    CGrayImage dbg[kCount];
    if (dump)
        for (auto& d : dbg)
            if (!ZeroMask(&d, W, H)) return false;
    // Without dumping, every debug write goes to scratch[0], which serves only as a sink.
    uint8_t scratch[kCount] = {};
    const int T = nGhostCorrelationThreshold_normal, dark = nDeghostHistDarkThres,
              over = nDeghostHistOverExposedThres;
    for (int y = 0; y < H; ++y) {
        const uint8_t* c = Row(corr, y);
        const uint8_t* dm = Row(dil, y);
        const uint8_t* em = Row(exposureMask, y);
        const uint8_t* vm = Row(varMask, y);
        const uint8_t* yd = Row(yDark, y);
        const uint8_t* yb = Row(yBright, y);
        uint8_t* g = Row(*Gw, y);
        uint8_t* row[kCount];
        for (int i = 0; i < kCount; ++i) row[i] = dump ? Row(dbg[i], y) : scratch;
        for (int x = 0; x < W; ++x) {
            const int v = c[x];
            const int xi = dump ? x : 0;
            const bool tex = vm[x] == 255;
            // Pixels inside both the dilated and the raw exposure mask are tested only where the
            // dark luma is below the dark threshold or the bright luma above the over-exposure
            // threshold. Each case has its own correlation limit.
            if (dm[x] == 255 && em[x] == 255) {
                if (yd[x] < dark) {
                    row[kSatDark][xi] = 255;
                    if (tex) {
                        if (v < T) row[kOverBf][xi] = 255;
                        if (v < nGhostCorrSA_ExposedRegion_dark) g[x] = row[kOverAft][xi] = 255;
                    }
                }
                if (yb[x] > over) {
                    row[kSatBright][xi] = 255;
                    if (tex) {
                        if (v < T) row[kOverBf][xi] = 255;
                        if (v < nGhostCorrSA_ExposedRegion_bright) g[x] = row[kOverAft][xi] = 255;
                    }
                }
            } else if (dm[x] == 255) {
                row[kTransit][xi] = 255;
                if (tex) {
                    if (v < T) row[kTransBf][xi] = 255;
                    if (v < nGhostCorrSA_NearOverExposedRegion) g[x] = row[kTransAft][xi] = 255;
                }
            } else {
                row[kNormal][xi] = 255;
                if (tex && v < T) g[x] = row[kNormAft][xi] = 255;
            }
        }
    }
    if (dump) {
        static const char* const names[kCount] = {
            "GhostDump/CorrSAoverexposed_bf%d.bmp", "GhostDump/CorrSAoverexposed_aft%d.bmp",
            "GhostDump/CorrSAtransit_bf%d.bmp",     "GhostDump/CorrSAtransit_aft%d.bmp",
            "GhostDump/CorrSAnormal_aft%d.bmp",     "GhostDump/CorrSAmask_Transit%d.bmp",
            "GhostDump/CorrSAmask_Normal%d.bmp",    "GhostDump/CorrSAmask_Sat_dark%d.bmp",
            "GhostDump/CorrSAmask_Sat_bright%d.bmp"};
        for (int i = 0; i < kCount; ++i) DumpGray(dbg[i], names[i], pair);
    }
    return true;
}

bool CGhostProcessFilter::GhostMapPostProcess(ByteImage* ghostMap) {
    // A missing map is not an error and is left as is.
    if (ghostMap == nullptr || ghostMap->m_pData == nullptr) return true;
    // Runs eight steps in order. Each step applies its dilation count, then its erosion count, in
    // place on the map. A count of 0 skips that part, and an unknown code is logged without
    // stopping the remaining steps.
    for (int i = 0; i < 8; ++i) {
        for (int r = 0; r < nGhostPostProcessDilationIlter[i]; ++r)
            if (!ApplyMorphologyCode(ghostMap, ghostMap, nGhostPostProcessDilationMaskSize[i], true, nullptr))
                printf("Error Ghost Post Process Command!\n");
        for (int r = 0; r < nGhostPostProcessErosionIlter[i]; ++r)
            if (!ApplyMorphologyCode(ghostMap, ghostMap, nGhostPostProcessErosionMaskSize[i], false, nullptr))
                printf("Error Ghost Post Process Command!\n");
    }
    return true;
}
