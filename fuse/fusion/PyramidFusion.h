// Pyramid fusion of the decomposed exposures at half resolution: the luma (fused top level, then
// each level doubled and its fused detail added) and the chroma (optionally extended pyramids,
// walked down to and including level 0). Arrays are the decomposition's: per-level arrays hold
// element level * 8 + exposure; the weight pyramid holds one channel per exposure at every level.
#pragma once

#include <cstdint>

#include "fuse/core/ImageClasses.h"
#include "fuse/fusion/FusionKernels.h"
#include "fuse/pyramid/GaussianPyramid2.h"

// Flow keys the pyramid fusion reads.
struct PyramidFusionParams {
    int32_t bUpScaleImageDither = 0;  // luma doubling with the carry (16-bit path only)
    int32_t bPyramidFilter = 0;       // binomial instead of bilinear doubling (older 8-bit walks)
    int32_t bDebugDumpEnable = 0;     // "FusionDump/..." BMP files
};

// 16-bit luma (values times 64). L: the top level (1..15). FusedYLF: the fused level 1 doubled
// (2 w1 x 2 h1); FusedYHF0: the fused level-0 detail. False, with a log line and nothing written,
// for L outside 1..15, an exposure count outside 1..8, a level whose images or weights are missing,
// narrower than the level or of another exposure count; false also when a working image or an
// output cannot be allocated (the outputs are then incomplete).
bool PyramidFusionY(CGaussianPyramid2* k, const PyramidFusionParams& p, const CMultiChannelImage* YLFTop,
                    const CMultiChannelImage* YHFPyramid, int L, const CByteImage* WeightPyramid,
                    CMultiChannelImage* FusedYLF, CMultiChannelImage* FusedYHF0);
// 8-bit path: YLFTop holds 8-bit values, every doubling runs without dither.
bool PyramidFusionYByte(CGaussianPyramid2* k, const PyramidFusionParams& p, const CGrayImage* YLFTop,
                        const CMultiChannelImage* YHFPyramid, int L, const CByteImage* WeightPyramid,
                        CMultiChannelImage* FusedYLF, CMultiChannelImage* FusedYHF0);

// Older 8-bit walks on a full 8-bit low-frequency pyramid (16 x 8 one-channel images, element
// level * 8 + exposure): the top is level L of that pyramid; every doubling uses the kernel that
// bPyramidFilter and bUpScaleImageDither choose (binomial with the carry, else bilinear with the
// carry when dithering, else bilinear truncated). Each level's fused detail is added only where the
// doubled image covers it. Refusals as PyramidFusionYByte.
bool PyramidFusionYByteLegacy(CGaussianPyramid2* k, const PyramidFusionParams& p, const CGrayImage* LFPyramid,
                              const CMultiChannelImage* YHFPyramid, int L, const CByteImage* WeightPyramid,
                              CMultiChannelImage* FusedYLF, CMultiChannelImage* FusedYHF0);
// The same walk with a level threshold T (0..15): at levels above T the doubled image and the fused
// detail must have equal sizes (false with a log line otherwise); at T and below the add follows
// PyramidFusionYByteLegacy.
bool PyramidFusionYByteThreshold(CGaussianPyramid2* k, const PyramidFusionParams& p, const CGrayImage* LFPyramid,
                                 const CMultiChannelImage* YHFPyramid, int T, int L, const CByteImage* WeightPyramid,
                                 CMultiChannelImage* FusedYLF, CMultiChannelImage* FusedYHF0);

// Chroma, 16-bit path (values times 64). n exposures, L = nUVPyramidFusionLevel, G =
// nDownScaleLevel_Ghost. L is clamped (with a log line) to the deepest weight level present; the
// chroma pyramids are extended from the deepest built level (at most G) up to L. Low-frequency
// levels above 0 and the fused high-frequency levels are released as they are used. FusedUV: the
// fused chroma at level-0 size; FusedUVHF0: zeros of that size. False, with a log line, for bad
// input (nothing written), a failed allocation or a failed add-back.
bool PyramidFusionUV(CGaussianPyramid2* k, const PyramidFusionParams& p, CMultiChannelImage* UVLFPyramid,
                     CMultiChannelImage* UVHFPyramid, const CByteImage* WeightPyramid, CMultiChannelImage* FusedUV,
                     CMultiChannelImage* FusedUVHF0, int n, int L, int G);
// 8-bit path: UVLFPyramid holds 8-bit two-channel images; the walk runs in values times 64 and
// FusedUV comes back in 8-bit units.
bool PyramidFusionUVByte(CGaussianPyramid2* k, const PyramidFusionParams& p, CGrayImage* UVLFPyramid,
                         CMultiChannelImage* UVHFPyramid, const CByteImage* WeightPyramid,
                         CMultiChannelImage* FusedUV, CMultiChannelImage* FusedUVHF0, int n, int L, int G);

// Older chroma fusion straight from 4:2:0 frames (layouts 0 and 1): L = 0 fuses the chroma planes
// ((S + W / 2) / W) with a zero FusedUVHF0; L >= 1 builds local 8-bit pyramids of L levels (6-tap
// halving, bilinear doubling), fuses the deepest with weight level L in 8-bit units with rounding and
// walks down adding the fused detail above level 0; FusedUV is the doubled fused level 1 and
// FusedUVHF0 the fused level-0 detail. The chroma planes must have even sizes. False, with a log
// line, for bad input or a failed allocation.
bool PyramidFusionUVLegacy(CGaussianPyramid2* k, const PyramidFusionParams& p, const CYUV420Image* frames,
                           const CByteImage* WeightPyramid, CMultiChannelImage* FusedUV,
                           CMultiChannelImage* FusedUVHF0, int n, int L);
