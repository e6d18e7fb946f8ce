// Histogram level statistics of the colour finishing and of the older fusion flow: the dark and
// bright levels of the brightness stretch, the saturated and dark region limits, the face
// brightness range of a fused image, and small fixed-point tone-curve helpers.
//
// These are operations of the HDR context; they take the parameter values they read as a record
// and write the levels back through ToneStretchLevels, so that they do not depend on the context.
#ifndef XLQ_FUSE_TONE_HISTOGRAMSTATS_H
#define XLQ_FUSE_TONE_HISTOGRAMSTATS_H

#include <stdint.h>

#include "fuse/core/ImageClasses.h"
#include "fuse/core/ToneLevelKeys.h"
#include "fuse/tone/LocalAutoCurveFilter.h"

// Parameter values of the HDR flow read by the statistics (same names as the flow's keys).
struct ToneStatParams : ToneLevelKeys {
    int32_t nSaturatePsThre = 16;
    int32_t nPeakPtSaturateRateThre = 80;
    int32_t nDarkPsThre = 16;
    int32_t nPeakPtDarkRateThre = 80;
    int32_t nFaceHistDropLowLightRate = 10;
    int32_t nFaceHistDropHighLightRate = 10;
};

// The stretch levels the context keeps from render to render: LowLevel, HighLevel and the dark
// point found by the last statistics call.
struct ToneStretchLevels {
    int32_t m_nLowLevel = 0;
    int32_t m_nHighLevel = 255;
    int32_t m_nLowLevelLimit = 0;
};

// Dark and bright levels of the brightness stretch. brightness: one-channel 16-bit, the largest
// colour component of the blended picture; darkest / brightest: 8-bit lumas of the first and last
// exposure, at least as large. False with the levels kept for a configuration without statistic
// bins (nMaxHighLevel < nMinLowLevel) or images that do not match.
bool HistStatDarkBright(const ToneStatParams& params, const CMultiChannelImage& brightness,
                        const CBasicImageArray<unsigned char>& darkest, const CBasicImageArray<unsigned char>& brightest,
                        int32_t pixelCount, bool bFace, bool bNight, ToneStretchLevels& levels);

// Saturation level of the masked region of a three-channel 16-bit image, clipped into the image.
// False, image untouched, when the image has fewer than three channels or the mask is smaller.
bool CheckMaxLevelStat(const ToneStatParams& params, CMultiChannelImage& image,
                       const CBasicImageArray<unsigned char>& mask);
// The dark counterpart: samples below the dark level are raised to it.
bool CheckMinLevelStat(const ToneStatParams& params, CMultiChannelImage& image,
                       const CBasicImageArray<unsigned char>& mask);

// Face brightness range (low end, high end) over the pixels whose skin-mask sample is 255:
// 512 levels from nMinLowLevel of a 16-bit image, or 256 levels of an 8-bit image. The rectangle
// is inclusive and clipped to the image; the range stays (128, 128) when no pixel is counted.
void FusionFaceHistogramWide(const ToneStatParams& params, const ToneFaceRect& face,
                             const CBasicImageArray<short>& image, const CBasicImageArray<unsigned char>& mask,
                             int32_t range[2]);
void FusionFaceHistogramByte(const ToneStatParams& params, const ToneFaceRect& face,
                             const CBasicImageArray<unsigned char>& image, const CBasicImageArray<unsigned char>& mask,
                             int32_t range[2]);

// 16-node curves in 1/256 of full scale: node positions N0..N15 (N15 = full-scale input).
void BuildSRGBCurveNodes(const int32_t nodes[16], int32_t values[16]);
int32_t EvalCurveNodes(int32_t x, const int32_t values[16], const int32_t nodes[15], int32_t end);

// Shift and carry mask of an object that evaluates a fixed-layout curve.
struct FixedCurveLayout {
    int32_t nShift;
    uint32_t nCarryMask;
};
uint32_t EvalCurveNodesFixed(const FixedCurveLayout& owner, int32_t x, const int32_t nodes[16],
                             const int32_t values[16]);
uint32_t EvalCurveNodesFixedCarry(const FixedCurveLayout& owner, int32_t x, const int32_t nodes[16],
                                  const int32_t values[16], int32_t* carry);

#endif
