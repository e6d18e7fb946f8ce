// Two further forms of the chroma stretch with the gain rule of the render's stretch: the 8-bit
// chroma pyramid at one level with the fused luma given as an 8-bit image and no ghost image, and
// the interleaved chroma planes of the input frames themselves. Both round the chroma update to
// nearest with halves away from 128.
#ifndef XLQ_FUSE_TONE_CHROMASTRETCHLEGACY_H
#define XLQ_FUSE_TONE_CHROMASTRETCHLEGACY_H

#include <stdint.h>

#include "fuse/core/ImageClasses.h"
#include "fuse/tone/ColourStretch.h"

// 128 + (g (v - 128) +/- 128) / 256 for v above / below 128, 128 for 128, clamped to a byte.
inline uint8_t StretchChromaByte(int32_t v, int32_t g) {
    if (v == 128) return 128;
    const int32_t d = v - 128;
    const int32_t r = 128 + (d > 0 ? (g * d + 128) / 256 : (g * d - 128) / 256);
    return (uint8_t)(r < 0 ? 0 : (r > 255 ? 255 : r));
}

// Level L of the 8-bit chroma pyramid (flat [16][8] array of two-channel images), exposures
// 0..count-1, stretched in place. fusedY: level-0 8-bit fused luma, halved L times; levelY: the
// exposures' 8-bit luma at level L (element 0 sets W x H); skin: weights 0..128, halved L times,
// used only with bFace. All four rates 256 return at once. Always true; inputs that do not fit
// (counts, reference, level, sizes) or a failed pool request leave the chroma unchanged.
bool StretchUVByteLegacy(const UVStretchParams& p, const CGrayImage& fusedY, const CGrayImage* levelY,
                         CGrayImage* uvPyramid, void* spare, int32_t count, int32_t refIndex, int32_t L,
                         int32_t spareIndex, uint8_t bFace, const CGrayImage& skin);

// The interleaved chroma planes of frames 0..count-1 stretched in place at chroma resolution
// (row y of the chroma is that of luma row 2y). fusedY sets W x H; expY: the exposures' luma at
// chroma resolution; skin: with bFace clear it is resized to W x H and zeroed for the caller.
// Always true; inputs that do not fit or frames with separate chroma planes leave the frames unchanged.
bool StretchFrameUVLegacy(const UVStretchParams& p, const CGrayImage& fusedY, const CGrayImage* expY,
                          CYUV420Image* frames, void* spare, int32_t count, int32_t refIndex, int32_t spareIndex,
                          uint8_t bFace, CGrayImage& skin);

#endif
