// Noise model of the denoise-and-sharpen flow: the luma (and chroma) noise at an ISO key,
// interpolated linearly over the flow's ISO nodes and scaled by a gain (1024 = 1.0).
#pragma once

#include <cstdint>

#include "fuse/core/ImageClasses.h"
#include "fuse/denoise/YUVDNSSharpenProcessFlow.h"

// Prints "m_nExpoEV0: %d\n" with the key. Noise = nYNoiseList interpolated over nISOList at the key
// (held at the end values outside the nodes; 64-bit product, integer division truncating toward
// zero, a zero node gap adding nothing), then level = (int)(float)(noise * (gain / 1024)) in double
// precision, saturated to the int32 range; a non-finite gain gives 0.
void GetRefNoiseLevel(const CYUVDNSSharpenProcessFlow* flow, int32_t key, int32_t* pLevel, float gain);

// Per-frame noise of a burst and a per-pixel relative noise map: each frame's luma, U and V noise
// (key = ISO, or exposure-scaled ISO when the reference exposure is nonzero), weights
// w = round((Y_i / Y_ref)^2 * 32) (all 0 when the reference noise truncates to 0), and per pixel of
// the weight image (one channel per frame) out = min(128, (P + S^2 / 2) / S^2) with S = sum p_k,
// P = sum 4 w_k p_k^2 (0 where S is 0). A key below the first node clears *pFlag. Bad input
// (frame count outside 1..8, reference outside the burst, a weight image of another channel count,
// an output smaller than the weight region) prints a line and writes nothing.
void GetYUVNoise(const CYUVDNSSharpenProcessFlow* flow, const int32_t* iso, const int32_t* expo, const float* gain,
                 int n, int ref, uint8_t* pFlag, const int32_t* lumaScale, const int32_t* chromaScale,
                 const CBasicImageArray<unsigned char>& weights, CBasicImageArray<unsigned char>* out);
