// Colour statistics over face rectangles and image regions: skin-pixel intensity percentiles of
// the fused face, average face intensities of the fused and the reference picture, average HSV
// of the faces' skin and of a region, hue, saturation and value differences between two pictures
// inside and outside a face, and a byte HSV conversion of a whole picture.
//
// Pictures hold blue, green, red in that order (16-bit samples of 8-bit values, or bytes). Face
// rectangles are inclusive x1, y1, x2, y2 and are clipped to the picture; a rectangle with no
// pixel left contributes nothing. Every operation prints its result with a fixed label.
#ifndef XLQ_FUSE_TONE_FACECOLOURSTATS_H
#define XLQ_FUSE_TONE_FACECOLOURSTATS_H

#include <stdint.h>

#include <vector>

#include "fuse/ai/FaceDetectResult.h"
#include "fuse/core/ImageClasses.h"

// Parameter values and context fields read by the statistics.
struct FaceColourParams {
    int32_t LowLevel = 0;
    int32_t nFaceHistDropLowLightRate = 10;
    int32_t nFaceHistDropHighLightRate = 10;
    int32_t bDebugDumpEnable = 0;
    int32_t faceIntensityRangeMode = 0;
};

// Low B, G, R then high B, G, R.
struct FaceIntensityRange {
    int32_t v[6] = {0, 0, 0, 0, 0, 0};
};

// Hue difference, saturation ratio, value difference.
struct HSVFix {
    uint8_t h = 0, s = 1, v = 0;
};
struct HSVFixFloat {
    float h = 0.0f, s = 1.0f, v = 0.0f;
};

// Skin pixels (relative rule, values taken modulo 256 and relative to LowLevel) of the face: the
// per-channel median (faceIntensityRangeMode 0, first three values) or the low and high cuts. A
// value no bin reaches keeps what `out` held. False, out unchanged, for a picture that is missing
// or has fewer than three channels.
bool FusionFaceSkinIntensity(const FaceColourParams& p, const int32_t rect[4], const CMultiChannelImage& image,
                             FaceIntensityRange& out);
// Per-channel average of the faces' pixels, divided by the pixels accumulated (0 without any).
// The fused form skips pixels with a sample above 255.
bool FusionFaceAvgIntensity(const std::vector<FaceDetectResult>& faces, const CMultiChannelImage& image,
                            int32_t avg[3]);
bool ReferenceFaceAvgIntensity(const std::vector<FaceDetectResult>& faces, const CBasicImageArray<unsigned char>& image,
                               int32_t avg[3]);
// Average float HSV (degrees, 0..1, 0..1) of the faces' pixels passing the absolute skin rule.
bool FaceAvgHSV(const FaceColourParams& p, const std::vector<FaceDetectResult>& faces,
                const CBasicImageArray<unsigned char>& image, float hsv[3]);
// Average float HSV of every pixel of the region.
bool GlobalAvgHSV(const FaceColourParams& p, const CBasicImageArray<unsigned char>& image, float hsv[3]);
// Differences of A against B (B covers A's region) inside the face rectangle (strict, HSV skin
// rule on A) and elsewhere; pixels of A with a channel at 255 are skipped. Results start as (0, 1, 0).
bool HSVFixStats(const int32_t rect[4], const CBasicImageArray<unsigned char>& A,
                 const CBasicImageArray<unsigned char>& B, HSVFix& background, HSVFix& face);
bool HSVFixStatsFloat(const int32_t rect[4], const CBasicImageArray<unsigned char>& A,
                      const CBasicImageArray<unsigned char>& B, HSVFixFloat& background, HSVFixFloat& face);
// Hue difference in Q8 per pixel and saturation ratio in Q9 of two byte-HSV pictures.
bool BackgroundHueSatFix(const CBasicImageArray<unsigned char>& A, const CBasicImageArray<unsigned char>& B,
                         int16_t& hue, int16_t& sat);
// Byte HSV (the per-pixel RGBToHSVByte) of every pixel of the region into out (resized to W x H x 3); false when the pool fails.
bool RGBToHSVByte(const CBasicImageArray<unsigned char>& image, CBasicImageArray<unsigned char>& out);

#endif
