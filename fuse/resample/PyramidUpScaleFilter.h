// Pyramid up-scaling of masks: the tuning parameters of the filter.
#ifndef XLQ_FUSE_RESAMPLE_PYRAMIDUPSCALEFILTER_H
#define XLQ_FUSE_RESAMPLE_PYRAMIDUPSCALEFILTER_H

#include "fuse/core/ImageClasses.h"
#include "fuse/framework/Filter.h"
#include "fuse/pyramid/GaussianPyramid2.h"

class CPyramidUpScaleFilter : public CFilter, public CGaussianPyramid2 {
public:
    // Named "CPyramidUpScaleFilter" with its parameters registered.
    CPyramidUpScaleFilter();

    void CreateFilter() override;
    void InitParamList() override;

    int32_t bDumpDebugFile = 0;
    int32_t nPyramidMatchLevel = 0;
    int32_t bYUVPyramidEnable = 0;
    int32_t nYUVThre[3] = {};
    int32_t nYUVThreSlope[3] = {};
    int32_t nYUVThreOffset[3] = {};
    int32_t nMatchLevelMofoOption = 0;
    int32_t nMatchLevelMofoWeight = 0;
    int32_t nMatchLevelFarErosionOption = 0;
    int32_t nMatchLevelFarErosionWeight = 0;
    int32_t nMatchLevelCloseErosionOption = 0;
    int32_t nMatchLevelCloseErosionWeight = 0;
    int32_t bPyramidSmoothBlurMaskEnable = 0;
    int32_t nSmoothMaskMaxIt[4] = {};
    int32_t nSmoothMaskWinW[4] = {};
    int32_t nSmoothMaskDispThre[4] = {};
    int32_t nSmoothMaskDispRatio[4] = {};
    int32_t nSmoothMaskThre[4] = {};
    int32_t nSmoothMaskCoef[4] = {};
    int32_t bSmoothMaskStretchEnable = 0;
    int32_t nUpScaleWinW = 0;
    int32_t nUpScaleMaskThre = 0;
    int32_t nSharpMaskP = 0;
    int32_t nSharpMaskN = 0;
    int32_t nSharpThreP = 0;
    int32_t nSharpThreN = 0;
    int32_t nUpScaleMofoOption = 0;
    int32_t nUpScaleMofoWeight = 0;
    int32_t nLevel1Erosion = 0;
    int32_t nLevel1ErosionWeight = 0;
    int32_t nMaskThreshold = 0;
    int32_t nBoxFilterKernelSize = 0;
    int32_t nBinaryRate = 0;

    // ---- Mask kernels. Masks are one-channel 8-bit images read through their regions. ----
    // Doubles the source region into dst (2w x 2h): binomial kernel with `flag` as its carry when
    // `selector` is set, else bilinear. A dst whose region already is 2w x 2h is written inside
    // that region only; any other dst is resized.
    static bool UpScaleMask2x(CGaussianPyramid2& P, const CGrayImage& src, CGrayImage* dst, bool flag, bool selector);
    // out = clamp(mask + band, 0, 255) at the band's size; out may be the mask.
    static bool AddMaskBand(CGaussianPyramid2& P, CGrayImage* mask, const CMultiChannelImage& band, CGrayImage* out);
    // out = ((128 - w) * B + w * A) >> 7 over A's region; out may be A or B. w outside 0..128 is refused.
    static bool BlendMask(const CGrayImage& A, const CGrayImage& B, CGrayImage* out, int w);
    // Colour-guided weighted mean of the mask inside the edge band (window nUpScaleWinW), the mask
    // elsewhere; sums in 64 bits. Inputs are whole images.
    bool RefineUpScaledMask(const CRGBYUVImage& G, const CGrayImage& Ed, const CGrayImage& A, CGrayImage* out,
                            bool v) const;
    // Box mean over (2rx+1) x (2ry+1) with replicated edges, at 16 times the scale, then
    // (r + 8) >> 4 (255 from 4088). False, with a log line, for a region narrower than 2rx + 1.
    static bool BoxFilterMask(const CGrayImage& in, CGrayImage* out, int rx, int ry, int s);
    // Clips the mask to nMaskThreshold in place and writes the soft binarisation into out.
    bool BinarizeMask(CGrayImage* M, CGrayImage* out) const;
    // Range thresholds of a guide pixel (g0, g1, g2).
    void RangeThresholds(const uint8_t* g, int32_t T[3]) const;
    // out (M's region size) = cross dilation minus cross erosion of M where that is at least t,
    // else 0; n >= 2 grows both n - 1 more times (cross on even, 3x3 on odd steps).
    static bool BuildEdgeMask(const CGrayImage& M, CGrayImage* out, int n, int t);
    // True when two successive 5x5 smoothings of M into scratch images succeed; M is not changed.
    static bool SmoothMaskTwice(const CGrayImage& M);

    // Raises T to the local variance floor of guide pixel (x, y) over its 3x3 neighbours inside w x h.
    static void ApplyVarianceFloor(const CRGBYUVImage& G, int w, int h, int x, int y, int32_t T[3]);

    // ---- Guided mask smoothing (sums in 64 bits). The output is not the mask; the guide is at
    // least the mask's size; 16-bit images have the mask's size and one channel. ----
    // One pass guided by colour, disparity (a < 1: off) and mask value (t < 1: off), blended with
    // the mask by cf / 16.
    bool SmoothMaskLevel(const CRGBYUVImage& G, const CMultiChannelImage& Dp, const CGrayImage& M, CGrayImage* out,
                         int R, int a, int b, int t, int cf) const;
    // Colour filter with local-variance thresholds and an optional mask term (m >= 1); 0..128.
    bool GuidedMaskFilter(const CRGBYUVImage& G, const CGrayImage& M, CGrayImage* out, int R, int m) const;
    // 3x3 patch distances with per-pixel adaptive thresholds; keep in 0..128.
    static bool PatchSmoothMask(const CRGBYUVImage& G, const CGrayImage& M, CGrayImage* out, int R, int mix,
                                int scale, const int32_t floors[3], int keep);
    // The same with the 16-bit image as a fourth channel when `useDisp` is set.
    static bool PatchSmoothMaskDisp(const CRGBYUVImage& G, const CMultiChannelImage& Dp, const CGrayImage& M,
                                    CGrayImage* out, int R, int mix, int scale, const int32_t floors[4], int keep,
                                    bool useDisp);
    // Smooths a 3-channel image with weights from the linear difference of an 8-bit guide.
    static bool SmoothImageByMask(const CRGBYUVImage& I, const CGrayImage& Gm, CRGBYUVImage* out, int R, int t,
                                  int b);

    // ---- Drivers. ----
    // Brings the coarse mask M (at most the size of G[L-1]) up through the L = nPyramidMatchLevel
    // guide levels G[0..L-1]; O[k] receives the mask at level k and M ends as the level-0 result.
    // False when L is below 1, the guide levels do not halve or a kernel fails.
    bool PyramidRefineMask(const CRGBYUVImage* G, CGrayImage* M, CGrayImage* O, bool v);
    // Multi-scale guided smoothing of the mask's region in place (four levels of guide, disparity
    // and mask with detail bands), optionally stretched back to the input's range.
    bool PyramidSmoothMask(const CRGBYUVImage& G, const CMultiChannelImage& D, CGrayImage* M);

    // Debug images under "res/" are written only when bDumpDebugFile is 1 and the owner allows
    // dumps here (off by default).
    uint8_t m_bOwnerDumpEnable = 0;

private:
    bool DumpEnabled() const { return bDumpDebugFile == 1 && m_bOwnerDumpEnable != 0; }
    void DumpGray(const CGrayImage& m, const char* fmt, int k) const;
    void DumpColour(const CRGBYUVImage& g, const char* fmt, int k) const;
    // Blended open-close (kind 0) or erosion (kind 1) steps j = 0..count-1 on M with weight w.
    static void BlendedSteps(CGrayImage* M, int count, int w, int kind);
};

#endif
