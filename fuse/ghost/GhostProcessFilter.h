// Ghost detection and removal: the tuning parameters of the ghost flow and
// its section of the parameter text. The flow has no children.
#ifndef XLQ_FUSE_GHOST_GHOSTPROCESSFILTER_H
#define XLQ_FUSE_GHOST_GHOSTPROCESSFILTER_H

#include "fuse/core/ImageClasses.h"
#include "fuse/core/ImageClasses.h"
#include "fuse/filters/MorphologyFilter.h"
#include "fuse/filters/SmoothFilter5x5.h"
#include "fuse/framework/Filter.h"
#include "fuse/pyramid/GaussianPyramid2.h"

class CGhostProcessFilter : public CMultipleFilterProcessFlow, public CGaussianPyramid2, public CSmoothFilter5x5 {
public:
    typedef CBasicImageArray<unsigned char> ByteImage;
    typedef CBasicImageArray<unsigned short> UShortImage;

    // Named "CGhostProcessFilter" with its parameters registered.
    CGhostProcessFilter();

    void CreateFilter() override;
    bool CreateFilterList() override;
    void InitParamList() override;

    int32_t bDumpDebug = 0;
    int32_t bSimpleHVDownHDRGhost = 0;
    int32_t nGhostMerge = 0;
    int32_t nGhostPyramidStartLevel = 0;
    int32_t nEV0GhostIntensityLimitHigh = 0;
    int32_t nEV0GhostIntensityLimitLow = 0;
    int32_t nABSGhostThres = 0;
    int32_t nMinGhostLevel = 0;
    int32_t nEdgeTh[8] = {};
    int32_t nDiffEThre[8] = {};
    int32_t nDiffEThre2[8] = {};
    int32_t nDiffBrThre[8] = {};
    int32_t nDiffBrThre2[8] = {};
    int32_t bDiffHVFilterEnable = 0;
    int32_t bDiffFinalFilterEnable = 0;
    int32_t bDiffSelect = 0;
    int32_t nGhostThre[8][3] = {};
    int32_t bCheckThreEnable = 0;
    int32_t nCheckThre[2] = {};
    int32_t nMaxCheckThreIt = 0;
    int32_t nGhostDilationIt = 0;
    int32_t bRefineGhostAtMinGhostLevel = 0;
    int32_t bRefineGhostAtFullRes = 0;
    int32_t nRefineMaxItMinGhost = 0;
    int32_t nRefineMaxItFullRes = 0;
    int32_t nGhostBinaryThresh = 0;
    int32_t nRefineGhostEdgeTh = 0;
    int32_t nRefineGhostBrTh = 0;
    int32_t bCloseBfRefine = 0;
    int32_t nGhostCloseIter = 0;
    int32_t nGhostCloseIterAft = 0;
    int32_t bSaturateNoGhostEnable = 0;
    int32_t nGhostLimit[2] = {};
    int32_t nGhostIntensityLimit[2] = {};
    int32_t nHistogramMapSetting = 0;
    int32_t nHistogramMapFailProcess = 0;
    int32_t nHistUDIntensity = 0;
    int32_t nHistOPIntensity = 0;
    int32_t nHistMapIntensityThres[2] = {};
    int32_t nHistMapRangeThres[3] = {};
    int32_t nGrayCloseItAtGhostStartLevel = 0;
    int32_t nGrayCloseItAtGhostOtherLevel = 0;
    int32_t bErodeDiffEnable = 0;
    int32_t bErodeSqaureEnable = 0;
    int32_t nGhostVarianceThreshold = 0;
    int32_t nGhostCorrelationWinSize = 0;
    int32_t nGhostCorrelationThreshold_normal = 0;
    int32_t bUseCorreltationSelfAdjusting = 0;
    int32_t nGhostCorrSA_TransitDilationMaskSize = 0;
    int32_t nGhostCorrSA_NearOverExposedRegion = 0;
    int32_t nGhostCorrSA_ExposedRegion_dark = 0;
    int32_t nGhostCorrSA_ExposedRegion_bright = 0;
    int32_t bUseCorrelationLargeMask = 0;
    int32_t nGhostCorrelationLargeWinSize = 0;
    int32_t nGhostCorrelationLargeWinThres_NearOverExposedRegion = 0;
    int32_t nGhostCorrelationLargeWinThres_ExposedRegion = 0;
    int32_t nGhostHistogramThreshold = 0;
    int32_t bCorrelationRemoveExposedPixels = 0;
    int32_t bDarkAtPrev = 0;
    int32_t bExposedAtCur = 0;
    int32_t bExposedMask = 0;
    int32_t bOverExposedisGhost = 0;
    int32_t bOverDarkisGhost = 0;
    int32_t nDeghostHistDarkThres = 0;
    int32_t nDeghostHistOverExposedThres = 0;
    int32_t bUseHistogramSelfAdjusting = 0;
    int32_t nDeghostHistHighThresh = 0;
    int32_t nDeghostHistMinPixelNum = 0;
    int32_t nDeghostHistBuff_LongExposurePixelIsSmaller = 0;
    int32_t nDeghostHistProjPenalizeFactor = 0;
    int32_t bDeghostHistIgnoreChannel = 0;
    int32_t nDeghostHistIgnoreChannel = 0;
    int32_t nDeghostHistDistortionThresh = 0;
    int32_t bUEOEGhostDetect = 0;
    int32_t nUnderExposedDetectThres = 0;
    int32_t nOverExposedDetectThres = 0;
    int32_t nGhostPostProcessDilationMaskSize[8] = {};
    int32_t nGhostPostProcessDilationIlter[8] = {};
    int32_t nGhostPostProcessErosionMaskSize[8] = {};
    int32_t nGhostPostProcessErosionIlter[8] = {};

    // ---- Mapping curves between exposures (256 entries, entry i = target level of level i,
    // non-decreasing). Exposures are in increasing exposure order, at most 8.
    // up[k] maps k to k+1 and down[k] maps k+1 to k, k = 0 .. N-2.
    void BuildMappingCurveChain(const float cdf[][256], int32_t up[][256], int32_t down[][256], int N);
    // toRef[i] maps i to the reference, fromRef[i] the reference to i; identity for the reference.
    void BuildMappingCurvesToRef(const float cdf[][256], int32_t toRef[][256], int32_t fromRef[][256], int N,
                                 int ref);
    // Per-channel cumulative histograms of N three-channel images (H: N x 3 x 256), each divided by
    // the pixel total of all N images (a team of 4 threads counts). False for bad input.
    bool BuildMaskHistograms(const CRGBYUVImage* images, float* H, int N);
    // The same counted on the calling thread, keeping the raw counts in R (N x 3 x 256).
    bool BuildMaskHistogramsWithCounts(const CRGBYUVImage* images, float* H, int N, float* R);
    // Per-channel curves between neighbouring exposures ((N-1) x 3 x 256 each).
    void FindMappingCurve(const float* H, int32_t* darkToBright, int32_t* brightToDark, int N);

    // ---- Local moments (window sums over replicated borders). ----
    // One output row i of a box filter over the region of `src` (D channels): colsum holds
    // D x W running column sums, rowsum D row sums (the last window of the row), prefix scratch of
    // W + 2a + 1 entries; `first` recomputes the column sums. Each window sum (unsigned 32-bit,
    // wrapping) is scaled in single precision, truncated and its low 16 bits stored.
    void BoxFilterKernel(const UShortImage& src, uint32_t* colsum, uint32_t* rowsum, uint32_t* prefix, int i,
                         uint16_t* out, int a, int b, bool first, float scale) const;
    // Box filters with scale 2^shift / ((2a+1)(2b+1)); the output is sized to the source region.
    // False, with a log line, for a window wider than the region (2a + 1 > W), a missing source,
    // a shift outside 0..30 or an exhausted pool.
    bool BoxFilterUShort(const UShortImage& src, UShortImage* out, int a, int b, int shift) const;
    bool BoxFilterByte(const ByteImage& src, CMultiChannelImage* out, int a, int b, int shift) const;
    // out = v * v, out = x * y over the first input's region (outputs sized by the caller).
    bool SquareByteImage(const ByteImage& src, UShortImage* out) const;
    bool MultiplyByteImages(const ByteImage& x, const ByteImage& y, UShortImage* out) const;
    // Local variance of an 8-bit luma over a (2a+1)^2 window: mean of squares minus
    // (mean64 * mean64) >> 12; a negative value (rounding of large windows) stores 0, values above
    // 32767 saturate. The output is sized by the caller; false without writing when the region
    // is empty or the output too small.
    bool BoxFilterMeanSq(const ByteImage& luma, CMultiChannelImage* out, int a) const;
    // The same leaving the local mean (BoxFilterByte with shift 6) in *mean, for CalcCorrelation.
    bool BoxFilterMeanSq(const ByteImage& luma, CMultiChannelImage* out, int a, CMultiChannelImage* mean) const;

    // ---- Correlation ghost mask. ----
    // mask = 255 where varA > T or varB > T (signed 16-bit), else 0; sized to varA's region.
    bool BuildVarianceMask(const CMultiChannelImage& varA, const CMultiChannelImage& varB, ByteImage* mask,
                           int T) const;
    // Local correlation 255 * cov / (sdA * sdB) written at the textured pixels
    // (nGhostVarianceThreshold) only. False, nothing written, for empty or mismatched regions.
    bool CalcCorrelation(const ByteImage& g1, const ByteImage& g2, ByteImage* corr, const CMultiChannelImage& varA,
                         const CMultiChannelImage& varB, int a) const;
    // The same with the local means of g1 and g2 (window a) as BoxFilterMeanSq leaves them; a
    // mean that is missing or smaller than the region is computed here.
    bool CalcCorrelation(const ByteImage& g1, const ByteImage& g2, ByteImage* corr, const CMultiChannelImage& varA,
                         const CMultiChannelImage& varB, int a, const CMultiChannelImage* mean1,
                         const CMultiChannelImage* mean2) const;
    // ghost = 255 where the variance mask is 255 and corr < thr, else 0.
    bool ThresholdCorrelation(const ByteImage& corr, ByteImage* ghost, const ByteImage& varMask, int thr) const;

    // ---- Exposure masks of a pair: S darker, S+1 brighter (masks updated in place). ----
    // Each returns false, with a log line and nothing written, for an empty first region or an
    // image smaller than it.
    bool RemoveExposedAreasRGB(const CRGBYUVImage& colS, const CRGBYUVImage& colS1, ByteImage* maskRGB,
                               ByteImage* maskY) const;
    // The same with the lumas of the two regions already extracted (region size of colS each).
    bool RemoveExposedAreasRGB(const CRGBYUVImage& colS, const CRGBYUVImage& colS1, const ByteImage& lumaS,
                               const ByteImage& lumaS1, ByteImage* maskRGB, ByteImage* maskY) const;
    bool RemoveExposedFromCorrelation(const ByteImage& lumaS, const ByteImage& lumaS1, ByteImage* Gw,
                                      int pair) const;
    bool DetectHistogramGhost(const CRGBYUVImage& colS1, const CRGBYUVImage& mappedS, ByteImage* Lw) const;
    bool RemoveTexturedAreas(ByteImage* Lw, const CMultiChannelImage& varS, const CMultiChannelImage& varS1) const;
    bool RemoveExposedAndDarkAreas(const CRGBYUVImage& colS, const CRGBYUVImage& colS1, ByteImage* Lw) const;
    bool DetectUnderExposedGhost(const CRGBYUVImage& colS, const CRGBYUVImage& mappedS1, ByteImage* Lw,
                                 int pair) const;
    bool DetectOverExposedGhost(const CRGBYUVImage& colS1, const CRGBYUVImage& mappedS, ByteImage* Lw,
                                int pair) const;
    bool AddConfirmedGhostRegions(const ByteImage& lumaS, const ByteImage& lumaS1, ByteImage* Lw) const;

    // ---- Large-window correlation and mask combination. ----
    // Rewrites Gw: 255 normal-region small-window ghosts, 100 exposed-region and 155 transit-region
    // large-window ghosts, 0 elsewhere.
    bool LargeWinCorrelation(const ByteImage& corrSmall, const ByteImage& corrLarge, const ByteImage& exposureY,
                             ByteImage* Gw, const ByteImage& varMaskSmall, const ByteImage& varMaskLarge, int pair);
    // ghost = 255 where any pair k < min(N - 1, 8) has Gw[k] or Lw[k] non-zero; never clears; N < 2
    // writes nothing. False, nothing written, for missing arrays or masks smaller than Gw[0]'s region.
    bool combineGwGl(const ByteImage* const* Gw, const ByteImage* const* Lw, ByteImage* ghost, int N) const;

    // ---- Mask helpers (rows of each image at its own region origin). ----
    // O = 255 where A = 255, B = 255 and I < t over I's region.
    bool MarkMaskedBelow(const ByteImage& I, ByteImage* O, const ByteImage& A, const ByteImage& B, int t) const;
    // S = (A + B) mod 256 at every pixel, O = 255 where A or B is non-zero.
    bool AddMasks(const ByteImage& A, const ByteImage& B, ByteImage* O, ByteImage* S) const;
    // O = 255 where any of masks 0 .. min(n - 1, 8) - 1 is non-zero; nothing for n < 2.
    void OrMasks(const ByteImage* const* masks, ByteImage* O, int n) const;
    // O = 255 where both exposures are black (each channel <= 19 and B - A <= 9).
    bool BuildBlackMask(const CRGBYUVImage& A, const CRGBYUVImage& B, ByteImage* O, int k) const;

    // ---- Mask maximum, masked luma histograms and all-pairs curves. ----
    // Z = max(X, Y) over X's region; Z is resized when its region differs; Z may be X.
    bool MaxImage(const ByteImage& X, const ByteImage& Y, ByteImage* Z) const;
    // Masked cumulative luma histograms of n <= 8 images, normalised by the total count of all
    // images. A mask that selects no pixel leaves the histograms at 0.
    void BuildMaskHist_YUV(const ByteImage* const* images, float H[][256], int n, const ByteImage& mask) const;
    // Curves between all pairs: neighbours first, then distance 2, .. up to (0, n-1).
    void FindMappingCurve_AllPairs(const float* H, int32_t* forward, int32_t* backward, int n) const;
    void FindMappingCurveY_AllPairs(const float H[][256], int32_t fwd[][256], int32_t bwd[][256], int n) const;
    // Drivers: a histogram builder followed by a curve builder. True; false for n outside 1..8.
    bool HistogramMapY_Chain(const int32_t hist[][256], int n, int unused, int32_t up[][256], int32_t down[][256]);
    bool FindMappingCurveMaskY(const ByteImage* const* images, const ByteImage* const* masks, int n, int index,
                               int32_t up[][256], int32_t down[][256]);
    bool FindMappingCurveMaskY_AllPairs(const ByteImage* const* images, const ByteImage& mask, int n, int unused,
                                        int32_t fwd[][256], int32_t bwd[][256]) const;

    // Three-channel drivers: `BuildMaskHist_Integral` with the mask (or masks[index]), then
    // `FindMappingCurve_AllPairs`; curves laid out [pair][channel][256]. False for n outside
    // 1..8 or a missing mask.
    bool FindMappingCurveMask_AllPairs(const CRGBYUVImage* const* images, const ByteImage& mask, int n, int unused,
                                       int32_t* forward, int32_t* backward) const;
    bool FindMappingCurveMaskAt_AllPairs(const CRGBYUVImage* const* images, const ByteImage* const* masks, int n,
                                         int index, int32_t* forward, int32_t* backward) const;

    // ---- Masked colour histograms, ghost ramp map, signed-image dump. ----
    // Cumulative per-channel histograms H[i][c][v] (n x 3 x 256 floats) of the pixels of n <= 8
    // three-channel images where the mask is non-zero, each divided by the total count of all n
    // images (level 255 holds 1/n). Row r is the mask's region top + r clamped into the image, and
    // each image's region top + r with r clamped into 0 .. height - 1 (GetRow). A mask that selects
    // no pixel, or bad input (an image row outside its buffer too), leaves H at 0.
    void BuildMaskHist_Integral(const CRGBYUVImage* const* images, float* H, int n, const ByteImage& mask) const;
    // dst = ramp(src): 0 below lo, linear to 64 at mid, linear to 128 at hi, 128 above (pts =
    // {lo, mid, hi}). dst is resized to src's region size when its region differs. False for a
    // missing source or points, or when the pool cannot supply dst.
    bool RampGhostMap(const ByteImage& src, ByteImage* dst, const int32_t* pts) const;
    // The 256-entry ramp table from lo, the 16.16 reciprocals ra = 65536 / a, rb = 65536 / b
    // (0 for a zero width) and the widths a = mid - lo, b = hi - mid.
    static void BuildRampLUT(uint8_t lut[256], int lo, int ra, int rb, int a, int b);
    // Writes min(|v|, 255) of a one- or three-channel 16-bit image as a gray or colour BMP;
    // other channel counts write nothing.
    void SaveAbsShortImageBMP(const CMultiChannelImage& img, const char* path) const;

    // ---- Feature and score kernels of the pyramid ghost detectors. ----
    // Each processes rows 0 .. h-1 as a team body (static split): called by every member of a
    // team the members share the rows, called outside a team the calling thread does all. Row i
    // of every image is GetRow(i): its region top + i with i clamped into 0 .. height - 1.
    // The caller sizes F (w x h, four channels) and the score image (w x h, one channel). `dim`
    // is A's channel count: 3 reads band-pass samples as (2 c0 + 9 c1 + 5 c2) / 16. False, with a
    // log line and nothing written, when an image is missing, narrower than w, of the wrong
    // channel count or has one of those rows outside its buffer (every member of a team gives the
    // same answer).
    bool GhostEdgeFeaturesRGB(const CMultiChannelImage& A, const CMultiChannelImage& B, const CRGBYUVImage& P,
                              const CRGBYUVImage& Q, CMultiChannelImage* F, int T, int E, int D, int w, int h,
                              int dim) const;
    bool GhostEdgeFeaturesGray(const CMultiChannelImage& A, const CMultiChannelImage& B, const ByteImage& P,
                               const ByteImage& Q, CMultiChannelImage* F, int T, int E, int D, int w, int h,
                               int dim) const;
    bool GhostScoreRGB(const CMultiChannelImage& F, const CRGBYUVImage& U, const CRGBYUVImage& L, ByteImage* score,
                       int t1, int t2, int w, int h, int dim) const;
    bool GhostScoreGray(const CMultiChannelImage& F, const ByteImage& U, const ByteImage& L, ByteImage* score, int t1,
                        int t2, int w, int h, int dim) const;
    // Rows of `MaxImage`: z = max(x, y) over w bytes (z may be x).
    static void MaxImageRow(const uint8_t* x, const uint8_t* y, uint8_t* z, int w);

    // ---- Mask closing. ----
    // count 5 x 5 dilations then count 5 x 5 erosions on a zero-padded copy of the mask's region;
    // the mask comes back as a whole w x h image. count <= 0 only crops the mask to its region.
    void CloseGhostMask(ByteImage* mask, int count);
    void CloseGhostMask5x5(ByteImage* mask);

    // ---- Render ghost detector and its map post-processing. ----
    // Ghost map (0/255, sized to exposure 0's region) of n exposures ordered by EV, from the
    // correlation and histogram detectors of every neighbouring pair; fills the curve tables
    // (pair k, channel ch at (3k + ch) x 256). False, nothing written, for n outside 1..8 or
    // images that are not three-channel or smaller than exposure 0; false with the map zeroed when
    // the pool fails. True otherwise.
    bool DetectGhostCorrelation(CRGBYUVImage* images, int32_t* DarkToBrightMap, int32_t* BrightToDarkMap, int n,
                                CGrayImage* ghostMap);
    // Histogram mask of one pair weighted by the power-law confidence of its three curves.
    bool HistSelfAdjusting(const CRGBYUVImage& dark, const CRGBYUVImage& bright, const CRGBYUVImage& predicted,
                           ByteImage* Lw, const int32_t* curves, int pair);
    // Confidence table (3 x 256) of three curves: phase one of HistSelfAdjusting.
    void HistCurveConfidence(const int32_t* curves, int32_t* conf) const;
    // Correlation mask with thresholds by region: inside, around and away from the exposure mask.
    bool CorrelationSelfAdjusting(const ByteImage& corr, ByteImage* Gw, const ByteImage& exposureMask,
                                  const ByteImage& varMask, const ByteImage& yDark, const ByteImage& yBright, int pair);
    // Up to 8 dilation / erosion steps of the post-processing program, in place; true.
    bool GhostMapPostProcess(ByteImage* ghostMap);
    // One application of a morphology size code (3, 4, 5, 7, 9) from src into dst (dst may be
    // src). False for an unknown code; *pDone tells whether every operation of the chain ran.
    bool ApplyMorphologyCode(const ByteImage* src, ByteImage* dst, int code, bool dilate, bool* pDone);

    // ---- Pyramid ghost detection of one exposure pair and its drivers. Pyramids are arrays of
    // 16 levels; the darker exposure's "matched" pyramid is it mapped onto the brighter one.
    // Dump names take `dumpSuffix` per call (nullptr counts as ""). ----
    // Difference map of one level (parameters of min(level, 7)). False when a buffer fails.
    bool LevelDifferenceMap(const CMultiChannelImage& edgeDark, const CMultiChannelImage& edgeBright,
                            const CRGBYUVImage& matchedDark, const CRGBYUVImage& bright,
                            const CRGBYUVImage& unmappedDark, ByteImage* diff, int level);
    bool LevelDifferenceMapGray(const CMultiChannelImage& edgeDark, const CMultiChannelImage& edgeBright,
                                const ByteImage& matchedDark, const ByteImage& bright, const ByteImage& unmappedDark,
                                ByteImage* diff, int level);
    // Smoothing, closing and erosion of a difference map as the switches say.
    bool FinishDifferenceMap(ByteImage* diff);
    // Coarse-to-fine ghost map of one pair at the size of level 0. nMinGhostLevel above the start
    // level is taken as the start level. False when a step fails (the map then holds the state
    // reached) or, with a log line, when a level it reads is missing.
    bool DetectGhostPyramid(const CMultiChannelImage* edgeDark, const CMultiChannelImage* edgeBright,
                            const CRGBYUVImage* matchedDark, const CRGBYUVImage* bright, CGrayImage* ghost,
                            const CRGBYUVImage* unmappedDark, const CRGBYUVImage* unmappedBright,
                            const CMultiChannelImage* refineEdgeDark, const CMultiChannelImage* refineEdgeBright,
                            const char* dumpSuffix);
    bool DetectGhostPyramidGray(const CMultiChannelImage* edgeDark, const CMultiChannelImage* edgeBright,
                                const CGrayImage* matchedDark, const CGrayImage* bright, CGrayImage* ghost,
                                const CGrayImage* unmappedDark, const CGrayImage* unmappedBright,
                                const char* dumpSuffix);
    // Whole-burst detector over the neighbouring pairs, pairs one after the other; the union of
    // the pair maps goes into `ghost`. False, with a log line and nothing written, for n outside
    // 1..8, ref outside 0..n-1 or images smaller than exposure 0.
    bool DetectGhostLegacy(const CRGBYUVImage* exposures, const CGrayImage* masks, int n, int ref, CGrayImage* ghost);
    // Full-resolution detectors: curves (colour form) or caller tables (one-channel form), the
    // exposure and mapped pyramids built on a worker and the calling thread at once, the pair
    // loop, and the maximum of the pair maps nGhostMerge selects, at exposure 0's size. Refused,
    // with a log line and nothing written: n outside 2..8, ref outside 0..n-1, exposures smaller
    // than exposure 0.
    bool DetectGhostMappedPyramidFullRes(const CRGBYUVImage* exposures, int32_t* DarkToBright, int32_t* BrightToDark,
                                         int n, int ref, CGrayImage* ghost);
    void DetectGhostMappedPyramidGray(const CGrayImage* exposures, CGrayImage* ghost, const int32_t (*tables)[256],
                                      int unused, int ref, int n);
    // Half-resolution detector with the mapping range check (ranges: 6 entries); the merged map
    // of the reference is doubled into `ghost`. False when a range fallback stops it (ghost
    // untouched) or the input is refused as above.
    bool DetectGhostMappedPyramid(CRGBYUVImage* exposures, const CGrayImage* masks, int n, int ref, CGrayImage* ghost,
                                  CMultiChannelImage* exposures16, int32_t ranges[6]);


    // ---- Hysteresis threshold and edge-guided refinement (dump names take `dumpSuffix`, per
    // call, so that pairs running on several threads never share it; nullptr counts as ""). ----
    // Values below `low` become 0; seeds (values >= high, eroded by the 9 x 9 binary erosion) grow
    // over the non-zero pixels touching them in alternating raster passes, at most
    // `nMaxCheckThreIt` iterations; what they do not reach becomes 0. The map comes back as a
    // compact whole image of its region size. False (a log line) for a missing or multi-channel
    // map, or when the seed map or its erosion fails (the map then has had the low cut only).
    bool CheckThre(ByteImage* map, int low, int high, const char* dumpSuffix);
    // Closes the map (`bCloseBfRefine`), attenuates it near saturation (`bSaturateNoGhostEnable`),
    // runs CheckThre with `nCheckThre`, then peels ghost borders where both exposures are flat
    // (all six band-pass magnitudes below `nRefineGhostEdgeTh`) and one is bright (three smoothed
    // channels above `nRefineGhostBrTh`), at most maxIt + 1 iterations (none when maxIt < 0).
    // Band-pass and colour levels are three-channel and cover the map's region. False, map
    // untouched, for bad input or a failed smoothing; false when CheckThre fails.
    bool RefineGhost(ByteImage* map, const CMultiChannelImage& bandDark, const CMultiChannelImage& bandBright,
                     const CRGBYUVImage& dark, const CRGBYUVImage& bright, int maxIt, const char* dumpSuffix);

    // ---- Band-pass pyramids of the pyramid detectors (L = nGhostPyramidStartLevel, 0..8; the
    // switches m_bPyramidFilter, m_bDownScaleImageDither, m_bUpScaleImageDither choose the
    // kernels). Levels are compact; band-pass level i = level i - (level i+1 doubled), signed
    // 16-bit with maximum 255, minimum 0, bit depth 8. ----
    // Band-pass level from a level and the next (one or three channels). False, with a log line,
    // when a buffer fails or the doubled next level does not cover the level.
    bool BuildBandPassLevel(const ByteImage& level, const ByteImage& next, CMultiChannelImage* band);
    // Body of a parallel loop over n <= 8 one-channel images (static split by member):
    // level 0 of image g = a compact copy of src[g]'s region, levels 1 .. L+1 halved with
    // DownScaleGrayImage2, band-pass levels 0 .. L. A level that cannot be halved ends that pyramid.
    void BuildGrayBandPassPyramids(const ByteImage* const* src, CGrayImage (*levels)[16],
                                   CMultiChannelImage (*bands)[16], int n);
    // Band-pass levels 0 .. L of a colour pyramid whose levels 0 .. L+1 exist (static split by member).
    void BuildBandPassLevels(const CRGBYUVImage* levels, CMultiChannelImage* bands);
    // Body of a parallel region with two sections (section s runs on member s modulo the team):
    // each of the two colour pyramids (level 0 filled by the caller) gets levels 1 .. L+1 by DownScaleRGBImage2
    // and band-pass levels 0 .. L.
    void BuildRGBBandPassPyramidPair(CRGBYUVImage* levelsA, CRGBYUVImage* levelsB, CMultiChannelImage* bandsA,
                                     CMultiChannelImage* bandsB);
    // Levels 1 .. L+1 halved from level 0 (one or three channels) and band-pass levels 0 .. L;
    // a level that cannot be halved ends the pyramid. False for L outside 0..8.
    bool BuildPyramidFromLevel0(CGrayImage* levels, CMultiChannelImage* bands);
    bool BuildPyramidFromLevel0(CRGBYUVImage* levels, CMultiChannelImage* bands);

    // ---- Exposure pyramids of the pyramid detectors: bodies of parallel loops (static
    // split by member), levels 0 .. L+1 and band-pass levels 0 .. L per exposure or pair,
    // level 0 as each says. n <= 8; exposures are read over their regions. ----
    // Exposure k (k < n) as it is; level 0 keeps the exposure's YUV flag.
    void BuildGhostOriginPyramids(const CRGBYUVImage* const* exposures, CRGBYUVImage (*levels)[16],
                                  CMultiChannelImage (*bands)[16], int n);
    // Pair k (k < n - 1): exposure k mapped through darkToBright[k] ([pair][3][256]).
    void BuildGhostMappedPyramids(const CRGBYUVImage* const* exposures, const int32_t* darkToBright, int n,
                                  CRGBYUVImage (*levels)[16], CMultiChannelImage (*bands)[16]);
    // Exposure k (k < n) mapped through the three 256-entry rows from tables[256 k] (the caller
    // provides 256 (n + 2) entries).
    void BuildGhostMappedPyramidsAll(const CRGBYUVImage* const* exposures, const int32_t* tables,
                                     CRGBYUVImage (*levels)[16], CMultiChannelImage (*bands)[16], int n);
    // Pair k (k < n - 1): one-channel exposure k mapped through tables[k].
    void BuildGhostMappedPyramidsGray(const ByteImage* const* exposures, const int32_t (*tables)[256], int n,
                                      CGrayImage (*levels)[16], CMultiChannelImage (*bands)[16]);
    // Entries that open a parallel region of the default team size around the bodies above (the
    // origin ones are run by the detectors' worker thread).
    void BuildGhostOriginPyramidsThread(const CRGBYUVImage* const* exposures, CRGBYUVImage (*levels)[16],
                                        CMultiChannelImage (*bands)[16], int n);
    void BuildGhostOriginPyramidsGrayThread(const ByteImage* const* exposures, CGrayImage (*levels)[16],
                                            CMultiChannelImage (*bands)[16], int n);
    void BuildGhostMappedPyramidsAllParallel(const CRGBYUVImage* const* exposures, const int32_t* tables,
                                             CRGBYUVImage (*levels)[16], CMultiChannelImage (*bands)[16], int n);

    // ---- Validity ranges of the mapping curves (curves laid out [pair][channel][256]). ----
    // Level flags of one three-channel curve: 1 where the summed step S(i) - S(i-1) is above 30 or
    // below 3, at levels 0, 1, 254, 255, then one upward smoothing pass. With `bDumpDebug` and a
    // label, the flags are printed under the label before the fixed levels and after smoothing.
    void MappingLevelFlags(const int32_t* curve, uint8_t flags[256], const char* dumpLabel) const;
    // First clear level from `start` upward / downward; -1 when every level there is flagged.
    static int FindLowBound(const uint8_t flags[256], int start);
    static int FindHighBound(const uint8_t flags[256], int start);
    // Of images 0 .. min(n, 3) - 1 the one with the fewest pixels whose channel sum is below
    // 3 nHistUDIntensity or above 3 nHistOPIntensity; starts from `ref` with image 0's pixel
    // count as the score to beat, ties keep the earlier choice.
    int PickBestExposure(const CRGBYUVImage* const* images, int n, int ref) const;
    // Fills range (EV- low, high, EV0 low, high, EV+ low, high; entries not found keep the
    // caller's values), checks the widths against nHistMapRangeThres, applies
    // nHistogramMapFailProcess or nHistogramMapSetting, prints and clamps the ranges, and sets
    // *mode (0 all pairs, 1 pairs below the reference, 2 at or above it, 3 none). Returns whether
    // detection goes on: false for fallbacks 6 and 7 (which copy images as they say; `images`
    // and `shorts` may then be null to skip the copies) and, with a log line, for n outside 2..8,
    // ref outside 0..n-1 or missing curves (mode 3).
    bool CheckMappingCurveRanges(const int32_t* darkToBright, const int32_t* brightToDark, int n, int ref,
                                 int32_t range[6], CRGBYUVImage* const* images, CMultiChannelImage* const* shorts,
                                 int* mode);

    // ---- Mapped-difference luma ghost detector. ----
    // n (2..8) luma planes and masks of equal region size, darkest first, reference `ref`: the
    // planes are reduced nGhostPyramidStartLevel times, each exposure mapped onto its brighter
    // neighbour through curves matched under masks[ref], the absolute differences merged as
    // nGhostMerge selects, ramped with nGhostThre, cleaned, refined against the reference's
    // exposure and doubled back. `ghost` gets 0 / 255 pixels. False, with a log line and `ghost`
    // untouched, for bad counts or sizes (or planes that the 2 x 2 means would empty); false when
    // a working buffer cannot be had.
    bool DetectGhostMappedDiffY(const ByteImage* const* luma, const ByteImage* const* masks, int n, int ref,
                                ByteImage* ghost);

    // Morphology helper of the ghost stages.
    CMorphologyFilter m_MorphologyFilter;
    // Text inserted into dump names of the pair detectors.
    char m_szDumpName[256] = {};
    // Copies of the HDR flow keys; 0 until a caller copies them.
    int32_t m_bPyramidFilter = 0;
    int32_t m_bDownScaleImageDither = 0;
    int32_t m_bUpScaleImageDither = 0;
    int32_t m_bDownScaleOtherDither = 0;
    int32_t m_bUpScaleOtherDither = 0;
};

// Luma mapping curves of the render: the pair curves between neighbouring exposures and the
// curves to and from the reference, from N luma histograms. False (nothing written) when N is
// outside 1..8 or ref outside 0..N-1.
bool HistogramMapY_Ref(CGhostProcessFilter* pFilter, const int32_t hist[][256], int N, int ref,
                       int32_t pairCurveUp[8][256], int32_t pairCurveDown[8][256], int32_t refCurveA[8][256],
                       int32_t refCurveB[8][256]);

#endif
