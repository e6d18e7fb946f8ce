// Sharpness check of the denoise flow: its one switch and its section of the parameter text (the
// last of the engine's parameter text), with the sharpness and edge-strength measures built on
// the five-tap gradient kernels.
#ifndef XLQ_FUSE_FILTERS_CHECKSHARPNESSFILTER_H
#define XLQ_FUSE_FILTERS_CHECKSHARPNESSFILTER_H

#include "fuse/core/ImageClasses.h"
#include "fuse/framework/Filter.h"

class CCheckSharpnessFilter : public CFilter {
public:
    typedef CBasicImageArray<unsigned char> ByteImage;

    // Named "CCheckSharpnessFilter" with its parameter registered.
    CCheckSharpnessFilter();

    void CreateFilter() override;
    void InitParamList() override;

    // Sharpness energy of the luma rectangle [left, W - rightMargin) x [top, H - bottomMargin)
    // of the image's region (clamped to it): the sum over the rectangle's inner pixels of
    // max(0, gx - threshold)^2 + max(0, gy - threshold)^2 of the five-tap gradient. False (and
    // *sharpness unchanged) for a rectangle under 128 x 128 pixels, a missing image or a refused
    // buffer. With bDebugEnable the sharpness map is sized to the rectangle's inner pixel grid.
    bool CheckSharpnessRect(const CYUV420Image* image, int threshold, double* sharpness, int left, int top,
                            int rightMargin, int bottomMargin);

    // Edge-strength maps, W x H one-channel destinations whose two-pixel frame is 0.
    // First-derivative strength summed over the channels, times weight (thresholds not read).
    bool Gradient5Tap(const ByteImage* src, ByteImage* dst, const int* thresholds, int weight);
    // Second-derivative strength with a threshold per channel, summed and times weight.
    bool SecondDerivative5Tap(const ByteImage* src, ByteImage* dst, const int* thresholds, int weight);
    // First-derivative strength summed over the channels, rows shared over the thread team.
    bool GradientSum5Tap_opt(const ByteImage* src, ByteImage* dst, const void* context);
    // 5x5 binomial smoothing, then |horizontal| + |vertical| central differences capped at 128.
    bool BlurredGradientMagnitude(const ByteImage* src, ByteImage* dst);

    // The names under which the denoise flow calls these operations.
    bool Blur5x5Binomial(const ByteImage* src, ByteImage* dst) { return BlurredGradientMagnitude(src, dst); }
    bool BlurGradientMagnitude(const ByteImage* src, ByteImage* dst) { return BlurredGradientMagnitude(src, dst); }
    bool GradientDirection5Tap(const ByteImage* src, ByteImage* dst, const int* thresholds, int weight) {
        return SecondDerivative5Tap(src, dst, thresholds, weight);
    }

    int32_t bDebugEnable = 0;
    // 16-bit map of the last inspected rectangle's inner pixels (sized, not written).
    CMultiChannelImage m_SharpnessMap;
    CMultiChannelImage& m_SharpnessDebugImage = m_SharpnessMap;
};

#endif
