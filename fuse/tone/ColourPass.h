// The final colour pass of a render: anchor points between fused and reference levels, the
// contrast-boost tone LUT and their helpers.
//
// These are operations of the HDR context; they take the parameter values and context levels
// they read as records so that they do not depend on the context.
#ifndef XLQ_FUSE_TONE_COLOURPASS_H
#define XLQ_FUSE_TONE_COLOURPASS_H

#include <stdint.h>

#include "fuse/core/ImageClasses.h"
#include "fuse/fusion/Hsv.h"

// Parameter values read by the colour pass (same names as the flow's keys).
struct ColourPassParams {
    int32_t bDebugDumpEnable = 0;
    int32_t nAnchorPointAdaptive = 0;
    int32_t nAnchorPointAdaptiveMode[2] = {0, 0};
    int32_t nAnchorIntensityRange[2] = {0, 255};
    int32_t nAnchorPointSlopeThres[2] = {0, 1000};
    int32_t nFaceHistDropLowLightRate = 10;
    int32_t nFaceHistDropHighLightRate = 10;
    int32_t nFaceIntensityRangeThres[2] = {0, 256};
    int32_t nStretchFaceShiftThresLow = -100;
    int32_t nStretchFaceShiftThresHigh = 100;
    int32_t nPortraitFaceProtectWeight = 100;
    int32_t nMinLowLevel = -32;
    int32_t nMaxHighLevel = 287;
};

// Maximum number of entries of an anchor list.
constexpr int32_t kMaxAnchors = 8;

// Dark point and up to two histogram peaks of the reference value image refV, each paired with
// the mean of lfV under it. n: number of peaks on return (kept in Ref/Fus[0..n-1]); p: dark
// percentage in Q16; low, high: the context's LowLevel and HighLevel. Always true; an lfV
// narrower or lower than refV gives n = 0 with darkRef and darkFus unchanged.
bool FindAnchorPoints(const ColourPassParams& params, int32_t& n, const int32_t RefVHist[256], int32_t& darkRef,
                      int32_t& darkFus, const CBasicImageArray<unsigned char>& refV, const CMultiChannelImage& lfV,
                      int32_t Ref[8], int32_t Fus[8], int32_t p, int32_t low, int32_t high);

// Low and high level of the face in lfV over the pixels of the inclusive rectangle where the
// mask (whose pixel (0, 0) is the rectangle's top-left corner) is 255. The rectangle is clipped
// to lfV and to the mask; an empty one keeps the values passed in F (then width-limited).
bool LFFaceIntensity(const ColourPassParams& params, const CMultiChannelImage& lfV, const int32_t rect[4],
                     const CBasicImageArray<unsigned char>& faceMask, int32_t F[2]);

// Face targets: w percent of the reference face range refFace blended with the fused range
// (N0, N1) in curve units, never below it, then held to the face shift and width limits.
void FaceTargetBlend(const ColourPassParams& params, int32_t w, const int32_t refFace[2], int32_t N0, int32_t N1,
                     int32_t& Tlo, int32_t& Thi);

// Ref targets of the two face anchors. k: list position whose offset continues the curve above
// the last anchor, 0..7; outside that Tlo and Thi are left unchanged and false is returned.
bool FaceAnchorTarget(const ColourPassParams& params, const int32_t F[2], const int32_t refFace[2], int32_t& Tlo,
                      int32_t& Thi, const int32_t Ref[], const int32_t Fus[], int32_t k, int32_t low, int32_t high);

// Inserts (Tlo, F[0]) and (Thi, F[1]) into the list ordered by Fus and deletes entries that do
// not rise. A list that is full takes a new entry by overwriting (it never exceeds 8 entries).
bool InsertFaceAnchorPointsIndexed(const ColourPassParams& params, int32_t& n, int32_t Tlo, int32_t Thi,
                                   const int32_t F[2], int32_t Ref[8], int32_t Fus[8], int32_t idx[2]);
bool InsertFaceAnchorPoints(const ColourPassParams& params, int32_t& n, int32_t Tlo, int32_t Thi, const int32_t F[2],
                            int32_t Ref[8], int32_t Fus[8], uint8_t flags[8]);

// Holds the slope of each segment within nAnchorPointSlopeThres; start, end = low, high.
// Face indices at or above 8 are refused (the list is left as it is).
bool RefineAnchorPoints(const ColourPassParams& params, int32_t n, int32_t Ref[8], int32_t Fus[8], int32_t idx[2],
                        int32_t& start, int32_t& end, int32_t low, int32_t high);

// Histogram matching of the cumulative table A (1024) onto G (512) into P (1024).
void MatchHistAcc(const float A[1024], const float G[512], float P[1024]);

// Contrast boost of the tone LUT (512 entries written): HistV holds the counts of levels
// nMinLowLevel..nMaxHighLevel. Every table index is kept inside its table; a histogram without
// counts leaves the LUT unchanged.
bool BuildContrastBoostLUT(const ColourPassParams& params, int16_t lut[], const int32_t HistV[], int32_t start,
                           int32_t end, int32_t Tlo, int32_t Thi);

// ---- Row kernels of the final colour pass. Sample scale s: 64 on the 16-bit path, 1 on the
// 8-bit path; divisions by s truncate toward zero (s of 0 gives 0). Results do not depend on the
// team size: per-thread histogram tables are sized for the running team and added after the loop.

// 256-bin histogram of an 8-bit one-channel image's region.
void CountGrayHist256(const CBasicImageArray<unsigned char>& img, int32_t hist[256]);
// Level histogram of a 16-bit plane: bin 0 below nMinLowLevel, the last bin above nMaxHighLevel.
// hist holds nMaxHighLevel - nMinLowLevel + 1 bins (nothing is counted when that is below 1).
void CountLevelHist(const CMultiChannelImage& fusedYLF, int32_t s, int32_t nMinLowLevel, int32_t nMaxHighLevel,
                    int32_t* hist);
// out = (Y, UV channel 0, UV channel 1) per pixel; false when the images do not fit or the pool fails.
bool PackYUV16(const CMultiChannelImage& fusedYLF, const CMultiChannelImage& fusedUVLF, CMultiChannelImage& out);
// YCbCr to B, G, R in place (Q11 full-range BT.601) and the value plane max(B, G, R) / s.
bool YCbCrToBGRValue(CMultiChannelImage& lfColour16, CMultiChannelImage& lfValue16, int32_t bUVOrder, int32_t s);
// The same with the luma and value histograms (nMaxHighLevel - nMinLowLevel + 1 bins each).
bool YCbCrToBGRValueHist(const ColourPassParams& params, CMultiChannelImage& lfColour16,
                         CMultiChannelImage& lfValue16, int32_t bUVOrder, int32_t* histY, int32_t* histV, int32_t s);
// One pixel of YCbCrToBGRValue: bgr from (Y, C1, C2).
void YCbCrToBGRPixel(const int16_t ycc[3], int32_t bUVOrder, int32_t s, int16_t bgr[3]);

// Tone curve in HSV: value through lut (entries 0..end - start), saturation by sat[luma of refY].
// lut must hold end - start + 1 entries, end >= start.
bool ToneCurveHSV(const CMultiChannelImage& lfColour16, const CBasicImageArray<unsigned char>& refY,
                  const int16_t* lut, int32_t start, int32_t end, const int16_t sat[256], int32_t s,
                  CRGBYUVImage& toneBGR8);
// One pixel of the HSV tone step: hue and saturation of bgr (value limited below at lo = s start),
// value through lut (levels start..end, hi = s end), saturation scaled by satGain (Q8) and held
// to 0..1019; writes the 8-bit B, G, R to out and returns hue and saturation in hs.
inline void ToneHSVPixel(const short* bgr, const int16_t* lut, int32_t start, int32_t end, int32_t lo, int32_t hi,
                         int32_t s, int32_t satGain, int32_t hs[2], int16_t* V, uint8_t* out) {
    RGBToHSVShort(bgr, hs, V, lo);
    const int16_t T = *V < lo ? lut[0] : (*V > hi ? lut[end - start] : lut[*V / s - start]);
    const int32_t S2 = (hs[1] * satGain + 128) >> 8;
    hs[1] = S2 < 0 ? 0 : (S2 > 1019 ? 1019 : S2);
    HSVToRGBByte(out, hs, T);
}

// One row of ToneCurveHSV: W pixels of bgr (dim samples apart) through ToneHSVPixel, with the
// saturation gain sat[z[x * zDim]]. The scalar form calls ToneHSVPixel per pixel; the block form
// computes the same bytes in lanes (exposed for the equality test).
void ToneHSVRowScalar(const short* bgr, int32_t dim, const unsigned char* z, int32_t zDim, const int16_t* lut,
                      int32_t start, int32_t end, int32_t s, const int16_t sat[256], int32_t W, uint8_t* out);
void ToneHSVRowBlock(const short* bgr, int32_t dim, const unsigned char* z, int32_t zDim, const int16_t* lut,
                     int32_t start, int32_t end, int32_t s, const int16_t sat[256], int32_t W, uint8_t* out);

// ToneHSVRowBlock plus the portrait row: where mask (maskW pixels, maskDim apart; nullptr for none)
// is nonzero, portraitOut takes the pixel through plut (levels pstart..pend), elsewhere the tone pixel.
void ToneHSVPortraitRowBlock(const short* bgr, int32_t dim, const unsigned char* z, int32_t zDim, const int16_t* lut,
                             int32_t start, int32_t end, int32_t s, const int16_t sat[256], int32_t W, uint8_t* out,
                             const unsigned char* mask, int32_t maskW, int32_t maskDim, const int16_t* plut,
                             int32_t pstart, int32_t pend, uint8_t* portraitOut);

// The HSV tone step with the portrait curve: toneBGR8 as ToneCurveHSV; where the portrait mask is
// nonzero portraitBGR8 takes the same pixel through plut (levels pstart..pend), elsewhere a copy of
// the tone pixel. A mask narrower or lower than the image reads as 0 outside it. False, nothing
// written, for inputs that do not fit or a failed allocation.
bool ToneCurveHSVPortrait(const CMultiChannelImage& lfColour16, const CBasicImageArray<unsigned char>& refY,
                          const int16_t* lut, int32_t start, int32_t end, const int16_t sat[256], int32_t s,
                          const CBasicImageArray<unsigned char>& portraitMask, const int16_t* plut, int32_t pstart,
                          int32_t pend, CRGBYUVImage& toneBGR8, CRGBYUVImage& portraitBGR8);

// Portrait blend: m = 0 keeps tone, m >= 128 takes portrait, else (m P + (128 - m) T + 64) / 128.
// The mask may be narrower or lower than the image: columns and rows outside it read as 0.
bool PastePortrait(const CBasicImageArray<unsigned char>& portraitMask, const CRGBYUVImage& portraitBGR8,
                   CRGBYUVImage& toneBGR8);
// Pasted luma and chroma from the YCbCr bytes of toneBGR8 plus the level-0 high frequency / s.
bool AddBackHF(const CRGBYUVImage& toneYCC8, const CMultiChannelImage& fusedYHF0,
               const CMultiChannelImage& fusedUVHF0, int32_t s, CGrayImage& pastedY, CGrayImage& pastedUV);
// Scalar and lane forms of one row of AddBackHF (exposed for the equality test); the lane form serves
// packed high frequencies at the scales 1 and 64 and falls back to the scalar form otherwise.
void AddBackHFRowScalar(const uint8_t* ycc, const int16_t* yhf, int32_t yhfDim, const int16_t* uvhf, int32_t uvhfDim,
                        int32_t s, int32_t W, uint8_t* outY, uint8_t* outUV);
void AddBackHFRowVector(const uint8_t* ycc, const int16_t* yhf, int32_t yhfDim, const int16_t* uvhf, int32_t uvhfDim,
                        int32_t s, int32_t W, uint8_t* outY, uint8_t* outUV);

// ---- Tone curves of the final colour pass.

// Entries of a framed anchor list: up to 5 anchors plus the three framing entries.
constexpr int32_t kMaxFramedAnchors = 16;
// Frames the anchor list: (0, start) first, (Ref of end, end) and 50 levels beyond last; end grows
// by 50 and n by 3. Ref and Fus hold kMaxFramedAnchors entries; false, list unchanged, for n
// outside 0..kMaxFramedAnchors - 3.
bool FrameAnchorPoints(int32_t& n, int32_t Ref[], int32_t Fus[], int32_t start, int32_t& end);

// Curve shape of a tone LUT: plain (linear between the anchors), contrast gammas of the two
// halves, or the portrait curve around a pivot.
struct ToneCurveShape {
    int32_t mode = 0;  // 0 plain, 1 contrast gammas around 128, 2 portrait pivot
    float gammaLow = 1.0f;
    float gammaHigh = 1.0f;
    float pivot = 128.0f;
    float boostRange = 0.0f;  // Rb
    float boostGamma = 100.0f;  // Gb
};
// Writes lut[x - start] for the levels x of every rising anchor segment; entries outside 0..1023
// are skipped.
void BuildToneLUTFromAnchors(int32_t n, const int32_t Ref[], const int32_t Fus[], int32_t start,
                             const ToneCurveShape& shape, int16_t lut[1024]);
// Extrapolates entry end - start, optionally fills the tail, limits the dark slope and prepends an
// identity run when entry 0 is above 0 (start then moves down by that run, capped so that
// end - start stays below 1024). False, LUT unchanged, when end - start is outside 2..1023.
bool FinishToneLUT(int16_t lut[1024], int32_t& start, int32_t end, bool fillTail);
// Saturation gains by half-size luma from 17 nodes (all 256 when neutral is set).
void BuildSatBoostTable(const int32_t nodes[17], bool neutral, int16_t table[256]);
// Contrast gammas of the dark and bright halves of the level histogram HistY (bins from
// nMinLowLevel to nMaxHighLevel), nodes in percent.
void ContrastGammaFromHist(const int32_t* histY, int32_t nMinLowLevel, int32_t nMaxHighLevel,
                           const int32_t gammaLowNodes[9], const int32_t gammaHighNodes[9], float* gammaLow,
                           float* gammaHigh);

#endif
