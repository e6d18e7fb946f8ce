// The portrait-mask thread (segmentation, clean-up, widening, smoothing, doubling to the working
// scale) and the paste of a frame's person through a portrait mask.
#ifndef XLQ_FUSE_AI_PORTRAITMASK_H
#define XLQ_FUSE_AI_PORTRAITMASK_H

#include <cstdint>

#include "fuse/core/ImageClasses.h"

class AIClass;
class CGaussianPyramid2;

// Parameters of the portrait-mask family, with their declared defaults.
struct PortraitMaskParams {
    int32_t bDebugDumpEnable = 0;
    int32_t nPortraitMaskDilationIter = 0;
    int32_t bRefinePortraitMask = 0;
    int32_t nRefineMatchLevel = 2;
    int32_t nRefineUpScaleWinW = 5;
    int32_t nRefineSigmaSw = 1;
    int32_t nRefinek_size = 1;
    int32_t nRefine_binary = 45;
    int32_t nRefineErosionWeight = 50;
    int32_t nRefineMAX = 70;
    int32_t nPortraitBoxFilterSmoothSize = 0;
    int32_t nPortraitWeight[2] = {20, 80};
    // Refinement stages.
    int32_t bEarlyMaskBilateral = 1;
    int32_t nMatchLevelMofoOption = 2;
    int32_t nMatchLevelMofoWeight = 128;
    int32_t nMatchLevelFarErosionOption = 0;
    int32_t nMatchLevelCloseErosionWeight = 16;
    int32_t nUpScaleMofoOption = 0;
    int32_t nUpScaleMofoWeight = 64;
    int32_t nSharpMaskP = 64, nSharpThreP = 0, nSharpMaskN = 64, nSharpThreN = 0;
    int32_t bConnectionDetection = 1;
    int32_t nConnectionRatio = 7;
};

// What the mask thread reads of the render's context object. The owner of the context fills it
// before starting the thread and does not change it until the join.
struct GetMaskContext {
    AIClass* pAI = nullptr;
    CGaussianPyramid2* pPyramid = nullptr;  // kernel base for the doublings
    bool bFirstClusterFaster = false;       // pin to CPUs 4..7 when set, else 0..3
    int nTeamSize = 4;                      // team size of the thread's row loops
    bool bPlaceThread = true;               // priority and CPU placement of the calling thread
    PortraitMaskParams params;
};

// Thread function: pContext is a GetMaskContext. Segments pRGB (orientation code 0..3; other
// codes act as 0, logged), keeps the regions connected to faceRect (x0, y0, x1, y1 exclusive, in
// pixels 2^L times larger than pRGB), widens, smooths and doubles the mask L times into pMask.
// pGuide is read only by the refinement. The mask is left as segmentation left it when a step
// cannot run.
void GetMask(void* pContext, int nOrientation, int L, const int faceRect[4], CRGBYUVImage* pGuide,
             CRGBYUVImage* pRGB, CGrayImage* pMask);

// Refines a mask (0..128) against the three-channel guide: box blur and erosion, a colour-guided
// smoothing near the mask's edges at the match level, opening/closing and erosion cleaning, then
// level by level up the guide pyramid (nMatchLevel levels, clamped to 1..4) a doubling re-guided by
// that level, edge enhancement, box blur and truncation to a crisp ramp; small separate regions
// dropped and a final opening. The mask is expected at about the size of the match level (the
// guide halved nMatchLevel - 1 times); it is cropped or edge-extended to that exact size first,
// and each doubled mask to its level's size, so it ends at the guide's size. False when a step
// fails; the mask then holds what the steps before left. pContext is a GetMaskContext.
bool RefineMaskImage(void* pContext, CRGBYUVImage* pGuide, CGrayImage* pMask, int nMatchLevel, int nUpScaleWinW,
                     int nSigmaSw, int nKSize, int nBinary, int nErosionWeight, int nMax);

// True when the image's region of interest holds at least two different values; false for a
// null, empty or uniform image (a uniform mask skips the match-level cleaning of the refinement).
bool MaskHasVariation(const CGrayImage* pImage);

// Operators of the refinement (one-channel images unless noted, 0..128 masks).
// e = max - min over the pixel and its four neighbours (rows clamped, columns left out at the
// sides); 0 where e < threshold.
bool ExtractEdgeMaskImage(const CGrayImage& src, CGrayImage* pDst, int threshold);
// Colour-guided mean of pMaskIn over a (2 r + 1)^2 window where pEdge is non-zero; pGuide (three
// channels) must be at least as large as the mask.
bool BilateralUpScaleMaskImage_Opt(const CRGBYUVImage& guide, const CGrayImage& edge, const CGrayImage& maskIn,
                                   CGrayImage* pMaskOut, int r);
// In place: adds the gained difference of two 5 x 5 binomial smoothings beyond the thresholds.
bool EnhanceMaskEdge(CGrayImage* pMask, int gainP, int threP, int gainN, int threN);
// out = ((128 - w) * in + w * filtered) >> 7.
bool BlendMaskImage(const CGrayImage& filtered, const CGrayImage& in, CGrayImage* pOut, int w);
// Ramp from lo (lowPercent of max, clamped to 0..max - 1) to max: 0 below, 128 from max on.
bool MaskTruncate(const CGrayImage& src, CGrayImage* pDst, int lowPercent, int max);
// Keeps the 4-connected regions (classes within `tolerance`) of non-zero pixels that are the
// largest or larger than ratio per mille of the area; others become 0. Sizes past 16-bit
// coordinates (width or height above 65536) are refused.
bool CWaveFrontMask_U(const CGrayImage& src, CGrayImage* pDst, int ratio, int tolerance);

// The 256-entry paste weight table of nPortraitWeight {lo, hi}: 0 below lo, a linear ramp to 256
// over lo..hi - 1, 256 from hi on.
void BuildPasteWeightTable(int lo, int hi, int32_t table[256]);

// Blends pSources[index] over pDst through pMask (the destination's region size, values 0..128)
// in 2 x 2 blocks of the 4:2:0 layout. A mask of another size changes nothing ("Portrait Mask Size
// Error" on standard output) and gives true; missing images, a negative index or a source
// smaller than the destination give false with a log line.
bool PastePortraitByMask(const PortraitMaskParams& params, CYUV420Image* pDst, CYUV420Image* pSources,
                         CGrayImage* pMask, int index);

#endif
