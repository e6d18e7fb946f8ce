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
