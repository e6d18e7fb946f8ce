// Return to full resolution: the finished half-size luma doubled into the context's full-size luma
// buffer, the fused full-resolution detail added at a rate chosen from the reference frame's noise
// level, and the output made a 4:2:0 view of that luma and of the half-size chroma buffer.
#pragma once

#include <cstdint>

#include "fuse/core/ImageClasses.h"
#include "fuse/pyramid/GaussianPyramid2.h"

// Flow keys the up-fusion reads (declared defaults).
struct UpFusionParams {
    int32_t nHighFreqAddBackMode = 0;  // 0: binomial doubling; 1, 2: pixel replication
    int32_t nNoiseLevel[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int32_t nHighFreqRate[8] = {128, 128, 128, 128, 128, 128, 128, 128};
    int32_t bUVOrder = 0;  // 0: the output's chroma is U first (layout 1); 1: V first (layout 0)
    int32_t bDebugDumpEnable = 0;
};

// Index of the first threshold 0..6 above the level, 7 when none is.
int HighFreqRateIndex(const UpFusionParams& p, int32_t refNoiseLevel);

// W x H = the region of fullRef (even sizes). halfY: one channel, region at least W/2 x H/2 (its
// top-left W/2 x H/2 part is used); halfUV: two channels, compact rows of W/2 pairs from the buffer
// start, at least H/2 rows. The detail is added only when bFusedHFValid is set and fusedHF covers
// W x H; Y = clip(Y + ((HF * rate) >> 7), 0, 255). `out` becomes a view (no buffer of its own, an
// owned one is given back) on FusedYFullImage's buffer and halfUV's buffer; the caller keeps both
// alive until the output has been copied out. False, with a log line and nothing written, for bad
// input or when FusedYFullImage cannot get its W x H + 128 bytes.
bool UpFusion(CGaussianPyramid2* k, const UpFusionParams& p, CBasicImageArray<unsigned char>* FusedYFullImage,
              const CBasicImageArray<unsigned char>& halfY, const CBasicImageArray<unsigned char>& halfUV,
              const CMultiChannelImage& fusedHF, bool bFusedHFValid, const CMultiChannelImage& fullRef,
              CYUV420Image* out, int32_t iso, int32_t expo, float adrcGain);

// The add-back rule on one row of n pixels, detail samples `step` apart (the loop the up-fusion runs
// on every row).
void AddHighFreqRow(uint8_t* y, const int16_t* hf, int n, int rate, int step);
