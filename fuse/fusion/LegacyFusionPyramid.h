// The older fusion flow's Laplacian pyramid over stacked BGR exposures, with its per-level detail
// adjustments, and the channel helpers the older fusion variants share.
#pragma once

#include <cstdint>

#include "fuse/core/ImageClasses.h"
#include "fuse/pyramid/GaussianPyramid2.h"

class CMultiFrameYUVDNSFilter;

// Flow keys of the older pyramid (declared defaults).
struct LegacyPyramidParams {
    int32_t nTopLevel = 1;
    int32_t bPyramidFilter = 0;
    int32_t bDownScaleImageDither = 0;
    int32_t bUpScaleImageDither = 0;
    int32_t bShadowDetailEnhanceEnable = 1;
    int32_t nSharpenYThList[8] = {16, 32, 48, 64, 80, 96, 112, 128};
    int32_t nSharpenYWList[8] = {32, 29, 26, 24, 21, 18, 16, 16};
    int32_t nLevelSharpen[12] = {16, 16, 12, 8, 4, 2, 0, 0, 0, 0, 0, 0};
    int32_t bExtendHL = 1;
    int32_t nExtendHLSatuThre[8] = {224, 224, 224, 224, 224, 224, 224, 224};
    int32_t nExtendHLSlope[8] = {64, 64, 64, 64, 64, 64, 64, 64};
    int32_t bEdgeCompensateEnable = 1;
    int32_t nMinDeghostLevel = 0;
    int32_t nMaxDeghostLevel = 4;
    int32_t bDebugDumpEnable = 0;
};

// Fuses n (1..8) BGR exposures of one size: stacked into 3n channels, Laplacian levels down to the
// top (the first level at most 2^nTopLevel wide or high), each level's detail adjusted (shadow
// detail on levels 0..7, highlight extension for a single exposure, edge compensation gains on the
// deghost levels when EdgeCoefPyramid is given), fused per level with LegacyWeightPyramid (n
// channels each) and collapsed to level 1. Output: 6 channels, the doubled fused level 1 then the
// fused level-0 detail, at the doubled size. False, with a log line, for bad input, a single level
// (the output is then left empty), a weight level that does not cover its level, or a failed
// allocation.
bool FusionPyramid(CGaussianPyramid2* k, const LegacyPyramidParams& p, const CRGBYUVImage* exposures,
                   const CMultiChannelImage* LegacyWeightPyramid, const CMultiChannelImage* EdgeCoefPyramid,
                   CMultiChannelImage* out, int n);

// The same flow on 8-bit levels with 8-bit weights (WeightPyramid layout, n channels a level): the
// stacked 8-bit image is halved and doubled by the kernels the switches choose, each detail level
// (16-bit, 3n channels) gets the shadow-detail gain on levels 0..11, the highlight extension for a
// single exposure and the level gains (one channel per exposure, may be null) on the deghost levels,
// and the pyramid is collapsed by PyramidCollapseMerge (detail levels fused per exposure group).
// Output: 6 channels. False, with a log line, for bad input, a single level (output left empty), a
// weight level that does not fit or a failed allocation.
bool PyramidFusionInterleavedLegacy(CGaussianPyramid2* k, const LegacyPyramidParams& p, const CRGBYUVImage* exposures,
                                    const CBasicImageArray<unsigned char>* weights,
                                    const CMultiChannelImage* levelGains, CMultiChannelImage* out, int n);

// n (1..8) BGR exposures with buffers, all of exposure 0's region size (W x H, not empty). False
// with a log line naming `who` otherwise.
bool CheckBGRExposures(const char* who, const CRGBYUVImage* exposures, int n, int* W, int* H);

// Saturation mask of the older flow: v = min(b, g, r) - 239 per pixel of the BGR image, kept where
// v >= threshold, else 0 (so 0..16). False, with a log line, for a missing or non-BGR image or a
// failed allocation.
bool BuildSaturationMaskLegacy(const CRGBYUVImage& image, int threshold, CGrayImage* mask);

// x[3e + j] = x[3e + j] * w[e] / 128 for the exposures e below the weight image's channel count.
// A weight image whose region differs from the stacked image's is skipped (gain 1.0) with a line.
void ScaleChannelsByWeight(CMultiChannelImage* stacked, const CMultiChannelImage& weights);
// Shadow-detail gain: G = strength * (w(Y) - 16) / 16 + 16 with Y the luma of the guide's group
// and w the nSharpenYWList curve over nSharpenYThList; each sample becomes x * G / 16. Strength 0
// changes nothing. The guide must cover the stacked image with the same channel count.
void ScaleDetailByLumaLegacy(const LegacyPyramidParams& p, CMultiChannelImage* stacked,
                             const CMultiChannelImage& guide, int strength);

// out = per pixel a's k samples then b's k samples (k = 3, 2, 1), at a's region size; rows of both
// clamped to their last row, b's columns clamped to its last column. False, out untouched, when an
// input has fewer than k channels or no buffer, or out cannot be allocated.
bool JoinImagePair3(const CMultiChannelImage& a, const CMultiChannelImage& b, CMultiChannelImage* out);
bool JoinImagePair2(const CMultiChannelImage& a, const CMultiChannelImage& b, CMultiChannelImage* out);
bool JoinImagePair1(const CMultiChannelImage& a, const CMultiChannelImage& b, CMultiChannelImage* out);

// Three channels (plus an added channel, -1 for none) as an RGB BMP through ToRGBImage.
bool SaveShortImageRGBBMP(const CMultiChannelImage& img, const char* path, int c0, int c1, int c2, int added,
                          int divisor, int offset);

// One 8-bit noise-coefficient map from up to three exposures' maps c_k with the squared weights
// (first three weight channels): (sum w_k^2 c_k + S^2 / 2) / S^2, S = sum w_k, 0 where S is 0,
// at most 128; unsigned 64-bit arithmetic; serial. Output at the first map's size. False for bad
// input or a failed allocation.
bool FuseNoiseCoefImages(const CBasicImageArray<unsigned char>* noiseCoef, const CBasicImageArray<unsigned char>& weights,
                         CBasicImageArray<unsigned char>* out);

// Collapse of a stacked pyramid: the top stacked 8-bit level L - 1 fused per exposure group, then
// for l = L - 2 .. 0 the stacked detail level l fused per group (FuseStackedLevel) and added to the
// doubled running image (the doubling kernel chosen by bPyramidFilter and bUpScaleImageDither);
// output: the doubled fused level 1 joined with the fused level-0 detail (2m channels, m = channels
// per exposure 1..3); with L < 2 the fused top joined with zeros. False, with a log line, for bad
// input or a failed step.
bool PyramidCollapseMerge(CGaussianPyramid2* k, const LegacyPyramidParams& p,
                          const CBasicImageArray<unsigned char>* levelImages, const CMultiChannelImage* hfLevels, int L,
                          const CBasicImageArray<unsigned char>* weights, CMultiChannelImage* out);

// Writes the parameters for denoising fused level l (0..3) of w x h pixels into the NLM filter of
// `dns`: first its tuning fields from the filter's keys (level l, centre of the w x h image), then,
// with k = l + 1, DirThreCoef = nDirThreCoef[k], MinYNoise = the filter's minimum luma noise of k
// and MaxYNoise = its maximum luma noise of k (each at least 1), AddBackY = nAddBackYLevelCoef[k]
// and the fusion-scaled noises (noise * nAftFusionYNoiseCoef[k] + 8) >> 4. Prints the two
// parameter lines. False, nothing written, for a missing filter, l outside 0..3 or an empty size.
bool SetFusionLevelDenoiseParams(CMultiFrameYUVDNSFilter* dns, int l, int w, int h);

// Fusion with noise-coefficient denoise: the n (1..8) BGR exposures are stacked, their Laplacian
// levels built and adjusted as in PyramidFusionInterleavedLegacy (shadow detail on levels 0..7),
// and the pyramid collapsed as in PyramidCollapseMerge, while the fused levels 3 to 0 are denoised
// in place by the NLM kernel of `dns` (SetFusionLevelDenoiseParams before each call), steered by a
// direction map (all 0 at the first denoised level, doubled for each finer one) and a pyramid of
// noise coefficients fused from `noiseCoef` (min(n, 3) one-channel maps, the first of the exposures'
// size) with the level-0 weights. Output: 6 channels of the exposures' size, the doubled fused
// level 1 then the fused level-0 detail; with a single level, the fused top then zeros (nothing
// denoised). A level the
// kernel declines (smaller than its window, more channels than it takes) is kept as fused, with a
// log line. False, with a log line, for bad input or a failed fusion, doubling, addition or pool
// request; every local image is given back before returning.
bool PyramidFusionDNS(CGaussianPyramid2* k, const LegacyPyramidParams& p, const CRGBYUVImage* exposures,
                      const CBasicImageArray<unsigned char>* weights, const CMultiChannelImage* edgeGains,
                      CMultiChannelImage* out, int n, CMultiFrameYUVDNSFilter* dns,
                      const CBasicImageArray<unsigned char>* noiseCoef);
