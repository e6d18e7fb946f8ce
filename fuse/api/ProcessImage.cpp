// The render pipeline driver: the stage order after frame selection, with
// its worker threads, its 16-bit and 8-bit paths and the parameter records
// each stage takes from the flow.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "fuse/api/FlowParamFill.h"
#include "fuse/api/HdrRender.h"
#include "fuse/api/RenderStages.h"
#include "fuse/core/ColorConvert.h"
#include "fuse/core/DebugLog.h"
#include "fuse/core/RgbOrientation.h"
#include "fuse/fusion/BuildWeight.h"
#include "fuse/fusion/Decomposition.h"
#include "fuse/fusion/ExposureWeights.h"
#include "fuse/fusion/FullScaleHF.h"
#include "fuse/fusion/PyramidFusion.h"
#include "fuse/fusion/UpFusion.h"
#include "fuse/ghost/GhostRenderStages.h"
#include "fuse/ai/PortraitMask.h"
#include "fuse/core/ImageAlloc.h"
#include "fuse/tone/ColourStretch.h"
#include "fuse/tone/FaceSkin.h"
#include "fuse/tone/PasteUV.h"

namespace {

using Flow = CMultiExposureHDRProcessFlowOpt;

// The weight depth passes through ClampPyramidDepth, with the parameter's name as its first
// argument. The other values are copied as they are.
void FillDecomposition(const Flow& f, DecompositionParams* p) {
    p->nHighFreqAddBackMode = f.nHighFreqAddBackMode;
    p->nDownScaleLevel_Weight = ClampPyramidDepth("nDownScaleLevel_Weight", f.nDownScaleLevel_Weight);
    p->nTopLevel = f.nTopLevel;
    p->bShadowDetailEnhanceEnable = f.bShadowDetailEnhanceEnable;
    XLQ_FILL_COPY(*p, f, nSharpenYThList);
    XLQ_FILL_COPY(*p, f, nSharpenYWList);
    XLQ_FILL_COPY(*p, f, nLevelSharpen);
    p->bUVOrder = f.bUVOrder;
    p->bDebugDumpEnable = f.bDebugDumpEnable;
}

// The exposure-weight part comes from FillExposureWeightParams, the same filler that feeds
// BuildWeightLUT, so the lookup table and BuildWeight see identical values.
void FillBuildWeight(const Flow& f, BuildWeightParams* p) {
    FillExposureWeightParams(f, &p->weights);
    p->nSkinWeightBoostRate = f.nSkinWeightBoostRate;
    p->nSkinWeightBrightnessThresLow = f.nSkinWeightBrightnessThresLow;
    p->nSkinWeightBrightnessThresHigh = f.nSkinWeightBrightnessThresHigh;
    p->nGhostRefBoostRate = f.nGhostRefBoostRate;
    p->nGhostRefBoostSaturated = f.nGhostRefBoostSaturated;
    p->nGhostRefBoostDark = f.nGhostRefBoostDark;
    p->bSatRegRefSet = f.bSatRegRefSet;
    p->nGhostPasteImage = f.nGhostPasteImage;
    XLQ_FILL_COPY(*p, f, nGhostHistogramMapTransit);
    p->nTopLevel = f.nTopLevel;
    p->nGhostBoxFilterSmoothSize = f.nGhostBoxFilterSmoothSize;
}

// The two histogram intensities come from the ghost filter's own fields. Everything else is read
// from the flow.
void FillGhostRegions(const Flow& f, GhostRegionParams* p) {
    p->nMinConnectAreaPer = f.nMinConnectAreaPer;
    p->nGhostLimitPerTh = f.nGhostLimitPerTh;
    p->nMaxGhostRegionNum = f.nMaxGhostRegionNum;
    p->bGhostRefineFillHole = f.bGhostRefineFillHole;
    p->bDebugDumpEnable = f.bDebugDumpEnable;
    p->nHistOPIntensity = f.m_GhostFilter.nHistOPIntensity;
    p->nHistUDIntensity = f.m_GhostFilter.nHistUDIntensity;
    p->nOverExposureThres = f.nOverExposureThres;
    p->nUnderExposureThres = f.nUnderExposureThres;
    p->bSimpleGhostEmbeddingWeight = f.bSimpleGhostEmbeddingWeight;
    XLQ_FILL_COPY(*p, f, nSimpleGhostEmbeddingOPRateThres);
    XLQ_FILL_COPY(*p, f, nSimpleGhostEmbeddingUDRateThres);
    XLQ_FILL_COPY(*p, f, nSimpleGhostEmbeddingTotalRateThres);
    XLQ_FILL_COPY(*p, f, nSimpleGhostEmbeddingOPWeight);
    XLQ_FILL_COPY(*p, f, nSimpleGhostEmbeddingUDWeight);
    p->nSimpleGhostEmbeddingWeightIgnoreThres = f.nSimpleGhostEmbeddingWeightIgnoreThres;
    p->nOverExposureNumDropThres = f.nOverExposureNumDropThres;
    p->nUnderExposureNumDropThres = f.nUnderExposureNumDropThres;
    p->bDropGhostUD = f.bDropGhostUD;
    p->bDropGhostOP = f.bDropGhostOP;
    p->nDropGhostWeightSumThres = f.nDropGhostWeightSumThres;
    XLQ_FILL_COPY(*p, f, nDropGhostWeightRefThresDark);
    XLQ_FILL_COPY(*p, f, nDropGhostWeightRefThresBright);
    p->nGhostSpecialEVMUDRateThres = f.nGhostSpecialEVMUDRateThres;
    p->nGhostSpecialEV0OPRateThres = f.nGhostSpecialEV0OPRateThres;
    p->nGhostSpecialScoreThres = f.nGhostSpecialScoreThres;
}

// Takes the histogram-map settings that GhostPasteImage uses for its curves.
void FillGhostPaste(const Flow& f, GhostPasteParams* p) {
    XLQ_FILL_COPY(*p, f, nGhostHistogramMapAverageRange);
    XLQ_FILL_COPY(*p, f, nGhostHistogramMapStepThres);
    XLQ_FILL_COPY(*p, f, nGhostHistogramMapTransit);
    p->bDebugDumpEnable = f.bDebugDumpEnable;
}

// Takes the luma-shift thresholds and the face target that YShift blends towards.
void FillYShift(const Flow& f, YShiftParams* p) {
    XLQ_FILL_COPY(*p, f, nYShiftThres);
    p->nYShiftWeight = f.nYShiftWeight;
    p->nYShiftFaceTarget = f.nYShiftFaceTarget;
    p->nYShiftFaceTargetWeight = f.nYShiftFaceTargetWeight;
    XLQ_FILL_COPY(*p, f, nAnchorIntensityRange);
    p->bDebugDumpEnable = f.bDebugDumpEnable;
}

// Takes the chroma stretch tables, which StretchUV uses on both its paths.
void FillStretch(const Flow& f, UVStretchParams* p) {
    XLQ_FILL_COPY(*p, f, nUVStretchYThres);
    XLQ_FILL_COPY(*p, f, nUVStretchRate);
    XLQ_FILL_COPY(*p, f, nUVStretchRateSkin);
    p->nUVStretchRoundingShift = f.nUVStretchRoundingShift;
    XLQ_FILL_COPY(*p, f, nUVStretchEV0YWeight);
    XLQ_FILL_COPY(*p, f, nUVStretchSkinWeight);
    p->bDebugDumpEnable = f.bDebugDumpEnable;
    p->bUVOrder = f.bUVOrder;
}

// Fills the nested colour-pass record first, then the tone statistics through FillToneStatParams,
// then the gamma, saturation and contrast settings that PasteUV reads directly.
void FillPasteUV(const Flow& f, PasteUVParams* p) {
    ColourPassParams& c = p->pass;
    c.bDebugDumpEnable = f.bDebugDumpEnable;
    c.nAnchorPointAdaptive = f.nAnchorPointAdaptive;
    XLQ_FILL_COPY(c, f, nAnchorPointAdaptiveMode);
    XLQ_FILL_COPY(c, f, nAnchorIntensityRange);
    XLQ_FILL_COPY(c, f, nAnchorPointSlopeThres);
    c.nFaceHistDropLowLightRate = f.nFaceHistDropLowLightRate;
    c.nFaceHistDropHighLightRate = f.nFaceHistDropHighLightRate;
    XLQ_FILL_COPY(c, f, nFaceIntensityRangeThres);
    c.nStretchFaceShiftThresLow = f.nStretchFaceShiftThresLow;
    c.nStretchFaceShiftThresHigh = f.nStretchFaceShiftThresHigh;
    c.nPortraitFaceProtectWeight = f.nPortraitFaceProtectWeight;
    c.nMinLowLevel = f.nMinLowLevel;
    c.nMaxHighLevel = f.nMaxHighLevel;
    FillToneStatParams(f, &p->stat);
    p->nDarkPointRefineWithEV0 = f.nDarkPointRefineWithEV0;
    p->nDarkPercetage = f.nDarkPercetage;
    p->nDarkPercetageFace = f.nDarkPercetageFace;
    p->nMaxLowLevel = f.nMaxLowLevel;
    p->nYShiftFaceTarget = f.nYShiftFaceTarget;
    p->nYShiftFaceTargetWeight = f.nYShiftFaceTargetWeight;
    p->nBackgroundFaceProtectWeight = f.nBackgroundFaceProtectWeight;
    XLQ_FILL_COPY(*p, f, nContrastBoostGammaLow);
    XLQ_FILL_COPY(*p, f, nContrastBoostGammaHigh);
    p->nBoostGammaRange = f.nBoostGammaRange;
    p->nBoostGamma = f.nBoostGamma;
    p->nBoostGammaRangeFace = f.nBoostGammaRangeFace;
    p->nBoostGammaFace = f.nBoostGammaFace;
    p->nBoostGammaPortraitLow = f.nBoostGammaPortraitLow;
    p->nBoostGammaPortraitHigh = f.nBoostGammaPortraitHigh;
    XLQ_FILL_COPY(*p, f, nSatuBoostWeight);
    p->bSatuBoostNoPortrait = f.bSatuBoostNoPortrait;
    p->nHistContrastAdaptive = f.nHistContrastAdaptive;
    p->bUVOrder = f.bUVOrder;
    p->nISOxGainxExpTimeThres = f.nISOxGainxExpTimeThres;
    p->bContrastEnable = f.bContrastEnable;
    p->bContrastSkinProtectEnable = f.bContrastSkinProtectEnable;
}

// Takes the noise and high-frequency rates for the final full-scale fusion.
void FillUpFusion(const Flow& f, UpFusionParams* p) {
    p->nHighFreqAddBackMode = f.nHighFreqAddBackMode;
    XLQ_FILL_COPY(*p, f, nNoiseLevel);
    XLQ_FILL_COPY(*p, f, nHighFreqRate);
    p->bUVOrder = f.bUVOrder;
    p->bDebugDumpEnable = f.bDebugDumpEnable;
}

// Timed call of a stage whose own timer lines are suppressed.
template <typename Fn>
auto Quiet(Fn fn) -> decltype(fn()) {
    // Timing stays off while fn runs, so the stage prints no timer lines of its own. The caller's
    // surrounding Tic and Toc still time the whole call. Afterwards timing is set to 1, whatever
    // its earlier state.
    SetTimingEnable(0);
    auto r = fn();
    SetTimingEnable(1);
    return r;
}

void SaveGray(const CBasicImageArray<unsigned char>& img, const char* fmt, int a, int b = 0) {
    char path[512];
    // The format receives two ints, and formats with one conversion ignore the second. When
    // formatting fails or is truncated, nothing is saved.
    const int n = snprintf(path, sizeof(path), fmt, a, b);
    if (n > 0 && n < (int)sizeof(path)) img.SaveGrayBMP(path);
}

// The 8-bit value of a fused luma sample for the dumps.
uint8_t DumpByte(int v) { return (uint8_t)(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// A scale of 64 marks the 16-bit path, whose samples are divided down to 8 bits. For example, luma
// 6400 with detail 320 gives 100 + 5 = 105 in the first dump and 100 in the second.
void DumpFusedY(const CMultiChannelImage& lf, const CMultiChannelImage& hf0, int scale) {
    const int w = lf.m_nRight - lf.m_nLeft, h = lf.m_nBottom - lf.m_nTop;
    CGrayImage with, without;
    if (!with.Allocate(w, h, 1) || !without.Allocate(w, h, 1)) return;
    // Detail is added only when the level-0 high-frequency image exists and covers the whole
    // low-frequency frame. Otherwise both dumps are equal.
    const bool hasHF = hf0.m_pData != nullptr && hf0.m_nRight - hf0.m_nLeft >= w && hf0.m_nBottom - hf0.m_nTop >= h;
    for (int y = 0; y < h; ++y) {
        const int16_t* l = lf.GetRow(y);
        const int16_t* d = hasHF ? hf0.GetRow(y) : nullptr;
        for (int x = 0; x < w; ++x) {
            const int a = scale == 64 ? l[x] / 64 : l[x];
            const int b = d != nullptr ? (scale == 64 ? d[x] / 64 : d[x]) : 0;
            with.m_pData[(size_t)y * w + x] = DumpByte(a + b);
            without.m_pData[(size_t)y * w + x] = DumpByte(a);
        }
    }
    with.SaveGrayBMP("Dump/FusionY_WithHighFreq.bmp");
    without.SaveGrayBMP("Dump/FusionY_WithOutHighFreq.bmp");
}

// AI face detection on the reference frame; the boxes found, empty when
// the detector reports failure.
std::vector<DetectorBox> DetectFacesOnReference(Flow* flow, CYUV420Image& ref, int32_t rotation) {
    std::vector<DetectorBox> boxes;
    // The same ten settings go to both RotateByOrientation and DetectFaces. Only the ninth depends
    // on the request, through its rotation.
    const int32_t settings[10] = {256, 256, 256, 256, 16, 1, 16, 128, RotationAngle(rotation), 16};
    // The thresholds are copied on every call, so a freshly loaded parameter set reaches the
    // detector.
    flow->m_AIClass.nFFnetScoreThreshold = flow->nFFnetScoreThreshold;
    flow->m_AIClass.nFFnetNMSThreshold = flow->nFFnetNMSThreshold;
    Tic();
    CRGBYUVImage rgb;
    // The reference frame is made 4:4:4 and then converted to RGB. If either step fails, the
    // result is an empty box list.
    const bool conv = ref.ToYUV444Aligned(&rgb, true, 0) && YUVToRGB(&rgb, nullptr, false, 0);
    Toc("--YCbCr2RGB--");
    if (!conv) return boxes;
    if (!RotateByOrientation(rgb, settings)) return boxes;
    if (flow->bDebugDumpEnable != 0) rgb.SaveBMP("Dump/FaceDetectRGBInput.bmp");
    std::vector<FaceDetectResult> found;
    if (!flow->m_AIClass.DetectFaces(rgb, found, settings)) return boxes;
    // Results carrying fewer than four box values are skipped.
    for (const FaceDetectResult& r : found)
        if (r.box.size() >= 4) boxes.push_back({r.box[0], r.box[1], r.box[2], r.box[3]});
    return boxes;
}

// Everything one render holds between the stages.
struct Work {
    // XLQ_PYRAMID_LEVELS levels for each of up to 8 frames. They are released right after
    // alignment.
    CGrayImage AlignPyramid[XLQ_PYRAMID_LEVELS * 8];
    // The eight histogram maps per direction and the ghost curves take about 90 KB between them (5
    // x 8192 + 2 x 24576 bytes). This is one reason Work is created on the heap.
    int32_t MapToNext[8][256] = {}, MapToPrev[8][256] = {}, MapToRef[8][256] = {}, MapFromRef[8][256] = {};
    int32_t ExposureWeightLUT[8][256] = {};
    CMultiChannelImage FullScaleHFY[8];
    CGrayImage HalfSizeY[8], WeightLevelY[8], YTopByte[8];
    // Pyramid level l of exposure e sits at index l * 8 + e, as the release loops below expect.
    CMultiChannelImage YHFPyramid[kPyrLevels * 8], UVHFPyramid[kPyrLevels * 8];
    // Only the chroma pyramid that matches the active path is filled; the other stays empty.
    CMultiChannelImage UVLFPyramid[kPyrLevels * 8];  // 16-bit path
    CGrayImage UVLFPyramidByte[kPyrLevels * 8];      // 8-bit path
    CRGBYUVImage LowFreqYUV[8];
    CMultiChannelImage YTop[8];  // 16-bit path: the 16-bit luma of the ghost level
    CMultiChannelImage YLFTop[8];
    CGrayImage YLFTopByte[8];
    CGrayImage GhostMap, GhostLabelMap, GhostAuxMap, GhostPasteWeight[8];
    int32_t GhostCurves1[8 * 3 * 256] = {}, GhostCurves2[8 * 3 * 256] = {};
    CBasicImageArray<unsigned char> WeightPyramid[kPyrLevels];
    CMultiChannelImage FusedYLF, FusedYHF0, FusedUV, FusedUVHF0;
    CGrayImage FinalHalfY, FinalHalfUV;
    CGrayImage FaceMask, SkinMask, PortraitMask;
    CYUV420Image upFused;
    // What the portrait-mask worker reads; it lives until the worker is joined.
    CRGBYUVImage PortraitGuide, PortraitSource;
    // Holds the parameters and the pointers that the mask worker reads while it runs.
    GetMaskContext maskContext;
    // The face window handed to the mask worker. Its copy here outlives the driver's local
    // rectangle.
    int32_t maskFaceRect[4] = {0, 0, 0, 0};
};

// Joins the portrait-mask worker when the driver leaves early, before the data it reads goes.
class MaskJoin {
public:
    // Holds a pointer to the thread object rather than a copy, so it also joins a thread started
    // after construction.
    explicit MaskJoin(std::thread* t) : t_(t) {}
    ~MaskJoin() {
        // Joining here lets an early return wait for the worker before the Work data it reads is
        // freed.
        if (t_->joinable()) t_->join();
    }
    // Not copyable, so each thread is joined by one owner.
    MaskJoin(const MaskJoin&) = delete;
    MaskJoin& operator=(const MaskJoin&) = delete;

private:
    std::thread* t_;
};

void FillFaceStats(const Flow& f, FaceStatParams* p) {
    // The whole best-face weight table is copied element by element.
    std::copy(std::begin(f.nBestFaceWeightLUT), std::end(f.nBestFaceWeightLUT), p->nBestFaceWeightLUT);
    p->nFaceNumberThres = f.nFaceNumberThres;
    p->nFaceHistDropLowLightRate = f.nFaceHistDropLowLightRate;
    p->nFaceHistDropHighLightRate = f.nFaceHistDropHighLightRate;
    XLQ_FILL_COPY(*p, f, nFaceIntensityRangeThres);
    p->bUVOrder = f.bUVOrder;
    p->bDebugDumpEnable = f.bDebugDumpEnable;
}

// The skin ranges go into a separate record, because face selection can re-estimate the chroma
// bounds. The driver later writes them back into the flow.
void FillSkin(const Flow& f, SkinMaskParams* p, SkinRanges* r) {
    p->nSkinTransitionWidth = f.nSkinTransitionWidth;
    p->nStaticSkinColor2UpdateLUTEnable = f.nStaticSkinColor2UpdateLUTEnable;
    p->bDebugDumpEnable = f.bDebugDumpEnable;
    r->nMinY = f.nMinY;
    r->nMaxY = f.nMaxY;
    r->nMinCb = f.nMinCb;
    r->nMaxCb = f.nMaxCb;
    r->nMinCr = f.nMinCr;
    r->nMaxCr = f.nMaxCr;
}

// Takes every setting of the portrait-mask refinement and upscaling that GetMask uses.
void FillPortraitMask(const Flow& f, PortraitMaskParams* p) {
    p->bDebugDumpEnable = f.bDebugDumpEnable;
    p->nPortraitMaskDilationIter = f.nPortraitMaskDilationIter;
    p->bRefinePortraitMask = f.bRefinePortraitMask;
    p->nRefineMatchLevel = f.nRefineMatchLevel;
    p->nRefineUpScaleWinW = f.nRefineUpScaleWinW;
    p->nRefineSigmaSw = f.nRefineSigmaSw;
    p->nRefinek_size = f.nRefinek_size;
    p->nRefine_binary = f.nRefine_binary;
    p->nRefineErosionWeight = f.nRefineErosionWeight;
    p->nRefineMAX = f.nRefineMAX;
    p->nPortraitBoxFilterSmoothSize = f.nPortraitBoxFilterSmoothSize;
    XLQ_FILL_COPY(*p, f, nPortraitWeight);
    p->bEarlyMaskBilateral = f.bEarlyMaskBilateral;
    p->nMatchLevelMofoOption = f.nMatchLevelMofoOption;
    p->nMatchLevelMofoWeight = f.nMatchLevelMofoWeight;
    p->nMatchLevelFarErosionOption = f.nMatchLevelFarErosionOption;
    p->nMatchLevelCloseErosionWeight = f.nMatchLevelCloseErosionWeight;
    p->nUpScaleMofoOption = f.nUpScaleMofoOption;
    p->nUpScaleMofoWeight = f.nUpScaleMofoWeight;
    p->nSharpMaskP = f.nSharpMaskP;
    p->nSharpThreP = f.nSharpThreP;
    p->nSharpMaskN = f.nSharpMaskN;
    p->nSharpThreN = f.nSharpThreN;
    p->bConnectionDetection = f.bConnectionDetection;
    p->nConnectionRatio = f.nConnectionRatio;
}

// Face dumps: every selected half-size luma, the chosen one with the rectangle's outline, the
// face mask and the skin mask.
void DumpFace(const CGrayImage* HalfSizeY, int32_t n, int32_t K, const int32_t r[4], const CGrayImage& FaceMask,
              const CGrayImage& SkinMask) {
    char path[512];
    for (int32_t j = 0; j < n; ++j)
        if (snprintf(path, sizeof(path), "Dump/FindBestFaceY_%d.bmp", j) > 0) HalfSizeY[j].SaveGrayBMP(path);
    const CGrayImage& src = HalfSizeY[K];
    const int32_t W = src.m_nRight - src.m_nLeft, H = src.m_nBottom - src.m_nTop;
    CGrayImage loc;
    // The outline is drawn on a copy, so the luma that later stages read stays unmarked.
    if (W > 0 && H > 0 && ReallocGrayImage(&loc, W, H)) {
        for (int32_t y = 0; y < H; ++y) memcpy(loc.GetRow(y), src.GetRow(y), (size_t)W);
        // Draws the top and bottom edges (r[1] and r[3]) only when they lie inside the image.
        for (int32_t yy : {r[1], r[3]})
            if (yy >= 0 && yy < H)
                for (int32_t x = r[0]; x <= r[2]; ++x) loc.GetRow(yy)[x] = 255;
        // Draws the side columns between the two edges, with rows clipped to the image.
        for (int32_t y = std::max(r[1] + 1, 0); y <= std::min(r[3] - 1, H - 1); ++y) {
            loc.GetRow(y)[r[0]] = 255;
            loc.GetRow(y)[r[2]] = 255;
        }
        loc.SaveGrayBMP("Dump/FaceDetectLocation.bmp");
    }
    FaceMask.SaveGrayBMP("Dump/FaceDetectMask.bmp");
    SkinMask.SaveGrayBMP("Dump/SkinMask.bmp");
}

// Three-channel guide of the mask refinement: the chosen exposure's half-size luma and the two
// channels of its chroma at pyramid level 0 (16-bit path divided by 64).
bool BuildPortraitGuide(const CGrayImage& y, const CMultiChannelImage* uv16, const CGrayImage* uv8,
                        CRGBYUVImage* guide) {
    const int32_t W = y.m_nRight - y.m_nLeft, H = y.m_nBottom - y.m_nTop;
    // The 16-bit chroma is usable only with at least two channels and at least the luma's width
    // and height. The 8-bit test below is the same.
    const bool have16 = uv16 != nullptr && uv16->m_pData != nullptr && uv16->m_nDim >= 2 &&
                        uv16->m_nRight - uv16->m_nLeft >= W && uv16->m_nBottom - uv16->m_nTop >= H;
    const bool have8 = uv8 != nullptr && uv8->m_pData != nullptr && uv8->m_nDim >= 2 &&
                       uv8->m_nRight - uv8->m_nLeft >= W && uv8->m_nBottom - uv8->m_nTop >= H;
    // Fails without changing the guide when the luma is empty, when neither chroma source fits, or
    // when allocation fails.
    if (W < 1 || H < 1 || (!have16 && !have8) || !guide->Allocate(W, H, 3)) return false;
    for (int32_t r = 0; r < H; ++r) {
        const uint8_t* ly = y.GetRow(r);
        uint8_t* g = guide->GetRow(r);
        for (int32_t x = 0; x < W; ++x) {
            g[3 * x] = ly[x];
            if (have16) {
                // Channels are interleaved, m_nDim per pixel, so pixel x starts at x times m_nDim.
                const short* c = uv16->GetRow(r) + (ptrdiff_t)uv16->m_nDim * x;
                // 16-bit chroma carries six extra bits. For example, 8192 / 64 gives 128.
                g[3 * x + 1] = (uint8_t)(c[0] / 64);
                g[3 * x + 2] = (uint8_t)(c[1] / 64);
            } else {
                const uint8_t* c = uv8->GetRow(r) + (ptrdiff_t)uv8->m_nDim * x;
                g[3 * x + 1] = c[0];
                g[3 * x + 2] = c[1];
            }
        }
    }
    return true;
}

}  // namespace

bool ProcessImage(CMultiExposureHDRProcessFlowOpt* flow, CYUV420Image& output, const RenderRequest& req) {
    DriverFront st;
    // The front stage selects the frames and reports whether the render fails, stops early with
    // success, or goes on.
    const DriverFrontResult front = RunDriverFront(flow, output, req, st);
    if (front == kFrontFailed) return false;
    if (front == kFrontEarlyExit) return true;

    // Work is large, so it is created on the heap without exceptions, and a shortage ends the
    // render.
    std::unique_ptr<Work> wp(new (std::nothrow) Work);
    if (!wp) {
        printf("ProcessImage: no memory for the working data\n");
        return false;
    }
    Work& w = *wp;
    // Declared after wp, so its destructor runs first and joins the mask worker before Work is
    // freed on any return.
    MaskJoin maskJoin(&flow->Maskthread);
    const bool dump = flow->bDebugDumpEnable != 0;
    const bool b16 = flow->bHighAccuracyCal != 0;
    const int32_t n = st.SelectedFrameNum;
    int32_t ref = st.SelectedRef;
    bool portrait = st.portrait;
    uint8_t ghost = st.ghost ? 1 : 0;
    // The three pyramid depths are clamped once here and used unchanged by every stage below.
    const int32_t La = ClampPyramidDepth("nDownScaleLevel_Align", flow->nDownScaleLevel_Align);
    const int32_t G = ClampPyramidDepth("nDownScaleLevel_Ghost", flow->nDownScaleLevel_Ghost);
    const int32_t Luv = ClampPyramidDepth("nUVPyramidFusionLevel", flow->nUVPyramidFusionLevel);
    const int32_t rf = req.m_nReferenceFrame;
    // The ISO, exposure and gain come from the request's reference frame, not from the selected
    // ref used for fusion.
    const int32_t iso = flow->m_nISO[rf], expo = flow->m_nExpo[rf];
    const float gain = flow->m_fAdrcGain[rf];

    // Copies of the flow switches into the filters that keep their own.
    flow->m_GhostFilter.m_bPyramidFilter = flow->bPyramidFilter;
    flow->m_GhostFilter.m_bDownScaleImageDither = flow->bDownScaleImageDither;
    flow->m_GhostFilter.m_bUpScaleImageDither = flow->bUpScaleImageDither;
    flow->m_GhostFilter.m_bDownScaleOtherDither = flow->bDownScaleOtherDither;
    flow->m_GhostFilter.m_bUpScaleOtherDither = flow->bUpScaleOtherDither;
    flow->m_AlignFilter.m_bFlowDumpEnable = flow->bDebugDumpEnable;
    flow->m_LocalCurveFilter.m_bFlowDumpEnable = flow->bDebugDumpEnable;

    Tic();
    // Builds the histogram maps between neighbouring frames and the reference. Alignment and
    // weights depend on them, so a failure ends the render.
    const bool mapped = HistogramMapY_Ref(&flow->m_GhostFilter, st.selHist, n, ref, w.MapToNext, w.MapToPrev,
                                          w.MapToRef, w.MapFromRef);
    Toc("--HistogramMapY_Ref--");
    if (!mapped) return false;

    if (!BuildAlignPyramid(flow, st.selected, w.AlignPyramid, La, n, ref, w.MapToRef)) return false;

    Tic();
    // A failed alignment is only reported. The render goes on with the frames as they stand.
    const bool aligned = Quiet([&] {
        return flow->AlignImages(st.selected, w.AlignPyramid, ref, n, La, w.MapToNext, w.MapToPrev, w.MapToRef,
                                 w.MapFromRef);
    });
    Toc("--AlignImages--");
    if (!aligned) printf("AlignImages left the frames unaligned\n");
    if (dump) {
        char path[512];
        for (int32_t j = 0; j < n; ++j)
            if (snprintf(path, sizeof(path), "Dump/Aligned_%d.bmp", j) > 0) st.selected[j].SaveBMP(path);
    }
    // The alignment pyramid is not needed again, so it is freed before the decomposition
    // allocates.
    for (CGrayImage& img : w.AlignPyramid) img.Release();

    DecompositionParams dp;
    FillDecomposition(*flow, &dp);
    DecompositionArraysByte ab;
    DecompositionArraysShort as;
    // Both record sets point into the same Work arrays. Only the one that matches b16 is handed to
    // the stages.
    ab.frames = as.frames = st.selected;
    ab.FullScaleHFY = as.FullScaleHFY = w.FullScaleHFY;
    ab.HalfSizeY = as.HalfSizeY = w.HalfSizeY;
    ab.WeightLevelY = as.WeightLevelY = w.WeightLevelY;
    ab.GhostLevelY = as.GhostLevelY = w.YTopByte;
    ab.YHFPyramid = as.YHFPyramid = w.YHFPyramid;
    ab.UVLFPyramid = w.UVLFPyramidByte;
    as.UVLFPyramid = w.UVLFPyramid;
    ab.UVHFPyramid = as.UVHFPyramid = w.UVHFPyramid;
    ab.GhostLevelRGB = as.GhostLevelRGB = w.LowFreqYUV;
    as.GhostLevelYLF = w.YTop;
    DownHFWorker worker;
    // A worker decomposes part of the frames while this thread builds the weight table, chooses
    // the face and decomposes the rest.
    const bool started = b16 ? worker.Start(flow, dp, as, G, n, flow->m_bFirstClusterFaster != 0)
                             : worker.Start(flow, dp, ab, G, n, flow->m_bFirstClusterFaster != 0);
    if (!started) {
        printf("m_ThreadDownHF could not be started\n");
        return false;
    }

    ExposureWeightParams ewp;
    FillExposureWeightParams(*flow, &ewp);
    Tic();
    BuildWeightLUT(ewp, n, ref, w.ExposureWeightLUT);
    Toc("--BuildWeightLUT--");

    // Face choice.
    int32_t FaceRect[4] = {0, 0, 0, 0};
    // Without a portrait, every face-dependent stage uses the reference exposure.
    int32_t BestFaceExposure = ref;
    if (portrait) {
        Tic();
        // Portrait mode stays on only if a face is actually chosen below.
        portrait = false;
        const CYUV420Image& s0 = st.selected[0];
        const int32_t W0 = s0.m_nRight - s0.m_nLeft, H0 = s0.m_nBottom - s0.m_nTop;
        // Faces supplied by the host take precedence over detection. A negative count, or a
        // positive count with an empty list, leaves portrait mode off.
        if (req.nFaceNum != 0) {
            if (req.nFaceNum >= 1 && !req.faces.empty())
                portrait = ChooseHostFace(req.faces.data(), (int32_t)req.faces.size(), W0, H0,
                                          flow->nFaceHeightWidthThres, FaceRect);
        } else if (flow->bPortraitMask != 0) {
            if (dump) flow->m_AIClass.nDumpDebugFile = 1;
            const std::vector<DetectorBox> boxes = DetectFacesOnReference(flow, st.selected[ref], req.nRotation);
            portrait = ChooseDetectedFace(boxes.data(), (int32_t)boxes.size(), flow->nFaceHeightWidthThres,
                                          FaceRect, dump);
        }
        Toc("--bPortraitMode TFLITE--");
    }

    Tic();
    // Both halves of the decomposition must succeed, and the worker is always joined before the
    // result is checked.
    const bool hfOk = b16 ? DownScaleImageHF(flow, dp, as, G, n) : DownScaleImageHFByte(flow, dp, ab, G, n);
    Toc("--DownScaleImageHF--");
    Tic();
    const bool lastOk = worker.Join();
    Toc("--Wait m_ThreadDownHF--");
    if (!hfOk || !lastOk) {
        printf("The decomposition failed\n");
        return false;
    }

    // 128 is the neutral face intensity the later stages use when there is no portrait.
    int32_t FaceIntensity[2] = {128, 128}, FaceIntensity2[2] = {128, 128};
    FaceStatParams fsp;
    FillFaceStats(*flow, &fsp);
    if (portrait) {
        // Half-size rectangles of faces that reach the frame's last column or row fall one past
        // the half-size image; the face stages need corners inside it. The mask worker gets the
        // chosen rectangle.
        const CGrayImage& hy = w.HalfSizeY[ref];
        const int32_t hw = hy.m_nRight - hy.m_nLeft, hh = hy.m_nBottom - hy.m_nTop;
        int32_t maskWindow[4];
        // Writes the clipped rectangle back into FaceRect and gives the mask worker its own
        // window.
        SplitFaceRect(FaceRect, hw, hh, FaceRect, maskWindow);
        SkinMaskParams smp;
        SkinRanges ranges;
        FillSkin(*flow, &smp, &ranges);
        w.FaceMask.Release();
        bool faceFlag = portrait;
        Tic();
        const bool faceOk = SelectBestFaceExposure(fsp, ranges, FaceRect, ref, st.SelectedExposureNum, w.HalfSizeY,
                                                   st.selected, w.FaceMask, FaceIntensity, FaceIntensity2,
                                                   &BestFaceExposure, &faceFlag);
        // The skin mask is built only for an accepted face, on the exposure chosen for it.
        if (faceOk)
            FindSkinMask(smp, ranges, flow->m_SkinTables, w.HalfSizeY[BestFaceExposure], st.selected[BestFaceExposure],
                         w.SkinMask, FaceRect);
        Toc("--FindSkinMask--");
        if (!faceOk) {
            printf("The face statistics refused the face rectangle; the render fails\n");
            return false;
        }
        // The re-estimated skin chroma ranges hold for later renders until the parameters load again.
        flow->nMinCb = ranges.nMinCb;
        flow->nMaxCb = ranges.nMaxCb;
        flow->nMinCr = ranges.nMinCr;
        flow->nMaxCr = ranges.nMaxCr;
        if (dump) DumpFace(w.HalfSizeY, n, BestFaceExposure, FaceRect, w.FaceMask, w.SkinMask);

        if (flow->bPortraitMask != 0) {
            const int32_t K = BestFaceExposure;
            // A missing guide only leaves the mask unrefined. The source copy below is required.
            if (flow->bRefinePortraitMask != 0 &&
                !BuildPortraitGuide(w.HalfSizeY[K], b16 ? &w.UVLFPyramid[K] : nullptr,
                                    b16 ? nullptr : &w.UVLFPyramidByte[K], &w.PortraitGuide))
                printf("The portrait guide could not be made; the mask goes unrefined\n");
            if (!w.PortraitSource.CopyFrom(w.LowFreqYUV[K])) {
                printf("The portrait source could not be copied; the render fails\n");
                return false;
            }
            FillPortraitMask(*flow, &w.maskContext.params);
            w.maskContext.pAI = &flow->m_AIClass;
            w.maskContext.pPyramid = flow;
            w.maskContext.bFirstClusterFaster = flow->m_bFirstClusterFaster != 0;
            std::copy(maskWindow, maskWindow + 4, w.maskFaceRect);
            // A worker left from an earlier render is joined first, since assigning to a joinable
            // std::thread would terminate the program.
            if (flow->Maskthread.joinable()) flow->Maskthread.join();
            try {
                // The worker gets pointers into Work, which stays alive until MaskJoin or PasteUV
                // has waited for it.
                flow->Maskthread = std::thread(GetMask, &w.maskContext, (int)req.nRotation, (int)G, w.maskFaceRect,
                                               &w.PortraitGuide, &w.PortraitSource, &w.PortraitMask);
            } catch (...) {
                printf("Maskthread could not be started; the render fails\n");
                XlqLogError("Maskthread could not be started; the render fails");
                return false;
            }
        }
    }

    if (ghost) {
        Tic();
        // The 16-bit path keeps the stage's own timer lines, while the 8-bit path runs the same
        // calls quietly.
        bool ok = b16 ? flow->m_GhostFilter.DetectGhostCorrelation(w.LowFreqYUV, w.GhostCurves1, w.GhostCurves2, n,
                                                                   &w.GhostMap)
                      : Quiet([&] {
                            return flow->m_GhostFilter.DetectGhostCorrelation(w.LowFreqYUV, w.GhostCurves1,
                                                                              w.GhostCurves2, n, &w.GhostMap);
                        });
        Toc("--DetectGhostCorrelation--");
        if (dump && ok) {
            w.GhostMap.SaveGrayBMP("Dump/GhostInit.bmp");
            w.GhostMap.SaveGrayBMP("GhostDump/GhostMap_BeforePostProcess.bmp");
        }
        Tic();
        if (ok)
            ok = b16 ? flow->m_GhostFilter.GhostMapPostProcess(&w.GhostMap)
                     : Quiet([&] { return flow->m_GhostFilter.GhostMapPostProcess(&w.GhostMap); });
        Toc("--GhostMapPostProcess--");
        if (dump && ok) w.GhostMap.SaveGrayBMP("GhostDump/GhostMap_AfterPostProcess.bmp");
        // A ghost failure is not fatal. The render goes on as if no ghost were found.
        if (!ok) {
            printf("Ghost detection failed; the render goes on without ghost handling\n");
            ghost = 0;
        }
    }
    if (ghost) {
        GhostRegionParams grp;
        FillGhostRegions(*flow, &grp);
        CRegionLabeler labeler;
        bool deghost = false;
        Tic();
        // The return value is ignored. Only the deghost flag decides whether ghost handling goes
        // on.
        Quiet([&] {
            return GhostFindRefAndDropImage(grp, &labeler, w.LowFreqYUV, &w.GhostMap, &w.GhostLabelMap,
                                            &w.GhostAuxMap, st.selEV, n, ref, st.selHist, w.ExposureWeightLUT,
                                            &deghost);
        });
        Toc("--GhostFindRefAndDropImage--");
        ghost = deghost ? 1 : 0;
    }
    // The paste stage runs only when the configuration asks for it with nGhostPasteImage of at
    // least 1.
    if (ghost && flow->nGhostPasteImage >= 1) {
        GhostPasteParams gpp;
        FillGhostPaste(*flow, &gpp);
        Tic();
        GhostPasteImage(gpp, w.LowFreqYUV, w.GhostPasteWeight, w.GhostLabelMap, w.GhostAuxMap, w.GhostCurves1,
                        w.GhostCurves2, n);
        Toc("--GhostPasteImage--");
        if (dump)
            for (int32_t j = 0; j < n; ++j) {
                char path[512];
                if (snprintf(path, sizeof(path), "Dump/Deghosted_LF_%d.bmp", j) > 0) w.LowFreqYUV[j].SaveBMP(path);
            }
    }

    int top = 0;
    Tic();
    const bool lfy = Quiet([&] {
        // Builds the top luma level and the chroma pyramids from the (possibly deghosted)
        // low-frequency frames. top receives the level count used by PyramidFusionY.
        return b16 ? DownScaleImageLFY(flow, dp, w.YLFTop, w.YTopByte, w.YHFPyramid, w.UVLFPyramid, w.YTop,
                                       w.LowFreqYUV, G, n, ghost, w.GhostPasteWeight, &top)
                   : DownScaleImageLFYByte(flow, dp, w.YLFTopByte, w.YTopByte, w.YHFPyramid, w.UVLFPyramidByte,
                                           w.LowFreqYUV, G, n, ghost, &top);
    });
    Toc("--DownScaleImageLFY--");
    // The low-frequency frames are freed whether or not the stage succeeded.
    for (int32_t i = 0; i < n; ++i) {
        w.LowFreqYUV[i].Release();
        w.YTop[i].Release();
    }
    if (!lfy) return false;

    BuildWeightParams bwp;
    FillBuildWeight(*flow, &bwp);
    BuildWeightInputs in;
    in.WeightLevelY = w.WeightLevelY;
    in.GhostLevelY = w.YTopByte;
    in.ExposureWeightLUT = w.ExposureWeightLUT;
    // Null inputs tell BuildWeight that the ghost labels and the skin mask are absent.
    in.GhostLabel = ghost ? &w.GhostLabelMap : nullptr;
    in.LabelWeight = w.GhostPasteWeight;
    in.SkinMask = portrait ? &w.SkinMask : nullptr;
    int dominant = 0, TotalLevels = 0;
    Tic();
    const bool weighted = Quiet([&] {
        return BuildWeight(flow, bwp, in, w.WeightPyramid, n, n, ref, &dominant, dp.nDownScaleLevel_Weight,
                           ghost != 0, G, portrait, BestFaceExposure, &TotalLevels);
    });
    Toc("--BuildWeight--");
    if (!weighted) return false;

    // The full-scale high-frequency fusion runs in its own thread and writes m_FusedHFImage and
    // its valid flag, which UpFusion reads.
    FusedHFJob job;
    job.kernels = flow;
    job.weight0 = &w.WeightPyramid[0];
    job.FullScaleHFY = w.FullScaleHFY;
    job.out = &flow->m_FusedHFImage;
    job.pValid = &flow->m_bFusedHFValid;
    job.bDebugDumpEnable = flow->bDebugDumpEnable;
    job.bFirstClusterFaster = flow->m_bFirstClusterFaster;
    // The guard joins the fusion thread on every return, including the early ones below.
    ThreadJoinGuard guard(&flow->m_ThreadFusioWeight);
    if (!StartThreadFusioWeight(&flow->m_ThreadFusioWeight, job)) {
        printf("m_ThreadFusioWeight could not be started\n");
        return false;
    }
    if (dump) {
        for (int32_t e = 0; e < n; ++e) SaveGray(w.WeightLevelY[e], "Dump/EV%i_CalWeightY.bmp", e);
        // Each weight level interleaves one channel per exposure, so channel e is copied out
        // before it is saved.
        for (int l = 0; l < TotalLevels && l < kPyrLevels; ++l) {
            CGrayImage ch;
            for (int32_t e = 0; e < n; ++e) {
                const CBasicImageArray<unsigned char>& wl = w.WeightPyramid[l];
                const int ww = wl.m_nRight - wl.m_nLeft, wh = wl.m_nBottom - wl.m_nTop;
                if (wl.m_pData == nullptr || !ch.Allocate(ww, wh, 1)) continue;
                for (int y = 0; y < wh; ++y) {
                    const uint8_t* r = wl.GetRow(y);
                    for (int x = 0; x < ww; ++x) ch.m_pData[(size_t)y * ww + x] = r[x * wl.m_nDim + e];
                }
                if (l == 0) SaveGray(ch, "Dump/EV%i_Weight.bmp", e);
                SaveGray(ch, "FusionDump/EV%i_Weight_Lv%i.bmp", e, l);
            }
        }
    }
    // The weight-level luma is no longer needed once the weight pyramid exists.
    for (int32_t i = 0; i < n; ++i) w.WeightLevelY[i].Release();

    PyramidFusionParams pfp;
    pfp.bUpScaleImageDither = flow->bUpScaleImageDither;
    pfp.bDebugDumpEnable = flow->bDebugDumpEnable;
    Tic();
    const bool fusedY = b16 ? PyramidFusionY(flow, pfp, w.YLFTop, w.YHFPyramid, top, w.WeightPyramid, &w.FusedYLF,
                                             &w.FusedYHF0)
                            : PyramidFusionYByte(flow, pfp, w.YLFTopByte, w.YHFPyramid, top, w.WeightPyramid,
                                                 &w.FusedYLF, &w.FusedYHF0);
    Toc("--PyramidFusionY--");
    if (!fusedY) return false;
    // An odd half-size level doubles back one row or column larger: the
    // fused luma is cut to the half-size frame the later stages work on.
    {
        const CGrayImage& hr = w.HalfSizeY[ref];
        const int hw = hr.m_nRight - hr.m_nLeft, hh = hr.m_nBottom - hr.m_nTop;
        // Crop gets the excess size. For example, 502 x 376 against a 501 x 375 half-size frame
        // gives 1 and 1.
        for (CMultiChannelImage* img : {&w.FusedYLF, &w.FusedYHF0}) {
            const int cw = img->m_nRight - img->m_nLeft, chh = img->m_nBottom - img->m_nTop;
            if (img->m_pData != nullptr && (cw > hw || chh > hh) &&
                !img->Crop(0, 0, std::max(cw - hw, 0), std::max(chh - hh, 0))) {
                printf("The fused luma could not be cut to %d x %d\n", hw, hh);
                return false;
            }
        }
    }
    // 64 tells the shared stages that samples carry six extra bits.
    const int scale = b16 ? 64 : 1;
    if (dump) DumpFusedY(w.FusedYLF, w.FusedYHF0, scale);

    printf("bPortraitMode = %d \n", portrait ? 1 : 0);
    // Starts from the pre-fusion face intensity. FusionFaceHistogram then measures the fused face
    // into it.
    int32_t FusedFaceIntensity[2] = {FaceIntensity[0], FaceIntensity[1]};
    YShiftParams ysp;
    FillYShift(*flow, &ysp);
    Tic();
    if (portrait) FusionFaceHistogram(fsp, FaceRect, w.FusedYLF, FusedFaceIntensity, w.FaceMask, FaceIntensity, scale);
    // Shifts the fused luma towards the reference half-size luma and, with a portrait, towards the
    // face target.
    if (b16)
        YShift(ysp, w.FusedYLF, w.HalfSizeY, ref, portrait ? 1 : 0, FaceIntensity, FusedFaceIntensity);
    else
        YShiftByte(ysp, w.FusedYLF, w.HalfSizeY, ref, portrait ? 1 : 0, FaceIntensity, FusedFaceIntensity);
    Toc("--YShift--");

    UVStretchParams usp;
    FillStretch(*flow, &usp);
    Tic();
    Quiet([&] {
        return b16 ? StretchUV(usp, w.FusedYLF, w.YTopByte, w.UVLFPyramid, w.UVHFPyramid, n, ref, G,
                               BestFaceExposure, portrait ? 1 : 0, w.SkinMask, ghost, w.GhostLabelMap)
                   : StretchUVByte(usp, w.FusedYLF, w.YTopByte, w.UVLFPyramidByte, nullptr, n, ref, G,
                                   BestFaceExposure, portrait ? 1 : 0, w.SkinMask, ghost, w.GhostLabelMap);
    });
    Toc("---StretchUV---");
    // The ghost-level luma is read for the last time by StretchUV.
    for (int32_t i = 0; i < n; ++i) w.YTopByte[i].Release();

    Tic();
    const bool fusedUV = Quiet([&] {
        return b16 ? PyramidFusionUV(flow, pfp, w.UVLFPyramid, w.UVHFPyramid, w.WeightPyramid, &w.FusedUV,
                                     &w.FusedUVHF0, n, Luv, G)
                   : PyramidFusionUVByte(flow, pfp, w.UVLFPyramidByte, w.UVHFPyramid, w.WeightPyramid, &w.FusedUV,
                                         &w.FusedUVHF0, n, Luv, G);
    });
    Toc("--PyramidFusionUV--");
    // Frees all pyramid levels above 0; level 0 of the chroma is freed in the loop below.
    for (int l = 0; l < kPyrLevels; ++l)
        for (int32_t e = 0; e < n; ++e) {
            w.UVHFPyramid[l * 8 + e].Release();
            w.YHFPyramid[l * 8 + e].Release();
            if (l > 0) {
                w.UVLFPyramid[l * 8 + e].Release();
                w.UVLFPyramidByte[l * 8 + e].Release();
            }
        }
    if (!b16) Tic();
    for (int32_t e = 0; e < n; ++e) {
        w.UVLFPyramid[e].Release();
        w.UVLFPyramidByte[e].Release();
    }
    if (!b16) Toc("--GetVImage--");
    if (!fusedUV) return false;

    if (dump) st.RefHalfValue.SaveGrayBMP("Dump/V_RefImage.bmp");
    PasteUVParams pup;
    FillPasteUV(*flow, &pup);
    ToneStretchLevels levels;
    // The stretch levels go in and come out through PasteUV and are stored back, so they carry
    // into the next render.
    levels.m_nLowLevel = flow->m_nLowLevel;
    levels.m_nHighLevel = flow->m_nHighLevel;
    levels.m_nLowLevelLimit = flow->m_nLowLevelLimit;
    Tic();
    // PasteUV receives the mask worker's thread together with the PortraitMask that the worker
    // fills.
    PasteUV(pup, levels, &flow->m_LocalCurveFilter, &flow->Maskthread, w.FusedYLF, w.FusedYHF0, w.FusedUV,
            w.FusedUVHF0, w.HalfSizeY, st.RefHalfValue, w.FinalHalfY, gain, w.FinalHalfUV, n, ref,
            portrait ? 1 : 0, FaceIntensity, FaceIntensity2, FaceRect, w.FaceMask, iso, expo,
            flow->bPortraitMask != 0, w.PortraitMask, w.SkinMask, scale);
    Toc("--PasteUV--");
    flow->m_nLowLevel = levels.m_nLowLevel;
    flow->m_nHighLevel = levels.m_nHighLevel;
    flow->m_nLowLevelLimit = levels.m_nLowLevelLimit;

    Tic();
    guard.Join();
    Toc("--Wait m_ThreadFusioWeight--");
    if (!b16) {
        Tic();
        guard.Join();
        Toc("--Wait m_ThreadFusioWeight--");
    }

    UpFusionParams ufp;
    FillUpFusion(*flow, &ufp);
    Tic();
    const bool up = Quiet([&] {
        // Combines the half-size results with the fused full-scale detail into the full-size
        // image, which the flow also keeps in m_FusedYFullImage.
        return UpFusion(flow, ufp, &flow->m_FusedYFullImage, w.FinalHalfY, w.FinalHalfUV, flow->m_FusedHFImage,
                        flow->m_bFusedHFValid, w.FullScaleHFY[0], &w.upFused, iso, expo, gain);
    });
    Toc("--UpFusion--");
    if (!up) return false;
    if (b16 && dump) w.upFused.SaveBMP("Dump/FusionFullScale.bmp");

    bool result = true;
    if (flow->bSharpenEnable != 0) {
        StageTimer sharpenTimer("--Sharpen--");
        // A sharpen failure fails the render. Its timer is stopped only on success.
        if (!flow->m_USMFilter.SharpYImage(w.upFused, 0)) {
            printf("SharpenFilter SharpYImage Fail!!!\n");
            result = false;
        } else {
            sharpenTimer.Stop();
        }
    }
    if (result) {
        // The up-fused image views buffers of this render; the output gets its own.
        result = CopyYUV420Image(output, w.upFused, true);
        output.m_nChromaLayout = w.upFused.m_nChromaLayout;
        if (result && dump) output.SaveBMP("Dump/FinalResult.bmp");
    }
    return result;
}
