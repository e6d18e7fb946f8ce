// Operations of the colour-pass family that the render does not call: a free-form anchor
// refinement, the face range of the reference exposure, a contrast-gamma pick, a histogram match by
// nearest cumulative value and a paste of luma and chroma with a luma-dependent saturation gain.
#ifndef XLQ_FUSE_TONE_COLOURPASSSPARE_H
#define XLQ_FUSE_TONE_COLOURPASSSPARE_H

#include <stdint.h>

#include "fuse/core/ImageClasses.h"
#include "fuse/tone/ColourPass.h"

// Parameter values read by the spare operations (same names as the flow's keys).
struct ColourPassSpareParams {
    ColourPassParams pass;
    int32_t nContrastBoostGammaLow[9] = {100, 100, 100, 100, 100, 100, 100, 100, 100};
    int32_t nContrastBoostGammaHigh[9] = {100, 100, 100, 100, 100, 100, 100, 100, 100};
    int32_t nSatuBoostWeight[17] = {256, 256, 256, 256, 256, 256, 256, 256, 256,
                                    256, 256, 256, 256, 256, 256, 256, 256};
    int32_t bUVOrder = 0;
};

// RefineAnchorPoints without face anchors; low: the context's LowLevel.
bool RefineAnchorPointsFree(const ColourPassParams& params, int32_t n, int32_t Ref[8], int32_t Fus[8], int32_t low);

// Low and high level of the face in an 8-bit picture over the inclusive rectangle's pixels whose
// mask (pixel (0, 0) at the rectangle's corner) is 255; the rectangle is clipped to the picture and
// the mask. Ends that no level passes keep the values of F.
bool RefFaceIntensity(const ColourPassParams& params, const CBasicImageArray<unsigned char>& image,
                      const int32_t rect[4], const CBasicImageArray<unsigned char>& faceMask, int32_t F[2]);

// level: the highest level (bin i is nMinLowLevel + i, limited to 0..255) whose count exceeds half
// the peak of bins below level 250, 128 when none; gamma: the contrast gammas interpolated at level,
// 1 and 1 when none. Only the first histLen bins are read.
bool RefineContrastGamma(const ColourPassSpareParams& params, const int32_t hist[], int32_t histLen, int32_t& level,
                         float gamma[2]);

// out[i] = the target level j whose nearest source entry a(j) closes the run ending at i; entries
// above the last a keep their values.
bool MatchHistAccNearest(const float src[1024], const float tgt[256], int32_t out[1024]);

// out (W x H x 3, whole image) = (lumaLF + lumaHF, chroma scaled around 128 by the gain of the
// reference luma plus chromaHF), clamped to bytes. lumaHF one plane, chromaLF and chromaHF two
// interleaved planes, all covering lumaLF's region. False, with a log line and nothing written,
// for inputs that do not cover W x H, a reference outside 0..7, or a failed allocation.
bool PasteUVSatuBoost(const ColourPassSpareParams& params, const CGrayImage& lumaLF, const CMultiChannelImage& lumaHF,
                      const CMultiChannelImage& chromaLF, const CMultiChannelImage& chromaHF,
                      const CGrayImage halfSizeY[8], CRGBYUVImage& out, int32_t ref);

#endif
