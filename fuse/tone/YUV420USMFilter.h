// Unsharp-mask sharpening of the output's Y plane: the tuning parameters and
// the filter's section of the parameter text.
#ifndef XLQ_FUSE_TONE_YUV420USMFILTER_H
#define XLQ_FUSE_TONE_YUV420USMFILTER_H

#include "fuse/core/ImageClasses.h"
#include "fuse/framework/Filter.h"
#include "fuse/pyramid/GaussianPyramid2.h"

#define XLQ_USM_MAX_TAPS 13

class CYUV420USMFilter : public CGaussianPyramid2, public CFilter {
public:
    // Named "CYUV420USMFilter" with its parameters registered.
    CYUV420USMFilter();

    void CreateFilter() override;
    void InitParamList() override;

    // ---- Pass settings and blur kernel ----
    // Radius, strengths and thresholds interpolated over the three gain nodes; prints one line.
    void InterpolateGainSettings(int32_t gain);
    // Kernel of the current radius into taps (up to 13), its length as the result; sets
    // m_nFilterShift (and m_nRadius in simple mode); prints the kernel unless it is the manual one.
    int32_t BuildBlurKernel(int32_t taps[XLQ_USM_MAX_TAPS]);

    // ---- Single-scale unsharp mask ----
    // Sharpens the Y region in place; always true. A work buffer that cannot be had skips the pass.
    bool UnsharpMaskCore(CYUV420Image& image, int32_t gain);
    // One row of count samples with the 2H + 1 taps (edges replicated) into Q4 values.
    void ConvolveRowQ4(const uint8_t* src, uint16_t* dst, int32_t count, const int32_t* taps, int32_t H) const;
    // Vertical step: rows[0..2H] are Q4 rows; out = sum >> (m_nFilterShift + 4), clamped to 0..255.
    void CombineRowsQ4(const uint16_t* const* rows, uint8_t* out, int32_t count, const int32_t* taps,
                       int32_t H) const;
    // (min, mean, max) of the five samples x-2..x+2 into a ring slot, 15 bytes per pixel.
    void LocalStatsRow(const uint8_t* src, uint8_t* slot, int32_t count) const;
    // Combines five ring slots (rows y-2..y+2) into one row of (min, mean, max) triples.
    void LocalStatsCombine(const uint8_t* const* slots, uint8_t* dst, int32_t count) const;
    // Blur of a contiguous width x height plane into dst with the given kernel; false when dst
    // cannot be allocated.
    bool BlurGrayPlane(const uint8_t* src, CGrayImage& dst, int32_t width, int32_t height, const int32_t* taps,
                       int32_t length);
    // d plus its boost, unclamped, as 16-bit samples; the luma is not changed.
    bool ComputeSharpenDetail(const CYUV420Image& image, const CGrayImage& blurred, CMultiChannelImage& out,
                              const int32_t strength[2]);

    // ---- Multi-level sharpening ----
    // False, image untouched, for odd sizes, separate chroma planes or a work buffer that cannot
    // be had; true when the image was rebuilt.
    bool PyramidSharpen(CYUV420Image& image, int32_t gain);
    // Luma-only sharpening over N levels (2..7) of box-average halvings smoothed [1 6 1]/8; the W x H
    // luma is read and written from the Y region origin through the stride, the chroma untouched.
    // False, image unchanged, for N outside 2..7, odd or oversized W or H, or a failed buffer.
    bool PyramidSharpenY(CYUV420Image& image, int32_t W, int32_t H, int32_t N);
    void SharpenDetailLevel(CMultiChannelImage& detail, const int32_t gain[2], const int32_t threshold[2],
                            int32_t saturation) const;
    void SharpenDetailPlane(CMultiChannelImage& detail, const int32_t gain[2], const int32_t threshold[2]) const;
    void ComputeDetailBoost(CMultiChannelImage& detail, const int32_t gain[2], const int32_t threshold[2],
                            int32_t saturation) const;
    double MeanShortImage(const CBasicImageArray<short>& image) const;

    // ---- Entry ----
    bool SharpYImage(CYUV420Image& image, int32_t gain);

    int32_t bDebugDumpFile = 0;
    int32_t nSharpenOption = 0;
    int32_t bSimpleFilterEnable = 0;
    int32_t nSimpleFilterShift = 0;
    int32_t nSimpleFilter4[3] = {};
    int32_t nSimpleFilter8[4] = {};
    int32_t nSimpleFilter12[5] = {};
    int32_t nGainList[3] = {};
    int32_t nRadiusGainList[3] = {};
    int32_t nSharpenPList[3] = {};
    int32_t nSharpenNList[3] = {};
    int32_t nDetailPList[3] = {};
    int32_t nDetailNList[3] = {};
    int32_t bManualFilterEnable = 0;
    int32_t nManualFilterLen = 0;
    int32_t nManualFilter[7] = {};
    int32_t nManualFilterShift = 0;
    int32_t nRadiusList[5] = {};
    int32_t nFilter5[3] = {};
    int32_t nFilter7[4] = {};
    int32_t nFilter9[5] = {};
    int32_t nFilter11[6] = {};
    int32_t nFilter13[7] = {};
    int32_t bSharpYCurveEnable = 0;
    int32_t nSharpPYCurve[5] = {};
    int32_t nSharpNYCurve[5] = {};
    int32_t bPyramidSharpEnable = 0;
    int32_t nSharpenLevel[8][2] = {};
    int32_t nDetailLevel[8][2] = {};
    int32_t nSaturationLevel[7] = {};

    // Settings of the current pass.
    int32_t m_nRadius = 0;  // 1/8 pixel
    int32_t m_nSharpenP = 0;
    int32_t m_nSharpenN = 0;
    int32_t m_nDetailP = 0;
    int32_t m_nDetailN = 0;
    int32_t m_nFilterShift = 0;

private:
    bool BlurRegion(const uint8_t* src, int64_t srcStride, int32_t width, int32_t height, const int32_t* taps,
                    int32_t H, uint8_t* dst, int64_t dstStride) const;
    bool LocalStats(const uint8_t* src, int64_t srcStride, int32_t width, int32_t height, CRGBYUVImage& out) const;
    // The blur and the dead-zone detail rule in one pass over row bands, in place: the same bytes
    // as BlurRegion followed by the rule, without the whole blurred plane. False, plane unchanged,
    // when a band's buffers cannot be had.
    bool BlurAndSharpenInPlace(uint8_t* src, int64_t srcStride, int32_t width, int32_t height, const int32_t* taps,
                               int32_t H) const;
    void LevelValues(int32_t k, int32_t g[2], int32_t t[2], int32_t* s) const;
    void DumpLuma(const CYUV420Image& image, const char* name) const;
};

#endif
