// Fusion routines outside the render path: re-linearisation of colour exposures in linear light
// and the box mean of an 8-bit image.
#pragma once

#include <cstdint>

#include "fuse/core/ImageClasses.h"

// Luma curve of 34 nodes: lin(v) interpolates curveY over curveX at v (clamped to the nodes);
// InverseLumaCurve(y) limits y to 1023, clamps it to the curveY nodes and interpolates curveX.
int32_t LinearizeLuma(const int32_t curveX[34], const int32_t curveY[34], int32_t v);
int32_t InverseLumaCurve(const int32_t curveX[34], const int32_t curveY[34], int32_t y);

// Replaces each pixel of n (1..3) three-channel exposures by the weighted mean of all of them in
// linear light, re-encoded for each exposure: gains R (Q4) from the ratios (R[n-1] = 16,
// R[k] = (R[k+1] * ratio[k] + 8) / 16), acc = sum R_j lin(p_j) w_j / sum w_j, p_k = clamp(inv(acc / R_k),
// 0, 255); pixels whose weights sum to 0 or less are left alone. weights: 16-bit, one channel per
// exposure. Dumps "ReLinearizeDump/Image_%d.bmp" and "..._ReLinear.bmp" with bDebugDumpEnable.
// False, nothing changed, for n outside 1..3, missing images or exposures narrower than the weights.
bool ReLinearizeExposures(const CMultiChannelImage& weights, CRGBYUVImage* exposures, const int32_t* ratios, int n,
                          const int32_t curveX[34], const int32_t curveY255[34], int32_t bDebugDumpEnable);

// Mean of the (2r + 1)^2 window around each pixel of a one-channel 8-bit image (rows and columns
// mirrored about the edges without repeating them), integer quotient; output w x h, compact. Rows go
// in bands over the calling thread's default team. False, output untouched, for r < 0, r >= min(w, h),
// a source without buffer or of several channels; false when the output cannot be allocated.
bool BoxMeanByte(const CBasicImageArray<unsigned char>& source, CBasicImageArray<unsigned char>* out, int r);
