// Conversions of 16-bit and 32-bit working images to 8 bits, copies of 32-bit images, their BMP
// dumps and copies of 16-bit sample blocks.
//
// All integer divisions truncate toward zero and a zero divisor gives a zero quotient. Every
// conversion sizes its destination with Allocate (buffer reused when large enough, destination
// compact afterwards, ROI = whole image); a failed allocation gives false and leaves the
// destination without a buffer.
#pragma once

#include <cstdint>

#include "fuse/core/ImageClasses.h"

// The conversions are members of the image classes: CMultiChannelImage::ToGrayImage, ToRGBImage
// and ToRGBImageDithered; CMultiChannelHDRImage::CopyFrom, ToRGBImage, SaveRGBBMP and
// SaveChannelGrayBMP.

// Copies height rows of width 16-bit samples; the row starts advance by srcStep and dstStep
// samples. Nothing for width or height <= 0. Rows of source and destination must not overlap.
void CopyShortBlock(const int16_t* src, int16_t* dst, int width, int height, int srcStep, int dstStep);
