// Older luma fusion of up to three 4:2:0 frames through local Laplacian pyramids, and the build of
// packed multi-frame luma and chroma pyramids.
#pragma once

#include <cstdint>

#include "fuse/core/ImageClasses.h"
#include "fuse/fusion/FusionKernels.h"
#include "fuse/pyramid/GaussianPyramid2.h"

// Flow keys these operations read (declared defaults).
struct ThreeFrameFusionParams {
    int32_t nTopLevel = 1;
    int32_t bPyramidFilter = 0;
    int32_t bDownScaleImageDither = 0;
    int32_t bUpScaleImageDither = 0;
    int32_t nUVPyramidFusionLevel = 0;
    int32_t bDebugDumpEnable = 0;
};

// Luma pyramids of n (1..3) frames of one size: level l + 1 = level l halved (odd sizes extended
// first; 5-tap with bPyramidFilter, else 6-tap), edge l = level l - level l + 1 doubled; the top T
// is the first level at most 2^nTopLevel wide or high. The top is fused by FusionImageThreeFrame,
// each edge level by FusionImageFrame (scale 1) and the walk adds the fused edges back down to level
// 1. FusedLF: the fused level 1 doubled (UpScaleShortLegacy); FusedHF0: the fused level-0 edge.
// False, with a log line, for bad input, frames too small for a second level (outputs left empty)
// or a failed allocation.
bool PyramidFusionThreeFrameLegacy(CGaussianPyramid2* k, const ThreeFrameFusionParams& p, const CYUV420Image* frames,
                                   const CByteImage* WeightPyramid, CMultiChannelImage* FusedLF,
                                   CMultiChannelImage* FusedHF0, int n);

// Packed pyramids of n (1..8) frames with interleaved chroma: luma level 0 holds the frames' luma
// as n channels, chroma level 0 their chroma pairs as 2n channels (w / 2 x h / 2); each further
// level is the halved level before, each edge the level minus the next level doubled (16-bit, range
// 255 / 0). Both stop at the first level at most 2^nTopLevel wide or high; the chroma pyramid stops
// at the latest after edge nUVPyramidFusionLevel (clamped to 14 with a line). The counts are the
// levels built. False, with a log line, for bad input or a failed kernel or allocation.
bool BuildFusionPyramidLegacy(CGaussianPyramid2* k, const ThreeFrameFusionParams& p, const CYUV420Image* frames, int n,
                              CByteImage* lumaLevels, CMultiChannelImage* lumaEdges, CByteImage* chromaLevels,
                              CMultiChannelImage* chromaEdges, int* lumaCount, int* chromaCount);
