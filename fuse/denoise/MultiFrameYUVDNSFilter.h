// Multi-frame YUV denoise: the filter object that carries the tuning parameters, the working
// images handed from one wavelet level to the next, the per-level noise levels and the NLM filter
// all level drivers run on. The filter is a flow without children; its translation search and
// keypoint pairing come from CPyramidMatch. One object runs one pass at a time.
#ifndef XLQ_FUSE_DENOISE_MULTIFRAMEYUVDNSFILTER_H
#define XLQ_FUSE_DENOISE_MULTIFRAMEYUVDNSFILTER_H

#include <cstddef>
#include <cstdint>

#include "fuse/align/PyramidMatch.h"
#include "fuse/core/BasicImageArray.h"
#include "fuse/core/ImageClasses.h"
#include "fuse/denoise/NLMDNSFilter7x7Opt.h"
#include "fuse/framework/Filter.h"
#include "fuse/resample/WaveletPyramid.h"

// Index helper shared by the filter's operations.
namespace mfdns {
// Index i reflected once into 0..n-1 without repeating the edge (-1 -> 1, n -> n - 2), then
// clamped (for n below 3).
inline int ReflectOnce(int i, int n) {
    if (i < 0)
        i = -i;
    else if (i >= n)
        i = 2 * n - 2 - i;
    return i < 0 ? 0 : (i > n - 1 ? n - 1 : i);
}
}  // namespace mfdns

class CMultiFrameYUVDNSFilter : public CWaveletPyramid, public CPyramidMatch, public CMultipleFilterProcessFlow {
public:
    // Named "CMultiFrameYUVDNSFilter" with its parameters registered.
    CMultiFrameYUVDNSFilter();

    void CreateFilter() override;
    bool CreateFilterList() override;
    void InitParamList() override;

    // ---- Debug dumps ---------------------------------------------------------------------------
    // Dumps are written only while bDumpDebugFile is 1 and the owning flow enables them too
    // (its bDebugDumpEnable); a filter used on its own writes none.
    int32_t m_bFlowDumpEnable = 0;
    bool DumpsOn() const { return bDumpDebugFile == 1 && m_bFlowDumpEnable != 0; }
    // Formats a dump path into buf (bounded); false, with a log line, when dumps are off, the
    // path does not fit or its folder does not exist.
    bool DumpPath(char* buf, size_t size, const char* fmt, ...) const __attribute__((format(printf, 4, 5)));
    // Y, U, V of a level image as "<fmt with level, plane letter, stage>" with the luma and chroma
    // scalings of the dumps.
    void DumpLevelYUV(const CMultiChannelImage& L, const char* fmt, int level, const char* stage) const;
    // H1, H2, H3 of channels 0 to 2 of a level of W (copied first) with the detail-band scaling.
    void DumpDetailBands(const CMultiChannelImage& W, int level, const char* suffix) const;

    // ---- Dump and conversion helpers -----------------------------------------------------------
    // 2x bilinear doubling (3:1 weights) of a one-channel map into dst (reshaped 2w x 2h, counted).
    bool UpSampleImage(const CGrayImage& src, CGrayImage& dst);
    // Splits a three-channel 16-bit low band into 8-bit Y, U, V (value >> s, chroma offset by
    // 128 << s) and leaves the bits below s as the residual in img. False on allocation failure.
    bool SplitLowBandTo8(CMultiChannelImage& img, CRGBYUVImage& out, int s);
    // Doubled (Div2) or quadrupled (Div4) YUV samples to 8-bit Y, U, V.
    bool ShortYUVToByteYUVDiv4(const CMultiChannelImage& img, CBasicImageArray<unsigned char>& out);
    bool ShortYUVToByteYUVDiv2(const CMultiChannelImage& img, CBasicImageArray<unsigned char>& out);
    // Channel 0 halved to bytes: clamp((y + 1) >> 1, 0, 255).
    bool ShortYToGrayHalved(const CMultiChannelImage& img, CGrayImage& out);
    // Channel 0 of a three-channel image as a one-channel 16-bit image (rows by stride).
    bool ExtractFirstShortChannel(const CMultiChannelImage& img, CMultiChannelImage& out);
    // 5 x 5-cell luma variance of 6-byte Y4UV cells scaled by 16384 / a, clamped to 255.
    bool Y4UVLumaVariance(const CBasicImageArray<unsigned char>& cells, CGrayImage& out, int a);

    // ---- Grey mask primitives (8-bit images; windows odd and at least 1) ----------------------
    // Mask of src: 0 below t, 128 at or above; returns the fraction below. dst keeps its layout
    // when its region has src's size (it may be src itself), else becomes compact.
    float ThresholdMaskBelow(const CBasicImageArray<unsigned char>& src, CBasicImageArray<unsigned char>& dst, int t);
    // Maximum (minimum) over the a x a window per channel, edges clamped; dst distinct from src.
    bool GrayDilate(const CBasicImageArray<unsigned char>& src, CBasicImageArray<unsigned char>& dst, int a);
    bool GrayErode(const CBasicImageArray<unsigned char>& src, CBasicImageArray<unsigned char>& dst, int a);
    // Samples equal to their window maximum or minimum become the mid-point of the two.
    bool SuppressLocalExtrema(CBasicImageArray<unsigned char>& img, int a);
    static void GrayDilateRow(const uint8_t* src, uint8_t* dst, int w, int d, int r);
    static void GrayErodeRow(const uint8_t* src, uint8_t* dst, int w, int d, int r);
    static void GrayDilateColumn(const uint8_t* const* rows, uint8_t* dst, int w, int d, int r);
    static void GrayErodeColumn(const uint8_t* const* rows, uint8_t* dst, int w, int d, int r);

    // ---- Y4UV cells (four full-resolution luma bytes of a 2 x 2 block, then U, V) ------------
    // Half-resolution YUV (doubled scale) plus its luma details H0, H1, H2 to cells.
    bool YUVH2Y4UVImage(const CMultiChannelImage& yuv, const CMultiChannelImage& h, CY4UVImage& out);
    // The same straight into a 2W x 2H semi-planar frame.
    bool YUVH2YUV420Image(const CMultiChannelImage& yuv, const CMultiChannelImage& h, CYUV420Image& out);
    bool Y4UV2YUV420Image(const CY4UVImage& cells, CYUV420Image& out);
    // Cells to a 2W x 2H luma plane and a W x H two-channel chroma image.
    bool SplitY4UVImage(const CY4UVImage& cells, CGrayImage& luma, CBasicImageArray<unsigned char>& uv);
    // Channel 0 of a three-channel 8-bit image.
    bool ExtractFirstChannel(const CBasicImageArray<unsigned char>& img, CGrayImage& out);

    // ---- Detail-band and noise helpers ------------------------------------------------------
    // Wiener shrinkage of the three channels of Q: noise term (g * nWienerCoef[0] / 32) * N / 128,
    // energy E (1 where 0), keep fraction nAddBackYLevelCoef[0].
    void WienerSmooth(CMultiChannelImage& Q, const CGrayImage& N, const CGrayImage& E, int g);
    // Divides the radial gain around (m_nRadiusCenterX, m_nRadiusCenterY) out of P; pixel (j, i)
    // sits at full-resolution (j << s, i << s).
    bool ApplyRadiusGain(CGrayImage& P, int s);
    // out = s where the map is at least nNoiseCoefTH, else s * m / nNoiseCoefTH.
    bool ScaleByNoiseCoef(const CGrayImage& src, const CGrayImage& map, CGrayImage& out);
    // 16-bit detail coefficients + 128, clamped, as three bytes per pixel.
    bool DetailBandsToByte(const CMultiChannelImage& Q, CBasicImageArray<unsigned char>& out);
    // min(255, 10 * sum of |b - 128|) of three-byte pixels.
    bool DetailEnergyMap(const CBasicImageArray<unsigned char>& bytes, CGrayImage& out);
    // Energy map of the [1 2 2 2 1]-smoothed byte details of Q, delivered in energy; the result
    // is the smoothing's success.
    bool SmoothedDetailEnergy(const CMultiChannelImage& Q, CGrayImage& energy);

    // ---- Ratio and edge images of a three-channel 16-bit level (luma = (v + 1) >> 1) ---------
    // min(255, 4 * (5 x 5 variance) / noise), rounded; borders reflected without repeating the
    // edge sample.
    bool ComputeRatioImage(const CMultiChannelImage& level, CGrayImage& out, int noise);
    // 8 * |narrow - wide smoothing| of the luma, 255 from a difference of 32 on, into out.
    bool EstimateEdgeImage(const CMultiChannelImage& level, CGrayImage& out);

    // ---- Half-resolution YUV with luma details to four-luma and chroma planes ---------------
    bool YUVH2Y4UVPlanes(const CMultiChannelImage& yuv, const CMultiChannelImage& h,
                         CBasicImageArray<unsigned char>& y4, CBasicImageArray<unsigned char>& uv);

    // ---- Low-band replacement ------------------------------------------------------------------
    // Per pixel of src's region with weight w: 0 takes the source, 1..127 mixes
    // (src (128 - w) + dst w + 64) >> 7, 128 and above keep dst.
    void BlendByteImageByMask(const CBasicImageArray<unsigned char>& src, CBasicImageArray<unsigned char>& dst,
                              const CBasicImageArray<unsigned char>& weight);
    // high = x >> 6, low = (x << 2) mod 256.
    bool SplitByteImageBits(const CBasicImageArray<unsigned char>& src, CGrayImage& high, CGrayImage& low);
    // Builds the frame's half-resolution Y, U, V and its quarter-resolution reduction, replaces
    // the reduction by `replacement` where `guide` (half resolution) is below the threshold
    // (soft edges through a halved 0/128 mask) and rebuilds the half-resolution image from it
    // and the frame's own detail into `rebuilt`; the full-resolution luma minus its re-enlarged
    // half-resolution copy goes to `lumaDetail`. The replacement is only read.
    bool ReplaceLowBandByMask(const CRGBYUVImage& replacement, const CGrayImage& guide, const CYUV420Image& frame,
                              int threshold, CRGBYUVImage& rebuilt, CMultiChannelImage& lumaDetail);

    // ---- Flat regions of the level-0 passes -----------------------------------------------------
    // m_nAdjustedFlatThreshold = max(1, (n * m + 2) >> 2) for luma noise threshold n.
    void AdjustFlatThreshold(int n);
    // Scales the threshold by noiseThre[0], then the blurred gradient magnitude (0..128) of the
    // halved luma of yuv into map, closed with the window when it is not 0.
    bool EstimateFlatRegion(const CMultiChannelImage& yuv, CGrayImage& map, const int* noiseThre, int window);
    // Blends the up-scaled coarse luma into the 2 x 2 luma blocks of out whose flatness lies below
    // the blend range of threshold t (0: m_nAdjustedFlatThreshold) and takes the coarse chroma
    // there. False, nothing written, when the images do not cover the map.
    bool ReplaceFlatPixels(const CGrayImage& upLuma, const CGrayImage& flat, CYUV420Image& out, int t);

    // ---- Level-0 luma analysis ------------------------------------------------------------------
    // Sum (saturated) of the five-tap gradient and direction strengths of the cells' luma.
    bool EstimateLevel0GradientMap(const CY4UVImage& cells, CGrayImage& out, int param);
    // Regularisation of the guided filter on the 8-bit squared scale.
    static constexpr int kGuidedFilterEps = 100;
    // Guided filter: box means over (2r + 1)^2 with clamped edges, a = cov(I, p) / (var(I) + eps),
    // b = mean(p) - a mean(I), q = mean(a) I + mean(b), rounded and clamped to bytes.
    bool GuidedFilterGray(const CBasicImageArray<unsigned char>& I, const CBasicImageArray<unsigned char>& p,
                          CGrayImage& q, int r);
    // Guided filter (radius 3) of the cells' luma by itself, delivered in out when given.
    bool GuidedFilterY4UVLuma(const CY4UVImage& cells, CGrayImage* out = nullptr);

    // ---- Level-0 passes into the full-resolution frame (Y4UV kernels) --------------------------
    // Luma noise threshold of the flat-region logic: sqrt(level-0 luma noise / m_nFrameNum) + 0.5
    // truncated, 1 below 2.
    int Level0NoiseThreshold() const;
    // Half-resolution YUV and its luma details to the 2W x 2H frame: cells denoised by the kernel
    // bAftFusionFast2DEnable[0] selects, flat cells blended with the up-scaled coarse image.
    // m_nFrameNum must lie in 1..16 and m_CoarseYUVImage cover W x H.
    bool YUVLevel0_Fast(const CMultiChannelImage& yuv, const CMultiChannelImage& h, CYUV420Image& out);
    // The same with kernels that take a further input map and the ghost add-back values.
    bool YUVLevel0_Demotion(const CMultiChannelImage& yuv, const CMultiChannelImage& h, const CGrayImage& further,
                            CYUV420Image& out);
    // The 5x5 cell kernel without direction steering and without flat-region handling.
    bool YUVLevel0_FastNoDir(const CMultiChannelImage& yuv, const CMultiChannelImage& h, CYUV420Image& out);
    // Shared body of the two passes with flat-region handling.
    bool Level0Pass(const CMultiChannelImage& yuv, const CMultiChannelImage& h, const CGrayImage* further,
                    CYUV420Image& out);

    // ---- Detail shrinkage of one wavelet level (W in block form, maps at the detail size) ------
    // Level 2 ends with the inverse step to level 1; level 1 leaves W at level 1.
    void ShrinkWaveletLevel2(CMultiChannelImage& W, const CGrayImage& noiseMap, const CGrayImage& signalMap,
                             const int32_t strength[3]);
    void ShrinkWaveletLevel1(CMultiChannelImage& W, const CGrayImage& noiseMap, const CGrayImage& signalMap,
                             const int32_t strength[3]);

    // ---- Single-frame luma level passes (coarse to fine through m_DirMap) ----------------------
    // Shared body of YLevel3 to YLevel1 (level N).
    bool YLevelN(CMultiChannelImage& W, int N);
    bool YLevel3(CMultiChannelImage& W);
    bool YLevel2(CMultiChannelImage& W);
    bool YLevel1(CMultiChannelImage& W);
    // Level-0 luma (one channel) with its three detail bands into an 8-bit luma image of twice
    // the size.
    bool YLevel0(const CMultiChannelImage& luma, const CMultiChannelImage& details, CGrayImage& out);
    // Full-resolution 8-bit luma plane of img, filtered in place.
    bool YLevel(CYUV420Image& img);
    // Three-channel 16-bit YUV image at level 0, filtered in place.
    bool YUVLevel0_Slow(CMultiChannelImage& img);

    // ---- Single-frame YUV level passes -----------------------------------------------------------
    // Shared body of the YUV passes: level N, member variant (see the .cpp), the maps and strengths
    // of the members that take them (null otherwise).
    bool YUVLevelN(CMultiChannelImage& W, int N, int variant, const CGrayImage* noiseMap,
                   const CGrayImage* signalMap, const int32_t* strength);
    bool YUVLevel3(CMultiChannelImage& W);
    bool YUVLevel3_AftFusion(CMultiChannelImage& W, const CGrayImage& noiseMap);
    bool YUVLevel3_Shrink(CMultiChannelImage& W, const CGrayImage& noiseMap, const CGrayImage& signalMap,
                          const int32_t strength[3]);
    bool YUVLevel2(CMultiChannelImage& W);
    bool YUVLevel2_AftFusion(CMultiChannelImage& W, const CGrayImage& noiseMap);
    bool YUVLevel2_AftFusionReplace(CMultiChannelImage& W, const CGrayImage& noiseMap);
    bool YUVLevel1(CMultiChannelImage& W);
    bool YUVLevel1_AftFusion(CMultiChannelImage& W, const CGrayImage& noiseMap);

    // ---- Working state and parameters, in declaration order ----------------------------------
    // Index k of the five-entry arrays: 0 is the full-resolution luma pass, 1 to 4 the YUV levels
    // 0 to 3 (k = level + 1); the four-entry chroma arrays are indexed by the level itself.
    CBasicImageArray<unsigned char> m_FusionWeight[5];
    CBasicImageArray<unsigned char> m_GroupFusionWeight[5];
    CGrayImage m_DirMap[5];
    int32_t m_nLMeanY = 0;
    int32_t m_nSMeanY = 0;
    int32_t m_nCMeanY = 0;
    // Members without a default keep the zero they start with.
    int32_t bDumpDebugFile = 0;
    int32_t nNoiseHCoef = 0;
    int32_t nNoiseYLevelCoef[5] = {};
    int32_t nNoiseUVLevelCoef[4] = {};
    int32_t nAddBackYLevelCoef[5] = {};
    int32_t nAddBackUVLevelCoef[4] = {};
    int32_t nAlpha[5] = {};
    int32_t nMinNoiseLevelCoef[5] = {};
    int32_t nCurveGainList[9] = {};
    int32_t nDirCoef[3] = {};
    int32_t nDirThreCoef[5] = {};
    int32_t nUVWCoef[4] = {};
    int32_t bPre2DEnable = 0;
    int32_t bFastPre2DEnable = 0;
    int32_t bAftFusionFast2DEnable[4] = {};
    int32_t nPre2DAddBackYCoef[5] = {};
    int32_t nMFCombineCoef = 0;
    int32_t nFlatThreshold = 0;
    // Flat threshold in use by the level-0 passes; the caller sets it per pass.
    int32_t m_nAdjustedFlatThreshold = 0;
    int32_t nFlatPercent = 0;
    int32_t bAddBackLocalGainEnable = 0;
    int32_t bRadiusGainEnable = 0;
    int32_t nRadiusT[2] = {};
    int32_t nRadiusGainSlope[3] = {};
    int32_t nR2Shift = 0;
    // Centre of the radial gain in full-resolution pixels (x, then y); set by the caller.
    int32_t m_nRadiusCenterX = 0;
    int32_t m_nRadiusCenterY = 0;
    // Per YUV level 0 to 3: luma noise (MaxYNoise), then the U and V noise (the UVNoise pair).
    int32_t m_nYUVNoiseLevel[4][3] = {};
    // MaxYNoise of the full-resolution luma pass.
    int32_t m_nYNoiseLevelFull = 0;
    // MinYNoise per index k.
    int32_t m_nMinYNoise[5] = {};
    int32_t bAutoGammaEnable = 0;
    int32_t nGammaTarget = 0;
    uint8_t m_bGammaApplied = 0;
    int32_t nGammaBrightenTH = 0;
    int32_t nHDRBrightenTH = 0;
    int32_t nGammaBoostTarget = 0;
    int32_t nBoostTargetLow = 0;
    uint8_t m_GammaLUT[256] = {};
    uint8_t m_BoostGammaLUT[256] = {};
    uint8_t m_ChromaGainLUT[256] = {};
    // Coarse 8-bit YUV of the level-0 passes.
    CRGBYUVImage m_CoarseYUVImage;
    int32_t nLevel1ShrinkCoef = 0;
    int32_t nYShrinkCoef[4] = {};
    int32_t nUShrinkCoef[4] = {};
    int32_t nVShrinkCoef[4] = {};
    int32_t nRemoveL0 = 0;
    int32_t nRemoveL0_ISO_TH = 0;
    int32_t nNoiseCoefTH = 0;
    int32_t nDirNLM[4] = {};
    int32_t bColorKillEnable = 0;
    int32_t nKillColorYList[4] = {};
    int32_t nKillColorCoef[4] = {};
    int32_t nWTShrinkKeepEdgeCoef = 0;
    int32_t nWienerCoef[4] = {};
    int32_t bWienerSmoothEnable = 0;
    // The NLM filter whose parameter block the drivers fill before each kernel call.
    CNLMDNSFilter7x7Opt m_NLMFilter;
    int32_t m_nLanczosTable[64] = {};
    int32_t nOffsetInitLevel = 0;
    int32_t nInitOffsetRange = 0;
    int32_t nUpdateOffsetRange = 0;
    int32_t bFeatureMatchEnable = 0;
    int32_t nFeatureDetectLevel = 0;
    int32_t nMaxFeatureNum = 0;
    int32_t nMinFeatureNum = 0;
    int32_t nInitMatchLevel = 0;
    int32_t nInitSearchRange = 0;
    int32_t nRefineMatchThre = 0;
    int32_t nRANSACMaxIt = 0;
    int32_t nRANSACThre[2] = {};
    int32_t bFastAlignEnable = 0;
    int32_t bFastMappingEnable = 0;
    // Frames of the burst, 1 to 16; set by the caller.
    int32_t m_nFrameNum = 0;
    int32_t bGhostNoiseOption = 0;
    int32_t m_nLevel0Pre2DCoef = 0;
    int32_t nCombineThreCoef[5] = {};
    int32_t nPrevCombineWCoef[4] = {};
    int32_t nFusionWinW = 0;
    // Elements 5 to 8 are not parameters; the mask is symmetric.
    int32_t nFusionMask1D[9] = {};
    int32_t nAftFusionYNoiseCoef[5] = {};
    int32_t nGhostAddBackYCoef[5] = {};
    int32_t nGhostAddBackUVCoef[4] = {};
    int32_t bPreImageWeightEnable = 0;
    int32_t bUVDNSEnable = 0;
    int32_t bGroupingEnable = 0;
    // Frame counts of the two frame groups.
    int32_t m_nGroupFrameNum[2] = {};
    CBasicImageArray<unsigned short> m_YAccumulator;
    int32_t bAutoBoostEnable = 0;
    int32_t nAutoBoostMeanYThre = 0;
    int32_t nAutoBoostMeanYTarget = 0;
    // Boost gain in 1/128.
    int32_t nAutoBoostGain = 0;
    CBasicImageArray<unsigned short> m_UVAccumulator;
    int32_t m_nAccumWeight = 0;
    int32_t bHDREnable = 0;
    int32_t bNormalizeHDREnable = 0;
    uint8_t m_bBoostClipped = 0;

    // ---- Brightness, accumulation, blending, resampling and plane helpers ----
    // Boost gain, gamma and colour-kill tables.
    bool ComputeAutoBoostGain(const CYUV420Image* pFrame);
    bool ComputeHDRBoostGain(const CYUV420Image* pFrame, int nMaxGain);
    bool BuildAutoGammaLUT(const CYUV420Image* pFrame);
    bool BuildGammaAndChromaGainLUT(const CYUV420Image* pFrame, int nLowMean, int nTargetMean, float fMaxSlope);
    bool ApplyGammaYUV420(CYUV420Image* pFrame);
    bool ApplyGammaGray(CGrayImage* pSrc, CGrayImage* pDst);
    // Colour-kill factor by luma (256 keeps chroma, 0 removes it), from the kill keys.
    void BuildColorKillLUT(int32_t kill[256]) const;

    // Frame accumulators and boosted averages.
    bool AccumulateFrameYUV420(const CYUV420Image* pFrame);
    bool AccumulateFrameYUV420Weighted(const CYUV420Image* pFrame, int nWeight);
    bool ComputeAccumulatedBoostGain();
    bool ComputeWeightedAccumulatedBoostGain();
    bool AccumulatorToYUV420(CYUV420Image* pOut);
    bool WeightedAccumulatorToYUV420(CYUV420Image* pOut);
    bool AccumulatorToBoostedYUV420(CYUV420Image* pOut);
    bool WeightedAccumulatorToBoostedYUV420(CYUV420Image* pOut);

    // Weighted frame blending (frame 0 is the reference).
    bool BlendFramesBoosted(CYUV420Image* pFrames, const CBasicImageArray<unsigned char>* pWeight, int n, int nGain);
    bool BlendFrames(CYUV420Image* pFrames, const CBasicImageArray<unsigned char>* pWeight, int n);
    bool BlendFramesScaledBoosted(const CYUV420Image* pFrames, CYUV420Image* pOut,
                                  const CBasicImageArray<unsigned char>* pWeight, int n, int nGain,
                                  const int32_t* pFactors);
    bool BlendFramesScaled(const CYUV420Image* pFrames, CYUV420Image* pOut,
                           const CBasicImageArray<unsigned char>* pWeight, int n, const int32_t* pFactors);

    // Long and short exposure fusion.
    bool FuseLongShortHDR(CYUV420Image* pOut, CMultiChannelImage* pFusedDetail);
    bool DecomposeLongShort(const CYUV420Image* pLong, const CYUV420Image* pShort, CMultiChannelImage* pLow,
                            CMultiChannelImage* pDetail);
    bool BuildLongShortWeights(const CMultiChannelImage* pLow, CGrayImage* pWeight, CGrayImage* pMask);
    bool BlendLongShortBands(const CMultiChannelImage* pIn, const CGrayImage* pWeight, CMultiChannelImage* pOut);
    bool SubtractShortImage(CMultiChannelImage* pA, const CMultiChannelImage* pB);
    bool AddShortImage(const CMultiChannelImage* pA, CMultiChannelImage* pB);
    bool NormalizeHDRBrightness(CMultiChannelImage* pLow, const CGrayImage* pMask, CMultiChannelImage* pDetail);
    bool UpSampleShortImage2x(const CMultiChannelImage* pSrc, CMultiChannelImage* pDst);
    bool DifferenceGrayImage(const CGrayImage* pA, const CGrayImage* pB, CGrayImage* pDst);
    bool AddDifferenceGrayImage(CGrayImage* pA, const CGrayImage* pD);
    // Top level of the fusion pyramid over a w0 x h0 low image: levels are halved (rounded up)
    // until one is at most 4 wide or high, and there are at most 16 of them.
    static int LongShortPyramidTop(int w0, int h0);

    // Lanczos resampling of 8-bit planes.
    bool BuildLanczosTable(int nLobes, int nSteps);
    // The interpolated byte, or -1 when radius or steps are out of range.
    int InterpolateLanczos(const uint8_t* const* ppTaps, int nRadius, int nSteps, float fOffset) const;
    bool ResampleRowLanczos(const uint8_t* pSrc, uint8_t* pDst, int nSrcLen, int nStep, int nDstLen, int nRadius,
                            int nSteps, const float* pPos) const;
    static void TransposeElements(const uint8_t* pSrc, uint8_t* pDst, int nWidth, int nHeight, int nElemSize);
    bool ResizeGrayLanczos(const uint8_t* pSrc, uint8_t* pDst, int nSrcW, int nSrcH, int nStep, int nDstW,
                           int nDstH, float fScale, int nRadius, int nSteps) const;

    // Two-by-two band split of 8-bit planes.
    static bool HaarSplitBytePlane(const uint8_t* pSrc, CMultiChannelImage* pLow, CMultiChannelImage* pDetail, int w,
                                   int h);
    static bool HaarSplitGrayImage(const CGrayImage* pSrc, CMultiChannelImage* pLow, CMultiChannelImage* pDetail);
    static bool HaarSplitYPlane(const CYUV420Image* pSrc, CMultiChannelImage* pLow, CMultiChannelImage* pDetail);
    static bool HaarSplitGrayCentred(const CGrayImage* pSrc, CMultiChannelImage* pLow, CMultiChannelImage* pDetail);
    static bool DetailBandsToGray(const CMultiChannelImage* pDetail, CGrayImage* pOut);

    // Plane arithmetic (one-channel planes; false, nothing written, for other channel counts or
    // secondary planes smaller than the region they are read over).
    static bool SplitMeanHalfDiffY(CYUV420Image* pP, CGrayImage* pQ);
    static bool SplitMeanHalfDiffGray(CGrayImage* pP, CGrayImage* pQ);
    static bool DifferenceGrayFromY(const CYUV420Image* pY, CGrayImage* pG);
    static bool HalfDifferenceToShort(const CGrayImage* pA, const CGrayImage* pB, CMultiChannelImage* pD);
    static bool AddShortToGray(CGrayImage* pG, const CMultiChannelImage* pD);
    static bool SplitShortCoarseByte(CMultiChannelImage* pS, CGrayImage* pG, int nShift);
    static bool AddBackCoarseGray(CMultiChannelImage* pS, const CGrayImage* pG, int nShift);
    static bool AddBackCoarseYUV(CMultiChannelImage* pY, CMultiChannelImage* pUV, const CRGBYUVImage* pK,
                                 int nShift);

    // Multi-frame luma passes of levels 3, 2 and 1 over a burst of m_nFrameNum wavelet images in
    // the block layout (frame 0 the reference) and, with bPre2DEnable 1, their pre-filtered copies.
    // Run coarse to fine; each hands its fusion weights and direction map to the next finer one.
    bool Y3DLevel3(CMultiChannelImage* pFrames, CMultiChannelImage* pPre2DFrames);
    bool Y3DLevel2(CMultiChannelImage* pFrames, CMultiChannelImage* pPre2DFrames);
    bool Y3DLevel1(CMultiChannelImage* pFrames, CMultiChannelImage* pPre2DFrames);
    bool Y3DLevelN(CMultiChannelImage* pFrames, CMultiChannelImage* pPre2DFrames, int N);
    // The same for a burst of one-channel luma images whose chroma (one two-channel image of the
    // reference) is denoised with the fused reference luma; the kernel is chosen per level by
    // bAftFusionFast2DEnable.
    bool YUV3DLevel3(CMultiChannelImage* pFrames, CMultiChannelImage* pPre2DFrames, CMultiChannelImage* pUV);
    bool YUV3DLevel2(CMultiChannelImage* pFrames, CMultiChannelImage* pPre2DFrames, CMultiChannelImage* pUV);
    bool YUV3DLevel1(CMultiChannelImage* pFrames, CMultiChannelImage* pPre2DFrames, CMultiChannelImage* pUV);
    bool YUV3DLevelN(CMultiChannelImage* pFrames, CMultiChannelImage* pPre2DFrames, CMultiChannelImage* pUV, int N);
    // Splits a one-channel luma and a two-channel chroma band into 8-bit Y, U, V (shifted right by
    // s, chroma offset by 128 << s) and the residuals left in the 16-bit images.
    static bool SplitYUVLowBandTo8(CMultiChannelImage* pLuma, CMultiChannelImage* pChroma, CRGBYUVImage* pPacked,
                                   int s);
    // Combine threshold of the temporal fusion from a noise level and its coefficient (1/16).
    static int CombineThreshold(int noise, int coef);
    // Full-resolution step of a burst after level 1: level-0 low bands (one channel) and details
    // (three channels) of every frame, their pre-filtered copies, and (YUV form) the reference's
    // chroma; the fused and denoised reference is written to pOut at twice the level-0 size. The
    // inputs are released as they are consumed.
    bool YUV3DLevel0_Fast(CMultiChannelImage* pLow, CMultiChannelImage* pDetail, CMultiChannelImage* pPreLow,
                          CMultiChannelImage* pPreDetail, CMultiChannelImage* pUV, CYUV420Image* pOut);
    bool Y3DLevel0_Fast(CMultiChannelImage* pLow, CMultiChannelImage* pDetail, CMultiChannelImage* pPreLow,
                        CMultiChannelImage* pPreDetail, CYUV420Image* pOut);
    // Grouped form: group 0 as above (m_nGroupFrameNum[0] frames), group 1 the low bands and
    // details of its m_nGroupFrameNum[1] - 1 frames other than the reference.
    bool YUV3DLevel0_FastGrouped(CMultiChannelImage* pLow, CMultiChannelImage* pDetail, CMultiChannelImage* pPreLow,
                                 CMultiChannelImage* pPreDetail, CMultiChannelImage* pUV,
                                 CMultiChannelImage* pGroupLow, CMultiChannelImage* pGroupDetail, CYUV420Image* pOut);
    bool Level0Burst(CMultiChannelImage* pLow, CMultiChannelImage* pDetail, CMultiChannelImage* pPreLow,
                     CMultiChannelImage* pPreDetail, CMultiChannelImage* pUV, CYUV420Image* pOut,
                     CMultiChannelImage* pGroupLow = nullptr, CMultiChannelImage* pGroupDetail = nullptr,
                     bool grouped = false);
    // Grouped form of the YUV passes: group 0 (m_nGroupFrameNum[0] frames, the reference first,
    // with their pre-filtered copies) is fused into the reference, group 1 (pGroupFrames, the
    // m_nGroupFrameNum[1] - 1 frames other than the reference) is blended into it; each group
    // keeps its own weights (m_FusionWeight, m_GroupFusionWeight).
    bool YUV3DLevel3_Grouped(CMultiChannelImage* pFrames, CMultiChannelImage* pPre2DFrames, CMultiChannelImage* pUV,
                             CMultiChannelImage* pGroupFrames);
    bool YUV3DLevel2_Grouped(CMultiChannelImage* pFrames, CMultiChannelImage* pPre2DFrames, CMultiChannelImage* pUV,
                             CMultiChannelImage* pGroupFrames);
    bool YUV3DLevel1_Grouped(CMultiChannelImage* pFrames, CMultiChannelImage* pPre2DFrames, CMultiChannelImage* pUV,
                             CMultiChannelImage* pGroupFrames);
    bool YUV3DLevelN_Grouped(CMultiChannelImage* pFrames, CMultiChannelImage* pPre2DFrames, CMultiChannelImage* pUV,
                             CMultiChannelImage* pGroupFrames, int N);
    // Pieces of the multi-frame passes of level N. dumpFmt names the per-frame dumps (level, then
    // frame index).
    bool BurstExtract(CMultiChannelImage* pFrames, CMultiChannelImage* pPre2DFrames, CMultiChannelImage* pLow,
                      CMultiChannelImage* pPreLow, int n, int N, const char* dumpFmt);
    bool BurstFuse(CMultiChannelImage* pLow, CMultiChannelImage* pPreLow, int n, int N, int combineT,
                   CGrayImage& noiseMap, const CMultiChannelImage& frame0);
    void BurstDumpFusion(const CMultiChannelImage& low0, const CGrayImage& noiseMap, int N, const char* suffix);
    bool BurstDirMapAndBlock(int N, int w, int h);
    bool BurstChromaKernel(CMultiChannelImage& low0, CMultiChannelImage* pUV, CGrayImage& noiseMap, int N);
    bool BurstWriteBack(CMultiChannelImage* pFrames, CMultiChannelImage* pPre2DFrames, CMultiChannelImage* pLow,
                        CMultiChannelImage* pPreLow, int n, int N, const char* dumpFmt);

    // Level-0 planes (one-channel luma low band, two-channel chroma, three-channel details) to
    // six-byte Y4UV cells, and the luma to four-byte cells.
    bool YUVPlanesH2Y4UVImage(const CMultiChannelImage& Y, const CMultiChannelImage& UV, const CMultiChannelImage& H,
                              CY4UVImage& out);
    bool YH2Y4Image(const CMultiChannelImage& Y, const CMultiChannelImage& H, CY4UVImage& out);

    // Runs the flow end to end on a burst of 1 to 16 aligned frames of one size (frame 0 the
    // reference; chroma V before U is reordered at entry and restored in the output) with a noise
    // level of sigma8 (luma) and sigmaUV8 (chroma) in 8-bit steps: levels 3, 2 and 1 by the
    // multi-frame YUV passes (grouped into two groups when bGrouped is set: at most 7 frames),
    // then the full-resolution pass into pOut, the frame's size. One frame takes the single-frame
    // YUV passes and level-0 pass. Pre-filtered copies are not made (the passes run with
    // bPre2DEnable 0).
    bool DenoiseBurst(const CYUV420Image* pFrames, int n, int sigma8, int sigmaUV8, bool bGrouped, CYUV420Image* pOut);

    // Channel packing and the gray frame accumulator.
    static bool ReduceToFirstChannel(CMultiChannelImage* pImage);
    static bool InterleaveYUVShort(const CMultiChannelImage* pY, const CMultiChannelImage* pUV,
                                  CMultiChannelImage* pOut);
    bool AccumulateFrameGray(const CGrayImage* pPlane);
    bool AccumulatorToGray(CGrayImage* pOut);
};

#endif
