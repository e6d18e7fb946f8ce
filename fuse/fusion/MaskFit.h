// Masks and ghost label maps brought to the size of a weight level, and one-hot weight pixels.
#pragma once

#include <cstdint>

#include "fuse/core/ImageClasses.h"

// Replaces the one-channel image by its maximum-preserving half ((w + 1) / 2) x ((h + 1) / 2):
// each output pixel is the largest of its 2 x 2 block, an odd last row or column repeated.
// False (image unchanged) without a buffer or when the pool fails.
bool DownScaleMax2x(CBasicImageArray<unsigned char>* img);
// work = src halved while its width is at least 2W (and above 1), then doubled by replication
// while its width is at most W / 2 (and above 0). False when src has no buffer or the pool fails.
bool FitMaskToWidth(const CBasicImageArray<unsigned char>& src, int W, CBasicImageArray<unsigned char>* work);
// work = the label map moved from level G to level L (maximum halving up, replication down).
bool ScaleLabelToLevel(const CBasicImageArray<unsigned char>& src, int G, int L, CBasicImageArray<unsigned char>* work);
// n weights of one pixel: every one m_nMinWeight, weight k m_nFullWeight (low bytes).
void SetOneHotWeights(uint8_t* pixel, int n, int k, int32_t minWeight, int32_t fullWeight);
